#include "utils/api_error.h"
#include "utils/copy_to_clipboard.h"
#include "utils/external_link.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>

#include <qcoro/qcorotask.h>

using namespace korvel;

namespace {

// Records what would have been launched and answers as told.
class RecordingOpener : public UrlOpener {
public:
    bool answer = true;
    QList<QUrl> opened;
    QCoro::Task<bool> openUrl(QUrl url) override
    {
        opened.append(url);
        co_return answer;
    }
};

class FailingClipboard : public ClipboardWriter {
public:
    void setText(const QString&) override { throw ApiError(u"refused"_qs); }
};

} // namespace

class TestExternalLink : public QObject {
    Q_OBJECT
private slots:
    void schemes_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("launched"); // empty: nothing launched
        QTest::newRow("https") << u" https://example.test/a?b=1 "_qs << u"https://example.test/a?b=1"_qs;
        QTest::newRow("http") << u"http://example.test"_qs << u"http://example.test"_qs;
        QTest::newRow("capital scheme") << u"HTTPS://example.test/"_qs << u"https://example.test/"_qs;
        QTest::newRow("spaces only") << u"   "_qs << QString();
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("host without scheme") << u"example.test"_qs << QString();
        QTest::newRow("mail") << u"mailto:a@example.test"_qs << QString();
        QTest::newRow("file") << u"file:///etc/passwd"_qs << QString();
        QTest::newRow("script") << u"javascript:alert(1)"_qs << QString();
        QTest::newRow("unparsable") << u"http://exa mple.test/"_qs << QString();
        // A host is required and user information is refused: such addresses either open
        // something other than a web page or show one host while going to another.
        QTest::newRow("empty host, local path") << u"http:///etc/passwd"_qs << QString();
        QTest::newRow("single slash") << u"http:/etc/passwd"_qs << QString();
        QTest::newRow("no slashes") << u"http:example.test"_qs << QString();
        QTest::newRow("https without host") << u"https://"_qs << QString();
        QTest::newRow("user and password") << u"https://user:pass@example.test/"_qs << QString();
        QTest::newRow("user only") << u"http://user@example.test"_qs << QString();
        QTest::newRow("empty user information") << u"http://@example.test/"_qs << QString();
        QTest::newRow("encoded slash before @") << u"https://example.test%2F@evil.test/"_qs << QString();
        QTest::newRow("port and query kept") << u"https://example.test:8443/a?b=%40"_qs
                                             << u"https://example.test:8443/a?b=%40"_qs;
        QTest::newRow("@ in the path is no user information") << u"https://example.test/@name"_qs
                                                              << u"https://example.test/@name"_qs;
    }
    void schemes()
    {
        QFETCH(QString, url);
        QFETCH(QString, launched);
        RecordingOpener opener;
        const bool result = QCoro::waitFor(openExternalLink(url, opener));
        QCOMPARE(result, !launched.isEmpty());
        if (launched.isEmpty()) {
            QVERIFY(opener.opened.isEmpty());
        } else {
            QCOMPARE(opener.opened.size(), 1);
            QCOMPARE(opener.opened.first().toString(), launched);
        }
    }

    void launcherAnswerIsTheResult()
    {
        RecordingOpener opener;
        opener.answer = false;
        QCOMPARE(QCoro::waitFor(openExternalLink(u"https://example.test"_qs, opener)), false);
        QCOMPARE(opener.opened.size(), 1);
    }

    void copiesToTheSystemClipboard()
    {
        SystemClipboardWriter writer;
        QGuiApplication::clipboard()->clear();
        QCOMPARE(QCoro::waitFor(copyToClipboard(u"复制 <b>x</b>"_qs, writer)), true);
        QCOMPARE(QGuiApplication::clipboard()->text(), u"复制 <b>x</b>"_qs);
    }

    void clipboardFailureIsAnError()
    {
        FailingClipboard writer;
        // Awaited the way callers do: the failure arrives as an exception of the task.
        const auto caught = [&writer]() -> QCoro::Task<QString> {
            try {
                const QString text = u"x"_qs;
                auto copying = copyToClipboard(text, writer);
                co_await copying;
            } catch (const ApiError& error) {
                co_return error.message();
            }
            co_return QString();
        };
        QCOMPARE(QCoro::waitFor(caught()), u"refused"_qs);
    }
};

QTEST_MAIN(TestExternalLink)
#include "test_external_link.moc"
