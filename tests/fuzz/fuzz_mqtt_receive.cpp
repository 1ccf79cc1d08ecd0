// Bytes from a broker into a connected client: the network layer's receive
// state machine and the client core's dispatch, over a fake socket.
//
// Every input runs twice, once in a single read and once a byte per read.
// The frames, the client's signals and what it sends back must be the same
// both ways, and the receive buffer must follow the bytes that arrived, never
// the length a peer announced.

#include "tests/fuzz/fuzzcheck.h"

#include "mqtt/client.h"
#include "tests/harness/exposedclient.h"
#include "tests/harness/fakeadapters.h"
#include "mqtt/frame.h"
#include "mqtt/message.h"
#include "mqtt/network.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QList>
#include <QStringList>

#include <cstddef>
#include <cstdint>

namespace {

// Closing reports the end of the connection as a real socket does, so the
// client's disconnection path runs in the middle of a read as well.
class ClosingSocket : public TestSupport::FakeSocket
{
public:
    void disconnectFromHost() override
    {
        FakeSocket::disconnectFromHost();
        if (state() == QAbstractSocket::UnconnectedState)
            return;
        setState(QAbstractSocket::UnconnectedState);
        emit disconnected();
    }
};

struct Trace
{
    QList<QByteArray> frames;  // header byte + variable part, as emitted
    QStringList events;        // the client's signals, in order
    QByteArray written;        // everything the client sent after the set-up
    int largestCapacity = 0;
};

QString describe(const Mqtt::Message &message)
{
    return QStringLiteral("%1 %2 %3%4 %5 %6")
        .arg(message.id())
        .arg(message.qos())
        .arg(message.retain() ? 'r' : '-')
        .arg(message.dup() ? 'd' : '-')
        .arg(message.topic(), QString::fromLatin1(message.payload().toHex()));
}

Trace run(const QByteArray &bytes, int chunk)
{
    auto *socket = new ClosingSocket;
    TestSupport::ExposedClient client;
    auto *network = new Mqtt::Network(socket, new TestSupport::FakeTimer, &client);
    client.clientInit(network, QHostAddress(QHostAddress::LocalHost), 1883);
    client.setClientId(QStringLiteral("fuzz"));
    client.setUsername(QStringLiteral("user"));
    client.setPassword("secret");
    client.setKeepAlive(60);
    client.setAutoReconnect(true);

    Trace trace;
    // After the link is gone, what is still in the current read differs by
    // how the bytes were split; only what happened while connected counts.
    const auto live = [socket] { return socket->state() == QAbstractSocket::ConnectedState; };
    const auto note = [&trace, live](const QString &event) {
        if (live())
            trace.events.append(event);
    };
    QObject::connect(network, &Mqtt::NetworkInterface::received, [&](const Mqtt::Frame &frame) {
        trace.largestCapacity = qMax(trace.largestCapacity, network->receiveBufferCapacity());
        if (live())
            trace.frames.append(char(frame.header()) + frame.data());
    });
    QObject::connect(&client, &Mqtt::Client::connected, [&] { note(QStringLiteral("connected")); });
    QObject::connect(&client, &Mqtt::Client::disconnected, [&] { trace.events.append(QStringLiteral("disconnected")); });
    QObject::connect(&client, &Mqtt::Client::error, [&](Mqtt::ClientError error) {
        note(QStringLiteral("error %1").arg(int(error)));
    });
    QObject::connect(&client, &Mqtt::Client::subscribed, [&](const QString &topic, quint8 qos) {
        note(QStringLiteral("subscribed %1 %2").arg(topic).arg(qos));
    });
    QObject::connect(&client, &Mqtt::Client::unsubscribed, [&](const QString &topic) {
        note(QStringLiteral("unsubscribed ") + topic);
    });
    QObject::connect(&client, &Mqtt::Client::published, [&](const Mqtt::Message &message, quint16 id) {
        note(QStringLiteral("published %1 ").arg(id) + describe(message));
    });
    QObject::connect(&client, &Mqtt::Client::received, [&](const Mqtt::Message &message) {
        note(QStringLiteral("received ") + describe(message));
    });
    QObject::connect(&client, &Mqtt::Client::pingresp, [&] { note(QStringLiteral("pingresp")); });

    // Connected, with a subscription, an unsubscription and a QoS 1 and a
    // QoS 2 publication waiting for their answers (identifiers 1 to 4).
    client.connectToHost();
    emit socket->connected();
    socket->feedDevice()->feed(QByteArray::fromHex("20020000"));
    client.subscribe(QStringLiteral("fuzz/in"), 1);
    client.unsubscribe(QStringLiteral("fuzz/old"));
    client.publish(Mqtt::Message(0, QStringLiteral("fuzz/out"), "one", 1));
    client.publish(Mqtt::Message(0, QStringLiteral("fuzz/out"), "two", 2));
    FUZZ_CHECK(client.connectionState() == Mqtt::STATE_CONNECTED);
    socket->feedDevice()->clearWritten();

    for (int pos = 0; pos < bytes.size() && live(); pos += chunk)
        socket->feedDevice()->feed(bytes.mid(pos, chunk));

    // The keep-alive falls due and the answer does not come.
    client.onTimerPingReq();
    client.onPingTimeout();
    trace.written = socket->feedDevice()->written();
    trace.largestCapacity = qMax(trace.largestCapacity, network->receiveBufferCapacity());
    return trace;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // The client core's timers need an event dispatcher on this thread.
    new QCoreApplication(*argc, *argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const Trace whole = run(bytes, qMax(1, bytes.size()));
    const Trace byByte = run(bytes, 1);

    FUZZ_CHECK(whole.frames == byByte.frames);
    FUZZ_CHECK(whole.events == byByte.events);
    FUZZ_CHECK(whole.written == byByte.written);
    // The buffer may grow with what arrived (QByteArray doubles), plus the
    // bounded up-front reservation; a peer's claim alone never sizes it.
    const int bound = Mqtt::Network::MaxReserve + 2 * bytes.size() + 64;
    FUZZ_CHECK(whole.largestCapacity <= bound);
    FUZZ_CHECK(byByte.largestCapacity <= bound);

    QCoreApplication::sendPostedEvents();
    return 0;
}
