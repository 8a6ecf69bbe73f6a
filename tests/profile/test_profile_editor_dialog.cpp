// The profile editor dialog and the avatar views offscreen against the fake service:
// what opens it, uploaded and preset avatars, the values saved and the failures.

#include "editor_rig.h"
#include "support/task_runner.h"

#include "app/navigator.h"
#include "async/spawn.h"
#include "screens/profile/profile_editor_dialog.h"
#include "state/app_state.h"
#include "widgets/form_widgets.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// A user with a stored profile, a scripted file picker and a directory for the files it hands out.
// The routes read saveFails and uploadUrl when a request arrives, so tests can change them at any
// time before the click that matters.
struct Editor {
    ScreenHarness h;
    std::shared_ptr<ScriptedPicker> picker = std::make_shared<ScriptedPicker>();
    QTemporaryDir dir;
    QWidget* caller = nullptr;
    bool saveFails = false;
    QString uploadUrl = u"https://cdn.test/avatars/a.png"_s;

    // Routes are registered before signing in, because signing in loads the profile and the option
    // lists. With signIn false the state holds no profile.
    Editor(bool signIn = true)
    {
        // The context and the test share the picker, so setting its answer decides which file the
        // next upload click receives.
        h.context->filePicker = picker;
        StateFixture& f = h.fixture;
        f.serveBootstrapRoutes();
        // Two genders, no orientations and one section with options: enough for the editor to open
        // without asking again, while the empty orientation list exercises the built-in fallback.
        f.service().on("GET", u"/meta/register-flow"_s,
                       FakeResponse::json({{"data",
                                            {{"gender_options", Json::array({"男生", "女生"})},
                                             {"orientation_options", Json::array()},
                                             {"sections", Json::array({{{"key", "community_categories"},
                                                                        {"options", Json::array({"恋爱"})}}})}}}}));
        // The gender lies outside the offered options, and the avatar has a preset and an inline
        // picture but no address. Tests rely on these starting values, for instance when a refused
        // save has to bring back the name and the age of 20.
        ProfileSummary summary;
        summary.displayName = u"星野"_s;
        summary.age = 20;
        summary.gender = u"外星人"_s;
        summary.avatarPreset = u"rose-gold"_s;
        summary.avatarBase64 = u"aGVsbG8="_s;
        f.service().on("GET", u"/profile"_s, FakeResponse::json({{"data", summary.toJson()}}));
        // A successful save echoes the body, so the state afterwards holds what the dialog sent. A
        // refused one answers 409 with a message that the dialog is expected to show.
        f.service().on("POST", u"/profile"_s, [this](const FakeRequest& request) {
            if (saveFails)
                return FakeResponse::json({{"message", "昵称已被占用"}}, 409);
            return FakeResponse::json({{"data", request.json()}});
        });
        f.service().on("POST", u"/uploads/images"_s, [this](const FakeRequest&) {
            return FakeResponse::json({{"data", {{"url", uploadUrl.toStdString()}}}});
        });
        if (signIn)
            f.signIn(7);
        caller = h.show(new QWidget);
    }
    AppState& state() { return h.fixture.state(); }
    // Starts the task and returns at once. The dialog appears later, so tests wait for dialog()
    // before they look for its fields.
    void open() { spawnDetached(showProfileEditorDialog(caller), "open the editor"); }
    // Null while no dialog is open, which is also how tests see that it has closed.
    QWidget* dialog() { return h.navigator->topDialog() ? h.navigator->topDialog()->content() : nullptr; }
    // Gives null without a dialog or without a child of that name and type. Most lookups are for
    // push buttons, hence the default type.
    template <typename T = QPushButton>
    T* find(const QString& name)
    {
        return dialog() ? dialog()->findChild<T*>(name) : nullptr;
    }
    ProfileAvatarPreview* preview() { return find<ProfileAvatarPreview>(u"editor-avatar"_s); }
    void save()
    {
        find(u"editor-save"_s)->click();
    }
    // Takes the latest request to the path whatever its method, so it is meant for right after a
    // save; the list must not be empty.
    Json lastSaved() { return h.fixture.service().requestsTo(u"/profile"_s).last().json(); }
    // Loading and saving the profile use the same path, so only the POST requests count as saves.
    int saves()
    {
        int n = 0;
        for (const FakeRequest& request : h.fixture.service().requestsTo(u"/profile"_s))
            n += request.method == "POST";
        return n;
    }
};

} // namespace

class TestProfileEditorDialog : public QObject {
    Q_OBJECT

private slots:
    void avatarRules()
    {
        // The icon takes 0.46 of the avatar's size, held between 30 and 48: 50 would give 23 and
        // is raised to 30, 120 would give 55.2 and is cut to 48, and 82 gives 37.72 unchanged.
        QCOMPARE(avatarIconSize(50), 30.0);
        QCOMPARE(avatarIconSize(120), 48.0);
        QCOMPARE(avatarIconSize(82), 82 * 0.46);
        // With no presets passed in, the built-in ones are searched, and an unknown key ends at
        // "soft-pink".
        QCOMPARE(avatarPresetFor(u"nope"_s, {}).key, u"soft-pink"_s);
        QCOMPARE(avatarPresetFor(u"sunset"_s, {}).key, u"sunset"_s);
        // Light gradients take the dark ink, which depends on the theme's brightness.
        const AvatarPresetOption pale = avatarPresetFor(u"soft-pink"_s, {});
        QCOMPARE(avatarIconColor(AppTheme::pink(), pale), QColor(0x5D, 0x33, 0x47));
        QCOMPARE(avatarIconColor(AppTheme::dark(), pale), QColor(0x21, 0x14, 0x1C));
        // A copy of the pale preset with other colours, so the gradient alone accounts for the
        // light ink.
        AvatarPresetOption deep = pale;
        deep.colors = {qRgb(0x20, 0x10, 0x40), qRgb(0x40, 0x20, 0x60)};
        QCOMPARE(avatarIconColor(AppTheme::pink(), deep), QColor(0xFD, 0xF2, 0xF8));
    }

    void avatarPrefersUploadThenInlineThenPreset()
    {
        ProfileAvatarPreview preview(82);
        // All three sources are given first and then taken away one by one. An address of spaces
        // counts as none, and with no picture left an unknown preset key falls back to
        // "soft-pink".
        preview.apply(u"sunset"_s, u"https://cdn.test/a.png"_s, u"aGVsbG8="_s, {});
        QCOMPARE(preview.shown(), ProfileAvatarPreview::Shown::url);
        preview.apply(u"sunset"_s, u"  "_s, u"aGVsbG8="_s, {});
        QCOMPARE(preview.shown(), ProfileAvatarPreview::Shown::base64);
        preview.apply(u"missing"_s, u""_s, u""_s, {});
        QCOMPARE(preview.shown(), ProfileAvatarPreview::Shown::preset);
        QCOMPARE(preview.preset().key, u"soft-pink"_s);
    }

    void nothingOpensWithoutAProfile()
    {
        Editor e(false);
        QVERIFY(!e.state().profileSummary);
        e.open();
        // Nothing signals that a dialog did not open, so the test allows some time before it
        // checks.
        QTest::qWait(100);
        QVERIFY(!e.dialog());
    }

    void emptyOptionListsAreFetchedAgainFirst()
    {
        Editor e;
        // The state gets one gender while the service offers two, so the number of chips tells
        // which of the two lists the dialog was built from.
        RegisterFlowConfig config = RegisterFlowConfig::defaultValue();
        config.genderOptions = {u"男生"_s};
        e.state().registerFlowConfig = config; // sections without options
        // Signing in may already have fetched the options, so the check is for exactly one request
        // more than before.
        const qsizetype before = e.h.fixture.service().requestsTo(u"/meta/register-flow"_s).size();
        e.open();
        QTRY_VERIFY(e.dialog());
        QCOMPARE(e.h.fixture.service().requestsTo(u"/meta/register-flow"_s).size(), before + 1);
        // The refreshed genders are offered; the profile's own gender is none of them.
        auto* gender = e.find<ChoiceGroup>(u"editor-gender"_s);
        QCOMPARE(gender->chips().size(), 2);
        for (QPushButton* chip : gender->chips())
            QVERIFY(!chip->isChecked());
        // Orientations fall back to the built-in four.
        QCOMPARE(e.find<ExpandableChoiceGroup>(u"editor-orientation"_s)->group()->chips().size(), 4);
    }

    void uploadThenPresetThenSave()
    {
        Editor e;
        e.open();
        QTRY_VERIFY(e.dialog());
        // The stored profile has an inline picture and no address, so the inline one is what shows
        // at first.
        QCOMPARE(e.preview()->shown(), ProfileAvatarPreview::Shown::base64);
        QVERIFY(e.find(u"remove-avatar"_s)->isEnabled());

        // Not a picture: refused before any upload.
        e.picker->answer = writeFile(e.dir, u"notes.png"_s, QByteArray("just text"));
        // The file is named .png but holds plain text, so the refusal has to come from reading the
        // content and not from the extension.
        e.find(u"upload-avatar"_s)->click();
        QTRY_COMPARE(e.h.lastMessage(), u"所选文件不是可读取的图片，请换一张"_s);
        QVERIFY(e.h.fixture.service().requestsTo(u"/uploads/images"_s).isEmpty());

        // A real picture this time. The preview moves from the inline picture to the address the
        // service answered with.
        e.picker->answer = writeFile(e.dir, u"me.png"_s, pngBytes(Qt::red));
        e.find(u"upload-avatar"_s)->click();
        QTRY_COMPARE(e.preview()->shown(), ProfileAvatarPreview::Shown::url);
        QCOMPARE(e.preview()->resolvedUrl(), e.uploadUrl);
        const FakeRequest upload = e.h.fixture.service().requestsTo(u"/uploads/images"_s).last();
        // The upload is a multipart form; besides the picture it must carry a "directory" field
        // with the value "avatars".
        bool avatars = false;
        for (const FakePart& part : upload.parts)
            avatars |= part.name == "directory" && part.body == "avatars";
        QVERIFY(avatars);

        // A preset clears the upload; the preset shows.
        e.find<QAbstractButton>(u"preset-mint-cream"_s)->click();
        QCOMPARE(e.preview()->shown(), ProfileAvatarPreview::Shown::preset);
        QCOMPARE(e.preview()->preset().key, u"mint-cream"_s);
        // Choosing a preset drops the uploaded address and the inline picture alike, so there is
        // nothing left to remove.
        QVERIFY(!e.find(u"remove-avatar"_s)->isEnabled());

        // Three edge cases in one save: a blank nickname keeps the stored name, " -3 " is trimmed
        // and read as a number without a range check, and the bio loses its outer spaces.
        e.find<QLineEdit>(u"editor-nickname"_s)->setText(u"   "_s);
        e.find<QLineEdit>(u"editor-age"_s)->setText(u" -3 "_s);
        e.find<QPlainTextEdit>(u"editor-bio"_s)->setPlainText(u"  海边长大。 "_s);
        // The profile's gender outside the options is kept unless a chip is tapped.
        e.save();
        QTRY_COMPARE(e.h.lastMessage(), u"个人资料已更新"_s);
        QVERIFY(!e.dialog());
        const Json saved = e.lastSaved();
        QCOMPARE(saved.value("display_name", ""), std::string("星野"));
        QCOMPARE(saved.value("age", 0), -3);
        QCOMPARE(saved.value("bio", ""), std::string("海边长大。"));
        QCOMPARE(saved.value("gender", ""), std::string("外星人"));
        QCOMPARE(saved.value("avatar_preset", ""), std::string("mint-cream"));
        // The fallback "x" separates a missing key from an empty one: both picture fields must be
        // sent, and sent empty, so that the service clears them.
        QCOMPARE(saved.value("avatar_url", "x"), std::string(""));
        QCOMPARE(saved.value("avatar_base64", "x"), std::string(""));
        QCOMPARE(e.state().profileSummary->avatarPreset, u"mint-cream"_s);
    }

    void closingTheDialogAbortsItsUpload()
    {
        Editor e;
        auto held = std::make_shared<FakeGate>();
        // Replaces the upload route of the rig with one whose reply waits for the gate.
        e.h.fixture.service().on("POST", u"/uploads/images"_s,
                                 FakeResponse::json({{"data", {{"url", "https://cdn.test/late.png"}}}}).heldBy(held));
        e.open();
        QTRY_VERIFY(e.dialog());
        e.picker->answer = writeFile(e.dir, u"me.png"_s, pngBytes(Qt::red));
        e.find(u"upload-avatar"_s)->click();
        // The request has to reach the service before the dialog is cancelled, otherwise there
        // would be nothing to abandon.
        QTRY_COMPARE(e.h.fixture.service().requestsTo(u"/uploads/images"_s).size(), 1);
        e.find(u"editor-cancel"_s)->click();
        QTRY_VERIFY(!e.dialog());
        QTRY_COMPARE(e.h.fixture.service().abandonedRequests().size(), 1);
        QCOMPARE(e.h.fixture.service().abandonedRequests()[0].path, u"/uploads/images"_s);
        // The late reply is now free to arrive. It must cause neither a save nor a message.
        held->open();
        QTest::qWait(50);
        for (const FakeRequest& request : e.h.fixture.service().requestsTo(u"/profile"_s))
            QVERIFY(request.method != "POST");
        QVERIFY(e.h.messages.isEmpty());
    }

    void choicesAndClearing()
    {
        Editor e;
        e.open();
        QTRY_VERIFY(e.dialog());
        // "移除上传图" clears both pictures and keeps the preset.
        e.find(u"remove-avatar"_s)->click();
        QCOMPARE(e.preview()->shown(), ProfileAvatarPreview::Shown::preset);
        QCOMPARE(e.preview()->preset().key, u"rose-gold"_s);
        auto* gender = e.find<ChoiceGroup>(u"editor-gender"_s);
        gender->chip(u"女生"_s)->click();
        QVERIFY(gender->chip(u"女生"_s)->isChecked());
        // A second tap on the chosen chip takes the choice back. The gender is then saved as
        // empty, unlike an untouched group, which keeps the stored value.
        gender->chip(u"女生"_s)->click();
        QVERIFY(!gender->chip(u"女生"_s)->isChecked());
        auto* orientation = e.find<ExpandableChoiceGroup>(u"editor-orientation"_s);
        QCOMPARE(orientation->section()->subtitle()->text(), u"点击展开后可选填"_s);
        // The section starts folded, and its chips are used only after the header has opened it.
        // The subtitle then names the choice.
        orientation->section()->header()->click();
        QVERIFY(orientation->section()->isExpanded());
        orientation->group()->chip(u"双性恋"_s)->click();
        QCOMPARE(orientation->section()->subtitle()->text(), u"已选择：双性恋"_s);
        // Text that is no number leaves the age unset: the save carries neither 0 nor the earlier
        // 20.
        e.find<QLineEdit>(u"editor-age"_s)->setText(u"abc"_s);
        e.save();
        QTRY_COMPARE(e.h.lastMessage(), u"个人资料已更新"_s);
        const Json saved = e.lastSaved();
        QCOMPARE(saved.value("gender", "x"), std::string(""));
        QCOMPARE(saved.value("orientation", ""), std::string("双性恋"));
        QVERIFY(!saved.contains("age") || saved["age"].is_null());
        // Removing the picture has to reach the service as an empty string, while the preset goes
        // along unchanged.
        QCOMPARE(saved.value("avatar_base64", "x"), std::string(""));
        QCOMPARE(saved.value("avatar_preset", ""), std::string("rose-gold"));
    }

    void cancelAndFailure()
    {
        Editor e;
        e.open();
        QTRY_VERIFY(e.dialog());
        e.find(u"editor-cancel"_s)->click();
        QTRY_VERIFY(!e.dialog());
        // Gives a save that should not have been sent time to arrive before the count.
        QTest::qWait(50);
        QCOMPARE(e.saves(), 0);

        // The same rig is used again: the route reads the flag at the moment of the save, and the
        // dialog is opened a second time.
        e.saveFails = true;
        e.open();
        QTRY_VERIFY(e.dialog());
        e.find<QLineEdit>(u"editor-nickname"_s)->setText(u" 新名字 "_s);
        e.save();
        QTRY_COMPARE(e.h.lastMessage(), u"个人资料保存失败：Exception: 昵称已被占用"_s);
        // The service kept the old name: the local edit is taken back.
        QCOMPARE(e.state().profileSummary->displayName, u"星野"_s);
        // The age was sent along with the new name, so it too has to be back at the stored value.
        QCOMPARE(e.state().profileSummary->age, std::optional<qint64>(20));
    }
};

QTEST_MAIN(TestProfileEditorDialog)
#include "test_profile_editor_dialog.moc"
