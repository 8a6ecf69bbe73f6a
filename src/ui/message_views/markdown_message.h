#pragma once

// The one widget through which a chat text is drawn: message bubbles, the opening card,
// announcement and notification cards and the character description. The text is parsed
// through the shared block cache and drawn as one painted tree of block views; the widget
// answers heightForWidth exactly, and the same height is available without a widget.

#include "markdown/message_document.h"
#include "markdown/streamed_text.h"
#include "message_views/markdown_blocks.h"
#include "message_views/message_view_nodes.h"
#include "services/image_loader.h"
#include "theme/app_theme.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace korvel {

// Requests a message picture from the loader. Every picture of a message goes through
// here, so a change of the loader's interface touches one line. Dropping the handle (the
// picture's view went away) withdraws the request.
[[nodiscard]] ImageRequest requestMessageImage(ImageLoader& loader, const QUrl& url, QSize maxSize,
                                               ImageLoader::Callback callback);

class MarkdownMessage : public QWidget {
    Q_OBJECT
public:
    using OptionHandler = std::function<void(const ActionOption&)>;

    static constexpr int blockGap = 10;

    MarkdownMessage(const QString& text, bool isUser, bool isStreaming, const TextStyle& style,
                    OptionHandler onActionOption = {}, QWidget* parent = nullptr);
    ~MarkdownMessage() override;

    // A new text (a streaming tick, the finished reply). The views of the leading blocks
    // the new text leaves unchanged are kept with their layout; only the blocks after
    // them are built and laid out again.
    void setText(const QString& text, bool isStreaming);
    // The same for a text still arriving, given as the received text and the shown length,
    // with how it relates to the text shown now: a tick that extends it compares and
    // copies no text (the parse walks what was added).
    void setStreamedText(const StreamedText& text, TextChange change, bool isStreaming);

    // The in-place update a StreamingTextReveal uses when its view is a MarkdownMessage:
    // gives the message the visible text; false when the view is something else.
    static bool updateRevealedView(QWidget* view, const StreamedText& visible, TextChange change,
                                   bool isStreaming);

    // The text shown (a copy of the prefix while only part of the received text is).
    QString text() const { return text_.toString(); }
    const StreamedText& streamedText() const { return text_; }
    bool isUser() const { return isUser_; }
    bool isStreaming() const { return isStreaming_; }
    const TextStyle& style() const { return style_; }

    // The block surface and block accent resolved from the theme for this message.
    static QColor blockSurface(const AppTheme& theme, bool isUser);
    static QColor blockAccent(const AppTheme& theme, bool isUser);

    // The height the message takes at a width without building a widget (for lists that
    // measure messages they have not built). Equal to heightForWidth of a widget with the
    // same text, style, theme and narrow flag.
    static int measureHeight(const QString& text, bool isUser, const TextStyle& style, const AppTheme& theme,
                             bool narrow, int width);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The painted tree (built on demand) laid out at the current width.
    msgview::ViewNode* rootNode();
    // How many times the tree was laid out for a new width or content.
    int layoutCount() const { return layoutCount_; }
    // How many block views (the column's children) were laid out, fresh or again.
    int blockLayoutCount() const { return blockLayoutCount_; }
    // How many characters were put into the documents of its texts, fresh or again.
    qint64 textBuildCount() const { return textBuildCount_; }
    // How many inline nodes of its blocks were turned into spans, fresh or again.
    qint64 spanNodeCount() const { return spanNodeCount_; }
    // How many characters of its Markdown text were scanned for inline markers.
    qint64 inlineScanCount() const { return inlineScanCount_; }
    // How many characters of its long texts were read for their break opportunities.
    qint64 breakScanCount() const { return breakScanCount_; }
    // How many characters of spans its long texts took in as they grew.
    qint64 spanTextCount() const { return spanTextCount_; }
    // Clicks at a point of the widget, as a user would (tests and keyboard-less hosts).
    void clickAt(QPointF point);

    // The spinners of pictures still loading turn while the message is visible: a timer
    // runs only while the last paint drew one. One step of that timer; false when there is
    // nothing to turn (the timer then stops).
    bool advanceSpinners();
    bool spinnersTurning() const { return spinnerTimer_.isActive(); }
    // Decoded picture bytes the message holds now (never above msgview::messagePictureBudget).
    qint64 pictureBytes() const;
    // Asks for the pictures near a rectangle of the message (widget coordinates) and lets
    // those far from it go. Painting does this for the part of the message in view.
    void updatePictures(const QRectF& visible);
    qreal spinnerTurn() const;
    static constexpr int spinnerInterval = 50; // ms
    static constexpr qreal spinnerStep = 36;   // degrees per step
    // Pictures that arrive within this time of each other change the height once.
    static constexpr int pictureSettleInterval = 32; // ms

signals:
    // The content changed its height by itself (a picture arrived, details toggled).
    void contentHeightChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void ensureTree() const;
    // Lays the tree out at a width (the views replaced by the last update go then).
    void layoutTree(int width) const;
    // The blocks of the new text_ replace those of the previous text: views of the blocks
    // that stay are kept, a table that grew takes its new rows, the rest is built.
    void updateBlocks(const StreamedText& previousText, bool wasStreaming, TextChange change);
    void dropTree();
    void activate(const msgview::Hit& hit);
    void openLink(const QString& href);
    void contentChanged();
    void pictureChanged();
    void setPressed(msgview::ViewNode* node);
    // Forgets a press on a node an update is about to take away.
    void forgetRetiredNodes(size_t keptBlocks);

    StreamedText text_;
    bool isUser_;
    bool isStreaming_;
    TextStyle style_;
    OptionHandler onActionOption_;
    mutable std::unique_ptr<msgview::NodeTree> tree_;
    mutable MarkdownBlocks blocks_; // what the tree's block views show
    // A streaming paragraph that grows as one run of inline nodes: its spans, kept so a
    // step makes only those of the nodes it added; and its block in blocks_, whose nodes
    // the message gives up once its view is built, so the next step extends the run in
    // place (the block then compares as changed).
    mutable msgview::GrowingRunSpans runSpans_;
    mutable qsizetype runBlock_ = -1;
    // An HTML list or quote still open at a streaming text's end: its block in blocks_,
    // whose HTML nodes the message gives up in the same way once its view is built.
    mutable qsizetype openBlock_ = -1;
    // A details run still open at a streaming text's end: its block in blocks_, whose body
    // blocks were given up after the step (the views hold what they show).
    mutable qsizetype detailsBlock_ = -1;
    // A Markdown list still open at a streaming text's end: its block in blocks_, whose
    // items the message gives up once its rows are built, so that the next step extends
    // the items in place (the rows know which items stay from the step).
    mutable qsizetype listBlock_ = -1;
    // A Markdown table at a streaming text's end: its block in blocks_, whose rows the
    // message gives up once the table's view holds those it shows (the view then tells
    // whether a step's table is the one it shows).
    mutable qsizetype tableBlock_ = -1;
    // A streaming paragraph of Markdown text: its scan and spans, kept so a step scans and
    // makes only the end that can change.
    mutable msgview::GrowingParagraphSpans paragraphSpans_;
    // Views replaced by an update, kept until the next layout so that a picture the new
    // view asks for again is not withdrawn and fetched anew in between.
    mutable std::vector<std::unique_ptr<msgview::ViewNode>> retired_;
    mutable std::unique_ptr<msgview::NodeTree> retiredTree_;
    mutable bool treeNarrow_ = false;
    mutable int layoutCount_ = 0;
    mutable int blockLayoutCount_ = 0;
    mutable qint64 textBuildCount_ = 0;
    mutable qint64 spanNodeCount_ = 0;
    mutable qint64 inlineScanCount_ = 0;
    mutable qint64 breakScanCount_ = 0;
    mutable qint64 spanTextCount_ = 0;
    msgview::ViewNode* pressed_ = nullptr;
    // A press on a card that scrolls sideways: moved past the drag distance (at once on
    // the scroll bar's thumb) it scrolls the card and the release clicks nothing.
    struct SideDrag {
        msgview::HScrollNode* scroll = nullptr;
        qreal pressX = 0;
        qreal startOffset = 0;
        bool onThumb = false;
        bool active = false;
    };
    std::optional<SideDrag> drag_;
    QTimer spinnerTimer_;
    QTimer pictureSettle_;
    // Where the spinners were last painted (widget coordinates).
    std::vector<QRectF> spinnerRects_;
};

} // namespace korvel
