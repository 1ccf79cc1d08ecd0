/*
 * Puts an MQTT client error into words for the log. clientErrorText has a text for each code it
 * knows and a numbered one for the rest; connectFailureText rewords the one code that means
 * something else before the broker has accepted, and passes the others on. isConnackRefusal tells
 * a broker's refusal from other trouble, and clientErrorRemedy adds advice for two of those
 * refusals. The functions keep no state, so the caller must know whether the connection stood.
 */
#include "agent/clienterrortext.h"

QString clientErrorText(Mqtt::ClientError error)
{
    // No default label: a compiler that checks enum switches can then name an enumerator that has
    // no text.
    switch (error) {
    case Mqtt::UnknownError:
        return QStringLiteral("unknown error");
    case Mqtt::SocketConnectionRefusedError:
        return QStringLiteral("connection refused (nothing listens on that port)");
    case Mqtt::SocketRemoteHostClosedError:
        return QStringLiteral("the broker closed the connection");
    case Mqtt::SocketHostNotFoundError:
        return QStringLiteral("host not found");
    case Mqtt::SocketAccessError:
        return QStringLiteral("access denied by the system");
    case Mqtt::SocketResourceError:
        return QStringLiteral("out of sockets or memory");
    case Mqtt::SocketTimeoutError:
        return QStringLiteral("timed out");
    case Mqtt::SocketDatagramTooLargeError:
        return QStringLiteral("datagram too large");
    case Mqtt::SocketNetworkError:
        return QStringLiteral("network error (network down or unreachable)");
    case Mqtt::SocketAddressInUseError:
        return QStringLiteral("address in use");
    case Mqtt::SocketAddressNotAvailableError:
        return QStringLiteral("address not available on this machine");
    case Mqtt::SocketUnsupportedSocketOperationError:
        return QStringLiteral("unsupported socket operation (no usable address, or IPv6 missing)");
    case Mqtt::SocketUnfinishedSocketOperationError:
        return QStringLiteral("socket operation not finished");
    case Mqtt::SocketProxyAuthenticationRequiredError:
        return QStringLiteral("the proxy requires authentication");
    case Mqtt::SocketSslHandshakeFailedError:
        return QStringLiteral("TLS handshake failed");
    case Mqtt::SocketProxyConnectionRefusedError:
        return QStringLiteral("the proxy refused the connection");
    case Mqtt::SocketProxyConnectionClosedError:
        return QStringLiteral("the proxy closed the connection");
    case Mqtt::SocketProxyConnectionTimeoutError:
        return QStringLiteral("the proxy timed out");
    case Mqtt::SocketProxyNotFoundError:
        return QStringLiteral("proxy not found");
    case Mqtt::SocketProxyProtocolError:
        return QStringLiteral("proxy protocol error");
    case Mqtt::SocketOperationError:
        return QStringLiteral("socket operation not possible in its state");
    case Mqtt::SocketSslInternalError:
        return QStringLiteral("TLS library error");
    case Mqtt::SocketSslInvalidUserDataError:
        return QStringLiteral("invalid TLS data");
    case Mqtt::SocketTemporaryError:
        return QStringLiteral("temporary socket error");
    case Mqtt::MqttUnacceptableProtocolVersionError:
        return QStringLiteral("unacceptable protocol version");
    case Mqtt::MqttIdentifierRejectedError:
        return QStringLiteral("client identifier rejected");
    case Mqtt::MqttServerUnavailableError:
        return QStringLiteral("server unavailable");
    case Mqtt::MqttBadUserNameOrPasswordError:
        return QStringLiteral("bad user name or password");
    case Mqtt::MqttNotAuthorizedError:
        return QStringLiteral("not authorised");
    case Mqtt::MqttNoPingResponse:
        return QStringLiteral("no ping response from the broker");
    // Whole seconds by integer division: 15000 ms reads "15 s", while 1500 would read "1 s".
    case Mqtt::MqttConnackTimeoutError:
        return QStringLiteral("the broker did not answer the connection request within %1 s")
            .arg(ConnackTimeoutMs / 1000);
    }
    // Reached only by a value that matches no case, so the number is still there to look up.
    return QStringLiteral("error code %1").arg(int(error));
}

bool isConnackRefusal(Mqtt::ClientError error)
{
    // Compares by position in the enumeration: the refusal codes must stay together between these
    // two ends, and the ping and CONNACK timeouts, which are no answer from the broker, outside
    // them.
    return error >= Mqtt::MqttUnacceptableProtocolVersionError
        && error <= Mqtt::MqttNotAuthorizedError;
}

QString clientErrorRemedy(Mqtt::ClientError error)
{
    // The other refusals, such as a rejected identifier, get no advice; the agent appends "; " and
    // the remedy only when this is not empty.
    if (error == Mqtt::MqttBadUserNameOrPasswordError || error == Mqtt::MqttNotAuthorizedError)
        return QStringLiteral("check mqtt/username and mqtt/password in settings.conf");
    return QString();
}

QString connectFailureText(Mqtt::ClientError error)
{
    // On a connection that stood, the same code just means that the broker hung up, so the agent
    // calls this function only while it is not connected.
    if (error == Mqtt::SocketRemoteHostClosedError)
        return QStringLiteral("the peer closed the connection without answering the connection "
                              "request: no MQTT broker answers on that port (another service "
                              "listens there?), or it dropped the request");
    return clientErrorText(error);
}
