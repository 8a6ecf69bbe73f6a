/*
 * Builds the promotion campaign page once and then keeps it in step with the activity snapshot
 * held in AppState. The constructor creates the fixed widgets, wires them, fills them with a first
 * refresh() and queues start(), which loads the snapshot. A change of the watched state, a
 * platform choice or a theme change leads back to refresh(), which settles the shown campaign and
 * platform, rebuilds the hero and the participation cards, and updates the controls. The user's
 * actions are coroutines that read their input before the first await. After an await they test a
 * QPointer before touching the page, because the widget may have been destroyed meanwhile.
 */
#include "screens/profile_center/profile_activity_center_screen.h"

#include "app/app_context.h"
#include "app/state_watch.h"
#include "async/spawn.h"
#include "screens/auth/auth_parts.h"
#include "message_views/markdown_message.h"
#include "screens/profile_center/profile_center_widgets.h"
#include "state/app_state.h"
#include "theme/app_icons.h"
#include "utils/copy_to_clipboard.h"
#include "utils/text_links.h"
#include "widgets/app_bar_back_button.h"
#include "widgets/app_snack_bar.h"
#include "widgets/flow_layout.h"
#include "widgets/panels.h"
#include "widgets/progress_ring.h"
#include "widgets/scroll_content.h"
#include "widgets/widget_helpers.h"

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>
#include <tuple>

namespace korvel {

namespace {

// Stages that let showsPrimaryReward() show the first-stage reward even when the primary review
// status is not "approved". The strings are compared exactly with currentStage.
const QStringList rewardStages{QStringLiteral("completed"), QStringLiteral("secondary_reward"),
                               QStringLiteral("secondary_failed"), QStringLiteral("countdown"),
                               QStringLiteral("secondary_review")};

QLabel* styled(const QString& text, const TextStyle& style, const QColor& color, QWidget* parent, int weight = 0)
{
    auto* label = plainLabel(text, parent);
    styleLabel(label, style, color, weight);
    return label;
}

// The colours are written into the style sheet text when the pill is made, so a theme change
// reaches it only because refresh() builds the hero and the cards anew.
QLabel* pill(const QString& text, QWidget* parent)
{
    const AppTheme& theme = themeOf(parent);
    const bool dark = theme.brightness == Brightness::dark;
    auto* label = plainLabel(text, parent, false);
    label->setObjectName(QStringLiteral("activity-pill"));
    const QColor fill = dark ? colorAt(Qt::white, 0.12) : colorAt(theme.scheme.surfaceContainerHigh, 0.92);
    const QColor border = dark ? colorAt(Qt::white, 0.18) : colorAt(theme.scheme.outline, 0.24);
    label->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 14px; color: %3;"
                                        " padding: 4px 12px; font-weight: 600; }")
                             .arg(rgba(fill), rgba(border), rgba(dark ? QColor(Qt::white) : theme.scheme.onSurface)));
    return label;
}

// The tint is the same in dark and light themes, and the sheet leaves the text colour unset.
QLabel* statusChip(const QString& text, QWidget* parent)
{
    auto* label = plainLabel(text, parent, false);
    label->setObjectName(QStringLiteral("status-chip"));
    label->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 12px; padding: 3px 10px; font-weight: 700; }")
                             .arg(rgba(colorAt(QColor(0xF4, 0xA5, 0x3A), 0.18))));
    return label;
}

QWidget* panel(QWidget* body, QWidget* parent)
{
    auto* glass = new GlassPanel(body, QMargins(18, 18, 18, 18), 24);
    // The panel gets its owner here, so it is deleted with the given parent even before a layout
    // takes it in.
    glass->setParent(parent);
    return glass;
}

} // namespace

QString normalizeCampaignDescription(const QString& text)
{
    if (text.isEmpty())
        return text;
    QString out = text;
    // Runs first so that a Windows line end becomes one break rather than a break with a stray
    // carriage return before it.
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // The pattern is two characters, a backslash and an "n", as found in text that was escaped
    // once too often; the real line feeds produced above don't match it.
    out.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
    // The result is rendered as Markdown, where only the ASCII bar separates table cells; with the
    // look-alike bars a table would stay plain text.
    out.replace(QChar(0xFF5C), u'|');
    out.replace(QChar(0xFE31), u'|');
    out.replace(QChar(0x00A0), u' ');
    return out;
}

// Serves as the test for a usable submission: refreshControls() enables the submit button by it
// and submit() checks it again. The link itself is not what gets sent, since submit() passes on
// the whole trimmed text.
QString extractSubmissionUrl(const QString& text)
{
    return firstTextLink(text);
}

QString formatCountdownDuration(qint64 seconds)
{
    // A countdown that has already run out counts as zero, so the result is "0天" and never a
    // negative number of days.
    const qint64 s = std::max<qint64>(seconds, 0);
    // Adding one second less than a day before the integer division rounds up: 90000 s gives
    // 176399 / 86400 = 2, while 0 s gives 86399 / 86400 = 0.
    return QString::number((s + 86399) / 86400) + QStringLiteral("天");
}

// Needs at least one point, and then either an approved first review or a stage from rewardStages.
// With 50 points and the stage "countdown" the line shows whatever the review status says; with 0
// points it stays hidden even when approved.
bool showsPrimaryReward(const ActivityParticipation& p)
{
    return p.primaryRewardPoints >= 1 &&
           (p.primaryReviewStatus == u"approved" || rewardStages.contains(p.currentStage));
}

// Unlike the first stage there is no fallback on the current stage: the second review must have
// been decided. A rejected review shows the line too, so 30 points with "rejected" are displayed,
// while 30 points with an undecided review are not.
bool showsSecondaryReward(const ActivityParticipation& p)
{
    return p.secondaryRewardPoints >= 1 &&
           (p.secondaryReviewStatus == u"approved" || p.secondaryReviewStatus == u"rejected");
}

ProfileActivityCenterScreen::ProfileActivityCenterScreen(AppContext& context, QWidget* parent)
    : QWidget(parent), context_(context)
{
    setObjectName(QStringLiteral("activity-center"));
    // Created without a parent; placeOnBackdrop() below receives it together with this widget once
    // its content is complete.
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new QWidget(page);
    bar->setFixedHeight(56);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 0, 16, 0);
    barRow->addWidget(buildTransparentAppBarBackButton(bar));
    auto* title = plainLabel(QStringLiteral("推广活动"), bar, false);
    const AppTheme& theme = themeOf(this);
    styleLabel(title, theme.appBarTitle, textOf(theme));
    barRow->addWidget(title, 1);
    column->addWidget(bar);

    auto* scroll = transparentScrollArea(page);
    auto* content = new QWidget;
    content->setAttribute(Qt::WA_TranslucentBackground);
    auto* contentColumn = new QVBoxLayout(content);
    contentColumn->setContentsMargins(16, 18, 16, 24);
    contentColumn->setSpacing(14);
    loading_ = centre::loadingRing(content);
    contentColumn->addWidget(loading_);
    // The hero, both panels and the participations share this one container, so refresh() can swap
    // them all for the loading ring with a single visibility call.
    sections_ = new QWidget(content);
    auto* sectionColumn = new QVBoxLayout(sections_);
    sectionColumn->setContentsMargins(0, 0, 0, 0);
    sectionColumn->setSpacing(14);
    // An empty layout that holds the hero's place above the copy panel. rebuildHero() replaces
    // only its content, so the order of the sections survives each rebuild; participationSlot_
    // works the same way at the bottom.
    heroSlot_ = new QVBoxLayout;
    heroSlot_->setContentsMargins(0, 0, 0, 0);
    sectionColumn->addLayout(heroSlot_);

    // The promotion copy panel.
    auto* copyBody = new QWidget;
    auto* copyColumn = new QVBoxLayout(copyBody);
    copyColumn->setContentsMargins(0, 0, 0, 0);
    copyColumn->setSpacing(10);
    QLabel* copyHeading = styled(QStringLiteral("AI 生成推广文案"), theme.textTheme.titleMedium, textOf(theme), copyBody);
    copyColumn->addWidget(copyHeading);
    copyHint_ = styled(QString(), theme.textTheme.bodyMedium, mutedOf(theme), copyBody);
    copyHint_->setObjectName(QStringLiteral("copy-hint"));
    copyColumn->addWidget(copyHint_);
    copyColumn->addWidget(plainLabel(QStringLiteral("选择平台"), copyBody));
    copyPlatforms_ = new QComboBox(copyBody);
    copyPlatforms_->setObjectName(QStringLiteral("copy-platforms"));
    copyColumn->addWidget(copyPlatforms_);
    copyColumn->addWidget(plainLabel(QStringLiteral("推广文案"), copyBody));
    auto* copyRow = new QHBoxLayout;
    copyField_ = new QPlainTextEdit(copyBody);
    copyField_->setObjectName(QStringLiteral("copy-field"));
    // Line height of the copy field's font, also used for the submission field further down. At 20
    // px the copy field may be 96 to 116 px high and the submission field at most 76 px.
    const int line = copyField_->fontMetrics().lineSpacing();
    copyField_->setMinimumHeight(line * 4 + 16);
    copyField_->setMaximumHeight(line * 5 + 16);
    copyRow->addWidget(copyField_, 1);
    copy_ = new QPushButton(QStringLiteral("复制"), copyBody);
    copy_->setObjectName(QStringLiteral("copy-button"));
    copy_->setProperty("korvelVariant", QStringLiteral("text"));
    copy_->setIcon(AppIcons::icon(QStringLiteral("copy"), textOf(theme)));
    copyRow->addWidget(copy_, 0, Qt::AlignBottom);
    copyColumn->addLayout(copyRow);
    // Made without a text, as is the submit button: refreshControls() sets the label and the
    // enabled state of both from the busy flags.
    generate_ = new QPushButton(copyBody);
    generate_->setObjectName(QStringLiteral("generate-button"));
    generate_->setMinimumHeight(44);
    copyColumn->addWidget(generate_);
    sectionColumn->addWidget(panel(copyBody, sections_));

    // The submission panel.
    auto* submitBody = new QWidget;
    auto* submitColumn = new QVBoxLayout(submitBody);
    submitColumn->setContentsMargins(0, 0, 0, 0);
    submitColumn->setSpacing(10);
    QLabel* submitHeading =
        styled(QStringLiteral("发送图文/视频后提交链接"), theme.textTheme.titleMedium, textOf(theme), submitBody);
    submitColumn->addWidget(submitHeading);
    submitColumn->addWidget(plainLabel(QStringLiteral("选择平台"), submitBody));
    submitPlatforms_ = new QComboBox(submitBody);
    submitPlatforms_->setObjectName(QStringLiteral("submit-platforms"));
    submitColumn->addWidget(submitPlatforms_);
    submitColumn->addWidget(plainLabel(QStringLiteral("发布内容或链接"), submitBody));
    auto* submitRow = new QHBoxLayout;
    submissionField_ = new QPlainTextEdit(submitBody);
    submissionField_->setObjectName(QStringLiteral("submission-field"));
    submissionField_->setMaximumHeight(line * 3 + 16);
    submitRow->addWidget(submissionField_, 1);
    paste_ = new QPushButton(QStringLiteral("粘贴"), submitBody);
    paste_->setObjectName(QStringLiteral("paste-button"));
    paste_->setProperty("korvelVariant", QStringLiteral("text"));
    paste_->setIcon(AppIcons::icon(QStringLiteral("clipboard-paste"), textOf(theme)));
    submitRow->addWidget(paste_, 0, Qt::AlignBottom);
    submitColumn->addLayout(submitRow);
    submit_ = new QPushButton(submitBody);
    submit_->setObjectName(QStringLiteral("submit-button"));
    submit_->setMinimumHeight(44);
    submitColumn->addWidget(submit_);
    sectionColumn->addWidget(panel(submitBody, sections_));

    participationSlot_ = new QVBoxLayout;
    participationSlot_->setContentsMargins(0, 0, 0, 0);
    sectionColumn->addLayout(participationSlot_);
    contentColumn->addWidget(sections_);
    contentColumn->addStretch(1);
    setTransparentContent(scroll, content);
    column->addWidget(scroll, 1);

    centre::placeOnBackdrop(this, page, context_.appState ? context_.appState->backgroundSettings : LocalBackgroundSettings::defaultValue());
    // What was coloured while building takes the new theme's colours; the hero, the
    // controls and the participations are built again.
    followThemeChanges(this, [this, title, copyHeading, submitHeading] {
        // The title and the two headings are captured as pointers because no member keeps them;
        // the other recoloured widgets are reached through members.
        const AppTheme& now = themeOf(this);
        styleLabel(title, now.appBarTitle, textOf(now));
        styleLabel(copyHeading, now.textTheme.titleMedium, textOf(now));
        styleLabel(submitHeading, now.textTheme.titleMedium, textOf(now));
        styleLabel(copyHint_, now.textTheme.bodyMedium, mutedOf(now));
        copy_->setIcon(AppIcons::icon(QStringLiteral("copy"), textOf(now)));
        paste_->setIcon(AppIcons::icon(QStringLiteral("clipboard-paste"), textOf(now)));
        refresh();
    });

    const QPointer<ProfileActivityCenterScreen> self(this);
    // Makes the same handler for either platform box. Both write the one selectedPlatformId_, and
    // the refresh() that follows refills both boxes, so a choice in one also moves the other.
    const auto choose = [self](QComboBox* box) {
        return [self, box](int index) {
            if (!self || index < 0)
                return;
            // The item data is the platform id that fillPlatforms() stored with the name, so the
            // choice doesn't depend on the position in the list.
            self->selectedPlatformId_ = box->itemData(index).toLongLong();
            self->refresh();
        };
    };
    // activated is sent only for a choice made by the user. The refills done by refreshControls()
    // therefore can't come back here as a new selection.
    connect(copyPlatforms_, qOverload<int>(&QComboBox::activated), this, choose(copyPlatforms_));
    connect(submitPlatforms_, qOverload<int>(&QComboBox::activated), this, choose(submitPlatforms_));
    // Typing runs only refreshControls(), not refresh(), so the hero and the participation cards
    // are not rebuilt at each keystroke.
    connect(copyField_, &QPlainTextEdit::textChanged, this, &ProfileActivityCenterScreen::refreshControls);
    connect(submissionField_, &QPlainTextEdit::textChanged, this, &ProfileActivityCenterScreen::refreshControls);
    connect(copy_, &QPushButton::clicked, this, [self] {
        if (self)
            spawnDetached(self->copyPromotionContent(), "copying the promotion text");
    });
    connect(paste_, &QPushButton::clicked, this, &ProfileActivityCenterScreen::pasteSubmissionContent);
    connect(generate_, &QPushButton::clicked, this, [self] {
        if (self)
            self->scope_.spawn(self->generatePromotionCopy(), "generating a promotion text");
    });
    // A submission and a reward claim outlive the page: what the user sent is carried
    // out even when the page closes meanwhile.
    connect(submit_, &QPushButton::clicked, this, [self] {
        if (self)
            spawnDetached(self->submit(), "submitting a participation");
    });

    // The tuple holds the three state values that refresh() and its helpers read. If one of them
    // starts to depend on another value of AppState, that value has to be added here, or its
    // changes won't be shown.
    watchState(
        context_.appState, &AppState::profileCentreChanged, this,
        [](const AppState& s) {
            return std::make_tuple(s.activityCenter, s.isLoadingActivityCenter, s.isGeneratingPromotionCopy);
        },
        [this](const auto&) { refresh(); }, false);
    // Gives the labels, boxes and buttons their first content from whatever the state already
    // holds, before the load has begun.
    refresh();
    // The queued call starts the load from the event loop, after the constructor has returned. The
    // page may be gone by then, hence the check of self.
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self)
                self->scope_.spawn(self->start(), "loading the activity centre");
        },
        Qt::QueuedConnection);
}

// Returns nothing to the page: the loaded snapshot lands in AppState and reaches the widgets
// through the watch set up in the constructor.
QCoro::Task<void> ProfileActivityCenterScreen::start()
{
    // The task captures this pointer to the state rather than the widget, so the load itself
    // doesn't refer to the page.
    AppState* state = context_.appState;
    auto loading = scope_.run([state] { return state->loadActivityCenter(); });
    co_await loading;
}

// Finds the campaign with the stored id, and falls back to the first one when no id is stored or
// it is no longer listed: with 7 stored and campaigns 3 and 5 the result is 3. It returns a copy,
// so a coroutine may keep using it after the snapshot has been replaced.
std::optional<ActivityCampaign> ProfileActivityCenterScreen::shownCampaign() const
{
    const auto& snapshot = context_.appState->activityCenter;
    if (!snapshot || snapshot->campaigns.isEmpty())
        return std::nullopt;
    for (const ActivityCampaign& campaign : snapshot->campaigns)
        if (selectedCampaignId_ && campaign.id == *selectedCampaignId_)
            return campaign;
    return snapshot->campaigns.first();
}

// Looks only among the platforms of the shown campaign. An id left over from another campaign
// matches nothing there and yields the first platform, so the result is empty only when there is
// no campaign or it has no platforms.
std::optional<ActivityPlatform> ProfileActivityCenterScreen::shownPlatform() const
{
    const auto campaign = shownCampaign();
    if (!campaign || campaign->platforms.isEmpty())
        return std::nullopt;
    for (const ActivityPlatform& platform : campaign->platforms)
        if (selectedPlatformId_ && platform.id == *selectedPlatformId_)
            return platform;
    return campaign->platforms.first();
}

void ProfileActivityCenterScreen::fillPlatforms(QComboBox* box, const QList<ActivityPlatform>& platforms,
                                                std::optional<qint64> shown)
{
    // Clearing and refilling changes the current index several times; the blocker keeps those
    // steps from the box's listeners.
    const QSignalBlocker blocker(box);
    box->clear();
    for (const ActivityPlatform& platform : platforms)
        box->addItem(platform.name, platform.id);
    // An id that isn't in the list makes findData() return -1, which leaves the box without a
    // selection.
    if (shown)
        box->setCurrentIndex(box->findData(*shown));
}

// Brings the whole page in line with the state. It is cheap to reason about because it can be
// called at any time after construction: widgets with changing content are rebuilt, and the typed
// texts are left alone.
void ProfileActivityCenterScreen::refresh()
{
    const AppState* state = context_.appState;
    const auto campaign = shownCampaign();
    const auto platform = shownPlatform();
    // What the user sees is what generation and submission send: the stored ids follow
    // the shown campaign and platform.
    if (campaign)
        selectedCampaignId_ = campaign->id;
    // Without a shown platform the old id stays stored, so the choice takes effect again if a
    // later snapshot lists that platform.
    if (platform)
        selectedPlatformId_ = platform->id;

    // The ring replaces the sections only while there is nothing to show. A reload with a snapshot
    // at hand keeps the old content visible, and a load that ended without a snapshot shows the
    // sections with no hero.
    const bool loading = state->isLoadingActivityCenter && !state->activityCenter;
    loading_->setVisible(loading);
    sections_->setVisible(!loading);
    rebuildHero(campaign);
    refreshControls();
    rebuildParticipations(state->activityCenter ? state->activityCenter->participations
                                                : QList<ActivityParticipation>{});
}

// Also runs on every text change, so it must not set the text of either field: that would send
// textChanged and call it again. Placeholders and button states don't send that signal.
void ProfileActivityCenterScreen::refreshControls()
{
    const AppState* state = context_.appState;
    const auto campaign = shownCampaign();
    const auto platform = shownPlatform();

    const QList<ActivityPlatform> platforms = campaign ? campaign->platforms : QList<ActivityPlatform>{};
    // Both boxes get the same list and the same selection. No platform is passed only when the
    // list is empty, so a filled box has its shown platform selected.
    fillPlatforms(copyPlatforms_, platforms, platform ? std::optional(platform->id) : std::nullopt);
    fillPlatforms(submitPlatforms_, platforms, platform ? std::optional(platform->id) : std::nullopt);
    copyHint_->setText(platform ? QStringLiteral("将根据 ") + platform->name +
                                      QStringLiteral(" 平台和后台描述词生成可直接发布的推广文案")
                                : QStringLiteral("先选择下方平台，再生成适配该平台的推广文案"));
    copyField_->setPlaceholderText(campaign ? QStringLiteral("点击下方按钮生成推广文案")
                                            : QStringLiteral("请选择活动后生成推广文案"));
    // Uses the same trimmed test as copyPromotionContent(), so a field with nothing but spaces or
    // line breaks leaves the button disabled.
    copy_->setEnabled(!copyField_->toPlainText().trimmed().isEmpty());
    generate_->setText(state->isGeneratingPromotionCopy ? QStringLiteral("生成中...") : QStringLiteral("生成推广文案"));
    generate_->setEnabled(!state->isGeneratingPromotionCopy && campaign && platform);

    submissionField_->setPlaceholderText(campaign && !campaign->submissionHint.isEmpty()
                                             ? campaign->submissionHint
                                             : QStringLiteral("可粘贴带链接的整段内容，系统会自动识别链接"));
    // Only a link and the busy flag decide about the button; submit() itself checks for a campaign
    // and a platform and answers with a snack bar when one is missing.
    const bool hasLink = !extractSubmissionUrl(submissionField_->toPlainText().trimmed()).isEmpty();
    submit_->setText(submitting_ ? QStringLiteral("提交中...") : QStringLiteral("提交审核"));
    submit_->setEnabled(!submitting_ && hasLink);
}

void ProfileActivityCenterScreen::rebuildHero(const std::optional<ActivityCampaign>& campaign)
{
    // takeAt() hands the layout item to the caller, and deleting the item doesn't delete its
    // widget, so the two are disposed of separately. The widget is hidden at once because
    // deleteLater() waits for the event loop, and until then the old hero would still be drawn
    // beside the new one.
    while (QLayoutItem* item = heroSlot_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    if (!campaign)
        return;
    const AppTheme& theme = themeOf(sections_);
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("campaign-hero"));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* title = styled(campaign->title, theme.textTheme.titleLarge, textOf(theme), body);
    title->setObjectName(QStringLiteral("campaign-title"));
    column->addWidget(title);
    column->addWidget(styled(campaign->subtitle, theme.textTheme.bodyMedium, mutedOf(theme), body));
    // The row is created only when it has pills, otherwise the column would spend its spacing on
    // an empty widget.
    if (!campaign->platforms.isEmpty()) {
        auto* pills = new QWidget(body);
        auto* flow = new FlowLayout(pills, 8, 8);
        for (const ActivityPlatform& platform : campaign->platforms)
            flow->addWidget(pill(platform.name, pills));
        column->addWidget(pills);
    }
    auto* description = new MarkdownMessage(normalizeCampaignDescription(campaign->description), false, false,
                                            theme.textTheme.bodyMedium, {}, body);
    description->setObjectName(QStringLiteral("campaign-description"));
    column->addWidget(description);
    heroSlot_->addWidget(panel(body, sections_));
}

// Throws away all cards and builds them anew, so nothing may be kept in the card widgets. What
// must outlast a rebuild, such as a claim in progress, lives in members of the page.
void ProfileActivityCenterScreen::rebuildParticipations(const QList<ActivityParticipation>& participations)
{
    while (QLayoutItem* item = participationSlot_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            // Deferred deletion matters here: claim() calls refresh() before its first await, so
            // this can run while the claim button inside the card is still delivering its clicked
            // signal.
            widget->deleteLater();
        }
        delete item;
    }
    const AppTheme& theme = themeOf(sections_);
    auto* list = new QWidget(sections_);
    list->setObjectName(QStringLiteral("participations"));
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(styled(QStringLiteral("已参与活动"), theme.textTheme.titleMedium, textOf(theme), list));
    if (participations.isEmpty()) {
        // The label starts without a parent because it is the body handed to the panel.
        column->addWidget(panel(styled(QStringLiteral("当前还没有参与记录。"), theme.textTheme.bodyMedium, mutedOf(theme), nullptr),
                                list));
        participationSlot_->addWidget(list);
        return;
    }
    const QPointer<ProfileActivityCenterScreen> self(this);
    for (const ActivityParticipation& p : participations) {
        auto* body = new QWidget;
        body->setObjectName(QStringLiteral("participation-card"));
        body->setProperty("participationId", p.id);
        auto* card = new QVBoxLayout(body);
        card->setContentsMargins(0, 0, 0, 0);
        card->setSpacing(8);
        auto* head = new QHBoxLayout;
        head->addWidget(styled(p.campaignTitle, theme.textTheme.titleMedium, textOf(theme), body), 1);
        head->addWidget(statusChip(p.currentStatusLabel, body));
        card->addLayout(head);
        auto* pills = new QWidget(body);
        auto* flow = new FlowLayout(pills, 8, 8);
        flow->addWidget(pill(p.platformName, pills));
        flow->addWidget(pill(p.createdAt, pills));
        card->addWidget(pills);
        auto* link = styled(p.submissionUrl, theme.textTheme.bodyMedium, textOf(theme), body);
        link->setTextInteractionFlags(Qt::TextSelectableByMouse);
        card->addWidget(link);
        if (!p.failureReason.isEmpty()) {
            auto* failure = styled(QStringLiteral("失败原因：") + p.failureReason, theme.textTheme.bodyMedium,
                                   QColor(0xEF, 0x53, 0x50), body);
            failure->setObjectName(QStringLiteral("failure-reason"));
            card->addWidget(failure);
        }
        // The lines are collected first so that the reward row exists only if there is one. With
        // 100 approved first-stage points and an undecided second review the row holds a single
        // line.
        QStringList rewards;
        if (showsPrimaryReward(p))
            rewards << QStringLiteral("首轮奖励：%1 积分").arg(p.primaryRewardPoints);
        if (showsSecondaryReward(p))
            rewards << QStringLiteral("二轮奖励：%1 积分").arg(p.secondaryRewardPoints);
        if (!rewards.isEmpty()) {
            auto* rewardRow = new QWidget(body);
            auto* rewardFlow = new FlowLayout(rewardRow, 12, 6);
            for (const QString& reward : rewards) {
                auto* label = styled(reward, theme.textTheme.bodyMedium, textOf(theme), rewardRow, 700);
                label->setObjectName(QStringLiteral("reward-line"));
                label->setWordWrap(false);
                rewardFlow->addWidget(label);
            }
            card->addWidget(rewardRow);
        }
        // Both conditions are needed: a leftover of seconds in another stage shows no countdown,
        // and neither does the countdown stage once its time is used up.
        if (p.countdownRemainingSeconds > 0 && p.currentStage == u"countdown") {
            // A length below one day counts as missing and is drawn as seven boxes.
            const qint64 days = p.countdownDays < 1 ? 7 : p.countdownDays;
            // Keeps the ticks within the boxes: with a length of 0 and 9 completed days there are
            // 7 boxes and 7 ticks, and a negative count gives none.
            const qint64 done = std::clamp<qint64>(p.countdownCompletedDays, 0, days);
            auto* remaining = styled(QStringLiteral("进行中 剩余") + formatCountdownDuration(p.countdownRemainingSeconds),
                                     theme.textTheme.bodyMedium, textOf(theme), body);
            remaining->setObjectName(QStringLiteral("countdown-line"));
            card->addWidget(remaining);
            auto* boxes = new QWidget(body);
            auto* boxFlow = new FlowLayout(boxes, 8, 8);
            // Days are numbered from 1, and finished ones show a tick instead of their number: 5
            // days with 2 done read ✅ ✅ 3 4 5.
            for (qint64 i = 1; i <= days; ++i) {
                auto* box = plainLabel(i <= done ? QStringLiteral("✅") : QString::number(i), boxes, false);
                box->setObjectName(i <= done ? QStringLiteral("day-done") : QStringLiteral("day-open"));
                box->setFixedSize(36, 36);
                box->setAlignment(Qt::AlignCenter);
                box->setStyleSheet(QStringLiteral("QLabel { background: rgba(255,255,255,20); border: 1px solid rgba(255,255,255,46);"
                                                  " border-radius: 10px; font-weight: 700; }"));
                boxFlow->addWidget(box);
            }
            card->addWidget(boxes);
        }
        auto* buttons = new QHBoxLayout;
        // Captures the loop's locals by reference, which holds because it is called only within
        // the same pass of the loop.
        const auto claimButton = [&](bool second) {
            // An empty optional equals no id, so without a claim in progress the button is
            // enabled. The card being claimed gets its disabled button from here on each rebuild.
            const bool claiming = second ? claimingSecondaryId_ == p.id : claimingPrimaryId_ == p.id;
            auto* button = new QPushButton(claiming ? QStringLiteral("领取中...") : QStringLiteral("领取奖励"), body);
            button->setObjectName(second ? QStringLiteral("claim-secondary") : QStringLiteral("claim-primary"));
            button->setIcon(AppIcons::icon(QStringLiteral("gift"), Qt::white));
            button->setEnabled(!claiming);
            // The click comes long after the loop has ended, so the handler takes a copy of the id
            // instead of a reference to p.
            const qint64 id = p.id;
            connect(button, &QPushButton::clicked, this, [self, id, second] {
                if (self)
                    spawnDetached(self->claim(id, second), "claiming a reward");
            });
            buttons->addWidget(button, 1);
        };
        // The two flags are independent; when both are set, two buttons share the row in equal
        // widths, first stage on the left in a left-to-right layout.
        if (p.canClaimPrimary)
            claimButton(false);
        if (p.canClaimSecondary)
            claimButton(true);
        // With nothing to claim, a disabled button repeats the status label so that the card still
        // ends with a button row.
        if (!p.canClaimPrimary && !p.canClaimSecondary) {
            auto* status = new QPushButton(p.currentStatusLabel, body);
            status->setObjectName(QStringLiteral("status-button"));
            status->setProperty("korvelVariant", QStringLiteral("outlined"));
            status->setEnabled(false);
            buttons->addWidget(status, 1);
        }
        card->addLayout(buttons);
        column->addWidget(panel(body, list));
    }
    participationSlot_->addWidget(list);
}

// Started detached, so it may go on after the page is gone; the text is taken before the await and
// the page is touched again only through self.
QCoro::Task<void> ProfileActivityCenterScreen::copyPromotionContent()
{
    const QString text = copyField_->toPlainText().trimmed();
    if (text.isEmpty()) {
        showAppSnackBar(this, QStringLiteral("暂无可复制内容"));
        co_return;
    }
    const QPointer<ProfileActivityCenterScreen> self(this);
    bool copied = false;
    // The local shared_ptr lives in the coroutine frame and keeps the writer alive until the copy
    // has finished. Without a writer, copied stays false and the failure message appears.
    if (const std::shared_ptr<ClipboardWriter> writer = context_.clipboard) {
        try {
            auto copying = copyToClipboard(text, *writer);
            copied = co_await copying;
        } catch (const std::exception&) {
            copied = false;
        }
    }
    if (self)
        showAppSnackBar(self, copied ? QStringLiteral("推广内容已复制") : QStringLiteral("复制失败"));
}

QCoro::Task<void> ProfileActivityCenterScreen::generatePromotionCopy()
{
    // Works on the shown items rather than the stored ids, so the fallback to the first campaign
    // or platform applies here as well.
    const auto campaign = shownCampaign();
    const auto platform = shownPlatform();
    if (!campaign || !platform) {
        showAppSnackBar(this, QStringLiteral("请选择活动平台"));
        co_return;
    }
    const QPointer<ProfileActivityCenterScreen> self(this);
    try {
        AppState* state = context_.appState;
        // Plain ids are captured below, so the task depends neither on the widget nor on these
        // local copies.
        const qint64 campaignId = campaign->id;
        const qint64 platformId = platform->id;
        auto generating =
            scope_.run([state, campaignId, platformId] { return state->generateActivityPromotionCopy(campaignId, platformId); });
        const QString text = co_await generating;
        if (!self)
            co_return;
        // Replaces whatever the user had in the field, and sends textChanged, which updates the
        // copy button. An empty result also empties the field.
        copyField_->setPlainText(text);
        copyField_->moveCursor(QTextCursor::End);
        refresh();
        showAppSnackBar(this, text.isEmpty() ? QStringLiteral("未生成文案") : QStringLiteral("推广文案已生成"));
    } catch (const std::exception&) {
        if (!self)
            co_return;
        QString message = auth::errorTextForm(std::current_exception());
        // Cuts the first such prefix, which is 11 characters long with its space: "Exception:
        // quota used up" becomes "quota used up". If nothing but blanks remains, the general
        // message below is shown instead.
        const qsizetype at = message.indexOf(QStringLiteral("Exception: "));
        if (at >= 0)
            message.remove(at, 11);
        message = message.trimmed();
        showAppSnackBar(self, message.isEmpty() ? QStringLiteral("推广内容生成失败，请检查 AI 配置") : message);
    }
}

void ProfileActivityCenterScreen::pasteSubmissionContent()
{
    const QString text = QGuiApplication::clipboard()->text().trimmed();
    if (text.isEmpty()) {
        showStandardSnackBar(this, QStringLiteral("剪贴板暂无可粘贴内容"), Qt::AlignHCenter);
        return;
    }
    // The pasted text replaces the field's content rather than being inserted at the cursor. The
    // signal it sends enables the submit button if the text contains a link.
    submissionField_->setPlainText(text);
    submissionField_->moveCursor(QTextCursor::End);
    refresh();
}

QCoro::Task<void> ProfileActivityCenterScreen::submit()
{
    const QString text = submissionField_->toPlainText().trimmed();
    const auto campaign = shownCampaign();
    const auto platform = shownPlatform();
    // Repeats the checks behind the button and adds the platform, since this method is public and
    // can be called without a click.
    if (!campaign || !platform || extractSubmissionUrl(text).isEmpty()) {
        showStandardSnackBar(this, QStringLiteral("请选择平台并填写链接"));
        co_return;
    }
    // A second call during a submission ends silently, so the same text isn't sent twice.
    if (submitting_)
        co_return;
    const QPointer<ProfileActivityCenterScreen> self(this);
    // Set before the first await, so that a call arriving while this one is suspended already
    // finds the flag.
    submitting_ = true;
    refresh();
    try {
        auto submitting = context_.appState->submitActivityParticipation(campaign->id, platform->id, text);
        co_await submitting;
        // The field is emptied only on success; after a failure the text stays there for another
        // try.
        if (self) {
            self->submissionField_->clear();
            showStandardSnackBar(self, QStringLiteral("任务已提交，等待审核"));
        }
    } catch (const std::exception&) {
        // A failed submission is not reported; the busy flag is cleared below.
    }
    // Success and failure both arrive here. The flag is a member, so the page must be known to
    // exist before it is cleared.
    if (!self)
        co_return;
    submitting_ = false;
    refresh();
}

// Each stage has its own id member, so a first-stage and a second-stage claim can run side by side
// without clearing each other's mark. The id is set before the first await and emptied after it,
// whether the claim succeeded or not.
QCoro::Task<void> ProfileActivityCenterScreen::claim(qint64 participationId, bool secondStage)
{
    const QPointer<ProfileActivityCenterScreen> self(this);
    (secondStage ? claimingSecondaryId_ : claimingPrimaryId_) = participationId;
    // Rebuilds the cards so that the button of this participation and stage turns into a disabled
    // "领取中...".
    refresh();
    try {
        // Only the chosen branch is evaluated, so one call sends one claim.
        auto claiming = secondStage ? context_.appState->claimActivitySecondaryReward(participationId)
                                    : context_.appState->claimActivityPrimaryReward(participationId);
        co_await claiming;
    } catch (const std::exception&) {
        // Not reported: the reloaded snapshot shows what the service holds.
    }
    if (!self)
        co_return;
    (secondStage ? claimingSecondaryId_ : claimingPrimaryId_) = std::nullopt;
    // Needed even if the snapshot hasn't changed: the busy mark isn't part of the watched state,
    // so nothing else would enable the button again after a failed claim.
    refresh();
}

} // namespace korvel
