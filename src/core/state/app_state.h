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

#include <chrono>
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

    // ---- [chats] home snapshot upkeep, chat loading and paging, conversation management ----

    // ---- [account] account operations, settings and fonts, service routes, lifecycle ----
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

    // ---- [chats] ----

    // ---- [account] ----
    int failedPinAttempts_ = 0;
    bool pinAttemptWaiting_ = false;
    void maybeLockForResume();
    QCoro::Task<void> refreshStateAfterResume(Json session, AccountTicket ticket);
    // The session is gone: forget it and show the guest state, without a guest bootstrap.
    QCoro::Task<void> dropExpiredSession();

    // ---- [profile] ----

    // ---- [community] ----

    AppRepository* repository_;
    AppStateEnvironment environment_;
    bool disposed_ = false;
    quint64 accountEpoch_ = 0;
};

} // namespace korvel
