/*
 * Checks that a state watch runs its update only when the value picked by its selector differs
 * from the last one it saw. The first test follows the general change signal, the second the
 * signal of one area. In both, the callbacks write into locals of the test, which are declared
 * before the owner and so outlive the watch.
 */
#include "app/state_watch.h"

#include "support/state_fixture.h"

#include <QTest>

#include <stdexcept>

using namespace korvel;
using namespace korvel::testing;

class TestStateWatch : public QObject {
    Q_OBJECT
private slots:
    void updatesOnlyWhenTheSliceChanges()
    {
        StateFixture f;
        QList<int> seen;
        auto owner = std::make_unique<QObject>();
        watchState(
            &f.state(), owner.get(), [](const AppState& s) { return s.currentTab; },
            [&seen](int tab) { seen.append(tab); });
        QCOMPARE(seen, QList<int>{1}); // at once with the current value

        emit f.state().changed(); // something else changed
        QCOMPARE(seen, QList<int>{1});
        f.state().currentTab = 3;
        emit f.state().changed();
        // The second signal finds 3 already seen, so 3 is appended once.
        emit f.state().changed();
        QCOMPARE(seen, (QList<int>{1, 3}));

        // A failing update is contained, and the next change is still followed.
        int calls = 0;
        // The closing false leaves out the update at once: with it, calls would reach 3 below
        // instead of 2.
        watchState(
            &f.state(), owner.get(), [](const AppState& s) { return s.currentTab; },
            [&calls](int) {
                ++calls;
                throw std::runtime_error("broken screen");
            },
            false);
        f.state().currentTab = 0;
        emit f.state().changed();
        f.state().currentTab = 2;
        emit f.state().changed();
        QCOMPARE(calls, 2);
        // The first watch still got 0 and 2, although the other one threw on the same signals.
        QCOMPARE(seen, (QList<int>{1, 3, 0, 2}));

        // The watch ends with its owner.
        owner.reset();
        // 1 differs from the last value 2, so a watch still alive would append a fifth entry.
        f.state().currentTab = 1;
        emit f.state().changed();
        QCOMPARE(seen.size(), 4);
    }

    // A watch on one area compares its slice only when that area changed.
    void anAreaWatchFollowsOnlyItsArea()
    {
        StateFixture f;
        int selects = 0;
        QList<QSet<QString>> seen;
        QObject owner;
        watchState(
            &f.state(), &AppState::homeChanged, &owner,
            [&selects](const AppState& s) {
                ++selects;
                return s.selectedHomeCategories;
            },
            [&seen](const QSet<QString>& categories) { seen.append(categories); });
        QCOMPARE(selects, 1);

        f.state().setTab(3); // the session area
        QCOMPARE(f.state().currentTab, 3);
        QCOMPARE(selects, 1);

        f.state().updateCategory(QStringLiteral("古风"));
        QCOMPARE(selects, 2);
        // The empty set is the update made at once, before any category was chosen.
        QCOMPARE(seen, (QList<QSet<QString>>{{}, {QStringLiteral("古风")}}));
    }
};

QTEST_MAIN(TestStateWatch)
#include "test_state_watch.moc"
