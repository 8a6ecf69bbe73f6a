/*
 * Resolves host names on a fixed set of worker threads and posts each answer to the asker's own
 * thread. resolve() answers address literals, overrides and cached names directly; other names are
 * queued, or join the lookup already pending. State::work() takes a name, looks it up with the
 * mutex released, caches the result and answers the waiters. The State mutex guards queue,
 * pending, cache and counters; a waiter's gate may be locked while it is held, not the other way
 * round. An empty address list stands for failure, time-out, full queue and stopped pool alike.
 */
#include "services/host_lookup_pool.h"

#include "services/host_resolver.h"

#include <QCoreApplication>
#include <QHash>
#include <QMetaObject>
#include <QTimer>
#include <QUrl>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

namespace korvel {

namespace {

constexpr qsizetype poolCacheCapacity = 256;

// Steady time, so a change of the system clock neither expires cache entries nor moves deadlines.
qint64 poolNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether a waiter's receiving object still exists; its owner closes it as it goes, so
// nothing is posted to an object being destroyed on another thread.
struct DeliveryGate {
    std::mutex mutex;
    bool open = true;
};

// A waiter's end on its own thread: a child of the asker's context, it runs the callback
// once (the answer or the time-out, whichever comes first) and then goes.
class LookupDelivery : public QObject {
public:
    // Must run on the context's thread, because parent and timer belong to it. The time-out starts
    // here, so it includes the time a name spends in the queue.
    LookupDelivery(QObject* context, HostLookupPool::Callback callback, std::shared_ptr<DeliveryGate> gate,
                   std::chrono::milliseconds timeout)
        : callback_(std::move(callback)), gate_(std::move(gate))
    {
        setParent(context);
        QTimer::singleShot(timeout, this, [this] { answer({}); });
    }
    ~LookupDelivery() override
    {
        // Waits for a deliverAnswer() in progress. An event it has already posted is discarded by
        // the QObject destructor, so the callback does not run once the context is gone.
        std::lock_guard lock(gate_->mutex);
        gate_->open = false;
    }

    void answer(const HostLookupPool::Addresses& addresses)
    {
        if (!callback_)
            return;
        // Moving the callback out makes a second answer find it empty. deleteLater() comes before
        // the call, because the callback may destroy the context and this object with it.
        HostLookupPool::Callback callback = std::exchange(callback_, {});
        deleteLater();
        callback(addresses);
    }

private:
    HostLookupPool::Callback callback_;
    std::shared_ptr<DeliveryGate> gate_;
};

struct LookupWaiter {
    std::shared_ptr<DeliveryGate> gate;
    LookupDelivery* delivery = nullptr;
};

// Posts the answer to the waiter's thread, unless its receiver is gone.
void deliverAnswer(const LookupWaiter& waiter, const HostLookupPool::Addresses& addresses)
{
    // Held across the post, so the receiver cannot be destroyed between the check and
    // invokeMethod(). The queued call runs the callback outside these locks, so it may call
    // resolve() again.
    std::lock_guard lock(waiter.gate->mutex);
    if (!waiter.gate->open)
        return;
    LookupDelivery* delivery = waiter.delivery;
    QMetaObject::invokeMethod(
        delivery, [delivery, addresses] { delivery->answer(addresses); }, Qt::QueuedConnection);
}

} // namespace

struct HostLookupPool::State {
    struct Pending {
        QList<LookupWaiter> waiters;
        qint64 deadline = 0; // the latest waiter's time-out
    };
    struct Remembered {
        Addresses addresses;
        qint64 until = 0;
    };

    Limits limits;
    LookupFunction lookup;
    std::mutex mutex;
    std::condition_variable wake;    // a name was queued, or the pool stops
    std::condition_variable drained; // a thread ended
    bool stopping = false;
    std::deque<QString> queue;
    // An entry stays while its lookup runs, so later askers of the same name join it and a name is
    // queued at most once.
    QHash<QString, Pending> pending; // queued or running
    QHash<QString, Remembered> cache;
    std::vector<std::thread> threads;
    std::vector<char> ended;
    int live = 0;
    int running = 0;
    int started = 0;

    // Needs the mutex held. At 256 entries the expired ones go first; if all are still valid the
    // whole cache is emptied and the new entry is the only one. Failures are kept too, for
    // refusalLifetime, so a name that does not resolve is not looked up on every request.
    void remember(const QString& host, const Addresses& addresses)
    {
        const qint64 now = poolNowMs();
        if (cache.size() >= poolCacheCapacity) {
            cache.removeIf([now](const auto& entry) { return entry.value().until <= now; });
            if (cache.size() >= poolCacheCapacity)
                cache.clear();
        }
        const auto lifetime = addresses.isEmpty() ? limits.refusalLifetime : limits.answerLifetime;
        cache.insert(host, Remembered{addresses, now + lifetime.count()});
    }

    static void work(const std::shared_ptr<State>& self, std::size_t index)
    {
        State& s = *self;
        std::unique_lock lock(s.mutex);
        for (;;) {
            s.wake.wait(lock, [&s] { return s.stopping || !s.queue.empty(); });
            if (s.stopping)
                break;
            const QString host = s.queue.front();
            s.queue.pop_front();
            const auto found = s.pending.find(host);
            if (found == s.pending.end())
                continue;
            if (found->deadline <= poolNowMs()) {
                // Every waiter has had its time-out meanwhile: nobody wants the answer.
                s.pending.erase(found);
                continue;
            }
            ++s.running;
            ++s.started;
            const LookupFunction lookup = s.lookup;
            // The lookup can block for long, so it runs without the mutex. Waiters added to the
            // pending entry meanwhile are collected by take() below.
            lock.unlock();
            Addresses addresses;
            try {
                addresses = lookup ? lookup(host) : systemLookup(host);
            } catch (...) {
                addresses.clear();
            }
            lock.lock();
            --s.running;
            const Pending done = s.pending.take(host);
            // stop() has already removed the entry and given its waiters an empty answer, so the
            // late result is dropped.
            if (s.stopping)
                break;
            s.remember(host, addresses);
            for (const LookupWaiter& waiter : done.waiters)
                deliverAnswer(waiter, addresses);
        }
        --s.live;
        s.ended[index] = 1;
        s.drained.notify_all();
    }
};

HostLookupPool::HostLookupPool() : HostLookupPool(Limits{}) {}

HostLookupPool::HostLookupPool(Limits limits, LookupFunction lookup) : state_(std::make_shared<State>())
{
    state_->limits = limits;
    state_->limits.threads = std::max(1, limits.threads);
    state_->limits.queued = std::max(0, limits.queued);
    state_->lookup = std::move(lookup);
    // Held while the threads are created, so none enters its loop before threads and live are
    // complete.
    std::lock_guard lock(state_->mutex);
    const auto count = std::size_t(state_->limits.threads);
    state_->ended.assign(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        state_->threads.emplace_back(&State::work, state_, i);
        ++state_->live;
    }
}

HostLookupPool::~HostLookupPool()
{
    stop();
}

// Call it on the thread of context. The callback never runs inside this call, even for known
// answers, and does not run at all when context is null or destroyed first.
void HostLookupPool::resolve(const QString& rawHost, QObject* context, Callback callback)
{
    if (!context)
        return;
    State& s = *state_;
    const QString host = HostResolver::normalizedHost(rawHost);
    auto gate = std::make_shared<DeliveryGate>();
    const LookupWaiter waiter{gate, new LookupDelivery(context, std::move(callback), gate, s.limits.timeout)};
    QHostAddress literal;
    if (literal.setAddress(host)) {
        deliverAnswer(waiter, {literal});
        return;
    }
    if (host.isEmpty()) {
        deliverAnswer(waiter, {});
        return;
    }
    if (const std::optional<Addresses> mapped = HostResolver::overriddenHost(host)) {
        deliverAnswer(waiter, *mapped);
        return;
    }
    std::lock_guard lock(s.mutex);
    if (s.stopping) {
        deliverAnswer(waiter, {});
        return;
    }
    const qint64 now = poolNowMs();
    if (const auto known = s.cache.constFind(host); known != s.cache.cend()) {
        if (known->until > now) {
            deliverAnswer(waiter, known->addresses);
            return;
        }
        s.cache.erase(known);
    }
    const qint64 deadline = now + s.limits.timeout.count();
    if (const auto running = s.pending.find(host); running != s.pending.end()) {
        running->waiters.append(waiter);
        // With a time-out of 3000 ms, askers at 0 and 2000 ms move the deadline to 5000, so a
        // thread that reaches the name at 4000 still looks it up for the second one.
        running->deadline = std::max(running->deadline, deadline);
        return;
    }
    // Names an idle thread is about to take are not waiting: the bound counts only those
    // behind the threads, however late the woken threads get to run.
    const int idle = std::max(0, s.live - s.running);
    // With 4 live threads, 1 of them running, and queued = 8, idle is 3 and a new name is refused
    // once 11 are in the queue. Even queued = 0 lets an idle thread take a name.
    if (qsizetype(s.queue.size()) >= s.limits.queued + idle) {
        deliverAnswer(waiter, {});
        return;
    }
    s.pending.insert(host, State::Pending{{waiter}, deadline});
    s.queue.push_back(host);
    s.wake.notify_one();
}

// Gives pending waiters an empty answer, then waits up to stopWait for the threads to end. A
// repeated call finds no threads left to join.
void HostLookupPool::stop()
{
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    if (!s.stopping) {
        s.stopping = true;
        s.queue.clear();
        const QHash<QString, State::Pending> pending = std::exchange(s.pending, {});
        for (const State::Pending& entry : pending)
            for (const LookupWaiter& waiter : entry.waiters)
                deliverAnswer(waiter, {});
        s.wake.notify_all();
    }
    s.drained.wait_for(lock, s.limits.stopWait, [&s] { return s.live == 0; });
    std::vector<std::thread> threads = std::move(s.threads);
    s.threads.clear();
    // Copied under the lock, since a thread still in a lookup may write its slot later. Such a
    // thread keeps State alive through its own shared pointer.
    const std::vector<char> ended = s.ended;
    lock.unlock();
    for (std::size_t i = 0; i < threads.size(); ++i) {
        if (ended[i])
            threads[i].join();
        else
            threads[i].detach(); // still inside the system resolver: it ends on its own
    }
}

int HostLookupPool::running() const
{
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

int HostLookupPool::started() const
{
    std::lock_guard lock(state_->mutex);
    return state_->started;
}

HostLookupPool::Addresses HostLookupPool::systemLookup(const QString& host)
{
#ifdef Q_OS_WIN
    // Winsock must be started before getaddrinfo(); the static does it once, even when several
    // workers arrive together.
    static const bool socketsReady = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!socketsReady)
        return {};
#endif
    if (std::optional<Addresses> replaced = HostResolver::replacedSystemLookup(host))
        return *replaced;
    const QByteArray name = QUrl::toAce(host);
    if (name.isEmpty())
        return {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type avoids an entry per type for each address; the check in the loop
    // drops remaining repeats.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(name.constData(), nullptr, &hints, &result) != 0 || !result)
        return {};
    Addresses addresses;
    for (const addrinfo* entry = result; entry; entry = entry->ai_next) {
        const QHostAddress address(entry->ai_addr);
        if (!address.isNull() && !addresses.contains(address))
            addresses.append(address);
    }
    freeaddrinfo(result);
    return addresses;
}

namespace {

struct CardPool {
    std::mutex mutex;
    std::shared_ptr<HostLookupPool> pool;
    HostLookupPool::LookupFunction lookup;
    HostLookupPool::Limits limits;
    bool cleanupAdded = false;
};

CardPool& cardPool()
{
    static CardPool cards;
    return cards;
}

// Runs as the application object goes, on its thread.
void stopCardPool()
{
    std::shared_ptr<HostLookupPool> pool;
    {
        // The pool is moved out under the lock but stopped outside it, since stop() can wait and
        // would block callers of cards() meanwhile.
        std::lock_guard lock(cardPool().mutex);
        pool = std::move(cardPool().pool);
        cardPool().pool.reset();
        cardPool().cleanupAdded = false;
    }
    if (pool)
        pool->stop();
}

} // namespace

// Creates the shared pool on first use; null without a live application object. A caller that
// keeps the pointer after the pool stops gets empty answers for names that need a lookup.
std::shared_ptr<HostLookupPool> HostLookupPool::cards()
{
    CardPool& cards = cardPool();
    std::lock_guard lock(cards.mutex);
    if (cards.pool)
        return cards.pool;
    if (!QCoreApplication::instance() || QCoreApplication::closingDown())
        return nullptr;
    cards.pool = std::make_shared<HostLookupPool>(cards.limits, cards.lookup);
    if (!cards.cleanupAdded) {
        qAddPostRoutine(&stopCardPool);
        cards.cleanupAdded = true;
    }
    return cards.pool;
}

void HostLookupPool::setCardLookup(LookupFunction lookup)
{
    setCardLookup(std::move(lookup), Limits{});
}

// Stops the current pool, so its waiters get empty answers; the next cards() call builds one from
// these values. cleanupAdded stays as it is, because the registered routine stops whichever pool
// is current.
void HostLookupPool::setCardLookup(LookupFunction lookup, Limits limits)
{
    std::shared_ptr<HostLookupPool> old;
    {
        std::lock_guard lock(cardPool().mutex);
        cardPool().lookup = std::move(lookup);
        cardPool().limits = limits;
        old = std::move(cardPool().pool);
        cardPool().pool.reset();
    }
    if (old)
        old->stop();
}

} // namespace korvel
