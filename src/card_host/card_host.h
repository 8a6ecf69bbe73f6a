#pragma once

// The card host's side of the channel: one window per card view, each holding the web
// engine's view, shown off screen until the client embeds it in its own window.

#include "services/card_host_channel.h"

#include <QColor>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRegion>
#include <QSemaphore>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace korvel {

class HtmlView;
class WebHtmlViewEngine;

// A card's window in the host: what the client's window shows beneath the card, the
// card's placeholder over it until the page has drawn, and the web view over both.
class HostCardWindow final : public QWidget {
public:
    HostCardWindow();
    void setBackdrop(QImage backdrop);
    void setPlaceholder(QColor colour);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage backdrop_;
    QColor placeholder_;
};

class CardHost final : public QObject {
    Q_OBJECT
public:
    CardHost(int in, int out);
    ~CardHost() override;
    // Checks that web views can be shown here, tells the client, then starts the engine.
    void start();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class Verdict { pending, allowed, refused };
    struct View {
        QPointer<HostCardWindow> window;
        HtmlView* view = nullptr;
        QPointer<QWidget> viewWidget;
        QHash<QString, Verdict> hosts;
        qint64 pid = -1;
        qint64 memory = -2;
        // The client was told of the window (once its backdrop came).
        bool announced = false;
    };

    void readInput(int in);
    void received(const QByteArray& chunk);
    void handle(const QByteArray& payload);
    void send(const QByteArray& frame);
    void fail(const char* why);
    void createView(quint32 id, const QByteArray& page, const QString& bridge, const QString& user,
                    const QString& password, QSize size);
    void closeView(quint32 id);
    bool allowRequest(quint32 id, const QUrl& url);
    void reportRenderers();
    View* find(quint32 id);

    int out_;
    cardhost::FrameReader reader_{cardhost::maxRequestBytes};
    std::shared_ptr<QSemaphore> credit_;
    std::unique_ptr<WebHtmlViewEngine> engine_;
    QString unavailable_;
    QHash<quint32, View> views_;
    QTimer renderers_;
    bool failed_ = false;
};

} // namespace korvel
