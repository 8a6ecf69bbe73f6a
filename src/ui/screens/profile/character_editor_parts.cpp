/*
 * Supplies the shared parts of the character editor: text checks, cover picking, preset loading
 * and small themed widgets. Role labels and icons do not keep a fixed colour: they carry a
 * TextRole as a dynamic property, and restyleRoleLabels() turns it into a colour of the current
 * theme, so it must run after building and again after a theme change. Selection state stays with
 * the owner: ChipGroup reports a tap, the owner updates its own state and sends it back with
 * setSelected(). Cover data goes from pickCoverFile() through the page to StableCoverImage, which
 * prefers a picked picture to a remote one and that to a gradient.
 */
#include "screens/profile/character_editor_parts.h"

#include "async/spawn.h"
#include "screens/auth/auth_parts.h"
#include "state/app_state.h"
#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "utils/media_url.h"
#include "utils/text_utils.h"
#include "widgets/flow_layout.h"
#include "widgets/images.h"
#include "widgets/app_snack_bar.h"
#include "widgets/widget_helpers.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QToolButton>
#include <QVBoxLayout>

namespace korvel::editor {

namespace {

// Holds a TextRole as an int on labels, buttons and actions. Objects without this property are
// skipped when colours are applied.
const char* const roleProperty = "editorTextRole";
// Marks a cover text that stands for a picked local file. It is not an address to load, and
// StableCoverImage treats it as none.
const QString localPreviewPrefix = QStringLiteral("local-preview://");

// Palette colours can be unset, so the muted and normal roles fall back to the colour scheme. The
// normal role leaves the switch and shares the last line, which also covers a value outside the
// enum.
QColor roleColor(const AppTheme& theme, TextRole role)
{
    switch (role) {
    case TextRole::muted:
        return theme.palette.mutedText.isValid() ? theme.palette.mutedText : theme.scheme.onSurfaceVariant;
    case TextRole::hint:
        return theme.scheme.onSurfaceVariant;
    case TextRole::primary:
        return theme.scheme.primary;
    case TextRole::white:
        return QColor(255, 255, 255, 230);
    case TextRole::normal:
        break;
    }
    return theme.palette.text.isValid() ? theme.palette.text : theme.scheme.onSurface;
}

// A text edit whose viewport leaves room for a glyph at its left.
class GlyphTextEdit : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;
    using QPlainTextEdit::setViewportMargins;
};

// Stores the role without a colour; the label gets its colour from the next restyleRoleLabels() on
// a widget above it.
QLabel* glyphLabel(char32_t glyph, int size, TextRole role, QWidget* parent)
{
    auto* label = new QLabel(AppIcons::glyph(glyph), parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(AppIcons::font(size));
    label->setProperty(roleProperty, int(role));
    return label;
}

} // namespace

// ---- texts and checks

QString normalizeSaveError(const QString& textForm, const QString& fallback)
{
    // Looks for a JSON message field anywhere in the text: from {"message": "Name taken"} it
    // returns Name taken. The expression is static, so it is compiled once.
    static const QRegularExpression messageField(QStringLiteral("\"message\"\\s*:\\s*\"([^\"]+)\""));
    const QRegularExpressionMatch match = messageField.match(textForm);
    if (match.hasMatch()) {
        // A message of blanks alone counts as none, and the search goes on with the plain text
        // below.
        const QString message = match.captured(1).trimmed();
        if (!message.isEmpty())
            return message;
    }
    QString rest = textForm;
    // Removes the first such marker wherever it stands; 11 is its length with the colon and the
    // space. "Exception: timeout" becomes "timeout", and the marker with nothing after it leaves
    // the fallback.
    const qsizetype at = rest.indexOf(QStringLiteral("Exception: "));
    if (at >= 0)
        rest.remove(at, 11);
    rest = rest.trimmed();
    return rest.isEmpty() ? fallback : rest;
}

// Turns the exception into text first, so both overloads apply the same rules.
QString normalizeSaveError(const std::exception_ptr& error, const QString& fallback)
{
    return normalizeSaveError(auth::errorTextForm(error), fallback);
}

// Lengths are UTF-16 units, and the cut never splits a grapheme. For "ab" followed by an emoji of
// two units and a limit of 3, position 3 lies inside the emoji, so the result is "ab". It can be
// shorter than the limit but not longer.
QString cutAtCharacterBoundary(const QString& text, int maxUnits)
{
    if (text.size() <= maxUnits)
        return text;
    if (maxUnits <= 0)
        return QString();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(maxUnits);
    qsizetype end = maxUnits;
    // Stepping back gives -1 when there is no earlier boundary; the lower bound of 0 turns that
    // into an empty text.
    if (!finder.isAtBoundary())
        end = std::max<qsizetype>(0, finder.toPreviousBoundary());
    return text.left(end);
}

// The dots come on top of the limit: 30 units are returned unchanged, while 31 units give at most
// 30 plus three dots, 33 in all.
QString subtitleFromDescription(const QString& description)
{
    if (description.size() <= 30)
        return description;
    return cutAtCharacterBoundary(description, 30) + QStringLiteral("...");
}

// Keeps the first occurrence of each text and the order of the list: b, a, b gives b, a. The
// comparison is exact, so texts that differ in case or in outer blanks both stay.
QStringList mergeDistinct(const QStringList& items)
{
    QStringList out;
    for (const QString& item : items)
        if (!out.contains(item))
            out.append(item);
    return out;
}

// Returns two colours for any input, so a caller can read positions 0 and 1 without a check.
QList<QColor> coverGradientColors(const QStringList& colorTexts)
{
    QStringList texts = colorTexts;
    // With fewer than two entries both are replaced, so a lone entry is not paired with a default
    // colour. Entries after the second are ignored.
    if (texts.size() < 2)
        texts = {QStringLiteral("#FFE5F0"), QStringLiteral("#F4E8F8")};
    QList<QColor> colors;
    for (int i = 0; i < 2; ++i) {
        QString digits = texts.at(i);
        // The hash is optional. "#FFE5F0" becomes FFE5F0 and then the value FFFFE5F0; a text that
        // is not hexadecimal or has another number of digits, such as "#FFF", gives the grey (200,
        // 200, 200).
        const qsizetype hash = digits.indexOf(u'#');
        if (hash >= 0)
            digits.remove(hash, 1);
        bool ok = false;
        const qulonglong value = (QStringLiteral("FF") + digits).toULongLong(&ok, 16);
        // The alpha goes in front of the digits: six digits give an opaque colour.
        colors.append(ok && digits.size() == 6 ? QColor::fromRgba(QRgb(value & 0xFFFFFFFFu)) : QColor(200, 200, 200));
    }
    return colors;
}

void limitLength(QLineEdit* edit, int maxUnits)
{
    // The setText() below emits textChanged again. That nested call finds the text within the
    // limit and returns, which ends the recursion.
    QObject::connect(edit, &QLineEdit::textChanged, edit, [edit, maxUnits](const QString& text) {
        if (text.size() <= maxUnits)
            return;
        // setText() moves the cursor to the end, so its place is saved and restored. With a limit
        // of 80, a cursor at 10 stays at 10 and one at 85 lands at the end of the cut text.
        const int cursor = edit->cursorPosition();
        const QString cut = cutAtCharacterBoundary(text, maxUnits);
        edit->setText(cut);
        edit->setCursorPosition(std::min<int>(cursor, int(cut.size())));
    });
}

QLabel* roleLabel(const QString& text, TextRole role, int pixelSize, int weight, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // Plain text keeps names and titles that contain markup characters from being read as rich
    // text.
    label->setTextFormat(Qt::PlainText);
    // Just the role is stored here. The colour comes from restyleRoleLabels(), so a label created
    // after the last restyle needs another one.
    label->setProperty(roleProperty, int(role));
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Weight(weight));
    label->setFont(font);
    return label;
}

namespace {

const char* const iconGlyphProperty = "editorIconGlyph";       // a code point of the icon font
const char* const iconStandardProperty = "editorIconStandard"; // a standard glyph
const char* const iconColorProperty = "editorIconColor";       // the colour it was last drawn in

QIcon roleIcon(const QObject* holder, const QColor& color)
{
    // A standard glyph wins over a code point when the holder carries both properties.
    const QVariant standard = holder->property(iconStandardProperty);
    if (standard.isValid())
        return AppIcons::icon(StandardGlyph(standard.toInt()), color);
    return AppIcons::icon(char32_t(holder->property(iconGlyphProperty).toUInt()), color);
}

// Draws the holder's icon in its role colour of the theme unless it already is.
template <typename Holder>
void applyRoleIcon(Holder* holder, const AppTheme& theme)
{
    const QVariant role = holder->property(roleProperty);
    // Buttons and actions that were never given a role keep the icon they have, which lets
    // restyleRoleLabels() pass over a whole widget tree.
    if (!role.isValid())
        return;
    const QColor color = roleColor(theme, TextRole(role.toInt()));
    // On the first call the property is unset and reads as an invalid colour, which differs from a
    // valid role colour, so the icon is drawn. Later calls with an unchanged colour stop here.
    if (holder->property(iconColorProperty).template value<QColor>() == color)
        return;
    holder->setProperty(iconColorProperty, color);
    holder->setIcon(roleIcon(holder, color));
}

} // namespace

void setRoleIcon(QAbstractButton* button, char32_t glyph, TextRole role)
{
    // The glyph and the role must be stored before applyRoleIcon(), which reads both back from the
    // button's properties. A later restyle uses them to draw the icon again.
    button->setProperty(iconGlyphProperty, uint(glyph));
    button->setProperty(roleProperty, int(role));
    applyRoleIcon(button, *AppTheme::of(button));
}

void setRoleIcon(QAbstractButton* button, StandardGlyph glyph, TextRole role)
{
    button->setProperty(iconStandardProperty, int(glyph));
    button->setProperty(roleProperty, int(role));
    applyRoleIcon(button, *AppTheme::of(button));
}

// An action is not a widget, so the theme for its first colour is taken from the widget passed
// along.
void setRoleIcon(QAction* action, char32_t glyph, TextRole role, QWidget* themed)
{
    action->setProperty(iconGlyphProperty, uint(glyph));
    action->setProperty(roleProperty, int(role));
    applyRoleIcon(action, *AppTheme::of(themed));
}

// Walks everything below root and recolours what carries a role. The root itself is not among its
// own children, so a role set on it would not be applied.
void restyleRoleLabels(QWidget* root)
{
    const auto theme = AppTheme::of(root);
    for (QLabel* label : root->findChildren<QLabel*>()) {
        const QVariant role = label->property(roleProperty);
        if (!role.isValid())
            continue;
        // The sheet is set just when its text changes, because setting a style sheet makes Qt
        // restyle the widget even if nothing looks different.
        setStyleSheetIfChanged(label, QStringLiteral("QLabel { color: %1; background: transparent; }")
                                                .arg(rgba(roleColor(*theme, TextRole(role.toInt())))));
    }
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>())
        applyRoleIcon(button, *theme);
    // The leading icons of LineField are actions owned by their line edit, so this search finds
    // them too.
    for (QAction* action : root->findChildren<QAction*>())
        applyRoleIcon(action, *theme);
}

// ---- cover picking

QCoro::Task<std::optional<PickedImageFile>> pickCoverFile(QPointer<QWidget> page, std::shared_ptr<ImageFilePicker> picker)
{
    // Without a picker the pick ends like a cancelled one.
    if (!picker)
        co_return std::nullopt;
    // The coroutine holds its own shared pointer, so the picker passed by reference here lives
    // until the pick is finished.
    auto picking = pickImageFile(*picker);
    const std::optional<PickedImageFile> picked = co_await picking;
    // A closed page, a cancelled pick and an empty file end without a message. A file that is not
    // an image is reported below, because the user did choose something.
    if (!page || !picked || picked->bytes.isEmpty())
        co_return std::nullopt;
    if (!picked->isImage()) {
        showAppSnackBar(page, QStringLiteral("所选文件不是可用的图片，请重新选择"));
        co_return std::nullopt;
    }
    co_return picked;
}

// The name is trimmed, and a blank one is replaced, so the upload gets a usable file name.
QString coverFileNameOf(const PickedImageFile& picked)
{
    const QString name = picked.name.trimmed();
    return name.isEmpty() ? QStringLiteral("cover.jpg") : name;
}

CoverButton::CoverButton(double radius, QWidget* parent) : QAbstractButton(parent), radius_(radius)
{
    setCursor(Qt::PointingHandCursor);
}

// The early return spares a repaint, since the page calls this on each refresh.
void CoverButton::setMarked(bool marked)
{
    if (marked_ == marked)
        return;
    marked_ = marked;
    update();
}

void CoverButton::paintEvent(QPaintEvent*)
{
    const auto theme = AppTheme::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor border = marked_ ? (theme->palette.accent.isValid() ? theme->palette.accent : theme->scheme.primary)
                                  : theme->dividerColor;
    painter.setPen(QPen(border, 1.2));
    painter.setBrush(Qt::NoBrush);
    // The pen is 1.2 px wide and centred on its path, so an inset of 0.6 keeps the whole line
    // inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.6, 0.6, -0.6, -0.6), radius_, radius_);
}

RoundedClip::RoundedClip(double radius, QWidget* parent) : QWidget(parent), radius_(radius)
{
    // The clip covers the cover button, so presses have to pass through it and its children for
    // the button to be clicked.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The cover, its shade and caption are cut to the rounded box with smooth edges.
    setGraphicsEffect(new SmoothClipEffect(PictureShape::rounded(radius), this));
}

void RoundedClip::resizeEvent(QResizeEvent*)
{
    // Stretches the direct children marked with fillsClip; others, such as a caption, keep the
    // place their owner gave them. The mark has to be set before the resize that should apply it.
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->property("fillsClip").toBool())
            child->setGeometry(rect());
}

// ---- prompt presets

namespace {

QCoro::Task<void> loadPresets(QPointer<QWidget> page, TaskScope& scope, AppState* state, std::function<void()> loaded)
{
    // Presets are an optional extra, so a failed load is swallowed: the form keeps working and the
    // loaded callback is not called.
    try {
        auto loading = scope.run([state] { return state->loadPromptPresets(); });
        co_await loading;
    } catch (...) {
        co_return; // no presets are offered
    }
    // The page may have closed while the load was running, and the callback may use it.
    if (page && loaded)
        loaded();
}

} // namespace

// Queues the start, so a page can call this from its constructor: the load begins when control is
// back in the event loop, with the page fully built. The callback may be empty.
void loadPresetsLater(QWidget* page, TaskScope& scope, AppState* state, std::function<void()> loaded)
{
    QPointer<QWidget> guard(page);
    // The scope is the page's: alive whenever the guard is.
    QMetaObject::invokeMethod(
        page,
        [guard, &scope, state, loaded = std::move(loaded)] {
            if (guard)
                scope.spawn(loadPresets(guard, scope, state, loaded), "loading the prompt presets");
        },
        Qt::QueuedConnection);
}

// ---- PresetPicker

PresetPicker::PresetPicker(int bottomMargin, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("preset-rows"));
    slot_ = new QVBoxLayout(this);
    slot_->setContentsMargins(0, 0, 0, bottomMargin);
    slot_->setSpacing(0);
    // Hidden from the start because an empty first list equals shown_ and skips the rebuild below,
    // which is where the visibility is set.
    hide();
}

// Takes the full list and shows its active presets. The chosen ids are kept apart from the chips,
// so a choice survives a rebuild of the rows.
void PresetPicker::setPresets(const QList<PromptPreset>& all)
{
    QList<PromptPreset> presets;
    for (const PromptPreset& preset : all)
        if (preset.isActive)
            presets.append(preset);
    // Comparing first is needed for more than speed: a tap leads the page back into this method,
    // and a rebuild would delete the chip group that is still reporting that tap.
    if (presets != shown_) {
        shown_ = presets;
        while (QLayoutItem* item = slot_->takeAt(0)) {
            // Deleted at once rather than later, because showChoice() looks the groups up by
            // object name and could otherwise find an old one.
            delete item->widget();
            delete item;
        }
        QList<PromptPreset> single;
        QList<PromptPreset> multi;
        // A mode other than "single" counts as multiple choice. showChoice() makes the same split
        // in the same order.
        for (const PromptPreset& preset : presets)
            (preset.selectionMode == u"single" ? single : multi).append(preset);
        auto namesOf = [](const QList<PromptPreset>& list) {
            QStringList names;
            for (const PromptPreset& preset : list)
                names.append(preset.name);
            return names;
        };
        if (!single.isEmpty()) {
            slot_->addWidget(roleLabel(QStringLiteral("选择预设类型"), TextRole::hint, 12, 600, this));
            slot_->addSpacing(6);
            auto* chips = new ChipGroup(6, 13, this);
            chips->setObjectName(QStringLiteral("single-presets"));
            chips->setOptions(namesOf(single));
            // The lambda holds its own copy of the list the chips were made from, so the index
            // fits even if the source list changes.
            connect(chips, &ChipGroup::tapped, this, [this, single](int index) {
                const qint64 id = single.at(index).id;
                // Tapping the chosen preset again clears the choice; tapping another one replaces
                // it.
                singleId_ = singleId_ == id ? std::nullopt : std::optional<qint64>(id);
                showChoice();
                emit choiceChanged();
            });
            slot_->addWidget(chips);
            if (!multi.isEmpty())
                slot_->addSpacing(10);
        }
        if (!multi.isEmpty()) {
            slot_->addWidget(roleLabel(single.isEmpty() ? QStringLiteral("选用预设描述词") : QStringLiteral("补充描述词"),
                                       TextRole::hint, 12, 600, this));
            slot_->addSpacing(6);
            auto* chips = new ChipGroup(6, 13, this);
            chips->setObjectName(QStringLiteral("multi-presets"));
            chips->setOptions(namesOf(multi));
            connect(chips, &ChipGroup::tapped, this, [this, multi](int index) {
                const qint64 id = multi.at(index).id;
                // remove() reports whether the id was there, so one call both tests and clears it,
                // and a tap works as a toggle.
                if (!multiIds_.remove(id))
                    multiIds_.insert(id);
                showChoice();
                emit choiceChanged();
            });
            slot_->addWidget(chips);
        }
        setVisible(!presets.isEmpty());
        // The new row titles have a role but no colour yet, and the page's own restyle may have
        // run long before the presets arrived.
        restyleRoleLabels(this);
    }
    showChoice();
}

// Builds one flag per chip by filtering shown_ the way setPresets() did, so positions match. With
// single presets 1 and 3 around a multiple one with id 2, and 3 chosen, the first group gets
// false, true.
void PresetPicker::showChoice()
{
    if (auto* chips = findChild<ChipGroup*>(QStringLiteral("single-presets"))) {
        QList<bool> selected;
        for (const PromptPreset& preset : shown_)
            if (preset.selectionMode == u"single")
                selected.append(singleId_ == preset.id);
        chips->setSelected(selected);
    }
    if (auto* chips = findChild<ChipGroup*>(QStringLiteral("multi-presets"))) {
        QList<bool> selected;
        for (const PromptPreset& preset : shown_)
            if (preset.selectionMode != u"single")
                selected.append(multiIds_.contains(preset.id));
        chips->setSelected(selected);
    }
}

// The result follows the order of the given list, not the order of the taps. Chosen presets with
// empty content are left out, as they add nothing to a prompt.
QList<PromptPreset> PresetPicker::chosenWithContent(const QList<PromptPreset>& presets) const
{
    QList<PromptPreset> chosen;
    for (const PromptPreset& preset : presets)
        if ((singleId_ == preset.id || multiIds_.contains(preset.id)) && !preset.content.isEmpty())
            chosen.append(preset);
    return chosen;
}

// ---- CoverGradientView

CoverGradientView::CoverGradientView(const QStringList& colors, QWidget* parent) : QWidget(parent), colors_(colors)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// An unchanged pair returns early, so a refresh that alters nothing causes no repaint.
void CoverGradientView::setColors(const QStringList& colors)
{
    if (colors == colors_)
        return;
    colors_ = colors;
    update();
}

void CoverGradientView::paintEvent(QPaintEvent*)
{
    const QList<QColor> colors = drawnColors();
    QPainter painter(this);
    // Runs from the top left to the bottom right corner, so the angle follows the shape of the
    // widget.
    QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
    gradient.setColorAt(0, colors.at(0));
    gradient.setColorAt(1, colors.at(1));
    painter.fillRect(rect(), gradient);
}

// ---- StableCoverImage

StableCoverImage::StableCoverImage(QWidget* parent) : QWidget(parent), gradient_(new CoverGradientView({}, this))
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Called on each refresh of a page, including those caused by typing, so it reacts just to what
// differs from the last call.
void StableCoverImage::setSource(const QImage& picked, const QString& coverUrl, const QStringList& gradient)
{
    gradient_->setColors(gradient);
    // The cache key identifies the image data without comparing pixels: copies of one image share
    // it, and two null images are equal.
    const bool pickedChanged = picked.cacheKey() != picked_.cacheKey();
    picked_ = picked;
    const QString url = coverUrl.startsWith(localPreviewPrefix) ? QString() : resolveMediaUrl(coverUrl);
    // An unchanged address keeps the present remote image, so typing in a form does not load the
    // cover again.
    if (url != url_) {
        url_ = url;
        delete remote_;
        const QUrl address(url_);
        const QString scheme = address.scheme().toLower();
        // Addresses with another scheme, and empty ones, get no remote image, which leaves the
        // gradient in view.
        if (!url_.isEmpty() && (scheme == u"http" || scheme == u"https")) {
            remote_ = new CachedCoverImage(address, ImageFit::cover, {}, this);
            remote_->setAttribute(Qt::WA_TransparentForMouseEvents);
            // Placed by hand because no layout manages it, and resizeEvent() may not come again
            // after it is created.
            remote_->setGeometry(rect());
            remote_->show();
        }
    }
    // The picture is painted by this widget, under its children: hide the layers above it.
    gradient_->setVisible(picked_.isNull());
    if (remote_)
        remote_->setVisible(picked_.isNull());
    if (pickedChanged)
        update();
}

// Reports which layer counts as visible. A remote image that is still loading or has failed has no
// picture yet, so the answer is the gradient.
StableCoverImage::Shown StableCoverImage::shown() const
{
    if (!picked_.isNull())
        return Shown::picked;
    if (remote_ && !remote_->image().isNull())
        return Shown::loaded;
    return Shown::gradient;
}

void StableCoverImage::paintEvent(QPaintEvent*)
{
    // With nothing picked the child widgets provide the whole picture.
    if (picked_.isNull())
        return;
    QPainter painter(this);
    paintImage(painter, rect(), picked_, ImageFit::cover);
}

void StableCoverImage::resizeEvent(QResizeEvent*)
{
    // The layers fill the widget without a layout, so they have to follow its size here.
    gradient_->setGeometry(rect());
    if (remote_)
        remote_->setGeometry(rect());
}

// ---- EditorAppBar

EditorAppBar::EditorAppBar(const QString& title, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("editor-app-bar"));
    setFixedHeight(56);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 16, 0);
    row->setSpacing(4);
    auto* back = new QToolButton(this);
    back->setObjectName(QStringLiteral("editor-back"));
    back->setProperty("korvelVariant", QStringLiteral("icon"));
    back->setAutoRaise(true);
    // Transparent in every style (the white style's transparent app bar look, and the
    // others' flat one). One sheet for all: a sheet chosen by the style the page was built
    // in would be wrong after a change of style, and one removed again draws the button
    // framed.
    back->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none; border-radius: 20px; }"
                                       " QToolButton:hover { background: rgba(128, 128, 128, 0.14); }"));
    back->setIconSize(QSize(22, 22));
    // Half of 40 is the 20 px radius in the sheet above, which makes the hover background a
    // circle.
    back->setFixedSize(40, 40);
    back->setToolTip(QStringLiteral("返回"));
    back->setCursor(Qt::PointingHandCursor);
    setRoleIcon(back, StandardGlyph::arrowBack, TextRole::normal);
    back_ = back;
    // The bar does not close anything itself; the page decides what going back means.
    connect(back_, &QAbstractButton::clicked, this, &EditorAppBar::backPressed);
    row->addWidget(back_);
    title_ = roleLabel(title, TextRole::normal, 18, 700, this);
    title_->setObjectName(QStringLiteral("editor-title"));
    row->addWidget(title_, 1);
}

// ---- SectionCard

SectionCard::SectionCard(char32_t icon, const QString& title, const QString& subtitle, QWidget* content,
                         QWidget* parent)
    : QFrame(parent), icon_(icon)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(16);
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    // The 44 px match the tile that paintEvent() draws at (18, 18), and 18 is also the layout's
    // margin. The three places have to change together.
    header->addSpacing(44); // the icon tile is painted here
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    title_ = roleLabel(title, TextRole::normal, 17, 700, this);
    title_->setObjectName(QStringLiteral("section-title"));
    auto* sub = roleLabel(subtitle, TextRole::muted, 12, 400, this);
    sub->setWordWrap(true);
    texts->addWidget(title_);
    texts->addWidget(sub);
    header->addLayout(texts, 1);
    column->addLayout(header);
    column->addWidget(content);
}

void SectionCard::paintEvent(QPaintEvent*)
{
    const auto theme = AppTheme::of(this);
    const AppPalette& palette = theme->palette;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half pixel inset puts the 1 px border on pixel centres, so its straight edges stay
    // sharp.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QLinearGradient fill(box.topLeft(), box.bottomRight());
    // The opacity scales the alpha the colour already has: an alpha of 0.8 with a card opacity of
    // 0.5 is drawn at 0.4.
    fill.setColorAt(0, colorAt(palette.panelGradientStart, palette.panelGradientStart.alphaF() * palette.cardOpacity));
    fill.setColorAt(1, colorAt(palette.panelGradientEnd, palette.panelGradientEnd.alphaF() * palette.cardOpacity));
    painter.setPen(QPen(palette.border.isValid() ? palette.border : theme->dividerColor, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(box, 24, 24);
    // The icon tile beside the title.
    const QRectF tile(18, 18, 44, 44);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette.iconTileBackground.isValid() ? palette.iconTileBackground : softSurface(this));
    painter.drawRoundedRect(tile, 14, 14);
    painter.setFont(AppIcons::font(22));
    painter.setPen(palette.iconAccent.isValid() ? palette.iconAccent : theme->scheme.primary);
    painter.drawText(tile, Qt::AlignCenter, AppIcons::glyph(icon_));
}

// ---- ToggleSwitch

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
}

void ToggleSwitch::paintEvent(QPaintEvent*)
{
    const auto theme = AppTheme::of(this);
    const SwitchStyle& style = theme->switchStyle;
    const bool on = isChecked();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.45);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    // The theme may leave either outline unset; the divider colour at 1 px then takes its place.
    const std::optional<QColor> outline = on ? style.trackOutlineSelected : style.trackOutlineUnselected;
    painter.setPen(outline ? QPen(*outline, style.trackOutlineWidth) : QPen(theme->dividerColor, 1));
    painter.setBrush(on ? style.trackSelected : style.trackUnselected);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    // The thumb keeps 3 px to the track on all sides. In a track 24 px high it is 18 px across,
    // and it touches the same gap at the right end when on and at the left end when off.
    const double d = track.height() - 6;
    const double x = on ? track.right() - 3 - d : track.left() + 3;
    painter.setPen(Qt::NoPen);
    painter.setBrush(on ? style.thumbSelected : style.thumbUnselected);
    painter.drawEllipse(QRectF(x, track.top() + 3, d, d));
}

// ---- SwitchRow

SwitchRow::SwitchRow(char32_t icon, const QString& title, const QString& subtitle, QWidget* parent)
    : QFrame(parent), icon_(icon)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    row->addWidget(glyphLabel(icon, 20, TextRole::primary, this), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(roleLabel(title, TextRole::normal, 14, 600, this));
    auto* sub = roleLabel(subtitle, TextRole::muted, 12, 400, this);
    sub->setWordWrap(true);
    texts->addWidget(sub);
    row->addLayout(texts, 1);
    switch_ = new ToggleSwitch(this);
    row->addWidget(switch_, 0, Qt::AlignVCenter);
    // User changes are passed on from here, while setValue() blocks the inner switch, so the
    // signal means that the user acted.
    connect(switch_, &QAbstractButton::toggled, this, &SwitchRow::toggled);
}

// Shows a value from the owner without emitting toggled, which would otherwise report the owner's
// own value back as a user's change.
void SwitchRow::setValue(bool on)
{
    const QSignalBlocker blocker(switch_);
    switch_->setChecked(on);
    switch_->update();
}

void SwitchRow::paintEvent(QPaintEvent*)
{
    const auto theme = AppTheme::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(theme->dividerColor, 1));
    painter.setBrush(softSurface(this));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
}

// ---- TextArea

TextArea::TextArea(const QString& label, const QString& hint, char32_t glyph, QWidget* parent) : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    label_ = roleLabel(label, TextRole::normal, 14, 600, this);
    label_->setObjectName(QStringLiteral("field-label"));
    column->addWidget(label_);
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    auto* edit = new GlyphTextEdit(this);
    // Moves the text to the right of the glyph. The glyph is a child of the edit and not of its
    // viewport, so it stays in place when the text scrolls.
    edit->setViewportMargins(26, 0, 0, 0);
    edit_ = edit;
    edit_->setPlaceholderText(hint);
    // Tab goes on to the next field instead of putting a tab character into the text.
    edit_->setTabChangesFocus(true);
    auto* icon = glyphLabel(glyph, 18, TextRole::hint, edit_);
    icon->move(12, 12);
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(edit_);
    column->addLayout(row);
    // QPlainTextEdit's own signal carries no text, so the full content is added here for the
    // listeners.
    connect(edit_, &QPlainTextEdit::textChanged, this, [this] { emit textChanged(text()); });
    setLines(5, 8);
}

// Turns line counts into pixel heights with the edit's current font. At a line spacing of 20, 8
// and 12 lines give 8 * 20 + 28 = 188 and 268 px. A later font change needs another call.
void TextArea::setLines(int minLines, int maxLines)
{
    minLines_ = minLines;
    maxLines_ = maxLines;
    const int line = edit_->fontMetrics().lineSpacing();
    const int chrome = 28;
    edit_->setMinimumHeight(minLines_ * line + chrome);
    edit_->setMaximumHeight(maxLines_ * line + chrome);
}

QString TextArea::text() const
{
    return edit_->toPlainText();
}

void TextArea::setText(const QString& text)
{
    // Setting equal text again would reset the cursor and the undo history, so it is skipped.
    if (text != edit_->toPlainText())
        edit_->setPlainText(text);
}

// ---- LineField

LineField::LineField(const QString& label, const QString& hint, char32_t glyph, int maxUnits, QWidget* parent)
    : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    label_ = roleLabel(label, TextRole::normal, 14, 600, this);
    label_->setObjectName(QStringLiteral("field-label"));
    column->addWidget(label_);
    edit_ = new QLineEdit(this);
    edit_->setPlaceholderText(hint);
    // Added with an empty icon; setRoleIcon() then draws it and stores the glyph and role, so that
    // a later restyle can recolour it.
    QAction* icon = edit_->addAction(QIcon(), QLineEdit::LeadingPosition);
    setRoleIcon(icon, glyph, TextRole::hint, parent ? parent : this);
    // Connected while the field is being built, before an owner can attach its own handlers to the
    // edit.
    limitLength(edit_, maxUnits);
    column->addWidget(edit_);
}

// ---- ChipGroup

ChipGroup::ChipGroup(int spacing, int fontSize, QWidget* parent)
    : QWidget(parent), flow_(new FlowLayout(this, spacing, spacing)), fontSize_(fontSize)
{
    flow_->setContentsMargins(0, 0, 0, 0);
    restyle();
    // Theme changes are answered later, never from inside the event (see followThemeChanges).
    followThemeChanges(this, [this] { restyle(); });
}

void ChipGroup::restyle()
{
    const auto theme = AppTheme::of(this);
    const AppPalette& palette = theme->palette;
    const QColor accent = accentOf(*theme);
    // Minimal palettes may bring their own border colour for a selected chip; in the other cases
    // the accent is used.
    const QColor border =
        palette.isMinimal && palette.selectionBorder.isValid() ? palette.selectionBorder : accent;
    // Both states draw a 1 px border, so a selection never changes a chip's size.
    setStyleSheetIfChanged(
        this, QStringLiteral("QPushButton[korvelVariant=\"chip\"] { border: 1px solid %1; }"
                             "QPushButton[korvelVariant=\"chip\"]:checked { background-color: %2; color: %3;"
                             " border: 1px solid %4; font-weight: 700; }")
                  .arg(rgba(theme->dividerColor), rgba(colorAt(accent, 0.16)), rgba(accent), rgba(border)));
}

// Equal labels keep the existing chips and their checked state. After a rebuild the new chips are
// unchecked, so the owner has to call setSelected() again.
void ChipGroup::setOptions(const QStringList& labels)
{
    if (labels == labels_ && !chips_.isEmpty())
        return;
    labels_ = labels;
    // A tap on a chip can change the options: the old chips go later, not while one of
    // them is still reporting its click.
    while (QLayoutItem* item = flow_->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            // Hidden at once because a widget marked for later deletion remains a visible child
            // until the event loop gets to it.
            old->hide();
            old->deleteLater();
        }
        delete item;
    }
    chips_.clear();
    for (int i = 0; i < labels.size(); ++i) {
        auto* chip = new QPushButton(labels.at(i), this);
        chip->setProperty("korvelVariant", QStringLiteral("chip"));
        chip->setCheckable(true);
        chip->setCursor(Qt::PointingHandCursor);
        // A size of 0 or less keeps the font that the style gives the chip.
        if (fontSize_ > 0) {
            QFont font = chip->font();
            font.setPixelSize(fontSize_);
            chip->setFont(font);
        }
        // The owner decides the selection: a tap only reports.
        connect(chip, &QPushButton::clicked, this, [this, i, chip] {
            // Qt has already flipped the checked state when clicked arrives, so it is flipped back
            // here. An unselected chip stays unselected until the owner answers the tap with
            // setSelected(). Changing the state in code does not emit clicked, so this does not
            // repeat itself.
            chip->setChecked(!chip->isChecked());
            emit tapped(i);
        });
        flow_->addWidget(chip);
        chips_.append(chip);
    }
    updateGeometry();
}

// A list shorter than the chips leaves the rest unchecked, and extra entries are ignored.
void ChipGroup::setSelected(const QList<bool>& selected)
{
    for (int i = 0; i < chips_.size(); ++i)
        chips_.at(i)->setChecked(selected.value(i, false));
}

// ---- CoverClearButton

CoverClearButton::CoverClearButton(int glyphSize, int padding, QWidget* parent)
    : QAbstractButton(parent), glyphSize_(glyphSize), padding_(padding)
{
    setCursor(Qt::PointingHandCursor);
    setToolTip(QStringLiteral("清除封面"));
    // The size is fixed from the glyph and padding given at construction, so owners can use
    // width() to place the button right away.
    setFixedSize(sizeHint());
}

QSize CoverClearButton::sizeHint() const
{
    // The padding counts on both sides: a 14 px glyph with 7 px of padding gives a 28 px square.
    const int side = glyphSize_ + 2 * padding_;
    return {side, side};
}

void CoverClearButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Drawn in fixed black and white rather than theme colours, because the button lies on a
    // picture whose colours do not follow the theme.
    painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.36));
    painter.drawEllipse(QRectF(rect()));
    painter.setPen(Qt::white);
    painter.setFont(AppIcons::font(glyphSize_));
    painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(57778));
}

} // namespace korvel::editor
