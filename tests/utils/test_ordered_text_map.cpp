#include "utils/ordered_text_map.h"
#include "support/test_seed.h"

#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

using namespace korvel;

namespace {

// The simple way: a list of key and text in insertion order.
using Reference = std::vector<std::pair<QString, QString>>;

Reference::iterator find(Reference& reference, const QString& key)
{
    return std::find_if(reference.begin(), reference.end(), [&key](const auto& entry) { return entry.first == key; });
}

// Text with characters of one, two, three and four bytes in UTF-8.
QString randomText(QRandomGenerator& random)
{
    static const QString pieces[] = {QStringLiteral("a"), QStringLiteral("é"), QStringLiteral("汉字"),
                                     QStringLiteral("😀"), QStringLiteral(" "), QString()};
    QString text;
    const int count = random.bounded(6);
    for (int i = 0; i < count; ++i)
        text += pieces[random.bounded(6)];
    return text;
}

} // namespace

class TestOrderedTextMap : public QObject {
    Q_OBJECT
private slots:
    // Values given as text or as UTF-8 bytes, written again, removed and written anew,
    // read back as text, as bytes, in order: the map answers as the simple list does.
    void randomChangesMatchASimpleList()
    {
        const quint32 seed = korvel::testing::comparisonSeed();
        QRandomGenerator random(seed);
        const QString why = QStringLiteral("seed %1").arg(seed);
        for (int round = 0; round < 50; ++round) {
            OrderedTextMap map;
            Reference reference;
            for (int step = 0; step < 60; ++step) {
                const QString key = QStringLiteral("k%1").arg(random.bounded(8));
                const QString text = randomText(random);
                if (random.bounded(4) == 3) {
                    map.remove(key);
                    if (const auto it = find(reference, key); it != reference.end())
                        reference.erase(it);
                } else {
                    if (random.bounded(3) == 0)
                        map.insert(key, text);
                    else
                        map.insertUtf8(key, text.toUtf8());
                    if (const auto it = find(reference, key); it != reference.end())
                        it->second = text;
                    else
                        reference.emplace_back(key, text);
                }

                QStringList keys;
                for (const auto& [k, v] : reference)
                    keys.append(k);
                QVERIFY2(map.keys() == keys, qPrintable(why));
                QVERIFY2(map.size() == qsizetype(reference.size()), qPrintable(why));
                for (int k = 0; k < 8; ++k) {
                    const QString probe = QStringLiteral("k%1").arg(k);
                    const auto it = find(reference, probe);
                    const bool present = it != reference.end();
                    QVERIFY2(map.contains(probe) == present, qPrintable(why));
                    QVERIFY2(map.value(probe) == (present ? std::optional<QString>(it->second) : std::nullopt),
                             qPrintable(why));
                    QVERIFY2(map.utf8Value(probe)
                                 == (present ? std::optional<QByteArray>(it->second.toUtf8()) : std::nullopt),
                             qPrintable(why));
                }
                Reference walked;
                map.forEach([&walked](const QString& k, const QString& v) { walked.emplace_back(k, v); });
                QVERIFY2(walked == reference, qPrintable(why));
            }
        }
    }

    // A value given as bytes is held as those very bytes, not as a copy, and its text is
    // made only when read as text; writing the key as text again lets them go.
    void bytesAreKeptAsGiven()
    {
        OrderedTextMap map;
        const QByteArray bytes = QStringLiteral("{\"m\":\"长篇历史\"}").toUtf8();
        map.insertUtf8(QStringLiteral("history"), bytes);
        QCOMPARE(map.utf8Value(QStringLiteral("history"))->constData(), bytes.constData());
        {
            const OrderedTextMap::Held held = map.held(QStringLiteral("history"));
            QCOMPARE(held.utf8.constData(), bytes.constData());
            QVERIFY(held.text.isNull());
        }
        QCOMPARE(map.value(QStringLiteral("history")), QStringLiteral("{\"m\":\"长篇历史\"}"));
        QVERIFY(map.held(QStringLiteral("history")).text.isNull());
        QVERIFY(!bytes.isDetached());

        map.insert(QStringLiteral("history"), QStringLiteral("plain"));
        QVERIFY(bytes.isDetached());
        QVERIFY(map.held(QStringLiteral("history")).utf8.isNull());
        QCOMPARE(map.utf8Value(QStringLiteral("history")), QByteArray("plain"));
        QCOMPARE(map.keys(), QStringList{QStringLiteral("history")});
    }
};

QTEST_MAIN(TestOrderedTextMap)
#include "test_ordered_text_map.moc"
