// The demo account browses the real tabs of the shell on the sample world, at a narrow
// (bottom bar) and a desktop (rail) width: every tab fills from the service on its first
// visit, and switching among them afterwards builds no page, card or row again, asks
// the service for nothing but the home snapshot and keeps the community's scroll position.

#include "sample_world.h"

#include "support/state_fixture.h"
#include "support/task_runner.h"

#include "app/app_context.h"
#include "app/app_pages.h"
#include "app/korvel_app.h"
#include "app/navigator.h"
#include "screens/announcements/startup_announcement_overlay.h"
#include "screens/community/community_screen.h"
#include "screens/conversations/conversations_screen.h"
#include "screens/home/home_screen.h"
#include "screens/profile/character_editor_parts.h"
#include "screens/root_shell/root_shell.h"
#include "services/image_loader.h"
#include "state/app_state.h"
#include "utils/external_link.h"
#include "widgets/character_grid.h"
#include "widgets/recent_chat_card.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <memory>

using namespace korvel;
using namespace korvel::sample;
using namespace korvel::testing;
using namespace Qt::StringLiterals;

namespace {

class SilentOpener : public UrlOpener {
public:
    QCoro::Task<bool> openUrl(QUrl) override { co_return false; }
};

struct Browsing {
    StateFixture f;
    SampleWorld world;
    std::shared_ptr<AppContext> context = std::make_shared<AppContext>();
    QList<int> builds{0, 0, 0, 0};
    std::unique_ptr<KorvelApp> app;

    explicit Browsing(int width, int height = 900)
    {
        f.serveBootstrapRoutes();
        seedWorld(f.service(), world);
        context->urlOpener = std::make_shared<SilentOpener>();
        context->appState = &f.state();
        context->repository = &f.repository();
        AppPages pages = AppPages::standard();
        pages.tab = [this, standard = pages.tab](AppContext& c, int tab, const ShellActions& actions) {
            ++builds[tab];
            return standard(c, tab, actions);
        };
        app = std::make_unique<KorvelApp>(context, pages);
        app->navigator()->setTransitionMs(0);
        app->resize(width, height);
        app->show();
        runTask(f.store().setAuthToken(world.demo().token));
        runTask(f.state().initialize());
    }
    ~Browsing() { app.reset(); }

    RootShell* shell() const { return qobject_cast<RootShell*>(app->currentPage()); }

    // The sheet and the update prompt of the first start go first.
    void dismissStartPrompts()
    {
        if (StartupAnnouncementOverlay* sheet = app->announcementSheet()) {
            QSignalSpy closed(sheet, &StartupAnnouncementOverlay::closed);
            sheet->close();
            QVERIFY(closed.wait(20000));
        }
        QTRY_VERIFY(app->updateRoute());
        app->navigator()->closeDialog(app->updateRoute());
        QTRY_VERIFY(!app->updateRoute());
    }

    void open(int tab)
    {
        RootShell* s = shell();
        const QList<ShellNavItem*> items = s->isDesktopLayout() ? s->railItems() : s->barItems();
        QTest::mouseClick(items[tab], Qt::LeftButton);
        QCOMPARE(s->currentTab(), tab);
    }

    // Waits until every picture asked for has come and no page of the community is on
    // its way, and the service has then been asked nothing new for a few turns of the
    // loop. A cover reaches the service only after its disk-cache read and host look-up
    // on worker threads, so a quiet service alone may be one that has yet to be asked.
    void settleRequests()
    {
        const ImageLoader* pictures = ImageLoader::shared();
        qsizetype seen = -1;
        int quiet = 0;
        for (int turn = 0; turn < 3000 && quiet < 4; ++turn) {
            QTest::qWait(20);
            const qsizetype now = f.service().requests().size();
            const bool idle = pictures->pendingCount() == 0 && !f.state().communityLoading;
            quiet = now == seen && idle ? quiet + 1 : 0;
            seen = now;
        }
        QCOMPARE(quiet, 4);
    }
};

} // namespace

class TestSampleBrowsing : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { QTest::qWait(0); }

    // The demo makes a character with each editor: the professional one offers the
    // service's categories, so every required field can be filled.
    void theDemoCreatesACharacterWithEachEditor()
    {
        Browsing b(1280);
        b.dismissStartPrompts();
        const AppPages pages = AppPages::standard();
        const auto press = [](QWidget* button) {
            QVERIFY(button && button->isEnabled());
            QTest::mouseClick(button, Qt::LeftButton);
        };

        QList<Character> saved;
        QWidget* professional = pages.professionalEditor(*b.context, std::nullopt,
                                                         [&saved](const Character& c) { saved.append(c); });
        b.app->navigator()->push(professional);
        professional->findChild<QLineEdit*>(u"name"_s)->setText(u"雾岛"_s);
        professional->findChild<QLineEdit*>(u"subtitle"_s)->setText(u"海边灯塔的守夜人"_s);
        auto* categories = professional->findChild<editor::ChipGroup*>(u"category-chips"_s);
        QTRY_VERIFY(categories && categories->isVisibleTo(professional) && !categories->chips().isEmpty());
        QVERIFY(categories->options().contains(u"治愈"_s));
        press(categories->chips().first());
        professional->findChild<QPlainTextEdit*>(u"description"_s)->setPlainText(u"守着灯塔的人。"_s);
        auto* primary = professional->findChild<QPushButton*>(u"primary-action"_s);
        press(primary);
        professional->findChildren<QPlainTextEdit*>(u"draft-text"_s).first()->setPlainText(u"你是雾岛。"_s);
        press(primary);
        QCOMPARE(primary->text(), u"创建角色"_s);
        press(primary);
        QTRY_COMPARE(saved.size(), 1);
        QCOMPARE(saved.first().name, u"雾岛"_s);

        QPointer<QWidget> simple = pages.simpleEditor(*b.context, [] {});
        b.app->navigator()->push(simple);
        simple->findChild<QLineEdit*>(u"name"_s)->setText(u"小鹿"_s);
        press(simple->findChild<QPushButton*>(u"create"_s));
        QTRY_VERIFY(!simple);
        QStringList names;
        for (const Character& c : std::as_const(b.world.characters))
            names.append(c.name);
        QVERIFY(names.contains(u"雾岛"_s) && names.contains(u"小鹿"_s));
        QTRY_VERIFY(std::any_of(b.f.state().myCharacters.cbegin(), b.f.state().myCharacters.cend(),
                                [](const Character& c) { return c.name == u"小鹿"_s; }));
    }

    void switchingTabsAfterTheFirstVisitRebuildsNothing_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("bottom bar") << 600;
        QTest::newRow("rail") << 1280;
    }

    // A big window shows the community's first page in part of the view: further pages
    // come until the cards reach past it, and the wheel then goes down to the last of
    // the community's characters.
    void theCommunityFillsABigWindowAndScrollsToItsEnd_data()
    {
        QTest::addColumn<QSize>("start");
        QTest::addColumn<QSize>("window");
        QTest::addColumn<bool>("toTheEnd");
        QTest::newRow("2560x1600") << QSize(2560, 1600) << QSize(2560, 1600) << true;
        QTest::newRow("3840x2160") << QSize(3840, 2160) << QSize(3840, 2160) << false;
        // Opened in a smaller window that is then maximised.
        QTest::newRow("grown to 2560x1600") << QSize(1400, 900) << QSize(2560, 1600) << false;
        QTest::newRow("grown to 3840x2160") << QSize(1280, 800) << QSize(3840, 2160) << false;
    }
    void theCommunityFillsABigWindowAndScrollsToItsEnd()
    {
        QFETCH(QSize, start);
        QFETCH(QSize, window);
        QFETCH(bool, toTheEnd);
        Browsing b(start.width(), start.height());
        QTRY_VERIFY(b.shell());
        b.dismissStartPrompts();
        b.open(2);
        auto* community = qobject_cast<CommunityScreen*>(b.shell()->pageAt(2));
        QVERIFY(community);
        QTRY_VERIFY(community->grid()->characters().size() >= 10);
        b.settleRequests();
        if (start != window) {
            b.app->resize(window);
            b.settleRequests();
        }
        QWidget* viewport = community->scrollArea()->viewport();
        CharacterGrid* grid = community->grid();
        QVERIFY(b.f.service().requestsTo(u"/community/characters"_s).size() > 1);
        QVERIFY(grid->mapTo(viewport, QPoint(0, grid->height())).y() >= viewport->height());
        if (!toTheEnd)
            return;

        // Wheel turns where a real one lands after passing the card under the pointer.
        const QPoint at = viewport->rect().center();
        AppState& state = b.f.state();
        for (int turn = 0; turn < 2000 && (state.communityHasMore || state.communityLoading); ++turn) {
            QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, -1200), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(viewport, &event);
            QTRY_VERIFY(!state.communityLoading);
        }
        QVERIFY(!state.communityHasMore);
        QTRY_VERIFY(community->endLabel()->isVisibleTo(community));
        QSet<qint64> ids;
        for (const Character& c : state.communityCharacters)
            ids.insert(c.id);
        for (qint64 id = 1001; id < 1001 + 320; ++id)
            QVERIFY2(ids.contains(id), qPrintable(QString::number(id)));
    }

    void switchingTabsAfterTheFirstVisitRebuildsNothing()
    {
        QFETCH(int, width);
        Browsing b(width);
        QTRY_VERIFY(b.shell());
        b.dismissStartPrompts();
        QCOMPARE(b.shell()->isDesktopLayout(), width >= 1000);

        // The chats tab opens first: the pinned chats lead, the support row is listed.
        QTRY_VERIFY(b.shell()->pageAt(1));
        auto* chats = qobject_cast<ConversationsScreen*>(b.shell()->pageAt(1));
        QVERIFY(chats);
        QTRY_VERIFY(chats->entries().size() >= 6);
        QVERIFY(chats->entries()[0].isPinned && chats->entries()[1].isPinned && !chats->entries()[2].isPinned);
        QVERIFY(std::any_of(chats->entries().begin(), chats->entries().end(),
                            [](const ConversationsScreen::Entry& e) { return e.supportConversationId.has_value(); }));

        b.open(0);
        auto* home = qobject_cast<HomeScreen*>(b.shell()->pageAt(0));
        QVERIFY(home);
        QTRY_VERIFY(!home->grid()->characters().isEmpty());
        // Cards are built when the grid is laid out, which a loaded machine may not reach at once.
        QTRY_VERIFY(home->grid()->cardsBuilt() > 0);
        b.open(2);
        auto* community = qobject_cast<CommunityScreen*>(b.shell()->pageAt(2));
        QVERIFY(community);
        QTRY_VERIFY(community->grid()->characters().size() >= 8);
        QTRY_VERIFY(community->grid()->cardsBuilt() > 0);
        b.open(3);
        QVERIFY(b.shell()->pageAt(3));
        b.open(2);
        // Scrolled a little way down the community, then everything settled.
        QScrollBar* communityScroll = community->scrollArea()->verticalScrollBar();
        QTRY_VERIFY(communityScroll->maximum() > 600);
        communityScroll->setValue(400);
        b.settleRequests();

        const QList<QWidget*> pages{b.shell()->pageAt(0), b.shell()->pageAt(1), b.shell()->pageAt(2), b.shell()->pageAt(3)};
        const qsizetype requests = b.f.service().requests().size();
        const int homeCards = home->grid()->cardsBuilt();
        const int communityCards = community->grid()->cardsBuilt();
        QList<RecentChatCard*> rows;
        for (const ConversationsScreen::Entry& entry : chats->entries())
            rows << chats->cardFor(entry.key);
        QVERIFY(!rows.contains(nullptr));
        QCOMPARE(b.builds, (QList<int>{1, 1, 1, 1}));

        for (const int tab : {0, 1, 2, 3, 1, 0, 2, 3, 2, 1, 0, 2}) {
            b.open(tab);
            QCoreApplication::processEvents();
        }
        b.settleRequests();
        QCOMPARE(b.builds, (QList<int>{1, 1, 1, 1}));
        for (int tab = 0; tab < 4; ++tab)
            QCOMPARE(b.shell()->pageAt(tab), pages[tab]);
        QStringList asked;
        for (qsizetype i = requests; i < b.f.service().requests().size(); ++i) {
            const FakeRequest& request = b.f.service().requests()[i];
            // A tab change refreshes only the home snapshot; an unchanged snapshot rebuilds no row.
            if (request.path != u"/home"_s)
                asked << QString::fromUtf8(request.method + ' ' + request.target);
        }
        QVERIFY2(asked.isEmpty(), qPrintable(u"asked after settling: "_s + asked.join(u", "_s)));
        QCOMPARE(home->grid()->cardsBuilt(), homeCards);
        QCOMPARE(community->grid()->cardsBuilt(), communityCards);
        QList<RecentChatCard*> rowsAfter;
        for (const ConversationsScreen::Entry& entry : chats->entries())
            rowsAfter << chats->cardFor(entry.key);
        QCOMPARE(rowsAfter, rows);
        QCOMPARE(communityScroll->value(), 400);
    }
};

QTEST_MAIN(TestSampleBrowsing)
#include "test_sample_browsing.moc"
