#pragma once

// The community page's filter panel: sort chips, category chips (one category at a
// time), tag chips (any number) and, while a keyword is set, a pill that removes it.
// It keeps its own category and tag selections consistent with what the page offers
// and reports every change of them; sort and keyword belong to the page.

#include "screens/community/community_filters.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class QVBoxLayout;

namespace korvel {

class FilterChip;

class CommunityFilterPanel : public QWidget {
    Q_OBJECT
public:
    // What the page gives on every rebuild.
    struct Params {
        QStringList categories; // "全部" first
        QList<Character> characters;
        QList<Json> entries;
        bool restrictToAllowed = false;
        QSet<QString> allowedCategories;
        CommunitySort sort = CommunitySort::latest;
        QString keyword;
        int resetGeneration = 0;
        std::function<void(CommunitySort)> onSortChanged;
        std::function<void(const QSet<QString>& categories, const QSet<QString>& tags)> onFiltersChanged;
        std::function<void()> onClearKeyword;
    };

    static constexpr int narrowWidth = 480;

    explicit CommunityFilterPanel(QWidget* parent = nullptr);

    // Takes the page's new values, drops selections that are no longer offered (or
    // were reset) and, when it dropped any, reports the selections after this turn of
    // the event loop.
    void apply(Params params);

    const QSet<QString>& selectedCategories() const { return selectedCategories_; }
    const QSet<QString>& selectedTags() const { return selectedTags_; }
    bool hasActiveFilters() const;
    // The tags the tag row offers now.
    QStringList availableTags() const;
    QList<FilterChip*> chips(const QString& row) const; // "sort", "category", "tag", "keyword"
    FilterChip* chip(const QString& row, const QString& label) const;
    bool isTagRowShown() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void toggleCategory(const QString& label);
    void toggleTag(const QString& label);
    void notifyParent();
    void rebuild();

    Params params_;
    QSet<QString> selectedCategories_;
    QSet<QString> selectedTags_;
    bool hasPreviousGeneration_ = false;
    int previousGeneration_ = 0;
    bool narrow_ = false;
    bool compact_ = false;
    QWidget* body_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
};

} // namespace korvel
