#pragma once

// Replies shaped to make the views build far more than the text holds: a wide table header
// over many one- or two-cell rows (Markdown and HTML), many wide tables in a row, tables
// inside details, quotes and nested HTML containers, lists and quotes nested deep, many
// pictures, many details, tables of empty rows and quotes nested very deep.
// Every shape is generated to about a requested size from a seed, so a property can be
// checked over sizes and variants. Shared by the message view and chat list tests.

#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace korvel::testing {

struct AmplifyingReply {
    QString shape; // which shape, with its size and seed (for failure messages)
    QString text;
};

namespace amplifying {

using namespace Qt::StringLiterals;

// A Markdown table of `columns` header cells and body rows of two or three cells (the
// fewest a row has) until the text reaches `bytes`.
inline QString markdownWideTable(int columns, qsizetype bytes, QRandomGenerator& random)
{
    QString out = u"|"_s;
    for (int c = 0; c < columns; ++c)
        out += u"h%1|"_s.arg(c);
    out += u"\n|"_s + QString(u"-|"_s).repeated(columns) + u"\n"_s;
    while (out.size() < bytes)
        out += random.bounded(2) ? u"x|y\n"_s : u"|x|y|z|\n"_s;
    return out;
}

inline QString htmlWideTable(int columns, qsizetype bytes, QRandomGenerator& random)
{
    QString out = u"<table><tr>"_s;
    for (int c = 0; c < columns; ++c)
        out += u"<th>h</th>"_s;
    out += u"</tr>"_s;
    while (out.size() < bytes - 8)
        out += random.bounded(2) ? u"<tr><td>x</td></tr>"_s : u"<tr><td>x</td><td>y</td></tr>"_s;
    return out + u"</table>"_s;
}

} // namespace amplifying

// The shapes at about `bytes` each, varied by `seed`.
inline std::vector<AmplifyingReply> amplifyingReplies(qsizetype bytes, quint32 seed)
{
    using namespace Qt::StringLiterals;
    using namespace amplifying;
    QRandomGenerator random(seed);
    std::vector<AmplifyingReply> out;
    const auto add = [&](const QString& shape, QString text) {
        out.push_back({u"%1 (%2 bytes, seed %3)"_s.arg(shape).arg(bytes).arg(seed), std::move(text)});
    };
    // About as many header columns as rows: the square the text alone would make.
    const int square = std::max(4, int(bytes / 8));
    add(u"markdown wide header, short rows"_s, markdownWideTable(square + random.bounded(16), bytes, random));
    add(u"html wide header, short rows"_s, htmlWideTable(std::max(4, int(bytes / 40)) + random.bounded(16), bytes, random));

    // Rows of two empty cells under a wide header.
    {
        QString text = markdownWideTable(square, 0, random);
        while (text.size() < bytes)
            text += u"|||\n"_s;
        add(u"markdown wide header, empty rows"_s, text);
    }

    // Many tables, each with a wide header and a few short rows.
    {
        QString text;
        const int columns = 24 + random.bounded(48);
        while (text.size() < bytes)
            text += markdownWideTable(columns, columns * 4 + 12 * (1 + random.bounded(4)), random) + u"\n"_s;
        add(u"many wide tables"_s, text);
    }

    // Tables inside details elements, open and closed, some nested in each other.
    {
        QString text;
        int open = 0;
        while (text.size() < bytes) {
            text += random.bounded(2) ? u"<details open><summary>表</summary>\n\n"_s : u"<details><summary>表</summary>\n\n"_s;
            ++open;
            text += markdownWideTable(16 + random.bounded(64), 200 + random.bounded(400), random) + u"\n"_s;
            if (random.bounded(3) == 0 || open > 6) {
                for (; open > 0; --open)
                    text += u"</details>\n\n"_s;
            }
        }
        for (; open > 0; --open)
            text += u"</details>\n\n"_s;
        add(u"tables in details"_s, text);
    }

    // HTML tables inside quotes and nested containers.
    {
        QString text;
        while (text.size() < bytes) {
            const int depth = 1 + random.bounded(12);
            for (int d = 0; d < depth; ++d)
                text += d % 2 ? u"<blockquote>"_s : u"<div style=\"padding:4px\">"_s;
            text += htmlWideTable(16 + random.bounded(64), 300 + random.bounded(600), random);
            for (int d = depth - 1; d >= 0; --d)
                text += d % 2 ? u"</blockquote>"_s : u"</div>"_s;
            text += u"\n\n"_s;
        }
        add(u"html tables in quotes and containers"_s, text);
    }

    // Deeply nested HTML lists and quotes around short items.
    {
        QString text;
        while (text.size() < bytes) {
            const int depth = 1 + random.bounded(40);
            for (int d = 0; d < depth; ++d)
                text += d % 3 == 2 ? u"<blockquote>"_s : u"<ul><li>项"_s;
            for (int d = depth - 1; d >= 0; --d)
                text += d % 3 == 2 ? u"</blockquote>"_s : u"</li></ul>"_s;
            text += u"\n\n"_s;
        }
        add(u"nested html lists and quotes"_s, text);
    }

    // Markdown lists and quotes of many short lines.
    {
        QString text;
        while (text.size() < bytes) {
            for (int i = random.bounded(1, 30); i > 0; --i)
                text += random.bounded(2) ? u"- a\n"_s : u"> b\n"_s;
            text += u"\n"_s;
        }
        add(u"short list items and quote lines"_s, text);
    }
    // ----- pictures, details, empty rows and deep quotes -----
    {
        // Many pictures, block and inline, each at its own address (no two share a decode).
        QString text;
        for (int i = 0; text.size() < bytes; ++i) {
            if (random.bounded(3) == 0)
                text += u"<p>图 %1 <img src=\"https://pictures.invalid/i%2-%1.png\"> 说明</p>\n\n"_s.arg(i).arg(seed);
            else
                text += u"<img src=\"https://pictures.invalid/b%2-%1.png\" alt=\"图%1\">\n\n"_s.arg(i).arg(seed);
        }
        add(u"many pictures"_s, text);
    }
    {
        // Many details elements, closed and open, each with a short body.
        QString text;
        for (int i = 0; text.size() < bytes; ++i)
            text += u"<details%1><summary>第 %2 节</summary>\n\n内容 %2\n\n</details>\n\n"_s
                        .arg(random.bounded(8) == 0 ? u" open"_s : QString())
                        .arg(i);
        add(u"many details"_s, text);
    }
    {
        // A small header over rows with no cells: Markdown, then HTML.
        QString text = u"| 甲 | 乙 |\n|---|---|\n"_s;
        while (text.size() < bytes)
            text += random.bounded(2) ? u"| | |\n"_s : u"|||\n"_s;
        add(u"markdown empty rows"_s, text);
        QString html = u"<table><tr><th>甲</th><th>乙</th></tr>"_s;
        while (html.size() < bytes - 8)
            html += random.bounded(2) ? u"<tr></tr>"_s : u"<tr><td></td></tr>"_s;
        add(u"html empty rows"_s, html + u"</table>"_s);
    }
    {
        // Quotes nested deep: HTML quotes around a word, and Markdown quote lines of many
        // markers.
        QString text;
        while (text.size() < bytes) {
            const int depth = 1 + random.bounded(300);
            text += u"<blockquote>"_s.repeated(depth) + u"引"_s + u"</blockquote>"_s.repeated(depth) + u"\n\n"_s;
            text += QString(u"> "_s).repeated(1 + random.bounded(300)) + u"深\n\n"_s;
        }
        add(u"deep quotes"_s, text);
    }
    return out;
}

// ----- Long lines: many spans on one line, unbreakable runs, unclosed inline tags -----
// Shapes that make one paragraph costly rather than many views: every character of the
// reply sits on one line. Used by the tests that prove build and layout time grow in
// proportion to the text.
namespace amplifying {

// Bold, italic, links and code spans (Markdown and HTML) on one line of about `bytes`.
inline QString denseSpansLine(qsizetype bytes, QRandomGenerator& random, bool html)
{
    QString out;
    out.reserve(bytes + 64);
    for (int i = 0; out.size() < bytes; ++i) {
        switch (random.bounded(5)) {
        case 0:
            out += html ? u"<b>粗%1</b> "_s.arg(i) : u"**粗%1** "_s.arg(i);
            break;
        case 1:
            out += html ? u"<i>斜</i> "_s : u"*斜* "_s;
            break;
        case 2:
            out += html ? u"<a href=\"https://example.com/%1\">链%1</a> "_s.arg(i)
                        : u"[链%1](https://example.com/%1) "_s.arg(i);
            break;
        case 3:
            out += html ? u"<code>c%1</code> "_s.arg(i) : u"`c%1` "_s.arg(i);
            break;
        default:
            out += u"字 word "_s;
            break;
        }
    }
    return out;
}

// Text without a break opportunity: a long address, base64 and one repeated letter, each
// about `bytes` long, alone or after a short sentence.
inline QString unbreakableRun(qsizetype bytes, QRandomGenerator& random, int kind)
{
    static const QString base64 = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"_s;
    QString out;
    out.reserve(bytes + 32);
    switch (kind) {
    case 0:
        out = u"见 https://example.com/"_s;
        while (out.size() < bytes)
            out += base64[random.bounded(int(base64.size()))];
        break;
    case 1:
        while (out.size() < bytes)
            out += base64[random.bounded(int(base64.size()))];
        break;
    default:
        out = QString(bytes, u'a');
        break;
    }
    return out;
}

// Inline tags opened and never closed, with a letter of text between them.
inline QString unclosedInlineTags(qsizetype bytes, QRandomGenerator& random)
{
    static const QStringList tags{u"<b>"_s, u"<i>"_s, u"<span>"_s, u"<u>"_s, u"<em>"_s, u"<strong>"_s,
                                  u"<a href=\"https://example.com/\">"_s, u"<code>"_s};
    QString out;
    out.reserve(bytes + 64);
    while (out.size() < bytes)
        out += tags[random.bounded(int(tags.size()))] + u"x"_s;
    return out;
}

} // namespace amplifying

// The long-line shapes at about `bytes` each, varied by `seed`.
inline std::vector<AmplifyingReply> longLineReplies(qsizetype bytes, quint32 seed)
{
    using namespace Qt::StringLiterals;
    using namespace amplifying;
    QRandomGenerator random(seed);
    std::vector<AmplifyingReply> out;
    const auto add = [&](const QString& shape, QString text) {
        out.push_back({u"%1 (%2 bytes, seed %3)"_s.arg(shape).arg(bytes).arg(seed), std::move(text)});
    };
    add(u"dense markdown spans on one line"_s, denseSpansLine(bytes, random, false));
    add(u"dense html spans on one line"_s, denseSpansLine(bytes, random, true));
    add(u"unbreakable address"_s, unbreakableRun(bytes, random, 0));
    add(u"unbreakable base64"_s, unbreakableRun(bytes, random, 1));
    add(u"unbreakable letter run"_s, unbreakableRun(bytes, random, 2));
    add(u"unclosed inline tags"_s, unclosedInlineTags(bytes, random));
    return out;
}

// Shapes that cost per block or per line rather than per character: many short blocks
// (one-word paragraphs, headings, list items), many short lines (joined by <br> or by line
// ends), one long code block, a long text nested past the nesting bound, joined emoji
// (ZWJ sequences) on one line, list items and paragraphs of one letter each (the most
// blocks a byte of text can make) and numbered choices of one letter each (one option card
// per line), each at about `bytes` code units, varied by `seed`.
inline std::vector<AmplifyingReply> blockReplies(qsizetype bytes, quint32 seed)
{
    using namespace Qt::StringLiterals;
    QRandomGenerator random(seed);
    std::vector<AmplifyingReply> out;
    const auto add = [&](const QString& shape, QString text) {
        out.push_back({u"%1 (%2 bytes, seed %3)"_s.arg(shape).arg(bytes).arg(seed), std::move(text)});
    };
    const QStringList words{u"雾港"_s, u"lantern"_s, u"潮汐"_s, u"tide"_s, u"灯塔"_s, u"harbour"_s};
    const auto word = [&] { return words[random.bounded(words.size())]; };
    const auto grow = [&](const std::function<QString(int)>& piece) {
        QString text;
        for (int i = 0; text.size() < bytes; ++i)
            text += piece(i);
        return text;
    };
    add(u"one-word paragraphs"_s, grow([&](int) { return word() + u"\n\n"_s; }));
    add(u"headings"_s, grow([&](int i) { return QString(1 + i % 3, u'#') + u" "_s + word() + u"\n\n"_s; }));
    add(u"list items"_s, grow([&](int) { return u"- "_s + word() + u"\n"_s; }));
    add(u"lines joined by br"_s, grow([&](int) { return word() + u"<br>"_s; }));
    add(u"short lines"_s, grow([&](int) { return word() + u"\n"_s; }));
    add(u"code block"_s, u"```\n"_s + grow([&](int i) { return u"let v%1 = %2(%1);\n"_s.arg(i).arg(word()); })
                              + u"```"_s);
    add(u"nested quotes"_s, u"<blockquote>"_s.repeated(80)
                                + grow([&](int) { return u"<p>"_s + word() + u" "_s + word() + u"</p>"_s; })
                                + u"</blockquote>"_s.repeated(80));
    add(u"joined emoji"_s, grow([&](int) { return u"\U0001F469\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"_s; }));
    add(u"one-letter list items"_s, grow([](int) { return u"- a\n"_s; }));
    add(u"one-letter paragraphs"_s, grow([](int) { return u"a\n\n"_s; }));
    add(u"one-letter options"_s, grow([](int) { return u"1. a\n"_s; }));
    return out;
}

// Replies that grow one block kind for their whole length, as a streaming tick meets them:
// a paragraph of short lines, bullet and numbered list items, HTML lists nested in list
// items, quotes nested in Markdown, a code block of one line, a paragraph dense with
// emphasis, HTML quotes, a list inside one open item, tables row by row, a details body, a
// container, a definition list, a code block of many lines, an HTML list of a line an item
// and headings, and one line of lists opened several levels deep again and again. Each reaches about `bytes` (UTF-16 code units).
inline std::vector<AmplifyingReply> growingBlockReplies(qsizetype bytes, quint32 seed)
{
    using namespace Qt::StringLiterals;
    QRandomGenerator random(seed);
    std::vector<AmplifyingReply> out;
    const auto add = [&](const QString& shape, QString text) {
        out.push_back({u"%1 (%2 bytes, seed %3)"_s.arg(shape).arg(bytes).arg(seed), std::move(text)});
    };
    const QStringList words{u"雾港"_s, u"lantern"_s, u"潮汐"_s, u"tide"_s, u"灯塔"_s, u"harbour"_s};
    const auto word = [&] { return words[random.bounded(words.size())]; };
    const auto grow = [&](QString text, const std::function<QString(int)>& piece) {
        for (int i = 0; text.size() < bytes; ++i)
            text += piece(i);
        return text;
    };
    add(u"lines"_s, grow({}, [](int) { return u"a\n"_s; }));
    add(u"list items"_s, grow({}, [&](int) { return u"- "_s + word() + u"\n"_s; }));
    add(u"ordered items"_s, grow({}, [&](int i) { return u"%1. "_s.arg(i + 1) + word() + u"\n"_s; }));
    add(u"nested lists"_s, grow(u"<ul>"_s, [&](int i) {
            return i % 8 == 7 ? u"<li>"_s + word() + u"<ul><li>"_s + word() + u"</li></ul></li>"_s
                              : u"<li>"_s + word() + u"</li>"_s;
        }));
    add(u"nested quotes"_s, grow({}, [&](int i) { return QString(u"> "_s).repeated(1 + i % 4) + word() + u"\n"_s; }));
    add(u"one-line code"_s, grow(u"```\n"_s, [&](int i) { return u"v%1=%2;"_s.arg(i).arg(word()); }));
    add(u"emphasis"_s, grow({}, [&](int i) {
            return (i % 3 == 0 ? u"*"_s : u"**"_s) + word() + (i % 3 == 0 ? u"* "_s : u"** "_s);
        }));
    add(u"HTML quotes"_s, grow(u"<blockquote>"_s, [&](int i) {
            return i % 4 == 3 ? u"<blockquote><p>"_s + word() + u"</p><blockquote>"_s + word() + u"</blockquote></blockquote>"_s
                              : u"<p>"_s + word() + u"</p>"_s;
        }));
    // A list inside one item that never closes, in HTML and in Markdown.
    add(u"list in an item"_s, grow(u"<ul><li>"_s + word() + u"<ul>"_s, [&](int) { return u"<li>"_s + word() + u"</li>"_s; }));
    add(u"md list in an item"_s, grow(u"- "_s + word() + u"\n"_s, [&](int) { return u"  - "_s + word() + u"\n"_s; }));
    // Tables growing row by row.
    add(u"HTML table rows"_s, grow(u"<table><tr><th>甲</th><th>乙</th></tr>"_s, [&](int) {
            return u"<tr><td>"_s + word() + u"</td><td>"_s + word() + u"</td></tr>"_s;
        }));
    add(u"md table rows"_s, grow(u"| 甲 | 乙 |\n|---|---|\n"_s, [&](int) { return u"| "_s + word() + u" | "_s + word() + u" |\n"_s; }));
    // A details body, a container and a definition list that stay open.
    add(u"details body"_s, grow(u"<details open><summary>节</summary>\n\n"_s, [&](int) { return word() + u"\n\n"_s; }));
    add(u"div container"_s, grow(u"<div style=\"padding:4px\">"_s, [&](int) { return u"<p>"_s + word() + u"</p>"_s; }));
    add(u"definitions"_s, grow(u"<dl>"_s, [&](int) { return u"<dt>"_s + word() + u"</dt><dd>"_s + word() + u"</dd>"_s; }));
    // A code block of many lines, an HTML list of one item a line, and headings.
    add(u"code lines"_s, grow(u"```\n"_s, [&](int i) { return u"let v%1 = %2;\n"_s.arg(i).arg(word()); }));
    add(u"HTML list lines"_s, grow(u"<ul>\n"_s, [&](int) { return u"<li>"_s + word() + u"</li>\n"_s; }));
    add(u"headings"_s, grow({}, [&](int i) { return QString(1 + i % 3, u'#') + u" "_s + word() + u"\n\n"_s; }));
    // One line of lists opened several levels deep, again and again: "- - - - word - - - word".
    add(u"one-line nested lists"_s, grow({}, [&](int i) { return QString(u"- "_s).repeated(3 + i % 4) + word() + u" "_s; }));
    return out;
}

// Replies of one paragraph of many short lines, each about `bytes` (UTF-16 code units):
// one letter, one hanzi, letters joined by <br>, a few words, bold letters, bold hanzi,
// empty table-like rows and numbered lines.
inline std::vector<AmplifyingReply> shortLineReplies(qsizetype bytes, quint32 seed)
{
    using namespace Qt::StringLiterals;
    QRandomGenerator random(seed);
    std::vector<AmplifyingReply> out;
    const auto add = [&](const QString& shape, QString text) {
        out.push_back({u"%1 (%2 bytes, seed %3)"_s.arg(shape).arg(bytes).arg(seed), std::move(text)});
    };
    const QStringList words{u"雾港"_s, u"lantern"_s, u"潮汐"_s, u"tide"_s, u"灯塔"_s, u"harbour"_s};
    const auto word = [&] { return words[random.bounded(words.size())]; };
    const auto grow = [&](const std::function<QString(int)>& line) {
        QString text;
        for (int i = 0; text.size() < bytes; ++i)
            text += line(i);
        return text;
    };
    add(u"a lines"_s, grow([](int) { return u"a\n"_s; }));
    add(u"hanzi lines"_s, grow([](int) { return u"字\n"_s; }));
    add(u"a<br> lines"_s, grow([](int) { return u"a<br>"_s; }));
    add(u"word lines"_s, grow([&](int) { return word() + u" "_s + word() + u" "_s + word() + u"\n"_s; }));
    add(u"bold lines"_s, grow([](int) { return u"**a**\n"_s; }));
    add(u"bold hanzi lines"_s, grow([](int) { return u"**灯塔**\n"_s; }));
    add(u"pipe lines"_s, grow([](int) { return u"|||\n"_s; }));
    add(u"numbered lines"_s, grow([](int i) { return u"第%1行\n"_s.arg(i); }));
    return out;
}

// Replies of one paragraph or quote that grows for its whole length with inline markup a
// streaming tick meets: a marker opened at the start whose partner never comes (before
// text where the markers that follow find theirs), links, code spans, HTML formatting
// runs, emoji, combining marks, Chinese with its punctuation and a quote of emphasis
// lines. Each reaches about `bytes` (UTF-16 code units).
inline std::vector<AmplifyingReply> inlineGrowingReplies(qsizetype bytes, quint32 seed)
{
    using namespace Qt::StringLiterals;
    QRandomGenerator random(seed);
    std::vector<AmplifyingReply> out;
    const auto add = [&](const QString& shape, QString text) {
        out.push_back({u"%1 (%2 bytes, seed %3)"_s.arg(shape).arg(bytes).arg(seed), std::move(text)});
    };
    const QStringList words{u"雾港"_s, u"lantern"_s, u"潮汐"_s, u"tide"_s, u"灯塔"_s, u"harbour"_s};
    const auto word = [&] { return words[random.bounded(words.size())]; };
    const auto grow = [&](QString text, const std::function<QString(int)>& piece) {
        for (int i = 0; text.size() < bytes; ++i)
            text += piece(i);
        return text;
    };
    const auto underscores = [&](int i) { return (i % 2 ? u"_"_s : u"__"_s) + word() + (i % 2 ? u"_ "_s : u"__ "_s); };
    const auto stars = [&](int i) { return (i % 2 ? u"*"_s : u"**"_s) + word() + (i % 2 ? u"* "_s : u"** "_s); };
    add(u"open * before _"_s, grow(u"*"_s, underscores));
    add(u"open ** before _"_s, grow(u"**"_s, underscores));
    add(u"open _ before *"_s, grow(u"_"_s, stars));
    add(u"open ` before *"_s, grow(u"`"_s, stars));
    add(u"open [ before *"_s, grow(u"["_s, stars));
    add(u"open [a]( before *"_s, grow(u"[a]("_s, stars));
    add(u"open < before *"_s, grow(u"<"_s, stars));
    add(u"open & letters"_s, grow(u"a &"_s, [](int) { return u"abcdefgh"_s; }));
    add(u"links"_s, grow({}, [&](int i) { return u"[%1](https://example.com/%2) "_s.arg(word()).arg(i); }));
    add(u"code spans"_s, grow({}, [&](int) { return u"`"_s + word() + u"` "_s; }));
    add(u"HTML runs"_s, grow({}, [&](int i) {
            return i % 3 == 0 ? u"<span style=\"color:#c03\">"_s + word() + u"</span> "_s
                : i % 3 == 1  ? u"<font color=\"#06c\">"_s + word() + u"</font> "_s
                              : u"<mark>"_s + word() + u"</mark> "_s;
        }));
    add(u"emoji"_s, grow({}, [&](int i) { return i % 2 ? u"\U0001F30A"_s : u"\U0001F3EE\u2764\uFE0F"_s; }));
    add(u"combining marks"_s, grow({}, [&](int) { return u"a\u0301\u0323\u0302e\u0300\u0331 "_s; }));
    add(u"Chinese with punctuation"_s, grow({}, [&](int i) { return word() + (i % 3 ? u"，"_s : u"。「"_s + word() + u"」"_s); }));
    add(u"emphasis quote"_s, grow({}, [&](int i) { return u"> "_s + stars(i) + underscores(i) + u"`港`\n"_s; }));
    return out;
}

} // namespace korvel::testing
