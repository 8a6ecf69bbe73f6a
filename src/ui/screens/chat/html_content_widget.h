#pragma once

// A character's HTML opening shown in the embedded web view, with a bridge script that
// turns clicks on marked elements into actions for the host. The page is untrusted: it
// runs in a sandboxed, off-the-record view that stays on the card, and an action counts
// only when it follows a real click or key press of the user inside the view.

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QWidget>

#include <functional>

namespace korvel {

class HtmlView;

class HtmlContentWidget : public QWidget {
    Q_OBJECT
public:
    // Receives every accepted action: its type and its content (empty when there is none).
    using ActionCallback = std::function<void(const QString& type, const QString& content)>;

    // How long after the user's click or key press an action is still taken, and how
    // many actions one gesture may carry.
    static constexpr qint64 gestureWindowMs = 1000;

    HtmlContentWidget(QString html, ActionCallback onAction, qreal height, QWidget* parent = nullptr);
    ~HtmlContentWidget() override;

    // The page text for an opening: a whole page as it is, a fragment inside a wrapper.
    static QString wrapHtml(const QString& text);
    // The script evaluated in the bridge's world after every load.
    static const QString& bridgeScript();
    // Whether the view lets the page reach `url`: http(s) and web sockets to public
    // hosts, data and blob contents; never files, resources, other schemes, loopback or
    // private addresses.
    static bool allowsRequest(const QUrl& url);

    QString html() const { return html_; }
    qreal viewHeight() const { return height_; }

    // The live web view; none when the engine is missing or a newer view replaced it.
    HtmlView* view() const;

    // A monotonic clock in milliseconds for the gesture window (tests drive their own).
    void setClock(std::function<qint64()> clock);

signals:
    // Every call the bridge makes, accepted or not.
    void hostCalled(const QString& name, const QVariantList& args);
    // An action the page sent that was dropped because no fresh user gesture backed it.
    void actionRefused(const QString& type);
    void loadFinished(bool ok);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void handleHostCall(const QString& name, const QVariantList& args);
    void handleAction(const QVariantList& args);
    void handleHeight(const QVariantList& args);
    void openLink(const QUrl& url);
    bool takeGesture();

    QString html_;
    ActionCallback onAction_;
    qreal height_;
    QPointer<QWidget> viewWidget_;
    QPointer<QWidget> inputWidget_;
    HtmlView* view_ = nullptr;
    std::function<qint64()> clock_;
    qint64 gestureAt_ = 0;
    bool gestureOpen_ = false;
};

} // namespace korvel
