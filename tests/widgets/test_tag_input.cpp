#include "support/widget_lookup.h"
#include "theme/app_theme.h"
#include "utils/api_error.h"
#include "widgets/tag_input.h"

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <QCoro/QCoroTimer>

#include <chrono>

using namespace korvel;
using korvel::testing::shownChild;
using korvel::testing::shownChildren;

namespace {

// Builds an entry in the form a tag source delivers, an object with a name.
Json tag(const char* name)
{
    Json entry = Json::object();
    entry["name"] = name;
    return entry;
}

// Captures the list by value, so the source can outlive the caller's list. It finishes without
// suspending; the test of late delivery uses a source of its own that waits.
PublicTagsSource fixedTags(QList<Json> tags)
{
    return [tags]() -> QCoro::Task<QList<Json>> { co_return tags; };
}

// The editor's part: owns the list, stores what it is told and rebuilds the widget.
struct Editor {
    // The list the widget is fed from. It is declared before root and initialised first, because
    // the constructor body calls fields(), which reads it.
    QStringList tags;
    // Each list the widget reported, in order, so a test can tell two reports of one tag from a
    // single report of two.
    QList<QStringList> reported;
    QWidget root;
    TagInput* input = nullptr;

    explicit Editor(QStringList start, PublicTagsSource source = fixedTags({})) : tags(std::move(start))
    {
        AppTheme::pink().applyTo(&root);
        input = new TagInput(fields(), std::move(source), &root);
        root.resize(480, 300);
        root.show();
    }
    // The callback captures this, so the editor has to stay at its address while the widget lives;
    // the QWidget member already rules out copying and moving it.
    TagInput::Fields fields()
    {
        return {.tags = tags,
                .onChanged =
                    [this](const QStringList& next) {
                        reported.append(next);
                        tags = next;
                        // The rebuild runs inside the widget's own callback, so the widget has to
                        // cope with setFields arriving while it is still handling the change.
                        // Storing the list first matters, since fields() copies it.
                        input->setFields(fields());
                    },
                .label = u"标签"_qs,
                .hintText = u"输入标签，空格自动添加"_qs};
    }
    // Reads the tag stored on each shown chip, so the result does not depend on how the chip draws
    // it.
    QStringList chipTags() const
    {
        QStringList out;
        for (QFrame* chip : shownChildren<QFrame>(input, u"tag-chip"_qs))
            out.append(chip->property("tag").toString());
        return out;
    }
    QStringList suggestionChips() const
    {
        QStringList out;
        for (QPushButton* chip : shownChildren<QPushButton>(input, u"suggestion"_qs))
            out.append(chip->text());
        return out;
    }
};

} // namespace

class TestTagInput : public QObject {
    Q_OBJECT
private slots:
    // A space on an empty field is swallowed without a report. After a word it adds the tag and
    // empties the field, and the add button is visible only while there is text to add.
    void aSpaceEndsATag()
    {
        Editor editor({});
        QLineEdit* field = editor.input->field();
        QTest::keyClicks(field, u" "_qs);
        QVERIFY(editor.reported.isEmpty());
        QCOMPARE(field->text(), QString());

        QTest::keyClicks(field, u"gentle"_qs);
        QVERIFY(editor.input->addButton()->isVisibleTo(editor.input));
        QTest::keyClicks(field, u" "_qs);
        QCOMPARE(editor.reported, QList<QStringList>{{u"gentle"_qs}});
        QCOMPARE(field->text(), QString());
        QVERIFY(!editor.input->addButton()->isVisibleTo(editor.input));
        QCOMPARE(editor.chipTags(), QStringList{u"gentle"_qs});
    }

    // The pieces are b, a, an empty one, the one with the odd blanks, and y. Two of them are new,
    // so there are two reports, the second building on the first. No space follows y, so it stays
    // in the field as a word still being typed, with the cursor behind it.
    void pastedWordsAddAllButTheLast()
    {
        Editor editor({u"a"_qs});
        // Going through the clipboard delivers the whole text in one change, whereas typed keys
        // would come one at a time.
        QApplication::clipboard()->setText(u"b a  c\u3000d\tx y"_qs);
        editor.input->field()->paste();
        // "a" is already chosen and the empty piece is skipped; the ideographic space
        // and the tab stay inside their pieces.
        QCOMPARE(editor.reported, (QList<QStringList>{{u"a"_qs, u"b"_qs}, {u"a"_qs, u"b"_qs, u"c\u3000d\tx"_qs}}));
        QCOMPARE(editor.input->field()->text(), u"y"_qs);
        QCOMPARE(editor.input->field()->cursorPosition(), 1);
    }

    // Comparison is case-sensitive: Cat is refused as a duplicate and stays in the field, while
    // cat is a new tag. Trimming also removes the ideographic space in front of it.
    void enterAddsOnlyNewTags()
    {
        Editor editor({u"Cat"_qs});
        QLineEdit* field = editor.input->field();
        field->setText(u"Cat"_qs);
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(editor.reported.isEmpty());
        QCOMPARE(field->text(), u"Cat"_qs);

        field->setText(u"\u3000cat"_qs);
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(editor.reported, (QList<QStringList>{{u"Cat"_qs, u"cat"_qs}}));
        QCOMPARE(field->text(), QString());

        // The add button adds the trimmed text; a chip's delete removes it.
        field->setText(u" dog "_qs);
        QTest::mouseClick(editor.input->addButton(), Qt::LeftButton);
        QCOMPARE(editor.tags, (QStringList{u"Cat"_qs, u"cat"_qs, u"dog"_qs}));
        // Chips follow the order of the list, so index 1 is cat.
        QFrame* catChip = shownChildren<QFrame>(editor.input, u"tag-chip"_qs).at(1);
        QTest::mouseClick(catChip->findChild<QToolButton*>(u"remove"_qs), Qt::LeftButton);
        QCOMPARE(editor.tags, (QStringList{u"Cat"_qs, u"dog"_qs}));
        QCOMPARE(editor.chipTags(), (QStringList{u"Cat"_qs, u"dog"_qs}));
    }

    // Eight entries become five: blanks around a name are trimmed, the second a is merged, and the
    // entries with no name or a blank one are dropped. Sorting goes by character code, so B and Z
    // come before a.
    void suggestionsAreCleanSortedAndHideChosenTags()
    {
        Editor editor({u"b"_qs}, fixedTags({tag(" b "), tag("a"), Json::object(), tag("B"), tag("  "), tag("a"),
                                            tag("Z"), tag("\u00e9")}));
        QTRY_COMPARE(editor.input->suggestions(), (QStringList{u"B"_qs, u"Z"_qs, u"a"_qs, u"b"_qs, u"\u00e9"_qs}));
        // A chosen tag stays in suggestions() and is only left out of the chips, which is why
        // removing b further down brings its chip back in its sorted place.
        QCOMPARE(editor.suggestionChips(), (QStringList{u"B"_qs, u"Z"_qs, u"a"_qs, u"\u00e9"_qs}));
        QVERIFY(shownChild(editor.input, u"suggestion-caption"_qs));

        QTest::mouseClick(shownChildren<QPushButton>(editor.input, u"suggestion"_qs).at(1), Qt::LeftButton);
        QCOMPARE(editor.tags, (QStringList{u"b"_qs, u"Z"_qs}));
        QCOMPARE(editor.suggestionChips(), (QStringList{u"B"_qs, u"a"_qs, u"\u00e9"_qs}));
        QFrame* bChip = shownChildren<QFrame>(editor.input, u"tag-chip"_qs).at(0);
        QTest::mouseClick(bChip->findChild<QToolButton*>(u"remove"_qs), Qt::LeftButton);
        QCOMPARE(editor.suggestionChips(), (QStringList{u"B"_qs, u"a"_qs, u"b"_qs, u"\u00e9"_qs}));
    }

    void failedSuggestionsShowNothing_data()
    {
        QTest::addColumn<bool>("throws");
        QTest::newRow("source fails") << true;
        QTest::newRow("a name that is not a text") << false;
    }
    void failedSuggestionsShowNothing()
    {
        QFETCH(bool, throws);
        Json numbered = Json::object();
        numbered["name"] = 7;
        Editor editor({}, [throws, numbered]() -> QCoro::Task<QList<Json>> {
            if (throws)
                throw ApiError(u"offline"_qs);
            // The first entry is valid, so an empty result means that one name of the wrong type
            // discards the whole list; an entry without a name is merely skipped.
            co_return QList<Json>{tag("ok"), numbered};
        });
        QTRY_VERIFY(editor.input->suggestions().isEmpty());
        QVERIFY(!shownChild(editor.input, u"suggestion-caption"_qs));
        QVERIFY(editor.suggestionChips().isEmpty());
    }

    // The widget is destroyed while its source is still waiting. The source finishes regardless,
    // but the signal must not follow.
    void lateSuggestionsForAGoneWidgetAreDropped()
    {
        bool delivered = false;
        auto editor = std::make_unique<Editor>(QStringList{}, [&delivered]() -> QCoro::Task<QList<Json>> {
            co_await QCoro::sleepFor(std::chrono::milliseconds(20));
            delivered = true;
            co_return QList<Json>{tag("late")};
        });
        QSignalSpy loaded(editor->input, &TagInput::suggestionsLoaded);
        editor.reset();
        QTRY_VERIFY(delivered);
        // Leaves time for anything still waiting on the source to run; counting at once could miss
        // a late signal.
        QTest::qWait(10);
        QCOMPARE(loaded.size(), 0);
    }
};

QTEST_MAIN(TestTagInput)
#include "test_tag_input.moc"
