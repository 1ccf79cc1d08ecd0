/*
 * Wraps a QTcpSocket: calls go straight down to it, and its signals come back up as those of
 * SocketInterface. Connecting returns before the link is up; the outcome arrives later as
 * connected or error.
 */
#include "mqtt/socket.h"

#include <QTcpSocket>

namespace Mqtt {

Socket::Socket(QObject *parent)
    : SocketInterface(parent)
    , _socket(new QTcpSocket(this))
{
    _socket->setReadBufferSize(ReadBufferSize);
    // Set once the system's socket exists, before anyone hears of it.
    connect(_socket, &QTcpSocket::connected, this, [this] {
        // Direct connections run in the order they were made, so this comes before the forwarding
        // below; earlier there is no descriptor to take the option.
        _socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, SendBufferSize);
    });
    connect(_socket, &QTcpSocket::connected, this, &SocketInterface::connected);
    connect(_socket, &QTcpSocket::disconnected, this, &SocketInterface::disconnected);
#if QT_VERSION >= QT_VERSION_CHECK(5, 15, 0)
    connect(_socket, &QAbstractSocket::errorOccurred, this,
            QOverload<QAbstractSocket::SocketError>::of(&SocketInterface::error));
#else
    connect(_socket, QOverload<QAbstractSocket::SocketError>::of(&QAbstractSocket::error), this,
            QOverload<QAbstractSocket::SocketError>::of(&SocketInterface::error));
#endif
}

Socket::~Socket()
{
    // Done here, ahead of QObject's child cleanup, which then finds nothing left to delete.
    delete _socket;
    _socket = nullptr;
}

QIODevice *Socket::device() const
{
    return _socket;
}

void Socket::connectToHost(const QString &hostName, quint16 port)
{
    _socket->connectToHost(hostName, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void Socket::connectToHost(const QHostAddress &host, quint16 port)
{
    _socket->connectToHost(host, port, QIODevice::ReadWrite);
}

void Socket::disconnectFromHost()
{
    // Bytes still waiting are written before the close, whereas abort() discards them.
    _socket->disconnectFromHost();
}

void Socket::abort()
{
    _socket->abort();
}

QAbstractSocket::SocketState Socket::state() const
{
    return _socket->state();
}

QAbstractSocket::SocketError Socket::error() const
{
    return _socket->error();
}

} // namespace Mqtt
