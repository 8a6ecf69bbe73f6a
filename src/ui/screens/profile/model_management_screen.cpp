/*
 * Builds the page on which the account's AI model is chosen. State changes, a new provider filter
 * and both ends of a save lead to rebuild(), which throws away the old body and makes a new one
 * from AppState. A card click starts saveSelection(), which raises saving_ so that the next build
 * disables the cards, then sends a copy of the settings with the new model id. Since widgets are
 * replaced rather than updated, a card's animation values are carried over by object name. Saves
 * run detached from the page, while the catalogue refresh belongs to the page's task scope.
 */
#include "screens/profile/model_management_screen.h"

#include "app/app_context.h"
#include "app/state_watch.h"
#include "async/spawn.h"
#include "state/app_state.h"
#include "theme/colour_emoji_text.h"
#include "theme/app_icons.h"
#include "widgets/app_snack_bar.h"
#include "widgets/flow_layout.h"
#include "widgets/panels.h"

#include <QGraphicsOpacityEffect>
#include <QHash>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QVariantAnimation>
#include <QVBoxLayout>

namespace korvel {

// A stored id that the catalogue does not contain is no error: the search falls through to the
// next rule. With id 7 stored and models 3 and 5 on offer, 5 being the default, the result is
// model 5.
std::optional<AiModelOption> selectedModel(const std::optional<UserSettings>& settings, const QList<AiModelOption>& models)
{
    if (settings && settings->aiModelId)
        for (const AiModelOption& model : models)
            if (model.id == *settings->aiModelId)
                return model;
    for (const AiModelOption& model : models)
        if (model.isDefault)
            return model;
    if (!models.isEmpty())
        return models.first();
    // Reached only with an empty catalogue; rebuild() then puts its own text in the header.
    return std::nullopt;
}

// The search through the groups found so far keeps the first model of a provider and skips the
// later ones, so the label comes from that first model. Models with provider ids 2, 1, 2 give the
// groups 2, 1.
QList<ProviderGroup> providerGroups(const QList<AiModelOption>& models)
{
    QList<ProviderGroup> groups;
    for (const AiModelOption& model : models) {
        const bool seen = std::any_of(groups.begin(), groups.end(),
                                      [&](const ProviderGroup& group) { return group.providerId == model.providerId; });
        if (seen)
            continue;
        groups.append({model.providerId, model.providerName.trimmed().isEmpty() ? model.providerKey : model.providerName});
    }
    return groups;
}

namespace {

constexpr char32_t fallbackGlyph = 0x2a;

// A name without a code point gives the fallback glyph, so callers can draw the result without a
// check.
char32_t glyphNamed(const char* name)
{
    return AppIcons::codePoint(QString::fromLatin1(name)).value_or(fallbackGlyph);
}

// A choice card: icon tile, title, optional badge and the selection mark. Its fill and
// border move between the two states over 180 ms, its opacity over 200 ms.
class SelectableCard : public QAbstractButton {
public:
    static constexpr int fillMs = 180;
    static constexpr int fadeMs = 200;
    // startAt() and apply() must use the same value, or a freshly built disabled card would begin
    // to fade at once.
    static constexpr double disabledOpacity = 0.62;

    SelectableCard(char32_t glyph, const QString& title, const QString& badge, QWidget* parent)
        : QAbstractButton(parent), glyph_(glyph), badge_(badge)
    {
        setText(title);
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(64);
        // setGraphicsEffect() hands the effect to the widget, which deletes it; the two animations
        // are children of the card.
        fade_ = new QGraphicsOpacityEffect(this);
        fade_->setOpacity(1);
        setGraphicsEffect(fade_);
        fill_ = new QVariantAnimation(this);
        fill_->setDuration(fillMs);
        // The fill animation reaches the screen through this handler: it stores the step in
        // selection_, which paintEvent() reads, and asks for a repaint.
        connect(fill_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            selection_ = value.toDouble();
            update();
        });
        // This one drives the effect's own property, so it needs no handler.
        fadeAnimation_ = new QPropertyAnimation(fade_, "opacity", this);
        fadeAnimation_->setDuration(fadeMs);
    }
    // The state the card had before the page was built again: apply moves from it.
    void startFrom(double selection, double opacity)
    {
        // Only the drawn values are set, without animation. selected_ stays as it was until
        // apply() is called, so apply() has to follow.
        selection_ = selection;
        fade_->setOpacity(opacity);
    }
    // For a card without a predecessor: the values equal the targets apply() works out from the
    // same arguments, so neither animation starts.
    void startAt(bool selected, bool enabled) { startFrom(selected ? 1.0 : 0.0, enabled ? 1.0 : disabledOpacity); }
    // Switches the logical state at once and lets the look follow from wherever it is now. A card
    // turned back at selection 0.4 runs from 0.4 to 0, not from 1.
    void apply(bool selected, bool enabled)
    {
        selected_ = selected;
        setEnabled(enabled);
        const double target = selected ? 1.0 : 0.0;
        // Stopped even when no new run follows, so that an earlier run cannot move selection_ away
        // from the target afterwards.
        fill_->stop();
        if (selection_ != target) {
            fill_->setStartValue(selection_);
            fill_->setEndValue(target);
            fill_->start();
        }
        const double opacity = enabled ? 1.0 : disabledOpacity;
        fadeAnimation_->stop();
        // A relative comparison is enough here because both targets, 1 and 0.62, are well away
        // from zero, where qFuzzyCompare does not work.
        if (!qFuzzyCompare(fade_->opacity(), opacity)) {
            fadeAnimation_->setStartValue(fade_->opacity());
            fadeAnimation_->setEndValue(opacity);
            fadeAnimation_->start();
        }
        update();
    }
    // 0 shows the unselected look, 1 the selected one; between them while it changes.
    double selection() const { return selection_; }
    double opacity() const { return fade_->opacity(); }
    bool selected() const { return selected_; }
    QString badge() const { return badge_; }
    QSize sizeHint() const override { return QSize(300, 64); }

protected:
    // The card's fill and border follow selection_ and so change gradually; the icon tile and the
    // mark follow selected_ and switch at once.
    void paintEvent(QPaintEvent*) override
    {
        const AppTheme& theme = themeOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The outline is centred on the edge of the box, so the half-pixel inset keeps it from
        // being cut off at the widget's edge.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const QColor accent = accentOf(theme);
        // The theme's own selection border counts only in a minimal palette that defines it;
        // otherwise the accent is used.
        const QColor selectedBorder =
            theme.palette.isMinimal && theme.palette.selectionBorder.isValid() ? theme.palette.selectionBorder : accent;
        const double t = selection_;
        painter.setBrush(mixColours(softSurface(this), tintedOf(theme), t));
        // The pen grows with the selection: 0.8 wide at 0, 1.1 halfway and 1.4 at 1.
        painter.setPen(QPen(mixColours(theme.dividerColor, selectedBorder, t), 0.8 + 0.6 * t));
        painter.drawRoundedRect(box, 18, 18);
        const QRectF tile(14, (height() - 38) / 2.0, 38, 38);
        painter.setPen(Qt::NoPen);
        painter.setBrush(selected_ ? colorAt(accent, 0.18)
                                   : (theme.palette.iconTileBackground.isValid() ? theme.palette.iconTileBackground
                                                                                 : theme.scheme.surfaceContainerHigh));
        painter.drawRoundedRect(tile, 12, 12);
        painter.setFont(AppIcons::font(18));
        painter.setPen(selected_ ? accent
                                 : (theme.palette.iconAccent.isValid() ? theme.palette.iconAccent : accent));
        painter.drawText(tile, Qt::AlignCenter, AppIcons::glyph(glyph_));
        const QFont titleFont = styleFont(theme.textTheme.titleMedium, 600);
        const QFontMetrics tm(titleFont);
        const double textLeft = tile.right() + 12;
        const double markSize = 22;
        // The text ends before the right margin of 14, the mark of 22 and a gap of 10. A card 300
        // wide has its text between 64 and 254.
        const double textRight = width() - 14 - markSize - 10;
        painter.setFont(titleFont);
        painter.setPen(textOf(theme));
        // 60 is held back for the badge, whether or not there is one. At a width of 300 the title
        // is cut to 254 - 64 - 60 = 130.
        const QString title = tm.elidedText(text(), Qt::ElideRight, int(textRight - textLeft - 60));
        drawTextWithColourEmoji(&painter, QRectF(textLeft, 0, textRight - textLeft, height()), Qt::AlignLeft | Qt::AlignVCenter, title);
        if (!badge_.isEmpty()) {
            painter.setFont(styleFont(theme.textTheme.bodySmall));
            painter.setPen(mutedOf(theme));
            // The badge is placed after the title as elided, not after the full text, so it stays
            // next to what is drawn.
            drawTextWithColourEmoji(&painter, QRectF(textLeft + tm.horizontalAdvance(title) + 8, 0, 80, height()),
                             Qt::AlignLeft | Qt::AlignVCenter, badge_);
        }
        const QRectF mark(width() - 14 - markSize, (height() - markSize) / 2.0, markSize, markSize);
        if (selected_) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(accent);
            painter.drawEllipse(mark);
            painter.setFont(AppIcons::font(14));
            painter.setPen(QColor(Qt::white));
            painter.drawText(mark, Qt::AlignCenter, AppIcons::glyph(glyphNamed("check")));
        } else {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(mutedOf(theme), 1.5));
            painter.drawEllipse(mark.adjusted(1, 1, -1, -1));
        }
    }

private:
    // Mixes each channel in a straight line, alpha included, so a translucent surface can turn
    // into an opaque one. t is expected between 0 and 1: 0 gives from, 1 gives to.
    static QColor mixColours(const QColor& from, const QColor& to, double t)
    {
        return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * t),
                                float(from.greenF() + (to.greenF() - from.greenF()) * t),
                                float(from.blueF() + (to.blueF() - from.blueF()) * t),
                                float(from.alphaF() + (to.alphaF() - from.alphaF()) * t));
    }

    char32_t glyph_;
    QString badge_;
    // The choice itself, as last given to apply(). selection_ trails behind it while the animation
    // runs, so the two may differ.
    bool selected_ = false;
    double selection_ = 0.0;
    QGraphicsOpacityEffect* fade_;
    QVariantAnimation* fill_;
    QPropertyAnimation* fadeAnimation_;
};

// A pill in the filter row. It does not toggle itself when clicked: the click leads to
// setProviderFilter(), and the chips of the next build carry the new state.
class ProviderChip : public QAbstractButton {
public:
    ProviderChip(const QString& label, QWidget* parent) : QAbstractButton(parent)
    {
        setText(label);
        setCursor(Qt::PointingHandCursor);
    }
    void setSelected(bool selected)
    {
        selected_ = selected;
        update();
    }
    bool selected() const { return selected_; }
    QSize sizeHint() const override
    {
        // Measured in the bold weight even for a chip drawn in the regular one, so selecting a
        // chip does not change its width and shift its neighbours. The 28 leaves 14 on either
        // side.
        const QFont font = styleFont(themeOf(this).textTheme.bodySmall, 700);
        return QSize(QFontMetrics(font).horizontalAdvance(text()) + 28, 32);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppTheme& theme = themeOf(this);
        const QColor colour = theme.palette.accent.isValid() ? theme.palette.accent : theme.scheme.primary;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (selected_) {
            painter.setBrush(colorAt(colour, 0.14));
            painter.setPen(QPen(colour, 1));
        } else {
            painter.setBrush(softSurface(this));
            painter.setPen(QPen(theme.dividerColor, 0.8));
        }
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        painter.setFont(styleFont(theme.textTheme.bodySmall, selected_ ? 700 : 400));
        painter.setPen(selected_ ? colour : textOf(theme));
        drawTextWithColourEmoji(&painter, rect(), Qt::AlignCenter, text());
    }

private:
    bool selected_ = false;
};

} // namespace

ModelManagementScreen::ModelManagementScreen(AppContext& context, QWidget* parent)
    : pages::SettingsPage(context, QStringLiteral("模型管理"), parent)
{
    setObjectName(QStringLiteral("model-management-screen"));
    // The stretch goes in first; rebuild() later inserts the body at index 0, above it, which
    // keeps the content at the top.
    column()->addStretch(1);
    if (AppState* state = context.appState) {
        // Mirrors what rebuild() reads from AppState. When the page starts to depend on something
        // more, it belongs here and its area in the list of signals below.
        struct Slice {
            std::optional<UserSettings> settings;
            bool signedIn = false;
            QList<AiModelOption> models;
            bool operator==(const Slice&) const = default;
        };
        // The settings, the signed-in user and the catalogue: one watch per area, the
        // page built once now.
        const auto select = [](const AppState& s) { return Slice{s.userSettings, s.currentUser.has_value(), s.aiModels}; };
        for (const StateSignal area : {&AppState::settingsChanged, &AppState::sessionChanged, &AppState::homeChanged})
            watchState(state, area, this, select, [this](const Slice&) { rebuild(); }, false);
        rebuild();
        // Once per opening, right after this step, through the page's scope.
        QPointer<ModelManagementScreen> self(this);
        detail::postToEventLoop([self] {
            // The page can be destroyed between posting and running this step, so the pointer is
            // checked before anything of the page is used.
            if (!self || !self->context().appState)
                return;
            AppState* appState = self->context().appState;
            // The task captures the state and not the page, so its body does not touch page
            // members.
            self->scope_.spawn(self->scope_.run([appState] { return appState->refreshAiMeta(); }),
                               "refresh the model catalogue");
        });
    } else {
        // Without a state the page stays in its loading look, with no body.
        rebuild();
    }
}

ModelManagementScreen::~ModelManagementScreen() = default;

// Replaces the whole body from the current state. It can run inside the click of a card or chip
// that belongs to the old body, which is why that body is deleted later and not on the spot.
void ModelManagementScreen::rebuild()
{
    AppState* state = context().appState;
    const bool ready = state && state->userSettings && state->currentUser;
    setLoading(!ready);
    if (body_) {
        // Deletion waits for the event loop, so the old body is hidden now to keep it from showing
        // beside the new one.
        body_->hide();
        body_->deleteLater();
        body_ = nullptr;
    }
    // Each card of the new build moves from the look its predecessor had.
    QHash<QString, std::pair<double, double>> before;
    // The old cards can still be read because deleteLater() has not taken effect yet. This must
    // stay ahead of cards_.clear(). The cast holds because rebuild() appends nothing but
    // SelectableCard to cards_.
    for (QAbstractButton* card : std::as_const(cards_)) {
        const auto* shown = static_cast<SelectableCard*>(card);
        before.insert(card->objectName(), {shown->selection(), shown->opacity()});
    }
    cards_.clear();
    chips_.clear();
    empty_ = nullptr;
    header_ = nullptr;
    // The remembered looks are dropped here, so the first cards after loading appear in their
    // final state without animation.
    if (!ready)
        return;
    const UserSettings settings = *state->userSettings;
    const QList<AiModelOption> models = state->aiModels;
    const QList<ProviderGroup> groups = providerGroups(models);
    // A filter whose provider has left the catalogue is ignored for this build but kept in
    // providerFilter_, so it applies again if a later catalogue brings the provider back.
    std::optional<qint64> filter;
    if (providerFilter_ && std::any_of(groups.begin(), groups.end(),
                                       [this](const ProviderGroup& g) { return g.providerId == *providerFilter_; }))
        filter = providerFilter_;

    body_ = new QWidget;
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* headerRow = new QWidget;
    auto* headerLayout = new QHBoxLayout(headerRow);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(12);
    auto* icon = new QLabel(AppIcons::glyph(glyphNamed("cpu")), headerRow);
    icon->setFont(AppIcons::font(24));
    icon->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }").arg(rgba(accentOf(themeOf(this)))));
    headerLayout->addWidget(icon);
    // The header resolves the model actually named by the rules, while the cards compare the
    // stored id. With no id stored, the header shows the default model's name and the "default"
    // card is marked.
    const std::optional<AiModelOption> current = selectedModel(settings, models);
    header_ = new pages::ThemedLabel(current ? current->name : QStringLiteral("跟随平台默认"), &pages::titleLarge,
                                     pages::Tone::text, 700, {}, headerRow);
    header_->setObjectName(QStringLiteral("model-header"));
    headerLayout->addWidget(header_, 1);
    column->addWidget(new GlassPanel(headerRow, QMargins(18, 16, 18, 16), 22));

    if (models.isEmpty()) {
        auto* text = new pages::ThemedLabel(QStringLiteral("暂无可用模型，请先在后台启用模型配置。"), &pages::bodyMedium,
                                            pages::Tone::muted);
        text->setWordWrap(true);
        empty_ = new GlassPanel(text, QMargins(18, 16, 18, 16), 22);
        empty_->setObjectName(QStringLiteral("model-empty"));
        column->addWidget(empty_);
    } else {
        auto* byDefault = new SelectableCard(glyphNamed("sparkles"), QStringLiteral("跟随平台默认"), QStringLiteral("默认"), body_);
        byDefault->setObjectName(QStringLiteral("default"));
        // A card that was on screen goes on from its last look; a new one starts at its target.
        // When a save begins, a card at opacity 1 therefore fades to 0.62 instead of jumping
        // there.
        if (before.contains(byDefault->objectName()))
            byDefault->startFrom(before.value(byDefault->objectName()).first, before.value(byDefault->objectName()).second);
        else
            byDefault->startAt(!settings.aiModelId, !saving_);
        byDefault->apply(!settings.aiModelId, !saving_);
        connect(byDefault, &QAbstractButton::clicked, this,
                // A choice outlives the page: it is saved even when the page closes.
                [this] { spawnDetached(saveSelection(std::nullopt), "choose the default model"); });
        column->addWidget(byDefault);
        cards_.append(byDefault);

        auto* chipsHolder = new QWidget;
        auto* flow = new FlowLayout(chipsHolder, 8, 8);
        auto* all = new ProviderChip(QStringLiteral("全部"), chipsHolder);
        all->setObjectName(QStringLiteral("provider-all"));
        // Uses the checked filter and not providerFilter_, so this chip is lit when the remembered
        // provider no longer exists.
        all->setSelected(!filter);
        connect(all, &QAbstractButton::clicked, this, [this] { setProviderFilter(std::nullopt); });
        flow->addWidget(all);
        chips_.append(all);
        for (const ProviderGroup& group : groups) {
            auto* chip = new ProviderChip(group.label, chipsHolder);
            chip->setObjectName(QStringLiteral("provider-%1").arg(group.providerId));
            chip->setSelected(filter == group.providerId);
            // The id is copied into the handler because the groups are local to this build.
            connect(chip, &QAbstractButton::clicked, this, [this, id = group.providerId] { setProviderFilter(id); });
            flow->addWidget(chip);
            chips_.append(chip);
        }
        column->addWidget(new GlassPanel(chipsHolder, QMargins(14, 12, 14, 12), 20));

        // The filter hides cards only. The model in use may be among the hidden ones, and the
        // header still names it.
        for (const AiModelOption& model : models) {
            if (filter && model.providerId != *filter)
                continue;
            auto* card = new SelectableCard(glyphNamed("bot"), model.name, model.isDefault ? QStringLiteral("平台默认") : QString(),
                                            body_);
            card->setObjectName(QStringLiteral("model-%1").arg(model.id));
            if (before.contains(card->objectName()))
                card->startFrom(before.value(card->objectName()).first, before.value(card->objectName()).second);
            else
                card->startAt(settings.aiModelId == model.id, !saving_);
            // With no id stored the comparison fails for each model, so even the platform's
            // default stays unmarked here and the "default" card alone is selected.
            card->apply(settings.aiModelId == model.id, !saving_);
            connect(card, &QAbstractButton::clicked, this,
                    [this, id = model.id] { spawnDetached(saveSelection(id), "choose a model"); });
            column->addWidget(card);
            cards_.append(card);
        }
    }
    // The local layout hides the method of the same name, hence this->.
    this->column()->insertWidget(0, body_);
    restyleTree(body_);
}

QString ModelManagementScreen::headerText() const
{
    // Empty while the page is loading, when there is no header.
    return header_ ? header_->text() : QString();
}

QList<QAbstractButton*> ModelManagementScreen::choiceCards() const
{
    // The pointers hold only until the next rebuild(), which replaces the cards; fetch them again
    // after a state change.
    return cards_;
}

// Null for a name that is not on screen, which includes models hidden by the provider filter.
QAbstractButton* ModelManagementScreen::choiceCard(const QString& name) const
{
    for (QAbstractButton* card : cards_)
        if (card->objectName() == name)
            return card;
    return nullptr;
}

bool ModelManagementScreen::isCardSelected(QAbstractButton* card) const
{
    // The cast is unchecked: the argument must be a card from choiceCards() or choiceCard(), or
    // null, which counts as not selected.
    return card && static_cast<SelectableCard*>(card)->selected();
}

double ModelManagementScreen::cardSelection(QAbstractButton* card) const
{
    return card ? static_cast<SelectableCard*>(card)->selection() : 0.0;
}

double ModelManagementScreen::cardOpacity(QAbstractButton* card) const
{
    return card ? static_cast<SelectableCard*>(card)->opacity() : 0.0;
}

QList<QAbstractButton*> ModelManagementScreen::providerChips() const
{
    return chips_;
}

bool ModelManagementScreen::isChipSelected(QAbstractButton* chip) const
{
    // As with the cards, the pointer must be null or come from providerChips().
    return chip && static_cast<ProviderChip*>(chip)->selected();
}

bool ModelManagementScreen::showsEmptyCatalogue() const
{
    // False also while loading, so it does not prove that there are models.
    return empty_ != nullptr;
}

// Narrows the view and saves nothing; nullopt shows the models of every provider.
void ModelManagementScreen::setProviderFilter(std::optional<qint64> providerId)
{
    providerFilter_ = providerId;
    rebuild();
}

// Does nothing while another save runs, before the settings have loaded, or when the choice is
// already the stored one; nullopt against an unset id counts as equal too.
QCoro::Task<void> ModelManagementScreen::saveSelection(std::optional<qint64> modelId)
{
    AppState* state = context().appState;
    if (saving_ || !state || !state->userSettings || state->userSettings->aiModelId == modelId)
        co_return;
    // Set before the first wait, so a second click meets the guard above, and before rebuild(),
    // which reads it to disable the cards.
    saving_ = true;
    rebuild();
    QPointer<ModelManagementScreen> self(this);
    // updateSettings() takes a whole settings object, so the others are copied along unchanged.
    UserSettings next = *state->userSettings;
    next.aiModelId = modelId;
    auto saving = pages::reportOutcome(self, state->updateSettings(next),
                                       QStringLiteral("模型已切换"),
                                       QStringLiteral("模型切换失败："));
    co_await saving;
    // The save may finish after the page has been destroyed; members must not be touched then.
    if (self) {
        saving_ = false;
        rebuild();
    }
}

} // namespace korvel
