/*
 * Shows one character by id, either as a full detail page or as a small page with a spinner, an
 * error or a not-found text. refresh() picks between them from the character findCharacter()
 * returns and the loading fields, and is run again when the watched state lists, the viewer's
 * profile or the load status change. Missing details are fetched by ensureCharacterLoaded() and
 * fetch(), where fetchRun_ tells a current answer from an outdated one. The detail page is one
 * template that is kept and given new fields, while the small pages are rebuilt when their content
 * changes. Likes, comments and chat are reached through callbacks holding their own copy of the
 * character.
 */
#include "screens/characters/character_detail_screen.h"

#include "app/app_context.h"
#include "app/device_backdrop.h"
#include "app/state_watch.h"
#include "screens/auth/auth_parts.h"
#include "screens/chat/chat_message_body.h"
#include "state/app_state.h"
#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "utils/character_text_template.h"
#include "utils/media_url.h"
#include "widgets/app_bar_back_button.h"
#include "widgets/app_snack_bar.h"
#include "widgets/character_card.h"
#include "widgets/images.h"
#include "widgets/progress_ring.h"
#include "widgets/role_detail_template.h"
#include "widgets/widget_helpers.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <tuple>

namespace korvel {

namespace {

constexpr char32_t chatGlyph = 0xE116; // message-circle
// Width and height belong together: 220 * 3 / 2 = 330 keeps the 2:3 shape.
constexpr int coverWidth = 220;
constexpr int coverHeight = 330; // 2:3
constexpr double coverRadius = 20;

// The 2:3 cover box: the cover picture, or the fallback when there is none or it fails.
class CharacterCover : public QWidget {
public:
    explicit CharacterCover(const Character& character, QWidget* parent = nullptr) : QWidget(parent)
    {
        setObjectName(QStringLiteral("character-cover"));
        setFixedSize(coverWidth, coverHeight);
        gradient_ = character.coverGradient;
        const QString address = resolveMediaUrl(character.coverImageUrl);
        // The picture is cut to the rounded box with smooth edges; the fallback is this
        // box's own rounded fill.
        if (!address.isEmpty()) {
            // The last argument is the box width in device pixels, for example 440 at a pixel
            // ratio of 2. The callback supplies the fallback widget.
            auto* picture = new CachedCoverImage(
                QUrl(address), ImageFit::cover,
                [](QWidget* context, const QString&) { return new CoverFallback(context); }, this, nullptr,
                int(coverWidth * devicePixelRatioF()));
            picture->setObjectName(QStringLiteral("cover-picture"));
            picture->setShape(PictureShape::rounded(coverRadius));
            picture_ = picture;
        } else {
            picture_ = new CoverFallback(this);
        }
        // The box has a fixed size, so placing the child once is enough and no resize handling is
        // needed.
        picture_->setGeometry(rect());
    }

protected:
    // The fallback's look: the character's cover gradient, else the theme's soft surface.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QLinearGradient fill(0, 0, width(), height());
        QList<QColor> colours;
        // Entries that do not parse as a colour are dropped, so a partly broken gradient still
        // paints with the rest.
        for (const QString& text : gradient_)
            if (QColor colour(text.trimmed()); colour.isValid())
                colours.append(colour);
        const auto theme = AppTheme::of(this);
        // With no usable colour left, two theme colours take over. Since the theme is read on
        // painting, they follow a theme change.
        if (colours.isEmpty())
            colours = {softOf(*theme), tintedOf(*theme)};
        // A single colour is doubled, because the stop positions below divide by the number of
        // colours minus one and would otherwise divide by zero.
        if (colours.size() == 1)
            colours.append(colours.first());
        // Spreads the colours evenly from corner to corner: three of them land at 0, 0.5 and 1.
        for (int i = 0; i < colours.size(); ++i)
            fill.setColorAt(double(i) / (colours.size() - 1), colours[i]);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), coverRadius, coverRadius);
        painter.setPen(colorAt(textOf(*theme), 0.35));
        painter.setFont(AppIcons::font(40));
        painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(0xE19F)); // user
    }

private:
    QStringList gradient_;
    QWidget* picture_ = nullptr;
};

using DetailSlice = std::pair<QList<Character>, QList<Character>>;

// Posts a comment; a failure is said on the page (the template keeps the typed text).
// Everything it uses after the wait is held by its own frame.
QCoro::Task<> submitComment(QPointer<QWidget> page, AppState* state, Character character, QString text)
{
    // Without a state there is nowhere to post, and the task simply ends without an error.
    if (!state)
        co_return;
    try {
        auto posting = state->submitCharacterComment(character, text);
        co_await posting;
    } catch (const std::exception&) {
        if (page)
            showAppSnackBar(page, QStringLiteral("评论发送失败，请稍后重试"));
        // Passed on after the message, so that whoever awaits the task sees a failure and not a
        // posted comment.
        throw;
    }
}

} // namespace

// Below 10000 the exact number is shown, so 9999 gives "9999 字"; from there on it is given in
// units of 万 (ten thousand) with one decimal.
QString formatPromptCharCount(qint64 count)
{
    if (count < 10000)
        return QStringLiteral("%1 字").arg(count);
    // One tenth of 万 is 1000, and adding 500 rounds to the nearest: 12345 gives 12845 / 1000 = 12,
    // shown as "1.2万字", while 12500 gives 13, shown as "1.3万字". Integer arithmetic keeps the
    // decimal in place, so 10000 reads "1.0万字".
    const qint64 tenths = (count + 500) / 1000;
    return QStringLiteral("%1.%2万字").arg(tenths / 10).arg(tenths % 10);
}

// The order here is the order on the page: categories, the two counts, the optional entries, then
// the tags. The counts are listed even at 0.
QStringList characterDetailBadges(const Character& character)
{
    QStringList badges = character.categories;
    badges.append(QStringLiteral("使用 %1").arg(character.usageCount));
    badges.append(QStringLiteral("%1 条评论").arg(character.commentCount));
    // A prompt length of 0 gets no badge.
    if (const qint64 count = character.promptCharCount(); count > 0)
        badges.append(QStringLiteral("描述词 ") + formatPromptCharCount(count));
    // A name that is absent and one made of blanks are treated alike, here and for the creator
    // below; otherwise a badge with a caption and no value could appear.
    if (character.aiConfig.modelName && !character.aiConfig.modelName->trimmed().isEmpty())
        badges.append(QStringLiteral("模型 ") + character.aiConfig.modelName->trimmed());
    if (character.creatorDisplayName && !character.creatorDisplayName->trimmed().isEmpty())
        badges.append(QStringLiteral("作者 ") + character.creatorDisplayName->trimmed());
    badges.append(character.tags);
    return badges;
}

CharacterDetailScreen::CharacterDetailScreen(AppContext& context, qint64 characterId, Character initialCharacter,
                                             std::function<void(const Character&)> openChat, QWidget* parent)
    : QWidget(parent), context_(context), characterId_(characterId), initial_(std::move(initialCharacter)),
      openChat_(std::move(openChat))
{
    setObjectName(QStringLiteral("character-detail-screen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(this);
    outer->addWidget(stack_);
    // Comes before the first refresh() so that loading_ is already set when that runs; a character
    // known without its details then starts with the spinner.
    ensureCharacterLoaded();
    if (context_.appState) {
        watchState(
            context_.appState, &AppState::homeChanged, this,
            [](const AppState& state) { return DetailSlice{state.myCharacters, state.characters}; },
            [this](const DetailSlice&) { refresh(); }, false);
        // The introduction names the viewer.
        watchState(
            context_.appState, &AppState::sessionChanged, this,
            [](const AppState& state) { return state.profileSummary; }, [this](const auto&) { refresh(); }, false);
    }
    refresh();
}

CharacterDetailScreen::~CharacterDetailScreen() = default;

void CharacterDetailScreen::setCharacterId(qint64 characterId, Character initialCharacter)
{
    // Replaced even when the id stays the same, since findCharacter() may be relying on this copy.
    initial_ = std::move(initialCharacter);
    if (characterId == characterId_) {
        refresh();
        return;
    }
    characterId_ = characterId;
    ++fetchRun_; // an answer still on its way belongs to the previous character
    // The outdated fetch returns before it would reset these fields, so it has to be done here. If
    // loading_ stayed true, ensureCharacterLoaded() would return at once and the new character
    // would not be fetched.
    loading_ = false;
    loadAttempted_ = false;
    notFound_ = false;
    loadError_.reset();
    const QPointer<CharacterDetailScreen> self(this);
    // Loading starts on a later turn of the event loop; the refresh() below draws what is already
    // known about the new character in the meantime.
    detail::postToEventLoop([self] {
        if (!self)
            return;
        self->ensureCharacterLoaded();
        self->refresh();
    });
    refresh();
}

// Looks in the user's own characters first, then in the general list, then at the copy given by
// the caller, so state data wins over that copy. The result is a copy and stays valid when the
// lists change.
std::optional<Character> CharacterDetailScreen::findCharacter() const
{
    if (const AppState* state = context_.appState) {
        for (const Character& character : state->myCharacters)
            if (character.id == characterId_)
                return character;
        for (const Character& character : state->characters)
            if (character.id == characterId_)
                return character;
    }
    // The id is compared because the caller's copy may belong to another character, in which case
    // it must not be shown.
    if (initial_.id == characterId_)
        return initial_;
    return std::nullopt;
}

std::optional<Character> CharacterDetailScreen::shownCharacter() const
{
    return findCharacter();
}

void CharacterDetailScreen::ensureCharacterLoaded()
{
    // loadAttempted_ stays set after a failure too, so refreshing does not repeat the request;
    // setCharacterId() with a different id clears it.
    if (loading_ || loadAttempted_)
        return;
    const std::optional<Character> found = findCharacter();
    // Full details are already at hand, so neither flag is set and no request is made.
    if (found && found->detailsLoaded)
        return;
    // Set before the fetch is posted, so that a second call in between does not queue another one.
    loading_ = true;
    const QPointer<CharacterDetailScreen> self(this);
    const qint64 id = characterId_;
    // Gives this fetch its own number. If run 1 is queued and setCharacterId() raises the counter
    // to 2, the posted call finds 1 != 2 and does nothing; the next load then takes 3.
    const int run = ++fetchRun_;
    detail::postToEventLoop([self, id, run] {
        if (self && self->fetchRun_ == run)
            self->scope_.spawn(self->fetch(id, run), "fetching a character");
    });
}

QCoro::Task<void> CharacterDetailScreen::fetch(qint64 id, int run)
{
    AppState* state = context_.appState;
    if (!state) {
        // Without a state the attempt counts as made, which ends the spinner and keeps the load
        // from being tried again.
        loading_ = false;
        loadAttempted_ = true;
        refresh();
        co_return;
    }
    std::optional<Character> fetched;
    std::optional<QString> failure;
    try {
        auto fetching = scope_.run([state, id] { return state->fetchCharacter(id); });
        fetched = co_await fetching;
    } catch (const std::exception&) {
        // Kept as text and applied further down, so a failure passes the same check for an
        // outdated run as a success does.
        failure = auth::errorTextForm(std::current_exception());
    }
    // Only the newest fetch for the character shown applies its answer.
    if (run != fetchRun_ || id != characterId_)
        co_return;
    if (failure) {
        loadError_ = failure;
    } else {
        loadError_.reset();
        // The answer is tested just for being there; its content is not stored here. What the page
        // shows still comes from findCharacter(), that is from the state's lists or the initial
        // copy.
        notFound_ = !fetched.has_value();
    }
    loading_ = false;
    loadAttempted_ = true;
    refresh();
}

void CharacterDetailScreen::refresh()
{
    const std::optional<Character> character = findCharacter();
    // An error made up of blanks counts as no error, so the page does not show a heading with
    // nothing under it.
    const std::optional<QString> error =
        loadError_ && !loadError_->trimmed().isEmpty() ? loadError_ : std::optional<QString>();
    const QString errorText = error ? QStringLiteral("角色加载失败，请稍后重试\n") + *error : QString();
    const QString notFoundText = QStringLiteral("角色不存在或已被删除");
    if (character) {
        // The status pages apply to a character whose details are missing, with loading ahead of
        // error and error ahead of not found. Once details are loaded they are shown even if an
        // earlier error is still recorded. Missing details with none of the three reasons still
        // show the partial character.
        if (!character->detailsLoaded && loading_)
            showStatePage(Shown::spinner, QString());
        else if (!character->detailsLoaded && error)
            showStatePage(Shown::error, errorText);
        else if (!character->detailsLoaded && notFound_)
            showStatePage(Shown::notFound, notFoundText);
        else
            showDetail(*character);
        return;
    }
    if (error)
        showStatePage(Shown::error, errorText);
    else
        showStatePage(Shown::notFound, notFoundText);
}

QString CharacterDetailScreen::statusText() const
{
    // shown_ decides here, so an old status text is not reported while the detail page is up.
    return shown_ == Shown::detail ? QString() : statusText_;
}

void CharacterDetailScreen::showStatePage(Shown shown, const QString& text)
{
    // Nothing has changed, so the page is kept; repeated refreshes would otherwise rebuild it and
    // restart the spinner.
    if (statePage_ && shown_ == shown && statusText_ == text && stack_->currentWidget() == statePage_)
        return;
    shown_ = shown;
    statusText_ = text;
    if (statePage_) {
        // Removing a page from the stack does not delete it, so that is done separately, and
        // deferred in case the call came from one of the page's own widgets.
        stack_->removeWidget(statePage_);
        statePage_->deleteLater();
    }
    const auto theme = AppTheme::of(this);
    statePage_ = new QWidget;
    statePage_->setObjectName(QStringLiteral("detail-state-page"));
    auto* column = new QVBoxLayout(statePage_);
    column->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QWidget(statePage_);
    bar->setFixedHeight(56);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(4, 0, 16, 0);
    barRow->addWidget(buildTransparentAppBarBackButton(bar));
    auto* title = plainLabel(QStringLiteral("角色详情"), bar, false);
    title->setObjectName(QStringLiteral("page-title"));
    title->setFont(theme->appBarTitle.font());
    barRow->addWidget(title, 1);
    column->addWidget(bar);
    column->addStretch();
    if (shown == Shown::spinner) {
        auto* ring = new ProgressRing(4, statePage_);
        ring->setObjectName(QStringLiteral("detail-spinner"));
        ring->setFixedSize(36, 36);
        column->addWidget(ring, 0, Qt::AlignHCenter);
    } else {
        auto* label = plainLabel(text, statePage_);
        label->setObjectName(QStringLiteral("detail-status"));
        label->setAlignment(Qt::AlignCenter);
        styleLabel(label, theme->textTheme.bodyLarge, textOf(*theme));
        auto* padded = new QHBoxLayout;
        padded->setContentsMargins(24, 0, 24, 0);
        padded->addWidget(label);
        column->addLayout(padded);
    }
    column->addStretch();
    stack_->addWidget(statePage_);
    stack_->setCurrentWidget(statePage_);
}

// Runs on each refresh that ends in details: all fields are built anew from the given character
// and handed to the template.
void CharacterDetailScreen::showDetail(const Character& character)
{
    shown_ = Shown::detail;
    statusText_.clear();
    const QPointer<CharacterDetailScreen> self(this);
    RoleDetailTemplate::Fields fields;
    fields.pageTitle = QStringLiteral("角色卡详情");
    fields.title = character.name;
    fields.subtitle = character.subtitle;
    const AppState* state = context_.appState;
    // The introduction may address the viewer, whose display name is used if a profile is present;
    // without one the text is resolved with no name.
    fields.introText = resolveCharacterTemplateTextForViewer(
        state && state->profileSummary ? std::optional<QString>(state->profileSummary->displayName) : std::nullopt,
        character, character.description);
    fields.cover = new CharacterCover(character);
    for (const QString& badge : characterDetailBadges(character))
        fields.badges.append(new RoleDetailBadge(badge));
    auto* like = new RoleDetailLikeButton(
        [self, character] {
            // A like still in progress makes further clicks do nothing. The character is captured
            // by value, since the reference passed to showDetail() ends with the call.
            if (self && !self->liking_)
                self->scope_.spawn(self->toggleLike(character), "toggling a like");
        },
        character.liked, QStringLiteral("点赞 %1").arg(character.likes));
    like->setObjectName(QStringLiteral("detail-like"));
    fields.actions.append(like);
    auto* chat = new QPushButton(QStringLiteral("聊天"));
    chat->setObjectName(QStringLiteral("detail-chat"));
    chat->setCursor(Qt::PointingHandCursor);
    chat->setIconSize(QSize(18, 18));
    // In the accent of the theme of its place, and of each new theme.
    const auto styleChat = [chat] {
        const auto theme = AppTheme::of(chat);
        chat->setIcon(AppIcons::icon(chatGlyph, theme->scheme.onPrimary));
        setStyleSheetIfChanged(chat, QStringLiteral("QPushButton { background-color: %1; color: %2; border: none;"
                                                    " border-radius: 20px; padding: 10px 20px; font-weight: 600; }")
                                         .arg(rgba(accentOf(*theme)), rgba(theme->scheme.onPrimary)));
    };
    styleChat();
    followThemeChanges(chat, styleChat, FollowParent::yes);
    // With the button as the receiver, the connection ends when the button is deleted; the screen
    // itself is checked separately through self.
    QObject::connect(chat, &QPushButton::clicked, chat, [self, character] {
        if (self && self->openChat_)
            self->openChat_(character);
    });
    fields.actions.append(chat);
    AppState* mutableState = context_.appState;
    for (const CharacterComment& comment : character.comments) {
        RoleDetailCommentItem item;
        item.id = comment.id;
        item.author = comment.author;
        item.content = comment.content;
        item.createdAt = comment.createdAt;
        item.canDelete = comment.canDelete;
        // onDelete stays empty for comments the user may not delete, and also when there is no
        // state to carry out the deletion.
        if (comment.canDelete && mutableState)
            item.onDelete = [mutableState, character, comment]() -> QCoro::Task<> {
                co_await mutableState->deleteCharacterComment(character, comment);
            };
        fields.comments.append(item);
    }
    fields.commentsBadge = QStringLiteral("评论区");
    fields.commentsTitle = QStringLiteral("社区讨论");
    fields.commentsSubtitle = QStringLiteral("围绕角色调校、世界观和互动方式继续扩展。");
    fields.commentHint = QStringLiteral("写下你的评论");
    // Gets a guarded page pointer and its own character, so posting can outlast this call and the
    // set of fields it came from.
    fields.onSubmitComment = [self, mutableState, character](QString text) {
        return submitComment(QPointer<QWidget>(self.data()), mutableState, character, std::move(text));
    };
    // The template is created on the first visit to the details and kept in the stack afterwards,
    // also while a status page is in front. Later refreshes replace its fields, and the device
    // background is hooked up once.
    if (!template_) {
        template_ = new RoleDetailTemplate(std::move(fields));
        template_->setObjectName(QStringLiteral("detail-template"));
        followDeviceBackground(template_->backdrop(), context_.appState);
        stack_->addWidget(template_);
    } else {
        template_->setFields(std::move(fields));
    }
    stack_->setCurrentWidget(template_);
    // Its chat opens on an HTML card: the web engine starts while the user reads here.
    const std::optional<QString> viewer = state && state->profileSummary
        ? std::optional<QString>(state->profileSummary->displayName)
        : std::nullopt;
    // Warming is asked for when the opening text, with its placeholders resolved for this viewer,
    // contains form elements. The callback is optional.
    if (context_.warmHtmlViews
        && ChatMessageBody::hasFormElements(
            resolveCharacterTemplateTextForViewer(viewer, character, character.openingText)))
        context_.warmHtmlViews(this);
    // Done after the template has become the current page, so the stack does not have to pick
    // another one. Clearing the pointer makes showStatePage() build a new page next time.
    if (statePage_) {
        stack_->removeWidget(statePage_);
        statePage_->deleteLater();
        statePage_ = nullptr;
    }
}

QCoro::Task<void> CharacterDetailScreen::toggleLike(Character character)
{
    AppState* state = context_.appState;
    // Checked again here because the coroutine's body is what sets the flag; the click handler
    // merely tests it before spawning.
    if (!state || liking_)
        co_return;
    // Set before the wait so that clicks during the request are ignored, and cleared at the end
    // after a success as well as after a reported failure.
    liking_ = true;
    try {
        auto toggling = scope_.run([state, character] { return state->toggleCharacterLike(character); });
        // No refresh() follows: the new like count appears when the state's character lists change
        // and the watch from the constructor redraws the page.
        co_await toggling;
    } catch (const std::exception&) {
        showAppSnackBar(this, QStringLiteral("点赞失败，请稍后重试"));
    }
    liking_ = false;
}

} // namespace korvel
