/*
 * Plays an MQTT broker over TCP for one client at a time. Bytes taken in by readSome() collect in
 * _pending until completePacketLength() finds a whole packet; handlePacket() records and announces
 * it, then leaves the answer to handshake mode or to the next script step. The first mismatch or
 * malformed length sets _error, which stops the script while recording goes on. Signals and timers
 * drive the work, so it needs a running event loop after listen().
 */
#include "tests/harness/fakebroker.h"

#include <QHostAddress>

namespace TestSupport {

namespace {

// Length of the whole packet at the front of `bytes`, or 0 while incomplete.
// A fifth remaining-length octet is treated as the end of the stream.
int completePacketLength(const QByteArray &bytes, bool *malformed)
{
    *malformed = false;
    qint64 length = 0;
    int shift = 0;
    for (int i = 1; i < bytes.size(); ++i) {
        if (i > 4) {
            *malformed = true;
            return 0;
        }
        const quint8 b = quint8(bytes.at(i));
        // Each octet carries seven bits, lowest group first, and 0x80 says that another follows.
        // C1 02 gives 65 + 2 * 128 = 321; i is then 2, so the whole packet takes 2 + 1 + 321 = 324
        // bytes.
        length |= qint64(b & 0x7F) << shift;
        shift += 7;
        if (!(b & 0x80)) {
            const qint64 total = i + 1 + length;
            return total <= bytes.size() ? int(total) : 0;
        }
    }
    return 0;
}

} // namespace

FakeBroker::FakeBroker(QObject *parent)
    : QObject(parent)
{
    connect(&_server, &QTcpServer::newConnection, this, &FakeBroker::onNewConnection);
}

FakeBroker::~FakeBroker()
{
    // Aborting here runs the disconnected handler from onNewConnection() while the members it uses
    // still exist.
    if (_socket)
        _socket->abort();
}

bool FakeBroker::listen()
{
    return _server.listen(QHostAddress::LocalHost, 0);
}

quint16 FakeBroker::port() const
{
    return _server.serverPort();
}

void FakeBroker::expect(const QByteArray &packet, const QByteArray &answer, bool closeAfter)
{
    _steps.append(
        {packet, quint8(quint8(packet.isEmpty() ? 0 : packet.at(0)) & 0xF0), answer, closeAfter});
}

void FakeBroker::expectType(quint8 type, const QByteArray &answer, bool closeAfter)
{
    _steps.append({QByteArray(), quint8(type & 0xF0), answer, closeAfter});
}

void FakeBroker::answerHandshake(const QByteArray &connack, bool subscriptions)
{
    _connack = connack;
    _subacks = subscriptions;
}

bool FakeBroker::scriptDone() const
{
    // A step that failed has already left _steps, so an empty list alone does not mean success.
    return _steps.isEmpty() && _error.isEmpty();
}

QString FakeBroker::scriptError() const
{
    return _error;
}

QByteArray FakeBroker::received() const
{
    return _received;
}

QList<QByteArray> FakeBroker::packets() const
{
    return _packets;
}

void FakeBroker::clearReceived()
{
    _received.clear();
    _packets.clear();
}

void FakeBroker::send(const QByteArray &bytes)
{
    if (_socket)
        _socket->write(bytes);
}

void FakeBroker::sendSlowly(const QByteArray &bytes, int pieceBytes, int tickMs)
{
    _slowOut += bytes;
    _slowPiece = pieceBytes;
    // While the timer runs, a further call only queues its bytes and changes the piece size; the
    // earlier tick stays.
    if (!_slowOutTimer.isActive()) {
        connect(
            &_slowOutTimer, &QTimer::timeout, this,
            [this] {
                send(_slowOut.left(_slowPiece));
                _slowOut.remove(0, _slowPiece);
                if (_slowOut.isEmpty())
                    _slowOutTimer.stop();
            },
            Qt::UniqueConnection);
        _slowOutTimer.start(tickMs);
    }
}

void FakeBroker::throttleReading(int bytesPerTick, int tickMs)
{
    _readPerTick = bytesPerTick;
    // With Qt's default unlimited read buffer, the socket would keep taking in data between ticks
    // and the client would not be held back.
    if (_socket) {
        _socket->setReadBufferSize(bytesPerTick);
        _socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, bytesPerTick);
    }
    connect(
        &_readTimer, &QTimer::timeout, this, [this] { readSome(_readPerTick); },
        Qt::UniqueConnection);
    _readTimer.start(tickMs);
}

void FakeBroker::closeConnection()
{
    if (_socket)
        _socket->disconnectFromHost();
}

void FakeBroker::abortConnection()
{
    if (_socket)
        _socket->abort();
}

bool FakeBroker::isConnected() const
{
    return _socket && _socket->state() == QAbstractSocket::ConnectedState;
}

int FakeBroker::connectionCount() const
{
    return _connections;
}

QByteArray FakeBroker::fromHex(const char *hex)
{
    return QByteArray::fromHex(QByteArray(hex).replace(' ', QByteArray()));
}

QByteArray FakeBroker::publishPacket(const QString &topic, const QByteArray &payload, quint8 header,
                                     quint16 id)
{
    const QByteArray name = topic.toUtf8();
    QByteArray body;
    // The topic's length is counted in UTF-8 bytes, not characters, and written high byte first.
    body.append(char(name.size() >> 8)).append(char(name.size() & 0xFF)).append(name);
    if (header & 0x06)
        body.append(char(id >> 8)).append(char(id & 0xFF));
    body.append(payload);
    QByteArray packet(1, char(header));
    int length = body.size();
    // The reverse of completePacketLength(): for a body of 321 bytes, 321 % 128 = 65 becomes C1
    // with the 0x80 mark, and the remaining 2 ends the length.
    do {
        char octet = char(length % 128);
        length /= 128;
        if (length > 0)
            octet = char(octet | 0x80);
        packet.append(octet);
    } while (length > 0);
    return packet + body;
}

void FakeBroker::onNewConnection()
{
    while (QTcpSocket *next = _server.nextPendingConnection()) {
        if (_socket) {
            // Disconnected first, so that abort() does not emit clientDisconnected() for a
            // replaced client. That also cuts off the handler that deletes the socket, hence the
            // deleteLater() here.
            _socket->disconnect(this);
            _socket->abort();
            _socket->deleteLater();
        }
        _socket = next;
        // Half a packet from the old connection must not be joined to the first bytes of the new
        // one.
        _pending.clear();
        if (_readPerTick > 0)
            next->setReadBufferSize(_readPerTick);
        ++_connections;
        connect(next, &QTcpSocket::readyRead, this, &FakeBroker::onReadyRead);
        connect(next, &QTcpSocket::disconnected, this, [this, next] {
            if (_socket == next)
                emit clientDisconnected();
            next->deleteLater();
        });
        emit clientConnected();
    }
}

void FakeBroker::onReadyRead()
{
    // When reading is throttled, _readTimer does the reading and this signal is ignored.
    if (_readPerTick == 0)
        readSome(-1);
}

// Takes up to that many bytes (all there are with -1) and handles the
// packets they complete.
void FakeBroker::readSome(qint64 count)
{
    if (!_socket)
        return;
    const QByteArray bytes = count < 0 ? _socket->readAll() : _socket->read(count);
    if (bytes.isEmpty())
        return;
    _received += bytes;
    _pending += bytes;
    // One read may complete several packets or none; an unfinished rest stays in _pending for the
    // next read.
    for (;;) {
        bool malformed = false;
        const int length = completePacketLength(_pending, &malformed);
        if (malformed) {
            if (_error.isEmpty())
                _error = QStringLiteral("malformed remaining length from the client: %1")
                             .arg(QString::fromLatin1(_pending.toHex(' ')));
            _pending.clear();
            return;
        }
        if (length == 0)
            return;
        const QByteArray packet = _pending.left(length);
        _pending.remove(0, length);
        handlePacket(packet);
    }
}

void FakeBroker::handlePacket(const QByteArray &packet)
{
    _packets.append(packet);
    emit packetReceived(packet);
    // A packet answered here uses up no script step, so a script beside handshake mode must leave
    // out CONNECT, and SUBSCRIBE too when subscriptions are on.
    if (answeredByHandshake(packet))
        return;
    if (_steps.isEmpty() || !_error.isEmpty())
        return;
    const Step step = _steps.takeFirst();
    // Only the high nibble counts for a type step: a SUBSCRIBE starting with 0x82 matches type
    // 0x80.
    const bool matches = step.packet.isEmpty() ? (quint8(packet.at(0)) & 0xF0) == step.type
                                               : packet == step.packet;
    if (!matches) {
        _error = QStringLiteral("expected %1, got %2")
                     .arg(step.packet.isEmpty() ? QStringLiteral("a packet of type %1")
                                                      .arg(step.type, 2, 16, QLatin1Char('0'))
                                                : QString::fromLatin1(step.packet.toHex(' ')),
                          QString::fromLatin1(packet.toHex(' ')));
        return;
    }
    if (!step.answer.isEmpty())
        send(step.answer);
    // disconnectFromHost() first writes out what is pending, so the answer still reaches the
    // client.
    if (step.closeAfter)
        closeConnection();
}

bool FakeBroker::answeredByHandshake(const QByteArray &packet)
{
    if (_connack.isEmpty())
        return false;
    const quint8 type = quint8(packet.at(0)) & 0xF0;
    if (type == 0x10) {
        send(_connack);
        return true;
    }
    if (type != 0x80 || !_subacks)
        return false;
    // Header, remaining length, id, then topic filters each followed by its
    // QoS byte.
    int pos = 1;
    while (pos < packet.size() && (quint8(packet.at(pos)) & 0x80))
        ++pos;
    ++pos;
    if (packet.size() < pos + 2)
        return false;
    QByteArray suback = packet.mid(pos, 2);
    pos += 2;
    while (pos + 2 <= packet.size()) {
        // Jumps over the two length bytes and the filter to its QoS byte. In 82 08 00 01 00 03 61
        // 2F 62 01, pos goes from 4 to 9, and the reply is 90 03 00 01 01.
        pos += 2 + ((quint8(packet.at(pos)) << 8) | quint8(packet.at(pos + 1)));
        if (pos >= packet.size())
            break;
        suback.append(packet.at(pos++));
    }
    send(QByteArray(1, char(0x90)) + char(suback.size()) + suback);
    return true;
}

} // namespace TestSupport
