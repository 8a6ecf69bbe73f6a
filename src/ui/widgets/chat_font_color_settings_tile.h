#pragma once

#include <memory>

#include "widgets/background_settings_controls.h"

#include <QFrame>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>

namespace korvel {

struct AppTheme;

// Picks a text colour: eight preset swatches, any colour through the picker, and
// optionally a chip that clears the choice. Holds no value of its own.
class ChatFontColorSettingsTile : public QFrame {
    Q_OBJECT
public:
    struct Fields {
        QString value;
        std::function<QCoro::Task<>(QString)> onChanged;
        QString fallbackColor;
        QString title;
        QString previewText;
        bool allowFollow = false;
        QString followLabel;
    };

    explicit ChatFontColorSettingsTile(Fields fields, QWidget* parent = nullptr);

    void setFields(Fields fields);
    const Fields& fields() const { return fields_; }
    // Replaceable; showColorPickerDialog by default.
    void setColorPicker(ColorPickerPort picker);

    static const QStringList& swatchColors();
    // Derived from the fields on each build.
    std::optional<QString> normalizedValue() const;
    QColor previewColor() const;
    QString valueLabel() const;

protected:
    // A new theme builds the controls again in its colours.

private:
    void rebuild();
    void report(const QString& text);
    QCoro::Task<> pickCustomColor();

    Fields fields_;
    ColorPickerPort colorPicker_;
    QWidget* content_ = nullptr;
    // The theme the controls were last built in.
    std::shared_ptr<const AppTheme> builtWith_;
};

} // namespace korvel
