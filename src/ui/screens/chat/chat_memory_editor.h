#pragma once

// Long-term memories as the chat page and the conversation settings page show them: the
// five categories with their labels, the importance labels, and the editor dialog.

#include <QCoro/QCoroTask>

#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

namespace korvel {

class Navigator;

// "fact", "preference", "relationship", "boundary", "plot", in this order.
const QStringList& chatMemoryCategories();
// The trimmed text when it is one of the categories, else "fact".
QString normalizeChatMemoryCategory(const QString& text);
// A category's label; an empty text is a fact; any other text is its own label (trimmed).
QString chatMemoryCategoryLabel(const QString& text);
// "低", "中", "高" for 1..3; other numbers are first limited to that range.
QString chatMemoryImportanceLabel(qint64 importance);

// What the editor edits.
struct ChatMemoryEditorValues {
    QString category = QStringLiteral("fact");
    QString content;
    qint64 importance = 3;
    bool active = true;
    bool operator==(const ChatMemoryEditorValues&) const = default;
};

// Shows the editor dialog with the values (the category normalised, the importance
// limited to 1..3); the content field has the focus when it starts blank. Completes
// with the edited values on "保存" (content as typed), none on "取消" or when the
// dialog goes away.
QCoro::Task<std::optional<ChatMemoryEditorValues>> runChatMemoryEditor(Navigator* navigator, QWidget* themeSource,
                                                                       QString title, ChatMemoryEditorValues initial);

} // namespace korvel
