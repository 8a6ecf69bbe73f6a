// Reply runs: registration lives with the reply engine; this file holds their cancellation.

#include "state/app_state.h"

namespace korvel {

// Takes running replies off their conversations and then cancels them, for one conversation or for
// the whole store. A run leaves its replyRun slot before its cancel() is called.
void AppState::cancelActiveReplyRun(qint64 conversationId)
{
    const ConversationChat* held = conversationChat(conversationId);
    if (!held || !held->replyRun)
        return;
    const std::shared_ptr<ChatReplyRun> run = std::exchange(mutableConversationChat(conversationId).replyRun, nullptr);
    run->cancel();
    mutableConversationChat(conversationId).sending = false;
}

void AppState::cancelAllActiveReplyRuns()
{
    // Collected first, so the first cancel() comes after the walk over the conversations has
    // ended.
    QList<std::shared_ptr<ChatReplyRun>> runs;
    for (const qint64 id : conversationChatIds()) {
        if (!conversationChat(id)->replyRun)
            continue;
        runs.append(std::exchange(mutableConversationChat(id).replyRun, nullptr));
    }
    for (const std::shared_ptr<ChatReplyRun>& run : runs)
        run->cancel();
}

} // namespace korvel
