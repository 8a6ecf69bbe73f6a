#include "app/app_context.h"
#include "app/navigator.h"
#include "theme/app_theme.h"
#include "utils/external_link.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using namespace korvel;

namespace {

// A main window with a navigator whose root page holds an editor and a button.
struct Window {
    QWidget window;
    Navigator* navigator;
    QWidget* root;
    QLineEdit* editor;
    QPushButton* button;

    explicit Window(int transitionMs = 0)
    {
        AppTheme::pink().applyTo(&window);
        window.resize(480, 360);
        navigator = new Navigator(&window);
        navigator->setTransitionMs(transitionMs);
        root = new QWidget;
        editor = new QLineEdit(root);
        editor->setGeometry(10, 10, 200, 30);
        button = new QPushButton(u"按钮"_qs, root);
        button->setGeometry(10, 60, 200, 40);
        navigator->resetTo(root);
        window.show();
    }
};

QWidget* pageWithEditor()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(new QLineEdit(page));
    return page;
}

void clickAt(QWidget& window, QPoint position)
{
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, position);
}

} // namespace

class TestNavigator : public QObject {
    Q_OBJECT
private slots:
    void pushKeepsThePageBelowAndEscapePopsIt()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.window));
        QCOMPARE(Navigator::of(w.editor), w.navigator);
        w.editor->setText(u"草稿"_qs);

        QPointer<QWidget> pushed = pageWithEditor();
        w.navigator->push(pushed);
        QCOMPARE(w.navigator->topPage(), pushed.data());
        QCOMPARE(w.navigator->pageCount(), 2);
        QVERIFY(!w.root->isVisible());
        QCOMPARE(pushed->geometry(), w.window.rect());

        // Escape typed into the pushed page's editor pops the page.
        QLineEdit* field = pushed->findChild<QLineEdit*>();
        QTest::keyClick(field, Qt::Key_Escape);
        QCOMPARE(w.navigator->pageCount(), 1);
        QTRY_VERIFY(!pushed);
        QVERIFY(w.root->isVisible());
        QCOMPARE(w.editor->text(), u"草稿"_qs); // the page below kept its state

        // At the root there is nothing to pop: Escape is left to others.
        QVERIFY(!w.navigator->handleEscape());
        QVERIFY(!w.navigator->pop());
        QCOMPARE(w.navigator->topPage(), w.root);

        // Resizing the window resizes the routes.
        w.window.resize(600, 400);
        QCOMPARE(w.root->size(), QSize(600, 400));
    }

    void aGuardedPageStaysUntilItsGuardAllows()
    {
        Window w;
        bool allow = false;
        int asked = 0;
        QWidget* guarded = pageWithEditor();
        w.navigator->push(guarded, [&] {
            ++asked;
            return allow;
        });
        QVERIFY(w.navigator->handleEscape()); // taken, but refused
        QCOMPARE(asked, 1);
        QCOMPARE(w.navigator->topPage(), guarded);
        QVERIFY(!w.navigator->maybePop());
        allow = true;
        QVERIFY(w.navigator->handleEscape());
        QCOMPARE(w.navigator->topPage(), w.root);
    }

    void escapeClosesTheTopDialogBeforeAnyPage()
    {
        Window w;
        w.navigator->push(pageWithEditor());
        bool allow = false;
        DialogRoute* guarded = w.navigator->showDialog(new QLineEdit, {.barrierDismissible = true, .canPop = [&] {
                                                                           return allow;
                                                                       }});
        DialogRoute* plain = w.navigator->showDialog(new QLineEdit);
        QSignalSpy plainDone(plain, &DialogRoute::finished);
        QSignalSpy guardedDone(guarded, &DialogRoute::finished);

        QTest::keyClick(plain->content(), Qt::Key_Escape);
        QCOMPARE(plainDone.size(), 1);
        QVERIFY(plainDone.first().first().isNull());
        QCOMPARE(w.navigator->topDialog(), guarded);

        // The guarded dialog refuses Escape and the barrier; pages stay as they are.
        QVERIFY(w.navigator->handleEscape());
        QTest::mouseClick(guarded, Qt::LeftButton, {}, QPoint(2, 2));
        QCOMPARE(guardedDone.size(), 0);
        QCOMPARE(w.navigator->pageCount(), 2);

        // Closing it from the dialog itself delivers the result.
        QVERIFY(w.navigator->closeDialog(guarded, 42));
        QCOMPARE(guardedDone.size(), 1);
        QCOMPARE(guardedDone.first().first().toInt(), 42);
        QVERIFY(!w.navigator->closeDialog(guarded)); // once only
        QCOMPARE(w.navigator->dialogCount(), 0);
        QCOMPARE(w.navigator->pageCount(), 2);
    }

    void theBarrierSwallowsClicks()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.window));
        QSignalSpy clicked(w.button, &QPushButton::clicked);
        const QPoint onButton = w.button->geometry().center();

        auto* content = new QWidget;
        content->setMinimumSize(120, 80);
        DialogRoute* fixed = w.navigator->showDialog(content, {.barrierDismissible = false});
        QSignalSpy barrier(fixed, &DialogRoute::barrierClicked);
        clickAt(w.window, onButton);
        QCOMPARE(barrier.size(), 1);
        QCOMPARE(clicked.size(), 0);
        QCOMPARE(w.navigator->dialogCount(), 1);
        QCOMPARE(content->geometry().center(), w.window.rect().center());
        w.navigator->closeDialog(fixed);

        // A dismissible barrier closes its dialog and still lets nothing through.
        DialogRoute* dismissible = w.navigator->showDialog(new QLabel(u"对话框"_qs));
        QSignalSpy done(dismissible, &DialogRoute::finished);
        clickAt(w.window, onButton);
        QCOMPARE(done.size(), 1);
        QCOMPARE(clicked.size(), 0);

        // With the dialogs gone the same click reaches the button.
        QTRY_COMPARE(w.window.findChildren<DialogRoute*>().size(), 0);
        clickAt(w.window, onButton);
        QCOMPARE(clicked.size(), 1);
    }

    void pagesAndDialogsFadeInAndOut()
    {
        Window w(60);
        QWidget* page = pageWithEditor();
        w.navigator->push(page);
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(page->graphicsEffect());
        QVERIFY(effect);
        QVERIFY(effect->opacity() < 1.0);
        QVERIFY(w.root->isVisible()); // shows through while the page fades in
        QTRY_VERIFY(!page->graphicsEffect());
        QVERIFY(!w.root->isVisible());

        QPointer<DialogRoute> dialog = w.navigator->showDialog(new QLabel(u"对话框"_qs));
        QVERIFY(dialog->graphicsEffect());
        w.navigator->closeDialog(dialog);
        QVERIFY(dialog); // still fading out
        QVERIFY(dialog->testAttribute(Qt::WA_TransparentForMouseEvents));
        QTRY_VERIFY(!dialog);
    }

    void contextIsFoundUpTheParents()
    {
        QWidget scope;
        auto* inner = new QWidget(&scope);
        auto* leaf = new QWidget(inner);
        QVERIFY(!AppContext::find(leaf));
        auto context = std::make_shared<AppContext>(AppContext::withSystemPorts());
        AppContext::install(&scope, context);
        QVERIFY(AppContext::find(leaf) == context);
        QVERIFY(dynamic_cast<SystemUrlOpener*>(AppContext::find(leaf)->urlOpener.get()));
        auto nested = std::make_shared<AppContext>();
        AppContext::install(inner, nested);
        QVERIFY(AppContext::find(leaf) == nested);
        QVERIFY(AppContext::find(&scope) == context);
    }
};

QTEST_MAIN(TestNavigator)
#include "test_navigator.moc"
