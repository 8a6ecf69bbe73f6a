#pragma once

// The dialogs of the chat page: a yes/no confirmation and the edit-and-regenerate field.
// Each calls back once with the answer; a dialog closed without a choice counts as no.

#include <QString>

#include <functional>
#include <optional>

namespace korvel {

class Navigator;

void showChatConfirmDialog(Navigator* navigator, const QString& title, const QString& text, const QString& yesLabel,
                           std::function<void(bool)> done);

// The edit dialog pre-filled with the text; answers the field's text, or none for "取消".
void showChatEditDialog(Navigator* navigator, const QString& text, std::function<void(std::optional<QString>)> done);

} // namespace korvel
