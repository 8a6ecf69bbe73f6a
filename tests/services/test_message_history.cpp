#include "services/message_history.h"
#include "utils/json.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

using namespace korvel;

namespace {

ChatMessage message(int n, QRandomGenerator& random)
{
    ChatMessage m;
    m.id = QStringLiteral("m%1").arg(n);
    m.characterId = 3;
    m.role = n % 2 ? QStringLiteral("assistant") : QStringLiteral("user");
    // Text that a shape check must walk through: quotes, escapes, brackets, control
    // characters (escaped when encoded) and non-ASCII.
    static const QString pieces[] = {QStringLiteral("\"]}"), QStringLiteral("\\"), QStringLiteral("{[,"),
                                     QStringLiteral("\n\t"), QStringLiteral("你好"), QStringLiteral("😀"),
                                     QStringLiteral(" plain ")};
    for (int i = random.bounded(6); i >= 0; --i)
        m.rawContent += pieces[random.bounded(static_cast<int>(std::size(pieces)))];
    m.createdAt = MicroDateTime::fromMicrosecondsSinceEpoch(1'700'000'000'000'000LL + n * 1'000'000LL, true);
    return m;
}

QList<ChatMessage> messages(int from, int count, QRandomGenerator& random)
{
    QList<ChatMessage> list;
    for (int i = 0; i < count; ++i)
        list.append(message(from + i, random));
    return list;
}

QString writeFile(const QTemporaryDir& dir, const QByteArray& bytes)
{
    const QString path = dir.filePath(QStringLiteral("history.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

} // namespace

class TestMessageHistory : public QObject {
    Q_OBJECT
private slots:
    void shapesOfStoredHistories_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("wellFormed");
        QTest::newRow("empty history") << QByteArray("[]") << true;
        QTest::newRow("spaced") << QByteArray(" [ {\"a\":[1,{}]} ,\n{ } ]\n") << true;
        QTest::newRow("no bytes") << QByteArray() << false;
        QTest::newRow("object") << QByteArray("{}") << false;
        QTest::newRow("null") << QByteArray("null") << false;
        QTest::newRow("element no object") << QByteArray("[{},1]") << false;
        QTest::newRow("trailing comma") << QByteArray("[{},]") << false;
        QTest::newRow("two arrays") << QByteArray("[][]") << false;
        QTest::newRow("mismatched brackets") << QByteArray("[{\"a\":[}]}]") << false;
        QTest::newRow("unclosed string") << QByteArray("[{\"a\":\"b}]") << false;
        QTest::newRow("raw line break in string") << QByteArray("[{\"a\":\"b\nc\"}]") << false;
        QTest::newRow("NUL bytes") << QByteArray(8, '\0') << false;
        QTest::newRow("NUL after the array") << QByteArray("[{}]\0", 5) << false;
        QTest::newRow("non-ASCII outside strings") << QByteArray("[{\"a\":\xe4\xbd\xa0}]") << false;
    }

    void shapesOfStoredHistories()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, wellFormed);
        QCOMPARE(isWellFormedHistory(bytes), wellFormed);
    }

    // Over generated histories: the encoded form has the shape and decodes to the same
    // messages, and no proper prefix of it (a write cut short) has the shape.
    void everyCutShortHistoryIsRefused()
    {
        QRandomGenerator random(20261215);
        for (int round = 0; round < 20; ++round) {
            const QList<ChatMessage> list = messages(0, random.bounded(1, 6), random);
            const QByteArray bytes = encodeMessageHistory(list);
            QVERIFY(isWellFormedHistory(bytes));
            QCOMPARE(decodeMessageHistory(bytes).value(), list);
            for (qsizetype cut = 0; cut < bytes.size(); ++cut)
                QVERIFY2(!isWellFormedHistory(QByteArrayView(bytes).first(cut)), bytes.first(cut).constData());
        }
    }

    // A string's end, escapes and control characters are found wherever they fall in a
    // run of text (the check skips plain text several bytes at a time).
    void stringsAreWalkedAtEveryAlignment()
    {
        QRandomGenerator random(20261215);
        static const QByteArray pieces[] = {"a", "Zq", "\xe4\xbd\xa0", "\xf0\x9f\x98\x80", "\\\"", "\\\\", "\\n", "\x7f", " "};
        for (int round = 0; round < 4000; ++round) {
            QByteArray text;
            bool control = false;
            for (int n = random.bounded(0, 24); n > 0; --n) {
                if (random.bounded(12) == 0) {
                    text.append(static_cast<char>(random.bounded(0x20)));
                    control = true;
                } else {
                    text.append(pieces[random.bounded(static_cast<int>(std::size(pieces)))]);
                }
            }
            const QByteArray padding(random.bounded(8), 'p');
            const QByteArray bytes = "[{\"" + padding + "\":\"" + text + "\"}]";
            QVERIFY2(isWellFormedHistory(bytes) == !control, bytes.toPercentEncoding().constData());
            // One byte less of the closing part leaves the string open or the array unclosed.
            QVERIFY(!isWellFormedHistory(QByteArrayView(bytes).chopped(1)));
            if (!control)
                QVERIFY(parseJson(bytes).has_value());
        }
    }

    // A history file read in pieces is judged as the whole bytes are, however the pieces
    // split it (a string, an escape or a bracket across two pieces).
    void historyFilesReadInPiecesHaveTheSameShapes_data() { shapesOfStoredHistories_data(); }
    void historyFilesReadInPiecesHaveTheSameShapes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, wellFormed);
        QTemporaryDir dir;
        const QString path = writeFile(dir, bytes);
        for (const qint64 piece : {1, 2, 3, 7, 1 << 20}) {
            const StoredHistoryFile read = readStoredHistoryFile(path, kMaxStoredMessages, piece);
            QCOMPARE(read.status, wellFormed ? StoredHistoryFile::Status::ok : StoredHistoryFile::Status::damaged);
            if (wellFormed)
                QCOMPARE(read.bytes, bytes);
        }
        QRandomGenerator random(20261216);
        const QByteArray history = encodeMessageHistory(messages(0, 4, random));
        const QString cut = writeFile(dir, history.chopped(1));
        QCOMPARE(readStoredHistoryFile(cut, 10, 3).status, StoredHistoryFile::Status::damaged);
    }

    // Only the newest messages are read from a longer history, as they are stored (also
    // from a file written with other spacing); a history that fits is read as it is.
    void historyFileKeepsItsNewestMessages()
    {
        QRandomGenerator random(11);
        const QList<ChatMessage> list = messages(0, 40, random);
        Json spaced = Json::array();
        for (const ChatMessage& m : list)
            spaced.push_back(m.toJson());
        QTemporaryDir dir;
        for (const QByteArray& form : {encodeMessageHistory(list), QByteArray::fromStdString(spaced.dump(2)) + "\n"}) {
            const QString path = writeFile(dir, form);
            for (const qint64 piece : {5, 64, 1 << 20}) {
                for (const qsizetype keep : {1, 25, 39}) {
                    const StoredHistoryFile read = readStoredHistoryFile(path, keep, piece);
                    QCOMPARE(read.status, StoredHistoryFile::Status::ok);
                    QCOMPARE(read.dropped, 40 - keep);
                    QVERIFY(isWellFormedHistory(read.bytes));
                    QCOMPARE(decodeMessageHistory(read.bytes).value(), list.mid(40 - keep));
                }
                for (const qsizetype keep : {40, 500}) {
                    const StoredHistoryFile read = readStoredHistoryFile(path, keep, piece);
                    QCOMPARE(read.bytes, form);
                    QCOMPARE(read.dropped, 0);
                }
                // The check alone reads nothing.
                const StoredHistoryFile checked = readStoredHistoryFile(path, 0, piece);
                QCOMPARE(checked.status, StoredHistoryFile::Status::ok);
                QVERIFY(checked.bytes.isEmpty());
            }
        }
    }

#ifndef Q_OS_WIN
    // Only a regular file is read: a link is not followed, and a FIFO or a folder gives an
    // error at once instead of a wait.
    void historyFileIsOnlyEverARegularFile()
    {
        QTemporaryDir dir;
        const QString target = writeFile(dir, "[{}]");
        const QString link = dir.filePath(QStringLiteral("link.json"));
        QVERIFY(QFile::link(target, link));
        const QString fifo = dir.filePath(QStringLiteral("fifo.json"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        for (const QString& path : {link, fifo, dir.path(), dir.filePath(QStringLiteral("missing.json"))}) {
            const StoredHistoryFile read = readStoredHistoryFile(path, kMaxStoredMessages);
            QCOMPARE(read.status, StoredHistoryFile::Status::unreadable);
            QVERIFY(!read.error.isEmpty());
            QVERIFY(read.bytes.isEmpty());
        }
        QCOMPARE(readStoredHistoryFile(target, kMaxStoredMessages).bytes, QByteArray("[{}]"));
    }
#endif

    // Appending to the stored bytes gives what encoding the whole list gives, for every
    // number of dropped messages, also from a file written with other spacing.
    void appendingToStoredBytesMatchesEncodingTheWholeList()
    {
        QRandomGenerator random(7);
        const QList<ChatMessage> stored = messages(0, 5, random);
        const QList<ChatMessage> appended = messages(5, 2, random);
        Json spaced = Json::array();
        for (const ChatMessage& m : stored)
            spaced.push_back(m.toJson());
        const QList<QByteArray> forms = {encodeMessageHistory(stored),
                                         QByteArray::fromStdString(spaced.dump(2)) + "\n"};
        for (const QByteArray& form : forms) {
            for (qsizetype dropped = 0; dropped <= stored.size(); ++dropped) {
                const std::optional<QByteArray> bytes = appendToStoredHistory(form, dropped, appended);
                QVERIFY(bytes);
                QVERIFY(isWellFormedHistory(*bytes));
                QCOMPARE(decodeMessageHistory(*bytes).value(), stored.mid(dropped) + appended);
                if (form == forms.first())
                    QCOMPARE(*bytes, encodeMessageHistory(stored.mid(dropped) + appended));
            }
            QVERIFY(!appendToStoredHistory(form, stored.size() + 1, appended));
        }
        QCOMPARE(appendToStoredHistory("[]", 0, appended).value(), encodeMessageHistory(appended));
        QVERIFY(!appendToStoredHistory("[{}", 0, appended));
    }
};

QTEST_GUILESS_MAIN(TestMessageHistory)
#include "test_message_history.moc"
