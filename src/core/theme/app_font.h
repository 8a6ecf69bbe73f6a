#pragma once

#include <QFont>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace korvel {

// One selectable interface font.
struct AppFontOption {
    QString key;                     // stored in the settings
    QString label;                   // shown in the font list
    QString family;                  // registered and used under this name
    std::optional<QString> fileName; // file under the service's font folder; none for the built-in font

    bool operator==(const AppFontOption&) const = default;
};

// The interface fonts and the preferred font of the running process. Lives on the
// UI thread, like the widgets that read it.
class AppFont {
public:
    static const QList<AppFontOption>& options();

    // The key itself when it is exactly one of the option keys, else "system".
    static QString normalizeFontKey(const QString& key);
    // Takes effect at the next theme build; loads nothing.
    static void setPreferredFontKey(const QString& key);
    static QString preferredFontKey();
    static const AppFontOption& optionFor(const QString& key);

    static QString uiFamily();
    static QString numericFamily();
    static const QStringList& uiFallbackFamilies();
    static const QStringList& numericFallbackFamilies();

    // The font with the interface family first and the fallback list after it.
    static QFont apply(QFont font);
    // The font with the numeric family, no letter spacing and the numeric fallback list.
    static QFont numeric(QFont font);
};

} // namespace korvel
