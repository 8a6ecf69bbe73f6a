// The profile centre page offscreen against the fake service: each centre key's areas
// and loads, the service's centre replacing the built-in one, the guarded runner, the
// dialogs with their failures, and the two character grids.

#include "centre_rig.h"
#include "support/task_runner.h"

#include "screens/profile_center/profile_center_characters.h"
#include "screens/profile_center/profile_center_widgets.h"
#include "screens/profile_center/profile_character_detail_screen.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>

using namespace korvel;
using namespace korvel::centre;
using namespace korvel::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// Callers compare the whole list, so an extra, absent or reordered heading fails the test, not
// just a wrong text.
QStringList sectionTitles(const QWidget* page)
{
    return shownTexts(page, u"section-title"_s);
}

// The cards of the named grid, none while the grid is not shown.
QList<MiniCharacterCard*> gridCards(const QWidget* page, const QString& name)
{
    // The cast gives null both when no such widget is shown and when the name belongs to another
    // class. Callers then get an empty list, so they can poll the size with QTRY_COMPARE while the
    // page is still loading.
    auto* grid = qobject_cast<CharacterGrid*>(shownChild(page, name));
    return grid ? grid->cards() : QList<MiniCharacterCard*>{};
}

// Hands back the fixture's character as it stands, with no fields added. A test that needs a
// fuller record sets the field on its own copy, as the editor test does with the description.
Json characterWithDetails(qint64 id, const QString& name)
{
    Json c = StateFixture::characterJson(id, name);
    return c;
}

} // namespace

// Each test builds its own CentreRig, so service answers, state and messages don't leak from one
// test to the next. The usual order is to register the answers, open the page, then look. Answers
// registered after opening apply to later requests. Results that depend on an answer or a rebuild
// are polled with the QTRY macros, while plain QCOMPARE and QVERIFY mark what must hold at that
// very moment.
class TestProfileCenterScreen : public QObject {
    Q_OBJECT
private slots:
    // Waits that were cut off when a test's window went away resume here and end.
    void cleanup() { QTest::qWait(0); }

    // Qt Test pairs this with the test of the same name without the suffix and runs that once per
    // row. Sections must match exactly and in order, widgets need only be shown, and an empty
    // loaded path means that no request is checked for the row.
    void eachKeyShowsItsAreasAndLoadsItsData_data()
    {
        // The column names and types must agree with the QFETCH lines of the test, and each row
        // streams its values in this order.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("sections");
        QTest::addColumn<QStringList>("widgets");
        QTest::addColumn<QString>("loaded");
        QTest::newRow("membership") << u"membership"_s << u"会员中心"_s << QStringList{u"充值记录"_s}
                                    << QStringList{u"recharge-hero"_s, u"cdk-button"_s, u"recharge-package-list"_s}
                                    << u"/profile/insights"_s;
        QTest::newRow("points") << u"points"_s << u"积分中心"_s << QStringList{u"积分明细"_s}
                                << QStringList{u"point-balance"_s, u"empty-records"_s} << u"/profile/insights"_s;
        QTest::newRow("ambassador") << u"ambassador"_s << u"邀请奖励"_s << QStringList{u"推广记录"_s}
                                    << QStringList{u"promotion-button"_s, u"promotion-code-button"_s, u"ambassador-pills"_s}
                                    << u"/profile/insights"_s;
        // The empty section list is a check too: this page must show no section heading once its
        // characters have loaded. The test on a failed load relies on the contrast, as a heading
        // appears there.
        QTest::newRow("characters") << u"characters"_s << u"我的角色"_s << QStringList{}
                                    << QStringList{u"creation-card"_s, u"my-characters"_s} << u"/profile/characters"_s;
        QTest::newRow("support") << u"support"_s << u"人工客服"_s << QStringList{u"我的工单"_s}
                                 << QStringList{u"support-ticket-button"_s, u"support-chat-button"_s, u"support-tickets"_s}
                                 << u"/profile/support-tickets"_s;
        QTest::newRow("activity") << u"activity-center"_s << u"推广活动"_s << QStringList{u"活动说明"_s}
                                  << QStringList{u"static-pill"_s} << u"/activity-center"_s;
        // No path is given because the liked cards come from the characters already in the state,
        // which the test fills before opening the page.
        QTest::newRow("likes") << u"likes"_s << u"点赞记录"_s << QStringList{u"点赞角色"_s}
                               << QStringList{u"liked-characters"_s} << QString();
        // A key with neither a built-in centre nor one from the service falls back to a general
        // title and the empty-data panel.
        QTest::newRow("unknown") << u"mystery"_s << u"详情"_s << QStringList{} << QStringList{u"empty-data"_s} << QString();
    }
    void eachKeyShowsItsAreasAndLoadsItsData()
    {
        QFETCH(QString, key);
        QFETCH(QString, title);
        QFETCH(QStringList, sections);
        QFETCH(QStringList, widgets);
        QFETCH(QString, loaded);
        CentreRig rig;
        FakeService& service = rig.h.fixture.service();
        // The answers are registered for each row, whatever its key, and before the page opens, so
        // that its first load already finds them.
        service.on("GET", u"/profile/characters"_s,
                   FakeResponse::json({{"data", Json::array({characterWithDetails(3, u"阿青"_s)})}}));
        service.on("GET", u"/profile/support-tickets"_s,
                   FakeResponse::json({{"data", Json::array({supportTicketJson(1, u"充值未到账"_s)})}}));
        Json liked = StateFixture::characterJson(9, u"被赞"_s);
        // The flag is what makes the character count as liked. It goes straight into the state, so
        // the likes row gets its one card without a request.
        liked["liked"] = true;
        rig.h.fixture.state().characters = {Character::fromJson(liked)};

        ProfileCenterScreen* page = rig.open(key);
        QCOMPARE(page->titleLabel()->text(), title);
        if (!loaded.isEmpty())
            QTRY_VERIFY(!rig.requestsTo(loaded).isEmpty());
        // Polled because headings can depend on data that is still on its way. The support row's
        // ticket, for example, arrives only after the page has been built.
        QTRY_COMPARE(sectionTitles(page), sections);
        for (const QString& name : widgets)
            QTRY_VERIFY2(shownChild(page, name), qPrintable(name));
        // The user's own characters come from the service, so this waits for the card. The liked
        // one was in the state before the page opened, so the check after it needs no wait.
        if (key == u"characters")
            QTRY_COMPARE(gridCards(page, u"my-characters"_s).size(), 1);
        if (key == u"likes")
            QCOMPARE(gridCards(page, u"liked-characters"_s).size(), 1);
        // Only the unknown key shows the empty-data panel.
        QCOMPARE(bool(shownChild(page, u"empty-data"_s)), key == u"mystery");
    }

    void serviceCentreWinsAndHidesLabelsItsWidgetsShow()
    {
        CentreRig rig;
        rig.h.fixture.service().on(
            "GET", u"/profile/centers"_s,
            FakeResponse::json({{"data",
                                 {{"points",
                                   {{"title", "我的积分"},
                                    {"subtitle", ""},
                                    {"items", {{{"label", "当前积分"}, {"value", "900"}}, {{"label", "签到天数"}, {"value", "3"}}}}}},
                                  {"mystery",
                                   {{"title", "神秘"}, {"subtitle", ""}, {"items", {{{"label", "线索"}, {"value", "1"}}}}}}}}}));
        // Opened with the built-in centre; the points page refreshes the overview, whose
        // centre of the same key takes over the title and items.
        ProfileCenterScreen* points = rig.open(u"points"_s);
        // Must stay a plain check right after opening. Once the event loop runs, the service's
        // answer may replace the built-in title, and the next line waits for exactly that change.
        QCOMPARE(points->titleLabel()->text(), u"积分中心"_s);
        QTRY_COMPARE(points->titleLabel()->text(), u"我的积分"_s);
        // The service sent two items, 当前积分 with 900 and 签到天数 with 3. The first is held back
        // because the points page already shows the balance in a widget of its own, so one label
        // and, below, the one value 3 remain.
        QTRY_COMPARE(shownTexts(points, u"item-label"_s), QStringList{u"签到天数"_s});
        QCOMPARE(shownTexts(points, u"item-description"_s), QStringList{u"积分变化会同步影响聊天与活动权益。"_s});
        QCOMPARE(shownTexts(points, u"item-value"_s), QStringList{u"3"_s});

        // The overview loaded by the points page is still in the state, so this key now has a
        // centre at once and the checks need no polling. That is also why the empty-data panel
        // stays away here, while the same key shows it in the test above.
        ProfileCenterScreen* other = rig.open(u"mystery"_s);
        QCOMPARE(other->titleLabel()->text(), u"神秘"_s);
        // The service's items carry no description. For this key the page makes one from the
        // label, 线索 followed by fixed words, whereas the points page has its own sentence.
        QCOMPARE(shownTexts(other, u"item-description"_s), QStringList{u"线索 的详细内容。"_s});
        QVERIFY(!shownChild(other, u"empty-data"_s));
    }

    void ambassadorOffersBindingOnlyWithoutAnInviter()
    {
        CentreRig rig;
        rig.insights["promotion_config"] = Json{{"invite_reward_points", 88}, {"recharge_rebate_rate", 0.125}};
        // A filled inviter code marks the user as already invited, and this alone takes the
        // binding button away. The reward figures set above only feed the pills.
        rig.insights["summary"]["inviter_invite_code"] = "FRIEND";
        rig.serveInsights();
        ProfileCenterScreen* page = rig.open(u"ambassador"_s);
        QTRY_VERIFY(rig.h.fixture.state().profileInsights.has_value());
        QTRY_VERIFY(!shownChild(page, u"promotion-button"_s));
        // The reward of 88 appears as it is, and the rate 0.125 becomes a percentage with two
        // decimals, 12.50%. The dashes stand where no promotion code is known.
        QTRY_COMPARE(shownTexts(page, u"pill-label"_s),
                     (QStringList{u"邀请码 --"_s, u"邀请奖励 88 积分"_s, u"充值返积分 12.50%"_s}));

        // Without a summary the user does not count as invited.
        CentreRig bare;
        // The failing answer keeps the load from bringing back the summary that the next line
        // clears. With a working answer the page could fill it in and the case would no longer be
        // tested.
        bare.h.fixture.service().on("GET", u"/profile/insights"_s, FakeResponse::empty(500));
        bare.h.fixture.state().profileSummary.reset();
        ProfileCenterScreen* open = bare.open(u"ambassador"_s);
        QVERIFY(shownChild(open, u"promotion-button"_s));
        // value(0) yields an empty string when there are no pills, so the comparison fails cleanly
        // instead of reading past the end of the list.
        QCOMPARE(shownTexts(open, u"pill-label"_s).value(0), u"邀请码 --"_s);
    }

    // Choices made while building follow the window across the breakpoints, and only
    // a crossing builds the page again.
    void layoutFollowsTheWindowAcrossBreakpoints()
    {
        // Starts between the two breakpoints of this test: pills are stacked up to 719 and in a
        // row from 720, and the desktop sizes begin at 1100.
        CentreRig rig(1000);
        ProfileCenterScreen* ambassador = rig.open(u"ambassador"_s);
        QTRY_VERIFY(rig.h.fixture.state().profileInsights.has_value());
        QTRY_VERIFY(shownChild(ambassador, u"ambassador-pills"_s));
        // Looks the pills up anew on each call. Crossing a breakpoint builds the page's content
        // again, so a stored pointer to the row or a pill would be left dangling.
        const auto pillsInRow = [ambassador] {
            return bool(qobject_cast<QHBoxLayout*>(shownChild(ambassador, u"ambassador-pills"_s)->layout()));
        };
        const auto pillHeight = [ambassador] {
            return shownChild<StaticPill>(ambassador, u"static-pill"_s)->minimumHeight();
        };
        QVERIFY(pillsInRow());
        QCOMPARE(pillHeight(), 32);
        // Keeps the content widget's address as a mark of the build. Going from 1000 to 900
        // crosses no breakpoint, so the very same widget must still be there; a rebuild would lose
        // anything the user had typed or scrolled.
        QWidget* built = ambassador->content();
        rig.h.resize(900);
        QCOMPARE(ambassador->content(), built);
        // 719 and 720 are tested as neighbours to pin the edge: the first still stacks the pills,
        // the second already puts them in a row.
        rig.h.resize(719);
        QTRY_VERIFY(!pillsInRow());
        // Checks for a vertical layout explicitly, since the helper's false only says that the
        // layout is not a horizontal one.
        QVERIFY(qobject_cast<QVBoxLayout*>(shownChild(ambassador, u"ambassador-pills"_s)->layout()));
        rig.h.resize(720);
        QTRY_VERIFY(pillsInRow());
        QCOMPARE(pillHeight(), 32);
        // At 1100 only the height changes, from 32 to 36; the row stays. The two breakpoints
        // therefore act independently of each other.
        rig.h.resize(1100);
        QTRY_COMPARE(pillHeight(), 36);
        QVERIFY(pillsInRow());
        // Crossed while another page covered it: the page catches up when shown again.
        rig.h.navigator->push(new QWidget);
        // Lets the push take effect first, so that the resize really reaches a page that is
        // covered. Resized too early, the page would simply rebuild as in the steps above.
        QCoreApplication::processEvents();
        rig.h.resize(700);
        rig.h.navigator->pop();
        QTRY_VERIFY(!pillsInRow());
        QCOMPARE(pillHeight(), 32);

        // The membership hero takes its wider insets on a desktop window and gives them
        // back below it.
        rig.h.resize(1100);
        ProfileCenterScreen* membership = rig.open(u"membership"_s);
        // Returns -1 while no hero is shown, which happens before the first load and during a
        // rebuild. QTRY_COMPARE can then poll through that gap without touching a null pointer.
        const auto heroInset = [membership] {
            auto* hero = shownChild(membership, u"recharge-hero"_s);
            return hero ? hero->layout()->contentsMargins().left() : -1;
        };
        QTRY_COMPARE(heroInset(), 24);
        // One pixel below the breakpoint the left inset must fall back from 24 to 18, so the wider
        // value cannot stick after a rebuild.
        rig.h.resize(1099);
        QTRY_COMPARE(heroInset(), 18);
    }

    // Takes the runner through a refusal, then a success during which another action is tried.
    // Both go through the CDK dialog, so the page must be free again after the first part for the
    // second to start at all.
    void runnerDropsASecondActionAndReportsFailures()
    {
        CentreRig rig;
        FakeService& service = rig.h.fixture.service();
        ProfileCenterScreen* page = rig.open(u"membership"_s);
        QTRY_VERIFY(!rig.requestsTo(u"/profile/insights"_s).isEmpty());

        // The service refuses an empty code: the runner shows its message after the prefix.
        service.on("POST", u"/profile/redeem-cdk"_s, FakeResponse::json({{"message", "兑换码无效"}}, 400));
        rig.click(shownChild<QPushButton>(page, u"cdk-button"_s));
        auto* dialog = rig.dialog<CentreDialog>();
        QVERIFY(dialog);
        QCOMPARE(dialog->title(), u"兑换 CDK"_s);
        rig.click(dialog->confirmButton());
        // The shown text has three parts: the runner's prefix, the exception's own "Exception: "
        // and the message taken from the service's 400 answer.
        QTRY_COMPARE(rig.h.lastMessage(), u"操作失败：Exception: 兑换码无效"_s);
        // The request went out with an empty code, so the page does not stop an empty field itself
        // and leaves the refusal to the service.
        QCOMPARE(rig.requestsTo(u"/profile/redeem-cdk"_s).value(0).json()["code"].get<std::string>(), "");
        QVERIFY(!page->busyActionKey());

        // A held redeem keeps the page busy: a second guarded action is dropped for good.
        auto gate = std::make_shared<FakeGate>();
        service.on("POST", u"/profile/redeem-cdk"_s,
                   FakeResponse::json({{"data", {{"summary", StateFixture::profileJson(u"小满"_s, 1000)}}}}).heldBy(gate));
        rig.click(shownChild<QPushButton>(page, u"cdk-button"_s));
        // The spaces around the code are deliberate: the last check of this test expects GIFT-1,
        // so the dialog's text must be trimmed before it is sent.
        rig.dialog<CentreDialog>()->findChild<QLineEdit*>(u"cdk-field"_s)->setText(u"  GIFT-1 "_s);
        rig.click(rig.dialog<CentreDialog>()->confirmButton());
        // Waits until the action has really taken the page. Only from then on is a second action
        // refused, so starting it earlier would test nothing. value_or lets the optional key be
        // compared while it is still empty.
        QTRY_COMPARE(page->busyActionKey().value_or(QString()), u"cdk_dialog"_s);
        QVERIFY(shownChild<ActionButton>(page, u"cdk-button"_s)->isBusy());
        int secondRan = 0;
        // Started while cdk_dialog holds the page. Neither the body, which counts its runs, nor
        // the success message 第二个 may show up.
        spawnDetached(page->runAction(u"other"_s,
                                      [&]() -> QCoro::Task<void> {
                                          ++secondRan;
                                          co_return;
                                      },
                                      u"第二个"_s),
                      "second");
        gate->open();
        QTRY_COMPARE(rig.h.lastMessage(), u"CDK 已兑换"_s);
        // The counter is read only after the page is free again, when an action that had been
        // queued rather than dropped could have started.
        QTRY_VERIFY(!page->busyActionKey());
        QCOMPARE(secondRan, 0);
        QVERIFY(!rig.h.messages.contains(u"第二个"_s));
        QCOMPARE(rig.requestsTo(u"/profile/redeem-cdk"_s).last().json()["code"].get<std::string>(), "GIFT-1");
    }

    void successStaysASuccessWhenOnlyTheRefreshFails()
    {
        CentreRig rig;
        ProfileCenterScreen* page = rig.open(u"membership"_s);
        QTRY_VERIFY(!rig.requestsTo(u"/profile/insights"_s).isEmpty());
        // The session starts failing only after the page has opened and asked for its insights.
        // The action below does nothing and so succeeds, which leaves the refresh after it as the
        // one step that can fail.
        rig.h.fixture.service().on("GET", u"/session"_s, FakeResponse::json({{"message", "会话失效"}}, 500));
        spawnDetached(page->runAction(u"k"_s, []() -> QCoro::Task<void> { co_return; }, u"已完成"_s), "action");
        QTRY_VERIFY(!page->busyActionKey());
        // Takes the last two messages to check their order as well: the success comes first, then
        // the failed refresh under its own prefix.
        QCOMPARE(rig.h.messages.mid(rig.h.messages.size() - 2),
                 (QStringList{u"已完成"_s, u"刷新失败：Exception: 会话失效"_s}));
        // The messages are joined because contains on a list matches whole entries, while the
        // prefix is only the start of one.
        QVERIFY(!rig.h.messages.join(u"|"_s).contains(u"操作失败"_s));
    }

    void closingThePageWhileAnActionRunsShowsNothing()
    {
        CentreRig rig;
        auto gate = std::make_shared<FakeGate>();
        rig.h.fixture.service().on("POST", u"/profile/redeem-cdk"_s,
                                   FakeResponse::json({{"message", "no"}}, 400).heldBy(gate));
        ProfileCenterScreen* page = rig.open(u"membership"_s);
        rig.click(shownChild<QPushButton>(page, u"cdk-button"_s));
        rig.click(rig.dialog<CentreDialog>()->confirmButton());
        // The action must be under way before the page is closed, otherwise the pop would come
        // before the request and no late answer would be tested.
        QTRY_VERIFY(page->busyActionKey().has_value());
        // A QPointer turns null when the page is destroyed, so the wait after the pop proves that
        // the page is gone and not merely hidden.
        const QPointer<ProfileCenterScreen> watched(page);
        rig.h.navigator->pop();
        QTRY_VERIFY(!watched);
        // Counted between the page's end and the release of the 400 answer, so a message in the
        // time that follows can only come from the late answer.
        const qsizetype shown = rig.h.messages.size();
        gate->open();
        QTRY_COMPARE(rig.requestsTo(u"/profile/redeem-cdk"_s).size(), 1);
        // That nothing happens cannot be polled for, so a fixed pause gives a leftover
        // continuation time to show a message.
        QTest::qWait(50);
        QCOMPARE(rig.h.messages.size(), shown);
    }

    void closingThePageAbortsItsLoadAndNothingRunsAfter()
    {
        CentreRig rig;
        // Holds the insights answer back so that the page is closed in the middle of its load.
        auto held = std::make_shared<FakeGate>();
        rig.h.fixture.service().on("GET", u"/profile/insights"_s, FakeResponse::json({{"data", rig.insights}}).heldBy(held));
        const QPointer<ProfileCenterScreen> page = rig.open(u"membership"_s);
        QTRY_COMPARE(rig.requestsTo(u"/profile/insights"_s).size(), 1);
        rig.h.navigator->pop();
        QTRY_VERIFY(!page);
        // Closing the page must drop the request itself, and exactly this one. Ignoring the answer
        // when it arrives would not be enough.
        QTRY_COMPARE(rig.h.fixture.service().abandonedRequests().size(), 1);
        QCOMPARE(rig.h.fixture.service().abandonedRequests()[0].path, u"/profile/insights"_s);
        held->open();
        QTest::qWait(50);
        // The released answer must not reach the state, and the loading flag must be reset
        // although the load never finished. A flag left standing would keep telling later pages
        // that a load is running.
        QVERIFY(!rig.h.fixture.state().profileInsights);
        QVERIFY(!rig.h.fixture.state().isLoadingProfileInsights);
        QVERIFY(rig.h.messages.isEmpty());
    }

    void closingAnOwnCharacterDetailAbortsItsEditorLoad()
    {
        CentreRig rig;
        FakeService& service = rig.h.fixture.service();
        service.on("GET", u"/profile/characters"_s,
                   FakeResponse::json({{"data", Json::array({characterWithDetails(3, u"阿青"_s)})}}));
        // The list answers at once while the single character is held, so the test can reach the
        // detail page and then close it during the editor's load.
        auto held = std::make_shared<FakeGate>();
        service.on("GET", u"/characters/3"_s, FakeResponse::json({{"data", characterWithDetails(3, u"阿青"_s)}}).heldBy(held));
        ProfileCenterScreen* mine = rig.open(u"characters"_s);
        QTRY_COMPARE(gridCards(mine, u"my-characters"_s).size(), 1);
        QTest::mouseClick(gridCards(mine, u"my-characters"_s).value(0), Qt::LeftButton, {}, QPoint(20, 150));
        const QPointer<ProfileCharacterDetailScreen> detail =
            qobject_cast<ProfileCharacterDetailScreen*>(rig.h.navigator->topPage());
        QVERIFY(detail && detail->editButton());
        rig.click(detail->editButton());
        // Editing asks for the full character first, and the page is closed only once that request
        // is out.
        QTRY_COMPARE(rig.requestsTo(u"/characters/3"_s).size(), 1);
        rig.h.navigator->pop();
        QTRY_VERIFY(!detail);
        QTRY_COMPARE(service.abandonedRequests().size(), 1);
        QCOMPARE(service.abandonedRequests()[0].path, u"/characters/3"_s);
        held->open();
        QTest::qWait(50);
        // No editor opened after the page went away.
        QCOMPARE(rig.h.navigator->topPage(), mine);
    }

    void rechargeTabSwitchCrossesItsFillOnlyAfterASwitch()
    {
        CentreRig rig;
        ProfileCenterScreen* page = rig.open(u"membership"_s);
        QTRY_VERIFY(shownChild<RechargeTabSwitch>(page, u"recharge-tab-switch"_s));
        // The first build shows the fill at rest, at 1.0, as nobody has switched tabs yet.
        QCOMPARE(shownChild<RechargeTabSwitch>(page, u"recharge-tab-switch"_s)->progress(), 1.0);
        rig.click(shownChild<QPushButton>(page, u"tab-membership"_s));
        QTRY_COMPARE(page->rechargeTab(), u"membership"_s);
        QTRY_VERIFY(shownChild(page, u"membership-plan-list"_s));
        // Guarded because a rebuild may delete the switch while the test still watches it.
        const QPointer<RechargeTabSwitch> moving = shownChild<RechargeTabSwitch>(page, u"recharge-tab-switch"_s);
        QVERIFY(moving);
        QVERIFY(moving->progress() < 1.0);
        // The move counts as over when the fill arrives or when the switch has been replaced by a
        // rebuild in the meantime; the null test comes first so that progress() is not called on a
        // deleted widget.
        QTRY_VERIFY(!moving || moving->progress() == 1.0);
        // A later build for another reason (the window crossed a breakpoint) shows the switch at rest.
        rig.h.resize(1280);
        // The old switch must be gone before the new one is looked up, or the last check could
        // read the old one, which also stands at 1.0.
        QTRY_VERIFY(!moving);
        QTRY_VERIFY(shownChild<RechargeTabSwitch>(page, u"recharge-tab-switch"_s));
        QCOMPARE(shownChild<RechargeTabSwitch>(page, u"recharge-tab-switch"_s)->progress(), 1.0);
    }

    void cancellingADialogRunsNothing()
    {
        CentreRig rig;
        ProfileCenterScreen* page = rig.open(u"support"_s);
        rig.click(shownChild<QPushButton>(page, u"support-ticket-button"_s));
        QVERIFY(rig.dialog<CentreDialog>());
        rig.click(rig.dialog<CentreDialog>()->cancelButton());
        QTRY_VERIFY(!rig.dialog<CentreDialog>());
        // Dismissing by Escape answers no as well.
        rig.click(shownChild<QPushButton>(page, u"support-ticket-button"_s));
        // The return value says that the navigator used the key. Looking for the dialog afterwards
        // shows it was spent on the dialog.
        QVERIFY(rig.h.navigator->handleEscape());
        QTRY_VERIFY(!rig.dialog<CentreDialog>());
        // Gives an action that was started by mistake time to send its request or show its message
        // before the checks.
        QTest::qWait(30);
        QVERIFY(rig.requestsTo(u"/profile/support-tickets"_s).size() <= 1); // only the page's own load
        QVERIFY(!rig.h.messages.join(u"|"_s).contains(u"工单已提交"_s));
    }

    void supportDialogSendsTheDefaultCategoryAndTrimmedFields()
    {
        CentreRig rig;
        FakeService& service = rig.h.fixture.service();
        service.on("POST", u"/profile/support-tickets"_s, FakeResponse::json({{"data", supportTicketJson(5, u"t"_s)}}));
        service.on("GET", u"/profile/support-tickets"_s, FakeResponse::json({{"data", Json::array()}}));
        service.on("GET", u"/profile/support-chat"_s, FakeResponse::json(supportWorkspaceAnswer(nullptr)));
        ProfileCenterScreen* page = rig.open(u"support"_s);
        rig.click(shownChild<QPushButton>(page, u"support-ticket-button"_s));
        auto* dialog = rig.dialog<CentreDialog>();
        // The box shows the Chinese label, but the request carries the code behind it: 通用咨询 goes
        // out as general.
        QCOMPARE(dialog->findChild<QComboBox*>(u"ticket-category"_s)->currentText(), u"通用咨询"_s);
        dialog->findChild<QLineEdit*>(u"ticket-subject-field"_s)->setText(u"  充值未到账 "_s);
        dialog->findChild<QPlainTextEdit*>(u"ticket-content-field"_s)->setPlainText(u"\n昨天充的\n"_s);
        rig.click(dialog->confirmButton());
        QTRY_COMPARE(rig.h.lastMessage(), u"工单已提交，客服页已刷新"_s);
        Json body;
        // Loading the list and creating a ticket use the same path, so the body has to be picked
        // by method; a GET that came later must not be read in its place.
        for (const FakeRequest& r : service.requestsTo(u"/profile/support-tickets"_s))
            if (r.method == "POST")
                body = r.json();
        QCOMPARE(body["category"].get<std::string>(), "general");
        QCOMPARE(body["subject"].get<std::string>(), "充值未到账");
        QCOMPARE(body["content"].get<std::string>(), "昨天充的");
        // The contact field was left alone and is sent as an empty string, not left out. Reading a
        // string from an absent key would throw here.
        QCOMPARE(body["contact"].get<std::string>(), "");
    }

    // Typed and sent as a user would: a sent reply leaves an empty box behind (a second
    // press sends nothing), a refused one keeps its text, a blank one sends nothing.
    void ticketReplyBoxClearsOnlyWhatWasSent()
    {
        CentreRig rig;
        FakeService& service = rig.h.fixture.service();
        service.on("GET", u"/profile/support-tickets"_s,
                   FakeResponse::json({{"data", Json::array({supportTicketJson(1, u"充值未到账"_s)})}}));
        service.on("GET", u"/profile/support-chat"_s, FakeResponse::json(supportWorkspaceAnswer(nullptr)));
        const QString repliesPath = u"/profile/support-tickets/1/messages"_s;
        ProfileCenterScreen* page = rig.open(u"support"_s);
        QTRY_VERIFY(!rig.h.fixture.state().supportTickets.isEmpty());
        QTRY_VERIFY(shownChild<QPlainTextEdit>(page, u"ticket-reply-field"_s));
        // Both helpers search the page again on each call, as a rebuilt ticket list brings a new
        // box and button and the old pointers would dangle.
        const auto field = [page] { return shownChild<QPlainTextEdit>(page, u"ticket-reply-field"_s); };
        const auto send = [page] { return shownChild<QPushButton>(page, u"ticket-reply-send"_s); };

        // Blank: nothing is sent and the box keeps what it holds.
        QTest::keyClicks(field(), u"   "_s);
        QTest::mouseClick(send(), Qt::LeftButton);
        // A fixed wait, because a request that must not happen gives nothing to poll for.
        QTest::qWait(30);
        QVERIFY(rig.requestsTo(repliesPath).isEmpty());

        // Refused: the message follows the prefix and the typed text stays.
        field()->clear();
        service.on("POST", repliesPath, FakeResponse::json({{"message", "工单已关闭"}}, 400));
        QTest::keyClicks(field(), u"still waiting"_s);
        QTest::mouseClick(send(), Qt::LeftButton);
        QTRY_COMPARE(rig.h.lastMessage(), u"发送失败：Exception: 工单已关闭"_s);
        // The button comes back only when the send has ended, so the text is read after the page
        // has decided whether to keep it.
        QTRY_VERIFY(send()->isEnabled());
        QCOMPARE(field()->toPlainText(), u"still waiting"_s);
        QCOMPARE(rig.requestsTo(repliesPath).size(), 1);

        // Sent: the ticket comes back answered, the list is rebuilt, the box is empty.
        Json answered = supportTicketJson(1, u"充值未到账"_s);
        answered["messages"] = Json::array({{{"sender_role", "user"}, {"content", "still waiting, please"}}});
        service.on("POST", repliesPath, FakeResponse::json({{"data", answered}}));
        // Typed onto the kept text: "still waiting" plus ", please" gives the full sentence
        // checked in the request below. It fails if the refusal cleared the box or moved the
        // cursor from the end.
        QTest::keyClicks(field(), u", please"_s);
        QTest::mouseClick(send(), Qt::LeftButton);
        QTRY_COMPARE(shownTexts(page, u"ticket-message-content"_s), QStringList{u"still waiting, please"_s});
        // Two requests so far, the refused one and this one. The blank attempt added none, and the
        // press on the emptied box below must leave the count at two.
        QCOMPARE(rig.requestsTo(repliesPath).size(), 2);
        QCOMPARE(rig.requestsTo(repliesPath).last().json()["content"].get<std::string>(), "still waiting, please");
        QTRY_VERIFY(send()->isEnabled());
        QCOMPARE(field()->toPlainText(), QString());
        QTest::mouseClick(send(), Qt::LeftButton);
        QTest::qWait(30);
        QCOMPARE(rig.requestsTo(repliesPath).size(), 2);
        // A later rebuild of the page does not bring the sent text back either.
        runTask(rig.h.fixture.state().loadSupportTickets());
        QTRY_VERIFY(field());
        QCOMPARE(field()->toPlainText(), QString());
    }

    void refusedTicketIsReportedAndTheListStays()
    {
        CentreRig rig;
        FakeService& service = rig.h.fixture.service();
        service.on("GET", u"/profile/support-tickets"_s,
                   FakeResponse::json({{"data", Json::array({supportTicketJson(1, u"充值未到账"_s)})}}));
        service.on("GET", u"/profile/support-chat"_s, FakeResponse::json(supportWorkspaceAnswer(nullptr)));
        service.on("POST", u"/profile/support-tickets"_s, FakeResponse::json({{"message", "问题描述不能为空"}}, 422));
        ProfileCenterScreen* page = rig.open(u"support"_s);
        QTRY_COMPARE(shownTexts(page, u"ticket-subject"_s), QStringList{u"充值未到账"_s});
        // Taken once the first list is on screen. GET and POST share this path, so the later count
        // of one more can be put down to the refused post.
        const qsizetype loads = rig.requestsTo(u"/profile/support-tickets"_s).size();
        rig.click(shownChild<QPushButton>(page, u"support-ticket-button"_s));
        rig.dialog<CentreDialog>()->findChild<QLineEdit*>(u"ticket-subject-field"_s)->setText(u"无法登录"_s);
        rig.click(rig.dialog<CentreDialog>()->confirmButton());
        QTRY_COMPARE(rig.h.lastMessage(), u"操作失败：Exception: 问题描述不能为空"_s);
        // The dialog is closed although the service refused, so the failure reaches the user
        // through the message alone.
        QVERIFY(!rig.dialog<CentreDialog>());
        QTRY_VERIFY(!page->busyActionKey());
        QVERIFY(!shownChild<ActionButton>(page, u"support-ticket-button"_s)->isBusy());
        QVERIFY(!rig.h.messages.join(u"|"_s).contains(u"工单已提交"_s));
        // Only the refused post went out: no refresh, the shown tickets stay.
        QCOMPARE(rig.requestsTo(u"/profile/support-tickets"_s).size(), loads + 1);
        QCOMPARE(shownTexts(page, u"ticket-subject"_s), QStringList{u"充值未到账"_s});
    }

    void refusedDeleteKeepsTheCharacter()
    {
        CentreRig rig;
        FakeService& service = rig.h.fixture.service();
        service.on("GET", u"/profile/characters"_s,
                   FakeResponse::json({{"data", Json::array({characterWithDetails(3, u"阿青"_s)})}}));
        // Only the delete is refused; the list still answers with the character, so state and grid
        // have to agree on one card afterwards.
        service.on("DELETE", u"/profile/characters/3"_s, FakeResponse::json({{"message", "角色正在审核中"}}, 409));
        ProfileCenterScreen* page = rig.open(u"characters"_s);
        QTRY_COMPARE(gridCards(page, u"my-characters"_s).size(), 1);
        rig.click(shownChild<QPushButton>(gridCards(page, u"my-characters"_s).value(0), u"card-delete"_s));
        rig.click(rig.dialog<CentreDialog>()->confirmButton());
        QTRY_COMPARE(rig.h.lastMessage(), u"操作失败：Exception: 角色正在审核中"_s);
        QTRY_VERIFY(!page->busyActionKey());
        QVERIFY(!rig.h.messages.contains(u"角色已删除"_s));
        QCOMPARE(rig.requestsTo(u"/profile/characters/3"_s).size(), 1);
        QCOMPARE(rig.h.fixture.state().myCharacters.size(), 1);
        QCOMPARE(gridCards(page, u"my-characters"_s).size(), 1);
        // The button of the surviving card must work again, so that the user can retry after the
        // refusal.
        QVERIFY(shownChild<QPushButton>(gridCards(page, u"my-characters"_s).value(0), u"card-delete"_s)->isEnabled());
    }

    void refusedOwnInviteCodeShowsThePreviousOneAgain()
    {
        CentreRig rig;
        // Changed before serveInsights is called, as the page takes its code from that answer. The
        // pill with OLD1 confirms that it has arrived.
        rig.insights["summary"]["promotion_code"] = "OLD1";
        rig.serveInsights();
        rig.h.fixture.service().on("POST", u"/profile"_s, FakeResponse::json({{"message", "邀请码已被占用"}}, 409));
        ProfileCenterScreen* page = rig.open(u"ambassador"_s);
        QTRY_VERIFY(rig.h.fixture.state().profileInsights.has_value());
        QTRY_VERIFY(shownTexts(page, u"pill-label"_s).contains(u"邀请码 OLD1"_s));
        rig.click(shownChild<QPushButton>(page, u"promotion-code-button"_s));
        auto* field = rig.dialog<CentreDialog>()->findChild<QLineEdit*>(u"promotion-code-field"_s);
        // The dialog starts from the current code, so the user edits it instead of typing it from
        // nothing.
        QCOMPARE(field->text(), u"OLD1"_s);
        field->setText(u" NEW-2 "_s);
        rig.click(rig.dialog<CentreDialog>()->confirmButton());
        QTRY_COMPARE(rig.h.lastMessage(), u"操作失败：Exception: 邀请码已被占用"_s);
        QCOMPARE(rig.requestsTo(u"/profile"_s).last().json()["promotion_code"].get<std::string>(), "NEW-2");
        // The request carried the trimmed NEW-2, yet after the refusal the state must hold OLD1,
        // or the page would show a code the service does not know as the user's.
        QCOMPARE(rig.h.fixture.state().profileSummary->promotionCode, u"OLD1"_s);
    }

    void inviteExplanationFallsBackToTheBuiltInText()
    {
        CentreRig rig;
        // A description of nothing but spaces counts as none, so the dialog shows the built-in
        // note and not a blank line.
        rig.insights["promotion_config"] = Json{{"description", "   "}};
        rig.serveInsights();
        rig.h.fixture.service().on("POST", u"/profile/promotion"_s, FakeResponse::json({{"message", "无效"}}, 400));
        ProfileCenterScreen* page = rig.open(u"ambassador"_s);
        QTRY_VERIFY(rig.h.fixture.state().profileInsights.has_value());
        QTRY_VERIFY(shownChild<QPushButton>(page, u"promotion-button"_s));
        rig.click(shownChild<QPushButton>(page, u"promotion-button"_s));
        auto* dialog = rig.dialog<CentreDialog>();
        QCOMPARE(dialog->findChild<QLabel*>(u"promotion-note"_s)->text(),
                 u"绑定成功后会立即发放邀请奖励，后续被邀请用户充值时也会按后台比例返积分。"_s);
        dialog->findChild<QLineEdit*>(u"promotion-field"_s)->setText(u"abc"_s);
        rig.click(dialog->confirmButton());
        QTRY_COMPARE(rig.h.lastMessage(), u"操作失败：Exception: 无效"_s);
        QCOMPARE(rig.requestsTo(u"/profile/promotion"_s).value(0).json()["invite_code"].get<std::string>(), "abc");
    }

    void deletingAnOwnCharacterAsksByNameAndRemovesItsCard()
    {
        CentreRig rig;
        FakeService& service = rig.h.fixture.service();
        service.on("GET", u"/profile/characters"_s,
                   FakeResponse::json({{"data", Json::array({characterWithDetails(3, u"阿青"_s)})}}));
        service.on("DELETE", u"/profile/characters/3"_s, FakeResponse::json({{"data", nullptr}}));
        ProfileCenterScreen* page = rig.open(u"characters"_s);
        QTRY_COMPARE(gridCards(page, u"my-characters"_s).size(), 1);
        auto* card = gridCards(page, u"my-characters"_s).value(0);
        rig.click(shownChild<QPushButton>(card, u"card-delete"_s));
        auto* dialog = rig.dialog<CentreDialog>();
        QCOMPARE(dialog->findChild<QLabel*>(u"delete-text"_s)->text(),
                 u"确认删除“阿青”？该角色会从我的角色广场和聊天入口中移除。"_s);
        // Replaced before confirming, so a load after the delete gets a list without the
        // character. With the old answer still in place it would bring the card back.
        service.on("GET", u"/profile/characters"_s, FakeResponse::json({{"data", Json::array()}}));
        rig.click(dialog->confirmButton());
        QTRY_COMPARE(rig.h.lastMessage(), u"角色已删除"_s);
        QTRY_COMPARE(shownTexts(page, u"grid-empty"_s), QStringList{u"当前账号还没有创建角色。"_s});
        QCOMPARE(rig.requestsTo(u"/profile/characters/3"_s).size(), 1);
    }

    void myCharactersErrorShowsUntilAReloadRuns()
    {
        CentreRig rig;
        auto gate = std::make_shared<FakeGate>();
        rig.h.fixture.service().on("GET", u"/profile/characters"_s,
                                   FakeResponse::json({{"message", "服务繁忙"}}, 503));
        ProfileCenterScreen* page = rig.open(u"characters"_s);
        QTRY_COMPARE(sectionTitles(page), QStringList{u"加载失败"_s});
        // Searches within the label, as the service's message may be wrapped in other words there.
        QVERIFY(shownChild<QLabel>(page, u"my-characters-error"_s)->text().contains(u"服务繁忙"_s));
        // Registering the same method and path again replaces the 503. The gate holds the new
        // answer so that the loading state can be seen.
        rig.h.fixture.service().on("GET", u"/profile/characters"_s,
                                   FakeResponse::json({{"data", Json::array()}}).heldBy(gate));
        // Runs detached because the answer is held: waiting for the task here would block before
        // the gate below is opened.
        spawnDetached(page->refreshMyCharacters(), "reload");
        QTRY_VERIFY(shownChild(page, u"centre-loading"_s));
        // The old error must disappear as soon as the reload starts, not when its answer comes, so
        // that error and loading sign are not shown together.
        QVERIFY(!shownChild(page, u"my-characters-error"_s));
        gate->open();
        QTRY_COMPARE(shownTexts(page, u"grid-empty"_s), QStringList{u"当前账号还没有创建角色。"_s});
    }

    void likedCharacterDetailOffersNoEditButOwnOpensTheEditorOnFullDetails()
    {
        CentreRig rig;
        FakeService& service = rig.h.fixture.service();
        Json own = characterWithDetails(3, u"阿青"_s);
        service.on("GET", u"/profile/characters"_s, FakeResponse::json({{"data", Json::array({own})}}));
        // The list knows the short record and the detail path the one with a description, which
        // gives the editor a reason to load before it opens.
        Json full = own;
        full["description"] = "完整介绍";
        service.on("GET", u"/characters/3"_s, FakeResponse::json({{"data", full}}));
        Json liked = StateFixture::characterJson(9, u"别人的"_s);
        liked["liked"] = true;
        rig.h.fixture.state().characters = {Character::fromJson(liked)};

        ProfileCenterScreen* likes = rig.open(u"likes"_s);
        auto* likedCard = gridCards(likes, u"liked-characters"_s).value(0);
        QTest::mouseClick(likedCard, Qt::LeftButton, {}, QPoint(20, 60));
        auto* likedDetail = qobject_cast<ProfileCharacterDetailScreen*>(rig.h.navigator->topPage());
        QVERIFY(likedDetail);
        // Someone else's character has no edit button at all, not a disabled one, so code using
        // editButton() has to allow for null.
        QVERIFY(!likedDetail->editButton());
        rig.h.navigator->pop();

        ProfileCenterScreen* mine = rig.open(u"characters"_s);
        QTRY_COMPARE(gridCards(mine, u"my-characters"_s).size(), 1);
        auto* card = gridCards(mine, u"my-characters"_s).value(0);
        QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(20, 150));
        auto* detail = qobject_cast<ProfileCharacterDetailScreen*>(rig.h.navigator->topPage());
        QVERIFY(detail && detail->editButton());
        rig.click(detail->editButton());
        // Editing counts from the click, before the details have arrived. Together with the
        // disabled button below, this prevents a second editor from being opened.
        QVERIFY(detail->isEditing());
        // The editor comes up only after the details have loaded, so the top page changes some
        // time after the click.
        QTRY_VERIFY(rig.h.navigator->topPage() != detail);
        QVERIFY(!rig.requestsTo(u"/characters/3"_s).isEmpty());
        QVERIFY(!detail->editButton()->isEnabled());
        // Closing the editor without saving leaves the page as it was.
        rig.h.navigator->pop();
        // The flag is cleared when the page resumes after the editor has closed, not within the
        // pop itself, hence the wait.
        QTRY_VERIFY(!detail->isEditing());
        QCOMPARE(rig.h.navigator->topPage(), detail);
        QVERIFY(detail->editButton()->isEnabled());
    }

    void aiCreationOnlyAnnouncesItself()
    {
        CentreRig rig;
        ProfileCenterScreen* page = rig.open(u"characters"_s);
        const QList<CreationModeCard*> cards = shownChildren<CreationModeCard>(page);
        QCOMPARE(cards.size(), 3);
        // The third card is the AI one. It answers with a message at once and opens nothing, so
        // the page count after it stays at two.
        QTest::mouseClick(cards[2], Qt::LeftButton);
        QCOMPARE(rig.h.lastMessage(), u"AI 创建功能完善中，敬请期待"_s);
        QCOMPARE(rig.h.navigator->pageCount(), 2);
    }
};

// Supplies main with a QApplication, which widgets need, and runs the slots above. The moc include
// after it is required because the Q_OBJECT class is declared in a .cpp and not in a header.
QTEST_MAIN(TestProfileCenterScreen)
#include "test_profile_center_screen.moc"
