/*
 * Maps a Qt network error code to a fixed English phrase and tells from the code's numeric range
 * whether the transport failed; both work on the enum value alone and keep no state.
 */
#include "services/network_errors.h"

namespace korvel {

QString timeoutErrorMessage()
{
    return QStringLiteral("Request timeout: the service did not answer in time");
}

QString networkErrorMessage(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("Connection refused");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("Connection closed before the answer was complete");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("Failed host lookup");
    case QNetworkReply::TimeoutError:
        // Shared with callers that ask for the timeout text directly, so both routes give the same
        // wording.
        return timeoutErrorMessage();
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("Connection aborted");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("SSL handshake failed");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return QStringLiteral("Network is unreachable");
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
        return QStringLiteral("Connection refused by the proxy");
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
        return QStringLiteral("Connection aborted: redirect refused");
    // These have a text here although isTransportError() is false for them: their codes start at
    // 301.
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure:
        return QStringLiteral("Connection closed: malformed answer from the service");
    // Content and server errors (201 and up, 401 and up) also land here, as would NoError, so the
    // text only fits a reply already known to have failed.
    default:
        return QStringLiteral("Connection aborted: network failure");
    }
}

bool isTransportError(QNetworkReply::NetworkError error)
{
    // NoError is 0 and would otherwise pass the range test below.
    if (error == QNetworkReply::NoError)
        return false;
    const int code = static_cast<int>(error);
    // 1..99 connection level, 101..199 proxy. Protocol errors (a 400 among them)
    // count as transport failures only when no HTTP status arrived.
    return code < 200;
}

} // namespace korvel
