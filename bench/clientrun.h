#ifndef BENCH_CLIENTRUN_H
#define BENCH_CLIENTRUN_H

#include <QString>

namespace Mqtt {
class Client;
}

// Points the client at the loopback broker. MQTT 3.1.1, as the mosquitto
// clients use by default, so both sides exchange the same packets.
void setUpClient(Mqtt::Client &client, quint16 port, const QString &clientId, bool cleanSession);

// The 64-byte payload of the throughput runs (also one line of the file fed
// to mosquitto_pub -l, without its line end).
QByteArray benchPayload(int size);

#endif // BENCH_CLIENTRUN_H
