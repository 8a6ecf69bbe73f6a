// Reply runs: registration lives with the reply engine; this file holds their cancellation.

#include "state/app_state.h"

namespace korvel {

void AppState::cancelActiveReplyRun(qint64 conversationId)
{
    const std::shared_ptr<ChatReplyRun> run = activeReplyRuns.take(conversationId);
    if (!run)
        return;
    run->cancel();
    chatSending.insert(conversationId, false);
}

void AppState::cancelAllActiveReplyRuns()
{
    const QList<std::shared_ptr<ChatReplyRun>> runs = activeReplyRuns.values();
    activeReplyRuns.clear();
    for (const std::shared_ptr<ChatReplyRun>& run : runs)
        run->cancel();
}

} // namespace korvel
