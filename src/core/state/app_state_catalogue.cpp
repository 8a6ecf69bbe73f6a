// Loading on demand: a character's full details, the AI models, the user's own
// characters and the prompt presets of the character editors.

#include "state/app_state.h"

#include "repositories/app_repository.h"
#include "repositories/app_repository_content.h"

namespace korvel {

namespace {

QString errorText(const std::exception& error)
{
    if (const auto* apiError = dynamic_cast<const ApiError*>(&error))
        return apiError->message();
    return QString::fromUtf8(error.what());
}

} // namespace

QCoro::Task<void> AppState::refreshAiMeta()
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    auto fetching = repository_->fetchAiMeta();
    auto catalogue = co_await fetching;
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    // A failed request keeps the models already known instead of emptying the list.
    if (!catalogue.fromFallback)
        aiModels = catalogue.value.models;
    notify();
}

QCoro::Task<void> AppState::loadMyCharacters(bool force)
{
    if (isLoadingMyCharacters)
        co_return;
    if (!force && !myCharacters.isEmpty())
        co_return;
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    const int run = ++myCharactersLoadRun_;
    isLoadingMyCharacters = true;
    myCharactersError.reset();
    notify();

    std::optional<QList<Character>> loaded;
    std::optional<QString> failure;
    try {
        auto fetching = repository_->content().fetchMyCharacters();
        loaded = co_await fetching;
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    if (!alive(self) || run != myCharactersLoadRun_ || !isLoadingMyCharacters)
        co_return;
    // An answer for an account that is no longer shown is dropped; the flag this load
    // set is cleared all the same.
    if (isCurrentAccount(ticket)) {
        if (loaded)
            myCharacters = *loaded;
        else
            myCharactersError = failure;
    }
    isLoadingMyCharacters = false;
    notify();
}

QCoro::Task<void> AppState::loadPromptPresets()
{
    if (!promptPresets.isEmpty())
        co_return;
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    auto fetching = repository_->fetchPromptPresets();
    auto presets = co_await fetching;
    // A failed request stays silent: the list stays empty and the next call asks again.
    if (!alive(self) || !isCurrentAccount(ticket) || presets.fromFallback)
        co_return;
    promptPresets = presets.value;
    notify();
}

} // namespace korvel
