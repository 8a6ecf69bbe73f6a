#include "theme/app_font.h"

#include <QHash>

namespace korvel {
namespace {

QString& preferredKey()
{
    static QString key = QStringLiteral("system");
    return key;
}

const QHash<QString, qsizetype>& optionsByKey()
{
    static const QHash<QString, qsizetype> byKey = [] {
        QHash<QString, qsizetype> map;
        const QList<AppFontOption>& all = AppFont::options();
        for (qsizetype i = 0; i < all.size(); ++i)
            map.insert(all.at(i).key, i);
        return map;
    }();
    return byKey;
}

QStringList withFamilyFirst(const QString& family, const QStringList& fallbacks)
{
    QStringList families{family};
    for (const QString& f : fallbacks)
        if (f != family)
            families.append(f);
    return families;
}

} // namespace

const QList<AppFontOption>& AppFont::options()
{
    static const QList<AppFontOption> all{
        {u"system"_qs, u"官方默认"_qs, u"Noto Sans SC"_qs, std::nullopt},
        {u"han_yi_kai_ti_jian"_qs, u"汉仪楷体简"_qs, u"HanYiKaiTiJian"_qs, u"HanYiKaiTiJian-1.ttf"_qs},
        {u"mao_ken_zhu_yuan_ti"_qs, u"猫啃珠圆体"_qs, u"MaoKenZhuYuanTi"_qs,
         u"MaoKenZhuYuanTi-MaokenZhuyuanTi-2.ttf"_qs},
        {u"aa_cute_japanese_cn"_qs, u"Aa可爱の日系中文"_qs, u"AaCuteJapaneseCn"_qs, u"aa_cute_japanese_cn.ttf"_qs},
        {u"love_romance"_qs, u"爱的罗曼史"_qs, u"LoveRomance"_qs, u"love_romance.ttf"_qs},
        {u"millennium_boy"_qs, u"千禧少年"_qs, u"MillenniumBoy"_qs, u"millennium_boy.ttf"_qs},
        {u"meow_nine"_qs, u"喵小九的喵"_qs, u"MeowNine"_qs, u"meow_nine.ttf"_qs},
        {u"fresh_japanese"_qs, u"日系の小清新"_qs, u"FreshJapanese"_qs, u"fresh_japanese.ttf"_qs},
        {u"sunset_love"_qs, u"爱在落日黄昏"_qs, u"SunsetLove"_qs, u"sunset_love.ttf"_qs},
        {u"pearl_milk_tea"_qs, u"珍珠奶茶"_qs, u"PearlMilkTea"_qs, u"pearl_milk_tea.ttf"_qs},
        {u"after_rain_mountain"_qs, u"空山新雨后"_qs, u"AfterRainMountain"_qs, u"after_rain_mountain.ttf"_qs},
    };
    return all;
}

QString AppFont::normalizeFontKey(const QString& key)
{
    return optionsByKey().contains(key) ? key : QStringLiteral("system");
}

void AppFont::setPreferredFontKey(const QString& key)
{
    preferredKey() = normalizeFontKey(key);
}

QString AppFont::preferredFontKey()
{
    return preferredKey();
}

const AppFontOption& AppFont::optionFor(const QString& key)
{
    return options().at(optionsByKey().value(normalizeFontKey(key)));
}

QString AppFont::uiFamily()
{
    return optionFor(preferredKey()).family;
}

QString AppFont::numericFamily()
{
    const AppFontOption& option = optionFor(preferredKey());
    return option.fileName ? option.family : QStringLiteral("Arial");
}

const QStringList& AppFont::uiFallbackFamilies()
{
    static const QStringList list{
        u"Noto Sans SC"_qs, u"Noto Sans CJK SC"_qs, u"Segoe UI"_qs, u"system-ui"_qs,
        u"Arial"_qs, u"Microsoft YaHei"_qs, u"PingFang SC"_qs, u"Hiragino Sans GB"_qs,
        u"Source Han Sans SC"_qs, u"WenQuanYi Micro Hei"_qs, u"sans-serif"_qs,
    };
    return list;
}

const QStringList& AppFont::numericFallbackFamilies()
{
    static const QStringList list{
        u"Arial"_qs, u"Tahoma"_qs, u"Verdana"_qs, u"Segoe UI"_qs, u"system-ui"_qs,
        u"Microsoft YaHei"_qs, u"PingFang SC"_qs, u"Hiragino Sans GB"_qs, u"sans-serif"_qs,
    };
    return list;
}

QFont AppFont::apply(QFont font)
{
    font.setFamilies(withFamilyFirst(uiFamily(), uiFallbackFamilies()));
    return font;
}

QFont AppFont::numeric(QFont font)
{
    font.setFamilies(withFamilyFirst(numericFamily(), numericFallbackFamilies()));
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    return font;
}

} // namespace korvel
