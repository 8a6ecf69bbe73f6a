// Widgets that take their looks from the theme of their place answer a new theme later,
// never from inside the event that tells them of it: Qt sends style and palette changes
// from within its own restyling (QWidget::setParent, a style sheet set further up), and
// a style sheet replaced there frees a style Qt still uses.

#include "theme/app_theme.h"
#include "widgets/app_bar_back_button.h"
#include "widgets/panels.h"
#include "widgets/role_detail_template.h"
#include "widgets/search_field.h"

#include <QHash>
#include <QPointer>
#include <QScopeGuard>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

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
};

QTEST_MAIN(TestRestyleHooks)
#include "test_restyle_hooks.moc"
