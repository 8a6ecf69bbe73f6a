// What the local store costs a signed-in account with a full device: 50 conversations
// of 200 messages and one conversation at the 500-message limit. Each operation reports
// its time and the bytes it wrote into files (the store's own counter), and the summary
// sets each figure beside a reference taken in the same run, ratio last:
//   - opening the store against a raw read of every file in the storage folder;
//   - appending one message to the 500-message history against one atomic write of a
//     file of that history's size (the store's own atomic write, fsync included);
//   - a settings change against the bytes of the settings themselves;
//   - the first start after an update, moving 1,000 keys out of an older version's single
//     "storage.json" into files of their own, against one atomic write of the same bytes;
//   - a start over 10,000 value files against a raw read of those files;
//   - the first read of a chat file of 64 KB, 256 KB, 1 MB and 200 MB (1,871 messages)
//     against a raw read of the file, with the heap's peak during the read and what it
//     still holds after (the history keeps its newest 500 messages);
//   - storing a reply in a 500-message history of 2, 10 and 50 MB, and the first reply
//     stored after opening the 200 MB history: the UI thread's processor time per reply
//     and the longest the UI thread's event loop was held up, against one frame (16.7 ms).
//   - opening an older version's store whose "storage.json" of 2, 10 and 50 MB stays (its
//     move cannot finish) and removing one key, which rewrites that file: the UI thread's
//     processor time and its loop's longest pause, against one frame.
//
// Build and run:
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_BENCH=ON -DKORVEL_BUILD_TESTS=OFF
//   cmake --build build/bench --target bench_local_store && build/bench/bench/bench_local_store
// For medians: --benchmark_repetitions=3 (the summary then takes the medians).

#include "services/local_storage_service.h"
#include "services/storage_store_io.h"
#include "services/store_files.h"
#include "support/task_runner.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <ctime>

#ifdef __GLIBC__
#include <malloc.h>
#endif

using namespace korvel;

// Generous: a Debug build with sanitizers on a busy machine loads an 11 MB folder slowly.
template <typename T>
T runTask(QCoro::Task<T> task)
{
    return korvel::testing::runTask(std::move(task), 600000);
}

namespace {

constexpr int kConversations = 50;
constexpr int kMessagesEach = 200;
constexpr qint64 kLongConversation = 1000;
constexpr int kLongMessages = 500;
constexpr qint64 kAccount = 7;

// A protection that keeps values as they are: the benchmark measures the store, not the
// secret service.
class PlainKeyStore final : public SecretKeyStore {
public:
    QCoro::Task<std::optional<QByteArray>> readKey() override { co_return std::optional<QByteArray>(key_); }
    QCoro::Task<void> writeKey(QByteArray key) override
    {
        key_ = std::move(key);
        co_return;
    }

private:
    std::optional<QByteArray> key_;
};

QString prose(QRandomGenerator& random, int chars)
{
    static const QString pieces[] = {
        QStringLiteral("她轻轻笑了笑，"), QStringLiteral("窗外的雨还在下。"), QStringLiteral("“你今天怎么来得这么晚？”"),
        QStringLiteral("他低头看着手里的信，"), QStringLiteral("沉默了很久。"), QStringLiteral("*走到你身边坐下*"),
        QStringLiteral("灯光把影子拉得很长，"), QStringLiteral("我想再听你讲一遍那个故事。"),
    };
    QString text;
    while (text.size() < chars)
        text += pieces[random.bounded(static_cast<int>(std::size(pieces)))];
    return text;
}

qint64 nextSecond = 0;

ChatMessage makeMessage(QRandomGenerator& random, qint64 conversation, int index)
{
    ChatMessage m;
    m.id = QStringLiteral("m%1-%2").arg(conversation).arg(index);
    m.characterId = conversation % 17 + 1;
    m.role = index % 2 == 0 ? QStringLiteral("user") : QStringLiteral("assistant");
    m.rawContent = prose(random, index % 2 == 0 ? 40 : 220);
    m.createdAt = MicroDateTime::fromMicrosecondsSinceEpoch(1'700'000'000'000'000LL + ++nextSecond * 1'000'000LL, true);
    return m;
}

Character makeCharacter(qint64 id)
{
    Character c;
    c.id = id;
    c.name = QStringLiteral("角色 %1").arg(id);
    return c;
}

// One key store for the whole run, as the system's would be, so a reopened store can
// read the session it protected before.
std::shared_ptr<DataProtection> plainProtection()
{
    static const auto keys = std::make_shared<PlainKeyStore>();
    return std::make_shared<DataProtection>(keys);
}

// One storage folder for the whole run, filled through the service as a user's use would
// fill it: the session, the histories, the recent chats and the device settings.
struct Device {
    QTemporaryDir appData;
    std::unique_ptr<LocalStorageService> service;
    QRandomGenerator random{20261214};

    Device()
    {
        qputenv("APPDATA", appData.path().toUtf8());
        open(false);
        runTask(service->saveAuthBundle(Json{{"current_user", {{"id", kAccount}, {"name", "bench"}}}},
                                        QStringLiteral("token-not-real")));
        for (qint64 conversation = 1; conversation <= kConversations; ++conversation) {
            QList<ChatMessage> messages;
            for (int i = 0; i < kMessagesEach; ++i)
                messages.append(makeMessage(random, conversation, i));
            runTask(service->saveMessages(conversation, messages));
            runTask(service->upsertRecentChat(conversation, makeCharacter(conversation % 17 + 1),
                                              QStringLiteral("对话 %1").arg(conversation), messages.last()));
        }
        QList<ChatMessage> longHistory;
        for (int i = 0; i < kLongMessages; ++i)
            longHistory.append(makeMessage(random, kLongConversation, i));
        runTask(service->saveMessages(kLongConversation, longHistory));
        runTask(service->saveLocalDisplaySettings(LocalDisplaySettings::defaultValue()));
    }

    // A fresh process's view of the folder: the store loaded again, a new service.
    void open(bool signedIn = true)
    {
        service.reset();
        korvel::testing::resetStorageStore();
        service = std::make_unique<LocalStorageService>(OrderedTextMap{}, plainProtection());
        runTask(service->initialize());
        if (signedIn && service->currentUserId() != kAccount)
            qFatal("the reopened store lost the signed-in account");
    }

    qint64 folderBytes() const
    {
        qint64 total = 0;
        QDirIterator it(appData.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            total += it.fileInfo().size();
        }
        return total;
    }
};

Device& device()
{
    static Device instance;
    return instance;
}

// Adds the bytes written per iteration to the run's counters.
class ByteMeter {
public:
    explicit ByteMeter(benchmark::State& state) : state_(state), start_(store::bytesWrittenSoFar()) {}
    ~ByteMeter()
    {
        state_.counters["bytes_written"] = benchmark::Counter(
            static_cast<double>(store::bytesWrittenSoFar() - start_), benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State& state_;
    quint64 start_;
};

// The reference of the open: every file of the storage folder read whole, nothing else.
void BM_RawReadFolder(benchmark::State& state)
{
    Device& d = device();
    for (auto _ : state) {
        qint64 total = 0;
        QDirIterator it(d.appData.path() + QStringLiteral("/Korvel"), QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly))
                total += file.readAll().size();
        }
        benchmark::DoNotOptimize(total);
    }
}

void BM_OpenStore(benchmark::State& state)
{
    Device& d = device();
    state.counters["folder_bytes"] = static_cast<double>(d.folderBytes());
    ByteMeter meter(state);
    for (auto _ : state)
        d.open();
}

// The first read of the long history by a freshly opened store (as when a chat opens
// after a start): a store that has read it once answers from memory, which is not timed.
void BM_LoadLongChat(benchmark::State& state)
{
    Device& d = device();
    ByteMeter meter(state);
    for (auto _ : state) {
        state.PauseTiming();
        d.open();
        state.ResumeTiming();
        const QList<ChatMessage> messages = d.service->readMessages(kLongConversation);
        state.PauseTiming();
        if (messages.size() != kLongMessages)
            state.SkipWithError("the long history did not load");
        benchmark::DoNotOptimize(messages);
        state.ResumeTiming();
    }
    d.open();
}

void BM_AppendMessage(benchmark::State& state)
{
    Device& d = device();
    int index = kLongMessages;
    ByteMeter meter(state);
    for (auto _ : state)
        runTask(d.service->mergeMessages(kLongConversation, {makeMessage(d.random, kLongConversation, index++)}));
}

// The reference of the append: one atomic write of a file as large as the long history,
// beside the store's folder on the same file system.
void BM_AtomicWriteOfTheHistory(benchmark::State& state)
{
    Device& d = device();
    const QByteArray bytes = readStorageValue(QStringLiteral("account_%1_chat_%2").arg(kAccount).arg(kLongConversation))
                                 .value_or(QString())
                                 .toUtf8();
    if (bytes.isEmpty())
        state.SkipWithError("the long history is not stored");
    const QString path = d.appData.path() + QStringLiteral("/reference/history.json");
    ByteMeter meter(state);
    for (auto _ : state) {
        if (!store::writeFileAtomically(path, bytes, true).isEmpty())
            state.SkipWithError("the reference write failed");
    }
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
}

void BM_WriteSetting(benchmark::State& state)
{
    Device& d = device();
    bool avatar = false;
    ByteMeter meter(state);
    for (auto _ : state) {
        avatar = !avatar;
        runTask(d.service->saveLocalDisplaySettings(
            LocalDisplaySettings::defaultValue().copyWith({.showChatAvatar = avatar})));
    }
}

void BM_UpdateRecentChats(benchmark::State& state)
{
    Device& d = device();
    qint64 conversation = 0;
    ByteMeter meter(state);
    for (auto _ : state) {
        conversation = conversation % kConversations + 1;
        runTask(d.service->upsertRecentChat(conversation, makeCharacter(conversation % 17 + 1),
                                            QStringLiteral("对话 %1").arg(conversation),
                                            makeMessage(d.random, conversation, 9999)));
    }
}

constexpr int kMovedKeys = 1000;

// An older version's single file with 1,000 keys of settings-sized values, and the bytes
// the move writes for them.
const QByteArray& oldSingleFile()
{
    static const QByteArray bytes = [] {
        QRandomGenerator random(20261216);
        Json main = Json::object();
        for (int i = 0; i < kMovedKeys; ++i)
            main["setting_" + std::to_string(i)] = toStd(prose(random, 20 + i % 120));
        return dumpJsonBytes(main);
    }();
    return bytes;
}

qsizetype movedBytes()
{
    const Json main = parseJson(oldSingleFile()).value();
    qsizetype total = 0;
    for (auto it = main.begin(); it != main.end(); ++it)
        total += dumpJsonBytes(Json{{it.key(), it.value()}}).size();
    return total;
}

// The first start after an update: the store opens over an older version's single file
// and moves each of its keys into a file of its own.
void BM_MoveOldSingleFile(benchmark::State& state)
{
    const QByteArray appData = qgetenv("APPDATA");
    ByteMeter meter(state);
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir folder;
        QDir().mkpath(folder.path() + QStringLiteral("/Korvel"));
        QFile file(folder.path() + QStringLiteral("/Korvel/storage.json"));
        if (!file.open(QIODevice::WriteOnly) || file.write(oldSingleFile()) != oldSingleFile().size())
            state.SkipWithError("the old single file cannot be written");
        file.close();
        qputenv("APPDATA", folder.path().toUtf8());
        korvel::testing::resetStorageStore();
        state.ResumeTiming();

        runTask(initializeStorageStore());

        state.PauseTiming();
        if (QFileInfo::exists(file.fileName()) || storageKeys().size() != kMovedKeys)
            state.SkipWithError("the move did not finish");
        state.ResumeTiming();
    }
    qputenv("APPDATA", appData);
    device().open();
}

// The reference of the move: one atomic write of a file holding the bytes it writes.
void BM_AtomicWriteOfTheMovedBytes(benchmark::State& state)
{
    const QByteArray bytes(movedBytes(), 'x');
    QTemporaryDir folder;
    const QString path = folder.path() + QStringLiteral("/moved.json");
    ByteMeter meter(state);
    for (auto _ : state) {
        if (!store::writeFileAtomically(path, bytes).isEmpty())
            state.SkipWithError("the reference write failed");
    }
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
}

// ---- big stores ----

constexpr int kManyKeys = 10000;

// A storage folder holding 10,000 keys, each in its own value file (the settings of 10,000
// conversations), written as the store writes them; the session is written by the service.
struct ManyKeysFolder {
    QTemporaryDir appData;
    qint64 bytes = 0;

    ManyKeysFolder()
    {
        const QByteArray previous = qgetenv("APPDATA");
        qputenv("APPDATA", appData.path().toUtf8());
        korvel::testing::resetStorageStore();
        {
            LocalStorageService service(OrderedTextMap{}, plainProtection());
            runTask(service.initialize());
            runTask(service.saveAuthBundle(Json{{"current_user", {{"id", kAccount}}}}, QStringLiteral("token-not-real")));
        }
        const QString values = appData.path() + QStringLiteral("/Korvel/values/");
        QRandomGenerator random(20261217);
        for (int i = 0; i < kManyKeys; ++i) {
            const std::string key = "account_7_conversation_settings_" + std::to_string(i);
            Json entry = Json::object();
            entry[key] = toStd(prose(random, 60 + i % 80));
            const QByteArray fileBytes = dumpJsonBytes(entry);
            QFile file(values + QString::fromStdString(key) + QStringLiteral(".json"));
            if (!file.open(QIODevice::WriteOnly) || file.write(fileBytes) != fileBytes.size())
                qFatal("cannot write a value file");
            bytes += fileBytes.size();
        }
        qputenv("APPDATA", previous);
        korvel::testing::resetStorageStore();
    }
};

ManyKeysFolder& manyKeys()
{
    static ManyKeysFolder instance;
    return instance;
}

// A start over 10,000 value files: the store loaded and the service started.
void BM_OpenManyKeys(benchmark::State& state)
{
    ManyKeysFolder& folder = manyKeys();
    const QByteArray appData = qgetenv("APPDATA");
    qputenv("APPDATA", folder.appData.path().toUtf8());
    state.counters["folder_bytes"] = static_cast<double>(folder.bytes);
    for (auto _ : state) {
        state.PauseTiming();
        korvel::testing::resetStorageStore();
        state.ResumeTiming();
        LocalStorageService service(OrderedTextMap{}, plainProtection());
        runTask(service.initialize());
        state.PauseTiming();
        if (service.currentUserId() != kAccount || storageKeys().size() < kManyKeys)
            state.SkipWithError("the store lost keys");
        state.ResumeTiming();
    }
    qputenv("APPDATA", appData);
    device().open();
}

// Its reference: every value file read whole.
void BM_RawReadManyKeys(benchmark::State& state)
{
    ManyKeysFolder& folder = manyKeys();
    for (auto _ : state) {
        qint64 total = 0;
        QDirIterator it(folder.appData.path() + QStringLiteral("/Korvel/values"), QDir::Files);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly))
                total += file.readAll().size();
        }
        benchmark::DoNotOptimize(total);
    }
}

// A chat file of about `bytes` bytes; messages of about 400 bytes, or the shape of the
// 200 MB file that was reported (1,871 messages of about 107 KB each).
struct BigHistory {
    QTemporaryDir appData;
    QString file;
    qint64 fileBytes = 0;
    int messages = 0;
};

constexpr qint64 kConversationOfBigHistory = 77;

std::map<qint64, std::unique_ptr<BigHistory>>& bigHistories()
{
    static std::map<qint64, std::unique_ptr<BigHistory>> histories;
    return histories;
}

// Points the store at `appData` (the caller puts APPDATA back) and opens it with the
// test account signed in.
std::unique_ptr<LocalStorageService> openSignedIn(const QTemporaryDir& appData)
{
    qputenv("APPDATA", appData.path().toUtf8());
    korvel::testing::resetStorageStore();
    auto service = std::make_unique<LocalStorageService>(OrderedTextMap{}, plainProtection());
    runTask(service->initialize());
    runTask(service->saveAuthBundle(Json{{"current_user", {{"id", kAccount}}}}, QStringLiteral("token-not-real")));
    return service;
}

BigHistory& bigHistory(qint64 bytes)
{
    std::unique_ptr<BigHistory>& slot = bigHistories()[bytes];
    if (slot)
        return *slot;
    slot = std::make_unique<BigHistory>();
    BigHistory& history = *slot;
    const QByteArray previous = qgetenv("APPDATA");
    openSignedIn(history.appData);
    const bool huge = bytes > (64 << 20);
    history.messages = huge ? 1871 : static_cast<int>(bytes / 400);
    const int chars = huge ? static_cast<int>(bytes / history.messages / 3) : 110;
    QRandomGenerator random(20261218);
    // Each message's text is one piece of prose repeated: building 200 MB of distinct
    // prose would take the run's time.
    const QString text = prose(random, chars);
    history.file = history.appData.path()
                   + QStringLiteral("/Korvel/chats/account_%1_chat_%2.json").arg(kAccount).arg(kConversationOfBigHistory);
    QDir().mkpath(QFileInfo(history.file).path());
    QFile out(history.file);
    if (!out.open(QIODevice::WriteOnly))
        qFatal("cannot write the big history");
    out.write("[");
    for (int i = 0; i < history.messages; ++i) {
        ChatMessage m = makeMessage(random, kConversationOfBigHistory, i);
        m.rawContent = text;
        const QByteArray element = dumpJsonBytes(m.toJson());
        if (i > 0)
            out.write(",");
        out.write(element);
    }
    out.write("]");
    out.close();
    history.fileBytes = QFileInfo(history.file).size();
    qputenv("APPDATA", previous);
    korvel::testing::resetStorageStore();
    return history;
}

// The heap in use, sampled by a thread while a piece of work runs: its highest value.
class HeapPeak {
public:
    HeapPeak() : start_(heapBytes()), peak_(start_)
    {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                const qint64 now = heapBytes();
                qint64 seen = peak_.load();
                while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~HeapPeak() { stop(); }
    void stop()
    {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
    }
    qint64 start() const { return start_; }
    qint64 peak() const { return std::max(peak_.load(), heapBytes()); }

    static qint64 heapBytes()
    {
#ifdef __GLIBC__
        const struct mallinfo2 info = mallinfo2();
        return static_cast<qint64>(info.uordblks + info.hblkhd);
#else
        return 0;
#endif
    }

private:
    qint64 start_;
    std::atomic<qint64> peak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The first read of a big history, as a chat opening makes it: read off the UI thread
// (loadHistories), then shown (readMessages). `range(1)` 1 reads it on the calling thread
// instead (readMessages alone). Counters: the heap's peak during the read and what stays
// held after it, both above what was held before.
void BM_FirstReadOfBigHistory(benchmark::State& state)
{
    BigHistory& history = bigHistory(state.range(0));
    const bool offThread = state.range(1) == 0;
    const QByteArray appData = qgetenv("APPDATA");
    qputenv("APPDATA", history.appData.path().toUtf8());
    double peak = 0;
    double held = 0;
    qsizetype shown = 0;
    for (auto _ : state) {
        state.PauseTiming();
        korvel::testing::resetStorageStore();
        auto service = std::make_unique<LocalStorageService>(OrderedTextMap{}, plainProtection());
        runTask(service->initialize());
        HeapPeak heap;
        state.ResumeTiming();
        if (offThread)
            runTask(service->loadHistories({kConversationOfBigHistory}));
        const QList<ChatMessage> messages = service->readMessages(kConversationOfBigHistory);
        state.PauseTiming();
        heap.stop();
        peak = std::max(peak, static_cast<double>(heap.peak() - heap.start()));
        held = static_cast<double>(HeapPeak::heapBytes() - heap.start());
        shown = messages.size();
        service.reset();
        state.ResumeTiming();
    }
    if (shown != std::min(history.messages, 500))
        state.SkipWithError("the history did not read");
    state.counters["file_MB"] = static_cast<double>(history.fileBytes) / (1 << 20);
    state.counters["messages"] = static_cast<double>(history.messages);
    state.counters["peak_heap_MB"] = peak / (1 << 20);
    state.counters["held_MB"] = held / (1 << 20);
    qputenv("APPDATA", appData);
}

// Its reference: the file read whole.
void BM_RawReadOfBigHistory(benchmark::State& state)
{
    BigHistory& history = bigHistory(state.range(0));
    for (auto _ : state) {
        QFile file(history.file);
        if (!file.open(QIODevice::ReadOnly))
            state.SkipWithError("the history cannot be read");
        benchmark::DoNotOptimize(file.readAll().size());
    }
}

constexpr qint64 kHugeHistory = 200LL << 20;

// Milliseconds the calling thread has spent on the processor.
double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Milliseconds the whole process has spent on the processor, every thread counted.
double processCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Milliseconds the calling thread has waited, runnable, for a processor (Linux
// schedstat; 0 where it cannot be read).
double threadRunQueueMs()
{
    QFile stat(QStringLiteral("/proc/thread-self/schedstat"));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = stat.readAll().simplified().split(' ');
    return fields.size() >= 2 ? fields[1].toDouble() / 1e6 : 0;
}

// The longest the UI thread's event loop went without running a 1 ms timer while it
// lives: what a window would show as a pause.
class LoopPauses {
public:
    LoopPauses()
    {
        clock_.start();
        last_ = clock_.nsecsElapsed();
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        timer_.start(1);
    }
    double longestMs()
    {
        tick();
        return double(longest_) / 1e6;
    }
    double watchedMs() const { return double(clock_.nsecsElapsed()) / 1e6; }

private:
    void tick()
    {
        const qint64 now = clock_.nsecsElapsed();
        longest_ = std::max(longest_, now - last_);
        last_ = now;
    }
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

// The reference for a pause: the longest pause of an idle event loop watched as long as
// each of `spans` (milliseconds). On a busy machine the UI thread waits for a processor
// now and then whatever it does, and the longer it is watched the longer the longest wait.
double idleLoopPause(const std::vector<double>& spans)
{
    double longest = 0;
    for (const double span : spans) {
        LoopPauses pauses;
        QEventLoop loop;
        QTimer::singleShot(std::max(1, qRound(span)), Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
        longest = std::max(longest, pauses.longestMs());
    }
    return longest;
}

// A folder whose one chat holds 500 messages of about `bytes` / 500 bytes each.
struct ReplyHistory {
    QTemporaryDir appData;
    QString file;
    qint64 fileBytes = 0;
};

ReplyHistory& replyHistory(qint64 bytes)
{
    static std::map<qint64, std::unique_ptr<ReplyHistory>> histories;
    std::unique_ptr<ReplyHistory>& slot = histories[bytes];
    if (slot)
        return *slot;
    slot = std::make_unique<ReplyHistory>();
    ReplyHistory& history = *slot;
    const QByteArray previous = qgetenv("APPDATA");
    {
        const std::unique_ptr<LocalStorageService> opened = openSignedIn(history.appData);
        LocalStorageService& service = *opened;
        QRandomGenerator random(20261219);
        // Chinese prose: three bytes a character when stored.
        const QString text = prose(random, static_cast<int>(bytes / kLongMessages / 3));
        QList<ChatMessage> messages;
        for (int i = 0; i < kLongMessages; ++i) {
            ChatMessage m = makeMessage(random, kConversationOfBigHistory, i);
            m.rawContent = text;
            messages.append(m);
        }
        runTask(service.saveMessages(kConversationOfBigHistory, messages));
    }
    history.file = history.appData.path()
                   + QStringLiteral("/Korvel/chats/account_%1_chat_%2.json").arg(kAccount).arg(kConversationOfBigHistory);
    history.fileBytes = QFileInfo(history.file).size();
    qputenv("APPDATA", previous);
    korvel::testing::resetStorageStore();
    return history;
}

// Storing one reply as a finished reply stores it (mergeMessages), in a history of
// `range(0)` bytes. `range(1)` 1: the first reply after opening the store, over the
// 200 MB history (its newest 500 messages read first, as a chat opening reads them);
// the file is put back before each run. `range(1)` 2: the chat file meets a full disk,
// so each reply fails and the history is kept as its fallback copy in "values". Counters: the UI thread's processor time per
// reply, the other threads' (the store's file work) per reply, the longest pause of its event loop, the most it waited for a processor in one
// reply, and for reference the longest pause of the idle loop watched as long.
void BM_StoreReply(benchmark::State& state)
{
    const bool first = state.range(1) == 1;
    const bool failing = state.range(1) == 2;
    const QByteArray appData = qgetenv("APPDATA");
    QString file;
    QString original;
    qint64 fileBytes = 0;
    if (first) {
        BigHistory& history = bigHistory(state.range(0));
        file = history.file;
        fileBytes = history.fileBytes;
        original = history.appData.path() + QStringLiteral("/original.json");
        if (!QFileInfo::exists(original) && !QFile::copy(file, original))
            state.SkipWithError("cannot keep the history's original");
        qputenv("APPDATA", history.appData.path().toUtf8());
    } else {
        ReplyHistory& history = replyHistory(state.range(0));
        file = history.file;
        fileBytes = history.fileBytes;
        qputenv("APPDATA", history.appData.path().toUtf8());
    }
    std::unique_ptr<LocalStorageService> service;
    const auto open = [&] {
        service.reset();
        korvel::testing::resetStorageStore();
        service = std::make_unique<LocalStorageService>(OrderedTextMap{}, plainProtection());
        runTask(service->initialize());
    };
    QRandomGenerator random(20261220);
    int index = 100000;
    double uiMs = 0;
    double workMs = 0;
    double longest = 0;
    std::vector<double> watchedMs;
    double runQueue = 0;
    int replies = 0;
    if (!first) {
        open();
        runTask(service->loadHistories({kConversationOfBigHistory}));
    }
    if (failing)
        store::testing::setWriteFault([](const QString& path) { return path.contains(QStringLiteral("/chats/")) ? ENOSPC : 0; });
    for (auto _ : state) {
        if (first) {
            state.PauseTiming();
            service.reset();
            QFile::remove(file + QStringLiteral(".previous"));
            if (!QFile::remove(file) || !QFile::copy(original, file))
                state.SkipWithError("cannot put the history back");
            open();
            state.ResumeTiming();
        }
        const ChatMessage reply = makeMessage(random, kConversationOfBigHistory, index++);
        // Every other run watches the loop's pauses; the timer that does so costs the UI
        // thread time of its own, so the processor time is taken in the runs without it.
        const bool watching = index % 2 == 0;
        std::optional<LoopPauses> pauses;
        if (watching)
            pauses.emplace();
        const double before = threadCpuMs();
        const double processBefore = processCpuMs();
        const double queuedBefore = threadRunQueueMs();
        if (first)
            runTask(service->loadHistories({kConversationOfBigHistory}));
        QList<ChatMessage> merged;
        if (failing) {
            if (!korvel::testing::runTaskError(service->mergeMessages(kConversationOfBigHistory, {reply}), 600000).message().isEmpty())
                merged = {reply};
        } else {
            merged = runTask(service->mergeMessages(kConversationOfBigHistory, {reply}));
        }
        if (watching) {
            longest = std::max(longest, pauses->longestMs());
            watchedMs.push_back(pauses->watchedMs());
            runQueue = std::max(runQueue, threadRunQueueMs() - queuedBefore);
        } else {
            const double ui = threadCpuMs() - before;
            uiMs += ui;
            workMs += processCpuMs() - processBefore - ui;
            ++replies;
        }
        if (merged.isEmpty() || merged.last().id != reply.id)
            state.SkipWithError("the reply was not stored");
    }
    service.reset();
    korvel::testing::resetStorageStore();
    if (failing) {
        store::testing::setWriteFault({});
        // The fallback copy goes: the other rows store into the chat file again.
        QFile::remove(QFileInfo(file).path() + QStringLiteral("/../values/")
                      + QFileInfo(file).completeBaseName() + QStringLiteral(".json"));
    }
    state.counters["file_MB"] = static_cast<double>(fileBytes) / (1 << 20);
    state.counters["ui_cpu_ms"] = replies > 0 ? uiMs / replies : 0;
    state.counters["work_cpu_ms"] = replies > 0 ? workMs / replies : 0;
    state.counters["longest_pause_ms"] = longest;
    state.counters["ui_runqueue_ms"] = runQueue;
    state.counters["idle_pause_ms"] = idleLoopPause(watchedMs);
    qputenv("APPDATA", appData);
}

// An older version's store of `range(0)` bytes whose move out of its single
// "storage.json" cannot finish (a folder stands where the file of one key belongs), so
// the file stays: opening it, then removing one small key, which rewrites the file
// without it. The folder is made anew before each run. Counters: the UI thread's
// processor time for the open and the removal, and the longest pause of its loop.
void BM_OpenOlderStore(benchmark::State& state)
{
    const qint64 bytes = state.range(0);
    const QByteArray appData = qgetenv("APPDATA");
    QTemporaryDir folder;
    const QString korvel = folder.path() + QStringLiteral("/Korvel");
    QByteArray single;
    {
        QRandomGenerator random(20261221);
        Json main = Json::object();
        main["blocked"] = "kept";
        // Histories kept as values, as older versions did: Chinese prose, three bytes a
        // character stored.
        for (int i = 0; i < 8; ++i)
            main["account_7_chat_" + std::to_string(i + 1)] = toStd(prose(random, static_cast<int>(bytes / 8 / 3)));
        for (int i = 0; i < 64; ++i)
            main["setting_" + std::to_string(i)] = toStd(prose(random, 40));
        single = dumpJsonBytes(main);
    }
    qputenv("APPDATA", folder.path().toUtf8());
    double uiMs = 0;
    double longest = 0;
    int runs = 0;
    int index = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QDir(korvel).removeRecursively();
        QDir().mkpath(korvel + QStringLiteral("/values/blocked.json"));
        QFile file(korvel + QStringLiteral("/storage.json"));
        if (!file.open(QIODevice::WriteOnly) || file.write(single) != single.size() || !file.flush())
            state.SkipWithError("the older file cannot be written");
        file.close();
        korvel::testing::resetStorageStore();
        state.ResumeTiming();

        // Every other run watches the loop's pauses (its timer costs the UI thread time of
        // its own), the others take the processor time.
        const bool watching = ++index % 2 == 0;
        std::optional<LoopPauses> pauses;
        if (watching)
            pauses.emplace();
        const double before = threadCpuMs();
        runTask(initializeStorageStore());
        runTask(removeStorageValue(QStringLiteral("setting_0")));
        if (watching) {
            longest = std::max(longest, pauses->longestMs());
        } else {
            uiMs += threadCpuMs() - before;
            ++runs;
        }

        state.PauseTiming();
        file.open(QIODevice::ReadOnly);
        const QByteArray left = file.readAll();
        file.close();
        if (left.size() < single.size() / 2 || left.contains("\"setting_0\""))
            state.SkipWithError("the older file was not rewritten");
        state.ResumeTiming();
    }
    korvel::testing::resetStorageStore();
    qputenv("APPDATA", appData);
    state.counters["file_MB"] = static_cast<double>(single.size()) / (1 << 20);
    state.counters["ui_cpu_ms"] = runs > 0 ? uiMs / runs : 0;
    state.counters["longest_pause_ms"] = longest;
}

void replyShapes(benchmark::internal::Benchmark* b)
{
    for (const qint64 megabytes : {2, 10, 50})
        b->Args({megabytes << 20, 0});
    b->Args({kHugeHistory, 1});
    for (const qint64 megabytes : {2, 10, 50})
        b->Args({megabytes << 20, 2});
}

void bigHistoryShapes(benchmark::internal::Benchmark* b)
{
    for (const qint64 bytes : {qint64(64) << 10, qint64(256) << 10, qint64(1) << 20, kHugeHistory})
        b->Args({bytes, 0});
    b->Args({kHugeHistory, 1});
}

BENCHMARK(BM_RawReadFolder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadLongChat)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_AtomicWriteOfTheHistory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendMessage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteSetting)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateRecentChats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtomicWriteOfTheMovedBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoveOldSingleFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawReadManyKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenManyKeys)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawReadOfBigHistory)
    ->Unit(benchmark::kMillisecond)
    ->Args({64 << 10})
    ->Args({256 << 10})
    ->Args({1 << 20})
    ->Args({kHugeHistory})
    ->Iterations(2);
BENCHMARK(BM_FirstReadOfBigHistory)->Unit(benchmark::kMillisecond)->Apply(bigHistoryShapes)->Iterations(2);
BENCHMARK(BM_StoreReply)->Unit(benchmark::kMillisecond)->Apply(replyShapes)->Iterations(6);
BENCHMARK(BM_OpenOlderStore)
    ->Unit(benchmark::kMillisecond)
    ->Args({qint64(2) << 20})
    ->Args({qint64(10) << 20})
    ->Args({qint64(50) << 20})
    ->Iterations(4);

// Keeps each benchmark's time (ms) and bytes written per iteration; with repetitions,
// their medians.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median)
                continue;
            const std::string name = run.run_name.args.empty()
                                         ? run.run_name.function_name
                                         : run.run_name.function_name + "/" + run.run_name.args;
            // A median overrides the single repetitions that came before it.
            if (!median && medians_.count(name))
                continue;
            if (median)
                medians_[name] = true;
            timeMs_[name] = run.GetAdjustedRealTime();
            const auto bytes = run.counters.find("bytes_written");
            if (bytes != run.counters.end())
                bytes_[name] = bytes->second;
            for (const char* counter :
                 {"peak_heap_MB", "held_MB", "file_MB", "ui_cpu_ms", "work_cpu_ms", "longest_pause_ms", "ui_runqueue_ms", "idle_pause_ms"}) {
                if (const auto it = run.counters.find(counter); it != run.counters.end())
                    counters_[name + ":" + counter] = it->second;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printSummary(double settingsBytes) const
    {
        std::printf("\n%-46s %14s   %-34s %14s %10s\n", "measure", "figure", "reference", "", "ratio");
        const auto line = [](const char* what, double figure, const char* unit, const char* reference,
                             double base) {
            std::printf("%-46s %11.3f %-2s   %-34s %11.3f %-2s %9.2fx\n", what, figure, unit, reference, base, unit,
                        base > 0 ? figure / base : 0.0);
        };
        const auto time = [&](const char* name) {
            const auto it = timeMs_.find(name);
            return it == timeMs_.end() ? 0.0 : it->second;
        };
        const auto written = [&](const char* name) {
            const auto it = bytes_.find(name);
            return it == bytes_.end() ? 0.0 : it->second;
        };
        line("store open, 50 chats x 200 messages", time("BM_OpenStore"), "ms", "raw read of the same files",
             time("BM_RawReadFolder"));
        line("append one message to a 500-message chat", time("BM_AppendMessage"), "ms",
             "one atomic write of that file", time("BM_AtomicWriteOfTheHistory"));
        line("bytes written by that append", written("BM_AppendMessage"), "B", "the file's own bytes",
             written("BM_AtomicWriteOfTheHistory"));
        line("a settings change, 50 recent chats", written("BM_WriteSetting"), "B", "the settings' own bytes",
             settingsBytes);
        line("first start: move 1,000 keys into own files", time("BM_MoveOldSingleFile"), "ms",
             "one atomic write of the same bytes", time("BM_AtomicWriteOfTheMovedBytes"));
        line("start over 10,000 value files", time("BM_OpenManyKeys"), "ms", "raw read of the same files",
             time("BM_RawReadManyKeys"));
        const auto counter = [&](const std::string& name) {
            const auto it = counters_.find(name);
            return it == counters_.end() ? 0.0 : it->second;
        };
        for (const qint64 bytes : {qint64(64) << 10, qint64(256) << 10, qint64(1) << 20, kHugeHistory}) {
            for (const int onCaller : {0, 1}) {
                const std::string name = "BM_FirstReadOfBigHistory/" + std::to_string(bytes) + "/" + std::to_string(onCaller);
                if (!timeMs_.count(name))
                    continue;
                const std::string raw = "BM_RawReadOfBigHistory/" + std::to_string(bytes);
                const std::string what = std::string(onCaller ? "first read, calling thread, " : "first read, worker, ")
                                         + (bytes >= (1 << 20) ? std::to_string(bytes >> 20) + " MB" : std::to_string(bytes >> 10) + " KB")
                                         + " history";
                line(what.c_str(), time(name.c_str()), "ms", "raw read of the file", time(raw.c_str()));
                line("  heap peak during that read", counter(name + ":peak_heap_MB"), "MB", "the file's size",
                     counter(name + ":file_MB"));
                line("  heap held after it", counter(name + ":held_MB"), "MB", "the file's size",
                     counter(name + ":file_MB"));
            }
        }
        constexpr double kFrameMs = 1000.0 / 60;
        for (const auto& [bytes, first] : {std::pair{qint64(2) << 20, 0}, std::pair{qint64(10) << 20, 0},
                                           std::pair{qint64(50) << 20, 0}, std::pair{kHugeHistory, 1},
                                           std::pair{qint64(2) << 20, 2}, std::pair{qint64(10) << 20, 2},
                                           std::pair{qint64(50) << 20, 2}}) {
            const std::string name = "BM_StoreReply/" + std::to_string(bytes) + "/" + std::to_string(first);
            if (!timeMs_.count(name))
                continue;
            const std::string megabytes = std::to_string(bytes >> 20);
            const std::string what = first == 1   ? "first reply stored after opening a " + megabytes + " MB history: UI thread"
                                     : first == 2 ? "failed reply (full disk), " + megabytes + " MB history: UI thread"
                                                  : "store a reply, " + megabytes + " MB history: UI thread";
            line(what.c_str(), counter(name + ":ui_cpu_ms"), "ms", "one frame", kFrameMs);
            line("  the other threads' processor time (file work)", counter(name + ":work_cpu_ms"), "ms", "one frame",
                 kFrameMs);
            line("  longest pause of the UI thread's loop", counter(name + ":longest_pause_ms"), "ms", "one frame",
                 kFrameMs);
            line("  its wait for a processor in one reply, most", counter(name + ":ui_runqueue_ms"), "ms", "one frame",
                 kFrameMs);
            line("  longest pause of the loop left idle as long", counter(name + ":idle_pause_ms"), "ms", "one frame",
                 kFrameMs);
            line("  whole store of the reply (file work included)", time(name.c_str()), "ms", "one frame", kFrameMs);
        }
        for (const qint64 megabytes : {2, 10, 50}) {
            const std::string name = "BM_OpenOlderStore/" + std::to_string(megabytes << 20);
            if (!timeMs_.count(name))
                continue;
            const std::string what = "open an older " + std::to_string(megabytes) + " MB storage.json + rewrite: UI thread";
            line(what.c_str(), counter(name + ":ui_cpu_ms"), "ms", "one frame", kFrameMs);
            line("  longest pause of the UI thread's loop", counter(name + ":longest_pause_ms"), "ms", "one frame",
                 kFrameMs);
            line("  whole open and rewrite (file work included)", time(name.c_str()), "ms", "one frame", kFrameMs);
        }
    }

private:
    std::map<std::string, double> timeMs_;
    std::map<std::string, double> bytes_;
    std::map<std::string, bool> medians_;
    std::map<std::string, double> counters_;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    device(); // filled before any timing starts
    std::printf("store folder: %lld bytes\n", static_cast<long long>(device().folderBytes()));
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary(
        static_cast<double>(dumpJson(LocalDisplaySettings::defaultValue().toJson()).toUtf8().size()));
    benchmark::Shutdown();
    return 0;
}
