#pragma once

// The model page "模型管理": which AI model the account uses (a cloud setting; none
// means the platform's default), chosen from the service's catalogue, narrowed by
// provider chips. The catalogue is refreshed each time the page opens.

#include "async/task_scope.h"
#include "models/ai_catalog.h"
#include "screens/profile/profile_page_parts.h"

#include <QCoro/QCoroTask>

#include <QList>

class QAbstractButton;

namespace korvel {

struct AppContext;
struct UserSettings;

struct ProviderGroup {
    qint64 providerId = 0;
    QString label;
    bool operator==(const ProviderGroup&) const = default;
};

// The model the header names: the set one, else the catalogue's default, else the first.
std::optional<AiModelOption> selectedModel(const std::optional<UserSettings>& settings, const QList<AiModelOption>& models);
// One group per provider, in the order of its first model; labelled with the provider
// name as sent when it is not blank, else with the provider key.
QList<ProviderGroup> providerGroups(const QList<AiModelOption>& models);

class ModelManagementScreen : public pages::SettingsPage {
    Q_OBJECT
public:
    explicit ModelManagementScreen(AppContext& context, QWidget* parent = nullptr);
    ~ModelManagementScreen() override;

    bool isSaving() const { return saving_; }
    QString headerText() const;
    // The choice cards as shown: "default" first, then "model-<id>" in order.
    QList<QAbstractButton*> choiceCards() const;
    QAbstractButton* choiceCard(const QString& name) const;
    bool isCardSelected(QAbstractButton* card) const;
    // How far the card shows its selected look (0 to 1), and its opacity: both move
    // over a short animation when the choice or the saving state changes.
    double cardSelection(QAbstractButton* card) const;
    double cardOpacity(QAbstractButton* card) const;
    // The provider chips: "全部" first.
    QList<QAbstractButton*> providerChips() const;
    bool isChipSelected(QAbstractButton* chip) const;
    bool showsEmptyCatalogue() const;

    QCoro::Task<void> saveSelection(std::optional<qint64> modelId);
    void setProviderFilter(std::optional<qint64> providerId);

private:
    void rebuild();

    bool saving_ = false;
    std::optional<qint64> providerFilter_;
    QWidget* body_ = nullptr;
    QList<QAbstractButton*> cards_;
    QList<QAbstractButton*> chips_;
    QWidget* empty_ = nullptr;
    class QLabel* header_ = nullptr;
    // The page's catalogue refresh: closing the page aborts it.
    TaskScope scope_;
};

} // namespace korvel
