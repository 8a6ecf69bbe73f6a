/*
 * Checks the readers for the platform's descriptive settings and for the answer to a version
 * check. Each table row feeds one JSON value to a fromJson function and compares the whole record,
 * or expects a RecordReadError. Texts are trimmed and may be null, while flags are true only for a
 * JSON true. The version answer treats its parts differently: a bad 'latest' is read as absent,
 * but a bad 'current' or 'compare_result' fails the whole read, although neither is kept in the
 * record.
 */
#include "models/service_config.h"
#include "utils/api_error.h"

#include <QTest>

using namespace korvel;
using namespace Qt::StringLiterals;

// Lets the record types be stored in Qt Test's data columns and fetched again. The macro has to
// stand at global scope, outside any namespace.
Q_DECLARE_METATYPE(korvel::SystemMetaConfig)
Q_DECLARE_METATYPE(korvel::AppVersionUpdate)

namespace {

// Fixtures are written with single quotes, which stand for JSON's double quotes.
Json parse(const char* text)
{
    // The swap covers every single quote, so fixture texts must not contain an apostrophe. A
    // backslash doubled in the C++ text reaches the parser as a JSON escape, so '\\n' becomes a
    // real line break.
    return Json::parse(QByteArray(text).replace('\'', '"').toStdString());
}

} // namespace

class TestServiceConfig : public QObject {
    Q_OBJECT
private slots:
    void systemMetaConfigReads_data()
    {
        QTest::addColumn<Json>("json");
        QTest::addColumn<SystemMetaConfig>("expected");

        QTest::newRow("empty object gives empty texts and false flags, not the built-in default")
            << parse("{}") << SystemMetaConfig{};
        // The expected record is filled by position, so its values follow the member order. The
        // name ends in a space and a line break, and both are trimmed.
        QTest::newRow("texts trimmed, flags exactly true")
            << parse("{'platform_name':'  Korvel \\n','platform_short_name':'K','login_title':' Hi ',"
                                  "'support_contact':'mail@x','copyright_text':' (c) ',"
                                  "'register_email_verification_enabled':true,'smtp_enabled':true}")
            << SystemMetaConfig{u"Korvel"_s, u"K"_s, u"Hi"_s, u"mail@x"_s, u"(c)"_s, true, true};
        // Neither the text 'true' nor the number 1 switches a flag on, and neither makes the read
        // fail.
        QTest::newRow("flags given as texts or numbers read false")
            << parse("{'register_email_verification_enabled':'true','smtp_enabled':1}")
            << SystemMetaConfig{};
        QTest::newRow("null texts read empty")
            << parse("{'platform_name':null,'smtp_enabled':null}") << SystemMetaConfig{};
    }
    void systemMetaConfigReads()
    {
        QFETCH(Json, json);
        QFETCH(SystemMetaConfig, expected);
        QCOMPARE(SystemMetaConfig::fromJson(json), expected);
    }

    // Null is accepted for a text, but any of these other types fails the whole record.
    void systemMetaConfigFails_data()
    {
        QTest::addColumn<Json>("json");
        QTest::newRow("number as name") << parse("{'platform_name':5}");
        QTest::newRow("object as title") << parse("{'login_title':{}}");
        QTest::newRow("array as notice") << parse("{'copyright_text':['a']}");
        QTest::newRow("not an object") << parse("[]");
    }
    void systemMetaConfigFails()
    {
        QFETCH(Json, json);
        QVERIFY_THROWS_EXCEPTION(RecordReadError, SystemMetaConfig::fromJson(json));
    }

    void systemMetaConfigDefault()
    {
        const SystemMetaConfig& d = SystemMetaConfig::defaultValue();
        QCOMPARE(d.platformName, u"SorvaneAI"_s);
        QCOMPARE(d.platformShortName, u"SorvaneAI"_s);
        QVERIFY(d.loginTitle.isEmpty() && d.supportContact.isEmpty() && d.copyrightText.isEmpty());
        // Verification is on in the built-in default, while a record read from an empty object has
        // it off, so the two are not interchangeable.
        QVERIFY(d.registerEmailVerificationEnabled);
        QVERIFY(!d.smtpEnabled);
    }

    void versionUpdateReads_data()
    {
        QTest::addColumn<Json>("json");
        QTest::addColumn<AppVersionUpdate>("expected");

        const AppVersionInfo full{u"1.2.0"_s, u"Spring"_s, u"Fixes"_s, u"https://example.org/k.exe"_s, true};
        // The latest block mixes keys that end up in the record with keys that are only checked,
        // such as the id and the dates. The version name, the address and the content carry outer
        // whitespace, which the expected info above does not have.
        const Json answer = parse("{'has_update':true,'is_force_update':true,"
                                  "'current':{'platform':'windows','current_version':'1.1.0','current_build_number':11},"
                                  "'compare_result':1,"
                                  "'latest':{'id':3,'platform':'windows','version_name':' 1.2.0 ','build_number':12,"
                                            "'title':'Spring','download_url':' https://example.org/k.exe','update_content':'Fixes\\n',"
                                            "'open_in_browser':true,'is_force_update':true,'is_active':true,'sort_order':0,"
                                            "'created_at':'2026-01-01','updated_at':'2026-01-02'}}");
        QTest::newRow("full answer") << answer << AppVersionUpdate{true, true, full};
        QTest::newRow("latest as a list is absent, flags kept")
            << parse("{'has_update':true,'latest':[1,2]}") << AppVersionUpdate{true, false, std::nullopt};
        // A build number given as text makes AppVersionInfo::fromJson throw. Here that failure
        // ends as no info, and has_update is still true.
        QTest::newRow("latest that fails its own read is absent")
            << parse("{'has_update':true,'latest':{'build_number':'12'}}")
            << AppVersionUpdate{true, false, std::nullopt};
        QTest::newRow("compare_result with a fraction is truncated and dropped")
            << parse("{'compare_result':1.5}") << AppVersionUpdate{};
        // Null for 'current' passes like an absent key, and the text 'yes' leaves has_update
        // false.
        QTest::newRow("current null reads as missing")
            << parse("{'current':null,'has_update':'yes'}") << AppVersionUpdate{};
        // An empty object still counts as present: the info exists with empty texts. Code that
        // tests only for its presence would accept it.
        QTest::newRow("empty latest object gives empty info")
            << parse("{'latest':{}}") << AppVersionUpdate{false, false, AppVersionInfo{}};
        // These odd flags do not cause a failure, so the info stays present. Compare sort_order,
        // where a flag in place of a number is refused.
        QTest::newRow("dropped keys of latest ignore odd flags")
            << parse("{'latest':{'open_in_browser':'x','is_active':'no','is_force_update':1}}")
            << AppVersionUpdate{false, false, AppVersionInfo{}};
    }
    void versionUpdateReads()
    {
        QFETCH(Json, json);
        QFETCH(AppVersionUpdate, expected);
        QCOMPARE(AppVersionUpdate::fromJson(json), expected);
    }

    // Unlike a bad 'latest', each of these stops the whole answer from being read. Wrong types
    // inside 'current' count too, not just a wrong type for 'current' itself.
    void versionUpdateFails_data()
    {
        QTest::addColumn<Json>("json");
        QTest::newRow("current as a text") << parse("{'current':'1.0'}");
        QTest::newRow("current platform as a number") << parse("{'current':{'platform':1}}");
        QTest::newRow("current build number as a text") << parse("{'current':{'current_build_number':'11'}}");
        QTest::newRow("compare_result as a text") << parse("{'compare_result':'1'}");
    }
    void versionUpdateFails()
    {
        QFETCH(Json, json);
        QVERIFY_THROWS_EXCEPTION(RecordReadError, AppVersionUpdate::fromJson(json));
    }

    // Here the info reader is called directly, so its errors come out. Called through
    // AppVersionUpdate, the same kind of error would only leave the info absent.
    void versionInfoFails_data()
    {
        QTest::addColumn<Json>("json");
        // Keys that the record does not keep are still checked for their type, so removing such a
        // read would change which answers are accepted.
        QTest::newRow("build_number as a text, though not kept") << parse("{'build_number':'12'}");
        QTest::newRow("id as a text") << parse("{'id':'3'}");
        QTest::newRow("platform as a number") << parse("{'platform':1}");
        QTest::newRow("sort_order as a flag") << parse("{'sort_order':true}");
        QTest::newRow("updated_at as a number") << parse("{'updated_at':1}");
        QTest::newRow("download_url as an object") << parse("{'download_url':{}}");
    }
    void versionInfoFails()
    {
        QFETCH(Json, json);
        QVERIFY_THROWS_EXCEPTION(RecordReadError, AppVersionInfo::fromJson(json));
    }
};

QTEST_GUILESS_MAIN(TestServiceConfig)
#include "test_service_config.moc"
