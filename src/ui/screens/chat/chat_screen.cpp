/*
 * Runs one conversation's page: it lays out background, app bar, message body and composer, and
 * turns what the user does there into calls on the shared AppState. State comes back through
 * watchPage, which gathers a Slice after the state's signals and hands it to applySlice when it
 * differs from the last one. The page starts under a provisional conversation id, and
 * openConversation later resolves the real one and watches again. Work that ends with the page is
 * spawned in scope_, while replies and confirmed changes are spawned detached, so code after a
 * wait checks a QPointer to the page first. Two follow flags, one for novel mode and one for
 * ordinary chat, decide whether the list keeps up with new content.
 */
#include "screens/chat/chat_screen.h"

#include "app/app_context.h"
#include "app/navigator.h"
#include "app/responsive.h"
#include "async/spawn.h"
#include "screens/chat/chat_background.h"
#include "screens/chat/chat_dialogs.h"
#include "screens/chat/chat_glyph_button.h"
#include "screens/chat/chat_memory_editor.h"
#include "screens/chat/chat_message_body.h"
#include "screens/chat/chat_message_list.h"
#include "screens/chat/message_bubble.h"
#include "state/app_state.h"
#include "theme/app_theme.h"
#include "utils/api_error.h"
#include "utils/copy_to_clipboard.h"
#include "utils/hex_color.h"
#include "utils/text_utils.h"
#include "widgets/app_bar_back_button.h"
#include "widgets/app_snack_bar.h"
#include "widgets/staggered_reveal.h"
#include "widgets/widget_helpers.h"

#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

constexpr int appBarHeight = 56;
// Widest the content column gets outside the desktop layout; placeContent centres it in whatever
// room is left over.
constexpr int maxContentWidth = 980;
// Least time between two requests for an older page. The list reports every offset change, so
// without this gap one scroll near the top could ask many times over.
constexpr int olderPageSpacingMs = 900;
// How near the top of the loaded messages, in scroll offset, the view must be before an older page
// is asked for.
constexpr int olderPageDistance = 240;
// The longest content a card's action may send (longer content is cut).
constexpr qsizetype maxHtmlActionLength = 8000;
// How often the novel-mode loop looks again while another reply is produced.
constexpr std::chrono::milliseconds novelPollInterval{240};

// The 2 px bar shown while a reply is produced.
class LinearProgress : public QWidget {
public:
    // The animation loops without end, so it is tied to visibility: showEvent starts it and
    // hideEvent stops it, and a hidden bar costs no repaints. The constructor only prepares it.
    explicit LinearProgress(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("chat-sending-progress"));
        setFixedHeight(2);
        animation_ = new QVariantAnimation(this);
        animation_->setStartValue(0.0);
        animation_->setEndValue(1.0);
        animation_->setDuration(1400);
        animation_->setLoopCount(-1);
        connect(animation_, &QVariantAnimation::valueChanged, this, [this] { update(); });
    }

protected:
    void showEvent(QShowEvent*) override { animation_->start(); }
    void hideEvent(QHideEvent*) override { animation_->stop(); }
    void paintEvent(QPaintEvent*) override
    {
        const QColor accent = accentOf(themeOf(this));
        QPainter painter(this);
        painter.fillRect(rect(), colorAt(accent, 0.2));
        const double t = animation_->currentValue().toDouble();
        const double segment = width() * 0.35;
        // The segment travels from just outside the left edge to just outside the right one, so
        // the loop restarts unseen. With a width of 200 the segment is 70 wide: t = 0 puts it at
        // -70, t = 0.5 at 65, and t = 1 at 200.
        painter.fillRect(QRectF(t * (width() + segment) - segment, 0, segment, height()), accent);
    }

private:
    QVariantAnimation* animation_;
};

// The text-form of a JSON value as the form message writes it.
QString valueText(const Json& value)
{
    // Strings are taken out as they are, because dump() would wrap them in quotes and escape
    // characters inside them.
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_boolean())
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    // Everything else, such as numbers, arrays and nested objects, is written as JSON text: 20
    // becomes "20" and [1,2] stays "[1,2]".
    return QString::fromStdString(value.dump());
}

// Maps the known form keys to the labels shown in the message. The table is built once, on first
// use. A key that is missing here isn't an error: composeFormMessage falls back to the key itself.
const QHash<QString, QString>& formLabels()
{
    static const QHash<QString, QString> labels = {
        {QStringLiteral("name"), QStringLiteral("姓名")},
        {QStringLiteral("age"), QStringLiteral("年龄")},
        {QStringLiteral("gender"), QStringLiteral("性别")},
        {QStringLiteral("role"), QStringLiteral("角色")},
        {QStringLiteral("script"), QStringLiteral("选择的剧本")},
        {QStringLiteral("scenario"), QStringLiteral("场景")},
        {QStringLiteral("personality"), QStringLiteral("性格")},
        {QStringLiteral("background"), QStringLiteral("背景")},
        {QStringLiteral("goal"), QStringLiteral("目标")},
        {QStringLiteral("setting"), QStringLiteral("设定")},
        {QStringLiteral("theme"), QStringLiteral("主题")},
        {QStringLiteral("genre"), QStringLiteral("类型")},
        {QStringLiteral("character_name"), QStringLiteral("角色名")},
        {QStringLiteral("title"), QStringLiteral("标题")},
        {QStringLiteral("description"), QStringLiteral("描述")},
    };
    return labels;
}

// An empty result lets applySlice fall through to the next colour source, so unusable colour text
// never reaches the list.
std::optional<QColor> parseChatTextColor(const QString& text)
{
    return parseHexColorText(text);
}

// An ApiError gives its own message; any other exception gives its what() text, read as UTF-8. The
// result goes straight into the snack bars, after a fixed prefix.
QString failureText(const std::exception& error)
{
    if (const auto* api = dynamic_cast<const ApiError*>(&error))
        return api->message();
    return QString::fromUtf8(error.what());
}

// The writer is a function-level static, so it lives until the program ends. copyMessage passes it
// by reference into a coroutine that may be suspended for a while, which a local writer would not
// survive.
ClipboardWriter& fallbackClipboard()
{
    static SystemClipboardWriter writer;
    return writer;
}

} // namespace

// Snapshot of everything the page takes from the state and the theme. The defaulted comparison
// covers each field, so a new field is compared without more work, but it has to be filled in
// watchPage's select as well or its changes go unnoticed.
struct ChatScreen::Slice {
    qint64 conversationId = 0;
    QStringList suggestions;
    bool sending = false;
    bool suggestionsLoading = false;
    bool suggestionsOn = true;
    bool quickInputOn = true;
    bool novelOn = false;
    double fontSize = 16;
    std::optional<UserSettings> userSettings;
    QString deviceChatFontColor;
    QColor themeText; // the theme's text colour, which follows the app font colour
    bool showAvatars = false;
    std::optional<AppUser> currentUser;
    QList<AvatarPresetOption> avatarPresets;
    LocalBackgroundSettings deviceBackground;
    ConversationSettings conversationSettings;
    // Empty when the conversation has no notice; applySlice then shows nothing.
    QString notice;
    bool operator==(const Slice&) const = default;
};

// Builds the whole page at once, with what the state holds for the provisional id, so something
// can be drawn before any request has finished. The order matters: updateLayoutMode and watchPage
// use the body, strip, composer, background and app bar, so they come after all of these exist.
ChatScreen::ChatScreen(AppContext& context, const Character& character, std::optional<qint64> conversationId,
                       Routes routes, QWidget* parent)
    : QWidget(parent), context_(context), state_(context.appState), character_(character),
      givenConversationId_(conversationId), routes_(std::move(routes))
{
    setObjectName(QStringLiteral("chat-screen"));
    const qint64 id = currentConversationId();
    background_ = new ChatBackground(character_, state_->conversationSettingsFor(character_, id), state_->userSettings,
                                     state_->backgroundSettings, this);
    buildAppBar();

    content_ = new QWidget(this);
    content_->setObjectName(QStringLiteral("chat-content"));
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* progressHolder = new QWidget(content_);
    auto* progressRow = new QVBoxLayout(progressHolder);
    progressRow->setContentsMargins(16, 0, 16, 6);
    progress_ = new LinearProgress(progressHolder);
    progressRow->addWidget(progress_);
    // The holder is hidden rather than the bar, so its margins take no room while nothing is being
    // sent. applySlice shows it again through the bar's parentWidget().
    progressHolder->hide();
    column->addWidget(progressHolder);
    body_ = new ChatMessageBody(state_, content_);
    column->addWidget(body_, 1);
    strip_ = new QScrollArea(content_);
    strip_->setObjectName(QStringLiteral("suggestion-strip"));
    strip_->setFrameShape(QFrame::NoFrame);
    // 38 for a chip plus the 6 of top margin that rebuildSuggestionStrip gives the row.
    strip_->setFixedHeight(38 + 6);
    strip_->setWidgetResizable(true);
    strip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    strip_->hide();
    column->addWidget(strip_);
    composer_ = new ChatComposer(content_);
    column->addWidget(composer_);

    ChatMessageList* list = body_->list();
    connect(list, &ChatMessageList::messageTapped, this, &ChatScreen::handleMessageTap);
    connect(list, &ChatMessageList::regenerate, this, &ChatScreen::regenerateTurn);
    connect(list, &ChatMessageList::revoke, this, &ChatScreen::revokeTurn);
    connect(list, &ChatMessageList::deleteMessage, this, &ChatScreen::deleteTurn);
    connect(list, &ChatMessageList::edit, this, &ChatScreen::editTurn);
    connect(list, &ChatMessageList::copy, this, &ChatScreen::copyMessage);
    connect(list, &ChatMessageList::quote, this, &ChatScreen::quoteMessage);
    connect(list, &ChatMessageList::scrollToQuoted, this, &ChatScreen::scrollToMessageById);
    connect(list, &ChatMessageList::selectPage, this, &ChatScreen::selectReplyPage);
    connect(list, &ChatMessageList::stop, this, &ChatScreen::stopStreaming);
    connect(list, &ChatMessageList::createMemory, this, &ChatScreen::createMemoryFromMessage);
    connect(list, &ChatMessageList::actionOption, this, &ChatScreen::sendActionOption);
    connect(list, &ChatMessageList::scrolled, this, &ChatScreen::handleMessageScroll);
    connect(list, &ChatMessageList::userScrolled, this, &ChatScreen::handleUserScroll);
    connect(body_, &ChatMessageBody::userInteraction, this, &ChatScreen::handleUserInteraction);
    connect(body_, &ChatMessageBody::suggestion, this, &ChatScreen::sendSuggestion);
    connect(body_, &ChatMessageBody::clearSuggestions, this, &ChatScreen::clearSuggestions);
    connect(body_, &ChatMessageBody::actionOption, this, &ChatScreen::sendActionOption);
    connect(body_, &ChatMessageBody::htmlAction, this, &ChatScreen::handleHtmlAction);
    connect(body_, &ChatMessageBody::composerHeightChanged, this,
            [this](int height) { handleComposerHeightChanged(height); });
    connect(composer_, &ChatComposer::sendRequested, this, &ChatScreen::send);
    connect(composer_, &ChatComposer::suggestionsRequested, this, &ChatScreen::refreshSuggestions);
    connect(composer_, &ChatComposer::quickInputRequested, this, &ChatScreen::showQuickInputPanel);
    connect(composer_, &ChatComposer::quoteClosed, this, &ChatScreen::clearQuotedMessage);
    connect(composer_, &ChatComposer::novelModeToggled, this, &ChatScreen::toggleNovelMode);

    // The list gets its conversation before the layout and the first slice are applied, since both
    // already reach into the body and its list.
    body_->setConversation(id, character_);
    updateLayoutMode();
    watchPage();
    // Presses anywhere on the page: outside the composer's field they take its focus away
    // (and close the compact quick-input panel).
    qApp->installEventFilter(this);
    updateAppBar();

    // After the first frame: resolve the conversation, then load its settings and messages.
    QPointer<ChatScreen> self(this);
    // The zero timer puts the opening off until the event loop runs again, after the constructor
    // has returned and the caller has been able to connect to opened(). With the page as context
    // the call is dropped if the page is destroyed first.
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->scope_.spawn(self->openConversation(), "opening a conversation");
    });
    // Theme changes are answered later, never from inside the event (see followThemeChanges).
    followThemeChanges(this, [this] {
        // Only a changed slice has an effect in the call that follows: themeText is part of the
        // slice, so a theme with the same text colour and otherwise equal state leaves the list
        // alone.
        if (title_)
            updateAppBar();
        // A new theme (another app font colour) may change the resolved text colour.
        if (applyWatchedSlice_)
            applyWatchedSlice_();
    });
}

ChatScreen::~ChatScreen()
{
    *alive_ = false;
    // The filter sits on the application, which outlives the page, so it is taken off before the
    // widgets that eventFilter looks at are destroyed.
    qApp->removeEventFilter(this);
    // The active conversation is cleared only if it is still this page's. If another page has set
    // its own id in the meantime, that value stays.
    if (state_ && state_->activeConversationId == resolvedConversationId_)
        state_->activeConversationId.reset();
}

qint64 ChatScreen::currentConversationId() const
{
    if (resolvedConversationId_)
        return *resolvedConversationId_;
    if (givenConversationId_)
        return *givenConversationId_;
    return character_.id;
}

ChatMessageList* ChatScreen::messageList() const
{
    return body_->list();
}

// Resolves the conversation first, because the settings and the messages are loaded under its id.
// A failure at one step skips the rest and is told to the user, but the page is still watched and
// opened() is still emitted, so a listener must not take that signal as proof of success.
QCoro::Task<void> ChatScreen::openConversation()
{
    try {
        const ChatConversation conversation =
            co_await scope_.run([this] { return state_->ensureResolvedConversation(character_); });
        // Set before the page is watched again and before anything is loaded, since
        // currentConversationId() answers with this value from here on and filters the
        // conversationChanged signals.
        resolvedConversationId_ = conversation.id;
        state_->activeConversationId = conversation.id;
        body_->setConversation(conversation.id, character_);
        // Watching anew forgets the last slice, so the resolved conversation's data is applied at
        // once even if the signals for it have already gone by.
        watchPage();
        const qint64 id = conversation.id;
        co_await scope_.run([this, id] { return state_->ensureConversationSettingsLoaded(character_, id); });
        co_await scope_.run([this, id] { return state_->ensureChatLoaded(id); });
    } catch (const std::exception&) {
        showSnack(QStringLiteral("加载对话失败，请返回重试"));
    }
    watchPage();
    emit opened();
}

// ---- reading the state ----

void ChatScreen::watchPage()
{
    // Collects the slice from scratch on each call and looks up the current id itself. While the
    // user's settings are absent, suggestions and quick input count as on, novel mode as off, and
    // the font size is 16.
    const auto select = [this]() {
        const qint64 id = currentConversationId();
        Slice s;
        s.conversationId = id;
        s.suggestions = state_->suggestionsFor(id);
        s.sending = state_->chatSendingFor(id);
        s.suggestionsLoading = state_->suggestionsLoadingFor(id);
        s.userSettings = state_->userSettings;
        s.suggestionsOn = !s.userSettings || s.userSettings->streamSuggestions;
        s.quickInputOn = !s.userSettings || s.userSettings->showQuickInput;
        s.novelOn = s.userSettings && s.userSettings->novelModeEnabled;
        s.fontSize = s.userSettings ? s.userSettings->chatFontSize : 16;
        s.deviceChatFontColor = state_->displaySettings.chatFontColor;
        s.themeText = textOf(themeOf(this));
        s.showAvatars = state_->displaySettings.showChatAvatar;
        s.currentUser = state_->currentUser;
        s.avatarPresets = state_->avatarPresets;
        s.deviceBackground = state_->backgroundSettings;
        s.conversationSettings = state_->conversationSettingsFor(character_, id);
        s.notice = state_->aiExecutionNoticeFor(id).value_or(QString());
        return s;
    };
    // The last slice sits behind a shared pointer because apply is copied into each connection and
    // into applyWatchedSlice_. All the copies must compare with the same value; with a copy each,
    // they would apply old news again.
    auto last = std::make_shared<std::optional<Slice>>();
    const auto apply = [this, select, last] {
        Slice next = select();
        if (*last && **last == next)
            return;
        *last = next;
        // The slice is remembered before it is applied, so if applying it leads back here with
        // unchanged state, the inner call returns at the comparison above.
        applySlice(next);
    };
    // One watch at a time: a new one (after the conversation resolved) replaces the old.
    // The slice moves with the conversation's record (sending, suggestions, notices), the
    // conversation settings, the settings and the account: a streaming tick moves none.
    for (const QMetaObject::Connection& connection : std::as_const(watchConnections_))
        disconnect(connection);
    watchConnections_.clear();
    // This signal names a conversation, so changes to other conversations are dropped before a
    // slice is gathered. The three signals below carry no such filter and rely on the slice
    // comparison alone.
    watchConnections_ << connect(state_, &AppState::conversationChanged, this, [this, apply](qint64 id) {
        if (id == currentConversationId())
            apply();
    });
    watchConnections_ << connect(state_, &AppState::conversationsChanged, this, apply);
    watchConnections_ << connect(state_, &AppState::settingsChanged, this, apply);
    watchConnections_ << connect(state_, &AppState::sessionChanged, this, apply);
    // Kept so that a theme change, which is no signal of the state, can run the same comparison.
    applyWatchedSlice_ = apply;
    apply();
}

// Hands one slice on to the list, background, progress bar, composer and strip. What belongs to
// the page itself (compact layout, selection, quote, novel run) isn't in the slice and is read
// from the members, so code that changes one of those has to push it to the composer or list on
// its own.
void ChatScreen::applySlice(const Slice& s)
{
    // The text colour: the conversation's, the device's, the palette's, the scheme's.
    QColor textColor = s.themeText;
    // The first source that parses wins. If the conversation has no usable colour and the device
    // has one, the device's is taken; if neither parses, the theme's text colour stays.
    if (const auto own = parseChatTextColor(s.conversationSettings.chatFontColor))
        textColor = *own;
    else if (const auto device = parseChatTextColor(s.deviceChatFontColor))
        textColor = *device;

    ChatListLook look;
    look.fontSize = s.fontSize;
    look.textColor = textColor;
    look.showAvatars = s.showAvatars;
    look.currentUser = s.currentUser;
    look.avatarPresets = s.avatarPresets;
    messageList()->setLook(look);
    // While a novel run is on, its own follow flag rules the list; otherwise the ordinary one
    // does. The same choice is made wherever the list is told, so neither mode overwrites the
    // other's flag.
    messageList()->setAutoScrollEnabled(novelModeRunning_ ? novelAutoFollow_ : autoScrollEnabled_);

    background_->setInputs(character_, s.conversationSettings, s.userSettings, s.deviceBackground);
    progress_->parentWidget()->setVisible(s.sending);

    // Starts from the composer's present inputs and changes only the fields known here, so
    // anything else the composer was given is kept.
    ChatComposer::Inputs inputs = composer_->inputs();
    inputs.compact = compact_;
    inputs.novelModeOn = s.novelOn;
    inputs.novelModeRunning = novelModeRunning_;
    inputs.quickInputOn = s.quickInputOn;
    inputs.suggestionsOn = s.suggestionsOn;
    inputs.suggestionsLoading = s.suggestionsLoading;
    inputs.selectionMode = selectionMode_;
    inputs.quote = quoted_;
    composer_->setInputs(inputs);

    rebuildSuggestionStrip(!compact_ && s.suggestionsOn ? s.suggestions : QStringList());

    // The AI execution notice: each text once per conversation for the life of the page.
    const QString notice = trimText(s.notice);
    if (!notice.isEmpty()) {
        // The key joins id and text, such as "12:text", so the same wording under another
        // conversation id counts as a different notice. Only the latest key is kept for the
        // comparison.
        const QString key = QStringLiteral("%1:%2").arg(s.conversationId).arg(notice);
        if (key != lastExecutionNoticeKey_) {
            lastExecutionNoticeKey_ = key;
            QPointer<ChatScreen> self(this);
            // Shown from the event loop rather than from inside applySlice, which may be running
            // within one of the state's signals. The text is captured by value because the slice
            // is gone by then.
            QTimer::singleShot(0, this, [self, notice] {
                if (self)
                    self->showSnack(notice);
            });
        }
    }
}

void ChatScreen::rebuildSuggestionStrip(const QStringList& suggestions)
{
    // Rebuilding would create new chips and play their reveal again, so an unchanged list is left
    // as it stands. The check for a widget lets the very first call through, when an empty list
    // would already equal the empty remembered one.
    if (suggestions == shownStripSuggestions_ && strip_->widget())
        return;
    shownStripSuggestions_ = suggestions;
    strip_->setVisible(!compact_ && !suggestions.isEmpty());
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 6, 16, 0);
    layout->setSpacing(8);
    for (qsizetype i = 0; i < suggestions.size(); ++i) {
        const QString text = suggestions.at(i);
        auto* chip = new DesktopSuggestionChip(text, row);
        chip->setFixedSize(chip->sizeHint().width(), 38);
        connect(chip, &DesktopSuggestionChip::tapped, this, [this, text] { sendSuggestion(text); });
        // The value grows by 45 with each chip (0, 45, 90 and so on), so the chips come in one
        // after another instead of all together.
        auto* reveal = new StaggeredReveal(chip, int(45 * i), 240, QPointF(0.08, 0));
        reveal->setObjectName(QStringLiteral("desktop-suggestion-%1-%2").arg(i).arg(text));
        layout->addWidget(reveal);
    }
    layout->addStretch();
    delete strip_->takeWidget();
    strip_->setWidget(row);
}

// ---- app bar ----

const QList<QColor>& ChatScreen::cachedCharacterGradient()
{
    // The joined colour texts serve as the cache key, so the gradient is worked out again only
    // when the character's colours change. The returned reference points into the cache and holds
    // until the next rebuild.
    const QString key = character_.coverGradient.join(u',');
    if (!cachedGradient_ || key != cachedGradientKey_) {
        cachedGradient_ = buildGradient(character_.coverGradient);
        cachedGradientKey_ = key;
    }
    return *cachedGradient_;
}

// Turns colour texts into colours in ARGB order. Fewer than two texts can't make a gradient, so
// the two default colours are returned instead.
QList<QColor> ChatScreen::buildGradient(const QStringList& colorTexts)
{
    if (colorTexts.size() < 2)
        return {QColor::fromRgba(0xFFF0F4FA), QColor::fromRgba(0xFFE4EAF4)};
    QList<QColor> colors;
    for (const QString& text : colorTexts) {
        QString digits = text;
        digits.remove(u'#');
        // Six digits carry no alpha, so full opacity is put in front: "#112233" becomes
        // "FF112233", read as 0xFF112233. Eight digits keep their own alpha, which comes first.
        if (digits.size() == 6)
            digits.prepend(QStringLiteral("FF"));
        bool ok = false;
        // Parsed as 64 bits and then cut to the low 32, so a number that is too long keeps its
        // last eight digits: "1FF112233" also gives 0xFF112233.
        const quint64 value = digits.toULongLong(&ok, 16);
        // Text that is no hexadecimal number becomes the first default colour.
        colors.append(ok ? QColor::fromRgba(QRgb(value & 0xFFFFFFFFu)) : QColor::fromRgba(0xFFF0F4FA));
    }
    return colors;
}

// Creates the controls of both the normal and the selection bar side by side; updateAppBar later
// shows one set and hides the other. The constructor calls it before the slice is first applied.
void ChatScreen::buildAppBar()
{
    appBar_ = new QWidget(this);
    appBar_->setObjectName(QStringLiteral("chat-app-bar"));
    auto* row = new QHBoxLayout(appBar_);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(4);
    backButton_ = buildTransparentAppBarBackButton(appBar_);
    row->addWidget(backButton_);

    titleArea_ = new QWidget(appBar_);
    titleArea_->setObjectName(QStringLiteral("chat-title-area"));
    // The same 208 is the starting point for the title's text width in updateAppBar, so the two
    // have to change together.
    titleArea_->setMaximumWidth(208);
    titleArea_->setCursor(Qt::PointingHandCursor);
    titleArea_->installEventFilter(this);
    auto* titleRow = new QHBoxLayout(titleArea_);
    titleRow->setContentsMargins(4, 4, 4, 4);
    titleRow->setSpacing(10);
    avatar_ = new ChatAvatar(character_, cachedCharacterGradient(), 40, titleArea_);
    titleRow->addWidget(avatar_);
    title_ = plainLabel(character_.name, titleArea_, false);
    title_->setObjectName(QStringLiteral("chat-title"));
    titleRow->addWidget(title_, 1);
    selectionHeader_ = new QWidget(titleArea_);
    auto* headerColumn = new QVBoxLayout(selectionHeader_);
    headerColumn->setContentsMargins(0, 0, 0, 0);
    headerColumn->setSpacing(0);
    selectionCount_ = plainLabel({}, selectionHeader_, false);
    selectionCount_->setObjectName(QStringLiteral("selection-count"));
    selectionHint_ = plainLabel(QStringLiteral("批量选择消息"), selectionHeader_, false);
    selectionHint_->setObjectName(QStringLiteral("selection-hint"));
    headerColumn->addWidget(selectionCount_);
    headerColumn->addWidget(selectionHint_);
    titleRow->addWidget(selectionHeader_, 1);
    row->addWidget(titleArea_);
    row->addStretch();

    selectButton_ = new GlyphButton(chatglyph::selectMessages, 20, 40, QStringLiteral("选择消息"), appBar_);
    selectButton_->setObjectName(QStringLiteral("select-messages"));
    settingsButton_ = new GlyphButton(chatglyph::settings, 20, 40, QStringLiteral("聊天设置"), appBar_);
    settingsButton_->setObjectName(QStringLiteral("chat-settings"));
    // Without a route for the settings page the button stays visible but disabled; openSettings
    // checks the route again for itself.
    settingsButton_->setEnabled(bool(routes_.conversationSettings));
    selectAllButton_ = new QPushButton(QStringLiteral("全选"), appBar_);
    selectAllButton_->setObjectName(QStringLiteral("select-all"));
    selectAllButton_->setProperty("korvelVariant", QStringLiteral("text"));
    deleteSelectedButton_ = new GlyphButton(chatglyph::trash, 20, 40, QStringLiteral("删除已选消息"), appBar_);
    deleteSelectedButton_->setObjectName(QStringLiteral("delete-selected"));
    exitSelectionButton_ = new GlyphButton(chatglyph::close, 20, 40, QStringLiteral("退出选择"), appBar_);
    exitSelectionButton_->setObjectName(QStringLiteral("exit-selection"));
    for (QWidget* button : std::initializer_list<QWidget*>{selectButton_, settingsButton_, selectAllButton_,
                                                           deleteSelectedButton_, exitSelectionButton_})
        row->addWidget(button);
    connect(selectButton_, &QToolButton::clicked, this, &ChatScreen::enterSelectionMode);
    connect(settingsButton_, &QToolButton::clicked, this, &ChatScreen::openSettings);
    connect(selectAllButton_, &QPushButton::clicked, this, &ChatScreen::selectAllMessages);
    connect(deleteSelectedButton_, &QToolButton::clicked, this, &ChatScreen::confirmDeleteSelected);
    connect(exitSelectionButton_, &QToolButton::clicked, this, &ChatScreen::exitSelectionMode);
}

// Brings the whole bar in line with the theme, the selection mode and the number of selected
// messages. It can be called at any time after buildAppBar and sets every value anew, so no
// earlier state has to be undone first.
void ChatScreen::updateAppBar()
{
    const AppTheme& theme = themeOf(this);
    TextStyle titleStyle = theme.textTheme.titleLarge;
    styleLabel(title_, titleStyle, textOf(theme), 700);
    // The room for the name is the area's 208 less the 40 of the avatar, the spacing of 10 and the
    // side margins of 4 + 4, which leaves 150. The label must have its style by now, since the
    // eliding measures with its font.
    title_->setText(QFontMetrics(title_->font()).elidedText(character_.name, Qt::ElideRight, 208 - 40 - 10 - 8));
    styleLabel(selectionCount_, theme.textTheme.titleMedium, textOf(theme), 700);
    styleLabel(selectionHint_, theme.textTheme.bodySmall, mutedOf(theme));
    selectionCount_->setText(QStringLiteral("已选 %1 条").arg(selectedIds_.size()));
    title_->setVisible(!selectionMode_);
    selectionHeader_->setVisible(selectionMode_);
    titleArea_->setCursor(selectionMode_ ? Qt::ArrowCursor : Qt::PointingHandCursor);
    selectButton_->setVisible(!selectionMode_);
    settingsButton_->setVisible(!selectionMode_);
    selectAllButton_->setVisible(selectionMode_);
    deleteSelectedButton_->setVisible(selectionMode_);
    deleteSelectedButton_->setEnabled(!selectedIds_.isEmpty());
    exitSelectionButton_->setVisible(selectionMode_);
    // The transparent app bar's own icon look, where the style has one; else (also after
    // a change away from such a style) the buttons' default colours of the theme.
    const auto style = transparentAppBarIconButtonStyle(this);
    for (GlyphButton* button : {selectButton_, settingsButton_, deleteSelectedButton_, exitSelectionButton_}) {
        button->setColor(style ? style->foreground : std::nullopt);
        button->setDisabledColor(style ? std::optional<QColor>(colorAt(mutedOf(theme), 0.58)) : std::nullopt);
    }
}

// ---- layout ----

void ChatScreen::updateLayoutMode()
{
    // Anything below tablet width counts as compact. There the composer is handed to the message
    // body; otherwise it is the last row of the content column.
    const bool compact = !Responsive::isTablet(this);
    // layoutKnown_ makes the first call go through even if the measured mode happens to equal the
    // starting value of compact_, so the composer is always placed once.
    if (layoutKnown_ && compact == compact_)
        return;
    layoutKnown_ = true;
    compact_ = compact;
    // The floating panel belongs to the compact layout only, so a change of mode closes it; the
    // wide layout opens a dialog instead.
    removeQuickInputOverlay();
    auto* column = static_cast<QVBoxLayout*>(content_->layout());
    if (compact_) {
        // The composer leaves the column before the body takes it over, so it is never managed by
        // two layouts at the same time.
        column->removeWidget(composer_);
        body_->setCompact(true, composer_);
    } else {
        // The body lets go of the composer first, and only then does the content widget adopt it
        // again.
        body_->setCompact(false, nullptr);
        composer_->setParent(content_);
        column->addWidget(composer_);
        // Qt hides a widget when its parent changes, so it has to be shown again explicitly.
        composer_->show();
    }
    ChatComposer::Inputs inputs = composer_->inputs();
    inputs.compact = compact_;
    composer_->setInputs(inputs);
    shownStripSuggestions_.clear();
    const qint64 id = currentConversationId();
    const bool suggestionsOn = !state_->userSettings || state_->userSettings->streamSuggestions;
    rebuildSuggestionStrip(!compact_ && suggestionsOn ? state_->suggestionsFor(id) : QStringList());
}

// Places the page's direct children by hand, as the page itself has no layout: the background
// fills everything, the app bar takes the top strip and the content gets what is left. The
// quick-input panel comes last and follows the new size.
void ChatScreen::placeContent()
{
    const QRect box(QPoint(), size());
    background_->setGeometry(box);
    background_->lower();
    appBar_->setGeometry(0, 0, box.width(), appBarHeight);
    const int available = box.width();
    const bool desktop = Responsive::isDesktop(this);
    // Outside the desktop layout the column is capped and centred: with 1200 available it is 980
    // wide and starts at (1200 - 980) / 2 = 110. With 700 available it takes the full width and
    // starts at 0.
    const int width = desktop ? available : std::min(available, maxContentWidth);
    const int x = desktop ? 0 : (available - width) / 2;
    // The height is held at zero or more, for a page that is shorter than the app bar.
    content_->setGeometry(x, appBarHeight, width, std::max(0, box.height() - appBarHeight));
    placeQuickInputPanel();
}

void ChatScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The mode is settled before the placing, because a change of mode moves the composer and
    // closes the panel that placeContent would otherwise position.
    updateLayoutMode();
    placeContent();
}

void ChatScreen::handleComposerHeightChanged(double height)
{
    // Differences under half a pixel are ignored; they would not visibly move the panel that
    // stands above the composer.
    if (std::abs(height - composerHeight_) < 0.5)
        return;
    composerHeight_ = height;
    placeQuickInputPanel();
}

// ---- scrolling ----

void ChatScreen::scrollToBottom()
{
    // Put off to the event loop, so that the list has a chance to take in a message sent in the
    // same call before its bottom is looked for.
    QPointer<ChatScreen> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->messageList()->scrollToBottom(true);
    });
}

// Called before each send, so the user's own message and its reply are followed even if they had
// scrolled away. Only the ordinary flag is raised; during a novel run the list keeps obeying that
// run's flag.
void ChatScreen::enableMessageAutoScroll()
{
    autoScrollEnabled_ = true;
    messageList()->setAutoScrollEnabled(novelModeRunning_ ? novelAutoFollow_ : autoScrollEnabled_);
}

// Any touch of the body stops the following, so new text doesn't pull the page from under the
// reader. Only the flag of the mode in force is lowered, and if it is down already the list isn't
// told again.
void ChatScreen::handleUserInteraction()
{
    if (novelModeRunning_ && novelAutoFollow_)
        novelAutoFollow_ = false;
    else if (!novelModeRunning_ && autoScrollEnabled_)
        autoScrollEnabled_ = false;
    else
        return;
    messageList()->setAutoScrollEnabled(novelModeRunning_ ? novelAutoFollow_ : autoScrollEnabled_);
}

void ChatScreen::handleUserScroll()
{
    // Scrolled back near the newest message, the user has the list follow new content again.
    if (messageList()->distanceFromBottom() > ChatMessageList::followDistance)
        return;
    // A reference to the flag in force, so the assignment below changes the member itself. With a
    // largest offset of 1000, standing at 850 leaves a distance of 150, which is within 180 and
    // raises it; at 800 the distance is 200 and the function has already returned.
    bool& following = novelModeRunning_ ? novelAutoFollow_ : autoScrollEnabled_;
    if (!following) {
        following = true;
        messageList()->setAutoScrollEnabled(true);
    }
}

// Asks for older messages when the view comes near the top. The signal fires on every offset
// change, programmatic ones included, so the checks run from the running reply through the time
// gap to the state's own flags, and nothing is asked unless all of them pass.
void ChatScreen::handleMessageScroll()
{
    const qint64 id = currentConversationId();
    if (state_->chatSendingFor(id))
        return;
    // The clock counts microseconds, while the spacing and the stored time are in milliseconds.
    const qint64 now = context_.clock().microsecondsSinceEpoch() / 1000;
    if (now - lastOlderPageRequestAtMs_ < olderPageSpacingMs)
        return;
    // The oldest loaded message is at the top: the offset is the distance to it.
    if (messageList()->scrollOffset() > olderPageDistance)
        return;
    if (!state_->chatHasMoreOlderMessages(id) || state_->chatOlderLoadingFor(id))
        return;
    // Stamped only when a request really starts, so calls turned away above don't lengthen the
    // wait. After a request at 10000 a scroll at 10500 does nothing, and one at 10900 may ask
    // again.
    lastOlderPageRequestAtMs_ = now;
    scope_.spawn(awaitInScope(scope_, [state = state_, id] { return state->loadOlderChatMessages(id); }),
                 "loading older messages");
}

// ---- sending ----

void ChatScreen::send()
{
    // The order below matters: the text is taken and the field emptied, the quote is copied out
    // before it is dropped, following is switched on, and only then is the message sent and the
    // list scrolled.
    const QString text = trimText(composer_->text());
    // Returning here leaves the composer's text in place, so a press during selection loses
    // nothing that was typed.
    if (text.isEmpty() || selectionMode_)
        return;
    composer_->setText({});
    std::optional<ChatMessageQuote> quote;
    if (quoted_)
        quote = ChatMessageQuote{quoted_->messageId, quoted_->content, quoted_->preview, quoted_->isUser};
    quoted_.reset();
    enableMessageAutoScroll();
    ChatComposer::Inputs inputs = composer_->inputs();
    inputs.quote.reset();
    composer_->setInputs(inputs);
    // The reply is the conversation's, not the page's: it goes on when the page closes.
    spawnDetached(state_->sendMessage(character_, currentConversationId(), text, quote), "sending a message");
    scrollToBottom();
}

// Common way out for chips, action options and card actions. The old suggestions are cleared
// before the message goes out, as they answered the previous state of the conversation.
void ChatScreen::sendSuggestion(const QString& text)
{
    const QString trimmed = trimText(text);
    if (trimmed.isEmpty())
        return;
    enableMessageAutoScroll();
    const qint64 id = currentConversationId();
    state_->clearSuggestions(id);
    // The reply outlives the page (see send).
    spawnDetached(state_->sendMessage(character_, id, trimmed), "sending a suggestion");
    scrollToBottom();
}

void ChatScreen::sendActionOption(const ActionOption& option)
{
    // A custom option has no text to send; it invites the user to type their own, so only the
    // field gets the focus.
    if (option.isCustom()) {
        composer_->editor()->setFocus();
        return;
    }
    const QString label = trimText(option.label);
    if (label.isEmpty() || selectionMode_)
        return;
    sendSuggestion(label);
}

// Writes a card's form as one line per filled-in field. {"age": 20} gives "年龄: 20", a ticked
// {"agree": true} gives just "agree", and empty, null or false values are left out. The result is
// empty if nothing is left or the value is no object.
QString ChatScreen::composeFormMessage(const Json& form)
{
    QStringList lines;
    if (!form.is_object())
        return {};
    for (auto it = form.begin(); it != form.end(); ++it) {
        const QString key = QString::fromStdString(it.key());
        if (key == u"_text" || it.value().is_null())
            continue;
        const QString value = trimText(valueText(it.value()));
        // valueText has already turned booleans into words, so a real false and the string "false"
        // are treated alike here, and so are the two kinds of true below.
        if (value.isEmpty() || value == u"false")
            continue;
        if (value == u"true")
            lines.append(key);
        else
            lines.append(formLabels().value(key, key) + QStringLiteral(": ") + value);
    }
    return lines.join(u'\n');
}

void ChatScreen::handleHtmlAction(const QString&, const QString& content)
{
    // A card's content is outside text: it is cut to a message's worth, and read as a
    // form only through the bounded JSON reader (a refused text is sent as it is).
    const QString trimmed = trimText(content.left(maxHtmlActionLength));
    if (trimmed.isEmpty() || selectionMode_)
        return;
    QString text = trimmed;
    // Only text that opens with a brace is tried as JSON. If it doesn't parse to an object, text
    // keeps the trimmed original. The composed form is cut again, since labels can make it longer
    // than its source.
    if (trimmed.startsWith(u'{')) {
        if (const std::optional<Json> value = parseJson(trimmed); value && value->is_object())
            text = composeFormMessage(*value).left(maxHtmlActionLength);
    }
    // A form whose fields are all empty composes to nothing, and then no message is sent.
    if (isBlank(text))
        return;
    sendSuggestion(text);
}

void ChatScreen::stopStreaming()
{
    // The novel run is paused before the stream is stopped. In the other order the loop could see
    // the reply end while its run still counts as current, and go straight on to the next one.
    if (novelModeRunning_)
        pauseNovelMode();
    state_->stopChatStreaming(currentConversationId());
}

// ---- turn actions ----

QCoro::Task<void> ChatScreen::sayingHistoryErrors(QPointer<ChatScreen> page, QCoro::Task<void> change)
{
    // Wraps a change of the history so that its refusal is told on the page, if there still is
    // one. It runs detached and may outlive the page, hence the QPointer parameter. Other
    // exceptions pass through without a snack bar.
    try {
        co_await change;
    } catch (const ConversationHistoryError& error) {
        if (page)
            page->showSnack(error.message());
        // Thrown on, so whoever awaits or spawned the change still sees it as failed;
        // confirmDeleteSelected depends on this to skip its success message.
        throw;
    }
}

void ChatScreen::regenerateTurn(const QString& messageId)
{
    if (selectionMode_)
        return;
    const qint64 id = currentConversationId();
    // A second press while the first regeneration of this turn runs starts nothing.
    if (state_->chatSendingFor(id) && lastRegenerated_ == messageId)
        return;
    // Remembered so that the check above recognises a repeated press. It is never cleared, but it
    // only counts while the conversation is sending, so the same turn can be regenerated again
    // later.
    lastRegenerated_ = messageId;
    enableMessageAutoScroll();
    // The reply outlives the page (see send).
    spawnDetached(sayingHistoryErrors(this, state_->regenerateTurnReply(character_, id, messageId)),
                  "regenerating a reply");
    scrollToBottom();
}

// Accepts the id of either side of a turn and edits the user's message in it. The text comes back
// from the dialog later, so the callback keeps ids by value and looks at the page again before it
// acts.
void ChatScreen::editTurn(const QString& messageId)
{
    if (selectionMode_)
        return;
    const qint64 id = currentConversationId();
    const QList<ChatMessage> messages = state_->messagesFor(id);
    qsizetype index = -1;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (messages.at(i).id == messageId) {
            index = i;
            break;
        }
    }
    if (index < 0)
        return;
    std::optional<ChatMessage> user;
    // Walks back from the named message, itself included, to the nearest visible one of the
    // user's. In u1, a1, u2, a2 the id of a2 starts at index 3 and stops at u2, index 2. Hidden
    // user messages are passed over, and an opening with none before it has nothing to edit.
    for (qsizetype i = index; i >= 0; --i) {
        if (messages.at(i).role == u"user" && !messages.at(i).hiddenFromChat) {
            user = messages.at(i);
            break;
        }
    }
    if (!user)
        return;
    QPointer<ChatScreen> self(this);
    const QString userId = user->id;
    showChatEditDialog(context_.navigator, user->content(), [self, userId](std::optional<QString> text) {
        // No text means the dialog was dismissed. Blank text is treated the same way, so an edit
        // can't empty a message.
        if (!self || !text || isBlank(*text))
            return;
        self->enableMessageAutoScroll();
        // The reply outlives the page (see send).
        spawnDetached(sayingHistoryErrors(self, self->state_->editTurnAndRegenerate(
                                                    self->character_, self->currentConversationId(), userId, *text)),
                      "editing a turn");
        self->scrollToBottom();
    });
}

void ChatScreen::deleteTurn(const QString& messageId)
{
    if (selectionMode_)
        return;
    QPointer<ChatScreen> self(this);
    showChatConfirmDialog(context_.navigator, QStringLiteral("删除当前消息"), QStringLiteral("确认删除这条消息？"),
                          QStringLiteral("确认删除"), [self, messageId](bool yes) {
                              if (!yes || !self)
                                  return;
                              // The message may be the one whose controls are open. The active id
                              // is dropped here and in the list together, so neither goes on
                              // pointing at an entry that is about to vanish.
                              self->activeId_.reset();
                              self->messageList()->setActiveMessageId(std::nullopt);
                              // A confirmed change of the conversation completes even when
                              // the page closes.
                              spawnDetached(sayingHistoryErrors(self, self->state_->deleteMessagesForCharacter(
                                                                          self->character_,
                                                                          self->currentConversationId(), {messageId})),
                                            "deleting a message");
                          });
}

void ChatScreen::revokeTurn(const QString& messageId)
{
    if (selectionMode_)
        return;
    QPointer<ChatScreen> self(this);
    showChatConfirmDialog(context_.navigator, QStringLiteral("撤回这一轮对话"),
                          QStringLiteral("将撤回这一轮中的你的消息和 AI 回复。"), QStringLiteral("确认撤回"),
                          [self, messageId](bool yes) {
                              if (!yes || !self)
                                  return;
                              // Cleared before the turn is removed, as in deleteTurn, because
                              // either message of the turn may be the active one.
                              self->activeId_.reset();
                              self->messageList()->setActiveMessageId(std::nullopt);
                              // A confirmed change of the conversation completes even when
                              // the page closes.
                              spawnDetached(sayingHistoryErrors(self, self->state_->removeTurnForMessage(
                                                                          self->character_,
                                                                          self->currentConversationId(), messageId)),
                                            "revoking a turn");
                          });
}

void ChatScreen::selectReplyPage(const QString& messageId, int index)
{
    const qint64 id = currentConversationId();
    // The choice is stored with the conversation: it completes even when the page closes.
    spawnDetached(state_->selectAssistantAlternative(id, messageId, index), "showing another reply");
    if (state_->conversationSettingsFor(character_, id).humanizedReplyEnabled)
        scrollToBottom();
}

// ---- quoting, copying, tapping ----

void ChatScreen::quoteMessage(const QString& messageId, const QString& content, bool isUser)
{
    if (selectionMode_)
        return;
    setQuotedMessage(content, isUser, messageId);
}

// Keeps the full trimmed text together with a short preview, and the two travel together when send
// builds the quote. Content that trims to nothing is ignored, so an earlier quote stays.
void ChatScreen::setQuotedMessage(const QString& content, bool isUser, const QString& messageId)
{
    const QString trimmed = trimText(content);
    if (trimmed.isEmpty())
        return;
    quoted_ = QuotedMessage{messageId, trimmed, quotePreview(trimmed), isUser};
    ChatComposer::Inputs inputs = composer_->inputs();
    inputs.quote = quoted_;
    composer_->setInputs(inputs);
    composer_->editor()->setFocus();
}

void ChatScreen::clearQuotedMessage()
{
    quoted_.reset();
    ChatComposer::Inputs inputs = composer_->inputs();
    inputs.quote.reset();
    composer_->setInputs(inputs);
}

void ChatScreen::scrollToMessageById(const QString& messageId)
{
    if (!messageList()->scrollToMessage(messageId))
        showSnack(QStringLiteral("原消息不在当前加载范围内"));
}

void ChatScreen::copyMessage(const QString& text)
{
    if (selectionMode_)
        return;
    // The context's clipboard takes precedence where one is given; the system's is only the
    // fallback.
    ClipboardWriter& writer = context_.clipboard ? *context_.clipboard : fallbackClipboard();
    QPointer<ChatScreen> self(this);
    // The lambda captures nothing and gets all it needs as parameters: a coroutine's parameters
    // are stored in its frame, while captures would go with the closure at the end of copyMessage.
    // The writer is passed by reference, so it must outlive the copy.
    auto run = [](QPointer<ChatScreen> self, QString text, ClipboardWriter& writer) -> QCoro::Task<void> {
        bool copied = false;
        try {
            copied = co_await copyToClipboard(text, writer);
        } catch (const std::exception&) {
            copied = false;
        }
        if (self)
            self->showSnack(copied ? QStringLiteral("消息已复制") : QStringLiteral("复制失败"));
    };
    scope_.spawn(run(self, text, writer), "copying a message");
}

// While selecting, a tap ticks or unticks the message, read-only ones included. Otherwise it opens
// the message's controls, and a second tap on the same message closes them; read-only messages
// have no such state.
void ChatScreen::handleMessageTap(const QString& messageId, bool readOnly)
{
    if (selectionMode_) {
        if (selectedIds_.contains(messageId))
            selectedIds_.removeAll(messageId);
        else
            selectedIds_.append(messageId);
        pushSelection();
        return;
    }
    if (readOnly)
        return;
    if (activeId_ == messageId)
        activeId_.reset();
    else
        activeId_ = messageId;
    messageList()->setActiveMessageId(activeId_);
}

// ---- selection ----

void ChatScreen::pushSelection()
{
    // The one place that spreads the selection to the list, the composer and the app bar. Every
    // change of selectionMode_ or selectedIds_ has to end here, or the three would show different
    // states.
    messageList()->setSelection(selectionMode_, QSet<QString>(selectedIds_.begin(), selectedIds_.end()));
    ChatComposer::Inputs inputs = composer_->inputs();
    inputs.selectionMode = selectionMode_;
    composer_->setInputs(inputs);
    updateAppBar();
}

void ChatScreen::enterSelectionMode()
{
    // With no messages there would be nothing to tick, so the mode isn't entered at all.
    if (state_->messagesFor(currentConversationId()).isEmpty())
        return;
    selectionMode_ = true;
    selectedIds_.clear();
    pushSelection();
}

void ChatScreen::exitSelectionMode()
{
    selectionMode_ = false;
    selectedIds_.clear();
    pushSelection();
}

void ChatScreen::selectAllMessages()
{
    QStringList selectable;
    for (const ChatMessage& message : state_->messagesFor(currentConversationId())) {
        if (!message.hiddenFromChat)
            selectable.append(message.id);
    }
    if (selectable.isEmpty())
        return;
    // Works as a switch: with 3 of 5 messages ticked a press ticks all 5, and the next press
    // clears them again. Messages hidden from the chat are never put in this way.
    if (selectedIds_.size() == selectable.size())
        selectedIds_.clear();
    else
        selectedIds_ = selectable;
    pushSelection();
}

// Two flags keep this to one delete at a time: confirmOpen_ while the question is on screen and
// batchDeleting_ while the work runs. A second press in either phase is ignored.
void ChatScreen::confirmDeleteSelected()
{
    if (selectedIds_.isEmpty() || confirmOpen_ || batchDeleting_)
        return;
    confirmOpen_ = true;
    // The ids are copied when the question is asked, so the number shown and the messages deleted
    // agree even if the selection changes before the answer.
    const QStringList ids = selectedIds_;
    QPointer<ChatScreen> self(this);
    showChatConfirmDialog(
        context_.navigator, QStringLiteral("删除已选消息"),
        QStringLiteral("将删除已选择的 %1 条消息。").arg(ids.size()), QStringLiteral("确认删除"),
        [self, ids](bool yes) {
            if (!self)
                return;
            // Lowered for both answers, before the answer is looked at; otherwise a refusal would
            // block the button from then on.
            self->confirmOpen_ = false;
            if (!yes)
                return;
            self->batchDeleting_ = true;
            // State, character, id and ids are passed by value, so the delete can run to its end
            // without the page; only the QPointer is asked whether the page is still there.
            auto run = [](QPointer<ChatScreen> self, AppState* state, Character character, qint64 id,
                          QStringList ids) -> QCoro::Task<void> {
                // A delete the device could not keep still reaches the service and the page;
                // the store's sentence then says so, and no success covers it.
                auto unkept = std::make_shared<bool>(false);
                // Listens only for the duration of this delete and only for this conversation. The
                // flag is shared between the coroutine and the listener, so neither depends on the
                // other's lifetime.
                const QMetaObject::Connection watching = QObject::connect(
                    state, &AppState::storeWriteFailed, state, [unkept, id](qint64 conversationId, const QString&) {
                        if (conversationId == id)
                            *unkept = true;
                    });
                try {
                    co_await sayingHistoryErrors(self, state->deleteMessagesForCharacter(character, id, ids));
                } catch (...) {
                    // The listener is removed on this path as well, since the state object would
                    // otherwise keep it. batchDeleting_ is lowered so the user can try again, and
                    // the selection is left as it was for that.
                    QObject::disconnect(watching);
                    if (self)
                        self->batchDeleting_ = false;
                    throw;
                }
                QObject::disconnect(watching);
                if (!self)
                    co_return;
                self->batchDeleting_ = false;
                self->exitSelectionMode();
                if (!*unkept)
                    self->showSnack(QStringLiteral("已删除选中消息"));
            };
            // The confirmed delete completes even when the page closes; what the page does
            // after it runs only while the page is there.
            spawnDetached(run(self, self->state_, self->character_, self->currentConversationId(), ids),
                          "deleting selected messages");
        });
}

// ---- suggestions ----

void ChatScreen::refreshSuggestions()
{
    // Settings that haven't loaded count as suggestions being on, the same reading as in
    // watchPage.
    if (state_->userSettings && !state_->userSettings->streamSuggestions)
        return;
    auto run = [](QPointer<ChatScreen> self, AppState* state, Character character, qint64 id,
                  QString draft) -> QCoro::Task<void> {
        QString failure;
        try {
            // The page's own request: it is aborted when the page closes.
            auto asking = self->scope_.run([=] { return state->refreshSuggestions(character, id, draft); });
            // The state is asked with copies of the character, the id and the draft. The page may
            // be gone when this resumes, so self is checked before its next use.
            const bool found = co_await asking;
            if (!self)
                co_return;
            const QString notice = state->suggestionNoticeFor(id).value_or(QString());
            if (!isBlank(notice))
                self->showSnack(notice);
            if (!found)
                self->showSnack(QStringLiteral("回复提示生成失败，请检查 AI 配置"));
            co_return;
        } catch (const ApiError& error) {
            // The status code is glued to the message so that the search below can find it: a
            // message "x" with status 402 becomes "x402".
            failure = error.message() + (error.statusCode() ? QString::number(*error.statusCode()) : QString());
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        if (!self)
            co_return;
        // Recognised by text alone, from either the code or the service's own wording. Any other
        // failure gets the general message.
        const bool noPoints = failure.contains(QStringLiteral("402")) || failure.contains(QStringLiteral("积分不足"));
        self->showSnack(noPoints ? QStringLiteral("积分不足，请先充值") : QStringLiteral("回复提示生成失败，请检查 AI 配置"));
    };
    scope_.spawn(run(QPointer<ChatScreen>(this), state_, character_, currentConversationId(),
                     trimText(composer_->text())),
                 "asking for reply suggestions");
}

void ChatScreen::clearSuggestions()
{
    state_->clearSuggestions(currentConversationId());
}

// ---- navigation ----

void ChatScreen::openSettings()
{
    // Pushes the settings page and waits for that very page to be popped. If it reports that the
    // conversation was deleted, this page closes too, since there is nothing left for it to show.
    Navigator* navigator = context_.navigator;
    if (!routes_.conversationSettings || !navigator)
        return;
    QWidget* page = routes_.conversationSettings(context_, character_, currentConversationId());
    if (!page)
        return;
    QPointer<ChatScreen> self(this);
    QPointer<QWidget> pushed(page);
    // The settings page answers through its "pageResult" property when it pops.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(navigator, &Navigator::pagePopped, this, [self, pushed, navigator, connection](QWidget* popped) {
        // pagePopped fires for every page, so pops of other pages are passed over and the
        // connection stays until the right one comes.
        if (popped != pushed)
            return;
        QObject::disconnect(*connection);
        const bool deleted = popped->property("pageResult").toBool();
        if (deleted && self) {
            QPointer<ChatScreen> page = self;
            // The second pop waits for the event loop, so it doesn't run inside the navigator's
            // handling of the first. By then another page may be on top, and popping blindly would
            // close the wrong one, hence the check.
            QTimer::singleShot(0, navigator, [navigator, page] {
                if (page && navigator->topPage() == page)
                    navigator->pop();
            });
        }
    });
    navigator->push(page);
}

void ChatScreen::openCharacterDetail()
{
    if (!routes_.characterDetail || !context_.navigator)
        return;
    if (QWidget* page = routes_.characterDetail(context_, character_))
        context_.navigator->push(page);
}

// ---- quick input ----

void ChatScreen::showQuickInputPanel()
{
    // The wide layout picks from a dialog, the compact one from a panel floating over the page.
    // Both end in applyQuickInput.
    if (!compact_) {
        QPointer<ChatScreen> self(this);
        showQuickInputDialog(context_.navigator, [self](std::optional<QuickInputOption> option) {
            if (self)
                self->applyQuickInput(option);
        });
        return;
    }
    // In the compact layout the button is a switch, so a second press closes the open panel.
    if (quickInputPanel_) {
        removeQuickInputOverlay();
        return;
    }
    auto* panel = new QuickInputGrid(false, this);
    connect(panel, &QuickInputGrid::chosen, this, [this](const QuickInputOption& option) {
        removeQuickInputOverlay();
        applyQuickInput(option);
    });
    quickInputPanel_ = panel;
    // Placed before it is shown, so it doesn't flash up at a default position first.
    placeQuickInputPanel();
    panel->show();
    panel->raise();
}

// Puts the panel 16 in from each side and 8 above the composer. On a page of 400 by 800 with a
// composer 60 high, the lower edge is 800 - 60 - 8 = 732, so a panel 200 high starts at y = 532
// and is 368 wide. It does nothing while no panel is open.
void ChatScreen::placeQuickInputPanel()
{
    if (!quickInputPanel_)
        return;
    const int width = this->width() - 32;
    const int height = quickInputPanel_->sizeHint().height();
    const int bottom = this->height() - int(std::lround(composerHeight_)) - 8;
    quickInputPanel_->setGeometry(16, bottom - height, width, height);
}

void ChatScreen::removeQuickInputOverlay()
{
    if (!quickInputPanel_)
        return;
    quickInputPanel_->hide();
    // Deleted later, not at once: this also runs from the panel's own chosen signal, and the
    // option passed with that signal is still used afterwards.
    quickInputPanel_->deleteLater();
    // Cleared right away, so the event filter and the placing see no panel, and a new one can be
    // opened before the old one is really deleted.
    quickInputPanel_ = nullptr;
}

// An empty option means the dialog was closed without a choice. Otherwise the option is either
// sent at once or put in the composer for the user to complete.
void ChatScreen::applyQuickInput(const std::optional<QuickInputOption>& option)
{
    if (!option)
        return;
    if (option->sendImmediately) {
        QString text = option->templateText;
        // The bar characters are dropped only from text sent directly; insertTemplate receives the
        // template with them still in it.
        text.remove(u'|');
        enableMessageAutoScroll();
        const qint64 id = currentConversationId();
        state_->clearSuggestions(id);
        // The reply outlives the page (see send).
        spawnDetached(state_->sendMessage(character_, id, text), "sending a quick input");
        scrollToBottom();
        return;
    }
    composer_->insertTemplate(option->templateText);
}

// ---- events ----

bool ChatScreen::eventFilter(QObject* watched, QEvent* event)
{
    // Installed on the application as well as on the title area, so it sees events for all
    // widgets. Only a left release inside the title area is consumed; the presses handled further
    // down are observed and passed on.
    if (watched == titleArea_ && event->type() == QEvent::MouseButtonRelease && !selectionMode_) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && titleArea_->rect().contains(mouse->position().toPoint())) {
            openCharacterDetail();
            return true;
        }
    }
    // A press on the page outside the composer's field takes the focus from it; the press
    // still reaches what lies below.
    if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        QWidget* field = composer_->editor();
        // Acts only if the field has the focus now and the press landed on this page but outside
        // the field. Presses in other windows or pages also come through here and must not take
        // the focus away.
        if (field->hasFocus() && widget != field && !field->isAncestorOf(widget)
            && (widget == this || isAncestorOf(widget)))
            field->clearFocus();
    }
    // A press outside the compact quick-input panel (and outside its button) closes it;
    // the press still reaches what lies below.
    if (quickInputPanel_ && event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        const bool inside = widget == quickInputPanel_ || quickInputPanel_->isAncestorOf(widget);
        // The button is left out because its own click already switches the panel: closing on the
        // press would make the click that follows open it again.
        const bool onButton = widget == composer_->quickInputButton();
        if (!inside && !onButton && (widget == this || isAncestorOf(widget)))
            removeQuickInputOverlay();
    }
    return QWidget::eventFilter(watched, event);
}

void ChatScreen::showSnack(const QString& message)
{
    showAppSnackBar(this, message);
}

// ---- novel mode ----

void ChatScreen::toggleNovelMode()
{
    if (novelModeRunning_)
        pauseNovelMode();
    else
        scope_.spawn(startNovelMode(), "novel mode");
}

QCoro::Task<void> ChatScreen::startNovelMode()
{
    // Without loaded settings novel mode counts as off, so a run can't start before the user's
    // choice is known.
    if (!state_->userSettings || !state_->userSettings->novelModeEnabled || selectionMode_)
        co_return;
    // Each run gets its own number, and pausing raises it too. Start takes 1, pause makes it 2 and
    // the next start 3, so a loop still waiting with 1 finds itself outdated and ends instead of
    // running beside the new one.
    const int token = ++novelRunToken_;
    novelModeRunning_ = true;
    // A new run always begins by following the text, whatever the ordinary flag says; that flag
    // isn't touched and rules again after the pause.
    novelAutoFollow_ = true;
    applyNovelState();
    co_await runNovelModeLoop(token);
}

void ChatScreen::pauseNovelMode()
{
    // Raising the number is what ends the loop, at its next look. A reply already on its way isn't
    // cut off by this; stopStreaming does that separately.
    ++novelRunToken_;
    novelModeRunning_ = false;
    novelAutoFollow_ = false;
    applyNovelState();
}

bool ChatScreen::novelRunCurrent(int token) const
{
    return novelModeRunning_ && token == novelRunToken_;
}

void ChatScreen::applyNovelState()
{
    ChatComposer::Inputs inputs = composer_->inputs();
    inputs.novelModeRunning = novelModeRunning_;
    composer_->setInputs(inputs);
    messageList()->setAutoScrollEnabled(novelModeRunning_ ? novelAutoFollow_ : autoScrollEnabled_);
}

QCoro::Task<void> ChatScreen::runNovelModeLoop(int token)
{
    // The reply itself is not the page's work: it finishes even when the page closes,
    // and the loop ends at its next look at the page.
    QPointer<ChatScreen> self(this);
    // Copied out of the page, so the loop can use the state after a wait without going through the
    // page's members.
    AppState* state = state_;
    while (self && self->novelRunCurrent(token)) {
        const qint64 id = currentConversationId();
        // Someone else's reply is still being produced, so the loop waits a little and starts
        // over. Starting over also checks the page and the run number again, either of which may
        // have changed meanwhile.
        if (state->chatSendingFor(id)) {
            auto pausing = scope_.run([state] { return state->environment().delay(novelPollInterval); });
            co_await pausing;
            continue;
        }
        state->clearSuggestions(id);
        std::optional<QString> failure;
        try {
            auto continuing = state->sendEphemeralAssistantPrompt(character_, id);
            // An empty result means the continuation went well. A returned text and a thrown
            // exception both end up in failure, so the check below treats them the same.
            failure = co_await continuing;
        } catch (const std::exception& error) {
            failure = self ? failureText(error) : QString();
        }
        // Comes before the failure is looked at: after a pause or a restart the outcome belongs to
        // an outdated run, and pausing here would stop the newer one.
        if (!self || !self->novelRunCurrent(token))
            co_return;
        if (failure) {
            // A failed continuation (no points, the service down) pauses instead of
            // sending the next one at once.
            pauseNovelMode();
            showSnack(QStringLiteral("小说模式已暂停：") + *failure);
            co_return;
        }
        if (novelAutoFollow_)
            scrollToBottom();
    }
}

// ---- memory drafts ----

void ChatScreen::createMemoryFromMessage(const QString& messageId)
{
    // The busy set allows one draft per message at a time, while different messages may be drafted
    // side by side.
    if (selectionMode_ || memoryBusyIds_.contains(messageId))
        return;
    memoryBusyIds_.insert(messageId);
    messageList()->setMemoryBusyIds(memoryBusyIds_);
    scope_.spawn(draftMemory(messageId), "drafting a memory");
}

// The id is taken by value because the coroutine outlives the signal's argument it came from.
QCoro::Task<void> ChatScreen::draftMemory(QString messageId)
{
    QPointer<ChatScreen> self(this);
    std::optional<ChatMemoryDraft> draft;
    std::optional<QString> failure;
    try {
        const qint64 id = currentConversationId();
        auto suggesting =
            scope_.run([this, id, messageId] { return state_->suggestMemoryForMessage(character_, id, messageId); });
        draft = co_await suggesting;
    } catch (const std::exception& error) {
        failure = failureText(error);
    }
    if (!self)
        co_return;
    // Released after success and failure alike, so the message can be drafted again in either
    // case.
    memoryBusyIds_.remove(messageId);
    messageList()->setMemoryBusyIds(memoryBusyIds_);
    if (failure)
        showSnack(QStringLiteral("记忆生成失败，可手动填写：") + *failure);
    if (!draft) {
        showSnack(QStringLiteral("这条回复没有生成出合适的长期记忆"));
        co_return;
    }
    co_await showChatMemoryEditor(*draft);
}

QCoro::Task<void> ChatScreen::showChatMemoryEditor(ChatMemoryDraft draft)
{
    QPointer<ChatScreen> self(this);
    ChatMemoryEditorValues values{draft.type, draft.content, draft.importance, draft.isActive};
    // The draft may name its own character; if it doesn't, the page's is used.
    const qint64 characterId = draft.characterId.value_or(character_.id);
    // A failed save opens the editor again with what was typed, so nothing is lost.
    while (true) {
        auto editing = runChatMemoryEditor(context_.navigator, this, QStringLiteral("新增记忆"), values);
        const std::optional<ChatMemoryEditorValues> edited = co_await editing;
        if (!self || !edited)
            co_return;
        const QString content = edited->content.trimmed();
        if (content.isEmpty()) {
            showSnack(QStringLiteral("记忆内容不能为空"));
            co_return;
        }
        // Declared outside the try block so that the text is still there once the handler is left,
        // for the snack bar below it.
        QString failure;
        try {
            auto saving = state_->saveChatMemory(characterId, content, edited->importance, edited->active,
                                                 edited->category, std::nullopt, draft.sourceMessageId);
            co_await saving;
            if (self)
                showSnack(QStringLiteral("记忆已保存"));
            co_return;
        } catch (const std::exception& error) {
            failure = failureText(error);
        }
        if (!self)
            co_return;
        showSnack(QStringLiteral("记忆保存失败：") + failure);
        // The next pass opens the editor with these values instead of the draft's. The loop ends
        // when a save succeeds, the editor is dismissed, the content is empty or the page is gone.
        values = *edited;
    }
}

} // namespace korvel
