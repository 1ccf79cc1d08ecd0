#ifndef BENCH_STREAMSOCKET_H
#define BENCH_STREAMSOCKET_H

#include "socketinterface.h"
#include "timerinterface.h"

#include <QByteArray>
#include <QIODevice>

// A read-only sequential device that hands out whatever was pushed into it,
// the way a TCP socket hands out what the kernel has received.
class StreamDevice : public QIODevice
{
    Q_OBJECT
public:
    explicit StreamDevice(QObject *parent = nullptr);

    // Makes bytes available and announces them with readyRead.
    void push(const char *data, qint64 size);

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    const char *_data = nullptr;
    qint64 _size = 0;
};

// The socket adapter the network layer reads from in the benchmarks: always
// connected, never writes anything anywhere.
class StreamSocket : public Mqtt::SocketInterface
{
    Q_OBJECT
public:
    explicit StreamSocket(QObject *parent = nullptr);

    StreamDevice *stream() { return &_device; }

    QIODevice *device() const override;
    void connectToHost(const QString &hostName, quint16 port) override;
    void connectToHost(const QHostAddress &host, quint16 port) override;
    void disconnectFromHost() override;
    QAbstractSocket::SocketState state() const override;
    QAbstractSocket::SocketError error() const override;

private:
    mutable StreamDevice _device;
};

// A reconnection timer that never fires.
class IdleTimer : public Mqtt::TimerInterface
{
    Q_OBJECT
public:
    explicit IdleTimer(QObject *parent = nullptr) : Mqtt::TimerInterface(parent) {}

    bool isSingleShot() const override { return _singleShot; }
    void setSingleShot(bool singleShot) override { _singleShot = singleShot; }
    int interval() const override { return _interval; }
    void setInterval(int msec) override { _interval = msec; }
    void start() override {}
    void stop() override {}

private:
    bool _singleShot = true;
    int _interval = 0;
};

#endif // BENCH_STREAMSOCKET_H
