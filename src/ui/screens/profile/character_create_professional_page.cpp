/*
 * A three-step form that creates a character or edits an existing one: basic information, prompts,
 * then model parameters, with one card visible at a time. Chips, switches, sliders and the cover
 * write into members and call refresh(), which pushes the members back into the widgets and
 * recomputes the buttons; the text fields keep their own text and are read on demand. The
 * constructor copies the character into the members, builds all widgets, fills the texts and only
 * then refreshes. save() uploads a picked cover, gathers everything into one input, hands it to
 * the state and leaves the page.
 */
#include "screens/profile/character_create_professional_page.h"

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
#include "theme/colour_emoji_text.h"
#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "utils/prompt_preset_merge.h"
#include "widgets/app_snack_bar.h"
#include "widgets/panels.h"
#include "widgets/tag_input.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace korvel {

using editor::TextRole;
using editor::roleLabel;

namespace {

const QString localPreviewPrefix = QStringLiteral("local-preview://");
// A stored value outside these choices, such as 50, selects no chip and is saved unchanged until
// the user taps one. The humanized reply switch sets 100 messages and 1024 tokens, so both must
// stay listed for their chips to light up.
const QList<int> historyChoices{10, 100, 300, 500};
const QList<int> tokenChoices{1024, 8192, 16384, 32768};
// The height of one run of chips in the theme's chip look.
constexpr int chipRowHeight = 36;

QString tokenLabel(int value)
{
    // Integer division: 8192 gives "8K", and a value between two multiples would be rounded down,
    // 1536 giving "1K".
    return value < 1024 ? QString::number(value) : QString::number(value / 1024) + QStringLiteral("K");
}

// Rounds by way of decimal text, so the result is the double closest to the two-digit number:
// slider arithmetic that ends a hair beside 0.3 becomes "0.30" and then 0.3. Both conversions use
// the C locale, so a decimal comma in the user's locale does no harm.
double roundTo2(double value)
{
    return QString::number(value, 'f', 2).toDouble();
}

// Takes the repository rather than the page, so a fetch that is still running never touches a page
// that has been closed. Without a repository the list is empty, and only the value of the fetch
// result is passed on.
QCoro::Task<QList<Json>> publicTags(AppRepository* repository)
{
    if (!repository)
        co_return QList<Json>{};
    auto fetching = repository->fetchPublicContentTags();
    const FetchResult<QList<Json>> tags = co_await fetching;
    co_return tags.value;
}

// The caption strip along the bottom of the cover box.
class CaptionStrip : public QLabel {
public:
    using QLabel::QLabel;

protected:
    // Paints a fade from transparent at the top to half-opaque black at the bottom, then lets
    // QLabel draw the caption over it.
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        QLinearGradient fade(0, 0, 0, height());
        fade.setColorAt(0, QColor(0, 0, 0, 0));
        fade.setColorAt(1, QColor::fromRgbF(0, 0, 0, 0.5));
        painter.fillRect(rect(), fade);
        // Ended by hand because QLabel opens its own painter on this widget, and a paint device
        // takes only one active painter at a time.
        painter.end();
        QLabel::paintEvent(event);
    }
};

} // namespace

// ---- EditorStepCell

EditorStepCell::EditorStepCell(int index, const QString& label, char32_t icon, QWidget* parent)
    : QAbstractButton(parent), index_(index), label_(label), icon_(icon)
{
    setCursor(Qt::PointingHandCursor);
    // paintEvent() draws label_ and not this text, so both are given the same string.
    setText(label);
    setObjectName(QStringLiteral("step-%1").arg(index));
    // The glyph and the label are painted at fixed offsets that reach 55 pixels down, so the cell
    // must not become lower than that.
    setMinimumHeight(64);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Takes the step of the whole page, not a flag for this cell, since cells before the current step
// look different too. The early return matters because refresh() calls this on every keystroke,
// and an unchanged cell need not repaint.
void EditorStepCell::setCurrentStep(int step)
{
    if (current_ == step)
        return;
    current_ = step;
    update();
}

// The cell compares its index with the page's step: at step 1, cells 0 and 1 get the highlighted
// background and the normal text colour, while cell 2 stays soft and muted.
void EditorStepCell::paintEvent(QPaintEvent*)
{
    const auto theme = AppTheme::of(this);
    const AppPalette& palette = theme->palette;
    const bool reached = index_ <= current_;
    // The app palette may leave a colour unset; the matching colour of the scheme then takes its
    // place.
    const QColor muted = palette.mutedText.isValid() ? palette.mutedText : theme->scheme.onSurfaceVariant;
    const QColor text = palette.text.isValid() ? palette.text : theme->scheme.onSurface;
    const QColor accent = palette.accent.isValid() ? palette.accent : theme->scheme.primary;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline is 1.4 wide and centred on the edge of the box, so 0.7 of it lies outside; the
    // inset of one pixel keeps it from being cut off at the widget's border.
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    painter.setPen(isCurrent() ? QPen(accent, 1.4) : Qt::NoPen);
    painter.setBrush(reached ? palette.pillHighlightBackground : softSurface(this));
    painter.drawRoundedRect(box, 16, 16);
    const QColor ink = reached ? text : muted;
    painter.setPen(isDone() ? accent : ink);
    painter.setFont(AppIcons::font(18));
    // The box starts one pixel down, so the glyph takes the pixels from 10 to 32 and the label
    // below it those from 35 to 55.
    painter.drawText(QRectF(box.left(), box.top() + 9, box.width(), 22), Qt::AlignCenter, AppIcons::glyph(shownGlyph()));
    QFont font = this->font();
    font.setPixelSize(12);
    font.setWeight(QFont::Bold);
    painter.setFont(font);
    painter.setPen(ink);
    const QRectF labelBox(box.left() + 6, box.top() + 34, box.width() - 12, 20);
    // The text is measured with the same font the painter has just been given; with another one
    // the elision would not match the drawn width.
    drawTextWithColourEmoji(&painter, labelBox, Qt::AlignCenter,
                     QFontMetrics(font).elidedText(label_, Qt::ElideRight, int(labelBox.width())));
}

// ---- the page

std::optional<CharacterPromptMessage> CharacterCreateProfessionalPage::PromptDraft::toMessage() const
{
    // Trimmed before the test, so a draft that holds only spaces counts as empty and yields no
    // message.
    const QString text = area->text().trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return CharacterPromptMessage{role, text};
}

// The order of the steps matters. The members come first, because the card builders read some of
// them; then the widgets; then the drafts and texts, which need those widgets; and last the
// connections and the first refresh(), which uses the widgets without testing them for null.
CharacterCreateProfessionalPage::CharacterCreateProfessionalPage(AppContext& context, std::optional<Character> character,
                                                                 QWidget* parent)
    : QWidget(parent), context_(context), character_(std::move(character))
{
    setObjectName(QStringLiteral("character-create-professional"));
    QList<CharacterPromptMessage> messages;
    // For a new character this is skipped and the members keep their initial values.
    if (character_) {
        const Character& c = *character_;
        coverText_ = c.coverImageUrl.value_or(QString());
        selectedTags_ = c.tags;
        messages = c.promptMessages;
        showInCommunity_ = c.displayAreas.contains(QStringLiteral("community"));
        communityBlur_ = c.communityBlurEnabled;
        realTime_ = c.realTimeEnabled;
        gradient_ = c.coverGradient;
        temperature_ = c.aiConfig.temperature;
        maxTokens_ = int(c.aiConfig.maxTokens);
        topP_ = c.aiConfig.topP;
        humanizedReply_ = c.aiConfig.humanizedReplyEnabled;
        maxInputMessages_ = int(c.aiConfig.maxInputMessages);
        presencePenalty_ = c.aiConfig.presencePenalty;
        frequencyPenalty_ = c.aiConfig.frequencyPenalty;
        // The form holds a single category. A blank one falls back to the first of the list:
        // category "  " with categories "A" and "B" selects "A".
        selectedCategory_ = c.category.trimmed();
        if (selectedCategory_.isEmpty() && !c.categories.isEmpty())
            selectedCategory_ = c.categories.first().trimmed();
    }
    // There has to be at least one message, since the first one becomes the permanent block that
    // the user cannot remove.
    if (messages.isEmpty())
        messages.append(CharacterPromptMessage{QStringLiteral("system"), QString()});
    // The first block has no role box, so its role is fixed here: a stored list that starts with a
    // "user" message is shown and saved with "system" in that place.
    messages.first().role = QStringLiteral("system");

    const QString title = isEditing() ? QStringLiteral("编辑角色") : QStringLiteral("专业创建");
    auto* body = new QWidget;
    auto* bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    bodyColumn->setSpacing(0);
    appBar_ = new editor::EditorAppBar(title, body);
    connect(appBar_, &editor::EditorAppBar::backPressed, this, &CharacterCreateProfessionalPage::handleBack);
    bodyColumn->addWidget(appBar_);

    scroll_ = transparentScrollArea(body, QStringLiteral("editor-scroll"));
    auto* content = new QWidget;
    content->setAttribute(Qt::WA_TranslucentBackground);
    auto* outer = new QHBoxLayout(content);
    outer->setContentsMargins(16, 8, 16, 24);
    auto* columnHost = new QWidget(content);
    columnHost->setMaximumWidth(1080);
    auto* column = new QVBoxLayout(columnHost);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    outer->addWidget(columnHost);

    headline_ = roleLabel(title, TextRole::normal, 26, 800, columnHost);
    headline_->setObjectName(QStringLiteral("editor-headline"));
    column->addWidget(headline_);
    auto* note = roleLabel(QStringLiteral("完善展示信息、角色介绍和描述词后即可保存。"), TextRole::muted, 13, 400, columnHost);
    note->setWordWrap(true);
    column->addWidget(note);

    auto* header = new QWidget(columnHost);
    header->setObjectName(QStringLiteral("step-header"));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(10);
    const QStringList labels{QStringLiteral("基础信息"), QStringLiteral("角色设定"), QStringLiteral("模型参数")};
    const QList<char32_t> icons{58487, 57548, 58010};
    for (int i = 0; i < 3; ++i) {
        auto* cell = new EditorStepCell(i, labels.at(i), icons.at(i), header);
        // The cells jump straight to their step without the check for required fields that
        // handleNextStep() makes. Step 2 can thus be reached with an empty name, which is why the
        // last step tests the fields of all steps.
        connect(cell, &QAbstractButton::clicked, this, [this, i] { goToStep(i); });
        headerRow->addWidget(cell, 1);
        stepCells_.append(cell);
    }
    column->addWidget(header);

    // The position in this list is the step number: refresh() shows the card whose index equals
    // step_, so the order must match the labels above.
    cards_ = {buildBasicInfoCard(), buildPromptCard(), buildModelParamsCard()};
    for (QWidget* card : cards_) {
        card->setParent(columnHost);
        column->addWidget(card);
    }
    column->addWidget(buildBottomActions());
    column->addStretch(1);
    setTransparentContent(scroll_, content);
    bodyColumn->addWidget(scroll_, 1);

    backdrop_ = newDeviceBackdrop(body, context_.appState, this);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->addWidget(backdrop_);

    // Runs after buildPromptCard(), which makes the column the blocks go into, and in the stored
    // order, because addDraft() treats the first call as the permanent system prompt.
    for (const CharacterPromptMessage& message : messages)
        addDraft(message.role, message.content);
    // The texts are set before the connections below, so filling the fields does not run refresh()
    // once for each of them.
    if (character_) {
        nameEdit_->setText(character_->name);
        subtitleEdit_->setText(character_->subtitle);
        description_->setText(character_->description);
        opening_->setText(character_->openingText);
    }
    // Every text redraws the page so that the buttons follow the typing.
    connect(nameEdit_, &QLineEdit::textChanged, this, &CharacterCreateProfessionalPage::refresh);
    connect(subtitleEdit_, &QLineEdit::textChanged, this, &CharacterCreateProfessionalPage::refresh);
    connect(description_, &editor::TextArea::textChanged, this, &CharacterCreateProfessionalPage::refresh);
    connect(opening_, &editor::TextArea::textChanged, this, &CharacterCreateProfessionalPage::refresh);

    // The first pass over the finished page. Until here no refresh() may run, as it reaches the
    // cards, the chips and the buttons alike.
    restyle();
    applyWidth();
    refresh();

    // The presets may arrive after the page is already shown; the callback then runs refresh(),
    // which hands them to the picker.
    editor::loadPresetsLater(this, scope_, context_.appState, [this] { refresh(); });
    // Theme changes are answered later, never from inside the event (see followThemeChanges).
    followThemeChanges(this, [this] { restyle(); });
}

CharacterCreateProfessionalPage::~CharacterCreateProfessionalPage() = default;

// ---- step 0: basic information

QWidget* CharacterCreateProfessionalPage::buildBasicInfoCard()
{
    // Only the tags get their value while this card is built. The cover, the category chips and
    // the two switches are filled by refresh(), the text fields by the constructor.
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* top = new QHBoxLayout;
    top->setSpacing(14);
    auto* coverBox = new editor::CoverButton(16, content);
    coverBox->setObjectName(QStringLiteral("cover-box"));
    coverBox->setFixedSize(160, 240);
    auto* clip = new editor::RoundedClip(14, coverBox);
    // One pixel of the 160 by 240 box stays free on each side, hence 158 by 238 for the clip and
    // for the picture inside it.
    clip->setGeometry(1, 1, 158, 238);
    coverPreview_ = new editor::StableCoverImage(clip);
    coverPreview_->setObjectName(QStringLiteral("cover-preview"));
    coverPreview_->setGeometry(0, 0, 158, 238);
    auto* caption = new CaptionStrip(clip);
    caption->setObjectName(QStringLiteral("cover-caption"));
    caption->setAlignment(Qt::AlignCenter);
    caption->setTextFormat(Qt::PlainText);
    QFont captionFont = caption->font();
    captionFont.setPixelSize(11);
    captionFont.setWeight(QFont::DemiBold);
    caption->setFont(captionFont);
    caption->setStyleSheet(QStringLiteral("QLabel { color: rgba(255, 255, 255, 0.9); background: transparent; }"));
    // The strip is 23 high and ends at the lower edge of the clip, so it starts at 215.
    caption->setGeometry(0, 238 - 23, 158, 23);
    coverCaption_ = caption;
    // A child of the box and not of the clip, so the rounded corner does not cut it, and a click
    // on it clears the cover instead of opening the file picker.
    coverClear_ = new editor::CoverClearButton(12, 5, coverBox);
    coverClear_->setObjectName(QStringLiteral("cover-clear"));
    // Keeps 6 pixels to the right and upper edges: a button 22 wide would be placed at x = 132.
    coverClear_->move(160 - 6 - coverClear_->width(), 6);
    connect(coverClear_, &QAbstractButton::clicked, this, &CharacterCreateProfessionalPage::clearCover);
    // Runs in the page's own scope, unlike save(), since a picked file is of no use without the
    // page.
    connect(coverBox, &QAbstractButton::clicked, this, [this] { scope_.spawn(pickCover(), "picking a cover"); });
    coverBox_ = coverBox;
    top->addWidget(coverBox, 0, Qt::AlignTop);

    auto* fields = new QVBoxLayout;
    fields->setSpacing(12);
    auto* name = new editor::LineField(QStringLiteral("角色名称 *"), QStringLiteral("例如：心理陪伴师、猫系女友"), 58487, 80, content);
    nameEdit_ = name->edit();
    nameEdit_->setObjectName(QStringLiteral("name"));
    auto* subtitle =
        new editor::LineField(QStringLiteral("副标题 *"), QStringLiteral("一句话概括角色气质或使用场景"), 58386, 120, content);
    subtitleEdit_ = subtitle->edit();
    subtitleEdit_->setObjectName(QStringLiteral("subtitle"));
    fields->addWidget(name);
    fields->addWidget(subtitle);
    fields->addStretch(1);
    top->addLayout(fields, 1);
    column->addLayout(top);

    categoryField_ = new QWidget(content);
    categoryField_->setObjectName(QStringLiteral("category-field"));
    auto* categoryColumn = new QVBoxLayout(categoryField_);
    categoryColumn->setContentsMargins(0, 0, 0, 0);
    categoryColumn->setSpacing(8);
    auto* categoryTitle = new QHBoxLayout;
    categoryTitle->setSpacing(8);
    auto* categoryGlyph = roleLabel(AppIcons::glyph(57599), TextRole::primary, 18, 400, categoryField_);
    categoryGlyph->setFont(AppIcons::font(18));
    categoryTitle->addWidget(categoryGlyph);
    categoryTitle->addWidget(roleLabel(QStringLiteral("分类 *"), TextRole::normal, 14, 600, categoryField_));
    categoryTitle->addStretch(1);
    categoryColumn->addLayout(categoryTitle);
    categoryChips_ = new editor::ChipGroup(8, 0, categoryField_);
    categoryChips_->setObjectName(QStringLiteral("category-chips"));
    connect(categoryChips_, &editor::ChipGroup::tapped, this, [this](int index) {
        // The option is looked up in the list the chips show at the moment of the tap, as
        // refresh() may have replaced it since the page was built. An index outside the list gives
        // an empty string, which clears the selection.
        const QString option = categoryChips_->options().value(index);
        // A tap on the selected chip deselects it; the step then counts as incomplete until
        // another category is chosen.
        selectedCategory_ = option == selectedCategory_ ? QString() : option;
        refresh();
    });
    categoryColumn->addWidget(categoryChips_);
    column->addWidget(categoryField_);

    TagInput::Fields tagFields;
    tagFields.tags = selectedTags_;
    tagFields.label = QStringLiteral("标签");
    tagFields.hintText = QStringLiteral("输入标签，空格自动添加");
    // The tag input calls this as a plain function, not through a Qt connection that would end
    // with the page, so it goes through a guarded pointer.
    QPointer<CharacterCreateProfessionalPage> self(this);
    tagFields.onChanged = [self](const QStringList& tags) {
        if (!self)
            return;
        self->selectedTags_ = tags;
        // The new list is handed back to the input by setFields(). Starting from a copy of its
        // present fields keeps the label, the hint and this callback as they were.
        TagInput::Fields next = self->tagInput_->fields();
        next.tags = tags;
        self->tagInput_->setFields(next);
        self->refresh();
    };
    // Copied to a local so that the loader captures the repository pointer and not the page.
    AppRepository* repository = context_.repository;
    tagInput_ = new TagInput(tagFields, [repository] { return publicTags(repository); }, content);
    tagInput_->setObjectName(QStringLiteral("tags"));
    column->addWidget(tagInput_);

    description_ = new editor::TextArea(QStringLiteral("角色介绍 *"), QStringLiteral("描述角色身份、性格、说话方式和互动风格。"),
                                        58463, content);
    description_->edit()->setObjectName(QStringLiteral("description"));
    column->addWidget(description_);

    communitySwitch_ = new editor::SwitchRow(58575, QStringLiteral("显示在社区"),
                                             QStringLiteral("关闭后，该角色不会在社区列表中展示。"), content);
    communitySwitch_->setObjectName(QStringLiteral("show-in-community"));
    connect(communitySwitch_, &editor::SwitchRow::toggled, this, [this](bool on) {
        showInCommunity_ = on;
        refresh();
    });
    column->addWidget(communitySwitch_);
    blurSwitch_ = new editor::SwitchRow(57531, QStringLiteral("社区卡片模糊"),
                                        QStringLiteral("开启后，社区列表中的该角色封面会显示模糊效果。"), content);
    blurSwitch_->setObjectName(QStringLiteral("community-blur"));
    // The blur choice is kept while the community switch is off: refresh() merely disables this
    // row, so switching the community back on brings the old choice back. save() sends the blur as
    // on only when both are on.
    connect(blurSwitch_, &editor::SwitchRow::toggled, this, [this](bool on) {
        communityBlur_ = on;
        refresh();
    });
    column->addWidget(blurSwitch_);

    auto* card = new editor::SectionCard(58877, QStringLiteral("基础信息"),
                                         QStringLiteral("维护封面、名称、分类、标签和角色介绍，完成角色的对外展示信息。"), content);
    card->setObjectName(QStringLiteral("card-basic"));
    return card;
}

// Merges the options of all sections of the registration configuration, trimmed and without blanks
// or duplicates. Sections with " B", "A" and "B" together with the selected category "C" give A,
// B, C.
QStringList CharacterCreateProfessionalPage::categoryOptions() const
{
    QStringList options;
    for (const RegisterPreferenceSection& section : context_.appState->registerFlowConfig.sections) {
        for (const QString& raw : section.options) {
            const QString option = raw.trimmed();
            if (!option.isEmpty() && !options.contains(option))
                options.append(option);
        }
    }
    const QString chosen = selectedCategory_.trimmed();
    // Gives an edited character a chip for its category even when the configuration does not list
    // it. Such a chip lasts only while it is selected: after deselecting it, the next refresh()
    // leaves it out.
    if (!chosen.isEmpty() && !options.contains(chosen))
        options.append(chosen);
    // Compares by character code, so the order depends neither on the sections nor on whether the
    // selected category was appended.
    std::sort(options.begin(), options.end(), [](const QString& a, const QString& b) { return a < b; });
    return options;
}

QCoro::Task<void> CharacterCreateProfessionalPage::pickCover()
{
    // A second click while the picker is open is ignored.
    if (picking_)
        co_return;
    picking_ = true;
    QPointer<CharacterCreateProfessionalPage> self(this);
    auto picking = scope_.run([this] { return editor::pickCoverFile(this, context_.filePicker); });
    // The page may be destroyed while the picker is open, so no member may be touched after this
    // line before self has been tested.
    const std::optional<PickedImageFile> picked = co_await picking;
    if (!self)
        co_return;
    // Reset before the test for a cancelled choice; otherwise cancelling once would block the
    // cover box for good. The former cover stays in place in that case.
    picking_ = false;
    if (!picked)
        co_return;
    pickedCover_ = picked;
    coverFileName_ = editor::coverFileNameOf(*picked);
    coverText_ = localPreviewPrefix + coverFileName_;
    refresh();
}

// Also drops the stored address of an edited character, so the next save sends an empty cover
// unless a new file is picked.
void CharacterCreateProfessionalPage::clearCover()
{
    pickedCover_.reset();
    coverFileName_ = QStringLiteral("cover.jpg");
    coverText_.clear();
    refresh();
}

void CharacterCreateProfessionalPage::refreshCover()
{
    // A picked file counts as a cover as well as a stored address does; this one answer decides
    // the mark, the clear button and whether the caption offers to replace or to upload.
    const bool hasCover = pickedCover_.has_value() || !coverText_.trimmed().isEmpty();
    static_cast<editor::CoverButton*>(coverBox_)->setMarked(hasCover);
    // Without a picked file the image is null and the address is what remains to show.
    coverPreview_->setSource(pickedCover_ ? pickedCover_->preview : QImage(), coverText_.trimmed(), gradient_);
    coverClear_->setVisible(hasCover);
    coverClear_->raise();
    coverCaption_->setText(hasCover ? QStringLiteral("更换") : QStringLiteral("上传"));
}

// ---- step 1: role setting

QWidget* CharacterCreateProfessionalPage::buildPromptCard()
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    presetPicker_ = new editor::PresetPicker(12, content);
    // A choice of presets does not alter the text of the drafts; save() merges it into the
    // messages it sends.
    connect(presetPicker_, &editor::PresetPicker::choiceChanged, this, &CharacterCreateProfessionalPage::refresh);
    column->addWidget(presetPicker_);

    // A column of its own for the draft blocks, so that addDraft() can append at its end and the
    // new block still lies above the button that adds it.
    auto* drafts = new QWidget(content);
    draftColumn_ = new QVBoxLayout(drafts);
    draftColumn_->setContentsMargins(0, 0, 0, 0);
    draftColumn_->setSpacing(12);
    column->addWidget(drafts);
    column->addSpacing(12);

    auto* add = new QPushButton(AppIcons::glyph(57661) + QStringLiteral("  增加开局提示词"), content);
    add->setObjectName(QStringLiteral("add-opening-prompt"));
    add->setProperty("korvelVariant", QStringLiteral("outlined"));
    add->setCursor(Qt::PointingHandCursor);
    editor::setRoleIcon(add, char32_t(57661), TextRole::primary);
    add->setText(QStringLiteral("增加开局提示词"));
    add->setIconSize(QSize(16, 16));
    connect(add, &QPushButton::clicked, this, [this] {
        // The block comes without a heading; the refresh() that follows writes it from the block's
        // position.
        addDraft(QStringLiteral("user"), QString());
        refresh();
    });
    column->addWidget(add, 0, Qt::AlignLeft);
    column->addSpacing(8);

    column->addWidget(roleLabel(QStringLiteral("可用变量 — 在提示词中输入即自动替换"), TextRole::hint, 12, 400, content));
    column->addSpacing(6);
    const QList<std::pair<QString, QString>> variables{{QStringLiteral("{{user}}"), QStringLiteral("替换为用户名称")},
                                                       {QStringLiteral("{{time}}"), QStringLiteral("替换为当前时间（需开启真实时间）")}};
    // These rows only explain the placeholders, which stay in the drafts as they were typed.
    for (const auto& [variable, meaning] : variables) {
        auto* row = new QHBoxLayout;
        row->setSpacing(0);
        auto* name = roleLabel(variable, TextRole::primary, 12, 700, content);
        QFont mono = name->font();
        mono.setFamilies({QStringLiteral("monospace")});
        mono.setStyleHint(QFont::Monospace);
        name->setFont(mono);
        row->addWidget(name);
        row->addWidget(roleLabel(QStringLiteral("  ") + meaning, TextRole::hint, 12, 400, content));
        row->addStretch(1);
        column->addLayout(row);
        column->addSpacing(3);
    }
    column->addSpacing(9);

    opening_ = new editor::TextArea(QStringLiteral("开场对话"), QStringLiteral("首次打开聊天时展示，不会写入系统描述词。"), 58381,
                                    content);
    opening_->edit()->setObjectName(QStringLiteral("opening"));
    column->addWidget(opening_);

    auto* card = new editor::SectionCard(57548, QStringLiteral("角色设定"),
                                         QStringLiteral("第1条永久system每轮携带；后续开局提示词仅在首次打开聊天时展示。"), content);
    card->setObjectName(QStringLiteral("card-prompt"));
    return card;
}

// Builds one prompt block and appends its record to drafts_. The first block shows a fixed badge
// and has neither a role box nor a remove button; the others have both. A null roleBox is
// therefore how the rest of the page recognises the first block.
void CharacterCreateProfessionalPage::addDraft(const QString& role, const QString& text)
{
    PromptDraft draft;
    draft.role = role;
    auto* block = new QWidget;
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // Must be asked before the record is appended below. As removeDraft() never takes out the
    // first record, this holds only once in the life of a page.
    const bool first = drafts_.isEmpty();
    if (first) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        auto* badge = new QLabel(QStringLiteral("system"), block);
        badge->setObjectName(QStringLiteral("role-badge"));
        badge->setTextFormat(Qt::PlainText);
        QFont mono = badge->font();
        mono.setFamilies({QStringLiteral("monospace")});
        mono.setStyleHint(QFont::Monospace);
        mono.setPixelSize(13);
        mono.setWeight(QFont::Bold);
        badge->setFont(mono);
        row->addWidget(badge);
        row->addWidget(roleLabel(QStringLiteral("永久携带，每轮对话都会注入"), TextRole::hint, 12, 400, block));
        row->addStretch(1);
        column->addLayout(row);
    } else {
        auto* row = new QHBoxLayout;
        row->setSpacing(4);
        auto* chooser = new QWidget(block);
        chooser->setObjectName(QStringLiteral("role-chooser"));
        auto* chooserRow = new QHBoxLayout(chooser);
        chooserRow->setContentsMargins(0, 0, 0, 0);
        chooserRow->setSpacing(6);
        auto* glyph = roleLabel(AppIcons::glyph(58381), TextRole::hint, 16, 400, chooser);
        glyph->setFont(AppIcons::font(16));
        chooserRow->addWidget(glyph);
        chooserRow->addWidget(roleLabel(QStringLiteral("角色"), TextRole::hint, 12, 400, chooser));
        auto* box = new QComboBox(chooser);
        box->setObjectName(QStringLiteral("role-box"));
        box->addItems({QStringLiteral("user"), QStringLiteral("assistant")});
        // findText() gives -1 for such a role. The draft still keeps the role it was loaded with
        // and saves it, until the user picks one of the two.
        box->setCurrentIndex(box->findText(role)); // another role shows no item
        chooserRow->addWidget(box, 1);
        draft.roleBox = box;
        row->addWidget(chooser);
        auto* remove = new QPushButton(block);
        remove->setObjectName(QStringLiteral("remove-draft"));
        remove->setProperty("korvelVariant", QStringLiteral("text"));
        remove->setToolTip(QStringLiteral("删除"));
        remove->setCursor(Qt::PointingHandCursor);
        editor::setRoleIcon(remove, char32_t(57742), TextRole::hint);
        remove->setIconSize(QSize(18, 18));
        remove->setFixedSize(36, 36);
        row->addWidget(remove);
        row->addStretch(1);
        column->addLayout(row);
        auto* note = roleLabel(QStringLiteral("开局使用，仅在首次聊天时展示一次"), TextRole::hint, 11, 400, block);
        column->addWidget(note);
        column->setSpacing(4);
        column->addSpacing(4);
    }
    const QString hint = first
                             ? QStringLiteral("决定角色的身份、语气、行为方式，每轮对话自动注入。可用 {{变量}} 动态替换。")
                             : QStringLiteral("模拟对话开局，设定角色与用户的初始互动。不会被注入到后续轮次。");
    draft.area = new editor::TextArea(QString(), hint, first ? 57548 : 58381, block);
    draft.area->edit()->setObjectName(QStringLiteral("draft-text"));
    // Set before textChanged is connected below, so filling the text does not run refresh() while
    // the record is still missing from drafts_.
    draft.area->setText(text);
    draft.area->setLines(5, 8);
    column->addWidget(draft.area);
    draft.block = block;
    // The text area serves as the identity of the draft in the handlers. An index would go stale:
    // once draft 1 is removed, draft 2 moves to its place, while its area stays the same.
    editor::TextArea* area = draft.area;
    if (draft.roleBox) {
        // activated is emitted only for a choice made by the user, so setting the index from code
        // does not come through here.
        connect(draft.roleBox, &QComboBox::activated, this, [this, area](int index) {
            for (PromptDraft& d : drafts_)
                if (d.area == area)
                    d.role = d.roleBox->itemText(index);
            refresh();
        });
        connect(block->findChild<QPushButton*>(QStringLiteral("remove-draft")), &QPushButton::clicked, this,
                [this, area] { removeDraft(area); });
    }
    connect(area, &editor::TextArea::textChanged, this, &CharacterCreateProfessionalPage::refresh);
    // Appended before applyWidth() runs below, since that method reaches only the blocks recorded
    // in drafts_.
    drafts_.append(draft);
    draftColumn_->addWidget(block);
    // A block added later has missed the page's own restyle(), so its labels get their colours
    // here. The badge needs restyle() itself, which the constructor runs after the first block is
    // in place.
    editor::restyleRoleLabels(block);
    applyWidth();
}

void CharacterCreateProfessionalPage::removeDraft(editor::TextArea* area)
{
    // Starts at 1, so the permanent system prompt cannot be removed. An area that is not found
    // leaves the list as it is.
    for (qsizetype i = 1; i < drafts_.size(); ++i) {
        if (drafts_.at(i).area != area)
            continue;
        // Fetched before removeAt(), after which index i belongs to the next draft or to none.
        QWidget* block = drafts_.at(i).block;
        drafts_.removeAt(i);
        // The call comes from the click of a button inside this block, so deleting the block at
        // once would destroy the sender in the middle of its signal. Hiding it makes it vanish
        // immediately, and the deletion waits for the event loop.
        block->hide();
        block->deleteLater();
        break;
    }
    refresh();
}

void CharacterCreateProfessionalPage::refreshDrafts()
{
    // The headings follow the position: with three drafts the later two are numbered 1 and 2, and
    // after the first of these is removed the other becomes 1.
    for (qsizetype i = 0; i < drafts_.size(); ++i) {
        const PromptDraft& draft = drafts_.at(i);
        draft.area->label()->setText(i == 0 ? QStringLiteral("系统永久提示词 *")
                                            : QStringLiteral("开局提示词 %1 *").arg(i));
    }
}

// ---- step 2: model parameters

QWidget* CharacterCreateProfessionalPage::buildModelParamsCard()
{
    // Each row binds a control to one member through a pointer. The handlers only write the member
    // and call refresh(); refreshModelParams() is what moves the controls.
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    humanizedSwitch_ = new editor::SwitchRow(58472, QStringLiteral("拟人化回复"),
                                             QStringLiteral("开启后按更像真人聊天的方式回复，并启用分段多消息发送"), content);
    humanizedSwitch_->setObjectName(QStringLiteral("humanized-reply"));
    connect(humanizedSwitch_, &editor::SwitchRow::toggled, this, [this](bool on) {
        humanizedReply_ = on;
        // Switching on overwrites the token limit and the message count. Switching off does not
        // bring the former values back, and other chips can still be tapped afterwards.
        if (on) {
            maxTokens_ = 1024;
            maxInputMessages_ = 100;
        }
        refresh();
    });
    column->addWidget(humanizedSwitch_);
    column->addSpacing(12);
    realTimeSwitch_ = new editor::SwitchRow(57936, QStringLiteral("真实时间"),
                                            QStringLiteral("开启后每轮对话将注入当前时间变量 {{time}}"), content);
    realTimeSwitch_->setObjectName(QStringLiteral("real-time"));
    connect(realTimeSwitch_, &editor::SwitchRow::toggled, this, [this](bool on) {
        realTime_ = on;
        refresh();
    });
    column->addWidget(realTimeSwitch_);
    column->addSpacing(14);

    // Each row starts with its label in a box 86 wide, widened to the longest label so
    // that no label is cut and the controls still line up.
    const QStringList rowLabels{QStringLiteral("最大带入消息数"), QStringLiteral("温度"), QStringLiteral("最大token"),
                                QStringLiteral("TopP"), QStringLiteral("存在惩罚"), QStringLiteral("频率惩罚")};
    int labelWidth = 86;
    // Each call measures all six labels, so the first row already gets the final width: a longest
    // label of 98 pixels makes every box 106 wide. A new row needs its label in rowLabels, or it
    // is not counted here.
    auto labelBox = [content, &labelWidth, rowLabels](const QString& text) {
        auto* label = roleLabel(text, TextRole::normal, 14, 500, content);
        for (const QString& each : rowLabels)
            labelWidth = std::max(labelWidth, label->fontMetrics().horizontalAdvance(each) + 8);
        label->setFixedWidth(labelWidth);
        return label;
    };
    // Makes a row of chips for one int member. The position of a chip is its index in values, so
    // the texts must keep the order of that list.
    auto chipRow = [&](const QString& label, const QList<int>& values, auto toText, int* field, const char* name) {
        auto* row = new QHBoxLayout;
        row->setSpacing(0);
        QLabel* title = labelBox(label);
        title->setMinimumHeight(chipRowHeight); // centred on the first run of chips
        row->addWidget(title, 0, Qt::AlignTop);
        auto* chips = new editor::ChipGroup(8, 0, content);
        chips->setObjectName(QString::fromLatin1(name));
        QStringList texts;
        for (int value : values)
            texts.append(toText(value));
        chips->setOptions(texts);
        // The values and the field pointer are copied, because the parameters of this helper are
        // gone when a chip is tapped. The pointer leads to a member of the page, and the
        // connection ends with the page.
        connect(chips, &editor::ChipGroup::tapped, this, [this, values, field](int index) {
            *field = values.at(index);
            refresh();
        });
        row->addWidget(chips, 1);
        column->addLayout(row);
        column->addSpacing(12);
        return chips;
    };
    // Maps the integer positions 0 to steps evenly onto min to max. The temperature runs from 0 to
    // 2 in 20 steps of 0.1, so position 7 is 0.7; a penalty runs from -2 to 2 in 40 steps, so
    // position 25 is 0.5.
    auto sliderRow = [&](const QString& label, double min, double max, int steps, double* field, const char* name) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        row->addWidget(labelBox(label));
        auto* slider = new QSlider(Qt::Horizontal, content);
        slider->setObjectName(QString::fromLatin1(name));
        slider->setRange(0, steps);
        // Qt's default page step is 10, which would cross half of the temperature range, or more
        // than all of TopP, with one click beside the handle.
        slider->setPageStep(1);
        row->addWidget(slider, 1);
        auto* value = roleLabel(QString(), TextRole::normal, 13, 500, content);
        value->setObjectName(QString::fromLatin1(name) + QStringLiteral("-value"));
        // A fixed width keeps the slider from changing its length when the text goes from "0.50"
        // to "-2.00".
        value->setFixedWidth(44);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(value);
        column->addLayout(row);
        column->addSpacing(10);
        // Recorded so that refreshModelParams() can go the other way, from the field to the
        // position and the text.
        sliders_.append(SliderRow{slider, value, min, max, steps, field});
        connect(slider, &QSlider::valueChanged, this, [this, min, max, steps, field](int position) {
            *field = roundTo2(min + (max - min) * position / steps);
            refresh();
        });
    };
    historyChips_ = chipRow(QStringLiteral("最大带入消息数"), historyChoices, [](int v) { return QString::number(v); },
                            &maxInputMessages_, "history-chips");
    sliderRow(QStringLiteral("温度"), 0, 2, 20, &temperature_, "temperature");
    tokenChips_ = chipRow(QStringLiteral("最大token"), tokenChoices, &tokenLabel, &maxTokens_, "token-chips");
    sliderRow(QStringLiteral("TopP"), 0.1, 1, 9, &topP_, "top-p");
    sliderRow(QStringLiteral("存在惩罚"), -2, 2, 40, &presencePenalty_, "presence-penalty");
    sliderRow(QStringLiteral("频率惩罚"), -2, 2, 40, &frequencyPenalty_, "frequency-penalty");

    auto* card = new editor::SectionCard(58010, QStringLiteral("模型参数"),
                                         QStringLiteral("调整角色回复时的模型参数，影响回复风格与长度。"), content);
    card->setObjectName(QStringLiteral("card-model"));
    return card;
}

void CharacterCreateProfessionalPage::refreshModelParams()
{
    humanizedSwitch_->setValue(humanizedReply_);
    realTimeSwitch_->setValue(realTime_);
    QList<bool> history;
    for (int value : historyChoices)
        history.append(value == maxInputMessages_);
    historyChips_->setSelected(history);
    QList<bool> tokens;
    for (int value : tokenChoices)
        tokens.append(value == maxTokens_);
    tokenChips_->setSelected(tokens);
    for (const SliderRow& row : sliders_) {
        // Clamped for the position only. A stored temperature of 3 puts the slider at its end,
        // while the text shows 3.00 and the field keeps its value until the slider is moved.
        const double clamped = std::clamp(*row.field, row.min, row.max);
        // The inverse of the slider handler: a penalty of 0.5 gives 2.5 / 4 * 40 = 25. Rounding is
        // needed because the division may end just under a whole number, which a plain cast would
        // cut to the step below.
        const int position = int(std::lround((clamped - row.min) / (row.max - row.min) * row.steps));
        {
            // Without the blocker the handler would write the position back into the field. A
            // stored temperature of 0.75 lands on 7.5, is rounded to position 8 and would turn
            // into 0.8 merely because the page was opened.
            const QSignalBlocker blocker(row.slider);
            row.slider->setValue(position);
        }
        const QString text = QString::number(*row.field, 'f', 2);
        row.value->setText(text);
        row.slider->setToolTip(text);
    }
}

// ---- bottom actions and steps

QWidget* CharacterCreateProfessionalPage::buildBottomActions()
{
    auto* bar = new QWidget;
    auto* column = new QVBoxLayout(bar);
    column->setContentsMargins(0, 6, 0, 0);
    column->setSpacing(8);
    // Why the button does not go on: the first required field still empty.
    missingHint_ = editor::roleLabel(QString(), editor::TextRole::muted, 13, 400, bar);
    missingHint_->setObjectName(QStringLiteral("missing-hint"));
    missingHint_->setAlignment(Qt::AlignCenter);
    column->addWidget(missingHint_);
    auto* row = new QHBoxLayout;
    column->addLayout(row);
    row->setSpacing(12);
    previousButton_ = new QPushButton(QStringLiteral("上一步"), bar);
    previousButton_->setObjectName(QStringLiteral("previous-step"));
    previousButton_->setProperty("korvelVariant", QStringLiteral("outlined"));
    previousButton_->setMinimumHeight(48);
    previousButton_->setCursor(Qt::PointingHandCursor);
    connect(previousButton_, &QPushButton::clicked, this, [this] { goToStep(step_ - 1); });
    row->addWidget(previousButton_, 1);
    primaryButton_ = new BusyButton(bar);
    primaryButton_->setObjectName(QStringLiteral("primary-action"));
    primaryButton_->setMinimumHeight(48);
    connect(primaryButton_, &QPushButton::clicked, this, [this] {
        // One button serves all steps: it goes on from steps 0 and 1 and saves on step 2.
        // refresh() changes its label to match.
        if (step_ < 2)
            handleNextStep();
        else // detached: a save the user started lands in the state even when the page closes meanwhile
            spawnDetached(save(), "saving a character");
    });
    row->addWidget(primaryButton_, 1);
    return bar;
}

// Returns the name of the first required entry that is still blank, in the order of the form, or
// an empty string when the step is complete. A name "A" with a subtitle of spaces gives "副标题".
// Step 2 has no required entry.
QString CharacterCreateProfessionalPage::firstMissingForStep(int step) const
{
    if (step == 0) {
        if (nameEdit_->text().trimmed().isEmpty())
            return QStringLiteral("角色名称");
        if (subtitleEdit_->text().trimmed().isEmpty())
            return QStringLiteral("副标题");
        if (selectedCategory_.isEmpty())
            return QStringLiteral("分类");
        if (description_->text().trimmed().isEmpty())
            return QStringLiteral("角色介绍");
        return QString();
    }
    if (step == 1) {
        for (const PromptDraft& draft : drafts_)
            if (!draft.area->text().trimmed().isEmpty())
                return QString();
        return QStringLiteral("描述词");
    }
    return QString();
}

// Names a gap in step 0 before one in step 1, so the user is sent to the earliest step that needs
// work.
QString CharacterCreateProfessionalPage::firstMissingRequired() const
{
    const QString basic = firstMissingForStep(0);
    return basic.isEmpty() ? firstMissingForStep(1) : basic;
}

void CharacterCreateProfessionalPage::goToStep(int step)
{
    // A step outside 0 to 2 is ignored, so callers may pass step_ - 1 or step_ + 1 as it is.
    if (step < 0 || step >= 3)
        return;
    step_ = step;
    refresh();
    // All cards share one scroll area, so the position reached in a long card would otherwise
    // carry over to the next one.
    scroll_->verticalScrollBar()->setValue(0);
}

void CharacterCreateProfessionalPage::handleNextStep()
{
    // refresh() already disables the button while something is missing; this second test keeps the
    // step from advancing if the two ever disagree.
    const QString missing = firstMissingForStep(step_);
    if (!missing.isEmpty()) {
        showAppSnackBar(this, QStringLiteral("请先填写") + missing);
        return;
    }
    goToStep(std::min(step_ + 1, 2));
}

void CharacterCreateProfessionalPage::handleBack()
{
    // Pops only while this page is the top one. A save can finish when another page lies above,
    // and pop() would then close that page instead.
    if (Navigator* navigator = Navigator::of(this); navigator && navigator->topPage() == this)
        navigator->pop();
}

// Brings every control in line with the members and is called after each change, down to a single
// typed character. It does not write the text fields: doing so would move the cursor, and their
// textChanged signal would lead straight back here.
void CharacterCreateProfessionalPage::refresh()
{
    for (EditorStepCell* cell : stepCells_)
        cell->setCurrentStep(step_);
    for (int i = 0; i < cards_.size(); ++i)
        cards_.at(i)->setVisible(i == step_);

    // Step 0.
    refreshCover();
    // Computed anew each time, because the options include the selected category, which may have
    // just changed.
    const QStringList options = categoryOptions();
    categoryField_->setVisible(!options.isEmpty());
    categoryChips_->setOptions(options);
    QList<bool> chosen;
    for (const QString& option : options)
        chosen.append(option == selectedCategory_);
    categoryChips_->setSelected(chosen);
    communitySwitch_->setValue(showInCommunity_);
    blurSwitch_->setValue(communityBlur_);
    blurSwitch_->setEnabled(showInCommunity_);
    // Step 1.
    presetPicker_->setPresets(context_.appState->promptPresets);
    refreshDrafts();
    // Step 2.
    refreshModelParams();

    // Buttons.
    previousButton_->setVisible(step_ >= 1);
    previousButton_->setEnabled(!saving_);
    QString label = QStringLiteral("下一步");
    if (step_ == 2)
        label = isEditing() ? QStringLiteral("保存") : QStringLiteral("创建角色");
    // While a save is running the label is left out and the button gets its busy look instead.
    primaryButton_->setLook(saving_ ? QString() : label, QIcon(), saving_);
    // Steps 0 and 1 ask only for their own entries, the last one for those of both. Jumping to
    // step 2 without a name disables the button and shows "请先填写角色名称".
    const QString missing = step_ < 2 ? firstMissingForStep(step_) : firstMissingRequired();
    primaryButton_->setEnabled(!saving_ && missing.isEmpty());
    missingHint_->setText(missing.isEmpty() ? QString() : QStringLiteral("请先填写") + missing);
    missingHint_->setVisible(!missing.isEmpty());
}

// ---- layout and theme

void CharacterCreateProfessionalPage::applyWidth()
{
    const bool narrow = width() < narrowBreakpoint;
    if (description_)
        description_->setLines(narrow ? 8 : 10, narrow ? 12 : 14);
    if (opening_)
        opening_->setLines(narrow ? 6 : 8, narrow ? 10 : 12);
    // The first draft has no role box. For the others the parent of the box is the chooser with
    // its glyph and caption, so the width covers all three: 180 when narrow, 210 otherwise.
    for (const PromptDraft& draft : drafts_)
        if (draft.roleBox)
            draft.roleBox->parentWidget()->setFixedWidth(narrow ? 120 + 60 : 150 + 60);
}

void CharacterCreateProfessionalPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Acts only when the width crosses the breakpoint. The first resize event has an old width of
    // -1, which would count as narrow and hide a narrow start, so it is let through separately.
    if ((event->oldSize().width() < narrowBreakpoint) != (event->size().width() < narrowBreakpoint)
        || event->oldSize().width() < 0)
        applyWidth();
}

void CharacterCreateProfessionalPage::restyle()
{
    restyling_ = true;
    editor::restyleRoleLabels(this);
    const auto theme = AppTheme::of(this);
    const QColor primary = theme->scheme.primary;
    // The badge is not kept in a member, so it is found by its object name. Each colour marker
    // fills both places where it occurs: a primary colour of #336699 gives rgba(51, 102, 153, 0.1)
    // for the background and 0.3 for the border.
    for (QLabel* badge : findChildren<QLabel*>(QStringLiteral("role-badge"))) {
        setStyleSheetIfChanged(
            badge, QStringLiteral("QLabel { color: %1; background: rgba(%2, %3, %4, 0.1); border: 1px solid rgba(%2, %3, "
                                  "%4, 0.3); border-radius: 8px; padding: 4px 10px; }")
                       .arg(primary.name())
                       .arg(primary.red())
                       .arg(primary.green())
                       .arg(primary.blue()));
    }
    restyling_ = false;
}

// ---- presets and save

QList<CharacterPromptMessage> CharacterCreateProfessionalPage::currentPromptMessages() const
{
    // Keeps the order of the drafts and leaves out blank ones: "A", "" and "B" give two messages.
    QList<CharacterPromptMessage> messages;
    for (const PromptDraft& draft : drafts_)
        if (auto message = draft.toMessage())
            messages.append(*message);
    return messages;
}

QCoro::Task<void> CharacterCreateProfessionalPage::save()
{
    // saving_ is tested as well as the required entries, so a second click cannot start another
    // save beside the running one.
    if (!firstMissingRequired().isEmpty() || saving_)
        co_return;
    saving_ = true;
    refresh();
    // The task is detached, so the page can disappear at each co_await, and self is tested after
    // each one before a member is used. A page closed during the upload ends the task with nothing
    // saved; once saveMyCharacter() has started, closing the page only skips the message, the
    // signal and the way back.
    QPointer<CharacterCreateProfessionalPage> self(this);
    AppState* state = context_.appState;
    const QString failureText = QStringLiteral("保存失败，请重试");
    try {
        // Three cases follow: an untouched cover keeps its stored address, a cleared one is sent
        // empty, and a picked file is replaced by the address its upload returns.
        QString cover = coverText_.trimmed();
        if (pickedCover_) {
            // Removes the local preview text, which must not be sent as an address. A picked file
            // without bytes skips the upload and is then reported as a failed one.
            cover.clear();
            if (!pickedCover_->bytes.isEmpty()) {
                auto uploading = state->repository()->uploadImage(pickedCover_->bytes, QStringLiteral("character-covers"),
                                                                  coverFileName_);
                cover = (co_await uploading).trimmed();
                if (!self)
                    co_return;
            }
            // A picked cover the service gave no address for was not stored: saving now
            // would silently drop the picture the user chose.
            if (cover.isEmpty()) {
                // The page leaves the busy state and keeps the picked file, so the user can press
                // the button again.
                saving_ = false;
                refresh();
                showAppSnackBar(this, QStringLiteral("封面上传失败，请重试"));
                co_return;
            }
        }

        MyCharacterInput input;
        input.creationMode = QStringLiteral("professional");
        input.name = nameEdit_->text().trimmed();
        input.subtitle = subtitleEdit_->text().trimmed();
        input.description = description_->text().trimmed();
        input.openingText = opening_->text().trimmed();
        // The age, like the likes and the usage count below, has no control on this page. It is
        // carried over from the edited character so that saving does not reset it.
        input.age = character_ ? character_->age : std::nullopt;
        input.categories = selectedCategory_.isEmpty() ? QStringList{} : QStringList{selectedCategory_};
        // Taken from the list above so that the two agree; value(0) gives an empty string when the
        // list is empty.
        input.category = input.categories.value(0);
        input.tags = editor::mergeDistinct(selectedTags_);
        // The page offers no choice for the home area, so an edited character keeps the one it had
        // and a new one is saved without it.
        if (character_ && character_->showsOnHome())
            input.displayAreas.append(QStringLiteral("home"));
        if (showInCommunity_)
            input.displayAreas.append(QStringLiteral("community"));
        input.communityBlurEnabled = showInCommunity_ && communityBlur_;
        input.coverGradient = gradient_;
        input.coverImageUrl = cover;
        input.aiTemperature = temperature_;
        input.aiMaxTokens = maxTokens_;
        input.aiTopP = topP_;
        input.aiHumanizedReplyEnabled = humanizedReply_;
        input.realTimeEnabled = realTime_;
        input.aiMaxInputMessages = maxInputMessages_;
        input.aiPresencePenalty = presencePenalty_;
        input.aiFrequencyPenalty = frequencyPenalty_;
        input.likes = character_ ? character_->likes : 0;
        input.usageCount = character_ ? character_->usageCount : 0;

        QList<CharacterPromptMessage> messages = currentPromptMessages();
        // Merged into this local copy and not into the draft, so a save that fails and is repeated
        // adds the preset text only once. The test for an empty list is needed because first()
        // requires an element.
        if (presetPicker_->hasChoice() && !messages.isEmpty())
            messages.first().content = mergePromptPresetContent(
                messages.first().content, presetPicker_->chosenWithContent(state->promptPresets));
        input.promptMessages = messages;

        const std::optional<qint64> id = character_ ? std::optional<qint64>(character_->id) : std::nullopt;
        auto saving = state->saveMyCharacter(std::move(input), id);
        const Character result = co_await saving;
        if (!self)
            co_return;
        // saving_ stays true after success, so the button remains busy and cannot save again
        // before the page is gone.
        showAppSnackBar(this, isEditing() ? QStringLiteral("角色已更新") : QStringLiteral("角色已创建"));
        // A receiver of this signal may close and destroy the page, which is why self is tested
        // once more before handleBack().
        emit saved(result);
        if (self)
            handleBack();
    } catch (...) {
        // Exceptions from the upload and from the save both end up here; without the page there is
        // nobody left to tell.
        if (!self)
            co_return;
        // The entries are untouched, so a retry sends the form as it stands.
        saving_ = false;
        refresh();
        // The exception has to be fetched inside the handler, as std::current_exception() is null
        // once the handler is left.
        showAppSnackBar(this, editor::normalizeSaveError(std::current_exception(), failureText));
    }
}

} // namespace korvel
