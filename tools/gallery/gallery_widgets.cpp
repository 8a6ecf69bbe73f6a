// The shared widgets: panels, pictures, flow layout and elided text, background
// controls, tag input, chat font colour tile, cards and the role detail template.

#include "gallery.h"

#include "models/character.h"
#include "screens/profile/character_editor_parts.h"
#include "screens/profile/profile_page_parts.h"
#include "widgets/app_snack_bar.h"
#include "widgets/form_widgets.h"
#include "widgets/background_settings_controls.h"
#include "widgets/character_card.h"
#include "widgets/chat_font_color_settings_tile.h"
#include "widgets/elided_text.h"
#include "widgets/flow_layout.h"
#include "widgets/images.h"
#include "widgets/panels.h"
#include "widgets/recent_chat_card.h"
#include "widgets/role_detail_template.h"
#include "widgets/tag_input.h"

#include <QBuffer>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

namespace korvel::gallery {

namespace {

// A page backdrop holding a padded column of the widgets.
QWidget* onBackdrop(const QList<QWidget*>& widgets, int spacing = 16)
{
    // The column has no parent until the backdrop takes it at the end.
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(spacing);
    for (QWidget* widget : widgets)
        layout->addWidget(widget);
    // The stretch takes up the spare height, so the widgets stay at the top instead of being
    // spread over the page.
    layout->addStretch();
    return new PageBackdrop(column);
}

// Returns a PNG as plain base64 text with no data prefix, made from a diagonal gradient between
// the two colours. Drawing it here means the entries need no picture file or request.
QString pictureBase64(QColor from, QColor to)
{
    QImage image(240, 160, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 240, 160);
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    painter.fillRect(image.rect(), gradient);
    // White at 70 of 255, about 27 percent, lets the gradient show through. The circle spans 130
    // to 210 across and 10 to 90 down, so it lies wholly inside the picture.
    painter.setBrush(QColor(255, 255, 255, 70));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(170, 50), 40, 40);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // Base64 is plain ASCII, so the Latin-1 conversion loses nothing.
    return QString::fromLatin1(bytes.toBase64());
}

// The character drawn by the cards entry, filled in by hand so that no service has to supply it.
Character sampleCharacter()
{
    Character character;
    character.id = 201;
    character.name = QStringLiteral("林夏");
    character.subtitle = QStringLiteral("咖啡馆里的温柔店长，总会记得你爱喝的那一杯");
    character.category = QStringLiteral("治愈");
    // The list repeats the single category, so the two fields agree.
    character.categories = {character.category};
    character.tags = {QStringLiteral("治愈"), QStringLiteral("日常"), QStringLiteral("温柔")};
    character.likes = 1280;
    character.usageCount = 5623;
    character.coverGradient = {QStringLiteral("#F9A8D4"), QStringLiteral("#818CF8")};
    return character;
}

// Stands in for a request for tags: it waits for nothing and returns four fixed names. The first
// is already among the tags of the tag-input entry, the other three are not.
QCoro::Task<QList<Json>> sampleTags()
{
    co_return QList<Json>{Json{{"name", "治愈"}}, Json{{"name", "奇幻"}}, Json{{"name", "校园"}},
                          Json{{"name", "科幻"}}};
}

// A callback that accepts the text and finishes at once, for the colour tile and the comment box,
// whose handlers return a task.
QCoro::Task<> ignoreText(QString)
{
    co_return;
}

} // namespace

// None of these entries uses its scope, so they need neither sign-in nor answers from the fake
// service.
void registerWidgetEntries(Gallery& gallery)
{
    gallery.add(QStringLiteral("panels"), QSize(560, 520), [](GalleryScope&) -> QWidget* {
        auto* text = new QLabel(QStringLiteral("玻璃面板里的一段说明文字。"));
        // Plain text stops the label from guessing whether its string is rich text.
        text->setTextFormat(Qt::PlainText);
        auto* pills = new QWidget;
        auto* row = new QHBoxLayout(pills);
        // A plain row has margins of its own; without them the pills line up with the panels
        // above.
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(new TagPill(QStringLiteral("治愈")));
        row->addWidget(new MetaPill(0xE36E, QStringLiteral("1.2k")));
        row->addStretch();
        return onBackdrop({new SectionHeader(QStringLiteral("今日推荐"), QStringLiteral("为你挑选的角色"),
                                             QStringLiteral("精选")),
                           new GlassPanel(text), pills});
    });
    // One entry for each of the gallery's page widths, all 420 high.
    for (const int width : kPageWidths)
        gallery.add(QStringLiteral("snack-bar-%1").arg(width), QSize(width, 420), [](GalleryScope&) -> QWidget* {
            auto* text = new QLabel(QStringLiteral("页面上的一段文字，提示条浮在它上面。"));
            text->setTextFormat(Qt::PlainText);
            QWidget* page = onBackdrop({text, new GlassPanel(new QLabel(QStringLiteral("面板")))});
            // The times are set before the bar is shown, so they apply to it. It slides in within
            // 1 ms and stays for 600000 ms, ten minutes, so it cannot vanish before the shot.
            AppSnackBarHost* host = AppSnackBarHost::of(page);
            host->setAnimationMs(1);
            host->setDisplayMs(600000);
            showAppSnackBar(page, QStringLiteral("主题已切换"));
            // 50 ms is well over the 1 ms animation, so the bar has arrived when the page is
            // returned.
            settleFor(50);
            return page;
        });
    // The controls whose parts must show in every style: switches off and on (on a
    // settings tile and an editor row), choice chips, a slider and a field.
    gallery.add(QStringLiteral("switches"), QSize(520, 560), [](GalleryScope&) -> QWidget* {
        // Collects the controls in the order they appear: two tiles, two editor rows, then the
        // choices, the slider and the field.
        QList<QWidget*> rows;
        for (const bool on : {false, true}) {
            auto* tile = new pages::SwitchTile(on ? QStringLiteral("开关（开）") : QStringLiteral("开关（关）"),
                                               QStringLiteral("设置页的开关行"));
            // Each kind of switch is built twice, off and then on, so both states can be compared
            // in one picture.
            tile->setValue(on);
            rows.append(tile);
        }
        for (const bool on : {false, true}) {
            auto* row = new editor::SwitchRow(0xE0F2, on ? QStringLiteral("编辑器开关（开）") : QStringLiteral("编辑器开关（关）"),
                                              QStringLiteral("角色编辑页的开关行"));
            row->setValue(on);
            rows.append(row);
        }
        auto* choices = new ChoiceGroup(QStringLiteral("选择"));
        // One of the two options is the current value, so a selected and an unselected chip stand
        // side by side. The handler does nothing.
        choices->apply(QStringLiteral("已选"), {QStringLiteral("已选"), QStringLiteral("未选")}, [](const QString&) {}, false);
        rows.append(choices);
        auto* slider = new QSlider(Qt::Horizontal);
        // The range comes first because a slider clamps its value to the range it has. At 40 of
        // 100 the groove shows on both sides of the handle.
        slider->setRange(0, 100);
        slider->setValue(40);
        rows.append(slider);
        // The field is left empty, since a placeholder is hidden as soon as there is text.
        auto* field = new QLineEdit;
        field->setPlaceholderText(QStringLiteral("输入框"));
        rows.append(field);
        return onBackdrop(rows);
    });
    gallery.add(QStringLiteral("images"), QSize(560, 420), [](GalleryScope&) -> QWidget* {
        // The second argument is the widget to fall back on, here a label with an ellipsis.
        auto* picture = new CachedBase64Image(pictureBase64(QColor(0xF9, 0xA8, 0xD4), QColor(0x81, 0x8C, 0xF8)),
                                              new QLabel(QStringLiteral("…")), ImageFit::cover);
        // The same size as the generated picture, so the cover fit has nothing to crop.
        picture->setFixedSize(240, 160);
        // This text does not decode to a picture, so the entry also shows the fallback cover, at
        // the same size as the good picture.
        auto* broken = new CachedBase64Image(QStringLiteral("not base64"), new CoverFallback, ImageFit::cover);
        broken->setFixedSize(240, 160);
        return onBackdrop({picture, broken});
    });
    gallery.add(QStringLiteral("flow-and-elided-text"), QSize(420, 420), [](GalleryScope&) -> QWidget* {
        auto* chips = new QWidget;
        // The 24-pixel margins leave at most 372 of the 420 pixels for the chips. Labels of
        // different lengths show how the layout breaks lines, with gaps of 8.
        auto* flow = new FlowLayout(chips, 8, 8);
        for (const char* label : {"全部", "治愈", "奇幻冒险", "校园", "科幻", "悬疑推理", "古风"}) {
            auto* chip = new QPushButton(QString::fromUtf8(label));
            chip->setProperty("korvelVariant", QStringLiteral("chip"));
            // Must come before setChecked(), which a button that is not checkable ignores. Only
            // one chip ends up checked.
            chip->setCheckable(true);
            chip->setChecked(QString::fromUtf8(label) == QStringLiteral("治愈"));
            flow->addWidget(chip);
        }
        // The second argument is the line limit; the text has to stay too long for two lines at
        // this width, or no ellipsis appears.
        auto* elided = new ElidedText(
            QStringLiteral("这是一段很长很长的角色简介，用来展示两行之后被省略号截断的效果，后面的文字不会显示出来。"), 2);
        return onBackdrop({chips, elided});
    });
    gallery.add(QStringLiteral("background-controls"), QSize(520, 640), [](GalleryScope&) -> QWidget* {
        BackgroundSettingsControls::Fields fields;
        // The mode and the colour belong together: in colour mode the controls have a chosen
        // colour to show. The cover option is switched on so that it is in the picture too.
        fields.value.mode = QStringLiteral("color");
        fields.value.color = QStringLiteral("#F9A8D4");
        fields.onChanged = [](const BackgroundSettingsValue&) {};
        fields.defaultLabel = QStringLiteral("跟随主题");
        fields.showCoverOption = true;
        return onBackdrop({new BackgroundSettingsControls(fields)});
    });
    gallery.add(QStringLiteral("tag-input"), QSize(520, 360), [](GalleryScope&) -> QWidget* {
        TagInput::Fields fields;
        fields.tags = {QStringLiteral("治愈"), QStringLiteral("日常")};
        fields.onChanged = [](const QStringList&) {};
        fields.label = QStringLiteral("标签");
        fields.hintText = QStringLiteral("输入标签后回车");
        // The loader function itself is passed, not its result, so the input decides when to ask
        // for the tags.
        return onBackdrop({new TagInput(fields, sampleTags)});
    });
    gallery.add(QStringLiteral("chat-font-color-tile"), QSize(520, 420), [](GalleryScope&) -> QWidget* {
        ChatFontColorSettingsTile::Fields fields;
        // The value differs from the fallback colour, so the preview shows which of the two is in
        // use.
        fields.value = QStringLiteral("#DB2777");
        fields.onChanged = ignoreText;
        fields.fallbackColor = QStringLiteral("#333333");
        fields.title = QStringLiteral("聊天字体颜色");
        fields.previewText = QStringLiteral("今天的推荐是肉桂拿铁。");
        // Offers the choice to follow the global colour, with the label below, although a colour
        // of its own is set.
        fields.allowFollow = true;
        fields.followLabel = QStringLiteral("跟随全局");
        return onBackdrop({new ChatFontColorSettingsTile(fields)});
    });
    gallery.add(QStringLiteral("cards"), QSize(560, 640), [](GalleryScope&) -> QWidget* {
        auto* card = new CharacterCard(sampleCharacter(), [] {}, false);
        // The card gets a fixed size, so the column does not stretch it to the full width.
        card->setFixedSize(220, 300);
        RecentChatCard::Fields recent;
        recent.title = QStringLiteral("林夏");
        recent.preview = QStringLiteral("欢迎光临！今天想喝点什么？");
        recent.timeLabel = QStringLiteral("09:30");
        recent.avatarLabel = QStringLiteral("林");
        recent.onTap = [] {};
        // Unread and pinned are both set, so the two marks appear together on one card.
        recent.hasUnread = true;
        recent.isPinned = true;
        recent.onTogglePin = [] {};
        return onBackdrop({card, new RecentChatCard(recent)});
    });
    // The template is returned as the page itself, without the padded column the other entries
    // use.
    gallery.add(QStringLiteral("role-detail"), QSize(900, 900), [](GalleryScope&) -> QWidget* {
        RoleDetailTemplate::Fields fields;
        fields.pageTitle = QStringLiteral("角色详情");
        fields.title = QStringLiteral("林夏");
        fields.subtitle = QStringLiteral("咖啡馆里的温柔店长");
        fields.badges = {new RoleDetailBadge(QStringLiteral("治愈")), new RoleDetailBadge(QStringLiteral("1.2k 喜欢"))};
        // The blank line in the text makes two paragraphs, which shows the spacing between them.
        fields.introText = QStringLiteral("她在街角经营一家小小的咖啡馆，记得每位熟客的口味。\n\n雨天的时候，她会多准备一把伞。");
        auto* cover = new CachedBase64Image(pictureBase64(QColor(0xF9, 0xA8, 0xD4), QColor(0x81, 0x8C, 0xF8)),
                                            new CoverFallback, ImageFit::cover);
        // The cover has no fixed size here, unlike in the images entry; its size is left to the
        // template.
        fields.cover = cover;
        auto* start = new QPushButton(QStringLiteral("开始聊天"));
        fields.actions = {start};
        fields.commentsBadge = QStringLiteral("评论");
        fields.commentsTitle = QStringLiteral("大家怎么说");
        // This count is plain text, so it has to be changed by hand when comments are added to or
        // removed from the list below.
        fields.commentsSubtitle = QStringLiteral("2 条评论");
        // The two comments differ in their flag, false and then true, so both forms are drawn.
        fields.comments = {RoleDetailCommentItem{1, QStringLiteral("旅人"), QStringLiteral("好温柔！"),
                                                 QStringLiteral("2026-12-01"), false, {}},
                           RoleDetailCommentItem{2, QStringLiteral("星野"), QStringLiteral("每天都来打卡"),
                                                 QStringLiteral("2026-12-02"), true, {}}};
        fields.commentHint = QStringLiteral("说点什么…");
        // Sending a comment does nothing, so the list stays at these two.
        fields.onSubmitComment = ignoreText;
        return new RoleDetailTemplate(fields);
    });
}

} // namespace korvel::gallery
