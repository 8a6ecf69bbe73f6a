#include "models/chat_message.h"
#include "services/font_cache_io.h"
#include "services/storage_store_io.h"
#include "services/store_files.h"
#include "support/task_runner.h"
#include "support/small_disk.h"
#include "support/store_sandbox.h"
#include "support/work_meter.h"
#include "utils/api_error.h"
#include "utils/json.h"

#include <QCoreApplication>
#include <QDir>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QMutex>
#include <QThread>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QSemaphore>
#include <QScopeGuard>
#include <QTest>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <csignal>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#endif

using namespace korvel;
using korvel::testing::SmallDisk;
using korvel::testing::StoreSandbox;
using korvel::testing::runTask;

namespace {

constexpr auto kWriterMode = "--store-writer";
const QString kChatKey = QStringLiteral("account_1_chat_1");
constexpr int kChatEntries = 16;
constexpr int kPadding = 4000;

QString padding(int n)
{
    return QString(kPadding, QChar(u'a' + n % 26));
}

ChatMessage snapshotMessage(int snapshot, int entry)
{
    ChatMessage m;
    m.id = QStringLiteral("%1-%2").arg(snapshot).arg(entry);
    m.characterId = 1;
    m.role = QStringLiteral("user");
    m.rawContent = padding(snapshot);
    m.createdAt = MicroDateTime::fromMicrosecondsSinceEpoch(1'700'000'000'000'000LL + entry, true);
    return m;
}

// The child of the crash test: writes growing snapshots of a chat file and of
// of a plain key as fast as it can until it is killed.
QCoro::Task<void> writeForever()
{
    co_await initializeStorageStore();
    for (int i = 0;; ++i) {
        Json chat = Json::array();
        for (int k = 0; k < kChatEntries; ++k)
            chat.push_back(snapshotMessage(i, k).toJson());
        auto chatWrite = writeStorageValue(kChatKey, dumpJson(chat));
        co_await writeStorageValue(QStringLiteral("counter"), QString::number(i) + u'|' + padding(i));
        co_await chatWrite;
        if (i == 0) {
            std::fputs("ready\n", stdout);
            std::fflush(stdout);
        }
    }
}

constexpr auto kMoverMode = "--store-mover";
constexpr int kMovedKeys = 1000;

QString movedValue(int i)
{
    return QStringLiteral("value %1 ").arg(i) + QString(i % 300, u'v');
}

QByteArray oldSingleFile()
{
    Json main = Json::object();
    for (int i = 0; i < kMovedKeys; ++i)
        main["key_" + std::to_string(i)] = toStd(movedValue(i));
    return dumpJsonBytes(main);
}

// The child of the move test: opens the store (which moves an older version's single
// file into files of their own) and ends.
int runMover(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::fputs("loading\n", stdout);
    std::fflush(stdout);
    korvel::testing::runTask(initializeStorageStore(), 600000);
    return 0;
}

int runWriter(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    auto task = writeForever();
    return app.exec();
}

// The snapshot number a complete "counter" value carries; -1 when it is torn.
int counterSnapshot(const QString& value)
{
    const qsizetype bar = value.indexOf(u'|');
    bool ok = false;
    const int n = value.left(bar).toInt(&ok);
    if (bar < 0 || !ok || value.mid(bar + 1) != padding(n))
        return -1;
    return n;
}

// A one-message history in the stored form, told apart by its message id.
QString history(const QString& id)
{
    ChatMessage m;
    m.id = id;
    m.characterId = 1;
    m.role = QStringLiteral("user");
    m.rawContent = QStringLiteral("hi");
    m.createdAt = MicroDateTime::fromMicrosecondsSinceEpoch(1'700'000'000'000'000LL, true);
    return dumpJson(Json::array({m.toJson()}));
}

template <typename T>
QString errorOf(QCoro::Task<T> task)
{
    return korvel::testing::runTaskError(std::move(task)).message();
}

// Clears a fault of the file layer's writes that a test set, whatever way it ends.
struct WriteFaultGuard {
    WriteFaultGuard() = default;
    WriteFaultGuard(const WriteFaultGuard&) = delete;
    WriteFaultGuard& operator=(const WriteFaultGuard&) = delete;
    ~WriteFaultGuard() { store::testing::setWriteFault({}); }
};

// Whether the task ends within a minute (a store that blocks on a file never does; one
// that syncs its files on a busy disk can take seconds).
bool endsSoon(QCoro::Task<void> task)
{
    return korvel::testing::taskEndsWithin(std::move(task), 60000);
}

// The message the task fails with; empty when it succeeds.
QString failureOf(QCoro::Task<void> task)
{
    try {
        runTask(std::move(task));
    } catch (const ApiError& error) {
        return error.message();
    }
    return {};
}

bool chatSnapshotComplete(const QByteArray& bytes)
{
    const std::optional<Json> json = parseJson(bytes);
    if (!json || !json->is_array() || json->size() != kChatEntries)
        return false;
    const QString first = fromStd((*json)[0].value("id", std::string()));
    const int n = first.section(u'-', 0, 0).toInt();
    for (int k = 0; k < kChatEntries; ++k) {
        if ((*json)[k] != snapshotMessage(n, k).toJson())
            return false;
    }
    return true;
}

// The durable steps of the file work, as the store's file layer reports them.
class FileCallRecorder {
public:
    struct Call {
        QString what;
        QString path;
        QString other;
    };
    FileCallRecorder()
    {
        store::testing::setFileCallLog([this](const QString& what, const QString& path, const QString& other) {
            QMutexLocker locker(&mutex_);
            calls_.append({what, path, other});
        });
    }
    ~FileCallRecorder() { store::testing::setFileCallLog({}); }
    FileCallRecorder(const FileCallRecorder&) = delete;
    FileCallRecorder& operator=(const FileCallRecorder&) = delete;

    QList<Call> take()
    {
        QMutexLocker locker(&mutex_);
        return std::exchange(calls_, {});
    }

    // Empty when every step that changes a folder's entries (a rename, a commit, a
    // removal) is followed by a flush of that folder; else the first step that is not.
    static QString unsyncedFolderChange(const QList<Call>& calls)
    {
        for (qsizetype i = 0; i < calls.size(); ++i) {
            const Call& c = calls[i];
            if (c.what != QLatin1String("rename") && c.what != QLatin1String("commit") && c.what != QLatin1String("remove"))
                continue;
            const QString folder = QFileInfo(c.other.isEmpty() ? c.path : c.other).path();
            bool synced = false;
            for (qsizetype j = i + 1; j < calls.size() && !synced; ++j)
                synced = (calls[j].what == QLatin1String("sync-folder") && calls[j].path == folder)
                         || calls[j].what == QLatin1String("sync-all");
            if (!synced)
                return c.what + u' ' + c.path;
        }
        return {};
    }

    // Empty when every written temporary is on the disk before it takes a file's place (a
    // "sync-file" of it, or a "sync-all" after its "write", comes before its rename) and
    // every entry kept aside is followed at once by a flush of its folder; else the first
    // step that is not.
    static QString unflushedStep(const QList<Call>& calls)
    {
        for (qsizetype i = 0; i < calls.size(); ++i) {
            const Call& c = calls[i];
            QString temporary;
            if (c.what == QLatin1String("commit"))
                temporary = c.other.isEmpty() ? QStringLiteral("(not named)") : c.other;
            else if (c.what == QLatin1String("rename") && c.path.size() == c.other.size() + 7
                     && c.path.startsWith(c.other + u'.'))
                temporary = c.path;
            if (!temporary.isEmpty()) {
                bool written = false;
                bool synced = false;
                for (qsizetype j = 0; j < i; ++j) {
                    if (calls[j].what == QLatin1String("write") && calls[j].path == temporary) {
                        written = true;
                        synced = false;
                    } else if (calls[j].what == QLatin1String("sync-file") && calls[j].path == temporary) {
                        synced = written;
                    } else if (calls[j].what == QLatin1String("sync-all")) {
                        synced = synced || written;
                    }
                }
                if (!synced)
                    return QStringLiteral("%1 %2 from %3 before its bytes were flushed").arg(c.what, c.path, temporary);
            }
            if (c.what == QLatin1String("rename") && c.other.contains(QStringLiteral(".corrupt-"))) {
                const bool flushedNext = i + 1 < calls.size() && calls[i + 1].what == QLatin1String("sync-folder")
                                         && calls[i + 1].path == QFileInfo(c.path).path();
                if (!flushedNext)
                    return QStringLiteral("kept aside without a flush of its folder: ") + c.path;
            }
        }
        return {};
    }

    static int count(const QList<Call>& calls, const char* what)
    {
        return static_cast<int>(std::count_if(calls.cbegin(), calls.cend(),
                                              [what](const Call& c) { return c.what == QLatin1String(what); }));
    }

private:
    QMutex mutex_;
    QList<Call> calls_;
};

// The store's warnings while the object lives (they are also passed on as usual).
class StoreWarnings {
public:
    StoreWarnings()
    {
        QMutexLocker locker(&mutex());
        current() = this;
        previous_ = qInstallMessageHandler(&StoreWarnings::handle);
    }
    ~StoreWarnings()
    {
        qInstallMessageHandler(previous_);
        QMutexLocker locker(&mutex());
        current() = nullptr;
    }
    StoreWarnings(const StoreWarnings&) = delete;
    StoreWarnings& operator=(const StoreWarnings&) = delete;

    QStringList lines() const
    {
        QMutexLocker locker(&mutex());
        return lines_;
    }
    QString matching(const QString& part) const
    {
        const QStringList found = lines().filter(part);
        return found.isEmpty() ? QString() : found.first();
    }

private:
    static QMutex& mutex()
    {
        static QMutex m;
        return m;
    }
    static StoreWarnings*& current()
    {
        static StoreWarnings* c = nullptr;
        return c;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        QtMessageHandler previous = nullptr;
        {
            QMutexLocker locker(&mutex());
            if (StoreWarnings* log = current()) {
                if (context.category && QByteArray(context.category).startsWith("korvel.storage"))
                    log->lines_.append(text);
                previous = log->previous_;
            }
        }
        if (previous)
            previous(type, context, text);
    }
    QtMessageHandler previous_ = nullptr;
    QStringList lines_;
};

// What a test leaves in the store's place that is no regular file: a FIFO, a socket or a
// device. While one is a FIFO, a watchdog opens it for writing if the test has not ended
// within a few seconds, so a store that blocks on it fails the test instead of hanging it.
class OddEntry {
public:
    OddEntry(const QString& path, const QString& kind) : path_(path)
    {
#ifndef Q_OS_WIN
        const QByteArray native = QFile::encodeName(path);
        QDir().mkpath(QFileInfo(path).path());
        if (kind == QLatin1String("fifo")) {
            made_ = ::mkfifo(native.constData(), 0600) == 0;
            if (made_) {
                watchdog_.reset(QThread::create([native, done = done_, rescued = rescued_] {
                    if (done->tryAcquire(1, 8000))
                        return;
                    *rescued = true;
                    // Both ends: a reader blocked in its open, or a writer.
                    for (const int mode : {O_WRONLY | O_NONBLOCK, O_RDONLY | O_NONBLOCK}) {
                        const int fd = ::open(native.constData(), mode);
                        if (fd >= 0)
                            ::close(fd);
                    }
                }));
                watchdog_->start();
            }
        } else if (kind == QLatin1String("socket")) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            made_ = fd_ >= 0 && static_cast<std::size_t>(native.size()) < sizeof(address.sun_path);
            if (made_) {
                std::memcpy(address.sun_path, native.constData(), static_cast<std::size_t>(native.size()));
                made_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
            }
        } else if (kind == QLatin1String("file")) {
            QFile file(path);
            made_ = file.open(QIODevice::WriteOnly | QIODevice::NewOnly) && file.write("not a folder") > 0;
        } else {
            // The null device's numbers: reads give nothing, writes vanish.
            made_ = ::mknod(native.constData(), S_IFCHR | 0600, makedev(1, 3)) == 0;
        }
#else
        Q_UNUSED(kind);
#endif
    }
    ~OddEntry()
    {
#ifndef Q_OS_WIN
        done_->release();
        if (watchdog_)
            watchdog_->wait();
        if (fd_ >= 0)
            ::close(fd_);
#endif
    }
    OddEntry(const OddEntry&) = delete;
    OddEntry& operator=(const OddEntry&) = delete;
    bool made() const { return made_; }
    // Whether the watchdog had to open the FIFO to end a wait on it.
    bool rescued() const { return *rescued_; }

    // The kind of entry at `path` ("fifo", "socket", "device", "file", "link", ...), never
    // following a link.
    static QString kindAt(const QString& path)
    {
#ifndef Q_OS_WIN
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            return QStringLiteral("none");
        if (S_ISFIFO(info.st_mode))
            return QStringLiteral("fifo");
        if (S_ISSOCK(info.st_mode))
            return QStringLiteral("socket");
        if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
            return QStringLiteral("device");
        if (S_ISLNK(info.st_mode))
            return QStringLiteral("link");
        if (S_ISDIR(info.st_mode))
            return QStringLiteral("folder");
        return QStringLiteral("file");
#else
        return QFileInfo(path).isSymLink() ? QStringLiteral("link") : QStringLiteral("file");
#endif
    }

private:
    QString path_;
    bool made_ = false;
    int fd_ = -1;
    std::shared_ptr<QSemaphore> done_ = std::make_shared<QSemaphore>(0);
    std::shared_ptr<std::atomic<bool>> rescued_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<QThread> watchdog_;
};

#ifndef Q_OS_WIN
// A read-only file system over a folder (tests run as root on Linux). Where mounting is
// refused (or KORVEL_TEST_NO_MOUNT=1), mounted() is false and the test fakes the failure.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const QString& folder) : folder_(folder)
    {
#ifdef Q_OS_LINUX
        QDir().mkpath(folder);
        if (qEnvironmentVariableIntValue("KORVEL_TEST_NO_MOUNT") != 1)
            mounted_ = ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs",
                               MS_RDONLY | MS_NOSUID | MS_NODEV, "size=64k,mode=0700")
                       == 0;
#endif
    }
    ~ReadOnlyFolder()
    {
#ifdef Q_OS_LINUX
        if (mounted_)
            ::umount2(QFile::encodeName(folder_).constData(), MNT_DETACH);
#endif
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
    bool mounted() const { return mounted_; }

private:
    QString folder_;
    bool mounted_ = false;
};

// Makes the store's folder (or `part` of it) fail to write as `cause` says, for real
// where the machine allows: "read-only" (a read-only file system), "no permission",
// "not a folder" (a file in place of the folder), "full" (a full disk). The real ways
// need a mount (as root) or another user; elsewhere the file layer's writes fail with the
// same error number.
class UnwritableStore {
public:
    UnwritableStore(const StoreSandbox& box, const QString& part, const QString& cause)
        : target_(part.isEmpty() ? box.folder() : box.filePath(part)), cause_(cause)
    {
        QDir().mkpath(target_);
        if (cause == QLatin1String("read-only")) {
            readOnly_.emplace(target_);
            if (!readOnly_->mounted())
                fault(EROFS);
        } else if (cause == QLatin1String("no permission")) {
            // Root may write in any folder whatever its mode.
            if (::geteuid() != 0)
                ::chmod(QFile::encodeName(target_).constData(), 0500);
            else
                fault(EACCES);
        } else if (cause == QLatin1String("not a folder")) {
            QDir(target_).removeRecursively();
            QFile file(target_);
            if (file.open(QIODevice::WriteOnly))
                file.write("a file");
        } else {
            disk_.emplace(target_, 256);
            if (!disk_->mounted() || !disk_->fill())
                fault(ENOSPC);
        }
    }
    ~UnwritableStore()
    {
        store::testing::setWriteFault({});
        if (cause_ == QLatin1String("no permission"))
            ::chmod(QFile::encodeName(target_).constData(), 0700);
    }
    UnwritableStore(const UnwritableStore&) = delete;
    UnwritableStore& operator=(const UnwritableStore&) = delete;
    QString folder() const { return target_; }

private:
    void fault(int error)
    {
        store::testing::setWriteFault([target = target_, error](const QString& path) {
            return path.startsWith(target + u'/') ? error : 0;
        });
    }
    QString target_;
    QString cause_;
    std::optional<ReadOnlyFolder> readOnly_;
    std::optional<SmallDisk> disk_;
};
#endif

// What the user is told of a store failure: a Chinese sentence naming the folder, with no
// other Latin letters (no English, no file or temporary names) once the folder is taken out.
bool saidPlainly(const QString& text, const QString& folder)
{
    QString rest = text;
    rest.remove(QDir::toNativeSeparators(folder));
    // The file's own name, when the sentence names it.
    rest.remove(QRegularExpression(QStringLiteral("（文件 [^）]*）")));
    return text.contains(QDir::toNativeSeparators(folder)) && !rest.contains(QRegularExpression(QStringLiteral("[A-Za-z]")));
}

// The entries named "<name>.corrupt-..." beside `path`, whatever their kind.
QStringList keptAside(const QString& path)
{
    const QFileInfo info(path);
    return QDir(info.path()).entryList({info.fileName() + QStringLiteral(".corrupt-*")},
                                       QDir::AllEntries | QDir::System | QDir::Hidden);
}

// A value of `size` bytes told apart by its letter: for a history key a stored history,
// for a font its raw bytes, else a plain text.
QByteArray sizedValue(const QString& key, int size, char letter)
{
    if (key.startsWith(QStringLiteral("account_")) && key.contains(QStringLiteral("_chat_")))
        return history(QString(std::max(size - 200, 1), QLatin1Char(letter))).toUtf8();
    return QByteArray(size, letter);
}

} // namespace

class TestStorageStoreIo : public QObject {
    Q_OBJECT
private slots:
    void chatKeysGetTheirOwnFile_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("chatFile");
        QTest::newRow("signed-in history") << "account_7_chat_12" << true;
        QTest::newRow("guest history") << "account_guest_chat_12" << false;
        QTest::newRow("legacy history") << "chat_12" << false;
        QTest::newRow("trailing line break") << "account_7_chat_12\n" << false;
        QTest::newRow("prefix before") << "xaccount_7_chat_12" << false;
        QTest::newRow("non-ASCII digit") << QStringLiteral("account_\u0663_chat_1") << false;
        QTest::newRow("settings of a conversation") << "account_7_conversation_settings_12" << false;
    }

    void chatKeysGetTheirOwnFile()
    {
        QFETCH(QString, key);
        QFETCH(bool, chatFile);
        StoreSandbox box;
        runTask(initializeStorageStore());
        runTask(writeStorageValue(key, QStringLiteral("[1]")));
        const QString chatName = QString(key).replace(u':', u'_') + QStringLiteral(".json");
        QCOMPARE(box.fileNames(QStringLiteral("chats")).contains(chatName), chatFile);
        QCOMPARE(box.storedEntries().contains(toStd(key)), !chatFile);
        QVERIFY(!box.fileBytes(QStringLiteral("storage.json")));
        QCOMPARE(readStorageValue(key).value(), QStringLiteral("[1]"));

        if (chatFile) {
            QCOMPARE(box.fileBytes(QStringLiteral("chats/") + chatName).value(), QByteArray("[1]"));
            // No plain file ever carries a history whose own file is written.
            runTask(writeStorageValue(QStringLiteral("other"), QStringLiteral("x")));
            QCOMPARE(box.fileNames(QStringLiteral("values")), QStringList({"other.json"}));
            QCOMPARE(*box.valueFileBytes(QStringLiteral("other")), QByteArray("{\"other\":\"x\"}"));
            QCOMPARE(storageKeys(), QStringList({"other", key}));
        }
    }

    void loadReadsMainFileAndChatFiles()
    {
        StoreSandbox box;
        // An older version kept a copy of each history in the main file as well.
        const QByteArray main = "{\"account_7_chat_12\":" + dumpJsonBytes(Json(toStd(history("B"))))
                                + ",\"one\":\"1\",\"nothing\":\"\",\"account_9_chat_1\":\"C\",\"account_5_chat_5\":\"D\"}";
        box.putFile(QStringLiteral("storage.json"), main);
        box.putFile(QStringLiteral("chats/account_7_chat_12.json"), history("A").toUtf8());
        box.putFile(QStringLiteral("chats/account_8_chat_1.json"), history("only in its file").toUtf8());
        box.putFile(QStringLiteral("chats/account_9_chat_1.json"), "");
        box.putFile(QStringLiteral("chats/account_3_chat_3.txt"), "not a chat file");
        box.putFile(QStringLiteral("chats/sub.json/account_4_chat_4.json"), "in a sub-folder");
        runTask(initializeStorageStore());

        QCOMPARE(readStorageValue(QStringLiteral("account_7_chat_12")).value(), history("A"));
        QCOMPARE(readStorageValue(QStringLiteral("account_8_chat_1")).value(), history("only in its file"));
        QCOMPARE(readStorageValue(QStringLiteral("account_9_chat_1")).value(), QStringLiteral("C"));
        QCOMPARE(readStorageValue(QStringLiteral("one")).value(), QStringLiteral("1"));
        QCOMPARE(readStorageValue(QStringLiteral("nothing")).value(), QString());
        QVERIFY(!readStorageValue(QStringLiteral("account_3_chat_3")));
        QVERIFY(!readStorageValue(QStringLiteral("account_4_chat_4")));
        // A chat-file copy is read only for chat keys; other keys see the plain entry.
        QCOMPARE(readStorageValue(QStringLiteral("chat_file:account_7_chat_12")).value(), history("A"));

        // Each key once: the plain keys in the file's order, then the histories held
        // only by their chat files.
        QCOMPARE(storageKeys(), QStringList({"one", "nothing", "account_9_chat_1", "account_5_chat_5",
                                             "account_7_chat_12", "account_8_chat_1"}));

        // The load moved every value into a file of its own as a JSON string and deleted
        // the old file. The old copy of a history whose chat file is in use stays its
        // fallback until the chat file is written again.
        QVERIFY(!box.fileBytes(QStringLiteral("storage.json")));
        Json moved = {{"one", "1"}, {"nothing", ""}, {"account_9_chat_1", "C"}, {"account_5_chat_5", "D"}};
        moved["account_7_chat_12"] = toStd(history("B"));
        QCOMPARE(StoreSandbox::entriesText(box.storedEntries()), StoreSandbox::entriesText(moved));
        QCOMPARE(*box.valueFileBytes(QStringLiteral("one")), QByteArray("{\"one\":\"1\"}"));
        runTask(writeStorageValue(QStringLiteral("account_7_chat_12"), history("A2")));
        moved.erase("account_7_chat_12");
        QCOMPARE(StoreSandbox::entriesText(box.storedEntries()), StoreSandbox::entriesText(moved));
        QVERIFY(box.fileNames().filter(QStringLiteral(".corrupt-")).isEmpty());
        // The empty chat file is damage (an empty history is "[]"): it alone is kept aside.
        const QStringList aside = box.fileNames(QStringLiteral("chats")).filter(QStringLiteral(".corrupt-"));
        QCOMPARE(aside.size(), 1);
        QVERIFY(aside.first().startsWith(QStringLiteral("account_9_chat_1.json.corrupt-")));
    }

    // Every value is stored as a JSON string: a member of any other type is damage, never
    // a text made up from it. The key reads as absent (so its reader's fallback applies),
    // the old file is kept aside whole, and the other keys move as they are.
    void membersThatAreNoTextAreDamage_data()
    {
        QTest::addColumn<QByteArray>("member");
        QTest::newRow("number") << QByteArray("5");
        QTest::newRow("null") << QByteArray("null");
        QTest::newRow("true") << QByteArray("true");
        QTest::newRow("object") << QByteArray("{\"a\":[1]}");
        QTest::newRow("array") << QByteArray("[\"x\"]");
    }

    void membersThatAreNoTextAreDamage()
    {
        QFETCH(QByteArray, member);
        StoreSandbox box;
        const QByteArray main = "{\"auth_token\":" + member + ",\"theme\":\"dark\"}";
        box.putFile(QStringLiteral("storage.json"), main);
        runTask(initializeStorageStore());
        QVERIFY(!readStorageValue(QStringLiteral("auth_token")));
        QCOMPARE(readStorageValue(QStringLiteral("theme")).value(), QStringLiteral("dark"));
        const QStringList aside = box.fileNames().filter(QStringLiteral("storage.json.corrupt-"));
        QCOMPARE(aside.size(), 1);
        QCOMPARE(box.fileBytes(aside.first()).value(), main);
        QVERIFY(!box.fileBytes(QStringLiteral("storage.json")));
        QVERIFY(!box.valueFileBytes(QStringLiteral("auth_token")));
        box.restart();
        runTask(initializeStorageStore());
        QCOMPARE(storageKeys(), QStringList({"theme"}));
    }

    void orderKeepsPlaceAndRewrittenKeysGoLast()
    {
        StoreSandbox box;
        runTask(initializeStorageStore());
        for (const char* key : {"a", "b", "c"})
            runTask(writeStorageValue(QString::fromLatin1(key), QStringLiteral("1")));
        runTask(writeStorageValue(QStringLiteral("a"), QStringLiteral("2")));
        runTask(removeStorageValue(QStringLiteral("b")));
        runTask(writeStorageValue(QStringLiteral("b"), QStringLiteral("3")));
        QCOMPARE(storageKeys(), QStringList({"a", "c", "b"}));
        QCOMPARE(StoreSandbox::entriesText(box.storedEntries()), QStringLiteral("{\"a\":\"2\",\"b\":\"3\",\"c\":\"1\"}"));
    }

    void removedChatKeyStaysGoneAfterRestart()
    {
        StoreSandbox box;
        // The main file still holds an older version's copy of the history.
        box.putFile(QStringLiteral("storage.json"),
                    "{\"account_7_chat_12\":" + dumpJsonBytes(Json(toStd(history("old")))) + "}");
        runTask(initializeStorageStore());
        runTask(writeStorageValue(QStringLiteral("account_7_chat_12"), history("1")));
        runTask(writeStorageValue(QStringLiteral("account_7_chat_12"), history("2")));
        QVERIFY(box.fileBytes(QStringLiteral("chats/account_7_chat_12.json.previous")).has_value());

        runTask(removeStorageValue(QStringLiteral("account_7_chat_12")));
        QVERIFY(!readStorageValue(QStringLiteral("account_7_chat_12")));
        QCOMPARE(box.fileNames(QStringLiteral("chats")), QStringList());
        QVERIFY(!box.storedEntries().contains("account_7_chat_12"));

        box.restart();
        runTask(initializeStorageStore());
        QVERIFY(!readStorageValue(QStringLiteral("account_7_chat_12")));
        QVERIFY(!storageKeys().contains(QStringLiteral("account_7_chat_12")));
    }

    void writeBeforeLoadKeepsStoredEntries()
    {
        StoreSandbox box;
        box.putFile(QStringLiteral("storage.json"), "{\"kept\":\"yes\"}");
        // No explicit load: the write waits for it, so the flush cannot drop "kept".
        runTask(writeStorageValue(QStringLiteral("new"), QStringLiteral("1")));
        QCOMPARE(StoreSandbox::entriesText(box.storedEntries()), QStringLiteral("{\"kept\":\"yes\",\"new\":\"1\"}"));
    }

    void memoryChangesInsideTheCall()
    {
        StoreSandbox box;
        runTask(initializeStorageStore());
        auto write = writeStorageValue(QStringLiteral("k"), QStringLiteral("v"));
        QCOMPARE(readStorageValue(QStringLiteral("k")).value(), QStringLiteral("v"));
        auto chat = writeStorageValue(QStringLiteral("account_1_chat_2"), QStringLiteral("[]"));
        QCOMPARE(readStorageValue(QStringLiteral("account_1_chat_2")).value(), QStringLiteral("[]"));
        auto removal = removeStorageValue(QStringLiteral("k"));
        QVERIFY(!readStorageValue(QStringLiteral("k")));
        runTask(std::move(write));
        runTask(std::move(chat));
        runTask(std::move(removal));
        QCOMPARE(box.fileNames(QStringLiteral("values")), QStringList());
        QCOMPARE(*box.fileBytes(QStringLiteral("chats/account_1_chat_2.json")), QByteArray("[]"));
    }

    void overlappingWritesEndWithTheNewestSnapshot()
    {
        StoreSandbox box;
        runTask(initializeStorageStore());
        std::vector<QCoro::Task<void>> tasks;
        for (int i = 0; i < 40; ++i) {
            tasks.push_back(writeStorageValue(QStringLiteral("n"), QString::number(i)));
            tasks.push_back(writeStorageValue(QStringLiteral("account_1_chat_1"), QString::number(i)));
        }
        tasks.push_back(removeStorageValue(QStringLiteral("account_1_chat_1")));
        tasks.push_back(writeStorageValue(QStringLiteral("account_1_chat_1"), QStringLiteral("last")));
        for (auto& task : tasks)
            runTask(std::move(task));
        QCOMPARE(*box.valueFileBytes(QStringLiteral("n")), QByteArray("{\"n\":\"39\"}"));
        QCOMPARE(*box.fileBytes(QStringLiteral("chats/account_1_chat_1.json")), QByteArray("last"));
        // Only the files themselves (and a history's previous version) remain: no
        // temporary file is left behind.
        QCOMPARE(box.fileNames(), QStringList());
        QCOMPARE(box.fileNames(QStringLiteral("values")), QStringList({"n.json"}));
        QStringList chats = box.fileNames(QStringLiteral("chats"));
        chats.removeAll(QStringLiteral("account_1_chat_1.json.previous"));
        QCOMPARE(chats, QStringList({"account_1_chat_1.json"}));
    }

    // Keys of every shape get a file of their own: none collide, even on a file system
    // that ignores case, every name stays short, and each value reads back after a restart.
    void everyKeyGetsAFileOfItsOwn()
    {
        StoreSandbox box;
        runTask(initializeStorageStore());
        QStringList keys = {"theme", "Theme", "THEME", "a:b", "a/b", "a\\b", "..", ".", "con", "CON", "lpt1", "aux.x",
                            "%41", "%%", "中文设置", " trailing ", "", QString(400, u'k'), QString(400, u'k') + u'2',
                            QStringLiteral("emoji 😀")};
        QRandomGenerator random(20261215);
        for (int i = 0; i < 40; ++i) {
            QString key;
            for (int n = random.bounded(1, 12); n > 0; --n)
                key += QChar(static_cast<char16_t>(random.bounded(0x20, 0x7f)));
            keys.append(key);
        }
        keys.removeDuplicates();
        for (int i = 0; i < keys.size(); ++i)
            runTask(writeStorageValue(keys[i], QString::number(i)));

        QSet<QString> folded;
        for (const QString& name : box.fileNames(QStringLiteral("values"))) {
            QVERIFY2(name.size() <= 160, qPrintable(name));
            folded.insert(name.toLower());
        }
        QCOMPARE(folded.size(), keys.size());

        box.restart();
        runTask(initializeStorageStore());
        for (int i = 0; i < keys.size(); ++i)
            QCOMPARE(readStorageValue(keys[i]), std::optional<QString>(QString::number(i)));
        QCOMPARE(storageKeys().size(), keys.size());
    }

    // When an entry of the older single file cannot move into its own file, the old file
    // stays whole; a key removed meanwhile is also removed from it, so it never comes back,
    // and a later start finishes the move.
    void unfinishedMoveOutOfTheOldFileLosesNothing()
    {
        StoreSandbox box;
        box.putFile(QStringLiteral("storage.json"), "{\"a\":\"1\",\"b\":\"2\",\"c\":\"3\"}");
        // A folder where the file of "b" belongs.
        QVERIFY(QDir().mkpath(box.filePath(QStringLiteral("values/b.json"))));
        runTask(initializeStorageStore());
        QVERIFY(box.fileBytes(QStringLiteral("storage.json")));
        QCOMPARE(*box.valueFileBytes(QStringLiteral("a")), QByteArray("{\"a\":\"1\"}"));
        runTask(writeStorageValue(QStringLiteral("c"), QStringLiteral("4")));
        runTask(removeStorageValue(QStringLiteral("a")));
        QCOMPARE(*box.fileBytes(QStringLiteral("storage.json")), QByteArray("{\"b\":\"2\",\"c\":\"4\"}"));

        box.restart();
        runTask(initializeStorageStore());
        QCOMPARE(storageKeys(), QStringList({"b", "c"}));
        QCOMPARE(readStorageValue(QStringLiteral("b")).value(), QStringLiteral("2"));
        QCOMPARE(readStorageValue(QStringLiteral("c")).value(), QStringLiteral("4"));

        QVERIFY(QDir(box.filePath(QStringLiteral("values/b.json"))).removeRecursively());
        box.restart();
        runTask(initializeStorageStore());
        QVERIFY(!box.fileBytes(QStringLiteral("storage.json")));
        QCOMPARE(StoreSandbox::entriesText(box.storedEntries()), QStringLiteral("{\"b\":\"2\",\"c\":\"4\"}"));
    }

    // Removing a key of an older version's "storage.json" that could not move out whole
    // rewrites that file; its text, its hash and the marker are made on the file-work
    // pool, so the UI thread pays the same whether the file holds 100 KB or 4 MB.
    void aRewriteOfAnOlderFileCostsTheUiThreadTheSameAtAnySize()
    {
        StoreSandbox box;
        std::atomic<int> encodes = 0;
        std::atomic<int> encodesOnUiThread = 0;
        korvel::testing::setMainFileEncodeHook([&] {
            ++encodes;
            if (QThread::currentThread() == QCoreApplication::instance()->thread())
                ++encodesOnUiThread;
        });
        const auto unhook = qScopeGuard([] { korvel::testing::setMainFileEncodeHook({}); });
        qsizetype opened = -1;
        int removed = 0;
        // Opens an older version's store of `bytes` (a folder where the file of "b" belongs
        // keeps "storage.json"), unless it is the one open, and removes one small key.
        const auto removeOne = [&](qsizetype bytes) {
            if (opened != bytes) {
                QDir(box.folder()).removeRecursively();
                Json main = Json::object();
                main["b"] = "2";
                for (int i = 0; i < 8; ++i)
                    main["big" + std::to_string(i)] = toStd(QString(static_cast<int>(bytes / 8 / 3), u'长'));
                for (int i = 0; i < 16; ++i)
                    main["r" + std::to_string(i)] = "1";
                box.putFile(QStringLiteral("storage.json"), dumpJsonBytes(main));
                box.putFile(QStringLiteral("values/b.json/keep"), "x");
                box.restart();
                runTask(initializeStorageStore(), 120000);
                opened = bytes;
                removed = 0;
            }
            const QString key = QStringLiteral("r%1").arg(removed++);
            const double before = korvel::testing::threadCpuMs();
            runTask(removeStorageValue(key), 120000);
            return korvel::testing::threadCpuMs() - before;
        };
        const auto best = korvel::testing::bestCosts([&] { return removeOne(100 << 10); },
                                                     [&] { return removeOne(4 << 20); }, 2.0, 4.0, 3, 4);
        QVERIFY2(best.larger <= 2.0 * best.smaller + 4.0,
                 qPrintable(QStringLiteral("UI thread: %1 ms per removal at 100 KB, %2 ms at 4 MB")
                                .arg(best.smaller)
                                .arg(best.larger)));
        QVERIFY(encodes > 0);
        QCOMPARE(encodesOnUiThread.load(), 0);
        // The rewritten file holds what is left, and the next start takes it as this
        // version's own: the removed keys stay removed.
        const Json main = parseJson(box.fileBytes(QStringLiteral("storage.json")).value()).value();
        QVERIFY(!main.contains("r" + std::to_string(removed - 1)));
        QVERIFY(main.contains("r" + std::to_string(removed)));
        QCOMPARE(main["big0"].get<std::string>().size(), std::size_t((4 << 20) / 8 / 3 * 3));
        box.restart();
        runTask(initializeStorageStore(), 120000);
        QVERIFY(!readStorageValue(QStringLiteral("r%1").arg(removed - 1)));
        QCOMPARE(readStorageValue(QStringLiteral("r%1").arg(removed)).value(), QStringLiteral("1"));
    }

    // The load only checks a history's file; its bytes are read when the key first is. A
    // file that went away by then gives way to the older copy of the single file; one
    // that became unreadable is never written over.
    void historyReadAfterTheLoadFromItsFile()
    {
        StoreSandbox box;
        box.putFile(QStringLiteral("storage.json"),
                    "{\"account_7_chat_1\":" + dumpJsonBytes(Json(toStd(history("old")))) + "}");
        for (const char* name : {"chats/account_7_chat_1.json", "chats/account_7_chat_2.json", "chats/account_7_chat_3.json"})
            box.putFile(QString::fromLatin1(name), history(QString::fromLatin1(name)).toUtf8());
        runTask(initializeStorageStore());
        QCOMPARE(storageKeys(), QStringList({"account_7_chat_1", "account_7_chat_2", "account_7_chat_3"}));

        QVERIFY(QFile::remove(box.filePath(QStringLiteral("chats/account_7_chat_1.json"))));
        QCOMPARE(readStorageValue(QStringLiteral("account_7_chat_1")).value(), history("old"));
        QVERIFY(QFile::remove(box.filePath(QStringLiteral("chats/account_7_chat_2.json"))));
        QVERIFY(!readStorageValue(QStringLiteral("account_7_chat_2")));
        QCOMPARE(readStorageValue(QStringLiteral("account_7_chat_3")).value(), history("chats/account_7_chat_3.json"));

        // Unreadable: a folder took its place.
        runTask(writeStorageValue(QStringLiteral("account_7_chat_2"), history("new")));
        box.restart();
        runTask(initializeStorageStore());
        QVERIFY(QFile::remove(box.filePath(QStringLiteral("chats/account_7_chat_2.json"))));
        QVERIFY(QDir().mkpath(box.filePath(QStringLiteral("chats/account_7_chat_2.json/inside"))));
        QVERIFY(!readStorageValue(QStringLiteral("account_7_chat_2")));
        QVERIFY(!errorOf(writeStorageValue(QStringLiteral("account_7_chat_2"), history("newer"))).isEmpty());
        QVERIFY(QFileInfo(box.filePath(QStringLiteral("chats/account_7_chat_2.json/inside"))).isDir());
    }

    // A key's own file reads back exactly what was written, in every form JSON allows for
    // its text (escapes of every kind, surrogate pairs, spacing); a file that no JSON
    // reader takes is kept aside.
    void valueFilesReadEveryFormOfTheirText()
    {
        StoreSandbox box;
        QRandomGenerator random(20261216);
        static const char32_t specials[] = {0, 1, 0x1f, '"', '\\', '/', 0x7f, 0xe9, 0x4f60, 0xfffd, 0x1f600, 0x10ffff};
        QStringList texts = {QString(), QStringLiteral("plain")};
        for (int i = 0; i < 60; ++i) {
            QString text;
            for (int n = random.bounded(0, 40); n > 0; --n) {
                const char32_t c = random.bounded(3) == 0 ? specials[random.bounded(static_cast<int>(std::size(specials)))]
                                                          : char32_t(random.bounded(0x20, 0x7f));
                text += QString::fromUcs4(&c, 1);
            }
            texts.append(text);
        }
        const QStringList forms = {"compact", "ascii", "slashes", "spaced"};
        for (int i = 0; i < texts.size(); ++i) {
            const std::string key = "k" + std::to_string(i);
            const Json entry = {{key, toStd(texts[i])}};
            const QString form = forms[i % forms.size()];
            std::string bytes = form == QStringLiteral("ascii") ? entry.dump(-1, ' ', true) : entry.dump();
            if (form == QStringLiteral("slashes")) {
                for (std::size_t at = bytes.find('/'); at != std::string::npos; at = bytes.find('/', at + 2))
                    bytes.replace(at, 1, "\\/");
            } else if (form == QStringLiteral("spaced")) {
                bytes = entry.dump(2);
            }
            box.putFile(QStringLiteral("values/%1.json").arg(fromStd(key)), QByteArray::fromStdString(bytes));
        }
        const QList<QByteArray> broken = {"{\"b0\":\"\\ud800\"}", "{\"b1\":\"\\udc00\\ud800\"}", "{\"b2\":\"\\u12\"}",
                                          "{\"b3\":\"\\x\"}", "{\"b4\":\"\xc3\x28\"}", "{\"b5\":\"a\tb\"}",
                                          "{\"b6\":\"a\"", "{\"b7\":\"a\"}}"};
        for (int i = 0; i < broken.size(); ++i)
            box.putFile(QStringLiteral("values/b%1.json").arg(i), broken[i]);

        runTask(initializeStorageStore());
        for (int i = 0; i < texts.size(); ++i)
            QCOMPARE(readStorageValue(QStringLiteral("k%1").arg(i)), std::optional<QString>(texts[i]));
        for (int i = 0; i < broken.size(); ++i)
            QVERIFY2(!readStorageValue(QStringLiteral("b%1").arg(i)), broken[i].constData());
        QCOMPARE(box.fileNames(QStringLiteral("values")).filter(QStringLiteral(".corrupt-")).size(), broken.size());
    }

    void unreadableFilesAreMovedAside_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("main file not JSON") << "storage.json" << QByteArray("{\"a\":\"1\",");
        QTest::newRow("main file an array") << "storage.json" << QByteArray("[1,2]");
        QTest::newRow("main file bad UTF-8") << "storage.json" << QByteArray("{\"a\":\"\xff\"}");
        QTest::newRow("chat file bad UTF-8") << "chats/account_7_chat_1.json" << QByteArray("[\"\xc3\x28\"]");
        QTest::newRow("value file torn") << "values/x.json" << QByteArray("{\"x\":\"1");
        QTest::newRow("value file empty") << "values/x.json" << QByteArray();
        QTest::newRow("value file an array") << "values/x.json" << QByteArray("[\"x\"]");
        QTest::newRow("value file without members") << "values/x.json" << QByteArray("{}");
        // Intact JSON that is not this file's entry: a bit flip in the key, a member too many.
        QTest::newRow("value file names another key") << "values/x.json" << QByteArray("{\"y\":\"1\"}");
        QTest::newRow("value file key one bit off") << "values/x.json" << QByteArray("{\"X\":\"1\"}");
        QTest::newRow("value file with an extra member") << "values/x.json" << QByteArray("{\"x\":\"1\",\"y\":\"2\"}");
        QTest::newRow("value file of a number") << "values/x.json" << QByteArray("{\"x\":5}");
        QTest::newRow("value file of null") << "values/x.json" << QByteArray("{\"x\":null}");
        QTest::newRow("value file of an object") << "values/x.json" << QByteArray("{\"x\":{\"x\":\"1\"}}");
    }

    void unreadableFilesAreMovedAside()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, bytes);
        StoreSandbox box;
        box.putFile(file, bytes);
        runTask(initializeStorageStore());
        QCOMPARE(storageKeys(), QStringList());
        runTask(writeStorageValue(QStringLiteral("account_7_chat_1"), QStringLiteral("[]")));
        runTask(writeStorageValue(QStringLiteral("x"), QStringLiteral("1")));

        const QFileInfo info(box.filePath(file));
        const QStringList aside = QDir(info.path()).entryList({info.fileName() + QStringLiteral(".corrupt-*")});
        QCOMPARE(aside.size(), 1);
        QCOMPARE(*box.fileBytes(QFileInfo(file).path() + u'/' + aside.first()), bytes);
        // The old single file is not written again; the others are replaced.
        if (file == QStringLiteral("storage.json"))
            QVERIFY(!box.fileBytes(file));
        else
            QVERIFY(parseJson(*box.fileBytes(file)).has_value());

        // The kept copy is never loaded again.
        box.restart();
        runTask(initializeStorageStore());
        QCOMPARE(storageKeys(), QStringList({"x", "account_7_chat_1"}));
    }

    void failedWriteReportsTheErrorAndKeepsMemory()
    {
        StoreSandbox box;
        runTask(initializeStorageStore());
        // A file where the storage folder belongs makes every write fail.
        QDir().mkpath(QFileInfo(box.folder()).path());
        QFile blocker(box.folder());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        for (const QString& key : {QStringLiteral("k"), QStringLiteral("account_1_chat_1")}) {
            bool failed = false;
            try {
                runTask(writeStorageValue(key, QStringLiteral("secret-value")));
            } catch (const ApiError& e) {
                failed = true;
                QVERIFY(!e.message().contains(QStringLiteral("secret-value")));
            }
            QVERIFY(failed);
            QCOMPARE(readStorageValue(key).value(), QStringLiteral("secret-value"));
        }
        bool fontFailed = false;
        try {
            runTask(writeCachedFontBytes(QStringLiteral("love_romance"), "bytes"));
        } catch (const ApiError&) {
            fontFailed = true;
        }
        QVERIFY(fontFailed);
    }

    // The sweep at open does not walk the image cache (tens of thousands of files, which
    // the image loader writes owner-only itself): only its folder is made owner-only, and
    // nobody else can reach into that.
    void openSweepsTheImageCacheFolderOnly()
    {
#ifdef Q_OS_WIN
        QSKIP("POSIX modes only");
#endif
        StoreSandbox box;
        const auto loose = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                           | QFileDevice::ReadOther;
        const auto looseFolder = loose | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
        const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                            | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        box.putFile(QStringLiteral("image_cache/0123abcd.img"), "picture");
        box.putFile(QStringLiteral("values/auth_token.json"), "{\"auth_token\":\"old\"}");
        QVERIFY(QFile::setPermissions(box.filePath(QStringLiteral("image_cache/0123abcd.img")), loose));
        QVERIFY(QFile::setPermissions(box.filePath(QStringLiteral("values/auth_token.json")), loose));
        QVERIFY(QFile::setPermissions(box.filePath(QStringLiteral("image_cache")), looseFolder));

        runTask(initializeStorageStore());
        const auto othersOf = [&](const char* name) {
            return (QFileInfo(box.filePath(QString::fromLatin1(name))).permissions() & others).toInt();
        };
        QCOMPARE(othersOf("image_cache/0123abcd.img"), (QFileDevice::ReadGroup | QFileDevice::ReadOther).toInt());
        QCOMPARE(othersOf("image_cache"), 0);
        QCOMPARE(othersOf("values/auth_token.json"), 0);
        QCOMPARE(othersOf(""), 0);
    }

    // Owner-only modes for what the store creates, and also for its folders and files
    // that already exist with looser modes, the ones it keeps aside included.
    void filesAndFoldersAreOwnerOnly()
    {
#ifdef Q_OS_WIN
        QSKIP("POSIX modes only");
#endif
        StoreSandbox box;
        const auto loose = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                           | QFileDevice::ReadOther;
        const auto looseFolder = loose | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
        const QStringList files = {"values/auth_token.json", "storage.json.corrupt-20260101T000000000Z",
                                   "chats/account_1_chat_1.json", "chats/account_1_chat_1.json.previous",
                                   "chats/account_2_chat_2.json", "fonts/han_yi_kai_ti_jian.bin",
                                   "chats/account_4_chat_4.json", "chats/account_4_chat_4.json.previous",
                                   "notes.txt"};
        for (const QString& name : files) {
            const bool bad = name.contains(QStringLiteral("chat_2")) || name == QStringLiteral("notes.txt");
            const QByteArray bytes = name.startsWith(QStringLiteral("values/")) ? QByteArray("{\"auth_token\":\"old\"}")
                                     : name.startsWith(QStringLiteral("chats/")) && !bad ? history("h").toUtf8()
                                                                                          : QByteArray("{}");
            box.putFile(name, bytes);
            QVERIFY(QFile::setPermissions(box.filePath(name), loose));
        }
        QVERIFY(QDir().mkpath(box.filePath(QStringLiteral("fonts"))));
        for (const char* folder : {"", "chats", "fonts", "values"})
            QVERIFY(QFile::setPermissions(box.filePath(QString::fromLatin1(folder)), looseFolder));

        const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                            | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        const auto everyEntryIsOwnerOnly = [&]() -> QString {
            QDirIterator all(box.folder(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                             QDirIterator::Subdirectories);
            while (all.hasNext()) {
                const QFileInfo info(all.next());
                if ((info.permissions() & others) != 0)
                    return info.filePath();
            }
            return {};
        };

        // At open already, before anything is written: every file, whether the store uses
        // it or not (a previous version that is not needed, a file it does not know).
        runTask(initializeStorageStore());
        QCOMPARE(everyEntryIsOwnerOnly(), QString());
        runTask(writeStorageValue(QStringLiteral("auth_token"), QStringLiteral("t")));
        runTask(writeStorageValue(QStringLiteral("account_1_chat_1"), QStringLiteral("[]")));
        runTask(writeStorageValue(QStringLiteral("account_3_chat_3"), QStringLiteral("[]")));
        runTask(writeCachedFontBytes(QStringLiteral("love_romance"), "font"));
        QVERIFY(!box.fileNames(QStringLiteral("chats")).filter(QStringLiteral("account_2_chat_2.json.corrupt-")).isEmpty());

        QDirIterator it(box.folder(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        QStringList checked;
        QVERIFY((QFileInfo(box.folder()).permissions() & others) == 0);
        while (it.hasNext()) {
            const QFileInfo info(it.next());
            checked.append(QDir(box.folder()).relativeFilePath(info.filePath()));
            QVERIFY2((info.permissions() & others) == 0, qPrintable(info.filePath()));
        }
        for (const QString& name :
             files.mid(0, 4) + QStringList({"chats", "fonts", "values", "fonts/love_romance.bin", "fonts/han_yi_kai_ti_jian.bin"}))
            QVERIFY2(checked.contains(name), qPrintable(name));
    }

    // A settings write costs the settings, not the histories nor the other plain values
    // (a home snapshot with its recent chats, a guest's history); replacing a history
    // keeps the version it replaces beside it, by rename, without writing it again.
    void aWriteCostsOnlyItsOwnKey()
    {
        StoreSandbox box;
        runTask(initializeStorageStore());
        const QString big(50000, u'x');
        for (int i = 1; i <= 3; ++i) {
            runTask(writeStorageValue(QStringLiteral("account_7_chat_%1").arg(i), history(big + QString::number(i))));
            runTask(writeStorageValue(QStringLiteral("account_guest_chat_%1").arg(i), big));
        }
        runTask(writeStorageValue(QStringLiteral("account_7_home_snapshot"), big));
        for (const QString theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
            const quint64 before = store::bytesWrittenSoFar();
            runTask(writeStorageValue(QStringLiteral("theme"), theme));
            const QByteArray own = "{\"theme\":\"" + theme.toUtf8() + "\"}";
            QCOMPARE(*box.valueFileBytes(QStringLiteral("theme")), own);
            QCOMPARE(store::bytesWrittenSoFar() - before, quint64(own.size()));
        }
        box.restart();
        runTask(initializeStorageStore());
        QCOMPARE(readStorageValue(QStringLiteral("theme")).value(), QStringLiteral("light"));
        QCOMPARE(readStorageValue(QStringLiteral("account_guest_chat_2")).value(), big);

        const QString chat = QStringLiteral("chats/account_7_chat_1.json");
        const quint64 before = store::bytesWrittenSoFar();
        runTask(writeStorageValue(QStringLiteral("account_7_chat_1"), QStringLiteral("v2")));
        QCOMPARE(store::bytesWrittenSoFar() - before, quint64(2));
        QCOMPARE(*box.fileBytes(chat), QByteArray("v2"));
        QCOMPARE(*box.fileBytes(chat + ".previous"), history(big + u'1').toUtf8());
        runTask(writeStorageValue(QStringLiteral("account_7_chat_1"), QStringLiteral("v3")));
        QCOMPARE(*box.fileBytes(chat + ".previous"), QByteArray("v2"));
    }

    // Two writers replacing one file and keeping its previous version at once (two
    // clients on one store did): a file that the other writer took away between the check
    // and the rename must not fail the write.
    void concurrentReplacementsKeepingThePreviousVersionNeverFail()
    {
        StoreSandbox box;
        const QString path = box.filePath(QStringLiteral("chats/account_1_chat_1.json"));
        QStringList errors;
        QMutex mutex;
        const auto writer = [&](char fill) {
            for (int i = 0; i < 400; ++i) {
                const QString error = store::writeFileAtomically(path, QByteArray(64, fill), true);
                if (!error.isEmpty()) {
                    QMutexLocker locker(&mutex);
                    errors.append(error);
                }
            }
        };
        std::unique_ptr<QThread> first(QThread::create(writer, 'a'));
        std::unique_ptr<QThread> second(QThread::create(writer, 'b'));
        first->start();
        second->start();
        QVERIFY(first->wait(120000) && second->wait(120000));
        QVERIFY2(errors.isEmpty(), qPrintable(errors.value(0)));
        const QByteArray last = box.fileBytes(QStringLiteral("chats/account_1_chat_1.json")).value();
        QVERIFY(last == QByteArray(64, 'a') || last == QByteArray(64, 'b'));
    }

    // Every step that changes a folder's entries (a replaced file, a kept previous version,
    // a removal, a damaged file kept aside, the move of an older version's single file) is
    // followed by a flush of that folder, so the change survives a power cut; the move
    // flushes its files once for the lot, not once per key.
    void everyRenameIsFollowedByAFlushOfItsFolder()
    {
        StoreSandbox box;
        Json main = Json::object();
        for (int i = 0; i < 40; ++i)
            main["k" + std::to_string(i)] = "v";
        box.putFile(QStringLiteral("storage.json"), dumpJsonBytes(main));
        box.putFile(QStringLiteral("values/damaged.json"), "{\"damaged\":");
        FileCallRecorder recorder;
        runTask(initializeStorageStore());
        QList<FileCallRecorder::Call> calls = recorder.take();
        QCOMPARE(FileCallRecorder::unsyncedFolderChange(calls), QString());
        // The 40 files of the lot; the marker is written on its own (and committed).
        QCOMPARE(FileCallRecorder::count(calls, "write") - FileCallRecorder::count(calls, "commit"), 40);
        // The 40 files and the folder: one flush of the files, one of their folder; the
        // marker's own write (flushed on its own); the single file's removal.
        QCOMPARE(FileCallRecorder::count(calls, "sync-all") + FileCallRecorder::count(calls, "sync-file")
                     - FileCallRecorder::count(calls, "commit"),
#ifdef Q_OS_LINUX
                 1);
#else
                 40);
#endif
        QVERIFY(!box.fileBytes(QStringLiteral("storage.json")));

        const QString chat = QStringLiteral("account_7_chat_1");
        for (const QString& text : {history("one"), history("two")}) {
            runTask(writeStorageValue(chat, text));
            calls = recorder.take();
            QCOMPARE(FileCallRecorder::count(calls, "commit"), 1);
            QCOMPARE(FileCallRecorder::unsyncedFolderChange(calls), QString());
        }
        runTask(writeStorageValue(QStringLiteral("k1"), QStringLiteral("w")));
        calls = recorder.take();
        QCOMPARE(FileCallRecorder::count(calls, "commit"), 1);
        QCOMPARE(FileCallRecorder::unsyncedFolderChange(calls), QString());
        for (const QString& key : {chat, QStringLiteral("k2")}) {
            runTask(removeStorageValue(key));
            calls = recorder.take();
            QVERIFY(FileCallRecorder::count(calls, "remove") >= 1);
            QCOMPARE(FileCallRecorder::unsyncedFolderChange(calls), QString());
        }
    }

    // The move out of an older version's single file, killed at random moments (twice in
    // a row): the next start finishes it, every value arrives whole, nothing is kept
    // aside and no temporary file is left.
    void killedMoveFinishesAtTheNextStart()
    {
#ifdef Q_OS_WIN
        QSKIP("SIGKILL is POSIX");
#else
        QRandomGenerator random(20261216);
        const QByteArray single = oldSingleFile();
        const auto startMover = [](QProcess& child) {
            child.setProgram(QCoreApplication::applicationFilePath());
            child.setArguments({QString::fromLatin1(kMoverMode)});
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start();
            return child.waitForStarted(5000) && child.waitForReadyRead(20000);
        };
        // How long one move takes here, unhurried.
        qint64 moveMs = 0;
        {
            StoreSandbox box;
            box.putFile(QStringLiteral("storage.json"), single);
            QProcess child;
            QVERIFY(startMover(child));
            QElapsedTimer timer;
            timer.start();
            QVERIFY(child.waitForFinished(120000));
            moveMs = std::max<qint64>(timer.elapsed(), 1);
            QCOMPARE(box.fileNames(QStringLiteral("values")).size(), kMovedKeys);
        }
        for (int round = 0; round < 8; ++round) {
            StoreSandbox box;
            box.putFile(QStringLiteral("storage.json"), single);
            for (int kill = 0; kill < 2; ++kill) {
                QProcess child;
                QVERIFY(startMover(child));
                QTest::qWait(static_cast<int>(random.bounded(moveMs + 1)));
                // A child that already ended has no id any more (and 0 would mean this
                // process group).
                if (const qint64 pid = child.processId(); pid > 0)
                    ::kill(static_cast<pid_t>(pid), SIGKILL);
                QVERIFY(child.state() == QProcess::NotRunning || child.waitForFinished(5000));
            }
            runTask(initializeStorageStore());
            QCOMPARE(storageKeys().size(), kMovedKeys);
            for (int i = 0; i < kMovedKeys; i += 37)
                QCOMPARE(readStorageValue(QStringLiteral("key_%1").arg(i)).value(), movedValue(i));
            QVERIFY(!box.fileBytes(QStringLiteral("storage.json")));
            QCOMPARE(box.fileNames(), QStringList({QStringLiteral("storage.json.moved")}));
            const QStringList values = box.fileNames(QStringLiteral("values"));
            QCOMPARE(values.size(), kMovedKeys);
            QVERIFY(values.filter(QRegularExpression(QStringLiteral("\\.json$"))).size() == kMovedKeys);
            box.restart();
        }
#endif
    }

    // An older version run after the move writes "storage.json" again. Coming back, the
    // newer side wins where the older version read something: what it changed, added or
    // removed from what it read (a sign-out) stays so, and keys that only this version
    // knows stay. A "storage.json" this version itself left (a move that could not finish)
    // is older than the own files written after it.
    void olderVersionRunAfterTheMoveIsNotUndone()
    {
        StoreSandbox box;
        box.putFile(QStringLiteral("storage.json"),
                    "{\"auth_token\":\"old\",\"theme\":\"pink\",\"font\":\"a\"}");
        runTask(initializeStorageStore());
        runTask(writeStorageValue(QStringLiteral("only_new"), QStringLiteral("1")));
        QVERIFY(!box.fileBytes(QStringLiteral("storage.json")));

        // The older version found no file: it set a theme, a font and a key of its own; the
        // token it never saw stays.
        box.putFile(QStringLiteral("storage.json"), "{\"theme\":\"dark\",\"font\":\"a\",\"older\":\"x\"}");
        box.restart();
        runTask(initializeStorageStore());
        QCOMPARE(readStorageValue(QStringLiteral("auth_token")).value(), QStringLiteral("old"));
        QCOMPARE(readStorageValue(QStringLiteral("theme")).value(), QStringLiteral("dark"));
        QCOMPARE(readStorageValue(QStringLiteral("older")).value(), QStringLiteral("x"));
        QCOMPARE(readStorageValue(QStringLiteral("only_new")).value(), QStringLiteral("1"));
        QVERIFY(!box.fileBytes(QStringLiteral("storage.json")));
        box.restart();
        runTask(initializeStorageStore());
        QCOMPARE(readStorageValue(QStringLiteral("auth_token")).value(), QStringLiteral("old"));
        QCOMPARE(readStorageValue(QStringLiteral("theme")).value(), QStringLiteral("dark"));

        // The other order: the move cannot finish ("b" has a folder in its place), this
        // version then writes and removes keys; its own "storage.json" never wins.
        StoreSandbox other;
        other.putFile(QStringLiteral("storage.json"), "{\"a\":\"1\",\"b\":\"2\",\"c\":\"3\",\"d\":\"4\"}");
        QVERIFY(QDir().mkpath(other.filePath(QStringLiteral("values/b.json"))));
        runTask(initializeStorageStore());
        runTask(writeStorageValue(QStringLiteral("a"), QStringLiteral("new")));
        runTask(removeStorageValue(QStringLiteral("d")));
        QVERIFY(other.fileBytes(QStringLiteral("storage.json")));
        for (int start = 0; start < 2; ++start) {
            other.restart();
            runTask(initializeStorageStore());
            QCOMPARE(readStorageValue(QStringLiteral("a")).value(), QStringLiteral("new"));
            QCOMPARE(readStorageValue(QStringLiteral("c")).value(), QStringLiteral("3"));
            QVERIFY(!readStorageValue(QStringLiteral("d")));
        }
        // An older version then removes "c" from that file: gone here too.
        other.putFile(QStringLiteral("storage.json"), "{\"a\":\"1\",\"b\":\"2\"}");
        other.restart();
        runTask(initializeStorageStore());
        QVERIFY(!readStorageValue(QStringLiteral("c")));
        QCOMPARE(readStorageValue(QStringLiteral("a")).value(), QStringLiteral("1"));
        // This version saves "a" again; an older version then adds a key and leaves "a" as
        // it read it: the value saved since stays.
        runTask(writeStorageValue(QStringLiteral("a"), QStringLiteral("saved since")));
        other.putFile(QStringLiteral("storage.json"), "{\"a\":\"1\",\"b\":\"2\",\"e\":\"5\"}");
        other.restart();
        runTask(initializeStorageStore());
        QCOMPARE(readStorageValue(QStringLiteral("a")).value(), QStringLiteral("saved since"));
        QCOMPARE(readStorageValue(QStringLiteral("e")).value(), QStringLiteral("5"));
    }

    // Histories are read when first asked for: a chat file that was damaged since the load
    // (emptied, cut short) is checked then as at the load. It is kept aside and its newest
    // good copy used: its previous version, else the copy of the old single file (also
    // while the move out of that file has not finished).
    void chatFileDamagedAfterTheLoadFallsBackToTheNewestGoodCopy_data()
    {
        QTest::addColumn<QByteArray>("damage");
        QTest::addColumn<QString>("fallback");
        const QByteArray cut = history("cut").toUtf8().chopped(9);
        for (const auto& [name, bytes] : {std::pair{"emptied", QByteArray()}, std::pair{"cut short", cut},
                                          std::pair{"null", QByteArray("null")}}) {
            for (const char* fallback : {"previous", "single file", "single file, move unfinished", "none"})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QString::fromLatin1(name), QString::fromLatin1(fallback))))
                    << bytes << QString::fromLatin1(fallback);
        }
    }

    void chatFileDamagedAfterTheLoadFallsBackToTheNewestGoodCopy()
    {
        QFETCH(QByteArray, damage);
        QFETCH(QString, fallback);
        StoreSandbox box;
        const QString key = QStringLiteral("account_7_chat_5");
        const QString file = QStringLiteral("chats/account_7_chat_5.json");
        box.putFile(file, history("current").toUtf8());
        if (fallback == QStringLiteral("previous"))
            box.putFile(file + ".previous", history("previous").toUtf8());
        if (fallback.startsWith(QStringLiteral("single file")))
            box.putFile(QStringLiteral("storage.json"),
                        "{\"account_7_chat_5\":" + dumpJsonBytes(Json(toStd(history("single")))) + ",\"b\":\"2\"}");
        if (fallback.endsWith(QStringLiteral("unfinished")))
            QVERIFY(QDir().mkpath(box.filePath(QStringLiteral("values/b.json"))));
        runTask(initializeStorageStore());
        QCOMPARE(storageKeys().contains(key), true);
        box.putFile(file, damage);

        const QString expected = fallback == QStringLiteral("previous") ? history("previous")
                                 : fallback == QStringLiteral("none") ? QString()
                                                                      : history("single");
        QCOMPARE(readStorageValue(key).value_or(QString()), expected);
        const QStringList aside = box.fileNames(QStringLiteral("chats")).filter(QStringLiteral("account_7_chat_5.json.corrupt-"));
        QCOMPARE(aside.size(), 1);
        QCOMPARE(box.fileBytes(QStringLiteral("chats/") + aside.first()).value(), damage);

        // A save after it keeps the good copy beside the new file, never an empty one.
        runTask(writeStorageValue(key, history("saved")));
        box.restart();
        runTask(initializeStorageStore());
        QCOMPARE(readStorageValue(key).value(), history("saved"));
        const std::optional<QByteArray> previous = box.fileBytes(file + ".previous");
        if (fallback == QStringLiteral("previous"))
            QCOMPARE(previous.value(), history("previous").toUtf8());
        else
            QVERIFY(!previous || !previous->isEmpty());
    }

    // A folder in place of one of the store's files (the older single file, a key's own
    // file) is kept aside like the other odd entries, with what it holds: the key's writes
    // succeed, and still after a restart.
    void aFolderInPlaceOfAFileIsKeptAside_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::newRow("storage.json") << QStringLiteral("storage.json");
        QTest::newRow("a key's own file") << QStringLiteral("values/auth_bundle.json");
    }
    void aFolderInPlaceOfAFileIsKeptAside()
    {
        QFETCH(QString, entry);
        StoreSandbox box;
        box.putFile(entry + QStringLiteral("/inside"), "kept");
        runTask(initializeStorageStore());
        runTask(writeStorageValue(QStringLiteral("auth_bundle"), QStringLiteral("signed in")));
        QCOMPARE(readStorageValue(QStringLiteral("auth_bundle")).value(), QStringLiteral("signed in"));
        QCOMPARE(*box.valueFileBytes(QStringLiteral("auth_bundle")), QByteArray(R"({"auth_bundle":"signed in"})"));
        const QFileInfo place(box.filePath(entry));
        const QStringList kept = QDir(place.path()).entryList({place.fileName() + QStringLiteral(".corrupt-*")},
                                                               QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(kept.size(), 1);
        const QString keptRelative = QDir(box.folder()).relativeFilePath(place.path() + u'/' + kept.first());
        QCOMPARE(box.fileBytes(keptRelative + QStringLiteral("/inside")).value(), QByteArray("kept"));

        box.restart();
        runTask(initializeStorageStore());
        QCOMPARE(readStorageValue(QStringLiteral("auth_bundle")).value(), QStringLiteral("signed in"));
        runTask(writeStorageValue(QStringLiteral("auth_bundle"), QStringLiteral("again")));
        QCOMPARE(*box.valueFileBytes(QStringLiteral("auth_bundle")), QByteArray(R"({"auth_bundle":"again"})"));
    }

    // A write that fails says which file, in which folder.
    void aFailedWriteNamesItsFile()
    {
        StoreSandbox box;
        runTask(initializeStorageStore());
        store::testing::setWriteFault([](const QString& path) { return path.endsWith(QStringLiteral("/theme.json")) ? EIO : 0; });
        const auto unfault = qScopeGuard([] { store::testing::setWriteFault({}); });
        QString said;
        try {
            runTask(writeStorageValue(QStringLiteral("theme"), QStringLiteral("dark")));
        } catch (const StoreWriteError& e) {
            said = QString::fromUtf8(e.what());
        }
        QVERIFY2(said.contains(QStringLiteral("theme.json")), qPrintable(said));
        QVERIFY2(said.contains(QDir::toNativeSeparators(box.filePath(QStringLiteral("values")))), qPrintable(said));
    }

    // Values a full disk refused are in memory only; the write tried once more at the end
    // lands once there is room, so a restart reads them. Keys written since are not
    // put back to an older value.
    void writesAFullDiskRefusedLandAtTheEnd()
    {
        StoreSandbox box;
        runTask(initializeStorageStore());
        const QString chat = QStringLiteral("account_7_chat_1");
        runTask(writeStorageValue(QStringLiteral("theme"), QStringLiteral("light")));
        runTask(writeStorageValue(chat, history("before")));
        {
            WriteFaultGuard guard;
            store::testing::setWriteFault([](const QString&) { return ENOSPC; });
            for (const auto& [key, value] : {std::pair{QStringLiteral("theme"), QStringLiteral("dark")},
                                             std::pair{chat, history("while full")},
                                             std::pair{QStringLiteral("font"), QStringLiteral("large")},
                                             std::pair{QStringLiteral("later"), QStringLiteral("refused")}})
                QVERIFY(!errorOf(writeStorageValue(key, value)).isEmpty());
        }
        // Written again while running, after the disk had room: that write stands.
        runTask(writeStorageValue(QStringLiteral("later"), QStringLiteral("landed")));
        retryFailedWrites();
        QVERIFY(store::FileWork::current().drain(std::chrono::milliseconds(20000)));
        box.restart();
        runTask(initializeStorageStore());
        QCOMPARE(readStorageValue(QStringLiteral("theme")).value_or(QString()), QStringLiteral("dark"));
        QCOMPARE(readStorageValue(chat).value_or(QString()), history("while full"));
        QCOMPARE(readStorageValue(QStringLiteral("font")).value_or(QString()), QStringLiteral("large"));
        QCOMPARE(readStorageValue(QStringLiteral("later")).value_or(QString()), QStringLiteral("landed"));
        // Nothing is left to try again.
        auto written = std::make_shared<QStringList>();
        auto lock = std::make_shared<QMutex>();
        store::testing::setFileCallLog([written, lock](const QString&, const QString& path, const QString&) {
            const QMutexLocker locked(lock.get());
            written->append(path);
        });
        const auto unlog = qScopeGuard([] { store::testing::setFileCallLog({}); });
        retryFailedWrites();
        QVERIFY(store::FileWork::current().drain(std::chrono::milliseconds(20000)));
        const QMutexLocker locked(lock.get());
        QCOMPARE(*written, QStringList());
    }

    // A chat file that cannot be read (here: a folder in its place) is never deleted,
    // neither when the load found it so nor when it became so later; removing its key only
    // drops the key from memory.
    void removingAChatKeyNeverDeletesAnUnreadableChatFile()
    {
        StoreSandbox box;
        box.putFile(QStringLiteral("chats/account_7_chat_1.json/inside"), "kept");
        box.putFile(QStringLiteral("chats/account_7_chat_2.json"), history("two").toUtf8());
        runTask(initializeStorageStore());
        // Unreadable only after the load.
        QVERIFY(QFile::remove(box.filePath(QStringLiteral("chats/account_7_chat_2.json"))));
        box.putFile(QStringLiteral("chats/account_7_chat_2.json/inside"), "kept");
        QVERIFY(!readStorageValue(QStringLiteral("account_7_chat_2")));

        for (const char* key : {"account_7_chat_1", "account_7_chat_2"}) {
            runTask(removeStorageValue(QString::fromLatin1(key)));
            QVERIFY(!readStorageValue(QString::fromLatin1(key)));
            QCOMPARE(box.fileBytes(QStringLiteral("chats/%1.json/inside").arg(QString::fromLatin1(key))).value(),
                     QByteArray("kept"));
        }
    }

    void historyWhoseFileCannotBeWrittenKeepsAFallbackCopy()
    {
        StoreSandbox box;
        runTask(initializeStorageStore());
        // Put there while the client runs (one found at the load is kept aside).
        box.putFile(QStringLiteral("chats"), "a file where the folder belongs");
        const QString key = QStringLiteral("account_7_chat_1");
        QVERIFY(!errorOf(writeStorageValue(key, history("kept"))).isEmpty());
        QCOMPARE(readStorageValue(key).value(), history("kept"));
        QCOMPARE(StoreSandbox::entriesText(box.storedEntries()),
                 StoreSandbox::entriesText(Json({{toStd(key), toStd(history("kept"))}})));
        box.restart();
        runTask(initializeStorageStore());
        QCOMPARE(readStorageValue(key).value(), history("kept"));

        // The next load kept the file aside; once the chat file is written, the fallback
        // copy goes.
        QCOMPARE(keptAside(box.filePath(QStringLiteral("chats"))).size(), 1);
        runTask(writeStorageValue(key, history("own file")));
        QCOMPARE(box.fileNames(QStringLiteral("values")), QStringList());
        QCOMPARE(QString::fromUtf8(*box.fileBytes(QStringLiteral("chats/account_7_chat_1.json"))), history("own file"));
    }

    // A main file that can neither be read nor kept aside (on Windows: locked by another
    // program) is never replaced by the empty store: its writes fail instead.
    void mainFileThatCannotBeMovedAsideIsNeverOverwritten()
    {
        StoreSandbox box;
        const QByteArray sandbox = qgetenv("APPDATA");
        // A folder so deep that "storage.json" and its temporary files fit the path limit
        // but the name it would be kept aside under does not.
        const int pathLimit = 4095;
        const int target = pathLimit - 15;
        const QString tail = QStringLiteral("/Korvel/storage.json");
        QString deep = QString::fromUtf8(sandbox);
        while (deep.size() + tail.size() + 201 <= target)
            deep += u'/' + QString(200, u'd');
        if (const qsizetype rest = target - deep.size() - tail.size(); rest >= 2)
            deep += u'/' + QString(rest - 1, u'e');
        QVERIFY(QDir().mkpath(deep + QStringLiteral("/Korvel")));
        const QString mainPath = deep + tail;
        const QByteArray unreadable("{\"auth_token\":\"t\",\"local_privacy_settings\":");
        {
            QFile file(mainPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(unreadable);
        }
        qputenv("APPDATA", deep.toUtf8());
        runTask(initializeStorageStore());
        QCOMPARE(storageKeys(), QStringList());
        const QString writeError = errorOf(writeStorageValue(QStringLiteral("theme"), QStringLiteral("dark")));
        const QString removeError = errorOf(removeStorageValue(QStringLiteral("auth_token")));
        QCOMPARE(readStorageValue(QStringLiteral("theme")).value(), QStringLiteral("dark"));
        QFile file(mainPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray after = file.readAll();
        file.close();
        qputenv("APPDATA", sandbox);
        // The user is told the folder; the file's name and the cause are in the log.
        for (const QString& error : {writeError, removeError})
            QVERIFY2(error.contains(QDir::toNativeSeparators(deep + QStringLiteral("/Korvel")))
                         && error.contains(QStringLiteral("无法读取")),
                     qPrintable(error));
        QCOMPARE(after, unreadable);
    }

    // A main file that exists but can be neither read nor kept aside is not damage: it is
    // not written over, and the store says which file and why. Here a folder stands where
    // the file belongs and cannot be moved (a file system is mounted on it; tests run as
    // root, where a file without permissions still reads).
    void mainFileThatCannotBeReadIsLeftAsItIs()
    {
        StoreSandbox box;
        QVERIFY(QDir().mkpath(box.filePath(QStringLiteral("storage.json"))));
        std::optional<SmallDisk> mounted;
        mounted.emplace(box.filePath(QStringLiteral("storage.json")), 64);
        if (!mounted->mounted())
            QSKIP("a folder that cannot be moved needs the right to mount");
        box.putFile(QStringLiteral("storage.json/inside"), "kept");
        runTask(initializeStorageStore());
        QCOMPARE(storageKeys(), QStringList());
        const QStringList problems = storageStoreProblems();
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems.first().startsWith(QStringLiteral("storage.json is a folder")), qPrintable(problems.first()));

        const QString writeError = errorOf(writeStorageValue(QStringLiteral("theme"), QStringLiteral("dark")));
        const QString removeError = errorOf(removeStorageValue(QStringLiteral("auth_token")));
        // The user is told the file, its folder and the cause in Chinese; the file system's
        // text stays in the log.
        for (const QString& error : {writeError, removeError}) {
            QVERIFY2(error.contains(QDir::toNativeSeparators(box.folder())), qPrintable(error));
            QVERIFY2(error.contains(QStringLiteral("无法读取")), qPrintable(error));
            QVERIFY2(error.contains(QStringLiteral("storage.json")) && !error.contains(QStringLiteral("directory")),
                     qPrintable(error));
        }
        QCOMPARE(readStorageValue(QStringLiteral("theme")).value(), QStringLiteral("dark"));
        QVERIFY(QDir(box.folder()).entryList({QStringLiteral("*.corrupt-*")}, QDir::AllEntries).isEmpty());
        QCOMPARE(box.fileBytes(QStringLiteral("storage.json/inside")).value(), QByteArray("kept"));
        mounted.reset();

        // Once it reads again, the next start loads it.
        QVERIFY(QDir(box.filePath(QStringLiteral("storage.json"))).removeRecursively());
        box.putFile(QStringLiteral("storage.json"), "{\"auth_token\":\"t\"}");
        box.restart();
        runTask(initializeStorageStore());
        QCOMPARE(storageKeys(), QStringList({"auth_token"}));
        QVERIFY(storageStoreProblems().isEmpty());
    }

    // Only the store's own temporaries go at start (the picture cache's too): its mark and
    // six letters or digits; anything else stays, whatever its name (a user's backups, an
    // older build's leftovers, a near miss of the mark).
    void staleTemporariesAreRemovedAtStart()
    {
        StoreSandbox box;
        // What killed writes leave: a temporary copy beside the file being replaced.
        const QStringList stale = {"storage.json.korvel-tmp-Ab3dEf", "chats/account_7_chat_1.json.korvel-tmp-QwErTy",
                                   "fonts/love_romance.bin.korvel-tmp-zz9ZZ9",
                                   "values/theme.json.korvel-tmp-a1B2c3",
                                   "account_7_home_snapshot.corrupt-20260101T000000000Z.korvel-tmp-AAAAAA",
                                   "image_cache/0a1b2c.img.korvel-tmp-Xy12Zz"};
        const QStringList kept = {"storage.json.corrupt-20260101T000000000Z", "notes.txt.abcdef",
                                  "chats/account_7_chat_1.json", "chats/account_7_chat_1.json.previous",
                                  "chats/other.json.abcdef", "fonts/love_romance.bin", "values/theme.json",
                                  "values/notes.txt.abcdef", "storage.json.backup", "storage.json.old001",
                                  "storage.json.Ab3dEf", "chats/account_7_chat_1.json.backup",
                                  "chats/account_7_chat_1.json.old001", "values/probe_counter.json.backup",
                                  "fonts/noto.bin.backup", "values/theme.json.korvel-tmp-a1B2c",
                                  "notes.txt.korvel-tmp-abcdef", "values/theme.json.korvel-tmp-ab.c-d",
                                  "image_cache/0a1b2c.img", "image_cache/0a1b2c.img.korvel-tmp-ab.c-d",
                                  "image_cache/0a1b2c.img.backup", "image_cache/notes.txt.korvel-tmp-abcdef"};
        for (const QString& name : stale + kept)
            box.putFile(name, name.startsWith(QStringLiteral("chats/"))    ? history("h").toUtf8()
                              : name.startsWith(QStringLiteral("values/")) ? QByteArray("{\"theme\":\"dark\"}")
                                                                            : QByteArray("{}"));
        // And one left by a write cut off after its temporary was made.
        QString cutOff;
        store::testing::setFileCallLog([&cutOff](const QString& call, const QString& path, const QString&) {
            if (call == QLatin1String("write") && cutOff.isEmpty())
                cutOff = path;
        });
        QVERIFY(store::writeFileAtomically(box.filePath(QStringLiteral("storage.json.probe")), "{}").isEmpty());
        store::testing::setFileCallLog({});
        QVERIFY(QFile::copy(box.filePath(QStringLiteral("storage.json.probe")), cutOff.replace(".probe", "")));
        QVERIFY(QFile::remove(box.filePath(QStringLiteral("storage.json.probe"))));

        QTest::ignoreMessage(QtInfoMsg, QRegularExpression("removed the leftover of a cut-off write: .*"));
        runTask(initializeStorageStore());
        for (const QString& name : stale)
            QVERIFY2(!box.fileBytes(name), qPrintable(name));
        QVERIFY2(!QFileInfo::exists(cutOff), qPrintable(cutOff));
        for (const QString& name : kept)
            QVERIFY2(box.fileBytes(name), qPrintable(name));
    }

    void storageFolderFromEnvironment_data()
    {
        QTest::addColumn<QByteArray>("appData");
        QTest::addColumn<QByteArray>("userProfile");
        QTest::addColumn<QString>("expected");
        const QString fallback = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        QTest::newRow("APPDATA") << QByteArray("/a") << QByteArray("/p") << "/a/Korvel";
        QTest::newRow("empty APPDATA counts as unset") << QByteArray("") << QByteArray("/p") << "/p/Korvel";
        QTest::newRow("only USERPROFILE") << QByteArray() << QByteArray("/p") << "/p/Korvel";
        QTest::newRow("neither") << QByteArray() << QByteArray() << fallback + "/Korvel";
        QTest::newRow("both empty") << QByteArray("") << QByteArray("") << fallback + "/Korvel";
    }

    void storageFolderFromEnvironment()
    {
        QFETCH(QByteArray, appData);
        QFETCH(QByteArray, userProfile);
        QFETCH(QString, expected);
        const QByteArray oldAppData = qgetenv("APPDATA");
        const QByteArray oldProfile = qgetenv("USERPROFILE");
        const bool hadAppData = qEnvironmentVariableIsSet("APPDATA");
        const bool hadProfile = qEnvironmentVariableIsSet("USERPROFILE");
        auto set = [](const char* name, const QByteArray& value) {
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        };
        set("APPDATA", appData);
        set("USERPROFILE", userProfile);
        const QString actual = store::storageDirectoryPath();
        set("APPDATA", hadAppData ? oldAppData : QByteArray());
        set("USERPROFILE", hadProfile ? oldProfile : QByteArray());
        QCOMPARE(actual, expected);
        QVERIFY(!expected.startsWith(QDir::tempPath()));
    }

    void fontCacheRoundTrip()
    {
        StoreSandbox box;
        QVERIFY(!runTask(readCachedFontBytes(QStringLiteral("love_romance"))));
        const QByteArray bytes("\x00\x01\xff font", 9);
        runTask(writeCachedFontBytes(QStringLiteral("love_romance"), bytes));
        QCOMPARE(box.fileBytes(QStringLiteral("fonts/love_romance.bin")).value(), bytes);
        QCOMPARE(runTask(readCachedFontBytes(QStringLiteral("love_romance"))).value(), bytes);
    }

    // A child writes snapshots in a loop and is killed at random moments: every time, both
    // files hold one complete snapshot and load without anything being moved aside.
    void killedWriterLeavesCompleteSnapshots()
    {
#ifdef Q_OS_WIN
        QSKIP("SIGKILL is POSIX");
#else
        StoreSandbox box;
        QRandomGenerator random(20261214);
        int lastCounter = -1;
        for (int round = 0; round < 10; ++round) {
            QProcess child;
            child.setProgram(QCoreApplication::applicationFilePath());
            child.setArguments({QString::fromLatin1(kWriterMode)});
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start();
            QVERIFY(child.waitForStarted(5000));
            QVERIFY(child.waitForReadyRead(20000));
            QTest::qWait(static_cast<int>(random.bounded(60)));
            ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
            QVERIFY(child.waitForFinished(5000));
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);

            const std::optional<Json> main = parseJson(box.valueFileBytes(QStringLiteral("counter")).value());
            QVERIFY2(main && main->is_object() && main->contains("counter"), "the counter's file is torn");
            const int counter = counterSnapshot(fromStd((*main)["counter"].get<std::string>()));
            QVERIFY2(counter >= 0, "the counter's file holds a torn snapshot");
            // A kill between keeping the previous version and putting the new file in
            // place leaves only the previous version, which is complete.
            const QString chatFile = QStringLiteral("chats/") + kChatKey + ".json";
            const std::optional<QByteArray> current = box.fileBytes(chatFile);
            QVERIFY(chatSnapshotComplete(current ? *current : box.fileBytes(chatFile + ".previous").value()));
            lastCounter = counter;

            box.restart();
            runTask(initializeStorageStore());
            QCOMPARE(counterSnapshot(readStorageValue(QStringLiteral("counter")).value()), counter);
            QVERIFY(chatSnapshotComplete(readStorageValue(kChatKey).value().toUtf8()));
            // Nothing moved aside, and no temporary file of a cut-off write is left.
            QCOMPARE(box.fileNames(), QStringList());
            QCOMPARE(box.fileNames(QStringLiteral("values")), QStringList({"counter.json"}));
            QStringList chats = box.fileNames(QStringLiteral("chats"));
            chats.removeAll(kChatKey + ".json");
            chats.removeAll(kChatKey + ".json.previous");
            QCOMPARE(chats, QStringList());
            box.restart();
        }
        QVERIFY(lastCounter >= 0);
#endif
    }

    // A full disk: a write of any size, of a history, a value (the session's bundle
    // included) or a font, fails and says so, naming the folder; the file keeps its older
    // content, which a restart reads.
    void aFullDiskNeverReplacesAFile_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("size");
        for (const int size : {40, 100 * 1024}) {
            const QString tag = size < 1024 ? QStringLiteral("small") : QStringLiteral("large");
            QTest::newRow(qPrintable(QStringLiteral("history, ") + tag))
                << "account_7_chat_1" << "chats/account_7_chat_1.json" << size;
            QTest::newRow(qPrintable(QStringLiteral("session bundle, ") + tag))
                << "auth_bundle" << "values/auth_bundle.json" << size;
            QTest::newRow(qPrintable(QStringLiteral("font, ") + tag)) << "font:love_romance" << "fonts/love_romance.bin" << size;
        }
    }

    void aFullDiskNeverReplacesAFile()
    {
        QFETCH(QString, key);
        QFETCH(QString, file);
        QFETCH(int, size);
        StoreSandbox box;
        QVERIFY(QDir().mkpath(box.folder()));
        SmallDisk disk(box.folder(), 1024);
        // Where no file system can be mounted, the file layer's writes fail as a full disk's.
        const WriteFaultGuard fault;
        const auto fill = [&] {
            if (disk.mounted())
                return disk.fill();
            store::testing::setWriteFault([](const QString&) { return ENOSPC; });
            return true;
        };
        const auto release = [&] {
            disk.release();
            store::testing::setWriteFault({});
        };
        const bool font = key.startsWith(QStringLiteral("font:"));
        const auto write = [&](const QByteArray& bytes) {
            return font ? failureOf(writeCachedFontBytes(key.mid(5), bytes)) : failureOf(writeStorageBytes(key, bytes));
        };
        const auto stored = [&]() -> QByteArray {
            if (font)
                return runTask(readCachedFontBytes(key.mid(5))).value_or("(none)");
            return readStorageBytes(key).value_or("(none)");
        };
        const QByteArray older = sizedValue(key, size, 'o');
        runTask(initializeStorageStore());
        QCOMPARE(write(older), QString());
        const QByteArray onDisk = box.fileBytes(file).value();

        QVERIFY(fill());
        const QString error = write(sizedValue(key, size, 'n'));
        QCOMPARE(box.fileBytes(file).value_or("(gone)").size(), onDisk.size());
        QCOMPARE(box.fileBytes(file).value(), onDisk);
        QVERIFY2(error.contains(QStringLiteral("磁盘空间已满")), qPrintable(error));
        QVERIFY2(error.contains(QDir::toNativeSeparators(QFileInfo(box.filePath(file)).path())), qPrintable(error));
        // Nothing half-written is left beside it.
        const QStringList beside = QDir(QFileInfo(box.filePath(file)).path()).entryList(QDir::Files);
        QVERIFY2(beside.filter(QRegularExpression(QStringLiteral("\\.[A-Za-z0-9]{6}$"))).isEmpty(),
                 qPrintable(beside.join(u' ')));

        release();
        box.restart();
        runTask(initializeStorageStore());
        QCOMPARE(stored(), older);
    }

    // The move out of an older version's single file keeps a copy of its damaged part
    // first; when that copy cannot be written (a full disk), the file stays as it was.
    void aFullDiskDuringTheMoveKeepsTheSingleFile()
    {
        StoreSandbox box;
        QVERIFY(QDir().mkpath(box.folder()));
        SmallDisk disk(box.folder(), 256);
        // Where no file system can be mounted, the copy alone fails as on a full disk.
        const WriteFaultGuard fault;
        if (!disk.mounted())
            store::testing::setWriteFault([](const QString& path) {
                return path.contains(QStringLiteral(".corrupt-")) ? ENOSPC : 0;
            });
        // A member that is no text (so the file is damaged) and too big for a second copy.
        const QByteArray single = "{\"notes\":[\"" + QByteArray(150 * 1024, 'x') + "\"],\"theme\":\"dark\"}";
        box.putFile(QStringLiteral("storage.json"), single);
        runTask(initializeStorageStore());
        QCOMPARE(readStorageValue(QStringLiteral("theme")).value(), QStringLiteral("dark"));
        QCOMPARE(box.fileBytes(QStringLiteral("storage.json")).value_or("(deleted)").size(), single.size());

        // With room again, the next start keeps the copy and only then deletes the file.
        QVERIFY(!disk.mounted() || disk.resize(1024));
        store::testing::setWriteFault({});
        box.restart();
        runTask(initializeStorageStore());
        QVERIFY(!box.fileBytes(QStringLiteral("storage.json")));
        const QStringList aside = keptAside(box.filePath(QStringLiteral("storage.json")));
        QCOMPARE(aside.size(), 1);
        QCOMPARE(box.fileBytes(aside.first()).value(), single);
        QCOMPARE(readStorageValue(QStringLiteral("theme")).value(), QStringLiteral("dark"));
    }

    // A FIFO, socket or device where the store expects a file never hangs the start (nor a
    // read later): it is never opened, kept aside as it is with a line in the log, and the
    // key is written anew after it.
    void oddEntriesNeverHangTheStore_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("key");
        const QString theme = QStringLiteral("theme");
        const QString chat = QStringLiteral("account_7_chat_1");
        QTest::newRow("FIFO as the single file") << "storage.json" << "fifo" << theme;
        QTest::newRow("FIFO as a value file") << "values/theme.json" << "fifo" << theme;
        QTest::newRow("FIFO as a history") << "chats/account_7_chat_1.json" << "fifo" << chat;
        QTest::newRow("FIFO as the move marker") << "storage.json.moved" << "fifo" << theme;
        QTest::newRow("socket as a value file") << "values/theme.json" << "socket" << theme;
        QTest::newRow("device as a history") << "chats/account_7_chat_1.json" << "device" << chat;
        // In place of a folder of the store, where every write would fail.
        QTest::newRow("file as the values folder") << "values" << "file" << theme;
        QTest::newRow("FIFO as the values folder") << "values" << "fifo" << theme;
        QTest::newRow("socket as the values folder") << "values" << "socket" << theme;
        QTest::newRow("device as the values folder") << "values" << "device" << theme;
        QTest::newRow("file as the chats folder") << "chats" << "file" << chat;
    }

    void oddEntriesNeverHangTheStore()
    {
#ifdef Q_OS_WIN
        QSKIP("FIFOs, sockets and device files are POSIX");
#else
        QFETCH(QString, file);
        QFETCH(QString, kind);
        QFETCH(QString, key);
        StoreSandbox box;
        if (file == QStringLiteral("storage.json.moved"))
            box.putFile(QStringLiteral("storage.json"), "{\"theme\":\"pink\"}");
        StoreWarnings warnings;
        OddEntry odd(box.filePath(file), kind);
        if (!odd.made())
            QSKIP("this entry cannot be made here");
        QVERIFY2(endsSoon(initializeStorageStore()), "the load hangs");
        const QStringList aside = keptAside(box.filePath(file));
        QCOMPARE(aside.size(), 1);
        QCOMPARE(OddEntry::kindAt(QFileInfo(box.filePath(file)).path() + u'/' + aside.first()), kind);
        QVERIFY2(!warnings.matching(aside.first()).isEmpty(), qPrintable(warnings.lines().join(u'\n')));

        const bool chat = key.contains(QStringLiteral("_chat_"));
        const QString value = chat ? history("new") : QStringLiteral("blue");
        runTask(writeStorageValue(key, value));
        const QString own = chat ? QStringLiteral("chats/%1.json").arg(key) : QStringLiteral("values/%1.json").arg(key);
        QCOMPARE(OddEntry::kindAt(box.filePath(own)), QStringLiteral("file"));
        box.restart();
        QVERIFY2(endsSoon(initializeStorageStore()), "the load hangs");
        QCOMPARE(readStorageValue(key).value(), value);
#endif
    }

    // Something other than a file where a history's previous version is kept (a folder, a
    // FIFO) never makes the history's writes fail: it is kept aside as it is, once.
    void oddPreviousVersionIsKeptAside_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("folder") << "folder";
        QTest::newRow("FIFO") << "fifo";
    }

    void oddPreviousVersionIsKeptAside()
    {
#ifdef Q_OS_WIN
        QSKIP("FIFOs are POSIX");
#else
        QFETCH(QString, kind);
        StoreSandbox box;
        const QString key = QStringLiteral("account_7_chat_1");
        const QString file = QStringLiteral("chats/account_7_chat_1.json");
        const QString previous = file + QStringLiteral(".previous");
        box.putFile(file, history("old").toUtf8());
        std::optional<OddEntry> odd;
        if (kind == QLatin1String("folder")) {
            box.putFile(previous + QStringLiteral("/inside"), "kept");
        } else {
            odd.emplace(box.filePath(previous), kind);
            QVERIFY(odd->made());
        }
        runTask(initializeStorageStore());
        QCOMPARE(failureOf(writeStorageValue(key, history("one"))), QString());
        QCOMPARE(failureOf(writeStorageValue(key, history("two"))), QString());
        QCOMPARE(box.fileBytes(file).value(), history("two").toUtf8());
        QCOMPARE(box.fileBytes(previous).value(), history("one").toUtf8());
        const QStringList aside = keptAside(box.filePath(previous));
        QCOMPARE(aside.size(), 1);
        const QString kept = QFileInfo(box.filePath(previous)).path() + u'/' + aside.first();
        QCOMPARE(OddEntry::kindAt(kept), kind);
        if (kind == QLatin1String("folder"))
            QCOMPARE(box.fileBytes(QStringLiteral("chats/") + aside.first() + QStringLiteral("/inside")).value(),
                     QByteArray("kept"));
        box.restart();
        runTask(initializeStorageStore());
        QCOMPARE(readStorageValue(key).value(), history("two"));
#endif
    }

    // A write that fails is said to the user as a short Chinese sentence naming the folder
    // and the cause; the file system's English, with the names of temporaries, goes only
    // to the log.
    void storeFailuresAreSaidPlainly_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("said");
        const QString theme = QStringLiteral("theme");
        const QString chat = QStringLiteral("account_7_chat_1");
        QTest::newRow("read-only value") << "read-only" << theme << "只读";
        QTest::newRow("read-only history") << "read-only" << chat << "只读";
        QTest::newRow("no permission") << "no permission" << theme << "权限";
        QTest::newRow("not a folder") << "not a folder" << theme << "不是文件夹";
        QTest::newRow("full disk") << "full" << chat << "磁盘空间已满";
    }

    void storeFailuresAreSaidPlainly()
    {
#ifdef Q_OS_WIN
        QSKIP("the causes are made with POSIX calls");
#else
        QFETCH(QString, cause);
        QFETCH(QString, key);
        QFETCH(QString, said);
        StoreSandbox box;
        QVERIFY(QDir().mkpath(box.folder()));
        runTask(initializeStorageStore());
        const bool chat = key.contains(QStringLiteral("_chat_"));
        const UnwritableStore unwritable(box, chat ? QStringLiteral("chats") : QStringLiteral("values"), cause);
        StoreWarnings warnings;
        const QString error = failureOf(writeStorageValue(key, chat ? history("new") : QStringLiteral("dark")));
        QVERIFY2(error.contains(said), qPrintable(error));
        QVERIFY2(saidPlainly(error, unwritable.folder()), qPrintable(error));
        // The detail is in the log.
        QVERIFY2(!warnings.lines().isEmpty(), "nothing was logged");
#endif
    }

    // The load tries a write in each of the store's folders, so a store that can hold
    // nothing is known at start, with the sentence the user is told: a full disk (reads
    // still work) or a folder that cannot be written at all.
    void theLoadSaysWhetherTheStoreCanBeWritten_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("part");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("said");
        using Kind = StorageStoreCondition::Kind;
        QTest::newRow("writable") << "" << "" << int(Kind::usable) << "";
        QTest::newRow("read-only values") << "read-only" << "values" << int(Kind::unusable) << "只读";
        QTest::newRow("read-only chats") << "read-only" << "chats" << int(Kind::unusable) << "只读";
        QTest::newRow("no permission") << "no permission" << "values" << int(Kind::unusable) << "权限";
        QTest::newRow("full disk") << "full" << "" << int(Kind::full) << "磁盘空间已满";
    }

    void theLoadSaysWhetherTheStoreCanBeWritten()
    {
#ifdef Q_OS_WIN
        QSKIP("the causes are made with POSIX calls");
#else
        QFETCH(QString, cause);
        QFETCH(QString, part);
        QFETCH(int, kind);
        QFETCH(QString, said);
        StoreSandbox box;
        QVERIFY(QDir().mkpath(box.filePath(QStringLiteral("values"))));
        QVERIFY(QDir().mkpath(box.filePath(QStringLiteral("chats"))));
        std::optional<UnwritableStore> unwritable;
        if (!cause.isEmpty())
            unwritable.emplace(box, part, cause);
        runTask(initializeStorageStore());
        const StorageStoreCondition condition = storageStoreCondition();
        QCOMPARE(int(condition.kind), kind);
        if (said.isEmpty()) {
            QVERIFY(condition.message.isEmpty());
        } else {
            QVERIFY2(condition.message.contains(said), qPrintable(condition.message));
            QVERIFY2(saidPlainly(condition.message, unwritable->folder()), qPrintable(condition.message));
        }
        // The tries leave nothing behind.
        for (const QString& folder : {QString(), QStringLiteral("values"), QStringLiteral("chats")}) {
            const QStringList left = box.fileNames(folder).filter(QRegularExpression(QStringLiteral("\\.[A-Za-z0-9]{6}$")));
            QVERIFY2(left.isEmpty(), qPrintable(left.join(u' ')));
        }
#endif
    }

    // A history put in place as a FIFO after the load is read on the caller's thread: the
    // read must not block, and the FIFO is kept aside.
    void aFifoPutInPlaceAfterTheLoadNeverBlocksARead()
    {
#ifdef Q_OS_WIN
        QSKIP("FIFOs are POSIX");
#else
        StoreSandbox box;
        const QString file = QStringLiteral("chats/account_7_chat_1.json");
        box.putFile(file, history("stored").toUtf8());
        runTask(initializeStorageStore());
        QVERIFY(QFile::remove(box.filePath(file)));
        OddEntry odd(box.filePath(file), QStringLiteral("fifo"));
        QVERIFY(odd.made());
        QVERIFY(!readStorageValue(QStringLiteral("account_7_chat_1")));
        QVERIFY2(!odd.rescued(), "the read blocked on the FIFO");
        QCOMPARE(keptAside(box.filePath(file)).size(), 1);
        runTask(writeStorageValue(QStringLiteral("account_7_chat_1"), history("new")));
        QCOMPARE(box.fileBytes(file).value(), history("new").toUtf8());
#endif
    }

    // A link, FIFO or folder put in place of a chat file, a cached font or their folder
    // after the load: the later read gets nothing from outside, never blocks, and takes or
    // renames nothing outside. The next write of the key either replaces the odd entry or
    // fails with a sentence in Chinese naming the folder.
    void readsAfterTheLoadGetNothingFromOutside_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("writes");
        QTest::newRow("link at the chats folder") << "chats" << "link" << false;
        QTest::newRow("FIFO at the chats folder") << "chats" << "fifo" << false;
        QTest::newRow("link at the chat file") << "chats/account_7_chat_1.json" << "link" << true;
        QTest::newRow("FIFO at the chat file") << "chats/account_7_chat_1.json" << "fifo" << true;
        QTest::newRow("folder at the chat file") << "chats/account_7_chat_1.json" << "folder" << false;
        QTest::newRow("link at the fonts folder") << "fonts" << "link" << false;
        QTest::newRow("link at the font file") << "fonts/love_romance.bin" << "link" << true;
    }

    void readsAfterTheLoadGetNothingFromOutside()
    {
#ifdef Q_OS_WIN
        QSKIP("links and FIFOs need POSIX here");
#else
        QFETCH(QString, entry);
        QFETCH(QString, kind);
        QFETCH(bool, writes);
        StoreSandbox box;
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        const QString outside = elsewhere.path();
        // Whatever stands outside has the store's own names and valid content.
        const QByteArray theirs = history("theirs").toUtf8();
        for (const char* name : {"account_7_chat_1.json", "account_7_chat_1.json.previous", "love_romance.bin"}) {
            QFile f(outside + u'/' + QString::fromLatin1(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(theirs), theirs.size());
        }
        const auto outsideNow = [&] {
            QStringList state;
            for (const QString& name : QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
                QFile f(outside + u'/' + name);
                state.append(name + u'=' + (f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString()));
            }
            return state;
        };
        const QStringList outsideBefore = outsideNow();
        box.putFile(QStringLiteral("chats/account_7_chat_1.json"), history("mine").toUtf8());
        box.putFile(QStringLiteral("chats/account_7_chat_1.json.previous"), history("mine before").toUtf8());
        box.putFile(QStringLiteral("fonts/love_romance.bin"), "my font");
        runTask(initializeStorageStore());

        // Swapped in after the load, before the first read.
        const QString path = box.filePath(entry);
        const bool folder = !entry.contains(u'/');
        QVERIFY(folder ? QDir().rename(path, path + QStringLiteral(".moved")) : QFile::remove(path));
        std::unique_ptr<OddEntry> fifo;
        if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(folder ? outside : outside + u'/' + QFileInfo(path).fileName(), path));
        else if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(path));
        else
            QVERIFY((fifo = std::make_unique<OddEntry>(path, kind))->made());

        StoreWarnings warnings;
        const bool font = entry.startsWith(QStringLiteral("fonts"));
        const QByteArray got = font ? runTask(readCachedFontBytes(QStringLiteral("love_romance"))).value_or("")
                                    : readStorageBytes(QStringLiteral("account_7_chat_1")).value_or("");
        QVERIFY2(!got.contains("theirs"), got.constData());
        QVERIFY2(!fifo || !fifo->rescued(), "the read blocked on the FIFO");
        QCOMPARE(outsideNow(), outsideBefore);

        // What the user is told of a write the odd entry keeps from its place.
        const QString error = font ? failureOf(writeCachedFontBytes(QStringLiteral("love_romance"), "new font"))
                                   : failureOf(writeStorageValue(QStringLiteral("account_7_chat_1"), history("new")));
        QCOMPARE(outsideNow(), outsideBefore);
        QVERIFY2(!fifo || !fifo->rescued(), "the write blocked on the FIFO");
        if (writes) {
            QCOMPARE(error, QString());
            QCOMPARE(OddEntry::kindAt(path), QStringLiteral("file"));
        } else {
            QVERIFY2(error.contains(QStringLiteral("数据文件夹")) && error.contains(QDir::toNativeSeparators(box.folder())),
                     qPrintable(error));
        }
#endif
    }

    // A link in the store is never followed: not read through, not written through, and
    // the mode of what it points at never changes. It is damage, kept aside as the link
    // itself; a link put in place after the load is replaced by the next write.
    void linksInTheStoreAreNeverFollowed()
    {
#ifdef Q_OS_WIN
        QSKIP("symbolic links need rights on Windows");
#else
        StoreSandbox box;
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        const QString outside = elsewhere.path();
        const auto put = [](const QString& path, const QByteArray& bytes, QFileDevice::Permissions mode) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(bytes), bytes.size());
            f.close();
            QVERIFY(f.setPermissions(mode));
        };
        const auto readable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                              | QFileDevice::ReadOther;
        // Another store's history, a stand-in for a system file, another store's values.
        const QByteArray theirHistory = history("theirs").toUtf8();
        const QByteArray passwd("root:x:0:0:root:/root:/bin/sh\n");
        const QByteArray theirValue("{\"theme\":\"theirs\"}");
        const QByteArray theirSingle("{\"auth_token\":\"theirs\"}");
        put(outside + QStringLiteral("/chat.json"), theirHistory, readable);
        put(outside + QStringLiteral("/passwd"), passwd, readable);
        put(outside + QStringLiteral("/theme.json"), theirValue, readable);
        put(outside + QStringLiteral("/storage.json"), theirSingle, readable);
        const QList<std::pair<QString, QString>> links = {
            {QStringLiteral("chats/account_7_chat_1.json"), QStringLiteral("/chat.json")},
            {QStringLiteral("chats/account_7_chat_2.json.previous"), QStringLiteral("/chat.json")},
            {QStringLiteral("values/theme.json"), QStringLiteral("/theme.json")},
            {QStringLiteral("values/auth_bundle.json"), QStringLiteral("/passwd")},
            {QStringLiteral("fonts/love_romance.bin"), QStringLiteral("/passwd")},
            {QStringLiteral("storage.json"), QStringLiteral("/storage.json")},
        };
        for (const auto& [name, target] : links) {
            QVERIFY(QDir().mkpath(QFileInfo(box.filePath(name)).path()));
            QVERIFY(QFile::link(outside + target, box.filePath(name)));
        }
        const auto outsideUnchanged = [&]() -> QString {
            for (const auto& [name, bytes] : {std::pair{QStringLiteral("chat.json"), theirHistory},
                                              std::pair{QStringLiteral("passwd"), passwd},
                                              std::pair{QStringLiteral("theme.json"), theirValue},
                                              std::pair{QStringLiteral("storage.json"), theirSingle}}) {
                QFile f(outside + u'/' + name);
                const auto mode = f.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
                if (!f.open(QIODevice::ReadOnly) || f.readAll() != bytes || mode != readable)
                    return name;
            }
            return {};
        };

        runTask(initializeStorageStore());
        QCOMPARE(outsideUnchanged(), QString());
        QCOMPARE(storageKeys(), QStringList());
        QVERIFY(!runTask(readCachedFontBytes(QStringLiteral("love_romance"))));
        for (const auto& [name, target] : links) {
            if (name.startsWith(QStringLiteral("fonts/")) || name.endsWith(QStringLiteral(".previous")))
                continue;
            const QStringList aside = keptAside(box.filePath(name));
            QCOMPARE(aside.size(), 1);
            const QFileInfo kept(QFileInfo(box.filePath(name)).path() + u'/' + aside.first());
            QVERIFY2(kept.isSymLink() && kept.symLinkTarget() == outside + target, qPrintable(name));
        }

        // Writes make files of their own; the link that was left (the font's, a previous
        // version's) is replaced, never written through.
        runTask(writeStorageValue(QStringLiteral("account_7_chat_1"), history("mine")));
        runTask(writeStorageValue(QStringLiteral("account_7_chat_2"), history("mine 2")));
        runTask(writeStorageValue(QStringLiteral("account_7_chat_2"), history("mine 3")));
        runTask(writeStorageValue(QStringLiteral("theme"), QStringLiteral("dark")));
        runTask(writeStorageValue(QStringLiteral("auth_bundle"), QStringLiteral("bundle")));
        runTask(writeCachedFontBytes(QStringLiteral("love_romance"), "font"));
        QCOMPARE(outsideUnchanged(), QString());
        for (const QString& name : {QStringLiteral("chats/account_7_chat_1.json"), QStringLiteral("values/theme.json"),
                                    QStringLiteral("values/auth_bundle.json"), QStringLiteral("fonts/love_romance.bin")})
            QCOMPARE(OddEntry::kindAt(box.filePath(name)), QStringLiteral("file"));

        // A link put in place after the load: read as nothing, written over as the entry.
        const QString chat = box.filePath(QStringLiteral("chats/account_7_chat_1.json"));
        box.restart();
        runTask(initializeStorageStore());
        QVERIFY(QFile::remove(chat));
        QVERIFY(QFile::link(outside + QStringLiteral("/passwd"), chat));
        QVERIFY(readStorageValue(QStringLiteral("account_7_chat_1")) != std::optional<QString>(QString::fromUtf8(passwd)));
        runTask(writeStorageValue(QStringLiteral("account_7_chat_1"), history("after")));
        QCOMPARE(outsideUnchanged(), QString());
        QCOMPARE(OddEntry::kindAt(chat), QStringLiteral("file"));
        QCOMPARE(box.fileBytes(QStringLiteral("chats/account_7_chat_1.json")).value(), history("after").toUtf8());
#endif
    }

    // A link in the place of one of the store's folders is kept aside too: nothing behind
    // it is read, written or deleted, and the store makes a folder of its own.
    void aLinkedFolderOfTheStoreIsNeverFollowed()
    {
#ifdef Q_OS_WIN
        QSKIP("symbolic links need rights on Windows");
#else
        StoreSandbox box;
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        const QByteArray theirs = history("theirs").toUtf8();
        for (const char* name : {"account_7_chat_1.json", "theme.json"}) {
            QFile f(elsewhere.path() + u'/' + QString::fromLatin1(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(name).startsWith("theme") ? QByteArray("{\"theme\":\"theirs\"}") : theirs);
        }
        QVERIFY(QDir().mkpath(box.folder()));
        for (const char* name : {"chats", "values"})
            QVERIFY(QFile::link(elsewhere.path(), box.filePath(QString::fromLatin1(name))));
        runTask(initializeStorageStore());
        QCOMPARE(storageKeys(), QStringList());
        for (const char* name : {"chats", "values"}) {
            const QStringList aside = keptAside(box.filePath(QString::fromLatin1(name)));
            QCOMPARE(aside.size(), 1);
            QVERIFY(QFileInfo(box.filePath(aside.first())).isSymLink());
        }
        runTask(writeStorageValue(QStringLiteral("account_7_chat_1"), history("mine")));
        runTask(writeStorageValue(QStringLiteral("theme"), QStringLiteral("dark")));
        runTask(removeStorageValue(QStringLiteral("theme")));
        QCOMPARE(OddEntry::kindAt(box.filePath(QStringLiteral("chats"))), QStringLiteral("folder"));
        QFile chat(elsewhere.path() + QStringLiteral("/account_7_chat_1.json"));
        QVERIFY(chat.open(QIODevice::ReadOnly));
        QCOMPARE(chat.readAll(), theirs);
        QVERIFY(QFileInfo::exists(elsewhere.path() + QStringLiteral("/theme.json")));
        QCOMPARE(QDir(elsewhere.path()).entryList(QDir::Files).size(), 2);
#endif
    }

    // A folder of the store swapped for a link while a write is under way, after the write
    // opened the folder and before it made its temporary: nothing reaches the folder the
    // link leads to, and the write is reported failed, never acknowledged.
    void aFolderSwappedForALinkMidWriteGetsNothing_data()
    {
        QTest::addColumn<QString>("part");
        QTest::addColumn<QString>("key");
        QTest::newRow("chats") << "chats" << "account_7_chat_1";
        QTest::newRow("values") << "values" << "theme";
    }

    void aFolderSwappedForALinkMidWriteGetsNothing()
    {
#ifdef Q_OS_WIN
        QSKIP("symbolic links need rights on Windows");
#else
        QFETCH(QString, part);
        QFETCH(QString, key);
        StoreSandbox box;
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        runTask(initializeStorageStore());
        const bool chat = part == QLatin1String("chats");
        runTask(writeStorageValue(key, chat ? history("first") : QStringLiteral("first")));
        const QString folder = box.filePath(part);
        std::atomic<bool> swapped = false;
        store::testing::setBeforeTemporary([&](const QString& path) {
            if (swapped || !path.startsWith(folder + u'/'))
                return;
            swapped = QDir().rename(folder, folder + QStringLiteral(".moved"))
                      && QFile::link(outside.path(), folder);
        });
        const auto unhook = qScopeGuard([] { store::testing::setBeforeTemporary({}); });
        StoreWarnings warnings;
        const QString error = failureOf(writeStorageValue(key, chat ? history("second") : QStringLiteral("second")));
        QVERIFY(swapped);
        QVERIFY2(!error.isEmpty(), "a write into a swapped folder was acknowledged");
        QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList());
#endif
    }

    // An older version started after the move finds no single file: it reads nothing, so
    // what it writes then (without signing in) says nothing about the keys it lacks.
    // Nothing here is lost; what it did write is taken.
    void olderVersionThatNeverSignedInLosesNothing()
    {
        StoreSandbox box;
        box.putFile(QStringLiteral("storage.json"),
                    "{\"auth_token\":\"t\",\"auth_bundle\":\"b\",\"theme\":\"pink\"}");
        runTask(initializeStorageStore());
        runTask(writeStorageValue(QStringLiteral("font"), QStringLiteral("kai")));
        QVERIFY(!box.fileBytes(QStringLiteral("storage.json")));

        box.putFile(QStringLiteral("storage.json"), "{\"device_id\":\"d1\"}");
        StoreWarnings warnings;
        box.restart();
        runTask(initializeStorageStore());
        QCOMPARE(readStorageValue(QStringLiteral("auth_token")).value_or("(lost)"), QStringLiteral("t"));
        QCOMPARE(readStorageValue(QStringLiteral("auth_bundle")).value_or("(lost)"), QStringLiteral("b"));
        QCOMPARE(readStorageValue(QStringLiteral("theme")).value_or("(lost)"), QStringLiteral("pink"));
        QCOMPARE(readStorageValue(QStringLiteral("font")).value_or("(lost)"), QStringLiteral("kai"));
        QCOMPARE(readStorageValue(QStringLiteral("device_id")).value_or("(lost)"), QStringLiteral("d1"));
        QVERIFY(!warnings.matching(QStringLiteral("older version")).isEmpty());
        box.restart();
        runTask(initializeStorageStore());
        QCOMPARE(readStorageValue(QStringLiteral("auth_token")).value_or("(lost)"), QStringLiteral("t"));
    }

    // A move that could not finish leaves the single file, which this client then rewrites
    // itself when it removes a key. The next start takes that rewrite for its own: what was
    // saved since (only in its own file) stays, and nothing is said about an older version.
    void theClientsOwnRewriteIsNeverTakenForAnOlderVersions()
    {
        StoreSandbox box;
        box.putFile(QStringLiteral("storage.json"), "{\"a\":\"1\",\"b\":\"2\",\"c\":\"3\",\"d\":\"4\"}");
        QVERIFY(QDir().mkpath(box.filePath(QStringLiteral("values/b.json"))));
        runTask(initializeStorageStore());
        runTask(removeStorageValue(QStringLiteral("d")));
        const QByteArray rewritten = box.fileBytes(QStringLiteral("storage.json")).value();
        QVERIFY(!rewritten.contains("\"d\""));
        runTask(writeStorageValue(QStringLiteral("c"), QStringLiteral("saved since")));
        QCOMPARE(box.fileBytes(QStringLiteral("storage.json")).value(), rewritten);

        StoreWarnings warnings;
        for (int start = 0; start < 2; ++start) {
            box.restart();
            runTask(initializeStorageStore());
            QCOMPARE(readStorageValue(QStringLiteral("c")).value(), QStringLiteral("saved since"));
            QCOMPARE(readStorageValue(QStringLiteral("a")).value(), QStringLiteral("1"));
            QVERIFY(!readStorageValue(QStringLiteral("d")));
        }
        QCOMPARE(warnings.matching(QStringLiteral("older version")), QString());
    }

    // Every temporary is on the disk before it takes a file's place, in every kind of
    // write (a single one, the move's lot, a history keeping its previous version, a font),
    // and each entry kept aside is followed by a flush of its folder before anything else.
    void everyTemporaryIsFlushedBeforeItsRename()
    {
        StoreSandbox box;
        box.putFile(QStringLiteral("storage.json"), "{\"a\":\"1\",\"b\":\"2\",\"n\":5}");
        box.putFile(QStringLiteral("values/damaged.json"), "{\"damaged\":");
        box.putFile(QStringLiteral("chats/account_7_chat_9.json"), "[");
        FileCallRecorder recorder;
        runTask(initializeStorageStore());
        runTask(writeStorageValue(QStringLiteral("theme"), QStringLiteral("dark")));
        runTask(writeStorageValue(QStringLiteral("account_7_chat_1"), history("one")));
        runTask(writeStorageValue(QStringLiteral("account_7_chat_1"), history("two")));
        runTask(writeCachedFontBytes(QStringLiteral("love_romance"), "font"));
        const QList<FileCallRecorder::Call> calls = recorder.take();
        QCOMPARE(FileCallRecorder::unflushedStep(calls), QString());
        // Each kind showed up: the lot's renames, single commits, entries kept aside.
        QVERIFY(FileCallRecorder::count(calls, "commit") >= 4);
        QVERIFY(FileCallRecorder::count(calls, "sync-all") + FileCallRecorder::count(calls, "sync-file") >= 5);
        int keptAsideCount = 0;
        for (const FileCallRecorder::Call& c : calls)
            keptAsideCount += c.what == QLatin1String("rename") && c.other.contains(QStringLiteral(".corrupt-"));
        QCOMPARE(keptAsideCount, 2);
    }

    // Another writer's doing between the steps of a write (its temporary swept away as a
    // leftover, the file renamed away to keep its previous version): the write is made
    // again and succeeds.
    void aWriteThatRacesARenameIsRetried_data()
    {
        QTest::addColumn<QString>("race");
        QTest::newRow("temporary swept away") << "sweep";
        QTest::newRow("file renamed away") << "rename";
        QTest::newRow("folder renamed away") << "folder";
    }

    void aWriteThatRacesARenameIsRetried()
    {
        QFETCH(QString, race);
        StoreSandbox box;
        runTask(initializeStorageStore());
        runTask(writeStorageValue(QStringLiteral("account_7_chat_1"), history("one")));
        const QString path = box.filePath(QStringLiteral("chats/account_7_chat_1.json"));
        std::atomic<bool> raced{false};
        store::testing::setFileCallLog([&](const QString& what, const QString& file, const QString&) {
            if (what != QLatin1String("sync-file") || !file.startsWith(path + u'.') || raced.exchange(true))
                return;
            if (race == QLatin1String("sweep"))
                QFile::remove(file);
            else if (race == QLatin1String("rename"))
                QFile::rename(path, path + QStringLiteral(".moved"));
            else
                QDir().rename(QFileInfo(path).path(), QFileInfo(path).path() + QStringLiteral("-moved"));
        });
        const QString error = failureOf(writeStorageValue(QStringLiteral("account_7_chat_1"), history("two")));
        store::testing::setFileCallLog({});
        QVERIFY(raced.load());
        QCOMPARE(error, QString());
        QCOMPARE(box.fileBytes(QStringLiteral("chats/account_7_chat_1.json")).value(), history("two").toUtf8());
    }
};

int main(int argc, char** argv)
{
    if (argc > 1 && qstrcmp(argv[1], kWriterMode) == 0)
        return runWriter(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], kMoverMode) == 0)
        return runMover(argc, argv);
    QCoreApplication app(argc, argv);
    TestStorageStoreIo test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_storage_store_io.moc"
