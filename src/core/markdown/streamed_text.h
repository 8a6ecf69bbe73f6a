#pragma once

// A reply that is still arriving, as the layers that show it pass it on: the received text
// whole (shared, so passing it copies nothing) and how much of it is shown, plus, where the
// giver knows it, how the text relates to the one given before.

#include <QString>
#include <QStringView>

#include <algorithm>

namespace korvel {

// The first `length` code units of `source`.
struct StreamedText {
    QString source;
    qsizetype length = 0;

    StreamedText() = default;
    // The whole text (implicit: a plain text is a streamed text shown in full).
    StreamedText(const QString& text) : source(text), length(text.size()) {}
    StreamedText(const QString& text, qsizetype shown)
        : source(text), length(std::clamp<qsizetype>(shown, 0, text.size()))
    {
    }

    QStringView view() const { return QStringView(source).first(length); }
    // A copy only when less than the whole source is shown.
    QString toString() const { return length == source.size() ? source : source.first(length); }
    bool isEmpty() const { return length == 0; }

    // The same buffer, size and length: the same text, known without reading it. Both sides
    // hold a reference to the buffer, and a shared buffer is copied before any write, so
    // neither can have changed under the other.
    bool sameAs(const StreamedText& other) const
    {
        return source.constData() == other.source.constData() && source.size() == other.source.size()
            && length == other.length;
    }
};

// How a text relates to the text given before it, told by a giver that knows.
enum class TextChange {
    Unknown,  // the receiver compares
    Extends,  // the previous text is a prefix of this one (or equal to it)
    Replaces, // anything else: start over
};

} // namespace korvel
