#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class QTimer;

namespace korvel {

// The first user-perceived character (grapheme cluster) of a text; "" for "".
QString firstGrapheme(const QString& text);

// One row of the conversations list: avatar, title with an unread dot, time, a
// two-line preview and one action button, or a selection dot in selection mode.
class RecentChatCard : public QWidget {
    Q_OBJECT
public:
    struct Fields {
        QString title;
        QString preview;
        QString timeLabel;
        QString avatarUrl;
        QString avatarLabel;
        std::function<void()> onTap;
        std::function<void()> onLongPress; // empty: none
        bool hasUnread = false;
        bool isPinned = false;
        std::function<void()> onTogglePin; // given: the action is the pin button
        std::function<void()> onDelete;    // used only without onTogglePin
        bool selectionMode = false;
        bool selected = false;
    };

    static constexpr int longPressMs = 500;

    explicit RecentChatCard(Fields fields, QWidget* parent = nullptr);

    const Fields& fields() const { return fields_; }
    // avatarLabel trimmed, "?" when that is empty.
    QString resolvedAvatarLabel() const;
    // The fallback avatar's text, the pressable area and the action button (none in
    // selection mode).
    QString avatarFallbackText() const;
    QWidget* pressArea() const { return pressArea_; }
    QWidget* actionButton() const { return action_; }
    QWidget* selectionDot() const { return dot_; }

private:
    Fields fields_;
    QWidget* pressArea_ = nullptr;
    QWidget* action_ = nullptr;
    QWidget* dot_ = nullptr;
    QWidget* avatar_ = nullptr;
};

} // namespace korvel
