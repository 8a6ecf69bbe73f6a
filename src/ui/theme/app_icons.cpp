/*
 * Turns icon names, code points and a few standard shapes into icons that paint themselves in one
 * colour at whatever size is asked for. A name goes through a table read from an embedded JSON
 * resource to a code point, and an icon engine holds that code point or a 24 x 24 path until
 * something paints it. The table and the registered font family are each set up on first use and
 * then kept, so a failed load is kept as well. Painting a glyph is what first needs the font, and
 * registering it needs a running GUI application.
 */
#include "theme/app_icons.h"

#include "utils/json.h"

#include <QFile>
#include <QFontDatabase>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPathStroker>
#include <QResource>

#include <variant>

namespace korvel {
namespace {

const QString fontResource = QStringLiteral(":/korvel/icons/lucide.ttf");
const QString codePointsResource = QStringLiteral(":/korvel/icons/codepoints.json");
constexpr double disabledAlpha = 0.38;

const QHash<QString, char32_t>& codePoints()
{
    // Parsed on the first call and kept. If the resource is missing or is not a JSON object, the
    // empty table stays: each lookup then finds nothing and `named` answers "?".
    static const QHash<QString, char32_t> map = [] {
        QHash<QString, char32_t> result;
        QFile file(codePointsResource);
        if (!file.open(QIODevice::ReadOnly))
            return result;
        const std::optional<Json> json = parseJson(file.readAll());
        if (!json || !json->is_object())
            return result;
        // 0x10FFFF is the last Unicode code point. Negative, fractional, non-numeric and larger
        // values are skipped one by one, so the cast to char32_t cannot cut a value short and one
        // bad entry does not lose the rest.
        for (const auto& [name, value] : json->items())
            if (value.is_number_unsigned() && value.get<quint64>() <= 0x10FFFF)
                result.insert(QString::fromStdString(name), static_cast<char32_t>(value.get<quint64>()));
        return result;
    }();
    return map;
}

// Draws either a font glyph or a path, scaled to the requested box.
class GlyphIconEngine : public QIconEngine {
public:
    using Shape = std::variant<char32_t, QPainterPath>;
    GlyphIconEngine(Shape shape, QColor color) : shape_(std::move(shape)), color_(color) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        QColor color = color_;
        // Scales the colour's own alpha instead of replacing it: an icon colour at alpha 0.5 is
        // drawn disabled at 0.19.
        if (mode == QIcon::Disabled)
            color.setAlphaF(color.alphaF() * disabledAlpha);
        // The largest square that fits, centred: a 40 x 24 rect gives a side of 24 and a box that
        // starts 8 to the right.
        const int side = std::min(rect.width(), rect.height());
        const QRectF box(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0, side, side);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setRenderHint(QPainter::TextAntialiasing);
        if (const auto* cp = std::get_if<char32_t>(&shape_)) {
            painter->setPen(color);
            // The font's pixel size is the side of the box, so glyphs grow with the requested size
            // just as paths do.
            painter->setFont(AppIcons::font(side));
            painter->drawText(box, Qt::AlignCenter, AppIcons::glyph(*cp));
        } else {
            const auto& path = std::get<QPainterPath>(shape_);
            // Move first, then scale: the other way round the offset would be multiplied by the
            // scale too, for example doubled for a 48 pixel side.
            painter->translate(box.topLeft());
            painter->scale(side / 24.0, side / 24.0);
            painter->fillPath(path, color);
        }
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap pm(size);
        // A new pixmap has undefined contents, so it must be cleared before the glyph is drawn
        // over it.
        pm.fill(Qt::transparent);
        QPainter painter(&pm);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pm;
    }

    QIconEngine* clone() const override { return new GlyphIconEngine(shape_, color_); }
    QString key() const override { return QStringLiteral("korvel-glyph"); }

private:
    Shape shape_;
    QColor color_;
};

QPainterPath heart()
{
    QPainterPath p;
    // Runs from the bottom tip up the left side to the notch at (12, 5.1) and down the right side.
    // The right half mirrors the left with x taken as 24 - x, so a point changed on one side needs
    // its twin changed too.
    p.moveTo(12, 21);
    p.cubicTo(5.5, 15.5, 2, 12.3, 2, 8.5);
    p.cubicTo(2, 5.4, 4.4, 3, 7.5, 3);
    p.cubicTo(9.2, 3, 10.9, 3.8, 12, 5.1);
    p.cubicTo(13.1, 3.8, 14.8, 3, 16.5, 3);
    p.cubicTo(19.6, 3, 22, 5.4, 22, 8.5);
    p.cubicTo(22, 12.3, 18.5, 15.5, 12, 21);
    p.closeSubpath();
    return p;
}

QPainterPath stroke(const QPainterPath& line, double width, Qt::PenCapStyle cap = Qt::SquareCap,
                    Qt::PenJoinStyle join = Qt::MiterJoin)
{
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(cap);
    stroker.setJoinStyle(join);
    // Merges the overlapping parts of the outline. Under the odd-even rule, places covered twice,
    // such as where the arrow's shaft meets its head, would otherwise become holes.
    return stroker.createStroke(line).simplified();
}

QPainterPath box(double inset, double radius)
{
    QPainterPath p;
    p.addRoundedRect(QRectF(inset, inset, 24 - 2 * inset, 24 - 2 * inset), radius, radius);
    return p;
}

QPainterPath circle(double radius)
{
    QPainterPath p;
    p.addEllipse(QPointF(12, 12), radius, radius);
    return p;
}

} // namespace

char32_t AppIcons::named(const char* name)
{
    return codePoint(QString::fromLatin1(name)).value_or(U'?');
}

std::optional<char32_t> AppIcons::codePoint(const QString& name)
{
    const auto& map = codePoints();
    const auto it = map.constFind(name);
    if (it == map.constEnd())
        return std::nullopt;
    return *it;
}

QString AppIcons::fontFamily()
{
    static const QString family = [] {
        // The font (1 MB) is embedded uncompressed and handed over as the resource's own
        // bytes: registered by its path, Qt would read it into the heap once to register
        // it and again when the font engine opens it.
        const QResource resource(fontResource);
        // Wrapping the raw bytes makes no copy, which holds because the embedded data outlives
        // this local QResource. Compressed data has no plain bytes to point at and is unpacked
        // into the heap.
        const QByteArray bytes = resource.compressionAlgorithm() == QResource::NoCompression
            ? QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()), resource.size())
            : resource.uncompressedData();
        const int id = bytes.isEmpty() ? -1 : QFontDatabase::addApplicationFontFromData(bytes);
        const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QString() : families.first();
    }();
    return family;
}

QFont AppIcons::font(int pixelSize)
{
    QFont f(fontFamily());
    // An empty paint box arrives here as 0, and QFont refuses pixel sizes of 0 or less.
    f.setPixelSize(std::max(1, pixelSize));
    // Without merging, a code point the icon font lacks is not borrowed from some other installed
    // font.
    f.setStyleStrategy(QFont::NoFontMerging);
    return f;
}

QString AppIcons::glyph(char32_t codePoint)
{
    return QString::fromUcs4(&codePoint, 1);
}

QIcon AppIcons::icon(const QString& name, const QColor& color)
{
    const std::optional<char32_t> cp = codePoint(name);
    return cp ? icon(*cp, color) : QIcon();
}

QIcon AppIcons::icon(char32_t codePoint, const QColor& color)
{
    // The QIcon takes ownership of the engine.
    return QIcon(new GlyphIconEngine(codePoint, color));
}

QIcon AppIcons::icon(StandardGlyph glyph, const QColor& color)
{
    return QIcon(new GlyphIconEngine(standardGlyphPath(glyph), color));
}

QPainterPath AppIcons::standardGlyphPath(StandardGlyph glyph)
{
    switch (glyph) {
    case StandardGlyph::favorite:
        return heart();
    case StandardGlyph::favoriteBorder:
        return stroke(heart(), 2, Qt::RoundCap, Qt::RoundJoin);
    case StandardGlyph::arrowBack: {
        QPainterPath line;
        line.moveTo(20, 12);
        line.lineTo(5.5, 12);
        line.moveTo(12, 5);
        line.lineTo(5, 12);
        line.lineTo(12, 19);
        return stroke(line, 2);
    }
    case StandardGlyph::checkBox: {
        QPainterPath tick;
        tick.moveTo(6.5, 12.5);
        tick.lineTo(10, 16);
        tick.lineTo(17.5, 8.5);
        // The tick is cut out of the filled box, so whatever lies behind the icon shows through
        // it.
        return box(3, 2).subtracted(stroke(tick, 2));
    }
    case StandardGlyph::checkBoxOutlineBlank:
        return box(3, 2).subtracted(box(5, 0.5));
    case StandardGlyph::radioButtonChecked:
        // A ring between radii 8 and 10 with a dot of radius 5 inside, which leaves a gap of 3.
        return circle(10).subtracted(circle(8)).united(circle(5));
    case StandardGlyph::radioButtonUnchecked:
        return circle(10).subtracted(circle(8));
    }
    return {};
}

} // namespace korvel
