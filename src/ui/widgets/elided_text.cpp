/*
 * Wraps plain text by hand into a limited number of lines and cuts the last one with an ellipsis
 * when more text follows. breakLines finds the line spans and visibleLines turns them into
 * strings. Both heightForWidth and paintEvent go through visibleLines, so the height asked for and
 * the lines painted agree at the same width. No layout is cached; each query breaks the text
 * again.
 */
#include "widgets/elided_text.h"

#include "theme/colour_emoji_text.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

const QString ellipsis = QStringLiteral("…");

struct LineSpan {
    int start;
    int length;
};

// Breaks the text into lines at the width (explicit line breaks honoured); stops once
// one more line than `limit` is known.
QList<LineSpan> breakLines(const QString& text, const QFont& font, double width, int limit)
{
    QList<LineSpan> lines;
    QString laid = text;
    // QTextLayout breaks at the line separator, not at a newline. The swap is one character for
    // one, so the spans also fit the original text.
    laid.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(laid, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    // With a limit of 2 this collects up to three spans. The third only shows that text is left
    // over, and a long text is not laid out further.
    while (lines.size() <= limit) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(std::max(width, 1.0));
        lines.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    return lines;
}

// A span can include the break that ended its line, which should be neither drawn nor measured.
QString stripBreak(QString line)
{
    while (!line.isEmpty() && (line.back() == QChar::LineSeparator || line.back() == QLatin1Char('\n')))
        line.chop(1);
    return line;
}

} // namespace

ElidedText::ElidedText(const QString& text, int maxLines, QWidget* parent)
    : QWidget(parent), text_(text), maxLines_(std::max(1, maxLines))
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ElidedText::setText(const QString& text)
{
    if (text == text_)
        return;
    text_ = text;
    updateGeometry();
    update();
}

void ElidedText::setMaxLines(int lines)
{
    maxLines_ = std::max(1, lines);
    updateGeometry();
    update();
}

void ElidedText::setColor(const QColor& color)
{
    color_ = color;
    update();
}

bool ElidedText::exceedsLines(const QString& text, const QFont& font, double width, int maxLines)
{
    return breakLines(text, font, width, maxLines).size() > maxLines;
}

bool ElidedText::isTruncated(int width) const { return exceedsLines(text_, font(), width, maxLines_); }

QStringList ElidedText::visibleLines(int width) const
{
    QStringList out;
    if (text_.isEmpty())
        return out;
    const QList<LineSpan> lines = breakLines(text_, font(), width, maxLines_);
    const int shown = int(std::min<qsizetype>(lines.size(), maxLines_));
    for (int i = 0; i < shown; ++i)
        out.append(stripBreak(text_.mid(lines[i].start, lines[i].length)));
    if (lines.size() > maxLines_) {
        // The last shown line takes the rest of the text, cut to fit with the ellipsis.
        QString rest = text_.mid(lines[shown - 1].start);
        rest.replace(QLatin1Char('\n'), QLatin1Char(' '));
        const QFontMetricsF metrics(font());
        QString cut = metrics.elidedText(rest, Qt::ElideRight, std::max(width, 1));
        // Nothing is elided if the joined rest fits: with one line allowed, "a" and "b" on
        // separate lines become "a b". The second pass appends ellipsis characters so that the cut
        // still shows.
        if (!cut.endsWith(ellipsis))
            cut = metrics.elidedText(rest + ellipsis + ellipsis, Qt::ElideRight, std::max(width, 1));
        out[shown - 1] = cut;
    }
    return out;
}

int ElidedText::heightForWidth(int width) const
{
    // Empty text yields no lines but still takes the height of one.
    const int lines = std::max<int>(1, int(visibleLines(width).size()));
    return int(std::ceil(QFontMetricsF(font()).lineSpacing() * lines));
}

QSize ElidedText::sizeHint() const
{
    const QFontMetricsF metrics(font());
    // Only the first line sets the preferred width; longer lines after it wrap, and the height
    // counts them.
    const QString firstLine = text_.section(QLatin1Char('\n'), 0, 0);
    const int width = int(std::ceil(metrics.horizontalAdvance(firstLine))) + 1;
    return QSize(width, heightForWidth(width));
}

QSize ElidedText::minimumSizeHint() const
{
    // Zero width lets a layout shrink the widget freely, since the text is cut to fit.
    return QSize(0, int(std::ceil(QFontMetricsF(font()).lineSpacing())));
}

void ElidedText::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(color_.isValid() ? color_ : palette().color(QPalette::WindowText));
    const QFontMetricsF metrics(font());
    double y = 0;
    for (const QString& line : visibleLines(width())) {
        double x = 0;
        if (alignment_ & (Qt::AlignHCenter | Qt::AlignRight)) {
            const double free = std::max(0.0, width() - metrics.horizontalAdvance(line));
            x = alignment_ & Qt::AlignHCenter ? free / 2 : free;
        }
        drawTextWithColourEmoji(&painter, QPointF(x, y + metrics.ascent()), line);
        y += metrics.lineSpacing();
    }
}

void ElidedText::setAlignment(Qt::Alignment alignment)
{
    // Vertical flags are dropped; painting starts at the top.
    alignment_ = alignment & Qt::AlignHorizontal_Mask;
    update();
}

void ElidedText::changeEvent(QEvent* event)
{
    // A new font moves the line breaks and changes the height.
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
        update();
    }
    QWidget::changeEvent(event);
}

} // namespace korvel
