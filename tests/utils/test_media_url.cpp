/*
 * Checks how resolveMediaUrl turns a media reference into a full address against a server origin.
 * One table feeds one comparison: paths are joined to the origin, texts with a scheme of their own
 * pass through, and what cannot be resolved gives an empty string. The absent optional has its own
 * slot, since the table's column holds plain QString.
 */
#include "utils/media_url.h"

#include <QTest>

using namespace korvel;

class TestMediaUrl : public QObject {
    Q_OBJECT
private slots:
    void resolve_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QString>("expected");
        const QString origin = u"https://api.example.test"_qs;
        QTest::newRow("relative path") << u"uploads/covers/a.png"_qs << origin
                                       << u"https://api.example.test/uploads/covers/a.png"_qs;
        QTest::newRow("leading slash") << u"/uploads/covers/a.png"_qs << origin
                                       << u"https://api.example.test/uploads/covers/a.png"_qs;
        QTest::newRow("origin with port") << u"/u/a.png"_qs << u"http://127.0.0.1:8123"_qs
                                          << u"http://127.0.0.1:8123/u/a.png"_qs;
        // Two leading slashes name a host, so only https: comes from the origin and
        // api.example.test is dropped.
        QTest::newRow("network path takes the scheme") << u"//cdn.example.test/a.png"_qs << origin
                                                       << u"https://cdn.example.test/a.png"_qs;
        // Only the outer blanks go. The capitals and the inner space stay, whereas a space in a
        // path joined to the origin becomes %20.
        QTest::newRow("absolute kept as written") << u"  HTTP://Other.test/A b.png "_qs << origin
                                                  << u"HTTP://Other.test/A b.png"_qs;
        QTest::newRow("other scheme kept") << u"data:image/png;base64,AAAA"_qs << origin
                                           << u"data:image/png;base64,AAAA"_qs;
        QTest::newRow("absolute without origin") << u"https://x.test/a.png"_qs << QString()
                                                 << u"https://x.test/a.png"_qs;
        // QString compares null and empty as equal, so QString() here asks for emptiness, not for
        // a null string.
        QTest::newRow("spaces only") << u"   "_qs << origin << QString();
        QTest::newRow("path without origin") << u"uploads/a.png"_qs << QString() << QString();
        QTest::newRow("query kept") << u"/a.png?v=2"_qs << origin << u"https://api.example.test/a.png?v=2"_qs;
        QTest::newRow("space in path encoded") << u"/my file.png"_qs << origin
                                               << u"https://api.example.test/my%20file.png"_qs;
        // The bracket opens an IPv6 host and never closes it, so no address can be built.
        QTest::newRow("broken host gives nothing") << u"//[::1/a.png"_qs << origin << QString();
    }
    void resolve()
    {
        QFETCH(QString, value);
        QFETCH(QString, origin);
        QFETCH(QString, expected);
        QCOMPARE(resolveMediaUrl(value, origin), expected);
    }

    void noneGivesEmpty()
    {
        QCOMPARE(resolveMediaUrl(std::nullopt, u"https://api.example.test"_qs), QString());
    }
};

QTEST_GUILESS_MAIN(TestMediaUrl)
#include "test_media_url.moc"
