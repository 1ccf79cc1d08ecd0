#ifndef BENCH_COMMANDS_H
#define BENCH_COMMANDS_H

#include <QHash>
#include <QString>

// "--name value" pairs of one driver command.
class Options
{
public:
    Options(int argc, char **argv, int first);

    QString text(const QString &name, const QString &fallback = QString()) const;
    int number(const QString &name, int fallback) const;
    void set(const QString &name, const QString &value) { _values.insert(name, value); }
    // The bench broker's port, --port: the driver's own broker unless given.
    quint16 port() const { return quint16(number(QStringLiteral("port"), 1883)); }

private:
    QHash<QString, QString> _values;
};

// Client processes measured by the comparisons (clientrun.cpp).
int runSubscriber(const Options &options);
int runPublisher(const Options &options);
int runPrime(const Options &options);

// Comparisons with the mosquitto clients (mqttcompare.cpp).
int compareReceive(const Options &options);
int comparePublish(const Options &options);

// The agent end to end (ticketruns.cpp).
int ticketLatency(const Options &options);
int ticketBurst(const Options &options);
int ticketFlood(const Options &options);
int agentMemory(const Options &options);
// The agent against bench/ticketscript.py, round by round (versus.cpp).
int ticketVersus(const Options &options);

// Table rows from bench-inprocess's JSON (inprocessrows.cpp).
int inprocessRows(const Options &options);

#endif // BENCH_COMMANDS_H
