#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPainterPath>
#include <QString>

#include <optional>

namespace korvel {

// The few glyphs drawn as paths rather than taken from the icon font: the ones the
// screens know by their names in the toolkit's standard set.
enum class StandardGlyph {
    favorite,             // filled heart
    favoriteBorder,       // outlined heart
    arrowBack,            // back arrow
    checkBox,             // ticked box
    checkBoxOutlineBlank, // empty box
    radioButtonChecked,
    radioButtonUnchecked,
};

// Icons of the embedded Lucide font, looked up by name or by code point.
class AppIcons {
public:
    // The code point of a Lucide icon name ("arrow-left"); none for an unknown name.
    static std::optional<char32_t> codePoint(const QString& name);
    // The code point of a name the code spells out; "?" for an unknown one, so a
    // misspelt name shows instead of leaving a blank.
    static char32_t named(const char* name);
    // The family the embedded font is registered under; "" when it could not be loaded.
    static QString fontFamily();
    // The icon font at a logical pixel size.
    static QFont font(int pixelSize);
    // The text of one glyph, for labels that draw an icon inline.
    static QString glyph(char32_t codePoint);

    // An icon that draws the glyph in the colour at any size; a null icon for an
    // unknown name.
    static QIcon icon(const QString& name, const QColor& color);
    static QIcon icon(char32_t codePoint, const QColor& color);
    static QIcon icon(StandardGlyph glyph, const QColor& color);

    // The outline of a standard glyph in a 24 x 24 box, to be filled (odd-even).
    static QPainterPath standardGlyphPath(StandardGlyph glyph);
};

} // namespace korvel
