// The real agent, a real broker and CUPS: every ticket its "print job:
// QUEUE-ID" line with an id of its own, one request at a time and two
// thousand at once; a print server that takes the connection but never
// answers, or answers a byte at a time, holds neither the receiving nor the
// MQTT link nor the heartbeat nor a stop signal: the ticket gets ERR naming
// the server, and once the server answers again every request is printed.
// Answers held or connections closed by a proxy in front of the real server:
// each ticket printed once, with its line, and no failure called one. The
// job carries one copy and its paper in millimetres or points; the queue is
// the one lp would take.

#include "mqtt/client.h"
#include "mqtt/message.h"
#include "tests/harness/agentprocess.h"
#include "tests/harness/connectclient.h"
#include "tests/harness/cupsproxy.h"
#include "tests/harness/cupsqueue.h"
#include "tests/harness/defaultsettings.h"
#include "tests/harness/station.h"
#include "tests/harness/support.h"
#include "ticket/printstage.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <memory>

#include <cups/cups.h>

using namespace TestSupport;

namespace {

const QString StationId = QStringLiteral("print_jobs");
const QString RequestTopic = TestSupport::stationRequestTopic(StationId);
const QString HeartbeatTopic = QStringLiteral("velmira/test/print/alive/%1").arg(StationId);
const QString Subscribed = TestSupport::subscribedLine(RequestTopic);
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

// The real server's socket, which the proxies pass connections on to.
QString realCupsServer()
{
    return QString::fromLocal8Bit(cupsServer());
}

// The ERR lines so far.
QStringList errorLines(const AgentLog &log)
{
    QStringList lines;
    for (const LogEntry &entry : log.entries()) {
        if (entry.category == QLatin1String("ERR"))
            lines << entry.text;
    }
    return lines;
}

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
    void tricklingPrintServer();
    void queueBoundNamesTheTicket();
    void answerNotConfirmed_data();
    void answerNotConfirmed();
    void oneCopyOnThePaperOfTheSettings_data();
    void oneCopyOnThePaperOfTheSettings();
    void queueAsLpChooses_data();
    void queueAsLpChooses();
    void layoutBoundedInTime();
    void everyShrunkLineLogged();

private:
    void startConnected();
    void publish(int number);
    // The "print job:" lines so far, and whether each names the queue.
    QStringList jobLines() const;
    // The job id of the one "print job:" line on queue; 0 when there is none.
    int onlyJobId(const QString &queue) const;
    // The ERR lines so far that start with prefix.
    int errorsStartingWith(const QString &prefix) const;
    // The agent started and connected with server as its print server.
    void startBehind(CupsProxy &server);
    // SIGTERM: the agent ends within 5 s; *dropped is the count of queued
    // tickets its log says it did not print.
    void stopCountingNotPrinted(int *dropped);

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

int TestPrintJobs::onlyJobId(const QString &queue) const
{
    const QStringList lines = jobLines();
    if (lines.size() != 1 || !lines.first().startsWith(queue + QLatin1Char('-')))
        return 0;
    return lines.first().mid(queue.size() + 1).toInt();
}

void TestPrintJobs::startBehind(CupsProxy &server)
{
    QVERIFY(server.listen());
    _station.agent().setEnvironment(QStringLiteral("CUPS_SERVER"), server.path());
    CHECKED(startConnected());
}

int TestPrintJobs::errorsStartingWith(const QString &prefix) const
{
    int found = 0;
    for (const QString &line : errorLines(_station.agent().agentLog()))
        found += line.startsWith(prefix);
    return found;
}

void TestPrintJobs::stopCountingNotPrinted(int *dropped)
{
    QElapsedTimer stopping;
    stopping.start();
    QVERIFY(_station.agent().stopWithSignal(SIGTERM, 30000));
    QVERIFY2(stopping.elapsed() < 5000, qPrintable(QString::number(stopping.elapsed())));
    const QRegularExpression notPrinted(
        QStringLiteral("^print stage stopped: (\\d+) queued tickets not printed \\(ticket "));
    *dropped = -1;
    for (const QString &line : errorLines(_station.agent().agentLog())) {
        const QRegularExpressionMatch match = notPrinted.match(line);
        if (match.hasMatch())
            *dropped = match.captured(1).toInt();
    }
}

void TestPrintJobs::everyTicketItsJob_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("atOnce");
    // Other stations printing a burst of half as many on the same server.
    QTest::addColumn<int>("beside");
    QTest::newRow("200 one at a time") << 200 << false << 0;
    QTest::newRow("2000 at once") << 2000 << true << 0;
    QTest::newRow("2000 at once beside two other bursts") << 2000 << true << 2;
}

namespace {

// One station of a burst: its agent, its queue and its purges.
struct BurstStation
{
    AgentProcess *agent;
    CupsNullQueue *queue;
    int count;
    // Stations side by side purge the more often: together they keep no
    // more jobs in CUPS' history than one does.
    int purgeEvery = PurgeEvery;
    int purged = 0;
    int purges = 0;

    int printed() const { return agent->agentLog().printedCount(); }
    void purgeNowAndThen()
    {
        if (printed() - purged >= purgeEvery) {
            purged = printed();
            ++purges;
            queue->purgeJobs();
        }
    }
};

// Every ticket of the station printed exactly once: its own "print job:"
// line with an id of the queue's own, and no ERR but a purge's.
void verifyEveryJobOnce(const BurstStation &station, bool atOnce)
{
    QCOMPARE(station.printed(), station.count);
    // A purge during the burst may take a job between its creation and its
    // document, which CUPS then refuses by name: the test's own doing, and
    // the ticket says so (it has its line: the job was made). Any other ERR
    // is a fault.
    QStringList errors;
    int takenByPurge = 0;
    const QRegularExpression purgedJob(
        QStringLiteral("^print job not accepted: Job #\\d+ does not exist\\.$"));
    QStringList lines;
    for (const LogEntry &entry : station.agent->agentLog().entries()) {
        if (entry.text.startsWith(JobLine))
            lines.append(entry.text.mid(JobLine.size()));
        if (entry.category != QLatin1String("ERR"))
            continue;
        if (atOnce && purgedJob.match(entry.text).hasMatch())
            ++takenByPurge;
        // The test reads three agents' output between its publishes: the
        // echo may drop lines, which the log file keeps.
        else if (!entry.text.startsWith(QLatin1String("standard output was full")))
            errors.append(entry.text);
    }
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
    QVERIFY2(takenByPurge <= station.purges, qPrintable(QString::number(takenByPurge)));

    QCOMPARE(lines.size(), station.count);
    QSet<QString> distinct;
    const QRegularExpression job(
        QStringLiteral("^%1-(\\d+)$").arg(QRegularExpression::escape(station.queue->name())));
    for (const QString &line : lines) {
        QVERIFY2(job.match(line).hasMatch(), qPrintable(line));
        distinct.insert(line);
    }
    QCOMPARE(distinct.size(), lines.size());
    QVERIFY(station.agent->isRunning());
}

} // namespace

// The id comes with the submission: no ticket without its line, no two
// tickets with the same id, each the queue's own; also while other stations
// crowd the same print server with bursts of their own.
void TestPrintJobs::everyTicketItsJob()
{
    QFETCH(int, count);
    QFETCH(bool, atOnce);
    QFETCH(int, beside);
    CHECKED(startConnected());

    std::vector<std::unique_ptr<TestSupport::Station>> besides;
    const int purgeEvery = PurgeEvery / (1 + beside);
    QList<BurstStation> stations{{&_station.agent(), &_station.nullQueue(), count, purgeEvery}};
    QStringList topics{RequestTopic};
    for (int i = 1; i <= beside; ++i) {
        const QString station = QStringLiteral("%1_beside_%2").arg(StationId).arg(i);
        besides.push_back(std::make_unique<TestSupport::Station>());
        TestSupport::Station &other = *besides.back();
        QVERIFY2(other.setUp({station, User, Password, TestSupport::Station::Queue::NullRaw,
                              QStringLiteral("ta-printjobs-beside")}),
                 qPrintable(other.errorString()));
        // On the first station's broker.
        other.writeSettings(_station.broker().port());
        AgentProcess &agent = other.agent();
        QVERIFY(agent.start());
        topics << QStringLiteral("velmira/test/print/sub/%1/model").arg(station);
        QTRY_COMPARE_WITH_TIMEOUT(
            agent.agentLog().count(QStringLiteral("mqtt subscribed  \"%1\"").arg(topics.last())), 1,
            ConnectTimeoutMs);
        stations.append({&agent, &other.nullQueue(), count / 2, purgeEvery});
    }
    const auto printed = [&stations] {
        int all = 0;
        for (const BurstStation &station : stations)
            all += station.printed();
        return all;
    };
    int total = 0;
    for (const BurstStation &station : stations)
        total += station.count;

    if (atOnce) {
        for (int i = 1; i <= count; ++i) {
            for (int s = 0; s < stations.size(); ++s) {
                if (i <= stations.at(s).count)
                    _client->publish(Mqtt::Message(0, topics.at(s),
                                                   ticketRequest(QStringLiteral("Cashier"), i), 0));
            }
            if (i % 50 == 0)
                QCoreApplication::processEvents();
        }
        // Minutes of printing on a loaded machine; it must keep going.
        int last = 0;
        QElapsedTimer progress;
        progress.start();
        while (printed() < total && progress.elapsed() < PrintTimeoutMs) {
            QTest::qWait(200);
            for (BurstStation &station : stations)
                station.purgeNowAndThen();
            if (printed() != last) {
                last = printed();
                progress.restart();
            }
        }
    } else {
        for (int i = 1; i <= count; ++i) {
            publish(i);
            QTRY_COMPARE_WITH_TIMEOUT(printed(), i, PrintTimeoutMs);
            stations.first().purgeNowAndThen();
        }
    }
    for (const BurstStation &station : stations)
        CHECKED(verifyEveryJobOnce(station, atOnce));
    for (const auto &other : besides)
        other->nullQueue().purgeJobs();
}

// CUPS_SERVER names a socket that takes connections and never answers: a
// burst of requests is received as it comes, the heartbeat keeps its time,
// each ticket ends with ERR naming the server; once the server answers
// again every request is printed; a stop ends the agent at once and says
// how many queued tickets were not printed.
void TestPrintJobs::silentPrintServer()
{
    CupsProxy server(realCupsServer());
    server.setBehaviour(CupsProxy::Silent);
    CHECKED(startBehind(server));
    QSignalSpy heartbeats(_client.get(), &Mqtt::Client::received);
    _client->subscribe(HeartbeatTopic, 0);
    // The first heartbeat went out at the connection, before this subscription.
    QElapsedTimer sinceConnected;
    sinceConnected.start();

    // Each "Received" within a second of its publish, however long the
    // tickets before it wait for the print server.
    constexpr int Burst = 30;
    QList<QDateTime> published;
    for (int i = 1; i <= Burst; ++i) {
        publish(i);
        published << QDateTime::currentDateTime();
    }
    const QString received = QStringLiteral("Received");
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().agentLog().count(received), Burst, 10000);
    int seen = 0;
    for (const LogEntry &entry : _station.agent().agentLog().entries()) {
        if (entry.text != received)
            continue;
        const qint64 late = published.at(seen++).msecsTo(entry.time);
        QVERIFY2(
            late < 1000,
            qPrintable(
                QStringLiteral("request %1 received %2 ms after its publish").arg(seen).arg(late)));
    }

    // Silent: each ticket ends with ERR naming the server, within its deadline.
    const QString noAnswer = QStringLiteral("print server %1 did not answer").arg(server.path());
    const auto errors = [this, &noAnswer] { return errorsStartingWith(noAnswer); };
    constexpr int Silent = 3;
    QTRY_VERIFY_WITH_TIMEOUT(errors() >= Silent, Silent * 20000);
    QVERIFY(server.connections() >= Silent);
    QCOMPARE(jobLines().size(), 0);
    for (const QString &line : errorLines(_station.agent().agentLog()))
        QVERIFY2(!line.contains(QLatin1String("Success"))
                     && !line.contains(QLatin1String("successful-ok")),
                 qPrintable(line));

    // The link held all along: one connection, and the heartbeat on time
    // while the burst still waits for the print server.
    QTRY_VERIFY_WITH_TIMEOUT(!heartbeats.isEmpty(), HeartbeatMs + HeartbeatSlackMs);
    QVERIFY2(sinceConnected.elapsed() < HeartbeatMs + HeartbeatSlackMs,
             qPrintable(QString::number(sinceConnected.elapsed())));
    QCOMPARE(_station.agent().agentLog().count(QStringLiteral("mqtt Connected ")), 1);
    QCOMPARE(_station.agent().agentLog().count(QStringLiteral("mqtt Disconnected ")), 0);

    // Answering again: the rest of the burst and every request from now on
    // is printed.
    server.setBehaviour(CupsProxy::Relay);
    constexpr int Later = 5;
    for (int i = 1; i <= Later; ++i)
        publish(100 + i);
    QTRY_COMPARE_WITH_TIMEOUT(jobLines().size() + errors(), Burst + Later, 2 * PrintTimeoutMs);
    QVERIFY(jobLines().size() >= Later);

    // Silent again, tickets queued: SIGTERM ends the agent at once, and the
    // log counts the tickets it did not print.
    server.setBehaviour(CupsProxy::Silent);
    constexpr int Queued = 5;
    for (int i = 1; i <= Queued; ++i)
        publish(200 + i);
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().agentLog().count(received), Burst + Later + Queued,
                              PrintTimeoutMs);
    int dropped = 0;
    CHECKED(stopCountingNotPrinted(&dropped));
    // One of them may have been under way, and is cut short.
    QVERIFY2(dropped >= Queued - 1, qPrintable(_station.agent().agentLog().text()));
}

// More tickets than the print stage holds, against a print server that never
// answers: each one past the bound gets ERR naming it, and a stop ends the
// agent at once, counting the tickets left.
void TestPrintJobs::queueBoundNamesTheTicket()
{
    CupsProxy server(realCupsServer());
    server.setBehaviour(CupsProxy::Silent);
    CHECKED(startBehind(server));

    // Beyond the bound by more than the tickets that leave the queue while
    // the rest arrive (one per 5 s look-up, minutes under the sanitizers).
    constexpr int Beyond = 200;
    const int total = PrintStageMaxTickets + Beyond;
    for (int i = 1; i <= total; ++i)
        publish(i);
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().agentLog().count(QStringLiteral("Received")), total,
                              400000);
    const QRegularExpression full(
        QStringLiteral(
            "^print queue full \\((\\d+) tickets waiting, at most %1 tickets or \\d+ MiB\\): "
            "ticket (\\d+) not printed$")
            .arg(PrintStageMaxTickets));
    QList<int> refused;
    for (const QString &line : errorLines(_station.agent().agentLog())) {
        const QRegularExpressionMatch match = full.match(line);
        if (match.hasMatch()) {
            QCOMPARE(match.captured(1).toInt(), PrintStageMaxTickets);
            refused << match.captured(2).toInt();
        }
    }
    // The first tickets left the queue for the print server meanwhile.
    QVERIFY2(!refused.isEmpty() && refused.size() <= Beyond,
             qPrintable(QString::number(refused.size())));
    QVERIFY(refused.first() > PrintStageMaxTickets);
    QCOMPARE(refused.last(), total);

    int dropped = 0;
    CHECKED(stopCountingNotPrinted(&dropped));
    QVERIFY2(dropped >= PrintStageMaxTickets - Beyond, qPrintable(QString::number(dropped)));
}

// A server that answers a byte every 200 ms: the deadline holds for the
// whole call, and the next request is received meanwhile.
void TestPrintJobs::tricklingPrintServer()
{
    CupsProxy server(realCupsServer());
    server.setBehaviour(CupsProxy::Trickle);
    server.setTrickleIntervalMs(200);
    CHECKED(startBehind(server));

    QElapsedTimer clock;
    clock.start();
    publish(1);
    publish(2);
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().agentLog().count(QStringLiteral("Received")), 2,
                              5000);
    const QString noAnswer
        = QStringLiteral("print server %1 did not answer in time").arg(server.path());
    const auto errors = [this, &noAnswer] { return errorsStartingWith(noAnswer); };
    // The queue's look-up has 5 s for all its reads; room for a loaded machine.
    QTRY_VERIFY_WITH_TIMEOUT(errors() >= 1, 15000);
    QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(jobLines().size(), 0);
}

void TestPrintJobs::answerNotConfirmed_data()
{
    QTest::addColumn<int>("behaviour");
    QTest::addColumn<int>("operation");
    QTest::newRow("creation's answer never comes")
        << int(CupsProxy::HoldAnswer) << int(CupsProxy::CreateJob);
    QTest::newRow("document's answer never comes")
        << int(CupsProxy::HoldAnswer) << int(CupsProxy::SendDocument);
    QTest::newRow("creation's connection closed, then refused")
        << int(CupsProxy::CloseFirst) << int(CupsProxy::CreateJob);
    QTest::newRow("look-up's connection closed, then refused")
        << int(CupsProxy::CloseFirst) << int(CupsProxy::GetPrinterAttributes);
}

// One answer lost on the way, or a connection that cannot be opened for a
// while: the ticket is printed once, with its line, and no ERR calls it a
// failure.
void TestPrintJobs::answerNotConfirmed()
{
    QFETCH(int, behaviour);
    QFETCH(int, operation);
    CupsProxy server(realCupsServer());
    server.setBehaviour(CupsProxy::Behaviour(behaviour), quint16(operation), 1);
    server.setHoldMs(-1);
    server.setClosedMs(1500);
    CHECKED(startBehind(server));

    publish(1);
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().agentLog().printedCount(), 1, PrintTimeoutMs);
    QVERIFY2(errorLines(_station.agent().agentLog()).isEmpty(),
             qPrintable(errorLines(_station.agent().agentLog()).join(QLatin1Char('\n'))));
    const int id = onlyJobId(_station.nullQueue().name());
    QVERIFY2(id > 0, qPrintable(jobLines().join(QLatin1Char('\n'))));

    // Exactly one job made and given its document, as the proxy saw them
    // pass (a creation it closed unread never reached the server).
    const bool creationClosed
        = behaviour == CupsProxy::CloseFirst && operation == CupsProxy::CreateJob;
    QCOMPARE(server.requests(CupsProxy::CreateJob) - (creationClosed ? 1 : 0), 1);
    QCOMPARE(server.requests(CupsProxy::SendDocument), 1);
    // CUPS keeps a few hundred ended jobs for the whole machine: where it
    // still has the ticket's, it is the one named and it completed.
    cups_job_t *jobs = nullptr;
    const int count
        = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, _station.nullQueue().name().toUtf8().constData(),
                       0, CUPS_WHICHJOBS_ALL);
    for (int i = 0; i < count; ++i) {
        if (QByteArray(jobs[i].title).startsWith("ticket 1 ["))
            QCOMPARE(jobs[i].id, id);
    }
    cupsFreeJobs(count, jobs);
    QTRY_VERIFY_WITH_TIMEOUT(
        QStringList({QString(), QStringLiteral("completed")})
            .contains(cupsJobAttributes(id).value(QStringLiteral("job-state"))),
        PrintTimeoutMs);
}

void TestPrintJobs::oneCopyOnThePaperOfTheSettings_data()
{
    QTest::addColumn<int>("units");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    // The media keyword CUPS records: millimetres exactly, else points.
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<qreal>("widthThere");
    QTest::addColumn<qreal>("heightThere");
    QTest::newRow("millimetres") << 0 << 80 << 130 << "mm" << 80.0 << 130.0;
    QTest::newRow("points") << 1 << 226 << 368 << "pt" << 226.0 << 368.0;
    QTest::newRow("inches") << 2 << 3 << 5 << "pt" << 216.0 << 360.0;
    QTest::newRow("pica") << 3 << 19 << 31 << "pt" << 228.0 << 372.0;
    // 1 didot point 0.376 mm, 1 cicero 12 of them.
    QTest::newRow("didot") << 4 << 213 << 346 << "pt" << 227.0 << 368.8;
    QTest::newRow("cicero") << 5 << 18 << 29 << "pt" << 230.2 << 370.9;
}

// A queue whose default is two copies still prints one, and the paper
// reaches it as a size it knows.
void TestPrintJobs::oneCopyOnThePaperOfTheSettings()
{
    QFETCH(int, units);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QString, suffix);
    QFETCH(qreal, widthThere);
    QFETCH(qreal, heightThere);
    QVERIFY2(_station.nullQueue().setOption(QStringLiteral("copies-default=2")),
             qPrintable(_station.nullQueue().errorString()));
    // Held in the queue: CUPS forgets ended jobs early when the machine has many.
    QVERIFY2(_station.nullQueue().setEnabled(false),
             qPrintable(_station.nullQueue().errorString()));
    CHECKED(startConnected());
    _station.agent().setSetting(QStringLiteral("paper/Units"), units);
    _station.agent().setSetting(QStringLiteral("paper/Width"), width);
    _station.agent().setSetting(QStringLiteral("paper/Height"), height);
    _station.agent().setSetting(QStringLiteral("paper/Margin"), 2);

    publish(1);
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().agentLog().printedCount(), 1, PrintTimeoutMs);
    const int id = onlyJobId(_station.nullQueue().name());
    QVERIFY2(id > 0, qPrintable(_station.agent().agentLog().text()));
    const QMap<QString, QString> attributes = cupsJobAttributes(id);
    QCOMPARE(attributes.value(QStringLiteral("copies")), QStringLiteral("1"));
    const QString media = attributes.value(QStringLiteral("media"));
    const QRegularExpression custom(QStringLiteral("^Custom\\.([0-9.]+)x([0-9.]+)%1$").arg(suffix));
    const QRegularExpressionMatch match = custom.match(media);
    QVERIFY2(match.hasMatch(), qPrintable(media));
    QVERIFY2(qAbs(match.captured(1).toDouble() - widthThere) < 0.5
                 && qAbs(match.captured(2).toDouble() - heightThere) < 0.5,
             qPrintable(media));
}

void TestPrintJobs::queueAsLpChooses_data()
{
    QTest::addColumn<QString>("choice");
    QTest::newRow("LPDEST before PRINTER") << "LPDEST";
    QTest::newRow("the user's lpoptions") << "user";
    QTest::newRow("the system's lpoptions") << "system";
}

// The queue chosen as lp chooses it, by the agent and by check alike.
void TestPrintJobs::queueAsLpChooses()
{
    QFETCH(QString, choice);
    CupsNullQueue other(QStringLiteral("ta-printjobs-other"), CupsNullQueue::Raw);
    QVERIFY2(other.create(), qPrintable(other.errorString()));
    QTemporaryDir home(temporaryDirTemplate(QStringLiteral("printjobs-home")));
    QTemporaryDir serverRoot(temporaryDirTemplate(QStringLiteral("printjobs-root")));
    QVERIFY(home.isValid() && serverRoot.isValid());
    QVERIFY(QDir(home.path()).mkdir(QStringLiteral(".cups")));
    const auto write = [](const QString &path, const QByteArray &text) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
    };
    const QByteArray line = "Default " + _station.nullQueue().name().toUtf8() + " copies=1\n";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.remove(QStringLiteral("PRINTER"));
    env.remove(QStringLiteral("LPDEST"));
    if (choice == QLatin1String("LPDEST")) {
        _station.agent().setPrinter(other.name());
        env.insert(QStringLiteral("PRINTER"), other.name());
        _station.agent().setEnvironment(QStringLiteral("LPDEST"), _station.nullQueue().name());
        env.insert(QStringLiteral("LPDEST"), _station.nullQueue().name());
    } else {
        _station.agent().setPrinter(QString());
        const QString file = choice == QLatin1String("user")
            ? home.filePath(QStringLiteral(".cups/lpoptions"))
            : serverRoot.filePath(QStringLiteral("lpoptions"));
        QVERIFY(write(file, "Dest " + other.name().toUtf8() + " copies=1\n" + line));
    }
    _station.agent().setEnvironment(QStringLiteral("HOME"), home.path());
    _station.agent().setEnvironment(QStringLiteral("CUPS_SERVERROOT"), serverRoot.path());
    env.insert(QStringLiteral("CUPS_SERVERROOT"), serverRoot.path());
    // libcups reads client.conf from there: the real server all the same.
    _station.agent().setEnvironment(QStringLiteral("CUPS_SERVER"), realCupsServer());
    env.insert(QStringLiteral("CUPS_SERVER"), realCupsServer());
    CHECKED(startConnected());

    publish(1);
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().agentLog().printedCount(), 1, PrintTimeoutMs);
    QVERIFY2(onlyJobId(_station.nullQueue().name()) > 0,
             qPrintable(_station.agent().agentLog().text()));
    QCOMPARE(_station.agent().agentLog().count(
                 QStringLiteral("print queue: \"%1\"").arg(_station.nullQueue().name())),
             1);

    // check and test-print name the same queue.
    for (const QString &command : {QStringLiteral("check"), QStringLiteral("test-print")}) {
        QProcess tool;
        tool.setProcessEnvironment(env);
        tool.start(QStringLiteral(TICKET_PREVIEW_BINARY),
                   {command, _station.agent().workingDirectory()});
        QVERIFY(tool.waitForFinished(60000));
        const QString report = QString::fromUtf8(tool.readAllStandardOutput());
        QVERIFY2(report.contains(QStringLiteral("printer: %1 (").arg(_station.nullQueue().name())),
                 qPrintable(report));
    }
}

// A template within the size caps whose fitting takes long (1,650 lines of
// one long word each): refused with ERR past the layout's time bound,
// while the agent goes on receiving.
void TestPrintJobs::layoutBoundedInTime()
{
    QByteArray html = "<html><body>";
    const QByteArray word(60, 'W');
    for (int i = 0; i < 1650; ++i)
        html += "<p>" + word + "</p>";
    html += "<p>_NUMBER_</p></body></html>";
    QFile file(_station.agent().filePath(QStringLiteral("slow.html")));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(html) == html.size());
    file.close();
    CHECKED(startConnected());
    _station.agent().setSetting(QStringLiteral("paper/templatePath"),
                                QStringLiteral("./slow.html"));

    QElapsedTimer clock;
    clock.start();
    publish(1);
    const QString refused = QStringLiteral("ticket 1 not laid out within 10 s");
    QTRY_COMPARE_WITH_TIMEOUT(errorsStartingWith(refused), 1, 25000);
    QVERIFY2(clock.elapsed() < 25000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(jobLines().size(), 0);
}

// A number too wide for the paper gets smaller text: the log says so, with
// the size it came to.
void TestPrintJobs::everyShrunkLineLogged()
{
    CHECKED(startConnected());
    const QString number = QStringLiteral("12345678901234567890123456789012");
    _client->publish(
        Mqtt::Message(0, RequestTopic, ticketRequest(QStringLiteral("Cashier"), number), 0));
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().agentLog().printedCount(), 1, PrintTimeoutMs);
    QCOMPARE(jobLines().size(), 1);
    const QRegularExpression shrunk(
        QStringLiteral("^ticket line \\d+ \"%1\" scaled to [0-9.]+% \\([0-9.]+ (px|pt) high\\)")
            .arg(number));
    int lines = 0;
    for (const LogEntry &entry : _station.agent().agentLog().entries())
        lines += shrunk.match(entry.text).hasMatch();
    QVERIFY2(lines == 1, qPrintable(_station.agent().agentLog().text()));
}

QTEST_MAIN(TestPrintJobs)
#include "tst_printjobs.moc"
