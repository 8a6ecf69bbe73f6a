/*
 * Checks how a profile record is read from JSON, written back and edited. Two fixtures, one small
 * and one full, feed ProfileSummary::fromJson, and two helpers vary them one key at a time. The
 * resulting records go through toJson or copyWith and are often compared whole, so that a field
 * changed by accident shows up. Trimming and default texts belong to the reader, while copyWith
 * stores texts as given, so an edited record takes on those rules only after it is written and
 * read again. The tests share only constants, so their order does not matter.
 */
#include "models/profile_summary.h"
#include "utils/api_error.h"

#include <QTest>

using namespace korvel;

namespace {

// The three strict keys and nothing else.
Json minimalJson()
{
    // The balance is written as an integer, so this fixture also shows that a whole number is
    // accepted for a real field. Points is 5, not 0, so that a value read can be told from a
    // default.
    return Json::parse(R"({"points": 5, "total_likes": 0, "recharge_balance": 0})");
}

// Every usage counter has its own number from 1 to 8, so two swapped counters would show. The
// email carries outer spaces on purpose, to prove that the reader trims it.
Json fullJson()
{
    return Json::parse(R"({"points": 120, "subscription_points": 30, "recharge_points": 80, "gift_points": 10,
        "subscription_points_expires_at": "2026-02-01", "subscription_points_refreshed_at": "2026-01-01",
        "total_likes": 9, "recharge_balance": 12.5, "promotion_code": "ABC123", "invitation_bound": true,
        "inviter_invite_code": "XYZ", "liked_character_names": ["Aki", "Ren"], "display_name": "Mia",
        "email": " mia@example.test ", "age": 28, "gender": "f", "orientation": "any", "bio": "Hello",
        "avatar_preset": "ocean", "avatar_url": "", "avatar_base64": "QUJD", "membership_plan": "monthly",
        "membership_plan_label": "Monthly", "membership_started_at": "2026-01-01 08:00",
        "membership_expires_at": "2026-02-01 08:00",
        "usage_summary": {"user_input_chars": 1, "input_chars": 2, "output_chars": 3, "total_chars": 4,
            "input_tokens": 5, "output_tokens": 6, "total_tokens": 7, "points_charged": 8}})");
}

// Takes the object by value, so the caller's fixture stays as it was and one base can serve many
// table rows. An existing key is overwritten in its place and a new one is added.
Json with(Json obj, const char* key, const Json& value)
{
    obj[key] = value;
    return obj;
}

// Works on a copy as with() does. Erasing a key differs from setting it to null, and the rejected
// rows try both forms.
Json without(Json obj, const char* key)
{
    obj.erase(key);
    return obj;
}

// Lists the keys of one level in iteration order, so a nested object needs its own call. Comparing
// this list catches a key that is absent, extra or out of place, all at once.
QStringList keysOf(const Json& obj)
{
    QStringList keys;
    for (const auto& item : obj.items())
        keys << QString::fromStdString(item.key());
    return keys;
}

// The reader falls back to this name when display_name is absent, empty or only spaces.
const QString blankName = QStringLiteral("SorvaneAI 用户");

} // namespace

// Qt Test runs each private slot as a test, except that a slot named with the suffix _data only
// fills the table for the slot of the same name. The name pairs must therefore be kept in step.
class TestProfileSummary : public QObject {
    Q_OBJECT
private slots:
    void minimalObjectReadsDefaults()
    {
        const ProfileSummary s = ProfileSummary::fromJson(minimalJson());
        QCOMPARE(s.points, 5);
        QCOMPARE(s.totalLikes, 0);
        QCOMPARE(s.rechargeBalance, 0.0);
        QCOMPARE(s.displayName, blankName);
        QCOMPARE(s.avatarPreset, QStringLiteral("soft-pink"));
        QCOMPARE(s.membershipPlanLabel, QStringLiteral("未开通"));
        // Equality of QString ignores the difference between null and empty, so these checks hold
        // for either. A failing QCOMPARE returns from the whole slot, so the loop stops at the
        // first text that differs.
        for (const QString& text : {s.subscriptionPointsExpiresAt, s.subscriptionPointsRefreshedAt, s.promotionCode,
                                    s.inviterInviteCode, s.email, s.gender, s.orientation, s.bio, s.avatarUrl,
                                    s.avatarBase64, s.membershipPlan, s.membershipStartedAt, s.membershipExpiresAt})
            QCOMPARE(text, QString());
        QCOMPARE(s.subscriptionPoints + s.rechargePoints + s.giftPoints, 0);
        QVERIFY(!s.invitationBound);
        // An absent age is none, not 0, so callers can tell an unknown age from a number.
        QVERIFY(!s.age);
        QVERIFY(s.likedCharacterNames.isEmpty());
        QCOMPARE(s.usageSummary, UsageSummary{});
        // An absent usage_summary and an empty one must give the same record of zeros.
        QCOMPARE(UsageSummary::fromJson(Json::object()), UsageSummary{});
        QCOMPARE(s.usageSummary.pointsCharged, 0);
    }

    void emptySummaryConstant()
    {
        const ProfileSummary e = emptyProfileSummary();
        QCOMPARE(e.points, 0);
        QCOMPARE(e.rechargeBalance, 0.0);
        QCOMPARE(e.displayName, QString()); // not the reader's blank default
        QCOMPARE(e.avatarPreset, QStringLiteral("soft-pink"));
        QCOMPARE(e.membershipPlanLabel, QStringLiteral("未开通"));
        QVERIFY(!e.age);
        QVERIFY(!e.invitationBound);
        QVERIFY(e.likedCharacterNames.isEmpty());
        QCOMPARE(e.usageSummary.totalTokens, 0);
        // Only the display name differs from a read of the three strict zeros.
        ProfileSummary read = ProfileSummary::fromJson(with(minimalJson(), "points", 0));
        // The reader has put its fallback name here, while the empty constant has no name.
        // Clearing it leaves the two records equal in all compared fields.
        read.displayName.clear();
        QCOMPARE(read, e);
    }

    void fullObjectAndWriterOrder()
    {
        const ProfileSummary s = ProfileSummary::fromJson(fullJson());
        QCOMPARE(s.rechargeBalance, 12.5);
        QCOMPARE(s.likedCharacterNames, QStringList({"Aki", "Ren"}));
        QCOMPARE(s.email, QStringLiteral("mia@example.test"));
        QCOMPARE(s.age, std::optional<qint64>(28));
        QCOMPARE(s.membershipPlan, QStringLiteral("monthly"));
        QVERIFY(s.invitationBound);
        QCOMPARE(s.usageSummary.userInputChars, 1);
        QCOMPARE(s.usageSummary.pointsCharged, 8);

        const Json out = s.toJson();
        // The expected order is not alphabetical, so this holds only while Json keeps insertion
        // order and toJson adds its keys in this sequence.
        QCOMPARE(keysOf(out),
                 QStringList({"points", "subscription_points", "recharge_points", "gift_points",
                              "subscription_points_expires_at", "subscription_points_refreshed_at", "total_likes",
                              "recharge_balance", "promotion_code", "invitation_bound", "inviter_invite_code",
                              "liked_character_names", "display_name", "email", "age", "gender", "orientation",
                              "bio", "avatar_preset", "avatar_url", "avatar_base64", "membership_plan",
                              "membership_plan_label", "membership_started_at", "membership_expires_at",
                              "usage_summary"}));
        QCOMPARE(keysOf(out["usage_summary"]),
                 QStringList({"user_input_chars", "input_chars", "output_chars", "total_chars", "input_tokens",
                              "output_tokens", "total_tokens", "points_charged"}));
        QVERIFY(out["usage_summary"]["total_tokens"].is_number_integer());
        // Reading the output again gives the same record because the first read already trimmed
        // the texts and filled the defaults, which leaves the second read nothing to change.
        QCOMPARE(ProfileSummary::fromJson(out), s);

        const Json emptyOut = emptyProfileSummary().toJson();
        // An age of none is written as null and its key stays in the output. The object is const,
        // and operator[] on a const object requires the key to exist.
        QVERIFY(emptyOut["age"].is_null());
        // A balance of 0.0 must stay a real number in the output and not turn into the integer 0.
        QVERIFY(emptyOut["recharge_balance"].is_number_float());
        QVERIFY(emptyOut["liked_character_names"].is_array());
    }

    void roundTripAppliesReaderDefaults()
    {
        // The designated initializers must follow the declaration order of the change record's
        // members. The empty preset, the spaced bio and the empty name are stored unchanged here.
        // Only the read below turns them into "soft-pink", "spaced" and the fallback name.
        const ProfileSummary edited = ProfileSummary::fromJson(fullJson()).copyWith(
            {.avatarPreset = QString(), .bio = QStringLiteral("  spaced  "), .displayName = QString()});
        const ProfileSummary back = ProfileSummary::fromJson(edited.toJson());
        QCOMPARE(back.displayName, blankName);
        QCOMPARE(back.avatarPreset, QStringLiteral("soft-pink"));
        QCOMPARE(back.bio, QStringLiteral("spaced"));
        // The empty constant does not survive a round trip unchanged: its empty name comes back as
        // the fallback.
        QCOMPARE(ProfileSummary::fromJson(emptyProfileSummary().toJson()).displayName, blankName);
        QCOMPARE(ProfileSummary::fromJson(emptyProfileSummary().toJson()).membershipPlanLabel,
                 QStringLiteral("未开通"));
    }

    // Each row changes one key of the small fixture. The field text selects the member that
    // readingForms() compares, so a new field needs a branch there as well.
    void readingForms_data()
    {
        QTest::addColumn<Json>("json");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("expected");
        const Json m = minimalJson();
        QTest::newRow("balance integer reads as real") << with(m, "recharge_balance", 12) << "rechargeBalance" << QVariant(12.0);
        QTest::newRow("name keeps spaces") << with(m, "display_name", "  Mia ") << "displayName" << QVariant(QStringLiteral("  Mia "));
        QTest::newRow("name of spaces") << with(m, "display_name", "   ") << "displayName" << QVariant(blankName);
        QTest::newRow("bio trimmed") << with(m, "bio", "  hi there ") << "bio" << QVariant(QStringLiteral("hi there"));
        QTest::newRow("preset of spaces") << with(m, "avatar_preset", " ") << "avatarPreset" << QVariant(QStringLiteral("soft-pink"));
        // Whether a preset is blank is judged without its spaces, but a preset that is not blank
        // keeps them: " " becomes "soft-pink" while " ocean " stays as it is. The display name
        // follows the same rule.
        QTest::newRow("preset untrimmed") << with(m, "avatar_preset", " ocean ") << "avatarPreset" << QVariant(QStringLiteral(" ocean "));
        QTest::newRow("plan label empty") << with(m, "membership_plan_label", "") << "membershipPlanLabel" << QVariant(QStringLiteral("未开通"));
        QTest::newRow("base64 untrimmed") << with(m, "avatar_base64", " QUJD ") << "avatarBase64" << QVariant(QStringLiteral(" QUJD "));
        // This optional counter accepts a real number and cuts it, 9.7 to 9. The strict points key
        // refuses even 5.0, as the rejected rows show.
        QTest::newRow("subscription points truncate") << with(m, "subscription_points", 9.7) << "subscriptionPoints" << QVariant(qint64(9));
        QTest::newRow("age real truncates") << with(m, "age", 30.9) << "age" << QVariant(qint64(30));
        // Age is more lenient than the counters: a value of the wrong type gives none, where
        // subscription_points given as text makes the whole read fail.
        QTest::newRow("age text is none") << with(m, "age", "30") << "age" << QVariant();
        QTest::newRow("age flag is none") << with(m, "age", false) << "age" << QVariant();
    }
    void readingForms()
    {
        QFETCH(Json, json);
        QFETCH(QString, field);
        QFETCH(QVariant, expected);
        const ProfileSummary s = ProfileSummary::fromJson(json);
        QVariant actual;
        if (field == u"rechargeBalance")
            actual = s.rechargeBalance;
        else if (field == u"displayName")
            actual = s.displayName;
        else if (field == u"bio")
            actual = s.bio;
        else if (field == u"avatarPreset")
            actual = s.avatarPreset;
        else if (field == u"membershipPlanLabel")
            actual = s.membershipPlanLabel;
        else if (field == u"avatarBase64")
            actual = s.avatarBase64;
        else if (field == u"subscriptionPoints")
            actual = s.subscriptionPoints;
        else if (field == u"age")
            actual = s.age ? QVariant(*s.age) : QVariant();
        // An invalid variant here means that no branch matched the field name. Age is exempt
        // because none is itself expressed as an invalid variant, which is what the last two rows
        // expect.
        QVERIFY2(field == u"age" || actual.isValid(), "unknown field in the table");
        QCOMPARE(actual, expected);
    }

    // The small fixture is valid by itself, so the one change in each row is what causes the
    // refusal. The last row is a plain text and has no object at all.
    void rejected_data()
    {
        QTest::addColumn<Json>("json");
        const Json m = minimalJson();
        // The number is whole but its JSON type is real, and the strict key looks at the type.
        QTest::newRow("points 5.0") << with(m, "points", 5.0);
        QTest::newRow("no points") << without(m, "points");
        QTest::newRow("null total_likes") << with(m, "total_likes", nullptr);
        QTest::newRow("no recharge_balance") << without(m, "recharge_balance");
        QTest::newRow("null recharge_balance") << with(m, "recharge_balance", nullptr);
        QTest::newRow("recharge_balance text") << with(m, "recharge_balance", "12");
        QTest::newRow("subscription_points text") << with(m, "subscription_points", "9");
        // One bad entry fails the whole record; the list is not read without it.
        QTest::newRow("liked name number") << with(m, "liked_character_names", Json::array({"Aki", 3}));
        QTest::newRow("liked names object") << with(m, "liked_character_names", Json::object());
        QTest::newRow("usage_summary array") << with(m, "usage_summary", Json::array());
        QTest::newRow("usage counter text") << with(m, "usage_summary", Json::parse(R"({"total_tokens": "7"})"));
        // Flags take no numbers, so 1 does not count as true.
        QTest::newRow("invitation_bound number") << with(m, "invitation_bound", 1);
        QTest::newRow("display_name number") << with(m, "display_name", 1);
        QTest::newRow("bio number") << with(m, "bio", 1);
        QTest::newRow("membership_expires_at number") << with(m, "membership_expires_at", 20260201);
        QTest::newRow("not an object") << Json("summary");
    }
    void rejected()
    {
        QFETCH(Json, json);
        QVERIFY_THROWS_EXCEPTION(RecordReadError, ProfileSummary::fromJson(json));
    }

    void copyWith()
    {
        const ProfileSummary base = ProfileSummary::fromJson(fullJson());
        QCOMPARE(base.copyWith({}), base);

        // Age: not given keeps, an empty value clears, a value replaces.
        QCOMPARE(base.copyWith({.bio = QStringLiteral("x")}).age, std::optional<qint64>(28));
        // The type is spelled out so that the change carries an empty age. Leaving .age out keeps
        // 28, as the check above shows.
        QVERIFY(!base.copyWith({.age = std::optional<qint64>()}).age);
        QCOMPARE(base.copyWith({.age = 40}).age, std::optional<qint64>(40));
        // Any other field given as nothing keeps its value.
        QCOMPARE(base.copyWith({.displayName = std::nullopt}).displayName, QStringLiteral("Mia"));

        // The name of two spaces and the untrimmed bio and preset would not come through fromJson
        // like this. They show that copyWith applies none of the reader's rules.
        const ProfileSummary edited = base.copyWith({.avatarBase64 = QString(),
                                                     .avatarPreset = QStringLiteral(" sky "),
                                                     .avatarUrl = QStringLiteral("https://img.example.test/b.png"),
                                                     .bio = QStringLiteral("  untrimmed  "),
                                                     .displayName = QStringLiteral("  "),
                                                     .gender = QStringLiteral("m"),
                                                     .likedCharacterNames = QStringList{QStringLiteral("Aki")},
                                                     .orientation = QStringLiteral("none"),
                                                     .promotionCode = QStringLiteral("NEW"),
                                                     .totalLikes = 8});
        // Starting from a copy of the base and setting the same ten fields makes the comparison
        // cover the untouched fields too.
        ProfileSummary expected = base;
        expected.avatarBase64.clear();
        expected.avatarPreset = QStringLiteral(" sky ");
        expected.avatarUrl = QStringLiteral("https://img.example.test/b.png");
        expected.bio = QStringLiteral("  untrimmed  ");
        expected.displayName = QStringLiteral("  ");
        expected.gender = QStringLiteral("m");
        expected.likedCharacterNames = QStringList{QStringLiteral("Aki")};
        expected.orientation = QStringLiteral("none");
        expected.promotionCode = QStringLiteral("NEW");
        expected.totalLikes = 8;
        QCOMPARE(edited, expected);
        // The balances, membership and usage are always kept.
        QCOMPARE(edited.points, 120);
        QCOMPARE(edited.rechargeBalance, 12.5);
        QCOMPARE(edited.membershipPlanLabel, QStringLiteral("Monthly"));
        QCOMPARE(edited.usageSummary, base.usageSummary);
    }
};

// Runs the slots with a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestProfileSummary)
#include "test_profile_summary.moc"
