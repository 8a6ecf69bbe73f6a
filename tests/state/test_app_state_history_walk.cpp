// A seeded random walk over what a user does to one conversation (send, stop, regenerate,
// edit, revoke, delete, clear, quit and restart, an account change mid-reply, a busy
// service, a full disk), against the fake service holding a history whose messages often
// share one time and whose pages are small. After every step each message the user was
// shown as sent is on the device and at the service, as last shown, and nothing the user
// removed is back anywhere. The seed is printed with every failure; KORVEL_TEST_SEED
// replays one.

#include "support/chat_state_fixture.h"
#include "support/cloud_history.h"
#include "support/message_lists.h"
#include "support/reply_fixture.h"
#include "support/state_fixture.h"
#include "support/store_faults.h"
#include "support/task_runner.h"

#include "repositories/app_repository.h"
#include "repositories/app_repository_chat.h"
#include "services/store_files.h"
#include "state/app_state.h"
#include "utils/api_error.h"
#include "support/test_seed.h"

#include <QElapsedTimer>
#include <QHash>
#include <QRandomGenerator>
#include <QSet>
#include <QtTest>

#include <cerrno>

using namespace korvel;
using namespace korvel::testing;
using namespace std::chrono_literals;

namespace {

constexpr qint64 kConversation = 5;
const QString kUser = QStringLiteral("user");

// Everything one walk carries from step to step: the fixture, the fake history and the model of
// what must hold. The steps change the real state through f and then update sent, removed and
// notOnDevice to match, and check() compares the two. cloud is built from f.service(), so it is
// declared after f and destroyed before it; it stays null until the test creates it, and check()
// dereferences it.
struct Walk {
    explicit Walk(quint32 seed) : seed(seed), random(seed) {}

    quint32 seed;
    QRandomGenerator random;
    StateFixture f;
    std::unique_ptr<CloudHistory> cloud;
    Character character = replyCharacter(kConversation);
    // The user's messages as last shown as sent, by id, and those the user removed.
    QHash<QString, QString> sent;
    // Ids are added here and not taken out again for the rest of the walk, so a message that
    // returns many steps later still fails.
    QSet<QString> removed;
    // Sent while the disk was full: on the device only once a later write took them.
    QSet<QString> notOnDevice;
    // Set together with cloud->setWritesFail(). While it is true, check() stops before comparing
    // with the service.
    bool uploadsFail = false;
    QStringList steps;

    QString context() const
    {
        // Both %1 places take the seed in the first arg(). The steps go in last, so a percent sign
        // inside a refusal's message is not taken for a place to fill.
        return QStringLiteral("seed %1 (KORVEL_TEST_SEED=%1 replays it); steps: %2").arg(seed).arg(steps.join(u", "));
    }

    QList<ChatMessage> page() { return f.state().messagesFor(kConversation); }

    // A random message of the page with the role (any role when empty).
    std::optional<ChatMessage> pick(const QString& role = {})
    {
        // Streaming messages and ephemeral prompts are left out, so a step acts on settled
        // messages only.
        QList<ChatMessage> candidates;
        for (const ChatMessage& message : page()) {
            if (!message.isStreaming && !message.ephemeralPrompt && (role.isEmpty() || message.role == role))
                candidates.append(message);
        }
        // Must come before the draw, since bounded() needs a range that is not empty. An empty
        // page therefore uses up no random number, and the caller gets nullopt and skips its
        // action.
        if (candidates.isEmpty())
            return std::nullopt;
        return candidates.at(random.bounded(int(candidates.size())));
    }

    // Finds the id by text, because the steps that send do not get the id back. That works because
    // a text is used by one step only: step 12 sends "问12", while the starting history uses "旧问".
    // If the page does not show the text, nothing is recorded and nothing is expected of it.
    void recordSent(const QString& text)
    {
        for (const ChatMessage& message : page()) {
            if (message.role == kUser && message.content() == text)
                sent.insert(message.id, text);
        }
    }

    void open()
    {
        runTask(f.state().ensureChatLoaded(kConversation));
    }
};

} // namespace

class TestAppStateHistoryWalk : public QObject {
    Q_OBJECT

    // Sends and waits until the reply streams with some text.
    static bool startSlowReply(Walk& w, const QString& text, std::shared_ptr<bool> done)
    {
        serveReplies(w.f.service(), {replyStream({QStringLiteral("说到"), QStringLiteral("一半")}, 5000)});
        // Started detached so that the caller gets control back while the reply is still running.
        // The stop step later waits on done; the quit and account steps do not.
        startDetached(w.f.state().sendMessage(w.character, kConversation, text), std::move(done));
        return QTest::qWaitFor(
            [&w] {
                // The isEmpty() test guards last(). Waiting for some text, not just for the
                // streaming flag, means the interruption that follows hits a partly written reply.
                const QList<ChatMessage> page = w.page();
                return !page.isEmpty() && page.last().isStreaming && !page.last().content().isEmpty();
            },
            10000);
    }

    // Compares the model with the device, the page and the service, in that order, after waiting
    // for any send to end. A failing QVERIFY2 or QFAIL returns from this function only, so the
    // step loop has to ask currentTestFailed() afterwards.
    static void check(Walk& w)
    {
        QVERIFY2(QTest::qWaitFor([&w] { return !w.f.state().chatSendingFor(kConversation); }, 10000),
                 qPrintable(w.context()));
        // On the device, as last shown.
        QString deviceMismatch;
        // Polled, since a write may land after the action that caused it has returned. The last
        // difference found stays in deviceMismatch for the failure text.
        const auto deviceHolds = [&w, &deviceMismatch] {
            QHash<QString, QString> device;
            for (const ChatMessage& message : w.f.store().readMessages(kConversation))
                device.insert(message.id, message.content());
            for (auto it = w.sent.cbegin(); it != w.sent.cend(); ++it) {
                // Finding the id on the device ends its exemption, before the comparison below in
                // the same pass. A message sent on a full disk may thus be missing for a while,
                // but once stored it must hold the shown text and must stay.
                if (device.contains(it.key()))
                    w.notOnDevice.remove(it.key());
                // A missing id reads as an empty string, which differs from the sent text, so lost
                // and altered messages are both caught here.
                if (!w.notOnDevice.contains(it.key()) && device.value(it.key()) != it.value()) {
                    deviceMismatch = QStringLiteral("%1 holds \"%2\", shown \"%3\"")
                                         .arg(it.key(), device.value(it.key(), QStringLiteral("(nothing)")), it.value());
                    return false;
                }
            }
            for (const QString& id : std::as_const(w.removed)) {
                if (device.contains(id)) {
                    deviceMismatch = QStringLiteral("%1 removed but kept").arg(id);
                    return false;
                }
            }
            return true;
        };
        QVERIFY2(QTest::qWaitFor(deviceHolds, 10000),
                 qPrintable(QStringLiteral("device (%1): ").arg(deviceMismatch) + w.context()));
        for (const ChatMessage& message : w.page())
            QVERIFY2(!w.removed.contains(message.id), qPrintable(QStringLiteral("page: ") + w.context()));
        // The account step signs in as 9 while a reply begun as 7 is running, and a late write
        // must not go out under the other token. The path below spells out the conversation id, so
        // it has to change along with kConversation. The list shows the token of each POST, not
        // just the foreign one.
        if (w.cloud->foreignWrites() > 0) {
            QStringList bearers;
            for (const FakeRequest& request : w.f.service().requestsTo(QStringLiteral("/chats/5/messages"))) {
                if (request.method == "POST")
                    bearers << QString::fromLatin1(request.header("authorization"));
            }
            QFAIL(qPrintable(QStringLiteral("a write with another account's token (%1): ").arg(bearers.join(u' '))
                             + w.context()));
        }
        // Changes made while the service is busy cannot have arrived yet. They are not forgotten:
        // sent and removed keep them, and the first check after the service is back covers the
        // whole backlog.
        if (w.uploadsFail)
            return;
        // At the service, once what waits on the device has gone.
        const auto serviceHolds = [&w] {
            // Each poll pushes what is waiting and compares only when the call returns true;
            // otherwise qWaitFor tries again until its ten seconds are over.
            if (!runTask(w.f.repository().chat().sendUnsentChatChange(kConversation)))
                return false;
            QHash<QString, QString> cloud;
            for (const ChatMessage& message : w.cloud->messages())
                cloud.insert(message.id, message.content());
            for (auto it = w.sent.cbegin(); it != w.sent.cend(); ++it) {
                if (cloud.value(it.key()) != it.value())
                    return false;
            }
            for (const QString& id : std::as_const(w.removed)) {
                if (cloud.contains(id))
                    return false;
            }
            return true;
        };
        QVERIFY2(QTest::qWaitFor(serviceHolds, 10000), qPrintable(QStringLiteral("service: ") + w.context()));
    }

private slots:
    void nothingShownAsSentIsLostAndNothingRemovedComesBack()
    {
        const quint32 seed = korvel::testing::comparisonSeed();
        Walk w(seed);
        // The test macros leave the function with a plain return, so the fault is cleared in a
        // destructor. Being declared after w, the guard runs before w is torn down.
        struct FaultGuard {
            ~FaultGuard() { store::testing::setWriteFault({}); }
        } guard;

        // A history whose messages come in groups of one time, read in small pages.
        QList<ChatMessage> initial;
        // Gives 0 to 59, so some walks begin with an empty conversation.
        const int count = w.random.bounded(0, 60);
        // Starts 1000 seconds back. The loop adds at most 59 seconds, so the whole history lies
        // before the present of the test clock.
        qint64 micros = w.f.clock().micros - 1'000'000'000;
        for (int i = 0; i < count; ++i) {
            // The time moves on for about half of the messages. With draws 0, 1, 1, 0 the messages
            // c0, c1 and c2 share one time and c3 comes a second later.
            if (w.random.bounded(2) == 0)
                micros += 1'000'000;
            ChatMessage message = i % 2 == 0 ? userMessage(QStringLiteral("c%1").arg(i), QStringLiteral("旧问%1").arg(i), micros)
                                             : assistantMessage(QStringLiteral("c%1").arg(i), QStringLiteral("旧答%1").arg(i), micros);
            initial.append(message);
        }
        w.f.serveBootstrapRoutes();
        w.f.signIn(7);
        // Gives 6 to 24. With 59 messages and a cap of 6, the history takes ten pages.
        const int pageCap = w.random.bounded(6, 25);
        w.steps << QStringLiteral("%1 messages in pages of %2").arg(count).arg(pageCap);
        w.cloud = std::make_unique<CloudHistory>(w.f.service(), kConversation, initial, pageCap);
        w.cloud->setAccountBearer("Bearer token-7");
        // Only what this first load shows enters sent. Older questions on pages not yet read are
        // not tracked unless an edit picks one later.
        w.open();
        // What the page shows of the history was shown as sent.
        for (const ChatMessage& message : w.page()) {
            if (message.role == kUser)
                w.sent.insert(message.id, message.content());
        }

        QElapsedTimer clock;
        clock.start();
        const int steps = 40;
        // Whichever comes first ends the walk: 40 steps or 90 seconds. The closing checks run in
        // both cases.
        for (int step = 0; step < steps && clock.elapsed() < 90'000; ++step) {
            // Advances by 1, 1001 or 2001 ms, so the clock moves in each step, though sometimes
            // barely.
            w.f.clock().advance(std::chrono::milliseconds(w.random.bounded(0, 3) * 1000 + 1));
            const QString text = QStringLiteral("问%1").arg(step);
            serveReplies(w.f.service(), {replyStream({QStringLiteral("答%1").arg(step)})});
            // The limits below are cumulative, so each gap is a percentage: 22 for send, 12 for
            // stop, 10 for regenerate, down to 3 for clear and 4 for the full disk. Changing a
            // limit or adding a draw gives old seeds a different walk.
            const int choice = w.random.bounded(100);
            try {
                if (choice < 22) {
                    w.steps << QStringLiteral("send");
                    runTask(w.f.state().sendMessage(w.character, kConversation, text));
                    w.recordSent(text);
                } else if (choice < 34) {
                    w.steps << QStringLiteral("stop");
                    auto done = std::make_shared<bool>(false);
                    QVERIFY2(startSlowReply(w, text, done), qPrintable(w.context()));
                    // Recorded before the stop: the question is already shown, so stopping its
                    // reply must not lose it.
                    w.recordSent(text);
                    w.f.state().stopChatStreaming(kConversation);
                    QVERIFY2(QTest::qWaitFor([done] { return *done; }, 10000), qPrintable(w.context()));
                } else if (choice < 44) {
                    const std::optional<ChatMessage> reply = w.pick(QStringLiteral("assistant"));
                    w.steps << QStringLiteral("regenerate");
                    // Neither set changes, because replies are not tracked in sent and the
                    // replaced reply is not counted as removed by the user.
                    if (reply)
                        runTask(w.f.state().regenerateTurnReply(w.character, kConversation, reply->id));
                } else if (choice < 52) {
                    const std::optional<ChatMessage> user = w.pick(kUser);
                    w.steps << QStringLiteral("edit");
                    if (user) {
                        runTask(w.f.state().editTurnAndRegenerate(w.character, kConversation, user->id, text));
                        // The edit keeps the id, so this overwrites the expected text. It comes
                        // after the task, so a refused edit leaves the old text expected.
                        w.sent.insert(user->id, text);
                    }
                } else if (choice < 59) {
                    const std::optional<ChatMessage> user = w.pick(kUser);
                    w.steps << QStringLiteral("revoke");
                    if (user) {
                        QStringList turn;
                        // The turn is collected before the removal takes it off the page: the
                        // question and what follows up to the next question. On a page u1, a1, a2,
                        // u2, a3, revoking u1 gives u1, a1, a2.
                        const QList<ChatMessage> page = w.page();
                        for (qsizetype i = 0; i < page.size(); ++i) {
                            if (page.at(i).id != user->id)
                                continue;
                            turn << page.at(i).id;
                            for (qsizetype j = i + 1; j < page.size() && page.at(j).role != kUser; ++j)
                                turn << page.at(j).id;
                        }
                        runTask(w.f.state().removeTurnForMessage(w.character, kConversation, user->id));
                        for (const QString& id : std::as_const(turn)) {
                            w.sent.remove(id);
                            w.removed.insert(id);
                        }
                    }
                } else if (choice < 66) {
                    const std::optional<ChatMessage> message = w.pick();
                    w.steps << QStringLiteral("delete");
                    if (message) {
                        runTask(w.f.state().deleteMessagesForCharacter(w.character, kConversation, {message->id}));
                        // Does nothing when the picked message is a reply, since sent holds the
                        // user's messages only.
                        w.sent.remove(message->id);
                        w.removed.insert(message->id);
                    }
                } else if (choice < 69) {
                    w.steps << QStringLiteral("clear");
                    // The ids must be gathered before the clear empties these places. The three
                    // sources differ: the device may hold messages the page does not show, and a
                    // message sent on a full disk may be missing from the device.
                    for (const ChatMessage& message : w.f.store().readMessages(kConversation))
                        w.removed.insert(message.id);
                    for (const ChatMessage& message : w.page())
                        w.removed.insert(message.id);
                    for (auto it = w.sent.cbegin(); it != w.sent.cend(); ++it)
                        w.removed.insert(it.key());
                    w.sent.clear();
                    runTask(w.f.state().clearConversationHistory(w.character, kConversation));
                } else if (choice < 76) {
                    w.steps << QStringLiteral("restart");
                    // No reply is running here, because the previous check() waited for sending to
                    // end. The model is kept, so the reopened state must still match all of it.
                    w.f.restartProcess();
                    w.open();
                } else if (choice < 84) {
                    w.steps << QStringLiteral("quit mid-reply");
                    auto done = std::make_shared<bool>(false);
                    QVERIFY2(startSlowReply(w, text, done), qPrintable(w.context()));
                    w.recordSent(text);
                    // The reply is cut off and may never complete, so done is not waited for. The
                    // question recorded just above must survive.
                    w.f.restartProcess();
                    w.open();
                } else if (choice < 92) {
                    w.uploadsFail = !w.uploadsFail;
                    w.steps << (w.uploadsFail ? QStringLiteral("service busy") : QStringLiteral("service back"));
                    w.cloud->setWritesFail(w.uploadsFail);
                } else if (choice < 96) {
                    w.steps << QStringLiteral("account change mid-reply");
                    auto done = std::make_shared<bool>(false);
                    QVERIFY2(startSlowReply(w, text, done), qPrintable(w.context()));
                    w.recordSent(text);
                    // Goes to account 9 and back to 7 with the reply begun under 7 still
                    // unfinished, then loads the conversation again for 7.
                    w.f.signIn(9);
                    w.f.signIn(7);
                    w.open();
                } else {
                    w.steps << QStringLiteral("send on a full disk");
                    // The fault ignores the path, so each write that asks it fails. The message is
                    // still recorded as sent below, so the service must get it even though the
                    // device may lack it.
                    store::testing::setWriteFault([](const QString&) { return ENOSPC; });
                    runTask(w.f.state().sendMessage(w.character, kConversation, text));
                    store::testing::setWriteFault({});
                    w.recordSent(text);
                    for (const ChatMessage& message : w.page()) {
                        if (message.content() == text)
                            w.notOnDevice.insert(message.id);
                    }
                }
            } catch (const ApiError& error) {
                // A change refused because the history could not be read whole changes
                // nothing; the check below holds it to that.
                w.steps << QStringLiteral("(refused: %1)").arg(error.message());
            }
            check(w);
            // Stops at the first broken step, so the printed list of steps ends with the one that
            // caused it.
            if (QTest::currentTestFailed())
                return;
        }
        // The service answers again: everything reaches it.
        w.uploadsFail = false;
        w.cloud->setWritesFail(false);
        check(w);
        // After a restart the page shows nothing removed and the device and the service
        // hold the same history.
        w.f.restartProcess();
        w.open();
        check(w);
        // (A reply the full disk did not keep is at the service only.)
        if (!w.steps.contains(QStringLiteral("send on a full disk"))) {
            // The same messages; where times tie, the order is either side's own.
            QStringList device = ids(w.f.store().readMessages(kConversation));
            QStringList cloud = ids(w.cloud->messages());
            device.sort();
            cloud.sort();
            QVERIFY2(device == cloud, qPrintable(QStringLiteral("device %1, service %2: ")
                                                     .arg(device.join(u' '), cloud.join(u' '))
                                                 + w.context()));
        }
    }
};

QTEST_GUILESS_MAIN(TestAppStateHistoryWalk)
#include "test_app_state_history_walk.moc"
