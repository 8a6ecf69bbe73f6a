/*
 * Runs the account page: signing in, a three-step registration and the entry to the password
 * reset. The page's fields are the single source of truth; handlers change them and call
 * refresh(), which pushes the values into the widgets again. Network work runs as coroutines that
 * check a QPointer to the page after waiting, since the page may be gone by then, while
 * isSubmitting_ and isCheckingStep_ keep a second click from starting the work twice. In register
 * mode the page wears the theme picked in step three, in login mode that of its surroundings. The
 * registration form is created on first use, so code touching it must come after
 * ensureRegisterForm() or test for it.
 */
#include "screens/auth/auth_screen.h"

#include "app/app_context.h"
#include "app/navigator.h"
#include "app/responsive.h"
#include "async/spawn.h"
#include "screens/auth/auth_parts.h"
#include "repositories/app_repository.h"
#include "screens/auth/reset_password_dialog.h"
#include "state/app_state.h"
#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "utils/text_utils.h"
#include "widgets/app_snack_bar.h"
#include "widgets/panels.h"
#include "widgets/scroll_content.h"
#include "widgets/widget_helpers.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace korvel {

using namespace auth;

namespace {

// The card of the page: a glass panel whose diagonal gradient runs between the
// palette's two panel colours.
class AuthCard : public QWidget, public Themed {
public:
    explicit AuthCard(QWidget* parent = nullptr) : QWidget(parent)
    {
        setObjectName(QStringLiteral("auth-card"));
        setAttribute(Qt::WA_TranslucentBackground);
    }

    // A page without a theme of its own or around it is treated like a non-minimal one and gets a
    // black shadow. An existing effect is reused, and removing it through nullptr deletes it.
    void restyle() override
    {
        const auto theme = AppTheme::find(this);
        const bool shadow = !theme || !theme->palette.isMinimal;
        auto* effect = qobject_cast<QGraphicsDropShadowEffect*>(graphicsEffect());
        if (!shadow) {
            if (effect)
                setGraphicsEffect(nullptr);
        } else {
            if (!effect) {
                effect = new QGraphicsDropShadowEffect(this);
                setGraphicsEffect(effect);
            }
            effect->setColor(colorAt(theme ? theme->palette.shadow : QColor(Qt::black), 0.08));
            effect->setOffset(0, 4);
            effect->setBlurRadius(12);
        }
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const auto theme = AppTheme::find(this);
        const AppPalette* palette = theme ? &theme->palette : nullptr;
        // Object bounding mode maps 0 to 1 onto the painted shape, so the gradient runs from
        // corner to corner at whatever size the card has.
        QLinearGradient gradient(0, 0, 1, 1);
        gradient.setCoordinateMode(QGradient::ObjectBoundingMode);
        gradient.setColorAt(0, palette ? colorAt(palette->panelGradientStart, 0.45) : QColor(Qt::white));
        gradient.setColorAt(1, palette ? colorAt(palette->panelGradientEnd, 0.9) : QColor(Qt::white));
        const GlassPanelLook look = glassPanelLook(palette, AppTheme::of(this)->dividerColor, gradient);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 32, 32);
        painter.setPen(QPen(look.borderColor, 1));
        painter.setBrush(gradient);
        painter.drawPath(path);
    }
};

// The pill-shaped tray behind the two mode chips.
class ModeTray : public QWidget, public Themed {
public:
    // The tray paints from the theme at hand and stores nothing, so a restyle comes down to a
    // repaint.
    explicit ModeTray(QWidget* parent = nullptr) : QWidget(parent) { setObjectName(QStringLiteral("mode-tray")); }
    void restyle() override { update(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const auto theme = AppTheme::of(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(colorAt(theme->palette.border, 0.7), 1));
        painter.setBrush(softSurface(this));
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    }
};

// Labels whose colours follow the theme: strong or muted text in one text style.
class ThemedLabel : public QLabel, public Themed {
public:
    enum class Ink { text, muted };
    // The style comes as a function and not as a value, so that each restyle() picks the font from
    // the theme then in force. Plain text format keeps characters such as "<" from being read as
    // markup.
    ThemedLabel(const QString& text, std::function<TextStyle(const AppTheme&)> style, Ink ink, QWidget* parent)
        : QLabel(text, parent), style_(std::move(style)), ink_(ink)
    {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
    }
    void restyle() override
    {
        const auto theme = AppTheme::of(this);
        setFont(style_(*theme).font());
        const QColor color = ink_ == Ink::text ? theme->palette.text : theme->palette.mutedText;
        setStyleSheetIfChanged(this, QStringLiteral("QLabel { color: %1; background: transparent; }").arg(rgba(color)));
    }

private:
    std::function<TextStyle(const AppTheme&)> style_;
    Ink ink_;
};

// One entry per theme card. The key is what the page stores, previews through themeForMode() and
// sends with the registration, while the other members are for display.
struct ThemeChoice {
    QString key;
    QString title;
    QString description;
    QList<QColor> swatch;
};

// The order here is the order of the cards. Titles and keys need not agree: the key "purple"
// carries the title "纯白主题" and a white swatch. A new key also needs a branch in themeForMode(), or
// its preview falls back to pink.
const QList<ThemeChoice>& themeChoices()
{
    static const QList<ThemeChoice> choices = {
        {QStringLiteral("pink"), QStringLiteral("粉色主题"), QStringLiteral("柔和粉雾、偏氛围感的默认视觉。"),
         {QColor(0xFF, 0xF7, 0xFC), QColor(0xF7, 0xDC, 0xE9), QColor(0xB7, 0x6B, 0x8F)}},
        {QStringLiteral("purple"), QStringLiteral("纯白主题"), QStringLiteral("纯白卡片、黑色文字与极简轻玻璃质感。"),
         {QColor(Qt::white), QColor(0xED, 0xED, 0xED), QColor(Qt::white)}},
        {QStringLiteral("light"), QStringLiteral("浅色主题"), QStringLiteral("更干净偏白的奶油白界面。"),
         {QColor(Qt::white), QColor(0xF7, 0xF4, 0xEE), QColor(0xD6, 0xC5, 0xB0)}},
        {QStringLiteral("dark"), QStringLiteral("深色主题"), QStringLiteral("更完整的深色层次与夜间阅读对比。"),
         {QColor(0x17, 0x12, 0x19), QColor(0x30, 0x24, 0x30), QColor(0xE3, 0xB7, 0xCD)}},
    };
    return choices;
}

// Stands in when the published list is empty. Returning a reference to a static list lets
// refreshRegisterForm() choose between the two lists without a copy.
const QStringList& builtInGenderOptions()
{
    static const QStringList options = {QStringLiteral("男生"), QStringLiteral("女生"), QStringLiteral("跨性别"),
                                        QStringLiteral("非人类")};
    return options;
}

const QStringList& builtInOrientationOptions()
{
    static const QStringList options = {QStringLiteral("男同"), QStringLiteral("女同"), QStringLiteral("双性恋"),
                                        QStringLiteral("非人类")};
    return options;
}

// A whole decimal number (sign allowed), as the age field is read.
std::optional<int> parseWholeNumber(const QString& text)
{
    bool ok = false;
    // toInt() returns 0 on failure, so ok is what tells a typed "0" from unusable text. An empty
    // text, "18.5" and a number too large for int all give no value.
    const int value = text.toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace

// ---- construction

AuthScreen::AuthScreen(AppContext& context, QWidget* parent)
    : QWidget(parent), context_(&context), state_(context.appState)
{
    setObjectName(QStringLiteral("auth-screen"));
    // The e-mail and password controllers are shared by the login and registration forms, so what
    // was typed in one is there after switching to the other. They must exist before buildPage(),
    // which hands them to the fields.
    nicknameController_ = new TextController({}, this);
    emailController_ = new TextController({}, this);
    emailCodeController_ = new TextController({}, this);
    passwordController_ = new TextController({}, this);
    inviteCodeController_ = new TextController({}, this);
    // The same starting age as the fallback in registerAccount().
    ageController_ = new TextController(QStringLiteral("18"), this);
    emailCodeTimer_ = new CountdownTicker(this);
    emailCodeTimer_->setObjectName(QStringLiteral("email-code-countdown"));

    buildPage();
    // The page follows the published configuration (registration switches and choices).
    // The page shows the sign-up and platform configuration: the session's area.
    connect(state_, &AppState::sessionChanged, this, [this] { refresh(); });
    applyPageTheme();
    refresh();
    // Theme changes are answered later, never from inside the event (see followThemeChanges).
    followThemeChanges(this, [this] {
        // In login mode the page wears the surrounding theme: follow it when it changes.
        const auto theme = AppTheme::find(this);
        // applyPageTheme() records the theme it styled with, so the late notice of the page's own
        // change finds the same theme and stops here. What gets past is a change in the
        // surroundings. restyling_ keeps the work from starting again inside itself.
        if (restyling_ || !themeApplied_ || theme == styledWith_)
            return;
        restyling_ = true;
        styledWith_ = theme;
        restyleTree(this);
        restyling_ = false;
        refresh();
    });
}

// The ticker is a child object and would be deleted only by the base class, after this class's
// members are gone. Stopping it here makes sure no tick arrives in between.
AuthScreen::~AuthScreen()
{
    emailCodeTimer_->stop();
}

// An unknown key ends up at pink just like "pink" itself, so a theme is returned for whatever text
// comes in.
AppTheme AuthScreen::themeForMode(const QString& key)
{
    if (key == u"dark")
        return AppTheme::dark();
    if (key == u"light")
        return AppTheme::lightCream();
    if (key == u"purple")
        return AppTheme::purple();
    return AppTheme::pink();
}

void AuthScreen::buildPage()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    scroll_ = transparentScrollArea(nullptr, QStringLiteral("auth-scroll"));
    // The viewport can change its width without the page being resized, for instance when the
    // scroll bar appears. eventFilter() then fits the card again.
    scroll_->viewport()->installEventFilter(this);

    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("auth-content"));
    content->setAttribute(Qt::WA_TranslucentBackground);
    content->setStyleSheet(QStringLiteral("QWidget#auth-content { background: transparent; }"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(0);
    // Stretches above, below and on both sides keep the card in the middle; its own width is fixed
    // by updateCardWidth().
    column->addStretch(1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);

    card_ = new AuthCard(content);
    auto* cardColumn = new QVBoxLayout(card_);
    cardColumn->setContentsMargins(24, 24, 24, 24);
    cardColumn->setSpacing(22);
    cardColumn->addWidget(buildHeader());
    loginForm_ = buildLoginForm();
    cardColumn->addWidget(loginForm_);
    // The registration is built when it is first opened (see ensureRegisterForm).
    row->addWidget(card_);
    row->addStretch(1);
    column->addLayout(row);
    column->addStretch(1);
    setTransparentContent(scroll_, content);

    // The backdrop takes the scroll area as its content and is the one widget in the outer layout,
    // so the page reaches the screen through it.
    backdrop_ = new PageBackdrop(scroll_, state_->backgroundSettings, this);
    outer->addWidget(backdrop_);
}

QWidget* AuthScreen::buildHeader()
{
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    // Title and subtitle start empty because their wording depends on the mode and is filled in by
    // refresh(). The style function changes the weight on its own copy, leaving the theme's text
    // style as it was.
    auto* title = new ThemedLabel(
        {}, [](const AppTheme& t) { auto s = t.textTheme.headlineSmall; s.weight = 800; return s; },
        ThemedLabel::Ink::text, header);
    title->setObjectName(QStringLiteral("auth-title"));
    auto* subtitle = new ThemedLabel(
        {}, [](const AppTheme& t) { return t.textTheme.bodyMedium; }, ThemedLabel::Ink::muted, header);
    subtitle->setObjectName(QStringLiteral("auth-subtitle"));
    title_ = title;
    subtitle_ = subtitle;
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    row->addLayout(texts, 1);

    modeTray_ = new ModeTray(header);
    auto* tray = new QHBoxLayout(modeTray_);
    tray->setContentsMargins(4, 4, 4, 4);
    tray->setSpacing(4);
    loginChip_ = new ModeChip(QStringLiteral("登录"), modeTray_);
    loginChip_->setObjectName(QStringLiteral("mode-login"));
    registerChip_ = new ModeChip(QStringLiteral("注册"), modeTray_);
    registerChip_->setObjectName(QStringLiteral("mode-register"));
    tray->addWidget(loginChip_);
    tray->addWidget(registerChip_);
    row->addWidget(modeTray_, 0, Qt::AlignTop);
    return header;
}

QWidget* AuthScreen::buildLoginForm()
{
    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("login"));
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    loginEmail_ = new FormField(QStringLiteral("邮箱"), QStringLiteral("name@example.com"), emailController_,
                                FormField::Keyboard::email, form);
    loginEmail_->edit()->setObjectName(QStringLiteral("login-email"));
    column->addWidget(loginEmail_);

    loginPassword_ = new FormField(QStringLiteral("密码"), QStringLiteral("请输入密码"), passwordController_,
                                   FormField::Keyboard::text, form);
    loginPassword_->edit()->setObjectName(QStringLiteral("login-password"));
    loginEye_ = new PasswordEyeToggle;
    loginPassword_->setSuffix(loginEye_);
    column->addWidget(loginPassword_);

    loginButton_ = new BusyButton(form);
    loginButton_->setObjectName(QStringLiteral("login-submit"));
    loginButton_->setMinimumHeight(48);
    // The button is disabled during a submission as well; the test here also covers a click that
    // is already on its way. Spawning in scope_ ties the coroutine to the page.
    connect(loginButton_, &QPushButton::clicked, this, [this] {
        if (!isSubmitting_)
            scope_.spawn(login(), "login");
    });
    column->addWidget(loginButton_);

    // Created with the form, but refresh() shows it only once failedLoginCount_ exceeds 2, so from
    // the third rejected sign-in on.
    forgotButton_ = new QPushButton(QStringLiteral("忘记密码"), form);
    forgotButton_->setObjectName(QStringLiteral("forgot-password"));
    forgotButton_->setProperty("korvelVariant", QStringLiteral("text"));
    connect(forgotButton_, &QPushButton::clicked, this, [this] {
        if (!isSubmitting_)
            showResetPasswordDialog();
    });
    column->addWidget(forgotButton_, 0, Qt::AlignRight);
    return form;
}

// Later calls return at once, so the typed text and the chosen step widgets survive switching
// modes. The form is hidden first and becomes visible through refresh() when isRegisterMode_ is
// set.
void AuthScreen::ensureRegisterForm()
{
    if (registerForm_)
        return;
    registerForm_ = buildRegisterForm();
    registerForm_->hide();
    // Styled by the refresh that opens it: register mode changes the page's theme.
    card_->layout()->addWidget(registerForm_);
}

QWidget* AuthScreen::buildRegisterForm()
{
    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("register"));
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    stepHeader_ = new RegisterStepHeader(form);
    column->addWidget(stepHeader_);
    steps_[0] = buildRegisterStepOne();
    steps_[1] = buildRegisterStepTwo();
    steps_[2] = buildRegisterStepThree();
    // The index in steps_ equals registerStep_, whereas the object names count from one: steps_[0]
    // is "register-step-1".
    for (int i = 0; i < 3; ++i) {
        steps_[i]->setObjectName(QStringLiteral("register-step-%1").arg(i + 1));
        column->addWidget(steps_[i]);
    }
    column->addWidget(buildRegisterFooter());
    return form;
}

QWidget* AuthScreen::buildRegisterStepOne()
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    // The field reports address changes back to the page, so that a code sent to an earlier
    // address can be discarded.
    emailField_ = new EmailVerificationField(emailController_, emailCodeController_,
                                             [this](const QString& text) { onRegisterEmailEdited(text); }, content);
    column->addWidget(emailField_);

    // Stays hidden until emailCodeStatus_ holds text; refreshRegisterForm() fills it and picks its
    // colour and icon.
    emailStatusRow_ = new QWidget(content);
    emailStatusRow_->setObjectName(QStringLiteral("email-code-status"));
    auto* statusRow = new QHBoxLayout(emailStatusRow_);
    statusRow->setContentsMargins(2, 0, 2, 0);
    statusRow->setSpacing(6);
    emailStatusIcon_ = new QLabel(emailStatusRow_);
    emailStatusIcon_->setTextFormat(Qt::PlainText);
    emailStatusIcon_->setObjectName(QStringLiteral("email-code-status-icon"));
    emailStatusText_ = plainLabel({}, emailStatusRow_);
    emailStatusText_->setObjectName(QStringLiteral("email-code-status-text"));
    statusRow->addWidget(emailStatusIcon_, 0, Qt::AlignTop);
    statusRow->addWidget(emailStatusText_, 1);
    column->addWidget(emailStatusRow_);

    // Bound to the same controller as the login password but with an eye toggle and an obscured
    // flag of its own, so revealing one leaves the other hidden.
    registerPassword_ = new FormField(QStringLiteral("密码"), QStringLiteral("至少 8 位"), passwordController_,
                                      FormField::Keyboard::text, content);
    registerPassword_->edit()->setObjectName(QStringLiteral("register-password"));
    registerEye_ = new PasswordEyeToggle;
    registerPassword_->setSuffix(registerEye_);
    column->addWidget(registerPassword_);

    inviteField_ = new FormField(QStringLiteral("邀请码（选填）"), QStringLiteral("请输入对方的邀请码"),
                                 inviteCodeController_, FormField::Keyboard::text, content);
    inviteField_->edit()->setObjectName(QStringLiteral("register-invite"));
    column->addWidget(inviteField_);
    return new AuthSection(QStringLiteral("第一步 · 基础信息"), content);
}

QWidget* AuthScreen::buildRegisterStepTwo()
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    // The choices are left out here, since they come from the published configuration and are
    // supplied by refreshRegisterForm().
    genderGroup_ = new ChoiceGroup(QStringLiteral("我是："), content);
    genderGroup_->setObjectName(QStringLiteral("gender-group"));
    column->addWidget(genderGroup_);

    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    nicknameField_ = new FormField(QStringLiteral("昵称"), QStringLiteral("请输入昵称"), nicknameController_,
                                   FormField::Keyboard::text, content);
    nicknameField_->edit()->setObjectName(QStringLiteral("register-nickname"));
    ageField_ = new FormField(QStringLiteral("年龄"), QStringLiteral("18"), ageController_, FormField::Keyboard::number,
                              content);
    ageField_->edit()->setObjectName(QStringLiteral("register-age"));
    row->addWidget(nicknameField_, 1);
    row->addWidget(ageField_);
    column->addLayout(row);

    orientationGroup_ = new ExpandableChoiceGroup(QStringLiteral("性取向（选填）"), content);
    orientationGroup_->setObjectName(QStringLiteral("orientation-group"));
    column->addWidget(orientationGroup_);
    return new AuthSection(QStringLiteral("第二步 · 个人资料"), content);
}

QWidget* AuthScreen::buildRegisterStepThree()
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    column->addWidget(new ThemedLabel(
        QStringLiteral("选择注册完成后的默认主题风格。"), [](const AppTheme& t) { return t.textTheme.bodyMedium; },
        ThemedLabel::Ink::muted, content));
    themeGrid_ = new QGridLayout;
    themeGrid_->setSpacing(12);
    for (const ThemeChoice& choice : themeChoices())
        themeCards_.append(new RegisterThemeCard(choice.key, choice.title, choice.description, choice.swatch, content));
    // One column is a starting arrangement. updateCardWidth() moves the cards to two columns once
    // the card is wide enough.
    placeThemeCards(1);
    column->addLayout(themeGrid_);
    return new AuthSection(QStringLiteral("第三步 · 主题选择"), content);
}

QWidget* AuthScreen::buildRegisterFooter()
{
    auto* footer = new QWidget;
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    backButton_ = new QPushButton(QStringLiteral("上一步"), footer);
    backButton_->setObjectName(QStringLiteral("register-back"));
    backButton_->setProperty("korvelVariant", QStringLiteral("outlined"));
    backButton_->setMinimumHeight(48);
    // Going back runs no checks and keeps what was entered. The lower bound holds the index within
    // steps_ even if the click came at step 0.
    connect(backButton_, &QPushButton::clicked, this, [this] {
        if (isSubmitting_)
            return;
        registerStep_ = std::max(0, registerStep_ - 1);
        refresh();
    });
    mainButton_ = new BusyButton(footer);
    mainButton_->setObjectName(QStringLiteral("register-next"));
    mainButton_->setMinimumHeight(48);
    // One button serves the whole flow. At index 0 or 1 it validates and moves on, and at index 2
    // it registers; refreshRegisterForm() switches its caption at the same threshold, so the two
    // must agree.
    connect(mainButton_, &QPushButton::clicked, this, [this] {
        if (isSubmitting_)
            return;
        if (registerStep_ >= 2)
            scope_.spawn(registerAccount(), "register");
        else
            scope_.spawn(nextRegisterStep(), "register step");
    });
    row->addWidget(backButton_, 1);
    row->addWidget(mainButton_, 1);
    return footer;
}

void AuthScreen::placeThemeCards(int columns)
{
    // This is reached on resizes, so an unchanged column count must not disturb the layout.
    if (columns == themeColumns_)
        return;
    themeColumns_ = columns;
    // Cards are taken out before they get new cells, as adding one again would otherwise leave its
    // old grid item behind. removeWidget() does not delete the card.
    for (RegisterThemeCard* card : themeCards_)
        themeGrid_->removeWidget(card);
    // With two columns the fourth card, i = 3, lands in row 1, column 1; with one column it lands
    // in row 3, column 0. The unused second column gets stretch 0, so it claims no share of the
    // width.
    for (int i = 0; i < themeCards_.size(); ++i)
        themeGrid_->addWidget(themeCards_[i], i / columns, i % columns);
    for (int c = 0; c < 2; ++c)
        themeGrid_->setColumnStretch(c, c < columns ? 1 : 0);
}

// ---- showing the state

void AuthScreen::refresh()
{
    // Must come first, because the colours and icons below are read from the theme the page wears.
    // It returns at once when the mode and key are unchanged, which keeps refresh() cheap enough
    // for countdown ticks and resizes.
    applyPageTheme();
    title_->setText(isRegisterMode_ ? QStringLiteral("创建账号") : QStringLiteral("账号登录"));
    subtitle_->setText(isRegisterMode_ ? QStringLiteral("按步骤完成基础信息与主题设置。")
                                       : QStringLiteral("使用邮箱和密码登录。"));
    // Returns an empty function during a submission, which disables both chips, so the mode cannot
    // be switched under a running request.
    const auto toMode = [this](bool registerMode) -> std::function<void()> {
        if (isSubmitting_)
            return {};
        return [this, registerMode] { setRegisterMode(registerMode); };
    };
    loginChip_->apply(!isRegisterMode_, toMode(false));
    registerChip_->apply(isRegisterMode_, toMode(true));

    loginForm_->setVisible(!isRegisterMode_);
    if (registerForm_)
        registerForm_->setVisible(isRegisterMode_);

    loginPassword_->setObscured(obscureLoginPassword_);
    // The toggle changes the page's flag and refreshes, so the field and the eye are updated from
    // one value.
    loginEye_->apply(obscureLoginPassword_, [this] {
        obscureLoginPassword_ = !obscureLoginPassword_;
        refresh();
    });
    const auto theme = AppTheme::of(this);
    const QColor onFilled = theme->filledButton.foreground.value_or(theme->palette.text);
    loginButton_->setLook(QStringLiteral("登录"), AppIcons::icon(QStringLiteral("log-in"), onFilled), isSubmitting_,
                          QStringLiteral("登录中..."));
    loginButton_->setEnabled(!isSubmitting_);
    forgotButton_->setVisible(failedLoginCount_ > 2);
    forgotButton_->setEnabled(!isSubmitting_);

    // The registration widgets do not exist until the mode was opened once, so their pointers must
    // not be touched before that.
    if (registerForm_)
        refreshRegisterForm();
    updateCardWidth();
}

void AuthScreen::refreshRegisterForm()
{
    // A copy, so the props below are filled from one consistent state of the configuration.
    const SystemMetaConfig config = state_->systemMetaConfig;
    stepHeader_->apply(registerStep_);
    for (int i = 0; i < 3; ++i)
        steps_[i]->setVisible(i == registerStep_);

    // Step 1.
    EmailVerificationField::Props props;
    props.sending = isSendingEmailCode_;
    props.cooldownSeconds = emailCodeCooldownSeconds_;
    props.verificationEnabled = config.registerEmailVerificationEnabled;
    props.codeSent = isEmailCodeSent_;
    // Without callbacks the field disables its send and resend buttons, which blocks a new code
    // request while the registration is being submitted.
    if (!isSubmitting_) {
        // Reads the configuration again when the button is pressed, so a value published after
        // this refresh is the one that counts. Resending sends nothing by itself: it returns the
        // field to address entry, where the send button is.
        props.onSend = [this] { scope_.spawn(sendEmailCode(state_->systemMetaConfig), "send e-mail code"); };
        props.onResend = [this] { resetEmailCodeState(); };
    }
    emailField_->apply(std::move(props));

    const QString status = emailCodeStatus_ ? trimText(*emailCodeStatus_) : QString();
    emailStatusRow_->setVisible(!status.isEmpty());
    if (!status.isEmpty()) {
        // Success is recognised from the wording. "验证码已发送，…" from sendEmailCode() turns green with
        // a check, while "正在发送验证码..." lacks both fragments and stays muted with the info icon.
        // Rewording that message has to keep one of the fragments.
        const bool success = status.contains(QStringLiteral("已发送")) || status.contains(QStringLiteral("查收"));
        const auto theme = AppTheme::of(this);
        const QColor color = success ? QColor(0x2E, 0x8B, 0x57) : theme->palette.mutedText;
        emailStatusText_->setText(*emailCodeStatus_);
        emailStatusText_->setProperty("success", success);
        TextStyle style = theme->textTheme.bodySmall;
        style.weight = 600;
        emailStatusText_->setFont(style.font());
        setStyleSheetIfChanged(emailStatusText_, QStringLiteral("QLabel { color: %1; background: transparent; }").arg(rgba(color)));
        const std::optional<char32_t> glyph =
            AppIcons::codePoint(success ? QStringLiteral("circle-check") : QStringLiteral("info"));
        emailStatusIcon_->setFont(AppIcons::font(14));
        emailStatusIcon_->setText(glyph ? AppIcons::glyph(*glyph) : QString());
        setStyleSheetIfChanged(emailStatusIcon_, QStringLiteral("QLabel { color: %1; background: transparent; }").arg(rgba(color)));
    }
    registerPassword_->setObscured(obscureRegisterPassword_);
    registerEye_->apply(obscureRegisterPassword_, [this] {
        obscureRegisterPassword_ = !obscureRegisterPassword_;
        refresh();
    });

    // Step 2 follows the published registration choices.
    const RegisterFlowConfig& flow = state_->registerFlowConfig;
    // An empty published list means the built-in choices. The selection is stored before
    // refresh(), because that applies the group again with the new value.
    genderGroup_->apply(selectedGender_, flow.genderOptions.isEmpty() ? builtInGenderOptions() : flow.genderOptions,
                        [this](const QString& option) {
                            selectedGender_ = option;
                            refresh();
                        },
                        false);
    // The age field has a fixed width so that the nickname takes the remaining space; it gets 132
    // pixels on desktop or in windows from 760 wide, otherwise 116.
    const bool wide = Responsive::isDesktop(this) || Responsive::windowWidth(this) >= 760;
    ageField_->setFixedWidth(wide ? 132 : 116);
    orientationGroup_->apply(
        selectedOrientation_,
        flow.orientationOptions.isEmpty() ? builtInOrientationOptions() : flow.orientationOptions,
        isOrientationExpanded_,
        [this] {
            isOrientationExpanded_ = !isOrientationExpanded_;
            refresh();
        },
        [this](const QString& option) {
            selectedOrientation_ = option;
            refresh();
        });

    // Step 3.
    for (RegisterThemeCard* card : themeCards_) {
        const QString key = card->key();
        card->apply(key == registerThemeKey_, [this, key] {
            registerThemeKey_ = key;
            refresh();
        });
    }

    // Footer.
    backButton_->setVisible(registerStep_ >= 1);
    backButton_->setEnabled(!isSubmitting_);
    const auto theme = AppTheme::of(this);
    const QColor onFilled = theme->filledButton.foreground.value_or(theme->palette.text);
    if (registerStep_ >= 2)
        mainButton_->setLook(QStringLiteral("注册"), AppIcons::icon(QStringLiteral("user-plus"), onFilled), isSubmitting_,
                             QStringLiteral("提交中..."));
    else
        mainButton_->setLook(QStringLiteral("下一步"), AppIcons::icon(QStringLiteral("arrow-right"), onFilled),
                             isSubmitting_, QStringLiteral("提交中..."));
    mainButton_->setEnabled(!isSubmitting_);
}

// No key means login mode, where the page's own theme is removed and the surrounding one shows
// through. themeApplied_ is needed for the first call: shownThemeKey_ is still empty then, which
// in login mode equals the wanted value, and the styling would be skipped.
void AuthScreen::applyPageTheme()
{
    const std::optional<QString> wanted = isRegisterMode_ ? std::optional<QString>(registerThemeKey_) : std::nullopt;
    if (themeApplied_ && wanted == shownThemeKey_)
        return;
    themeApplied_ = true;
    shownThemeKey_ = wanted;
    restyling_ = true;
    if (wanted)
        themeForMode(*wanted).applyTo(this);
    else
        AppTheme::removeFrom(this);
    // Looked up after the theme was applied or removed, so it holds what the page really sees. The
    // theme handler in the constructor compares against it.
    styledWith_ = AppTheme::find(this);
    restyleTree(this);
    restyling_ = false;
}

// Picks a width by mode and window, then limits it by the page and the viewport. Example for login
// in a non-desktop window with page and viewport 400 wide: wanted is 400, the margins leave 400 -
// 40 = 360, and the card becomes 360. At 600 it would be 460.
void AuthScreen::updateCardWidth()
{
    const double windowWidth = Responsive::windowWidth(this);
    const bool desktop = Responsive::isDesktop(windowWidth);
    double wanted;
    if (isRegisterMode_)
        wanted = desktop ? 920 : (windowWidth > 760 ? 760 : windowWidth);
    else
        wanted = desktop ? 480 : (windowWidth > 520 ? 460 : windowWidth);
    const double safeWidth = width();
    // std::clamp requires its lower bound not to exceed the upper one, so pages narrower than 320
    // take their own width directly.
    const double bounded = safeWidth < 320 ? safeWidth : std::clamp(wanted, 320.0, safeWidth);
    // Inside the margins the card never grows wider than the space between them.
    const double inner = std::min<double>(safeWidth, scroll_->viewport()->width()) - 40;
    const int cardWidth = std::max(0, int(std::min(bounded, inner)));
    // Setting an unchanged width again would invalidate the layout for nothing, and a new layout
    // can resize the viewport and lead back here. The minimum width is compared too, as it shows
    // whether the width was really fixed.
    if (card_->width() != cardWidth || card_->minimumWidth() != cardWidth)
        card_->setFixedWidth(cardWidth);
    if (themeGrid_)
        placeThemeCards(cardWidth >= 640 ? 2 : 1);
}

// A full refresh and not just the card width, because the age field also depends on the width of
// the window.
void AuthScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    refresh();
}

// Watches without consuming: the resize goes on to the viewport as usual.
bool AuthScreen::eventFilter(QObject* watched, QEvent* event)
{
    if (scroll_ && watched == scroll_->viewport() && event->type() == QEvent::Resize)
        updateCardWidth();
    return QWidget::eventFilter(watched, event);
}

// ---- actions

void AuthScreen::showMessage(const QString& text)
{
    showAppSnackBar(this, text);
}

void AuthScreen::setRegisterMode(bool registerMode)
{
    // The form has to exist before isRegisterMode_ is set, since refresh() and focusFirstField()
    // reach into it in register mode.
    if (registerMode)
        ensureRegisterForm();
    // Set before resetEmailCodeState(), which refreshes on its own and should already show the new
    // mode. Pressing the chip of the current mode also comes through here and returns the
    // registration to its first step.
    isRegisterMode_ = registerMode;
    registerStep_ = 0;
    if (!registerMode)
        resetEmailCodeState();
    refresh();
    focusFirstField(true);
}

// Showing the page again leaves the focus alone if a visible field of the page already has it.
void AuthScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    focusFirstField(false);
}

void AuthScreen::focusFirstField(bool always)
{
    // isVisibleTo(this) asks whether the widget would be visible if the page were, so the answer
    // does not depend on the page being on screen already. A field in a hidden step or form does
    // not count as focused.
    const QWidget* focused = window()->focusWidget();
    if (!always && focused && isAncestorOf(focused) && focused->isVisibleTo(this))
        return;
    QWidget* form = isRegisterMode_ ? steps_[registerStep_] : loginForm_;
    // Hidden edits are skipped, so with a code already sent the search passes over the address
    // field and can stop at the code field.
    for (QLineEdit* edit : form->findChildren<QLineEdit*>()) {
        if (edit->isVisibleTo(this) && edit->isEnabled() && edit->focusPolicy() != Qt::NoFocus) {
            edit->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
}

QCoro::Task<void> AuthScreen::login()
{
    // The address is trimmed, but the password is taken as typed, since blanks may belong to it.
    const QString email = trimText(emailController_->text());
    const QString password = passwordController_->text();
    if (email.isEmpty() || password.isEmpty()) {
        showMessage(QStringLiteral("请填写邮箱和密码。"));
        co_return;
    }
    // Set before the first wait, so a second click meets the guard in the button's handler. The
    // refresh shows the busy caption and locks the chips and buttons.
    isSubmitting_ = true;
    refresh();

    // Destroying the page clears this pointer. After the wait it must be tested before a member is
    // touched, and that includes the failure path.
    QPointer<AuthScreen> self(this);
    AppState* state = state_;
    std::exception_ptr failure;
    try {
        // The sign-in itself outlives the page (it goes once the session is in place and
        // the state goes on loading the account); only the page's follow-up is its own.
        auto signingIn = state->loginWithPassword(email, password);
        auto task = scope_.run([&signingIn] { return std::move(signingIn); });
        co_await task;
    } catch (...) {
        // Kept for later, so that the one test of self below covers success and failure alike.
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (!failure) {
        failedLoginCount_ = 0;
    } else {
        // Only a rejection of the credentials counts towards the reset button; a lost connection
        // gives the fixed network text and leaves the count alone. The comparison depends on the
        // wording that normalizeError() lets through.
        const QString text = normalizeError(failure);
        if (text.contains(QStringLiteral("邮箱或密码错误")))
            ++failedLoginCount_;
        refresh();
        showMessage(text);
    }
    isSubmitting_ = false;
    refresh();
}

QCoro::Task<void> AuthScreen::nextRegisterStep()
{
    // The main button stays enabled during a check, as isSubmitting_ is not set here, so this flag
    // is what drops a second click. registerAccount() uses the same flag, which keeps the two from
    // overlapping.
    if (isCheckingStep_)
        co_return;
    isCheckingStep_ = true;
    QPointer<AuthScreen> self(this);
    AppState* state = state_;
    // Remembered before waiting, so the branches below keep treating this run as the step it was
    // started from.
    const int step = registerStep_;
    if (step == 0) {
        auto check = validateBasicStep();
        const bool ok = co_await check;
        if (!self)
            co_return;
        if (!ok) {
            // A failed check has to release the flag, or later clicks on the main button would be
            // ignored.
            isCheckingStep_ = false;
            co_return;
        }
    } else if (step == 1 && !validateProfileStep()) {
        isCheckingStep_ = false;
        co_return;
    }
    if (step == 0) {
        // Both start at once; both are awaited.
        auto flow = scope_.run([state] { return state->refreshRegisterFlowConfig(); });
        auto meta = scope_.run([state] { return state->refreshSystemMetaConfig(); });
        co_await flow;
        co_await meta;
        if (!self)
            co_return;
    }
    // Moves from index 0 to 1 or from 1 to 2; the bound keeps it a valid index into steps_.
    registerStep_ = std::clamp(registerStep_ + 1, 0, 2);
    isCheckingStep_ = false;
    refresh();
}

// Used when leaving step one and again by registerAccount(), so edits made in the meantime are
// checked too, including another request for the code and the invite. The local checks on address
// and code format come before the first request. If the page disappears during a wait it returns
// false without a message, and callers test their own pointer before going on.
QCoro::Task<bool> AuthScreen::validateBasicStep()
{
    // Configuration and texts are read once before the first wait, so the whole check judges the
    // same values even if a field is edited while a request is running.
    const SystemMetaConfig config = state_->systemMetaConfig;
    AppRepository* repository = state_->repository();
    const QString email = normalizedEmail(emailController_->text());
    const QString code = trimText(emailCodeController_->text());
    const QString password = passwordController_->text();
    const QString invite = trimText(inviteCodeController_->text());
    QPointer<AuthScreen> self(this);

    if (email.isEmpty() || password.isEmpty()) {
        showMessage(QStringLiteral("请填写邮箱和密码。"));
        co_return false;
    }
    if (!isValidEmail(email)) {
        showMessage(QStringLiteral("邮箱格式不正确。"));
        co_return false;
    }
    if (config.registerEmailVerificationEnabled) {
        // The code must have been requested in this round; resetEmailCodeState() clears the flag,
        // so a code typed for an abandoned address does not get this far.
        if (!isEmailCodeSent_) {
            showMessage(QStringLiteral("请先发送邮箱验证码。"));
            co_return false;
        }
        if (code.size() != 4) {
            showMessage(QStringLiteral("请输入 4 位邮箱验证码。"));
            co_return false;
        }
        std::exception_ptr failure;
        try {
            // The texts are captured by value, so the function has its own copies and does not
            // refer to this coroutine's variables.
            auto verify = scope_.run([repository, code, email] { return repository->verifyRegisterEmailCode(code, email); });
            co_await verify;
        } catch (...) {
            failure = std::current_exception();
        }
        // Tested before the failure is looked at, because showing the message already needs the
        // page.
        if (!self)
            co_return false;
        if (failure) {
            showMessage(normalizeError(failure));
            co_return false;
        }
    }
    if (password.size() < 8) {
        showMessage(QStringLiteral("密码至少需要 8 位。"));
        co_return false;
    }
    // The invite is optional, so an empty one skips both the pattern and the request. One letter
    // or digit plus 3 to 19 further characters gives the 4 to 20 in the message: "ab-1" passes,
    // "abc" is too short and "-abc" starts wrongly.
    if (!invite.isEmpty()) {
        static const QRegularExpression invitePattern(
            QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9][A-Za-z0-9_-]{3,19}")));
        if (!invitePattern.match(invite).hasMatch()) {
            showMessage(QStringLiteral("邀请码格式不正确，仅支持字母、数字、-、_，长度 4-20 位。"));
            co_return false;
        }
        std::exception_ptr failure;
        try {
            auto verify = scope_.run([repository, invite] { return repository->verifyRegisterInviteCode(invite); });
            co_await verify;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return false;
        if (failure) {
            showMessage(normalizeError(failure));
            co_return false;
        }
    }
    co_return true;
}

// Needs no request and so answers directly. It reports the first problem it meets, in the order
// nickname, gender, age. Ages such as "0", "-3" or "abc" are refused; the orientation is optional
// and is not looked at.
bool AuthScreen::validateProfileStep()
{
    if (trimText(nicknameController_->text()).isEmpty()) {
        showMessage(QStringLiteral("请先填写昵称。"));
        return false;
    }
    if (trimText(selectedGender_).isEmpty()) {
        showMessage(QStringLiteral("请选择“我是”。"));
        return false;
    }
    const std::optional<int> age = parseWholeNumber(trimText(ageController_->text()));
    if (!age || *age <= 0) {
        showMessage(QStringLiteral("请填写有效年龄。"));
        return false;
    }
    return true;
}

// Repeats the checks of both earlier steps before submitting, and a failed one takes the user to
// the step where the entry can be corrected: index 0 for the basics, index 1 for the profile.
QCoro::Task<void> AuthScreen::registerAccount()
{
    if (isCheckingStep_)
        co_return;
    isCheckingStep_ = true;
    QPointer<AuthScreen> self(this);
    AppState* state = state_;

    auto check = validateBasicStep();
    const bool basicOk = co_await check;
    if (!self)
        co_return;
    if (!basicOk) {
        registerStep_ = 0;
        isCheckingStep_ = false;
        refresh();
        co_return;
    }
    if (!validateProfileStep()) {
        registerStep_ = 1;
        isCheckingStep_ = false;
        refresh();
        co_return;
    }
    // Set only after the checks passed. Until then isCheckingStep_ alone holds off further clicks
    // and the form stays usable for corrections.
    isSubmitting_ = true;
    refresh();

    // validateProfileStep() has just accepted this text without a wait in between, so the fallback
    // of 18 merely spares unwrapping an optional unchecked.
    const int age = parseWholeNumber(trimText(ageController_->text())).value_or(18);
    std::exception_ptr failure;
    try {
        // As the sign-in: the registration outlives the page that it replaces.
        auto registering = state->registerWithPassword(age, trimText(nicknameController_->text()),
                                                       trimText(emailController_->text()),
                                                       trimText(emailCodeController_->text()), selectedGender_,
                                                       trimText(inviteCodeController_->text()), selectedOrientation_,
                                                       passwordController_->text(), registerThemeKey_);
        auto task = scope_.run([&registering] { return std::move(registering); });
        co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure)
        showMessage(normalizeError(failure));
    // Both flags are released after success as well as after failure, so the form can be used
    // again if the page is still there.
    isSubmitting_ = false;
    isCheckingStep_ = false;
    refresh();
}

// The configuration is passed by value and so lives in the coroutine itself, independent of later
// changes to the state. If verification is off, the message depends on whether sending mail is
// configured at all.
QCoro::Task<void> AuthScreen::sendEmailCode(SystemMetaConfig config)
{
    if (!config.registerEmailVerificationEnabled) {
        showMessage(config.smtpEnabled ? QStringLiteral("当前未启用邮箱验证码注册")
                                       : QStringLiteral("后台尚未启用邮箱发送配置"));
        co_return;
    }
    const QString email = normalizedEmail(emailController_->text());
    if (!isValidEmail(email)) {
        showMessage(QStringLiteral("请先输入正确的邮箱。"));
        co_return;
    }
    // Shown before the request starts: the send button turns busy and disabled, and the status row
    // appears with the muted text.
    isSendingEmailCode_ = true;
    emailCodeStatus_ = QStringLiteral("正在发送验证码...");
    refresh();

    QPointer<AuthScreen> self(this);
    AppRepository* repository = state_->repository();
    try {
        auto send = scope_.run([repository, email] { return repository->sendRegisterEmailCode(email); });
        const Json answer = co_await send;
        // The answer may arrive after the page is gone, and from here on members are changed.
        if (!self)
            co_return;
        // A missing or unreadable cooldown still means the code went out.
        startEmailCodeCooldown(cooldownSecondsOf(answer));
        // Switches the field from address to code entry at the next refresh. The normalized
        // address is kept alongside, so onRegisterEmailEdited() can tell a real change of address
        // from one in case or outer blanks.
        isEmailCodeSent_ = true;
        emailCodeSentTo_ = email;
        emailCodeStatus_ = QStringLiteral("验证码已发送，未收到请检查垃圾邮箱。");
    } catch (...) {
        if (!self)
            co_return;
        // A failed request leaves isEmailCodeSent_ and the cooldown untouched. After a first
        // attempt the address therefore stays editable and the send button becomes usable again.
        const QString text = normalizeError(std::current_exception());
        emailCodeStatus_ = text;
        showMessage(text);
    }
    if (!self)
        co_return;
    isSendingEmailCode_ = false;
    refresh();
}

// An earlier countdown is stopped before the new one begins. The clamp turns 0 or -5 into 1 and
// 3600 into 600, so the button is locked for at least one tick and at most 600.
void AuthScreen::startEmailCodeCooldown(int seconds)
{
    emailCodeTimer_->stop();
    emailCodeCooldownSeconds_ = std::clamp(seconds, 1, 600);
    QPointer<AuthScreen> self(this);
    emailCodeTimer_->start([self] {
        if (!self)
            return;
        // Counts 3, 2, 1 and then 0: the tick that finds 1 stops the ticker and sets 0, which is
        // the value that unlocks the send button. A start at 60 takes sixty ticks.
        if (self->emailCodeCooldownSeconds_ > 1) {
            --self->emailCodeCooldownSeconds_;
        } else {
            self->emailCodeTimer_->stop();
            self->emailCodeCooldownSeconds_ = 0;
        }
        self->refresh();
    });
}

// Puts the verification back to its beginning: no code sent, no cooldown, no status, empty code
// field. It serves the resend button, a switch to login mode and a changed address. Clearing the
// cooldown lets a new code be requested at once, and stopping the ticker first keeps an old tick
// from changing the count afterwards.
void AuthScreen::resetEmailCodeState()
{
    emailCodeTimer_->stop();
    isEmailCodeSent_ = false;
    emailCodeSentTo_.clear();
    isSendingEmailCode_ = false;
    emailCodeCooldownSeconds_ = 0;
    emailCodeStatus_.reset();
    emailCodeController_->clear();
    refresh();
}

void AuthScreen::onRegisterEmailEdited(const QString& text)
{
    const QString normalized = normalizedEmail(text);
    if (!emailCodeSentTo_.isEmpty() && emailCodeSentTo_ != normalized)
        resetEmailCodeState();
}

void AuthScreen::showResetPasswordDialog()
{
    // The navigator from the application context is preferred, with a lookup from this widget as
    // the second choice. Without either, nothing opens.
    Navigator* navigator = context_->navigator ? context_->navigator : Navigator::of(this);
    if (!navigator)
        return;
    QPointer<AuthScreen> self(this);
    ResetPasswordDialog::PageCallbacks page;
    // The callbacks hold a guarded pointer and do nothing once the page is gone, so the dialog may
    // call them late.
    page.showMessage = [self](const QString& text) {
        if (self)
            self->showMessage(text);
    };
    page.onReset = [self](const QString& email) {
        if (!self)
            return;
        // After a reset the login form holds the address that was used and an empty password,
        // ready for the new one. The registration form shares these controllers and changes with
        // it.
        self->emailController_->setText(email);
        self->passwordController_->clear();
    };
    // scope_ is a member of this page, so the plain pointer is valid no longer than the page is;
    // the owner is passed along with it.
    page.scope = &scope_;
    page.scopeOwner = this;
    ResetPasswordDialog::open(navigator, state_, trimText(emailController_->text()), std::move(page));
}

} // namespace korvel
