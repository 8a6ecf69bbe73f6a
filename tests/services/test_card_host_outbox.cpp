// What the client sends its card host: control before pictures, only the newest
// picture of a view on its way, a bounded queue for a host that does not read, and the
// channel's frames checked as they are read.

#include "services/card_host_channel.h"
#include "services/card_host_outbox.h"
#include "utils/card_surface_paint.h"

#include <QPainter>
#include <QSignalSpy>
#include <QTest>

using namespace korvel::cardhost;

namespace {

// A pipe whose reader reads only when the test says so: what is written waits in it
// (bytesToWrite) until drained.
class SlowPipe final : public QIODevice {
public:
    SlowPipe() { open(QIODevice::WriteOnly); }
    qint64 bytesToWrite() const override { return waiting_.size(); }
    // The reader takes up to `bytes`; what it took is read back as frames.
    void drain(qint64 bytes = std::numeric_limits<qint64>::max())
    {
        const qint64 taken = qMin(bytes, qint64(waiting_.size()));
        const QByteArray chunk = waiting_.left(taken);
        waiting_.remove(0, taken);
        reader_.append(chunk.constData(), chunk.size());
        while (std::optional<QByteArray> payload = reader_.next())
            frames_.append(*payload);
        emit bytesWritten(taken);
    }
    void drainAll()
    {
        while (!waiting_.isEmpty())
            drain();
    }
    // The kinds of the frames read, in order.
    QList<quint8> kinds() const
    {
        QList<quint8> kinds;
        for (const QByteArray& frame : frames_)
            kinds.append(PayloadReader(frame).kind());
        return kinds;
    }
    const QList<QByteArray>& frames() const { return frames_; }
    qint64 mostWaiting() const { return mostWaiting_; }
    bool readerFailed() const { return reader_.failed(); }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override
    {
        waiting_.append(data, size);
        mostWaiting_ = qMax(mostWaiting_, qint64(waiting_.size()));
        return size;
    }

private:
    QByteArray waiting_;
    FrameReader reader_{maxRequestBytes};
    QList<QByteArray> frames_;
    qint64 mostWaiting_ = 0;
};

QByteArray backdropFrame(quint32 view, int width, int height, QRgb colour)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    return frame(Request::backdrop, view, rawImage(image));
}

QRgb backdropColour(const QByteArray& payload)
{
    PayloadReader in(payload);
    quint32 view = 0;
    RawImage raw;
    in >> view >> raw;
    const QImage image = fromRawImage(raw);
    return image.isNull() ? 0 : image.pixel(0, 0);
}

} // namespace

class TestCardHostOutbox : public QObject {
    Q_OBJECT

private slots:
    void controlFramesPassPicturesAndOnlyTheNewestPictureGoes();
    void aHostThatDoesNotReadIsToldApartByABoundedQueue();
    void aPageGoesInSlicesAfterItsHead();
    void aClosedViewsPicturesAreDropped();
    void aBurstOfViewsClosedBeforeTheHostReadsThemCostsItNothing();
    void framesThatDoNotFitTheirBoundsAreRefused_data();
    void framesThatDoNotFitTheirBoundsAreRefused();
    void aBackdropIsSentSmall();
    void aShrunkBackdropCoversItsCard_data();
    void aShrunkBackdropCoversItsCard();
};

// A window resized 100 times while the host reads slowly: its scripts and health
// checks go first, and of the 100 pictures only the one in flight and the newest go.
void TestCardHostOutbox::controlFramesPassPicturesAndOnlyTheNewestPictureGoes()
{
    SlowPipe pipe;
    Outbox outbox({64 * 1024, 4LL * 1024 * 1024});
    outbox.attach(&pipe);
    QVERIFY(outbox.send(frame(Request::createView, quint32(1))));
    for (int step = 0; step < 100; ++step) {
        QVERIFY(outbox.sendLatest(1, quint8(Request::backdrop), backdropFrame(1, 400, 300, qRgb(step, 0, 0))));
        // At most one picture is held besides the one handed over, whatever the steps.
        QVERIFY2(outbox.queuedBytes() <= 400 * 300 * 4 + 1024, qPrintable(QString::number(outbox.queuedBytes())));
    }
    QVERIFY(outbox.send(frame(Request::ping, quint64(7))));
    QVERIFY(outbox.send(frame(Request::runScript, quint32(1), quint64(1), true, QStringLiteral("1"))));
    pipe.drainAll();
    const QList<quint8> kinds = pipe.kinds();
    // The view, the first picture (handed over before the pipe was full), the ping and
    // the script, then the newest picture only.
    QCOMPARE(kinds, (QList<quint8>{quint8(Request::createView), quint8(Request::backdrop), quint8(Request::ping),
                                   quint8(Request::runScript), quint8(Request::backdrop)}));
    QCOMPARE(backdropColour(pipe.frames().last()), qRgb(99, 0, 0));
    QCOMPARE(outbox.queuedBytes(), qint64(0));
    QCOMPARE(outbox.unsentBytes(), qint64(0));
}

// A host that reads nothing: the client holds at most its bound, says so once, and
// takes nothing more.
void TestCardHostOutbox::aHostThatDoesNotReadIsToldApartByABoundedQueue()
{
    SlowPipe pipe;
    const Outbox::Limits limits{64 * 1024, 1024 * 1024};
    Outbox outbox(limits);
    outbox.attach(&pipe);
    QSignalSpy overflow(&outbox, &Outbox::overflow);
    const QByteArray script = frame(Request::runScript, quint32(1), quint64(1), true, QString(2000, u'x'));
    int taken = 0;
    for (int i = 0; i < 2000; ++i)
        taken += outbox.send(script) ? 1 : 0;
    QCOMPARE(overflow.size(), 1);
    QVERIFY(outbox.overflowed());
    QVERIFY(outbox.queuedBytes() <= limits.maxQueuedBytes);
    QVERIFY(outbox.unsentBytes() <= limits.maxQueuedBytes + limits.writeAheadBytes + script.size());
    QVERIFY(taken < 2000);
    // Pictures are refused too once the reader counts as not reading.
    QVERIFY(!outbox.sendLatest(1, quint8(Request::backdrop), backdropFrame(1, 10, 10, qRgb(1, 2, 3))));
    // A new host starts with an empty queue.
    SlowPipe next;
    outbox.attach(&next);
    QVERIFY(!outbox.overflowed());
    QCOMPARE(outbox.queuedBytes(), qint64(0));
    QVERIFY(outbox.send(frame(Request::ping, quint64(1))));
    next.drainAll();
    QCOMPARE(next.kinds(), QList<quint8>{quint8(Request::ping)});
}

// A page goes raw after its head, handed to the pipe a slice at a time (never copied
// whole into it), and a control frame given meanwhile follows the page's last byte.
void TestCardHostOutbox::aPageGoesInSlicesAfterItsHead()
{
    SlowPipe pipe;
    const Outbox::Limits limits{128 * 1024, 4LL * 1024 * 1024};
    Outbox outbox(limits);
    outbox.attach(&pipe);
    QByteArray page(3 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < page.size(); ++i)
        page[i] = char('a' + i % 26);
    const QByteArray head = frameHead(Request::createView, page.size(), maxRequestBytes, quint32(5));
    QVERIFY(!head.isEmpty());
    QVERIFY(outbox.send(head, page));
    QVERIFY(outbox.send(frame(Request::ping, quint64(3))));
    QVERIFY(outbox.unsentBytes() >= page.size());
    while (outbox.unsentBytes() > 0)
        pipe.drain(100 * 1000);
    QVERIFY2(pipe.mostWaiting() <= limits.writeAheadBytes + 64 * 1024,
             qPrintable(QString::number(pipe.mostWaiting())));
    QVERIFY(!pipe.readerFailed());
    QCOMPARE(pipe.frames().size(), 2);
    PayloadReader in(pipe.frames().first());
    quint32 id = 0;
    in >> id;
    QCOMPARE(id, quint32(5));
    QCOMPARE(in.rest(), page);
    QCOMPARE(PayloadReader(pipe.frames().last()).kind(), quint8(Request::ping));
}

void TestCardHostOutbox::aClosedViewsPicturesAreDropped()
{
    SlowPipe pipe;
    Outbox outbox({1024, 4LL * 1024 * 1024});
    outbox.attach(&pipe);
    QVERIFY(outbox.send(frame(Request::runScript, QByteArray(4096, 'p')))); // fills the pipe
    QVERIFY(outbox.sendLatest(1, quint8(Request::backdrop), backdropFrame(1, 20, 20, qRgb(1, 0, 0))));
    QVERIFY(outbox.sendLatest(2, quint8(Request::backdrop), backdropFrame(2, 20, 20, qRgb(2, 0, 0))));
    QVERIFY(outbox.sendLatest(1, quint8(Request::shownRegion), frame(Request::shownRegion, quint32(1), QRegion())));
    outbox.forgetView(1);
    pipe.drain(4096);
    pipe.drainAll();
    QCOMPARE(pipe.kinds(), (QList<quint8>{quint8(Request::runScript), quint8(Request::backdrop)}));
    QCOMPARE(backdropColour(pipe.frames().last()), qRgb(2, 0, 0));
    QCOMPARE(outbox.queuedBytes(), qint64(0));
}

// Frames whose values do not fit them are refused whole, never read past their end.
// Sixty views made and closed while the host reads a little at a time: what waits for a
// closed view (its head, its page, its picture, its scripts) goes with it, so the queue
// never reaches its bound over them. A view partly handed over goes whole, and only a
// view the host has heard of is closed there.
void TestCardHostOutbox::aBurstOfViewsClosedBeforeTheHostReadsThemCostsItNothing()
{
    SlowPipe pipe;
    const Outbox::Limits limits{16 * 1024, 1024 * 1024};
    Outbox outbox(limits);
    outbox.attach(&pipe);
    QSignalSpy overflow(&outbox, &Outbox::overflow);
    const QByteArray page(200 * 1024, 'p');
    QList<quint32> known;
    for (quint32 view = 1; view <= 60; ++view) {
        const QByteArray head = frameHead(Request::createView, page.size(), maxRequestBytes, view,
                                          QByteArray(48 * 1024, 'h'));
        QVERIFY(outbox.send(head, page, view));
        QVERIFY(outbox.sendLatest(view, quint8(Request::backdrop), backdropFrame(view, 300, 200, qRgb(view, 0, 0))));
        QVERIFY(outbox.send(frame(Request::runScript, view, quint64(view), true, QStringLiteral("1")), {}, view));
        QVERIFY(outbox.send(frame(Request::ping, quint64(view))));
        pipe.drain(view % 3 == 0 ? 40 * 1024 : 1024);
        if (view < 60 && outbox.forgetView(view)) {
            known.append(view);
            QVERIFY(outbox.send(frame(Request::closeView, view)));
        }
    }
    pipe.drainAll();
    QVERIFY(!pipe.readerFailed());
    QCOMPARE(overflow.size(), 0);
    QCOMPARE(outbox.queuedBytes(), qint64(0));
    // Some views were dropped whole, the one left open went whole.
    QVERIFY(known.size() < 59);
    QSet<quint32> created, closed, pictured;
    int pings = 0;
    for (const QByteArray& payload : pipe.frames()) {
        PayloadReader in(payload);
        quint32 view = 0;
        switch (Request(in.kind())) {
        case Request::createView:
            in >> view;
            QCOMPARE(in.rest().right(page.size()), page);
            created.insert(view);
            break;
        case Request::closeView:
            in >> view;
            QVERIFY(created.contains(view));
            closed.insert(view);
            break;
        case Request::backdrop:
            in >> view;
            QVERIFY(created.contains(view) && !closed.contains(view));
            pictured.insert(view);
            break;
        case Request::runScript:
            in >> view;
            QVERIFY(created.contains(view) && !closed.contains(view));
            break;
        case Request::ping:
            ++pings;
            break;
        default:
            QFAIL("an unexpected frame");
        }
    }
    QCOMPARE(pings, 60);
    QCOMPARE(closed, QSet<quint32>(known.cbegin(), known.cend()));
    QCOMPARE(created - closed, QSet<quint32>{60});
    QVERIFY(pictured.contains(60));
}

void TestCardHostOutbox::framesThatDoNotFitTheirBoundsAreRefused_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("readsWhole");
    QTest::addColumn<bool>("picture");
    RawImage whole = rawImage([] {
        QImage image(64, 32, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::blue);
        return image;
    }());
    const auto payloadOf = [](const QByteArray& frameBytes) { return frameBytes.mid(4); };
    QTest::newRow("a whole picture") << payloadOf(frame(Request::backdrop, quint32(1), whole)) << true << true;
    RawImage shortPixels = whole;
    shortPixels.pixels.chop(4);
    QTest::newRow("pixels fewer than its size") << payloadOf(frame(Request::backdrop, quint32(1), shortPixels)) << true
                                                << false;
    RawImage larger = whole;
    larger.size = QSize(64, 64);
    QTest::newRow("a size larger than its pixels") << payloadOf(frame(Request::backdrop, quint32(1), larger)) << true
                                                   << false;
    RawImage huge = whole;
    huge.size = QSize(100000, 100000);
    QTest::newRow("a size over the bound") << payloadOf(frame(Request::backdrop, quint32(1), huge)) << true << false;
    // The frame ends inside the pixels it claims.
    QByteArray cut = payloadOf(frame(Request::backdrop, quint32(1), whole));
    cut.chop(whole.pixels.size() / 2);
    QTest::newRow("a frame cut inside its pixels") << cut << false << false;
}

void TestCardHostOutbox::framesThatDoNotFitTheirBoundsAreRefused()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, readsWhole);
    QFETCH(bool, picture);
    PayloadReader in(payload);
    quint32 view = 0;
    RawImage raw;
    in >> view >> raw;
    QCOMPARE(in.ok(), readsWhole);
    const QImage image = fromRawImage(raw);
    QCOMPARE(!image.isNull(), picture && readsWhole);
    if (!image.isNull())
        QCOMPARE(image.pixelColor(63, 31), QColor(Qt::blue));
}

void TestCardHostOutbox::aBackdropIsSentSmall()
{
    QImage wide(1240, 900, QImage::Format_ARGB32_Premultiplied);
    wide.setDevicePixelRatio(1.0);
    wide.fill(Qt::green);
    const QImage small = cheapBackdrop(wide);
    QVERIFY(qint64(small.width()) * small.height() <= maxBackdropPixels);
    // It covers what the full picture covered.
    QVERIFY(qAbs(small.deviceIndependentSize().width() - 1240) < 4);
    QVERIFY(qAbs(small.deviceIndependentSize().height() - 900) < 4);
    QCOMPARE(small.pixelColor(0, 0), QColor(Qt::green));
    QImage little(100, 50, QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(cheapBackdrop(little).size(), little.size());
    // Head frames whose length does not fit four bytes or the reader's bound are not made.
    QVERIFY(frameHead(Request::createView, qint64(1) << 32, qint64(1) << 40, quint32(1)).isEmpty());
    QVERIFY(frameHead(Request::createView, maxRequestBytes, maxRequestBytes, quint32(1)).isEmpty());
    const QByteArray fits = frameHead(Request::createView, 100, maxRequestBytes, quint32(1));
    QCOMPARE(fits.size(), 4 + 1 + 4);
    QCOMPARE(quint8(fits[3]), quint8(1 + 4 + 100));
}

// A card's surface drawn from its backdrop as the host gets it (shrunk, over the channel)
// matches the one drawn from the full picture, pixel for pixel up to the shrinking's
// blur: the picture covers the whole card, not its top-left part.
void TestCardHostOutbox::aShrunkBackdropCoversItsCard_data()
{
    QTest::addColumn<QSize>("card");
    QTest::addColumn<double>("pixelRatio");
    QTest::newRow("760x552") << QSize(760, 552) << 1.0;
    QTest::newRow("1240x760") << QSize(1240, 760) << 1.0;
    QTest::newRow("760x552 at twice the density") << QSize(760, 552) << 2.0;
}

void TestCardHostOutbox::aShrunkBackdropCoversItsCard()
{
    QFETCH(QSize, card);
    QFETCH(double, pixelRatio);
    // Blocks of four colours, large enough that shrinking blurs only their edges.
    QImage full(card * pixelRatio, QImage::Format_ARGB32_Premultiplied);
    full.setDevicePixelRatio(pixelRatio);
    {
        QPainter painter(&full);
        const QColor colours[] = {QColor(0xe0, 0x40, 0x80), QColor(0x30, 0xa0, 0x60), QColor(0x20, 0x50, 0xd0),
                                  QColor(0xf0, 0xd0, 0x20)};
        for (int y = 0; y < card.height(); y += 40)
            for (int x = 0; x < card.width(); x += 40)
                painter.fillRect(x, y, 40, 40, colours[(x / 40 + y / 40) % 4]);
    }
    const QImage sent = fromRawImage(rawImage(cheapBackdrop(full)));
    QVERIFY(qint64(sent.width()) * sent.height() <= maxBackdropPixels);
    const QColor window(0x80, 0x80, 0x80);
    const auto surface = [&](const QImage& backdrop) {
        QImage drawn(card, QImage::Format_ARGB32_Premultiplied);
        drawn.fill(Qt::black);
        QPainter painter(&drawn);
        korvel::paintCardSurface(painter, QRect(QPoint(0, 0), card), window, backdrop, QColor());
        return drawn;
    };
    const QImage expected = surface(full);
    const QImage shown = surface(sent);
    qint64 differing = 0;
    for (int y = 0; y < card.height(); ++y)
        for (int x = 0; x < card.width(); ++x) {
            const QColor a = expected.pixelColor(x, y);
            const QColor b = shown.pixelColor(x, y);
            if (qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue()) > 24)
                ++differing;
        }
    const qint64 all = qint64(card.width()) * card.height();
    // Only the blocks' edges may differ: at most a pixel of each of them either way.
    QVERIFY2(differing * 100 < all * 12,
             qPrintable(QStringLiteral("%1 of %2 pixels differ").arg(differing).arg(all)));
    // The far corner is the picture's, not the window's.
    QCOMPARE(shown.pixelColor(card.width() - 5, card.height() - 5), expected.pixelColor(card.width() - 5, card.height() - 5));
}

QTEST_MAIN(TestCardHostOutbox)

#include "test_card_host_outbox.moc"
