// Bytes from a broker into a connected client: the network layer's receive
// state machine and the client core's dispatch, over a fake socket.
//
// Every input runs twice, once in a single read and once a byte per read.
// The frames, the client's signals and what it sends back must be the same
// both ways, and the receive buffer must follow the bytes that arrived, never
// the length a peer announced. Once the client has asked to close the
// connection nothing more is delivered, and no acknowledgement it sends
// carries packet identifier 0.

#include "tests/fuzz/fuzzcheck.h"

#include "mqtt/client.h"
#include "mqtt/frame.h"
#include "mqtt/message.h"
#include "mqtt/network.h"
#include "tests/harness/exposedclient.h"
#include "tests/harness/fakeadapters.h"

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
    bool closeAsked = false;

    void disconnectFromHost() override
    {
        closeAsked = true;
        FakeSocket::disconnectFromHost();
        if (state() == QAbstractSocket::UnconnectedState)
            return;
        setState(QAbstractSocket::UnconnectedState);
        emit disconnected();
    }
};

struct Trace
{
    QList<QByteArray> frames; // header byte + variable part, as emitted
    QStringList events; // the client's signals, in order
    QByteArray written; // everything the client sent after the set-up
    int largestCapacity = 0;
};

// Splits what the client wrote into packets: header, remaining length and
// variable part, as the frame writer produces them.
QList<QByteArray> packetsOf(const QByteArray &bytes)
{
    QList<QByteArray> packets;
    int pos = 0;
    while (pos < bytes.size()) {
        int length = 0;
        int shift = 0;
        int next = pos + 1;
        while (next < bytes.size()) {
            const quint8 octet = quint8(bytes.at(next++));
            length |= (octet & 0x7F) << shift;
            shift += 7;
            if (!(octet & 0x80))
                break;
        }
        FUZZ_CHECK(next + length <= bytes.size());
        packets.append(bytes.mid(pos, next - pos + length));
        pos = next + length;
    }
    return packets;
}

// PUBACK, PUBREC, PUBREL and PUBCOMP always name a real packet identifier.
void checkAcknowledgements(const QByteArray &written)
{
    for (const QByteArray &packet : packetsOf(written)) {
        const quint8 type = quint8(packet.at(0)) & 0xF0;
        if (type >= 0x40 && type <= 0x70) {
            FUZZ_CHECK(packet.size() == 4);
            FUZZ_CHECK(packet.at(2) != 0 || packet.at(3) != 0);
        }
    }
}

// Runs the network's deferred reads until everything that arrived is taken.
void drain(Mqtt::Network *network, TestSupport::FakeSocket *socket)
{
    const auto left = [network, socket] {
        return network->pendingInput() > 0 || socket->device()->bytesAvailable() > 0;
    };
    for (int turn = 0; turn < (1 << 20) && left(); ++turn)
        QCoreApplication::sendPostedEvents(network, QEvent::MetaCall);
    FUZZ_CHECK(!left());
}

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
    Trace trace;
    // Wired before the client, so that it sees each frame before the client
    // acts on it.
    QObject::connect(network, &Mqtt::NetworkInterface::received, [&](const Mqtt::Frame &frame) {
        FUZZ_CHECK(!socket->closeAsked);
        trace.largestCapacity = qMax(trace.largestCapacity, network->receiveBufferCapacity());
        trace.frames.append(char(frame.header()) + frame.data());
    });
    client.clientInit(network, QHostAddress(QHostAddress::LocalHost), 1883);
    client.setClientId(QStringLiteral("fuzz"));
    client.setUsername(QStringLiteral("user"));
    client.setPassword("secret");
    client.setKeepAlive(60);
    client.setAutoReconnect(true);

    // Nothing reaches the client after it asked for the end of the link.
    const auto note = [&trace, socket](const QString &event) {
        FUZZ_CHECK(!socket->closeAsked);
        trace.events.append(event);
    };
    QObject::connect(&client, &Mqtt::Client::connected, [&] { note(QStringLiteral("connected")); });
    QObject::connect(&client, &Mqtt::Client::disconnected,
                     [&] { trace.events.append(QStringLiteral("disconnected")); });
    // The ping timeout at the end may come after a close.
    QObject::connect(&client, &Mqtt::Client::error, [&](Mqtt::ClientError error) {
        trace.events.append(QStringLiteral("error %1").arg(int(error)));
    });
    QObject::connect(&client, &Mqtt::Client::subscribed, [&](const QString &topic, quint8 qos) {
        note(QStringLiteral("subscribed %1 %2").arg(topic).arg(qos));
    });
    QObject::connect(&client, &Mqtt::Client::unsubscribed,
                     [&](const QString &topic) { note(QStringLiteral("unsubscribed ") + topic); });
    QObject::connect(&client, &Mqtt::Client::published,
                     [&](const Mqtt::Message &message, quint16 id) {
                         note(QStringLiteral("published %1 ").arg(id) + describe(message));
                     });
    QObject::connect(&client, &Mqtt::Client::received, [&](const Mqtt::Message &message) {
        note(QStringLiteral("received ") + describe(message));
        // A user who ends the connection from within a delivery.
        if (message.topic() == QLatin1String("fuzz/bye"))
            client.disconnectFromHost();
    });
    QObject::connect(&client, &Mqtt::Client::pingresp, [&] { note(QStringLiteral("pingresp")); });

    // Connected, with a subscription, an unsubscription and a QoS 1 and a
    // QoS 2 publication waiting for their answers (identifiers 1 to 4).
    client.connectToHost();
    emit socket->connected();
    socket->feedDevice()->feed(QByteArray::fromHex("20020000"));
    drain(network, socket);
    client.subscribe(QStringLiteral("fuzz/in"), 1);
    client.unsubscribe(QStringLiteral("fuzz/old"));
    client.publish(Mqtt::Message(0, QStringLiteral("fuzz/out"), "one", 1));
    client.publish(Mqtt::Message(0, QStringLiteral("fuzz/out"), "two", 2));
    FUZZ_CHECK(client.connectionState() == Mqtt::STATE_CONNECTED);
    socket->feedDevice()->clearWritten();

    // Everything is fed, also after a close: the client must ignore it.
    for (int pos = 0; pos < bytes.size(); pos += chunk) {
        socket->feedDevice()->feed(bytes.mid(pos, chunk));
        drain(network, socket);
    }

    // The keep-alive falls due and the answer does not come.
    client.onTimerPingReq();
    client.onPingTimeout();
    trace.written = socket->feedDevice()->written();
    checkAcknowledgements(trace.written);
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
