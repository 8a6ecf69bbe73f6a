/*
 * Runs the repository for accounts, sessions, uploads and catalogues against a fake HTTP service
 * and a local store, and looks at both ends. A typical test builds a Rig, registers answers, runs
 * one repository task to its end, then compares the request received, the value returned and what
 * is left in the store. The stored token, the cached session and the token held by the client are
 * three separate states, and many tests set them apart to see which one a call uses or changes.
 * Expected failures go through runTaskError, which hands back the ApiError for inspection.
 */
#include "repositories/app_repository.h"
#include "services/chat_stream_service.h"
#include "services/local_storage_service.h"
#include "support/fake_service.h"
#include "support/json_compare.h"
#include "support/memory_key_store.h"
#include "support/store_sandbox.h"
#include "support/task_runner.h"

#include <QTest>

#include <functional>
#include <memory>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::StringLiterals;

namespace {

// The repository over a fresh local store in a temporary folder and a REST client on
// the fake service.
struct Rig {
    // Members are destroyed in reverse order, so the folder of the store is declared first and
    // outlives the store that works in it.
    StoreSandbox box;
    std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
    FakeService service;
    // Built from the address of the fake service, so service has to stay above it.
    ApiClient client{{ApiRouteDefinition{u"test"_s, service.baseUrl()}}, newLoopbackHttpClient()};
    std::unique_ptr<LocalStorageService> storage;
    std::unique_ptr<ChatStreamService> streams;
    // Holds plain pointers to the client, the store and the streams. As the last member it is
    // destroyed before them, and one test resets it early on purpose.
    std::unique_ptr<AppRepository> repository;

    Rig()
    {
        client.configureRoutes(false, service.baseUrl());
        box.restart();
        storage = std::make_unique<LocalStorageService>(OrderedTextMap{}, std::make_shared<DataProtection>(keys));
        // The store has to finish initializing before the repository is built over it and a test
        // reads from it.
        runTask(storage->initialize());
        streams = std::make_unique<ChatStreamService>(&client);
        repository = std::make_unique<AppRepository>(&client, storage.get(), streams.get());
    }

    AppRepository& repo() const { return *repository; }

    // The plain values of the store as written on disk.
    Json storedValues() const { return box.storedEntries(); }

    // Answers every route the repository may ask next with a harmless object.
    void answerProbe() { service.on("GET", u"/probe"_s, FakeResponse::json({{"data", Json::object()}})); }
    // The token headers of a request sent now with the client's current token.
    QByteArray tokenOfNextRequest()
    {
        answerProbe();
        runTask(client.getJson(u"/probe"_s));
        return service.lastRequest().header("x-auth-token");
    }
};

// The current user has entries, so this counts as a signed-in session. Different ids let a test
// tell which account's session it finds.
Json sessionOf(qint64 userId)
{
    return Json{{"current_user", {{"id", userId}, {"email", "u@example.com"}}}, {"settings", Json::object({{"theme_mode", "dark"}})}};
}

// The envelope of a successful answer; the repository hands on what is under data, not the whole
// object.
Json answerWith(const Json& data)
{
    return Json{{"success", true}, {"data", data}};
}

} // namespace

class TestAppRepository : public QObject {
    Q_OBJECT
private slots:
    void dataReadersFailOnTheWrongType_data()
    {
        // The object reader accepts only an object under data, the list reader only an array whose
        // items are objects. An empty list passes as a list.
        QTest::addColumn<Json>("answer");
        QTest::addColumn<bool>("objectReads");
        QTest::addColumn<bool>("listReads");
        QTest::newRow("object") << Json{{"data", Json::object({{"a", 1}})}} << true << false;
        QTest::newRow("list of objects") << Json{{"data", Json::array({Json::object({{"a", 1}})})}} << false << true;
        QTest::newRow("empty list") << Json{{"data", Json::array()}} << false << true;
        // One item of another type spoils the whole list; the good item before it is not returned
        // alone.
        QTest::newRow("list with a text item") << Json{{"data", Json::array({Json::object({{"a", 1}}), "x"})}} << false << false;
        // Null and absent count as wrong types for both readers, so neither of them replaces
        // missing data with an empty value.
        QTest::newRow("null") << Json{{"data", nullptr}} << false << false;
        QTest::newRow("absent") << Json{{"success", true}} << false << false;
        QTest::newRow("answer is a list") << Json::array({1}) << false << false;
    }
    void dataReadersFailOnTheWrongType()
    {
        QFETCH(Json, answer);
        QFETCH(bool, objectReads);
        QFETCH(bool, listReads);
        // Only RecordReadError means "does not read". Another exception leaves the lambda and
        // fails the test, so an unexpected kind of error is not taken for a refusal.
        const auto reads = [](const std::function<void()>& read) {
            try {
                read();
                return true;
            } catch (const RecordReadError&) {
                return false;
            }
        };
        QCOMPARE(reads([&] { readDataObject(answer); }), objectReads);
        QCOMPARE(reads([&] { readDataList(answer); }), listReads);
    }

    void authenticatedUserFromTokenOrCachedSession()
    {
        Rig rig;
        QVERIFY(!rig.repo().hasAuthenticatedUser());

        // A cached session without a stored token still counts as signed in.
        runTask(rig.storage->saveAuthBundle(sessionOf(7), u"bundle-token"_s));
        // The token passed with the bundle does not become the stored token. Only setAuthToken
        // does that, which is why tests that need both states call both methods.
        QVERIFY(rig.repo().authToken().isEmpty());
        QVERIFY(rig.repo().hasAuthenticatedUser());
        KORVEL_COMPARE_JSON(rig.repo().cachedSession().value(), sessionOf(7));

        // The opposite case: no session is cached, and the token alone counts as signed in.
        runTask(rig.storage->clearCachedSession());
        runTask(rig.storage->setAuthToken(u"tok"_s));
        QVERIFY(rig.repo().hasAuthenticatedUser());
    }

    void authenticatedSession_data()
    {
        QTest::addColumn<Json>("session");
        QTest::addColumn<bool>("authenticated");
        // What decides is current_user being an object with at least one entry. The settings play
        // no part, and a session that is not an object is simply not authenticated, without an
        // error.
        QTest::newRow("user with an entry") << sessionOf(1) << true;
        QTest::newRow("empty user") << Json{{"current_user", Json::object()}} << false;
        QTest::newRow("null user") << Json{{"current_user", nullptr}} << false;
        QTest::newRow("user is a list") << Json{{"current_user", Json::array({1})}} << false;
        QTest::newRow("no user") << Json{{"settings", Json::object()}} << false;
        QTest::newRow("not an object") << Json("session") << false;
    }
    void authenticatedSession()
    {
        QFETCH(Json, session);
        QFETCH(bool, authenticated);
        QCOMPARE(AppRepository::isAuthenticatedSession(session), authenticated);

        Rig rig;
        runTask(rig.storage->setAuthToken(u"tok"_s));
        // Another account's session is cached beforehand, so for the rows that are not
        // authenticated the test proves that saving removes the old session and does not merely
        // skip the write.
        runTask(rig.storage->saveAuthBundle(sessionOf(9), u"tok"_s));
        runTask(rig.repo().saveCachedSession(session));
        if (authenticated)
            KORVEL_COMPARE_JSON(rig.repo().cachedSession().value(), session);
        else
            QVERIFY(!rig.repo().cachedSession());
    }

    void fetchSessionFollowsTheAnswer()
    {
        Rig rig;
        runTask(rig.storage->setAuthToken(u"tok"_s));
        // The client starts without a token while the store has one. The header seen below can
        // therefore only come from the store, handed to the client before the request.
        rig.client.setAuthToken(std::nullopt);
        rig.service.on("GET", u"/session"_s, FakeResponse::json(answerWith(sessionOf(5))));
        KORVEL_COMPARE_JSON(runTask(rig.repo().fetchSession()), sessionOf(5));
        QCOMPARE(rig.service.lastRequest().header("x-auth-token"), "tok"); // token first
        KORVEL_COMPARE_JSON(rig.repo().cachedSession().value(), sessionOf(5));

        // An empty current user removes the cache, and the answer still comes back.
        const Json guest{{"current_user", Json::object()}, {"settings", Json::object()}};
        rig.service.on("GET", u"/session"_s, FakeResponse::json(answerWith(guest)));
        KORVEL_COMPARE_JSON(runTask(rig.repo().fetchSession()), guest);
        // The earlier successful fetch had filled the cache, so finding it empty shows an active
        // removal.
        QVERIFY(!rig.repo().cachedSession());
    }

    void fetchSessionFailuresLeaveTheCache_data()
    {
        QTest::addColumn<Json>("answer");
        QTest::addColumn<int>("status");
        // A status of 0 marks the rows where the service answers 200 but the content is unusable.
        // The error then carries no status code, which the test maps back to 0.
        QTest::newRow("refusal") << Json{{"message", "登录已过期"}} << 401;
        QTest::newRow("data is a list") << answerWith(Json::array()) << 0;
        QTest::newRow("no data") << Json{{"success", true}} << 0;
    }
    void fetchSessionFailuresLeaveTheCache()
    {
        QFETCH(Json, answer);
        QFETCH(int, status);
        Rig rig;
        runTask(rig.storage->setAuthToken(u"tok"_s));
        // The session that has to survive. Neither a refusal with 401 nor an unreadable answer
        // signs the account out locally.
        runTask(rig.storage->saveAuthBundle(sessionOf(3), u"tok"_s));
        rig.service.on("GET", u"/session"_s, FakeResponse::json(answer, status ? status : 200));
        const ApiError error = runTaskError(rig.repo().fetchSession());
        QCOMPARE(error.statusCode().value_or(0), status);
        if (status == 401)
            QCOMPARE(error.message(), u"登录已过期"_s);
        // This covers the 401 row as well: dropping the session is left to the caller.
        KORVEL_COMPARE_JSON(rig.repo().cachedSession().value(), sessionOf(3));
    }

    void fetchSessionLeavesTheCacheToANewerSignIn()
    {
        Rig rig;
        runTask(rig.storage->setAuthToken(u"old"_s));
        rig.service.on("GET", u"/session"_s, FakeResponse::json(answerWith(sessionOf(1))).withHeadDelay(150));
        // The task runs up to its first wait as soon as it is called, so the request leaves with
        // the old token. The delay of 150 ms keeps the answer away while the next two lines change
        // the account.
        QCoro::Task<Json> fetching = rig.repo().fetchSession();
        // Another account signs in while the old token's answer is on its way.
        runTask(rig.storage->setAuthToken(u"new"_s));
        runTask(rig.storage->saveAuthBundle(sessionOf(2), u"new"_s));
        // The caller still receives the session it asked for, that of account 1. Only the write to
        // the cache is skipped, because the account has changed since the request began; without
        // that check the old session would overwrite account 2.
        KORVEL_COMPARE_JSON(runTask(std::move(fetching)), sessionOf(1));
        QCOMPARE(rig.service.lastRequest().header("x-auth-token"), "old");
        KORVEL_COMPARE_JSON(rig.repo().cachedSession().value(), sessionOf(2));
        QCOMPARE(rig.storage->currentUserId(), std::optional<qint64>(2));
    }

    void loginStoresTheTrimmedTokenAndTheSession()
    {
        Rig rig;
        rig.service.on("POST", u"/auth/login"_s,
                       FakeResponse::json(answerWith({{"token", "  fresh-token \n"}, {"session", sessionOf(11)}})));
        const Json session = runTask(rig.repo().login(u"  me@example.com "_s, u" secret "_s));
        KORVEL_COMPARE_JSON(session, sessionOf(11));
        // Email trimmed, password exactly as given, in this key order.
        QCOMPARE(rig.service.lastRequest().body, QByteArray(R"({"email":"me@example.com","password":" secret "})"));
        QCOMPARE(rig.repo().authToken(), u"fresh-token"_s);
        // Store and client both have to receive the new token, or requests sent directly through
        // the client would go out without it.
        QCOMPARE(rig.client.authToken(), std::optional<QString>(u"fresh-token"_s));
        KORVEL_COMPARE_JSON(rig.repo().cachedSession().value(), sessionOf(11));
        QCOMPARE(rig.tokenOfNextRequest(), "fresh-token");
        // The token is sent twice, alone in x-auth-token and with the Bearer prefix here.
        QCOMPARE(rig.service.lastRequest().header("authorization"), "Bearer fresh-token");
    }

    void loginWithANullTokenClearsTheStoredToken()
    {
        Rig rig;
        // An earlier token makes the difference visible between clearing it and leaving it as it
        // was.
        runTask(rig.storage->setAuthToken(u"previous"_s));
        rig.repo().configureCurrentUser();
        rig.service.on("POST", u"/auth/login"_s,
                       FakeResponse::json(answerWith({{"token", nullptr}, {"session", sessionOf(4)}})));
        runTask(rig.repo().login(u"a@b.c"_s, u"pw"_s));
        // A null token is a valid answer, not an error. It empties the stored token, and the next
        // request has neither of the two token headers, so the previous account's token is no
        // longer sent.
        QVERIFY(rig.repo().authToken().isEmpty());
        const QByteArray header = rig.tokenOfNextRequest();
        QVERIFY(header.isEmpty());
        QVERIFY(!rig.service.lastRequest().hasHeader("x-auth-token"));
        QVERIFY(!rig.service.lastRequest().hasHeader("authorization"));
    }

    void loginFailures_data()
    {
        QTest::addColumn<Json>("answer");
        QTest::addColumn<int>("status");
        // The token expected in the store after the failure. It shows how far the login got, since
        // the steps run in order: read the token, store it, then read the session.
        QTest::addColumn<QString>("storedToken");
        QTest::newRow("refused") << Json{{"message", "密码错误"}} << 400 << u"before"_s;
        QTest::newRow("data not an object") << answerWith("x") << 0 << u"before"_s;
        // A token of the wrong type fails before anything is stored, so the earlier token remains.
        QTest::newRow("token is a number") << answerWith({{"token", 5}, {"session", sessionOf(1)}}) << 0 << u"before"_s;
        // The token is stored before the session is read, and stays.
        QTest::newRow("no session") << answerWith(Json::object({{"token", "t1"}})) << 0 << u"t1"_s;
        QTest::newRow("session is a list") << answerWith({{"token", "t2"}, {"session", Json::array()}}) << 0 << u"t2"_s;
    }
    void loginFailures()
    {
        QFETCH(Json, answer);
        QFETCH(int, status);
        QFETCH(QString, storedToken);
        Rig rig;
        runTask(rig.storage->setAuthToken(u"before"_s));
        rig.service.on("POST", u"/auth/login"_s, FakeResponse::json(answer, status ? status : 200));
        const ApiError error = runTaskError(rig.repo().login(u"a@b.c"_s, u"pw"_s));
        QCOMPARE(error.statusCode().value_or(0), status);
        // The password was part of the request, and an error text may end up on screen or in a
        // log, so it must not contain it.
        QVERIFY(!error.message().contains(u"pw"_s));
        QCOMPARE(rig.repo().authToken(), storedToken);
        // Holds for every row, including those where the new token was already stored: a session
        // is cached only once it has been read as an object.
        QVERIFY(!rig.repo().cachedSession());
    }

    void registerSendsTheFullBodyInOrder()
    {
        Rig rig;
        rig.service.on("POST", u"/auth/register"_s,
                       FakeResponse::json(answerWith({{"token", "reg-token"}, {"session", sessionOf(21)}})));
        // Spaces are put around several values to show which are trimmed: the email and both codes
        // are, the display name and the password are sent as given.
        const Json session = runTask(rig.repo().registerAccount({
            .age = 23,
            .displayName = u" Mia "_s,
            .email = u" mia@example.com "_s,
            .emailCode = u" 123456 "_s,
            .gender = u"女"_s,
            .inviteCode = u"  INV "_s,
            .orientation = u"异性恋"_s,
            .password = u"p w"_s,
            .themeMode = u"dark"_s,
        }));
        KORVEL_COMPARE_JSON(session, sessionOf(21));
        // Comparing bytes and not parsed JSON pins the order of the keys too. The bio, avatar and
        // membership fields were not set above, so their values here are the defaults of the
        // request type.
        QCOMPARE(rig.service.lastRequest().body,
                 QByteArray(R"({"email":"mia@example.com","password":"p w","display_name":" Mia ","age":23,)"
                            R"("theme_mode":"dark","gender":"女","orientation":"异性恋","bio":"",)"
                            R"("avatar_preset":"soft-pink","email_code":"123456","invite_code":"INV",)"
                            R"("avatar_base64":"","membership_tier":""})"));
        QCOMPARE(rig.repo().authToken(), u"reg-token"_s);
        KORVEL_COMPARE_JSON(rig.repo().cachedSession().value(), sessionOf(21));
    }

    void logoutClearsTheLocalSessionEitherWay_data()
    {
        QTest::addColumn<bool>("reachable");
        QTest::newRow("answered") << true;
        QTest::newRow("unreachable") << false;
    }
    void logoutClearsTheLocalSessionEitherWay()
    {
        QFETCH(bool, reachable);
        Rig rig;
        runTask(rig.storage->setAuthToken(u"tok"_s));
        // Both a token and a session are present, so the checks at the end show that logging out
        // removes the two of them.
        runTask(rig.storage->saveAuthBundle(sessionOf(8), u"tok"_s));
        rig.service.on("POST", u"/auth/logout"_s, FakeResponse::json({{"success", true}}));
        if (reachable) {
            runTask(rig.repo().logout());
            QCOMPARE(rig.service.lastRequest().body, QByteArray("{}"));
            QCOMPARE(rig.service.lastRequest().header("x-auth-token"), "tok");
        } else {
            // Closing the service makes the connection itself fail. Such an error has a message
            // but no status code, because no HTTP answer arrived.
            rig.service.close();
            const ApiError error = runTaskError(rig.repo().logout());
            QVERIFY(!error.statusCode());
            QVERIFY(!error.message().isEmpty());
        }
        // Checked after both branches: the local sign-out takes place even when the call ends with
        // an error, so a user without a connection can still leave the account.
        QVERIFY(rig.repo().authToken().isEmpty());
        QVERIFY(!rig.repo().cachedSession());
        QVERIFY(!rig.repo().hasAuthenticatedUser());
        QVERIFY(!rig.client.authToken());
        // Read from the entries on disk, which shows that the value was written out and is not
        // only held in memory.
        QCOMPARE(QString::fromStdString(rig.storedValues().value("storage_mode", std::string())), u"cloud"_s);
    }

    void codeRequestsSendTrimmedCodes_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("send register code") << u"sendRegisterEmailCode"_s << u"/auth/send-email-code"_s
                                            << QByteArray(R"({"email":"a@b.c"})");
        QTest::newRow("verify email code") << u"verifyRegisterEmailCode"_s << u"/auth/verify-email-code"_s
                                           << QByteArray(R"({"email":"a@b.c","email_code":"9876"})");
        QTest::newRow("verify invite code") << u"verifyRegisterInviteCode"_s << u"/auth/verify-invite-code"_s
                                            << QByteArray(R"({"invite_code":"9876"})");
        QTest::newRow("send reset code") << u"sendResetPasswordCode"_s << u"/auth/send-reset-password-code"_s
                                         << QByteArray(R"({"email":"a@b.c"})");
        // The two passwords differ and keep their spaces. This shows that they are sent untrimmed,
        // each under its own key, and that the repository does not compare them.
        QTest::newRow("reset password")
            << u"resetPassword"_s << u"/auth/reset-password"_s
            << QByteArray(R"({"email":"a@b.c","email_code":"9876","new_password":" n1 ","confirm_password":" n2 "})");
    }
    void codeRequestsSendTrimmedCodes()
    {
        QFETCH(QString, operation);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        Rig rig;
        runTask(rig.storage->setAuthToken(u"tok"_s));
        // The verify and reset answers are not read, so data of any type is fine.
        rig.service.on("POST", path, FakeResponse::json(answerWith("not read")));
        const QString email = u" a@b.c "_s;
        const QString code = u" 9876 "_s;
        if (operation == u"sendRegisterEmailCode" || operation == u"sendResetPasswordCode") {
            // The two send operations do read their data, so they get an object in place of the
            // text registered above.
            rig.service.on("POST", path, FakeResponse::json(answerWith(Json::object({{"cooldown_seconds", 60}}))));
            const Json data = operation == u"sendRegisterEmailCode"
                                  ? runTask(rig.repo().sendRegisterEmailCode(email))
                                  : runTask(rig.repo().sendResetPasswordCode(email));
            KORVEL_COMPARE_JSON(data, Json::object({{"cooldown_seconds", 60}}));
        } else if (operation == u"verifyRegisterEmailCode") {
            runTask(rig.repo().verifyRegisterEmailCode(code, email));
        } else if (operation == u"verifyRegisterInviteCode") {
            runTask(rig.repo().verifyRegisterInviteCode(code));
        } else {
            // The order is code, confirmation, email, new password. These parameters have the same
            // type, so a swap would compile; the distinct values n1 and n2 make it show up in the
            // body.
            runTask(rig.repo().resetPassword(code, u" n2 "_s, email, u" n1 "_s));
        }
        QCOMPARE(rig.service.lastRequest().path, path);
        QCOMPARE(rig.service.lastRequest().body, body);
        QCOMPARE(rig.service.lastRequest().header("x-auth-token"), "tok");
    }

    void sendCodeReadsItsData()
    {
        Rig rig;
        // An answer without data is read as an empty object here, more lenient than
        // readDataObject, which fails on it.
        rig.service.on("POST", u"/auth/send-email-code"_s, FakeResponse::json({{"success", true}}));
        KORVEL_COMPARE_JSON(runTask(rig.repo().sendRegisterEmailCode(u"a@b.c"_s)), Json::object());

        // Data that is present but not an object is still an error, even for this lenient reading.
        rig.service.on("POST", u"/auth/send-email-code"_s, FakeResponse::json(answerWith(Json::array({1}))));
        runTaskError(rig.repo().sendRegisterEmailCode(u"a@b.c"_s));

        rig.service.on("POST", u"/auth/send-reset-password-code"_s,
                       FakeResponse::json({{"message", "发送过于频繁"}}, 429));
        const ApiError error = runTaskError(rig.repo().sendResetPasswordCode(u"a@b.c"_s));
        // Status and message of the service pass through unchanged, so a caller can tell a request
        // for patience from other failures.
        QCOMPARE(error.statusCode(), std::optional<int>(429));
        QCOMPARE(error.message(), u"发送过于频繁"_s);
    }

    void uploadImage_data()
    {
        QTest::addColumn<QString>("directory");
        QTest::addColumn<QString>("filename");
        QTest::addColumn<Json>("answer");
        QTest::addColumn<QString>("sentDirectory");
        QTest::addColumn<QString>("sentName");
        QTest::addColumn<QString>("url");
        QTest::newRow("named") << u" avatars "_s << u" me.png "_s << answerWith(Json::object({{"url", " https://cdn/a.png "}}))
                               << u"avatars"_s << u"me.png"_s << u"https://cdn/a.png"_s;
        // A blank folder becomes misc and a blank file name upload.jpg, so the service receives a
        // value in both parts.
        QTest::newRow("blank names") << u"   "_s << QString() << answerWith(Json::object({{"url", "/u/x.jpg"}})) << u"misc"_s
                                     << u"upload.jpg"_s << u"/u/x.jpg"_s;
        // Data without a usable url gives an empty address and no error. Callers have to check for
        // the empty string themselves.
        QTest::newRow("data is a list") << u"backgrounds"_s << u"b.jpg"_s << answerWith(Json::array({"u"}))
                                        << u"backgrounds"_s << u"b.jpg"_s << QString();
        QTest::newRow("no url") << u"support-chat"_s << u"s.jpg"_s << answerWith(Json::object({{"id", 1}})) << u"support-chat"_s
                                << u"s.jpg"_s << QString();
    }
    void uploadImage()
    {
        QFETCH(QString, directory);
        QFETCH(QString, filename);
        QFETCH(Json, answer);
        QFETCH(QString, sentDirectory);
        QFETCH(QString, sentName);
        QFETCH(QString, url);
        Rig rig;
        runTask(rig.storage->setAuthToken(u"tok"_s));
        rig.service.on("POST", u"/uploads/images"_s, FakeResponse::json(answer));
        QCOMPARE(runTask(rig.repo().uploadImage("\x89PNG-bytes", directory, filename)), url);
        const FakeRequest& request = rig.service.lastRequest();
        QCOMPARE(request.header("x-auth-token"), "tok");
        // Exactly two parts, with the folder ahead of the image.
        QCOMPARE(request.parts.size(), 2);
        QCOMPARE(request.parts[0].name, "directory");
        QCOMPARE(request.parts[0].body, sentDirectory.toUtf8());
        QCOMPARE(request.parts[1].name, "image");
        QCOMPARE(request.parts[1].fileName.value_or(""), sentName.toUtf8());
        // The first byte is not valid UTF-8 by itself, so equality shows that the image travels as
        // raw bytes and is not converted as text.
        QCOMPARE(request.parts[1].body, "\x89PNG-bytes");
    }

    void uploadImageFailures()
    {
        Rig rig;
        // A url that is present with the wrong type is an error, unlike a missing one, which only
        // gives an empty address.
        rig.service.on("POST", u"/uploads/images"_s, FakeResponse::json(answerWith(Json::object({{"url", 12}}))));
        const ApiError typeError = runTaskError(rig.repo().uploadImage("x", u"a"_s, u"b"_s));
        // The HTTP answer itself was a success, so there is no status code to report.
        QVERIFY(!typeError.statusCode());
        rig.service.on("POST", u"/uploads/images"_s, FakeResponse::json({{"message", "图片过大"}}, 413));
        const ApiError refusal = runTaskError(rig.repo().uploadImage("x", u"a"_s, u"b"_s));
        QCOMPARE(refusal.statusCode(), std::optional<int>(413));
        QCOMPARE(refusal.message(), u"图片过大"_s);
    }

    // Each catalogue: its path, token first (or not), and the fallback on every kind of failure.
    void cataloguesFallBackOnFailure_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("failure");
        const QList<QPair<QString, QString>> operations = {
            {u"aiMeta"_s, u"/meta/ai-config"_s},
            {u"promptPresets"_s, u"/meta/prompt-presets"_s},
            {u"contentTags"_s, u"/meta/content-tags"_s},
            {u"avatarPresets"_s, u"/meta/avatar-presets"_s},
            {u"systemConfig"_s, u"/meta/system-config"_s},
            {u"registerFlow"_s, u"/meta/register-flow"_s},
            {u"appVersion"_s, u"/meta/app-version"_s},
        };
        // Seven operations with three failures each give 21 rows, named for example "aiMeta
        // refusal".
        for (const auto& [operation, path] : operations) {
            for (const QString& failure : {u"refusal"_s, u"wrong type"_s, u"unreachable"_s}) {
                QTest::addRow("%s %s", qPrintable(operation), qPrintable(failure)) << operation << path << failure;
            }
        }
    }
    void cataloguesFallBackOnFailure()
    {
        QFETCH(QString, operation);
        QFETCH(QString, path);
        QFETCH(QString, failure);
        Rig rig;
        runTask(rig.storage->setAuthToken(u"stored"_s));
        // The store and the client hold different tokens, so the header received tells which of
        // the two a catalogue used.
        rig.client.setAuthToken(u"held"_s);
        // A wrong type: a list where an object is read, and an object where a list is.
        const bool readsList = operation == u"promptPresets" || operation == u"contentTags"
                               || operation == u"avatarPresets";
        if (failure == u"refusal")
            rig.service.on("GET", path, FakeResponse::json({{"message", "服务器错误"}}, 500));
        else if (failure == u"wrong type")
            rig.service.on("GET", path,
                           FakeResponse::json(answerWith(readsList ? Json{{"a", 1}} : Json::array({Json::object()}))));
        else
            rig.service.close();

        // The result types differ from one operation to the next, so each branch reduces its
        // result to these two flags and the checks below are shared. None of the calls is expected
        // to throw, since a failure ends in a fallback value.
        bool fromFallback = false;
        bool isDefault = false;
        if (operation == u"aiMeta") {
            const auto result = runTask(rig.repo().fetchAiMeta());
            fromFallback = result.fromFallback;
            isDefault = result.value == AiMetaCatalog{};
        } else if (operation == u"promptPresets") {
            const auto result = runTask(rig.repo().fetchPromptPresets());
            fromFallback = result.fromFallback;
            isDefault = result.value.isEmpty();
        } else if (operation == u"contentTags") {
            const auto result = runTask(rig.repo().fetchPublicContentTags());
            fromFallback = result.fromFallback;
            isDefault = result.value.isEmpty();
        } else if (operation == u"avatarPresets") {
            const auto result = runTask(rig.repo().fetchAvatarPresets());
            fromFallback = result.fromFallback;
            // The avatar presets fall back to a built-in list, unlike the two lists above, which
            // fall back to an empty one.
            isDefault = result.value == defaultAvatarPresets();
        } else if (operation == u"systemConfig") {
            const auto result = runTask(rig.repo().fetchSystemMetaConfig());
            fromFallback = result.fromFallback;
            isDefault = result.value == SystemMetaConfig::defaultValue();
        } else if (operation == u"registerFlow") {
            const auto result = runTask(rig.repo().fetchRegisterFlowConfig());
            fromFallback = result.fromFallback;
            isDefault = result.value == RegisterFlowConfig::defaultValue();
        } else {
            const auto result = runTask(rig.repo().fetchAppVersionUpdate(u"windows"_s, u"1.0.0"_s, 100));
            fromFallback = result.fromFallback;
            // The version check has no default object; having no value stands for "no update
            // known".
            isDefault = !result.value.has_value();
        }
        QVERIFY(isDefault);
        // A list of the wrong type for the version check is an answer of "no data", not a failure.
        QCOMPARE(fromFallback, !(operation == u"appVersion" && failure == u"wrong type"));

        // A closed service has recorded no request, so there is no path or header to compare in
        // those rows.
        if (failure != u"unreachable") {
            QCOMPARE(rig.service.lastRequest().path, path);
            // Every catalogue sends the stored token, except the content tags, which go with
            // whatever token the client holds.
            QCOMPARE(rig.service.lastRequest().header("x-auth-token"),
                     operation == u"contentTags" ? "held" : "stored");
        }
    }

    void cataloguesReadAnswers()
    {
        Rig rig;
        // One rig serves all the catalogues in turn; each has its own path, so the answers do not
        // disturb each other.
        rig.service.on("GET", u"/meta/ai-config"_s,
                       FakeResponse::json(answerWith({{"providers", Json::array()},
                                                      {"models", Json::array()},
                                                      {"defaults", {{"provider_id", 3}, {"model_id", 9}}}})));
        const auto ai = runTask(rig.repo().fetchAiMeta());
        QVERIFY(!ai.fromFallback);
        QCOMPARE(ai.value.defaultProviderId, std::optional<qint64>(3));
        QCOMPARE(ai.value.defaultModelId, std::optional<qint64>(9));

        rig.service.on("GET", u"/meta/prompt-presets"_s,
                       FakeResponse::json(answerWith(Json::array({{{"id", 2}, {"name", " B "}, {"content", "c"}},
                                                                  {{"id", 1}, {"name", "A"}, {"content", "d"}}}))));
        const auto presets = runTask(rig.repo().fetchPromptPresets());
        QVERIFY(!presets.fromFallback);
        QCOMPARE(presets.value.size(), 2);
        // Ids 2 and 1 arrive in this order on purpose: sorting by id would swap them.
        QCOMPARE(presets.value[0].id, qint64(2)); // the service's order is kept
        QCOMPARE(presets.value[0].name, u"B"_s);
        QCOMPARE(presets.value[1].id, qint64(1));

        const Json tags = Json::array({{{"id", 1}, {"name", "奇幻"}}, {{"id", 2}, {"name", "校园"}}});
        rig.service.on("GET", u"/meta/content-tags"_s, FakeResponse::json(answerWith(tags)));
        const auto tagResult = runTask(rig.repo().fetchPublicContentTags());
        QVERIFY(!tagResult.fromFallback);
        QCOMPARE(tagResult.value.size(), 2);
        // The tags are passed on as the JSON the service sent, not turned into a type with fields
        // of its own.
        KORVEL_COMPARE_JSON(tagResult.value[1], tags[1]);

        rig.service.on("GET", u"/meta/system-config"_s,
                       FakeResponse::json(answerWith({{"platform_name", " Korvel "}, {"smtp_enabled", true}})));
        const auto system = runTask(rig.repo().fetchSystemMetaConfig());
        QVERIFY(!system.fromFallback);
        QCOMPARE(system.value.platformName, u"Korvel"_s);
        QVERIFY(system.value.smtpEnabled);
        // The answer does not mention this setting, and an absent flag reads as off without making
        // the whole answer a failure.
        QVERIFY(!system.value.registerEmailVerificationEnabled);

        rig.service.on("GET", u"/meta/register-flow"_s,
                       FakeResponse::json(answerWith(Json::object({{"registration_bonus_points", 250}}))));
        const auto flow = runTask(rig.repo().fetchRegisterFlowConfig());
        QVERIFY(!flow.fromFallback);
        QCOMPARE(flow.value.registrationBonusPoints, qint64(250));
    }

    void avatarPresetsEmptyListIsAnAnswer()
    {
        Rig rig;
        rig.service.on("GET", u"/meta/avatar-presets"_s, FakeResponse::json(answerWith(Json::array())));
        const auto empty = runTask(rig.repo().fetchAvatarPresets());
        // An empty list from the service is respected. The built-in presets step in for failures,
        // so replacing an empty answer with them would override a valid choice.
        QVERIFY(!empty.fromFallback);
        QVERIFY(empty.value.isEmpty());

        // One malformed item replaces the whole list with the six built-in presets.
        rig.service.on("GET", u"/meta/avatar-presets"_s,
                       FakeResponse::json(answerWith(Json::array({Json::object({{"key", "ok"}, {"label", "OK"}}), Json::object({{"colors", 5}})}))));
        const auto malformed = runTask(rig.repo().fetchAvatarPresets());
        QVERIFY(malformed.fromFallback);
        QCOMPARE(malformed.value.size(), 6);
        QCOMPARE(malformed.value, defaultAvatarPresets());

        // The key and the label are enough for an item to be read; the colors may be left out.
        rig.service.on("GET", u"/meta/avatar-presets"_s,
                       FakeResponse::json(answerWith(Json::array({Json::object({{"key", "sky"}, {"label", "天空"}})}))));
        const auto answered = runTask(rig.repo().fetchAvatarPresets());
        QVERIFY(!answered.fromFallback);
        QCOMPARE(answered.value.size(), 1);
        QCOMPARE(answered.value[0].key, u"sky"_s);
    }

    void appVersionQueryAndAnswer()
    {
        Rig rig;
        rig.service.on("GET", u"/meta/app-version"_s,
                       FakeResponse::json(answerWith({{"has_update", true},
                                                      {"is_force_update", false},
                                                      {"latest", Json::object({{"version_name", "2.0.0"}})}})));
        // The version holds characters that would break a query if sent raw. A space becomes +,
        // the slash %2F, ü the two bytes %C3%BC, & becomes %26 and = becomes %3D; an unescaped &
        // would end the value early and start a new one.
        const auto update = runTask(rig.repo().fetchAppVersionUpdate(u"windows"_s, u"1.2 beta/ü&x=1"_s, 42));
        QVERIFY(!update.fromFallback);
        QVERIFY(update.value.has_value());
        QVERIFY(update.value->hasUpdate);
        QCOMPARE(update.value->latest.value().versionName, u"2.0.0"_s);

        const FakeRequest& request = rig.service.lastRequest();
        // Only the beginning is compared, because the value after _t is not fixed by the test.
        QVERIFY2(request.rawQuery.startsWith(
                     "platform=windows&current_version=1.2+beta%2F%C3%BC%26x%3D1&current_build_number=42&_t="),
                 request.rawQuery.constData());
        // Decoding gives back the original text, so the encoding loses nothing.
        QCOMPARE(request.queryValue(u"current_version"_s), u"1.2 beta/ü&x=1"_s);

        rig.service.on("GET", u"/meta/app-version"_s, FakeResponse::json(answerWith(nullptr)));
        const auto none = runTask(rig.repo().fetchAppVersionUpdate(u"windows"_s, u"1.0"_s, 1));
        // Null data is a real answer meaning that there is no update. Both flags are checked,
        // because a failed request also leaves the value empty and differs only in fromFallback.
        QVERIFY(!none.value.has_value());
        QVERIFY(!none.fromFallback);
    }

    void accountScopeNoticesAnotherAccount()
    {
        Rig rig;
        runTask(rig.storage->saveAuthBundle(sessionOf(5), u"tok"_s));
        // The scope remembers the account at the moment of this call, and stillCurrent compares it
        // with the store each time it is asked. Code that waits for an answer can take a scope
        // first and check it before writing.
        const AccountScope scope = rig.repo().accountScope();
        QCOMPARE(scope.userId(), std::optional<qint64>(5));
        QVERIFY(scope.stillCurrent());
        // The token stays the same and only the user changes, so the id alone is enough to end the
        // scope.
        runTask(rig.storage->saveAuthBundle(sessionOf(6), u"tok"_s));
        QVERIFY(!scope.stillCurrent());
        runTask(rig.storage->clearCachedSession());
        QVERIFY(!scope.stillCurrent());
        // A scope taken with no account present is current as well: it remembers that there was
        // none, and there still is none.
        QVERIFY(rig.repo().accountScope().stillCurrent());
    }

    void anOperationOutlivingItsRepositoryStopsQuietly()
    {
        Rig rig;
        // The delay keeps the login waiting for its answer while the repository is destroyed
        // below.
        rig.service.on("POST", u"/auth/login"_s,
                       FakeResponse::json(answerWith({{"token", "late"}, {"session", sessionOf(1)}})).withHeadDelay(100));
        QCoro::Task<Json> login = rig.repo().login(u"a@b.c"_s, u"pw"_s);
        // Only the repository goes away; the client, the store and the service live on, so the
        // answer can still arrive. The waiting task must notice that its owner is gone and end
        // with an error without touching the destroyed object.
        rig.repository.reset();
        runTaskError(std::move(login));
        // The answer carried both a token and a session, so an empty store shows that nothing was
        // written after the repository was gone.
        QVERIFY(rig.storage->authToken().isEmpty());
        QVERIFY(!rig.storage->readCachedSession());
    }

    void clearingTheApplicationCacheKeepsTheToken()
    {
        Rig rig;
        runTask(rig.storage->setAuthToken(u"tok"_s));
        // A value that belongs to the cache, set to true so that its removal can be seen.
        runTask(rig.storage->saveConversationsSynced(true));
        runTask(rig.repo().clearApplicationCache());
        // The token is not part of the cache, so clearing it must not sign the account out.
        QCOMPARE(rig.repo().authToken(), u"tok"_s);
        QVERIFY(!rig.storage->readConversationsSynced());
    }
};

// Creates only a QCoreApplication: these tests need an event loop for tasks and network traffic,
// but no widgets.
QTEST_GUILESS_MAIN(TestAppRepository)
#include "test_app_repository.moc"
