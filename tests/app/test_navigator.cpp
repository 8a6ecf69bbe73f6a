#include "app/app_context.h"
#include "app/navigator.h"
#include "theme/app_theme.h"
#include "theme/theme_transition.h"
#include "utils/external_link.h"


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

// A page that adds up the device pixels it paints (its size through the painter's scale).
class PaintedArea : public QWidget {
public:
    double devicePixels = 0;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QTransform scale = painter.deviceTransform();
        devicePixels += width() * std::abs(scale.m11()) * height() * std::abs(scale.m22());
    }
};

// Whether a blurred picture matches the expected one: the two blurs take different paths
// to their small pictures, so a steep edge may come out a pixel or two apart, never a
// block out of place. Saves both pictures when they differ.
bool sameBlur(const QImage& shown, const QImage& expected, const QString& name)
{
    if (shown.size() != expected.size())
        return false;
    int worst = 0;
    double total = 0;
    QPoint where;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x) {
            const QRgb a = shown.pixel(x, y), b = expected.pixel(x, y);
            const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                    std::abs(qBlue(a) - qBlue(b))});
            total += d;
            if (d > worst) {
                worst = d;
                where = QPoint(x, y);
            }
        }
    const double mean = total / (shown.width() * shown.height());
    qInfo().noquote() << u"%1: at most %2 levels apart, at (%3, %4); %5 on average"_qs.arg(name).arg(worst)
                             .arg(where.x()).arg(where.y()).arg(mean, 0, 'f', 2);
    if (worst <= 100 && mean <= 3)
        return true;
    shown.save(QDir::temp().filePath(u"blurred-below-%1.png"_qs.arg(name)));
    expected.save(QDir::temp().filePath(u"blurred-expected-%1.png"_qs.arg(name)));
    return false;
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

    // Opening a dialog over a shown page takes its blurred picture from the window's
    // pixels: the page is not drawn again for it, at any window size. A refresh of the
    // picture (as on a new theme) draws the page small: at four times the window area
    // (2560 x 1600 against 1280 x 800, a page of 400 labels) about as many device pixels.
    void aDialogDrawsThePageBeneathAtTheSameSizeAtAnyWindowSize()
    {
        struct Counted {
            std::unique_ptr<QWidget> window;
            Navigator* navigator;
            PaintedArea* page;
        };
        const auto window = [](QSize size) {
            Counted c{std::make_unique<QWidget>(), nullptr, new PaintedArea};
            c.window->resize(size);
            c.navigator = new Navigator(c.window.get());
            c.navigator->setTransitionMs(0);
            auto* grid = new QGridLayout(c.page);
            for (int i = 0; i < 400; ++i)
                grid->addWidget(new QLabel(u"第 %1 行 Label 文本"_qs.arg(i + 1)), i / 10, i % 10);
            c.navigator->resetTo(c.page);
            c.window->show();
            return c;
        };
        const Counted small = window(QSize(1280, 800));
        const Counted large = window(QSize(2560, 1600));
        for (const Counted* c : {&small, &large}) {
            QVERIFY(QTest::qWaitForWindowExposed(c->window.get()));
            QTRY_VERIFY(c->page->devicePixels > 0); // shown
        }
        struct Work {
            double opening = 0;
            double refresh = 0;
        };
        const auto painted = [](const Counted& c) {
            Work work;
            c.page->devicePixels = 0;
            DialogRoute* dialog = c.navigator->showDialog(new QLabel(u"对话框"_qs));
            work.opening = c.page->devicePixels;
            c.page->devicePixels = 0;
            const QImage refreshed = c.navigator->blurredPictureBelow(dialog);
            work.refresh = c.page->devicePixels;
            c.navigator->closeDialog(dialog);
            return std::pair{work, !dialog->blurredBelow().isNull() && !refreshed.isNull()};
        };
        const auto [smaller, smallShown] = painted(small);
        const auto [larger, largeShown] = painted(large);
        QVERIFY(smallShown && largeShown);
        const QString what = u"opening: %1 and %2 device pixels, refresh: %3 and %4 at 1280 x 800 and 2560 x 1600"_qs
                                 .arg(smaller.opening).arg(larger.opening).arg(smaller.refresh).arg(larger.refresh);
        QVERIFY2(smaller.opening == 0 && larger.opening == 0, qPrintable(what));
        QVERIFY2(smaller.refresh > 0 && larger.refresh <= 1.1 * smaller.refresh, qPrintable(what));
    }

    // The blurred page beneath is what the page shows, blurred: widgets with graphics
    // effects (a shadowed card, a half-transparent block holding a child) stand where a
    // full-size grab of the window has them, in every style.
    void theBlurredPageMatchesABlurOfTheWholePage_data() { dialogsShowNoReadablePageBeneath_data(); }
    void theBlurredPageMatchesABlurOfTheWholePage()
    {
        QFETCH(QString, style);
        const auto restore = qScopeGuard([] { AppTheme::setApplicationTheme(AppTheme::pink()); });
        AppTheme::setApplicationTheme(AppTheme::forKey(style));
        QWidget window;
        window.resize(800, 520);
        auto* navigator = new Navigator(&window);
        navigator->setTransitionMs(0);
        auto* page = new QWidget;
        page->setAutoFillBackground(true);
        const auto block = [](QWidget* parent, QRect where, const char* colour) {
            auto* frame = new QFrame(parent);
            frame->setGeometry(where);
            frame->setStyleSheet(u"background-color: %1;"_qs.arg(QLatin1String(colour)));
            return frame;
        };
        block(page, QRect(60, 60, 180, 120), "#20b040");
        auto* card = block(page, QRect(420, 60, 220, 160), "#e03020");
        auto* shadow = new QGraphicsDropShadowEffect;
        shadow->setBlurRadius(16);
        shadow->setOffset(0, 6);
        card->setGraphicsEffect(shadow);
        auto* holder = new QWidget(page);
        holder->setGeometry(40, 280, 620, 200);
        auto* faded = new QGraphicsOpacityEffect;
        faded->setOpacity(0.6);
        holder->setGraphicsEffect(faded);
        block(holder, QRect(300, 30, 260, 140), "#2050e0");
        navigator->resetTo(page);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // The reference: the whole window grabbed at full size, shrunk to a twelfth
        // smoothly and drawn back.
        const QImage grab = window.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QImage reduced = grab;
        const QSize small(grab.width() / 12, grab.height() / 12);
        while (reduced.width() / 2 >= small.width() && reduced.height() / 2 >= small.height())
            reduced = reduced.scaled(reduced.size() / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        reduced = reduced.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QImage expected(grab.size(), QImage::Format_ARGB32_Premultiplied);
        {
            QPainter painter(&expected);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(expected.rect(), reduced);
        }

        // The picture taken when the dialog opens (from the window's pixels), and the one
        // drawn again when a new theme shows (the page drawn small).
        DialogRoute* dialog = navigator->showDialog(new QLabel(u"对话框"_qs));
        for (const bool drawn : {false, true}) {
            QImage shown(expected.size(), QImage::Format_ARGB32_Premultiplied);
            {
                QPainter painter(&shown);
                painter.setRenderHint(QPainter::SmoothPixmapTransform);
                if (drawn)
                    painter.drawImage(shown.rect(), navigator->blurredPictureBelow(dialog));
                else
                    painter.drawImage(shown.rect(), dialog->blurredBelow());
            }
            QVERIFY2(sameBlur(shown, expected, u"%1, %2"_qs.arg(style, drawn ? u"drawn"_qs : u"shown"_qs)),
                     qPrintable(style));
        }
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
