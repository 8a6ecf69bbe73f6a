/*
 * Shows the profile editor dialog and draws the avatars used in it. showProfileEditorDialog()
 * loads missing options, opens the editor on a working copy of the profile and passes the result
 * to AppState only after a confirmed save. Inside the editor, avatar and choice changes go into
 * the working copy and refresh() then brings the widgets in line with it, while nickname, age and
 * bio stay in their inputs. On saving, the values are placed on the dialog frame as properties and
 * read when the route finishes, before the frame is gone. The profile is changed locally first and
 * then sent; a failed save puts the earlier one back if the account is still the same.
 */
#include "screens/profile/profile_editor_dialog.h"

#include "app/app_context.h"
#include "app/image_picker.h"
#include "app/navigator.h"
#include "async/spawn.h"
#include "async/task_scope.h"
#include "repositories/app_repository.h"
#include "screens/profile/profile_page_parts.h"
#include "state/app_state.h"
#include "theme/colour_emoji_text.h"
#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "utils/media_url.h"
#include "widgets/chip_controls.h"
#include "widgets/flow_layout.h"
#include "widgets/form_widgets.h"
#include "widgets/images.h"
#include "widgets/app_snack_bar.h"
#include "widgets/widget_helpers.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

constexpr char32_t uploadGlyph = 57758;

// Spreads the colours evenly from the top left to the bottom right corner: three colours get the
// stops 0, 0.5 and 1.
QLinearGradient presetGradient(const AvatarPresetOption& preset, const QRectF& box)
{
    QLinearGradient gradient(box.topLeft(), box.bottomRight());
    QList<QRgb> colors = preset.colors;
    // avatarIconColor() falls back to the same pair. The two must stay equal, or the icon would be
    // matched to a background that is not drawn.
    if (colors.isEmpty())
        colors = {qRgb(0xFF, 0xE5, 0xF0), qRgb(0xF6, 0xC7, 0xDB)};
    // Doubling a single colour gives a flat fill and keeps the divisor below, size - 1, from being
    // zero.
    if (colors.size() == 1)
        colors.append(colors.first());
    for (int i = 0; i < colors.size(); ++i)
        gradient.setColorAt(double(i) / (colors.size() - 1), QColor::fromRgba(colors[i]));
    return gradient;
}

// Draws the gradient circle and, if asked, the preset's icon on it. The painter's pen, brush and
// font are left changed, so callers set their own afterwards.
void paintPresetCircle(QPainter& painter, const QRectF& box, const AvatarPresetOption& preset, const AppTheme& theme,
                       double glyphSize, bool glyph)
{
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(presetGradient(preset, box));
    painter.drawEllipse(box);
    if (!glyph)
        return;
    // Rounded to a whole size and kept at 1 or more, since a font needs a positive size.
    QFont font = AppIcons::font(std::max(1, int(std::round(glyphSize))));
    painter.setFont(font);
    painter.setPen(avatarIconColor(theme, preset));
    painter.drawText(box, Qt::AlignCenter, AppIcons::glyph(preset.icon));
}

} // namespace

QColor avatarIconColor(const AppTheme& theme, const AvatarPresetOption& preset)
{
    QList<QRgb> colors = preset.colors;
    if (colors.isEmpty())
        colors = {qRgb(0xFF, 0xE5, 0xF0), qRgb(0xF6, 0xC7, 0xDB)};
    double sum = 0;
    for (QRgb rgb : colors)
        sum += relativeLuminance(QColor::fromRgba(rgb));
    // The list cannot be empty here, because the fallback above has filled it.
    const double mean = sum / colors.size();
    if (mean >= 0.48)
        return theme.brightness == Brightness::dark ? QColor(0x21, 0x14, 0x1C) : QColor(0x5D, 0x33, 0x47);
    return QColor(0xFD, 0xF2, 0xF8);
}

double avatarIconSize(double diameter)
{
    // 46 percent of the diameter, held between 30 and 48. The editor's 82 gives 37.72; a diameter
    // of 50 would give 23 and is raised to 30, one of 120 would give 55.2 and is cut to 48.
    return std::clamp(diameter * 0.46, 30.0, 48.0);
}

// An unknown or outdated key gives the first preset instead of an error, so the caller can draw
// the result as it is. This relies on defaultAvatarPresets() not being empty.
AvatarPresetOption avatarPresetFor(const QString& key, const QList<AvatarPresetOption>& presets)
{
    const QList<AvatarPresetOption>& list = presets.isEmpty() ? defaultAvatarPresets() : presets;
    for (const AvatarPresetOption& preset : list)
        if (preset.key == key)
            return preset;
    return list.first();
}

// ---- avatar views

ProfileAvatarPreview::ProfileAvatarPreview(double size, QWidget* parent) : QWidget(parent), size_(size)
{
    // Rounded up so that a circle of fractional size still fits into the widget.
    setFixedSize(int(std::ceil(size)), int(std::ceil(size)));
    // Gives paintEvent() a valid preset even if it runs before the first apply().
    preset_ = defaultAvatarPresets().first();
}

QSize ProfileAvatarPreview::sizeHint() const
{
    return QSize(int(std::ceil(size_)), int(std::ceil(size_)));
}

// Chooses the source by rank: an address that resolves to something, then inline base64 data, then
// the preset. A profile that has both an address and base64 data therefore shows the address.
void ProfileAvatarPreview::apply(const QString& avatarPreset, const QString& avatarUrl, const QString& avatarBase64,
                                 const QList<AvatarPresetOption>& presets)
{
    preset_ = avatarPresetFor(avatarPreset, presets);
    const QString url = resolveMediaUrl(avatarUrl);
    const QString base64 = avatarBase64.trimmed();
    const Shown shown = !url.isEmpty() ? Shown::url : !base64.isEmpty() ? Shown::base64 : Shown::preset;
    // The picture widget is made anew only when its source differs. The editor calls this on each
    // refresh(), so choosing a gender, for example, does not load the avatar again.
    if (shown != shown_ || url != url_ || base64 != base64_) {
        delete picture_;
        // The mark belongs to the previous picture and must not bring the glyph up behind a new
        // one.
        pictureFailed_ = false;
        shown_ = shown;
        url_ = url;
        base64_ = base64;
        if (shown_ == Shown::url) {
            ImageLoader* loader = nullptr;
            if (auto scope = AppContext::find(this))
                loader = scope->imageLoader;
            // The callback can come after the preview has been destroyed, so it holds a guarded
            // pointer and not this.
            QPointer<ProfileAvatarPreview> self(this);
            auto* cover = new CachedCoverImage(
                QUrl(url_), ImageFit::cover,
                [self](QWidget*, const QString&) -> QWidget* {
                    // On failure the preview draws its own preset glyph, so no replacement widget
                    // is handed back.
                    if (self) {
                        self->pictureFailed_ = true;
                        self->update();
                    }
                    return nullptr;
                },
                this, loader, 800);
            picture_ = cover;
        } else if (shown_ == Shown::base64) {
            auto* inline_ = new CachedBase64Image(base64_, nullptr, ImageFit::cover, this);
            inline_->setFilterQuality(FilterQuality::low);
            connect(inline_, &CachedBase64Image::decodeFinished, this, [this](const QString&, bool success) {
                // Set on success as well as on failure, so the mark follows the latest result.
                pictureFailed_ = !success;
                update();
            });
            picture_ = inline_;
        }
        if (picture_) {
            // Clicks pass through the picture to the widgets beneath it.
            picture_->setAttribute(Qt::WA_TransparentForMouseEvents);
            picture_->setGeometry(rect());
            setPictureShape(picture_, PictureShape::circle());
            // A child added to a parent that is already visible stays hidden until it is shown
            // explicitly.
            picture_->show();
        }
    }
    // Needed even when the picture is unchanged, because preset_ may be a different one now.
    update();
}

void ProfileAvatarPreview::paintEvent(QPaintEvent*)
{
    // The gradient circle is painted in every case and a loaded picture covers it. For an address
    // the glyph waits until loading has failed, so only the plain circle shows meanwhile; for
    // base64 data it is there from the start.
    QPainter painter(this);
    // The glyph shows under a picture that is not there (yet), or failed.
    paintPresetCircle(painter, QRectF(0, 0, size_, size_), preset_, themeOf(this), avatarIconSize(size_),
                      shown_ == Shown::preset || pictureFailed_ || shown_ == Shown::base64);
}

void ProfileAvatarPreview::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The picture is not in a layout, so its geometry has to be kept in step by hand.
    if (picture_)
        picture_->setGeometry(rect());
}

ProfileAvatar::ProfileAvatar(const ProfileSummary& profile, const QList<AvatarPresetOption>& presets, double size,
                             QWidget* parent)
    : ProfileAvatarPreview(size, parent)
{
    apply(profile, presets);
}

// Takes the avatar fields out of the profile and leaves the choice between them to the base class.
void ProfileAvatar::apply(const ProfileSummary& profile, const QList<AvatarPresetOption>& presets)
{
    ProfileAvatarPreview::apply(profile.avatarPreset, profile.avatarUrl, profile.avatarBase64, presets);
}

// ---- the dialog

namespace {

// Used when the registration config has no gender options. The config's list replaces this one as
// a whole; the two are not merged.
const QStringList builtInGenders = {QStringLiteral("男生"), QStringLiteral("女生"), QStringLiteral("跨性别"),
                                    QStringLiteral("非人类")};
const QStringList builtInOrientations = {QStringLiteral("男同"), QStringLiteral("女同"), QStringLiteral("双性恋"),
                                         QStringLiteral("非人类")};

// A rounded chip with the preset's gradient circle and its label.
class PresetAvatarChip : public QAbstractButton {
public:
    PresetAvatarChip(const AvatarPresetOption& preset, QWidget* parent) : QAbstractButton(parent), preset_(preset)
    {
        setCursor(Qt::PointingHandCursor);
        // refresh() finds the selected chip by comparing this name with the working copy's key, so
        // the prefix must be the same in both places.
        setObjectName(QStringLiteral("preset-") + preset.key);
        setText(preset.label);
    }
    void setSelected(bool selected)
    {
        selected_ = selected;
        update();
    }
    bool isSelected() const { return selected_; }
    QSize sizeHint() const override
    {
        // Measured in the bold weight of a selected chip, so that the width stays the same when
        // the selection moves.
        QFont font = styleFont(themeOf(this).textTheme.bodySmall, 700);
        // Left margin 12, circle 32, gap 8, label, right margin 12; the height is the circle with
        // 10 above and below, so 52.
        return QSize(12 + 32 + 8 + QFontMetrics(font).horizontalAdvance(preset_.label) + 12, 10 + 32 + 10);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppTheme& theme = themeOf(this);
        const AppPalette& p = theme.palette;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        // Either colour of the palette may be undefined, in which case the colour scheme supplies
        // the fill.
        const QColor fill = selected_ ? (p.pillHighlightBackground.isValid() ? p.pillHighlightBackground : theme.scheme.primary)
                                      : (p.softSurface.isValid() ? p.softSurface : theme.scheme.surface);
        const QColor border = selected_ ? accentOf(theme) : theme.dividerColor;
        painter.setBrush(fill);
        painter.setPen(QPen(border, 1));
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        paintPresetCircle(painter, QRectF(12, (height() - 32) / 2.0, 32, 32), preset_, theme, 18, true);
        QFont font = styleFont(theme.textTheme.bodySmall, selected_ ? 700 : 500);
        painter.setFont(font);
        painter.setPen(textOf(theme));
        // The label starts at 12 + 32 + 8 = 52 and stops 12 before the right edge, matching
        // sizeHint().
        drawTextWithColourEmoji(&painter, QRectF(12 + 32 + 8, 0, width() - 52 - 12, height()), Qt::AlignLeft | Qt::AlignVCenter,
                         preset_.label);
    }

private:
    AvatarPresetOption preset_;
    bool selected_ = false;
};

// What the editor has chosen but not yet saved. The text inputs keep their own values and are not
// repeated here; orientationExpanded only describes the view and is not part of the saved answer.
struct WorkingCopy {
    QString avatarPreset;
    QString avatarUrl;
    QString avatarBase64;
    QString gender;
    QString orientation;
    bool orientationExpanded = false;
};

// The dialog's form. It changes its own working copy and leaves the profile in AppState alone, so
// cancelling needs no undo.
class ProfileEditorContent : public QWidget {
public:
    // The context is kept as a plain pointer; showProfileEditorDialog() holds the shared pointer
    // to it while it waits for the dialog.
    ProfileEditorContent(AppContext* context, const ProfileSummary& profile, QList<AvatarPresetOption> presets,
                         QStringList genders, QStringList orientations)
        : context_(context), presets_(std::move(presets)), genders_(std::move(genders)),
          orientations_(std::move(orientations))
    {
        setObjectName(QStringLiteral("profile-editor"));
        copy_.avatarPreset = profile.avatarPreset;
        copy_.avatarUrl = profile.avatarUrl;
        copy_.avatarBase64 = profile.avatarBase64;
        copy_.gender = profile.gender;
        copy_.orientation = profile.orientation;
        nickname_ = new TextController(profile.displayName, this);
        // An age that is not set becomes an empty input, which readAge() turns back into no age.
        age_ = new TextController(profile.age ? QString::number(*profile.age) : QString(), this);

        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        preview_ = new ProfileAvatarPreview(82, this);
        preview_->setObjectName(QStringLiteral("editor-avatar"));
        column->addWidget(preview_, 0, Qt::AlignHCenter);
        column->addSpacing(12);
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(8);
        buttons->addStretch(1);
        upload_ = new QPushButton(QStringLiteral("上传头像"), this);
        upload_->setObjectName(QStringLiteral("upload-avatar"));
        upload_->setProperty("korvelVariant", QStringLiteral("outlined"));
        upload_->setIconSize(QSize(16, 16));
        // The icon is made in a fixed colour, so it has to be made again when the theme changes;
        // the direct call below sets the first one.
        const auto paintUploadIcon = [this] { upload_->setIcon(AppIcons::icon(uploadGlyph, accentOf(themeOf(upload_)))); };
        paintUploadIcon();
        followThemeChanges(upload_, paintUploadIcon);
        connect(upload_, &QPushButton::clicked, this, [this] { scope_.spawn(uploadAvatar(), "upload an avatar"); });
        buttons->addWidget(upload_);
        remove_ = new QPushButton(QStringLiteral("移除上传图"), this);
        remove_->setObjectName(QStringLiteral("remove-avatar"));
        remove_->setProperty("korvelVariant", QStringLiteral("text"));
        // Both picture sources go, and the preview falls back to the preset, whose key has been
        // kept all along.
        connect(remove_, &QPushButton::clicked, this, [this] {
            copy_.avatarUrl.clear();
            copy_.avatarBase64.clear();
            refresh();
        });
        buttons->addWidget(remove_);
        buttons->addStretch(1);
        column->addLayout(buttons);
        column->addSpacing(16);
        column->addWidget(new pages::ThemedLabel(QStringLiteral("预设头像"), &pages::titleSmall, pages::Tone::text, 0, {}, this));
        column->addSpacing(10);
        auto* presetHolder = new QWidget(this);
        auto* flow = new FlowLayout(presetHolder, 10, 10);
        for (const AvatarPresetOption& preset : presets_) {
            auto* chip = new PresetAvatarChip(preset, presetHolder);
            // A picture outranks the preset in the preview, so picking a preset has to clear both
            // picture fields, or the choice would not be seen.
            connect(chip, &QAbstractButton::clicked, this, [this, key = preset.key] {
                copy_.avatarPreset = key;
                if (!copy_.avatarUrl.isEmpty())
                    copy_.avatarUrl.clear();
                if (!copy_.avatarBase64.isEmpty())
                    copy_.avatarBase64.clear();
                refresh();
            });
            flow->addWidget(chip);
            chips_.append(chip);
        }
        column->addWidget(presetHolder);
        column->addSpacing(16);
        auto* fields = new QHBoxLayout;
        fields->setSpacing(12);
        auto* nickname = new FormField(QStringLiteral("昵称"), QString(), nickname_, Keyboard::text, this);
        nickname->edit()->setObjectName(QStringLiteral("editor-nickname"));
        auto* age = new FormField(QStringLiteral("年龄"), QString(), age_, Keyboard::number, this);
        age->edit()->setObjectName(QStringLiteral("editor-age"));
        fields->addWidget(nickname, 1, Qt::AlignTop);
        fields->addWidget(age, 1, Qt::AlignTop);
        column->addLayout(fields);
        column->addSpacing(12);
        column->addWidget(new pages::ThemedLabel(QStringLiteral("背景文字"), &pages::titleSmall, pages::Tone::text, 0, {}, this));
        column->addSpacing(4);
        auto* help = new pages::ThemedLabel(QStringLiteral("填写外貌、身份或补充说明，自动注入系统提示词。"), &pages::bodySmall,
                                            pages::Tone::muted, 0, {}, this);
        help->setWordWrap(true);
        column->addWidget(help);
        column->addSpacing(6);
        bio_ = new QPlainTextEdit(this);
        bio_->setObjectName(QStringLiteral("editor-bio"));
        bio_->setPlainText(profile.bio);
        bio_->setPlaceholderText(QStringLiteral("填写外貌、身份或补充说明"));
        // The height follows the font: room for three to four lines plus 24. A line spacing of 20
        // gives a minimum of 84 and a maximum of 104.
        const int line = bio_->fontMetrics().lineSpacing();
        bio_->setMinimumHeight(line * 3 + 24);
        bio_->setMaximumHeight(line * 4 + 24);
        column->addWidget(bio_);
        column->addSpacing(12);
        gender_ = new ChoiceGroup(QStringLiteral("性别"), this);
        gender_->setObjectName(QStringLiteral("editor-gender"));
        column->addWidget(gender_);
        column->addSpacing(14);
        orientation_ = new ExpandableChoiceGroup(QStringLiteral("性取向（选填）"), this);
        orientation_->setObjectName(QStringLiteral("editor-orientation"));
        column->addWidget(orientation_);
        // Comes last because refresh() touches the preview, the remove button, the chips and both
        // choice groups, which must all exist by then.
        refresh();
    }

    WorkingCopy copy() const { return copy_; }
    QString nickname() const { return nickname_->text(); }
    QString age() const { return age_->text(); }
    QString bio() const { return bio_->toPlainText(); }

private:
    // Brings the widgets in line with the working copy. Handlers change copy_ first and then call
    // this, so no widget has to know about the others; the callbacks passed on here call it again,
    // but only once the user acts.
    void refresh()
    {
        preview_->apply(copy_.avatarPreset, copy_.avatarUrl, copy_.avatarBase64, presets_);
        // There is something to remove only when a picture is set; a preset alone leaves the
        // button disabled.
        remove_->setEnabled(!copy_.avatarUrl.isEmpty() || !copy_.avatarBase64.isEmpty());
        for (PresetAvatarChip* chip : std::as_const(chips_))
            chip->setSelected(chip->objectName() == QStringLiteral("preset-") + copy_.avatarPreset);
        gender_->apply(copy_.gender, genders_, [this](const QString& value) {
            copy_.gender = value;
            refresh();
        }, true);
        orientation_->apply(
            copy_.orientation, orientations_, copy_.orientationExpanded,
            [this] {
                copy_.orientationExpanded = !copy_.orientationExpanded;
                refresh();
            },
            [this](const QString& value) {
                copy_.orientation = value;
                refresh();
            });
        // The section's line depends on the choice: a prompt while nothing is chosen, otherwise
        // the chosen value, so that it can be read with the options folded away.
        orientation_->section()->apply(copy_.orientation.isEmpty() ? QStringLiteral("点击展开后可选填")
                                                                   : QStringLiteral("已选择：") + copy_.orientation,
                                       copy_.orientationExpanded, [this] {
                                           copy_.orientationExpanded = !copy_.orientationExpanded;
                                           refresh();
                                       });
    }

    // Picks a file, uploads it and puts the resulting address into the working copy. The profile
    // itself does not change until the dialog is saved. Both waits run through scope_.
    QCoro::Task<void> uploadAvatar()
    {
        if (!context_ || !context_->filePicker || !context_->appState)
            co_return;
        AppRepository* repository = context_->appState->repository();
        // The task holds its own share of the picker, because pickImageFile() works on a reference
        // that must stay valid while the choice is open.
        std::shared_ptr<ImageFilePicker> picker = context_->filePicker;
        auto picking = scope_.run([picker] { return pickImageFile(*picker); });
        const std::optional<PickedImageFile> picked = co_await picking;
        // No choice or an empty file ends the upload without a message and leaves the avatar as it
        // was.
        if (!picked || picked->bytes.isEmpty())
            co_return;
        if (!picked->isImage()) {
            showAppSnackBar(this, QStringLiteral("所选文件不是可读取的图片，请换一张"));
            co_return;
        }
        // Through the dialog's scope: closing the dialog aborts the upload.
        const QByteArray bytes = picked->bytes;
        const QString name = picked->name;
        // The bytes and the name are captured by value, so the task does not depend on this
        // function's local variables.
        auto uploading =
            scope_.run([repository, bytes, name] { return repository->uploadImage(bytes, QStringLiteral("avatars"), name); });
        const QString url = co_await uploading;
        // An empty address counts as no result, and the current avatar is kept.
        if (url.isEmpty())
            co_return;
        copy_.avatarUrl = url;
        // The preview would prefer the address anyway, but without this the old inline picture
        // would be saved along with the new one.
        copy_.avatarBase64.clear();
        refresh();
    }

    AppContext* context_;
    QList<AvatarPresetOption> presets_;
    QStringList genders_;
    QStringList orientations_;
    WorkingCopy copy_;
    TextController* nickname_;
    TextController* age_;
    ProfileAvatarPreview* preview_;
    QPushButton* upload_;
    QPushButton* remove_;
    QList<PresetAvatarChip*> chips_;
    QPlainTextEdit* bio_;
    ChoiceGroup* gender_;
    ExpandableChoiceGroup* orientation_;
    // The avatar upload: it ends with the dialog.
    TaskScope scope_;
};

// True when there are no sections or when none of them has an option. One section with options is
// enough to make do with the config at hand.
bool configNeedsRefresh(const RegisterFlowConfig& config)
{
    if (config.sections.isEmpty())
        return true;
    return std::all_of(config.sections.begin(), config.sections.end(),
                       [](const RegisterPreferenceSection& section) { return section.options.isEmpty(); });
}

// Accepts a whole number with spaces around it: " 21 " gives 21, while an empty input, "abc" or
// "21.5" gives no age.
std::optional<qint64> readAge(const QString& text)
{
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

} // namespace

// Returns without a dialog when there is no application state or no profile to edit. A profile
// passed in takes precedence over the one in AppState.
QCoro::Task<void> showProfileEditorDialog(QWidget* context, std::optional<ProfileSummary> profile,
                                          std::optional<QList<AvatarPresetOption>> presets)
{
    // The calling widget can disappear during any of the waits below, so it is checked again after
    // them and before each message.
    QPointer<QWidget> caller(context);
    std::shared_ptr<AppContext> scope = AppContext::find(context);
    if (!scope || !scope->appState)
        co_return;
    AppState* state = scope->appState;
    // Done before the editor is built, because the editor receives its option lists once, in its
    // constructor.
    if (configNeedsRefresh(state->registerFlowConfig)) {
        auto refreshing = state->refreshRegisterFlowConfig();
        co_await refreshing;
        if (!caller)
            co_return;
    }
    if (!profile)
        profile = state->profileSummary;
    if (!profile)
        co_return;
    // An explicit list wins over the state's. If that list is empty, the defaults are used and the
    // state's presets are not tried.
    QList<AvatarPresetOption> offered = presets ? *presets : state->avatarPresets;
    if (offered.isEmpty())
        offered = defaultAvatarPresets();
    const RegisterFlowConfig& config = state->registerFlowConfig;
    // The lists are copies, so a config that changes later does not reach into the open dialog.
    const QStringList genders = config.genderOptions.isEmpty() ? builtInGenders : config.genderOptions;
    const QStringList orientations = config.orientationOptions.isEmpty() ? builtInOrientations : config.orientationOptions;

    auto* content = new ProfileEditorContent(scope.get(), *profile, offered, genders, orientations);
    auto* scroll = transparentScrollArea();
    // The selector names the editor itself, which keeps the transparent background from spreading
    // to its child widgets.
    content->setStyleSheet(QStringLiteral("QWidget#profile-editor { background: transparent; }"));
    // The scroll area takes ownership of the editor.
    scroll->setWidget(content);
    scroll->setMinimumHeight(360);
    auto* frame = new pages::AlertFrame(QStringLiteral("编辑个人资料"), scroll, 520);
    frame->setObjectName(QStringLiteral("profile-editor-dialog"));
    QPushButton* cancel = frame->addAction(QStringLiteral("取消"), QStringLiteral("text"), QStringLiteral("editor-cancel"));
    QPushButton* save = frame->addAction(QStringLiteral("保存"), QStringLiteral("filled"), QStringLiteral("editor-save"));
    QObject::connect(cancel, &QPushButton::clicked, frame, [frame] { pages::closeDialogOf(frame, false); });
    // Runs with the frame as receiver, so it is disconnected when the frame goes. The properties
    // must be set before closeDialogOf(), because the handler of the route's finish reads them.
    QObject::connect(save, &QPushButton::clicked, frame, [frame, content] {
        // The answer carries what the dialog holds at the moment of saving.
        frame->setProperty("nickname", content->nickname());
        frame->setProperty("age", content->age());
        frame->setProperty("bio", content->bio());
        const WorkingCopy copy = content->copy();
        frame->setProperty("avatarPreset", copy.avatarPreset);
        frame->setProperty("avatarUrl", copy.avatarUrl);
        frame->setProperty("avatarBase64", copy.avatarBase64);
        frame->setProperty("gender", copy.gender);
        frame->setProperty("orientation", copy.orientation);
        pages::closeDialogOf(frame, true);
    });
    QPointer<pages::AlertFrame> answerFrame(frame);
    // Without a route there is nothing to wait for.
    DialogRoute* route = pages::showDialogFrame(context, frame);
    if (!route)
        co_return;
    // Read the values before the frame goes away with its route.
    struct Values {
        QString nickname, age, bio, avatarPreset, avatarUrl, avatarBase64, gender, orientation;
    };
    // Shared between the handler and this coroutine, so it stays valid whichever ends first. The
    // inner optional tells an answer that was never read from one whose fields are empty.
    auto values = std::make_shared<std::optional<Values>>();
    // Connected before the wait below, so that the properties are copied while the frame still
    // exists. A cancelled dialog leaves the values unset.
    QObject::connect(route, &DialogRoute::finished, route, [answerFrame, values](const QVariant& answer) {
        if (!answer.toBool() || !answerFrame)
            return;
        const auto p = [&](const char* name) { return answerFrame->property(name).toString(); };
        *values = Values{p("nickname"), p("age"), p("bio"), p("avatarPreset"), p("avatarUrl"), p("avatarBase64"),
                         p("gender"), p("orientation")};
    });
    auto waiting = pages::dialogResult(route);
    const QVariant answer = co_await waiting;
    // If the calling widget has gone by now, nothing is saved, even after a confirmed answer.
    if (!answer.toBool() || !caller || !values->has_value())
        co_return;
    const Values& v = **values;
    const QString nickname = v.nickname.trimmed();
    // A nickname of nothing but spaces counts as no change and keeps the old display name.
    const QString displayName = nickname.isEmpty() ? profile->displayName : nickname;
    // What the service holds until the save succeeds, and whose it is.
    const std::optional<ProfileSummary> held = state->profileSummary;
    // The account is remembered because the user may sign out or switch while the save is under
    // way.
    const std::optional<qint64> owner = state->currentUser ? std::optional(state->currentUser->id) : std::nullopt;
    try {
        // Must come before saveProfile(), which takes no arguments and so works from what the
        // state holds. An age that cannot be read is passed on as no age.
        state->updateProfile(readAge(v.age), v.avatarBase64, v.avatarPreset, v.avatarUrl, v.bio.trimmed(), displayName,
                             v.gender, v.orientation);
        // The save outlives the dialog and its caller: the profile the user confirmed is sent.
        auto saving = state->saveProfile();
        co_await saving;
        if (caller)
            showAppSnackBar(caller, QStringLiteral("个人资料已更新"));
    } catch (...) {
        // The service kept the old values: show them again, while the same account is
        // signed in.
        const std::optional<qint64> now = state->currentUser ? std::optional(state->currentUser->id) : std::nullopt;
        // Restores the old values only for the account they came from. If account 4 started the
        // save and account 9 is signed in when it fails, the profile is left alone.
        if (held && now == owner)
            state->updateProfile(held->age, held->avatarBase64, held->avatarPreset, held->avatarUrl, held->bio,
                                 held->displayName, held->gender, held->orientation);
        // std::current_exception() refers to the failure only inside this handler, so the text is
        // made here.
        if (caller)
            showAppSnackBar(caller, QStringLiteral("个人资料保存失败：") + pages::failureText(std::current_exception()));
    }
}

} // namespace korvel
