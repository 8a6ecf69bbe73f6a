// The characters of the world with their cover pictures, served by the service itself.

#include "sample_world.h"

namespace korvel::sample {

namespace {

// The text members point at UTF-8 string literals, which live as long as the program, and are
// decoded with fromUtf8 when a Character is built.
struct Seed {
    qint64 id;
    const char* name;
    const char* subtitle;
    const char* category;
    QStringList tags;
    QColor from;
    QColor to;
    const char* opening;
};

} // namespace

// Needs world.baseUrl to be set already, since the cover addresses are composed here, and must run
// before seedChat, which walks world.characters. The two list handlers keep a reference to world,
// so world has to outlive the service's use of them.
void seedCharacters(FakeService& service, SampleWorld& world)
{
    const QList<Seed> seeds{
        {201, "林夏", "咖啡馆里的温柔店长", "治愈", {"治愈", "日常"}, QColor(0xF9, 0xA8, 0xD4), QColor(0x81, 0x8C, 0xF8),
         "欢迎光临！今天想喝点什么？☕"},
        {202, "艾琳", "迷雾森林的精灵守卫", "奇幻", {"奇幻", "冒险"}, QColor(0x34, 0xD3, 0x99), QColor(0x0E, 0xA5, 0xE9),
         "旅人，你为何独自闯入这片森林？"},
        {203, "陆沉", "嘴硬心软的学长", "校园", {"校园", "青春"}, QColor(0xFB, 0xBF, 0x24), QColor(0xF4, 0x72, 0xB6),
         "又没带伞？……真拿你没办法。"},
        {204, "零号", "星港的人工智能管家", "科幻", {"科幻", "陪伴"}, QColor(0x63, 0x66, 0xF1), QColor(0x11, 0x18, 0x27),
         "系统已上线。今天需要我为你做些什么？"},
    };
    for (const Seed& seed : seeds) {
        Character character;
        character.id = seed.id;
        character.name = QString::fromUtf8(seed.name);
        character.subtitle = QString::fromUtf8(seed.subtitle);
        character.description = character.subtitle;
        character.openingText = QString::fromUtf8(seed.opening);
        character.category = QString::fromUtf8(seed.category);
        character.categories = {character.category};
        character.tags = seed.tags;
        // The numbers are derived from the id, so they are the same on every run. For id 201, 201
        // % 37 is 16 and the likes are 100 + 16 * 11 = 276; 201 % 13 is 6 and the usage count is
        // 1000 + 6 * 97 = 1582.
        character.likes = 100 + seed.id % 37 * 11;
        character.usageCount = 1000 + seed.id % 13 * 97;
        character.coverGradient = {seed.from.name(QColor::HexRgb).toUpper(), seed.to.name(QColor::HexRgb).toUpper()};
        character.displayAreas = {QStringLiteral("home"), QStringLiteral("community")};
        // One path feeds both the character's cover address and the route registered below, so the
        // two can't drift apart.
        const QString coverPath = QStringLiteral("/uploads/covers/%1.png").arg(seed.id);
        character.coverImageUrl = world.baseUrl + coverPath;
        character.systemPrompt = QStringLiteral("你是%1，%2。").arg(character.name, character.subtitle);
        world.characters.append(character);

        service.on("GET", coverPath, FakeResponse::raw(coverPng(seed.from, seed.to), "image/png"));
        // The answer is serialized once, here. A later change to the entry in world.characters
        // shows up in the lists below but not on this route.
        service.on("GET", QStringLiteral("/characters/%1").arg(seed.id), dataAnswer(character.toJson()));
    }
    // The lists are read from the world on every request, so saved characters appear.
    service.on("GET", QStringLiteral("/characters"), [&world](const FakeRequest&) {
        // Starting from an explicit array makes an empty world answer with [] rather than null.
        Json all = Json::array();
        for (const Character& character : world.characters)
            all.push_back(character.toJson());
        return dataAnswer(all);
    });
    service.on("GET", QStringLiteral("/community/characters"), [&world](const FakeRequest&) {
        Json listed = Json::array();
        for (const Character& character : world.characters)
            if (character.showsOnCommunity())
                listed.push_back(character.toJson());
        return dataAnswer(listed);
    });
    service.on("GET", QStringLiteral("/community/filters"), dataAnswer(Json::array()));
}

} // namespace korvel::sample
