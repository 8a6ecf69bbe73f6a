/*
 * Checks the conversion of HTML at three levels: inline nodes, block nodes, and the Markdown
 * blocks made from a whole text. Most tests are tables of a source and its expected dump, so a row
 * pins structure, attributes and styles in one string. Details runs are also checked on generated
 * texts against a slower second route, which builds the full tree, writes the body back to markup
 * and parses that. The last tests feed over-deep and unclosed markup and ask only that conversion
 * finishes with visible content.
 */
#include "markdown/html_blocks.h"
#include "markdown/markdown_block_parser.h"
#include "generated_texts.h"

#include <QtTest>

using namespace korvel;

namespace {

// The body blocks of a details run as writing its body back to markup and parsing that
// gives them, and its summary from the full tree: what reading the body from its part of
// the text (and the summary from the outline) must equal.
MarkdownBlocks bodyBlocksThroughMarkup(const QString& text, HtmlInlineNodes* summaryNodes)
{
    const QList<HtmlNodePtr> roots = parseHtmlFragment(text);
    // Only details elements at the top level count, and the first one ends the search, because the
    // return stands inside the loop.
    for (const HtmlNodePtr& root : roots) {
        const HtmlElementNode* details = asElement(root);
        if (!details || details->tag != u"details")
            continue;
        // Points at the list entry itself, so that the loop below can leave out exactly this child
        // by address. A second summary element is not the same entry and stays in the body.
        const HtmlNodePtr* summary = nullptr;
        for (const HtmlNodePtr& child : details->children) {
            if (asElement(child) && asElement(child)->tag == u"summary") {
                summary = &child;
                break;
            }
        }
        *summaryNodes = summary ? parseInlineNodesFromNodeList(asElement(*summary)->children)
                                : HtmlInlineNodes{};
        // Covers both a details element without a summary and one whose summary has no content,
        // such as <summary></summary>; both show the default title.
        if (summaryNodes->isEmpty())
            *summaryNodes = defaultDetailsSummary();
        QString markup;
        for (const HtmlNodePtr& child : details->children) {
            if (!summary || &child != summary)
                markup += htmlNodeToMarkup(child);
        }
        return parseHtmlBodyToMarkdownBlocks(QString(markup));
    }
    // Without a top-level details element the output parameter is left as it was, and the caller
    // takes empty summary nodes as the sign to skip the summary check.
    return {};
}

// A details run of generated pieces: the summary first, in the middle or missing, tags
// in either case, an inner run, pieces that are not written as they would be written back.
QString generatedDetailsRun(testing::SeededRandom& random)
{
    // Upper case, a doubled blank and single quotes are spellings that would not come back
    // unchanged from writing the tree to markup, so they push the parser off the direct route.
    static const QStringList openers = {u"<details>"_qs, u"<details open>"_qs, u"<DETAILS>"_qs,
                                        u"<details  class='x'>"_qs};
    // The empty closer leaves the run open to the end of the text.
    static const QStringList closers = {u"</details>"_qs, u"</DETAILS>"_qs, u"</details >"_qs, u""_qs};
    // The last entry is empty, so picking from this list does not always add a summary.
    static const QStringList summaries = {u"<summary>面板</summary>"_qs, u"<SUMMARY>S</summary>"_qs,
                                          u"<summary></summary>"_qs, u""_qs};
    // About one piece in seven is a complete inner run, the rest are random marker texts that may
    // themselves open or close details.
    const auto piece = [&] {
        return random.chance(15) ? u"<details><summary>内</summary>\n\n- 项\n</details>"_qs
                                 : testing::generateMarkerText(random);
    };
    QString text = random.pick(openers);
    // With three of the four entries holding a summary, 0.7 × 0.75 gives a leading summary in
    // about 52% of the runs.
    if (random.chance(70))
        text += random.pick(summaries);
    text += u"\n"_qs + piece();
    // Puts a summary after body text: it is the run's own summary if none came before, otherwise a
    // second one that must stay in the body.
    if (random.chance(20))
        text += random.pick(summaries) + piece();
    text += u"\n"_qs + piece() + u"\n"_qs + random.pick(closers);
    return text;
}

} // namespace

// Qt Test calls each slot once for every row that the slot of the same name with _data added, and
// a slot without such a partner once.
class TestHtmlBlocks : public QObject {
    Q_OBJECT

private slots:
    // In the dumps a node is its kind and <tag>, then attributes in [], resolved style in {}, and
    // children in (); quoted strings are text nodes.
    void inlineNodes_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("dump");
        QTest::newRow("text and strong") << u"a <b>bold</b> c"_qs
                                         << u"\"a \" strong<b>(\"bold\") \" c\""_qs;
        QTest::newRow("empty formatting dropped, blank kept")
            << u"<b></b>x<i> </i>"_qs << u"\"x\" emphasis<i>(\" \")"_qs;
        QTest::newRow("code is decoded text content, empty code dropped")
            << u"<code>&lt;p&gt; <b>x</b></code><kbd></kbd>"_qs << u"code<code>\"<p> x\""_qs;
        // The target after -> is trimmed, while the attribute list keeps the value as written,
        // blanks included.
        QTest::newRow("link href trimmed")
            << u"<a href=' http://x '>l</a>"_qs
            << u"link<a>->\"http://x\"[href=\" http://x \"](\"l\")"_qs;
        // A blank href counts as no target. The two unwrapped texts then merge into the single
        // node "lm", while a link with a target stays even when it has no children.
        QTest::newRow("links without target unwrapped, empty link kept")
            << u"<a>l</a><a href=' '>m</a><a href=y></a>"_qs
            << u"\"lm\" link<a>->\"y\"[href=\"y\"]"_qs;
        QTest::newRow("line break") << u"a<br>b"_qs << u"\"a\" br \"b\""_qs;
        QTest::newRow("decorations")
            << u"<u>u</u><ins>i</ins><s>s</s><del>d</del><strike>k</strike><mark>m</mark>"
               "<sup>p</sup><sub>b</sub>"_qs
            << u"underline<u>(\"u\") underline<ins>(\"i\") strike<s>(\"s\") strike<del>(\"d\") "
               "strike<strike>(\"k\") mark<mark>(\"m\") superscript<sup>(\"p\") "
               "subscript<sub>(\"b\")"_qs;
        // The name red resolves to the palette value #f44336 with full alpha, not to pure #ff0000.
        QTest::newRow("styled tags carry their style")
            << u"<span style=\"color:red\">x</span><small>s</small><q>q</q><span></span>"_qs
            << u"styled<span>[style=\"color:red\"]{color:#fff44336}(\"x\") styled<small>(\"s\") "
               "styled<q>(\"q\")"_qs;
        QTest::newRow("image") << u"<img src=\"a.png\" alt=\"A\">"_qs
                               << u"image<img>[src=\"a.png\" alt=\"A\"]"_qs;
        // The text stays as child content in both cases; only the value attribute depends on
        // whether one was given.
        QTest::newRow("textarea text becomes its value unless it has one")
            << u"<textarea>hi &amp;</textarea><textarea value=v>t</textarea>"_qs
            << u"control<textarea>[value=\"hi &\"](\"hi &\") "
               "control<textarea>[value=\"v\"](\"t\")"_qs;
        // Only option elements, those inside a group included, become entries, with label and
        // value trimmed; an option without a value gets an empty one, not its label. The children
        // still carry the text of everything inside, the stray <p> too.
        QTest::newRow("select options with a group")
            << u"<select><option value=\" 1 \" selected> One </option><optgroup>"
               "<option>Two</option><b>x</b></optgroup><p>no</p></select>"_qs
            << u"control<select>options[\"One\"=\"1\" selected, \"Two\"=\"\"]"
               "(\" One Two\" strong<b>(\"x\") \"no\")"_qs;
        QTest::newRow("void controls")
            << u"<progress value=3 max=5></progress><iframe src=x></iframe>"_qs
            << u"control<progress>[value=\"3\" max=\"5\"] control<iframe>[src=\"x\"]"_qs;
        // The italic inside the division is lost as well, since only its text is taken, and that
        // text merges with its neighbours.
        QTest::newRow("block element becomes its plain text")
            << u"a<div>b <i>c</i></div>d"_qs << u"\"ab cd\""_qs;
        QTest::newRow("style and script dropped, unknown tags unwrapped")
            << u"a<script>x</script><style>p{}</style><font color=red>b</font>"_qs
            << u"\"ab\""_qs;
        // Decoding twice would turn &amp;lt; into a real less-than sign, so that escaped text
        // would read as a tag.
        QTest::newRow("references decoded once") << u"&amp;lt;b&gt;"_qs << u"\"&lt;b>\""_qs;
    }
    void inlineNodes()
    {
        QFETCH(QString, html);
        QFETCH(QString, dump);
        QCOMPARE(dumpHtmlInlineNodes(parseInlineNodes(html)), dump);
    }

    // Renderability is a column of its own because it does not follow from the text: a bare input
    // has no plain text and still renders, while an empty link has none and does not.
    void plainTextAndRenderable_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("plain");
        QTest::addColumn<bool>("renderable");
        // The trimmed value wins over both the placeholder and the label; the next row shows the
        // placeholder used when there is no value.
        QTest::newRow("button shows its value, not its label")
            << u"<button value=\" ok \" placeholder=p>Label</button>"_qs << u"ok"_qs << true;
        QTest::newRow("placeholder") << u"<input placeholder=\" p \">"_qs << u"p"_qs << true;
        QTest::newRow("bare control still renders") << u"<input>"_qs << u""_qs << true;
        QTest::newRow("image alt") << u"<img alt=\" A \">"_qs << u"A"_qs << true;
        QTest::newRow("line breaks shrink to two")
            << u"a<br><br><br><br>b"_qs << u"a\n\nb"_qs << true;
        QTest::newRow("edges of formatting lose their blanks")
            << u"a<b> b </b>c"_qs << u"abc"_qs << true;
        QTest::newRow("blank formatting") << u"<i><b><u> </u></b></i>"_qs << u""_qs << false;
        QTest::newRow("code counts through its text") << u"<code>x</code>"_qs << u"x"_qs << true;
        QTest::newRow("empty link") << u"<a href=x></a>"_qs << u""_qs << false;
        QTest::newRow("non-breaking space only") << u"&nbsp;"_qs << u""_qs << false;
    }
    void plainTextAndRenderable()
    {
        QFETCH(QString, html);
        QFETCH(QString, plain);
        QFETCH(bool, renderable);
        const HtmlInlineNodes nodes = parseInlineNodes(html);
        QCOMPARE(inlineNodesToPlainText(nodes), plain);
        QCOMPARE(hasRenderableInlineNodes(nodes), renderable);
    }

    void compactWhitespace_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("compact");
        // Blanks next to a newline go on both sides, and so do those at the two ends of the text.
        QTest::newRow("blanks around newlines")
            << u" x \t\n \ty \n z "_qs << u"x\ny\nz"_qs;
        // Lines holding only blanks do not break a run: the four newlines between a and b count
        // together and shrink to two.
        QTest::newRow("newline runs, blanks between them")
            << u"a\n\n \n\t\nb\n\nc"_qs << u"a\n\nb\n\nc"_qs;
        // A carriage return is not a blank here, so the space before it is not next to a newline
        // and stays; the ideographic space U+3000 stays too.
        QTest::newRow("other white space is kept")
            << u"a \r\n\n\nb\u3000\nc"_qs << u"a \r\n\nb\u3000\nc"_qs;
        QTest::newRow("no newline") << u"  a  b  "_qs << u"a  b"_qs;
    }
    void compactWhitespace()
    {
        QFETCH(QString, text);
        QFETCH(QString, compact);
        QCOMPARE(compactHtmlWhitespace(text), compact);
    }

    void blockNodes_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("dump");
        QTest::newRow("inline elements joined without the blank between them")
            << u"<b>a</b> <i>b</i>"_qs << u"node paragraph<p>: strong<b>(\"a\") emphasis<i>(\"b\")\n"_qs;
        // An image at block level ends the paragraph being collected, and the text after it starts
        // a new one.
        QTest::newRow("text, image, text")
            << u"text<img src=x>more"_qs
            << u"node paragraph<p>: \"text\"\nnode image<img> [src=\"x\"]\n"
               "node paragraph<p>: \"more\"\n"_qs;
        // The same tag gives a strike node in inline content, so the result depends on which of
        // the two conversions reads it.
        QTest::newRow("strike at block level is a container")
            << u"<strike>x</strike>"_qs << u"node container<strike>\n  node paragraph<p>: \"x\"\n"_qs;
        // A division of inline content gets one paragraph around it, and text beside a block gets
        // a paragraph of its own; a blank division yields nothing.
        QTest::newRow("containers of blocks or of inline content")
            << u"<div class=c><p>x</p>y</div><div>inline <b>only</b></div><div> </div>"_qs
            << u"node container<div> [class=\"c\"]\n  node paragraph<p>: \"x\"\n"
               "  node paragraph<p>: \"y\"\nnode container<div>\n"
               "  node paragraph<p>: \"inline \" strong<b>(\"only\")\n"_qs;
        // The figure keeps its content twice, as inline nodes on its own line and as child blocks
        // below.
        QTest::newRow("figure holds both")
            << u"<figure><img src=a><figcaption>Cap</figcaption></figure><figure> </figure>"_qs
            << u"node container<figure>: image<img>[src=\"a\"] \"Cap\"\n"
               "  node image<img> [src=\"a\"]\n  node paragraph<figcaption>: \"Cap\"\n"_qs;
        // One digit after h is taken as the level without a cap at 6. With two digits the tag is
        // not a heading and falls back to a container.
        QTest::newRow("headings of any one digit")
            << u"<h2>H</h2><h7>seven</h7><h1> </h1><h10>no</h10>"_qs
            << u"node heading<h2> level=2: \"H\"\nnode heading<h7> level=7: \"seven\"\n"
               "node container<h10>\n  node paragraph<p>: \"no\"\n"_qs;
        QTest::newRow("blockquotes")
            << u"<blockquote><p>a</p></blockquote><blockquote style=\"color:red\">plain"
               "</blockquote><blockquote></blockquote>"_qs
            << u"node blockquote<blockquote>\n  node paragraph<p>: \"a\"\n"
               "node blockquote<blockquote> [style=\"color:red\"] {color:#fff44336}\n"
               "  node paragraph<p>: \"plain\"\n"_qs;
        // An item that yields one block is replaced by that block, so a lone paragraph or division
        // stands directly in the list, and the style of a collapsed <li> is not carried over.
        // Several blocks keep a container<li> around them. Empty items, text outside items and
        // empty lists vanish.
        QTest::newRow("lists and their items")
            << u"<ul><li>one</li><li><p>a</p><p>b</p></li><li></li><li><div>only</div></li>"
               "text</ul><ol></ol><ol><li style=\"color:red\">x</li></ol>"_qs
            << u"node list<ul> unordered\n  node paragraph<p>: \"one\"\n"
               "  node container<li>\n    node paragraph<p>: \"a\"\n    node paragraph<p>: \"b\"\n"
               "  node container<div>\n    node paragraph<p>: \"only\"\nnode list<ol> ordered\n"
               "  node paragraph<p>: \"x\"\n"_qs;
        // Leading blanks matter in code and stay, while trailing white space is cut; a block left
        // empty is dropped.
        QTest::newRow("code blocks")
            << u"<pre><code>  x &amp; y  \r\n\n</code></pre><pre>   </pre><pre>a<b>b</b></pre>"_qs
            << u"node codeBlock<pre> \"  x & y\"\nnode codeBlock<pre> \"ab\"\n"_qs;
        QTest::newRow("rule keeps its style")
            << u"<hr style=\"border:1px solid red\">"_qs
            << u"node horizontalRule<hr> [style=\"border:1px solid red\"] {borderWidth:1}\n"_qs;
        // A term collects the descriptions up to the next term. U has none and is dropped, each
        // description without a term gets an item with an empty term, and a term wrapped in a
        // division is not found.
        QTest::newRow("description lists")
            << u"<dl><dt>T</dt><dd>d1</dd><dd>d2</dd><dd> </dd><dt>U</dt><dt>V</dt><dd>d3</dd>"
               "</dl><dl><dd>x</dd><dd>y</dd><div><dt>no</dt></div></dl><dl></dl>"_qs
            << u"node descriptionList<dl>\n  term(\"T\") desc(\"d1\") desc(\"d2\")\n"
               "  term(\"V\") desc(\"d3\")\nnode descriptionList<dl>\n  term() desc(\"x\")\n"
               "  term() desc(\"y\")\n"_qs;
        // This conversion leaves the body out; bodies are kept only where a details run is parsed
        // from the whole text, as in the rows of markdownBlocks.
        QTest::newRow("details in content show their summary only")
            << u"<div><details><summary>Sum <b>b</b></summary>body</details></div>"
               "<details>no summary</details>"_qs
            << u"node container<div>\n  node container<details>: \"Sum \" strong<b>(\"b\")\n"
               "node container<details>: \"详情\"\n"_qs;
        QTest::newRow("elements outside their parents")
            << u"<li>stray</li><tr><td>c</td></tr>"_qs
            << u"node container<li>\n  node paragraph<p>: \"stray\"\n"
               "node container<tr>\n  node container<td>\n    node paragraph<p>: \"c\"\n"_qs;
        QTest::newRow("style and script dropped")
            << u"<style>p{}</style><script>x</script>"_qs << u""_qs;
        QTest::newRow("controls")
            << u"<input type=checkbox checked><select><option>a</option></select>"_qs
            << u"node control<input> [type=\"checkbox\" checked=\"\"]\n"
               "node control<select> options[\"a\"=\"\"]: \"a\"\n"_qs;
    }
    void blockNodes()
    {
        QFETCH(QString, html);
        QFETCH(QString, dump);
        QCOMPARE(dumpHtmlBlockNodes(parseHtmlFragmentToBlocks(html)), dump);
    }

    // After a colon come inline nodes made from HTML; a quoted string without a colon is text kept
    // as Markdown source, so "**bold** body" still has its stars.
    void markdownBlocks_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("dump");
        QTest::newRow("paragraph of words and bold")
            << u"Plain words and <b>bold</b>"_qs
            << u"paragraph: \"Plain words and \" strong<b>(\"bold\")\n"_qs;
        QTest::newRow("top-level paragraph loses its style")
            << u"<p style=\"color:red\">styled</p>"_qs << u"paragraph: \"styled\"\n"_qs;
        // Everything here has a block type of its own except the list, which stays an HTML node
        // inside an htmlBlock.
        QTest::newRow("each top-level kind")
            << u"<h3>T</h3><blockquote>q</blockquote><pre>c</pre><hr>"
               "<table><tr><th>A</th></tr></table><ul><li>x</li></ul>"_qs
            << u"heading 3: \"T\"\nblockquote\n  node paragraph<p>: \"q\"\ncode \"c\"\n"
               "horizontalRule\ntable html headers(\"A\") align[left]\nhtmlBlock\n"
               "  node list<ul> unordered\n    node paragraph<p>: \"x\"\n"_qs;
        // The tokenizer accepts a blank after the less-than sign, so "< b and c >" reads as a b
        // tag with the attributes and and c. It is never closed and takes in the rest of the text.
        QTest::newRow("comparison goes the HTML way")
            << u"a < b and c > d"_qs << u"paragraph: \"a \" strong<b>[and=\"\" c=\"\"](\" d\")\n"_qs;
        QTest::newRow("table: th-only row is the header")
            << u"<table><tr><th>A</th><th align=\" Center \">B</th></tr></table>"_qs
            << u"table html headers(\"A\" | \"B\") align[left center]\n"_qs;
        // The widest row sets the column count, here two, and the header is filled up with empty
        // cells to match.
        QTest::newRow("table without th: empty header, short row kept")
            << u"<table><tr><td>1</td><td>2</td></tr><tr><td>3</td></tr></table>"_qs
            << u"table html headers( | ) align[left left] row(\"1\" | \"2\") row(\"3\")\n"_qs;
        // The first row of the head is the header, its td cells included, and the second one is
        // ignored. The three-cell body row widens the table, so the third column gets an empty
        // header and left alignment. The row without cells is dropped.
        QTest::newRow("table sections, alignment from style without blank")
            << u"<table><caption>c</caption><thead><tr><th style=\"text-align: center\">H1</th>"
               "<td style=\"TEXT-ALIGN:RIGHT\">H2</td></tr><tr><th>ignored</th></tr></thead>"
               "<tbody><tr><td>a</td><td>b</td><td>c</td></tr><tr></tr></tbody>"
               "<tfoot><tr><td>f</td></tr></tfoot></table>"_qs
            << u"table html headers(\"H1\" | \"H2\" | ) align[left right left] "
               "row(\"a\" | \"b\" | \"c\") row(\"f\")\n"_qs;
        // The first row made only of th cells becomes the header wherever it stands, and the rows
        // before and after it keep their order.
        QTest::newRow("table header taken from the body")
            << u"<table><tr><td>x</td></tr><tr><th>h</th><th>h2</th></tr><tr><td>y</td></tr>"
               "</table>"_qs
            << u"table html headers(\"h\" | \"h2\") align[left left] row(\"x\") row(\"y\")\n"_qs;
        QTest::newRow("tables without cells")
            << u"<table></table><table><tr></tr></table><table><thead><tr></tr></thead></table>"_qs
            << u""_qs;
        QTest::newRow("details run with Markdown body")
            << u"<details open>\n<summary>Title</summary>\n\n**bold** body\n\n- item\n</details>"_qs
            << u"htmlDetails open \"Title\": \"Title\"\n  paragraph \"**bold** body\"\n"
               "  unorderedList [\"item\"]\n"_qs;
        QTest::newRow("details without summary")
            << u"<details>\nbody only\n</details>"_qs
            << u"htmlDetails \"详情\": \"详情\"\n  paragraph \"body only\"\n"_qs;
        QTest::newRow("details with an empty summary")
            << u"<details><summary></summary></details>"_qs << u"htmlDetails \"详情\": \"详情\"\n"_qs;
        // The text before and after the run and the whole second details element leave no block.
        QTest::newRow("only the first details of a run")
            << u"lead <details><summary>S</summary>b</details> trail <details><summary>second"
               "</summary></details>"_qs
            << u"htmlDetails \"S\": \"S\"\n  paragraph \"b\"\n"_qs;
        // As the details element is not at the top level, summary and body run together into the
        // title "Sb" and there are no child blocks.
        QTest::newRow("details inside a division: run converted inline")
            << u"<div><details><summary>S</summary>b</details></div>"_qs
            << u"htmlDetails \"Sb\": \"Sb\"\n"_qs;
        QTest::newRow("nested details keep their bodies")
            << u"<details><summary>Out</summary>\n<details><summary>In</summary>\ninner\n"
               "</details>\n</details>"_qs
            << u"htmlDetails \"Out\": \"Out\"\n  htmlDetails \"In\": \"In\"\n"
               "    paragraph \"inner\"\n"_qs;
        QTest::newRow("inline-only body")
            << u"<details><summary>S</summary><b>only inline</b><!-- c --></details>"_qs
            << u"htmlDetails \"S\": \"S\"\n  paragraph: strong<b>(\"only inline\")\n"_qs;
    }
    void markdownBlocks()
    {
        QFETCH(QString, text);
        QFETCH(QString, dump);
        QCOMPARE(dumpMarkdownBlocks(MarkdownBlockParser(text).parse()), dump);
    }

    void shortHtmlRowReadsEmptyCells()
    {
        const MarkdownBlocks blocks = MarkdownBlockParser(
            u"<table><tr><th>A</th><th>B</th><th>C</th></tr><tr><td>1</td></tr></table>"_qs).parse();
        // A failed QCOMPARE leaves the test function, so first() below is never called on an empty
        // list.
        QCOMPARE(blocks.size(), 1);
        const HtmlTableData& table = *blocks.first().htmlTable;
        QCOMPARE(table.columnCount(), 3);
        QCOMPARE(dumpHtmlInlineNodes(table.cell(0, 0)), u"\"1\""_qs);
        // The row stores a single cell; cell() answers for the two columns beyond it with empty
        // nodes.
        QVERIFY(table.cell(0, 1).isEmpty() && table.cell(0, 2).isEmpty());
    }

    void deeplyNestedDetailsKeepTheRestAsInlineText()
    {
        // Four levels more than the limit, so that some levels remain to be flattened after the
        // last one that still becomes a block.
        const int levels = maxDetailsNesting + 4;
        QString text;
        for (int i = 0; i < levels; ++i)
            text += u"<details><summary>L%1</summary>\n"_qs.arg(i);
        text += u"core\n"_qs;
        for (int i = 0; i < levels; ++i)
            text += u"</details>\n"_qs;
        MarkdownBlocks blocks = MarkdownBlockParser(text).parse();
        int depth = 0;
        // Goes down one level per pass, checking that the titles run L0, L1, L2 and so on, and
        // stops at the first list that is not a single details block.
        while (blocks.size() == 1 && blocks.first().type == MarkdownBlockType::htmlDetails) {
            QCOMPARE(blocks.first().text, u"L%1"_qs.arg(depth));
            ++depth;
            // The children belong to the list being replaced, so they are copied into a new list
            // before the assignment.
            blocks = MarkdownBlocks(blocks.first().children);
        }
        // The outermost run counts as level 0, so one more block than the limit appears. Of the
        // maxDetailsNesting + 4 levels, three are left, and their titles and the core text end up
        // in one block of inline nodes.
        QCOMPARE(depth, maxDetailsNesting + 1);
        QCOMPARE(blocks.size(), 1);
        const QString rest = inlineNodesToPlainText(blocks.first().inlineNodes);
        QVERIFY2(rest.startsWith(u"L%1"_qs.arg(depth)) && rest.endsWith(u"core"_qs),
                 qPrintable(rest));
    }

    // A details body is read from its part of the text where writing it back would not
    // change it, and written back where it would: either way the blocks are those of the
    // written-back body.
    void detailsBodyEqualsItsWrittenBackMarkup()
    {
        // The fixed seed lets a failing text come up again when the same build is run again.
        testing::SeededRandom random(0x5EED0003);
        for (int i = 0; i < 3000; ++i) {
            const QString text = generatedDetailsRun(random);
            const MarkdownBlock block = parseHtmlDetailsBlock(text);
            HtmlInlineNodes summary;
            const MarkdownBlocks expected = bodyBlocksThroughMarkup(text, &summary);
            // Empty nodes mean that the tree held no top-level details element, so there is no
            // summary to compare.
            if (!summary.isEmpty())
                QCOMPARE(dumpHtmlInlineNodes(block.inlineNodes), dumpHtmlInlineNodes(summary));
            // The blocks are compared directly and dumped only when they differ, which keeps 3000
            // rounds cheap and gives a readable difference. If the difference lies in something
            // the dumps do not show, QFAIL still reports the source text.
            if (block.children != expected) {
                QCOMPARE(dumpMarkdownBlocks(block.children), dumpMarkdownBlocks(expected));
                QFAIL(qPrintable(text));
            }
        }
    }

    // None of the openers is closed, so the nesting goes as deep as the count: "deep inline"
    // repeats two tags 50000 times for 100000 open elements. No time is measured; a scan or
    // recursion that grows too fast shows up as a time-out or a crash.
    void hostileMarkupFinishesQuickly_data()
    {
        QTest::addColumn<QString>("html");
        const int n = 100000;
        QTest::newRow("deep inline") << u"<b><i>"_qs.repeated(n / 2) + u"x"_qs;
        QTest::newRow("deep blocks") << u"<div><p>"_qs.repeated(n / 2) + u"x"_qs;
        QTest::newRow("deep lists") << u"<ul><li>"_qs.repeated(n / 2) + u"x"_qs;
        QTest::newRow("nested details in content")
            << u"<div><details><summary>s</summary>"_qs.repeated(n / 10);
        QTest::newRow("many tables") << u"<table><tr><td>x"_qs.repeated(n / 10);
        QTest::newRow("less-than signs") << QString(n, u'<') + u"x>y"_qs;
    }
    void hostileMarkupFinishesQuickly()
    {
        QFETCH(QString, html);
        const QList<HtmlBlockNode> blocks = parseHtmlFragmentToBlocks(html);
        const HtmlInlineNodes nodes = parseInlineNodes(html);
        // Each text holds at least one visible character, so an empty result would mean that
        // content was lost at the depth limit.
        QVERIFY(!blocks.isEmpty());
        QVERIFY(hasRenderableInlineNodes(nodes));
    }
};

// Runs the slots with a QCoreApplication, so no display is needed. The class is declared in a
// source file, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(TestHtmlBlocks)
#include "test_html_blocks.moc"
