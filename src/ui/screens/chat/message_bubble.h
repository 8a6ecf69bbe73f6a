#pragma once

// One message of the chat list: the speaker's avatar, the selection dot, the bubble
// with its badge, the attached quote and the rendered text, and under it the control
// bar with the pager of reply alternatives and the message actions. The bubble changes
// nothing itself: every action is a signal carrying the message id. The list recycles
// bubbles, so all of this is rebound by setData.

#include "markdown/message_document.h"
#include "models/avatar_preset.h"
#include "models/character.h"
#include "models/chat_message.h"

#include <QColor>
#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <utility>

class QLabel;
class QVariantAnimation;

namespace korvel {

class GlyphButton;
class MarkdownMessage;
class SidewaysScroller;
class StreamingTextReveal;

// Glyphs of the icon font used on the chat page.
namespace chatglyph {
inline constexpr char32_t selectMessages = 57808;
inline constexpr char32_t settings = 57925;
inline constexpr char32_t trash = 57742;
inline constexpr char32_t close = 57778;
inline constexpr char32_t regenerate = 57672;
inline constexpr char32_t revoke = 58017;
inline constexpr char32_t stop = 57703;
inline constexpr char32_t previous = 57454;
inline constexpr char32_t next = 57455;
inline constexpr char32_t edit = 57849;
inline constexpr char32_t copy = 57502;
inline constexpr char32_t quote = 57913;
inline constexpr char32_t memory = 58310;
inline constexpr char32_t check = 57452;
inline constexpr char32_t user = 57759;
inline constexpr char32_t bot = 57787;
inline constexpr char32_t send = 58610;
inline constexpr char32_t quickInput = 57606;
inline constexpr char32_t lightbulb = 57794;
} // namespace chatglyph

// True when a streaming reply holds a tag: it is drawn directly, not revealed step by step.
bool shouldBypassStreamingReveal(const QString& text, bool isStreaming);

// Everything one bubble shows.
struct BubbleData {
    ChatMessage message;
    bool isContext = false; // a read-only preset or opening entry
    QString badge;
    QString text; // what is shown ("正在输入…" for a reply streaming without text)
    bool isUser = false;
    bool isStreaming = false;
    bool isActive = false;
    bool selectionMode = false;
    bool isSelected = false;
    bool memoryBusy = false;
    bool actionOptionsEnabled = true;
    double fontSize = 16;
    QColor textColor;
    bool showAvatar = false;
    QString userAvatarUrl;
    QString userAvatarBase64;
    QString userAvatarPreset;
    QList<AvatarPresetOption> avatarPresets;
    QString characterCoverUrl;
    std::optional<QString> modelName;

    bool showsPager() const { return !isUser && message.alternativeCount() > 1 && !isStreaming; }
    bool showsControls() const { return showsPager() || (isActive && !selectionMode); }
    bool operator==(const BubbleData&) const = default;
};

// Layout numbers of a bubble.
struct BubbleMetrics {
    static constexpr int maxBoxWidth = 760;
    static constexpr int boxPadding = 14;
    static constexpr int dotSize = 22;
    static constexpr int gap = 8;
    static constexpr int barButton = 34;
    static constexpr int barHeight = barButton + 6; // buttons, padding and border
    static int avatarSize(double fontSize);
};

// The pill badge of a preset or opening bubble.
class ContextMessageBadge : public QWidget {
    Q_OBJECT
public:
    ContextMessageBadge(const QString& label, bool isUser, QWidget* parent = nullptr);
    QString label() const { return label_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont labelFont() const;
    QString label_;
    bool isUser_;
};

// The quote a message carries, drawn inside its bubble; a click asks to scroll there.
class InlineQuotePreview : public QWidget {
    Q_OBJECT
public:
    explicit InlineQuotePreview(const ChatMessageQuote& quote, QWidget* parent = nullptr);
    const ChatMessageQuote& quote() const { return quote_; }
    QString heading() const;
    QSize sizeHint() const override;
    static constexpr int boxHeight = 46;

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    ChatMessageQuote quote_;
};

class SelectDot : public QWidget {
    Q_OBJECT
public:
    explicit SelectDot(QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool selected_ = false;
    double progress_ = 0; // 0 unselected .. 1 selected, animated
    QVariantAnimation* animation_ = nullptr;
};

// A round avatar: a picture (address, else base64) over a gradient, else a fallback
// (the preset's glyph, the first character of the label, or a user/bot glyph).
class MessageAvatar : public QWidget {
    Q_OBJECT
public:
    MessageAvatar(QWidget* parent = nullptr);
    void setAvatar(const QString& imageUrl, const QString& imageBase64, const std::optional<AvatarPresetOption>& preset,
                   bool isUser, const QString& fallbackLabel, int size);
    // The text the fallback draws (a glyph or the label's first character).
    QString fallbackText() const;
    bool showsPicture() const { return picture_ != nullptr; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QString imageUrl_;
    QString imageBase64_;
    std::optional<AvatarPresetOption> preset_;
    bool isUser_ = false;
    QString label_;
    QPointer<QWidget> picture_;
    bool configured_ = false;
};

// The title-bar avatar of the chat page: the character's cover over its gradient,
// else the first character of the name.
class ChatAvatar : public QWidget {
    Q_OBJECT
public:
    ChatAvatar(const Character& character, const QList<QColor>& gradientColors, int size, QWidget* parent = nullptr);
    QString fallbackText() const;
    const QList<QColor>& gradientColors() const { return colors_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    Character character_;
    QList<QColor> colors_;
    QPointer<QWidget> picture_;
};

// The row under a bubble: pager and actions (or, while a reply streams, revoke and stop).
class MessageControlsBar : public QWidget {
    Q_OBJECT
public:
    explicit MessageControlsBar(QWidget* parent = nullptr);
    void setData(const BubbleData& data);
    GlyphButton* button(const QString& tooltip) const;
    QString pageText() const;
    QString modelText() const;
    QSize sizeHint() const override;

    // The row scrolls sideways when it is wider than the bar: a sideways wheel (or Shift
    // with the wheel) or a drag moves it; a drag never clicks the button it started on.
    QWidget* strip() const { return strip_; }
    int scrollOffset() const { return scroll_; }
    int maxScrollOffset() const;
    void scrollTo(int x);

signals:
    void regenerate();
    void revoke();
    void stop();
    void deleteRequested();
    void edit();
    void createMemory();
    void copy();
    void quote();
    void selectPage(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    enum class Action { none, regenerate, revoke, stop, remove, edit, copy, quote, memory, previous, next };
    // One item of the row as the data asks for it.
    struct Item {
        enum class Kind { button, page, model };
        Kind kind;
        Action action;
        char32_t glyph;
        QString text; // the tooltip of a button, the text of a label
        bool enabled;
    };
    static QList<Item> itemsFor(const BubbleData& data);
    void trigger(Action action);
    GlyphButton* addButton(char32_t glyph, const QString& tooltip, bool enabled, void (MessageControlsBar::*signal)());
    void addItem(QWidget* item);
    void clear();
    void placeStrip();

    QWidget* strip_;
    int scroll_ = 0;
    SidewaysScroller* sideways_ = nullptr;
    QList<QWidget*> items_;
    // The kinds and actions of items_, in order: the row is rebuilt only when they change.
    QList<std::pair<Item::Kind, Action>> shape_;
    QLabel* pageLabel_ = nullptr;
    QLabel* modelLabel_ = nullptr;
    QVariantAnimation* spin_ = nullptr;
    GlyphButton* memoryButton_ = nullptr;
    int pageIndex_ = 0;
};

class MessageBubble : public QWidget {
    Q_OBJECT
public:
    explicit MessageBubble(QWidget* parent = nullptr);
    ~MessageBubble() override;

    void setData(const BubbleData& data);
    const BubbleData& data() const { return data_; }
    QString messageId() const { return data_.message.id; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

    // How many times the bubble measured or laid out its content anew.
    int layoutCount() const { return layoutCount_; }
    QWidget* contentView() const { return content_; }
    MarkdownMessage* markdown() const;
    StreamingTextReveal* reveal() const;
    MessageControlsBar* controlsBar() const { return bar_; }
    InlineQuotePreview* quotePreview() const { return quote_; }
    ContextMessageBadge* badge() const { return badge_; }
    SelectDot* selectDot() const { return dot_; }
    MessageAvatar* avatar() const { return avatar_; }
    // The painted box of the bubble, in the bubble's coordinates.
    QRect boxRect() const;
    // The four corner radii: top-left, top-right, bottom-right, bottom-left.
    std::array<double, 4> cornerRadii() const;

signals:
    void tapped(const QString& messageId);
    void regenerate(const QString& messageId);
    void revoke(const QString& messageId);
    void deleteRequested(const QString& messageId);
    void edit(const QString& messageId);
    void createMemory(const QString& messageId);
    void copy(const QString& messageId, const QString& text);
    void quote(const QString& messageId, const QString& content, bool isUser);
    void scrollToMessage(const QString& messageId);
    void selectPage(const QString& messageId, int index);
    void stop();
    void actionOption(const ActionOption& option);
    // The content's height may have changed by itself (reveal step, picture arrived).
    void contentHeightChanged(MessageBubble* bubble);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Geometry {
        int width = -1;
        QRect avatar, dot, box, badge, quote, content, bar;
        int height = 0;
    };
    const Geometry& geometryFor(int width) const;
    void place();
    void rebuildContent(bool sameMessage);
    int naturalTextWidth() const;
    QWidget* buildMarkdown(const QString& text, bool streaming);

    BubbleData data_;
    bool bound_ = false;
    bool usesReveal_ = false;
    QPointer<QWidget> content_;
    MessageAvatar* avatar_ = nullptr;
    SelectDot* dot_ = nullptr;
    ContextMessageBadge* badge_ = nullptr;
    InlineQuotePreview* quote_ = nullptr;
    MessageControlsBar* bar_ = nullptr;
    mutable Geometry geometry_;
    mutable int layoutCount_ = 0;
    mutable int naturalWidth_ = -1;
    // Where a press that may become a tap started (global position).
    std::optional<QPointF> tapPress_;
};

} // namespace korvel
