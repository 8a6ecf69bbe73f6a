// The character detail page offscreen against the fake service: the fetch of a list
// copy without details (found, missing, failed), no fetch for a full copy, the badges,
// and the like, comment and comment deletion flows with their failures.

#include "support/browsing_world.h"
#include "support/picture_bytes.h"
#include "support/smooth_edges.h"
#include "support/screen_harness.h"
#include "support/task_runner.h"
#include "support/widget_lookup.h"

#include "screens/characters/character_detail_screen.h"
#include "state/app_state.h"
#include "widgets/images.h"
#include "widgets/panels.h"
#include "widgets/role_detail_template.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPainterPath>
#include <QPushButton>
#include <QTest>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// Parses a complete character and then clears the flag, which makes the page treat it as an entry
// from a list and fetch the details itself.
Character listCopy(qint64 id)
{
    Character c = Character::fromJson(browsingCharacter(id, u"Luna"_s, {u"恋爱"_s}, {u"温柔"_s}, 12));
    c.detailsLoaded = false;
    return c;
}

// Marks the comment as deletable, so its card offers the delete button that deleteButtonOf() looks
// for.
Json commentJson(qint64 id, const QString& author, const QString& content)
{
    return Json{{"id", id}, {"author", author}, {"content", content}, {"created_at", "刚刚"}, {"can_delete", true}};
}

// The service's answer for one character. The defaults are an unliked character with 3 likes and
// one comment with id 9.
Json fullJson(qint64 id, bool liked = false, qint64 likes = 3,
              const Json& comments = Json::array({commentJson(9, u"小满"_s, u"很好"_s)}))
{
    Json json = browsingCharacter(id, u"Luna"_s, {u"恋爱"_s}, {u"温柔"_s}, 12);
    // Holds the viewer placeholder, so a test can see it replaced in the intro text.
    json["description"] = "你好，{{user}}";
    json["liked"] = liked;
    json["likes"] = likes;
    // Taken from the array, so the count in the badge and the cards in the list agree: two
    // comments give "2 条评论".
    json["comment_count"] = comments.size();
    json["comments"] = comments;
    return json;
}

// The contents of the comment cards on screen, top to bottom.
QStringList shownComments(const QWidget* page)
{
    QStringList out;
    for (QWidget* card : shownChildren(page, u"comment-card"_s))
        out.append(card->findChild<QLabel*>(u"content"_s)->text());
    return out;
}

// Finds the card by its "commentId" property and returns null when no shown card has that id.
// Callers look the button up again for each use, since a changed comment list may bring new cards.
QAbstractButton* deleteButtonOf(const QWidget* page, qint64 commentId)
{
    for (QWidget* card : shownChildren(page, u"comment-card"_s))
        if (card->property("commentId").toLongLong() == commentId)
            return card->findChild<QAbstractButton*>(u"delete-comment"_s);
    return nullptr;
}

// One detail page with a signed-in user. Tests reach the service through the harness, and the
// names handed to the chat callback collect in chats.
struct Detail {
    ScreenHarness h;
    CharacterDetailScreen* page = nullptr;
    QList<QString> chats;

    // Order matters: the hook, the routes and the sign-in must be in place before the page is
    // created, because a list copy makes the page fetch without further prompting. The callback
    // keeps a pointer to this object, so a Detail must not be copied or moved.
    Detail(const Character& initial, const std::function<void(FakeService&)>& routes,
           std::function<void(QWidget*)> warmHtmlViews = {})
    {
        h.context->warmHtmlViews = std::move(warmHtmlViews);
        h.fixture.serveBootstrapRoutes();
        h.fixture.signIn(7);
        routes(h.fixture.service());
        page = h.show(new CharacterDetailScreen(*h.context, initial.id, initial,
                                                [this](const Character& c) { chats.append(c.name); }));
    }
    ~Detail()
    {
        // The page goes while the event loop still runs, so its cut-off work unwinds.
        h.navigator->resetTo(new QWidget);
        // Lets the event loop run the deletions and cancellations started above. chats is
        // destroyed before the harness, so the page, whose callback writes to it, has to be gone
        // by then.
        QTest::qWait(20);
    }
    // Cast to int so that QCOMPARE can take plain number literals beside it.
    int fetches(qint64 id) { return int(h.fixture.service().requestsTo(u"/characters/%1"_s.arg(id)).size()); }
};

} // namespace

// Each slot builds its own Detail with its own routes, so the request counts and messages start
// from that page alone.
class TestCharacterDetailScreen : public QObject {
    Q_OBJECT
private slots:
    // Below 10000 the count is written out. From there it is given in units of 10000 with one
    // decimal: 12345 is 1.2345 units and becomes "1.2万字".
    void promptCountFormat_data()
    {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("small") << qint64(8500) << u"8500 字"_s;
        QTest::newRow("below the bound") << qint64(9999) << u"9999 字"_s;
        QTest::newRow("bound") << qint64(10000) << u"1.0万字"_s;
        QTest::newRow("rounds down") << qint64(12345) << u"1.2万字"_s;
        // 11500 is exactly 1.15 units. As a double, 1.15 lies slightly below the half, so plain
        // one-decimal formatting of the quotient would give 1.1 instead of 1.2.
        QTest::newRow("half rounds up") << qint64(11500) << u"1.2万字"_s;
        // 99950 is 9.995 units. Rounding carries into the whole part and keeps the decimal, giving
        // "10.0".
        QTest::newRow("carries") << qint64(99950) << u"10.0万字"_s;
    }
    void promptCountFormat()
    {
        QFETCH(qint64, count);
        QFETCH(QString, text);
        QCOMPARE(formatPromptCharCount(count), text);
    }

    // Categories come first, then usage and comment counts, then the optional badges, and the tags
    // last. An optional badge without a value is left out, not shown empty.
    void badgesInOrderWithOptionalOnes()
    {
        Character c;
        c.categories = {u"恋爱"_s, u"治愈"_s};
        c.usageCount = 5;
        c.commentCount = 2;
        c.tags = {u"猫"_s};
        QCOMPARE(characterDetailBadges(c), (QStringList{u"恋爱"_s, u"治愈"_s, u"使用 5"_s, u"2 条评论"_s, u"猫"_s}));
        // Exactly 10000 characters, the smallest length written with the larger unit.
        c.systemPrompt = QString(10000, u'字');
        c.aiConfig.modelName = u"  "_s; // blank counts as none
        // The outer spaces must not reach the badge, which reads "作者 阿月".
        c.creatorDisplayName = u" 阿月 "_s;
        QCOMPARE(characterDetailBadges(c), (QStringList{u"恋爱"_s, u"治愈"_s, u"使用 5"_s, u"2 条评论"_s,
                                                      u"描述词 1.0万字"_s, u"作者 阿月"_s, u"猫"_s}));
        // Checks that a real model name adds its badge; the position is left open here.
        c.aiConfig.modelName = u"星河 7B"_s;
        QVERIFY(characterDetailBadges(c).contains(u"模型 星河 7B"_s));
    }

    void listCopyIsFetchedOnceBehindASpinner()
    {
        // Holds the answer back, so the spinner can be observed for as long as the test needs.
        auto gate = std::make_shared<FakeGate>();
        Detail d(listCopy(4), [gate](FakeService& s) {
            s.on("GET", u"/characters/4"_s, FakeResponse::json(Json{{"data", fullJson(4)}}).heldBy(gate));
        });
        QCOMPARE(d.page->shown(), CharacterDetailScreen::Shown::spinner);
        QTRY_COMPARE(d.fetches(4), 1);
        gate->open();
        QTRY_COMPARE(d.page->shown(), CharacterDetailScreen::Shown::detail);
        QVERIFY(d.page->shownCharacter()->detailsLoaded);
        // No profile summary was loaded: the viewer is "用户".
        QCOMPARE(d.page->detailTemplate()->introSection()->previewText(), u"你好，用户"_s);
        // A second fetch cannot be awaited if it should not happen, so the test gives it 20 ms to
        // show up and then counts again.
        QTest::qWait(20);
        QCOMPARE(d.fetches(4), 1);
        // The callback must receive the character on show; its name ends up in chats.
        QTest::mouseClick(shownChild<QPushButton>(d.page, u"detail-chat"_s), Qt::LeftButton);
        QCOMPARE(d.chats, QList<QString>{u"Luna"_s});
    }

    // A character whose chat opens on an HTML card starts the web engine ahead from its
    // page, once the page knows the opening; any other opening starts nothing.
    void anHtmlCardOpeningStartsTheWebEngineFromThePage_data()
    {
        // "fetched" chooses between a list copy, whose opening is known after the answer, and a
        // full copy, whose opening is known from the start. The rows without warming include angle
        // brackets that form no tag, so looking for "<" alone would not do.
        QTest::addColumn<bool>("fetched");
        QTest::addColumn<QString>("opening");
        QTest::addColumn<bool>("warmed");
        const QString card = u"<div class=\"card\"><button data-action=\"send\">开始</button></div>"_s;
        QTest::newRow("card, fetched copy") << true << card << true;
        QTest::newRow("card, full copy") << false << card << true;
        QTest::newRow("card naming the viewer") << false << u"{{user}}<p>你好</p>"_s << true;
        QTest::newRow("plain text") << true << u"你好，{{user}}。"_s << false;
        QTest::newRow("angle brackets in text") << false << u"1 < 2，且 3>2，<3 也不是标签"_s << false;
        QTest::newRow("no opening") << false << QString() << false;
    }
    void anHtmlCardOpeningStartsTheWebEngineFromThePage()
    {
        QFETCH(bool, fetched);
        QFETCH(QString, opening);
        QFETCH(bool, warmed);
        Json full = fullJson(4);
        full["opening_text"] = opening.toStdString();
        auto gate = std::make_shared<FakeGate>();
        // Declared before the Detail because the hook writes into it by reference, and the page
        // with its hook must be destroyed first.
        QList<QWidget*> pages;
        // With a full copy the page needs no answer, so the gate stays shut in those rows.
        Detail d(fetched ? listCopy(4) : Character::fromJson(full),
                 [&](FakeService& s) {
                     s.on("GET", u"/characters/4"_s, FakeResponse::json(Json{{"data", full}}).heldBy(gate));
                 },
                 [&](QWidget* page) { pages.append(page); });
        if (fetched) {
            QTRY_COMPARE(d.fetches(4), 1);
            // Gives a hook that runs too early the time to do so before the list is checked.
            QTest::qWait(20);
            QVERIFY(pages.isEmpty()); // nothing is known of the opening yet
            gate->open();
            QTRY_COMPARE(d.page->shown(), CharacterDetailScreen::Shown::detail);
        }
        // The rows that expect nothing have no event to wait for, so a fixed pause comes before
        // the check for all rows.
        QTest::qWait(20);
        // Checks whether the hook ran, not how often. Each call must have been given the detail
        // page itself.
        QCOMPARE(!pages.isEmpty(), warmed);
        for (QWidget* page : pages)
            QCOMPARE(page, d.page);
    }

    // A 404 leads to the page for a missing character with a fixed text, while a 500 leads to the
    // error page, which adds the service's message. The inner block ends the first page before the
    // second starts.
    void missingAndFailedFetchesShowTheirPages()
    {
        {
            Detail d(listCopy(4), [](FakeService& s) {
                s.on("GET", u"/characters/4"_s, FakeResponse::json(Json{{"message", "角色不存在"}}, 404));
            });
            QTRY_COMPARE(d.page->shown(), CharacterDetailScreen::Shown::notFound);
            QCOMPARE(d.page->statusText(), u"角色不存在或已被删除"_s);
        }
        Detail d(listCopy(4), [](FakeService& s) {
            s.on("GET", u"/characters/4"_s, FakeResponse::json(Json{{"message", "服务繁忙"}}, 500));
        });
        QTRY_COMPARE(d.page->shown(), CharacterDetailScreen::Shown::error);
        QCOMPARE(d.page->statusText(), u"角色加载失败，请稍后重试\nException: 服务繁忙"_s);
        QCOMPARE(shownChild<QLabel>(d.page, u"page-title"_s)->text(), u"角色详情"_s);
    }

    // The second row is the harder one: going 4, 5, 4 leaves the late answer with the same id as
    // the page on show. Comparing ids would accept it, so the page has to tell one fetch from
    // another.
    void aLateAnswerForAnEarlierFetchIsDropped_data()
    {
        QTest::addColumn<bool>("backToTheFirst");
        QTest::newRow("another character") << false;
        QTest::newRow("the same character again") << true;
    }
    void aLateAnswerForAnEarlierFetchIsDropped()
    {
        // The first fetch of 4 answers "missing", late; every later one is held until
        // the test lets it go, then answers the character.
        QFETCH(bool, backToTheFirst);
        auto late = std::make_shared<FakeGate>();
        auto later = std::make_shared<FakeGate>();
        // Shared through a pointer, so copies of the handler count together.
        auto asked = std::make_shared<int>(0);
        Detail d(listCopy(4), [late, later, asked](FakeService& s) {
            s.on("GET", u"/characters/4"_s, [late, later, asked](const FakeRequest&) {
                // The increment returns the old value: the first request sees 0 and gets the late
                // 404, the next sees 1 and gets the character.
                if ((*asked)++ == 0)
                    return FakeResponse::json(Json{{"message", "角色不存在"}}, 404).heldBy(late);
                return FakeResponse::json(Json{{"data", fullJson(4)}}).heldBy(later);
            });
            s.on("GET", u"/characters/5"_s, FakeResponse::json(Json{{"data", fullJson(5)}}).heldBy(later));
        });
        // The first fetch must have reached the service before the page moves on, or a later one
        // would be answered as the first.
        QTRY_COMPARE(d.fetches(4), 1);
        d.page->setCharacterId(5, listCopy(5));
        if (backToTheFirst)
            d.page->setCharacterId(4, listCopy(4));
        const qint64 shownId = backToTheFirst ? 4 : 5;
        // Going back to 4 has to start a new fetch, which makes two for that id. Character 5 is
        // fetched once.
        QTRY_COMPARE(d.fetches(shownId), backToTheFirst ? 2 : 1);
        QCOMPARE(d.page->shown(), CharacterDetailScreen::Shown::spinner);
        late->open();
        // The late "missing" answer has arrived and changed nothing.
        QTest::qWait(150);
        QCOMPARE(d.page->shown(), CharacterDetailScreen::Shown::spinner);
        QVERIFY(d.page->isLoading());
        later->open();
        QTRY_COMPARE(d.page->shown(), CharacterDetailScreen::Shown::detail);
        // Only the answer to the latest fetch may fill the page.
        QCOMPARE(d.page->shownCharacter()->id, shownId);
    }

    // Leaving the page while the service holds its fetch, or a comment being posted
    // through the template, aborts that request; nothing of the page runs afterwards.
    void closingThePageAbortsItsRequests_data()
    {
        // The held path is both the request kept open and the one expected among the aborted ones.
        QTest::addColumn<QString>("held");
        QTest::newRow("the fetch") << u"/characters/4"_s;
        QTest::newRow("a comment") << u"/characters/4/comments"_s;
    }
    void closingThePageAbortsItsRequests()
    {
        QFETCH(QString, held);
        auto gate = std::make_shared<FakeGate>();
        const bool fetchHeld = held == u"/characters/4";
        Detail d(listCopy(4), [gate, fetchHeld](FakeService& s) {
            FakeResponse full = FakeResponse::json(Json{{"data", fullJson(4)}});
            // To post a comment the page needs its details first, so in that row the fetch is
            // answered at once and only the comment is held.
            s.on("GET", u"/characters/4"_s, fetchHeld ? full.heldBy(gate) : full);
            // Answers with a refusal on purpose: if the request outlived the page, its failure
            // would be reported and show up in the messages.
            s.on("POST", u"/characters/4/comments"_s,
                 FakeResponse::json(Json{{"message", "太快了"}}, 429).heldBy(gate));
        });
        if (!fetchHeld) {
            QTRY_COMPARE(d.page->shown(), CharacterDetailScreen::Shown::detail);
            RoleDetailTemplate* t = d.page->detailTemplate();
            t->commentField()->setText(u"好看"_s);
            QTest::mouseClick(t->sendButton(), Qt::LeftButton);
        }
        // The request has to be under way before the page closes; otherwise no abort could be
        // recorded.
        QTRY_COMPARE(d.h.fixture.service().requestsTo(held).size(), 1);
        // d.page dangles after the reset below, so the deletion is followed through a guarded
        // pointer.
        QPointer<CharacterDetailScreen> page = d.page;
        d.h.navigator->resetTo(new QWidget);
        QTRY_VERIFY(!page);
        QTRY_COMPARE(d.h.fixture.service().abandonedRequests().size(), 1);
        QCOMPARE(d.h.fixture.service().abandonedRequests().first().path, held);
        // Opens the gate after the abort, which would let a surviving handler run during the wait.
        gate->open();
        QTest::qWait(50);
        // Neither the failure nor anything else was said.
        QVERIFY(d.h.messages.isEmpty());
    }

    void fullCopyIsShownWithoutFetching()
    {
        // Registers no route for the character, because a copy with details must be enough to fill
        // the page.
        Detail d(Character::fromJson(fullJson(6)), [](FakeService&) {});
        QCOMPARE(d.page->shown(), CharacterDetailScreen::Shown::detail);
        // Leaves time for an unwanted fetch to be sent before the count is taken.
        QTest::qWait(20);
        QCOMPARE(d.fetches(6), 0);
    }

    // The cover's rounded corners are smooth at pixel ratios 1 and 2: the pixels the
    // outline crosses are partly covered and nothing shows outside it.
    void theCoverHasSmoothRoundedCorners()
    {
        Character full = Character::fromJson(fullJson(3));
        // The URL has an "/api" prefix that the route below lacks; the fake service registers
        // paths without it.
        full.coverImageUrl = u"/api/covers/3.png"_s;
        Detail d(full, [](FakeService& s) {
            s.on("GET", u"/covers/3.png"_s, FakeResponse::raw(pngBytes(QColor(200, 40, 90), 220, 330), "image/png"));
        });
        // The page's cover box (the template names it "cover").
        QWidget* cover = d.page->findChild<QWidget*>(u"cover"_s);
        QVERIFY(cover);
        auto* picture = cover->findChild<CachedCoverImage*>();
        QVERIFY(picture);
        // The picture is loaded and decoded in the background, so this waits up to 10 seconds
        // instead of the default 5. Rendering earlier would measure the box without its picture.
        QTRY_VERIFY_WITH_TIMEOUT(!picture->image().isNull(), 10000);
        QPainterPath outline;
        // The expected shape is the whole cover box with a corner radius of 20, in logical units,
        // so the same outline serves both pixel ratios.
        outline.addRoundedRect(QRectF(cover->rect()), 20, 20);
        for (const qreal ratio : {1.0, 2.0}) {
            const EdgeReport edge = edgeOf(renderAt(cover, ratio), outline);
            QVERIFY2(edge.smooth(), qPrintable(u"ratio %1: "_s.arg(ratio) + edge.describe()));
        }
    }

    void theDeviceBackgroundShowsBehindThePage()
    {
        Character full = Character::fromJson(fullJson(3));
        Detail d(full, [](FakeService&) {});
        AppState& state = d.h.fixture.state();
        // Looks the layer up at each call, so no pointer is kept across the settings changes.
        const auto layer = [&] { return d.page->findChild<PageBackdrop*>()->backgroundLayer(); };
        // With the default settings no background is chosen and the layer shows its fallback.
        QCOMPARE(layer()->shown(), LocalBackgroundLayer::Shown::fallback);
        runTask(state.saveLocalBackgroundSettings(
            LocalBackgroundSettings::defaultValue().copyWith({.mode = u"color"_s, .color = u"#203040"_s})));
        // The open page must follow the saved settings by itself; the test never rebuilds it.
        // Saving the defaults again has to bring the fallback back.
        QTRY_COMPARE(layer()->shown(), LocalBackgroundLayer::Shown::color);
        QCOMPARE(layer()->color(), QColor(u"#203040"_s));
        runTask(state.saveLocalBackgroundSettings(LocalBackgroundSettings::defaultValue()));
        QTRY_COMPARE(layer()->shown(), LocalBackgroundLayer::Shown::fallback);
    }

    // The like succeeds and the comment is refused, both on a page filled by its own fetch.
    void likesAndCommentsGoThroughTheState()
    {
        Detail d(listCopy(6), [](FakeService& s) {
            s.on("GET", u"/characters/6"_s, FakeResponse::json(Json{{"data", fullJson(6)}}));
            // The service answers a like with the whole character, now liked and with 4 likes
            // instead of 3. The page's new count comes from this answer.
            s.on("POST", u"/characters/6/like"_s, FakeResponse::json(Json{{"data", fullJson(6, true, 4)}}));
            s.on("POST", u"/characters/6/comments"_s, FakeResponse::json(Json{{"message", "评论太快了"}}, 429));
        });
        QTRY_COMPARE(d.page->shown(), CharacterDetailScreen::Shown::detail);
        auto* like = shownChild<RoleDetailLikeButton>(d.page, u"detail-like"_s);
        QCOMPARE(like->text(), u"点赞 3"_s);
        QTest::mouseClick(like, Qt::LeftButton);
        // Set by the click itself, before the answer can arrive. The second tap below relies on it
        // to be ignored.
        QVERIFY(d.page->isLiking());
        // A second tap while the first runs does nothing.
        QTest::mouseClick(like, Qt::LeftButton);
        QTRY_VERIFY(!d.page->isLiking());
        QCOMPARE(d.h.fixture.service().requestsTo(u"/characters/6/like"_s).size(), 1);
        // The fetched copy sits in the state's lists, so the page shows the liked one.
        QTRY_COMPARE(shownChild<RoleDetailLikeButton>(d.page, u"detail-like"_s)->text(), u"点赞 4"_s);
        // The button is looked up again instead of reusing the earlier pointer, so the check also
        // holds if the page rebuilt its contents.
        QVERIFY(shownChild<RoleDetailLikeButton>(d.page, u"detail-like"_s)->isLiked());

        // A refused comment keeps the text and stops the spinner.
        RoleDetailTemplate* t = d.page->detailTemplate();
        t->commentField()->setText(u"  好看  "_s);
        QTest::mouseClick(t->sendButton(), Qt::LeftButton);
        QTRY_VERIFY(!t->isSubmittingComment());
        // The typed text stays as it was, outer spaces included, so the user can send it again.
        // The request itself carried the trimmed "好看".
        QCOMPARE(t->commentField()->text(), u"  好看  "_s);
        // The page shows its own fixed text, not the service's message. Comparing the whole list
        // also shows that the successful like reported nothing.
        QCOMPARE(d.h.messages, QStringList{u"评论发送失败，请稍后重试"_s});
        const FakeRequest sent = d.h.fixture.service().requestsTo(u"/characters/6/comments"_s).last();
        QCOMPARE(QString::fromStdString(sent.json()["content"].get<std::string>()), u"好看"_s);
    }

    void aRefusedLikeLeavesTheLikeAsItWas()
    {
        Detail d(listCopy(6), [](FakeService& s) {
            s.on("GET", u"/characters/6"_s, FakeResponse::json(Json{{"data", fullJson(6)}}));
            s.on("POST", u"/characters/6/like"_s, FakeResponse::json(Json{{"message", "点赞太频繁"}}, 429));
        });
        QTRY_COMPARE(d.page->shown(), CharacterDetailScreen::Shown::detail);
        QTest::mouseClick(shownChild<RoleDetailLikeButton>(d.page, u"detail-like"_s), Qt::LeftButton);
        QVERIFY(d.page->isLiking());
        // The refusal has to end the busy state too, or the button would ignore later taps.
        QTRY_VERIFY(!d.page->isLiking());
        QCOMPARE(d.h.fixture.service().requestsTo(u"/characters/6/like"_s).size(), 1);
        // Neither the state's copy nor the page changed, and the page reports nothing.
        auto* like = shownChild<RoleDetailLikeButton>(d.page, u"detail-like"_s);
        QCOMPARE(like->text(), u"点赞 3"_s);
        QVERIFY(!like->isLiked());
        QVERIFY(!d.page->shownCharacter()->liked);
        // The count must not be raised ahead of the answer and left there: it is 3 before and
        // after the refusal.
        QCOMPARE(d.page->shownCharacter()->likes, 3);
        // The failure is said, once.
        QCOMPARE(d.h.messages, QStringList{u"点赞失败，请稍后重试"_s});
        // The button takes the next tap again.
        QTest::mouseClick(like, Qt::LeftButton);
        // Two requests in all, the refused one and this one, show that the button works again.
        QTRY_COMPARE(d.h.fixture.service().requestsTo(u"/characters/6/like"_s).size(), 2);
    }

    void aSentCommentAppearsInTheList()
    {
        Detail d(listCopy(6), [](FakeService& s) {
            s.on("GET", u"/characters/6"_s, FakeResponse::json(Json{{"data", fullJson(6)}}));
            // The service answers the character with the new comment on top.
            s.on("POST", u"/characters/6/comments"_s, [](const FakeRequest& request) {
                // Puts the posted text into the answer, so the new card shows what was really
                // sent. The field holds "  月光下的故事  " and the card must read "月光下的故事".
                const QString text = QString::fromStdString(request.json().value("content", std::string()));
                return FakeResponse::json(Json{
                    {"data", fullJson(6, false, 3,
                                      Json::array({commentJson(10, u"星野"_s, text), commentJson(9, u"小满"_s, u"很好"_s)}))}});
            });
        });
        QTRY_COMPARE(d.page->shown(), CharacterDetailScreen::Shown::detail);
        QCOMPARE(shownComments(d.page), QStringList{u"很好"_s});
        RoleDetailTemplate* t = d.page->detailTemplate();
        t->commentField()->setText(u"  月光下的故事  "_s);
        QTest::mouseClick(t->sendButton(), Qt::LeftButton);
        QVERIFY(t->isSubmittingComment());
        QTRY_VERIFY(!t->isSubmittingComment());
        QCOMPARE(d.h.fixture.service().requestsTo(u"/characters/6/comments"_s).size(), 1);
        // Success clears the field, while a refusal keeps its text.
        QCOMPARE(t->commentField()->text(), QString());
        QTRY_COMPARE(shownComments(d.page), (QStringList{u"月光下的故事"_s, u"很好"_s}));
        // The answer holds two comments, so the badge must move from 1 to 2 together with the
        // list.
        QVERIFY(characterDetailBadges(*d.page->shownCharacter()).contains(u"2 条评论"_s));
        QVERIFY(d.h.messages.isEmpty());
    }

    void anOwnCommentIsDeletedThroughItsButton()
    {
        // Shared with the route's handler, so the test can switch the service from refusing to
        // accepting without registering the route again.
        auto refuse = std::make_shared<bool>(true);
        auto gate = std::make_shared<FakeGate>();
        Detail d(listCopy(6), [refuse, gate](FakeService& s) {
            s.on("GET", u"/characters/6"_s,
                 FakeResponse::json(Json{{"data", fullJson(6, false, 3,
                                                           Json::array({commentJson(9, u"小满"_s, u"很好"_s),
                                                                        commentJson(8, u"阿树"_s, u"一般"_s)}))}}));
            s.on("DELETE", u"/characters/6/comments/9"_s, [refuse, gate](const FakeRequest&) {
                if (*refuse)
                    return FakeResponse::json(Json{{"message", "服务繁忙"}}, 500);
                // The accepted answer holds the character without comment 9. The gate delays it,
                // which keeps the busy state in view for the checks below.
                return FakeResponse::json(
                           Json{{"data", fullJson(6, false, 3, Json::array({commentJson(8, u"阿树"_s, u"一般"_s)}))}})
                    .heldBy(gate);
            });
        });
        QTRY_COMPARE(d.page->shown(), CharacterDetailScreen::Shown::detail);
        QCOMPARE(shownComments(d.page), (QStringList{u"很好"_s, u"一般"_s}));

        // Refused: reported, and the comment stays.
        QTest::mouseClick(deleteButtonOf(d.page, 9), Qt::LeftButton);
        QTRY_COMPARE(d.h.messages, QStringList{u"删除评论失败，请稍后重试"_s});
        // The id must leave the set after a failure as well, or the button would stay disabled and
        // the user could not try again.
        QTRY_VERIFY(d.page->detailTemplate()->deletingCommentIds().isEmpty());
        QCOMPARE(shownComments(d.page), (QStringList{u"很好"_s, u"一般"_s}));
        QVERIFY(deleteButtonOf(d.page, 9)->isEnabled());

        // Accepted: the button is busy while the request runs, then the comment is gone.
        *refuse = false;
        QTest::mouseClick(deleteButtonOf(d.page, 9), Qt::LeftButton);
        // Busy state is kept per comment, so the set names exactly the one being deleted. It is
        // read before the gate opens.
        QCOMPARE(d.page->detailTemplate()->deletingCommentIds(), QSet<qint64>{9});
        QVERIFY(!deleteButtonOf(d.page, 9)->isEnabled());
        // Counts the refused request and the running one.
        QTRY_COMPARE(d.h.fixture.service().requestsTo(u"/characters/6/comments/9"_s).size(), 2);
        gate->open();
        QTRY_COMPARE(shownComments(d.page), QStringList{u"一般"_s});
        QVERIFY(d.page->detailTemplate()->deletingCommentIds().isEmpty());
        // The single message is the earlier refusal; a successful deletion is not announced.
        QCOMPARE(d.h.messages.size(), 1);
    }
};

// As the test class is declared in a .cpp file, its moc output is included after it, which
// Q_OBJECT needs to link.
QTEST_MAIN(TestCharacterDetailScreen)
#include "test_character_detail_screen.moc"
