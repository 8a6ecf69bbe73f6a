// The message views offscreen: block geometry, tables, options, details, HTML cards,
// form look-alikes, links reaching the URL port, pictures from the fake service and a
// hostile corpus.

#include "app/app_context.h"
#include "markdown/inline_css.h"
#include "markdown/markdown_block_cache.h"
#include "message_views/markdown_blocks.h"
#include "message_views/markdown_message.h"
#include "services/api_client.h"
#include "services/image_loader.h"
#include "support/picture_bytes.h"
#include "support/fake_service.h"
#include "support/message_corpus.h"
#include "support/allocated_bytes.h"
#include "support/amplifying_replies.h"
#include "support/work_meter.h"
#include "theme/app_theme.h"
#include "utils/external_link.h"

#include <QAbstractTextDocumentLayout>
#include <functional>
#include <limits>
#include <set>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QRandomGenerator>
#include <QPaintEngine>
#include <QPainterPath>
#include <QPainter>
#include <QPicture>
#include <QSignalSpy>
#include <QTextCursor>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTest>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTextLayout>

using namespace korvel;
using namespace korvel::msgview;
using namespace Qt::StringLiterals;

namespace {

// Under the sanitizers the slowest tests run fewer rows and shorter texts that still cross
// the sizes they are about; the release build runs them at full size.
#ifdef KORVEL_SANITIZED_BUILD
constexpr bool sanitizedBuild = true;
#else
constexpr bool sanitizedBuild = false;
#endif

// The memory a message may hold (its parse result and its views) per byte of its text.
constexpr qint64 viewBytesPerTextByte = 192;

class RecordingOpener : public UrlOpener {
public:
    QList<QUrl> opened;
    QCoro::Task<bool> openUrl(QUrl url) override
    {
        opened.append(url);
        co_return true;
    }
};

// A paint device of a fixed size at 96 dots per inch and one device pixel per pixel, for
// the recording paint engines below.
class RecordingDevice : public QPaintDevice {
public:
    explicit RecordingDevice(QSize size) : size_(size) {}

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth: return size_.width();
        case PdmHeight: return size_.height();
        case PdmDpiX: case PdmDpiY: case PdmPhysicalDpiX: case PdmPhysicalDpiY: return 96;
        case PdmDepth: return 32;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return int(QPaintDevice::devicePixelRatioFScale());
        default: return 0;
        }
    }

private:
    QSize size_;
};

// A paint device that draws nothing and notes how far each shape it is given reaches (in
// device coordinates): the work a paint asks of the raster engine follows the area of the
// shapes it fills, whatever the clip keeps of them.
class ShapeExtents : public RecordingDevice {
public:
    explicit ShapeExtents(QSize size) : RecordingDevice(size), engine_(this) {}
    QPaintEngine* paintEngine() const override { return &engine_; }
    // The tallest shape drawn so far.
    qreal tallest() const { return engine_.tallest; }

private:
    struct Engine : QPaintEngine {
        explicit Engine(ShapeExtents* device) : QPaintEngine(AllFeatures), device_(device) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState& state) override
        {
            if (state.state() & DirtyTransform)
                transform_ = state.transform();
        }
        void note(const QRectF& r) { tallest = std::max(tallest, transform_.mapRect(r).height()); }
        void drawPath(const QPainterPath& path) override { note(path.controlPointRect()); }
        void drawRects(const QRectF* rects, int count) override
        {
            for (int i = 0; i < count; ++i)
                note(rects[i]);
        }
        void drawPolygon(const QPointF* points, int count, PolygonDrawMode) override
        {
            note(QPolygonF(QList<QPointF>(points, points + count)).boundingRect());
        }
        void drawPixmap(const QRectF& r, const QPixmap&, const QRectF&) override { note(r); }
        void drawImage(const QRectF& r, const QImage&, const QRectF&, Qt::ImageConversionFlags) override { note(r); }
        void drawTextItem(const QPointF&, const QTextItem&) override {}
        Type type() const override { return User; }
        qreal tallest = 0;
        QTransform transform_;
        ShapeExtents* device_;
    };
    mutable Engine engine_;
};

// A paint device that draws nothing and adds up the device pixels each fill, stroke and
// picture covers within the painter's clip (the pixels a raster paint composes), and
// counts the drawings that reach over more rows than the raster engine blends on the
// painting thread (it hands each such drawing to its pool in slices, which costs the
// painting thread more than the blending). Text is not counted.
class CoveredPixels : public RecordingDevice {
public:
    explicit CoveredPixels(QSize size) : RecordingDevice(size), engine_(size) {}
    QPaintEngine* paintEngine() const override { return &engine_; }
    qint64 pixels() const { return engine_.pixels; }
    int tallDrawings() const { return engine_.tall; }
    static constexpr int tallRows = 96;

private:
    struct Engine : QPaintEngine {
        explicit Engine(QSize size) : QPaintEngine(AllFeatures), bounds(QPoint(), size) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        static QRegion regionOf(const QPainterPath& devicePath)
        {
            return QRegion(devicePath.toFillPolygon().toPolygon(), devicePath.fillRule());
        }
        void clipTo(const QRegion& region, Qt::ClipOperation op)
        {
            if (op == Qt::NoClip) {
                clipped = false;
            } else if (op == Qt::ReplaceClip || !clipped) {
                clip = region;
                clipped = true;
            } else {
                clip &= region;
            }
        }
        void updateState(const QPaintEngineState& state) override
        {
            const auto dirty = state.state();
            if (dirty & DirtyTransform)
                transform = state.transform();
            if (dirty & DirtyPen)
                pen = state.pen();
            if (dirty & DirtyBrush)
                brush = state.brush();
            if (dirty & DirtyClipEnabled)
                clipEnabled = state.isClipEnabled();
            if (dirty & DirtyClipRegion)
                clipTo(state.transform().map(state.clipRegion()), state.clipOperation());
            if (dirty & DirtyClipPath)
                clipTo(regionOf(state.transform().map(state.clipPath())), state.clipOperation());
        }
        void add(QRegion covered)
        {
            covered &= bounds;
            if (clipEnabled && clipped)
                covered &= clip;
            for (const QRect& r : covered)
                pixels += qint64(r.width()) * r.height();
            tall += covered.boundingRect().height() >= tallRows;
        }
        void drawPath(const QPainterPath& path) override
        {
            if (brush.style() != Qt::NoBrush)
                add(regionOf(transform.map(path)));
            if (pen.style() != Qt::NoPen) {
                QPainterPathStroker stroker(pen);
                add(regionOf(transform.map(stroker.createStroke(path))));
            }
        }
        void drawRects(const QRectF* rects, int count) override
        {
            for (int i = 0; i < count; ++i) {
                QPainterPath path;
                path.addRect(rects[i]);
                drawPath(path);
            }
        }
        void drawPolygon(const QPointF* points, int count, PolygonDrawMode mode) override
        {
            QPainterPath path;
            path.addPolygon(QPolygonF(QList<QPointF>(points, points + count)));
            if (mode != PolylineMode)
                path.closeSubpath();
            path.setFillRule(mode == WindingMode ? Qt::WindingFill : Qt::OddEvenFill);
            drawPath(path);
        }
        void drawPixmap(const QRectF& r, const QPixmap&, const QRectF&) override
        {
            add(QRegion(transform.mapRect(r).toAlignedRect()));
        }
        void drawImage(const QRectF& r, const QImage&, const QRectF&, Qt::ImageConversionFlags) override
        {
            add(QRegion(transform.mapRect(r).toAlignedRect()));
        }
        void drawTextItem(const QPointF&, const QTextItem&) override {}
        Type type() const override { return User; }

        QRect bounds;
        QTransform transform;
        QPen pen;
        QBrush brush;
        QRegion clip;
        bool clipped = false;
        bool clipEnabled = false;
        qint64 pixels = 0;
        int tall = 0;
    };
    mutable Engine engine_;
};

// A paint device that draws nothing and notes the device rows whose drawings were clipped
// by a curved path (a rounded clip): the raster engine blends every fill, line and glyph
// under such a clip through the clip's spans, at many times the cost of a rectangle's.
class RoundedClipRows : public RecordingDevice {
public:
    explicit RoundedClipRows(QSize size) : RecordingDevice(size), engine_(size) {}
    QPaintEngine* paintEngine() const override { return &engine_; }
    // The rows drawn on under a rounded clip, and the drawings made in all.
    int rows() const
    {
        int count = 0;
        for (const QRect& r : engine_.rows)
            count += r.height();
        return count;
    }
    int drawings() const { return engine_.drawings; }

private:
    struct Engine : QPaintEngine {
        explicit Engine(QSize size) : QPaintEngine(AllFeatures), bounds(QPoint(), size) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        static bool curved(const QPainterPath& path)
        {
            for (int i = 0; i < path.elementCount(); ++i)
                if (path.elementAt(i).type == QPainterPath::CurveToElement)
                    return true;
            return false;
        }
        void clipTo(const QRectF& area, bool isCurved, Qt::ClipOperation op)
        {
            if (op == Qt::NoClip) {
                clipped = rounded = false;
            } else if (op == Qt::ReplaceClip || !clipped) {
                clip = area;
                rounded = isCurved;
                clipped = true;
            } else {
                clip &= area;
                rounded = rounded || isCurved;
            }
        }
        void updateState(const QPaintEngineState& state) override
        {
            const auto dirty = state.state();
            if (dirty & DirtyClipEnabled)
                clipEnabled = state.isClipEnabled();
            if (dirty & DirtyClipRegion)
                clipTo(state.transform().map(state.clipRegion()).boundingRect(), false, state.clipOperation());
            if (dirty & DirtyClipPath)
                clipTo(state.transform().map(state.clipPath()).boundingRect(), curved(state.clipPath()),
                       state.clipOperation());
        }
        void drew()
        {
            ++drawings;
            if (clipEnabled && clipped && rounded)
                rows += QRect(0, int(std::floor(clip.top())), 1, int(std::ceil(clip.bottom()) - std::floor(clip.top())))
                    & QRect(0, bounds.top(), 1, bounds.height());
        }
        void drawPath(const QPainterPath&) override { drew(); }
        void drawRects(const QRectF*, int) override { drew(); }
        void drawLines(const QLineF*, int) override { drew(); }
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override { drew(); }
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override { drew(); }
        void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override { drew(); }
        void drawTextItem(const QPointF&, const QTextItem&) override { drew(); }
        Type type() const override { return User; }

        QRect bounds;
        QRectF clip;
        bool clipped = false;
        bool rounded = false;
        bool clipEnabled = false;
        QRegion rows;
        int drawings = 0;
    };
    mutable Engine engine_;
};

// A themed window with the injection scope, holding one message at a time.
struct Host {
    QWidget window;
    std::shared_ptr<AppContext> context = std::make_shared<AppContext>();
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    std::vector<ActionOption> chosen;

    explicit Host(int windowWidth = 1000, const AppTheme& theme = AppTheme::pink())
    {
        theme.applyTo(&window);
        context->urlOpener = opener;
        AppContext::install(&window, context);
        window.resize(windowWidth, 800);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }

    MarkdownMessage* show(const QString& text, int width, bool withOptions = true)
    {
        TextStyle style;
        style.size = 15;
        MarkdownMessage::OptionHandler handler;
        if (withOptions)
            handler = [this](const ActionOption& o) { chosen.push_back(o); };
        auto* message = new MarkdownMessage(text, false, false, style, handler, &window);
        message->setGeometry(0, 0, width, message->heightForWidth(width));
        message->show();
        return message;
    }
};

std::vector<ViewNode*> all(MarkdownMessage* m, const QString& kind)
{
    return m->rootNode()->findAll(kind);
}

ViewNode* one(MarkdownMessage* m, const QString& kind)
{
    auto nodes = all(m, kind);
    return nodes.empty() ? nullptr : nodes.front();
}

QPoint centerOf(MarkdownMessage* m, const ViewNode* node)
{
    return node->rectIn(m->rootNode()).center().toPoint();
}

// The height of a message built and laid out at a width, as it is painted.
int laidOutHeight(QWidget* parent, const QString& text, bool isUser, const TextStyle& style, int width)
{
    MarkdownMessage message(text, isUser, false, style, {}, parent);
    message.setGeometry(0, 0, width, 10);
    message.show();
    return int(std::ceil(message.rootNode()->size().height()));
}

// A reply of random blocks: paragraphs with inline marks, headings, lists, tables, quotes,
// code, options, details and HTML cards, in random order and lengths.
QString generatedReply(QRandomGenerator& random)
{
    const QStringList words{u"雾港"_s, u"灯塔"_s, u"the harbour"_s, u"**钟声**"_s, u"*潮汐*"_s, u"`map`"_s,
                            u"[档案](https://example.com/a)"_s, u"一段很长很长的描述，里面有逗号，也有句号。"_s,
                            u"supercalifragilisticexpialidocious"_s, u"🌙"_s, u"12345"_s, u"_笔记_"_s};
    const auto sentence = [&](int most) {
        QString out;
        const int count = 1 + random.bounded(most);
        for (int i = 0; i < count; ++i)
            out += words[random.bounded(words.size())] + (random.bounded(3) == 0 ? u" "_s : QString());
        return out;
    };
    QStringList blocks;
    const int count = 1 + random.bounded(6);
    for (int b = 0; b < count; ++b) {
        switch (random.bounded(9)) {
        case 0:
            blocks.append(QString(random.bounded(1, 4), u'#') + u" "_s + sentence(3));
            break;
        case 1: {
            QStringList items;
            const bool ordered = random.bounded(2) == 0;
            for (int i = 0, n = 1 + random.bounded(4); i < n; ++i)
                items.append((ordered ? u"%1. "_s.arg(i + 1) : u"- "_s) + sentence(8));
            blocks.append(items.join(u'\n'));
            break;
        }
        case 2: {
            const int columns = 2 + random.bounded(5);
            QStringList rows{u"|"_s + QStringList(columns, u" 列 |"_s).join(QString()),
                             u"|"_s + QStringList(columns, u"---|"_s).join(QString())};
            for (int r = 0, n = 1 + random.bounded(3); r < n; ++r) {
                QString row = u"|"_s;
                for (int c = 0; c < columns; ++c)
                    row += u" "_s + sentence(3) + u" |"_s;
                rows.append(row);
            }
            blocks.append(rows.join(u'\n'));
            break;
        }
        case 3:
            blocks.append(u"> "_s + sentence(6) + u"\n> "_s + sentence(4));
            break;
        case 4:
            blocks.append(u"```\nlet drift = 0.0042; // "_s + QString(random.bounded(10, 120), u'x') + u"\nreturn;\n```"_s);
            break;
        case 5:
            blocks.append(u"A. "_s + sentence(4) + u"\nB. "_s + sentence(6) + u"\nC. "_s + sentence(2));
            break;
        case 6:
            blocks.append(u"<details%1><summary>%2</summary>\n\n%3\n\n</details>"_s
                              .arg(random.bounded(2) ? u" open"_s : QString(), sentence(2), sentence(10)));
            break;
        case 7:
            blocks.append(u"<div style=\"padding:%1px;border-radius:12px;background:#fff3;border:1px solid #ccc\">"
                          "<h3>状态</h3><p>%2</p><ul><li>%3</li><li>%4</li></ul>"
                          "<meter value=\"3\" max=\"10\"></meter><button>出发</button> <input type=\"text\" "
                          "placeholder=\"留言\"><select><option>甲</option></select></div>"_s
                              .arg(random.bounded(4, 20))
                              .arg(sentence(6), sentence(3), sentence(3)));
            break;
        default:
            blocks.append(sentence(40));
            break;
        }
    }
    return blocks.join(u"\n\n"_s);
}

// A picture at /slow.png of the fake service, held back until the gate opens, and a
// loader that may fetch it.
struct SlowPicture {
    testing::FakeService service;
    std::shared_ptr<testing::FakeGate> gate = std::make_shared<testing::FakeGate>();
    QTemporaryDir cache;
    ImageLoader loader{cache.path()};
    ApiClient client{{{u"test"_s, service.baseUrl()}}, nullptr};

    SlowPicture()
    {
        service.on("GET", u"/slow.png"_s,
                   testing::FakeResponse::raw(testing::pngBytes(Qt::darkCyan, 40, 20), "image/png").heldBy(gate));
        loader.network()->setProxy(QNetworkProxy::NoProxy);
        client.configureRoutes(false, service.baseUrl());
    }
};

// Pictures of 1024 x 3072 pixels at /shelf/<name>.png of the fake service: each decodes
// to 12 MB, so two fit in a message's picture budget and a third does not. `warm` puts
// them in the loader's memory cache first: the loader then answers in the order asked.
struct PictureShelf {
    static constexpr qint64 pictureBytes = 1024 * 3072 * 4;
    testing::FakeService service;
    QTemporaryDir cache;
    ImageLoader loader{cache.path()};
    ApiClient client{{{u"test"_s, service.baseUrl()}}, nullptr};

    explicit PictureShelf(const QStringList& names)
    {
        static_assert(2 * pictureBytes <= messagePictureBudget && 3 * pictureBytes > messagePictureBudget);
        const QByteArray png = testing::pngBytes(Qt::darkCyan, 1024, 3072);
        for (const QString& name : names)
            service.on("GET", u"/shelf/%1.png"_s.arg(name), testing::FakeResponse::raw(png, "image/png"));
        loader.network()->setProxy(QNetworkProxy::NoProxy);
        client.configureRoutes(false, service.baseUrl());
    }
    // A block picture shown `height` pixels high.
    QString img(const QString& name, int height = 300) const
    {
        return u"<img src=\"%1/shelf/%2.png\" alt=\"%2\" style=\"width:560px;height:%3px\">"_s.arg(service.baseUrl(), name)
            .arg(height);
    }
    // Loads the pictures of a message (laid out, not yet shown) into the loader's memory
    // cache at the size the message asks for them.
    void warm(const std::vector<HtmlImageNode*>& pictures)
    {
        int answered = 0;
        std::vector<ImageRequest> requests;
        for (HtmlImageNode* picture : pictures)
            requests.push_back(loader.request(QUrl(picture->address()),
                                              HtmlImageNode::decodeBox(picture->pictureRect().width(), 1),
                                              [&answered](const QImage& image, const QString&) {
                                                  answered += image.isNull() ? 1000 : 1;
                                              }));
        QTRY_COMPARE_WITH_TIMEOUT(answered, int(pictures.size()), 30000);
    }
};

// The message's pictures, in the text's order.
std::vector<HtmlImageNode*> picturesOf(MarkdownMessage* m)
{
    std::vector<HtmlImageNode*> out;
    for (ViewNode* n : m->rootNode()->findAll(u"HtmlImage"_s))
        out.push_back(static_cast<HtmlImageNode*>(n));
    return out;
}

// The whole message drawn at `width`, at the height it asks for there, on white.
QImage picture(MarkdownMessage& m, int width)
{
    const int height = m.heightForWidth(width);
    m.resize(width, height);
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    m.render(&image);
    return image;
}

// Paints a message as a list's window shows it: its top, middle and bottom 800 pixels.
void paintWindows(MarkdownMessage* m)
{
    QImage image(m->width(), 800, QImage::Format_ARGB32_Premultiplied);
    for (int top : {0, m->height() / 2, std::max(0, m->height() - 800)}) {
        image.fill(Qt::white);
        m->render(&image, QPoint(), QRegion(0, top, m->width(), 800));
    }
}

// A node of a set size that notes its paints by label.
class SizedNode : public ViewNode {
public:
    SizedNode(QSizeF size, QStringList* painted) : ViewNode(u"box"_s), box_(size), painted_(painted) {}
    QSizeF box() const { return box_; }
    void setBox(QSizeF size)
    {
        box_ = size;
        invalidateLayout();
    }
    void paint(QPainter&) const override { painted_->append(label); }

protected:
    QSizeF doLayout(qreal maxWidth) override { return {std::min(maxWidth, box_.width()), box_.height()}; }

private:
    QSizeF box_;
    QStringList* painted_;
};

// The centre of the character at `position` of a text node, in the message's coordinates.
QPoint characterCentre(MarkdownMessage* m, RichTextNode* text, int position)
{
    QTextDocument* doc = text->document();
    const QTextBlock block = doc->findBlock(position);
    const QTextLayout* layout = block.layout();
    const int at = position - block.position();
    const QTextLine line = layout->lineForTextPosition(at);
    const qreal x = (line.cursorToX(at) + line.cursorToX(at + 1)) / 2;
    return (text->rectIn(m->rootNode()).topLeft() + layout->position() + QPointF(x, line.y() + line.height() / 2))
        .toPoint();
}

QString textOf(ViewNode* node)
{
    if (auto* p = dynamic_cast<PlainTextNode*>(node))
        return p->shownText();
    if (auto* r = dynamic_cast<RichTextNode*>(node))
        return r->plainText();
    return node ? node->label : QString();
}

// Streams `text` into an empty streaming message, 80 code units a tick, laid out at 600 px
// after each: the most characters a tick put into text documents once the paragraph is
// longer than four pieces.
qint64 widestTickBuild(MarkdownMessage& m, const QString& text)
{
    constexpr qsizetype tick = 80;
    m.resize(600, 400);
    qint64 widest = 0;
    for (qsizetype k = 0; k < text.size();) {
        k = std::min(text.size(), k + tick);
        const qint64 before = m.textBuildCount();
        m.setText(text.left(k), true);
        m.heightForWidth(600);
        if (textOf(m.rootNode()->find(u"paragraph"_s)).size() > 4 * RichTextNode::pieceLength)
            widest = std::max(widest, m.textBuildCount() - before);
    }
    return widest;
}

// The style of the streaming tick tests' messages.
TextStyle tickStyle()
{
    TextStyle style;
    style.size = 15;
    return style;
}

// A message opened on the first `k` units of a reply still streaming, measured at 600 px.
std::unique_ptr<MarkdownMessage> openedStreaming(const QString& text, qsizetype k, QWidget* window)
{
    auto m = std::make_unique<MarkdownMessage>(text.left(k), false, true, tickStyle(), MarkdownMessage::OptionHandler{}, window);
    m->resize(600, 400);
    m->heightForWidth(600);
    return m;
}

// One streaming tick: 80 more units of `text` arrive (`k` moves on) and the message is
// measured at 600 px. Returns the characters of text the tick built.
qint64 tickOn(MarkdownMessage& m, const QString& text, qsizetype& k)
{
    k += 80;
    const qint64 before = m.textBuildCount();
    m.setText(text.left(k), true);
    m.heightForWidth(600);
    return m.textBuildCount() - before;
}

// The end of a tick test of a streamed view `m` (its text `text` shown up to `k`): it
// draws as a fresh streaming build; finished a piece longer, it builds only what arrived
// and draws as a fresh finished build; and a view streamed again and cut back draws as a
// fresh build of the shorter text.
void finishesAndCutsBackAsFreshBuilds(MarkdownMessage& m, const QString& text, qsizetype k, QWidget* window)
{
    const TextStyle style = tickStyle();
    MarkdownMessage streamingFresh(text.left(k), false, true, style, {}, window);
    QVERIFY(picture(m, 600) == picture(streamingFresh, 600));

    const qint64 builtBefore = m.textBuildCount();
    m.setText(text.left(k + 80), false);
    m.heightForWidth(600);
    QVERIFY2(m.textBuildCount() - builtBefore <= 200,
             qPrintable(u"finishing built %1 characters"_s.arg(m.textBuildCount() - builtBefore)));
    MarkdownMessage fresh(text.left(k + 80), false, false, style, {}, window);
    QVERIFY(picture(m, 600) == picture(fresh, 600));

    MarkdownMessage cut(text.left(k), false, true, style, {}, window);
    cut.heightForWidth(600);
    cut.setText(text.left(k + 80), true);
    cut.heightForWidth(600);
    cut.setText(text.left(k - 500), true);
    MarkdownMessage cutFresh(text.left(k - 500), false, true, style, {}, window);
    QVERIFY(picture(cut, 600) == picture(cutFresh, 600));
}

} // namespace

class TestMarkdownMessage : public QObject {
    Q_OBJECT

private slots:
    // The functions another test entry of this program runs (named, comma-separated, in
    // KORVEL_TEST_SKIP) are skipped here, so two processors share the program.
    void init()
    {
        const QList<QByteArray> elsewhere = qgetenv("KORVEL_TEST_SKIP").split(',');
        if (elsewhere.contains(QByteArray(QTest::currentTestFunction())))
            QSKIP("run by this program's other test entry");
    }

    void blocksStackWithTenPixelGaps()
    {
        Host host;
        auto* m = host.show(u"第一段。\n\n## 标题\n\n- 一\n- 二\n\n```\ncode\n```\n\n> 引用"_s, 500);
        const auto& blocks = m->rootNode()->children();
        QCOMPARE(blocks.size(), size_t(5));
        QCOMPARE(blocks.front()->pos().y(), 0.0);
        for (size_t i = 1; i < blocks.size(); ++i)
            QCOMPARE(blocks[i]->pos().y(), blocks[i - 1]->pos().y() + blocks[i - 1]->size().height() + 10);
        QCOMPARE(m->heightForWidth(500), int(std::ceil(blocks.back()->pos().y() + blocks.back()->size().height())));

        auto* empty = host.show(QString(), 500);
        QCOMPARE(empty->heightForWidth(500), 0);
        QVERIFY(empty->rootNode()->children().empty());
    }

    // The height a list caches for a message it has not built equals the height of the
    // message laid out for painting, for the gallery corpus and generated replies at
    // several widths, wide and narrow; asking again (shared heights), the static measure
    // and the views the widget takes over when shown all give the same.
    void heightForWidthMatchesTheLaidOutMessage_data()
    {
        QTest::addColumn<int>("windowWidth");
        QTest::newRow("wide") << 1000;
        QTest::newRow("narrow") << 600;
    }

    void heightForWidthMatchesTheLaidOutMessage()
    {
        QFETCH(int, windowWidth);
        QTemporaryDir cache;
        ImageLoader loader(cache.path());
        Host host(windowWidth);
        host.context->imageLoader = &loader;
        const auto theme = AppTheme::of(&host.window);
        const bool narrow = windowWidth < 700;
        QStringList texts = testing::messageCorpus(u"https://example.invalid/a.png"_s, u"ftp://example.invalid/b.png"_s);
        QRandomGenerator random(16);
        for (int i = 0; i < 30; ++i)
            texts.append(generatedReply(random));
        const QList<int> widths{240, 360, 600, 900};
        TextStyle style;
        style.size = 15;
        for (qsizetype t = 0; t < texts.size(); ++t) {
            // Unique per run, so nothing measured by an earlier row answers.
            const QString text = texts[t] + u"\n\n（%1 · %2）"_s.arg(t).arg(windowWidth);
            const bool isUser = t % 3 == 0;
            QMap<int, int> real;
            for (int width : widths)
                real[width] = laidOutHeight(&host.window, text, isUser, style, width);
            auto* unbuilt = new MarkdownMessage(text, isUser, false, style, {}, &host.window);
            for (int width : widths) {
                QCOMPARE(unbuilt->heightForWidth(width), real[width]);
                QCOMPARE(MarkdownMessage::measureHeight(text, isUser, style, *theme, narrow, width), real[width]);
            }
            QCOMPARE(unbuilt->layoutCount(), 0); // measured without building its own views
            // Shown at the last width asked: the views it paints have the same height.
            unbuilt->setGeometry(0, 0, widths.back(), real[widths.back()]);
            unbuilt->show();
            QCOMPARE(int(std::ceil(unbuilt->rootNode()->size().height())), real[widths.back()]);
            unbuilt->grab();
            for (int width : widths)
                QCOMPARE(unbuilt->heightForWidth(width), real[width]);
            delete unbuilt;
        }
    }

    // Heights remembered for a theme, a text size or a width are never given for another.
    void heightsFollowThemeAndFontChanges()
    {
        Host host(1000);
        TextStyle style;
        style.size = 15;
        // Fallback chips and picture captions take the theme's small text size.
        const QString text = u"雾里的灯塔。\n\n<figure><img src=\"ftp://example.invalid/x.png\" alt=\"旧照片，三十年前的雾港\">"
                             "<figcaption>照片背面的字</figcaption></figure>\n\n- 一\n- 二"_s;
        auto* message = new MarkdownMessage(text, false, false, style, {}, &host.window);
        const int pink = message->heightForWidth(500);
        QCOMPARE(pink, laidOutHeight(&host.window, text, false, style, 500));

        AppTheme larger = AppTheme::pink();
        larger.textTheme.bodySmall.size += 8;
        larger.applyTo(&host.window);
        const int large = laidOutHeight(&host.window, text, false, style, 500);
        QVERIFY(large > pink); // the fixture shows a stale height
        QCOMPARE(message->heightForWidth(500), large);
        QCOMPARE(MarkdownMessage::measureHeight(text, false, style, larger, false, 500), large);

        // A shown message (its own views) follows the theme too, and back.
        message->setGeometry(0, 0, 500, large);
        message->show();
        QCOMPARE(int(std::ceil(message->rootNode()->size().height())), large);
        AppTheme::pink().applyTo(&host.window);
        QCOMPARE(message->heightForWidth(500), pink);
        QCOMPARE(int(std::ceil(message->rootNode()->size().height())), pink);

        // Another text size is another height.
        TextStyle bigger = style;
        bigger.size = 21;
        const int big = laidOutHeight(&host.window, text, false, bigger, 500);
        QVERIFY(big > pink);
        QCOMPARE(MarkdownMessage(text, false, false, bigger, {}, &host.window).heightForWidth(500), big);
        QCOMPARE(MarkdownMessage(text, false, false, style, {}, &host.window).heightForWidth(500), pink);
        delete message;
    }

    // A details element toggled in a shown message changes its height; other messages with
    // the same text keep the height of the text as it opens.
    void toggledDetailsDoNotLeakIntoSharedHeights()
    {
        Host host;
        const QString text = u"<details><summary>笔记</summary>\n\n很长的一段内容。\n\n- 甲\n- 乙\n\n</details>"_s;
        auto* m = host.show(text, 500);
        const int closed = m->heightForWidth(500);
        auto* details = static_cast<HtmlDetailsBlockView*>(one(m, u"HtmlDetailsBlockView"_s));
        m->clickAt(details->header()->rectIn(m->rootNode()).center());
        QVERIFY(details->isExpanded());
        const int open = m->heightForWidth(500);
        QVERIFY(open > closed);
        QCOMPARE(int(std::ceil(m->rootNode()->size().height())), open);
        TextStyle style;
        style.size = 15;
        QCOMPARE(MarkdownMessage(text, false, false, style, {}, &host.window).heightForWidth(500), closed);
        QCOMPARE(m->heightForWidth(500), open);
    }

    void inlineMarkdownSpans()
    {
        RichStyle base;
        base.size = 15;
        const QColor link(1, 2, 3);
        const InlineSpans spans = parseInlineMarkdown(u"`代码`, [标签](https://x.test), **粗**, __粗__, *斜*, _斜_"_s, base, link);
        QStringList texts;
        for (const InlineSpan& s : spans)
            texts.append(s.text);
        QCOMPARE(texts, (QStringList{u"代码"_s, u", "_s, u"标签"_s, u", "_s, u"粗"_s, u", "_s, u"粗"_s, u", "_s,
                                     u"斜"_s, u", "_s, u"斜"_s}));
        QVERIFY(spans[0].format.fontFamilies().toStringList().contains(u"monospace"_s));
        QCOMPARE(spans[2].format.foreground().color(), link);
        QVERIFY(spans[2].format.fontUnderline());
        QVERIFY(!spans[2].format.isAnchor()); // Markdown links do not react
        QCOMPARE(spans[4].format.fontWeight(), 800);
        QCOMPARE(spans[6].format.fontWeight(), 800);
        QVERIFY(spans[8].format.fontItalic() && spans[10].format.fontItalic());

        // With a tag in it the text takes the HTML path: Markdown markers stay literal.
        const InlineSpans html = parseInlineMarkdown(u"<b>强</b> **不粗**"_s, base, link);
        QString joined;
        for (const InlineSpan& s : html)
            joined += s.text;
        QVERIFY(joined.contains(u"**不粗**"_s));

        // Snake case loses its underscores and italicises the middle part.
        const InlineSpans snake = parseInlineMarkdown(u"snake_case_name"_s, base, link);
        QCOMPARE(snake.size(), 3);
        QCOMPARE(snake[1].text, u"case"_s);
        QVERIFY(snake[1].format.fontItalic());

        // No nodes still give one empty span, so the line keeps its height.
        QCOMPARE(inlineNodesToSpans({}, base, link).size(), 1);

        // Text of one style is one span, line ends included; a superscript keeps a span of
        // its own (and its raised format) in the style of the text around it.
        RichStyle tight = base;
        tight.lineHeight = 1.0;
        const InlineSpans lines = parseInlineMarkdown(u"a<br>b<sup>2</sup>c<br>d"_s, tight, link);
        QStringList lineTexts;
        for (const InlineSpan& s : lines)
            lineTexts.append(s.text);
        QCOMPARE(lineTexts, (QStringList{u"a\u2028b"_s, u"2"_s, u"c\u2028d"_s}));
        QCOMPARE(lines[1].format.verticalAlignment(), QTextCharFormat::AlignSuperScript);
        QCOMPARE(lines[2].format.verticalAlignment(), QTextCharFormat::AlignNormal);
    }

    void listsNumberFromOneAndQuotesKeepLines()
    {
        Host host;
        auto* m = host.show(u"- 甲\n- 乙\n\n7. 七\n9. 九\n\n> - 不是列表\n> # 不是标题"_s, 500, false);
        QStringList markers;
        const auto items = all(m, u"listItem"_s);
        for (ViewNode* n : items)
            markers.append(static_cast<ListItemNode*>(n)->marker());
        QCOMPARE(markers, (QStringList{u"•"_s, u"•"_s, u"1."_s, u"2."_s}));
        QCOMPARE(items[1]->pos().y(), items[0]->pos().y() + items[0]->size().height() + 6);

        ViewNode* quote = one(m, u"blockquote"_s);
        QVERIFY(quote);
        const QString quoted = textOf(quote->children().front().get());
        QVERIFY(quoted.contains(u"- 不是列表"_s));
        QVERIFY(quoted.contains(u"# 不是标题"_s));
    }

    void tableWidthFollowsColumnsAndSpace_data()
    {
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<int>("space");
        QTest::addColumn<int>("columns");
        QTest::addColumn<double>("expectedWidth");
        QTest::newRow("5 columns narrow, less space") << 500 << 400 << 5 << 640.0;
        QTest::newRow("5 columns wide, less space") << 1000 << 600 << 5 << 780.0;
        QTest::newRow("5 columns wide, more space") << 1000 << 900 << 5 << 900.0;
        QTest::newRow("2 columns wide, 600") << 1000 << 600 << 2 << 600.0;
    }
    void tableWidthFollowsColumnsAndSpace()
    {
        QFETCH(int, windowWidth);
        QFETCH(int, space);
        QFETCH(int, columns);
        QFETCH(double, expectedWidth);
        Host host(windowWidth);
        QStringList header, rule, row;
        for (int c = 0; c < columns; ++c) {
            header << u"列%1"_s.arg(c);
            rule << u"---"_s;
            row << (c == 0 ? u"很长很长的一段文字，会在自己的列里换行，而不是把列撑宽。很长很长的一段文字。"_s : u"短"_s);
        }
        const QString text = u"| %1 |\n| %2 |\n| %3 |"_s.arg(header.join(u" | "_s), rule.join(u" | "_s), row.join(u" | "_s));
        auto* m = host.show(text, space);
        auto* table = dynamic_cast<MarkdownTableBlockView*>(one(m, u"table"_s));
        QVERIFY(table);
        QCOMPARE(table->size().width(), double(space)); // the message never scrolls sideways
        QCOMPARE(table->tableWidth(), expectedWidth);
        QCOMPARE(table->columnWidth(), expectedWidth / columns);
        auto* scroll = dynamic_cast<HScrollNode*>(one(m, u"tableScroll"_s));
        QCOMPARE(scroll->canScroll(), expectedWidth > space);
        // The long cell wraps inside its column: its row is taller than the header row.
        const auto cells = all(m, u"tableCell"_s);
        QCOMPARE(int(cells.size()), 2 * columns);
        QCOMPARE(cells[columns]->size().width(), expectedWidth / columns);
        QVERIFY(cells[columns]->size().height() > cells[0]->size().height() * 1.5);
        // Sideways scrolling moves the grid, never past its ends.
        if (scroll->canScroll()) {
            QVERIFY(scroll->scrollBy(10000));
            QCOMPARE(scroll->offset(), expectedWidth - space);
            QVERIFY(scroll->scrollBy(-20000));
            QCOMPARE(scroll->offset(), 0.0);
        }
    }

    // A table builds only the cells its rows have; the missing ones are empty grid, and a
    // row without cells is as high as an empty cell. Columns and rows past the limits are
    // stood for by one "…" column and one "…" row.
    void tablesBuildOnlyTheCellsTheyHave()
    {
        Host host;
        auto* m = host.show(u"| a | b | c | d | e | f |\n|---|---|---|---|---|---|\n| 1 | 2 |\n| 1 | 2 | 3 |\n"
                            "|||\n| 1 | 2 | 3 | 4 | 5 | 6 |"_s, 900);
        auto* table = dynamic_cast<MarkdownTableBlockView*>(one(m, u"table"_s));
        QVERIFY(table);
        QCOMPARE(table->shownColumnCount(), 6);
        QCOMPARE(int(all(m, u"tableCell"_s).size()), 6 + 2 + 3 + 2 + 6);
        QCOMPARE(table->builtCellCount(), 19);
        const auto cells = all(m, u"tableCell"_s);
        const qreal emptyHeight = cells[0]->size().height(); // one line, as an empty cell
        auto* grid = table->grid();
        QCOMPARE(grid->size().height(), emptyHeight * 5);
        m->grab();

        QString wide = u"|"_s;
        for (int c = 0; c < 300; ++c)
            wide += u"h%1|"_s.arg(c);
        wide += u"\n|"_s + QString(u"-|"_s).repeated(300) + u"\n"_s;
        for (int r = 0; r < 1200; ++r)
            wide += r == 0 ? u"|"_s + QString(u"x|"_s).repeated(300) + u"\n"_s : u"| x | y |\n"_s;
        auto* w = host.show(wide, 600);
        auto* cut = dynamic_cast<MarkdownTableBlockView*>(one(w, u"table"_s));
        QCOMPARE(cut->columnCount(), 300);
        QCOMPARE(cut->rowCount(), 1200);
        QCOMPARE(cut->shownColumnCount(), maxTableColumns + 1);
        QCOMPARE(cut->tableWidth(), (maxTableColumns + 1) * 156.0);
        QVERIFY(cut->rowsCut());
        QVERIFY(cut->builtRowCount() < 1200);
        const auto wideCells = all(w, u"tableCell"_s);
        QCOMPARE(textOf(wideCells[maxTableColumns]->find(u"cellText"_s)), u"…"_s); // the header's "…" column
        QCOMPARE(textOf(wideCells.back()->find(u"cellText"_s)), u"…"_s);           // the "…" row
        QCOMPARE(int(wideCells.size()), cut->builtCellCount() + 1);
        QVERIFY(cut->builtCellCount() <= messageTableCellBudget);
        QCOMPARE(w->heightForWidth(600), int(std::ceil(w->rootNode()->size().height())));
        paintWindows(w);
    }

    // ----- limits and budgets -----

    // Both sides of each table limit: 32 columns are all shown, the 33rd becomes the "…"
    // column; 1,000 body rows are all built, the 1,001st becomes the "…" row.
    void tableLimitsOnBothSides_data()
    {
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("rows");
        QTest::newRow("32 columns") << 32 << 1;
        QTest::newRow("33 columns") << 33 << 1;
        QTest::newRow("1000 rows") << 2 << 1000;
        QTest::newRow("1001 rows") << 2 << 1001;
    }

    void tableLimitsOnBothSides()
    {
        QFETCH(int, columns);
        QFETCH(int, rows);
        Host host;
        QStringList header, rule;
        for (int c = 0; c < columns; ++c) {
            header << u"h%1"_s.arg(c);
            rule << u"---"_s;
        }
        QString text = u"| %1 |\n| %2 |\n"_s.arg(header.join(u" | "_s), rule.join(u" | "_s));
        for (int r = 0; r < rows; ++r) {
            QStringList row;
            for (int c = 0; c < columns; ++c)
                row << u"r%1c%2"_s.arg(r).arg(c);
            text += u"| %1 |\n"_s.arg(row.join(u" | "_s));
        }
        auto* m = host.show(text, 600);
        auto* table = dynamic_cast<MarkdownTableBlockView*>(one(m, u"table"_s));
        QVERIFY(table);
        const bool columnsCut = columns > maxTableColumns;
        const bool rowsCut = rows > maxTableRows;
        QCOMPARE(table->shownColumnCount(), std::min(columns, maxTableColumns) + (columnsCut ? 1 : 0));
        QCOMPARE(table->builtRowCount(), std::min(rows, maxTableRows));
        QCOMPARE(table->rowsCut(), rowsCut);
        const auto cells = all(m, u"tableCell"_s);
        const int shown = table->shownColumnCount();
        QCOMPARE(textOf(cells[size_t(shown - 1)]->find(u"cellText"_s)),
                 columnsCut ? u"…"_s : u"h%1"_s.arg(columns - 1));
        QCOMPARE(textOf(cells.back()->find(u"cellText"_s)),
                 rowsCut ? u"…"_s : columnsCut ? u"…"_s : u"r%1c%2"_s.arg(rows - 1).arg(columns - 1));
        QCOMPARE(int(cells.size()), table->builtCellCount() + (rowsCut ? 1 : 0));
    }

    // Header cells written in a body row of an HTML table are cells of that row.
    void htmlHeaderCellsInBodyRowsAreKept()
    {
        Host host;
        auto* m = host.show(u"<table><tr><th>属性</th><th>值</th></tr><tr><th>力量</th><td>12</td></tr>"
                            "<tr><td>敏捷</td><th>9</th></tr></table>"_s, 600);
        auto* table = dynamic_cast<MarkdownTableBlockView*>(one(m, u"table"_s));
        QVERIFY(table);
        QCOMPARE(table->builtRowCount(), 2);
        QStringList texts;
        for (ViewNode* cell : all(m, u"tableCell"_s))
            texts << textOf(cell->find(u"cellText"_s));
        QCOMPARE(texts, (QStringList{u"属性"_s, u"值"_s, u"力量"_s, u"12"_s, u"敏捷"_s, u"9"_s}));
    }

    // A table a streaming step drops gives its cells back at once: the table built in its
    // place has the whole budget, as in a message built from the new text.
    void aDroppedTableGivesItsCellsBack()
    {
        Host host;
        TextStyle style;
        style.size = 15;
        const auto tableOf = [](const QString& name) {
            QStringList header, rule, row;
            for (int c = 0; c < 40; ++c) {
                header << u"%1%2"_s.arg(name).arg(c);
                rule << u"---"_s;
                row << u"x"_s;
            }
            QString text = u"| %1 |\n| %2 |\n"_s.arg(header.join(u" | "_s), rule.join(u" | "_s));
            for (int r = 0; r < 200; ++r)
                text += u"| %1 |\n"_s.arg(row.join(u" | "_s));
            return text;
        };
        const QString first = u"第一版：\n\n"_s + tableOf(u"甲"_s);
        const QString second = u"第二版：\n\n"_s + tableOf(u"乙"_s);
        MarkdownMessage fresh(second, false, true, style, {}, &host.window);
        fresh.resize(600, 400);
        auto* freshTable = dynamic_cast<MarkdownTableBlockView*>(fresh.rootNode()->find(u"table"_s));
        QVERIFY(freshTable && freshTable->builtRowCount() > 100);

        MarkdownMessage m(first, false, true, style, {}, &host.window);
        m.resize(600, 400);
        auto* before = dynamic_cast<MarkdownTableBlockView*>(m.rootNode()->find(u"table"_s));
        QVERIFY(before && before->rowsCut()); // the first table took the whole budget
        m.setText(second, true);              // a regenerated reply
        auto* after = dynamic_cast<MarkdownTableBlockView*>(m.rootNode()->find(u"table"_s));
        QVERIFY(after);
        QCOMPARE(after->builtRowCount(), freshTable->builtRowCount());
        QCOMPARE(after->builtCellCount(), freshTable->builtCellCount());
        QCOMPARE(m.heightForWidth(600), fresh.heightForWidth(600));
    }

    // A table a streaming reply replaces again and again (its header changes: a new view
    // each time) gives its cells back exactly once, whether the next layout comes between
    // the steps or not, at the top or inside an open details element: a table that wants
    // more than the whole budget then builds as many cells as in a message built from
    // its text.
    void aTableReplacedAgainAndAgainGivesItsCellsBackOnce_data()
    {
        QTest::addColumn<QString>("head");
        QTest::newRow("at the top") << QString();
        QTest::newRow("in an open details") << u"<details open><summary>表</summary>\n\n"_s;
    }

    void aTableReplacedAgainAndAgainGivesItsCellsBackOnce()
    {
        QFETCH(QString, head);
        Host host;
        TextStyle style;
        style.size = 15;
        // A table of `columns` columns headed `name`, of `rows` rows.
        const auto tableOf = [](const QString& name, int columns, int rows) {
            QStringList header, rule, row;
            for (int c = 0; c < columns; ++c) {
                header << u"%1%2"_s.arg(name).arg(c);
                rule << u"---"_s;
                row << u"x"_s;
            }
            QString text = u"| %1 |\n| %2 |\n"_s.arg(header.join(u" | "_s), rule.join(u" | "_s));
            for (int r = 0; r < rows; ++r)
                text += u"| %1 |\n"_s.arg(row.join(u" | "_s));
            return text;
        };
        const QString intro = head + u"草稿：\n\n"_s;
        MarkdownMessage m(intro + tableOf(u"甲"_s, 10, 30), false, true, style, {}, &host.window);
        m.resize(600, 400);
        m.rootNode();
        // Each step replaces the table (a new header); some steps are laid out, some not.
        const QList<QPair<QString, bool>> steps{{u"乙"_s, false}, {u"丙"_s, true}, {u"丁"_s, false},
                                                {u"戊"_s, false}, {u"己"_s, true}};
        for (const auto& [name, laidOut] : steps) {
            m.setText(intro + tableOf(name, 10, 30), true);
            if (laidOut)
                m.rootNode();
        }
        m.setText(intro + u"（表格已删除）"_s, true);
        const QString last = intro + tableOf(u"庚"_s, 40, 200); // over the whole budget
        m.setText(last, true);
        MarkdownMessage fresh(last, false, true, style, {}, &host.window);
        fresh.resize(600, 400);
        const auto cells = [](MarkdownMessage& message) {
            const auto tables = message.rootNode()->findAll(u"table"_s);
            return tables.size() == 1 ? static_cast<MarkdownTableBlockView*>(tables.front())->builtCellCount() : -1;
        };
        QVERIFY(cells(fresh) > messageTableCellBudget - 40);
        QCOMPARE(cells(m), cells(fresh));
        QCOMPARE(m.heightForWidth(600), fresh.heightForWidth(600));
    }

    // A closed details element builds only its header: the tables in its body take
    // nothing from the message's cell budget until it is opened, built at once or while
    // the reply streams. A table after it builds as if the details element were not there.
    void aClosedDetailsSpendsNoCellsUntilOpened_data()
    {
        QTest::addColumn<bool>("streamed");
        QTest::newRow("built") << false;
        QTest::newRow("streamed") << true;
    }

    void aClosedDetailsSpendsNoCellsUntilOpened()
    {
        QFETCH(bool, streamed);
        Host host;
        TextStyle style;
        style.size = 15;
        const auto tableOf = [](const QString& name, int rows) {
            QStringList header, rule, row;
            for (int c = 0; c < 20; ++c) {
                header << u"%1%2"_s.arg(name).arg(c);
                rule << u"---"_s;
                row << u"x"_s;
            }
            QString text = u"| %1 |\n| %2 |\n"_s.arg(header.join(u" | "_s), rule.join(u" | "_s));
            for (int r = 0; r < rows; ++r)
                text += u"| %1 |\n"_s.arg(row.join(u" | "_s));
            return text;
        };
        const QString after = tableOf(u"乙"_s, 150); // 3,020 cells of the 4,096
        const QString details = u"<details><summary>附表</summary>\n\n"_s + tableOf(u"甲"_s, 150);
        const QString text = details + u"\n\n</details>\n\n"_s + after;
        MarkdownMessage alone(after, false, false, style, {}, &host.window);
        alone.resize(600, 400);
        const int wanted = static_cast<MarkdownTableBlockView*>(alone.rootNode()->find(u"table"_s))->builtCellCount();
        QCOMPARE(wanted, 20 * 151);

        auto* m = new MarkdownMessage(streamed ? details : text, false, streamed, style, {}, &host.window);
        m->setGeometry(0, 0, 600, m->heightForWidth(600));
        m->show();
        if (streamed) {
            // The details body grows a row at a time while closed, then the table after it.
            for (int r = 1; r <= 5; ++r) {
                m->setText(details + u"| %1 |\n"_s.arg(QStringList(20, u"新"_s).join(u" | "_s)).repeated(r), true);
                m->rootNode();
            }
            m->setText(text, false);
        }
        auto* closed = static_cast<HtmlDetailsBlockView*>(one(m, u"HtmlDetailsBlockView"_s));
        QVERIFY(closed && !closed->isExpanded());
        auto tables = all(m, u"table"_s);
        QCOMPARE(static_cast<MarkdownTableBlockView*>(tables.back())->builtCellCount(), wanted);
        QCOMPARE(tables.size(), size_t(1));
        QVERIFY(!closed->body());

        // Opened, the body's table gets what is left.
        m->resize(600, m->heightForWidth(600));
        QTest::mouseClick(m, Qt::LeftButton, {}, centerOf(m, closed->header()));
        QVERIFY(closed->isExpanded());
        tables = all(m, u"table"_s);
        QCOMPARE(tables.size(), size_t(2));
        auto* inside = static_cast<MarkdownTableBlockView*>(tables.front());
        QVERIFY(inside->parent() && closed->body());
        QCOMPARE(inside->builtCellCount(), (messageTableCellBudget - wanted) / 20 * 20); // whole rows of 20
        delete m;
    }

    // A 20 x 120 table inside an open details element, streamed a row at a time: every
    // step shows what a message built from that text shows, the table's view takes the
    // new rows in place (the details element and its table are not built again) and the
    // finished message shows all 120 rows. Each step builds a fresh message to compare
    // with: under the sanitizers the table has 40 rows.
    void aTableStreamedInsideDetailsEndsLikeAFreshOne()
    {
        const int rowCount = sanitizedBuild ? 40 : 120;
        Host host;
        TextStyle style;
        style.size = 15;
        QStringList header, rule;
        for (int c = 0; c < 20; ++c) {
            header << u"列%1"_s.arg(c);
            rule << u"---"_s;
        }
        const QString head = u"<details open><summary>名册</summary>\n\n| %1 |\n| %2 |\n"_s.arg(header.join(u" | "_s),
                                                                                          rule.join(u" | "_s));
        QString rows;
        const auto rowsOf = [](MarkdownMessage& message) {
            auto* table = dynamic_cast<MarkdownTableBlockView*>(message.rootNode()->find(u"table"_s));
            return table ? table->builtRowCount() : -1;
        };
        MarkdownMessage m(head, false, true, style, {}, &host.window);
        m.resize(600, 400);
        m.rootNode();
        ViewNode* firstTable = nullptr;
        for (int r = 0; r < rowCount; ++r) {
            QStringList row;
            for (int c = 0; c < 20; ++c)
                row << u"%1-%2"_s.arg(r).arg(c);
            rows += u"| %1 |\n"_s.arg(row.join(u" | "_s));
            const QString text = head + rows;
            m.setText(text, true);
            MarkdownMessage fresh(text, false, true, style, {}, &host.window);
            fresh.resize(600, 400);
            QCOMPARE(rowsOf(m), rowsOf(fresh));
            QCOMPARE(rowsOf(m), r + 1);
            // The first table view, marked, is the one shown at every later step.
            if (!firstTable) {
                firstTable = m.rootNode()->find(u"table"_s);
                firstTable->label = u"first table view"_s;
            }
            QCOMPARE(m.rootNode()->find(u"table"_s)->label, u"first table view"_s);
        }
        const QString finished = head + rows + u"\n</details>"_s;
        m.setText(finished, false);
        QCOMPARE(rowsOf(m), rowCount);
        MarkdownMessage fresh(finished, false, false, style, {}, &host.window);
        fresh.resize(600, 400);
        QCOMPARE(m.heightForWidth(600), fresh.heightForWidth(600));
        QCOMPARE(int(m.rootNode()->findAll(u"tableCell"_s).size()), 20 * (rowCount + 1));
    }

    // Sixty pictures of 2400 x 16384 pixels: only those near the view are asked for, each
    // is decoded no larger than it is shown, the message never holds more decoded bytes
    // than its budget, and pictures left far behind let theirs go.
    void manyLargePicturesStayWithinTheMessagesBudget()
    {
        testing::FakeService service;
        const QByteArray big = testing::pngBytes(Qt::darkCyan, 2400, 16384, QImage::Format_Grayscale8);
        QString text;
        for (int i = 0; i < 60; ++i) {
            service.on("GET", u"/big/%1.png"_s.arg(i), testing::FakeResponse::raw(big, "image/png"));
            text += u"<img src=\"%1/big/%2.png\">\n\n"_s.arg(service.baseUrl()).arg(i);
        }
        QTemporaryDir cache;
        ImageLoader loader(cache.path());
        loader.network()->setProxy(QNetworkProxy::NoProxy);
        ApiClient client({{u"test"_s, service.baseUrl()}}, nullptr);
        client.configureRoutes(false, service.baseUrl());
        Host host;
        host.context->imageLoader = &loader;
        const qint64 allocatedBefore = testing::exactAllocatedBytes();
        auto* m = host.show(text, 600);
        const auto pictures = [&] {
            std::vector<HtmlImageNode*> out;
            for (ViewNode* n : all(m, u"HtmlImage"_s))
                out.push_back(static_cast<HtmlImageNode*>(n));
            return out;
        };
        QCOMPARE(int(pictures().size()), 60);
        const auto checkHeld = [&] {
            QVERIFY2(m->pictureBytes() <= messagePictureBudget, qPrintable(QString::number(m->pictureBytes())));
            qint64 sum = 0;
            for (HtmlImageNode* p : pictures()) {
                if (p->state() != HtmlImageNode::State::loaded)
                    continue;
                const QImage image = p->image();
                const QSizeF shown = p->pictureRect().size() * m->devicePixelRatioF();
                // No wider than the next power of two of the width shown, no taller than
                // the tallest picture shown.
                QVERIFY2(image.width() <= 2 * shown.width() && image.height() <= maxCssLength * m->devicePixelRatioF(),
                         qPrintable(u"%1x%2 shown at %3x%4"_s.arg(image.width()).arg(image.height())
                                        .arg(shown.width()).arg(shown.height())));
                sum += image.sizeInBytes();
            }
            QVERIFY(sum <= messagePictureBudget);
        };
        // The first picture arrives and takes its own aspect in the card's width (decoding
        // pictures this tall takes a while in a checked build on a busy machine).
        QTRY_COMPARE_WITH_TIMEOUT(pictures().front()->state(), HtmlImageNode::State::loaded, 90000);
        const QSizeF box = pictures().front()->pictureRect().size();
        QVERIFY(box.width() > 500);
        QCOMPARE(box.height(), std::min<qreal>(maxCssLength, box.width() * 16384 / 2400));
        QTest::qWait(200);
        checkHeld();
        // Only what was near the 800-pixel view was asked for.
        QVERIFY2(service.requests().size() <= 12, qPrintable(QString::number(service.requests().size())));
        int loaded = 0;
        for (HtmlImageNode* p : pictures())
            loaded += p->state() == HtmlImageNode::State::loaded;
        QVERIFY2(loaded <= 2, qPrintable(QString::number(loaded)));

        // Scrolled down, a screen at a time, as a list moves it (and gives it the height
        // it asks for as its pictures arrive), until the fifth picture is in view.
        connect(m, &MarkdownMessage::contentHeightChanged, m, [m] { m->resize(600, m->heightForWidth(600)); });
        m->resize(600, m->heightForWidth(600));
        HtmlImageNode* fifth = pictures()[4];
        for (int top = 0; top < fifth->rectIn(m->rootNode()).top(); top += 800) {
            m->move(0, -top);
            QTest::qWait(20);
            checkHeld();
        }
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     m->move(0, -int(fifth->rectIn(m->rootNode()).top()));
                                     return fifth->state() == HtmlImageNode::State::loaded;
                                 }()),
                                 90000);
        m->repaint();
        checkHeld();
        // The first picture is far behind: it holds nothing (once a paint has looked).
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     m->move(0, -int(fifth->rectIn(m->rootNode()).top()));
                                     m->repaint();
                                     return pictures().front()->image().isNull();
                                 }()),
                                 30000);
        QVERIFY(!pictures().front()->isRequested());
        // The pictures far below the part walked through were never asked for.
        for (int i = 30; i < 60; ++i)
            QVERIFY(service.requestsTo(u"/big/%1.png"_s.arg(i)).isEmpty());
        if (allocatedBefore >= 0) {
            // The message's budget, the loader's memory cache and room for a decode.
            const qint64 grown = testing::exactAllocatedBytes() - allocatedBefore;
            QVERIFY2(grown < messagePictureBudget + loader.limits().memoryCacheBytes + 48 * 1024 * 1024,
                     qPrintable(QString::number(grown)));
        }
        delete m;
        // Decodes the withdrawn requests started end before the next test counts memory.
        ImageLoader::workPool().waitForDone();
    }

    // Replies shaped to make the views build more than the text holds (wide headers over
    // short rows in Markdown and HTML, many tables, tables in details, quotes and
    // containers, deep lists) build, measure and paint within a fixed budget of cells and
    // documents, in proportion to their size, at every size up to 64 KB.
    void amplifyingRepliesStayWithinBudgets()
    {
        Host host;
        TextStyle style;
        style.size = 15;
        const auto theme = AppTheme::of(&host.window);
        for (qsizetype bytes : {1024, 8192, 65536}) {
            // Two variants of the smaller sizes, one of the largest (which alone takes
            // seconds in a checked build).
            for (quint32 seed : bytes < 65536 ? std::vector<quint32>{1, 2} : std::vector<quint32>{3}) {
                for (const testing::AmplifyingReply& reply : testing::amplifyingReplies(bytes, seed)) {
                    const double start = testing::threadCpuMs();
                    const int measured = MarkdownMessage::measureHeight(reply.text, false, style, *theme, false, 600);
                    auto* m = new MarkdownMessage(reply.text, false, false, style, {}, &host.window);
                    m->setGeometry(0, 0, 600, measured);
                    m->show();
                    ViewNode* root = m->rootNode();
                    paintWindows(m);
                    const double ms = testing::threadCpuMs() - start;
                    const QString what = reply.shape;
                    QCOMPARE(int(std::ceil(root->size().height())), measured);
                    int documents = 0;
                    std::vector<ViewNode*> stack{root};
                    while (!stack.empty()) {
                        ViewNode* n = stack.back();
                        stack.pop_back();
                        documents += dynamic_cast<RichTextNode*>(n) ? 1 : 0;
                        for (const auto& c : n->children())
                            stack.push_back(c.get());
                    }
                    const int tables = int(all(m, u"table"_s).size());
                    const int cells = int(all(m, u"tableCell"_s).size());
                    // Every table may add one "…" row beyond the budget.
                    QVERIFY2(cells <= messageTableCellBudget + tables, qPrintable(what + u": %1 cells"_s.arg(cells)));
                    // Outside tables a document needs a few characters of its own.
                    QVERIFY2(documents <= cells + reply.text.size() / 3 + 16,
                             qPrintable(what + u": %1 documents"_s.arg(documents)));
                    QVERIFY2(ms < 60'000, qPrintable(what + u": %1 ms"_s.arg(ms)));
                    delete m;
                }
            }
        }
    }

    // A paragraph's spans go into its document in one edit; ordinary text (marks, links,
    // code, HTML styles, several lines, runs short enough to wrap as words) draws exactly
    // as the same spans inserted one by one do.
    void oneEditDocumentDrawsAsSpansInsertedOneByOne()
    {
        Host host;
        RenderEnv env;
        env.theme = AppTheme::of(&host.window);
        RichStyle style;
        style.size = 15;
        style.color = QColor(0x22, 0x22, 0x22);
        style.lineHeight = 1.6;
        const QStringList texts{
            u"夜雾从海面漫上来，**码头**的灯一盏接一盏地亮起，她把*围巾*往上拉了拉。见 [档案](https://example.com/a) 与 `map`。"_s,
            u"<b>粗</b> <i>斜</i> <u>下划线</u> <s>删除</s> <span style=\"color:#c00;background-color:#ff0\">红</span> "
            "<a href=\"https://example.com/b\">link</a> <small>小</small>"_s,
            u"The harbour bell rang twice; see https://example.com/a/very/long/path/that/still/wraps/as/one/word?q=1 "
            "and __bold__ _italic_ words after it, repeated until the line wraps several times over."_s,
            u"第一行\n第二行 **粗**\n\n第四行"_s};
        for (const QString& text : texts) {
            const InlineSpans spans = parseInlineMarkdown(text, style, QColor(0x40, 0x68, 0xA5));
            auto node = richText(env, spans, style, Qt::AlignLeft, u"paragraph"_s);
            const QSizeF size = node->layout(320);
            QTextDocument* built = node->document();

            QTextDocument reference;
            reference.setUndoRedoEnabled(false);
            reference.setDocumentMargin(0);
            reference.setDefaultFont(built->defaultFont());
            reference.setDefaultTextOption(built->defaultTextOption());
            QTextCursor cursor(&reference);
            cursor.setBlockFormat(built->begin().blockFormat());
            cursor.setBlockCharFormat(built->begin().charFormat());
            for (const InlineSpan& span : spans)
                cursor.insertText(span.text, span.format);
            reference.setTextWidth(320);
            QCOMPARE(reference.toPlainText(), node->plainText());

            QImage mine(320, int(size.height()) + 4, QImage::Format_ARGB32_Premultiplied);
            mine.fill(Qt::white);
            QImage theirs = mine.copy();
            const QImage blank = mine.copy();
            {
                QPainter painter(&mine);
                node->paint(painter);
            }
            {
                QPainter painter(&theirs);
                QAbstractTextDocumentLayout::PaintContext context;
                context.clip = QRectF(QPointF(), size);
                reference.documentLayout()->draw(&painter, context);
            }
            QVERIFY2(mine != blank, qPrintable(text));
            QVERIFY2(mine == theirs, qPrintable(text));
            QCOMPARE(size.height(), std::ceil(reference.size().height()));
        }
    }

    // Replies that put everything on one line (dense spans, unbreakable runs, unclosed
    // inline tags) parse, build, lay out and paint in time that grows in proportion to
    // their length (twice the text at most 2.5 times the time, best of three runs with a
    // text of its own each, on the thread's processor time) and hold at most 128 bytes of heap per byte of text (parse,
    // shared heights and views together).
    void longLinesCostInProportionToTheirLength()
    {
        Host host;
        TextStyle style;
        style.size = 15;
        constexpr qsizetype smallest = 4096;
        const size_t shapes = testing::longLineReplies(smallest, 1).size();
        // Untimed first: fonts and the shared caches are warm, as in a running chat.
        for (const testing::AmplifyingReply& reply : testing::longLineReplies(smallest, 2))
            delete host.show(reply.text, 600);
        // Builds the message of `text`, lays it out at 600 and paints it: the timed work.
        const auto openMessage = [&](const QString& text) {
            auto* m = new MarkdownMessage(text, false, false, style, {}, &host.window);
            m->setGeometry(0, 0, 600, 400);
            m->setGeometry(0, 0, 600, m->heightForWidth(600));
            m->show();
            m->rootNode();
            paintWindows(m);
            return m;
        };
        for (size_t shape = 0; shape < shapes; ++shape) {
            double previous = 0;
            QString previousText;
            for (qsizetype bytes : {smallest, 2 * smallest, 4 * smallest}) {
                const testing::AmplifyingReply reply = testing::longLineReplies(bytes, 1)[shape];
                double best = 1e18;
                qint64 heap = 0;
                for (int run = 0; run < 3; ++run) {
                    const QString text = reply.text + u" %1-%2"_s.arg(bytes).arg(run);
                    const qint64 before = testing::liveHeapBytes();
                    const double start = testing::threadCpuMs();
                    MarkdownMessage* m = openMessage(text);
                    best = std::min(best, testing::threadCpuMs() - start);
                    heap = std::max(heap, testing::liveHeapBytes() - before);
                    delete m;
                }
                if (previous > 0 && best > 2.5 * previous + 12.5) {
                    // Measured again alternating with the smaller text: a loaded machine
                    // slows some runs, a superlinear cost every one.
                    int again = 0;
                    const auto once = [&](const QString& base) {
                        return std::function<double()>([&, base] {
                            const QString text = base + u" again %1"_s.arg(++again);
                            const double start = testing::threadCpuMs();
                            MarkdownMessage* m = openMessage(text);
                            const double ms = testing::threadCpuMs() - start;
                            delete m;
                            return ms;
                        });
                    };
                    const testing::CostPair cost = testing::bestCosts(once(previousText), once(reply.text), 2.5, 12.5, 3,
                                                                      3, {previous, best});
                    previous = cost.smaller;
                    best = cost.larger;
                }
                const QString what = reply.shape + u": %1 ms after %2 ms, %3 bytes of heap"_s.arg(best).arg(previous).arg(heap);
                if (previous > 0)
                    QVERIFY2(best <= 2.5 * previous + 12.5, qPrintable(what));
                QVERIFY2(heap <= 128 * reply.text.toUtf8().size() + (256 << 10), qPrintable(what));
                previous = best;
                previousText = reply.text;
            }
        }
    }

    // A paint costs what its clip shows: a long code block and text flattened past the
    // nesting bound draw only their lines inside the painted rectangle, so painting 800
    // pixels of sixteen times the lines costs about the same.
    void paintingDrawsOnlyTheLinesInTheClip_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("code block") << u"codeText"_s;
        QTest::newRow("flattened nesting") << u"flattened"_s;
    }

    void paintingDrawsOnlyTheLinesInTheClip()
    {
        QFETCH(QString, kind);
        Host host;
        const auto reply = [&kind](int lines) {
            QString text;
            for (int i = 0; i < lines; ++i)
                text += kind == u"codeText" ? u"let drift_%1 = compute(%1); // 港口\n"_s.arg(i)
                                            : u"<p>第%1段 雾港的灯塔</p>"_s.arg(i);
            return kind == u"codeText" ? u"```\n"_s + text + u"```"_s
                                       : u"<div>"_s.repeated(70) + text + u"</div>"_s.repeated(70);
        };
        auto* small = host.show(reply(1000), 600);
        auto* large = host.show(reply(16000), 600);
        QVERIFY(one(small, kind) && one(large, kind));
        QVERIFY(large->height() > 12 * small->height());
        const auto paintMiddle = [](MarkdownMessage* m) {
            return std::function<double()>([m] {
                QImage image(600, 800, QImage::Format_ARGB32_Premultiplied);
                image.fill(Qt::white);
                const double start = testing::threadCpuMs();
                m->render(&image, QPoint(), QRegion(0, m->height() / 2, 600, 800));
                return testing::threadCpuMs() - start;
            });
        };
        paintMiddle(small)();
        paintMiddle(large)();
        const testing::CostPair cost = testing::bestCosts(paintMiddle(small), paintMiddle(large), 2.0, 5);
        QVERIFY2(cost.larger <= 2.0 * cost.smaller + 5,
                 qPrintable(u"%1 ms for 16000 lines, %2 ms for 1000"_s.arg(cost.larger).arg(cost.smaller)));
    }

    // A code line far longer than the view is laid out in stretches side by side, of which a
    // paint draws those its clip reaches: wherever it is scrolled to, it draws as the whole
    // line laid out as one does, and it is as wide.
    void aLongCodeLineDrawsAsOneLineAtEveryScroll()
    {
        Host host;
        RichStyle style;
        style.size = 14;
        style.monospace = true;
        style.color = QColor(0x30, 0x30, 0x30);
        QString text;
        for (int i = 0; text.size() < 20'000; ++i)
            text += i % 9 == 4 ? u"\"%1\"+\"港口灯塔潮汐\".repeat(%1)+"_s.arg(i) : u"let drift_%1 = harbour.compute(%1); // 港口 "_s.arg(i);
        PlainTextNode node(text, style, u"codeText"_s);
        node.setWrap(false);
        const QSizeF size = node.layout(600);

        QTextLayout whole(text, style.font());
        QTextOption option(Qt::AlignLeft);
        option.setWrapMode(QTextOption::NoWrap);
        whole.setTextOption(option);
        whole.beginLayout();
        QTextLine line = whole.createLine();
        line.setLineWidth(1e7);
        const QFontMetricsF metrics(style.font());
        line.setPosition(QPointF(0, (metrics.lineSpacing() - metrics.height()) / 2));
        whole.endLayout();
        QCOMPARE(size, QSizeF(std::ceil(line.naturalTextWidth()), metrics.lineSpacing()));

        const auto shot = [&](qreal offset, const std::function<void(QPainter&)>& paint) {
            QImage image(600, int(std::ceil(size.height())), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::white);
            QPainter painter(&image);
            painter.translate(-offset, 0);
            painter.setClipRect(QRectF(offset, 0, 600, size.height()));
            paint(painter);
            return image;
        };
        for (const qreal offset : {0.0, std::floor(size.width() / 3), size.width() - 600}) {
            const QImage drawn = shot(offset, [&](QPainter& p) { node.paint(p); });
            const QImage expected = shot(offset, [&](QPainter& p) {
                p.setPen(style.color);
                whole.draw(&p, QPointF());
            });
            QVERIFY2(drawn == expected, qPrintable(u"scrolled to %1"_s.arg(offset)));
        }

        // What a paint of the middle records is what shows there, not the line: the same
        // for a line four times as long.
        const auto recorded = [&](const QString& line) {
            PlainTextNode code(line, style, u"codeText"_s);
            code.setWrap(false);
            const QSizeF laidOut = code.layout(600);
            QPicture picture;
            QPainter painter(&picture);
            const qreal offset = std::floor(laidOut.width() / 2);
            painter.translate(-offset, 0);
            painter.setClipRect(QRectF(offset, 0, 600, laidOut.height()));
            code.paint(painter);
            painter.end();
            return picture.size();
        };
        const uint once = recorded(text);
        const uint fourTimes = recorded(text.repeated(4));
        QVERIFY2(fourTimes < 2 * once, qPrintable(u"%1 bytes recorded against %2"_s.arg(fourTimes).arg(once)));
    }

    // A one-line code block that grows tick by tick lays out only its last piece and what
    // arrived, however long the line has grown, and ends as a fresh build: as tall and wide,
    // cut alike, and drawn alike wherever the line is scrolled to.
    void aGrowingCodeLineLaysOutOnlyItsEnd_data()
    {
        QTest::addColumn<QString>("line");
        QString spaced;
        QString packed;
        for (int i = 0; spaced.size() < 24'000; ++i)
            spaced += i % 9 == 4 ? u"\"%1\"+\"港口灯塔潮汐\".repeat(%1)+"_s.arg(i) : u"let drift_%1 = harbour.compute(%1); "_s.arg(i);
        for (int i = 0; packed.size() < 24'000; ++i)
            packed += u"v%1=%2;"_s.arg(i).arg(i % 3 ? u"潮汐"_s : u"lantern"_s);
        QTest::newRow("words and spaces") << spaced;
        QTest::newRow("no spaces") << packed;
    }

    void aGrowingCodeLineLaysOutOnlyItsEnd()
    {
        QFETCH(QString, line);
        Host host;
        const TextStyle style = tickStyle();
        const QString text = u"```\n"_s + line;
        qsizetype k = 8 * 1024;
        const std::unique_ptr<MarkdownMessage> opened = openedStreaming(text, k, &host.window);
        MarkdownMessage& m = *opened;
        qsizetype widest = 0;
        while (k < text.size()) {
            k = std::min(text.size(), k + 80);
            m.setText(text.left(k), true);
            m.heightForWidth(600);
            auto* code = dynamic_cast<PlainTextNode*>(m.rootNode()->find(u"codeText"_s));
            QVERIFY(code);
            widest = std::max(widest, code->lastLaidOutCharacters());
        }
        // The last piece, the stretch it may have grown past its length, and what arrived.
        QVERIFY2(widest <= 2 * PlainTextNode::pieceLength + PlainTextNode::unwrappedStretch,
                 qPrintable(u"a tick laid out %1 characters"_s.arg(widest)));

        MarkdownMessage fresh(text, false, true, style, {}, &host.window);
        fresh.resize(600, 400);
        QCOMPARE(m.heightForWidth(600), fresh.heightForWidth(600));
        auto* grown = dynamic_cast<PlainTextNode*>(m.rootNode()->find(u"codeText"_s));
        auto* built = dynamic_cast<PlainTextNode*>(fresh.rootNode()->find(u"codeText"_s));
        QVERIFY(grown && built);
        QVERIFY(built->pieceCount() > 4);
        QCOMPARE(grown->pieceCount(), built->pieceCount());
        QCOMPARE(grown->size(), built->size());
        const QSizeF size = grown->size();
        const auto shot = [&](const PlainTextNode* node, qreal offset) {
            QImage image(600, int(std::ceil(size.height())), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::white);
            QPainter painter(&image);
            painter.translate(-offset, 0);
            painter.setClipRect(QRectF(offset, 0, 600, size.height()));
            node->paint(painter);
            return image;
        };
        for (const qreal offset : {0.0, std::floor(size.width() / 3), std::floor(size.width() / 2) + 7, size.width() - 600}) {
            const QImage drawn = shot(grown, offset);
            QVERIFY2(drawn == shot(built, offset), qPrintable(u"scrolled to %1"_s.arg(offset)));
            QImage blank(drawn.size(), drawn.format());
            blank.fill(Qt::white);
            QVERIFY2(drawn != blank, qPrintable(u"nothing drawn at %1"_s.arg(offset)));
        }
    }

    // A deep nest of quotes paints a band of its middle as painting it box by box does,
    // over a background that changes on every line and column: the decorations drawn once
    // for a line and laid over the band differ only by the rounding of translucent layers
    // composed before they reach the page (at most two steps of 255 in a channel).
    void deeplyNestedQuotesPaintTheirMiddleAsBoxByBox()
    {
        Host host;
        QString text = u"<blockquote>"_s.repeated(80);
        for (int i = 0; i < 150; ++i)
            text += u"<p>雾港 lantern %1</p>"_s.arg(i);
        text += u"</blockquote>"_s.repeated(80);
        auto* m = host.show(text, 600);
        ViewNode* root = m->rootNode();
        const int height = int(std::ceil(root->size().height()));
        QVERIFY(height > 2000);
        // A background that differs on every line and column.
        QImage background(600, height, QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < 600; ++x)
                background.setPixel(x, y, qRgba(255 - x % 200, 120 + y % 100, (x + y) % 256, 255));
        const QColor ink = m->palette().color(QPalette::WindowText);
        // At whole and at fractional device pixels.
        for (const QPointF shift : {QPointF(0, 0), QPointF(0.37, 0.61)}) {
            QImage whole = background;
            {
                QPainter painter(&whole);
                painter.setRenderHint(QPainter::TextAntialiasing, true);
                painter.setPen(ink);
                painter.translate(shift);
                root->paint(painter); // no clip: every box paints its own decoration
            }
            for (int top : {height / 3, height / 2, height - 900}) {
                QImage band = background.copy(0, top, 600, 400);
                {
                    QPainter painter(&band);
                    painter.setRenderHint(QPainter::TextAntialiasing, true);
                    painter.setPen(ink);
                    painter.translate(shift.x(), shift.y() - top);
                    painter.setClipRect(QRectF(-shift.x(), top - shift.y(), 600, 400));
                    root->paint(painter);
                }
                const QImage expected = whole.copy(0, top, 600, 400);
                int worst = 0;
                qint64 differing = 0;
                for (int y = 0; y < 400; ++y)
                    for (int x = 0; x < 600; ++x) {
                        const QRgb a = band.pixel(x, y);
                        const QRgb b = expected.pixel(x, y);
                        const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                                std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
                        worst = std::max(worst, d);
                        differing += d > 0;
                    }
                QVERIFY2(worst <= 2, qPrintable(u"at %1 shifted by %2: %3 pixels differ, by up to %4"_s.arg(top)
                                                    .arg(shift.x()).arg(differing).arg(worst)));
            }
        }
    }

    // Quotes that reach far past the painted band (a nest never closed, deep Markdown quotes,
    // quotes that open deeper on every line), in a light and a dark style: a paint of a band
    // at their top, middle or bottom fills no shape much taller than the band (their frames,
    // backgrounds, bars and borders are drawn as far as the clip reaches), composes each
    // pixel of the band about once however many translucent quotes lie on it, and draws the
    // pixels a paint of the whole message draws there, box by box.
    void tallQuotesPaintOnlyTheBandShown_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("dark");
        QString unclosed = u"<blockquote>"_s.repeated(40);
        for (int i = 0; i < 120; ++i)
            unclosed += u"<p>雾港 lantern %1</p><blockquote>"_s.arg(i);
        QString deep;
        QString deepening;
        for (int i = 0; i < 200; ++i) {
            deep += u"> "_s.repeated(24) + u"雾港的灯塔 %1\n"_s.arg(i);
            deepening += u"> "_s.repeated(1 + i % 40) + u"潮汐 %1\n"_s.arg(i);
        }
        for (const bool dark : {false, true}) {
            const QString style = dark ? u", dark"_s : u", light"_s;
            QTest::newRow(qPrintable(u"html nest never closed"_s + style)) << unclosed << dark;
            QTest::newRow(qPrintable(u"deep markdown quotes"_s + style)) << deep << dark;
            QTest::newRow(qPrintable(u"markdown quotes opening deeper"_s + style)) << deepening << dark;
        }
    }

    void tallQuotesPaintOnlyTheBandShown()
    {
        QFETCH(QString, text);
        QFETCH(bool, dark);
        Host host(1000, dark ? AppTheme::dark() : AppTheme::pink());
        auto* m = host.show(text, 600);
        ViewNode* root = m->rootNode();
        const int height = int(std::ceil(root->size().height()));
        constexpr int band = 400;
        QVERIFY2(height > 8 * band, qPrintable(u"%1 px"_s.arg(height)));
        const QColor ink = m->palette().color(QPalette::WindowText);
        const QColor page = m->palette().color(QPalette::Window);
        for (int top : {0, height / 2, height - band}) {
            ShapeExtents extents(QSize(600, band));
            {
                QPainter painter(&extents);
                painter.translate(0, -top);
                painter.setClipRect(QRectF(0, top, 600, band));
                root->paint(painter);
            }
            QVERIFY2(extents.tallest() <= band + 4 * ViewNode::paintOverhang,
                     qPrintable(u"at %1: a shape %2 px tall"_s.arg(top).arg(extents.tallest())));
            CoveredPixels covered(QSize(600, band));
            {
                QPainter painter(&covered);
                painter.translate(0, -top);
                painter.setClipRect(QRectF(0, top, 600, band));
                root->paint(painter);
            }
            // About once for the band, and the edges, bars and borders of the quotes on top;
            // in a few drawings over many rows, not a few for each quote.
            QVERIFY2(covered.pixels() <= 3 * 600 * band,
                     qPrintable(u"at %1: %2 pixels composed, %3 times the band"_s.arg(top)
                                    .arg(covered.pixels()).arg(double(covered.pixels()) / (600 * band), 0, 'f', 1)));
            QVERIFY2(covered.tallDrawings() <= 4,
                     qPrintable(u"at %1: %2 drawings over %3 rows or more"_s.arg(top).arg(covered.tallDrawings())
                                    .arg(CoveredPixels::tallRows)));
            // At whole device pixels and on a scaled screen, against a paint without a clip
            // (every box paints its own decoration whole). Translucent decorations composed
            // before they reach the page round a channel a step or two differently from
            // laying each on the page.
            for (const qreal scale : {1.0, 1.5}) {
                const auto paintBand = [&](bool clipped) {
                    QImage image(int(600 * scale), int(band * scale), QImage::Format_ARGB32_Premultiplied);
                    image.setDevicePixelRatio(scale);
                    image.fill(page);
                    QPainter painter(&image);
                    painter.setRenderHint(QPainter::TextAntialiasing, true);
                    painter.setPen(ink);
                    painter.translate(0, -top);
                    if (clipped)
                        painter.setClipRect(QRectF(0, top, 600, band));
                    root->paint(painter);
                    painter.end();
                    return image;
                };
                const QImage shown = paintBand(true);
                const QImage expected = paintBand(false);
                int worst = 0;
                for (int y = 0; y < shown.height(); ++y)
                    for (int x = 0; x < shown.width(); ++x) {
                        const QRgb a = shown.pixel(x, y);
                        const QRgb b = expected.pixel(x, y);
                        worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                          std::abs(qBlue(a) - qBlue(b))});
                    }
                QVERIFY2(worst <= 2, qPrintable(u"at %1, scaled %2: a channel off by %3"_s.arg(top).arg(scale).arg(worst)));
            }
        }
    }

    // A table paints the rows of its rounded corners under its rounded clip and the rows
    // between them under its frame's rectangle: an 800-pixel strip of many short tables draws
    // under a rounded clip only on the rows of the corners it reaches (every cell of a table
    // whose corner was in view was drawn through the rounded clip), and each table draws
    // what its grid clipped to its rounded frame draws, wherever the seams between the bands
    // fall on the device and where its sides fall between device pixels.
    void tablesPaintOnlyTheirCornersUnderTheRoundedClip()
    {
        Host host;
        QString text;
        for (int t = 0; t < 12; ++t) {
            text += u"| 名称 | 潮汐 | lantern |\n|---|:---:|---:|\n"_s;
            for (int r = 0; r < 6; ++r)
                text += r == 2 ? u"| 一段很长很长的描述，里面有逗号，也有句号，还有更多的字。 | [档案](https://example.com/%1) | `c%1` 🌙 |\n"_s.arg(t)
                               : u"| 雾港%1 | **涨潮** %2 | harbour *tide* |\n"_s.arg(t).arg(r);
            text += u"\n"_s;
        }
        auto* m = host.show(text, 600);
        const std::vector<ViewNode*> tables = all(m, u"table"_s);
        QCOMPARE(int(tables.size()), 12);
        ViewNode* root = m->rootNode();
        constexpr int strip = 800;
        QVERIFY(root->size().height() > 2 * strip);
        for (const int top : {0, int(root->size().height()) / 2 - strip / 2}) {
            RoundedClipRows rows(QSize(600, strip));
            {
                QPainter painter(&rows);
                painter.translate(0, -top);
                painter.setClipRect(QRectF(0, top, 600, strip));
                root->paint(painter);
            }
            int reached = 0;
            qreal radius = 0;
            for (ViewNode* table : tables) {
                const QRectF at = table->rectIn(root);
                reached += at.bottom() > top && at.top() < top + strip;
                radius = static_cast<MarkdownTableBlockView*>(table)->cornerRadius();
            }
            QVERIFY(reached >= 2 && rows.drawings() > 100);
            QVERIFY2(rows.rows() <= reached * 2 * (radius + 2),
                     qPrintable(u"at %1: %2 rows drawn under a rounded clip for %3 tables"_s.arg(top).arg(rows.rows()).arg(reached)));
        }

        auto* table = static_cast<MarkdownTableBlockView*>(tables.front());
        const QRectF frame(QPointF(), table->size());
        const QColor ink = m->palette().color(QPalette::WindowText);
        const auto shot = [&](qreal scale, QPointF offset, qreal clipTop, bool reference) {
            QImage image(int(640 * scale), int((frame.height() + 40) * scale), QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(scale);
            image.fill(Qt::white);
            QPainter painter(&image);
            painter.setRenderHint(QPainter::TextAntialiasing, true);
            painter.setPen(ink);
            painter.setClipRect(QRectF(0, clipTop, 640, frame.height() + 40));
            painter.translate(offset);
            if (!reference) {
                table->paint(painter);
                return image;
            }
            const qreal radius = table->cornerRadius();
            painter.setRenderHint(QPainter::Antialiasing, true);
            painter.save();
            painter.setClipPath(roundedPath(frame, Radii::all(radius)), Qt::IntersectClip);
            for (const auto& child : table->children()) {
                painter.save();
                painter.translate(child->pos());
                child->paint(painter);
                painter.restore();
            }
            painter.restore();
            painter.setRenderHint(QPainter::Antialiasing, true);
            painter.setPen(QPen(table->borderColor(), 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(roundedPath(frame.adjusted(0.5, 0.5, -0.5, -0.5), Radii::all(radius - 0.5)));
            return image;
        };
        for (const qreal scale : {1.0, 1.5, 2.0})
            for (const qreal dx : {4.0, 4.5})
                for (const qreal dy : {0.0, 1.0, 3.0, 7.0, 11.0, 12.0, 13.0, 2.25, 6.5})
                    for (const qreal clipTop : {0.0, 20.0, frame.height() - 10}) {
                        const QPointF offset(dx, dy);
                        QVERIFY2(shot(scale, offset, clipTop, false) == shot(scale, offset, clipTop, true),
                                 qPrintable(u"at (%1, %2) scaled %3, clipped from %4"_s.arg(dx).arg(dy).arg(scale).arg(clipTop)));
                    }
    }

    // A paragraph of any length is laid out as blocks of bounded length (the text engine
    // of a block then works on arrays of a bounded size): every long-line shape, its text
    // unchanged, every line within the column, and a link at its far end opens where it
    // is drawn.
    void longParagraphsAreLaidOutInBoundedBlocks()
    {
        Host host;
        constexpr int width = 600;
        constexpr int longestBlock = 16 * 1024;
        const QString link = u"https://example.com/end"_s;
        QList<QPair<QString, QString>> replies;
        for (const testing::AmplifyingReply& reply : testing::longLineReplies(96 * 1024, 3))
            replies.append({reply.shape, reply.text});
        replies.append({u"letters then a link"_s, u"<p>"_s + QString(70'000, u'a') + u" <a href=\""_s + link + u"\">档案</a></p>"_s});
        for (const auto& [shape, text] : replies) {
            MarkdownMessage* m = host.show(text, width);
            int blocks = 0;
            qsizetype characters = 0;
            RichTextNode* longest = nullptr;
            std::vector<ViewNode*> stack{m->rootNode()};
            while (!stack.empty()) {
                ViewNode* node = stack.back();
                stack.pop_back();
                for (const auto& child : node->children())
                    stack.push_back(child.get());
                auto* paragraph = dynamic_cast<RichTextNode*>(node);
                if (!paragraph)
                    continue;
                QTextDocument* doc = paragraph->document();
                for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
                    ++blocks;
                    QVERIFY2(b.length() <= longestBlock, qPrintable(shape + u": a block of %1"_s.arg(b.length())));
                    for (int i = 0; i < b.layout()->lineCount(); ++i)
                        // (an italic or bold glyph at a line's end may overhang a little)
                        QVERIFY2(b.layout()->lineAt(i).naturalTextWidth() <= width + 8,
                                 qPrintable(shape + u": a line of %1 px"_s.arg(b.layout()->lineAt(i).naturalTextWidth())));
                }
                characters += paragraph->plainText().size();
                if (!longest || paragraph->plainText().size() > longest->plainText().size())
                    longest = paragraph;
                if (shape.startsWith(u"unbreakable"_s))
                    QCOMPARE(paragraph->plainText(), text);
            }
            QVERIFY2(characters > 10'000 && blocks > characters / longestBlock,
                     qPrintable(shape + u": %1 blocks for %2 characters"_s.arg(blocks).arg(characters)));
            if (text.endsWith(u"</p>"_s)) {
                RichTextNode* paragraph = longest;
                QCOMPARE(paragraph->plainText(), QString(70'000, u'a') + u" 档案"_s);
                const QTextBlock last = paragraph->document()->lastBlock();
                const QTextLine line = last.layout()->lineForTextPosition(last.length() - 2);
                const QPointF at = last.layout()->position() + QPointF(line.cursorToX(last.length() - 2) - 4, line.y() + line.height() / 2);
                m->clickAt(paragraph->rectIn(m->rootNode()).topLeft() + at);
                QTRY_COMPARE(host.opener->opened, QList<QUrl>{QUrl(link)});
            }
            delete m;
        }
    }

    // Many pictures, many details, tables of empty rows and quotes nested deep: opening
    // one in the message view (parse, build, layout, the paint of its top, middle and
    // bottom windows) takes time in proportion to its size (twice the text at most 2.5
    // times the time, best of a few runs), and the message holds at most
    // viewBytesPerTextByte bytes of memory (parse result and views) per byte of its text.
    void denseShapesOpenInLinearTimeAndBoundedMemory_data()
    {
        QTest::addColumn<QString>("shape");
        for (const QString& shape : {u"many pictures"_s, u"many details"_s, u"markdown empty rows"_s,
                                     u"html empty rows"_s, u"deep quotes"_s, u"one-word paragraphs"_s, u"headings"_s,
                                     u"list items"_s, u"lines joined by br"_s, u"short lines"_s,
                                     u"one-letter list items"_s, u"one-letter paragraphs"_s,
                                     u"one-letter options"_s, u"nested lists"_s})
            QTest::newRow(qPrintable(shape)) << shape;
    }

    void denseShapesOpenInLinearTimeAndBoundedMemory()
    {
        QFETCH(QString, shape);
        Host host;
        TextStyle style;
        style.size = 15;
        // Nothing else allocates while the message's memory is counted.
        ImageLoader::workPool().waitForDone();
        const auto replyOf = [&](qsizetype bytes) {
            for (const auto& replies : {testing::amplifyingReplies(bytes, 5), testing::blockReplies(bytes, 5),
                                        testing::growingBlockReplies(bytes, 5)})
                for (const testing::AmplifyingReply& reply : replies)
                    if (reply.shape.startsWith(shape + u" ("_s))
                        return reply.text;
            return QString();
        };
        static int round = 0;
        // One opening: its time, and the memory the open message holds beyond its text's bound.
        const auto open = [&](const QString& reply, qint64* over) {
            // Unique per opening, so no parse or height of an earlier one answers.
            const QString text = reply + u"\n\n（%1）"_s.arg(++round);
            const qint64 before = testing::exactAllocatedBytes();
            const double start = testing::threadCpuMs();
            auto* m = new MarkdownMessage(text, false, false, style, {}, &host.window);
            m->setGeometry(0, 0, 600, m->heightForWidth(600));
            m->show();
            m->rootNode();
            // What the message holds once built and laid out (painting fills process-wide
            // caches of glyphs and decorations, bounded on their own).
            const qint64 held = testing::exactAllocatedBytes() - before;
            paintWindows(m);
            const double ms = testing::threadCpuMs() - start;
            if (over)
                *over = before < 0 ? -1 : held - viewBytesPerTextByte * text.toUtf8().size();
            delete m;
            return ms;
        };
        const QString small = replyOf(32 * 1024);
        const QString large = replyOf(64 * 1024);
        QVERIFY(!small.isEmpty() && large.size() > small.size() * 3 / 2);
        // Best of three runs each, alternating, on the thread's processor time, and of more
        // while a shared machine's load makes the ratio look worse than 2.5 (plus a little
        // for timer noise).
        const testing::CostPair cost = testing::bestCosts([&] { return open(small, nullptr); },
                                                          [&] { return open(large, nullptr); }, 2.5, 50);
        QVERIFY2(cost.larger <= 2.5 * cost.smaller + 50, qPrintable(u"%1 ms then %2 ms"_s.arg(cost.smaller).arg(cost.larger)));
        qint64 over = 0;
        open(large, &over);
        // The glyphs and shared caches a first message fills are not its own (1 MB).
        QVERIFY2(over < 1024 * 1024, qPrintable(u"%1 bytes over the bound"_s.arg(over)));
    }

    // A short text is measured and painted without a document, and looks exactly as the
    // document of the same text does: the same height, shrunk width and pixels, whether
    // it is measured from its characters' advances (one line that surely fits) or by
    // laying out its lines.
    void shortTextsLookAsTheirDocumentDoes_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<double>("lineHeight");
        QTest::addColumn<int>("align");
        QTest::addColumn<bool>("shrink");
        QTest::addColumn<int>("width");
        const int left = Qt::AlignLeft;
        const int center = Qt::AlignHCenter;
        QTest::newRow("latin word, one line") << u"lantern"_s << 1.6 << left << false << 600;
        QTest::newRow("chinese, one line") << u"雾港的灯塔亮了"_s << 1.6 << left << false << 600;
        QTest::newRow("bold, link and code") << u"**雾港** [灯塔](https://example.com/a) `tide` 潮汐"_s << 1.35 << left
                                              << false << 600;
        QTest::newRow("wraps") << u"雾港的灯塔在夜里亮着，钟声一共十二下。lantern harbour tide "_s.repeated(6) << 1.6
                               << left << false << 300;
        QTest::newRow("just too wide") << u"lantern harbour tide lantern"_s << 1.6 << left << false << 150;
        QTest::newRow("long run breaks") << QString(300, u'x') << 1.0 << left << false << 240;
        QTest::newRow("emoji and marks") << u"👩‍👩‍👧 café é ﬁ ǅ"_s << 1.6 << left << false << 600;
        QTest::newRow("centred") << u"灯塔 lantern"_s << 1.35 << center << false << 400;
        QTest::newRow("shrunk") << u"灯塔 lantern harbour"_s << 1.6 << left << true << 400;
        QTest::newRow("shrunk, wraps") << u"灯塔 lantern harbour "_s.repeated(8) << 1.6 << center << true << 200;
    }

    void shortTextsLookAsTheirDocumentDoes()
    {
        QFETCH(QString, markdown);
        QFETCH(double, lineHeight);
        QFETCH(int, align);
        QFETCH(bool, shrink);
        QFETCH(int, width);
        Host host;
        RenderEnv env;
        env.theme = std::make_shared<AppTheme>(AppTheme::pink());
        RichStyle style;
        style.size = 15;
        style.color = QColor(0x30, 0x30, 0x30);
        style.lineHeight = lineHeight;
        RichTextNode text(&env, parseInlineMarkdown(markdown, style, QColor(0x40, 0x68, 0xA5)), style,
                          Qt::Alignment(align));
        QVERIFY(text.isShortText());
        text.setShrinkWrap(shrink);
        const QSizeF size = text.layout(width);

        QTextDocument* doc = text.document();
        doc->setTextWidth(width);
        qreal docWidth = width;
        if (shrink) {
            docWidth = std::min<qreal>(width, std::ceil(doc->idealWidth()));
            doc->setTextWidth(std::max<qreal>(1, docWidth));
        }
        QCOMPARE(size, QSizeF(docWidth, std::ceil(doc->size().height())));

        const auto shot = [&](const std::function<void(QPainter&)>& paint) {
            QImage image(width, int(size.height()) + 4, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::white);
            QPainter painter(&image);
            paint(painter);
            return image;
        };
        const QImage drawn = shot([&](QPainter& p) { text.paint(p); });
        const QImage fromDoc = shot([&](QPainter& p) {
            QAbstractTextDocumentLayout::PaintContext context;
            context.clip = QRectF(QPointF(), size);
            doc->documentLayout()->draw(&p, context);
        });
        QCOMPARE(drawn, fromDoc);
    }

    // Long texts of many lines, measured and painted by the text itself, look and measure
    // as the document's own layout of the same text does (the reference lays out through
    // the document: asking for it hands the layout over), at two widths. Where every line
    // surely fits, opening lays out no piece: the lines are measured without shaping.
    void linesOfLongTextsLookAsTheirDocumentDoes_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("measuredOnly"); // no piece laid out by the layout at 600 px
        const auto lines = [](const QString& line, int count) {
            QStringList out;
            for (int i = 0; i < count; ++i)
                out += line.contains(u"%1"_s) ? line.arg(i) : line;
            return out.join(u'\n');
        };
        QTest::newRow("a lines") << lines(u"a"_s, 3000) << 600 << true;
        QTest::newRow("hanzi lines") << lines(u"字"_s, 3000) << 600 << true;
        QTest::newRow("bold lines") << lines(u"**a**"_s, 2000) << 600 << true;
        QTest::newRow("bold hanzi lines") << lines(u"**灯塔**"_s, 1500) << 600 << true;
        QTest::newRow("lines ending in a code span") << lines(u"*雾港*_灯塔_`港`"_s, 600) << 600 << true;
        QTest::newRow("hanzi lines ending in a link") << lines(u"潮汐[灯塔](https://example.com/%1)"_s, 400) << 600 << true;
        QTest::newRow("pipes") << lines(u"|||"_s, 2000) << 600 << true;
        QTest::newRow("pipes after hanzi") << u"字\n"_s + lines(u"|||，"_s, 2000) << 600 << true;
        QTest::newRow("words and numbers") << lines(u"雾港 lantern 潮汐 %1 tide"_s, 400) << 600 << true;
        QTest::newRow("link in the lines") << lines(u"[灯塔 %1](https://example.com/a) harbour"_s, 300) << 600 << true;
        QTest::newRow("lines wrap at a narrow width") << lines(u"雾港 lantern 潮汐 %1 tide"_s, 400) << 90 << false;
        QTest::newRow("empty lines among lines") << lines(u"a"_s, 1500) + u"\n\\\n\\\nb\n"_s + lines(u"c"_s, 1500) << 600 << false;
        QTest::newRow("marks and emoji among lines") << lines(u"café%1 👩‍👩‍👧"_s, 500) << 600 << false;
        QTest::newRow("right-to-left lines") << lines(u"مرحبا بالعالم %1"_s, 400) << 600 << false;
        QTest::newRow("tabs in lines") << lines(u"a\tb %1"_s, 600) << 600 << false;
    }

    void linesOfLongTextsLookAsTheirDocumentDoes()
    {
        QFETCH(QString, markdown);
        QFETCH(int, width);
        QFETCH(bool, measuredOnly);
        Host host;
        RenderEnv env;
        env.theme = std::make_shared<AppTheme>(AppTheme::pink());
        RichStyle style;
        style.size = 15;
        style.color = QColor(0x30, 0x30, 0x30);
        style.lineHeight = 1.6;
        const InlineSpans spans = parseInlineMarkdown(markdown, style, QColor(0x40, 0x68, 0xA5));
        RichTextNode own(&env, spans, style, Qt::AlignLeft);
        RichTextNode reference(&env, spans, style, Qt::AlignLeft);
        QVERIFY(!own.isShortText());
        reference.document();
        const auto shot = [](const RichTextNode& node, QRectF clip) {
            QImage image(int(node.size().width()), int(clip.height()), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::white);
            QPainter painter(&image);
            painter.translate(0, -clip.top());
            painter.setClipRect(clip);
            node.paint(painter);
            return image;
        };
        for (const int w : {width, width + 170}) {
            const QSizeF size = own.layout(w);
            QCOMPARE(size, reference.layout(w));
            QCOMPARE(size.height(), std::ceil(reference.document()->size().height()));
            if (w == 600 && measuredOnly)
                QCOMPARE(own.laidOutPieceCount(), 0);
            // The top, a window across the middle and the bottom.
            for (const qreal top : {0.0, std::floor(size.height() / 2) - 300, size.height() - 500}) {
                const QRectF clip(0, top, w, 500);
                QVERIFY2(shot(own, clip) == shot(reference, clip), qPrintable(u"at %1 px, %2 wide"_s.arg(top).arg(w)));
            }
            // Three windows of 500 px reach at most two pieces each.
            if (measuredOnly)
                QVERIFY(own.laidOutPieceCount() <= 6);
        }
    }

    // A long paragraph of short lines opened in the view lays out the lines of only the
    // pieces its first paint reaches, and a link among them still opens.
    void aParagraphOfShortLinesLaysOutOnlyWhatIsPainted()
    {
        Host host;
        QString text;
        for (int i = 0; text.size() < 160 * 1024; ++i)
            text += i == 20 ? u"<a href=\"https://example.com/lighthouse\">灯塔</a><br>"_s : u"a<br>"_s;
        text += u"尾"_s;
        MarkdownMessage* m = host.show(text, 600);
        QImage top(600, 800, QImage::Format_ARGB32_Premultiplied);
        m->render(&top, QPoint(), QRegion(0, 0, 600, 800));
        auto* paragraph = dynamic_cast<RichTextNode*>(m->rootNode()->find(u"paragraph"_s));
        QVERIFY(paragraph);
        QVERIFY(paragraph->pieceCount() >= 10);
        QCOMPARE(paragraph->laidOutPieceCount(), 1);

        // The link on the 21st line: its place from a message laid out by the document.
        MarkdownMessage* reference = host.show(text, 600);
        auto* referenced = dynamic_cast<RichTextNode*>(reference->rootNode()->find(u"paragraph"_s));
        const QTextBlock first = referenced->document()->firstBlock();
        const int at = int(first.text().indexOf(u"灯塔"_s));
        const QTextLine line = first.layout()->lineForTextPosition(at);
        const QPointF point = first.layout()->position() + QPointF(line.cursorToX(at) + 4, line.y() + line.height() / 2);
        QCOMPARE(m->heightForWidth(600), reference->heightForWidth(600));
        m->clickAt(paragraph->rectIn(m->rootNode()).topLeft() + point);
        QTRY_COMPARE(host.opener->opened, QList<QUrl>{QUrl(u"https://example.com/lighthouse"_s)});
        delete reference;
        delete m;
    }

    // A short text whose characters' own advances fit a width its shaped line does not (the
    // font kerns "[j" apart) is measured as its document lays it out, at each width about
    // its natural one: one line where it fits, two where it does not.
    void aShortTextJustUnderTheWidthIsMeasuredAsLaidOut()
    {
        Host host;
        RenderEnv env;
        env.theme = std::make_shared<AppTheme>(AppTheme::pink());
        RichStyle style;
        style.size = 15;
        const QString text = u"lantern harbour [j[j"_s;
        RichTextNode node(&env, parseInlineMarkdown(text, style, {}), style, Qt::AlignLeft);
        QVERIFY(node.isShortText());
        QTextLayout shaped(text, style.font());
        shaped.beginLayout();
        QTextLine line = shaped.createLine();
        line.setLineWidth(1e6);
        shaped.endLayout();
        const int natural = int(std::ceil(line.naturalTextWidth()));
        QSet<int> lineCounts;
        for (int width = natural - 3; width <= natural + 2; ++width) {
            const QSizeF size = node.layout(width);
            QTextDocument* doc = node.document();
            QCOMPARE(size.height(), std::ceil(doc->size().height()));
            lineCounts.insert(doc->firstBlock().layout()->lineCount());
        }
        QCOMPARE(lineCounts, (QSet<int>{1, 2}));
    }

    // A reply of many short paragraphs holds their text and formats, and the lines of only
    // the texts painted last: scrolling through it keeps at most that many, and a click on
    // a link whose lines were let go still finds its address.
    void manyShortTextsHoldLinesOnlyNearTheView()
    {
        Host host;
        QString text;
        for (int i = 0; i < 3000; ++i)
            text += i == 5 ? u"<a href=\"https://example.com/lighthouse\">灯塔</a>\n\n"_s
                           : u"雾港 lantern 潮汐 %1 "_s.arg(i).repeated(1 + i % 25) + u"\n\n"_s;
        MarkdownMessage* m = host.show(text, 600);
        const auto texts = all(m, u"paragraph"_s);
        QCOMPARE(int(texts.size()), 3000);
        const auto held = [&] {
            int n = 0;
            for (ViewNode* node : texts) {
                auto* rich = dynamic_cast<RichTextNode*>(node);
                if (!rich || !rich->isShortText())
                    return -1;
                n += rich->holdsLineLayout();
            }
            return n;
        };
        QImage image(600, 800, QImage::Format_ARGB32_Premultiplied);
        for (int top = 0; top < m->height(); top += 700) {
            m->render(&image, QPoint(), QRegion(0, top, 600, 800));
            const int n = held();
            QVERIFY2(n >= 0 && n <= int(ShortTextLayouts::capacity), qPrintable(QString::number(n)));
        }
        auto* link = dynamic_cast<RichTextNode*>(texts[5]);
        QVERIFY(!link->holdsLineLayout());
        QTest::mouseClick(m, Qt::LeftButton, {}, link->rectIn(m->rootNode()).topLeft().toPoint() + QPoint(8, 10));
        QTRY_COMPARE(host.opener->opened, QList<QUrl>{QUrl(u"https://example.com/lighthouse"_s)});
    }

    // Plain cells are drawn without a text document of their own; marked-up cells keep
    // theirs.
    void plainTableCellsNeedNoDocument()
    {
        Host host;
        TextStyle style;
        style.size = 15;
        MarkdownMessage m(u"| 名 | 说明 | 数 |\n|---|---|---:|\n| 林夏 | **粗体** | 12 |\n| 老周 | [档案](https://example.com/a) | 7 |"_s,
                          false, false, style, {}, &host.window);
        m.resize(600, 300);
        m.heightForWidth(600);
        const auto cells = all(&m, u"tableCell"_s);
        QCOMPARE(int(cells.size()), 9);
        const auto kindOf = [&](int i) -> QString {
            ViewNode* text = cells[size_t(i)]->find(u"cellText"_s);
            if (dynamic_cast<PlainTextNode*>(text))
                return u"plain"_s;
            return dynamic_cast<RichTextNode*>(text) ? u"rich"_s : u"?"_s;
        };
        QStringList kinds;
        for (int i = 0; i < 9; ++i)
            kinds << kindOf(i);
        QCOMPARE(kinds, (QStringList{u"plain"_s, u"plain"_s, u"plain"_s, u"plain"_s, u"rich"_s, u"plain"_s, u"plain"_s,
                                     u"rich"_s, u"plain"_s}));
        auto* number = static_cast<PlainTextNode*>(cells[5]->find(u"cellText"_s));
        QCOMPARE(number->text(), u"12"_s);
        QVERIFY(number->size().width() > 60); // the column's width, not the text's
        // Drawn at the right end of its column, inside it (not moved twice by the alignment).
        QImage ink(number->size().toSize(), QImage::Format_ARGB32_Premultiplied);
        ink.fill(Qt::transparent);
        {
            QPainter painter(&ink);
            number->paint(painter);
        }
        int left = ink.width(), right = -1;
        for (int y = 0; y < ink.height(); ++y)
            for (int x = 0; x < ink.width(); ++x)
                if (qAlpha(ink.pixel(x, y)) > 0) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        QVERIFY2(right >= ink.width() - 4 && left > ink.width() / 2,
                 qPrintable(u"ink %1..%2 in %3"_s.arg(left).arg(right).arg(ink.width())));
    }

    // A table that grows while a reply streams keeps its view and the cells of the rows
    // that did not change; only the changed last row and the new rows are built.
    void streamingTableAppendsRows()
    {
        Host host;
        TextStyle style;
        style.size = 15;
        QString text = u"队伍：\n\n| 名 | 职业 | 等级 |\n|---|---|---|\n| 林夏 | 游侠 | 12 |\n| 老周 | 学"_s;
        MarkdownMessage m(text, false, true, style, {}, &host.window);
        m.resize(600, 300);
        m.heightForWidth(600);
        auto* table = dynamic_cast<MarkdownTableBlockView*>(m.rootNode()->find(u"table"_s));
        QVERIFY(table);
        table->label = u"first table"_s;
        const auto firstCells = m.rootNode()->findAll(u"tableCell"_s);
        QCOMPARE(int(firstCells.size()), 3 + 3 + 2);
        // Each first view carries a mark: a view kept is known by its mark, never by its
        // address (a view that went may leave its address to a new one).
        for (size_t i = 0; i < firstCells.size(); ++i)
            firstCells[i]->label = u"first %1"_s.arg(i);

        for (const QString& step : {u"者 | 9 |\n| 阿青"_s, u" | 战士 | 14 |\n| 你 | 旅人 | 11 |"_s}) {
            text += step;
            m.setText(text, true);
            m.heightForWidth(600);
        }
        QCOMPARE(m.rootNode()->find(u"table"_s)->label, u"first table"_s);
        const auto cells = m.rootNode()->findAll(u"tableCell"_s);
        QCOMPARE(int(cells.size()), 3 * 5);
        // The header, the first body row and the unchanged first cell of the row that
        // was cut are the views built at first.
        for (int i = 0; i < 7; ++i)
            QCOMPARE(cells[size_t(i)]->label, u"first %1"_s.arg(i));
        for (size_t i = 7; i < cells.size(); ++i)
            QVERIFY2(!cells[i]->label.startsWith(u"first"_s), qPrintable(cells[i]->label));
        QCOMPARE(textOf(cells[7]->find(u"cellText"_s)), u"学者"_s);
        QCOMPARE(textOf(cells[14]->find(u"cellText"_s)), u"11"_s);
        QCOMPARE(dynamic_cast<MarkdownTableBlockView*>(m.rootNode()->find(u"table"_s))->builtCellCount(), 15);

        // The finished reply: the same view, the height of a freshly built message.
        m.setText(text, false);
        QCOMPARE(m.rootNode()->find(u"table"_s)->label, u"first table"_s);
        QCOMPARE(m.heightForWidth(600),
                 MarkdownMessage::measureHeight(text, false, style, *AppTheme::of(&m), false, 600));
        // Another table in its place (another header) is built anew.
        m.setText(u"| 甲 | 乙 |\n|---|---|\n| 1 | 2 |"_s, true);
        m.heightForWidth(600);
        QCOMPARE(int(m.rootNode()->findAll(u"tableCell"_s).size()), 4);
    }

    // A reply streamed in random-sized steps (tables that grow row by row, alone or inside
    // details, quotes and cards, lists, code, details, cards) ends in the same views as a message built from the whole text, both
    // while it still streams and once it has finished.
    void streamedRepliesEndLikeFreshlyBuiltOnes()
    {
        Host host;
        TextStyle style;
        style.size = 15;
        QRandomGenerator random(0x51AB1E);
        const auto shape = [&](MarkdownMessage& m) {
            QStringList out;
            std::function<void(ViewNode*, int)> walk = [&](ViewNode* node, int depth) {
                out.append(u"%1%2 %3x%4 @%5,%6 %7"_s.arg(QString(depth, u' '), node->kind())
                               .arg(node->size().width()).arg(node->size().height())
                               .arg(node->pos().x()).arg(node->pos().y())
                               .arg(textOf(node)));
                for (const auto& child : node->children())
                    walk(child.get(), depth + 1);
            };
            m.heightForWidth(600);
            walk(m.rootNode(), 0);
            return out.join(u'\n');
        };
        for (int n = 0; n < 24; ++n) {
            QString text = generatedReply(random);
            if (n % 3 == 0) { // a long table left open or followed by prose
                text += u"\n\n| 名字 | 职业 | 等级 |\n|---|---|---|\n"_s;
                for (int r = 0, rows = random.bounded(10, 80); r < rows; ++r)
                    text += u"| 成员%1 | 游侠 | %2 |\n"_s.arg(r).arg(random.bounded(99));
                if (random.bounded(2))
                    text += u"尾声。"_s;
            } else if (n % 3 == 1) { // a table inside a details element, a quote or a card
                QString table = u"| 名字 | 职业 | 等级 |\n|---|---|---|\n"_s;
                QString html = u"<table><tr><th>名字</th><th>等级</th></tr>"_s;
                for (int r = 0, rows = random.bounded(10, 60); r < rows; ++r) {
                    table += u"| 成员%1 | 游侠 | %2 |\n"_s.arg(r).arg(random.bounded(99));
                    html += u"<tr><td>成员%1</td><td>%2</td></tr>"_s.arg(r).arg(random.bounded(99));
                }
                html += u"</table>"_s;
                switch (random.bounded(3)) {
                case 0:
                    text += u"\n\n<details open><summary>名册</summary>\n\n"_s + table
                        + (random.bounded(2) ? u"\n</details>\n\n尾声。"_s : QString());
                    break;
                case 1:
                    text += u"\n\n<blockquote>"_s + html + u"</blockquote>"_s;
                    break;
                default:
                    text += u"\n\n<div style=\"padding:6px\">"_s + html + u"</div>"_s;
                    break;
                }
            }
            MarkdownMessage m(QString(), false, true, style, {}, &host.window);
            m.resize(600, 400);
            for (qsizetype k = 0; k < text.size();) {
                k = std::min(text.size(), k + 1 + random.bounded(random.bounded(2) ? 12 : 200));
                m.setText(text.left(k), true);
                m.heightForWidth(600);
            }
            MarkdownMessage streamingFresh(text, false, true, style, {}, &host.window);
            streamingFresh.resize(600, 400);
            QCOMPARE(shape(m), shape(streamingFresh));
            m.setText(text, false);
            MarkdownMessage fresh(text, false, false, style, {}, &host.window);
            fresh.resize(600, 400);
            QCOMPARE(shape(m), shape(fresh));
        }
    }

    // Lines joined by <br>, long runs of a complex script (conjuncts, with no space to
    // break at) and joined emoji, streamed in random ticks: at every tick and at the end
    // the message stands as a fresh build of the same text, streaming and finished.
    void streamedLinesAndScriptsMatchAFreshBuildAtEveryTick_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("every"); // compared at every so many ticks (and at the end)
        QString lines;
        QString bare;
        for (int i = 0; i < 120; ++i) {
            lines += u"第%1行，雾港的灯塔<br>"_s.arg(i);
            bare += u"a<br>"_s;
        }
        const QString conjuncts = u"\u0915\u094D\u0937\u0924\u094D\u0930\u093F\u092F"_s;
        QTest::newRow("lines joined by br") << lines + u"尾声。"_s << 1;
        QTest::newRow("a<br> lines") << bare << 1;
        QTest::newRow("br lines between paragraphs") << u"开头\n\n"_s + lines + u"\n\n结尾"_s << 1;
        QTest::newRow("devanagari conjuncts") << conjuncts.repeated(90) << 1;
        QTest::newRow("bengali conjuncts after words")
            << u"the harbour "_s + u"\u0995\u09CD\u09B7\u09A4\u09CD\u09B0\u09BF\u09AF\u09BC"_s.repeated(80) << 1;
        QTest::newRow("joined emoji") << u"\U0001F469\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"_s.repeated(120) << 1;
        // Past the length a paragraph is cut into blocks at: words, and runs without spaces.
        QString words;
        for (int i = 0; words.size() < 10000; ++i)
            words += i % 40 == 39 ? conjuncts.repeated(30) + u" "_s : conjuncts + u" \u0928\u092E\u0938\u094D\u0924\u0947 "_s;
        QTest::newRow("devanagari words past a block") << words << 23;
        QTest::newRow("br lines past a block") << lines.repeated(6) << 23;
        QTest::newRow("a<br> lines past a block") << bare.repeated(18) << 23;
        // Empty lines, and lines ending in bold text, whose line end has the paragraph's format.
        QString varied;
        for (int i = 0; varied.size() < 6000; ++i)
            varied += i % 5 == 0 ? u"<br>"_s : i % 3 == 0 ? u"第%1行 **灯塔**<br>"_s.arg(i) : u"lantern %1<br>"_s.arg(i);
        QTest::newRow("br lines with empty and bold lines") << varied << 7;
        // Bold letters on lines whose line ends are of the paragraph's format, past a block:
        // the paragraph is cut in place of such line ends.
        QTest::newRow("bold letter lines past a block") << u"**a**\n"_s.repeated(1800) + u"**b**"_s << 23;
        // Tags left open across lines (their <br> is not at the top level) and closed later.
        QString tagged;
        for (int i = 0; tagged.size() < 6000; ++i)
            tagged += i % 6 == 0   ? u"<b>第%1行<br>"_s.arg(i)
                : i % 6 == 2       ? u"雾港</b><br>"_s
                : i % 7 == 0       ? u"<span style=\"color:#c03\">灯塔<sup>2</sup><br>潮汐</span><br>"_s
                                   : u"lantern %1<br>"_s.arg(i);
        QTest::newRow("br lines with tags open across lines") << tagged << 7;
        // Lines of a Markdown paragraph, ended by line feeds.
        QString feeds;
        QString hanzi;
        for (int i = 0; i < 120; ++i) {
            feeds += u"a\n"_s;
            hanzi += i % 4 == 0 ? u"**字**\n"_s : u"字\n"_s;
        }
        QTest::newRow("a lines") << feeds << 1;
        QTest::newRow("hanzi lines with bold ones") << hanzi << 1;
        QTest::newRow("a lines past a block") << feeds.repeated(40) << 23;
        // Lists that grow an item at a time, their last item rewritten as it arrives, with
        // a paragraph after them.
        QString bullets;
        QString numbered;
        for (int i = 0; i < 150; ++i) {
            bullets += i % 9 == 8 ? u"- **灯塔** %1 [港](https://example.invalid/%1)\n"_s.arg(i) : u"- tide %1\n"_s.arg(i);
            numbered += u"%1. 潮汐 %1\n"_s.arg(i + 1);
        }
        QTest::newRow("list items") << bullets + u"\n尾声"_s << 3;
        QTest::newRow("ordered items") << numbered + u"\n尾声"_s << 3;
        QString quotes;
        for (int i = 0; quotes.size() < 10000; ++i)
            quotes += QString(u"> "_s).repeated(1 + i % 3) + (i % 5 == 0 ? u"**灯塔** %1\n"_s : u"tide %1\n"_s).arg(i);
        QTest::newRow("nested quote lines past a block") << quotes + u"\n尾声"_s << 23;
        // HTML lists and quotes left open as they grow, nested, their last child rewritten
        // as it arrives, then closed and followed by a paragraph.
        QString htmlList = u"<ul>"_s;
        QString htmlQuote = u"<blockquote>"_s;
        for (int i = 0; i < 120; ++i) {
            htmlList += i % 8 == 7 ? u"<li>雾港 %1<ul><li><b>灯塔</b></li></ul></li>"_s.arg(i) : u"<li>tide %1</li>"_s.arg(i);
            htmlQuote += i % 4 == 3 ? u"<blockquote><p>灯塔 %1</p><blockquote>潮汐</blockquote></blockquote>"_s.arg(i)
                                    : u"<p>tide <i>%1</i></p>"_s.arg(i);
        }
        QTest::newRow("nested HTML lists") << htmlList + u"</ul>\n\n尾声"_s << 3;
        QTest::newRow("nested HTML quotes") << htmlQuote + u"</blockquote>\n\n尾声"_s << 3;
        QTest::newRow("HTML list in quotes")
            << u"<blockquote><p>引</p><blockquote style=\"padding:6px\"><ol>"_s + htmlList.sliced(4) + u"</ol>尾"_s << 5;
        // A list inside an item that stays open, and containers, as they grow.
        QTest::newRow("HTML list in an open item")
            << u"<ol><li style=\"color:#c03\">外<ul>"_s + htmlList.sliced(4) + u"</ul>尾</li></ol>\n\n尾声"_s << 3;
        QString container = u"<div style=\"padding:6px;background:#eef\">"_s;
        for (int i = 0; i < 100; ++i)
            container += i % 6 == 5 ? u"<section><p>节 %1</p><ul><li>灯塔</li></ul></section>"_s.arg(i)
                                    : u"<p>tide <b>%1</b></p>"_s.arg(i);
        QTest::newRow("HTML container") << container + u"</div>\n\n尾声"_s << 3;
        // A definition list, bare and in a quote: terms with one or more descriptions, an
        // empty description and a description with no term.
        QString definitions;
        for (int i = 0; i < 100; ++i)
            definitions += i % 5 == 4 ? u"<dt>节 %1</dt><dd>灯塔</dd><dd><b>潮汐</b> %1</dd><dd></dd>"_s.arg(i)
                                      : u"<dt>雾港 %1</dt><dd>tide</dd>"_s.arg(i);
        QTest::newRow("HTML definition list") << u"<dl style=\"padding:6px\">"_s + definitions + u"</dl>\n\n尾声"_s << 3;
        QTest::newRow("HTML definition list in a quote")
            << u"<blockquote><p>引</p><dl><dd>无题</dd>"_s + definitions + u"</dl></blockquote>尾"_s << 5;
        QString listLines = u"<ul>\n"_s;
        for (int i = 0; i < 120; ++i)
            listLines += i % 8 == 7 ? u"<li>雾港 %1\n<ul><li><b>灯塔</b></li></ul></li>\n"_s.arg(i) : u"<li>tide %1</li>\n"_s.arg(i);
        QTest::newRow("HTML list of lines") << listLines + u"</ul>\n\n尾声"_s << 3;
        // A code line longer than a piece of its view, and a code block of lines after it.
        QString code;
        for (int i = 0; code.size() < 10000; ++i)
            code += i % 7 == 3 ? u"\"港口灯塔\"+%1 "_s.arg(i) : u"v%1=compute(%1);"_s.arg(i);
        // Emphasis dense past a block, closing across ticks; one opened early and closed
        // late; and lines of emphasis.
        QString emphasis;
        for (int i = 0; emphasis.size() < 10000; ++i)
            emphasis += i % 4 == 0 ? u"*潮汐* "_s : i % 4 == 1 ? u"**灯塔 %1** "_s.arg(i) : i % 4 == 2 ? u"_tide_ "_s : u"`港` "_s;
        QTest::newRow("emphasis past a block") << emphasis << 23;
        QTest::newRow("emphasis opened early, closed late")
            << u"**起 "_s + u"潮汐 tide "_s.repeated(300) + u"止** "_s + emphasis.left(2000) << 11;
        QTest::newRow("emphasis lines") << u"*潮汐* **灯塔\n港** _tide_\n"_s.repeated(150) << 7;
        QTest::newRow("one code line past a piece") << u"```\n"_s + code << 23;
        QTest::newRow("long code line, then lines") << u"```\n"_s + code + u"\nlet a = 1;\nlet b = 2;\n```\n尾声"_s << 23;
    }

    void streamedLinesAndScriptsMatchAFreshBuildAtEveryTick()
    {
        QFETCH(QString, text);
        QFETCH(int, every);
        Host host;
        TextStyle style;
        style.size = 15;
        QRandomGenerator random(0x5EED);
        const auto shape = [](MarkdownMessage& m) {
            QStringList out;
            std::function<void(ViewNode*, int)> walk = [&](ViewNode* node, int depth) {
                out.append(u"%1%2 %3x%4 @%5,%6 %7"_s.arg(QString(depth, u' '), node->kind())
                               .arg(node->size().width()).arg(node->size().height())
                               .arg(node->pos().x()).arg(node->pos().y())
                               .arg(textOf(node)));
                for (const auto& child : node->children())
                    walk(child.get(), depth + 1);
            };
            m.heightForWidth(600);
            walk(m.rootNode(), 0);
            return out.join(u'\n');
        };
        MarkdownMessage m(QString(), false, true, style, {}, &host.window);
        m.resize(600, 400);
        for (qsizetype k = 0, tick = 0; k < text.size(); ++tick) {
            k = std::min(text.size(), k + 1 + random.bounded(random.bounded(2) ? 6 : 60));
            // A tick never ends inside a surrogate pair: the reveal shows whole characters.
            if (k < text.size() && text.at(k - 1).isHighSurrogate())
                ++k;
            m.setText(text.left(k), true);
            if (tick % every != 0 && k < text.size()) {
                m.heightForWidth(600);
                continue;
            }
            MarkdownMessage fresh(text.left(k), false, true, style, {}, &host.window);
            fresh.resize(600, 400);
            const QString streamed = shape(m);
            const QString built = shape(fresh);
            QVERIFY2(streamed == built, qPrintable(u"at %1 of %2:\n%3\n--- fresh:\n%4"_s.arg(k).arg(text.size())
                                                       .arg(streamed.left(3000), built.left(3000))));
        }
        m.setText(text, false);
        MarkdownMessage fresh(text, false, false, style, {}, &host.window);
        fresh.resize(600, 400);
        QCOMPARE(shape(m), shape(fresh));
        QCOMPARE(m.heightForWidth(600), fresh.heightForWidth(600));
    }

    // A long one-line reply streamed in small ticks: each tick puts into the paragraph's
    // document only its last piece and what arrived (not the whole grown paragraph), and
    // the message ends drawn pixel for pixel as a freshly built one, streaming, finished
    // and at another width. Spans and HTML spans are cut into pieces; a run without spaces
    // (an address, base64, one letter, with their added breaks) stays one piece, as its
    // shaping depends on where it starts, and still ends as a fresh one.
    void aLongStreamedParagraphBuildsOnlyItsLastPiece()
    {
        Host host;
        TextStyle style;
        style.size = 15;
        for (size_t shape : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(4)}) {
            // HTML spans show about a quarter of their text. Each tick parses the whole text
            // again: under the sanitizers the texts are shorter, yet every one that showed
            // more than 8,192 characters still does (the runs without spaces 9,216, the HTML
            // spans about 8,900) and the markdown spans still show more than four pieces.
            qsizetype bytes = shape == 1 ? 40 * 1024 : 12 * 1024;
            if (sanitizedBuild)
                bytes = shape == 0 ? 12 * 1024 : shape == 1 ? 36 * 1024 : 9 * 1024;
            const testing::AmplifyingReply reply = testing::longLineReplies(bytes, 7)[shape];
            const QString text = reply.text;
            const QByteArray what = reply.shape.toUtf8();
            MarkdownMessage m(QString(), false, true, style, {}, &host.window);
            const qint64 widest = widestTickBuild(m, text);
            auto* paragraph = dynamic_cast<RichTextNode*>(m.rootNode()->find(u"paragraph"_s));
            QVERIFY(paragraph);
            MarkdownMessage streamingFresh(text, false, true, style, {}, &host.window);
            auto* freshParagraph = dynamic_cast<RichTextNode*>(streamingFresh.rootNode()->find(u"paragraph"_s));
            QVERIFY(freshParagraph);
            // A fresh build cuts a paragraph this long into blocks too; streamed, it keeps
            // those cuts and cuts no run without spaces anywhere else.
            const int freshPieces = freshParagraph->pieceCount();
            if (textOf(freshParagraph).size() > 8192 + 200)
                QVERIFY2(freshPieces > 1, what);
            if (shape <= 1) {
                // The last piece (less than two pieces and a line) and what arrived.
                QVERIFY2(widest <= 3 * RichTextNode::pieceLength, what + " built " + QByteArray::number(widest));
                QVERIFY2(paragraph->pieceCount() > 4, what);
            } else {
                QCOMPARE(paragraph->pieceCount(), freshPieces);
            }

            QCOMPARE(paragraph->plainText(), textOf(freshParagraph));
            QVERIFY2(picture(m, 600) == picture(streamingFresh, 600), what);
            m.setText(text, false);
            MarkdownMessage fresh(text, false, false, style, {}, &host.window);
            QVERIFY2(picture(m, 600) == picture(fresh, 600), what);
            // Pieces end where lines of one width do: at another the paragraph is cut only
            // where a fresh build cuts it.
            QVERIFY2(picture(m, 430) == picture(fresh, 430), what);
            QCOMPARE(paragraph->pieceCount(), freshPieces);
            QCOMPARE(paragraph->plainText(), textOf(freshParagraph));
        }
    }

    // A paragraph of short lines joined by <br> (every line starts after a line end) streamed
    // in small ticks: each tick puts into the paragraph's document only its last piece and
    // what arrived, however long the paragraph has grown, and it ends drawn as a fresh build,
    // streaming, finished and at another width.
    void aStreamedBrParagraphBuildsOnlyItsLastPiece_data()
    {
        QTest::addColumn<QString>("text");
        const QStringList words{u"雾港"_s, u"lantern"_s, u"潮汐"_s, u"tide"_s, u"灯塔"_s, u"harbour"_s};
        QString wordLines;
        QString bare;
        QString mixed;
        for (int i = 0; wordLines.size() < 20 * 1024; ++i) {
            wordLines += words[i * 7 % words.size()] + u"<br>"_s;
            bare += u"a<br>"_s;
            // A line end after bold text has the paragraph's format, not the bold one.
            mixed += i % 3 == 0 ? u"第%1行 **灯塔**<br>"_s.arg(i) : u"第%1行，雾港<br>"_s.arg(i);
        }
        QTest::newRow("words joined by br") << wordLines;
        QTest::newRow("a<br> lines") << bare;
        QTest::newRow("br after bold text") << mixed;
    }

    void aStreamedBrParagraphBuildsOnlyItsLastPiece()
    {
        QFETCH(QString, text);
        Host host;
        TextStyle style;
        style.size = 15;
        MarkdownMessage m(QString(), false, true, style, {}, &host.window);
        const qint64 widest = widestTickBuild(m, text);
        auto* paragraph = dynamic_cast<RichTextNode*>(m.rootNode()->find(u"paragraph"_s));
        QVERIFY(paragraph);
        // The last piece (less than two pieces and a line) and what arrived.
        QVERIFY2(widest <= 3 * RichTextNode::pieceLength, qPrintable(u"built %1"_s.arg(widest)));
        QVERIFY(paragraph->pieceCount() > 4);

        MarkdownMessage streamingFresh(text, false, true, style, {}, &host.window);
        auto* freshParagraph = dynamic_cast<RichTextNode*>(streamingFresh.rootNode()->find(u"paragraph"_s));
        QVERIFY(freshParagraph);
        QCOMPARE(paragraph->plainText(), freshParagraph->plainText());
        QVERIFY(picture(m, 600) == picture(streamingFresh, 600));
        m.setText(text, false);
        MarkdownMessage fresh(text, false, false, style, {}, &host.window);
        QVERIFY(picture(m, 600) == picture(fresh, 600));
        QVERIFY(picture(m, 430) == picture(fresh, 430));
        QCOMPARE(paragraph->pieceCount(), freshParagraph->pieceCount());
        QCOMPARE(paragraph->plainText(), freshParagraph->plainText());
    }

    // A paragraph or quote of many short lines ended by line feeds, its view built on a
    // text still streaming (a chat page opened mid-reply) and then ticked: the paragraph
    // stands in blocks of bounded length, not one per line, and each tick parses only its
    // last lines, takes in only its last spans and puts into its document only its last
    // piece and what arrived, as does the step that finishes it. It ends drawn as a fresh
    // build, streaming, finished and at another width.
    void aParagraphOfShortLinesOpenedMidStreamTicksOnlyItsEnd_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("kind"); // the view of the text
        QTest::newRow("a") << u"a\n"_s << u"paragraph"_s;
        QTest::newRow("hanzi") << u"字\n"_s << u"paragraph"_s;
        QTest::newRow("bold") << u"**潮汐** tide\n"_s << u"paragraph"_s;
        QTest::newRow("empty table rows") << u"|||\n"_s << u"paragraph"_s;
        QTest::newRow("quote lines") << u"> 潮汐 tide\n"_s << u"richText"_s;
        QTest::newRow("nested quote lines") << u"> > 潮汐\n"_s << u"richText"_s;
        QTest::newRow("quotes of changing depth") << u"> 灯塔 tide\n> > > 潮汐\n> > 雾港\n"_s << u"richText"_s;
    }

    void aParagraphOfShortLinesOpenedMidStreamTicksOnlyItsEnd()
    {
        QFETCH(QString, line);
        QFETCH(QString, kind);
        Host host;
        TextStyle style;
        style.size = 15;
        const QString text = line.repeated(int(48 * 1024 / line.size()));
        // Under the sanitizers the view opens on 20 KB: still more than two of the blocks a
        // fresh build cuts, and more than a tick may build.
        qsizetype k = (sanitizedBuild ? 20 : 32) * 1024;
        MarkdownMessage m(text.left(k), false, true, style, {}, &host.window);
        m.resize(600, 400);
        m.heightForWidth(600);
        for (int tick = 0; tick < 40; ++tick) {
            const qint64 spanTextBefore = m.spanTextCount();
            const qsizetype readBefore = markdownUnitsRead();
            const qint64 built = tickOn(m, text, k);
            // At most the last block a fresh build cuts (8192 characters) and what arrived;
            // lines that start with a script of their own are cut finer as they grow.
            const qint64 bound = 8 * 1024 + 3 * RichTextNode::pieceLength;
            QVERIFY2(built <= bound, qPrintable(u"tick %1 built %2 characters"_s.arg(tick).arg(built)));
            // The text takes in its last spans and what arrived, and the parse reads the
            // last lines, not the whole paragraph or quote.
            const qint64 spanText = m.spanTextCount() - spanTextBefore;
            QVERIFY2(spanText <= 3 * 512 + 80,
                     qPrintable(u"tick %1 took in %2 characters of spans"_s.arg(tick).arg(spanText)));
            const qsizetype read = markdownUnitsRead() - readBefore;
            QVERIFY2(read <= 1024, qPrintable(u"tick %1 read %2 units of Markdown"_s.arg(tick).arg(read)));
        }
        auto* paragraph = dynamic_cast<RichTextNode*>(m.rootNode()->find(kind));
        QVERIFY(paragraph);
        const qsizetype length = paragraph->plainText().size();
        QVERIFY2(paragraph->pieceCount() <= length / RichTextNode::pieceLength + 2,
                 qPrintable(u"%1 blocks for %2 characters"_s.arg(paragraph->pieceCount()).arg(length)));

        MarkdownMessage streamingFresh(text.left(k), false, true, style, {}, &host.window);
        QCOMPARE(paragraph->plainText(), textOf(streamingFresh.rootNode()->find(kind)));
        QVERIFY(picture(m, 600) == picture(streamingFresh, 600));
        m.setText(text.left(k), false);
        MarkdownMessage fresh(text.left(k), false, false, style, {}, &host.window);
        QVERIFY(picture(m, 600) == picture(fresh, 600));
        QVERIFY(picture(m, 430) == picture(fresh, 430));

        // Streamed on and finished with a last piece, it builds only its last block again.
        m.setText(text.left(k + 80), true);
        m.heightForWidth(600);
        const qint64 builtBefore = m.textBuildCount();
        m.setText(text.left(k + 160), false);
        m.heightForWidth(600);
        const qint64 finishing = m.textBuildCount() - builtBefore;
        QVERIFY2(finishing <= 8 * 1024 + 3 * RichTextNode::pieceLength,
                 qPrintable(u"finishing built %1 characters"_s.arg(finishing)));
        MarkdownMessage finished(text.left(k + 160), false, false, style, {}, &host.window);
        QVERIFY(picture(m, 600) == picture(finished, 600));
    }

    // A long paragraph or quote of Markdown text dense with emphasis or with a marker left
    // open far back, its view built on a text still streaming (a chat page opened
    // mid-reply) and then ticked: from the first tick on, each tick scans for markers only
    // what arrived and the markers it can close, makes the spans only of the runs it made
    // again, reads for break opportunities only near its end (runs after spaces, emoji back
    // to back included), and puts into the text's document only its last piece and what
    // arrived. It
    // ends drawn as a fresh build, streaming, finished and at another width.
    void aMarkdownTextOpenedMidStreamTicksOnlyItsEnd_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("kind"); // the view of the text
        const testing::AmplifyingReply reply = testing::growingBlockReplies(48 * 1024, 3)[6];
        QVERIFY(reply.shape.startsWith(u"emphasis"_s));
        QTest::newRow("emphasis") << reply.text << u"paragraph"_s;
        QTest::newRow("link opened first") << u"[起 "_s + reply.text << u"paragraph"_s;
        QTest::newRow("code span opened first") << u"`起 "_s + reply.text << u"paragraph"_s;
        QString lines;
        QString underscores;
        for (int i = 0; lines.size() < 48 * 1024; ++i) {
            lines += i % 3 == 0 ? u"> *潮汐* **灯塔** `港` %1\n"_s.arg(i) : u"> _tide_ __雾港__ [灯](x) %1\n"_s.arg(i);
            underscores += u"> 潮汐 _tide_ 灯塔 %1\n"_s.arg(i);
        }
        QTest::newRow("emphasis quote") << lines << u"richText"_s;
        QTest::newRow("quote with bold opened first") << u"> **起\n"_s + underscores << u"richText"_s;
        // Runs that start after a space, and pictographs of no script back to back.
        for (const testing::AmplifyingReply& r : testing::inlineGrowingReplies(48 * 1024, 3))
            if (r.shape.startsWith(u"emoji ("_s) || r.shape.startsWith(u"combining marks ("_s))
                QTest::newRow(qPrintable(r.shape.section(u" ("_s, 0, 0))) << r.text << u"paragraph"_s;
    }

    void aMarkdownTextOpenedMidStreamTicksOnlyItsEnd()
    {
        QFETCH(QString, text);
        QFETCH(QString, kind);
        Host host;
        const TextStyle style = tickStyle();
        qsizetype k = (sanitizedBuild ? 20 : 32) * 1024;
        const std::unique_ptr<MarkdownMessage> opened = openedStreaming(text, k, &host.window);
        MarkdownMessage& m = *opened;
        for (int tick = 0; tick < 40; ++tick) {
            const qint64 scannedBefore = m.inlineScanCount();
            const qint64 spansBefore = m.spanNodeCount();
            const qint64 breaksReadBefore = m.breakScanCount();
            const qint64 built = tickOn(m, text, k);
            const qint64 breaksRead = m.breakScanCount() - breaksReadBefore;
            const qint64 scanned = m.inlineScanCount() - scannedBefore;
            const qint64 spans = m.spanNodeCount() - spansBefore;
            QVERIFY2(scanned <= 80 + 64, qPrintable(u"tick %1 scanned %2 characters"_s.arg(tick).arg(scanned)));
            QVERIFY2(spans <= 80, qPrintable(u"tick %1 made %2 spans"_s.arg(tick).arg(spans)));
            QVERIFY2(built <= 8 * 1024 + 3 * RichTextNode::pieceLength,
                     qPrintable(u"tick %1 built %2 characters"_s.arg(tick).arg(built)));
            QVERIFY2(breaksRead <= 2 * 1024,
                     qPrintable(u"tick %1 read %2 characters for break opportunities"_s.arg(tick).arg(breaksRead)));
        }
        auto* shown = dynamic_cast<RichTextNode*>(m.rootNode()->find(kind));
        QVERIFY(shown);
        MarkdownMessage streamingFresh(text.left(k), false, true, style, {}, &host.window);
        QCOMPARE(shown->plainText(), textOf(streamingFresh.rootNode()->find(kind)));
        QVERIFY(picture(m, 600) == picture(streamingFresh, 600));
        m.setText(text.left(k), false);
        MarkdownMessage fresh(text.left(k), false, false, style, {}, &host.window);
        QVERIFY(picture(m, 600) == picture(fresh, 600));
        QVERIFY(picture(m, 430) == picture(fresh, 430));
    }

    // A paragraph of short lines taller than the text layout's default page (8,388,607 px)
    // stays on one page and measures as tall as its lines, built fresh and grown a tick.
    void aParagraphTallerThanAPageStaysOnOnePage()
    {
        Host host;
        TextStyle style;
        style.size = 120;
        const int lines = 48 * 1024;
        MarkdownMessage m(u"a\n"_s.repeated(lines), false, true, style, {}, &host.window);
        m.resize(600, 400);
        const int height = m.heightForWidth(600);
        m.setText(u"a\n"_s.repeated(lines) + u"b"_s, true);
        const int grown = m.heightForWidth(600);
        auto* paragraph = dynamic_cast<RichTextNode*>(m.rootNode()->find(u"paragraph"_s));
        QVERIFY(paragraph);
        QTextDocument* doc = paragraph->document();
        QVERIFY2(doc->size().height() > 8388607, qPrintable(QString::number(doc->size().height())));
        QCOMPARE(doc->pageCount(), 1);
        // The grown text is one line taller.
        QVERIFY2(grown > height && grown - height < height / lines * 2,
                 qPrintable(u"%1 then %2"_s.arg(height).arg(grown)));
    }

    // A list that grows an item at a time, its view built on a text still streaming: a
    // tick builds the rows of the items it changed or added, not the list's other rows.
    void aGrowingListTickBuildsOnlyItsLastItems_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("kind"); // the view of the list
        QString bullets;
        QString numbered;
        QString htmlList = u"<ul>"_s;
        QString htmlQuote = u"<blockquote>"_s;
        QString quotedList = u"<blockquote><p>引</p><ol>"_s;
        for (int i = 0; bullets.size() < 24 * 1024; ++i) {
            bullets += u"- 雾港 tide %1\n"_s.arg(i);
            numbered += u"%1. 灯塔 %1\n"_s.arg(i + 1);
            htmlList += i % 8 == 7 ? u"<li>雾港<ul><li>灯塔 %1</li></ul></li>"_s.arg(i) : u"<li>tide %1</li>"_s.arg(i);
            htmlQuote += i % 4 == 3 ? u"<blockquote><p>灯塔</p><blockquote>潮汐 %1</blockquote></blockquote>"_s.arg(i)
                                    : u"<p>雾港 %1</p>"_s.arg(i);
            quotedList += u"<li>tide %1</li>"_s.arg(i);
        }
        QTest::newRow("list items") << bullets << u"list"_s;
        QTest::newRow("ordered items") << numbered << u"list"_s;
        QTest::newRow("nested HTML lists") << htmlList << u"htmlList"_s;
        QTest::newRow("nested HTML quotes") << htmlQuote << u"blockquote"_s;
        QTest::newRow("HTML list in a quote") << quotedList << u"htmlList"_s;
    }

    // A list inside an item that never closes, a container, and a list of an item a line
    // grow in place: a tick
    // builds what arrived and the child it ended in, the views of the children before stay,
    // and the message draws as a fresh build.
    void anOpenItemOrContainerTickBuildsOnlyItsEnd_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("firstKind"); // the kind of the first child's text view
        QString itemList = u"<ul><li>外<ul>"_s;
        QString container = u"<div style=\"padding:4px\">"_s;
        QString listLines = u"<p>列表</p>\n<ul>\n"_s;
        for (int i = 0; container.size() < 24 * 1024; ++i) {
            itemList += u"<li>tide %1</li>"_s.arg(i);
            container += i % 8 == 7 ? u"<section><p>节 %1</p></section>"_s.arg(i) : u"<p>雾港 %1</p>"_s.arg(i);
            listLines += u"<li>tide %1</li>\n"_s.arg(i);
        }
        QTest::newRow("list in an open item") << itemList << u"htmlParagraph"_s;
        QTest::newRow("container") << container << u"htmlParagraph"_s;
        QTest::newRow("list of lines") << listLines << u"htmlParagraph"_s;
        QString definitions = u"<dl>"_s;
        for (int i = 0; definitions.size() < 24 * 1024; ++i)
            definitions += i % 8 == 7 ? u"<dt>节 %1</dt><dd>灯塔</dd><dd>潮汐</dd>"_s.arg(i)
                                      : u"<dt>雾港 %1</dt><dd>tide</dd>"_s.arg(i);
        QTest::newRow("definition list") << definitions << u"term"_s;
        // Nested deeper with every piece, far past the parse's nesting bound.
        QString deep;
        for (int i = 0; deep.size() < 24 * 1024; ++i)
            deep += u"<blockquote><p>雾港 %1</p>"_s.arg(i);
        QTest::newRow("quotes past the nesting bound") << deep << u"htmlParagraph"_s;
    }

    void anOpenItemOrContainerTickBuildsOnlyItsEnd()
    {
        QFETCH(QString, text);
        QFETCH(QString, firstKind);
        Host host;
        const TextStyle style = tickStyle();
        qsizetype k = 16 * 1024;
        const std::unique_ptr<MarkdownMessage> opened = openedStreaming(text, k, &host.window);
        MarkdownMessage& m = *opened;
        const ViewNode* first = m.rootNode()->find(firstKind);
        QVERIFY(first);
        for (int tick = 0; tick < 40; ++tick) {
            const qint64 built = tickOn(m, text, k);
            QVERIFY2(built <= 200, qPrintable(u"tick %1 built %2 characters"_s.arg(tick).arg(built)));
        }
        QCOMPARE(m.rootNode()->find(firstKind), first);
        MarkdownMessage fresh(text.left(k), false, true, style, {}, &host.window);
        QVERIFY(picture(m, 600) == picture(fresh, 600));
    }

    void aGrowingListTickBuildsOnlyItsLastItems()
    {
        QFETCH(QString, text);
        QFETCH(QString, kind);
        Host host;
        const TextStyle style = tickStyle();
        qsizetype k = 16 * 1024;
        const std::unique_ptr<MarkdownMessage> opened = openedStreaming(text, k, &host.window);
        MarkdownMessage& m = *opened;
        ViewNode* list = m.rootNode()->find(kind);
        QVERIFY(list);
        const size_t rowsBefore = kind == u"blockquote" ? list->children().front()->children().size()
                                                         : list->children().size();
        for (int tick = 0; tick < 40; ++tick) {
            const qint64 built = tickOn(m, text, k);
            // What arrived and the item it ended in, with their markers.
            QVERIFY2(built <= 200, qPrintable(u"tick %1 built %2 characters"_s.arg(tick).arg(built)));
        }
        QCOMPARE(m.rootNode()->find(kind), list);
        if (kind == u"blockquote")
            list = list->children().front().get(); // the column of the quote's views
        QVERIFY(list->children().size() > rowsBefore);
        MarkdownMessage fresh(text.left(k), false, true, style, {}, &host.window);
        QVERIFY(picture(m, 600) == picture(fresh, 600));
        const QString last = kind == u"list" ? u"richText"_s : u"htmlParagraph"_s;
        QCOMPARE(textOf(m.rootNode()->findAll(last).back()), textOf(fresh.rootNode()->findAll(last).back()));
    }

    // A Markdown list streamed an item at a time: from the second tick after its view was
    // built on the text still streaming, a tick neither copies nor compares the items
    // that stay (only those it reads again), keeps the rows before its last items, and
    // builds only what it adds. The reply then finishes a piece longer without building
    // the list again; a text cut back while the list streams is drawn again whole. Each
    // draws as a fresh build.
    void aGrowingMarkdownListTickGoesOverOnlyItsLastItems_data()
    {
        QTest::addColumn<QString>("text");
        const std::vector<testing::AmplifyingReply> replies = testing::growingBlockReplies(24 * 1024, 5);
        QVERIFY(replies[1].shape.startsWith(u"list items ("_s));
        QVERIFY(replies[2].shape.startsWith(u"ordered items ("_s));
        QTest::newRow("list items") << replies[1].text;
        QTest::newRow("ordered items") << replies[2].text;
        QTest::newRow("after a paragraph") << u"开场白。\n\n"_s + replies[1].text;
    }

    void aGrowingMarkdownListTickGoesOverOnlyItsLastItems()
    {
        QFETCH(QString, text);
        Host host;
        qsizetype k = 12 * 1024;
        const std::unique_ptr<MarkdownMessage> opened = openedStreaming(text, k, &host.window);
        MarkdownMessage& m = *opened;
        ViewNode* list = m.rootNode()->find(u"list"_s);
        QVERIFY(list);
        const ViewNode* firstRow = list->children().front().get();
        for (int tick = 0; tick < 40; ++tick) {
            const qsizetype touchedBefore = markdownListItemsTouched();
            const qint64 built = tickOn(m, text, k);
            const qsizetype touched = markdownListItemsTouched() - touchedBefore;
            // The first tick takes over the items the view was built with.
            if (tick > 0)
                QVERIFY2(touched <= 16, qPrintable(u"tick %1 went over %2 items"_s.arg(tick).arg(touched)));
            QVERIFY2(built <= 200, qPrintable(u"tick %1 built %2 characters"_s.arg(tick).arg(built)));
        }
        QCOMPARE(m.rootNode()->find(u"list"_s), list);
        QCOMPARE(list->children().front().get(), firstRow);
        // Finished a piece longer, the list keeps its rows (only those of what arrived are
        // built); streamed again and cut back, the list whose items were given up is built anew.
        finishesAndCutsBackAsFreshBuilds(m, text, k, &host.window);
        QCOMPARE(list->children().front().get(), firstRow);
    }

    // A Markdown table that grows row by row: from the second tick a tick copies no row
    // of the table the parse goes on with (the message gives its rows up once the table's
    // view holds the rows it shows), builds only what arrived, and the table keeps its
    // view; streaming, finished and cut back it draws as a fresh build. Rows past those
    // a table shows (1,000) are covered by the longer row.
    void aGrowingMarkdownTableTickCopiesNoRow_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("opened");
        const std::vector<testing::AmplifyingReply> replies = testing::growingBlockReplies(96 * 1024, 5);
        QVERIFY(replies[11].shape.startsWith(u"md table rows ("_s));
        QTest::newRow("rows") << replies[11].text.left(24 * 1024) << qsizetype(12 * 1024);
        QTest::newRow("after a paragraph") << u"开场白。\n\n"_s + replies[11].text.left(24 * 1024) << qsizetype(12 * 1024);
        QTest::newRow("past the rows shown") << replies[11].text << qsizetype(80 * 1024);
    }

    void aGrowingMarkdownTableTickCopiesNoRow()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, opened);
        Host host;
        qsizetype k = opened;
        const std::unique_ptr<MarkdownMessage> message = openedStreaming(text, k, &host.window);
        MarkdownMessage& m = *message;
        ViewNode* table = m.rootNode()->find(u"table"_s);
        QVERIFY(table);
        for (int tick = 0; tick < 40; ++tick) {
            const qsizetype touchedBefore = markdownTableRowsTouched();
            const qint64 built = tickOn(m, text, k);
            const qsizetype touched = markdownTableRowsTouched() - touchedBefore;
            // The first tick takes over the rows the view was built with.
            if (tick > 0)
                QVERIFY2(touched == 0, qPrintable(u"tick %1 copied %2 rows"_s.arg(tick).arg(touched)));
            QVERIFY2(built <= 200, qPrintable(u"tick %1 built %2 characters"_s.arg(tick).arg(built)));
        }
        QCOMPARE(m.rootNode()->find(u"table"_s), table);
        // Finished a piece longer, the table keeps its view; streamed again and cut back,
        // the table whose rows were given up shows the shorter text.
        finishesAndCutsBackAsFreshBuilds(m, text, k, &host.window);
        QCOMPARE(m.rootNode()->find(u"table"_s), table);
    }

    // A list whose last item is one line that grows for the whole reply (lists opened
    // several levels deep on one line): a tick builds the item's last piece and what
    // arrived, the item's text view stays, and the message draws as a fresh build,
    // streaming and finished.
    void aGrowingListLineTickBuildsOnlyItsEnd_data()
    {
        QTest::addColumn<QString>("text");
        QString line;
        for (int i = 0; line.size() < 24 * 1024; ++i)
            line += u"- "_s.repeated(3 + i % 4) + (i % 5 == 4 ? u"*灯塔* "_s : u"雾港 tide %1 "_s.arg(i));
        QTest::newRow("one line") << line;
        QTest::newRow("after other items") << u"- 前\n- 又一项\n"_s + line;
        QTest::newRow("ordered") << u"9. 前\n10. "_s + line; // from 1 to 5, numbers make choices
    }

    void aGrowingListLineTickBuildsOnlyItsEnd()
    {
        QFETCH(QString, text);
        Host host;
        const TextStyle style = tickStyle();
        qsizetype k = 16 * 1024;
        const std::unique_ptr<MarkdownMessage> opened = openedStreaming(text, k, &host.window);
        MarkdownMessage& m = *opened;
        const auto lastItemText = [&m] {
            const std::vector<ViewNode*> items = m.rootNode()->findAll(u"listItem"_s);
            return items.empty() ? nullptr : static_cast<ListItemNode*>(items.back())->text();
        };
        ViewNode* item = lastItemText();
        QVERIFY(item);
        for (int tick = 0; tick < 40; ++tick) {
            const qint64 built = tickOn(m, text, k);
            // The last piece (less than two pieces and a line) and what arrived.
            QVERIFY2(built <= 3 * RichTextNode::pieceLength,
                     qPrintable(u"tick %1 built %2 characters"_s.arg(tick).arg(built)));
        }
        QCOMPARE(lastItemText(), item);
        MarkdownMessage fresh(text.left(k), false, true, style, {}, &host.window);
        QVERIFY(picture(m, 600) == picture(fresh, 600));
        QCOMPARE(textOf(lastItemText()), textOf(fresh.rootNode()->findAll(u"listItem"_s).back()->children().front().get()));
        m.setText(text, false);
        MarkdownMessage finished(text, false, false, style, {}, &host.window);
        QVERIFY(picture(m, 600) == picture(finished, 600));
        QVERIFY(picture(m, 430) == picture(finished, 430));
    }

    // A streaming paragraph of <br> lines whose text does not only grow: its last line is
    // rewritten, the text is cut back, a tag opens in the tail and closes later, a block
    // element ends the run. After every step the message is a fresh build of its text.
    void aBrParagraphRewrittenWhileStreamingStaysAFreshBuild()
    {
        Host host;
        TextStyle style;
        style.size = 15;
        QString head;
        for (int i = 0; head.size() < 3000; ++i)
            head += u"第%1行，雾港的灯塔<br>"_s.arg(i);
        const QStringList steps = {head + u"潮汐"_s,
                                   head + u"潮汐涨了<br>风"_s,
                                   head + u"潮水退了<br>风"_s,
                                   head + u"潮水退了<br>风停<br>"_s,
                                   head + u"潮水"_s,
                                   head + u"潮水<i>斜<br>体"_s,
                                   head + u"潮水<i>斜<br>体</i>结束<br>尾"_s,
                                   head + u"潮水<i>斜<br>体</i>结束<br>尾<ul><li>项</li></ul>后"_s,
                                   head + u"潮水<i>斜<br>体</i>结束<br>尾<ul><li>项</li></ul>后<br>续"_s,
                                   head + u"另一行<br>"_s};
        MarkdownMessage m(QString(), false, true, style, {}, &host.window);
        m.resize(600, 400);
        for (const QString& text : steps) {
            m.setText(text, true);
            MarkdownMessage fresh(text, false, true, style, {}, &host.window);
            const QByteArray at = text.right(40).toUtf8();
            QVERIFY2(picture(m, 600) == picture(fresh, 600), at);
            ViewNode* paragraph = m.rootNode()->find(u"paragraph"_s);
            QVERIFY(paragraph);
            QCOMPARE(textOf(paragraph), textOf(fresh.rootNode()->find(u"paragraph"_s)));
            QCOMPARE(m.rootNode()->children().size(), fresh.rootNode()->children().size());
        }
    }

    // A paragraph of short lines joined by <br> streamed in ticks of 80 characters, at
    // about 16 KB and again near 128 KB: a tick copies no inline node of the lines already
    // settled and turns into spans only the nodes it changed or added, so its work is the
    // same at both sizes (the first step after the views are built takes the paragraph
    // over once). The message still ends as a fresh build.
    void aGrowingBrParagraphTickTouchesOnlyItsEnd()
    {
        Host host;
        TextStyle style;
        style.size = 15;
        const QString text = testing::blockReplies(128 * 1024, 5)[3].text;
        MarkdownMessage m(QString(), false, true, style, {}, &host.window);
        m.resize(600, 400);
        qsizetype k = 0;
        for (const qsizetype from : {qsizetype(16 * 1024), text.size() - 8 * 80}) {
            k = from - 80;
            m.setText(text.left(k), true);
            m.heightForWidth(600);
            k += 80;
            m.setText(text.left(k), true);
            m.heightForWidth(600);
            for (int tick = 0; tick < 8; ++tick) {
                k += 80;
                const qsizetype copiedBefore = htmlInlineNodesCopied();
                const qint64 spansBefore = m.spanNodeCount();
                m.setText(text.left(k), true);
                m.heightForWidth(600);
                const qsizetype copied = htmlInlineNodesCopied() - copiedBefore;
                const qint64 spans = m.spanNodeCount() - spansBefore;
                const QByteArray at = QByteArray::number(k);
                QVERIFY2(copied <= 64, "at " + at + ": " + QByteArray::number(copied) + " inline nodes copied");
                QVERIFY2(spans <= 64, "at " + at + ": " + QByteArray::number(spans) + " nodes made into spans");
            }
        }
        QCOMPARE(k, text.size());
        MarkdownMessage fresh(text, false, true, style, {}, &host.window);
        fresh.resize(600, 400);
        QCOMPARE(m.heightForWidth(600), fresh.heightForWidth(600));
        auto* paragraph = dynamic_cast<RichTextNode*>(m.rootNode()->find(u"paragraph"_s));
        auto* freshParagraph = dynamic_cast<RichTextNode*>(fresh.rootNode()->find(u"paragraph"_s));
        QVERIFY(paragraph && freshParagraph);
        QCOMPARE(paragraph->plainText(), freshParagraph->plainText());
        m.setText(text, false);
        MarkdownMessage finished(text, false, false, style, {}, &host.window);
        QCOMPARE(m.heightForWidth(600), finished.heightForWidth(600));
        QCOMPARE(m.heightForWidth(430), finished.heightForWidth(430));
    }

    // A paragraph longer than a block is cut into blocks at break opportunities; one right
    // after a line end takes the line end's place, so no block ends in an empty line: a
    // paragraph of lines that break nowhere else has one line for each line of its text
    // (each fits the column), as one that is not cut has. Empty lines and lines ending in
    // bold text (whose line end has another format and is not cut at) included.
    void aLongParagraphCutAfterALineEndAddsNoEmptyLine_data()
    {
        QTest::addColumn<QString>("text");
        const QStringList words{u"fog"_s, u"lantern"_s, u"tide"_s, u"harbour"_s};
        QString bare;
        QString wordLines;
        QString varied;
        for (int i = 0; bare.size() < 44 * 1024; ++i) {
            bare += u"a<br>"_s;
            wordLines += words[i * 7 % words.size()] + u"<br>"_s;
            varied += i % 7 == 0 ? u"<br>"_s : i % 3 == 0 ? u"harbour<b>lantern</b><br>"_s : words[i % words.size()] + u"<br>"_s;
        }
        QTest::newRow("a<br> lines") << bare + u"a"_s;
        QTest::newRow("words joined by br") << wordLines + u"尾"_s;
        QTest::newRow("empty lines and bold line ends") << varied + u"尾"_s;
    }

    void aLongParagraphCutAfterALineEndAddsNoEmptyLine()
    {
        QFETCH(QString, text);
        Host host;
        TextStyle style;
        style.size = 15;
        MarkdownMessage m(text, false, false, style, {}, &host.window);
        m.resize(600, m.heightForWidth(600));
        auto* paragraph = dynamic_cast<RichTextNode*>(m.rootNode()->find(u"paragraph"_s));
        QVERIFY(paragraph);
        QVERIFY(paragraph->pieceCount() > 2);
        int lines = 0;
        int emptyAtBlockEnd = 0;
        for (QTextBlock b = paragraph->document()->begin(); b.isValid(); b = b.next()) {
            lines += b.layout()->lineCount();
            emptyAtBlockEnd += b.next().isValid() && b.layout()->lineAt(b.layout()->lineCount() - 1).textLength() == 0;
        }
        QCOMPARE(emptyAtBlockEnd, 0);
        QCOMPARE(lines, text.count(u"<br>"_s) + 1);
        QCOMPARE(paragraph->plainText(), text.replace(u"<br>"_s, u"\n"_s).remove(u"<b>"_s).remove(u"</b>"_s));
    }

    // Lines of code whose line ends are of the paragraph's font, long enough to be cut into
    // blocks, fresh and streamed: a cut never takes the place of such a line end (the line
    // would lose the height its line end gives it), so every line is as tall as the first.
    void aParagraphIsNeverCutAtALineEndOfAnotherFormat()
    {
        Host host;
        TextStyle style;
        style.size = 15;
        QString text = u"开头<br>"_s;
        for (int i = 0; text.size() < 12 * 1024; ++i)
            text += u"<code>lantern%1harbour</code><br>"_s.arg(i % 10);
        text += u"尾"_s;
        const auto lineHeights = [](MarkdownMessage& m) {
            auto* paragraph = dynamic_cast<RichTextNode*>(m.rootNode()->find(u"paragraph"_s));
            QSet<qreal> heights;
            int lines = 0;
            for (QTextBlock b = paragraph->document()->begin(); b.isValid(); b = b.next()) {
                for (int i = 0; i < b.layout()->lineCount(); ++i, ++lines)
                    heights.insert(b.layout()->lineAt(i).height());
            }
            return std::pair{lines, heights};
        };
        MarkdownMessage fresh(text, false, false, style, {}, &host.window);
        fresh.resize(600, fresh.heightForWidth(600));
        MarkdownMessage streamed(QString(), false, true, style, {}, &host.window);
        streamed.resize(600, 400);
        for (qsizetype k = 0; k < text.size();) {
            k = std::min(text.size(), k + 80);
            streamed.setText(text.left(k), true);
            streamed.heightForWidth(600);
        }
        for (MarkdownMessage* m : {&fresh, &streamed}) {
            const auto [lines, heights] = lineHeights(*m);
            QCOMPARE(lines, int(text.count(u"<br>"_s)) + 1);
            QCOMPARE(heights.size(), 1);
        }
    }

    // A code block that grows while it streams keeps its view: a tick lays out only the
    // last piece of its text and what arrived, however long the block is, and the block
    // is drawn as a fresh build of the same text at every size.
    void aStreamedCodeBlockLaysOutOnlyItsLastPiece()
    {
        Host host;
        TextStyle style;
        style.size = 15;
        QString code;
        for (int i = 0; code.size() < 24 * 1024; ++i)
            code += u"let drift_%1 = harbour.compute(%1); // 港口 \u0928\u092e\u0938\u094d\u0924\u0947\n"_s.arg(i);
        const QString text = u"开头\n\n```\n"_s + code;
        MarkdownMessage m(QString(), false, true, style, {}, &host.window);
        m.resize(600, 400);
        ViewNode* view = nullptr;
        int laidOutLines = 0;
        for (qsizetype k = 0; k < text.size();) {
            k = std::min(text.size(), k + 97);
            m.setText(text.left(k), true);
            m.heightForWidth(600);
            auto* codeText = m.rootNode()->find(u"codeText"_s);
            if (!codeText)
                continue;
            if (k > text.size() / 2) {
                // The same view, laying out no more than two pieces a tick.
                QCOMPARE(codeText, view);
                const auto* node = static_cast<PlainTextNode*>(codeText);
                QVERIFY2(node->lastLaidOutPieces() <= 2, qPrintable(QString::number(node->lastLaidOutPieces())));
                QVERIFY(node->pieceCount() >= 3);
                ++laidOutLines;
            }
            view = codeText;
        }
        QVERIFY(laidOutLines > 100);
        MarkdownMessage streamingFresh(text, false, true, style, {}, &host.window);
        QVERIFY(picture(m, 600) == picture(streamingFresh, 600));
        m.setText(text + u"\n```"_s, false);
        MarkdownMessage fresh(text + u"\n```"_s, false, false, style, {}, &host.window);
        QVERIFY(picture(m, 600) == picture(fresh, 600));
        QCOMPARE(textOf(m.rootNode()->find(u"codeText"_s)), textOf(fresh.rootNode()->find(u"codeText"_s)));
    }

    // A paragraph, plain or of many runs, or a quote of Markdown lines, that streams past
    // the length a fresh build cuts into blocks, in random ticks, with runs without spaces about as long as the point
    // where they get added breaks (a cut can then appear behind the text that arrived last,
    // or stand on an added break): at every check,
    // streaming and finished, it is drawn pixel for pixel as a fresh build of its text and
    // gives back the text without added breaks or cuts.
    void aStreamedParagraphIsCutWhereAFreshOneIs()
    {
        Host host;
        TextStyle style;
        style.size = 15;
        QRandomGenerator random(0xC07);
        for (int n = 0; n < 6; ++n) {
            // The last two texts are quotes of Markdown lines, their text in a box.
            const bool quote = n >= 4;
            const QString kind = quote ? u"richText"_s : u"paragraph"_s;
            QString text = quote ? u"> "_s : QString();
            while (text.size() < 19'000) {
                // Texts after the first two hold emphasis too: the paragraph is many runs.
                if (n >= 2 && random.bounded(8) == 0) {
                    text += u"*灯塔*"_s;
                } else if (random.bounded(6) == 0) {
                    const QString letters = u"abcdefghijklmnopqrstuvwxyz0123456789"_s;
                    for (int i = 0, length = random.bounded(140, 180); i < length; ++i)
                        text += letters.at(random.bounded(int(letters.size())));
                } else {
                    text += random.bounded(2) ? u"雾里的灯塔"_s : u"lantern"_s;
                }
                text += random.bounded(3) ? u" "_s : u"，"_s;
                if (quote && random.bounded(12) == 0)
                    text += u"\n> "_s;
            }
            MarkdownMessage m(QString(), false, true, style, {}, &host.window);
            m.resize(600, 400);
            int ticks = 0;
            for (qsizetype k = 0; k < text.size();) {
                k = std::min(text.size(), k + 1 + random.bounded(random.bounded(2) ? 20 : 400));
                m.setText(text.left(k), true);
                m.heightForWidth(600);
                if (++ticks % 40 != 0 && k < text.size())
                    continue;
                MarkdownMessage fresh(text.left(k), false, true, style, {}, &host.window);
                const QString shown = textOf(m.rootNode()->find(kind));
                QCOMPARE(shown, textOf(fresh.rootNode()->find(kind)));
                QVERIFY(n >= 2 || (text.startsWith(shown) && shown.size() >= k - 1));
                QVERIFY2(picture(m, 600) == picture(fresh, 600), qPrintable(u"after %1 characters"_s.arg(k)));
            }
            m.setText(text, false);
            MarkdownMessage fresh(text, false, false, style, {}, &host.window);
            auto* paragraph = dynamic_cast<RichTextNode*>(m.rootNode()->find(kind));
            auto* freshParagraph = dynamic_cast<RichTextNode*>(fresh.rootNode()->find(kind));
            QVERIFY(paragraph && freshParagraph);
            QVERIFY(freshParagraph->pieceCount() > 1);
            QCOMPARE(paragraph->plainText(), n < 2 ? text.trimmed() : freshParagraph->plainText());
            QVERIFY(picture(m, 600) == picture(fresh, 600));
            QVERIFY(picture(m, 430) == picture(fresh, 430));
            QCOMPARE(paragraph->pieceCount(), freshParagraph->pieceCount());
        }
    }

    // A reply streamed in pieces of 40 characters (the first piece of a few lengths, so the
    // pieces fall at other places) ends, once its final text is in, as tall as a fresh build
    // of that text and drawn pixel for pixel as it: a long emphasised paragraph with kerned
    // pairs, Chinese with emoji, a code span and a mark whose trailing space falls at a wrap
    // (no background may stay behind it), and letters carrying many combining marks.
    void aReplyStreamedInSmallPiecesEndsAsAFreshBuild_data()
    {
        QTest::addColumn<QString>("text");
        QString emphasis = u"*"_s;
        while (emphasis.size() < 18'944)
            emphasis += u"lantern harbour tide AVAWAY To. "_s;
        emphasis += u"*"_s;
        QString emoji;
        for (int i = 0; emoji.size() < 4'617; ++i)
            emoji += i % 4 == 0 ? u"今天的雾港很安静🌙，"_s : i % 4 == 1 ? u"灯塔亮了😊👍🏽。"_s : u"潮汐在远处低语，船只慢慢靠岸"_s;
        QString code;
        QString mark;
        for (int i = 0; code.size() < 3'000; ++i) {
            code += u"港口 `code span %1 ` 灯塔 "_s.arg(i);
            mark += u"港口 <mark>marked words %1 </mark> 灯塔 "_s.arg(i);
        }
        QString marks;
        const QString combining = u"\u0301\u0316\u0327\u0350\u0334\u0362\u0308\u0323"_s;
        for (int i = 0; marks.size() < 9'000; ++i) {
            marks += QChar(u'a' + i % 26) + combining + QChar(u'e') + combining.left(1 + i % 8);
            marks += i % 5 == 4 ? u" 字"_s : u" "_s;
        }
        QTest::newRow("emphasis paragraph") << emphasis;
        QTest::newRow("chinese with emoji") << emoji;
        QTest::newRow("code span space at a wrap") << code;
        QTest::newRow("mark space at a wrap") << mark;
        QTest::newRow("combining marks") << marks;
    }

    void aReplyStreamedInSmallPiecesEndsAsAFreshBuild()
    {
        QFETCH(QString, text);
        Host host;
        TextStyle style;
        style.size = 15;
        MarkdownMessage fresh(text, false, false, style, {}, &host.window);
        const QImage wide = picture(fresh, 600);
        const QImage narrow = picture(fresh, 430);
        for (const qsizetype first : {qsizetype(40), qsizetype(13), qsizetype(27)}) {
            MarkdownMessage m(QString(), false, true, style, {}, &host.window);
            m.resize(600, 400);
            for (qsizetype k = first;; k += 40) {
                m.setText(text.left(std::min(k, text.size())), true);
                m.heightForWidth(600);
                if (k >= text.size())
                    break;
            }
            m.setText(text, false);
            const QByteArray at = "first piece " + QByteArray::number(first);
            QVERIFY2(m.heightForWidth(600) == fresh.heightForWidth(600),
                     at + ": " + QByteArray::number(m.heightForWidth(600)) + " against "
                         + QByteArray::number(fresh.heightForWidth(600)));
            QVERIFY2(picture(m, 600) == wide, at);
            QVERIFY2(picture(m, 430) == narrow, at);
        }
    }

    // A message measured off screen before the chat's text colour changed is painted in
    // the new colour, not in the colour it was measured with.
    void measuredMessagePaintsTheCurrentTextColour()
    {
        Host host;
        TextStyle style;
        style.size = 15;
        style.color = QColor(0xD0, 0x10, 0x10);
        const QString text = u"雾里的灯塔亮了，钟声一共十二下。"_s;
        auto* before = new MarkdownMessage(text, false, false, style, {}, &host.window);
        const int height = before->heightForWidth(500);
        delete before;
        style.color = QColor(0x10, 0x20, 0xD0);
        auto* m = new MarkdownMessage(text, false, false, style, {}, &host.window);
        QCOMPARE(m->heightForWidth(500), height); // the shared heights answer
        m->setGeometry(0, 0, 500, height);
        m->show();
        auto* rich = dynamic_cast<RichTextNode*>(one(m, u"paragraph"_s));
        QVERIFY(rich);
        QTextCursor cursor(rich->document());
        cursor.movePosition(QTextCursor::NextCharacter);
        QCOMPARE(cursor.charFormat().foreground().color(), style.color);
        const QImage shot = m->grab().toImage();
        int red = 0;
        int blue = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                red += c.red() > 150 && c.blue() < 100;
                blue += c.blue() > 150 && c.red() < 100;
            }
        QCOMPARE(red, 0);
        QVERIFY(blue > 20);
        delete m;
    }

    // A wide table scrolls sideways under a plain mouse: a drag on its content or on its
    // scroll bar's thumb moves it, within its range; a press and release without a drag
    // still clicks links and options.
    void wideCardsDragSidewaysAndClicksStillLand()
    {
        Host host(500);
        const QString text = u"<table><tr><th>甲</th><th>乙</th><th>丙</th><th>丁</th><th>戊</th></tr>"
                             "<tr><td>一</td><td>二</td><td>三</td><td>四</td>"
                             "<td><a href=\"https://example.com/a\">档案</a></td></tr></table>\n\nA. 拥抱她\nB. 询问"_s;
        auto* m = host.show(text, 400);
        auto* scroll = dynamic_cast<HScrollNode*>(one(m, u"tableScroll"_s));
        QVERIFY(scroll && scroll->canScroll());
        const qreal range = scroll->contentWidth() - scroll->size().width();
        QCOMPARE(range, 640.0 - 400);
        const QRectF area = scroll->rectIn(m->rootNode());
        const auto drag = [&](QPoint from, int dx) {
            QTest::mousePress(m, Qt::LeftButton, {}, from);
            for (int step = 1; step <= 4; ++step)
                QTest::mouseMove(m, from + QPoint(dx * step / 4, 0));
            QTest::mouseRelease(m, Qt::LeftButton, {}, from + QPoint(dx, 0));
        };
        const QPoint inTable = (area.topLeft() + QPointF(150, 20)).toPoint();
        drag(inTable, -100);
        QCOMPARE(scroll->offset(), 100.0);
        drag(inTable, -1000);
        QCOMPARE(scroll->offset(), range);
        drag(inTable, 60);
        QCOMPARE(scroll->offset(), range - 60);
        drag(inTable, 1000);
        QCOMPARE(scroll->offset(), 0.0);
        QCOMPARE(m->rootNode()->size().width(), 400.0); // the message itself never moves sideways

        // The thumb follows the pointer; the content moves in proportion.
        const auto thumb = [&] { return (area.topLeft() + scroll->thumbHitRect().center()).toPoint(); };
        const qreal ratio = scroll->offsetPerThumbPixel();
        QVERIFY(ratio > 1);
        drag(thumb(), 40);
        QCOMPARE(scroll->offset(), 40 * ratio);
        drag(thumb(), 1000);
        QCOMPARE(scroll->offset(), range);
        drag(thumb(), -1000);
        QCOMPARE(scroll->offset(), 0.0);
        drag(inTable, -1000);
        QCOMPARE(scroll->offset(), range);
        QVERIFY(host.opener->opened.isEmpty());
        QVERIFY(host.chosen.empty());

        // The link in the last column, scrolled into view.
        RichTextNode* link = nullptr;
        for (ViewNode* node : all(m, u"tableCell"_s).back()->findAll(u"cellText"_s))
            link = dynamic_cast<RichTextNode*>(node);
        QVERIFY(link);
        QVERIFY(link->plainText().contains(u"档案"_s));
        const auto onLink = [&] {
            const QRectF r = link->rectIn(m->rootNode());
            return QPoint(int(r.left()) + 6, int(r.center().y()));
        };
        // A drag that starts on it scrolls and opens nothing.
        drag(onLink(), 30);
        QCOMPARE(scroll->offset(), range - 30);
        QTest::qWait(0);
        QVERIFY(host.opener->opened.isEmpty());
        // A click, and a press that wobbles less than the drag distance, open it.
        QTest::mouseClick(m, Qt::LeftButton, {}, onLink());
        QTRY_COMPARE(host.opener->opened.size(), 1);
        QTest::mousePress(m, Qt::LeftButton, {}, onLink());
        QTest::mouseMove(m, onLink() + QPoint(3, 0));
        QTest::mouseRelease(m, Qt::LeftButton, {}, onLink() + QPoint(3, 0));
        QTRY_COMPARE(host.opener->opened.size(), 2);
        QCOMPARE(host.opener->opened[1], QUrl(u"https://example.com/a"_s));
        QCOMPARE(scroll->offset(), range - 30);
        // An option below the table still chooses.
        QTest::mouseClick(m, Qt::LeftButton, {}, centerOf(m, all(m, u"ActionOptionCard"_s)[1]));
        QCOMPARE(host.chosen.size(), size_t(1));
        QCOMPARE(host.chosen[0].key, u"B"_s);
    }

    void optionsCallTheHandlerOnlyWhenEnabled()
    {
        Host host;
        const QString text = u"你要怎么做？\n\nA. 拥抱她\nB. 询问\nC. 沉默"_s;
        auto* m = host.show(text, 500);
        const auto cards = all(m, u"ActionOptionCard"_s);
        QCOMPARE(cards.size(), size_t(3));
        QCOMPARE(cards[1]->pos().y(), cards[0]->pos().y() + cards[0]->size().height() + 8);
        QTest::mouseClick(m, Qt::LeftButton, {}, centerOf(m, cards[1]));
        QCOMPARE(host.chosen.size(), size_t(1));
        QCOMPARE(host.chosen[0].key, u"B"_s);
        QCOMPARE(host.chosen[0].label, u"询问"_s);

        auto* disabled = host.show(text, 500, false);
        const auto off = all(disabled, u"ActionOptionCard"_s);
        QTest::mouseClick(disabled, Qt::LeftButton, {}, centerOf(disabled, off[0]));
        QCOMPARE(host.chosen.size(), size_t(1));
        auto* card = dynamic_cast<OptionCardNode*>(off[0]);
        QVERIFY(card && !card->enabled());
        QCOMPARE(card->look().background.alpha(), 0);
        QCOMPARE(card->look().key, AppTheme::pink().palette.mutedText);
    }

    // An option card is pressed, held and released through the window: while held an enabled
    // card shows its press and a disabled one does not; the release chooses the option under
    // it (a card deep in a long run of choices too, moved into view as a scroll would), and
    // the card looks as before the press. The pointer turns to a hand over enabled cards only.
    void optionCardsAnswerPressAndRelease()
    {
        Host host;
        QWindow* window = host.window.windowHandle();
        QVERIFY(window);
        QString text;
        for (int i = 0; i < 600; ++i)
            text += u"%1. 选择%2\n"_s.arg(1 + i % 5).arg(i);
        for (const bool enabled : {true, false}) {
            auto* m = host.show(text, 500, enabled);
            const auto cards = all(m, u"ActionOptionCard"_s);
            QCOMPARE(cards.size(), size_t(600));
            const auto bringIntoView = [&](const QRect& r) {
                m->move(0, 300 - r.center().y());
                return m->mapTo(&host.window, r.center());
            };
            for (const size_t index : {size_t(0), size_t(457)}) {
                const QRect r = cards[index]->rectIn(m->rootNode()).toRect();
                const QPoint at = bringIntoView(r);
                const QImage before = m->grab(r).toImage();
                const size_t chosen = host.chosen.size();
                QTest::mouseMove(window, at);
                QTRY_COMPARE(m->cursor().shape(), enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
                QTest::mousePress(window, Qt::LeftButton, {}, at);
                const QImage held = m->grab(r).toImage();
                QCOMPARE(held != before, enabled);
                QTest::mouseRelease(window, Qt::LeftButton, {}, at);
                QCOMPARE(m->grab(r).toImage(), before);
                QCOMPARE(host.chosen.size(), chosen + (enabled ? 1 : 0));
                if (enabled) {
                    QCOMPARE(host.chosen.back().key, QString::number(1 + int(index) % 5));
                    QCOMPARE(host.chosen.back().label, u"选择%1"_s.arg(index));
                }
            }
            // A press released beside the message after the pointer left it chooses nothing
            // and shows no press any more.
            const QRect r = cards[3]->rectIn(m->rootNode()).toRect();
            const QPoint at = bringIntoView(r);
            const QImage before = m->grab(r).toImage();
            const size_t chosen = host.chosen.size();
            QTest::mousePress(window, Qt::LeftButton, {}, at);
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(m, &leave);
            QCOMPARE(m->grab(r).toImage(), before);
            QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(700, at.y()));
            QCOMPARE(host.chosen.size(), chosen);
            delete m;
        }
    }

    // An option card draws exactly what a card box holding a row of the key badge and the
    // label drew: the same sizes and pixels, enabled or not, pressed or not, in the plain and
    // the minimal style, in a narrow space that shrinks its insets, with labels that wrap,
    // carry links and emphasis, or are empty.
    void optionCardsLookAsACardBoxWithABadgeRow_data()
    {
        QTest::addColumn<QString>("themeKey");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("pressed");
        QTest::newRow("pink, enabled") << u"pink"_s << true << 500 << -1;
        QTest::newRow("pink, enabled, second pressed") << u"pink"_s << true << 500 << 1;
        QTest::newRow("purple (minimal), enabled") << u"purple"_s << true << 420 << -1;
        QTest::newRow("dark, disabled") << u"dark"_s << false << 500 << -1;
        QTest::newRow("narrow, insets shrink") << u"pink"_s << true << 90 << 0;
        QTest::newRow("narrower than the badge") << u"pink"_s << true << 24 << -1;
    }

    void optionCardsLookAsACardBoxWithABadgeRow()
    {
        QFETCH(QString, themeKey);
        QFETCH(bool, enabled);
        QFETCH(int, width);
        QFETCH(int, pressed);
        Host host;
        RenderEnv env;
        env.theme = std::make_shared<AppTheme>(AppTheme::forKey(themeKey == u"pink"_s ? std::nullopt
                                                                                        : std::optional(themeKey)));
        RichStyle style;
        style.size = 15;
        style.color = env.theme->palette.text.isValid() ? env.theme->palette.text : QColor(0x30, 0x30, 0x30);
        const QList<ActionOption> options{
            {u"A"_s, u"拥抱她"_s},
            {u"B"_s, u"询问 **她** 的名字和 [来历](https://example.com/a)，*轻声*"_s},
            {u"3"_s, u"雾港的灯塔在夜里亮着，钟声一共十二下。lantern harbour tide "_s.repeated(4)},
            {u"E"_s, QString()},
        };
        auto built = ActionOptionsBlockView::build(env, options, style, enabled);
        if (enabled)
            env.onActionOption = [](const ActionOption&) {};

        // The former composition, from general boxes, rows and texts.
        const ViewColors colors = ViewColors::of(env);
        const QColor accent = colors.accent;
        auto referenceColumn = std::make_unique<ColumnNode>(8);
        ColumnNode& reference = *referenceColumn;
        for (const ActionOption& option : options) {
            auto card = std::make_unique<TappableBoxNode>(u"card"_s, HitAction::option, enabled);
            card->fullWidth = true;
            card->radius = Radii::all(10);
            card->padding = Insets::sym(10, 9);
            card->background = enabled ? colorAt(accent, colors.minimal ? 0.12 : 0.08) : QColor(Qt::transparent);
            card->borderColor = enabled ? colorAt(accent, colors.minimal ? 0.52 : 0.24) : colorAt(colors.divider, 0.7);
            card->borderWidth = 1;
            auto row = std::make_unique<RowNode>();
            row->fullWidth = true;
            auto badge = std::make_unique<BoxNode>();
            badge->width = 26;
            badge->height = 26;
            badge->radius = Radii::all(7);
            badge->background = enabled ? colorAt(accent, colors.minimal ? 0.18 : 0.12) : colorAt(colors.divider, 0.18);
            badge->childAlign = Qt::AlignCenter;
            RichStyle keyStyle = style.withWeight(900).withLineHeight(1.0);
            keyStyle.color = enabled ? accent : (colors.muted.isValid() ? colors.muted : style.color);
            badge->add(std::make_unique<PlainTextNode>(option.key, keyStyle));
            row->addItem(std::move(badge));
            const RichStyle labelStyle = style.withLineHeight(1.45);
            row->addItem(richText(env, parseInlineMarkdown(option.label, labelStyle, colors.linkColor), labelStyle),
                         10, true);
            card->add(std::move(row));
            reference.add(std::move(card));
        }
        NodeTree builtTree(std::make_unique<RenderEnv>(env), std::move(built));
        NodeTree referenceTree(std::make_unique<RenderEnv>(env), std::move(referenceColumn));
        ViewNode* column = builtTree.root();
        const qreal height = builtTree.heightForWidth(width);
        QCOMPARE(height, referenceTree.heightForWidth(width));
        QCOMPARE(column->children().size(), reference.children().size());
        for (size_t i = 0; i < reference.children().size(); ++i) {
            QCOMPARE(column->children()[i]->pos(), reference.children()[i]->pos());
            QCOMPARE(column->children()[i]->size(), reference.children()[i]->size());
        }
        if (pressed >= 0) {
            QVERIFY(column->children()[size_t(pressed)]->showPressed(true));
            reference.children()[size_t(pressed)]->showPressed(true);
        }
        const auto shot = [&](const ViewNode* root) {
            QImage image(width + 8, int(height) + 8, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::white);
            QPainter painter(&image);
            painter.translate(4, 4);
            root->paint(painter);
            return image;
        };
        const QImage drawn = shot(column);
        QCOMPARE(drawn, shot(&reference));
        // A clip through the middle of the cards draws what the whole paint drew there.
        QImage clipped(drawn.size(), QImage::Format_ARGB32_Premultiplied);
        clipped.fill(Qt::white);
        {
            QPainter painter(&clipped);
            const QRect band(0, int(height / 3), drawn.width(), int(height / 3));
            painter.setClipRect(band);
            painter.translate(4, 4);
            column->paint(painter);
            painter.end();
            QCOMPARE(clipped.copy(band), drawn.copy(band));
        }
    }

    // A reply's card with its own light background stays readable in the dark style: its
    // text turns dark unless the reply names a colour; a dark card keeps the light text.
    void textOnACardsOwnBackgroundStaysReadable()
    {
        Host host(1000, AppTheme::dark());
        const auto colorOfFirstChar = [](ViewNode* node) {
            auto* rich = dynamic_cast<RichTextNode*>(node);
            QTextCursor cursor(rich->document());
            cursor.setPosition(1);
            return cursor.charFormat().foreground().color();
        };
        const QList<std::tuple<QString, bool>> cases = {
            {u"<div style=\"background:#fff0f5;padding:8px\"><p>心情：晴朗</p></div>"_s, true},
            {u"<div style=\"background:#fff0f5;color:#ff0000\"><p>心情：晴朗</p></div>"_s, false},
            {u"<div style=\"background:#202028\"><p>心情：晴朗</p></div>"_s, false},
            {u"<div style=\"background:rgba(255,255,255,0.1)\"><p>心情：晴朗</p></div>"_s, false},
        };
        auto* plain = host.show(u"<div style=\"padding:8px\"><p>心情：晴朗</p></div>"_s, 500);
        const QColor themeText = colorOfFirstChar(one(plain, u"htmlParagraph"_s));
        QVERIFY(themeText.lightnessF() > 0.6);
        delete plain;
        for (const auto& [html, turnsDark] : cases) {
            auto* m = host.show(html, 500);
            ViewNode* text = one(m, u"htmlParagraph"_s);
            QVERIFY2(text, qPrintable(html));
            const QColor shown = colorOfFirstChar(text);
            if (turnsDark)
                QVERIFY2(shown.lightnessF() < 0.3, qPrintable(html));
            else if (html.contains(u"#ff0000"_s))
                QCOMPARE(shown, QColor(0xFF, 0, 0));
            else
                QCOMPARE(shown, themeText);
            delete m;
        }
    }

    void detailsTitleFallbackEmptyBodyAndToggle()
    {
        Host host;
        auto* m = host.show(u"<details><summary></summary></details>\n\n<details open><summary>面板</summary>\n\n内容\n\n</details>"_s, 500);
        const auto details = all(m, u"HtmlDetailsBlockView"_s);
        QCOMPARE(details.size(), size_t(2));
        auto* empty = static_cast<HtmlDetailsBlockView*>(details[0]);
        auto* open = static_cast<HtmlDetailsBlockView*>(details[1]);
        QCOMPARE(empty->title(), u"详情"_s);
        QVERIFY(!empty->isExpanded());
        QVERIFY(open->isExpanded());
        QCOMPARE(textOf(open->body()->find(u"paragraph"_s)), u"内容"_s);

        QSignalSpy grown(m, &MarkdownMessage::contentHeightChanged);
        const int before = m->heightForWidth(500);
        QTest::mouseClick(m, Qt::LeftButton, {}, centerOf(m, empty->header()));
        QVERIFY(empty->isExpanded());
        QCOMPARE(grown.size(), 1);
        QVERIFY(m->heightForWidth(500) > before);
        QCOMPARE(textOf(empty->body()->find(u"detailsEmpty"_s)), u"暂无内容"_s);
        QTest::mouseClick(m, Qt::LeftButton, {}, centerOf(m, empty->header()));
        QVERIFY(!empty->isExpanded());
        QCOMPARE(m->heightForWidth(500), before);
    }

    // An HTML list item draws exactly what a row of its badge box and its view drew: the
    // message takes the same height and pixels as one whose items are taken apart into that
    // row (ordered and bullet lists, nested ones, a number too wide for its badge, a narrow
    // message).
    void htmlListItemsLookAsABadgeRow()
    {
        Host host;
        const AppTheme theme = AppTheme::pink();
        const QColor accent = theme.palette.accent;
        QString ordered = u"<ol>"_s;
        for (int i = 0; i < 120; ++i)
            ordered += i % 9 == 4 ? u"<li>项 %1<ul><li>甲</li><li>乙 <b>粗</b></li></ul></li>"_s.arg(i)
                                  : u"<li>雾港的灯塔 %1</li>"_s.arg(i);
        const QString html = ordered + u"</ol><ul><li>lantern harbour tide</li><li></li></ul>"_s;
        for (const int width : {500, 60}) {
            auto* drawn = host.show(html, width);
            auto* reference = host.show(html, width);
            // Every item of the reference taken apart into the former row (outer lists first:
            // the nested ones move with their item's view).
            for (ViewNode* list : all(reference, u"htmlList"_s)) {
                for (auto& owned : list->takeChildrenFrom(0)) {
                    auto* item = dynamic_cast<HtmlListItemNode*>(owned.get());
                    QVERIFY(item);
                    const qreal side = item->look().side;
                    auto parts = item->takeChildrenFrom(0);
                    QCOMPARE(parts.size(), size_t(2));
                    auto* row = static_cast<RowNode*>(list->add(std::make_unique<RowNode>()));
                    row->fullWidth = true;
                    auto* badge = static_cast<BoxNode*>(row->addItem(std::make_unique<BoxNode>()));
                    badge->width = side;
                    badge->height = side;
                    badge->margin = {0, 1, 0, 0};
                    badge->radius = Radii::all(999);
                    badge->background = colorAt(accent, 0.1);
                    badge->borderColor = colorAt(accent, 0.22);
                    badge->borderWidth = 1;
                    badge->childAlign = Qt::AlignCenter;
                    badge->add(std::move(parts[0]));
                    row->addItem(std::move(parts[1]), 8, true);
                }
            }
            // Laid out afresh: the tree keeps the layout of its last width.
            reference->heightForWidth(width + 1);
            QCOMPARE(reference->heightForWidth(width), drawn->heightForWidth(width));
            const int height = drawn->heightForWidth(width);
            for (auto* m : {drawn, reference})
                m->setGeometry(0, 0, width, height);
            const QImage image = drawn->grab().toImage();
            QCOMPARE(image, reference->grab().toImage());
            delete drawn;
            delete reference;
        }
    }

    void htmlListsFiguresAndFieldsets()
    {
        Host host;
        const AppTheme theme = AppTheme::pink();
        auto* m = host.show(u"<div><ol><li>一</li><li>二</li></ol><ul><li>甲</li></ul>"
                            "<figure><p>图</p></figure><fieldset><p>组</p></fieldset>"
                            "<div style=\"border-width:3px\"><p>无框</p></div>"
                            "<div style=\"background:#ff0000\"><p>有底</p></div></div>"_s,
                            500);
        QStringList badges;
        for (ViewNode* n : all(m, u"badgeText"_s))
            badges.append(textOf(n));
        QCOMPARE(badges, (QStringList{u"1"_s, u"2"_s, u"-"_s}));

        const auto cards = all(m, u"htmlCard"_s);
        QCOMPARE(cards.size(), size_t(3)); // figure, fieldset, the coloured div; a border width alone makes none
        auto* figure = static_cast<BoxNode*>(cards[0]);
        QCOMPARE(figure->padding.left, 12.0 + 1);
        QCOMPARE(figure->borderColor->alphaF(), colorAt(theme.palette.assistantBubbleBorder, 0.8).alphaF());
        QVERIFY(figure->gradient.has_value());
        QVERIFY(figure->shadow.has_value());
        QCOMPARE(figure->radius.tl, 12.0);
        auto* fieldset = static_cast<BoxNode*>(cards[1]);
        QCOMPARE(fieldset->padding.top, 14.0 + 1);
        QCOMPARE(fieldset->borderColor->alphaF(), colorAt(theme.palette.assistantBubbleBorder, 0.68).alphaF());
        QVERIFY(!fieldset->gradient && !fieldset->background && !fieldset->shadow);
        auto* coloured = static_cast<BoxNode*>(cards[2]);
        QCOMPARE(*coloured->background, QColor(255, 0, 0));
        QVERIFY(!coloured->borderColor);
        QVERIFY(coloured->fullWidth);
        // The card paints the background once; the text inside does not highlight it again.
        auto* inside = dynamic_cast<RichTextNode*>(coloured->find(u"htmlParagraph"_s));
        QVERIFY(inside);
        for (QTextBlock b = inside->document()->begin(); b.isValid(); b = b.next())
            for (auto it = b.begin(); !it.atEnd(); ++it)
                QCOMPARE(it.fragment().charFormat().background().style(), Qt::NoBrush);
    }

    void controlLookAlikes_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("shown");
        QTest::newRow("progress 30 of 40") << u"<progress value=\"30\" max=\"40\"></progress>"_s << u"meterLook"_s << u"75%"_s;
        QTest::newRow("progress min = max") << u"<progress value=\"3\" min=\"5\" max=\"5\"></progress>"_s << u"meterLook"_s << u"0%"_s;
        QTest::newRow("meter 1.5 no max") << u"<meter value=\"1.5\"></meter>"_s << u"meterLook"_s << u"100%"_s;
        QTest::newRow("range 2.5") << u"<input type=\"range\" value=\"2.5\">"_s << u"rangeValue"_s << u"2.5"_s;
        QTest::newRow("range 3") << u"<input type=\"range\" value=\"3\">"_s << u"rangeValue"_s << u"3"_s;
        QTest::newRow("password") << u"<input type=\"password\" value=\"abc\">"_s << u"inputLook"_s << u"•••"_s;
        QTest::newRow("empty input") << u"<input>"_s << u"inputLook"_s << u"Input"_s;
        QTest::newRow("empty textarea") << u"<textarea></textarea>"_s << u"textareaLook"_s << u"Textarea"_s;
        QTest::newRow("bare checkbox") << u"<input type=\"checkbox\">"_s << u"checkLook"_s << u"checkbox"_s;
        QTest::newRow("select first") << u"<select><option>甲</option><option>乙</option></select>"_s << u"selectLook"_s << u"甲"_s;
        QTest::newRow("select marked") << u"<select><option>甲</option><option selected>乙</option></select>"_s << u"selectLook"_s << u"乙"_s;
        QTest::newRow("select empty") << u"<select></select>"_s << u"selectLook"_s << u"Select"_s;
        QTest::newRow("submit is a button") << u"<input type=\"submit\" value=\"出发\">"_s << u"buttonLook"_s << u"出发"_s;
        QTest::newRow("iframe without source") << u"<iframe></iframe>"_s << u"iframeCard"_s << u""_s;
        QTest::newRow("image without source") << u"<img alt=\"\">"_s << u"HtmlFallbackChip"_s << u"Image"_s;
    }
    void controlLookAlikes()
    {
        QFETCH(QString, html);
        QFETCH(QString, kind);
        QFETCH(QString, shown);
        Host host;
        auto* m = host.show(u"<div>"_s + html + u"</div>"_s, 500);
        ViewNode* node = one(m, kind);
        QVERIFY2(node, qPrintable(kind));
        QCOMPARE(textOf(node), shown);
        // Nothing but the frame card with an address reacts to a click.
        QTest::mouseClick(m, Qt::LeftButton, {}, centerOf(m, node));
        QVERIFY(host.opener->opened.isEmpty());
        QVERIFY(host.chosen.empty());
    }

    void passwordIconAndInlineSizes()
    {
        Host host;
        const AppTheme theme = AppTheme::pink();
        auto* m = host.show(u"<div><input type=\"password\" value=\"abc\"></div>\n\n"
                            "<p>文字 <input type=\"range\" value=\"3\"> 和 <img src=\"https://example.invalid/p.png\"> 结束</p>"_s,
                            500);
        auto* icon = dynamic_cast<IconNode*>(one(m, u"inputLook"_s)->find(u"icon"_s));
        QCOMPARE(icon->label, u"lock"_s);
        QCOMPARE(icon->color(), colorAt(theme.palette.accent, 0.72));
        // Inline: the range shows no value; the picture is 88 x 64 while it loads.
        QVERIFY(!one(m, u"rangeValue"_s));
        auto* image = dynamic_cast<HtmlImageNode*>(one(m, u"HtmlImage"_s));
        QCOMPARE(image->pictureRect().size(), QSizeF(88, 64));
    }

    void linksReachThePortOnlyForHttp()
    {
        Host host;
        auto* m = host.show(u"<p><a href=\"https://example.com/a\">好</a> <a href=\"file:///etc/passwd\">坏</a> "
                            "<a href=\"javascript:alert(1)\">坏</a> <a>无址</a></p>\n\n[标签](https://example.com/md)"_s,
                            500);
        auto* paragraph = dynamic_cast<RichTextNode*>(one(m, u"paragraph"_s));
        QTextDocument* doc = paragraph->document();
        QStringList hrefs;
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
            for (auto it = b.begin(); !it.atEnd(); ++it)
                if (it.fragment().charFormat().isAnchor())
                    hrefs.append(it.fragment().charFormat().anchorHref());
        QCOMPARE(hrefs, QStringList{u"https://example.com/a"_s});

        // Click every character of the message: only the one http link opens.
        const QRectF area(QPointF(), m->rootNode()->size());
        for (int y = 2; y < area.height(); y += 6)
            for (int x = 2; x < area.width(); x += 6)
                m->clickAt(QPointF(x, y));
        QTRY_VERIFY(!host.opener->opened.isEmpty());
        for (const QUrl& url : host.opener->opened)
            QCOMPARE(url, QUrl(u"https://example.com/a"_s));
    }

    // Two links of one style side by side stay two links: a click on each opens its own
    // address, in a short text and in a long one (a document).
    void adjacentLinksOfOneStyleKeepTheirAddresses_data()
    {
        QTest::addColumn<QString>("before");
        QTest::newRow("short text") << u"雾港 "_s;
        QTest::newRow("long text") << u"雾港的灯塔在夜里亮着，钟声一共十二下。 "_s.repeated(30);
    }

    void adjacentLinksOfOneStyleKeepTheirAddresses()
    {
        QFETCH(QString, before);
        Host host;
        auto* m = host.show(before + u"<a href=\"https://one.example/a\">灯塔灯塔</a><a href=\"https://two.example/b\">潮汐潮汐</a> 尾"_s,
                            500);
        auto* paragraph = dynamic_cast<RichTextNode*>(one(m, u"paragraph"_s));
        QVERIFY(paragraph);
        QCOMPARE(paragraph->isShortText(), before.size() < RichTextNode::shortTextLength);
        const qsizetype first = paragraph->plainText().indexOf(u"灯塔灯塔"_s);
        QTest::mouseClick(m, Qt::LeftButton, {}, characterCentre(m, paragraph, int(first + 1)));
        QTest::mouseClick(m, Qt::LeftButton, {}, characterCentre(m, paragraph, int(first + 6)));
        QTRY_COMPARE(host.opener->opened, (QList<QUrl>{QUrl(u"https://one.example/a"_s), QUrl(u"https://two.example/b"_s)}));
    }

    // A click in a short text's line beside its last character, past the end of the
    // line's text, is no click on the link the line ends with; one on the link's text is.
    void aClickBesideAShortLinesEndIsNoLinkClick()
    {
        Host host;
        auto* m = host.show(u"<a href=\"https://example.com/a\">雾港的灯塔在夜里亮着 lantern harbour tide 钟声一共十二下 fog</a>"_s, 260);
        auto* paragraph = dynamic_cast<RichTextNode*>(one(m, u"paragraph"_s));
        QVERIFY(paragraph && paragraph->isShortText());
        QTextDocument* doc = paragraph->document();
        const QTextLayout* lines = doc->firstBlock().layout();
        QVERIFY(lines->lineCount() >= 2);
        const QPointF origin = paragraph->rectIn(m->rootNode()).topLeft();
        for (int i = 0; i < 2; ++i) {
            const QTextLine line = lines->lineAt(i);
            QVERIFY(line.naturalTextWidth() + 16 < paragraph->size().width());
            const QPointF beside = origin + QPointF(line.naturalTextWidth() + 8, line.y() + line.height() / 2);
            QTest::mouseClick(m, Qt::LeftButton, {}, beside.toPoint());
        }
        QTest::qWait(20);
        QVERIFY(host.opener->opened.isEmpty());
        QTest::mouseClick(m, Qt::LeftButton, {}, characterCentre(m, paragraph, 2));
        QTRY_COMPARE(host.opener->opened, QList<QUrl>{QUrl(u"https://example.com/a"_s)});
    }

    // Emoji in struck-through or underlined text of a long paragraph keep the line drawn
    // through or under them: the paragraph draws otherwise than the same emoji unmarked.
    void markedEmojiKeepTheirLines_data()
    {
        QTest::addColumn<QString>("tag");
        QTest::newRow("struck through") << u"s"_s;
        QTest::newRow("underlined") << u"u"_s;
    }

    void markedEmojiKeepTheirLines()
    {
        QFETCH(QString, tag);
        Host host;
        TextStyle style;
        style.size = 15;
        const QString words = u"雾港的灯塔在夜里亮着，钟声一共十二下。"_s.repeated(30);
        const QString emoji = u"\U0001F319\U0001F30A\U0001F3EE"_s;
        MarkdownMessage plain(words + emoji + u" 尾"_s, false, false, style, {}, &host.window);
        MarkdownMessage marked(words + u"<%1>"_s.arg(tag) + emoji + u"</%1> 尾"_s.arg(tag), false, false, style, {},
                               &host.window);
        const QImage unmarked = picture(plain, 600);
        const QImage drawn = picture(marked, 600);
        QCOMPARE(drawn.size(), unmarked.size());
        // Where the emoji stand: a line across the three of them differs in tens of pixels.
        auto* paragraph = dynamic_cast<RichTextNode*>(marked.rootNode()->find(u"paragraph"_s));
        QVERIFY(paragraph && !paragraph->isShortText());
        const int first = int(paragraph->plainText().indexOf(emoji));
        const QPoint from = characterCentre(&marked, paragraph, first);
        const QPoint to = characterCentre(&marked, paragraph, first + int(emoji.size()) - 2);
        QCOMPARE(from.y(), to.y());
        int differing = 0;
        for (int y = from.y() - 10; y <= from.y() + 10; ++y)
            for (int x = from.x() - 8; x <= to.x() + 8; ++x)
                differing += drawn.pixel(x, y) != unmarked.pixel(x, y);
        QVERIFY2(differing >= 20, qPrintable(QString::number(differing)));
    }

    // A run too long to wrap as a word gets break opportunities of its own; they, and the
    // lines laid out at a narrow width, fall between graphemes: never inside a surrogate
    // pair, a joined emoji, a letter with its combining marks, an Indic conjunct or a
    // flag. (Word joiners keep the emoji and flags in one run.)
    void breaksInLongRunsFallBetweenGraphemes_data()
    {
        QTest::addColumn<QString>("run");
        QTest::newRow("surrogate pairs") << u"a"_s + u"\U0001D400"_s.repeated(200);
        QTest::newRow("joined emoji")
            << u"\U0001F469\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466\u2060"_s.repeated(100);
        QTest::newRow("combining marks") << u"a\u0323\u0302e\u0301"_s.repeated(80);
        QTest::newRow("indic conjuncts") << u"\u0915\u094D\u0937\u0924\u094D\u0930\u093F\u092F"_s.repeated(60);
        QTest::newRow("flags") << u"\U0001F1E8\U0001F1F3\u2060\U0001F1EF\U0001F1F5\u2060"_s.repeated(40);
    }

    void breaksInLongRunsFallBetweenGraphemes()
    {
        QFETCH(QString, run);
        // The fixture is one grapheme-rich run with no break opportunity of its own.
        QTextBoundaryFinder lines(QTextBoundaryFinder::Line, run);
        QCOMPARE(lines.toNextBoundary(), run.size());
        std::set<qsizetype> graphemes{0};
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, run);
        for (qsizetype at = finder.toNextBoundary(); at > 0; at = finder.toNextBoundary())
            graphemes.insert(at);
        QVERIFY(graphemes.size() <= size_t(run.size()) / 2 + 2); // clusters of several code units

        Host host;
        auto* m = host.show(u"前文 "_s + run + u" 后文"_s, 240);
        auto* paragraph = dynamic_cast<RichTextNode*>(one(m, u"paragraph"_s));
        QVERIFY(paragraph);
        QCOMPARE(paragraph->plainText(), u"前文 "_s + run + u" 后文"_s);
        const QString shown = paragraph->document()->toPlainText();
        const qsizetype offset = 3; // "前文 "
        // A place in the shown text (with the added breaks) as a place in the run.
        const auto inRun = [&](qsizetype at) {
            return at - offset - shown.left(at).count(QChar(0x200B));
        };
        int added = 0;
        for (qsizetype at = shown.indexOf(QChar(0x200B)); at >= 0; at = shown.indexOf(QChar(0x200B), at + 1)) {
            ++added;
            QVERIFY2(graphemes.count(inRun(at)), qPrintable(u"a break at %1 of the run"_s.arg(inRun(at))));
        }
        QVERIFY(added > 4);
        int wrapsInRun = 0;
        for (QTextBlock block = paragraph->document()->begin(); block.isValid(); block = block.next()) {
            QTextLayout* layout = block.layout();
            for (int i = 0; i < layout->lineCount(); ++i) {
                const qsizetype start = block.position() + layout->lineAt(i).textStart();
                if (start <= offset || inRun(start) >= run.size())
                    continue;
                ++wrapsInRun;
                QVERIFY2(graphemes.count(inRun(start)), qPrintable(u"a line starts at %1 of the run"_s.arg(inRun(start))));
            }
        }
        QVERIFY2(wrapsInRun >= 2, qPrintable(QString::number(wrapsInRun)));
        paintWindows(m);
    }

    // A long streamed paragraph given the same shown text with new formats (a link's
    // address, a word turned bold) shows the new formats, as a fresh build of that text.
    void aStreamedParagraphTakesNewFormatsOfTheSameText()
    {
        Host host;
        TextStyle style;
        style.size = 15;
        const QString body = u"雾港的灯塔在夜里亮着。"_s.repeated(120);
        const auto fragments = [](MarkdownMessage& m) {
            QStringList out;
            auto* paragraph = dynamic_cast<RichTextNode*>(m.rootNode()->find(u"paragraph"_s));
            if (!paragraph)
                return QStringList{u"no paragraph"_s};
            for (QTextBlock b = paragraph->document()->begin(); b.isValid(); b = b.next())
                for (auto it = b.begin(); !it.atEnd(); ++it)
                    out.append(u"%1|%2|%3"_s.arg(it.fragment().text().right(8), it.fragment().charFormat().anchorHref())
                                   .arg(it.fragment().charFormat().fontWeight()));
            return out;
        };
        MarkdownMessage m(QString(), false, true, style, {}, &host.window);
        m.resize(600, 400);
        const QStringList texts{body + u"<a href=\"https://example.com/a\">档案</a> 和 潮汐"_s,
                                body + u"<a href=\"https://example.com/b\">档案</a> 和 潮汐"_s,
                                body + u"<a href=\"https://example.com/b\">档案</a> 和 <b>潮汐</b>"_s};
        for (const QString& text : texts) {
            m.setText(text, true);
            MarkdownMessage fresh(text, false, true, style, {}, &host.window);
            fresh.resize(600, 400);
            QCOMPARE(fragments(m), fragments(fresh));
        }
        QVERIFY(fragments(m).join(u' ').contains(u"https://example.com/b"_s));
    }

    void iframeCardOpensItsAddress()
    {
        Host host;
        auto* m = host.show(u"<div><iframe src=\" https://example.com/map \"></iframe><iframe src=\"file:///x\"></iframe></div>"_s, 500);
        const auto cards = all(m, u"iframeCard"_s);
        QCOMPARE(cards.size(), size_t(2));
        QTest::mouseClick(m, Qt::LeftButton, {}, centerOf(m, cards[0]));
        QTest::mouseClick(m, Qt::LeftButton, {}, centerOf(m, cards[1]));
        QTRY_COMPARE(host.opener->opened.size(), 1);
        QCOMPARE(host.opener->opened[0], QUrl(u"https://example.com/map"_s));
    }

    // Only a card whose address the browser may open looks like it reacts: the hand over
    // it and the press ink on it; any other address leaves it inert.
    void onlyAnOpenableFrameCardReacts_data()
    {
        QTest::addColumn<QString>("src");
        QTest::addColumn<bool>("live");
        QTest::newRow("https") << u" https://example.com/map "_s << true;
        QTest::newRow("http") << u"http://example.com/"_s << true;
        QTest::newRow("file") << u"file:///x"_s << false;
        QTest::newRow("javascript") << u"javascript:alert(1)"_s << false;
        QTest::newRow("no host") << u"https:map"_s << false;
    }
    void onlyAnOpenableFrameCardReacts()
    {
        QFETCH(QString, src);
        QFETCH(bool, live);
        Host host;
        auto* m = host.show(u"<div><iframe src=\"%1\"></iframe></div>"_s.arg(src), 500);
        auto* card = dynamic_cast<TappableBoxNode*>(one(m, u"iframeCard"_s));
        QVERIFY(card);
        QCOMPARE(card->enabled(), live);
        QCOMPARE(textOf(card->find(u"iframeText"_s)), src.trimmed());
        const QPoint at = centerOf(m, card);
        QMouseEvent hover(QEvent::MouseMove, QPointF(at), QPointF(m->mapToGlobal(at)), Qt::NoButton, Qt::NoButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(m, &hover);
        QCOMPARE(m->testAttribute(Qt::WA_SetCursor), live);
        QCOMPARE(m->cursor().shape(), live ? Qt::PointingHandCursor : Qt::ArrowCursor);
        QTest::mousePress(m, Qt::LeftButton, {}, at);
        QCOMPARE(card->pressed, live);
        QTest::mouseRelease(m, Qt::LeftButton, {}, at);
        QVERIFY(!card->pressed);
        if (live)
            QTRY_COMPARE(host.opener->opened.size(), 1);
        QTest::qWait(0);
        QCOMPARE(host.opener->opened.size(), live ? 1 : 0);
    }

    void picturesLoadFromTheServiceOrFail()
    {
        testing::FakeService service;
        service.on("GET", u"/pic.png"_s, testing::FakeResponse::raw(testing::pngBytes(Qt::darkCyan, 400, 200), "image/png"));
        service.on("GET", u"/gone.png"_s, testing::FakeResponse::empty(404));
        QTemporaryDir cache;
        ImageLoader loader(cache.path());
        loader.network()->setProxy(QNetworkProxy::NoProxy);
        Host host;
        // Pictures of a loopback service are fetched only from the active service's host.
        ApiClient client({{u"test"_s, service.baseUrl()}}, nullptr);
        client.configureRoutes(false, service.baseUrl());
        host.context->imageLoader = &loader;
        const QString text = u"<div><img src=\"%1/pic.png\" alt=\"灯塔\"><img src=\"%1/gone.png\"><img src=\"%1/gone.png\" alt=\"坏照片\">"
                             "<img src=\"file:///etc/hosts\"></div>"_s.arg(service.baseUrl());
        auto* m = host.show(text, 600);
        QSignalSpy changed(m, &MarkdownMessage::contentHeightChanged);
        auto images = all(m, u"HtmlImage"_s);
        QCOMPARE(images.size(), size_t(4));
        auto* picture = static_cast<HtmlImageNode*>(images[0]);
        // The box is reserved before the picture arrives: full width, 180 high.
        QCOMPARE(picture->state(), HtmlImageNode::State::loading);
        QCOMPARE(picture->pictureRect().height(), 180.0);
        QCOMPARE(static_cast<HtmlImageNode*>(images[3])->state(), HtmlImageNode::State::failed); // never requested

        QTRY_COMPARE_WITH_TIMEOUT(picture->state(), HtmlImageNode::State::loaded, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(static_cast<HtmlImageNode*>(images[1])->state(), HtmlImageNode::State::failed, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(static_cast<HtmlImageNode*>(images[2])->state(), HtmlImageNode::State::failed, 10000);
        QTRY_VERIFY(changed.size() >= 1);
        m->rootNode();
        // The picture follows its own aspect within the space.
        QCOMPARE(picture->pictureRect().width(), 400.0);
        QCOMPARE(picture->pictureRect().height(), 200.0);
        QStringList chips;
        for (ViewNode* n : all(m, u"HtmlFallbackChip"_s))
            chips.append(n->label);
        QCOMPARE(chips, (QStringList{u"Image load failed"_s, u"坏照片"_s, u"Image load failed"_s}));
        // A failed block picture keeps its caption 8 below the chip, as a loaded one keeps it
        // below the picture; without a caption the chip is all.
        auto* captioned = static_cast<HtmlImageNode*>(images[2]);
        ViewNode* chip = captioned->find(u"HtmlFallbackChip"_s);
        ViewNode* caption = captioned->find(u"imageCaption"_s);
        QVERIFY(chip && caption);
        auto* captionText = dynamic_cast<PlainTextNode*>(caption->find(u"captionText"_s));
        QCOMPARE(captionText->shownText(), u"坏照片"_s);
        QVERIFY(captionText->style().italic);
        QVERIFY(caption->size().height() > 10);
        QCOMPARE(caption->pos().y(), chip->size().height() + 8);
        QCOMPARE(captioned->size().height(), chip->size().height() + 8 + caption->size().height());
        auto* bare = static_cast<HtmlImageNode*>(images[1]);
        QCOMPARE(bare->size().height(), bare->find(u"HtmlFallbackChip"_s)->size().height());
        // The caption is drawn: its text colour shows inside its box.
        const QImage shot = m->grab().toImage();
        const QRect box = caption->rectIn(m->rootNode()).toRect();
        const QColor ink = captionText->style().color;
        int inked = 0;
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                inked += std::abs(c.red() - ink.red()) + std::abs(c.green() - ink.green())
                        + std::abs(c.blue() - ink.blue()) < 60;
            }
        QVERIFY2(inked > 10, qPrintable(QString::number(inked)));
        for (const testing::FakeRequest& r : service.requests())
            QVERIFY(!r.path.contains(u"hosts"_s));
    }

    // A picture is decoded for the device pixels it covers: the shown width times the
    // screen's pixel ratio, rounded up to a power of two, at most 4096 logical pixels tall.
    void picturesDecodeForTheDevicePixelsTheyCover_data()
    {
        QTest::addColumn<qreal>("width");
        QTest::addColumn<qreal>("ratio");
        QTest::addColumn<QSize>("box");
        QTest::newRow("300 at 1") << 300.0 << 1.0 << QSize(512, 4096);
        QTest::newRow("300 at 2") << 300.0 << 2.0 << QSize(1024, 8192);
        QTest::newRow("600 at 1.5") << 600.0 << 1.5 << QSize(1024, 6144);
        QTest::newRow("40 at 2") << 40.0 << 2.0 << QSize(128, 8192);
        QTest::newRow("ratio below 1 counts as 1") << 300.0 << 0.5 << QSize(512, 4096);
    }

    void picturesDecodeForTheDevicePixelsTheyCover()
    {
        QFETCH(qreal, width);
        QFETCH(qreal, ratio);
        QFETCH(QSize, box);
        QCOMPARE(HtmlImageNode::decodeBox(width, ratio), box);
    }

    // A details element opened after the message was built shows its pictures, however
    // many tall pictures lie below it (the pictures are searched in the text's order).
    void picturesOfADetailsOpenedLaterLoad()
    {
        testing::FakeService service;
        const QByteArray png = testing::pngBytes(Qt::darkCyan, 40, 20);
        for (const QString& name : {u"inside"_s, u"t1"_s, u"t2"_s, u"t3"_s})
            service.on("GET", u"/%1.png"_s.arg(name), testing::FakeResponse::raw(png, "image/png"));
        QTemporaryDir cache;
        ImageLoader loader(cache.path());
        loader.network()->setProxy(QNetworkProxy::NoProxy);
        ApiClient client({{u"test"_s, service.baseUrl()}}, nullptr);
        client.configureRoutes(false, service.baseUrl());
        Host host;
        host.context->imageLoader = &loader;
        QString text = u"<details><summary>图集</summary>\n\n<img src=\"%1/inside.png\">\n\n</details>"_s.arg(service.baseUrl());
        for (const QString& name : {u"t1"_s, u"t2"_s, u"t3"_s})
            text += u"\n\n<img src=\"%1/%2.png\" style=\"width:300px;height:4096px\">"_s.arg(service.baseUrl(), name);
        auto* m = host.show(text, 600);
        QTRY_VERIFY_WITH_TIMEOUT(!service.requestsTo(u"/t1.png"_s).isEmpty(), 10000);
        auto* details = static_cast<HtmlDetailsBlockView*>(one(m, u"HtmlDetailsBlockView"_s));
        QVERIFY(details && !details->body());
        QTest::mouseClick(m, Qt::LeftButton, {}, centerOf(m, details->header()));
        QVERIFY(details->isExpanded());
        auto* inside = static_cast<HtmlImageNode*>(details->body()->find(u"HtmlImage"_s));
        QVERIFY(inside);
        QTRY_COMPARE_WITH_TIMEOUT(inside->state(), HtmlImageNode::State::loaded, 10000);
        QCOMPARE(service.requestsTo(u"/inside.png"_s).size(), 1);
        // The tall pictures far below were never asked for.
        QVERIFY(service.requestsTo(u"/t3.png"_s).isEmpty());
    }

    // Pictures near the view share what is left of the message's picture budget, not each
    // the whole of it: of three 12 MB pictures the first two load and the third waits as a
    // placeholder. When the details element holding the first two closes, they give their
    // bytes back, and the waiting picture loads.
    void picturesShareTheBudgetAndGiveItBack()
    {
        PictureShelf shelf({u"a"_s, u"b"_s, u"c"_s});
        Host host;
        host.context->imageLoader = &shelf.loader;
        TextStyle style;
        style.size = 15;
        const QString text = u"<details open><summary>图集</summary>\n\n%1\n\n%2\n\n</details>\n\n%3"_s.arg(
            shelf.img(u"a"_s), shelf.img(u"b"_s), shelf.img(u"c"_s));
        auto* m = new MarkdownMessage(text, false, false, style, {}, &host.window);
        m->setGeometry(0, 0, 600, m->heightForWidth(600));
        const auto pictures = picturesOf(m);
        QCOMPARE(pictures.size(), size_t(3));
        shelf.warm(pictures); // answered in the order asked: the text's
        m->show();
        using State = HtmlImageNode::State;
        QTRY_COMPARE_WITH_TIMEOUT(pictures[2]->state(), State::waiting, 10000);
        QCOMPARE(pictures[0]->state(), State::loaded);
        QCOMPARE(pictures[1]->state(), State::loaded);
        QVERIFY(pictures[2]->image().isNull());
        QCOMPARE(m->pictureBytes(), 2 * PictureShelf::pictureBytes);

        auto* details = static_cast<HtmlDetailsBlockView*>(one(m, u"HtmlDetailsBlockView"_s));
        QTest::mouseClick(m, Qt::LeftButton, {}, centerOf(m, details->header()));
        QVERIFY(!details->isExpanded());
        QTRY_VERIFY_WITH_TIMEOUT(pictures[0]->image().isNull() && pictures[1]->image().isNull(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(pictures[2]->state(), State::loaded, 10000);
        QCOMPARE(m->pictureBytes(), PictureShelf::pictureBytes);
        delete m;
    }

    // Pictures in view take the room before those out of view: with two 12 MB pictures
    // above the view (near it) and two in it, asked for at once, those in view load and
    // those above wait.
    void picturesInViewTakeTheRoomFirst()
    {
        PictureShelf shelf({u"a"_s, u"b"_s, u"c"_s, u"d"_s});
        Host host;
        host.context->imageLoader = &shelf.loader;
        TextStyle style;
        style.size = 15;
        QStringList blocks;
        for (const QString& name : {u"a"_s, u"b"_s, u"c"_s, u"d"_s})
            blocks.append(shelf.img(name, 600));
        auto* m = new MarkdownMessage(blocks.join(u"\n\n"_s), false, false, style, {}, &host.window);
        const int height = m->heightForWidth(600);
        m->setGeometry(0, 0, 600, height);
        const auto pictures = picturesOf(m);
        QCOMPARE(pictures.size(), size_t(4));
        shelf.warm(pictures);
        // The window (800 high) shows the message from just above its third picture.
        const int top = int(std::ceil(pictures[2]->rectIn(m->rootNode()).top()));
        const QRectF view(0, top, 600, 800);
        QVERIFY(view.intersects(pictures[3]->rectIn(m->rootNode())));
        QVERIFY(!view.intersects(pictures[1]->rectIn(m->rootNode())));
        QVERIFY(pictures[0]->rectIn(m->rootNode()).bottom() > top - 800); // near: within a screen
        m->setGeometry(0, -top, 600, height);
        m->show();
        using State = HtmlImageNode::State;
        QTRY_VERIFY_WITH_TIMEOUT(pictures[0]->state() == State::waiting && pictures[1]->state() == State::waiting,
                                 10000);
        QCOMPARE(pictures[2]->state(), State::loaded);
        QCOMPARE(pictures[3]->state(), State::loaded);
        QCOMPARE(m->pictureBytes(), 2 * PictureShelf::pictureBytes);
        delete m;
    }

    // A column laid out again at the same width keeps the places of its children before
    // the first one that changed, and lays out only from there; under random changes of
    // sizes (deep in a child too), children added and taken away and changes of width it
    // stands as a column laid out afresh. A paint looks only at the children its clip reaches.
    void columnLaysOutFromTheFirstChangedChild()
    {
        QRandomGenerator random(0xC0111);
        QStringList painted;
        ColumnNode column(10);
        column.fullWidth = false;
        int made = 0;
        const auto addBox = [&](ViewNode* parent) {
            auto box = std::make_unique<SizedNode>(QSizeF(random.bounded(40, 300), random.bounded(0, 60)), &painted);
            box->label = QString::number(made++);
            return static_cast<SizedNode*>(parent->add(std::move(box)));
        };
        for (int i = 0; i < 40; ++i)
            addBox(&column);
        // One child holds a column of its own, whose boxes change too.
        auto* inner = static_cast<ColumnNode*>(column.add(std::make_unique<ColumnNode>(4)));
        for (int i = 0; i < 3; ++i)
            addBox(inner);
        qreal width = 250;
        column.layout(width);
        for (int step = 0; step < 300; ++step) {
            const auto& children = column.children();
            size_t changedFrom = children.size();
            bool changed = true;
            switch (random.bounded(5)) {
            case 0: { // a box changes its size
                const size_t i = size_t(random.bounded(int(children.size())));
                if (auto* box = dynamic_cast<SizedNode*>(children[i].get())) {
                    box->setBox(QSizeF(random.bounded(40, 300), random.bounded(0, 60)));
                    changedFrom = i;
                } else {
                    changed = false;
                }
                break;
            }
            case 1: // a box inside the inner column
                static_cast<SizedNode*>(inner->children().back().get())->setBox(QSizeF(random.bounded(40, 300), 7));
                changedFrom = size_t(std::find_if(children.begin(), children.end(),
                                                  [&](const auto& c) { return c.get() == inner; })
                                     - children.begin());
                break;
            case 2: // boxes added at the end
                changedFrom = children.size();
                for (int k = random.bounded(1, 4); k > 0; --k)
                    addBox(&column);
                break;
            case 3: { // the end replaced, the inner column kept
                const size_t innerAt = size_t(std::find_if(children.begin(), children.end(),
                                                           [&](const auto& c) { return c.get() == inner; })
                                              - children.begin());
                changedFrom = std::max(innerAt + 1, children.size() - size_t(random.bounded(0, 4)));
                column.takeChildrenFrom(changedFrom);
                for (int k = random.bounded(0, 3); k > 0; --k)
                    addBox(&column);
                break;
            }
            default: // another width
                width = width == 250 ? 180 : 250;
                changedFrom = 0;
                break;
            }
            column.layout(width);
            if (changed)
                QCOMPARE(column.lastLaidOutChildren(), children.size() - changedFrom);
            // As a fresh layout places them.
            qreal y = 0;
            qreal widest = 0;
            for (size_t i = 0; i < children.size(); ++i) {
                y += i > 0 ? 10 : 0;
                QCOMPARE(children[i]->pos(), QPointF(0, y));
                QSizeF size;
                if (auto* box = dynamic_cast<SizedNode*>(children[i].get())) {
                    size = QSizeF(std::min(width, box->box().width()), box->box().height());
                } else {
                    qreal innerHeight = 0;
                    for (size_t k = 0; k < inner->children().size(); ++k)
                        innerHeight += (k > 0 ? 4 : 0) + static_cast<SizedNode*>(inner->children()[k].get())->box().height();
                    size = QSizeF(width, innerHeight); // the inner column takes the whole width
                }
                QCOMPARE(children[i]->size(), size);
                y += size.height();
                widest = std::max(widest, size.width());
            }
            QCOMPARE(column.size(), QSizeF(widest, y));
        }

        // Painted through a clip: the children it reaches (with the overhang), no others.
        const auto& children = column.children();
        QImage image(300, int(column.size().height()) + 10, QImage::Format_ARGB32_Premultiplied);
        for (const QRect clip : {QRect(0, 0, 300, 50), QRect(0, int(column.size().height() / 2), 300, 30),
                                 QRect(0, int(column.size().height()) - 5, 300, 5)}) {
            painted.clear();
            QPainter painter(&image);
            painter.setClipRect(clip);
            column.paint(painter);
            QStringList reached;
            const QRectF within = QRectF(clip).adjusted(-ViewNode::paintOverhang, -ViewNode::paintOverhang,
                                                        ViewNode::paintOverhang, ViewNode::paintOverhang);
            for (const auto& child : children) {
                if (!within.intersects(QRectF(child->pos(), child->size())))
                    continue;
                if (child.get() == inner) {
                    for (const auto& box : inner->children()) {
                        if (within.intersects(QRectF(inner->pos() + box->pos(), box->size())))
                            reached.append(box->label);
                    }
                } else {
                    reached.append(child->label);
                }
            }
            QVERIFY(!reached.isEmpty());
            QCOMPARE(painted, reached);
        }
    }

    // A streaming tick keeps the views of the blocks it leaves unchanged, with their
    // layout: only the replaced tail is built and laid out again.
    void streamingTicksReplaceOnlyTheTail()
    {
        Host host;
        TextStyle style;
        style.size = 15;
        const QString head = u"第一段，雨停了。\n\n- 甲\n- 乙\n\n第三段开"_s;
        MarkdownMessage m(head, false, true, style, {}, &host.window);
        m.heightForWidth(500);
        const auto blocksOf = [&] {
            std::vector<ViewNode*> out;
            for (const auto& c : m.rootNode()->children())
                out.push_back(c.get());
            return out;
        };
        m.resize(500, 100);
        const auto before = blocksOf();
        QCOMPARE(before.size(), size_t(3));
        const int blockLayouts = m.blockLayoutCount();
        const int layouts = m.layoutCount();

        m.setText(head + u"始，风还在吹。"_s, true);
        m.heightForWidth(500);
        auto after = blocksOf();
        QCOMPARE(after.size(), size_t(3));
        QCOMPARE(after[0], before[0]);
        QCOMPARE(after[1], before[1]);
        QVERIFY(after[2] != before[2]);
        QCOMPARE(textOf(after[2]), u"第三段开始，风还在吹。"_s);
        QCOMPARE(m.blockLayoutCount(), blockLayouts + 1);
        QCOMPARE(m.layoutCount(), layouts + 1);

        // A new block after a finished one: everything before it stays.
        const QString grown = head + u"始，风还在吹。\n\n## 下一幕"_s;
        m.setText(grown, true);
        m.heightForWidth(500);
        const auto third = blocksOf();
        QCOMPARE(third.size(), size_t(4));
        QVERIFY(std::equal(after.begin(), after.end(), third.begin()));
        QCOMPARE(m.blockLayoutCount(), blockLayouts + 2);

        // The finished reply parses the same: no view is replaced or laid out again.
        m.setText(grown, false);
        QCOMPARE(m.heightForWidth(500), MarkdownMessage::measureHeight(grown, false, style, *AppTheme::of(&m),
                                                                       false, 500));
        QVERIFY(blocksOf() == third);
        QCOMPARE(m.blockLayoutCount(), blockLayouts + 2);

        // Another width lays every block out again; a replaced reply replaces every view.
        m.heightForWidth(320);
        QCOMPARE(m.blockLayoutCount(), blockLayouts + 6);
        m.setText(u"全新的回复"_s, false);
        m.heightForWidth(320);
        QCOMPARE(blocksOf().size(), size_t(1));
        QCOMPARE(textOf(blocksOf()[0]), u"全新的回复"_s);
    }

    // A picture's request lives as long as its view: a streaming tick that keeps the block
    // keeps the download, a text that drops the block withdraws it.
    void aPictureWhoseViewGoesDropsItsRequest()
    {
        SlowPicture slow;
        testing::FakeService& service = slow.service;
        auto& gate = slow.gate;
        ImageLoader& loader = slow.loader;
        Host host;
        host.context->imageLoader = &loader;
        const QString picture = u"<div><img src=\"%1/slow.png\"></div>\n\n"_s.arg(service.baseUrl());
        TextStyle style;
        auto* m = new MarkdownMessage(picture + u"她"_s, false, true, style, {}, &host.window);
        m->setGeometry(0, 0, 600, m->heightForWidth(600));
        m->show(); // a picture is asked for once it is near the view
        QTRY_COMPARE(service.requestsTo(u"/slow.png"_s).size(), 1);
        QCOMPARE(loader.pendingCount(), 1);
        ViewNode* imageView = m->rootNode()->find(u"HtmlImage"_s);

        m->setText(picture + u"她回头"_s, true);
        m->heightForWidth(600);
        QCOMPARE(m->rootNode()->find(u"HtmlImage"_s), imageView);
        QCOMPARE(loader.pendingCount(), 1);

        m->setText(u"她回头看了一眼。"_s, false);
        m->heightForWidth(600);
        QCOMPARE(loader.pendingCount(), 0);
        gate->open();
        QTest::qWait(50);
        QCOMPARE(service.requestsTo(u"/slow.png"_s).size(), 1);
        delete m;
    }

    // A picture still loading shows a turning spinner: its timer runs only while the
    // message is visible and a spinner was painted, each step turns the arc, and the timer
    // stops when the picture arrives or the message is hidden.
    void loadingSpinnerTurnsWhileVisible()
    {
        SlowPicture slow;
        testing::FakeService& service = slow.service;
        auto& gate = slow.gate;
        ImageLoader& loader = slow.loader;
        Host host;
        host.context->imageLoader = &loader;
        auto* m = host.show(u"<div><img src=\"%1/slow.png\"></div>"_s.arg(service.baseUrl()), 400);
        QVERIFY(!m->spinnersTurning());
        QImage before = m->grab().toImage();
        QVERIFY(m->spinnersTurning());
        auto* image = dynamic_cast<HtmlImageNode*>(one(m, u"HtmlImage"_s));
        QVERIFY(image);
        QCOMPARE(image->state(), HtmlImageNode::State::loading);
        const QRect spinner = QRectF(image->rectIn(m->rootNode()).topLeft() + image->pictureRect().center()
                                         - QPointF(10, 10), QSizeF(20, 20)).toAlignedRect();
        for (int step = 1; step <= 3; ++step) {
            QVERIFY(m->advanceSpinners());
            QCOMPARE(m->spinnerTurn(), step * MarkdownMessage::spinnerStep);
            const QImage after = m->grab().toImage();
            QVERIFY2(after.copy(spinner) != before.copy(spinner), "the arc turned");
            QCOMPARE(after.copy(0, 0, m->width(), spinner.top()), before.copy(0, 0, m->width(), spinner.top()));
            before = after;
        }
        // Hidden: the timer stops and a step does nothing.
        m->hide();
        QVERIFY(!m->spinnersTurning());
        QVERIFY(!m->advanceSpinners());
        m->show();
        m->grab();
        QVERIFY(m->spinnersTurning());
        // The picture arrives: no spinner is painted any more and the timer stops.
        gate->open();
        QTRY_COMPARE_WITH_TIMEOUT(image->state(), HtmlImageNode::State::loaded, 20000);
        m->grab();
        QVERIFY(!m->spinnersTurning());
        QVERIFY(!m->advanceSpinners());
    }

    // A reply written to break the views renders with bounded size and without a crash.
    void hostileCorpusStaysBounded()
    {
        Host host;
        QString deep;
        for (int i = 0; i < 3000; ++i)
            deep += u"<div style=\"padding:40px;margin:40px\">"_s;
        deep += u"底"_s;
        QString details;
        for (int i = 0; i < 200; ++i)
            details += u"<details open><summary>层</summary>\n\n"_s;
        QString wide = u"|"_s;
        for (int i = 0; i < 400; ++i)
            wide += u" c |"_s;
        wide += u"\n|"_s + QString(u"---|"_s).repeated(400) + u"\n| x |\n"_s;
        const QStringList hostile = {
            deep,
            details,
            wide,
            u"<div style=\"width:99999999px;height:99999999px;padding:99999px;border:99999px solid red;border-radius:1e30px\">大</div>"_s,
            u"<img src=\"https://example.invalid/x.png\" style=\"width:1e12px;height:1e12px\">"_s,
            u"<p style=\"font-size:99999px\">字</p><meter value=\"1e308\" min=\"-1e308\" max=\"nan\"></meter>"_s,
            QString(20000, u'*') + QString(20000, u'_') + QString(5000, u'<'),
        };
        for (const QString& text : hostile) {
            auto* m = host.show(text, 500);
            const int h = m->heightForWidth(500);
            QVERIFY2(h >= 0 && h < 2'000'000, qPrintable(QString::number(h)));
            QCOMPARE(m->rootNode()->size().width(), 500.0);
            m->grab(); // paints
            delete m;
        }
    }
};

QTEST_MAIN(TestMarkdownMessage)
#include "test_markdown_message.moc"
