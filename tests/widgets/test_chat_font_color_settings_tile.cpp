/*
 * Checks how the chat font colour tile turns a given text and a fallback into its label, its
 * marked swatch and its preview colour, and which text each press hands back. Both tests drive a
 * small rig that shows the tile under the pink theme and records the reported texts. One builds a
 * fresh rig per data row; the other presses through one rig whose colour picker is replaced by a
 * coroutine with a preset answer.
 */
#include "support/widget_lookup.h"
#include "theme/app_theme.h"
#include "widgets/chat_font_color_settings_tile.h"
#include "widgets/chip_controls.h"

#include <QLabel>
#include <QTest>

using namespace korvel;
using korvel::testing::shownChild;

namespace {

// The tile is a child of root and is deleted with it. The callback captures this, so a rig must
// stay at the address where it was built.
struct Tile {
    QWidget root;
    QStringList reported;
    ChatFontColorSettingsTile* tile = nullptr;

    Tile(const QString& value, const QString& fallback, bool allowFollow)
    {
        AppTheme::pink().applyTo(&root);
        tile = new ChatFontColorSettingsTile({.value = value,
                                              .onChanged = [this](QString text) -> QCoro::Task<> {
                                                  // Nothing is awaited here, so the text is already in
                                                  // the list when a mouse click returns and the test
                                                  // can compare without waiting.
                                                  reported.append(text);
                                                  co_return;
                                              },
                                              .fallbackColor = fallback,
                                              .title = u"聊天字体颜色"_qs,
                                              .previewText = u"这是一段聊天内容预览"_qs,
                                              .allowFollow = allowFollow,
                                              .followLabel = u"跟随全局"_qs},
                                             &root);
        root.resize(480, 400);
        root.show();
    }
    template <typename T = QWidget>
    T* child(const QString& name) const { return shownChild<T>(tile, name); }
    // Gives the index of the one selected swatch, -1 for none and -2 for several: with 2 and 5
    // selected, found goes from -1 to 2 and then to -2. All eight swatches must exist, as each
    // lookup is dereferenced.
    int selectedSwatch() const
    {
        int found = -1;
        for (int i = 0; i < 8; ++i)
            if (child<ColorSwatch>(u"swatch-%1"_qs.arg(i))->isSelected())
                found = found == -1 ? i : -2;
        return found;
    }
};

} // namespace

class TestChatFontColorSettingsTile : public QObject {
    Q_OBJECT
private slots:
    void derivesLabelSelectionAndPreview_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("fallback");
        QTest::addColumn<bool>("allowFollow");
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("selected");
        QTest::addColumn<QString>("preview"); // "" for the palette's text colour
        QTest::newRow("lower-case digits") << u"#b91c1c"_qs << u"#FFFFFF"_qs << true << u"#B91C1C"_qs << 5 << u"#B91C1C"_qs;
        QTest::newRow("no hash") << u"ffffff"_qs << QString() << false << u"#FFFFFF"_qs << 7 << u"#FFFFFF"_qs;
        QTest::newRow("empty, follows") << QString() << u"#0f766e"_qs << true << u"跟随全局"_qs << -1 << u"#0F766E"_qs;
        QTest::newRow("empty, no fallback") << QString() << QString() << true << u"跟随全局"_qs << -1 << QString();
        QTest::newRow("empty, no follow") << QString() << QString() << false << u"默认"_qs << -1 << QString();
        // QColor itself would read #abc as a colour, but the tile treats it like an empty text:
        // default label, no swatch, and the fallback as preview.
        QTest::newRow("three digits") << u"#abc"_qs << u"#1F2937"_qs << false << u"默认"_qs << -1 << u"#1F2937"_qs;
    }
    void derivesLabelSelectionAndPreview()
    {
        QFETCH(QString, value);
        QFETCH(QString, fallback);
        QFETCH(bool, allowFollow);
        QFETCH(QString, label);
        QFETCH(int, selected);
        QFETCH(QString, preview);
        Tile t(value, fallback, allowFollow);
        QCOMPARE(t.child<QLabel>(u"value-label"_qs)->text(), label);
        QCOMPARE(t.selectedSwatch(), selected);
        const QColor expected = preview.isEmpty() ? AppTheme::pink().palette.text : QColor(preview);
        QCOMPARE(t.tile->previewColor(), expected);
        // The computed colour must also reach the label that draws the preview.
        QCOMPARE(t.child<QLabel>(u"preview-text"_qs)->palette().color(QPalette::WindowText), expected);
        QCOMPARE(t.child(u"follow"_qs) != nullptr, allowFollow);
    }

    void pressesReportTheirTexts()
    {
        Tile t(u"#1f2937"_qs, QString(), true);
        QList<QPair<QColor, QString>> opened;
        // The picker reads this by reference on each call, so the reset below turns its second
        // answer into a cancelled choice: the picker opens twice, but only three texts are
        // reported for four presses.
        std::optional<QString> answer = u"#0A0B0C"_qs;
        t.tile->setColorPicker([&](QWidget*, QColor initial, QString title) -> QCoro::Task<std::optional<QString>> {
            opened.append({initial, title});
            co_return std::optional<QString>(answer);
        });
        QTest::mouseClick(t.child<ColorSwatch>(u"swatch-6"_qs), Qt::LeftButton);
        QTest::mouseClick(t.child<IconChip>(u"follow"_qs), Qt::LeftButton);
        QTest::mouseClick(t.child<IconChip>(u"custom"_qs), Qt::LeftButton);
        answer.reset();
        QTest::mouseClick(t.child<IconChip>(u"custom"_qs), Qt::LeftButton);
        QCOMPARE(t.reported, (QStringList{u"#F7EEF4"_qs, QString(), u"#0A0B0C"_qs}));
        QCOMPARE(opened.size(), 2);
        QCOMPARE(opened[0].first, QColor(0x1F, 0x29, 0x37));
        QCOMPARE(opened[0].second, u"选择聊天字体颜色"_qs);
        // The tile keeps no choice: it still shows what it was given.
        QCOMPARE(t.child<QLabel>(u"value-label"_qs)->text(), u"#1F2937"_qs);
    }
};

QTEST_MAIN(TestChatFontColorSettingsTile)
#include "test_chat_font_color_settings_tile.moc"
