#pragma once

#include "utils/json.h"

#include <QStringList>
#include <QWidget>

#include "async/task_scope.h"

#include <QCoro/QCoroTask>

#include <functional>

class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace korvel {

// Gives the service's public tags, each an object whose "name" is read.
using PublicTagsSource = std::function<QCoro::Task<QList<Json>>()>;

// The suggestion names of the public tags: each "name" trimmed, blanks and repeats
// dropped, sorted by UTF-16 code units. Throws RecordReadError when a "name" is
// there but is not a text, or an entry is not an object.
QStringList publicTagSuggestionNames(const QList<Json>& tags);

// Edits a list of tags owned by the caller: chosen tags as deletable chips, a field in
// which a space ends a tag, and the service's public tags as chips to add.
class TagInput : public QWidget {
    Q_OBJECT
public:
    struct Fields {
        QStringList tags;
        std::function<void(const QStringList&)> onChanged;
        QString label;
        QString hintText;
    };

    // Loads the suggestions from the source once, now.
    TagInput(Fields fields, PublicTagsSource suggestions, QWidget* parent = nullptr);

    // Rebuilds with new fields; the field's text and the suggestions stay.
    void setFields(Fields fields);
    const Fields& fields() const { return fields_; }

    QLineEdit* field() const { return field_; }
    QToolButton* addButton() const { return addButton_; }
    const QStringList& suggestions() const { return suggestions_; }
    // The suggestions shown now: those not among the tags, in order.
    QStringList shownSuggestions() const;

signals:
    // The suggestions arrived (also when loading failed and they stay empty).
    void suggestionsLoaded();

private:
    void rebuild();
    void addTag(const QString& text);
    void removeTag(const QString& tag);
    void onTextChanged(const QString& text);
    QCoro::Task<> loadTags(PublicTagsSource source);

    Fields fields_;
    QStringList suggestions_;
    QLineEdit* field_;
    QToolButton* addButton_;
    QWidget* chips_ = nullptr;
    QWidget* suggestionBox_ = nullptr;
    QVBoxLayout* chipsSlot_;
    QVBoxLayout* suggestionSlot_;
    TaskScope scope_; // the last member: the suggestions' fetch ends with the field
};

} // namespace korvel
