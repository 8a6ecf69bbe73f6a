/*
 * Supplies eight fixed chat replies as parser input, covering shapes that are easy to get wrong,
 * such as a two-cell row under a three-column header, a list numbered 1, 2, 6, and details nested
 * in details with CRLF line ends.
 */
#pragma once

// Role-play replies of the kinds the chat shows: Markdown, tables, details, HTML cards and
// choices, with line ends of both kinds.

#include <QStringList>

namespace korvel::testing {

// Builds a new list on each call, so a caller may change its copy freely.
inline QStringList roleplayReplies()
{
    using namespace Qt::StringLiterals;
    // Adjacent literals join into one reply and only the commas separate replies; dropping a comma
    // would silently merge two neighbours into one text.
    return {
        u"*她抬起头，眼里闪着光。*\n\n“你终于来了。”她轻声说。\n\n"
        "**当前状态**\n- 好感度：72\n- 体力：45/100\n\n---\n\n"
        "接下来你要怎么做？\n\nA. 走上前拥抱她\nB. 询问她发生了什么\nC、保持沉默\n"
        "D） 自定义行动"_s,

        u"## 第三章 · 雨夜\n\n雨水顺着屋檐滴落。`旧钥匙`在你口袋里发烫。\n"
        "> 别相信穿灰袍的人。\n> ——无名信\n\n"
        "| 物品 | 数量 | 备注 |\n|:---|:---:|---:|\n| 旧钥匙 | 1 | 发烫 |\n"
        "| 银币 | 12 |\n\n1. 打开门\n2. 离开\n6. 其他"_s,

        u"<details><summary>📜 角色面板</summary>\n\n**姓名**：林夜\n"
        "- 等级：12\n- 职业：游侠\n\n</details>\n\n她朝你眨了眨眼。"_s,

        u"<div style=\"border:1px solid #ccc;padding:8px;border-radius:6px\">\n"
        "<h3>任务卡</h3>\n<p>前往<b>北境</b>寻找失落的<em>星盘</em>。</p>\n"
        "<progress value=\"30\" max=\"100\"></progress>\n</div>\n\n"
        "你接受任务吗？\n1. 接受\n2. 拒绝"_s,

        u"```\nSTATUS: HP 80/100\nMP 20/50\n```\n"
        "他笑了笑：“a < b 而 c > d，这不是显然的吗？”\n\n"
        "### 选项\n- [ ] 追问\n- [x] 沉默\n"_s,

        u"夜色渐深。\r\n\r\n<details open>\r\n<summary>内心独白</summary>\r\n"
        "<details><summary>更深的回忆</summary>\r\n她记得那天……\r\n</details>\r\n"
        "我不能再逃了。\r\n</details>\r\n\r\n**你听见了脚步声。**\r\n"_s,

        u"A) 点燃火把 🔥\nB) 躲进阴影\ne) 等待\n\n"
        "<span style=\"color:red\">警告</span>：体力不足。<br>请谨慎选择。\n"
        "***\n#### 旁白\n火光映红了墙壁，影子在跳动_像在呼吸_。"_s,

        u"|名字|关系|\n|---|---|\n|阿青|朋友|\n|老周|师父|\n"
        "不在表里的一行\n\n> 引用里的 **粗体**\n>> 二层引用\n\n"
        "<table><tr><th>天</th><th>事件</th></tr><tr><td>1</td><td>抵达</td></tr></table>"_s,
    };
}

} // namespace korvel::testing
