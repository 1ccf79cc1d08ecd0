/*
 * Decides from a short list of followed texts whether a log line is written. admit() opens an
 * entry and counts in it, takeEnded() closes those whose interval is over, nextEndMs() says when
 * the next such call is due, and text() words the result. admit() itself never looks at an entry's
 * age, so takeEnded() has to run before it.
 */
#include "logging/repeatedlines.h"

bool RepeatedLines::admit(const QString &text, qint64 nowMs)
{
    for (Followed &followed : _followed) {
        if (followed.text != text)
            continue;
        if (followed.written < WrittenPerInterval) {
            ++followed.written;
            return true;
        }
        // With five written per interval, the sixth identical line is the first counted here.
        ++followed.leftOut;
        return false;
    }
    if (_followed.size() >= FollowedTexts) {
        // Room is made from texts with nothing to say; a line that finds none
        // is written, as lines of many different texts are no repetition.
        int free = -1;
        for (int i = 0; i < _followed.size() && free < 0; ++i)
            free = _followed.at(i).leftOut == 0 ? i : -1;
        if (free < 0)
            return true;
        _followed.remove(free);
    }
    _followed.append(Followed{text, nowMs, 1, 0});
    return true;
}

QList<RepeatedLines::LeftOut> RepeatedLines::takeEnded(qint64 nowMs)
{
    QList<LeftOut> ended;
    // Runs backwards so that remove(i) shifts only entries already visited; prepend() restores the
    // order.
    for (int i = _followed.size() - 1; i >= 0; --i) {
        const Followed &followed = _followed.at(i);
        if (nowMs - followed.startMs < IntervalMs)
            continue;
        if (followed.leftOut > 0)
            ended.prepend(LeftOut{followed.text, followed.leftOut});
        _followed.remove(i);
    }
    return ended;
}

qint64 RepeatedLines::nextEndMs() const
{
    qint64 next = -1;
    for (const Followed &followed : _followed) {
        // A negative next means no candidate yet.
        if (followed.leftOut > 0 && (next < 0 || followed.startMs + IntervalMs < next))
            next = followed.startMs + IntervalMs;
    }
    return next;
}

QString RepeatedLines::text(const LeftOut &leftOut)
{
    // The text itself may be long: its start names it.
    const int shown = 200;
    const QString line = leftOut.text.size() > shown
        ? leftOut.text.left(shown) + QStringLiteral("...")
        : leftOut.text;
    return QStringLiteral("the line \"%1\" came %2 more times in the last %3 s: left out of the "
                          "log")
        .arg(line)
        .arg(leftOut.count)
        .arg(IntervalMs / 1000);
}
