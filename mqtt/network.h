#ifndef MQTT_NETWORK_H
#define MQTT_NETWORK_H

#include "mqtt/networkinterface.h"

#include <QByteArray>
#include <QtGlobal>

namespace Mqtt {

class SocketInterface;
class TimerInterface;

// Assembles frames from the socket's bytes, writes frames to it and
// reconnects on a single-shot timer when asked to.
class Network : public NetworkInterface
{
    Q_OBJECT
public:
    explicit Network(QObject *parent = nullptr);
    // Takes ownership of both adapters.
    Network(SocketInterface *socket, TimerInterface *timer, QObject *parent = nullptr);
    ~Network() override;

    void sendFrame(Frame &frame) override;
    bool isConnectedToHost() const override;
    bool autoReconnect() const override;
    void setAutoReconnect(bool autoReconnect) override;
    int autoReconnectInterval() const override;
    void setAutoReconnectInterval(int autoReconnectInterval) override;
    QAbstractSocket::SocketState state() const override;
    void ignoreSslErrors(const QList<QSslError> &errors) override;
    QSslConfiguration sslConfiguration() const override;
    void setSslConfiguration(const QSslConfiguration &configuration) override;

    // Memory held for the packet being received; shows that it follows the
    // bytes that arrived, not the length a peer announced.
    int receiveBufferCapacity() const { return _buffer.capacity(); }

    // Bytes taken from the socket but not yet turned into frames.
    int pendingInput() const { return _input.size() - _inputPos; }

    // Up front, a packet's buffer reserves at most this much of its length.
    static constexpr int MaxReserve = 64 * 1024;
    // Frames delivered per turn of the event loop, and the time after which
    // a turn delivers no further frame; the rest wait for the next turn, so
    // timers and writes run between them during a flood. A receiver that
    // takes long (a ticket to print) thus gets one frame per turn.
    static constexpr int MaxFramesPerTurn = 16;
    static constexpr int MaxTurnMs = 10;
    // Bytes taken from the socket at a time.
    static constexpr int ReadChunk = 64 * 1024;
    // More than this waiting to be written: the peer is not reading.
    static constexpr qint64 MaxWriteBacklog = 1024 * 1024;

public slots:
    void connectToHost(const QHostAddress &host, quint16 port) override;
    void connectToHost(const QString &hostName, quint16 port) override;
    void disconnectFromHost() override;
    void ignoreSslErrors() override;

protected slots:
    void onSocketError(QAbstractSocket::SocketError socketError);
    void onSocketReadReady();
    void onDisconnected();
    void connectToHost();

private:
    enum ReadState { ReadHeader = 0, ReadLength = 1, ReadPayload = 2 };

    void initialize();
    void connectStored();
    bool takeInput();
    void discardInput();
    void scheduleRead();
    void closeLink();
    void dropLink(const char *reason);

    quint16 _port = 1883;
    QHostAddress _host;
    QString _hostName;
    bool _autoReconnect = false;
    int _autoReconnectInterval = 5000;
    SocketInterface *_socket;
    TimerInterface *_autoReconnectTimer;
    ReadState _readState = ReadHeader;
    quint8 _header = 0;
    int _length = 0;
    int _shift = 0;
    QByteArray _buffer;
    // What was read from the socket and is still being walked.
    QByteArray _input;
    int _inputPos = 0;
    // A disconnection was asked for (or the link dropped): nothing more is
    // read or written on this connection.
    bool _closing = false;
    bool _readQueued = false;
    // Inside a handler of one of the socket's own signals, which must not
    // destroy the socket under it.
    int _socketHandlerDepth = 0;

    Q_DISABLE_COPY(Network)
};

} // namespace Mqtt

#endif // MQTT_NETWORK_H
