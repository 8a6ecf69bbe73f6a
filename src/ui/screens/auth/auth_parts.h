#pragma once

// The building blocks of the sign-in page, its registration steps and its password
// reset dialog. Used only by the sources in this folder.
//
// The components hold no state of their own: the page keeps it and hands each
// component its current values and callbacks through `apply`, after every change.
// An absent callback disables the control it drives.

#include "utils/json.h"
#include "widgets/form_widgets.h"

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

// ---- sign-in components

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
