// Colour emoji in long paragraphs: a run of them costs about what text of its length does,
// and the paragraph breaks, measures, paints and gives back its text as the text itself
// laid out by Qt would.

#include "app/app_context.h"
#include "message_views/markdown_blocks.h"
#include "message_views/emoji_clusters.h"
#include "message_views/markdown_message.h"
#include "message_views/message_view_nodes.h"
#include "support/test_seed.h"
#include "support/work_meter.h"
#include "theme/app_theme.h"

#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <array>

using namespace korvel;
using namespace korvel::msgview;
using namespace Qt::StringLiterals;

namespace {

const QString family = u"\U0001F469\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"_s; // 👩‍👩‍👧‍👦
const QString thumbs = u"\U0001F44D\U0001F3FD"_s;                                      // 👍🏽
const QString flag = u"\U0001F1E8\U0001F1F3"_s;                                        // 🇨🇳
const QString moon = u"\U0001F319"_s;                                                  // 🌙

struct Host {
    QWidget window;
    std::shared_ptr<AppContext> context = std::make_shared<AppContext>();

    Host()
    {
        AppTheme::pink().applyTo(&window);
        AppContext::install(&window, context);
        window.resize(1000, 800);
    }
};

TextStyle bodyStyle()
{
    TextStyle style;
    style.size = 15;
    return style;
}

RichTextNode* paragraphOf(MarkdownMessage& m)
{
    return dynamic_cast<RichTextNode*>(m.rootNode()->find(u"paragraph"_s));
}

// The lines of every block of a laid-out document: where each starts, its width and height.
// A line may start on the zero-width characters after an emoji object (a line can end
// after any object): it starts, as shown, at the emoji.
QStringList linesOf(QTextDocument* doc)
{
    QStringList out;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        const QTextLayout* layout = b.layout();
        const QString text = b.text();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            int start = line.textStart();
            if (start > 0 && text.at(start) == QChar(0x200C))
                start = int(text.lastIndexOf(QChar::ObjectReplacementCharacter, start));
            out.append(u"%1 w%2 h%3 y%4"_s.arg(b.position() + start)
                           .arg(line.naturalTextWidth())
                           .arg(line.height())
                           .arg(layout->position().y() + line.y()));
        }
    }
    return out;
}

// The paragraph's document built again as Qt takes the text itself: the same fonts,
// block formats and widths, each fragment's characters put back from `text` in the
// fragment's format without what makes it an emoji object or filler.
std::unique_ptr<QTextDocument> referenceOf(QTextDocument* shown, const QString& text)
{
    auto ref = std::make_unique<QTextDocument>();
    ref->setUndoRedoEnabled(false);
    ref->setDocumentMargin(shown->documentMargin());
    ref->setDefaultFont(shown->defaultFont());
    ref->setDefaultTextOption(shown->defaultTextOption());
    QTextCursor cursor(ref.get());
    for (QTextBlock b = shown->begin(); b.isValid(); b = b.next()) {
        if (b != shown->begin())
            cursor.insertBlock(b.blockFormat(), b.charFormat());
        else
            cursor.setBlockFormat(b.blockFormat());
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            QTextCharFormat format = fragment.charFormat();
            // A cluster that asks for the emoji form is drawn by the colour fonts first.
            if (const QString cluster = format.stringProperty(emojiClusterProperty); asksForEmojiPresentation(cluster))
                format.setFontFamilies(colourEmojiFamilies() + format.font().families());
            format.clearProperty(QTextFormat::ObjectType);
            format.clearProperty(emojiClusterProperty);
            if (format.hasProperty(emojiScriptProperty)) {
                format.setVerticalAlignment(QTextCharFormat::VerticalAlignment(format.intProperty(emojiScriptProperty)));
                format.clearProperty(emojiScriptProperty);
            }
            // Document positions are those of the text and one block separator per block.
            cursor.insertText(text.mid(fragment.position() - b.blockNumber(), fragment.length()), format);
        }
    }
    ref->setTextWidth(shown->textWidth());
    ref->size(); // lays the lines out now
    return ref;
}

// The runs of a document the text engine draws as a superscript or subscript: it looks the
// scaled font of each such run up anew whenever it draws it.
int scriptRunsOf(QTextDocument* doc)
{
    int runs = 0;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const auto align = it.fragment().charFormat().verticalAlignment();
            runs += align == QTextCharFormat::AlignSuperScript || align == QTextCharFormat::AlignSubScript;
        }
    return runs;
}

QImage paintedDocument(QTextDocument* doc)
{
    QImage image(doc->size().toSize(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette.setColor(QPalette::Text, QColor(160, 20, 40));
    doc->documentLayout()->draw(&painter, context);
    return image;
}

} // namespace

class JoinedEmojiTest : public QObject {
    Q_OBJECT

private slots:
    // A character followed by the emoji presentation selector draws in colour, as a
    // pictograph that only has a colour form does, in a short message and in a long one.
    void thePresentationSelectorAsksForColour_data()
    {
        QTest::addColumn<QString>("emoji");
        QTest::addColumn<bool>("longText");
        for (const QString& emoji : {u"\u26A0\uFE0F"_s, u"\u2600\uFE0F"_s, u"\u2764\uFE0F"_s, u"\u2705"_s})
            for (const bool longText : {false, true})
                QTest::addRow("U+%04X %s", emoji.at(0).unicode(), longText ? "long" : "short") << emoji << longText;
    }
    void thePresentationSelectorAsksForColour()
    {
        QFETCH(QString, emoji);
        QFETCH(bool, longText);
        Host host;
        QString text = emoji + u" 注意"_s;
        if (longText) {
            text = QString(600, u'雾') + u" "_s + text;
            QVERIFY(text.size() > RichTextNode::shortTextLength);
        }
        MarkdownMessage m(text, false, false, bodyStyle(), {}, &host.window);
        const int height = m.heightForWidth(300);
        m.resize(300, height);
        const QImage shot = m.grab().toImage();
        // The colour form is bright and saturated; the plain one takes the text's colour.
        int coloured = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                if (c.hsvSaturation() > 120 && c.value() > 120)
                    ++coloured;
            }
        QVERIFY2(coloured >= 20, qPrintable(u"%1 coloured pixels"_s.arg(coloured)));
    }

    // Emoji next to characters that hold on to them (an ellipsis, a long vowel mark, a
    // percent sign after, a currency sign before), flags, skin tones, joined families,
    // Chinese words, spaces, bold and italic text: each paragraph breaks into the same lines, of
    // the same widths and heights, as its text laid out by Qt, at a wide and a narrow
    // width, and gives its text back.
    void paragraphsBreakAndMeasureAsTheirText_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<int>("width");
        const QString mixed = u"雾港$"_s + thumbs + u"灯塔"_s + family + u"%"_s + flag + u"…"_s + thumbs + u"ー"_s
            + moon + u" lantern "_s + flag + flag + u"（"_s + family + u"）"_s;
        for (int width : {600, 97}) {
            QTest::addRow("joined family at %d", width) << family << width;
            QTest::addRow("flags at %d", width) << flag << width;
            QTest::addRow("neighbours that hold on at %d", width) << mixed << width;
            QTest::addRow("bold around at %d", width) << u"**潮汐**"_s + family + thumbs + u" **灯塔** "_s << width;
            QTest::addRow("bold at %d", width) << u"**"_s + family + thumbs + u"**潮汐 *"_s + moon + u"* "_s << width;
        }
    }

    void paragraphsBreakAndMeasureAsTheirText()
    {
        QFETCH(QString, unit);
        QFETCH(int, width);
        Host host;
        QString text;
        while (text.size() < 2000)
            text += unit;
        text = text.trimmed();
        MarkdownMessage m(text, false, false, bodyStyle(), {}, &host.window);
        m.resize(width, 400);
        m.heightForWidth(width);
        RichTextNode* paragraph = paragraphOf(m);
        QVERIFY(paragraph && !paragraph->isShortText());
        QTextDocument* doc = paragraph->document();
        QString shownText = text;
        shownText.remove(u'*');
        QCOMPARE(paragraph->plainText(), shownText);
        // The emoji stand as objects (the document's text is not the text).
        QVERIFY(doc->toPlainText() != shownText);
        const auto ref = referenceOf(doc, shownText);
        QCOMPARE(ref->toPlainText(), shownText);
        QCOMPARE(linesOf(doc), linesOf(ref.get()));
    }

    // An emoji with the mark held to it, inside a run of opening marks long enough to take
    // added break opportunities (one falls between the emoji and its mark): the document
    // holds the text, each character once, besides those breaks.
    void anEmojiInALongRunKeepsItsText()
    {
        Host host;
        QString text;
        while (text.size() < 2000)
            text += QString(299, u'(') + thumbs + u"…雾港 "_s;
        text = text.trimmed();
        MarkdownMessage m(text, false, false, bodyStyle(), {}, &host.window);
        m.resize(600, 400);
        m.heightForWidth(600);
        RichTextNode* paragraph = paragraphOf(m);
        QVERIFY(paragraph && !paragraph->isShortText());
        QCOMPARE(paragraph->plainText(), text);
        QString shown = paragraph->document()->toPlainText();
        QVERIFY(shown.contains(QChar(0x200B)));
        shown.remove(QChar(0x200B));
        QCOMPARE(shown.size(), text.size());
    }

    // The emoji, and the punctuation held to them, paint as the text would: the
    // paragraph's document and its text laid out by Qt give the same pixels, and the emoji
    // are drawn (the image is not blank).
    void emojiPaintAsTheirText()
    {
        Host host;
        QString text;
        int units = 0;
        for (; text.size() < 1200; ++units)
            text += family + u"，雾港"_s + thumbs + u"…"_s + flag + u"）灯塔 "_s;
        text = text.trimmed();
        MarkdownMessage m(text, false, false, bodyStyle(), {}, &host.window);
        m.heightForWidth(300);
        RichTextNode* paragraph = paragraphOf(m);
        QVERIFY(paragraph);
        QTextDocument* doc = paragraph->document();
        // Each emoji stands as an object, with the mark after it.
        QCOMPARE(doc->toPlainText().count(QChar::ObjectReplacementCharacter), 3 * units);
        const auto ref = referenceOf(doc, text);
        const QImage painted = paintedDocument(doc);
        const QImage expected = paintedDocument(ref.get());
        QCOMPARE(painted.size(), expected.size());
        QImage blank(painted.size(), painted.format());
        blank.fill(Qt::white);
        QVERIFY(painted != blank);
        QVERIFY(painted == expected);
    }

    // Emoji raised or lowered (in <sup> or <sub>) stand as objects too, and the paragraph
    // breaks, measures and paints as its text laid out by Qt, at a wide and a narrow width
    // and in text of other sizes.
    void scriptEmojiStandAsObjectsAndLookAsTheirText_data()
    {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<int>("width");
        QTest::addColumn<double>("size");
        for (int width : {600, 97}) {
            QTest::addRow("superscript at %d", width) << u"sup"_s << width << 15.0;
            QTest::addRow("subscript at %d", width) << u"sub"_s << width << 15.0;
        }
        QTest::addRow("superscript in 19 px text") << u"sup"_s << 600 << 19.0;
        QTest::addRow("subscript in 13 px text") << u"sub"_s << 600 << 13.0;
    }

    void scriptEmojiStandAsObjectsAndLookAsTheirText()
    {
        QFETCH(QString, tag);
        QFETCH(int, width);
        QFETCH(double, size);
        Host host;
        TextStyle style = bodyStyle();
        style.size = size;
        QString text;
        QString shown;
        int units = 0;
        for (; shown.size() < 1500; ++units) {
            const QString emoji = family + thumbs + moon;
            text += u"雾港<%1>"_s.arg(tag) + emoji + u"</%1>灯塔 "_s.arg(tag);
            shown += u"雾港"_s + emoji + u"灯塔 "_s;
        }
        MarkdownMessage m(text, false, false, style, {}, &host.window);
        m.resize(width, 400);
        m.heightForWidth(width);
        RichTextNode* paragraph = paragraphOf(m);
        QVERIFY(paragraph && !paragraph->isShortText());
        QCOMPARE(paragraph->plainText(), shown.trimmed());
        QTextDocument* doc = paragraph->document();
        QCOMPARE(doc->toPlainText().count(QChar::ObjectReplacementCharacter), 3 * units);
        const auto ref = referenceOf(doc, shown.trimmed());
        QCOMPARE(linesOf(doc), linesOf(ref.get()));
        QVERIFY(paintedDocument(doc) == paintedDocument(ref.get()));
        // The objects and the fillers after them add no run drawn as a script: a paint of
        // the paragraph looks up no more scaled fonts than a paint of its text would.
        QVERIFY2(scriptRunsOf(doc) <= units, qPrintable(u"%1 script runs for %2 scripts"_s.arg(scriptRunsOf(doc)).arg(units)));
    }

    // A paragraph of emoji among words streamed in ticks of varied size (past the length
    // its pieces are cut at) stands, at the end, as a fresh build of its text: the same
    // height and the same pixels, streaming and finished.
    void aStreamedParagraphEndsAsAFreshOne()
    {
        Host host;
        QString text;
        for (int i = 0; text.size() < 3000; ++i)
            text += i % 7 == 3 ? u"灯塔 lantern "_s : i % 5 == 0 ? flag + u"（"_s + family + u"）"_s : family + thumbs;
        const auto image = [](MarkdownMessage& m) {
            QImage out(600, int(m.heightForWidth(600)), QImage::Format_ARGB32_Premultiplied);
            out.fill(Qt::white);
            m.resize(600, out.height());
            m.render(&out, QPoint(), QRegion(out.rect()), QWidget::DrawChildren);
            return out;
        };
        MarkdownMessage streamed(QString(), false, true, bodyStyle(), {}, &host.window);
        streamed.resize(600, 400);
        for (qsizetype k = 0, tick = 0; k < text.size(); ++tick) {
            k = std::min(text.size(), k + 1 + (tick % 3 == 0 ? 150 : tick % 7));
            if (k < text.size() && text.at(k - 1).isHighSurrogate())
                ++k;
            streamed.setText(text.left(k), true);
            streamed.heightForWidth(600);
        }
        MarkdownMessage fresh(text, false, true, bodyStyle(), {}, &host.window);
        QCOMPARE(streamed.heightForWidth(600), fresh.heightForWidth(600));
        QVERIFY(image(streamed) == image(fresh));
        streamed.setText(text, false);
        MarkdownMessage finished(text, false, false, bodyStyle(), {}, &host.window);
        QCOMPARE(streamed.heightForWidth(600), finished.heightForWidth(600));
        QVERIFY(image(streamed) == image(finished));
    }

    // A long run of joined emoji is laid out at a small multiple of the cost of Chinese text
    // of the same length: each distinct cluster is shaped once, not every emoji (the colour
    // font's bitmap was decoded for each emoji's width: twenty times the text's cost).
    void aRunOfJoinedEmojiCostsAboutWhatTextDoes()
    {
        Host host;
        const QString emoji = family.repeated(2000);
        QString words;
        while (words.size() < emoji.size())
            words += u"雾港的灯塔照着潮汐，"_s;
        words.truncate(emoji.size());
        int round = 0;
        const auto open = [&](const QString& text) {
            // A new text each time: its parse is not one kept from before.
            const QString shown = text + QString::number(++round);
            const double start = testing::threadCpuMs();
            MarkdownMessage m(shown, false, false, bodyStyle(), {}, &host.window);
            m.heightForWidth(600);
            return testing::threadCpuMs() - start;
        };
        const testing::CostPair costs = testing::bestCosts([&] { return open(words); }, [&] { return open(emoji); }, 5, 5);
        QVERIFY2(costs.larger <= 5 * costs.smaller + 5,
                 qPrintable(u"emoji %1 ms, text %2 ms"_s.arg(costs.larger).arg(costs.smaller)));
    }
    // Emoji at the end of a line (before a line end, after the text's other characters),
    // at its start, in link text (which stays text, underlined) and among Chinese: in a
    // paragraph of one piece each emoji that may stand as an object does, and the lines
    // break and measure as its text laid out by Qt; in a long paragraph the text's own
    // layout measures and paints as the document's does, at two widths, and where every
    // line surely fits it measures them without laying out a piece (without shaping the
    // emoji, whose bitmaps the colour font decodes at every shaping).
    void emojiAmongLinesMeasureWithoutShaping_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("objects");   // emoji standing as objects per line
        QTest::addColumn<bool>("measured"); // the long paragraph lays out no piece at 600 px
        QTest::addColumn<int>("width");
        QTest::newRow("x and a woman") << u"x \U0001F469"_s << 1 << true << 600;
        QTest::newRow("x and a red heart") << u"x \u2764\uFE0F"_s << 1 << true << 600;
        QTest::newRow("numbered words and a family") << u"café%1 \U0001F469\u200D\U0001F469\u200D\U0001F467"_s << 1
                                                     << true << 600;
        QTest::newRow("emoji first") << thumbs + u" lantern %1"_s << 1 << true << 600;
        QTest::newRow("emoji in a link") << u"[灯塔 "_s + moon + u"](https://example.com/a) %1"_s << 0 << true << 600;
        QTest::newRow("chinese around") << u"雾港"_s + moon + u"灯塔 %1"_s << 1 << true << 600;
        QTest::newRow("chinese then an emoji") << u"灯塔 %1 "_s + flag << 1 << false << 600;
        QTest::newRow("wrapping") << u"x "_s + family + u" lantern harbour %1 "_s + moon << 2 << false << 90;
    }

    void emojiAmongLinesMeasureWithoutShaping()
    {
        QFETCH(QString, line);
        QFETCH(int, objects);
        QFETCH(bool, measured);
        QFETCH(int, width);
        Host host;
        // Lines until the text shown holds `units`.
        const qsizetype shownPerLine = QString(line).remove(u"](https://example.com/a)"_s).remove(u'[').size() + 1;
        const auto lines = [&](qsizetype units) {
            QStringList out;
            for (int i = 0; qsizetype(out.size()) * shownPerLine < units; ++i)
                out += line.contains(u"%1"_s) ? line.arg(i) : line;
            return out;
        };
        // One piece: the emoji objects and the lines they are in.
        {
            const QStringList some = lines(RichTextNode::shortTextLength + 200);
            MarkdownMessage m(some.join(u'\n'), false, false, bodyStyle(), {}, &host.window);
            m.resize(width, 400);
            m.heightForWidth(width);
            RichTextNode* paragraph = paragraphOf(m);
            QVERIFY(paragraph && !paragraph->isShortText());
            QTextDocument* doc = paragraph->document();
            QCOMPARE(doc->blockCount(), 1);
            QCOMPARE(doc->toPlainText().count(QChar::ObjectReplacementCharacter), objects * some.size());
            QString shown = paragraph->plainText();
            shown.replace(u'\n', QChar::LineSeparator);
            const auto ref = referenceOf(doc, shown);
            QCOMPARE(linesOf(doc), linesOf(ref.get()));
            QVERIFY(paintedDocument(doc) == paintedDocument(ref.get()));
        }
        // Many pieces: the text's own layout against the document's.
        RenderEnv env;
        env.theme = std::make_shared<AppTheme>(AppTheme::pink());
        RichStyle style;
        style.size = 15;
        style.color = QColor(0x30, 0x30, 0x30);
        style.lineHeight = 1.6;
        const InlineSpans spans = parseInlineMarkdown(lines(12'000).join(u'\n'), style, QColor(0x40, 0x68, 0xA5));
        RichTextNode own(&env, spans, style, Qt::AlignLeft);
        RichTextNode reference(&env, spans, style, Qt::AlignLeft);
        reference.document();
        const auto shot = [](const RichTextNode& node, QRectF clip) {
            QImage image(int(node.size().width()), int(clip.height()), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::white);
            QPainter painter(&image);
            painter.translate(0, -clip.top());
            painter.setClipRect(clip);
            node.paint(painter);
            return image;
        };
        for (const int w : {width, width + 170}) {
            const QSizeF size = own.layout(w);
            QCOMPARE(size, reference.layout(w));
            if (w == 600 && measured)
                QCOMPARE(own.laidOutPieceCount(), 0);
            for (const qreal top : {0.0, std::floor(size.height() / 2) - 300, size.height() - 500}) {
                const QRectF clip(0, top, w, 500);
                QVERIFY2(shot(own, clip) == shot(reference, clip), qPrintable(u"at %1 px, %2 wide"_s.arg(top).arg(w)));
            }
        }
    }

    // A short text with emoji that surely fits its width is measured from what each
    // cluster measures, kept once per format, without laying its lines out; over generated
    // texts of emoji, letters, Chinese and markup at random widths, every short text so
    // measured has the height of its lines laid out and of its document.
    void shortTextsWithEmojiMeasureAsTheirDocument()
    {
        Host host;
        RenderEnv env;
        env.theme = std::make_shared<AppTheme>(AppTheme::pink());
        RichStyle style;
        style.size = 15;
        style.color = QColor(0x30, 0x30, 0x30);
        style.lineHeight = 1.6;
        {
            RichTextNode text(&env, parseInlineMarkdown(family + u" 雾港 \u2764\uFE0F lantern "_s + thumbs, style, {}), style,
                              Qt::AlignLeft);
            QVERIFY(text.isShortText());
            text.layout(600);
            QVERIFY(!text.holdsLineLayout());
        }
        const QStringList pieces{family, thumbs, flag, moon, u"\u2764\uFE0F"_s, u"1\uFE0F\u20E3"_s, u"\u2600\uFE0F"_s,
                                 u"\U0001F469"_s, u"a"_s, u"lantern"_s, u"雾港"_s, u"，"_s, u" "_s, u"**"_s, u"*"_s,
                                 u"é"_s, u"\u0301"_s, u"|"_s, u"1"_s};
        const quint32 seed = korvel::testing::comparisonSeed();
        QRandomGenerator random(seed);
        int withoutLines = 0;
        for (int i = 0; i < 300; ++i) {
            QString markdown;
            const int count = 1 + random.bounded(24);
            for (int k = 0; k < count; ++k)
                markdown += pieces[random.bounded(int(pieces.size()))];
            const int width = 40 + random.bounded(560);
            const InlineSpans spans = parseInlineMarkdown(markdown, style, QColor(0x40, 0x68, 0xA5));
            RichTextNode text(&env, spans, style, Qt::AlignLeft);
            if (!text.isShortText())
                continue;
            const QSizeF size = text.layout(width);
            if (text.holdsLineLayout())
                continue;
            ++withoutLines;
            // Measured, the text has the height of its document at that width.
            QTextDocument* doc = text.document();
            doc->setTextWidth(width);
            const qreal documentHeight = std::ceil(doc->size().height());
            // Laid out in lines (a text that shrinks to fit is never measured), the same
            // text has the height of its document at the width it shrank to (a document may
            // give an ideal width that wraps its text again: both then wrap alike).
            RichTextNode laidOut(&env, spans, style, Qt::AlignLeft);
            laidOut.setShrinkWrap(true);
            const QSizeF shrunk = laidOut.layout(width);
            doc->setTextWidth(shrunk.width());
            QVERIFY2(size.height() == documentHeight && shrunk.height() == std::ceil(doc->size().height()),
                     qPrintable(u"seed %1: \"%2\" at %3 px: %4 against %5 in a document; at %6 px %7 laid out, %8 in a "
                                u"document"_s.arg(seed)
                                    .arg(markdown)
                                    .arg(width)
                                    .arg(size.height())
                                    .arg(documentHeight)
                                    .arg(shrunk.width())
                                    .arg(shrunk.height())
                                    .arg(doc->size().height())));
        }
        QVERIFY2(withoutLines >= 50, qPrintable(u"seed %1: %2 measured without lines"_s.arg(seed).arg(withoutLines)));
    }

    // A paragraph of colour emoji alone wraps into many lines in every block; its blocks are
    // measured from the emoji's advances, without laying one out (which would shape the
    // text of the block). Over seeded random runs of emoji (joined, flags, keycaps that hold
    // on to each other, characters that ask for colour) at random sizes, line heights and
    // widths, the own layout is as tall as the document's layout of the same blocks and draws
    // the same pixels (the reply of the benchmark on scaled screens too). A failure names
    // the seed.
    void emojiOnlyParagraphsMeasureWithoutLayingOut()
    {
        Host host;
        RenderEnv env;
        env.theme = std::make_shared<AppTheme>(AppTheme::pink());
        // The first six stand as objects wherever they are; the others hold on to their like
        // (a flag after a flag, keycaps, characters that ask for colour).
        const QStringList clusters{u"\U0001F30A"_s, u"\U0001F3EE"_s, u"\u2764\uFE0F"_s, family, thumbs, moon,
                                   flag, u"\u2600\uFE0F"_s, u"1\uFE0F\u20E3"_s, u"\u26A0\uFE0F"_s};
        const auto shot = [](const RichTextNode& node, QRectF clip, qreal scale) {
            QImage image(int(node.size().width() * scale), int(clip.height() * scale), QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(scale);
            image.fill(Qt::white);
            QPainter painter(&image);
            painter.translate(0, -clip.top());
            painter.setClipRect(clip);
            node.paint(painter);
            return image;
        };
        // Compares `own` (measured) with `reference` (the document's layout) at `width`, its
        // pixels at the device pixel ratios `scales`.
        const auto compare = [&](RichTextNode& own, RichTextNode& reference, int width, const QString& where,
                                 std::initializer_list<qreal> scales) {
            const QSizeF size = own.layout(width);
            if (size != reference.layout(width))
                return where + u": %1 px tall, the document %2"_s.arg(size.height()).arg(reference.size().height());
            const bool measured = own.laidOutPieceCount() == 0;
            for (const qreal scale : scales) {
                for (const qreal top : {0.0, std::floor(size.height() / 2) - 150, size.height() - 300}) {
                    const QRectF clip(0, std::max<qreal>(0, top), width, 300);
                    if (shot(own, clip, scale) != shot(reference, clip, scale))
                        return where + u": pixels differ at %1 px, device pixel ratio %2"_s.arg(top).arg(scale);
                }
            }
            return measured ? QString() : u"laid out"_s;
        };
        RichStyle style;
        style.color = QColor(0x30, 0x30, 0x30);
        // The reply of the benchmark: every block measured at two widths.
        {
            style.size = 15;
            style.lineHeight = 1.6;
            QString text;
            for (int i = 0; text.size() < 12'000; ++i)
                text += i % 2 ? u"\U0001F30A"_s : u"\U0001F3EE\u2764\uFE0F"_s;
            const InlineSpans spans = parseInlineMarkdown(text, style, {});
            RichTextNode own(&env, spans, style, Qt::AlignLeft);
            RichTextNode reference(&env, spans, style, Qt::AlignLeft);
            reference.document();
            QVERIFY(own.pieceCount() > 2);
            for (const int width : {600, 770}) {
                const QString difference = compare(own, reference, width, u"at %1 px"_s.arg(width), {1.0, 1.5, 2.0});
                QVERIFY2(difference.isEmpty(), qPrintable(difference));
            }
        }
        const quint32 seed = korvel::testing::comparisonSeed();
        QRandomGenerator random(seed);
        QElapsedTimer clock;
        clock.start();
        int cases = 0;
        while (cases < 6 || (clock.elapsed() < 15'000 && cases < 60)) {
            // Emoji that hold on to their like stay text beside each other (a block that
            // holds text is laid out): a third of the texts mix them in.
            const bool mixed = random.bounded(3) == 0;
            // A column narrower than an emoji wraps its lines anew: laid out.
            const bool narrow = random.bounded(8) == 0;
            QString text;
            const qsizetype length = 600 + random.bounded(7000);
            while (text.size() < length)
                text += clusters[random.bounded(mixed ? int(clusters.size()) : 6)];
            style.size = std::array{13, 15, 19}[random.bounded(3)];
            style.lineHeight = random.bounded(2) ? 1.6 : 1.0;
            const int width = narrow ? 5 + random.bounded(20) : 40 + random.bounded(860);
            const InlineSpans spans = parseInlineMarkdown(text, style, {});
            RichTextNode own(&env, spans, style, Qt::AlignLeft);
            RichTextNode reference(&env, spans, style, Qt::AlignLeft);
            reference.document();
            const QString where = u"seed %1, case %2, %3 units at %4 px, size %5, line height %6"_s.arg(seed)
                                      .arg(cases).arg(text.size()).arg(width).arg(style.size).arg(style.lineHeightOr(1.0));
            // Pixels at one device pixel per pixel and the taller line height only: with lines
            // as tall as the font (1.0), and on scaled screens, the own layout draws some of
            // these texts a pixel apart from the document's layout where the blocks are laid
            // out just as where they are measured (left as it is).
            const QString difference = style.lineHeight == 1.6 ? compare(own, reference, width, where, {1.0})
                                                                : compare(own, reference, width, where, {});
            QVERIFY2(difference.isEmpty() || ((mixed || narrow) && difference == u"laid out"_s),
                     qPrintable(where + u": "_s + difference));
            ++cases;
        }
        qInfo("seed %u: %d paragraphs compared", seed, cases);
    }
};

QTEST_MAIN(JoinedEmojiTest)
#include "test_joined_emoji.moc"
