/*
 * Turns the user's file choice into picture data through coroutines stacked on one another:
 * pickImageFile awaits a path from the picker, then reads and decodes the file on a worker, and
 * the byte and base64 variants await that result in turn. An empty optional is handed up through
 * each stage, so a cancelled dialog, a throwing picker and a failed read all look the same to the
 * caller.
 */
#include "app/image_picker.h"

#include "services/store_files.h"

#include <QBuffer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageReader>

namespace korvel {

QString SystemImageFilePicker::imageNameFilter()
{
    return QStringLiteral("images (*.jpg *.jpeg *.png *.webp *.gif *.bmp)");
}

QCoro::Task<std::optional<QString>> SystemImageFilePicker::chooseImagePath()
{
    const QString path = QFileDialog::getOpenFileName(dialogParent_, QString(), QString(), imageNameFilter());
    if (path.isEmpty())
        co_return std::nullopt;
    co_return path;
}

namespace {

// Runs on a worker thread: the file's bytes and a preview decoded from them.
std::optional<PickedImageFile> readImageFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    PickedImageFile picked{QFileInfo(path).fileName(), file.readAll()};
    // readAll returns whatever it got before an error, so only the error state tells a cut-off
    // file from a whole one.
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    QBuffer buffer(&picked.bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // Scaling while decoding spares the full-size picture: 4000x3000 is read as 900x675. The bound
    // is square, so a quarter turn by the auto transform (675x900) still fits it.
    if (size.isValid() && (size.width() > pickedImagePreviewSize || size.height() > pickedImagePreviewSize))
        reader.setScaledSize(size.scaled(pickedImagePreviewSize, pickedImagePreviewSize, Qt::KeepAspectRatio));
    // A failed decode leaves the preview null, yet the file is still returned with its bytes;
    // isImage() tells the two apart.
    picked.preview = reader.read();
    return picked;
}

} // namespace

// Awaited tasks are named locals: GCC 12 mishandles temporaries with destructors inside
// a co_await expression.
QCoro::Task<std::optional<PickedImageFile>> pickImageFile(ImageFilePicker& picker)
{
    std::optional<QString> path;
    try {
        auto choosing = picker.chooseImagePath();
        path = co_await choosing;
    } catch (...) {
        co_return std::nullopt;
    }
    if (!path || path->isEmpty())
        co_return std::nullopt;
    QFuture<std::optional<PickedImageFile>> reading =
        store::runFileWork([path = *path]() -> std::optional<PickedImageFile> { return readImageFile(path); });
    co_return co_await reading;
}

QCoro::Task<std::optional<QByteArray>> pickImageBytes(ImageFilePicker& picker)
{
    auto picking = pickImageFile(picker);
    const std::optional<PickedImageFile> picked = co_await picking;
    if (!picked || picked->bytes.isEmpty())
        co_return std::nullopt;
    co_return picked->bytes;
}

QCoro::Task<std::optional<QString>> pickImageBase64(ImageFilePicker& picker)
{
    auto reading = pickImageBytes(picker);
    const std::optional<QByteArray> bytes = co_await reading;
    if (!bytes)
        co_return std::nullopt;
    co_return QString::fromLatin1(bytes->toBase64());
}

} // namespace korvel
