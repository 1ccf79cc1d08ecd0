#ifndef TESTS_SUPPORT_MOSQUITTOLOG_H
#define TESTS_SUPPORT_MOSQUITTOLOG_H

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
    bool dropped = false; // the broker ended the connection itself
    bool ended = false; // the connection ended, whichever side closed it

    qint64 longestGap() const
    {
        qint64 longest = 0;
        for (int i = 1; i < packetTimes.size(); ++i)
            longest = qMax(longest, packetTimes.at(i) - packetTimes.at(i - 1));
        return longest;
    }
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
    const QRegularExpression received(QStringLiteral("^(\\d+): Received \\S+ from %1\\b").arg(id),
                                      QRegularExpression::MultilineOption);
    for (auto it = received.globalMatch(log); it.hasNext();)
        client.packetTimes.append(it.next().captured(1).toLongLong());
    client.dropped = log.contains(QRegularExpression(
        QStringLiteral("Client %1 (has exceeded timeout|disconnected due to)").arg(id)));
    client.ended = client.dropped
        || log.contains(QRegularExpression(
            QStringLiteral("Client %1 (disconnected|closed its connection)").arg(id)));
    return client;
}

} // namespace TestSupport

#endif // TESTS_SUPPORT_MOSQUITTOLOG_H
