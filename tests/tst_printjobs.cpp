// The real agent, a real broker and CUPS: every ticket its "print job:
// QUEUE-ID" line with an id of its own, one request at a time and two
// thousand at once; and a print server that takes the connection but never
// answers holds neither the MQTT link nor the heartbeat nor a stop signal:
// the ticket gets ERR naming the server, and once the server answers again
// every request is printed.

#include "mqtt/client.h"
#include "mqtt/message.h"
#include "tests/harness/agentprocess.h"
#include "tests/harness/connectclient.h"
#include "tests/harness/station.h"
#include "tests/harness/support.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSet>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <memory>

#include <cups/cups.h>

using namespace TestSupport;

namespace {

const QString StationId = QStringLiteral("print_jobs");
const QString RequestTopic = QStringLiteral("velmira/test/print/sub/%1/model").arg(StationId);
const QString HeartbeatTopic = QStringLiteral("velmira/test/print/alive/%1").arg(StationId);
const QString Subscribed = QStringLiteral("mqtt subscribed  \"%1\"").arg(RequestTopic);
const QString JobLine = QStringLiteral("print job: ");
const QString User = QStringLiteral("jobs-agent");
const QString Password = QStringLiteral("s3cret-jobs");
constexpr int ConnectTimeoutMs = 15000;
constexpr int PrintTimeoutMs = 30000;
// The agent's heartbeat interval, and room for a loaded machine.
constexpr int HeartbeatMs = 90000;
constexpr int HeartbeatSlackMs = 15000;
// Jobs kept in CUPS' history for the whole machine are few hundred: the
// queue's own are purged this often, so that other tests keep theirs.
constexpr int PurgeEvery = 200;

// A print server for CUPS_SERVER: a socket that takes connections and, while
// silent, never says a word; once answering, it passes each connection on
// to the real CUPS server.
class SilentPrintServer : public QObject
{
public:
    explicit SilentPrintServer(const QString &path)
    {
        connect(&_server, &QLocalServer::newConnection, this, &SilentPrintServer::take);
        _listening = _server.listen(path);
    }
    bool isListening() const { return _listening; }
    QString path() const { return _server.fullServerName(); }
    void setAnswering(bool answering) { _answering = answering; }
    int connections() const { return _connections; }

private:
    void take()
    {
        while (QLocalSocket *client = _server.nextPendingConnection()) {
            ++_connections;
            client->setParent(this);
            if (_answering)
                relay(client);
            // Silent: kept open, never read, never answered.
        }
    }

    // The real server as this process's libcups reaches it.
    void relay(QLocalSocket *client)
    {
        auto *upstream = new QLocalSocket(client);
        connect(client, &QLocalSocket::readyRead, upstream,
                [client, upstream] { upstream->write(client->readAll()); });
        connect(upstream, &QLocalSocket::readyRead, client,
                [client, upstream] { client->write(upstream->readAll()); });
        connect(upstream, &QLocalSocket::disconnected, client, &QLocalSocket::disconnectFromServer);
        connect(client, &QLocalSocket::disconnected, upstream, &QLocalSocket::disconnectFromServer);
        connect(upstream, &QLocalSocket::connected, client,
                [client, upstream] { upstream->write(client->readAll()); });
        upstream->connectToServer(QString::fromLocal8Bit(cupsServer()));
    }

    QLocalServer _server;
    bool _listening = false;
    bool _answering = false;
    int _connections = 0;
};

} // namespace

class TestPrintJobs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void everyTicketItsJob_data();
    void everyTicketItsJob();
    void silentPrintServer();

private:
    void startConnected();
    void publish(int number);
    // The "print job:" lines so far, and whether each names the queue.
    QStringList jobLines() const;

    TestSupport::Station _station;
    std::unique_ptr<Mqtt::Client> _client;
};

void TestPrintJobs::initTestCase()
{
    QVERIFY2(QFile::exists(QStringLiteral(TICKET_AGENT_BINARY)), TICKET_AGENT_BINARY);
    // The relay needs the real server's socket.
    QVERIFY2(QByteArray(cupsServer()).startsWith('/'), cupsServer());
}

void TestPrintJobs::init()
{
    QVERIFY2(_station.setUp({StationId,
                             {},
                             {},
                             TestSupport::Station::Queue::NullRaw,
                             QStringLiteral("ta-printjobs")}),
             qPrintable(_station.errorString()));
}

void TestPrintJobs::cleanup()
{
    _client.reset();
    _station.tearDown();
}

void TestPrintJobs::startConnected()
{
    _station.broker().setCredentials(User, Password);
    QVERIFY(_station.broker().start());
    _station.agent().setCompleteSettings(_station.broker().port(), User, Password, StationId);
    QVERIFY(_station.agent().start());
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().agentLog().count(Subscribed), 1, ConnectTimeoutMs);

    _client.reset(new Mqtt::Client);
    _client->clientInit(QStringLiteral("127.0.0.1"), _station.broker().port());
    _client->setClientId(QStringLiteral("ta-printjobs-requests"));
    _client->setUsername(User);
    _client->setPassword(Password.toUtf8());
    QVERIFY(connectClient(*_client, ConnectTimeoutMs));
}

void TestPrintJobs::publish(int number)
{
    _client->publish(
        Mqtt::Message(0, RequestTopic, ticketRequest(QStringLiteral("Cashier"), number), 0));
}

QStringList TestPrintJobs::jobLines() const
{
    QStringList lines;
    for (const LogEntry &entry : _station.agent().agentLog().entries()) {
        if (entry.text.startsWith(JobLine))
            lines.append(entry.text.mid(JobLine.size()));
    }
    return lines;
}

void TestPrintJobs::everyTicketItsJob_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("atOnce");
    QTest::newRow("200 one at a time") << 200 << false;
    QTest::newRow("2000 at once") << 2000 << true;
}

// The id comes with the submission: no ticket without its line, no two
// tickets with the same id, each the queue's own.
void TestPrintJobs::everyTicketItsJob()
{
    QFETCH(int, count);
    QFETCH(bool, atOnce);
    CHECKED(startConnected());

    const auto printed = [this] { return _station.agent().agentLog().printedCount(); };
    int purged = 0;
    int purges = 0;
    const auto purgeNowAndThen = [&] {
        if (printed() - purged >= PurgeEvery) {
            purged = printed();
            ++purges;
            _station.nullQueue().purgeJobs();
        }
    };
    if (atOnce) {
        for (int i = 1; i <= count; ++i)
            publish(i);
        // Minutes of printing on a loaded machine; it must keep going.
        int last = 0;
        QElapsedTimer progress;
        progress.start();
        while (printed() < count && progress.elapsed() < PrintTimeoutMs) {
            QTest::qWait(200);
            purgeNowAndThen();
            if (printed() != last) {
                last = printed();
                progress.restart();
            }
        }
    } else {
        for (int i = 1; i <= count; ++i) {
            publish(i);
            QTRY_COMPARE_WITH_TIMEOUT(printed(), i, PrintTimeoutMs);
            purgeNowAndThen();
        }
    }
    QCOMPARE(printed(), count);

    // A purge during the burst may take a job between its creation and its
    // document, which CUPS then refuses by name: the test's own doing, and
    // the ticket says so. Any other ticket without its line is a fault.
    QStringList errors;
    int takenByPurge = 0;
    const QRegularExpression purgedJob(
        QStringLiteral("^print job not accepted: Job #\\d+ does not exist\\.$"));
    for (const LogEntry &entry : _station.agent().agentLog().entries()) {
        if (entry.category != QLatin1String("ERR"))
            continue;
        if (atOnce && purgedJob.match(entry.text).hasMatch())
            ++takenByPurge;
        else
            errors.append(entry.text);
    }
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
    QVERIFY2(takenByPurge <= purges, qPrintable(QString::number(takenByPurge)));

    const QStringList lines = jobLines();
    QCOMPARE(lines.size() + takenByPurge, count);
    QSet<QString> distinct;
    const QRegularExpression job(
        QStringLiteral("^%1-(\\d+)$").arg(QRegularExpression::escape(_station.nullQueue().name())));
    for (const QString &line : lines) {
        QVERIFY2(job.match(line).hasMatch(), qPrintable(line));
        distinct.insert(line);
    }
    QCOMPARE(distinct.size(), lines.size());
    QVERIFY(_station.agent().isRunning());
}

// CUPS_SERVER names a socket that takes connections and never answers.
void TestPrintJobs::silentPrintServer()
{
    QTemporaryDir directory(temporaryDirTemplate(QStringLiteral("printjobs")));
    QVERIFY(directory.isValid());
    SilentPrintServer server(directory.filePath(QStringLiteral("cups.sock")));
    QVERIFY(server.isListening());
    _station.agent().setEnvironment(QStringLiteral("CUPS_SERVER"), server.path());

    CHECKED(startConnected());
    QSignalSpy heartbeats(_client.get(), &Mqtt::Client::received);
    _client->subscribe(HeartbeatTopic, 0);
    // The first heartbeat went out at the connection, before this subscription.
    QElapsedTimer sinceConnected;
    sinceConnected.start();

    // Silent: each ticket ends with ERR naming the server, within its deadline.
    constexpr int Silent = 3;
    const QString noAnswer = QStringLiteral("print server %1 did not answer").arg(server.path());
    for (int i = 1; i <= Silent; ++i)
        publish(i);
    const auto errors = [this, &noAnswer] {
        int found = 0;
        for (const LogEntry &entry : _station.agent().agentLog().entries())
            found += entry.category == QLatin1String("ERR") && entry.text.startsWith(noAnswer);
        return found;
    };
    QTRY_COMPARE_WITH_TIMEOUT(errors(), Silent, Silent * 20000);
    QVERIFY(server.connections() >= Silent);
    QCOMPARE(jobLines().size(), 0);

    // Answering again: every request from now on is printed.
    server.setAnswering(true);
    constexpr int Later = 5;
    for (int i = 1; i <= Later; ++i)
        publish(100 + i);
    QTRY_COMPARE_WITH_TIMEOUT(jobLines().size(), Later, PrintTimeoutMs);

    // The link held all along: one connection, and the heartbeat on time.
    QTRY_VERIFY_WITH_TIMEOUT(!heartbeats.isEmpty(), HeartbeatMs + HeartbeatSlackMs);
    QVERIFY2(sinceConnected.elapsed() < HeartbeatMs + HeartbeatSlackMs,
             qPrintable(QString::number(sinceConnected.elapsed())));
    QCOMPARE(_station.agent().agentLog().count(QStringLiteral("mqtt Connected ")), 1);
    QCOMPARE(_station.agent().agentLog().count(QStringLiteral("mqtt Disconnected ")), 0);

    // Silent again, a request under way: SIGTERM still ends the agent.
    server.setAnswering(false);
    publish(200);
    QTRY_VERIFY_WITH_TIMEOUT(
        _station.agent().agentLog().count(QStringLiteral("clientId \"200\"")) == 1, PrintTimeoutMs);
    QVERIFY(_station.agent().stopWithSignal(SIGTERM, 30000));
}

QTEST_MAIN(TestPrintJobs)
#include "tst_printjobs.moc"
