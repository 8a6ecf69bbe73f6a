#pragma once

// The user's own avatar (an uploaded picture, an inline picture or a preset gradient
// with its glyph) and the dialog in which the user edits the profile: avatar, nickname,
// age, background text, gender and orientation.

#include "models/avatar_preset.h"
#include "models/profile_summary.h"

#include <QCoro/QCoroTask>

#include <QColor>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <optional>

namespace korvel {

struct AppContext;
struct AppTheme;

// The ink of a preset's glyph: dark on light gradients (mean relative luminance of
// 0.48 or more), light otherwise.
QColor avatarIconColor(const AppTheme& theme, const AvatarPresetOption& preset);
// The glyph size of an avatar of that diameter: 46 % of it, kept within 30..48.
double avatarIconSize(double diameter);
// The preset an avatar shows: the first of that key, else the first of the list (the
// built-in list when the given one is empty).
AvatarPresetOption avatarPresetFor(const QString& key, const QList<AvatarPresetOption>& presets);

// A round avatar: the preset's gradient, and over it the uploaded picture, else the
// inline picture, else the preset's glyph (also while a picture fails).
class ProfileAvatarPreview : public QWidget {
    Q_OBJECT
public:
    enum class Shown { preset, url, base64 };

    ProfileAvatarPreview(double size, QWidget* parent = nullptr);
    void apply(const QString& avatarPreset, const QString& avatarUrl, const QString& avatarBase64,
               const QList<AvatarPresetOption>& presets);

    Shown shown() const { return shown_; }
    const AvatarPresetOption& preset() const { return preset_; }
    QString resolvedUrl() const { return url_; }
    double diameter() const { return size_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    double size_;
    Shown shown_ = Shown::preset;
    AvatarPresetOption preset_;
    QString url_;
    QString base64_;
    QPointer<QWidget> picture_;
    bool pictureFailed_ = false;
};

// The avatar of a profile summary.
class ProfileAvatar : public ProfileAvatarPreview {
    Q_OBJECT
public:
    ProfileAvatar(const ProfileSummary& profile, const QList<AvatarPresetOption>& presets, double size,
                  QWidget* parent = nullptr);
    void apply(const ProfileSummary& profile, const QList<AvatarPresetOption>& presets);
};

// Opens the profile editor over the context's window and, when the user saves, applies
// the values locally and sends them. Without a profile (given or in the state) nothing
// opens. Completes when the dialog and its save are over.
QCoro::Task<void> showProfileEditorDialog(QWidget* context, std::optional<ProfileSummary> profile = std::nullopt,
                                          std::optional<QList<AvatarPresetOption>> presets = std::nullopt);

} // namespace korvel
