#include "utils/micro_date_time.h"

#include <QDate>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <limits>
#include <optional>

using namespace korvel;

namespace {

// The reading of ISO-8601 texts written as one regular expression: the oracle that the
// hand-written reader must agree with on every input.
std::optional<std::pair<qint64, bool>> oracle(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^([+-]?[0-9]{4,6})-?([0-9]{2})-?([0-9]{2})"
        "(?:[ T]([0-9]{2})(?::?([0-9]{2})(?::?([0-9]{2})(?:[.,]([0-9]+))?)?)?"
        "( ?[zZ]| ?([-+])([0-9]{2})(?::?([0-9]{2}))?)?)?$"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const auto number = [&m](int group) -> qint64 {
        const QString captured = m.captured(group);
        return captured.isEmpty() ? 0 : captured.toLongLong();
    };
    qint64 fraction = 0;
    const QString fractionText = m.captured(7);
    for (int i = 0; i < 6; ++i)
        fraction = fraction * 10 + (i < fractionText.size() ? fractionText.at(i).unicode() - u'0' : 0);
    // The fields as one wall-clock time: QDate rolls months and days over like the reader.
    const qint64 monthIndex = number(2) - 1;
    const qint64 yearShift = monthIndex >= 0 ? monthIndex / 12 : -((11 - monthIndex) / 12);
    // QDate has no year 0: year 0 of ISO-8601 is its year -1.
    const qint64 year = number(1) + yearShift;
    const QDate first(static_cast<int>(year <= 0 ? year - 1 : year), static_cast<int>(monthIndex - yearShift * 12 + 1), 1);
    if (!first.isValid())
        return std::nullopt;
    const qint64 day = first.toJulianDay() + number(3) - 1 - 2440588;
    // Far beyond the supported range of 100 000 000 days either side of the epoch.
    if (std::abs(day) > 100'000'002)
        return std::pair{std::numeric_limits<qint64>::max(), true};
    qint64 micros = day * 86'400'000'000LL + number(4) * 3'600'000'000LL + number(5) * 60'000'000LL
                    + number(6) * 1'000'000LL + fraction;
    const bool utc = m.capturedLength(8) > 0;
    if (!utc)
        return std::pair{micros, false}; // the wall-clock time
    const qint64 offset = number(10) * 3'600'000'000LL + number(11) * 60'000'000LL;
    micros -= m.captured(9) == QLatin1String("-") ? -offset : offset;
    return std::pair{micros, true};
}

// Texts built from the pieces ISO-8601 texts are made of, put together at random: most
// near-misses of a valid text, some valid ones.
QString generated(QRandomGenerator& random)
{
    static const QStringList pieces = {"2024", "202", "0", "1", "12", "31", "59", "-", "+", ":", ".", ",", "T", " ",
                                       "Z", "z", "\n", "x", "00", "123456789", "+0800", "-05:30", "99", "２"};
    static const QStringList starts = {"2024-01-15T10:20:30", "20240115T102030", "+002024-01-15", "-0044-03-15T12",
                                       "2024-13-40T25:61:61.5", "202401-02-03", "20240102", ""};
    QString text = starts[random.bounded(starts.size())];
    for (int n = random.bounded(0, 5); n > 0; --n)
        text += pieces[random.bounded(pieces.size())];
    return text;
}

} // namespace

class TestMicroDateTime : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // A fixed zone without daylight saving, eight hours ahead of UTC.
        qputenv("TZ", "CST-8");
    }

    // The reader agrees with the pattern on every text: what it accepts, the zone flag
    // and the instant (local times compared as wall-clock times).
    void readerAgreesWithThePattern()
    {
        QRandomGenerator random(20261215);
        QStringList texts = {"2024-01-15T10:20:30.250001Z", "2024-01-15 10:20:30,5 +08:00", "20240115T1020Z",
                             "2024-01-15T10:20:30Z\n", "2024-01-15\n\n", "2024-01-15T10+05", "2024-01-15T10:20:30.",
                             "+999999-01-01T00:00:00Z", "2024011", "202401011", "2024-01-15T10:20:30.1234567891Z"};
        for (int i = 0; i < 20000; ++i)
            texts.append(generated(random));
        int accepted = 0;
        for (const QString& text : std::as_const(texts)) {
            const std::optional<std::pair<qint64, bool>> expected = oracle(text);
            const std::optional<MicroDateTime> parsed = MicroDateTime::parseIso(text);
            if (expected && std::abs(expected->first) > 100'000'000LL * 86'400'000'000LL) {
                QVERIFY2(!parsed, qPrintable(text)); // beyond the supported range
                continue;
            }
            QVERIFY2(parsed.has_value() == expected.has_value(), qPrintable(QStringLiteral("[%1]").arg(text)));
            if (!parsed)
                continue;
            ++accepted;
            QCOMPARE(parsed->isUtc(), expected->second);
            // A local time is eight hours ahead of UTC in the test's zone.
            const qint64 offset = expected->second ? 0 : 8 * 3'600'000'000LL;
            QCOMPARE(parsed->microsecondsSinceEpoch(), expected->first - offset);
        }
        // The generated texts reach both outcomes in numbers.
        QVERIFY(accepted > 1000);
        QVERIFY(texts.size() - accepted > 1000);
    }
};

QTEST_GUILESS_MAIN(TestMicroDateTime)
#include "test_micro_date_time.moc"
