#include "widgets/widget_helpers.h"
#include "widgets/scroll_content.h"

#include <QLabel>
#include <QScrollArea>
#include <QTextDocument>
#include <QWidget>

namespace korvel {

QString rgba(const QColor& color)
{
    return color.name(QColor::HexArgb);
}

QLabel* plainLabel(const QString& text, QWidget* parent, bool wrap)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    return label;
}

void setPlainToolTip(QWidget* widget, const QString& text)
{
    widget->setToolTip(text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal));
}

void setStyleSheetIfChanged(QWidget* widget, const QString& styleSheet)
{
    if (widget->styleSheet() != styleSheet)
        widget->setStyleSheet(styleSheet);
}

QScrollArea* transparentScrollArea(QWidget* parent, const QString& objectName)
{
    auto* scroll = new QScrollArea(parent);
    if (!objectName.isEmpty())
        scroll->setObjectName(objectName);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    scroll->viewport()->setAutoFillBackground(false);
    return scroll;
}

void setTransparentContent(QScrollArea* scroll, QWidget* content)
{
    scroll->setWidget(content);
    content->setAutoFillBackground(false);
}

void restyleTree(QWidget* root)
{
    if (!root)
        return;
    if (auto* themed = dynamic_cast<Themed*>(root))
        themed->restyle();
    const QList<QWidget*> children = root->findChildren<QWidget*>();
    for (QWidget* child : children) {
        if (auto* themed = dynamic_cast<Themed*>(child))
            themed->restyle();
    }
    root->update();
    for (QWidget* child : children)
        child->update();
}

const AppTheme& themeOf(const QWidget* widget)
{
    return *AppTheme::of(widget);
}

QColor textOf(const AppTheme& theme)
{
    return theme.palette.text.isValid() ? theme.palette.text : theme.scheme.onSurface;
}

QColor mutedOf(const AppTheme& theme)
{
    return theme.palette.mutedText.isValid() ? theme.palette.mutedText : theme.scheme.onSurfaceVariant;
}

QColor accentOf(const AppTheme& theme)
{
    return theme.palette.accent.isValid() ? theme.palette.accent : theme.scheme.primary;
}

QColor softOf(const AppTheme& theme)
{
    return theme.palette.softSurface.isValid() ? theme.palette.softSurface : theme.scheme.surfaceContainerHigh;
}

QColor tintedOf(const AppTheme& theme)
{
    return theme.palette.pillHighlightBackground.isValid() ? theme.palette.pillHighlightBackground
                                                           : colorAt(accentOf(theme), 0.16);
}

QColor borderOf(const AppTheme& theme)
{
    return theme.palette.border.isValid() ? theme.palette.border : theme.dividerColor;
}

QFont styleFont(TextStyle style, int weight)
{
    if (weight)
        style.weight = weight;
    return style.font();
}

TextStyle boldStyle(double size)
{
    TextStyle style;
    style.size = size;
    style.weight = 700;
    return style;
}

void styleLabel(QLabel* label, const TextStyle& style, const QColor& color, int weight)
{
    label->setFont(styleFont(style, weight));
    setStyleSheetIfChanged(label, QStringLiteral("QLabel { color: %1; background: transparent; }").arg(rgba(color)));
}

} // namespace korvel
