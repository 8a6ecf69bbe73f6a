#pragma once

// The middle of the chat page: the message list, a progress indicator while the
// conversation first loads, and the empty state (the opening text over the blurred
// cover) when there is nothing to list. On compact windows it also lays the composer
// and the reply-suggestion panel over the bottom of the list.

#include "markdown/message_document.h"
#include "models/character.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

namespace korvel {

class AppState;
class ChatComposer;
class ChatMessageList;
class HtmlContentWidget;
class MarkdownMessage;
class MobileSuggestionsPanel;
class ProgressRing;

class ChatMessageBody : public QWidget {
    Q_OBJECT
public:
    ChatMessageBody(AppState* state, QWidget* parent = nullptr);
    ~ChatMessageBody() override;

    ChatMessageList* list() const { return list_; }
    void setConversation(qint64 conversationId, const Character& character);
    // Compact: the composer lies over the list (null: it lives elsewhere).
    void setCompact(bool compact, ChatComposer* composer);
    bool isCompact() const { return compact_; }

    bool showsLoading() const;
    bool showsEmptyState() const;
    QWidget* emptyState() const { return empty_; }
    MarkdownMessage* openingCardMessage() const { return openingMessage_; }
    // The web view of an opening that holds an HTML element; none otherwise.
    HtmlContentWidget* htmlOpening() const { return htmlOpening_; }
    // Whether the text holds an element tag (a tag name followed by a space or ">").
    static bool hasFormElements(const QString& text);
    MobileSuggestionsPanel* suggestionsPanel() const;
    int composerHeight() const { return composerHeight_; }

signals:
    void userInteraction();
    void suggestion(const QString& text);
    void clearSuggestions();
    void composerHeightChanged(int height);
    // An action option of the opening card in the empty state.
    void actionOption(const ActionOption& option);
    // An action the HTML opening sent after the user's click (none while a reply runs).
    void htmlAction(const QString& type, const QString& content);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void composerResized();

private:
    void refresh();
    void rebuildEmptyState();
    void rebuildSuggestions(const QStringList& suggestions);
    void place();
    int htmlOpeningHeight() const;
    void placeHtmlOpening();

    AppState* state_;
    qint64 conversationId_ = 0;
    Character character_;
    bool compact_ = false;
    QPointer<ChatComposer> composer_;
    ChatMessageList* list_;
    ProgressRing* loading_;
    QWidget* empty_ = nullptr;
    MarkdownMessage* openingMessage_ = nullptr;
    HtmlContentWidget* htmlOpening_ = nullptr;
    QPointer<MobileSuggestionsPanel> suggestions_;
    QStringList shownSuggestions_;
    int composerHeight_ = 76;
    int suggestionsHeight_ = 0;
    bool loadingShown_ = false;
    bool emptyShown_ = false;
    bool sending_ = false;
    QString emptyKey_;
};

} // namespace korvel
