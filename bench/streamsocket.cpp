/*
 * Plays a connected socket from memory: push() hands a block of bytes to the device and signals
 * it, and readers copy it out through readData(). The socket around the device reports itself
 * connected from the start and ignores connect and disconnect calls.
 */
#include "streamsocket.h"

#include <cstring>

StreamDevice::StreamDevice(QObject *parent)
    : QIODevice(parent)
{
    // Unbuffered: every read copies straight from the pushed bytes, once, as
    // QTcpSocket::read copies once out of its receive buffer.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

// Keeps the pointer, not a copy: the caller's bytes must stay valid until they are read, and a new
// push drops whatever was left unread.
void StreamDevice::push(const char *data, qint64 size)
{
    _data = data;
    _size = size;
    emit readyRead();
}

qint64 StreamDevice::bytesAvailable() const
{
    return _size + QIODevice::bytesAvailable();
}

qint64 StreamDevice::readData(char *data, qint64 maxSize)
{
    const qint64 n = qMin(maxSize, _size);
    if (n > 0) {
        std::memcpy(data, _data, size_t(n));
        _data += n;
        _size -= n;
    }
    return n;
}

qint64 StreamDevice::writeData(const char *data, qint64 size)
{
    Q_UNUSED(data)
    Q_UNUSED(size)
    return -1;
}

StreamSocket::StreamSocket(QObject *parent)
    : Mqtt::SocketInterface(parent)
{
}

QIODevice *StreamSocket::device() const
{
    return &_device;
}

void StreamSocket::connectToHost(const QString &hostName, quint16 port)
{
    Q_UNUSED(hostName)
    Q_UNUSED(port)
}

void StreamSocket::connectToHost(const QHostAddress &host, quint16 port)
{
    Q_UNUSED(host)
    Q_UNUSED(port)
}

void StreamSocket::disconnectFromHost()
{
}

QAbstractSocket::SocketState StreamSocket::state() const
{
    return QAbstractSocket::ConnectedState;
}

QAbstractSocket::SocketError StreamSocket::error() const
{
    return QAbstractSocket::UnknownSocketError;
}
