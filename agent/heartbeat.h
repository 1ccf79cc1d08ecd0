#ifndef AGENT_HEARTBEAT_H
#define AGENT_HEARTBEAT_H

#include <QByteArray>
#include <QDateTime>
#include <QString>

// The heartbeat a connected agent publishes on its heartbeat topic: its local
// time as "hh:mm:ss, dd.MM.yy", at once on connecting and then every
// heartbeatIntervalMs.
constexpr int heartbeatIntervalMs = 90000;

// The payload text for a local time.
QString heartbeatText(const QDateTime &localTime);

// The local time a heartbeat payload states, read back; the two-digit year is
// taken in the century that puts it nearest to reference. Invalid when the
// payload is not a heartbeat.
QDateTime heartbeatTime(const QByteArray &payload, const QDateTime &reference);

#endif // AGENT_HEARTBEAT_H
