/*
 * Keeps one entry per station identifier and derives from each heartbeat the gap to the one before
 * and the station's clock offset. Gaps come from the monotonic clock, offsets from the wall clock.
 * add() does the work; the queries only read what it stored.
 */
#include "preview/stationtally.h"

#include <QTime>

#include <algorithm>

bool StationSeen::irregular() const
{
    // With a 90 s interval, a shortest gap of 60 s is irregular and one of 85 s is not.
    return !shared() && shortestGapMs >= 0
        && shortestGapMs < heartbeatIntervalMs - regularGapToleranceMs;
}

void StationTally::add(const QString &identifier, const QByteArray &payload,
                       const QDateTime &arrival, qint64 monotonicMs)
{
    ++_heartbeats;
    auto found = _stations.find(identifier);
    if (found == _stations.end()) {
        // A full table still updates the stations it already holds.
        if (_stations.size() >= maximumStations) {
            ++_notKept;
            return;
        }
        found = _stations.insert(identifier, Entry());
        found->seen.identifier = identifier;
    }
    Entry &entry = *found;
    StationSeen &seen = entry.seen;
    // A first heartbeat has no predecessor, so no gap.
    if (seen.heartbeats > 0) {
        const qint64 gap = monotonicMs - entry.lastMonotonicMs;
        if (seen.shortestGapMs < 0 || gap < seen.shortestGapMs)
            seen.shortestGapMs = gap;
        if (gap < sharedIdentifierGapMs)
            ++seen.closeGaps;
    }
    ++seen.heartbeats;
    entry.lastMonotonicMs = monotonicMs;
    seen.lastArrival = arrival;

    const QDateTime stated = heartbeatTime(payload, arrival);
    seen.clockKnown = stated.isValid();
    if (seen.clockKnown) {
        // Whole seconds on both sides, as the heartbeat states them.
        const QDateTime arrivalSecond(
            arrival.date(),
            QTime(arrival.time().hour(), arrival.time().minute(), arrival.time().second()),
            Qt::LocalTime);
        // Arrival 12:00:10.7 against stated 12:00:13 gives 3, not 2; positive means the station is
        // ahead.
        seen.clockOffsetSeconds = arrivalSecond.secsTo(stated);
    }
}

QList<StationSeen> StationTally::stations() const
{
    QList<StationSeen> list;
    list.reserve(_stations.size());
    for (const Entry &entry : _stations)
        list.append(entry.seen);
    std::sort(list.begin(), list.end(), [](const StationSeen &a, const StationSeen &b) {
        return a.identifier < b.identifier;
    });
    return list;
}

int StationTally::sharedCount() const
{
    int count = 0;
    for (const Entry &entry : _stations)
        count += entry.seen.shared() ? 1 : 0;
    return count;
}
