#pragma once

// The pages the application frame shows but does not own: the sign-in page, the PIN
// lock, the four tab pages of the root shell, and the pages pushed from them. Each is
// made by a factory, so screens plug in here and tests can count what gets built.

#include "models/character.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace korvel {

struct AppContext;

// What a tab page may ask of the shell around it.
struct ShellActions {
    // Pushes the character's detail page.
    std::function<void(const Character&)> openCharacter;
    // Pushes the chat with the character in that conversation.
    std::function<void(const Character&, qint64 conversationId)> openChat;
};

struct AppPages {
    std::function<QWidget*(AppContext&)> signIn;
    std::function<QWidget*(AppContext&)> privacyLock;
    // The page of tab 0 "角色", 1 "聊天", 2 "社区" or 3 "我的".
    std::function<QWidget*(AppContext&, int tab, const ShellActions&)> tab;
    std::function<QWidget*(AppContext&, const Character&)> characterDetail;
    // The chat with the character; conversation id 0: the character's own conversation.
    std::function<QWidget*(AppContext&, const Character&, qint64 conversationId)> chat;
    // The support chat: a manager's conversation of that id, else the user's own.
    std::function<QWidget*(AppContext&, std::optional<qint64> conversationId)> supportChat;
    // The professional character editor: creates a character (none given) or edits the
    // given one; `onSaved` receives the saved character before the page closes.
    std::function<QWidget*(AppContext&, const std::optional<Character>&, std::function<void(const Character&)> onSaved)>
        professionalEditor;
    // The simple character editor; `onCreated` runs after a save, before the page closes.
    std::function<QWidget*(AppContext&, std::function<void()> onCreated)> simpleEditor;

    // The pages of the application as built so far.
    static AppPages standard();
};

// A plain page with a centred title, standing in for a screen that is not built yet.
class PlaceholderPage : public QWidget {
    Q_OBJECT
public:
    explicit PlaceholderPage(const QString& title, QWidget* parent = nullptr);
    QString title() const;

private:
    QLabel* title_;
};

} // namespace korvel
