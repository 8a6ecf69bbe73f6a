#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace korvel {

// Puts plain text on a clipboard. Replaceable so that tests never touch the desktop's.
class ClipboardWriter {
public:
    virtual ~ClipboardWriter() = default;
    // Throws ApiError when the platform refuses the text.
    virtual void setText(const QString& text) = 0;
};

// The application's system clipboard (needs a running QGuiApplication).
class SystemClipboardWriter : public ClipboardWriter {
public:
    void setText(const QString& text) override;
};

// Copies the text as plain text and gives true; a platform failure becomes an error
// of the task.
QCoro::Task<bool> copyToClipboard(const QString& text, ClipboardWriter& writer);

} // namespace korvel
