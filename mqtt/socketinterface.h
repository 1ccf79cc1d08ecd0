#ifndef MQTT_SOCKETINTERFACE_H
#define MQTT_SOCKETINTERFACE_H

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>

QT_BEGIN_NAMESPACE
class QIODevice;
QT_END_NAMESPACE

namespace Mqtt {

// The transport under the network layer: a byte device plus connection
// control. The SSL operations are inert unless a transport overrides them.
class SocketInterface : public QObject
{
    Q_OBJECT
public:
    explicit SocketInterface(QObject *parent = nullptr)
        : QObject(parent)
    {
    }
    ~SocketInterface() override = default;

    virtual QIODevice *device() const = 0;
    virtual void connectToHost(const QString &hostName, quint16 port) = 0;
    virtual void connectToHost(const QHostAddress &host, quint16 port) = 0;
    virtual void disconnectFromHost() = 0;
    // Closes at once, dropping whatever still waits to be written; a
    // transport without such a close just disconnects.
    virtual void abort() { disconnectFromHost(); }
    virtual QAbstractSocket::SocketState state() const = 0;
    virtual QAbstractSocket::SocketError error() const = 0;

    virtual void ignoreSslErrors() { }
    virtual void ignoreSslErrors(const QList<QSslError> &errors) { Q_UNUSED(errors) }
    virtual QSslConfiguration sslConfiguration() const { return QSslConfiguration(); }
    virtual void setSslConfiguration(const QSslConfiguration &configuration)
    {
        Q_UNUSED(configuration)
    }

signals:
    void connected();
    void disconnected();
    void error(QAbstractSocket::SocketError socketError);
    void sslErrors(const QList<QSslError> &errors);

private:
    Q_DISABLE_COPY(SocketInterface)
};

} // namespace Mqtt

#endif // MQTT_SOCKETINTERFACE_H
