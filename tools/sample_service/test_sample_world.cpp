// The sample service's accounts, asked over HTTP on loopback as the client asks.

#include "sample_world.h"

#include "support/task_runner.h"

#include "models/chat_message.h"
#include "models/register_flow.h"
#include "models/support_conversation.h"
#include "services/api_client.h"
#include "utils/api_error.h"

#include <QProcess>
#include <QTest>

using namespace korvel;
using namespace korvel::sample;
using korvel::testing::newLoopbackHttpClient;
using korvel::testing::runTask;
using namespace Qt::StringLiterals;

namespace {

// Each test builds its own instance, so accounts, pins and passwords changed by one test do not
// reach the next. The declaration order matters: members are initialised from top to bottom, and
// the client needs the address of a service that already exists.
struct Service {
    FakeService service;
    SampleWorld world;
    ApiClient client;

    Service() : client({{u"sample"_s, service.baseUrl()}}, newLoopbackHttpClient())
    {
        seedWorld(service, world);
        client.configureRoutes(false, service.baseUrl());
    }

    // Waits for the request to finish and hands back the whole answer, so callers pick out "data"
    // themselves. An ApiError passes through to the caller, which is what statusOf relies on.
    Json post(const QString& path, const Json& body) { return runTask(client.postJson(path, body)); }
    // Signing in does not put the returned token into the client; a test that wants to act as the
    // account has to call setAuthToken itself.
    Json login(const QString& email, const QString& password)
    {
        return post(u"/auth/login"_s, {{"email", email.toStdString()}, {"password", password.toStdString()}});
    }
    // The session the service gives for a token.
    Json sessionOf(const QString& token)
    {
        client.setAuthToken(token);
        const Json answer = runTask(client.getJson(u"/session"_s));
        // The client is left signed out, whatever token it held before. A test that goes on acting
        // as an account must set its token again after this call.
        client.setAuthToken(std::nullopt);
        return answer["data"];
    }
};

// A complete registration body in which only the address and theme vary. The password "new-secret"
// is repeated in the tests that sign this account in, so the two have to change together.
Json registration(const char* email, const char* theme)
{
    return {{"email", email},      {"password", "new-secret"}, {"display_name", "晨雾"},   {"age", 19},
            {"theme_mode", theme}, {"gender", "女生"},         {"orientation", "异性恋"}, {"bio", ""},
            {"avatar_preset", "soft-pink"}, {"email_code", "1234"}, {"invite_code", ""},
            {"avatar_base64", ""},  {"membership_tier", ""}};
}

// A JSON value as text: a string as it is, anything else its JSON form.
QString text(const Json& value)
{
    // This makes comparisons blind to the JSON type: the number 19 and the string "19" both give
    // 19. A null becomes the word null, not an empty string.
    return QString::fromStdString(value.is_string() ? value.get<std::string>() : value.dump());
}

// Turns the outcome of a call into one number: 0 when nothing was thrown, otherwise the status of
// the ApiError, such as 401. Other exception types are not caught and go on to the test.
int statusOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const ApiError& error) {
        // An ApiError that carries no status gives -1, so it can't be mistaken for the 0 of a call
        // that succeeded.
        return error.statusCode().value_or(-1);
    }
    return 0;
}

} // namespace

// Every slot starts from a freshly seeded Service, so the tests don't depend on their order.
// QCOMPARE and QVERIFY return from the enclosing function when they fail, which is why the lambdas
// with results only fetch data and leave the checking to the slot.
class TestSampleWorld : public QObject {
    Q_OBJECT
private slots:
    void theLongConversationIsServedPageByPage()
    {
        Service s;
        s.client.setAuthToken(s.world.demo().token);
        const qint64 id = longConversationCharacterId(s.world);
        // The character whose opening is the HTML card has no history: the card shows.
        const Character& card = s.world.characters.first();
        QVERIFY(card.openingText.trimmed().startsWith(u'<'));
        QVERIFY(id != card.id);
        QVERIFY(runTask(s.client.getJson(u"/chats/%1/messages?limit=10"_s.arg(card.id)))["data"].empty());
        const Json newest = runTask(s.client.getJson(u"/chats/%1/messages?limit=10"_s.arg(id)))["data"];
        QCOMPARE(newest.size(), 10u);
        // A page runs from oldest to newest, so the latest message of the conversation is at the
        // back and the cursor for the next page is taken from the front.
        QCOMPARE(text(newest.back()["id"]), u"long-500"_s);
        const QString oldestShown = text(newest.front()["created_at"]);
        // The time is percent-encoded because a plus sign in a query can be read as a space. It is
        // also filled in last: encoded text such as %3A looks like a place marker, and a further
        // arg() call could replace part of it.
        const Json older = runTask(s.client.getJson(
            u"/chats/%1/messages?limit=10&before_created_at=%2"_s.arg(id).arg(QString::fromLatin1(QUrl::toPercentEncoding(oldestShown)))))["data"];
        QCOMPARE(older.size(), 10u);
        // The cursor is exclusive. With ten messages shown, 491 to 500, the older page has to end
        // at 490; an inclusive cursor would repeat 491 here.
        QCOMPARE(text(older.back()["id"]), u"long-490"_s);
        // The long replies are 10 to 20 KB.
        for (int turn = 2; turn < 40; turn += 3) {
            // Measured in UTF-8 bytes, not QString length, since a Chinese character usually takes
            // three bytes but counts as one in a QString. The turns tried are 2, 5, 8 and so on up
            // to 38.
            const qsizetype bytes = longSampleReply(turn).toUtf8().size();
            QVERIFY2(bytes >= 10 * 1024 && bytes <= 20 * 1024, qPrintable(QString::number(bytes)));
        }
    }

    // The demo account's chats tab: recent chats with two pinned, the support row, and
    // a pin or unpin through the chat's meta lasting into the next home snapshot.
    void recentChatsKeepTheirPinsAndTheSupportRowIsListed()
    {
        Service s;
        s.client.setAuthToken(s.world.demo().token);
        // Fetches a new snapshot on each call, so a pin only counts once the service itself
        // reports it. The ids keep the snapshot's order, which makes the comparisons below check
        // order as well.
        const auto pinnedIds = [&s] {
            QList<qint64> ids;
            // The snapshot gets a name because the loop runs over a part of it; looping directly
            // over a member of the temporary answer would leave the loop with a dangling
            // reference.
            const Json home = runTask(s.client.getJson(u"/home"_s))["data"];
            for (const Json& chat : home["recent_chats"])
                if (chat["is_pinned"].get<bool>())
                    ids << chat["conversation_id"].get<qint64>();
            return ids;
        };
        const Json home = runTask(s.client.getJson(u"/home"_s))["data"];
        QCOMPARE(home["recent_chats"].size(), 5u);
        // The top chat is pinned below while 203 is unpinned, so the expected result, this id
        // followed by 204, needs the top chat to be a different one from 203.
        const qint64 first = home["recent_chats"][0]["conversation_id"].get<qint64>();
        const QList<qint64> seeded{203, 204};
        QCOMPARE(pinnedIds(), seeded);
        QVERIFY(home["support_chat"].is_object());
        // The support row's id is derived from the account: a user id of 7 would give 70007.
        QCOMPARE(home["support_chat"]["id"].get<qint64>(), 70000 + s.world.demo().userId);
        QVERIFY(text(home["support_chat"]["last_message"]["content"]).contains(u"https://"_s));

        s.post(u"/chats/%1/meta"_s.arg(first), {{"is_pinned", true}});
        s.post(u"/chats/%1/meta"_s.arg(seeded[0]), {{"is_pinned", false}});
        // A change that names only the title must leave the pin alone. If a missing is_pinned were
        // taken as false, 204 would drop out of the list compared next.
        s.post(u"/chats/%1/meta"_s.arg(seeded[1]), {{"title", "只改标题"}});
        QCOMPARE(pinnedIds(), (QList<qint64>{first, seeded[1]}));

        // A deleted support conversation leaves the snapshot.
        runTask(s.client.deleteJson(u"/profile/support-chat"_s));
        QVERIFY(runTask(s.client.getJson(u"/home"_s))["data"]["support_chat"].is_null());
    }

    void registeringCreatesANewAccountWithTheChosenSettings()
    {
        Service s;
        const Json registered = s.post(u"/auth/register"_s, registration("mist@korvel.test", "dark"))["data"];
        const QString token = QString::fromStdString(registered["token"].get<std::string>());
        QVERIFY(!token.isEmpty());
        QVERIFY(token != s.world.demo().token);
        QCOMPARE(text(registered["session"]["settings"]["theme_mode"]), u"dark"_s);

        // The new account's session, as the client reads it at the next start.
        const Json session = s.sessionOf(token);
        // Read through a separate request that carries only the token, so these values come from
        // what the service stored and not from the registration answer.
        QCOMPARE(text(session["current_user"]["email"]), u"mist@korvel.test"_s);
        QCOMPARE(text(session["current_user"]["display_name"]), u"晨雾"_s);
        QCOMPARE(text(session["current_user"]["age"]), u"19"_s);
        QCOMPARE(text(session["current_user"]["gender"]), u"女生"_s);
        QCOMPARE(text(session["settings"]["theme_mode"]), u"dark"_s);
        QVERIFY(text(session["current_user"]["id"]) != text(s.sessionOf(s.world.demo().token)["current_user"]["id"]));

        // Both accounts sign in with their own passwords; the demo account is untouched.
        const Json demo = s.login(u"demo@korvel.test"_s, u"korvel-demo"_s)["data"];
        QCOMPARE(text(demo["session"]["current_user"]["email"]), u"demo@korvel.test"_s);
        QCOMPARE(text(demo["session"]["current_user"]["display_name"]), u"星野"_s);
        QCOMPARE(text(demo["session"]["settings"]["theme_mode"]), u"pink"_s);
        // The address was registered in lower case, so this sign-in passes only if letter case is
        // ignored in the lookup.
        const Json mist = s.login(u"MIST@korvel.test"_s, u"new-secret"_s)["data"];
        // Signing in gives back the token from registration, so a token obtained earlier stays
        // usable after another sign-in.
        QCOMPARE(text(mist["token"]), token);
        // The demo's password is valid for the demo account only; the check has to be made against
        // the account that the address names.
        QCOMPARE(statusOf([&] { s.login(u"mist@korvel.test"_s, u"korvel-demo"_s); }), 401);
    }

    // A newly registered account starts with no conversations, memories or points of the
    // demo account, and what either does stays its own.
    void eachAccountKeepsItsOwnData()
    {
        Service s;
        const QString mist = text(s.post(u"/auth/register"_s, registration("mist@korvel.test", "dark"))["data"]["token"]);
        const QString demo = s.world.demo().token;
        const qint64 longId = longConversationCharacterId(s.world);
        // The token stays set after the call, so whatever request follows runs as the account
        // asked for last.
        const auto as = [&s](const QString& token, const QString& path) {
            s.client.setAuthToken(token);
            return runTask(s.client.getJson(path))["data"];
        };
        const auto recentIds = [&](const QString& token) {
            QList<qint64> ids;
            const Json home = as(token, u"/home"_s);
            for (const Json& chat : home["recent_chats"])
                ids << chat["conversation_id"].get<qint64>();
            return ids;
        };
        // Taken before the new account does anything, as the baseline that the demo's list is
        // compared with at the end.
        const QList<qint64> demoChats = recentIds(demo);
        QCOMPARE(demoChats.size(), 5);
        QVERIFY(recentIds(mist).isEmpty());
        QVERIFY(as(mist, u"/chats/%1/messages?limit=10"_s.arg(longId)).empty());
        QCOMPARE(as(demo, u"/chats/%1/messages?limit=10"_s.arg(longId)).size(), 10u);
        QVERIFY(as(mist, u"/chat/memories?character_id=205&page=1&page_size=10"_s).empty());
        QCOMPARE(as(demo, u"/chat/memories?character_id=205&page=1&page_size=10"_s).size(), 5u);

        // The new account talks to one of the demo's characters, pins it and keeps a memory.
        const qint64 shared = demoChats.first();
        ChatMessage said;
        // Built from the character's id, so for character 205 it would be 205-1-u. The same id is
        // searched for later among the demo's messages.
        said.id = u"%1-1-u"_s.arg(shared);
        said.characterId = shared;
        said.role = u"user"_s;
        said.rawContent = u"只属于晨雾的话"_s;
        // A fixed time, 1.8 billion seconds after the epoch written in microseconds, keeps the
        // message the same on every run.
        said.createdAt = MicroDateTime::fromMicrosecondsSinceEpoch(1'800'000'000'000'000, true);
        // The last read above was made as the demo, so without this line the three posts below
        // would change the demo's data.
        s.client.setAuthToken(mist);
        s.post(u"/chats/%1/messages"_s.arg(shared), {{"messages", Json::array({said.toJson()})}});
        s.post(u"/chats/%1/meta"_s.arg(shared), {{"is_pinned", true}, {"title", "晨雾的标题"}});
        s.post(u"/chat/memories"_s, {{"character_id", 205}, {"content", "晨雾的记忆"}});
        const Json mine = as(mist, u"/home"_s)["recent_chats"];
        // The message alone brings the chat into this account's list, and none of the demo's five
        // chats come along with it.
        QCOMPARE(mine.size(), 1u);
        QCOMPARE(text(mine[0]["last_message"]["content"]), u"只属于晨雾的话"_s);
        QCOMPARE(mine[0]["is_pinned"].get<bool>(), true);
        QCOMPARE(as(mist, u"/chat/memories?character_id=205&page=1&page_size=10"_s).size(), 1u);

        // The demo account sees none of it.
        QCOMPARE(recentIds(demo), demoChats);
        const Json demoHome = as(demo, u"/home"_s);
        for (const Json& chat : demoHome["recent_chats"]) {
            QVERIFY(text(chat["last_message"]["content"]) != u"只属于晨雾的话"_s);
            QVERIFY(text(chat["title"]) != u"晨雾的标题"_s);
        }
        // Asks for a hundred messages where the other reads ask for ten, so a stray message is
        // noticed even if it is not among the latest few.
        for (const Json& message : as(demo, u"/chats/%1/messages?limit=100"_s.arg(shared)))
            QVERIFY(text(message["id"]) != said.id);
        QCOMPARE(as(demo, u"/chat/memories?character_id=205&page=1&page_size=10"_s).size(), 5u);

        // Without an account there are no conversations to read.
        s.client.setAuthToken(std::nullopt);
        QCOMPARE(statusOf([&] { runTask(s.client.getJson(u"/chats/%1/messages?limit=10"_s.arg(longId))); }), 401);
        // Signed out, the two routes differ: messages are refused with 401, while home still
        // answers, with an empty list of recent chats.
        QVERIFY(runTask(s.client.getJson(u"/home"_s))["data"]["recent_chats"].empty());
    }

    // One figure of points per account: the sign-in answer, the session, the profile and
    // the centre agree; and the settings an account saves last while the service runs.
    void pointsAgreeAndSettingsLast()
    {
        Service s;
        s.post(u"/auth/register"_s, registration("mist@korvel.test", "dark"));
        // The same checks run for a seeded account and a registered one. They start from different
        // themes, pink and dark, so the switch to white is a real change for both.
        for (const auto& [email, password] : {std::pair{u"demo@korvel.test"_s, u"korvel-demo"_s},
                                               std::pair{u"mist@korvel.test"_s, u"new-secret"_s}}) {
            const Json signedIn = s.login(email, password)["data"];
            const QString token = text(signedIn["token"]);
            s.client.setAuthToken(token);
            const Json profile = runTask(s.client.getJson(u"/profile"_s))["data"];
            const qint64 points = profile["points"].get<qint64>();
            QCOMPARE(signedIn["session"]["current_user"]["points"].get<qint64>(), points);
            QCOMPARE(s.sessionOf(token)["current_user"]["points"].get<qint64>(), points);
            // The exact figure is fixed by the seeded data for the demo only; for the new account
            // it is enough that the sources agree.
            if (email.startsWith(u"demo"))
                QCOMPARE(points, 1460);

            // Needed again because sessionOf has just cleared the token, and the settings must be
            // saved to this account.
            s.client.setAuthToken(token);
            s.post(u"/profile/settings"_s, {{"theme_mode", "white"}, {"chat_font_size", 17}});
            // Read back through a new sign-in, so the check covers what was stored and not merely
            // an echo of the request.
            const Json again = s.login(email, password)["data"]["session"]["settings"];
            QCOMPARE(text(again["theme_mode"]), u"white"_s);
            QCOMPARE(again["chat_font_size"].get<int>(), 17);
            QCOMPARE(text(s.sessionOf(token)["settings"]["theme_mode"]), u"white"_s);
        }
    }

    // A second service on a port in use says so and ends with an error status, no crash.
    void aSecondServiceOnTheSamePortSaysSo()
    {
        Service s;
        QProcess second;
        // The port is already held by the service above, so the new process is certain to find it
        // taken.
        second.start(QStringLiteral(KORVEL_SAMPLE_SERVICE_PATH), {QString::number(s.service.port())});
        // Also false when the program could not be started, so a wrong path fails here and not at
        // the exit code.
        QVERIFY(second.waitForFinished(30000));
        const QString err = QString::fromLocal8Bit(second.readAllStandardError());
        // Checked before the exit code, which means something only when the process ended normally
        // and did not crash.
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 1);
        QVERIFY2(err.contains(u"port %1 is in use"_s.arg(s.service.port())), qPrintable(err));
        QVERIFY2(!err.contains(u"FakeService"_s), qPrintable(err));
        // The message belongs on the error stream alone; standard output has to stay empty when
        // the start fails.
        QVERIFY(second.readAllStandardOutput().isEmpty());
        // The first one still answers.
        QCOMPARE(s.login(u"demo@korvel.test"_s, u"korvel-demo"_s)["data"]["session"]["current_user"]["id"].get<qint64>(),
                 s.world.demo().userId);
    }

    // The configuration turns e-mail verification on, so the demo's registration goes
    // through the code step: the code goes out, 1234 passes, anything else is refused.
    void registrationAsksForTheEmailCode()
    {
        Service s;
        const Json config = runTask(s.client.getJson(u"/meta/system-config"_s))["data"];
        // The fallback is false, so a setting missing from the answer fails the test just as one
        // that is turned off.
        QCOMPARE(config.value("register_email_verification_enabled", false), true);
        QCOMPARE(config.value("smtp_enabled", false), true);
        // This post and the next have no explicit check: a refusal would throw an ApiError and
        // fail the test.
        s.post(u"/auth/send-email-code"_s, {{"email", "mist@korvel.test"}});
        s.post(u"/auth/verify-email-code"_s, {{"email", "mist@korvel.test"}, {"email_code", "1234"}});
        // The same address has just passed with 1234, so an earlier success must not let a wrong
        // code through.
        QCOMPARE(statusOf([&] {
                     s.post(u"/auth/verify-email-code"_s, {{"email", "mist@korvel.test"}, {"email_code", "4321"}});
                 }),
                 400);
    }

    void anAddressInUseIsRefused()
    {
        Service s;
        // Differs from the seeded address only in its capital D, so the duplicate check has to
        // ignore letter case.
        QCOMPARE(statusOf([&] { s.post(u"/auth/register"_s, registration("Demo@korvel.test", "dark")); }), 409);
        s.post(u"/auth/register"_s, registration("mist@korvel.test", "light"));
        QCOMPARE(statusOf([&] { s.post(u"/auth/register"_s, registration("mist@korvel.test", "pink")); }), 409);
        // The demo and one new account: neither refused registration may leave an entry behind.
        QCOMPARE(s.world.accounts.size(), qsizetype(2));
        // The refused registration asked for dark, so a theme still at pink shows that the
        // existing account was not overwritten.
        QCOMPARE(s.world.demo().themeMode, u"pink"_s);
    }

    void aResetChangesOnlyThatAccountsPassword()
    {
        Service s;
        s.post(u"/auth/register"_s, registration("mist@korvel.test", "dark"));
        // Sent without a token: the address picks the account and the e-mail code stands in for
        // the old password.
        s.post(u"/auth/reset-password"_s, {{"email_code", "1234"},
                                          {"confirm_password", "renewed-pass"},
                                          {"email", "mist@korvel.test"},
                                          {"new_password", "renewed-pass"}});
        QCOMPARE(statusOf([&] { s.login(u"mist@korvel.test"_s, u"renewed-pass"_s); }), 0);
        // The demo's old password must still work, which shows the new one was stored for the
        // named account alone.
        QCOMPARE(statusOf([&] { s.login(u"demo@korvel.test"_s, u"korvel-demo"_s); }), 0);
        QCOMPARE(statusOf([&] {
                     s.post(u"/auth/reset-password"_s,
                            {{"email_code", "1234"}, {"email", "nobody@korvel.test"}, {"new_password", "x-password"}});
                 }),
                 404);
    }

    // What the demo's editors and lists need: category options to choose from, a time
    // on the support row, and likes and comments on every character it is shown.
    void theDemoFindsEveryFlowAnswered()
    {
        Service s;
        s.client.setAuthToken(s.world.demo().token);
        const RegisterFlowConfig flow =
            RegisterFlowConfig::fromJson(runTask(s.client.getJson(u"/meta/register-flow"_s))["data"]);
        QVERIFY(!flow.genderOptions.isEmpty());
        // Options of all sections are pooled, because a character's category may come from any one
        // of them.
        QStringList offered;
        for (const RegisterPreferenceSection& section : flow.sections)
            offered += section.options;
        for (const Character& character : s.world.characters)
            for (const QString& category : character.categories)
                QVERIFY2(offered.contains(category), qPrintable(category));
        // The section is tested for existence first, so a missing one fails the check instead of
        // being dereferenced.
        QVERIFY(flow.sectionByKey(u"interests"_s) && !flow.sectionByKey(u"interests"_s)->options.isEmpty());

        const Json home = runTask(s.client.getJson(u"/home"_s))["data"];
        const auto support = SupportConversationSummary::fromJson(home["support_chat"]);
        QVERIFY(!support.updatedAt.isEmpty());

        // A character saved now answers as the seeded ones do.
        Character made;
        made.name = u"新角色"_s;
        made.categories = {u"治愈"_s};
        const Json saved = s.post(u"/profile/characters"_s, made.toJson())["data"];
        // The new character comes first, under the id the service gave it. It may already be in
        // the world's list by now, so ids seen before are skipped and each character is liked
        // once.
        QList<qint64> ids{saved["id"].get<qint64>()};
        for (const Character& character : s.world.characters)
            if (!ids.contains(character.id))
                ids.append(character.id);
        for (qint64 id : ids) {
            const Json liked = s.post(u"/characters/%1/like"_s.arg(id), Json::object())["data"];
            QVERIFY2(liked["liked"].get<bool>(), qPrintable(QString::number(id)));
            const Json commented = s.post(u"/characters/%1/comments"_s.arg(id), {{"content", "好喜欢"}})["data"];
            // The new comment is expected at index 0, ahead of any that were seeded, and its id is
            // taken from there for the deletion.
            QCOMPARE(text(commented["comments"][0]["content"]), u"好喜欢"_s);
            const qint64 commentId = commented["comments"][0]["id"].get<qint64>();
            const Json fetched = runTask(s.client.getJson(u"/characters/%1"_s.arg(id)))["data"];
            QVERIFY(fetched["liked"].get<bool>());
            const Json after =
                runTask(s.client.deleteJson(u"/characters/%1/comments/%2"_s.arg(id).arg(commentId)))["data"];
            // Compared with the count fetched just before, since characters may start with
            // different numbers of comments: three fetched must leave two. The fetched list
            // includes the new comment, so the subtraction does not go below zero.
            QCOMPARE(after["comments"].size(), fetched["comments"].size() - 1);
        }
    }

    void theDemoAccountKeepsItsSettingsAndPassword()
    {
        Service s;
        const QString token = text(s.login(u"demo@korvel.test"_s, u"korvel-demo"_s)["data"]["token"]);
        s.client.setAuthToken(token);
        s.post(u"/profile/settings"_s, {{"theme_mode", "dark"}, {"ai_model_id", 21}, {"chat_font_size", 18}});
        // A wrong current password gives 400, not the 401 of a failed sign-in. The next request
        // still uses korvel-demo, so it also shows that the refused attempt changed nothing.
        QCOMPARE(statusOf([&] {
                     s.post(u"/profile/change-password"_s,
                            {{"current_password", "wrong"}, {"new_password", "longer-pass"}, {"confirm_password", "longer-pass"}});
                 }),
                 400);
        s.post(u"/profile/change-password"_s,
               {{"current_password", "korvel-demo"}, {"new_password", "longer-pass"}, {"confirm_password", "longer-pass"}});
        const Json models = runTask(s.client.getJson(u"/meta/ai-config"_s))["data"]["models"];
        QVERIFY(models.size() >= 4);
        const Json profile = runTask(s.client.getJson(u"/profile"_s))["data"];
        QVERIFY(profile["usage_summary"]["total_tokens"].get<qint64>() > 0);
        // Comes after the requests that need the token, because sessionOf clears it. The token
        // dates from before the password change and must still open the session.
        const Json session = s.sessionOf(token);
        QCOMPARE(text(session["settings"]["theme_mode"]), u"dark"_s);
        QCOMPARE(text(session["settings"]["ai_model_id"]), u"21"_s);
        // The pair of sign-ins shows the password was replaced, not added to: the old one is
        // refused and the new one gives 0, meaning no error.
        QCOMPARE(statusOf([&] { s.login(u"demo@korvel.test"_s, u"korvel-demo"_s); }), 401);
        QCOMPARE(statusOf([&] { s.login(u"demo@korvel.test"_s, u"longer-pass"_s); }), 0);
    }
};

// Runs the slots under a QCoreApplication, which gives the network calls and QProcess an event
// loop without needing a display. The moc include after it is required because the Q_OBJECT class
// is defined in a source file.
QTEST_GUILESS_MAIN(TestSampleWorld)
#include "test_sample_world.moc"
