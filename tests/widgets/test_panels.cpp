/*
 * Checks how themed panel widgets look and behave, from plain colour calculations up to widgets
 * that are shown and animated. Glass panel colours are checked as values worked out from a
 * palette, then a real panel is shown to check its effect and its child's mask. The background,
 * header, pill and reveal tests build small widget trees and read their state back, with the
 * background also sampled from a rendered picture. No widgets are shared between tests, and where
 * a theme matters it is applied to the root before the children are built.
 */
#include "theme/app_theme.h"
#include "widgets/images.h"
#include "widgets/panels.h"
#include "widgets/staggered_reveal.h"

#include <QBuffer>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

using namespace korvel;

namespace {

// One gradient end is opaque and the other translucent, so a single palette covers both ways of
// treating card opacity. The border's alpha of 40 matches no expected result, which shows that it
// gets replaced.
AppPalette paletteWith(double cardOpacity, bool minimal)
{
    AppPalette p;
    p.isMinimal = minimal;
    p.cardOpacity = cardOpacity;
    p.panelGradientStart = QColor(255, 240, 245);     // opaque
    p.panelGradientEnd = QColor(200, 180, 255, 100);  // has its own alpha
    p.border = QColor(10, 20, 30, 40);
    p.shadow = QColor(1, 2, 3);
    return p;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for its
// namesake.
class TestPanels : public QObject {
    Q_OBJECT
private slots:
    void glassPanelColours()
    {
        const QColor divider(90, 90, 90, 31);
        const AppPalette plain = paletteWith(0.2, false);
        const AppPalette minimal = paletteWith(0.2, true);

        const GlassPanelLook look = glassPanelLook(&plain, divider);
        // Card opacity becomes the alpha of an opaque stop: 0.2 * 255 = 51.
        QCOMPARE(look.gradientStops.at(0).second, QColor(255, 240, 245, qRound(0.2 * 255)));
        QCOMPARE(look.gradientStops.at(1).second, QColor(200, 180, 255, 100)); // keeps its own alpha
        QCOMPARE(look.borderColor, QColor(10, 20, 30, 255));
        QVERIFY(look.shadow);
        QCOMPARE(look.shadowColor, QColor(1, 2, 3, qRound(0.08 * 255)));

        QLinearGradient given(0, 0, 1, 0);
        given.setColorAt(0, QColor(1, 1, 1));
        given.setColorAt(1, QColor(2, 2, 2));
        const QColor callerBorder(100, 0, 0, qRound(0.3 * 255));
        const GlassPanelLook custom = glassPanelLook(&plain, divider, given, callerBorder);
        QVERIFY(custom.customGradient);
        QCOMPARE(custom.gradientStops, given.stops());
        QCOMPARE(custom.borderColor, QColor(100, 0, 0, 255));

        // In the minimal style the caller's border keeps its red, but its own alpha of about 0.3
        // gives way to 0.68, so 0.68 * 255 = 173.4 rounds to 173.
        const GlassPanelLook thin = glassPanelLook(&minimal, divider, {}, callerBorder);
        QCOMPARE(thin.borderColor, QColor(100, 0, 0, qRound(0.68 * 255)));
        QVERIFY(!thin.shadow);

        // A null palette is accepted: the gradient starts from white at alpha 115 (0.45 * 255 =
        // 114.75), the divider colour made opaque serves as border, and the shadow is black.
        const GlassPanelLook bare = glassPanelLook(nullptr, divider);
        QCOMPARE(bare.gradientStops.at(0).second, QColor(255, 255, 255, qRound(0.45 * 255)));
        QCOMPARE(bare.borderColor, QColor(90, 90, 90, 255));
        QCOMPARE(bare.shadowColor, QColor(0, 0, 0, qRound(0.08 * 255)));
    }

    void glassPanelDropsItsShadowInTheMinimalStyleAndClipsItsChild()
    {
        QWidget root;
        AppTheme::pink().applyTo(&root);
        auto* panel = new GlassPanel(new QLabel(u"内容"_qs), QMargins(2, 2, 2, 2), 28, {}, {}, &root);
        panel->resize(200, 100);
        root.show();
        // Qt holds back resize events for a hidden widget until it is shown, so geometry and mask
        // are read only after exposure.
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        QVERIFY(qobject_cast<QGraphicsDropShadowEffect*>(panel->graphicsEffect()));
        // The corner pixel of the child lies outside the rounded panel.
        QVERIFY(!panel->child()->mask().isEmpty());
        QVERIFY(!panel->child()->mask().contains(QPoint(0, 0)));
        // The middle of the child: margins of 2 leave 196 by 96 of the 200 by 100 panel, and half
        // of that is (98, 48).
        QVERIFY(panel->child()->mask().contains(QPoint(98, 48)));

        QWidget minimalRoot;
        AppTheme::purple().applyTo(&minimalRoot);
        // Confirms that purple is a minimal theme; otherwise the missing effect below would prove
        // nothing about that style.
        QVERIFY(AppTheme::of(&minimalRoot)->palette.isMinimal);
        auto* flat = new GlassPanel(new QLabel, {}, 24, {}, {}, &minimalRoot);
        minimalRoot.show();
        QVERIFY(QTest::qWaitForWindowExposed(&minimalRoot));
        QVERIFY(!flat->graphicsEffect());
    }

    void deviceBackgroundPicksColourImageOrFallback_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("color");
        QTest::addColumn<QString>("image");
        QTest::addColumn<int>("shown");
        // The picture is made in memory, so the test needs no file. PNG is lossless, so the green
        // can be compared exactly after the round trip through base64.
        const QString png = [] {
            QImage image(4, 4, QImage::Format_RGB32);
            image.fill(Qt::green);
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
            return QString::fromLatin1(bytes.toBase64());
        }();
        const int colour = int(LocalBackgroundLayer::Shown::color);
        const int image = int(LocalBackgroundLayer::Shown::image);
        const int fallback = int(LocalBackgroundLayer::Shown::fallback);
        // Spaces and the hash sign are dropped wherever they stand, leaving the six digits 1a2b3c.
        QTest::newRow("colour") << u"color"_qs << u" 1a2b#3c "_qs << QString() << colour;
        // Five digits make no colour, and the valid picture beside it is not used instead: the
        // mode alone decides which setting is read.
        QTest::newRow("unusable colour") << u"color"_qs << u"#1a2b3"_qs << png << fallback;
        QTest::newRow("image") << u"custom_image"_qs << u"#112233"_qs << png << image;
        QTest::newRow("blank image") << u"custom_image"_qs << u"#112233"_qs << u"  \n"_qs << fallback;
        QTest::newRow("default ignores both") << u"default"_qs << u"#112233"_qs << png << fallback;
    }
    void deviceBackgroundPicksColourImageOrFallback()
    {
        QFETCH(QString, mode);
        QFETCH(QString, color);
        QFETCH(QString, image);
        QFETCH(int, shown);
        LocalBackgroundSettings settings;
        settings.mode = mode;
        settings.color = color;
        settings.imageBase64 = image;

        QWidget root;
        AppTheme::pink().applyTo(&root);
        root.resize(400, 400);
        auto* backdrop = new PageBackdrop(new QWidget, settings, &root);
        backdrop->resize(400, 400);
        LocalBackgroundLayer* layer = backdrop->backgroundLayer();
        QCOMPARE(int(layer->shown()), shown);
        const QImage shot = backdrop->grab().toImage();
        const QColor centre = shot.pixelColor(200, 200);
        if (shown == int(LocalBackgroundLayer::Shown::color)) {
            QCOMPARE(centre, QColor(0x1a, 0x2b, 0x3c));
        } else if (shown == int(LocalBackgroundLayer::Shown::image)) {
            QVERIFY(layer->image());
            QCOMPARE(centre, QColor(Qt::green)); // the picture covers the page
        } else {
            QVERIFY(!layer->fallback()->isHidden());
            QCOMPARE(centre, AppTheme::pink().palette.backdropMiddle);
        }
    }

    void backdropRebuildsOnlyForANewBackground()
    {
        auto* page = new QLabel(u"页面"_qs);
        PageBackdrop backdrop(page);
        // The pointer clears itself when the layer is deleted. Comparing addresses alone could
        // mislead, as a new layer may land where the old one was.
        QPointer<LocalBackgroundLayer> before = backdrop.backgroundLayer();
        backdrop.setBackgroundSettings(LocalBackgroundSettings::defaultValue());
        QCOMPARE(backdrop.backgroundLayer(), before.data());
        LocalBackgroundSettings red;
        red.mode = u"color"_qs;
        red.color = u"ff0000"_qs;
        backdrop.setBackgroundSettings(red);
        // No event loop runs between the call and this check, so the old layer must be destroyed
        // within the call, not by a deferred delete.
        QVERIFY(!before);
        QCOMPARE(backdrop.backgroundLayer()->shown(), LocalBackgroundLayer::Shown::color);
        QCOMPARE(backdrop.child(), page); // the page itself survives
    }

    void headerAndPillsShowOutsideTextPlainly()
    {
        QWidget root;
        const AppTheme theme = AppTheme::pink();
        theme.applyTo(&root);
        // A QLabel left on automatic format would render these tags as rich text, so the format
        // itself is checked.
        auto* header = new SectionHeader(u"<b>标题</b>"_qs, u"<img src=x>"_qs, u"角色"_qs, &root);
        QCOMPARE(header->titleLabel()->textFormat(), Qt::PlainText);
        QCOMPARE(header->subtitleLabel()->textFormat(), Qt::PlainText);
        QCOMPARE(header->badge()->label(), u"角色"_qs);
        QCOMPARE(header->badge()->capsuleLook().fill, theme.palette.tintedSurface);
        QCOMPARE(header->badge()->capsuleLook().border, std::optional<QColor>(theme.dividerColor));
        // A new theme over the header gives its badge and labels the new colours, once
        // the change has been delivered.
        const AppTheme dark = AppTheme::forKey(u"dark"_qs);
        dark.applyTo(&root);
        // Only this check retries while events are delivered; the ones after it read once, so the
        // labels must have their new colours by the time the badge does.
        QTRY_COMPARE(header->badge()->capsuleLook().fill, dark.palette.tintedSurface);
        QCOMPARE(header->badge()->label(), u"角色"_qs);
        QCOMPARE(header->badge()->capsuleLook().textColor, dark.textTheme.titleSmall.color);
        QCOMPARE(header->titleLabel()->palette().color(QPalette::WindowText), dark.textTheme.titleLarge.color);

        TagPill tag(u"治愈"_qs);
        MetaPill bare(std::nullopt, u"12"_qs);
        MetaPill liked(0xE0F2, u"12"_qs);
        QCOMPARE(tag.capsuleLook().fill, QColor(0, 0, 0, qRound(0.3 * 255)));
        QCOMPARE(tag.capsuleLook().textColor, QColor(Qt::white));
        // Both pills carry the same text, so its width cancels out and the difference of 16 holds
        // for any font.
        QCOMPARE(liked.sizeHint().width(), bare.sizeHint().width() + 12 + 4); // icon and gap
    }

    void revealWaitsForItsDelayThenSlidesIn()
    {
        auto* child = new QLabel(u"条目"_qs);
        StaggeredReveal reveal(child, 30, 60, QPointF(0.08, 0));
        reveal.resize(200, 40);
        reveal.show();
        QVERIFY(QTest::qWaitForWindowExposed(&reveal));
        QVERIFY(!reveal.hasStarted());
        QCOMPARE(child->pos(), QPoint(16, 0)); // offset by 0.08 of its width, invisible
        // The spy is attached before the event loop runs again, so the signal cannot be missed.
        // The 20 seconds are only an upper limit, as the wait returns once the signal arrives.
        QSignalSpy finished(&reveal, &StaggeredReveal::finished);
        QVERIFY(finished.wait(20000));
        QVERIFY(reveal.hasStarted());
        QCOMPARE(reveal.progress(), 1.0);
        QCOMPARE(child->pos(), QPoint(0, 0));
        // The effect that hid the child is removed at the end, not just left fully opaque.
        QVERIFY(!child->graphicsEffect());
    }

    void revealDisposedBeforeItsDelayNeverStarts()
    {
        bool started = false;
        // As the connection's context, the watcher is destroyed before the flag declared above it,
        // so the lambda cannot write to a dead variable.
        QObject watcher;
        auto* reveal = new StaggeredReveal(new QLabel, 40, 240, QPointF(0, 0.1));
        connect(reveal, &StaggeredReveal::started, &watcher, [&] { started = true; });
        delete reveal;
        // Waits twice the 40 ms delay, so a timer that outlived the widget would have fired by
        // now.
        QTest::qWait(80);
        QVERIFY(!started);

        // With no delay the reveal starts during construction, without being shown or waiting for
        // an event.
        StaggeredReveal immediate(new QLabel, 0, 240);
        QVERIFY(immediate.hasStarted());
    }
};

// Supplies main with the application object that widgets need. The moc include follows because the
// Q_OBJECT class is declared in this source file rather than in a header.
QTEST_MAIN(TestPanels)
#include "test_panels.moc"
