#pragma once

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QString>
#include <QWidget>

#include "async/task_scope.h"

#include <QCoro/QCoroTask>

#include <functional>

class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace korvel {

class MarkdownMessage;
class PageBackdrop;

class ElidedText;

// One comment as the detail page shows it.
struct RoleDetailCommentItem {
    qint64 id = 0;
    QString author;
    QString content;
    QString createdAt;
    bool canDelete = false;
    // Deletes the comment; completes when done, throws when it failed. Empty: none.
    std::function<QCoro::Task<>()> onDelete;
};

// A capsule with one label.
class RoleDetailBadge : public QFrame {
    Q_OBJECT
public:
    explicit RoleDetailBadge(const QString& label, QWidget* parent = nullptr);
    QString label() const { return label_; }

private:
    QString label_;
};

// The like button: a heart (filled when liked) and the page's label. Without an
// action it is disabled.
class RoleDetailLikeButton : public QPushButton {
    Q_OBJECT
public:
    RoleDetailLikeButton(std::function<void()> onPressed, bool liked, const QString& label, QWidget* parent = nullptr);
    bool isLiked() const { return liked_; }

private:
    void restyle();

    bool liked_;
};

// The introduction: title, a three-line plain preview or the full text, and a
// toggle when the text needs more room. Measures the full text after layout.
class ExpandableMarkdownSection : public QWidget {
    Q_OBJECT
public:
    ExpandableMarkdownSection(const QString& title, QWidget* parent = nullptr);

    void setContent(const QString& text, bool expanded, std::function<void()> onToggle);
    bool toggleShown() const;
    bool isExpanded() const { return expanded_; }
    // The plain preview: the words of the text without their markup.
    QString previewText() const;
    double measuredHeight() const { return measuredHeight_; }
    int measurementsScheduled() const { return measurementsScheduled_; }
    QPushButton* toggleButton() const { return toggle_; }
    QWidget* expandedView() const;
    ElidedText* collapsedView() const { return collapsed_; }

    static constexpr double collapsedHeightLimit = 72;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void scheduleMeasureForWidth(double width);
    void scheduleMeasure();
    void measureContent();
    void refresh();

    QString text_;
    bool expanded_ = false;
    std::function<void()> onToggle_;
    MarkdownMessage* measure_; // the hidden full rendering
    MarkdownMessage* expandedBody_;
    ElidedText* collapsed_;
    QPushButton* toggle_;
    double measuredHeight_ = 0;
    double lastLayoutWidth_ = 0;
    int measurementsScheduled_ = 0;
};

// The layout of a character's detail page: cover, texts, badges, actions, the
// introduction and the comments with their composer.
class RoleDetailTemplate : public QWidget {
    Q_OBJECT
public:
    struct Fields {
        QString pageTitle;
        QString title;
        QString subtitle;
        QList<QWidget*> badges; // taken over
        QString introText;
        QWidget* cover = nullptr; // taken over
        QList<QWidget*> actions; // taken over
        QString commentsBadge;
        QString commentsTitle;
        QString commentsSubtitle;
        QList<RoleDetailCommentItem> comments;
        QString commentHint;
        std::function<QCoro::Task<>(QString)> onSubmitComment;
    };

    static constexpr double sideBySideMinWidth = 760;
    static constexpr double maxContentWidth = 980;

    explicit RoleDetailTemplate(Fields fields, QWidget* parent = nullptr);
    ~RoleDetailTemplate() override;

    // Rebuilds with new fields; the expanded flag, the field text and running
    // deletions stay.
    void setFields(Fields fields);

    bool coverBesideText() const { return wide_; }
    bool isIntroExpanded() const { return introExpanded_; }
    bool isSubmittingComment() const { return submittingComment_; }
    const QSet<qint64>& deletingCommentIds() const { return deletingCommentIds_; }
    QLineEdit* commentField() const { return commentField_; }
    QPushButton* sendButton() const { return sendButton_; }
    ExpandableMarkdownSection* introSection() const { return intro_; }
    // The body's backdrop; the page that hosts the template sets its background.
    PageBackdrop* backdrop() const { return backdrop_; }
    QWidget* contentColumn() const { return column_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    void buildContentPanel(QVBoxLayout* into);
    QWidget* buildPrimaryContent(bool includeActions);
    QWidget* buildSecondaryContent();
    QWidget* buildCommentInputCard();
    QWidget* buildCommentCard(const RoleDetailCommentItem& item);
    void refreshSendButton();
    void toggleIntro();
    void placeContent();
    QCoro::Task<> submitComment();
    QCoro::Task<> deleteComment(RoleDetailCommentItem item);

    Fields fields_;
    QLineEdit* commentField_;
    QSet<qint64> deletingCommentIds_;
    bool introExpanded_ = false;
    bool submittingComment_ = false;
    bool wide_ = false;

    QWidget* appBar_;
    PageBackdrop* backdrop_;
    QScrollArea* scroll_;
    QWidget* column_;
    QWidget* body_ = nullptr;
    QPushButton* sendButton_ = nullptr;
    ExpandableMarkdownSection* intro_ = nullptr;
    QWidget* composer_ = nullptr;
    TaskScope scope_; // the last member: posting and deleting end with the page
};

} // namespace korvel
