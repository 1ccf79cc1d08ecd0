#ifndef LOGGING_REPEATEDLINES_H
#define LOGGING_REPEATEDLINES_H

#include <QList>
#include <QString>
#include <QVector>
#include <QtGlobal>

// The same line over and over (a broker that floods the agent with messages
// it refuses) must not fill the disk: of identical lines, the first few of an
// interval are written, the rest are counted, and when the interval ends one
// line says how many were left out. Pure bookkeeping; the caller writes.
class RepeatedLines
{
public:
    // Lines of one text written per interval before the rest are left out.
    static constexpr int WrittenPerInterval = 5;
    static constexpr qint64 IntervalMs = 10000;
    // Texts followed at once; a line beyond them is written as it is.
    static constexpr int FollowedTexts = 64;

    struct LeftOut
    {
        QString text;
        int count = 0;
    };

    // True when the line is to be written, false when it is left out (and
    // counted). Call takeEnded() first, so that an ended interval is said
    // before a new one starts.
    bool admit(const QString &text, qint64 nowMs);
    // The texts whose interval has ended by nowMs with lines left out; they
    // start afresh with their next line.
    QList<LeftOut> takeEnded(qint64 nowMs);
    // When the first interval with lines left out ends; -1 when there is none.
    qint64 nextEndMs() const;

    // The line that says it.
    static QString text(const LeftOut &leftOut);

private:
    struct Followed
    {
        QString text;
        qint64 startMs = 0;
        int written = 0;
        int leftOut = 0;
    };
    QVector<Followed> _followed;
};

#endif // LOGGING_REPEATEDLINES_H
