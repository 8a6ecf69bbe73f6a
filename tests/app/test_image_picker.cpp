/*
 * Checks that a chosen path becomes a file's name, bytes, Base64 text and preview, and what each
 * entry point returns when nothing usable was chosen. ScriptedPicker stands in for the file
 * dialog, so a test sets its answer or failure first and then runs the pick functions through
 * runTask. Files are written to a temporary directory and closed before they are read back.
 */
#include "app/image_picker.h"
#include "support/task_runner.h"
#include "utils/api_error.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

using namespace korvel;
using korvel::testing::runTask;

namespace {

// Answers as a user would: a path, a cancel, or a dialog failure.
class ScriptedPicker : public ImageFilePicker {
public:
    std::optional<QString> answer;
    bool fail = false;
    QCoro::Task<std::optional<QString>> chooseImagePath() override
    {
        // The throw happens inside a coroutine, so the error is kept in the task and reaches
        // whoever awaits it, not the plain caller.
        if (fail)
            throw ApiError(u"dialog failed"_qs);
        // A copy: co_return of a non-const lvalue moves from it.
        co_return std::optional<QString>(answer);
    }
};

} // namespace

class TestImagePicker : public QObject {
    Q_OBJECT
private slots:
    void pickedFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"头像.png"_qs);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The last byte is not valid UTF-8, so a detour through text would change it. The bytes 61
        // 62 ff encode to YWL/, which also pins the standard Base64 alphabet with its slash.
        file.write("ab\xff");
        file.close();
        ScriptedPicker picker;
        picker.answer = path;
        const std::optional<PickedImageFile> picked = runTask(pickImageFile(picker));
        QVERIFY(picked);
        QCOMPARE(picked->name, u"头像.png"_qs);
        QCOMPARE(picked->bytes, QByteArray("ab\xff"));
        QCOMPARE(runTask(pickImageBytes(picker)), std::optional(QByteArray("ab\xff")));
        QCOMPARE(runTask(pickImageBase64(picker)), std::optional(u"YWL/"_qs));
        // Padding is kept.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("a");
        file.close();
        QCOMPARE(runTask(pickImageBase64(picker)), std::optional(u"YQ=="_qs));
    }

    void nothingUsable_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::newRow("cancelled") << u"cancel"_qs;
        QTest::newRow("dialog error") << u"fail"_qs;
        QTest::newRow("missing file") << u"missing"_qs;
        QTest::newRow("empty file") << u"empty"_qs;
    }
    void nothingUsable()
    {
        QFETCH(QString, situation);
        QTemporaryDir dir;
        ScriptedPicker picker;
        if (situation == u"fail") {
            picker.fail = true;
        } else if (situation == u"missing") {
            picker.answer = dir.filePath(u"gone.png"_qs);
        } else if (situation == u"empty") {
            picker.answer = dir.filePath(u"empty.png"_qs);
            // Opening for writing creates the file with no bytes, and leaving this block closes
            // it. The "cancel" row enters no branch, so its answer stays nullopt.
            QFile file(*picker.answer);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QVERIFY(!runTask(pickImageBytes(picker)));
        QVERIFY(!runTask(pickImageBase64(picker)));
        // An empty file is still a chosen file; the others give nothing at all.
        QCOMPARE(runTask(pickImageFile(picker)).has_value(), situation == u"empty");
    }

    // The preview is decoded with the read: a picture gives one no larger than the
    // preview size, keeping its shape; other bytes give none.
    void previewOfThePickedFile()
    {
        QTemporaryDir dir;
        ScriptedPicker picker;
        picker.answer = dir.filePath(u"big.png"_qs);
        QImage big(1800, 1200, QImage::Format_RGB32);
        big.fill(Qt::darkCyan);
        QVERIFY(big.save(*picker.answer, "PNG"));
        std::optional<PickedImageFile> picked = runTask(pickImageFile(picker));
        QVERIFY(picked && picked->isImage());
        // 1800 by 1200 is 3:2, so a height of 600 fits only a width of 900, half of each side.
        QCOMPARE(picked->preview.size(), QSize(pickedImagePreviewSize, 600));
        QCOMPARE(picked->preview.pixelColor(10, 10), QColor(Qt::darkCyan));

        // The name still ends in .png, so only the content can tell that this is no picture.
        picker.answer = dir.filePath(u"notes.png"_qs);
        QFile file(*picker.answer);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("plain words, no picture");
        file.close();
        picked = runTask(pickImageFile(picker));
        QVERIFY(picked);
        QVERIFY(!picked->isImage());
        QCOMPARE(picked->bytes, QByteArray("plain words, no picture"));
    }
};

QTEST_MAIN(TestImagePicker)
#include "test_image_picker.moc"
