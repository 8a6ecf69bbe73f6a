/*
 * Builds the message input area of a chat screen: the text field with its buttons, the quote strip
 * above it, the quick-input grid and the reply suggestion widgets. ChatComposer is the centre:
 * setInputs() stores a state, refresh() writes it together with the editor's text and the theme
 * into the child widgets, and updateEditorHeight() then fits the field to the text and reports the
 * height. User actions leave as signals or callbacks, and the composer waits for new inputs
 * instead of changing its own state. Colours come from the theme, with a fallback from its scheme
 * where a palette colour is unset.
 */
#include "screens/chat/chat_composer.h"

#include "app/navigator.h"
#include "screens/chat/chat_background.h"
#include "screens/chat/chat_glyph_button.h"
#include "screens/chat/message_bubble.h"
#include "theme/app_theme.h"
#include "theme/colour_emoji_text.h"
#include "utils/text_utils.h"
#include "widgets/progress_ring.h"
#include "widgets/staggered_reveal.h"
#include "widgets/widget_helpers.h"

#include <QAbstractTextDocumentLayout>
#include <QGuiApplication>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QGraphicsEffect>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStyleHints>
#include <QTextBlock>
#include <QTextDocument>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

// Draws a widget faded and scaled about its centre by one progress value: the opacity is
// the progress (held within 0 and 1), the scale the progress itself, so a curve that
// overshoots grows the widget a little past its size before it settles.
class ScaleFadeEffect final : public QGraphicsEffect {
public:
    explicit ScaleFadeEffect(QObject* parent = nullptr) : QGraphicsEffect(parent) {}

    // Holds the raw curve value, which may run above 1; draw() limits it separately for opacity
    // and for scale. The update() asks for the repaint that makes the new value visible.
    void setProgress(double progress)
    {
        progress_ = progress;
        update();
    }
    double progress() const { return progress_; }

    // Adds 15 % on each side, so a widget 100 wide gets 130 to draw in and a scale of up to 1.3
    // about the centre stays unclipped.
    QRectF boundingRectFor(const QRectF& rect) const override
    {
        // Room for the overshoot.
        return rect.adjusted(-rect.width() * 0.15, -rect.height() * 0.15, rect.width() * 0.15,
                             rect.height() * 0.15);
    }

protected:
    void draw(QPainter* painter) override
    {
        // The offset receives the pixmap's top left corner in the widget's own coordinates. NoPad
        // keeps the pixmap to the source itself, without the extra room of boundingRectFor(), so
        // its centre is the widget's centre.
        QPoint offset;
        const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
        if (pixmap.isNull())
            return;
        // The device-independent size matters on dense screens: a pixmap of 64 pixels at a ratio
        // of 2 covers 32 units, and the raw size would put the centre too far right and down.
        const QPointF centre = QRectF(offset, pixmap.deviceIndependentSize()).center();
        // Held at 0 from below, because a negative scale would draw the widget mirrored.
        const double scale = std::max(0.0, progress_);
        painter->save();
        // Multiplied into the painter's opacity, so a fade already in force is kept. At a progress
        // of 1.1 the widget is drawn at 110 % of its size but at plain full opacity.
        painter->setOpacity(painter->opacity() * std::clamp(progress_, 0.0, 1.0));
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        // Moving to the centre, scaling and moving back keeps the centre in place; scaling alone
        // would pull the widget towards the origin.
        painter->translate(centre);
        painter->scale(scale, scale);
        painter->translate(-centre);
        painter->drawPixmap(offset, pixmap);
        painter->restore();
    }

private:
    // Starts at 1, which draws the widget unchanged until setProgress() is called.
    double progress_ = 1;
};

// A palette colour may be left unset, which shows as an invalid QColor; painting goes on with the
// fallback then.
QColor orElse(const QColor& color, const QColor& fallback)
{
    return color.isValid() ? color : fallback;
}

// Sets size and weight only; the other fields keep the defaults of TextStyle.
TextStyle sized(double size, int weight)
{
    TextStyle style;
    style.size = size;
    style.weight = weight;
    return style;
}

// A suggestion chip or card: the page background under it blurred (sigma 12), the
// surface colour, and a thin dark border, all rounded by 18.
void paintSuggestionSurface(QWidget* surface, QPainter& painter)
{
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    box.addRoundedRect(QRectF(surface->rect()), 18, 18);
    // The backdrop has to be painted before the fill, since the translucent surface colour lies on
    // top of it and lets it show through.
    paintFrostedBackdrop(surface, painter, box, 12);
    painter.setPen(QPen(QColor::fromRgba(0x16000000), 1));
    painter.setBrush(suggestionSurfaceColor(surface));
    // Inset by half the pen's width, so the whole 1 px border falls inside the widget; drawn on
    // the edge itself, its outer half would be clipped.
    painter.drawRoundedRect(QRectF(surface->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
}

// One option button of the quick-input grid.
class QuickInputButton : public QWidget {
public:
    QuickInputButton(int number, const QuickInputOption& option, int inkRadius, QWidget* parent)
        : QWidget(parent), number_(number), option_(option), radius_(inkRadius)
    {
        setObjectName(QStringLiteral("quick-input-option"));
        setAccessibleName(option.label);
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(36);
    }
    // Called on a release inside the button. It may stay empty, so mouseReleaseEvent() tests it
    // first.
    std::function<void()> onClick;
    int number() const { return number_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppTheme& theme = themeOf(this);
        const QColor text = textOf(theme);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // The fill is denser under the pointer. Nothing stores the hover state: enterEvent() and
        // leaveEvent() only ask for a repaint, and underMouse() is read here.
        painter.setBrush(colorAt(orElse(theme.palette.chatPanelSurface, theme.scheme.surfaceContainerHigh),
                                 underMouse() ? 0.7 : 0.45));
        painter.drawRoundedRect(QRectF(rect()), radius_ - 2, radius_ - 2);
        // A box of 20 by 20 centred in the height: with the fixed height of 36 it starts at 8 from
        // the top, matching the 8 on its left.
        const QRectF numberBox(8, (height() - 20) / 2.0, 20, 20);
        painter.setBrush(colorAt(text, 0.15));
        painter.drawRoundedRect(numberBox, 4, 4);
        painter.setPen(text);
        painter.setFont(styleFont(sized(10, 800), 800));
        painter.drawText(numberBox, Qt::AlignCenter, QString::number(number_));
        painter.setFont(styleFont(sized(12, 600), 600));
        // The label starts 6 past the number box (8 + 20 + 6 = 34) and ends 6 before the right
        // edge, because 34 + (width - 40) is width - 6.
        drawTextWithColourEmoji(&painter, QRectF(34, 0, width() - 40, height()), Qt::AlignLeft | Qt::AlignVCenter, option_.label);
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // Counts as a click only if the button is released over the widget, so dragging off it
        // first cancels.
        if (rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint()) && onClick)
            onClick();
    }
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }

private:
    int number_;
    QuickInputOption option_;
    int radius_;
};

// A numbered suggestion card of the compact panel.
class MobileSuggestionCard : public QWidget {
public:
    MobileSuggestionCard(int number, const QString& text, QWidget* parent) : QWidget(parent), number_(number)
    {
        setObjectName(QStringLiteral("mobile-suggestion"));
        setCursor(Qt::PointingHandCursor);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 14, 14, 14);
        row->setSpacing(14);
        auto* numberBox = new QLabel(QString::number(number), this);
        numberBox->setObjectName(QStringLiteral("suggestion-number"));
        numberBox->setFixedSize(34, 34);
        numberBox->setAlignment(Qt::AlignCenter);
        row->addWidget(numberBox, 0, Qt::AlignTop);
        label_ = plainLabel(text, this);
        label_->setObjectName(QStringLiteral("suggestion-text"));
        row->addWidget(label_, 1);
        // The text and number colours are set once here from the parent's theme, while the surface
        // colour is looked up at each paint.
        const AppTheme& theme = themeOf(parent);
        const QColor accent = accentOf(theme);
        styleLabel(label_, sized(16, 600), textOf(theme), 600);
        numberBox->setFont(styleFont(sized(14, 800), 800));
        numberBox->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border: 1px solid %3; border-radius: 8px; }")
                                     .arg(rgba(accent), rgba(colorAt(accent, 0.12)), rgba(colorAt(accent, 0.52))));
    }
    // Set by MobileSuggestionsPanel after construction; mouseReleaseEvent() does nothing while it
    // is empty.
    std::function<void()> onClick;
    QString text() const { return label_->text(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        paintSuggestionSurface(this, painter);
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (rect().contains(event->position().toPoint()) && onClick)
            onClick();
    }

private:
    int number_;
    QLabel* label_;
};

} // namespace

// Each entry holds a label, a template and a flag. A '|' in the template marks where
// insertTemplate() leaves the caret, and the flag is true for exactly those entries without a '|'.
// QuickInputGrid reads the indexes 0 to 11, so the list must keep at least twelve entries, and one
// added past them would not appear there.
const QList<QuickInputOption>& quickInputOptions()
{
    static const QList<QuickInputOption> options = {
        {QStringLiteral("（ ）"), QStringLiteral("（|）"), false},
        {QStringLiteral("旁白:"), QStringLiteral("（旁白：|）"), false},
        {QStringLiteral("OOC:"), QStringLiteral("（OOC：|）"), false},
        {QStringLiteral("内心:"), QStringLiteral("（内心：|）"), false},
        {QStringLiteral("摄像机视角:"), QStringLiteral("（摄像机视角：|）"), false},
        {QStringLiteral("描写画面"), QStringLiteral("（描写当前画面）"), true},
        {QStringLiteral("详细描写"), QStringLiteral("（详细描写）"), true},
        {QStringLiteral("继续"), QStringLiteral("（继续）"), true},
        {QStringLiteral("推进剧情"), QStringLiteral("（推进剧情到下一个场景）"), true},
        {QStringLiteral("时间流逝"), QStringLiteral("（时间流逝——）"), true},
        {QStringLiteral("加快节奏"), QStringLiteral("（加快节奏）"), true},
        {QStringLiteral("\u2764"), QStringLiteral("\u2764"), true},
    };
    return options;
}

// Makes a one-line extract of a message. Trimming comes first, so the result neither starts nor
// ends with a blank, and a text of white space alone gives an empty string.
QString quotePreview(const QString& text)
{
    // Every run of white space (full-width and no-break spaces too) becomes one blank.
    const QString trimmed = trimText(text);
    QString preview;
    preview.reserve(trimmed.size());
    // True while inside a run of white space: only the first character of the run adds a blank, so
    // "a", two line breaks and "b" become "a b".
    bool inSpace = false;
    for (const QChar c : trimmed) {
        if (isTrimSpace(c.unicode())) {
            if (!inSpace)
                preview.append(u' ');
            inSpace = true;
        } else {
            preview.append(c);
            inSpace = false;
        }
    }
    // Measured after the runs are collapsed. Exactly 80 characters stay whole; 81 or more become
    // the first 80 and three dots, 83 in all.
    if (preview.size() > 80)
        preview = preview.left(80) + QStringLiteral("...");
    return preview;
}

// Shared by the desktop chip and the compact card through paintSuggestionSurface(). The low
// opacity of 0.22 is what lets the blurred background show.
QColor suggestionSurfaceColor(const QWidget* widget)
{
    const AppTheme& theme = themeOf(widget);
    return colorAt(orElse(theme.palette.chatPanelSurface, theme.scheme.surfaceContainerHigh), 0.22);
}

// QuotedMessagePreview

QuotedMessagePreview::QuotedMessagePreview(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("quote-strip"));
    auto* row = new QHBoxLayout(this);
    // The left margin leaves room for the accent bar that paintEvent() draws: 12 to the bar, 3 for
    // the bar, 10 to the text. Change the two together.
    row->setContentsMargins(12 + 3 + 10, 8, 8, 8);
    row->setSpacing(6);
    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    heading_ = plainLabel({}, this, false);
    heading_->setObjectName(QStringLiteral("quote-heading"));
    preview_ = plainLabel({}, this, false);
    preview_->setObjectName(QStringLiteral("quote-preview"));
    preview_->setMinimumWidth(0);
    // With the Ignored policy the width of the text doesn't count in the layout, so a long quote
    // can't widen the strip; setQuote() elides it to the width it is given.
    preview_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(heading_);
    column->addWidget(preview_);
    row->addLayout(column, 1);
    close_ = new GlyphButton(chatglyph::close, 18, 32, QStringLiteral("取消引用"), this);
    close_->setObjectName(QStringLiteral("quote-close"));
    row->addWidget(close_, 0, Qt::AlignVCenter);
    // The strip doesn't hide itself. ChatComposer passes the signal on as quoteClosed, and the
    // strip goes when new inputs arrive without a quote.
    connect(close_, &QToolButton::clicked, this, &QuotedMessagePreview::closeRequested);
}

// Shows a quote and fits its text to the present width. The elided text isn't recomputed by the
// label itself, so ChatComposer::resizeEvent() calls this again with the same quote whenever the
// composer changes size.
void QuotedMessagePreview::setQuote(const QuotedMessage& quote)
{
    quote_ = quote;
    const AppTheme& theme = themeOf(this);
    // heading() reads quote_, so the quote has to be stored before this line.
    heading_->setText(heading());
    styleLabel(heading_, sized(12, 400), accentOf(theme));
    // The label's font must be set before the text is elided, because the metrics below are taken
    // from it.
    styleLabel(preview_, sized(12, 700), mutedOf(theme), 700);
    // Before the first layout the label may have next to no width; 40 is the least width the text
    // is elided to.
    const int available = std::max(40, preview_->width());
    preview_->setText(QFontMetrics(preview_->font()).elidedText(quote.preview, Qt::ElideRight, available));
    setPlainToolTip(preview_, quote.preview);
    update();
}

QString QuotedMessagePreview::heading() const
{
    return quote_.isUser ? QStringLiteral("引用你的消息") : QStringLiteral("引用 AI 回复");
}

// Gives the full preview as it was set, not the elided text that the label shows.
QString QuotedMessagePreview::previewText() const
{
    return quote_.preview;
}

void QuotedMessagePreview::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = themeOf(this);
    const AppPalette& p = theme.palette;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor border = p.isMinimal ? colorAt(p.selectionBorder, 0.72) : orElse(p.border, theme.dividerColor);
    painter.setPen(QPen(border, 1));
    painter.setBrush(colorAt(orElse(p.chatPanelSurface, theme.scheme.surfaceContainerHigh), p.secondaryCardOpacity));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    painter.setPen(Qt::NoPen);
    painter.setBrush(accentOf(theme));
    // The accent bar sits in the left margin reserved by the constructor and is centred in the
    // height: a strip of 54 has it from 10 to 44.
    painter.drawRoundedRect(QRectF(12, (height() - 34) / 2.0, 3, 34), 1.5, 1.5);
}

// NovelModeGlyph

NovelModeGlyph::NovelModeGlyph(bool running, int size, QWidget* parent) : QWidget(parent), running_(running)
{
    setFixedSize(size, size);
    // The glyph lies on top of its button, so it lets mouse events through; otherwise it would
    // take the clicks meant for the button.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Running shows the two bars of a pause sign, stopped the triangle of a play sign: the glyph shows
// what a click will do, not the present state.
void NovelModeGlyph::setRunning(bool running)
{
    running_ = running;
    update();
}

void NovelModeGlyph::setColor(const QColor& color)
{
    color_ = color;
    update();
}

void NovelModeGlyph::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    // Every measure is a fraction of the widget's size, so the glyph scales with it. The bars span
    // 0.22 to 0.44 and 0.56 to 0.78 of the width, which leaves equal space at both sides.
    const double w = width();
    const double h = height();
    if (running_) {
        painter.drawRoundedRect(QRectF(0.22 * w, 0.14 * h, 0.22 * w, 0.72 * h), 0.08 * w, 0.08 * w);
        painter.drawRoundedRect(QRectF(0.56 * w, 0.14 * h, 0.22 * w, 0.72 * h), 0.08 * w, 0.08 * w);
    } else {
        QPainterPath path;
        path.moveTo(0.26 * w, 0.18 * h);
        path.lineTo(0.78 * w, 0.5 * h);
        path.lineTo(0.26 * w, 0.82 * h);
        path.closeSubpath();
        painter.drawPath(path);
    }
}

// ComposerField

ComposerField::ComposerField(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("composer-field"));
}

// Takes the three states that decide how the frame is painted. It enables or disables nothing:
// refresh() does that on the editor, and the focus events in ChatComposer::eventFilter() call this
// directly because only the frame changes.
void ComposerField::setLook(bool compact, bool focused, bool enabled)
{
    compact_ = compact;
    focused_ = focused;
    enabled_ = enabled;
    update();
}

void ComposerField::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = themeOf(this);
    const AppPalette& p = theme.palette;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Frosted: the page background under the field, blurred (sigma 18), below the fill.
    QPainterPath box;
    box.addRoundedRect(QRectF(rect()), 18, 18);
    paintFrostedBackdrop(this, painter, box, 18);
    const QColor surface = orElse(p.dialogSurface, theme.scheme.surface);
    painter.setBrush(colorAt(surface, compact_ ? 0.34 : p.secondaryCardOpacity));
    const QColor border = orElse(p.border, theme.dividerColor);
    // Disabled is tested before focus, so a disabled field never gets the accent border, even if
    // the editor still holds the focus.
    QPen pen(border, 1);
    if (!enabled_)
        pen = QPen(colorAt(border, 0.6), 1);
    else if (focused_)
        pen = QPen(accentOf(theme), 1.2);
    painter.setPen(pen);
    // The inset of 0.6 is half of the widest pen, 1.2, so the border stays inside the widget in
    // each state and doesn't shift when the focus changes.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.6, 0.6, -0.6, -0.6), 18, 18);
}

// ChatComposer

ChatComposer::ChatComposer(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("chat-composer"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(16, 12, 16, 10);
    column_->setSpacing(8);
    quoteStrip_ = new QuotedMessagePreview(this);
    quoteStrip_->hide();
    connect(quoteStrip_, &QuotedMessagePreview::closeRequested, this, &ChatComposer::quoteClosed);
    column_->addWidget(quoteStrip_);

    field_ = new ComposerField(this);
    auto* row = new QHBoxLayout(field_);
    row->setContentsMargins(4, 0, 4, 0);
    row->setSpacing(0);
    // Holds the lightbulb, its loading ring and the novel mode button. Its width isn't left to the
    // layout: refresh() fixes it from the number of buttons in use.
    leading_ = new QWidget(field_);
    leading_->setObjectName(QStringLiteral("composer-leading"));
    auto* leadingRow = new QHBoxLayout(leading_);
    leadingRow->setContentsMargins(4, 0, 0, 0);
    leadingRow->setSpacing(0);
    suggestion_ = new GlyphButton(chatglyph::lightbulb, 20, 32, QStringLiteral("生成回复提示"), leading_);
    suggestion_->setObjectName(QStringLiteral("suggestion-lightbulb"));
    suggestionSpinner_ = new ProgressRing(2.2, leading_);
    suggestionSpinner_->setObjectName(QStringLiteral("suggestion-loading"));
    suggestionSpinner_->hide();
    novel_ = new GlyphButton(0, 18, 32, QStringLiteral("开启小说模式"), leading_);
    novel_->setObjectName(QStringLiteral("novel-mode-play"));
    // A child of the button but in no layout, so refresh() has to size and centre it by hand.
    novelGlyph_ = new NovelModeGlyph(false, 18, novel_);
    leadingRow->addWidget(suggestion_);
    leadingRow->addWidget(suggestionSpinner_);
    leadingRow->addWidget(novel_);
    leadingRow->addStretch();
    row->addWidget(leading_, 0, Qt::AlignVCenter);

    editor_ = new QPlainTextEdit(field_);
    editor_->setObjectName(QStringLiteral("composer-editor"));
    editor_->setFrameShape(QFrame::NoFrame);
    editor_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    editor_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editor_->setTabChangesFocus(true);
    editor_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; border: none; padding: 0; }"));
    // Without the document margin the viewport's width is the width the text wraps at, which
    // updateEditorHeight() relies on.
    editor_->document()->setDocumentMargin(0);
    editor_->setContentsMargins(0, 0, 0, 0);
    // Routes the editor's keys, focus changes, input method events and resizes through
    // eventFilter() before the editor handles them.
    editor_->installEventFilter(this);
    row->addWidget(editor_, 1, Qt::AlignVCenter);

    trailing_ = new QWidget(field_);
    trailing_->setObjectName(QStringLiteral("composer-trailing"));
    auto* trailingRow = new QHBoxLayout(trailing_);
    trailingRow->setContentsMargins(0, 0, 0, 0);
    trailingRow->setSpacing(8);
    trailingRow->addStretch();
    quickInput_ = new GlyphButton(chatglyph::quickInput, 18, 32, QStringLiteral("快捷输入"), trailing_);
    quickInput_->setObjectName(QStringLiteral("quick-input"));
    send_ = new GlyphButton(chatglyph::send, 18, 32, QStringLiteral("发送"), trailing_);
    send_->setObjectName(QStringLiteral("composer-send"));
    trailingRow->addWidget(quickInput_);
    trailingRow->addWidget(send_);
    trailingRow->addSpacing(4);
    row->addWidget(trailing_, 0, Qt::AlignVCenter);
    column_->addWidget(field_);

    connect(send_, &QToolButton::clicked, this, [this] {
        // Started before the signal, since a receiver may clear the text at once. That hides the
        // send button and moves the quick-input button, and eventFilter() needs the time of the
        // send from then on.
        sentAt_.start();
        emit sendRequested();
    });
    // Lets eventFilter() drop a press that comes straight after a click on send.
    quickInput_->installEventFilter(this);
    connect(quickInput_, &QToolButton::clicked, this, &ChatComposer::quickInputRequested);
    connect(suggestion_, &QToolButton::clicked, this, &ChatComposer::suggestionsRequested);
    connect(novel_, &QToolButton::clicked, this, &ChatComposer::novelModeToggled);
    // The send button and the height follow the text. The signal goes out last, so a receiver
    // finds the composer already brought up to date.
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
        refresh();
        updateEditorHeight();
        emit textChanged();
    });
    // The field's text and hint colours, font and button glyphs are the theme's: a new
    // theme repaints them (after the event, never from inside it).
    followThemeChanges(this, [this] {
        refresh();
        updateEditorHeight();
    });
    built_ = true;
    refresh();
    updateEditorHeight();
}

// Takes a whole new state. Equal inputs return early, so a caller may pass them as often as it
// likes without restyling the widgets; text and theme changes don't depend on this path, as they
// have their own calls to refresh().
void ChatComposer::setInputs(const Inputs& inputs)
{
    if (inputs == inputs_ && built_ && lastHeight_ >= 0)
        return;
    inputs_ = inputs;
    refresh();
    updateEditorHeight();
}

QString ChatComposer::text() const
{
    return editor_->toPlainText();
}

// Setting the text puts the caret at the start, so it is moved to the end, ready for typing on.
// The change runs through the editor's textChanged handler, which refreshes the buttons and the
// height.
void ChatComposer::setText(const QString& text)
{
    editor_->setPlainText(text);
    QTextCursor cursor = editor_->textCursor();
    cursor.movePosition(QTextCursor::End);
    editor_->setTextCursor(cursor);
}

// White space alone doesn't count as text, so it doesn't bring up the send button.
bool ChatComposer::hasText() const
{
    return !isBlank(text());
}

QString ChatComposer::hintText() const
{
    if (inputs_.compact)
        return QStringLiteral("输入消息");
    return inputs_.suggestionsOn ? QStringLiteral("输入内容，点击灯泡可优化内容。") : QStringLiteral("输入内容");
}

// Puts a template in at the caret and sets the caret where its '|' stood, dropping the bar. With
// the text "ab", the caret at 1 and the template "（旁白：|）", the text becomes "a（旁白：）b" with the
// caret at 1 + 4 = 5, before the closing bracket. A selection isn't replaced, only the caret's
// position counts.
void ChatComposer::insertTemplate(const QString& templateText)
{
    QTextCursor cursor = editor_->textCursor();
    const QString old = text();
    const int caret = std::clamp(cursor.position(), 0, int(old.size()));
    const qsizetype bar = templateText.indexOf(u'|');
    // Without a bar the whole template counts as the part before the caret, so the caret lands
    // after it.
    const QString before = bar < 0 ? templateText : templateText.left(bar);
    const QString after = bar < 0 ? QString() : templateText.mid(bar + 1);
    editor_->setPlainText(old.left(caret) + before + after + old.mid(caret));
    // The caret can only be placed after the new text is in, because replacing the text resets it.
    cursor = editor_->textCursor();
    cursor.setPosition(caret + int(before.size()));
    editor_->setTextCursor(cursor);
    editor_->setFocus();
}

// Brings the child widgets in line with inputs_, the editor's text and the theme. It may run at
// any time, as repeated calls set the same values; only a change in the loading state or in having
// text starts an animation. It sets the editor's font, so the callers run updateEditorHeight()
// after it, not before.
void ChatComposer::refresh()
{
    const AppTheme& theme = themeOf(this);
    const bool compact = inputs_.compact;
    const int buttonSize = compact ? 36 : 32;
    const bool text = hasText();
    // The bottom inset counts only in the compact layout and never takes the margin below 10: an
    // inset of 34 gives 34, an inset of 0 gives 10.
    column_->setContentsMargins(16, 12, 16, compact ? std::max(inputs_.bottomInset, 10) : 10);

    quoteStrip_->setVisible(inputs_.quote.has_value());
    if (inputs_.quote)
        quoteStrip_->setQuote(*inputs_.quote);

    editor_->setEnabled(!inputs_.selectionMode);
    editor_->setPlaceholderText(hintText());
    editor_->setFont(styleFont(theme.textTheme.bodyLarge));
    QPalette pal = editor_->palette();
    pal.setColor(QPalette::Text, textOf(theme));
    pal.setColor(QPalette::PlaceholderText, mutedOf(theme));
    editor_->setPalette(pal);
    field_->setLook(compact, editor_->hasFocus(), !inputs_.selectionMode);
    // The same two heights stand in updateEditorHeight(); the side areas and the field have to
    // agree on them.
    const int minHeight = compact ? 52 : 40;

    // The lightbulb and its loading ring count as one, since they replace each other. Two buttons
    // in the compact layout take 2 * 36 + 10 = 82.
    const int leadingCount = (inputs_.suggestionsOn ? 1 : 0) + (inputs_.novelModeOn ? 1 : 0);
    leading_->setVisible(leadingCount > 0);
    leading_->setFixedSize(leadingCount > 0 ? leadingCount * buttonSize + 10 : 0, minHeight);
    const QColor accent = accentOf(theme);
    for (GlyphButton* button : {suggestion_, novel_, quickInput_, send_})
        button->setFixedSize(buttonSize, buttonSize);
    suggestion_->setVisible(inputs_.suggestionsOn && !inputs_.suggestionsLoading);
    suggestionSpinner_->setVisible(inputs_.suggestionsOn && inputs_.suggestionsLoading);
    // The remembered state is empty on the first call, so the first showing isn't animated, and
    // neither is a change while the composer is hidden.
    if (shownSuggestionsLoading_ && *shownSuggestionsLoading_ != inputs_.suggestionsLoading && isVisible()) {
        // The incoming child fades and grows in from its centre over 180 ms (overshooting
        // a little).
        QWidget* incoming = inputs_.suggestionsLoading ? static_cast<QWidget*>(suggestionSpinner_) : suggestion_;
        if (suggestionSwitch_)
            suggestionSwitch_->stop();
        auto* effect = new ScaleFadeEffect(incoming);
        // Set to 0 before the effect is attached, so the widget isn't painted once at full size
        // ahead of the first step.
        effect->setProgress(0);
        incoming->setGraphicsEffect(effect);
        auto* animation = new QVariantAnimation(this);
        animation->setDuration(180);
        animation->setStartValue(0.0);
        animation->setEndValue(1.0);
        animation->setEasingCurve(QEasingCurve::OutBack);
        QPointer<QWidget> target(incoming);
        // The widget owns its effect and deletes it when another is set. Comparing the pointer
        // first means that an animation whose effect has been replaced leaves the newer one alone
        // and doesn't touch a deleted object.
        connect(animation, &QVariantAnimation::valueChanged, this, [target, effect](const QVariant& value) {
            if (target && target->graphicsEffect() == effect)
                effect->setProgress(value.toDouble());
        });
        connect(animation, &QVariantAnimation::finished, this, [target, effect] {
            // Taking the effect off at the end lets the widget paint directly again, without the
            // detour through a pixmap.
            if (target && target->graphicsEffect() == effect)
                target->setGraphicsEffect(nullptr);
        });
        suggestionSwitch_ = animation;
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    }
    // Stored only after the comparison above, which needs the state shown before this call.
    shownSuggestionsLoading_ = inputs_.suggestionsLoading;
    suggestionSpinner_->setFixedSize(compact ? 20 : 18, compact ? 20 : 18);
    suggestionSpinner_->setColor(accent);
    suggestion_->setEnabled(!inputs_.selectionMode && !inputs_.suggestionsLoading);
    suggestion_->setColor(accent);
    // In selection mode the lightbulb keeps its accent colour though it is disabled, unlike the
    // send button, which turns to the muted colour.
    suggestion_->setDisabledColor(inputs_.selectionMode ? accent : colorAt(mutedOf(theme), 0.82));

    novel_->setVisible(inputs_.novelModeOn);
    // The object name follows the state, so a lookup by name has to use the one for the present
    // state.
    novel_->setObjectName(inputs_.novelModeRunning ? QStringLiteral("novel-mode-pause")
                                                   : QStringLiteral("novel-mode-play"));
    novel_->setToolTip(inputs_.novelModeRunning ? QStringLiteral("暂停小说模式") : QStringLiteral("开启小说模式"));
    novelGlyph_->setRunning(inputs_.novelModeRunning);
    novelGlyph_->setFixedSize(compact ? 20 : 18, compact ? 20 : 18);
    // Centred by hand after both sizes are set: (32 - 18) / 2 = 7 in the wide layout, (36 - 20) /
    // 2 = 8 in the compact one.
    novelGlyph_->move((buttonSize - novelGlyph_->width()) / 2, (buttonSize - novelGlyph_->height()) / 2);
    novelGlyph_->setColor(accent);

    const bool trailingShown = inputs_.quickInputOn || text;
    trailing_->setVisible(trailingShown);
    // The 8 is the row's spacing and the 4 the gap at its end, as set in the constructor. With
    // both buttons at 32 this gives 40 + 36 = 76; a change to either spacing belongs here too.
    const int trailingWidth = (inputs_.quickInputOn ? buttonSize + 8 : 0) + (text ? buttonSize + 4 : 0);
    trailing_->setFixedSize(trailingShown ? trailingWidth : 0, minHeight);
    quickInput_->setVisible(inputs_.quickInputOn);
    quickInput_->setColor(accent);
    // Read before setVisible() changes the answer. isHidden() tells whether the button itself was
    // hidden, so a composer that is merely off screen doesn't count as the button coming back.
    const bool sendComesBack = text && send_->isHidden();
    send_->setVisible(text);
    if (sendComesBack) {
        // It slides in from 35 % of its size to the left, fading in from 0.8425.
        delete sendSlide_;
        auto* slide = new QVariantAnimation(this);
        slide->setObjectName(QStringLiteral("composer-send-animated"));
        slide->setStartValue(-0.35);
        slide->setEndValue(0.0);
        slide->setDuration(220);
        slide->setEasingCurve(QEasingCurve::OutCubic);
        connect(slide, &QVariantAnimation::valueChanged, send_,
                [button = send_](const QVariant& value) { button->setSlide(value.toDouble()); });
        // Puts the button at its starting place at once, so it doesn't show at rest before the
        // slide begins.
        send_->setSlide(-0.35);
        sendSlide_ = slide;
        slide->start(QAbstractAnimation::DeleteWhenStopped);
    } else if (!text && sendSlide_) {
        // The text went away during the slide: the offset is reset, so that the button isn't left
        // displaced halfway.
        sendSlide_->stop();
        send_->setSlide(0);
    }
    send_->setEnabled(!inputs_.selectionMode);
    send_->setColor(accent);
    send_->setDisabledColor(colorAt(mutedOf(theme), 0.82));
}

// Sizes the editor to between one and five lines by estimating the wrapped lines from the text's
// width, then grows the field around it. It depends on the font that refresh() sets and on the
// viewport's width, so it runs after each of these changes.
void ChatComposer::updateEditorHeight()
{
    const QFontMetrics metrics(editor_->font());
    int lines = 0;
    // Before the first layout the viewport may be very narrow; the floor of 40 avoids a division
    // by zero and absurd line counts.
    const int width = std::max(40, editor_->viewport()->width());
    for (QTextBlock block = editor_->document()->begin(); block.isValid(); block = block.next()) {
        const int advance = metrics.horizontalAdvance(block.text());
        // A block is the text between two line breaks. At a width of 300, one that measures 650
        // counts as 3 lines, and an empty one still counts as 1.
        lines += std::max(1, int(std::ceil(double(advance) / width)));
    }
    // Past five lines the editor stops growing and scrolls.
    lines = std::clamp(lines, 1, 5);
    const int minHeight = inputs_.compact ? 52 : 40;
    const int editorHeight = lines * metrics.lineSpacing() + 8;
    editor_->setFixedHeight(editorHeight);
    // Works out at 18 more than the editor. Four lines at a spacing of 24 give an editor of 104
    // and a field of 122; one line gives 32 and 50, which the compact minimum of 52 then
    // overrides.
    field_->setMinimumHeight(std::max(minHeight, editorHeight + 13 * 2 - 8));
    const int total = sizeHint().height();
    // lastHeight_ is shared with resizeEvent(), so a height already reported by one isn't sent
    // again by the other.
    if (total != lastHeight_) {
        lastHeight_ = total;
        emit heightChanged(total);
    }
}

bool ChatComposer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == quickInput_) {
        // A send hides the send button and the quick-input button moves under the
        // pointer: a press within a double click's time of the send is its second click.
        const bool press = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick;
        // Returning true swallows the press, so the button never goes down and its release makes
        // no click. With an interval of 400 ms, a press 150 ms after the send is dropped and one
        // after 500 ms works. Other events pass, and before the first click on send the timer
        // isn't valid.
        return press && sentAt_.isValid() && sentAt_.elapsed() < QGuiApplication::styleHints()->mouseDoubleClickInterval();
    }
    if (watched != editor_)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::InputMethod: {
        auto* ime = static_cast<QInputMethodEvent*>(event);
        // Only a copy is kept, for the Enter key below; the event still goes on to the editor.
        preedit_ = ime->preeditString();
        break;
    }
    case QEvent::FocusIn:
    case QEvent::FocusOut:
        field_->setLook(inputs_.compact, event->type() == QEvent::FocusIn, !inputs_.selectionMode);
        break;
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            break;
        if (key->modifiers() & Qt::ShiftModifier)
            break; // the field breaks the line
        // Tested on the press and ahead of sending, so that the Enter which ends a composition
        // doesn't also send a half-written message.
        if (event->type() == QEvent::KeyPress && isComposing()) {
            // Enter while an input method composes commits the composition; it sends nothing.
            QInputMethodEvent commit;
            // The commit takes its copy before preedit_ is cleared; the other way round the
            // composed text would be lost. sendEvent() delivers at once, so the event may live on
            // the stack.
            commit.setCommitString(preedit_);
            preedit_.clear();
            QCoreApplication::sendEvent(editor_, &commit);
            return true;
        }
        // Holding the key down sends once, as the repeated presses are skipped. The signal carries
        // no text and is emitted for blank text as well, so the receiver has to look at the text
        // itself.
        if (event->type() == QEvent::KeyPress && !key->isAutoRepeat())
            emit sendRequested();
        // Both press and release are swallowed, repeats included, so the editor never adds a line
        // break for a plain Enter.
        return true;
    }
    case QEvent::Resize:
        // A new width changes where the text wraps. Setting the height can itself resize the
        // editor and lead back here, but the same width gives the same height, so it settles.
        updateEditorHeight();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

// The quote is elided to a width, so it is set again for the new one. The real height is reported
// here, whereas updateEditorHeight() reports the wanted one from the size hint.
void ChatComposer::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (inputs_.quote)
        quoteStrip_->setQuote(*inputs_.quote);
    const int total = height();
    if (total != lastHeight_) {
        lastHeight_ = total;
        emit heightChanged(total);
    }
}

// QuickInputGrid

QuickInputGrid::QuickInputGrid(bool dialog, QWidget* parent) : QWidget(parent), dialog_(dialog)
{
    setObjectName(dialog ? QStringLiteral("quick-input-dialog") : QStringLiteral("quick-input-panel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(dialog ? 20 : 12, dialog ? 18 : 12, dialog ? 20 : 12, dialog ? 18 : 12);
    column->setSpacing(10);
    auto* title = plainLabel(QStringLiteral("快捷输入"), this, false);
    title->setObjectName(QStringLiteral("quick-input-title"));
    const AppTheme& theme = themeOf(parent);
    styleLabel(title, sized(dialog ? 15 : 13, 700), textOf(theme), 700);
    column->addWidget(title);
    auto* grid = new QHBoxLayout;
    grid->setSpacing(dialog ? 10 : 8);
    const QList<QuickInputOption>& options = quickInputOptions();
    for (int half = 0; half < 2; ++half) {
        auto* side = new QVBoxLayout;
        side->setSpacing(dialog ? 6 : 4);
        for (int i = half * 6; i < half * 6 + 6; ++i) {
            auto* button = new QuickInputButton(i + 1, options.at(i), dialog ? 10 : 8, this);
            const QuickInputOption option = options.at(i);
            // The option is captured by value, so the callback doesn't depend on the loop's
            // variables.
            button->onClick = [this, option] { emit chosen(option); };
            side->addWidget(button);
            buttons_.append(button);
        }
        side->addStretch();
        grid->addLayout(side, 1);
    }
    column->addLayout(grid);
    if (dialog)
        setFixedWidth(360 + 40);
    if (!dialog) {
        auto* shadow = new QGraphicsDropShadowEffect(this);
        shadow->setColor(QColor(0, 0, 0, 31));
        shadow->setOffset(0, -2);
        shadow->setBlurRadius(8);
        setGraphicsEffect(shadow);
    }
}

void QuickInputGrid::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = themeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(dialog_ ? orElse(theme.palette.dialogSurface, theme.scheme.surface)
                             : orElse(theme.palette.softSurface, theme.scheme.surface));
    painter.drawRoundedRect(QRectF(rect()), dialog_ ? 24 : 14, dialog_ ? 24 : 14);
}

// Shows the grid as a dialog and hands the result to done: the chosen option, or nothing if the
// dialog finished without a choice. Without a navigator done is called at once with nothing, so
// the caller gets an answer in that case too. An empty done is allowed.
void showQuickInputDialog(Navigator* navigator, std::function<void(std::optional<QuickInputOption>)> done)
{
    if (!navigator) {
        if (done)
            done(std::nullopt);
        return;
    }
    auto* grid = new QuickInputGrid(true, navigator);
    DialogRoute* route = navigator->showDialog(grid);
    // Both handlers below share this value and keep it alive after the function has returned.
    auto chosen = std::make_shared<std::optional<QuickInputOption>>();
    QObject::connect(grid, &QuickInputGrid::chosen, route, [navigator, route, chosen](const QuickInputOption& option) {
        *chosen = option;
        // The choice is stored before the dialog is closed, because the finished handler reads it
        // and may run during the close.
        navigator->closeDialog(route, option.label);
    });
    QObject::connect(route, &DialogRoute::finished, route, [chosen, done](const QVariant&) {
        if (done)
            done(*chosen);
    });
}

// DesktopSuggestionChip

DesktopSuggestionChip::DesktopSuggestionChip(const QString& text, QWidget* parent) : QWidget(parent), text_(text)
{
    setObjectName(QStringLiteral("desktop-suggestion"));
    setCursor(Qt::PointingHandCursor);
    setPlainToolTip(this, text);
}

// Measures the text wrapped at 280 and adds the padding. A text of 200 by 17 gives 228 by 35; two
// lines of 17 would give 52 and are held at 38. The font here must stay the one used in
// paintEvent(), or the measure won't fit what is drawn.
QSize DesktopSuggestionChip::sizeHint() const
{
    const QFontMetrics metrics(styleFont(sized(13, 700), 700));
    const QRect bounds = metrics.boundingRect(QRect(0, 0, 280, 1000), Qt::TextWordWrap, text_);
    return {bounds.width() + 28, std::min(38, bounds.height() + 18)};
}

void DesktopSuggestionChip::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = themeOf(this);
    QPainter painter(this);
    paintSuggestionSurface(this, painter);
    painter.setPen(textOf(theme));
    painter.setFont(styleFont(sized(13, 700), 700));
    // The 14 at each side are the 28 that sizeHint() adds to the width.
    drawTextWithColourEmoji(&painter, rect().adjusted(14, 2, -14, -2), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap, text_);
}

void DesktopSuggestionChip::mouseReleaseEvent(QMouseEvent* event)
{
    if (rect().contains(event->position().toPoint()))
        emit tapped();
}

// MobileSuggestionsPanel

MobileSuggestionsPanel::MobileSuggestionsPanel(const QStringList& suggestions, int screenHeight, QWidget* parent)
    : QWidget(parent), suggestions_(suggestions)
{
    setObjectName(QStringLiteral("mobile-suggestions"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 10, 16, 0);
    column->setSpacing(10);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    // Created without a parent; the scroll area takes ownership in setWidget().
    auto* list = new QWidget;
    auto* listColumn = new QVBoxLayout(list);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(10);
    for (qsizetype i = 0; i < suggestions.size(); ++i) {
        auto* card = new MobileSuggestionCard(int(i) + 1, suggestions.at(i), this);
        const QString text = suggestions.at(i);
        // Each card carries its own copy of the text, so a tap reports exactly the suggestion that
        // the card was built from.
        card->onClick = [this, text] { emit selected(text); };
        auto* reveal = new StaggeredReveal(card, int(55 * i), 240, QPointF(0, 0.08));
        reveal->setObjectName(QStringLiteral("mobile-suggestion-%1-%2").arg(i).arg(text));
        listColumn->addWidget(reveal);
        cards_.append(card);
    }
    scroll_->setWidget(list);
    // The list may take half the screen's height, held between 240 and 480: a height of 800 gives
    // 400, 400 gives 240 and 1200 gives 480.
    const int bound = std::clamp(int(0.5 * screenHeight), 240, 480);
    list->adjustSize();
    // A list shorter than the bound gets just its own height, and a longer one scrolls. The floor
    // of 1 keeps the height positive when there are no suggestions.
    scroll_->setFixedHeight(std::min(bound, std::max(1, list->sizeHint().height())));
    column->addWidget(scroll_);
    close_ = new GlyphButton(chatglyph::close, 24, 36, QStringLiteral("关闭回复提示"), this);
    close_->setObjectName(QStringLiteral("suggestions-close"));
    connect(close_, &QToolButton::clicked, this, &MobileSuggestionsPanel::closeRequested);
    column->addWidget(close_, 0, Qt::AlignHCenter);
}

} // namespace korvel
