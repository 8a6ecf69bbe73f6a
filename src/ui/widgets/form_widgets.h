#pragma once

// General form widgets shared by every screen: a text shared by several fields, a
// countdown tick, busy buttons, labelled fields, choice chips and expandable sections.
//
// The components hold no state of their own: the screen keeps it and hands each
// component its current values and callbacks through `apply`, after every change.
// An absent callback disables the control it drives.

#include "widgets/widget_helpers.h"

#include <QAbstractButton>
#include <QFrame>
#include <QList>
#include <QObject>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QToolButton>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QTimer;

class QVariantAnimation;

namespace korvel {

class FlowLayout;

// Layout numbers the form widgets share.
namespace form {
constexpr int labelGap = 8;          // between a field's label and its box
constexpr int fieldRadius = 18;      // corner radius of a field's filled box
constexpr int fieldPaddingV = 13;    // text inset of a field, top and bottom
constexpr int fieldPaddingH = 16;    // text inset of a field, left and right
constexpr int fieldMinHeight = 48;   // smallest height of a field box and its buttons
constexpr int iconButtonSize = 40;   // square buttons at a field's end
constexpr int iconSize = 20;         // icons inside those buttons
constexpr int busyRingSize = 18;     // the spinning ring of a busy button
constexpr int chipGap = 8;           // between choice chips, both ways
constexpr int sectionRadius = 18;    // corner radius of an expandable section
} // namespace form

// ---- a text shared by several fields

// The text behind one or more line edits: what is typed in one shows in the others.
class TextController : public QObject {
    Q_OBJECT
public:
    explicit TextController(const QString& text = {}, QObject* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    void clear() { setText(QString()); }
    // The edit follows this text and writes what is typed into it.
    void bind(QLineEdit* edit);

signals:
    void textChanged(const QString& text);

private:
    QString text_;
};

// ---- a countdown's one-second tick, which tests can trigger

class CountdownTicker : public QObject {
    Q_OBJECT
public:
    explicit CountdownTicker(QObject* parent = nullptr);

    // Starts (or restarts) ticking once a second.
    void start(std::function<void()> onTick);
    void stop();
    bool isActive() const;
    // One tick now, as the timer would give it.
    void tick();

private:
    QTimer* timer_;
    std::function<void()> onTick_;
};

// ---- buttons

// A button that can show a small spinning ring in place of its icon.
class BusyButton : public QPushButton {
    Q_OBJECT
public:
    explicit BusyButton(QWidget* parent = nullptr);

    // The label and icon shown while not busy; busy shows the ring before `busyText`.
    void setLook(const QString& text, const QIcon& icon, bool busy, const QString& busyText = {});
    bool isBusy() const { return busy_; }

private:
    void paintRing();

    bool busy_ = false;
    int angle_ = 0;
    QTimer* spin_;
};

// The 40 x 40 show/hide button of a password field.
class PasswordEyeToggle : public QToolButton {
    Q_OBJECT
public:
    explicit PasswordEyeToggle(QWidget* parent = nullptr);
    // `hidden`: the password is hidden now (the button offers to show it).
    void apply(bool hidden, std::function<void()> onPressed);

private:
    std::function<void()> onPressed_;
};

// ---- fields

enum class Keyboard { text, email, number };

// The filled, outline-free box that holds a field's line edit, and its looks.
QFrame* makeFieldBox(QWidget* parent);
void styleFieldBox(QFrame* box, const AppTheme& theme);
// A line edit without frame inside a field box, in the body text style.
void styleFlatEdit(QLineEdit* edit, const AppTheme& theme);
// The input hints of the keyboard kind.
void setKeyboard(QLineEdit* edit, Keyboard keyboard);

// A label in the small title style over a filled field without outline, with an
// optional widget at its end. An obscured field hides its text with "•".
class FormField : public QWidget, public Themed {
    Q_OBJECT
public:
    using Keyboard = korvel::Keyboard;
    FormField(const QString& label, const QString& hint, TextController* controller, Keyboard keyboard = Keyboard::text,
              QWidget* parent = nullptr);

    QLineEdit* edit() const { return edit_; }
    QLabel* label() const { return label_; }
    void setObscured(bool obscured);
    bool isObscured() const;
    // Places a widget at the field's end (the field takes ownership).
    void setSuffix(QWidget* suffix);
    void restyle() override;

private:
    QLabel* label_;
    QLineEdit* edit_;
};

// A title and a wrapping run of choice chips, one selected at most.
class ChoiceGroup : public QWidget {
    Q_OBJECT
public:
    explicit ChoiceGroup(const QString& title, QWidget* parent = nullptr);
    // `onChanged` receives the tapped option, or "" when the selected chip is tapped
    // again and deselecting is allowed.
    void apply(const QString& selected, const QStringList& options, std::function<void(const QString&)> onChanged,
               bool allowDeselect);
    QList<QPushButton*> chips() const { return chips_; }
    QPushButton* chip(const QString& option) const;
    QLabel* title() const { return title_; }

private:
    void tapped(const QString& option);

    QLabel* title_;
    FlowLayout* flow_;
    QList<QPushButton*> chips_;
    QStringList options_;
    QString selected_;
    bool allowDeselect_ = false;
    std::function<void(const QString&)> onChanged_;
};

// A translucent box whose header row folds its child in and out.
class ExpandableSection : public QFrame, public Themed {
    Q_OBJECT
public:
    // The chevron turns half a turn over this time when the section opens (and back).
    static constexpr int chevronTurnMs = 180;

    ExpandableSection(const QString& title, QWidget* child, QWidget* parent = nullptr);
    void apply(const QString& subtitle, bool expanded, std::function<void()> onToggle);
    QAbstractButton* header() const { return header_; }
    QLabel* title() const { return title_; }
    QLabel* subtitle() const { return subtitle_; }
    bool isExpanded() const { return expanded_; }
    // The title's text style (the small title style unless set) and weight.
    void setTitleStyle(TextStyle TextTheme::*style, int weight);
    // The chevron's turn: 0 folded, 0.5 (half a turn) open; between while it turns.
    double chevronTurn() const;
    QVariantAnimation* chevronAnimation() const { return turn_; }
    void restyle() override;

private:
    QAbstractButton* header_;
    QLabel* title_;
    QLabel* subtitle_;
    QWidget* chevron_;
    QVariantAnimation* turn_;
    QWidget* child_;
    bool expanded_ = false;
    bool applied_ = false;
    TextStyle TextTheme::*titleStyle_ = &TextTheme::titleSmall;
    int titleWeight_ = 700;
    std::function<void()> onToggle_;
};

// An expandable section holding a choice group that allows deselecting.
class ExpandableChoiceGroup : public QWidget {
    Q_OBJECT
public:
    explicit ExpandableChoiceGroup(const QString& title, QWidget* parent = nullptr);
    void apply(const QString& selected, const QStringList& options, bool expanded, std::function<void()> onToggle,
               std::function<void(const QString&)> onChanged);
    ExpandableSection* section() const { return section_; }
    ChoiceGroup* group() const { return group_; }

private:
    ExpandableSection* section_;
    ChoiceGroup* group_;
};

} // namespace korvel
