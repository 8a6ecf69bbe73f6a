#pragma once

// The building blocks of the sign-in page, its registration steps and its password
// reset dialog. Used only by the sources in this folder.
//
// The components hold no state of their own: the page keeps it and hands each
// component its current values and callbacks through `apply`, after every change.
// An absent callback disables the control it drives.

#include "utils/json.h"

#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QToolButton>
#include <QWidget>

#include <exception>
#include <functional>

class QLabel;
class QLineEdit;
class QTimer;
class QVBoxLayout;

namespace korvel {

class FlowLayout;

namespace auth {

// ---- texts and checks shared by the sign-in sources

// The text form of a failure: "Exception: " followed by the message.
QString errorTextForm(const std::exception_ptr& error);
// The user-facing text of a failure: a quoted "message" field in the text wins, then
// network trouble gives one fixed text, else the first "Exception: " is removed.
QString normalizeError(const QString& textForm);
QString normalizeError(const std::exception_ptr& error);
// The whole text is one address with one "@" and a dot in the domain.
bool isValidEmail(const QString& text);
// Trimmed and lower-cased.
QString normalizedEmail(const QString& text);
// "cooldown_seconds" of a code answer, cut to an integer; 60 when missing or not a
// number. Not bounded.
int cooldownSecondsOf(const Json& answer);

// ---- theming

// A component that sets colours of its own from the theme of its place in the tree.
// The page calls restyleTree after it builds its widgets and after each theme change.
class Themed {
public:
    virtual ~Themed() = default;
    virtual void restyle() = 0;
};
// Restyles every themed widget under the root (the root included), then repaints.
void restyleTree(QWidget* root);
// Sets the widget's own style sheet unless it already has that one (a new sheet
// re-polishes the widget and everything below it).
void setStyleSheetIfChanged(QWidget* widget, const QString& styleSheet);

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

// A label in the small title style over a filled field without outline, with an
// optional widget at its end. An obscured field hides its text with "•".
class FormField : public QWidget, public Themed {
    Q_OBJECT
public:
    enum class Keyboard { text, email, number };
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

// One of the two mode pills of the sign-in page.
class ModeChip : public QAbstractButton {
    Q_OBJECT
public:
    explicit ModeChip(const QString& label, QWidget* parent = nullptr);
    void apply(bool selected, std::function<void()> onTap);
    bool isSelected() const { return selected_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool selected_ = false;
    std::function<void()> onTap_;
};

// ---- registration components

// A box on the soft surface with a bold title over its child.
class AuthSection : public QFrame, public Themed {
    Q_OBJECT
public:
    AuthSection(const QString& title, QWidget* child, QWidget* parent = nullptr);
    QLabel* title() const { return title_; }
    void restyle() override;

private:
    QLabel* title_;
};

// One box of the step header.
class RegisterStepBox : public QWidget {
    Q_OBJECT
public:
    RegisterStepBox(int index, const QString& label, const QString& iconName, QWidget* parent = nullptr);
    void apply(int currentStep);

    bool isDone() const { return index_ < current_; }
    bool isCurrent() const { return index_ == current_; }
    QString label() const { return label_; }
    // The glyph shown before the label: a check mark once the step is done.
    QString glyphName() const;
    QColor fillColor() const;
    QColor borderColor() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int index_;
    int current_ = 0;
    QString label_;
    QString iconName_;
};

// The three steps "基础信息", "个人资料", "主题选择" in a row.
class RegisterStepHeader : public QWidget {
    Q_OBJECT
public:
    explicit RegisterStepHeader(QWidget* parent = nullptr);
    void apply(int currentStep);
    RegisterStepBox* box(int index) const { return boxes_.value(index); }

private:
    QList<RegisterStepBox*> boxes_;
};

// The e-mail field of registration step 1, or its code field once a code was sent
// (when the service asks for one), with the send or resend button.
class EmailVerificationField : public QWidget, public Themed {
    Q_OBJECT
public:
    struct Props {
        bool sending = false;
        int cooldownSeconds = 0;
        bool verificationEnabled = false;
        bool codeSent = false;
        std::function<void()> onSend;
        std::function<void()> onResend;
    };
    // `onEmailEdited` receives every edit typed into the e-mail field.
    EmailVerificationField(TextController* email, TextController* code, std::function<void(const QString&)> onEmailEdited,
                           QWidget* parent = nullptr);
    void apply(Props props);

    bool isCodeEntry() const { return props_.verificationEnabled && props_.codeSent; }
    QLabel* label() const { return label_; }
    QLabel* sentTo() const { return sentTo_; }
    QLineEdit* emailEdit() const { return emailEdit_; }
    QLineEdit* codeEdit() const { return codeEdit_; }
    BusyButton* sendButton() const { return send_; }
    QPushButton* resendButton() const { return resend_; }
    void restyle() override;

private:
    TextController* email_;
    Props props_;
    QLabel* label_;
    QLabel* sentTo_;
    QLineEdit* emailEdit_;
    QLineEdit* codeEdit_;
    BusyButton* send_;
    QPushButton* resend_;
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
    ExpandableSection(const QString& title, QWidget* child, QWidget* parent = nullptr);
    void apply(const QString& subtitle, bool expanded, std::function<void()> onToggle);
    QAbstractButton* header() const { return header_; }
    QLabel* subtitle() const { return subtitle_; }
    bool isExpanded() const { return expanded_; }
    void restyle() override;

private:
    QAbstractButton* header_;
    QLabel* title_;
    QLabel* subtitle_;
    QLabel* chevron_;
    QWidget* child_;
    bool expanded_ = false;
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

// A theme choice of registration step 3: a gradient swatch, title, description.
class RegisterThemeCard : public QAbstractButton, public Themed {
    Q_OBJECT
public:
    RegisterThemeCard(const QString& key, const QString& title, const QString& description, QList<QColor> swatch,
                      QWidget* parent = nullptr);
    void apply(bool selected, std::function<void()> onTap);
    QString key() const { return key_; }
    QString title() const { return title_; }
    bool isSelected() const { return selected_; }
    QColor fillColor() const;
    QColor borderColor() const;
    bool hasShadow() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void restyle() override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void updateShadow();

    QString key_;
    QString title_;
    QString description_;
    QList<QColor> swatch_;
    bool selected_ = false;
    std::function<void()> onTap_;
};

} // namespace auth
} // namespace korvel
