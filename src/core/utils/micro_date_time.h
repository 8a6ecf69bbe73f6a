#pragma once

// A point in time with microsecond precision that remembers whether it is a UTC time
// or a local time. QDateTime holds only milliseconds, so the instant is kept as
// microseconds since the Unix epoch; the local/UTC flag decides how it is written.

#include <QDateTime>
#include <QString>

#include <compare>
#include <optional>

namespace korvel {

class MicroDateTime {
public:
    // The Unix epoch as a UTC time.
    MicroDateTime() = default;

    // An instant given as microseconds since the Unix epoch; shown as UTC or local time.
    static MicroDateTime fromMicrosecondsSinceEpoch(qint64 micros, bool utc);
    // The current time as a local time, to the microsecond the system clock offers.
    static MicroDateTime currentLocal();

    // Parses an ISO-8601 date-time: a year of four to six digits (optionally signed),
    // month and day with or without hyphens; optionally "T" or a space and a time
    // (hours, then optionally minutes and seconds, with or without colons, seconds
    // with a fraction after "." or "," kept to the microsecond); after a time
    // optionally a zone, "Z" or a signed offset of hours and optional minutes. A text
    // with a zone gives a UTC time, one without a local time. Fields beyond their
    // range roll over into the next unit (month 13 is January of the next year).
    // Nothing when the text does not parse or lies more than 100 000 000 days from
    // the epoch.
    static std::optional<MicroDateTime> parseIso(const QString& text);

    // The extended ISO-8601 text: year-month-day "T" hours:minutes:seconds, "." and three
    // digits of milliseconds, three more digits of microseconds only when they are not
    // zero, and "Z" only for a UTC time. Years outside 0..9999 are written with a sign
    // and six digits so that parseIso reads them back.
    QString toIsoString() const;

    qint64 microsecondsSinceEpoch() const { return micros_; }
    bool isUtc() const { return utc_; }
    // The same instant as a QDateTime (whole milliseconds, rounded down) in UTC or local time.
    QDateTime toDateTime() const;

    // Same instant and same UTC/local flag.
    bool operator==(const MicroDateTime&) const = default;
    // Compares instants only: a local and a UTC time of one instant compare equal here.
    std::strong_ordering compareInstant(const MicroDateTime& other) const
    {
        return micros_ <=> other.micros_;
    }

private:
    qint64 micros_ = 0;
    bool utc_ = true;
};

} // namespace korvel
