#pragma once

// The words of a chat text without its Markdown and HTML markup, for one-line previews
// (a conversation's last message): headings, emphasis, code fences, quotes, list
// markers and tags go, their text stays.

#include <QString>

namespace korvel {

// The text of the message's blocks joined by single spaces, with runs of white space
// folded to one. Only the first `sourceLimit` characters of the message are read, so
// a long message costs no more than a short one.
QString markdownPreviewText(const QString& text, qsizetype sourceLimit = 2000);

} // namespace korvel
