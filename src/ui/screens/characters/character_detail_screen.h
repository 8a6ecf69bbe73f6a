#pragma once

// The page of one character: cover, name, subtitle, badges, the introduction, like and
// chat buttons and the comments. It shows the freshest copy the state holds (own
// characters first, then the catalogue, then the caller's copy); a copy without its
// details is fetched once, with a spinner, an error or a not-found page meanwhile.

#include "models/character.h"

#include "async/task_scope.h"

#include <QCoro/QCoroTask>

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QStackedWidget;

namespace korvel {

struct AppContext;
class RoleDetailTemplate;

// A prompt's length for the badge: below 10000 "<n> 字", else the count in ten
// thousands with one decimal (rounded half up) and "万字".
QString formatPromptCharCount(qint64 count);

// The badge texts of the character, in the page's order.
QStringList characterDetailBadges(const Character& character);

class CharacterDetailScreen : public QWidget {
    Q_OBJECT
public:
    enum class Shown { spinner, error, notFound, detail };

    // `openChat` pushes the chat with the character (no conversation id).
    CharacterDetailScreen(AppContext& context, qint64 characterId, Character initialCharacter,
                          std::function<void(const Character&)> openChat, QWidget* parent = nullptr);
    ~CharacterDetailScreen() override;

    // Shows another character: the fetch state starts again.
    void setCharacterId(qint64 characterId, Character initialCharacter);

    qint64 characterId() const { return characterId_; }
    Shown shown() const { return shown_; }
    bool isLoading() const { return loading_; }
    bool loadAttempted() const { return loadAttempted_; }
    // The character the page shows (or acts on); none when none was found.
    std::optional<Character> shownCharacter() const;
    RoleDetailTemplate* detailTemplate() const { return template_; }
    // The text of the spinner, error or not-found page ("" on the detail page).
    QString statusText() const;
    bool isLiking() const { return liking_; }

private:
    std::optional<Character> findCharacter() const;
    void ensureCharacterLoaded();
    QCoro::Task<void> fetch(qint64 id, int run);
    void refresh();
    void showStatePage(Shown shown, const QString& text);
    void showDetail(const Character& character);
    QCoro::Task<void> toggleLike(Character character);

    AppContext& context_;
    qint64 characterId_;
    Character initial_;
    std::function<void(const Character&)> openChat_;
    bool loading_ = false;
    int fetchRun_ = 0; // raised by each fetch and each change of character
    bool loadAttempted_ = false;
    bool notFound_ = false;
    std::optional<QString> loadError_;
    bool liking_ = false;
    Shown shown_ = Shown::detail;
    QString statusText_;

    QStackedWidget* stack_ = nullptr;
    QWidget* statePage_ = nullptr;
    RoleDetailTemplate* template_ = nullptr;
    TaskScope scope_; // the last member: it ends first
};

} // namespace korvel
