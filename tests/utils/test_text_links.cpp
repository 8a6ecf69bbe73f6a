// Finding links in free text: where a link ends in Chinese and mixed text, and over
// generated texts that cutting never loses or changes a character and that every link
// found is an http or https address with nothing in front of its scheme.

#include "utils/external_link.h"
#include "utils/text_links.h"

#include <QRandomGenerator>
#include <QTest>

using namespace korvel;
using namespace Qt::Literals::StringLiterals;

namespace {

// The pieces as "[link]" and plain text, for compact expectations.
QString shown(const QList<TextPiece>& pieces)
{
    QString out;
    // Nothing is put between pieces, so two plain pieces in a row would look like one; the
    // generated texts check that they are merged.
    for (const TextPiece& piece : pieces)
        out += piece.isLink ? u'[' + piece.text + u']' : piece.text;
    return out;
}

} // namespace

// Holds splitTextLinks, firstTextLink and endsTextLink against each other: fixed rows show where a
// link ends, random texts check rules that must hold whatever the input, and the last table passes
// found links on to externalLinkTarget.
class TestTextLinks : public QObject {
    Q_OBJECT
private slots:
    void linkEnds_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << u"没有链接"_s << u"没有链接"_s;
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("ascii space") << u"see http://a.test/x now"_s << u"see [http://a.test/x] now"_s;
        // The scheme needs no blank in front of it: the link starts right after 链接, and U+3000
        // ends it as an ASCII space would.
        QTest::newRow("full-width space") << u"链接https://a.test/x\u3000后面"_s << u"链接[https://a.test/x]\u3000后面"_s;
        QTest::newRow("full-width comma") << u"打开https://a.test/x，谢谢"_s << u"打开[https://a.test/x]，谢谢"_s;
        QTest::newRow("ideographic full stop") << u"见https://a.test/x。"_s << u"见[https://a.test/x]。"_s;
        QTest::newRow("exclamation and question") << u"https://a.test！https://b.test？"_s
                                                  << u"[https://a.test]！[https://b.test]？"_s;
        // The Chinese characters of the path belong to the link; it is the closing bracket that
        // ends it.
        QTest::newRow("corner brackets") << u"「https://a.test/路径」"_s << u"「[https://a.test/路径]」"_s;
        QTest::newRow("full-width parentheses") << u"（https://a.test/x）"_s << u"（[https://a.test/x]）"_s;
        QTest::newRow("lenticular bracket") << u"【https://a.test】"_s << u"【[https://a.test]】"_s;
        QTest::newRow("chinese quotes") << u"“https://a.test/q”"_s << u"“[https://a.test/q]”"_s;
        QTest::newRow("enumeration comma") << u"https://a.test、https://b.test"_s << u"[https://a.test]、[https://b.test]"_s;
        QTest::newRow("line break") << u"第一行https://a.test\n第二行"_s << u"第一行[https://a.test]\n第二行"_s;
        QTest::newRow("tab") << u"x\thttps://a.test\ty"_s << u"x\t[https://a.test]\ty"_s;
        QTest::newRow("query and fragment stay") << u"https://a.test/p?q=1&r=二#frag"_s << u"[https://a.test/p?q=1&r=二#frag]"_s;
        QTest::newRow("full-width digits stay") << u"https://a.test/１２"_s << u"[https://a.test/１２]"_s;
        // The emoji is two units in UTF-16, so a scan by single units must not cut between its
        // halves.
        QTest::newRow("emoji stays, surrogates whole") << u"https://a.test/😀 ok"_s << u"[https://a.test/😀] ok"_s;
        QTest::newRow("scheme case") << u"HTTPS://A.test HtTp://b.test"_s << u"[HTTPS://A.test] [HtTp://b.test]"_s;
        // A scheme needs at least one character after it that does not end links. Here a space
        // follows at once, and in the next row the text stops, so both stay plain.
        QTest::newRow("scheme alone") << u"http:// 空"_s << u"http:// 空"_s;
        QTest::newRow("scheme at the end") << u"结尾https://"_s << u"结尾https://"_s;
        QTest::newRow("other schemes") << u"ftp://a.test javascript:alert(1) file:///etc"_s
                                       << u"ftp://a.test javascript:alert(1) file:///etc"_s;
        // Chinese letters are no boundary, so 后文 becomes part of the link; it would take a blank
        // or a full-width mark to end it.
        QTest::newRow("glued to words") << u"前文https://a.test后文"_s << u"前文[https://a.test后文]"_s;
        // Angle brackets do not end a link, so it runs to the end of the text and takes both later
        // tags with it.
        QTest::newRow("markup stays text") << u"<b>https://a.test/<i></b>"_s << u"<b>[https://a.test/<i></b>]"_s;
    }

    void linkEnds()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const QList<TextPiece> pieces = splitTextLinks(text);
        QCOMPARE(shown(pieces), expected);
        // An empty firstLink means none was found yet, and it stays empty for a text without
        // links, which is what firstTextLink must return then.
        QString firstLink;
        for (const TextPiece& piece : pieces)
            if (piece.isLink && firstLink.isEmpty())
                firstLink = piece.text;
        QCOMPARE(firstTextLink(text), firstLink);
    }

    // Random texts from pieces that meet at every kind of boundary.
    void generatedTextsCutExactly()
    {
        const QStringList parts{u"https://"_s, u"http://"_s, u"HTTP://"_s, u"a.test"_s, u"/路径"_s, u"?q=1"_s, u"，"_s,
                                u"。"_s,       u"\u3000"_s,  u" "_s,       u"\n"_s,     u"「"_s,   u"」"_s,   u"（"_s,
                                u"）"_s,       u"你好"_s,    u"😀"_s,      u"h"_s,      u"ht"_s,   u"tp"_s,   u":"_s,
                                u"/"_s,        u"<a>"_s,     u"&amp;"_s,   u"！"_s,     u"？"_s,   u"\t"_s,   u"x"_s};
        // The fixed seed gives the same 3000 texts on every run, so a failure can be repeated.
        QRandomGenerator random(20261215);
        int linksSeen = 0;
        for (int round = 0; round < 3000; ++round) {
            QString text;
            // The upper bound is exclusive, so 1 to 13 parts are joined, and as no part is empty,
            // neither is the text.
            const int count = int(random.bounded(1, 14));
            for (int i = 0; i < count; ++i)
                text += parts[int(random.bounded(parts.size()))];
            const QList<TextPiece> pieces = splitTextLinks(text);
            QString joined;
            for (qsizetype i = 0; i < pieces.size(); ++i) {
                const TextPiece& piece = pieces[i];
                QVERIFY2(!piece.text.isEmpty(), qPrintable(text));
                joined += piece.text;
                // Two links cannot be neighbours either: the last check of this loop wants a
                // link-ending character after a link, and a link starts with h, which is none.
                if (i > 0)
                    QVERIFY2(pieces[i - 1].isLink || piece.isLink, qPrintable(text)); // plain pieces are merged
                if (!piece.isLink) {
                    // Plain text holds no link, even read on its own.
                    QVERIFY2(firstTextLink(piece.text).isEmpty(), qPrintable(text));
                    continue;
                }
                ++linksSeen;
                QVERIFY2(piece.text.startsWith(u"http://"_s, Qt::CaseInsensitive) ||
                             piece.text.startsWith(u"https://"_s, Qt::CaseInsensitive),
                         qPrintable(text));
                // This is the index just past ://, 7 for http and 8 for https. A link must be
                // longer than that, so a bare scheme does not pass.
                const qsizetype scheme = piece.text.indexOf(u"://"_s) + 3;
                QVERIFY2(piece.text.size() > scheme, qPrintable(text));
                // The walk goes by code points because endsTextLink takes a whole char32_t; by
                // UTF-16 units an emoji would arrive as two halves.
                for (const char32_t c : piece.text.toUcs4())
                    QVERIFY2(!endsTextLink(c), qPrintable(text));
                // The text after a link starts with a character that ends links, or nothing follows.
                if (i + 1 < pieces.size())
                    QVERIFY2(endsTextLink(pieces[i + 1].text.toUcs4().first()), qPrintable(text));
            }
            // Joined in order, the pieces must give back the text exactly, so a display built from
            // them loses, doubles or alters nothing.
            QCOMPARE(joined, text);
        }
        // Without this the link checks could pass idly, as a splitter that found no links would
        // hardly reach them.
        QVERIFY(linksSeen > 500);
    }

    // What the support chat makes clickable: a found link that the browser opener accepts.
    void clickableLinksAreWebAddresses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("opens");
        QTest::newRow("host") << u"https://help.test/a"_s << true;
        // Finding and opening are separate decisions: the splitter takes this as a link, since a
        // slash follows the scheme, but there is no host to open.
        QTest::newRow("no host") << u"https:///path"_s << false;
        // The host is the one of the first row; the name and password before the @ make the
        // difference.
        QTest::newRow("user info") << u"https://user:pw@help.test/"_s << false;
    }

    void clickableLinksAreWebAddresses()
    {
        QFETCH(QString, text);
        QFETCH(bool, opens);
        // The text is set between a Chinese letter and a full-width comma, so the link must be cut
        // out exactly on both sides before its target is judged.
        const QString link = firstTextLink(u"前"_s + text + u"，后"_s);
        QCOMPARE(link, text);
        QCOMPARE(externalLinkTarget(link).has_value(), opens);
    }
};

QTEST_GUILESS_MAIN(TestTextLinks)
#include "test_text_links.moc"
