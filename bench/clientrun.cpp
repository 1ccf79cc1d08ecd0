// The client processes that the comparisons time: each is a separate
// process, started and timed exactly like the mosquitto client it faces.

#include "bench/clientrun.h"

#include "bench/commands.h"
#include "bench/eventwait.h"

#include "mqtt/client.h"
#include "mqtt/message.h"
#include "tests/harness/connectclient.h"

#include <QElapsedTimer>
#include <QStringList>

#include <cstdio>
#include <memory>
#include <vector>

// Call this before connecting: protocol version, client id, clean session flag and keep-alive all
// travel in the CONNECT packet. It opens no connection itself.
void setUpClient(Mqtt::Client &client, quint16 port, const QString &clientId, bool cleanSession)
{
    client.clientInit(QStringLiteral("127.0.0.1"), port);
    client.setVersion(Mqtt::V3_1_1);
    client.setClientId(clientId);
    client.setCleanSession(cleanSession);
    client.setKeepAlive(60);
}

QByteArray benchPayload(int size)
{
    QByteArray payload(size, 'x');
    // The pattern restarts every 36 bytes, so a 64-byte payload ends with 'r' (63 % 36 = 27). It
    // holds no line break, which keeps one payload one line for mosquitto_pub -l.
    for (int i = 0; i < size; ++i)
        payload[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[i % 36];
    return payload;
}

// Receives --count messages and exits. Without --topic it subscribes to
// nothing: a persistent session (--clean 0) gets what the broker queued.
// With --partial 1, fewer messages before --timeout are no failure.
int runSubscriber(const Options &options)
{
    const int count = options.number(QStringLiteral("count"), 1);
    const QString topic = options.text(QStringLiteral("topic"));
    Mqtt::Client client;
    setUpClient(client, options.port(), options.text(QStringLiteral("id")),
                options.number(QStringLiteral("clean"), 1) != 0);

    QElapsedTimer clock;
    clock.start();
    int received = 0;
    qint64 bytes = 0;
    qint64 firstNs = -1;
    qint64 lastNs = -1;
    // Attached before connecting, because a broker may deliver a persistent session's queued
    // messages right behind its CONNACK. first_ns can therefore be smaller than connected_ns.
    QObject::connect(&client, &Mqtt::Client::received, [&](const Mqtt::Message &message) {
        bytes += message.payload().size();
        if (++received == 1)
            firstNs = clock.nsecsElapsed();
        // With a count of 1 the same message sets both times. Later extras still add to the totals
        // but leave lastNs alone, and it stays -1 if the count is never reached.
        if (received == count)
            lastNs = clock.nsecsElapsed();
    });
    // Subscribing from the connected signal needs this handler in place before connectClient runs.
    if (!topic.isEmpty())
        QObject::connect(&client, &Mqtt::Client::connected, [&] { client.subscribe(topic, 0); });

    if (!TestSupport::connectClient(client, 5000)) {
        std::fprintf(stderr, "sub: no connection\n");
        return 3;
    }
    const qint64 connectedNs = clock.nsecsElapsed();
    const bool complete = waitUntil([&] { return received >= count; },
                                    options.number(QStringLiteral("timeout"), 60000));
    client.disconnectFromHost();
    const bool partialAllowed = options.number(QStringLiteral("partial"), 0) != 0;
    // Printed after a timeout too, so the caller sees how far an incomplete run came.
    std::printf("received %d bytes %lld connected_ns %lld first_ns %lld last_ns %lld\n", received,
                static_cast<long long>(bytes), static_cast<long long>(connectedNs),
                static_cast<long long>(firstNs), static_cast<long long>(lastNs));
    return complete || partialAllowed ? 0 : 4;
}

// Publishes --count messages with QoS 1 or 2, keeping --window of them
// unacknowledged: 1 waits for each PUBACK, more pipelines.
int runPublisher(const Options &options)
{
    const int count = options.number(QStringLiteral("count"), 1);
    // A window of 0 would send nothing, and with no acknowledgement to start the next send the run
    // would sit until its timeout.
    const int window = qMax(1, options.number(QStringLiteral("window"), 1));
    // QoS 0 is raised to 1, since it has no acknowledgement to count.
    const quint8 qos = quint8(qBound(1, options.number(QStringLiteral("qos"), 1), 2));
    const QString topic = options.text(QStringLiteral("topic"), QStringLiteral("bench/tx"));
    const Mqtt::Message message(0, topic, benchPayload(options.number(QStringLiteral("size"), 64)),
                                qos, false, false);

    Mqtt::Client client;
    setUpClient(client, options.port(), options.text(QStringLiteral("id")), true);
    if (!TestSupport::connectClient(client, 5000)) {
        std::fprintf(stderr, "pub: no connection\n");
        return 3;
    }

    int sent = 0;
    int acknowledged = 0;
    // Each acknowledgement releases one more message, which keeps the window full. With count 5
    // and window 2, the loop below sends two, the first three acknowledgements send the rest, and
    // the last two are only counted.
    QObject::connect(&client, &Mqtt::Client::published, [&](const Mqtt::Message &, quint16) {
        ++acknowledged;
        if (sent < count) {
            // Counted before publishing, so that a nested call of this handler would already see
            // the message as sent.
            ++sent;
            client.publish(message);
        }
    });
    // Started after the connection is up, so the handshake stays out of the measured time.
    QElapsedTimer clock;
    clock.start();
    for (; sent < qMin(window, count);) {
        ++sent;
        client.publish(message);
    }
    const bool complete = waitUntil([&] { return acknowledged >= count; },
                                    options.number(QStringLiteral("timeout"), 120000));
    // Read before disconnecting, to keep the teardown out of the figure.
    const qint64 elapsedNs = clock.nsecsElapsed();

    bool down = false;
    QObject::connect(&client, &Mqtt::Client::disconnected, [&] { down = true; });
    client.disconnectFromHost();
    // Gives the disconnect up to a second to finish; the exit code does not depend on it.
    waitUntil([&] { return down; }, 1000);
    std::printf("acknowledged %d elapsed_ns %lld\n", acknowledged,
                static_cast<long long>(elapsedNs));
    return complete ? 0 : 4;
}

// Connects each --ids client with a persistent session, subscribes it to the
// matching entry of --topics with QoS 0 and disconnects it, so that the
// broker queues what is published there until the client comes back.
int runPrime(const Options &options)
{
    const QStringList ids = options.text(QStringLiteral("ids")).split(QLatin1Char(','));
    const QStringList topics = options.text(QStringLiteral("topics")).split(QLatin1Char(','));
    const quint16 port = options.port();
    // Ids and topics are paired by position, so lists of different length are refused before any
    // client connects.
    if (ids.size() != topics.size())
        return 2;

    // The handlers below keep raw client pointers. These stay valid as the vector grows, because
    // only the owning pointers move.
    std::vector<std::unique_ptr<Mqtt::Client>> clients;
    int done = 0;
    for (int i = 0; i < ids.size(); ++i) {
        clients.emplace_back(new Mqtt::Client);
        Mqtt::Client *client = clients.back().get();
        setUpClient(*client, port, ids.at(i), false);
        const QString topic = topics.at(i);
        // Each client runs its own chain of signals: connected subscribes, subscribed disconnects,
        // disconnected counts. Waiting for the subscription's acknowledgement before leaving
        // ensures that the broker has answered it. The topic is captured by value, since the
        // loop's variable is gone when the signal arrives.
        QObject::connect(client, &Mqtt::Client::connected,
                         [client, topic] { client->subscribe(topic, 0); });
        QObject::connect(client, &Mqtt::Client::subscribed,
                         [client](const QString &, quint8) { client->disconnectFromHost(); });
        QObject::connect(client, &Mqtt::Client::disconnected, [&done] { ++done; });
        client->connectToHost();
    }
    // The clients connect side by side, so the ten seconds cover all of them together.
    const bool complete = waitUntil([&] { return done >= ids.size(); }, 10000);
    return complete ? 0 : 4;
}
