#ifndef PREVIEW_BROKERPROBE_H
#define PREVIEW_BROKERPROBE_H

#include "mqtt/mqtt.h"

#include <QByteArray>
#include <QString>

// One MQTT connection as the agent makes it (same client, address, port,
// user name and password, keep-alive), closed again with DISCONNECT.
struct BrokerProbe
{
    bool accepted = false; // CONNACK 0
    bool answered = false; // connected or refused within the time
    Mqtt::ClientError error = Mqtt::UnknownError;
};

BrokerProbe probeBroker(const QString &host, quint16 port, const QString &username,
                        const QByteArray &password, int timeoutMs);

#endif // PREVIEW_BROKERPROBE_H
