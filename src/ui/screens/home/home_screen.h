#pragma once

// The "角色" tab: the signed-in user's own character cards under "我的卡片", with a
// search field and category chips over them, the card grid, and a creation panel that
// opens the character editors while the user has no character yet.

#include "models/character.h"

#include "async/task_scope.h"

#include <QCoro/QCoroTask>

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QScrollArea;
class QStackedWidget;

namespace korvel {

struct AppContext;
class CharacterGrid;
class FilterChip;
class FlowLayout;
class SearchField;

// "全部" followed by the distinct categories of the characters, in order of first
// appearance, as they are (neither trimmed nor filtered).
QStringList homeCategoryList(const QList<Character>& characters);

// The cards the home grid shows: those with a category in the selection (every one
// when it is empty), most used first (equal counts keep their order), then those whose
// name, subtitle or a tag contains the trimmed query (case-sensitive; empty: all).
QList<Character> homeVisibleCharacters(const QList<Character>& characters, const QSet<QString>& selection,
                                       const QString& query);

class HomeScreen : public QWidget {
    Q_OBJECT
public:
    // What the page shows below its top bar.
    enum class Body { bootstrapping, loading, error, createPanel, noMatch, grid };

    // The two editors the creation panel opens (the application's page factories).
    struct Editors {
        std::function<QWidget*(AppContext&, const std::optional<Character>&, std::function<void(const Character&)>)>
            professional;
        std::function<QWidget*(AppContext&, std::function<void()>)> simple;
    };

    HomeScreen(AppContext& context, std::function<void(const Character&)> onOpenCharacter, Editors editors,
               QWidget* parent = nullptr);
    ~HomeScreen() override;

    Body body() const { return body_; }
    QString query() const { return query_; }
    SearchField* searchField() const { return search_; }
    CharacterGrid* grid() const { return grid_; }
    QScrollArea* scrollArea() const { return scroll_; }
    QList<FilterChip*> categoryChips() const { return chips_; }
    QString selectionLine() const;
    // Times the page rebuilt its shown content from the state.
    int refreshCount() const { return refreshes_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildTopBar();
    QWidget* buildCreatePanel();
    QWidget* buildStatePanel(const QString& objectName, char32_t glyph, const QString& title, QLabel** message,
                             bool withRetry);
    void refresh();
    void rebuildChips(const QStringList& categories, const QSet<QString>& selection);
    void restyle();
    QCoro::Task<void> openSimpleCreate();
    QCoro::Task<void> openProfessionalCreate();
    void openAiCreate();
    QCoro::Task<void> reloadMyCharacters();
    // Refreshes the AI catalogue when it is empty; failures are ignored.
    QCoro::Task<void> prepareEditor();

    AppContext& context_;
    std::function<void(const Character&)> onOpenCharacter_;
    Editors editors_;
    QString query_;
    Body body_ = Body::bootstrapping;
    int refreshes_ = 0;
    bool restyling_ = false;
    QStringList shownCategories_;
    QSet<QString> shownSelection_;
    bool chipsBuilt_ = false;
    // The chips' size as built: compact below the desktop width of the window.
    bool chipsCompact_ = false;
    bool editorOpen_ = false;

    QStackedWidget* stack_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    SearchField* search_ = nullptr;
    QWidget* chipBox_ = nullptr;
    FlowLayout* chipFlow_ = nullptr;
    QList<FilterChip*> chips_;
    QLabel* selectionLine_ = nullptr;
    QWidget* loadingBody_ = nullptr;
    QWidget* errorBody_ = nullptr;
    QLabel* errorMessage_ = nullptr;
    QWidget* createBody_ = nullptr;
    QWidget* emptyBody_ = nullptr;
    CharacterGrid* grid_ = nullptr;
    QList<QLabel*> titleLabels_;
    TaskScope scope_; // the last member: it ends first
};

} // namespace korvel
