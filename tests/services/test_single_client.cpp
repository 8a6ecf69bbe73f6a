// One client per store, with real client processes: the test runs itself as a small
// client (the same start as the app's entry: the lock first, then the store) against a
// temporary APPDATA.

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
#include <QLockFile>
#include <QProcess>
#include <QTest>

#include <QCoro/QCoroTask>

#include <cstdio>
#include <csignal>

using namespace korvel;

namespace {

constexpr auto kClientMode = "--client";
constexpr int kRefusedExit = 3;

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

// The client: takes the store or hands over, as the app's entry does, then uses the store
// and runs until it is killed.
int runClient(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    SingleClient single;
    switch (single.start()) {
    case SingleClient::Start::handedOver:
        say("handed-over");
        return 0;
    case SingleClient::Start::refused:
        say("refused");
        return kRefusedExit;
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
    Client()
    {
        process_.setProgram(QCoreApplication::applicationFilePath());
        process_.setArguments({QString::fromLatin1(kClientMode)});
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
    QByteArray output() const { return output_; }
    QProcess& process() { return process_; }

private:
    QProcess process_;
    QByteArray output_;
};

} // namespace

class TestSingleClient : public QObject {
    Q_OBJECT
private slots:
    // A second start while a client runs: the running one is asked to the front, the
    // second ends, and the store's files are exactly as they were (not one written,
    // created, touched or re-moded). A killed client's lock does not block the next start.
    void secondStartHandsOverAndWritesNothing()
    {
        testing::TempAppData appData;
        Client first;
        QVERIFY2(first.said("ready"), first.output().constData());
        const QMap<QString, QString> before = folderTree(appData.korvelPath());
        QVERIFY(before.contains(SingleClient::lockFileName()));
        QVERIFY(before.contains(QStringLiteral("values/client.json")));

        for (int start = 0; start < 2; ++start) {
            Client second;
            QVERIFY2(second.said("handed-over"), second.output().constData());
            QVERIFY(second.process().waitForFinished(10000));
            QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
            QCOMPARE(second.process().exitCode(), 0);
            QVERIFY(!second.output().contains("ready"));
            QVERIFY2(first.said("activated"), first.output().constData());
            QCOMPARE(folderTree(appData.korvelPath()), before);
        }

#ifndef Q_OS_WIN
        const qint64 pid = first.process().processId();
        QVERIFY(pid > 0);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        QVERIFY(first.process().waitForFinished(5000));
        Client next;
        QVERIFY2(next.said("first"), next.output().constData());
        QVERIFY2(next.said("ready"), next.output().constData());
        // And it is the one that later starts reach.
        Client later;
        QVERIFY2(later.said("handed-over"), later.output().constData());
        QVERIFY2(next.said("activated"), next.output().constData());
#endif
    }

    // A holder that cannot be reached (alive, but not listening): the second start says
    // so and ends before it reads or writes anything.
    void unreachableHolderRefusesTheSecondStart()
    {
        testing::TempAppData appData;
        QVERIFY(QDir().mkpath(appData.korvelPath()));
        QLockFile held(appData.korvelPath() + u'/' + SingleClient::lockFileName());
        QVERIFY(held.tryLock(0));
        const QMap<QString, QString> before = folderTree(appData.korvelPath());

        Client second;
        QVERIFY2(second.said("refused", 30000), second.output().constData());
        QVERIFY(second.process().waitForFinished(10000));
        QCOMPARE(second.process().exitCode(), kRefusedExit);
        QCOMPARE(folderTree(appData.korvelPath()), before);
        QCOMPARE(before.keys(), QStringList({SingleClient::lockFileName()}));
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
