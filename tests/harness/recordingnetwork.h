#ifndef TESTS_HARNESS_RECORDINGNETWORK_H
#define TESTS_HARNESS_RECORDINGNETWORK_H

#include "mqtt/frame.h"
#include "mqtt/networkinterface.h"

#include <QByteArray>
#include <QList>
#include <QMetaMethod>

namespace TestSupport {

// A network the test drives by emitting its signals; it keeps every frame the
// core hands it as header byte followed by the variable part.
class RecordingNetwork : public Mqtt::NetworkInterface
{
public:
    // Like the real network, frames are lost while the socket is not connected.
    void sendFrame(Mqtt::Frame &frame) override
    {
        if (online)
            sent.append(char(frame.header()) + frame.data());
    }
    bool isConnectedToHost() const override { return online; }
    bool autoReconnect() const override { return false; }
    void setAutoReconnect(bool) override { }
    int autoReconnectInterval() const override { return 0; }
    void setAutoReconnectInterval(int) override { }
    QAbstractSocket::SocketState state() const override
    {
        return online ? QAbstractSocket::ConnectedState : QAbstractSocket::UnconnectedState;
    }
    void ignoreSslErrors(const QList<QSslError> &) override { }
    QSslConfiguration sslConfiguration() const override { return QSslConfiguration(); }
    void setSslConfiguration(const QSslConfiguration &) override { }
    void connectToHost(const QHostAddress &, quint16) override { }
    void connectToHost(const QString &, quint16) override { }
    void disconnectFromHost() override { }
    void ignoreSslErrors() override { }

    bool isConnected(const QMetaMethod &signal) const { return isSignalConnected(signal); }

    QList<QByteArray> sent;
    bool online = true;
};

} // namespace TestSupport

#endif // TESTS_HARNESS_RECORDINGNETWORK_H
