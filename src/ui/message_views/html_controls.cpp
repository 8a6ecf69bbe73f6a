// Form-control look-alikes and pictures of chat HTML. Controls are drawn, never live: only
// the embedded-frame card reacts to a click, by opening its http(s) address.

#include "message_views/markdown_blocks.h"

#include "markdown/html_blocks.h"
#include "markdown/inline_css.h"
#include "services/image_loader.h"
#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "utils/external_link.h"
#include "widgets/images.h"

#include <QPainter>
#include <QPainterPath>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace korvel::msgview {

namespace {

double readNumber(const HtmlAttributeMap& attributes, const QString& name, double fallback)
{
    bool ok = false;
    const double v = attributes.value(name).value_or(QString()).trimmed().toDouble(&ok);
    return ok && std::isfinite(v) ? v : fallback;
}

// Gives 0 when the range is empty or reversed, which also keeps the division below from dividing
// by zero. The test is written negated so that a NaN bound fails it as well. A value outside the
// range sticks to its end: 150 in 0 to 100 gives 1.0, 30 gives 0.3.
double fractionOf(double value, double minimum, double maximum)
{
    if (!(minimum < maximum))
        return 0;
    return std::clamp((value - minimum) / (maximum - minimum), 0.0, 1.0);
}

// Lower-cased and trimmed, because callers compare it with lower-case literals: " Radio " becomes
// "radio". A missing or blank type counts as "text", which ends in the text-field look. It is read
// for every tag, so a caller must test the tag along with it.
QString inputType(const HtmlAttributeMap& attributes)
{
    const QString type = attributes.value(QStringLiteral("type")).value_or(QString()).trimmed().toLower();
    return type.isEmpty() ? QStringLiteral("text") : type;
}

// The shared field look of selects and text fields.
void applyFieldLook(BoxNode& box, const HtmlStyleData& css, const ViewColors& colors)
{
    // Sets fill, corners and border but leaves the padding alone. Callers set the padding first
    // and call addBorderToPadding afterwards, since that needs the border width decided here.
    box.gradient = Gradient{css.backgroundColor.value_or(colorAt(colors.surface, colors.secondaryCardOpacity)),
                            colorAt(colors.themeDivider, 0.05), false};
    box.radius = css.borderRadius ? Radii::of(*css.borderRadius) : Radii::all(14);
    box.borderColor = css.borderColor.value_or(colorAt(colors.divider, 0.82));
    // Keeps a negative or huge CSS border within 0 to 64; the same number is later added to the
    // padding, so an unbounded one would blow up the box.
    box.borderWidth = std::clamp(css.borderWidth.value_or(1.0), 0.0, 64.0);
}

// Makes room for the border inside the box. Call it once, after both padding and borderWidth have
// their final values: each call adds the width again. With sym(12, 10) and a border of 1 the
// result equals sym(13, 11).
void addBorderToPadding(BoxNode& box)
{
    box.padding.left += box.borderWidth;
    box.padding.right += box.borderWidth;
    box.padding.top += box.borderWidth;
    box.padding.bottom += box.borderWidth;
}

// Falls back to the unchanged style when the view has no muted colour, so text is not given an
// invalid colour.
RichStyle mutedOr(const RichStyle& style, const ViewColors& colors)
{
    return colors.muted.isValid() ? style.withColor(colors.muted) : style;
}

// The icon counterpart of mutedOr; here the fallback is the theme's icon colour, so env.theme must
// be set when the view has no muted colour.
QColor mutedIcon(const RenderEnv& env, const ViewColors& colors)
{
    return colors.muted.isValid() ? colors.muted : env.theme->iconColor;
}

std::unique_ptr<ViewNode> oneLine(const QString& text, const RichStyle& style, const QString& kind)
{
    auto node = std::make_unique<PlainTextNode>(text, style, kind);
    node->setWrap(false);
    node->setMaxLines(1);
    return node;
}

// Whole numbers lose their decimals and others get one: 5.0 gives "5", 2.37 gives "2.4". The 1e15
// bound keeps the cast to qint64 in range, where an overflowing conversion would be undefined;
// larger values take the second form.
QString formatValue(double value)
{
    if (value == std::floor(value) && std::abs(value) < 1e15)
        return QString::number(qint64(value));
    return QString::number(value, 'f', 1);
}

} // namespace

// The first text that is not blank wins: the element's own content, then value, then placeholder,
// then the fallback. An empty button with value "Send" and placeholder "x" is labelled "Send".
QString resolveControlLabel(const HtmlAttributeMap& attributes, const HtmlInlineNodes& content, const QString& fallback)
{
    const QString text = inlineNodesToPlainText(content).trimmed();
    if (!text.isEmpty())
        return text;
    for (const char* name : {"value", "placeholder"}) {
        const QString v = attributes.value(QString::fromLatin1(name)).value_or(QString()).trimmed();
        if (!v.isEmpty())
            return v;
    }
    return fallback;
}

// Shared by the frame card, the select and the text field, so their text claims row space by one
// rule; the last flag is what sets block controls apart from inline ones.
void controlTextSlot(RowNode& row, std::unique_ptr<ViewNode> text, bool isInline, qreal gapBefore)
{
    row.addItem(std::move(text), gapBefore, true, !isInline);
}

// Tries the looks in turn by tag, and for inputs by type too; the first match returns. Whatever
// matches none, including an unknown input type, falls through to the text field at the end, so a
// new look has to be placed before that. The result is a node in every case, also for hidden
// inputs.
std::unique_ptr<ViewNode> buildHtmlControlWidget(RenderEnv& env, const HtmlAttributeMap& attributes,
                                                 const RichStyle& baseStyle, bool isInline,
                                                 const HtmlInlineNodes& content,
                                                 const QList<HtmlControlOption>& options, const HtmlStyleData& css,
                                                 const QString& tag)
{
    const ViewColors colors = ViewColors::of(env);
    const RichStyle style = applyHtmlInlineStyle(baseStyle, css, tag);
    const QString type = inputType(attributes);
    const QColor accent = colors.accent;

    if (tag == u"iframe") {
        const QString src = attributes.value(QStringLiteral("src")).value_or(QString()).trimmed();
        // Only an address the browser may open makes the card react (hand cursor, press ink).
        const bool live = externalLinkTarget(src).has_value();
        auto card = std::make_unique<TappableBoxNode>(QStringLiteral("iframeCard"), HitAction::openFrame, live);
        // Address and label are set even when the card does not react, so the text of a refused
        // address can still be read from the node.
        card->href = src;
        card->label = src;
        card->fullWidth = !isInline;
        // The border is a fixed 1 here and takes nothing from the CSS, so it is added to the
        // padding by hand instead of through addBorderToPadding.
        card->padding = Insets::sym(12 + 1, 11 + 1);
        card->gradient =
            Gradient{colorAt(colors.surface, colors.secondaryCardOpacity), colorAt(colors.themeDivider, 0.08), false};
        card->borderColor = colorAt(colors.divider, 0.72);
        card->borderWidth = 1;
        card->radius = Radii::all(14);
        card->shadow = Shadow{colorAt(colors.shadow, 0.05), 4, 10};
        auto row = std::make_unique<RowNode>();
        row->fullWidth = !isInline;
        row->centerVertically = true;
        auto tile = std::make_unique<BoxNode>(QStringLiteral("iframeTile"));
        tile->width = 30;
        tile->height = 30;
        tile->radius = Radii::all(10);
        tile->background = colorAt(accent, 0.12);
        tile->childAlign = Qt::AlignCenter;
        tile->add(std::make_unique<IconNode>(QStringLiteral("external-link"), 16, accent));
        row->addItem(std::move(tile));
        // With no src the row shows the word "Iframe", while the card's label stays empty.
        controlTextSlot(*row, oneLine(!src.isEmpty() ? src : QStringLiteral("Iframe"), style.withWeight(600), QStringLiteral("iframeText")),
                        isInline, 8);
        if (!isInline)
            row->addItem(std::make_unique<IconNode>(QStringLiteral("square-arrow-out-up-right"), 16, mutedIcon(env, colors)), 8);
        card->add(std::move(row));
        return card;
    }

    // A button tag matches whatever its type says; an input has to name one of the three button
    // types.
    if (tag == u"button" || (tag == u"input" && (type == u"button" || type == u"submit" || type == u"reset"))) {
        const QColor base = css.backgroundColor.value_or(colorAt(accent, 0.18));
        // The gradient runs from the base to a fainter tone of the same colour. A CSS background
        // is used as it is for the start and at 0.08 for the end, so the button keeps the page's
        // hue.
        const QColor end = colorAt(css.backgroundColor.value_or(accent), 0.08);
        auto button = std::make_unique<BoxNode>(QStringLiteral("buttonLook"));
        button->padding = Insets::sym(14, 10);
        button->gradient = Gradient{base, end, false};
        button->radius = css.borderRadius ? Radii::of(*css.borderRadius) : Radii::all(14);
        button->borderColor = css.borderColor.value_or(colorAt(accent, 0.32));
        button->borderWidth = std::clamp(css.borderWidth.value_or(1.0), 0.0, 64.0);
        addBorderToPadding(*button);
        button->shadow = Shadow{colorAt(accent, 0.08), 4, 10};
        // One colour for icon and text, so a CSS colour changes both together.
        const QColor fg = css.color.value_or(accent);
        auto row = std::make_unique<RowNode>();
        row->centerVertically = true;
        row->addItem(std::make_unique<IconNode>(QStringLiteral("mouse-pointer-click"), 16, fg));
        const QString label = resolveControlLabel(attributes, content, QStringLiteral("Button"));
        auto text = std::make_unique<PlainTextNode>(label, style.withWeight(700).withColor(fg), QStringLiteral("buttonText"));
        row->addItem(std::move(text), 8);
        button->label = label;
        button->add(std::move(row));
        return button;
    }

    // Both tags share this look and differ in their title. The range defaults to 0 to 1: value 3
    // with max 4 gives 0.75 and "75%", while value 30 without a max is clamped to "100%".
    if (tag == u"progress" || tag == u"meter") {
        const double value = readNumber(attributes, QStringLiteral("value"), 0);
        const double minimum = readNumber(attributes, QStringLiteral("min"), 0);
        const double maximum = readNumber(attributes, QStringLiteral("max"), 1);
        const double fraction = fractionOf(value, minimum, maximum);
        // Rounded for the label and the text alone; the bar below takes the unrounded fraction, so
        // 1/3 reads "33%" but fills a full third.
        const int percent = int(std::lround(fraction * 100));
        auto card = std::make_unique<BoxNode>(QStringLiteral("meterLook"));
        card->label = QStringLiteral("%1%").arg(percent);
        if (isInline)
            card->width = 140;
        else
            card->fullWidth = true;
        card->padding = Insets::sym(12, 10);
        card->background = css.backgroundColor.value_or(colorAt(colors.themeDivider, 0.05));
        card->borderColor = css.borderColor.value_or(colorAt(colors.divider, 0.78));
        card->borderWidth = std::clamp(css.borderWidth.value_or(1.0), 0.0, 64.0);
        addBorderToPadding(*card);
        card->radius = css.borderRadius ? Radii::of(*css.borderRadius) : Radii::all(14);
        auto column = std::make_unique<ColumnNode>(8);
        auto row = std::make_unique<RowNode>();
        row->fullWidth = true;
        row->addItem(oneLine(tag == u"meter" ? QStringLiteral("Meter") : QStringLiteral("Progress"), style.withWeight(700),
                             QStringLiteral("meterTitle")),
                     0, true);
        row->addItem(oneLine(QStringLiteral("%1%").arg(percent), style.withWeight(700).withColor(accent),
                             QStringLiteral("meterPercent")));
        column->add(std::move(row));
        column->add(std::make_unique<BarNode>(fraction, 9, accent, colorAt(colors.themeDivider, 0.18)));
        card->add(std::move(column));
        return card;
    }

    // A node of zero size stands for the hidden input, so the caller gets a node to place and
    // nothing shows. Without this branch the input would fall through to the text field.
    if (tag == u"input" && type == u"hidden")
        return std::make_unique<FillNode>(0.0, 0, QColor(), QStringLiteral("hiddenInput"));

    if (tag == u"input" && (type == u"checkbox" || type == u"radio")) {
        // Being present is what counts, as for HTML boolean attributes: checked="false" still
        // draws a ticked box.
        const bool checked = attributes.contains(QStringLiteral("checked"));
        const bool box = type == u"checkbox";
        const StandardGlyph glyph = box ? (checked ? StandardGlyph::checkBox : StandardGlyph::checkBoxOutlineBlank)
                                        : (checked ? StandardGlyph::radioButtonChecked : StandardGlyph::radioButtonUnchecked);
        auto row = std::make_unique<RowNode>(QStringLiteral("checkLook"));
        row->centerVertically = true;
        row->addItem(IconNode::standard(int(glyph), 18, checked ? accent : mutedIcon(env, colors)));
        // Without content, value or placeholder the label is the type itself, "checkbox" or
        // "radio".
        const QString label = resolveControlLabel(attributes, content, type);
        row->label = label;
        row->addItem(std::make_unique<PlainTextNode>(label, style, QStringLiteral("checkText")), 6, true, false);
        return row;
    }

    // The default maximum is 100 here, not 1 as for progress. Block sliders also print the number
    // under the bar, and they print it as given: value 150 with max 100 shows a full bar and
    // "150".
    if (tag == u"input" && type == u"range") {
        const double value = readNumber(attributes, QStringLiteral("value"), 0);
        const double minimum = readNumber(attributes, QStringLiteral("min"), 0);
        const double maximum = readNumber(attributes, QStringLiteral("max"), 100);
        auto column = std::make_unique<ColumnNode>(6, QStringLiteral("rangeLook"));
        column->fullWidth = !isInline;
        auto bar = std::make_unique<BoxNode>();
        // The bar sits in a box of its own because that box carries the width: 120 inline, the
        // full line otherwise.
        if (isInline)
            bar->width = 120;
        else
            bar->fullWidth = true;
        bar->add(std::make_unique<BarNode>(fractionOf(value, minimum, maximum), 8, accent,
                                           colorAt(colors.themeDivider, 0.18)));
        column->add(std::move(bar));
        if (!isInline) {
            RichStyle s = mutedOr(style, colors);
            s.size = style.size - 1;
            column->add(std::make_unique<PlainTextNode>(formatValue(value), s, QStringLiteral("rangeValue")));
        }
        return column;
    }

    if (tag == u"input" && type == u"color") {
        auto swatch = std::make_unique<BoxNode>(QStringLiteral("colorSwatch"));
        swatch->width = 48;
        swatch->height = 28;
        // A missing or unreadable colour leaves the swatch transparent; the border still shows
        // where it is.
        swatch->background = tryParseCssColor(attributes.value(QStringLiteral("value"))).value_or(QColor(Qt::transparent));
        swatch->borderColor = colors.divider;
        swatch->borderWidth = 1;
        swatch->radius = Radii::all(10);
        swatch->shadow = Shadow{colorAt(colors.shadow, 0.04), 2, 6};
        return swatch;
    }

    if (tag == u"select") {
        QString shown = QStringLiteral("Select");
        // Starts from the first option, as a closed drop-down does, and lets the first one marked
        // selected replace it. With options A, B (selected) and C (selected) it shows B; with none
        // at all the word "Select" stays.
        if (!options.isEmpty()) {
            shown = options.front().label;
            for (const HtmlControlOption& o : options)
                if (o.selected) {
                    shown = o.label;
                    break;
                }
        }
        auto field = std::make_unique<BoxNode>(QStringLiteral("selectLook"));
        field->label = shown;
        field->fullWidth = !isInline;
        field->padding = Insets::sym(12, 10);
        // Between the padding and addBorderToPadding on purpose: it decides the border width that
        // the next call adds.
        applyFieldLook(*field, css, colors);
        addBorderToPadding(*field);
        auto row = std::make_unique<RowNode>();
        row->fullWidth = !isInline;
        row->centerVertically = true;
        row->addItem(std::make_unique<IconNode>(QStringLiteral("chevrons-up-down"), 16, accent));
        controlTextSlot(*row, oneLine(shown, style.withWeight(600), QStringLiteral("selectText")), isInline, 8);
        row->addItem(std::make_unique<IconNode>(QStringLiteral("chevron-down"), 18, mutedIcon(env, colors)), 8);
        field->add(std::move(row));
        return field;
    }

    // Text-field look-alike: inputs of any other type and textareas.
    const bool textarea = tag == u"textarea";
    const QString value = attributes.value(QStringLiteral("value")).value_or(QString()).trimmed();
    const QString placeholder = attributes.value(QStringLiteral("placeholder")).value_or(QString()).trimmed();
    // A password shows one bullet for each UTF-16 unit of its value, so "abc" gives three and the
    // text itself reaches neither the node nor its label. The placeholder is shown as written,
    // also for passwords.
    QString shown = !value.isEmpty() ? (type == u"password" ? QString(value.size(), QChar(0x2022)) : value) : placeholder;
    const bool hasText = !shown.isEmpty();
    RichStyle textStyle = style;
    // Neither value nor placeholder: a generic word in the muted style takes their place. hasText
    // keeps the earlier answer, so the icon further down turns muted as well.
    if (!hasText) {
        shown = textarea ? QStringLiteral("Textarea") : QStringLiteral("Input");
        textStyle = mutedOr(style, colors);
    }
    // The default icon, kept by types without a case below, such as "number" or "search".
    QString icon = textarea ? QStringLiteral("notebook-text") : QStringLiteral("text-cursor-input");
    if (type == u"password")
        icon = QStringLiteral("lock");
    else if (type == u"email")
        icon = QStringLiteral("at-sign");
    else if (type == u"tel")
        icon = QStringLiteral("phone");
    else if (type == u"url")
        icon = QStringLiteral("link");
    else if (type == u"date" || type == u"datetime-local" || type == u"time")
        icon = QStringLiteral("clock");
    else if (type == u"file")
        icon = QStringLiteral("paperclip");
    auto field = std::make_unique<BoxNode>(textarea ? QStringLiteral("textareaLook") : QStringLiteral("inputLook"));
    field->label = shown;
    field->fullWidth = !isInline;
    field->padding = Insets::sym(12, 10);
    if (textarea)
        field->minHeight = 92;
    applyFieldLook(*field, css, colors);
    addBorderToPadding(*field);
    auto row = std::make_unique<RowNode>();
    row->fullWidth = !isInline;
    // The text of a textarea may run over many lines, so its icon stays at the top instead of
    // moving to the middle of the box.
    row->centerVertically = !textarea;
    auto iconBox = std::make_unique<BoxNode>();
    iconBox->padding = {0, textarea ? 2.0 : 0.0, 0, 0};
    iconBox->add(std::make_unique<IconNode>(icon, 16, hasText ? colorAt(accent, 0.72) : mutedIcon(env, colors)));
    row->addItem(std::move(iconBox));
    auto text = std::make_unique<PlainTextNode>(shown, textStyle, QStringLiteral("fieldText"));
    // A one-line field may wrap once and is cut after that; a textarea gets no limit and grows
    // beyond its minimum height.
    if (!textarea)
        text->setMaxLines(2);
    controlTextSlot(*row, std::move(text), isInline, 8);
    field->add(std::move(row));
    return field;
}

// ----- pictures -----

std::unique_ptr<ViewNode> buildHtmlImageWidget(RenderEnv& env, const HtmlAttributeMap& attributes, bool isInline,
                                               const HtmlStyleData& css)
{
    const QString src = attributes.value(QStringLiteral("src")).value_or(QString()).trimmed();
    const QString alt = attributes.value(QStringLiteral("alt")).value_or(QString()).trimmed();
    // Without an address no HtmlImageNode is made, so the picture ledger knows nothing of this
    // chip and updatePictures has nothing to ask for.
    if (src.isEmpty())
        return HtmlFallbackChip::build(env, alt.isEmpty() ? QStringLiteral("Image") : alt);
    return std::make_unique<HtmlImageNode>(env, attributes, isInline, css);
}

// Enters the node in the ledger and fixes its sizes, but asks for nothing: that is left to
// updatePictures once the node has been laid out. The environment and the ledger are kept as plain
// pointers and must outlive the node, whose destructor still writes to the ledger.
HtmlImageNode::HtmlImageNode(RenderEnv& env, const HtmlAttributeMap& attributes, bool isInline, const HtmlStyleData& css)
    : ViewNode(QStringLiteral("HtmlImage")), envRef_(&env), ledger_(env.pictures), inline_(isInline)
{
    env_ = &env;
    // Appended in the order of building, which has to be the text's order because updatePictures
    // searches this list by position. Pictures built later are moved into place by
    // placeLatePictures.
    if (ledger_)
        ledger_->nodes.push_back(this);
    const ViewColors colors = ViewColors::of(env);
    address_ = attributes.value(QStringLiteral("src")).value_or(QString()).trimmed();
    caption_ = attributes.value(QStringLiteral("alt")).value_or(QString()).trimmed();
    label = address_;
    // CSS sizes are held within 0 and maxCssLength. Inline pictures without CSS get a fixed 88 by
    // 64, so their arrival cannot shift the line; block pictures leave the value unset, and
    // doLayout then takes it from the picture.
    width_ = css.width ? std::optional<qreal>(std::clamp(*css.width, 0.0, maxCssLength))
                       : (isInline ? std::optional<qreal>(88) : std::nullopt);
    height_ = css.height ? std::optional<qreal>(std::clamp(*css.height, 0.0, maxCssLength))
                         : (isInline ? std::optional<qreal>(64) : std::nullopt);
    // The top left radius of the CSS stands for all four corners.
    const std::optional<qreal> r = css.borderRadius ? std::optional<qreal>(css.borderRadius->topLeft) : std::nullopt;
    radius_ = r.value_or(isInline ? 8 : 12);
    blockRadius_ = r.value_or(14);
    placeholder_ = colorAt(env.theme->dividerColor, 0.08);
    shadow_ = colorAt(colors.shadow, 0.05);
    // Only http(s) pictures are ever requested; anything else fails at once.
    const QUrl url(address_);
    // Marking the node as requested as well makes request() return at once for such an address.
    if (!ImageLoader::isLoadableUrl(url)) {
        state_ = State::failed;
        requested_ = true;
    }
    // Has to be added before the caption: in the failed state doLayout and paint take the first
    // child for the chip and look for the caption at the end.
    if (state_ == State::failed)
        add(HtmlFallbackChip::build(env, caption_.isEmpty() ? QStringLiteral("Image load failed") : caption_));
    if (!isInline && !caption_.isEmpty()) {
        const TextStyle& small = env.theme->textTheme.bodySmall;
        RichStyle s;
        s.size = small.size;
        s.weight = small.weight;
        s.color = small.color.isValid() ? small.color : env.theme->palette.text;
        s.italic = true;
        s.lineHeight = 1.4;
        auto caption = std::make_unique<BoxNode>(QStringLiteral("imageCaption"));
        caption->padding = Insets::all(2);
        caption->add(std::make_unique<PlainTextNode>(caption_, s, QStringLiteral("captionText")));
        add(std::move(caption));
    }
}

// Lets go of the picture first, so its bytes return to the message's budget and a late answer is
// cancelled, then takes the node off the list, which would otherwise keep a dangling pointer.
HtmlImageNode::~HtmlImageNode()
{
    release();
    if (ledger_) {
        // Pictures go with their message, usually last built first: look from the end.
        const auto it = std::find(ledger_->nodes.rbegin(), ledger_->nodes.rend(), this);
        // A reverse iterator's base() points one element further on, hence the next(): in A, B, C
        // with this node at B, it.base() is C and next(it).base() is B.
        if (it != ledger_->nodes.rend())
            ledger_->nodes.erase(std::next(it).base());
    }
}

// Rounds the width in device pixels up to 64 times a power of two, at most 4096, so small changes
// of the view's width ask for the same decoded size. Width 300 at ratio 2 is 600 pixels and gives
// 1024. The height is just the tallest a picture may be, which leaves the width to decide the
// scale.
QSize HtmlImageNode::decodeBox(qreal width, qreal devicePixelRatio)
{
    const qreal ratio = std::max<qreal>(1, devicePixelRatio);
    const qreal device = std::max<qreal>(1, width) * ratio;
    int side = 64;
    while (side < device && side < 4096)
        side *= 2;
    return {side, int(std::ceil(maxCssLength * ratio))};
}

// Called by updatePictures for pictures near the view. requested_ covers a request under way, a
// picture held and an address refused from the start, so repeated calls do no harm.
void HtmlImageNode::request(qreal width)
{
    if (requested_ || !envRef_->requestImage)
        return;
    // A picture that found no room would find none again until another gives its bytes back;
    // comparing the release counts spares a fetch that would end the same way.
    if (state_ == State::waiting && ledger_ && ledger_->releases == waitingSince_)
        return; // nothing was given back since it found no room
    // Set before the call, so that if the answer came during it, the changes arrived() makes to
    // this flag would stand.
    requested_ = true;
    // A waiting picture is still on the active list from its first try, so look before adding it
    // twice.
    if (ledger_ && std::find(ledger_->active.begin(), ledger_->active.end(), this) == ledger_->active.end())
        ledger_->active.push_back(this);
    // The handle lives in this node: the callback never outlives it.
    pending_ = envRef_->requestImage(QUrl(address_), decodeBox(width, envRef_->devicePixelRatio),
                                     [this](const QImage& image, const QString& error) { arrived(image, error); });
}

// The budget is charged once per decoded image, told apart by its cacheKey, however many nodes
// show it. Two nodes with the same 480,000-byte image take 480,000 from bytesLeft and leave a
// count of 2. Each call must be matched by one release().
void HtmlImageNode::holdImage(const QImage& image)
{
    image_ = image;
    if (ledger_ && ledger_->holds[image.cacheKey()]++ == 0)
        ledger_->bytesLeft -= image.sizeInBytes();
}

// Undoes request() and holdImage(): cancels a request under way, drops the node from the active
// list and gives up its share of the image. Calling it again changes nothing more. The natural
// size is kept, which is why the layout stays as it was.
void HtmlImageNode::release()
{
    pending_.cancel();
    if (ledger_)
        std::erase(ledger_->active, this);
    if (state_ == State::failed)
        return; // the chip stays; nothing is held
    requested_ = false;
    // Nothing held, so nothing to give back, and the release count stays as it is: waiting
    // pictures are not stirred for room that did not appear.
    if (image_.isNull())
        return;
    if (ledger_) {
        // Needs image_ still in place, since the key and the byte count come from it. The bytes
        // return when the last node holding the image lets go.
        const auto hold = ledger_->holds.find(image_.cacheKey());
        if (hold != ledger_->holds.end() && --hold.value() == 0) {
            ledger_->holds.erase(hold);
            ledger_->bytesLeft += image_.sizeInBytes();
        }
        // Moves the count that waiting pictures compare with their waitingSince_, which allows
        // them to ask again at the next updatePictures.
        ++ledger_->releases;
    }
    image_ = QImage();
    state_ = State::loading;
    // The box keeps the picture's size: nothing moves.
}

// The answer to request(). It ends in one of three states: failed with a chip, waiting when the
// budget is short, or loaded. A failure or a new natural size leads to a new layout; the same size
// as before needs just a repaint.
void HtmlImageNode::arrived(const QImage& image, const QString& error)
{
    if (image.isNull() || !error.isEmpty()) {
        state_ = State::failed;
        // Opens the first place for the chip. A caption may already be there, and appending the
        // chip would put it behind the caption, where doLayout and paint would not find it.
        children_.insert(children_.begin(), std::unique_ptr<ViewNode>());
        auto chip = HtmlFallbackChip::build(*envRef_, caption_.isEmpty() ? QStringLiteral("Image load failed") : caption_);
        NodeTree::attach(chip.get(), envRef_, this);
        children_.front() = std::move(chip);
    } else {
        const QSize natural = sourceSizeOf(image);
        // True on a first arrival and false when a picture let go earlier comes back at the same
        // size, so scrolling back to it does not lay the message out again.
        const bool resized = natural != natural_;
        natural_ = natural;
        // An image another node already holds costs nothing more, so it is taken even when the
        // budget is used up.
        const bool shared = ledger_ && ledger_->holds.contains(image.cacheKey());
        if (ledger_ && !shared && image.sizeInBytes() > ledger_->bytesLeft) {
            // No room in the message's budget: a placeholder of the picture's size until
            // pictures further away give theirs back.
            state_ = State::waiting;
            // Remembers the release count and clears requested_, so that request() lets the node
            // try again once the count has moved. The image itself is not kept.
            waitingSince_ = ledger_->releases;
            requested_ = false;
        } else {
            state_ = State::loaded;
            holdImage(image);
        }
        if (!resized) {
            if (envRef_->repaint)
                envRef_->repaint();
            return;
        }
    }
    // Reached on failure or with a new size. The callback meant for pictures goes first; the
    // general one serves environments without it.
    invalidateLayout();
    if (envRef_->pictureRelayout)
        envRef_->pictureRelayout();
    else if (envRef_->relayout)
        envRef_->relayout();
}

namespace {

// Whether `a` comes before `b` in their tree's order; false when one holds the other or
// they stand in different trees.
bool comesBefore(const ViewNode* a, const ViewNode* b)
{
    // Both lists run from the node up to its root, so the roots are at the back. Neither pointer
    // may be null, as back() needs an element.
    std::vector<const ViewNode*> up;
    std::vector<const ViewNode*> other;
    for (const ViewNode* n = a; n; n = n->parent())
        up.push_back(n);
    for (const ViewNode* n = b; n; n = n->parent())
        other.push_back(n);
    if (up.back() != other.back())
        return false;
    // Walks down from the common root for as long as both paths agree. For paths a, p, root and b,
    // q, root it stops at once with i and j at 2, and p and q are the children to compare.
    size_t i = up.size() - 1;
    size_t j = other.size() - 1;
    while (i > 0 && j > 0 && up[i - 1] == other[j - 1]) {
        --i;
        --j;
    }
    // One path ended inside the other: the nodes are the same, or one holds the other.
    if (i == 0 || j == 0)
        return false;
    // The paths part below this node, so whichever branch turns up first among its children
    // decides the order.
    for (const auto& child : up[i]->children()) {
        if (child.get() == up[i - 1])
            return true;
        if (child.get() == other[j - 1])
            return false;
    }
    return false;
}

} // namespace

// Moves the pictures built from index `from` on to the place of the anchor, keeping their own
// order. With A, B, C, X, Y, from = 3 and an anchor between A and B, the list becomes A, X, Y, B,
// C. The part before `from` must already be in text order for the binary search, and
// updatePictures relies on the result.
void placeLatePictures(PictureLedger& ledger, size_t from, const ViewNode* anchor)
{
    std::vector<HtmlImageNode*>& nodes = ledger.nodes;
    if (from >= nodes.size())
        return;
    const auto end = nodes.begin() + qsizetype(from);
    const auto at = std::partition_point(nodes.begin(), end,
                                         [anchor](const HtmlImageNode* node) { return comesBefore(node, anchor); });
    std::rotate(at, end, nodes.end());
}

// Decides which pictures are held for the visible part, given in root's coordinates. Letting go
// comes first, so the bytes freed are there for the requests made afterwards, and waiting pictures
// see the changed release count. It reads positions, so it belongs after a layout.
void updatePictures(RenderEnv& env, ViewNode* root, const QRectF& visible)
{
    if (!env.pictures || !env.requestImage)
        return;
    PictureLedger& ledger = *env.pictures;
    // Near: within a screen of the view; far: beyond three.
    const qreal screen = std::max<qreal>(visible.height(), 400);
    // For a view from 2000 to 2800 the near band is 1200 to 3600 and the far one -400 to 5200. The
    // gap between them keeps a picture at the edge from being dropped and fetched again with each
    // small scroll.
    const QRectF near = visible.adjusted(0, -screen, 0, screen);
    const QRectF far = visible.adjusted(0, -3 * screen, 0, 3 * screen);
    // Shown: in the tree and inside no closed details element.
    const auto shown = [root](const HtmlImageNode* node) {
        const ViewNode* top = node;
        for (const ViewNode* n = node; n; n = n->parent()) {
            top = n;
            if (auto* details = dynamic_cast<const HtmlDetailsBlockView*>(n); details && !details->isExpanded())
                return false;
        }
        return top == root;
    };
    // A node without any size has not been laid out yet, so its position says nothing.
    const auto laidOut = [](const HtmlImageNode* node) { return node->size().width() > 0 || node->size().height() > 0; };
    // The pictures asked for or held that are far, hidden or gone from the tree let go.
    const std::vector<HtmlImageNode*> active = ledger.active;
    // Runs over a copy, because release() erases the node from ledger.active and would upset a
    // loop over the list itself.
    for (HtmlImageNode* node : active) {
        if (!shown(node) || !laidOut(node) || !node->rectIn(root).intersects(far))
            node->release();
    }
    // The pictures near the view are found by their place: the list is in the text's
    // order, top down, so a binary search finds the first that may reach the near band
    // (a picture is at most maxCssLength high, with its caption).
    const std::vector<HtmlImageNode*>& nodes = ledger.nodes;
    const qreal reach = maxCssLength + 400;
    const auto topOf = [root](const HtmlImageNode* node) { return node->rectIn(root).top(); };
    auto first = std::partition_point(nodes.begin(), nodes.end(),
                                      [&](const HtmlImageNode* node) { return topOf(node) < near.top() - reach; });
    std::vector<HtmlImageNode*> wanted;
    for (auto it = first; it != nodes.end(); ++it) {
        HtmlImageNode* node = *it;
        const QRectF rect = node->rectIn(root);
        if (rect.top() > near.bottom() + reach)
            break;
        // Loaded and failed pictures and those under way need nothing. Waiting ones pass, and
        // request() decides whether they may try again. shown() comes last since it climbs to the
        // root.
        if (!rect.intersects(near) || !laidOut(node) || node->state() == HtmlImageNode::State::failed
            || node->state() == HtmlImageNode::State::loaded || node->isRequested() || !shown(node))
            continue;
        wanted.push_back(node);
    }
    // The pictures in view first, then those above and below it.
    std::stable_sort(wanted.begin(), wanted.end(), [&](HtmlImageNode* a, HtmlImageNode* b) {
        // On bools, greater-than puts true before false; the stable sort keeps the text's order
        // within both groups.
        return a->rectIn(root).intersects(visible) > b->rectIn(root).intersects(visible);
    });
    // Asks with the width of the last layout, which decodeBox turns into a decoding size.
    for (HtmlImageNode* node : wanted)
        node->request(node->pictureRect().width());
}

QSizeF HtmlImageNode::doLayout(qreal maxWidth)
{
    qreal w = 0;
    qreal h = 0;
    if (state_ == State::failed) {
        // The chip stands where the picture would; a block keeps its caption below.
        ViewNode* chip = children_.front().get();
        // At the origin, because paint() draws the chip without moving the painter to its
        // position.
        chip->setPos({0, 0});
        const QSizeF c = chip->layout(maxWidth);
        w = c.width();
        h = c.height();
    } else {
        w = std::min(maxWidth, width_.value_or(inline_ ? 88 : maxWidth));
        h = height_.value_or(inline_ ? 64 : 180);
        if (natural_.width() > 0 && natural_.height() > 0) {
            if (!width_)
                w = std::min(maxWidth, qreal(natural_.width()));
            // Uses the width settled just above, so a picture narrowed to fit keeps its
            // proportions; the cap holds the height within the reach updatePictures counts on.
            if (!height_)
                h = std::min<qreal>(maxCssLength, w * natural_.height() / natural_.width());
        }
        pictureRect_ = QRectF(0, 0, w, h);
    }
    if (inline_)
        return {w, h};
    qreal height = h;
    qreal width = w;
    // The caption is known by its kind, since the last child may also be the chip. It stands 8
    // below the picture or chip, and a caption wider than the picture widens the node.
    if (!children_.empty() && children_.back()->kind() == u"imageCaption") {
        ViewNode* caption = children_.back().get();
        const QSizeF c = caption->layout(maxWidth);
        caption->setPos({0, h + 8});
        height += 8 + c.height();
        width = std::max(width, c.width());
    }
    return {width, height};
}

void HtmlImageNode::paint(QPainter& painter) const
{
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (state_ == State::failed) {
        const ViewNode* chip = children_.front().get();
        const auto* box = dynamic_cast<const BoxNode*>(chip);
        // The shadow shows only around the chip, whose fill lets the page through.
        if (!inline_ && box && shadow_.alpha() > 0) {
            // The chip's frame in this node's coordinates; it is cut out of the shadow path below.
            const QRectF frame = box->frameRect().translated(chip->pos());
            painter.fillPath(roundedPath(frame.translated(0, 6).adjusted(2, 2, -2, 4), Radii::all(blockRadius_))
                                 .subtracted(roundedPath(frame, box->radius)),
                             shadow_);
        }
        painter.save();
        chip->paint(painter);
        painter.restore();
    } else {
        paintPicture(painter);
    }
    if (!inline_ && !children_.empty() && children_.back()->kind() == u"imageCaption") {
        painter.save();
        painter.translate(children_.back()->pos());
        children_.back()->paint(painter);
        painter.restore();
    }
}

// Draws by state inside pictureRect_, so doLayout must have run in a state other than failed.
void HtmlImageNode::paintPicture(QPainter& painter) const
{
    // A block's corners are no rounder than its shadow's: without CSS that is 12 against 14.
    const Radii r = Radii::all(inline_ ? radius_ : std::min(radius_, blockRadius_));
    const QPainterPath path = roundedPath(pictureRect_, r);
    if (!inline_ && shadow_.alpha() > 0)
        painter.fillPath(roundedPath(pictureRect_.translated(0, 6).adjusted(2, 2, -2, 4), Radii::all(blockRadius_)), shadow_);
    if (state_ == State::waiting || (state_ == State::loading && !requested_ && natural_.isValid())) {
        painter.fillPath(path, placeholder_); // no room yet, or let go and not asked for again yet
    } else if (state_ == State::loading) {
        painter.fillPath(path, placeholder_);
        // A fresh spinner for each painting; its turn comes from the environment, so it keeps no
        // state of its own. The offset of 9 is half its size of 18, which centres it.
        SpinnerNode spinner(18, 2, ViewColors::of(*envRef_).accent, envRef_->spinnerTurn);
        spinner.layout(18);
        painter.save();
        painter.translate(pictureRect_.center() - QPointF(9, 9));
        spinner.paint(painter);
        // Recorded before restore(), while the transform still includes the move to the centre, so
        // the rectangle tells where the spinner landed on the painted surface.
        if (envRef_->paintedSpinners)
            envRef_->paintedSpinners->push_back(painter.transform().mapRect(QRectF(0, 0, 18, 18)));
        painter.restore();
    } else {
        // Cut to the rounded corners with smooth edges.
        paintImage(painter, pictureRect_, image_, ImageFit::cover, Qt::AlignCenter, true,
                   PictureShape::rounded(r.tl));
    }
}

} // namespace korvel::msgview
