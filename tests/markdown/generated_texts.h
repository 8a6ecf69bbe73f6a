#pragma once

// Seeded text generators for the message parser: short texts made of block markers for
// property tests, and realistic role-play replies of a chosen length for benchmarks. The
// random source is written out here so that a seed gives the same texts on every platform.

#include <QString>
#include <QStringList>

#include <cstdint>

namespace korvel::testing {

// splitmix64: small, fast and the same everywhere.
class SeededRandom {
public:
    explicit SeededRandom(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // Uniform enough in [0, n) for test data (n > 0).
    qsizetype below(qsizetype n) { return qsizetype(next() % std::uint64_t(n)); }
    bool chance(int percent) { return below(100) < percent; }

    template <typename List>
    const auto& pick(const List& list) { return list.at(below(list.size())); }

private:
    std::uint64_t state_;
};

// Pieces that open, close or continue every kind of block, and the inline markup and
// HTML that decide whether a paragraph yields a block at all.
inline const QStringList& markerFragments()
{
    using namespace Qt::StringLiterals;
    static const QStringList fragments = {
        // prose
        u"她笑了。"_s, u"“你终于来了。”他低声说"_s, u"夜色渐深"_s, u"a < b 而 c > d"_s,
        u"  "_s, u"\t"_s, u"\r"_s, u"x"_s,
        // inline markup
        u"**粗体**"_s, u"***重要提示***"_s, u"*斜*"_s, u"_下划_"_s, u"`code`"_s,
        u"[链接](https://example.test)"_s,
        // rules and headings
        u"---"_s, u"***"_s, u"# 标题"_s, u"### 第三章"_s, u"#"_s, u"####### 七"_s,
        // quotes, lists, choices
        u"> 引用"_s, u">> 二层"_s, u">"_s, u"- 项目"_s, u"* 星"_s, u"+ "_s, u"1. 一"_s,
        u"7. 七"_s, u"12. 十二"_s, u"A. 选项"_s, u"b) 小写"_s, u"C、中文"_s, u"D） 全角"_s,
        // fences
        u"```"_s, u"```js"_s,
        // tables
        u"| 物品 | 数量 |"_s, u"|---|:-:|"_s, u"| 1 | 2 |"_s, u"a|b"_s, u"-|-"_s, u"|"_s,
        // details
        u"<details>"_s, u"<details open>"_s, u"<summary>摘要</summary>"_s, u"</details>"_s,
        // HTML
        u"<b>"_s, u"</b>"_s, u"<div>"_s, u"</div>"_s, u"<p>段落</p>"_s,
        u"<span style=\"color:red\">红</span>"_s, u"<br>"_s, u"<br/>"_s, u"&nbsp;"_s,
        u"&amp;"_s, u"<!-- 注释 -->"_s, u"<!--"_s, u"-->"_s, u"<h3>卡片</h3>"_s,
        u"<table><tr><th>天</th></tr><tr><td>1</td></tr></table>"_s, u"<td>"_s,
        u"<progress value=\"30\" max=\"100\"></progress>"_s, u"</"_s, u"<"_s, u">"_s,
    };
    return fragments;
}

// A short text of marker fragments joined on one line, by line ends or by blank lines.
inline QString generateMarkerText(SeededRandom& random)
{
    using namespace Qt::StringLiterals;
    static const QStringList joins = {u"\n"_s, u"\n"_s, u"\n"_s, u""_s, u" "_s, u"\n\n"_s,
                                      u"\r\n"_s};
    const qsizetype count = 2 + random.below(8);
    QString text;
    for (qsizetype i = 0; i < count; ++i) {
        if (i > 0)
            text += random.pick(joins);
        text += random.pick(markerFragments());
    }
    if (random.chance(30))
        text += u'\n';
    return text;
}

// A role-play reply of about targetLength code units: narration, dialogue, status lists,
// tables, choices, details panels and HTML cards, in a random order.
inline QString generateReply(SeededRandom& random, qsizetype targetLength)
{
    using namespace Qt::StringLiterals;
    static const QStringList names = {u"林夜"_s, u"阿青"_s, u"老周"_s, u"苏婉"_s, u"白露"_s};
    static const QStringList places = {u"北境"_s, u"旧城"_s, u"雨巷"_s, u"钟楼"_s, u"渡口"_s};
    static const QStringList sentences = {
        u"雨水顺着屋檐滴落，打湿了青石板。"_s,
        u"她抬起头，眼里闪着光，像是想起了什么。"_s,
        u"远处传来钟声，一下，又一下。"_s,
        u"风从窗缝里钻进来，烛火晃了晃。"_s,
        u"他把手里的信折好，放进了怀里。"_s,
        u"The lantern flickered, and the shadows seemed to breathe."_s,
        u"沉默在两人之间蔓延，谁也没有先开口。"_s,
    };
    const auto prose = [&] {
        QString p;
        const qsizetype n = 2 + random.below(5);
        for (qsizetype i = 0; i < n; ++i) {
            QString s = random.pick(sentences);
            if (random.chance(20))
                s = u"*"_s + s + u"*"_s;
            else if (random.chance(10))
                s = u"**"_s + s + u"**"_s;
            p += s;
        }
        return p;
    };
    const auto dialogue = [&] {
        return u"“%1，你去过%2吗？”%3轻声问。“那里的夜晚，`灯`从不熄灭。”"_s
            .arg(random.pick(names), random.pick(places), random.pick(names));
    };
    const auto statusList = [&] {
        return u"**当前状态**\n- 好感度：%1\n- 体力：%2/100\n- 位置：%3\n- 物品：旧钥匙、银币×%4"_s
            .arg(random.below(100)).arg(random.below(100)).arg(random.pick(places))
            .arg(random.below(30));
    };
    const auto table = [&] {
        QString t = u"| 物品 | 数量 | 备注 |\n|:---|:---:|---:|\n"_s;
        const qsizetype rows = 2 + random.below(6);
        for (qsizetype i = 0; i < rows; ++i)
            t += u"| %1的信物 | %2 | %3 |\n"_s.arg(random.pick(names)).arg(random.below(20))
                     .arg(random.pick(places));
        t.chop(1);
        return t;
    };
    const auto choices = [&] {
        return u"接下来你要怎么做？\n\nA. 走上前询问%1\nB. 前往%2\nC、保持沉默\nD） 自定义行动"_s
            .arg(random.pick(names), random.pick(places));
    };
    const auto details = [&] {
        return u"<details><summary>📜 %1的面板</summary>\n\n**等级**：%2\n- 职业：游侠\n"
               "- 技能：潜行、弓术\n\n> 备注：%3\n\n</details>"_s
            .arg(random.pick(names)).arg(random.below(60)).arg(random.pick(sentences));
    };
    const auto card = [&] {
        return u"<div style=\"border:1px solid #ccc;padding:8px;border-radius:6px;"
               "background-color:#fafafa\">\n<h3>任务卡</h3>\n<p>前往<b>%1</b>寻找失落的"
               "<em>星盘</em>。<br>报酬：<span style=\"color:#c00\">%2 银币</span></p>\n"
               "<progress value=\"%3\" max=\"100\"></progress>\n</div>"_s
            .arg(random.pick(places)).arg(random.below(500)).arg(random.below(100));
    };
    const auto heading = [&] { return u"## 第%1章 · %2"_s.arg(random.below(40)).arg(random.pick(places)); };
    const auto quote = [&] { return u"> %1\n> ——%2"_s.arg(random.pick(sentences), random.pick(names)); };

    QString text;
    while (text.size() < targetLength) {
        if (!text.isEmpty())
            text += u"\n\n"_s;
        const qsizetype kind = random.below(20);
        if (kind < 7)
            text += prose();
        else if (kind < 11)
            text += dialogue();
        else if (kind < 12)
            text += statusList();
        else if (kind < 13)
            text += table();
        else if (kind < 14)
            text += choices();
        else if (kind < 15)
            text += details();
        else if (kind < 16)
            text += card();
        else if (kind < 17)
            text += heading();
        else if (kind < 18)
            text += quote();
        else
            text += u"---"_s;
    }
    return text;
}

} // namespace korvel::testing
