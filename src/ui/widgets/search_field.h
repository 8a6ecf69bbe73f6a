#pragma once

// The search field of the browsing pages: a filled box with a search glyph in front,
// the line edit and, while the owner says so, a clear button at its end that empties
// the field (the edit then reports "" as a change).

#include <QFrame>

class QLabel;
class QLineEdit;
class QToolButton;

namespace korvel {

class SearchField : public QFrame {
    Q_OBJECT
public:
    explicit SearchField(const QString& hint, QWidget* parent = nullptr);

    QLineEdit* edit() const { return edit_; }
    QToolButton* clearButton() const { return clear_; }
    void setClearVisible(bool visible);
    void restyle();

protected:

private:
    QLabel* icon_;
    QLineEdit* edit_;
    QToolButton* clear_;
    bool restyling_ = false;
};

} // namespace korvel
