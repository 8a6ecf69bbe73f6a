#pragma once

// The application's style: the keyboard focus ring of buttons (an antialiased outline
// that follows the button's rounded shape, in place of the toolkit's square dotted box),
// and text whose characters ask for their emoji form drawn in colour: plain item text
// (labels, buttons) and the text of labels drawn through a document (selectable text,
// rich text, tooltips).

#include <QProxyStyle>

namespace korvel {

class FocusRingStyle : public QProxyStyle {
    Q_OBJECT
public:
    using QProxyStyle::QProxyStyle;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    void polish(QWidget* widget) override;
    using QProxyStyle::polish;
    void drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& palette, bool enabled,
                      const QString& text, QPalette::ColorRole textRole = QPalette::NoRole) const override;

    // The corner radius of the ring around the button: its "focusRadius" property, else
    // the theme's radius of its kind of button, else the radius its own style sheet
    // gives; at most half its shorter side.
    static double ringRadius(const QWidget* button);

    // Makes the application's style draw these rings (once; later calls do nothing).
    static void install();
};

} // namespace korvel
