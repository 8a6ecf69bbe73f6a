/*
 * Offers a fixed table of interface fonts, keeps the preferred key, and turns it into family lists
 * for text and figures. Loading a downloadable font goes through ensureLoaded: it tries the cache,
 * then the network, and registers the bytes with the font database. The preferred key and the set
 * of loaded keys are process-wide state without locks, so they belong to one thread. Choosing a
 * key loads nothing; until its font is registered, the family lists still name it and the
 * fallbacks after it serve.
 */
#include "theme/app_font.h"

#include "services/font_cache_io.h"
#include "utils/api_error.h"

#include <QFontDatabase>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QSet>
#include <QUrl>

#include <QCoro/QCoroNetworkReply>

#include <memory>

namespace korvel {
namespace {

// Holds a normalised key, since setPreferredFontKey is its one writer and the start value is an
// option key.
QString& preferredKey()
{
    static QString key = QStringLiteral("system");
    return key;
}

// Maps each key to its index in options(). Neither container changes once built, so the indexes
// stay valid.
const QHash<QString, qsizetype>& optionsByKey()
{
    static const QHash<QString, qsizetype> byKey = [] {
        QHash<QString, qsizetype> map;
        const QList<AppFontOption>& all = AppFont::options();
        for (qsizetype i = 0; i < all.size(); ++i)
            map.insert(all.at(i).key, i);
        return map;
    }();
    return byKey;
}

// Keys of the downloadable fonts registered in this run; never shrinks.
QSet<QString>& loadedFontKeys()
{
    static QSet<QString> keys;
    return keys;
}

// The family first, then the families its registered file goes by, then the fallbacks
// without those. The toolkit would try a family's substitutes only after every other
// family of the list, so a fallback that is installed (the CJK face covers Latin too)
// would win over the chosen font: the registered names are listed in its place.
QStringList withFamilyFirst(const QString& family, const QStringList& fallbacks)
{
    // For figures with the built-in font, "Arial" leads and the "Arial" among the fallbacks is
    // skipped, so no name is listed twice.
    QStringList families{family};
    for (const QString& f : QFont::substitutes(family))
        if (!families.contains(f))
            families.append(f);
    for (const QString& f : fallbacks)
        if (!families.contains(f))
            families.append(f);
    return families;
}

} // namespace

const QList<AppFontOption>& AppFont::options()
{
    // Each key must be unique, as the index keeps the later of two equal ones, and "system" must
    // stay because unknown keys resolve to it. A missing file name marks the font that needs no
    // download.
    static const QList<AppFontOption> all{
        {u"system"_qs, u"官方默认"_qs, u"Noto Sans SC"_qs, std::nullopt},
        {u"han_yi_kai_ti_jian"_qs, u"汉仪楷体简"_qs, u"HanYiKaiTiJian"_qs, u"HanYiKaiTiJian-1.ttf"_qs},
        {u"mao_ken_zhu_yuan_ti"_qs, u"猫啃珠圆体"_qs, u"MaoKenZhuYuanTi"_qs,
         u"MaoKenZhuYuanTi-MaokenZhuyuanTi-2.ttf"_qs},
        {u"aa_cute_japanese_cn"_qs, u"Aa可爱の日系中文"_qs, u"AaCuteJapaneseCn"_qs, u"aa_cute_japanese_cn.ttf"_qs},
        {u"love_romance"_qs, u"爱的罗曼史"_qs, u"LoveRomance"_qs, u"love_romance.ttf"_qs},
        {u"millennium_boy"_qs, u"千禧少年"_qs, u"MillenniumBoy"_qs, u"millennium_boy.ttf"_qs},
        {u"meow_nine"_qs, u"喵小九的喵"_qs, u"MeowNine"_qs, u"meow_nine.ttf"_qs},
        {u"fresh_japanese"_qs, u"日系の小清新"_qs, u"FreshJapanese"_qs, u"fresh_japanese.ttf"_qs},
        {u"sunset_love"_qs, u"爱在落日黄昏"_qs, u"SunsetLove"_qs, u"sunset_love.ttf"_qs},
        {u"pearl_milk_tea"_qs, u"珍珠奶茶"_qs, u"PearlMilkTea"_qs, u"pearl_milk_tea.ttf"_qs},
        {u"after_rain_mountain"_qs, u"空山新雨后"_qs, u"AfterRainMountain"_qs, u"after_rain_mountain.ttf"_qs},
    };
    return all;
}

QString AppFont::normalizeFontKey(const QString& key)
{
    return optionsByKey().contains(key) ? key : QStringLiteral("system");
}

void AppFont::setPreferredFontKey(const QString& key)
{
    preferredKey() = normalizeFontKey(key);
}

QString AppFont::preferredFontKey()
{
    return preferredKey();
}

const AppFontOption& AppFont::optionFor(const QString& key)
{
    // Normalising first guarantees a hit; the returned reference points into a static list and
    // stays valid.
    return options().at(optionsByKey().value(normalizeFontKey(key)));
}

QString AppFont::uiFamily()
{
    return optionFor(preferredKey()).family;
}

QString AppFont::numericFamily()
{
    const AppFontOption& option = optionFor(preferredKey());
    // The built-in option has no file, so figures use Arial there; a downloadable font serves its
    // own figures.
    return option.fileName ? option.family : QStringLiteral("Arial");
}

const QStringList& AppFont::uiFallbackFamilies()
{
    static const QStringList list{
        u"Noto Sans SC"_qs, u"Noto Sans CJK SC"_qs, u"Segoe UI"_qs, u"system-ui"_qs,
        u"Arial"_qs, u"Microsoft YaHei"_qs, u"PingFang SC"_qs, u"Hiragino Sans GB"_qs,
        u"Source Han Sans SC"_qs, u"WenQuanYi Micro Hei"_qs, u"sans-serif"_qs,
    };
    return list;
}

const QStringList& AppFont::numericFallbackFamilies()
{
    static const QStringList list{
        u"Arial"_qs, u"Tahoma"_qs, u"Verdana"_qs, u"Segoe UI"_qs, u"system-ui"_qs,
        u"Microsoft YaHei"_qs, u"PingFang SC"_qs, u"Hiragino Sans GB"_qs, u"sans-serif"_qs,
    };
    return list;
}

QStringList AppFont::uiFamilies(const QString& key)
{
    return withFamilyFirst(optionFor(key).family, uiFallbackFamilies());
}

QStringList AppFont::numericFamilies(const QString& key)
{
    const AppFontOption& option = optionFor(key);
    return withFamilyFirst(option.fileName ? option.family : QStringLiteral("Arial"), numericFallbackFamilies());
}

QFont AppFont::apply(QFont font)
{
    font.setFamilies(uiFamilies(preferredKey()));
    return font;
}

QFont AppFont::numeric(QFont font)
{
    font.setFamilies(numericFamilies(preferredKey()));
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    // Tabular figures: the numeric family's digits share one advance; without kerning
    // ("11" is kerned tighter) every run of digits keeps that width.
    font.setKerning(false);
    return font;
}

QCoro::Task<std::optional<QByteArray>> StoreFontFileCache::read(QString fontKey)
{
    auto reading = readCachedFontBytes(fontKey);
    std::optional<QByteArray> bytes = co_await reading;
    if (bytes && bytes->isEmpty())
        bytes.reset();
    co_return bytes;
}

QCoro::Task<void> StoreFontFileCache::write(QString fontKey, QByteArray bytes)
{
    auto writing = writeCachedFontBytes(fontKey, bytes);
    co_await writing;
}

QCoro::Task<void> StoreFontFileCache::remove(QString fontKey)
{
    auto writing = writeCachedFontBytes(fontKey, QByteArray());
    co_await writing;
}

QString AppFont::remoteFontUri(const QString& serviceOrigin, const QString& fileName)
{
    return serviceOrigin + QStringLiteral("/uploads/fonts/") + fileName;
}

bool AppFont::registerFont(const AppFontOption& option, const QByteArray& bytes)
{
    const int id = QFontDatabase::addApplicationFontFromData(bytes);
    if (id < 0)
        return false;
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) {
        // Without a family name nothing could select the font, so the registration is undone
        // rather than left unused.
        QFontDatabase::removeApplicationFont(id);
        return false;
    }
    // The file names its own family; the option's name must lead to it.
    if (!families.contains(option.family))
        QFont::insertSubstitution(option.family, families.first());
    return true;
}

QCoro::Task<QByteArray> AppFont::downloadFontBytes(QString address, FontDownloadSource source, FontProgress onProgress)
{
    const QUrl url(address);
    // With an empty service origin the address starts at "/uploads/fonts/", a relative URL, so the
    // load fails here before a request is made.
    if (!source.network || !url.isValid() || url.isRelative() || url.host().isEmpty())
        throw ApiError(QStringLiteral("字体下载失败"));

    QNetworkRequest request(url);
    // The timeout counts time without transferred bytes, not total time, so a slow but moving
    // download goes on. When it expires Qt aborts the reply, which shows up below as
    // OperationCanceledError.
    request.setTransferTimeout(static_cast<int>(source.timeout.count()));
    QNetworkReply* reply = source.network->get(request);
    // The manager may delete the reply first (it owns it); never touch it after that.
    const QPointer<QNetworkReply> alive(reply);
    // Runs on every way out, the throws below included.
    const auto cleanup = qScopeGuard([alive] {
        if (alive)
            alive->deleteLater();
    });

    struct Progress {
        QByteArray body;
        bool tooLarge = false;
    };
    // Shared with the two signal handlers, whose copies keep it alive even if the coroutine frame
    // goes first.
    auto state = std::make_shared<Progress>();
    const qint64 maxBytes = source.maxBytes;
    const auto statusOf = [](QNetworkReply* r) {
        return r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    };
    const auto declaredLength = [](QNetworkReply* r) {
        const QVariant length = r->header(QNetworkRequest::ContentLengthHeader);
        return length.isValid() ? length.toLongLong() : qint64(-1);
    };
    // Refuses an oversized file from its header, before the body is read. A missing length reads
    // as -1 and passes; the size check in the readyRead handler covers it. The flag is set before
    // abort(), because abort() emits finished and may resume the waiting coroutine at once.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, state, maxBytes, declaredLength] {
        if (declaredLength(reply) > maxBytes) {
            state->tooLarge = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply,
                     [reply, state, maxBytes, onProgress, statusOf, declaredLength] {
                         const QByteArray chunk = reply->readAll();
                         const int status = statusOf(reply);
                         // An error page's bytes are dropped, so they count neither towards the
                         // limit nor as progress.
                         if (status < 200 || status > 299 || state->tooLarge)
                             return;
                         state->body += chunk;
                         if (state->body.size() > maxBytes) {
                             state->tooLarge = true;
                             reply->abort();
                             return;
                         }
                         const qint64 length = declaredLength(reply);
                         // Without a declared length there is no fraction to report. With one, 12
                         // MiB of 48 MiB gives 0.25; min() holds it at 1.0 should the body outgrow
                         // the header.
                         if (length > 0 && onProgress)
                             onProgress(std::min(1.0, double(state->body.size()) / double(length)));
                     });

    co_await reply;
    if (!alive)
        throw ApiError(QStringLiteral("字体下载失败"));

    // Checked before the error code, since our own abort() also ends in OperationCanceledError and
    // would read as a timeout.
    if (state->tooLarge)
        throw ApiError(QStringLiteral("字体文件过大"));
    const int status = statusOf(reply);
    // Status 0 means no HTTP status arrived; such failures are left to the error checks below.
    if (status != 0 && (status < 200 || status > 299))
        throw ApiError(QStringLiteral("字体下载失败 (%1)").arg(status), status);
    if (reply->error() == QNetworkReply::OperationCanceledError)
        throw ApiError(QStringLiteral("字体下载超时"));
    if (reply->error() != QNetworkReply::NoError)
        throw ApiError(reply->errorString());
    // Takes what the last readyRead left unread, hence the second size check.
    state->body += reply->readAll();
    if (state->body.size() > maxBytes)
        throw ApiError(QStringLiteral("字体文件过大"));
    if (onProgress)
        onProgress(1.0);
    co_return QByteArray(state->body);
}

// Every awaited task is a named local: GCC 12 mishandles temporaries with destructors
// inside a co_await expression.
QCoro::Task<void> AppFont::ensureLoaded(QString key, FontDownloadSource source, FontProgress onProgress)
{
    // An unknown key resolves to "system", which has no file and returns at once. The copy lives
    // in the coroutine frame across suspensions.
    const AppFontOption option = optionFor(key);
    if (!option.fileName || loadedFontKeys().contains(option.key)) {
        if (onProgress)
            onProgress(1.0);
        co_return;
    }

    if (source.cache) {
        auto reading = source.cache->read(option.key);
        const std::optional<QByteArray> cached = co_await reading;
        if (cached && !cached->isEmpty()) {
            if (onProgress)
                onProgress(1.0);
            if (registerFont(option, *cached)) {
                // Marked after registration succeeds, so a failed load is tried again on the next
                // call.
                loadedFontKeys().insert(option.key);
                co_return;
            }
            // Unusable bytes would fail every later start: drop them and fetch anew.
            try {
                auto removing = source.cache->remove(option.key);
                co_await removing;
            } catch (...) {
                // The download below replaces them when it succeeds.
            }
        }
    }

    const QString address = remoteFontUri(source.serviceOrigin, *option.fileName);
    auto downloading = downloadFontBytes(address, source, onProgress);
    const QByteArray bytes = co_await downloading;
    if (!registerFont(option, bytes))
        throw ApiError(QStringLiteral("字体加载失败"));
    // Set before the cache write suspends, so a call arriving meanwhile returns at once instead of
    // downloading again.
    loadedFontKeys().insert(option.key);
    if (source.cache) {
        // The font already works in this run, so a failed write must not fail the load.
        try {
            auto writing = source.cache->write(option.key, bytes);
            co_await writing;
        } catch (...) {
            // Not cached: the font is downloaded again in a later run.
        }
    }
}

} // namespace korvel
