#pragma once

// Name look-ups for what cards ask for, kept apart from the client's own: a few threads
// of their own, a bounded queue, a time-out per look-up and a short memory of answers and
// refusals. Qt's shared look-up threads, which the client's own requests use, never see
// a card's name, so a card that asks for many slow names delays only other card look-ups.

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace korvel {

class HostLookupPool {
public:
    using Addresses = QList<QHostAddress>;
    // The addresses of the name; an empty list when the look-up failed, timed out or was
    // refused (queue full, pool stopped).
    using Callback = std::function<void(const Addresses& addresses)>;
    // Looks a name up and blocks until it has the answer; runs on the pool's threads. An
    // empty list means the name does not resolve.
    using LookupFunction = std::function<Addresses(const QString& host)>;

    struct Limits {
        int threads = 4;
        // Names waiting for a thread; a new name beyond is refused at once.
        int queued = 64;
        // From the request to its answer; the waiter is then answered with no address.
        std::chrono::milliseconds timeout{5000};
        std::chrono::milliseconds answerLifetime{10'000};
        std::chrono::milliseconds refusalLifetime{5000};
        // How long stop() waits for look-ups still inside the system resolver.
        std::chrono::milliseconds stopWait{2000};
    };

    // `lookup` empty: the system resolver (systemLookup).
    explicit HostLookupPool(Limits limits, LookupFunction lookup = {});
    HostLookupPool();
    // Stops the pool (stop()).
    ~HostLookupPool();
    HostLookupPool(const HostLookupPool&) = delete;
    HostLookupPool& operator=(const HostLookupPool&) = delete;

    // Looks `host` up (an IP literal answers itself; the resolver's test table is asked
    // before the system). Callable from any thread that runs an event loop; `context`
    // lives on that thread. The callback runs there, once, never inside resolve(), and
    // not once `context` is gone; a null `context` gets no answer.
    void resolve(const QString& host, QObject* context, Callback callback);

    // Refuses further look-ups, drops the queued ones and waits up to `stopWait` for the
    // running ones. A thread still inside the system resolver then is left to finish on
    // its own (it can be neither interrupted nor waited for in bounded time); it touches
    // nothing but the pool's shared state, which it keeps alive, and answers nobody.
    void stop();

    // Look-ups running on the pool's threads now, and look-ups handed to the look-up
    // function so far.
    int running() const;
    int started() const;

    // The application's pool for card look-ups: made on first use (from any thread) and
    // stopped when the application object goes; none without an application object or
    // after it went. Holding the pointer keeps the object, not its threads.
    static std::shared_ptr<HostLookupPool> cards();
    // Tests: the look-up function and limits of the pool cards() makes from now on; the
    // current pool is stopped and replaced. Empty function: the system resolver.
    static void setCardLookup(LookupFunction lookup);
    static void setCardLookup(LookupFunction lookup, Limits limits);

    // The system resolver's answer for the name (getaddrinfo), blocking.
    static Addresses systemLookup(const QString& host);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace korvel
