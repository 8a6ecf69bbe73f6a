#pragma once

#include <QLayout>
#include <QList>

namespace korvel {

// Lays its items out left to right and starts a new run when the next item does not
// fit the width. Items keep their size hints (clamped to the width).
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr, int spacing = 8, int runSpacing = 8);
    ~FlowLayout() override;

    int spacing() const { return spacing_; }
    int runSpacing() const { return runSpacing_; }
    // Centre the items of a run vertically (default: aligned at the run's top).
    void setCentreRuns(bool centre) { centreRuns_ = centre; invalidate(); }
    // Centre each run across the width (default: runs start at the left).
    void setCentreAcross(bool centre) { centreAcross_ = centre; invalidate(); }
    // Removes and deletes every item and its widget.
    void clear();

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(items_.size()); }
    QLayoutItem* itemAt(int index) const override { return items_.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    int spacing_;
    int runSpacing_;
    bool centreRuns_ = false;
    bool centreAcross_ = false;
};

} // namespace korvel
