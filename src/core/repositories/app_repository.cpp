/*
 * Makes the app's calls to the service and keeps the stored sign-in state in step with the
 * answers. Sign-in and session calls await an answer, take its "data" through readDataObject and
 * then write to local storage. Catalogue, configuration and version calls go through getAndRead
 * and fetchOrFallback instead, so a failure gives a substitute value. Operations that use the
 * repository again after a wait first take a weak pointer to alive_ and stop once it has expired.
 */
#include "repositories/app_repository.h"

#include "repositories/app_repository_chat.h"
#include "repositories/app_repository_content.h"
#include "repositories/app_repository_profile.h"
#include "repositories/app_repository_support.h"
#include "utils/text_utils.h"

#include <exception>
#include <utility>

namespace korvel {

namespace {

// Returns a reference into the answer, or to one static null when the answer is no object or has
// no "data", so callers handle both cases as a null. The answer must outlive the result.
const Json& dataMember(const Json& answer)
{
    static const Json null;
    if (!answer.is_object())
        return null;
    const auto it = answer.find("data");
    return it == answer.end() ? null : *it;
}

// Names the type that was found: an answer without "data" gives "data: expected an object (got
// null)".
[[noreturn]] void failData(const char* expected, const Json& data)
{
    throw RecordReadError(QStringLiteral("data: expected %1 (got %2)")
                              .arg(QLatin1String(expected), QLatin1String(data.type_name())));
}

// A later step of an operation whose repository has gone away stops here.
void ensureAlive(const std::weak_ptr<int>& alive)
{
    // The weak pointer is a local of the waiting coroutine, so it can be tested even after the
    // repository is destroyed. It has to be copied from alive_ before the first co_await, because
    // afterwards the member may no longer exist.
    if (alive.expired())
        throw ApiError(QStringLiteral("The operation was abandoned"));
}

// A text member that may be absent (or null); another type fails the read.
QString optionalText(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    if (!it->is_string())
        throw RecordReadError(QStringLiteral("data.%1: expected a string (got %2)")
                                  .arg(QLatin1String(key), QLatin1String(it->type_name())));
    return fromStd(it->get_ref<const std::string&>());
}

Json textJson(const QString& text)
{
    return Json(text.toStdString());
}

// GETs `path` and reads its answer with `read`; every failure reaches the awaiting fallback.
template <typename T, typename Read>
QCoro::Task<T> getAndRead(ApiClient* client, QString path, Read read)
{
    // The reader is a by-value parameter, so the coroutine frame keeps it across the wait, and the
    // client is not touched afterwards. Reading happens inside this task, so a badly shaped answer
    // surfaces at the same co_await as a failed request.
    QCoro::Task<Json> request = client->getJson(std::move(path));
    const Json answer = co_await request;
    co_return read(answer);
}

// Form encoding of one name or value: UTF-8, unreserved characters kept, spaces as
// "+", every other byte percent-escaped. A literal "%" becomes "%25", so every "%20"
// left after escaping stands for a space.
QString formEncode(const QString& text)
{
    // For example "a b%20" is escaped to "a%20b%2520" and ends as "a+b%2520": the typed "%20"
    // survives, since its percent sign was escaped first.
    QByteArray encoded = text.toUtf8().toPercentEncoding();
    encoded.replace("%20", "+");
    return QString::fromLatin1(encoded);
}

// Platform "windows", version "1.2 beta" and build 7 give
// "platform=windows&current_version=1.2+beta&current_build_number=7". The question mark is left to
// the caller.
QString versionQuery(const QString& platform, const QString& currentVersion, qint64 currentBuildNumber)
{
    const QList<QPair<QString, QString>> items = {
        {QStringLiteral("platform"), platform},
        {QStringLiteral("current_version"), currentVersion},
        {QStringLiteral("current_build_number"), QString::number(currentBuildNumber)},
    };
    QStringList parts;
    for (const auto& [name, value] : items)
        parts.append(formEncode(name) + QLatin1Char('=') + formEncode(value));
    return parts.join(QLatin1Char('&'));
}

} // namespace

// The result points into the answer, so it must not be used after the answer is moved from or
// destroyed.
const Json& readDataObject(const Json& answer)
{
    const Json& data = dataMember(answer);
    if (!data.is_object())
        failData("an object", data);
    return data;
}

// For callers giving up their answer: the data is moved out and returned by value, so nothing
// refers to the answer afterwards. The check has to come first, because operator[] on a non-const
// Json would insert a missing "data" as null.
Json readDataObject(Json&& answer)
{
    readDataObject(std::as_const(answer)); // fails unless "data" is an object
    return std::move(answer["data"]);
}

const Json& readDataList(const Json& answer)
{
    const Json& data = dataMember(answer);
    if (!data.is_array())
        failData("a list", data);
    for (const Json& item : data) {
        // One item that is no object fails the whole list, and the message names that item's type.
        // An empty list passes.
        if (!item.is_object())
            failData("a list of objects", item);
    }
    return data;
}

// The four helpers are given a reference to a repository still under construction, so their
// constructors must not rely on members that are initialised later.
AppRepository::AppRepository(ApiClient* apiClient, LocalStorageService* localStorage,
                             ChatStreamService* chatStreamService)
    : apiClient_(apiClient),
      localStorage_(localStorage),
      chatStreamService_(chatStreamService),
      chat_(std::make_unique<AppRepositoryChat>(*this)),
      content_(std::make_unique<AppRepositoryContent>(*this)),
      profile_(std::make_unique<AppRepositoryProfile>(*this)),
      support_(std::make_unique<AppRepositorySupport>(*this))
{
}

// Defined here because deleting the helpers through unique_ptr needs their complete types, which
// the headers included above provide.
AppRepository::~AppRepository() = default;

// ---- session and local state ----

void AppRepository::configureCurrentUser()
{
    // Requests call this first so that the client carries the token now in storage, even if it was
    // changed since the last request.
    const QString token = localStorage_->authToken();
    apiClient_->setAuthToken(token);
}

QString AppRepository::authToken() const
{
    return localStorage_->authToken();
}

std::optional<Json> AppRepository::cachedSession() const
{
    return localStorage_->readCachedSession();
}

// Either one is enough: a token without a cached session counts, and so does a cached session
// without a token.
bool AppRepository::hasAuthenticatedUser() const
{
    return !authToken().isEmpty() || cachedSession().has_value();
}

bool AppRepository::isAuthenticatedSession(const Json& session)
{
    if (!session.is_object())
        return false;
    const auto user = session.find("current_user");
    // An empty "current_user" object counts as signed out, just like null or a missing key; what a
    // non-empty one contains is not examined.
    return user != session.end() && user->is_object() && !user->empty();
}

// A session without a user clears the cache instead of being stored. The token saved with a
// session is read back from storage, so a new token must be stored before this is called.
QCoro::Task<void> AppRepository::saveCachedSession(Json session)
{
    if (isAuthenticatedSession(session)) {
        QCoro::Task<void> saving = localStorage_->saveAuthBundle(std::move(session), trimText(authToken()));
        co_await saving;
    } else {
        QCoro::Task<void> clearing = localStorage_->clearCachedSession();
        co_await clearing;
    }
}

QCoro::Task<Json> AppRepository::fetchSession()
{
    const std::weak_ptr<int> alive = alive_;
    configureCurrentUser();
    // Taken before the wait for the comparison below. If another sign-in stores a new token
    // meanwhile, the caller still receives this answer, but it is not cached.
    const QString tokenAtStart = authToken();
    QCoro::Task<Json> request = apiClient_->getJson(QStringLiteral("/session"));
    Json answer = co_await request;
    ensureAlive(alive);
    Json data = readDataObject(std::move(answer));
    // The answer belongs to the token it was asked with: when another sign-in or
    // sign-out changed the token meanwhile, the cache is left to that one.
    if (authToken() == tokenAtStart) {
        if (isAuthenticatedSession(data)) {
            // Passes a copy, because the data is returned after the save.
            QCoro::Task<void> saving = saveCachedSession(data);
            co_await saving;
        } else {
            QCoro::Task<void> clearing = localStorage_->clearCachedSession();
            co_await clearing;
        }
    }
    co_return data;
}

QCoro::Task<void> AppRepository::clearAuthSession()
{
    const std::weak_ptr<int> alive = alive_;
    // The session goes first: from then on no account is signed in, so nothing made for
    // the leaving account is sent while its token is being removed (it would go with none).
    QCoro::Task<void> clearingSession = localStorage_->clearCachedSession();
    co_await clearingSession;
    ensureAlive(alive);
    QCoro::Task<void> clearingToken = localStorage_->clearAuthToken();
    co_await clearingToken;
    ensureAlive(alive);
    QCoro::Task<void> settingMode = localStorage_->setUseCloudStorage();
    co_await settingMode;
    ensureAlive(alive);
    // Comes last so that a request which called configureCurrentUser during one of the waits above
    // cannot leave the removed token in the client.
    apiClient_->setAuthToken(std::nullopt);
}

QCoro::Task<void> AppRepository::setUseCloudStorage()
{
    QCoro::Task<void> writing = localStorage_->setUseCloudStorage();
    co_await writing;
}

QCoro::Task<void> AppRepository::clearApplicationCache()
{
    QCoro::Task<void> clearing = localStorage_->clearApplicationCache();
    co_await clearing;
}

// ---- sign-in, registration and password ----

QCoro::Task<Json> AppRepository::acceptSessionAnswer(Json answer)
{
    // Common end of login and registration. The token is stored first, then given to the client,
    // and the session is cached last, because saveCachedSession reads the token back from storage.
    const std::weak_ptr<int> alive = alive_;
    // Refers into the answer parameter, which lives in this coroutine's frame, so the reference
    // holds across the waits below. The answer must not be moved from here.
    const Json& data = readDataObject(answer);
    const QString token = trimText(optionalText(data, "token"));
    QCoro::Task<void> storing = localStorage_->setAuthToken(token);
    co_await storing;
    ensureAlive(alive);
    apiClient_->setAuthToken(token);
    const auto session = data.find("session");
    if (session == data.end() || !session->is_object())
        throw RecordReadError(QStringLiteral("data.session: expected an object (got %1)")
                                  .arg(QLatin1String(session == data.end() ? "null" : session->type_name())));
    QCoro::Task<void> caching = saveCachedSession(*session);
    co_await caching;
    co_return *session;
}

// The e-mail is trimmed, but the password is sent exactly as given, since spaces can be part of
// it.
QCoro::Task<Json> AppRepository::login(QString email, QString password)
{
    const std::weak_ptr<int> alive = alive_;
    Json body = Json::object();
    body["email"] = textJson(trimText(email));
    body["password"] = textJson(password);
    QCoro::Task<Json> request = apiClient_->postJson(QStringLiteral("/auth/login"), std::move(body));
    Json answer = co_await request;
    ensureAlive(alive);
    QCoro::Task<Json> accepting = acceptSessionAnswer(std::move(answer));
    co_return co_await accepting;
}

QCoro::Task<Json> AppRepository::registerAccount(RegisterArguments arguments)
{
    const std::weak_ptr<int> alive = alive_;
    Json body = Json::object();
    body["email"] = textJson(trimText(arguments.email));
    body["password"] = textJson(arguments.password);
    body["display_name"] = textJson(arguments.displayName);
    body["age"] = arguments.age;
    body["theme_mode"] = textJson(arguments.themeMode);
    body["gender"] = textJson(arguments.gender);
    body["orientation"] = textJson(arguments.orientation);
    // This key, the avatar preset, the avatar data and the membership tier go out with fixed
    // values; nothing in the arguments changes them.
    body["bio"] = "";
    body["avatar_preset"] = "soft-pink";
    body["email_code"] = textJson(trimText(arguments.emailCode));
    body["invite_code"] = textJson(trimText(arguments.inviteCode));
    body["avatar_base64"] = "";
    body["membership_tier"] = "";
    QCoro::Task<Json> request = apiClient_->postJson(QStringLiteral("/auth/register"), std::move(body));
    Json answer = co_await request;
    ensureAlive(alive);
    QCoro::Task<Json> accepting = acceptSessionAnswer(std::move(answer));
    co_return co_await accepting;
}

// Signs out locally even when the service cannot be told. The request's failure is held back and
// rethrown only after the local state is cleared, so a caller that gets it may find the account
// signed out already.
QCoro::Task<void> AppRepository::logout()
{
    const std::weak_ptr<int> alive = alive_;
    configureCurrentUser();
    std::exception_ptr failure;
    try {
        QCoro::Task<Json> request = apiClient_->postJson(QStringLiteral("/auth/logout"), Json::object());
        co_await request;
    } catch (...) {
        // Only stored here, because C++ does not allow co_await inside a catch handler and the
        // clearing has to wait.
        failure = std::current_exception();
    }
    ensureAlive(alive);
    QCoro::Task<void> clearing = clearAuthSession();
    co_await clearing;
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<Json> AppRepository::postCodeRequest(QString path, Json body)
{
    configureCurrentUser();
    QCoro::Task<Json> request = apiClient_->postJson(std::move(path), std::move(body));
    Json answer = co_await request;
    // The data of a code request is optional: an answer that is no object, or whose "data" is
    // missing or null, gives an empty object. Any other type still fails, so {"data": null}
    // returns {} while {"data": "x"} throws. The object test comes first so that the iterator is
    // never dereferenced at the end.
    const auto data = answer.is_object() ? answer.find("data") : answer.end();
    if (!answer.is_object() || data == answer.end() || data->is_null())
        co_return Json::object();
    co_return readDataObject(std::move(answer));
}

QCoro::Task<Json> AppRepository::sendRegisterEmailCode(QString email)
{
    QCoro::Task<Json> sending =
        postCodeRequest(QStringLiteral("/auth/send-email-code"), Json{{"email", textJson(trimText(email))}});
    co_return co_await sending;
}

QCoro::Task<void> AppRepository::verifyRegisterEmailCode(QString code, QString email)
{
    configureCurrentUser();
    Json body = Json::object();
    body["email"] = textJson(trimText(email));
    body["email_code"] = textJson(trimText(code));
    QCoro::Task<Json> request = apiClient_->postJson(QStringLiteral("/auth/verify-email-code"), std::move(body));
    // The answer is not looked at: returning normally means the code was accepted, and a refusal
    // has to arrive as an exception from the request.
    co_await request;
}

QCoro::Task<void> AppRepository::verifyRegisterInviteCode(QString code)
{
    configureCurrentUser();
    QCoro::Task<Json> request = apiClient_->postJson(QStringLiteral("/auth/verify-invite-code"),
                                                     Json{{"invite_code", textJson(trimText(code))}});
    co_await request;
}

QCoro::Task<Json> AppRepository::sendResetPasswordCode(QString email)
{
    QCoro::Task<Json> sending = postCodeRequest(QStringLiteral("/auth/send-reset-password-code"),
                                                Json{{"email", textJson(trimText(email))}});
    co_return co_await sending;
}

// All four parameters are strings, with the confirmation before the e-mail and the new password
// last, so the compiler will not notice swapped arguments. The two passwords are sent untrimmed
// and are not compared here.
QCoro::Task<void> AppRepository::resetPassword(QString code, QString confirmPassword, QString email,
                                               QString newPassword)
{
    configureCurrentUser();
    Json body = Json::object();
    body["email"] = textJson(trimText(email));
    body["email_code"] = textJson(trimText(code));
    body["new_password"] = textJson(newPassword);
    body["confirm_password"] = textJson(confirmPassword);
    QCoro::Task<Json> request = apiClient_->postJson(QStringLiteral("/auth/reset-password"), std::move(body));
    co_await request;
}

// ---- image upload ----

QCoro::Task<QString> AppRepository::uploadImage(QByteArray bytes, QString directory, QString filename)
{
    configureCurrentUser();
    // A blank directory becomes "misc" and a blank file name "upload.jpg", so neither is sent
    // empty.
    QString folder = trimText(directory);
    if (folder.isEmpty())
        folder = QStringLiteral("misc");
    QString name = trimText(filename);
    if (name.isEmpty())
        name = QStringLiteral("upload.jpg");
    QCoro::Task<Json> request =
        apiClient_->postMultipartFile(std::move(bytes), {{QStringLiteral("directory"), folder}}, name);
    const Json answer = co_await request;
    // An answer without a data object gives an empty address, as does a missing, null or blank
    // "url"; a "url" of another type throws. Callers therefore have to check for an empty result
    // as well as for exceptions.
    const auto data = answer.is_object() ? answer.find("data") : answer.end();
    if (!answer.is_object() || data == answer.end() || !data->is_object())
        co_return QString();
    co_return trimText(optionalText(*data, "url"));
}

// ---- catalogues, configuration and version ----

QCoro::Task<FetchResult<AiMetaCatalog>> AppRepository::fetchAiMeta()
{
    configureCurrentUser();
    // QCoro tasks start running when they are created, so the token must be set before this line.
    // The reader passed here runs inside the task, which lets the fallback cover unreadable data
    // too.
    QCoro::Task<AiMetaCatalog> fetch = getAndRead<AiMetaCatalog>(
        apiClient_, QStringLiteral("/meta/ai-config"),
        [](const Json& answer) { return AiMetaCatalog::fromJson(readDataObject(answer)); });
    QCoro::Task<FetchResult<AiMetaCatalog>> fetching =
        fetchOrFallback<AiMetaCatalog>(std::move(fetch), [] { return AiMetaCatalog{}; });
    co_return co_await fetching;
}

QCoro::Task<FetchResult<QList<PromptPreset>>> AppRepository::fetchPromptPresets()
{
    configureCurrentUser();
    QCoro::Task<QList<PromptPreset>> fetch = getAndRead<QList<PromptPreset>>(
        apiClient_, QStringLiteral("/meta/prompt-presets"),
        [](const Json& answer) { return readDataRecords<PromptPreset>(answer); });
    QCoro::Task<FetchResult<QList<PromptPreset>>> fetching =
        fetchOrFallback<QList<PromptPreset>>(std::move(fetch), [] { return QList<PromptPreset>{}; });
    co_return co_await fetching;
}

QCoro::Task<FetchResult<QList<Json>>> AppRepository::fetchPublicContentTags()
{
    // This fetch does not refresh the client's token first, unlike the others in this group. The
    // tags stay plain JSON objects and are copied, because the answer ends with the task; one item
    // that is no object turns the whole result into the empty fallback.
    QCoro::Task<QList<Json>> fetch =
        getAndRead<QList<Json>>(apiClient_, QStringLiteral("/meta/content-tags"), [](const Json& answer) {
            QList<Json> tags;
            for (const Json& item : readDataList(answer))
                tags.append(item);
            return tags;
        });
    QCoro::Task<FetchResult<QList<Json>>> fetching =
        fetchOrFallback<QList<Json>>(std::move(fetch), [] { return QList<Json>{}; });
    co_return co_await fetching;
}

QCoro::Task<FetchResult<QList<AvatarPresetOption>>> AppRepository::fetchAvatarPresets()
{
    configureCurrentUser();
    QCoro::Task<QList<AvatarPresetOption>> fetch = getAndRead<QList<AvatarPresetOption>>(
        apiClient_, QStringLiteral("/meta/avatar-presets"),
        [](const Json& answer) { return readDataRecords<AvatarPresetOption>(answer); });
    // Falls back to the built-in presets, not to an empty list, so there are still avatars to
    // choose from when the fetch fails.
    QCoro::Task<FetchResult<QList<AvatarPresetOption>>> fetching =
        fetchOrFallback<QList<AvatarPresetOption>>(std::move(fetch), [] { return defaultAvatarPresets(); });
    co_return co_await fetching;
}

QCoro::Task<FetchResult<SystemMetaConfig>> AppRepository::fetchSystemMetaConfig()
{
    configureCurrentUser();
    QCoro::Task<SystemMetaConfig> fetch = getAndRead<SystemMetaConfig>(
        apiClient_, QStringLiteral("/meta/system-config"),
        [](const Json& answer) { return SystemMetaConfig::fromJson(readDataObject(answer)); });
    // The fallback is deliberately not a default-built SystemMetaConfig: that one has e-mail
    // verification switched off, while defaultValue() asks for it.
    QCoro::Task<FetchResult<SystemMetaConfig>> fetching =
        fetchOrFallback<SystemMetaConfig>(std::move(fetch), [] { return SystemMetaConfig::defaultValue(); });
    co_return co_await fetching;
}

QCoro::Task<FetchResult<RegisterFlowConfig>> AppRepository::fetchRegisterFlowConfig()
{
    configureCurrentUser();
    QCoro::Task<RegisterFlowConfig> fetch = getAndRead<RegisterFlowConfig>(
        apiClient_, QStringLiteral("/meta/register-flow"),
        [](const Json& answer) { return RegisterFlowConfig::fromJson(readDataObject(answer)); });
    QCoro::Task<FetchResult<RegisterFlowConfig>> fetching =
        fetchOrFallback<RegisterFlowConfig>(std::move(fetch), [] { return RegisterFlowConfig::defaultValue(); });
    co_return co_await fetching;
}

QCoro::Task<FetchResult<std::optional<AppVersionUpdate>>>
AppRepository::fetchAppVersionUpdate(QString platform, QString currentVersion, qint64 currentBuildNumber)
{
    using Update = std::optional<AppVersionUpdate>;
    configureCurrentUser();
    QCoro::Task<Update> fetch = getAndRead<Update>(
        apiClient_, QStringLiteral("/meta/app-version?") + versionQuery(platform, currentVersion, currentBuildNumber),
        [](const Json& answer) -> Update {
            // An answer without a data object is read as "no version information" and takes the
            // success path. The fallback below is also an empty optional, but it stands for a
            // fetch that failed.
            const auto data = answer.is_object() ? answer.find("data") : answer.end();
            if (!answer.is_object() || data == answer.end() || !data->is_object())
                return std::nullopt;
            return AppVersionUpdate::fromJson(*data);
        });
    QCoro::Task<FetchResult<Update>> fetching = fetchOrFallback<Update>(std::move(fetch), [] { return Update{}; });
    co_return co_await fetching;
}

} // namespace korvel
