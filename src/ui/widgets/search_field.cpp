/*
 * Builds a framed row of glyph label, line edit and clear button, and styles it from the current
 * theme. The constructor creates the three children first, then calls restyle(), which touches all
 * of them and runs again after each theme change. The owner reads and watches the text through
 * edit() and decides when the clear button shows.
 */
#include "widgets/search_field.h"

#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "widgets/form_widgets.h"
#include "widgets/widget_helpers.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

namespace korvel {

namespace {
constexpr char32_t searchGlyph = 0xE151;
constexpr char32_t clearGlyph = 0xE1B2;
} // namespace

SearchField::SearchField(const QString& hint, QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("search-field"));
    setProperty("formFieldBox", true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 6, 0);
    row->setSpacing(0);
    icon_ = new QLabel(this);
    icon_->setFixedWidth(form::iconSize + 4);
    row->addWidget(icon_);
    edit_ = new QLineEdit(this);
    edit_->setObjectName(QStringLiteral("search-edit"));
    edit_->setPlaceholderText(hint);
    edit_->setMinimumHeight(form::fieldMinHeight);
    row->addWidget(edit_, 1);
    clear_ = new QToolButton(this);
    clear_->setObjectName(QStringLiteral("search-clear"));
    clear_->setAutoRaise(true);
    clear_->setCursor(Qt::PointingHandCursor);
    clear_->setFixedSize(form::iconButtonSize, form::iconButtonSize);
    clear_->setIconSize(QSize(form::iconSize - 2, form::iconSize - 2));
    // Hidden until the owner calls setClearVisible(true); typing alone does not bring it up.
    clear_->hide();
    connect(clear_, &QToolButton::clicked, edit_, [this] { edit_->setText(QString()); });
    row->addWidget(clear_);
    restyle();
    // Theme changes are answered later, never from inside the event (see followThemeChanges).
    followThemeChanges(this, [this] { restyle(); });
}

void SearchField::setClearVisible(bool visible)
{
    clear_->setVisible(visible);
}

void SearchField::restyle()
{
    restyling_ = true;
    const auto theme = AppTheme::of(this);
    styleFieldBox(this, *theme);
    styleFlatEdit(edit_, *theme);
    // Narrows the side padding from 16px to 8px, as the glyph already takes room on the left. It
    // relies on the exact padding text in the sheet set just above; without a match the sheet
    // stays as it is.
    setStyleSheetIfChanged(edit_, edit_->styleSheet().replace(QStringLiteral("padding: 13px 16px"),
                                                              QStringLiteral("padding: 13px 8px")));
    icon_->setFont(AppIcons::font(form::iconSize));
    icon_->setText(AppIcons::glyph(searchGlyph));
    styleLabel(icon_, theme->textTheme.bodyMedium, mutedOf(*theme));
    // Set again after styleLabel, which is handed a text style, so that the label ends up with the
    // icon font its glyph needs.
    icon_->setFont(AppIcons::font(form::iconSize));
    clear_->setIcon(AppIcons::icon(clearGlyph, mutedOf(*theme)));
    restyling_ = false;
}

} // namespace korvel
