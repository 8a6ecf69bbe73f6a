#pragma once

// Sizes and paints the inline objects of message rich texts: each object's format carries
// the node that draws it (laid out before the document is).

#include "message_views/message_view_nodes.h"

#include <QObject>
#include <QPainter>
#include <QTextFormat>
#include <QTextObjectInterface>

namespace korvel::msgview {

inline constexpr int inlineObjectType = QTextFormat::UserObject + 1;
inline constexpr int inlineObjectProperty = QTextFormat::UserProperty + 1;

class InlineObjectHandler : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)
public:
    static ViewNode* nodeOf(const QTextFormat& format)
    {
        return reinterpret_cast<ViewNode*>(format.property(inlineObjectProperty).value<quintptr>());
    }
    QSizeF intrinsicSize(QTextDocument*, int, const QTextFormat& format) override
    {
        const ViewNode* node = nodeOf(format);
        return node ? node->size() : QSizeF();
    }
    void drawObject(QPainter* painter, const QRectF& rect, QTextDocument*, int, const QTextFormat& format) override
    {
        const ViewNode* node = nodeOf(format);
        if (!node)
            return;
        painter->save();
        painter->translate(rect.topLeft());
        node->paint(*painter);
        painter->restore();
    }
};


} // namespace korvel::msgview
