/*
 * Shows the detail page of one character by filling a RoleDetailTemplate, and fills it anew when
 * the state or the page's own data may have changed. shownCharacter picks the copy to show, and
 * refresh turns it into texts, badges, buttons and comments; the constructor, its two state
 * watches and handleEdit all end in refresh. Editing is a coroutine in the page's scope that
 * raises editing_, refreshes to show the busy button, waits for the editor callback, keeps a saved
 * result and refreshes again. Button handlers hold a copy of the character from the refresh that
 * built them, so they act on what was on screen.
 */
#include "screens/profile_center/profile_character_detail_screen.h"

#include "app/app_context.h"
#include "app/app_pages.h"
#include "app/device_backdrop.h"
#include "app/navigator.h"
#include "app/state_watch.h"
#include "async/spawn.h"
#include "state/app_state.h"
#include "theme/app_icons.h"
#include "utils/character_text_template.h"
#include "utils/media_url.h"
#include "widgets/images.h"
#include "widgets/role_detail_template.h"
#include "widgets/widget_helpers.h"

#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <cmath>

namespace korvel {

namespace {

constexpr int coverWidth = 220;

// A soft gradient with a glyph, shown without a cover or when it fails to load.
class ProfileCharacterCoverFallback : public QWidget {
public:
    explicit ProfileCharacterCoverFallback(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("cover-fallback"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        QLinearGradient gradient(0, 0, width(), height());
        gradient.setColorAt(0, QColor(0xFF, 0xE6, 0xF1));
        gradient.setColorAt(1, QColor(0xF4, 0xE8, 0xF8));
        // It fills the rounded cover box (radius 20), with smooth corners.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(gradient);
        painter.drawRoundedRect(QRectF(rect()), 20, 20);
        // The glyph is 36 px square, so half of it, 18, is taken off the middle: in a 220 x 330
        // box it is drawn at (92, 147).
        const QPixmap glyph = AppIcons::icon(QStringLiteral("image"), QColor(0xC0, 0x84, 0xA8)).pixmap(36, 36);
        painter.drawPixmap(width() / 2 - 18, height() / 2 - 18, glyph);
    }
};

// The 220 px wide 2:3 cover box, its picture or fallback cut to radius 20 with smooth edges.
class ProfileCharacterCover : public QWidget {
public:
    ProfileCharacterCover(const Character& character, QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("character-cover"));
        // Evaluated from the left: 220 * 3 = 660, then / 2 = 330. Written as coverWidth * (3 / 2),
        // integer division would give a square of 220.
        setFixedSize(coverWidth, coverWidth * 3 / 2);
        const QString address = resolveMediaUrl(character.coverImageUrl);
        if (address.isEmpty())
            inner_ = new ProfileCharacterCoverFallback(this);
        else {
            auto* picture = new CachedCoverImage(QUrl(address), ImageFit::cover,
                                                 [](QWidget* context, const QString&) -> QWidget* {
                                                     return new ProfileCharacterCoverFallback(context);
                                                 },
                                                 this);
            picture->setShape(PictureShape::rounded(20));
            inner_ = picture;
        }
    }

protected:
    // The child sits in no layout, so it gets its size here. Qt holds back the resize event of a
    // widget that is still hidden, so inner_ is already set when this first runs.
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        inner_->setGeometry(rect());
    }

private:
    QWidget* inner_;
};

// Returns a copy, so the result stays valid when the list in AppState is replaced later. The first
// match wins; no match gives nullopt.
std::optional<Character> findById(const QList<Character>& list, qint64 id)
{
    for (const Character& character : list)
        if (character.id == id)
            return character;
    return std::nullopt;
}

} // namespace

// The character passed in fixes the id that is looked up and serves as the copy of last resort.
// The template has to exist before refresh runs, because refresh ends by handing it the fields.
ProfileCharacterDetailScreen::ProfileCharacterDetailScreen(AppContext& context, Character character,
                                                           EditCallback onEdit, QWidget* parent)
    : QWidget(parent), context_(context), character_(std::move(character)), onEdit_(std::move(onEdit))
{
    setObjectName(QStringLiteral("profile-character-detail"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    template_ = new RoleDetailTemplate({}, this);
    followDeviceBackground(template_->backdrop(), context_.appState);
    layout->addWidget(template_);
    // The selector takes both lists because shownCharacter searches both, and canEdit depends on
    // the first.
    watchState(
        context_.appState, &AppState::homeChanged, this,
        [](const AppState& s) { return std::make_pair(s.myCharacters, s.characters); },
        [this](const auto&) { refresh(); }, false);
    // The viewer's display name goes into the intro text that refresh resolves, so a renamed
    // profile needs a refresh even when the character is unchanged.
    watchState(
        context_.appState, &AppState::sessionChanged, this,
        [](const AppState& s) { return s.profileSummary ? std::optional(s.profileSummary->displayName) : std::nullopt; },
        [this](const auto&) { refresh(); }, false);
    refresh();
}

// Searches myCharacters first, then characters, then falls back to character_. If id 7 is in both
// lists, the copy from myCharacters is shown; if it is in neither, or there is no state, the page
// keeps showing the copy it holds.
Character ProfileCharacterDetailScreen::shownCharacter() const
{
    if (AppState* state = context_.appState) {
        if (auto own = findById(state->myCharacters, character_.id))
            return *own;
        if (auto listed = findById(state->characters, character_.id))
            return *listed;
    }
    return character_;
}

bool ProfileCharacterDetailScreen::canEdit() const
{
    // Only the user's own characters can be edited: a liked character of another
    // account is not the user's to save.
    AppState* state = context_.appState;
    return onEdit_ && state && findById(state->myCharacters, character_.id).has_value();
}

// Rebuilds the whole set of fields with new widgets instead of patching the old ones. Pointers to
// buttons from an earlier call must therefore not be kept across a refresh.
void ProfileCharacterDetailScreen::refresh()
{
    AppState* state = context_.appState;
    const Character character = shownCharacter();
    // For the click handlers of the chat and edit buttons: it turns null when the page is
    // destroyed, so they can test it before touching members.
    const QPointer<ProfileCharacterDetailScreen> self(this);

    RoleDetailTemplate::Fields fields;
    fields.pageTitle = QStringLiteral("角色卡详情");
    fields.title = character.name;
    fields.subtitle = character.subtitle;
    fields.introText = resolveCharacterTemplateTextForViewer(
        state && state->profileSummary ? std::optional(state->profileSummary->displayName) : std::nullopt, character,
        character.description);
    fields.cover = new ProfileCharacterCover(character, nullptr);
    // Badges keep this order: categories, usage, comment count, then the optional ones, then tags.
    // With category A, 3 uses, no comments, no optional values and tag B, the row reads A, 使用 3, 0
    // 条评论, B.
    QStringList badges = character.categories;
    badges << QStringLiteral("使用 %1").arg(character.usageCount) << QStringLiteral("%1 条评论").arg(character.commentCount);
    if (character.promptCharCount() > 0)
        badges << QStringLiteral("描述词 ") + formatPromptCharCount(character.promptCharCount());
    // A name can be absent or consist of blanks; both are skipped, so no badge shows a bare
    // prefix. The creator name below follows the same rule.
    if (character.aiConfig.modelName && !character.aiConfig.modelName->trimmed().isEmpty())
        badges << QStringLiteral("模型 ") + character.aiConfig.modelName->trimmed();
    if (character.creatorDisplayName && !character.creatorDisplayName->trimmed().isEmpty())
        badges << QStringLiteral("作者 ") + character.creatorDisplayName->trimmed();
    badges << character.tags;
    for (const QString& badge : badges)
        fields.badges.append(new RoleDetailBadge(badge));

    // A like outlives the page: the user's tap is carried out even when the page closes.
    auto* like = new RoleDetailLikeButton(
        [state, character] {
            if (state)
                spawnDetached(state->toggleCharacterLike(character), "toggling a like");
        },
        character.liked, QStringLiteral("点赞 %1").arg(character.likes));
    like->setObjectName(QStringLiteral("like-button"));
    fields.actions.append(like);
    auto* chat = new QPushButton(QStringLiteral("聊天"));
    chat->setObjectName(QStringLiteral("chat-button"));
    // In the filled button's text colour (dark on the white style's light button).
    const auto paintChatIcon = [chat] {
        // The theme is looked up on each call, so the same lambda serves the first paint and later
        // theme changes. A theme without its own filled-button foreground falls back to onPrimary.
        const AppTheme& theme = themeOf(chat);
        chat->setIcon(AppIcons::icon(QStringLiteral("message-circle"),
                                     theme.filledButton.foreground.value_or(theme.scheme.onPrimary)));
    };
    paintChatIcon();
    followThemeChanges(chat, paintChatIcon, FollowParent::yes);
    chat->setIconSize(QSize(18, 18));
    QObject::connect(chat, &QPushButton::clicked, chat, [self, character] {
        if (self && self->context_.navigator)
            self->context_.navigator->push(AppPages::standard().chat(self->context_, character, 0));
    });
    fields.actions.append(chat);
    // Cleared first, so editButton() returns null when the character cannot be edited, and not the
    // button of the previous refresh.
    editButton_ = nullptr;
    if (canEdit()) {
        editButton_ = new QPushButton;
        editButton_->setObjectName(QStringLiteral("edit-button"));
        editButton_->setText(QStringLiteral("编辑角色"));
        editButton_->setProperty("korvelVariant", QStringLiteral("outlined"));
        // In the text colour of the theme it shows, a new theme included.
        const QString glyph = editing_ ? QStringLiteral("loader-circle") : QStringLiteral("pencil");
        // The lambda holds this particular button. Reading editButton_ instead would make it
        // follow the member, which the next refresh replaces.
        QPushButton* edit = editButton_;
        const auto paintIcon = [edit, glyph] { edit->setIcon(AppIcons::icon(glyph, textOf(themeOf(edit)))); };
        paintIcon();
        followThemeChanges(edit, paintIcon, FollowParent::yes);
        editButton_->setIconSize(editing_ ? QSize(14, 14) : QSize(16, 16));
        editButton_->setEnabled(!editing_);
        QObject::connect(editButton_, &QPushButton::clicked, editButton_, [self] {
            // Disabling the button covers normal clicks; editing_ is tested here as well, so one
            // edit runs at a time. The task is spawned in scope_, unlike the like above, because
            // its result is of use to this page alone.
            if (self && !self->editing_)
                self->scope_.spawn(self->handleEdit(), "editing a character");
        });
        fields.actions.append(editButton_);
    }

    for (const CharacterComment& comment : character.comments) {
        RoleDetailCommentItem item{comment.id, comment.author, comment.content, comment.createdAt, comment.canDelete, {}};
        // onDelete stays empty unless the comment is marked as deletable and there is a state to
        // carry out the deletion.
        if (comment.canDelete && state)
            item.onDelete = [state, character, comment] { return state->deleteCharacterComment(character, comment); };
        fields.comments.append(item);
    }
    fields.commentsBadge = QStringLiteral("评论区");
    fields.commentsTitle = QStringLiteral("社区讨论");
    fields.commentsSubtitle = QStringLiteral("围绕角色调校、世界观和互动方式继续扩展。");
    fields.commentHint = QStringLiteral("写下你的评论");
    fields.onSubmitComment = [state, character](QString text) -> QCoro::Task<> {
        auto submitting = state->submitCharacterComment(character, text);
        co_await submitting;
    };
    template_->setFields(std::move(fields));
}

// Runs one edit from click to result. editing_ must be raised before the first refresh, since that
// call reads it to pick the loader icon and disable the button, and lowered before the second,
// which brings the pencil back.
QCoro::Task<void> ProfileCharacterDetailScreen::handleEdit()
{
    if (editing_ || !onEdit_)
        co_return;
    const QPointer<ProfileCharacterDetailScreen> self(this);
    editing_ = true;
    refresh();
    std::exception_ptr failure;
    std::optional<Character> edited;
    try {
        // Through the page's scope: the editor's loads end with the page.
        const EditCallback onEdit = onEdit_;
        const Character character = character_;
        auto running = scope_.run([onEdit, character] { return onEdit(character); });
        edited = co_await running;
    } catch (const std::exception&) {
        // Kept for later instead of being rethrown here, so that a failed edit also gets past the
        // reset of editing_ below.
        failure = std::current_exception();
    }
    // The page may have been destroyed during the wait, so members are reached through self from
    // here on. An edit that saved nothing leaves character_ as it was.
    if (self) {
        if (edited)
            self->character_ = *edited;
        self->editing_ = false;
        self->refresh();
    }
    // Rethrown last, with the button usable again, so the failure reaches the task that awaits
    // this coroutine.
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace korvel
