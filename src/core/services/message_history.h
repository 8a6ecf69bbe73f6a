#pragma once

// The stored form of a conversation's message history: a JSON array of message objects,
// oldest first. Shared by the history reader and the store's loader, which uses it to
// tell a usable chat file from one that must be kept aside.

#include "models/chat_message.h"

#include <QList>
#include <QString>

#include <optional>

namespace korvel {

// "" is the empty history. Anything else must be a JSON array whose elements are all
// message objects that read; otherwise nothing (the whole history, not just the bad
// element). Safe to call from any thread.
std::optional<QList<ChatMessage>> decodeMessageHistory(const QString& text);

} // namespace korvel
