#pragma once

// Building blocks shared by the two character editors: texts and checks, the cover
// gradient and preview, the page's app bar, section cards, switch rows, text areas and
// chip groups. Used only by the sources in this folder.

#include "app/image_picker.h"
#include "async/task_scope.h"
#include "models/prompt_preset.h"
#include "theme/app_icons.h"

#include <QCoro/QCoroTask>

#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QAction;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace korvel {

class AppState;
class CachedCoverImage;
class FlowLayout;

namespace editor {

// ---- texts and checks

// The user-facing text of a failed save: a quoted "message" field in the text form
// wins (trimmed, when not blank), else the text without its first "Exception: ",
// trimmed, else the fallback.
QString normalizeSaveError(const QString& textForm, const QString& fallback);
QString normalizeSaveError(const std::exception_ptr& error, const QString& fallback);
// The longest start of the text that holds at most `maxUnits` UTF-16 code units and
// ends on a boundary between user-perceived characters, so that no surrogate pair or
// combining sequence is split.
QString cutAtCharacterBoundary(const QString& text, int maxUnits);
// The subtitle the simple editor makes of a description: the text itself when it is at
// most 30 code units, else its first 30 (cut at a character boundary) and "...".
QString subtitleFromDescription(const QString& description);
// The list without repeats, each first occurrence kept in place (exact comparison).
QStringList mergeDistinct(const QStringList& items);
// The two colours of a cover gradient: the default pink pair when fewer than two
// colour texts are given; each text loses its first "#" and is read as hexadecimal
// digits after a fully opaque alpha (a text that is no such number draws grey).
QList<QColor> coverGradientColors(const QStringList& colorTexts);
// Caps the edit's text at `maxUnits` while typing or pasting (cut at a character
// boundary).
void limitLength(QLineEdit* edit, int maxUnits);

// Colour roles of plain labels; the page colours them from its theme in restyle().
enum class TextRole { normal, muted, hint, primary, white };
QLabel* roleLabel(const QString& text, TextRole role, int pixelSize, int weight, QWidget* parent);
// An icon-font glyph (or a standard glyph) drawn in a role colour on a button or an
// action; restyleRoleLabels draws it again in the theme of the moment.
void setRoleIcon(QAbstractButton* button, char32_t glyph, TextRole role);
void setRoleIcon(QAbstractButton* button, StandardGlyph glyph, TextRole role);
void setRoleIcon(QAction* action, char32_t glyph, TextRole role, QWidget* themed);
// Gives every role label and role icon under the root its colour in the root's theme.
void restyleRoleLabels(QWidget* root);

// ---- cover picking

// Asks the picker for a cover picture. Nothing when the dialog is cancelled, the file is
// empty, or `page` went meanwhile; a file that is no usable picture is refused with a
// message on the page.
QCoro::Task<std::optional<PickedImageFile>> pickCoverFile(QPointer<QWidget> page,
                                                          std::shared_ptr<ImageFilePicker> picker);
// The upload name of a picked cover ("cover.jpg" when the file has none).
QString coverFileNameOf(const PickedImageFile& picked);

// The tappable cover box: a rounded outline, in the accent colour once a cover is set.
class CoverButton : public QAbstractButton {
    Q_OBJECT
public:
    CoverButton(double radius, QWidget* parent = nullptr);
    void setMarked(bool marked);
    bool isMarked() const { return marked_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double radius_;
    bool marked_ = false;
};

// Clips its children to rounded corners and lets clicks through to the cover box;
// children with the "fillsClip" property follow its size.
class RoundedClip : public QWidget {
    Q_OBJECT
public:
    RoundedClip(double radius, QWidget* parent = nullptr);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    double radius_;
};

// ---- prompt presets

// Loads the prompt presets once the page is up (after the current event), in the page's
// scope; `loaded` runs after a load that succeeded while the page is still open. A
// failed load offers none.
void loadPresetsLater(QWidget* page, TaskScope& scope, AppState* state, std::function<void()> loaded = {});

// The preset chips above a prompt: single-choice presets (at most one chosen, tapping it
// again clears it) and multi-choice ones, each under its heading. Hidden without presets.
class PresetPicker : public QWidget {
    Q_OBJECT
public:
    explicit PresetPicker(int bottomMargin, QWidget* parent = nullptr);
    // Shows the active ones of the presets (the chips are rebuilt only when they changed)
    // with the current choice.
    void setPresets(const QList<PromptPreset>& presets);
    // Whether any preset is chosen.
    bool hasChoice() const { return singleId_.has_value() || !multiIds_.isEmpty(); }
    // The chosen presets among `presets` that have content, in their order.
    QList<PromptPreset> chosenWithContent(const QList<PromptPreset>& presets) const;

signals:
    // The user changed the choice.
    void choiceChanged();

private:
    void showChoice();

    QVBoxLayout* slot_;
    QList<PromptPreset> shown_;
    std::optional<qint64> singleId_;
    QSet<qint64> multiIds_;
};

// ---- cover pictures

// A box filled with the cover gradient from the top-left to the bottom-right corner.
class CoverGradientView : public QWidget {
    Q_OBJECT
public:
    explicit CoverGradientView(const QStringList& colors, QWidget* parent = nullptr);
    void setColors(const QStringList& colors);
    QList<QColor> drawnColors() const { return coverGradientColors(colors_); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList colors_;
};

// The editors' cover preview: a picked picture when there is one, else the stored
// cover address loaded through the shared image loader, else the gradient (which also
// shows while the address loads and when it fails). Changing only the gradient or
// setting the same address again never reloads the picture, so typing elsewhere on
// the page never makes the cover flicker.
class StableCoverImage : public QWidget {
    Q_OBJECT
public:
    enum class Shown { gradient, picked, loaded };
    explicit StableCoverImage(QWidget* parent = nullptr);
    // `picked`: the picked file's decoded picture (null when none or not decodable);
    // `coverUrl`: the stored address ("local-preview://" texts are no address).
    void setSource(const QImage& picked, const QString& coverUrl, const QStringList& gradient);
    Shown shown() const;
    QString loadingUrl() const { return url_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QImage picked_;
    QString url_;
    CoverGradientView* gradient_;
    QPointer<CachedCoverImage> remote_;
};

// ---- page frame

// The transparent app bar of a pushed editor page: the back button and the title.
class EditorAppBar : public QWidget {
    Q_OBJECT
public:
    EditorAppBar(const QString& title, QWidget* parent = nullptr);
    QAbstractButton* backButton() const { return back_; }
    QLabel* title() const { return title_; }

signals:
    void backPressed();

private:
    QAbstractButton* back_;
    QLabel* title_;
};

// A full-width translucent card: an icon tile, the title over the muted subtitle, and
// the content below.
class SectionCard : public QFrame {
    Q_OBJECT
public:
    SectionCard(char32_t icon, const QString& title, const QString& subtitle, QWidget* content,
                QWidget* parent = nullptr);
    QLabel* title() const { return title_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    char32_t icon_;
    QLabel* title_;
};

// A sliding on/off switch drawn in the theme's switch look.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {46, 26}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A switch row with icon, title and subtitle inside a soft rounded box.
class SwitchRow : public QFrame {
    Q_OBJECT
public:
    SwitchRow(char32_t icon, const QString& title, const QString& subtitle, QWidget* parent = nullptr);
    ToggleSwitch* toggle() const { return switch_; }
    // Sets the shown value without reporting it.
    void setValue(bool on);

signals:
    void toggled(bool on);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    char32_t icon_;
    ToggleSwitch* switch_;
};

// A labelled multi-line text field with a glyph at its top left, between `minLines`
// and `maxLines` lines tall.
class TextArea : public QWidget {
    Q_OBJECT
public:
    TextArea(const QString& label, const QString& hint, char32_t glyph, QWidget* parent = nullptr);
    QPlainTextEdit* edit() const { return edit_; }
    QLabel* label() const { return label_; }
    void setLines(int minLines, int maxLines);
    QString text() const;
    void setText(const QString& text);

signals:
    void textChanged(const QString& text);

private:
    QLabel* label_;
    QPlainTextEdit* edit_;
    int minLines_ = 5;
    int maxLines_ = 8;
};

// A labelled single-line field with a glyph in front.
class LineField : public QWidget {
    Q_OBJECT
public:
    LineField(const QString& label, const QString& hint, char32_t glyph, int maxUnits, QWidget* parent = nullptr);
    QLineEdit* edit() const { return edit_; }
    QLabel* label() const { return label_; }

private:
    QLabel* label_;
    QLineEdit* edit_;
};

// A wrapping run of chips. In choice mode at most one is selected and tapping the
// selected one reports it again (the owner decides whether that deselects); the owner
// sets the selection after each report.
class ChipGroup : public QWidget {
    Q_OBJECT
public:
    explicit ChipGroup(int spacing = 8, int fontSize = 0, QWidget* parent = nullptr);
    // Rebuilds the chips when the labels changed.
    void setOptions(const QStringList& labels);
    void setSelected(const QList<bool>& selected);
    QList<QPushButton*> chips() const { return chips_; }
    QStringList options() const { return labels_; }

signals:
    void tapped(int index);

private:
    // The selected chips take the accent look of the community's filter chips: an
    // accent tint, an accent border and a bold accent label.
    void restyle();

    FlowLayout* flow_;
    int fontSize_;
    QStringList labels_;
    QList<QPushButton*> chips_;
};

// The tappable caption strip and round clear button laid over a cover preview.
class CoverClearButton : public QAbstractButton {
    Q_OBJECT
public:
    CoverClearButton(int glyphSize, int padding, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int glyphSize_;
    int padding_;
};

} // namespace editor
} // namespace korvel
