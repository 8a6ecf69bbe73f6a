// The conversations list offscreen against the fake service: the joined and ordered
// rows, the empty and loading states, pinning (also while the device store refuses
// writes), opening, the support row's deletion,
// the selection mode with its batch deletion, and pull-to-refresh by window width.

#include "support/browsing_world.h"
#include "support/restyle_check.h"
#include "support/screen_harness.h"
#include "support/store_faults.h"
#include "support/task_runner.h"
#include "support/widget_lookup.h"

#include "screens/conversations/conversations_screen.h"
#include "state/app_state.h"
#include "theme/app_theme.h"
#include "theme/theme_transition.h"
#include "widgets/panels.h"
#include "widgets/pull_to_refresh.h"
#include "widgets/recent_chat_card.h"

#include <QDir>
#include <QHash>
#include <QLabel>
#include <QScopeGuard>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// Builds one support conversation in the service's JSON form. The ids of user 7 match the account
// that Chats signs in, so the row is the user's own. The row is ordered by updated_at_raw, since
// the "昨天" in updated_at is text for people; a raw value that is no time sends the row to the end.
// The default lastMessage becomes JSON null, which brings up the fallback preview.
Json supportSummary(qint64 id, const QString& adminName, const QString& raw, const Json& lastMessage = nullptr,
                    const QString& userName = {})
{
    Json summary{{"id", id},
                 {"user_id", 7},
                 {"admin", {{"id", 1}, {"display_name", adminName.toStdString()}}},
                 {"user", {{"id", 7}, {"display_name", userName.toStdString()}}},
                 {"last_message", lastMessage},
                 {"updated_at", "昨天"},
                 {"updated_at_raw", raw.toStdString()},
                 {"has_unread", false}};
    return summary;
}

// One signed-in app with the conversations page open. The constructor sets up routes, signs in and
// then shows the page, and the two lists record what the page asked the shell to open.
struct Chats {
    ScreenHarness h;
    ConversationsScreen* page = nullptr;
    QList<QPair<QString, qint64>> openedChats;
    // An empty optional stands for the user's own support conversation, so it is recorded as an
    // entry too and not dropped.
    QList<std::optional<qint64>> openedSupport;

    // The before hook runs after the sign-in call and ahead of the page's construction, so routes
    // it registers are in place when the page sends its first request.
    Chats(const Json& home, bool manager = false, int width = 1000,
          const std::function<void(FakeService&)>& before = {})
        : h(width, 900)
    {
        FakeService& service = h.fixture.service();
        h.fixture.serveBootstrapRoutes();
        // Registered after the bootstrap routes because a later answer for the same method and
        // path replaces the earlier one.
        service.on("GET", u"/home"_s, FakeResponse::json(home));
        if (manager) {
            // The manager flag goes into both the login answer and the session answer, so that
            // reading the session again after login gives the same role.
            Json session = StateFixture::sessionJson(7);
            session["current_user"]["is_support_manager"] = true;
            service.on("POST", u"/auth/login"_s, FakeResponse::json({{"data", {{"token", "token-7"}, {"session", session}}}}));
            service.on("GET", u"/session"_s, FakeResponse::json({{"data", session}}));
            runTask(h.fixture.state().loginWithPassword(u"m@example.com"_s, u"secret"_s));
        } else {
            h.fixture.signIn(7);
        }
        if (before)
            before(service);
        // The callbacks capture this, so the struct has to stay where it was built for as long as
        // the page lives.
        page = h.show(new ConversationsScreen(
            *h.context, [this](const Character& c, qint64 id) { openedChats.append({c.name, id}); },
            [this](std::optional<qint64> id) { openedSupport.append(id); }));
    }
    ~Chats()
    {
        // The page goes while the event loop still runs, so its cut-off work unwinds.
        h.navigator->resetTo(new QWidget);
        // Members are destroyed after this body returns, so the harness and both lists are still
        // whole while these 20 ms of event loop finish the page's teardown.
        QTest::qWait(20);
    }
    // Row keys from top to bottom as the page orders them, for example "conversation-12" or
    // "support-5". Comparing this list checks both which rows exist and their order.
    QStringList keys() const
    {
        QStringList out;
        for (const auto& entry : page->entries())
            out.append(entry.key);
        return out;
    }
    // Look a card up again after its row may have changed: a rebuilt row gets a new card, and a
    // pointer taken earlier no longer stands for it.
    RecentChatCard* card(const QString& key) { return page->cardFor(key); }
    // Presses a button of the confirmation dialog, waiting for it first because it may not be up
    // when the click that asks for it returns. If it never comes, QTRY_VERIFY records the failure
    // and returns from this helper, not from the calling test.
    void answer(bool yes)
    {
        QTRY_VERIFY(h.navigator->topDialog());
        QTest::mouseClick(h.navigator->topDialog()->findChild<QPushButton*>(yes ? u"confirm-yes"_s : u"confirm-no"_s),
                          Qt::LeftButton);
    }
};

// Collects the warnings logged while it lives (a detached task's failure is logged).
class LoggedWarnings {
public:
    // Qt takes a plain function pointer as message handler, so the handler and its state are
    // static. Keep one instance alive at a time: a nested one would store handle itself as the
    // previous handler and forward to itself.
    LoggedWarnings() { previous_ = qInstallMessageHandler(&LoggedWarnings::handle); }
    ~LoggedWarnings() { qInstallMessageHandler(previous_); }
    // The list outlives the object that filled it, so a test clears it before counting on its
    // contents.
    static QStringList& messages()
    {
        static QStringList list;
        return list;
    }

private:
    // Keeps messages of warning level and hands all messages on, so the test log still shows them.
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (type == QtWarningMsg)
            messages().append(message);
        if (previous_)
            previous_(type, context, message);
    }
    static inline QtMessageHandler previous_ = nullptr;
};

// The shared data set, with each chat there for a reason: 13 is the oldest but pinned, which
// proves that a pin beats time; 12 is the newest and has a blank title; 11 is a plain chat in
// between. A null supportChat leaves the list at three rows.
Json threeChatsAndSupport(const Json& supportChat)
{
    return homeJson(QList<Json>{recentChatJson(11, browsingCharacter(1, u"Luna"_s), u"早安"_s, u"2024-05-01T08:00:00Z"_s),
                     recentChatJson(12, browsingCharacter(2, u"小雪"_s), u"晚安"_s, u"2024-05-03T08:00:00Z"_s, false,
                                    u"  "_s),
                     recentChatJson(13, browsingCharacter(3, u"阿树"_s), u"你好"_s, u"2024-04-01T08:00:00Z"_s, true,
                                    u"旧日"_s)},
                    supportChat);
}

} // namespace

// Each test builds its own Chats, so no page or service answer passes from one to the next. What
// the tests share is process-wide: the application theme, put back by its test, and the collected
// warnings, cleared before use.
class TestConversationsScreen : public QObject {
    Q_OBJECT
private slots:
    void rowsArePinnedFirstThenNewestWithTheSupportRowByItsTime()
    {
        // The spaces around the admin name must be trimmed from the title. The message has an
        // image and blank content, so the preview has to fall back to the image label.
        Chats chats(threeChatsAndSupport(supportSummary(5, u" 客服小安 "_s, u"2024-05-02T00:00:00Z"_s,
                                                        Json{{"sender_role", "admin"}, {"image_url", "https://x.test/a.png"},
                                                             {"content", "  "}})));
        // Chat 13 leads by its pin although it dates from April. The rest go by time, newest
        // first: 12 on 3 May, support on 2 May, 11 on 1 May.
        QTRY_COMPARE(chats.keys(), (QStringList{u"conversation-13"_s, u"conversation-12"_s, u"support-5"_s,
                                                u"conversation-11"_s}));
        RecentChatCard* pinned = chats.card(u"conversation-13"_s);
        QVERIFY(pinned);
        QCOMPARE(pinned->fields().title, u"旧日"_s);
        QVERIFY(pinned->fields().isPinned);
        // A blank title shows the character's name.
        QCOMPARE(chats.card(u"conversation-12"_s)->fields().title, u"小雪"_s);
        RecentChatCard* support = chats.card(u"support-5"_s);
        QCOMPARE(support->fields().title, u"客服小安"_s);
        QCOMPARE(support->fields().preview, u"[图片]"_s);
        // A support row offers no pin, so its action button is free to delete. The pin and delete
        // callbacks tell the two kinds of row apart.
        QVERIFY(!support->fields().onTogglePin);
        QVERIFY(support->fields().onDelete);

        // Opening: a chat through the shell's callback, the user's own support row without id.
        QTest::mouseClick(chats.card(u"conversation-12"_s)->pressArea(), Qt::LeftButton);
        QCOMPARE(chats.openedChats, (QList<QPair<QString, qint64>>{{u"小雪"_s, 12}}));
        QTest::mouseClick(support->pressArea(), Qt::LeftButton);
        QCOMPARE(chats.openedSupport, (QList<std::optional<qint64>>{std::nullopt}));
    }

    // After a theme switch every row shows the new style's colours: each row of the open
    // page looks, pixel for pixel, like the same row of the page built in that style.
    void rowsTakeTheColoursOfANewTheme()
    {
        // The theme belongs to the whole application, so it is put back even when a failed check
        // returns early. Declared first, the guard runs last, after both pages are gone.
        const auto restore = qScopeGuard([] { AppTheme::setApplicationTheme(AppTheme::pink()); });
        ThemeTransition transition;
        // With no duration the switch is complete at once, and no grab can catch colours halfway
        // between two themes.
        transition.setDurationMs(0);
        transition.transitionTo(AppTheme::pink());
        const Json home = threeChatsAndSupport(supportSummary(5, u"客服小安"_s, u"2024-05-02T00:00:00Z"_s));
        const QStringList keys{u"conversation-13"_s, u"conversation-12"_s, u"support-5"_s, u"conversation-11"_s};
        Chats open(home);
        // Takes the theme off the harness window so that the rows follow the application's theme,
        // the one the transition changes.
        AppTheme::removeFrom(&open.h.window);
        QTRY_COMPARE(open.keys(), keys);
        // Called for its effect, not its image: the page has to come to rest before single rows
        // are grabbed.
        settledImage(open.page);
        QHash<QString, QImage> pink;
        for (const QString& key : keys)
            pink.insert(key, open.card(key)->grab().toImage());

        transition.transitionTo(AppTheme::dark());
        const QImage shown = settledImage(open.page);
        QVERIFY(!shown.isNull());
        // This page is built after the switch and has never been pink, which makes its rows the
        // reference for the dark style.
        Chats fresh(home);
        AppTheme::removeFrom(&fresh.h.window);
        QTRY_COMPARE(fresh.keys(), keys);
        settledImage(fresh.page);
        for (const QString& key : keys) {
            const QImage row = open.card(key)->grab().toImage();
            const QImage expected = fresh.card(key)->grab().toImage();
            // Guards the comparison below: if neither page had taken the dark colours, both would
            // look alike and the test would pass without showing anything.
            QVERIFY2(differingPixels(row, pink.value(key)) > 0, qPrintable(key));
            const qsizetype off = differingPixels(row, expected);
            // A pixel count says little about what went wrong, so both pictures go to the temp
            // directory before the check fails.
            if (off != 0) {
                row.save(QDir::temp().filePath(u"chats-row-%1-shown.png"_s.arg(key)));
                expected.save(QDir::temp().filePath(u"chats-row-%1-fresh.png"_s.arg(key)));
            }
            QVERIFY2(off == 0, qPrintable(u"%1: %2 pixels differ from the row built in the dark style"_s.arg(key).arg(off)));
        }
    }

    void aReplyPreviewShowsItsWordsWithoutMarkup()
    {
        // Pairs of raw reply and expected preview. Line breaks become single spaces, a code fence
        // loses its language word, entities are decoded, and the rule rows of a table vanish. "A.
        // 留下" stays whole because a lettered choice is not treated as list markup.
        const QList<QPair<QString, QString>> cases{
            {u"## 第一章\n**她**笑了，*轻轻地*说：`你好`"_s, u"第一章 她笑了，轻轻地说：你好"_s},
            {u"```python\nprint(1)\n```"_s, u"print(1)"_s},
            {u"> 引用的话\n\n- 一\n- 二"_s, u"引用的话 一 二"_s},
            {u"[链接](https://x.test) 与 **粗**"_s, u"链接 与 粗"_s},
            {u"<p><b>粗</b>&amp;<i>斜</i></p>"_s, u"粗&斜"_s},
            {u"---\n| 名 | 值 |\n|---|---|\n| a | b |"_s, u"名 值 a b"_s},
            {u"A. 留下\nB. 离开"_s, u"A. 留下 B. 离开"_s},
        };
        QList<Json> rows;
        // Case 0 becomes chat 20 on 1 May and case 6 chat 26 on 7 May. The date pattern has room
        // for one digit, so it holds up to nine cases.
        for (int i = 0; i < cases.size(); ++i)
            rows.append(recentChatJson(20 + i, browsingCharacter(i + 1, u"角色"_s), cases[i].first,
                                       u"2024-05-0%1T08:00:00Z"_s.arg(i + 1)));
        Chats chats(homeJson(rows));
        QTRY_COMPARE(chats.keys().size(), int(cases.size()));
        // Rows are found by key because the list shows the newest first, which is the reverse of
        // the order of the cases.
        for (int i = 0; i < cases.size(); ++i)
            QCOMPARE(chats.card(u"conversation-%1"_s.arg(20 + i))->fields().preview, cases[i].second);
    }

    void supportRowWithoutTimeSortsLastAndDefaultsItsTexts()
    {
        // Three fallbacks at once: an empty admin name, a time that can't be parsed and no last
        // message. Without a time the row goes below even the oldest dated chat.
        Chats chats(threeChatsAndSupport(supportSummary(5, u""_s, u"not a time"_s)));
        QTRY_COMPARE(chats.keys().size(), 4);
        QCOMPARE(chats.keys().first(), u"conversation-13"_s);
        QCOMPARE(chats.keys().last(), u"support-5"_s);
        QCOMPARE(chats.card(u"support-5"_s)->fields().title, u"联系人"_s);
        QCOMPARE(chats.card(u"support-5"_s)->fields().preview, u"进入查看对话"_s);
    }

    void emptyStatesForUsersAndManagers()
    {
        {
            Chats chats(homeJson(QList<Json>{}));
            QTRY_VERIFY(chats.page->statusPanel()->isVisible());
            QCOMPARE(shownChild<QLabel>(chats.page, u"status-text"_s)->text(),
                     u"还没有聊天记录，先去角色页挑一个角色开始。"_s);
            // With no rows there is nothing to select, so the selection mode can't be entered.
            QVERIFY(!chats.page->multiSelectButton()->isEnabled());
        }
        // A manager whose support list is held back.
        auto gate = std::make_shared<FakeGate>();
        // The held answer keeps the page in its loading state until the gate opens, so the loading
        // text can be checked without racing the reply. It is registered through the hook because
        // the page asks for the list by itself.
        Chats chats(homeJson(QList<Json>{}), true, 1000, [gate](FakeService& service) {
            service.on("GET", u"/profile/support-chat"_s,
                       FakeResponse::json({{"data", {{"is_support_manager", true}, {"conversations", Json::array()}}}})
                           .heldBy(gate));
        });
        // The page asks for the list itself once it is up.
        QTRY_VERIFY(!chats.h.fixture.service().requestsTo(u"/profile/support-chat"_s).isEmpty());
        QTRY_COMPARE(shownChild<QLabel>(chats.page, u"status-text"_s)->text(), u"正在加载会话..."_s);
        gate->open();
        QTRY_COMPARE(shownChild<QLabel>(chats.page, u"status-text"_s)->text(), u"还没有任何对话记录。"_s);
    }

    void pinningMovesTheRowAndLeavesSelection()
    {
        Chats chats(threeChatsAndSupport(nullptr));
        QTRY_COMPARE(chats.keys().size(), 3);
        RecentChatCard* luna = chats.card(u"conversation-11"_s);
        QCOMPARE(luna->fields().isPinned, false);
        RecentChatCard* snow = chats.card(u"conversation-12"_s);
        // Changes of other areas rebuild no row.
        const int built = chats.page->rowsBuilt();
        chats.h.fixture.state().updateCategory(u"恋爱"_s);
        runTask(chats.h.fixture.state().updateCommunityQuery({}, u"x"_s, u"latest"_s, {}));
        QCOMPARE(chats.page->rowsBuilt(), built);
        // On a chat row the action button toggles the pin; on a support row the same button asks
        // for deletion.
        QTest::mouseClick(luna->actionButton(), Qt::LeftButton);
        QVERIFY(chats.h.fixture.state().isConversationPinned(11));
        // Only the row whose look changed was built again.
        QCOMPARE(chats.page->rowsBuilt(), built + 1);
        // The same pointer as before shows that the untouched row kept its widget.
        QCOMPARE(chats.card(u"conversation-12"_s), snow);
        // Both pinned: the newer one first.
        QCOMPARE(chats.keys(), (QStringList{u"conversation-11"_s, u"conversation-13"_s, u"conversation-12"_s}));
        QVERIFY(chats.card(u"conversation-11"_s)->fields().isPinned);

        // In selection mode a pinned chat keeps its pin button, no dot, and ignores taps.
        QTest::mouseClick(chats.page->multiSelectButton(), Qt::LeftButton);
        QVERIFY(chats.page->isSelectionMode());
        RecentChatCard* pinned = chats.card(u"conversation-13"_s);
        QVERIFY(!pinned->selectionDot() || pinned->selectionDot()->isHidden());
        QVERIFY(pinned->actionButton());
        QTest::mouseClick(pinned->pressArea(), Qt::LeftButton);
        QVERIFY(chats.page->selectedKeys().isEmpty());
        // Pinned rows stay out of the selection by every route tried here: no dot, no reaction to
        // a tap and no long press to start from. This is what keeps them out of a batch deletion.
        QVERIFY(!pinned->fields().onLongPress);
        // Unpinning during selection makes the row selectable, unchecked.
        QTest::mouseClick(chats.card(u"conversation-11"_s)->actionButton(), Qt::LeftButton);
        QTRY_VERIFY(!chats.h.fixture.state().isConversationPinned(11));
        QVERIFY(chats.card(u"conversation-11"_s)->fields().selectionMode);
        QVERIFY(!chats.card(u"conversation-11"_s)->fields().selected);
    }

    void aPinTheDeviceCannotStoreIsKeptByTheService()
    {
        // The service keeps the pins it hears of and lists them in its home answer.
        auto pins = std::make_shared<QSet<qint64>>(QSet<qint64>{13});
        const auto home = [pins](const FakeRequest&) {
            return FakeResponse::json(homeJson(QList<Json>{
                recentChatJson(11, browsingCharacter(1, u"Luna"_s), u"早安"_s, u"2024-05-01T08:00:00Z"_s, pins->contains(11)),
                recentChatJson(13, browsingCharacter(3, u"阿树"_s), u"你好"_s, u"2024-04-01T08:00:00Z"_s, pins->contains(13))}));
        };
        // The empty object answers /home during sign-in. The hook then puts the live handler in
        // its place, and the refresh below loads the two chats from it.
        Chats chats(Json::object(), false, 1000, [pins, home](FakeService& service) {
            service.on("GET", u"/home"_s, home);
            service.on("POST", u"/chats/11/meta"_s, [pins](const FakeRequest& request) {
                // A request without is_pinned counts as unpinning.
                if (request.json().value("is_pinned", false))
                    pins->insert(11);
                else
                    pins->remove(11);
                return FakeResponse::json({{"data", nullptr}});
            });
        });
        AppState& state = chats.h.fixture.state();
        runTask(state.refreshHomeSnapshot());
        QTRY_COMPARE(chats.keys(), (QStringList{u"conversation-13"_s, u"conversation-11"_s}));

        LoggedWarnings warnings;
        LoggedWarnings::messages().clear();
        {
            // The wait for the warning stays inside this scope, so the failed save surely happened
            // while the store refused writes and not after it was released.
            BlockedStore blocked(chats.h.fixture);
            QTest::mouseClick(chats.card(u"conversation-11"_s)->actionButton(), Qt::LeftButton);
            QTRY_VERIFY(LoggedWarnings::messages().join(u'\n').contains(u"saving the home snapshot failed"_s));
        }
        // The device copy is only a cache of the service's list: the pin stays on screen
        // and the service, which holds it, has it.
        QVERIFY(state.isConversationPinned(11));
        // Both are pinned now, so time decides: 11 from May comes before 13 from April.
        QCOMPARE(chats.keys(), (QStringList{u"conversation-11"_s, u"conversation-13"_s}));
        QTRY_VERIFY(pins->contains(11));
        QVERIFY(chats.h.messages.isEmpty());

        // The next home answer has it, and the device stores it then.
        runTask(state.refreshHomeSnapshot());
        QVERIFY(state.isConversationPinned(11));
        QCOMPARE(chats.keys(), (QStringList{u"conversation-11"_s, u"conversation-13"_s}));
        // The snapshot is written after the refresh, so its existence is awaited first; the next
        // line dereferences the result and needs it to be there.
        QTRY_VERIFY(chats.h.fixture.store().readHomeSnapshot());
        QTRY_VERIFY(chats.h.fixture.store().readHomeSnapshot()->recentChats.first().isPinned);
        QCOMPARE(chats.h.fixture.store().readHomeSnapshot()->recentChats.first().conversationId, 11);
    }

    void selectAllTwiceChecksThenUnchecksTheSelectableRows()
    {
        Chats chats(threeChatsAndSupport(supportSummary(5, u"客服"_s, u"2024-05-02T00:00:00Z"_s)));
        QTRY_COMPARE(chats.keys().size(), 4);
        // Calls the row's long-press callback directly instead of acting out the gesture. It
        // enters selection mode with that row already checked.
        chats.card(u"conversation-12"_s)->fields().onLongPress();
        QVERIFY(chats.page->isSelectionMode());
        QCOMPARE(chats.page->selectedKeys(), QSet<QString>{u"conversation-12"_s});
        QCOMPARE(chats.page->header()->titleLabel()->text(), u"已选择 1 个会话"_s);
        QTest::mouseClick(chats.page->selectAllButton(), Qt::LeftButton);
        // All rows but the pinned 13. With all selectable rows checked, the next click on the
        // button clears them, yet the mode stays on until it is closed.
        QCOMPARE(chats.page->selectedKeys(),
                 (QSet<QString>{u"conversation-11"_s, u"conversation-12"_s, u"support-5"_s}));
        QTest::mouseClick(chats.page->selectAllButton(), Qt::LeftButton);
        QVERIFY(chats.page->selectedKeys().isEmpty());
        QVERIFY(chats.page->isSelectionMode());
        QVERIFY(!chats.page->deleteButton()->isEnabled());
        QTest::mouseClick(chats.page->closeButton(), Qt::LeftButton);
        QVERIFY(!chats.page->isSelectionMode());
        QCOMPARE(chats.page->header()->titleLabel()->text(), u"继续最近的对话"_s);
    }

    void batchDeletionCountsFailuresAndSkipsNothingElse()
    {
        Chats chats(threeChatsAndSupport(supportSummary(5, u"客服"_s, u"2024-05-02T00:00:00Z"_s)));
        FakeService& service = chats.h.fixture.service();
        // One of the three deletions will fail, which gives the final message its count of 1.
        service.on("DELETE", u"/profile/support-chat/5"_s, FakeResponse::json(Json{{"message", "稍后再试"}}, 500));
        QTRY_COMPARE(chats.keys().size(), 4);
        chats.card(u"conversation-11"_s)->fields().onLongPress();
        // In selection mode a tap checks the row instead of opening it.
        QTest::mouseClick(chats.card(u"conversation-12"_s)->pressArea(), Qt::LeftButton);
        QTest::mouseClick(chats.card(u"support-5"_s)->pressArea(), Qt::LeftButton);
        QCOMPARE(chats.page->selectedKeys().size(), 3);

        // "取消" deletes nothing.
        QTest::mouseClick(chats.page->deleteButton(), Qt::LeftButton);
        QTRY_COMPARE(shownChild<QLabel>(chats.h.navigator->topDialog(), u"confirm-text"_s)->text(),
                     u"将删除已选择的 3 个聊天会话。"_s);
        chats.answer(false);
        QTRY_VERIFY(!chats.h.navigator->topDialog());
        QCOMPARE(chats.keys().size(), 4);

        QTest::mouseClick(chats.page->deleteButton(), Qt::LeftButton);
        chats.answer(true);
        QTRY_COMPARE(chats.h.lastMessage(), u"已删除选中会话，1 项失败"_s);
        QVERIFY(!chats.page->isSelectionMode());
        // The two chats are gone, the failed support row stays, and 13 was never selected.
        QCOMPARE(chats.keys(), (QStringList{u"conversation-13"_s, u"support-5"_s}));
        // A single request shows that cancelling sent none and that the failed deletion was not
        // tried again.
        QCOMPARE(service.requestsTo(u"/profile/support-chat/5"_s).size(), 1);
    }

    void supportRowDeletionReportsSuccessAndFailure()
    {
        Chats chats(threeChatsAndSupport(supportSummary(5, u"客服"_s, u"2024-05-02T00:00:00Z"_s)));
        FakeService& service = chats.h.fixture.service();
        service.on("DELETE", u"/profile/support-chat/5"_s, FakeResponse::json(Json{{"message", "稍后再试"}}, 500));
        QTRY_VERIFY(chats.card(u"support-5"_s));
        QTest::mouseClick(chats.card(u"support-5"_s)->actionButton(), Qt::LeftButton);
        QTRY_COMPARE(shownChild<QLabel>(chats.h.navigator->topDialog(), u"confirm-title"_s)->text(), u"删除对话"_s);
        chats.answer(true);
        // The service's own message reaches the user behind the "Exception: " prefix, and the row
        // must remain because nothing was deleted.
        QTRY_COMPARE(chats.h.lastMessage(), u"删除失败：Exception: 稍后再试"_s);
        QVERIFY(chats.card(u"support-5"_s));

        // Replaces the failing answer, so the same row can be deleted on the second try.
        service.on("DELETE", u"/profile/support-chat/5"_s, FakeResponse::json({{"data", nullptr}}));
        QTest::mouseClick(chats.card(u"support-5"_s)->actionButton(), Qt::LeftButton);
        chats.answer(true);
        QTRY_COMPARE(chats.h.lastMessage(), u"对话已删除"_s);
        QTRY_VERIFY(!chats.keys().contains(u"support-5"_s));
    }

    // Leaving the page during a pull-to-refresh aborts the reload the service holds;
    // neither the page nor the indicator runs afterwards.
    void closingThePageAbortsItsRefresh()
    {
        // The width of 800 matters: on a wide window the pull would not start at all.
        Chats chats(homeJson(QList<Json>{}), false, 800);
        // Lets the start-up loading finish first, so its own /home request is neither held by the
        // gate nor counted below.
        QTRY_VERIFY(!chats.h.fixture.state().isBootstrapping);
        auto gate = std::make_shared<FakeGate>();
        chats.h.fixture.service().on("GET", u"/home"_s, FakeResponse::json(homeJson(QList<Json>{})).heldBy(gate));
        const qsizetype before = chats.h.fixture.service().requestsTo(u"/home"_s).size();
        // QPointer turns null when its object is destroyed, which is how the test sees the page
        // and the indicator go.
        QPointer<PullToRefresh> pull = chats.page->pullToRefresh();
        QVERIFY(pull->pull());
        QTRY_COMPARE(chats.h.fixture.service().requestsTo(u"/home"_s).size(), before + 1);
        QPointer<ConversationsScreen> page = chats.page;
        chats.h.navigator->resetTo(new QWidget);
        QTRY_VERIFY(!page && !pull);
        QTRY_COMPARE(chats.h.fixture.service().abandonedRequests().size(), 1);
        QCOMPARE(chats.h.fixture.service().abandonedRequests().first().path, u"/home"_s);
        // Releases the answer after its reader is gone. The wait gives a late continuation time to
        // run, and any message it showed would be caught by the last check.
        gate->open();
        QTest::qWait(50);
        QVERIFY(chats.h.messages.isEmpty());
    }

    void pullToRefreshOnlyBelowTheDesktopBreakpoint()
    {
        {
            Chats wide(homeJson(QList<Json>{}), false, 1200);
            // Counted after the page is up, so requests made by sign-in are left out.
            const qsizetype before = wide.h.fixture.service().requestsTo(u"/home"_s).size();
            QVERIFY(!wide.page->pullToRefresh()->pull());
            // A request started in spite of the refusal would need the event loop to reach the
            // service, so it gets 20 ms to show itself.
            QTest::qWait(20);
            QCOMPARE(wide.h.fixture.service().requestsTo(u"/home"_s).size(), before);
        }
        Chats narrow(homeJson(QList<Json>{}), false, 800);
        const qsizetype before = narrow.h.fixture.service().requestsTo(u"/home"_s).size();
        QVERIFY(narrow.page->pullToRefresh()->pull());
        // The indicator runs from the moment the pull is accepted and stops once the reload ends,
        // after exactly one more /home request.
        QVERIFY(narrow.page->pullToRefresh()->isRefreshing());
        QTRY_VERIFY(!narrow.page->pullToRefresh()->isRefreshing());
        QCOMPARE(narrow.h.fixture.service().requestsTo(u"/home"_s).size(), before + 1);
    }
};

// Runs the private slots in the order they are declared. The .moc include after it is needed
// because a Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestConversationsScreen)
#include "test_conversations_screen.moc"
