#pragma once

// Building blocks of the pages the profile tab pushes (theme style, model management,
// settings) and of their dialogs: the page frame over the device background, section
// cards, switch and select tiles, themed labels, alert dialog frames and the wait for a
// dialog's answer.

#include "widgets/widget_helpers.h"

#include <QCoro/QCoroTask>

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <exception>
#include <functional>
#include <optional>

class QHBoxLayout;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace korvel {

struct AppContext;
class DialogRoute;
class Navigator;
class PageBackdrop;

namespace editor {
class ToggleSwitch;
}

namespace pages {

// Layout numbers the pages share.
constexpr int appBarHeight = 56;
constexpr int pageSideInset = 16;
constexpr int sectionGap = 14;
constexpr int tileRadius = 18;

enum class Tone { text, muted, accent };

// A plain-text label whose font and colour follow the theme of its place.
class ThemedLabel : public QLabel, public Themed {
    Q_OBJECT
public:
    using StylePick = TextStyle (*)(const AppTheme&);
    ThemedLabel(const QString& text, StylePick style, Tone tone = Tone::text, int weight = 0,
                std::optional<double> size = {}, QWidget* parent = nullptr);
    void setTone(Tone tone);
    // A size in pixels that every restyle keeps (the style's own size otherwise).
    void setPixelSize(int pixels);
    void restyle() override;

private:
    StylePick style_;
    Tone tone_;
    int weight_;
    std::optional<double> size_;
    std::optional<int> pixelSize_;
};

TextStyle titleLarge(const AppTheme& theme);
TextStyle titleMedium(const AppTheme& theme);
TextStyle titleSmall(const AppTheme& theme);
TextStyle bodyMedium(const AppTheme& theme);
TextStyle bodySmall(const AppTheme& theme);
TextStyle bodyLarge(const AppTheme& theme);

// The text form of a failure as the pages show it after their prefix: "Exception: "
// followed by the message.
QString failureText(const std::exception_ptr& error);
// Awaits the work, then tells the user on the page's snack bar how it went: `done`, or
// `failedPrefix` followed by the reason. Nothing shows once the page is gone. Answers
// whether the work succeeded.
QCoro::Task<bool> reportOutcome(QWidget* page, QCoro::Task<void> work, QString done, QString failedPrefix);

// A pushed page: the device background (following the state), a transparent app bar
// with the back button and the title, and a vertical scrolling column. While loading it
// shows only a centred progress indicator.
class SettingsPage : public QWidget {
    Q_OBJECT
public:
    SettingsPage(AppContext& context, const QString& title, QWidget* parent = nullptr);

    QVBoxLayout* column() const { return column_; }
    QScrollArea* scrollArea() const { return scroll_; }
    void setLoading(bool loading);
    bool isLoading() const { return loading_; }
    AppContext& context() const { return context_; }

protected:

private:
    AppContext& context_;
    PageBackdrop* backdrop_ = nullptr;
    QWidget* body_ = nullptr;
    QWidget* progress_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    bool loading_ = false;
};

// A card with a large title, the subtitle and the content below; translucent at the
// palette's card opacity, with a soft shadow except in the minimal style.
class SectionCard : public QFrame {
    Q_OBJECT
public:
    SectionCard(const QString& title, const QString& subtitle, QWidget* content, QWidget* parent = nullptr);
    QLabel* titleLabel() const { return title_; }
    QLabel* subtitleLabel() const { return subtitle_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* title_;
    QLabel* subtitle_;
};

// A rounded soft tile: title, subtitle and a switch at the end. The switch always
// shows the value it was given; a tap reports the other value.
class SwitchTile : public QFrame {
    Q_OBJECT
public:
    SwitchTile(const QString& title, const QString& subtitle, QWidget* parent = nullptr);
    void setValue(bool on);
    bool value() const;
    editor::ToggleSwitch* toggle() const { return switch_; }

signals:
    void changeRequested(bool on);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    editor::ToggleSwitch* switch_;
};

// The same tile with a value text at the end; tappable (with a chevron) only when set so.
class SelectTile : public QAbstractButton {
    Q_OBJECT
public:
    SelectTile(const QString& title, const QString& subtitle, bool tappable, QWidget* parent = nullptr);
    void setValue(const QString& value);
    void setSubtitle(const QString& subtitle);
    QString valueText() const;
    QString subtitleText() const;
    bool isTappable() const { return tappable_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* subtitle_;
    QLabel* value_;
    QLabel* chevron_ = nullptr;
    bool tappable_;
};

// The frame of an alert dialog: the title, the content and a row of actions.
class AlertFrame : public QFrame, public Themed {
    Q_OBJECT
public:
    AlertFrame(const QString& title, QWidget* content, int width = 0, QWidget* parent = nullptr);
    // A right-aligned action; "filled", "text" or "outlined".
    QPushButton* addAction(const QString& text, const QString& variant, const QString& objectName);
    QLabel* titleLabel() const { return title_; }
    void restyle() override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* title_;
    QHBoxLayout* actions_;
};

// Shows the frame as a dialog over the context's window; none without a navigator.
DialogRoute* showDialogFrame(QWidget* context, QWidget* frame);
// Waits for the dialog to close and gives its answer (null when dismissed or gone).
QCoro::Task<QVariant> dialogResult(QPointer<DialogRoute> route);
// Closes the dialog holding the widget with the answer.
void closeDialogOf(QWidget* inside, const QVariant& answer = {});

// The navigator of the widget's window, else the context's.
Navigator* navigatorFor(QWidget* widget, const AppContext& context);

} // namespace pages
} // namespace korvel
