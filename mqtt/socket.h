#ifndef MQTT_SOCKET_H
#define MQTT_SOCKET_H

#include "mqtt/socketinterface.h"

QT_BEGIN_NAMESPACE
class QTcpSocket;
QT_END_NAMESPACE

namespace Mqtt {

// The TCP transport: forwards to a QTcpSocket it owns.
class Socket : public SocketInterface
{
    Q_OBJECT
public:
    explicit Socket(QObject *parent = nullptr);
    ~Socket() override;

    QIODevice *device() const override;
    void connectToHost(const QString &hostName, quint16 port) override;
    void connectToHost(const QHostAddress &host, quint16 port) override;
    void disconnectFromHost() override;
    void abort() override;
    QAbstractSocket::SocketState state() const override;
    QAbstractSocket::SocketError error() const override;
    // What the socket buffers of incoming bytes: beyond it TCP holds the
    // sender back instead of the client holding megabytes.
    static constexpr qint64 ReadBufferSize = 256 * 1024;
    // What the system may hold of outgoing bytes: bytes that have left the
    // client's own buffer are then soon with the peer, so a packet counted
    // as written (a PINGREQ whose answer is due) and the write backlog's
    // progress mean what they say. Without it the system grows its buffer
    // to megabytes towards a peer that reads slowly.
    static constexpr int SendBufferSize = 128 * 1024;

    // Keeps the error signal visible beside the getter.
    using SocketInterface::error;

private:
    QTcpSocket *_socket;

    Q_DISABLE_COPY(Socket)
};

} // namespace Mqtt

#endif // MQTT_SOCKET_H
