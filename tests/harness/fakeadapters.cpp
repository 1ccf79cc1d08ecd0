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

void FakeSocket::disconnectFromHost()
{
    ++disconnectCount;
}

void FakeSocket::abort()
{
    ++abortCount;
    disconnectFromHost();
}

void FakeTimer::fire()
{
    if (_singleShot)
        _active = false;
    emit timeout();
}

} // namespace TestSupport
