// What a technician reads in the agent's log when the connection does not
// come about, and how the agent ends on SIGTERM, SIGINT and SIGHUP: the real
// executable against a real mosquitto.

#include "tests/harness/agentprocess.h"
#include "tests/harness/cupsqueue.h"
#include "tests/harness/defaultsettings.h"
#include "tests/harness/station.h"
#include "tests/harness/support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>
#include <unistd.h>

using namespace TestSupport;

namespace {

// Ends up in the agent's settings and in the request topic, so publish() below must build its
// topic from this same value.
const QString StationId = QStringLiteral("print_agentlog");
const QString User = QStringLiteral("log-agent");
const QString Password = QStringLiteral("s3cret-log");
const QString Started = QStringLiteral("application started, ver. 1.11");
// The tests wait for this line before they send a signal or publish a request: by then the agent
// is connected and listening, so nothing they do next can come too early.
const QString Subscribed = TestSupport::subscribedLine(TestSupport::stationRequestTopic(StationId));

constexpr int LogTimeoutMs = 15000;
constexpr int StopTimeoutMs = 10000;
// Nothing in these tests sets the interval, so this has to agree with what the agent runs with;
// connectionFailureNamesItsCause() allows one second either way.
constexpr int ReconnectIntervalS = 30;

// The entry whose text starts with prefix, in the given category; a null
// time when there is none.
LogEntry findEntry(const QList<LogEntry> &log, const QString &prefix, const QString &category)
{
    // Text and category must match in the same entry: the right text under another category is
    // passed over and the search goes on. The first match in log order wins. Callers tell a hit
    // from a miss by time.isValid().
    for (const LogEntry &entry : log) {
        if (entry.text.startsWith(prefix) && entry.category == category)
            return entry;
    }
    return LogEntry();
}

} // namespace

class TestAgentLog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void connectionFailureNamesItsCause_data();
    void connectionFailureNamesItsCause();
    void hostNameIsReportedAtStart();
    void connectsWithCleanSession();
    void stopsCleanlyOnSignal_data();
    void stopsCleanlyOnSignal();
    void missingTicketImageIsNamed_data();
    void missingTicketImageIsNamed();
    void unusableLogIsSaidOnce_data();
    void unusableLogIsSaidOnce();

private:
    // One request through mosquitto_pub on the station's topic.
    void publish(int number);

    // One object serves all the tests. Qt Test calls init() and cleanup() around each test
    // function and around each of its data rows, so no row sees the files or the broker of the one
    // before.
    TestSupport::Station _station;
};

void TestAgentLog::init()
{
    // Only the identity is given here and no print queue; the tests that print create a
    // CupsNullQueue of their own and point the agent at it.
    QVERIFY2(_station.setUp({StationId, User, Password}), qPrintable(_station.errorString()));
}

void TestAgentLog::cleanup()
{
    _station.tearDown();
}

void TestAgentLog::connectionFailureNamesItsCause_data()
{
    QTest::addColumn<bool>("brokerUp");
    QTest::addColumn<QString>("password");
    // %1 stands for the port.
    QTest::addColumn<QString>("failure");

    QTest::newRow("nothing listens")
        << false << Password
        << QStringLiteral("mqtt connection to 127.0.0.1 port %1 failed: connection refused "
                          "(nothing listens on that port); next attempt at ");
    // The two-argument arg() fills both places in one pass and puts "%1" back where it was, so the
    // port can still be filled in later. A plain arg(User) would put the user name in the port's
    // place, since arg() replaces the lowest number first.
    QTest::newRow("wrong password")
        << true << QStringLiteral("not-the-password")
        << QStringLiteral("mqtt broker 127.0.0.1 port %1 refused the connection: not authorised "
                          "(user \"%2\"); next attempt at ")
               .arg(QStringLiteral("%1"), User);
}

// Each row provokes one kind of failure, then checks the line for its text, its category, its
// being said once, and the time it announces for the next attempt.
void TestAgentLog::connectionFailureNamesItsCause()
{
    QFETCH(bool, brokerUp);
    QFETCH(QString, password);
    QFETCH(QString, failure);

    ReservedPort reserved; // refuses connections while nothing listens
    quint16 port = reserved.port();
    if (brokerUp) {
        // The reservation is given up before mosquitto starts, and from here on the port is the
        // broker's own. In the other row the reservation stays in force until the test ends, so
        // nothing else can start listening there.
        reserved.release();
        QVERIFY(_station.broker().start());
        port = _station.broker().port();
    }
    QVERIFY(port != 0);
    // The settings are written with the row's password rather than through writeSettings(), which
    // takes none; that is how the wrong one reaches the agent.
    _station.agent().setCompleteSettings(port, User, password, StationId);
    QVERIFY(_station.agent().start());

    // This is the line up to and including "next attempt at ", so its length is also the position
    // at which the time begins.
    const QString failureLine = failure.arg(port);
    QTRY_VERIFY_WITH_TIMEOUT(_station.agent().indexOf(failureLine) >= 0, LogTimeoutMs);
    const QList<LogEntry> log = _station.agent().log();

    const LogEntry attempt
        = findEntry(log, QStringLiteral("mqtt connecting to 127.0.0.1 port %1").arg(port),
                    QStringLiteral("default"));
    QVERIFY2(attempt.time.isValid(), "no line for the connection attempt");
    const LogEntry failed = findEntry(log, failureLine, QStringLiteral("ERR"));
    QVERIFY2(failed.time.isValid(), "the failure is not in category ERR");
    // Equal times are accepted, because a refusal on the loopback address can come within the
    // resolution of the log's time stamps.
    QVERIFY(attempt.time <= failed.time);
    QCOMPARE(_station.agent().count(failed.text), 1); // one line per failed attempt

    // The next attempt's time is the reconnection interval after the failure.
    const QTime next
        = QTime::fromString(failed.text.mid(failureLine.size(), 8), QStringLiteral("hh:mm:ss"));
    QVERIFY2(next.isValid(), qPrintable(failed.text));
    // The line gives a time of day without a date, so an attempt after midnight seems to lie in
    // the past. A failure at 23:59:45 with the next attempt at 00:00:15 gives 15 - 86385 = -86370;
    // adding 86400 makes it 30.
    const int ahead = failed.time.time().secsTo(next);
    const int aheadAcrossMidnight = ahead < 0 ? ahead + 24 * 3600 : ahead;
    QVERIFY2(qAbs(aheadAcrossMidnight - ReconnectIntervalS) <= 1, qPrintable(failed.text));
    QVERIFY(_station.agent().isRunning());
}

void TestAgentLog::hostNameIsReportedAtStart()
{
    // The broker does run, on the port the agent is given: if the agent looked up "localhost" it
    // could connect, and the failure awaited at the end would not come.
    QVERIFY(_station.broker().start());
    _station.writeSettings();
    // Has to follow writeSettings(), which writes the complete settings; this replaces the host
    // alone.
    _station.agent().setSetting(QStringLiteral("mqtt/host"), QStringLiteral("localhost"));
    QVERIFY(_station.agent().start());

    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Started), 1, LogTimeoutMs);
    // The log is read once, as soon as the start line is there, so the complaint and the
    // connection attempt must both have been logged by then. The failure itself may come later and
    // is waited for separately.
    const QList<LogEntry> log = _station.agent().log();
    const LogEntry named = findEntry(
        log,
        QStringLiteral(
            "mqtt host \"localhost\" is not a numeric address: host names are not looked "
            "up, so the agent connects to no address"),
        QStringLiteral("ERR"));
    QVERIFY2(named.time.isValid(), "no ERR line about the host name");
    QVERIFY(
        findEntry(
            log,
            QStringLiteral("mqtt connecting to no address port %1").arg(_station.broker().port()),
            QStringLiteral("default"))
            .time.isValid());
    QTRY_VERIFY_WITH_TIMEOUT(
        _station.agent().indexOf(QStringLiteral("mqtt connection to no address port %1 failed: ")
                                     .arg(_station.broker().port()))
            >= 0,
        LogTimeoutMs);
}

// A session kept on the broker for a client identifier that no later run
// uses would stay there for ever, with its subscription.
void TestAgentLog::connectsWithCleanSession()
{
    QVERIFY(_station.broker().start());
    _station.writeSettings();
    QVERIFY(_station.agent().start());
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, LogTimeoutMs);

    // mosquitto: "New client connected from ADDRESS as ID (p2, c1, k60, u'USER')."
    const QRegularExpression connectedAs(
        QStringLiteral("New client connected from \\S+ as \\S+ \\(p\\d+, c(\\d), k60, u'%1'\\)")
            .arg(User));
    // No wait is needed: the agent can only report its subscription after the broker has accepted
    // the connection. The pattern captures the digit after "c" instead of demanding 1, so a kept
    // session shows up as 0 against 1 and not as a missing line.
    const QRegularExpressionMatch match = connectedAs.match(_station.broker().logText());
    QVERIFY2(match.hasMatch(), qPrintable(_station.broker().logText()));
    QCOMPARE(match.captured(1), QStringLiteral("1"));
}

void TestAgentLog::stopsCleanlyOnSignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("name");
    QTest::newRow("SIGTERM from a service manager") << int(SIGTERM) << QStringLiteral("SIGTERM");
    QTest::newRow("SIGINT from Ctrl+C") << int(SIGINT) << QStringLiteral("SIGINT");
    QTest::newRow("SIGHUP from a closed terminal") << int(SIGHUP) << QStringLiteral("SIGHUP");
}

void TestAgentLog::stopsCleanlyOnSignal()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, name);

    QVERIFY(_station.broker().start());
    _station.writeSettings();
    QVERIFY(_station.agent().start());
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, LogTimeoutMs);

    // The identifier ends in random characters and differs from run to run, so it is taken from
    // the broker's log.
    const QRegularExpression connectedAs(
        QStringLiteral("New client connected from \\S+ as (\\S+) "));
    const QRegularExpressionMatch match = connectedAs.match(_station.broker().logText());
    QVERIFY2(match.hasMatch(), "the broker did not log the agent's connection");
    const QString clientId = match.captured(1);

    QVERIFY(_station.agent().stopWithSignal(signalNumber, StopTimeoutMs));
    // A process that the signal itself kills is reported as CrashExit; a normal exit with code 0
    // shows that the agent caught the signal and left its event loop in order.
    QCOMPARE(_station.agent().exitStatus(), QProcess::NormalExit);
    QCOMPARE(_station.agent().exitCode(), 0);
    QCOMPARE(_station.agent().count(QStringLiteral("application stopped on %1").arg(name),
                                    QStringLiteral("STD")),
             1);

    // mosquitto says "disconnected." for a DISCONNECT, "closed its
    // connection." for a client that just went.
    const QString clean = QStringLiteral("Client %1 disconnected.").arg(clientId);
    // The broker writes its log in its own time, so the good line is waited for. Once it is there
    // the connection's end has been logged, and the opposite line can be ruled out without
    // waiting.
    QTRY_VERIFY_WITH_TIMEOUT(_station.broker().logText().contains(clean), LogTimeoutMs);
    QVERIFY(!_station.broker().logText().contains(
        QStringLiteral("Client %1 closed its connection").arg(clientId)));
}

void TestAgentLog::missingTicketImageIsNamed_data()
{
    QTest::addColumn<bool>("logoThere");
    QTest::newRow("no data/icon.svg") << false;
    QTest::newRow("the logo in place") << true;
}

void TestAgentLog::missingTicketImageIsNamed()
{
    QFETCH(bool, logoThere);
    CupsNullQueue queue(QStringLiteral("ta-agentlog"));
    QVERIFY2(queue.create(), qPrintable(queue.errorString()));
    QVERIFY(_station.broker().start());
    _station.writeSettings();
    _station.agent().setPrinter(queue.name());
    // The helper puts the sample logo in place, as the installation does.
    const QString logo = _station.agent().filePath(QStringLiteral("data/icon.svg"));
    // Guards the row with the logo in place, which expects no complaint, and makes sure that the
    // other row really removes something.
    QVERIFY(QFile::exists(logo));
    if (!logoThere)
        QVERIFY(QFile::remove(logo));
    QVERIFY(_station.agent().start());
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, LogTimeoutMs);

    CHECKED(publish(17));
    // The image is needed to draw the ticket, so once the ticket is reported as printed a
    // complaint about it must already be in the log.
    QTRY_VERIFY_WITH_TIMEOUT(_station.agent().indexOf(QStringLiteral("pafe printed: ")) >= 0,
                             LogTimeoutMs);

    const QString missing
        = QStringLiteral("ticket image \"./data/icon.svg\" not found (%1): the ticket shows an "
                         "empty box in its place")
              .arg(logo);
    // The row with the logo is the counter-check: the same request must then give no such line.
    QCOMPARE(_station.agent().count(missing, QStringLiteral("ERR")), logoThere ? 0 : 1);
}

// A failed QVERIFY2 returns from this function only, so the tests call it through CHECKED to stop
// as well.
void TestAgentLog::publish(int number)
{
    QString error;
    QVERIFY2(
        _station.broker().publish(QStringLiteral("velmira/test/print/sub/%1/model").arg(StationId),
                                  ticketRequest(QStringLiteral("Cashier"), number), &error),
        qPrintable(error));
}

void TestAgentLog::unusableLogIsSaidOnce_data()
{
    QTest::addColumn<bool>("readOnlyDirectory");
    // %1 stands for the log directory.
    QTest::addColumn<QString>("reason");
    QTest::newRow("log is a file") << false << QStringLiteral("\"%1\" is not a directory");
    // This reason holds for an ordinary user; for root the test replaces it, since the directory
    // is then made read-only by a mount.
    QTest::newRow("log directory read-only") << true << QStringLiteral("Permission denied");
}

// Nothing can go to the log file, so the agent says why where a technician
// looks instead, once on standard error and once on standard output, and
// goes on printing.
void TestAgentLog::unusableLogIsSaidOnce()
{
    QFETCH(bool, readOnlyDirectory);
    QFETCH(QString, reason);

    const QString logDir = _station.agent().filePath(QStringLiteral("log"));
    if (readOnlyDirectory) {
        QVERIFY(QDir().mkpath(logDir));
        if (geteuid() == 0) {
            // Root ignores file modes: the directory is mounted read-only onto
            // itself in a mount namespace of the agent's own.
            const QString unshare = findProgram(QStringLiteral("unshare"));
            // Tries out whether a mount namespace can be had at all, which many containers forbid;
            // without one the row is skipped rather than failed.
            QProcess probe;
            probe.start(unshare, {QStringLiteral("-m"), QStringLiteral("true")});
            if (unshare.isEmpty() || !probe.waitForFinished(10000) || probe.exitCode() != 0)
                QSKIP("running as root without mount namespaces: no way to make a directory "
                      "read-only");
            // The agent's executable follows the script as an argument, so the shell sees it as
            // $0, and exec lets it take over the shell's process. The mount takes two steps
            // because a bind mount becomes read-only only when it is remounted.
            _station.agent().setLauncher(
                {unshare, QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                 QStringLiteral("mount --bind log log && mount -o remount,ro,bind "
                                "log log && exec \"$0\"")});
            reason = QStringLiteral("Read-only file system");
        } else {
            QVERIFY(QFile::setPermissions(logDir, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        }
    } else {
        // An empty file takes the name of the log directory, so the directory cannot be created.
        QFile blocker(logDir);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    CupsNullQueue queue(QStringLiteral("ta-agentlog"));
    QVERIFY2(queue.create(), qPrintable(queue.errorString()));
    QVERIFY(_station.broker().start());
    _station.writeSettings();
    _station.agent().setPrinter(queue.name());
    QVERIFY(_station.agent().start());
    // The other tests look in the log file; here there is none, so progress is followed on the
    // captured output.
    QTRY_VERIFY_WITH_TIMEOUT(_station.agent().output().contains(Subscribed), LogTimeoutMs);
    CHECKED(publish(18));
    QTRY_VERIFY_WITH_TIMEOUT(_station.agent().output().contains(QStringLiteral("pafe printed: ")),
                             LogTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(queue.pendingJobCount(), 0, LogTimeoutMs);
    QVERIFY(_station.agent().isRunning());

    const QString logFile
        = QStringLiteral("%1/log-%2.log")
              .arg(logDir, QLocale::c().toString(QDate::currentDate(), QStringLiteral("dd.MM.yy")));
    const QString said = QStringLiteral("log file \"%1\" cannot be opened: %2; log lines go to "
                                        "standard output only")
                             .arg(logFile, reason.arg(logDir));
    // Standard error and standard output arrive merged: the line twice.
    QCOMPARE(_station.agent().output().count(said + QLatin1Char('\n')), 2);
    QVERIFY(_station.agent().log().isEmpty());
    // Gives the owner write permission again, so that the directory can be cleared away
    // afterwards.
    QFile::setPermissions(logDir,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QTEST_GUILESS_MAIN(TestAgentLog)
#include "tst_agent_log.moc"
