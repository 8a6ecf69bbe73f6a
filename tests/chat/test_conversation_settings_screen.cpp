// The conversation settings page against the fake service and a real store: settings
// saved at once and rolled back when the store refuses them, memories page by page with
// selection, rename, and clearing or deleting with their confirmations and failures.

#include "screens/chat/conversation_settings_screen.h"

#include "app/app_pages.h"
#include "screens/chat/chat_background.h"
#include "screens/profile/character_editor_parts.h"
#include "state/app_state.h"
#include "widgets/background_settings_controls.h"
#include "support/screen_harness.h"
#include "support/store_faults.h"
#include "support/task_runner.h"
#include "support/widget_lookup.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QUrlQuery>

using namespace korvel;
using namespace korvel::testing;

namespace {

constexpr qint64 conversationId = 4401;

Character sampleCharacter()
{
    Character character;
    character.id = 77;
    character.name = u"林夏"_qs;
    character.aiConfig.temperature = 0.6;
    character.aiConfig.maxTokens = 8192;
    character.aiConfig.maxInputMessages = 300;
    character.aiConfig.topP = 0.9;
    return character;
}

// The memories the service holds: `count` of them, ten a page; `reportPages` false
// leaves "total_pages" out of the pagination.
struct MemoryService {
    FakeService& service;
    QList<qint64> ids;
    bool reportPages = true;
    bool failing = false;

    MemoryService(FakeService& s, int count) : service(s)
    {
        for (int i = 1; i <= count; ++i)
            ids.append(i);
        service.on("GET", u"/chat/memories"_qs, [this](const FakeRequest& request) {
            if (failing)
                return FakeResponse::json({{"message", "记忆服务不可用"}}, 500);
            const int page = request.queryValue(u"page"_qs).toInt();
            Json data = Json::array();
            for (int i = (page - 1) * 10; i < qMin<int>(page * 10, ids.size()); ++i) {
                const qint64 id = ids[i];
                data.push_back({{"id", id},
                                {"character_id", id % 2 ? Json(77) : Json(nullptr)},
                                {"type", id % 3 ? "preference" : "unknown"},
                                {"content", "记忆 " + std::to_string(id)},
                                {"importance", id % 4},
                                {"is_active", id != 2}});
            }
            Json pagination{{"page", page}, {"total", ids.size()}};
            if (reportPages)
                pagination["total_pages"] = (ids.size() + 9) / 10;
            return FakeResponse::json({{"data", data}, {"pagination", pagination}});
        });
        for (int i = 1; i <= 40; ++i)
            service.on("DELETE", u"/chat/memories/%1"_qs.arg(i), [this, i](const FakeRequest&) {
                ids.removeAll(i);
                return FakeResponse::json({{"data", Json::object()}});
            });
    }
};

struct Page {
    ScreenHarness h;
    ConversationSettingsScreen* screen = nullptr;

    Page()
    {
        h.fixture.service().on("GET", u"/ai/meta"_qs, FakeResponse::json({{"data", Json::object()}}));
    }

    void open()
    {
        h.navigator->resetTo(new QWidget);
        screen = new ConversationSettingsScreen(*h.context, sampleCharacter(), conversationId);
        h.navigator->push(screen);
        QCoreApplication::processEvents();
    }

    // Opens a collapsible section by a click on its title row.
    void expand(const QString& title)
    {
        for (QWidget* card : screen->findChildren<QWidget*>(u"expandableSectionCard"_qs))
            if (card->property("sectionTitle").toString() == title)
                QTest::mouseClick(card->findChild<QPushButton*>(u"sectionHeader"_qs), Qt::LeftButton);
        QCoreApplication::processEvents();
    }

    template <typename T = QPushButton>
    T* find(const QString& name) { return shownChild<T>(screen, name); }

    QPushButton* buttonWithText(const QString& text)
    {
        for (QPushButton* button : shownChildren<QPushButton>(screen))
            if (button->text() == text)
                return button;
        return nullptr;
    }

    QList<QWidget*> tiles() { return shownChildren<QWidget>(screen, u"memoryTile"_qs); }

    bool waitLoaded()
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 5000) {
            QCoreApplication::processEvents();
            if (!screen->memoriesLoading())
                return true;
            QTest::qWait(5);
        }
        return false;
    }

    // Presses the confirming (or cancelling) button of the dialog on top.
    bool answerDialog(bool confirm)
    {
        QElapsedTimer waited;
        waited.start();
        while (!h.navigator->topDialog() && waited.elapsed() < 3000)
            QTest::qWait(5);
        DialogRoute* route = h.navigator->topDialog();
        if (!route)
            return false;
        auto* button = route->findChild<QPushButton*>(confirm ? u"dialogConfirm"_qs : u"dialogCancel"_qs);
        if (!button)
            return false;
        QTest::mouseClick(button, Qt::LeftButton);
        QTest::qWait(20);
        return true;
    }

    QString dialogText()
    {
        DialogRoute* route = h.navigator->topDialog();
        auto* label = route ? route->findChild<QLabel*>(u"dialogText"_qs) : nullptr;
        return label ? label->text() : QString();
    }

    ConversationSettings stored()
    {
        return h.fixture.state().conversationSettingsOrNull(conversationId).value_or(ConversationSettings());
    }

    QStringList checkedChips()
    {
        QStringList out;
        for (QPushButton* chip : screen->findChildren<QPushButton*>())
            if (chip->property("korvelVariant").toString() == u"chip"_qs && chip->isChecked())
                out.append(chip->text());
        return out;
    }

    QSlider* slider(const QString& label)
    {
        for (QWidget* tile : screen->findChildren<QWidget*>(u"doubleSlider"_qs))
            if (tile->property("sliderLabel").toString() == label)
                return tile->findChild<QSlider*>();
        return nullptr;
    }

    QList<QString> memoryRequests()
    {
        QList<QString> pages;
        for (const FakeRequest& request : h.fixture.service().requestsTo(u"/chat/memories"_qs))
            if (request.method == "GET")
                pages.append(request.queryValue(u"page"_qs));
        return pages;
    }
};

} // namespace

class TestConversationSettingsScreen : public QObject {
    Q_OBJECT

private slots:
    void showsCharacterDefaultsAndSavesEachChange();
    void failedSaveRollsTheControlsBack();
    void memoriesPageByPageWithSelection();
    void memoryPagesWithoutTotals();
    void deletingReloadsTheRightPage();
    void failedMemoryLoadsAndSavesAreReported();
    void renameSendsOnlyRealChanges();
    void clearAndDeleteAskFirst();
    void pageStandsOverTheChatBackground();
    // The scroll bar's thumb is where the page is: at the top of the page it shows at the
    // top of the bar, at the end at the bottom. The thumb is told from the groove by what
    // shows: the rows of the bar that stand out from the page beside it.
    void theScrollBarThumbFollowsThePage()
    {
        Page p;
        MemoryService memories(p.h.fixture.service(), 0);
        p.h.window.resize(700, 500);
        p.open();
        QVERIFY(p.waitLoaded());
        auto* scroll = p.screen->findChild<QScrollArea*>(u"settingsScroll"_qs);
        QVERIFY(scroll);
        QScrollBar* bar = scroll->verticalScrollBar();
        QTRY_VERIFY(bar->isVisible() && bar->maximum() > bar->pageStep() / 2);
        // The rows of the bar whose middle differs from the page just left of it.
        const auto shownRows = [&] {
            QTest::qWait(20);
            const QImage shot = p.h.window.grab().toImage();
            const QPoint origin = bar->mapTo(&p.h.window, QPoint());
            const int x = origin.x() + bar->width() / 2;
            const int beside = origin.x() - 3;
            std::pair<int, int> run{-1, -1};
            for (int y = 0; y < bar->height(); ++y) {
                const QColor a = shot.pixelColor(x, origin.y() + y);
                const QColor b = shot.pixelColor(beside, origin.y() + y);
                const int diff = std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
                if (diff > 30) {
                    if (run.first < 0)
                        run.first = y;
                    run.second = y;
                }
            }
            return run;
        };
        const int h = bar->height();
        bar->setValue(0);
        const auto top = shownRows();
        QVERIFY2(top.first >= 0 && top.first < h / 10 && top.second < h * 3 / 4,
                 qPrintable(u"%1-%2 of %3"_qs.arg(top.first).arg(top.second).arg(h)));
        bar->setValue(bar->maximum());
        const auto end = shownRows();
        QVERIFY2(end.first > h / 4 && end.second > h * 9 / 10,
                 qPrintable(u"%1-%2 of %3"_qs.arg(end.first).arg(end.second).arg(h)));
        // Half way, the thumb is in the middle.
        bar->setValue(bar->maximum() / 2);
        const auto middle = shownRows();
        QVERIFY2(middle.first > top.first && middle.second < end.second && middle.first > h / 10,
                 qPrintable(u"%1-%2 of %3"_qs.arg(middle.first).arg(middle.second).arg(h)));
    }

    void pageFactoryBuildsThePage();
};

void TestConversationSettingsScreen::showsCharacterDefaultsAndSavesEachChange()
{
    Page p;
    MemoryService memories(p.h.fixture.service(), 0);
    p.open();
    QVERIFY(p.waitLoaded());
    QVERIFY(!p.find<editor::ToggleSwitch>(u"使用角色卡预设"_qs)); // the section starts closed
    p.expand(u"模型参数"_qs);
    auto* presets = p.find<editor::ToggleSwitch>(u"使用角色卡预设"_qs);
    auto* humanized = p.find<editor::ToggleSwitch>(u"拟人化回复"_qs);
    QVERIFY(presets && humanized);
    // Never stored: the character's defaults, presets on.
    QVERIFY(presets->isChecked());
    QCOMPARE(p.checkedChips(), QStringList({u"300"_qs, u"8K"_qs}));
    QCOMPARE(p.slider(u"温度"_qs)->value(), 6);
    QVERIFY(p.screen->findChild<QLabel*>(u"sectionSubtitle"_qs));

    // Moving the temperature to 1.3 stores it and leaves the presets.
    p.slider(u"温度"_qs)->setValue(13);
    QTRY_COMPARE(p.stored().temperature, 1.3);
    QVERIFY(!p.stored().useDefaultModelParameters);
    QTRY_VERIFY(!presets->isChecked());
    // Back on: every parameter from the character.
    presets->click();
    QTRY_VERIFY(p.stored().useDefaultModelParameters);
    QCOMPARE(p.stored().temperature, 0.6);
    QCOMPARE(p.stored().maxTokens, qint64(8192));
    QCOMPARE(p.slider(u"温度"_qs)->value(), 6);

    // Humanized replies: 100 messages and 1K; off again: 10.
    humanized->click();
    QTRY_COMPARE(p.checkedChips(), QStringList({u"100"_qs, u"1K"_qs}));
    humanized->click();
    QTRY_COMPARE(p.checkedChips(), QStringList({u"10"_qs, u"1K"_qs}));

    // A chip stores its one value and leaves the presets; the selected chip stays selected.
    p.buttonWithText(u"32K"_qs)->click();
    QTRY_COMPARE(p.stored().maxTokens, qint64(32768));
    QVERIFY(!p.stored().useDefaultModelParameters);
    p.buttonWithText(u"32K"_qs)->click();
    QVERIFY(p.buttonWithText(u"32K"_qs)->isChecked());
}

void TestConversationSettingsScreen::failedSaveRollsTheControlsBack()
{
    Page p;
    MemoryService memories(p.h.fixture.service(), 0);
    p.open();
    QVERIFY(p.waitLoaded());
    p.expand(u"模型参数"_qs);
    p.buttonWithText(u"500"_qs)->click();
    QTRY_COMPARE(p.stored().maxInputMessages, qint64(500));
    QTest::qWait(50);
    {
        BlockedStore blocked(p.h.fixture);
        // The refused write cannot end inside the click (it fails at once on the file
        // thread), so the chips are seen on 100 before the refusal comes back.
        HeldFileWork held;
        p.buttonWithText(u"100"_qs)->click();
        QCOMPARE(p.checkedChips().first(), u"100"_qs);
        held.release();
        // The store refuses: the state and the chips go back to 500.
        QTRY_COMPARE(p.stored().maxInputMessages, qint64(500));
        QTRY_COMPARE(p.checkedChips().first(), u"500"_qs);
    }
}

void TestConversationSettingsScreen::memoriesPageByPageWithSelection()
{
    Page p;
    MemoryService memories(p.h.fixture.service(), 23);
    p.open();
    QVERIFY(p.waitLoaded());
    QCOMPARE(p.tiles().size(), 10);
    QCOMPARE(p.find<QLabel>(u"memoryPager"_qs)->text(), u"第 1 / 3 页 · 共 23 条"_qs);
    QVERIFY(!p.find(u"previousPage"_qs)->isEnabled());
    // Memory 1 belongs to this character, 2 is global and inactive; categories and
    // importance read through their labels.
    const QList<QLabel*> headings = shownChildren<QLabel>(p.screen, u"memoryHeading"_qs);
    QCOMPARE(headings[0]->text(), u"当前角色 · 偏好"_qs);
    QCOMPARE(headings[2]->text(), u"当前角色 · unknown"_qs); // a category outside the five is its own label
    QCOMPARE(shownChildren<QLabel>(p.screen, u"memoryHeading"_qs)[1]->text(), u"全局 · 偏好"_qs);
    QCOMPARE(shownChildren<QLabel>(p.screen, u"memoryInactive"_qs).size(), 1);
    QCOMPARE(shownChildren<QLabel>(p.screen, u"memoryImportance"_qs)[3]->text(), u"重要度 低"_qs); // 0 clamps to 1

    p.find(u"nextPage"_qs)->click();
    QVERIFY(p.waitLoaded());
    QCOMPARE(p.screen->memoryPage(), 2);
    QCOMPARE(p.find<QLabel>(u"memoryPager"_qs)->text(), u"第 2 / 3 页 · 共 23 条"_qs);

    // Selection: a tap on a tile selects it; select-all flips to clear-all.
    p.find(u"selectionMode"_qs)->click();
    QVERIFY(p.screen->memorySelectionMode());
    QVERIFY(!p.find(u"addMemory"_qs)->isEnabled());
    QVERIFY(!p.find(u"deleteSelected"_qs)->isEnabled());
    QTest::mouseClick(p.tiles()[0], Qt::LeftButton);
    QCOMPARE(p.screen->selectedMemoryIds(), QSet<qint64>({11}));
    QCOMPARE(p.find(u"deleteSelected"_qs)->text(), u"删除已选 (1)"_qs);
    p.find(u"selectAll"_qs)->click();
    QCOMPARE(p.screen->selectedMemoryIds().size(), 10);
    QCOMPARE(p.find(u"selectAll"_qs)->text(), u"取消全选"_qs);
    p.find(u"selectAll"_qs)->click();
    QVERIFY(p.screen->selectedMemoryIds().isEmpty());
    QCOMPARE(p.find(u"selectAll"_qs)->text(), u"全选"_qs);

    // Another page drops the selected ids of this one.
    QTest::mouseClick(p.tiles()[1], Qt::LeftButton);
    p.find(u"nextPage"_qs)->click();
    QVERIFY(p.waitLoaded());
    QCOMPARE(p.screen->memoryPage(), 3);
    QVERIFY(p.screen->selectedMemoryIds().isEmpty());
    QCOMPARE(p.tiles().size(), 3);
    QVERIFY(!p.find(u"nextPage"_qs)->isEnabled());
}

void TestConversationSettingsScreen::memoryPagesWithoutTotals()
{
    Page p;
    MemoryService memories(p.h.fixture.service(), 4);
    memories.reportPages = false;
    p.open();
    QVERIFY(p.waitLoaded());
    QCOMPARE(p.find<QLabel>(u"memoryPager"_qs)->text(), u"第 1 / 1 页 · 共 4 条"_qs);
    QVERIFY(!p.find(u"nextPage"_qs)->isEnabled());

    Page empty;
    MemoryService none(empty.h.fixture.service(), 0);
    empty.open();
    QVERIFY(empty.waitLoaded());
    QVERIFY(empty.find<QLabel>(u"noMemories"_qs));
    QVERIFY(!empty.find<QLabel>(u"memoryPager"_qs));
    QVERIFY(!empty.find(u"selectionMode"_qs)->isEnabled());
}

void TestConversationSettingsScreen::deletingReloadsTheRightPage()
{
    Page p;
    MemoryService memories(p.h.fixture.service(), 21);
    p.open();
    QVERIFY(p.waitLoaded());
    p.find(u"nextPage"_qs)->click();
    QVERIFY(p.waitLoaded());
    p.find(u"nextPage"_qs)->click();
    QVERIFY(p.waitLoaded());
    QCOMPARE(p.tiles().size(), 1);
    p.h.fixture.service().clearLog();
    // Deleting the only memory of page 3 asks first, then reloads page 2.
    p.find<QToolButton>(u"deleteMemory"_qs)->click();
    QTRY_COMPARE(p.dialogText(), u"确认删除这条长期记忆？"_qs);
    QVERIFY(p.answerDialog(true));
    QVERIFY(p.waitLoaded());
    QTRY_COMPARE(p.memoryRequests(), QList<QString>({u"2"_qs}));
    QTRY_COMPARE(p.screen->memoryPage(), 2);
    QTRY_COMPARE(p.tiles().size(), 10);
    QCOMPARE(memories.ids.size(), 20);

    // Deleting the selected memories of a whole page, one request after another.
    p.find(u"selectionMode"_qs)->click();
    p.find(u"selectAll"_qs)->click();
    p.h.fixture.service().clearLog();
    p.find(u"deleteSelected"_qs)->click();
    QTRY_COMPARE(p.dialogText(), u"确认删除已选择的 10 条长期记忆？"_qs);
    QVERIFY(p.answerDialog(true));
    QVERIFY(p.waitLoaded());
    QTRY_COMPARE(p.memoryRequests(), QList<QString>({u"1"_qs}));
    QCOMPARE(p.h.fixture.service().requests().first().method, QByteArray("DELETE"));
    QCOMPARE(memories.ids.size(), 10);
    QVERIFY(!p.screen->memorySelectionMode());
    QTRY_COMPARE(p.tiles().size(), 10);
    QCOMPARE(p.screen->memoryPage(), 1);

    // Cancelling deletes nothing.
    p.find<QToolButton>(u"deleteMemory"_qs)->click();
    QVERIFY(p.answerDialog(false));
    QCOMPARE(memories.ids.size(), 10);
}

void TestConversationSettingsScreen::failedMemoryLoadsAndSavesAreReported()
{
    Page p;
    MemoryService memories(p.h.fixture.service(), 3);
    p.open();
    QVERIFY(p.waitLoaded());
    memories.failing = true;
    p.h.fixture.service().on("POST", u"/chat/memories"_qs,
                             FakeResponse::json({{"message", "保存不了"}}, 500));
    p.find(u"addMemory"_qs)->click();
    QTRY_VERIFY(p.h.navigator->topDialog());
    auto* content = p.h.navigator->topDialog()->findChild<QPlainTextEdit*>(u"memoryContentField"_qs);
    QVERIFY(content);
    content->setPlainText(u"  喜欢雨天  "_qs);
    QVERIFY(p.answerDialog(true));
    QTRY_VERIFY(p.h.lastMessage().startsWith(u"长期记忆保存失败："_qs));
    const Json body = p.h.fixture.service().requestsTo(u"/chat/memories"_qs).last().json();
    QCOMPARE(dumpJson(body["content"]), u"\"喜欢雨天\""_qs);
    QCOMPARE(dumpJson(body["character_id"]), u"77"_qs);
    QCOMPARE(dumpJson(body["importance"]), u"3"_qs);
    QCOMPARE(p.tiles().size(), 3);
    // A reload that fails is reported and the page keeps what it showed.
    p.find<QToolButton>(u"deleteMemory"_qs)->click();
    QVERIFY(p.answerDialog(true));
    QTRY_VERIFY(p.h.lastMessage().startsWith(u"长期记忆加载失败："_qs));
    QVERIFY(p.waitLoaded());
    QCOMPARE(p.tiles().size(), 3);
}

void TestConversationSettingsScreen::renameSendsOnlyRealChanges()
{
    Page p;
    MemoryService memories(p.h.fixture.service(), 0);
    p.open();
    QVERIFY(p.waitLoaded());
    auto openRename = [&]() -> QLineEdit* {
        p.find(u"renameButton"_qs)->click();
        QElapsedTimer waited;
        waited.start();
        while (!p.h.navigator->topDialog() && waited.elapsed() < 3000)
            QTest::qWait(5);
        DialogRoute* route = p.h.navigator->topDialog();
        return route ? route->findChild<QLineEdit*>(u"renameField"_qs) : nullptr;
    };
    QLineEdit* field = openRename();
    QVERIFY(field);
    QCOMPARE(field->text(), u"林夏"_qs);
    QCOMPARE(field->maxLength(), 40);
    // Unchanged or blank: nothing happens.
    QVERIFY(p.answerDialog(true));
    field = openRename();
    field->setText(u"   "_qs);
    QVERIFY(p.answerDialog(true));
    QTest::qWait(30);
    QCOMPARE(p.screen->conversation().title, u"林夏"_qs);
    QVERIFY(p.h.messages.isEmpty());
    // A new name is stored and shown next time.
    field = openRename();
    field->setText(u"  雨夜的林夏 "_qs);
    QVERIFY(p.answerDialog(true));
    QTRY_COMPARE(p.h.lastMessage(), u"对话备注已更新"_qs);
    QCOMPARE(p.screen->conversation().title, u"雨夜的林夏"_qs);
    field = openRename();
    QCOMPARE(field->text(), u"雨夜的林夏"_qs);
    QVERIFY(p.answerDialog(false));
}

void TestConversationSettingsScreen::clearAndDeleteAskFirst()
{
    Page p;
    MemoryService memories(p.h.fixture.service(), 0);
    p.open();
    QVERIFY(p.waitLoaded());
    QSignalSpy finished(p.screen, &ConversationSettingsScreen::finished);

    p.find(u"clearButton"_qs)->click();
    QTRY_COMPARE(p.dialogText(), u"确认清空与“林夏”的全部聊天记录？\n\n不会删除对话入口，也不会删除长期记忆。"_qs);
    QVERIFY(p.answerDialog(false));
    QVERIFY(p.h.messages.isEmpty());
    p.find(u"clearButton"_qs)->click();
    QVERIFY(p.answerDialog(true));
    QTRY_COMPARE(p.h.lastMessage(), u"聊天记录已清空，已保留对话和长期记忆"_qs);
    QCOMPARE(p.h.navigator->topPage(), p.screen);

    // A store that refuses keeps the page open and answers nothing.
    {
        BlockedStore blocked(p.h.fixture);
        p.find(u"deleteConversationButton"_qs)->click();
        QTRY_VERIFY(p.dialogText().startsWith(u"确认删除与“林夏”的这个对话？"_qs));
        QVERIFY(p.answerDialog(true));
        QTest::qWait(100);
        QVERIFY(finished.isEmpty());
        QCOMPARE(p.h.navigator->topPage(), p.screen);
    }
    QPointer<ConversationSettingsScreen> screen(p.screen);
    p.find(u"deleteConversationButton"_qs)->click();
    QVERIFY(p.answerDialog(true));
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.first().first().toBool(), true);
    QTRY_VERIFY(p.h.navigator->topPage() != screen.data());
}

// The page lies over the conversation's chat background, which follows the settings
// chosen on the page and the device background in the state.
void TestConversationSettingsScreen::pageStandsOverTheChatBackground()
{
    Page p;
    MemoryService memories(p.h.fixture.service(), 0);
    AppState& state = p.h.fixture.state();
    runTask(state.saveLocalBackgroundSettings(
        LocalBackgroundSettings::defaultValue().copyWith({.mode = u"color"_qs, .color = u"#203040"_qs})));
    p.open();
    QVERIFY(p.waitLoaded());
    auto* background = p.screen->findChild<ChatBackground*>();
    QVERIFY(background);
    QVERIFY(background->isVisible());
    QCOMPARE(background->geometry(), p.screen->rect());
    // Never stored: the conversation follows the account, over the device background.
    QCOMPARE(background->effectiveBackgroundMode(), u"default"_qs);
    QCOMPARE(background->overlay(), ChatBackground::Overlay::none);
    QCOMPARE(background->shownLocalBackground().color, u"#203040"_qs);

    // A swatch chosen on the page is stored and covers the page at once.
    p.expand(u"页面背景"_qs);
    const QString swatch = BackgroundSettingsControls::swatchColors().at(2);
    QTest::mouseClick(p.find<QAbstractButton>(u"swatch-2"_qs), Qt::LeftButton);
    QTRY_COMPARE(p.stored().backgroundMode, u"color"_qs);
    QTRY_COMPARE(background->overlay(), ChatBackground::Overlay::color);
    QCOMPARE(background->overlayColor(), QColor(swatch));

    // The device background changed elsewhere: the page follows it, and drops it when it
    // is no longer shown in chats.
    runTask(state.saveLocalBackgroundSettings(state.backgroundSettings.copyWith({.color = u"#405060"_qs})));
    QTRY_COMPARE(background->shownLocalBackground().color, u"#405060"_qs);
    runTask(state.saveLocalBackgroundSettings(state.backgroundSettings.copyWith({.showInChat = false})));
    QTRY_COMPARE(background->shownLocalBackground().mode, u"default"_qs);

    // Following the account again takes the overlay away.
    QTest::mouseClick(p.find<QAbstractButton>(u"mode-default"_qs), Qt::LeftButton);
    QTRY_COMPARE(p.stored().backgroundMode, u"default"_qs);
    QTRY_COMPARE(background->overlay(), ChatBackground::Overlay::none);
    QCOMPARE(background->geometry(), p.screen->rect());
}

void TestConversationSettingsScreen::pageFactoryBuildsThePage()
{
    ScreenHarness h;
    QWidget* page = AppPages::standard().conversationSettings(*h.context, sampleCharacter(), conversationId);
    QVERIFY(qobject_cast<ConversationSettingsScreen*>(page));
    delete page;
}

QTEST_MAIN(TestConversationSettingsScreen)
#include "test_conversation_settings_screen.moc"
