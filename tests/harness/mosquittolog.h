#ifndef TESTS_HARNESS_MOSQUITTOLOG_H
#define TESTS_HARNESS_MOSQUITTOLOG_H

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QString>

namespace TestSupport {

// What a mosquitto log (log_type all, time stamps in seconds) tells about
// the first client that connected with a given keep-alive. Shared by the
// tests and bench/, so header only.
struct MosquittoClientLog
{
    QString id;
    QList<qint64> packetTimes; // every packet the broker received from it
    QHash<QString, QList<qint64>> publishTimes; // its PUBLISHes, by topic
    bool dropped = false; // the broker ended the connection itself
    bool ended = false; // the connection ended, whichever side closed it

    static qint64 longestGap(const QList<qint64> &times)
    {
        qint64 longest = 0;
        for (int i = 1; i < times.size(); ++i)
            longest = qMax(longest, times.at(i) - times.at(i - 1));
        return longest;
    }
    qint64 longestGap() const { return longestGap(packetTimes); }
};

inline MosquittoClientLog mosquittoClientLog(const QString &log, int keepAlive)
{
    MosquittoClientLog client;
    const QRegularExpression connected(
        QStringLiteral("^\\d+: New client connected from \\S+ as (\\S+) \\(p\\d, c\\d, k%1\\b")
            .arg(keepAlive),
        QRegularExpression::MultilineOption);
    client.id = connected.match(log).captured(1);
    if (client.id.isEmpty())
        return client;
    const QString id = QRegularExpression::escape(client.id);
    // "Received PUBLISH from id (d0, q0, r0, m0, 'topic', ... (18 bytes))"
    const QRegularExpression received(
        QStringLiteral("^(\\d+): Received (\\S+) from %1(?=\\s|$)(?: \\([^']*'([^']*)')?").arg(id),
        QRegularExpression::MultilineOption);
    for (auto it = received.globalMatch(log); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const qint64 time = match.captured(1).toLongLong();
        client.packetTimes.append(time);
        if (match.captured(2) == QLatin1String("PUBLISH"))
            client.publishTimes[match.captured(3)].append(time);
    }
    client.dropped = log.contains(QRegularExpression(
        QStringLiteral("Client %1 (has exceeded timeout|disconnected due to)").arg(id)));
    client.ended = client.dropped
        || log.contains(QRegularExpression(
            QStringLiteral("Client %1 (disconnected|closed its connection)").arg(id)));
    return client;
}

} // namespace TestSupport

#endif // TESTS_HARNESS_MOSQUITTOLOG_H
