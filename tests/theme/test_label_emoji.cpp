// Plain text outside the message views: a character followed by the emoji presentation
// selector (⚠️, ☀️) draws in colour in labels, buttons, elided texts and snack bars, in every
// style, at the size the widget's font measures, while digits, '#', '*' and Chinese
// text stay in the text face.

#include "screens/auth/auth_parts.h"
#include "theme/app_theme.h"
#include "theme/colour_emoji_text.h"
#include "theme/focus_ring_style.h"
#include "widgets/app_snack_bar.h"
#include "widgets/elided_text.h"
#include "widgets/widget_helpers.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QHelpEvent>
#include <QTest>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolTip>
#include <QVBoxLayout>

#include <functional>

using namespace korvel;
using namespace Qt::StringLiterals;

namespace {

const QString warning = u"\u26A0\uFE0F"_s; // ⚠️
const QString sun = u"\u2600\uFE0F"_s;     // ☀️

AppTheme themeNamed(const QString& name)
{
    if (name == u"purple")
        return AppTheme::purple();
    if (name == u"cream")
        return AppTheme::lightCream();
    if (name == u"dark")
        return AppTheme::dark();
    return AppTheme::pink();
}

// Pixels of the amber of ⚠️ and ☀️ in their colour form; no style draws text in it.
int amberPixels(const QImage& image, QRect area = {})
{
    if (area.isNull())
        area = image.rect();
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.hsvHue() >= 25 && c.hsvHue() <= 65 && c.hsvSaturation() > 150 && c.value() > 150)
                ++count;
        }
    return count;
}

// Pixels of any bright colour.
int saturatedPixels(const QImage& image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.hsvSaturation() > 150 && c.value() > 150)
                ++count;
        }
    return count;
}

// Pixels in `area` that the text drew (they differ from the empty widget) and that keep
// their colour whatever the text's colour: those of colour glyphs.
int penIndependentPixels(const QImage& red, const QImage& blue, const QImage& empty, QRect area)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb drawn = red.pixel(x, y);
            if (drawn == blue.pixel(x, y) && drawn != empty.pixel(x, y))
                ++count;
        }
    return count;
}

struct Window {
    QWidget window;
    QVBoxLayout* column = new QVBoxLayout(&window);

    explicit Window(const QString& theme)
    {
        themeNamed(theme).applyTo(&window);
        column->setContentsMargins(0, 0, 0, 0);
        window.resize(360, 400);
    }
    void lay() { window.grab(); } // lays out and polishes what was added
};

} // namespace

class TestLabelEmoji : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { FocusRingStyle::install(); }

    // A plain label, a word-wrapped one (the emoji on a later line), an elided text, a
    // snack bar and a button, in the four styles: the emoji draws in colour.
    void theSelectorDrawsInColourInPlainText_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("widget");
        for (const QString theme : {u"pink"_s, u"purple"_s, u"cream"_s, u"dark"_s})
            for (const QString widget : {u"label"_s, u"wrapped label"_s, u"elided"_s, u"snack bar"_s, u"button"_s})
                QTest::addRow("%s %s", qPrintable(widget), qPrintable(theme)) << theme << widget;
    }
    void theSelectorDrawsInColourInPlainText()
    {
        QFETCH(QString, theme);
        QFETCH(QString, widget);
        Window w(theme);
        QWidget* shown = nullptr;
        QRect area;
        if (widget == u"label") {
            auto* label = new QLabel(u"注意 "_s + warning + u" 天气 "_s + sun);
            w.column->addWidget(label, 0, Qt::AlignTop | Qt::AlignLeft);
            shown = label;
        } else if (widget == u"wrapped label") {
            auto* label = new QLabel(QString(30, u'雾') + u" "_s + warning + u"晴 "_s + sun);
            label->setWordWrap(true);
            w.column->addWidget(label, 0, Qt::AlignTop);
            shown = label;
        } else if (widget == u"elided") {
            auto* text = new ElidedText(warning + u"晴朗"_s + sun + QString(80, u'雾'), 1);
            w.column->addWidget(text, 0, Qt::AlignTop);
            shown = text;
        } else if (widget == u"button") {
            auto* button = new QPushButton(u"知道了 "_s + warning + sun);
            w.column->addWidget(button, 0, Qt::AlignTop | Qt::AlignLeft);
            shown = button;
        } else {
            auto* bar = new AppSnackBar(u"提醒 "_s + warning + u" 晴 "_s + sun, &w.window);
            bar->setPresence(1);
            bar->resize(int(bar->geometryFor(360).pillWidth), 48);
            shown = bar;
        }
        w.column->addStretch();
        w.lay();
        const QImage image = shown->grab().toImage();
        if (widget == u"wrapped label") {
            // The emoji are on the second line, which the label's height holds.
            const int lines = int(std::round(shown->height() / QFontMetricsF(shown->font()).lineSpacing()));
            QCOMPARE(lines, 2);
            area = QRect(0, image.height() / 2, image.width(), image.height() / 2);
            QCOMPARE(amberPixels(image, QRect(0, 0, image.width(), image.height() / 2)), 0);
        }
        if (widget == u"elided")
            QVERIFY(static_cast<ElidedText*>(shown)->visibleLines(shown->width()).value(0).endsWith(u"…"_s));
        QVERIFY2(amberPixels(image, area) >= 40, qPrintable(u"%1 amber pixels"_s.arg(amberPixels(image, area))));
    }

    // A label at its size hint shows its last emoji as whole as a wider one does: what is
    // drawn is what the label's font measured (a colour heart is wider than the text
    // face's).
    void aLabelAtItsSizeHintHoldsItsEmoji_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("last") << u"天气 "_s + sun;
        QTest::newRow("two together") << u"注意"_s + warning + sun;
        QTest::newRow("alone") << warning;
        QTest::newRow("a heart last") << u"喜欢"_s + u"\u2764\uFE0F"_s;
    }
    void aLabelAtItsSizeHintHoldsItsEmoji()
    {
        QFETCH(QString, text);
        Window w(u"pink"_s);
        auto* tight = new QLabel(text, &w.window);
        auto* wide = new QLabel(text, &w.window);
        for (QLabel* label : {tight, wide})
            label->setStyleSheet(u"QLabel { color: #404040; background: #ffffff; }"_s);
        w.lay();
        tight->resize(tight->sizeHint());
        wide->resize(tight->sizeHint() + QSize(40, 0));
        const int whole = saturatedPixels(wide->grab().toImage());
        QVERIFY2(whole >= 40, qPrintable(QString::number(whole)));
        QCOMPARE(saturatedPixels(tight->grab().toImage()), whole);
    }

    // Digits, '#', '*' and Chinese text before an emoji stay in the text face: their
    // pixels follow the text's colour, in a label and in an elided text.
    void digitsSignsAndChineseKeepTheTextFace_data()
    {
        QTest::addColumn<QString>("widget");
        QTest::newRow("label") << u"label"_s;
        QTest::newRow("elided") << u"elided"_s;
    }
    void digitsSignsAndChineseKeepTheTextFace()
    {
        QFETCH(QString, widget);
        const QString plain = u"0123456789#*注意"_s;
        Window w(u"purple"_s);
        QLabel* label = nullptr;
        ElidedText* elided = nullptr;
        QWidget* shown = nullptr;
        // Outside a layout: the widget keeps its size when its text goes.
        if (widget == u"label") {
            shown = label = new QLabel(plain + warning, &w.window);
        } else {
            shown = elided = new ElidedText(plain + warning, 1, &w.window);
        }
        w.lay();
        shown->resize(shown->sizeHint());
        const auto withColour = [&](const QString& colour, const QString& text) {
            if (label) {
                label->setStyleSheet(u"QLabel { color: %1; }"_s.arg(colour));
                label->setText(text);
            } else {
                elided->setColor(QColor(colour));
                elided->setText(text);
            }
            return shown->grab().toImage();
        };
        const QImage red = withColour(u"#e00000"_s, plain + warning);
        const QImage blue = withColour(u"#0000e0"_s, plain + warning);
        const QImage empty = withColour(u"#0000e0"_s, QString());
        QCOMPARE(empty.size(), red.size());
        const int plainWidth = int(std::floor(QFontMetricsF(shown->font()).horizontalAdvance(plain)));
        QVERIFY(plainWidth > 40);
        const QRect before(0, 0, plainWidth - 1, red.height());
        const QRect emoji(plainWidth + 1, 0, red.width() - plainWidth - 1, red.height());
        QCOMPARE(penIndependentPixels(red, blue, empty, before), 0);
        QVERIFY(penIndependentPixels(red, blue, empty, emoji) >= 40);
    }

    // The characters that ask for colour keep the advance and line breaks the text has in
    // the widget's font, at any width; text without the selector gets no formats.
    void theColourFormsKeepTheTextsMeasure_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("ranges");
        QTest::newRow("plain") << u"注意 12 #*"_s << 0;
        QTest::newRow("a selector after a pictograph of the supplementary planes")
            << u"\U0001F319\uFE0F 月"_s << 0;
        QTest::newRow("mixed") << u"提醒"_s + warning + u" 晴天 "_s + sun + u"，明天 "_s + warning + warning << 4;
        QTest::newRow("keycaps and joined") << u"1\uFE0F\u20E3 #\uFE0F\u20E3 *\uFE0F 号 \u2764\uFE0F\u200D\U0001F525 火"_s << 1;
        QTest::newRow("a selector first and doubled") << u"\uFE0F\uFE0F雾"_s + warning << 1;
    }
    void theColourFormsKeepTheTextsMeasure()
    {
        QFETCH(QString, text);
        QFETCH(int, ranges);
        QFont font = AppTheme::pink().textTheme.bodyMedium.font();
        font.setPixelSize(15);
        const QList<QTextLayout::FormatRange> formats = colourEmojiFormats(text, font);
        QCOMPARE(formats.size(), ranges);
        QCOMPARE(asksForColourEmoji(text), ranges > 0);
        QString repeated;
        for (int i = 0; i < 6; ++i)
            repeated += text + u' ';
        const auto lines = [&](const QList<QTextLayout::FormatRange>& with, qreal width) {
            QTextLayout layout(repeated, font);
            layout.setFormats(with);
            layout.beginLayout();
            QStringList out;
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(width);
                out << u"%1+%2 %3"_s.arg(line.textStart()).arg(line.textLength()).arg(line.naturalTextWidth(), 0, 'f', 2);
            }
            layout.endLayout();
            return out;
        };
        const QList<QTextLayout::FormatRange> all = colourEmojiFormats(repeated, font);
        for (const qreal width : {90.0, 173.0, 10000.0})
            QCOMPARE(lines(all, width), lines({}, width));
    }

    // Text drawn through a document: a label the user can select (a support message, an
    // order's address, an activity's link), a wrapped one, rich text with a link (a
    // support message with an address in it) and a tooltip (built from plain text); and
    // painted widgets that draw their own label. In the four styles the emoji draw in
    // colour; the document's measure stays that of the text face and a selection gives
    // the text with its selectors.
    void theSelectorDrawsInColourInDocumentsAndPaintedText_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("widget");
        for (const QString& theme : {u"pink"_s, u"purple"_s, u"cream"_s, u"dark"_s})
            for (const QString& widget : {u"selectable"_s, u"selectable wrapped"_s, u"rich with a link"_s, u"tooltip"_s,
                                         u"mode chip"_s, u"step box"_s})
                QTest::addRow("%s %s", qPrintable(widget), qPrintable(theme)) << theme << widget;
    }
    void theSelectorDrawsInColourInDocumentsAndPaintedText()
    {
        QFETCH(QString, theme);
        QFETCH(QString, widget);
        // The application's theme too: a tooltip is a window of its own.
        AppTheme::setApplicationTheme(themeNamed(theme));
        Window w(theme);
        const QString text = u"注意 "_s + warning + u" 天气 "_s + sun;
        QWidget* shown = nullptr;
        if (widget == u"selectable") {
            QLabel* label = plainLabel(text, nullptr, false);
            label->setTextInteractionFlags(Qt::TextSelectableByMouse);
            w.column->addWidget(label, 0, Qt::AlignTop | Qt::AlignLeft);
            w.column->addStretch();
            w.lay();
            auto* document = label->findChild<QTextDocument*>();
            QVERIFY(document);
            const qreal before = document->idealWidth();
            const QImage image = label->grab().toImage();
            QVERIFY2(amberPixels(image) >= 40, qPrintable(u"%1 amber pixels"_s.arg(amberPixels(image))));
            // What was measured is what is drawn; the selection is the text as given.
            QCOMPARE(document->idealWidth(), before);
            label->setSelection(0, int(text.size()));
            QCOMPARE(label->selectedText(), text);
            // A new text takes the colour again.
            label->setText(sun + u"晴"_s);
            QVERIFY(amberPixels(label->grab().toImage()) >= 20);
            return;
        }
        if (widget == u"selectable wrapped") {
            QLabel* label = plainLabel(QString(30, u'雾') + u" "_s + warning + u"晴 "_s + sun, nullptr, true);
            label->setTextInteractionFlags(Qt::TextSelectableByMouse);
            w.column->addWidget(label, 0, Qt::AlignTop);
            w.column->addStretch();
            w.lay();
            const int height = label->heightForWidth(label->width());
            const QImage image = label->grab().toImage();
            QCOMPARE(label->heightForWidth(label->width()), height);
            // The emoji are on the second line, which the label's height holds.
            const int lines = int(std::round(label->height() / QFontMetricsF(label->font()).lineSpacing()));
            QCOMPARE(lines, 2);
            QCOMPARE(amberPixels(image, QRect(0, 0, image.width(), image.height() / 2)), 0);
            const QRect lower(0, image.height() / 2, image.width(), image.height() / 2);
            QVERIFY2(amberPixels(image, lower) >= 40, qPrintable(u"%1 amber pixels"_s.arg(amberPixels(image, lower))));
            return;
        }
        if (widget == u"tooltip") {
            auto* target = new QLabel(u"悬停"_s);
            // Markup in outside text stays text: the tooltip is escaped plain text.
            setPlainToolTip(target, text + u" <b>粗</b>"_s);
            w.column->addWidget(target, 0, Qt::AlignTop | Qt::AlignLeft);
            w.column->addStretch();
            w.lay();
            const QPoint at = target->rect().center();
            QHelpEvent help(QEvent::ToolTip, at, target->mapToGlobal(at));
            QCoreApplication::sendEvent(target, &help);
            const auto tip = []() -> QLabel* {
                for (QWidget* top : QApplication::topLevelWidgets())
                    if (top->objectName() == u"qtooltip_label" && top->isVisible())
                        return qobject_cast<QLabel*>(top);
                return nullptr;
            };
            QTRY_VERIFY(tip());
            QLabel* label = tip();
            const auto hide = qScopeGuard([] { QToolTip::hideText(); });
            auto* document = label->findChild<QTextDocument*>();
            QVERIFY(document);
            QVERIFY(document->toPlainText().contains(u"<b>粗</b>"_s));
            const qreal before = document->idealWidth();
            const QImage image = label->grab().toImage();
            QCOMPARE(document->idealWidth(), before);
            QVERIFY2(amberPixels(image) >= 40, qPrintable(u"%1 amber pixels"_s.arg(amberPixels(image))));
            return;
        }
        if (widget == u"rich with a link") {
            // Built as the support chat builds a message with an address: escaped text.
            auto* label = new QLabel;
            label->setTextFormat(Qt::RichText);
            label->setText(u"<span style=\"white-space:pre-wrap;\">"_s + text.toHtmlEscaped()
                           + u" <a href=\"link:0\">https://a.test/&lt;b&gt;</a></span>"_s);
            label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
            w.column->addWidget(label, 0, Qt::AlignTop | Qt::AlignLeft);
            shown = label;
        } else if (widget == u"mode chip") {
            auto* chip = new auth::ModeChip(u"登录"_s + warning + sun);
            chip->apply(true, [] {});
            w.column->addWidget(chip, 0, Qt::AlignTop | Qt::AlignLeft);
            shown = chip;
        } else {
            auto* box = new auth::RegisterStepBox(0, u"资料"_s + warning + sun, u"user"_s);
            box->apply(0);
            w.column->addWidget(box, 0, Qt::AlignTop | Qt::AlignLeft);
            shown = box;
        }
        w.column->addStretch();
        w.lay();
        const QImage image = shown->grab().toImage();
        QVERIFY2(amberPixels(image) >= 40, qPrintable(u"%1 amber pixels"_s.arg(amberPixels(image))));
    }
};

QTEST_MAIN(TestLabelEmoji)
#include "test_label_emoji.moc"
