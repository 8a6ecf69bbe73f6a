// The simple character editor offscreen against the fake service: the template
// description, the fixed fields of the saved record, the preset merge, the cover upload
// and its failures, and the two layouts.

#include "editor_rig.h"
#include "support/task_runner.h"
#include "support/widget_lookup.h"

#include "app/app_pages.h"
#include "widgets/form_widgets.h"
#include "screens/profile/character_create_simple_page.h"
#include "screens/profile/character_editor_parts.h"
#include "state/app_state.h"
#include "widgets/panels.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <cmath>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// Opens the page on a harness whose service and file picker give scripted answers, then drives it
// as a user would, through widgets found by object name and through mouse clicks. Tests change the
// scripted answers, act on the page, wait for the result and read back the recorded requests. Each
// test builds its own Editor, so neither requests nor state carry over.
struct Editor {
    // Times the opener heard of a save. Declared first: it must outlive the harness,
    // whose teardown runs the event loop while a save may still be finishing.
    int created = 0;
    ScreenHarness h;
    std::shared_ptr<ScriptedPicker> picker = std::make_shared<ScriptedPicker>();
    QTemporaryDir dir;
    // Set by the constructor. A successful save takes the page off the navigator, so tests stop
    // using this pointer once created has counted up.
    CharacterCreateSimplePage* page = nullptr;

    // The picker and the save answers are in place before the page is built, so nothing it asks
    // for meets an unprepared service. Passing nullopt as uploadUrl makes the upload answer carry
    // no address.
    explicit Editor(int width = 1000, std::optional<QString> uploadUrl = u"https://cdn.test/covers/s.png"_s) : h(width)
    {
        h.context->filePicker = picker;
        serveSaves(h.fixture.service(), uploadUrl);
        // A plain bottom page, so the navigator has something to return to: the page count falls
        // to 1 when a save closes the editor.
        h.show(new QWidget);
        // Built as the home page and the profile centre build it.
        QWidget* built = AppPages::standard().simpleEditor(*h.context, [this] { ++created; });
        // The factory returns a plain QWidget pointer. The cast gives null if it ever builds
        // another type, and the next line would then crash.
        page = qobject_cast<CharacterCreateSimplePage*>(built);
        // Replaces the page's own choice with a fixed one, so the saved gradient can be predicted:
        // with five gradients the index is 5 - 2 = 3.
        page->setGradientChooser([](int count) { return count - 2; });
        h.navigator->push(built);
        QCoreApplication::processEvents();
    }

    QLineEdit* name() const { return page->findChild<QLineEdit*>(u"name"_s); }
    QPlainTextEdit* description() const { return page->findChild<QPlainTextEdit*>(u"description"_s); }
    BusyButton* create() const { return page->findChild<BusyButton*>(u"create"_s); }
    // Null while the page has built no group of that name, which the preset test uses to see that
    // there are no presets yet.
    editor::ChipGroup* chips(const QString& name) const { return page->findChild<editor::ChipGroup*>(name); }
    // The group must already exist. A label that matches no chip clicks nothing and reports
    // nothing, so a misspelt label only shows up in a later check.
    void tapChip(const QString& group, const QString& label)
    {
        for (QPushButton* chip : chips(group)->chips())
            if (chip->text() == label)
                QTest::mouseClick(chip, Qt::LeftButton);
    }
    // The answer is set before the click, because the click is what asks the picker. The cover
    // arrives later, so callers wait for hasPickedCover(). The double suffix in the file name lets
    // the upload test see that the name is passed on whole.
    void pick(const QByteArray& bytes)
    {
        picker->answer = writeFile(dir, u"cover.webp.png"_s, bytes);
        QTest::mouseClick(page->findChild<QAbstractButton*>(u"cover-box"_s), Qt::LeftButton, {}, QPoint(100, 100));
    }
    // Holds what has been sent so far, so wait for an entry before calling first() on it.
    QList<FakeRequest> saves() { return h.fixture.service().requestsTo(u"/profile/characters"_s); }
};

} // namespace

class TestCharacterCreateSimplePage : public QObject {
    Q_OBJECT
private slots:
    // Covers the smallest possible save: only the name is typed, and every other value must come
    // from the template or from the page's fixed fields.
    void aNameAloneSavesTheTemplateWithTheFixedFields()
    {
        Editor e;
        QCOMPARE(e.description()->toPlainText(), u"姓名:\n年龄:\n设定:\n风格:\n其他:"_s);
        QVERIFY(!e.create()->isEnabled());
        e.name()->setText(u"  猫猫  "_s);
        QVERIFY(e.create()->isEnabled());
        QTest::mouseClick(e.create(), Qt::LeftButton);
        // Checked straight after the click, before any waiting, so the page must mark itself as
        // saving at once and not when the answer comes.
        QVERIFY(e.page->isSaving());
        QTRY_COMPARE(e.created, 1);

        const Json body = e.saves().first().json();
        // The template has 19 UTF-16 units, below the 30 that subtitleFromDescription keeps whole,
        // so subtitle and description are expected to be equal.
        const QString description = u"姓名:\n年龄:\n设定:\n风格:\n其他:"_s;
        QCOMPARE(text(body, "creation_mode"), u"simple"_s);
        QCOMPARE(text(body, "name"), u"猫猫"_s);
        QCOMPARE(text(body, "description"), description);
        QCOMPARE(text(body, "subtitle"), description);
        QCOMPARE(text(body, "opening_text"), QString());
        QCOMPARE(text(body, "category"), u"综合"_s);
        QCOMPARE(texts(body, "categories"), QStringList{u"综合"_s});
        QCOMPARE(texts(body, "tags"), QStringList{});
        QCOMPARE(texts(body, "display_areas"), QStringList{});
        // Index 3 comes from the chooser set in Editor: count - 2 with five gradients.
        QCOMPARE(texts(body, "cover_gradient"), CharacterCreateSimplePage::simpleCoverGradients().at(3));
        QCOMPARE(text(body, "cover_image_url"), QString());
        QCOMPARE(body.at("ai_max_tokens").get<int>(), 1024);
        QCOMPARE(body.at("ai_humanized_reply_enabled").get<bool>(), true);
        QCOMPARE(body.at("real_time_enabled").get<bool>(), false);
        // QCOMPARE compares doubles with a small tolerance, so 0.8 need not survive the JSON round
        // trip bit for bit.
        QCOMPARE(body.at("ai_temperature").get<double>(), 0.8);
        QCOMPARE(body.at("ai_max_input_messages").get<int>(), 10);
        QCOMPARE(body.at("community_blur_enabled").get<bool>(), false);
        // The key must be present with an explicit null; at() does not accept a missing key.
        QVERIFY(body.at("age").is_null());
        const Json messages = body.at("prompt_messages");
        QCOMPARE(int(messages.size()), 1);
        QCOMPARE(text(messages.at(0), "role"), u"system"_s);
        QCOMPARE(text(messages.at(0), "content"), description);
        QVERIFY(e.h.fixture.service().requestsTo(u"/uploads/images"_s).isEmpty());
        QCOMPARE(e.h.lastMessage(), u"角色已创建"_s);
        // Waits again, because the opener may hear of the save before the page has left the
        // navigator.
        QTRY_COMPARE(e.h.navigator->pageCount(), 1);
        QCOMPARE(e.h.fixture.state().myCharacters.first().id, 77);
    }

    // The name is filled in first, so the description alone decides whether the button is enabled.
    // Spaces and line breaks count as blank.
    void aBlankDescriptionDisablesCreating()
    {
        Editor e;
        e.name()->setText(u"猫猫"_s);
        e.description()->setPlainText(u" \n  "_s);
        QVERIFY(!e.create()->isEnabled());
        e.description()->setPlainText(u"x"_s);
        QVERIFY(e.create()->isEnabled());
    }

    // Presets may change only the system prompt. The description field must keep the user's own
    // text, trimmed.
    void presetsAreMergedIntoThePromptOnly()
    {
        Editor e;
        // Overrides Editor's chooser, so this save must carry gradient 0 instead of 3.
        e.page->setGradientChooser([](int) { return 0; });
        // The page's own load finds none; presets loaded later appear at once.
        QTRY_COMPARE(e.h.fixture.service().requestsTo(u"/meta/prompt-presets"_s).size(), 1);
        QVERIFY(!e.chips(u"single-presets"_s));
        // Served only after the page's own request has been seen, otherwise that first load could
        // already find these presets and the check for no chips would fail. The first preset is
        // marked prepend; the second leaves that argument out.
        servePresets(e.h.fixture.service(),
                     Json::array({presetJson(1, u"温柔"_s, u"语气温柔"_s, u"single"_s, u"prepend"_s),
                                  presetJson(2, u"细节"_s, u"多写细节"_s, u"multi"_s)}));
        runTask(e.h.fixture.state().loadPromptPresets());
        QVERIFY(e.chips(u"single-presets"_s));
        e.tapChip(u"single-presets"_s, u"温柔"_s);
        e.tapChip(u"multi-presets"_s, u"细节"_s);
        e.name()->setText(u"猫猫"_s);
        e.description()->setPlainText(u"  一只猫  "_s);
        QTest::mouseClick(e.create(), Qt::LeftButton);
        QTRY_COMPARE(e.saves().size(), 1);
        const Json body = e.saves().first().json();
        QCOMPARE(text(body, "description"), u"一只猫"_s);
        // The prepended preset comes first, then the trimmed description, then the other preset,
        // each parted by a blank line.
        QCOMPARE(text(body.at("prompt_messages").at(0), "content"), u"语气温柔\n\n一只猫\n\n多写细节"_s);
        QCOMPARE(texts(body, "cover_gradient"), CharacterCreateSimplePage::simpleCoverGradients().at(0));
    }

    // The cards write the name in white over the cover gradient: every gradient a save
    // may draw keeps a contrast of at least 4.5:1 with white along its whole length.
    void everyCoverGradientKeepsWhiteTextReadable()
    {
        // Turns an sRGB channel from 0 to 1 into linear light, as the WCAG contrast formula needs:
        // a straight line near black, a power curve above it.
        const auto linear = [](double channel) {
            return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
        };
        // White has luminance 1, hence the numerator 1 + 0.05. Black gives 1.05 / 0.05 = 21 and
        // white itself gives 1. A ratio of 4.5 allows a luminance of at most about 0.183.
        const auto contrastWithWhite = [&](const QColor& c) {
            const double luminance =
                0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
            return 1.05 / (luminance + 0.05);
        };
        const QList<QStringList> gradients = CharacterCreateSimplePage::simpleCoverGradients();
        // Fixes the number of gradients, which the index 3 expected in the first test also depends
        // on.
        QCOMPARE(gradients.size(), 5);
        for (const QStringList& pair : gradients) {
            const QList<QColor> colours = editor::coverGradientColors(pair);
            // Samples 21 points from t = 0 to t = 1 in steps of 0.05, both end colours included.
            // The channels are mixed as stored and made linear only inside the contrast formula.
            for (int step = 0; step <= 20; ++step) {
                const double t = step / 20.0;
                const QColor mixed = QColor::fromRgbF(colours[0].redF() + (colours[1].redF() - colours[0].redF()) * t,
                                                      colours[0].greenF() + (colours[1].greenF() - colours[0].greenF()) * t,
                                                      colours[0].blueF() + (colours[1].blueF() - colours[0].blueF()) * t);
                QVERIFY2(contrastWithWhite(mixed) >= 4.5, qPrintable(pair.join(u' ') + u" at "_s + QString::number(t)));
            }
        }
    }

    void aCancelledPickLeavesTheCoverPickable()
    {
        Editor e;
        // An empty optional stands for a picker closed without a choice.
        e.picker->answer = std::nullopt;
        QTest::mouseClick(e.page->findChild<QAbstractButton*>(u"cover-box"_s), Qt::LeftButton, {}, QPoint(100, 100));
        // A fixed wait, because nothing is expected to change: a QTRY check for no cover would
        // pass at once, before a late result could arrive.
        QTest::qWait(50);
        QVERIFY(!e.page->hasPickedCover());
        e.pick(pngBytes(Qt::green));
        QTRY_VERIFY(e.page->hasPickedCover());
    }

    // The save body must contain the address from the upload's answer, so the upload has to finish
    // before the save is sent.
    void aPickedCoverIsUploadedFirst()
    {
        Editor e;
        const QByteArray png = pngBytes(Qt::green);
        e.pick(png);
        QTRY_VERIFY(e.page->hasPickedCover());
        QCOMPARE(e.page->findChild<QLabel*>(u"cover-caption"_s)->text(), u"点击更换封面"_s);
        QCOMPARE(e.page->findChild<editor::StableCoverImage*>(u"cover-preview"_s)->shown(),
                 editor::StableCoverImage::Shown::picked);
        e.name()->setText(u"猫猫"_s);
        QTest::mouseClick(e.page->findChild<editor::ToggleSwitch*>(u"real-time"_s), Qt::LeftButton);
        QTest::mouseClick(e.create(), Qt::LeftButton);
        QTRY_COMPARE(e.saves().size(), 1);
        const FakeRequest upload = e.h.fixture.service().requestsTo(u"/uploads/images"_s).first();
        // The file is the last part of the upload, and its bytes must equal the picked ones, so
        // the cover is not encoded again on the way.
        QCOMPARE(upload.parts.last().body, png);
        QCOMPARE(upload.parts.last().fileName.value_or(QByteArray()), QByteArray("cover.webp.png"));
        const Json body = e.saves().first().json();
        QCOMPARE(text(body, "cover_image_url"), u"https://cdn.test/covers/s.png"_s);
        QCOMPARE(body.at("real_time_enabled").get<bool>(), true);
    }

    // When the upload's answer has no address, no save may be sent, and the page keeps its input
    // so the user can try again.
    void anUploadWithoutAddressKeepsThePageAndTheCover()
    {
        Editor e(1000, std::nullopt);
        e.pick(pngBytes(Qt::green));
        QTRY_VERIFY(e.page->hasPickedCover());
        e.name()->setText(u"猫猫"_s);
        QTest::mouseClick(e.create(), Qt::LeftButton);
        QTRY_COMPARE(e.h.lastMessage(), u"封面上传失败，请重试"_s);
        QVERIFY(e.saves().isEmpty());
        QVERIFY(e.page->hasPickedCover());
        QVERIFY(e.create()->isEnabled());
        // Clearing the cover then saves without one.
        QTest::mouseClick(e.page->findChild<QAbstractButton*>(u"cover-clear"_s), Qt::LeftButton);
        // The service still gives no address, so the save below can only succeed if the page no
        // longer tries to upload.
        QVERIFY(!e.page->hasPickedCover());
        QCOMPARE(e.page->findChild<QLabel*>(u"cover-caption"_s)->text(), u"点击上传封面"_s);
        QTest::mouseClick(e.create(), Qt::LeftButton);
        QTRY_COMPARE(e.saves().size(), 1);
    }

    // A message in the answer is shown as it is; an empty body falls back to a general text with
    // the status, here 500.
    void aFailedSaveShowsItsTextAndKeepsEverything_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("message field") << QByteArray(R"({"message":"名字太长"})") << u"名字太长"_s;
        QTest::newRow("empty answer") << QByteArray() << u"API request failed (500)"_s;
    }
    void aFailedSaveShowsItsTextAndKeepsEverything()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        Editor e;
        // Has to follow the construction of Editor, which sets up the successful answer for the
        // same path.
        e.h.fixture.service().on("POST", u"/profile/characters"_s, FakeResponse::raw(body, "application/json", 500));
        e.name()->setText(u"猫猫"_s);
        QTest::mouseClick(e.create(), Qt::LeftButton);
        QTRY_COMPARE(e.h.lastMessage(), message);
        QVERIFY(!e.page->isSaving());
        QVERIFY(e.create()->isEnabled());
        QCOMPARE(e.name()->text(), u"猫猫"_s);
        QCOMPARE(e.h.navigator->topPage(), e.page);
    }

    // Checks both sides of the limit on one page: 719 is still narrow with a 220 cover box, 720 is
    // wide with 280. The switch must therefore work on a page that is already open.
    void layoutSwitchesAt720()
    {
        Editor e(719);
        QVERIFY(!e.page->isWideLayout());
        QCOMPARE(e.page->findChild<QWidget*>(u"cover-box"_s)->width(), 220);
        e.h.resize(720);
        QVERIFY(e.page->isWideLayout());
        QCOMPARE(e.page->findChild<QWidget*>(u"cover-box"_s)->width(), 280);
        // Wide: the cover sits left of the form.
        QWidget* cover = e.page->findChild<QWidget*>(u"cover-box"_s);
        QWidget* form = e.page->findChild<QWidget*>(u"full-width-form"_s);
        // Both positions are mapped to the page, since x() alone is relative to each widget's own
        // parent. The form must start right of the cover's right edge.
        QTRY_VERIFY(form->mapTo(e.page, QPoint()).x() > cover->mapTo(e.page, QPoint()).x() + cover->width());
    }


    // The page stands over the account's device background and follows its changes; a
    // page opened afterwards starts with it.
    void theDeviceBackgroundShowsBehindThePage()
    {
        Editor e;
        AppState& state = e.h.fixture.state();
        // Looks the layer up anew on each call, so the same check serves the open page and the one
        // pushed later.
        const auto layer = [](QWidget* page) { return page->findChild<PageBackdrop*>()->backgroundLayer(); };
        QCOMPARE(layer(e.page)->shown(), LocalBackgroundLayer::Shown::fallback);
        runTask(state.saveLocalBackgroundSettings(
            LocalBackgroundSettings::defaultValue().copyWith({.mode = u"color"_s, .color = u"#203040"_s})));
        QTRY_COMPARE(layer(e.page)->shown(), LocalBackgroundLayer::Shown::color);
        QCOMPARE(layer(e.page)->color(), QColor(u"#203040"_s));
        QWidget* again = AppPages::standard().simpleEditor(*e.h.context, [] {});
        e.h.navigator->push(again);
        // No waiting here, unlike for the open page: a new page must show the stored colour from
        // the start.
        QCOMPARE(layer(again)->shown(), LocalBackgroundLayer::Shown::color);
        QCOMPARE(layer(again)->color(), QColor(u"#203040"_s));
        runTask(state.saveLocalBackgroundSettings(LocalBackgroundSettings::defaultValue()));
        QTRY_COMPARE(layer(again)->shown(), LocalBackgroundLayer::Shown::fallback);
    }
};

// Supplies main() with a QApplication, which the widgets need.
QTEST_MAIN(TestCharacterCreateSimplePage)
#include "test_character_create_simple_page.moc"
