#pragma once

// The client's one store of application state: session and account, start-up and lock
// flags, the root tab, the home catalogue, every open conversation's messages and reply
// state, suggestions, device settings, fonts, service routes, the community list, the
// profile centre, payments and support chat.
//
// Screens read the public fields directly and re-read what they show when `changed()`
// fires; only the store's own operations write them. Published lists and records are
// replaced, never changed in place. While a reply streams, `conversationMessagesChanged`
// names the one conversation whose messages moved, just before the `changed()` that
// carries the same publication.
//
// The operations are member functions, implemented by area in the app_state_*.cpp files
// of this folder (bootstrap, lifecycle, chat, profile_support, support_helpers, reply_run).

#include "models/account.h"
#include "models/ai_catalog.h"
#include "models/app_notification.h"
#include "models/avatar_preset.h"
#include "models/character.h"
#include "models/chat_conversation.h"
#include "models/chat_message.h"
#include "models/conversation_settings.h"
#include "models/device_settings.h"
#include "models/home_snapshot.h"
#include "models/payment.h"
#include "models/profile_center.h"
#include "models/profile_summary.h"
#include "models/prompt_preset.h"
#include "models/register_flow.h"
#include "models/service_config.h"
#include "models/support_conversation.h"
#include "models/support_ticket.h"
#include "repositories/fetch_result.h"
#include "state/chat_reply_run.h"
#include "state/state_environment.h"
#include "utils/json.h"

#include <QCoro/QCoroTask>

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <exception>
#include <memory>
#include <optional>

class QTimer;

namespace korvel {

class AppRepository;

class AppState : public QObject {
    Q_OBJECT
public:
    // The repository outlives the store.
    AppState(AppRepository* repository, AppStateEnvironment environment, QObject* parent = nullptr);
    ~AppState() override;

    AppRepository* repository() const { return repository_; }
    const AppStateEnvironment& environment() const { return environment_; }

    // ---- session and user ----
    std::optional<AppUser> currentUser;
    std::optional<UserSettings> userSettings;
    std::optional<ProfileSummary> profileSummary;
    int profileRevision = 0;
    QList<AvatarPresetOption> avatarPresets = defaultAvatarPresets();
    RegisterFlowConfig registerFlowConfig = RegisterFlowConfig::defaultValue();
    SystemMetaConfig systemMetaConfig = SystemMetaConfig::defaultValue();
    QList<AppNotification> notifications;

    // ---- start-up and locks ----
    int bootstrapGeneration = 0;
    bool isBootstrapping = true;
    bool isRefreshingAfterResume = false;
    bool conversationsSynced = false;
    bool isPrivacyLocked = false;
    std::optional<QDateTime> backgroundedAt;
    std::optional<AppVersionUpdate> pendingAppUpdate;
    bool isCheckingAppVersion = false;

    // ---- tabs ----
    int currentTab = 1; // 0 "角色", 1 "聊天", 2 "社区", 3 "我的"
    QSet<QString> selectedHomeCategories;
    // Empty means every category.
    const QSet<QString>& selectedCategories() const { return selectedHomeCategories; }

    // ---- home and characters ----
    std::optional<HomeSnapshot> homeSnapshot;
    QList<Character> characters;
    QList<Character> myCharacters;
    std::optional<QString> myCharactersError;
    bool isLoadingMyCharacters = false;
    QList<AiModelOption> aiModels;
    QList<PromptPreset> promptPresets;

    // ---- chat maps, keyed by conversation id; the containers are never replaced ----
    std::optional<qint64> activeConversationId;
    QHash<qint64, QList<ChatMessage>> chatMessages;
    QHash<qint64, bool> chatLoading;
    QHash<qint64, bool> chatOlderLoading;
    QSet<qint64> chatHasOlder;
    QHash<qint64, bool> chatSending;
    QHash<qint64, std::shared_ptr<ChatReplyRun>> activeReplyRuns;
    QHash<qint64, ConversationSettings> conversationSettings;
    QHash<qint64, int> conversationSettingsRevisions;
    QHash<qint64, Json> aiExecutionMeta;
    QSet<qint64> pinnedConversationIds;
    QMap<qint64, QString> syncTimestamps;

    // ---- suggestions ----
    QHash<qint64, QStringList> chatSuggestions;
    QHash<qint64, bool> chatSuggestionsLoading;
    QHash<qint64, Json> suggestionMeta;

    // ---- device settings, fonts and service routes ----
    LocalBackgroundSettings backgroundSettings = LocalBackgroundSettings::defaultValue();
    LocalDisplaySettings displaySettings = LocalDisplaySettings::defaultValue();
    LocalPrivacySettings privacySettings = LocalPrivacySettings::defaultValue();
    QString preferredFontKey = QStringLiteral("system");
    QString fontDownloadKey;
    double fontDownloadProgress = 0.0;
    ApiConnectionSettings apiConnectionSettings = ApiConnectionSettings::defaultValue();
    QString activeApiBaseUrl;
    QList<ApiRouteStatus> apiRouteStatuses;

    // ---- community ----
    QList<Character> communityCharacters;
    QList<Json> communityFilterEntries;
    int communityPage = 1;
    bool communityHasMore = true;
    bool communityLoading = false;
    bool communityFiltersLoaded = false;
    bool communityPostsLoaded = false;
    QString communityQuery;
    QString communitySort = QStringLiteral("latest");
    QSet<QString> communityCategories;
    QSet<QString> communityTags;
    int communityListGeneration = 0;
    int communityRefreshToken = 0;

    // ---- profile centre, payments, support and counters ----
    QList<ProfileCenter> profileCenters;
    std::optional<ProfileInsights> profileInsights;
    bool isLoadingProfileInsights = false;
    std::optional<ActivityCenterSnapshot> activityCenter;
    bool isLoadingActivityCenter = false;
    bool isGeneratingPromotionCopy = false;
    QList<PaymentChannelOption> paymentChannels;
    std::optional<PaymentOrderSnapshot> lastPaymentOrder;
    std::optional<SupportChatWorkspace> supportWorkspace;
    std::optional<SupportConversation> supportConversation;
    QList<SupportConversationSummary> supportConversations;
    std::optional<SupportConversationAccount> supportAccount;
    qint64 activeSupportConversationId = 0;
    QList<SupportTicket> supportTickets;
    bool isLoadingSupportConversation = false;
    bool isLoadingSupportTickets = false;
    QPointer<QTimer> supportPollTimer; // none when not polling
    int userSettingsRevision = 0;

    // ---- end of the instance ----
    // Stops the support poll and every reply run, then releases the listeners: no
    // notification follows and no waiting operation applies anything afterwards.
    void dispose();
    bool isDisposed() const { return disposed_; }

    // ---- per-conversation accessors (app_state_chat.cpp) ----
    // The held list, or a new empty one (nothing is stored).
    QList<ChatMessage> messagesFor(qint64 conversationId) const;
    bool chatSendingFor(qint64 conversationId) const;
    bool chatLoadingFor(qint64 conversationId) const;
    bool chatOlderLoadingFor(qint64 conversationId) const;
    bool chatHasMoreOlderMessages(qint64 conversationId) const;
    // The loaded settings, else the character's defaults computed anew.
    ConversationSettings conversationSettingsFor(const Character& character, qint64 conversationId) const;
    std::optional<ConversationSettings> conversationSettingsOrNull(qint64 conversationId) const;
    // The character's default conversation, created in the local catalogue when missing.
    QCoro::Task<ChatConversation> ensureResolvedConversation(Character character);

    // ---- start-up (app_state_lifecycle.cpp, app_state_bootstrap.cpp) ----
    // Loads the device settings, connects, restores the session and bootstraps the
    // signed-in or the guest state, then applies the launch lock.
    QCoro::Task<void> initialize();

    // Asks the service whether a newer build exists; sets pendingAppUpdate when one does.
    QCoro::Task<void> checkAppVersion();

    // ---- session context and profile overview ----
    QCoro::Task<void> refreshProfileOverview();
    QCoro::Task<void> refreshProfileOverviewSilently();
    void stopSupportConversationPolling() { stopSupportPolling(); }
    // Every community slice back to its initial value; the caller notifies.
    void resetCommunityState();

    // ---- recent chats upkeep (app_state_support_helpers.cpp) ----
    // The snapshot with its recent chats ordered pinned first; rebuilds pinnedConversationIds.
    HomeSnapshot withOrderedRecentChats(const HomeSnapshot& snapshot);
    // The snapshot with every recent chat's title filled in.
    HomeSnapshot withResolvedRecentChatTitles(const HomeSnapshot& snapshot) const;
    // Fetches the home snapshot (signed in only), orders it and notifies; failures are
    // dropped, and a stand-in answer never replaces a snapshot the store already holds.
    QCoro::Task<void> refreshHomeSnapshot();

    // ==== areas still growing; each adds its declarations right below its own line ====
    // ---- [send] sending, reply runs, humanized emission and turn edits ----
    // Sends the user's text (used unchanged) to the character and runs the reply: the
    // message and the reply appear at once, the reply grows while it streams (or shows
    // in timed segments in humanized mode), and the finished conversation is stored on
    // the device and in the cloud. Completes when the reply run and its side effects
    // have ended, or at once when the run was abandoned. Only a failure to store a
    // failure reply reaches the caller; every other failure ends as a failure reply.
    QCoro::Task<void> sendMessage(Character character, qint64 conversationId, QString text,
                                  std::optional<ChatMessageQuote> quote = std::nullopt);

    // Turn edits. A turn is a user message and what follows it up to the next user
    // message. Edit, regenerate and revoke ignore unknown messages and replies to a
    // hidden prompt. Stored messages older than the loaded window are kept whenever a
    // conversation is stored as a whole.
    // Replaces the turn's user text and asks for a new reply in place of the old one.
    QCoro::Task<void> editTurnAndRegenerate(Character character, qint64 conversationId, QString userMessageId,
                                            QString newText);
    // Asks the turn's question again; the earlier replies stay as alternatives.
    QCoro::Task<void> regenerateTurnReply(Character character, qint64 conversationId, QString messageId);
    // Removes the whole turn of the message (stopping its reply if it is the one running).
    QCoro::Task<void> removeTurnForMessage(Character character, qint64 conversationId, QString messageId);
    // Removes the messages; the conversation is deleted when nothing is left.
    QCoro::Task<void> deleteMessagesForCharacter(Character character, qint64 conversationId, QStringList messageIds);
    // Shows another alternative of a reply (kept in memory until the conversation is next stored).
    QCoro::Task<void> selectAssistantAlternative(qint64 conversationId, QString messageId, qint64 index);
    // Stops the conversation's running reply; nothing when none runs.
    void stopChatStreaming(qint64 conversationId);
    // Asks the character to go on without a visible user message.
    QCoro::Task<void> sendEphemeralAssistantPrompt(Character character, qint64 conversationId);

    // ---- [chats] home snapshot upkeep, chat loading and paging, conversation management ----

    // ---- [account] account operations, settings and fonts, service routes, lifecycle ----

    // ---- [profile] support chat and tickets, profile and activity centres, payments ----

    // ---- [community] memories, suggestions, comments and likes, community, catalogue ----

signals:
    // The store changed; read again what you show.
    void changed();
    // The messages of one conversation were published.
    void conversationMessagesChanged(qint64 conversationId);

private:
    // The account a waiting operation started under. Answers that arrive after the
    // account changed (sign-in, sign-out, a newer bootstrap) are dropped, and local
    // writes are made only while the local store is still on the starting account.
    struct AccountTicket {
        quint64 epoch = 0;
        std::optional<qint64> storeAccount;
    };
    AccountTicket accountTicket() const;
    bool isCurrentAccount(const AccountTicket& ticket) const;
    // Current, and the local store still writes under the ticket's account.
    bool canWriteFor(const AccountTicket& ticket) const;
    // Starts a new account epoch: every operation started before is stale.
    void beginAccountChange() { ++accountEpoch_; }

    void notify();
    void notifyConversation(qint64 conversationId);

    // True when `self` is still alive and not disposed (checked after every wait).
    static bool alive(const QPointer<AppState>& self) { return self && !self->disposed_; }

private:
    friend class AppStateTestAccess;

    // ---- bootstrap (app_state_bootstrap.cpp) ----
    struct PrimaryBootstrapData {
        Json session;
        AiMetaCatalog aiCatalog;
        QList<AvatarPresetOption> avatarPresets;
        RegisterFlowConfig registerFlowConfig;
        HomeSnapshot homeSnapshot;
        QList<Character> characters;
        ProfileSummary profileSummary;
    };
    // The three ways of initialize's session restore: cached session, stored token, asking.
    QCoro::Task<void> restoreSession();
    QCoro::Task<void> bootstrapAppState();
    QCoro::Task<void> bootstrapAppStateSteps(int generation);
    QCoro::Task<void> bootstrapGuestState();
    void applyCachedHomeSnapshotIfAvailable();
    void applyPrimaryBootstrapData(const PrimaryBootstrapData& data);
    QCoro::Task<void> loadSecondaryBootstrapData(int generation);
    QList<qint64> startupConversationIds() const;
    void preloadStartupConversationMessagesFromCache();
    QCoro::Task<void> syncConversationsOnStartup(int generation);
    QList<qint64> staleConversationIds() const;
    void applyCurrentSyncTimestamps();
    void resetTransientState();
    void clearAuthenticatedState();
    static bool isUnauthorizedError(const std::exception_ptr& error);
    void applyPrivacyLockForStartup();
    // Drops the stored session and falls back to the guest state.
    QCoro::Task<void> fallBackToGuest();
    // Clears isBootstrapping with a notification when the generation is still current.
    void finishBootstrap(int generation);

    // ---- session context ----
    // Applies a session object; fails (after the fields set so far) on a bad user or settings.
    void applySessionContext(const Json& session);
    static std::optional<AppUser> userFromSessionValue(const Json& value);
    void syncCurrentUserFromProfile();
    QCoro::Task<void> refreshProfileOverviewWith(bool notifyAtEnd);
    void stopSupportPolling();
    // Device settings of the local store's current account.
    void readAccountDeviceSettings();

    // ---- service routes ----
    void loadApiConnectionSettings();
    void applyApiConnectionSettings();
    ApiConnectionSettings normalizedApiConnectionSettings(const ApiConnectionSettings& settings) const;
    QCoro::Task<void> warmupApiConnection();
    QCoro::Task<void> refreshApiRouteStatuses();

    // ---- recent chats and character lists (app_state_support_helpers.cpp); none notifies ----
    std::optional<QString> localConversationTitleOrNull(qint64 conversationId, const Character& character) const;
    // The title to show: the snapshot's entry, else the local catalogue, else the character's name.
    QString conversationTitleFor(qint64 conversationId, const Character& character) const;
    // Puts the conversation at the front of its group (pinned or not) with this last message,
    // and makes the same change to the cached snapshot in the background.
    void syncRecentChats(qint64 conversationId, const Character& character, const QString& title,
                         const ChatMessage& lastMessage);
    // Clears the recent chat's unread flag and stores the snapshot in the background.
    void markRecentChatUnread(qint64 conversationId);
    // The newest visible assistant message with a non-blank id.
    static std::optional<ChatMessage> latestAssistantMessage(const QList<ChatMessage>& messages);
    // Replaces the character in `characters`, `myCharacters` and the recent chats.
    void replaceCharacterEverywhere(const Character& character);
    static QList<Character> replaceCharacterInList(const QList<Character>& list, const Character& character);
    static QList<Character> upsertCharacterInList(const QList<Character>& list, const Character& character);

    // ---- reply runs (app_state_reply_run.cpp) ----
    void cancelActiveReplyRun(qint64 conversationId);
    void cancelAllActiveReplyRuns();

    // ==== private parts of the growing areas, each below its own line ====
    // ---- [send] ----
    // The optional arguments of the reply engine.
    struct ReplyOptions {
        // Every message of the reply is marked as the answer to a hidden prompt.
        bool ephemeralPrompt = false;
        // {"role", "content"} objects sent after the history.
        QList<Json> extraMessages = {};
        // Earlier versions of a regenerated reply; the new reply becomes the last one.
        QStringList priorAlternatives = {};
        // Stores the conversation as a whole instead of merging the reply in.
        bool replaceStoredMessages = false;
        // Stored messages older than the loaded window, kept in front of the list when
        // the conversation is stored as a whole.
        QList<ChatMessage> storedOlder = {};
    };
    struct ReplyEngine;
    struct ReplyAttempt;
    // Requests the reply to `history` and shows it in `visible` (which holds the
    // streaming placeholder in streamed mode); two attempts, then a failure reply.
    QCoro::Task<void> streamAssistantReply(Character character, qint64 conversationId, QString prompt,
                                           QList<ChatMessage> history, QList<ChatMessage> visible,
                                           ReplyOptions options);
    // True when the reply finished while the run stayed current; false when it was
    // cancelled or superseded. Fails with the request's, stream's or refusal's error
    // while the run is current.
    QCoro::Task<bool> runAssistantReplyAttempt(std::shared_ptr<ReplyEngine> engine);
    QCoro::Task<void> readReplyStream(std::shared_ptr<ReplyAttempt> attempt);
    QCoro::Task<void> emitHumanizedSegmentsFromFullReply(std::shared_ptr<ReplyAttempt> attempt, QString fullText);
    QCoro::Task<void> finishReplySuccess(std::shared_ptr<ReplyEngine> engine, ReplyOptions options);
    QCoro::Task<void> finishReplyFailure(std::shared_ptr<ReplyEngine> engine, std::exception_ptr error,
                                         ReplyOptions options);
    QCoro::Task<void> persistReply(std::shared_ptr<ReplyEngine> engine, const ReplyOptions& options);
    bool isReplyRunCurrent(const ReplyAttempt& attempt) const;
    void publishReply(ReplyAttempt& attempt, bool force);
    // `source` laid over the conversation's held list: the run's own messages come from
    // `source`, everything else (changes made while the run went on) from the held list.
    QList<ChatMessage> rebasedReplyList(ReplyEngine& engine, const QList<ChatMessage>& source) const;
    void storeReplyList(ReplyEngine& engine, const QList<ChatMessage>& source);
    // Stops the conversation's reply and removes its still-streaming messages; notifies.
    void interruptActiveReply(qint64 conversationId);
    static QString chatFailureMessage(const std::exception_ptr& error);
    static bool isRetryableReplyError(const std::exception_ptr& error);
    static bool isBlockedReplyContent(const QString& text);
    void incrementCharacterUsageEverywhere(qint64 characterId);
    QCoro::Task<void> extractMemoriesIfNeeded(Character character, QList<ChatMessage> messages);
    // `base`, "-", the clock's microseconds and `suffix`.
    QString newMessageId(qint64 base, const QString& suffix) const;
    // A streaming placeholder of the reply to come.
    ChatMessage newReplyPlaceholder(const Character& character, qint64 conversationId, const QString& suffix,
                                    bool ephemeralPrompt) const;

    // Turn edits (app_state_turns.cpp).
    struct ChatTurn {
        qsizetype userIndex = 0;
        std::optional<qsizetype> assistantIndex;
        qsizetype endIndex = 0;
    };
    static std::optional<ChatTurn> findChatTurn(const QList<ChatMessage>& messages, const QString& messageId);
    bool turnContainsActiveReply(qint64 conversationId, const QList<ChatMessage>& messages, const ChatTurn& turn) const;
    bool deletedMessagesContainActiveTurn(qint64 conversationId, const QList<ChatMessage>& messages,
                                          const QSet<QString>& messageIds) const;
    // Holds `messages` as the conversation and stores `storedOlder` followed by them,
    // replacing what was stored; deletes the conversation when both are empty.
    QCoro::Task<void> replaceConversationMessages(Character character, qint64 conversationId,
                                                  QList<ChatMessage> messages, QList<ChatMessage> storedOlder);
    // Stops the conversation's reply, drops everything held for it (its recent chat
    // included), deletes it on the device and in the cloud, and notifies.
    QCoro::Task<void> deleteEmptiedConversation(qint64 conversationId);
    // The stored messages that are older than the loaded `window` and not in it.
    QList<ChatMessage> storedMessagesOlderThan(qint64 conversationId, const QList<ChatMessage>& window) const;

    // ---- [chats] ----

    // ---- [account] ----

    // ---- [profile] ----

    // ---- [community] ----

    AppRepository* repository_;
    AppStateEnvironment environment_;
    bool disposed_ = false;
    quint64 accountEpoch_ = 0;
};

} // namespace korvel
