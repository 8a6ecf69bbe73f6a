#include "app/app_context.h"
#include "app/navigator.h"
#include "theme/app_theme.h"
#include "theme/theme_transition.h"
#include "utils/external_link.h"

#include "support/work_meter.h"

#include <QApplication>
#include <array>
#include <QDir>
#include <QFrame>
#include <QGridLayout>
#include <QPainter>
#include <QPointer>
#include <QScopeGuard>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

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

// A page of crisp black and white lines and text: whatever of it reads through a
// dialog shows as stripes.
class StripedPage : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        for (int y = 0; y < height(); y += 4) {
            painter.fillRect(0, y, width(), 2, Qt::black);
            painter.fillRect(0, y + 2, width(), 2, Qt::white);
        }
        painter.setPen(Qt::black);
        for (int y = 0; y < height(); y += 18)
            painter.drawText(0, y, width(), 18, Qt::AlignLeft, u"表格文字 table text 1234 | 表格文字 table text 5678"_qs);
    }
};

// The largest step of a colour channel between neighbouring pixels of the area: lines
// and glyphs that read make steps of a hundred levels and more; a blurred picture moves
// by a level or two from one pixel to the next.
int sharpestStep(const QImage& picture, const QRect& area)
{
    int step = 0;
    const QRect box = area.intersected(picture.rect().adjusted(0, 0, -1, -1));
    const auto channels = [](QRgb p) { return std::array<int, 3>{qRed(p), qGreen(p), qBlue(p)}; };
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) {
            const auto here = channels(picture.pixel(x, y));
            for (const QRgb neighbour : {picture.pixel(x + 1, y), picture.pixel(x, y + 1)}) {
                const auto there = channels(neighbour);
                for (int c = 0; c < 3; ++c)
                    step = std::max(step, std::abs(here[c] - there[c]));
            }
        }
    return step;
}

// Painter warnings logged while it lives: a widget that could not start its painter.
class PainterWarnings {
public:
    PainterWarnings() { previous() = qInstallMessageHandler(&PainterWarnings::handle); }
    ~PainterWarnings() { qInstallMessageHandler(previous()); }
    static QStringList& seen()
    {
        static QStringList list;
        return list;
    }

private:
    static QtMessageHandler& previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (message.contains(u"QPainter"_qs) || message.contains(u"Painter not active"_qs))
            seen().append(message);
        if (previous())
            previous()(type, context, message);
    }
};

// A page (or a dialog's content) with a shadowed panel inside, as the app's pages have.
QWidget* shadowedPage()
{
    auto* page = new QWidget;
    page->setMinimumSize(200, 120);
    auto* column = new QVBoxLayout(page);
    auto* panel = new QLabel(u"面板 panel"_qs);
    auto* shadow = new QGraphicsDropShadowEffect;
    shadow->setBlurRadius(12);
    panel->setGraphicsEffect(shadow);
    column->addWidget(panel);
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
    // A dialog's surface and fields are translucent; the page beneath may show through
    // them only blurred, never as lines or text: over a page of crisp stripes, the
    // dialog's empty field and the margin of its card are one even colour.
    void dialogsShowNoReadablePageBeneath_data()
    {
        QTest::addColumn<QString>("style");
        for (const char* key : {"pink", "purple", "light", "dark"})
            QTest::newRow(key) << QString::fromLatin1(key);
    }
    void dialogsShowNoReadablePageBeneath()
    {
        QFETCH(QString, style);
        const auto restore = qScopeGuard([] { AppTheme::setApplicationTheme(AppTheme::pink()); });
        AppTheme::setApplicationTheme(AppTheme::forKey(style));
        QWidget window;
        window.resize(640, 480);
        auto* navigator = new Navigator(&window);
        navigator->setTransitionMs(0);
        navigator->resetTo(new StripedPage);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        auto* card = new QFrame;
        card->setProperty("korvelRole", u"dialog"_qs);
        auto* column = new QVBoxLayout(card);
        column->setContentsMargins(24, 24, 24, 24);
        auto* field = new QLineEdit(card);
        field->setMinimumSize(320, 56);
        column->addWidget(field);
        column->addWidget(new QPushButton(u"确定"_qs, card));
        navigator->showDialog(card);
        QTest::qWait(20);
        const QImage shot = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        // Inside the field's rounded border, clear of the caret, and the card's top margin.
        const QRect fieldArea = QRect(field->mapTo(&window, QPoint()), field->size()).adjusted(18, 8, -18, -8);
        const QRect cardTop(card->mapTo(&window, QPoint(28, 3)), QSize(card->width() - 56, 16));
        for (const auto& [name, area] : {std::pair{"field", fieldArea}, std::pair{"card", cardTop}}) {
            const int step = sharpestStep(shot, area);
            if (step > 4)
                shot.save(QDir::temp().filePath(u"dialog-beneath-%1.png"_qs.arg(style)));
            QVERIFY2(step <= 4, qPrintable(u"%1: steps of %2 levels in the %3"_qs.arg(style).arg(step)
                                               .arg(QString::fromLatin1(name))));
        }
    }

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

        // Keys typed while a dialog is open never reach the page below.
        w.window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w.window));
        w.editor->setFocus();
        QTRY_VERIFY(w.editor->hasFocus());
        DialogRoute* passive = w.navigator->showDialog(new QLabel(u"提示"_qs));
        QCOMPARE(QApplication::focusWidget(), passive);
        QTest::keyClicks(QApplication::focusWidget(), u"abc"_qs);
        QCOMPARE(w.editor->text(), QString());
        QVERIFY(w.navigator->closeDialog(passive));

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

    // A dialog's blurred page beneath follows a new theme, also one shown at once (no
    // transition); with two dialogs stacked, the lower one's page shows only what lies
    // beneath it, never the upper dialog.
    void aBlurredPageFollowsANewThemeAndShowsOnlyWhatLiesBeneath()
    {
        const auto restore = qScopeGuard([] { AppTheme::setApplicationTheme(AppTheme::pink()); });
        ThemeTransition transition;
        transition.setDurationMs(0);
        transition.transitionTo(AppTheme::pink());
        QWidget window;
        window.resize(640, 480);
        auto* navigator = new Navigator(&window);
        navigator->setTransitionMs(0);
        auto* page = new QWidget;
        page->setAutoFillBackground(true); // the application palette's page colour
        navigator->resetTo(page);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        auto* plain = new QLabel(u"对话框"_qs);
        plain->setFixedSize(120, 60);
        DialogRoute* lower = navigator->showDialog(plain);
        // The upper dialog's content is a large block of pure green.
        auto* green = new QWidget;
        green->setFixedSize(560, 400);
        green->setStyleSheet(u"background-color: #00ff00;"_qs);
        green->setAttribute(Qt::WA_StyledBackground, true);
        DialogRoute* upper = navigator->showDialog(green);
        QTest::qWait(20);

        // The picture's colour at its centre and the greenest of its pixels.
        const auto centre = [](const QImage& picture) {
            return QColor(picture.pixel(picture.width() / 2, picture.height() / 2));
        };
        const auto greenest = [](const QImage& picture) {
            int most = -255;
            for (int y = 0; y < picture.height(); y += 4)
                for (int x = 0; x < picture.width(); x += 4) {
                    const QRgb p = picture.pixel(x, y);
                    most = std::max(most, qGreen(p) - std::max(qRed(p), qBlue(p)));
                }
            return most;
        };
        const QColor pinkPage = AppTheme::pink().scaffoldBackground;
        QVERIFY(std::abs(centre(lower->blurredBelow()).lightness() - pinkPage.lightness()) < 12);

        transition.transitionTo(AppTheme::dark());
        QVERIFY(!transition.isRunning());
        const QColor darkPage = AppTheme::dark().scaffoldBackground;
        QTRY_VERIFY2(std::abs(centre(lower->blurredBelow()).lightness() - darkPage.lightness()) < 12,
                     qPrintable(centre(lower->blurredBelow()).name()));
        QVERIFY2(greenest(lower->blurredBelow()) < 40, qPrintable(QString::number(greenest(lower->blurredBelow()))));
        // The upper one shows the lower dialog's barrier over the dark page.
        QTRY_VERIFY(centre(upper->blurredBelow()).lightness() < centre(lower->blurredBelow()).lightness() + 3);
        QVERIFY(greenest(upper->blurredBelow()) < 40);
    }

    // Opening a dialog takes its blurred picture of the page beneath: at four times the
    // window area (2560 x 1600 against 1280 x 800, a page of 400 labels) it costs about
    // the same, not four times as much.
    void aDialogOpensAtAboutTheSameCostAtAnyWindowSize()
    {
        const auto window = [](QSize size) {
            auto w = std::make_unique<QWidget>();
            w->resize(size);
            auto* navigator = new Navigator(w.get());
            navigator->setTransitionMs(0);
            auto* page = new QWidget;
            auto* grid = new QGridLayout(page);
            for (int i = 0; i < 400; ++i)
                grid->addWidget(new QLabel(u"第 %1 行 Label 文本"_qs.arg(i + 1)), i / 10, i % 10);
            navigator->resetTo(page);
            w->show();
            QCoreApplication::processEvents();
            return w;
        };
        const auto small = window(QSize(1280, 800));
        const auto large = window(QSize(2560, 1600));
        const auto opening = [](QWidget* w) {
            return [w] {
                auto* navigator = w->findChild<Navigator*>();
                const double start = korvel::testing::threadCpuMs();
                DialogRoute* dialog = navigator->showDialog(new QLabel(u"对话框"_qs));
                const double spent = korvel::testing::threadCpuMs() - start;
                navigator->closeDialog(dialog);
                QCoreApplication::processEvents();
                return spent;
            };
        };
        const korvel::testing::CostPair cost = korvel::testing::bestCosts(opening(small.get()), opening(large.get()), 1.6, 2);
        QVERIFY2(cost.larger <= 1.6 * cost.smaller + 2,
                 qPrintable(u"%1 ms at 1280 x 800, %2 ms at 2560 x 1600"_qs.arg(cost.smaller).arg(cost.larger)));
    }

    // Pages and dialogs fade in and out over pages with shadowed panels, also while a
    // theme is changed: no painter ever fails to start.
    void fadesOverShadowedPanelsPaintWithoutWarnings()
    {
        const auto restore = qScopeGuard([] { AppTheme::setApplicationTheme(AppTheme::pink()); });
        PainterWarnings warnings;
        PainterWarnings::seen().clear();
        ThemeTransition transition;
        transition.transitionTo(AppTheme::pink());
        QWidget window;
        window.resize(480, 360);
        auto* navigator = new Navigator(&window);
        navigator->setTransitionMs(120);
        navigator->resetTo(shadowedPage());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QWidget* pushed = shadowedPage();
        navigator->push(pushed);
        QTRY_VERIFY(!pushed->graphicsEffect());
        QPointer<DialogRoute> dialog = navigator->showDialog(shadowedPage());
        QTRY_VERIFY(!dialog->graphicsEffect());
        transition.transitionTo(AppTheme::dark());
        QTest::qWait(60);
        navigator->closeDialog(dialog);
        QTRY_VERIFY(!dialog);
        QTRY_VERIFY(!transition.isRunning());
        QPointer<QWidget> leaving(pushed);
        navigator->pop();
        QTRY_VERIFY(!leaving);
        QTest::qWait(30);
        QVERIFY2(PainterWarnings::seen().isEmpty(), qPrintable(PainterWarnings::seen().join(u"; "_qs)));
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
