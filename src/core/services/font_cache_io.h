#pragma once

// Cache of downloaded interface-font files: "<storage folder>/fonts/<font key>.bin".

#include <QCoro/QCoroTask>

#include <QByteArray>
#include <QString>

#include <optional>

namespace korvel {

// The cached bytes of the font; absent when the file does not exist or cannot be read.
QCoro::Task<std::optional<QByteArray>> readCachedFontBytes(QString fontKey);

// Writes the font file atomically, creating "fonts" first; fails with the file error.
QCoro::Task<void> writeCachedFontBytes(QString fontKey, QByteArray bytes);

} // namespace korvel
