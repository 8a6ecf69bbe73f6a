#pragma once

#include <QByteArray>
#include <QFont>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace korvel {

// One selectable interface font.
struct AppFontOption {
    QString key;                     // stored in the settings
    QString label;                   // shown in the font list
    QString family;                  // registered and used under this name
    std::optional<QString> fileName; // file under the service's font folder; none for the built-in font

    bool operator==(const AppFontOption&) const = default;
};

// Where downloaded font files are kept between runs (the store's "fonts" folder).
class FontFileCache {
public:
    virtual ~FontFileCache() = default;
    // The cached bytes; none when missing or unreadable.
    virtual QCoro::Task<std::optional<QByteArray>> read(QString fontKey) = 0;
    // Replaces the cached file as a whole; fails with the file error.
    virtual QCoro::Task<void> write(QString fontKey, QByteArray bytes) = 0;
    // Drops cached bytes that turned out to be unusable; fails with the file error.
    virtual QCoro::Task<void> remove(QString fontKey) = 0;
};

// The local store's font cache: "<storage folder>/fonts/<font key>.bin".
class StoreFontFileCache : public FontFileCache {
public:
    QCoro::Task<std::optional<QByteArray>> read(QString fontKey) override;
    QCoro::Task<void> write(QString fontKey, QByteArray bytes) override;
    // Empties the file (an empty file reads as no cached font), through the same
    // serialised writes as the font itself.
    QCoro::Task<void> remove(QString fontKey) override;
};

// What loading a downloadable font reaches out to.
struct FontDownloadSource {
    QPointer<QNetworkAccessManager> network;
    QString serviceOrigin;           // "" when no service is configured
    FontFileCache* cache = nullptr;  // must outlive the load; none: no cache
    std::chrono::milliseconds timeout{60'000}; // a stalled download fails rather than blocking start-up
    qint64 maxBytes = 48 * 1024 * 1024;        // a larger answer is refused
};

// Receives the download progress as a fraction from 0 to 1.
using FontProgress = std::function<void(double)>;

// The interface fonts and the preferred font of the running process. Lives on the
// UI thread, like the widgets that read it.
struct TextTheme; // the widget library's text theme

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

    // The families a font of the key lists, in order: its family, the names its
    // registered file goes by, then the fallbacks (the numeric ones for figures).
    static QStringList uiFamilies(const QString& key);
    static QStringList numericFamilies(const QString& key);
    // The font with the interface family first and the fallback list after it.
    static QFont apply(QFont font);
    // The font with the numeric family, no letter spacing and the numeric fallback list.
    static QFont numeric(QFont font);
    // The text theme with the interface family and the fallback list set on every
    // style. Defined with the theme, in the widget library.
    static TextTheme applyTheme(TextTheme theme);

    // Makes the font of the key usable: at once for the built-in font and for fonts
    // registered earlier in this run; else from the cache, else downloaded from the
    // service and then cached. Fails with ApiError when the download or the
    // registration fails; the key is then not marked loaded and nothing is cached.
    static QCoro::Task<void> ensureLoaded(QString key, FontDownloadSource source, FontProgress onProgress = {});

private:
    static QString remoteFontUri(const QString& serviceOrigin, const QString& fileName);
    static QCoro::Task<QByteArray> downloadFontBytes(QString address, FontDownloadSource source,
                                                     FontProgress onProgress);
    // Registers the bytes so that the option's family name reaches them.
    static bool registerFont(const AppFontOption& option, const QByteArray& bytes);
};

} // namespace korvel
