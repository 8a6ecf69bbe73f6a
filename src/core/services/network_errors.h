#pragma once

#include "utils/api_error.h"

#include <QNetworkReply>

namespace korvel {

// Texts of transport failures. Each carries a phrase that the route failover
// recognises ("timeout", "connection refused", "failed host lookup", ...), and none
// names the host or port of the request.
QString networkErrorMessage(QNetworkReply::NetworkError error);
QString timeoutErrorMessage();

// True when the reply failed at the connection level (refused, reset, dropped
// mid-body, lookup, TLS, proxy, aborted), even if a status line had arrived.
bool isTransportError(QNetworkReply::NetworkError error);

} // namespace korvel
