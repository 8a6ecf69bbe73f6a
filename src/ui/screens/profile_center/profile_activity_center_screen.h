#pragma once

// The promotion campaigns page ("推广活动"): the current campaign, a promotion text the
// service writes for a chosen platform, the submission of a published post's link for
// review, and the user's participations with their review progress and reward claims.

#include "async/task_scope.h"
#include "models/payment.h"

#include <QCoro/QCoroTask>

#include <QPointer>
#include <QWidget>

#include <optional>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace korvel {

struct AppContext;

// "\r\n" and a literal backslash-n become line breaks, full-width bars "|", no-break spaces plain ones.
QString normalizeCampaignDescription(const QString& text);
// The first http or https link in the text (a full-width space ends it); "" when none.
QString extractSubmissionUrl(const QString& text);
// Whole days left, rounded up: "1天" for 1 s and for 86 400 s, "2天" for 86 401 s.
QString formatCountdownDuration(qint64 seconds);
// Whether a card shows the first-stage and the second-stage reward lines.
bool showsPrimaryReward(const ActivityParticipation& participation);
bool showsSecondaryReward(const ActivityParticipation& participation);

class ProfileActivityCenterScreen : public QWidget {
    Q_OBJECT
public:
    explicit ProfileActivityCenterScreen(AppContext& context, QWidget* parent = nullptr);

    std::optional<qint64> selectedCampaignId() const { return selectedCampaignId_; }
    std::optional<qint64> selectedPlatformId() const { return selectedPlatformId_; }
    bool isSubmitting() const { return submitting_; }
    QPlainTextEdit* copyField() const { return copyField_; }
    QPlainTextEdit* submissionField() const { return submissionField_; }
    QPushButton* generateButton() const { return generate_; }
    QPushButton* submitButton() const { return submit_; }
    QPushButton* copyButton() const { return copy_; }
    QPushButton* pasteButton() const { return paste_; }
    QComboBox* copyPlatforms() const { return copyPlatforms_; }
    QComboBox* submitPlatforms() const { return submitPlatforms_; }
    QLabel* copyHint() const { return copyHint_; }

    QCoro::Task<void> generatePromotionCopy();
    QCoro::Task<void> copyPromotionContent();
    void pasteSubmissionContent();
    QCoro::Task<void> submit();
    QCoro::Task<void> claim(qint64 participationId, bool secondStage);

private:
    void refresh();
    // The controls that follow the typed texts and the flags.
    void refreshControls();
    void rebuildHero(const std::optional<ActivityCampaign>& campaign);
    void rebuildParticipations(const QList<ActivityParticipation>& participations);
    void fillPlatforms(QComboBox* box, const QList<ActivityPlatform>& platforms, std::optional<qint64> shown);
    std::optional<ActivityCampaign> shownCampaign() const;
    std::optional<ActivityPlatform> shownPlatform() const;
    QCoro::Task<void> start();

    AppContext& context_;
    std::optional<qint64> selectedCampaignId_;
    std::optional<qint64> selectedPlatformId_;
    bool submitting_ = false;
    std::optional<qint64> claimingPrimaryId_;
    std::optional<qint64> claimingSecondaryId_;

    QWidget* loading_ = nullptr;
    QWidget* sections_ = nullptr;
    QVBoxLayout* heroSlot_ = nullptr;
    QVBoxLayout* participationSlot_ = nullptr;
    QLabel* copyHint_ = nullptr;
    QComboBox* copyPlatforms_ = nullptr;
    QComboBox* submitPlatforms_ = nullptr;
    QPlainTextEdit* copyField_ = nullptr;
    QPlainTextEdit* submissionField_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* paste_ = nullptr;
    QPushButton* generate_ = nullptr;
    QPushButton* submit_ = nullptr;
    // The page's loads and text generation: closing the page aborts them.
    TaskScope scope_;
};

} // namespace korvel
