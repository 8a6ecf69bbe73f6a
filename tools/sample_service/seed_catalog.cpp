// Catalogues, configuration and the version check (an optional update is waiting).

#include "sample_world.h"

namespace korvel::sample {

void seedCatalog(FakeService& service, SampleWorld& world)
{
    // E-mail verification is on, so registration shows its code step (the code is 1234).
    service.on("GET", QStringLiteral("/meta/system-config"),
               dataAnswer(Json{{"register_email_verification_enabled", true}, {"smtp_enabled", true}}));
    // Every category the sample's characters use, offered by the editors; the community
    // section lists none, so the community hides no card (also none made with an interest
    // as its category).
    const Json categories = Json::array({"恋爱", "奇幻", "科幻", "治愈", "悬疑", "古风", "校园"});
    service.on("GET", QStringLiteral("/meta/register-flow"),
               dataAnswer(Json{{"registration_bonus_points", 100},
                               {"gender_options", {"男生", "女生", "跨性别", "非人类"}},
                               {"orientation_options", {"男同", "女同", "双性恋", "非人类"}},
                               {"sections",
                                {{{"key", "home_categories"},
                                  {"title", "主页分类偏好"},
                                  {"description", "选择你希望首页优先展示的分类项目。"},
                                  {"options", categories}},
                                 {{"key", "community_categories"},
                                  {"title", "社区分类偏好"},
                                  {"description", "选择你希望社区优先展示的分类项目。"},
                                  {"options", Json::array()}},
                                 {{"key", "interests"},
                                  {"title", "兴趣偏好"},
                                  {"description", "选择你感兴趣的玩法。"},
                                  {"options", {"日常", "冒险", "陪伴"}}}}}}));
    service.on("GET", QStringLiteral("/meta/avatar-presets"), dataAnswer(Json::array()));
    service.on("GET", QStringLiteral("/meta/prompt-presets"), dataAnswer(Json::array()));
    service.on("GET", QStringLiteral("/meta/content-tags"),
               dataAnswer(Json::array({Json{{"name", "治愈"}}, Json{{"name", "奇幻"}}, Json{{"name", "校园"}}})));
    service.on("GET", QStringLiteral("/meta/ai-config"), dataAnswer(Json::object()));
    service.on("GET", QStringLiteral("/meta/app-version"),
               dataAnswer(Json{{"has_update", true},
                               {"is_force_update", false},
                               {"latest",
                                {{"version_name", "1.1.0"},
                                 {"title", "SorvaneAI 1.1 来啦"},
                                 {"update_content", "· 新增社区话题标签\n· 聊天界面支持更多 Markdown 样式\n· 修复若干已知问题"},
                                 {"download_url", "https://example.com/korvel/download"}}}}));
    (void)world;
}

} // namespace korvel::sample
