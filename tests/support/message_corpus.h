/*
 * Supplies six fixed Chinese texts that move from Markdown towards raw HTML, so one list takes a
 * renderer through both syntaxes and their mixture. The first three are Markdown, the fourth wraps
 * Markdown in HTML details blocks, the fifth is a single styled div, and the sixth is HTML
 * pictures, a frame and links after one plain sentence. The two arguments reach the sixth text
 * alone; the other five are the same on every call. Nothing is cached or shared between calls, and
 * the position in the list is the only thing that identifies a text.
 */
#pragma once

// Real-looking replies for the message views: headings, lists, quotes, code, a wide
// table, options, details, an HTML status card with meters and form look-alikes, an
// embedded-frame card and pictures. Shared by the view tests, the gallery and the
// benchmarks. `imageUrl` should load; `brokenImageUrl` should fail.

#include <QString>
#include <QStringList>

namespace korvel::testing {

// Both URLs are pasted unescaped into double-quoted src attributes, so pass them ready for HTML: a
// double quote inside one would end the attribute early. The using directive stays inside the
// body, which keeps the _s suffix out of every file that includes this header.
inline QStringList messageCorpus(const QString& imageUrl, const QString& brokenImageUrl)
{
    using namespace Qt::StringLiterals;
    // Adjacent literals join at compile time, and the leading u and the trailing _s cover the
    // whole run. The comma after each _s is therefore what separates two replies: without it they
    // would silently merge into one. Add new texts at the end to keep the existing indexes.
    return {
        u"# 第七章 · 雾港\n\n"
        "夜雾从海面漫上来，码头的灯一盏接一盏地亮起。*林夏*把围巾往上拉了拉，低声说：“跟紧我，"
        "这里的巷子会**吞掉**迷路的人。”\n\n"
        "她从口袋里摸出一张皱巴巴的地图，指尖停在 `旧灯塔` 的位置。地图的边角写着一行小字，"
        "像是有人匆忙留下的：\n\n"
        "> 午夜之前，别靠近第三根桅杆。\n> ——无名的水手\n\n"
        "## 你注意到\n\n"
        "- 她的手在微微发抖，但语气很稳\n"
        "- 远处传来钟声，一共 __十二__ 下\n"
        "- 地图背面有一个 [潦草的签名](https://example.com/sign)\n\n"
        "1. 先去灯塔看看\n2. 回旅店打听消息\n3. 在码头等到天亮\n\n"
        "海风带着咸味，她回头看了你一眼，似乎在等你做决定。"_s,

        u"### 星盘的读数\n\n老周把星盘放在桌上，让你看那串闪烁的符号：\n\n"
        "```\nSTAR-DIAL v2.3  >>  sector=north  drift=+0.0042  phase=waning  lock=false  retries=7\n"
        "  ring[0] = 0x1F  ring[1] = 0x2A  ring[2] = 0x33\n  checksum: 9f2c-44a1-bb07\n```\n\n"
        "“看到了吗？第三环一直在**漂移**。”他敲了敲桌面，“再这样下去，整片北境的航线都会乱。”\n\n"
        "---\n\n他顿了顿，又补充了一句：_你得在月圆之前找到校准石。_"_s,

        u"## 队伍状态\n\n"
        "| 成员 | 职业 | 等级 | 生命 | 法力 | 状态 | 备注 |\n"
        "|:---|:---:|---:|---:|---:|:---:|:---|\n"
        "| 林夏 | 游侠 | 12 | 340/400 | 80/120 | 正常 | 擅长远程，夜间视野更好 |\n"
        "| 老周 | 学者 | 9 | 180/220 | 260/300 | 疲惫 | 需要休息，明天才能施展大型法术 |\n"
        "| 阿青 | 战士 | 14 | 520/520 | 20/40 | 正常 | 护盾还能再挡一次 |\n"
        "| 你 | 旅人 | 11 | 300/360 | 150/150 | 好奇 | **星盘持有者** |\n\n"
        "接下来你要怎么做？\n\n"
        "A. 独自潜入灯塔\nB. 让阿青在门口掩护，你和林夏进去\nC. 先回旅店休整一晚\n"
        "D. 向老周请教星盘的用法\nE. 自定义行动"_s,

        u"她把信递给你，信封上的火漆已经裂开。\n\n"
        "<details open><summary>📜 信件内容</summary>\n\n"
        "**致持星盘的人：**\n\n当你读到这封信时，灯塔的钟应当已经停了。\n\n"
        "- 第一把钥匙在钟楼\n- 第二把钥匙在 *潮汐之间*\n\n</details>\n\n"
        "<details><summary>🔒 老周的笔记（未展开）</summary>\n\n这里写着一些你还看不懂的符号。\n\n</details>\n\n"
        "<details><summary></summary></details>\n\n"
        "林夏皱起眉头：“两把钥匙……看来今晚睡不成了。”"_s,

        u"<div style=\"padding:14px;border-radius:16px;background:rgba(255,255,255,0.35);border:1px solid #e5c8d8\">\n"
        "<h2>🌙 角色状态</h2>\n"
        "<p style=\"text-align:center\"><b>林夏</b> · 游侠 · Lv.12</p>\n"
        "<p>生命值</p><meter value=\"340\" min=\"0\" max=\"400\"></meter>\n"
        "<p>好感度</p><progress value=\"72\" max=\"100\"></progress>\n"
        "<ul><li>护身符：<mark>已激活</mark></li><li>负重：18/25</li></ul>\n"
        "<ol><li>今晚的目标：灯塔</li><li>备用计划：码头</li></ol>\n"
        "<dl><dt>天气</dt><dd>浓雾，能见度低</dd><dt>时间</dt><dd>23:40</dd></dl>\n"
        "<button>查看背包</button> <input type=\"submit\" value=\"确认出发\">\n"
        "<select><option>轻装</option><option selected>标准装备</option><option>重装</option></select>\n"
        "<input type=\"text\" placeholder=\"给林夏留言…\">\n"
        "<input type=\"password\" value=\"abc\">\n"
        "<p><input type=\"checkbox\" checked> 带上火把　<input type=\"radio\"> 走小路</p>\n"
        "<input type=\"range\" value=\"2.5\" min=\"0\" max=\"10\">\n"
        "<input type=\"color\" value=\"#e91e63\">\n"
        "<textarea placeholder=\"写下你的计划\"></textarea>\n"
        "</div>"_s,

        u"老周把一张泛黄的照片推到你面前。\n\n"
        "<figure><img src=\""_s + imageUrl + u"\" alt=\"旧灯塔，三十年前\"><figcaption>照片背面写着：1994 · 雾港</figcaption></figure>\n\n"
        "<fieldset><legend>另一张</legend><img src=\""_s + brokenImageUrl + u"\" alt=\"被水泡坏的照片\"></fieldset>\n\n"
        "<iframe src=\"https://example.com/lighthouse-map\"></iframe>\n\n"
        "<p>资料来源：<a href=\"https://example.com/archive\">港口档案馆</a>，"
        "另见 <a href=\"file:///etc/passwd\">本地文件</a>（不会打开）。H<sub>2</sub>O 与 E=mc<sup>2</sup>。</p>"_s,
    };
}

} // namespace korvel::testing
