#pragma once

// Small service objects and a signed-in store for the profile, payment and support
// tests of the application state.

#include "state_fixture.h"

#include "utils/json.h"

#include <QString>

namespace korvel::testing {

// Puts the store under the account and sets the state's current user, as a finished
// sign-in would, without running the bootstrap.
void signInForTest(StateFixture& f, qint64 userId, bool supportManager = false);

// A StateFixture that, when it ends, first waits for the store file writes the state
// started without waiting (storage mode, cached home snapshot), so none outlives the
// test's store folder.
class ProfileStateFixture : public StateFixture {
public:
    ProfileStateFixture() = default;
    ~ProfileStateFixture();
};

// One support chat message; role "user" or "admin".
Json supportMessageJson(qint64 id, const QString& role, const QString& content = QStringLiteral("你好"));
// A support conversation with the given messages.
Json supportConversationJson(qint64 id, const Json& messages, bool hasUnread = false);
// A conversation list entry.
Json supportSummaryJson(qint64 id, bool hasUnread = false);
// {"data": workspace} with the conversation (or null), the list and the active id.
Json supportWorkspaceAnswer(const Json& conversation, const Json& conversations = Json::array(),
                            qint64 activeId = 0, bool manager = false);
// A complete support ticket.
Json supportTicketJson(qint64 id, const QString& subject);
// A complete insights object whose summary has the given name, points and likes.
Json insightsJson(const QString& displayName, qint64 points, qint64 likes = 0);

} // namespace korvel::testing
