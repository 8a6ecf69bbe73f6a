// The profile centre's record lists and purchase widgets offscreen: the points timeline
// merge, the paged list and its footer, the order, promotion and ticket texts, the
// membership hero, the plan and package tiles, and the character grid.

#include "centre_rig.h"

#include "screens/profile_center/profile_center_characters.h"
#include "screens/profile_center/profile_center_records.h"
#include "screens/profile_center/profile_center_widgets.h"
#include "widgets/panels.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace korvel;
using namespace korvel::centre;
using namespace korvel::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// The fixed id 5 reappears as "#5" in the subtitle checks. The three point counts are separate
// fields, because the titles and subtitles choose between them. An order is paid and has no raw
// time unless the caller passes otherwise.
RechargeOrder order(const QString& type, qint64 points, qint64 recharge, qint64 gift, const QString& raw = {},
                    const QString& status = u"paid"_s)
{
    RechargeOrder o;
    o.id = 5;
    o.amount = 12;
    o.orderType = type;
    o.pointsAwarded = points;
    o.rechargePointsAwarded = recharge;
    o.giftPointsAwarded = gift;
    o.status = status;
    o.createdAtRaw = raw;
    return o;
}

// A negative delta stands for a debit. Without a raw time, the entry sorts behind those that have
// one.
PointTransaction transaction(const QString& source, qint64 delta, const QString& raw = {})
{
    PointTransaction t;
    t.sourceType = source;
    t.pointsDelta = delta;
    t.createdAtRaw = raw;
    return t;
}

// The invited user and the note are fixed, so the expected subtitles can rely on them. No raw time
// is set here, so these records land at the end of a merged timeline.
PromotionRecord promotion(const QString& type, qint64 points, double balance, const QString& code = {})
{
    PromotionRecord p;
    p.invitedUser = u"阿青"_s;
    p.rewardType = type;
    p.rewardPoints = points;
    p.rewardBalance = balance;
    p.inviteCode = code;
    p.note = u"备注"_s;
    return p;
}

// A host in a themed window that the list under test is built into.
struct Host {
    // The members initialise in declaration order, and each needs the one before it: the harness
    // shows the page, and the layout is then installed on that page.
    ScreenHarness h{900};
    QWidget* page = h.show(new QWidget);
    QVBoxLayout* column = new QVBoxLayout(page);
    template <typename T>
    T* add(T* widget)
    {
        // Adding to the layout also reparents the widget to the page. The event pass that follows
        // runs the pending layout work, so callers get a widget that already has its geometry.
        column->addWidget(widget);
        QCoreApplication::processEvents();
        return widget;
    }
};

} // namespace

// Qt Test runs each private slot as a test. A slot with a matching _data function runs once per
// row of that table, and a failed QCOMPARE or QVERIFY leaves the current slot at once.
class TestCentreRecords : public QObject {
    Q_OBJECT
private slots:
    void timelineTitles_data()
    {
        QTest::addColumn<int>("kind"); // 0 order, 1 promotion, 2 transaction
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("icon");
        // The first value picks a case of the switch in timelineTitles(), so rows and cases must
        // stay in step; 11 reaches the default. The title takes its 300 from pointsAwarded.
        QTest::newRow("membership order") << 0 << u"会员订阅 300 积分/月"_s << u"crown"_s;
        // With neither recharge nor gift points, the title falls back to pointsAwarded, here 500.
        QTest::newRow("points without recharge points") << 1 << u"充值到账 500 充值积分"_s << u"coins"_s;
        // Once there is a gift, the recharge figure is shown as it stands: 500 awarded, 0 recharge
        // and 50 gift points read "0 + 赠送 50", without the fallback of the row above.
        QTest::newRow("points with gift") << 2 << u"充值到账 0 + 赠送 50 积分"_s << u"coins"_s;
        // A rebate with 0 points shows its balance as money with two decimals, so 1.5 becomes
        // 1.50. The next row has the same balance but 8 points, and there the points win.
        QTest::newRow("rebate as money") << 3 << u"邀请返利 ¥1.50"_s << u"badge-percent"_s;
        QTest::newRow("rebate as points") << 4 << u"邀请返积分 +8 积分"_s << u"badge-percent"_s;
        QTest::newRow("invite reward") << 5 << u"邀请奖励 +66 积分"_s << u"badge-percent"_s;
        // A negative delta overrides the source: the cdk record is worded as a usage debit, the
        // minus sign is dropped from the number, and the icon changes to trending-down.
        QTest::newRow("negative cdk is a debit") << 6 << u"AI 对话扣除 30 积分"_s << u"trending-down"_s;
        QTest::newRow("cdk") << 7 << u"CDK 兑换积分 +30"_s << u"gem"_s;
        QTest::newRow("daily") << 8 << u"每日会员积分 +5"_s << u"gem"_s;
        QTest::newRow("membership") << 9 << u"会员开通积分 +9"_s << u"gem"_s;
        // The wording follows the source while the icon follows the sign: a positive ai_usage
        // delta still reads as a deduction of 4 but keeps the gem icon.
        QTest::newRow("ai usage positive") << 10 << u"AI 对话扣除 4 积分"_s << u"gem"_s;
        QTest::newRow("other source") << 11 << u"积分变动 +2 积分"_s << u"gem"_s;
    }
    void timelineTitles()
    {
        QFETCH(int, kind);
        QFETCH(QString, title);
        QFETCH(QString, icon);
        QList<RechargeOrder> orders;
        QList<PromotionRecord> promotions;
        QList<PointTransaction> transactions;
        switch (kind) {
        case 0: orders << order(u"membership"_s, 300, 0, 0); break;
        case 1: orders << order(u"points"_s, 500, 0, 0); break;
        case 2: orders << order(u"points"_s, 500, 0, 50); break;
        case 3: promotions << promotion(u"recharge_rebate"_s, 0, 1.5); break;
        case 4: promotions << promotion(u"recharge_rebate"_s, 8, 1.5); break;
        case 5: promotions << promotion(u"invite_reward"_s, 66, 0); break;
        case 6: transactions << transaction(u"cdk"_s, -30); break;
        case 7: transactions << transaction(u"cdk"_s, 30); break;
        case 8: transactions << transaction(u"membership_daily"_s, 5); break;
        case 9: transactions << transaction(u"membership"_s, 9); break;
        case 10: transactions << transaction(u"ai_usage"_s, 4); break;
        default: transactions << transaction(u"manual"_s, 2); break;
        }
        // Only one of the three lists is filled in each row, so exactly one entry must come back.
        // The size is compared first so that entries[0] exists when it is read.
        const QList<TimelineEntry> entries = pointTimelineEntries(orders, promotions, transactions);
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries[0].title, title);
        QCOMPARE(entries[0].icon, icon);
    }

    void unpaidOrdersNameTheirStatusInsteadOfACredit_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<qint64>("gift");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("title");
        QTest::newRow("paid") << u"points"_s << qint64(0) << u"paid"_s << u"充值到账 600 充值积分"_s;
        QTest::newRow("pending") << u"points"_s << qint64(0) << u"pending"_s << u"待支付 · 600 充值积分"_s;
        // With a gift the wording changes from "600 充值积分" to "600 + 赠送 1500 积分", while the status
        // still replaces the credit phrase in front.
        QTest::newRow("closed with gift") << u"points"_s << qint64(1500) << u"closed"_s << u"已关闭 · 600 + 赠送 1500 积分"_s;
        QTest::newRow("failed") << u"points"_s << qint64(0) << u"failed"_s << u"支付失败 · 600 充值积分"_s;
        QTest::newRow("expired") << u"points"_s << qint64(0) << u"expired"_s << u"已过期 · 600 充值积分"_s;
        QTest::newRow("cancelled") << u"points"_s << qint64(0) << u"cancelled"_s << u"已取消 · 600 充值积分"_s;
        // A status outside the known set is worded as pending payment, not shown raw.
        QTest::newRow("unknown status") << u"points"_s << qint64(0) << u"???"_s << u"待支付 · 600 充值积分"_s;
        // A paid membership has no status prefix, and the pending one below puts the status before
        // the same text.
        QTest::newRow("paid membership") << u"membership"_s << qint64(0) << u"paid"_s << u"会员订阅 300 积分/月"_s;
        QTest::newRow("pending membership") << u"membership"_s << qint64(0) << u"pending"_s
                                            << u"待支付 · 会员订阅 300 积分/月"_s;
    }
    void unpaidOrdersNameTheirStatusInsteadOfACredit()
    {
        QFETCH(QString, type);
        QFETCH(qint64, gift);
        QFETCH(QString, status);
        QFETCH(QString, title);
        // The awarded and recharge counts differ on purpose: a points order must show 600 from
        // rechargePointsAwarded, while a membership order must show 300 from pointsAwarded.
        const QList<TimelineEntry> entries =
            pointTimelineEntries({order(type, 300, 600, gift, {}, status)}, {}, {});
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries[0].title, title);
    }

    void timelineMergesNewestRawTimeFirstAndKeepsTwoHundred()
    {
        // An order without raw time sinks below a transaction that has one; of two raw
        // times the later text comes first, whatever list it came from.
        const QList<TimelineEntry> entries = pointTimelineEntries(
            {order(u"points"_s, 1, 1, 0), order(u"points"_s, 2, 2, 0, u"2024-05-02T08:00:00Z"_s)},
            {promotion(u"invite_reward"_s, 3, 0, u"AB"_s)},
            {transaction(u"cdk"_s, 4, u"2024-05-03T08:00:00Z"_s)});
        QStringList titles;
        for (const TimelineEntry& entry : entries)
            titles << entry.title;
        // The two dated entries lead, 3 May before 2 May. The undated order and promotion follow,
        // with the order still ahead of the promotion, as in the argument order.
        QCOMPARE(titles, (QStringList{u"CDK 兑换积分 +4"_s, u"充值到账 2 充值积分"_s, u"充值到账 1 充值积分"_s,
                                      u"邀请奖励 +3 积分"_s}));
        // For a promotion the timeline subtitle joins the invited user and the invite code.
        QCOMPARE(entries[3].subtitle, u"阿青 · AB"_s);

        // Generated raw times in shuffled order come out sorted, capped at 200.
        QList<PointTransaction> many;
        // Minutes step by 37 modulo 60 and seconds by 1, so i = 1 gives 00:37:01 and i = 2 gives
        // 00:14:02. Both are padded to two digits, which makes text order equal time order. The
        // pattern repeats after 60 items, so the 260 entries contain many equal times.
        for (int i = 0; i < 260; ++i)
            many << transaction(u"cdk"_s, 1, u"2024-01-01T00:%1:%2Z"_s.arg((i * 37) % 60, 2, 10, QChar(u'0')).arg(i % 60, 2, 10, QChar(u'0')));
        const QList<TimelineEntry> capped = pointTimelineEntries({}, {}, many);
        // Of the 260 transactions 60 are dropped. The pairwise check below allows equality because
        // the generated times repeat.
        QCOMPARE(capped.size(), 200);
        for (int i = 1; i < capped.size(); ++i)
            QVERIFY(capped[i - 1].sortKey >= capped[i].sortKey);
    }

    void orderPromotionAndTicketTexts()
    {
        RechargeOrder membership = order(u"membership"_s, 300, 0, 0);
        membership.status = u"closed"_s;
        // A note of blanks only counts as no note, so the expected subtitle goes straight from the
        // points to the order number.
        membership.note = u"  "_s;
        QCOMPARE(rechargeOrderSubtitle(membership), u"300 订阅积分/月 · 订单号 #5 · 已关闭"_s);
        RechargeOrder points = order(u"points"_s, 500, 0, 20);
        points.status = u"weird"_s;
        points.note = u"积分中心充值 小包"_s;
        // Unlike the timeline title, the subtitle shows the 500 awarded points even though there
        // is a gift and the recharge count is 0. The unknown status again reads as pending.
        QCOMPARE(rechargeOrderSubtitle(points), u"500 充值积分 · 赠送 20 · 积分中心充值 小包 · 订单号 #5 · 待支付"_s);

        QCOMPARE(promotionRecordSubtitle(promotion(u"recharge_rebate"_s, 0, 1.5, u"AB"_s)), u"¥1.50 · 码 AB · 备注"_s);
        PromotionRecord noNote = promotion(u"invite_reward"_s, 66, 2, {});
        noNote.note.clear();
        // The two missing parts behave differently: without a code its whole segment disappears,
        // while an empty note still leaves the separator, hence the trailing " · ". The balance of
        // 2 is ignored because this reward has points.
        QCOMPARE(promotionRecordSubtitle(noNote), u"+66 积分 · "_s);

        SupportTicket ticket;
        ticket.category = u"general"_s;
        ticket.createdAt = u"05-01 10:00"_s;
        // The contact is still empty here, so the line carries a placeholder in its position; the
        // second check sets one and expects it verbatim.
        QCOMPARE(ticketMetaLine(ticket), u"通用咨询 · 未留联系方式 · 05-01 10:00"_s);
        ticket.category = u"bug"_s;
        ticket.contact = u"qq 1"_s;
        QCOMPARE(ticketMetaLine(ticket), u"Bug 反馈 · qq 1 · 05-01 10:00"_s);
    }

    void pagedListPagesAndFooter_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("pages");
        QTest::addColumn<QString>("footer");
        // A page holds ten rows. Ten records fit on one page and get no footer, and the eleventh
        // adds both a second page and the footer.
        QTest::newRow("one page") << 10 << 1 << QString();
        QTest::newRow("eleven") << 11 << 2 << u"第 1 / 2 页 · 共 11 条"_s;
        QTest::newRow("twenty-five") << 25 << 3 << u"第 1 / 3 页 · 共 25 条"_s;
        // At most 200 records are listed: 250 become 200 / 10 = 20 pages, and the footer total
        // also says 200.
        QTest::newRow("capped") << 250 << 20 << u"第 1 / 20 页 · 共 200 条"_s;
    }
    void pagedListPagesAndFooter()
    {
        QFETCH(int, count);
        QFETCH(int, pages);
        QFETCH(QString, footer);
        Host host;
        // The page index is shared between the caller and the list, so the test can read back the
        // page that the list has moved to.
        auto index = std::make_shared<int>(0);
        auto* list = host.add(new PagedRecordList(
            count, [](int i, QWidget* parent) { return plainLabel(QString::number(i + 1), parent); }, index, host.page));
        QCOMPARE(list->pageCount(), pages);
        // The footer text is among the shown texts as well, so only the first ten are counted.
        // With 11 records there are ten rows plus the footer.
        QCOMPARE(shownTexts(list).mid(0, 10).size(), std::min(count, 10));
        if (pages == 1) {
            // A single page has no footer, so the checks on its text and on paging end here.
            QVERIFY(!list->footer());
            return;
        }
        QCOMPARE(list->footer()->text(), footer);
        QVERIFY(!list->previousButton()->isEnabled());
        // Walk to the last page with "下一页".
        for (int p = 1; p < pages; ++p) {
            // The page may change only after control returns to the event loop, so the check
            // polls. Waiting for each page also keeps the next click from arriving before the step
            // is done.
            QTest::mouseClick(list->nextButton(), Qt::LeftButton);
            QTRY_COMPARE(list->shownPage(), p);
        }
        QVERIFY(!list->nextButton()->isEnabled());
        QVERIFY(list->previousButton()->isEnabled());
        // The last page holds what the full pages before it leave over: 25 - 2 * 10 = 5 rows, and
        // for 250 records 200 - 19 * 10 = 10.
        const int lastRows = std::min(count, 200) - (pages - 1) * 10;
        QCOMPARE(shownTexts(list).size() - 1, lastRows); // the rows and the footer
        QCOMPARE(*index, pages - 1);
    }

    void shrunkListDrawsItsLastPageAndTheIndexFollows()
    {
        Host host;
        // Index 2 would be a third page, but 12 records fill only two, so the list has to fall
        // back to index 1.
        auto index = std::make_shared<int>(2);
        auto* list = host.add(new PagedRecordList(
            12, [](int i, QWidget* parent) { return plainLabel(QString::number(i + 1), parent); }, index, host.page));
        QCOMPARE(list->shownPage(), 1);
        QCOMPARE(list->footer()->text(), u"第 2 / 2 页 · 共 12 条"_s);
        // The clamped page is drawn straight away, but the shared index may be written back later,
        // so this check polls where the two above do not.
        QTRY_COMPARE(*index, 1);
    }

    void pendingOrderTileOffersContinueOnlyInsideAPage()
    {
        Host host;
        RechargeOrder pending = order(u"points"_s, 500, 500, 0, {}, u"pending"_s);
        // Without a callback the tile still shows the button, but disabled; passing one is what
        // enables it.
        auto* outside = host.add(buildRechargeOrderTile(pending, {}, host.page));
        auto* button = shownChild<QPushButton>(outside, u"continue-payment"_s);
        QVERIFY(button);
        QVERIFY(!button->isEnabled());
        int continued = 0;
        auto* inside = host.add(buildRechargeOrderTile(pending, [&](const RechargeOrder&) { ++continued; }, host.page));
        QTest::mouseClick(shownChild<QPushButton>(inside, u"continue-payment"_s), Qt::LeftButton);
        QCOMPARE(continued, 1);
        RechargeOrder weird = pending;
        weird.status = u"processing"_s;
        auto* other = host.add(buildRechargeOrderTile(weird, [&](const RechargeOrder&) { ++continued; }, host.page));
        // The button depends on the raw status being "pending", not on the wording: "processing"
        // also reads as 待支付 yet gets no button.
        QVERIFY(!shownChild<QPushButton>(other, u"continue-payment"_s));
        QVERIFY(qobject_cast<RecordTile*>(other)->subtitle().endsWith(u"待支付"_s));
    }

    void ticketPreviewShowsTheLastThreeMessages()
    {
        Host host;
        SupportTicket ticket;
        ticket.id = 3;
        ticket.subject = u"充值未到账"_s;
        for (int i = 1; i <= 5; ++i) {
            SupportTicketMessage m;
            m.senderDisplayName = u"客服"_s;
            m.content = u"消息%1"_s.arg(i);
            // The last message has no time, which checks that its head is the sender name alone,
            // without a dangling separator.
            m.createdAtRaw = i == 5 ? QString() : u"t%1"_s.arg(i);
            ticket.messages << m;
        }
        ticket.replyContent = u"已处理"_s;
        SupportTicket empty;
        empty.id = 4;
        auto* list = host.add(buildSupportTicketList(nullptr, {ticket, empty}, {}, host.page));
        // Only the tail of the five messages is previewed, and it stays in its original order,
        // oldest first. The second ticket has no messages and shows the placeholder text instead.
        QCOMPARE(shownTexts(list, u"ticket-message-content"_s), (QStringList{u"消息3"_s, u"消息4"_s, u"消息5"_s}));
        QCOMPARE(shownTexts(list, u"ticket-message-head"_s), (QStringList{u"客服 · t3"_s, u"客服 · t4"_s, u"客服"_s}));
        QVERIFY(shownTexts(list).contains(u"当前工单还没有对话记录。"_s));
        QVERIFY(shownTexts(list, u"status-badge"_s).contains(u"最近已回复"_s));
    }

    void heroCardShowsActiveMembershipOnly_data()
    {
        QTest::addColumn<QString>("plan");
        QTest::addColumn<QString>("expires");
        QTest::addColumn<bool>("planEnabled");
        QTest::addColumn<QString>("badge");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("daily");
        QTest::newRow("active") << u"month"_s << u"2030-03-07T10:00:00"_s << true << u"会员状态"_s << u"有效期至 3月7日"_s
                                << u"每日上线可领 50 积分"_s;
        // A disabled plan does not end the membership: badge and expiry stay as for an active one,
        // and only the daily points are withheld. This row also has a space instead of "T" between
        // date and time.
        QTest::newRow("disabled plan") << u"month"_s << u"2030-03-07 10:00:00"_s << false << u"会员状态"_s
                                       << u"有效期至 3月7日"_s << u"当前套餐无每日上线积分"_s;
        QTest::newRow("expired") << u"month"_s << u"2020-01-01T00:00:00"_s << true << u"会员权益"_s
                                 << u"开通会员后即可获得专属有效期与每日上线积分奖励。"_s << u"开通后每天上线可自动领取会员积分"_s;
        // An expiry that cannot be parsed counts as no membership, with the same texts as an
        // expired one. A missing plan has that effect too, even when the date lies ahead.
        QTest::newRow("unparsable") << u"month"_s << u"soon"_s << true << u"会员权益"_s
                                    << u"开通会员后即可获得专属有效期与每日上线积分奖励。"_s << u"开通后每天上线可自动领取会员积分"_s;
        QTest::newRow("no plan") << QString() << u"2030-03-07T10:00:00"_s << true << u"会员权益"_s
                                 << u"开通会员后即可获得专属有效期与每日上线积分奖励。"_s << u"开通后每天上线可自动领取会员积分"_s;
    }
    void heroCardShowsActiveMembershipOnly()
    {
        QFETCH(QString, plan);
        QFETCH(QString, expires);
        QFETCH(bool, planEnabled);
        QFETCH(QString, badge);
        QFETCH(QString, line);
        QFETCH(QString, daily);
        Host host;
        ProfileSummary summary;
        summary.membershipPlan = plan;
        summary.membershipPlanLabel = u"月卡"_s;
        summary.membershipExpiresAt = expires;
        summary.points = 42;
        MembershipConfig config;
        MembershipPlan month;
        month.dailyPoints = 50;
        month.enabled = planEnabled;
        config.plans = {{u"month"_s, month}};
        // The current time is passed in as 1 January 2026, so the 2030 rows stay active and the
        // 2020 row stays expired whatever the real clock says.
        auto* hero = host.add(new RechargeHeroCard(summary, config, QDateTime(QDate(2026, 1, 1), QTime(0, 0)), host.page));
        QCOMPARE(shownChild<QLabel>(hero, u"hero-badge"_s)->text(), badge);
        QCOMPARE(shownChild<QLabel>(hero, u"hero-line"_s)->text(), line);
        QCOMPARE(shownChild<QLabel>(hero, u"hero-daily-title"_s)->text(), daily);
        // The headline is a GradientText exactly when the card is active, so the cast result must
        // equal isActive().
        QCOMPARE(bool(qobject_cast<GradientText*>(shownChild(hero, u"hero-headline"_s))), hero->isActive());
        QVERIFY(shownTexts(hero, u"pill-label"_s).contains(u"总积分 42"_s));
    }

    void planAndPackageTiles()
    {
        Host host;
        MembershipPlan month;
        month.label = u"月卡"_s;
        month.price = 12;
        month.days = 1;
        month.instantPoints = 300;
        month.dailyPoints = 20;
        // The copy keeps 300 instant and 20 daily points, which is why those two tags repeat for
        // the second tile.
        MembershipPlan year = month;
        year.label = u"年卡"_s;
        year.price = 9.9;
        year.days = 30;
        QList<PlanEntry> selected;
        // The second argument names the current plan and the third the purchase in progress:
        // "member_month" makes the month button busy, while "year" gets the current tag and the
        // renewal label.
        auto* plans = host.add(new MembershipPlanList({{u"month"_s, month}, {u"year"_s, year}}, u"year"_s,
                                                      u"member_month"_s,
                                                      [&](const PlanEntry& e) { selected << e; }, host.page));
        QCOMPARE(shownTexts(plans, u"mini-info-tag"_s),
                 (QStringList{u"￥12.00"_s, u"1 天"_s, u"立刻到账 300"_s, u"每日上线可领 20"_s, u"￥9.90"_s, u"30 天"_s,
                              u"立刻到账 300"_s, u"每日上线可领 20"_s}));
        const QList<ActionButton*> buttons = shownChildren<ActionButton>(plans);
        QCOMPARE(buttons.size(), 2);
        QCOMPARE(buttons[0]->label(), u"开通会员"_s);
        // A busy button must also be disabled, so a second purchase cannot be started by clicking
        // it.
        QVERIFY(buttons[0]->isBusy() && !buttons[0]->isEnabled());
        QCOMPARE(buttons[1]->label(), u"续费会员"_s);
        QVERIFY(buttons[1]->isEnabled());
        QVERIFY(shownTexts(plans, u"count-status-tag"_s) == QStringList{u"当前"_s});
        QTest::mouseClick(buttons[1], Qt::LeftButton);
        QCOMPARE(selected.size(), 1);
        // The callback receives the whole entry, whose first member is the plan key and not the
        // label.
        QCOMPARE(selected[0].first, u"year"_s);

        RechargePackage gift;
        gift.label = u"大包"_s;
        gift.amount = 30;
        gift.points = 100;
        gift.giftPoints = 20;
        RechargePackage plain = gift;
        plain.giftPoints = 0;
        auto* packages = host.add(new RechargePackageList({{u"a"_s, gift}, {u"b"_s, plain}}, std::nullopt, {}, host.page));
        // The total is points plus gift: 100 + 20 = 120 for the first package and 100 for the
        // second. Only a gift above zero adds the tag checked next.
        QCOMPARE(shownTexts(packages, u"mini-info-tag"_s),
                 (QStringList{u"￥30.00"_s, u"到账 100"_s, u"合计 120"_s, u"￥30.00"_s, u"到账 100"_s, u"合计 100"_s}));
        QCOMPARE(shownTexts(packages, u"count-status-tag"_s), QStringList{u"赠送 20"_s});

        auto* empty = host.add(new MembershipPlanList({}, {}, std::nullopt, {}, host.page));
        QCOMPARE(shownTexts(empty), QStringList{u"后台暂未配置会员套餐。"_s});
    }

    void purchaseTileButtonMovesUnderTheDetailsBelow560()
    {
        Host host;
        auto* tile = host.add(new PurchaseTile(new QLabel(u"x"_s), new QPushButton(u"立即充值"_s), false));
        // The button position must switch during the resize itself, since no events are processed
        // before the check. 559 and 560 pin the exact threshold, with 560 already on the wide
        // side.
        tile->resize(559, 200);
        QVERIFY(!tile->buttonBeside());
        tile->resize(560, 200);
        QVERIFY(tile->buttonBeside());
    }

    void ratesAndColours()
    {
        QCOMPARE(formatRate(0.1), u"10"_s);
        // A rate is a fraction shown as a percentage: whole results have no decimals and others
        // get two, so 0.125 becomes 12.50 while 0.1 becomes 10.
        QCOMPARE(formatRate(0.125), u"12.50"_s);
        QCOMPARE(formatRate(0.05), u"5"_s);
        QCOMPARE(formatRate(0.0), u"0"_s);
        QCOMPARE(colorFromHex(u"#FF8800"_s), QColor(0xFF, 0x88, 0x00));
        QCOMPARE(colorFromHex(u"FF8800"_s).alpha(), 255);
        // Eight digits put alpha first, so 80 is the opacity and FF8800 the colour. Six digits are
        // opaque, with or without the leading "#".
        QCOMPARE(colorFromHex(u"#80FF8800"_s).alpha(), 0x80);
        // Text in neither hex form must still yield a valid colour, so callers can paint with the
        // result.
        QVERIFY(colorFromHex(u"pink"_s).isValid());
        QVERIFY(colorFromHex(u""_s).isValid());
    }

    void gridColumnsAndCardButtons()
    {
        // The pairs sit on either side of each breakpoint: 640 is the first width with three
        // columns and 920 the first with four.
        QCOMPARE(characterGridColumns(919), 3);
        QCOMPARE(characterGridColumns(920), 4);
        QCOMPARE(characterGridColumns(639), 2);
        QCOMPARE(characterGridColumns(640), 3);

        Host host;
        Character a;
        a.id = 1;
        a.name = u"阿青"_s;
        a.tags = {u"甜"_s, u"猫"_s, u"夜"_s};
        a.likes = 9;
        a.coverGradient = {u"#FF0000"_s};
        QList<qint64> opened, edited, deleted;
        // The edit and delete callbacks decide whether a card has those buttons. The second grid
        // passes none, and its cards show neither.
        auto* own = host.add(new CharacterGrid({a}, u"空"_s, [&](const Character& c) { opened << c.id; },
                                               [&](const Character& c) { edited << c.id; },
                                               [&](const Character& c) { deleted << c.id; }, host.page));
        auto* liked = host.add(new CharacterGrid({a}, u"空"_s, [&](const Character& c) { opened << c.id; }, {}, {}, host.page));
        // The height follows from the width, so each grid is resized to its own
        // heightForWidth(600), and the event pass lets the cards settle before positions are read.
        own->resize(600, own->heightForWidth(600));
        liked->resize(600, liked->heightForWidth(600));
        QCoreApplication::processEvents();
        // value(0) gives a null pointer for an empty list, so a grid without cards fails the check
        // below instead of reading out of bounds.
        MiniCharacterCard* ownCard = own->cards().value(0);
        MiniCharacterCard* likedCard = liked->cards().value(0);
        QVERIFY(ownCard && likedCard);
        QVERIFY(shownChild(ownCard, u"card-edit"_s) && shownChild(ownCard, u"card-delete"_s));
        QVERIFY(!shownChild(likedCard, u"card-edit"_s) && !shownChild(likedCard, u"card-delete"_s));
        // The usage pill moves down when the card has edit and delete buttons: y is 46 with them
        // and 10 without.
        QCOMPARE(ownCard->usagePill()->y(), 46);
        QCOMPARE(likedCard->usagePill()->y(), 10);
        // Two of the three tags, then the likes pill.
        QCOMPARE(shownChildren<TagPill>(ownCard).size(), 2);
        QTest::mouseClick(shownChild<QPushButton>(ownCard, u"card-edit"_s), Qt::LeftButton);
        QTest::mouseClick(shownChild<QPushButton>(ownCard, u"card-delete"_s), Qt::LeftButton);
        QTest::mouseClick(likedCard, Qt::LeftButton, {}, QPoint(20, 100));
        QCOMPARE(edited, QList<qint64>{1});
        QCOMPARE(deleted, QList<qint64>{1});
        // Both grids append to the same opened list, so a single id shows that the clicks on edit
        // and delete did not also open the card; the one entry comes from the click on the liked
        // card.
        QCOMPARE(opened, QList<qint64>{1});

        auto* empty = host.add(new CharacterGrid({}, u"当前账号还没有点赞角色。"_s, {}, {}, {}, host.page));
        QCOMPARE(shownTexts(empty), QStringList{u"当前账号还没有点赞角色。"_s});
    }
};

// This supplies main() for the test. The moc include after it is needed because the Q_OBJECT class
// is defined in this source file and not in a header.
QTEST_MAIN(TestCentreRecords)
#include "test_centre_records.moc"
