// The activity centre offscreen against the fake service: the shown campaign and
// platform following the snapshot, the promotion text, the link that gates a
// submission, the participation cards with their rewards and countdown, and claims.

#include "centre_rig.h"
#include "support/task_runner.h"

#include "screens/profile_center/profile_activity_center_screen.h"

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// The page tests build an ActivityRig, register a snapshot for the GET on this path with serve(),
// and let openPage() push the screen and wait until the snapshot is in the app state. New answers
// do nothing by themselves: the screen moves on after a reload, which a test starts with
// loadActivityCenter() or which follows a successful claim. Results are read from the screen's
// accessors, from shown widgets found by object name, and from the requests the fake service
// recorded. Answers therefore have to be registered before the action that asks for them.
const QString activityPath = u"/activity-center"_s;

// The description holds a backslash followed by the letter n, not a line break, and a full-width
// bar. These are two of the forms normalizeCampaignDescription() has to turn into a real newline
// and "|".
Json campaign(qint64 id, const QString& title, const Json& platforms)
{
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, so
    // this yields an object and not an array of arrays.
    return Json{{"id", id},
                {"title", title},
                {"subtitle", "发布即可参与"},
                {"description", "第一行\\n第二行｜表格"},
                {"submission_hint", ""},
                {"platforms", platforms}};
}

// The order counts: id 5 comes first and is the one preselected, id 6 is reached through combo box
// index 1.
Json platforms()
{
    return Json::array({{{"id", 5}, {"name", "小红书"}}, {{"id", 6}, {"name", "抖音"}}});
}

// Builds a participation from defaults that hold no reward, countdown or claim keys; a test adds
// those through fields.
Json participation(qint64 id, const Json& fields)
{
    Json p{{"id", id},
           {"campaign_title", "春季推广"},
           {"platform_name", "小红书"},
           {"submission_url", "https://xhs.test/p/1"},
           {"current_status_label", "审核中"},
           {"created_at", "05-01"}};
    // Keys in fields win over the defaults: a "current_status_label" passed in replaces "审核中",
    // while "can_claim_primary" is added. Passing {} gives a null Json, which iterates zero times,
    // so the defaults stay as they are.
    for (const auto& [key, value] : fields.items())
        p[key] = value;
    return p;
}

// Adds the screen under test to the common rig. The pointer is null until openPage() has run, and
// card() searches beneath it, so card() must come after openPage().
struct ActivityRig : CentreRig {
    ProfileActivityCenterScreen* page = nullptr;

    // Calling it again changes what the next load receives; the page already open keeps its old
    // snapshot until then.
    void serve(const Json& campaigns, const Json& participations = Json::array())
    {
        h.fixture.service().on("GET", activityPath,
                               FakeResponse::json({{"data", {{"campaigns", campaigns}, {"participations", participations}}}}));
    }

    ProfileActivityCenterScreen* openPage()
    {
        // A blank widget goes in first, so the screen is pushed on top of something, as in
        // CentreRig::open().
        h.show(new QWidget);
        page = qobject_cast<ProfileActivityCenterScreen*>(AppPages::standard().activityCenter(*h.context));
        h.navigator->push(page);
        // QVERIFY would not compile here, because it expands to a bare return and this function
        // returns a pointer. qFail records the failure and execution carries on, so the page is
        // still returned.
        if (!QTest::qWaitFor([this] { return h.fixture.state().activityCenter.has_value(); }, 20000))
            QTest::qFail("the activity centre did not load", __FILE__, __LINE__);
        QCoreApplication::processEvents();
        return page;
    }

    // Looks the card up by its "participationId" property on every call and gives null when no
    // shown card carries the id. Tests call it again after a redraw rather than keep an old
    // pointer.
    QWidget* card(qint64 id)
    {
        for (QWidget* w : shownChildren(page, u"participation-card"_s))
            if (w->property("participationId").toLongLong() == id)
                return w;
        return nullptr;
    }
};

} // namespace

class TestActivityCenterScreen : public QObject {
    Q_OBJECT
private slots:
    // Gives the event loop one turn after each test, so work still queued from the closed window
    // runs before the next rig is built.
    void cleanup() { QTest::qWait(0); }

    void helpers()
    {
        // One input covers each form: CRLF and a literal "\n" become a newline, both bar
        // look-alikes become "|", and the no-break space becomes a plain space.
        QCOMPARE(normalizeCampaignDescription(u"a\r\nb\\nc｜d︱e\u00A0f"_s), u"a\nb\nc|d|e f"_s);
        QCOMPARE(normalizeCampaignDescription(QString()), QString());
        // The scheme matches in any letter case and is returned as typed. The link ends at
        // whitespace, including the ideographic space in the next check, and needs no space before
        // it; without a scheme nothing is found.
        QCOMPARE(extractSubmissionUrl(u"看这里 HTTPS://x.test/a?b=1 谢谢"_s), u"HTTPS://x.test/a?b=1"_s);
        QCOMPARE(extractSubmissionUrl(u"链接https://x.test/a\u3000后面"_s), u"https://x.test/a"_s);
        QCOMPARE(extractSubmissionUrl(u"www.x.test/a"_s), QString());
        // Seconds are rounded up to whole days: 1 and 86400 both give one day, 86401 gives two.
        // Negative values are held at zero.
        QCOMPARE(formatCountdownDuration(1), u"1天"_s);
        QCOMPARE(formatCountdownDuration(86400), u"1天"_s);
        QCOMPARE(formatCountdownDuration(86401), u"2天"_s);
        QCOMPARE(formatCountdownDuration(-5), u"0天"_s);
        ActivityParticipation p;
        // Points alone do not show the reward: the same 50 points stay hidden during the primary
        // review and appear once the stage is the countdown.
        p.primaryRewardPoints = 50;
        p.currentStage = u"primary_review"_s;
        QVERIFY(!showsPrimaryReward(p));
        p.currentStage = u"countdown"_s;
        QVERIFY(showsPrimaryReward(p));
        // The stage is still "countdown" from above, so the review status alone decides here: a
        // rejected second round shows its reward, a pending one hides it.
        p.secondaryRewardPoints = 80;
        p.secondaryReviewStatus = u"rejected"_s;
        QVERIFY(showsSecondaryReward(p));
        p.secondaryReviewStatus = u"pending"_s;
        QVERIFY(!showsSecondaryReward(p));
    }

    void showsTheFirstCampaignAndFollowsAReload()
    {
        ActivityRig rig;
        rig.serve(Json::array({campaign(1, u"春季推广"_s, platforms()), campaign(2, u"夏季推广"_s, platforms())}));
        ProfileActivityCenterScreen* page = rig.openPage();
        QCOMPARE(shownTexts(page, u"campaign-title"_s), QStringList{u"春季推广"_s});
        QCOMPARE(page->selectedCampaignId(), 1);
        QCOMPARE(page->selectedPlatformId(), 5);
        QCOMPARE(page->copyHint()->text(), u"将根据 小红书 平台和后台描述词生成可直接发布的推广文案"_s);
        page->submitPlatforms()->setCurrentIndex(1);
        // Qt emits activated() for a user's choice but not for setCurrentIndex(), so the signal is
        // sent by hand. Without it the screen would not hear of the new platform.
        emit page->submitPlatforms()->activated(1);
        QCOMPARE(page->selectedPlatformId(), 6);
        // Both combo boxes share one selection, so choosing in the submission box moves the copy
        // box too.
        QCOMPARE(page->copyPlatforms()->currentText(), u"抖音"_s);

        // The shown campaign is gone after a reload: the new first one and its first
        // platform show, and generation sends their ids.
        Json other = Json::array({{{"id", 8}, {"name", "微博"}}});
        rig.serve(Json::array({campaign(3, u"秋季推广"_s, other)}));
        // Ids 1 and 6 are missing from the new snapshot, so the selection has to fall back to 3
        // and 8 instead of keeping stale ids.
        runTask(rig.h.fixture.state().loadActivityCenter());
        QTRY_COMPARE(shownTexts(page, u"campaign-title"_s), QStringList{u"秋季推广"_s});
        QCOMPARE(page->selectedCampaignId(), 3);
        QCOMPARE(page->selectedPlatformId(), 8);
        rig.h.fixture.service().on("POST", u"/activity-center/generate-copy"_s,
                                   FakeResponse::json({{"data", {{"content", "  推荐给你  "}}}}));
        rig.click(page->generateButton());
        QTRY_COMPARE(rig.h.lastMessage(), u"推广文案已生成"_s);
        const Json body = rig.requestsTo(u"/activity-center/generate-copy"_s).value(0).json();
        QCOMPARE(body["campaign_id"].get<qint64>(), 3);
        QCOMPARE(body["platform_id"].get<qint64>(), 8);
        // The service answered with two spaces on each side; the field receives the trimmed text.
        QCOMPARE(page->copyField()->toPlainText(), u"推荐给你"_s);
        QVERIFY(page->copyButton()->isEnabled());
    }

    void generationFailuresAndEmptyTexts()
    {
        ActivityRig rig;
        rig.serve(Json::array({campaign(1, u"春季推广"_s, platforms())}));
        ProfileActivityCenterScreen* page = rig.openPage();
        // This older text shows the difference between the two outcomes: a failed request leaves
        // it alone, an empty answer clears it.
        page->copyField()->setPlainText(u"旧文案"_s);
        rig.h.fixture.service().on("POST", u"/activity-center/generate-copy"_s,
                                   FakeResponse::json({{"message", "AI 配置缺失"}}, 500));
        rig.click(page->generateButton());
        QTRY_COMPARE(rig.h.lastMessage(), u"AI 配置缺失"_s);
        QCOMPARE(page->copyField()->toPlainText(), u"旧文案"_s);
        // The message can appear while the button is still disabled, and rig.click() below insists
        // on an enabled button.
        QTRY_VERIFY(page->generateButton()->isEnabled());

        rig.h.fixture.service().on("POST", u"/activity-center/generate-copy"_s,
                                   FakeResponse::json({{"data", {{"content", ""}}}}));
        // An answer without text still counts as a completed request, so it gets its own message,
        // empties the field and disables copying.
        rig.click(page->generateButton());
        QTRY_COMPARE(rig.h.lastMessage(), u"未生成文案"_s);
        QCOMPARE(page->copyField()->toPlainText(), QString());
        QVERIFY(!page->copyButton()->isEnabled());
    }

    // The two actions are guarded at different points: generation by a disabled button, submission
    // by a check after the click.
    void campaignWithoutPlatformsCannotGenerateOrSubmit()
    {
        ActivityRig rig;
        rig.serve(Json::array({campaign(1, u"春季推广"_s, Json::array())}));
        ProfileActivityCenterScreen* page = rig.openPage();
        QCOMPARE(page->copyHint()->text(), u"先选择下方平台，再生成适配该平台的推广文案"_s);
        QCOMPARE(page->copyPlatforms()->count(), 0);
        QVERIFY(!page->generateButton()->isEnabled());
        page->submissionField()->setPlainText(u"https://x.test/a"_s);
        // The link in the text is enough to enable the button. The missing platform is noticed on
        // the click, before a request goes out.
        QVERIFY(page->submitButton()->isEnabled());
        rig.click(page->submitButton());
        QTRY_COMPARE(rig.h.lastMessage(), u"请选择平台并填写链接"_s);
        QVERIFY(rig.requestsTo(u"/activity-center/participations"_s).isEmpty());
    }

    void submissionSendsTheWholeTextAndPasteReplacesIt()
    {
        ActivityRig rig;
        rig.serve(Json::array({campaign(1, u"春季推广"_s, platforms())}));
        rig.h.fixture.service().on("POST", u"/activity-center/participations"_s,
                                   FakeResponse::json({{"data", {{"participation", participation(20, {})}}}}));
        ProfileActivityCenterScreen* page = rig.openPage();
        // An empty field and a text without a link both keep the button disabled.
        QVERIFY(!page->submitButton()->isEnabled());
        page->submissionField()->setPlainText(u"无链接"_s);
        QVERIFY(!page->submitButton()->isEnabled());

        QGuiApplication::clipboard()->setText(u"  我的笔记 https://xhs.test/n/9 快来看  "_s);
        rig.click(page->pasteButton());
        // The clipboard text is trimmed and replaces "无链接" rather than being appended to it.
        QCOMPARE(page->submissionField()->toPlainText(), u"我的笔记 https://xhs.test/n/9 快来看"_s);
        QVERIFY(page->submitButton()->isEnabled());
        rig.click(page->submitButton());
        QTRY_COMPARE(rig.h.lastMessage(), u"任务已提交，等待审核"_s);
        const Json body = rig.requestsTo(u"/activity-center/participations"_s).value(0).json();
        // The link enables the button, yet the words around it are sent as well, so the service
        // receives the whole text.
        QCOMPARE(body["submission_url"].get<std::string>(), "我的笔记 https://xhs.test/n/9 快来看");
        QCOMPARE(body["campaign_id"].get<qint64>(), 1);
        QCOMPARE(body["platform_id"].get<qint64>(), 5);
        QCOMPARE(page->submissionField()->toPlainText(), QString());
        QVERIFY(!page->isSubmitting());

        // A clipboard holding just spaces is treated like an empty one.
        QGuiApplication::clipboard()->setText(u"   "_s);
        rig.click(page->pasteButton());
        // A standard snack bar: it shows once the one before it has gone.
        QTRY_COMPARE(rig.h.lastMessage(), u"剪贴板暂无可粘贴内容"_s);
    }

    void participationCardsShowRewardsCountdownAndClaims()
    {
        ActivityRig rig;
        // Card 7 has 200000 seconds left, about 2.3 days, which rounds up to three. Card 8 is in
        // the countdown stage with zero seconds left, so it has no countdown line. Card 9 has
        // points but is still under primary review.
        rig.serve(Json::array({campaign(1, u"春季推广"_s, platforms())}),
                  Json::array({participation(7, {{"primary_reward_points", 50},
                                                 {"current_stage", "countdown"},
                                                 {"countdown_days", 0},
                                                 {"countdown_completed_days", 3},
                                                 {"countdown_remaining_seconds", 200000},
                                                 {"can_claim_primary", true}}),
                               participation(8, {{"secondary_reward_points", 80},
                                                 {"secondary_review_status", "rejected"},
                                                 {"failure_reason", "内容不符"},
                                                 {"countdown_remaining_seconds", 0},
                                                 {"current_stage", "countdown"}}),
                               participation(9, {{"primary_reward_points", 50}, {"current_stage", "primary_review"}})}));
        QVERIFY(rig.openPage());
        QWidget* counting = rig.card(7);
        QVERIFY(counting);
        QCOMPARE(shownTexts(counting, u"reward-line"_s), QStringList{u"首轮奖励：50 积分"_s});
        QCOMPARE(shownTexts(counting, u"countdown-line"_s), QStringList{u"进行中 剩余3天"_s});
        // Three completed and four open marks make seven days, although "countdown_days" is 0.
        QCOMPARE(shownChildren(counting, u"day-done"_s).size(), 3);
        QCOMPARE(shownChildren(counting, u"day-open"_s).size(), 4);
        QWidget* rejected = rig.card(8);
        QCOMPARE(shownTexts(rejected, u"reward-line"_s), QStringList{u"二轮奖励：80 积分"_s});
        QCOMPARE(shownTexts(rejected, u"failure-reason"_s), QStringList{u"失败原因：内容不符"_s});
        QVERIFY(shownChildren(rejected, u"countdown-line"_s).isEmpty());
        // Without a permitted claim the card carries a disabled button that displays the status
        // label.
        auto* status = shownChild<QPushButton>(rejected, u"status-button"_s);
        QVERIFY(status && !status->isEnabled());
        QCOMPARE(status->text(), u"审核中"_s);
        QVERIFY(shownTexts(rig.card(9), u"reward-line"_s).isEmpty());

        // A held claim marks only its own card; a failed claim says nothing.
        auto gate = std::make_shared<FakeGate>();
        rig.h.fixture.service().on("POST", u"/activity-center/participations/7/claim-primary"_s,
                                   FakeResponse::json({{"message", "已领取"}}, 400).heldBy(gate));
        rig.click(shownChild<QPushButton>(counting, u"claim-primary"_s));
        // From here the card is looked up anew, since the claim may have redrawn it and left the
        // earlier pointer stale.
        QTRY_VERIFY(rig.card(7));
        auto* claiming = shownChild<QPushButton>(rig.card(7), u"claim-primary"_s);
        QCOMPARE(claiming->text(), u"领取中..."_s);
        QVERIFY(!claiming->isEnabled());
        // Counted while the answer is held back, so the equal count at the end shows that the
        // refusal's text was not announced.
        const qsizetype shown = rig.h.messages.size();
        gate->open();
        QTRY_COMPARE(shownChild<QPushButton>(rig.card(7), u"claim-primary"_s)->text(), u"领取奖励"_s);
        QVERIFY(shownChild<QPushButton>(rig.card(7), u"claim-primary"_s)->isEnabled());
        QCOMPARE(rig.h.messages.size(), shown);
    }

    // A successful claim says nothing either: the reloaded snapshot redraws the card
    // without its claim button, and the new balance reaches the state.
    void successfulClaimRedrawsTheCardFromTheReload()
    {
        ActivityRig rig;
        FakeService& service = rig.h.fixture.service();
        const Json counting{{"primary_reward_points", 50},
                            {"current_stage", "countdown"},
                            {"countdown_remaining_seconds", 200000},
                            {"can_claim_primary", true}};
        rig.serve(Json::array({campaign(1, u"春季推广"_s, platforms())}), Json::array({participation(7, counting)}));
        rig.openPage();
        QVERIFY(shownChild<QPushButton>(rig.card(7), u"claim-primary"_s));
        // The claim button and the status button exclude each other.
        QVERIFY(!shownChild<QPushButton>(rig.card(7), u"status-button"_s));

        Json claimed = counting;
        claimed["can_claim_primary"] = false;
        claimed["current_status_label"] = "首轮已领取";
        // All answers are swapped before the click, because the claim starts the reload itself.
        // The balance of 950 is set in the claim's summary, the profile and the insights, so no
        // answer arriving late can bring back 900.
        service.on("POST", u"/activity-center/participations/7/claim-primary"_s,
                   FakeResponse::json({{"data", {{"summary", StateFixture::profileJson(u"小满"_s, 950)}}}}));
        service.on("GET", u"/profile"_s, FakeResponse::json({{"data", StateFixture::profileJson(u"小满"_s, 950)}}));
        rig.insights["summary"]["points"] = 950;
        rig.serveInsights();
        rig.serve(Json::array({campaign(1, u"春季推广"_s, platforms())}), Json::array({participation(7, claimed)}));
        const qsizetype shown = rig.h.messages.size();
        rig.click(shownChild<QPushButton>(rig.card(7), u"claim-primary"_s));
        // Card 7 may be absent for a moment during the redraw, so it is checked before its button
        // is looked up.
        QTRY_VERIFY(rig.card(7) && !shownChild<QPushButton>(rig.card(7), u"claim-primary"_s));
        auto* status = shownChild<QPushButton>(rig.card(7), u"status-button"_s);
        QVERIFY(status && !status->isEnabled());
        QCOMPARE(status->text(), u"首轮已领取"_s);
        QCOMPARE(rig.requestsTo(u"/activity-center/participations/7/claim-primary"_s).size(), 1);
        QTRY_COMPARE(rig.h.fixture.state().profileSummary->points, 950);
        QCOMPARE(rig.h.messages.size(), shown);
    }

    void closingThePageAbortsItsLoad()
    {
        ActivityRig rig;
        auto held = std::make_shared<FakeGate>();
        rig.h.fixture.service().on("GET", activityPath,
                                   FakeResponse::json({{"data", {{"campaigns", Json::array()}}}}).heldBy(held));
        rig.h.show(new QWidget);
        // QPointer turns null when the widget is deleted, which lets the test observe the deletion
        // without a dangling pointer.
        const QPointer<QWidget> page = AppPages::standard().activityCenter(*rig.h.context);
        rig.h.navigator->push(page);
        // The request must be on its way before the page is popped, otherwise there would be
        // nothing to abort.
        QTRY_COMPARE(rig.h.fixture.service().requestsTo(activityPath).size(), 1);
        rig.h.navigator->pop();
        QTRY_VERIFY(!page);
        QTRY_COMPARE(rig.h.fixture.service().abandonedRequests().size(), 1);
        QCOMPARE(rig.h.fixture.service().abandonedRequests()[0].path, activityPath);
        // Releasing the answer after the abort, with 50 ms to arrive, shows that it no longer
        // reaches the state. The loading flag must be down too, although the load did not finish.
        held->open();
        QTest::qWait(50);
        QVERIFY(!rig.h.fixture.state().activityCenter.has_value());
        QVERIFY(!rig.h.fixture.state().isLoadingActivityCenter);
    }

    void noParticipationsAndNoSnapshot()
    {
        ActivityRig rig;
        // A snapshot with two empty lists still counts as loaded, so openPage() gets through and
        // the screen shows its empty texts.
        rig.serve(Json::array());
        ProfileActivityCenterScreen* page = rig.openPage();
        QVERIFY(shownTexts(page).contains(u"当前还没有参与记录。"_s));
        QVERIFY(shownTexts(page, u"campaign-title"_s).isEmpty());
        QCOMPARE(page->copyField()->placeholderText(), u"请选择活动后生成推广文案"_s);
        QVERIFY(!page->generateButton()->isEnabled());
    }
};

QTEST_MAIN(TestActivityCenterScreen)
#include "test_activity_center_screen.moc"
