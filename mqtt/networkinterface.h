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
    // True while a connection asked for waits for the old link to close (and
    // for what it delivered to be taken); it starts by itself after that.
    virtual bool connectionWanted() const { return false; }
    // Called whenever bytes arrive: a packet on its way is a sign of life
    // before it is complete.
    virtual void setActivityHandler(std::function<void()> handler) { Q_UNUSED(handler) }
    // Calls done once everything sent so far has left for the peer, at once
    // when nothing waits (or the network cannot tell); not at all when the
    // link ends first.
    virtual void whenWritten(std::function<void()> done) { done(); }
    // A PUBLISH read past (over the largest incoming packet): its header
    // byte, topic, packet identifier (0 under QoS 0) and payload size, once
    // its last byte has gone by; complete is false when the packet ended
    // before its topic and identifier did.
    struct SkippedPublish
    {
        quint8 header;
        QString topic;
        quint16 id;
        qint64 payloadBytes;
        bool complete;
    };
    virtual void setSkippedPublishHandler(std::function<void(const SkippedPublish &)> handler)
    {
        Q_UNUSED(handler)
    }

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
