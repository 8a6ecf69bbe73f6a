#pragma once

// The web engine side of the HTML view: an off-the-record profile shared by the views,
// the card scheme that serves each view its page, and a page that keeps to its card.

#include "screens/chat/html_view_engine.h"

#include <QHash>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

class QWebChannel;
class QWebEngineProfile;

namespace korvel {

// Serves each live view's page at the root of its own card host; nothing else.
class CardSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void setPage(const QString& host, const QByteArray& page) { pages_.insert(host, page); }
    void removePage(const QString& host) { pages_.remove(host); }
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    QHash<QString, QByteArray> pages_;
};

// Asks the client's rule about every request of one page; the page's own card address
// always passes.
class CardRequestInterceptor : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
public:
    CardRequestInterceptor(QUrl card, std::function<bool(const QUrl&)> allow, QObject* parent)
        : QWebEngineUrlRequestInterceptor(parent), card_(std::move(card)), allow_(std::move(allow))
    {
    }
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

private:
    QUrl card_;
    std::function<bool(const QUrl&)> allow_;
};

// Asks the live view's rule about every request of the profile, the ones no page makes
// included (dedicated, shared and service workers); with no live view nothing passes.
class ProfileRequestInterceptor : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
public:
    ProfileRequestInterceptor(std::function<bool(const QUrl&)> allow, QObject* parent)
        : QWebEngineUrlRequestInterceptor(parent), allow_(std::move(allow))
    {
    }
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

private:
    std::function<bool(const QUrl&)> allow_;
};

// Calls from the bridge's script world arrive here through the web channel.
class BridgeHostObject : public QObject {
    Q_OBJECT
public:
    BridgeHostObject(std::function<void(const QString&, const QVariantList&)> call, QObject* parent)
        : QObject(parent), call_(std::move(call))
    {
    }
    Q_INVOKABLE void callHandler(const QString& name, const QVariantList& args);

private:
    std::function<void(const QString&, const QVariantList&)> call_;
};

// A page that stays on its card: no navigation elsewhere, no new windows, no local
// files, every permission refused. A user's link that asks for a new window opens in
// the system browser like any other link the user clicks.
class CardPage : public QWebEnginePage {
    Q_OBJECT
public:
    CardPage(QWebEngineProfile* profile, QUrl card, std::function<void(const QUrl&)> linkClicked,
             std::pair<QString, QString> proxyCredentials, QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    QStringList chooseFiles(FileSelectionMode mode, const QStringList& oldFiles,
                            const QStringList& acceptedMimeTypes) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}
    // A card opens no dialog in the client: alert does nothing, confirm answers false
    // and prompt null, whatever the page loops on.
    void javaScriptAlert(const QUrl&, const QString&) override {}
    bool javaScriptConfirm(const QUrl&, const QString&) override { return false; }
    bool javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) override { return false; }

private:
    QUrl card_;
    std::function<void(const QUrl&)> linkClicked_;
};

class WebHtmlView : public QWebEngineView, public HtmlView {
    Q_OBJECT
public:
    WebHtmlView(QWebEngineProfile* profile, CardSchemeHandler* scheme, HtmlViewRequest request, QWidget* parent);
    ~WebHtmlView() override;

    QWidget* widget() override { return this; }
    QWidget* inputWidget() override;
    QUrl cardAddress() const override { return card_; }
    QUrl currentAddress() const override;
    void runPageScript(const QString& script, std::function<void(const QVariant&)> done) override;
    void runBridgeScript(const QString& script, std::function<void(const QVariant&)> done) override;
    qint64 rendererMemoryBytes() const override;
    qint64 rendererProcessId() const override;
    // The view's rule: its own card document, and what the client allows.
    bool allowsRequest(const QUrl& url) const;

private:
    QPointer<CardSchemeHandler> scheme_;
    QString host_;
    QUrl card_;
    HtmlViewRequest request_;
};

class WebHtmlViewEngine : public HtmlViewEngine {
public:
    WebHtmlViewEngine();
    QString cardScheme() const override;
    void start() override { profile(); }
    HtmlView* createView(HtmlViewRequest request, QWidget* parent) override;

private:
    QWebEngineProfile* profile();

    QPointer<QWebEngineProfile> profile_;
    QPointer<CardSchemeHandler> scheme_;
    QPointer<WebHtmlView> live_;
};

} // namespace korvel
