/*
 * Switches the chat area between a progress ring, the message list and an empty state that shows
 * the character's opening text. Signals from the application state lead to refresh, which
 * recomputes the loading, empty and sending flags, rebuilds the suggestion panel or empty state
 * when their inputs changed, and ends in place. That method does all positioning by hand, because
 * in compact mode the composer and the panel lie over the list and their heights feed into its
 * padding. The flags have to be current before anything is rebuilt, since the builders read them.
 * An application-wide event filter reports presses anywhere inside the area.
 */
#include "screens/chat/chat_message_body.h"

#include "screens/chat/chat_composer.h"
#include "message_views/markdown_message.h"
#include "screens/chat/chat_message_list.h"
#include "screens/chat/html_content_widget.h"
#include "screens/chat/message_bubble.h"
#include "state/app_state.h"
#include "theme/app_theme.h"
#include "utils/character_text_template.h"
#include "utils/media_url.h"
#include "utils/text_utils.h"
#include "widgets/images.h"
#include "widgets/progress_ring.h"
#include "widgets/widget_helpers.h"

#include <QApplication>
#include <QBoxLayout>
#include <QGraphicsBlurEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScrollArea>

#include <algorithm>

namespace korvel {

namespace {

// The opening card of the empty state.
class OpeningCard : public QWidget {
public:
    explicit OpeningCard(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("opening-card")); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppTheme& theme = themeOf(this);
        const AppPalette& p = theme.palette;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor fill = p.assistantBubble.isValid() ? p.assistantBubble
            : p.softSurface.isValid()                  ? p.softSurface
                                                        : theme.scheme.surface;
        painter.setBrush(colorAt(fill, p.isMinimal ? 0.12 : 0.5));
        painter.setPen(QPen(p.assistantBubbleBorder.isValid() ? p.assistantBubbleBorder : theme.dividerColor,
                            p.isMinimal ? 0.95 : 1));
        // The half-pixel inset puts the middle of a one-pixel border on pixel centres, so the
        // stroke stays sharp and is not cut off at the widget's edge.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath path;
        path.addRoundedRect(r, 24, 24);
        // The bottom-left corner is the sharper one.
        QPainterPath corner;
        corner.addRect(QRectF(r.left(), r.bottom() - 24, 24, 24));
        QPainterPath rounded;
        rounded.addRoundedRect(QRectF(r.left(), r.bottom() - 24, 48, 24), 10, 10);
        path = path.subtracted(corner).united(rounded.intersected(corner));
        painter.drawPath(path.simplified());
    }
};

} // namespace

// A null state is accepted: nothing is connected to it, and refresh returns before reading it.
ChatMessageBody::ChatMessageBody(AppState* state, QWidget* parent)
    : QWidget(parent), state_(state), list_(new ChatMessageList(state, this)), loading_(new ProgressRing(4, this))
{
    setObjectName(QStringLiteral("chat-message-body"));
    loading_->setObjectName(QStringLiteral("chat-loading"));
    loading_->setFixedSize(36, 36);
    loading_->hide();
    connect(list_, &ChatMessageList::userInteraction, this, &ChatMessageBody::userInteraction);
    // Mouse presses go to the child widget under the pointer, not to this one, so they are watched
    // at the application.
    qApp->installEventFilter(this);
    if (state_) {
        // Loading, sending and suggestions are the conversation's; whether it has entries
        // moves with its message list (not with a replaced message: a tick); the opening
        // reads the viewer's name and the suggestion switch.
        const auto mine = [this](qint64 id) { return id == conversationId_; };
        connect(state_, &AppState::conversationChanged, this, [this, mine](qint64 id) {
            if (mine(id))
                refresh();
        });
        connect(state_, &AppState::messagesReset, this, [this, mine](qint64 id) {
            if (mine(id))
                refresh();
        });
        connect(state_, &AppState::messagesAppended, this, [this, mine](qint64 id, qsizetype, qsizetype) {
            if (mine(id))
                refresh();
        });
        connect(state_, &AppState::messagesRemoved, this, [this, mine](qint64 id, qsizetype, qsizetype) {
            if (mine(id))
                refresh();
        });
        connect(state_, &AppState::olderMessagesPrepended, this, [this, mine](qint64 id, qsizetype) {
            if (mine(id))
                refresh();
        });
        // These two signals are connected without a conversation check, since the viewer's
        // settings and name affect whichever conversation is shown.
        connect(state_, &AppState::settingsChanged, this, &ChatMessageBody::refresh);
        connect(state_, &AppState::sessionChanged, this, &ChatMessageBody::refresh);
    }
    // A new theme: the opening card is built again in its text colour (after the event,
    // never from inside it).
    followThemeChanges(this, [this] { refresh(); });
}

ChatMessageBody::~ChatMessageBody()
{
    // Taken off before the members are destroyed, because the filter is called for every event in
    // the application.
    qApp->removeEventFilter(this);
}

void ChatMessageBody::setConversation(qint64 conversationId, const Character& character)
{
    conversationId_ = conversationId;
    character_ = character;
    // The list has to switch first: refresh asks it whether it has entries, and would otherwise
    // get the answer for the previous conversation.
    list_->setConversation(conversationId, character);
    refresh();
}

// Can be called again with the same composer, a different one or none. The composer given here
// becomes a child of this widget, and place positions it while the compact flag is set.
void ChatMessageBody::setCompact(bool compact, ChatComposer* composer)
{
    // A composer that is being replaced must stop triggering layouts here. Its parent is left as
    // it is.
    if (composer_ && composer_ != composer) {
        disconnect(composer_, &ChatComposer::heightChanged, this, nullptr);
    }
    compact_ = compact;
    composer_ = composer;
    if (composer_) {
        composer_->setParent(this);
        // The unique connection keeps repeated calls with the same composer from stacking up. Qt
        // supports this for member functions but not for lambdas, which is why composerResized
        // exists as a slot.
        connect(composer_, &ChatComposer::heightChanged, this, &ChatMessageBody::composerResized, Qt::UniqueConnection);
        // QWidget::setParent hides the widget, even if it was visible before.
        composer_->show();
    }
    // The compact panel belongs to the compact layout only.
    rebuildSuggestions({});
    refresh();
    // Needed in addition to the call inside refresh, which is not reached when there is no state.
    place();
}

void ChatMessageBody::composerResized()
{
    place();
}

bool ChatMessageBody::showsLoading() const
{
    return loadingShown_;
}

bool ChatMessageBody::showsEmptyState() const
{
    return emptyShown_;
}

// Order matters here: the flags come first, then the suggestion panel, then the empty state, and
// the layout last because it reads the results of all of them.
void ChatMessageBody::refresh()
{
    if (!state_)
        return;
    loadingShown_ = state_->chatLoadingFor(conversationId_);
    // Loading takes precedence, so a conversation whose messages are still on their way does not
    // flash its opening text.
    emptyShown_ = !loadingShown_ && !list_->hasEntries();
    sending_ = state_->chatSendingFor(conversationId_);
    // Suggestions count as switched on until the user's settings are there to say otherwise.
    const bool suggestionsOn = !state_->userSettings || state_->userSettings->streamSuggestions;
    // Outside compact mode the wanted list is empty, which makes the comparison below remove a
    // panel left from before.
    const QStringList suggestions = compact_ && suggestionsOn ? state_->suggestionsFor(conversationId_) : QStringList();
    if (suggestions != shownSuggestions_)
        rebuildSuggestions(suggestions);
    if (emptyShown_)
        rebuildEmptyState();
    if (openingMessage_)
        openingMessage_->setEnabled(true);
    place();
}

// Replaces the panel, or just removes it for an empty list. The new panel has no position yet; the
// callers get to place afterwards.
void ChatMessageBody::rebuildSuggestions(const QStringList& suggestions)
{
    shownSuggestions_ = suggestions;
    delete suggestions_;
    suggestions_ = nullptr;
    suggestionsHeight_ = 0;
    if (suggestions.isEmpty())
        return;
    const int screenHeight = window() ? window()->height() : height();
    suggestions_ = new MobileSuggestionsPanel(suggestions, screenHeight, this);
    connect(suggestions_, &MobileSuggestionsPanel::selected, this, &ChatMessageBody::suggestion);
    connect(suggestions_, &MobileSuggestionsPanel::closeRequested, this, &ChatMessageBody::clearSuggestions);
    // A child added to a parent that is already visible stays hidden until it is shown explicitly.
    suggestions_->show();
}

// Builds one of three forms: the cover alone while an HTML opening waits for the conversation to
// be known, the cover with a web view, or the cover with a scrolling Markdown card. A text key of
// everything the result depends on decides whether the present one can stay.
void ChatMessageBody::rebuildEmptyState()
{
    const std::optional<QString> displayName =
        state_->profileSummary ? std::optional(state_->profileSummary->displayName) : std::nullopt;
    const QString opening = resolveCharacterTemplateTextForViewer(displayName, character_, character_.openingText);
    const bool html = hasFormElements(opening);
    // The web view starts a renderer and runs the card's scripts: it is built only once
    // the conversation is known to hold nothing (not while it is being resolved or
    // loaded), and it lives only while the empty state shows.
    const ConversationChat* chat = state_->conversationChat(conversationId_);
    // An empty message list still counts as known; what matters is that a list is there at all.
    const bool known = chat && chat->messages.has_value();
    // The web view reads the sending flag when an action arrives, so sending does not
    // reload the page; the Markdown card is built without its options while sending.
    // The Markdown card's text takes the theme's text colour when it is built: another
    // colour builds it again (the web view keeps its page).
    const QString key = opening + u'\x1f' + character_.coverImageUrl.value_or(QString())
        + QString(html ? (known ? u'+' : u'-') : sending_ ? u'1' : u'0')
        + (html ? QString() : textOf(themeOf(this)).name(QColor::HexArgb));
    // For an HTML opening the key ends in "-" until the conversation is known and "+" afterwards,
    // so that change rebuilds it once while a change in sending does not. A Markdown opening ends
    // in the sending digit and the text colour instead.
    if (empty_ && key == emptyKey_)
        return;
    emptyKey_ = key;
    // Both opening pointers refer to descendants of this widget, which are deleted with it, so
    // they are cleared right after.
    delete empty_;
    openingMessage_ = nullptr;
    htmlOpening_ = nullptr;
    empty_ = new QWidget(this);
    empty_->setObjectName(QStringLiteral("chat-empty-state"));
    const QString cover = resolveMediaUrl(character_.coverImageUrl);
    if (!cover.isEmpty()) {
        // Created before the other children so that it lies beneath them: later siblings are
        // stacked on top.
        auto* picture = new CachedCoverImage(QUrl(cover), ImageFit::cover,
                                             [](QWidget*, const QString&) { return nullptr; }, empty_);
        picture->setObjectName(QStringLiteral("empty-cover"));
        auto* blur = new QGraphicsBlurEffect(picture);
        blur->setBlurRadius(40);
        picture->setGraphicsEffect(blur);
        picture->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // Stops with the cover alone. A later refresh that finds the messages known produces a
    // different key and builds the web view then.
    if (html && !known) {
        empty_->show();
        return;
    }
    if (html) {
        auto* holder = new QWidget(empty_);
        holder->setObjectName(QStringLiteral("opening-html"));
        auto* column = new QVBoxLayout(holder);
        QPointer<ChatMessageBody> self(this);
        // The callback reads the sending flag when an action arrives, not when the view is built.
        // The guarded pointer covers a call that comes after this widget has gone.
        htmlOpening_ = new HtmlContentWidget(
            opening,
            [self](const QString& type, const QString& content) {
                if (self && !self->sending_)
                    emit self->htmlAction(type, content);
            },
            htmlOpeningHeight(), holder);
        htmlOpening_->setMaximumWidth(760);
        // Full width up to 760, centred: the stretches share only what is left beyond.
        auto* row = new QHBoxLayout;
        row->addStretch();
        row->addWidget(htmlOpening_, 1000);
        row->addStretch();
        column->addLayout(row);
        column->addStretch();
        // Has to follow the layout's creation, as it sets the margins on the layout of the view's
        // parent.
        placeHtmlOpening();
        empty_->show();
        return;
    }
    auto* scroll = new QScrollArea(empty_);
    scroll->setObjectName(QStringLiteral("opening-scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The rule covers the scroll area, its viewport and the host widget. An opaque background on
    // one of them would hide the blurred cover.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* host = new QWidget;
    auto* column = new QVBoxLayout(host);
    column->setContentsMargins(16, 6, 16, 18);
    // A blank opening gets no card, but the cover and the empty scroll area are still built.
    if (!isBlank(opening)) {
        auto* card = new OpeningCard(host);
        card->setMaximumWidth(760);
        auto* inner = new QVBoxLayout(card);
        inner->setContentsMargins(14, 14, 14, 14);
        inner->setSpacing(10);
        auto* badge = new ContextMessageBadge(QStringLiteral("开场白"), false, card);
        badge->setFixedSize(badge->sizeHint());
        inner->addWidget(badge, 0, Qt::AlignLeft);
        const AppTheme& theme = themeOf(this);
        TextStyle style = theme.textTheme.bodyLarge;
        style.size = 15;
        style.lineHeight = 1.6;
        style.color = textOf(theme);
        MarkdownMessage::OptionHandler handler;
        // While a reply is being sent the handler stays empty. The sending digit in the key
        // changes afterwards, which builds the card again with its handler.
        if (!sending_) {
            QPointer<ChatMessageBody> self(this);
            handler = [self](const ActionOption& option) {
                if (self)
                    emit self->actionOption(option);
            };
        }
        openingMessage_ = new MarkdownMessage(opening, false, false, style, std::move(handler), card);
        openingMessage_->setObjectName(QStringLiteral("opening-message"));
        inner->addWidget(openingMessage_);
        // The card takes the whole width up to 760 (its text wraps inside it); only the
        // width beyond that is shared by the stretches on both sides.
        auto* row = new QHBoxLayout;
        row->addStretch();
        row->addWidget(card, 1000, Qt::AlignTop);
        row->addStretch();
        column->addLayout(row);
    }
    column->addStretch();
    scroll->setWidget(host);
    empty_->show();
}

// Works from the bottom up: the composer's height is needed to place the suggestion panel, and
// both are needed for the list's padding and the height of the empty state.
void ChatMessageBody::place()
{
    const QRect box(QPoint(), size());
    loading_->move((box.width() - loading_->width()) / 2, (box.height() - loading_->height()) / 2);
    loading_->setVisible(loadingShown_);
    list_->setVisible(!loadingShown_ && !emptyShown_);
    if (empty_)
        empty_->setVisible(emptyShown_);

    int composerHeight = 0;
    if (compact_ && composer_) {
        composer_->setVisible(!loadingShown_);
        composerHeight = composer_->sizeHint().height();
        composer_->setGeometry(0, box.height() - composerHeight, box.width(), composerHeight);
        composer_->raise();
        // Announced only when it differs from the last height, so repeated layouts do not send the
        // same number again.
        if (composerHeight != composerHeight_) {
            composerHeight_ = composerHeight;
            emit composerHeightChanged(composerHeight);
        }
    }
    if (suggestions_) {
        const int height = suggestions_->sizeHint().height();
        suggestionsHeight_ = height;
        suggestions_->setGeometry(0, box.height() - composerHeight - height, box.width(), height);
        suggestions_->raise();
    }
    // The list keeps the full area and is padded instead, so messages can scroll beneath the
    // overlays. With a composer of 76 and a panel of 100 the bottom padding is 20 + 76 + 100 + 12
    // = 208; without the panel it is 96.
    if (compact_)
        list_->setPadding(8, 20 + composerHeight + (suggestions_ ? suggestionsHeight_ + 12 : 0));
    else
        list_->setPadding(0, 18);
    list_->setGeometry(box);
    if (empty_) {
        empty_->setGeometry(box);
        const int bottom = compact_ ? composerHeight + (suggestions_ ? suggestionsHeight_ : 0) : 0;
        // This container has no layout of its own, so its direct children are sized here. The
        // cover fills the whole area, and the others end above the composer and the panel.
        for (QObject* child : empty_->children()) {
            auto* widget = qobject_cast<QWidget*>(child);
            if (!widget)
                continue;
            if (widget->objectName() == u"empty-cover")
                widget->setGeometry(box);
            else
                widget->setGeometry(0, 0, box.width(), std::max(0, box.height() - bottom));
        }
        placeHtmlOpening();
    }
}

MobileSuggestionsPanel* ChatMessageBody::suggestionsPanel() const
{
    return suggestions_;
}

// Matches "<b>" and "<div class", but not "a < b", "</p>" or "<br/>", because the name has to
// start right after the bracket and be followed by white space or ">".
bool ChatMessageBody::hasFormElements(const QString& text)
{
    static const QRegularExpression tag(QStringLiteral("<[a-zA-Z][a-zA-Z0-9]*[\\s>]"));
    return tag.match(text).hasMatch();
}

// Leaves 24 pixels for the margins but aims for at least 160, without exceeding the free space:
// 600 free gives 576, 170 gives 160 and 100 gives 100.
int ChatMessageBody::htmlOpeningHeight() const
{
    const int bottom = compact_ ? composerHeight_ + (suggestions_ ? suggestionsHeight_ : 0) : 0;
    const int available = std::max(0, height() - bottom);
    return std::min(std::max(available - 24, 160), available);
}

void ChatMessageBody::placeHtmlOpening()
{
    if (!htmlOpening_)
        return;
    const int side = compact_ ? 0 : 12;
    if (auto* column = htmlOpening_->parentWidget()->layout())
        column->setContentsMargins(side, 12, side, 12);
    // The height is fixed from outside and set again with each layout, so the page follows the
    // window, the composer and the panel.
    htmlOpening_->setFixedHeight(htmlOpeningHeight());
}

void ChatMessageBody::resizeEvent(QResizeEvent*)
{
    place();
}

bool ChatMessageBody::eventFilter(QObject* watched, QEvent* event)
{
    // Any press on the body counts as the user's interaction; the press goes on as usual.
    if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        // isAncestorOf does not cross into another window, so a press in a separate dialog or
        // popup is not counted.
        if (widget == this || isAncestorOf(widget))
            emit userInteraction();
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace korvel
