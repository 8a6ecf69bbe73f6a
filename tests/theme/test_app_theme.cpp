#include "theme/app_theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <cmath>
#include <functional>

using namespace korvel;

Q_DECLARE_METATYPE(korvel::AppTheme::Style)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

AppTheme themeOf(const QString& name, const AppTheme::Options& options = {})
{
    if (name == u"purple")
        return AppTheme::purple(options);
    if (name == u"light")
        return AppTheme::lightCream(options);
    if (name == u"dark")
        return AppTheme::dark(options);
    return AppTheme::pink(options);
}

// The colours under test, by the names the screens use.
const QHash<QString, std::function<QColor(const AppTheme&)>>& colourSlots()
{
    static const QHash<QString, std::function<QColor(const AppTheme&)>> map{
        {u"background"_qs, [](const AppTheme& t) { return t.palette.background; }},
        {u"accent"_qs, [](const AppTheme& t) { return t.palette.accent; }},
        {u"text"_qs, [](const AppTheme& t) { return t.palette.text; }},
        {u"mutedText"_qs, [](const AppTheme& t) { return t.palette.mutedText; }},
        {u"accentText"_qs, [](const AppTheme& t) { return t.palette.accentText; }},
        {u"shadow"_qs, [](const AppTheme& t) { return t.palette.shadow; }},
        {u"softSurface"_qs, [](const AppTheme& t) { return t.palette.softSurface; }},
        {u"tintedSurface"_qs, [](const AppTheme& t) { return t.palette.tintedSurface; }},
        {u"navSelectedBackground"_qs, [](const AppTheme& t) { return t.palette.navSelectedBackground; }},
        {u"iconTileBackground"_qs, [](const AppTheme& t) { return t.palette.iconTileBackground; }},
        {u"pillBackground"_qs, [](const AppTheme& t) { return t.palette.pillBackground; }},
        {u"pillHighlightBackground"_qs, [](const AppTheme& t) { return t.palette.pillHighlightBackground; }},
        {u"chatPanelSurface"_qs, [](const AppTheme& t) { return t.palette.chatPanelSurface; }},
        {u"overlayTint"_qs, [](const AppTheme& t) { return t.palette.overlayTint; }},
        {u"glowTopLeft"_qs, [](const AppTheme& t) { return t.palette.glowTopLeft; }},
        {u"userBubbleBorder"_qs, [](const AppTheme& t) { return t.palette.userBubbleBorder; }},
        {u"scheme.secondary"_qs, [](const AppTheme& t) { return t.scheme.secondary; }},
        {u"scheme.onPrimary"_qs, [](const AppTheme& t) { return t.scheme.onPrimary; }},
        {u"scheme.surface"_qs, [](const AppTheme& t) { return t.scheme.surface; }},
        {u"scheme.error"_qs, [](const AppTheme& t) { return t.scheme.error; }},
        {u"divider"_qs, [](const AppTheme& t) { return t.dividerColor; }},
        {u"indicator"_qs, [](const AppTheme& t) { return t.indicatorColor; }},
        {u"switch.thumbUnselected"_qs, [](const AppTheme& t) { return t.switchStyle.thumbUnselected; }},
        {u"switch.trackSelected"_qs, [](const AppTheme& t) { return t.switchStyle.trackSelected; }},
        {u"snackBar.background"_qs, [](const AppTheme& t) { return t.snackBar.background; }},
        {u"card.side"_qs, [](const AppTheme& t) { return t.card.side.color; }},
    };
    return map;
}

bool near(const QColor& a, const QColor& b, int tolerance)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

class TestAppTheme : public QObject {
    Q_OBJECT
private slots:
    // Runs first: no theme has been set anywhere yet.
    void withoutAnyThemeSoftSurfaceIsTheBaseColour()
    {
        QWidget plain;
        QPalette palette = plain.palette();
        palette.setColor(QPalette::Base, QColor(0x12, 0x34, 0x56));
        plain.setPalette(palette);
        QVERIFY(!AppTheme::find(&plain));
        QCOMPARE(softSurface(&plain), QColor(0x12, 0x34, 0x56));
        QVERIFY(!transparentAppBarIconButtonStyle(&plain));
        QCOMPARE(AppTheme::of(&plain)->style, AppTheme::Style::pink);
    }

    void keySelectsStyle_data()
    {
        QTest::addColumn<std::optional<QString>>("key");
        QTest::addColumn<AppTheme::Style>("style");
        QTest::newRow("dark") << std::optional(u"dark"_qs) << AppTheme::Style::dark;
        QTest::newRow("light is the cream style") << std::optional(u"light"_qs) << AppTheme::Style::lightCream;
        QTest::newRow("purple") << std::optional(u"purple"_qs) << AppTheme::Style::purple;
        QTest::newRow("pink") << std::optional(u"pink"_qs) << AppTheme::Style::pink;
        QTest::newRow("capital") << std::optional(u"Dark"_qs) << AppTheme::Style::pink;
        QTest::newRow("leading space") << std::optional(u" dark"_qs) << AppTheme::Style::pink;
        QTest::newRow("other word") << std::optional(u"blue"_qs) << AppTheme::Style::pink;
        QTest::newRow("missing") << std::optional<QString>() << AppTheme::Style::pink;
    }
    void keySelectsStyle()
    {
        QFETCH(std::optional<QString>, key);
        QFETCH(AppTheme::Style, style);
        const AppTheme theme = AppTheme::forKey(key);
        QCOMPARE(theme.style, style);
        QCOMPARE(theme, themeOf(style == AppTheme::Style::dark         ? u"dark"_qs
                                    : style == AppTheme::Style::lightCream ? u"light"_qs
                                    : style == AppTheme::Style::purple     ? u"purple"_qs
                                                                           : u"pink"_qs));
    }

    void styleColours_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("slot");
        QTest::addColumn<uint>("argb");
        // Opaque tokens pass through; the seven surface tokens take the opacity as their
        // alpha (0.45 -> 0x73, 0.7 -> 0xB3); other tokens keep their own alpha.
        const struct {
            const char* style;
            const char* slot;
            uint argb;
        } rows[] = {
            {"pink", "background", 0xFFFFF8FC}, {"purple", "background", 0xFFFFFFFF},
            {"light", "background", 0xFFFDFBF7}, {"dark", "background", 0xFF140F15},
            {"pink", "accent", 0xFFB76B8F}, {"purple", "accent", 0xFF6F6F6F},
            {"light", "accent", 0xFF9E765A}, {"dark", "accent", 0xFFE3B7CD},
            {"pink", "text", 0xFF352B31}, {"purple", "text", 0xFF000000},
            {"light", "text", 0xFF322B24}, {"dark", "text", 0xFFF7EEF4},
            {"pink", "mutedText", 0xFF7E6C76}, {"dark", "mutedText", 0xFFC8B8C2},
            {"light", "accentText", 0xFF8D6546}, {"dark", "accentText", 0xFFF0C6DA},
            {"pink", "shadow", 0x1FB793A4}, {"purple", "shadow", 0x00000000}, {"dark", "shadow", 0x7A000000},
            {"purple", "softSurface", 0x73F7F7F7}, {"pink", "softSurface", 0x73FFFBFE},
            {"dark", "tintedSurface", 0x73352A33},
            {"purple", "navSelectedBackground", 0xB3F0F0F0}, {"pink", "navSelectedBackground", 0xB3B76B8F},
            {"light", "iconTileBackground", 0xB3F3E9DB}, {"dark", "pillBackground", 0x732D232A},
            {"pink", "pillHighlightBackground", 0x73F9EAF2}, {"light", "chatPanelSurface", 0x73F7F1E8},
            {"pink", "overlayTint", 0x336E7682}, {"dark", "overlayTint", 0x16F7EEF4},
            {"purple", "glowTopLeft", 0x03FFFFFF}, {"purple", "userBubbleBorder", 0x12000000},
            {"pink", "scheme.secondary", 0xFFD89CB9}, {"dark", "scheme.onPrimary", 0xFF21141C},
            {"light", "scheme.surface", 0xFFFFFEFB}, {"purple", "scheme.error", 0xFFFF8DA1},
            {"purple", "divider", 0x9EE3E3E3}, {"pink", "divider", 0xFFF0DDEA},
            {"purple", "indicator", 0xFFF0F0F0}, {"pink", "indicator", 0x24B76B8F},
            {"dark", "switch.thumbUnselected", 0xFFF4EAF0}, {"light", "switch.thumbUnselected", 0xFFFFFFFF},
            {"purple", "switch.trackSelected", 0xFFBDBDBD}, {"pink", "switch.trackSelected", 0x4DB76B8F},
            {"pink", "snackBar.background", 0x7DFFFFFF}, {"purple", "snackBar.background", 0x82FFFFFF},
            {"dark", "card.side", 0x73473A44},
        };
        for (const auto& row : rows)
            QTest::addRow("%s %s", row.style, row.slot)
                << QString::fromLatin1(row.style) << QString::fromLatin1(row.slot) << row.argb;
    }
    void styleColours()
    {
        QFETCH(QString, style);
        QFETCH(QString, slot);
        QFETCH(uint, argb);
        QVERIFY(colourSlots().contains(slot));
        QCOMPARE(colourSlots().value(slot)(themeOf(style)).rgba(), QRgb(argb));
    }

    void minimalFlagAndBrightness()
    {
        QVERIFY(AppTheme::purple().palette.isMinimal);
        for (const QString& name : {u"pink"_qs, u"light"_qs, u"dark"_qs})
            QVERIFY2(!themeOf(name).palette.isMinimal, qPrintable(name));
        QCOMPARE(AppTheme::dark().brightness, Brightness::dark);
        QCOMPARE(AppTheme::lightCream().brightness, Brightness::light);
        QVERIFY(AppTheme::purple().iconButton.has_value());
        QVERIFY(!AppTheme::pink().iconButton.has_value());
    }

    void globalFontColour_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("fontColor");
        QTest::addColumn<uint>("text");
        QTest::addColumn<uint>("muted");
        QTest::addColumn<uint>("accentText");
        // Muted: 42 % of the way toward the surface (34 % in the dark style), rounded.
        QTest::newRow("hash lower") << u"pink"_qs << u"#ff8800"_qs << 0xFFFF8800u << 0xFFFFBA6Bu << 0xFFFF8800u;
        QTest::newRow("no hash") << u"pink"_qs << u"FF8800"_qs << 0xFFFF8800u << 0xFFFFBA6Bu << 0xFFFF8800u;
        QTest::newRow("spaces mixed case") << u"pink"_qs << u"  #Ff8800 "_qs << 0xFFFF8800u << 0xFFFFBA6Bu
                                           << 0xFFFF8800u;
        QTest::newRow("hash inside") << u"pink"_qs << u"FF#8800"_qs << 0xFFFF8800u << 0xFFFFBA6Bu << 0xFFFF8800u;
        QTest::newRow("dark style") << u"dark"_qs << u"#ff8800"_qs << 0xFFFF8800u << 0xFFB4630Bu << 0xFFFF8800u;
        QTest::newRow("three digits") << u"pink"_qs << u"#fff"_qs << 0xFF352B31u << 0xFF7E6C76u << 0xFF9A5577u;
        QTest::newRow("eight digits") << u"pink"_qs << u"#FF8800AA"_qs << 0xFF352B31u << 0xFF7E6C76u
                                      << 0xFF9A5577u;
        QTest::newRow("colour word") << u"dark"_qs << u"orange"_qs << 0xFFF7EEF4u << 0xFFC8B8C2u << 0xFFF0C6DAu;
        QTest::newRow("empty") << u"purple"_qs << QString() << 0xFF000000u << 0xFF686868u << 0xFF666666u;
    }
    void globalFontColour()
    {
        QFETCH(QString, style);
        QFETCH(QString, fontColor);
        QFETCH(uint, text);
        QFETCH(uint, muted);
        QFETCH(uint, accentText);
        AppTheme::Options options;
        options.globalFontColor = fontColor;
        const AppTheme theme = themeOf(style, options);
        QCOMPARE(theme.palette.text.rgba(), QRgb(text));
        QCOMPARE(theme.palette.mutedText.rgba(), QRgb(muted));
        QCOMPARE(theme.palette.accentText.rgba(), QRgb(accentText));
        // The scheme and the text theme follow the same colours.
        QCOMPARE(theme.scheme.onSurface.rgba(), QRgb(text));
        QCOMPARE(theme.textTheme.bodyLarge.color.rgba(), QRgb(text));
        QCOMPARE(theme.textTheme.bodyMedium.color.rgba(), QRgb(muted));
    }

    void opacities_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("resolved");
        QTest::newRow("NaN") << std::nan("") << 0.45;
        QTest::newRow("above") << 1.5 << 1.0;
        QTest::newRow("below") << -0.3 << 0.0;
        QTest::newRow("inside") << 0.3 << 0.3;
    }
    void opacities()
    {
        QFETCH(double, value);
        QFETCH(double, resolved);
        QCOMPARE(resolveThemeCardOpacity(value), resolved);
        AppTheme::Options options;
        options.cardOpacity = value;
        options.buttonOpacity = value;
        options.secondaryCardOpacity = value;
        const AppPalette p = AppTheme::pink(options).palette;
        QCOMPARE(p.cardOpacity, resolved);
        QCOMPARE(p.buttonOpacity, resolved);
        QCOMPARE(p.secondaryCardOpacity, resolved);
        QCOMPARE(p.softSurface.alpha(), int(std::lround(resolved * 255)));
    }

    void derivedOpacitiesAreClamped()
    {
        AppTheme::Options nearlyOpaque;
        nearlyOpaque.cardOpacity = 0.98;
        QCOMPARE(AppTheme::purple(nearlyOpaque).snackBar.background.alpha(), 255);
        QCOMPARE(AppTheme::pink(nearlyOpaque).snackBar.background.alpha(), 255);
        AppTheme::Options faint;
        faint.buttonOpacity = 0.05;
        const AppTheme minimal = AppTheme::purple(faint);
        QCOMPARE(minimal.iconButton->disabledBackground->alpha(), 0);
        QCOMPARE(minimal.filledButton.background->alpha(), 13);
    }

    void textTheme()
    {
        const AppTheme t = AppTheme::lightCream();
        QCOMPARE(t.textTheme.headlineMedium.size, 30.0);
        QCOMPARE(t.textTheme.headlineMedium.weight, 800);
        QCOMPARE(t.textTheme.headlineMedium.letterSpacing, -0.4);
        QCOMPARE(t.textTheme.headlineMedium.lineHeight, std::optional(1.08));
        QCOMPARE(t.textTheme.bodyMedium.size, 13.5);
        QCOMPARE(t.textTheme.bodyMedium.color, t.palette.mutedText);
        QCOMPARE(t.textTheme.labelLarge.weight, 700);
        QCOMPARE(t.snackBar.content.size, 13.0);
        QCOMPARE(t.snackBar.content.weight, 600);
        QCOMPARE(t.snackBar.insetBottom, 106.0);
        const QFont font = t.textTheme.titleLarge.font();
        QCOMPARE(font.weight(), QFont::ExtraBold);
        QCOMPARE(font.families().first(), u"Noto Sans SC"_qs);
    }

    void lerp()
    {
        const AppPalette pink = AppTheme::pink().palette;
        const AppPalette purple = AppTheme::purple().palette;
        QCOMPARE(pink.lerp(&purple, 0.49).isMinimal, false);
        QCOMPARE(pink.lerp(&purple, 0.5).isMinimal, true);
        QCOMPARE(pink.lerp(&purple, std::nan("")).isMinimal, true);
        QCOMPARE(pink.lerp(nullptr, 0.7), pink);
        QCOMPARE(pink.lerp(&purple, 0.0), pink);
        QCOMPARE(pink.lerp(&purple, 1.0), purple);
        AppTheme::Options opaque;
        opaque.cardOpacity = 1.0;
        const AppPalette solid = AppTheme::pink(opaque).palette;
        const AppPalette mid = pink.lerp(&solid, 0.5);
        QCOMPARE(mid.cardOpacity, 0.725);
        // Accent 0xB76B8F toward 0x6F6F6F halfway: (183+111)/2, (107+111)/2, (143+111)/2.
        QCOMPARE(pink.lerp(&purple, 0.5).accent.rgba(), qRgba(147, 109, 127, 255));
        // Alpha moves too: shadow 0x1F... toward 0x00...
        QCOMPARE(pink.lerp(&purple, 0.5).shadow.alpha(), 16);
    }

    void subtreeCarriesItsOwnTheme()
    {
        AppTheme::setApplicationTheme(AppTheme::pink());
        QWidget window;
        auto* layout = new QHBoxLayout(&window);
        auto* preview = new QWidget;
        auto* previewLayout = new QHBoxLayout(preview);
        auto* inner = new QPushButton(u"预览"_qs);
        auto* innerLabel = new QLabel(u"说明"_qs);
        previewLayout->addWidget(inner);
        previewLayout->addWidget(innerLabel);
        auto* outer = new QPushButton(u"外部"_qs);
        layout->addWidget(preview);
        layout->addWidget(outer);
        const AppTheme dark = AppTheme::dark();
        dark.applyTo(preview);

        QCOMPARE(AppTheme::of(inner)->style, AppTheme::Style::dark);
        QCOMPARE(AppTheme::of(outer)->style, AppTheme::Style::pink);
        QCOMPARE(softSurface(inner), dark.palette.softSurface);
        QCOMPARE(softSurface(outer), AppTheme::pink().palette.softSurface);

        // The filled look is drawn: accent at the button opacity over the page colour.
        window.resize(400, 120);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(innerLabel->palette().color(QPalette::WindowText), dark.palette.text);
        QCOMPARE(outer->parentWidget()->palette().color(QPalette::WindowText), AppTheme::pink().palette.text);
        const QImage shot = window.grab().toImage();
        const auto fillAt = [&](QPushButton* button) {
            const QPoint at = button->mapTo(&window, QPoint(6, button->height() / 2));
            return shot.pixelColor(at * shot.devicePixelRatio());
        };
        const auto over = [](const QColor& top, const QColor& bottom) {
            const double a = top.alphaF();
            return QColor::fromRgbF(top.redF() * a + bottom.redF() * (1 - a),
                                    top.greenF() * a + bottom.greenF() * (1 - a),
                                    top.blueF() * a + bottom.blueF() * (1 - a));
        };
        const QColor darkFill = over(dark.filledButton.background.value(), dark.palette.background);
        const AppTheme pink = AppTheme::pink();
        const QColor pinkFill = over(pink.filledButton.background.value(), pink.palette.background);
        QVERIFY2(near(fillAt(inner), darkFill, 8), qPrintable(fillAt(inner).name()));
        QVERIFY2(near(fillAt(outer), pinkFill, 8), qPrintable(fillAt(outer).name()));

        // Re-theming the subtree replaces its theme without touching the rest.
        AppTheme::purple().applyTo(preview);
        QCOMPARE(AppTheme::of(inner)->style, AppTheme::Style::purple);
        QCOMPARE(AppTheme::of(outer)->style, AppTheme::Style::pink);
    }

    void transparentAppBarIconButtons()
    {
        QWidget pinkPage;
        AppTheme::pink().applyTo(&pinkPage);
        QVERIFY(!transparentAppBarIconButtonStyle(&pinkPage));
        QWidget darkPage;
        AppTheme::dark().applyTo(&darkPage);
        QVERIFY(!transparentAppBarIconButtonStyle(&darkPage));

        QWidget minimalPage;
        AppTheme::Options options;
        options.buttonOpacity = 0.5;
        AppTheme::purple(options).applyTo(&minimalPage);
        QWidget child(&minimalPage);
        const std::optional<ButtonStyle> style = transparentAppBarIconButtonStyle(&child);
        QVERIFY(style);
        QCOMPARE(style->background->alpha(), 0);
        QCOMPARE(style->disabledBackground->alpha(), 0);
        QCOMPARE(style->foreground->rgba(), 0xFF000000u);
        QCOMPARE(style->disabledForeground->rgba(), 0x80686868u);
        QVERIFY(!style->side);
    }

    void pageTransitionCurve()
    {
        const QEasingCurve curve = AppTheme::pageTransitionCurve();
        QCOMPARE(curve.valueForProgress(0.0), 0.0);
        QCOMPARE(curve.valueForProgress(1.0), 1.0);
        // A fast start: most of the fade is done a quarter of the way in.
        QVERIFY(curve.valueForProgress(0.25) > 0.6);
    }
};

QTEST_MAIN(TestAppTheme)
#include "test_app_theme.moc"
