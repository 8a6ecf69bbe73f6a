// The message page: real-looking replies drawn by the message views in bubbles, at a
// phone width and a desktop width. Pictures come from the gallery's fake service: one
// loads, one fails.

#include "gallery.h"

#include "support/message_corpus.h"
#include "support/state_fixture.h"

#include "message_views/markdown_message.h"
#include "services/image_loader.h"
#include "theme/app_theme.h"
#include "widgets/panels.h"

#include <QBuffer>
#include <QDir>
#include <QLinearGradient>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace korvel::gallery {

namespace {

// Draws chat messages in bubbles and hands the finished pages to the gallery. A page first
// registers picture answers on the fake service, then installs its own loader, and only then
// builds messages, so requests find both ready. Painting the page off screen starts the requests.
// The corpus page waits for them to end, while the limits page holds its one picture back for good
// and is taken with the request still open.
QByteArray picturePng()
{
    // A new QImage has undefined pixels; the gradient fill covers the whole rectangle, so none of
    // them reach the PNG.
    QImage image(480, 300, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, 300);
    sky.setColorAt(0, QColor(0x36, 0x4F, 0x7A));
    sky.setColorAt(1, QColor(0xE8, 0xA8, 0x7C));
    painter.fillRect(image.rect(), sky);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x2B, 0x2D, 0x42));
    painter.drawRect(QRectF(220, 90, 40, 170));
    painter.setBrush(QColor(0xFF, 0xE0, 0x8A));
    painter.drawEllipse(QPointF(240, 80), 18, 18);
    painter.setBrush(QColor(0x1D, 0x35, 0x57));
    painter.drawRect(QRectF(0, 250, 480, 50));
    // Painting ends before the image is encoded, so the painter no longer holds the image when
    // save() reads it.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A chat bubble around one message.
class Bubble : public QWidget {
public:
    // The flag only picks the colours; side and width are set by the page that adds the bubble.
    // The layout takes the content as a child of the bubble.
    Bubble(QWidget* content, bool isUser) : isUser_(isUser)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(16, 14, 16, 14);
        layout->addWidget(content);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const auto theme = AppTheme::of(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        QPainterPath path;
        // The half-pixel inset centres the 1-pixel border on pixel rows: in a bubble 100 wide the
        // path runs from 0.5 to 99.5, so the stroke covers 0 to 100 and is not clipped.
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
        painter.fillPath(path, isUser_ ? theme->palette.userBubble : theme->palette.assistantBubble);
        painter.setPen(QPen(isUser_ ? theme->palette.userBubbleBorder : theme->palette.assistantBubbleBorder, 1));
        painter.drawPath(path);
    }

private:
    bool isUser_;
};

// A picture loader of the page's own over a fresh cache folder, installed with the
// gallery's context.
ImageLoader* installLoader(GalleryScope& scope, QWidget* page, const QString& folder)
{
    // Folder name and theme key keep the pages' caches apart. The folder is emptied first, because
    // a picture left from an earlier run could be shown without a request, and the failing or
    // pending state would be lost.
    const auto cacheDir =
        QDir::temp().filePath(QStringLiteral("korvel-gallery-%1-%2").arg(folder, scope.themeKey()));
    QDir(cacheDir).removeRecursively();
    auto* loader = new ImageLoader(cacheDir, {}, page);
    // Requests go straight to the fake service, whatever proxy the application or system has set.
    loader->network()->setProxy(QNetworkProxy::NoProxy);
    // The context gets the loader before it is installed on the page, so widgets that look it up
    // there find this one.
    scope.context()->imageLoader = loader;
    AppContext::install(page, scope.context());
    return loader;
}

// Builds one question and the whole corpus in a column. The bubble cap matters only when the page
// is wider: the margins leave at most 552 of 600 pixels, below the cap of 600, but up to 1232 of
// 1280, where the cap of 900 applies.
QWidget* messagePage(GalleryScope& scope, QSize size, int maxBubbleWidth)
{
    testing::FakeService& service = scope.state().service();
    service.on("GET", QStringLiteral("/gallery/lighthouse.png"), testing::FakeResponse::raw(picturePng(), "image/png"));
    service.on("GET", QStringLiteral("/gallery/flooded.png"), testing::FakeResponse::empty(404));
    const QString base = service.baseUrl();

    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    auto* page = new PageBackdrop(column);
    ImageLoader* loader = installLoader(scope, page, QStringLiteral("images"));

    TextStyle style;
    style.size = 15;
    auto* question = new MarkdownMessage(QStringLiteral("我们今晚去灯塔吗？**小心一点**。"), true, false, style);
    auto* userBubble = new Bubble(question, true);
    userBubble->setMaximumWidth(maxBubbleWidth);
    layout->addWidget(userBubble, 0, Qt::AlignRight);
    const QStringList replies = testing::messageCorpus(base + QStringLiteral("/gallery/lighthouse.png"),
                                                       base + QStringLiteral("/gallery/flooded.png"));
    for (const QString& reply : replies) {
        // The empty handler lets replies offer actions that do nothing when chosen.
        auto* message = new MarkdownMessage(reply, false, false, style, [](const ActionOption&) {});
        auto* bubble = new Bubble(message, false);
        bubble->setMaximumWidth(maxBubbleWidth);
        layout->addWidget(bubble);
    }
    layout->addStretch();
    // Messages ask for their pictures when first laid out and painted at their width;
    // the shot is taken once every picture has loaded or failed.
    page->resize(size);
    // Without this paint no picture might have been asked for yet, pendingCount() would be 0 and
    // the wait below would end at once.
    page->grab();
    settleUntil([loader] { return loader->pendingCount() == 0; }, "message pictures did not settle");
    return page;
}

// A reply at the views' limits: a table wider than the columns a table lays out (the
// "…" column stands for the rest) and a picture still loading (its spinner).
QWidget* limitsPage(GalleryScope& scope)
{
    testing::FakeService& service = scope.state().service();
    // Static, so one gate serves each call and lives on after the function returns.
    static auto gate = std::make_shared<testing::FakeGate>(); // never opened: the picture stays pending
    service.on("GET", QStringLiteral("/gallery/pending.png"),
               testing::FakeResponse::raw(picturePng(), "image/png").heldBy(gate));
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(24, 24, 24, 24);
    auto* page = new PageBackdrop(column);
    installLoader(scope, page, QStringLiteral("pending"));

    QString table = QStringLiteral("|");
    for (int c = 1; c <= 40; ++c)
        table += QStringLiteral(" 第%1列 |").arg(c);
    // The separator needs as many cells as the header, 40 here, or Markdown does not read the
    // lines as a table.
    table += QStringLiteral("\n|") + QStringLiteral("---|").repeated(40) + QStringLiteral("\n");
    for (int r = 1; r <= 3; ++r) {
        table += QStringLiteral("|");
        // Cells name their place: row 2, column 7 reads "2-7".
        for (int c = 1; c <= 40; ++c)
            table += QStringLiteral(" %1-%2 |").arg(r).arg(c);
        table += QStringLiteral("\n");
    }
    TextStyle style;
    style.size = 15;
    // The blank line after the table ends it, so the text and picture are not taken as another
    // row. The arg() call applies to the last literal alone, not to the table text.
    auto* message = new MarkdownMessage(QStringLiteral("四十列的表：\n\n") + table
                                            + QStringLiteral("\n还在路上的图：\n\n<img src=\"%1/gallery/pending.png\" "
                                                             "width=\"240\" height=\"140\">")
                                                  .arg(service.baseUrl()),
                                        false, false, style);
    auto* bubble = new Bubble(message, false);
    bubble->setMaximumWidth(900);
    layout->addWidget(bubble);
    layout->addStretch();
    page->resize(900, 640);
    // Starts the picture request. There is no wait for the loader here, as its count would not
    // reach 0 with the gate closed.
    page->grab();
    return page;
}

} // namespace

void registerMessageEntries(Gallery& gallery)
{
    gallery.add(QStringLiteral("chat-message-limits"), QSize(900, 640), limitsPage);
    // The size is given twice, to the gallery and to the page, and both must agree. The narrow
    // page is taller because its text wraps into more lines.
    gallery.add(QStringLiteral("chat-messages-600"), QSize(600, 6200),
                [](GalleryScope& scope) { return messagePage(scope, QSize(600, 6200), 600); });
    gallery.add(QStringLiteral("chat-messages-1280"), QSize(1280, 4200),
                [](GalleryScope& scope) { return messagePage(scope, QSize(1280, 4200), 900); });
}

} // namespace korvel::gallery
