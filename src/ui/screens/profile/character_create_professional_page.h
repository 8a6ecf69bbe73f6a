#pragma once

// The full character editor: a pushed page in three steps ("基础信息", "角色设定",
// "模型参数"). Without a character it creates one for the signed-in user; with one it
// edits it. It keeps all editing state, checks the required fields per step, uploads a
// newly picked cover and saves through AppState; on success it shows a short
// confirmation, reports the saved character through `saved` and closes.

#include "app/image_picker.h"
#include "async/task_scope.h"
#include "models/character.h"
#include "models/prompt_preset.h"

#include <QCoro/QCoroTask>

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSlider;
class QVBoxLayout;

namespace korvel {

struct AppContext;
class PageBackdrop;
class TagInput;

class BusyButton;

namespace editor {
class ChipGroup;
class CoverClearButton;
class StableCoverImage;
class EditorAppBar;
class PresetPicker;
class SectionCard;
class SwitchRow;
class TextArea;
} // namespace editor

// One cell of the editor's step header: an icon over a one-line label.
class EditorStepCell : public QAbstractButton {
    Q_OBJECT
public:
    EditorStepCell(int index, const QString& label, char32_t icon, QWidget* parent = nullptr);
    void setCurrentStep(int step);
    bool isCurrent() const { return index_ == current_; }
    bool isDone() const { return index_ < current_; }
    // The glyph drawn: a check mark once the step is done.
    char32_t shownGlyph() const { return isDone() ? char32_t(57452) : icon_; }
    QSize sizeHint() const override { return {120, 64}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int index_;
    int current_ = 0;
    QString label_;
    char32_t icon_;
};

class CharacterCreateProfessionalPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int narrowBreakpoint = 720;

    // The context (and its state) outlives the page. No character: create a new one.
    explicit CharacterCreateProfessionalPage(AppContext& context, std::optional<Character> character = std::nullopt,
                                             QWidget* parent = nullptr);
    ~CharacterCreateProfessionalPage() override;

    bool isEditing() const { return character_.has_value(); }
    int step() const { return step_; }
    bool isSaving() const { return saving_; }
    // The label of the first missing required field of a step, or "" when none is.
    QString firstMissingForStep(int step) const;
    // The first missing label of step 0's four fields and then the prompt texts.
    QString firstMissingRequired() const;
    bool canSave() const { return firstMissingRequired().isEmpty(); }
    // The cover text: the stored address, "local-preview://" and the picked file's name,
    // or "" after clearing.
    QString coverText() const { return coverText_; }
    bool hasPickedCover() const { return pickedCover_.has_value(); }
    QString selectedCategory() const { return selectedCategory_; }
    QStringList selectedTags() const { return selectedTags_; }
    // The category options offered: every section option and the chosen category,
    // trimmed, once each, sorted by UTF-16 code units.
    QStringList categoryOptions() const;

    void goToStep(int step);

signals:
    // The save succeeded: the page shows its confirmation and closes after this.
    void saved(const Character& character);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct PromptDraft {
        QString role;
        editor::TextArea* area = nullptr;
        QWidget* block = nullptr;
        QComboBox* roleBox = nullptr;
        std::optional<CharacterPromptMessage> toMessage() const;
    };

    QWidget* buildBasicInfoCard();
    QWidget* buildPromptCard();
    QWidget* buildModelParamsCard();
    QWidget* buildBottomActions();
    void addDraft(const QString& role, const QString& text);
    void removeDraft(editor::TextArea* area);
    void refresh();
    void refreshCover();
    void refreshDrafts();
    void refreshModelParams();
    void applyWidth();
    void restyle();
    void handleNextStep();
    void handleBack();
    void clearCover();
    QList<CharacterPromptMessage> currentPromptMessages() const;

    QCoro::Task<void> pickCover();
    QCoro::Task<void> save();

    AppContext& context_;
    std::optional<Character> character_;

    // Editing state (texts live in their fields).
    QStringList selectedTags_;
    QString coverText_;
    std::optional<PickedImageFile> pickedCover_;
    QString coverFileName_ = QStringLiteral("cover.jpg");
    QString selectedCategory_;
    bool showInCommunity_ = true;
    bool communityBlur_ = false;
    double temperature_ = 0.8;
    int maxTokens_ = 16384;
    double topP_ = 1.0;
    bool humanizedReply_ = false;
    bool realTime_ = false;
    int maxInputMessages_ = 10;
    double presencePenalty_ = 0;
    double frequencyPenalty_ = 0;
    QStringList gradient_{QStringLiteral("#FFE5F0"), QStringLiteral("#F4E8F8")};
    bool saving_ = false;
    bool picking_ = false;
    int step_ = 0;
    QList<PromptDraft> drafts_;
    bool restyling_ = false;

    // Widgets.
    PageBackdrop* backdrop_ = nullptr;
    editor::EditorAppBar* appBar_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QLabel* headline_ = nullptr;
    QList<EditorStepCell*> stepCells_;
    QList<QWidget*> cards_;
    // Step 0.
    QAbstractButton* coverBox_ = nullptr;
    editor::StableCoverImage* coverPreview_ = nullptr;
    editor::CoverClearButton* coverClear_ = nullptr;
    QLabel* coverCaption_ = nullptr;
    QLineEdit* nameEdit_ = nullptr;
    QLineEdit* subtitleEdit_ = nullptr;
    QWidget* categoryField_ = nullptr;
    editor::ChipGroup* categoryChips_ = nullptr;
    TagInput* tagInput_ = nullptr;
    editor::TextArea* description_ = nullptr;
    editor::SwitchRow* communitySwitch_ = nullptr;
    editor::SwitchRow* blurSwitch_ = nullptr;
    // Step 1.
    editor::PresetPicker* presetPicker_ = nullptr;
    QVBoxLayout* draftColumn_ = nullptr;
    editor::TextArea* opening_ = nullptr;
    // Step 2.
    editor::SwitchRow* humanizedSwitch_ = nullptr;
    editor::SwitchRow* realTimeSwitch_ = nullptr;
    editor::ChipGroup* historyChips_ = nullptr;
    editor::ChipGroup* tokenChips_ = nullptr;
    struct SliderRow {
        QSlider* slider = nullptr;
        QLabel* value = nullptr;
        double min = 0;
        double max = 1;
        int steps = 1;
        double* field = nullptr;
    };
    QList<SliderRow> sliders_;
    // Bottom.
    QPushButton* previousButton_ = nullptr;
    BusyButton* primaryButton_ = nullptr;
    QLabel* missingHint_ = nullptr;
    TaskScope scope_; // the last member: it ends first
};

} // namespace korvel
