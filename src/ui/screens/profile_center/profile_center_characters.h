#pragma once

// The character grids of the profile centre: the user's own characters (with edit and
// delete buttons) and the liked ones, as compact cover cards in 2 to 4 columns.

#include "models/character.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>

namespace korvel::centre {

// "#RRGGBB" or "AARRGGBB" with or without "#"; any other text gives the fallback pink.
QColor colorFromHex(const QString& text);
// 4 columns from 920 px, 3 from 640, else 2.
int characterGridColumns(int width);

class MiniCharacterCard : public QWidget {
    Q_OBJECT
public:
    MiniCharacterCard(const Character& character, std::function<void()> onTap, std::function<void()> onEdit,
                      std::function<void()> onDelete, QWidget* parent = nullptr);
    const Character& character() const { return character_; }
    QWidget* usagePill() const { return usage_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    Character character_;
    std::function<void()> onTap_;
    bool hasButtons_ = false;
    QWidget* cover_ = nullptr;
    QWidget* usage_ = nullptr;
    QWidget* buttons_ = nullptr;
    QWidget* bottom_ = nullptr;
};

class CharacterGrid : public QWidget {
    Q_OBJECT
public:
    using Action = std::function<void(const Character&)>;
    CharacterGrid(const QList<Character>& characters, const QString& emptyText, Action onOpen, Action onEdit = {},
                  Action onDelete = {}, QWidget* parent = nullptr);
    QList<MiniCharacterCard*> cards() const { return cards_; }
    int columns() const { return columns_; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void place(int width);
    QList<MiniCharacterCard*> cards_;
    int columns_ = 2;
};

} // namespace korvel::centre
