/*
 * Drives the character detail page and two of its parts, the expandable introduction and the like
 * button, through real widgets, clicks and resizes, then checks what is shown. Most page tests
 * take their content from one builder and put it in a small host window whose width they can
 * change. Tests that rebuild the page pass it new content through setFields and check what
 * outlives that: the expanded flag and the half-written comment. Actions that take time are
 * coroutines with a short wait, so a test can look at the busy state right after the click and at
 * the outcome once the event loop has run.
 */
#include "app/navigator.h"
#include "message_views/markdown_message.h"
#include "support/widget_lookup.h"
#include "theme/app_theme.h"
#include "utils/api_error.h"
#include "widgets/app_snack_bar.h"
#include "widgets/elided_text.h"
#include "widgets/role_detail_template.h"

#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <QCoro/QCoroTimer>

#include <chrono>

using namespace korvel;
using korvel::testing::shownChild;
using korvel::testing::shownChildren;

namespace {

// Keeps an action pending for a moment. Without a real suspension a submit or delete would be over
// before the click returned, and the busy state could not be observed.
QCoro::Task<> pause(int ms) { co_await QCoro::sleepFor(std::chrono::milliseconds(ms)); }

// Each call creates a new cover, badge and like button without a parent, so one result serves one
// page or one setFields call and must not be reused for a second. A test that needs a submit
// action sets onSubmitComment on the result before handing it over.
RoleDetailTemplate::Fields detailFields(const QString& intro, QList<RoleDetailCommentItem> comments = {})
{
    auto* cover = new QWidget;
    // The placement test counts on this exact size: 240 is in its horizontal offset and 320 in its
    // vertical one.
    cover->setFixedSize(240, 320);
    return {.pageTitle = u"角色卡详情"_qs,
            .title = u"<b>林晚</b>"_qs,
            .subtitle = u"雨夜书店的店主"_qs,
            .badges = {new RoleDetailBadge(u"原创"_qs)},
            .introText = intro,
            .cover = cover,
            .actions = {new RoleDetailLikeButton({}, false, u"点赞 3"_qs)},
            .commentsBadge = u"评论区"_qs,
            .commentsTitle = u"社区讨论"_qs,
            .commentsSubtitle = u"围绕角色调校、世界观和互动方式继续扩展。"_qs,
            .comments = std::move(comments),
            .commentHint = u"写下你的评论"_qs,
            .onSubmitComment = {}};
}

// Hosts the page in a shown top-level widget. The page is a child of root and goes with it, so the
// raw pointer is valid for as long as the struct is. No layout joins the two, which is why both
// are resized by hand.
struct Window {
    RoleDetailTemplate* page;
    QWidget root;
    explicit Window(RoleDetailTemplate::Fields fields, int width = 900)
    {
        AppTheme::pink().applyTo(&root);
        root.resize(width, 800);
        page = new RoleDetailTemplate(std::move(fields), &root);
        page->resize(width, 800);
        root.show();
        // A failed QVERIFY would only return from the constructor and let the test go on with a
        // window that is not up; qFatal ends the run instead.
        if (!QTest::qWaitForWindowExposed(&root))
            qFatal("window not exposed");
    }
    // Resizes root and page together, then handles the pending events so that a check right after
    // the call sees the new arrangement.
    void setWidth(int width)
    {
        root.resize(width, 800);
        page->resize(width, 800);
        QCoreApplication::processEvents();
    }
};

} // namespace

// Qt Test calls the private slots one after another, and a slot whose name ends in _data fills the
// rows for the slot of the same name. Each test builds its own widgets, so none depends on what an
// earlier one left behind.
class TestRoleDetailTemplate : public QObject {
    Q_OBJECT
private slots:
    void theBackButtonPopsItsPage()
    {
        QWidget window;
        AppTheme::pink().applyTo(&window);
        window.resize(900, 800);
        auto* navigator = new Navigator(&window);
        navigator->setTransitionMs(0);
        // The base page under the one being tested: with it the count is 2 after the push, and a
        // successful pop leaves 1.
        navigator->resetTo(new QWidget);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        bool allowed = false;
        auto* page = new RoleDetailTemplate(detailFields(u"简介"_qs));
        // The guard reads the flag by reference, so the same pushed page first refuses to leave
        // and then, once the flag is flipped, lets the second click through.
        navigator->push(page, [&allowed] { return allowed; });
        auto* back = shownChild<QToolButton>(page, u"back"_qs);
        QVERIFY(back);
        QCOMPARE(back->toolTip(), u"Back"_qs);
        // A page whose guard refuses stays.
        QTest::mouseClick(back, Qt::LeftButton);
        QCOMPARE(navigator->pageCount(), 2);
        allowed = true;
        QTest::mouseClick(back, Qt::LeftButton);
        // Waits for the count instead of reading it once, so the pop may finish in a later turn of
        // the event loop.
        QTRY_COMPARE(navigator->pageCount(), 1);
    }

    // The collapsed introduction shows the words of the text without their markup, as
    // the conversations list previews a message; marks inside words stay.
    void previewStripsMarkup_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("preview");
        QTest::newRow("bold, link, code") << u"**勇敢** [主页](https://a.example/x) `run()`"_qs << u"勇敢 主页 run()"_qs;
        // The fence lines vanish but the code between them stays, and each run of line breaks
        // becomes a single space.
        QTest::newRow("a fence keeps its code") << u"前\n```\ncode\n```\n后"_qs << u"前 code 后"_qs;
        QTest::newRow("html tags") << u"<b>上一行</b><br>下一行"_qs << u"上一行 下一行"_qs;
        QTest::newRow("line starts") << u"# 标题\n\n- 项目\n- 第二项\n\n> 引用"_qs << u"标题 项目 第二项 引用"_qs;
        QTest::newRow("marks inside words stay") << u"well-known a_b 2*3"_qs << u"well-known a_b 2*3"_qs;
        QTest::newRow("entities read as characters") << u"<p>甲&amp;乙</p>"_qs << u"甲&乙"_qs;
        QTest::newRow("unicode spaces collapse") << u"  甲\u3000\t乙\n\n丙  "_qs << u"甲 乙 丙"_qs;
        // U+0663 is a digit to Unicode-aware matching. A list pattern that accepted such digits
        // would take it and its full stop for a list number and leave just the x.
        QTest::newRow("non-ascii digits are no list") << u"\u0663. x"_qs << u"\u0663. x"_qs;
    }
    void previewStripsMarkup()
    {
        QFETCH(QString, text);
        QFETCH(QString, preview);
        QWidget root;
        AppTheme::pink().applyTo(&root);
        auto* intro = new ExpandableMarkdownSection(u"角色卡介绍"_qs, &root);
        // The root is not shown in this test, so the preview has to come from the text alone, with
        // no layout or measured height behind it.
        intro->setContent(text, false, [] {});
        QCOMPARE(intro->previewText(), preview);
        QCOMPARE(intro->collapsedView()->text(), preview);
    }

    // The rows sit around two limits. At 760 the cover is already beside the text, while at 700 it
    // is above; at 1099 the column is still held to 980, while at 1300 it takes the full room.
    void coverPlacementFollowsTheBodyWidth_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("beside");
        QTest::addColumn<bool>("capped"); // the content is at most 980 wide and centred
        QTest::newRow("narrow") << 700 << false << true;
        QTest::newRow("at 760") << 760 << true << true;
        QTest::newRow("1099, capped at 980") << 1099 << true << true;
        QTest::newRow("desktop, full width") << 1300 << true << false;
    }
    void coverPlacementFollowsTheBodyWidth()
    {
        QFETCH(int, width);
        QFETCH(bool, beside);
        QFETCH(bool, capped);
        Window w(detailFields(u"短介绍"_qs), width);
        QCOMPARE(w.page->coverBesideText(), beside);
        QWidget* cover = shownChild(w.page, u"cover"_qs);
        QWidget* title = shownChild(w.page, u"title"_qs);
        QVERIFY(cover && title);
        const QPoint coverAt = cover->mapTo(w.page, QPoint(0, 0));
        const QPoint titleAt = title->mapTo(w.page, QPoint(0, 0));
        if (beside) {
            // Beside the cover, the title starts after the cover's 240 and a gap of 18, with both
            // tops level. Stacked, it starts 320 + 14 = 334 below the cover's top.
            QCOMPARE(titleAt.x(), coverAt.x() + 240 + 18 + 0);
            QCOMPARE(titleAt.y(), coverAt.y());
        } else {
            QCOMPARE(titleAt.y(), coverAt.y() + 320 + 14);
        }
        // The list's insets are 16 at each side of the scrolling area.
        const int room = w.page->findChild<QScrollArea*>(u"scroll"_qs)->viewport()->width() - 32;
        // With a viewport as wide as the page, 1099 leaves 1099 - 32 = 1067 of room, so the column
        // is 980. At 760 the room is 728, below the cap, and the column fills it.
        const int contentWidth = capped ? std::min(980, room) : room;
        QTRY_COMPARE(w.page->contentColumn()->width(), contentWidth);
        const int left = w.page->contentColumn()->mapTo(w.page, QPoint(0, 0)).x();
        // Centring halves the spare room, and an odd remainder may round either way: 1067 - 980 =
        // 87 gives 43 in integers, so a left edge one pixel off 16 + 43 = 59 is accepted.
        QVERIFY(std::abs(left - (16 + (room - contentWidth) / 2)) <= 1);
        if (width >= 1100)
            QCOMPARE(left, 16);

        // Crossing the breakpoint rearranges the panel.
        w.setWidth(beside ? 700 : 800);
        // A row that began beside has gone to 700 and a stacked one to 800, so between them the
        // rows cross the breakpoint in both directions.
        QCOMPARE(w.page->coverBesideText(), !beside);
    }

    // Two separate causes bring up the toggle: a full text taller than the limit, or a preview too
    // long for its collapsed space. The steps test neither, then height, then length.
    void introToggleAppearsOnlyWhenNeeded()
    {
        Window w(detailFields(u"**短**的介绍"_qs));
        // The pointer is fetched once and used after each setFields below, so a rebuild has to
        // update this section in place and not replace it.
        ExpandableMarkdownSection* intro = w.page->introSection();
        // Measuring happens later than construction. Without this wait the missing toggle could
        // just mean that no height was known yet.
        QTRY_VERIFY(intro->measuredHeight() > 0);
        QVERIFY(!intro->toggleShown());
        QCOMPARE(intro->collapsedView()->text(), u"短的介绍"_qs);
        QVERIFY(korvel::testing::notHiddenUnder(intro->collapsedView(), w.page));

        // A preview that fits but a full text that is tall offers the toggle.
        w.page->setFields(detailFields(u"一\n\n二\n\n三\n\n四\n\n五\n\n六\n\n七"_qs));
        QCOMPARE(intro->previewText(), u"一 二 三 四 五 六 七"_qs);
        // The seven short paragraphs collapse to one line that fits, which rules out the preview's
        // length as the cause; the toggle checked next must come from the height.
        QVERIFY(!intro->collapsedView()->isTruncated(intro->width()));
        QTRY_VERIFY(intro->measuredHeight() > ExpandableMarkdownSection::collapsedHeightLimit);
        QVERIFY(intro->toggleShown());
        QCOMPARE(intro->toggleButton()->text(), u"更多展开查看"_qs);

        QTest::mouseClick(intro->toggleButton(), Qt::LeftButton);
        QVERIFY(w.page->isIntroExpanded());
        QCOMPARE(intro->toggleButton()->text(), u"收起"_qs);
        QVERIFY(korvel::testing::notHiddenUnder(intro->expandedView(), w.page));
        QVERIFY(!korvel::testing::notHiddenUnder(intro->collapsedView(), w.page));
        // The flag survives the page's rebuild.
        w.page->setFields(detailFields(u"一\n\n二\n\n三\n\n四\n\n五\n\n六\n\n七"_qs));
        QVERIFY(w.page->isIntroExpanded());
        QTest::mouseClick(intro->toggleButton(), Qt::LeftButton);
        QVERIFY(!w.page->isIntroExpanded());

        // A long preview needs the toggle by itself.
        w.page->setFields(detailFields(QString(u"很长的介绍文字"_qs).repeated(80)));
        // The text is 7 characters repeated 80 times, 560 in one paragraph. There is no wait here:
        // the toggle has to be there as soon as setFields returns.
        QVERIFY(intro->toggleShown());
    }

    // Counts scheduled measurements to pin down what triggers one: a new width or a changed
    // trimmed text, but not a new height, outer blanks or the expanded flag.
    void remeasuresOnlyWhenTheWidthMoves()
    {
        QWidget root;
        AppTheme::pink().applyTo(&root);
        auto* intro = new ExpandableMarkdownSection(u"角色卡介绍"_qs, &root);
        intro->setContent(u"第一行\n\n第二行"_qs, false, [] {});
        intro->resize(400, 200);
        root.show();
        QTRY_VERIFY(intro->measuredHeight() > 0);
        // The baseline is read after the first measurement has arrived, so the initial ones are
        // not mistaken for extra work.
        const int before = intro->measurementsScheduled();
        intro->resize(400, 260); // only the height moved
        intro->setContent(u"  第一行\n\n第二行 "_qs, true, [] {}); // the same text once trimmed
        // Gives a deferred measurement the chance to be scheduled before the count is compared;
        // otherwise a late one would go unnoticed.
        QCoreApplication::processEvents();
        QCOMPARE(intro->measurementsScheduled(), before);
        // This is the height at width 400. The resize to 120 and the new text each add one to the
        // count at once, and the final wait sees a height that differs from this one.
        const double narrowBefore = intro->measuredHeight();
        intro->resize(120, 260);
        QCOMPARE(intro->measurementsScheduled(), before + 1);
        intro->setContent(u"另一段"_qs, true, [] {});
        QCOMPARE(intro->measurementsScheduled(), before + 2);
        QTRY_VERIFY(intro->measuredHeight() != narrowBefore);
    }

    // The expanded introduction is drawn by the message renderer: Markdown, not markup text.
    void expandedIntroductionRendersMarkdown()
    {
        QWidget root;
        AppTheme::pink().applyTo(&root);
        auto* intro = new ExpandableMarkdownSection(u"角色卡介绍"_qs, &root);
        intro->setContent(u"## 背景\n\n她是**店长**。"_qs, true, [] {});
        intro->resize(400, 300);
        root.show();
        auto* body = qobject_cast<MarkdownMessage*>(intro->expandedView());
        QVERIFY(body);
        // Looks into the renderer's node tree by node name. Finding a heading node whose plain
        // text lacks the marks shows that the Markdown was parsed and not printed as typed.
        auto* heading = dynamic_cast<msgview::RichTextNode*>(body->rootNode()->find(u"heading"_qs));
        QVERIFY(heading);
        QCOMPARE(heading->plainText(), u"背景"_qs);
        auto* paragraph = dynamic_cast<msgview::RichTextNode*>(body->rootNode()->find(u"paragraph"_qs));
        QCOMPARE(paragraph->plainText(), u"她是店长。"_qs);
    }

    // Follows one field through a blank text, a success and a failure. Success clears the field;
    // failure leaves the text so that the user can send it again.
    void sendsTrimmedTextAndKeepsItOnFailure()
    {
        QStringList posted;
        bool fail = false;
        RoleDetailTemplate::Fields fields = detailFields(u"介绍"_qs);
        // The text is recorded before the wait, so it can be checked right after the click. The
        // failure flag is read after the wait and decides how that submission ends.
        auto submit = [&](QString text) -> QCoro::Task<> {
            posted.append(text);
            co_await pause(30);
            if (fail)
                throw ApiError(u"评论失败"_qs);
        };
        fields.onSubmitComment = submit;
        Window w(std::move(fields));
        QLineEdit* field = w.page->commentField();
        QCOMPARE(field->placeholderText(), u"写下你的评论"_qs);

        // Only blanks remain, which trim to nothing, so the click must neither start a submission
        // nor make the page busy.
        field->setText(u"   "_qs);
        QTest::mouseClick(w.page->sendButton(), Qt::LeftButton);
        QVERIFY(!w.page->isSubmittingComment());
        QVERIFY(posted.isEmpty());

        field->setText(u"  好看 \n"_qs);
        QTest::keyClick(field, Qt::Key_Return); // Enter does not send
        QVERIFY(posted.isEmpty());
        QTest::mouseClick(w.page->sendButton(), Qt::LeftButton);
        QCOMPARE(posted, QStringList{u"好看"_qs});
        QVERIFY(w.page->isSubmittingComment());
        // The disabled button keeps a second click from posting the same comment again while the
        // first is still on its way.
        QVERIFY(!w.page->sendButton()->isEnabled());
        QTRY_VERIFY(!w.page->isSubmittingComment());
        QCOMPARE(field->text(), QString());

        fail = true;
        field->setText(u"再来"_qs);
        QTest::mouseClick(w.page->sendButton(), Qt::LeftButton);
        QTRY_VERIFY(!w.page->isSubmittingComment());
        QCOMPARE(field->text(), u"再来"_qs);
        QVERIFY(w.page->sendButton()->isEnabled());
        // The field keeps its text across the page's rebuild.
        w.page->setFields(detailFields(u"介绍"_qs));
        QCOMPARE(w.page->commentField()->text(), u"再来"_qs);
    }

    void commentsAndTheirDeletion()
    {
        Window empty(detailFields(u"介绍"_qs));
        QVERIFY(shownChildren(empty.page, u"comment-card"_qs).isEmpty());
        // The header does not depend on there being comments: with an empty list it is still
        // shown, just without cards.
        QVERIFY(shownChild(empty.page, u"comments-header"_qs));

        int deletions = 0;
        auto failing = [&]() -> QCoro::Task<> {
            ++deletions;
            co_await pause(30);
            throw ApiError(u"删除失败"_qs);
        };
        Window w(detailFields(u"介绍"_qs,
                              {{.id = 1, .author = u"甲"_qs, .content = u"<i>第一</i>"_qs, .createdAt = u"刚刚"_qs,
                                .canDelete = true, .onDelete = failing},
                               {.id = 2, .author = u"乙"_qs, .content = u"第二"_qs, .createdAt = u"昨天"_qs,
                                .canDelete = true, .onDelete = {}}}));
        const QList<QWidget*> cards = shownChildren(w.page, u"comment-card"_qs);
        QCOMPARE(cards.size(), 2);
        // The tags must reach the label unchanged, and the plain text format makes the label show
        // them as characters; with automatic detection they would turn into italics.
        QCOMPARE(cards[0]->findChild<QLabel*>(u"content"_qs)->text(), u"<i>第一</i>"_qs);
        QCOMPARE(cards[0]->findChild<QLabel*>(u"content"_qs)->textFormat(), Qt::PlainText);
        // canDelete without an action: no button.
        QVERIFY(!shownChild(cards[1], u"delete-comment"_qs));

        AppSnackBarHost* host = AppSnackBarHost::of(w.page);
        // The spy is connected before the click, so the message cannot be shown before anything is
        // listening.
        QSignalSpy shown(host, &AppSnackBarHost::snackBarShown);
        QTest::mouseClick(shownChild<QPushButton>(cards[0], u"delete-comment"_qs), Qt::LeftButton);
        QCOMPARE(deletions, 1);
        QVERIFY(w.page->deletingCommentIds().contains(1));
        // The card is looked up again because the click may have rebuilt the list, which would
        // leave the pointers in cards stale.
        QPushButton* busy = shownChild<QPushButton>(shownChildren(w.page, u"comment-card"_qs)[0], u"delete-comment"_qs);
        QVERIFY(!busy->isEnabled());
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(shown[0][0].toString(), u"删除评论失败，请稍后重试"_qs);
        // The standard 4 s snack bar: its own time, not the window's for every later one.
        QCOMPARE(host->current()->kind(), AppSnackBar::Kind::standard);
        QCOMPARE(host->displayMsFor(host->current()), 4000);
        AppSnackBar* later = appSnackBar(w.page, u"已复制"_qs);
        QCOMPARE(host->displayMsFor(later), 2000);
        // This bar is made just to ask the host for its display time; the test does not pass it on
        // to be shown, so it deletes it itself.
        delete later;
        // After the failure the id leaves the set and the button works again, so the deletion can
        // be retried.
        QVERIFY(w.page->deletingCommentIds().isEmpty());
        QVERIFY(shownChild<QPushButton>(shownChildren(w.page, u"comment-card"_qs)[0], u"delete-comment"_qs)->isEnabled());
    }

    // The window goes away while the submission is still waiting. The flag shows that the wait
    // ended all the same, and the extra 10 ms let the event loop run whatever follows it; the test
    // passes by getting through that.
    void aClosedPageChangesNothingAfterTheWait()
    {
        bool done = false;
        RoleDetailTemplate::Fields fields = detailFields(u"介绍"_qs);
        fields.onSubmitComment = [&](QString) -> QCoro::Task<> {
            co_await pause(20);
            done = true;
        };
        auto w = std::make_unique<Window>(std::move(fields));
        w->page->commentField()->setText(u"评论"_qs);
        QTest::mouseClick(w->page->sendButton(), Qt::LeftButton);
        w.reset();
        QTRY_VERIFY(done);
        QTest::qWait(10);
    }

    void likeButtonShowsThePagesState()
    {
        QWidget root;
        AppTheme::pink().applyTo(&root);
        int presses = 0;
        // Both buttons are on the stack with root as parent. Declared after root, they are
        // destroyed first and leave its child list, so root does not delete them again.
        RoleDetailLikeButton liked([&] { ++presses; }, true, u"点赞 4"_qs, &root);
        RoleDetailLikeButton idle({}, false, u"点赞 3"_qs, &root);
        QVERIFY(liked.isEnabled());
        // An empty action leaves the button disabled, which is how a page shows a like count that
        // cannot be pressed.
        QVERIFY(!idle.isEnabled());
        QTest::mouseClick(&liked, Qt::LeftButton);
        QCOMPARE(presses, 1);
        QVERIFY(liked.isLiked()); // the page decides on its next rebuild
        QCOMPARE(liked.text(), u"点赞 4"_qs);
    }
};

QTEST_MAIN(TestRoleDetailTemplate)
#include "test_role_detail_template.moc"
