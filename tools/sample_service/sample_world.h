#pragma once

// The seeded world of the sample service: one demo account and what it sees. Each area
// of the service has its own seed function (one file per area) that scripts the routes
// of that area on the fake service; main calls them in turn.

#include "support/fake_service.h"

#include "models/character.h"
#include "utils/json.h"

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QString>

namespace korvel::sample {

using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeService;

struct SampleWorld {
    // The demo account.
    QString email = QStringLiteral("demo@korvel.test");
    QString password = QStringLiteral("korvel-demo");
    QString token = QStringLiteral("sample-demo-token");
    qint64 userId = 1001;
    QString displayName = QStringLiteral("星野");

    // Where the service answers ("http://127.0.0.1:<port>/api").
    QString baseUrl;

    // Every character, newest first: the seeded ones and those the demo account saved.
    QList<Character> characters;
    // The id the next saved character gets.
    qint64 nextCharacterId = 301;
    // Uploaded pictures, kept in memory; the n-th is served at "/uploads/images/<n>".
    QList<QByteArray> uploads;

    // The service's user object of the demo account.
    Json userJson() const;
    // The signed-in session object ({"current_user", "settings"}).
    Json sessionJson() const;
    // True when the request carries the demo account's token.
    bool isSignedIn(const FakeRequest& request) const;
};

// {"data": value}
FakeResponse dataAnswer(const Json& value);
// An error answer with the service's message.
FakeResponse errorAnswer(int status, const QString& message);
// A small PNG: a diagonal gradient between the two colours with soft circles.
QByteArray coverPng(const QColor& from, const QColor& to, int width = 360, int height = 480);

void seedSession(FakeService& service, SampleWorld& world);
void seedCatalog(FakeService& service, SampleWorld& world);
void seedCharacters(FakeService& service, SampleWorld& world);
void seedHome(FakeService& service, SampleWorld& world);
void seedChat(FakeService& service, SampleWorld& world);
void seedProfile(FakeService& service, SampleWorld& world);
void seedAuth(FakeService& service, SampleWorld& world);
// Image uploads and the demo account's own characters: saving, editing and deleting.
void seedCreations(FakeService& service, SampleWorld& world);

} // namespace korvel::sample
