#include "app/image_picker.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>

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
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly))
        co_return std::nullopt;
    PickedImageFile picked{QFileInfo(*path).fileName(), file.readAll()};
    if (file.error() != QFileDevice::NoError)
        co_return std::nullopt;
    co_return picked;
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
