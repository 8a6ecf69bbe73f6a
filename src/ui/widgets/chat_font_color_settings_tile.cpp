/*
 * Builds the controls for choosing a text colour from a set of fields and passes each choice to
 * the owner's callback as text, without storing it. A swatch press reports its hex string, the
 * follow chip reports an empty string, and the custom chip waits for the colour picker first.
 * After construction the controls change only when setFields or a theme change leads to rebuild,
 * which discards the old ones and makes new ones from fields_ and the current theme. The owner
 * therefore has to hand the new value back through setFields before a press shows as selected.
 */
#include "widgets/chat_font_color_settings_tile.h"

#include "theme/app_theme.h"
#include "widgets/chip_controls.h"
#include "widgets/flow_layout.h"
#include "async/spawn.h"
#include "widgets/widget_helpers.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace korvel {

namespace {

constexpr char32_t customGlyph = 0xE13B;
constexpr char32_t followGlyph = 0xE148;

// Holds the callback in its own frame for as long as the change runs.
QCoro::Task<> runChange(std::function<QCoro::Task<>(QString)> callback, QString text)
{
    // If the callback is a coroutine lambda, its captures live in the std::function and not in the
    // lambda's own frame. The by-value parameter keeps them alive until the co_await ends, even if
    // setFields replaces fields_.onChanged meanwhile.
    auto changing = callback(text);
    co_await changing;
}

// The values follow the member order of ChipColors: background, selected background, border,
// foreground, selected foreground. Each pair gets one colour, so these chips would look the same
// if selected.
ChipColors actionChipColors(const QWidget* widget)
{
    const auto theme = AppTheme::of(widget);
    if (theme->palette.isMinimal) {
        const QColor text = theme->palette.text.isValid() ? theme->palette.text : theme->scheme.onSurface;
        return {QColor(0xF3, 0xF3, 0xF3), QColor(0xF3, 0xF3, 0xF3), QColor(0xD7, 0xD7, 0xD7), text, text};
    }
    const QColor label = theme->chip.label.color.isValid() ? theme->chip.label.color : theme->scheme.onSurface;
    return {theme->scheme.surface, theme->scheme.surface, theme->dividerColor, label, label};
}

} // namespace

ChatFontColorSettingsTile::ChatFontColorSettingsTile(Fields fields, QWidget* parent)
    : QFrame(parent), fields_(std::move(fields))
{
    setObjectName(QStringLiteral("chat-font-color-tile"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    colorPicker_ = [](QWidget* context, QColor initial, QString title) {
        return showColorPickerDialog(context, initial, title);
    };
    rebuild();
    // Theme changes are answered later, never from inside the event (see followThemeChanges).
    followThemeChanges(this, [this] {
        const auto theme = AppTheme::of(this);
        // The pointer test is the cheap one; the comparison by value then skips a rebuild when a
        // new theme object has equal contents.
        if (builtWith_ && theme != builtWith_ && !(*theme == *builtWith_))
            rebuild();
    });
}

const QStringList& ChatFontColorSettingsTile::swatchColors()
{
    // A colour's position here becomes its object name in rebuild, swatch-0 to swatch-7, so
    // reordering the list changes which name stands for which colour.
    static const QStringList colors{QStringLiteral("#352B31"), QStringLiteral("#1F2937"), QStringLiteral("#3F2D20"),
                                    QStringLiteral("#6B21A8"), QStringLiteral("#0F766E"), QStringLiteral("#B91C1C"),
                                    QStringLiteral("#F7EEF4"), QStringLiteral("#FFFFFF")};
    return colors;
}

void ChatFontColorSettingsTile::setFields(Fields fields)
{
    // Rebuilds even when the new fields equal the old ones. This may run inside onChanged while a
    // swatch is still handling its click, which rebuild allows for.
    fields_ = std::move(fields);
    rebuild();
}

void ChatFontColorSettingsTile::setColorPicker(ColorPickerPort picker) { colorPicker_ = std::move(picker); }

std::optional<QString> ChatFontColorSettingsTile::normalizedValue() const { return normalizeHexColor(fields_.value); }

QColor ChatFontColorSettingsTile::previewColor() const
{
    // The first colour that parses wins: the chosen value, then the fallback, then the theme, so
    // an unusable value still leaves the preview with a colour.
    if (const auto own = parseHexColor(normalizedValue().value_or(QString())))
        return *own;
    if (const auto fallback = parseHexColor(fields_.fallbackColor))
        return *fallback;
    const auto theme = AppTheme::of(this);
    return theme->palette.text.isValid() ? theme->palette.text : theme->scheme.onSurface;
}

QString ChatFontColorSettingsTile::valueLabel() const
{
    // A value that does not normalize gets the same label as no choice at all; the raw text is not
    // shown.
    if (const auto normalized = normalizedValue())
        return *normalized;
    return fields_.allowFollow ? fields_.followLabel : QStringLiteral("默认");
}

void ChatFontColorSettingsTile::report(const QString& text)
{
    // Not awaited: each press starts the change and returns.
    if (fields_.onChanged)
        spawnDetached(runChange(fields_.onChanged, text), "font colour change");
}

void ChatFontColorSettingsTile::rebuild()
{
    const auto theme = AppTheme::of(this);
    builtWith_ = theme;
    // The rule names the tile by object name because a bare QFrame rule would also put the border
    // on the labels inside, as QLabel is a QFrame.
    setStyleSheet(QStringLiteral("QFrame#chat-font-color-tile{background:%1;border:1px solid %2;border-radius:18px;}")
                      .arg(rgba(backgroundControlsSurfaceColor(this)), rgba(theme->dividerColor)));
    if (content_) {
        // The old content may be running the press that led here.
        content_->hide();
        // The delete waits for the event loop, since deleting now could destroy a button that is
        // still emitting clicked. Hiding first keeps the old and new content from showing
        // together.
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    // A child created after its parent is visible does not appear by itself; adding it to the
    // layout gets it shown.
    layout()->addWidget(content_);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* head = new QHBoxLayout;
    auto* title = new QLabel(fields_.title, content_);
    title->setObjectName(QStringLiteral("title"));
    // By default QLabel guesses the format from the text, so a title containing tags could be
    // rendered as markup.
    title->setTextFormat(Qt::PlainText);
    title->setFont(theme->textTheme.titleMedium.font());
    head->addWidget(title, 1);
    // The local variable hides the method of the same name, so the call needs this->.
    auto* valueLabel = new QLabel(this->valueLabel(), content_);
    valueLabel->setObjectName(QStringLiteral("value-label"));
    valueLabel->setTextFormat(Qt::PlainText);
    valueLabel->setFont(theme->textTheme.bodyMedium.font());
    head->addWidget(valueLabel);
    column->addLayout(head);
    column->addSpacing(12);

    auto* wrapHost = new QWidget(content_);
    auto* wrap = new FlowLayout(wrapHost, 10, 10);
    const std::optional<QString> normalized = normalizedValue();
    for (int i = 0; i < swatchColors().size(); ++i) {
        const QString text = swatchColors()[i];
        // Both sides go through normalizeHexColor and so compare in the same form. With no usable
        // value, no swatch is selected.
        const bool selected = normalized && *normalized == normalizeHexColor(text);
        auto* swatch = new ColorSwatch(text, selected, wrapHost);
        swatch->setObjectName(QStringLiteral("swatch-%1").arg(i));
        // The lambda takes its own copy of text, as the loop variable is gone by the time of a
        // press.
        connect(swatch, &QAbstractButton::clicked, this, [this, text] { report(text); });
        wrap->addWidget(swatch);
    }
    const ChipColors chipColors = actionChipColors(this);
    auto* custom = new IconChip(customGlyph, QStringLiteral("自定义"), wrapHost);
    custom->setObjectName(QStringLiteral("custom"));
    custom->setColors(chipColors);
    custom->setWeights(600, 600);
    connect(custom, &QAbstractButton::clicked, this, [this] { spawnDetached(pickCustomColor(), "font colour picker"); });
    wrap->addWidget(custom);
    if (fields_.allowFollow) {
        auto* follow = new IconChip(followGlyph, fields_.followLabel, wrapHost);
        follow->setObjectName(QStringLiteral("follow"));
        follow->setColors(chipColors);
        follow->setWeights(600, 600);
        // The empty string tells the owner that the choice is cleared.
        connect(follow, &QAbstractButton::clicked, this, [this] { report(QString()); });
        wrap->addWidget(follow);
    }
    column->addWidget(wrapHost);
    column->addSpacing(12);

    auto* preview = new QFrame(content_);
    preview->setObjectName(QStringLiteral("preview"));
    const double opacity = theme->palette.secondaryCardOpacity;
    preview->setStyleSheet(QStringLiteral("QFrame#preview{background:%1;border:1px solid %2;border-radius:16px;}")
                               .arg(rgba(colorAt(theme->scheme.surface, opacity)), rgba(colorAt(theme->dividerColor, 0.82))));
    auto* previewLayout = new QVBoxLayout(preview);
    previewLayout->setContentsMargins(14, 12, 14, 12);
    auto* sample = new QLabel(fields_.previewText, preview);
    sample->setObjectName(QStringLiteral("preview-text"));
    sample->setTextFormat(Qt::PlainText);
    sample->setWordWrap(true);
    sample->setFont(theme->textTheme.bodyLarge.font());
    QPalette samplePalette = sample->palette();
    samplePalette.setColor(QPalette::WindowText, previewColor());
    sample->setPalette(samplePalette);
    sample->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(rgba(previewColor())));
    previewLayout->addWidget(sample);
    column->addWidget(preview);
}

QCoro::Task<> ChatFontColorSettingsTile::pickCustomColor()
{
    // The tile can be deleted while the picker is open, so this guard has to be tested before any
    // member is used again.
    QPointer<ChatFontColorSettingsTile> self(this);
    // The frame keeps its own copy: the port must outlive the wait even if the tile goes.
    const ColorPickerPort picker = colorPicker_;
    auto picking = picker(this, previewColor(), QStringLiteral("选择聊天字体颜色"));
    const std::optional<QString> picked = co_await picking;
    // A picker that ends without a colour reports nothing. Otherwise report reads fields_ only
    // now, so a callback replaced during the wait is the one that runs.
    if (!self || !picked)
        co_return;
    report(*picked);
}

} // namespace korvel
