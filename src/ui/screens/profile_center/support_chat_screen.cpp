/*
 * Runs a support conversation page: a bar with the counterpart's avatar and name, the message
 * list, and a composer for text and pictures. The constructor builds the fixed widgets, watches
 * AppState and queues openConversation, which loads the conversation and then starts polling.
 * Changes in the state arrive in rebuild, which updates the bar and the composer and calls
 * rebuildMessages when the rows really differ. The send, picture and delete coroutines run
 * detached from the page, so after each wait they check a QPointer before using it. sending_ links
 * them to rebuild, which turns it into disabled buttons and a progress bar.
 */
#include "screens/profile_center/support_chat_screen.h"

#include "app/app_context.h"
#include "app/image_picker.h"
#include "app/navigator.h"
#include "app/state_watch.h"
#include "async/spawn.h"
#include "async/task_scope.h"
#include "repositories/app_repository.h"
#include "screens/auth/auth_parts.h"
#include "screens/profile_center/profile_center_dialogs.h"
#include "screens/profile_center/profile_center_widgets.h"
#include "state/app_state.h"
#include "theme/app_icons.h"
#include "utils/external_link.h"
#include "utils/media_url.h"
#include "utils/text_links.h"
#include "widgets/app_bar_back_button.h"
#include "widgets/app_snack_bar.h"
#include "widgets/images.h"
#include "widgets/link_opening.h"
#include "widgets/panels.h"
#include "widgets/progress_ring.h"
#include "widgets/scroll_content.h"
#include "widgets/widget_helpers.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <tuple>

namespace korvel {

namespace {

constexpr int avatarSize = 44;
// One limit used three times: as the bubble's maximum width, as the width its height is measured
// at, and, less the margins, as the cap on the text's minimum width. They have to agree, or text
// is cut off or leaves gaps.
constexpr int bubbleMaxWidth = 420;
// How close to the newest end still counts as reading the newest messages.
constexpr int bottomSlack = 24;

// A bubble's column. The list asks a message's height for the list's whole width, but
// the bubble is never wider than its limit, so its wrapped text is measured at that limit
// (otherwise a line that fits the list but not the bubble would be cut off).
class BubbleColumn : public QVBoxLayout {
public:
    using QVBoxLayout::QVBoxLayout;
    // With a list 700 px wide the height is measured at 420; with one 300 px wide, at 300.
    int heightForWidth(int width) const override { return QVBoxLayout::heightForWidth(std::min(width, bubbleMaxWidth)); }
};
// The largest box of a picture in a message, and the box it holds while it loads.
constexpr QSize pictureMaxBox(260, 320);
// Used until a picture's real box is known; pictureBoxes_ then supplies the known one on later
// rebuilds.
constexpr QSize pictureLoadingBox(260, 200);
// The box of a picture that failed to load: the fallback's own size.
constexpr QSize pictureFallbackBox(180, 120);

// The message text with its http and https links clickable. Every piece is escaped
// and an anchor names only the index of its link, so no text of the message reaches
// the markup as markup; a text without links stays a plain-text label.
QLabel* messageTextLabel(const QString& text, std::shared_ptr<UrlOpener> opener, const QColor& linkColour, QWidget* parent)
{
    QStringList links;
    QString html;
    for (const TextPiece& piece : splitTextLinks(text)) {
        // A piece the splitter marks as a link but externalLinkTarget turns down falls to the
        // other branch and is shown as ordinary text.
        if (piece.isLink && externalLinkTarget(piece.text)) {
            // The index is the list's size before the append, so two links become link:0 and
            // link:1. The message's text goes in with the last arg call, so no later call scans
            // it: a "%20" inside a link is not mistaken for a placeholder.
            html += QStringLiteral("<a href=\"link:%1\" style=\"color:%2;\">%3</a>")
                        .arg(links.size())
                        .arg(linkColour.name(QColor::HexRgb), piece.text.toHtmlEscaped());
            links.append(piece.text);
        } else {
            html += piece.text.toHtmlEscaped();
        }
    }
    if (links.isEmpty())
        return plainLabel(text, parent);
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    // Qt must not open links by itself: the click then arrives as linkActivated and goes through
    // openLinkForUser.
    label->setOpenExternalLinks(false);
    // Rich text would otherwise collapse line breaks and runs of spaces; pre-wrap keeps them and
    // still wraps long lines. The pieces are joined with + because the message may contain percent
    // signs.
    label->setText(QStringLiteral("<span style=\"white-space:pre-wrap;\">") + html + QStringLiteral("</span>"));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    QObject::connect(label, &QLabel::linkActivated, label, [label, links, opener](const QString& anchor) {
        bool ok = false;
        // "link:1" loses its first five characters and gives 1. Another prefix, a non-number or an
        // index outside the list does nothing, and so does a missing opener.
        const int index = anchor.startsWith(u"link:") ? anchor.mid(5).toInt(&ok) : -1;
        if (ok && index >= 0 && index < links.size() && opener)
            spawnDetached(openLinkForUser(label, opener, links[index]), "opening a link of a support message");
    });
    return label;
}

// The first user-perceived character of the trimmed name, "?" when it is empty.
QString firstGrapheme(const QString& name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("?");
    // Cutting after one QChar would split an emoji, which takes two or more of them. The finder
    // gives the end of the whole visible character; if it reports no boundary, one QChar is taken.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, trimmed);
    const qsizetype end = finder.toNextBoundary();
    return trimmed.left(end > 0 ? end : 1);
}

// The avatar's box: its children fill it; each is round itself (a picture cut to the
// circle with smooth edges, or the letter's round label).
class CircleClip : public QWidget {
public:
    explicit CircleClip(QWidget* parent) : QWidget(parent) { setFixedSize(avatarSize, avatarSize); }

protected:
    // Reaches direct children and leaves what is inside them to those widgets. It runs on a
    // resize, so a child added later must be given its geometry by whoever adds it, as rebuild
    // does.
    void resizeEvent(QResizeEvent*) override
    {
        for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            child->setGeometry(rect());
    }
};

// The colours are written into the style sheet when the label is made, so a new theme needs a new
// label; rebuild makes one. A radius of half the size, 44 / 2 = 22, turns the square into a
// circle, and PlainText keeps a name from being read as markup.
QLabel* letterCircle(const QString& name, QWidget* parent)
{
    auto* letter = new QLabel(firstGrapheme(name), parent);
    letter->setObjectName(QStringLiteral("avatar-letter"));
    letter->setTextFormat(Qt::PlainText);
    letter->setAlignment(Qt::AlignCenter);
    letter->setFixedSize(avatarSize, avatarSize);
    const AppTheme& theme = themeOf(parent);
    letter->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: %3px; font-weight: 700; }")
                              .arg(rgba(softOf(theme)), rgba(textOf(theme)))
                              .arg(avatarSize / 2));
    return letter;
}

QWidget* imageFallback(QWidget* parent)
{
    auto* box = new QLabel(parent);
    box->setObjectName(QStringLiteral("image-fallback"));
    // The same numbers as pictureFallbackBox, to which the picture's box is set after a failure;
    // change both together.
    box->setFixedSize(180, 120);
    box->setAlignment(Qt::AlignCenter);
    const AppTheme& theme = themeOf(parent);
    box->setPixmap(AppIcons::icon(QStringLiteral("image-off"), theme.scheme.onSurfaceVariant).pixmap(28, 28));
    // The rounded corners of the picture it stands for.
    box->setStyleSheet(QStringLiteral("background: %1; border-radius: 12px;").arg(rgba(theme.scheme.surfaceContainerHigh)));
    return box;
}

} // namespace

// Fits a picture into 260 x 320 without enlarging it: 200 x 100 stays as it is, and 1300 x 640
// becomes 260 x 128. A very narrow one, such as 10 x 20000, scales to a width of 0, which is
// raised to 1 so it keeps a visible box. An empty size gets the fallback's box.
QSize supportPictureBox(const QSize& picture)
{
    if (picture.isEmpty())
        return pictureFallbackBox;
    if (picture.width() <= pictureMaxBox.width() && picture.height() <= pictureMaxBox.height())
        return picture;
    return picture.scaled(pictureMaxBox, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

// The order matters: rebuild touches nearly all the widgets made here, so they are created before
// the watches are set up and before the first call. Loading is queued last.
SupportChatScreen::SupportChatScreen(AppContext& context, std::optional<qint64> conversationId, QWidget* parent)
    : QWidget(parent), context_(context), conversationId_(conversationId)
{
    setObjectName(QStringLiteral("support-chat"));
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new QWidget(page);
    bar->setFixedHeight(56);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 0, 12, 0);
    barRow->setSpacing(0);
    barRow->addWidget(buildTransparentAppBarBackButton(bar));
    avatar_ = new CircleClip(bar);
    barRow->addWidget(avatar_);
    barRow->addSpacing(12);
    title_ = plainLabel(QString(), bar, false);
    title_->setObjectName(QStringLiteral("support-title"));
    barRow->addWidget(title_, 1);
    delete_ = new QToolButton(bar);
    delete_->setObjectName(QStringLiteral("support-delete"));
    delete_->setToolTip(QStringLiteral("删除对话"));
    delete_->setAutoRaise(true);
    delete_->setIcon(AppIcons::icon(QStringLiteral("trash-2"), textOf(themeOf(this))));
    barRow->addWidget(delete_);
    column->addWidget(bar);

    body_ = new QWidget(page);
    auto* bodyColumn = new QVBoxLayout(body_);
    bodyColumn->setContentsMargins(0, 0, 0, 12);
    bodyColumn->setSpacing(8);
    loading_ = centre::loadingRing(body_);
    bodyColumn->addWidget(loading_, 1);
    emptyText_ = plainLabel(QString(), body_);
    emptyText_->setObjectName(QStringLiteral("support-empty"));
    emptyText_->setAlignment(Qt::AlignCenter);
    bodyColumn->addWidget(emptyText_, 1);
    scroll_ = transparentScrollArea(body_);
    scroll_->setObjectName(QStringLiteral("support-messages"));
    bodyColumn->addWidget(scroll_, 1);
    progress_ = new QProgressBar(body_);
    // Equal minimum and maximum make Qt show a busy indicator without a percentage.
    progress_->setRange(0, 0);
    progress_->setFixedHeight(2);
    progress_->setTextVisible(false);
    auto* progressRow = new QHBoxLayout;
    progressRow->setContentsMargins(16, 0, 16, 0);
    progressRow->addWidget(progress_);
    bodyColumn->addLayout(progressRow);

    auto* composer = new QWidget;
    auto* composerRow = new QHBoxLayout(composer);
    composerRow->setContentsMargins(0, 0, 0, 0);
    composerRow->setSpacing(8);
    image_ = new QToolButton(composer);
    image_->setObjectName(QStringLiteral("support-image"));
    image_->setToolTip(QStringLiteral("发送图片"));
    image_->setAutoRaise(true);
    image_->setIcon(AppIcons::icon(QStringLiteral("image"), textOf(themeOf(this))));
    composerRow->addWidget(image_);
    field_ = new QPlainTextEdit(composer);
    field_->setObjectName(QStringLiteral("support-field"));
    field_->setPlaceholderText(QStringLiteral("输入消息"));
    field_->setFrameShape(QFrame::NoFrame);
    field_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; border: none; }"));
    // The field's height runs from one line to five, plus 12 px. With a line spacing of 20 that is
    // 32 to 112; longer text scrolls inside it.
    const int line = field_->fontMetrics().lineSpacing();
    field_->setMinimumHeight(line + 12);
    field_->setMaximumHeight(line * 5 + 12);
    composerRow->addWidget(field_, 1);
    send_ = new QPushButton(QStringLiteral("发送"), composer);
    send_->setObjectName(QStringLiteral("support-send"));
    send_->setIcon(AppIcons::icon(QStringLiteral("send"), Qt::white));
    QFont bold = send_->font();
    bold.setBold(true);
    send_->setFont(bold);
    composerRow->addWidget(send_);
    auto* composerPanel = new GlassPanel(composer, QMargins(12, 8, 12, 8), 22);
    composerPanel->setParent(body_);
    auto* composerHost = new QHBoxLayout;
    composerHost->setContentsMargins(12, 0, 12, 0);
    composerHost->addWidget(composerPanel);
    bodyColumn->addLayout(composerHost);
    column->addWidget(body_, 1);

    centre::placeOnBackdrop(this, page, context_.appState ? context_.appState->backgroundSettings : LocalBackgroundSettings::defaultValue());

    const QPointer<SupportChatScreen> self(this);
    // Sending, uploading and deleting outlive the page: a message the user sent is
    // delivered and a confirmed delete done even when the page closes meanwhile.
    connect(send_, &QPushButton::clicked, this, [self] {
        if (!self || !self->context_.appState)
            return;
        // The id is read at the moment of the click and passed on by value. Without a conversation
        // nullopt is passed, which lets a user write the first message.
        const auto& c = self->context_.appState->supportConversation;
        spawnDetached(self->sendMessage(c ? std::optional(c->id) : std::nullopt), "sending a support message");
    });
    connect(image_, &QToolButton::clicked, this, [self] {
        if (!self || !self->context_.appState)
            return;
        const auto& c = self->context_.appState->supportConversation;
        spawnDetached(self->sendImage(c ? std::optional(c->id) : std::nullopt), "sending a support picture");
    });
    connect(delete_, &QToolButton::clicked, this, [self] {
        // The id is fixed before the dialog opens, so a change of the current conversation while
        // the user decides does not change which one is deleted.
        if (self && self->context_.appState && self->context_.appState->supportConversation)
            spawnDetached(self->confirmDelete(self->context_.appState->supportConversation->id),
                          "deleting a support conversation");
    });

    // Lists the parts of the state that rebuild and its helpers depend on. If rebuild starts to
    // read something else, add it here, or a change of it may not refresh the page. Both signals
    // use the same slice because the manager flag comes from the session.
    const auto slice = [](const AppState& s) {
        return std::make_tuple(s.supportWorkspace, s.supportConversation, s.isLoadingSupportConversation,
                               s.currentUser ? s.currentUser->isSupportManager : false, s.supportAccount);
    };
    watchState(context_.appState, &AppState::supportChanged, this, slice, [this](const auto&) { rebuild(); }, false);
    watchState(context_.appState, &AppState::sessionChanged, this, slice, [this](const auto&) { rebuild(); }, false);
    rebuild();
    // The tool icons are painted in a fixed colour and need painting again. rebuild then sees that
    // builtTheme_ differs and makes the rows anew, as their colours sit in style sheets.
    followThemeChanges(this, [this] {
        delete_->setIcon(AppIcons::icon(QStringLiteral("trash-2"), textOf(themeOf(this))));
        image_->setIcon(AppIcons::icon(QStringLiteral("image"), textOf(themeOf(this))));
        rebuild();
    });

    // Queued, so loading begins from the event loop after the constructor has returned. With this
    // as the context, the call is dropped if the page is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self)
                self->scope_.spawn(self->openConversation(), "opening the support conversation");
        },
        Qt::QueuedConnection);
}

// Polling is run by AppState and not by this page, so it has to be stopped explicitly here.
SupportChatScreen::~SupportChatScreen()
{
    if (context_.appState)
        context_.appState->stopSupportConversationPolling();
}

// Loads first and polls second, so polling starts after the conversation has been opened. The
// lambdas capture the state pointer and the id instead of the page.
QCoro::Task<void> SupportChatScreen::openConversation()
{
    AppState* state = context_.appState;
    const std::optional<qint64> id = conversationId_;
    // Through the page's scope: once the page is closed nothing continues, so a first
    // load that ends after it starts no poll.
    auto opening = scope_.run([state, id] { return state->openSupportConversation(id); });
    co_await opening;
    auto polling = scope_.run([state] { return state->startSupportConversationPolling(); });
    co_await polling;
}

// The loaded workspace decides. Until it is there, the signed-in user's flag stands in, and with
// no user the answer is false.
bool SupportChatScreen::isManagerView() const
{
    const AppState* state = context_.appState;
    if (state->supportWorkspace)
        return state->supportWorkspace->isSupportManager;
    return state->currentUser && state->currentUser->isSupportManager;
}

// A manager sees the conversation's user. A user sees the support account from the workspace, else
// the one in AppState, else the conversation's admin. A missing account or blank name gives the
// generic title.
QString SupportChatScreen::counterpartName() const
{
    const AppState* state = context_.appState;
    std::optional<SupportConversationAccount> account;
    const auto& c = state->supportConversation;
    if (isManagerView()) {
        if (c)
            account = c->user;
    } else {
        if (state->supportWorkspace && state->supportWorkspace->supportAccount)
            account = state->supportWorkspace->supportAccount;
        else
            account = state->supportAccount;
        if (!account && c)
            account = c->admin;
    }
    if (account && !account->displayName.trimmed().isEmpty())
        return account->displayName.trimmed();
    return QStringLiteral("联系管理");
}

// Brings the whole page in line with AppState and may be called at any time. The bar, the
// visibility and the buttons are set on each call; the message rows are replaced under the
// condition further down, because that costs the scroll position.
void SupportChatScreen::rebuild()
{
    AppState* state = context_.appState;
    const bool manager = isManagerView();
    const auto& c = state->supportConversation;

    // The counterpart's avatar and name.
    std::optional<SupportConversationAccount> account;
    // The same choice of account as in counterpartName. The two must stay alike, or the avatar and
    // the name would belong to different accounts.
    if (manager) {
        if (c)
            account = c->user;
    } else {
        account = state->supportWorkspace && state->supportWorkspace->supportAccount
                      ? state->supportWorkspace->supportAccount
                      : state->supportAccount;
        if (!account && c)
            account = c->admin;
    }
    const QString name = counterpartName();
    title_->setText(name);
    const AppTheme& theme = themeOf(this);
    styleLabel(title_, theme.appBarTitle, textOf(theme));
    for (QWidget* old : avatar_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // Hidden at once so the old avatar does not show beside the new one, and deleted later
        // because this code may be running inside an event of one of these children.
        old->hide();
        old->deleteLater();
    }
    // The letter it pointed to is among the children just discarded. It stays null when a picture
    // address is used.
    avatarLetter_ = nullptr;
    const QString avatarUrl = resolveMediaUrl(account ? account->avatarUrl : QString());
    if (!avatarUrl.isEmpty()) {
        auto* picture = new CachedCoverImage(QUrl(avatarUrl), ImageFit::cover,
                                             [name](QWidget* context, const QString&) -> QWidget* {
                                                 return letterCircle(name, context);
                                             },
                                             avatar_);
        picture->setShape(PictureShape::circle());
        // A child added to a parent that is already visible is neither sized by the parent's
        // resize event nor shown by Qt, so both are done by hand.
        picture->setGeometry(avatar_->rect());
        picture->show();
    } else {
        avatarLetter_ = letterCircle(name, avatar_);
        auto* picture = new CachedBase64Image(account ? account->avatarBase64 : QString(), avatarLetter_, ImageFit::cover,
                                              avatar_);
        picture->setShape(PictureShape::circle());
        picture->setGeometry(avatar_->rect());
        picture->show();
    }
    delete_->setVisible(c.has_value());

    // The ring is for the first load. Once a workspace is there, a reload leaves the current
    // content in place.
    const bool showLoading = state->isLoadingSupportConversation && !state->supportWorkspace;
    loading_->setVisible(showLoading);
    const QList<SupportConversationMessage> messages = c ? c->messages : QList<SupportConversationMessage>{};
    // This text also selects the view. While loading, the ring shows; otherwise a non-empty text
    // shows the notice and an empty one shows the list, so one of the three is visible at a time.
    QString empty;
    if (!c)
        empty = manager ? QStringLiteral("先从聊天页选择一个对话。") : QStringLiteral("还没有消息，先发一条消息。");
    else if (messages.isEmpty())
        empty = manager ? QStringLiteral("对方还没有发送消息。") : QStringLiteral("还没有消息，先发一条消息。");
    emptyText_->setText(empty);
    emptyText_->setVisible(!showLoading && !empty.isEmpty());
    scroll_->setVisible(!showLoading && empty.isEmpty());
    progress_->setVisible(!showLoading && sending_);
    // A manager without a conversation has nobody to write to. A user without one may send, since
    // that begins it.
    const bool disabled = sending_ || (manager && !c);
    send_->setEnabled(!disabled);
    image_->setEnabled(!disabled);
    // The field's parent is the composer, and one level up is the widget that holds it. This
    // depends on the nesting built in the constructor, so moving the field means changing this
    // line.
    field_->parentWidget()->parentWidget()->setVisible(!showLoading);
    // The rows are built again only when the messages or the side they sit on moved;
    // sending, a failed send or an unread flag leave them (and the user's place) alone.
    const int count = int(messages.size());
    // Saved because lastMessageCount_ is overwritten below, while the choice of scrolling still
    // needs the old count.
    const int previous = lastMessageCount_;
    QScrollBar* bar = scroll_->verticalScrollBar();
    // Must be measured before the rows are replaced, as that changes the maximum. With a maximum
    // of 1000, a value of 976 or more counts as the bottom; before the first list exists, the
    // answer is true.
    const bool wasAtBottom = !list_ || bar->value() >= bar->maximum() - bottomSlack;
    if (empty.isEmpty()
        && (!list_ || messages != builtMessages_ || manager != builtManager_ || builtTheme_ != AppTheme::of(this))) {
        // Say the value is 300 of 1000, so 700 from the end, and the new maximum is 1400. With
        // more messages than before the view goes back to 300; otherwise it goes to 1400 - 700 =
        // 700.
        const int fromTop = bar->value();
        const int fromBottom = bar->maximum() - bar->value();
        rebuildMessages(messages, manager);
        // Messages added at the end leave the rows above in place; otherwise the place
        // is kept from the newest end.
        const bool appended = count > previous;
        const auto restore = [bar, appended, fromTop, fromBottom] {
            bar->setValue(appended ? fromTop : bar->maximum() - fromBottom);
        };
        restore();
        // The rows settle their heights once laid out: place the view again then.
        const QPointer<QScrollBar> guard(bar);
        // restore uses the bare scroll bar pointer, so the guard is checked before it runs.
        QTimer::singleShot(0, this, [guard, restore] {
            if (guard)
                restore();
        });
    }
    if (!empty.isEmpty()) {
        // The hidden list still exists at this point, so a null list_ cannot signal that rows are
        // due. Clearing the record makes the next non-empty messages differ from it and be built.
        builtMessages_.clear();
        builtManager_ = manager;
    }

    // Follow the newest message: at the first load, and when new ones arrive while the
    // user is at the bottom. A user reading further up stays where they are.
    if (count != lastMessageCount_) {
        // From 0 to 12 messages the view jumps to the end. From 12 to 13 it glides there if the
        // user was at the bottom and stays put if not. From 13 to 5 it jumps if the user was at
        // the bottom.
        lastMessageCount_ = count;
        const QPointer<QScrollArea> scroll(scroll_);
        if (previous > 0 && count > previous && wasAtBottom) {
            ++animatedScrolls_;
            // Deferred because the maximum is right only after the new rows are laid out. It is
            // queued after the restore above, so following the newest message has the last word.
            QTimer::singleShot(0, this, [scroll] {
                if (!scroll)
                    return;
                // No start value is set, so the animation begins at the bar's current position. It
                // deletes itself when it stops and belongs to the scroll area, should that go
                // first.
                auto* animation = new QPropertyAnimation(scroll->verticalScrollBar(), "value", scroll);
                animation->setDuration(220);
                animation->setEasingCurve(QEasingCurve::OutCubic);
                animation->setEndValue(scroll->verticalScrollBar()->maximum());
                animation->start(QAbstractAnimation::DeleteWhenStopped);
            });
        } else if (previous == 0 || wasAtBottom) {
            QTimer::singleShot(0, this, [scroll] {
                if (scroll)
                    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            });
        }
    }
    // Read mark after the frame; AppState decides whether anything is unread.
    if (c && c->hasUnread && !readMarkQueued_) {
        // Several rebuilds can happen before the timer fires; the flag lets the first of them
        // queue the mark. It is cleared before the call is made, so messages that arrive later can
        // queue another.
        readMarkQueued_ = true;
        const QPointer<SupportChatScreen> self(this);
        // Taken now, so the conversation being shown is the one marked, even if another is current
        // when the timer fires.
        const qint64 id = c->id;
        QTimer::singleShot(0, this, [self, id] {
            if (!self)
                return;
            self->readMarkQueued_ = false;
            AppState* state = self->context_.appState;
            self->scope_.spawn(self->scope_.run([state, id] { return state->markSupportConversationRead(id); }),
                               "marking support messages read");
        });
    }
}

void SupportChatScreen::rebuildMessages(const QList<SupportConversationMessage>& messages, bool manager)
{
    // takeWidget hands ownership back to the caller, so the old list must be deleted here. That is
    // done later, as one of its own widgets may have led to this call.
    if (QWidget* old = scroll_->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    // A record of what the rows are made from. rebuild compares against these three to decide
    // whether they can stay, so they must be set whenever rows are built.
    builtMessages_ = messages;
    builtManager_ = manager;
    builtTheme_ = AppTheme::of(this);
    list_ = new QWidget(this);
    list_->setObjectName(QStringLiteral("support-list"));
    list_->setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(list_);
    column->setContentsMargins(16, 8, 16, 8);
    column->setSpacing(14);
    // Takes up the spare height above the rows, so a short conversation sits at the bottom near
    // the composer.
    column->addStretch(1);
    const AppTheme& theme = themeOf(this);
    for (const SupportConversationMessage& message : messages) {
        // The side depends on who is looking. For a manager, "admin" messages are their own; for a
        // user, messages of any other role are. The same message thus changes sides with the
        // viewer, which is why rebuild also compares the manager flag.
        const bool own = manager ? message.senderRole == u"admin" : message.senderRole != u"admin";
        auto* item = new QWidget(list_);
        item->setObjectName(QStringLiteral("support-message"));
        item->setProperty("own", own);
        auto* itemColumn = new QVBoxLayout(item);
        itemColumn->setContentsMargins(0, 0, 0, 0);
        itemColumn->setSpacing(4);
        const Qt::Alignment side = own ? Qt::AlignRight : Qt::AlignLeft;
        const QString sender = !message.senderDisplayName.isEmpty() ? message.senderDisplayName
                               : own                                ? QStringLiteral("我")
                                                                    : QStringLiteral("对方");
        auto* senderLabel = plainLabel(sender, item, false);
        senderLabel->setObjectName(QStringLiteral("message-sender"));
        styleLabel(senderLabel, theme.textTheme.labelLarge, mutedOf(theme));
        itemColumn->addWidget(senderLabel, 0, side);
        auto* bubble = new QFrame(item);
        bubble->setObjectName(QStringLiteral("bubble"));
        bubble->setMaximumWidth(bubbleMaxWidth);
        // A theme may leave its bubble colours unset, which shows as an invalid QColor; the
        // general surface colours are used then.
        const QColor fill = own ? (theme.palette.userBubble.isValid() ? theme.palette.userBubble : theme.scheme.surfaceContainerHigh)
                                : (theme.palette.assistantBubble.isValid() ? theme.palette.assistantBubble : theme.scheme.surface);
        const QColor border = own ? theme.palette.userBubbleBorder : theme.palette.assistantBubbleBorder;
        // The object name in the selector matters: QLabel is a QFrame too, so a plain QFrame rule
        // would draw a border around the labels inside the bubble.
        bubble->setStyleSheet(QStringLiteral("QFrame#bubble { background: %1; border: 1px solid %2; border-radius: 18px; }")
                                  .arg(rgba(fill), rgba(border.isValid() ? border : theme.dividerColor)));
        auto* bubbleColumn = new BubbleColumn(bubble);
        bubbleColumn->setContentsMargins(14, 10, 14, 10);
        bubbleColumn->setSpacing(8);
        const QString imageUrl = resolveMediaUrl(message.imageUrl);
        if (!imageUrl.isEmpty()) {
            auto* picture = new CachedCoverImage(QUrl(imageUrl), ImageFit::contain,
                                                 [](QWidget* context, const QString&) { return imageFallback(context); },
                                                 bubble);
            picture->setObjectName(QStringLiteral("message-picture"));
            // Shown whole: once loaded, the box takes the picture's shape. A rebuilt list
            // starts from the box a picture had, so the list does not jump meanwhile.
            // Cut to rounded corners of radius 12 with smooth edges.
            picture->setShape(PictureShape::rounded(12));
            const auto place = [picture](const QSize& box) { picture->setFixedSize(box); };
            // Looked up by the resolved address. A picture not seen before starts at 260 x 200,
            // and one already settled starts at its final size.
            place(pictureBoxes_.value(imageUrl, pictureLoadingBox));
            const QPointer<SupportChatScreen> self(this);
            // Sizes the picture and remembers the box for the next rebuild. A failure is
            // remembered as well, with the fallback's 180 x 120. Both connections use the picture
            // as context, so the bare pointer in place is not used after the picture is gone.
            const auto settle = [self, place, imageUrl](const QSize& box) {
                place(box);
                if (self)
                    self->pictureBoxes_.insert(imageUrl, box);
            };
            connect(picture, &CachedCoverImage::loaded, picture,
                    [settle, picture] { settle(supportPictureBox(picture->image().size())); });
            connect(picture, &CachedCoverImage::failed, picture, [settle] { settle(pictureFallbackBox); });
            bubbleColumn->addWidget(picture, 0, side);
        }
        const QString content = message.content.trimmed();
        // A message with a picture and no text gets no label, which would add an empty line and
        // its spacing to the bubble.
        if (!content.isEmpty()) {
            auto* text = messageTextLabel(content, context_.urlOpener, theme.scheme.primary, bubble);
            text->setObjectName(QStringLiteral("message-content"));
            // A label with links already has its flags. Setting these on it would take away
            // LinksAccessibleByMouse, and its links could no longer be clicked.
            if (text->textFormat() == Qt::PlainText)
                text->setTextInteractionFlags(Qt::TextSelectableByMouse);
            // Comes before the measuring below, which needs the label's final font.
            styleLabel(text, theme.textTheme.bodyMedium, textOf(theme));
            // As wide as the text needs, up to the bubble's limit, then wrapped.
            const QFontMetrics metrics(text->font());
            int widest = 0;
            for (const QString& line : content.split(u'\n'))
                widest = std::max(widest, metrics.horizontalAdvance(line));
            // A longest line of 100 px gives a minimum of 104. One of 900 px is capped at 420 - 28
            // = 392, the bubble's limit less its side margins of 14 each, and wraps there.
            text->setMinimumWidth(std::min(widest + 4, bubbleMaxWidth - 28));
            bubbleColumn->addWidget(text);
        }
        itemColumn->addWidget(bubble, 0, side);
        // The raw time is preferred; createdAt stands in when it is empty.
        auto* time = plainLabel(message.createdAtRaw.isEmpty() ? message.createdAt : message.createdAtRaw, item, false);
        styleLabel(time, theme.textTheme.bodySmall, mutedOf(theme));
        itemColumn->addWidget(time, 0, side);
        column->addWidget(item);
    }
    setTransparentContent(scroll_, list_);
}

// Does nothing for blank text or while another send is under way. The text is read before the
// field is cleared, and sending_ is raised before rebuild, which reads it to disable the buttons
// and show the progress bar.
QCoro::Task<void> SupportChatScreen::sendMessage(std::optional<qint64> conversationId)
{
    const QString text = field_->toPlainText().trimmed();
    if (text.isEmpty() || sending_)
        co_return;
    const QPointer<SupportChatScreen> self(this);
    sending_ = true;
    field_->clear();
    rebuild();
    try {
        // The empty last argument is the place where sendImage passes the address of its picture.
        auto sending = context_.appState->sendSupportConversationMessage(text, conversationId, QString());
        co_await sending;
    } catch (const std::exception&) {
        if (self)
            showAppSnackBar(self, QStringLiteral("发送失败：") + auth::errorTextForm(std::current_exception()));
    }
    // The page may be gone after the wait. The message has been handed to AppState by then, so
    // what is left concerns the page alone.
    if (!self)
        co_return;
    sending_ = false;
    rebuild();
}

// Works in three steps: pick a file, upload it, then send a message with the resulting address.
// The page is checked after each wait before its members are used again.
QCoro::Task<void> SupportChatScreen::sendImage(std::optional<qint64> conversationId)
{
    if (sending_ || !context_.filePicker)
        co_return;
    const QPointer<SupportChatScreen> self(this);
    // A shared copy keeps the picker alive while its dialog is open, even if the page and its
    // context reference are gone by then.
    const std::shared_ptr<ImageFilePicker> picker = context_.filePicker;
    auto picking = pickImageFile(*picker);
    const std::optional<PickedImageFile> picked = co_await picking;
    // Ends quietly when the user picked nothing or the file is empty. self comes first because the
    // upload below reaches the repository through context_.
    if (!self || !picked || picked->bytes.isEmpty())
        co_return;
    QString url;
    try {
        auto uploading = context_.appState->repository()->uploadImage(picked->bytes, QStringLiteral("support-chat"),
                                                                       picked->name);
        url = co_await uploading;
    } catch (const std::exception&) {
        co_return;
    }
    if (!self || url.isEmpty())
        co_return;
    // Read after the upload, so what the user typed in the meantime goes along with the picture.
    // It may be empty, since a picture can be sent alone.
    const QString text = field_->toPlainText().trimmed();
    sending_ = true;
    field_->clear();
    rebuild();
    try {
        auto sending = context_.appState->sendSupportConversationMessage(text, conversationId, url);
        co_await sending;
    } catch (const std::exception&) {
        if (self)
            showAppSnackBar(self, QStringLiteral("图片发送失败：") + auth::errorTextForm(std::current_exception()));
    }
    if (!self)
        co_return;
    sending_ = false;
    rebuild();
}

// Asks first, then deletes, then closes the page. The navigator is copied to a local, since it is
// used again after both waits.
QCoro::Task<void> SupportChatScreen::confirmDelete(qint64 conversationId)
{
    Navigator* navigator = context_.navigator;
    if (!navigator)
        co_return;
    const QPointer<SupportChatScreen> self(this);
    auto* text = plainLabel(QStringLiteral("将删除这条联系管理对话及消息记录。"), nullptr);
    auto* dialog = new centre::CentreDialog(QStringLiteral("删除对话"), text, QStringLiteral("确认删除"), 380);
    dialog->setObjectName(QStringLiteral("support-delete-dialog"));
    auto asking = centre::showDialogAndWait(navigator, dialog);
    const QVariant answer = co_await asking;
    // A dialog closed without an answer gives an invalid QVariant, whose toBool is false, so it
    // counts as a refusal.
    if (!self || !answer.toBool())
        co_return;
    try {
        auto deleting = context_.appState->deleteSupportConversation(conversationId);
        co_await deleting;
    } catch (const std::exception&) {
        if (self)
            showStandardSnackBar(self, QStringLiteral("删除失败：") + auth::errorTextForm(std::current_exception()));
        co_return;
    }
    if (!self)
        co_return;
    // Fetched before the pop, which may take the page out of its window; the notice is then shown
    // on the window that remains.
    QWidget* window = self->window();
    // The user may have opened another page during the deletion. Popping without this test would
    // close that page instead.
    if (navigator->topPage() == self)
        navigator->pop();
    showStandardSnackBar(window, QStringLiteral("对话已删除"));
}

} // namespace korvel
