/*
 * Shows one chat message as a tree of painted block views inside a single widget. Text is parsed
 * into blocks through a shared cache, the tree is built on first need, and sizing, painting and
 * mouse handling lay it out before using it. While text streams in, only blocks from the first
 * changed one onward are rebuilt; a new theme, font or breakpoint drops the whole tree. Replaced
 * views are held until the next layout has finished, and blocks_ must match the tree's top-level
 * views one to one.
 */
#include "screens/chat/chat_markdown_message.h"

#include "app/app_context.h"
#include "app/responsive.h"
#include "async/spawn.h"
#include "markdown/markdown_block_cache.h"
#include "screens/chat/chat_markdown_blocks.h"
#include "utils/external_link.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace korvel {

using namespace msgview;

ImageRequest requestMessageImage(ImageLoader& loader, const QUrl& url, int maxWidth, ImageLoader::Callback callback)
{
    return loader.request(url, maxWidth, std::move(callback));
}

namespace {

// A size of zero or less falls back to 16, and an invalid colour to the theme's text colour.
RichStyle baseStyle(const TextStyle& style, const AppTheme& theme)
{
    RichStyle s;
    s.size = style.size > 0 ? style.size : 16;
    s.weight = style.weight;
    s.color = style.color.isValid() ? style.color : theme.palette.text;
    s.lineHeight = style.lineHeight;
    return s;
}

// The tree of one message: a column of block views with the block gap between them.
std::unique_ptr<NodeTree> buildTree(const MarkdownBlocks& blocks, bool isUser, const TextStyle& style,
                                    std::shared_ptr<const AppTheme> theme, bool narrow, std::unique_ptr<RenderEnv> env)
{
    // The environment is filled in first because the block builders below receive it; the tree
    // then takes it over together with the column.
    env->theme = theme;
    env->narrow = narrow;
    env->blockSurface = MarkdownMessage::blockSurface(*theme, isUser);
    env->blockAccent = MarkdownMessage::blockAccent(*theme, isUser);
    const RichStyle base = baseStyle(style, *theme);
    auto column = std::make_unique<ColumnNode>(MarkdownMessage::blockGap, QStringLiteral("MarkdownMessage"));
    for (const MarkdownBlock& block : blocks)
        column->add(MarkdownBlockView::build(*env, block, base));
    return std::make_unique<NodeTree>(std::move(env), std::move(column));
}

// Holds the opener for as long as the open takes.
QCoro::Task<> openLinkWith(std::shared_ptr<UrlOpener> opener, QString href)
{
    // Both parameters are taken by value, so they live in the coroutine's frame until the open has
    // ended.
    co_await openExternalLink(href, *opener);
}

} // namespace

MarkdownMessage::MarkdownMessage(const QString& text, bool isUser, bool isStreaming, const TextStyle& style,
                                 OptionHandler onActionOption, QWidget* parent)
    : QWidget(parent), text_(text), isUser_(isUser), isStreaming_(isStreaming), style_(style),
      onActionOption_(std::move(onActionOption))
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Makes layouts ask heightForWidth, as the message grows taller when it gets narrower.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // Without tracking, move events would come only while a button is held, and the cursor could
    // not change over links.
    setMouseTracking(true);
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

// Builds a throwaway tree whose environment has no callbacks set, so measuring needs no widget.
// The text is parsed as finished, not streaming, and the height is rounded up: 41.2 becomes 42.
int MarkdownMessage::measureHeight(const QString& text, bool isUser, const TextStyle& style, const AppTheme& theme,
                                   bool narrow, int width)
{
    auto tree = buildTree(MarkdownBlockCache::shared().cachedBlocks(text, false), isUser, style,
                          std::make_shared<const AppTheme>(theme), narrow, std::make_unique<RenderEnv>());
    return int(std::ceil(tree->heightForWidth(width)));
}

void MarkdownMessage::setText(const QString& text, bool isStreaming)
{
    if (text == text_ && isStreaming == isStreaming_)
        return;
    text_ = text;
    isStreaming_ = isStreaming;
    // Before the first layout there is no tree to update; ensureTree will parse the stored text
    // later.
    if (tree_)
        updateBlocks();
    updateGeometry();
    update();
}

bool MarkdownMessage::updateRevealedView(QWidget* view, const QString& visibleText, bool isStreaming)
{
    auto* message = qobject_cast<MarkdownMessage*>(view);
    if (!message)
        return false;
    message->setText(visibleText, isStreaming);
    return true;
}

// Needs an existing tree. With old blocks A, B, C and new blocks A, B, X, D, keep ends at 2: the
// view of C is retired and views for X and D are added.
void MarkdownMessage::updateBlocks()
{
    MarkdownBlocks blocks = MarkdownBlockCache::shared().cachedBlocks(text_, isStreaming_);
    // A streamed text keeps the blocks before its growing tail; their views stay as they are.
    const qsizetype common = std::min(blocks.size(), blocks_.size());
    qsizetype keep = 0;
    while (keep < common && blocks.at(keep) == blocks_.at(keep))
        ++keep;
    ViewNode* column = tree_->root();
    // The pressed node may sit deep inside a block. This climbs to its top-level view and forgets
    // the node unless that view is among the first `keep` ones, since pressed_ must not point into
    // a view that is about to be removed.
    if (pressed_) {
        ViewNode* block = pressed_;
        while (block->parent() && block->parent() != column)
            block = block->parent();
        const auto& kept = column->children();
        if (std::find_if(kept.begin(), kept.begin() + keep, [&](const auto& c) { return c.get() == block; })
            == kept.begin() + keep)
            pressed_ = nullptr;
    }
    // The old views are moved aside rather than destroyed here; layoutTree frees them once the new
    // ones have been laid out.
    for (auto& old : column->takeChildrenFrom(size_t(keep)))
        retired_.push_back(std::move(old));
    RenderEnv& env = tree_->env();
    const RichStyle base = baseStyle(style_, *env.theme);
    // The tree already exists, so each new view has to be attached to its environment and parent
    // by hand.
    for (qsizetype i = keep; i < blocks.size(); ++i)
        NodeTree::attach(column->add(MarkdownBlockView::build(env, blocks.at(i), base)), &env, column);
    blocks_ = std::move(blocks);
    tree_->invalidate();
}

// Builds the tree on first use and does nothing afterwards. The callbacks hold a guarded pointer
// because a picture or a link may call back after the widget has been destroyed; they then do
// nothing.
void MarkdownMessage::ensureTree() const
{
    if (tree_)
        return;
    auto* self = const_cast<MarkdownMessage*>(this);
    QPointer<MarkdownMessage> guard(self);
    auto env = std::make_unique<RenderEnv>();
    env->layoutCounter = &layoutCount_;
    env->blockLayoutCounter = &blockLayoutCount_;
    env->openLink = [guard](const QString& href) {
        if (guard)
            guard->openLink(href);
    };
    if (onActionOption_)
        env->onActionOption = onActionOption_;
    env->requestImage = [guard](const QUrl& url, int maxWidth,
                                std::function<void(const QImage&, const QString&)> done) -> ImageRequest {
        if (!guard)
            return {};
        const auto context = AppContext::find(guard);
        // The loader of the surrounding app context comes first, the shared one is the fallback.
        ImageLoader* loader = context && context->imageLoader ? context->imageLoader : ImageLoader::shared();
        return requestMessageImage(*loader, url, maxWidth, std::move(done));
    };
    env->relayout = [guard] {
        if (guard)
            guard->contentChanged();
    };
    env->repaint = [guard] {
        if (guard)
            guard->update();
    };
    // Remembered so that resizeEvent can tell when the window has crossed the breakpoint.
    treeNarrow_ = !Responsive::isTablet(this);
    // The same list is stored and built from, because updateBlocks matches blocks to views by
    // index.
    blocks_ = MarkdownBlockCache::shared().cachedBlocks(text_, isStreaming_);
    tree_ = buildTree(blocks_, isUser_, style_, AppTheme::of(this), treeNarrow_, std::move(env));
}

// The order matters: the new views are laid out first, and only then are the retired ones
// released. Callers that hit-test or paint go through here so that positions fit the given width.
void MarkdownMessage::layoutTree(int width) const
{
    ensureTree();
    tree_->heightForWidth(width);
    retired_.clear();
    retiredTree_.reset();
}

void MarkdownMessage::dropTree()
{
    // Cleared first, as it points into the tree being dropped.
    pressed_ = nullptr;
    retired_.clear();
    // Kept until the next layout, like replaced block views, so that pictures still
    // loading are not withdrawn only to be asked for again by the new tree.
    if (tree_)
        retiredTree_ = std::move(tree_);
    blocks_.clear();
}

int MarkdownMessage::heightForWidth(int width) const
{
    layoutTree(width);
    return int(std::ceil(tree_->root()->size().height()));
}

QSize MarkdownMessage::sizeHint() const
{
    // Before the widget has a width, the hint is worked out for 480.
    const int w = width() > 0 ? width() : 480;
    return {w, heightForWidth(w)};
}

QSize MarkdownMessage::minimumSizeHint() const
{
    return {0, 0};
}

// The returned node belongs to the tree and must not be kept across a text, theme, font or
// breakpoint change.
ViewNode* MarkdownMessage::rootNode()
{
    layoutTree(width());
    return tree_->root();
}

// Reached through the environment's relayout callback. The tree is invalidated before
// updateGeometry, so that the next height request measures again instead of reusing the old
// result.
void MarkdownMessage::contentChanged()
{
    if (tree_)
        tree_->invalidate();
    updateGeometry();
    update();
    emit contentHeightChanged();
}

void MarkdownMessage::paintEvent(QPaintEvent*)
{
    // A layout may have asked for the height at another width since the last paint, so the tree is
    // laid out again for the real one.
    layoutTree(width());
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setPen(palette().color(QPalette::WindowText));
    tree_->root()->paint(painter);
}

// Keeps at most one node marked as pressed; null clears the mark.
void MarkdownMessage::setPressed(TappableBoxNode* node)
{
    if (pressed_ == node)
        return;
    if (pressed_)
        pressed_->pressed = false;
    pressed_ = node;
    if (pressed_)
        pressed_->pressed = true;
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
    // The cast gives null for anything that is not a tappable box, which clears an earlier mark.
    setPressed(dynamic_cast<TappableBoxNode*>(hit.node));
    // A press on plain text is ignored, so Qt offers it to the parent widget.
    event->setAccepted(hit.action != HitAction::none);
}

void MarkdownMessage::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // The press only sets the look; the action is looked up again at the point of release.
    setPressed(nullptr);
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
        // A choice is reported only while its card is enabled and a handler was given.
        if (auto* card = dynamic_cast<TappableBoxNode*>(hit.node); card && card->enabled() && onActionOption_)
            onActionOption_(card->option);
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
    // The task runs detached and owns the opener and the address, so it does not depend on this
    // widget staying alive.
    spawnDetached(openLinkWith(std::move(opener), href), "open a message link");
}

void MarkdownMessage::mouseMoveEvent(QMouseEvent* event)
{
    layoutTree(width());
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
    // Shift turns a vertical wheel into a sideways one when there is no horizontal movement.
    if (dx == 0 && (event->modifiers() & Qt::ShiftModifier))
        dx = delta.y();
    // One usual notch of 120 becomes a step of -60. If no view takes it, the event is ignored
    // below so that a scrolling parent can use it.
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
    // Themes are compared by pointer, while a font change rebuilds in any case.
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
        // Only crossing the breakpoint needs new views; for other width changes the next layout of
        // the same tree is enough.
        dropTree();
        updateGeometry();
    }
    QWidget::resizeEvent(event);
}

} // namespace korvel
