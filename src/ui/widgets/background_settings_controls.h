#pragma once

#include <QByteArray>
#include <QColor>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QSlider;

namespace korvel {

struct AppTheme;

class ImageFilePicker;
class FlowLayout;

// "#" and six upper-case hexadecimal digits, from a text that is (after trimming and
// dropping one leading "#") exactly six hexadecimal digits; nothing for anything else.
std::optional<QString> normalizeHexColor(const QString& text);
// The opaque colour of a text that normalises; nothing otherwise.
std::optional<QColor> parseHexColor(const QString& text);
// "#" and the colour's 24-bit RGB value as six upper-case hexadecimal digits.
QString colorToHex(const QColor& color);

// The fill of tiles and rows in this group: the soft surface in the minimal style,
// the scheme's surface colour otherwise.
QColor backgroundControlsSurfaceColor(const QWidget* widget);

// One choice of page background.
struct BackgroundSettingsValue {
    QString mode = QStringLiteral("default"); // "default", "color", "custom_image" or "cover"
    QString color;
    QString imageUrl;
    QString imageBase64;

    bool operator==(const BackgroundSettingsValue&) const = default;

    struct Changes {
        std::optional<QString> color = {};
        std::optional<QString> imageUrl = {};
        std::optional<QString> imageBase64 = {};
    };
    // A new value with the mode; each absent change keeps the old field.
    BackgroundSettingsValue copyWith(const QString& newMode, const Changes& changes) const;
    BackgroundSettingsValue copyWith(const QString& newMode) const;
};

// Opens a colour picker and gives the chosen colour text, or nothing when cancelled.
using ColorPickerPort = std::function<QCoro::Task<std::optional<QString>>(QWidget* context, QColor initial, QString title)>;
// Uploads a picked image (bytes, file name) and gives its address.
using ImageUploadCallback = std::function<QCoro::Task<QString>(QByteArray bytes, QString fileName)>;

// The saturation-value square of the colour picker. A press or drag sets saturation
// from x and value from y over the square's side.
class SaturationValuePicker : public QWidget {
    Q_OBJECT
public:
    explicit SaturationValuePicker(QWidget* parent = nullptr);

    // Hue 0..360, saturation, value and alpha 0..1.
    void setHsv(double hue, double saturation, double value, double alpha);
    // The side: the width clamped to 240..360.
    double side() const;
    // The marker's centre.
    QPointF markerCentre() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override { return {360, 360}; }

signals:
    void picked(double saturation, double value);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void pickAt(const QPointF& point);

    double hue_ = 0;
    double saturation_ = 0;
    double value_ = 1;
    double alpha_ = 1;
};

// The modal colour picker: saturation-value square, hue slider, preview and hex text.
class ColorPickerDialog : public QDialog {
    Q_OBJECT
public:
    ColorPickerDialog(const QString& title, const QColor& initial, QWidget* parent = nullptr);

    QColor currentColor() const;
    double hue() const { return hue_; }
    double saturation() const { return saturation_; }
    double value() const { return value_; }
    QString hexText() const { return colorToHex(currentColor()); }
    SaturationValuePicker* square() const { return square_; }
    QSlider* hueSlider() const { return hueSlider_; }

private:
    void refresh();

    double hue_ = 0;
    double saturation_ = 0;
    double value_ = 1;
    double alpha_ = 1;
    SaturationValuePicker* square_;
    QSlider* hueSlider_;
    QLabel* hueLabel_;
    QWidget* preview_;
    QLabel* hexLabel_;
};

// Opens the picker as a modal dialog over the context's window. Gives the chosen
// colour as colorToHex writes it when "应用" is pressed, nothing when cancelled,
// dismissed or when the context goes away.
QCoro::Task<std::optional<QString>> showColorPickerDialog(
    QWidget* context, const QColor& initial, const QString& title = QStringLiteral("选择颜色"));

// The controls with which the user chooses a page background. They hold no value of
// their own: they show the value they are given and report every choice.
class BackgroundSettingsControls : public QWidget {
    Q_OBJECT
public:
    struct Fields {
        BackgroundSettingsValue value;
        std::function<void(const BackgroundSettingsValue&)> onChanged;
        std::optional<ImageUploadCallback> onUploadImage;
        QString defaultLabel;
        bool showCoverOption = false;
    };

    explicit BackgroundSettingsControls(Fields fields, QWidget* parent = nullptr);
    ~BackgroundSettingsControls() override;

    // Rebuilds with new fields (the page does so after storing a choice).
    void setFields(Fields fields);
    const Fields& fields() const { return fields_; }

    // Replaceable ports; by default the system file dialog and showColorPickerDialog.
    void setImagePicker(std::shared_ptr<ImageFilePicker> picker);
    void setColorPicker(ColorPickerPort picker);

    static const QStringList& swatchColors();

protected:
    // A new theme builds the controls again in its colours.

private:
    void rebuild();
    void emitValue(const BackgroundSettingsValue& value);
    QCoro::Task<> openColorPicker();
    QCoro::Task<> pickBackgroundImage();

    Fields fields_;
    std::shared_ptr<ImageFilePicker> imagePicker_;
    ColorPickerPort colorPicker_;
    QWidget* content_ = nullptr;
    // The theme the controls were last built in.
    std::shared_ptr<const AppTheme> builtWith_;
};

} // namespace korvel
