#pragma once

// The parts of a web card's rules that need no look-up and no widget: shared by the
// client and the card host program, which decide a card's requests the same way.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

namespace korvel {

// A host as the rules compare it: lower case, no trailing dots, no IPv6 brackets.
QString normalizedCardHost(QString host);
// Whether the request's host is a name (not an IP literal) to be decided on its addresses.
bool cardHostNeedsLookup(const QUrl& url);
// Whether `url` passes the checks made before its host name is looked up: http(s) and
// web sockets to public IP literals or to names that may be public, data and blob
// contents; never files, resources, other schemes, loopback or private addresses,
// names without a dot or under the local-network suffixes.
bool cardRequestPassesBeforeLookup(const QUrl& url);
// The web engine's command-line switches that send all of its traffic through the card
// proxy at `proxyPort` on loopback.
QList<QByteArray> cardEngineSwitches(quint16 proxyPort);

} // namespace korvel
