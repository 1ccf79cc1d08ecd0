#include "mqtt/clientcore.h"

#include "mqtt/client.h"
#include "mqtt/network.h"
#include "mqtt/networkinterface.h"

#include <QPointer>
#include <QUuid>

namespace Mqtt {

namespace {

// Packet types: the high nibble of the fixed-header byte.
constexpr quint8 TypeConnect = 0x10;
constexpr quint8 TypeConnack = 0x20;
constexpr quint8 TypePublish = 0x30;
constexpr quint8 TypePuback = 0x40;
constexpr quint8 TypePubrec = 0x50;
constexpr quint8 TypePubrel = 0x60;
constexpr quint8 TypePubcomp = 0x70;
constexpr quint8 TypeSuback = 0x90;
constexpr quint8 TypeUnsuback = 0xB0;
constexpr quint8 TypePingresp = 0xD0;

// Header bytes of the packets the client sends; the 2 in the low nibble is
// the reserved flag MQTT requires on PUBREL, SUBSCRIBE and UNSUBSCRIBE.
constexpr quint8 HeaderPubrel = 0x62;
constexpr quint8 HeaderSubscribe = 0x82;
constexpr quint8 HeaderUnsubscribe = 0xA2;
constexpr quint8 HeaderPingreq = 0xC0;
constexpr quint8 HeaderDisconnect = 0xE0;

constexpr quint8 FlagCleanSession = 0x02;
constexpr quint8 FlagWill = 0x04;
constexpr quint8 FlagPassword = 0x40;
constexpr quint8 FlagUsername = 0x80;

constexpr quint16 DefaultKeepAliveSeconds = 300;
constexpr quint32 MaxPingRespIntervalMs = 10000;

// CONNACK return codes 1 to 5 map onto the MQTT errors in the same order.
constexpr quint8 LastKnownConnackCode = 5;
constexpr int LastSocketError = QAbstractSocket::TemporaryError;

QString newClientId()
{
    return QUuid::createUuid().toString();
}

} // namespace

ClientCore::ClientCore(Client *client)
    : _host(QHostAddress::LocalHost)
    , _port(1883)
    , _nextMessageId(1)
    , _version(V3_1_0)
    , _clientId(newClientId())
    , _cleanSession(false)
    , _connectionState(STATE_INIT)
    , _network(nullptr)
    , _willQos(0)
    , _willRetain(false)
    , _client(client)
{
    setKeepAlive(DefaultKeepAliveSeconds);
    // Made once, here: not a slot of the client's, whose meta-object stays as it is.
    _connackTimer.setSingleShot(true);
    QObject::connect(&_connackTimer, &QTimer::timeout, _client, [this] { onConnackTimeout(); });
}

ClientCore::~ClientCore()
{
    detachNetwork();
}

void ClientCore::initialize(const QHostAddress &host, quint16 port, NetworkInterface *network)
{
    _host = host;
    _port = port;
    if (!network)
        network = new Network(_client);
    attachNetwork(network);
}

void ClientCore::attachNetwork(NetworkInterface *network)
{
    // The old network's connection ends with it: the client is left as after
    // a disconnection before the new one is wired, and says so once it is.
    bool ended = false;
    if (network != _network) {
        ended = _network
            && (_network->state() != QAbstractSocket::UnconnectedState
                || _connectionState == STATE_CONNECTING || _connectionState == STATE_CONNECTED);
        detachNetwork();
        _network = network;
        if (ended)
            resetConnection();
    }
    wire();
    if (ended)
        emit _client->disconnected();
}

void ClientCore::setMaxIncomingPacketSize(int bytes)
{
    _maxIncomingPacketSize = qMax(0, bytes);
    if (_network)
        _network->setMaxIncomingPacketSize(_maxIncomingPacketSize);
}

void ClientCore::setConnectAttemptHandler(std::function<void()> handler)
{
    _attemptHandler = std::move(handler);
}

void ClientCore::setSkippedPublishHandler(std::function<void(const QString &, qint64)> handler)
{
    _skippedHandler = std::move(handler);
}

// Every attempt the network starts passes here, the first, a deferred one
// and each automatic one; the state says CONNECTING for the ones asked for.
void ClientCore::onAttempt()
{
    if (_attemptAsked) {
        _attemptAsked = false;
        _connectionState = STATE_CONNECTING;
    }
    if (_attemptHandler)
        _attemptHandler();
}

void ClientCore::setConnackTimeout(int ms)
{
    _connackTimer.setSingleShot(true);
    _connackTimer.setInterval(qMax(0, ms));
    if (_connackTimer.interval() == 0)
        _connackTimer.stop();
}

void ClientCore::wire()
{
    _keepAliveTimer.setSingleShot(true);
    _pingRespTimer.setSingleShot(true);

    // Unique, so that attaching again never doubles a handler.
    QObject::connect(&_keepAliveTimer, &QTimer::timeout, _client, &Client::onTimerPingReq,
                     Qt::UniqueConnection);
    QObject::connect(&_pingRespTimer, &QTimer::timeout, _client, &Client::onPingTimeout,
                     Qt::UniqueConnection);
    if (!_network)
        return;
    _network->setMaxIncomingPacketSize(_maxIncomingPacketSize);
    _network->setAttemptHandler([this] { onAttempt(); });
    // Bytes on their way show the broker alive, as a whole packet does.
    _network->setActivityHandler([this] {
        if (_connectionState == STATE_CONNECTED)
            _pingRespTimer.stop();
    });
    _network->setSkippedPublishHandler(
        [this](const NetworkInterface::SkippedPublish &skipped) { onSkippedPublish(skipped); });
    QObject::connect(_network, &NetworkInterface::connected, _client, &Client::onNetworkConnected,
                     Qt::UniqueConnection);
    QObject::connect(_network, &NetworkInterface::disconnected, _client,
                     &Client::onNetworkDisconnected, Qt::UniqueConnection);
    QObject::connect(_network, &NetworkInterface::received, _client, &Client::onNetworkReceived,
                     Qt::UniqueConnection);
    QObject::connect(_network, &NetworkInterface::error, _client, &Client::onNetworkError,
                     Qt::UniqueConnection);
}

// A network going away must not call back into a client that is itself being
// destroyed or that has moved on to another network.
void ClientCore::detachNetwork()
{
    if (!_network)
        return;
    QObject::disconnect(_network, nullptr, _client, nullptr);
    delete _network;
    _network = nullptr;
}

void ClientCore::setClientId(const QString &clientId)
{
    _clientId = clientId.isEmpty() ? newClientId() : clientId;
}

quint16 ClientCore::keepAlive() const
{
    return quint16(quint32(_keepAliveTimer.interval()) / 1000);
}

void ClientCore::setKeepAlive(quint16 seconds)
{
    const quint32 keepAliveMs = quint32(seconds) * 1000;
    const quint32 pingRespMs
        = qMax(quint32(seconds) * 100, qMin(keepAliveMs, MaxPingRespIntervalMs));
    _keepAliveTimer.setInterval(int(keepAliveMs));
    _pingRespTimer.setInterval(int(pingRespMs));
    // A keep-alive of 0 switches the mechanism off, as it does for the broker.
    if (seconds == 0) {
        _keepAliveTimer.stop();
        _pingRespTimer.stop();
    }
}

bool ClientCore::autoReconnect() const
{
    return _network ? _network->autoReconnect() : false;
}

void ClientCore::setAutoReconnect(bool value)
{
    if (_network)
        _network->setAutoReconnect(value);
}

int ClientCore::autoReconnectInterval() const
{
    return _network ? _network->autoReconnectInterval() : 0;
}

void ClientCore::setAutoReconnectInterval(int interval)
{
    if (_network)
        _network->setAutoReconnectInterval(interval);
}

QSslConfiguration ClientCore::sslConfiguration() const
{
    return _network ? _network->sslConfiguration() : QSslConfiguration();
}

void ClientCore::setSslConfiguration(const QSslConfiguration &configuration)
{
    if (_network)
        _network->setSslConfiguration(configuration);
}

void ClientCore::ignoreSslErrors()
{
    if (_network)
        _network->ignoreSslErrors();
}

void ClientCore::ignoreSslErrors(const QList<QSslError> &errors)
{
    if (_network)
        _network->ignoreSslErrors(errors);
}

void ClientCore::connectToHost()
{
    if (!_network)
        return;
    // While the link is up the connection stays as it is, and so does its
    // state; one that is ending is followed by the new one.
    if (_connectionState == STATE_CONNECTED && _network->isConnectedToHost())
        return;
    if (_refusing) {
        _connectAfterRefusal = true;
        return;
    }
    // The state turns CONNECTING when the attempt starts: a link still
    // closing ends (disconnected) first, and the attempt follows.
    _attemptAsked = true;
    if (_hostName.isEmpty())
        _network->connectToHost(_host, _port);
    else
        _network->connectToHost(_hostName, _port);
    if (_attemptAsked && !_network->connectionWanted()) {
        _attemptAsked = false;
        _connectionState = STATE_CONNECTING;
    }
}

void ClientCore::disconnectFromHost()
{
    if (!_network)
        return;
    _attemptAsked = false;
    _connectAfterRefusal = false;
    dropConnection();
}

// The one way a connection is ended from this side, whether asked for or
// forced by a broker that broke the protocol or stopped answering.
void ClientCore::dropConnection()
{
    _connectionState = STATE_DISCONNECTED;
    _connectPending = false;
    _pingRespTimer.stop();
    _connackTimer.stop();
    Frame frame(HeaderDisconnect);
    send(frame);
    if (_network)
        _network->disconnectFromHost();
}

void ClientCore::dropMalformed(const char *what)
{
    qCritical("mqtt: %s from the broker, connection dropped", what);
    dropConnection();
}

quint16 ClientCore::publish(const Message &message)
{
    if (!_network)
        return 0;
    if (refuseTopic(message.topic(), "message"))
        return 0;
    quint16 id = message.id();
    if (message.qos() != 0 && id == 0) {
        id = allocateMessageId();
        if (id == 0) {
            qCritical("mqtt: Every packet identifier in use, message not sent");
            return 0;
        }
    } else if (message.qos() != 0 && idInUse(id)) {
        // The packet waiting under that id would never be completed.
        qCritical("mqtt: Packet identifier %u still awaits its acknowledgement, message not sent",
                  unsigned(id));
        emit _client->error(UnknownError);
        return 0;
    }
    const quint8 header = TypePublish | (message.dup() ? 0x08 : 0x00) | quint8(message.qos() << 1)
        | (message.retain() ? 0x01 : 0x00);
    Frame frame(header);
    frame.writeString(message.topic());
    if (message.qos() != 0)
        frame.writeUint16(id);
    if (!message.payload().isEmpty())
        frame.writeRaw(message.payload());
    // A packet that never left gets no acknowledgement and no id; its
    // sender hears of it.
    if (!send(frame)) {
        emit _client->error(SocketOperationError);
        return 0;
    }
    if (message.qos() == 0)
        emit _client->published(message, id);
    else
        _pendingMessages.insert(id, message);
    return id;
}

void ClientCore::subscribe(const QString &topic, quint8 qos)
{
    if (!_network || refuseTopic(topic, "subscription"))
        return;
    const quint16 id = allocateMessageId();
    if (id == 0) {
        qCritical("mqtt: Every packet identifier in use, subscription not sent");
        return;
    }
    Frame frame(HeaderSubscribe);
    frame.writeUint16(id);
    frame.writeString(topic);
    frame.writeByte(qos);
    if (send(frame))
        _pendingTopics.insert(id, topic);
}

void ClientCore::unsubscribe(const QString &topic)
{
    if (!_network || refuseTopic(topic, "unsubscription"))
        return;
    const quint16 id = allocateMessageId();
    if (id == 0) {
        qCritical("mqtt: Every packet identifier in use, unsubscription not sent");
        return;
    }
    Frame frame(HeaderUnsubscribe);
    frame.writeUint16(id);
    frame.writeString(topic);
    if (send(frame))
        _pendingTopics.insert(id, topic);
}

// A topic or filter longer than a string field holds would go out cut: to
// another topic, or as broken UTF-8 for which the broker drops the link.
bool ClientCore::refuseTopic(const QString &topic, const char *what)
{
    const int bytes = topic.toUtf8().size();
    if (bytes <= Frame::MaxFieldSize)
        return false;
    qCritical("mqtt: Topic of %d bytes longer than %d bytes, %s not sent", bytes,
              Frame::MaxFieldSize, what);
    emit _client->error(UnknownError);
    return true;
}

void ClientCore::onNetworkConnected()
{
    _connackReceived = false;
    sendConnectPacket();
}

void ClientCore::onNetworkDisconnected()
{
    resetConnection();
    emit _client->disconnected();
}

// What a connection leaves behind goes with it.
void ClientCore::resetConnection()
{
    _keepAliveTimer.stop();
    _pingRespTimer.stop();
    _connackTimer.stop();
    _pendingTopics.clear();
    _pendingMessages.clear();
    _incomingQos2.clear();
    _connectPending = false;
    _connackReceived = false;
    _connectionState = STATE_DISCONNECTED;
}

void ClientCore::onNetworkReceived(const Frame &received)
{
    Frame frame(received);
    // Any packet shows the broker alive: behind a backlog its PINGRESP may
    // come long after the packets it sent before it.
    if (_connectionState == STATE_CONNECTED)
        _pingRespTimer.stop();
    switch (frame.header() & 0xF0) {
    case TypeConnack:
        handleConnack(frame);
        break;
    case TypePublish:
        handlePublish(frame);
        break;
    case TypePuback:
    case TypePubcomp:
        handlePubackOrPubcomp(frame);
        break;
    case TypePubrec:
        handlePubrec(frame);
        break;
    case TypePubrel:
        handlePubrel(frame);
        break;
    case TypeSuback:
        handleSuback(frame);
        break;
    case TypeUnsuback:
        handleUnsuback(frame);
        break;
    case TypePingresp:
        _pingRespTimer.stop();
        emit _client->pingresp();
        break;
    default:
        // Packets a broker never sends to a client.
        break;
    }
}

void ClientCore::onTimerPingReq()
{
    // Not connected yet: CONNECT went out a keep-alive ago and was never
    // answered. Without a deadline a peer that accepts TCP and stays silent
    // would hold the client forever, so the ping timeout ends this attempt too.
    // With no CONNECT waiting there is nothing to wait for.
    if (_connectionState == STATE_CONNECTED) {
        Frame frame(HeaderPingreq);
        if (!send(frame))
            return;
        // The deadline runs from when the PINGREQ has left, not from when it
        // joined the packets still waiting to be written.
        _network->whenWritten([this] {
            if (_connectionState == STATE_CONNECTED && _pingRespTimer.interval() > 0
                && !_pingRespTimer.isActive())
                _pingRespTimer.start();
        });
        return;
    } else if (!_connectPending) {
        return;
    }
    // Up to 10 s both intervals are equal, so the next ping would come first
    // and restart the countdown forever: an unanswered ping keeps its deadline.
    if (_pingRespTimer.interval() > 0 && !_pingRespTimer.isActive())
        _pingRespTimer.start();
}

void ClientCore::onPingTimeout()
{
    QPointer<Client> alive(_client);
    NetworkInterface *const network = _network;
    emit _client->error(MqttNoPingResponse);
    // A receiver may have deleted the client or given it another network.
    if (!alive || _network != network)
        return;
    dropConnection();
}

// The broker took the connection and never answered CONNECT: the attempt
// ends here, and the network layer connects again after its interval.
void ClientCore::onConnackTimeout()
{
    if (!_connectPending)
        return;
    QPointer<Client> alive(_client);
    NetworkInterface *const network = _network;
    emit _client->error(MqttConnackTimeoutError);
    if (!alive || _network != network)
        return;
    dropConnection();
}

void ClientCore::onNetworkError(QAbstractSocket::SocketError error)
{
    const int code = int(error);
    const ClientError mapped
        = code >= 0 && code <= LastSocketError ? ClientError(code + 1) : UnknownError;
    emit _client->error(mapped);
}

void ClientCore::onSslErrors(const QList<QSslError> &errors)
{
    emit _client->sslErrors(errors);
}

// True when the frame went out. One the network could not send (its socket
// is not connected) restarts nothing.
bool ClientCore::send(Frame &frame)
{
    if (!_network)
        return false;
    // The frame writer drops a packet beyond the protocol's largest.
    if (frame.size() > Frame::MaxRemainingLength)
        return false;
    const bool connected = _network->isConnectedToHost();
    _network->sendFrame(frame);
    if (!connected || !_network->isConnectedToHost())
        return false;
    restartKeepAlive();
    return true;
}

void ClientCore::restartKeepAlive()
{
    if (_keepAliveTimer.interval() > 0)
        _keepAliveTimer.start();
}

void ClientCore::sendConnectPacket()
{
    const bool will = !_willTopic.isEmpty();
    const bool user = !_username.isEmpty();
    const bool password = user && !_password.isEmpty();

    quint8 flags = 0;
    if (_cleanSession)
        flags |= FlagCleanSession;
    if (will) {
        flags |= FlagWill;
        // Retain and QoS share one shift, so a QoS above 3 spills upwards.
        flags |= quint8(((_willRetain ? 4 : 0) | _willQos) << 3);
    }
    if (password)
        flags |= FlagPassword;
    if (user)
        flags |= FlagUsername;

    Frame frame(TypeConnect);
    frame.writeString(_version == V3_1_1 ? QStringLiteral("MQTT") : QStringLiteral("MQIsdp"));
    frame.writeByte(quint8(_version & 0xFF));
    frame.writeByte(flags);
    frame.writeUint16(keepAlive());
    frame.writeString(_clientId);
    if (will) {
        frame.writeString(_willTopic);
        frame.writeBinary(_willMessage);
    }
    if (user) {
        frame.writeString(_username);
        if (password)
            frame.writeBinary(_password);
    }
    _connectPending = send(frame);
    if (_connectPending && _connackTimer.interval() > 0)
        _connackTimer.start();
}

void ClientCore::sendIdPacket(quint8 header, quint16 id)
{
    Frame frame(header);
    frame.writeUint16(id);
    send(frame);
}

// The next identifier not held by a packet awaiting its acknowledgement;
// 0 when all 65535 are.
quint16 ClientCore::allocateMessageId()
{
    for (int tries = 0; tries < 0xFFFF; ++tries) {
        const quint16 id = _nextMessageId++;
        if (_nextMessageId == 0)
            _nextMessageId = 1;
        if (!idInUse(id))
            return id;
    }
    return 0;
}

bool ClientCore::idInUse(quint16 id) const
{
    return _pendingMessages.contains(id) || _pendingTopics.contains(id);
}

void ClientCore::handleConnack(Frame &frame)
{
    if (_connackReceived) {
        dropMalformed("CONNACK on an open connection");
        return;
    }
    bool ok = false;
    frame.readByte(&ok); // acknowledge flags: nothing here depends on them
    const quint8 code = ok ? frame.readByte(&ok) : 0;
    if (!ok) {
        dropMalformed("Malformed CONNACK");
        return;
    }
    _connackReceived = true;
    _connectPending = false;
    _connackTimer.stop();
    if (code == 0) {
        // The handshake's answer: the deadline for it is met, and the
        // keep-alive runs from here whenever the CONNECT went out.
        if (_connectionState != STATE_CONNECTED)
            _pingRespTimer.stop();
        _connectionState = STATE_CONNECTED;
        restartKeepAlive();
        emit _client->connected();
        return;
    }
    // A refused connection is over, whether or not the broker closes it: the
    // loss and the reconnection follow as after any other. The refusal is
    // told first, as the reason of the loss; a connection asked for while it
    // is told (new credentials, say) follows the close of this one.
    _pingRespTimer.stop();
    _keepAliveTimer.stop();
    QPointer<Client> alive(_client);
    NetworkInterface *const network = _network;
    _refusing = true;
    emit _client->error(code <= LastKnownConnackCode
                            ? ClientError(MqttUnacceptableProtocolVersionError + code - 1)
                            : UnknownError);
    if (!alive)
        return;
    _refusing = false;
    const bool again = _connectAfterRefusal;
    _connectAfterRefusal = false;
    if (_network != network)
        return;
    _network->disconnectFromHost();
    if (alive && again && _network == network)
        connectToHost();
}

void ClientCore::handlePublish(Frame &frame)
{
    const quint8 header = frame.header();
    const bool retain = header & 0x01;
    const quint8 qos = (header >> 1) & 0x03;
    const bool dup = header & 0x08;
    // The topic and the id must fit the packet; the payload is the rest.
    bool ok = false;
    const QString topic = frame.readString(&ok);
    const quint16 id = ok && qos != 0 ? frame.readUint16(&ok) : 0;
    if (!ok) {
        dropMalformed("Malformed PUBLISH");
        return;
    }
    if (id == 0 && (qos == 1 || qos == 2)) {
        dropMalformed("PUBLISH with packet identifier 0");
        return;
    }
    const Message message(id, topic, frame.data(), qos, retain, dup);

    if (qos == 1) {
        sendIdPacket(TypePuback, id);
    } else if (qos == 2) {
        sendIdPacket(TypePubrec, id);
        // Sent again before its PUBREL: acknowledged again, delivered once.
        if (_incomingQos2.contains(id))
            return;
        _incomingQos2.insert(id);
    }
    emit _client->received(message);
}

// A PUBLISH too large to keep is acknowledged as if delivered, so that the
// broker's window of messages in flight does not fill with it; the user of
// the library hears what was skipped.
void ClientCore::onSkippedPublish(const NetworkInterface::SkippedPublish &skipped)
{
    const quint8 qos = (skipped.header >> 1) & 0x03;
    if (!skipped.complete) {
        dropMalformed("Malformed PUBLISH");
        return;
    }
    if (skipped.id == 0 && (qos == 1 || qos == 2)) {
        dropMalformed("PUBLISH with packet identifier 0");
        return;
    }
    if (qos == 1) {
        sendIdPacket(TypePuback, skipped.id);
    } else if (qos == 2) {
        sendIdPacket(TypePubrec, skipped.id);
        // Sent again before its PUBREL: acknowledged again, told once.
        if (_incomingQos2.contains(skipped.id))
            return;
        _incomingQos2.insert(skipped.id);
    }
    if (_skippedHandler)
        _skippedHandler(skipped.topic, skipped.payloadBytes);
}

// An acknowledgement the client answers needs a real packet identifier.
quint16 ClientCore::readAnsweredId(Frame &frame, const char *packet)
{
    bool ok = false;
    const quint16 id = frame.readUint16(&ok);
    if (!ok || id == 0) {
        dropMalformed(packet);
        return 0;
    }
    return id;
}

void ClientCore::handlePubrec(Frame &frame)
{
    const quint16 id = readAnsweredId(frame, "PUBREC without packet identifier");
    if (id != 0)
        sendIdPacket(HeaderPubrel, id);
}

void ClientCore::handlePubrel(Frame &frame)
{
    const quint16 id = readAnsweredId(frame, "PUBREL without packet identifier");
    if (id == 0)
        return;
    _incomingQos2.remove(id);
    sendIdPacket(TypePubcomp, id);
}

void ClientCore::handlePubackOrPubcomp(Frame &frame)
{
    const bool puback = (frame.header() & 0xF0) == TypePuback;
    bool ok = false;
    const quint16 id = frame.readUint16(&ok);
    if (!ok) {
        dropMalformed(puback ? "Malformed PUBACK" : "Malformed PUBCOMP");
        return;
    }
    emit _client->published(_pendingMessages.take(id), id);
}

void ClientCore::handleSuback(Frame &frame)
{
    bool ok = false;
    const quint16 id = frame.readUint16(&ok);
    const quint8 granted = ok ? frame.readByte(&ok) : 0;
    if (!ok) {
        dropMalformed("Malformed SUBACK");
        return;
    }
    emit _client->subscribed(_pendingTopics.take(id), granted);
}

void ClientCore::handleUnsuback(Frame &frame)
{
    bool ok = false;
    const quint16 id = frame.readUint16(&ok);
    if (!ok) {
        dropMalformed("Malformed UNSUBACK");
        return;
    }
    emit _client->unsubscribed(_pendingTopics.take(id));
}

} // namespace Mqtt
