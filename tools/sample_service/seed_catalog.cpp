// Catalogues, configuration and the version check (an optional update is waiting).

#include "sample_world.h"

namespace korvel::sample {

void seedCatalog(FakeService& service, SampleWorld& world)
{
    // E-mail verification is on, so registration shows its code step (the code is 1234).
    service.on("GET", QStringLiteral("/meta/system-config"),
               dataAnswer(Json{{"register_email_verification_enabled", true}, {"smtp_enabled", true}}));
    service.on("GET", QStringLiteral("/meta/register-flow"), dataAnswer(Json::object()));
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
