#pragma once

#include "async/task_scope.h"

// The launch PIN lock: shown instead of everything else while the state is locked. It
// asks for the device's 4-digit PIN and unlocks through the state with the PIN's hash;
// once unlocked, the frame removes the page. It offers nothing else.

#include <QCoro/QCoroTask>

#include <QString>
#include <QWidget>

#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;

namespace korvel {

struct AppContext;
class AppState;

class PrivacyLockScreen : public QWidget {
    Q_OBJECT
public:
    // The context (and its state) outlives the page.
    explicit PrivacyLockScreen(AppContext& context, QWidget* parent = nullptr);

    QString errorText() const { return errorText_; }
    bool isChecking() const { return checking_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    QCoro::Task<void> submit();

    AppContext* context_;
    AppState* state_;
    QString errorText_;
    bool checking_ = false;

    QLabel* title_ = nullptr;
    QLabel* prompt_ = nullptr;
    QLabel* fieldLabel_ = nullptr;
    QLineEdit* pinEdit_ = nullptr;
    QLabel* error_ = nullptr;
    QLabel* wait_ = nullptr;
    QPushButton* unlockButton_ = nullptr;

    // The page's own work; the last member, so it ends first.
    TaskScope scope_;
};

} // namespace korvel
