// The profile tab of the sample world: each account's profile (with usage statistics)
// that the editor changes, cloud settings that last for the run, avatar presets, a model
// catalogue of three providers, downloadable interface fonts (one of them broken) and
// the password change.

#include "sample_world.h"

#include "models/profile_summary.h"
#include "theme/app_font.h"

#include <QFile>
#include <QHash>

#include <memory>

namespace korvel::sample {

namespace {

// accountOf gives read-only access, so the same account is found again by id in world.accounts to
// get a pointer that may be written through. Null means the request has no account. Use the
// pointer within the handler only, as a change to the list of accounts can invalidate it.
SampleAccount* mutableAccountOf(SampleWorld& world, const FakeRequest& request)
{
    const SampleAccount* account = world.accountOf(request);
    if (!account)
        return nullptr;
    for (SampleAccount& candidate : world.accounts)
        if (candidate.userId == account->userId)
            return &candidate;
    return nullptr;
}

// Starting values for an account that has no stored profile yet. The totals have to agree with
// their parts when edited: 200 + 120 = 320 points, 52,004 + 386,540 = 438,544 characters, and
// 1,284,330 + 612,870 = 1,897,200 tokens.
ProfileSummary firstProfile(const SampleAccount& account)
{
    ProfileSummary summary;
    summary.displayName = account.displayName;
    summary.email = account.email;
    summary.points = 320;
    summary.rechargePoints = 200;
    summary.giftPoints = 120;
    summary.age = account.age;
    summary.gender = account.gender.isEmpty() ? QStringLiteral("女生") : account.gender;
    summary.orientation = account.orientation;
    summary.bio = QStringLiteral("喜欢在深夜和角色们聊天，偏爱慢热的治愈系故事。");
    summary.avatarPreset = QStringLiteral("violet-haze");
    summary.membershipPlanLabel = QStringLiteral("未开通");
    summary.totalLikes = 12;
    summary.usageSummary.userInputChars = 48'213;
    summary.usageSummary.inputChars = 52'004;
    summary.usageSummary.outputChars = 386'540;
    summary.usageSummary.totalChars = 438'544;
    summary.usageSummary.inputTokens = 1'284'330;
    summary.usageSummary.outputTokens = 612'870;
    summary.usageSummary.totalTokens = 1'897'200;
    summary.usageSummary.pointsCharged = 9'480;
    return summary;
}

// Each model carries its provider's id, key and name, which is why the catalogue below can leave
// its list of providers empty. The model key follows from the id: 11 gives "model-11".
Json modelJson(qint64 id, qint64 provider, const char* providerKey, const char* providerName, const char* name,
               bool isDefault = false)
{
    return Json{{"id", id},
                {"provider_id", provider},
                {"provider_key", providerKey},
                {"provider_name", providerName},
                {"name", name},
                {"model_key", std::string("model-") + std::to_string(id)},
                {"is_default", isDefault},
                {"is_active", true},
                {"supports_stream", true}};
}

Json presetJson(const char* key, const char* label, const char* from, const char* to, const char* icon)
{
    return Json{{"key", key}, {"label", label}, {"colors", Json::array({from, to})}, {"icon", icon}};
}

} // namespace

// The handlers and the fillProfileFields hook share one table of profiles, which lives as long as
// one of them does. The centre's hooks are tested when a request arrives, so they may be set after
// this function has run.
void seedProfileTab(FakeService& service, SampleWorld& world)
{
    // The profiles as edited during the run, by account id.
    auto profiles = std::make_shared<QHash<qint64, ProfileSummary>>();
    // Creates the profile on first use and returns a reference into the table, so writing to it is
    // what saves an edit. The reference is good only until another profile is inserted. Account
    // fields are copied just that once, so later changes must be written to both.
    const auto profileOf = [profiles](const SampleAccount& account) -> ProfileSummary& {
        if (!profiles->contains(account.userId))
            profiles->insert(account.userId, firstProfile(account));
        return (*profiles)[account.userId];
    };

    // Replaces the whole summary with the stored profile, so a caller has to fill in its own
    // fields afterwards.
    world.fillProfileFields = [profileOf](const SampleAccount& account, ProfileSummary& summary) {
        summary = profileOf(account);
    };
    service.on("GET", QStringLiteral("/profile"), [&world, profileOf](const FakeRequest& request) {
        const SampleAccount* account = world.accountOf(request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        // Works on a copy, so what the centre fills in goes into the answer but not into the
        // stored profile.
        ProfileSummary summary = profileOf(*account);
        if (world.fillCentreFields)
            world.fillCentreFields(request, summary);
        return dataAnswer(summary.toJson());
    });
    service.on("POST", QStringLiteral("/profile"), [&world, profileOf](const FakeRequest& request) {
        SampleAccount* account = mutableAccountOf(world, request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        const Json body = request.json();
        if (!body.is_object())
            return errorAnswer(400, QStringLiteral("资料格式不正确"));
        // The own invite code is the centre's; a refused one changes nothing else either.
        if (body.contains("promotion_code") && body["promotion_code"].is_string() && world.setPromotionCode) {
            // Runs before any field is written, so a refusal can return with the profile
            // untouched. An empty string means the code was accepted.
            const QString refusal = world.setPromotionCode(
                request, QString::fromStdString(body["promotion_code"].get<std::string>()).trimmed());
            // The status is chosen by the wording: only this exact text gives 401, any other
            // refusal gives 400. Whoever changes the message in the hook must change it here too.
            if (!refusal.isEmpty())
                return errorAnswer(refusal == u"请先登录" ? 401 : 400, refusal);
        }
        // A reference, not a copy: the assignments below change the stored profile directly.
        ProfileSummary& stored = profileOf(*account);
        ProfileSummary sent = ProfileSummary::fromJson(body);
        // What the user may change; balances and statistics stay the service's.
        stored.displayName = sent.displayName;
        stored.age = sent.age;
        stored.gender = sent.gender;
        stored.orientation = sent.orientation;
        stored.bio = sent.bio;
        stored.avatarPreset = sent.avatarPreset;
        stored.avatarUrl = sent.avatarUrl;
        stored.avatarBase64 = sent.avatarBase64;
        // The account keeps its own copy of these fields, and other routes read that one; a new
        // comment, for instance, takes its author from the account's displayName.
        account->displayName = stored.displayName;
        account->gender = stored.gender;
        account->orientation = stored.orientation;
        // The age is optional. When none was sent the stored profile has none either, but the
        // account keeps its former one.
        if (stored.age)
            account->age = int(*stored.age);
        ProfileSummary answer = stored;
        if (world.fillCentreFields)
            world.fillCentreFields(request, answer);
        return dataAnswer(answer.toJson());
    });

    service.on("POST", QStringLiteral("/profile/settings"), [&world](const FakeRequest& request) {
        SampleAccount* account = mutableAccountOf(world, request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        const Json body = request.json();
        if (!body.is_object())
            return errorAnswer(400, QStringLiteral("设置格式不正确"));
        // Replaces the settings as a whole and does not merge, so the client has to send the
        // complete object each time. A key left out is gone afterwards.
        account->settings = body;
        // The theme is also kept in a field of its own, which changes only when the body brings a
        // string; otherwise the former theme stays.
        if (body.contains("theme_mode") && body["theme_mode"].is_string())
            account->themeMode = QString::fromStdString(body["theme_mode"].get<std::string>());
        return dataAnswer(body);
    });

    service.on("POST", QStringLiteral("/profile/change-password"), [&world](const FakeRequest& request) {
        SampleAccount* account = mutableAccountOf(world, request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        const Json body = request.json();
        // Missing and non-string fields both read as an empty string, so the checks below need no
        // separate handling for a malformed body.
        const auto field = [&body](const char* key) {
            return body.is_object() && body.contains(key) && body[key].is_string()
                       ? QString::fromStdString(body[key].get<std::string>())
                       : QString();
        };
        // The checks run in a fixed order and the first that fails decides the message: current
        // password, then length, then the repeated entry. Nothing is written until all three pass.
        if (field("current_password") != account->password)
            return errorAnswer(400, QStringLiteral("当前密码错误"));
        // Counts UTF-16 units: seven are refused, eight are enough.
        if (field("new_password").size() < 8)
            return errorAnswer(400, QStringLiteral("新密码至少需要 8 位"));
        if (field("new_password") != field("confirm_password"))
            return errorAnswer(400, QStringLiteral("两次输入的新密码不一致"));
        account->password = field("new_password");
        return dataAnswer(Json::object());
    });

    // firstProfile starts accounts on "violet-haze", so that key has to remain in this list.
    service.on("GET", QStringLiteral("/meta/avatar-presets"),
               dataAnswer(Json::array({
                   presetJson("soft-pink", "柔粉", "#FFE5F0", "#F6C7DB", "sparkles"),
                   presetJson("rose-gold", "玫瑰金", "#FFEBDD", "#F2C9B4", "crown"),
                   presetJson("pearl-blue", "珠光蓝", "#EAF3FF", "#C9DDF8", "sparkles"),
                   presetJson("mint-cream", "薄荷奶霜", "#E7FBF6", "#C8EDE3", "leaf"),
                   presetJson("violet-haze", "雾紫", "#F2EDFF", "#D7CEF7", "moon-star"),
                   presetJson("sunset", "落日", "#FFF0E5", "#F5CEBD", "sun-medium"),
                   presetJson("night-sea", "夜海", "#3B4C7A", "#1E2747", "moon-star"),
               })));

    // The models are not grouped: 13 belongs to provider 1 but follows those of providers 2 and 3,
    // so a client has to group by provider_id. Model 31 has a blank provider name. The defaults
    // must match the entry marked as default, here model 11 of provider 1.
    service.on("GET", QStringLiteral("/meta/ai-config"),
               dataAnswer(Json{{"providers", Json::array()},
                               {"models", Json::array({
                                              modelJson(11, 1, "aurora", "极光智能", "极光 Pro", true),
                                              modelJson(12, 1, "aurora", "极光智能", "极光 Lite"),
                                              modelJson(21, 2, "tidal", "潮汐", "潮汐 长文本"),
                                              modelJson(31, 3, "ember", " ", "Ember 创作版"),
                                              modelJson(13, 1, "aurora", "极光智能", "极光 角色扮演"),
                                          })},
                               {"defaults", {{"provider_id", 1}, {"model_id", 11}}}}));

    // Fonts: every downloadable font is served from a font of the system after a short
    // pause, except "空山新雨后", which the service cannot find.
    const QByteArray fontBytes = [] {
        // Read once while seeding. If the file cannot be opened the bytes stay empty, seeding goes
        // on, and each font route answers 404.
        QFile file(QStringLiteral("/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    // An option without a file name has nothing to download and gets no route.
    for (const AppFontOption& option : AppFont::options()) {
        if (!option.fileName || option.key == QStringLiteral("after_rain_mountain"))
            continue;
        // Each handler holds its own QByteArray, but these share one buffer, so the font is in
        // memory only once however many routes there are.
        service.on("GET", QStringLiteral("/uploads/fonts/") + *option.fileName, [fontBytes](const FakeRequest&) {
            if (fontBytes.isEmpty())
                return errorAnswer(404, QStringLiteral("字体不存在"));
            FakeResponse response = FakeResponse::raw(fontBytes, "font/ttf");
            response.withHeadDelay(700);
            return response;
        });
    }
}

} // namespace korvel::sample
