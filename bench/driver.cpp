// bench-driver: the side of bench/run that speaks MQTT and reads the agent's
// log. One command per run; results go to standard output as table rows.

#include "bench/commands.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

struct Command {
    const char *name;
    int (*run)(const Options &);
    const char *help;
};

const Command commands[] = {
    {"sub", runSubscriber, "receive --count messages as client --id [--topic, --clean 1]"},
    {"pub", runPublisher, "publish --count messages of --size bytes, --qos, --window in flight"},
    {"prime", runPrime, "leave persistent sessions --ids a,b subscribed to --topics t1,t2"},
    {"compare-rx", compareReceive, "our subscriber against mosquitto_sub"},
    {"compare-tx", comparePublish, "our publisher against mosquitto_pub"},
    {"latency", ticketLatency, "request to \"pafe printed: \" over --count requests"},
    {"burst", ticketBurst, "--count requests back to back"},
    {"flood", ticketFlood, "--count requests at once; gaps and drops from --broker-log"},
    {"memory", agentMemory, "agent resident memory at --checkpoints"},
    {"inprocess", inprocessRows, "table rows from bench-inprocess --json output"},
    {"free-port", freePort, "print a free loopback TCP port"},
};

void usage()
{
    std::fprintf(stderr, "usage: bench-driver COMMAND --port PORT [options]\n");
    for (const Command &command : commands)
        std::fprintf(stderr, "  %-11s %s\n", command.name, command.help);
}

} // namespace

Options::Options(int argc, char **argv, int first)
{
    for (int i = first; i + 1 < argc; i += 2) {
        QString name = QString::fromLocal8Bit(argv[i]);
        if (name.startsWith(QLatin1String("--")))
            name = name.mid(2);
        _values.insert(name, QString::fromLocal8Bit(argv[i + 1]));
    }
}

QString Options::text(const QString &name, const QString &fallback) const
{
    return _values.value(name, fallback);
}

int Options::number(const QString &name, int fallback) const
{
    bool ok = false;
    const int value = _values.value(name).toInt(&ok);
    return ok ? value : fallback;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        usage();
        return 2;
    }
    const Options options(argc, argv, 2);
    for (const Command &command : commands) {
        if (qstrcmp(argv[1], command.name) == 0)
            return command.run(options);
    }
    usage();
    return 2;
}
