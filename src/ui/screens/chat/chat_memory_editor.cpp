/*
 * Builds the dialog that edits one stored memory and supplies the category and importance wording
 * it shows. The editor copies the initial values into a shared working copy, and each input's
 * signal handler writes its own field there. The coroutine then waits for the dialog to close and
 * returns that copy on a true answer, or nothing otherwise. The caller's values stay untouched
 * throughout, so a cancelled edit needs no undoing. The label functions work by position and
 * range, so the category list, its labels and the slider have to be changed together.
 */
#include "screens/chat/chat_memory_editor.h"

#include "app/dialog_await.h"
#include "app/navigator.h"
#include "screens/profile/character_editor_parts.h"
#include "theme/app_theme.h"
#include "widgets/widget_helpers.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>

#include <algorithm>
#include <memory>

namespace korvel {

namespace {

constexpr int contentWidth = 520; // the fields' width
constexpr int sideInset = 24;

} // namespace

// The order is part of the contract: chatMemoryCategoryLabel finds a label by the key's position
// here, and the editor's combo box uses the same position as its item index.
const QStringList& chatMemoryCategories()
{
    static const QStringList categories{QStringLiteral("fact"), QStringLiteral("preference"),
                                        QStringLiteral("relationship"), QStringLiteral("boundary"),
                                        QStringLiteral("plot")};
    return categories;
}

// Matching is case-sensitive once the outer spaces are gone: " plot " gives "plot", while "Plot"
// and an empty text both give "fact".
QString normalizeChatMemoryCategory(const QString& text)
{
    const QString trimmed = text.trimmed();
    return chatMemoryCategories().contains(trimmed) ? trimmed : QStringLiteral("fact");
}

// The labels stand in the order of chatMemoryCategories, one for each key. A key added there needs
// a label at the same position here, or labels.at would be asked for an index past its end.
QString chatMemoryCategoryLabel(const QString& text)
{
    static const QStringList labels{QStringLiteral("事实"), QStringLiteral("偏好"), QStringLiteral("关系"),
                                    QStringLiteral("边界"), QStringLiteral("剧情")};
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return labels.first();
    const qsizetype index = chatMemoryCategories().indexOf(trimmed);
    // An unknown key is still shown: " hobby " gives "hobby". The editor differs here, as it
    // normalises such a key to "fact" before it fills its combo box.
    return index < 0 ? trimmed : labels.at(index);
}

QString chatMemoryImportanceLabel(qint64 importance)
{
    // With the limit applied first, 0 reads as 1 and 7 as 3, so the default branch stands for
    // exactly 3.
    switch (std::clamp<qint64>(importance, 1, 3)) {
    case 1:
        return QStringLiteral("低");
    case 2:
        return QStringLiteral("中");
    default:
        return QStringLiteral("高");
    }
}

QCoro::Task<std::optional<ChatMemoryEditorValues>> runChatMemoryEditor(Navigator* navigator, QWidget* themeSource,
                                                                       QString title, ChatMemoryEditorValues initial)
{
    // The signal handlers below hold this pointer by value and the coroutine holds it too, so the
    // values outlive the widgets and can still be read after the dialog is gone.
    auto working = std::make_shared<ChatMemoryEditorValues>(initial);
    // The combo box looks this key up further down. An unknown key would give index -1 there,
    // which leaves the box with nothing selected.
    working->category = normalizeChatMemoryCategory(initial.category);
    working->importance = std::clamp<qint64>(initial.importance, 1, 3);

    const AppTheme& theme = themeOf(themeSource);
    auto* frame = new QFrame;
    frame->setProperty("korvelRole", QStringLiteral("dialog"));
    frame->setObjectName(QStringLiteral("memoryEditorDialog"));
    frame->setFixedWidth(contentWidth + 2 * sideInset);
    AppTheme::of(themeSource)->applyTo(frame);
    auto* outer = new QVBoxLayout(frame);
    outer->setContentsMargins(sideInset, 22, sideInset, 18);
    outer->setSpacing(0);
    auto* heading = plainLabel(title, frame);
    heading->setObjectName(QStringLiteral("dialogTitle"));
    styleLabel(heading, theme.textTheme.titleLarge, textOf(theme));
    outer->addWidget(heading);
    outer->addSpacing(14);

    // The fields scroll between the title and the buttons, which stay in sight on a
    // short window.
    auto* scroll = transparentScrollArea(frame, QStringLiteral("memoryEditorScroll"));
    auto* fields = new QWidget;
    fields->setObjectName(QStringLiteral("memoryEditorFields"));
    // The selector names this one widget, so the transparent background does not spread to the
    // inputs inside it.
    fields->setStyleSheet(QStringLiteral("QWidget#memoryEditorFields { background: transparent; }"));
    auto* column = new QVBoxLayout(fields);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // It captures locals by reference, which is fine because it is called only while the form is
    // being built, before the coroutine suspends.
    const auto fieldLabel = [&](const QString& text) {
        auto* label = plainLabel(text, fields, false);
        styleLabel(label, theme.textTheme.bodySmall, mutedOf(theme));
        column->addWidget(label);
        column->addSpacing(4);
    };
    fieldLabel(QStringLiteral("分类"));
    auto* category = new QComboBox(fields);
    category->setObjectName(QStringLiteral("memoryCategory"));
    for (const QString& key : chatMemoryCategories())
        category->addItem(chatMemoryCategoryLabel(key), key);
    category->setCurrentIndex(int(chatMemoryCategories().indexOf(working->category)));
    // Connected after the initial index is set, so filling the box does not run the handler. The
    // stored value comes from the item's data, which is the key and not the translated label.
    QObject::connect(category, &QComboBox::currentIndexChanged, frame,
                     [working, category](int) { working->category = category->currentData().toString(); });
    column->addWidget(category);
    column->addSpacing(12);

    fieldLabel(QStringLiteral("记忆内容"));
    auto* content = new QPlainTextEdit(working->content, fields);
    content->setObjectName(QStringLiteral("memoryContentField"));
    // Room for four to eight lines plus 16 pixels: with a line spacing of 18 the field grows from
    // 88 to 160 pixels and then scrolls.
    const int line = content->fontMetrics().lineSpacing();
    content->setMinimumHeight(line * 4 + 16);
    content->setMaximumHeight(line * 8 + 16);
    QObject::connect(content, &QPlainTextEdit::textChanged, frame,
                     [working, content] { working->content = content->toPlainText(); });
    column->addWidget(content);
    column->addSpacing(12);

    auto* importanceRow = new QHBoxLayout;
    importanceRow->setSpacing(10);
    importanceRow->addWidget(plainLabel(QStringLiteral("重要度"), fields, false));
    auto* importance = new QSlider(Qt::Horizontal, fields);
    importance->setObjectName(QStringLiteral("memoryImportanceSlider"));
    importance->setRange(1, 3);
    // A slider's default page step is 10, which on this range would jump from one end to the
    // other.
    importance->setPageStep(1);
    importance->setValue(int(working->importance));
    auto* importanceLabel = plainLabel(chatMemoryImportanceLabel(working->importance), fields, false);
    importanceLabel->setObjectName(QStringLiteral("memoryImportanceLabel"));
    QObject::connect(importance, &QSlider::valueChanged, frame, [working, importanceLabel](int value) {
        working->importance = value;
        importanceLabel->setText(chatMemoryImportanceLabel(value));
    });
    importanceRow->addWidget(importance, 1);
    importanceRow->addWidget(importanceLabel);
    column->addLayout(importanceRow);
    column->addSpacing(8);

    auto* activeRow = new QHBoxLayout;
    activeRow->addWidget(plainLabel(QStringLiteral("启用"), fields, false), 1);
    auto* active = new editor::ToggleSwitch(fields);
    active->setObjectName(QStringLiteral("memoryActive"));
    active->setChecked(working->active);
    QObject::connect(active, &QAbstractButton::toggled, frame, [working](bool on) { working->active = on; });
    activeRow->addWidget(active);
    column->addLayout(activeRow);
    scroll->setWidget(fields);
    outer->addWidget(scroll, 1);
    outer->addSpacing(14);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* no = new QPushButton(QStringLiteral("取消"), frame);
    no->setObjectName(QStringLiteral("dialogCancel"));
    no->setProperty("korvelVariant", QStringLiteral("text"));
    auto* yes = new QPushButton(QStringLiteral("保存"), frame);
    yes->setObjectName(QStringLiteral("dialogConfirm"));
    yes->setProperty("korvelVariant", QStringLiteral("text"));
    buttons->addWidget(no);
    buttons->addWidget(yes);
    outer->addLayout(buttons);
    // Becomes null when the frame is destroyed, which can happen while the coroutine is still
    // waiting.
    QPointer<QFrame> guard(frame);
    const auto close = [guard](bool answer) {
        if (Navigator* owner = Navigator::of(guard))
            if (DialogRoute* route = owner->topDialog())
                owner->closeDialog(route, answer);
    };
    QObject::connect(no, &QPushButton::clicked, frame, [close] { close(false); });
    QObject::connect(yes, &QPushButton::clicked, frame, [close] { close(true); });

    // Read before the dialog opens, so it reflects the initial text; text made of spaces alone
    // counts as blank.
    const bool focusContent = working->content.trimmed().isEmpty();
    // The dialog is opened here and awaited further down, which leaves a moment to set the focus.
    // The content field is a child of the frame, so a live guard also means a live field.
    auto waiting = awaitDialog(navigator, frame);
    if (focusContent && guard)
        content->setFocus();
    // The widgets may be gone once this resumes, so the code after it uses just the answer and the
    // working copy.
    const QVariant answer = co_await waiting;
    // An invalid QVariant converts to false, so a dialog that ends without an answer counts as
    // cancelled.
    if (!answer.toBool())
        co_return std::nullopt;
    co_return std::optional<ChatMemoryEditorValues>(*working);
}

} // namespace korvel
