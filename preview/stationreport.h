#ifndef PREVIEW_STATIONREPORT_H
#define PREVIEW_STATIONREPORT_H

#include "preview/heartbeatlistener.h"

#include <QString>

class QTextStream;
class StationTally;

// The list `ticket-preview stations` prints: a table of the stations heard,
// one line each (identifier, last heartbeat, clock, heartbeats, and what the
// heartbeats' spacing says), then a summary; or a line that none came.
void printStationReport(const StationTally &tally, const QString &filter, const QString &username,
                        const HeartbeatListener::Outcome &listening, QTextStream &out);

// A text from the network as one line of the report shows it: control
// characters escaped, cut at a length that keeps the table readable.
QString shownText(const QString &text);

// A text in double quotes, as the report shows names.
QString quotedText(const QString &text);

// "1 station", "2 stations".
QString countedText(int count, const char *noun);

#endif // PREVIEW_STATIONREPORT_H
