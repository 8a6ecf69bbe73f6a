// Widgets that take their looks from the theme of their place answer a new theme later,
// never from inside the event that tells them of it: Qt sends style and palette changes
// from within its own restyling (QWidget::setParent, a style sheet set further up), and
// a style sheet replaced there frees a style Qt still uses.

#include "app/navigator.h"
#include "support/restyle_check.h"
#include "theme/app_theme.h"
#include "theme/theme_transition.h"
#include "widgets/widget_helpers.h"
#include "widgets/app_bar_back_button.h"
#include "widgets/panels.h"
#include "widgets/role_detail_template.h"
#include "widgets/search_field.h"

#include <QDir>
#include <QFrame>
#include <QHash>
#include <QLabel>
#include <QPushButton>
#include <QPointer>
#include <QScopeGuard>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

using namespace korvel;

namespace {

QHash<QWidget*, QString> styleSheetsUnder(QWidget* root)
{
    QHash<QWidget*, QString> sheets{{root, root->styleSheet()}};
    for (QWidget* widget : root->findChildren<QWidget*>())
        sheets.insert(widget, widget->styleSheet());
    return sheets;
}

} // namespace

class TestRestyleHooks : public QObject {
    Q_OBJECT
private slots:
    // A page built in one style and moved (as the navigator pushes it) under a subtree
    // of another: nothing changes a style sheet while the move runs; the widgets take
    // the new style right after it.
    void aMoveUnderAnotherThemeRestylesAfterTheMove()
    {
        const auto restore = qScopeGuard([] { AppTheme::setApplicationTheme(AppTheme::pink()); });
        AppTheme::setApplicationTheme(AppTheme::pink());
        QWidget window;
        AppTheme::purple().applyTo(&window);
        window.resize(480, 640);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        auto* page = new QWidget;
        auto* column = new QVBoxLayout(page);
        QToolButton* back = buildTransparentAppBarBackButton(page);
        column->addWidget(back);
        column->addWidget(new SectionHeader(u"标题"_qs, u"说明"_qs, u"徽标"_qs, page));
        column->addWidget(new SearchField(u"搜索"_qs, page));
        column->addWidget(new RoleDetailBadge(u"标签"_qs, page));
        // In the pink style the back arrow has the plain look.
        QVERIFY(!back->styleSheet().contains(u"border-radius"_qs));
        const QHash<QWidget*, QString> before = styleSheetsUnder(page);

        page->setParent(&window);
        page->show();
        QStringList changed;
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            if (it.key()->styleSheet() != it.value())
                changed << QString::fromLatin1(it.key()->metaObject()->className());
        QVERIFY2(changed.isEmpty(), qPrintable(u"restyled inside the move: "_qs + changed.join(u", "_qs)));

        // The minimal style's transparent icon button, once the move has returned.
        QTRY_VERIFY(back->styleSheet().contains(u"border-radius"_qs));
    }

    // A back button moved under a parent whose theme has the same toolkit palette but
    // another look (the minimal style's transparent icon button or not) takes that look:
    // the move alone tells it, as no palette change follows.
    void aBackButtonTakesTheThemeOfItsNewParentWhenThePalettesAreEqual()
    {
        QWidget window;
        window.resize(480, 320);
        const AppTheme minimal = AppTheme::purple();
        AppTheme plain = minimal;
        plain.palette.isMinimal = false;
        QCOMPARE(plain.qPalette(), minimal.qPalette());
        auto* first = new QWidget(&window);
        auto* second = new QWidget(&window);
        minimal.applyTo(first);
        plain.applyTo(second);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QToolButton* back = buildTransparentAppBarBackButton(first);
        back->show();
        QVERIFY(back->styleSheet().contains(u"border-radius"_qs));
        back->setParent(second);
        back->show();
        QTRY_VERIFY2(!back->styleSheet().contains(u"border-radius"_qs), qPrintable(back->styleSheet()));
        back->setParent(first);
        back->show();
        QTRY_VERIFY(back->styleSheet().contains(u"border-radius"_qs));
    }

    // A label coloured with one of its theme's roles (text, muted, accent) takes the same
    // role's colour of the theme it shows after a change.
    void labelsTakeTheirRolesNewColour_data()
    {
        QTest::addColumn<int>("role");
        QTest::newRow("text") << 0;
        QTest::newRow("muted") << 1;
        QTest::newRow("accent") << 2;
    }
    void labelsTakeTheirRolesNewColour()
    {
        QFETCH(int, role);
        const auto colourOf = [role](const AppTheme& theme) {
            return role == 0 ? textOf(theme) : role == 1 ? mutedOf(theme) : accentOf(theme);
        };
        QWidget root;
        AppTheme::pink().applyTo(&root);
        auto* label = plainLabel(u"标签"_qs, &root);
        styleLabel(label, AppTheme::pink().textTheme.bodyMedium, colourOf(AppTheme::pink()));
        const AppTheme dark = AppTheme::dark();
        dark.applyTo(&root);
        restyleTree(&root);
        QVERIFY2(label->styleSheet().contains(rgba(colourOf(dark)), Qt::CaseInsensitive), qPrintable(label->styleSheet()));
    }

    // A dialog open while the style changes shows what a dialog opened in the new style
    // shows, the blurred page beneath included: the page's panel paints with the moving
    // palette while the window animates, so a picture of it taken before the animation
    // ends would keep the old style.
    void anOpenDialogTakesANewStyle()
    {
        const auto restore = qScopeGuard([] { AppTheme::setApplicationTheme(AppTheme::pink()); });
        ThemeTransition transition;
        transition.setDurationMs(0);
        transition.transitionTo(AppTheme::pink());
        QWidget window;
        window.resize(480, 400);
        auto* navigator = new Navigator(&window);
        navigator->setTransitionMs(0);
        auto* page = new QWidget;
        page->setAttribute(Qt::WA_StyledBackground, true);
        page->setProperty("korvelThemeRoot", true);
        auto* pageColumn = new QVBoxLayout(page);
        pageColumn->addWidget(new GlassPanel(plainLabel(u"页面上的面板"_qs)), 1);
        navigator->resetTo(page);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const auto dialog = [] {
            auto* card = new QFrame;
            card->setProperty("korvelRole", u"dialog"_qs);
            auto* column = new QVBoxLayout(card);
            column->setContentsMargins(24, 24, 24, 24);
            auto* title = plainLabel(u"标题"_qs, card);
            styleLabel(title, AppTheme::of(card)->textTheme.titleLarge, textOf(*AppTheme::of(card)));
            auto* body = plainLabel(u"说明文字"_qs, card);
            styleLabel(body, AppTheme::of(card)->textTheme.bodyMedium, mutedOf(*AppTheme::of(card)));
            column->addWidget(title);
            column->addWidget(body);
            column->addWidget(new QPushButton(u"确定"_qs, card));
            return card;
        };
        DialogRoute* open = navigator->showDialog(dialog());
        QTest::qWait(30);
        transition.setDurationMs(ThemeTransition::defaultDurationMs);
        transition.transitionTo(AppTheme::dark());
        QVERIFY(transition.isRunning());
        QTRY_VERIFY(!transition.isRunning());
        QTest::qWait(50);
        const QImage shown = window.grab().toImage();

        navigator->closeDialog(open);
        QTest::qWait(50);
        navigator->showDialog(dialog());
        QTest::qWait(50);
        const QImage fresh = window.grab().toImage();
        const qsizetype off = testing::differingPixels(shown, fresh);
        if (off != 0) {
            shown.save(QDir::temp().filePath(u"dialog-restyled.png"_qs));
            fresh.save(QDir::temp().filePath(u"dialog-fresh.png"_qs));
        }
        QCOMPARE(off, qsizetype(0));
    }

    // While the window animates to a new style, page surfaces paint with the moving
    // palette; a subtree that wears a style of its own keeps painting with its own.
    void theTransitionPaletteLeavesOwnThemesAlone()
    {
        const auto restore = qScopeGuard([] { AppTheme::setApplicationTheme(AppTheme::pink()); });
        ThemeTransition transition;
        transition.setDurationMs(0);
        transition.transitionTo(AppTheme::pink());
        QWidget window;
        auto* own = new QWidget(&window);
        AppTheme::dark().applyTo(own);
        auto* inner = new QWidget(own);
        auto* plain = new QWidget(&window);
        transition.setDurationMs(200);
        transition.transitionTo(AppTheme::lightCream());
        transition.animation()->pause();
        transition.animation()->setCurrentTime(100);
        const AppTheme light = AppTheme::lightCream();
        const AppPalette half = AppTheme::pink().palette.lerp(&light.palette, 0.5);
        QCOMPARE(*ThemeTransition::paintedPalette(plain), half);
        QCOMPARE(*ThemeTransition::paintedPalette(own), AppTheme::dark().palette);
        QCOMPARE(*ThemeTransition::paintedPalette(inner), AppTheme::dark().palette);
        transition.animation()->setCurrentTime(200);
    }
};

QTEST_MAIN(TestRestyleHooks)
#include "test_restyle_hooks.moc"
