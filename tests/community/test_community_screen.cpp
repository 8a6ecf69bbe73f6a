// The community page and its filter panel offscreen against the fake service: what
// the filter entries, cards and profile rule offer, the keyword delay on a driven
// timer, the immediate applications, reset, the panel's consistency with the chips,
// paging on scroll with a failed page asked for again, the empty states and the cover prefetch.

#include "support/browsing_world.h"
#include "support/picture_bytes.h"
#include "support/screen_harness.h"
#include "support/task_runner.h"
#include "support/widget_lookup.h"

#include "screens/community/community_filter_panel.h"
#include "screens/community/community_screen.h"
#include "state/app_state.h"
#include "widgets/character_card.h"
#include "widgets/character_grid.h"
#include "widgets/filter_chip.h"
#include "widgets/search_field.h"

#include <QApplication>
#include <QImage>
#include <QWheelEvent>
#include <QWindow>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

Json entry(const QStringList& areas, const QStringList& categories, const QStringList& tags)
{
    return Json{{"display_areas", areas}, {"categories", categories}, {"tags", tags}};
}

Character card(qint64 id, const QStringList& categories, const QStringList& tags = {})
{
    Character c;
    c.id = id;
    c.name = QStringLiteral("角色%1").arg(id);
    c.categories = categories;
    c.tags = tags;
    return c;
}

QList<qint64> ids(const QList<Character>& characters)
{
    QList<qint64> out;
    for (const Character& c : characters)
        out.append(c.id);
    return out;
}

RegisterFlowConfig restrictedFlow()
{
    return RegisterFlowConfig::fromJson(Json{
        {"sections", {{{"key", "community_categories"}, {"options", {"恋爱", "冒险", "治愈"}}}}},
        {"visibility", {{"gender", {{"女生", {{"community_categories", {"恋爱", "治愈"}}}}, {"男生", {{"community_categories", Json::array()}}}}}}}});
}

struct Community {
    ScreenHarness h;
    CommunityRoutes routes;
    CommunityScreen* page = nullptr;

    // `count` characters in two categories, each with a cover on the fake service.
    explicit Community(int count, int width = 1000, std::shared_ptr<FakeGate> gate = {}, int height = 900)
        : h(width, height)
    {
        FakeService& service = h.fixture.service();
        for (int i = 1; i <= count; ++i)
            routes.all->append(browsingCharacter(i, QStringLiteral("角色%1").arg(i),
                                                 {i % 2 ? u"恋爱"_s : u"冒险"_s}, {i % 3 ? u"温柔"_s : u"毒舌"_s}, 0,
                                                 service.baseUrl() + QStringLiteral("/covers/%1.png").arg(i)));
        routes.install(service);
        const QByteArray image = pngBytes(Qt::magenta, 8, 12);
        for (int i = 1; i <= count; ++i)
            service.on("GET", QStringLiteral("/covers/%1.png").arg(i), FakeResponse::raw(image, "image/png"));
        h.fixture.serveBootstrapRoutes();
        h.fixture.signIn(7);
        if (gate) {
            const auto list = routes.all;
            service.on("GET", u"/community/characters"_s, [list, gate](const FakeRequest&) {
                return FakeResponse::json(dataOf(list->mid(0, 10))).heldBy(gate);
            });
        }
        page = h.show(new CommunityScreen(*h.context, {}));
        // The keyword delay is driven by the test, never raced.
        page->setKeywordDelay(std::chrono::hours(1));
    }
    ~Community()
    {
        // The page goes while the event loop still runs, so its cut-off work unwinds.
        h.navigator->resetTo(new QWidget);
        QTest::qWait(20);
    }
    QList<FakeRequest> queries() { return h.fixture.service().requestsTo(u"/community/characters"_s); }
    FilterChip* chip(const QString& row, const QString& label) { return page->filterPanel()->chip(row, label); }
    void tap(const QString& row, const QString& label)
    {
        FilterChip* c = chip(row, label);
        QVERIFY2(c, qPrintable(row + u": "_s + label));
        QTest::mouseClick(c, Qt::LeftButton);
    }
    QList<qint64> shown() { return ids(page->grid()->characters()); }
};

} // namespace

class TestCommunityScreen : public QObject {
    Q_OBJECT
private slots:
    void entryListsReadTolerantly_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("texts trimmed, blanks and repeats dropped") << u"[\" 恋爱 \", \"\", \"恋爱\", \"冒险\"]"_s
                                                                  << QStringList{u"恋爱"_s, u"冒险"_s};
        QTest::newRow("other values as text") << u"[1, true, 2.5]"_s << QStringList{u"1"_s, u"true"_s, u"2.5"_s};
        QTest::newRow("not a list") << u"\"恋爱\""_s << QStringList{};
        QTest::newRow("null") << u"null"_s << QStringList{};
    }
    void entryListsReadTolerantly()
    {
        QFETCH(QString, json);
        QFETCH(QStringList, expected);
        QCOMPARE(stringListFromEntry(*parseJson(json)), expected);
    }

    void offeredCategoriesFollowEntriesCardsAndTheProfileRule()
    {
        const QList<Character> cards{card(1, {u" 恋爱 "_s}), card(2, {u"  "_s}), card(3, {u"冒险"_s, u"治愈"_s}),
                                     card(4, {})};
        // No limiting section, no usable entry: chips from the cards; blank-only cards never show.
        CommunityView view = deriveCommunityView(cards, {entry({u"home"_s}, {u"悬疑"_s}, {})},
                                                 RegisterFlowConfig::defaultValue(), std::nullopt);
        QCOMPARE(ids(view.visibleCharacters), (QList<qint64>{1, 3}));
        QVERIFY(view.visibleEntries.isEmpty());
        QCOMPARE(view.categoryChips, (QStringList{u"全部"_s, u"恋爱"_s, u"冒险"_s, u"治愈"_s}));

        // A community entry: chips from the entries.
        view = deriveCommunityView(cards, {entry({u"community"_s}, {u"悬疑"_s, u"恋爱"_s}, {u"猫"_s})},
                                   RegisterFlowConfig::defaultValue(), std::nullopt);
        QCOMPARE(view.categoryChips, (QStringList{u"全部"_s, u"悬疑"_s, u"恋爱"_s}));

        // A section with options: only what the profile may see, in section order.
        ProfileSummary profile;
        profile.gender = u"女性"_s; // read as 女生
        view = deriveCommunityView(cards, {}, restrictedFlow(), profile);
        QCOMPARE(view.categoryChips, (QStringList{u"全部"_s, u"恋爱"_s, u"治愈"_s}));
        QCOMPARE(ids(view.visibleCharacters), (QList<qint64>{1, 3}));
        profile.gender = u"男生"_s;
        view = deriveCommunityView(cards, {}, restrictedFlow(), profile);
        QCOMPARE(view.categoryChips, QStringList{u"全部"_s});
        QVERIFY(view.visibleCharacters.isEmpty());
    }

    void tagsFollowTheSelectedCategory()
    {
        const QList<Json> entries{entry({u"community"_s}, {u"恋爱"_s}, {u"甜"_s, u"猫"_s}),
                                  entry({u"community"_s}, {u"冒险"_s}, {u"猫"_s, u"剑"_s})};
        QCOMPARE(communityAvailableTags(entries, {}, {}, {}, false), (QStringList{u"甜"_s, u"猫"_s, u"剑"_s}));
        QCOMPARE(communityAvailableTags(entries, {}, {u"冒险"_s}, {}, false), (QStringList{u"猫"_s, u"剑"_s}));
        const QList<Character> cards{card(1, {u"恋爱"_s}, {u"甜"_s}), card(2, {u"冒险"_s}, {u"剑"_s, u"甜"_s})};
        QCOMPARE(communityAvailableTags({}, cards, {u"冒险"_s}, {}, false), (QStringList{u"剑"_s, u"甜"_s}));
    }

    void firstLoadShowsTheSpinnerThenTheGridAndPrefetchesThreeRows()
    {
        auto gate = std::make_shared<FakeGate>();
        Community c(10, 1000, gate);
        QTRY_VERIFY(c.page->initialSpinner()->isVisible());
        QVERIFY(!c.page->pageSpinner()->isVisible());
        gate->open();
        QTRY_COMPARE(c.shown().size(), 10);
        QVERIFY(!c.page->initialSpinner()->isVisible());
        QTRY_VERIFY(c.page->grid()->cardFor(1));
        QVERIFY(c.page->grid()->cardFor(1)->objectName() == u"community-1"_s);
        // 1000 wide: 4 columns; the prefetch covers rows 0 to 2 (12 cards, 10 loaded).
        QTRY_COMPARE(c.page->prefetchedCoverUrls().size(), 10);
        QVERIFY(c.page->prefetchedCoverUrls().contains(c.h.fixture.service().baseUrl() + u"/covers/7.png"_s));
        QTRY_VERIFY(!c.h.fixture.service().requestsTo(u"/covers/9.png"_s).isEmpty());
    }

    void closingThePageAbortsItsFirstLoad()
    {
        auto gate = std::make_shared<FakeGate>();
        Community c(10, 1000, gate);
        QTRY_COMPARE(c.queries().size(), 1);
        QPointer<CommunityScreen> page = c.page;
        c.h.navigator->resetTo(new QWidget);
        QTRY_VERIFY(!page);
        QTRY_COMPARE(c.h.fixture.service().abandonedRequests().size(), 1);
        QCOMPARE(c.h.fixture.service().abandonedRequests().first().path, u"/community/characters"_s);
        gate->open();
        QTest::qWait(50);
        // The page's prefetch after the load never ran.
        for (int i = 1; i <= 10; ++i)
            QVERIFY(c.h.fixture.service().requestsTo(u"/covers/%1.png"_s.arg(i)).isEmpty());
    }

    void typingSendsOneDelayedQueryAndASortTapSendsItAtOnce()
    {
        Community c(12);
        QTRY_COMPARE(c.shown().size(), 10);
        const qsizetype before = c.queries().size();
        QLineEdit* edit = c.page->searchField()->edit();
        for (const QString& text : {u"角"_s, u"角色"_s, u"角色1"_s})
            edit->setText(text);
        QVERIFY(c.page->isKeywordDelayPending());
        QTest::qWait(10);
        QCOMPARE(c.queries().size(), before);
        c.page->fireKeywordDelay();
        QTRY_COMPARE(c.queries().size(), before + 1);
        QCOMPARE(c.queries().last().queryValue(u"query"_s), u"角色1"_s);
        QTRY_COMPARE(c.shown(), (QList<qint64>{1, 10, 11, 12}));
        QCOMPARE(c.page->summaryLine(), u"找到 4 张角色卡 · 关键词 \"角色1\""_s);

        // Typing, then a sort chip: the typed keyword goes out at once, nothing later.
        edit->setText(u"角色2"_s);
        QVERIFY(c.page->isKeywordDelayPending());
        c.tap(u"sort"_s, u"最热"_s);
        QVERIFY(!c.page->isKeywordDelayPending());
        QTRY_COMPARE(c.queries().size(), before + 2);
        QCOMPARE(c.queries().last().queryValue(u"query"_s), u"角色2"_s);
        QCOMPARE(c.queries().last().queryValue(u"sort"_s), u"hottest"_s);
        QVERIFY(c.chip(u"sort"_s, u"最热"_s)->isSelected());
    }

    void theSummaryCountsTheCardsShownForTheQuery()
    {
        Community c(3);
        QTRY_COMPARE(c.shown().size(), 3);
        // Two more cards match the keyword but never show in the community: one without
        // a category, one whose only category is blank.
        c.routes.all->append(browsingCharacter(98, u"角色98"_s, {}));
        c.routes.all->append(browsingCharacter(99, u"角色99"_s, {u"  "_s}));
        c.page->searchField()->edit()->setText(u"角色"_s);
        c.page->fireKeywordDelay();
        QTRY_COMPARE(c.h.fixture.state().communityCharacters.size(), 5);
        QCOMPARE(c.shown().size(), 3);
        QCOMPARE(c.page->summaryLine(), u"找到 3 张角色卡 · 关键词 \"角色\""_s);
    }

    void keywordReachesTheServiceIntact()
    {
        Community c(3);
        QTRY_COMPARE(c.shown().size(), 3);
        c.page->searchField()->edit()->setText(u"C++ & 猫#1=2"_s);
        c.page->fireKeywordDelay();
        QTRY_COMPARE(c.queries().last().queryValue(u"query"_s), u"C++ & 猫#1=2"_s);
        QStringList names;
        for (const auto& [name, value] : c.queries().last().queryItems())
            names.append(name);
        names.removeAll(u"_t"_s); // the client's cache breaker
        QCOMPARE(names.join(u','), u"page,limit,sort,query"_s);
    }

    void spacesOnlyKeywordShowsResetButSendsNoKeyword()
    {
        Community c(3);
        QTRY_COMPARE(c.shown().size(), 3);
        c.page->searchField()->edit()->setText(u"   "_s);
        QVERIFY(c.page->resetButton()->isVisibleTo(c.page));
        QCOMPARE(c.page->summaryLine(), u"找到 3 张角色卡 · 关键词 \"   \""_s);
        const qsizetype before = c.queries().size();
        c.page->fireKeywordDelay();
        QTRY_COMPARE(c.queries().size(), before + 1);
        QVERIFY(!c.queries().last().hasQueryItem(u"query"_s));
    }

    void resetClearsKeywordCategoryAndTagsButKeepsTheSort()
    {
        Community c(12);
        QTRY_COMPARE(c.shown().size(), 10);
        c.tap(u"sort"_s, u"评论最多"_s);
        c.tap(u"category"_s, u"恋爱"_s);
        QTRY_COMPARE(c.queries().last().queryValue(u"categories"_s), u"恋爱"_s);
        QTRY_COMPARE(c.shown().size(), 6);
        QTRY_VERIFY(c.chip(u"tag"_s, u"温柔"_s));
        c.tap(u"tag"_s, u"温柔"_s);
        QCOMPARE(c.page->selectedTags(), QSet<QString>{u"温柔"_s});
        // The fake service ignores tags, so the grid alone cannot show that the tag's query arrived.
        QTRY_COMPARE(c.queries().last().queryValue(u"tags"_s), u"温柔"_s);
        c.page->searchField()->edit()->setText(u"角色"_s);
        QVERIFY(c.chip(u"keyword"_s, u"角色"_s));
        QCOMPARE(c.page->summaryLine(), u"找到 6 张角色卡 · 分类 恋爱 · 标签 温柔 · 关键词 \"角色\""_s);

        QTRY_COMPARE(c.shown().size(), 6);
        const qsizetype before = c.queries().size();
        QTest::mouseClick(c.page->resetButton(), Qt::LeftButton);
        QVERIFY(!c.page->isKeywordDelayPending());
        QCOMPARE(c.page->searchField()->edit()->text(), QString());
        QVERIFY(c.page->selectedCategories().isEmpty());
        QVERIFY(c.page->selectedTags().isEmpty());
        QVERIFY(c.page->filterPanel()->selectedCategories().isEmpty());
        QVERIFY(c.chip(u"category"_s, u"全部"_s)->isSelected());
        QVERIFY(!c.chip(u"keyword"_s, u"角色"_s));
        QVERIFY(!c.page->resetButton()->isVisibleTo(c.page));
        // At once, and again when the panel reports the selections it dropped.
        QTRY_COMPARE(c.queries().size(), before + 2);
        QCOMPARE(c.queries().last().queryValue(u"sort"_s), u"comments"_s);
        QVERIFY(!c.queries().last().hasQueryItem(u"categories"_s));
        QVERIFY(!c.queries().last().hasQueryItem(u"tags"_s));
        QVERIFY(!c.queries().last().hasQueryItem(u"query"_s));
        QVERIFY(c.chip(u"sort"_s, u"评论最多"_s)->isSelected());
    }

    void categoryTapsKeepTagsConsistent()
    {
        Community c(12);
        QTRY_COMPARE(c.shown().size(), 10);
        c.tap(u"category"_s, u"冒险"_s);
        QTRY_VERIFY(c.chip(u"tag"_s, u"毒舌"_s));
        c.tap(u"tag"_s, u"毒舌"_s);
        QCOMPARE(c.page->selectedTags(), QSet<QString>{u"毒舌"_s});
        // Another category clears the tags; the selected one again deselects it.
        c.tap(u"category"_s, u"恋爱"_s);
        QVERIFY(c.page->selectedTags().isEmpty());
        QCOMPARE(c.page->selectedCategories(), QSet<QString>{u"恋爱"_s});
        QTRY_VERIFY(c.chip(u"category"_s, u"恋爱"_s));
        c.tap(u"category"_s, u"恋爱"_s);
        QVERIFY(c.page->selectedCategories().isEmpty());
        QVERIFY(c.chip(u"category"_s, u"全部"_s)->isSelected());
        // With a category but no keyword no pill shows.
        c.tap(u"category"_s, u"冒险"_s);
        QVERIFY(c.page->filterPanel()->chips(u"keyword"_s).isEmpty());
    }

    void aCategoryThatDisappearsIsDroppedAndQueriedAgain()
    {
        Community c(12);
        QTRY_COMPARE(c.shown().size(), 10);
        c.tap(u"category"_s, u"冒险"_s);
        QTRY_COMPARE(c.queries().last().queryValue(u"categories"_s), u"冒险"_s);
        // The keyword matches one 恋爱 card only: no card is left, 冒险 leaves the chips
        // (they come from the cards).
        c.page->searchField()->edit()->setText(u"角色3"_s);
        const qsizetype before = c.queries().size();
        c.page->fireKeywordDelay();
        QTRY_VERIFY(c.page->selectedCategories().isEmpty());
        QTRY_COMPARE(c.queries().size(), before + 2);
        QVERIFY(!c.queries().last().hasQueryItem(u"categories"_s));
        QCOMPARE(c.queries().last().queryValue(u"query"_s), u"角色3"_s);
        QTRY_COMPARE(c.shown(), QList<qint64>{3});
    }

    void aFailedPageIsReportedOnceAndAskedForAgainOnTheNextScroll()
    {
        Community c(25, 1000);
        // Page 2 fails, once the test lets its answer go.
        auto gate = std::make_shared<FakeGate>();
        auto failing = std::make_shared<bool>(true);
        const auto list = c.routes.all;
        c.h.fixture.service().on("GET", u"/community/characters"_s, [list, gate, failing](const FakeRequest& request) {
            const int page = std::max(1, request.queryValue(u"page"_s).toInt());
            if (page == 2 && *failing)
                return FakeResponse::json(Json{{"message", "busy"}}, 500).heldBy(gate);
            return FakeResponse::json(dataOf(list->mid((page - 1) * 10, 10)));
        });
        QTRY_COMPARE(c.shown().size(), 10);
        QScrollBar* bar = c.page->scrollArea()->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        const qsizetype before = c.queries().size();
        bar->setValue(bar->maximum());
        QTRY_VERIFY(c.page->pageSpinner()->isVisibleTo(c.page));
        // The user scrolls on into the spinner while the page loads.
        QTRY_VERIFY(bar->value() < bar->maximum());
        bar->setValue(bar->maximum());
        gate->open();
        QTRY_COMPARE(c.h.messages, QStringList{u"更多角色加载失败，请稍后重试"_s});
        QTRY_VERIFY(!c.page->pageSpinner()->isVisibleTo(c.page));
        QCOMPARE(c.queries().last().queryValue(u"page"_s), u"2"_s);
        QCOMPARE(c.shown().size(), 10);
        // The list has not ended: no end line, and the bar moving back as the spinner
        // leaves asks for nothing more.
        QVERIFY(!c.page->endLabel()->isVisibleTo(c.page));
        QTest::qWait(50);
        QCOMPARE(c.queries().size(), before + 1);
        QCOMPARE(c.h.messages.size(), 1);

        // The next scroll to the end asks for the same page again and appends it.
        *failing = false;
        bar->setValue(0);
        bar->setValue(bar->maximum());
        QTRY_COMPARE(c.shown().size(), 20);
        QCOMPARE(c.queries().size(), before + 2);
        QCOMPARE(c.queries().last().queryValue(u"page"_s), u"2"_s);
        QVERIFY(!c.page->endLabel()->isVisibleTo(c.page));

        // A short page is the real end of the list.
        QTRY_VERIFY(!c.page->pageSpinner()->isVisibleTo(c.page));
        bar->setValue(bar->maximum());
        QTRY_COMPARE(c.shown().size(), 25);
        QCOMPARE(c.queries().last().queryValue(u"page"_s), u"3"_s);
        QTRY_VERIFY(c.page->endLabel()->isVisibleTo(c.page));
        QCOMPARE(c.h.messages.size(), 1);
        // No further page is asked for after the end.
        const qsizetype asked = c.queries().size();
        bar->setValue(0);
        bar->setValue(bar->maximum());
        QTest::qWait(20);
        QCOMPARE(c.queries().size(), asked);
    }

    void pagesThatDoNotFillALargeWindowLoadUntilItIsFull()
    {
        // Ten cards leave most of a 4K window empty: nothing scrolls, so without asking on
        // its own the page would never reach the rest.
        Community c(30, 3840, {}, 2160);
        QScrollBar* bar = c.page->scrollArea()->verticalScrollBar();
        // Pages are asked for until the cards reach past the view (or the list ends).
        QTRY_VERIFY(c.shown().size() > 10);
        QTRY_VERIFY(!c.h.fixture.state().communityLoading
                    && (bar->maximum() > 0 || c.page->endLabel()->isVisibleTo(c.page)));
        QTest::qWait(50);
        const qsizetype asked = c.queries().size();
        QCOMPARE(qsizetype(c.shown().size()), std::min<qsizetype>(30, (asked) * 10));
        QVERIFY(bar->maximum() > 0);
        // From there on, scrolling brings the rest, and the list ends.
        for (int i = 0; i < 10 && c.shown().size() < 30; ++i) {
            bar->setValue(bar->maximum());
            QTRY_VERIFY(!c.h.fixture.state().communityLoading);
        }
        QCOMPARE(c.shown().size(), 30);
        // Thirty is three full pages: the next, empty one ends the list.
        bar->setValue(0);
        bar->setValue(bar->maximum());
        QTRY_VERIFY(c.page->endLabel()->isVisibleTo(c.page));
    }

    // On a window of any size the cards reach past the view: pages are asked for while
    // they end inside it, on a big window from the start, after the window grows, and
    // again after a filter change brings a new first page.
    void pagesAreAskedForWhileTheCardsEndInsideTheView_data()
    {
        QTest::addColumn<QSize>("start");
        QTest::addColumn<QSize>("window");
        QTest::newRow("2560x1600") << QSize(2560, 1600) << QSize(2560, 1600);
        QTest::newRow("3840x2160") << QSize(3840, 2160) << QSize(3840, 2160);
        QTest::newRow("grown to 2560x1600") << QSize(1000, 900) << QSize(2560, 1600);
        QTest::newRow("grown to 3840x2160") << QSize(1000, 900) << QSize(3840, 2160);
    }
    void pagesAreAskedForWhileTheCardsEndInsideTheView()
    {
        QFETCH(QSize, start);
        QFETCH(QSize, window);
        Community c(320, start.width(), {}, start.height());
        AppState& state = c.h.fixture.state();
        QWidget* viewport = c.page->scrollArea()->viewport();
        CharacterGrid* grid = c.page->grid();
        const auto filled = [&] {
            return !state.communityLoading && state.communityCharacters.size() >= 10
                   && grid->mapTo(viewport, QPoint(0, grid->height())).y() >= viewport->height();
        };
        // Every page asked for has arrived: the count of asks and of cards agree, and
        // turns of the event loop (where the fill check runs) ask for nothing more.
        const auto settled = [&] {
            for (int turn = 0; turn < 3; ++turn) {
                QCoreApplication::sendPostedEvents();
                QCoreApplication::processEvents();
            }
            return !state.communityLoading && state.communityCharacters.size() == c.queries().size() * 10;
        };
        // The times below are bounds for a loaded machine, not expectations.
        QTRY_VERIFY_WITH_TIMEOUT(filled(), 60000);
        if (start != window) {
            QTRY_VERIFY_WITH_TIMEOUT(settled(), 60000);
            QCOMPARE(c.queries().size(), 1); // a page filled the small window
            c.h.resize(window.width(), window.height());
            QTRY_VERIFY_WITH_TIMEOUT(c.queries().size() > 1, 60000);
            QTRY_VERIFY_WITH_TIMEOUT(filled(), 60000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(settled() && filled(), 60000);
        QVERIFY(c.queries().size() > 1);
        // No page more than the view needs: without the last one the cards ended inside it.
        const qsizetype asked = c.queries().size();
        QCOMPARE(qsizetype(state.communityCharacters.size()), asked * 10);
        const int rowStep = grid->cellRect(grid->columnCount()).top() - grid->cellRect(0).top();
        const int lastPageRows = (10 + grid->columnCount() - 1) / grid->columnCount() + 1;
        QVERIFY(grid->mapTo(viewport, QPoint(0, grid->height())).y() - lastPageRows * rowStep < viewport->height());

        // A category: its first page is asked for, then pages until the view is full.
        c.tap(u"category"_s, u"冒险"_s);
        QTRY_VERIFY_WITH_TIMEOUT(c.queries().size() > asked, 60000);
        // Counted up to the first filtered ask: on a slow machine its next page may be
        // asked for before this test looks.
        const auto firstFiltered = [&] {
            const QList<FakeRequest> all = c.queries();
            for (qsizetype i = asked; i < all.size(); ++i)
                if (!all[i].queryValue(u"categories"_s).isEmpty())
                    return i + 1;
            return all.size() + 1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(firstFiltered() <= c.queries().size(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(filled() && c.queries().size() > firstFiltered(), 60000);
        for (const Character& shown : state.communityCharacters)
            QVERIFY(shown.categories.contains(u"冒险"_s));
    }

    // The filter chips take the window's width class: compact below the desktop width,
    // full from it; also when the window is resized across it.
    void filterChipsFollowTheWindowAcrossTheDesktopWidth()
    {
        Community c(4, 1000);
        QTRY_COMPARE(c.shown().size(), 4);
        QTRY_COMPARE(c.chip(u"sort"_s, u"最新"_s)->height(), 32);
        QCOMPARE(c.chip(u"category"_s, u"冒险"_s)->height(), 32);
        c.h.resize(1280, 900);
        QTRY_COMPARE(c.chip(u"sort"_s, u"最新"_s)->height(), 36);
        QCOMPARE(c.chip(u"category"_s, u"冒险"_s)->height(), 36);
        c.h.resize(1000, 900);
        QTRY_COMPARE(c.chip(u"sort"_s, u"最新"_s)->height(), 32);
    }

    void narrowFilterRowsMoveWithTheWheelAndADrag()
    {
        Community c(12, 420);
        QTRY_COMPARE(c.shown().size(), 10);
        FilterChip* newest = c.chip(u"sort"_s, u"最新"_s);
        FilterChip* last = c.chip(u"sort"_s, u"评论最多"_s);
        QVERIFY(newest && last);
        auto* area = qobject_cast<QScrollArea*>(last->parentWidget()->parentWidget()->parentWidget());
        QVERIFY(area);
        QScrollBar* bar = area->horizontalScrollBar();
        // The row has its width in the 420 px window once the panel is laid out.
        QTRY_VERIFY(area->viewport()->width() > 300);
        QTRY_VERIFY(bar->maximum() > 0);
        const auto lastFullyShown = [&] {
            const QRect box(last->mapTo(area->viewport(), QPoint()), last->size());
            return area->viewport()->rect().contains(box);
        };
        QVERIFY(!lastFullyShown());

        // Plain vertical wheel turns over a chip move the row to its end.
        const auto turn = [&](int dy) {
            const QPoint at = newest->rect().center();
            QWheelEvent wheel(QPointF(at), QPointF(newest->mapToGlobal(at)), QPoint(), QPoint(0, dy), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(newest, &wheel);
        };
        turn(-120);
        QVERIFY(bar->value() > 0);
        for (int i = 0; i < 40 && bar->value() < bar->maximum(); ++i)
            turn(-120);
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(lastFullyShown());
        turn(120);
        QVERIFY(bar->value() < bar->maximum());

        // A drag that starts on a chip moves the row with the pointer and chooses nothing.
        bar->setValue(0);
        const qsizetype queries = c.queries().size();
        FilterChip* liked = c.chip(u"sort"_s, u"点赞最多"_s);
        const QPoint start = liked->mapTo(&c.h.window, QPoint(8, liked->height() / 2));
        QWindow* window = c.h.window.windowHandle();
        QTest::mousePress(window, Qt::LeftButton, {}, start);
        QVERIFY(liked->isDown());
        QTest::mouseMove(window, start - QPoint(30, 0));
        QTest::mouseMove(window, start - QPoint(60, 0));
        QTest::qWait(20);
        QTest::mouseRelease(window, Qt::LeftButton, {}, start - QPoint(60, 0));
        QCOMPARE(bar->value(), std::min(60, bar->maximum()));
        QVERIFY(!c.chip(u"sort"_s, u"点赞最多"_s)->isSelected());
        QVERIFY(c.chip(u"sort"_s, u"最新"_s)->isSelected());
        QTest::qWait(20);
        QCOMPARE(c.queries().size(), queries);

        // A press and release without moving still chooses the chip.
        const QPoint tapAt = liked->mapTo(&c.h.window, liked->rect().center());
        QTest::mousePress(window, Qt::LeftButton, {}, tapAt);
        QTest::mouseRelease(window, Qt::LeftButton, {}, tapAt);
        QTRY_VERIFY(c.chip(u"sort"_s, u"点赞最多"_s)->isSelected());
    }

    void aFailedRefreshKeepsTheListWithoutAnEndLine()
    {
        Community c(5, 1000);
        QTRY_COMPARE(c.shown().size(), 5);
        QTRY_VERIFY(c.page->endLabel()->isVisibleTo(c.page));
        // A sort tap asks again at once; the service fails that query.
        c.h.fixture.service().on("GET", u"/community/characters"_s,
                                 FakeResponse::json(Json{{"message", "busy"}}, 500));
        const qsizetype before = c.queries().size();
        c.tap(u"sort"_s, u"最热"_s);
        QTRY_COMPARE(c.queries().size(), before + 1);
        QTRY_VERIFY(!c.h.fixture.state().communityLoading);
        QCOMPARE(c.shown().size(), 5);
        QVERIFY(!c.page->endLabel()->isVisibleTo(c.page));
        // A refresh that answers again ends the list as before.
        c.routes.install(c.h.fixture.service());
        c.tap(u"sort"_s, u"最新"_s);
        QTRY_VERIFY(c.page->endLabel()->isVisibleTo(c.page));
        QCOMPARE(c.shown().size(), 5);
    }

    void emptyListsShowTheirPanels()
    {
        Community c(0);
        QTRY_VERIFY(c.page->emptyPanel()->isVisibleTo(c.page));
        QCOMPARE(c.page->emptyText()->text(), u"社区里暂时还没有可展示的角色卡。"_s);
        QVERIFY(!c.page->endLabel()->isVisibleTo(c.page));
        c.page->searchField()->edit()->setText(u"x"_s);
        QCOMPARE(c.page->emptyText()->text(), u"没有匹配的社区角色卡，试试更换关键词或切换分类。"_s);
    }
};

QTEST_MAIN(TestCommunityScreen)
#include "test_community_screen.moc"
