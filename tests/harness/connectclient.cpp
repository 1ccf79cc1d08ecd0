/*
 * Blocks the caller in a nested event loop until an MQTT client is connected, reports an error or
 * runs out of time; the overload for a fake broker sets the address first and then takes the same
 * path.
 */
#include "tests/harness/connectclient.h"

#include "mqtt/client.h"
#include "tests/harness/fakebroker.h"

#include <QEventLoop>
#include <QTimer>

namespace TestSupport {

bool connectClient(Mqtt::Client &client, int timeoutMs)
{
    QEventLoop loop;
    bool up = false;
    QObject::connect(&client, &Mqtt::Client::connected, &loop, [&] {
        up = true;
        loop.quit();
    });
    QObject::connect(&client, &Mqtt::Client::error, &loop, [&](Mqtt::ClientError) { loop.quit(); });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    client.connectToHost();
    // quit() before exec() has no effect, so a connected signal that came during connectToHost()
    // must skip the loop.
    if (!up)
        loop.exec();
    return up && client.connectionState() == Mqtt::STATE_CONNECTED;
}

bool connectClient(Mqtt::Client &client, FakeBroker &broker, int timeoutMs)
{
    client.clientInit(QStringLiteral("127.0.0.1"), broker.port());
    const bool up = connectClient(client, timeoutMs);
    broker.clearReceived();
    return up;
}

} // namespace TestSupport
