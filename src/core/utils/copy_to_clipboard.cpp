/*
 * Hands text to a clipboard through the given writer, so an exception from the writer surfaces
 * through the returned task.
 */
#include "utils/copy_to_clipboard.h"

#include "utils/api_error.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace korvel {

void SystemClipboardWriter::setText(const QString& text)
{
    // Without a GUI application, such as in a console program, the cast gives null and the call
    // ends in the ApiError.
    QClipboard* clipboard = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
        ? QGuiApplication::clipboard()
        : nullptr;
    if (!clipboard)
        throw ApiError(QStringLiteral("剪贴板不可用"));
    clipboard->setText(text, QClipboard::Clipboard);
}

QCoro::Task<bool> copyToClipboard(const QString& text, ClipboardWriter& writer)
{
    writer.setText(text);
    co_return true;
}

} // namespace korvel
