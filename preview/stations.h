#ifndef PREVIEW_STATIONS_H
#define PREVIEW_STATIONS_H

#include <QStringList>

class QTextStream;

// Exit codes of `ticket-preview stations`.
enum StationsExit {
    StationsNoneShared = 0, // no identifier is used by more than one agent
    StationsShared = 1, // one is, at least
    StationsUsage = 2, // a command line or a settings file it cannot run with
    StationsBroker = 3, // broker not reached, login or subscription refused, connection lost
};

// `ticket-preview stations [directory] [--seconds N]`: logs in to the broker
// named by the settings.conf in directory (writing nothing), listens to every
// station's heartbeat topic for N seconds and prints one line per station
// seen. arguments are the program's own with the command word taken out.
int runStations(const QStringList &arguments, QTextStream &out, QTextStream &err);

#endif // PREVIEW_STATIONS_H
