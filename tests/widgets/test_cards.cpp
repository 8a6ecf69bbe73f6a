/*
 * Exercises the recent-chat row, the character card and the cached drawing the card uses for its
 * outline. Pictures come through one shared ImageLoader that fetches from a fake service; it is
 * installed before the first test and withdrawn after the last, so tests that need a picture or
 * its failure wait for the card to react. Row builds a themed window around a chat card, while
 * character() supplies the data for character cards. Drawing tests compare rendered pixels, and
 * the others read the card's accessors, its named children and the callbacks that ran.
 */
#include "services/api_client.h"
#include "services/image_loader.h"
#include "support/fake_service.h"
#include "support/picture_bytes.h"
#include "support/smooth_edges.h"
#include "support/widget_lookup.h"
#include "theme/app_theme.h"
#include "widgets/cached_decoration.h"
#include "widgets/character_card.h"
#include "widgets/elided_text.h"
#include "widgets/images.h"
#include "widgets/panels.h"
#include "widgets/recent_chat_card.h"

#include <QGraphicsBlurEffect>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QPainterPath>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace korvel;
using korvel::testing::shownChild;
using korvel::testing::shownChildren;

namespace {

// Only what the tests vary is a parameter. The fixed counts, 12 likes and 345 uses, come back as
// the labels of the counter pills.
Character character(std::optional<QString> cover, bool blur, QStringList categories, QStringList tags)
{
    Character c;
    c.name = u"林晚"_qs;
    c.subtitle = u"雨夜书店的店主"_qs;
    c.categories = std::move(categories);
    c.tags = std::move(tags);
    c.likes = 12;
    c.usageCount = 345;
    c.communityBlurEnabled = blur;
    c.coverImageUrl = std::move(cover);
    return c;
}

struct Row {
    QWidget root;
    // Owned by root through the widget parent.
    RecentChatCard* card;
    // The theme is applied to root before the card is built, and the card gets its size by hand
    // because root has no layout.
    explicit Row(RecentChatCard::Fields fields)
    {
        AppTheme::pink().applyTo(&root);
        card = new RecentChatCard(std::move(fields), &root);
        root.resize(480, 120);
        card->resize(480, 120);
        root.show();
    }
};

} // namespace

class TestCards : public QObject {
    Q_OBJECT
    // Covers load from the fake service on loopback, which has no pictures: every
    // cover fails with 404, through a loader caching in a temporary folder.
    korvel::testing::FakeService service;
    // Declared before the loader so that it is destroyed after it: the folder is removed only when
    // nothing caches into it any more.
    QTemporaryDir cacheDir;
    std::unique_ptr<ImageLoader> loader;

    // The address depends on where the fake service listens, so it is put together at run time.
    QString coverUrl(const char* path) const { return service.baseUrl() + QString::fromLatin1(path); }

private slots:
    void initTestCase()
    {
        // The service is on that loopback host, so its pictures may be fetched.
        ApiClient client({{u"test"_qs, service.baseUrl()}}, nullptr);
        client.configureRoutes(false, service.baseUrl());
        loader = std::make_unique<ImageLoader>(cacheDir.path());
        // Loopback requests must go straight to the fake service, whatever proxy the machine is
        // set up with.
        loader->network()->setProxy(QNetworkProxy::NoProxy);
        // Hands over a plain pointer; this class keeps the ownership, so the pointer has to be
        // withdrawn before the loader goes.
        ImageLoader::setShared(loader.get());
    }
    // Runs after the last test, while the loader still exists, so the shared pointer never
    // outlives it.
    void cleanupTestCase() { ImageLoader::setShared(nullptr); }

    void failingAvatarShowsTheLetterOverTheGradient()
    {
        Row row({.title = u"t"_qs, .avatarUrl = coverUrl("/img/missing.png"), .avatarLabel = u"林晚"_qs, .onTap = [] {}});
        auto* image = row.card->findChild<CachedCoverImage*>();
        QVERIFY(image);
        // The error widget appears only after the request has failed, so the event loop has to run
        // until then.
        QTRY_VERIFY_WITH_TIMEOUT(image->errorWidget(), 10000);
        auto* fallback = qobject_cast<QLabel*>(image->errorWidget());
        QVERIFY(fallback);
        // Only the first character of the two-character label is shown.
        QCOMPARE(fallback->text(), u"林"_qs);
        // The beige gradient shows around the letter.
        const QImage shot = row.card->findChild<QWidget*>(u"avatar"_qs)->grab().toImage();
        // A point close to the top edge, clear of the letter, so that only the background is
        // sampled.
        const QColor beige(shot.pixel(28, 4));
        // A range and not one colour, because a gradient gives slightly different shades from
        // point to point.
        QVERIFY2(beige.red() >= 0xE8 && beige.red() <= 0xF3 && beige.blue() >= 0xC2 && beige.blue() <= 0xD9,
                 qPrintable(beige.name()));
    }

    // The round avatar with its picture is smooth at pixel ratios 1 and 2: the pixels the
    // circle crosses are partly covered and nothing shows outside it.
    void theAvatarCircleHasSmoothEdges()
    {
        // Registered before the row is built, so that the address already has an answer when the
        // avatar asks for it.
        service.on("GET", u"/img/avatar.png"_qs, korvel::testing::FakeResponse::raw(korvel::testing::pngBytes(QColor(40, 90, 200), 56, 56), "image/png"));
        Row row({.title = u"t"_qs, .avatarUrl = coverUrl("/img/avatar.png"), .avatarLabel = u"林晚"_qs, .onTap = [] {}});
        auto* image = row.card->findChild<CachedCoverImage*>();
        QVERIFY(image);
        // Until the picture has arrived the avatar would be rendered without it, and the edge
        // check would test something else.
        QTRY_VERIFY_WITH_TIMEOUT(!image->image().isNull(), 10000);
        QWidget* avatar = row.card->findChild<QWidget*>(u"avatar"_qs);
        QPainterPath circle;
        // In logical coordinates, so the same path serves for both pixel ratios.
        circle.addEllipse(QRectF(avatar->rect()));
        for (const qreal ratio : {1.0, 2.0}) {
            const korvel::testing::EdgeReport edge = korvel::testing::edgeOf(korvel::testing::renderAt(avatar, ratio), circle);
            QVERIFY2(edge.smooth(), qPrintable(u"ratio %1: "_qs.arg(ratio) + edge.describe()));
        }
    }

    void characterCardLayers_data()
    {
        QTest::addColumn<QString>("cover");
        const auto coverUrlText = [this] { return coverUrl("/img/c.png"); };
        QTest::addColumn<bool>("authorBlur");
        QTest::addColumn<bool>("community");
        QTest::addColumn<bool>("blurred");
        // Blurring needs all three: a cover, the author's setting and the community view. Each row
        // after this one takes away a single condition.
        QTest::newRow("community honours the blur") << coverUrlText() << true << true << true;
        QTest::newRow("home grid shows it sharp") << coverUrlText() << true << false << false;
        QTest::newRow("no cover is never blurred") << QString() << true << true << false;
        QTest::newRow("author left it off") << coverUrlText() << false << true << false;
    }
    void characterCardLayers()
    {
        QFETCH(QString, cover);
        QFETCH(bool, authorBlur);
        QFETCH(bool, community);
        QFETCH(bool, blurred);
        QWidget root;
        AppTheme::pink().applyTo(&root);
        int taps = 0;
        // The column holds a plain string, so an empty one stands for a character without a cover.
        CharacterCard card(character(cover.isEmpty() ? std::nullopt : std::optional<QString>(cover), authorBlur,
                                     {u"奇幻"_qs, u"悬疑"_qs, u"日常"_qs},
                                     {u"a"_qs, u"b"_qs, u"c"_qs, u"d"_qs, u"e"_qs}),
                           [&] { ++taps; }, community, &root);
        card.resize(220, 320);
        QCOMPARE(card.coverBlurred(), blurred);
        // Checks the effect really set on the view, not only what the card says about itself.
        QCOMPARE(qobject_cast<QGraphicsBlurEffect*>(card.coverView()->graphicsEffect()) != nullptr, blurred);
        QCOMPARE(qobject_cast<CoverFallback*>(card.coverView()) != nullptr, cover.isEmpty());
        QCOMPARE(qobject_cast<CachedCoverImage*>(card.coverView()) != nullptr, !cover.isEmpty());
        // Three categories and five tags go in; the first two of each are shown, in their order.
        QCOMPARE(card.shownCategories(), (QStringList{u"奇幻"_qs, u"悬疑"_qs}));
        QCOMPARE(card.shownTags(), (QStringList{u"a"_qs, u"b"_qs}));
        QCOMPARE(card.findChildren<TagPill*>().size(), 2);
        QCOMPARE(card.findChildren<MetaPill*>().size(), 2 + 2); // categories, usage, likes
        QCOMPARE(card.findChild<MetaPill*>(u"usage"_qs)->label(), u"345"_qs);
        QCOMPARE(card.findChild<MetaPill*>(u"likes"_qs)->label(), u"12"_qs);
        QTest::mouseClick(&card, Qt::LeftButton, {}, QPoint(100, 150));
        QCOMPARE(taps, 1);
    }

    void bareCharacterShowsOnlyTheCounters()
    {
        QWidget root;
        // A cover of nothing but spaces counts as none, so the card stays sharp although the
        // author's setting and the community view both ask for blur.
        CharacterCard card(character(u"  "_qs, true, {}, {}), [] {}, true, &root);
        QVERIFY(card.coverAddress().isEmpty());
        QVERIFY(!card.coverBlurred());
        // The usage and like counters stay even when there are no categories.
        QCOMPARE(card.findChildren<MetaPill*>().size(), 2);
        QVERIFY(card.findChildren<TagPill*>().isEmpty());
    }

    // A cached decoration draws what drawing it directly draws, for each size and pixel
    // ratio under one key (a stale pixmap of another size or ratio would show), also for
    // one as wide as an earlier one but of another height.
    void cachedDecorationsDrawWhatTheyStandFor()
    {
        // Returns a painting function for one size. The 0.7 inset is half the 1.4 pen width, so
        // the stroke stays inside the size.
        const auto outline = [](QSize size, bool filled = true) {
            return [size, filled](QPainter& into) {
                into.setRenderHint(QPainter::Antialiasing);
                into.setPen(QPen(QColor(200, 40, 90, 180), 1.4));
                into.setBrush(filled ? QColor(30, 30, 30, 40) : QColor(0, 0, 0, 0));
                into.drawRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)).adjusted(0.7, 0.7, -0.7, -0.7), 22, 22);
            };
        };
        for (const qreal dpr : {1.0, 2.0}) {
            // The first size comes again after another one to meet an entry drawn earlier; the
            // last shares its width but not its height.
            for (const QSize size : {QSize(220, 320), QSize(181, 263), QSize(220, 320), QSize(220, 280)}) {
                // Sized in device pixels: 220x320 at ratio 2 needs an image of 440x640.
                QImage cached((QSizeF(size) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
                cached.setDevicePixelRatio(dpr);
                cached.fill(Qt::transparent);
                // Copied after the fill, so all three images start out transparent with the same
                // size, format and ratio.
                QImage direct = cached;
                QImage banded = cached;
                {
                    // The inner blocks end each painter before its image is compared or copied.
                    QPainter painter(&direct);
                    outline(size)(painter);
                }
                {
                    QPainter painter(&cached);
                    // The same key serves every size and ratio in the loops, so the cache has to
                    // tell them apart by itself.
                    drawCachedDecoration(painter, size, u"test-outline"_qs, outline(size));
                }
                // Drawn in bands along the sides, the outline is the same, the inside empty.
                {
                    QPainter painter(&banded);
                    // A key of its own, because this drawing has no fill. Bands of 24 hold the
                    // whole outline: the corners end 0.7 + 22 = 22.7 from the edge.
                    drawCachedDecoration(painter, size, u"test-outline-only"_qs, outline(size, false), 24);
                }
                const QString what = u"%1x%2 at %3"_qs.arg(size.width()).arg(size.height()).arg(dpr);
                // Exact equality, so a single differing pixel fails.
                QVERIFY2(cached == direct, qPrintable(what));
                // Copied only for its size, format and ratio; the next line clears its contents.
                QImage directOutline = banded;
                directOutline.fill(Qt::transparent);
                {
                    QPainter painter(&directOutline);
                    outline(size, false)(painter);
                }
                QVERIFY2(banded == directOutline, qPrintable(what));
            }
        }
    }

    // The card's pressed tint is part of its cached outline: a real press shows it, the
    // release takes it away again.
    void cardPressTintsItsCachedOutline()
    {
        QWidget root;
        AppTheme::pink().applyTo(&root);
        root.resize(300, 400);
        auto* card = new CharacterCard(character(std::nullopt, false, {}, {}), [] {}, false, &root);
        card->setGeometry(10, 10, 220, 320);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        // Renders with no flags, which leaves out the child widgets and the window background, so
        // only what the card itself paints is in the image.
        const auto ownLayer = [card] {
            QImage image(card->size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            card->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
            return image;
        };
        const QImage released = ownLayer();
        QTest::mousePress(card, Qt::LeftButton, {}, QPoint(110, 160));
        // Taken while the button is still held down, since the tint lasts only that long.
        const QImage pressed = ownLayer();
        QTest::mouseRelease(card, Qt::LeftButton, {}, QPoint(110, 160));
        QVERIFY(pressed != released);
        // The centre of the card is fully transparent at rest, so any alpha there comes from the
        // tint, which must cover the inside and not just the border.
        QVERIFY(qAlpha(pressed.pixel(110, 160)) > 0 && qAlpha(released.pixel(110, 160)) == 0);
        QCOMPARE(ownLayer(), released);
    }

    void rowActionButton_data()
    {
        QTest::addColumn<bool>("withPin");
        QTest::addColumn<bool>("withDelete");
        QTest::addColumn<bool>("pinned");
        QTest::addColumn<QString>("tooltip");
        QTest::addColumn<QString>("ran"); // what a press runs
        // With both callbacks set, the single button pins and the delete callback is not reachable
        // through it.
        QTest::newRow("pin wins over delete") << true << true << false << u"置顶"_qs << u"pin"_qs;
        QTest::newRow("pinned") << true << false << true << u"取消置顶"_qs << u"pin"_qs;
        QTest::newRow("support chat deletes") << false << true << false << u"删除对话"_qs << u"delete"_qs;
        // With neither callback the button is still shown with its delete tooltip, but pressing it
        // runs nothing.
        QTest::newRow("delete without action") << false << false << false << u"删除对话"_qs << QString();
    }
    void rowActionButton()
    {
        QFETCH(bool, withPin);
        QFETCH(bool, withDelete);
        QFETCH(bool, pinned);
        QFETCH(QString, tooltip);
        QFETCH(QString, ran);
        QStringList runs;
        RecentChatCard::Fields fields{.title = u"林晚"_qs, .preview = u"你好"_qs, .timeLabel = u"10:24"_qs,
                                      .avatarLabel = u"林晚"_qs, .onTap = [&] { runs.append(u"tap"_qs); }};
        fields.isPinned = pinned;
        // The callback is left unset otherwise; whether it is there decides what the button does.
        if (withPin)
            fields.onTogglePin = [&] { runs.append(u"pin"_qs); };
        if (withDelete)
            fields.onDelete = [&] { runs.append(u"delete"_qs); };
        Row row(std::move(fields));
        QCOMPARE(row.card->findChildren<QToolButton*>(u"action"_qs).size(), 1);
        auto* action = qobject_cast<QToolButton*>(row.card->actionButton());
        QCOMPARE(action->toolTip(), tooltip);
        QTest::mouseClick(action, Qt::LeftButton);
        // Compares the whole list, so a press on the button that also ran the row's own tap would
        // fail.
        QCOMPARE(runs, ran.isEmpty() ? QStringList{} : QStringList{ran});
    }

    void selectionModeShowsTheDotAndStillTaps()
    {
        int taps = 0;
        int longPresses = 0;
        // A pin callback is given on purpose: selection mode must leave out the action button even
        // so.
        Row row({.title = u"t"_qs, .avatarLabel = u"t"_qs, .onTap = [&] { ++taps; },
                 .onLongPress = [&] { ++longPresses; }, .onTogglePin = [] {}, .selectionMode = true, .selected = true});
        QVERIFY(!row.card->actionButton());
        QVERIFY(row.card->findChildren<QToolButton*>(u"action"_qs).isEmpty());
        QVERIFY(row.card->selectionDot());
        QVERIFY(row.card->selectionDot()->property("selected").toBool());
        QTest::mouseClick(row.card->pressArea(), Qt::LeftButton, {}, QPoint(100, 30));
        QCOMPARE(taps, 1);

        // Holding the press runs the long press, and the release no tap.
        QTest::mousePress(row.card->pressArea(), Qt::LeftButton, {}, QPoint(100, 30));
        // The event loop runs here with the button still down, which lets the card notice that the
        // press is being held.
        QTRY_COMPARE(longPresses, 1);
        QTest::mouseRelease(row.card->pressArea(), Qt::LeftButton, {}, QPoint(100, 30));
        // Still the one tap from the earlier click.
        QCOMPARE(taps, 1);
    }

    void unreadDotAndAvatarFallback_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("shown");
        // Surrounding spaces are removed first, or the avatar would show a blank.
        QTest::newRow("name") << u" 林晚 "_qs << u"林"_qs;
        QTest::newRow("spaces") << u"   "_qs << u"?"_qs;
        // Three emoji and two joiners make eight UTF-16 units but one visible character, so taking
        // the first unit or code point would break it.
        QTest::newRow("family emoji") << u"\U0001F468\u200D\U0001F469\u200D\U0001F467 家"_qs
                                      << u"\U0001F468\u200D\U0001F469\u200D\U0001F467"_qs;
        // A flag is a pair of code points, and both have to be kept.
        QTest::newRow("flag") << u"\U0001F1E8\U0001F1F3中国"_qs << u"\U0001F1E8\U0001F1F3"_qs;
        QTest::newRow("combining mark") << u"e\u0301clair"_qs << u"e\u0301"_qs;
    }
    void unreadDotAndAvatarFallback()
    {
        QFETCH(QString, label);
        QFETCH(QString, shown);
        // An empty avatar address leads to the letter too, with no request to wait for. The title
        // holds markup to show that it is not interpreted.
        Row row({.title = u"<b>t</b>"_qs, .avatarUrl = QString(), .avatarLabel = label, .onTap = [] {}, .hasUnread = true});
        QCOMPARE(row.card->avatarFallbackText(), shown);
        QLabel* fallback = row.card->findChild<QLabel*>(u"avatar-fallback"_qs);
        QCOMPARE(fallback->text(), shown);
        // The label is free text, so the fallback must not treat it as rich text.
        QCOMPARE(fallback->textFormat(), Qt::PlainText);
        QVERIFY(row.card->findChild<QWidget*>(u"unread"_qs));
        QCOMPARE(row.card->findChild<ElidedText*>(u"title"_qs)->text(), u"<b>t</b>"_qs);
    }
};

QTEST_MAIN(TestCards)
#include "test_cards.moc"
