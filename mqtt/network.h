#ifndef MQTT_NETWORK_H
#define MQTT_NETWORK_H

#include "mqtt/networkinterface.h"

#include <QByteArray>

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

    // Up front, a packet's buffer reserves at most this much of its length.
    static constexpr int MaxReserve = 64 * 1024;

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
    enum ReadState {
        ReadHeader = 0,
        ReadLength = 1,
        ReadPayload = 2
    };

    void initialize();
    void emitFrame();
    void dropMalformedPacket();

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

    Q_DISABLE_COPY(Network)
};

} // namespace Mqtt

#endif // MQTT_NETWORK_H
