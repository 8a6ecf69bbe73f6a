/*
 * Tests the application's themes, from the colours each style computes to what live widgets
 * receive when a theme is applied. The table-driven slots build a theme through themeOf and
 * compare single values with literal ARGB numbers. The widget slots apply themes to a subtree or
 * to the whole application, then read back palettes, fonts, painted pixels and counts of change
 * events. The application theme is shared by the whole process and Qt Test runs the slots in the
 * order they are declared, so the first slot must stay first, and the slots that measure an
 * application-wide change set pink before they start.
 */
#include "theme/app_font.h"
#include "theme/app_theme.h"
#include "theme/theme_transition.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <cmath>
#include <functional>

using namespace korvel;

// Test tables store their columns by meta-type, so the types used in addColumn and QFETCH below
// have to be known to the meta-type system.
Q_DECLARE_METATYPE(korvel::AppTheme::Style)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Turns the style names of the tables into themes. Another name, a misspelt one too, gives pink,
// which is also what AppTheme::forKey does with an unknown key; keySelectsStyle compares the two
// routes. The options go on unchanged, so a test can vary opacities or the font colour for one
// style.
AppTheme themeOf(const QString& name, const AppTheme::Options& options = {})
{
    if (name == u"purple")
        return AppTheme::purple(options);
    // The key says "light" but the style's enumerator and factory are called lightCream; the
    // tables use the key.
    if (name == u"light")
        return AppTheme::lightCream(options);
    if (name == u"dark")
        return AppTheme::dark(options);
    return AppTheme::pink(options);
}

// The colours under test, by the names the screens use.
const QHash<QString, std::function<QColor(const AppTheme&)>>& colourSlots()
{
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    // The lambdas read through the theme passed in and hold none themselves. A slot missing here
    // would come back from value() as an empty std::function, and calling that throws, which is
    // why styleColours checks contains() first.
    static const QHash<QString, std::function<QColor(const AppTheme&)>> map{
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

// A row that rebuilds its children whenever it is told of a new style or palette, as
// list screens do: the old children are deleted at once, not later.
class RebuildingRow : public QWidget {
public:
    // The first build happens here, so rebuilds is already 1 before any event arrives. Tests
    // therefore compare the count before and after a change, not with a fixed number.
    explicit RebuildingRow(QWidget* parent) : QWidget(parent) { rebuild(); }
    int rebuilds = 0;

protected:
    // The base class handles the event first, then the children are replaced while Qt is still
    // delivering the change. One theme change can bring both a style and a palette event and so
    // rebuild twice; a test may ask for "more than before" but not for exactly one more.
    void changeEvent(QEvent* event) override
    {
        QWidget::changeEvent(event);
        if (event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange)
            rebuild();
    }

private:
    void rebuild()
    {
        ++rebuilds;
        // findChildren returns its own list, so deleting the widgets, which takes each out of this
        // row's child list, doesn't disturb the loop. Only direct children are listed: deeper ones
        // die with their parents and would otherwise be deleted twice.
        qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
        for (int i = 0; i < 6; ++i) {
            auto* label = new QLabel(QStringLiteral("行 %1").arg(i), this);
            // Placed by hand, without a layout: label 5 starts at y = 100 and ends at 120, so six
            // labels need the 120 pixels that the test gives as the row's minimum height.
            label->setGeometry(0, i * 20, 100, 20);
            // A child created under a parent that is already visible stays hidden until it is
            // shown. Without this call the labels of each later rebuild would not appear.
            label->show();
        }
    }
};

// Counts the restyle notifications a widget receives.
class CountingLabel : public QLabel {
public:
    using QLabel::QLabel;
    // Public so that a test can set both counters back to zero once its window is exposed;
    // creating, polishing and showing a widget may send changes of its own that the test doesn't
    // want to count.
    int styleChanges = 0;
    int paletteChanges = 0;

protected:
    // Counts after the base class has handled the event. A theme that changes both the style sheet
    // and the palette is expected to raise each counter by one, so the two are kept apart.
    void changeEvent(QEvent* event) override
    {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::StyleChange)
            ++styleChanges;
        if (event->type() == QEvent::PaletteChange)
            ++paletteChanges;
    }
};

// Compares channel by channel with the limit included: at tolerance 8, a red of 100 matches 108
// but not 109. Alpha is left out, because the colours compared are a grabbed pixel and an already
// blended fill.
bool near(const QColor& a, const QColor& b, int tolerance)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

// A slot whose name ends in _data fills the table for the slot of the same name, which then runs
// once for each row. A failed QVERIFY or QCOMPARE returns from the slot at once, so the statements
// after it don't run for that row.
class TestAppTheme : public QObject {
    Q_OBJECT
private slots:
    // Runs first: no theme has been set anywhere yet.
    void withoutAnyThemeSoftSurfaceIsTheBaseColour()
    {
        QWidget plain;
        QPalette palette = plain.palette();
        // An unusual colour is set on this one widget, so that a match below shows that
        // softSurface read the widget's own Base colour and not a default that happens to be
        // equal.
        palette.setColor(QPalette::Base, QColor(0x12, 0x34, 0x56));
        plain.setPalette(palette);
        // find() reports that there is no theme, whereas of() further down answers with pink in
        // the same situation. Code that has to tell "no theme" from "pink" must use find().
        QVERIFY(!AppTheme::find(&plain));
        QCOMPARE(softSurface(&plain), QColor(0x12, 0x34, 0x56));
        QVERIFY(!transparentAppBarIconButtonStyle(&plain));
        QCOMPARE(AppTheme::of(&plain)->style, AppTheme::Style::pink);
    }

    // Keys are matched exactly: a capital letter or a leading space makes the key unknown, and
    // unknown keys as well as a missing one give pink. A key read from stored settings is thus not
    // trimmed or lowered on the way.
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
        // Compares the whole theme and not just its style tag, so forKey must build the same theme
        // as the factory with default options. The nested choice maps the expected style back to
        // the name that themeOf takes, with pink as the last case.
        QCOMPARE(theme, themeOf(style == AppTheme::Style::dark         ? u"dark"_qs
                                    : style == AppTheme::Style::lightCream ? u"light"_qs
                                    : style == AppTheme::Style::purple     ? u"purple"_qs
                                                                           : u"pink"_qs));
    }

    // Expected values are packed as alpha, red, green, blue. Some can be traced to the palette
    // table: the dark card side 0x73473A44 is the dark border 473A44 at alpha 0x73 = 115, which is
    // 0.45 * 255 = 114.75 rounded. The pink divider is the pink border unchanged, while the purple
    // divider is the purple border E3E3E3 at alpha 0x9E.
    void styleColours_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("slot");
        QTest::addColumn<uint>("argb");
        // The tokens without a palette slot feed the scheme; the component colours
        // derive from tokens by the minimal or the other rule.
        const struct {
            const char* style;
            const char* slot;
            uint argb;
        } rows[] = {
            {"pink", "scheme.secondary", 0xFFD89CB9}, {"purple", "scheme.secondary", 0xFF909090},
            {"light", "scheme.secondary", 0xFFC5A588}, {"dark", "scheme.secondary", 0xFFCFA0B9},
            {"pink", "scheme.onPrimary", 0xFFFFFFFF}, {"purple", "scheme.onPrimary", 0xFFFFFFFF},
            {"light", "scheme.onPrimary", 0xFFFFFFFF}, {"dark", "scheme.onPrimary", 0xFF21141C},
            {"pink", "scheme.surface", 0xFFFFFFFF}, {"purple", "scheme.surface", 0xFFFFFFFF},
            {"light", "scheme.surface", 0xFFFFFEFB}, {"dark", "scheme.surface", 0xFF221A21},
            {"pink", "scheme.error", 0xFFB24A5A}, {"purple", "scheme.error", 0xFFFF8DA1},
            {"light", "scheme.error", 0xFFB45A47}, {"dark", "scheme.error", 0xFFF08E9D},
            {"purple", "divider", 0x9EE3E3E3}, {"pink", "divider", 0xFFF0DDEA},
            {"purple", "indicator", 0xFFF0F0F0}, {"pink", "indicator", 0x24B76B8F},
            {"dark", "switch.thumbUnselected", 0xFFF4EAF0}, {"light", "switch.thumbUnselected", 0xFF7A7169},
            {"purple", "switch.trackSelected", 0xFF5C5C5C}, {"pink", "switch.trackSelected", 0x1FB76B8F},
            {"pink", "snackBar.background", 0x7DFFFFFF}, {"purple", "snackBar.background", 0x82FFFFFF},
            {"dark", "card.side", 0x73473A44},
        };
        // The row's tag joins style and slot, for example "dark card.side", so a failure names the
        // colour at once. The strings become QString to match the column types that styleColours
        // fetches.
        for (const auto& row : rows)
            QTest::addRow("%s %s", row.style, row.slot)
                << QString::fromLatin1(row.style) << QString::fromLatin1(row.slot) << row.argb;
    }
    void styleColours()
    {
        QFETCH(QString, style);
        QFETCH(QString, slot);
        QFETCH(uint, argb);
        // Stops on a slot name that the map doesn't know, before the next line would call an empty
        // function.
        QVERIFY(colourSlots().contains(slot));
        QCOMPARE(colourSlots().value(slot)(themeOf(style)).rgba(), QRgb(argb));
    }

    // Every colour slot of every style with the default opacities: the token of the
    // same name, with the seven surface slots at the secondary (0.45) or button (0.7)
    // opacity in place of the token's own alpha.
    void fullPaletteTable_data()
    {
        // The alpha of the seven surface slots can be worked out: softSurface, tintedSurface, the
        // two pill backgrounds and chatPanelSurface have 0.45 * 255 = 114.75, rounded to 115 =
        // 0x73; navSelectedBackground and iconTileBackground have 0.7 * 255 = 178.5, rounded to
        // 179 = 0xB3. A change to either default opacity changes these rows in all four tables.
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("slot");
        QTest::addColumn<uint>("argb");
        struct PaletteRow {
            const char* slot;
            uint argb;
        };
        // The values of text, mutedText and accentText are repeated in globalFontColour_data as
        // the result of a font colour that is turned down, so a new token value has to be entered
        // in both places. The background and filled-button colours also decide the pixels that
        // subtreeCarriesItsOwnTheme expects.
        const PaletteRow pinkRows[] = {
            {"background", 0xFFFFF8FC},
            {"panelGradientStart", 0xFFFFFFFF},
            {"panelGradientEnd", 0xFFFDF0F7},
            {"border", 0xFFF0DDEA},
            {"shadow", 0x1FB793A4},
            {"softSurface", 0x73FFFBFE},
            {"tintedSurface", 0x73F7E7F0},
            {"navSelectedBackground", 0xB3B76B8F},
            {"navSelectedForeground", 0xFF694457},
            {"accent", 0xFFB76B8F},
            {"text", 0xFF352B31},
            {"mutedText", 0xFF7E6C76},
            {"backdropTop", 0xFFFFFBFE},
            {"backdropMiddle", 0xFFFFF5FB},
            {"backdropBottom", 0xFFFFFFFF},
            {"glowTopLeft", 0x5CF3D7E7},
            {"glowRight", 0x4DF0DBE7},
            {"glowBottomLeft", 0x47F6E4EF},
            {"subtleTint", 0x14A48F9A},
            {"dialogSurface", 0xFFFFFFFF},
            {"altSurface", 0xFFFFF2F8},
            {"iconTileBackground", 0xB3F8E7F0},
            {"iconAccent", 0xFF93657C},
            {"pillBackground", 0x73F6F0F4},
            {"pillHighlightBackground", 0x73F9EAF2},
            {"pillForeground", 0xFF7F6774},
            {"userBubble", 0xFFF7ECF2},
            {"userBubbleBorder", 0xFFE4CDD8},
            {"assistantBubble", 0xFFFFFFFF},
            {"assistantBubbleBorder", 0xFFEADAE3},
            {"selectionFill", 0xFFE8C9D9},
            {"selectionBorder", 0xFFC691AE},
            {"userBlockSurface", 0xFFF0E1E9},
            {"assistantBlockSurface", 0xFFF7F0F4},
            {"userBlockAccent", 0xFFAE7D97},
            {"assistantBlockAccent", 0xFFC08EA7},
            {"accentText", 0xFF9A5577},
            {"chatBackground", 0xFFFFFBFD},
            {"chatPanelSurface", 0x73F7EEF3},
            {"overlayTint", 0x336E7682},
        };
        // The minimal style. Here the selected navigation background is a grey of its own, F0F0F0,
        // where the other three styles use their accent at the button opacity. The shadow is fully
        // transparent, and the lerp test uses that as the end point for its alpha check.
        const PaletteRow purpleRows[] = {
            {"background", 0xFFFFFFFF},
            {"panelGradientStart", 0xFFF8F8F8},
            {"panelGradientEnd", 0xFFF4F4F4},
            {"border", 0xFFE3E3E3},
            {"shadow", 0x00000000},
            {"softSurface", 0x73F7F7F7},
            {"tintedSurface", 0x73EFEFEF},
            {"navSelectedBackground", 0xB3F0F0F0},
            {"navSelectedForeground", 0xFF5F5F5F},
            {"accent", 0xFF6F6F6F},
            {"text", 0xFF000000},
            {"mutedText", 0xFF686868},
            {"backdropTop", 0xFFFFFFFF},
            {"backdropMiddle", 0xFFFFFFFF},
            {"backdropBottom", 0xFFFFFFFF},
            {"glowTopLeft", 0x03FFFFFF},
            {"glowRight", 0x02FFFFFF},
            {"glowBottomLeft", 0x02FFFFFF},
            {"subtleTint", 0x08000000},
            {"dialogSurface", 0xFFFFFFFF},
            {"altSurface", 0xFFFFFFFF},
            {"iconTileBackground", 0xB3F6F6F6},
            {"iconAccent", 0xFF666666},
            {"pillBackground", 0x73F7F7F7},
            {"pillHighlightBackground", 0x73F1F1F1},
            {"pillForeground", 0xFF666666},
            {"userBubble", 0xFFFFFFFF},
            {"userBubbleBorder", 0x12000000},
            {"assistantBubble", 0xFFFFFFFF},
            {"assistantBubbleBorder", 0x12000000},
            {"selectionFill", 0xFFEDEDED},
            {"selectionBorder", 0xFFD9D9D9},
            {"userBlockSurface", 0xFFF8F8F8},
            {"assistantBlockSurface", 0xFFF8F8F8},
            {"userBlockAccent", 0xFFBDBDBD},
            {"assistantBlockAccent", 0xFFC8C8C8},
            {"accentText", 0xFF666666},
            {"chatBackground", 0xFFFCFCFC},
            {"chatPanelSurface", 0x73F7F7F7},
            {"overlayTint", 0x0A000000},
        };
        // Rows for the cream style under its key "light". Several slots share a value, such as
        // accent and userBlockAccent (9E765A) or the pill and chat panel backgrounds (F7F1E8);
        // each is still listed by itself, so that changing one token alone shows up in its own
        // row.
        const PaletteRow lightRows[] = {
            {"background", 0xFFFDFBF7},
            {"panelGradientStart", 0xFFFFFFFF},
            {"panelGradientEnd", 0xFFF9F6F0},
            {"border", 0xFFE9E2D8},
            {"shadow", 0x198D7A66},
            {"softSurface", 0x73FFFCF7},
            {"tintedSurface", 0x73F6F0E6},
            {"navSelectedBackground", 0xB39E765A},
            {"navSelectedForeground", 0xFF654D3D},
            {"accent", 0xFF9E765A},
            {"text", 0xFF322B24},
            {"mutedText", 0xFF7A7169},
            {"backdropTop", 0xFFFFFFFF},
            {"backdropMiddle", 0xFFFCF9F4},
            {"backdropBottom", 0xFFF8F5EF},
            {"glowTopLeft", 0x42F3E8D7},
            {"glowRight", 0x38E9DDCB},
            {"glowBottomLeft", 0x30F7EEDF},
            {"subtleTint", 0x109E8F82},
            {"dialogSurface", 0xFFFFFFFF},
            {"altSurface", 0xFFF8F4EC},
            {"iconTileBackground", 0xB3F3E9DB},
            {"iconAccent", 0xFF8B694E},
            {"pillBackground", 0x73F7F1E8},
            {"pillHighlightBackground", 0x73FBF6EE},
            {"pillForeground", 0xFF765F49},
            {"userBubble", 0xFFF4ECE0},
            {"userBubbleBorder", 0xFFE4D8C8},
            {"assistantBubble", 0xFFFFFEFB},
            {"assistantBubbleBorder", 0xFFEBE3D8},
            {"selectionFill", 0xFFE3CFB6},
            {"selectionBorder", 0xFFB89470},
            {"userBlockSurface", 0xFFEEE3D4},
            {"assistantBlockSurface", 0xFFF7F2EA},
            {"userBlockAccent", 0xFF9E765A},
            {"assistantBlockAccent", 0xFFC09A7C},
            {"accentText", 0xFF8D6546},
            {"chatBackground", 0xFFFCF9F4},
            {"chatPanelSurface", 0x73F7F1E8},
            {"overlayTint", 0x296A6258},
        };
        // The one style with dark brightness. Its accentText F0C6DA and iconAccent F0C5DA differ
        // by a single step of green, so the two rows are not a copy of each other.
        const PaletteRow darkRows[] = {
            {"background", 0xFF140F15},
            {"panelGradientStart", 0xFF291F28},
            {"panelGradientEnd", 0xFF1B151C},
            {"border", 0xFF473A44},
            {"shadow", 0x7A000000},
            {"softSurface", 0x732B222A},
            {"tintedSurface", 0x73352A33},
            {"navSelectedBackground", 0xB3E3B7CD},
            {"navSelectedForeground", 0xFFF7DAE8},
            {"accent", 0xFFE3B7CD},
            {"text", 0xFFF7EEF4},
            {"mutedText", 0xFFC8B8C2},
            {"backdropTop", 0xFF181219},
            {"backdropMiddle", 0xFF120F14},
            {"backdropBottom", 0xFF0C0A0E},
            {"glowTopLeft", 0x38B8749A},
            {"glowRight", 0x33945E82},
            {"glowBottomLeft", 0x2E633B55},
            {"subtleTint", 0x12F6EAF1},
            {"dialogSurface", 0xFF302430},
            {"altSurface", 0xFF211920},
            {"iconTileBackground", 0xB3382B35},
            {"iconAccent", 0xFFF0C5DA},
            {"pillBackground", 0x732D232A},
            {"pillHighlightBackground", 0x733A2C37},
            {"pillForeground", 0xFFD8C3CF},
            {"userBubble", 0xFF342630},
            {"userBubbleBorder", 0xFF58414F},
            {"assistantBubble", 0xFF221B22},
            {"assistantBubbleBorder", 0xFF433640},
            {"selectionFill", 0xFFB97F9E},
            {"selectionBorder", 0xFFE1B7CC},
            {"userBlockSurface", 0xFF3E2E39},
            {"assistantBlockSurface", 0xFF2D232A},
            {"userBlockAccent", 0xFFE3B7CD},
            {"assistantBlockAccent", 0xFFC998B2},
            {"accentText", 0xFFF0C6DA},
            {"chatBackground", 0xFF110D12},
            {"chatPanelSurface", 0x732A2028},
            {"overlayTint", 0x16F7EEF4},
        };
        // The four tables are local arrays, so each is passed on as a pointer with its length, as
        // a plain pointer no longer knows its size. The pointers are used up by the loop below,
        // before the arrays go out of scope.
        const struct {
            const char* style;
            const PaletteRow* rows;
            size_t count;
        } styles[] = {
            {"pink", pinkRows, std::size(pinkRows)},
            {"purple", purpleRows, std::size(purpleRows)},
            {"light", lightRows, std::size(lightRows)},
            {"dark", darkRows, std::size(darkRows)},
        };
        for (const auto& style : styles)
            for (size_t i = 0; i < style.count; ++i)
                QTest::addRow("%s %s", style.style, style.rows[i].slot)
                    << QString::fromLatin1(style.style) << QString::fromLatin1(style.rows[i].slot) << style.rows[i].argb;
    }
    void fullPaletteTable()
    {
        // Maps each slot name to a pointer to the palette member, so one check serves every row.
        // It is static because the slot runs again for each row and the map doesn't change. A new
        // colour needs an entry here as well as a row in each style's table; the flag and the
        // opacities are not colours and are tested in slots of their own.
        static const QHash<QString, QColor AppPalette::*> members{
        {u"background"_qs, &AppPalette::background},
        {u"panelGradientStart"_qs, &AppPalette::panelGradientStart},
        {u"panelGradientEnd"_qs, &AppPalette::panelGradientEnd},
        {u"border"_qs, &AppPalette::border},
        {u"shadow"_qs, &AppPalette::shadow},
        {u"softSurface"_qs, &AppPalette::softSurface},
        {u"tintedSurface"_qs, &AppPalette::tintedSurface},
        {u"navSelectedBackground"_qs, &AppPalette::navSelectedBackground},
        {u"navSelectedForeground"_qs, &AppPalette::navSelectedForeground},
        {u"accent"_qs, &AppPalette::accent},
        {u"text"_qs, &AppPalette::text},
        {u"mutedText"_qs, &AppPalette::mutedText},
        {u"backdropTop"_qs, &AppPalette::backdropTop},
        {u"backdropMiddle"_qs, &AppPalette::backdropMiddle},
        {u"backdropBottom"_qs, &AppPalette::backdropBottom},
        {u"glowTopLeft"_qs, &AppPalette::glowTopLeft},
        {u"glowRight"_qs, &AppPalette::glowRight},
        {u"glowBottomLeft"_qs, &AppPalette::glowBottomLeft},
        {u"subtleTint"_qs, &AppPalette::subtleTint},
        {u"dialogSurface"_qs, &AppPalette::dialogSurface},
        {u"altSurface"_qs, &AppPalette::altSurface},
        {u"iconTileBackground"_qs, &AppPalette::iconTileBackground},
        {u"iconAccent"_qs, &AppPalette::iconAccent},
        {u"pillBackground"_qs, &AppPalette::pillBackground},
        {u"pillHighlightBackground"_qs, &AppPalette::pillHighlightBackground},
        {u"pillForeground"_qs, &AppPalette::pillForeground},
        {u"userBubble"_qs, &AppPalette::userBubble},
        {u"userBubbleBorder"_qs, &AppPalette::userBubbleBorder},
        {u"assistantBubble"_qs, &AppPalette::assistantBubble},
        {u"assistantBubbleBorder"_qs, &AppPalette::assistantBubbleBorder},
        {u"selectionFill"_qs, &AppPalette::selectionFill},
        {u"selectionBorder"_qs, &AppPalette::selectionBorder},
        {u"userBlockSurface"_qs, &AppPalette::userBlockSurface},
        {u"assistantBlockSurface"_qs, &AppPalette::assistantBlockSurface},
        {u"userBlockAccent"_qs, &AppPalette::userBlockAccent},
        {u"assistantBlockAccent"_qs, &AppPalette::assistantBlockAccent},
        {u"accentText"_qs, &AppPalette::accentText},
        {u"chatBackground"_qs, &AppPalette::chatBackground},
        {u"chatPanelSurface"_qs, &AppPalette::chatPanelSurface},
        {u"overlayTint"_qs, &AppPalette::overlayTint},
        };
        QFETCH(QString, style);
        QFETCH(QString, slot);
        QFETCH(uint, argb);
        // An unknown name would give a null member pointer from value(), and reading through that
        // is undefined, so the test has to stop here first.
        QVERIFY(members.contains(slot));
        // The inner parentheses are needed: .rgba() binds tighter than .*, so without them it
        // would be called on the member pointer. The temporary theme lives until the whole
        // statement ends, which covers the comparison.
        QCOMPARE((themeOf(style).palette.*members.value(slot)).rgba(), QRgb(argb));
    }

    // Purple is the one minimal style. It also carries an icon button style where pink has none,
    // so code that reads iconButton has to check the optional before using it.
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

    // For FF8800 on pink the surface is white, so muted is 42 % of the way to 255: green 136 + 119
    // * 0.42 = 185.98, or 186 = 0xBA, and blue 255 * 0.42 = 107.1, or 107 = 0x6B. Red is 255
    // already and stays, which gives FFBA6B. The accent text takes the font colour itself.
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
        // A hash is dropped wherever it stands, not just in front, so FF#8800 reads as FF8800.
        QTest::newRow("hash inside") << u"pink"_qs << u"FF#8800"_qs << 0xFFFF8800u << 0xFFFFBA6Bu << 0xFFFF8800u;
        // The dark surface is 221A21 and the share is 34 %: red 255 - 221 * 0.34 = 179.86, or 180
        // = 0xB4; green 136 - 110 * 0.34 = 98.6, or 99 = 0x63; blue 33 * 0.34 = 11.22, or 11 =
        // 0x0B.
        QTest::newRow("dark style") << u"dark"_qs << u"#ff8800"_qs << 0xFFFF8800u << 0xFFB4630Bu << 0xFFFF8800u;
        // From here on the text is not a six-digit colour, and all three values fall back to the
        // style's own tokens. Short forms are not widened, an eight-digit value is not read as a
        // colour with alpha, and colour words are not looked up.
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
        // The large body style follows the text colour and the medium one the muted colour, so a
        // custom font colour has to be resolved before the text theme is built.
        QCOMPARE(theme.textTheme.bodyLarge.color.rgba(), QRgb(text));
        QCOMPARE(theme.textTheme.bodyMedium.color.rgba(), QRgb(muted));
    }

    void opacities_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("resolved");
        // NaN can't be clamped, since comparisons with it are false, so it is replaced by 0.45.
        // Numbers outside 0 to 1 go to the nearer end.
        QTest::newRow("NaN") << std::nan("") << 0.45;
        QTest::newRow("above") << 1.5 << 1.0;
        QTest::newRow("below") << -0.3 << 0.0;
        QTest::newRow("inside") << 0.3 << 0.3;
    }
    void opacities()
    {
        QFETCH(double, value);
        QFETCH(double, resolved);
        // QCOMPARE allows a small relative difference between doubles, but next to 0.0 that
        // allowance is nothing: the "below" row passes just when the result is exactly zero.
        QCOMPARE(resolveThemeCardOpacity(value), resolved);
        AppTheme::Options options;
        options.cardOpacity = value;
        options.buttonOpacity = value;
        options.secondaryCardOpacity = value;
        const AppPalette p = AppTheme::pink(options).palette;
        QCOMPARE(p.cardOpacity, resolved);
        // NaN gives 0.45 for the button opacity too, although a theme built without options uses
        // 0.7 for button surfaces.
        QCOMPARE(p.buttonOpacity, resolved);
        QCOMPARE(p.secondaryCardOpacity, resolved);
        // The secondary opacity reaches the colour as a rounded 8-bit alpha: 1.5 is clamped to 1.0
        // and gives 255, -0.3 gives 0.
        QCOMPARE(p.softSurface.alpha(), int(std::lround(resolved * 255)));
    }

    // Some component colours shift an opacity up or down, so the result needs a clamp of its own
    // even when the input is in range. With the default card opacity of 0.45 the pink snack bar
    // has alpha 0x7D = 125, about 0.49; the same kind of raise from 0.98 would pass 1 and must end
    // at 255. The disabled button background goes the other way and stops at 0, while the filled
    // background takes 0.05 as it is: 12.75, rounded to 13.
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

    // The sizes and weights are literal, but the body colour is compared with the palette, so that
    // check holds whatever the muted token is. Weight 800 has to arrive in the QFont as ExtraBold.
    // The family check expects the built-in interface font; the slot that changes the font key
    // runs later and puts "system" back when it ends.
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

    // The flag can't be blended, so it switches to the other palette at exactly 0.5. NaN also
    // takes the other side, as it would with a "less than 0.5" test. A null target returns the
    // palette unchanged, and the ends 0 and 1 must give exactly the two inputs. The card opacity
    // goes from 0.45 to 1.0, halfway 0.725; the shadow alpha goes from 31 to 0, halfway 15.5,
    // rounded up to 16.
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

    // A widget's theme is found by going up to the nearest ancestor that was given one, with the
    // application's theme as the last resort. So inner answers dark through preview, while outer,
    // its neighbour in the same window, answers pink.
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
        // Applied after the children are in place, so this also checks that a theme reaches
        // widgets that already exist below its root.
        dark.applyTo(preview);

        QCOMPARE(AppTheme::of(inner)->style, AppTheme::Style::dark);
        QCOMPARE(AppTheme::of(outer)->style, AppTheme::Style::pink);
        QCOMPARE(softSurface(inner), dark.palette.softSurface);
        QCOMPARE(softSurface(outer), AppTheme::pink().palette.softSurface);

        // The filled look is drawn: accent at the button opacity over the page colour.
        window.resize(400, 120);
        window.show();
        // Palettes and pixels are read after the window is exposed, as style sheets take hold when
        // widgets are polished for showing.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(innerLabel->palette().color(QPalette::WindowText), dark.palette.text);
        QCOMPARE(outer->parentWidget()->palette().color(QPalette::WindowText), AppTheme::pink().palette.text);
        const QImage shot = window.grab().toImage();
        const auto fillAt = [&](QPushButton* button) {
            // Samples at 6 pixels from the left edge, halfway down: inside the fill but left of
            // the centred caption, so that no glyph pixel is picked up.
            const QPoint at = button->mapTo(&window, QPoint(6, button->height() / 2));
            // The grabbed image is in device pixels, while the point is in widget coordinates. On
            // a screen with ratio 2, (6, 20) has to become (12, 40).
            return shot.pixelColor(at * shot.devicePixelRatio());
        };
        // Blends a translucent colour over an opaque one: top * a + bottom * (1 - a) for each
        // channel. For the dark button, red 0xE3 = 227 at alpha 0xB3, about 0.702, over the page's
        // 0x14 = 20 gives 159.3 + 6.0, about 165.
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

    // Just the minimal style supplies this button style; for pink and dark the caller gets nothing
    // and keeps the normal look. The style is asked for on a child, so the theme has to be found
    // through the parent page.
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
        // Declared after the page so that it is destroyed first. In the other order the page would
        // try to delete a child that lives on the stack.
        QWidget child(&minimalPage);
        const std::optional<ButtonStyle> style = transparentAppBarIconButtonStyle(&child);
        QVERIFY(style);
        QCOMPARE(style->background->alpha(), 0);
        QCOMPARE(style->disabledBackground->alpha(), 0);
        QCOMPARE(style->foreground->rgba(), 0xFF000000u);
        // The muted text colour 686868 at alpha 0x80, about half. Both backgrounds above are fully
        // transparent although the button opacity is 0.5.
        QCOMPARE(style->disabledForeground->rgba(), 0x80686868u);
        QVERIFY(!style->side);
    }

    // Widgets that rebuild (delete) their children when the style changes must not leave
    // the toolkit's walk over the styled widgets holding freed ones: repeated changes of
    // the app font colour with such rows open end without a fault (the sanitizer build
    // reports any use of a freed widget), and every row follows each change.
    void applicationThemeChangesSurviveWidgetsRebuiltOnRestyle()
    {
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        QList<RebuildingRow*> rows;
        for (int i = 0; i < 12; ++i) {
            rows.append(new RebuildingRow(&window));
            rows.last()->setMinimumHeight(120);
            column->addWidget(rows.last());
        }
        window.resize(400, 1500);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Three values in turn, so two neighbouring runs differ and each call really restyles;
        // applying an equal theme would send no events and the rebuild check would fail. The null
        // string stands for the style's own text colour.
        const QStringList colours{QStringLiteral("#3366CC"), QStringLiteral("#AA0000"), QString()};
        for (int run = 0; run < 100; ++run) {
            const int before = rows.first()->rebuilds;
            AppTheme::setApplicationTheme(AppTheme::pink({.globalFontColor = colours[run % colours.size()]}));
            QVERIFY(rows.first()->rebuilds > before);
            // Looked up again in every run, because the labels of the run before were deleted by
            // the rebuild. The count is read from the first row and the colour from the last, so
            // the change has to get through to both ends of the column.
            const auto labels = rows.last()->findChildren<QLabel*>();
            QVERIFY(!labels.isEmpty());
            const QColor expected = parseThemeHexColor(colours[run % colours.size()]).value_or(AppTheme::pink().palette.text);
            QCOMPARE(labels.first()->palette().color(QPalette::WindowText).rgb(), expected.rgb());
        }
        AppTheme::setApplicationTheme(AppTheme::pink());
    }

    // A new interface font reaches every open widget at once: those given a font of the
    // theme's text styles, those given the figure font (counts, times), and those that
    // inherit the application's, each with its own size and weight; a font of another
    // family (code) stays. The built-in font again brings the first families back.
    void openWidgetsTakeANewInterfaceFont()
    {
        // A guard and not closing statements, because a failed check leaves the slot early and the
        // font key would otherwise stay changed for the slots that follow. It is declared before
        // the window, so the window is gone by the time the font and theme are put back.
        const auto restore = qScopeGuard([] {
            AppFont::setPreferredFontKey(u"system"_qs);
            AppTheme::setApplicationTheme(AppTheme::pink());
        });
        AppFont::setPreferredFontKey(u"system"_qs);
        AppTheme::setApplicationTheme(AppTheme::pink());
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        auto* styled = new QLabel(u"AI 角色"_qs);
        styled->setFont(AppTheme::pink().textTheme.titleLarge.font());
        auto* figures = new QLabel(u"320"_qs);
        // Figures use a family list of their own. The pixel size of 23 is set here, so the check
        // below shows that a change of family leaves a widget's own size alone.
        QFont figureFont = AppFont::numeric(QFont());
        figureFont.setPixelSize(23);
        figures->setFont(figureFont);
        auto* inherited = new QLabel(u"Label"_qs);
        auto* code = new QLabel(u"code"_qs);
        QFont mono;
        mono.setFamilies({u"monospace"_qs});
        code->setFont(mono);
        for (QLabel* label : {styled, figures, inherited, code})
            column->addWidget(label);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // A QFont holds its size either in pixels or in points and reports -1 for the other. Both
        // are recorded, so a font that is switched from one unit to the other is noticed as well
        // as one that is resized.
        const int styledSize = styled->font().pixelSize() > 0 ? styled->font().pixelSize() : -1;
        const qreal styledPoints = styled->font().pointSizeF();

        // The first pass changes to another font, the second goes back to the built-in one. In
        // both, the key is set before the theme is applied, and the widgets are read after the two
        // calls. Whole family lists are compared, so the fallback families count too.
        for (const QString key : {u"love_romance"_qs, u"system"_qs}) {
            AppFont::setPreferredFontKey(key);
            AppTheme::setApplicationTheme(AppTheme::pink());
            QCOMPARE(styled->font().families(), AppFont::uiFamilies(key));
            QCOMPARE(styled->font().weight(), QFont::ExtraBold);
            QCOMPARE(styled->font().pixelSize() > 0 ? styled->font().pixelSize() : -1, styledSize);
            QCOMPARE(styled->font().pointSizeF(), styledPoints);
            QCOMPARE(figures->font().families(), AppFont::numericFamilies(key));
            QCOMPARE(figures->font().pixelSize(), 23);
            QCOMPARE(inherited->font().families(), AppFont::uiFamilies(key));
            // The monospace label must keep its family in both passes, since its font is not one
            // of the interface or figure fonts.
            QCOMPARE(code->font().families(), QStringList{u"monospace"_qs});
        }
    }

    // A change of theme restyles each widget once; applying the same theme again, or
    // one whose style sheet, palette and font are the same, restyles nothing.
    void applyingAThemeRestylesOnlyWhenItsFormsChange()
    {
        AppTheme::setApplicationTheme(AppTheme::pink());
        QWidget window;
        auto* label = new CountingLabel(QStringLiteral("标签"), &window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Set to zero after the window is exposed, so that events from showing it are left out of
        // the counts.
        label->styleChanges = label->paletteChanges = 0;
        // A newly built theme with equal content, so "the same theme" is decided by value and not
        // by which object it is.
        AppTheme::setApplicationTheme(AppTheme::pink());
        QCOMPARE(label->styleChanges, 0);
        QCOMPARE(label->paletteChanges, 0);
        AppTheme::setApplicationTheme(AppTheme::dark());
        // Exactly one of each: the style sheet, palette and font have to be set so that together
        // they cause one restyle, not one per setting.
        QCOMPARE(label->styleChanges, 1);
        QCOMPARE(label->paletteChanges, 1);
        QCOMPARE(label->palette().color(QPalette::WindowText), AppTheme::dark().palette.text);
        AppTheme::setApplicationTheme(AppTheme::pink());
    }

    // A new theme takes 200 ms: its forms are applied once at the start (each widget
    // restyles once), then only the painted palette moves from the old to the new.
    void themeChangesAnimateThePalette()
    {
        AppTheme::setApplicationTheme(AppTheme::pink());
        QWidget window;
        auto* label = new CountingLabel(QStringLiteral("标签"), &window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        label->styleChanges = label->paletteChanges = 0;

        ThemeTransition transition;
        QCOMPARE(transition.durationMs(), 200);
        const AppTheme pink = AppTheme::pink();
        const AppTheme dark = AppTheme::dark();
        transition.transitionTo(dark);
        QVERIFY(transition.isRunning());
        QVariantAnimation* animation = transition.animation();
        QCOMPARE(animation->duration(), 200);
        // Paused right after the start, so that time moves just through setCurrentTime and the
        // result doesn't depend on how fast the machine runs.
        animation->pause();
        // The new theme is in place for everything that reads it; the page surfaces
        // paint from the old colours on.
        QCOMPARE(qApp->styleSheet(), dark.styleSheet());
        QCOMPARE(label->palette().color(QPalette::WindowText), dark.palette.text);
        QVERIFY(*AppTheme::of(label) == dark);
        QCOMPARE(ThemeTransition::paintedPalette(label)->backdropTop, pink.palette.backdropTop);
        // 100 of 200 ms has to mean a progress of 0.5, since the painted colours are compared with
        // a lerp at exactly that value.
        animation->setCurrentTime(100);
        const AppPalette half = pink.palette.lerp(&dark.palette, 0.5);
        QCOMPARE(ThemeTransition::paintedPalette(label)->backdropTop, half.backdropTop);
        QCOMPARE(ThemeTransition::paintedPalette(label)->panelGradientStart, half.panelGradientStart);
        // Halfway through, code that asks for the theme still gets the complete dark one; the
        // blend is visible just through paintedPalette.
        QVERIFY(*AppTheme::of(label) == dark);
        // Reaching the full duration stops the animation even while it is paused. QTRY_VERIFY
        // keeps the event loop going until the transition reports that it is no longer running.
        animation->setCurrentTime(200);
        QTRY_VERIFY(!transition.isRunning());
        QCOMPARE(*ThemeTransition::paintedPalette(label), dark.palette);
        // One restyle in all, not one per frame.
        QCOMPARE(label->styleChanges, 1);
        QCOMPARE(label->paletteChanges, 1);

        // Nothing to animate when only forms that are not painted change; none when the
        // duration is 0.
        transition.setDurationMs(0);
        // With a duration of 0 the new theme is in place when the call returns, without an event
        // loop. find(nullptr) has no widget to start from and so reads the application's theme.
        transition.transitionTo(pink);
        QVERIFY(!transition.isRunning());
        QVERIFY(*AppTheme::find(nullptr) == pink);
    }

    // The curve must begin and end exactly at 0 and 1, so that a fade neither starts with a jump
    // nor stops short of the finished page.
    void pageTransitionCurve()
    {
        const QEasingCurve curve = AppTheme::pageTransitionCurve();
        QCOMPARE(curve.valueForProgress(0.0), 0.0);
        QCOMPARE(curve.valueForProgress(1.0), 1.0);
        // A fast start: most of the fade is done a quarter of the way in.
        QVERIFY(curve.valueForProgress(0.25) > 0.6);
    }
};

// Creates the QApplication that the widgets need and runs the slots. The moc output is included
// below because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestAppTheme)
#include "test_app_theme.moc"
