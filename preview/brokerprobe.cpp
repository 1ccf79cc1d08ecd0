#include "preview/brokerprobe.h"

#include "agent/clientid.h"
#include "mqtt/client.h"

#include <QEventLoop>
#include <QTimer>

namespace {

const quint16 keepAliveSeconds = 60;
const int disconnectWaitMs = 2000;

} // namespace

namespace {

BrokerProbe probeOnce(const QString &host, quint16 port, const QString &username,
                      const QByteArray &password, int timeoutMs, Mqtt::MQTTVersion version)
{
    BrokerProbe probe;
    Mqtt::Client client;
    client.clientInit(host, port);
    client.setUsername(username);
    client.setPassword(password);
    client.setKeepAlive(keepAliveSeconds);
    client.setAutoReconnect(false);
    // Logged in as the agent logs in: a strict broker that would refuse an
    // MQTT 3.1 CONNECT or a long identifier refuses the agent too.
    client.setVersion(version);
    client.setClientId(stationClientId(QStringLiteral("ticketpreview")));

    QEventLoop loop;
    QObject::connect(&client, &Mqtt::Client::connected, &loop, [&] {
        probe.accepted = true;
        probe.answered = true;
        loop.quit();
    });
    // The first error tells why: a refused CONNACK comes before the broker
    // closes the link.
    QObject::connect(&client, &Mqtt::Client::error, &loop, [&](Mqtt::ClientError error) {
        if (probe.answered)
            return;
        probe.error = error;
        probe.answered = true;
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    client.connectToHost();
    loop.exec();

    if (probe.accepted) {
        // A clean goodbye, so the broker logs no lost client.
        QEventLoop closing;
        QObject::connect(&client, &Mqtt::Client::disconnected, &closing, &QEventLoop::quit);
        QTimer::singleShot(disconnectWaitMs, &closing, &QEventLoop::quit);
        client.disconnectFromHost();
        closing.exec();
    }
    return probe;
}

} // namespace

BrokerProbe probeBroker(const QString &host, quint16 port, const QString &username,
                        const QByteArray &password, int timeoutMs)
{
    // MQTT 3.1.1 first, then 3.1 for a broker that does not take 3.1.1, as
    // the agent does.
    const BrokerProbe probe = probeOnce(host, port, username, password, timeoutMs, Mqtt::V3_1_1);
    if (probe.answered && !probe.accepted
        && probe.error == Mqtt::MqttUnacceptableProtocolVersionError)
        return probeOnce(host, port, username, password, timeoutMs, Mqtt::V3_1_0);
    return probe;
}
