#include "utils/micro_date_time.h"

#include <QDate>
#include <QRegularExpression>
#include <QTime>

#include <chrono>

namespace korvel {
namespace {

constexpr qint64 kMicrosPerMilli = 1000;
constexpr qint64 kMicrosPerSecond = 1000 * kMicrosPerMilli;
constexpr qint64 kMicrosPerMinute = 60 * kMicrosPerSecond;
constexpr qint64 kMicrosPerHour = 60 * kMicrosPerMinute;
constexpr qint64 kMicrosPerDay = 24 * kMicrosPerHour;
// Times are limited to 100 000 000 days either side of the epoch.
constexpr qint64 kMaxDays = 100'000'000;
constexpr qint64 kMaxMicros = kMaxDays * kMicrosPerDay;
// Julian day number of 1970-01-01.
constexpr qint64 kEpochJulianDay = 2440588;

qint64 floorDiv(qint64 a, qint64 b)
{
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date with a year 0; month 1..12,
// the day may lie outside its month and rolls over.
qint64 daysFromCivil(qint64 y, qint64 m, qint64 d)
{
    y -= m <= 2 ? 1 : 0;
    const qint64 era = floorDiv(y, 400);
    const qint64 yoe = y - era * 400;
    const qint64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    qint64 year;
    int month;
    int day;
};

Civil civilFromDays(qint64 z)
{
    z += 719468;
    const qint64 era = floorDiv(z, 146097);
    const qint64 doe = z - era * 146097;
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// The instant of a local wall-clock time given as microseconds since the epoch of the
// wall clock (as if it were UTC).
qint64 localWallToInstant(qint64 wallMicros)
{
    const qint64 days = floorDiv(wallMicros, kMicrosPerDay);
    const qint64 microsOfDay = wallMicros - days * kMicrosPerDay;
    const QDate date = QDate::fromJulianDay(days + kEpochJulianDay);
    const QTime time = QTime::fromMSecsSinceStartOfDay(static_cast<int>(microsOfDay / kMicrosPerMilli));
    const QDateTime local(date, time, Qt::LocalTime);
    return local.toMSecsSinceEpoch() * kMicrosPerMilli + microsOfDay % kMicrosPerMilli;
}

// The local wall-clock time of an instant, as microseconds since the wall clock's epoch.
qint64 instantToLocalWall(qint64 micros)
{
    const qint64 ms = floorDiv(micros, kMicrosPerMilli);
    const qint64 remainder = micros - ms * kMicrosPerMilli;
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
    const qint64 days = local.date().toJulianDay() - kEpochJulianDay;
    return days * kMicrosPerDay + qint64(local.time().msecsSinceStartOfDay()) * kMicrosPerMilli + remainder;
}

QString padded(qint64 value, int width)
{
    return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0'));
}

QString yearText(qint64 year)
{
    if (year >= -9999 && year <= 9999)
        return (year < 0 ? QStringLiteral("-") : QString()) + padded(year < 0 ? -year : year, 4);
    return (year < 0 ? QStringLiteral("-") : QStringLiteral("+")) + padded(year < 0 ? -year : year, 6);
}

} // namespace

MicroDateTime MicroDateTime::fromMicrosecondsSinceEpoch(qint64 micros, bool utc)
{
    MicroDateTime out;
    out.micros_ = micros;
    out.utc_ = utc;
    return out;
}

MicroDateTime MicroDateTime::currentLocal()
{
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    return fromMicrosecondsSinceEpoch(now.time_since_epoch().count(), false);
}

std::optional<MicroDateTime> MicroDateTime::parseIso(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^([+-]?[0-9]{4,6})-?([0-9]{2})-?([0-9]{2})"
        "(?:[ T]([0-9]{2})(?::?([0-9]{2})(?::?([0-9]{2})(?:[.,]([0-9]+))?)?)?"
        "( ?[zZ]| ?([-+])([0-9]{2})(?::?([0-9]{2}))?)?)?$"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;

    auto number = [&m](int group) -> qint64 {
        const QString captured = m.captured(group);
        return captured.isEmpty() ? 0 : captured.toLongLong();
    };
    const qint64 year = number(1);
    const qint64 month = number(2);
    const qint64 day = number(3);
    // The fraction keeps its first six digits (microseconds); further digits are dropped.
    qint64 fraction = 0;
    const QString fractionText = m.captured(7);
    for (int i = 0; i < 6; ++i)
        fraction = fraction * 10 + (i < fractionText.size() ? fractionText.at(i).unicode() - u'0' : 0);

    // Months beyond 1..12 roll over into the year.
    const qint64 monthIndex = month - 1;
    const qint64 days = daysFromCivil(year + floorDiv(monthIndex, 12), monthIndex - floorDiv(monthIndex, 12) * 12 + 1, day);
    if (days > kMaxDays + 1 || days < -kMaxDays - 1)
        return std::nullopt;
    qint64 micros = days * kMicrosPerDay + number(4) * kMicrosPerHour + number(5) * kMicrosPerMinute
                    + number(6) * kMicrosPerSecond + fraction;

    const bool utc = m.capturedLength(8) > 0;
    if (utc) {
        if (m.capturedLength(9) > 0) {
            const qint64 offset = number(10) * kMicrosPerHour + number(11) * kMicrosPerMinute;
            micros -= m.captured(9) == QLatin1String("-") ? -offset : offset;
        }
    } else {
        micros = localWallToInstant(micros);
    }
    if (micros > kMaxMicros || micros < -kMaxMicros)
        return std::nullopt;
    return fromMicrosecondsSinceEpoch(micros, utc);
}

QString MicroDateTime::toIsoString() const
{
    const qint64 wall = utc_ ? micros_ : instantToLocalWall(micros_);
    const qint64 days = floorDiv(wall, kMicrosPerDay);
    qint64 ofDay = wall - days * kMicrosPerDay;
    const Civil date = civilFromDays(days);
    const qint64 hours = ofDay / kMicrosPerHour;
    ofDay %= kMicrosPerHour;
    const qint64 minutes = ofDay / kMicrosPerMinute;
    ofDay %= kMicrosPerMinute;
    const qint64 seconds = ofDay / kMicrosPerSecond;
    ofDay %= kMicrosPerSecond;
    const qint64 millis = ofDay / kMicrosPerMilli;
    const qint64 micros = ofDay % kMicrosPerMilli;

    QString out = yearText(date.year) + u'-' + padded(date.month, 2) + u'-' + padded(date.day, 2) + u'T'
                  + padded(hours, 2) + u':' + padded(minutes, 2) + u':' + padded(seconds, 2) + u'.'
                  + padded(millis, 3);
    if (micros != 0)
        out += padded(micros, 3);
    if (utc_)
        out += u'Z';
    return out;
}

QDateTime MicroDateTime::toDateTime() const
{
    return QDateTime::fromMSecsSinceEpoch(floorDiv(micros_, kMicrosPerMilli), utc_ ? Qt::UTC : Qt::LocalTime);
}

} // namespace korvel
