/*
 * Keeps a signed-in session, its token and per-account settings as text values under string keys,
 * in an in-memory cache backed by a persistent store. Reads ask the store first and fall back to
 * the cache, while writes and removals change the cache at once and then await the store. Token
 * and session bundle pass through the protection object on their way to and from the store. The
 * current user id, taken from the cached session, decides the prefix of account keys, so
 * initialize has to load the store, prepare protection and restore that id before it migrates
 * older keys.
 */
#include "services/local_storage_service.h"

#include "services/storage_store_io.h"
#include "utils/api_error.h"
#include "utils/json_text.h"
#include "utils/model_utils.h"
#include "utils/text_utils.h"

#include <QLoggingCategory>
#include <QSet>

#include <limits>

Q_LOGGING_CATEGORY(lcLocalStorage, "korvel.localstorage")

namespace korvel {

namespace {

const QString kAuthTokenKey = QStringLiteral("auth_token");
const QString kAuthBundleKey = QStringLiteral("auth_bundle");
const QString kStorageModeKey = QStringLiteral("storage_mode");
const QString kLocalPrivacySettingsKey = QStringLiteral("local_privacy_settings");
const QString kInstallationIdKey = QStringLiteral("installation_id");
const QString kLegacyChatPrefix = QStringLiteral("chat_");
const QString kLegacyConversationSettingsPrefix = QStringLiteral("conversation_settings_");

// An empty object counts as no user, so a session holding "current_user": {} is rejected both when
// saving and when reading back.
bool hasCurrentUser(const Json& session)
{
    const auto it = session.find("current_user");
    return it != session.end() && it->is_object() && !it->empty();
}

std::optional<qint64> userIdFromSession(const Json& session)
{
    const auto user = session.find("current_user");
    if (user == session.end() || !user->is_object())
        return std::nullopt;
    const auto id = user->find("id");
    if (id == user->end())
        return parseIntLiteral(QString());
    // The limits span the whole qint64 range, so a numeric id is narrowed only when it lies
    // outside what qint64 can hold.
    if (id->is_number())
        return clampInt(*id, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max(), 0);
    return parseIntLiteral(jsonText(*id));
}

bool isLegacyConversationStorageKey(const QString& key)
{
    return key.startsWith(kLegacyChatPrefix) || key.startsWith(kLegacyConversationSettingsPrefix);
}

// Every key of the cache in its order, then every key of the store, each once.
QStringList cacheThenStoreKeys(const OrderedTextMap& cache)
{
    QStringList keys = cache.keys();
    QSet<QString> seen(keys.cbegin(), keys.cend());
    // With cache keys a, b and store keys b, c the result is a, b, c. It is a separate list, so
    // callers can remove entries from the cache and the store while walking it.
    for (const QString& key : storageKeys()) {
        if (!seen.contains(key)) {
            seen.insert(key);
            keys.append(key);
        }
    }
    return keys;
}

} // namespace

const QString LocalStorageService::kLegacyHomeSnapshotKey = QStringLiteral("home_snapshot");

// Coroutines copy alive_ into a local weak_ptr before their first suspension and call this after a
// co_await, before touching members again. The local copy lives in the coroutine frame, so it can
// still be tested once the service has been destroyed.
void LocalStorageService::throwIfGone(const std::weak_ptr<int>& alive)
{
    if (alive.expired())
        throw ApiError(QStringLiteral("the local store was closed"));
}

LocalStorageService::LocalStorageService(OrderedTextMap cache, std::shared_ptr<DataProtection> protection)
    : cache_(std::move(cache)), protection_(std::move(protection))
{
    // A null argument is replaced by keychain-backed protection, which lets the other methods
    // dereference protection_ without checking it.
    if (!protection_)
        protection_ = std::make_shared<DataProtection>(std::make_shared<KeychainKeyStore>());
}

LocalStorageService::~LocalStorageService() = default;

// Builds the start of every per-account key: user id 42 gives "account_42" and no user gives
// "account_guest". The result follows currentUserId_, so the same setting resolves to another key
// after a sign-in or sign-out.
QString LocalStorageService::accountPrefix() const
{
    return QStringLiteral("account_") + (currentUserId_ ? QString::number(*currentUserId_) : QStringLiteral("guest"));
}

std::optional<QString> LocalStorageService::readValue(const QString& key) const
{
    // A stored value wins even when it is an empty string, because only a missing key yields an
    // empty optional. The cache answers just for keys the store does not have.
    if (std::optional<QString> stored = readStorageValue(key))
        return stored;
    return cache_.value(key);
}

// Key and value are taken by value so that the coroutine frame owns them across the suspension.
// The cache is updated before the store write, and no member is touched after the co_await, so no
// liveness check is needed here.
QCoro::Task<void> LocalStorageService::writeValue(QString key, QString value)
{
    cache_.insert(key, value);
    QCoro::Task<void> writing = writeStorageValue(key, value);
    co_await writing;
}

// Since readValue may return either the protected text from the store or the plain text from the
// cache, readers of these keys pass the result through unprotect in both cases.
QCoro::Task<void> LocalStorageService::writeProtectedValue(QString key, QString plain)
{
    // The cache keeps plain text; only the store sees the protected form.
    cache_.insert(key, plain);
    QCoro::Task<void> writing = writeStorageValue(key, protection_->protect(plain));
    co_await writing;
}

QCoro::Task<void> LocalStorageService::removeValue(QString key)
{
    cache_.remove(key);
    QCoro::Task<void> removing = removeStorageValue(key);
    co_await removing;
}

// Missing, empty, unparsable and non-object values all come back as nullopt, so callers need to
// handle only one failure case.
std::optional<Json> LocalStorageService::readJsonObject(const QString& key) const
{
    const std::optional<QString> value = readValue(key);
    if (!value || value->isEmpty())
        return std::nullopt;
    std::optional<Json> json = parseJson(*value);
    if (!json || !json->is_object())
        return std::nullopt;
    return json;
}

// Falls back to the type's default value when there is no usable JSON object or when fromJson
// throws, so a damaged setting never reaches the caller as an exception.
template <typename T>
T LocalStorageService::readRecord(const QString& key) const
{
    const std::optional<Json> json = readJsonObject(key);
    if (!json)
        return T::defaultValue();
    try {
        return T::fromJson(*json);
    } catch (const std::exception&) {
        return T::defaultValue();
    }
}

// ---- session and token ----

QCoro::Task<void> LocalStorageService::initialize()
{
    std::weak_ptr<int> alive = alive_;
    QCoro::Task<void> loading = initializeStorageStore();
    co_await loading;
    throwIfGone(alive);
    QCoro::Task<void> preparing = protection_->prepare();
    co_await preparing;
    throwIfGone(alive);

    std::optional<QString> token;
    // The separately stored token takes precedence, and the bundle is consulted only if that key
    // is absent from the store. The result goes into the cache alone; nothing is written back
    // here.
    if (const std::optional<QString> stored = readStorageValue(kAuthTokenKey))
        token = protection_->unprotect(*stored);
    else
        token = cachedTokenFromBundle();
    if (token && !token->isEmpty())
        cache_.insert(kAuthTokenKey, *token);

    const std::optional<Json> session = cachedSessionFromBundle();
    // This must come before the migration, which builds its target keys from accountPrefix and
    // would otherwise file old conversations under the guest account.
    currentUserId_ = session ? userIdFromSession(*session) : std::nullopt;

    try {
        QCoro::Task<void> migrating = migrateLegacyConversationStorage();
        co_await migrating;
    } catch (const std::exception& e) {
        // Start-up goes on with what is in memory; the next start tries again.
        qCWarning(lcLocalStorage) << "migrating older keys failed:" << e.what();
    }
}

QString LocalStorageService::authToken() const
{
    const std::optional<QString> value = readValue(kAuthTokenKey);
    return value ? protection_->unprotect(*value) : QString();
}

QCoro::Task<void> LocalStorageService::setAuthToken(QString token)
{
    // A token made only of whitespace is treated as a request to clear, so a blank token is never
    // stored.
    const QString trimmed = trimText(token);
    if (trimmed.isEmpty()) {
        QCoro::Task<void> clearing = clearAuthToken();
        co_await clearing;
        co_return;
    }
    QCoro::Task<void> writing = writeProtectedValue(kAuthTokenKey, trimmed);
    co_await writing;
}

QCoro::Task<void> LocalStorageService::clearAuthToken()
{
    QCoro::Task<void> removing = removeValue(kAuthTokenKey);
    co_await removing;
}

// Yields a session only if the whole bundle holds together: it unprotects to a JSON object, has a
// non-blank token and has a session with a non-empty current user. One failed condition makes the
// cached sign-in count as absent.
std::optional<Json> LocalStorageService::cachedSessionFromBundle() const
{
    const std::optional<QString> value = readValue(kAuthBundleKey);
    if (!value)
        return std::nullopt;
    const QString plain = protection_->unprotect(*value);
    if (plain.isEmpty())
        return std::nullopt;
    const std::optional<Json> bundle = parseJson(plain);
    if (!bundle || !bundle->is_object())
        return std::nullopt;
    const auto token = bundle->find("token");
    if (trimText(token == bundle->end() ? QString() : jsonText(*token)).isEmpty())
        return std::nullopt;
    const auto session = bundle->find("session");
    if (session == bundle->end() || !session->is_object() || !hasCurrentUser(*session))
        return std::nullopt;
    return *session;
}

std::optional<QString> LocalStorageService::cachedTokenFromBundle() const
{
    // This check guarantees that the value exists, parses and contains "token", which is what
    // makes the unchecked dereference, value() and index below valid.
    if (!cachedSessionFromBundle())
        return std::nullopt;
    const std::optional<QString> value = readValue(kAuthBundleKey);
    const Json bundle = parseJson(protection_->unprotect(*value)).value();
    return trimText(jsonText(bundle["token"]));
}

// Reports a mismatch only when both tokens are present and differ. If either side is missing or
// blank there is nothing to compare and the answer is true.
bool LocalStorageService::tokenMatchesSession() const
{
    const std::optional<QString> cached = cachedTokenFromBundle();
    const QString token = trimText(authToken());
    return !cached || cached->isEmpty() || token.isEmpty() || *cached == token;
}

std::optional<Json> LocalStorageService::readCachedSession()
{
    std::optional<Json> session = cachedSessionFromBundle();
    // Finding a session also switches the account used for key prefixes; finding none leaves the
    // current id as it was.
    if (session)
        currentUserId_ = userIdFromSession(*session);
    return session;
}

QCoro::Task<void> LocalStorageService::saveAuthBundle(Json session, QString token)
{
    const QString trimmed = trimText(token);
    // Incomplete input does not keep the previous bundle: it removes it and resets the user id.
    // The separate auth token key is left alone.
    if (trimmed.isEmpty() || !session.is_object() || !hasCurrentUser(session)) {
        QCoro::Task<void> clearing = clearCachedSession();
        co_await clearing;
        co_return;
    }
    Json bundle = Json::object();
    bundle["token"] = toStd(trimmed);
    bundle["session"] = session;
    // The id changes before the write is awaited, so account keys built in the meantime already
    // belong to the new user.
    currentUserId_ = userIdFromSession(session);
    QCoro::Task<void> writing = writeProtectedValue(kAuthBundleKey, dumpJson(bundle));
    co_await writing;
}

QCoro::Task<void> LocalStorageService::clearCachedSession()
{
    currentUserId_ = std::nullopt;
    QCoro::Task<void> removing = removeValue(kAuthBundleKey);
    co_await removing;
}

QCoro::Task<void> LocalStorageService::setUseCloudStorage()
{
    QCoro::Task<void> writing = writeValue(kStorageModeKey, QStringLiteral("cloud"));
    co_await writing;
}

// ---- device settings ----

LocalDisplaySettings LocalStorageService::readLocalDisplaySettings() const
{
    return readRecord<LocalDisplaySettings>(accountPrefix() + QStringLiteral("_local_display_settings"));
}

QCoro::Task<void> LocalStorageService::saveLocalDisplaySettings(LocalDisplaySettings settings)
{
    // The key is built before the first suspension, so a change of account during the write does
    // not redirect it. Its suffix has to match the one in the reader and in the retained set of
    // clearApplicationCache.
    QCoro::Task<void> writing =
        writeValue(accountPrefix() + QStringLiteral("_local_display_settings"), dumpJson(settings.toJson()));
    co_await writing;
}

LocalBackgroundSettings LocalStorageService::readLocalBackgroundSettings() const
{
    return readRecord<LocalBackgroundSettings>(accountPrefix() + QStringLiteral("_local_background_settings"));
}

QCoro::Task<void> LocalStorageService::saveLocalBackgroundSettings(LocalBackgroundSettings settings)
{
    QCoro::Task<void> writing =
        writeValue(accountPrefix() + QStringLiteral("_local_background_settings"), dumpJson(settings.toJson()));
    co_await writing;
}

// This key has no account prefix, so all accounts on the device share one set of privacy settings.
LocalPrivacySettings LocalStorageService::readLocalPrivacySettings() const
{
    return readRecord<LocalPrivacySettings>(kLocalPrivacySettingsKey);
}

QCoro::Task<void> LocalStorageService::saveLocalPrivacySettings(LocalPrivacySettings settings)
{
    QCoro::Task<void> writing = writeValue(kLocalPrivacySettingsKey, dumpJson(settings.toJson()));
    co_await writing;
}

ApiConnectionSettings LocalStorageService::readApiConnectionSettings() const
{
    return readRecord<ApiConnectionSettings>(accountPrefix() + QStringLiteral("_api_connection_settings"));
}

QCoro::Task<void> LocalStorageService::saveApiConnectionSettings(ApiConnectionSettings settings)
{
    QCoro::Task<void> writing =
        writeValue(accountPrefix() + QStringLiteral("_api_connection_settings"), dumpJson(settings.toJson()));
    co_await writing;
}

QString LocalStorageService::readPreferredFontKey() const
{
    return trimText(readValue(accountPrefix() + QStringLiteral("_preferred_font_key")).value_or(QString()));
}

QCoro::Task<void> LocalStorageService::savePreferredFontKey(QString fontKey)
{
    QCoro::Task<void> writing = writeValue(accountPrefix() + QStringLiteral("_preferred_font_key"), trimText(fontKey));
    co_await writing;
}

// ---- migration and cache clearing ----

QCoro::Task<void> LocalStorageService::migrateLegacyConversationStorage()
{
    std::weak_ptr<int> alive = alive_;
    QStringList legacyKeys;
    for (const QString& key : cacheThenStoreKeys(cache_)) {
        if (isLegacyConversationStorageKey(key))
            legacyKeys.append(key);
    }

    // The matching keys were collected beforehand because each pass alters the cache and the store
    // that the list came from.
    for (const QString& legacy : std::as_const(legacyKeys)) {
        const std::optional<QString> value = readValue(legacy);
        std::optional<QString> target;
        for (const QString& prefix : {kLegacyChatPrefix, kLegacyConversationSettingsPrefix}) {
            if (!legacy.startsWith(prefix))
                continue;
            const std::optional<qint64> id = parseIntLiteral(legacy.mid(prefix.size()));
            // For user 7, "chat_12" becomes "account_7_chat_12". A key such as "chat_0" or
            // "chat_abc" gets no target, so it is removed below without being copied.
            if (id && *id > 0) {
                const QString suffix = prefix == kLegacyChatPrefix ? QStringLiteral("_chat_")
                                                                   : QStringLiteral("_conversation_settings_");
                target = accountPrefix() + suffix + QString::number(*id);
            }
            break;
        }
        if (value && !value->isEmpty() && target) {
            const std::optional<QString> existing = readValue(*target);
            // A non-empty value already under the new key is kept and the older one is dropped, so
            // repeating the migration cannot overwrite newer data.
            if (!existing || existing->isEmpty()) {
                QCoro::Task<void> writing = writeValue(*target, *value);
                co_await writing;
                throwIfGone(alive);
            }
        }
        // Removal comes after the awaited copy. If the run stops between the two, the older key is
        // still there, and the next run finds the target filled and only has to remove it.
        QCoro::Task<void> removing = removeValue(legacy);
        co_await removing;
        throwIfGone(alive);
    }

    // The older home snapshot seeds the current account's one and stays for the next.
    const std::optional<QString> legacySnapshot = readValue(kLegacyHomeSnapshotKey);
    if (legacySnapshot && !legacySnapshot->isEmpty()) {
        const QString key = accountPrefix() + QStringLiteral("_home_snapshot");
        const std::optional<QString> current = readValue(key);
        if (!current || current->isEmpty()) {
            QCoro::Task<void> writing = writeValue(key, *legacySnapshot);
            co_await writing;
        }
    }
}

// Removes every key outside the retained set, including the session bundle, the storage mode and
// the settings of other accounts. currentUserId_ is not reset.
QCoro::Task<void> LocalStorageService::clearApplicationCache()
{
    std::weak_ptr<int> alive = alive_;
    const QString prefix = accountPrefix();
    // Keys are compared whole, with the prefix of the account that is current when the call
    // starts. A new per-account setting survives clearing only if its key is added here.
    const QSet<QString> retained{
        kAuthTokenKey,
        kInstallationIdKey,
        kLocalPrivacySettingsKey,
        prefix + QStringLiteral("_local_background_settings"),
        prefix + QStringLiteral("_local_display_settings"),
        prefix + QStringLiteral("_api_connection_settings"),
        prefix + QStringLiteral("_preferred_font_key"),
    };
    const QStringList keys = cacheThenStoreKeys(cache_);
    for (const QString& key : keys) {
        if (retained.contains(key))
            continue;
        QCoro::Task<void> removing = removeValue(key);
        co_await removing;
        throwIfGone(alive);
    }
}

} // namespace korvel
