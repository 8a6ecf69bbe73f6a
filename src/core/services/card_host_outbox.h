#pragma once

// What the client sends its card host, and in which order. Two lanes:
// - ordered frames (views made and closed, scripts, keys, verdicts, health checks) go
//   in the order they were given, each as soon as the ones before it are out;
// - latest-only frames (a view's backdrop, its shown region, its placeholder) keep
//   only the newest of their kind per view, and go only while no ordered frame waits.
// A view's backdrop sent on every step of a resize thus costs one picture in flight,
// never a queue of them, and no script or health check ever waits behind one.
//
// Frames are handed to the device (the pipe) only while it holds less than
// `writeAheadBytes` unwritten; a frame's raw tail (a page) is handed over in slices,
// so a page is never copied whole into the device's buffer. What
// the outbox holds itself is bounded: over `maxQueuedBytes` the reader counts as not
// reading, and `overflowed` is emitted (once) instead of queueing more.

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <deque>

class QIODevice;

namespace korvel::cardhost {

class Outbox final : public QObject {
    Q_OBJECT
public:
    struct Limits {
        qint64 writeAheadBytes = 256 * 1024;
        qint64 maxQueuedBytes = 4LL * 1024 * 1024;
    };

    explicit Outbox(QObject* parent = nullptr);
    explicit Outbox(Limits limits, QObject* parent = nullptr);

    // The device written to from now on; what was queued for an earlier one is dropped.
    void attach(QIODevice* device);
    // Drops everything queued and writes nothing more.
    void reset();

    // An ordered frame; `tail` (shared, not copied) is sent raw right after it. `view`:
    // the view it is about (0: none), whose closing drops it while it waits.
    // False when it was not queued (no device, or the bound is reached).
    bool send(const QByteArray& frame, const QByteArray& tail = {}, quint32 view = 0);
    // A latest-only frame of `kind` for view `view`: replaces the one still queued.
    bool sendLatest(quint32 view, quint8 kind, const QByteArray& frame);
    // Drops every frame still queued for `view` (it was closed), ordered ones with their
    // tails included, but one already partly handed over, which goes whole. True when
    // any frame of the view was handed over: the reader knows the view.
    bool forgetView(quint32 view);

    // Bytes the outbox holds that the device has not taken yet (tails not counted:
    // they are the caller's, shared).
    qint64 queuedBytes() const { return queuedBytes_; }
    // Bytes given to send() and sendLatest() that are still on their way: those held
    // here, tails included, and those the device has not written yet.
    qint64 unsentBytes() const;
    bool overflowed() const { return overflowed_; }

signals:
    // The bound was reached: the reader does not read.
    void overflow();

private:
    struct Item {
        QByteArray frame;
        QByteArray tail;
        quint32 view = 0;
        bool frameSent = false;
        qint64 sentTail = 0; // bytes of `tail` handed over
    };
    static quint64 key(quint32 view, quint8 kind) { return (quint64(view) << 8) | kind; }
    bool admit(qint64 bytes);
    void pump();
    // Hands over the next part of `item`; true when all of it is handed over.
    bool write(Item& item);
    bool roomInDevice() const;

    Limits limits_;
    QPointer<QIODevice> device_;
    std::deque<Item> ordered_;
    // The latest-only frames in the order their keys first came.
    std::deque<quint64> latestOrder_;
    QHash<quint64, QByteArray> latest_;
    // The views some frame of which was handed over, until they are forgotten.
    QSet<quint32> known_;
    qint64 queuedBytes_ = 0;
    bool overflowed_ = false;
    bool pumping_ = false;
};

} // namespace korvel::cardhost
