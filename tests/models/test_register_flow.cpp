/*
 * Checks how the registration settings are read from JSON and how they decide which community
 * options a viewer is offered. Reading cleans the labels: it trims them, maps aliases to one
 * canonical label and drops blanks and repeats, for option lists and visibility rules alike.
 * resolvedOptions then starts from the options of the community section and narrows them by the
 * rule for the viewer's gender and the rule for the orientation. A viewer without a rule sees
 * everything, while a rule with an empty list hides everything, so the two cases must stay
 * distinct.
 */
#include "models/register_flow.h"
#include "utils/api_error.h"

#include <QTest>

using namespace korvel;
using namespace Qt::StringLiterals;

namespace {

// Fixtures are written with single quotes, which stand for JSON's double quotes.
Json parse(const char* text)
{
    // Every single quote is replaced, so a fixture text cannot contain an apostrophe. The Chinese
    // labels are not affected, since no byte of a multi-byte UTF-8 character equals a quote.
    return Json::parse(QByteArray(text).replace('\'', '"').toStdString());
}

// A config whose community section offers A, B and C, with the given visibility.
RegisterFlowConfig communityConfig(const char* visibility)
{
    // The home section comes first with an option of its own, so a lookup that took the wrong
    // section would return X.
    Json json = parse("{'sections':[{'key':'home_categories','options':['X']},"
                      "{'key':'community_categories','options':['A','B','C']}]}");
    // The rules are parsed separately and attached here, so each test row needs to spell out only
    // its visibility object.
    json["visibility"] = parse(visibility);
    return RegisterFlowConfig::fromJson(json);
}

} // namespace

// The slots ending in _data fill the tables for the slots they are named after; Qt Test runs the
// other slot once per row.
class TestRegisterFlow : public QObject {
    Q_OBJECT
private slots:
    void emptyAnswerIsNotTheDefault()
    {
        const auto config = RegisterFlowConfig::fromJson(Json::object());
        QCOMPARE(config.registrationBonusPoints, 100);
        QVERIFY(config.genderOptions.isEmpty());
        QVERIFY(config.orientationOptions.isEmpty());
        QVERIFY(config.sections.isEmpty());
        QVERIFY(config.genderVisibility.isEmpty());
        QVERIFY(config.orientationVisibility.isEmpty());
        // Both configs grant 100 points, so the difference lies in the labels and sections: the
        // built-in config has them and an empty answer does not.
        QVERIFY(!(config == RegisterFlowConfig::defaultValue()));
    }

    void defaultValue()
    {
        const RegisterFlowConfig& d = RegisterFlowConfig::defaultValue();
        QCOMPARE(d.registrationBonusPoints, 100);
        // The outer parentheses are needed because the preprocessor would otherwise split the
        // macro's arguments at the commas inside the braces.
        QCOMPARE(d.genderOptions, (QStringList{u"男生"_s, u"女生"_s, u"跨性别"_s, u"非人类"_s}));
        QCOMPARE(d.orientationOptions, (QStringList{u"男同"_s, u"女同"_s, u"双性恋"_s, u"非人类"_s}));
        QCOMPARE(d.sections.size(), 2);
        QCOMPARE(d.sections[0], (RegisterPreferenceSection{u"home_categories"_s, u"主页分类偏好"_s,
                                                            u"选择你希望首页优先展示的分类项目。"_s, {}}));
        QCOMPARE(d.sections[1], (RegisterPreferenceSection{u"community_categories"_s, u"社区分类偏好"_s,
                                                            u"选择你希望社区优先展示的分类项目。"_s, {}}));
        QVERIFY(d.genderVisibility.isEmpty() && d.orientationVisibility.isEmpty());
        // No rules and no options: the community offers nothing yet.
        QCOMPARE(d.resolvedOptions(u"男生"_s, u"男同"_s), QStringList{});
    }

    void optionLists_data()
    {
        QTest::addColumn<Json>("json");
        QTest::addColumn<QStringList>("gender");
        QTest::addColumn<QStringList>("orientation");
        // Traced: "男性" becomes "男生", " 男生 " is trimmed and dropped as a repeat, the empty text is
        // dropped, "女性" becomes "女生", and the number 3 is kept as the text "3".
        QTest::newRow("gender labels made canonical, blanks and repeats dropped")
            << parse("{'gender_options':['男性',' 男生 ','','女性',3]}")
            << QStringList{u"男生"_s, u"女生"_s, u"3"_s} << QStringList{};
        // "其他" becomes "非人类", which makes the next item a repeat. "男同" is not a gender alias and
        // passes through unchanged, so unknown labels are kept.
        QTest::newRow("every gender alias")
            << parse("{'gender_options':['跨性','其他','非人类','男同']}")
            << QStringList{u"跨性别"_s, u"非人类"_s, u"男同"_s} << QStringList{};
        // The alias tables are separate: "其他" is mapped here too, but "男性" stays as written
        // because only the gender list maps it.
        QTest::newRow("orientation knows only one alias")
            << parse("{'orientation_options':['其他','男性','非人类',' 双性恋']}")
            << QStringList{} << QStringList{u"非人类"_s, u"男性"_s, u"双性恋"_s};
        // A null item is not skipped but becomes the text "null". The second true is dropped as a
        // repeat of the first.
        QTest::newRow("items of other types by their text")
            << parse("{'gender_options':[true,null,1.5,false,true]}")
            << QStringList{u"true"_s, u"null"_s, u"1.5"_s, u"false"_s} << QStringList{};
        QTest::newRow("lists of another type read empty")
            << parse("{'gender_options':'男生','orientation_options':{'a':1}}") << QStringList{} << QStringList{};
    }
    void optionLists()
    {
        QFETCH(Json, json);
        QFETCH(QStringList, gender);
        QFETCH(QStringList, orientation);
        const auto config = RegisterFlowConfig::fromJson(json);
        QCOMPARE(config.genderOptions, gender);
        QCOMPARE(config.orientationOptions, orientation);
    }

    void sectionsRead()
    {
        // The bonus is cut from 150.9 to 150. In the first section " A " repeats "A" after
        // trimming, the blank is dropped and 2 becomes text, which leaves A, B and 2.
        const auto config = RegisterFlowConfig::fromJson(
            parse("{'registration_bonus_points':150.9,'sections':["
                  "{'key':' community_categories ','title':' 社区 ','options':['A',' A ','','B',2]},"
                  "{'key':'community_categories','options':'A'},"
                  "{}]}"));
        QCOMPARE(config.registrationBonusPoints, 150);
        QCOMPARE(config.sections.size(), 3);
        QCOMPARE(config.sections[0], (RegisterPreferenceSection{u"community_categories"_s, u"社区"_s, u""_s,
                                                                 {u"A"_s, u"B"_s, u"2"_s}}));
        // Options given as a plain text read as an empty list and do not fail the section.
        QCOMPARE(config.sections[1].options, QStringList{});
        // An empty object is still a section, with all fields at their defaults, and it keeps its
        // place in the list.
        QCOMPARE(config.sections[2], RegisterPreferenceSection{});
        // The first match wins, by exact key.
        QCOMPARE(config.sectionByKey(u"community_categories"_s), config.sections[0]);
        // Case counts in the key, and a key that is not found gives none rather than an empty
        // section.
        QCOMPARE(config.sectionByKey(u"Community_categories"_s), std::nullopt);
    }

    // Option lists of the wrong type read as empty, but these shapes make the whole config fail.
    // In the third row the first section is valid and does not rescue the second.
    void failures_data()
    {
        QTest::addColumn<Json>("json");
        QTest::newRow("points as text") << parse("{'registration_bonus_points':'100'}");
        QTest::newRow("sections as an object") << parse("{'sections':{'key':'a'}}");
        QTest::newRow("section that is no object") << parse("{'sections':[{'key':'a'},'b']}");
        QTest::newRow("section key as a number") << parse("{'sections':[{'key':1}]}");
        QTest::newRow("section title as a list") << parse("{'sections':[{'title':[]}]}");
        QTest::newRow("section description as a flag") << parse("{'sections':[{'description':true}]}");
        // The visibility value itself must be an object, although a member such as 'orientation'
        // may have another type and then reads as empty.
        QTest::newRow("visibility as a list") << parse("{'visibility':[]}");
        QTest::newRow("visibility as a text") << parse("{'visibility':'gender'}");
        QTest::newRow("not an object") << parse("[]");
    }
    void failures()
    {
        QFETCH(Json, json);
        QVERIFY_THROWS_EXCEPTION(RecordReadError, RegisterFlowConfig::fromJson(json));
    }

    void visibilityDecoding()
    {
        // Two kinds of collision are set up. "男性" and "男生" are different labels with one canonical
        // form, so their sections are merged. " 女生 " and "女生" are the same label after trimming,
        // so the later one replaces the earlier. The blank label and the one without an object
        // vanish.
        const auto config = RegisterFlowConfig::fromJson(parse(
            "{'visibility':{'gender':{"
            "  '女生':{'community_categories':['X']},"
            "  '男性':{'community_categories':['A','B'],'home_categories':['H']},"
            "  ' ':{'community_categories':['Z']},"
            "  '跨性别':'no object',"
            "  '男生':{'community_categories':['B','C'],'extra':['E'],' ':['Z']},"
            "  ' 女生 ':{'community_categories':['Y'],'home_categories':5,'x':['1',' 1 ','','2']}"
            "},'orientation':['not','an','object']}}"));

        // Member order kept; "男性" merged into "男生"; " 女生 " replaced "女生" in its place.
        QCOMPARE(config.genderVisibility.keys(), (QStringList{u"女生"_s, u"男生"_s}));
        const VisibilitySections* male = config.genderVisibility.find(u"男生"_s);
        // find() gives a pointer, so this check must come before it is dereferenced; a failed
        // QVERIFY leaves the slot.
        QVERIFY(male);
        QCOMPARE(male->keys(), (QStringList{u"community_categories"_s, u"home_categories"_s, u"extra"_s}));
        // The lists A, B and B, C join in order of first appearance, with the second B dropped.
        QCOMPARE(*male->find(u"community_categories"_s), (QStringList{u"A"_s, u"B"_s, u"C"_s}));
        QCOMPARE(*male->find(u"home_categories"_s), QStringList{u"H"_s});
        const VisibilitySections* female = config.genderVisibility.find(u"女生"_s);
        QVERIFY(female);
        QCOMPARE(female->keys(), (QStringList{u"community_categories"_s, u"home_categories"_s, u"x"_s}));
        QCOMPARE(*female->find(u"community_categories"_s), QStringList{u"Y"_s});
        // The value 5 leaves an empty list under its key and does not remove the key. That matters
        // because an empty rule hides all options, where no rule hides none.
        QCOMPARE(*female->find(u"home_categories"_s), QStringList{});
        QCOMPARE(*female->find(u"x"_s), (QStringList{u"1"_s, u"2"_s}));
        QVERIFY(config.orientationVisibility.isEmpty());
    }

    void orientationVisibilityMergesItsAlias()
    {
        const auto config = RegisterFlowConfig::fromJson(parse(
            "{'visibility':{'orientation':{'其他':{'community_categories':['A']},"
            "'非人类':{'community_categories':['B','A']},'男性':{'community_categories':['C']}}}}"));
        QCOMPARE(config.orientationVisibility.keys(), (QStringList{u"非人类"_s, u"男性"_s}));
        // find() is dereferenced directly, which relies on the key check just above having passed.
        QCOMPARE(*config.orientationVisibility.find(u"非人类"_s)->find(u"community_categories"_s),
                 (QStringList{u"A"_s, u"B"_s}));
    }

    void resolvedOptions_data()
    {
        QTest::addColumn<QString>("visibility");
        QTest::addColumn<QString>("gender");
        QTest::addColumn<QString>("orientation");
        QTest::addColumn<QStringList>("expected");
        // The rule names C before A, so a result of A, C proves that the section's order is used
        // and not the rule's.
        const QString genderCA = u"{'gender':{'男生':{'community_categories':['C','A']}}}"_s;
        QTest::newRow("gender rule, in the section's order") << genderCA << u"男生"_s << u""_s << QStringList{u"A"_s, u"C"_s};
        QTest::newRow("gender alias uses the canonical rule") << genderCA << u" 男性 "_s << u""_s << QStringList{u"A"_s, u"C"_s};
        // The gender rule allows C and A, the orientation rule A and B; only A is in both.
        QTest::newRow("both rules narrow each other")
            << u"{'gender':{'男生':{'community_categories':['C','A']}},'orientation':{'男同':{'community_categories':['A','B']}}}"_s
            << u"男生"_s << u"男同"_s << QStringList{u"A"_s};
        // "其他" finds the rule through its canonical label "非人类". Q is allowed by the rule but not
        // offered by the section, so it does not appear.
        QTest::newRow("orientation rule alone")
            << u"{'orientation':{'非人类':{'community_categories':['B','C','Q']}}}"_s
            << u"男生"_s << u"其他"_s << QStringList{u"B"_s, u"C"_s};
        QTest::newRow("empty rule hides everything")
            << u"{'gender':{'女生':{'community_categories':[]}}}"_s << u"女生"_s << u"男同"_s << QStringList{};
        QTest::newRow("no rule for the viewer") << genderCA << u"女生"_s << u"男同"_s << QStringList{u"A"_s, u"B"_s, u"C"_s};
        // A rule that names only another section leaves the community options whole.
        QTest::newRow("rule for another section only")
            << u"{'gender':{'男生':{'home_categories':['A']}}}"_s << u"男生"_s << u""_s
            << QStringList{u"A"_s, u"B"_s, u"C"_s};
        QTest::newRow("blank viewer") << genderCA << u"  "_s << u""_s << QStringList{u"A"_s, u"B"_s, u"C"_s};
    }
    void resolvedOptions()
    {
        QFETCH(QString, visibility);
        QFETCH(QString, gender);
        QFETCH(QString, orientation);
        QFETCH(QStringList, expected);
        // The temporary from toUtf8() lives until the end of the full expression, so the pointer
        // stays valid while communityConfig parses the text.
        QCOMPARE(communityConfig(visibility.toUtf8().constData()).resolvedOptions(gender, orientation), expected);
    }

    void resolvedOptionsWithoutCommunitySection()
    {
        const auto config = RegisterFlowConfig::fromJson(
            parse("{'sections':[{'key':'home_categories','options':['A']}],"
                  "'visibility':{'gender':{'男生':{'community_categories':['A']}}}}"));
        // Without a community section there is nothing to narrow, and the rule's own A is not used
        // as an offer.
        QCOMPARE(config.resolvedOptions(u"男生"_s, u""_s), QStringList{});
    }
};

QTEST_GUILESS_MAIN(TestRegisterFlow)
#include "test_register_flow.moc"
