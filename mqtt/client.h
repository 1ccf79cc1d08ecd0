#ifndef MQTT_CLIENT_H
#define MQTT_CLIENT_H

#include "mqtt/frame.h"
#include "mqtt/message.h"
#include "mqtt/mqtt.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>

#include <functional>

namespace Mqtt {

class ClientCore;
class NetworkInterface;

// The MQTT client as its users see it. Holds nothing but its core: every
// getter, setter and slot forwards there, and the core emits these signals.
class Client : public QObject
{
    Q_OBJECT
    Q_PROPERTY(quint16 _port READ port WRITE setPort)
    Q_PROPERTY(QHostAddress _host READ host WRITE setHost)
    Q_PROPERTY(QString _hostName READ hostName WRITE setHostName)
    Q_PROPERTY(QString _clientId READ clientId WRITE setClientId)
    Q_PROPERTY(QString _username READ username WRITE setUsername)
    Q_PROPERTY(QByteArray _password READ password WRITE setPassword)
    Q_PROPERTY(quint16 _keepAlive READ keepAlive WRITE setKeepAlive)
    Q_PROPERTY(Mqtt::MQTTVersion _version READ version WRITE setVersion)
    Q_PROPERTY(bool _autoReconnect READ autoReconnect WRITE setAutoReconnect)
    Q_PROPERTY(int _autoReconnectInterval READ autoReconnectInterval WRITE setAutoReconnectInterval)
    Q_PROPERTY(bool _cleanSession READ cleanSession WRITE setCleanSession)
    Q_PROPERTY(QString _willTopic READ willTopic WRITE setWillTopic)
    Q_PROPERTY(quint8 _willQos READ willQos WRITE setWillQos)
    Q_PROPERTY(bool _willRetain READ willRetain WRITE setWillRetain)
    Q_PROPERTY(QByteArray _willMessage READ willMessage WRITE setWillMessage)
    Q_PROPERTY(Mqtt::ConnectionState _connectionState READ connectionState)
    Q_PROPERTY(QSslConfiguration _sslConfiguration READ sslConfiguration WRITE setSslConfiguration)

public:
    explicit Client(QObject *parent = nullptr);
    ~Client() override;

    quint16 port() const;
    QHostAddress host() const;
    QString hostName() const;
    QString clientId() const;
    QString username() const;
    QByteArray password() const;
    quint16 keepAlive() const;
    Mqtt::MQTTVersion version() const;
    bool autoReconnect() const;
    int autoReconnectInterval() const;
    bool cleanSession() const;
    QString willTopic() const;
    quint8 willQos() const;
    bool willRetain() const;
    QByteArray willMessage() const;
    Mqtt::ConnectionState connectionState() const;
    QSslConfiguration sslConfiguration() const;
    void setSslConfiguration(const QSslConfiguration &configuration);

    // The largest incoming packet kept, as its remaining length in bytes; a
    // longer one is read past without being kept (a debug line names its
    // size and topic, a PUBLISH is acknowledged and told to the skipped-
    // publish handler) and the connection stays up. 0, the default, leaves
    // only the protocol's limit of 256 MB. Plain members, not slots or
    // properties: the meta-object stays as it is.
    int maxIncomingPacketSize() const;
    void setMaxIncomingPacketSize(int bytes);
    // Called at the start of every connection attempt, the first one and
    // each automatic reconnection, just before the socket is asked to
    // connect; an attempt the socket refuses (its link is up) calls nothing.
    // The handler must not delete the client.
    void setConnectAttemptHandler(std::function<void()> handler);
    // How long the broker has to answer CONNECT with CONNACK, in ms; 0, the
    // default, leaves the keep-alive's deadline. On expiry the client emits
    // error(MqttConnackTimeoutError) and closes the link, and reconnects as
    // after any other loss. A plain member: the meta-object stays as it is.
    int connackTimeout() const;
    void setConnackTimeout(int ms);
    // Called for every PUBLISH read past for its size (see
    // setMaxIncomingPacketSize), once its last byte has arrived and its
    // acknowledgement (QoS 1 and 2) has gone out: its topic and the size of
    // its payload in bytes. It is never delivered as a message. The handler
    // must not delete the client.
    void setSkippedPublishHandler(std::function<void(const QString &topic, qint64 bytes)> handler);

signals:
    void connected();
    void disconnected();
    void error(const Mqtt::ClientError error);
    void subscribed(const QString &topic, const quint8 qos = 0);
    void unsubscribed(const QString &topic);
    void published(const Mqtt::Message &message, quint16 msgid = 0);
    void received(const Mqtt::Message &message);
    void pingresp();
    void sslErrors(const QList<QSslError> &errors);

public slots:
    void clientInit(const QString &hostName = QHostAddress(QHostAddress::LocalHost).toString(),
                    quint16 port = 1883);
    void setHost(const QHostAddress &host);
    void setHostName(const QString &hostName);
    void setPort(quint16 port);
    void setClientId(const QString &clientId);
    void setUsername(const QString &username);
    void setPassword(const QByteArray &password);
    void setVersion(Mqtt::MQTTVersion version);
    void setKeepAlive(quint16 keepAlive);
    void setCleanSession(bool cleanSession);
    void setAutoReconnect(bool value);
    void setAutoReconnectInterval(int autoReconnectInterval);
    void setWillTopic(const QString &willTopic);
    void setWillQos(quint8 willQos);
    void setWillRetain(bool willRetain);
    void setWillMessage(const QByteArray &willMessage);

    void connectToHost();
    void disconnectFromHost();

    void subscribe(const QString &topic, quint8 qos = 0);
    void unsubscribe(const QString &topic);

    quint16 publish(const Mqtt::Message &message);

    void ignoreSslErrors();
    void ignoreSslErrors(const QList<QSslError> &errors);

protected slots:
    void onNetworkConnected();
    void onNetworkDisconnected();
    void onNetworkReceived(const Mqtt::Frame &frame);
    void onTimerPingReq();
    void onPingTimeout();
    void onNetworkError(QAbstractSocket::SocketError error);
    void onSslErrors(const QList<QSslError> &errors);

protected:
    // clientInit over a network the caller built (other adapters, a test's
    // fake socket); the client takes ownership of it.
    void clientInit(NetworkInterface *network, const QHostAddress &host, quint16 port);

private:
    friend class ClientCore;
    ClientCore *const d;
    Q_DISABLE_COPY(Client)
};

} // namespace Mqtt

// Qt 5 leaves QHostAddress undeclared; the _host property needs it as a meta-type.
Q_DECLARE_METATYPE(QHostAddress)

#endif // MQTT_CLIENT_H
