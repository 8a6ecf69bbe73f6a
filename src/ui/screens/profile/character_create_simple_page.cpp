/*
 * Builds and runs a one-screen form that turns a name, a description and an optional cover into a
 * new character. Input changes a field or a member and then reaches refresh(), which brings the
 * controls in line with that state and decides whether the create button works; applyWidth()
 * arranges the same widgets for a wide or a narrow page. pickCover() and save() are coroutines
 * that check a QPointer after their co_await before touching a member, since the page may have
 * closed meanwhile. save() uploads the cover first, because the character is saved with the
 * address the upload returns.
 */
#include "screens/profile/character_create_simple_page.h"

#include "app/app_context.h"
#include "app/device_backdrop.h"
#include "app/navigator.h"
#include "async/spawn.h"
#include "repositories/app_repository.h"
#include "repositories/app_repository_content.h"
#include "widgets/form_widgets.h"
#include "widgets/scroll_content.h"
#include "widgets/widget_helpers.h"
#include "screens/profile/character_editor_parts.h"
#include "state/app_state.h"
#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "utils/prompt_preset_merge.h"
#include "widgets/app_snack_bar.h"
#include "widgets/panels.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QRandomGenerator>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace korvel {

using editor::TextRole;
using editor::roleLabel;

namespace {

// Shown in the preview while no picture is picked. The gradient stored with the character is drawn
// from simpleCoverGradients() in save().
const QStringList fallbackGradient{QStringLiteral("#FFE5F0"), QStringLiteral("#F4E8F8")};

// The dark fade over the cover that keeps the white caption readable.
class CoverShade : public QWidget {
public:
    // Lets a press on the shaded picture through to the cover button underneath, which opens the
    // file picker.
    explicit CoverShade(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // The alpha runs from 0.04 at the top through 0 in the middle to 0.55 at the bottom, where
        // the caption lies. In the wide layout the caption's middle is at y 394 of 418, so it sits
        // on black of about 0.49 alpha.
        QLinearGradient shade(0, 0, 0, height());
        shade.setColorAt(0, QColor::fromRgbF(0, 0, 0, 0.04));
        shade.setColorAt(0.5, QColor(0, 0, 0, 0));
        shade.setColorAt(1, QColor::fromRgbF(0, 0, 0, 0.55));
        painter.fillRect(rect(), shade);
    }
};

} // namespace

QString CharacterCreateSimplePage::descriptionTemplate()
{
    // This text counts as a filled-in description for canSave(), so on a freshly opened page the
    // missing name is what keeps the create button off.
    return QStringLiteral("姓名:\n年龄:\n设定:\n风格:\n其他:");
}

QList<QStringList> CharacterCreateSimplePage::simpleCoverGradients()
{
    // Deep enough that the cards' white name keeps a contrast of 4.5:1 or more along the
    // whole gradient (rose, blue, red, green, amber).
    return {
        {QStringLiteral("#C2185B"), QStringLiteral("#8E24AA")}, {QStringLiteral("#1D4ED8"), QStringLiteral("#6D28D9")},
        {QStringLiteral("#B91C1C"), QStringLiteral("#C2410C")}, {QStringLiteral("#047857"), QStringLiteral("#15803D")},
        {QStringLiteral("#B45309"), QStringLiteral("#BE185D")},
    };
}

// Builds the three input blocks first, without a parent, then moves them into infoColumn_, where
// applyWidth() gives them a layout. The signal connections come after the blocks exist because
// refresh() reads widgets from all of them, nameEdit_ and description_ included.
CharacterCreateSimplePage::CharacterCreateSimplePage(AppContext& context, QWidget* parent)
    : QWidget(parent), context_(context)
{
    setObjectName(QStringLiteral("character-create-simple"));
    auto* body = new QWidget;
    auto* bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    bodyColumn->setSpacing(0);
    appBar_ = new editor::EditorAppBar(QStringLiteral("简易创建"), body);
    connect(appBar_, &editor::EditorAppBar::backPressed, this, &CharacterCreateSimplePage::handleBack);
    bodyColumn->addWidget(appBar_);

    auto* scroll = transparentScrollArea(body, QStringLiteral("editor-scroll"));
    auto* content = new QWidget;
    content->setAttribute(Qt::WA_TranslucentBackground);
    auto* outer = new QHBoxLayout(content);
    outer->setContentsMargins(16, 18, 16, 24);
    auto* columnHost = new QWidget(content);
    columnHost->setMaximumWidth(1080);
    auto* column = new QVBoxLayout(columnHost);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    outer->addWidget(columnHost);

    auto* headline = roleLabel(QStringLiteral("快速创建恋陪角色"), TextRole::normal, 26, 800, columnHost);
    headline->setObjectName(QStringLiteral("editor-headline"));
    column->addWidget(headline);
    column->addSpacing(8);
    auto* note = roleLabel(QStringLiteral("填写基本信息即可创建角色，系统将自动开启拟人化回复。"), TextRole::muted, 13, 400,
                           columnHost);
    note->setWordWrap(true);
    column->addWidget(note);
    column->addSpacing(24);

    coverCard_ = buildCoverCard();
    compactInfo_ = buildCompactInfo();
    auto* form = buildForm();
    infoColumn_ = new QWidget(columnHost);
    infoColumn_->setObjectName(QStringLiteral("info-area"));
    coverCard_->setParent(infoColumn_);
    compactInfo_->setParent(infoColumn_);
    form->setParent(infoColumn_);
    // applyWidth() finds the form again by this object name, so the two strings must stay equal.
    form->setObjectName(QStringLiteral("full-width-form"));
    column->addWidget(infoColumn_);
    column->addSpacing(24);

    createButton_ = new BusyButton(columnHost);
    createButton_->setObjectName(QStringLiteral("create"));
    createButton_->setFixedHeight(48);
    // Detached: a save the user started lands in the state even when the page closes meanwhile.
    connect(createButton_, &QPushButton::clicked, this, [this] { spawnDetached(save(), "creating a character"); });
    column->addWidget(createButton_);
    column->addStretch(1);

    setTransparentContent(scroll, content);
    bodyColumn->addWidget(scroll, 1);
    backdrop_ = newDeviceBackdrop(body, context_.appState, this);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->addWidget(backdrop_);

    // Set before textChanged is connected, so filling in the template does not run refresh()
    // early; the constructor calls it once at the end.
    description_->setText(descriptionTemplate());
    connect(nameEdit_, &QLineEdit::textChanged, this, &CharacterCreateSimplePage::refresh);
    connect(description_, &editor::TextArea::textChanged, this, &CharacterCreateSimplePage::refresh);
    // The preset list is followed: presets that arrive later appear at once.
    connect(context_.appState, &AppState::homeChanged, this, &CharacterCreateSimplePage::refresh);

    // wide_ must match the layout that applyWidth() builds here, because resizeEvent() lays out
    // again just when the width crosses the 720 px limit.
    wide_ = width() >= narrowBreakpoint;
    applyWidth();
    // Role labels carry a role but no colour until this runs, so it has to follow the building of
    // the blocks.
    editor::restyleRoleLabels(this);
    refresh();

    // No callback is passed: the presets reach the picker through the homeChanged connection made
    // above.
    editor::loadPresetsLater(this, scope_, context_.appState);
    // Theme changes are answered later, never from inside the event (see followThemeChanges).
    followThemeChanges(this, [this] { editor::restyleRoleLabels(this); });
}

CharacterCreateSimplePage::~CharacterCreateSimplePage() = default;

QWidget* CharacterCreateSimplePage::buildCoverCard()
{
    auto* card = new editor::CoverButton(20);
    card->setObjectName(QStringLiteral("cover-box"));
    // The button's radius is 20 and the clip lies 1 px inside it, so a radius of 19 keeps both
    // curves parallel.
    auto* clip = new editor::RoundedClip(19, card);
    clip->setObjectName(QStringLiteral("cover-clip"));
    coverPreview_ = new editor::StableCoverImage(clip);
    coverPreview_->setObjectName(QStringLiteral("cover-preview"));
    // RoundedClip::resizeEvent() stretches the children that carry this property over the whole
    // clip. The caption goes without it because applyWidth() places it by hand.
    coverPreview_->setProperty("fillsClip", true);
    auto* shade = new CoverShade(clip);
    shade->setProperty("fillsClip", true);
    coverCaption_ = new QLabel(clip);
    coverCaption_->setObjectName(QStringLiteral("cover-caption"));
    coverCaption_->setTextFormat(Qt::PlainText);
    coverCaption_->setAlignment(Qt::AlignCenter);
    QFont font = coverCaption_->font();
    font.setPixelSize(12);
    font.setWeight(QFont::Bold);
    coverCaption_->setFont(font);
    coverCaption_->setStyleSheet(QStringLiteral("QLabel { color: rgba(255, 255, 255, 0.88); background: transparent; }"));
    coverClear_ = new editor::CoverClearButton(14, 7, card);
    coverClear_->setObjectName(QStringLiteral("cover-clear"));
    connect(coverClear_, &QAbstractButton::clicked, this, &CharacterCreateSimplePage::clearCover);
    // Picking belongs to the page's own scope, unlike a save, because its result has no use once
    // the page is gone.
    connect(card, &QAbstractButton::clicked, this, [this] { scope_.spawn(pickCover(), "picking a cover"); });
    return card;
}

QWidget* CharacterCreateSimplePage::buildCompactInfo()
{
    auto* info = new QWidget;
    info->setObjectName(QStringLiteral("compact-info"));
    auto* column = new QVBoxLayout(info);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    auto* name = new editor::LineField(QStringLiteral("角色名称 *"), QStringLiteral("例如：猫系女友"), 58487, 80, info);
    // The name is limited to 80 UTF-16 units; LineField cuts longer input while it is typed or
    // pasted.
    name->setFixedWidth(200);
    nameEdit_ = name->edit();
    nameEdit_->setObjectName(QStringLiteral("name"));
    column->addWidget(name);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* glyph = roleLabel(AppIcons::glyph(57936), TextRole::primary, 18, 400, info);
    // Replaces the text font that roleLabel() set: the glyph is a code point of the icon font.
    glyph->setFont(AppIcons::font(18));
    row->addWidget(glyph);
    row->addWidget(roleLabel(QStringLiteral("真实时间"), TextRole::normal, 14, 500, info));
    realTimeSwitch_ = new editor::ToggleSwitch(info);
    realTimeSwitch_->setObjectName(QStringLiteral("real-time"));
    // realTime_ is the value save() reads; the switch just mirrors it through refresh().
    connect(realTimeSwitch_, &QAbstractButton::toggled, this, [this](bool on) {
        realTime_ = on;
        refresh();
    });
    row->addWidget(realTimeSwitch_);
    row->addStretch(1);
    column->addLayout(row);
    return info;
}

QWidget* CharacterCreateSimplePage::buildForm()
{
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    presetPicker_ = new editor::PresetPicker(14, form);
    // Tapping a preset comes back to refresh(), which hands the picker an unchanged list, so its
    // chips are not rebuilt during their own click.
    connect(presetPicker_, &editor::PresetPicker::choiceChanged, this, &CharacterCreateSimplePage::refresh);
    column->addWidget(presetPicker_);
    description_ = new editor::TextArea(
        QStringLiteral("描述词 *"), QStringLiteral("描述角色的身份、性格、说话方式和互动风格，将作为角色设定提示词。"), 58463, form);
    description_->edit()->setObjectName(QStringLiteral("description"));
    description_->setLines(8, 12);
    column->addWidget(description_);
    return form;
}

// Both texts are trimmed, so a name of three spaces counts as missing. The preset choice and the
// cover are optional and play no part.
bool CharacterCreateSimplePage::canSave() const
{
    return !nameEdit_->text().trimmed().isEmpty() && !description_->text().trimmed().isEmpty();
}

// Sets the controls from the members and the preset list in AppState. It is safe to repeat on each
// keystroke: the preview and the picker compare their input with what they already show before
// rebuilding anything.
void CharacterCreateSimplePage::refresh()
{
    const bool picked = pickedCover_.has_value();
    // The cast holds because buildCoverCard() creates coverCard_ as a CoverButton.
    static_cast<editor::CoverButton*>(coverCard_)->setMarked(picked);
    coverPreview_->setSource(picked ? pickedCover_->preview : QImage(), QString(), fallbackGradient);
    coverClear_->setVisible(picked);
    coverClear_->raise();
    coverCaption_->setText(picked ? QStringLiteral("点击更换封面") : QStringLiteral("点击上传封面"));
    {
        // Without the blocker a changed value would emit toggled, whose handler calls refresh()
        // again.
        const QSignalBlocker blocker(realTimeSwitch_);
        realTimeSwitch_->setChecked(realTime_);
    }
    presetPicker_->setPresets(context_.appState->promptPresets);
    // While saving, the label gives way to the busy look, and the next line disables the button so
    // a second click cannot start another save.
    createButton_->setLook(saving_ ? QString() : QStringLiteral("创建角色"), QIcon(), saving_);
    createButton_->setEnabled(canSave() && !saving_);
}

void CharacterCreateSimplePage::applyWidth()
{
    // A widget holds one layout at a time, so the old one must go before a new one is installed.
    // Deleting it leaves the widgets alive, as they belong to infoColumn_; on the first call there
    // is none and the delete does nothing.
    delete infoColumn_->layout();
    // The cover keeps a ratio of 2:3, which gives 280 x 420 when wide and 220 x 330 when narrow.
    const int coverWidth = wide_ ? 280 : 220;
    coverCard_->setFixedSize(coverWidth, coverWidth * 3 / 2);
    auto* clip = coverCard_->findChild<QWidget*>(QStringLiteral("cover-clip"));
    clip->setGeometry(1, 1, coverCard_->width() - 2, coverCard_->height() - 2);
    // Keeps 10 px to the top and right edges. The button is 14 + 2 * 7 = 28 px wide, so in the
    // wide layout its x is 280 - 10 - 28 = 242.
    coverClear_->move(coverCard_->width() - 10 - coverClear_->width(), 10);
    coverCaption_->setGeometry(12, clip->height() - 14 - 20, clip->width() - 24, 20);
    auto* form = infoColumn_->findChild<QWidget*>(QStringLiteral("full-width-form"));
    if (wide_) {
        // The narrow layout fixes this block at 220 px; the cap must be lifted here or the block
        // would stay that narrow after the page grows.
        compactInfo_->setMaximumWidth(QWIDGETSIZE_MAX);
        auto* row = new QHBoxLayout(infoColumn_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(20);
        row->addWidget(coverCard_, 0, Qt::AlignTop);
        auto* column = new QVBoxLayout;
        column->setSpacing(14);
        column->addWidget(compactInfo_);
        column->addWidget(form);
        column->addStretch(1);
        row->addLayout(column, 1);
    } else {
        compactInfo_->setFixedWidth(220);
        auto* column = new QVBoxLayout(infoColumn_);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        column->addWidget(coverCard_, 0, Qt::AlignHCenter);
        column->addSpacing(16);
        column->addWidget(compactInfo_, 0, Qt::AlignLeft);
        column->addSpacing(14);
        column->addWidget(form);
    }
}

// Lays out again just when the limit is crossed: going from 800 to 730 px changes nothing, going
// on to 719 px switches to the narrow column.
void CharacterCreateSimplePage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const bool wide = event->size().width() >= narrowBreakpoint;
    if (wide != wide_) {
        wide_ = wide;
        applyWidth();
    }
}

void CharacterCreateSimplePage::handleBack()
{
    // Pops only while this page is on top, so a late call after a save cannot close a different
    // page that was opened above it.
    if (Navigator* navigator = Navigator::of(this); navigator && navigator->topPage() == this)
        navigator->pop();
}

QCoro::Task<void> CharacterCreateSimplePage::pickCover()
{
    // A second click while the file picker is still open ends here instead of opening another one.
    if (picking_)
        co_return;
    picking_ = true;
    QPointer<CharacterCreateSimplePage> self(this);
    auto picking = scope_.run([this] { return editor::pickCoverFile(this, context_.filePicker); });
    const std::optional<PickedImageFile> picked = co_await picking;
    if (!self)
        co_return;
    picking_ = false;
    // A cancelled or rejected pick leaves the earlier cover and its file name as they were.
    if (!picked)
        co_return;
    pickedCover_ = picked;
    coverFileName_ = editor::coverFileNameOf(*picked);
    refresh();
}

void CharacterCreateSimplePage::clearCover()
{
    pickedCover_.reset();
    // The file name goes back to its default together with the picture, so the name of a removed
    // file is not kept.
    coverFileName_ = QStringLiteral("cover.jpg");
    refresh();
}

QCoro::Task<void> CharacterCreateSimplePage::save()
{
    if (!canSave() || saving_)
        co_return;
    // Set before the first suspension, so a click that arrives during the upload fails the check
    // above. After a successful save it stays set, which keeps the button off while the page
    // closes.
    saving_ = true;
    refresh();
    QPointer<CharacterCreateSimplePage> self(this);
    AppState* state = context_.appState;
    try {
        QString cover;
        // Without a picked picture the upload is skipped and the cover address stays empty.
        if (pickedCover_ && !pickedCover_->bytes.isEmpty()) {
            auto uploading =
                state->repository()->uploadImage(pickedCover_->bytes, QStringLiteral("character-covers"), coverFileName_);
            cover = (co_await uploading).trimmed();
            if (!self)
                co_return;
            // The service stored no picture: saving now would drop the chosen cover.
            if (cover.isEmpty()) {
                saving_ = false;
                refresh();
                showAppSnackBar(this, QStringLiteral("封面上传失败，请重试"));
                co_return;
            }
        }
        const QString description = description_->text().trimmed();
        // The subtitle and the description field use the typed text alone; the chosen presets are
        // merged just into the prompt message.
        const QString content = presetPicker_->hasChoice()
            ? mergePromptPresetContent(description, presetPicker_->chosenWithContent(state->promptPresets))
            : description;
        const QList<QStringList> gradients = simpleCoverGradients();
        // The random draw gives 0 to 4 for the five gradients. A chooser's index outside the list,
        // such as 7, falls back to the first pair where the input is filled.
        const int pick = chooseGradient_ ? chooseGradient_(int(gradients.size()))
                                         : int(QRandomGenerator::global()->bounded(qint64(gradients.size())));

        MyCharacterInput input;
        input.creationMode = QStringLiteral("simple");
        input.name = nameEdit_->text().trimmed();
        input.subtitle = editor::subtitleFromDescription(description);
        input.description = description;
        input.openingText = QString();
        input.category = QStringLiteral("综合");
        input.categories = {QStringLiteral("综合")};
        input.coverGradient = gradients.value(pick, gradients.first());
        input.coverImageUrl = cover;
        input.aiMaxTokens = 1024;
        input.aiHumanizedReplyEnabled = true;
        input.realTimeEnabled = realTime_;
        input.promptMessages = {CharacterPromptMessage{QStringLiteral("system"), content}};
        auto saving = state->saveMyCharacter(std::move(input));
        co_await saving;
        if (!self)
            co_return;
        showAppSnackBar(this, QStringLiteral("角色已创建"));
        // A slot on this signal may delete the page, so self is checked once more before
        // handleBack() uses it.
        emit created();
        if (self)
            handleBack();
    } catch (...) {
        if (!self)
            co_return;
        // Unlocks the form with its texts and cover intact, so the user can try again after a
        // failed upload or save.
        saving_ = false;
        refresh();
        showAppSnackBar(this, editor::normalizeSaveError(std::current_exception(), QStringLiteral("创建失败，请重试")));
    }
}

} // namespace korvel
