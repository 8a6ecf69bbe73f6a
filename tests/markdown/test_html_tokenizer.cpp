/*
 * Checks how HTML fragments become node trees, how entity references are decoded, how trees are
 * written back as markup, and how nodes refer to their span of the text. Slots with a partner
 * ending in _data run once per row of it; the others build their input in a loop, often from a
 * generator with a fixed seed, so a failing text comes back on the next run. Expected trees are
 * written as dumps, while span and link checks walk the parsed result and compare it with the text
 * or with a running count. No slot keeps state for another.
 */
#include "markdown/html_tokenizer.h"
#include "generated_texts.h"

#include <QtTest>

using namespace korvel;

namespace {

// An element adds one level and text adds none, so an empty list or a list of texts gives 0 and a
// text inside two nested elements gives 2. The recursion goes as deep as the tree does, which is
// acceptable here because the tests expect the parser to stop at maxHtmlNestingDepth.
int treeDepth(const QList<HtmlNodePtr>& nodes)
{
    int depth = 0;
    for (const HtmlNodePtr& node : nodes) {
        if (const HtmlElementNode* element = asElement(node))
            depth = std::max(depth, 1 + treeDepth(element->children));
    }
    return depth;
}

// Checks every node below: a node marked as written verbatim writes back to exactly its
// span of the text. Counts the verbatim nodes.
int checkSpans(const QList<HtmlNodePtr>& nodes, QStringView text, QString* failure)
{
    int verbatim = 0;
    for (const HtmlNodePtr& node : nodes) {
        if (node->source.verbatim) {
            ++verbatim;
            // The offsets count from the start of the parsed text and the end is exclusive, so the
            // caller must pass the same text it gave to the parser. With another text, sliced()
            // could be asked for a range that does not exist.
            const QStringView span =
                text.sliced(node->source.start, node->source.end - node->source.start);
            // Only the first mismatch is stored, but the walk goes on so that the count stays
            // complete. The expected span is wrapped in a text node to be dumped with the same
            // quoting and escaped line breaks as the node.
            if (htmlNodeToMarkup(node) != span && failure->isEmpty())
                *failure = u"span %1 writes back as %2"_qs.arg(dumpHtmlTree({std::make_shared<HtmlTextNode>(span.toString())}),
                                                                dumpHtmlTree({node}));
        }
        // Children are visited whatever the mark of their parent: in <B>x</B> the element is not
        // verbatim, but the text inside it is.
        if (const HtmlElementNode* element = asElement(node))
            verbatim += checkSpans(element->children, text, failure);
    }
    return verbatim;
}

} // namespace

class TestHtmlTokenizer : public QObject {
    Q_OBJECT

private slots:
    void tree_data()
    {
        // In a dump each node has its own line, children are indented by two blanks, texts stand
        // in quotes and attributes follow the tag in brackets. Adjacent quoted lines therefore
        // mean separate text nodes.
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("dump");
        QTest::newRow("empty") << u""_qs << u""_qs;
        // The reference stays undecoded in the text, whereas attribute values are expected decoded
        // further down. The pair \r\n shows as a single line break.
        QTest::newRow("plain text kept as written")
            << u"a &amp; b\r\nc"_qs << u"\"a &amp; b\\nc\"\n"_qs;
        // </i> closes only the inner element, so " more" lands in <b>, which stays open until the
        // text ends.
        QTest::newRow("unclosed bold holds the rest")
            << u"a <b>bold <i>it</i> more"_qs
            << u"\"a \"\n<b>\n  \"bold \"\n  <i>\n    \"it\"\n  \" more\"\n"_qs;
        // </iframe> matches no open element by name and still closes the division, which makes
        // "after" a root.
        QTest::newRow("void end tag closes the open division")
            << u"<div>x</iframe>after"_qs << u"<div>\n  \"x\"\n\"after\"\n"_qs;
        // The end tag leaves no node, yet it splits the text around it in two.
        QTest::newRow("stray end tag with nothing open")
            << u"a</b>c"_qs << u"\"a\"\n\"c\"\n"_qs;
        // </p class> closes the division along with the paragraph, so "b" is already a root and
        // the later </div> finds nothing open.
        QTest::newRow("end tag with extra words closes everything")
            << u"<div><p>a</p class>b</div>c"_qs
            << u"<div>\n  <p>\n    \"a\"\n\"b\"\n\"c\"\n"_qs;
        // The second paragraph becomes a child of the first, where a browser would close the first
        // one.
        QTest::newRow("no implied end tags")
            << u"<p>a<p>b"_qs << u"<p>\n  \"a\"\n  <p>\n    \"b\"\n"_qs;
        // The slash before > is not part of the unquoted value, so src is "x.png". The self-closed
        // <span/> takes no children, which leaves "b" beside it.
        QTest::newRow("void and self-closing tags have no children")
            << u"<br>a<img src=x.png/><span/>b"_qs
            << u"<br>\n\"a\"\n<img> [src=\"x.png\"]\n<span>\n\"b\"\n"_qs;
        // The value ends at the first slash, giving "http:". What follows is read as two bare
        // names, x.cn and y, each with an empty value.
        QTest::newRow("unquoted value stops at a slash")
            << u"<a href=http://x.cn/y>l</a>"_qs
            << u"<a> [href=\"http:\" x.cn=\"\" y=\"\"]\n  \"l\"\n"_qs;
        // A and a are the same name: the entry keeps the position of the first and takes the value
        // of the last, so a="3" comes before b="2".
        QTest::newRow("later attribute wins in the first place")
            << u"<p A=1 b='2' a=\"3\">x</p>"_qs << u"<p> [a=\"3\" b=\"2\"]\n  \"x\"\n"_qs;
        QTest::newRow("attribute values decoded, bare names empty")
            << u"<details open title=\"&lt;x&gt; &#65;\" data-x = y>s</details>"_qs
            << u"<details> [open=\"\" title=\"<x> A\" data-x=\"y\"]\n  \"s\"\n"_qs;
        // Without a closing quote no value is read: a is left empty, and the quote becomes part of
        // the next name, which is "x with its quote.
        QTest::newRow("unclosed quote leaves a bare name")
            << u"<p a=\"x b>t"_qs << u"<p> [a=\"\" \"x=\"\" b=\"\"]\n  \"t\"\n"_qs;
        // The first > ends the tag even between quotes. The tag is then <p title="a>, whose quote
        // never closes, and the remaining b">t is text inside the paragraph.
        QTest::newRow("greater-than inside quotes ends the tag")
            << u"<p title=\"a>b\">t</p>"_qs
            << u"<p> [title=\"\" \"a=\"\"]\n  \"b\\\">t\"\n"_qs;
        QTest::newRow("upper-case names are lowered")
            << u"<DIV Class=A>x</DiV>y"_qs << u"<div> [class=\"A\"]\n  \"x\"\n\"y\"\n"_qs;
        QTest::newRow("comment removed, text either side stays apart")
            << u"a<!-- <b> -->b"_qs << u"\"a\"\n\"b\"\n"_qs;
        QTest::newRow("unclosed comment drops the rest")
            << u"a<!-- b <i>c"_qs << u"\"a\"\n"_qs;
        QTest::newRow("declarations and empty tags dropped")
            << u"<!DOCTYPE html><>x< >"_qs << u"\"x\"\n"_qs;
        // With no > after it, the less-than sign cannot open a tag. It starts a new text node
        // instead of joining the text before it.
        QTest::newRow("lone less-than stays text")
            << u"a < b"_qs << u"\"a \"\n\"< b\"\n"_qs;
        QTest::newRow("unterminated tag after a closed one")
            << u"<i>x</i><b"_qs << u"<i>\n  \"x\"\n\"<b\"\n"_qs;
    }
    void tree()
    {
        QFETCH(QString, html);
        QFETCH(QString, dump);
        QCOMPARE(dumpHtmlTree(parseHtmlFragment(html)), dump);
    }

    void entities_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("decoded");
        QTest::newRow("named") << u"&amp;&lt;&gt;&quot;&apos;[&nbsp;]"_qs << u"&<>\"'[ ]"_qs;
        // Decimal 65 is A and hexadecimal 42 is 66, B. The third code point lies above U+FFFF and
        // takes two UTF-16 units in the decoded string.
        QTest::newRow("numbers") << u"&#65;&#x42;&#x1F600;"_qs << u"AB\U0001F600"_qs;
        QTest::newRow("upper-case X stays") << u"&#X41;"_qs << u"&#X41;"_qs;
        QTest::newRow("upper-case name stays") << u"&AMP;&Nbsp;"_qs << u"&AMP;&Nbsp;"_qs;
        QTest::newRow("unknown name stays") << u"&copy;&x;"_qs << u"&copy;&x;"_qs;
        QTest::newRow("hex letters without x stay") << u"&#1a;"_qs << u"&#1a;"_qs;
        QTest::newRow("no semicolon") << u"&amp &#65 &"_qs << u"&amp &#65 &"_qs;
        // A failed reference gives up only its own characters: the first & stays and the &amp;
        // after it is still decoded. In the same way &# stays while the &#66; behind it becomes B.
        QTest::newRow("ampersand runs") << u"&&amp;;&#&#66;"_qs << u"&&;&#B"_qs;
        QTest::newRow("empty hex") << u"&#x;"_qs << u"&#x;"_qs;
        // Code points no valid text can carry become the replacement character.
        QTest::newRow("zero") << u"&#0;&#x0;"_qs << u"\uFFFD\uFFFD"_qs;
        // 57343 is 0xDFFF, so the row covers the first and the last surrogate, one in each
        // notation.
        QTest::newRow("surrogates") << u"&#xD800;&#57343;"_qs << u"\uFFFD\uFFFD"_qs;
        // 1114112 is 0x110000, one past the last code point. The run of nines does not fit in 64
        // bits and must not wrap round to a valid character.
        QTest::newRow("beyond the last code point")
            << u"&#1114112;&#x110000;&#99999999999999999999999;"_qs << u"\uFFFD\uFFFD\uFFFD"_qs;
        QTest::newRow("last code point") << u"&#1114111;"_qs << u"\U0010FFFF"_qs;
    }
    void entities()
    {
        QFETCH(QString, text);
        QFETCH(QString, decoded);
        QCOMPARE(decodeHtmlEntities(text), decoded);
    }

    void markupRoundTrips_data()
    {
        QTest::addColumn<QString>("html");
        QTest::newRow("nested") << u"<div class=\"a\"><p>x <b>y</b></p><hr><br/>z</div>"_qs;
        QTest::newRow("escaped values")
            << u"<a href='/x?a=1&amp;b=2' title='say \"hi\" &lt;3'>l</a>"_qs;
        QTest::newRow("self-closing non-void") << u"<span/><img src=a>"_qs;
        QTest::newRow("references in text") << u"<p>&lt;b&gt; &amp;</p>"_qs;
    }
    void markupRoundTrips()
    {
        QFETCH(QString, html);
        const QList<HtmlNodePtr> tree = parseHtmlFragment(html);
        QString markup;
        // A fragment can have several roots, so their markup is joined without a separator; one
        // would add a text node to the second tree.
        for (const HtmlNodePtr& node : tree)
            markup += htmlNodeToMarkup(node);
        // The trees are compared, not the texts, because the written form differs from some
        // inputs: single quotes turn into double ones and <span/> becomes a pair of tags.
        QVERIFY2(sameHtmlTrees(parseHtmlFragment(markup), tree), qPrintable(markup));
    }

    void markupForm()
    {
        // The value is decoded to a"&< before it is escaped again, which is why &amp; does not
        // come out as &amp;amp;. Names are lowered, BR gets no end tag and the self-closed span
        // gets one.
        const QList<HtmlNodePtr> tree =
            parseHtmlFragment(u"<P Title='a\"&amp;<'>x<BR>y<span/></P>"_qs);
        QCOMPARE(htmlNodeToMarkup(tree.first()),
                 u"<p title=\"a&quot;&amp;&lt;\">x<br>y<span></span></p>"_qs);
        QCOMPARE(escapeHtmlAttribute(u"&\"<>"_qs), u"&amp;&quot;&lt;&gt;"_qs);
    }

    // The details conversion reads a body from its span of the text when its nodes are
    // marked verbatim: the mark holds only where writing back gives the span unchanged.
    void verbatimSpansWriteBackUnchanged_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<int>("verbatim"); // nodes marked verbatim, -1: not checked
        // The ten are four elements with an end tag, the <br>, and five texts: s, x, y and the two
        // line breaks.
        QTest::newRow("as written back")
            << u"<details><summary>s</summary>\n<b>x</b><br><p class=\"a\">y</p>\n</details>"_qs << 10;
        // Just the four texts count. Each element differs from its written form in one way: an
        // upper-case name, a blank before >, single quotes, or an end tag in another form.
        QTest::newRow("upper case, blanks, single quotes")
            << u"<B>x</B><b >y</b><i class='a'>z</i><u>w</U >"_qs << 4;
        // Only x and y count, since each of the three elements lacks an end tag of its own or
        // holds one that does.
        QTest::newRow("implied and missing end tags") << u"<div><b>x</div><i>y"_qs << 2;
        // The six are the texts a, b, c, e, f and g. A paragraph cannot be verbatim when a child
        // is written differently, or when a comment or <> inside it left no node.
        QTest::newRow("self-closing and dropped parts")
            << u"<p>a<br/>b</p><p>c<!-- d -->e</p><p>f<>g</p><span/>"_qs << 6;
        // The value decodes to &A and is written back as &amp;A, so the element differs from its
        // span and only the text x counts.
        QTest::newRow("references in values") << u"<a title=\"&amp;&#65;\">x</a>"_qs << 1;
        QTest::newRow("too deep") << u"<b>"_qs.repeated(maxHtmlNestingDepth + 2) + u"</b>"_qs.repeated(maxHtmlNestingDepth + 2) << -1;
        QTest::newRow("end tag with a word") << u"<b>x</b c>"_qs << 1;
    }
    void verbatimSpansWriteBackUnchanged()
    {
        QFETCH(QString, html);
        QFETCH(int, verbatim);
        QString failure;
        const int marked = checkSpans(parseHtmlFragment(html), html, &failure);
        // The stored mismatch is tested before the count, so a wrong span is reported with its
        // content and not just as an unexpected number.
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        if (verbatim >= 0)
            QCOMPARE(marked, verbatim);
    }

    // The same over generated texts of HTML pieces and block markers.
    void verbatimSpansOverGeneratedTexts()
    {
        testing::SeededRandom random(0x5EED0002);
        int marked = 0;
        for (int i = 0; i < 3000; ++i) {
            QString text = testing::generateMarkerText(random);
            text.replace(u'\r', u' '); // spans are offsets into a text without "\r\n"
            QString failure;
            marked += checkSpans(parseHtmlFragment(text), text, &failure);
            QVERIFY2(failure.isEmpty(), qPrintable(text + u": "_qs + failure));
        }
        QVERIFY(marked > 1000); // the texts do exercise verbatim nodes
    }

    // The document is linked in one pass while end tags close elements early or never
    // come: over generated tag soup, the child links of every element reach exactly the
    // nodes stored after it up to its end, in document order, and the roots reach all.
    void documentLinksMatchDocumentOrder()
    {
        // Some end tags seldom or never have a partner, and a lone < runs into whichever piece
        // follows it, so elements are often left open or closed out of turn.
        static const QStringList pieces = {
            u"<b>"_qs, u"</b>"_qs, u"<div>"_qs, u"</div>"_qs, u"<p class=a>"_qs, u"</i>"_qs,
            u"<br>"_qs, u"<span/>"_qs, u"x"_qs, u"<!--c-->"_qs, u"</>"_qs, u"<summary>"_qs,
            u"</summary>"_qs, u"<details>"_qs, u"</DETAILS>"_qs, u"\n"_qs, u"<"_qs};
        testing::SeededRandom random(0x5EED0005);
        for (int i = 0; i < 2000; ++i) {
            QString text = random.chance(20) ? testing::generateMarkerText(random) : QString();
            const qsizetype count = random.below(40);
            for (qsizetype k = 0; k < count; ++k)
                text += random.pick(pieces);
            // Three levels past the bound are opened and only three end tags follow, so many
            // elements are still open when the text ends.
            if (random.chance(5))
                text += u"<i>"_qs.repeated(maxHtmlNestingDepth + 3) + u"</i>"_qs.repeated(3);
            // The links must hold in both modes of the document, so each text is built twice.
            for (const bool outline : {false, true}) {
                const HtmlDocument document(text, outline);
                qint32 expected = 0; // the next node a pre-order walk of the links must meet
                bool ordered = true;
                // The lambda receives itself as a parameter because it cannot name itself while
                // its type is being deduced. It only records the result in a flag: a Qt Test macro
                // inside it would return from the lambda and not from the test.
                const auto walk = [&](const auto& self, qint32 first) -> void {
                    // A negative link ends a list of siblings. Since the expected index rises with
                    // each visited node, a link that points backwards fails the comparison at once
                    // and cannot send the walk round in circles.
                    for (qint32 c = first; c >= 0 && ordered; c = document[c].next) {
                        ordered = c == expected++;
                        if (ordered && document[c].element)
                            self(self, document[c].firstChild);
                        // After the children are walked, expected is one past the last descendant,
                        // which must be the end of this node. For <b>x</b>y, b is node 0 with end
                        // 2, x is node 1 with end 2, and y is node 2 with end 3.
                        ordered = ordered && document[c].end == expected;
                    }
                };
                walk(walk, document.firstRoot());
                QVERIFY2(ordered, qPrintable(text));
                QCOMPARE(expected, document.size()); // every node was reached
            }
        }
    }

    // A start tag is compared with its written-back form piece by piece; over generated
    // tags (names and attributes in any case, every quoting, characters that need escaping,
    // extra blanks) the element is marked verbatim exactly when writing it back gives its
    // text.
    void startTagMarkedVerbatimExactlyWhenItWritesBack()
    {
        static const QStringList names = {u"div"_qs, u"DIV"_qs, u"span"_qs, u"x-card"_qs, u"b"_qs};
        static const QStringList attributes = {u"style"_qs, u"Style"_qs, u"title"_qs, u"open"_qs,
                                               u"data-x"_qs, u"title"_qs};
        // No value contains a bare >, which would end the tag early and leave more than the single
        // root expected below. References such as &#65; are decodable but are not written back in
        // that form.
        static const QStringList values = {u"a"_qs, u""_qs, u"&amp;"_qs, u"&quot;"_qs, u"&lt;b&gt;"_qs,
                                           u"'"_qs, u"&"_qs, u"color:red"_qs, u"中文"_qs, u"&#65;"_qs};
        testing::SeededRandom random(0x5EED0301);
        int verbatim = 0;
        for (int i = 0; i < 20000; ++i) {
            QString tag = u'<' + random.pick(names);
            const qsizetype n = random.below(4);
            for (qsizetype k = 0; k < n; ++k) {
                tag += random.chance(90) ? u" "_qs : u"  "_qs;
                tag += random.pick(attributes);
                const QString value = random.pick(values);
                // The default branch writes name="value" with nothing to spare, the form the
                // writer itself uses; the other branches give a bare name, single quotes, or
                // blanks around the equals sign.
                switch (random.below(5)) {
                case 0: break;
                case 1: tag += u"='"_qs + value + u'\''; break;
                case 2: tag += u" = \""_qs + value + u'"'; break;
                default: tag += u"=\""_qs + value + u'"';
                }
            }
            tag += random.chance(90) ? u">"_qs : u" >"_qs;
            // The end tag repeats the tag name in lower case, so that only the start tag decides
            // the outcome. The name runs up to the first blank, or up to the > when there is none:
            // <div> has 5 characters, and 5 - 2 leaves the 3 of div.
            const QString html = tag + u"</"_qs + tag.sliced(1, tag.indexOf(u' ') > 0 ? tag.indexOf(u' ') - 1 : tag.size() - 2).toLower() + u'>';
            const QList<HtmlNodePtr> roots = parseHtmlFragment(html);
            QCOMPARE(roots.size(), 1);
            const HtmlNodePtr& element = roots.first();
            const bool writesBack = htmlNodeToMarkup(element) == html;
            // This holds in both directions, whereas checkSpans would not notice an element that
            // writes back unchanged but lacks the mark.
            QVERIFY2(element->source.verbatim == writesBack, qPrintable(html));
            verbatim += writesBack ? 1 : 0;
        }
        // Both bounds are needed: if nearly all tags fell on one side, a mark that is constantly
        // set or constantly clear could pass almost unnoticed.
        QVERIFY(verbatim > 2000);
        QVERIFY(verbatim < 18000);
    }

    // Attributes are found along their list while it is short and through an index when
    // it is long; over generated tags with up to 60 names repeated in any case, the map
    // keeps each lower-case name in its first place with its last value.
    void repeatedAttributesKeepFirstPlaceAndLastValue()
    {
        testing::SeededRandom random(0x5EED0302);
        for (int i = 0; i < 300; ++i) {
            QString text;
            QStringList order;
            QHash<QString, QString> last;
            const qsizetype n = random.below(60);
            // At least one name must exist for the draw below. Few distinct names give many
            // repeats, and many give a long list.
            const qsizetype distinct = 1 + random.below(40);
            for (qsizetype k = 0; k < n; ++k) {
                QString name = u"a"_qs + QString::number(random.below(distinct));
                if (random.chance(30))
                    name = name.toUpper();
                // The value is the position in the tag, so it tells which repeat won: a3="0"
                // A3="1" must give one entry, a3 with "1".
                const QString value = QString::number(k);
                text += u' ' + name + u"=\""_qs + value + u'"';
                const QString key = name.toLower();
                // A hash has no order, so the first appearance of each name is recorded
                // separately.
                if (!last.contains(key))
                    order << key;
                last.insert(key, value);
            }
            const HtmlAttributeMap map = parseHtmlAttributes(text);
            // The sizes are compared first, which keeps at(k) within the map in the loop below.
            QCOMPARE(map.size(), order.size());
            for (qsizetype k = 0; k < order.size(); ++k) {
                QCOMPARE(map.entries().at(k).first, order.at(k));
                QCOMPARE(map.entries().at(k).second, last.value(order.at(k)));
            }
        }
    }

    // An element that would open past the bound closes the innermost one and stands
    // beside it, so what is read after it depends on the open elements alone.
    void deepNestingIsCappedAtTheBound()
    {
        const int extra = 10;
        QString html;
        for (int i = 0; i < maxHtmlNestingDepth + extra; ++i)
            html += u"<div>"_qs;
        html += u"x"_qs;
        // There are more end tags than open elements by now, because each division past the bound
        // closed another one. The surplus finds nothing open and is dropped, so "tail" becomes a
        // root.
        for (int i = 0; i < maxHtmlNestingDepth + extra; ++i)
            html += u"</div>"_qs;
        html += u"tail"_qs;
        const QList<HtmlNodePtr> roots = parseHtmlFragment(html);
        QCOMPARE(treeDepth(roots), maxHtmlNestingDepth);
        QCOMPARE(roots.size(), 2); // the outer division and "tail": all divisions closed
        QCOMPARE(asText(roots.last())->text, u"tail"_qs);
        QCOMPARE(asElement(roots.first())->textContent(), u"x"_qs);
        // The deepest level holds the divisions past the bound side by side, the text in
        // the last.
        const HtmlElementNode* parent = asElement(roots.first());
        // The loop starts at the root, depth 1, and stops one level above the bound, so the
        // children of parent are the elements at the deepest level allowed.
        for (int depth = 2; depth < maxHtmlNestingDepth; ++depth)
            parent = asElement(parent->children.first());
        // These are the division that reached the bound and the ten that came after it, 11 in all.
        // The first was closed by the second before anything was put in it.
        QCOMPARE(parent->children.size(), extra + 1);
        QCOMPARE(asElement(parent->children.last())->textContent(), u"x"_qs);
        QCOMPARE(asElement(parent->children.first())->children.size(), 0);
    }

    void hostileInputsFinishQuickly_data()
    {
        QTest::addColumn<QString>("html");
        // No sign here has a > after it. Searching the rest of the text anew from each one would
        // take about five billion steps.
        QTest::newRow("less-than signs") << u"<"_qs.repeated(100000);
        QTest::newRow("unterminated tags") << u"<a b=\"c"_qs.repeated(30000);
        QTest::newRow("unclosed quotes in one tag")
            << u"<p "_qs + u"a=\" b='"_qs.repeated(30000) + u">"_qs;
        QTest::newRow("many distinct attributes")
            << u"<p "_qs + [] {
                   // The names a0 to a39999 are all different, so looking each one up along a
                   // plain list would need some 800 million comparisons.
                   QString s;
                   for (int i = 0; i < 40000; ++i)
                       s += u"a"_qs + QString::number(i) + u' ';
                   return s;
               }() + u">x</p>"_qs;
        // The end tags name an element that was never opened, while the opens go far past the
        // bound.
        QTest::newRow("deep opens") << u"<b>"_qs.repeated(100000) + u"</i>"_qs.repeated(50000);
        QTest::newRow("comment openers") << u"<!--"_qs.repeated(50000);
        QTest::newRow("ampersands") << u"&#"_qs.repeated(50000) + u"&"_qs.repeated(50000);
    }
    void hostileInputsFinishQuickly()
    {
        QFETCH(QString, html);
        const QList<HtmlNodePtr> roots = parseHtmlFragment(html);
        // No time is measured, so slow reading shows as a long run or as the timeout of Qt Test.
        // What is asserted is that decoding does not lengthen these texts and that depth stays
        // within the bound.
        QVERIFY(decodeHtmlEntities(html).size() <= html.size());
        QVERIFY(treeDepth(roots) <= maxHtmlNestingDepth);
    }
};

// The application object is created without a GUI, so no display is needed. The .moc include must
// follow because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestHtmlTokenizer)
#include "test_html_tokenizer.moc"
