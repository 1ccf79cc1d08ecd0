#include "mqtt/network.h"

#include "mqtt/socket.h"
#include "mqtt/timer.h"

#include <QDataStream>
#include <QIODevice>

namespace Mqtt {

namespace {

// MQTT 3.1.1 2.2.3: at most four octets of remaining length, so the last
// one starts at bit 21.
constexpr int LastLengthShift = 21;

} // namespace

Network::Network(QObject *parent)
    : Network(new Socket, new Timer, parent)
{
}

Network::Network(SocketInterface *socket, TimerInterface *timer, QObject *parent)
    : NetworkInterface(parent)
    , _socket(socket)
    , _autoReconnectTimer(timer)
{
    initialize();
}

Network::~Network()
{
    delete _socket;
    _socket = nullptr;
    delete _autoReconnectTimer;
    _autoReconnectTimer = nullptr;
}

void Network::initialize()
{
    _socket->setParent(this);
    _autoReconnectTimer->setParent(this);
    _autoReconnectTimer->setSingleShot(true);
    _autoReconnectTimer->setInterval(_autoReconnectInterval);

    connect(_socket, &SocketInterface::connected, this, &NetworkInterface::connected);
    connect(_socket, &SocketInterface::disconnected, this, &Network::onDisconnected);
    connect(_socket->device(), &QIODevice::readyRead, this, &Network::onSocketReadReady);
    connect(_autoReconnectTimer, &TimerInterface::timeout,
            this, QOverload<>::of(&Network::connectToHost));
    connect(_socket, QOverload<QAbstractSocket::SocketError>::of(&SocketInterface::error),
            this, &Network::onSocketError);
}

void Network::connectToHost(const QHostAddress &host, quint16 port)
{
    _hostName.clear();
    _host = host;
    _port = port;
    _readState = ReadHeader;
    _socket->connectToHost(_host, _port);
}

void Network::connectToHost(const QString &hostName, quint16 port)
{
    _hostName = hostName;
    _port = port;
    connectToHost();
}

void Network::connectToHost()
{
    _readState = ReadHeader;
    if (!_hostName.isEmpty())
        _socket->connectToHost(_hostName, _port);
    else
        _socket->connectToHost(_host, _port);
}

void Network::disconnectFromHost()
{
    _socket->disconnectFromHost();
}

void Network::sendFrame(Frame &frame)
{
    if (_socket->state() != QAbstractSocket::ConnectedState)
        return;
    QDataStream stream(_socket->device());
    frame.writeTo(stream);
}

bool Network::isConnectedToHost() const
{
    return _socket->state() == QAbstractSocket::ConnectedState;
}

bool Network::autoReconnect() const
{
    return _autoReconnect;
}

void Network::setAutoReconnect(bool autoReconnect)
{
    _autoReconnect = autoReconnect;
}

int Network::autoReconnectInterval() const
{
    return _autoReconnectInterval;
}

void Network::setAutoReconnectInterval(int autoReconnectInterval)
{
    _autoReconnectInterval = autoReconnectInterval;
    _autoReconnectTimer->setInterval(autoReconnectInterval);
}

QAbstractSocket::SocketState Network::state() const
{
    return _socket->state();
}

void Network::ignoreSslErrors()
{
    _socket->ignoreSslErrors();
}

void Network::ignoreSslErrors(const QList<QSslError> &errors)
{
    _socket->ignoreSslErrors(errors);
}

QSslConfiguration Network::sslConfiguration() const
{
    return _socket->sslConfiguration();
}

void Network::setSslConfiguration(const QSslConfiguration &configuration)
{
    _socket->setSslConfiguration(configuration);
}

void Network::onDisconnected()
{
    emit disconnected();
    if (_autoReconnect)
        _autoReconnectTimer->start();
}

void Network::onSocketError(QAbstractSocket::SocketError socketError)
{
    emit error(socketError);
    if (_autoReconnect)
        _autoReconnectTimer->start();
}

void Network::onSocketReadReady()
{
    QIODevice *device = _socket->device();
    const QByteArray bytes = device->read(device->bytesAvailable());
    const char *next = bytes.constData();
    const char *const end = next + bytes.size();

    while (next < end) {
        switch (_readState) {
        case ReadHeader:
            _header = quint8(*next++);
            _length = 0;
            _shift = 0;
            // A big packet's capacity is not kept for the small ones after it.
            if (_buffer.capacity() > MaxReserve)
                _buffer = QByteArray();
            else
                _buffer.resize(0);
            _readState = ReadLength;
            break;
        case ReadLength: {
            const quint8 octet = quint8(*next++);
            if ((octet & 0x80) && _shift == LastLengthShift) {
                dropMalformedPacket();
                return;
            }
            _length |= (octet & 0x7F) << _shift;
            _shift += 7;
            if (octet & 0x80)
                break;
            if (_length == 0) {
                emitFrame();
            } else {
                _readState = ReadPayload;
                _buffer.reserve(qMin(_length, MaxReserve));
            }
            break;
        }
        case ReadPayload: {
            const int count = int(qMin<qint64>(end - next, _length));
            _buffer.append(next, count);
            next += count;
            _length -= count;
            if (_length <= 0)
                emitFrame();
            break;
        }
        }
    }
}

// The state is back at ReadHeader before receivers run, and the frame shares
// the buffer's bytes; the next header byte detaches the buffer from it.
void Network::emitFrame()
{
    _readState = ReadHeader;
    const Frame frame(_header, _buffer);
    emit received(frame);
}

// A fifth length octet: the stream cannot be trusted any further, so the
// partial packet is dropped and the link closed; the normal disconnection
// path (and automatic reconnection) takes over from there.
void Network::dropMalformedPacket()
{
    _readState = ReadHeader;
    _length = 0;
    _shift = 0;
    _buffer = QByteArray();
    _socket->disconnectFromHost();
}

} // namespace Mqtt
