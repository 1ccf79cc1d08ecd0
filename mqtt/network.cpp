#include "mqtt/network.h"

#include "mqtt/socket.h"
#include "mqtt/timer.h"

#include <QDataStream>
#include <QDebug>
#include <QElapsedTimer>
#include <QIODevice>
#include <QMetaObject>
#include <QPointer>

namespace Mqtt {

namespace {

// MQTT 3.1.1 2.2.3: at most four octets of remaining length, so the last
// one starts at bit 21.
constexpr int LastLengthShift = 21;

// Of a skipped packet's topic, this many characters go into the log.
constexpr int MaxLoggedTopic = 200;

// The length prefix of the string field at the start of the bytes.
int topicLength(const QByteArray &bytes)
{
    return (quint8(bytes.at(0)) << 8) | quint8(bytes.at(1));
}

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
    _backlogTimer.setSingleShot(true);
    _backlogTimer.setInterval(BacklogCheckMs);
    _closeGraceTimer.setSingleShot(true);
    _closeGraceTimer.setInterval(CloseGraceMs);

    // A connection made by hand while a reconnection was scheduled must not
    // be interrupted by that reconnection later.
    connect(_socket, &SocketInterface::connected, this, [this] {
        _autoReconnectTimer->stop();
        emit connected();
    });
    connect(_socket, &SocketInterface::disconnected, this, &Network::onDisconnected);
    connect(_socket->device(), &QIODevice::readyRead, this, &Network::onSocketReadReady);
    connect(_socket->device(), &QIODevice::bytesWritten, this, &Network::onBytesWritten);
    connect(_autoReconnectTimer, &TimerInterface::timeout, this,
            QOverload<>::of(&Network::connectToHost));
    connect(_socket, QOverload<QAbstractSocket::SocketError>::of(&SocketInterface::error), this,
            &Network::onSocketError);
    connect(&_backlogTimer, &QTimer::timeout, this, &Network::onBacklogCheck);
    connect(&_closeGraceTimer, &QTimer::timeout, this, &Network::onCloseGrace);
}

void Network::setMaxIncomingPacketSize(int bytes)
{
    _maxIncomingPacketSize = qMax(0, bytes);
}

void Network::setAttemptHandler(std::function<void()> handler)
{
    _attemptHandler = std::move(handler);
}

void Network::setActivityHandler(std::function<void()> handler)
{
    _activityHandler = std::move(handler);
}

void Network::setSkippedPublishHandler(std::function<void(const SkippedPublish &)> handler)
{
    _skippedHandler = std::move(handler);
}

// Bytes in the write buffer have not reached the peer: a packet behind a big
// one leaves only after it.
void Network::whenWritten(std::function<void()> done)
{
    const qint64 waiting = isConnectedToHost() ? _socket->device()->bytesToWrite() : 0;
    if (waiting <= 0) {
        done();
        return;
    }
    _writeWaiters.append(qMakePair(_writtenBytes + waiting, std::move(done)));
}

void Network::onBytesWritten(qint64 bytes)
{
    _writeProgress = true;
    _writtenBytes += bytes;
    while (!_writeWaiters.isEmpty() && _writeWaiters.first().first <= _writtenBytes) {
        const std::function<void()> done = _writeWaiters.takeFirst().second;
        done();
    }
}

// A link that is ending (closed by either side, its last frames or its
// loss not yet told) keeps a new request until it is over; one that is up
// or already connecting takes none.
void Network::connectToHost(const QHostAddress &host, quint16 port)
{
    if (!linkEnding() && _socket->state() != QAbstractSocket::UnconnectedState) {
        qDebug("mqtt: Connection asked for while the socket is in state %d, ignored",
               int(_socket->state()));
        return;
    }
    _hostName.clear();
    _host = host;
    _port = port;
    requestConnection();
}

void Network::connectToHost(const QString &hostName, quint16 port)
{
    if (!linkEnding() && _socket->state() != QAbstractSocket::UnconnectedState) {
        qDebug("mqtt: Connection asked for while the socket is in state %d, ignored",
               int(_socket->state()));
        return;
    }
    _hostName = hostName;
    _port = port;
    requestConnection();
}

// The reconnection timer's slot. A timer left over from an earlier loss may
// fire after a connection was made by hand; it then has nothing to do.
void Network::connectToHost()
{
    if (!linkEnding() && _socket->state() != QAbstractSocket::UnconnectedState)
        return;
    requestConnection();
}

void Network::requestConnection()
{
    // Inside a receiver of the socket's own signals the socket has not
    // finished with the old link: the attempt starts on the next turn.
    if (linkEnding() || _socketHandlerDepth > 0) {
        _connectWanted = true;
        startWantedSoon();
        return;
    }
    _connectWanted = false;
    connectStored();
}

// The old link still has something to tell: frames that came before the
// peer closed, the loss itself, or a socket that has not finished closing.
bool Network::linkEnding() const
{
    if (!_heldLosses.isEmpty())
        return true;
    return _socket->state() != QAbstractSocket::UnconnectedState && _link != Link::Open;
}

// Started from the event loop, never from inside a receiver of the loss.
void Network::startWantedSoon()
{
    if (!_connectWanted || _wantedQueued || linkEnding())
        return;
    _wantedQueued = true;
    QMetaObject::invokeMethod(this, &Network::startWanted, Qt::QueuedConnection);
}

void Network::startWanted()
{
    _wantedQueued = false;
    if (!_connectWanted || linkEnding())
        return;
    _connectWanted = false;
    if (_socket->state() == QAbstractSocket::UnconnectedState)
        connectStored();
}

// False when this network was destroyed on the way.
bool Network::connectStored()
{
    QPointer<Network> self(this);
    // A loss still held back behind undelivered frames is told before the
    // next connection begins.
    if (!reportHeldLosses())
        return false;
    resetInput();
    _link = Link::Open;
    _writeWaiters.clear();
    _writtenBytes = 0;
    _closeGraceTimer.stop();
    _backlogTimer.stop();
    if (_attemptHandler) {
        _attemptHandler();
        if (!self)
            return false;
    }
    if (!_hostName.isEmpty())
        _socket->connectToHost(_hostName, _port);
    else
        _socket->connectToHost(_host, _port);
    return true;
}

// A connection still wanted is not wanted any more.
void Network::disconnectFromHost()
{
    _connectWanted = false;
    closeLink(false);
}

// Nothing more is taken from this connection once its end was asked for.
// A forced close with bytes still unwritten aborts at once: a peer that does
// not read would hold an orderly close behind them for ever. An orderly
// close that has not finished after a grace time is aborted as well.
void Network::closeLink(bool forced)
{
    QPointer<Network> self(this);
    _link = Link::Closing;
    resetInput();
    _writeWaiters.clear();
    _backlogTimer.stop();
    if (forced && _socket->device()->bytesToWrite() > 0)
        _socket->abort();
    else
        _socket->disconnectFromHost();
    // Either may have reported the end at once, to receivers that delete us.
    if (!self)
        return;
    if (_socket->state() != QAbstractSocket::UnconnectedState)
        _closeGraceTimer.start();
    // A peer that closed first left its losses held: the socket says no more.
    if (reportHeldLosses() && self)
        startWantedSoon();
}

void Network::onCloseGrace()
{
    if (_socket->state() == QAbstractSocket::UnconnectedState)
        return;
    qDebug("mqtt: Connection not closed after %d ms, aborted", CloseGraceMs);
    QPointer<Network> self(this);
    _socket->abort();
    if (self)
        startWantedSoon();
}

void Network::sendFrame(Frame &frame)
{
    if (!isConnectedToHost())
        return;
    QDataStream stream(_socket->device());
    frame.writeTo(stream);
    watchBacklog();
}

// A big frame waits in the write buffer until it has left; what matters is
// whether anything leaves, judged after the bytes have had time to.
void Network::watchBacklog()
{
    if (_backlogTimer.isActive() || _socket->device()->bytesToWrite() <= MaxWriteBacklog)
        return;
    _writeProgress = false;
    _backlogTimer.start();
}

void Network::onBacklogCheck()
{
    if (!isConnectedToHost() || _socket->device()->bytesToWrite() <= MaxWriteBacklog)
        return;
    if (_writeProgress) {
        _writeProgress = false;
        _backlogTimer.start();
        return;
    }
    dropLink("mqtt: Broker does not read what is sent to it, connection dropped");
}

// A connection whose end was asked for, or that the socket reported
// lost, takes no more frames.
bool Network::isConnectedToHost() const
{
    return _link == Link::Open && _socket->state() == QAbstractSocket::ConnectedState;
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
    onSocketLoss({true, QAbstractSocket::UnknownSocketError});
}

void Network::onSocketError(QAbstractSocket::SocketError socketError)
{
    onSocketLoss({false, socketError});
}

// Frames that arrived before the peer closed are still delivered; their
// loss is told after them. Only a close asked for on this side discards
// input, and then the loss is told at once.
void Network::onSocketLoss(const Loss &loss)
{
    if (_link == Link::Open)
        _link = Link::Lost;
    _writeWaiters.clear();
    if (_link != Link::Closing && hasInput()) {
        _heldLosses.append(loss);
        scheduleRead();
        return;
    }
    reportLoss(loss);
}

// False when a receiver destroyed this network.
bool Network::reportLoss(const Loss &loss)
{
    QPointer<Network> self(this);
    ++_socketHandlerDepth;
    if (loss.disconnected)
        emit disconnected();
    else
        emit error(loss.error);
    if (!self)
        return false;
    --_socketHandlerDepth;
    if (loss.disconnected)
        _closeGraceTimer.stop();
    if (_autoReconnect && !_connectWanted)
        _autoReconnectTimer->start();
    startWantedSoon();
    return true;
}

bool Network::reportHeldLosses()
{
    while (!_heldLosses.isEmpty()) {
        if (!reportLoss(_heldLosses.takeFirst()))
            return false;
    }
    return true;
}

bool Network::hasInput() const
{
    return pendingInput() > 0 || _socket->device()->bytesAvailable() > 0;
}

// The one place the receive state starts afresh: a new connection, a close,
// a stream that cannot be trusted.
void Network::resetInput()
{
    _readState = ReadHeader;
    _header = 0;
    _length = 0;
    _shift = 0;
    _buffer = QByteArray();
    _input = QByteArray();
    _inputPos = 0;
    _skipTotal = 0;
    _skipNoted = false;
    _skipDone = false;
    _skipped = SkippedPublish{0, QString(), 0, 0, false};
}

// What arrives after the end of a connection was asked for belongs to no one.
void Network::discardInput()
{
    resetInput();
    QIODevice *device = _socket->device();
    while (device->bytesAvailable() > 0 && !device->read(ReadChunk).isEmpty()) { }
}

// A bounded number of frames per call; what remains is taken on the next
// turn of the event loop, and until then waits in the socket, whose bounded
// buffer lets TCP hold the sender back. Every step that can reach a
// receiver (a frame, a dropped link and the close it causes) is followed by
// the check that the receiver left this network alive.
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
        if (_link == Link::Closing) {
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
            if (_activityHandler) {
                _activityHandler();
                if (!self)
                    return;
            }
        }
        const bool complete = takeInput();
        if (!self)
            return;
        if (_skipDone) {
            _skipDone = false;
            ++frames;
            if (_skippedHandler) {
                const SkippedPublish skipped = _skipped;
                _skipped = SkippedPublish{0, QString(), 0, 0, false};
                _skippedHandler(skipped);
                if (!self)
                    return;
            }
            continue;
        }
        if (!complete)
            continue;
        ++frames;
        const Frame frame(_header, _buffer);
        emit received(frame);
        if (!self)
            return;
    }
    --_socketHandlerDepth;
    if (_link == Link::Closing)
        return;
    if (hasInput())
        scheduleRead();
    else
        reportHeldLosses();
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
// buffer from it. After a dropped link this network may be gone: the caller
// checks before anything else.
bool Network::takeInput()
{
    const char *const begin = _input.constData();
    const char *next = begin + _inputPos;
    const char *const end = begin + _input.size();
    bool complete = false;

    while (next < end && !complete && !_skipDone && _link != Link::Closing) {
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
            } else if (_maxIncomingPacketSize > 0 && _length > _maxIncomingPacketSize) {
                _readState = SkipPayload;
                _skipTotal = _length;
                _skipNoted = false;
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
        case SkipPayload:
            skipPayload(next, end);
            break;
        }
    }
    _inputPos = int(next - begin);
    return complete;
}

// Only a PUBLISH's topic and packet identifier are kept of a packet over
// the limit: they name it in the log and let it be acknowledged.
void Network::skipPayload(const char *&next, const char *end)
{
    const int count = int(qMin<qint64>(end - next, _length));
    const bool publish = (_header & 0xF0) == 0x30;
    int used = 0;
    while (publish && used < count && _buffer.size() < skipWanted()) {
        const int take = qMin(count - used, skipWanted() - _buffer.size());
        _buffer.append(next + used, take);
        used += take;
    }
    next += count;
    _length -= count;
    const bool topicKnown = _buffer.size() >= 2 && _buffer.size() >= 2 + topicLength(_buffer);
    if (!publish || topicKnown || _length <= 0)
        noteSkipped();
    if (_length <= 0) {
        _readState = ReadHeader;
        _skipNoted = false;
        if (publish)
            finishSkip();
        _buffer = QByteArray();
    }
}

// The bytes of a skipped PUBLISH kept: the topic's length, the topic and,
// under QoS 1 and 2, the packet identifier.
int Network::skipWanted() const
{
    if (_buffer.size() < 2)
        return 2;
    const int idBytes = (_header & 0x06) ? 2 : 0;
    return 2 + topicLength(_buffer) + idBytes;
}

void Network::finishSkip()
{
    const bool complete = _buffer.size() >= 2 && _buffer.size() >= skipWanted();
    const int topicBytes = _buffer.size() >= 2 ? topicLength(_buffer) : 0;
    _skipped.header = _header;
    _skipped.complete = complete;
    _skipped.topic = complete ? QString::fromUtf8(_buffer.constData() + 2, topicBytes) : QString();
    _skipped.id = complete && (_header & 0x06)
        ? quint16((quint8(_buffer.at(2 + topicBytes)) << 8) | quint8(_buffer.at(3 + topicBytes)))
        : 0;
    _skipped.payloadBytes = complete ? qint64(_skipTotal) - _buffer.size() : 0;
    _skipDone = true;
}

void Network::noteSkipped()
{
    if (_skipNoted)
        return;
    _skipNoted = true;
    const bool publish = (_header & 0xF0) == 0x30;
    if (publish && _buffer.size() >= 2) {
        const int topicBytes = qMin(_buffer.size() - 2, topicLength(_buffer));
        const QString topic = QString::fromUtf8(_buffer.constData() + 2, topicBytes);
        qDebug().noquote() << QStringLiteral("mqtt: Incoming PUBLISH of %1 bytes over the limit "
                                             "of %2 bytes on topic \"%3\", skipped")
                                  .arg(_skipTotal)
                                  .arg(_maxIncomingPacketSize)
                                  .arg(topic.left(MaxLoggedTopic));
    } else {
        qDebug("mqtt: Incoming packet of type %d and %d bytes over the limit of %d bytes, skipped",
               _header >> 4, _skipTotal, _maxIncomingPacketSize);
    }
}

// The stream cannot be trusted any further (a fifth length octet) or the
// peer does not read (the write backlog): the partial packet is dropped and
// the link closed; the normal disconnection path (and automatic
// reconnection) takes over from there. This network may be gone after it.
void Network::dropLink(const char *reason)
{
    qCritical("%s", reason);
    closeLink(true);
}

} // namespace Mqtt
