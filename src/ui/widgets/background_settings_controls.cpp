/*
 * Lets the user pick a page background (a preset mode, a swatch, a free colour or an image) and
 * reports the choice through a callback. BackgroundSettingsControls builds its widgets from
 * fields_ in rebuild(); a click passes a changed copy of the value to emitValue, and the look
 * follows only when the owner hands a value back through setFields. Colour and image picking run
 * as detached coroutines that wait on replaceable ports and check that the widget still exists
 * before they report. Inside the colour dialog, the square and the slider feed the dialog's own
 * HSV state, and refresh() pushes that state back out to the views. A chosen colour travels as
 * "#RRGGBB" text, so it carries no alpha.
 */
#include "widgets/background_settings_controls.h"

#include "app/image_picker.h"
#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "utils/text_utils.h"
#include "widgets/chip_controls.h"
#include "widgets/flow_layout.h"
#include "widgets/widget_helpers.h"
#include "async/spawn.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <coroutine>

namespace korvel {

namespace {

// These code points lie in Unicode's private use area, so they show as icons only in the icon
// font.
constexpr char32_t starsGlyph = 0xE412;
constexpr char32_t coverGlyph = 0xE0F6;
constexpr char32_t imageGlyph = 0xE19E;
constexpr char32_t chevronGlyph = 0xE06F;

// Style sheets read eight digits as #AARRGGBB, so the alpha survives: opaque red gives
// "#ffff0000".
QString styleColor(const QColor& c) { return c.name(QColor::HexArgb); }

// Resumes the awaiting coroutine when the dialog finishes or is destroyed. Trivially
// destructible (GCC 12 and temporaries inside co_await).
struct DialogFinished {
    QDialog* dialog;

    // Always suspends, so the wait must begin before the dialog can finish; a finished signal sent
    // earlier would be missed.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        // Shared because the resume callback must know both connections, and these exist only
        // after it has been copied into them.
        auto connections = std::make_shared<std::array<QMetaObject::Connection, 2>>();
        auto resume = [handle, connections]() {
            // Both connections go before the coroutine resumes. Otherwise the deletion that
            // follows a normal finish would emit destroyed and resume the same handle a second
            // time.
            const auto held = *connections;
            for (const auto& connection : held)
                QObject::disconnect(connection);
            // After finished this runs from the event loop, once the dialog's own closing code has
            // returned. After destroyed it runs directly, since a call queued to a dying dialog
            // would be dropped; QPointers to it already read null by then.
            handle.resume();
        };
        (*connections)[0] = QObject::connect(dialog, &QDialog::finished, dialog, resume, Qt::QueuedConnection);
        (*connections)[1] = QObject::connect(dialog, &QObject::destroyed, resume);
    }
    void await_resume() const noexcept {}
};

// The minimal style uses fixed greys; other styles take the theme's chip colours.
ChipColors modeChipColors(const QWidget* widget)
{
    const auto theme = AppTheme::of(widget);
    if (theme->palette.isMinimal)
        return {QColor(0xF3, 0xF3, 0xF3), QColor(0xE3, 0xE3, 0xE3), QColor(0xD7, 0xD7, 0xD7),
                QColor(0x66, 0x66, 0x66), QColor(0x4C, 0x4C, 0x4C)};
    // A chip theme without a border colour of its own falls back to the divider colour.
    const QColor border = theme->chip.side.color.isValid() ? theme->chip.side.color : theme->dividerColor;
    return {theme->chip.background, theme->chip.selectedBackground, border, theme->textTheme.bodyMedium.color,
            theme->textTheme.bodyLarge.color};
}

} // namespace

std::optional<QString> normalizeHexColor(const QString& text)
{
    static const QRegularExpression sixDigits(QStringLiteral("\\A[0-9a-fA-F]{6}\\z"));
    QString rest = trimText(text);
    // Just one "#" is dropped and nothing is trimmed after it, so "##F7F4EE" and "# F7F4EE" both
    // fail the match below, as does the short form "#FFF".
    if (rest.startsWith(QLatin1Char('#')))
        rest.remove(0, 1);
    if (!sixDigits.match(rest).hasMatch())
        return std::nullopt;
    // For example, " #f7f4ee " is trimmed, loses its "#", matches and comes back as "#F7F4EE".
    return QLatin1Char('#') + rest.toUpper();
}

std::optional<QColor> parseHexColor(const QString& text)
{
    const std::optional<QString> normalized = normalizeHexColor(text);
    if (!normalized)
        return std::nullopt;
    // The text has normalised, so the six digits after "#" are sure to parse: "#101418" becomes
    // 0xFF101418.
    return QColor::fromRgb(QRgb(0xFF000000u | normalized->mid(1).toUInt(nullptr, 16)));
}

QString colorToHex(const QColor& color)
{
    // The mask drops the alpha byte, and the padding to six digits keeps leading zeros: red 0,
    // green 10, blue 255 is 0x000AFF and gives "#000AFF".
    return QLatin1Char('#') + QStringLiteral("%1").arg(color.rgb() & 0xFFFFFFu, 6, 16, QLatin1Char('0')).toUpper();
}

QColor backgroundControlsSurfaceColor(const QWidget* widget)
{
    const auto theme = AppTheme::of(widget);
    // A minimal palette without a valid soft surface still gets the scheme's surface colour.
    if (theme->palette.isMinimal && theme->palette.softSurface.isValid())
        return theme->palette.softSurface;
    return theme->scheme.surface;
}

BackgroundSettingsValue BackgroundSettingsValue::copyWith(const QString& newMode, const Changes& changes) const
{
    // An absent change and an empty string differ: absent keeps the old text, while a QString()
    // that is present replaces it. The callers below rely on this to clear the image fields.
    return {newMode, changes.color.value_or(color), changes.imageUrl.value_or(imageUrl),
            changes.imageBase64.value_or(imageBase64)};
}

BackgroundSettingsValue BackgroundSettingsValue::copyWith(const QString& newMode) const
{
    return copyWith(newMode, Changes{});
}

// ---- the saturation-value square

SaturationValuePicker::SaturationValuePicker(QWidget* parent) : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setCursor(Qt::CrossCursor);
}

void SaturationValuePicker::setHsv(double hue, double saturation, double value, double alpha)
{
    // Ends the round trip after a pick: the dialog answers picked by calling setHsv with the
    // values the square already holds. No signal is sent from here, so setting the state never
    // looks like a user's choice.
    if (hue == hue_ && saturation == saturation_ && value == value_ && alpha == alpha_)
        return;
    hue_ = hue;
    saturation_ = saturation;
    value_ = value;
    alpha_ = alpha;
    update();
}

double SaturationValuePicker::side() const { return std::clamp(double(width()), 240.0, 360.0); }

// Applies the same clamp as side() to the offered width: 300 gives 300, and 500 gives 360.
int SaturationValuePicker::heightForWidth(int width) const { return int(std::clamp(double(width), 240.0, 360.0)); }

// The inverse of pickAt: with a side of 360, saturation 0.25 and value 0.75 give the point (90,
// 90). Value grows upwards while y grows downwards, hence the 1 - value_.
QPointF SaturationValuePicker::markerCentre() const { return {saturation_ * side(), (1 - value_) * side()}; }

void SaturationValuePicker::pickAt(const QPointF& point)
{
    const double s = side();
    // A drag can leave the square while the button is held, so both results are clamped: with a
    // side of 360, the point (400, -10) gives saturation 1 and value 1.
    saturation_ = std::clamp(point.x() / s, 0.0, 1.0);
    value_ = std::clamp(1 - point.y() / s, 0.0, 1.0);
    update();
    // Sent after the members are set, so listeners that read the square or call setHsv back see
    // the new state.
    emit picked(saturation_, value_);
}

void SaturationValuePicker::mousePressEvent(QMouseEvent* event) { pickAt(event->position()); }

void SaturationValuePicker::mouseMoveEvent(QMouseEvent* event)
{
    // During a move Qt reports the held buttons in buttons(); button() is empty then.
    if (event->buttons() & Qt::LeftButton)
        pickAt(event->position());
}

void SaturationValuePicker::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = side();
    const QRectF square(0, 0, s, s);
    QPainterPath clip;
    clip.addRoundedRect(square, 16, 16);
    // The base is the pure hue at full saturation and value. A hue of 360, the slider's upper end,
    // wraps to 0, which is the same red.
    painter.fillPath(clip, QColor::fromHsvF(float(std::fmod(hue_, 360.0) / 360.0), 1, 1));
    QLinearGradient whiteToClear(square.topLeft(), square.topRight());
    whiteToClear.setColorAt(0, Qt::white);
    whiteToClear.setColorAt(1, QColor(255, 255, 255, 0));
    // White fades out from left to right, which gives the saturation axis.
    painter.fillPath(clip, whiteToClear);
    QLinearGradient clearToBlack(square.topLeft(), square.bottomLeft());
    clearToBlack.setColorAt(0, QColor(0, 0, 0, 0));
    clearToBlack.setColorAt(1, Qt::black);
    // Black must come after white: it darkens the mixed colour towards the bottom, where value is
    // 0. In the other order the bottom left corner would be white instead of black.
    painter.fillPath(clip, clearToBlack);
    const QPointF marker = markerCentre();
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawEllipse(marker, 8, 8);
    painter.setBrush(Qt::NoBrush);
    // A pen 2 wide at radius 9 covers radii 8 to 10, so the dark ring starts where the white disc
    // ends and keeps the marker visible on light colours.
    painter.setPen(QPen(QColor(0, 0, 0, int(std::round(0.45 * 255))), 2));
    painter.drawEllipse(marker, 9, 9);
}

// ---- the dialog

ColorPickerDialog::ColorPickerDialog(const QString& title, const QColor& initial, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(title);
    setModal(true);
    float h = 0, s = 0, v = 0, a = 1;
    initial.toHsv().getHsvF(&h, &s, &v, &a);
    hue_ = h < 0 ? 0 : h * 360.0; // achromatic colours have no hue
    saturation_ = s;
    value_ = v;
    alpha_ = a;

    auto* column = new QVBoxLayout(this);
    auto* heading = new QLabel(title, this);
    // Keeps a title that looks like markup from being rendered as rich text.
    heading->setTextFormat(Qt::PlainText);
    heading->setObjectName(QStringLiteral("title"));
    column->addWidget(heading);
    auto* body = new QWidget(this);
    body->setFixedWidth(360);
    auto* bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    bodyColumn->setSpacing(0);
    square_ = new SaturationValuePicker(body);
    square_->setFixedSize(360, 360);
    bodyColumn->addWidget(square_);
    bodyColumn->addSpacing(16);
    auto* row = new QHBoxLayout;
    row->setSpacing(14);
    preview_ = new QWidget(body);
    preview_->setObjectName(QStringLiteral("preview"));
    preview_->setFixedSize(46, 46);
    row->addWidget(preview_);
    hueSlider_ = new QSlider(Qt::Horizontal, body);
    hueSlider_->setRange(0, 360);
    hueSlider_->setSingleStep(1);
    row->addWidget(hueSlider_, 1);
    hueLabel_ = new QLabel(body);
    row->addWidget(hueLabel_);
    bodyColumn->addLayout(row);
    bodyColumn->addSpacing(6);
    hexLabel_ = new QLabel(body);
    hexLabel_->setObjectName(QStringLiteral("hex"));
    bodyColumn->addWidget(hexLabel_);
    column->addWidget(body);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setProperty("korvelVariant", QStringLiteral("text"));
    auto* apply = new QPushButton(QStringLiteral("应用"), this);
    apply->setObjectName(QStringLiteral("apply"));
    actions->addWidget(cancel);
    actions->addWidget(apply);
    column->addLayout(actions);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(apply, &QPushButton::clicked, this, &QDialog::accept);

    // Set before the connection is made, so rounding to whole degrees does not reach hue_. An
    // initial hue of 42.4 puts the slider at 42 while currentColor() still uses 42.4, until the
    // user moves the slider.
    hueSlider_->setValue(int(std::lround(hue_)));
    connect(hueSlider_, &QSlider::valueChanged, this, [this](int degrees) {
        hue_ = degrees;
        refresh();
    });
    connect(square_, &SaturationValuePicker::picked, this, [this](double s, double v) {
        saturation_ = s;
        value_ = v;
        refresh();
    });
    // Needs the square, the labels and the preview to exist, so it comes last.
    refresh();
}

QColor ColorPickerDialog::currentColor() const
{
    return QColor::fromHsvF(float(std::fmod(hue_, 360.0) / 360.0), float(saturation_), float(value_), float(alpha_));
}

// Pushes the state one way, from the dialog to its views. The slider is left alone, since it is
// either the source of the change or unaffected by it.
void ColorPickerDialog::refresh()
{
    square_->setHsv(hue_, saturation_, value_, alpha_);
    hueLabel_->setText(QString::number(std::lround(hue_)) + QStringLiteral("°"));
    hexLabel_->setText(hexText());
    const auto theme = AppTheme::of(this);
    preview_->setStyleSheet(QStringLiteral("background:%1;border:1px solid %2;border-radius:14px;")
                                .arg(styleColor(currentColor()), styleColor(theme->dividerColor)));
}

// The reference parameters are read only before the first suspension. Keep it so: the default port
// passes its own local copies, which are gone once it has returned the task.
QCoro::Task<std::optional<QString>> showColorPickerDialog(QWidget* context, const QColor& initial, const QString& title)
{
    // The dialog is a child of the context's window and dies with it, perhaps during the wait, so
    // it is held through a QPointer.
    QPointer<ColorPickerDialog> dialog = new ColorPickerDialog(title, initial, context ? context->window() : nullptr);
    // The result and the text are read after the dialog has closed, so closing must not free it.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->open();
    co_await DialogFinished{dialog.data()};
    // Null here means that the wait ended because the dialog was destroyed.
    if (!dialog)
        co_return std::nullopt;
    const bool applied = dialog->result() == QDialog::Accepted;
    const QString text = dialog->hexText();
    // Frees the dialog whether it was accepted or cancelled; everything needed from it has been
    // read by now.
    dialog->deleteLater();
    if (!applied)
        co_return std::nullopt;
    co_return text;
}

// ---- the controls

BackgroundSettingsControls::BackgroundSettingsControls(Fields fields, QWidget* parent)
    : QWidget(parent), fields_(std::move(fields))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    colorPicker_ = [](QWidget* context, QColor initial, QString title) {
        return showColorPickerDialog(context, initial, title);
    };
    rebuild();
    // Theme changes are answered later, never from inside the event (see followThemeChanges).
    followThemeChanges(this, [this] {
        const auto theme = AppTheme::of(this);
        // The themes are compared by content when the pointers differ, so a new object with equal
        // content does not cause a rebuild.
        if (builtWith_ && theme != builtWith_ && !(*theme == *builtWith_))
            rebuild();
    });
}

BackgroundSettingsControls::~BackgroundSettingsControls() = default;

const QStringList& BackgroundSettingsControls::swatchColors()
{
    static const QStringList colors{QStringLiteral("#F7F4EE"), QStringLiteral("#EDF4F2"), QStringLiteral("#F6EEF3"),
                                    QStringLiteral("#EEF1F7"), QStringLiteral("#101418"), QStringLiteral("#1E1A1F")};
    return colors;
}

// May be called from inside onChanged: emitValue runs a copy of the callback, and rebuild defers
// freeing the old widgets.
void BackgroundSettingsControls::setFields(Fields fields)
{
    fields_ = std::move(fields);
    rebuild();
}

// With no picker set, pickBackgroundImage makes a system one for each pick.
void BackgroundSettingsControls::setImagePicker(std::shared_ptr<ImageFilePicker> picker) { imagePicker_ = std::move(picker); }

// The port must hold a callable, as openColorPicker calls it without a check. A pick already under
// way keeps the port it started with.
void BackgroundSettingsControls::setColorPicker(ColorPickerPort picker) { colorPicker_ = std::move(picker); }

// Leaves fields_ as it is, so until the owner calls setFields the next choice still starts from
// the old value.
void BackgroundSettingsControls::emitValue(const BackgroundSettingsValue& value)
{
    // A copy: the page may replace the fields (and this callback) from inside it.
    const auto onChanged = fields_.onChanged;
    if (onChanged)
        onChanged(value);
}

void BackgroundSettingsControls::rebuild()
{
    if (content_) {
        // The old controls may be running the press that led here: hide them now and
        // free them once that press has returned.
        content_->hide();
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    // The layout gives hidden widgets no room, so the new content takes the old one's place even
    // before that one is freed.
    layout()->addWidget(content_);
    // This reference is for building only. The click handlers read fields_.value when they run, so
    // they capture no reference to it.
    const BackgroundSettingsValue& value = fields_.value;
    const auto theme = AppTheme::of(this);
    builtWith_ = theme;

    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    // Mode chips.
    auto* chipsHost = new QWidget(content_);
    auto* chips = new FlowLayout(chipsHost, 8, 8);
    const ChipColors chipColors = modeChipColors(this);
    // Captures locals by reference, which is fine as it is called only within this function. Each
    // action is copied into its connection and so must capture nothing but this.
    auto addChip = [&](const char* name, char32_t glyph, const QString& label, bool selected, auto action) {
        auto* chip = new IconChip(glyph, label, chipsHost);
        chip->setObjectName(QString::fromLatin1(name));
        chip->setSelected(selected);
        chip->setColors(chipColors);
        chip->setWeights(700, 600);
        connect(chip, &QAbstractButton::clicked, this, action);
        chips->addWidget(chip);
    };
    // Shared by the default chip and the remove button. Both image fields are emptied, while the
    // colour is kept for a later return to it.
    const auto clearImage = [this] {
        emitValue(fields_.value.copyWith(QStringLiteral("default"), {.imageUrl = QString(), .imageBase64 = QString()}));
    };
    addChip("mode-default", starsGlyph, fields_.defaultLabel, value.mode == u"default", clearImage);
    if (fields_.showCoverOption)
        addChip("mode-cover", coverGlyph, QStringLiteral("封面"), value.mode == u"cover", [this] {
            emitValue(fields_.value.copyWith(QStringLiteral("cover"), {.imageUrl = QString(), .imageBase64 = QString()}));
        });
    // The chip is not marked as selected by the click itself; a cancelled pick leaves the value
    // and the look unchanged.
    addChip("mode-custom_image", imageGlyph, QStringLiteral("本地图片"), value.mode == u"custom_image",
            [this] { spawnDetached(pickBackgroundImage(), "background image"); });
    column->addWidget(chipsHost);
    column->addSpacing(14);

    // Swatches.
    auto* swatchesHost = new QWidget(content_);
    auto* swatches = new FlowLayout(swatchesHost, 10, 10);
    for (int i = 0; i < swatchColors().size(); ++i) {
        const QString text = swatchColors()[i];
        // The mode is checked too, because the colour text stays in the value when another mode is
        // chosen. Case is ignored, so "#f7f4ee" marks the swatch "#F7F4EE".
        const bool selected = value.mode == u"color" && value.color.compare(text, Qt::CaseInsensitive) == 0;
        auto* swatch = new ColorSwatch(text, selected, swatchesHost);
        swatch->setObjectName(QStringLiteral("swatch-%1").arg(i));
        // Only the mode and the colour change; the image fields keep what they held.
        connect(swatch, &QAbstractButton::clicked, this,
                [this, text] { emitValue(fields_.value.copyWith(QStringLiteral("color"), {.color = text})); });
        swatches->addWidget(swatch);
    }
    column->addWidget(swatchesHost);
    column->addSpacing(12);

    // The colour row.
    auto* colorRow = new QPushButton(content_);
    colorRow->setObjectName(QStringLiteral("color-row"));
    colorRow->setProperty("korvelVariant", QStringLiteral("text"));
    // The selector limits the style to this button. Bare declarations would also reach the child
    // widgets and draw the border around each of them. The name must match the object name set
    // above.
    colorRow->setStyleSheet(QStringLiteral("QPushButton#color-row{background:%1;border:1px solid %2;border-radius:16px;"
                                           "padding:12px 14px;text-align:left;}")
                                .arg(styleColor(backgroundControlsSurfaceColor(this)), styleColor(theme->dividerColor)));
    auto* rowLayout = new QHBoxLayout(colorRow);
    rowLayout->setContentsMargins(14, 12, 14, 12);
    rowLayout->setSpacing(10);
    auto* square = new QWidget(colorRow);
    square->setObjectName(QStringLiteral("color-square"));
    square->setFixedSize(24, 24);
    // Makes the button itself the target of presses on the square; the text and the chevron do the
    // same.
    square->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A text that is not a colour gives a fully transparent fill, leaving just the border visible.
    const QColor squareColor = parseHexColor(value.color).value_or(QColor(0, 0, 0, 0));
    square->setProperty("fill", squareColor);
    square->setStyleSheet(QStringLiteral("background:%1;border:1px solid %2;border-radius:6px;")
                              .arg(styleColor(squareColor), styleColor(theme->dividerColor)));
    rowLayout->addWidget(square);
    auto* rowText = new QLabel(value.mode == u"color" ? QStringLiteral("当前颜色：") + value.color
                                                       : QStringLiteral("打开颜色选择器"),
                               colorRow);
    rowText->setObjectName(QStringLiteral("color-text"));
    rowText->setTextFormat(Qt::PlainText);
    rowText->setAttribute(Qt::WA_TransparentForMouseEvents);
    rowText->setFont(theme->textTheme.bodyMedium.font());
    rowLayout->addWidget(rowText, 1);
    auto* chevron = new QLabel(AppIcons::glyph(chevronGlyph), colorRow);
    chevron->setFont(AppIcons::font(16));
    chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    rowLayout->addWidget(chevron);
    // The 24 of the square plus the margins of 12 above and below. A push button takes its size
    // hint from its own text and icon, not from a layout placed inside it.
    colorRow->setMinimumHeight(24 + 24);
    connect(colorRow, &QPushButton::clicked, this, [this] { spawnDetached(openColorPicker(), "colour picker"); });
    column->addWidget(colorRow);

    // The picked image.
    if (value.mode == u"custom_image") {
        column->addSpacing(10);
        auto* imageRow = new QHBoxLayout;
        // Either source counts: an uploaded image is held as an address, one without an upload as
        // base64 text.
        const bool hasImage = !value.imageUrl.isEmpty() || !value.imageBase64.isEmpty();
        auto* state = new QLabel(hasImage ? QStringLiteral("已选择图片背景") : QStringLiteral("未选择图片背景"), content_);
        state->setObjectName(QStringLiteral("image-state"));
        state->setFont(theme->textTheme.bodySmall.font());
        imageRow->addWidget(state, 1);
        if (hasImage) {
            auto* remove = new QPushButton(QStringLiteral("移除"), content_);
            remove->setObjectName(QStringLiteral("remove-image"));
            remove->setProperty("korvelVariant", QStringLiteral("text"));
            connect(remove, &QPushButton::clicked, this, clearImage);
            imageRow->addWidget(remove);
        }
        column->addLayout(imageRow);
    }
}

QCoro::Task<> BackgroundSettingsControls::openColorPicker()
{
    // The controls may be destroyed while the picker is open, so no member is touched after the
    // wait until this pointer has been checked.
    QPointer<BackgroundSettingsControls> self(this);
    // Without a readable colour the picker starts at #F7F4EE, the first swatch.
    const QColor initial = parseHexColor(fields_.value.color).value_or(QColor(0xF7, 0xF4, 0xEE));
    // The frame keeps its own copy: the port must outlive the wait even if the controls go.
    const ColorPickerPort picker = colorPicker_;
    auto picking = picker(this, initial, QStringLiteral("选择颜色"));
    const std::optional<QString> picked = co_await picking;
    if (!self || !picked)
        co_return;
    // The value is read again after the wait, so fields set in the meantime are not overwritten by
    // an old copy.
    emitValue(fields_.value.copyWith(QStringLiteral("color"), {.color = *picked}));
}

// Without an upload callback the image is stored in the value as base64 text; with one, its bytes
// are uploaded and the returned address is stored. A cancelled or empty result leaves the value
// unchanged in both cases.
QCoro::Task<> BackgroundSettingsControls::pickBackgroundImage()
{
    QPointer<BackgroundSettingsControls> self(this);
    // This copy keeps the picker alive through the wait, even if setImagePicker replaces it or the
    // controls go away.
    std::shared_ptr<ImageFilePicker> picker = imagePicker_;
    if (!picker)
        picker = std::make_shared<SystemImageFilePicker>(this);
    if (!fields_.onUploadImage) {
        auto reading = pickImageBase64(*picker);
        const std::optional<QString> base64 = co_await reading;
        if (!self || !base64 || base64->isEmpty())
            co_return;
        // Setting one image field always empties the other, so the value never names two images at
        // once.
        emitValue(fields_.value.copyWith(QStringLiteral("custom_image"),
                                         {.imageUrl = QString(), .imageBase64 = *base64}));
        co_return;
    }
    // Copied before the waits, since setFields may replace the callback while the file is being
    // chosen.
    const ImageUploadCallback upload = *fields_.onUploadImage;
    auto reading = pickImageFile(*picker);
    const std::optional<PickedImageFile> file = co_await reading;
    // A file without bytes is never uploaded.
    if (!self || !file || file->bytes.isEmpty())
        co_return;
    auto uploading = upload(file->bytes, file->name);
    const QString returned = co_await uploading;
    const QString address = trimText(returned);
    // A blank address counts as no result. If the controls went away during the upload, the upload
    // still runs to its end and its address is dropped.
    if (!self || address.isEmpty())
        co_return;
    emitValue(fields_.value.copyWith(QStringLiteral("custom_image"), {.imageUrl = address, .imageBase64 = QString()}));
}

} // namespace korvel
