// The home page offscreen against the fake service: the visible list rules, the page's
// states from start-up to the grid, the search and category chips, and the creation
// panel opening the real editors.

#include "support/browsing_world.h"
#include "support/screen_harness.h"
#include "support/task_runner.h"
#include "support/widget_lookup.h"

#include "app/app_pages.h"
#include "screens/home/home_screen.h"
#include "state/app_state.h"
#include "widgets/character_card.h"
#include "widgets/character_grid.h"
#include "widgets/filter_chip.h"
#include "widgets/search_field.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// Sets just the six fields given here; the others keep their defaults. The usage count comes
// before the optional tags and subtitle, so plain cases stay short.
Character make(qint64 id, const QString& name, const QStringList& categories, qint64 usage,
               const QStringList& tags = {}, const QString& subtitle = {})
{
    Character c;
    c.id = id;
    c.name = name;
    c.subtitle = subtitle;
    c.categories = categories;
    c.usageCount = usage;
    c.tags = tags;
    return c;
}

// Keeps the order of the input, so comparing the result checks the sorting as well as the
// filtering.
QList<qint64> ids(const QList<Character>& characters)
{
    QList<qint64> out;
    for (const Character& c : characters)
        out.append(c.id);
    return out;
}

// The service's own characters of the signed-in user; a save adds the saved one.
struct MyCharacters {
    // Shared with the route handlers, which hold their own reference: changing the list after
    // install() changes the next reply.
    std::shared_ptr<QList<Json>> list = std::make_shared<QList<Json>>();
    std::shared_ptr<FakeGate> gate;
    // Read anew for each GET. Any value but 200 turns the reply into an error with that status and
    // a message.
    std::shared_ptr<int> status = std::make_shared<int>(200);

    // Must run before hold(), because it creates the slot that hold() writes to. The handlers
    // capture shared pointers and not this object, so they stay valid whatever happens to it.
    void install(FakeService& service)
    {
        const auto held = list;
        const auto code = status;
        // A pointer to a pointer: the handler captures the outer one, so a gate put in or taken
        // out later is seen by the next request.
        const auto hold = std::make_shared<std::shared_ptr<FakeGate>>();
        gateSlot = hold;
        service.on("GET", u"/profile/characters"_s, [held, code, hold](const FakeRequest&) {
            // The reply is built when the request arrives, with the status and list of that
            // moment. Changing either while the reply is held at a gate does not alter it.
            FakeResponse response = *code == 200 ? FakeResponse::json(dataOf(*held))
                                                 : FakeResponse::json(Json{{"message", "角色服务维护中"}}, *code);
            if (*hold)
                response.heldBy(*hold);
            return response;
        });
        // A save always gets the id 77 and joins the shared list, so the following GET returns it
        // too. A second save in one test would repeat the id.
        service.on("POST", u"/profile/characters"_s, [held](const FakeRequest& request) {
            Json record = request.json();
            record["id"] = 77;
            held->append(record);
            return FakeResponse::json(Json{{"data", record}});
        });
        service.on("GET", u"/community/filters"_s, FakeResponse::json({{"data", Json::array()}}));
        service.on("GET", u"/meta/prompt-presets"_s, FakeResponse::json({{"data", Json::array()}}));
    }
    // Affects replies built from now on; nullptr lets them through again. A reply that is already
    // held still waits for its own gate to open.
    void hold(std::shared_ptr<FakeGate> g) { *gateSlot = std::move(g); }
    std::shared_ptr<std::shared_ptr<FakeGate>> gateSlot;
};

// The harness is declared first and so destroyed last. The page's callback writes to `opened`,
// which goes earlier; that is why the destructor removes the page before any member is destroyed.
struct Home {
    // 1000 wide is below the desktop width, so the chips start out compact.
    ScreenHarness h{1000, 900};
    MyCharacters mine;
    HomeScreen* page = nullptr;
    QList<Character> opened;

    // The list and routes are in place before the sign-in and before the page is shown, so the
    // first load already meets the wanted data. With signIn false the page stays in its start-up
    // state.
    explicit Home(const QList<Json>& characters, bool signIn = true)
    {
        *mine.list = characters;
        mine.install(h.fixture.service());
        h.fixture.serveBootstrapRoutes();
        if (signIn)
            h.fixture.signIn(7);
        const AppPages pages = AppPages::standard();
        // The callback only records the opened character, so a test can check a tap without a
        // further page being built.
        page = h.show(new HomeScreen(*h.context, [this](const Character& c) { opened.append(c); },
                                     HomeScreen::Editors{pages.professionalEditor, pages.simpleEditor}));
    }
    ~Home()
    {
        // The page goes while the event loop still runs, so its cut-off work unwinds.
        h.navigator->resetTo(new QWidget);
        QTest::qWait(20);
    }
    // Fetches of the list only: saving posts to the same path.
    int loads()
    {
        int count = 0;
        for (const FakeRequest& request : h.fixture.service().requestsTo(u"/profile/characters"_s))
            count += request.method == "GET" ? 1 : 0;
        return count;
    }
    // Gives nullptr when no chip has this label. Looked up anew on each call, so no test has to
    // keep a chip pointer across a change of the list.
    FilterChip* chip(const QString& label)
    {
        for (FilterChip* c : page->categoryChips())
            if (c->label() == label)
                return c;
        return nullptr;
    }
    QList<qint64> shownIds() { return ids(page->grid()->characters()); }
};

} // namespace

// The slots share no fields: each one that needs a page builds its own Home or harness, so they
// can run alone or in any order.
class TestHomeScreen : public QObject {
    Q_OBJECT
private slots:
    void visibleListRules_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QList<qint64>>("expected");
        // Most used first; equal counts keep the list's order.
        QTest::newRow("all, by usage") << QString() << QString() << QList<qint64>{3, 1, 4, 2};
        // Character 3 has this category as its second one, so every category of a character
        // counts, not just the first.
        QTest::newRow("category") << u"治愈"_s << QString() << QList<qint64>{3, 2};
        QTest::newRow("name") << QString() << u"Luna"_s << QList<qint64>{1};
        QTest::newRow("case-sensitive") << QString() << u"luna"_s << QList<qint64>{};
        QTest::newRow("subtitle") << QString() << u"深夜"_s << QList<qint64>{4};
        // Part of a tag is enough: the query matches the tag "猫咪" of character 3.
        QTest::newRow("tag") << QString() << u"猫"_s << QList<qint64>{3};
        QTest::newRow("trimmed query") << QString() << u"  Luna  "_s << QList<qint64>{1};
        QTest::newRow("spaces only") << QString() << u"   "_s << QList<qint64>{3, 1, 4, 2};
        // Both conditions must hold. Luna matches the query but belongs to another category, so
        // nothing is left.
        QTest::newRow("category and query") << u"治愈"_s << u"Luna"_s << QList<qint64>{};
        // A category nobody has gives an empty list and does not fall back to showing all.
        QTest::newRow("unknown category") << u"不存在"_s << QString() << QList<qint64>{};
    }
    void visibleListRules()
    {
        QFETCH(QString, category);
        QFETCH(QString, query);
        QFETCH(QList<qint64>, expected);
        const QList<Character> all{make(1, u"Luna"_s, {u"恋爱"_s}, 5),
                                   make(2, u"阿树"_s, {u"治愈"_s}, 1),
                                   make(3, u"小雪"_s, {u"冒险"_s, u"治愈"_s}, 9, {u"猫咪"_s}),
                                   make(4, u"夜莺"_s, {u"恋爱"_s}, 5, {}, u"深夜电台"_s)};
        // No category is passed as an empty set, which means no filter. A set holding an empty
        // string would be a selection of its own.
        const QSet<QString> selection = category.isEmpty() ? QSet<QString>() : QSet<QString>{category};
        QCOMPARE(ids(homeVisibleCharacters(all, selection, query)), expected);
    }

    void categoryListKeepsFirstAppearanceUntrimmed()
    {
        // The leading space makes " 治愈" and "治愈" two entries, while the second "恋爱" is dropped as
        // a duplicate. The entry for all comes first, even for an empty list.
        const QList<Character> all{make(1, u"a"_s, {u"恋爱"_s, u" 治愈"_s}, 0), make(2, u"b"_s, {u"治愈"_s, u"恋爱"_s}, 0)};
        QCOMPARE(homeCategoryList(all), (QStringList{u"全部"_s, u"恋爱"_s, u" 治愈"_s, u"治愈"_s}));
        QCOMPARE(homeCategoryList({}), QStringList{u"全部"_s});
    }

    void startUpShowsOnlyTheSpinnerThenTheGridByUsage()
    {
        Home home(QList<Json>{browsingCharacter(1, u"Luna"_s, {u"恋爱"_s}, {}, 3),
                              browsingCharacter(2, u"小雪"_s, {u"治愈"_s}, {}, 8)},
                  false);
        // Nobody signed in yet: the state is still starting up.
        QCOMPARE(home.page->body(), HomeScreen::Body::bootstrapping);
        QVERIFY(!home.page->scrollArea()->isVisible());
        home.h.fixture.signIn(7);
        // The shell builds the page after sign-in; this one was up before, so load as the shell's page would.
        runTask(home.h.fixture.state().loadMyCharacters());
        QTRY_COMPARE(home.page->body(), HomeScreen::Body::grid);
        QCOMPARE(home.shownIds(), (QList<qint64>{2, 1}));
        // The ids above come from the grid's data; the card is a widget of its own, so it is
        // waited for before it is used.
        QTRY_VERIFY(home.page->grid()->cardFor(2));
        QCOMPARE(home.page->grid()->cardFor(2)->objectName(), u"home-2"_s);
        QVERIFY(!home.page->grid()->cardFor(2)->coverBlurred());
        QTest::mouseClick(home.page->grid()->cardFor(2), Qt::LeftButton);
        QCOMPARE(home.opened.size(), 1);
        QCOMPARE(home.opened.first().name, u"小雪"_s);
    }

    void searchAndCategoryChipsFilterTheGrid()
    {
        // Only Luna has a tag, which the query "温" below finds by its first character.
        Home home(QList<Json>{browsingCharacter(1, u"Luna"_s, {u"恋爱"_s}, {u"温柔"_s}, 3),
                              browsingCharacter(2, u"小雪"_s, {u"治愈"_s}, {}, 8)});
        QTRY_COMPARE(home.page->body(), HomeScreen::Body::grid);
        QCOMPARE(home.page->selectionLine(), u"当前显示全部我的角色分类"_s);
        QVERIFY(home.chip(u"全部"_s)->isSelected());
        // The chips sit in the middle of their row, as the heading above them.
        QWidget* chipRow = home.chip(u"全部"_s)->parentWidget();
        // Waited for: the row places its chips once it has its width, which a busy run may
        // take a while to give it.
        const auto rooms = [&] {
            // right() is the last pixel inside the chip, hence the 1 taken off: in a row 600 wide,
            // a last chip ending at pixel 399 leaves 600 - 1 - 399 = 200.
            return u"%1 / %2"_s.arg(home.chip(u"全部"_s)->geometry().left())
                .arg(chipRow->width() - 1 - home.chip(u"治愈"_s)->geometry().right());
        };
        const auto centred = [&] {
            const int leftRoom = home.chip(u"全部"_s)->geometry().left();
            const int rightRoom = chipRow->width() - 1 - home.chip(u"治愈"_s)->geometry().right();
            // The lower bound rejects a row that is not laid out yet or is filled from the left
            // edge. One pixel of difference is allowed because an odd remainder cannot be split
            // evenly.
            return leftRoom > 100 && std::abs(leftRoom - rightRoom) <= 1;
        };
        QTRY_VERIFY2(centred(), qPrintable(rooms()));

        QLineEdit* edit = home.page->searchField()->edit();
        // Spaces alone count as no query, so the clear button stays hidden although the field
        // holds text.
        edit->setText(u"   "_s);
        QCOMPARE(home.page->query(), QString());
        QVERIFY(home.page->searchField()->clearButton()->isHidden());
        edit->setText(u"温"_s);
        QCOMPARE(home.shownIds(), QList<qint64>{1});
        QVERIFY(!home.page->searchField()->clearButton()->isHidden());
        edit->setText(u"xyz"_s);
        QCOMPARE(home.page->body(), HomeScreen::Body::noMatch);
        QTest::mouseClick(home.page->searchField()->clearButton(), Qt::LeftButton);
        QCOMPARE(home.page->query(), QString());
        QCOMPARE(home.shownIds(), (QList<qint64>{2, 1}));

        QTest::mouseClick(home.chip(u"治愈"_s), Qt::LeftButton);
        QCOMPARE(home.page->selectionLine(), u"当前分类：治愈"_s);
        QCOMPARE(home.shownIds(), QList<qint64>{2});
        QVERIFY(home.chip(u"治愈"_s)->isSelected());
        QVERIFY(!home.chip(u"全部"_s)->isSelected());
        // A tap on the selected category keeps it.
        QTest::mouseClick(home.chip(u"治愈"_s), Qt::LeftButton);
        QVERIFY(home.chip(u"治愈"_s)->isSelected());

        // A selected category that no longer occurs: no chip lit, the line keeps it.
        home.h.fixture.state().updateCategory(u"不存在"_s);
        QCOMPARE(home.page->body(), HomeScreen::Body::noMatch);
        // The chip for all must be unlit as well: a vanished category is still a selection, not a
        // return to showing everything.
        for (FilterChip* chip : home.page->categoryChips())
            QVERIFY2(!chip->isSelected(), qPrintable(chip->label()));
        QCOMPARE(home.page->selectionLine(), u"当前分类：不存在"_s);
        QTest::mouseClick(home.chip(u"全部"_s), Qt::LeftButton);
        QCOMPARE(home.page->body(), HomeScreen::Body::grid);
    }

    // The chips take the window's width class: compact below the desktop width, full from
    // it; also when the window is resized across it, keeping the selection.
    void categoryChipsFollowTheWindowAcrossTheDesktopWidth()
    {
        // The harness starts 1000 wide, where chips are 32 high; at 1280 they are 36. The width is
        // crossed in both directions, with a category selected throughout.
        Home home(QList<Json>{browsingCharacter(1, u"Luna"_s, {u"恋爱"_s}, {}, 3)});
        QTRY_COMPARE(home.page->body(), HomeScreen::Body::grid);
        QTRY_COMPARE(home.chip(u"全部"_s)->height(), 32);
        QTest::mouseClick(home.chip(u"恋爱"_s), Qt::LeftButton);
        home.h.resize(1280, 900);
        QTRY_COMPARE(home.chip(u"全部"_s)->height(), 36);
        QCOMPARE(home.chip(u"恋爱"_s)->height(), 36);
        QVERIFY(home.chip(u"恋爱"_s)->isSelected());
        home.h.resize(1000, 900);
        QTRY_COMPARE(home.chip(u"恋爱"_s)->height(), 32);
        QVERIFY(home.chip(u"恋爱"_s)->isSelected());
    }

    void loadingErrorAndRetry()
    {
        // Built by hand instead of through Home, because the error status and the gate must be set
        // before the page is shown and starts loading.
        ScreenHarness h;
        MyCharacters mine;
        mine.install(h.fixture.service());
        h.fixture.serveBootstrapRoutes();
        *mine.status = 503;
        h.fixture.signIn(7);
        auto gate = std::make_shared<FakeGate>();
        mine.hold(gate);
        const AppPages pages = AppPages::standard();
        auto* page = h.show(new HomeScreen(*h.context, {}, {pages.professionalEditor, pages.simpleEditor}));
        QTRY_COMPARE(page->body(), HomeScreen::Body::loading);
        // The held reply was made with status 503, so opening the gate turns the loading state
        // into the error state.
        gate->open();
        QTRY_COMPARE(page->body(), HomeScreen::Body::error);
        auto* message = shownChild<QLabel>(page, u"state-message"_s);
        QVERIFY(message);
        QCOMPARE(message->text(), *h.fixture.state().myCharactersError);
        QVERIFY(message->text().contains(u"角色服务维护中"_s));

        // "重试" forces a reload; it succeeds with no character: the creation panel.
        *mine.status = 200;
        mine.hold(nullptr);
        // Counts every method on this path, which is enough here since nothing is saved. The retry
        // must add exactly one request.
        const int before = int(h.fixture.service().requestsTo(u"/profile/characters"_s).size());
        QTest::mouseClick(shownChild<QPushButton>(page, u"home-retry"_s), Qt::LeftButton);
        QTRY_COMPARE(page->body(), HomeScreen::Body::createPanel);
        QCOMPARE(int(h.fixture.service().requestsTo(u"/profile/characters"_s).size()), before + 1);
    }

    void aFailedReloadKeepsTheShownGridWithoutTheError()
    {
        Home home(QList<Json>{browsingCharacter(1, u"Luna"_s, {u"恋爱"_s}), browsingCharacter(2, u"Mika"_s, {u"冒险"_s})});
        QTRY_COMPARE(home.page->body(), HomeScreen::Body::grid);
        *home.mine.status = 503;
        // The argument forces a load although the list is already there; without a real request
        // the 503 would never be met.
        runTask(home.h.fixture.state().loadMyCharacters(true));
        // The failure is recorded in the state. The checks below show that the page hides it as
        // long as it has characters to show.
        QVERIFY(home.h.fixture.state().myCharactersError);
        QCOMPARE(home.page->body(), HomeScreen::Body::grid);
        QCOMPARE(home.shownIds().size(), 2);
        QVERIFY(home.page->grid()->isVisibleTo(home.page));
        QVERIFY(!shownChild(home.page, u"home-error"_s));
        QVERIFY(!shownChild(home.page, u"home-retry"_s));
    }

    void closingThePageAbortsItsFirstLoad()
    {
        ScreenHarness h;
        MyCharacters mine;
        mine.install(h.fixture.service());
        h.fixture.serveBootstrapRoutes();
        h.fixture.signIn(7);
        auto gate = std::make_shared<FakeGate>();
        mine.hold(gate);
        const int before = int(h.fixture.service().requestsTo(u"/profile/characters"_s).size());
        const AppPages pages = AppPages::standard();
        // QPointer turns null when the page is destroyed, so the deletion itself can be waited for
        // below.
        QPointer<HomeScreen> page = h.show(new HomeScreen(*h.context, {}, {pages.professionalEditor, pages.simpleEditor}));
        // The request must be under way before the page is closed, or there would be nothing to
        // abandon.
        QTRY_COMPARE(int(h.fixture.service().requestsTo(u"/profile/characters"_s).size()), before + 1);
        h.navigator->resetTo(new QWidget);
        QTRY_VERIFY(!page);
        QTRY_COMPARE(h.fixture.service().abandonedRequests().size(), 1);
        QCOMPARE(h.fixture.service().abandonedRequests().first().path, u"/profile/characters"_s);
        // Opened only after the page is gone: a late reply must neither reach the deleted page nor
        // raise a message.
        gate->open();
        QTest::qWait(50);
        QVERIFY(h.messages.isEmpty());
    }

    void createPanelShowsEvenWithACategorySelected()
    {
        // With no characters at all the creation panel wins over the selected category, which
        // would otherwise lead to the no-match state.
        Home home(QList<Json>{});
        QTRY_COMPARE(home.page->body(), HomeScreen::Body::createPanel);
        home.h.fixture.state().updateCategory(u"恋爱"_s);
        QCOMPARE(home.page->body(), HomeScreen::Body::createPanel);
        QTest::mouseClick(shownChild(home.page, u"create-ai"_s), Qt::LeftButton);
        QTRY_COMPARE(home.h.lastMessage(), u"AI 创建功能完善中，敬请期待"_s);
        // Still one page: this entry only shows a message and opens no editor.
        QCOMPARE(home.h.navigator->pageCount(), 1);
    }

    void simpleEditorSaveShowsTheNewCharacterAndLeavingReloads()
    {
        Home home(QList<Json>{});
        QTRY_COMPARE(home.page->body(), HomeScreen::Body::createPanel);
        // The baseline for both visits: leaving without saving makes it one more, saving makes it
        // two more.
        const int loadsBefore = home.loads();

        // Leaving the simple editor without saving still reloads.
        QTest::mouseClick(shownChild(home.page, u"create-simple"_s), Qt::LeftButton);
        QTRY_COMPARE(home.h.navigator->pageCount(), 2);
        // The catalogue was empty: it was asked for before the editor opened.
        QVERIFY(!home.h.fixture.service().requestsTo(u"/meta/ai-config"_s).isEmpty());
        home.h.navigator->pop();
        QTRY_COMPARE(home.loads(), loadsBefore + 1);
        QTRY_COMPARE(home.page->body(), HomeScreen::Body::createPanel);

        // Saving: the new character is on the home page.
        QTest::mouseClick(shownChild(home.page, u"create-simple"_s), Qt::LeftButton);
        QTRY_COMPARE(home.h.navigator->pageCount(), 2);
        QWidget* editor = home.h.navigator->topPage();
        editor->findChild<QLineEdit*>(u"name"_s)->setText(u"新角色"_s);
        QTest::mouseClick(editor->findChild<QPushButton*>(u"create"_s), Qt::LeftButton);
        // A successful save closes the editor by itself, so no pop() is needed here.
        QTRY_COMPARE(home.h.navigator->pageCount(), 1);
        QTRY_COMPARE(home.page->body(), HomeScreen::Body::grid);
        // 77 is the id the fake service gives to a saved character.
        QCOMPARE(home.shownIds(), QList<qint64>{77});
        QTRY_COMPARE(home.loads(), loadsBefore + 2);
    }

    void professionalEditorLeftWithoutSavingDoesNotReload()
    {
        Home home(QList<Json>{});
        QTRY_COMPARE(home.page->body(), HomeScreen::Body::createPanel);
        const int loadsBefore = home.loads();
        QTest::mouseClick(shownChild(home.page, u"create-professional"_s), Qt::LeftButton);
        QTRY_COMPARE(home.h.navigator->pageCount(), 2);
        // A second tap while the editor is open opens nothing more.
        QTest::mouseClick(shownChild(home.page, u"create-professional"_s), Qt::LeftButton);
        QCOMPARE(home.h.navigator->pageCount(), 2);
        home.h.navigator->pop();
        QTRY_COMPARE(home.h.navigator->pageCount(), 1);
        // Something that must not happen cannot be waited for, so a fixed pause gives an unwanted
        // reload time to reach the service before the count is compared.
        QTest::qWait(50);
        QCOMPARE(home.loads(), loadsBefore);
    }
};

// Supplies main() with the application object that widgets need. The .moc include below is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestHomeScreen)
#include "test_home_screen.moc"
