#include "utils/micro_date_time.h"

#include <QDate>
#include <QTime>

#include <algorithm>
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

namespace {

// The fields of an ISO-8601 text, read by hand: a history of 500 messages parses 500 of
// them on first read.
struct IsoFields {
    qint64 year = 0;
    qint64 month = 0;
    qint64 day = 0;
    qint64 hour = 0;
    qint64 minute = 0;
    qint64 second = 0;
    // Microseconds: the first six digits of the fraction.
    qint64 fraction = 0;
    bool zone = false;
    qint64 offsetMicros = 0;
};

class IsoReader {
public:
    explicit IsoReader(QStringView text) : text_(text) {}

    bool atEnd() const { return at_ == text_.size(); }
    qsizetype position() const { return at_; }
    void seek(qsizetype at) { at_ = at; }
    bool isDigitAt(qsizetype at) const { return at < text_.size() && text_[at] >= u'0' && text_[at] <= u'9'; }
    qsizetype digitsFrom(qsizetype at) const
    {
        qsizetype end = at;
        while (isDigitAt(end))
            ++end;
        return end - at;
    }
    bool take(char16_t c)
    {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool takeAnyOf(QStringView set, char16_t* which = nullptr)
    {
        if (at_ < text_.size() && set.contains(text_[at_])) {
            if (which)
                *which = text_[at_].unicode();
            ++at_;
            return true;
        }
        return false;
    }
    // Exactly `count` digits as a number, or nothing (the position stays).
    std::optional<qint64> number(qsizetype count)
    {
        if (digitsFrom(at_) < count)
            return std::nullopt;
        qint64 value = 0;
        for (qsizetype i = 0; i < count; ++i)
            value = value * 10 + (text_[at_ + i].unicode() - u'0');
        at_ += count;
        return value;
    }
    // An optional ':' and two digits; the position stays when they are not there.
    std::optional<qint64> field()
    {
        const qsizetype start = at_;
        take(u':');
        if (std::optional<qint64> value = number(2))
            return value;
        at_ = start;
        return std::nullopt;
    }

private:
    QStringView text_;
    qsizetype at_ = 0;
};

// Everything after the year: "-"? month "-"? day, then an optional time with an optional
// zone, and the end of the text. Each optional part is taken whenever it is there: what
// could follow an absent part never begins like the part itself, so taking it is the only
// way to reach the end.
bool readAfterYear(IsoReader& r, IsoFields& f)
{
    r.take(u'-');
    const std::optional<qint64> month = r.number(2);
    if (!month)
        return false;
    r.take(u'-');
    const std::optional<qint64> day = r.number(2);
    if (!day)
        return false;
    f.month = *month;
    f.day = *day;
    if (r.atEnd())
        return true;
    if (!r.takeAnyOf(u" T"))
        return false;
    const std::optional<qint64> hour = r.number(2);
    if (!hour)
        return false;
    f.hour = *hour;
    if (const std::optional<qint64> minute = r.field()) {
        f.minute = *minute;
        if (const std::optional<qint64> second = r.field()) {
            f.second = *second;
            const qsizetype beforeFraction = r.position();
            if (r.takeAnyOf(u".,")) {
                const qsizetype digits = r.digitsFrom(r.position());
                if (digits == 0) {
                    r.seek(beforeFraction);
                } else {
                    for (int i = 0; i < 6; ++i)
                        f.fraction = f.fraction * 10 + (i < digits ? *r.number(1) : 0);
                    if (digits > 6)
                        r.seek(r.position() + digits - 6);
                }
            }
        }
    }
    if (r.atEnd())
        return true;
    // The zone: " "? then "Z", or a sign, two digits of hours and optionally minutes.
    r.take(u' ');
    if (r.takeAnyOf(u"zZ")) {
        f.zone = true;
        return r.atEnd();
    }
    char16_t sign = 0;
    if (!r.takeAnyOf(u"+-", &sign))
        return false;
    const std::optional<qint64> hours = r.number(2);
    if (!hours)
        return false;
    const qint64 minutes = r.field().value_or(0);
    f.zone = true;
    f.offsetMicros = (*hours * 60 + minutes) * 60 * 1'000'000LL * (sign == u'-' ? -1 : 1);
    return r.atEnd();
}

std::optional<IsoFields> readIsoFields(QStringView text)
{
    // Like a pattern's "$", the end of the text may come before one final line break.
    if (text.endsWith(u'\n'))
        text.chop(1);
    IsoReader r(text);
    bool negative = false;
    if (r.take(u'-'))
        negative = true;
    else
        r.take(u'+');
    const qsizetype yearStart = r.position();
    const qsizetype yearDigits = r.digitsFrom(yearStart);
    // The year takes as many of its four to six digits as lets the rest read.
    for (qsizetype length = std::min<qsizetype>(yearDigits, 6); length >= 4; --length) {
        r.seek(yearStart);
        IsoFields f;
        f.year = *r.number(length);
        if (negative)
            f.year = -f.year;
        if (readAfterYear(r, f))
            return f;
    }
    return std::nullopt;
}

} // namespace

std::optional<MicroDateTime> MicroDateTime::parseIso(const QString& text)
{
    const std::optional<IsoFields> f = readIsoFields(text);
    if (!f)
        return std::nullopt;

    // Months beyond 1..12 roll over into the year.
    const qint64 monthIndex = f->month - 1;
    const qint64 days =
        daysFromCivil(f->year + floorDiv(monthIndex, 12), monthIndex - floorDiv(monthIndex, 12) * 12 + 1, f->day);
    if (days > kMaxDays + 1 || days < -kMaxDays - 1)
        return std::nullopt;
    qint64 micros = days * kMicrosPerDay + f->hour * kMicrosPerHour + f->minute * kMicrosPerMinute
                    + f->second * kMicrosPerSecond + f->fraction;
    if (f->zone)
        micros -= f->offsetMicros;
    else
        micros = localWallToInstant(micros);
    if (micros > kMaxMicros || micros < -kMaxMicros)
        return std::nullopt;
    return fromMicrosecondsSinceEpoch(micros, f->zone);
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
