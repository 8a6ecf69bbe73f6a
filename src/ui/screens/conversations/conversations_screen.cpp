/*
 * Shows recent character chats and support conversations as one sorted list of cards. State
 * watchers and the selection methods lead to refresh(), which builds entries_ from AppState, sets
 * the status panel, then calls rebuildRows() and refreshHeader(). Cards are matched to entries by
 * key and reused while their look and theme stay the same, so their callbacks carry keys and ids
 * instead of entries. Deletions and reloads are coroutines run in scope_; a deletion first waits
 * for a dialog, then checks that the screen still exists, and deleting_ marks that one is running.
 */
#include "screens/conversations/conversations_screen.h"

#include "app/app_context.h"
#include "app/responsive.h"
#include "app/state_watch.h"
#include "markdown/markdown_plain_text.h"
#include "screens/auth/auth_parts.h"
#include "state/app_state.h"
#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "widgets/app_snack_bar.h"
#include "widgets/confirm_dialog.h"
#include "widgets/panels.h"
#include "widgets/progress_ring.h"
#include "widgets/pull_to_refresh.h"
#include "widgets/recent_chat_card.h"
#include "widgets/widget_helpers.h"
#include "widgets/scroll_content.h"

#include <QEvent>
#include <QHash>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariant>

#include <algorithm>
#include <tuple>

namespace korvel {

namespace {

constexpr char32_t multiSelectGlyph = 0xE1D0; // list-checks
constexpr char32_t deleteGlyph = 0xE18E;      // trash-2
constexpr char32_t closeGlyph = 0xE1B2;       // x
constexpr int maxListWidth = 1100;
constexpr int rowGap = 6;


// The row names the other side of the conversation: a manager sees the user, a user sees the
// admin. A missing account and a name of blanks alone both end in the placeholder, so the title is
// not empty.
QString counterpartName(const SupportConversationSummary& summary, bool managerRow)
{
    const std::optional<SupportConversationAccount>& account = managerRow ? summary.user : summary.admin;
    if (account && !account->displayName.trimmed().isEmpty())
        return account->displayName.trimmed();
    return managerRow ? QStringLiteral("未知用户") : QStringLiteral("联系人");
}

// The "support-" prefix keeps these keys apart from those of chats, whose ids are counted
// separately: id 7 can give both "support-7" and "conversation-7". The key also becomes the card's
// object name and the selection key, so it must be unique in the list.
ConversationsScreen::Entry supportEntry(const SupportConversationSummary& summary, bool managerRow)
{
    ConversationsScreen::Entry entry;
    entry.key = QStringLiteral("support-%1").arg(summary.id);
    entry.title = counterpartName(summary, managerRow);
    // The preview is trimmed before the test, so a last message of blanks shows the same hint as
    // no message at all.
    const QString preview = summary.lastMessage ? summary.lastMessage->previewText().trimmed() : QString();
    entry.preview = preview.isEmpty() ? QStringLiteral("进入查看对话") : preview;
    entry.timeLabel = summary.updatedAt;
    entry.avatarLabel = entry.title;
    const std::optional<SupportConversationAccount>& account = managerRow ? summary.user : summary.admin;
    entry.avatarUrl = account ? account->avatarUrl : QString();
    entry.activityAt = supportActivityAt(summary);
    entry.hasUnread = summary.hasUnread;
    // Support rows cannot be pinned, so they sort below pinned chats and can be selected for
    // deletion.
    entry.isPinned = false;
    entry.selectable = true;
    entry.selectionKey = entry.key;
    entry.supportConversationId = summary.id;
    entry.managerRow = managerRow;
    return entry;
}

// Also false while nobody is signed in, which makes the screen treat that state like an ordinary
// user's.
bool isSupportManager(const AppState& state)
{
    return state.currentUser && state.currentUser->isSupportManager;
}

} // namespace

MicroDateTime supportActivityAt(const SupportConversationSummary& summary)
{
    const QString raw = summary.updatedAtRaw.trimmed();
    // Both fallbacks give the default time, so a row without a usable date stays in the list but
    // sorts behind the unpinned rows with a recent one.
    if (raw.isEmpty())
        return MicroDateTime();
    return MicroDateTime::parseIso(raw).value_or(MicroDateTime());
}

// Works on the state alone and touches no widget. Without a home snapshot only the support
// conversations are listed, so a manager can see those before the chats arrive.
QList<ConversationsScreen::Entry> ConversationsScreen::buildEntries(const AppState& state)
{
    QList<Entry> entries;
    if (state.homeSnapshot) {
        for (const RecentChat& chat : state.homeSnapshot->recentChats) {
            Entry entry;
            entry.key = QStringLiteral("conversation-%1").arg(chat.conversationId);
            // Trimming only decides whether the title is blank; a title that has text is shown as
            // stored, and a blank one gives way to the character's name.
            entry.title = chat.title.trimmed().isEmpty() ? chat.character.name : chat.title;
            // Replies are Markdown: the row shows their words, not their markup.
            entry.preview = markdownPreviewText(chat.lastMessage.content());
            entry.timeLabel = chat.updatedAt;
            entry.avatarLabel = chat.character.name;
            entry.avatarUrl = chat.character.coverImageUrl.value_or(QString());
            entry.activityAt = chat.lastMessage.createdAt;
            entry.hasUnread = chat.hasUnread;
            entry.isPinned = state.isConversationPinned(chat.conversationId);
            // A pinned chat gets no selection key. That one fact keeps it out of long-press
            // selection, "select all" and batch deletion, since each of them works through the
            // key.
            entry.selectable = !entry.isPinned;
            if (!entry.isPinned)
                entry.selectionKey = entry.key;
            // openEntry() needs both the id and the character to open a chat, so the two are set
            // together.
            entry.conversationId = chat.conversationId;
            entry.character = chat.character;
            entries.append(entry);
        }
        // The user's own support chat comes with the home snapshot. A manager's rows come from
        // supportConversations below instead, so the snapshot's one is left out for managers.
        if (!isSupportManager(state) && state.homeSnapshot->supportChat)
            entries.append(supportEntry(*state.homeSnapshot->supportChat, false));
    }
    for (const SupportConversationSummary& summary : state.supportConversations)
        entries.append(supportEntry(summary, true));
    // Pinned first, then newest first; equal keys keep the order they were built in.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // Pinning outranks time: a chat pinned last week stands above an unpinned one answered a
        // minute ago. Times are compared only between rows of the same kind.
        if (a.isPinned != b.isPinned)
            return a.isPinned;
        // The comparison must stay strict: with >= two equal times would each come before the
        // other, which std::stable_sort does not allow.
        return a.activityAt.microsecondsSinceEpoch() > b.activityAt.microsecondsSinceEpoch();
    });
    return entries;
}

// The widgets are created first, then coloured by restyle(), and only then is refresh() called,
// because both methods use the header buttons, the status panel and the rows box without null
// checks.
ConversationsScreen::ConversationsScreen(AppContext& context, OpenChat onOpenChat, OpenSupport onOpenSupport,
                                         QWidget* parent)
    : QWidget(parent), context_(context), onOpenChat_(std::move(onOpenChat)), onOpenSupport_(std::move(onOpenSupport))
{
    setObjectName(QStringLiteral("conversations-screen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = transparentScrollArea(this, QStringLiteral("conversations-scroll"));
    outer->addWidget(scroll_);

    auto* content = new QWidget;
    auto* centre = new QHBoxLayout(content);
    centre->setContentsMargins(16, 16, 16, 110);
    column_ = new QWidget(content);
    column_->setMaximumWidth(maxListWidth);
    centre->addWidget(column_, 1, Qt::AlignTop);
    auto* column = new QVBoxLayout(column_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* headerRow = new QHBoxLayout;
    headerRow->setSpacing(6);
    header_ = new SectionHeader(QStringLiteral("继续最近的对话"), QStringLiteral("对话记录会在这里统一显示"),
                                QStringLiteral("聊天记录"), column_);
    header_->setObjectName(QStringLiteral("conversations-header"));
    headerRow->addWidget(header_, 1);
    // The buttons get no icon here: the icons are drawn in the theme's text colour, so restyle()
    // sets them now and again after each theme change.
    const auto iconButton = [this](const char* name) {
        auto* button = new QToolButton(column_);
        button->setObjectName(QString::fromLatin1(name));
        button->setAutoRaise(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setFixedSize(40, 40);
        button->setIconSize(QSize(20, 20));
        return button;
    };
    multiSelect_ = iconButton("conversations-multi-select");
    connect(multiSelect_, &QToolButton::clicked, this, [this] { enterSelectionMode(); });
    selectAll_ = new QPushButton(QStringLiteral("全选"), column_);
    selectAll_->setObjectName(QStringLiteral("conversations-select-all"));
    selectAll_->setFlat(true);
    selectAll_->setCursor(Qt::PointingHandCursor);
    connect(selectAll_, &QPushButton::clicked, this, [this] { selectAll(selectableEntries()); });
    delete_ = iconButton("conversations-delete");
    // The selectable rows are taken at the click and handed over by value, so the coroutine keeps
    // its own list while refresh() replaces entries_.
    connect(delete_, &QToolButton::clicked, this, [this] {
        scope_.spawn(confirmDeleteSelected(selectableEntries()), "deleting the selected conversations");
    });
    close_ = iconButton("conversations-close");
    connect(close_, &QToolButton::clicked, this, [this] { exitSelectionMode(); });
    // The four buttons share one row; refreshHeader() shows either the first one or the other
    // three, depending on the selection mode.
    for (QWidget* button : std::initializer_list<QWidget*>{multiSelect_, selectAll_, delete_, close_})
        headerRow->addWidget(button, 0, Qt::AlignTop);
    column->addLayout(headerRow);
    column->addSpacing(8);

    auto* statusInner = new QWidget;
    auto* statusRow = new QHBoxLayout(statusInner);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(10);
    auto* ring = new ProgressRing(2.2, statusInner);
    ring->setFixedSize(20, 20);
    statusRing_ = ring;
    statusRow->addWidget(ring);
    statusText_ = plainLabel(QString(), statusInner);
    statusText_->setObjectName(QStringLiteral("status-text"));
    statusRow->addWidget(statusText_, 1);
    status_ = new GlassPanel(statusInner, QMargins(18, 16, 18, 16));
    status_->setObjectName(QStringLiteral("conversations-status"));
    column->addWidget(status_);

    // The cards are direct children of this box. cardFor() and rebuildRows() search only that
    // level, so a card placed deeper would be neither found nor replaced.
    rowsBox_ = new QWidget(column_);
    rows_ = new QVBoxLayout(rowsBox_);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(rowGap);
    column->addWidget(rowsBox_);
    column->addStretch();
    setTransparentContent(scroll_, content);

    const QPointer<ConversationsScreen> self(this);
    // The first callback turns pulling off at desktop width and once the screen is gone; the
    // second does the reload.
    pull_ = new PullToRefresh(
        scroll_, [self] { return self && !Responsive::isDesktop(self.data()); },
        [self]() -> QCoro::Task<> {
            // self is read only before the first suspension. The captures of a lambda coroutine
            // live in the lambda object and not in the coroutine's frame, so code after the
            // co_await should not rely on them.
            if (!self)
                co_return;
            auto refreshing = self->refreshConversations();
            co_await refreshing;
        });

    // No entries exist yet, so this colours the header and status text without building rows;
    // refresh() then builds them in the right theme.
    restyle();
    if (context_.appState) {
        // Each area's part of what the list shows, followed on that area's signal.
        AppState* state = context_.appState;
        watchState(
            state, &AppState::homeChanged, this, [](const AppState& s) { return s.homeSnapshot; },
            [this](const auto&) { refresh(); }, false);
        // The role decides whether the snapshot's support chat is listed and which text an empty
        // list shows, so a change of it needs a full refresh.
        watchState(
            state, &AppState::sessionChanged, this, [](const AppState& s) { return isSupportManager(s); },
            [this](bool) { refresh(); }, false);
        // The loading flag is followed along with the list because the status panel shows its
        // spinner and text by it, even when the list itself stays empty.
        watchState(
            state, &AppState::supportChanged, this,
            [](const AppState& s) { return std::pair(s.supportConversations, s.isLoadingSupportConversation); },
            [this](const auto&) { refresh(); }, false);
        // A changed pin alters the order of the rows and also which of them can be selected.
        watchState(
            state, &AppState::conversationsChanged, this, [](const AppState& s) { return s.pinnedConversationIds; },
            [this](const auto&) { refresh(); }, false);
        refresh();
        // The load starts from the event loop, after the constructor has returned. By then the
        // screen may be gone or the role may have changed, so both are checked again. Other users
        // need no such load: their support chat is part of the home snapshot.
        detail::postToEventLoop([self] {
            if (!self || !self->context_.appState || !isSupportManager(*self->context_.appState))
                return;
            AppState* state = self->context_.appState;
            self->scope_.spawn(self->scope_.run([state] { return state->loadSupportConversation(); }),
                               "loading the support conversations");
        });
    } else {
        refresh();
    }
    // Theme changes are answered later, never from inside the event (see followThemeChanges).
    followThemeChanges(this, [this] { restyle(); });
}

ConversationsScreen::~ConversationsScreen() = default;

// A replaced card stays a child of the box until deleteLater() takes effect, so two cards can bear
// the same key for a moment. The replaced one is hidden, which is how it is told apart.
RecentChatCard* ConversationsScreen::cardFor(const QString& key) const
{
    for (RecentChatCard* card : rowsBox_->findChildren<RecentChatCard*>(key, Qt::FindDirectChildrenOnly))
        if (!card->isHidden())
            return card;
    return nullptr;
}

// Reads the rows of the last refresh(). The result holds copies, so callers may keep it after
// entries_ has been replaced.
QList<ConversationsScreen::Entry> ConversationsScreen::selectableEntries() const
{
    QList<Entry> out;
    for (const Entry& entry : entries_)
        if (entry.selectable)
            out.append(entry);
    return out;
}

// The one way from state to widgets. The order matters: entries_ is replaced first, the status
// panel is set from it, and rebuildRows() then reads both.
void ConversationsScreen::refresh()
{
    entries_ = context_.appState ? buildEntries(*context_.appState) : QList<Entry>();
    const bool manager = context_.appState && isSupportManager(*context_.appState);
    // The spinner is for a manager's empty list only. A reload while rows are showing leaves them
    // in place without a loading sign.
    const bool loading = entries_.isEmpty() && manager && context_.appState->isLoadingSupportConversation;
    const bool showStatus = loading || entries_.isEmpty();
    status_->setVisible(showStatus);
    statusRing_->setVisible(loading);
    statusText_->setText(loading   ? QStringLiteral("正在加载会话...")
                         : manager ? QStringLiteral("还没有任何对话记录。")
                                   : QStringLiteral("还没有聊天记录，先去角色页挑一个角色开始。"));
    rebuildRows();
    refreshHeader();
}

namespace {

// What a row shows and which action it offers: a row whose look is the same is kept.
using RowLook = std::tuple<QString, QString, QString, QString, QString, bool, bool, bool, bool, bool, bool>;

} // namespace

// Brings the cards in line with entries_ while building as few as possible. All old cards leave
// the layout, then each entry puts back its kept card or a new one, which also gives the new
// order. With rows A, B and C and a new message in B, A and C return as they are, B is built again
// and rowsBuilt_ grows by 1.
void ConversationsScreen::rebuildRows()
{
    const QList<RecentChatCard*> old = rowsBox_->findChildren<RecentChatCard*>(QString(), Qt::FindDirectChildrenOnly);
    QHash<QString, RecentChatCard*> kept;
    for (RecentChatCard* card : old) {
        // This takes the card out of the layout only; it remains a child of the box and can be
        // added again below.
        rows_->removeWidget(card);
        // A hidden card was dropped by an earlier rebuild and waits for its deletion. Keeping it
        // would put a widget into the list that is about to vanish.
        if (!card->isHidden())
            kept.insert(card->objectName(), card);
    }
    const bool showRows = !(status_->isVisibleTo(this) && entries_.isEmpty());
    const QPointer<ConversationsScreen> self(this);
    const auto theme = AppTheme::of(this);
    QSet<RecentChatCard*> used;
    for (const Entry& entry : std::as_const(entries_)) {
        if (!showRows)
            break;
        // Pinned rows keep their normal look during selection, as they cannot be chosen.
        const bool selectionMode = selectionMode_ && entry.selectable;
        const bool selected = entry.selectionKey && selectedKeys_.contains(*entry.selectionKey);
        // The last two values are not drawn as such, but they decide whether the card gets a pin
        // action and a long press. Anything new that a card shows or offers must be added here, or
        // an outdated card is kept.
        const RowLook look{entry.title, entry.preview, entry.timeLabel, entry.avatarUrl, entry.avatarLabel,
                           entry.hasUnread, entry.isPinned, selectionMode, selected,
                           entry.conversationId.has_value(), entry.selectionKey.has_value()};
        // An unknown key gives a null pointer, and the card is built.
        RecentChatCard* card = kept.value(entry.key);
        // A row built in another theme is built again in this one's colours.
        if (card && card->property("rowLook").value<RowLook>() == look
            && card->property("rowTheme").value<std::shared_ptr<const AppTheme>>() == theme) {
            rows_->addWidget(card);
            used.insert(card);
            continue;
        }
        RecentChatCard::Fields fields;
        fields.title = entry.title;
        fields.preview = entry.preview;
        fields.timeLabel = entry.timeLabel;
        fields.avatarUrl = entry.avatarUrl;
        fields.avatarLabel = entry.avatarLabel;
        fields.hasUnread = entry.hasUnread;
        fields.isPinned = entry.isPinned;
        fields.selectionMode = selectionMode;
        fields.selected = selected;
        if (entry.conversationId) {
            // The id is copied into the callback because entry refers into entries_, which the
            // next refresh() replaces while the card may live on.
            const qint64 id = *entry.conversationId;
            fields.onTogglePin = [self, id] {
                if (self && self->context_.appState)
                    self->context_.appState->toggleConversationPinned(id);
            };
        } else if (entry.supportConversationId) {
            const qint64 id = *entry.supportConversationId;
            // A second request is ignored while a deletion runs; the coroutine checks again after
            // its dialog.
            fields.onDelete = [self, id] {
                if (self && !self->deleting_)
                    self->scope_.spawn(self->confirmDeleteSupportConversation(id), "deleting a support conversation");
            };
        }
        const std::optional<QString> key = entry.selectionKey;
        // A kept row outlives its entry: a tap opens the entry of that key as it is now.
        fields.onTap = [self, rowKey = entry.key, key] {
            if (!self)
                return;
            // In selection mode a tap selects instead of opening. A pinned row has no key, so
            // there the tap does nothing.
            if (self->selectionMode_) {
                if (key)
                    self->toggleSelected(*key);
                return;
            }
            for (const Entry& current : std::as_const(self->entries_))
                if (current.key == rowKey) {
                    self->openEntry(current);
                    return;
                }
        };
        // Without a selection key there is no long press, so selection cannot start from a pinned
        // chat.
        if (key)
            fields.onLongPress = [self, key] {
                if (self)
                    self->enterSelectionModeWith(*key);
            };
        auto* built = new RecentChatCard(std::move(fields), rowsBox_);
        built->setObjectName(entry.key);
        // Look and theme are stored on the card itself; the next rebuild compares them to decide
        // whether it can be kept.
        built->setProperty("rowLook", QVariant::fromValue(look));
        built->setProperty("rowTheme", QVariant::fromValue(theme));
        ++rowsBuilt_;
        rows_->addWidget(built);
        // Shown at once, since a new child counts as hidden until then, and cardFor() and the next
        // rebuild would take it for a dropped card.
        built->show();
        used.insert(built);
    }
    for (RecentChatCard* card : old)
        if (!used.contains(card)) {
            // Hidden now but deleted later: a rebuild can start inside a card's own callback, for
            // instance tap, toggleSelected(), refresh(), and deleting the card there would destroy
            // it while it still handles the event.
            card->hide();
            card->deleteLater();
        }
}

// Called by refresh(), and alone when just deleting_ has changed, which affects the delete button
// but no row.
void ConversationsScreen::refreshHeader()
{
    const bool anySelectable = !selectableEntries().isEmpty();
    if (selectionMode_) {
        header_->titleLabel()->setText(QStringLiteral("已选择 %1 个会话").arg(selectedKeys_.size()));
        header_->subtitleLabel()->setText(QStringLiteral("置顶会话不会进入批量删除"));
    } else {
        header_->titleLabel()->setText(QStringLiteral("继续最近的对话"));
        header_->subtitleLabel()->setText(QStringLiteral("对话记录会在这里统一显示"));
    }
    multiSelect_->setVisible(!selectionMode_);
    multiSelect_->setEnabled(anySelectable);
    selectAll_->setVisible(selectionMode_);
    selectAll_->setEnabled(anySelectable);
    delete_->setVisible(selectionMode_);
    delete_->setEnabled(!selectedKeys_.isEmpty() && !deleting_);
    close_->setVisible(selectionMode_);
}

// Colours what is not a row itself and leaves the rows to rebuildRows(), where each card fails the
// theme comparison after a theme change and is built again.
void ConversationsScreen::restyle()
{
    restyling_ = true;
    const auto theme = AppTheme::of(this);
    const QColor icon = textOf(*theme);
    multiSelect_->setIcon(AppIcons::icon(multiSelectGlyph, icon));
    delete_->setIcon(AppIcons::icon(deleteGlyph, icon));
    close_->setIcon(AppIcons::icon(closeGlyph, icon));
    selectAll_->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 8px 10px; font-weight: 600; }"
                                             " QPushButton:disabled { color: %2; }")
                                  .arg(rgba(accentOf(*theme)), rgba(mutedOf(*theme))));
    styleLabel(statusText_, theme->textTheme.bodyMedium, mutedOf(*theme));
    // The rows take their colours when they are built.
    if (!entries_.isEmpty())
        rebuildRows();
    restyling_ = false;
}

void ConversationsScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Desktop-wide: the list takes the whole width, aligned left; else at most 1100, centred.
    column_->setMaximumWidth(Responsive::isDesktop(this) ? QWIDGETSIZE_MAX : maxListWidth);
}

void ConversationsScreen::enterSelectionMode()
{
    selectionMode_ = true;
    selectedKeys_.clear();
    refresh();
}

// Starts the mode by a long press, with the pressed row as the whole selection.
void ConversationsScreen::enterSelectionModeWith(const QString& key)
{
    selectionMode_ = true;
    selectedKeys_.clear();
    selectedKeys_.insert(key);
    refresh();
}

// Taking away the last selected row does not leave the mode; the header then counts 0 and the
// delete button is disabled.
void ConversationsScreen::toggleSelected(const QString& key)
{
    if (selectedKeys_.contains(key))
        selectedKeys_.remove(key);
    else
        selectedKeys_.insert(key);
    refresh();
}

void ConversationsScreen::exitSelectionMode()
{
    selectionMode_ = false;
    selectedKeys_.clear();
    refresh();
}

// Works as a toggle. First the selection drops keys that are not on offer; if every offered key is
// then selected, it is cleared, else all are taken. With a, b and c on offer and a and x selected,
// a remains, 1 is not 3, so all three are selected; the next press finds 3 of 3 and clears them.
void ConversationsScreen::selectAll(const QList<Entry>& entries)
{
    QSet<QString> keys;
    for (const Entry& entry : entries)
        if (entry.selectionKey)
            keys.insert(*entry.selectionKey);
    selectedKeys_.intersect(keys);
    if (selectedKeys_.size() == keys.size())
        selectedKeys_.clear();
    else
        selectedKeys_ = keys;
    refresh();
}

// An entry with a chat id and a character opens as a chat. For support rows a manager's passes its
// conversation id, while the user's own passes none.
void ConversationsScreen::openEntry(const Entry& entry)
{
    if (entry.conversationId && entry.character) {
        if (onOpenChat_)
            onOpenChat_(*entry.character, *entry.conversationId);
        return;
    }
    if (entry.supportConversationId && onOpenSupport_)
        onOpenSupport_(entry.managerRow ? std::optional<qint64>(*entry.supportConversationId) : std::nullopt);
}

// Deletes the chosen entries one after another. An entry must be in the list taken at the click
// and still be selected once the dialog is confirmed.
QCoro::Task<void> ConversationsScreen::confirmDeleteSelected(QList<Entry> entries)
{
    if (selectedKeys_.isEmpty() || deleting_)
        co_return;
    const QPointer<ConversationsScreen> self(this);
    auto asking = confirmDeletion(this, QStringLiteral("删除已选会话"),
                                  QStringLiteral("将删除已选择的 %1 个聊天会话。").arg(selectedKeys_.size()));
    const bool yes = co_await asking;
    // The screen can be destroyed while the dialog waits, so self is tested before any member is
    // read.
    if (!self || !yes || !context_.appState)
        co_return;
    AppState* state = context_.appState;
    // The copy fixes what will be deleted: taps made during the deletions change selectedKeys_ but
    // not this run.
    const QSet<QString> keys = selectedKeys_;
    deleting_ = true;
    refreshHeader();
    int failures = 0;
    for (const Entry& entry : std::as_const(entries)) {
        if (!entry.selectionKey || !keys.contains(*entry.selectionKey))
            continue;
        try {
            if (entry.conversationId) {
                const qint64 id = *entry.conversationId;
                // The entry was unpinned at the click but may have been pinned since. Such a chat
                // is passed over and does not count as a failure.
                if (state->isConversationPinned(id))
                    continue;
                auto deleting = scope_.run([state, id] { return state->deleteConversation(id); });
                co_await deleting;
            } else if (entry.supportConversationId) {
                const qint64 id = *entry.supportConversationId;
                auto deleting = scope_.run([state, id] { return state->deleteSupportConversation(id); });
                co_await deleting;
            }
        } catch (const std::exception&) {
            // One failure does not stop the others: with three entries and an error in the second,
            // the third is still tried and the message reports 1.
            ++failures;
        }
    }
    // Cleared before exitSelectionMode(), whose refresh() redraws the header from this flag.
    deleting_ = false;
    exitSelectionMode();
    showAppSnackBar(this, failures == 0 ? QStringLiteral("已删除选中会话")
                                        : QStringLiteral("已删除选中会话，%1 项失败").arg(failures));
}

QCoro::Task<void> ConversationsScreen::confirmDeleteSupportConversation(qint64 id)
{
    const QPointer<ConversationsScreen> self(this);
    auto asking = confirmDeletion(this, QStringLiteral("删除对话"), QStringLiteral("将删除这条联系管理对话及消息记录。"));
    const bool yes = co_await asking;
    // deleting_ is tested here too, because another deletion may have begun while this dialog was
    // open.
    if (!self || !yes || !context_.appState || deleting_)
        co_return;
    AppState* state = context_.appState;
    deleting_ = true;
    refreshHeader();
    // A null string means success. The test at the end uses isNull(), so an error whose text is
    // empty but not null is still reported as a failure.
    QString failure;
    try {
        auto deleting = scope_.run([state, id] { return state->deleteSupportConversation(id); });
        co_await deleting;
    } catch (const std::exception&) {
        failure = auth::errorTextForm(std::current_exception());
    }
    deleting_ = false;
    // Only the header is redrawn here. The row goes when the state's lists change and a watcher
    // calls refresh().
    refreshHeader();
    showAppSnackBar(this, failure.isNull() ? QStringLiteral("对话已删除") : QStringLiteral("删除失败：") + failure);
}

// Loads the home snapshot first and the support conversations after it. Nothing is caught here: an
// error in the first load skips the second and goes on to the caller.
QCoro::Task<void> ConversationsScreen::refreshConversations()
{
    AppState* state = context_.appState;
    if (!state)
        co_return;
    auto home = scope_.run([state] { return state->refreshHomeSnapshot(); });
    co_await home;
    if (isSupportManager(*state)) {
        auto support = scope_.run([state] { return state->loadSupportConversation(); });
        co_await support;
    }
}

} // namespace korvel
