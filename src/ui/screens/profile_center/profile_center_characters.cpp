/*
 * Draws the profile's character cards and arranges them in a grid whose height follows its width.
 * A grid makes one card per character and binds that character into the open, edit and delete
 * actions, so a card calls plain functions without arguments. Neither the filled grid nor a card
 * uses a layout for its direct children: both compute geometry in their resize handlers, and the
 * grid's size functions repeat the arithmetic of its placement. A grid without characters holds a
 * text label instead, and the empty card list is what its other methods test for.
 */
#include "screens/profile_center/profile_center_characters.h"

#include "theme/app_icons.h"
#include "utils/media_url.h"
#include "widgets/elided_text.h"
#include "widgets/flow_layout.h"
#include "widgets/images.h"
#include "widgets/panels.h"
#include "widgets/widget_helpers.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace korvel::centre {

namespace {

// Used both to predict the grid's height and to place the cards; the two calculations must use the
// same gap, or the last row would not end at the predicted height.
constexpr int gridGap = 12;
// Shared by the fallback, the cover picture and the card's frame so that their corners coincide.
constexpr double cardRadius = 20;
constexpr char32_t usageGlyph = 0xE0D2;

// The gradient shown without a cover, with a white glyph in its centre.
class CharacterFallback : public QWidget {
public:
    CharacterFallback(const QStringList& colors, QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("character-fallback"));
        // A gradient needs two colours, and the painting code divides by the count less one, so a
        // list of none or one is replaced by a default pair.
        if (colors.size() > 1) {
            for (const QString& color : colors)
                colors_.append(colorFromHex(color));
        } else {
            colors_ = {colorFromHex(QStringLiteral("#FFE6F1")), colorFromHex(QStringLiteral("#F4E8F8"))};
        }
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    QList<QColor> colors_;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        QLinearGradient gradient(0, 0, 0, height());
        // Spreads the stops evenly from top to bottom: three colours land at 0, 0.5 and 1. The
        // cast to double comes before the division, which would otherwise truncate the middle
        // stops to 0.
        for (int i = 0; i < colors_.size(); ++i)
            gradient.setColorAt(double(i) / (colors_.size() - 1), colors_[i]);
        // It fills the rounded card, with smooth corners.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(gradient);
        painter.drawRoundedRect(QRectF(rect()), cardRadius, cardRadius);
        // The offset of 9 is half of the 18 px glyph: on a 200 by 300 card it is drawn at (91,
        // 141).
        const QPixmap glyph = AppIcons::icon(QStringLiteral("user-round"), Qt::white).pixmap(18, 18);
        painter.drawPixmap(width() / 2 - 9, height() / 2 - 9, glyph);
    }
};

QWidget* statPill(std::optional<char32_t> glyph, const QString& label, QWidget* parent)
{
    auto* pill = new MetaPill(glyph, label, parent);
    return pill;
}

} // namespace

QColor colorFromHex(const QString& text)
{
    QString hex = text;
    hex.remove(u'#');
    // Six digits carry no alpha, so an opaque one is put in front: "#F4E8F8" becomes "FFF4E8F8".
    // Eight digits are read as they stand, alpha first, which is the order fromRgba expects.
    if (hex.size() == 6)
        hex.prepend(QStringLiteral("FF"));
    bool ok = false;
    // Any other length skips the parsing and leaves ok false, so it ends in the same fallback as
    // text with non-hex characters.
    const uint value = hex.size() == 8 ? hex.toUInt(&ok, 16) : 0;
    if (!ok)
        return QColor(0xFF, 0xE6, 0xF1);
    return QColor::fromRgba(value);
}

int characterGridColumns(int width)
{
    if (width >= 920)
        return 4;
    if (width >= 640)
        return 3;
    return 2;
}

MiniCharacterCard::MiniCharacterCard(const Character& character, std::function<void()> onTap,
                                     std::function<void()> onEdit, std::function<void()> onDelete, QWidget* parent)
    : QWidget(parent), character_(character), onTap_(std::move(onTap))
{
    setObjectName(QStringLiteral("mini-character-card"));
    setAccessibleName(character.name);
    setCursor(Qt::PointingHandCursor);
    // The choice between picture and gradient rests on the resolved address, so a missing cover
    // takes the gradient path only if it also resolves to empty text.
    const QString address = resolveMediaUrl(character.coverImageUrl.value_or(QString()));
    const QStringList gradient = character.coverGradient;
    if (!address.isEmpty()) {
        // The lambda keeps its own copy of the gradient because the image widget may ask for the
        // fallback after this constructor has returned.
        cover_ = new CachedCoverImage(QUrl(address), ImageFit::cover,
                                      [gradient](QWidget* context, const QString&) -> QWidget* {
                                          return new CharacterFallback(gradient, context);
                                      },
                                      this);
        setPictureShape(cover_, PictureShape::rounded(cardRadius));
    } else {
        cover_ = new CharacterFallback(gradient, this);
    }
    // Mouse events pass through the cover to the card, whose release handler does the tap.
    cover_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Must be read before the two callbacks are moved into the buttons below; the resize handler
    // later uses it to place the usage pill.
    hasButtons_ = bool(onEdit) || bool(onDelete);
    usage_ = statPill(usageGlyph, QString::number(character.usageCount), this);
    usage_->setObjectName(QStringLiteral("usage"));
    if (hasButtons_) {
        buttons_ = new QWidget(this);
        auto* row = new QHBoxLayout(buttons_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        // Creates one round button, with a radius of half its 30 px side. Each button owns a copy
        // of its action, and the connection ends with the button.
        const auto button = [&](const QString& icon, const QString& name, std::function<void()> action) {
            auto* b = new QPushButton(buttons_);
            b->setObjectName(name);
            b->setFixedSize(30, 30);
            b->setIcon(AppIcons::icon(icon, Qt::white));
            b->setIconSize(QSize(15, 15));
            b->setCursor(Qt::PointingHandCursor);
            b->setStyleSheet(QStringLiteral("QPushButton { background: rgba(0,0,0,82); border: none; border-radius: 15px; }"));
            QObject::connect(b, &QPushButton::clicked, b, [action] { action(); });
            row->addWidget(b);
        };
        if (onEdit)
            button(QStringLiteral("pencil"), QStringLiteral("card-edit"), std::move(onEdit));
        if (onDelete)
            button(QStringLiteral("trash-2"), QStringLiteral("card-delete"), std::move(onDelete));
    }
    const AppTheme& theme = themeOf(this);
    bottom_ = new QWidget(this);
    // This also covers the child widgets, so a tap on the name, the subtitle or a tag still
    // reaches the card.
    bottom_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* column = new QVBoxLayout(bottom_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* name = new ElidedText(character.name, 1, bottom_);
    name->setObjectName(QStringLiteral("name"));
    TextStyle nameStyle = theme.textTheme.titleMedium;
    nameStyle.weight = 800;
    name->setFont(nameStyle.font());
    name->setColor(Qt::white);
    column->addWidget(name);
    column->addSpacing(4);
    auto* subtitle = new ElidedText(character.subtitle, 2, bottom_);
    subtitle->setFont(theme.textTheme.bodyMedium.font());
    subtitle->setColor(colorAt(Qt::white, 0.94));
    column->addWidget(subtitle);
    column->addSpacing(8);
    auto* pills = new QWidget(bottom_);
    pills->setObjectName(QStringLiteral("tags"));
    auto* flow = new FlowLayout(pills, 6, 6);
    // At most two tags are shown; mid() copes with shorter and empty lists.
    for (const QString& tag : character.tags.mid(0, 2))
        flow->addWidget(new TagPill(tag, pills));
    auto* likes = statPill(AppIcons::codePoint(QStringLiteral("heart")), QString::number(character.likes), pills);
    likes->setObjectName(QStringLiteral("likes"));
    flow->addWidget(likes);
    column->addWidget(pills);
}

void MiniCharacterCard::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const QSize size = event->size();
    cover_->setGeometry(rect());
    const QSize usageSize = usage_->sizeHint();
    // With buttons the pill moves below them: top margin 10, button height 30 and a gap of 6 give
    // 46. Without them it takes the top margin itself.
    usage_->setGeometry(size.width() - 10 - usageSize.width(), hasButtons_ ? 46 : 10, usageSize.width(),
                        usageSize.height());
    if (buttons_) {
        const QSize buttonsSize = buttons_->sizeHint();
        buttons_->setGeometry(size.width() - 10 - buttonsSize.width(), 10, buttonsSize.width(), buttonsSize.height());
    }
    const int innerWidth = size.width() - 20;
    // The text block may wrap, so its height is asked for at the real inner width. It is then
    // anchored to the bottom edge: on a 200 by 300 card a block 90 high gets the width 180 and
    // starts at y = 200.
    const int bottomHeight = bottom_->layout()->hasHeightForWidth() ? bottom_->layout()->heightForWidth(innerWidth)
                                                                    : bottom_->sizeHint().height();
    bottom_->setGeometry(10, size.height() - 10 - bottomHeight, innerWidth, bottomHeight);
}

void MiniCharacterCard::paintEvent(QPaintEvent*)
{
    // The shade over the cover and the thin frame; the cover widget lies below.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The inset is half the 1.2 px pen, which keeps the whole stroke inside the widget instead of
    // clipping its outer half.
    path.addRoundedRect(QRectF(rect()).adjusted(0.6, 0.6, -0.6, -0.6), cardRadius, cardRadius);
    QLinearGradient shade(0, 0, 0, height());
    shade.setColorAt(0, QColor(0, 0, 0, 0));
    shade.setColorAt(0.5, QColor::fromRgbF(0, 0, 0, 0.16));
    shade.setColorAt(1, QColor::fromRgbF(0, 0, 0, 0.76));
    painter.fillPath(path, shade);
    const AppTheme& theme = themeOf(this);
    const QColor frame = theme.palette.selectionFill.isValid() ? theme.palette.selectionFill : theme.scheme.primary;
    painter.setPen(QPen(colorAt(frame, 0.74), 1.2));
    painter.drawPath(path);
}

void MiniCharacterCard::mouseReleaseEvent(QMouseEvent* event)
{
    QWidget::mouseReleaseEvent(event);
    // A press that slides off the card before the release does not count as a tap. The callback
    // comes last, so no member is read after it returns.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap_)
        onTap_();
}

CharacterGrid::CharacterGrid(const QList<Character>& characters, const QString& emptyText, Action onOpen,
                             Action onEdit, Action onDelete, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("character-grid"));
    if (characters.isEmpty()) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* label = plainLabel(emptyText, this);
        label->setObjectName(QStringLiteral("grid-empty"));
        const AppTheme& theme = themeOf(this);
        styleLabel(label, theme.textTheme.bodyMedium, mutedOf(theme));
        layout->addWidget(label);
        return;
    }
    for (const Character& character : characters) {
        // An empty action must stay empty: wrapping it would give a callable function, and the
        // card would show a button for it. The character is captured by value, so the callback
        // does not depend on the caller's list.
        const auto bind = [character](const Action& action) -> std::function<void()> {
            if (!action)
                return {};
            return [action, character] { action(character); };
        };
        cards_.append(new MiniCharacterCard(character, bind(onOpen), bind(onEdit), bind(onDelete), this));
    }
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int CharacterGrid::heightForWidth(int width) const
{
    if (cards_.isEmpty())
        return QWidget::heightForWidth(width);
    const int columns = characterGridColumns(width);
    const double cardWidth = double(width - (columns - 1) * gridGap) / columns;
    // Rounds up so that a partly filled last row counts: 5 cards in 2 columns give (5 + 1) / 2 = 3
    // rows.
    const int rows = int((cards_.size() + columns - 1) / columns);
    // Cards are 1.5 times as high as wide. At width 600 with 5 cards: 2 columns of 294, rows of
    // 441, so 3 * 441 + 2 * 12 = 1347.
    return int(rows * cardWidth * 1.5 + (rows - 1) * gridGap);
}

QSize CharacterGrid::sizeHint() const
{
    if (cards_.isEmpty())
        return QWidget::sizeHint();
    return QSize(600, heightForWidth(600));
}

void CharacterGrid::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    place(event->size().width());
}

void CharacterGrid::place(int width)
{
    if (cards_.isEmpty())
        return;
    columns_ = characterGridColumns(width);
    const double cardWidth = double(width - (columns_ - 1) * gridGap) / columns_;
    const double cardHeight = cardWidth * 1.5;
    for (int i = 0; i < cards_.size(); ++i) {
        const int row = i / columns_;
        const int column = i % columns_;
        // Positions are computed in doubles from the index and rounded once per card, so rounding
        // errors do not add up along a row. At width 640, index 4 is row 1, column 1: cards are
        // 205.33 by 308, and it starts near (217.33, 320).
        cards_[i]->setGeometry(QRectF(column * (cardWidth + gridGap), row * (cardHeight + gridGap), cardWidth, cardHeight)
                                   .toRect());
    }
    const int height = heightForWidth(width);
    // The minimum height follows the width in both directions, so a parent that ignores
    // height-for-width still leaves room for the rows.
    if (minimumHeight() != height)
        setMinimumHeight(height);
}

} // namespace korvel::centre
