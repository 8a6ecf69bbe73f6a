// Every control shows in every style: the parts of switches, choice chips, sliders and
// fields, drawn offscreen on the surface they sit on, stand out from what lies around
// them by a contrast ratio (relative luminance, as the accessibility guidelines count it).

#include "app/navigator.h"
#include "screens/chat/chat_dialogs.h"
#include "screens/profile/character_editor_parts.h"
#include "screens/update/app_update_dialog.h"
#include "screens/profile/profile_page_parts.h"
#include "theme/app_theme.h"
#include "widgets/chip_controls.h"
#include "widgets/confirm_dialog.h"
#include "widgets/form_widgets.h"

#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QVBoxLayout>

#include <optional>

using namespace korvel;
using namespace Qt::StringLiterals;

namespace {

double contrast(const QColor& a, const QColor& b)
{
    const double x = relativeLuminance(a) + 0.05;
    const double y = relativeLuminance(b) + 0.05;
    return std::max(x, y) / std::min(x, y);
}

// A style's page with one control row on it, drawn offscreen.
struct Stage {
    QWidget root;
    QVBoxLayout* column;
    explicit Stage(const QString& key)
    {
        AppTheme::forKey(key).applyTo(&root);
        column = new QVBoxLayout(&root);
        column->setContentsMargins(24, 24, 24, 24);
        root.resize(420, 160);
    }
    QImage shot()
    {
        root.show();
        if (!QTest::qWaitForWindowExposed(&root))
            return {};
        QTest::qWait(10);
        return root.grab().toImage();
    }
    QColor at(const QImage& image, QWidget* widget, QPointF point) const
    {
        return image.pixelColor(widget->mapTo(&root, point.toPoint()));
    }
};

// The least a part needs against what it stands on. Switches and sliders show their
// state by a part alone: 3:1 (the guidelines' figure for controls), the slider's
// handle 2:1 over a groove of 3:1. Chips and fields carry their text, so a tint that can
// be told apart is asked of their boxes: the chosen chip's fill beside the others, a
// field's fill or outline on the page.
constexpr double boundaryMinimum = 3.0;
constexpr double stateMinimum = 3.0;
constexpr double handleMinimum = 2.0;
constexpr double tintMinimum = 1.15;
// Body text, as the guidelines ask of text of its size.
constexpr double textMinimum = 4.5;

// The contrast of a label's text on what it is drawn over, as shown in `image` (of the
// label's window): the ground is the label's most frequent colour, the text the pixel
// that stands out from it most (the core of a stroke).
double textContrast(const QImage& image, QLabel* label, QColor* groundOut = nullptr, QColor* textOut = nullptr)
{
    const QRect area(label->mapTo(label->window(), QPoint()), label->size());
    QHash<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb ground = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            ground = it.key();
        }
    double best = 1;
    QColor text;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const double c = contrast(QColor(it.key()), QColor(ground));
        if (c > best) {
            best = c;
            text = QColor(it.key());
        }
    }
    if (groundOut)
        *groundOut = QColor(ground);
    if (textOut)
        *textOut = text;
    return best;
}

} // namespace

class TestControlContrast : public QObject {
    Q_OBJECT
private slots:
    void controls_data()
    {
        QTest::addColumn<QString>("style");
        for (const char* key : {"pink", "purple", "light", "dark"})
            QTest::newRow(key) << QString::fromLatin1(key);
    }

    // A switch on its row, off and on: the track (its fill or its outline) shows on the
    // row and the knob shows on the track.
    void controls()
    {
        QFETCH(QString, style);
        for (const bool on : {false, true}) {
            for (const bool tile : {true, false}) {
                Stage stage(style);
                QWidget* row = tile ? static_cast<QWidget*>(new pages::SwitchTile(u"开关"_s, u"说明"_s, &stage.root))
                                    : new editor::SwitchRow(0xE0F2, u"开关"_s, u"说明"_s, &stage.root);
                stage.column->addWidget(row);
                auto* toggle = row->findChild<editor::ToggleSwitch*>();
                toggle->setChecked(on);
                const QImage image = stage.shot();
                const QRectF r = toggle->rect();
                const QColor surface = stage.at(image, toggle, QPointF(-6, r.height() / 2));
                const double d = r.height() - 2 - 6;
                const QPointF knob(on ? r.right() - 4 - d / 2 : r.left() + 4 + d / 2, r.height() / 2);
                const QPointF trackInside(on ? r.left() + 5 : r.right() - 5, r.height() / 2);
                const QColor track = stage.at(image, toggle, trackInside);
                // The outline's most contrasting row along the top.
                QColor edge = stage.at(image, toggle, QPointF(r.width() / 2, 0));
                for (int y = 1; y < 3; ++y) {
                    const QColor row = stage.at(image, toggle, QPointF(r.width() / 2, y));
                    if (contrast(row, surface) > contrast(edge, surface))
                        edge = row;
                }
                const QColor knobColor = stage.at(image, toggle, knob);
                const double boundary = std::max(contrast(track, surface), contrast(edge, surface));
                const double state = std::max(contrast(knobColor, track), contrast(knobColor, surface));
                const QString what = u"%1 switch %2 in %3: surface %4, track %5, edge %6, knob %7; boundary %8, knob %9"_s
                                         .arg(on ? u"an on"_s : u"an off"_s, tile ? u"tile"_s : u"row"_s, style,
                                              surface.name(), track.name(), edge.name(), knobColor.name())
                                         .arg(boundary, 0, 'f', 2)
                                         .arg(state, 0, 'f', 2);
                qInfo().noquote() << what;
                QVERIFY2(boundary >= boundaryMinimum, qPrintable(what));
                QVERIFY2(contrast(knobColor, track) >= stateMinimum, qPrintable(what));
            }
        }
    }

    void choicesSlidersAndFields_data() { controls_data(); }

    // A choice group: the chips show on the page and the chosen one shows among the
    // others; a slider's groove and handle show on the page; a field's box shows on it.
    void choicesSlidersAndFields()
    {
        QFETCH(QString, style);
        Stage stage(style);
        auto* choices = new ChoiceGroup(u"选择"_s, &stage.root);
        choices->apply(u"甲"_s, {u"甲"_s, u"乙"_s}, [](const QString&) {}, false);
        stage.column->addWidget(choices);
        auto* slider = new QSlider(Qt::Horizontal, &stage.root);
        slider->setRange(0, 100);
        slider->setValue(50);
        stage.column->addWidget(slider);
        auto* field = new QLineEdit(&stage.root);
        stage.column->addWidget(field);
        stage.root.resize(420, 260);
        const QImage image = stage.shot();
        const auto report = [&](const QString& what, double value, double minimum) {
            const QString line = u"%1 in %2: %3"_s.arg(what, style).arg(value, 0, 'f', 2);
            qInfo().noquote() << line;
            QVERIFY2(value >= minimum, qPrintable(line));
        };

        QPushButton* chosen = choices->chip(u"甲"_s);
        QPushButton* other = choices->chip(u"乙"_s);
        const QColor page = stage.at(image, other, QPointF(other->width() + 3, other->height() / 2.0));
        const QColor chosenFill = stage.at(image, chosen, QPointF(6, chosen->height() / 2.0));
        const QColor otherFill = stage.at(image, other, QPointF(6, other->height() / 2.0));
        const QColor otherEdge = stage.at(image, other, QPointF(other->width() / 2.0, 0.5));
        qInfo().noquote() << u"an unchosen chip (fill %1, edge %2) on the page %3 in %4: %5"_s
                                 .arg(otherFill.name(), otherEdge.name(), page.name(), style)
                                 .arg(std::max(contrast(otherFill, page), contrast(otherEdge, page)), 0, 'f', 2);
        report(u"the chosen chip %1 beside an unchosen one %2"_s.arg(chosenFill.name(), otherFill.name()),
               contrast(chosenFill, otherFill), tintMinimum);

        const QColor sliderPage = stage.at(image, slider, QPointF(-6, slider->height() / 2.0));
        QStyleOptionSlider option;
        option.initFrom(slider);
        option.orientation = Qt::Horizontal;
        option.minimum = slider->minimum();
        option.maximum = slider->maximum();
        option.sliderPosition = option.sliderValue = slider->value();
        const QRect handle = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
        const QRect groove = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, slider);
        double grooveBest = 1;
        for (int y = groove.top(); y <= groove.bottom(); ++y)
            grooveBest = std::max(grooveBest, contrast(stage.at(image, slider, QPointF(groove.left() + 8, y)), sliderPage));
        double handleBest = 1;
        for (int y = handle.top(); y <= handle.bottom(); ++y)
            handleBest = std::max(handleBest, contrast(stage.at(image, slider, QPointF(handle.center().x(), y)), sliderPage));
        report(u"a slider's groove on the page %1"_s.arg(sliderPage.name()), grooveBest, boundaryMinimum);
        report(u"a slider's handle on the page %1"_s.arg(sliderPage.name()), handleBest, handleMinimum);

        const QColor fieldPage = stage.at(image, field, QPointF(-6, field->height() / 2.0));
        const QColor fieldFill = stage.at(image, field, QPointF(field->width() / 2.0, field->height() / 2.0));
        double fieldEdge = 1;
        for (int y = 0; y < 3; ++y)
            fieldEdge = std::max(fieldEdge, contrast(stage.at(image, field, QPointF(field->width() / 2.0, y)), fieldPage));
        report(u"a field (fill %1) on the page %2"_s.arg(fieldFill.name(), fieldPage.name()),
               std::max(contrast(fieldFill, fieldPage), fieldEdge), tintMinimum);
    }

    void dialogText_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("dialog");
        for (const char* key : {"pink", "purple", "light", "dark"})
            for (const char* dialog : {"revoke", "update", "delete"})
                QTest::newRow(qPrintable(u"%1 %2"_s.arg(QLatin1String(key), QLatin1String(dialog))))
                    << QString::fromLatin1(key) << QString::fromLatin1(dialog);
    }

    // A dialog's text reads on its card, as the card shows over the blurred page and
    // the barrier in the window.
    void dialogText()
    {
        QFETCH(QString, style);
        QFETCH(QString, dialog);
        const auto restore = qScopeGuard([] { AppTheme::setApplicationTheme(AppTheme::pink()); });
        AppTheme::setApplicationTheme(AppTheme::forKey(style));
        QWidget window;
        window.resize(720, 560);
        auto* navigator = new Navigator(&window);
        navigator->setTransitionMs(0);
        auto* page = new QWidget;
        page->setAutoFillBackground(true);
        navigator->resetTo(page);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QStringList bodies;
        std::optional<QCoro::Task<bool>> asking;
        if (dialog == u"revoke"_s) {
            showChatConfirmDialog(navigator, u"撤回这一轮对话"_s, u"将撤回这一轮中的你的消息和 AI 回复。"_s,
                                  u"确认撤回"_s, {});
            bodies = {u"dialog-text"_s};
        } else if (dialog == u"update"_s) {
            AppVersionUpdate update;
            update.hasUpdate = true;
            AppVersionInfo latest;
            latest.versionName = u"2.0.0"_s;
            latest.updateContent = u"修复了若干问题，提升了稳定性。"_s;
            update.latest = latest;
            AppUpdateDialog::open(navigator, update, nullptr);
            bodies = {u"updateVersion"_s, u"updateNotes"_s};
        } else {
            asking.emplace(confirmDeletion(page, u"删除角色"_s, u"删除后无法恢复，确认删除？"_s));
            bodies = {u"confirm-text"_s};
        }
        QCOMPARE(navigator->dialogCount(), 1);
        QTest::qWait(20);
        const QImage image = window.grab().toImage();
        for (const QString& name : bodies) {
            auto* label = window.findChild<QLabel*>(name);
            QVERIFY2(label, qPrintable(name));
            QColor ground, text;
            const double value = textContrast(image, label, &ground, &text);
            const QString line = u"%1 in the %2 dialog, %3: text %4 on %5: %6"_s
                                     .arg(name, dialog, style, text.name(), ground.name())
                                     .arg(value, 0, 'f', 2);
            qInfo().noquote() << line;
            QVERIFY2(value >= textMinimum, qPrintable(line));
        }
        navigator->closeDialog(navigator->topDialog());
    }
};

QTEST_MAIN(TestControlContrast)
#include "test_control_contrast.moc"
