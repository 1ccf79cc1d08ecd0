// Bytes from a broker into a connected client: the network layer's receive
// state machine and the client core's dispatch, over a fake socket.
//
// Every input runs twice, once in a single read and once a byte per read.
// The frames, the client's signals and what it sends back must be the same
// both ways, and the receive buffer must follow the bytes that arrived, never
// the length a peer announced. Once the client has asked to close the
// connection nothing more is delivered, and no acknowledgement it sends
// carries packet identifier 0.
//
// A PUBLISH over the largest incoming packet is told to the skipped-publish
// handler at the same point both ways, and acknowledged as its QoS asks.
//
// The input's last byte also chooses what the client's user does from its
// signals: nothing, delete the client or initialise it again, on
// `disconnected` or on `error` (and always on a message on "fuzz/delete" or
// "fuzz/reinit"), and whether a largest incoming packet is set. After such a
// step the rest of the input is not fed: the fake socket is gone.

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
#include <QPointer>
#include <QStringList>

#include <cstddef>
#include <cstdint>

namespace {

// What the client asked of its link; kept outside the socket, which a
// deleted client takes with it.
struct Link
{
    bool closeAsked = false;
};

// Closing reports the end of the connection as a real socket does, so the
// client's disconnection path runs in the middle of a read as well.
class ClosingSocket : public TestSupport::FakeSocket
{
public:
    explicit ClosingSocket(Link *link)
        : _link(link)
    {
        reportCloseAtOnce = true;
    }

    void disconnectFromHost() override
    {
        _link->closeAsked = true;
        FakeSocket::disconnectFromHost();
    }
    void abort() override
    {
        _link->closeAsked = true;
        FakeSocket::abort();
    }

private:
    Link *_link;
};

enum class Step { None, Delete, Reinit };

struct Mode
{
    Step onDisconnected = Step::None;
    Step onError = Step::None;
    int maxIncoming = 0;
};

Mode modeOf(const QByteArray &bytes)
{
    Mode mode;
    const int last = bytes.isEmpty() ? 0 : quint8(bytes.back());
    switch (last % 5) {
    case 1:
        mode.onDisconnected = Step::Delete;
        break;
    case 2:
        mode.onDisconnected = Step::Reinit;
        break;
    case 3:
        mode.onError = Step::Delete;
        break;
    case 4:
        mode.onError = Step::Reinit;
        break;
    default:
        break;
    }
    if (last & 0x80)
        mode.maxIncoming = 64;
    return mode;
}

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

// Runs the network's deferred reads until everything that arrived is taken,
// or until the client's user took the network away.
void drain(const QPointer<Mqtt::Network> &network, const QPointer<ClosingSocket> &socket)
{
    const auto left = [&network, &socket] {
        return network && socket
            && (network->pendingInput() > 0 || socket->device()->bytesAvailable() > 0);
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
    const Mode mode = modeOf(bytes);
    Link link;
    QPointer<ClosingSocket> socket = new ClosingSocket(&link);
    QPointer<TestSupport::ExposedClient> client = new TestSupport::ExposedClient;
    QPointer<Mqtt::Network> network = new Mqtt::Network(socket, new TestSupport::FakeTimer, client);
    Trace trace;
    bool stepTaken = false;
    const auto keepWritten = [&trace, &socket] {
        if (socket)
            trace.written = socket->feedDevice()->written();
    };
    // The user's step, from within one of the client's signals.
    const auto take = [&](Step step) {
        if (step == Step::None || stepTaken || !client)
            return;
        stepTaken = true;
        keepWritten();
        trace.events.append(step == Step::Delete ? QStringLiteral("deleted")
                                                 : QStringLiteral("initialised again"));
        if (step == Step::Delete)
            delete client.data();
        else
            client->clientInit();
    };
    // Wired before the client, so that it sees each frame before the client
    // acts on it.
    QObject::connect(network, &Mqtt::NetworkInterface::received, [&](const Mqtt::Frame &frame) {
        FUZZ_CHECK(!link.closeAsked);
        trace.largestCapacity = qMax(trace.largestCapacity, network->receiveBufferCapacity());
        trace.frames.append(char(frame.header()) + frame.data());
    });
    client->clientInit(network, QHostAddress(QHostAddress::LocalHost), 1883);
    client->setClientId(QStringLiteral("fuzz"));
    client->setUsername(QStringLiteral("user"));
    client->setPassword("secret");
    client->setKeepAlive(60);
    client->setAutoReconnect(true);
    client->setMaxIncomingPacketSize(mode.maxIncoming);
    // A packet read past is told as it ends, between the frames around it.
    client->setSkippedPublishHandler([&](const QString &topic, qint64 bytes) {
        FUZZ_CHECK(!link.closeAsked);
        FUZZ_CHECK(bytes >= 0);
        trace.events.append(QStringLiteral("skipped %1 %2").arg(topic).arg(bytes));
    });

    // Nothing reaches the client after it asked for the end of the link.
    const auto note = [&trace, &link](const QString &event) {
        FUZZ_CHECK(!link.closeAsked);
        trace.events.append(event);
    };
    Mqtt::Client *const c = client;
    QObject::connect(c, &Mqtt::Client::connected, [&] { note(QStringLiteral("connected")); });
    QObject::connect(c, &Mqtt::Client::disconnected, [&] {
        trace.events.append(QStringLiteral("disconnected"));
        take(mode.onDisconnected);
    });
    // The ping timeout at the end may come after a close.
    QObject::connect(c, &Mqtt::Client::error, [&](Mqtt::ClientError error) {
        trace.events.append(QStringLiteral("error %1").arg(int(error)));
        take(mode.onError);
    });
    QObject::connect(c, &Mqtt::Client::subscribed, [&](const QString &topic, quint8 qos) {
        note(QStringLiteral("subscribed %1 %2").arg(topic).arg(qos));
    });
    QObject::connect(c, &Mqtt::Client::unsubscribed,
                     [&](const QString &topic) { note(QStringLiteral("unsubscribed ") + topic); });
    QObject::connect(c, &Mqtt::Client::published, [&](const Mqtt::Message &message, quint16 id) {
        note(QStringLiteral("published %1 ").arg(id) + describe(message));
    });
    QObject::connect(c, &Mqtt::Client::received, [&](const Mqtt::Message &message) {
        note(QStringLiteral("received ") + describe(message));
        // A user who ends the connection from within a delivery.
        if (message.topic() == QLatin1String("fuzz/bye"))
            client->disconnectFromHost();
        else if (message.topic() == QLatin1String("fuzz/delete"))
            take(Step::Delete);
        else if (message.topic() == QLatin1String("fuzz/reinit"))
            take(Step::Reinit);
    });
    QObject::connect(c, &Mqtt::Client::pingresp, [&] { note(QStringLiteral("pingresp")); });

    // Connected, with a subscription, an unsubscription and a QoS 1 and a
    // QoS 2 publication waiting for their answers (identifiers 1 to 4).
    client->connectToHost();
    emit socket->connected();
    socket->feedDevice()->feed(QByteArray::fromHex("20020000"));
    drain(network, socket);
    client->subscribe(QStringLiteral("fuzz/in"), 1);
    client->unsubscribe(QStringLiteral("fuzz/old"));
    client->publish(Mqtt::Message(0, QStringLiteral("fuzz/out"), "one", 1));
    client->publish(Mqtt::Message(0, QStringLiteral("fuzz/out"), "two", 2));
    FUZZ_CHECK(client->connectionState() == Mqtt::STATE_CONNECTED);
    socket->feedDevice()->clearWritten();

    // Everything is fed, also after a close: the client must ignore it. Not
    // after the user's step, which took the socket away.
    for (int pos = 0; pos < bytes.size() && !stepTaken; pos += chunk) {
        socket->feedDevice()->feed(bytes.mid(pos, chunk));
        drain(network, socket);
    }

    // The keep-alive falls due and the answer does not come.
    if (client && !stepTaken) {
        client->onTimerPingReq();
        client->onPingTimeout();
    }
    keepWritten();
    checkAcknowledgements(trace.written);
    if (network)
        trace.largestCapacity = qMax(trace.largestCapacity, network->receiveBufferCapacity());
    delete client.data();
    // A socket deleted from under its own signal goes with the next turn.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    FUZZ_CHECK(socket.isNull());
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
