/*
 * Checks how HTML nodes answer for their attributes and text, when an action option counts as
 * custom, and how the text dump of blocks reads. The slots build their nodes and blocks by hand
 * and share no state. The dump is compared as one exact string, so a change to its format must be
 * matched here.
 */
#include "markdown/message_document.h"

#include <QtTest>

using namespace korvel;

class TestMessageDocument : public QObject {
    Q_OBJECT

private slots:
    void customChoice_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("custom");
        QTest::newRow("prefix") << u"自定义：写下你的回答"_qs << true;
        QTest::newRow("inside") << u"或者自定义"_qs << true;
        // The match needs the three characters in a row, at the start of the label or further in;
        // one space between them makes the label an ordinary choice.
        QTest::newRow("spaced") << u"自 定义"_qs << false;
        QTest::newRow("plain") << u"拔剑"_qs << false;
    }
    void customChoice()
    {
        QFETCH(QString, label);
        QFETCH(bool, custom);
        QCOMPARE((ActionOption{u"A"_qs, label}).isCustom(), custom);
    }

    void attributesKeepFirstPlaceAndIgnoreLookupCase()
    {
        HtmlAttributeMap attributes;
        attributes.insert(u"open"_qs, QString());
        attributes.insert(u"class"_qs, u"a"_qs);
        // The second insert for this name replaces the null value but leaves the entry ahead of
        // the class entry, so the map ends with two entries, not three.
        attributes.insert(u"open"_qs, u"x"_qs);
        const HtmlElementNode details(u"details"_qs, attributes, {});
        QCOMPARE(details.getAttribute(u"CLASS"_qs), std::optional<QString>(u"a"_qs));
        QVERIFY(details.hasAttribute(u"Open"_qs));
        QVERIFY(!details.hasAttribute(u"id"_qs));
        QCOMPARE(details.getAttribute(u"id"_qs), std::nullopt);
        QCOMPARE(attributes.entries().first(), (HtmlAttributeMap::Entry{u"open"_qs, u"x"_qs}));
        QCOMPARE(attributes.size(), 2);
    }

    void textContentKeepsReferencesAndOrder()
    {
        // The character reference comes out of the joined text as written, not decoded, and in its
        // place between the outer node's own pieces.
        auto inner = std::make_shared<HtmlElementNode>(
            u"b"_qs, HtmlAttributeMap{},
            QList<HtmlNodePtr>{std::make_shared<HtmlTextNode>(u"&amp; b"_qs)});
        const HtmlElementNode outer(u"p"_qs, {},
                                    {std::make_shared<HtmlTextNode>(u"a "_qs), inner,
                                     std::make_shared<HtmlTextNode>(u" c"_qs)});
        QCOMPARE(outer.textContent(), u"a &amp; b c"_qs);
    }

    void deepTreeTextContentDoesNotRecurse()
    {
        HtmlNodePtr node = std::make_shared<HtmlTextNode>(u"x"_qs);
        for (int i = 0; i < 200000; ++i)
            node = std::make_shared<HtmlElementNode>(u"div"_qs, HtmlAttributeMap{},
                                                     QList<HtmlNodePtr>{node});
        QCOMPARE(asElement(node)->textContent(), u"x"_qs);
        // Release iteratively as well: a deep chain of shared pointers would recurse.
        while (const HtmlElementNode* e = asElement(node)) {
            // This copy keeps the child alive while the next assignment drops its parent, so each
            // pass destroys a single div.
            HtmlNodePtr next = e->children.first();
            node = next;
        }
    }

    void dumpShowsEveryFilledField()
    {
        MarkdownBlock table;
        table.type = MarkdownBlockType::table;
        table.headers = {u"a"_qs, u"b|c"_qs};
        table.alignments = {MarkdownTableAlignment::center, MarkdownTableAlignment::right};
        table.rows = {{u"1"_qs, u""_qs}};
        MarkdownBlock options;
        options.type = MarkdownBlockType::actionOptions;
        options.options = {{u"A"_qs, u"go \"north\""_qs}};
        HtmlInlineNode strong;
        strong.type = HtmlInlineNodeType::strong;
        strong.tag = u"b"_qs;
        strong.style->color = QColor(0xff, 0, 0);
        strong.children = {HtmlInlineNode::textNode(u"x\ny"_qs)};
        // No type is set here, and the dump still calls the block a paragraph: that is the default
        // type.
        MarkdownBlock html;
        html.inlineNodes = {HtmlInlineNode::textNode(u"t "_qs), strong, htmlLineBreakNode()};
        // Inside quotes the dump escapes a quote and a newline but leaves the bar in the second
        // header alone. Colours have alpha first, so opaque red reads #ffff0000.
        QCOMPARE(dumpMarkdownBlocks({table, options, html, horizontalRuleBlock()}),
                 u"table headers[\"a\", \"b|c\"] align[center right] row[\"1\", \"\"]\n"
                 "actionOptions [A \"go \\\"north\\\"\"]\n"
                 "paragraph: \"t \" strong<b>{color:#ffff0000}(\"x\\ny\") br\n"
                 "horizontalRule\n"_qs);
    }
};

QTEST_GUILESS_MAIN(TestMessageDocument)
#include "test_message_document.moc"
