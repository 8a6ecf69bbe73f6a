#pragma once

// The simple character editor: one screen with a cover, a name, one description that
// becomes the character's only prompt message, optional prompt presets and the
// real-time switch. Everything else is fixed (category "综合", humanized replies, a
// 1024-token limit, a random cover gradient, a subtitle cut from the description). It
// only creates; after a save it reports `created` and closes.

#include "app/image_picker.h"
#include "async/task_scope.h"
#include "models/prompt_preset.h"

#include <QCoro/QCoroTask>

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QBoxLayout;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace korvel {

struct AppContext;
class PageBackdrop;

class BusyButton;

namespace editor {
class ChipGroup;
class CoverClearButton;
class StableCoverImage;
class EditorAppBar;
class PresetPicker;
class TextArea;
class ToggleSwitch;
} // namespace editor

class CharacterCreateSimplePage : public QWidget {
    Q_OBJECT
public:
    static constexpr int narrowBreakpoint = 720;
    // The description the page opens with.
    static QString descriptionTemplate();
    // The cover gradients a save draws from, each a pair of colour texts.
    static QList<QStringList> simpleCoverGradients();

    // The context (and its state) outlives the page.
    explicit CharacterCreateSimplePage(AppContext& context, QWidget* parent = nullptr);
    ~CharacterCreateSimplePage() override;

    bool canSave() const;
    bool isSaving() const { return saving_; }
    bool isWideLayout() const { return wide_; }
    bool hasPickedCover() const { return pickedCover_.has_value(); }
    // Replaces the random draw of the cover gradient (tests): given the count, the index.
    void setGradientChooser(std::function<int(int)> chooser) { chooseGradient_ = std::move(chooser); }

signals:
    // The character was saved: the page shows its confirmation and closes after this.
    void created();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildCoverCard();
    QWidget* buildCompactInfo();
    QWidget* buildForm();
    void refresh();
    void applyWidth();
    void clearCover();
    void handleBack();
    QCoro::Task<void> pickCover();
    QCoro::Task<void> save();

    AppContext& context_;
    std::optional<PickedImageFile> pickedCover_;
    QString coverFileName_ = QStringLiteral("cover.jpg");
    bool saving_ = false;
    bool picking_ = false;
    bool realTime_ = false;
    bool wide_ = true;
    std::function<int(int)> chooseGradient_;

    PageBackdrop* backdrop_ = nullptr;
    editor::EditorAppBar* appBar_ = nullptr;
    QBoxLayout* infoRow_ = nullptr;
    QWidget* coverCard_ = nullptr;
    editor::StableCoverImage* coverPreview_ = nullptr;
    editor::CoverClearButton* coverClear_ = nullptr;
    QLabel* coverCaption_ = nullptr;
    QWidget* infoColumn_ = nullptr;
    QWidget* compactInfo_ = nullptr;
    QLineEdit* nameEdit_ = nullptr;
    editor::ToggleSwitch* realTimeSwitch_ = nullptr;
    editor::PresetPicker* presetPicker_ = nullptr;
    editor::TextArea* description_ = nullptr;
    BusyButton* createButton_ = nullptr;
    TaskScope scope_; // the last member: it ends first
};

} // namespace korvel
