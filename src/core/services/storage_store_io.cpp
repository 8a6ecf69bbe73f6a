#include "services/storage_store_io.h"

#include "services/store_files.h"
#include "utils/json.h"
#include "utils/ordered_text_map.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStringDecoder>

#include <memory>

Q_LOGGING_CATEGORY(lcStorageStore, "korvel.storage")

namespace korvel {

namespace {

constexpr auto kMainFile = "storage.json";
constexpr auto kChatFolder = "chats";
const QString kChatFilePrefix = QStringLiteral("chat_file:");

struct StoreState {
    OrderedTextMap memory;
    bool loaded = false;
    std::optional<store::Completion> loading;
};

std::shared_ptr<StoreState>& currentState()
{
    static std::shared_ptr<StoreState> state = std::make_shared<StoreState>();
    return state;
}

OrderedTextMap& memoryStore()
{
    return currentState()->memory;
}

bool isChatMessageKey(const QString& key)
{
    static const QRegularExpression pattern(QStringLiteral("^account_[0-9]+_chat_[0-9]+$"));
    // "$" would also match before a final line break; the length check rules that out.
    const QRegularExpressionMatch match = pattern.match(key);
    return match.hasMatch() && match.capturedLength() == key.size();
}

QString storageFolder()
{
    return store::storageDirectoryPath();
}

QString mainFilePath()
{
    return store::joinPath(storageFolder(), QString::fromLatin1(kMainFile));
}

QString chatFolderPath()
{
    return store::joinPath(storageFolder(), QString::fromLatin1(kChatFolder));
}

QString chatFilePath(const QString& key)
{
    QString name = key;
    name.replace(u':', u'_');
    return store::joinPath(chatFolderPath(), name + QStringLiteral(".json"));
}

// Strict UTF-8 decoding; nothing when the bytes are not valid UTF-8.
std::optional<QString> decodeUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString jsonValueAsText(const Json& value)
{
    if (value.is_string())
        return fromStd(value.get<std::string>());
    if (value.is_null())
        return {};
    return dumpJson(value);
}

// What the loader found on disk, gathered off the UI thread.
struct LoadedFiles {
    QList<std::pair<QString, QString>> entries;
    QList<std::pair<QString, QString>> chatCopies;
    QStringList warnings;
};

void loadMainFile(const QString& path, LoadedFiles& out)
{
    QFile file(path);
    if (!file.exists())
        return;
    bool usable = false;
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.readAll();
        const bool readOk = file.error() == QFileDevice::NoError;
        file.close();
        if (readOk) {
            if (const std::optional<Json> json = parseJson(bytes); json && json->is_object()) {
                usable = true;
                for (auto it = json->begin(); it != json->end(); ++it)
                    out.entries.append({fromStd(it.key()), jsonValueAsText(it.value())});
            }
        }
    }
    if (!usable) {
        const QString aside = store::moveAside(path);
        out.warnings.append(aside.isEmpty()
                                ? QStringLiteral("storage.json is unreadable and could not be moved aside")
                                : QStringLiteral("storage.json is unreadable; kept as %1")
                                      .arg(QFileInfo(aside).fileName()));
    }
}

void loadChatFiles(const QString& folder, LoadedFiles& out)
{
    if (!QFileInfo(folder).isDir())
        return;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.endsWith(QStringLiteral(".json")))
            continue;
        QString key = it.fileName();
        key.remove(QStringLiteral(".json"));
        QFile file(path);
        std::optional<QString> text;
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            if (file.error() == QFileDevice::NoError)
                text = decodeUtf8(bytes);
            file.close();
        }
        if (!text) {
            const QString aside = store::moveAside(path);
            out.warnings.append(aside.isEmpty()
                                    ? QStringLiteral("chat file %1 is unreadable and could not be moved aside")
                                          .arg(it.fileName())
                                    : QStringLiteral("chat file %1 is unreadable; kept as %2")
                                          .arg(it.fileName(), QFileInfo(aside).fileName()));
            continue;
        }
        if (text->isEmpty())
            continue;
        out.chatCopies.append({kChatFilePrefix + key, *text});
    }
}

QCoro::Task<void> runLoad(std::shared_ptr<StoreState> state)
{
    const QString mainPath = mainFilePath();
    const QString chats = chatFolderPath();
    LoadedFiles files;
    try {
        QFuture<LoadedFiles> work = store::runFileWork([mainPath, chats] {
            LoadedFiles out;
            loadMainFile(mainPath, out);
            loadChatFiles(chats, out);
            return out;
        });
        files = co_await work;
    } catch (const std::exception& e) {
        qCWarning(lcStorageStore) << "loading the store failed:" << e.what();
    }
    for (const QString& warning : std::as_const(files.warnings))
        qCWarning(lcStorageStore).noquote() << warning;
    state->memory.clear();
    for (const auto& [key, value] : std::as_const(files.entries))
        state->memory.insert(key, value);
    for (const auto& [key, value] : std::as_const(files.chatCopies))
        state->memory.insert(key, value);
    state->loaded = true;
    state->loading->succeed();
}

QByteArray encodeMainFile(const OrderedTextMap& memory)
{
    Json object = Json::object();
    memory.forEach([&object](const QString& key, const QString& value) {
        if (!key.startsWith(kChatFilePrefix))
            object[toStd(key)] = toStd(value);
    });
    return dumpJsonBytes(object);
}

QCoro::Task<void> flushMainStorage()
{
    std::weak_ptr<StoreState> weak = currentState();
    // Encoded when the write starts, so a write that waited carries the newest map.
    store::Completion written = store::submitFileOp(mainFilePath(), [weak] {
        const std::shared_ptr<StoreState> state = weak.lock();
        return store::FileOp{false, state ? encodeMainFile(state->memory) : QByteArray("{}")};
    });
    co_await written;
}

QCoro::Task<void> ensureLoaded()
{
    if (!currentState()->loaded) {
        QCoro::Task<void> load = initializeStorageStore();
        co_await load;
    }
}

} // namespace

QCoro::Task<void> initializeStorageStore()
{
    std::shared_ptr<StoreState> state = currentState();
    if (state->loaded)
        co_return;
    if (!state->loading) {
        state->loading = store::Completion();
        runLoad(state);
    }
    store::Completion loading = *state->loading;
    co_await loading;
}

std::optional<QString> readStorageValue(const QString& key)
{
    const OrderedTextMap& memory = memoryStore();
    if (isChatMessageKey(key)) {
        if (std::optional<QString> copy = memory.value(kChatFilePrefix + key))
            return copy;
    }
    return memory.value(key);
}

QCoro::Task<void> writeStorageValue(QString key, QString value)
{
    co_await ensureLoaded();
    OrderedTextMap& memory = memoryStore();
    memory.insert(key, value);
    if (isChatMessageKey(key)) {
        memory.insert(kChatFilePrefix + key, value);
        store::Completion written = store::submitFileOp(chatFilePath(key), [bytes = value.toUtf8()] {
            return store::FileOp{false, bytes};
        });
        co_await written;
        co_return;
    }
    co_await flushMainStorage();
}

QCoro::Task<void> removeStorageValue(QString key)
{
    co_await ensureLoaded();
    OrderedTextMap& memory = memoryStore();
    memory.remove(key);
    if (isChatMessageKey(key)) {
        memory.remove(kChatFilePrefix + key);
        try {
            store::Completion deleted =
                store::submitFileOp(chatFilePath(key), [] { return store::FileOp{true, {}}; });
            co_await deleted;
        } catch (const std::exception& e) {
            qCWarning(lcStorageStore) << "deleting a chat file failed:" << e.what();
        }
    }
    co_await flushMainStorage();
}

QStringList storageKeys()
{
    const OrderedTextMap& memory = memoryStore();
    QStringList keys;
    QStringList chatOnly;
    memory.forEach([&](const QString& key, const QString&) {
        if (!key.startsWith(kChatFilePrefix)) {
            keys.append(key);
            return;
        }
        const QString chatKey = key.mid(kChatFilePrefix.size());
        if (!memory.contains(chatKey))
            chatOnly.append(chatKey);
    });
    return keys + chatOnly;
}

QCoro::Task<void> preserveStorageValueAside(QString key, QString value)
{
    QString name = key;
    name.replace(u':', u'_').replace(u'/', u'_').replace(u'\\', u'_');
    const QString path = store::asideName(store::joinPath(storageFolder(), name));
    try {
        store::Completion written =
            store::submitFileOp(path, [bytes = value.toUtf8()] { return store::FileOp{false, bytes}; });
        co_await written;
        qCWarning(lcStorageStore).noquote()
            << QStringLiteral("unreadable value of %1 kept as %2").arg(key, QFileInfo(path).fileName());
    } catch (const std::exception& e) {
        qCWarning(lcStorageStore) << "keeping an unreadable value aside failed:" << e.what();
    }
}

namespace testing {
void resetStorageStore()
{
    currentState() = std::make_shared<StoreState>();
}
} // namespace testing

} // namespace korvel
