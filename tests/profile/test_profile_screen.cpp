// The profile tab offscreen against the fake service: its texts, the card's turn driven
// frame by frame, the start-up refresh, the member and non-member cards, the two layouts
// and the pages its tiles open.

#include "support/restyle_check.h"
#include "support/screen_harness.h"
#include "support/task_runner.h"
#include "support/widget_lookup.h"

#include "app/app_pages.h"
#include "app/navigator.h"
#include "screens/profile_center/profile_center_screen.h"
#include "screens/profile/profile_editor_dialog.h"
#include "screens/profile/profile_screen.h"
#include "screens/profile/profile_settings_screen.h"
#include "state/app_state.h"
#include "widgets/panels.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>
#include <numbers>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// Half a turn in radians. The card's angle keeps growing, so odd multiples of pi rest on the back
// and even ones on the front.
constexpr double pi = std::numbers::pi;

// Frames on demand: the test says when each one happens.
class FakeTicker : public FrameTicker {
public:
    // Stores the callback and counts the start; no frame happens by itself. The count lets a test
    // prove that a second tap joined the running ticker and did not restart it.
    void start(std::function<void(qint64)> onFrame) override
    {
        onFrame_ = std::move(onFrame);
        active_ = true;
        ++starts;
    }
    // Leaves the stored callback alone and only clears the flag, so the card may stop the ticker
    // from inside a frame without destroying the function that is running.
    void stop() override { active_ = false; }
    bool isActive() const override { return active_; }
    // One frame at `micros` since start (ignored while stopped).
    void frame(qint64 micros)
    {
        if (active_ && onFrame_)
            onFrame_(micros);
    }
    int starts = 0;

private:
    std::function<void(qint64)> onFrame_;
    bool active_ = false;
};

// A bare flip card with two empty faces and a hand-driven ticker. The owner widget holds the card
// and the card holds the ticker, so both raw pointers are good for as long as the owner lives.
struct Card {
    ProfileFlipCard* card;
    FakeTicker* ticker;
    qint64 now = 0;
    int frames = 0;
    std::unique_ptr<QWidget> owner;

    Card()
    {
        owner = std::make_unique<QWidget>();
        card = new ProfileFlipCard(new QWidget, new QWidget, owner.get());
        auto fake = std::make_unique<FakeTicker>();
        // The pointer is taken before the move, because the unique_ptr is empty afterwards.
        ticker = fake.get();
        card->setTicker(std::move(fake));
        card->resize(300, 200);
    }
    // Starts a turn: the first frame after a start only records its time.
    void tap()
    {
        card->handleManualFlip();
        // The zero-length first frame is sent only while no frame has been counted. A test that
        // starts a second turn resets frames to 0 to get it again.
        if (ticker->isActive() && frames == 0)
            ticker->frame(now);
    }
    // Frames at 60 per second until the card rests (or `limit` frames).
    int runUntilRest(int limit = 2000)
    {
        // Returns the frames of this run, while the member adds them up over several runs. The
        // limit ends the loop for a card that never comes to rest, so a test fails instead of
        // hanging.
        int n = 0;
        while (card->isTurning() && n < limit) {
            // 16667 microseconds is one frame at 60 per second.
            now += 16667;
            ticker->frame(now);
            ++n;
            ++frames;
        }
        return n;
    }
};

// Sets the two routes the tab reads. Call it after the bootstrap routes, which it overrides, and
// before signing in. The numbers are picked for what they turn into: 1234 points appear as they
// are, and 123456 tokens appear as 12.3万.
void serveOverview(StateFixture& f, const Json& centres)
{
    ProfileSummary summary;
    summary.displayName = u"星野"_s;
    summary.points = 1234;
    summary.age = 25;
    summary.gender = u"女生"_s;
    summary.bio = u"喜欢夜晚的海边。"_s;
    summary.usageSummary.totalTokens = 123456;
    summary.usageSummary.userInputChars = 9999;
    f.service().on("GET", u"/profile"_s, FakeResponse::json({{"data", summary.toJson()}}));
    f.service().on("GET", u"/profile/centers"_s, FakeResponse::json({{"data", centres}}));
}

// One centre with a title of its own, so a test can tell the service's "points" centre from a
// built-in one.
Json someCentres()
{
    return Json{{"points", {{"title", "积分中心"}, {"subtitle", "服务端"}, {"items", Json::array()}}}};
}

// The profile tab with records of what its tiles open. Signing in and opening are separate steps,
// so a test can change the state or the routes in between, or open the tab as a guest.
struct Tab {
    ScreenHarness h;
    QStringList openedCentres;
    int activityOpened = 0;
    ProfileScreen* screen = nullptr;

    explicit Tab(int width = 1000) : h(width) {}

    void signIn(const Json& centres = someCentres())
    {
        h.fixture.serveBootstrapRoutes();
        serveOverview(h.fixture, centres);
        h.fixture.signIn(7);
    }
    // Signs in a user whose session names the given membership label.
    void signInWithMembership(const QString& label)
    {
        h.fixture.serveBootstrapRoutes();
        serveOverview(h.fixture, someCentres());
        // The tier itself is blanked so that the label alone names the membership. Login and the
        // later session request both answer with this session, so neither can bring back another
        // label.
        Json session = StateFixture::sessionJson(8);
        session["current_user"]["membership_tier"] = "";
        session["current_user"]["membership_tier_label"] = label;
        h.fixture.service().on("POST", u"/auth/login"_s,
                               FakeResponse::json({{"data", {{"token", "token-8"}, {"session", session}}}}));
        h.fixture.service().on("GET", u"/session"_s, FakeResponse::json({{"data", session}}));
        runTask(h.fixture.state().loginWithPassword(u"user8@example.com"_s, u"secret"_s));
    }
    void open()
    {
        AppPages pages = AppPages::standard();
        // An untouched copy for the wrappers to forward to. They record the call and still build
        // the real page; forwarding to the changed object instead would risk a wrapper calling
        // itself.
        const AppPages standard = pages;
        pages.profileCenter = [this, standard](AppContext& context, const QString& key) {
            openedCentres.append(key);
            return standard.profileCenter(context, key);
        };
        pages.activityCenter = [this, standard](AppContext& context) {
            ++activityOpened;
            return standard.activityCenter(context);
        };
        screen = h.show(new ProfileScreen(*h.context, pages));
    }
    // Counts loads and saves together, since both use this path.
    int profileRequests() { return int(h.fixture.service().requestsTo(u"/profile"_s).size()); }
};

} // namespace

class TestProfileScreen : public QObject {
    Q_OBJECT

private slots:
    // Qt calls metaText once for each row added here.
    void metaText_data()
    {
        QTest::addColumn<std::optional<qint64>>("age");
        QTest::addColumn<QString>("gender");
        QTest::addColumn<QString>("orientation");
        QTest::addColumn<QString>("expected"); // "-" for none
        // An age that is missing, zero or negative is dropped, as is a part that is blank once
        // trimmed. With no part left there is no text at all, not an empty one.
        QTest::newRow("nothing") << std::optional<qint64>(0) << u""_s << u"  "_s << u"-"_s;
        QTest::newRow("no age") << std::optional<qint64>() << u""_s << u""_s << u"-"_s;
        QTest::newRow("age and gender") << std::optional<qint64>(25) << u"女生"_s << u""_s << u"年龄：25 岁  ·  女生"_s;
        QTest::newRow("negative age, trimmed parts")
            << std::optional<qint64>(-3) << u" 男生 "_s << u"双性恋 "_s << u"男生  ·  双性恋"_s;
    }
    void metaText()
    {
        QFETCH(std::optional<qint64>, age);
        QFETCH(QString, gender);
        QFETCH(QString, orientation);
        QFETCH(QString, expected);
        const std::optional<QString> text = profileMetaText(age, gender, orientation);
        // Turns "no text" into the "-" of the table; an empty string would come through as it is
        // and fail the comparison.
        QCOMPARE(text.value_or(u"-"_s), expected);
    }

    void textRules()
    {
        // The label is trimmed before it is compared. Two known labels and an empty one count as
        // no membership; any other text, such as a monthly plan, gets the gold badge.
        QCOMPARE(membershipBadgeTone(u"  未开通 "_s), BadgeTone::normal);
        QCOMPARE(membershipBadgeTone(u"普通用户"_s), BadgeTone::normal);
        QCOMPARE(membershipBadgeTone(u""_s), BadgeTone::normal);
        QCOMPARE(membershipBadgeTone(u"月度会员"_s), BadgeTone::gold);

        // Negative counts become 0 and those below 10000 stay plain. From there the count is
        // divided by 10000 and given one decimal: 123456 becomes 12.3万. The unit is chosen before
        // rounding, so 99,999,999 shows as 10000.0万 and only 100,000,000 moves on to 1.0亿.
        const QList<std::pair<qint64, QString>> counts = {
            {-5, u"0"_s},          {9999, u"9999"_s},           {10000, u"1.0万"_s},
            {123456, u"12.3万"_s}, {99'999'999, u"10000.0万"_s}, {100'000'000, u"1.0亿"_s},
        };
        for (const auto& [count, text] : counts)
            QCOMPARE(formatUsageCount(count), text);

        // The bounds belong to the wider layout: 1240 already has four columns and 860 already has
        // three.
        QCOMPARE(profileTileColumns(1240), 4);
        QCOMPARE(profileTileColumns(1239), 3);
        QCOMPARE(profileTileColumns(860), 3);
        QCOMPARE(profileTileColumns(859), 2);

        // The first centre of a key wins; a missing one is the built-in one, empty.
        const QList<ProfileCenter> centres = {{u"likes"_s, u"甲"_s, u""_s, {{u"a"_s, u"1"_s}}}, {u"likes"_s, u"乙"_s, u""_s, {}}};
        QCOMPARE(resolveProfileCenter(centres, u"likes"_s).title, u"甲"_s);
        const ProfileCenter likes = resolveProfileCenter({}, u"likes"_s);
        QCOMPARE(likes.title, u"点赞记录"_s);
        QCOMPARE(likes.subtitle, u"按用户隔离保存点赞列表。"_s);
        QVERIFY(likes.items.isEmpty());
    }

    void faceShownByAngle()
    {
        // The back shows from a quarter turn up to, but not including, three quarters. Whole turns
        // are taken off first, so pi plus three turns counts as pi, and -0.1 lies just before a
        // full turn, on the front.
        QVERIFY(!ProfileFlipCard::showsBack(0));
        QVERIFY(ProfileFlipCard::showsBack(pi / 2));
        QVERIFY(!ProfileFlipCard::showsBack(3 * pi / 2));
        QVERIFY(ProfileFlipCard::showsBack(pi + 2 * pi * 3));
        QVERIFY(!ProfileFlipCard::showsBack(-0.1));
    }

    void oneTapTurnsHalfAndStops()
    {
        Card c;
        QVERIFY(!c.card->isTurning());
        c.tap();
        QVERIFY(c.card->isTurning());
        // The owner is never shown, so isVisible is false for either face. isHidden tells which
        // face the card itself has put away.
        QVERIFY(!c.card->front()->isVisible() && c.card->back()->isHidden());
        const int frames = c.runUntilRest();
        // About 1.2 s at 60 frames per second.
        QVERIFY2(frames > 55 && frames < 90, qPrintable(QString::number(frames)));
        // The card settles on the half turn itself and not merely near it, then clears its speed
        // and target and stops the ticker.
        QCOMPARE(c.card->angle(), pi);
        QCOMPARE(c.card->velocity(), 0.0);
        QVERIFY(!c.card->settleTarget());
        QVERIFY(!c.ticker->isActive());
        QVERIFY(c.card->showingBack());
        QVERIFY(!c.card->back()->isHidden());
        QVERIFY(c.card->front()->isHidden());

        // Makes tap() send the opening frame again for the second turn.
        c.frames = 0;
        c.tap();
        c.runUntilRest();
        // The angle adds up to a full turn and does not go back to 0. Two starts in all mean one
        // ticker run for each turn.
        QCOMPARE(c.card->angle(), 2 * pi);
        QVERIFY(!c.card->showingBack());
        QVERIFY(!c.card->front()->isHidden());
        QCOMPARE(c.ticker->starts, 2);
    }

    void tapWhileSettlingSpinsOn()
    {
        Card c;
        c.tap();
        // Runs frames until the card has slowed down enough to pick a resting angle, but has not
        // reached it yet.
        while (!c.card->settleTarget()) {
            c.now += 16667;
            c.ticker->frame(c.now);
        }
        const double angle = c.card->angle();
        const double before = c.card->velocity();
        c.card->handleManualFlip();
        QVERIFY(!c.card->settleTarget());
        // A tap adds 8.8 to the current speed and the sum is capped at 34, so at 2 it would become
        // 10.8. The tap also drops the resting angle, and the card goes on from where it is
        // without a jump.
        QCOMPARE(c.card->velocity(), std::min(before + 8.8, 34.0));
        QCOMPARE(c.card->angle(), angle);
        QCOMPARE(c.ticker->starts, 1); // the running ticker goes on
        // No new target while the speed is above 2.2.
        c.now += 16667;
        c.ticker->frame(c.now);
        QVERIFY(!c.card->settleTarget());
    }

    void restsOnAMultipleOfPiWhateverTheTaps()
    {
        // Random bursts of taps at random moments: the speed never passes 34, and the
        // card always comes to rest squarely on a face.
        QRandomGenerator random(2024);
        // The seed is fixed, so a round that fails does so again on the next run. Each round uses
        // a fresh card with one to six taps.
        for (int round = 0; round < 40; ++round) {
            Card c;
            const int taps = 1 + int(random.bounded(6));
            for (int t = 0; t < taps; ++t) {
                c.card->handleManualFlip();
                QVERIFY(c.card->velocity() <= 34.0);
                const int wait = int(random.bounded(40));
                for (int i = 0; i < wait && c.card->isTurning(); ++i) {
                    // Uneven frames between 8 and 28 milliseconds, so the result cannot depend on
                    // a steady rate.
                    c.now += 8000 + random.bounded(20000);
                    c.ticker->frame(c.now);
                    QVERIFY(c.card->velocity() >= 0 && c.card->velocity() <= 34.0);
                }
            }
            // 2000 is the limit of runUntilRest, so reaching it means the card never stopped.
            if (c.card->isTurning())
                QVERIFY(c.runUntilRest() < 2000);
            // A whole number of half turns means the card lies flat. Odd numbers such as 3 show
            // the back, even ones such as 4 the front.
            const double halves = c.card->angle() / pi;
            QCOMPARE(halves, std::round(halves));
            QVERIFY(halves >= 1);
            QCOMPARE(c.card->velocity(), 0.0);
            QVERIFY(!c.card->isTurning());
            QCOMPARE(c.card->showingBack(), int(std::round(halves)) % 2 == 1);
        }
    }

    void backFaceSizes()
    {
        ProfileBackFace face;
        UsageSummary usage;
        usage.totalTokens = 123456;
        usage.pointsCharged = 100'000'000;
        face.apply(usage);
        face.show();
        // Qt holds back resize events for a widget that has not been shown, so the face must be on
        // screen before its layout can follow the sizes below.
        QVERIFY(QTest::qWaitForWindowExposed(&face));
        // Three widths for two separate rules: 319 is compact with two columns, 360 is no longer
        // compact but still has two, and 420 has three.
        face.resize(319, 300);
        QVERIFY(face.isCompact());
        QCOMPARE(face.columns(), 2);
        face.resize(420, 300);
        QVERIFY(!face.isCompact());
        QCOMPARE(face.columns(), 3);
        face.resize(360, 300);
        QVERIFY(!face.isCompact());
        QCOMPARE(face.columns(), 2);
        QCOMPARE(face.totalLine(), u"累计 12.3万 Token"_s);
        // The last cell shows the charged points, and 100,000,000 is the smallest count written in
        // 亿.
        QCOMPARE(face.values().last(), u"1.0亿"_s);
        QCOMPARE(face.findChildren<QWidget*>(u"usage-cell"_s).size(), 6);
    }

    void facesAreDrawnAfterATurn()
    {
        QWidget window;
        AppTheme::pink().applyTo(&window);
        // A complete card in a shown window, because here the painting counts and not just the
        // angle.
        auto* card = new ProfileCard({}, &window);
        ProfileSummary summary;
        summary.displayName = u"星野"_s;
        card->apply(summary, {}, u"未开通"_s);
        window.resize(600, 400);
        card->setGeometry(0, 0, 554, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto fake = std::make_unique<FakeTicker>();
        FakeTicker* ticker = fake.get();
        card->flipCard()->setTicker(std::move(fake));
        // Grabs the card and reads the alpha of its middle pixel. Zero would mean that nothing was
        // painted there.
        const auto centreAlpha = [card] {
            const QImage picture = card->grab().toImage();
            return qAlpha(picture.pixel(picture.width() / 2, picture.height() / 2));
        };
        QVERIFY(centreAlpha() > 0);
        card->flipCard()->handleManualFlip();
        qint64 now = 0;
        // The first frame, at time 0, only gives the card its starting time; the movement begins
        // with the second.
        while (card->flipCard()->isTurning()) {
            ticker->frame(now);
            now += 16667;
        }
        QVERIFY(card->flipCard()->showingBack());
        QVERIFY(centreAlpha() > 0);
    }

    // In the 248-wide side column the statistics need more height than a short front
    // (a profile without self-description is 235 high there): the card takes the taller
    // face's height, so the back shows whole, exactly as a back face of the same
    // statistics drawn on its own at the height it asks for.
    void theBackFaceIsWholeInTheSidePanel()
    {
        QWidget window;
        AppTheme::pink().applyTo(&window);
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        auto* front = new QWidget;
        // A front that is shorter than what the statistics need, so the card's height has to come
        // from the back.
        front->setFixedHeight(200);
        auto* back = new ProfileBackFace;
        UsageSummary usage;
        usage.inputChars = 9999;
        usage.totalTokens = 123456;
        back->apply(usage);
        auto* flip = new ProfileFlipCard(front, back, &window);
        column->addWidget(flip);
        // The stretch takes up the rest of the 700 pixels, which leaves the card at the height it
        // asks for.
        column->addStretch(1);
        window.resize(248, 700);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCoreApplication::processEvents();
        QCOMPARE(flip->width(), 248);
        const int needed = back->heightForWidth(248);
        // If the back fitted into 200, the height check further down would prove nothing.
        QVERIFY(needed > 200);

        auto fake = std::make_unique<FakeTicker>();
        FakeTicker* ticker = fake.get();
        flip->setTicker(std::move(fake));
        flip->handleManualFlip();
        qint64 now = 0;
        while (flip->isTurning()) {
            ticker->frame(now);
            now += 16667;
        }
        QVERIFY(flip->showingBack());
        QCoreApplication::processEvents();
        QCOMPARE(flip->height(), needed);

        // A back face of its own with the same theme, width, height and figures. As everything
        // that affects the drawing is equal, no pixel may differ.
        QWidget twin;
        AppTheme::pink().applyTo(&twin);
        twin.resize(248, needed);
        auto* fresh = new ProfileBackFace(&twin);
        fresh->apply(usage);
        fresh->setGeometry(0, 0, 248, needed);
        twin.show();
        QVERIFY(QTest::qWaitForWindowExposed(&twin));
        QCoreApplication::processEvents();
        const QImage expected = fresh->grab().toImage();
        const QImage shown = back->grab().toImage();
        const qsizetype off = differingPixels(shown, expected);
        // Both pictures are kept in the temporary directory when they differ, so the difference
        // can be looked at afterwards.
        if (off != 0) {
            shown.save(QDir::temp().filePath(u"profile-back-shown.png"_s));
            expected.save(QDir::temp().filePath(u"profile-back-expected.png"_s));
        }
        QCOMPARE(off, qsizetype(0));
    }

    void guestKeepsTheProgressIndicator()
    {
        Tab t;
        t.open();
        QVERIFY(t.screen->isLoading());
        // Loading has to last, not just be true at the start, and a guest must not cause a profile
        // request in the meantime.
        QTest::qWait(50);
        QVERIFY(t.screen->isLoading());
        QCOMPARE(t.profileRequests(), 0);
        QVERIFY(!t.screen->card());
    }

    void refreshAtCreationOnlyWhenSomethingIsMissing()
    {
        {
            Tab t;
            t.signIn();
            QVERIFY(!t.h.fixture.state().profileCenters.isEmpty());
            // Signing in has already loaded the profile, so the test looks for additional requests
            // only.
            const int before = t.profileRequests();
            t.open();
            QTest::qWait(100);
            QCOMPARE(t.profileRequests(), before);
            QVERIFY(!t.screen->isLoading());
        }
        {
            // Summary there, no centres: the refresh runs once.
            Tab t;
            t.signIn(Json::object());
            QVERIFY(t.h.fixture.state().profileCenters.isEmpty());
            const int before = t.profileRequests();
            t.open();
            QTRY_COMPARE(t.profileRequests(), before + 1);
            // The service still has no centres to give, so the state stays incomplete after the
            // refresh. The extra wait shows that the screen does not ask over and over.
            QTest::qWait(50);
            QCOMPARE(t.profileRequests(), before + 1);
        }
    }

    void memberCardShowsTheProfile()
    {
        Tab t;
        t.signIn();
        t.open();
        ProfileCard* card = t.screen->card();
        QVERIFY(card);
        QCOMPARE(card->hero()->nameLabel()->text(), u"星野"_s);
        QCOMPARE(card->hero()->metaLabel()->text(), u"年龄：25 岁  ·  女生"_s);
        // The signed-in user's tier label, gold for a tier.
        QCOMPARE(card->hero()->membershipLabel(), u"免费"_s);
        QCOMPARE(card->hero()->membershipTone(), BadgeTone::gold);
        QCOMPARE(t.screen->tile(u"balance"_s)->titleText(), u"1234"_s);
        QCOMPARE(card->backFace()->totalLine(), u"累计 12.3万 Token"_s);

        // A new summary updates the faces in place, the card keeps its rotation.
        auto fake = std::make_unique<FakeTicker>();
        FakeTicker* ticker = fake.get();
        card->flipCard()->setTicker(std::move(fake));
        card->flipCard()->handleManualFlip();
        // The first frame sets the starting time and the second moves the card, so the angle
        // compared below belongs to a card in mid-turn.
        ticker->frame(0);
        ticker->frame(16667);
        const double angle = card->flipCard()->angle();
        AppState& state = t.h.fixture.state();
        state.updateProfile(30, {}, u"sunset"_s, {}, u""_s, u"新名字"_s, u""_s, u""_s);
        // The same pointer proves that the faces were updated in place; a new card would have
        // started at angle 0 again.
        QCOMPARE(t.screen->card(), card);
        QCOMPARE(card->hero()->nameLabel()->text(), u"新名字"_s);
        QCOMPARE(card->flipCard()->angle(), angle);
        QVERIFY(card->flipCard()->isTurning());
    }

    // The editor applies its values at once; when the service refuses the save, the
    // card and the state show what the service holds again.
    void refusedProfileSaveShowsTheServicesValuesAgain()
    {
        Tab t;
        t.signIn();
        t.open();
        AppState& state = t.h.fixture.state();
        // Asks the screen for the card each time and keeps no pointer, so the checks hold even if
        // the card is replaced on the way.
        const auto hero = [&t] { return t.screen->card()->hero(); };
        QTRY_COMPARE(hero()->nameLabel()->text(), u"星野"_s);
        // While the refusal is held back, the new values can be seen on the card before they are
        // withdrawn.
        auto gate = std::make_shared<FakeGate>();
        t.h.fixture.service().on("POST", u"/profile"_s,
                                 FakeResponse::json({{"message", "昵称已被占用"}}, 409).heldBy(gate));
        QTest::mouseClick(hero()->editBadge(), Qt::LeftButton);
        QTRY_VERIFY(t.h.navigator->topDialog());
        QWidget* dialog = t.h.navigator->topDialog()->content();
        auto* nickname = dialog->findChild<QLineEdit*>(u"editor-nickname"_s);
        // The text is typed key by key, as a user would enter it, after the loaded value has been
        // cleared.
        nickname->clear();
        QTest::keyClicks(nickname, u"Nova"_s);
        auto* age = dialog->findChild<QLineEdit*>(u"editor-age"_s);
        QVERIFY(age);
        age->clear();
        QTest::keyClicks(age, u"31"_s);
        dialog->findChild<QPushButton*>(u"editor-save"_s)->click();
        QTRY_COMPARE(hero()->nameLabel()->text(), u"Nova"_s);
        QCOMPARE(hero()->metaLabel()->text(), u"年龄：31 岁  ·  女生"_s);
        // The name is kept in two places, the summary and the signed-in user. Both take the edit
        // at once, and both must give it up after the refusal.
        QCOMPARE(state.currentUser->displayName, u"Nova"_s);
        gate->open();
        QTRY_COMPARE(t.h.lastMessage(), u"个人资料保存失败：Exception: 昵称已被占用"_s);
        QCOMPARE(state.profileSummary->displayName, u"星野"_s);
        QCOMPARE(state.profileSummary->age, std::optional<qint64>(25));
        QCOMPARE(state.currentUser->displayName, u"星野"_s);
        QCOMPARE(hero()->nameLabel()->text(), u"星野"_s);
        QCOMPARE(hero()->metaLabel()->text(), u"年龄：25 岁  ·  女生"_s);
    }

    void nonMemberCardShowsThePlainBadge()
    {
        // A new tab and a new session for each of the two labels that stand for "no membership".
        for (const QString& label : {u"未开通"_s, u"普通用户"_s}) {
            Tab t;
            t.signInWithMembership(label);
            t.open();
            ProfileCard* card = t.screen->card();
            QVERIFY(card);
            QCOMPARE(card->hero()->nameLabel()->text(), u"星野"_s);
            QCOMPARE(card->hero()->membershipLabel(), label);
            QCOMPARE(card->hero()->membershipTone(), BadgeTone::normal);
            QCOMPARE(t.screen->tile(u"balance"_s)->titleText(), u"1234"_s);

            // Signing out and in as a member turns the badge gold on the same screen.
            t.h.fixture.signOut();
            // Signing out brings the progress indicator back, so the card found afterwards belongs
            // to the second sign-in.
            QTRY_VERIFY(t.screen->isLoading());
            t.h.fixture.signIn(7);
            QTRY_VERIFY(t.screen->card());
            QTRY_COMPARE(t.screen->card()->hero()->membershipLabel(), u"免费"_s);
            QCOMPARE(t.screen->card()->hero()->membershipTone(), BadgeTone::gold);
        }
    }

    void badgesWrapCentredInsteadOfBeingCut_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("membership");
        QTest::newRow("desktop card, long membership label") << 1280 << u"年度尊享会员 · 至 2030-12-31"_s;
        QTest::newRow("desktop card, short label") << 1280 << u"未开通"_s;
        QTest::newRow("narrow layout") << 600 << u"年度尊享会员 · 至 2030-12-31"_s;
    }
    void badgesWrapCentredInsteadOfBeingCut()
    {
        QFETCH(int, width);
        QFETCH(QString, membership);
        Tab t(width);
        t.signInWithMembership(membership);
        t.open();
        QTRY_VERIFY(t.screen->card());
        ProfileHeroContent* hero = t.screen->card()->hero();
        QTRY_VERIFY(hero->width() > 0);
        QCoreApplication::processEvents();
        QAbstractButton* edit = hero->editBadge();
        // Each badge keeps its whole size, lies inside the card and is centred across it.
        for (QWidget* badge : {static_cast<QWidget*>(edit), hero->findChild<QWidget*>(u"membership-badge"_s)}) {
            QVERIFY(badge);
            // A badge gets its preferred width unless the card is too narrow, in which case it may
            // use the card's width less 36. In a card 248 wide the limit is 212.
            QCOMPARE(badge->width(), std::min(badge->sizeHint().width(), hero->width() - 36));
            const QRect box(badge->mapTo(hero, QPoint(0, 0)), badge->size());
            QVERIFY2(box.left() >= 0 && box.right() < hero->width(), qPrintable(u"%1..%2"_s.arg(box.left()).arg(box.right())));
        }
        // The edit badge has to fit without being cut at each tested width; only the long
        // membership label may reach the limit above.
        QCOMPARE(edit->width(), edit->sizeHint().width());
        const QRect editBox(edit->mapTo(hero, QPoint(0, 0)), edit->size());
        const QWidget* membershipBadge = hero->findChild<QWidget*>(u"membership-badge"_s);
        const QRect memberBox(membershipBadge->mapTo(hero, QPoint(0, 0)), membershipBadge->size());
        // Whether the two badges share a line depends on the label and the fonts, so the test
        // first finds out which arrangement it has and then checks the rules for that one.
        if (editBox.top() > memberBox.bottom()) {
            // A run of its own: centred, 8 below.
            QVERIFY(std::abs(editBox.center().x() - hero->width() / 2) <= 1);
            // QRect::bottom() is the last row inside the rectangle, hence the extra 1: a bottom of
            // 29 and a top of 38 leave 8 free rows.
            QCOMPARE(editBox.top() - memberBox.bottom() - 1, 8);
        } else {
            // One run: 8 apart, centred as a pair.
            QCOMPARE(editBox.left() - memberBox.right() - 1, 8);
            // The pair is centred as one block. One pixel of tolerance covers the rounding when
            // the leftover space is odd.
            QVERIFY(std::abs((memberBox.left() + editBox.right()) / 2 - hero->width() / 2) <= 1);
        }
    }

    void closingTheTabAbortsItsStartUpRefresh()
    {
        Tab t;
        t.signIn();
        // Signing in has filled the centres; emptying them gives the screen a reason to refresh
        // when it opens.
        t.h.fixture.state().profileCenters.clear();
        auto held = std::make_shared<FakeGate>();
        t.h.fixture.service().on("GET", u"/profile/centers"_s, FakeResponse::json({{"data", someCentres()}}).heldBy(held));
        const qsizetype asked = t.h.fixture.service().requestsTo(u"/profile/centers"_s).size();
        t.open();
        // The request has to be waiting at the service before the screen is deleted, or there
        // would be nothing to abandon.
        QTRY_COMPARE(t.h.fixture.service().requestsTo(u"/profile/centers"_s).size(), asked + 1);
        delete t.screen;
        QTRY_VERIFY(!t.h.fixture.service().abandonedRequests().isEmpty());
        QStringList paths;
        for (const FakeRequest& request : t.h.fixture.service().abandonedRequests())
            paths << request.path;
        // The refresh may have other requests under way as well, so the test looks for this path
        // among the abandoned ones and does not count them.
        QVERIFY2(paths.contains(u"/profile/centers"_s), qPrintable(paths.join(u", "_s)));
        held->open();
        QTest::qWait(50);
        // The released reply held centres, so a list that is still empty shows that it never
        // reached the state.
        QVERIFY(t.h.fixture.state().profileCenters.isEmpty());
    }

    void activityPillKeepsItsInsetsOnANarrowWindow()
    {
        // One width for the narrow layout and one for the desktop layout, which begins at 1100.
        for (const int width : {600, 1280}) {
            Tab t(width);
            t.signIn();
            t.open();
            QTRY_VERIFY(t.screen->card());
            auto* pill = t.screen->findChild<Capsule*>(u"activity-pill"_s);
            QVERIFY(pill);
            QTRY_VERIFY(pill->isVisible());
            QCoreApplication::processEvents();
            // Its text plus 8 at each side and 3 above and below, on every layout.
            const QFontMetrics metrics(pill->capsuleLook().font);
            const QSize text(metrics.horizontalAdvance(pill->label()), metrics.height());
            // 16 is the 8 at the left and right together, 6 the 3 above and below.
            QVERIFY2(pill->width() >= text.width() + 16 && pill->height() >= text.height() + 6,
                     qPrintable(u"%1: %2x%3 for text %4x%5"_s.arg(width).arg(pill->width()).arg(pill->height())
                                    .arg(text.width()).arg(text.height())));
        }
    }

    void editBadgeOpensTheEditorWithoutTurning()
    {
        Tab t;
        t.signIn();
        t.open();
        ProfileFlipCard* flip = t.screen->card()->flipCard();
        QAbstractButton* badge = t.screen->card()->hero()->editBadge();
        // The badge lies on the card's front, so its click must stay with it and not reach the
        // card as a tap.
        QTest::mouseClick(badge, Qt::LeftButton);
        QTRY_VERIFY(t.h.navigator->topDialog());
        QCOMPARE(t.h.navigator->topDialog()->content()->objectName(), u"profile-editor-dialog"_s);
        QVERIFY(!flip->isTurning());
        QCOMPARE(flip->angle(), 0.0);
        // The dialog has to go before the next click, which is meant for the card beneath it.
        t.h.navigator->closeDialog(t.h.navigator->topDialog());

        // A tap anywhere else on the card turns it.
        QTest::mouseClick(flip, Qt::LeftButton, {}, QPoint(10, 10));
        QVERIFY(flip->isTurning());
    }

    void layoutsFollowTheWindow()
    {
        // One pixel below the desktop bound, so the resize to 1100 further down tests the exact
        // switch.
        Tab t(1099);
        t.signIn();
        t.open();
        QVERIFY(!t.screen->isDesktopLayout());
        QVERIFY(!t.screen->tileGrid());
        QVERIFY(shownChild(t.screen, u"profile-narrow"_s));
        QVERIFY(shownChild(t.screen, u"profile-narrow"_s)->width() <= 980);
        QCOMPARE(t.screen->tile(u"会员中心"_s)->subtitleText(), u"权益、续费与专属加成"_s);
        t.h.resize(1100);
        QVERIFY(t.screen->isDesktopLayout());
        QVERIFY(t.screen->tileGrid());
        // The same tile has a longer subtitle on the desktop, so the text shows which set of tiles
        // is in use.
        QCOMPARE(t.screen->tile(u"会员中心"_s)->subtitleText(), u"查看会员权益、剧情包、续费与专属加成。"_s);
        QCOMPARE(t.screen->card()->width(), 248);
        // The desktop card starts at rest on the front.
        QCOMPARE(t.screen->card()->flipCard()->angle(), 0.0);

        // Grid widths at the column bounds.
        ProfileTileGrid* grid = t.screen->tileGrid();
        // The tiles share what the gaps of 12 leave over: (1240 - 36) / 4 is 301, (1239 - 24) / 3
        // is 405 and (859 - 12) / 2 is 423.5.
        const QList<std::tuple<int, int, double>> cases = {{1240, 4, 301.0}, {1239, 3, 405.0}, {859, 2, 423.5}};
        for (const auto& [width, columns, tileWidth] : cases) {
            grid->resize(width, grid->heightForWidth(width));
            QCOMPARE(grid->columns(), columns);
            QCOMPARE(grid->tileWidth(), tileWidth);
        }
        // Four columns give three rows of 84 with two gaps of 12 between them, 276 in all.
        QCOMPARE(grid->heightForWidth(1240), 3 * 84 + 2 * 12);
    }

    void tilesOpenTheirPages()
    {
        Tab t(1000);
        t.signIn();
        t.open();
        QTest::mouseClick(t.screen->tile(u"点赞记录"_s), Qt::LeftButton);
        // Recorded by the wrapper from open(), which then builds the real page, so the key passed
        // and the page opened can both be checked.
        QCOMPARE(t.openedCentres, QStringList{u"likes"_s});
        auto* page = qobject_cast<ProfileCenterScreen*>(t.h.navigator->topPage());
        QVERIFY(page);
        QCOMPARE(page->shownCenter().key, u"likes"_s);
        // Each page is popped before the next click, so that the tab is on top again.
        t.h.navigator->pop();

        QTest::mouseClick(t.screen->tile(u"balance"_s), Qt::LeftButton);
        // The balance tile shows the points as its title and opens the centre with the key
        // "points".
        QCOMPARE(t.openedCentres.last(), u"points"_s);
        // The service's centre of that key gives the title.
        auto* points = qobject_cast<ProfileCenterScreen*>(t.h.navigator->topPage());
        QVERIFY(points);
        QCOMPARE(points->titleLabel()->text(), u"积分中心"_s);
        t.h.navigator->pop();

        QTest::mouseClick(t.screen->tile(u"推广活动"_s), Qt::LeftButton);
        QCOMPARE(t.activityOpened, 1);
        t.h.navigator->pop();

        QTest::mouseClick(t.screen->tile(u"设置"_s), Qt::LeftButton);
        // Settings, themes and models are not wrapped in open(), so these are recognised by the
        // page that ends up on top.
        QVERIFY(qobject_cast<ProfileSettingsScreen*>(t.h.navigator->topPage()));
        t.h.navigator->pop();

        QTest::mouseClick(t.screen->tile(u"主题样式"_s), Qt::LeftButton);
        QCOMPARE(t.h.navigator->topPage()->objectName(), u"theme-style-screen"_s);
        t.h.navigator->pop();
        QTest::mouseClick(t.screen->tile(u"模型管理"_s), Qt::LeftButton);
        QCOMPARE(t.h.navigator->topPage()->objectName(), u"model-management-screen"_s);
    }
};

QTEST_MAIN(TestProfileScreen)
#include "test_profile_screen.moc"
