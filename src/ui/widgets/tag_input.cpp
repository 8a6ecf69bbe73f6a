/*
 * Shows and edits a tag list that the caller owns. The field, the add button, the suggestion chips
 * and the remove buttons each build a changed copy of the list and pass it to onChanged; the
 * widget's own copy changes only when the caller answers with setFields. rebuild then draws the
 * chips and suggestions anew from fields_ and suggestions_. The suggestions come from a coroutine
 * started at the end of the constructor, and a failed load leaves them empty.
 */
#include "widgets/tag_input.h"

#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "utils/api_error.h"
#include "utils/text_utils.h"
#include "widgets/flow_layout.h"
#include "async/spawn.h"
#include "widgets/widget_helpers.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace korvel {

namespace {

constexpr char32_t tagGlyph = 0xE17F;
constexpr char32_t removeGlyph = 0xE1B2;
constexpr char32_t fieldGlyph = 0xE13D;
constexpr char32_t addGlyph = 0xE0A1;

// Empties a slot ahead of a rebuild. The caller's pointer is set to null through the reference, so
// a slot that gets no new box is not cleared twice.
void clearSlot(QVBoxLayout* slot, QWidget*& current)
{
    if (!current)
        return;
    // The old chips may be running the press that led here: hide now, free later.
    current->hide();
    slot->removeWidget(current);
    current->deleteLater();
    current = nullptr;
}

} // namespace

QStringList publicTagSuggestionNames(const QList<Json>& tags)
{
    QStringList names;
    QSet<QString> seen;
    for (const Json& entry : tags) {
        if (!entry.is_object())
            throw RecordReadError(QStringLiteral("a public tag is not an object"));
        QString name;
        // A missing or null name leaves the text empty and is skipped below; a name of another
        // type throws and gives up the whole list.
        const auto found = entry.find("name");
        if (found != entry.end() && !found->is_null()) {
            if (!found->is_string())
                throw RecordReadError(QStringLiteral("a public tag name is not a text"));
            name = trimText(QString::fromStdString(found->get<std::string>()));
        }
        if (name.isEmpty() || seen.contains(name))
            continue;
        seen.insert(name);
        names.append(name);
    }
    // Code-unit order, not locale order.
    std::sort(names.begin(), names.end(),
              [](const QString& a, const QString& b) { return QStringView(a).compare(QStringView(b), Qt::CaseSensitive) < 0; });
    return names;
}

TagInput::TagInput(Fields fields, PublicTagsSource suggestions, QWidget* parent) : QWidget(parent), fields_(std::move(fields))
{
    const auto theme = AppTheme::of(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->setAlignment(Qt::AlignTop);

    auto* heading = new QHBoxLayout;
    heading->setSpacing(8);
    auto* icon = new QLabel(AppIcons::glyph(tagGlyph), this);
    icon->setFont(AppIcons::font(18));
    icon->setStyleSheet(QStringLiteral("color:%1;").arg(rgba(theme->scheme.primary)));
    heading->addWidget(icon);
    auto* label = new QLabel(this);
    label->setObjectName(QStringLiteral("label"));
    label->setTextFormat(Qt::PlainText);
    QFont labelFont = theme->textTheme.bodyMedium.font();
    labelFont.setWeight(QFont::DemiBold);
    label->setFont(labelFont);
    heading->addWidget(label, 1);
    column->addLayout(heading);
    column->addSpacing(8);

    chipsSlot_ = new QVBoxLayout;
    chipsSlot_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(chipsSlot_);

    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("field"));
    QAction* fieldIcon = field_->addAction(AppIcons::icon(fieldGlyph, theme->iconColor), QLineEdit::LeadingPosition);
    column->addWidget(field_);
    addButton_ = new QToolButton(field_);
    addButton_->setObjectName(QStringLiteral("add"));
    addButton_->setToolTip(QStringLiteral("添加标签"));
    addButton_->setIcon(AppIcons::icon(addGlyph, theme->iconColor));
    addButton_->setIconSize(QSize(18, 18));
    addButton_->setProperty("korvelVariant", QStringLiteral("icon"));
    addButton_->setCursor(Qt::PointingHandCursor);
    addButton_->hide();
    field_->setTextMargins(0, 0, 30, 0);
    connect(addButton_, &QToolButton::clicked, this, [this] { addTag(field_->text()); });
    // textEdited comes from the user's edits and not from setText, so the setText inside
    // onTextChanged does not call it again. textChanged, used for the button below, comes for
    // both.
    connect(field_, &QLineEdit::textEdited, this, &TagInput::onTextChanged);
    // The field's text now, not the signal's: an edit that ends a tag replaces the
    // text before the edit's own change signal arrives.
    connect(field_, &QLineEdit::textChanged, this, [this] {
        addButton_->setVisible(!trimText(field_->text()).isEmpty());
        // The button lies in the field without a layout, so it is placed by hand: in a field 300
        // wide and 36 high it goes to x 268, y 4.
        addButton_->move(field_->width() - 32, (field_->height() - 28) / 2);
        addButton_->resize(28, 28);
    });
    connect(field_, &QLineEdit::returnPressed, this, [this] {
        if (!trimText(field_->text()).isEmpty())
            addTag(field_->text());
    });

    suggestionSlot_ = new QVBoxLayout;
    suggestionSlot_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(suggestionSlot_);

    // Needs the label, the field and both slots, so it follows them. suggestions_ is still empty
    // here, so at most the tag chips appear.
    rebuild();
    // The icons, chips and caption take the new theme's colours.
    followThemeChanges(this, [this, icon, fieldIcon] {
        const auto now = AppTheme::of(this);
        icon->setStyleSheet(QStringLiteral("color:%1;").arg(rgba(now->scheme.primary)));
        fieldIcon->setIcon(AppIcons::icon(fieldGlyph, now->iconColor));
        addButton_->setIcon(AppIcons::icon(addGlyph, now->iconColor));
        rebuild();
    });
    // Comes last because the load ends in rebuild, which uses everything made above.
    scope_.spawn(loadTags(std::move(suggestions)), "tag suggestions");
}

void TagInput::setFields(Fields fields)
{
    // Does not call onChanged, so the caller may call this from inside that callback without
    // starting a loop.
    fields_ = std::move(fields);
    rebuild();
}

QStringList TagInput::shownSuggestions() const
{
    QStringList shown;
    for (const QString& s : suggestions_)
        if (!fields_.tags.contains(s))
            shown.append(s);
    return shown;
}

// Throws away both chip boxes and makes them again from the current state. The line edit itself is
// kept, so its text, cursor and focus survive.
void TagInput::rebuild()
{
    const auto theme = AppTheme::of(this);
    // Found by object name, which must stay the one the constructor sets.
    findChild<QLabel*>(QStringLiteral("label"))->setText(fields_.label);
    field_->setPlaceholderText(fields_.hintText);

    clearSlot(chipsSlot_, chips_);
    // An empty list gets no box at all, so its bottom margin leaves no gap above the field.
    if (!fields_.tags.isEmpty()) {
        chips_ = new QWidget(this);
        auto* box = new QVBoxLayout(chips_);
        box->setContentsMargins(0, 0, 0, 8);
        auto* flowHost = new QWidget(chips_);
        auto* flow = new FlowLayout(flowHost, 6, 6);
        const QColor primary = theme->scheme.primary;
        for (const QString& tag : fields_.tags) {
            auto* chip = new QFrame(flowHost);
            chip->setObjectName(QStringLiteral("tag-chip"));
            chip->setProperty("tag", tag);
            // The selector names the chip because QLabel is a QFrame too: a bare QFrame rule would
            // also match the text inside.
            chip->setStyleSheet(QStringLiteral("QFrame#tag-chip{background:%1;border-radius:8px;}")
                                    .arg(rgba(colorAt(primary, 0.12))));
            auto* row = new QHBoxLayout(chip);
            row->setContentsMargins(8, 3, 4, 3);
            row->setSpacing(4);
            auto* text = new QLabel(tag, chip);
            text->setTextFormat(Qt::PlainText);
            text->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(rgba(primary)));
            row->addWidget(text);
            auto* remove = new QToolButton(chip);
            remove->setObjectName(QStringLiteral("remove"));
            remove->setIcon(AppIcons::icon(removeGlyph, primary));
            remove->setIconSize(QSize(14, 14));
            remove->setAutoRaise(true);
            // removeTag receives a reference to the tag captured here. The press leads to a
            // rebuild that drops this very chip, and the deferred delete in clearSlot keeps the
            // capture alive until the press is over.
            connect(remove, &QToolButton::clicked, this, [this, tag] { removeTag(tag); });
            row->addWidget(remove);
            flow->addWidget(chip);
        }
        box->addWidget(flowHost);
        chipsSlot_->addWidget(chips_);
    }

    clearSlot(suggestionSlot_, suggestionBox_);
    const QStringList shown = shownSuggestions();
    if (!shown.isEmpty()) {
        suggestionBox_ = new QWidget(this);
        auto* box = new QVBoxLayout(suggestionBox_);
        box->setContentsMargins(0, 10, 0, 0);
        box->setSpacing(0);
        auto* caption = new QLabel(QStringLiteral("推荐标签"), suggestionBox_);
        caption->setObjectName(QStringLiteral("suggestion-caption"));
        caption->setFont(theme->textTheme.bodySmall.font());
        caption->setStyleSheet(QStringLiteral("color:%1;").arg(rgba(theme->input.hint.color)));
        box->addWidget(caption);
        box->addSpacing(6);
        auto* flowHost = new QWidget(suggestionBox_);
        auto* flow = new FlowLayout(flowHost, 6, 6);
        for (const QString& s : shown) {
            // Plain text: a QPushButton never interprets markup.
            auto* chip = new QPushButton(s, flowHost);
            chip->setObjectName(QStringLiteral("suggestion"));
            chip->setProperty("korvelVariant", QStringLiteral("chip"));
            QFont f = chip->font();
            f.setPixelSize(12);
            chip->setFont(f);
            connect(chip, &QPushButton::clicked, this, [this, s] { addTag(s); });
            flow->addWidget(chip);
        }
        box->addWidget(flowHost);
        suggestionSlot_->addWidget(suggestionBox_);
    }
}

// Shared by the add button, Enter and the suggestion chips. Blank text and a tag already in the
// list change nothing, and a typed duplicate stays in the field.
void TagInput::addTag(const QString& text)
{
    const QString tag = trimText(text);
    if (tag.isEmpty() || fields_.tags.contains(tag))
        return;
    QStringList next = fields_.tags;
    next.append(tag);
    // Cleared before the callback, so the caller finds the field already empty. A suggestion press
    // comes here too and drops half-typed text.
    field_->clear();
    // A copy: the caller may replace the fields (and this callback) from inside it.
    const auto onChanged = fields_.onChanged;
    if (onChanged)
        onChanged(next);
    // Draws from fields_, not from next: the new chip appears only if the caller has passed the
    // new list to setFields.
    rebuild();
}

void TagInput::removeTag(const QString& tag)
{
    QStringList next = fields_.tags;
    // Drops every equal entry, so a list that holds the tag twice loses both chips with one press.
    next.removeAll(tag);
    // A copy: the caller may replace the fields (and this callback) from inside it.
    const auto onChanged = fields_.onChanged;
    if (onChanged)
        onChanged(next);
    rebuild();
}

// Turns each piece that a space ends into a tag and leaves the rest in the field. With the tags
// [red] and the text "red blue gr", red is skipped as a repeat, [red, blue] is reported and "gr"
// stays to be typed on.
void TagInput::onTextChanged(const QString& text)
{
    if (!text.contains(QLatin1Char(' ')))
        return;
    const QStringList pieces = text.split(QLatin1Char(' '));
    // Each addition builds on the list that holds the earlier ones of this change.
    QStringList working = fields_.tags;
    // Taken once before the loop, so all pieces of one edit go to the same callback even if the
    // caller replaces the fields after the first.
    const auto onChanged = fields_.onChanged;
    // Stops before the last piece, which no space has ended yet. "red " splits into "red" and an
    // empty piece, so the field ends up empty.
    for (qsizetype i = 0; i + 1 < pieces.size(); ++i) {
        const QString tag = trimText(pieces[i]);
        if (tag.isEmpty() || working.contains(tag))
            continue;
        working.append(tag);
        if (onChanged)
            onChanged(working);
    }
    field_->setText(pieces.last());
    field_->setCursorPosition(int(pieces.last().size()));
    rebuild();
}

namespace {

// Runs the source with a copy of it kept in this frame: a source that is a coroutine
// lambda reads its captures from the callable, which must live until it ends (also
// after the field has gone).
QCoro::Task<QList<Json>> fetchHolding(PublicTagsSource source)
{
    auto fetching = source();
    co_return co_await fetching;
}

} // namespace

QCoro::Task<> TagInput::loadTags(PublicTagsSource source)
{
    // The widget may be destroyed while the fetch is awaited, so the code after it must ask this
    // pointer before it touches a member.
    QPointer<TagInput> self(this);
    QStringList names;
    try {
        if (source) {
            auto fetching = scope_.run([source] { return fetchHolding(source); });
            const QList<Json> tags = co_await fetching;
            names = publicTagSuggestionNames(tags);
        }
    } catch (...) {
        // A failed fetch and a malformed entry end the same way, with no suggestions; the field
        // stays usable without them.
        names.clear();
    }
    if (!self)
        co_return;
    suggestions_ = names;
    rebuild();
    // Sent after the rebuild, so a receiver finds the new chips in place.
    emit suggestionsLoaded();
}

} // namespace korvel
