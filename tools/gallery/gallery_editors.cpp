// Gallery entries of the character editors: each step of the professional editor filled
// in as a user would (with a picked cover, presets and an opening prompt), and the
// simple editor, at a narrow and a wide window.

#include "gallery.h"

#include "app/image_picker.h"
#include "screens/profile/character_create_professional_page.h"
#include "screens/profile/character_create_simple_page.h"
#include "screens/profile/character_editor_parts.h"
#include "state/app_state.h"

#include "support/state_fixture.h"

#include <QAbstractButton>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>

#include <functional>

namespace korvel::gallery {

namespace {

// Shared by each settleUntil() call in this file, for the picked cover as well as for the presets.
constexpr const char* editorNotReached = "the editor did not reach the wanted state";

// Answers the file dialog with a cover drawn for the gallery.
class GalleryPicker : public ImageFilePicker {
public:
    // Draws the cover in code and writes it to disk, because the picker's interface hands out a
    // path and not an image. The gallery therefore needs no picture file of its own.
    GalleryPicker()
    {
        QImage image(360, 540, QImage::Format_RGB32);
        QPainter painter(&image);
        QLinearGradient sky(0, 0, 0, 540);
        sky.setColorAt(0, QColor(0x7F, 0xB8, 0xF0));
        sky.setColorAt(1, QColor(0xF6, 0xC1, 0xD8));
        painter.fillRect(image.rect(), sky);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 255, 255, 170));
        painter.drawEllipse(QPointF(180, 200), 90, 90);
        // Painting ends before the image is saved, so the painter is no longer active on it when
        // the file is written.
        painter.end();
        // The name is fixed, so each new picker overwrites the same file with the same drawing and
        // earlier paths stay usable.
        path_ = QDir::temp().filePath(QStringLiteral("korvel-gallery-cover.png"));
        image.save(path_, "PNG");
    }
    // Answers without opening a dialog or waiting for anything, so a click on the cover box needs
    // no user.
    QCoro::Task<std::optional<QString>> chooseImagePath() override { co_return std::optional<QString>(path_); }

private:
    QString path_;
};

// Serves two presets of each selection mode. Both editors wait for the chip groups that come of
// them, so this has to be called before the page is built.
void servePresets(GalleryScope& scope)
{
    scope.state().service().on(
        "GET", QStringLiteral("/meta/prompt-presets"),
        testing::FakeResponse::json(
            {{"data",
              Json::array({{{"id", 1}, {"name", "恋爱陪伴"}, {"content", "温柔"}, {"is_active", true}, {"selection_mode", "single"}},
                           {{"id", 2}, {"name", "冒险搭档"}, {"content", "冒险"}, {"is_active", true}, {"selection_mode", "single"}},
                           {{"id", 3}, {"name", "细腻描写"}, {"content", "细节"}, {"is_active", true}, {"selection_mode", "multi"}},
                           {{"id", 4}, {"name", "口语化"}, {"content", "口语"}, {"is_active", true}, {"selection_mode", "multi"}}})}}));
}

// Does nothing if no button has the name. For the cover box a missed click still comes to light,
// since the wait for the picked cover that follows can't succeed.
void click(QWidget* root, const QString& name)
{
    if (auto* button = root->findChild<QAbstractButton*>(name))
        button->click();
}

// Fills in all the steps and moves to the wanted one at the end, so the three pictures show the
// same character at different steps. The order matters: picker, options and presets are in place
// before the page is created.
CharacterCreateProfessionalPage* professional(GalleryScope& scope, int step)
{
    // Replaces the picker in the scope's context, from which the page is constructed a few lines
    // below.
    scope.context()->filePicker = std::make_shared<GalleryPicker>();
    RegisterPreferenceSection section;
    section.options = {QStringLiteral("治愈"), QStringLiteral("恋爱"), QStringLiteral("冒险"), QStringLiteral("悬疑"),
                       QStringLiteral("校园")};
    scope.state().state().registerFlowConfig.sections = {section};
    servePresets(scope);
    auto* page = new CharacterCreateProfessionalPage(*scope.context());
    // The entry's size isn't passed in, so the form is filled in at this size for the narrow and
    // the wide picture alike.
    page->resize(600, 900);
    click(page, QStringLiteral("cover-box"));
    // The pick runs as a coroutine and may finish after the click has returned, so the form is
    // filled in once the cover is there.
    settleUntil([page] { return page->hasPickedCover(); }, editorNotReached);
    page->findChild<QLineEdit*>(QStringLiteral("name"))->setText(QStringLiteral("林小雪"));
    page->findChild<QLineEdit*>(QStringLiteral("subtitle"))->setText(QStringLiteral("深夜咖啡馆里温柔的倾听者"));
    // The chips are checked for and skipped when missing, while the text fields around them have
    // to exist.
    if (auto* chips = page->findChild<editor::ChipGroup*>(QStringLiteral("category-chips")))
        chips->chips().value(0)->click();
    page->findChild<QPlainTextEdit*>(QStringLiteral("description"))
        ->setPlainText(QStringLiteral("她在街角经营一家小咖啡馆，说话轻声细语，总能记住每位客人的故事。"));
    // The preset chips are made from the service's reply, so their group can't be relied on until
    // this wait is over. The two lines below use the groups without a check.
    settleUntil([page] { return page->findChild<editor::ChipGroup*>(QStringLiteral("single-presets")) != nullptr; }, editorNotReached);
    page->findChild<editor::ChipGroup*>(QStringLiteral("single-presets"))->chips().value(0)->click();
    page->findChild<editor::ChipGroup*>(QStringLiteral("multi-presets"))->chips().value(1)->click();
    // Clicked before the drafts are listed, because the code below writes to a second one. A list
    // taken earlier would lack the field the click adds.
    click(page, QStringLiteral("add-opening-prompt"));
    const QList<QPlainTextEdit*> drafts = page->findChildren<QPlainTextEdit*>(QStringLiteral("draft-text"));
    drafts.value(0)->setPlainText(QStringLiteral("你是林小雪，{{user}} 是你的常客。说话温柔，偶尔俏皮。"));
    drafts.value(1)->setPlainText(QStringLiteral("（推门进来）今天还是老样子吗？"));
    // Comes last, so the filling above works on the page before any step is chosen.
    page->goToStep(step);
    return page;
}

} // namespace

void registerEditorEntries(Gallery& gallery)
{
    for (const int width : {600, 1280}) {
        // The narrow window is taller, as its fields have less room side by side: 600 gives 1180
        // and 1280 gives 980.
        const QSize size(width, width < 720 ? 1180 : 980);
        // Steps count from 0, in goToStep() and in the entry's name: the first step at 600 is
        // editor-professional-step-0-600.
        for (int step = 0; step < 3; ++step) {
            gallery.add(QStringLiteral("editor-professional-step-%1-%2").arg(step).arg(width), size,
                        [step](GalleryScope& scope) -> QWidget* { return professional(scope, step); });
        }
        gallery.add(QStringLiteral("editor-simple-%1").arg(width), size, [](GalleryScope& scope) -> QWidget* {
            // The same order as in professional(): picker and presets first, then the page built
            // from the context.
            scope.context()->filePicker = std::make_shared<GalleryPicker>();
            servePresets(scope);
            auto* page = new CharacterCreateSimplePage(*scope.context());
            click(page, QStringLiteral("cover-box"));
            // Two separate waits, as the cover comes from the picker and the presets from the
            // service, and either may be later.
            settleUntil([page] { return page->hasPickedCover(); }, editorNotReached);
            settleUntil([page] { return page->findChild<editor::ChipGroup*>(QStringLiteral("single-presets")) != nullptr; }, editorNotReached);
            page->findChild<QLineEdit*>(QStringLiteral("name"))->setText(QStringLiteral("猫系女友"));
            page->findChild<editor::ChipGroup*>(QStringLiteral("multi-presets"))->chips().value(0)->click();
            return page;
        });
    }
}

} // namespace korvel::gallery
