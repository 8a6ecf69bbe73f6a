#pragma once

// The inline CSS subset of chat HTML: an element's style attribute and a few presentational
// attributes read into HtmlStyleData. Values that cannot be read leave their field absent;
// nothing here fails.

#include "markdown/message_document.h"

namespace korvel {

// Sizes are capped to this many logical pixels, so a hostile style cannot ask the views for
// an enormous box.
inline constexpr double maxCssLength = 4096;

// The style of an element from its attributes.
HtmlStyleData parseHtmlStyle(const HtmlAttributeMap& attributes);

// "#rgb", "#rrggbb", "#aarrggbb", an rgb()/rgba() function anywhere in the value, or one of
// the named colours. An absent text reads as "".
std::optional<QColor> tryParseCssColor(const std::optional<QString>& text);

// A number with no unit, "px", "em" or "rem" (16 px each), capped to +-maxCssLength;
// negative values are returned (callers decide), non-finite ones are not.
std::optional<double> tryParseCssLength(const std::optional<QString>& text);

// One to four lengths in the CSS shorthand order; negative values count as 0.
std::optional<HtmlEdgeInsets> tryParseEdgeInsets(const std::optional<QString>& text);
std::optional<HtmlCornerRadii> tryParseBorderRadius(const std::optional<QString>& text);

// The first part of the value that reads as a length; negative widths give none.
std::optional<double> tryParseBorderWidth(const std::optional<QString>& text);

std::optional<HtmlTextAlign> tryParseTextAlign(const std::optional<QString>& text);
std::optional<HtmlTextDecoration> tryParseTextDecoration(const std::optional<QString>& text);
std::optional<HtmlFontStyle> tryParseFontStyle(const std::optional<QString>& text);
std::optional<int> tryParseFontWeight(const std::optional<QString>& text);

} // namespace korvel
