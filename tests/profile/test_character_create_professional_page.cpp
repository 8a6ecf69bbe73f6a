// The professional character editor offscreen against the fake service: the required
// fields per step, a create with a picked cover, an edit that keeps what the page does
// not show, the model parameters, the prompt drafts and the failures of a save.

#include "editor_rig.h"
#include "support/task_runner.h"
#include "support/widget_lookup.h"

#include "app/app_pages.h"
#include "widgets/form_widgets.h"
#include "screens/profile/character_create_professional_page.h"
#include "screens/profile/character_editor_parts.h"
#include "state/app_state.h"
#include "widgets/panels.h"
#include "widgets/tag_input.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// Puts one professional editor page in front of a fake service and offers short ways to read and
// drive it. The constructor prepares picker, categories and routes before it builds the page;
// afterwards a test fills fields through the accessors, presses the primary button and looks at
// `results`, at the requests the service recorded or at the harness's messages.
struct Editor {
    // What the opener received. Declared first: it must outlive the harness, whose
    // teardown runs the event loop while a save may still be finishing.
    QList<Character> results;
    // Members are destroyed in reverse order, so `dir` and its files go before the harness does,
    // and `results` goes last.
    ScreenHarness h;
    std::shared_ptr<ScriptedPicker> picker = std::make_shared<ScriptedPicker>();
    QTemporaryDir dir;
    // A plain pointer that does not notice when the page is deleted. A finished save and the back
    // button both close the page, so after those a test may use `results`, `saves()` and `h`, but
    // not the accessors that go through `page`.
    CharacterCreateProfessionalPage* page = nullptr;

    // An empty `categories` gives a form without any category on offer; passing a character opens
    // the page as an edit instead of a create.
    explicit Editor(std::optional<Character> character = std::nullopt, QStringList categories = {u"治愈"_s, u"冒险"_s},
                    int width = 1000)
        : h(width)
    {
        // Picker, category section and save routes are in place before the page is built, so it
        // finds them from its first moment.
        h.context->filePicker = picker;
        RegisterPreferenceSection section;
        section.options = categories;
        h.fixture.state().registerFlowConfig.sections = {section};
        serveSaves(h.fixture.service(), u"https://cdn.test/covers/saved.png"_s);
        // An empty page at the bottom of the navigator. With the editor pushed on top the count is
        // 2, so tests can tell that the editor has closed when `pageCount()` is back at 1.
        auto* root = new QWidget;
        h.show(root);
        // Built as the home page and the profile centre build it.
        QWidget* built = AppPages::standard().professionalEditor(*h.context, character,
                                                                 [this](const Character& c) { results.append(c); });
        // The factory returns a plain QWidget. If it ever built another class, the cast would give
        // null and every accessor below would dereference it.
        page = qobject_cast<CharacterCreateProfessionalPage*>(built);
        h.navigator->push(built);
        // Runs the events already queued by the push, so a test starts with the page laid out and
        // shown.
        QCoreApplication::processEvents();
    }

    // Finds a widget only if it is shown, unlike the `findChild` accessors below, which also reach
    // fields on a hidden step. That is why tests can write `!e.find(...)` to check that something
    // is not on screen.
    template <typename T = QWidget>
    T* find(const QString& name) const
    {
        return shownChild<T>(page, name);
    }
    // This and the next accessors work from any step: the fields exist while another step is
    // shown, which lets `fillBasics()` run from step 2.
    QLineEdit* name() const { return page->findChild<QLineEdit*>(u"name"_s); }
    QLineEdit* subtitle() const { return page->findChild<QLineEdit*>(u"subtitle"_s); }
    QPlainTextEdit* description() const { return page->findChild<QPlainTextEdit*>(u"description"_s); }
    QList<QPlainTextEdit*> drafts() const { return page->findChildren<QPlainTextEdit*>(u"draft-text"_s); }
    BusyButton* primary() const { return page->findChild<BusyButton*>(u"primary-action"_s); }
    // The line under the fields that says why the primary button does not go on.
    QString hint() const
    {
        // No shown line and an empty line both read as an empty hint, so a test need not know how
        // the page hides it.
        auto* line = find<QLabel>(u"missing-hint"_s);
        return line ? line->text() : QString();
    }
    editor::ChipGroup* chips(const QString& name) const { return page->findChild<editor::ChipGroup*>(name); }
    // Clicks the chip with this label, which toggles or selects it as a user would. The group must
    // exist, and a label that matches no chip clicks nothing without reporting it.
    void tapChip(const QString& group, const QString& label)
    {
        // The category chips sit on step 0, and a real mouse click needs them shown. The step is
        // remembered, changed for the click and put back. For the other groups the test must
        // already be on the right step.
        const int step = page->step();
        if (group == u"category-chips")
            page->goToStep(0);
        for (QPushButton* chip : chips(group)->chips())
            if (chip->text() == label)
                QTest::mouseClick(chip, Qt::LeftButton);
        page->goToStep(step);
    }
    // Reads the state off the buttons themselves, in chip order, so it checks what the user sees
    // and not what the page has stored.
    QStringList checkedChips(const QString& group) const
    {
        QStringList out;
        for (QPushButton* chip : chips(group)->chips())
            if (chip->isChecked())
                out.append(chip->text());
        return out;
    }
    // Fills all that step 0 requires. The category is a toggle, so calling this when "治愈" is
    // already chosen would deselect it; that label must also be among the offered categories.
    void fillBasics()
    {
        name()->setText(u"小雪"_s);
        subtitle()->setText(u"温柔的倾听者"_s);
        tapChip(u"category-chips"_s, u"治愈"_s);
        description()->setPlainText(u"她总在深夜的咖啡馆等你。"_s);
    }
    // Writes a real file, makes the picker answer with its path and clicks the cover box. The page
    // takes the picture in a coroutine, so callers wait for `hasPickedCover()` or for a message
    // before going on.
    void pick(const QString& fileName, const QByteArray& bytes)
    {
        picker->answer = writeFile(dir, fileName, bytes);
        QTest::mouseClick(find<QAbstractButton>(u"cover-box"_s), Qt::LeftButton, {}, QPoint(80, 60));
    }
    // Presses the primary button on the last step and waits for the save to end.
    void pressSave()
    {
        // The save happens from step 2; on the earlier steps the same button means "next".
        page->goToStep(2);
        // When this fails, QVERIFY returns from this helper alone: nothing is clicked, and the
        // calling test carries on to its own checks.
        QVERIFY(primary()->isEnabled());
        // Nothing here runs the event loop until the answer comes, so callers follow with a QTRY
        // check. One test relies on this to close the page while its save is under way.
        QTest::mouseClick(primary(), Qt::LeftButton);
    }
    // The prefix match takes in both the create route and the update routes such as
    // "/profile/characters/5", while cover uploads stay out. It asks the service and not the page,
    // so it still works after the page has closed.
    QList<FakeRequest> saves()
    {
        QList<FakeRequest> out;
        for (const FakeRequest& request : h.fixture.service().requests())
            if (request.method == "POST" && request.path.startsWith(u"/profile/characters"_s))
                out.append(request);
        return out;
    }
};

// A stored character whose values are picked to be awkward for the form: some have no control on
// the page, some fit none of the offered choices, and some carry stray spaces.
Character editedCharacter()
{
    Character c;
    // The id must be one of those `serveSaves()` answers for (5, 6 or 7), as an edit posts to the
    // path with its id.
    c.id = 5;
    c.name = u"旧名"_s;
    c.subtitle = u"旧副标题"_s;
    c.description = u"旧介绍"_s;
    c.openingText = u"你好"_s;
    c.age = 23;
    c.likes = 41;
    c.usageCount = 900;
    // Blank but not empty, so the page has to trim it before it can tell that the first entry of
    // `categories` must take its place.
    c.category = u"  "_s;
    c.categories = {u" 悬疑 "_s, u"冒险"_s};
    c.tags = {u"猫"_s};
    c.displayAreas = {u"home"_s, u"community"_s};
    c.communityBlurEnabled = true;
    c.coverImageUrl = u"https://cdn.test/covers/old.png"_s;
    c.coverGradient = {u"#112233"_s};
    // Beyond the slider's range, and 4096 tokens below matches no chip. Both must survive a save
    // in which the user touches neither control.
    c.aiConfig.temperature = 2.5;
    c.aiConfig.maxTokens = 4096;
    c.aiConfig.topP = 0.95;
    c.aiConfig.maxInputMessages = 50;
    // The first message has the role "user" although the page treats it as the system prompt; the
    // second is a "system" message in a place where the chooser has no such item.
    c.promptMessages = {CharacterPromptMessage{u"user"_s, u"第一条"_s}, CharacterPromptMessage{u"system"_s, u"第二条"_s}};
    return c;
}

// The colour an icon is drawn in: its most opaque pixel.
QColor inkOf(const QIcon& icon)
{
    // Strokes are antialiased, so pixels at the edges are partly transparent; the most opaque one
    // carries the full colour. An icon with nothing drawn gives back the transparent black that
    // the search starts from.
    const QImage image = icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
    QColor best(0, 0, 0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (const QColor c = image.pixelColor(x, y); c.alpha() > best.alpha())
                best = c;
    return best;
}

// Rendering may round a channel slightly, so each may be off by up to 2: 100 against 102 passes,
// 100 against 103 does not. Alpha is not compared.
bool sameInk(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 && std::abs(a.blue() - b.blue()) <= 2;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in `_data` supplies the rows for the
// slot it is named after. Every test builds its own Editor or harness, so routes, state and
// messages do not carry over and the order of the tests does not matter.
class TestCharacterCreateProfessionalPage : public QObject {
    Q_OBJECT
private slots:
    // Fills the fields one at a time and checks which is reported next: name, subtitle, category,
    // description, then the prompt on step 1. Button and hint must agree with that answer at each
    // stage.
    void requiredFieldsAreCheckedInStepOrder()
    {
        Editor e;
        QCOMPARE(e.find<QLabel>(u"editor-headline"_s)->text(), u"专业创建"_s);
        QCOMPARE(e.primary()->text(), u"下一步"_s);
        QVERIFY(!e.primary()->isEnabled());
        QCOMPARE(e.page->firstMissingForStep(0), u"角色名称"_s);
        QCOMPARE(e.hint(), u"请先填写角色名称"_s);

        e.name()->setText(u"   "_s); // spaces count as missing
        QCOMPARE(e.page->firstMissingForStep(0), u"角色名称"_s);
        e.name()->setText(u"小雪"_s);
        QCOMPARE(e.page->firstMissingForStep(0), u"副标题"_s);
        QVERIFY(!e.primary()->isEnabled());
        e.subtitle()->setText(u"温柔"_s);
        QCOMPARE(e.page->firstMissingForStep(0), u"分类"_s);
        QCOMPARE(e.hint(), u"请先填写分类"_s);
        e.tapChip(u"category-chips"_s, u"治愈"_s);
        QCOMPARE(e.page->firstMissingForStep(0), u"角色介绍"_s);
        // Tapping the chosen chip again leaves no category.
        e.tapChip(u"category-chips"_s, u"治愈"_s);
        // The description is empty as well at this point; the category is named because it comes
        // earlier in the order, not because it changed last.
        QCOMPARE(e.page->firstMissingForStep(0), u"分类"_s);
        QVERIFY(e.checkedChips(u"category-chips"_s).isEmpty());
        e.tapChip(u"category-chips"_s, u"冒险"_s);
        e.description()->setPlainText(u"介绍"_s);
        QVERIFY(e.primary()->isEnabled());
        QCOMPARE(e.hint(), QString());

        QTest::mouseClick(e.primary(), Qt::LeftButton);
        QCOMPARE(e.page->step(), 1);
        // `find()` looks at shown widgets, so this pair proves that the cards were swapped and not
        // merely that both exist.
        QVERIFY(e.find(u"card-prompt"_s));
        QVERIFY(!e.find(u"card-basic"_s));
        QCOMPARE(e.page->firstMissingForStep(1), u"描述词"_s);
        QVERIFY(!e.primary()->isEnabled());
        QCOMPARE(e.hint(), u"请先填写描述词"_s);
        // The first draft is the system prompt, which is there without being added.
        e.drafts().at(0)->setPlainText(u"你是小雪"_s);
        QVERIFY(e.primary()->isEnabled());
        QTest::mouseClick(e.primary(), Qt::LeftButton);
        QCOMPARE(e.page->step(), 2);
        QCOMPARE(e.primary()->text(), u"创建角色"_s);
        QVERIFY(e.primary()->isEnabled());
        // Going back needs no complete fields and keeps the page open.
        QTest::mouseClick(e.find<QPushButton>(u"previous-step"_s), Qt::LeftButton);
        QCOMPARE(e.page->step(), 1);
    }

    // Both editors load the prompt presets, the professional one also the public tags;
    // closing the page while the service holds them aborts them, and nothing of the
    // page runs when the answers would have come.
    void closingAnEditorAbortsItsLoads_data()
    {
        QTest::addColumn<bool>("simple");
        QTest::newRow("professional") << false;
        QTest::newRow("simple") << true;
    }
    void closingAnEditorAbortsItsLoads()
    {
        QFETCH(bool, simple);
        ScreenHarness h;
        // Answers tied to this gate stay with the service until it is opened, which keeps both
        // loads pending for as long as the test needs.
        auto gate = std::make_shared<FakeGate>();
        FakeService& service = h.fixture.service();
        // The answer holds one preset on purpose. Had it been processed after the page closed,
        // `promptPresets` would no longer be empty at the end.
        service.on("GET", u"/meta/prompt-presets"_s,
                   FakeResponse::json(Json{{"data", Json::array({presetJson(1, u"甜"_s, u"x"_s, u"single"_s)})}}).heldBy(gate));
        service.on("GET", u"/meta/content-tags"_s, FakeResponse::json(Json{{"data", Json::array()}}).heldBy(gate));
        h.show(new QWidget);
        const AppPages pages = AppPages::standard();
        // The QPointer turns null when the page is deleted, which a plain pointer could not show.
        QPointer<QWidget> page = simple ? pages.simpleEditor(*h.context, [] {})
                                        : pages.professionalEditor(*h.context, std::nullopt, [](const Character&) {});
        h.navigator->push(page);
        QStringList held{u"/meta/prompt-presets"_s};
        if (!simple)
            held.append(u"/meta/content-tags"_s);
        // Every load must have reached the service before the page is closed; otherwise there
        // would be nothing to abort and the counts below would prove nothing.
        for (const QString& path : held)
            QTRY_COMPARE(service.requestsTo(path).size(), 1);
        h.navigator->pop();
        QTRY_VERIFY(!page);
        // The exact count also catches a load that the simple editor is not expected to make: its
        // list holds the presets alone.
        QTRY_COMPARE(service.abandonedRequests().size(), held.size());
        for (const FakeRequest& request : service.abandonedRequests())
            QVERIFY(held.contains(request.path));
        gate->open();
        // A check that nothing happens needs time in which it could. The event loop runs for 50 ms
        // so that a leftover continuation would get its turn.
        QTest::qWait(50);
        QVERIFY(h.messages.isEmpty());
        QVERIFY(h.fixture.state().promptPresets.isEmpty());
    }

    // Jumping by the header is free, yet the button on the last step looks at the fields of all
    // steps: first it names the character's name from step 0, then the prompt from step 1.
    void stepHeaderJumpsWithoutChecksButSaveWaitsForTheFields()
    {
        Editor e;
        auto* last = e.page->findChild<EditorStepCell*>(u"step-2"_s);
        QTest::mouseClick(last, Qt::LeftButton);
        QCOMPARE(e.page->step(), 2);
        QVERIFY(last->isCurrent());
        QVERIFY(e.page->findChild<EditorStepCell*>(u"step-0"_s)->isDone());
        QCOMPARE(e.page->findChild<EditorStepCell*>(u"step-0"_s)->shownGlyph(), char32_t(57452));
        QCOMPARE(e.primary()->text(), u"创建角色"_s);
        QVERIFY(!e.primary()->isEnabled());
        QCOMPARE(e.hint(), u"请先填写角色名称"_s);
        e.fillBasics();
        QVERIFY(!e.primary()->isEnabled()); // still no prompt text
        QCOMPARE(e.hint(), u"请先填写描述词"_s);
        e.drafts().at(0)->setPlainText(u"设定"_s);
        QVERIFY(e.primary()->isEnabled());
        // No section offers a category and none is chosen: the field is absent.
        Editor bare(std::nullopt, {});
        // An absent field does not lift the requirement: the three texts are filled below and the
        // category is still reported missing.
        QVERIFY(!bare.find(u"category-field"_s));
        bare.name()->setText(u"a"_s);
        bare.subtitle()->setText(u"b"_s);
        bare.description()->setPlainText(u"c"_s);
        QCOMPARE(bare.page->firstMissingForStep(0), u"分类"_s);
        QVERIFY(!bare.primary()->isEnabled());
        // The hidden field is named, so the page does not look stuck for no reason.
        QCOMPARE(bare.hint(), u"请先填写分类"_s);
    }

    void categoryOptionsAreTrimmedDistinctAndSorted()
    {
        // " a " is trimmed to "a" and merges with the other "a", the empty entry is dropped, and
        // sorting is by character code, which puts the capital "C" before "a" and "b".
        Editor e(std::nullopt, {u"b"_s, u" a "_s, u"a"_s, u""_s, u"C"_s});
        QCOMPARE(e.chips(u"category-chips"_s)->options(), (QStringList{u"C"_s, u"a"_s, u"b"_s}));
    }

    void createUploadsThePickedCoverThenSavesTheRecord()
    {
        Editor e;
        servePresets(e.h.fixture.service(),
                     Json::array({presetJson(1, u"温柔"_s, u"语气温柔"_s, u"single"_s),
                                  presetJson(2, u"空"_s, QString(), u"multi"_s),
                                  presetJson(3, u"细节"_s, u"多写细节"_s, u"multi"_s)}));
        // Kept in a variable so that the uploaded part can be compared byte for byte with what was
        // picked.
        const QByteArray png = pngBytes(Qt::red);
        // The spaces around the file name are deliberate: both the preview text and the upload
        // must carry the trimmed "封面.png".
        e.pick(u" 封面.png "_s, png);
        QTRY_VERIFY(e.page->hasPickedCover());
        QCOMPARE(e.page->coverText(), u"local-preview://封面.png"_s);
        QCOMPARE(e.page->findChild<editor::StableCoverImage*>(u"cover-preview"_s)->shown(),
                 editor::StableCoverImage::Shown::picked);
        QCOMPARE(e.find<QLabel>(u"cover-caption"_s)->text(), u"更换"_s);
        QVERIFY(e.find(u"cover-clear"_s));

        e.fillBasics();
        // Tags a, b, a go out as a, b.
        auto* tagField = e.page->findChild<TagInput*>(u"tags"_s)->field();
        // The typed space ends a tag and does not become part of it.
        for (const QString& tag : {u"a"_s, u"b"_s})
            QTest::keyClicks(tagField, tag + u" "_s);
        QCOMPARE(e.page->selectedTags(), (QStringList{u"a"_s, u"b"_s}));
        // The blur switch has to be clicked first, since turning the community listing off
        // disables it.
        QTest::mouseClick(e.find<QWidget>(u"community-blur"_s)->findChild<editor::ToggleSwitch*>(), Qt::LeftButton);
        QTest::mouseClick(e.find<QWidget>(u"show-in-community"_s)->findChild<editor::ToggleSwitch*>(), Qt::LeftButton);
        // The blur keeps its value but freezes while the community listing is off.
        QVERIFY(!e.find<QWidget>(u"community-blur"_s)->isEnabled());

        e.page->goToStep(1);
        QTRY_VERIFY(e.chips(u"single-presets"_s));
        // Tapping the chosen single preset again leaves none chosen.
        e.tapChip(u"single-presets"_s, u"温柔"_s);
        // Three taps in all: chosen, cleared, chosen again. The preset therefore takes part in the
        // save below.
        e.tapChip(u"single-presets"_s, u"温柔"_s);
        QVERIFY(e.checkedChips(u"single-presets"_s).isEmpty());
        e.tapChip(u"single-presets"_s, u"温柔"_s);
        // This preset has no content. It is chosen to show that it adds nothing to the prompt, not
        // even a blank paragraph.
        e.tapChip(u"multi-presets"_s, u"空"_s);
        e.tapChip(u"multi-presets"_s, u"细节"_s);
        e.drafts().at(0)->setPlainText(u"  你是小雪  "_s);
        e.pressSave();
        // `results` is filled by the opener's callback, so one entry means that both upload and
        // save are through.
        QTRY_COMPARE(e.results.size(), 1);

        const QList<FakeRequest> uploads = e.h.fixture.service().requestsTo(u"/uploads/images"_s);
        QCOMPARE(uploads.size(), 1);
        QByteArray directory;
        QByteArray fileBytes;
        QByteArray fileName;
        for (const FakePart& part : uploads.first().parts) {
            if (part.name == "directory")
                directory = part.body;
            if (part.name == "image") {
                fileBytes = part.body;
                fileName = part.fileName.value_or(QByteArray());
            }
        }
        QCOMPARE(directory, QByteArray("character-covers"));
        QCOMPARE(fileBytes, png);
        QCOMPARE(QString::fromUtf8(fileName), u"封面.png"_s);

        QCOMPARE(e.saves().size(), 1);
        const FakeRequest save = e.saves().first();
        QCOMPARE(save.path, u"/profile/characters"_s);
        const Json body = save.json();
        QCOMPARE(text(body, "creation_mode"), u"professional"_s);
        QCOMPARE(text(body, "cover_image_url"), u"https://cdn.test/covers/saved.png"_s);
        QCOMPARE(text(body, "name"), u"小雪"_s);
        QCOMPARE(text(body, "category"), u"治愈"_s);
        QCOMPARE(texts(body, "categories"), QStringList{u"治愈"_s});
        QCOMPARE(texts(body, "tags"), (QStringList{u"a"_s, u"b"_s}));
        QCOMPARE(texts(body, "display_areas"), QStringList{});
        QCOMPARE(body.at("community_blur_enabled").get<bool>(), false);
        QCOMPARE(texts(body, "cover_gradient"), (QStringList{u"#FFE5F0"_s, u"#F4E8F8"_s}));
        QVERIFY(body.at("age").is_null());
        // The default chip "16K" stands for 16 × 1024 = 16384.
        QCOMPARE(body.at("ai_max_tokens").get<int>(), 16384);
        const Json messages = body.at("prompt_messages");
        QCOMPARE(int(messages.size()), 1);
        // The draft is trimmed, then the single preset and the chosen multi presets follow, each
        // set off by a blank line. The empty preset leaves no gap.
        QCOMPARE(text(messages.at(0), "content"), u"你是小雪\n\n语气温柔\n\n多写细节"_s);

        // 77 is the id `serveSaves()` adds to a new record, so the opener got the service's
        // version and not the one that was sent.
        QCOMPARE(e.results.first().id, 77);
        QCOMPARE(e.results.first().name, u"小雪"_s);
        QCOMPARE(e.h.lastMessage(), u"角色已创建"_s);
        QTRY_COMPARE(e.h.navigator->pageCount(), 1);
        QCOMPARE(e.h.fixture.state().myCharacters.first().id, 77);
    }

    void editKeepsTheFieldsThePageDoesNotShow()
    {
        Editor e(editedCharacter());
        QCOMPARE(e.find<QLabel>(u"editor-headline"_s)->text(), u"编辑角色"_s);
        QCOMPARE(e.name()->text(), u"旧名"_s);
        // The blank category gives way to the first of the categories, offered as a chip.
        QCOMPARE(e.page->selectedCategory(), u"悬疑"_s);
        // The stored entry is " 悬疑 " with spaces, while the chip shows it trimmed. No section
        // offers it; it has a chip because the character uses it.
        QCOMPARE(e.checkedChips(u"category-chips"_s), QStringList{u"悬疑"_s});
        QCOMPARE(e.find<QLabel>(u"cover-caption"_s)->text(), u"更换"_s);
        // Deselecting that category takes its chip away; choosing it again is not offered.
        e.tapChip(u"category-chips"_s, u"悬疑"_s);
        // What remains are the two configured categories in sorted order. QTRY allows for chips
        // that are rebuilt a little after the click.
        QTRY_COMPARE(e.chips(u"category-chips"_s)->options(), (QStringList{u"冒险"_s, u"治愈"_s}));
        QCOMPARE(e.page->firstMissingForStep(0), u"分类"_s);
        e.tapChip(u"category-chips"_s, u"冒险"_s);
        e.page->goToStep(1);
        // The first message becomes the system prompt; a later "system" one keeps its role
        // and its chooser shows no item.
        QCOMPARE(e.drafts().size(), 2);
        QCOMPARE(e.drafts().at(0)->toPlainText(), u"第一条"_s);
        // The box belongs to the second message. Its choices are "user" and "assistant", so
        // "system" has no item and the index is -1, but the save below must still send "system".
        QCOMPARE(e.page->findChild<QComboBox*>(u"role-box"_s)->currentIndex(), -1);
        e.page->goToStep(2);
        QCOMPARE(e.primary()->text(), u"保存"_s);
        // 4096 is none of 1K, 8K, 16K or 32K, so no chip is marked.
        QVERIFY(e.checkedChips(u"token-chips"_s).isEmpty());
        // The slider moves in steps of 0.1, which would put 2.5 at 25; it rests at 20, while the
        // label shows the stored 2.50. The save sends 2.5, so the value must not be read back from
        // an untouched slider.
        QCOMPARE(e.find<QSlider>(u"temperature"_s)->value(), 20);
        QCOMPARE(e.find<QLabel>(u"temperature-value"_s)->text(), u"2.50"_s);

        QTest::mouseClick(e.primary(), Qt::LeftButton);
        QTRY_COMPARE(e.results.size(), 1);
        const FakeRequest save = e.saves().first();
        QCOMPARE(save.path, u"/profile/characters/5"_s);
        const Json body = save.json();
        // Age, likes and usage count have no part in this form; they must come back from the
        // record the page was opened with.
        QCOMPARE(body.at("age").get<int>(), 23);
        QCOMPARE(body.at("likes").get<int>(), 41);
        QCOMPARE(body.at("usage_count").get<int>(), 900);
        QCOMPARE(body.at("ai_max_tokens").get<int>(), 4096);
        QCOMPARE(body.at("ai_temperature").get<double>(), 2.5);
        QCOMPARE(body.at("ai_top_p").get<double>(), 0.95);
        QCOMPARE(body.at("ai_max_input_messages").get<int>(), 50);
        QCOMPARE(text(body, "category"), u"冒险"_s);
        // The record had two categories and goes out with the one chosen now.
        QCOMPARE(texts(body, "categories"), QStringList{u"冒险"_s});
        QCOMPARE(texts(body, "display_areas"), (QStringList{u"home"_s, u"community"_s}));
        QCOMPARE(body.at("community_blur_enabled").get<bool>(), true);
        QCOMPARE(text(body, "cover_image_url"), u"https://cdn.test/covers/old.png"_s);
        QCOMPARE(texts(body, "cover_gradient"), QStringList{u"#112233"_s});
        // Loaded as "user" but sent as "system", because the first message is taken as the system
        // prompt.
        QCOMPARE(text(body.at("prompt_messages").at(0), "role"), u"system"_s);
        QCOMPARE(text(body.at("prompt_messages").at(1), "role"), u"system"_s);
        QCOMPARE(e.h.lastMessage(), u"角色已更新"_s);
    }

    void clearingAnEditedCoverSendsNoAddress()
    {
        Editor e(editedCharacter());
        QTest::mouseClick(e.find<QAbstractButton>(u"cover-clear"_s), Qt::LeftButton);
        QCOMPARE(e.find<QLabel>(u"cover-caption"_s)->text(), u"上传"_s);
        QVERIFY(!e.find(u"cover-clear"_s));
        // Without a picture the preview falls back to the character's gradient.
        QCOMPARE(e.page->findChild<editor::StableCoverImage*>(u"cover-preview"_s)->shown(),
                 editor::StableCoverImage::Shown::gradient);
        // Showing on the community off: only "home" stays.
        QTest::mouseClick(e.find<QWidget>(u"show-in-community"_s)->findChild<editor::ToggleSwitch*>(), Qt::LeftButton);
        e.pressSave();
        QTRY_COMPARE(e.saves().size(), 1);
        const Json body = e.saves().first().json();
        // `text()` returns an empty string for a null or a missing value as well, so this accepts
        // any of the three forms of "no address".
        QCOMPARE(text(body, "cover_image_url"), QString());
        // Saved with one category: the first of its categories, as its own was blank.
        QCOMPARE(text(body, "category"), u"悬疑"_s);
        QCOMPARE(texts(body, "categories"), QStringList{u"悬疑"_s});
        QCOMPARE(texts(body, "display_areas"), QStringList{u"home"_s});
        // The record was opened with the blur on. With the community listing off it is saved as
        // false, although its switch was not touched.
        QCOMPARE(body.at("community_blur_enabled").get<bool>(), false);
        QVERIFY(e.h.fixture.service().requestsTo(u"/uploads/images"_s).isEmpty());
    }

    void modelParameters()
    {
        Editor e;
        e.page->goToStep(2);
        QCOMPARE(e.checkedChips(u"history-chips"_s), QStringList{u"10"_s});
        QCOMPARE(e.checkedChips(u"token-chips"_s), QStringList{u"16K"_s});
        QCOMPARE(e.chips(u"token-chips"_s)->options(), (QStringList{u"1K"_s, u"8K"_s, u"16K"_s, u"32K"_s}));
        QCOMPARE(e.find<QLabel>(u"temperature-value"_s)->text(), u"0.80"_s);
        QCOMPARE(e.find<QLabel>(u"top-p-value"_s)->text(), u"1.00"_s);
        QCOMPARE(e.find<QLabel>(u"presence-penalty-value"_s)->text(), u"0.00"_s);

        auto* humanized = e.find<QWidget>(u"humanized-reply"_s)->findChild<editor::ToggleSwitch*>();
        // Turning this on moves two other settings, tokens to 1K and history to 100. Turning it
        // off again does not bring the former 16K back.
        QTest::mouseClick(humanized, Qt::LeftButton);
        QCOMPARE(e.checkedChips(u"token-chips"_s), QStringList{u"1K"_s});
        QCOMPARE(e.checkedChips(u"history-chips"_s), QStringList{u"100"_s});
        QTest::mouseClick(humanized, Qt::LeftButton);
        QVERIFY(!humanized->isChecked());
        QCOMPARE(e.checkedChips(u"token-chips"_s), QStringList{u"1K"_s});
        // Tapping the selected chip changes nothing; another chip moves the selection.
        e.tapChip(u"token-chips"_s, u"1K"_s);
        QCOMPARE(e.checkedChips(u"token-chips"_s), QStringList{u"1K"_s});
        e.tapChip(u"history-chips"_s, u"500"_s);
        QCOMPARE(e.checkedChips(u"history-chips"_s), QStringList{u"500"_s});

        // Positions are mapped differently per slider: on temperature 2 means 0.20, on presence
        // penalty 0 means -2.00, and on top-p 3 means 0.40. The label and the saved number must
        // agree for each.
        e.find<QSlider>(u"temperature"_s)->setValue(2);
        QCOMPARE(e.find<QLabel>(u"temperature-value"_s)->text(), u"0.20"_s);
        e.find<QSlider>(u"presence-penalty"_s)->setValue(0);
        QCOMPARE(e.find<QLabel>(u"presence-penalty-value"_s)->text(), u"-2.00"_s);
        e.find<QSlider>(u"top-p"_s)->setValue(3);
        QCOMPARE(e.find<QLabel>(u"top-p-value"_s)->text(), u"0.40"_s);

        e.fillBasics();
        e.drafts().at(0)->setPlainText(u"x"_s);
        e.pressSave();
        QTRY_COMPARE(e.saves().size(), 1);
        const Json body = e.saves().first().json();
        // QCOMPARE compares doubles with a relative tolerance, so a rounding error from turning a
        // position into 0.2 does not matter.
        QCOMPARE(body.at("ai_temperature").get<double>(), 0.2);
        QCOMPARE(body.at("ai_top_p").get<double>(), 0.4);
        QCOMPARE(body.at("ai_presence_penalty").get<double>(), -2.0);
        QCOMPARE(body.at("ai_max_tokens").get<int>(), 1024);
        QCOMPARE(body.at("ai_max_input_messages").get<int>(), 500);
        QCOMPARE(body.at("ai_humanized_reply_enabled").get<bool>(), false);
    }

    void openingPromptsAreAddedRelabelledAndRemoved()
    {
        Editor e;
        servePresets(e.h.fixture.service(), Json::array({presetJson(3, u"细节"_s, u"多写细节"_s, u"multi"_s)}));
        e.page->goToStep(1);
        QTRY_VERIFY(e.chips(u"multi-presets"_s));
        // The service offers no single-choice preset, so that group is left out altogether and the
        // lookup gives null.
        QVERIFY(!e.chips(u"single-presets"_s));
        auto* add = e.find<QPushButton>(u"add-opening-prompt"_s);
        QTest::mouseClick(add, Qt::LeftButton);
        QTest::mouseClick(add, Qt::LeftButton);
        // Collects the shown prompt labels from top to bottom. The name "field-label" is shared
        // with other fields, hence the filter on how the text begins.
        auto labels = [&e] {
            QStringList out;
            for (QLabel* label : shownChildren<QLabel>(e.page, u"field-label"_s))
                if (label->text().startsWith(u"开局提示词"_s) || label->text().startsWith(u"系统"_s))
                    out.append(label->text());
            return out;
        };
        QCOMPARE(labels(), (QStringList{u"系统永久提示词 *"_s, u"开局提示词 1 *"_s, u"开局提示词 2 *"_s}));
        for (QComboBox* box : e.page->findChildren<QComboBox*>(u"role-box"_s))
            QCOMPARE(box->currentText(), u"user"_s);
        // Draft 0 is the system prompt, so the opening prompts start at index 1.
        e.drafts().at(1)->setPlainText(u"第一句"_s);
        e.drafts().at(2)->setPlainText(u"第二句"_s);
        // Deleting the first opening prompt relabels the other, which keeps its text.
        QTest::mouseClick(shownChildren<QPushButton>(e.page, u"remove-draft"_s).first(), Qt::LeftButton);
        // The row may be deleted after the click has returned, so the count is waited for before
        // the labels are read.
        QTRY_COMPARE(e.drafts().size(), 2);
        QCOMPARE(labels(), (QStringList{u"系统永久提示词 *"_s, u"开局提示词 1 *"_s}));
        QCOMPARE(e.drafts().at(1)->toPlainText(), u"第二句"_s);
        auto* box = e.page->findChild<QComboBox*>(u"role-box"_s);
        box->setCurrentIndex(1);
        // QComboBox emits `activated` when a user picks an item, not when code sets the index, so
        // the signal is sent by hand to stand for that choice.
        emit box->activated(1);

        // Only the opening prompt is filled: it alone is sent, with the preset merged in.
        e.tapChip(u"multi-presets"_s, u"细节"_s);
        e.fillBasics();
        e.pressSave();
        QTRY_COMPARE(e.saves().size(), 1);
        const Json messages = e.saves().first().json().at("prompt_messages");
        // The system prompt is still empty: it is neither sent nor does it block the save, as one
        // filled draft is enough.
        QCOMPARE(int(messages.size()), 1);
        QCOMPARE(text(messages.at(0), "role"), u"assistant"_s);
        // With no system prompt to join, the preset is appended to the first message that is sent.
        QCOMPARE(text(messages.at(0), "content"), u"第二句\n\n多写细节"_s);
    }

    // Two ways to end up without a cover address: an upload that succeeds but names no URL, for
    // which the page has its own text, and a refusal with 413, whose message from the service is
    // shown as it is.
    void aFailedCoverUploadKeepsThePageAndTheCover_data()
    {
        QTest::addColumn<bool>("emptyAddress");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty address") << true << u"封面上传失败，请重试"_s;
        QTest::newRow("refused") << false << u"图片过大"_s;
    }
    void aFailedCoverUploadKeepsThePageAndTheCover()
    {
        QFETCH(bool, emptyAddress);
        QFETCH(QString, message);
        Editor e;
        // Registers the routes again in place of those from the constructor, this time with an
        // upload answer whose "data" is empty.
        if (emptyAddress)
            serveSaves(e.h.fixture.service(), std::nullopt);
        else
            e.h.fixture.service().on("POST", u"/uploads/images"_s, FakeResponse::json({{"message", "图片过大"}}, 413));
        e.pick(u"c.png"_s, pngBytes(Qt::blue));
        QTRY_VERIFY(e.page->hasPickedCover());
        e.fillBasics();
        e.drafts().at(0)->setPlainText(u"设定"_s);
        e.pressSave();
        QTRY_COMPARE(e.h.lastMessage(), message);
        // The page must be ready for a second try: not saving, button enabled, cover still picked,
        // same step, still on top.
        QVERIFY(!e.page->isSaving());
        QVERIFY(e.primary()->isEnabled());
        QVERIFY(e.page->hasPickedCover());
        QCOMPARE(e.page->step(), 2);
        QCOMPARE(e.h.navigator->topPage(), e.page);
        // The record is not posted when its cover could not be stored.
        QVERIFY(e.saves().isEmpty());
    }

    void aFileThatIsNoPictureIsRefusedBeforeAnyUpload()
    {
        Editor e;
        // The name says PNG but the bytes do not, so the refusal has to come from looking at the
        // content.
        e.pick(u"notes.png"_s, "just some text");
        QTRY_COMPARE(e.h.lastMessage(), u"所选文件不是可用的图片，请重新选择"_s);
        QVERIFY(!e.page->hasPickedCover());
        QCOMPARE(e.page->coverText(), QString());
        // A cancelled dialog changes nothing either.
        e.picker->answer.reset();
        QTest::mouseClick(e.find<QAbstractButton>(u"cover-box"_s), Qt::LeftButton, {}, QPoint(80, 60));
        // A cancelled dialog gives no signal to wait for, so the loop runs for a moment before the
        // state is checked.
        QTest::qWait(50);
        QVERIFY(!e.page->hasPickedCover());
    }

    void aRefusedSaveShowsTheServiceMessageAndAllowsAnotherTry()
    {
        Editor e;
        // The spaces around the message are there to show that it is trimmed before it is
        // displayed.
        e.h.fixture.service().on("POST", u"/profile/characters"_s, FakeResponse::json({{"message", "  名称重复  "}}, 400));
        e.fillBasics();
        e.drafts().at(0)->setPlainText(u"设定"_s);
        e.pressSave();
        QTRY_COMPARE(e.h.lastMessage(), u"名称重复"_s);
        QVERIFY(!e.page->isSaving());
        QVERIFY(e.primary()->isEnabled());
        QCOMPARE(e.name()->text(), u"小雪"_s);
    }

    void aDoublePressStartsOneSave()
    {
        Editor e;
        // The answer is held back for 150 ms, so that the second click falls into the running
        // save.
        e.h.fixture.service().on("POST", u"/profile/characters"_s, [](const FakeRequest& request) {
            Json record = request.json();
            record["id"] = 9;
            return FakeResponse::json(Json{{"data", record}}).withHeadDelay(150);
        });
        e.fillBasics();
        e.drafts().at(0)->setPlainText(u"设定"_s);
        e.page->goToStep(2);
        QTest::mouseClick(e.primary(), Qt::LeftButton);
        // Checked right after the click, without running events in between: the page has to lock
        // itself at once, or a quick second press could slip through.
        QVERIFY(e.page->isSaving());
        QVERIFY(!e.primary()->isEnabled());
        QVERIFY(!e.find<QPushButton>(u"previous-step"_s)->isEnabled());
        QTest::mouseClick(e.primary(), Qt::LeftButton);
        // The closed page marks the end of the save. `saves()` is still usable here because it
        // reads from the service.
        QTRY_COMPARE(e.h.navigator->pageCount(), 1);
        QCOMPARE(e.saves().size(), 1);
    }

    void closingThePageWhileSavingShowsNothingButTheSaveLandsInTheState()
    {
        Editor e;
        // The delay leaves time to press the back button before the answer arrives.
        e.h.fixture.service().on("POST", u"/profile/characters"_s, [](const FakeRequest& request) {
            Json record = request.json();
            record["id"] = 12;
            return FakeResponse::json(Json{{"data", record}}).withHeadDelay(150);
        });
        e.fillBasics();
        e.drafts().at(0)->setPlainText(u"设定"_s);
        // Watches for the deletion; `e.page` itself would keep its old value.
        QPointer<CharacterCreateProfessionalPage> page(e.page);
        e.pressSave();
        QTest::mouseClick(e.page->findChild<QAbstractButton*>(u"editor-back"_s), Qt::LeftButton);
        QTRY_VERIFY(!page);
        // The page is already gone, so the save has to finish without it and put the new character
        // into the shared state.
        QTRY_VERIFY(!e.h.fixture.state().myCharacters.isEmpty());
        QCOMPARE(e.h.fixture.state().myCharacters.first().id, 12);
        QTest::qWait(50);
        // Neither the opener's callback nor the success message may follow once the user has left
        // the page.
        QVERIFY(e.results.isEmpty());
        QVERIFY(!e.h.messages.contains(u"角色已创建"_s));
    }

    void longNamesAreCutAtTheirLimit()
    {
        Editor e;
        e.name()->setText(QString(100, u'名'));
        QCOMPARE(e.name()->text(), QString(80, u'名'));
        // A pasted emoji that straddles the limit is dropped whole.
        const QString emoji = QString::fromUtf8("😀");
        // The emoji takes two UTF-16 units, so 119 + 2 = 121 exceeds the limit of 120. A plain cut
        // at 120 would leave half of it behind as an invalid character; dropping it whole leaves
        // 119.
        e.subtitle()->setText(QString(119, u'a') + emoji);
        QCOMPARE(e.subtitle()->text(), QString(119, u'a'));
    }

    // Switching the theme while the page is open redraws its icons in the new theme: the
    // back arrow, a field's glyph, the add and the remove buttons.
    void iconsFollowALiveThemeSwitch()
    {
        Editor e;
        e.page->goToStep(1);
        // A remove button exists once there is an opening prompt, so one is added first.
        e.page->findChild<QPushButton*>(u"add-opening-prompt"_s)->click();
        // Read anew for each theme, because a QIcon copied earlier would still hold the old
        // drawing. The order must match the list of colours in `expected`, as the two are compared
        // by index.
        const auto icons = [&] {
            return QList<QIcon>{e.page->findChild<QAbstractButton*>(u"editor-back"_s)->icon(),
                                e.name()->actions().value(0)->icon(),
                                e.page->findChild<QPushButton*>(u"add-opening-prompt"_s)->icon(),
                                e.page->findChild<QPushButton*>(u"remove-draft"_s)->icon()};
        };
        const auto expected = [](const AppTheme& t) {
            // The back arrow uses the palette's text colour if the theme sets one and `onSurface`
            // if it does not.
            return QList<QColor>{t.palette.text.isValid() ? t.palette.text : t.scheme.onSurface,
                                 t.scheme.onSurfaceVariant, t.scheme.primary, t.scheme.onSurfaceVariant};
        };
        // Two switches in a row, so an icon that was redrawn just the first time would also be
        // noticed.
        for (const AppTheme& theme : {AppTheme::dark(), AppTheme::pink()}) {
            theme.applyTo(&e.h.window);
            QCoreApplication::processEvents();
            const QList<QIcon> shown = icons();
            const QList<QColor> wanted = expected(theme);
            for (qsizetype i = 0; i < shown.size(); ++i)
                QVERIFY2(sameInk(inkOf(shown[i]), wanted[i]),
                         qPrintable(u"icon %1: %2 instead of %3"_s.arg(i).arg(inkOf(shown[i]).name(), wanted[i].name())));
        }
        // The themes really differ where it is checked.
        QVERIFY(!sameInk(AppTheme::dark().scheme.primary, AppTheme::pink().scheme.primary));
        // If both themes used the same colours, icons that ignored the second switch would pass
        // unnoticed.
        QVERIFY(!sameInk(AppTheme::dark().scheme.onSurfaceVariant, AppTheme::pink().scheme.onSurfaceVariant));
    }

    // The page stands over the account's device background and follows its changes; a
    // page opened afterwards starts with it.
    void theDeviceBackgroundShowsBehindThePage()
    {
        Editor e;
        AppState& state = e.h.fixture.state();
        // Takes the page as an argument because two pages are looked at in this test.
        const auto layer = [](QWidget* page) { return page->findChild<PageBackdrop*>()->backgroundLayer(); };
        QCOMPARE(layer(e.page)->shown(), LocalBackgroundLayer::Shown::fallback);
        // Goes through the state as a real change of the setting would, so the open page has to
        // learn of it by itself.
        runTask(state.saveLocalBackgroundSettings(
            LocalBackgroundSettings::defaultValue().copyWith({.mode = u"color"_s, .color = u"#203040"_s})));
        QTRY_COMPARE(layer(e.page)->shown(), LocalBackgroundLayer::Shown::color);
        QCOMPARE(layer(e.page)->color(), QColor(u"#203040"_s));
        QWidget* again = AppPages::standard().professionalEditor(*e.h.context, std::nullopt, [](const Character&) {});
        e.h.navigator->push(again);
        // No waiting here, unlike above: a new page must show the colour from the start instead of
        // catching up later.
        QCOMPARE(layer(again)->shown(), LocalBackgroundLayer::Shown::color);
        QCOMPARE(layer(again)->color(), QColor(u"#203040"_s));
        runTask(state.saveLocalBackgroundSettings(LocalBackgroundSettings::defaultValue()));
        // The second page follows later changes too; going back to the default settings returns it
        // to the fallback layer.
        QTRY_COMPARE(layer(again)->shown(), LocalBackgroundLayer::Shown::fallback);
    }
};

// Supplies `main()` with a QApplication, which widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestCharacterCreateProfessionalPage)
#include "test_character_create_professional_page.moc"
