#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

namespace korvel {

// Plain text laid out in at most `maxLines` lines; the last line shown ends with "…"
// when the text does not fit. Text is never interpreted as markup.
class ElidedText : public QWidget {
    Q_OBJECT
public:
    explicit ElidedText(const QString& text = {}, int maxLines = 1, QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    int maxLines() const { return maxLines_; }
    void setMaxLines(int lines);
    // The colour of the text; an invalid colour uses the palette's window text.
    void setColor(const QColor& color);
    QColor color() const { return color_; }
    // How each line sits across the width: Qt::AlignLeft (default), Qt::AlignHCenter or Qt::AlignRight.
    void setAlignment(Qt::Alignment alignment);

    // The lines as shown at the width (the last one cut with "…" when needed).
    QStringList visibleLines(int width) const;
    // True when the text needs more than `maxLines` lines at the width.
    bool isTruncated(int width) const;
    // True when the text needs more than `maxLines` lines in the font at the width.
    static bool exceedsLines(const QString& text, const QFont& font, double width, int maxLines);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString text_;
    int maxLines_;
    QColor color_;
    Qt::Alignment alignment_ = Qt::AlignLeft;
};

} // namespace korvel
