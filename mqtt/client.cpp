/*
 * Passes calls on to the ClientCore that the constructor creates and the destructor deletes.
 * Control also comes back: the core connects the network's signals and its keep-alive timers to
 * the protected slots here, which hand them straight to the core again. clientInit() gives the
 * core its network and has to come before connecting or publishing, which do nothing without one.
 * It also overwrites host and port, while credentials and will are read when a CONNECT is built.
 */
#include "mqtt/client.h"

#include "mqtt/clientcore.h"

#include <QMetaType>

namespace Mqtt {

namespace {

// Lets every signal and slot argument travel through queued connections and
// QVariants; the sequential-container conversion comes with QList's type.
void registerMetaTypes()
{
    // The initialiser of a function-local static runs once, so further clients register nothing
    // again.
    static const bool registered = [] {
        qRegisterMetaType<Mqtt::Message>("Mqtt::Message");
        qRegisterMetaType<Mqtt::ClientError>("Mqtt::ClientError");
        qRegisterMetaType<Mqtt::MQTTVersion>("Mqtt::MQTTVersion");
        qRegisterMetaType<Mqtt::ConnectionState>("Mqtt::ConnectionState");
        qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
        qRegisterMetaType<QSslError>("QSslError");
        qRegisterMetaType<QList<QSslError>>("QList<QSslError>");
        qRegisterMetaType<QSslConfiguration>("QSslConfiguration");
        qRegisterMetaType<QHostAddress>("QHostAddress");
        return true;
    }();
    Q_UNUSED(registered)
}

} // namespace

Client::Client(QObject *parent)
    : QObject(parent)
    , d(new ClientCore(this))
{
    registerMetaTypes();
}

Client::~Client()
{
    // Deleted while the QObject base is still whole: the core disconnects its network from this
    // client before deleting it.
    delete d;
}

quint16 Client::port() const
{
    return d->port();
}
QHostAddress Client::host() const
{
    return d->host();
}
QString Client::hostName() const
{
    return d->hostName();
}
QString Client::clientId() const
{
    return d->clientId();
}
QString Client::username() const
{
    return d->username();
}
QByteArray Client::password() const
{
    return d->password();
}
quint16 Client::keepAlive() const
{
    return d->keepAlive();
}
Mqtt::MQTTVersion Client::version() const
{
    return d->version();
}
bool Client::autoReconnect() const
{
    return d->autoReconnect();
}
int Client::autoReconnectInterval() const
{
    return d->autoReconnectInterval();
}
bool Client::cleanSession() const
{
    return d->cleanSession();
}
QString Client::willTopic() const
{
    return d->willTopic();
}
quint8 Client::willQos() const
{
    return d->willQos();
}
bool Client::willRetain() const
{
    return d->willRetain();
}
QByteArray Client::willMessage() const
{
    return d->willMessage();
}
Mqtt::ConnectionState Client::connectionState() const
{
    // CONNECTED means the broker accepted the CONNECT, not merely that the socket is up.
    return d->connectionState();
}
QSslConfiguration Client::sslConfiguration() const
{
    return d->sslConfiguration();
}

void Client::setSslConfiguration(const QSslConfiguration &configuration)
{
    d->setSslConfiguration(configuration);
}

int Client::maxIncomingPacketSize() const
{
    return d->maxIncomingPacketSize();
}

void Client::setMaxIncomingPacketSize(int bytes)
{
    d->setMaxIncomingPacketSize(bytes);
}

void Client::setConnectAttemptHandler(std::function<void()> handler)
{
    d->setConnectAttemptHandler(std::move(handler));
}

int Client::connackTimeout() const
{
    return d->connackTimeout();
}

void Client::setConnackTimeout(int ms)
{
    d->setConnackTimeout(ms);
}

void Client::setSkippedPublishHandler(std::function<void(const QString &, qint64)> handler)
{
    d->setSkippedPublishHandler(std::move(handler));
}

void Client::clientInit(const QString &hostName, quint16 port)
{
    d->initialize(QHostAddress(hostName), port, nullptr);
}

void Client::clientInit(NetworkInterface *network, const QHostAddress &host, quint16 port)
{
    d->initialize(host, port, network);
}

void Client::setHost(const QHostAddress &host)
{
    d->setHost(host);
}
void Client::setHostName(const QString &hostName)
{
    d->setHostName(hostName);
}
void Client::setPort(quint16 port)
{
    d->setPort(port);
}
void Client::setClientId(const QString &clientId)
{
    d->setClientId(clientId);
}
void Client::setUsername(const QString &username)
{
    d->setUsername(username);
}
void Client::setPassword(const QByteArray &password)
{
    // Sent only together with a non-empty user name.
    d->setPassword(password);
}
void Client::setVersion(Mqtt::MQTTVersion version)
{
    d->setVersion(version);
}
void Client::setKeepAlive(quint16 keepAlive)
{
    // Also derives the ping deadline: 300 s gives 30 s, 60 s gives 10 s, 5 s gives 5 s; 0 stops
    // both timers.
    d->setKeepAlive(keepAlive);
}
void Client::setCleanSession(bool cleanSession)
{
    d->setCleanSession(cleanSession);
}
void Client::setAutoReconnect(bool value)
{
    // Kept in the network object, like the interval and the SSL configuration: without a network
    // the call has no effect, and a replacement network does not inherit the value.
    d->setAutoReconnect(value);
}
void Client::setAutoReconnectInterval(int autoReconnectInterval)
{
    d->setAutoReconnectInterval(autoReconnectInterval);
}
void Client::setWillTopic(const QString &willTopic)
{
    d->setWillTopic(willTopic);
}
void Client::setWillQos(quint8 willQos)
{
    d->setWillQos(willQos);
}
void Client::setWillRetain(bool willRetain)
{
    d->setWillRetain(willRetain);
}
void Client::setWillMessage(const QByteArray &willMessage)
{
    d->setWillMessage(willMessage);
}

void Client::connectToHost()
{
    // Called while a refused CONNACK is being reported, this is put off until the refused link has
    // been told to close.
    d->connectToHost();
}
void Client::disconnectFromHost()
{
    d->disconnectFromHost();
}
void Client::subscribe(const QString &topic, quint8 qos)
{
    d->subscribe(topic, qos);
}
void Client::unsubscribe(const QString &topic)
{
    d->unsubscribe(topic);
}
quint16 Client::publish(const Mqtt::Message &message)
{
    // Returns 0 when nothing was sent. At QoS 0 published() fires inside this call; at QoS 1 and 2
    // it waits for PUBACK or PUBCOMP, and a disconnection forgets the messages still waiting.
    return d->publish(message);
}
void Client::ignoreSslErrors()
{
    d->ignoreSslErrors();
}
void Client::ignoreSslErrors(const QList<QSslError> &errors)
{
    d->ignoreSslErrors(errors);
}

void Client::onNetworkConnected()
{
    d->onNetworkConnected();
}
void Client::onNetworkDisconnected()
{
    d->onNetworkDisconnected();
}
void Client::onNetworkReceived(const Mqtt::Frame &frame)
{
    d->onNetworkReceived(frame);
}
void Client::onTimerPingReq()
{
    d->onTimerPingReq();
}
void Client::onPingTimeout()
{
    // A receiver of error() may delete this client during the call, so no member may be touched
    // after it.
    d->onPingTimeout();
}
void Client::onNetworkError(QAbstractSocket::SocketError error)
{
    // Socket codes are shifted by one: ConnectionRefusedError, 0, becomes ClientError 1, and codes
    // out of range become UnknownError.
    d->onNetworkError(error);
}
void Client::onSslErrors(const QList<QSslError> &errors)
{
    d->onSslErrors(errors);
}

} // namespace Mqtt
