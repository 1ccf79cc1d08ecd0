#ifndef MQTT_CLIENTCORE_H
#define MQTT_CLIENTCORE_H

#include "mqtt/frame.h"
#include "mqtt/message.h"
#include "mqtt/mqtt.h"
#include "mqtt/networkinterface.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QSet>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QTimer>

#include <functional>

namespace Mqtt {

class Client;

// Everything behind Mqtt::Client: connection settings and state, keep-alive,
// the packets awaiting acknowledgement, and the attached network. Emits the
// client's signals through the back pointer.
class ClientCore
{
public:
    explicit ClientCore(Client *client);
    ~ClientCore();

    void initialize(const QHostAddress &host, quint16 port, NetworkInterface *network);
    void attachNetwork(NetworkInterface *network);

    QHostAddress host() const { return _host; }
    void setHost(const QHostAddress &host) { _host = host; }
    QString hostName() const { return _hostName; }
    void setHostName(const QString &hostName) { _hostName = hostName; }
    quint16 port() const { return _port; }
    void setPort(quint16 port) { _port = port; }
    QString clientId() const { return _clientId; }
    void setClientId(const QString &clientId);
    QString username() const { return _username; }
    void setUsername(const QString &username) { _username = username; }
    QByteArray password() const { return _password; }
    void setPassword(const QByteArray &password) { _password = password; }
    MQTTVersion version() const { return MQTTVersion(_version); }
    void setVersion(MQTTVersion version) { _version = version; }
    quint16 keepAlive() const;
    void setKeepAlive(quint16 seconds);
    int keepAliveInterval() const { return _keepAliveTimer.interval(); }
    int pingResponseInterval() const { return _pingRespTimer.interval(); }
    // Whether the keep-alive countdown runs, and whether an answer (PINGRESP,
    // or CONNACK to a CONNECT) is due before the ping-response deadline.
    bool keepAliveRunning() const { return _keepAliveTimer.isActive(); }
    bool answerDue() const { return _pingRespTimer.isActive(); }
    bool cleanSession() const { return _cleanSession; }
    void setCleanSession(bool cleanSession) { _cleanSession = cleanSession; }
    QString willTopic() const { return _willTopic; }
    void setWillTopic(const QString &willTopic) { _willTopic = willTopic; }
    quint8 willQos() const { return _willQos; }
    void setWillQos(quint8 willQos) { _willQos = willQos; }
    bool willRetain() const { return _willRetain; }
    void setWillRetain(bool willRetain) { _willRetain = willRetain; }
    QByteArray willMessage() const { return _willMessage; }
    void setWillMessage(const QByteArray &willMessage) { _willMessage = willMessage; }
    ConnectionState connectionState() const { return ConnectionState(_connectionState); }
    int maxIncomingPacketSize() const { return _maxIncomingPacketSize; }
    void setMaxIncomingPacketSize(int bytes);
    void setConnectAttemptHandler(std::function<void()> handler);
    int connackTimeout() const { return _connackTimer.interval(); }
    void setConnackTimeout(int ms);
    void setSkippedPublishHandler(std::function<void(const QString &, qint64)> handler);

    // Kept by the network layer; without one they read as off / empty.
    bool autoReconnect() const;
    void setAutoReconnect(bool value);
    int autoReconnectInterval() const;
    void setAutoReconnectInterval(int interval);
    QSslConfiguration sslConfiguration() const;
    void setSslConfiguration(const QSslConfiguration &configuration);
    void ignoreSslErrors();
    void ignoreSslErrors(const QList<QSslError> &errors);

    void connectToHost();
    void disconnectFromHost();
    quint16 publish(const Message &message);
    void subscribe(const QString &topic, quint8 qos);
    void unsubscribe(const QString &topic);

    void onNetworkConnected();
    void onNetworkDisconnected();
    void onNetworkReceived(const Frame &frame);
    void onTimerPingReq();
    void onPingTimeout();
    void onNetworkError(QAbstractSocket::SocketError error);
    void onSslErrors(const QList<QSslError> &errors);
    void onConnackTimeout();

private:
    void wire();
    void onAttempt();
    void onSkippedPublish(const NetworkInterface::SkippedPublish &skipped);
    bool refuseTopic(const QString &topic, const char *what);
    void detachNetwork();
    void resetConnection();
    void dropConnection();
    void dropMalformed(const char *what);
    bool send(Frame &frame);
    void restartKeepAlive();
    void sendConnectPacket();
    void sendIdPacket(quint8 header, quint16 id);
    quint16 allocateMessageId();
    bool idInUse(quint16 id) const;

    void handleConnack(Frame &frame);
    void handlePublish(Frame &frame);
    quint16 readAnsweredId(Frame &frame, const char *packet);
    void handlePubrec(Frame &frame);
    void handlePubrel(Frame &frame);
    void handlePubackOrPubcomp(Frame &frame);
    void handleSuback(Frame &frame);
    void handleUnsuback(Frame &frame);

    QHostAddress _host;
    QString _hostName;
    quint16 _port;
    quint16 _nextMessageId;
    int _version;
    QString _clientId;
    QString _username;
    QByteArray _password;
    bool _cleanSession;
    int _connectionState;
    NetworkInterface *_network;
    QTimer _keepAliveTimer;
    QTimer _pingRespTimer;
    // Runs from a CONNECT sent until its CONNACK; idle when its interval is 0.
    QTimer _connackTimer;
    QString _willTopic;
    quint8 _willQos;
    bool _willRetain;
    QByteArray _willMessage;
    QHash<quint16, QString> _pendingTopics;
    QHash<quint16, Message> _pendingMessages;
    // Incoming QoS 2 messages delivered and waiting for their PUBREL.
    QSet<quint16> _incomingQos2;
    // A CONNECT went out on this connection and its CONNACK is due.
    bool _connectPending = false;
    // This connection's CONNACK came; another one breaks the protocol.
    bool _connackReceived = false;
    // Kept here so that they reach every network attached, whenever set.
    int _maxIncomingPacketSize = 0;
    std::function<void()> _attemptHandler;
    std::function<void(const QString &, qint64)> _skippedHandler;
    // connectToHost was called and its attempt has not started yet (the
    // network keeps it until the old link is closed).
    bool _attemptAsked = false;
    // A refusing CONNACK is being told; a connection asked for meanwhile
    // waits for the refused one to be closed.
    bool _refusing = false;
    bool _connectAfterRefusal = false;
    Client *const _client;

    Q_DISABLE_COPY(ClientCore)
};

} // namespace Mqtt

#endif // MQTT_CLIENTCORE_H
