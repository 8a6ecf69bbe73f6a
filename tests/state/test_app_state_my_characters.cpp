// Saving and deleting the user's own characters on the fake service: every character
// list, the recent chats, the "characters" profile centre and the community follow.

#include "support/state_fixture.h"
#include "support/task_runner.h"

#include "repositories/app_repository.h"
#include "repositories/app_repository_content.h"
#include "state/app_state.h"

#include <QtTest>

using namespace korvel;
using namespace korvel::testing;

namespace {

// Lists home as the only area by default, so a character is off the community unless a test says
// otherwise.
Character character(qint64 id, const QString& name, const QStringList& areas = {QStringLiteral("home")})
{
    Character c;
    c.id = id;
    c.name = name;
    c.category = QStringLiteral("奇幻");
    c.categories = {QStringLiteral("奇幻")};
    c.displayAreas = areas;
    return c;
}

// Keeps the order of the list, so comparing the result checks positions as well as membership.
QList<qint64> idsOf(const QList<Character>& characters)
{
    QList<qint64> ids;
    for (const Character& c : characters)
        ids.append(c.id);
    return ids;
}

ProfileCenter charactersCenter(const QStringList& labels)
{
    // Each entry gets the same fixed value, which makes an entry rewritten by a save easy to tell
    // from one that was there before.
    QList<ProfileCenterEntry> items;
    for (const QString& label : labels)
        items.append(ProfileCenterEntry{label, QStringLiteral("分类")});
    return ProfileCenter{QStringLiteral("characters"), QStringLiteral("我的角色"), QString(), items};
}

// A second centre that saving and deleting a character must leave exactly as it is.
const ProfileCenter pointsCenter{QStringLiteral("points"), QStringLiteral("积分"), QString(),
                                 {ProfileCenterEntry{QStringLiteral("余额"), QStringLiteral("10")}}};

QStringList labelsOf(const ProfileCenter& center)
{
    QStringList labels;
    for (const ProfileCenterEntry& item : center.items)
        labels.append(item.label);
    return labels;
}

// The chat holds its own copy of the character, so a save has to replace it here as well as in the
// lists.
RecentChat recentChatOf(qint64 conversationId, const Character& c)
{
    RecentChat chat;
    chat.conversationId = conversationId;
    chat.character = c;
    return chat;
}

MyCharacterInput input(const QString& name)
{
    MyCharacterInput in;
    in.creationMode = QStringLiteral("simple");
    in.name = name;
    in.category = QStringLiteral("奇幻");
    in.displayAreas = {QStringLiteral("home")};
    return in;
}

// Both routes answer with empty lists. Tests whose save or delete succeeds need them, since the
// state then asks for the filters and sometimes the characters.
void serveCommunity(StateFixture& f)
{
    f.service().on("GET", QStringLiteral("/community/filters"), FakeResponse::json({{"data", Json::array()}}));
    f.service().on("GET", QStringLiteral("/community/characters"), FakeResponse::json({{"data", Json::array()}}));
}

} // namespace

// Each test fills the lists of AppState directly, serves one answer for the save or delete, runs
// the task to its end and compares the lists. The community refresh goes on after the task has
// returned, so its start is checked at once with QVERIFY and its end is awaited with QTRY_VERIFY.
class TestAppStateMyCharacters : public QObject {
    Q_OBJECT
private slots:
    void savingANewCharacterPutsItFirstEverywhere()
    {
        StateFixture f;
        serveCommunity(f);
        AppState& state = f.state();
        state.characters = {character(1, QStringLiteral("甲"))};
        state.myCharacters = {character(2, QStringLiteral("乙"))};
        // Six labels before the save. The new name takes the first place and the list stays at
        // six, so "f" drops off the end.
        const QStringList six{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                              QStringLiteral("d"), QStringLiteral("e"), QStringLiteral("f")};
        state.profileCenters = {pointsCenter, charactersCenter(six)};
        Character saved = character(9, QStringLiteral("新角色"));
        // The answer differs on purpose from the input, whose category is "奇幻". The "科幻" expected
        // in the centre's entry can therefore come only from what the service returned.
        saved.category = QStringLiteral("科幻");
        saved.categories = {QStringLiteral("科幻"), QStringLiteral("奇幻")};
        f.service().on("POST", QStringLiteral("/profile/characters"), FakeResponse::json({{"data", saved.toJson()}}));

        const Character result = runTask(state.saveMyCharacter(input(QStringLiteral("新角色"))));
        QCOMPARE(result.id, 9);
        QCOMPARE(idsOf(state.characters), (QList<qint64>{9, 1}));
        QCOMPARE(idsOf(state.myCharacters), (QList<qint64>{9, 2}));
        QCOMPARE(state.profileCenters.at(0), pointsCenter);
        QCOMPARE(labelsOf(state.profileCenters.at(1)),
                 (QStringList{QStringLiteral("新角色"), QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                              QStringLiteral("d"), QStringLiteral("e")}));
        QCOMPARE(state.profileCenters.at(1).items.at(0).value, QStringLiteral("科幻"));
        // Read before QTRY_VERIFY runs the event loop, while the save is expected to be the latest
        // request.
        QCOMPARE(QString::fromStdString(f.service().lastRequest().json().value("name", "")), QStringLiteral("新角色"));

        // Not on the community before or after: only the filter entries are refreshed.
        QVERIFY(!state.communityLoading);
        QTRY_VERIFY(state.communityFiltersLoaded);
        // Checked once the filters have arrived, so the refresh has had its turn and still asked
        // for no characters.
        QVERIFY(f.service().requestsTo(QStringLiteral("/community/characters")).isEmpty());
    }

    void savingACharacterThatLeftTheCommunityRefreshesIt()
    {
        StateFixture f;
        serveCommunity(f);
        AppState& state = f.state();
        // On home and community before; the saved version below takes the default and is on home
        // only. The save must look at the old version to see that the community is affected.
        const Character before = character(4, QStringLiteral("旧名"), {QStringLiteral("home"), QStringLiteral("community")});
        state.characters = {character(1, QStringLiteral("甲")), before};
        state.myCharacters = {before};
        // The new name is already second here. It must move to the front without being listed
        // twice, so three labels stay three.
        state.profileCenters = {charactersCenter({QStringLiteral("甲"), QStringLiteral("新名"), QStringLiteral("乙")})};
        HomeSnapshot snapshot;
        snapshot.recentChats = {recentChatOf(40, before)};
        state.homeSnapshot = snapshot;
        const Character saved = character(4, QStringLiteral("新名"));
        f.service().on("POST", QStringLiteral("/profile/characters/4"), FakeResponse::json({{"data", saved.toJson()}}));

        MyCharacterInput in = input(QStringLiteral("新名"));
        // Passing the id makes this an update, sent to the path that ends in 4.
        runTask(state.saveMyCharacter(in, 4));
        // An update replaces the character where it stands, here in second place, whereas a new
        // character goes to the front.
        QCOMPARE(state.characters, (QList<Character>{character(1, QStringLiteral("甲")), saved}));
        QCOMPARE(state.myCharacters, QList<Character>{saved});
        QCOMPARE(state.homeSnapshot->recentChats.at(0).character, saved);
        // A name already listed moves to the front.
        QCOMPARE(labelsOf(state.profileCenters.at(0)),
                 (QStringList{QStringLiteral("新名"), QStringLiteral("甲"), QStringLiteral("乙")}));

        // Its previous version was on the community: the list and its filters reload.
        QVERIFY(state.communityLoading);
        QTRY_VERIFY(!state.communityLoading);
        QCOMPARE(f.service().requestsTo(QStringLiteral("/community/filters")).size(), 1);
        QCOMPARE(f.service().requestsTo(QStringLiteral("/community/characters")).size(), 1);
    }

    void aRefusedSaveChangesNothing()
    {
        StateFixture f;
        AppState& state = f.state();
        state.myCharacters = {character(2, QStringLiteral("乙"))};
        f.service().on("POST", QStringLiteral("/profile/characters"),
                       FakeResponse::json({{"message", "名称不能为空"}}, 422));
        // The empty name is sent on as it is: the error must carry the service's own message, not
        // one made on the device.
        const ApiError error = runTaskError(state.saveMyCharacter(input(QString())));
        QCOMPARE(error.message(), QStringLiteral("名称不能为空"));
        QCOMPARE(idsOf(state.myCharacters), QList<qint64>{2});
        QVERIFY(state.characters.isEmpty());
        // A refused save must not announce a change either, besides leaving the lists alone.
        QCOMPARE(f.notifications(), 0);
    }

    void deletingACharacterRemovesItEverywhere()
    {
        StateFixture f;
        serveCommunity(f);
        AppState& state = f.state();
        const Character gone = character(1, QStringLiteral("同名"));
        // Shares its name with the deleted character but has another id, so removal has to go by
        // id in the lists and by remaining names in the profile centre.
        const Character twin = character(2, QStringLiteral("同名"));
        const Character other = character(5, QStringLiteral("其他"));
        state.characters = {gone, other};
        state.myCharacters = {gone, twin, character(3, QStringLiteral("第三"))};
        // "已删" is a label that no character here bears, so it must go together with the delete
        // although it is not the deleted name.
        state.profileCenters = {pointsCenter, charactersCenter({QStringLiteral("同名"), QStringLiteral("已删"),
                                                                QStringLiteral("第三")})};
        HomeSnapshot snapshot;
        // Two of the three chats belong to the deleted character, so both 10 and 12 must go, not
        // just the first match.
        snapshot.recentChats = {recentChatOf(10, gone), recentChatOf(11, other), recentChatOf(12, gone)};
        state.homeSnapshot = snapshot;
        // Gives conversation 10 one message, to show that removing its recent chat does not empty
        // the conversation.
        state.mutableConversationChat(10).messages = QList<ChatMessage>{ChatMessage{}};
        f.service().on("DELETE", QStringLiteral("/profile/characters/1"), FakeResponse::json({{"success", true}}));

        runTask(state.deleteMyCharacter(1));
        QCOMPARE(idsOf(state.characters), QList<qint64>{5});
        QCOMPARE(idsOf(state.myCharacters), (QList<qint64>{2, 3}));
        QCOMPARE(state.homeSnapshot->recentChats.size(), 1);
        QCOMPARE(state.homeSnapshot->recentChats.at(0).conversationId, 11);
        // The twin keeps the shared name listed; a name no character has any more goes.
        QCOMPARE(labelsOf(state.profileCenters.at(1)), (QStringList{QStringLiteral("同名"), QStringLiteral("第三")}));
        QCOMPARE(state.profileCenters.at(0), pointsCenter);
        // The conversation keeps its messages; the device's cached snapshot is not written.
        QCOMPARE(state.chatMessages.value(10).size(), 1);
        QVERIFY(!f.repository().content().fetchCachedHomeSnapshot());
        // It was not on the community list: only the filter entries are refreshed.
        QVERIFY(!state.communityLoading);
        QTRY_VERIFY(state.communityFiltersLoaded);
        QVERIFY(f.service().requestsTo(QStringLiteral("/community/characters")).isEmpty());
    }

    void deletingACommunityCharacterRefreshesTheCommunity()
    {
        StateFixture f;
        serveCommunity(f);
        AppState& state = f.state();
        // The character is in no other list here, so its place in communityCharacters alone must
        // cause the reload.
        state.communityCharacters = {character(7, QStringLiteral("社区角色"), {QStringLiteral("community")})};
        f.service().on("DELETE", QStringLiteral("/profile/characters/7"), FakeResponse::json({{"success", true}}));
        runTask(state.deleteMyCharacter(7));
        QVERIFY(state.communityLoading);
        QTRY_VERIFY(!state.communityLoading);
        // The reload is answered with an empty list, so nothing is left once it has finished.
        QVERIFY(state.communityCharacters.isEmpty());
    }

    void aRefusedDeleteChangesNothing()
    {
        StateFixture f;
        AppState& state = f.state();
        state.myCharacters = {character(1, QStringLiteral("甲"))};
        f.service().on("DELETE", QStringLiteral("/profile/characters/1"), FakeResponse::json({{"message", "无权删除"}}, 403));
        const ApiError error = runTaskError(state.deleteMyCharacter(1));
        // The status reaches the caller with the error, and the list and the notification count
        // below show that nothing was removed ahead of the answer and left that way.
        QCOMPARE(error.statusCode(), std::optional<int>(403));
        QCOMPARE(idsOf(state.myCharacters), QList<qint64>{1});
        QCOMPARE(f.notifications(), 0);
    }
};

QTEST_MAIN(TestAppStateMyCharacters)
#include "test_app_state_my_characters.moc"
