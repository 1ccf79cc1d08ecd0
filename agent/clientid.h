#ifndef AGENT_CLIENTID_H
#define AGENT_CLIENTID_H

#include <QString>

// The longest client identifier every MQTT 3.1 broker must take.
constexpr int MaxClientIdLength = 23;
// Random characters at its end: two agents started with one station
// identifier still do not take over each other's session.
constexpr int ClientIdRandomLength = 6;

// A client identifier a strict broker accepts (1 to 23 characters, only
// 0-9, a-z and A-Z) that names the station in broker logs and access lists:
// the station identifier, cut to fit, every other character replaced by
// 'x', followed by a random part that differs on every call.
QString stationClientId(const QString &station);

#endif // AGENT_CLIENTID_H
