/*
 * Runs the support repository against a scripted HTTP service and checks both the requests that go
 * out and the values read back. Each test builds its own FacetRig, registers answers by method and
 * path with on(), drives a coroutine to its end with runTask, then inspects the last recorded
 * request. Answers must be in place before the call that needs them, and a test registers the same
 * path again to change its answer. Failures surface as ApiError, except for the ticket list, which
 * reports them through a flag on its result.
 */
#include "repositories/app_repository_support.h"

#include "facet_rig.h"
#include "support/json_compare.h"

#include <QTest>

// Lets a FakeResponse travel through QVariant, as the "answer" column of the ticket list's data
// table needs.
Q_DECLARE_METATYPE(korvel::testing::FakeResponse)

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::StringLiterals;

namespace {

// The conversation list stays empty, so the active id passed in is what tells a test that the
// answer was parsed.
Json workspaceJson(qint64 activeId)
{
    return Json{{"mode", "user"},
                {"is_support_manager", false},
                {"conversations", Json::array()},
                {"active_conversation_id", activeId}};
}

// A null status leaves the key out altogether instead of sending a JSON null; the list test uses
// this to spoil one ticket. The spaces around the content are there to show that reading keeps
// them.
Json ticketJson(qint64 id, const char* status = "open")
{
    Json ticket{{"id", id},
                {"category", "账号"},
                {"subject", "无法登录"},
                {"content", " 请帮忙 "},
                {"created_at", "2026-12-01 10:00"},
                {"messages", Json::array()}};
    if (status)
        ticket["status"] = status;
    return ticket;
}

// Counts only an ApiError as a failure; another exception passes through and breaks the test. The
// task's result is dropped, so use this where nothing but the refusal matters.
template <typename T>
bool fails(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (const ApiError&) {
        return true;
    }
    return false;
}

} // namespace

class TestAppRepositorySupport : public QObject {
    Q_OBJECT
private slots:
    void supportChatPathsCarryTheThreadOnlyWhenGiven_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<std::optional<qint64>>("threadId");
        QTest::addColumn<QByteArray>("target");

        // Typed as the column's optional, because QTest checks the type of each streamed value and
        // would not accept a bare std::nullopt here.
        const std::optional<qint64> none;
        QTest::newRow("open, no thread") << u"fetch"_s << none << QByteArray("/api/profile/support-chat");
        // Opening keeps thread 0 as a real id in the query, unlike deleting, where 0 counts as no
        // thread.
        QTest::newRow("open, thread 0") << u"fetch"_s << std::optional<qint64>(0)
                                        << QByteArray("/api/profile/support-chat?conversation_id=0");
        QTest::newRow("open, thread 9") << u"fetch"_s << std::optional<qint64>(9)
                                        << QByteArray("/api/profile/support-chat?conversation_id=9");
        QTest::newRow("delete, no thread") << u"delete"_s << none << QByteArray("/api/profile/support-chat");
        // Thread 0 adds no path segment here, so the target equals the one without a thread.
        QTest::newRow("delete, thread 0") << u"delete"_s << std::optional<qint64>(0)
                                          << QByteArray("/api/profile/support-chat");
        QTest::newRow("delete, thread 5") << u"delete"_s << std::optional<qint64>(5)
                                          << QByteArray("/api/profile/support-chat/5");
    }

    void supportChatPathsCarryTheThreadOnlyWhenGiven()
    {
        QFETCH(QString, operation);
        QFETCH(std::optional<qint64>, threadId);
        QFETCH(QByteArray, target);

        FacetRig rig;
        AppRepositorySupport& support = rig.repository->support();
        // Routes are registered without the /api prefix and without the query, though the recorded
        // target carries both. Thread 5 needs a route of its own below because deleting puts the
        // id in the path.
        rig.service.on("GET", u"/profile/support-chat"_s, FakeResponse::json(Json{{"data", workspaceJson(9)}}));
        rig.service.on("DELETE", u"/profile/support-chat"_s, FakeResponse::empty());
        rig.service.on("DELETE", u"/profile/support-chat/5"_s, FakeResponse::empty());

        if (operation == u"fetch"_s)
            QCOMPARE(runTask(support.fetchSupportConversation(threadId)).activeConversationId, 9);
        else
            runTask(support.deleteSupportConversation(threadId));
        QByteArray sent = rig.service.lastRequest().target;
        // Cuts from one character before "_t=", so the "?" or "&" goes too: "support-chat?_t=1"
        // becomes "support-chat". This relies on the parameter coming last. Without it indexOf
        // gives -1 and the target stays whole.
        const qsizetype cacheBust = sent.indexOf("_t=");
        if (cacheBust > 0)
            sent.truncate(cacheBust - 1); // the client's own cache-busting parameter
        QCOMPARE(sent, target);
        QCOMPARE(rig.service.lastRequest().header("authorization"), QByteArray("Bearer tok-7"));
    }

    void sendingAndReadMarks()
    {
        FacetRig rig;
        AppRepositorySupport& support = rig.repository->support();
        rig.service.on("POST", u"/profile/support-chat"_s, FakeResponse::json(Json{{"data", workspaceJson(4)}}));
        rig.service.on("POST", u"/profile/support-chat/read"_s, FakeResponse::json(Json{{"success", true}}));

        QCOMPARE(runTask(support.sendSupportConversationMessage(u" 你好 "_s, 4, u"https://img.test/a.png"_s))
                     .activeConversationId,
                 4);
        // The text goes out with its spaces, and the inline image that was not given is sent as an
        // empty string rather than left out.
        KORVEL_COMPARE_JSON(rig.service.lastRequest().json(), Json({{"content", " 你好 "},
                                                                    {"image_url", "https://img.test/a.png"},
                                                                    {"image_base64", ""},
                                                                    {"conversation_id", 4}}));

        runTask(support.markSupportConversationRead(4, 0));
        // Message id 0 ends the call before a request is made, so the route has no record yet; id
        // 31 below does go out.
        QVERIFY(rig.service.requestsTo(u"/profile/support-chat/read"_s).isEmpty());
        runTask(support.markSupportConversationRead(4, 31));
        KORVEL_COMPARE_JSON(rig.service.lastRequest().json(),
                            Json({{"conversation_id", 4}, {"last_read_message_id", 31}}));

        // A workspace answer is required; a refusal reaches the caller.
        rig.service.on("POST", u"/profile/support-chat"_s, FakeResponse::json(Json{{"data", Json::array()}}));
        // The HTTP status is a success here; the empty array in place of the workspace object is
        // what makes the call fail.
        QVERIFY(fails(support.sendSupportConversationMessage(u"x"_s, 4, {})));
        rig.service.on("GET", u"/profile/support-chat"_s, FakeResponse::json(Json{{"message", "未登录"}}, 401));
        // The catch is written out because fails() discards the error, and here its status code is
        // what counts.
        try {
            runTask(support.fetchSupportConversation());
            QFAIL("a refused request must fail");
        } catch (const ApiError& error) {
            QCOMPARE(error.statusCode(), std::optional<int>(401));
        }
    }

    void ticketListFallsBackToEmptyOnAnyFailure_data()
    {
        QTest::addColumn<FakeResponse>("answer");
        QTest::addColumn<QList<qint64>>("ids");
        QTest::addColumn<bool>("fromFallback");

        QTest::newRow("two tickets") << FakeResponse::json(Json{{"data", Json::array({ticketJson(2), ticketJson(1)})}})
                                     << QList<qint64>{2, 1} << false;
        // An empty list and a failure read the same ids; the flag alone tells them apart.
        QTest::newRow("no tickets") << FakeResponse::json(Json{{"data", Json::array()}}) << QList<qint64>{} << false;
        // One unreadable ticket discards the whole list: ticket 2 is complete, yet it is not
        // returned either.
        QTest::newRow("one ticket without status")
            << FakeResponse::json(Json{{"data", Json::array({ticketJson(2), ticketJson(1, nullptr)})}})
            << QList<qint64>{} << true;
        QTest::newRow("data null") << FakeResponse::json(Json{{"data", nullptr}}) << QList<qint64>{} << true;
        QTest::newRow("service error") << FakeResponse::json(Json{{"message", "x"}}, 500) << QList<qint64>{} << true;
    }

    void ticketListFallsBackToEmptyOnAnyFailure()
    {
        QFETCH(FakeResponse, answer);
        QFETCH(QList<qint64>, ids);
        QFETCH(bool, fromFallback);

        FacetRig rig;
        rig.service.on("GET", u"/profile/support-tickets"_s, answer);
        // No catch is needed: the 500 answer and the malformed ones come back as an empty value
        // with the flag set.
        const auto result = runTask(rig.repository->support().fetchSupportTickets());
        QList<qint64> read;
        for (const SupportTicket& ticket : result.value)
            read.append(ticket.id);
        QCOMPARE(read, ids);
        QCOMPARE(result.fromFallback, fromFallback);
    }

    void ticketsAreCreatedAndAnswered()
    {
        FacetRig rig;
        AppRepositorySupport& support = rig.repository->support();
        rig.service.on("POST", u"/profile/support-tickets"_s, FakeResponse::json(Json{{"data", ticketJson(12)}}));

        // The arguments run category, contact, content, subject. All four are strings, so a
        // swapped pair would still compile; the distinct values make the body check below notice
        // it.
        const SupportTicket created =
            runTask(support.createSupportTicket(u"账号"_s, u"qq 123"_s, u" 请帮忙 "_s, u"无法登录"_s));
        QCOMPARE(created.id, 12);
        QCOMPARE(created.content, u" 请帮忙 "_s);
        const Json sent = rig.service.lastRequest().json();
        KORVEL_COMPARE_JSON(sent, Json({{"category", "账号"},
                                        {"subject", "无法登录"},
                                        {"content", " 请帮忙 "},
                                        {"contact", "qq 123"}}));

        Json replied = ticketJson(12);
        replied["messages"] = Json::array({Json{{"id", 1}, {"content", "补充"}, {"sender_role", "user"}}});
        rig.service.on("POST", u"/profile/support-tickets/12/messages"_s, FakeResponse::json(Json{{"data", replied}}));
        QCOMPARE(runTask(support.sendSupportTicketMessage(u"补充"_s, 12)).messages.size(), 1);
        // The ticket id travels in the path alone; the body holds just the text.
        KORVEL_COMPARE_JSON(rig.service.lastRequest().json(), Json({{"content", "补充"}}));

        // The message may be stored by the service, but an answer without the ticket fails.
        rig.service.on("POST", u"/profile/support-tickets/12/messages"_s,
                       FakeResponse::json(Json{{"data", Json::array({replied})}}));
        QVERIFY(fails(support.sendSupportTicketMessage(u"再补充"_s, 12)));
    }
};

// The tests create no windows, so an application without a GUI is enough. The class is declared in
// this source file, which is why its moc output is included below.
QTEST_GUILESS_MAIN(TestAppRepositorySupport)
#include "test_app_repository_support.moc"
