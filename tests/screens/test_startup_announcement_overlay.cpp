/*
 * Exercises the announcement sheet as a user meets it: dragging, flinging and closing it,
 * switching its two tabs, and reading what its cards show. The Sheet helper puts an overlay in a
 * window 1000 pixels high, so extents turn into whole pixels, and animated changes are waited for
 * before their result is checked. Texts are read from the shown child widgets by object name.
 * Colours and opacity are judged from grabbed pictures of the window, because they depend on how
 * translucent layers blend.
 */
#include "message_views/markdown_message.h"
#include "screens/announcements/startup_announcement_overlay.h"

#include "support/restyle_check.h"
#include "support/widget_lookup.h"
#include "theme/app_theme.h"

#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <cmath>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::StringLiterals;

namespace {

// With this height an extent of 0.62 is 620 pixels, which puts the sheet's top at 380.
constexpr int sheetHeight = 1000;

// The window is the overlay's parent and deletes it, so the raw pointer is valid as long as the
// Sheet. dragTo works in pixels with down as positive: going from 0.62 to 0.3 is a drag of about
// +320.
struct Sheet {
    QWidget window;
    StartupAnnouncementOverlay* overlay;

    explicit Sheet(QStringList announcements = {}, QList<AppNotification> notifications = {})
    {
        window.resize(420, sheetHeight);
        overlay = new StartupAnnouncementOverlay(std::move(announcements), std::move(notifications), &window);
        // No layout is involved, so the overlay has to be given the window's size by hand.
        overlay->setGeometry(window.rect());
        window.show();
    }
    // Drags the sheet from its extent to `extent`.
    void dragTo(double extent) { overlay->dragBy((overlay->extent() - extent) * sheetHeight); }
    // endDrag may start an animation, so the final extent can be read only after this has run the
    // event loop until it stops.
    void settle() { QTRY_VERIFY(!overlay->isAnimating()); }
};

// The defaults make a notice without type, points or body, so a test names just the parts it wants
// shown. The fixed time gives the time label a known text.
AppNotification notice(const QString& title, const QString& type = {}, qint64 points = 0, const QString& body = {})
{
    AppNotification n;
    n.title = title;
    n.type = type;
    n.pointsDelta = points;
    n.body = body;
    n.createdAt = u"2026-12-01 10:00"_s;
    return n;
}

// The colour drawn at a point of a widget, as the window shows it.
QColor shownAt(QWidget& window, const QWidget* widget, QPoint point)
{
    // Grabs the whole window rather than the widget, so that a translucent fill comes out blended
    // with what lies behind it.
    return window.grab().toImage().pixelColor(widget->mapTo(&window, point));
}

// Whether the widget shows a pixel close to the colour (glyph strokes are antialiased).
bool showsColour(QWidget* widget, const QColor& colour)
{
    // The three channel differences are summed and must stay below 30: nine levels off in each
    // channel makes 27 and matches, ten makes 30 and does not.
    const QImage image = widget->grab().toImage();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green())
                    + std::abs(c.blue() - colour.blue()) < 30)
                return true;
        }
    return false;
}

QStringList shownTexts(const QWidget* root, const QString& name)
{
    // Labels come before rendered messages whatever their place on screen. For a message this is
    // its source text, markup included; renderedParagraph tells what is drawn from it.
    QStringList texts;
    for (QLabel* label : shownChildren<QLabel>(root, name))
        texts.append(label->text());
    for (MarkdownMessage* message : shownChildren<MarkdownMessage>(root, name))
        texts.append(message->text());
    return texts;
}

// What a rendered message draws: the plain text of its first paragraph and whether it is bold.
std::pair<QString, bool> renderedParagraph(const QWidget* root, const QString& name, int index)
{
    // value() gives a null pointer for an index past the end, so a missing message ends as an
    // empty text that is not bold, and the comparison fails without a crash.
    auto* message = shownChildren<MarkdownMessage>(root, name).value(index);
    if (!message)
        return {};
    auto* paragraph = dynamic_cast<msgview::RichTextNode*>(message->rootNode()->find(u"paragraph"_s));
    if (!paragraph)
        return {};
    // Boldness is read from the first fragment of the first block, so it says nothing about later
    // words in a paragraph of mixed weight. 700 is Qt's bold weight.
    const QTextBlock block = paragraph->document()->begin();
    return {paragraph->plainText(), block.begin().fragment().charFormat().fontWeight() >= 700};
}

// A page of crisp black and white lines and text: whatever of it reads through the
// sheet shows as stripes.
class StripedPage : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // Two black rows and two white rows repeat every four pixels, so even a short strip of the
        // page contains full black to white edges.
        for (int y = 0; y < height(); y += 4) {
            painter.fillRect(0, y, width(), 2, Qt::black);
            painter.fillRect(0, y + 2, width(), 2, Qt::white);
        }
        painter.setPen(Qt::black);
        for (int y = 0; y < height(); y += 18)
            painter.drawText(0, y, width(), 18, Qt::AlignLeft, u"聊天记录 chats 1234 | 聊天记录 chats 5678"_s);
    }
};

// The largest step of a colour channel between neighbouring pixels of the area: lines
// and glyphs that read make steps of tens of levels; an even surface, none.
int sharpestStep(const QImage& picture, const QRect& area)
{
    int step = 0;
    // Each pixel is compared with its right and lower neighbours, so the last column and row of
    // the picture are left out to keep x + 1 and y + 1 inside it.
    const QRect box = area.intersected(picture.rect().adjusted(0, 0, -1, -1));
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) {
            const QRgb here = picture.pixel(x, y);
            // Takes the largest difference in a single channel, not the sum: black beside white
            // gives 255, and a slow gradient stays near zero.
            for (const QRgb there : {picture.pixel(x + 1, y), picture.pixel(x, y + 1)})
                step = std::max({step, std::abs(qRed(here) - qRed(there)), std::abs(qGreen(here) - qGreen(there)),
                                 std::abs(qBlue(here) - qBlue(there))});
        }
    return step;
}

} // namespace

class TestStartupAnnouncementOverlay : public QObject {
    Q_OBJECT
private slots:
    void restsAtItsExtentAndDimsBeneath()
    {
        Sheet s;
        QCOMPARE(s.overlay->extent(), 0.62);
        QCOMPARE(s.overlay->sheet()->geometry().top(), 380);
        // QRect::bottom() is the last row inside the rectangle, hence 999 for a sheet that reaches
        // the edge of a 1000 pixel window.
        QCOMPARE(s.overlay->sheet()->geometry().bottom(), sheetHeight - 1);
        QCOMPARE(s.overlay->barrierAlpha(), 0.16);
        s.dragTo(1.0);
        QCOMPARE(s.overlay->sheet()->geometry().top(), 0);
        // The dimming grows from 0.16 at rest to 0.36 at full height. It is a computed fraction,
        // so it is compared with a tolerance.
        QVERIFY(qFuzzyCompare(s.overlay->barrierAlpha(), 0.36));
        s.dragTo(0.3);
        // Below the resting extent the dimming does not fade further; it holds at 0.16.
        QCOMPARE(s.overlay->barrierAlpha(), 0.16);
        // The sheet never leaves the window.
        s.overlay->dragBy(-5000);
        // From 0.3 a drag of 5000 pixels up would come to 5.3; the extent is capped at 1.0.
        QCOMPARE(s.overlay->extent(), 1.0);
    }

    // The rows pin down the order of the rules. An extent below 0.28 or a downward velocity of
    // 1400 closes; after that an upward velocity of 900 or an extent above 0.76 opens fully;
    // anything else returns to 0.62. Positive velocities point down.
    void dragEnd_data()
    {
        QTest::addColumn<double>("extent");
        QTest::addColumn<double>("velocity");
        QTest::addColumn<double>("expected"); // 0: closed
        QTest::newRow("fast fling down from full height closes") << 1.0 << 1400.0 << 0.0;
        QTest::newRow("fling down wins over a high extent") << 0.9 << 1500.0 << 0.0;
        // One unit under the closing velocity, which shows that 1400 itself already counts as a
        // fling.
        QTest::newRow("slightly slower fling returns to rest") << 0.62 << 1399.0 << 0.62;
        QTest::newRow("slow drag below 0.28 closes") << 0.279 << 0.0 << 0.0;
        QTest::newRow("just above 0.28 returns to rest") << 0.281 << 0.0 << 0.62;
        QTest::newRow("upward fling opens fully") << 0.5 << -900.0 << 1.0;
        QTest::newRow("weaker upward fling returns to rest") << 0.5 << -899.0 << 0.62;
        QTest::newRow("above 0.76 opens fully") << 0.761 << 0.0 << 1.0;
        // The extent used is 0.759, just under the threshold, and a downward velocity of 100 is
        // too slow to matter.
        QTest::newRow("at 0.76 returns to rest") << 0.759 << 100.0 << 0.62;
        // Both a closing and an opening rule apply here; the low extent is decided first.
        QTest::newRow("below 0.28 closes even on an upward fling") << 0.2 << -2000.0 << 0.0;
    }
    void dragEnd()
    {
        QFETCH(double, extent);
        QFETCH(double, velocity);
        QFETCH(double, expected);
        Sheet s;
        // The spy is attached before the drag so that it would also catch a signal sent too early.
        QSignalSpy closed(s.overlay, &StartupAnnouncementOverlay::closed);
        s.dragTo(extent);
        QVERIFY(qAbs(s.overlay->extent() - extent) < 1e-9);
        s.overlay->endDrag(velocity);
        s.settle();
        QVERIFY2(qAbs(s.overlay->extent() - expected) < 1e-9, qPrintable(QString::number(s.overlay->extent())));
        // Closing must be announced exactly once, and a sheet that stays must not announce it at
        // all.
        QCOMPARE(closed.count(), expected == 0.0 ? 1 : 0);
    }

    void aDragStopsTheClosingSheet()
    {
        Sheet s;
        QSignalSpy closed(s.overlay, &StartupAnnouncementOverlay::closed);
        s.overlay->close();
        // Waits until the sheet has visibly left 0.62, so the drag that follows interrupts a
        // closing already under way.
        QTRY_VERIFY(s.overlay->extent() < 0.6);
        s.overlay->dragBy(-10);
        QVERIFY(!s.overlay->isClosing());
        const double held = s.overlay->extent();
        // Gives a closing that was not really stopped time to move the sheet or send its signal;
        // neither may happen.
        QTest::qWait(260);
        QCOMPARE(closed.count(), 0);
        QCOMPARE(s.overlay->extent(), held);
        // An interrupted closing must not block the next one, which runs through to extent 0.
        s.overlay->close();
        QVERIFY(closed.wait(20000));
        QCOMPARE(s.overlay->extent(), 0.0);
    }

    void aPointerDragMovesTheSheetAndAClickAboveClosesIt()
    {
        Sheet s;
        QWidget* sheet = s.overlay->sheet();
        QTest::mousePress(sheet, Qt::LeftButton, {}, QPoint(200, 4));
        QTest::mouseMove(sheet, QPoint(200, -96));
        // The pointer goes from y 4 to y -96, 100 pixels up, which adds 0.1 to the resting 0.62.
        QVERIFY(qAbs(s.overlay->extent() - 0.72) < 1e-9);
        QTest::qWait(150); // rests, so no fling remains
        // Positions are relative to the sheet, which has moved up with the pointer. Its top is now
        // at 280, so y 4 is window row 284, the same spot as the move before it (380 - 96), and
        // the release adds no movement.
        QTest::mouseRelease(sheet, Qt::LeftButton, {}, QPoint(200, 4));
        s.settle();
        // 0.72 is not above 0.76 and no fling is left, so the sheet goes back to rest.
        QCOMPARE(s.overlay->extent(), 0.62);

        QSignalSpy closed(s.overlay, &StartupAnnouncementOverlay::closed);
        // Row 100 lies above the resting sheet's top at 380, so the click lands on the dimmed
        // area.
        QTest::mouseClick(s.overlay, Qt::LeftButton, {}, QPoint(200, 100));
        QVERIFY(closed.wait(20000));
    }

    void tabsSwitchPageAndTitle()
    {
        Sheet s;
        QCOMPARE(shownTexts(s.overlay, u"sheetTitle"_s), QStringList{u"平台公告"_s});
        QTest::mouseClick(s.overlay->findChild<QWidget*>(u"notificationTab"_s), Qt::LeftButton);
        QCOMPARE(s.overlay->tabIndex(), 1);
        QCOMPARE(shownTexts(s.overlay, u"sheetTitle"_s), QStringList{u"账号通知"_s});
        // New lists keep the page and the extent.
        s.dragTo(1.0);
        // Replaces both lists while the second tab and the full extent are in use; neither may
        // jump back to its starting value.
        s.overlay->setLists({u"新公告"_s}, {notice(u"新"_s)});
        QCOMPARE(s.overlay->tabIndex(), 1);
        QCOMPARE(s.overlay->extent(), 1.0);
        QCOMPARE(shownTexts(s.overlay, u"notificationTitle"_s), QStringList{u"新"_s});
        // The current tab again does nothing.
        QTest::mouseClick(s.overlay->findChild<QWidget*>(u"notificationTab"_s), Qt::LeftButton);
        QCOMPARE(s.overlay->tabIndex(), 1);
        QTest::mouseClick(s.overlay->findChild<QWidget*>(u"announcementTab"_s), Qt::LeftButton);
        QCOMPARE(shownTexts(s.overlay, u"announcementText"_s), QStringList{u"新公告"_s});
    }

    void cardsShowWhatTheyHave()
    {
        QList<AppNotification> many;
        // The first notice has a blank title but padded type and body; the second has a title but
        // blank type and body and no points. The nine that follow lose points, which makes eleven.
        many.append(notice(u"  "_s, u" 系统 "_s, 5, u"  **正文**  "_s));
        many.append(notice(u"无类型"_s, u"  "_s, 0, u"   "_s));
        for (int i = 0; i < 9; ++i)
            many.append(notice(u"通知%1"_s.arg(i), {}, -3));
        Sheet s({u"  \n "_s, u"  <b>公告</b>  "_s}, many);
        // Blank text gets the fallback; the text is drawn by the message renderer.
        QCOMPARE(shownTexts(s.overlay, u"announcementText"_s), (QStringList{u"未填写公告内容"_s, u"<b>公告</b>"_s}));
        // The source text still holds the tags, while the drawn paragraph has turned them into
        // bold.
        QCOMPARE(renderedParagraph(s.overlay, u"announcementText"_s, 1), std::make_pair(u"公告"_s, true));
        s.overlay->setTabIndex(1);
        // Ten of eleven notifications.
        QCOMPARE(shownChildren(s.overlay, u"notificationCard"_s).size(), 10);
        const QStringList titles = shownTexts(s.overlay, u"notificationTitle"_s);
        // A title of spaces counts as missing and gets the fallback text.
        QCOMPARE(titles.first(), u"通知消息"_s);
        QCOMPARE(titles[1], u"无类型"_s);
        // A single label for ten cards: a blank or empty type produces none.
        QCOMPARE(shownTexts(s.overlay, u"notificationTypeLabel"_s), QStringList{u"系统"_s});
        // Only the gain of 5 is labelled. The notices with 0 and with -3 points show no such
        // label.
        QCOMPARE(shownTexts(s.overlay, u"notificationPointsLabel"_s), QStringList{u"+5 积分"_s});
        QCOMPARE(shownTexts(s.overlay, u"notificationBodyText"_s), QStringList{u"**正文**"_s});
        QCOMPARE(renderedParagraph(s.overlay, u"notificationBodyText"_s, 0), std::make_pair(u"正文"_s, true));
        QCOMPARE(shownTexts(s.overlay, u"notificationTime"_s).first(), u"2026-12-01 10:00"_s);
        // Plain text format keeps QLabel from guessing that a title or type containing tags is
        // rich text.
        for (QLabel* label : s.overlay->findChildren<QLabel*>())
            QCOMPARE(label->textFormat(), Qt::PlainText);

        // Card texts in the medium body style: 13.5 px in the muted colour; titles 12 px.
        const AppPalette& palette = AppTheme::of(s.overlay)->palette;
        // Uses findChildren because the announcement page is hidden while the notification tab is
        // open, and its texts must be checked too.
        for (const QString& name : {u"announcementText"_s, u"notificationBodyText"_s}) {
            const auto texts = s.overlay->findChildren<MarkdownMessage*>(name);
            QVERIFY(!texts.isEmpty());
            for (MarkdownMessage* text : texts) {
                QCOMPARE(text->style().size, 13.5);
                QCOMPARE(text->style().color, palette.mutedText);
            }
        }
        for (QLabel* title : shownChildren<QLabel>(s.overlay, u"notificationTitle"_s))
            QCOMPARE(title->font().pixelSize(), 12);
    }

    void everySurfaceFollowsANewTheme()
    {
        const AppTheme dark = AppTheme::dark();
        // The colours at fixed points of the sheet's surfaces: the tab tray beside the
        // unselected tab's label, the insets of the cards and of a notification's body.
        const auto surfaces = [](Sheet& s) {
            // Must run once on a freshly built sheet: it reads the announcement page first and
            // then leaves the second tab selected.
            QList<QColor> colours;
            const QWidget* tab = shownChild<QWidget>(s.overlay, u"notificationTab"_s);
            // Eight pixels in from the tab's right edge, at mid height, the point misses the label
            // and hits the tray.
            colours << shownAt(s.window, tab, QPoint(tab->width() - 8, tab->height() / 2));
            const QWidget* card = shownChild<QWidget>(s.overlay, u"announcementCard"_s);
            colours << shownAt(s.window, card, QPoint(6, card->height() / 2));
            s.overlay->setTabIndex(1);
            // Lets the newly selected page be laid out before its widgets' sizes and positions are
            // used.
            QCoreApplication::processEvents();
            const QWidget* notification = shownChild<QWidget>(s.overlay, u"notificationCard"_s);
            colours << shownAt(s.window, notification, QPoint(6, notification->height() / 2));
            const QWidget* body = shownChild<QWidget>(notification, u"notificationBody"_s);
            colours << shownAt(s.window, body, QPoint(4, body->height() / 2));
            return colours;
        };
        const QStringList announcements = {u"维护通知"_s};
        const QList<AppNotification> notifications = {notice(u"欢迎"_s, u"系统"_s, 100, u"礼包已到账"_s)};

        // Built in the pink style; then the window turns dark, as after a theme change.
        Sheet changed(announcements, notifications);
        // The pink style has to be processed before the dark one arrives, otherwise the sheet
        // would not have to give up colours it had already taken on.
        AppTheme::pink().applyTo(&changed.window);
        QCoreApplication::processEvents();
        dark.applyTo(&changed.window);
        QCoreApplication::processEvents();
        // Built in the dark style from the start.
        Sheet fresh(announcements, notifications);
        dark.applyTo(&fresh.window);
        QCoreApplication::processEvents();

        const QList<QColor> shown = surfaces(changed);
        const QList<QColor> expected = surfaces(fresh);
        for (qsizetype i = 0; i < shown.size(); ++i) {
            // Comparing names ignores alpha and makes a failure readable as hex colours. The
            // contrast check after it uses 4.5, the usual WCAG minimum for normal text.
            QCOMPARE(shown[i].name(), expected[i].name());
            // The dark style's text reads on every surface.
            QVERIFY2(contrastRatio(shown[i], dark.palette.text) >= 4.5, qPrintable(shown[i].name()));
        }
        // Glyphs keep the accent colour under the theme's style sheet.
        QVERIFY(showsColour(shownChild<QWidget>(changed.overlay, u"iconTile"_s), dark.palette.accent));
    }

    // The sheet hides what lies beneath it: over a page of crisp stripes and text, its
    // surface beside and below the cards and the cards' own translucent fill are even, in
    // every style and at rest as at full height.
    void nothingBeneathTheSheetReads_data()
    {
        QTest::addColumn<QString>("style");
        for (const char* key : {"pink", "purple", "light", "dark"})
            QTest::newRow(key) << QString::fromLatin1(key);
    }
    void nothingBeneathTheSheetReads()
    {
        QFETCH(QString, style);
        // The application theme is shared by the tests in this process. The guard puts pink back
        // even when a check returns early, and since it is declared before the window, it does so
        // after the window is gone.
        const auto restore = qScopeGuard([] { AppTheme::setApplicationTheme(AppTheme::pink()); });
        AppTheme::setApplicationTheme(AppTheme::forKey(style));
        QWidget window;
        window.resize(420, 800);
        // Created before the overlay, so as an earlier sibling it lies beneath it.
        auto* page = new StripedPage(&window);
        page->setGeometry(window.rect());
        auto* overlay = new StartupAnnouncementOverlay({u"维护通知"_s}, {}, &window);
        overlay->setGeometry(window.rect());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        for (const double extent : {StartupAnnouncementOverlay::restingExtent, 1.0}) {
            // The first round moves nothing, as the sheet already rests there; the second drags it
            // up by 0.38 of 800, about 304 pixels.
            overlay->dragBy((overlay->extent() - extent) * window.height());
            // Ending without velocity keeps both positions: the resting extent stays where it is,
            // and 1.0 is above 0.76 and stays open.
            overlay->endDrag(0);
            QTRY_VERIFY(!overlay->isAnimating());
            QTest::qWait(20);
            // A fixed 32 bit format without alpha, so the channels read from the pixels compare
            // directly.
            const QImage shot = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
            const QWidget* sheet = overlay->sheet();
            const QWidget* card = shownChild<QWidget>(overlay, u"announcementCard"_s);
            QVERIFY(card);
            // A strip ten pixels high near the card's bottom. It starts at x 60 and ends 20 pixels
            // before the card's right edge, since 60 + (width - 80) is width - 20.
            const QRect cardArea(card->mapTo(&window, QPoint(60, card->height() - 14)), QSize(card->width() - 80, 10));
            // A band from 120 to 20 pixels above the sheet's bottom, 30 pixels in from either
            // side.
            const QRect below(sheet->mapTo(&window, QPoint(30, sheet->height() - 120)), QSize(sheet->width() - 60, 100));
            for (const auto& [name, area] : {std::pair{"card", cardArea}, std::pair{"surface", below}}) {
                const int step = sharpestStep(shot, area);
                // Two levels are allowed for the surface's own shading. Beyond that the picture is
                // saved to the temporary folder before the check below ends the test.
                if (step > 2)
                    shot.save(QDir::temp().filePath(u"sheet-beneath-%1.png"_s.arg(style)));
                QVERIFY2(step <= 2, qPrintable(u"%1 at %2: steps of %3 levels on the %4"_s.arg(style).arg(extent).arg(step)
                                                   .arg(QString::fromLatin1(name))));
            }
        }
    }

    void emptyListsShowEmptyStates()
    {
        Sheet s;
        QCOMPARE(shownTexts(s.overlay, u"emptyTitle"_s), QStringList{u"暂无平台公告"_s});
        s.overlay->setTabIndex(1);
        QCOMPARE(shownTexts(s.overlay, u"emptyTitle"_s), QStringList{u"暂无通知消息"_s});
        // The new announcement belongs to the other tab, so the open notification page must stay
        // empty.
        s.overlay->setLists({u"公告"_s}, {});
        QCOMPARE(shownTexts(s.overlay, u"emptyTitle"_s), QStringList{u"暂无通知消息"_s});
        s.overlay->setTabIndex(0);
        QVERIFY(shownChildren(s.overlay, u"sheetEmptyState"_s).isEmpty());
    }
};

// Real widgets are shown and grabbed, so this needs a full QApplication.
QTEST_MAIN(TestStartupAnnouncementOverlay)
#include "test_startup_announcement_overlay.moc"
