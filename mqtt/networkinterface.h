#ifndef MQTT_NETWORKINTERFACE_H
#define MQTT_NETWORKINTERFACE_H

#include "mqtt/frame.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>

#include <functional>

namespace Mqtt {

// Turns a connection into a stream of frames and back; the client core sees
// the network only through this interface.
class NetworkInterface : public QObject
{
    Q_OBJECT
public:
    explicit NetworkInterface(QObject *parent = nullptr)
        : QObject(parent)
    {
    }
    ~NetworkInterface() override = default;

    virtual void sendFrame(Frame &frame) = 0;
    virtual bool isConnectedToHost() const = 0;
    virtual bool autoReconnect() const = 0;
    virtual void setAutoReconnect(bool autoReconnect) = 0;
    virtual int autoReconnectInterval() const = 0;
    virtual void setAutoReconnectInterval(int autoReconnectInterval) = 0;
    virtual QAbstractSocket::SocketState state() const = 0;
    virtual void ignoreSslErrors(const QList<QSslError> &errors) = 0;
    virtual QSslConfiguration sslConfiguration() const = 0;
    virtual void setSslConfiguration(const QSslConfiguration &configuration) = 0;
    // Largest remaining length of an incoming packet that is kept; longer
    // ones are read past. 0: no limit of the client's own. A network that
    // cannot bound its input keeps every packet.
    virtual void setMaxIncomingPacketSize(int bytes) { Q_UNUSED(bytes) }
    // Called at the start of every connection attempt the network makes, the
    // automatic ones included.
    virtual void setAttemptHandler(std::function<void()> handler) { Q_UNUSED(handler) }

public slots:
    virtual void connectToHost(const QHostAddress &host, quint16 port) = 0;
    virtual void connectToHost(const QString &hostName, quint16 port) = 0;
    virtual void disconnectFromHost() = 0;
    virtual void ignoreSslErrors() = 0;

signals:
    void connected();
    void disconnected();
    void received(const Mqtt::Frame &frame);
    void error(QAbstractSocket::SocketError error);
    void sslErrors(const QList<QSslError> &errors);

private:
    Q_DISABLE_COPY(NetworkInterface)
};

} // namespace Mqtt

#endif // MQTT_NETWORKINTERFACE_H
