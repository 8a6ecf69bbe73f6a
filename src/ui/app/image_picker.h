#pragma once

#include <QByteArray>
#include <QImage>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

class QWidget;

namespace korvel {

// Asks the user for one image file. Replaceable so that tests never open a dialog.
class ImageFilePicker {
public:
    virtual ~ImageFilePicker() = default;
    // The chosen file's path; none when the user cancels. May throw on a dialog error.
    virtual QCoro::Task<std::optional<QString>> chooseImagePath() = 0;
};

// The system's file-open dialog with one "images" file-type group.
class SystemImageFilePicker : public ImageFilePicker {
public:
    explicit SystemImageFilePicker(QWidget* dialogParent = nullptr) : dialogParent_(dialogParent) {}
    QCoro::Task<std::optional<QString>> chooseImagePath() override;
    // The one file-type group the dialog offers.
    static QString imageNameFilter();

private:
    QPointer<QWidget> dialogParent_;
};

struct PickedImageFile {
    QString name;
    QByteArray bytes;
    // The picture decoded at most `previewSize` on its long side; null when the bytes
    // are no picture this client can decode (filled by pickImageFile).
    QImage preview = {};

    bool isImage() const { return !preview.isNull(); }
};

// The long side of PickedImageFile::preview: enough for the editors' cover boxes on a
// high-density screen.
inline constexpr int pickedImagePreviewSize = 900;

// The chosen file, read whole and decoded for its preview on a worker thread, so the
// window never waits on the disk; none when the user cancels or on any error. The
// picker must stay alive until the task completes.
QCoro::Task<std::optional<PickedImageFile>> pickImageFile(ImageFilePicker& picker);
// The chosen file's bytes; none when nothing was chosen, the file is empty or on any error.
QCoro::Task<std::optional<QByteArray>> pickImageBytes(ImageFilePicker& picker);
// Those bytes as standard base64 with padding; none when pickImageBytes gives none.
QCoro::Task<std::optional<QString>> pickImageBase64(ImageFilePicker& picker);

} // namespace korvel
