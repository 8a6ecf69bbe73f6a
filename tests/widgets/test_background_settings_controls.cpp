/*
 * Exercises the conversion of colour texts to and from the #RRGGBB form, the values the background
 * controls report when pressed, and the colour dialog with its saturation square and hue slider.
 * Tests of the controls build a Page, press a child found by its object name and compare the
 * recorded BackgroundSettingsValue as a whole. Reports are only recorded, so the controls go on
 * holding the value they were built with, and successive clicks all start from it. File and colour
 * choices go through replaceable coroutine pickers, which lets a test decide on an answer, a
 * cancellation or a delay.
 */
#include "app/image_picker.h"
#include "support/task_runner.h"
#include "support/widget_lookup.h"
#include "theme/app_theme.h"
#include "widgets/background_settings_controls.h"
#include "widgets/chip_controls.h"

#include <QApplication>
#include <QFile>
#include <QMouseEvent>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QCoro/QCoroTimer>

#include <chrono>

using namespace korvel;
using korvel::testing::shownChild;

namespace {

// Gives a fixed path, or nothing (the user cancelled).
class FixedImagePicker : public ImageFilePicker {
public:
    explicit FixedImagePicker(std::optional<QString> path) : path_(std::move(path)) {}
    // Finishes without suspending and gives the same answer on each call, because path_ is copied
    // and not consumed.
    QCoro::Task<std::optional<QString>> chooseImagePath() override
    {
        // A named copy: GCC 12 moves from a member named in co_return.
        std::optional<QString> path = path_;
        co_return path;
    }

private:
    std::optional<QString> path_;
};

// A page that stores every reported value and rebuilds the controls with it.
struct Page {
    // In the order of the clicks; tests compare both the count and the entries.
    QList<BackgroundSettingsValue> reported;
    // Owned by root through the widget parent, so it is not deleted here.
    BackgroundSettingsControls* controls = nullptr;
    // Declared last so that it is destroyed first: the controls go with it while the list their
    // callback writes to still exists.
    QWidget root;

    // The callback captures this, so a Page has to stay where it was built. Without an upload
    // callback, picked images are stored inline as base64.
    explicit Page(BackgroundSettingsValue value, bool showCover = true,
                  std::optional<ImageUploadCallback> upload = std::nullopt)
    {
        AppTheme::pink().applyTo(&root);
        controls = new BackgroundSettingsControls(
            {.value = value,
             .onChanged = [this](const BackgroundSettingsValue& v) { reported.append(v); },
             .onUploadImage = upload,
             .defaultLabel = u"跟随全局"_qs,
             .showCoverOption = showCover},
            &root);
        root.resize(480, 400);
        root.show();
    }
    template <typename T = QWidget>
    T* child(const QString& name) const { return shownChild<T>(controls, name); }
};

// Stops the whole run on failure, so callers can use the path unchecked. The file is closed when
// the function returns, which puts the buffered bytes on disk before a picker hands out the path.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    // Comparing the count also works for the empty fixture: 0 bytes written equals a size of 0.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write the fixture file");
    return path;
}

} // namespace

class TestBackgroundSettingsControls : public QObject {
    Q_OBJECT
private slots:
    void normalizesColourTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("normalized"); // "" for none
        QTest::newRow("lower case with hash") << u"#f7f4ee"_qs << u"#F7F4EE"_qs;
        // Trimmed first, then given its hash and upper-cased: "  a1b2c3\t" becomes "a1b2c3" and
        // then "#A1B2C3".
        QTest::newRow("no hash, spaces around") << u"  a1b2c3\t"_qs << u"#A1B2C3"_qs;
        QTest::newRow("three digits") << u"#abc"_qs << QString();
        QTest::newRow("eight digits") << u"#A1B2C3D4"_qs << QString();
        QTest::newRow("two hash signs") << u"##A1B2C3"_qs << QString();
        QTest::newRow("hash inside") << u"A1#B2C3"_qs << QString();
        QTest::newRow("colour name") << u"red"_qs << QString();
        QTest::newRow("empty") << QString() << QString();
        // The x after the break keeps trimming from removing it, so nine characters remain and the
        // text is refused.
        QTest::newRow("trailing line break inside") << u"#A1B2C3\nx"_qs << QString();
    }
    void normalizesColourTexts()
    {
        QFETCH(QString, text);
        QFETCH(QString, normalized);
        const std::optional<QString> got = normalizeHexColor(text);
        QCOMPARE(got.value_or(QString()), normalized);
        // Parsing must accept exactly the texts that normalise, no more and no fewer.
        QCOMPARE(parseHexColor(text).has_value(), !normalized.isEmpty());
        // Compared as packed rgba numbers, so only the channels count and not how each QColor
        // stores them.
        if (!normalized.isEmpty())
            QCOMPARE(parseHexColor(text)->rgba(), QColor(normalized).rgba());
    }

    void writesColoursAsSixUpperCaseDigits()
    {
        // Small channels need a leading zero: 0, 10 and 11 give 00, 0A and 0B.
        QCOMPARE(colorToHex(QColor(0, 10, 11)), u"#000A0B"_qs);
        // The fourth channel, alpha 0x10, is dropped from the text.
        QCOMPARE(colorToHex(QColor(0xAB, 0xCD, 0xEF, 0x10)), u"#ABCDEF"_qs);
    }

    void selectsTheSwatchOnTheStoredText_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("color");
        QTest::addColumn<int>("selected"); // -1 for none
        QTest::addColumn<QString>("rowText");
        // Matches swatch 0 despite its lower case, while the row shows the stored text unchanged.
        QTest::newRow("letter case ignored") << u"color"_qs << u"#f7f4ee"_qs << 0 << u"当前颜色：#f7f4ee"_qs;
        // Would normalise to the colour of swatch 0, but the stored text has a leading space and
        // no hash, so no swatch is selected.
        QTest::newRow("normalises but differs as text") << u"color"_qs << u" f7f4ee"_qs << -1 << u"当前颜色： f7f4ee"_qs;
        QTest::newRow("dark swatch") << u"color"_qs << u"#101418"_qs << 4 << u"当前颜色：#101418"_qs;
        // The colour is that of swatch 0, yet outside colour mode no swatch is marked and the row
        // shows its prompt in place of the text.
        QTest::newRow("not in colour mode") << u"cover"_qs << u"#F7F4EE"_qs << -1 << u"打开颜色选择器"_qs;
    }
    void selectsTheSwatchOnTheStoredText()
    {
        QFETCH(QString, mode);
        QFETCH(QString, color);
        QFETCH(int, selected);
        QFETCH(QString, rowText);
        Page page({.mode = mode, .color = color});
        // Checks all six swatches, so a second one selected by mistake fails too; with -1 no index
        // matches and each must be unselected.
        for (int i = 0; i < 6; ++i)
            QCOMPARE(page.child<ColorSwatch>(u"swatch-%1"_qs.arg(i))->isSelected(), i == selected);
        QCOMPARE(page.child<QLabel>(u"color-text"_qs)->text(), rowText);
        QCOMPARE(page.child<IconChip>(u"mode-cover"_qs)->isSelected(), mode == u"cover");
        QCOMPARE(page.child<IconChip>(u"mode-default"_qs)->isSelected(), false);
    }

    void swatchesKeepImagesAndModesClearThem()
    {
        // All four fields are filled so that the comparisons below show which ones an action keeps
        // and which it clears.
        const BackgroundSettingsValue start{.mode = u"custom_image"_qs, .color = u"#123456"_qs,
                                            .imageUrl = u"https://cdn.example/bg.png"_qs, .imageBase64 = u"QUJD"_qs};
        Page page(start);
        QCOMPARE(page.child<QLabel>(u"image-state"_qs)->text(), u"已选择图片背景"_qs);
        QTest::mouseClick(page.child<ColorSwatch>(u"swatch-1"_qs), Qt::LeftButton);
        QTest::mouseClick(page.child<IconChip>(u"mode-default"_qs), Qt::LeftButton);
        QTest::mouseClick(page.child<IconChip>(u"mode-cover"_qs), Qt::LeftButton);
        // The button is still there after the mode clicks because the controls still show the
        // starting value with its image.
        QTest::mouseClick(page.child<QPushButton>(u"remove-image"_qs), Qt::LeftButton);
        QCOMPARE(page.reported.size(), 4);
        // Choosing a swatch changes the mode and the colour only; the image address and the inline
        // data stay.
        QCOMPARE(page.reported[0], start.copyWith(u"color"_qs, {.color = u"#EDF4F2"_qs}));
        // Still #123456 and not the #EDF4F2 of the click before, since this click also started
        // from the original value. The two empty fields are the image address and the inline data.
        QCOMPARE(page.reported[1], (BackgroundSettingsValue{u"default"_qs, u"#123456"_qs, {}, {}}));
        QCOMPARE(page.reported[2], (BackgroundSettingsValue{u"cover"_qs, u"#123456"_qs, {}, {}}));
        // Removing the image reports the same value as choosing the default mode.
        QCOMPARE(page.reported[3], page.reported[1]);
        // The controls never change the value themselves.
        QCOMPARE(page.controls->fields().value, start);

        // Without a picked image: no remove button; without the cover option: no chip.
        Page plain({.mode = u"custom_image"_qs}, false);
        QCOMPARE(plain.child<QLabel>(u"image-state"_qs)->text(), u"未选择图片背景"_qs);
        QVERIFY(!plain.child(u"remove-image"_qs));
        QVERIFY(!plain.child(u"mode-cover"_qs));
    }

    void pickerColourBecomesTheColourMode()
    {
        Page page({.mode = u"custom_image"_qs, .color = u"teal"_qs, .imageBase64 = u"QUJD"_qs});
        // Records the colour each opening starts from, which is how the fallback for an unusable
        // stored colour is seen.
        QList<QColor> openedAt;
        std::optional<QString> answer = u"#0A0B0C"_qs;
        // Never suspends, so the report has already arrived when mouseClick returns and no waiting
        // is needed.
        page.controls->setColorPicker([&](QWidget*, QColor initial, QString title) -> QCoro::Task<std::optional<QString>> {
            openedAt.append(initial);
            // A wrong title acts like a cancelled dialog, which then fails the count of reports
            // below.
            if (title != u"选择颜色"_qs)
                co_return std::nullopt;
            co_return std::optional<QString>(answer);
        });
        QTest::mouseClick(page.child<QPushButton>(u"color-row"_qs), Qt::LeftButton);
        QCOMPARE(openedAt.value(0), QColor(0xF7, 0xF4, 0xEE)); // "teal" does not normalise
        QCOMPARE(page.reported.size(), 1);
        // The inline image survives the change to colour mode, just as it does with a swatch.
        QCOMPARE(page.reported[0], (BackgroundSettingsValue{u"color"_qs, u"#0A0B0C"_qs, {}, u"QUJD"_qs}));

        answer.reset(); // cancelled
        QTest::mouseClick(page.child<QPushButton>(u"color-row"_qs), Qt::LeftButton);
        QCOMPARE(page.reported.size(), 1);
    }

    void nothingIsEmittedOnceTheControlsAreGone()
    {
        // Held by pointer so that the page can be destroyed while the picker is still waiting.
        auto page = std::make_unique<Page>(BackgroundSettingsValue{});
        int reported = 0;
        bool finished = false;
        // Replaces the page's own callback with a counter in this function, which can still be
        // read after the page is gone.
        page->controls->setFields({.value = {}, .onChanged = [&](const BackgroundSettingsValue&) { ++reported; }});
        page->controls->setColorPicker([&](QWidget*, QColor, QString) -> QCoro::Task<std::optional<QString>> {
            // Suspends here, so the click returns with the choice still open and page.reset() runs
            // before the answer comes.
            co_await QCoro::sleepFor(std::chrono::milliseconds(20));
            finished = true;
            co_return u"#FFFFFF"_qs;
        });
        QTest::mouseClick(shownChild<QPushButton>(page->controls, u"color-row"_qs), Qt::LeftButton);
        page.reset();
        QTRY_VERIFY(finished);
        // The picker sets finished before it gives its answer. The extra turn of the event loop
        // lets anything waiting for that answer run, so that a late report would be counted.
        QTest::qWait(10);
        QCOMPARE(reported, 0);
    }

    void picksImagesInlineOrThroughTheUploader()
    {
        QTemporaryDir dir;
        const QString image = writeFile(dir, u"bg.png"_qs, QByteArray("PNGDATA"));
        const QString empty = writeFile(dir, u"empty.png"_qs, QByteArray());

        // Inline: base64 of the bytes, the address cleared, the colour kept.
        Page inlinePage({.mode = u"color"_qs, .color = u"#101418"_qs, .imageUrl = u"old"_qs}, false);
        inlinePage.controls->setImagePicker(std::make_shared<FixedImagePicker>(image));
        QTest::mouseClick(inlinePage.child<IconChip>(u"mode-custom_image"_qs), Qt::LeftButton);
        QTRY_COMPARE(inlinePage.reported.size(), 1);
        // The old address is gone and the colour stays, although the controls started in colour
        // mode.
        QCOMPARE(inlinePage.reported[0],
                 (BackgroundSettingsValue{u"custom_image"_qs, u"#101418"_qs, {}, QString::fromLatin1(QByteArray("PNGDATA").toBase64())}));

        // Uploaded: the trimmed address, inline data cleared.
        QList<QPair<QByteArray, QString>> uploads;
        // Captured by reference below, so changing it later changes what the next upload returns.
        QString uploadAnswer = u"  https://cdn.example/u/bg.png \n"_qs;
        Page uploading({.mode = u"default"_qs, .imageBase64 = u"QUJD"_qs}, true,
                       [&](QByteArray bytes, QString name) -> QCoro::Task<QString> {
                           uploads.append({bytes, name});
                           // Returns a copy, leaving uploadAnswer as it is for the next call.
                           co_return QString(uploadAnswer);
                       });
        uploading.controls->setImagePicker(std::make_shared<FixedImagePicker>(image));
        QTest::mouseClick(uploading.child<IconChip>(u"mode-custom_image"_qs), Qt::LeftButton);
        QTRY_COMPARE(uploading.reported.size(), 1);
        QCOMPARE(uploads.value(0).first, QByteArray("PNGDATA"));
        // The uploader receives the bare file name and not the path in the temporary folder.
        QCOMPARE(uploads.value(0).second, u"bg.png"_qs);
        QCOMPARE(uploading.reported[0], (BackgroundSettingsValue{u"custom_image"_qs, {}, u"https://cdn.example/u/bg.png"_qs, {}}));

        // A blank address, an empty file and a cancelled dialog change nothing.
        uploadAnswer = u"   "_qs;
        QTest::mouseClick(uploading.child<IconChip>(u"mode-custom_image"_qs), Qt::LeftButton);
        // Waits until the blank answer has been asked for, so this upload is not mixed up with the
        // pickers set next.
        QTRY_COMPARE(uploads.size(), 2);
        uploading.controls->setImagePicker(std::make_shared<FixedImagePicker>(empty));
        QTest::mouseClick(uploading.child<IconChip>(u"mode-custom_image"_qs), Qt::LeftButton);
        uploading.controls->setImagePicker(std::make_shared<FixedImagePicker>(std::nullopt));
        QTest::mouseClick(uploading.child<IconChip>(u"mode-custom_image"_qs), Qt::LeftButton);
        // Nothing is expected to happen, so there is no condition to wait for; a fixed pause gives
        // a wrong report time to appear.
        QTest::qWait(20);
        // Still the two earlier uploads: neither the empty file nor the cancelled choice reached
        // the uploader.
        QCOMPARE(uploads.size(), 2);
        QCOMPARE(uploading.reported.size(), 1);
    }

    void squareCornersSetSaturationAndValue()
    {
        ColorPickerDialog dialog(u"选择颜色"_qs, QColor(0x33, 0x66, 0x99));
        dialog.show();
        SaturationValuePicker* square = dialog.square();
        // With a side of 360, one pixel is 1/360 of saturation or value, which the exact
        // comparisons below depend on.
        QCOMPARE(square->side(), 360.0);
        // Kept for comparison because the corner is white, a colour that has no hue of its own;
        // the dialog must remember the old one.
        const double hue = dialog.hue();
        // QTest reads a null point as the centre: send the corner press by hand.
        QMouseEvent corner(QEvent::MouseButtonPress, QPointF(0, 0), square->mapToGlobal(QPointF(0, 0)), Qt::LeftButton,
                           Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(square, &corner);
        QCOMPARE(dialog.saturation(), 0.0);
        QCOMPARE(dialog.value(), 1.0);
        QCOMPARE(dialog.hexText(), u"#FFFFFF"_qs);
        QCOMPARE(dialog.hue(), hue);
        QCOMPARE(square->markerCentre(), QPointF(0, 0));

        QTest::mouseClick(square, Qt::LeftButton, {}, QPoint(180, 359));
        QTest::mouseMove(square, QPoint(180, 360));
        // The lower edge: value is 1 - 360/360 = 0, so the colour is black whatever the
        // saturation.
        QTest::mousePress(square, Qt::LeftButton, {}, QPoint(200, 360));
        QCOMPARE(dialog.value(), 0.0);
        QCOMPARE(dialog.hexText(), u"#000000"_qs);
        // Ends the press before the next click starts a new one.
        QTest::mouseRelease(square, Qt::LeftButton, {}, QPoint(200, 360));

        // Beyond the square clamps; the hue slider changes only the hue.
        QTest::mouseClick(square, Qt::LeftButton, {}, QPoint(359, 0));
        // Pixel 359 is one short of the full side, so the saturation is 359/360 and not 1.
        QCOMPARE(dialog.saturation(), 359.0 / 360.0);
        dialog.hueSlider()->setValue(120);
        QCOMPARE(dialog.hue(), 120.0);
        QCOMPARE(dialog.saturation(), 359.0 / 360.0);
        QCOMPARE(dialog.value(), 1.0);
        QCOMPARE(dialog.currentColor().green(), 255);
        // At hue 120 and full value, red is 255 * (1 - 359/360), about 0.71, which rounds to 1.
        QCOMPARE(dialog.currentColor().red(), 1);
    }

    void dialogGivesTheAppliedColourOnly()
    {
        QWidget window;
        window.resize(500, 700);
        window.show();
        // Has to be called before the dialog opens: runTask does not return until the dialog is
        // done, so the click is queued for its event loop.
        auto press = [&window](const char* button) {
            QTimer::singleShot(0, &window, [&window, button] {
                ColorPickerDialog* dialog = nullptr;
                // A dialog closed earlier may still be a child of the window, so only a visible
                // one is used.
                for (ColorPickerDialog* open : window.findChildren<ColorPickerDialog*>())
                    if (open->isVisible())
                        dialog = open;
                if (!dialog)
                    return;
                // The lower left corner has saturation 0 and value 0, which makes the colour black
                // and different from both starting colours.
                QTest::mouseClick(dialog->square(), Qt::LeftButton, {}, QPoint(0, 360));
                dialog->findChild<QPushButton*>(QString::fromLatin1(button))->click();
            });
        };
        press("apply");
        QCOMPARE(korvel::testing::runTask(showColorPickerDialog(&window, QColor(0xF7, 0xF4, 0xEE))), std::optional<QString>(u"#000000"_qs));
        press("cancel");
        // The square was pressed before the cancel button, so this also shows that a changed
        // colour is thrown away.
        QCOMPARE(korvel::testing::runTask(showColorPickerDialog(&window, QColor(Qt::red))), std::optional<QString>());
        // Initial colour converted to hue, saturation and value.
        ColorPickerDialog red(u"t"_qs, QColor(Qt::red));
        QCOMPARE(red.hexText(), u"#FF0000"_qs);
        QCOMPARE(red.hueSlider()->value(), 0);
    }
};

QTEST_MAIN(TestBackgroundSettingsControls)
#include "test_background_settings_controls.moc"
