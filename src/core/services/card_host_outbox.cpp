/*
 * Feeds a device from two queues, handing over bytes only as it drains. send() and sendLatest()
 * check the bound through admit(), store the frame and call pump(), which writes until the device
 * holds enough. The device's bytesWritten signal calls pump() again, and a half-sent item resumes
 * from the progress kept in its Item. Without an attached device admit() turns every frame down.
 */
#include "services/card_host_outbox.h"

#include <QIODevice>

namespace korvel::cardhost {

namespace {
constexpr qint64 tailSliceBytes = 64 * 1024;
} // namespace

Outbox::Outbox(QObject* parent) : Outbox(Limits{}, parent) {}

Outbox::Outbox(Limits limits, QObject* parent) : QObject(parent), limits_(limits) {}

void Outbox::attach(QIODevice* device)
{
    // Has to run before the new device is stored, as it clears device_. It also empties known_,
    // since a new reader knows none of the earlier views.
    reset();
    device_ = device;
    if (device)
        connect(device, &QIODevice::bytesWritten, this, &Outbox::pump);
}

void Outbox::reset()
{
    if (device_)
        device_->disconnect(this);
    device_ = nullptr;
    ordered_.clear();
    latest_.clear();
    latestOrder_.clear();
    known_.clear();
    queuedBytes_ = 0;
    overflowed_ = false;
}

bool Outbox::admit(qint64 bytes)
{
    if (!device_ || overflowed_)
        return false;
    if (queuedBytes_ + bytes > limits_.maxQueuedBytes) {
        overflowed_ = true;
        emit overflow();
        return false;
    }
    return true;
}

bool Outbox::send(const QByteArray& frame, const QByteArray& tail, quint32 view)
{
    if (!admit(frame.size()))
        return false;
    ordered_.push_back({frame, tail, view});
    queuedBytes_ += frame.size();
    pump();
    return true;
}

bool Outbox::sendLatest(quint32 view, quint8 kind, const QByteArray& frame)
{
    const quint64 k = key(view, kind);
    const auto queued = latest_.find(k);
    const qint64 replaced = queued == latest_.end() ? 0 : queued->size();
    // Only the growth counts against the bound: a 300-byte frame replacing one of 200 asks for
    // 100, and a smaller one asks for a negative amount.
    if (!admit(frame.size() - replaced))
        return false;
    if (queued == latest_.end()) {
        latest_.insert(k, frame);
        latestOrder_.push_back(k);
    } else {
        *queued = frame;
    }
    queuedBytes_ += frame.size() - replaced;
    pump();
    return true;
}

bool Outbox::forgetView(quint32 view)
{
    for (auto it = ordered_.begin(); it != ordered_.end();) {
        // An item whose frame is out has to stay, as the reader already expects the whole length
        // it announced.
        if (view != 0 && it->view == view && !it->frameSent) {
            queuedBytes_ -= it->frame.size();
            it = ordered_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = latestOrder_.begin(); it != latestOrder_.end();) {
        if (quint32(*it >> 8) == view) {
            queuedBytes_ -= latest_.take(*it).size();
            it = latestOrder_.erase(it);
        } else {
            ++it;
        }
    }
    return known_.remove(view);
}

qint64 Outbox::unsentBytes() const
{
    qint64 bytes = queuedBytes_ + (device_ ? device_->bytesToWrite() : 0);
    for (const Item& item : ordered_)
        bytes += item.tail.size() - item.sentTail;
    return bytes;
}

bool Outbox::roomInDevice() const
{
    return device_ && device_->bytesToWrite() < limits_.writeAheadBytes;
}

bool Outbox::write(Item& item)
{
    if (!item.frameSent) {
        if (device_->write(item.frame) != item.frame.size())
            return false;
        item.frameSent = true;
        queuedBytes_ -= item.frame.size();
        if (item.view != 0)
            known_.insert(item.view);
    }
    // Room is checked before a slice, not against its size: with the default limit a device
    // holding 262143 bytes still takes 65536 more.
    while (item.sentTail < item.tail.size() && roomInDevice()) {
        const qint64 slice = qMin(tailSliceBytes, item.tail.size() - item.sentTail);
        if (device_->write(item.tail.constData() + item.sentTail, slice) != slice)
            return false;
        item.sentTail += slice;
    }
    return item.sentTail == item.tail.size();
}

// Ordered frames first, in order; the latest-only ones once none waits. A write the
// device refuses leaves the rest queued until the device is replaced.
void Outbox::pump()
{
    // A device may emit bytesWritten from within write(), which would come back here while the
    // front item is still in use.
    if (pumping_)
        return;
    pumping_ = true;
    while (roomInDevice()) {
        if (!ordered_.empty()) {
            // False also when the device is merely full in mid-tail; the item stays in front and
            // bytesWritten brings pump() back to it.
            if (!write(ordered_.front()))
                break;
            ordered_.pop_front();
            continue;
        }
        if (latestOrder_.empty())
            break;
        const quint64 k = latestOrder_.front();
        latestOrder_.pop_front();
        const QByteArray frame = latest_.take(k);
        queuedBytes_ -= frame.size();
        if (device_->write(frame) != frame.size())
            break;
        known_.insert(quint32(k >> 8));
    }
    pumping_ = false;
}

} // namespace korvel::cardhost
