// One client per store, with real client processes: the test runs itself as a small
// client (the same start as the app's entry: the lock first, then the store) against a
// temporary APPDATA.

#include "services/process_lock.h"
#include "services/single_client.h"
#include "services/storage_store_io.h"
#include "support/task_runner.h"
#include "support/temp_app_data.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <QCoro/QCoroTask>

#include <cstdio>
#include <csignal>
#include <chrono>
#include <thread>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace korvel;

namespace {

constexpr auto kClientMode = "--client";
constexpr auto kReachOption = "--reach-ms=";
constexpr int kRefusedExit = 3;
constexpr int kUnavailableExit = 4;

void say(const char* line)
{
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QCoro::Task<void> useTheStore()
{
    co_await initializeStorageStore();
    co_await writeStorageValue(QStringLiteral("client"), QString::number(QCoreApplication::applicationPid()));
    co_await writeStorageValue(QStringLiteral("account_1_chat_1"), QStringLiteral("[]"));
    say("ready");
}

const char* failureName(ProcessLock::Failure failure)
{
    switch (failure) {
    case ProcessLock::Failure::notWritable:
        return "not-writable";
    case ProcessLock::Failure::diskFull:
        return "disk-full";
    case ProcessLock::Failure::foreignFolder:
        return "foreign-folder";
    case ProcessLock::Failure::notRegularFile:
        return "not-regular-file";
    case ProcessLock::Failure::noLocking:
        return "no-locking";
    case ProcessLock::Failure::none:
    case ProcessLock::Failure::other:
        break;
    }
    return "other";
}

// The client: takes the store or hands over, as the app's entry does, then uses the store
// and runs until it is killed.
int runClient(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::chrono::milliseconds reach = SingleClient::kReachTime;
    if (argc > 2 && qstrncmp(argv[2], kReachOption, qstrlen(kReachOption)) == 0)
        reach = std::chrono::milliseconds(QByteArray(argv[2] + qstrlen(kReachOption)).toInt());
    SingleClient single({}, nullptr, reach);
    SingleClient::Start started = single.start();
    if (started == SingleClient::Start::waiting) {
        // The holder takes no hand-over: wait for its lock, within the reach time.
        say("waiting");
        const QDeadlineTimer waiting(reach);
        while (started == SingleClient::Start::waiting && !waiting.hasExpired()) {
            QThread::msleep(20);
            started = single.retry();
        }
        if (started == SingleClient::Start::waiting)
            started = SingleClient::Start::refused;
    }
    switch (started) {
    case SingleClient::Start::handedOver:
        say("handed-over");
        return 0;
    case SingleClient::Start::waiting:
    case SingleClient::Start::refused:
        say("refused");
        return kRefusedExit;
    case SingleClient::Start::unavailable:
        say("unavailable");
        say(failureName(single.failure()));
        return kUnavailableExit;
    case SingleClient::Start::first:
        break;
    }
    say("first");
    QObject::connect(&single, &SingleClient::activationRequested, [] { say("activated"); });
    auto task = useTheStore();
    return app.exec();
}

// Every entry below the folder: its path, the hash of its bytes and its modification time.
QMap<QString, QString> folderTree(const QString& folder)
{
    QMap<QString, QString> tree;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        QFile file(info.filePath());
        const QByteArray bytes = info.isFile() && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        tree.insert(QDir(folder).relativeFilePath(info.filePath()),
                    QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()) + u' '
                        + QString::number(info.lastModified().toMSecsSinceEpoch()) + u' '
                        + QString::number(info.permissions().toInt()));
    }
    return tree;
}

// A client process and what it printed.
class Client {
public:
    explicit Client(int reachMs = 0, const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        QStringList arguments{QString::fromLatin1(kClientMode)};
        if (reachMs > 0)
            arguments.append(QString::fromLatin1(kReachOption) + QString::number(reachMs));
        process_.setProgram(QCoreApplication::applicationFilePath());
        process_.setArguments(arguments);
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
    }
    ~Client()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    // Waits until the client printed the line; false when it did not in time.
    bool said(const QByteArray& line, int ms = 30000)
    {
        QDeadlineTimer deadline(ms);
        while (true) {
            output_ += process_.readAllStandardOutput();
            if (output_.split('\n').contains(line))
                return true;
            if (deadline.hasExpired() || (process_.state() == QProcess::NotRunning && process_.bytesAvailable() == 0))
                return false;
            process_.waitForReadyRead(50);
        }
    }
    // Waits for the end and gives the exit code (-1 when it did not end in time).
    int exitCode()
    {
        if (!process_.waitForFinished(30000) || process_.exitStatus() != QProcess::NormalExit)
            return -1;
        output_ += process_.readAllStandardOutput();
        return process_.exitCode();
    }
    QByteArray output() const { return output_; }
    QProcess& process() { return process_; }

private:
    QProcess process_;
    QByteArray output_;
};

QString lockPath(const testing::TempAppData& appData)
{
    return appData.korvelPath() + u'/' + SingleClient::lockFileName();
}

#ifndef Q_OS_WIN
mode_t modeOf(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 07777;
}

// A small file system mounted on a folder for the life of the object (needs the right
// to mount; the tests that use it skip without).
class SmallDisk {
public:
    SmallDisk(const QString& folder, const QByteArray& options, bool readOnly) : folder_(folder)
    {
        QDir().mkpath(folder);
        mounted_ = ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", readOnly ? MS_RDONLY : 0,
                           options.constData())
                   == 0;
    }
    ~SmallDisk()
    {
        if (mounted_)
            ::umount2(QFile::encodeName(folder_).constData(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Creates files until the disk takes no more; how many it made (the last ones are
    // empty), or -1 when it was not refused for want of room.
    int fill()
    {
        for (int i = 0; i < 10000; ++i) {
            const QByteArray path = QFile::encodeName(folder_ + QStringLiteral("/filler-") + QString::number(i));
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0)
                return errno == ENOSPC ? i : -1;
            const QByteArray block(4096, 'x');
            while (::write(fd, block.constData(), block.size()) > 0) {
            }
            ::close(fd);
        }
        return -1;
    }

private:
    QString folder_;
    bool mounted_ = false;
};
#endif

} // namespace

class TestSingleClient : public QObject {
    Q_OBJECT
private slots:
    // A second start while a client runs: the running one is asked to the front, the
    // second ends, and the store's files are exactly as they were (not one written,
    // created, touched or re-moded). The lock file is owner-only. A killed client's lock
    // and socket do not block the next start, which listens again for later starts.
    void secondStartHandsOverAndWritesNothing()
    {
        testing::TempAppData appData;
        Client first;
        QVERIFY2(first.said("ready"), first.output().constData());
        const QMap<QString, QString> before = folderTree(appData.korvelPath());
        QVERIFY(before.contains(SingleClient::lockFileName()));
        QVERIFY(before.contains(QStringLiteral("values/client.json")));
#ifndef Q_OS_WIN
        QCOMPARE(modeOf(lockPath(appData)), mode_t(0600));
#endif

        for (int start = 0; start < 2; ++start) {
            Client second;
            QVERIFY2(second.said("handed-over"), second.output().constData());
            QCOMPARE(second.exitCode(), 0);
            QVERIFY(!second.output().contains("ready"));
            QVERIFY2(first.said("activated"), first.output().constData());
            QCOMPARE(folderTree(appData.korvelPath()), before);
        }

#ifndef Q_OS_WIN
        const qint64 pid = first.process().processId();
        QVERIFY(pid > 0);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        QVERIFY(first.process().waitForFinished(5000));
        // The killed client's socket is still there.
        QVERIFY(QFileInfo::exists(SingleClient::serverName(appData.korvelPath())));
        Client next;
        QVERIFY2(next.said("first"), next.output().constData());
        QVERIFY2(next.said("ready"), next.output().constData());
        // And it is the one that later starts reach.
        Client later;
        QVERIFY2(later.said("handed-over"), later.output().constData());
        QVERIFY2(next.said("activated"), next.output().constData());
#endif
    }

    // A lock file that no living client holds never blocks a start, whatever it holds
    // (a power cut leaves an empty one) and whatever its mode; the start that takes it
    // makes it owner-only, and a later start still hands over to it.
    void leftoverLockFileNeverBlocks_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("mode");
        QTest::newRow("empty") << QByteArray() << 0600;
        QTest::newRow("junk") << QByteArray("\x01\xff garbage\n12345\nnot-a-host\n", 26) << 0644;
        QTest::newRow("an older client's record") << QByteArray("999999\nkorvel\nsomehost\n") << 0600;
        QTest::newRow("unreadable") << QByteArray("1\n") << 0000;
    }
    void leftoverLockFileNeverBlocks()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, mode);
        testing::TempAppData appData;
        QVERIFY(QDir().mkpath(appData.korvelPath()));
        QFile lock(lockPath(appData));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        QCOMPARE(lock.write(content), content.size());
        lock.close();
#ifndef Q_OS_WIN
        QCOMPARE(::chmod(QFile::encodeName(lock.fileName()).constData(), static_cast<mode_t>(mode)), 0);
#endif

        Client first(500);
        QVERIFY2(first.said("first"), first.output().constData());
        QVERIFY2(first.said("ready"), first.output().constData());
#ifndef Q_OS_WIN
        QCOMPARE(modeOf(lock.fileName()), mode_t(0600));
#endif
        Client second;
        QVERIFY2(second.said("handed-over"), second.output().constData());
        QVERIFY2(first.said("activated"), first.output().constData());
    }

    // The running client is found from the store itself: a second start with another
    // temporary or runtime folder still reaches it.
    void handOverWhateverTheEnvironment()
    {
        testing::TempAppData appData;
        QTemporaryDir tempA;
        QTemporaryDir tempB;
        const auto environment = [](const QString& temp) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("TMPDIR"), temp);
            environment.insert(QStringLiteral("TMP"), temp);
            environment.insert(QStringLiteral("TEMP"), temp);
            environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), temp);
            return environment;
        };
        Client first(0, environment(tempA.path()));
        QVERIFY2(first.said("ready"), first.output().constData());
        Client second(0, environment(tempB.path()));
        QVERIFY2(second.said("handed-over"), second.output().constData());
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(first.said("activated"), first.output().constData());
    }

    // A holder that cannot be reached (alive, but not listening, or accepting and never
    // answering): the second start gives up after its time-out, says so and ends before
    // it reads or writes anything.
    void unreachableHolderRefusesTheSecondStart_data()
    {
        QTest::addColumn<bool>("listening");
        QTest::newRow("not listening") << false;
        QTest::newRow("accepts, never answers") << true;
    }
    void unreachableHolderRefusesTheSecondStart()
    {
        QFETCH(bool, listening);
        testing::TempAppData appData;
        QVERIFY(QDir().mkpath(appData.korvelPath()));
        ProcessLock held(lockPath(appData));
        QCOMPARE(held.tryLock(), ProcessLock::Result::taken);
        // The kernel accepts connections into the server's backlog; nothing here reads them.
        QLocalServer silent;
        if (listening)
            QVERIFY2(silent.listen(SingleClient::serverName(appData.korvelPath())),
                     qPrintable(silent.errorString()));
        const QMap<QString, QString> before = folderTree(appData.korvelPath());

        Client second(300);
        if (!listening)
            QVERIFY2(second.said("waiting"), second.output().constData());
        QVERIFY2(second.said("refused"), second.output().constData());
        QCOMPARE(second.exitCode(), kRefusedExit);
        QCOMPARE(folderTree(appData.korvelPath()), before);
    }

    // A holder whose window has gone stops listening and keeps its lock while it ends: a
    // later start is not handed over to it (there is nothing to bring to the front) but
    // says that it waits, and takes the lock once the holder lets it go. The holder's end
    // is a client process of its own here, which stops listening and keeps the lock.
    void aStartWaitsForAHolderThatStoppedListening()
    {
        testing::TempAppData appData;
        QVERIFY(QDir().mkpath(appData.korvelPath()));
        SingleClient holder;
        QCOMPARE(holder.start(), SingleClient::Start::first);
        const QString socket = SingleClient::serverName(appData.korvelPath());
        QVERIFY(QFileInfo::exists(socket));
        holder.stopListening();
        QVERIFY(!QFileInfo::exists(socket));

        Client second(60000);
        QVERIFY2(second.said("waiting"), second.output().constData());
        ProcessLock probe(lockPath(appData));
        QCOMPARE(probe.tryLock(), ProcessLock::Result::heldElsewhere);
        QCOMPARE(second.process().state(), QProcess::Running);
        holder.end();
        QVERIFY2(second.said("first"), second.output().constData());
        QVERIFY2(second.said("ready"), second.output().constData());
        QCOMPARE(probe.tryLock(), ProcessLock::Result::heldElsewhere);
        // The one that waited listens now: a third start is handed over to it.
        Client third;
        QVERIFY2(third.said("handed-over"), third.output().constData());
        QCOMPARE(third.exitCode(), 0);
        QVERIFY2(second.said("activated"), second.output().constData());
    }

#ifndef Q_OS_WIN
    // A store whose lock cannot be taken at all (a read-only folder, a disk too full to
    // create the lock file): the client says why and ends without reading or writing
    // anything; it never runs as a second writer. A full disk that still holds the lock
    // file lets the lock be taken, and a later start hands over.
    void storeThatCannotBeLockedIsNotUsed_data()
    {
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QByteArray>("failure");
        QTest::newRow("read-only folder") << true << QByteArray("not-writable");
        QTest::newRow("full disk") << false << QByteArray("disk-full");
    }
    void storeThatCannotBeLockedIsNotUsed()
    {
        QFETCH(bool, readOnly);
        QFETCH(QByteArray, failure);
        testing::TempAppData appData;
        SmallDisk disk(appData.korvelPath(), "size=64k,nr_inodes=8,mode=0700", readOnly);
        if (!disk.mounted()) {
            if (!readOnly || ::geteuid() == 0)
                QSKIP("mounting a small file system needs the right to mount");
            QVERIFY(QDir().mkpath(appData.korvelPath()));
            QCOMPARE(::chmod(QFile::encodeName(appData.korvelPath()).constData(), 0500), 0);
        }
        if (!readOnly)
            QVERIFY(disk.fill() > 0);
        const QMap<QString, QString> before = folderTree(appData.korvelPath());

        Client client(300);
        QVERIFY2(client.said("unavailable"), client.output().constData());
        QVERIFY2(client.said(failure), client.output().constData());
        QCOMPARE(client.exitCode(), kUnavailableExit);
        QVERIFY(!client.output().contains("ready"));
        QCOMPARE(folderTree(appData.korvelPath()), before);
        ::chmod(QFile::encodeName(appData.korvelPath()).constData(), 0700);
    }

    // A first start on a disk with room for bytes but no free inode left: the store's
    // folder cannot be made, and the client says the disk is full (not that it may not
    // write there).
    void aFirstStartWithNoFreeInodeIsAFullDisk()
    {
        testing::TempAppData appData;
        SmallDisk disk(appData.path(), "size=1m,nr_inodes=4,mode=0700", false);
        if (!disk.mounted())
            QSKIP("mounting a small file system needs the right to mount");
        int made = 0;
        for (; made < 100; ++made) {
            const QByteArray path = QFile::encodeName(appData.path() + QStringLiteral("/empty-") + QString::number(made));
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0) {
                QCOMPARE(errno, ENOSPC);
                break;
            }
            ::close(fd);
        }
        QVERIFY(made < 100);
        QVERIFY(!QFileInfo::exists(appData.korvelPath()));

        Client client(300);
        QVERIFY2(client.said("unavailable"), client.output().constData());
        QVERIFY2(client.said("disk-full"), client.output().constData());
        QCOMPARE(client.exitCode(), kUnavailableExit);
    }

    void fullDiskWithTheLockFileStillLocks()
    {
        testing::TempAppData appData;
        SmallDisk disk(appData.korvelPath(), "size=64k,nr_inodes=8,mode=0700", false);
        if (!disk.mounted())
            QSKIP("mounting a small file system needs the right to mount");
        QFile lock(lockPath(appData));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.close();
        // Room for the socket (one empty file's place), none for anything else.
        const int fillers = disk.fill();
        QVERIFY(fillers > 1);
        QVERIFY(QFile::remove(appData.korvelPath() + QStringLiteral("/filler-") + QString::number(fillers - 1)));

        Client first(300);
        QVERIFY2(first.said("first"), first.output().constData());
        Client second(300);
        QVERIFY2(second.said("handed-over"), second.output().constData());
        QVERIFY2(first.said("activated"), first.output().constData());
    }
#endif

#ifndef Q_OS_WIN
    // The lock file is owner-only as soon as it is taken (before the store tidies its
    // folder): a new one under a loose umask, and one left with a looser mode. A second
    // holder is refused also within one process.
    void lockFileIsOwnerOnlyWhenTaken()
    {
        QTemporaryDir dir;
        const QString fresh = dir.filePath(QStringLiteral("fresh.lock"));
        const mode_t umask = ::umask(0);
        ProcessLock first(fresh);
        const ProcessLock::Result taken = first.tryLock();
        ::umask(umask);
        QCOMPARE(taken, ProcessLock::Result::taken);
        QCOMPARE(modeOf(fresh), mode_t(0600));
        ProcessLock second(fresh);
        QCOMPARE(second.tryLock(), ProcessLock::Result::heldElsewhere);
        first.unlock();
        QCOMPARE(second.tryLock(), ProcessLock::Result::taken);

        const QString loose = dir.filePath(QStringLiteral("loose.lock"));
        QFile file(loose);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(::chmod(QFile::encodeName(loose).constData(), 0666), 0);
        ProcessLock third(loose);
        QCOMPARE(third.tryLock(), ProcessLock::Result::taken);
        QCOMPARE(modeOf(loose), mode_t(0600));

        // Never a link or anything but a regular file.
        const QString link = dir.filePath(QStringLiteral("link.lock"));
        QVERIFY(QFile::link(loose, link));
        ProcessLock linked(link);
        QCOMPARE(linked.tryLock(), ProcessLock::Result::failed);
        ProcessLock folder(dir.path());
        QCOMPARE(folder.tryLock(), ProcessLock::Result::failed);
    }
#endif

#ifndef Q_OS_WIN
    // Only a regular file that is the store's alone is the lock: a FIFO, socket, folder or
    // link in its place is never taken (and a FIFO never opened), nor a file with another
    // name elsewhere (a hard link to a file outside), which keeps its mode.
    void onlyARegularFileIsTheLock()
    {
        QTemporaryDir dir;
        const QString fifo = dir.filePath(QStringLiteral("fifo.lock"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        ProcessLock onFifo(fifo);
        QCOMPARE(onFifo.tryLock(), ProcessLock::Result::failed);
        QVERIFY(!onFifo.isLocked());
        QCOMPARE(onFifo.failure(), ProcessLock::Failure::notRegularFile);

        const QString socketPath = dir.filePath(QStringLiteral("socket.lock"));
        QLocalServer server;
        QVERIFY(server.listen(socketPath));
        ProcessLock onSocket(socketPath);
        QCOMPARE(onSocket.tryLock(), ProcessLock::Result::failed);

        const QString outside = dir.filePath(QStringLiteral("outside"));
        QFile file(outside);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(::chmod(QFile::encodeName(outside).constData(), 0644), 0);
        const QString linked = dir.filePath(QStringLiteral("linked.lock"));
        QCOMPARE(::link(QFile::encodeName(outside).constData(), QFile::encodeName(linked).constData()), 0);
        ProcessLock onHardLink(linked);
        QCOMPARE(onHardLink.tryLock(), ProcessLock::Result::failed);
        QCOMPARE(onHardLink.failure(), ProcessLock::Failure::notRegularFile);
        QCOMPARE(modeOf(outside), mode_t(0644));
    }

    // A start while the holder is ending (no longer listening, the lock not yet let go)
    // waits and takes the lock once it is free, rather than saying "already running".
    void startWhileTheHolderEndsTakesTheFreedLock()
    {
        testing::TempAppData appData;
        QVERIFY(QDir().mkpath(appData.korvelPath()));
        ProcessLock ending(lockPath(appData));
        QCOMPARE(ending.tryLock(), ProcessLock::Result::taken);
        std::thread release([&ending] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ending.unlock();
        });
        SingleClient next({}, nullptr, std::chrono::milliseconds(20000));
        const SingleClient::Start started = next.start();
        release.join();
        QCOMPARE(started, SingleClient::Start::first);
        QVERIFY(QFileInfo::exists(SingleClient::serverName(appData.korvelPath())));
    }

    // A local peer that sends a long line without its end on the hand-over socket is cut
    // off, and asks for nothing.
    void longLineOnTheHandOverSocketIsCutOff()
    {
        testing::TempAppData appData;
        SingleClient running;
        QCOMPARE(running.start(), SingleClient::Start::first);
        QSignalSpy activated(&running, &SingleClient::activationRequested);
        QLocalSocket peer;
        peer.connectToServer(SingleClient::serverName(appData.korvelPath()));
        QVERIFY(peer.waitForConnected(5000));
        QSignalSpy cut(&peer, &QLocalSocket::disconnected);
        peer.write(QByteArray(4096, 'a'));
        peer.flush();
        QVERIFY(cut.wait(10000));
        QCOMPARE(activated.size(), 0);
    }

    // Another user's store folder that others can write in is not used at all: the start
    // says so (naming the folder) and writes nothing there.
    void foreignWritableFolderIsRefused()
    {
        if (::geteuid() != 0)
            QSKIP("handing a folder to another user needs root");
        QTemporaryDir parent;
        const QString folder = parent.filePath(QStringLiteral("Korvel"));
        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
        SingleClient single(folder);
        QCOMPARE(single.start(), SingleClient::Start::unavailable);
        QCOMPARE(single.failure(), ProcessLock::Failure::foreignFolder);
        QVERIFY2(single.unavailableMessage().contains(QDir::toNativeSeparators(folder)),
                 qPrintable(single.unavailableMessage()));
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList());
        QCOMPARE(modeOf(folder), mode_t(0777));
        // The same folder that is this user's own is used (and tightened once loaded).
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), 0, 0), 0);
        SingleClient own(folder);
        QCOMPARE(own.start(), SingleClient::Start::first);
    }

    // Whatever stands where the socket belongs (a dangling link, a folder, a file) is kept
    // aside: the client listens, and a later start is handed over rather than refused.
    void oddEntryAtTheSocketIsKeptAside_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("dangling link") << "link";
        QTest::newRow("folder") << "folder";
        QTest::newRow("file") << "file";
    }
    void oddEntryAtTheSocketIsKeptAside()
    {
        QFETCH(QString, kind);
        testing::TempAppData appData;
        QVERIFY(QDir().mkpath(appData.korvelPath()));
        const QString socketPath = appData.korvelPath() + u'/' + SingleClient::socketFileName();
        if (kind == QLatin1String("link")) {
            QVERIFY(QFile::link(appData.korvelPath() + QStringLiteral("/nowhere"), socketPath));
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(socketPath));
        } else {
            QFile file(socketPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        Client first(300);
        QVERIFY2(first.said("ready"), first.output().constData());
        Client second(3000);
        QVERIFY2(second.said("handed-over"), second.output().constData());
        QVERIFY2(first.said("activated"), first.output().constData());
        const QStringList aside = QDir(appData.korvelPath())
                                      .entryList({SingleClient::socketFileName() + QStringLiteral(".corrupt-*")},
                                                 QDir::AllEntries | QDir::System | QDir::Hidden);
        QCOMPARE(aside.size(), 1);
    }
#endif

#ifndef Q_OS_WIN
    // A lock that cannot be taken for an unusual reason (something other than a regular
    // file in the lock file's place) is told in a Chinese sentence naming the folder and
    // the cause, with no English from the system in it; the detail goes to the log.
    void anUnusualLockFailureIsSaidInChinese_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("folder") << "folder";
        QTest::newRow("dangling link") << "link";
    }

    void anUnusualLockFailureIsSaidInChinese()
    {
        QFETCH(QString, entry);
        testing::TempAppData appData;
        const QString folder = appData.korvelPath();
        QVERIFY(QDir().mkpath(folder));
        const QByteArray lock = QFile::encodeName(lockPath(appData));
        if (entry == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(lock.constData(), 0600), 0);
        else if (entry == QLatin1String("folder"))
            QCOMPARE(::mkdir(lock.constData(), 0700), 0);
        else
            QCOMPARE(::symlink("nowhere", lock.constData()), 0);
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("not a regular file")));
        SingleClient single(folder);
        QCOMPARE(single.start(), SingleClient::Start::unavailable);
        const QString said = single.unavailableMessage();
        QVERIFY2(said.contains(QDir::toNativeSeparators(folder)), qPrintable(said));
        QVERIFY2(said.contains(QStringLiteral("不是普通文件")), qPrintable(said));
        QString rest = said;
        rest.remove(QDir::toNativeSeparators(folder)).remove(QStringLiteral("SorvaneAI"));
        QVERIFY2(!rest.contains(QRegularExpression(QStringLiteral("[A-Za-z]"))), qPrintable(said));
    }
#endif

    // What the user is told names the folder and the cause.
    void unavailableMessageNamesFolderAndCause()
    {
        QTemporaryDir parent;
        // A file where the store's parent folder belongs: the folder cannot be made.
        QFile blocker(parent.path() + QStringLiteral("/file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString folder = blocker.fileName() + QStringLiteral("/Korvel");
        SingleClient single(folder);
        QCOMPARE(single.start(), SingleClient::Start::unavailable);
        QCOMPARE(single.failure(), ProcessLock::Failure::notWritable);
        QVERIFY2(single.unavailableMessage().contains(QDir::toNativeSeparators(folder)),
                 qPrintable(single.unavailableMessage()));
        QVERIFY(single.unavailableMessage().contains(QStringLiteral("不可写入")));
        QVERIFY(!QFileInfo::exists(folder));
    }
};

int main(int argc, char** argv)
{
    if (argc > 1 && qstrcmp(argv[1], kClientMode) == 0)
        return runClient(argc, argv);
    QCoreApplication app(argc, argv);
    TestSingleClient test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_single_client.moc"
