#pragma once

// The client's one store of application state: session and account, start-up and lock
// flags, the root tab, the home catalogue, every open conversation's messages and reply
// state, suggestions, device settings, fonts, service routes, the community list, the
// profile centre, payments and support chat.
//
// Screens read the public fields directly and re-read what they show when `changed()`
// fires, or follow finer signals: one per area of fields, one per conversation record,
// and message events that name the messages of a conversation that moved (a streaming
// tick is one replaced message). Only the store's own operations write the fields.
// Published lists and records are replaced, never changed in place.
//
// The operations are member functions, implemented by area in the app_state_*.cpp files
// of this folder.

#include "models/account.h"
#include "models/ai_catalog.h"
#include "models/app_notification.h"
#include "models/avatar_preset.h"
#include "models/character.h"
#include "models/chat_conversation.h"
#include "models/chat_memory.h"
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
#include "repositories/app_repository_chat.h"
#include "repositories/fetch_result.h"
#include "state/chat_reply_run.h"
#include "state/conversation_chat.h"
#include "state/state_environment.h"
#include "utils/api_error.h"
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

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace korvel {

// A change of a conversation stored as a whole (edit, regenerate, revoke, delete) was
// not made: the older history at the service could not be read whole, and storing
// without it would delete it. The message is for the user.
class ConversationHistoryError : public ApiError {
public:
    using ApiError::ApiError;
};

// The service accepted a settings change, but the device failed to record that its
// settings now live in the service. `reason` is the local failure.
class SettingsMarkError : public std::exception {
public:
    explicit SettingsMarkError(std::exception_ptr reason) : reason_(std::move(reason)) {}
    const char* what() const noexcept override { return "settings saved, local mark failed"; }
    const std::exception_ptr& reason() const { return reason_; }

private:
    std::exception_ptr reason_;
};

class AppRepository;
struct MyCharacterInput;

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

    // ---- conversations ----
private:
    // One record per conversation the store holds state for (see ConversationChat).
    QHash<qint64, ConversationChat> chats_;

public:
    std::optional<qint64> activeConversationId;
    // Read-only views of the conversation records, one slice each, keyed by
    // conversation id. The store's operations change the records; a screen follows them
    // through the conversation and message signals below.
    const ConversationSliceView<QList<ChatMessage>> chatMessages{
        chats_, [](const ConversationChat& chat) { return chat.messages; }};
    const ConversationSliceView<bool> chatLoading{chats_, [](const ConversationChat& chat) {
                                                      return chat.loading ? std::optional(true) : std::nullopt;
                                                  }};
    const ConversationSliceView<bool> chatOlderLoading{chats_, [](const ConversationChat& chat) {
                                                           return chat.olderLoading ? std::optional(true) : std::nullopt;
                                                       }};
    const ConversationSliceView<bool> chatHasOlder{chats_, [](const ConversationChat& chat) {
                                                       return chat.hasOlder ? std::optional(true) : std::nullopt;
                                                   }};
    const ConversationSliceView<bool> chatSending{chats_, [](const ConversationChat& chat) {
                                                      return chat.sending ? std::optional(true) : std::nullopt;
                                                  }};
    const ConversationSliceView<std::shared_ptr<ChatReplyRun>> activeReplyRuns{
        chats_, [](const ConversationChat& chat) {
            return chat.replyRun ? std::optional(chat.replyRun) : std::nullopt;
        }};
    const ConversationSliceView<Json> aiExecutionMeta{
        chats_, [](const ConversationChat& chat) { return chat.aiExecutionMeta; }};
    const ConversationSliceView<QStringList> chatSuggestions{
        chats_, [](const ConversationChat& chat) { return chat.suggestions; }};
    const ConversationSliceView<bool> chatSuggestionsLoading{
        chats_, [](const ConversationChat& chat) {
            return chat.suggestionsLoading ? std::optional(true) : std::nullopt;
        }};
    const ConversationSliceView<Json> suggestionMeta{
        chats_, [](const ConversationChat& chat) { return chat.suggestionMeta; }};
    // Kept by conversation id apart from the records: settings outlive a cleared
    // history, and the sync markers mirror a stored file over every conversation.
    QHash<qint64, ConversationSettings> conversationSettings;
    QHash<qint64, int> conversationSettingsRevisions;
    QSet<qint64> pinnedConversationIds;
    QMap<qint64, QString> syncTimestamps;

    // The record of one conversation; none when the store holds nothing for it. The
    // pointer is valid until the store next changes.
    const ConversationChat* conversationChat(qint64 conversationId) const;
    // The conversations the store holds records for, ascending.
    QList<qint64> conversationChatIds() const;
    // The record of one conversation, created when missing. The store's operations
    // (and the set-up of tests) write through it; the change is announced with the next
    // notification.
    ConversationChat& mutableConversationChat(qint64 conversationId);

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
    // The last refresh of the first page failed: the list shown is an older one, and
    // paging stopped without the list having ended.
    bool communityRefreshFailed = false;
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
    // The support chat screen no longer wants the poll: stops it, and a start still
    // waiting for its first fetch does not start it afterwards.
    void stopSupportConversationPolling();
    // Every community slice back to its initial value; the caller notifies.
    void resetCommunityState();

    // ---- recent chats upkeep (app_state_recent_chats.cpp) ----
    // The snapshot with its recent chats ordered pinned first; rebuilds pinnedConversationIds.
    HomeSnapshot withOrderedRecentChats(const HomeSnapshot& snapshot);
    // The snapshot with every recent chat's title filled in.
    HomeSnapshot withResolvedRecentChatTitles(const HomeSnapshot& snapshot) const;
    // Fetches the home snapshot (signed in only), orders it and notifies; failures are
    // dropped, and a stand-in answer never replaces a snapshot the store already holds.
    QCoro::Task<void> refreshHomeSnapshot();

    // ---- sending, reply runs, humanized emission and turn edits ----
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
    // hidden prompt. Messages older than the loaded window, on the device and at the
    // service, are kept whenever a conversation is stored as a whole; when the service's
    // part cannot be read, these fail with a message for the user and change nothing.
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
    // Asks the character to go on without a visible user message. Completes when the
    // reply is done: with the failure text when it failed, none otherwise.
    QCoro::Task<std::optional<QString>> sendEphemeralAssistantPrompt(Character character, qint64 conversationId);

    // ---- chat loading and paging, conversation management, memories, suggestions, comments and likes ----
    // Chat loading (app_state_chat_loading.cpp). Shows the newest local messages at once,
    // then the service's newest page; marks the open conversation read.
    QCoro::Task<void> ensureChatLoaded(qint64 conversationId);
    // Merges the page before the oldest shown message; its request's failure is passed on.
    QCoro::Task<void> loadOlderChatMessages(qint64 conversationId);
    // Clears the recent chat's unread mark and tells the service the newest visible
    // reply was read. Never fails.
    QCoro::Task<void> markChatConversationRead(qint64 conversationId);

    // Conversation management (app_state_conversations.cpp).
    // Loads the device's settings once; later calls refresh settings that follow the
    // character's parameters. Does not wait.
    QCoro::Task<void> ensureConversationSettingsLoaded(Character character, qint64 conversationId);
    // Applied at once; rolled back when the device refuses them and no newer update started.
    QCoro::Task<void> updateConversationSettings(ConversationSettings settings);
    QCoro::Task<void> clearConversationHistory(Character character, qint64 conversationId);
    QCoro::Task<void> deleteConversation(qint64 conversationId);
    QCoro::Task<ChatConversation> renameConversation(ChatConversation conversation, QString title);
    void toggleConversationPinned(qint64 conversationId);
    bool isConversationPinned(qint64 conversationId) const;

    // Memories, reply suggestions, comments and likes (app_state_chat_extras.cpp).
    // The memory operations pass the repository's answers and failures on unchanged.
    QCoro::Task<ChatMemoryPage> fetchChatMemories(qint64 characterId, int page);
    // A new memory without `id`, else an update of that memory.
    QCoro::Task<ChatMemory> saveChatMemory(qint64 characterId, QString content, qint64 importance, bool isActive,
                                           QString type, std::optional<qint64> id = std::nullopt,
                                           QString sourceMessageId = {});
    QCoro::Task<void> deleteChatMemory(qint64 memoryId);
    // The service's draft for a finished message, with the messages up to it as context;
    // none when the message is not there (or still streaming).
    QCoro::Task<std::optional<ChatMemoryDraft>> suggestMemoryForMessage(Character character, qint64 conversationId,
                                                                        QString messageId);
    // True when suggestions were stored and there is at least one.
    QCoro::Task<bool> refreshSuggestions(Character character, qint64 conversationId, QString draft);
    void clearSuggestions(qint64 conversationId);
    QStringList suggestionsFor(qint64 conversationId) const;
    bool suggestionsLoadingFor(qint64 conversationId) const;
    // The trimmed "message" text of the last suggestion answer's meta, if any.
    std::optional<QString> suggestionNoticeFor(qint64 conversationId) const;
    // The same for the meta of the conversation's last reply.
    std::optional<QString> aiExecutionNoticeFor(qint64 conversationId) const;
    // A failure of the service changes nothing and reaches the caller.
    QCoro::Task<void> submitCharacterComment(Character character, QString text);
    QCoro::Task<void> deleteCharacterComment(Character character, CharacterComment comment);
    QCoro::Task<void> toggleCharacterLike(Character character);


    // ---- account operations, settings and fonts, service routes, lifecycle ----
    // Account operations (app_state_account.cpp). Sign-in, registration and sign-out
    // start a new account epoch and bootstrap generation: anything still waiting for the
    // previous account applies nothing.
    QCoro::Task<void> loginWithPassword(QString email, QString password);
    // Fails only when the registration itself or its session fails; once the account
    // exists, failing follow-up loads are dropped and the store ends signed in.
    QCoro::Task<void> registerWithPassword(int age, QString displayName, QString email, QString emailCode,
                                           QString gender, QString inviteCode, QString orientation,
                                           QString password, QString themeMode);
    QCoro::Task<Json> sendResetPasswordCode(QString email);
    QCoro::Task<void> resetPassword(QString code, QString confirmPassword, QString email, QString newPassword);
    QCoro::Task<void> changePassword(QString confirmPassword, QString currentPassword, QString newPassword);
    // Signs out locally even when the service cannot be reached (the store shows the
    // guest state), then fails with the service's error.
    QCoro::Task<void> logout();
    // A fresh session and the profile centres; does not notify.
    QCoro::Task<void> refreshSessionContext();
    QCoro::Task<void> refreshSystemMetaConfig();
    QCoro::Task<void> refreshRegisterFlowConfig();
    // Takes the hash of the typed PIN. After five wrong PINs in a row every further
    // attempt first waits pinAttemptDelay(), growing with each failure.
    QCoro::Task<bool> unlockWithPin(QString pinHash);
    int failedPinAttempts() const { return failedPinAttempts_; }
    // The pause the next unlock attempt makes before it compares; zero when none.
    std::chrono::milliseconds pinAttemptDelay() const;
    // An unlock attempt is waiting out its pause; further attempts answer false at once.
    bool isWaitingForPinAttempt() const { return pinAttemptWaiting_; }

    // App lifecycle (app_state_resume.cpp).
    // Notes when the window went to the background; no notification.
    void recordAppBackgrounded();
    // Re-locks the client after an absence as long as the session lifetime, then
    // refreshes the session, the profile overview, the home page and the conversations
    // changed elsewhere. One refresh at a time, none during a start-up; a session that
    // expired meanwhile turns the client into a guest.
    QCoro::Task<void> refreshAfterAppResume();
    // The root shell's tab (0 to 3); a change notifies and refreshes the home page.
    void setTab(int index);

    // Settings, fonts and device settings (app_state_settings.cpp). Each change shows at
    // once and is undone when saving fails (the error then passes on); only the newest
    // change of a kind applies its answer or rolls back.
    // When the service saved the settings but the device could not note that settings
    // now come from the service, the saved settings stay and SettingsMarkError passes on.
    QCoro::Task<void> updateSettings(UserSettings settings);
    // The theme switch: keeps the new value even when saving fails.
    QCoro::Task<void> updateThemeSettingsOptimistically(UserSettings settings);
    QCoro::Task<void> saveLocalDisplaySettings(LocalDisplaySettings settings);
    QCoro::Task<void> saveLocalBackgroundSettings(LocalBackgroundSettings settings);
    // Removing the launch PIN unlocks the client; setting one never locks it.
    QCoro::Task<void> saveLocalPrivacySettings(LocalPrivacySettings settings);
    // Loads the font (fontDownloadKey and fontDownloadProgress show the download), then
    // switches to it and stores the choice.
    QCoro::Task<void> savePreferredFontKey(QString key);
    // Clears the caches (the token, launch PIN and device settings stay) and starts again.
    QCoro::Task<void> clearApplicationCache();

    // Service routes (app_state_routes_choice.cpp).
    // Makes the route current and stores it as the preferred one; "线路不可用" for a URL
    // that is no route.
    QCoro::Task<void> selectApiRoute(QString url);
    // Applies, stores and probes new connection settings; restores the previous ones
    // when saving or probing fails.
    QCoro::Task<void> saveApiConnectionSettings(ApiConnectionSettings settings);

    // ---- support chat and tickets, profile and activity centres, payments ----
    // Support chat. The poll fetches the open conversation every 5 s while the support
    // chat screen shows it (see supportPollConditionHolds).
    QCoro::Task<void> openSupportConversation(std::optional<qint64> conversationId);
    // Does nothing while a load runs.
    QCoro::Task<void> loadSupportConversation(std::optional<qint64> conversationId = std::nullopt);
    // Fetches the user's conversation first when none is known, then polls.
    QCoro::Task<void> startSupportConversationPolling();
    // A poll tick is waiting for its answer (the next tick skips meanwhile).
    bool isSupportPollTickRunning() const { return supportPollRunningTick_ != 0; }
    // Sends to the given conversation, else to the active one.
    QCoro::Task<SupportChatWorkspace> sendSupportConversationMessage(QString content,
                                                                     std::optional<qint64> conversationId = std::nullopt,
                                                                     QString imageUrl = {});
    // An id below 1 deletes the user's own conversation.
    QCoro::Task<void> deleteSupportConversation(std::optional<qint64> conversationId = std::nullopt);
    // Clears the unread flag locally, then tells the service; never fails.
    QCoro::Task<void> markSupportConversationRead(qint64 conversationId);
    QCoro::Task<void> loadSupportTickets();
    QCoro::Task<void> createSupportTicket(QString category, QString contact, QString content, QString subject);
    // The answered ticket moves to the front of supportTickets.
    QCoro::Task<SupportTicket> sendSupportTicketReply(QString content, qint64 ticketId);

    // Profile centre and activity centre. A centre section loads what it shows when it
    // opens: "membership", "points" and "ambassador" the insights, "activity-center" the
    // activity centre, "support" the tickets and the support conversation; other keys
    // load nothing. Failures reach the caller.
    QCoro::Task<void> hydrateProfileCenter(QString centerKey);
    // Does nothing while a load runs.
    QCoro::Task<void> loadProfileInsights();
    QCoro::Task<void> loadActivityCenter();
    // A claim shows the returned summary at once, then refreshes the overview, the
    // activity centre and the insights.
    QCoro::Task<void> claimActivityPrimaryReward(qint64 participationId);
    QCoro::Task<void> claimActivitySecondaryReward(qint64 participationId);
    QCoro::Task<void> submitActivityParticipation(qint64 campaignId, qint64 platformId, QString submissionUrl);
    // The generated text, trimmed; "" when the service gives none.
    QCoro::Task<QString> generateActivityPromotionCopy(qint64 campaignId, qint64 platformId);
    // Local edits of the profile; saveProfile sends them. An absent age clears it.
    void updateProfile(std::optional<qint64> age, QString avatarBase64, QString avatarPreset, QString avatarUrl,
                       QString bio, QString displayName, QString gender, QString orientation);
    void updatePromotionCode(QString code);
    // Sends the edited summary (the user's own invite code only when asked), then
    // reloads the session, presets, centres, sign-up config, home and characters.
    QCoro::Task<void> saveProfile(bool includePromotionCode = false);

    // Payments, invite rewards and redeem codes. The service decides; the store shows
    // the account as the service then reports it.
    // Asks only while no channel is loaded.
    QCoro::Task<void> loadPaymentChannels();
    // A points order: `points` is sent as both the points and the recharge points awarded.
    QCoro::Task<PaymentOrderSnapshot> createRecharge(double amount, qint64 channelId, qint64 giftPoints, QString note,
                                                     qint64 points);
    QCoro::Task<PaymentOrderSnapshot> createMembershipRecharge(double amount, qint64 channelId, QString planKey);
    // The order as the service reports it now (none for an id below 1). A paid order
    // then refreshes the session, the notifications and the insights, one after another.
    QCoro::Task<std::optional<PaymentOrderSnapshot>> refreshPaymentOrderStatus(qint64 orderId);
    QCoro::Task<void> createPromotionReward(QString inviteCode);
    QCoro::Task<void> redeemCdk(QString code);


    // ---- community, my characters, catalogue loaders ----
    // Community list (app_state_community.cpp). Every refresh takes a new list generation;
    // a refresh or page load that finds its number replaced applies nothing.
    QCoro::Task<void> refreshCommunityCharacters(bool refreshFilters = false);
    // Appends the next page; does nothing while a load runs or when no page is left.
    // Completes with false when the page could not be fetched: the page number and
    // paging stay as they were, so the next call asks for the same page again.
    QCoro::Task<bool> loadMoreCommunityCharacters();
    QCoro::Task<void> updateCommunityQuery(QSet<QString> categories, QString query, QString sort,
                                           QSet<QString> tags);
    // The home filter: "全部" selects every category, any other text that one only.
    void updateCategory(const QString& category);
    QCoro::Task<void> ensureCommunityDataLoaded();
    QCoro::Task<void> ensureCommunityFiltersLoaded();
    QCoro::Task<void> ensureCommunityPostsLoaded(bool force = false);
    // The user's own characters; both keep every character list, the "characters"
    // profile centre and the community in step. Failures reach the caller unapplied.
    QCoro::Task<Character> saveMyCharacter(MyCharacterInput input, std::optional<qint64> characterId = std::nullopt);
    QCoro::Task<void> deleteMyCharacter(qint64 characterId);

    // Character details and catalogues (app_state_catalogue.cpp).
    // The full character, or none when the service says it does not exist.
    QCoro::Task<std::optional<Character>> fetchCharacter(qint64 characterId);
    QCoro::Task<void> refreshAiMeta();
    // Never fails: a failure is kept in myCharactersError.
    QCoro::Task<void> loadMyCharacters(bool force = false);
    QCoro::Task<void> loadPromptPresets();

signals:
    // Every notification of the store ends with changed(): read again what you show.
    // Before it come the finer signals of what changed since the previous notification,
    // in this order: the message events of each conversation whose list moved, then
    // conversationChanged of each conversation whose other state moved, then one signal
    // per area whose fields moved (the field lists are in app_state_publication.cpp).
    void changed();

    // Areas. Session and account: the user, profile summary, presets, sign-up and
    // platform configuration, notifications, start-up and lock flags, the tab and the
    // version check.
    void sessionChanged();
    // The home snapshot (recent chats), the catalogue, my characters, AI models, prompt
    // presets and the home categories.
    void homeChanged();
    // The conversation records except their messages, the active conversation,
    // conversation settings, pins and sync markers.
    void conversationsChanged();
    void communityChanged();
    // Cloud settings, device settings, fonts and service routes.
    void settingsChanged();
    // Profile centres, insights, activity centre, promotion copy and payments.
    void profileCentreChanged();
    void supportChanged();

    // One conversation's record changed apart from its messages.
    void conversationChanged(qint64 conversationId);

    // Message events of one conversation, applied in order they turn the list last
    // announced into the list held now (indexes are those of the list as the earlier
    // events left it). A streaming tick is one messageReplaced.
    // The list was replaced as a whole, appeared (first shown) or went away (deleted).
    void messagesReset(qint64 conversationId);
    // `count` messages were added at the end, from index `first`.
    void messagesAppended(qint64 conversationId, qsizetype first, qsizetype count);
    // The message at `index` changed (`messageId` is its id now).
    void messageReplaced(qint64 conversationId, qsizetype index, const QString& messageId);
    // `count` messages were removed from index `first`.
    void messagesRemoved(qint64 conversationId, qsizetype first, qsizetype count);
    // An older page of `count` messages was put in front of the list.
    void olderMessagesPrepended(qint64 conversationId, qsizetype count);

    // A conversation's messages could not be kept on the device (a full disk, a folder the
    // client may not write in); `message` is the sentence the user is told.
    void storeWriteFailed(qint64 conversationId, const QString& message);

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

    // Announces what changed since the previous notification, then emits changed().
    void notify();
    // What the last notification announced (kept to compare the next one against).
    struct Published;
    static std::shared_ptr<Published> publishedNow(const AppState& state);
    std::shared_ptr<Published> published_;
    // One finer signal waiting to be emitted.
    struct Announcement {
        enum class Kind { Reset, Appended, Replaced, Removed, Prepended, Conversation, Area };
        Kind kind = Kind::Reset;
        qint64 conversationId = 0;
        qsizetype first = 0;
        qsizetype count = 0;
        QString messageId;
        int area = 0;
    };
    // The finer signals since the last notification, queued in order and emitted from
    // the front, so a notification made by a listener lines up behind them.
    void queueAnnouncements();
    void queueMessageEvents(qint64 conversationId, const std::optional<QList<ChatMessage>>& before,
                            const std::optional<QList<ChatMessage>>& after);
    void deliverAnnouncements();
    QList<Announcement> announcements_;

    // Records: a new life number; drop a conversation's record; give it a new life
    // that holds only an empty message list (a cleared history).
    quint64 nextChatLife_ = 0;
    void dropConversationChat(qint64 conversationId);
    // What clearing or deleting a conversation changes in memory before its writes, so
    // that a refused write can put it back.
    struct ConversationRollback {
        std::optional<ConversationChat> chat;
        // The life of the emptied record that clearing put in; none when deleting.
        std::optional<quint64> replacementLife;
        std::optional<HomeSnapshot> homeBefore;
        std::optional<HomeSnapshot> homeSet;
        std::optional<ConversationSettings> settings;
        bool pinned = false;
    };
    ConversationRollback conversationRollbackPoint(qint64 conversationId) const;
    // Publishes and stores the changed home snapshot (when there is one), then runs the
    // device's step; a refusal of either puts the conversation back and reaches the
    // caller. Notifies at the end.
    QCoro::Task<void> storeConversationChange(qint64 conversationId, ConversationRollback rollback,
                                              std::optional<HomeSnapshot> next,
                                              std::function<QCoro::Task<void>()> deviceStep);
    void rollBackConversation(qint64 conversationId, const ConversationRollback& point, const AccountTicket& ticket);
    void resetConversationChat(qint64 conversationId);
    // The conversation's record still lives the life `life` (it was not cleared, deleted or reset).
    bool conversationChatLives(qint64 conversationId, quint64 life) const;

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
        std::optional<ProfileSummary> profileSummary; // none when the fetch fell back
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
    // refreshHomeSnapshot, completing with whether it applied an answer and notified.
    QCoro::Task<bool> refreshHomeSnapshotReporting();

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

    // ---- recent chats and character lists (app_state_recent_chats.cpp); none notifies ----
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

    // ---- sending and turn edits ----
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
    // Completes with the failure text when the reply failed (after the failure was shown
    // in the conversation); none when it finished or was interrupted.
    QCoro::Task<std::optional<QString>> streamAssistantReply(Character character, qint64 conversationId,
                                                             QString prompt, QList<ChatMessage> history,
                                                             QList<ChatMessage> visible, ReplyOptions options);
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
    // Stores every running reply's turn as its conversation shows it, the streaming reply
    // left out (a stopped reply's text goes); the runs themselves are left as they are.
    // Before the state ends or its account changes.
    void keepRunningTurns();
    // Stores the run's turn once (see ChatReplyRun::keepTurn).
    static void keepTurnOf(ChatReplyRun& run);
    void keepShownTurn(const std::shared_ptr<ReplyEngine>& engine);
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
    // The stored messages that are older than the loaded `window` and not in it.
    QList<ChatMessage> storedMessagesOlderThan(qint64 conversationId, const QList<ChatMessage>& window) const;
    // Every message older than the conversation's loaded ones that the device or (with a
    // stored session token) the service holds, oldest first, for the loaded messages as
    // they are when it completes. The service's part is read page by page; when it cannot
    // be read whole this fails before anything is changed (a replace with a part of it
    // would delete the rest). None when the state or the account went meanwhile.
    QCoro::Task<std::optional<QList<ChatMessage>>> readOlderHistory(qint64 conversationId);

    // ---- chat loading and conversations ----
    // Messages shown from the device, asked from the service, and the size of a full page.
    static constexpr int kChatPageSize = 10;
    // Messages of one conversation synchronised at start-up and on resume.
    static constexpr int kSyncedPageSize = 80;
    // Marks the conversation as having older messages when the device holds more than the
    // `shown` ones, or when `shown` fills a page of `fullPage` and the service may hold
    // more (a token is stored). Never clears the mark.
    void markOlderBehind(qint64 conversationId, qsizetype shown, qsizetype storedCount, int fullPage);
    // Settings that follow the character's parameters, rebuilt from the character; the
    // chosen model, humanized flag and look stay.
    static ConversationSettings refreshedConversationSettings(const ConversationSettings& settings,
                                                              const Character& character);

    // ---- account and settings ----
    int failedPinAttempts_ = 0;
    bool pinAttemptWaiting_ = false;
    void maybeLockForResume();
    QCoro::Task<void> refreshStateAfterResume(Json session, AccountTicket ticket);
    // The session is gone: forget it and show the guest state, without a guest bootstrap.
    QCoro::Task<void> dropExpiredSession();
    int displaySettingsRevision_ = 0;
    int backgroundSettingsRevision_ = 0;
    int privacySettingsRevision_ = 0;
    int fontRevision_ = 0;
    QCoro::Task<void> loadFontWithProgress(QString key, std::function<void(double)> onProgress);
    void takeDownFontIndicatorAfterAccountChange(int revision);

    // ---- support, profile and payments ----
    // The account the running poll belongs to; a tick under another account stops it.
    AccountTicket supportPollTicket;
    // The screen asked for the poll and has not stopped it since.
    bool supportPollWanted_ = false;
    // The tick waiting for its answer (0: none); a further tick meanwhile does nothing.
    // Stopping the poll forgets it, so a new poll never waits for an old answer.
    int supportPollRunningTick_ = 0;
    int supportPollTickSerial_ = 0;
    bool supportPollConditionHolds() const;
    void startSupportPolling();
    QCoro::Task<void> pollSupportConversationOnly();
    void applySupportChatWorkspace(const SupportChatWorkspace& workspace);
    void syncSupportConversationSummary(const std::optional<SupportConversation>& conversation);
    void markSupportConversationUnread(qint64 conversationId);
    static std::optional<SupportConversationMessage> latestIncomingSupportMessage(
        const QList<SupportConversationMessage>& messages, bool isSupportManager);

    // Takes the insights' summary as the profile (and the user's profile fields); no notification.
    void applyProfileInsightsSummary(const ProfileInsights& insights);
    QCoro::Task<void> claimActivityReward(qint64 participationId, bool primary);

    // Fresh insights, applied with their summary; a fallback answer changes nothing.
    QCoro::Task<void> refreshInsightsAfterPayment();
    // Shows the summary a reward request returned, then refreshes session and insights.
    QCoro::Task<void> applyRewardAnswer(QCoro::Task<ProfileSummary> request);


    // ---- community and catalogue ----
    QCoro::Task<void> refreshCommunityFilterEntries();
    // Counts the loads of myCharacters, so only the load that set the loading flag clears it.
    int myCharactersLoadRun_ = 0;

    AppRepository* repository_;
    AppStateEnvironment environment_;
    bool disposed_ = false;
    quint64 accountEpoch_ = 0;
};

} // namespace korvel
