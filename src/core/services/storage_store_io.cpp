#include "services/storage_store_io.h"

#include "services/message_history.h"
#include "services/store_files.h"
#include "utils/api_error.h"
#include "utils/json.h"
#include "utils/ordered_text_map.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>

#include <algorithm>
#include <memory>
#include <vector>

Q_LOGGING_CATEGORY(lcStorageStore, "korvel.storage")

namespace korvel {

namespace {

constexpr auto kMainFile = "storage.json";
constexpr auto kChatFolder = "chats";
const QString kChatFilePrefix = QStringLiteral("chat_file:");

// The text of a chat key's file as loaded or last written.
struct ChatCopy {
    QByteArray bytes;
    // Place among the copies, for listing the keys they alone hold.
    quint64 order = 0;
    // The file it was loaded from (the chat file or its previous version); empty once
    // this process wrote the key. Only a loaded copy is checked for its shape alone, so
    // only it can turn out damaged when it is first decoded.
    QString loadedFrom;
    // An older version's copy of the history in "storage.json", dropped from the map while
    // the chat file stands: the last fallback when the chat file turns out damaged.
    std::optional<QString> mainFileCopy;
};

struct StoreState {
    // The plain entries (everything "storage.json" holds).
    OrderedTextMap memory;
    // Chat-file copies by chat key, kept as bytes: they are read and written as bytes.
    QHash<QString, ChatCopy> chatCopies;
    quint64 nextChatOrder = 0;
    bool loaded = false;
    std::optional<store::Completion> loading;
    // Why "storage.json" must not be written: it exists but could not be read, or it
    // could not be kept aside. Empty when it may be written.
    QString mainFileProblem;
    // Chat keys whose file exists but could not be read (or kept aside), with the
    // reason: their files are never written over or deleted by this process.
    QHash<QString, QString> blockedChats;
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

// One or more ASCII digits from `from` on; the index after them, or -1.
qsizetype skipDigits(QStringView text, qsizetype from)
{
    qsizetype at = from;
    while (at < text.size() && text[at] >= u'0' && text[at] <= u'9')
        ++at;
    return at > from ? at : -1;
}

// "account_<digits>_chat_<digits>" and nothing else. Written out rather than as a
// regular expression because the loader also calls it on a worker thread.
bool isChatMessageKey(QStringView key)
{
    static constexpr QStringView account = u"account_";
    static constexpr QStringView chat = u"_chat_";
    if (!key.startsWith(account))
        return false;
    const qsizetype afterAccount = skipDigits(key, account.size());
    if (afterAccount < 0 || !key.mid(afterAccount).startsWith(chat))
        return false;
    return skipDigits(key, afterAccount + chat.size()) == key.size();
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

QString jsonValueAsText(const Json& value)
{
    if (value.is_string())
        return fromStd(value.get<std::string>());
    if (value.is_null())
        return {};
    return dumpJson(value);
}

bool isChatFileName(const QString& name)
{
    return name.endsWith(QStringLiteral(".json")) && isChatMessageKey(QStringView(name).chopped(5));
}

struct LoadedChat {
    QString key;
    QByteArray bytes;
    QString path;
};

// What the loader found on disk, gathered off the UI thread.
struct LoadedFiles {
    QList<std::pair<QString, QString>> entries;
    // The chat files (or previous versions) whose content is used, by chat key.
    QList<LoadedChat> chatCopies;
    QStringList warnings;
    QString mainFileProblem;
    QHash<QString, QString> blockedChats;
};

void loadMainFile(const QString& path, LoadedFiles& out)
{
    if (!QFileInfo::exists(path))
        return;
    // A file that is there but cannot be read (no permission, a folder in its place) is
    // not damaged: it holds the token, the device settings and the guest's chats, so the
    // store starts without it and never writes over it.
    const store::FileContent content = store::readWholeFile(path);
    if (!content.bytes) {
        out.mainFileProblem =
            QStringLiteral("storage.json cannot be read (%1); it is left as it is and nothing is written over it")
                .arg(content.error);
        out.warnings.append(out.mainFileProblem);
        return;
    }
    if (const std::optional<Json> json = parseJson(*content.bytes); json && json->is_object()) {
        for (auto it = json->begin(); it != json->end(); ++it)
            out.entries.append({fromStd(it.key()), jsonValueAsText(it.value())});
        store::tightenFile(path);
        return;
    }
    const QString aside = store::moveAside(path);
    if (aside.isEmpty()) {
        // Replacing it would lose whatever it holds: every write of it fails until a
        // later start can read or move it.
        out.mainFileProblem =
            QStringLiteral("storage.json is damaged and could not be moved aside; it is left as it is");
        out.warnings.append(out.mainFileProblem);
        return;
    }
    out.warnings.append(QStringLiteral("storage.json is damaged; kept as %1").arg(QFileInfo(aside).fileName()));
}

// A chat file of a chat key must have the shape of a history (an empty file is damage:
// the store writes "[]" for an empty history); its messages are decoded when it is first
// read. Other files in "chats" only need to be text.
bool usableChatBytes(const QString& key, const QByteArray& bytes)
{
    if (!isChatMessageKey(key))
        return bytes.isValidUtf8();
    return isWellFormedHistory(bytes);
}

// The previous version of a chat file, when it is a usable, non-empty history.
std::optional<QByteArray> usablePreviousVersion(const QString& key, const QString& path)
{
    const QString previous = store::previousVersionPath(path);
    store::FileContent content = store::readWholeFile(previous);
    if (!content.bytes || content.bytes->isEmpty() || !usableChatBytes(key, *content.bytes))
        return std::nullopt;
    store::tightenFile(previous);
    return std::move(content.bytes);
}

QString chatKeyOfFileName(QString name)
{
    return name.remove(QStringLiteral(".json"));
}

void loadChatFiles(const QString& folder, LoadedFiles& out)
{
    if (!QFileInfo(folder).isDir())
        return;
    store::tightenFolder(folder);
    store::removeStaleTemporaries(folder, isChatFileName);
    const QString previousSuffix = store::previousVersionPath(QString());
    QStringList names;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        it.next();
        names.append(it.fileName());
    }
    names.sort();
    for (const QString& name : std::as_const(names)) {
        if (!name.endsWith(QStringLiteral(".json")))
            continue;
        const QString path = store::joinPath(folder, name);
        const QString key = chatKeyOfFileName(name);
        const store::FileContent content = store::readWholeFile(path);
        if (!content.bytes) {
            // Not damage: it stays where it is and is never written over or deleted.
            const QString problem =
                QStringLiteral("chat file %1 cannot be read (%2); it is left as it is and nothing is written over it")
                    .arg(name, content.error);
            out.blockedChats.insert(key, problem);
            out.warnings.append(problem);
        } else if (content.bytes->isEmpty() && !isChatMessageKey(key)) {
            continue;
        } else if (usableChatBytes(key, *content.bytes)) {
            store::tightenFile(path);
            out.chatCopies.append({key, *content.bytes, path});
            continue;
        } else {
            // Kept aside before anything can save over it.
            const QString aside = store::moveAside(path);
            if (aside.isEmpty()) {
                const QString problem =
                    QStringLiteral("chat file %1 is damaged and could not be moved aside; it is left as it is").arg(name);
                out.blockedChats.insert(key, problem);
                out.warnings.append(problem);
            } else {
                out.warnings.append(
                    QStringLiteral("chat file %1 is damaged; kept as %2").arg(name, QFileInfo(aside).fileName()));
            }
        }
        // The newest good copy is the previous version beside it, else the copy in
        // "storage.json".
        if (std::optional<QByteArray> previous = usablePreviousVersion(key, path)) {
            out.warnings.append(QStringLiteral("chat file %1: its previous version is used").arg(name));
            out.chatCopies.append({key, *previous, store::previousVersionPath(path)});
        }
    }
    // A previous version without its file: a write was cut off between keeping the
    // previous version and putting the new file in place, or the file was kept aside.
    for (const QString& name : std::as_const(names)) {
        if (!name.endsWith(previousSuffix))
            continue;
        const QString fileName = name.chopped(previousSuffix.size());
        if (!fileName.endsWith(QStringLiteral(".json")) || names.contains(fileName))
            continue;
        const QString key = chatKeyOfFileName(fileName);
        const QString path = store::joinPath(folder, fileName);
        if (std::optional<QByteArray> previous = usablePreviousVersion(key, path))
            out.chatCopies.append({key, *previous, store::previousVersionPath(path)});
    }
}

// Owner-only modes for the store's folders and the files kept aside in it, and no
// leftovers of writes that a killed process never finished.
void tidyStorageFolder(const QString& folder)
{
    if (!QFileInfo(folder).isDir())
        return;
    store::tightenFolder(folder);
    store::removeStaleTemporaries(folder, [](const QString& name) {
        return name == QLatin1String(kMainFile) || name.contains(QStringLiteral(".corrupt-"));
    });
    QDirIterator it(folder, {QStringLiteral("*.corrupt-*")}, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        store::tightenFile(it.next());
    const QString fonts = store::joinPath(folder, QStringLiteral("fonts"));
    if (QFileInfo(fonts).isDir()) {
        store::tightenFolder(fonts);
        store::removeStaleTemporaries(fonts, [](const QString& name) { return name.endsWith(QStringLiteral(".bin")); });
        // Fonts cached by older versions kept the default mode.
        QDirIterator cached(fonts, {QStringLiteral("*.bin")}, QDir::Files | QDir::Hidden);
        while (cached.hasNext())
            store::tightenFile(cached.next());
    }
}

QCoro::Task<void> runLoad(std::shared_ptr<StoreState> state)
{
    const QString folder = storageFolder();
    const QString mainPath = mainFilePath();
    const QString chats = chatFolderPath();
    LoadedFiles files;
    try {
        QFuture<LoadedFiles> work = store::runFileWork([folder, mainPath, chats] {
            LoadedFiles out;
            tidyStorageFolder(folder);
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
    state->chatCopies.clear();
    for (const auto& [key, value] : std::as_const(files.entries))
        state->memory.insert(key, value);
    for (const LoadedChat& loaded : std::as_const(files.chatCopies)) {
        ChatCopy copy{loaded.bytes, state->nextChatOrder++, loaded.path, std::nullopt};
        // Older versions also kept a copy of every history in "storage.json"; the chat
        // file holds it, so the next flush leaves that copy out.
        if (isChatMessageKey(loaded.key)) {
            copy.mainFileCopy = state->memory.value(loaded.key);
            state->memory.remove(loaded.key);
        }
        state->chatCopies.insert(loaded.key, std::move(copy));
    }
    state->mainFileProblem = files.mainFileProblem;
    state->blockedChats = files.blockedChats;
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
    if (!currentState()->mainFileProblem.isEmpty())
        throw ApiError(currentState()->mainFileProblem);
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
    const std::shared_ptr<StoreState>& state = currentState();
    if (isChatMessageKey(key)) {
        const auto copy = state->chatCopies.constFind(key);
        if (copy != state->chatCopies.constEnd())
            return QString::fromUtf8(copy->bytes);
    } else if (key.startsWith(kChatFilePrefix)) {
        // The copies are entries of the map under this prefix, as far as readers can tell.
        const auto copy = state->chatCopies.constFind(key.mid(kChatFilePrefix.size()));
        if (copy != state->chatCopies.constEnd())
            return QString::fromUtf8(copy->bytes);
    }
    return state->memory.value(key);
}

std::optional<QByteArray> readStorageBytes(const QString& key)
{
    const std::shared_ptr<StoreState>& state = currentState();
    if (isChatMessageKey(key)) {
        const auto copy = state->chatCopies.constFind(key);
        if (copy != state->chatCopies.constEnd())
            return copy->bytes;
    }
    if (const std::optional<QString> value = state->memory.value(key))
        return value->toUtf8();
    return std::nullopt;
}

std::optional<QByteArray> replaceDamagedChatCopy(const QString& key,
                                                 const std::function<bool(const QByteArray&)>& usable)
{
    const std::shared_ptr<StoreState>& state = currentState();
    const auto it = state->chatCopies.find(key);
    if (it == state->chatCopies.end() || it->loadedFrom.isEmpty())
        return readStorageBytes(key);
    const ChatCopy damaged = *it;
    state->chatCopies.erase(it);
    // Nothing has written the key since the load, so no write of its file is under way.
    const QString name = QFileInfo(damaged.loadedFrom).fileName();
    const QString aside = store::moveAside(damaged.loadedFrom);
    if (aside.isEmpty()) {
        const QString problem =
            QStringLiteral("chat file %1 is damaged and could not be moved aside; it is left as it is").arg(name);
        state->blockedChats.insert(key, problem);
        qCWarning(lcStorageStore).noquote() << problem;
    } else {
        qCWarning(lcStorageStore).noquote()
            << QStringLiteral("chat file %1 is damaged; kept as %2").arg(name, QFileInfo(aside).fileName());
    }
    // The newest good copy: the previous version beside the chat file, else the copy in
    // "storage.json".
    const QString chatPath = chatFilePath(key);
    if (damaged.loadedFrom == chatPath) {
        const QString previous = store::previousVersionPath(chatPath);
        const store::FileContent content = store::readWholeFile(previous);
        if (content.bytes && !content.bytes->isEmpty() && isWellFormedHistory(*content.bytes) && usable(*content.bytes)) {
            qCWarning(lcStorageStore).noquote() << QStringLiteral("chat file %1: its previous version is used").arg(name);
            state->chatCopies.insert(key, ChatCopy{*content.bytes, damaged.order, previous, damaged.mainFileCopy});
            return content.bytes;
        }
    }
    if (damaged.mainFileCopy)
        state->memory.insert(key, *damaged.mainFileCopy);
    return readStorageBytes(key);
}

QCoro::Task<void> writeStorageValue(QString key, QString value)
{
    if (isChatMessageKey(key)) {
        QCoro::Task<void> writing = writeStorageBytes(key, value.toUtf8());
        co_await writing;
        co_return;
    }
    co_await ensureLoaded();
    std::shared_ptr<StoreState> state = currentState();
    state->memory.insert(key, value);
    co_await flushMainStorage();
}

QCoro::Task<void> writeStorageBytes(QString key, QByteArray value)
{
    if (!isChatMessageKey(key)) {
        QCoro::Task<void> writing = writeStorageValue(key, QString::fromUtf8(value));
        co_await writing;
        co_return;
    }
    co_await ensureLoaded();
    std::shared_ptr<StoreState> state = currentState();
    // A chat key lives in its own file. "storage.json" carries it only as the fallback
    // while that file cannot be written (or from an older version's files).
    auto copy = state->chatCopies.find(key);
    if (copy == state->chatCopies.end())
        copy = state->chatCopies.insert(key, ChatCopy{{}, state->nextChatOrder++, {}, std::nullopt});
    copy->bytes = value;
    copy->loadedFrom.clear();
    if (state->memory.contains(key))
        state->memory.insert(key, QString::fromUtf8(value));
    std::exception_ptr failure;
    try {
        if (const QString problem = state->blockedChats.value(key); !problem.isEmpty())
            throw ApiError(problem);
        store::Completion written = store::submitFileOp(chatFilePath(key), [value] {
            return store::FileOp{false, value, true};
        });
        co_await written;
    } catch (...) {
        failure = std::current_exception();
    }
    if (state != currentState()) {
        if (failure)
            std::rethrow_exception(failure);
        co_return;
    }
    if (!failure) {
        if (state->memory.contains(key)) {
            state->memory.remove(key);
            try {
                co_await flushMainStorage();
            } catch (const std::exception& e) {
                // The chat file is written and wins over the stale copy at the next start.
                qCWarning(lcStorageStore) << "dropping a history copy from storage.json failed:" << e.what();
            }
        }
        co_return;
    }
    // The chat file keeps its old content: "storage.json" carries the newest value.
    if (const auto newest = state->chatCopies.constFind(key); newest != state->chatCopies.constEnd()) {
        state->memory.insert(key, QString::fromUtf8(newest->bytes));
        try {
            co_await flushMainStorage();
        } catch (const std::exception& e) {
            qCWarning(lcStorageStore) << "keeping a history in storage.json failed:" << e.what();
        }
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> removeStorageValue(QString key)
{
    co_await ensureLoaded();
    OrderedTextMap& memory = memoryStore();
    memory.remove(key);
    if (isChatMessageKey(key))
        currentState()->chatCopies.remove(key);
    // A chat file that could not be read at start is never deleted either.
    if (isChatMessageKey(key) && !currentState()->blockedChats.contains(key)) {
        try {
            store::Completion deleted =
                store::submitFileOp(chatFilePath(key), [] { return store::FileOp{true, {}, true}; });
            co_await deleted;
        } catch (const std::exception& e) {
            qCWarning(lcStorageStore) << "deleting a chat file failed:" << e.what();
        }
    }
    // Also for a chat key: an older "storage.json" may still hold a copy of it.
    co_await flushMainStorage();
}

QStringList storageKeys()
{
    const std::shared_ptr<StoreState>& state = currentState();
    QStringList keys = state->memory.keys();
    std::vector<std::pair<quint64, QString>> chatOnly;
    for (auto it = state->chatCopies.cbegin(); it != state->chatCopies.cend(); ++it) {
        if (!state->memory.contains(it.key()))
            chatOnly.emplace_back(it->order, it.key());
    }
    std::sort(chatOnly.begin(), chatOnly.end());
    for (const auto& entry : chatOnly)
        keys.append(entry.second);
    return keys;
}

QStringList storageStoreProblems()
{
    const std::shared_ptr<StoreState>& state = currentState();
    QStringList problems;
    if (!state->mainFileProblem.isEmpty())
        problems.append(state->mainFileProblem);
    QStringList chats = state->blockedChats.values();
    chats.sort();
    return problems + chats;
}

QCoro::Task<void> preserveStorageValueAside(QString key, QString value)
{
    QCoro::Task<void> keeping = preserveStorageBytesAside(key, value.toUtf8());
    co_await keeping;
}

QCoro::Task<void> preserveStorageBytesAside(QString key, QByteArray value)
{
    QString name = key;
    name.replace(u':', u'_').replace(u'/', u'_').replace(u'\\', u'_');
    const QString path = store::asideName(store::joinPath(storageFolder(), name));
    store::Completion written = store::submitFileOp(path, [value] { return store::FileOp{false, value}; });
    co_await written;
    qCWarning(lcStorageStore).noquote()
        << QStringLiteral("unreadable value of %1 kept as %2").arg(key, QFileInfo(path).fileName());
}

namespace testing {
void resetStorageStore()
{
    currentState() = std::make_shared<StoreState>();
}
} // namespace testing

} // namespace korvel
