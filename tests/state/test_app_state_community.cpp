// The community list on the fake service: pages, filters, stale answers and the
// home category filter.

#include "support/state_fixture.h"
#include "support/task_runner.h"

#include "state/app_state.h"

#include <QtTest>

#include <memory>

using namespace korvel;
using namespace korvel::testing;

namespace {

// Page number, filters and sort order travel in the query, so one route serves the whole list and
// requestsTo with this path counts first and later pages alike.
const QString kCharactersPath = QStringLiteral("/community/characters");

Json charactersAnswer(const QList<qint64>& ids)
{
    // Starts as an array, so that an empty list of ids is still answered with an empty array under
    // data.
    Json list = Json::array();
    for (qint64 id : ids)
        list.push_back(StateFixture::characterJson(id, QStringLiteral("角色%1").arg(id)));
    return Json{{"data", list}};
}

// Both ends are included: range(8, 16) gives nine ids. A last id below the first gives an empty
// list.
QList<qint64> range(qint64 first, qint64 last)
{
    QList<qint64> ids;
    for (qint64 id = first; id <= last; ++id)
        ids.append(id);
    return ids;
}

// Keeps order and repeats, so comparing with range also shows a character that was added twice or
// put in the wrong place.
QList<qint64> idsOf(const QList<Character>& characters)
{
    QList<qint64> ids;
    for (const Character& character : characters)
        ids.append(character.id);
    return ids;
}

// Answers each page number with its list of ids (an unknown page with an empty list).
void servePages(StateFixture& f, QHash<int, QList<qint64>> pages)
{
    // The handler keeps its own copy of the pages, as it runs after this function has returned. A
    // request without a readable page number counts as page 0 and gets an empty list unless that
    // page is given. Calling servePages again changes the answers for later requests.
    f.service().on("GET", kCharactersPath, [pages](const FakeRequest& request) {
        return FakeResponse::json(charactersAnswer(pages.value(request.queryValue(QStringLiteral("page")).toInt())));
    });
}

// Answers the n-th request of the community list with the n-th scripted answer.
void serveInTurn(StateFixture& f, QList<FakeResponse> answers)
{
    // The counter is shared through a pointer, so it keeps counting from one request to the next
    // and would do so even if the handler were copied. Answers are handed out in the order in
    // which requests arrive, whatever their delays, and once the script is used up the list is
    // empty.
    auto next = std::make_shared<int>(0);
    f.service().on("GET", kCharactersPath, [answers, next](const FakeRequest&) {
        return answers.value((*next)++, FakeResponse::json(charactersAnswer({})));
    });
}

// The delay decides which of several waiting answers comes first. The tests pair 100 ms with 600
// ms to leave a wide gap between the two.
FakeResponse delayed(const QList<qint64>& ids, int delayMs)
{
    FakeResponse response = FakeResponse::json(charactersAnswer(ids));
    response.withHeadDelay(delayMs);
    return response;
}

// Answers with a single category entry; the label lets a test tell one set of filters from
// another.
void serveFilters(StateFixture& f, const QString& label)
{
    f.service().on("GET", QStringLiteral("/community/filters"),
                   FakeResponse::json({{"data", {{{"key", "category"}, {"label", label}}}}}));
}

// An empty list is a valid answer: the posts then count as loaded although there are none.
void servePosts(StateFixture& f)
{
    f.service().on("GET", QStringLiteral("/community/posts"), FakeResponse::json({{"data", Json::array()}}));
}

} // namespace

// The list is guarded by numbers: a refresh takes a new one, and an answer is applied only while
// its number is still the current one. Several tests below start a load, change something while it
// waits and then run it to its end to check this.
class TestAppStateCommunity : public QObject {
    Q_OBJECT
private slots:
    void pagesLoadUntilAShortPage()
    {
        StateFixture f;
        serveFilters(f, QStringLiteral("分类"));
        // Page 2 repeats three characters of page 1 and is short: the end of the list.
        servePages(f, {{1, range(1, 10)}, {2, range(8, 16)}});
        AppState& state = f.state();

        runTask(state.refreshCommunityCharacters());
        QCOMPARE(idsOf(state.communityCharacters), range(1, 10));
        QCOMPARE(state.communityPage, 1);
        QVERIFY(state.communityHasMore);
        QVERIFY(!state.communityLoading);
        QVERIFY(state.communityFiltersLoaded);
        QCOMPARE(state.communityFilterEntries.size(), 1);
        // One notification when loading starts and one when it ends.
        QCOMPARE(f.notifications(), 2);
        // Kept as a copy, since the list returned by requestsTo is a temporary.
        const FakeRequest first = f.service().requestsTo(kCharactersPath).last();
        QCOMPARE(first.queryValue(QStringLiteral("page")), QStringLiteral("1"));
        QCOMPARE(first.queryValue(QStringLiteral("limit")), QStringLiteral("10"));
        QCOMPARE(first.queryValue(QStringLiteral("sort")), QStringLiteral("latest"));
        // An empty search text is left out of the request altogether and not sent as an empty
        // value.
        QVERIFY(!first.hasQueryItem(QStringLiteral("query")));

        f.resetNotifications();
        runTask(state.loadMoreCommunityCharacters());
        QCOMPARE(idsOf(state.communityCharacters), range(1, 16));
        QCOMPARE(state.communityPage, 2);
        QVERIFY(!state.communityHasMore);
        QVERIFY(!state.communityLoading);
        QCOMPARE(f.notifications(), 2);

        // Nothing is left to load: no request, no notification.
        f.service().clearLog();
        runTask(state.loadMoreCommunityCharacters());
        QVERIFY(f.service().requestsTo(kCharactersPath).isEmpty());
        // The count was not reset after the page load, so it is still the two from before.
        QCOMPARE(f.notifications(), 2);

        // A later refresh starts over at page 1 without asking for the filters again.
        runTask(state.refreshCommunityCharacters());
        QCOMPARE(idsOf(state.communityCharacters), range(1, 10));
        QCOMPARE(state.communityPage, 1);
        QVERIFY(state.communityHasMore);
        QVERIFY(f.service().requestsTo(QStringLiteral("/community/filters")).isEmpty());
        // The argument forces the filters to be fetched again although they are already loaded.
        runTask(state.refreshCommunityCharacters(true));
        QCOMPARE(f.service().requestsTo(QStringLiteral("/community/filters")).size(), 1);
    }

    void queryFiltersAndSortShapeEveryRequest()
    {
        StateFixture f;
        serveFilters(f, QStringLiteral("分类"));
        servePages(f, {{1, range(1, 10)}, {2, range(11, 12)}});
        AppState& state = f.state();

        // Changing the query starts a refresh by itself, which is why no separate call is made
        // before page 2 is loaded. The blanks and the line break around the search text are cut
        // off before it is stored or sent.
        runTask(state.updateCommunityQuery({QStringLiteral("校园"), QStringLiteral("奇幻")}, QStringLiteral("  猫娘 \n"),
                                           QStringLiteral("hottest"), {QStringLiteral("治愈")}));
        QCOMPARE(state.communityQuery, QStringLiteral("猫娘"));
        QCOMPARE(state.communitySort, QStringLiteral("hottest"));
        QCOMPARE(state.communityCategories, (QSet<QString>{QStringLiteral("奇幻"), QStringLiteral("校园")}));
        QCOMPARE(state.communityTags, (QSet<QString>{QStringLiteral("治愈")}));
        runTask(state.loadMoreCommunityCharacters());
        QCOMPARE(idsOf(state.communityCharacters), range(1, 12));

        const QList<FakeRequest> requests = f.service().requestsTo(kCharactersPath);
        QCOMPARE(requests.size(), 2);
        // Page 2 has to carry the same query, sort order and filters as page 1, or it would
        // continue a different list.
        for (int i = 0; i < 2; ++i) {
            const FakeRequest& request = requests.at(i);
            QCOMPARE(request.queryValue(QStringLiteral("page")), QString::number(i + 1));
            QCOMPARE(request.queryValue(QStringLiteral("query")), QStringLiteral("猫娘"));
            QCOMPARE(request.queryValue(QStringLiteral("sort")), QStringLiteral("hottest"));
            // A QSet keeps no order of its own, so the names have to be put in a fixed order for
            // this text to be the same on each run. The test passes them the other way round.
            QCOMPARE(request.queryValue(QStringLiteral("categories")), QStringLiteral("奇幻,校园"));
            QCOMPARE(request.queryValue(QStringLiteral("tags")), QStringLiteral("治愈"));
        }
    }

    void emptyAnswersEndPaging()
    {
        StateFixture f;
        serveFilters(f, QStringLiteral("分类"));
        servePages(f, {{1, range(1, 10)}});
        AppState& state = f.state();
        runTask(state.refreshCommunityCharacters());

        // An empty later page advances the page and ends paging; the list stays.
        runTask(state.loadMoreCommunityCharacters());
        QCOMPARE(state.communityPage, 2);
        QVERIFY(!state.communityHasMore);
        QCOMPARE(idsOf(state.communityCharacters), range(1, 10));

        // An empty first page empties the list.
        servePages(f, {});
        // The new query starts again at page 1, which brings the page number back from 2.
        runTask(state.updateCommunityQuery({}, QStringLiteral("无人"), QStringLiteral("latest"), {}));
        QVERIFY(state.communityCharacters.isEmpty());
        QCOMPARE(state.communityPage, 1);
        QVERIFY(!state.communityHasMore);
    }

    void failedRequestsKeepWhatIsShown()
    {
        StateFixture f;
        serveFilters(f, QStringLiteral("分类"));
        servePages(f, {{1, range(1, 10)}});
        AppState& state = f.state();
        runTask(state.refreshCommunityCharacters());
        // Kept from before the failures, to show at the end that the failed refresh did not empty
        // the filters.
        const QList<Json> filters = state.communityFilterEntries;

        f.service().on("GET", kCharactersPath, FakeResponse::json({{"message", "服务繁忙"}}, 500));
        f.service().on("GET", QStringLiteral("/community/filters"), FakeResponse::json({{"message", "服务繁忙"}}, 500));

        // A failed page reports itself; the page number, paging and the list stay.
        f.resetNotifications();
        // The task's result tells the caller that the page failed. The page number must not move
        // on, or the retry below would ask for page 3 and leave out 11 to 20.
        QVERIFY(!runTask(state.loadMoreCommunityCharacters()));
        QCOMPARE(state.communityPage, 1);
        QVERIFY(state.communityHasMore);
        QVERIFY(!state.communityLoading);
        QCOMPARE(idsOf(state.communityCharacters), range(1, 10));
        QCOMPARE(f.notifications(), 2);

        // The next call asks for the same page again and appends it once it is answered.
        servePages(f, {{1, range(1, 10)}, {2, range(11, 20)}});
        f.service().clearLog();
        QVERIFY(runTask(state.loadMoreCommunityCharacters()));
        QCOMPARE(f.service().requestsTo(kCharactersPath).size(), 1);
        QCOMPARE(f.service().requestsTo(kCharactersPath).first().queryValue(QStringLiteral("page")),
                 QStringLiteral("2"));
        QCOMPARE(state.communityPage, 2);
        QVERIFY(state.communityHasMore);
        QCOMPARE(idsOf(state.communityCharacters), range(1, 20));
        f.service().on("GET", kCharactersPath, FakeResponse::json({{"message", "服务繁忙"}}, 500));

        // A failed refresh keeps the list and the filters it had, and ends loading.
        runTask(state.refreshCommunityCharacters(true));
        QCOMPARE(idsOf(state.communityCharacters), range(1, 20));
        QCOMPARE(state.communityFilterEntries, filters);
        QVERIFY(state.communityFiltersLoaded);
        // A failed refresh ends paging, while the failed page load above left it open so that it
        // could be tried again.
        QVERIFY(!state.communityHasMore);
        QVERIFY(!state.communityLoading);
    }

    void onlyTheLatestRefreshApplies()
    {
        StateFixture f;
        serveFilters(f, QStringLiteral("分类"));
        AppState& state = f.state();
        // With the filters loaded beforehand, neither refresh has to fetch them, and the
        // notifications counted below come from the list alone.
        runTask(state.ensureCommunityFiltersLoaded());
        // The older refresh is answered first.
        serveInTurn(f, {delayed({1}, 100), delayed({2}, 600)});

        auto older = state.refreshCommunityCharacters();
        auto newer = state.refreshCommunityCharacters();
        // The newer refresh holds the current number from the moment it starts, well before its
        // answer arrives.
        QCOMPARE(state.communityListGeneration, state.communityRefreshToken);
        const int started = f.notifications();

        runTask(std::move(older));
        QVERIFY(state.communityCharacters.isEmpty());
        // The flag now belongs to the newer refresh. If the older one cleared it, the list would
        // look finished while its answer is still on the way.
        QVERIFY(state.communityLoading);
        QCOMPARE(f.notifications(), started);

        runTask(std::move(newer));
        QCOMPARE(idsOf(state.communityCharacters), QList<qint64>{2});
        QVERIFY(!state.communityLoading);
        QCOMPARE(f.notifications(), started + 1);
    }

    void aRefreshDropsTheWaitingPage()
    {
        StateFixture f;
        serveFilters(f, QStringLiteral("分类"));
        AppState& state = f.state();
        // The answers go to the first refresh, the page load and the second refresh, in that
        // order. A request sent by the skipped load would use up the third answer and shift the
        // rest.
        serveInTurn(f, {delayed(range(1, 10), 0), delayed(range(11, 20), 100), delayed(range(31, 35), 600)});
        runTask(state.refreshCommunityCharacters());

        auto paging = state.loadMoreCommunityCharacters();
        QVERIFY(state.communityLoading);
        // A page load never starts while another load runs.
        runTask(state.loadMoreCommunityCharacters());

        // A refresh, unlike a page load, may start while another load runs. It makes the waiting
        // page outdated, so 11 to 20 are not appended and the page number stays at 1.
        auto refreshing = state.refreshCommunityCharacters();
        runTask(std::move(paging));
        QCOMPARE(idsOf(state.communityCharacters), range(1, 10));
        QCOMPARE(state.communityPage, 1);
        QVERIFY(state.communityLoading);

        runTask(std::move(refreshing));
        QCOMPARE(idsOf(state.communityCharacters), range(31, 35));
        QVERIFY(!state.communityLoading);
        // Five characters are fewer than a full page, so nothing more is expected.
        QVERIFY(!state.communityHasMore);
        // The refresh, the one page load and the second refresh; the skipped load sent nothing.
        QCOMPARE(f.service().requestsTo(kCharactersPath).size(), 3);
    }

    void aRefreshBegunBeforeAResetNeverApplies()
    {
        StateFixture f;
        serveFilters(f, QStringLiteral("分类"));
        AppState& state = f.state();
        runTask(state.ensureCommunityFiltersLoaded());
        serveInTurn(f, {delayed({1}, 100), delayed({2}, 600)});

        auto beforeReset = state.refreshCommunityCharacters();
        const int numberBefore = state.communityListGeneration;
        state.resetCommunityState();
        // The reset moves the number on and does not set it back. If it began again from the
        // start, the next refresh could get the number of the one still waiting, and the old
        // answer with character 1 would be accepted.
        QVERIFY(state.communityListGeneration > numberBefore);
        QCOMPARE(state.communityRefreshToken, state.communityListGeneration);
        QVERIFY(!state.communityLoading);

        // The first refresh after the reset must not share a number with the older one.
        auto afterReset = state.refreshCommunityCharacters();
        runTask(std::move(beforeReset));
        QVERIFY(state.communityCharacters.isEmpty());
        // The old refresh, finishing first, must leave the loading flag of the new one as it is.
        QVERIFY(state.communityLoading);

        runTask(std::move(afterReset));
        QCOMPARE(idsOf(state.communityCharacters), QList<qint64>{2});
        QVERIFY(!state.communityLoading);
    }

    void answersForAnotherAccountOrADisposedStateAreDropped()
    {
        StateFixture f;
        // The sign-in routes have to be in place before signIn is called.
        f.serveBootstrapRoutes();
        f.signIn(7);
        serveFilters(f, QStringLiteral("分类"));
        AppState& state = f.state();
        runTask(state.ensureCommunityFiltersLoaded());
        auto gate = std::make_shared<FakeGate>();
        // The gate holds the first answer until the account has changed; the second is for the
        // refresh that is disposed of below.
        serveInTurn(f, {FakeResponse::json(charactersAnswer({1})).heldBy(gate), delayed({2}, 100)});

        auto refreshing = state.refreshCommunityCharacters();
        // Makes sure the request was sent for account 7 before the account changes.
        QTRY_COMPARE(f.service().requestsTo(kCharactersPath).size(), 1);
        f.signOut();
        f.signIn(8);
        gate->open();
        runTask(std::move(refreshing));
        QVERIFY(state.communityCharacters.isEmpty());
        QVERIFY(!state.communityLoading);

        // After dispose the waiting refresh touches nothing, not even its loading flag.
        auto afterDispose = state.refreshCommunityCharacters();
        // The object still exists after dispose, so its fields can be read. The flag stays true
        // because the refresh set it when it started and no longer clears it.
        state.dispose();
        runTask(std::move(afterDispose));
        QVERIFY(state.communityCharacters.isEmpty());
        QVERIFY(state.communityLoading);
    }

    // 全部 stands for no restriction and gives an empty set; another name becomes the only one
    // selected.
    void homeCategoryFilter_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<QSet<QString>>("selected");
        QTest::newRow("all") << QStringLiteral("全部") << QSet<QString>{};
        QTest::newRow("one") << QStringLiteral("奇幻") << QSet<QString>{QStringLiteral("奇幻")};
    }

    void homeCategoryFilter()
    {
        QFETCH(QString, category);
        QFETCH(QSet<QString>, selected);
        StateFixture f;
        // Two categories are chosen beforehand, so the test shows that the new choice replaces
        // them and is not added to them.
        f.state().selectedHomeCategories = {QStringLiteral("校园"), QStringLiteral("科幻")};
        f.state().updateCategory(category);
        QCOMPARE(f.state().selectedCategories(), selected);
        QCOMPARE(f.notifications(), 1);
    }

    void ensureDataLoadsWhatIsMissingOnce()
    {
        StateFixture f;
        serveFilters(f, QStringLiteral("分类"));
        servePosts(f);
        servePages(f, {{1, range(1, 3)}});
        AppState& state = f.state();

        runTask(state.ensureCommunityDataLoaded());
        QCOMPARE(f.service().requestsTo(QStringLiteral("/community/filters")).size(), 1);
        QCOMPARE(f.service().requestsTo(QStringLiteral("/community/posts")).size(), 1);
        QCOMPARE(f.service().requestsTo(kCharactersPath).size(), 1);
        QCOMPARE(idsOf(state.communityCharacters), range(1, 3));
        QVERIFY(state.communityPostsLoaded);

        // With characters listed and everything loaded nothing is fetched again.
        f.service().clearLog();
        runTask(state.ensureCommunityDataLoaded());
        QVERIFY(f.service().requests().isEmpty());

        // With characters listed but nothing else: filters and posts once each, no characters.
        state.communityFiltersLoaded = false;
        state.communityPostsLoaded = false;
        runTask(state.ensureCommunityDataLoaded());
        QCOMPARE(f.service().requestsTo(QStringLiteral("/community/filters")).size(), 1);
        QCOMPARE(f.service().requestsTo(QStringLiteral("/community/posts")).size(), 1);
        QVERIFY(f.service().requestsTo(kCharactersPath).isEmpty());
    }

    void failedPostsAndFiltersAreAskedForAgain()
    {
        StateFixture f;
        f.service().on("GET", QStringLiteral("/community/posts"), FakeResponse::json({{"message", "坏了"}}, 500));
        f.service().on("GET", QStringLiteral("/community/filters"), FakeResponse::json({{"message", "坏了"}}, 500));
        AppState& state = f.state();

        // A failure is not passed on to the caller and sends no notification. The flag stays
        // false, and that is what makes the next call try again.
        runTask(state.ensureCommunityPostsLoaded());
        runTask(state.ensureCommunityFiltersLoaded());
        QVERIFY(!state.communityPostsLoaded);
        QVERIFY(!state.communityFiltersLoaded);
        QCOMPARE(f.notifications(), 0);

        servePosts(f);
        serveFilters(f, QStringLiteral("标签"));
        runTask(state.ensureCommunityPostsLoaded());
        runTask(state.ensureCommunityFiltersLoaded());
        QVERIFY(state.communityPostsLoaded);
        // Reading with value(0) gives a default entry if the list is empty, so the comparison
        // fails cleanly and does not read past the end.
        QCOMPARE(state.communityFilterEntries.value(0), (Json{{"key", "category"}, {"label", "标签"}}));
        // Each of the two successful loads notifies once.
        QCOMPARE(f.notifications(), 2);

        // Loaded posts are fetched again only when forced.
        f.service().clearLog();
        runTask(state.ensureCommunityPostsLoaded());
        QVERIFY(f.service().requests().isEmpty());
        runTask(state.ensureCommunityPostsLoaded(true));
        QCOMPARE(f.service().requestsTo(QStringLiteral("/community/posts")).size(), 1);
    }
};

// Unlike the guiless variant, this main creates a GUI or widgets application when the test is
// built with those modules. The moc include after it supplies the meta-object code for the class
// defined above.
QTEST_MAIN(TestAppStateCommunity)
#include "test_app_state_community.moc"
