#include "message_views/markdown_message.h"

#include "app/app_context.h"
#include "app/responsive.h"
#include "async/spawn.h"
#include "markdown/markdown_block_cache.h"
#include "message_views/markdown_blocks.h"
#include "theme/app_font.h"
#include "utils/external_link.h"
#include "widgets/link_opening.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QWheelEvent>

#include <QApplication>

#include <algorithm>
#include <cmath>
#include <deque>
#include <list>
#include <optional>
#include <utility>

namespace korvel {

using namespace msgview;

ImageRequest requestMessageImage(ImageLoader& loader, const QUrl& url, QSize maxSize, ImageLoader::Callback callback)
{
    return loader.request(url, maxSize, std::move(callback));
}

namespace {

RichStyle baseStyle(const TextStyle& style, const AppTheme& theme)
{
    RichStyle s;
    s.size = style.size > 0 ? style.size : 16;
    s.weight = style.weight;
    s.color = style.color.isValid() ? style.color : theme.palette.text;
    s.lineHeight = style.lineHeight;
    return s;
}

// The tree of one message: a column of block views with the block gap between them. The
// last block's view is made by `growing` when it makes one (a text still streaming).
std::unique_ptr<NodeTree> buildTree(const MarkdownBlocks& blocks, bool isUser, const TextStyle& style,
                                    std::shared_ptr<const AppTheme> theme, bool narrow, std::unique_ptr<RenderEnv> env,
                                    msgview::GrowingParagraphSpans* growing = nullptr)
{
    env->theme = theme;
    env->narrow = narrow;
    env->blockSurface = MarkdownMessage::blockSurface(*theme, isUser);
    env->blockAccent = MarkdownMessage::blockAccent(*theme, isUser);
    const RichStyle base = baseStyle(style, *theme);
    auto column = std::make_unique<ColumnNode>(MarkdownMessage::blockGap, QStringLiteral("MarkdownMessage"));
    for (const MarkdownBlock& block : blocks) {
        std::unique_ptr<ViewNode> view;
        if (growing && &block == &blocks.back())
            view = growing->build(*env, block, base);
        column->add(view ? std::move(view) : MarkdownBlockView::build(*env, block, base));
    }
    return std::make_unique<NodeTree>(std::move(env), std::move(column));
}

// Heights of messages at a width in their first state (pictures still loading, details as
// the text opens them), shared by every message of the process: a list measures the
// messages it has not built through here, and a message widget that has not built its
// views yet answers from here too. Entries are grouped by what every height depends on
// besides the message itself: the theme, the interface font and the narrow flag.
class MessageHeightCache {
public:
    struct Key {
        QString text;
        TextStyle style; // without its colour, which never moves anything
        bool isUser = false;
        bool optionsEnabled = false;
        int width = 0;
        bool operator==(const Key&) const = default;
    };

    static MessageHeightCache& shared()
    {
        // Never destroyed: it must not outlive the application's fonts in a static destructor.
        static auto* cache = new MessageHeightCache;
        return *cache;
    }

    static Key keyOf(const QString& text, const TextStyle& style, bool isUser, bool optionsEnabled, int width)
    {
        TextStyle shape = style;
        shape.color = QColor();
        return {text, shape, isUser, optionsEnabled, width};
    }

    std::optional<int> find(const AppTheme& theme, bool narrow, const Key& key)
    {
        Group* group = groupFor(theme, narrow, false);
        if (!group)
            return std::nullopt;
        const auto it = group->heights.constFind(key);
        if (it == group->heights.constEnd())
            return std::nullopt;
        return *it;
    }

    void insert(const std::shared_ptr<const AppTheme>& theme, bool narrow, const Key& key, int height)
    {
        Group* group = groupFor(*theme, narrow, true, theme);
        if (group->heights.contains(key))
            return;
        group->heights.insert(key, height);
        group->order.push_back(key);
        if (group->order.size() > perGroup) {
            group->heights.remove(group->order.front());
            group->order.pop_front();
        }
    }

    // The interface family (its fallbacks never change): another makes other groups.
    static QString fontKey() { return AppFont::uiFamily(); }

private:
    struct Group {
        std::shared_ptr<const AppTheme> theme;
        QString font;
        bool narrow = false;
        QHash<Key, int> heights;
        std::deque<Key> order; // insertion order, for eviction
    };

    static constexpr size_t perGroup = 4096;
    static constexpr size_t groupLimit = 8;

    MessageHeightCache()
    {
        // A font registered later may change what a family name resolves to.
        if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            QObject::connect(app, &QGuiApplication::fontDatabaseChanged, app, [this] { groups_.clear(); });
    }

    Group* groupFor(const AppTheme& theme, bool narrow, bool create,
                    const std::shared_ptr<const AppTheme>& owned = nullptr)
    {
        const QString font = fontKey();
        for (auto it = groups_.begin(); it != groups_.end(); ++it) {
            if (it->narrow == narrow && it->font == font && (it->theme.get() == &theme || *it->theme == theme)) {
                // The group used last moves to the front, so the others go first.
                if (it != groups_.begin())
                    groups_.splice(groups_.begin(), groups_, it);
                return &groups_.front();
            }
        }
        if (!create)
            return nullptr;
        groups_.push_front({owned ? owned : std::make_shared<const AppTheme>(theme), font, narrow, {}, {}});
        if (groups_.size() > groupLimit)
            groups_.pop_back();
        return &groups_.front();
    }

    std::list<Group> groups_;
};

size_t qHash(const MessageHeightCache::Key& key, size_t seed = 0)
{
    return qHashMulti(seed, key.text, key.width, key.style.size, key.style.weight, key.isUser, key.optionsEnabled);
}

// Trees built only to measure a message (no picture is requested while measuring). The
// last few are kept: the same message asked at another width is laid out again instead
// of rebuilt, and a message widget about to be painted takes over the tree its height
// came from instead of building its own.
class MeasureTrees {
public:
    static MeasureTrees& shared()
    {
        // Never destroyed: its documents must not outlive the application in a static destructor.
        static auto* trees = new MeasureTrees;
        return *trees;
    }

    // The height of a message in its first state at a width: from the shared heights,
    // else laid out in a kept or new tree.
    int measure(const QString& text, const TextStyle& style, bool isUser, bool optionsEnabled,
                std::shared_ptr<const AppTheme> theme, bool narrow, int width)
    {
        MessageHeightCache& heights = MessageHeightCache::shared();
        const auto key = MessageHeightCache::keyOf(text, style, isUser, optionsEnabled, width);
        if (const auto known = heights.find(*theme, narrow, key))
            return *known;
        auto shape = key;
        shape.width = 0;
        const QString font = MessageHeightCache::fontKey();
        auto it = findEntry(shape, style.color, *theme, narrow, font);
        if (it == entries_.end()) {
            auto env = std::make_unique<RenderEnv>();
            if (optionsEnabled)
                env->onActionOption = [](const ActionOption&) {}; // cards drawn enabled, as the widget's
            Entry entry{shape, style.color, narrow, font,
                        buildTree(MarkdownBlockCache::shared().cachedBlocks(text, false), isUser, style, theme,
                                  narrow, std::move(env))};
            entries_.push_front(std::move(entry));
            if (entries_.size() > kept)
                entries_.pop_back();
            it = entries_.begin();
        } else if (it != entries_.begin()) {
            entries_.splice(entries_.begin(), entries_, it);
            it = entries_.begin();
        }
        const int height = int(std::ceil(it->tree->heightForWidth(width)));
        heights.insert(it->tree->env().theme, narrow, key, height);
        // A tree with large tables is not kept: its height is known now, and a message
        // shown later builds its own rather than the cache holding many such trees.
        if (messageTableCellBudget - *it->tree->env().tableCellsLeft > keptTableCells)
            entries_.erase(it);
        return height;
    }

    // Hands over the kept tree of a message, if there is one.
    std::unique_ptr<NodeTree> take(const QString& text, const TextStyle& style, bool isUser, bool optionsEnabled,
                                   const AppTheme& theme, bool narrow)
    {
        const auto shape = MessageHeightCache::keyOf(text, style, isUser, optionsEnabled, 0);
        const auto it = findEntry(shape, style.color, theme, narrow, MessageHeightCache::fontKey());
        if (it == entries_.end())
            return nullptr;
        std::unique_ptr<NodeTree> tree = std::move(it->tree);
        entries_.erase(it);
        return tree;
    }

private:
    MeasureTrees()
    {
        // Documents laid out with fonts as they resolved before a new font was registered.
        if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            QObject::connect(app, &QGuiApplication::fontDatabaseChanged, app, [this] { entries_.clear(); });
    }

    struct Entry {
        MessageHeightCache::Key shape; // width 0
        QColor color;                  // the text colour the tree was built in
        bool narrow;
        QString font;
        std::unique_ptr<NodeTree> tree;
    };

    // About what a list measures ahead of painting (a screen of bubbles and its margin).
    static constexpr size_t kept = 24;
    // The most table cells a kept tree may hold.
    static constexpr int keptTableCells = 512;

    std::list<Entry>::iterator findEntry(const MessageHeightCache::Key& shape, const QColor& color,
                                         const AppTheme& theme, bool narrow, const QString& font)
    {
        return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
            const AppTheme& own = *e.tree->env().theme;
            return e.narrow == narrow && e.font == font && e.shape == shape && e.color == color
                && (&own == &theme || own == theme);
        });
    }

    std::list<Entry> entries_;
};

// The innermost card under a point of `node` that can scroll sideways, with the point in
// that card's coordinates.
HScrollNode* scrollerAt(ViewNode* node, QPointF point, QPointF* local)
{
    HScrollNode* found = nullptr;
    while (node) {
        auto* scroll = dynamic_cast<HScrollNode*>(node);
        if (scroll && scroll->canScroll()) {
            found = scroll;
            *local = point;
        }
        const QPointF inner = scroll ? point + QPointF(scroll->offset(), 0) : point;
        ViewNode* next = nullptr;
        for (auto it = node->children().rbegin(); it != node->children().rend() && !next; ++it) {
            const QPointF at = inner - (*it)->pos();
            if (QRectF(QPointF(), (*it)->size()).contains(at)) {
                next = it->get();
                point = at;
            }
        }
        node = next;
    }
    return found;
}

} // namespace

MarkdownMessage::MarkdownMessage(const QString& text, bool isUser, bool isStreaming, const TextStyle& style,
                                 OptionHandler onActionOption, QWidget* parent)
    : QWidget(parent), text_(text), isUser_(isUser), isStreaming_(isStreaming), style_(style),
      onActionOption_(std::move(onActionOption))
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setMouseTracking(true);
    spinnerTimer_.setInterval(spinnerInterval);
    pictureSettle_.setSingleShot(true);
    pictureSettle_.setInterval(pictureSettleInterval);
    connect(&pictureSettle_, &QTimer::timeout, this, [this] {
        updateGeometry();
        emit contentHeightChanged();
    });
    connect(&spinnerTimer_, &QTimer::timeout, this, [this] { advanceSpinners(); });
}

MarkdownMessage::~MarkdownMessage() = default;

QColor MarkdownMessage::blockSurface(const AppTheme& theme, bool isUser)
{
    const QColor c = isUser ? theme.palette.userBlockSurface : theme.palette.assistantBlockSurface;
    if (c.isValid())
        return c;
    return isUser ? theme.scheme.primary.lighter(160) : theme.scheme.surfaceContainerHigh;
}

QColor MarkdownMessage::blockAccent(const AppTheme& theme, bool isUser)
{
    const QColor c = isUser ? theme.palette.userBlockAccent : theme.palette.assistantBlockAccent;
    if (c.isValid())
        return c;
    return isUser ? theme.scheme.primary : theme.scheme.secondary;
}

int MarkdownMessage::measureHeight(const QString& text, bool isUser, const TextStyle& style, const AppTheme& theme,
                                   bool narrow, int width)
{
    return MeasureTrees::shared().measure(text, style, isUser, false, std::make_shared<const AppTheme>(theme), narrow,
                                          width);
}

void MarkdownMessage::setText(const QString& text, bool isStreaming)
{
    setStreamedText(StreamedText(text), TextChange::Unknown, isStreaming);
}

void MarkdownMessage::setStreamedText(const StreamedText& text, TextChange change, bool isStreaming)
{
    // A text that extends the shown one is the same text when no longer; the message then
    // keeps the buffer it has (the one the block cache remembers).
    const bool same = change == TextChange::Extends ? text.length == text_.length
        : change == TextChange::Replaces          ? text_.sameAs(text)
                                                  : text_.sameAs(text) || text.view() == text_.view();
    if (same && isStreaming == isStreaming_)
        return;
    const StreamedText previous = std::exchange(text_, text);
    const bool wasStreaming = std::exchange(isStreaming_, isStreaming);
    if (tree_)
        updateBlocks(previous, wasStreaming, change);
    updateGeometry();
    update();
}

bool MarkdownMessage::updateRevealedView(QWidget* view, const StreamedText& visible, TextChange change,
                                         bool isStreaming)
{
    auto* message = qobject_cast<MarkdownMessage*>(view);
    if (!message)
        return false;
    message->setStreamedText(visible, change, isStreaming);
    return true;
}

void MarkdownMessage::updateBlocks(const StreamedText& previousText, bool wasStreaming, TextChange change)
{
    // A streaming step is told as a change: the first `known` blocks are those of the
    // previous text, and `tail` follows them. Any other text comes whole.
    qsizetype known = 0;
    MarkdownBlocks tail;
    // The growing run's block (an index in the blocks), the nodes of it the last step's
    // block had, and those the next step may keep.
    qsizetype runBlock = -1;
    qsizetype runKept = 0;
    qsizetype runSettled = 0;
    // The open HTML list or quote's block, and what of it the last step's block had.
    qsizetype openBlock = -1;
    QList<qsizetype> openKept;
    bool openEnds = false;
    // The open details run's block, and how many of its body's blocks the last step's had.
    qsizetype detailsBlock = -1;
    qsizetype detailsKept = -1;
    // The Markdown list the step went on with, and how many of its items the rows show.
    qsizetype listBlock = -1;
    qsizetype listKept = -1;
    bool listEnds = false;
    std::optional<MarkdownBlocks> finished; // the blocks of a reply that ended so
    if (isStreaming_ && wasStreaming) {
        auto blocksChange = MarkdownBlockCache::shared().streamingBlocksChange(previousText, text_, change);
        if (blocksChange.kept <= blocks_.size()) {
            known = blocksChange.kept;
            tail = std::move(blocksChange.added);
            if (blocksChange.runBlock >= known && blocksChange.runBlock < known + tail.size()
                && GrowingRunSpans::fits(tail.at(blocksChange.runBlock - known))) {
                runBlock = blocksChange.runBlock;
                runKept = blocksChange.extendedNodes;
                runSettled = blocksChange.runSettled;
            }
            if (blocksChange.openBlock >= known && blocksChange.openBlock < known + tail.size()) {
                openBlock = blocksChange.openBlock;
                openKept = std::move(blocksChange.openKept);
                openEnds = blocksChange.openEnds;
            }
            if (blocksChange.detailsBlock >= known && blocksChange.detailsBlock < known + tail.size()) {
                detailsBlock = blocksChange.detailsBlock;
                detailsKept = blocksChange.detailsKept;
            }
            if (blocksChange.listBlock >= known && blocksChange.listBlock < known + tail.size()) {
                listBlock = blocksChange.listBlock;
                listKept = blocksChange.listKept;
                listEnds = blocksChange.listEnds;
            }
        } else { // more blocks kept than the message holds: take the text's blocks whole
            tail = MarkdownBlockCache::shared().cachedBlocks(text_, true);
        }
    } else if (wasStreaming && (detailsBlock_ >= 0 || listBlock_ >= 0)) {
        // The reply ends while its details body or list items were given up: the finished
        // text is told as a change of the last step, so that the details view and the list
        // keep what they show; the message then takes the finished text's blocks whole.
        auto blocksChange = MarkdownBlockCache::shared().streamingBlocksChange(previousText, text_, change);
        if (blocksChange.kept <= blocks_.size()) {
            known = blocksChange.kept;
            tail = std::move(blocksChange.added);
            if (blocksChange.detailsBlock == detailsBlock_ && blocksChange.detailsBlock >= known
                && blocksChange.detailsBlock < known + tail.size())
                detailsKept = blocksChange.detailsKept;
            if (blocksChange.listBlock >= known && blocksChange.listBlock < known + tail.size()) {
                listBlock = blocksChange.listBlock;
                listKept = blocksChange.listKept;
                listEnds = blocksChange.listEnds;
            }
        } else {
            tail = MarkdownBlockCache::shared().cachedBlocks(text_, true);
        }
        finished = MarkdownBlockCache::shared().cachedBlocks(text_, false);
    } else {
        tail = MarkdownBlockCache::shared().cachedBlocks(text_, isStreaming_);
    }
    // The views of the leading blocks that stay equal are kept as they are (the block whose
    // nodes were given up is taken as changed).
    ViewNode* column = tree_->root();
    // A table that grew (a streaming reply adds rows) keeps its view: only its changed
    // and new rows are built.
    const auto extendTable = [&](qsizetype index) {
        if (size_t(index) >= column->children().size())
            return false;
        auto* table = dynamic_cast<MarkdownTableBlockView*>(column->children()[size_t(index)].get());
        if (!table)
            return false;
        const auto inside = [table](ViewNode* node) {
            for (ViewNode* n = node; n; n = n->parent())
                if (n == table)
                    return true;
            return false;
        };
        // Cells of changed rows go at once: forget a press or drag on them first.
        if (pressed_ && inside(pressed_))
            pressed_ = nullptr;
        if (drag_ && inside(drag_->scroll) && drag_->scroll->parent() != table)
            drag_.reset();
        return table->extend(tail.at(index - known));
    };
    const qsizetype common = std::min(known + tail.size(), blocks_.size());
    qsizetype keep = known;
    while (keep < common && keep != runBlock_ && keep != openBlock_ && keep != detailsBlock_ && keep != listBlock_
           && keep != listBlock) {
        // A table whose rows were given up is told by its view, which keeps the rows it shows.
        if (keep == tableBlock_ ? !extendTable(keep) : !(tail.at(keep - known) == blocks_.at(keep)))
            break;
        ++keep;
    }
    bool runSpansMade = false;
    if (keep < common && keep != tableBlock_ && extendTable(keep))
        ++keep;
    // The growing run's paragraph keeps its view and the spans of its nodes the step kept.
    if (keep < common && keep == runBlock && size_t(keep) < column->children().size()) {
        runSpansMade = true;
        if (runSpans_.extend(tree_->env(), column->children()[size_t(keep)].get(), tail.at(keep - known), keep,
                             baseStyle(style_, *tree_->env().theme), runKept, runSettled))
            ++keep;
    }
    // A long paragraph, a code block or a quote of Markdown lines that grew keeps its view:
    // only its last piece is built again.
    if (keep < common && keep != runBlock && size_t(keep) < column->children().size()
        && ((isStreaming_
             && paragraphSpans_.extend(tree_->env(), column->children()[size_t(keep)].get(), tail.at(keep - known),
                                       baseStyle(style_, *tree_->env().theme)))
            || extendParagraphView(tree_->env(), column->children()[size_t(keep)].get(), tail.at(keep - known),
                                   baseStyle(style_, *tree_->env().theme))
            || extendCodeView(column->children()[size_t(keep)].get(), tail.at(keep - known))
            || extendQuoteView(tree_->env(), column->children()[size_t(keep)].get(), tail.at(keep - known),
                               baseStyle(style_, *tree_->env().theme))))
        ++keep;
    // A list that grew keeps the rows of the items that stay (a press or drag inside it is
    // forgotten first: its changed rows go at once).
    const auto forgetPointerInside = [this](const ViewNode* view) {
        const auto inside = [view](ViewNode* node) {
            for (ViewNode* n = node; n; n = n->parent())
                if (n == view)
                    return true;
            return false;
        };
        if (pressed_ && inside(pressed_))
            pressed_ = nullptr;
        if (drag_ && inside(drag_->scroll))
            drag_.reset();
    };
    if (keep < common && keep != runBlock && size_t(keep) < column->children().size()
        && column->children()[size_t(keep)]->kind() == u"list") {
        ViewNode* list = column->children()[size_t(keep)].get();
        forgetPointerInside(list);
        if (extendListView(tree_->env(), list, blocks_.at(keep), tail.at(keep - known),
                           baseStyle(style_, *tree_->env().theme), isStreaming_ ? &paragraphSpans_ : nullptr,
                           keep == listBlock ? listKept : -1))
            ++keep;
    }
    // A details element that grew keeps its view: its body takes the grown blocks as the
    // message does (a press or drag inside it is forgotten first).
    if (keep < common && size_t(keep) < column->children().size()) {
        if (auto* details = dynamic_cast<HtmlDetailsBlockView*>(column->children()[size_t(keep)].get());
            details && tail.at(keep - known).type == MarkdownBlockType::htmlDetails) {
            forgetPointerInside(details);
            if (details->extend(tail.at(keep - known),
                                keep == detailsBlock || (finished && keep == detailsBlock_) ? detailsKept : -1))
                ++keep;
        }
    }
    // An open HTML list or quote that grew keeps the views of the children the step kept
    // (said only when the last step's blocks, which the views show, had it too).
    if (keep < common && keep == openBlock && !openKept.isEmpty()
        && size_t(keep) < column->children().size()) {
        ViewNode* view = column->children()[size_t(keep)].get();
        forgetPointerInside(view);
        if (extendHtmlOpenView(tree_->env(), view, tail.at(keep - known), openKept,
                               baseStyle(style_, *tree_->env().theme), &retired_))
            ++keep;
    }
    forgetRetiredNodes(size_t(keep));
    for (auto& old : column->takeChildrenFrom(size_t(keep))) {
        // No longer shown: its tables' cells are the new views' to use.
        releaseTableCells(old.get());
        retired_.push_back(std::move(old));
    }
    RenderEnv& env = tree_->env();
    const RichStyle base = baseStyle(style_, *env.theme);
    for (qsizetype i = keep - known; i < tail.size(); ++i) {
        if (known + i == runBlock) {
            // Made once a step: spans made by a failed extension are those of this block.
            NodeTree::attach(column->add(runSpans_.build(env, tail.at(i), runBlock, base,
                                                         runSpansMade ? tail.at(i).inlineNodes.size() : runKept,
                                                         runSettled)),
                             &env, column);
            runSpansMade = true;
        } else {
            // The growing block's view is built so that the next step goes on from its text.
            std::unique_ptr<ViewNode> view;
            if (isStreaming_ && i == tail.size() - 1)
                view = paragraphSpans_.build(env, tail.at(i), base);
            NodeTree::attach(column->add(view ? std::move(view) : MarkdownBlockView::build(env, tail.at(i), base)),
                             &env, column);
        }
    }
    if (known == 0) {
        blocks_ = std::move(tail);
    } else {
        blocks_.resize(known); // the list is the message's own after the first step
        blocks_.append(tail);
    }
    if (finished)
        blocks_ = std::move(*finished);
    // A finished text keeps no scan.
    if (!isStreaming_)
        paragraphSpans_.clear();
    // The run's nodes are given up: the next step extends them in place.
    runBlock_ = -1;
    openBlock_ = -1;
    detailsBlock_ = -1;
    // The open details run's body is given up too: the next step extends it in place.
    if (detailsBlock >= 0) {
        blocks_[detailsBlock].children = MarkdownBlocks();
        detailsBlock_ = detailsBlock;
    }
    // The list's items are given up too (a block the step kept as it was stays given up).
    if (finished || listBlock_ >= known)
        listBlock_ = -1;
    // So are the rows of the last Markdown table among the blocks the step walked (the
    // open one, or one a partial row after it may still join), once its view holds those
    // it shows: the next step's parse then adds rows to that table in place.
    if (finished || tableBlock_ >= known)
        tableBlock_ = -1;
    if (isStreaming_) {
        qsizetype index = blocks_.size() - 1;
        while (index >= known && index > tableBlock_ && blocks_.at(index).type != MarkdownBlockType::table)
            --index;
        if (index >= known && index > tableBlock_ && !blocks_.at(index).htmlTable
            && size_t(index) < column->children().size()
            && dynamic_cast<MarkdownTableBlockView*>(column->children()[size_t(index)].get())) {
            if (tableBlock_ >= 0) {
                // The table given up before is settled (the step kept it): its block is
                // taken back from the parse, as only one block stays given up.
                const MarkdownBlocks parsed = MarkdownBlockCache::shared().cachedBlocks(text_, true);
                if (tableBlock_ < parsed.size())
                    blocks_[tableBlock_] = parsed.at(tableBlock_);
            }
            blocks_[index].rows = QList<QStringList>();
            tableBlock_ = index;
        }
    }
    if (isStreaming_ && listBlock >= 0 && !listEnds) {
        blocks_[listBlock].items = QStringList();
        listBlock_ = listBlock;
    }
    if (openBlock >= 0 && !openEnds) {
        blocks_[openBlock].htmlNodes = QList<HtmlBlockNode>();
        blocks_[openBlock].htmlTable = std::optional<HtmlTableData>();
        openBlock_ = openBlock;
    }
    if (runSpansMade) {
        blocks_[runBlock].inlineNodes = HtmlInlineNodes();
        runBlock_ = runBlock;
    } else {
        runSpans_.clear();
    }
    tree_->invalidate();
}

void MarkdownMessage::forgetRetiredNodes(size_t keptBlocks)
{
    ViewNode* column = tree_->root();
    const auto kept = [&](ViewNode* node) {
        ViewNode* block = node;
        while (block->parent() && block->parent() != column)
            block = block->parent();
        const auto& blocks = column->children();
        const auto end = blocks.begin() + qsizetype(std::min(keptBlocks, blocks.size()));
        return std::find_if(blocks.begin(), end, [&](const auto& c) { return c.get() == block; }) != end;
    };
    if (pressed_ && !kept(pressed_))
        pressed_ = nullptr;
    if (drag_ && !kept(drag_->scroll))
        drag_.reset();
}

void MarkdownMessage::ensureTree() const
{
    if (tree_)
        return;
    auto* self = const_cast<MarkdownMessage*>(this);
    QPointer<MarkdownMessage> guard(self);
    auto env = std::make_unique<RenderEnv>();
    env->layoutCounter = &layoutCount_;
    env->blockLayoutCounter = &blockLayoutCount_;
    env->textBuildCounter = &textBuildCount_;
    env->spanNodeCounter = &spanNodeCount_;
    env->inlineScanCounter = &inlineScanCount_;
    env->breakScanCounter = &breakScanCount_;
    env->spanTextCounter = &spanTextCount_;
    env->openLink = [guard](const QString& href) {
        if (guard)
            guard->openLink(href);
    };
    if (onActionOption_)
        env->onActionOption = onActionOption_;
    env->requestImage = [guard](const QUrl& url, QSize maxSize,
                                std::function<void(const QImage&, const QString&)> done) -> ImageRequest {
        if (!guard)
            return {};
        const auto context = AppContext::find(guard);
        ImageLoader* loader = context && context->imageLoader ? context->imageLoader : ImageLoader::shared();
        return requestMessageImage(*loader, url, maxSize, std::move(done));
    };
    env->devicePixelRatio = devicePixelRatioF();
    env->relayout = [guard] {
        if (guard)
            guard->contentChanged();
    };
    env->pictureRelayout = [guard] {
        if (guard)
            guard->pictureChanged();
    };
    env->repaint = [guard] {
        if (guard)
            guard->update();
    };
    treeNarrow_ = !Responsive::isTablet(this);
    blocks_ = MarkdownBlockCache::shared().cachedBlocks(text_, isStreaming_);
    runBlock_ = -1;
    openBlock_ = -1;
    detailsBlock_ = -1;
    listBlock_ = -1;
    tableBlock_ = -1;
    runSpans_.clear();
    paragraphSpans_.clear();
    const auto theme = AppTheme::of(this);
    std::unique_ptr<NodeTree> measured;
    if (!isStreaming_)
        measured = MeasureTrees::shared().take(text(), style_, isUser_, bool(onActionOption_), *theme, treeNarrow_);
    if (!measured) {
        tree_ = buildTree(blocks_, isUser_, style_, theme, treeNarrow_, std::move(env),
                          isStreaming_ ? &paragraphSpans_ : nullptr);
        return;
    }
    // The tree this message was measured on: it gets the message's ports, and the pictures
    // it has laid out are asked for now (measuring asks for none).
    RenderEnv& own = measured->env();
    own.theme = theme; // equal in value; the widget's own, so a theme check compares alike
    own.layoutCounter = env->layoutCounter;
    own.blockLayoutCounter = env->blockLayoutCounter;
    own.openLink = std::move(env->openLink);
    own.onActionOption = std::move(env->onActionOption);
    own.requestImage = std::move(env->requestImage);
    own.relayout = std::move(env->relayout);
    own.pictureRelayout = std::move(env->pictureRelayout);
    own.repaint = std::move(env->repaint);
    own.devicePixelRatio = env->devicePixelRatio;
    // Its pictures are asked for as they come near the view (paintEvent).
    tree_ = std::move(measured);
}

void MarkdownMessage::layoutTree(int width) const
{
    ensureTree();
    tree_->heightForWidth(width);
    retired_.clear();
    retiredTree_.reset();
}

void MarkdownMessage::dropTree()
{
    spinnerRects_.clear();
    spinnerTimer_.stop();
    pressed_ = nullptr;
    drag_.reset();
    retired_.clear();
    // Kept until the next layout, like replaced block views, so that pictures still
    // loading are not withdrawn only to be asked for again by the new tree.
    if (tree_)
        retiredTree_ = std::move(tree_);
    blocks_.clear();
    runBlock_ = -1;
    openBlock_ = -1;
    detailsBlock_ = -1;
    listBlock_ = -1;
    tableBlock_ = -1;
    runSpans_.clear();
    paragraphSpans_.clear();
}

int MarkdownMessage::heightForWidth(int width) const
{
    // A finished text whose views are not built yet is measured on a tree of its own
    // (shared heights first); the widget takes that tree over when it is painted.
    if (!tree_ && !isStreaming_)
        return MeasureTrees::shared().measure(text(), style_, isUser_, bool(onActionOption_), AppTheme::of(this),
                                              !Responsive::isTablet(this), width);
    ensureTree();
    if (const auto known = tree_->rememberedHeight(width))
        return int(std::ceil(*known));
    const quint64 epoch = tree_->env().layoutEpoch;
    layoutTree(width);
    const qreal height = tree_->root()->size().height();
    tree_->rememberHeight(width, height, epoch);
    return int(std::ceil(height));
}

QSize MarkdownMessage::sizeHint() const
{
    const int w = width() > 0 ? width() : 480;
    return {w, heightForWidth(w)};
}

QSize MarkdownMessage::minimumSizeHint() const
{
    return {0, 0};
}

ViewNode* MarkdownMessage::rootNode()
{
    layoutTree(width());
    return tree_->root();
}

void MarkdownMessage::contentChanged()
{
    if (tree_)
        tree_->invalidate();
    updateGeometry();
    update();
    emit contentHeightChanged();
}

void MarkdownMessage::pictureChanged()
{
    // Laid out again at once (a paint meanwhile shows the picture); the host hears of the
    // new height once for the pictures that arrive within a few frames of each other.
    if (tree_)
        tree_->invalidate();
    update();
    if (!pictureSettle_.isActive())
        pictureSettle_.start();
}

void MarkdownMessage::paintEvent(QPaintEvent* event)
{
    layoutTree(width());
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setPen(palette().color(QPalette::WindowText));
    // Nodes outside the exposed rectangle are skipped.
    painter.setClipRect(event->rect());
    std::vector<QRectF> painted;
    tree_->env().paintedSpinners = &painted;
    tree_->root()->paint(painter);
    tree_->env().paintedSpinners = nullptr;
    // The pictures near the part in view are asked for; those far from it let go.
    QRectF visible = visibleRegion().boundingRect();
    if (visible.isEmpty())
        visible = event->rect();
    updatePictures(visible);
    // Spinners outside this paint's rectangle were not looked at: they stay as they were.
    for (const QRectF& r : spinnerRects_)
        if (!QRectF(event->rect()).intersects(r))
            painted.push_back(r);
    spinnerRects_ = std::move(painted);
    if (!spinnerRects_.empty() && isVisible())
        spinnerTimer_.start();
    else
        spinnerTimer_.stop();
}

bool MarkdownMessage::advanceSpinners()
{
    if (!tree_ || spinnerRects_.empty() || !isVisible()) {
        spinnerTimer_.stop();
        return false;
    }
    RenderEnv& env = tree_->env();
    env.spinnerTurn = std::fmod(env.spinnerTurn + spinnerStep, 360.0);
    for (const QRectF& r : spinnerRects_)
        update(r.toAlignedRect().adjusted(-1, -1, 1, 1));
    return true;
}

qint64 MarkdownMessage::pictureBytes() const
{
    return tree_ ? tree_->env().pictures->held() : 0;
}

void MarkdownMessage::updatePictures(const QRectF& visible)
{
    if (!tree_)
        return;
    layoutTree(width());
    msgview::updatePictures(tree_->env(), tree_->root(), visible);
}

qreal MarkdownMessage::spinnerTurn() const
{
    return tree_ ? tree_->env().spinnerTurn : 0;
}

void MarkdownMessage::hideEvent(QHideEvent* event)
{
    spinnerTimer_.stop();
    spinnerRects_.clear();
    QWidget::hideEvent(event);
}

void MarkdownMessage::setPressed(ViewNode* node)
{
    if (pressed_ == node)
        return;
    if (pressed_)
        pressed_->showPressed(false);
    pressed_ = node && node->showPressed(true) ? node : nullptr;
    update();
}

void MarkdownMessage::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    layoutTree(width());
    const Hit hit = tree_->root()->hitTest(event->position());
    drag_.reset();
    QPointF local;
    if (HScrollNode* scroll = scrollerAt(tree_->root(), event->position(), &local))
        drag_ = SideDrag{scroll, event->position().x(), scroll->offset(), scroll->thumbHitRect().contains(local), false};
    setPressed(drag_ && drag_->onThumb ? nullptr : hit.node);
    event->setAccepted(hit.action != HitAction::none || drag_);
}

void MarkdownMessage::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    setPressed(nullptr);
    const bool dragged = drag_ && drag_->active;
    drag_.reset();
    if (!dragged)
        clickAt(event->position());
}

void MarkdownMessage::clickAt(QPointF point)
{
    layoutTree(width());
    activate(tree_->root()->hitTest(point));
}

void MarkdownMessage::activate(const Hit& hit)
{
    switch (hit.action) {
    case HitAction::none:
        return;
    case HitAction::link:
    case HitAction::openFrame:
        openLink(hit.href);
        return;
    case HitAction::option:
        if (auto* card = dynamic_cast<OptionCardNode*>(hit.node); card && card->enabled() && onActionOption_)
            onActionOption_(card->option());
        return;
    case HitAction::toggle:
        if (auto* details = dynamic_cast<HtmlDetailsBlockView*>(hit.node))
            details->toggle();
        return;
    }
}

void MarkdownMessage::openLink(const QString& href)
{
    // Only http(s) addresses with a host leave the client; anything else is inert.
    if (!externalLinkTarget(href))
        return;
    const auto context = AppContext::find(this);
    std::shared_ptr<UrlOpener> opener = context ? context->urlOpener : nullptr;
    if (!opener)
        opener = std::make_shared<SystemUrlOpener>();
    spawnDetached(openLinkForUser(this, std::move(opener), href), "open a message link");
}

void MarkdownMessage::mouseMoveEvent(QMouseEvent* event)
{
    layoutTree(width());
    if (drag_ && (event->buttons() & Qt::LeftButton)) {
        const qreal dx = event->position().x() - drag_->pressX;
        if (!drag_->active && (drag_->onThumb || std::abs(dx) >= QApplication::startDragDistance())) {
            drag_->active = true;
            setPressed(nullptr); // a drag is not a click
        }
        if (drag_->active) {
            // The content follows the pointer; the thumb moves the content in proportion.
            const qreal offset = drag_->onThumb ? drag_->startOffset + dx * drag_->scroll->offsetPerThumbPixel()
                                                : drag_->startOffset - dx;
            if (drag_->scroll->scrollTo(offset))
                update();
            event->accept();
            return;
        }
    }
    const Hit hit = tree_->root()->hitTest(event->position());
    if (hit.action != HitAction::none)
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
    QWidget::mouseMoveEvent(event);
}

void MarkdownMessage::leaveEvent(QEvent* event)
{
    unsetCursor();
    setPressed(nullptr);
    QWidget::leaveEvent(event);
}

void MarkdownMessage::wheelEvent(QWheelEvent* event)
{
    ensureTree();
    const QPoint delta = event->angleDelta();
    qreal dx = delta.x();
    if (dx == 0 && (event->modifiers() & Qt::ShiftModifier))
        dx = delta.y();
    if (dx != 0 && tree_->root()->wheel(event->position(), -dx / 2)) {
        update();
        event->accept();
        return;
    }
    event->ignore();
}

void MarkdownMessage::changeEvent(QEvent* event)
{
    // A palette or style change rebuilds the views only when it brought another theme.
    const bool themed = event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange;
    if ((themed && tree_ && AppTheme::of(this) != tree_->env().theme) || event->type() == QEvent::FontChange) {
        dropTree();
        updateGeometry();
        update();
    }
    QWidget::changeEvent(event);
}

void MarkdownMessage::resizeEvent(QResizeEvent* event)
{
    // Tables and details follow the window's breakpoint.
    if (tree_ && treeNarrow_ != !Responsive::isTablet(this)) {
        dropTree();
        updateGeometry();
    }
    QWidget::resizeEvent(event);
}

} // namespace korvel
