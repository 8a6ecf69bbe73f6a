#pragma once

// The composer at the bottom of the chat page (an optional quote strip over a frosted
// multi-line field with buttons inside it), the quick-input table with its panel and
// dialog, and the two ways reply suggestions are presented.

#include <QFrame>
#include <QPointer>
#include <QStringList>
#include <QVariantAnimation>
#include <QElapsedTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QVBoxLayout;

namespace korvel {

class GlyphButton;
class Navigator;
class ProgressRing;

// One quick input: the button text, the text inserted or sent ("|" marks the caret)
// and whether it is sent at once.
struct QuickInputOption {
    QString label;
    QString templateText;
    bool sendImmediately = false;
    bool operator==(const QuickInputOption&) const = default;
};
// The twelve quick inputs, in the order they are numbered.
const QList<QuickInputOption>& quickInputOptions();

// The quote waiting in the composer for the next send.
struct QuotedMessage {
    QString messageId;
    QString content; // trimmed
    QString preview; // one line, at most 80 characters and "..."
    bool isUser = false;
    bool operator==(const QuotedMessage&) const = default;
};
// The one-line preview of a quote: white space runs become one space; more than 80
// UTF-16 code units are cut to 80 and "...".
QString quotePreview(const QString& text);

// The composer's quote strip: heading, preview and a close button.
class QuotedMessagePreview : public QWidget {
    Q_OBJECT
public:
    explicit QuotedMessagePreview(QWidget* parent = nullptr);
    void setQuote(const QuotedMessage& quote);
    QString heading() const;
    QString previewText() const;
    GlyphButton* closeButton() const { return close_; }

signals:
    void closeRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QuotedMessage quote_;
    QLabel* heading_;
    QLabel* preview_;
    GlyphButton* close_;
};

// The painted play/pause glyph of the novel-mode button.
class NovelModeGlyph : public QWidget {
    Q_OBJECT
public:
    NovelModeGlyph(bool running, int size, QWidget* parent = nullptr);
    void setRunning(bool running);
    void setColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool running_;
    QColor color_;
};

// The frosted field behind the composer's text and buttons.
class ComposerField : public QFrame {
    Q_OBJECT
public:
    explicit ComposerField(QWidget* parent = nullptr);
    void setLook(bool compact, bool focused, bool enabled);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool compact_ = false;
    bool focused_ = false;
    bool enabled_ = true;
};

class ChatComposer : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        bool compact = false;
        bool novelModeOn = false;
        bool novelModeRunning = false;
        bool quickInputOn = true;
        bool suggestionsOn = true;
        bool suggestionsLoading = false;
        bool selectionMode = false;
        std::optional<QuotedMessage> quote;
        int bottomInset = 0;
        bool operator==(const Inputs&) const = default;
    };

    explicit ChatComposer(QWidget* parent = nullptr);

    void setInputs(const Inputs& inputs);
    const Inputs& inputs() const { return inputs_; }

    QPlainTextEdit* editor() const { return editor_; }
    QString text() const;
    void setText(const QString& text);
    bool hasText() const;
    // Puts the option's template at the caret ("|" marks where the caret goes).
    void insertTemplate(const QString& templateText);

    GlyphButton* sendButton() const { return send_; }
    // The send button's slide-in, started each time the button comes back (null before).
    QVariantAnimation* sendSlideAnimation() const { return sendSlide_; }
    QVariantAnimation* suggestionSwitchAnimation() const { return suggestionSwitch_; }
    GlyphButton* quickInputButton() const { return quickInput_; }
    GlyphButton* suggestionButton() const { return suggestion_; }
    ProgressRing* suggestionSpinner() const { return suggestionSpinner_; }
    GlyphButton* novelModeButton() const { return novel_; }
    QuotedMessagePreview* quoteStrip() const { return quoteStrip_; }
    QWidget* leadingArea() const { return leading_; }
    QWidget* trailingArea() const { return trailing_; }
    QString hintText() const;
    // True while an input method holds text that is not committed yet.
    bool isComposing() const { return !preedit_.isEmpty(); }

signals:
    void sendRequested();
    void suggestionsRequested();
    void novelModeToggled();
    void quickInputRequested();
    void quoteClosed();
    void textChanged();
    void heightChanged(int height);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void updateEditorHeight();

    Inputs inputs_;
    bool built_ = false;
    QString preedit_;
    QVBoxLayout* column_;
    QuotedMessagePreview* quoteStrip_;
    ComposerField* field_;
    QWidget* leading_;
    QWidget* trailing_;
    QPlainTextEdit* editor_;
    GlyphButton* send_;
    GlyphButton* quickInput_;
    GlyphButton* suggestion_;
    ProgressRing* suggestionSpinner_;
    GlyphButton* novel_;
    NovelModeGlyph* novelGlyph_;
    QPointer<QVariantAnimation> sendSlide_;
    // The suggestion trigger's switch between its glyph and the spinner (180 ms).
    QPointer<QVariantAnimation> suggestionSwitch_;
    std::optional<bool> shownSuggestionsLoading_;
    int lastHeight_ = -1;
    // When the send button was last clicked: the second click of a double click that lands
    // on the quick-input button (which takes the send button's place) is dropped.
    QElapsedTimer sentAt_;
};

// The quick-input options in two columns (1-6 left, 7-12 right); a click chooses one.
class QuickInputGrid : public QWidget {
    Q_OBJECT
public:
    // The panel over the list (compact) or the dialog's content (wide).
    QuickInputGrid(bool dialog, QWidget* parent = nullptr);
    QList<QWidget*> optionButtons() const { return buttons_; }

signals:
    void chosen(const QuickInputOption& option);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool dialog_;
    QList<QWidget*> buttons_;
};

// Shows the quick-input dialog; `done` gets the chosen option, or none when dismissed.
void showQuickInputDialog(Navigator* navigator, std::function<void(std::optional<QuickInputOption>)> done);

// One suggestion chip of the wide strip: wraps at 280 wide.
class DesktopSuggestionChip : public QWidget {
    Q_OBJECT
public:
    DesktopSuggestionChip(const QString& text, QWidget* parent = nullptr);
    QString text() const { return text_; }
    QSize sizeHint() const override;

signals:
    void tapped();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString text_;
};

// The suggestions of the compact layout: numbered cards and a close button.
class MobileSuggestionsPanel : public QWidget {
    Q_OBJECT
public:
    MobileSuggestionsPanel(const QStringList& suggestions, int screenHeight, QWidget* parent = nullptr);
    const QStringList& suggestions() const { return suggestions_; }
    QList<QWidget*> cards() const { return cards_; }
    GlyphButton* closeButton() const { return close_; }
    QScrollArea* scrollArea() const { return scroll_; }

signals:
    void selected(const QString& text);
    void closeRequested();

private:
    QStringList suggestions_;
    QList<QWidget*> cards_;
    GlyphButton* close_;
    QScrollArea* scroll_;
};

// The fill of suggestion chips and cards.
QColor suggestionSurfaceColor(const QWidget* widget);

} // namespace korvel
