// What stands in the store's places while it runs: a link put in place of one of its
// folders, a file with another name outside the store, a folder flush that fails, and a
// history written before its file was first read.

#include "services/storage_store_io.h"
#include "services/store_files.h"
#include "support/store_sandbox.h"
#include "support/task_runner.h"
#include "utils/api_error.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cerrno>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace korvel;
using korvel::testing::runTask;
using korvel::testing::runTaskError;
using korvel::testing::StoreSandbox;

namespace {

const QString kChatKey = QStringLiteral("account_7_chat_1");

QByteArray history(const char* text)
{
    return QByteArray(R"([{"id":"m1","role":"assistant","content":")") + text + "\"}]";
}

#ifndef Q_OS_WIN
mode_t modeOf(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 07777;
}
#endif

QStringList namesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class TestStoreEntries : public QObject {
    Q_OBJECT
private slots:
    // A large buffer let go in pieces: one that another holder shares keeps every byte for
    // that holder, one held alone is let go; text as bytes.
    void aBufferLetGoInPiecesKeepsWhatAnotherHolds()
    {
        QByteArray bytes(33 << 20, 'h');
        const QByteArray otherBytes = bytes;
        store::releaseInPieces(bytes);
        QVERIFY(bytes.isNull());
        QCOMPARE(otherBytes.size(), 33 << 20);
        QCOMPARE(otherBytes.count('h'), otherBytes.size());

        QString text(17 << 20, QChar(0x5B57));
        const QString otherText = text;
        store::releaseInPieces(text);
        QVERIFY(text.isNull());
        QCOMPARE(otherText.count(QChar(0x5B57)), otherText.size());

        QByteArray alone(33 << 20, 'a');
        store::releaseInPieces(alone);
        QVERIFY(alone.isNull());
        QString small = QStringLiteral("short");
        store::releaseInPieces(small);
        QVERIFY(small.isNull());
    }

    // A link put in place of "values" or "chats" while the store runs: no write or removal
    // goes through it (each fails instead of being acknowledged), and the folder it points
    // at is left exactly as it was.
    void linkedFolderIsNeverWrittenThrough_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("file");
        QTest::newRow("values") << "values" << "theme" << "theme.json";
        QTest::newRow("chats") << "chats" << kChatKey << kChatKey + ".json";
    }
    void linkedFolderIsNeverWrittenThrough()
    {
        QFETCH(QString, folder);
        QFETCH(QString, key);
        QFETCH(QString, file);
        StoreSandbox box;
        runTask(initializeStorageStore());
        runTask(writeStorageBytes(key, history("inside")));
        QVERIFY(box.fileBytes(folder + u'/' + file));

        QTemporaryDir outside;
        QFile planted(outside.filePath(file));
        QVERIFY(planted.open(QIODevice::WriteOnly));
        QCOMPARE(planted.write("outside"), qint64(7));
        planted.close();
        QVERIFY(QDir(box.folder()).rename(folder, folder + QStringLiteral(".moved")));
        QVERIFY(QFile::link(outside.path(), box.filePath(folder)));

        // Twice: the second write is not let through by anything the first one did.
        for (int attempt = 0; attempt < 2; ++attempt)
            static_cast<void>(runTaskError(writeStorageBytes(key, history("through the link"))));
        try {
            runTask(removeStorageValue(key));
        } catch (const std::exception&) {
            // Failing is fine; deleting the outside file is not.
        }
        QCOMPARE(namesIn(outside.path()), QStringList{file});
        QFile kept(outside.filePath(file));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("outside"));
    }

#ifndef Q_OS_WIN
    // A store file that is also a file outside the store (a hard link) is never read,
    // re-moded or written through: it is kept aside, and the outside file keeps its bytes
    // and its mode.
    void hardLinkedFilesAreLeftAlone_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("value file") << "values/theme.json" << "theme" << QByteArray(R"({"theme":"dark"})");
        QTest::newRow("chat file") << "chats/" + kChatKey + ".json" << kChatKey << history("outside");
    }
    void hardLinkedFilesAreLeftAlone()
    {
        QFETCH(QString, relative);
        QFETCH(QString, key);
        QFETCH(QByteArray, bytes);
        StoreSandbox box;
        // Outside the store, on the same disk: a sibling of the storage folder.
        const QString outside = QFileInfo(box.folder()).path() + QStringLiteral("/outside.json");
        QFile file(outside);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), bytes.size());
        file.close();
        QCOMPARE(::chmod(QFile::encodeName(outside).constData(), 0644), 0);
        QVERIFY(QDir().mkpath(QFileInfo(box.filePath(relative)).path()));
        QCOMPARE(::link(QFile::encodeName(outside).constData(), QFile::encodeName(box.filePath(relative)).constData()),
                 0);

        runTask(initializeStorageStore());
        QVERIFY(!readStorageValue(key));
        runTask(writeStorageBytes(key, history("the store's own")));
        QCOMPARE(readStorageBytes(key).value(), history("the store's own"));
        QCOMPARE(modeOf(outside), mode_t(0644));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), bytes);
        // The link itself was kept aside under a name of its own.
        const QStringList names = namesIn(QFileInfo(box.filePath(relative)).path());
        QVERIFY2(std::any_of(names.cbegin(), names.cend(),
                             [](const QString& name) { return name.contains(QStringLiteral(".corrupt-")); }),
                 qPrintable(names.join(u',')));
    }
#endif

    // A write whose folder cannot be flushed after its rename is reported as failed, not
    // acknowledged: the rename is not known to be on the disk.
    void failedFolderFlushIsReported()
    {
        StoreSandbox box;
        runTask(initializeStorageStore());
        runTask(writeStorageValue(QStringLiteral("theme"), QStringLiteral("dark")));
        const QString values = QDir::cleanPath(box.filePath(QStringLiteral("values")));
        store::testing::setFolderSyncFault(
            [values](const QString& folder) { return QDir::cleanPath(folder) == values ? EIO : 0; });
        const ApiError error = runTaskError(writeStorageValue(QStringLiteral("theme"), QStringLiteral("light")));
        QVERIFY2(!error.message().isEmpty(), "no reason given");
        QVERIFY(!store::writeFileAtomically(box.filePath(QStringLiteral("values/other.json")), "{}").isEmpty());
        store::testing::setFolderSyncFault({});
        runTask(writeStorageValue(QStringLiteral("theme"), QStringLiteral("light")));
    }

    // A history written before its file was first read wins over the file as loaded: the
    // read after the write, a late adoption of the file's old bytes and the next start all
    // give the newer one.
    void historyWrittenBeforeItsFirstReadStaysNewest()
    {
        StoreSandbox box;
        const QString relative = QStringLiteral("chats/") + kChatKey + QStringLiteral(".json");
        box.putFile(relative, history("older"));
        runTask(initializeStorageStore());
        const std::optional<QString> unread = unreadChatFile(kChatKey);
        QVERIFY(unread);
        runTask(writeStorageBytes(kChatKey, history("newer")));
        QVERIFY(!adoptChatFileBytes(kChatKey, *unread, history("older")));
        QCOMPARE(readStorageBytes(kChatKey).value(), history("newer"));
        box.restart();
        runTask(initializeStorageStore());
        QCOMPARE(readStorageBytes(kChatKey).value(), history("newer"));
    }
};

QTEST_GUILESS_MAIN(TestStoreEntries)

#include "test_store_entries.moc"
