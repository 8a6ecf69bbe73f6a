#pragma once

// The detail page of one of the user's own or liked characters, opened from the
// profile centre's grids: the character detail layout with the freshest copy AppState
// holds (never fetched here), and, for the user's own characters, "编辑角色", which
// hands the character to the centre's editor and shows what it saved.

#include "async/task_scope.h"
#include "screens/characters/character_detail_screen.h"
#include "models/character.h"

#include <QCoro/QCoroTask>

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QPushButton;

namespace korvel {

struct AppContext;
class RoleDetailTemplate;

class ProfileCharacterDetailScreen : public QWidget {
    Q_OBJECT
public:
    // Opens the editor for the character; completes with the saved character, none when
    // nothing was saved.
    using EditCallback = std::function<QCoro::Task<std::optional<Character>>(Character)>;

    ProfileCharacterDetailScreen(AppContext& context, Character character, EditCallback onEdit,
                                 QWidget* parent = nullptr);

    // The copy shown: AppState's own or catalogue copy of the id, else the page's own.
    Character shownCharacter() const;
    bool isEditing() const { return editing_; }
    bool canEdit() const;
    RoleDetailTemplate* detailTemplate() const { return template_; }
    QPushButton* editButton() const { return editButton_; }

private:
    void refresh();
    QCoro::Task<void> handleEdit();

    AppContext& context_;
    Character character_;
    EditCallback onEdit_;
    bool editing_ = false;
    RoleDetailTemplate* template_ = nullptr;
    QPushButton* editButton_ = nullptr;
    // The page's own work: it ends with the page.
    TaskScope scope_;
};

} // namespace korvel
