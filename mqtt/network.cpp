#include "mqtt/network.h"

#include "mqtt/socket.h"
#include "mqtt/timer.h"

#include <QDataStream>
#include <QElapsedTimer>
#include <QIODevice>
#include <QMetaObject>
#include <QPointer>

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
    // Destroyed from a receiver of one of the socket's own signals: the
    // socket still runs code after that signal returns, so it goes later.
    if (_socketHandlerDepth > 0) {
        _socket->disconnect(this);
        _socket->device()->disconnect(this);
        _socket->setParent(nullptr);
        _socket->deleteLater();
    } else {
        delete _socket;
    }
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

    // A connection made by hand while a reconnection was scheduled must not
    // be interrupted by that reconnection later.
    connect(_socket, &SocketInterface::connected, this, [this] {
        _autoReconnectTimer->stop();
        emit connected();
    });
    connect(_socket, &SocketInterface::disconnected, this, &Network::onDisconnected);
    connect(_socket->device(), &QIODevice::readyRead, this, &Network::onSocketReadReady);
    connect(_autoReconnectTimer, &TimerInterface::timeout, this,
            QOverload<>::of(&Network::connectToHost));
    connect(_socket, QOverload<QAbstractSocket::SocketError>::of(&SocketInterface::error), this,
            &Network::onSocketError);
}

void Network::connectToHost(const QHostAddress &host, quint16 port)
{
    _hostName.clear();
    _host = host;
    _port = port;
    _readState = ReadHeader;
    _input = QByteArray();
    _inputPos = 0;
    _closing = false;
    _socket->connectToHost(_host, _port);
}

void Network::connectToHost(const QString &hostName, quint16 port)
{
    _hostName = hostName;
    _port = port;
    connectStored();
}

// The reconnection timer's slot. A timer left over from an earlier loss may
// fire after a connection was made by hand; it then has nothing to do.
void Network::connectToHost()
{
    if (_socket->state() != QAbstractSocket::UnconnectedState)
        return;
    connectStored();
}

void Network::connectStored()
{
    _readState = ReadHeader;
    _input = QByteArray();
    _inputPos = 0;
    _closing = false;
    if (!_hostName.isEmpty())
        _socket->connectToHost(_hostName, _port);
    else
        _socket->connectToHost(_host, _port);
}

void Network::disconnectFromHost()
{
    closeLink();
}

// Nothing more is taken from this connection once its end was asked for.
// A peer that stopped reading would hold an orderly close for ever behind
// the bytes it does not take, so then the socket is closed at once.
void Network::closeLink()
{
    _closing = true;
    _input = QByteArray();
    _inputPos = 0;
    if (_socket->device()->bytesToWrite() > MaxWriteBacklog)
        _socket->abort();
    else
        _socket->disconnectFromHost();
}

void Network::sendFrame(Frame &frame)
{
    if (!isConnectedToHost())
        return;
    QDataStream stream(_socket->device());
    frame.writeTo(stream);
    if (_socket->device()->bytesToWrite() <= MaxWriteBacklog)
        return;
    // Not from here: the caller is in the middle of sending, and the socket
    // reports the close at once.
    _closing = true;
    QMetaObject::invokeMethod(
        this,
        [this] { dropLink("mqtt: Broker does not read what is sent to it, connection dropped"); },
        Qt::QueuedConnection);
}

// A connection whose end was asked for takes no more frames.
bool Network::isConnectedToHost() const
{
    return !_closing && _socket->state() == QAbstractSocket::ConnectedState;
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
    QPointer<Network> self(this);
    ++_socketHandlerDepth;
    emit disconnected();
    if (!self)
        return;
    --_socketHandlerDepth;
    if (_autoReconnect)
        _autoReconnectTimer->start();
}

void Network::onSocketError(QAbstractSocket::SocketError socketError)
{
    QPointer<Network> self(this);
    ++_socketHandlerDepth;
    emit error(socketError);
    if (!self)
        return;
    --_socketHandlerDepth;
    if (_autoReconnect)
        _autoReconnectTimer->start();
}

// What arrives after the end of a connection was asked for belongs to no one.
void Network::discardInput()
{
    _input = QByteArray();
    _inputPos = 0;
    QIODevice *device = _socket->device();
    while (device->bytesAvailable() > 0 && !device->read(ReadChunk).isEmpty()) { }
}

// A bounded number of frames per call; what remains is taken on the next
// turn of the event loop, and until then waits in the socket, whose bounded
// buffer lets TCP hold the sender back.
void Network::onSocketReadReady()
{
    _readQueued = false;
    QPointer<Network> self(this);
    QIODevice *device = _socket->device();
    ++_socketHandlerDepth;
    QElapsedTimer turn;
    turn.start();
    int frames = 0;
    while (frames < MaxFramesPerTurn && (frames == 0 || turn.elapsed() < MaxTurnMs)) {
        if (!isConnectedToHost()) {
            discardInput();
            break;
        }
        if (_inputPos >= _input.size()) {
            const qint64 available = device->bytesAvailable();
            _input
                = available > 0 ? device->read(qMin<qint64>(available, ReadChunk)) : QByteArray();
            _inputPos = 0;
            if (_input.isEmpty())
                break;
        }
        if (!takeInput())
            continue;
        ++frames;
        const Frame frame(_header, _buffer);
        emit received(frame);
        if (!self)
            return;
    }
    --_socketHandlerDepth;
    if (isConnectedToHost() && (pendingInput() > 0 || device->bytesAvailable() > 0))
        scheduleRead();
}

void Network::scheduleRead()
{
    if (_readQueued)
        return;
    _readQueued = true;
    QMetaObject::invokeMethod(this, &Network::onSocketReadReady, Qt::QueuedConnection);
}

// Walks the input until a packet is complete (true: its frame is ready in
// _header and _buffer, the state is back at ReadHeader) or the input is used
// up. The frame shares the buffer's bytes; the next header byte detaches the
// buffer from it.
bool Network::takeInput()
{
    const char *const begin = _input.constData();
    const char *next = begin + _inputPos;
    const char *const end = begin + _input.size();
    bool complete = false;

    while (next < end && !complete && !_closing) {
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
                dropLink("mqtt: Remaining length longer than four octets, connection dropped");
                return false;
            }
            _length |= (octet & 0x7F) << _shift;
            _shift += 7;
            if (octet & 0x80)
                break;
            if (_length == 0) {
                _readState = ReadHeader;
                complete = true;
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
            if (_length <= 0) {
                _readState = ReadHeader;
                complete = true;
            }
            break;
        }
        }
    }
    _inputPos = int(next - begin);
    return complete;
}

// The stream cannot be trusted any further (a fifth length octet) or the
// peer does not read (the write backlog): the partial packet is dropped and
// the link closed; the normal disconnection path (and automatic
// reconnection) takes over from there.
void Network::dropLink(const char *reason)
{
    qWarning("%s", reason);
    _readState = ReadHeader;
    _length = 0;
    _shift = 0;
    _buffer = QByteArray();
    closeLink();
}

} // namespace Mqtt
