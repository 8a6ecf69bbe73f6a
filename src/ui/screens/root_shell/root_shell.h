#pragma once

// The signed-in main frame: four tabs, each with one page built on its first visit and
// kept alive afterwards. Wide windows (desktop breakpoint and up) show the tabs in a
// narrow rail on the left, others in a floating bar at the bottom; crossing the
// breakpoint only swaps that chrome, so the pages themselves keep their state.

#include "app/app_pages.h"

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <memory>

class QStackedWidget;

namespace korvel {

struct AppContext;
class GlassPanel;

// One tab control of the rail or the bar: the glyph centred in a rounded box, the
// label as its tooltip.
class ShellNavItem : public QAbstractButton {
    Q_OBJECT
public:
    enum class Kind { rail, bar };
    ShellNavItem(Kind kind, char32_t glyph, const QString& label, QWidget* parent = nullptr);

    bool isSelected() const { return selected_; }
    void setSelected(bool selected);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Kind kind_;
    char32_t glyph_;
    bool selected_ = false;
};

// The floating bar of the narrow layout.
class ShellBottomBar : public QWidget {
    Q_OBJECT
public:
    explicit ShellBottomBar(QWidget* parent = nullptr);
    QList<ShellNavItem*> items() const { return items_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class RootShell;
    QList<ShellNavItem*> items_;
};

class RootShell : public QWidget {
    Q_OBJECT
public:
    static constexpr int tabCount = 4;
    static constexpr int barHeight = 62;
    static constexpr int railWidth = 60;

    RootShell(std::shared_ptr<AppContext> context, AppPages pages, QWidget* parent = nullptr);

    int currentTab() const { return currentTab_; }
    // The page of the tab; none while the tab has not been visited.
    QWidget* pageAt(int tab) const;
    // Tabs that have been current at least once, in the order of their first visit.
    const QList<int>& visitedTabs() const { return visitedTabs_; }
    bool isDesktopLayout() const { return desktop_; }
    QList<ShellNavItem*> railItems() const { return railItems_; }
    QList<ShellNavItem*> barItems() const;

    // The label and Lucide glyph of each tab.
    static QString tabLabel(int tab);
    static char32_t tabGlyph(int tab);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void showTab(int tab);
    void selectTab(int tab);
    void placeChrome();
    void openCharacterDetail(const Character& character);
    void openChat(const Character& character, qint64 conversationId);

    std::shared_ptr<AppContext> context_;
    AppPages pages_;
    ShellActions actions_;
    QWidget* body_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    GlassPanel* rail_ = nullptr;
    QList<ShellNavItem*> railItems_;
    ShellBottomBar* bar_ = nullptr;
    QList<QPointer<QWidget>> built_;
    QList<int> visitedTabs_;
    int currentTab_ = -1;
    bool desktop_ = false;
};

} // namespace korvel
