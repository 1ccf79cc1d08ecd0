// bench-driver: the side of bench/run that speaks MQTT and reads the agent's
// log. One command per run; results go to standard output as table rows.

#include "bench/commands.h"

#include "tests/harness/mosquittobroker.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

// The broker a command starts for itself when no --port is given.
enum class Broker {
    None, // a client of a broker that is already there
    Throughput, // persistent sessions keep any number of QoS 0 messages
                // while the subscriber is away (see mqttcompare.cpp)
    Agent, // mosquitto's defaults, as an installation would run it
    Flood, // the same, logging every packet to a file (--broker-log)
};

struct Command
{
    const char *name;
    int (*run)(const Options &);
    Broker broker;
    const char *help;
};

const Command commands[] = {
    {"sub", runSubscriber, Broker::None,
     "receive --count messages as client --id [--topic, --clean 1]"},
    {"pub", runPublisher, Broker::None,
     "publish --count messages of --size bytes, --qos, --window in flight"},
    {"prime", runPrime, Broker::None,
     "leave persistent sessions --ids a,b subscribed to --topics t1,t2"},
    {"compare-rx", compareReceive, Broker::Throughput, "our subscriber against mosquitto_sub"},
    {"compare-tx", comparePublish, Broker::Throughput, "our publisher against mosquitto_pub"},
    {"latency", ticketLatency, Broker::Agent,
     "request to \"pafe printed: \" over --count requests"},
    {"burst", ticketBurst, Broker::Agent, "--count requests back to back"},
    {"flood", ticketFlood, Broker::Flood,
     "--count requests at once; gaps and drops from the broker's log"},
    {"memory", agentMemory, Broker::Agent, "agent resident memory at --checkpoints"},
    {"versus", ticketVersus, Broker::Agent,
     "agent against the Python script: --rounds, --count, --burst, --memory"},
    {"inprocess", inprocessRows, Broker::None, "table rows from bench-inprocess --json output"},
};

void usage()
{
    std::fprintf(stderr, "usage: bench-driver COMMAND [--port PORT] [options]\n");
    for (const Command &command : commands)
        std::fprintf(stderr, "  %-11s %s\n", command.name, command.help);
}

// Runs the command, on a loopback mosquitto of its own where it needs one.
int run(const Command &command, Options options)
{
    if (command.broker == Broker::None || !options.text(QStringLiteral("port")).isEmpty())
        return command.run(options);
    TestSupport::MosquittoBroker broker;
    // The packet log would time mosquitto's logging, not its work; the
    // flood reads the agent's packets from it.
    broker.setPacketLog(command.broker == Broker::Flood);
    if (command.broker == Broker::Throughput)
        broker.setExtraConfig(QStringLiteral("queue_qos0_messages true\nmax_queued_messages 0"));
    if (!broker.start()) {
        std::fprintf(stderr, "bench: mosquitto did not start: %s\n",
                     qPrintable(broker.outputText()));
        return 1;
    }
    options.set(QStringLiteral("port"), QString::number(broker.port()));
    if (command.broker == Broker::Flood)
        options.set(QStringLiteral("broker-log"), broker.logPath());
    const int status = command.run(options);
    if (status != 0)
        std::fprintf(stderr, "bench: broker log:\n%s\n", qPrintable(broker.logText().right(4000)));
    return status;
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
            return run(command, options);
    }
    usage();
    return 2;
}
