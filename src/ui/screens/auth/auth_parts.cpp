/*
 * Turns failures, typed e-mail texts and code answers into values the sign-in sources can show or
 * test, and paints the controls of the login and registration forms. A caught exception goes
 * through errorTextForm() first, and normalizeError() then picks the wording for the user. The
 * widgets remember what apply() last gave them, derive colours, glyphs and visibility from it, and
 * report clicks through the stored callbacks. Theme changes arrive separately: the themed widgets
 * answer restyle() by recomputing what was fixed in style sheets, fonts, heights or shadow
 * effects.
 */
#include "screens/auth/auth_parts.h"

#include "widgets/form_widgets.h"

#include "theme/colour_emoji_text.h"
#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "utils/api_error.h"
#include "utils/text_utils.h"
#include "widgets/flow_layout.h"

#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace korvel::auth {

// ---- texts and checks

QString errorTextForm(const std::exception_ptr& error)
{
    // Rethrowing lets the catch clauses sort the stored exception by type, with ApiError tried
    // first so that its own message() is used. A null pointer throws nothing and, like a type
    // outside both clauses, ends at the bare "Exception", which normalizeError() hands back
    // unchanged because it lacks the colon and blank.
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const ApiError& e) {
        return QStringLiteral("Exception: ") + e.message();
    } catch (const std::exception& e) {
        return QStringLiteral("Exception: ") + QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("Exception");
}

QString normalizeError(const QString& text)
{
    // At least one character must stand between the quotes, so an empty message does not match and
    // the text goes on to the checks below.
    static const QRegularExpression messageField(QStringLiteral("\"message\"\\s*:\\s*\"([^\"]+)\""));
    const QRegularExpressionMatch match = messageField.match(text);
    if (match.hasMatch())
        return match.captured(1);

    // The fragments are compared with the lowered text, so a new entry has to be lower case or it
    // will not match. They are plain substrings: "SocketException: refused" is caught by
    // "socketexception" wherever it stands in the text.
    static const QStringList networkFragments = {
        QStringLiteral("clientexception"),   QStringLiteral("socketexception"),    QStringLiteral("timeout"),
        QStringLiteral("timed out"),         QStringLiteral("failed host lookup"), QStringLiteral("connection reset"),
        QStringLiteral("connection closed"), QStringLiteral("connection aborted"), QStringLiteral("connection refused"),
        QStringLiteral("broken pipe"),       QStringLiteral("network is unreachable"),
        QStringLiteral("no route to host"),  QStringLiteral("ssl"),
    };
    const QString lower = text.toLower();
    for (const QString& fragment : networkFragments) {
        if (lower.contains(fragment))
            return QStringLiteral("网络连接异常，请稍后重试");
    }

    // 11 is the length of "Exception: ". "Exception: 邮箱或密码错误" comes out as "邮箱或密码错误", the wording
    // AuthScreen::login() looks for when it counts failed sign-ins.
    QString out = text;
    const qsizetype at = out.indexOf(QLatin1String("Exception: "));
    if (at >= 0)
        out.remove(at, 11);
    return trimText(out);
}

QString normalizeError(const std::exception_ptr& error)
{
    return normalizeError(errorTextForm(error));
}

bool isValidEmail(const QString& text)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[^\\s@]+@[^\\s@]+\\.[^\\s@]+")),
        QRegularExpression::UseUnicodePropertiesOption);
    return pattern.match(text).hasMatch();
}

QString normalizedEmail(const QString& text)
{
    return trimText(text).toLower();
}

int cooldownSecondsOf(const Json& answer)
{
    // The object test comes first because the lookup by key below is meant for objects; an array,
    // a string or null gives the default of 60.
    if (!answer.is_object())
        return 60;
    const auto found = answer.find("cooldown_seconds");
    if (found == answer.end() || !found->is_number())
        return 60;
    // NaN is sorted out before the clamp, which would pass it on to the cast, and converting NaN
    // or an out-of-range double to int is undefined. Examples: 59.9 gives 59, -0.5 gives 0, 1e9
    // gives 1000000. AuthScreen::startEmailCodeCooldown() narrows the result to a usable
    // countdown.
    const double value = found->get<double>();
    if (std::isnan(value))
        return 60;
    // Cut to an integer; far-off values only need to stay far off.
    return static_cast<int>(std::trunc(std::clamp(value, -1.0e6, 1.0e6)));
}

// ---- ModeChip

ModeChip::ModeChip(const QString& label, QWidget* parent) : QAbstractButton(parent)
{
    setText(label);
    setCursor(Qt::PointingHandCursor);
    // The callback is copied before the call because a tap ends in AuthScreen::refresh(), which
    // calls apply() on this very chip and replaces onTap_. Without the copy the function would be
    // destroyed while it is still running.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (const auto callback = onTap_)
            callback();
    });
}

// An empty callback is the way to disable the chip: the page passes one while a submission is
// running, and the painting then drops to 0.6 opacity.
void ModeChip::apply(bool selected, std::function<void()> onTap)
{
    selected_ = selected;
    onTap_ = std::move(onTap);
    setEnabled(bool(onTap_));
    update();
}

// Measures with the same bold 13 style that paintEvent() draws with; the two must change together
// or labels stop fitting. The 32 extra pixels leave room for the rounded ends.
QSize ModeChip::sizeHint() const
{
    const QFontMetrics metrics(styleFont(boldStyle(13)));
    return {metrics.horizontalAdvance(text()) + 32, 34};
}

void ModeChip::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = themeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.6);
    // The pill is inset by 1 at the top and 3 at the bottom, so at the hinted height of 34 it is
    // 30 tall with a radius of 15. The spare pixels below hold the shadow, which is the same shape
    // moved down by 2.
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -3);
    const double radius = box.height() / 2;
    if (selected_) {
        if (!theme.palette.isMinimal) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(colorAt(theme.palette.shadow.isValid() ? theme.palette.shadow : QColor(Qt::black), 0.12));
            painter.drawRoundedRect(box.translated(0, 2), radius, radius);
        }
        // A selected chip falls back to the scheme's surface when the palette has no dialog
        // surface. Minimal palettes get a thin outline in place of the shadow, so selection stays
        // visible in both looks; an unselected chip has no pill and lets the tray show through.
        const QColor fill = theme.palette.dialogSurface.isValid() ? theme.palette.dialogSurface : theme.scheme.surface;
        painter.setBrush(fill);
        painter.setPen(theme.palette.isMinimal ? QPen(theme.palette.selectionBorder, 1) : QPen(Qt::NoPen));
        painter.drawRoundedRect(box, radius, radius);
    }
    painter.setFont(styleFont(boldStyle(13)));
    painter.setPen(selected_ ? textOf(theme) : mutedOf(theme));
    drawTextWithColourEmoji(&painter, box, Qt::AlignCenter, text());
}

// ---- AuthSection

AuthSection::AuthSection(const QString& title, QWidget* child, QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("auth-section"));
    // The look selects the section by this property: the page names each section after
    // its step.
    setProperty("korvelAuthSection", true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(14);
    title_ = plainLabel(title, this);
    title_->setObjectName(QStringLiteral("section-title"));
    column->addWidget(title_);
    if (child)
        column->addWidget(child);
}

// The selector asks for the property, so frames nested inside the section, such as the field
// boxes, do not pick up its border and radius.
void AuthSection::restyle()
{
    const AppTheme& theme = themeOf(this);
    setStyleSheetIfChanged(this, QStringLiteral("QFrame[korvelAuthSection=\"true\"] { background-color: %1; border: 1px solid %2; border-radius: 22px; }")
                      .arg(rgba(softOf(theme)), rgba(colorAt(borderOf(theme), 0.8))));
    styleLabel(title_, theme.textTheme.titleMedium, textOf(theme), 700);
}

// ---- RegisterStepHeader

RegisterStepBox::RegisterStepBox(int index, const QString& label, const QString& iconName, QWidget* parent)
    : QWidget(parent), index_(index), label_(label), iconName_(iconName)
{
    setObjectName(QStringLiteral("register-step-box"));
    setMinimumWidth(60);
}

// Storing the current step is enough, since done, current and upcoming follow from comparing it
// with index_. With step 1 current, box 0 shows a check mark on the tinted fill, box 1 has the
// accent border, and box 2 stays soft and muted.
void RegisterStepBox::apply(int currentStep)
{
    current_ = currentStep;
    update();
}

QString RegisterStepBox::glyphName() const
{
    return isDone() ? QStringLiteral("check") : iconName_;
}

QColor RegisterStepBox::fillColor() const
{
    const AppTheme& theme = themeOf(this);
    return index_ <= current_ ? tintedOf(theme) : softOf(theme);
}

QColor RegisterStepBox::borderColor() const
{
    const AppTheme& theme = themeOf(this);
    return isCurrent() ? accentOf(theme) : theme.dividerColor;
}

QSize RegisterStepBox::sizeHint() const
{
    return {140, 46};
}

void RegisterStepBox::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = themeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel of inset puts the one-pixel outline on pixel centres and keeps it within the
    // widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(borderColor(), isCurrent() ? 1.5 : 1));
    painter.setBrush(fillColor());
    painter.drawRoundedRect(box, 16, 16);

    const QColor ink = index_ > current_ ? mutedOf(theme) : textOf(theme);
    const QRectF inner = box.adjusted(12, 0, -10, 0);
    painter.setPen(index_ > current_ ? ink : accentOf(theme));
    painter.setFont(AppIcons::font(16));
    const std::optional<char32_t> glyph = AppIcons::codePoint(glyphName());
    const QRectF iconBox(inner.left(), inner.center().y() - 9, 18, 18);
    // A name without a code point leaves the icon area blank. The label starts 24 pixels in
    // regardless, 18 for the icon and 6 for the gap, so the labels line up.
    if (glyph)
        painter.drawText(iconBox, Qt::AlignCenter, AppIcons::glyph(*glyph));
    const QFont font = styleFont(boldStyle(13));
    painter.setFont(font);
    painter.setPen(ink);
    const QRectF textBox = inner.adjusted(24, 0, 0, 0);
    // Shortened with the very font it is drawn in; the header squeezes boxes down to 60 pixels,
    // where a label would otherwise run past the border.
    const QString shown = QFontMetrics(font).elidedText(label_, Qt::ElideRight, int(textBox.width()));
    drawTextWithColourEmoji(&painter, textBox, Qt::AlignVCenter | Qt::AlignLeft, shown);
}

RegisterStepHeader::RegisterStepHeader(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("register-step-header"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    const QList<std::pair<QString, QString>> steps = {{QStringLiteral("基础信息"), QStringLiteral("mail")},
                                                      {QStringLiteral("个人资料"), QStringLiteral("user")},
                                                      {QStringLiteral("主题选择"), QStringLiteral("palette")}};
    // The position in the list becomes the box's index and is compared with the page's
    // registerStep_, so the order here has to match the order of the page's step widgets.
    for (int i = 0; i < steps.size(); ++i) {
        auto* box = new RegisterStepBox(i, steps[i].first, steps[i].second, this);
        boxes_.append(box);
        row->addWidget(box, 1);
    }
}

void RegisterStepHeader::apply(int currentStep)
{
    for (RegisterStepBox* box : boxes_)
        box->apply(currentStep);
}

// ---- EmailVerificationField

EmailVerificationField::EmailVerificationField(TextController* email, TextController* code,
                                               std::function<void(const QString&)> onEmailEdited, QWidget* parent)
    : QWidget(parent), email_(email)
{
    setObjectName(QStringLiteral("email-verification"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    label_ = plainLabel(QStringLiteral("邮箱"), this);
    label_->setObjectName(QStringLiteral("email-label"));
    column->addWidget(label_);
    sentTo_ = plainLabel(QString(), this);
    sentTo_->setObjectName(QStringLiteral("email-sent-to"));
    sentTo_->hide();
    column->addWidget(sentTo_);

    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    // Both edits live in one field box and take turns being visible. Hiding instead of recreating
    // them keeps their text and their controller bindings while the field switches between address
    // and code.
    auto* box = makeFieldBox(this);
    auto* boxRow = new QHBoxLayout(box);
    boxRow->setContentsMargins(0, 0, 0, 0);
    emailEdit_ = new QLineEdit(box);
    emailEdit_->setObjectName(QStringLiteral("register-email"));
    emailEdit_->setPlaceholderText(QStringLiteral("name@example.com"));
    setKeyboard(emailEdit_, FormField::Keyboard::email);
    email->bind(emailEdit_);
    // textChanged also fires when a program sets the text, unlike textEdited, so the callback must
    // cope with changes that were not typed here.
    connect(emailEdit_, &QLineEdit::textChanged, this, [onEmailEdited](const QString& text) {
        if (onEmailEdited)
            onEmailEdited(text);
    });
    codeEdit_ = new QLineEdit(box);
    codeEdit_->setObjectName(QStringLiteral("register-code"));
    codeEdit_->setPlaceholderText(QStringLiteral("请输入 4 位验证码"));
    setKeyboard(codeEdit_, FormField::Keyboard::number);
    code->bind(codeEdit_);
    codeEdit_->hide();
    boxRow->addWidget(emailEdit_);
    boxRow->addWidget(codeEdit_);
    row->addWidget(box, 1);

    send_ = new BusyButton(this);
    send_->setObjectName(QStringLiteral("register-send-code"));
    // The handler reads props_ at the time of the click, so one connection serves later apply()
    // calls too. The copy matters here as well: onResend resets the code state, which refreshes
    // the page and overwrites props_ during the call.
    connect(send_, &QPushButton::clicked, this, [this] {
        if (const auto callback = props_.onSend)
            callback();
    });
    resend_ = new QPushButton(QStringLiteral("重新发送"), this);
    resend_->setObjectName(QStringLiteral("register-resend-code"));
    resend_->setProperty("korvelVariant", QStringLiteral("outlined"));
    connect(resend_, &QPushButton::clicked, this, [this] {
        if (const auto callback = props_.onResend)
            callback();
    });
    row->addWidget(send_);
    row->addWidget(resend_);
    column->addLayout(row);

    // Re-applying the current props keeps the address shown above the code field in step with the
    // controller. Props is taken by value, so apply() moves from a copy and not from props_
    // itself.
    connect(email, &TextController::textChanged, this, [this] { apply(props_); });
    // Gives the field a defined look before the page's first apply(): plain e-mail entry without
    // buttons. It has to come last, because apply() touches the widgets created above.
    apply({});
}

// props_ must be stored before isCodeEntry() is asked, since that reads it. Without verification
// both buttons stay hidden; with it, the send button belongs to address entry and the resend
// button to code entry, so they are not shown together.
void EmailVerificationField::apply(Props props)
{
    props_ = std::move(props);
    const bool codeEntry = isCodeEntry();
    label_->setText(codeEntry ? QStringLiteral("邮箱验证码") : QStringLiteral("邮箱"));
    const QString shownEmail = trimText(email_->text());
    sentTo_->setText(shownEmail);
    sentTo_->setVisible(codeEntry && !shownEmail.isEmpty());
    emailEdit_->setVisible(!codeEntry);
    codeEdit_->setVisible(codeEntry);

    send_->setVisible(props_.verificationEnabled && !codeEntry);
    // During a cooldown the button's label is the remaining time: 30 gives "30s", and 0 or less
    // gives the normal caption again. The line below also keeps it disabled until then.
    send_->setLook(props_.cooldownSeconds < 1 ? QStringLiteral("发送验证码")
                                              : QString::number(props_.cooldownSeconds) + QStringLiteral("s"),
                   QIcon(), props_.sending);
    send_->setEnabled(!props_.sending && props_.cooldownSeconds <= 0 && bool(props_.onSend));
    resend_->setVisible(props_.verificationEnabled && codeEntry);
    resend_->setEnabled(bool(props_.onResend));
}

void EmailVerificationField::restyle()
{
    const AppTheme& theme = themeOf(this);
    styleLabel(label_, theme.textTheme.titleSmall, textOf(theme));
    styleLabel(sentTo_, theme.textTheme.bodySmall, mutedOf(theme));
    // Relies on the e-mail edit still sitting directly in the frame made by makeFieldBox();
    // wrapping it in another widget would make this cast wrong.
    styleFieldBox(static_cast<QFrame*>(emailEdit_->parentWidget()), theme);
    styleFlatEdit(emailEdit_, theme);
    styleFlatEdit(codeEdit_, theme);
    // Taken after the edits are styled, because the style feeds into the size hint. A hint of 40
    // gives 48 and one of 52 gives 52, and the field and both buttons share the result so the row
    // stays level.
    const int height = std::max(48, emailEdit_->sizeHint().height());
    send_->setFixedHeight(height);
    resend_->setFixedHeight(height);
    emailEdit_->parentWidget()->setFixedHeight(height);
}

// ---- RegisterThemeCard

namespace {
// Shared by heightForWidth() and paintEvent(); both have to use the same measures, or the wrapped
// description no longer fits the height the layout granted.
constexpr int cardPadding = 14;
constexpr int swatchSize = 56;
constexpr int cardGap = 14;
} // namespace

RegisterThemeCard::RegisterThemeCard(const QString& key, const QString& title, const QString& description,
                                     QList<QColor> swatch, QWidget* parent)
    : QAbstractButton(parent), key_(key), title_(title), description_(description), swatch_(std::move(swatch))
{
    setObjectName(QStringLiteral("theme-card-") + key);
    setCursor(Qt::PointingHandCursor);
    // The description wraps, so a narrower card needs more height. The policy announces this to
    // the layout, together with hasHeightForWidth().
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (const auto callback = onTap_)
            callback();
    });
}

// selected_ has to be set before updateShadow(), which decides by it whether the card carries a
// shadow.
void RegisterThemeCard::apply(bool selected, std::function<void()> onTap)
{
    selected_ = selected;
    onTap_ = std::move(onTap);
    setEnabled(bool(onTap_));
    updateShadow();
    update();
}

QColor RegisterThemeCard::fillColor() const
{
    const AppTheme& theme = themeOf(this);
    return selected_ ? tintedOf(theme) : softOf(theme);
}

QColor RegisterThemeCard::borderColor() const
{
    const AppTheme& theme = themeOf(this);
    if (!selected_)
        return theme.dividerColor;
    return theme.palette.isMinimal ? theme.palette.selectionBorder : accentOf(theme);
}

bool RegisterThemeCard::hasShadow() const
{
    return selected_ && !themeOf(this).palette.isMinimal;
}

// A new theme may change the fonts and with them the height, so the layout is told to ask again in
// addition to the repaint.
void RegisterThemeCard::restyle()
{
    updateShadow();
    updateGeometry();
    update();
}

// Reuses the installed effect and sets its colour again on each pass, as the theme may have
// changed in between. The widget owns the effect, so setting nullptr also deletes it and no
// pointer to it is kept.
void RegisterThemeCard::updateShadow()
{
    auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(graphicsEffect());
    if (!hasShadow()) {
        if (shadow)
            setGraphicsEffect(nullptr);
        return;
    }
    if (!shadow) {
        shadow = new QGraphicsDropShadowEffect(this);
        setGraphicsEffect(shadow);
    }
    const AppTheme& theme = themeOf(this);
    shadow->setColor(colorAt(theme.palette.shadow.isValid() ? theme.palette.shadow : QColor(Qt::black), 0.14));
    shadow->setOffset(0, 6);
    shadow->setBlurRadius(18);
}

QSize RegisterThemeCard::sizeHint() const
{
    return {320, heightForWidth(320)};
}

QSize RegisterThemeCard::minimumSizeHint() const
{
    return {200, swatchSize + 2 * cardPadding};
}

// At width 320 the text gets 320 - 28 - 56 - 14 = 222 pixels, and never less than 40. The height
// of 10000 merely leaves the wrapping unlimited. A title of 24 and a body of 40 give 68 + 28 = 96;
// shorter texts stop at the swatch, 56 + 28 = 84.
int RegisterThemeCard::heightForWidth(int width) const
{
    const AppTheme& theme = themeOf(this);
    const int textWidth = std::max(40, width - 2 * cardPadding - swatchSize - cardGap);
    const QFontMetrics titleMetrics(styleFont(theme.textTheme.titleMedium, 700));
    const QFontMetrics bodyMetrics(theme.textTheme.bodyMedium.font());
    const int body = bodyMetrics.boundingRect(QRect(0, 0, textWidth, 10000), Qt::TextWordWrap, description_).height();
    return std::max(swatchSize, titleMetrics.height() + 4 + body) + 2 * cardPadding;
}

void RegisterThemeCard::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = themeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(borderColor(), selected_ ? 1.5 : 1));
    painter.setBrush(fillColor());
    painter.drawRoundedRect(box, 20, 20);

    const QRectF swatch(cardPadding, (height() - swatchSize) / 2.0, swatchSize, swatchSize);
    QLinearGradient gradient(swatch.topLeft(), swatch.bottomRight());
    // Spreads the colours evenly: three of them land at 0, 0.5 and 1. A single colour is placed at
    // 0 directly, because the division would be 0 by 0.
    for (int i = 0; i < swatch_.size(); ++i)
        gradient.setColorAt(swatch_.size() == 1 ? 0.0 : double(i) / (swatch_.size() - 1), swatch_[i]);
    painter.setPen(QPen(colorAt(theme.dividerColor, 0.9), 1));
    painter.setBrush(gradient);
    painter.drawRoundedRect(swatch, 16, 16);

    const double left = cardPadding + swatchSize + cardGap;
    const double textWidth = width() - left - cardPadding;
    const QFont titleFont = styleFont(theme.textTheme.titleMedium, 700);
    const QFontMetrics titleMetrics(titleFont);
    const QFontMetrics bodyMetrics(theme.textTheme.bodyMedium.font());
    const int bodyHeight =
        bodyMetrics.boundingRect(QRect(0, 0, int(textWidth), 10000), Qt::TextWordWrap, description_).height();
    // Centres title, gap and description as one block. bodyHeight is measured at the same text
    // width as in heightForWidth(), so top does not fall below the padding when the card gets the
    // height it asked for.
    const double top = (height() - (titleMetrics.height() + 4 + bodyHeight)) / 2.0;

    painter.setFont(titleFont);
    painter.setPen(textOf(theme));
    const QRectF titleBox(left, top, textWidth, titleMetrics.height());
    drawTextWithColourEmoji(&painter, titleBox, Qt::AlignLeft | Qt::AlignVCenter, title_);
    if (selected_) {
        const std::optional<char32_t> check = AppIcons::codePoint(QStringLiteral("circle-check"));
        if (check) {
            painter.setFont(AppIcons::font(16));
            painter.setPen(accentOf(theme));
            // The check mark follows the title's measured width plus 8 pixels. It changes the
            // painter's font and pen, which is why the description sets both again afterwards.
            const double x = left + titleMetrics.horizontalAdvance(title_) + 8;
            painter.drawText(QRectF(x, top, 18, titleMetrics.height()), Qt::AlignCenter, AppIcons::glyph(*check));
        }
    }
    painter.setFont(theme.textTheme.bodyMedium.font());
    painter.setPen(mutedOf(theme));
    drawTextWithColourEmoji(&painter, QRectF(left, top + titleMetrics.height() + 4, textWidth, bodyHeight), Qt::TextWordWrap,
                     description_);
}

} // namespace korvel::auth
