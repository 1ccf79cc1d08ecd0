#ifndef PREVIEW_STATIONTALLY_H
#define PREVIEW_STATIONTALLY_H

#include "agent/heartbeat.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

// Two heartbeats on one station's topic closer together than this come from
// more than one agent. One agent sends one every 90 s, and a coarse timer
// may fire it up to 5 % early. A restarted agent, and one that reconnects
// after a lost connection (its first attempt comes 1 s to 30 s after the
// loss), send their first heartbeat sooner, which the report says.
constexpr qint64 sharedIdentifierGapMs = 25000;
// One agent's heartbeats keep their period to within this, a print that
// delays one included; a shorter gap above sharedIdentifierGapMs is a second
// agent or a reconnection, which one run cannot tell apart.
constexpr qint64 regularGapToleranceMs = 10000;

// What one station's heartbeats told while the tool listened.
struct StationSeen
{
    QString identifier; // its topic after the heartbeat prefix
    int heartbeats = 0;
    QDateTime lastArrival; // by the tool's clock
    // The station's clock minus the tool's at its last heartbeat, in whole
    // seconds (the heartbeat carries no fractions).
    qint64 clockOffsetSeconds = 0;
    bool clockKnown = false; // the last payload was a heartbeat time
    qint64 shortestGapMs = -1; // between two heartbeats; -1 with fewer than two
    int closeGaps = 0; // gaps under sharedIdentifierGapMs

    bool shared() const { return closeGaps > 0; }
    bool irregular() const;
};

// The heartbeats of every station, by identifier. Bounded: the heartbeats of
// identifiers past maximumStations are counted, not kept.
class StationTally
{
public:
    static constexpr int maximumStations = 10000;

    // One heartbeat: its payload, when it arrived by the tool's clock, and by
    // a monotonic clock in milliseconds (the gaps do not jump with the wall
    // clock).
    void add(const QString &identifier, const QByteArray &payload, const QDateTime &arrival,
             qint64 monotonicMs);

    QList<StationSeen> stations() const; // by identifier
    int stationCount() const { return _stations.size(); }
    int heartbeats() const { return _heartbeats; }
    int sharedCount() const;
    int heartbeatsNotKept() const { return _notKept; }

private:
    struct Entry
    {
        StationSeen seen;
        qint64 lastMonotonicMs = 0;
    };
    QHash<QString, Entry> _stations;
    int _notKept = 0;
    int _heartbeats = 0;
};

#endif // PREVIEW_STATIONTALLY_H
