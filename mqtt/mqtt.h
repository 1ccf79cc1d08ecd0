/*
 * Defines the protocol versions, connection states and error codes, registered with Qt's
 * meta-object system so that their names are available at run time. The version values equal the
 * protocol level byte of a CONNECT packet.
 */
#ifndef MQTT_MQTT_H
#define MQTT_MQTT_H

#include <QObject>

namespace Mqtt {
Q_NAMESPACE

enum MQTTVersion { V3_1_0 = 3, V3_1_1 = 4 };
Q_ENUM_NS(MQTTVersion)

enum ConnectionState { STATE_INIT = 0, STATE_CONNECTING, STATE_CONNECTED, STATE_DISCONNECTED };
Q_ENUM_NS(ConnectionState)

// 1 to 23 mirror QAbstractSocket::SocketError plus one.
enum ClientError {
    // Qt's UnknownSocketError is -1, so plus one also fits here. The entries below depend on their
    // order.
    UnknownError = 0,
    SocketConnectionRefusedError,
    SocketRemoteHostClosedError,
    SocketHostNotFoundError,
    SocketAccessError,
    SocketResourceError,
    SocketTimeoutError,
    SocketDatagramTooLargeError,
    SocketNetworkError,
    SocketAddressInUseError,
    SocketAddressNotAvailableError,
    SocketUnsupportedSocketOperationError,
    SocketUnfinishedSocketOperationError,
    SocketProxyAuthenticationRequiredError,
    SocketSslHandshakeFailedError,
    SocketProxyConnectionRefusedError,
    SocketProxyConnectionClosedError,
    SocketProxyConnectionTimeoutError,
    SocketProxyNotFoundError,
    SocketProxyProtocolError,
    SocketOperationError,
    SocketSslInternalError,
    SocketSslInvalidUserDataError,
    SocketTemporaryError,
    // Starts at 65536, clear of the socket range. The first five follow the CONNACK return codes 1
    // to 5, so code c is 65535 + c: code 5 gives 65540.
    MqttUnacceptableProtocolVersionError = 1 << 16,
    MqttIdentifierRejectedError,
    MqttServerUnavailableError,
    MqttBadUserNameOrPasswordError,
    MqttNotAuthorizedError,
    MqttNoPingResponse,
    // CONNECT went unanswered for the CONNACK deadline (setConnackTimeout).
    MqttConnackTimeoutError
};
Q_ENUM_NS(ClientError)

} // namespace Mqtt

#endif // MQTT_MQTT_H
