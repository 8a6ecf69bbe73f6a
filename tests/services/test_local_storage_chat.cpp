#include "services/local_storage_service.h"
#include "services/message_history.h"
#include "services/storage_store_io.h"
#include "services/store_files.h"
#include "support/allocated_bytes.h"
#include "support/message_lists.h"
#include "support/task_runner.h"
#include "support/memory_key_store.h"
#include "support/store_faults.h"
#include "support/store_sandbox.h"
#include "support/work_meter.h"

#include <QDir>
#include <QScopeGuard>
#include <QTest>

#include <cerrno>
#include <memory>

using namespace korvel;
using namespace korvel::testing;
using korvel::testing::runTask;
using korvel::testing::MemoryKeyStore;
using korvel::testing::StoreSandbox;

namespace {

ChatMessage message(const QString& id, qint64 second, const QString& role = QStringLiteral("user"),
                    const QString& content = QStringLiteral("hi"))
{
    ChatMessage m;
    m.id = id;
    m.characterId = 3;
    m.role = role;
    m.rawContent = content;
    m.createdAt = MicroDateTime::fromMicrosecondsSinceEpoch(1'700'000'000'000'000LL + second * 1'000'000LL, true);
    return m;
}

Character character(qint64 id)
{
    Character c;
    c.id = id;
    c.name = QStringLiteral("Ava %1").arg(id);
    return c;
}

// A stored history of `count` messages whose ids start with `prefix`.
QByteArray historyBytes(const QString& prefix, int count)
{
    Json array = Json::array();
    for (int i = 0; i < count; ++i)
        array.push_back(message(prefix + QString::number(i), i).toJson());
    return dumpJsonBytes(array);
}

std::unique_ptr<LocalStorageService> startService()
{
    auto service = std::make_unique<LocalStorageService>(
        OrderedTextMap{}, std::make_shared<DataProtection>(std::make_shared<MemoryKeyStore>()));
    runTask(service->initialize());
    return service;
}

QString value(const QString& key)
{
    return readStorageValue(key).value_or(QStringLiteral("<absent>"));
}

// A storage folder and a started service, signed in as `account` (none: the guest).
struct Device {
    StoreSandbox box;
    std::unique_ptr<LocalStorageService> service;

    explicit Device(std::optional<qint64> account = std::nullopt)
    {
        service = std::make_unique<LocalStorageService>(
            OrderedTextMap{}, std::make_shared<DataProtection>(std::make_shared<MemoryKeyStore>()));
        runTask(service->initialize());
        if (account)
            runTask(service->saveAuthBundle(Json{{"current_user", {{"id", *account}}}}, QStringLiteral("t")));
    }

    QStringList asideFiles() const { return box.fileNames().filter(QStringLiteral(".corrupt-")); }
};

} // namespace

class TestLocalStorageChat : public QObject {
    Q_OBJECT
private slots:
    void historyKeepsTheNewest500InItsOwnFile()
    {
        Device device(7);
        QList<ChatMessage> messages;
        for (int i = 0; i < 501; ++i)
            messages.append(message(QString::number(i), i));
        runTask(device.service->saveMessages(12, messages));
        const QList<ChatMessage> read = device.service->readMessages(12);
        QCOMPARE(read.size(), 500);
        QCOMPARE(read.first().id, QStringLiteral("1"));
        QCOMPARE(read.last(), messages.last());
        QVERIFY(device.box.fileBytes(QStringLiteral("chats/account_7_chat_12.json")).has_value());
        QVERIFY(!device.box.storedEntries().contains("account_7_chat_12"));

        runTask(device.service->deleteMessages(12));
        QVERIFY(device.service->readMessages(12).isEmpty());
        QVERIFY(!device.box.fileBytes(QStringLiteral("chats/account_7_chat_12.json")));
    }

    // A history file far longer than a history keeps (grown by something else): only its
    // newest 500 messages are read and held, not the file. loadHistories reads it off the
    // UI thread (it completes later, from the event loop), after which reading it takes no
    // file work; a read without it gets the same messages.
    void bigHistoryFileKeepsItsNewest500OffTheUiThread()
    {
        StoreSandbox box;
        Json main = Json::object();
        main["auth_bundle"] = R"({"token":"t","session":{"current_user":{"id":7}}})";
        box.putFile(QStringLiteral("storage.json"), dumpJsonBytes(main));
        const QString text(1000, u'x');
        QByteArray big = "[";
        for (int i = 0; i < 5000; ++i) {
            if (i > 0)
                big += ',';
            big += dumpJsonBytes(message(QStringLiteral("m%1").arg(i), i, QStringLiteral("user"), text).toJson());
        }
        big += ']';
        for (const char* name : {"chats/account_7_chat_5.json", "chats/account_7_chat_6.json"})
            box.putFile(QString::fromLatin1(name), big);
        auto service = startService();
        QCOMPARE(service->currentUserId(), std::optional<qint64>(7));

        // The file threads are held, so a read that would end before the call returns
        // cannot hide whether the call waited for it.
        testing::HeldFileWork held;
        const qint64 before = testing::exactAllocatedBytes();
        QCoro::Task<void> loading = service->loadHistories({5});
        QVERIFY(!loading.isReady());
        held.release();
        runTask(std::move(loading), 120000);
        QVERIFY(QFile::remove(box.filePath(QStringLiteral("chats/account_7_chat_5.json"))));
        const QList<ChatMessage> read = service->readMessages(5);
        QCOMPARE(read.size(), 500);
        QCOMPARE(read.first().id, QStringLiteral("m4500"));
        QCOMPARE(read.last().id, QStringLiteral("m4999"));
        if (before >= 0) {
            const qint64 held = testing::exactAllocatedBytes() - before;
            QVERIFY2(held < big.size() / 2, qPrintable(QStringLiteral("%1 bytes held for a file of %2").arg(held).arg(big.size())));
        }
        // Already read: nothing left to wait for.
        QVERIFY(service->loadHistories({5}).isReady());

        // Without it, the first read takes the same newest 500.
        const QList<ChatMessage> direct = service->readMessages(6);
        QCOMPARE(direct.size(), 500);
        QCOMPARE(direct.first().id, QStringLiteral("m4500"));

        // A merge of a history still on disk reads it first, and keeps the newest 500.
        box.putFile(QStringLiteral("chats/account_7_chat_8.json"), big);
        box.restart();
        service = startService();
        const QList<ChatMessage> merged = runTask(service->mergeMessages(8, {message(QStringLiteral("new"), 9000)}));
        QCOMPARE(merged.size(), 500);
        QCOMPARE(merged.first().id, QStringLiteral("m4501"));
        QCOMPARE(merged.last().id, QStringLiteral("new"));
        box.restart();
        service = startService();
        QCOMPARE(service->readMessages(8), merged);
    }

    // A reply whose chat file cannot be written (a full disk) has its history kept as the
    // key's fallback copy in "values"; that copy is converted and encoded off the UI
    // thread too, so a failed reply costs the UI thread the same at any history size.
    void aFailedReplyCostsTheUiThreadTheSameAtAnyHistorySize()
    {
        Device device(7);
        const auto fill = [&](qint64 conversation, int length) {
            QList<ChatMessage> messages;
            for (int i = 0; i < kMaxStoredMessages; ++i)
                messages.append(message(QString::number(i), i, QStringLiteral("assistant"), QString(length, u'长')));
            // Writing 12 MB takes a while in a checked build on a busy machine: the limit
            // only tells a hang.
            runTask(device.service->saveMessages(conversation, messages), 120000);
        };
        fill(5, 200);  // about 300 KB
        fill(6, 8000); // about 12 MB
        // Chat files meet a full disk from now on; the "values" folder still takes writes.
        store::testing::setWriteFault([](const QString& path) { return path.contains(QStringLiteral("/chats/")) ? ENOSPC : 0; });
        const auto unfault = qScopeGuard([] { store::testing::setWriteFault({}); });
        int second = 1000;
        const auto storeReply = [&](qint64 conversation) {
            const QList<ChatMessage> reply{message(QStringLiteral("r%1").arg(second), second, QStringLiteral("assistant"))};
            ++second;
            const double before = threadCpuMs();
            // A reply acknowledged on a full disk fails the test here.
            runTaskError(device.service->mergeMessages(conversation, reply), 120000);
            return threadCpuMs() - before;
        };
        const CostPair best = bestCosts([&] { return storeReply(5); }, [&] { return storeReply(6); }, 2.0, 4.0);
        QVERIFY2(best.larger <= 2.0 * best.smaller + 4.0,
                 qPrintable(QStringLiteral("UI thread: %1 ms per failed reply at 300 KB, %2 ms at 12 MB")
                                .arg(best.smaller)
                                .arg(best.larger)));
        // The fallback copy holds the whole history, the newest reply last, and is what the
        // next start reads while the chat file keeps its older content.
        store::testing::setWriteFault({});
        device.box.restart();
        runTask(initializeStorageStore(), 120000);
        const std::optional<QByteArray> kept = device.box.valueFileBytes(QStringLiteral("account_7_chat_6"));
        QVERIFY(kept);
        const std::optional<Json> json = parseJson(*kept);
        QVERIFY(json && json->is_object() && json->contains("account_7_chat_6"));
        const QList<ChatMessage> stored =
            decodeMessageHistory(QByteArray::fromStdString((*json)["account_7_chat_6"].get<std::string>()))
                .value_or(QList<ChatMessage>());
        QCOMPARE(stored.size(), kMaxStoredMessages);
        QCOMPARE(stored.last().id, QStringLiteral("r%1").arg(second - 1));
    }

    // Storing a reply costs the UI thread the same at any history size: the history's
    // stored form is built, converted and written off it. Measured as this thread's
    // processor time per stored reply, at a history 40 times longer than the other.
    void storingAReplyCostsTheUiThreadTheSameAtAnyHistorySize()
    {
        Device device(7);
        const auto fill = [&](qint64 conversation, int length) {
            QList<ChatMessage> messages;
            for (int i = 0; i < kMaxStoredMessages; ++i)
                messages.append(message(QString::number(i), i, QStringLiteral("assistant"), QString(length, u'长')));
            // Writing 12 MB takes a while in a checked build on a busy machine: the limit
            // only tells a hang.
            runTask(device.service->saveMessages(conversation, messages), 120000);
        };
        fill(5, 200);  // about 300 KB
        fill(6, 8000); // about 12 MB
        int second = 1000;
        const auto storeReply = [&](qint64 conversation) {
            const QList<ChatMessage> reply{message(QStringLiteral("r%1").arg(second), second, QStringLiteral("assistant"))};
            ++second;
            const double before = threadCpuMs();
            runTask(device.service->mergeMessages(conversation, reply), 120000);
            return threadCpuMs() - before;
        };
        const CostPair best = bestCosts([&] { return storeReply(5); }, [&] { return storeReply(6); }, 2.0, 4.0);
        QVERIFY2(best.larger <= 2.0 * best.smaller + 4.0,
                 qPrintable(QStringLiteral("UI thread: %1 ms per reply at 300 KB, %2 ms at 12 MB")
                                .arg(best.smaller)
                                .arg(best.larger)));
        // What was stored is the whole history, the newest reply last.
        device.box.restart();
        runTask(initializeStorageStore(), 120000);
        const QList<ChatMessage> stored =
            decodeMessageHistory(readStorageBytes(QStringLiteral("account_7_chat_6")).value_or("")).value_or(QList<ChatMessage>());
        QCOMPARE(stored.size(), kMaxStoredMessages);
        QCOMPARE(stored.last().id, QStringLiteral("r%1").arg(second - 1));
    }

    // Changes of one history that run at once apply in the order they were made, while
    // their bytes are built off the UI thread: two appends both stay, and a delete made
    // behind an append stays a delete (the append never puts the history back).
    void changesOfOneHistoryApplyInOrder()
    {
        Device device(7);
        const QString file = QStringLiteral("chats/account_7_chat_5.json");
        runTask(device.service->saveMessages(5, {message(QStringLiteral("a"), 1)}));
        {
            HeldFileWork held;
            QCoro::Task<QList<ChatMessage>> first = device.service->mergeMessages(5, {message(QStringLiteral("b"), 2)});
            QCoro::Task<QList<ChatMessage>> second = device.service->mergeMessages(5, {message(QStringLiteral("c"), 3)});
            held.release();
            runTask(std::move(first));
            QCOMPARE(ids(runTask(std::move(second))), QStringList({"a", "b", "c"}));
        }
        QCOMPARE(ids(device.service->readMessages(5)), QStringList({"a", "b", "c"}));
        QCOMPARE(device.box.fileBytes(file).value(), encodeMessageHistory(device.service->readMessages(5)));
        {
            HeldFileWork held;
            QCoro::Task<QList<ChatMessage>> appending = device.service->mergeMessages(5, {message(QStringLiteral("d"), 4)});
            QCoro::Task<void> deleting = device.service->deleteMessages(5);
            held.release();
            runTask(std::move(appending));
            runTask(std::move(deleting));
        }
        QVERIFY(device.service->readMessages(5).isEmpty());
        QVERIFY(!device.box.fileBytes(file));
        device.box.restart();
        QVERIFY(startService()->readMessages(5).isEmpty());
    }

    // Changes of one history run in the order they were asked for, also while its file is
    // still on disk unread: a merge asked for before a delete does not write the history
    // back after it. Each change takes its turn before it waits, so the third of three
    // waits for the second, not only for the first: every result holds the ones before.
    void changesOfAnUnreadHistoryRunInTheOrderAsked()
    {
        Device device(7);
        const QString file = QStringLiteral("chats/account_7_chat_5.json");
        const auto signedIn = [] {
            std::unique_ptr<LocalStorageService> service = startService();
            runTask(service->saveAuthBundle(Json{{"current_user", {{"id", 7}}}}, QStringLiteral("t")));
            return service;
        };
        const auto reopen = [&device, &file, &signedIn] {
            device.service.reset();
            device.box.putFile(file, historyBytes(QStringLiteral("m"), 3));
            device.box.restart();
            device.service = signedIn();
        };

        reopen();
        {
            HeldFileWork held;
            QCoro::Task<QList<ChatMessage>> merging = device.service->mergeMessages(5, {message(QStringLiteral("reply"), 10)});
            QCoro::Task<void> deleting = device.service->deleteMessages(5);
            held.release();
            runTask(std::move(merging));
            runTask(std::move(deleting));
        }
        QVERIFY(device.service->readMessages(5).isEmpty());
        QVERIFY(!device.box.fileBytes(file));
        device.service.reset();
        device.box.restart();
        QVERIFY(signedIn()->readMessages(5).isEmpty());

        reopen();
        {
            HeldFileWork held;
            QCoro::Task<QList<ChatMessage>> first = device.service->mergeMessages(5, {message(QStringLiteral("a"), 10)});
            QCoro::Task<QList<ChatMessage>> second = device.service->mergeMessages(5, {message(QStringLiteral("b"), 11)});
            QCoro::Task<QList<ChatMessage>> third = device.service->mergeMessages(5, {message(QStringLiteral("c"), 12)});
            QCoro::Task<void> replacing = device.service->saveMessages(5, {message(QStringLiteral("r"), 20)});
            QCoro::Task<QList<ChatMessage>> fourth = device.service->mergeMessages(5, {message(QStringLiteral("d"), 21)});
            held.release();
            QCOMPARE(ids(runTask(std::move(first))), QStringList({"m0", "m1", "m2", "a"}));
            QCOMPARE(ids(runTask(std::move(second))), QStringList({"m0", "m1", "m2", "a", "b"}));
            QCOMPARE(ids(runTask(std::move(third))), QStringList({"m0", "m1", "m2", "a", "b", "c"}));
            runTask(std::move(replacing));
            QCOMPARE(ids(runTask(std::move(fourth))), QStringList({"r", "d"}));
        }
        QCOMPARE(ids(device.service->readMessages(5)), QStringList({"r", "d"}));
        device.service.reset();
        device.box.restart();
        QCOMPARE(ids(signedIn()->readMessages(5)), QStringList({"r", "d"}));
    }

    // A change kept for the service until it answers: written, read back after a restart
    // under the account it was made for, and removed.
    void unsentChangesAreKeptPerAccount()
    {
        Device device(7);
        const QString key = device.service->unsentChatChangeKey(5);
        QVERIFY(!device.service->readUnsentChatChange(key));
        LocalStorageService::UnsentChatChange change;
        change.replace = true;
        change.messages = {message(QStringLiteral("a"), 1), message(QStringLiteral("b"), 1, QStringLiteral("assistant"))};
        change.serial = 4;
        runTask(device.service->saveUnsentChatChange(key, change));
        device.service.reset();
        device.box.restart();
        device.service = startService();
        runTask(device.service->saveAuthBundle(Json{{"current_user", {{"id", 7}}}}, QStringLiteral("t")));
        QCOMPARE(device.service->unsentChatChangeKey(5), key);
        const std::optional<LocalStorageService::UnsentChatChange> read = device.service->readUnsentChatChange(key);
        QVERIFY(read);
        QVERIFY(read->replace);
        QCOMPARE(read->serial, 4);
        QCOMPARE(read->messages, change.messages);
        runTask(device.service->saveAuthBundle(Json{{"current_user", {{"id", 9}}}}, QStringLiteral("t9")));
        QVERIFY(!device.service->readUnsentChatChange(device.service->unsentChatChangeKey(5)));
        runTask(device.service->saveUnsentChatChange(key, std::nullopt));
        QVERIFY(!device.service->readUnsentChatChange(key));
    }

    void unreadableHistoriesReadEmpty_data()
    {
        QTest::addColumn<QString>("stored");
        const QString good = dumpJson(message(QStringLiteral("a"), 1).toJson());
        QTest::newRow("one element not an object") << u'[' + good + QStringLiteral(",5]");
        QTest::newRow("one element unreadable") << u'[' + good + QStringLiteral(",{\"id\":\"b\"}]");
        QTest::newRow("an object") << good;
        QTest::newRow("not JSON") << QStringLiteral("[{");
        QTest::newRow("empty") << QString();
    }

    void unreadableHistoriesReadEmpty()
    {
        QFETCH(QString, stored);
        Device device;
        runTask(writeStorageValue(QStringLiteral("account_guest_chat_4"), stored));
        QVERIFY(device.service->readMessages(4).isEmpty());
    }

    void legacyHistoryAndSettingsAreReadWhenTheAccountHasNone()
    {
        Device device;
        Json legacy = Json::array({message(QStringLiteral("old"), 1).toJson()});
        runTask(writeStorageValue(QStringLiteral("chat_9"), dumpJson(legacy)));
        runTask(writeStorageValue(QStringLiteral("conversation_settings_9"), QStringLiteral("{\"use_default_model_parameters\":false,\"temperature\":0.3}")));
        QCOMPARE(ids(device.service->readMessages(9)), QStringList({"old"}));
        QCOMPARE(device.service->readConversationSettings(character(3), 9).conversationId, 9);
        QCOMPARE(device.service->readConversationSettings(character(3), 9).temperature, 0.3);

        runTask(device.service->saveMessages(9, {message(QStringLiteral("own"), 2)}));
        QCOMPARE(ids(device.service->readMessages(9)), QStringList({"own"}));
    }

    void mergeAppendsOrMergesByIdAndSorts()
    {
        Device device(7);
        const QList<ChatMessage> stored{message(QStringLiteral("a"), 10), message(QStringLiteral("b"), 20)};
        runTask(device.service->saveMessages(5, stored));

        // Later than the last stored one: appended as they are, repeated ids included.
        const QList<ChatMessage> later{message(QStringLiteral("c"), 30), message(QStringLiteral("a"), 31),
                                       message(QStringLiteral("d"), 32)};
        QList<ChatMessage> merged = runTask(device.service->mergeMessages(5, later));
        QCOMPARE(ids(merged), QStringList({"a", "b", "c", "a", "d"}));
        QCOMPARE(ids(device.service->readMessages(5)), ids(merged));

        // A message stamped at the same time as the last stored one merges by id: the
        // last message coming back from the service is not stored twice.
        runTask(device.service->saveMessages(5, stored));
        merged = runTask(device.service->mergeMessages(
            5, {message(QStringLiteral("b"), 20, QStringLiteral("user"), QStringLiteral("again"))}));
        QCOMPARE(ids(merged), QStringList({"a", "b"}));
        QCOMPARE(merged.last().content(), QStringLiteral("again"));
        QCOMPARE(ids(device.service->readMessages(5)), QStringList({"a", "b"}));

        // An earlier copy of a stored id merges into it and the list is sorted again.
        runTask(device.service->saveMessages(5, stored));
        merged = runTask(device.service->mergeMessages(
            5, {message(QStringLiteral("b"), 5, QStringLiteral("user"), QStringLiteral("edited")),
                message(QStringLiteral("n"), 15)}));
        QCOMPARE(ids(merged), QStringList({"b", "a", "n"}));
        QCOMPARE(merged.first().content(), QStringLiteral("edited"));
        QCOMPARE(device.service->readMessages(5), merged);

        // An empty history always merges by id.
        merged = runTask(device.service->mergeMessages(
            6, {message(QStringLiteral("x"), 1), message(QStringLiteral("x"), 2, QStringLiteral("user"), QStringLiteral("2nd"))}));
        QCOMPARE(ids(merged), QStringList({"x"}));
        QCOMPARE(ids(device.service->readMessages(6)), QStringList({"x"}));

        // Nothing incoming: nothing read or written.
        QVERIFY(runTask(device.service->mergeMessages(8, {})).isEmpty());
        QVERIFY(!readStorageValue(QStringLiteral("account_7_chat_8")));
    }

    // A history is decoded once per stored version: a read after any write of the key,
    // through the service or straight into the store, gives that write's messages. An
    // append joins the new messages to the stored bytes; the file holds what encoding the
    // whole list gives, the oldest dropped at the limit.
    void readsFollowEveryWriteOfTheHistory()
    {
        Device device(7);
        const QString file = QStringLiteral("chats/account_7_chat_5.json");
        QList<ChatMessage> full;
        for (int i = 0; i < 500; ++i)
            full.append(message(QString::number(i), i));
        runTask(device.service->saveMessages(5, full));
        QCOMPARE(device.service->readMessages(5), full);
        const QList<ChatMessage> merged = runTask(device.service->mergeMessages(5, {message(QStringLiteral("new"), 600)}));
        QCOMPARE(merged.size(), 500);
        QCOMPARE(merged.first().id, QStringLiteral("1"));
        QCOMPARE(device.box.fileBytes(file).value(), encodeMessageHistory(merged));
        QCOMPARE(device.service->readMessages(5), merged);
        // The memory holds the history as the very bytes of its file, and as their text.
        const QString key = QStringLiteral("account_7_chat_5");
        QCOMPARE(device.service->cache().utf8Value(key), device.box.fileBytes(file));
        QCOMPARE(device.service->cache().value(key), QString::fromUtf8(encodeMessageHistory(merged)));

        const QList<ChatMessage> other{message(QStringLiteral("z"), 9)};
        runTask(writeStorageValue(QStringLiteral("account_7_chat_5"), QString::fromUtf8(encodeMessageHistory(other))));
        QCOMPARE(device.service->readMessages(5), other);
        const QList<ChatMessage> after = runTask(device.service->mergeMessages(5, {message(QStringLiteral("y"), 10)}));
        QCOMPARE(ids(after), QStringList({"z", "y"}));
        QCOMPARE(device.box.fileBytes(file).value(), encodeMessageHistory(after));
        QCOMPARE(device.service->cache().utf8Value(key), device.box.fileBytes(file));
    }

    void mergeAndUpsertKeepUnreadableValuesAside()
    {
        Device device(7);
        runTask(writeStorageValue(QStringLiteral("account_7_chat_5"), QStringLiteral("[{\"broken\"")));
        runTask(writeStorageValue(QStringLiteral("account_7_home_snapshot"), QStringLiteral("{\"recent_chats\":5}")));
        QVERIFY(device.asideFiles().isEmpty());

        const QList<ChatMessage> merged = runTask(device.service->mergeMessages(5, {message(QStringLiteral("m"), 1)}));
        QCOMPARE(ids(merged), QStringList({"m"}));
        runTask(device.service->upsertRecentChat(5, character(3), QStringLiteral("t"), message(QStringLiteral("m"), 1)));

        QStringList aside = device.asideFiles();
        aside.sort();
        QCOMPARE(aside.size(), 2);
        QVERIFY(aside[0].startsWith(QStringLiteral("account_7_chat_5.corrupt-")));
        QVERIFY(aside[1].startsWith(QStringLiteral("account_7_home_snapshot.corrupt-")));
        QCOMPARE(device.box.fileBytes(aside[0]).value(), QByteArray("[{\"broken\""));
        QCOMPARE(device.box.fileBytes(aside[1]).value(), QByteArray("{\"recent_chats\":5}"));
        QCOMPARE(device.service->readHomeSnapshot()->recentChats.size(), 1);

        // Readable values are not copied aside.
        runTask(device.service->mergeMessages(5, {message(QStringLiteral("n"), 2)}));
        QCOMPARE(device.asideFiles().size(), 2);

        // A plain save over a history that does not read keeps it aside as well.
        runTask(writeStorageValue(QStringLiteral("account_7_chat_6"), QStringLiteral("null")));
        runTask(device.service->saveMessages(6, {message(QStringLiteral("s"), 1)}));
        aside = device.asideFiles().filter(QStringLiteral("account_7_chat_6.corrupt-"));
        QCOMPARE(aside.size(), 1);
        QCOMPARE(device.box.fileBytes(aside[0]).value(), QByteArray("null"));
        QCOMPARE(ids(device.service->readMessages(6)), QStringList({"s"}));
    }

    // A chat file that is text but no history is kept aside, the newest good copy is
    // shown (its previous version, else the copy an older version's "storage.json" kept),
    // and saving after it loses neither the bad file nor the good copy.
    void unusableChatFileFallsBackToTheNewestGoodCopy_data()
    {
        QTest::addColumn<QByteArray>("bad");
        QTest::addColumn<QString>("fallback");
        const QByteArray good = historyBytes(QStringLiteral("p"), 50);
        const QByteArray truncated = good.left(good.size() / 2);
        const QByteArray wrongTypes(
            "[{\"id\":\"a\",\"character_id\":[],\"role\":\"user\",\"content\":{},"
            "\"created_at\":\"2024-01-01T00:00:00Z\"}]");
        QTest::newRow("truncated JSON") << truncated << "previous";
        QTest::newRow("empty object") << QByteArray("{}") << "previous";
        QTest::newRow("null") << QByteArray("null") << "previous";
        QTest::newRow("elements not objects") << QByteArray("[1,\"a\"]") << "previous";
        QTest::newRow("members of wrong types") << wrongTypes << "previous";
        QTest::newRow("NUL bytes") << QByteArray(64, '\0') << "previous";
        // The store writes "[]" for an empty history: a file of no bytes is damage too.
        QTest::newRow("zero bytes") << QByteArray() << "previous";
        QTest::newRow("zero bytes, copy in storage.json") << QByteArray() << "storage.json";
        QTest::newRow("truncated, copy in storage.json") << truncated << "storage.json";
        QTest::newRow("null, copy in storage.json") << QByteArray("null") << "storage.json";
        QTest::newRow("null, no good copy") << QByteArray("null") << "none";
    }

    void unusableChatFileFallsBackToTheNewestGoodCopy()
    {
        QFETCH(QByteArray, bad);
        QFETCH(QString, fallback);
        StoreSandbox box;
        Json main = Json::object();
        main["auth_bundle"] = R"({"token":"t","session":{"current_user":{"id":7}}})";
        if (fallback == QStringLiteral("storage.json"))
            main["account_7_chat_5"] = historyBytes(QStringLiteral("m"), 40).toStdString();
        box.putFile(QStringLiteral("storage.json"), dumpJsonBytes(main));
        box.putFile(QStringLiteral("chats/account_7_chat_5.json"), bad);
        if (fallback == QStringLiteral("previous"))
            box.putFile(QStringLiteral("chats/account_7_chat_5.json.previous"), historyBytes(QStringLiteral("p"), 50));
        const int shown = fallback == QStringLiteral("previous") ? 50 : fallback == QStringLiteral("storage.json") ? 40 : 0;

        auto service = startService();
        QCOMPARE(service->currentUserId(), std::optional<qint64>(7));
        QCOMPARE(service->readMessages(5).size(), shown);
        const QList<ChatMessage> merged = runTask(service->mergeMessages(5, {message(QStringLiteral("new"), 1000)}));
        QCOMPARE(merged.size(), shown + 1);

        box.restart();
        service = startService();
        QCOMPARE(service->readMessages(5), merged);
        const QStringList aside = box.fileNames(QStringLiteral("chats")).filter(QStringLiteral("account_7_chat_5.json.corrupt-"));
        QCOMPARE(aside.size(), 1);
        QCOMPARE(box.fileBytes(QStringLiteral("chats/") + aside[0]).value(), bad);
        if (fallback == QStringLiteral("previous"))
            QCOMPARE(box.fileBytes(QStringLiteral("chats/account_7_chat_5.json.previous")).value(), historyBytes(QStringLiteral("p"), 50));
    }

    // A decoded history is kept only for the very bytes it came from: once the store holds
    // other bytes of the same length (the file changed before the store loaded again, or
    // another writer replaced the value), those are decoded.
    void decodedHistoryFollowsItsBytesNotTheirLength()
    {
        Device device(7);
        runTask(device.service->saveMessages(5, {message(QStringLiteral("aaaa"), 1)}));
        QCOMPARE(device.service->readMessages(5).value(0).id, QStringLiteral("aaaa"));

        const QByteArray stored = device.box.fileBytes(QStringLiteral("chats/account_7_chat_5.json")).value();
        QByteArray sameLength = stored;
        sameLength.replace("aaaa", "cccc");
        QCOMPARE(sameLength.size(), stored.size());
        QVERIFY(sameLength != stored);
        device.box.putFile(QStringLiteral("chats/account_7_chat_5.json"), sameLength);
        device.box.restart();
        runTask(initializeStorageStore());
        QCOMPARE(device.service->readMessages(5).value(0).id, QStringLiteral("cccc"));

        QByteArray again = sameLength;
        again.replace("cccc", "dddd");
        runTask(writeStorageBytes(QStringLiteral("account_7_chat_5"), again));
        QCOMPARE(device.service->readMessages(5).value(0).id, QStringLiteral("dddd"));
    }

    void conversationSettingsFallBackToTheCharactersDefaults()
    {
        Device device(7);
        const Character ava = character(3);
        QCOMPARE(device.service->readConversationSettings(ava, 9), ConversationSettings::defaultsFor(ava, 9));

        const ConversationSettings changed =
            ConversationSettings::defaultsFor(ava, 9).copyWith({.temperature = 0.2, .useDefaultModelParameters = false});
        runTask(device.service->saveConversationSettings(changed));
        QCOMPARE(device.service->readConversationSettings(ava, 9), changed);
        QVERIFY(readStorageValue(QStringLiteral("account_7_conversation_settings_9")).has_value());

        for (const char* bad : {"", "[]", "{oops", "{\"temperature\":\"hot\",\"max_tokens\":[1]}"}) {
            runTask(writeStorageValue(QStringLiteral("account_7_conversation_settings_9"), QString::fromLatin1(bad)));
            QCOMPARE(device.service->readConversationSettings(ava, 9), ConversationSettings::defaultsFor(ava, 9));
        }
        runTask(device.service->deleteConversationSettings(9));
        QVERIFY(!readStorageValue(QStringLiteral("account_7_conversation_settings_9")));
    }

    void catalogsRoundTripAndLoseDeletedConversations()
    {
        Device device(7);
        const ChatConversation first{9, character(3), QStringLiteral("First")};
        const ChatConversation second{10, character(3), QStringLiteral("Second")};
        runTask(device.service->saveChatConversationCatalog(3, {first, second}));
        QCOMPARE(device.service->readChatConversationCatalog(character(3)), QList<ChatConversation>({first, second}));
        const Json entry = parseJson(value(QStringLiteral("account_7_chat_conversation_catalog_3"))).value()[0];
        QCOMPARE(QString::fromStdString(entry.begin().key()), QStringLiteral("id"));
        QCOMPARE(QString::fromStdString(std::next(entry.begin()).key()), QStringLiteral("title"));
        QVERIFY(entry["character"] == character(3).toJson());

        // Conversation 9 also sits in another character's catalog, beside an element that
        // is no object; another account's catalog and a catalog with a text id stay.
        const QString entryOf9 = dumpJson(entry);
        runTask(writeStorageValue(QStringLiteral("account_7_chat_conversation_catalog_4"),
                                    u'[' + entryOf9 + QStringLiteral(",7,{\"id\":11.7,\"x\":1}]")));
        const QString textId = QStringLiteral("[{\"id\":\"9\"}]");
        runTask(writeStorageValue(QStringLiteral("account_7_chat_conversation_catalog_5"), textId));
        const QString otherAccount = u'[' + entryOf9 + u']';
        runTask(writeStorageValue(QStringLiteral("account_8_chat_conversation_catalog_3"), otherAccount));

        runTask(device.service->removeChatConversationCatalogEntry(9));
        QCOMPARE(device.service->readChatConversationCatalog(character(3)), QList<ChatConversation>({second}));
        QCOMPARE(value(QStringLiteral("account_7_chat_conversation_catalog_4")), QStringLiteral("[{\"id\":11.7,\"x\":1}]"));
        QCOMPARE(value(QStringLiteral("account_7_chat_conversation_catalog_5")), textId);
        QCOMPARE(value(QStringLiteral("account_8_chat_conversation_catalog_3")), otherAccount);

        // Elements that are not objects are skipped on reading.
        runTask(writeStorageValue(QStringLiteral("account_7_chat_conversation_catalog_6"),
                                    u'[' + entryOf9 + QStringLiteral(",\"x\"]")));
        QCOMPARE(device.service->readChatConversationCatalog(character(6)).size(), 1);
        runTask(writeStorageValue(QStringLiteral("account_7_chat_conversation_catalog_6"), QStringLiteral("[{}]")));
        QVERIFY(device.service->readChatConversationCatalog(character(6)).isEmpty());
    }

    // Entries of a stored conversation catalogue by their "id": absent or null is the
    // conversation 0, a real number is truncated, any other type refuses the catalogue
    // (it reads empty and a removal leaves it as it is).
    void catalogEntriesById_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<qint64>("readsAs");
        QTest::addColumn<bool>("refused");
        QTest::newRow("absent") << QString() << qint64(0) << false;
        QTest::newRow("null") << "null" << qint64(0) << false;
        QTest::newRow("real") << "12.0" << qint64(12) << false;
        QTest::newRow("text") << "\"0\"" << qint64(0) << true;
        QTest::newRow("flag") << "false" << qint64(0) << true;
        QTest::newRow("object") << "{}" << qint64(0) << true;
    }

    void catalogEntriesById()
    {
        QFETCH(QString, id);
        QFETCH(qint64, readsAs);
        QFETCH(bool, refused);
        Device device(7);
        const QString key = QStringLiteral("account_7_chat_conversation_catalog_3");
        const QString other = dumpJson(Json{{"id", 5}, {"title", "five"}, {"character", character(3).toJson()}});
        const QString entry = QStringLiteral("{%1\"title\":\"t\",\"character\":%2}")
                                  .arg(id.isNull() ? QString() : QStringLiteral("\"id\":%1,").arg(id),
                                       dumpJson(character(3).toJson()));
        const QString stored = u'[' + entry + u',' + other + u']';
        runTask(writeStorageValue(key, stored));

        const QList<ChatConversation> read = device.service->readChatConversationCatalog(character(3));
        if (refused) {
            QVERIFY(read.isEmpty());
        } else {
            QCOMPARE(read.size(), 2);
            QCOMPARE(read.first().id, readsAs);
            QCOMPARE(read.first().title, QStringLiteral("t"));
        }

        // Removing the conversation the entry reads as drops it, unless it is refused.
        runTask(device.service->removeChatConversationCatalogEntry(readsAs));
        if (refused)
            QCOMPARE(value(key), stored);
        else
            QCOMPARE(value(key), u'[' + other + u']');
    }

    void upsertRecentChatPutsTheRowFirst()
    {
        Device device(7);
        QVERIFY(!device.service->readHomeSnapshot());
        runTask(device.service->upsertRecentChat(1, character(3), QStringLiteral("one"), message(QStringLiteral("m1"), 1)));
        std::optional<HomeSnapshot> snapshot = device.service->readHomeSnapshot();
        QVERIFY(snapshot);
        QCOMPARE(snapshot->recentChats.size(), 1);
        const RecentChat row = snapshot->recentChats.first();
        QCOMPARE(row.conversationId, 1);
        QCOMPARE(row.title, QStringLiteral("one"));
        QCOMPARE(row.updatedAt, QStringLiteral("刚刚"));
        QVERIFY(!row.isPinned && !row.hasUnread);
        QCOMPARE(row.lastMessage, message(QStringLiteral("m1"), 1));

        HomeSnapshot seeded = *snapshot;
        seeded.announcements = {QStringLiteral("news")};
        seeded.recentChats.first().isPinned = true;
        seeded.recentChats.first().hasUnread = true;
        runTask(device.service->saveHomeSnapshot(seeded));

        runTask(device.service->upsertRecentChat(2, character(4), QStringLiteral("two"), message(QStringLiteral("m2"), 2)));
        runTask(device.service->upsertRecentChat(1, character(3), QStringLiteral("one again"), message(QStringLiteral("m3"), 3)));
        snapshot = device.service->readHomeSnapshot();
        QCOMPARE(snapshot->announcements, QStringList({"news"}));
        QCOMPARE(snapshot->recentChats.size(), 2);
        QCOMPARE(snapshot->recentChats[0].conversationId, 1);
        QVERIFY(snapshot->recentChats[0].isPinned);
        QVERIFY(!snapshot->recentChats[0].hasUnread);
        QCOMPARE(snapshot->recentChats[0].title, QStringLiteral("one again"));
        QCOMPARE(snapshot->recentChats[1].conversationId, 2);
        QVERIFY(!snapshot->recentChats[1].isPinned);

        runTask(device.service->upsertRecentChat(1, character(3), QStringLiteral("x"), message(QStringLiteral("m4"), 4), false));
        QVERIFY(!device.service->readHomeSnapshot()->recentChats[0].isPinned);

        runTask(device.service->removeRecentChat(1));
        snapshot = device.service->readHomeSnapshot();
        QCOMPARE(snapshot->recentChats.size(), 1);
        QCOMPARE(snapshot->recentChats[0].conversationId, 2);
        QCOMPARE(snapshot->announcements, QStringList({"news"}));
    }

    void removeRecentChatWithoutSnapshotWritesNothing()
    {
        Device device(7);
        runTask(device.service->removeRecentChat(1));
        QVERIFY(!readStorageValue(QStringLiteral("account_7_home_snapshot")));
    }

    void deleteConversationRemovesEveryPart()
    {
        Device device(7);
        runTask(device.service->saveMessages(9, {message(QStringLiteral("m"), 1)}));
        runTask(device.service->saveConversationSettings(ConversationSettings::defaultsFor(character(3), 9)));
        runTask(device.service->upsertRecentChat(9, character(3), QStringLiteral("t"), message(QStringLiteral("m"), 1)));
        runTask(device.service->upsertRecentChat(10, character(3), QStringLiteral("u"), message(QStringLiteral("m"), 1)));
        runTask(device.service->saveChatConversationCatalog(
            3, {ChatConversation{9, character(3), QStringLiteral("t")}, ChatConversation{10, character(3), QStringLiteral("u")}}));

        runTask(device.service->deleteConversation(9));
        QVERIFY(device.service->readMessages(9).isEmpty());
        QVERIFY(!readStorageValue(QStringLiteral("account_7_conversation_settings_9")));
        QCOMPARE(device.service->readHomeSnapshot()->recentChats.size(), 1);
        QCOMPARE(device.service->readHomeSnapshot()->recentChats[0].conversationId, 10);
        QCOMPARE(device.service->readChatConversationCatalog(character(3)).size(), 1);
        QVERIFY(!device.box.fileBytes(QStringLiteral("chats/account_7_chat_9.json")));
    }

    void deleteConversationStopsWhenTheAccountChanges()
    {
        Device device(7);
        runTask(device.service->saveMessages(9, {message(QStringLiteral("m"), 1)}));
        runTask(writeStorageValue(QStringLiteral("account_8_conversation_settings_9"), QStringLiteral("{}")));
        auto deleting = device.service->deleteConversation(9);
        auto switching = device.service->saveAuthBundle(Json{{"current_user", {{"id", 8}}}}, QStringLiteral("t8"));
        runTask(std::move(deleting));
        runTask(std::move(switching));
        QVERIFY(!device.box.fileBytes(QStringLiteral("chats/account_7_chat_9.json")));
        QCOMPARE(readStorageValue(QStringLiteral("account_8_conversation_settings_9")), QStringLiteral("{}"));
    }

    void syncMarkersAndSyncedFlag()
    {
        Device device(7);
        QVERIFY(device.service->readSyncTimestamps().isEmpty());
        const QMap<qint64, QString> markers{{5, QStringLiteral("m1")}, {12, QStringLiteral("m2")}};
        runTask(device.service->saveSyncTimestamps(markers));
        QCOMPARE(value(QStringLiteral("account_7_sync_timestamps")), QStringLiteral("{\"5\":\"m1\",\"12\":\"m2\"}"));
        QCOMPARE(device.service->readSyncTimestamps(), markers);

        runTask(writeStorageValue(QStringLiteral("account_7_sync_timestamps"),
                                    QStringLiteral("{\"x\":\"a\",\"7\":null,\"8\":42,\"07\":\"b\"}")));
        const QMap<qint64, QString> expected{{0, QStringLiteral("a")}, {7, QStringLiteral("b")}, {8, QStringLiteral("42")}};
        QCOMPARE(device.service->readSyncTimestamps(), expected);
        runTask(writeStorageValue(QStringLiteral("account_7_sync_timestamps"), QStringLiteral("[1]")));
        QVERIFY(device.service->readSyncTimestamps().isEmpty());

        QVERIFY(!device.service->readConversationsSynced());
        for (const char* stored : {"0", "true", " 1", "11"}) {
            runTask(writeStorageValue(QStringLiteral("account_7_conversations_synced"), QString::fromLatin1(stored)));
            QVERIFY2(!device.service->readConversationsSynced(), stored);
        }
        runTask(device.service->saveConversationsSynced(true));
        QCOMPARE(value(QStringLiteral("account_7_conversations_synced")), QStringLiteral("1"));
        QVERIFY(device.service->readConversationsSynced());
        runTask(device.service->saveConversationsSynced(false));
        QCOMPARE(value(QStringLiteral("account_7_conversations_synced")), QStringLiteral("0"));
    }
    // An older version kept every plain key in one "storage.json" (and a copy of each
    // history beside its chat file). Opening that folder moves every entry into a file of
    // its own and deletes the old file; nothing is lost, a settings change then writes only
    // the settings' own file, and everything reads back the same after a restart.
    void olderSingleFileLayoutMovesIntoOwnFilesAndLosesNothing()
    {
        StoreSandbox box;
        const auto keys = std::make_shared<MemoryKeyStore>();
        const auto start = [&box, &keys] {
            box.restart();
            auto service = std::make_unique<LocalStorageService>(OrderedTextMap{}, std::make_shared<DataProtection>(keys));
            runTask(service->initialize());
            return service;
        };
        // A full device, as this version writes it ...
        auto service = start();
        runTask(service->saveAuthBundle(Json{{"current_user", {{"id", 7}, {"name", "n"}}}}, QStringLiteral("tok")));
        runTask(service->setAuthToken(QStringLiteral("tok")));
        for (qint64 id = 1; id <= 50; ++id) {
            const QList<ChatMessage> history{message(QStringLiteral("a%1").arg(id), 1), message(QStringLiteral("b%1").arg(id), 2)};
            runTask(service->saveMessages(id, history));
            runTask(service->upsertRecentChat(id, character(id % 5 + 1), QStringLiteral("对话 %1").arg(id), history.last()));
            runTask(service->saveConversationSettings(ConversationSettings::defaultsFor(character(id % 5 + 1), id)));
        }
        runTask(service->saveChatConversationCatalog(3, {ChatConversation{8, character(3), QStringLiteral("t")}}));
        runTask(service->saveLocalDisplaySettings(LocalDisplaySettings::defaultValue().copyWith({.cardOpacity = 0.4})));
        runTask(service->saveLocalPrivacySettings(LocalPrivacySettings{true, QStringLiteral("0badc0de")}));
        runTask(writeStorageValue(QStringLiteral("account_guest_chat_4"), QString::fromUtf8(historyBytes(QStringLiteral("g"), 20))));
        const std::optional<HomeSnapshot> snapshot = service->readHomeSnapshot();
        QCOMPARE(snapshot->recentChats.size(), 50);
        const QList<ChatMessage> third = service->readMessages(3);
        service.reset();

        // ... turned into the older layout.
        Json old = box.storedEntries();
        QVERIFY(old.size() > 50);
        old["account_7_chat_3"] = box.fileBytes(QStringLiteral("chats/account_7_chat_3.json"))->toStdString();
        QVERIFY(QDir(box.filePath(QStringLiteral("values"))).removeRecursively());
        box.putFile(QStringLiteral("storage.json"), dumpJsonBytes(old));

        service = start();
        QVERIFY(!box.fileBytes(QStringLiteral("storage.json")));
        QVERIFY(box.fileNames().filter(QStringLiteral(".corrupt-")).isEmpty());
        QCOMPARE(StoreSandbox::entriesText(box.storedEntries()), StoreSandbox::entriesText(old));
        QCOMPARE(service->currentUserId(), std::optional<qint64>(7));

        const quint64 before = store::bytesWrittenSoFar();
        runTask(service->saveLocalDisplaySettings(LocalDisplaySettings::defaultValue().copyWith({.cardOpacity = 0.6})));
        const std::optional<QByteArray> own = box.valueFileBytes(QStringLiteral("account_7_local_display_settings"));
        QVERIFY(own && own->contains("0.6"));
        QCOMPARE(store::bytesWrittenSoFar() - before, quint64(own->size()));

        service = start();
        old["account_7_local_display_settings"] = parseJson(*own)->at("account_7_local_display_settings");
        QCOMPARE(StoreSandbox::entriesText(box.storedEntries()), StoreSandbox::entriesText(old));
        QCOMPARE(service->authToken(), QStringLiteral("tok"));
        QCOMPARE(service->currentUserId(), std::optional<qint64>(7));
        QCOMPARE(service->readHomeSnapshot(), snapshot);
        QCOMPARE(service->readMessages(3), third);
        QCOMPARE(service->readMessages(50).size(), 2);
        QCOMPARE(service->readConversationSettings(character(3), 12), ConversationSettings::defaultsFor(character(3), 12));
        QCOMPARE(service->readChatConversationCatalog(character(3)).size(), 1);
        QCOMPARE(service->readLocalDisplaySettings().cardOpacity, 0.6);
        QCOMPARE(service->readLocalPrivacySettings().launchPinHash, QStringLiteral("0badc0de"));
        QCOMPARE(value(QStringLiteral("account_guest_chat_4")), QString::fromUtf8(historyBytes(QStringLiteral("g"), 20)));
    }
};

QTEST_GUILESS_MAIN(TestLocalStorageChat)
#include "test_local_storage_chat.moc"
