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
#include <QCryptographicHash>
#include <QHash>
#include <QLoggingCategory>
#include <QSet>

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

Q_LOGGING_CATEGORY(lcStorageStore, "korvel.storage")

namespace korvel {

namespace {

constexpr auto kMainFile = "storage.json";
constexpr auto kChatFolder = "chats";
constexpr auto kValueFolder = "values";
constexpr auto kImageCacheFolder = "image_cache";
// What this version knows of "storage.json": the hashes of its contents that this version
// read or wrote, and the entries (keys and hashes of their values) of the one it last left
// on disk, none once it deleted the file. A "storage.json" with any other content was
// written by an older version after this one last left it (see moveMainFileEntries).
constexpr auto kMoveMarker = "storage.json.moved";
// Longer encoded keys are named by their hash, well inside every file system's name limit.
constexpr qsizetype kMaxEncodedName = 150;
const QString kChatFilePrefix = QStringLiteral("chat_file:");

// The text of a chat key's file as loaded or last written.
struct ChatCopy {
    // Empty while `unread`.
    QByteArray bytes;
    // The load only checked the shape of the file at `loadedFrom`: its bytes are read the
    // first time the key is, so opening the store keeps no history in memory.
    bool unread = false;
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

// The contents of "storage.json" that this version read or wrote, and the entries of the
// one it left on disk (key to value hash); the marker lists them before "storage.json" is
// rewritten or deleted. Set by the load; from then on only the rewrites of "storage.json"
// change it, on the file-work pool, one at a time (they are writes of one file).
struct MainFileRecord {
    QSet<QByteArray> knownHashes;
    QHash<QString, QByteArray> left;
};

struct StoreState {
    // The plain entries, each in a file of its own in "values" (or still in an older
    // version's "storage.json"); for a chat key, the fallback copy of its history.
    OrderedTextMap memory;
    // Keys whose file in "values" exists or is being written.
    QSet<QString> valueFilesOnDisk;
    // Keys that an older version's "storage.json" still holds on disk, because moving
    // them into their own files did not finish. The file is rewritten without a key when
    // it is removed, and deleted once it holds none.
    QSet<QString> mainFileKeys;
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
    // The same for the files in "values", by path (an unreadable file names no key).
    QHash<QString, QString> blockedValues;
    // What this version knows of "storage.json", for the marker.
    std::shared_ptr<MainFileRecord> mainRecord = std::make_shared<MainFileRecord>();
    // What the load found about writing in the store's folders.
    StorageStoreCondition startCondition;
    // Keys whose newest value is in memory only: their last write failed (a full disk)
    // and no later one of theirs has landed. Written again at the store's end.
    QSet<QString> lagging;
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

QString moveMarkerPath()
{
    return store::joinPath(storageFolder(), QString::fromLatin1(kMoveMarker));
}

QString valueFolderPath()
{
    return store::joinPath(storageFolder(), QString::fromLatin1(kValueFolder));
}

bool isReservedDeviceName(const QString& name)
{
    static const QStringList reserved = {QStringLiteral("con"), QStringLiteral("prn"), QStringLiteral("aux"),
                                         QStringLiteral("nul")};
    if (reserved.contains(name))
        return true;
    return name.size() == 4 && (name.startsWith(QStringLiteral("com")) || name.startsWith(QStringLiteral("lpt")))
           && name[3].isDigit();
}

// The file name of a key in "values": lower-case ASCII letters, digits, "_" and "-" as
// they are, every other UTF-8 byte as "%" and two upper-case hex digits. No two keys get
// names that differ only in case, so the names also hold on a file system that ignores
// case. A key whose name would be long, empty or a reserved device name is named by its
// SHA-256 after "%%", which no encoding produces.
QString valueFileName(const QString& key)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    const QByteArray utf8 = key.toUtf8();
    QString name;
    name.reserve(utf8.size() + 5);
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            name.append(QChar(c));
        } else {
            name.append(u'%');
            name.append(QChar(kHex[c >> 4]));
            name.append(QChar(kHex[c & 15]));
        }
    }
    if (name.isEmpty() || name.size() > kMaxEncodedName || isReservedDeviceName(name))
        name = QStringLiteral("%%")
               + QString::fromLatin1(QCryptographicHash::hash(utf8, QCryptographicHash::Sha256).toHex());
    return name + QStringLiteral(".json");
}

QString valueFilePath(const QString& key)
{
    return store::joinPath(valueFolderPath(), valueFileName(key));
}

// A key's own file: a compact JSON object with that one member.
QByteArray encodeValueFile(const QString& key, const QString& value)
{
    Json object = Json::object();
    object[toStd(key)] = toStd(value);
    return dumpJsonBytes(object);
}

QString chatFilePath(const QString& key)
{
    QString name = key;
    name.replace(u':', u'_');
    return store::joinPath(chatFolderPath(), name + QStringLiteral(".json"));
}

// The number that the four hex digits at `at` (of a unicode escape) write, or -1.
int hexQuad(const char* data, qsizetype at, qsizetype size)
{
    if (at + 4 > size)
        return -1;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(data + at, data + at + 4, value, 16);
    return error == std::errc() && end == data + at + 4 ? static_cast<int>(value) : -1;
}

void appendUtf8(QByteArray& out, char32_t c)
{
    if (c < 0x80) {
        out.append(static_cast<char>(c));
    } else if (c < 0x800) {
        out.append(static_cast<char>(0xc0 | (c >> 6)));
        out.append(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.append(static_cast<char>(0xe0 | (c >> 12)));
        out.append(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.append(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out.append(static_cast<char>(0xf0 | (c >> 18)));
        out.append(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
        out.append(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.append(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

// Appends the JSON string whose opening quote is at `at` to `out` as UTF-8 and returns the
// index after its closing quote; -1 when it is no valid JSON string.
qsizetype readJsonString(QByteArrayView bytes, qsizetype at, QByteArray& out)
{
    const char* data = bytes.data();
    const qsizetype size = bytes.size();
    if (at >= size || data[at] != '"')
        return -1;
    ++at;
    while (true) {
        const qsizetype stop = skipJsonStringRun(data, at, size);
        out.append(data + at, stop - at);
        if (stop >= size)
            return -1;
        if (data[stop] == '"')
            return stop + 1;
        if (data[stop] != '\\' || stop + 1 >= size)
            return -1; // a raw control character, or an escape cut off
        at = stop + 2;
        switch (data[stop + 1]) {
        case '"':
        case '\\':
        case '/':
            out.append(data[stop + 1]);
            break;
        case 'b':
            out.append('\b');
            break;
        case 'f':
            out.append('\f');
            break;
        case 'n':
            out.append('\n');
            break;
        case 'r':
            out.append('\r');
            break;
        case 't':
            out.append('\t');
            break;
        case 'u': {
            const int unit = hexQuad(data, at, size);
            if (unit < 0 || (unit >= 0xdc00 && unit <= 0xdfff))
                return -1;
            at += 4;
            char32_t c = static_cast<char32_t>(unit);
            if (unit >= 0xd800 && unit <= 0xdbff) {
                // A surrogate pair: the low half must follow as an escape of its own.
                const int low = at + 1 < size && data[at] == '\\' && data[at + 1] == 'u' ? hexQuad(data, at + 2, size) : -1;
                if (low < 0xdc00 || low > 0xdfff)
                    return -1;
                at += 6;
                c = 0x10000 + ((static_cast<char32_t>(unit) - 0xd800) << 10) + (static_cast<char32_t>(low) - 0xdc00);
            }
            appendUtf8(out, c);
            break;
        }
        default:
            return -1;
        }
    }
}

// A file in "values" as this version writes it, {"<key>":"<value>"}, read by hand: a
// value can be a large JSON text full of escapes (the home snapshot), which the general
// parser builds up a byte at a time. Nothing when the file has any other form; the
// general parser then decides what it holds.
std::optional<std::pair<QString, QString>> readOwnEntry(QByteArrayView bytes)
{
    if (bytes.size() < 7 || bytes.front() != '{' || bytes.back() != '}' || !bytes.isValidUtf8())
        return std::nullopt;
    QByteArray key;
    const qsizetype afterKey = readJsonString(bytes, 1, key);
    if (afterKey < 0 || afterKey >= bytes.size() || bytes[afterKey] != ':')
        return std::nullopt;
    QByteArray value;
    value.reserve(bytes.size() - afterKey);
    if (readJsonString(bytes, afterKey + 1, value) != bytes.size() - 1)
        return std::nullopt;
    return std::pair{QString::fromUtf8(key), QString::fromUtf8(value)};
}

QByteArray sha256Hex(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// What tells a value apart from another in the marker: the start of its SHA-256.
QByteArray valueHash(const QString& value)
{
    return sha256Hex(value.toUtf8()).left(16);
}

// The marker's content: {"sha256":[...],"left":{"<key>":"<value hash>",...}}.
QByteArray encodeMoveMarker(const QSet<QByteArray>& hashes, const QHash<QString, QByteArray>& left)
{
    QList<QByteArray> sortedHashes(hashes.cbegin(), hashes.cend());
    std::sort(sortedHashes.begin(), sortedHashes.end());
    QStringList sortedKeys = left.keys();
    sortedKeys.sort();
    Json marker = Json::object();
    marker["sha256"] = Json::array();
    for (const QByteArray& hash : std::as_const(sortedHashes))
        marker["sha256"].push_back(hash.toStdString());
    marker["left"] = Json::object();
    for (const QString& key : std::as_const(sortedKeys))
        marker["left"][toStd(key)] = left.value(key).toStdString();
    return dumpJsonBytes(marker);
}

// What the marker says: the contents of "storage.json" this version knows, and the entries
// of the one it left on disk.
struct MoveMarker {
    QSet<QByteArray> hashes;
    QHash<QString, QByteArray> left;
    bool operator==(const MoveMarker&) const = default;
};

bool isChatFileName(const QString& name)
{
    return name.endsWith(QStringLiteral(".json")) && isChatMessageKey(QStringView(name).chopped(5));
}

struct LoadedChat {
    QString key;
    // Nothing when only the shape of the file was checked.
    std::optional<QByteArray> bytes;
    QString path;
};

// What the loader found on disk, gathered off the UI thread.
struct LoadedFiles {
    // The entries of an older version's "storage.json", in its order.
    QList<std::pair<QString, QString>> entries;
    // The entries of the files in "values", by file name.
    QList<std::pair<QString, QString>> valueEntries;
    QHash<QString, QString> blockedValues;
    // Entries of "storage.json" written to their own files at this load.
    QSet<QString> moved;
    // Whether "storage.json" is still on disk after the load.
    bool mainFileRemains = false;
    // The chat files (or previous versions) whose content is used, by chat key.
    QList<LoadedChat> chatCopies;
    QStringList warnings;
    QString mainFileProblem;
    QHash<QString, QString> blockedChats;
    // The hash of "storage.json" as loaded, and what the marker says this version knows.
    QByteArray mainFileHash;
    QSet<QByteArray> knownMainHashes;
    QHash<QString, QByteArray> leftMainEntries;
    // A part of "storage.json" could not be kept elsewhere: the file must stay.
    bool keepMainFile = false;
    // The first of the store's folders where no file could be written at the load, and why.
    QString unwritableFolder;
    QString unwritableError;
};

void loadMainFile(const QString& path, LoadedFiles& out)
{
    if (!store::entryExists(path))
        return;
    // A folder in the file's place holds nothing of the store's: it is kept aside like the
    // other odd entries, so the file can be written again.
    if (const QFileInfo info(path); info.isDir() && !info.isSymLink()) {
        const QString aside = store::moveAside(path);
        if (aside.isEmpty()) {
            out.mainFileProblem = QStringLiteral("storage.json is a folder and could not be moved aside");
            out.warnings.append(out.mainFileProblem);
        } else {
            out.warnings.append(QStringLiteral("storage.json is a folder; kept as %1").arg(QFileInfo(aside).fileName()));
        }
        return;
    }
    // A file that is there but cannot be read (no permission, a folder in its place) is
    // not damaged: it holds the token, the device settings and the guest's chats, so the
    // store starts without it and never writes over it.
    const store::FileContent content = store::readWholeFile(path);
    if (!content.bytes && !content.odd) {
        out.mainFileProblem =
            QStringLiteral("storage.json cannot be read (%1); it is left as it is and nothing is written over it")
                .arg(content.error);
        out.warnings.append(out.mainFileProblem);
        return;
    }
    if (const std::optional<Json> json = content.bytes ? parseJson(*content.bytes) : std::nullopt;
        json && json->is_object()) {
        QStringList wrongTypes;
        for (auto it = json->begin(); it != json->end(); ++it) {
            // Every value is stored as a JSON string. Any other type is damage, not a text
            // to guess: the key reads as absent, so its reader's fallback applies.
            if (it->is_string())
                out.entries.append({fromStd(it.key()), fromStd(it->get<std::string>())});
            else
                wrongTypes.append(fromStd(it.key()));
        }
        out.mainFileRemains = true;
        out.mainFileHash = sha256Hex(*content.bytes);
        if (!wrongTypes.isEmpty()) {
            // The file itself goes once its entries have moved: a copy keeps what it held.
            const QString aside = store::asideName(path);
            const QString error = store::writeFileAtomically(aside, *content.bytes);
            // Without that copy the file itself is the only one: it stays.
            out.keepMainFile = !error.isEmpty();
            out.warnings.append(
                error.isEmpty()
                    ? QStringLiteral("storage.json holds values that are not text (%1); kept as %2")
                          .arg(wrongTypes.join(QStringLiteral(", ")), QFileInfo(aside).fileName())
                    : QStringLiteral("storage.json holds values that are not text (%1); keeping a copy failed, "
                                     "so it is left in place: %2")
                          .arg(wrongTypes.join(QStringLiteral(", ")), error));
        }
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
    out.warnings.append(QStringLiteral("storage.json is %1; kept as %2")
                            .arg(content.odd ? QStringLiteral("not a regular file (a link, FIFO, device or socket)")
                                             : QStringLiteral("damaged"),
                                 QFileInfo(aside).fileName()));
}

// Each file in "values" holds one key's entry: a JSON object with one member, that key
// (the one its name encodes) and a JSON string. A file that cannot be read stays as it is
// and is never written over; any other content is damage and is kept aside (an empty
// file, a member of another type, a key that is not the file's, a member too many).
void loadValueFiles(const QString& folder, LoadedFiles& out)
{
    if (!QFileInfo(folder).isDir() || QFileInfo(folder).isSymLink())
        return;
    store::removeStaleTemporaries(folder, [](const QString& name) { return name.endsWith(QStringLiteral(".json")); });
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString& name : std::as_const(names)) {
        if (!name.endsWith(QStringLiteral(".json")))
            continue;
        const QString path = store::joinPath(folder, name);
        const store::FileContent content = store::readWholeFile(path);
        if (!content.bytes && !content.odd) {
            const QString problem =
                QStringLiteral("value file %1 cannot be read (%2); it is left as it is and nothing is written over it")
                    .arg(name, content.error);
            out.blockedValues.insert(path, problem);
            out.warnings.append(problem);
            continue;
        }
        // A link, FIFO, device or socket is never read: it is kept aside like damage.
        std::optional<std::pair<QString, QString>> entry =
            content.bytes ? readOwnEntry(*content.bytes) : std::nullopt;
        if (!entry && content.bytes) {
            const std::optional<Json> json = parseJson(*content.bytes);
            if (json && json->is_object() && json->size() == 1 && json->begin()->is_string())
                entry = std::pair{fromStd(json->begin().key()), fromStd(json->begin()->get<std::string>())};
        }
        if (entry && valueFileName(entry->first) == name) {
            out.valueEntries.append(std::move(*entry));
            continue;
        }
        const QString aside = store::moveAside(path);
        if (aside.isEmpty()) {
            const QString problem =
                QStringLiteral("value file %1 is damaged and could not be moved aside; it is left as it is").arg(name);
            out.blockedValues.insert(path, problem);
            out.warnings.append(problem);
        } else {
            out.warnings.append(QStringLiteral("value file %1 is %2; kept as %3")
                                    .arg(name,
                                         content.odd ? QStringLiteral("not a regular file (a link, FIFO, device or socket)")
                                                     : QStringLiteral("damaged"),
                                         QFileInfo(aside).fileName()));
        }
    }
}

// What the marker says this version knows of "storage.json"; nothing when there is no
// marker (or it is damaged: it is then kept aside). A marker of an earlier build names no
// entries left on disk: nothing is then taken as read by an older version.
std::optional<MoveMarker> readMoveMarker(const QString& path, LoadedFiles& out)
{
    if (!store::entryExists(path))
        return std::nullopt;
    const store::FileContent content = store::readWholeFile(path);
    const std::optional<Json> json = content.bytes ? parseJson(*content.bytes) : std::nullopt;
    if (json && json->is_object() && json->contains("sha256") && (*json)["sha256"].is_array()) {
        MoveMarker known;
        bool shaped = true;
        for (const Json& hash : (*json)["sha256"]) {
            shaped = shaped && hash.is_string();
            if (shaped)
                known.hashes.insert(QByteArray::fromStdString(hash.get<std::string>()));
        }
        if (const auto left = json->find("left"); left != json->end()) {
            shaped = shaped && left->is_object();
            for (auto it = left->begin(); shaped && it != left->end(); ++it) {
                shaped = it->is_string();
                if (shaped)
                    known.left.insert(fromStd(it.key()), QByteArray::fromStdString(it->get<std::string>()));
            }
        }
        if (shaped)
            return known;
    }
    const QString aside = store::moveAside(path);
    out.warnings.append(QStringLiteral("%1 is damaged; kept as %2").arg(QFileInfo(path).fileName(), QFileInfo(aside).fileName()));
    return std::nullopt;
}

// An older version kept every plain key in "storage.json". Its entries move into files of
// their own, then it is deleted. Which side is newer decides each key:
//   - a "storage.json" whose content this version knows (the marker lists its hash) is
//     one whose move did not finish: a key's own file is newer and wins;
//   - any other content, when the marker exists, was written by an older version after
//     this one left the file: what that version read is the "storage.json" this one left
//     (nothing, once this one deleted it). Its entries that differ from what it read, or
//     that it added, go over the own files; the keys it read and no longer holds are
//     removed there (a sign-out done in the older version stays done). A key the older
//     version never read is never removed for its absence;
//   - no marker: the first move (own files, if any, are from a move cut off before the
//     marker was written, so they are newer).
// The files are written with one flush for the lot; the marker follows, and only then is
// "storage.json" deleted (the marker first says that nothing is left there), so a move
// that is cut off at any point runs again at the next start. When an entry cannot move,
// or a part of the file could not be kept elsewhere, the file stays whole and the next
// load tries again.
void moveMainFileEntries(const QString& mainPath, const QString& valueFolder, const QString& markerPath,
                         LoadedFiles& out)
{
    if (!out.mainFileRemains)
        return;
    const std::optional<MoveMarker> marker = readMoveMarker(markerPath, out);
    const bool newer = marker && !marker->hashes.contains(out.mainFileHash);
    QSet<QString> mainKeys;
    for (const auto& [key, value] : std::as_const(out.entries))
        mainKeys.insert(key);
    QSet<QString> superseded;
    bool complete = !out.keepMainFile;
    if (newer) {
        out.warnings.append(QStringLiteral("storage.json was written by an older version after its entries moved; "
                                           "its entries are moved again"));
        QSet<QString> removed;
        for (auto it = marker->left.cbegin(); it != marker->left.cend(); ++it) {
            const QString& key = it.key();
            if (mainKeys.contains(key))
                continue;
            const QString path = store::joinPath(valueFolder, valueFileName(key));
            QString error = out.blockedValues.value(path);
            if (error.isEmpty())
                error = store::removeFileIfExists(path);
            if (!error.isEmpty()) {
                out.warnings.append(QStringLiteral("removing %1 as storage.json has it failed: %2").arg(key, error));
                complete = false;
                continue;
            }
            removed.insert(key);
        }
        // An entry the older version left as it read it is no news: the own file keeps
        // whatever this version wrote since.
        QSet<QString> changed;
        for (const auto& [key, value] : std::as_const(out.entries)) {
            if (marker->left.value(key) != valueHash(value))
                changed.insert(key);
        }
        out.valueEntries.removeIf([&](const std::pair<QString, QString>& entry) {
            return changed.contains(entry.first) || removed.contains(entry.first);
        });
        for (const auto& [key, value] : std::as_const(out.valueEntries))
            superseded.insert(key);
    } else {
        for (const auto& [key, value] : std::as_const(out.valueEntries))
            superseded.insert(key);
    }
    QList<std::pair<QString, QByteArray>> writes;
    QStringList writtenKeys;
    for (const auto& [key, value] : std::as_const(out.entries)) {
        if (superseded.contains(key) || out.moved.contains(key))
            continue;
        const QString path = store::joinPath(valueFolder, valueFileName(key));
        if (const QString problem = out.blockedValues.value(path); !problem.isEmpty()) {
            out.warnings.append(QStringLiteral("moving %1 out of storage.json failed: %2").arg(key, problem));
            complete = false;
            continue;
        }
        writes.append({path, encodeValueFile(key, value)});
        writtenKeys.append(key);
    }
    const QStringList errors = store::writeFilesAtomically(writes);
    for (qsizetype i = 0; i < errors.size(); ++i) {
        if (!errors[i].isEmpty()) {
            out.warnings.append(QStringLiteral("moving %1 out of storage.json failed: %2").arg(writtenKeys[i], errors[i]));
            complete = false;
            continue;
        }
        out.moved.insert(writtenKeys[i]);
    }
    // From here on this content of "storage.json" is the one this version knows, and what
    // it leaves on disk: the file as it is, or nothing once it is deleted below.
    out.knownMainHashes = {out.mainFileHash};
    out.leftMainEntries.clear();
    if (!complete) {
        for (const auto& [key, value] : std::as_const(out.entries))
            out.leftMainEntries.insert(key, valueHash(value));
    }
    const MoveMarker now{out.knownMainHashes, out.leftMainEntries};
    if (!marker || *marker != now) {
        if (const QString error = store::writeFileAtomically(markerPath, encodeMoveMarker(now.hashes, now.left));
            !error.isEmpty()) {
            out.warnings.append(QStringLiteral("writing %1 failed: %2").arg(QString::fromLatin1(kMoveMarker), error));
            return;
        }
    }
    if (!complete)
        return;
    if (const QString error = store::removeFileIfExists(mainPath); !error.isEmpty()) {
        out.warnings.append(QStringLiteral("deleting storage.json after moving its entries failed: %1").arg(error));
        return;
    }
    out.mainFileRemains = false;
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
    return std::move(content.bytes);
}

QString chatKeyOfFileName(QString name)
{
    return name.remove(QStringLiteral(".json"));
}

void loadChatFiles(const QString& folder, LoadedFiles& out)
{
    if (!QFileInfo(folder).isDir() || QFileInfo(folder).isSymLink())
        return;
    store::removeStaleTemporaries(folder, isChatFileName);
    const QString previousSuffix = store::previousVersionPath(QString());
    QStringList names;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        it.next();
        names.append(it.fileName());
    }
    names.sort();
    // Every file is read into this one buffer: a history is only checked here.
    QByteArray buffer;
    for (const QString& name : std::as_const(names)) {
        if (!name.endsWith(QStringLiteral(".json")))
            continue;
        const QString path = store::joinPath(folder, name);
        const QString key = chatKeyOfFileName(name);
        // A history's shape is checked in pieces: a big file costs no memory of its size.
        const bool history = isChatMessageKey(key);
        bool odd = false;
        QString error;
        StoredHistoryFile checked;
        if (history) {
            checked = readStoredHistoryFile(path, 0);
            odd = checked.odd;
            error = checked.error;
        } else {
            error = store::readWholeFileInto(path, buffer, &odd);
        }
        if (!error.isEmpty() && !odd) {
            // Not damage: it stays where it is and is never written over or deleted.
            const QString problem =
                QStringLiteral("chat file %1 cannot be read (%2); it is left as it is and nothing is written over it")
                    .arg(name, error);
            out.blockedChats.insert(key, problem);
            out.warnings.append(problem);
        } else if (!odd && buffer.isEmpty() && !isChatMessageKey(key)) {
            continue;
        } else if (!odd && (history ? checked.status == StoredHistoryFile::Status::ok : usableChatBytes(key, buffer))) {
            if (isChatMessageKey(key))
                out.chatCopies.append({key, std::nullopt, path});
            else
                out.chatCopies.append({key, QByteArray(buffer.constData(), buffer.size()), path});
            continue;
        } else {
            // Kept aside before anything can save over it; a link, FIFO, device or socket
            // is never read, only kept aside the same way.
            const QString aside = store::moveAside(path);
            const QString what = odd ? QStringLiteral("not a regular file (a link, FIFO, device or socket)")
                                     : QStringLiteral("damaged");
            if (aside.isEmpty()) {
                const QString problem =
                    QStringLiteral("chat file %1 is %2 and could not be moved aside; it is left as it is").arg(name, what);
                out.blockedChats.insert(key, problem);
                out.warnings.append(problem);
            } else {
                out.warnings.append(
                    QStringLiteral("chat file %1 is %2; kept as %3").arg(name, what, QFileInfo(aside).fileName()));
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

// Owner-only modes for the store's folder and everything in it (whatever mode an older
// version or a copy left), and no leftovers of writes that a killed process never finished.
// The image cache, which can hold tens of thousands of files, only has its folder
// tightened: the image loader writes its files owner-only, and nobody else can reach
// into an owner-only folder whatever its files' modes.
void tidyStorageFolder(const QString& folder)
{
    if (!QFileInfo(folder).isDir())
        return;
    store::tightenFolder(folder);
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        if (entry.isSymLink())
            continue;
        if (!entry.isDir())
            store::tightenFile(entry.filePath());
        else if (entry.fileName() == QLatin1String(kImageCacheFolder))
            store::tightenFolder(entry.filePath());
        else
            store::tightenTree(entry.filePath());
    }
    store::removeStaleTemporaries(folder, [](const QString& name) {
        return name == QLatin1String(kMainFile) || name == QLatin1String(kMoveMarker)
               || name.contains(QStringLiteral(".corrupt-"));
    });
    const QString fonts = store::joinPath(folder, QStringLiteral("fonts"));
    if (QFileInfo(fonts).isDir())
        store::removeStaleTemporaries(fonts, [](const QString& name) { return name.endsWith(QStringLiteral(".bin")); });
    // The picture cache's writes are the store's checked writes: their cut-off leftovers go too.
    const QFileInfo images(store::joinPath(folder, QLatin1String(kImageCacheFolder)));
    if (images.isDir() && !images.isSymLink())
        store::removeStaleTemporaries(images.filePath(),
                                      [](const QString& name) { return name.endsWith(QStringLiteral(".img")); });
}

// The store's own folders are real folders: a link in the place of one is kept aside (the
// link itself, so the store goes on without what it points at), and so is anything else
// that is no folder (a file, FIFO, socket or device), never opened, so that the folder
// can be made in its place instead of every write failing.
void keepOddFoldersAside(const QString& folder, LoadedFiles& out)
{
    for (const char* name : {kChatFolder, kValueFolder, "fonts"}) {
        const QString path = store::joinPath(folder, QString::fromLatin1(name));
        const QFileInfo info(path);
        const bool link = info.isSymLink();
        if (!link && (info.isDir() || !store::entryExists(path)))
            continue;
        const QString what = link ? QStringLiteral("a link") : QStringLiteral("not a folder");
        const QString aside = store::moveAside(path);
        out.warnings.append(aside.isEmpty()
                                ? QStringLiteral("folder %1 is %2 and could not be moved aside; it is not used")
                                      .arg(QString::fromLatin1(name), what)
                                : QStringLiteral("folder %1 is %2; kept as %3")
                                      .arg(QString::fromLatin1(name), what, QFileInfo(aside).fileName()));
    }
}

// Whether the store can write in each of its folders that exists, by making a file there
// (under a name whose leftovers the start-up sweep knows) and deleting it: a folder the
// client may not write in, a read-only or full disk fail here rather than at every write.
void checkFoldersWritable(const QList<std::pair<QString, QString>>& folders, LoadedFiles& out)
{
    for (const auto& [folder, name] : folders) {
        if (!QFileInfo(folder).isDir() || QFileInfo(folder).isSymLink())
            continue;
        if (const QString error = store::checkWritable(store::joinPath(folder, name)); !error.isEmpty()) {
            out.unwritableFolder = folder;
            out.unwritableError = error;
            out.warnings.append(QStringLiteral("nothing can be written in %1: %2").arg(folder, error));
            return;
        }
    }
}

QCoro::Task<void> runLoad(std::shared_ptr<StoreState> state)
{
    const QString folder = storageFolder();
    const QString mainPath = mainFilePath();
    const QString chats = chatFolderPath();
    const QString values = valueFolderPath();
    const QString marker = moveMarkerPath();
    LoadedFiles files;
    try {
        QFuture<LoadedFiles> work = store::runFileWork([folder, mainPath, chats, values, marker] {
            LoadedFiles out;
            keepOddFoldersAside(folder, out);
            tidyStorageFolder(folder);
            loadMainFile(mainPath, out);
            loadValueFiles(values, out);
            moveMainFileEntries(mainPath, values, marker, out);
            loadChatFiles(chats, out);
            checkFoldersWritable({{folder, QString::fromLatin1(kMainFile)},
                                  {values, valueFileName(QStringLiteral("write-check"))},
                                  {chats, QStringLiteral("account_0_chat_0.json")}},
                                 out);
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
    state->valueFilesOnDisk.clear();
    state->mainFileKeys.clear();
    // The entries of "storage.json" first, in its order; an entry's own file is newer.
    for (const auto& [key, value] : std::as_const(files.entries)) {
        state->memory.insert(key, value);
        if (files.mainFileRemains)
            state->mainFileKeys.insert(key);
    }
    for (const auto& [key, value] : std::as_const(files.valueEntries)) {
        state->memory.insert(key, value);
        state->valueFilesOnDisk.insert(key);
    }
    for (const QString& key : std::as_const(files.moved))
        state->valueFilesOnDisk.insert(key);
    for (const LoadedChat& loaded : std::as_const(files.chatCopies)) {
        ChatCopy copy{loaded.bytes.value_or(QByteArray()), !loaded.bytes, state->nextChatOrder++, loaded.path,
                      std::nullopt};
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
    state->blockedValues = files.blockedValues;
    state->mainRecord = std::make_shared<MainFileRecord>(MainFileRecord{files.knownMainHashes, files.leftMainEntries});
    if (!files.unwritableFolder.isEmpty()) {
        const store::StoreFailure cause = store::storeFailureOf(files.unwritableError);
        state->startCondition = StorageStoreCondition{cause == store::StoreFailure::diskFull
                                                          ? StorageStoreCondition::Kind::full
                                                          : StorageStoreCondition::Kind::unusable,
                                                      store::storeFailureMessage(files.unwritableFolder, cause)};
    }
    state->loaded = true;
    state->loading->succeed();
}

std::function<void()>& mainFileEncodeHook()
{
    static std::function<void()> hook;
    return hook;
}

// The text of "storage.json" holding these entries, in their order.
QByteArray encodeMainFile(const QList<std::pair<QString, QString>>& entries)
{
    if (mainFileEncodeHook())
        mainFileEncodeHook()();
    Json object = Json::object();
    for (const auto& [key, value] : entries)
        object[toStd(key)] = toStd(value);
    return dumpJsonBytes(object);
}

// Rewrites "storage.json" without the keys removed since it was loaded; deletes it once
// it holds none. Only the list of the entries it still holds is taken here, on the UI
// thread (their texts are shared, not copied); the text, its hash, the hashes of the
// values and the marker are made on the file-work pool, as the write runs, so an older
// version's file of any size costs the UI thread the same.
QCoro::Task<void> flushMainFile()
{
    std::weak_ptr<StoreState> weak = currentState();
    store::Completion written = store::submitFileOp(mainFilePath(), [weak] {
        const std::shared_ptr<StoreState> state = weak.lock();
        if (!state)
            return store::FileOp{false, {}, false, true};
        QList<std::pair<QString, QString>> entries;
        state->memory.forEach([&](const QString& key, const QString& value) {
            if (state->mainFileKeys.contains(key))
                entries.append({key, value});
        });
        store::FileOp op{entries.isEmpty(), {}};
        const auto text = std::make_shared<QByteArray>();
        // Before the file changes, the marker knows its new content (or that none is left),
        // so a rewrite cut off at any point never looks like an older version's, and an
        // older version's file is only ever compared with what it could have read.
        op.before = [record = state->mainRecord, entries = std::move(entries), text, marker = moveMarkerPath()] {
            record->left.clear();
            if (!entries.isEmpty()) {
                *text = encodeMainFile(entries);
                record->knownHashes.insert(sha256Hex(*text));
                for (const auto& [key, value] : entries)
                    record->left.insert(key, valueHash(value));
            }
            return store::writeFileAtomically(marker, encodeMoveMarker(record->knownHashes, record->left));
        };
        if (!op.remove)
            op.encode = [text] { return std::exchange(*text, QByteArray()); };
        return op;
    });
    co_await written;
}

// The failure a write of a file that must not be written reaches its caller with: the
// user is told the folder and that a file there could not be read; the detail is logged.
[[noreturn]] void throwBlocked(const QString& path, const QString& problem)
{
    qCWarning(lcStorageStore).noquote() << QStringLiteral("not written: %1").arg(problem);
    const QFileInfo file(path);
    throw StoreWriteError(store::storeFailureMessage(file.path(), store::StoreFailure::unreadable, file.fileName()));
}

// Queues the write that brings the key's own file in line with the map. Encoded when the
// write starts, so a write that waited carries the newest value.
store::Completion submitValueFileOp(const std::weak_ptr<StoreState>& weak, const QString& key)
{
    return store::submitFileOp(valueFilePath(key), [weak, key] {
        const std::shared_ptr<StoreState> current = weak.lock();
        if (!current)
            return store::FileOp{false, {}, false, true};
        // Encoded on the file-work thread: a history's fallback copy may be tens of MB.
        if (std::optional<QString> value = current->memory.value(key))
            return store::FileOp{false, {}, false, false, {}, [key, value = std::move(*value)] {
                                     return encodeValueFile(key, value);
                                 }};
        return store::FileOp{true, {}};
    });
}

// Brings the key's own file in line with the map: its entry when the map holds the key,
// else no file. Fails with the file error, or at once when the file must not be written.
QCoro::Task<void> syncValueFile(QString key)
{
    StoreState& before = *currentState();
    if (!before.mainFileProblem.isEmpty())
        throwBlocked(mainFilePath(), before.mainFileProblem);
    if (key.startsWith(kChatFilePrefix))
        co_return; // a chat file's copy is never stored under its own name
    const QString path = valueFilePath(key);
    if (const QString problem = before.blockedValues.value(path); !problem.isEmpty())
        throwBlocked(path, problem);
    if (before.memory.contains(key))
        before.valueFilesOnDisk.insert(key);
    // Only a weak hold across the wait: a write never keeps a closed store alive.
    std::weak_ptr<StoreState> weak = currentState();
    store::Completion written = submitValueFileOp(weak, key);
    try {
        co_await written;
    } catch (...) {
        if (const std::shared_ptr<StoreState> state = weak.lock())
            state->lagging.insert(key);
        throw;
    }
    if (const std::shared_ptr<StoreState> state = weak.lock())
        state->lagging.remove(key);
    bool flushMain = false;
    if (const std::shared_ptr<StoreState> state = weak.lock(); state && !state->memory.contains(key)) {
        state->valueFilesOnDisk.remove(key);
        flushMain = state->mainFileKeys.remove(key);
    }
    if (flushMain) {
        QCoro::Task<void> flushing = flushMainFile();
        co_await flushing;
    }
}

QCoro::Task<void> ensureLoaded()
{
    if (!currentState()->loaded) {
        QCoro::Task<void> load = initializeStorageStore();
        co_await load;
    }
}

// Keeps a loaded chat copy that turned out damaged aside, like the load does, and puts the
// newest good copy in its place: the previous version beside the chat file when it has the
// shape of a history and `usable` accepts it, else the copy of an older version's
// "storage.json" as the key's plain entry. Does nothing to a copy this process wrote.
void keepDamagedChatAside(StoreState& state, const QString& key, const std::function<bool(const QByteArray&)>& usable)
{
    const auto it = state.chatCopies.find(key);
    if (it == state.chatCopies.end() || it->loadedFrom.isEmpty())
        return;
    const ChatCopy damaged = *it;
    state.chatCopies.erase(it);
    // Nothing has written the key since the load, so no write of its file is under way.
    const QString name = QFileInfo(damaged.loadedFrom).fileName();
    const QString aside = store::moveAside(damaged.loadedFrom);
    if (aside.isEmpty()) {
        const QString problem =
            QStringLiteral("chat file %1 is damaged and could not be moved aside; it is left as it is").arg(name);
        state.blockedChats.insert(key, problem);
        qCWarning(lcStorageStore).noquote() << problem;
    } else {
        qCWarning(lcStorageStore).noquote()
            << QStringLiteral("chat file %1 is damaged; kept as %2").arg(name, QFileInfo(aside).fileName());
    }
    const QString chatPath = chatFilePath(key);
    if (damaged.loadedFrom == chatPath) {
        const QString previous = store::previousVersionPath(chatPath);
        const store::FileContent content = store::readWholeFile(previous);
        if (content.bytes && !content.bytes->isEmpty() && isWellFormedHistory(*content.bytes) && usable(*content.bytes)) {
            qCWarning(lcStorageStore).noquote() << QStringLiteral("chat file %1: its previous version is used").arg(name);
            state.chatCopies.insert(key, ChatCopy{*content.bytes, false, damaged.order, previous, damaged.mainFileCopy});
            return;
        }
    }
    if (damaged.mainFileCopy)
        state.memory.insert(key, *damaged.mainFileCopy);
}

// The bytes of a chat key's copy, read from its file the first time they are asked for;
// nothing when there is no copy. The file is checked then as at the load: one that no
// longer has the shape of a history (emptied, cut short) is kept aside and its newest good
// copy used. A file that went away or became unreadable since the load gives way to the
// key's plain fallback copy (one that still exists is then never written over); a file
// whose messages do not decode is handled by its reader (replaceDamagedChatCopy).
std::optional<QByteArray> chatCopyBytes(StoreState& state, const QString& key)
{
    const auto it = state.chatCopies.find(key);
    if (it == state.chatCopies.end())
        return std::nullopt;
    if (!it->unread)
        return it->bytes;
    // Read in pieces, keeping only the messages a history keeps.
    StoredHistoryFile content = readStoredHistoryFile(it->loadedFrom, kMaxStoredMessages);
    if (content.odd || content.status == StoredHistoryFile::Status::damaged) {
        // Damaged since the load, or a link, FIFO, device or socket put in its place.
        keepDamagedChatAside(state, key, [](const QByteArray&) { return true; });
        return chatCopyBytes(state, key);
    }
    if (content.status == StoredHistoryFile::Status::ok) {
        it->bytes = std::move(content.bytes);
        it->unread = false;
        return it->bytes;
    }
    const ChatCopy lost = *it;
    state.chatCopies.erase(it);
    const QString name = QFileInfo(lost.loadedFrom).fileName();
    if (store::entryExists(lost.loadedFrom)) {
        const QString problem =
            QStringLiteral("chat file %1 cannot be read (%2); it is left as it is and nothing is written over it")
                .arg(name, content.error);
        state.blockedChats.insert(key, problem);
        qCWarning(lcStorageStore).noquote() << problem;
    } else {
        qCWarning(lcStorageStore).noquote() << QStringLiteral("chat file %1 went away after the store loaded").arg(name);
    }
    if (lost.mainFileCopy)
        state.memory.insert(key, *lost.mainFileCopy);
    return std::nullopt;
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
        if (const std::optional<QByteArray> bytes = chatCopyBytes(*state, key))
            return QString::fromUtf8(*bytes);
    } else if (key.startsWith(kChatFilePrefix)) {
        // The copies are entries of the map under this prefix, as far as readers can tell.
        if (const std::optional<QByteArray> bytes = chatCopyBytes(*state, key.mid(kChatFilePrefix.size())))
            return QString::fromUtf8(*bytes);
    }
    return state->memory.value(key);
}

std::optional<QByteArray> readStorageBytes(const QString& key)
{
    const std::shared_ptr<StoreState>& state = currentState();
    if (isChatMessageKey(key)) {
        if (std::optional<QByteArray> bytes = chatCopyBytes(*state, key))
            return bytes;
    }
    if (const std::optional<QString> value = state->memory.value(key))
        return value->toUtf8();
    return std::nullopt;
}

std::optional<QByteArray> replaceDamagedChatCopy(const QString& key,
                                                 const std::function<bool(const QByteArray&)>& usable)
{
    keepDamagedChatAside(*currentState(), key, usable);
    return readStorageBytes(key);
}

std::optional<QString> unreadChatFile(const QString& key)
{
    const std::shared_ptr<StoreState>& state = currentState();
    const auto it = state->chatCopies.constFind(key);
    if (it == state->chatCopies.constEnd() || !it->unread)
        return std::nullopt;
    return it->loadedFrom;
}

bool adoptChatFileBytes(const QString& key, const QString& path, const QByteArray& bytes)
{
    const std::shared_ptr<StoreState>& state = currentState();
    const auto it = state->chatCopies.find(key);
    if (it == state->chatCopies.end() || !it->unread || it->loadedFrom != path)
        return false;
    it->bytes = bytes;
    it->unread = false;
    return true;
}

QCoro::Task<void> writeStorageValue(QString key, QString value)
{
    if (isChatMessageKey(key)) {
        QCoro::Task<void> writing = writeStorageBytes(key, value.toUtf8());
        co_await writing;
        co_return;
    }
    co_await ensureLoaded();
    currentState()->memory.insert(key, value);
    QCoro::Task<void> writing = syncValueFile(key);
    co_await writing;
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
    // A chat key lives in its chat file. A file in "values" carries it only as the
    // fallback while that file cannot be written (or from an older version's files).
    auto copy = state->chatCopies.find(key);
    if (copy == state->chatCopies.end())
        copy = state->chatCopies.insert(key, ChatCopy{{}, false, state->nextChatOrder++, {}, std::nullopt});
    copy->bytes = value;
    copy->unread = false;
    copy->loadedFrom.clear();
    // A fallback copy held in memory is brought up to date only when this write fails
    // (below): its text is then made off the UI thread.
    std::exception_ptr failure;
    try {
        if (const QString problem = state->blockedChats.value(key); !problem.isEmpty())
            throwBlocked(chatFilePath(key), problem);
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
        state->lagging.remove(key);
        if (state->memory.contains(key) || state->valueFilesOnDisk.contains(key)) {
            state->memory.remove(key);
            try {
                QCoro::Task<void> dropping = syncValueFile(key);
                co_await dropping;
            } catch (const std::exception& e) {
                // The chat file is written and wins over the stale copy at the next start.
                qCWarning(lcStorageStore) << "dropping a history's fallback copy failed:" << e.what();
            }
        }
        co_return;
    }
    // The chat file keeps its old content: the key's file in "values" carries the newest
    // value. Its text is made on the file-work pool (a history may be tens of MB), and the
    // text it replaces is let go there too. Until that copy or a later write lands, the
    // newest value is in memory only.
    state->lagging.insert(key);
    if (const auto newest = state->chatCopies.constFind(key); newest != state->chatCopies.constEnd()) {
        const QByteArray bytes = newest->bytes;
        QFuture<QString> decoding = store::runFileWork([bytes] { return QString::fromUtf8(bytes); });
        QString text = co_await decoding;
        // A later write of the key carries its own value, and keeps its own fallback copy.
        const auto still = state->chatCopies.constFind(key);
        if (state == currentState() && still != state->chatCopies.constEnd()
            && still->bytes.constData() == bytes.constData()) {
            std::optional<QString> replaced = state->memory.value(key);
            state->memory.insert(key, std::move(text));
            store::runFileWork([replaced = std::move(replaced)]() mutable {
                replaced.reset();
                return true;
            });
            try {
                QCoro::Task<void> keeping = syncValueFile(key);
                co_await keeping;
            } catch (const std::exception& e) {
                qCWarning(lcStorageStore) << "keeping a history's fallback copy failed:" << e.what();
            }
        }
    }
    std::rethrow_exception(failure);
}

void retryFailedWrites()
{
    const std::shared_ptr<StoreState>& state = currentState();
    if (!state->loaded || state->lagging.isEmpty())
        return;
    const QSet<QString> keys = std::exchange(state->lagging, {});
    const std::weak_ptr<StoreState> weak = state;
    for (const QString& key : keys) {
        const auto copy = state->chatCopies.constFind(key);
        if (isChatMessageKey(key) && copy != state->chatCopies.constEnd()) {
            if (!state->blockedChats.contains(key))
                store::submitFileOp(chatFilePath(key), [bytes = copy->bytes] {
                    return store::FileOp{false, bytes, true};
                });
        } else if (!key.startsWith(kChatFilePrefix) && state->mainFileProblem.isEmpty()
                   && !state->blockedValues.contains(valueFilePath(key))) {
            submitValueFileOp(weak, key);
        }
    }
    qCInfo(lcStorageStore) << "writing again" << keys.size() << "entries whose last write failed";
}

QCoro::Task<void> removeStorageValue(QString key)
{
    co_await ensureLoaded();
    OrderedTextMap& memory = memoryStore();
    memory.remove(key);
    // Only a chat file the store holds a copy of is deleted: one that could not be read
    // (at the load or since), or that the load did not take for a file, is left alone.
    const bool ownChatFile = isChatMessageKey(key) && currentState()->chatCopies.remove(key) > 0
                             && !currentState()->blockedChats.contains(key);
    if (ownChatFile) {
        try {
            store::Completion deleted =
                store::submitFileOp(chatFilePath(key), [] { return store::FileOp{true, {}, true}; });
            co_await deleted;
        } catch (const std::exception& e) {
            qCWarning(lcStorageStore) << "deleting a chat file failed:" << e.what();
        }
    }
    // Also for a chat key: its fallback copy may be on disk.
    QCoro::Task<void> removing = syncValueFile(key);
    co_await removing;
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

StorageStoreCondition storageStoreCondition()
{
    return currentState()->startCondition;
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
void setMainFileEncodeHook(std::function<void()> hook)
{
    mainFileEncodeHook() = std::move(hook);
}

void resetStorageStore()
{
    currentState() = std::make_shared<StoreState>();
}
} // namespace testing

} // namespace korvel
