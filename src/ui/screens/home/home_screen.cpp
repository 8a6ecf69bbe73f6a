/*
 * Shows the user's own character cards, or one of five other bodies such as a spinner, an error or
 * the creation panel. State watchers and the search field call refresh(), which reads AppState,
 * filters through homeVisibleCharacters(), picks one value of Body and then fills the grid, the
 * chips and the selection line. A tapped chip only tells the state, and the new selection comes
 * back through homeChanged. The two editor coroutines share editorOpen_, wait for the pushed page
 * to close and then reload the characters, the professional one only after a save.
 */
#include "screens/home/home_screen.h"

#include "app/app_context.h"
#include "app/navigator.h"
#include "app/page_closed.h"
#include "app/responsive.h"
#include "app/state_watch.h"
#include "state/app_state.h"
#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "widgets/app_snack_bar.h"
#include "widgets/character_grid.h"
#include "widgets/filter_chip.h"
#include "widgets/flow_layout.h"
#include "widgets/panels.h"
#include "widgets/progress_ring.h"
#include "widgets/search_field.h"
#include "widgets/scroll_content.h"
#include "widgets/widget_helpers.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <tuple>

namespace korvel {

namespace {

// Label of the chip that stands for no selection; rebuildChips() recognises that chip by comparing
// with this text.
const QString allLabel = QStringLiteral("全部");

constexpr char32_t heartGlyph = 0xE0F2;
constexpr char32_t penGlyph = 0xE172;      // square-pen
constexpr char32_t sparklesGlyph = 0xE412;
constexpr char32_t chevronGlyph = 0xE06F;
constexpr char32_t alertGlyph = 0xE077;     // circle-alert
constexpr char32_t searchOffGlyph = 0xE4AD; // search-x
constexpr char32_t retryGlyph = 0xE145;     // refresh-cw

constexpr int homePadding = 16;
constexpr int searchMaxWidthDesktop = 620;

// The home area's part of what the page shows (start-up is the session's).
using HomeSlice = std::tuple<QList<Character>, bool, std::optional<QString>, QSet<QString>>;

// One tappable creation mode: an icon tile in the card's accent, title, subtitle,
// description and a trailing chevron.
class CreationModeCard : public QWidget {
public:
    // The labels for icon and chevron start empty. restyle() gives them font, glyph and colour, so
    // it can run only after all five labels exist.
    CreationModeCard(char32_t glyph, const QString& title, const QString& subtitle, const QString& description,
                     QColor accent, std::function<void()> onTap, QWidget* parent)
        : QWidget(parent), glyph_(glyph), accent_(accent), onTap_(std::move(onTap))
    {
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_StyledBackground, false);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 12, 14, 12);
        row->setSpacing(12);
        icon_ = new QLabel(this);
        icon_->setFixedSize(44, 44);
        icon_->setAlignment(Qt::AlignCenter);
        row->addWidget(icon_);
        auto* column = new QVBoxLayout;
        column->setSpacing(2);
        title_ = plainLabel(title, this);
        title_->setObjectName(QStringLiteral("mode-title"));
        subtitle_ = plainLabel(subtitle, this);
        description_ = plainLabel(description, this);
        column->addWidget(title_);
        column->addWidget(subtitle_);
        column->addWidget(description_);
        row->addLayout(column, 1);
        chevron_ = new QLabel(this);
        row->addWidget(chevron_);
        restyle();
        followThemeChanges(this, [this] { restyle(); });
    }

    void restyle()
    {
        const auto theme = AppTheme::of(this);
        icon_->setFont(AppIcons::font(22));
        // The icon is a character of the icon font, so font and text must be set together; in
        // another font the same code would not show the icon.
        icon_->setText(AppIcons::glyph(glyph_));
        icon_->setStyleSheet(QStringLiteral("QLabel { background-color: %1; color: %2; border-radius: 14px; }")
                                 .arg(rgba(colorAt(accent_, 0.14)), rgba(accent_)));
        styleLabel(title_, theme->textTheme.titleSmall, textOf(*theme), 700);
        // The subtitle follows the theme's icon accent when the theme defines one and falls back
        // to the card's own accent. The icon tile keeps the card's accent in either case.
        const QColor subtitleColor = theme->palette.iconAccent.isValid() ? theme->palette.iconAccent : accent_;
        styleLabel(subtitle_, theme->textTheme.bodyMedium, subtitleColor, 600);
        styleLabel(description_, theme->textTheme.bodySmall, mutedOf(*theme));
        chevron_->setFont(AppIcons::font(18));
        chevron_->setText(AppIcons::glyph(chevronGlyph));
        chevron_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }").arg(rgba(mutedOf(*theme))));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const auto theme = AppTheme::of(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = softOf(*theme);
        // At rest the fill has 80 percent of the theme colour's opacity and when pressed all of
        // it: 0.5 gives 0.4, then 0.5 under the finger.
        fill.setAlphaF(std::min(1.0, fill.alphaF() * (pressed_ ? 1.0 : 0.8)));
        painter.setBrush(fill);
        painter.setPen(QPen(colorAt(accent_, 0.35), 1));
        // A pen 1 wide is centred on the outline, so the shape is moved in by half a pixel. On a
        // card 300 wide it runs from 0.5 to 299.5, and the stroke fills the first and last pixel
        // instead of being cut in half.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
    }
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton) {
            pressed_ = true;
            update();
        }
    }
    // A tap counts on release, and only if the left button went down on the card and comes up
    // inside it; dragging off the card before letting go cancels it.
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        const bool was = pressed_;
        pressed_ = false;
        update();
        // The callback comes last, after the pressed look is cleared, so nothing of the card is
        // used once it has run.
        if (was && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap_)
            onTap_();
    }
private:
    char32_t glyph_;
    QColor accent_;
    std::function<void()> onTap_;
    QLabel* icon_;
    QLabel* title_;
    QLabel* subtitle_;
    QLabel* description_;
    QLabel* chevron_;
    bool pressed_ = false;
};

// The margin is added above and below the ring: 48 gives a box of 48 + 36 + 48 = 132 pixels in
// height.
QWidget* centredSpinner(QWidget* parent, int margin)
{
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, margin, 0, margin);
    auto* ring = new ProgressRing(4, box);
    ring->setFixedSize(36, 36);
    column->addWidget(ring, 0, Qt::AlignHCenter);
    return box;
}

} // namespace

// Lists the categories in order of first appearance after the "all" label. Characters with A, B
// and then B, C give "all", A, B, C. Without characters only the "all" label remains.
QStringList homeCategoryList(const QList<Character>& characters)
{
    QStringList out{allLabel};
    QSet<QString> seen;
    for (const Character& character : characters)
        for (const QString& category : character.categories)
            if (!seen.contains(category)) {
                seen.insert(category);
                out.append(category);
            }
    return out;
}

// Filters by category, sorts by use, then searches. An empty selection lets every character
// through; otherwise one shared category is enough. The order of the result comes from the sort,
// as the search only leaves characters out.
QList<Character> homeVisibleCharacters(const QList<Character>& characters, const QSet<QString>& selection,
                                       const QString& query)
{
    QList<Character> kept;
    for (const Character& character : characters) {
        if (selection.isEmpty()) {
            kept.append(character);
            continue;
        }
        for (const QString& category : character.categories)
            if (selection.contains(category)) {
                kept.append(character);
                // Stops at the first match, or a character in two selected categories would be
                // listed twice.
                break;
            }
    }
    // Most used first. Equal counts keep the order of the input: uses of 3, 7 and 3 come out as 7
    // and then the two 3s as they stood.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Character& a, const Character& b) { return a.usageCount > b.usageCount; });
    const QString needle = query.trimmed();
    // A query of blanks alone is no search and returns the whole category result.
    if (needle.isEmpty())
        return kept;
    QList<Character> matched;
    for (const Character& character : std::as_const(kept)) {
        // The search looks for the text anywhere in name, subtitle or a tag and respects upper and
        // lower case, so "ann" does not find "Ann". The tags are read only if the first two fail,
        // and the loop ends at the first hit.
        bool hit = character.name.contains(needle) || character.subtitle.contains(needle);
        for (qsizetype i = 0; !hit && i < character.tags.size(); ++i)
            hit = character.tags[i].contains(needle);
        if (hit)
            matched.append(character);
    }
    return matched;
}

// Builds every body once and lets refresh() show the right one. The panels must exist before
// restyle() and refresh() run, as both use them without null checks.
HomeScreen::HomeScreen(AppContext& context, std::function<void(const Character&)> onOpenCharacter, Editors editors,
                       QWidget* parent)
    : QWidget(parent), context_(context), onOpenCharacter_(std::move(onOpenCharacter)), editors_(std::move(editors))
{
    setObjectName(QStringLiteral("home-screen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(this);
    outer->addWidget(stack_);

    auto* bootPage = new QWidget;
    auto* bootLayout = new QVBoxLayout(bootPage);
    bootLayout->addStretch();
    auto* bootRing = new ProgressRing(4, bootPage);
    bootRing->setObjectName(QStringLiteral("home-bootstrapping"));
    bootRing->setFixedSize(36, 36);
    bootLayout->addWidget(bootRing, 0, Qt::AlignHCenter);
    bootLayout->addStretch();
    // The start-up page must be added first: refresh() switches by index, 0 for this page and 1
    // for the scrolling one.
    stack_->addWidget(bootPage);

    scroll_ = transparentScrollArea(nullptr, QStringLiteral("home-scroll"));
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(homePadding, homePadding, homePadding, 110);
    column->setSpacing(16);
    column->addWidget(buildTopBar());

    loadingBody_ = centredSpinner(content, 48);
    loadingBody_->setObjectName(QStringLiteral("home-loading"));
    column->addWidget(loadingBody_);
    // The panel hands back its message label through errorMessage_, because the text is known only
    // when a load has failed.
    errorBody_ = buildStatePanel(QStringLiteral("home-error"), alertGlyph, QStringLiteral("加载我的角色失败"),
                                 &errorMessage_, true);
    column->addWidget(errorBody_);
    createBody_ = buildCreatePanel();
    column->addWidget(createBody_);
    // This message does not change, so the label is needed just here to set it and no member keeps
    // it.
    QLabel* emptyMessage = nullptr;
    emptyBody_ = buildStatePanel(QStringLiteral("home-no-match"), searchOffGlyph, QString(), &emptyMessage, false);
    emptyMessage->setText(QStringLiteral("没有匹配的角色卡"));
    column->addWidget(emptyBody_);
    grid_ = new CharacterGrid(QStringLiteral("home-"), false, content);
    grid_->setObjectName(QStringLiteral("home-grid"));
    grid_->setOnTap([this](const Character& character) {
        if (onOpenCharacter_)
            onOpenCharacter_(character);
    });
    column->addWidget(grid_);
    column->addStretch();
    setTransparentContent(scroll_, content);
    grid_->setScrollArea(scroll_);
    stack_->addWidget(scroll_);

    // Colours the labels and draws the icons of the state panels, which are built without their
    // glyph text.
    restyle();
    if (context_.appState) {
        watchState(
            context_.appState, &AppState::homeChanged, this,
            [](const AppState& state) {
                // These are the home values refresh() draws from. If it comes to read another one,
                // that belongs in HomeSlice too, so that a change of it is followed.
                return HomeSlice{state.myCharacters, state.isLoadingMyCharacters, state.myCharactersError,
                                 state.selectedCategories()};
            },
            [this](const HomeSlice&) { refresh(); }, false);
        watchState(
            context_.appState, &AppState::sessionChanged, this,
            [](const AppState& state) { return state.isBootstrapping; }, [this](bool) { refresh(); }, false);
        refresh();
        // The first load, once the page is up; the state skips it while one runs or
        // when it already holds characters.
        const QPointer<HomeScreen> self(this);
        // Runs after the constructor has returned. The page may have been destroyed by then, which
        // the pointer check catches.
        detail::postToEventLoop([self] {
            if (self && self->context_.appState)
                self->scope_.spawn(self->scope_.run([self] { return self->context_.appState->loadMyCharacters(); }),
                                   "loading my characters");
        });
    } else {
        refresh();
    }
    // Theme changes are answered later, never from inside the event (see followThemeChanges).
    followThemeChanges(this, [this] { restyle(); });
}

HomeScreen::~HomeScreen() = default;

// Makes the title, search field, chip box and selection line. The chips themselves come from
// rebuildChips(), once the categories are known.
QWidget* HomeScreen::buildTopBar()
{
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* title = plainLabel(QStringLiteral("我的卡片"), inner);
    title->setObjectName(QStringLiteral("home-title"));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    auto* subtitle = plainLabel(QStringLiteral("我的角色广场，只显示当前账号创建的角色卡。"), inner);
    subtitle->setObjectName(QStringLiteral("home-subtitle"));
    subtitle->setAlignment(Qt::AlignCenter);
    column->addWidget(subtitle);
    // This assigns the list, while the later steps append to it. buildCreatePanel() must therefore
    // run after this method, or its labels would be lost from the list and not be styled.
    titleLabels_ = {title, subtitle};

    search_ = new SearchField(QStringLiteral("搜索我创建的角色名、设定关键词或玩法标签"), inner);
    search_->edit()->setAlignment(Qt::AlignCenter);
    connect(search_->edit(), &QLineEdit::textChanged, this, [this](const QString& text) {
        // Each change of the text filters the characters already held, without a request, so no
        // delay is needed. The query is stored trimmed, and the clear button stays hidden for
        // blanks alone.
        query_ = text.trimmed();
        refresh();
    });
    auto* searchRow = new QHBoxLayout;
    searchRow->addWidget(search_, 1);
    column->addLayout(searchRow);

    chipBox_ = new QWidget(inner);
    chipBox_->setObjectName(QStringLiteral("home-categories"));
    chipFlow_ = new FlowLayout(chipBox_, 8, 8);
    chipFlow_->setCentreHorizontally(true);
    column->addWidget(chipBox_);
    selectionLine_ = plainLabel(QString(), inner);
    selectionLine_->setObjectName(QStringLiteral("home-selection-line"));
    selectionLine_->setAlignment(Qt::AlignCenter);
    column->addWidget(selectionLine_);
    titleLabels_.append(selectionLine_);
    auto* panel = new GlassPanel(inner, QMargins(18, 18, 18, 16));
    panel->setObjectName(QStringLiteral("home-top-bar"));
    return panel;
}

// Builds the panel for an account without characters: two labels and one card per creation mode.
// The modes are plain data in a local array; each card takes copies of its texts and callback, so
// the array may end with the method.
QWidget* HomeScreen::buildCreatePanel()
{
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* title = plainLabel(QStringLiteral("创建角色"), inner);
    title->setObjectName(QStringLiteral("create-title"));
    column->addWidget(title);
    auto* subtitle = plainLabel(QStringLiteral("当前未创建角色卡，直接在这里开始创建个人角色卡。"), inner);
    subtitle->setObjectName(QStringLiteral("create-subtitle"));
    column->addWidget(subtitle);
    column->addSpacing(4);
    const QPointer<HomeScreen> self(this);
    struct Mode {
        const char* name;
        char32_t glyph;
        const char* title;
        const char* subtitle;
        const char* description;
        QColor accent;
        std::function<void()> onTap;
    };
    const Mode modes[] = {
        {"create-simple", heartGlyph, "简易创建", "快速创建恋爱陪伴角色", "只需填写封面、名称和描述词，系统自动完善角色设定。",
         QColor(0xEC, 0x48, 0x99),
         [self] {
             if (self)
                 self->scope_.spawn(self->openSimpleCreate(), "opening the simple editor");
         }},
        {"create-professional", penGlyph, "专业创建", "完整编辑角色卡",
         "自定义封面、标签、分类、模型参数、系统提示词和开场对话。", QColor(0x63, 0x66, 0xF1),
         [self] {
             if (self)
                 self->scope_.spawn(self->openProfessionalCreate(), "opening the professional editor");
         }},
        {"create-ai", sparklesGlyph, "AI 创建", "通过标签生成角色设定", "输入角色标签，由 AI 自动生成完整的角色描述和设定。",
         QColor(0xA8, 0x55, 0xF7),
         [self] {
             if (self)
                 self->openAiCreate();
         }},
    };
    for (const Mode& mode : modes) {
        // The visible texts hold Chinese characters and must be read as UTF-8; as Latin-1 each
        // byte would become a character of its own. The object name below is plain ASCII.
        auto* card = new CreationModeCard(mode.glyph, QString::fromUtf8(mode.title), QString::fromUtf8(mode.subtitle),
                                          QString::fromUtf8(mode.description), mode.accent, mode.onTap, inner);
        card->setObjectName(QString::fromLatin1(mode.name));
        column->addWidget(card);
    }
    // Adds the two labels to those restyle() goes through, where they are told apart by object
    // name.
    titleLabels_.append({title, subtitle});
    auto* panel = new GlassPanel(inner, QMargins(18, 18, 18, 18));
    panel->setObjectName(QStringLiteral("home-create-panel"));
    return panel;
}

// Shared frame of the error and no-match panels. The message label is returned through message,
// which must not be null; an empty title leaves out the heading, and the retry button is made only
// on request.
QWidget* HomeScreen::buildStatePanel(const QString& objectName, char32_t glyph, const QString& title,
                                     QLabel** message, bool withRetry)
{
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 12, 0, 12);
    column->setSpacing(8);
    auto* icon = new QLabel(inner);
    icon->setObjectName(QStringLiteral("state-icon"));
    // The glyph is kept on the label as a number, because restyle() writes the icon text and finds
    // the label by name without knowing which panel it belongs to.
    icon->setProperty("glyph", uint(glyph));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    if (!title.isEmpty()) {
        auto* heading = plainLabel(title, inner);
        heading->setObjectName(QStringLiteral("state-title"));
        heading->setAlignment(Qt::AlignCenter);
        column->addWidget(heading);
    }
    *message = plainLabel(QString(), inner);
    (*message)->setObjectName(QStringLiteral("state-message"));
    (*message)->setAlignment(Qt::AlignCenter);
    column->addWidget(*message);
    if (withRetry) {
        auto* retry = new QPushButton(QStringLiteral("重试"), inner);
        retry->setObjectName(QStringLiteral("home-retry"));
        retry->setCursor(Qt::PointingHandCursor);
        const QPointer<HomeScreen> self(this);
        // The click starts a reload in the page's scope; the outcome is shown through the state
        // watcher, not by the button.
        connect(retry, &QPushButton::clicked, this, [self] {
            if (self)
                self->scope_.spawn(self->reloadMyCharacters(), "reloading my characters");
        });
        column->addWidget(retry, 0, Qt::AlignHCenter);
    }
    auto* panel = new GlassPanel(inner, QMargins(18, 18, 18, 18));
    panel->setObjectName(objectName);
    return panel;
}

QString HomeScreen::selectionLine() const
{
    return selectionLine_->text();
}

// Draws the whole page from the state and query_. It is called for changes of either, so it must
// give the same page for the same input. Without a state it acts as for an account with no
// characters and shows the creation panel.
void HomeScreen::refresh()
{
    ++refreshes_;
    const AppState* state = context_.appState;
    const bool bootstrapping = state && state->isBootstrapping;
    const QList<Character> mine = state ? state->myCharacters : QList<Character>();
    const bool loading = state && state->isLoadingMyCharacters;
    const std::optional<QString> error = state ? state->myCharactersError : std::nullopt;
    const QSet<QString> selection = state ? state->selectedCategories() : QSet<QString>();

    // The filtered list is kept apart from mine, since an empty account and a filter without
    // matches lead to different bodies.
    const QList<Character> visible = homeVisibleCharacters(mine, selection, query_);
    // An error takes over the page only when there are no characters to show. After a failed
    // reload with 5 cards held, the grid stays; a blank error text counts as none.
    const bool showError = !loading && mine.isEmpty() && error && !error->trimmed().isEmpty();
    const bool showCreate = !showError && !loading && mine.isEmpty();
    const bool showNoMatch = !loading && !mine.isEmpty() && visible.isEmpty();

    // The first matching case wins, with start-up before everything. The spinner needs an empty
    // list, so a reload with cards at hand keeps the grid, and the no-match panel waits until
    // loading has ended.
    if (bootstrapping)
        body_ = Body::bootstrapping;
    else if (loading && mine.isEmpty())
        body_ = Body::loading;
    else if (showError)
        body_ = Body::error;
    else if (showCreate)
        body_ = Body::createPanel;
    else if (showNoMatch)
        body_ = Body::noMatch;
    else
        body_ = Body::grid;

    stack_->setCurrentIndex(body_ == Body::bootstrapping ? 0 : 1);
    loadingBody_->setVisible(body_ == Body::loading);
    errorBody_->setVisible(body_ == Body::error);
    // The error surely has a value here, because showError requires one and this body is chosen
    // only through it.
    if (body_ == Body::error)
        errorMessage_->setText(*error);
    createBody_->setVisible(body_ == Body::createPanel);
    emptyBody_->setVisible(body_ == Body::noMatch);
    grid_->setVisible(body_ == Body::grid);
    // The grid is emptied whenever another body shows, so it does not hold on to characters while
    // hidden.
    grid_->setCharacters(body_ == Body::grid ? visible : QList<Character>());

    search_->setClearVisible(!query_.isEmpty());
    // The chips come from all characters and not from the visible ones; otherwise picking one
    // category would remove the chips of the others.
    rebuildChips(homeCategoryList(mine), selection);
    // The line names one category. Reading the first element is allowed because the empty
    // selection is handled by the other branch.
    selectionLine_->setText(selection.isEmpty() ? QStringLiteral("当前显示全部我的角色分类")
                                                : QStringLiteral("当前分类：") + *selection.cbegin());
}

// Builds the chips anew only if labels, selection or size differ from what is shown. refresh()
// runs on each keystroke, and most of those change none of the three.
void HomeScreen::rebuildChips(const QStringList& categories, const QSet<QString>& selection)
{
    const bool compact = !Responsive::isDesktop(this);
    // chipsBuilt_ forces the first build, as the remembered values could otherwise match by their
    // defaults and leave the box empty.
    if (chipsBuilt_ && categories == shownCategories_ && selection == shownSelection_ && compact == chipsCompact_)
        return;
    chipsBuilt_ = true;
    chipsCompact_ = compact;
    // resizeEvent() passes these very members as arguments. The assignment then changes nothing,
    // and the loop below still reads the full list.
    shownCategories_ = categories;
    shownSelection_ = selection;
    chipFlow_->clear();
    // The list holds plain pointers to the chips, so it is emptied together with the layout that
    // showed them.
    chips_.clear();
    for (const QString& label : categories) {
        // The "all" chip is selected when no category is; any other is selected when the set
        // contains its label.
        const bool selected = label == allLabel ? selection.isEmpty() : selection.contains(label);
        auto* chip = new FilterChip(FilterChip::Look::home, label, selected, compact, std::nullopt, chipBox_);
        chip->setObjectName(QStringLiteral("home-category"));
        const QPointer<HomeScreen> self(this);
        // The label is copied into the callback, which reports it to the state. The chips then
        // change through homeChanged and refresh().
        connect(chip, &QAbstractButton::clicked, this, [self, label] {
            if (self && self->context_.appState)
                self->context_.appState->updateCategory(label);
        });
        chipFlow_->addWidget(chip);
        chips_.append(chip);
    }
}

// Gives each label its style by object name. A label in titleLabels_ with another name falls into
// the last case and gets small muted text, as the subtitles and the selection line do.
void HomeScreen::restyle()
{
    restyling_ = true;
    const auto theme = AppTheme::of(this);
    for (QLabel* label : std::as_const(titleLabels_)) {
        const QString name = label->objectName();
        if (name == u"home-title")
            styleLabel(label, theme->textTheme.titleLarge, textOf(*theme), 800);
        else if (name == u"create-title")
            styleLabel(label, theme->textTheme.headlineSmall, textOf(*theme), 800);
        else
            styleLabel(label, theme->textTheme.bodySmall, mutedOf(*theme));
    }
    for (QWidget* panel : {errorBody_, emptyBody_}) {
        for (QLabel* label : panel->findChildren<QLabel*>()) {
            if (label->objectName() == u"state-icon") {
                styleLabel(label, theme->textTheme.bodyMedium, mutedOf(*theme));
                // The state icon gets the icon font in its own size after the general label style,
                // and its glyph is read back from the property buildStatePanel() stored.
                label->setFont(AppIcons::font(34));
                label->setText(AppIcons::glyph(char32_t(label->property("glyph").toUInt())));
            } else if (label->objectName() == u"state-title") {
                styleLabel(label, theme->textTheme.titleMedium, textOf(*theme), 700);
            } else {
                styleLabel(label, theme->textTheme.bodySmall, mutedOf(*theme));
            }
        }
    }
    // Only the error panel was built with a retry button, so only that one is searched.
    if (auto* retry = errorBody_->findChild<QPushButton*>(QStringLiteral("home-retry"))) {
        retry->setIcon(AppIcons::icon(retryGlyph, theme->scheme.onPrimary));
        retry->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; border: none;"
                                            " border-radius: 18px; padding: 8px 18px; font-weight: 600; }")
                                 .arg(rgba(accentOf(*theme)), rgba(theme->scheme.onPrimary)));
    }
    restyling_ = false;
}

void HomeScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // chipsCompact_ is the opposite of desktop, so equal values below mean the chips were built
    // for the other width. Chips built compact in a narrow window have true; widened to desktop,
    // both are true and the chips are built again.
    const bool desktop = Responsive::isDesktop(this);
    grid_->setSpacing(characterGridSpacing(desktop));
    grid_->setCacheExtent(desktop ? 1400 : 900);
    search_->setMaximumWidth(desktop ? searchMaxWidthDesktop : QWIDGETSIZE_MAX);
    // The chips take the size of the window's width now (a page built before it was
    // placed in the window, or a window resized across the desktop width).
    if (chipsBuilt_ && desktop == chipsCompact_)
        rebuildChips(shownCategories_, shownSelection_);
}

// Fetches the AI models before an editor opens, unless some are already held or there is no state.
// An error is swallowed, so the caller goes on to open the editor either way.
QCoro::Task<void> HomeScreen::prepareEditor()
{
    AppState* state = context_.appState;
    if (!state || !state->aiModels.isEmpty())
        co_return;
    try {
        auto refreshing = scope_.run([state] { return state->refreshAiMeta(); });
        co_await refreshing;
    } catch (const std::exception&) {
        // The editor opens without a fresh catalogue.
    }
}

QCoro::Task<void> HomeScreen::openSimpleCreate()
{
    if (editorOpen_)
        co_return;
    // Set before the first wait, so a second tap while the models load does not open another
    // editor. Each way out on a living screen has to clear it, or both creation cards would stop
    // responding.
    editorOpen_ = true;
    auto preparing = prepareEditor();
    co_await preparing;
    // The context's navigator is preferred; without one it is looked up from this widget. If
    // neither exists, no page is created.
    Navigator* navigator = context_.navigator ? context_.navigator : Navigator::of(this);
    QWidget* page = navigator && editors_.simple ? editors_.simple(context_, {}) : nullptr;
    if (!page) {
        editorOpen_ = false;
        co_return;
    }
    const QPointer<HomeScreen> self(this);
    navigator->push(page);
    // The coroutine rests here for as long as the editor is open. The screen can be destroyed
    // meanwhile, so self is tested before any member is used again.
    co_await PageClosed{navigator, page};
    if (!self)
        co_return;
    // Cleared before the reload, so a new editor can be opened while the list is still loading.
    editorOpen_ = false;
    // This editor reports no save, so the list is loaded again however the page was closed.
    auto reloading = reloadMyCharacters();
    co_await reloading;
}

// Runs like openSimpleCreate() and shares its editorOpen_ flag, but learns from the editor whether
// a character was saved.
QCoro::Task<void> HomeScreen::openProfessionalCreate()
{
    if (editorOpen_)
        co_return;
    editorOpen_ = true;
    auto preparing = prepareEditor();
    co_await preparing;
    Navigator* navigator = context_.navigator ? context_.navigator : Navigator::of(this);
    // The flag is shared because it is written by the page's callback and read by this coroutine,
    // and either may end first. A reference to a local would dangle if the page outlived the
    // coroutine.
    auto saved = std::make_shared<bool>(false);
    QWidget* page = navigator && editors_.professional
                        ? editors_.professional(context_, std::nullopt, [saved](const Character&) { *saved = true; })
                        : nullptr;
    if (!page) {
        editorOpen_ = false;
        co_return;
    }
    const QPointer<HomeScreen> self(this);
    navigator->push(page);
    co_await PageClosed{navigator, page};
    if (!self)
        co_return;
    editorOpen_ = false;
    // Closing the editor without saving leaves the list as it is and sends no request.
    if (*saved) {
        auto reloading = reloadMyCharacters();
        co_await reloading;
    }
}

void HomeScreen::openAiCreate()
{
    showAppSnackBar(this, QStringLiteral("AI 创建功能完善中，敬请期待"));
}

// Used by the retry button and after an editor closes. Standard exceptions end here, so callers
// can await it without a handler, and the watcher on homeChanged brings the new list to the page.
QCoro::Task<void> HomeScreen::reloadMyCharacters()
{
    AppState* state = context_.appState;
    if (!state)
        co_return;
    try {
        auto loading = scope_.run([state] { return state->loadMyCharacters(true); });
        co_await loading;
    } catch (const std::exception&) {
        // The failure reaches the page through myCharactersError.
    }
}

} // namespace korvel
