#ifndef TESTS_HARNESS_FAKEADAPTERS_H
#define TESTS_HARNESS_FAKEADAPTERS_H

#include "mqtt/socketinterface.h"
#include "mqtt/timerinterface.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>

namespace TestSupport {

// A sequential device that hands out what the test feeds it and keeps what
// is written to it; feed() emits readyRead at once, as a socket would.
class FeedDevice : public QIODevice
{
    Q_OBJECT
public:
    explicit FeedDevice(QObject *parent = nullptr);

    void feed(const QByteArray &bytes);
    QByteArray written() const { return _written; }
    void clearWritten() { _written.clear(); }
    // A peer that stops reading: from here on what is written stays in
    // bytesToWrite(), as in a socket's write buffer.
    void stallWrites() { _stalledAt = _written.size(); }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override
    {
        return _stalledAt < 0 ? 0 : _written.size() - _stalledAt;
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    QByteArray _pending;
    QByteArray _written;
    int _stalledAt = -1;
};

// A socket adapter whose state the test sets and whose calls it records.
class FakeSocket : public Mqtt::SocketInterface
{
    Q_OBJECT
public:
    explicit FakeSocket(QObject *parent = nullptr);

    QIODevice *device() const override { return _device; }
    FeedDevice *feedDevice() const { return _device; }
    void connectToHost(const QString &hostName, quint16 port) override;
    void connectToHost(const QHostAddress &host, quint16 port) override;
    void disconnectFromHost() override;
    void abort() override;
    QAbstractSocket::SocketState state() const override { return _state; }
    QAbstractSocket::SocketError error() const override
    {
        return QAbstractSocket::UnknownSocketError;
    }
    using Mqtt::SocketInterface::error;

    void setState(QAbstractSocket::SocketState state) { _state = state; }

    // disconnectFromHost leaves the socket in ClosingState, as behind bytes
    // the peer does not read.
    bool lingerOnClose = false;
    // disconnectFromHost reports the close at once (disconnected() from
    // within the call), as a socket with nothing left to write does.
    bool reportCloseAtOnce = false;
    int connectCount = 0;
    int disconnectCount = 0;
    int abortCount = 0;
    QString lastHostName;
    QHostAddress lastHost;
    quint16 lastPort = 0;

private:
    FeedDevice *_device;
    QAbstractSocket::SocketState _state = QAbstractSocket::ConnectedState;
};

// A timer adapter that only fires when the test says so.
class FakeTimer : public Mqtt::TimerInterface
{
    Q_OBJECT
public:
    explicit FakeTimer(QObject *parent = nullptr)
        : Mqtt::TimerInterface(parent)
    {
    }

    bool isSingleShot() const override { return _singleShot; }
    void setSingleShot(bool singleShot) override { _singleShot = singleShot; }
    int interval() const override { return _interval; }
    void setInterval(int msec) override { _interval = msec; }
    void start() override
    {
        ++startCount;
        _active = true;
    }
    void stop() override { _active = false; }

    bool isActive() const { return _active; }
    void fire();

    int startCount = 0;

private:
    bool _singleShot = false;
    bool _active = false;
    int _interval = 0;
};

} // namespace TestSupport

#endif // TESTS_HARNESS_FAKEADAPTERS_H
