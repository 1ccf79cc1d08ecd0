#include "tests/harness/fakeadapters.h"

#include <cstring>

namespace TestSupport {

FeedDevice::FeedDevice(QObject *parent)
    : QIODevice(parent)
{
    open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

void FeedDevice::feed(const QByteArray &bytes)
{
    _pending.append(bytes);
    emit readyRead();
}

qint64 FeedDevice::bytesAvailable() const
{
    return _pending.size() + QIODevice::bytesAvailable();
}

qint64 FeedDevice::readData(char *data, qint64 maxSize)
{
    const int count = int(qMin<qint64>(maxSize, _pending.size()));
    if (count <= 0)
        return 0;
    std::memcpy(data, _pending.constData(), size_t(count));
    _pending.remove(0, count);
    return count;
}

qint64 FeedDevice::writeData(const char *data, qint64 size)
{
    _written.append(data, int(size));
    return size;
}

FakeSocket::FakeSocket(QObject *parent)
    : Mqtt::SocketInterface(parent)
    , _device(new FeedDevice(this))
{
}

void FakeSocket::connectToHost(const QString &hostName, quint16 port)
{
    ++connectCount;
    lastHostName = hostName;
    lastHost = QHostAddress();
    lastPort = port;
}

void FakeSocket::connectToHost(const QHostAddress &host, quint16 port)
{
    ++connectCount;
    lastHostName.clear();
    lastHost = host;
    lastPort = port;
}

// As a socket closes: at once when nothing waits to be written, else (with
// lingerOnClose) only once it has been, which a peer that reads nothing
// never lets happen. The close is reported only with reportCloseAtOnce;
// otherwise the test emits it.
void FakeSocket::disconnectFromHost()
{
    ++disconnectCount;
    if (_state == QAbstractSocket::UnconnectedState)
        return;
    _state = lingerOnClose ? QAbstractSocket::ClosingState : QAbstractSocket::UnconnectedState;
    if (reportCloseAtOnce && _state == QAbstractSocket::UnconnectedState)
        emit disconnected();
}

// Drops what waits to be written and reports the close at once, as
// QAbstractSocket::abort does.
void FakeSocket::abort()
{
    ++abortCount;
    if (_state == QAbstractSocket::UnconnectedState)
        return;
    _state = QAbstractSocket::UnconnectedState;
    emit disconnected();
}

void FakeTimer::fire()
{
    if (_singleShot)
        _active = false;
    emit timeout();
}

} // namespace TestSupport
