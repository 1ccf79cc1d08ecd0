// `ticket-preview stations`, the fleet view: the real tool against a real
// mosquitto and real agents, whose own heartbeats it hears.

#include "agent/heartbeat.h"
#include "preview/stationtally.h"
#include "tests/harness/agentprocess.h"
#include "tests/harness/failurelogs.h"
#include "tests/harness/fakebroker.h"
#include "tests/harness/mosquittolog.h"
#include "tests/harness/station.h"
#include "tests/harness/support.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

// The broker is set up with these credentials in init() and the tool logs in with them. The name
// is also spelled out in the expected texts of failuresAreNamed_data() and
// countdownOnlyOnATerminal(), so a change here has to be made there too.
const QString User = QStringLiteral("fleet-view");
const QString Password = QStringLiteral("s3cret-fleet");
// The slash at the end belongs to the prefix: whatever follows it in a topic is the station's
// identifier. The "heartbeat prefix missing" row expects the tool's built-in default to be this
// same text, since that row removes the key and still wants the run to succeed.
const QString HeartbeatPrefix = QStringLiteral("velmira/test/print/alive/");
// Every level below the prefix: an identifier may hold "/".
const QString Filter = HeartbeatPrefix + QLatin1Char('#');

// Long enough for three agents to start and connect on a loaded machine.
const int ListenSeconds = 30;
const int StartTimeoutMs = 30000;
// This bounds the wait for heartbeats to show up once the agents have been started. It equals the
// 30 s of listening, because a heartbeat that took longer would come after the tool had stopped
// listening.
const int HeartbeatTimeoutMs = 30000;
// The tool's own deadlines (CONNACK, SUBACK, its goodbye) come on top of
// the listening.
const int ExitMarginMs = 40000;

// What a finished run left behind. The exit code stays -1 when the tool crashed or had to be
// stopped, a value no test expects, so such a run fails the exit code check and err tells why.
struct ToolRun
{
    int exitCode = -1;
    QString out;
    QString err;
};

// The lines of a run's standard error that are the tool's own (Qt's notes
// on the platform aside).
QStringList toolLines(const QString &text)
{
    QStringList lines;
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.startsWith(QLatin1String("stations: "))
            || line.startsWith(QLatin1String("ticket-preview ")))
            lines << line;
    }
    return lines;
}

// The tool with its standard error on a terminal of the test's own, whose
// output the test reads as it comes.
class TerminalProcess : public ChildProcess
{
public:
    // If openpty() fails, both descriptors are -1 and no notifier exists. Ask isValid() before
    // anything else: terminalClosed() uses the notifier without a check.
    TerminalProcess()
    {
        if (openpty(&_master, &_slave, nullptr, nullptr, nullptr) != 0) {
            _master = _slave = -1;
            return;
        }
        // Non-blocking, because readTerminal() reads until nothing is left: on a blocking
        // descriptor its last read would hold up the test's event loop. The flags already set are
        // read first and kept.
        fcntl(_master, F_SETFL, fcntl(_master, F_GETFL) | O_NONBLOCK);
        _reader = std::make_unique<QSocketNotifier>(_master, QSocketNotifier::Read);
        connect(_reader.get(), &QSocketNotifier::activated, this, [this] { readTerminal(); });
        // Once the child has its copy, the terminal closes with the child.
        connect(this, &QProcess::started, this, [this] { closeSlave(); });
    }
    // The order matters. The child is stopped while the terminal still exists, and the notifier
    // goes before the master is closed, so that it does not watch a closed descriptor.
    // closeSlave() has work left only if the child did not start.
    ~TerminalProcess() override
    {
        stopProcess(*this, 5000);
        _reader.reset();
        closeSlave();
        if (_master >= 0)
            ::close(_master);
    }

    bool isValid() const { return _master >= 0; }
    // Decoded from all bytes collected so far, not piece by piece: a character of several bytes
    // may be split between two reads. The text grows only while the test's event loop runs, as in
    // the QTRY macros.
    QString terminalText() const { return QString::fromUtf8(_text); }
    // readTerminal() disables the notifier at the end of the terminal, so the notifier's state
    // doubles as the flag for it.
    bool terminalClosed() const { return !_reader->isEnabled(); }

protected:
    // Runs in the child, after QProcess has connected its channels and before the tool is
    // executed. The dup2() therefore replaces the pipe on standard error, while standard output
    // stays a pipe. For such a process readAllStandardError() yields nothing of the tool's; its
    // notes and countdown are in terminalText().
    void setupChildProcess() override
    {
        ChildProcess::setupChildProcess();
        dup2(_slave, STDERR_FILENO);
    }

private:
    // Empties the terminal at one activation: it reads on after each piece and returns at EAGAIN,
    // when there is nothing more for now.
    void readTerminal()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(_master, buffer, sizeof buffer);
            if (got > 0) {
                _text.append(buffer, int(got));
                continue;
            }
            // On Linux, reading the master fails with EIO once the last slave is closed. That and
            // a read of 0 bytes count as the end. Without disabling the notifier, it would fire
            // again and again on the dead terminal.
            if (got == 0 || errno != EAGAIN)
                _reader->setEnabled(false); // the child has gone
            return;
        }
    }
    // May be called twice, from the started signal and from the destructor: the -1 makes the
    // second call do nothing. If the test kept its own slave open, the master would not report the
    // end when the child goes.
    void closeSlave()
    {
        if (_slave >= 0)
            ::close(_slave);
        _slave = -1;
    }

    int _master = -1;
    int _slave = -1;
    std::unique_ptr<QSocketNotifier> _reader;
    QByteArray _text;
};

} // namespace

// Two kinds of tests: some call heartbeatTime() and StationTally directly, the others run the
// built tool against a mosquitto or a scripted broker. Qt Test calls init() and cleanup() around
// every data row, so the rows share neither broker nor tool directory.
class TestStations : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void heartbeatReadsBackAsSent_data();
    void heartbeatReadsBackAsSent();
    void tallyJudgesGapsAndClocks_data();
    void tallyJudgesGapsAndClocks();
    void tallyIsBounded();
    void listsStationsAndFlagsSharedIdentifiers_data();
    void listsStationsAndFlagsSharedIdentifiers();
    void failuresAreNamed_data();
    void failuresAreNamed();
    void brokerFaultsAreNamed_data();
    void brokerFaultsAreNamed();
    void oddHeartbeatsAreShownSafely();
    void countdownOnlyOnATerminal_data();
    void countdownOnlyOnATerminal();
    void interruptEndsListeningWithTheList_data();
    void interruptEndsListeningWithTheList();

private:
    // The tool's directory: a settings.conf with the broker keys only, as
    // one that the agent would complete.
    void writeToolSettings(quint16 port, const QString &host, const QString &password);
    // Read before and after a run to show that the tool leaves its settings as they were.
    QByteArray toolSettings() const;
    void startTool(ChildProcess &process, const QStringList &arguments);
    ToolRun finish(ChildProcess &process, int timeoutMs);

    TestSupport::Station _station;
    // Kept apart from the station's own files, so that a listing of it shows whatever the tool
    // itself may have put there.
    std::unique_ptr<QTemporaryDir> _toolDir;
};

void TestStations::init()
{
    // The tool's peer: a broker with credentials, no agent of the station's own.
    TestSupport::Station::Setup setup(QString(), User, Password);
    // The tests that need agents start them themselves, after the tool has subscribed. An agent
    // running earlier would send its connecting heartbeat unheard, and the next one comes 90 s
    // later.
    setup.agent = false;
    QVERIFY2(_station.setUp(setup), qPrintable(_station.errorString()));
    _toolDir = std::make_unique<QTemporaryDir>(temporaryDirTemplate(QStringLiteral("stations")));
    QVERIFY(_toolDir->isValid());
}

void TestStations::cleanup()
{
    _station.tearDown();
    _toolDir.reset();
}

void TestStations::writeToolSettings(quint16 port, const QString &host, const QString &password)
{
    QFile file(QDir(_toolDir->path()).filePath(QStringLiteral("settings.conf")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The last three values go in through one arg() call, which replaces its markers in a single
    // pass: a per cent sign in the password would not be taken for a marker. The heartbeat prefix
    // is written out, so that the tool has no missing key to report.
    const QString content = QStringLiteral("[mqtt]\nhost=%1\nport=%2\nusername=%3\npassword=%4\n"
                                           "aliveTopic=%5\n")
                                .arg(host)
                                .arg(port)
                                .arg(User, password, HeartbeatPrefix);
    QVERIFY(file.write(content.toUtf8()) == content.toUtf8().size());
}

QByteArray TestStations::toolSettings() const
{
    QFile file(QDir(_toolDir->path()).filePath(QStringLiteral("settings.conf")));
    // A missing file gives a fixed text instead of an error. In the "no settings" row it is
    // returned both before and after the run, and the comparison then proves that the tool did not
    // create the file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(not readable)");
}

void TestStations::startTool(ChildProcess &process, const QStringList &arguments)
{
    // Run from elsewhere: the directory on the command line is what counts.
    process.setWorkingDirectory(QDir::tempPath());
    // The directory and options follow the subcommand in the order given. Waiting for the start
    // also delivers the started signal, on which TerminalProcess closes its slave.
    process.start(QStringLiteral(TICKET_PREVIEW_BINARY),
                  QStringList{QStringLiteral("stations")} + arguments);
    QVERIFY2(process.waitForStarted(StartTimeoutMs), qPrintable(process.errorString()));
}

// Waits for the end and collects the output. What a test has already taken with readLine() is no
// longer in out, which is why listsStationsAndFlagsSharedIdentifiers() puts that first line back
// into its report.
ToolRun TestStations::finish(ChildProcess &process, int timeoutMs)
{
    ToolRun run;
    // The state is asked first because waitForFinished() returns false for a process that has
    // already ended. So a test that waited in its event loop can call this with a timeout of 0
    // just to collect the results.
    const bool ended
        = process.state() == QProcess::NotRunning || process.waitForFinished(timeoutMs);
    // A tool killed by a signal ends with CrashExit and lands here too. It is stopped before its
    // standard error is read, so that what it wrote until then is in the message.
    if (!ended || process.exitStatus() != QProcess::NormalExit) {
        stopProcess(process, 5000);
        run.err = QStringLiteral("ticket-preview stations did not finish: ") + process.errorString()
            + QLatin1Char('\n') + QString::fromUtf8(process.readAllStandardError());
        return run;
    }
    run.exitCode = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

void TestStations::heartbeatReadsBackAsSent_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QDateTime>("reference"); // the reader's clock
    QTest::addColumn<QDateTime>("stated"); // invalid: not a heartbeat

    const QDateTime now(QDate(2024, 3, 5), QTime(8, 15, 42));
    QTest::newRow("as sent") << QByteArray("08:15:42, 05.03.24") << now << now;
    QTest::newRow("the clock of a station behind")
        << QByteArray("23:59:59, 04.03.24") << now
        << QDateTime(QDate(2024, 3, 4), QTime(23, 59, 59));
    // The year 2000 had a 29 February, 1900 did not: reading "00" as 1900 would make this date
    // invalid.
    QTest::newRow("29 February of a year ending in 00")
        << QByteArray("12:00:00, 29.02.00") << QDateTime(QDate(2000, 3, 1), QTime(0, 0))
        << QDateTime(QDate(2000, 2, 29), QTime(12, 0));
    // A station whose clock has just passed into 2100 sends "00" while the reader is still in
    // 2099. The century must come from the reader's clock, and here from the one after it, not
    // from a fixed 2000.
    QTest::newRow("across a century")
        << QByteArray("00:00:01, 01.01.00") << QDateTime(QDate(2099, 12, 31), QTime(23, 59, 59))
        << QDateTime(QDate(2100, 1, 1), QTime(0, 0, 1));
    // Read in 2024, "99" is 1999, which is 25 years away, and not 2099, which is 75 years away.
    QTest::newRow("last century") << QByteArray("10:00:00, 01.01.99") << now
                                  << QDateTime(QDate(1999, 1, 1), QTime(10, 0));
    // Texts that are nearly heartbeats. Several have exactly the 18 characters of a genuine one,
    // such as "8:15:42, 05.03.24 " with its trailing space or "08:15:42; 05.03.24", so a check of
    // the length alone would let them through. Others have the right form but name a moment that
    // does not exist, such as 31 February.
    for (const char *payload :
         {"08:15:42, 05.03.2024", "08:15:42,05.03.24", "08:15:42, 05.03.2", "8:15:42, 05.03.24 ",
          "08:15:42; 05.03.24", "+8:15:42, 05.03.24", "24:00:00, 05.03.24", "08:60:00, 05.03.24",
          "08:15:42, 31.02.24", "08:15:42, 00.03.24", "08:15:42, 05.13.24", "garbage garbage ab",
          ""})
        QTest::newRow(payload) << QByteArray(payload) << now << QDateTime();
    // Digits of another script are digits to Qt, not to the queue server.
    QTest::newRow("Arabic-Indic digits")
        << QStringLiteral("\u0660\u0668:15:42, 05.03.24").toUtf8() << now << QDateTime();
}

void TestStations::heartbeatReadsBackAsSent()
{
    QFETCH(QByteArray, payload);
    QFETCH(QDateTime, reference);
    QFETCH(QDateTime, stated);

    const QDateTime read = heartbeatTime(payload, reference);
    // Validity is compared for all rows, the moment itself only for those that state one. The
    // round trip below also covers the lost century: 1999 is written as "99" and, with a reference
    // in 2024, must come back as 1999.
    QCOMPARE(read.isValid(), stated.isValid());
    if (stated.isValid()) {
        QCOMPARE(read, stated);
        // What the agent sends for that moment reads back as it.
        QCOMPARE(heartbeatTime(heartbeatText(stated).toUtf8(), reference), stated);
    }
}

void TestStations::tallyJudgesGapsAndClocks_data()
{
    QTest::addColumn<QList<qint64>>("arrivals"); // ms, one station's heartbeats
    QTest::addColumn<int>("clockSeconds"); // the station's clock against the tool's
    QTest::addColumn<bool>("shared");
    QTest::addColumn<bool>("irregular");

    using Times = QList<qint64>;
    QTest::newRow("one heartbeat") << Times{0} << 0 << false << false;
    QTest::newRow("one agent's period") << Times{0, 90000, 180000} << 0 << false << false;
    // The gaps here are 93 s and 87 s: a late heartbeat makes the next gap shorter than the
    // period, and that must not raise a flag.
    QTest::newRow("a print delayed one") << Times{0, 93000, 180000} << 0 << false << false;
    QTest::newRow("two agents started together") << Times{0, 300} << 0 << true << false;
    // This row and the next pin down the limit: a gap of 24,999 ms means a shared identifier, one
    // of 25,000 ms is merely irregular.
    QTest::newRow("just under the threshold") << Times{0, 24999} << 0 << true << false;
    QTest::newRow("at the threshold") << Times{0, 25000} << 0 << false << true;
    QTest::newRow("reconnected 30 s later") << Times{0, 30000} << 0 << false << true;
    // All gaps are 45 s, too long to count as shared. The verdict is the same as for a single
    // agent that reconnected: irregular.
    QTest::newRow("two agents half a period apart")
        << Times{0, 45000, 90000, 135000} << 0 << false << true;
    // The gap is 10 s short of the 90 s period and still passes as regular.
    QTest::newRow("late within the period's tolerance") << Times{0, 80000} << 0 << false << false;
    QTest::newRow("a station behind") << Times{0} << -125 << false << false;
    // The tally's clock stands at 23:58:00 on 31 December 2024, so this station's first payload
    // reads 00:58:00, 01.01.25. The offset has to come out as 3600 s although the day and the year
    // differ.
    QTest::newRow("a station an hour ahead") << Times{0, 90000} << 3600 << false << false;
}

void TestStations::tallyJudgesGapsAndClocks()
{
    QFETCH(QList<qint64>, arrivals);
    QFETCH(int, clockSeconds);
    QFETCH(bool, shared);
    QFETCH(bool, irregular);

    // Late in its second: the heartbeat states whole seconds only.
    const QDateTime start(QDate(2024, 12, 31), QTime(23, 58, 0, 999));
    StationTally tally;
    for (const qint64 ms : arrivals) {
        // The wall-clock arrival and the elapsed milliseconds are both made from ms, so the gaps
        // and the clock offset describe the same sequence of events.
        const QDateTime arrival = start.addMSecs(ms);
        tally.add(QStringLiteral("print_a"), heartbeatText(arrival.addSecs(clockSeconds)).toUtf8(),
                  arrival, ms);
    }
    // A second station whose payload is no time. It must be listed and counted without a known
    // clock, and must not disturb the verdict on the first. Its name sorts after "print_a", so
    // first() and last() below tell the two apart.
    tally.add(QStringLiteral("print_other"), QByteArrayLiteral("not a time"), start, 0);

    const QList<StationSeen> stations = tally.stations();
    QCOMPARE(stations.size(), 2);
    const StationSeen &seen = stations.first();
    QCOMPARE(seen.identifier, QStringLiteral("print_a"));
    QCOMPARE(seen.heartbeats, arrivals.size());
    QCOMPARE(seen.lastArrival, start.addMSecs(arrivals.last()));
    QVERIFY(seen.clockKnown);
    // The fraction of the arrival's second must not count. At -125 s the payload says 23:55:55 for
    // an arrival at 23:58:00.999; the exact difference is -125.999 s, but the expected offset is
    // -125.
    QCOMPARE(seen.clockOffsetSeconds, qint64(clockSeconds));
    QCOMPARE(seen.shared(), shared);
    QCOMPARE(seen.irregular(), irregular);
    QCOMPARE(tally.sharedCount(), shared ? 1 : 0);
    QCOMPARE(tally.heartbeats(), arrivals.size() + 1);
    QVERIFY(!stations.last().clockKnown);
}

void TestStations::tallyIsBounded()
{
    StationTally tally;
    const QDateTime now = QDateTime::currentDateTime();
    // The loop runs up to and including the maximum, so it offers one identifier more than the
    // tally keeps. The last one is dropped and counted as not kept.
    for (int i = 0; i <= StationTally::maximumStations; ++i)
        tally.add(QStringLiteral("print_%1").arg(i), QByteArray(), now, i);
    // A station already in the full tally is still counted. In all there are maximumStations + 2
    // heartbeats, one of them not kept, and two belong to print_0.
    tally.add(QStringLiteral("print_0"), QByteArray(), now, 1000000);
    QCOMPARE(tally.stations().size(), StationTally::maximumStations);
    QCOMPARE(tally.heartbeatsNotKept(), 1);
    QCOMPARE(tally.heartbeats(), StationTally::maximumStations + 2);
    QCOMPARE(tally.stations().first().heartbeats, 2);
}

void TestStations::listsStationsAndFlagsSharedIdentifiers_data()
{
    // List the identifiers in ascending order, with equal ones side by side: the test compares
    // them with the sorted keys of a QMap. "print/slash" precedes "print_b" because "/" sorts
    // before "_".
    QTest::addColumn<QStringList>("agents"); // the station identifier of each agent
    // 1 when an identifier is shared, 0 otherwise. A shared identifier is a finding in the report,
    // not a failure to run, which has codes of its own in failuresAreNamed_data().
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("summary");

    QTest::newRow("one agent per identifier")
        << QStringList{QStringLiteral("print_a"), QStringLiteral("print_b"),
                       QStringLiteral("print_c")}
        << 0
        << QStringLiteral("stations: 3 stations, 3 heartbeats in %1 s; no identifier used by "
                          "more than one agent");
    QTest::newRow("an identifier with a slash")
        << QStringList{QStringLiteral("print/slash"), QStringLiteral("print_b")} << 0
        << QStringLiteral("stations: 2 stations, 2 heartbeats in %1 s; no identifier used by "
                          "more than one agent");
    QTest::newRow("two agents share one")
        << QStringList{QStringLiteral("print_a"), QStringLiteral("print_b"),
                       QStringLiteral("print_b")}
        << 1
        << QStringLiteral("stations: 2 stations, 3 heartbeats in %1 s; 1 identifier used by "
                          "more than one agent: print_b");
}

void TestStations::listsStationsAndFlagsSharedIdentifiers()
{
    QFETCH(QStringList, agents);
    QFETCH(int, exitCode);
    QFETCH(QString, summary);

    QVERIFY(_station.broker().start());
    writeToolSettings(_station.broker().port(), QStringLiteral("127.0.0.1"), Password);
    const QByteArray settingsBefore = toolSettings();

    ChildProcess tool;
    CHECKED(startTool(
        tool, {_toolDir->path(), QStringLiteral("--seconds"), QString::number(ListenSeconds)}));
    // Agents send their first heartbeat on connecting: only once the tool's
    // subscription stands do they start.
    QTRY_VERIFY_WITH_TIMEOUT(tool.canReadLine() || tool.state() != QProcess::Running,
                             StartTimeoutMs);
    // Takes the first line out of the pipe, so that run.out begins after it. The tool prints it
    // once it is subscribed, which makes it the signal to start the agents.
    const QString listening = QString::fromUtf8(tool.readLine()).trimmed();
    QCOMPARE(listening,
             QStringLiteral("stations: listening to %1 on 127.0.0.1 port %2 for %3 s")
                 .arg(Filter)
                 .arg(_station.broker().port())
                 .arg(ListenSeconds));
    const QDateTime listenedFrom = QDateTime::currentDateTime();

    // All agents are prepared first and then started in one go. The two that share print_b must
    // send their first heartbeats less than 25 s apart, or the tool would call them irregular
    // instead of shared. They stay alive until the end of the test.
    std::vector<std::unique_ptr<AgentProcess>> processes;
    for (const QString &station : agents) {
        processes.push_back(std::make_unique<AgentProcess>(QStringLiteral(TICKET_AGENT_BINARY)));
        AgentProcess &agent = *processes.back();
        QVERIFY(agent.isValid());
        agent.setCompleteSettings(_station.broker().port(), User, Password, station);
    }
    for (const auto &agent : processes)
        QVERIFY(agent->start());
    // Each agent's heartbeat on connecting, as the broker received it.
    const QRegularExpression heartbeat(QStringLiteral("Received PUBLISH from \\S+ \\(d0, q0, r0, "
                                                      "m0, '%1[^']+', \\.\\.\\. \\(18 bytes\\)\\)")
                                           .arg(QRegularExpression::escape(HeartbeatPrefix)));
    // Counted in the broker's log, because the tool prints its list only when it stops listening.
    // The 18 bytes in the pattern are the length of "hh:mm:ss, dd.MM.yy".
    QTRY_VERIFY2_WITH_TIMEOUT(_station.broker().logText().count(heartbeat) >= agents.size(),
                              qPrintable(_station.broker().logText().right(3000)),
                              HeartbeatTimeoutMs);

    // At most 70 s: the 30 s of listening and 40 s for the tool's own deadlines.
    const ToolRun run = finish(tool, ListenSeconds * 1000 + ExitMarginMs);
    const QDateTime listenedTo = QDateTime::currentDateTime();
    for (const auto &agent : processes)
        printLogsIfFailed(agent.get(), nullptr);
    const QString report = listening + QLatin1Char('\n') + run.out + run.err;
    QVERIFY2(run.exitCode == exitCode, qPrintable(report));
    // The tool connected first, so it is the first client with that
    // keep-alive; every agent's first heartbeat reached it while it listened.
    const QString toolId = mosquittoClientLog(_station.broker().logText(), 60).id;
    QVERIFY2(!toolId.isEmpty(), qPrintable(_station.broker().logText().right(3000)));
    const QRegularExpression delivered(
        QStringLiteral("Sending PUBLISH to %1 \\(.*'%2[^']+'")
            .arg(QRegularExpression::escape(toolId), QRegularExpression::escape(HeartbeatPrefix)));
    // Checked before the list itself, so that a heartbeat that came too late is reported as a slow
    // machine and not as a wrong count by the tool.
    QVERIFY2(_station.broker().logText().count(delivered) == agents.size(),
             qPrintable(QStringLiteral("the broker sent the tool %1 heartbeats of %2 agents: the "
                                       "machine is slower than %3 s of listening allow\n%4")
                            .arg(_station.broker().logText().count(delivered))
                            .arg(agents.size())
                            .arg(ListenSeconds)
                            .arg(report)));

    // One line per station: identifier, last heartbeat, clock, heartbeats.
    const QRegularExpression stationLine(
        QStringLiteral("^(\\S+) +(\\d\\d:\\d\\d:\\d\\d) +([+-])(\\d+) s +(\\d+)(?: +(.*))?$"),
        QRegularExpression::MultilineOption);
    // The captures are 1 identifier, 2 time, 3 sign and 4 size of the clock offset, 5 heartbeats,
    // 6 an optional note. The heading and the summary have no time in second place and so do not
    // match.
    QMap<QString, QRegularExpressionMatch> lines;
    for (auto it = stationLine.globalMatch(run.out); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        lines.insert(match.captured(1), match);
    }
    QStringList identifiers = agents;
    identifiers.removeDuplicates();
    QVERIFY2(lines.keys() == identifiers, qPrintable(report));
    for (const QString &station : identifiers) {
        const QRegularExpressionMatch &line = lines.value(station);
        // Also the number of heartbeats expected: 30 s of listening is shorter than the 90 s
        // period, so an agent contributes just the one it sends on connecting. Two agents on
        // print_b make 2.
        const int sharing = agents.count(station);
        QVERIFY2(line.captured(5).toInt() == sharing, qPrintable(report));
        // The agents run on this machine's clock.
        QVERIFY2(line.captured(4).toInt() <= 5, qPrintable(report));
        const QTime last = QTime::fromString(line.captured(2), QStringLiteral("hh:mm:ss"));
        QVERIFY2(last.isValid(), qPrintable(report));
        // Only times of day are compared, which would mislead if midnight fell into the run. The
        // second of slack is for the whole seconds in the list: a heartbeat at 10:00:05.9 is shown
        // as 10:00:05, before a listening start of 10:00:05.7.
        if (listenedFrom.date() == listenedTo.date())
            QVERIFY2(last >= listenedFrom.time().addSecs(-1) && last <= listenedTo.time(),
                     qPrintable(report));
        // The note must be there for a shared identifier and absent for the others; comparing the
        // two truth values checks both directions.
        QVERIFY2(line.captured(6).startsWith(QLatin1String("SHARED: heartbeats ")) == (sharing > 1),
                 qPrintable(report));
    }
    QVERIFY2(run.out.contains(QRegularExpression(
                 QStringLiteral("^STATION\\s+LAST HEARTBEAT\\s+CLOCK\\s+HEARTBEATS$"),
                 QRegularExpression::MultilineOption)),
             qPrintable(report));
    QVERIFY2(run.out.endsWith(summary.arg(ListenSeconds) + QLatin1Char('\n')), qPrintable(report));
    // The warning about a shared identifier belongs to the list on standard output, so standard
    // error stays empty even when the exit code is 1.
    QVERIFY2(toolLines(run.err).isEmpty(), qPrintable(report));

    // Nothing written, though the agent would complete that file; the
    // connection ends with DISCONNECT.
    QCOMPARE(toolSettings(), settingsBefore);
    QCOMPARE(QDir(_toolDir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("settings.conf")});
    // mosquitto writes this when a client sends DISCONNECT. The agents are still running here, so
    // the line is the tool's. The log may lag behind the tool's exit, hence the wait.
    QTRY_VERIFY_WITH_TIMEOUT(_station.broker().logText().contains(QStringLiteral(" disconnected.")),
                             10000);
}

void TestStations::failuresAreNamed_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("arguments"); // after the directory
    // 3 when the broker cannot be reached or refuses the login, 2 when the settings or the command
    // line are wrong, 0 when the tool merely notes something and goes on.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("line"); // %port: the broker's port, %file: the settings file

    QTest::newRow("login refused")
        << "wrong password" << QStringList() << 3
        << "stations: broker 127.0.0.1 port %port refused the login: not authorised (user "
           "\"fleet-view\")";
    QTest::newRow("nothing listens")
        << "broker down" << QStringList() << 3
        << "stations: broker 127.0.0.1 port %port cannot be reached: connection refused";
    QTest::newRow("host name")
        << "host name" << QStringList() << 3
        << "stations: broker localhost port %port (mqtt/host in %file): not a "
           "numeric IPv4 or IPv6 address";
    QTest::newRow("no settings") << "no settings" << QStringList() << 2
                                 << "stations: %file does not exist";
    QTest::newRow("wildcard in the heartbeat prefix")
        << "wildcard prefix" << QStringList() << 2
        << "stations: mqtt/aliveTopic \"velmira/+/alive/\" holds \"+\", which no MQTT topic of a "
           "station may hold (a wildcard or a NUL) (in %file)";
    // A key the tool logs in with is named; the default it uses instead works here.
    QTest::newRow("heartbeat prefix missing")
        << "prefix missing" << QStringList() << 0
        << "stations: mqtt/aliveTopic missing in %file; \"velmira/test/print/alive/\" used";
    // An empty fault leaves the broker running and the settings complete, so in this row and the
    // next two the command line is the only thing that can fail.
    QTest::newRow("seconds not a number")
        << "" << QStringList{QStringLiteral("--seconds"), QStringLiteral("soon")} << 2
        << "ticket-preview stations: --seconds soon: not a whole number of seconds";
    // The test already passes the tool's directory, so this "." is the second one.
    QTest::newRow("two directories") << "" << QStringList{QStringLiteral(".")} << 2
                                     << "ticket-preview stations: one directory at most";
    QTest::newRow("unknown option") << "" << QStringList{QStringLiteral("--minutes=3")} << 2
                                    << "ticket-preview stations: Unknown option 'minutes'";
}

void TestStations::failuresAreNamed()
{
    QFETCH(QString, fault);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, line);

    // Its port serves the "broker down" row alone; the others replace it below with the running
    // broker's port.
    ReservedPort nothingListens;
    quint16 port = nothingListens.port();
    if (fault != QLatin1String("broker down")) {
        QVERIFY(_station.broker().start());
        port = _station.broker().port();
    }
    QVERIFY(port != 0);
    if (fault != QLatin1String("no settings"))
        writeToolSettings(port,
                          fault == QLatin1String("host name") ? QStringLiteral("localhost")
                                                              : QStringLiteral("127.0.0.1"),
                          fault == QLatin1String("wrong password") ? QStringLiteral("not-the-one")
                                                                   : Password);
    if (fault == QLatin1String("wildcard prefix") || fault == QLatin1String("prefix missing")) {
        QByteArray content = toolSettings();
        // For a missing prefix both key and value are cut out, leaving an empty line. An empty
        // value after "aliveTopic=" would be a different case from a key that is absent.
        content.replace("aliveTopic=" + HeartbeatPrefix.toUtf8(),
                        fault == QLatin1String("prefix missing")
                            ? QByteArray()
                            : QByteArray("aliveTopic=velmira/+/alive/"));
        // The file is closed at the end of this block, so the changed settings are on disk before
        // they are read back and before the tool starts.
        QFile file(QDir(_toolDir->path()).filePath(QStringLiteral("settings.conf")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(file.write(content) == content.size());
    }
    const QByteArray settingsBefore = toolSettings();

    // The row's arguments come after "--seconds 5". In the "seconds not a number" row the option
    // is thus given twice, and the later value is the one the tool must complain about.
    ChildProcess tool;
    CHECKED(
        startTool(tool,
                  QStringList{_toolDir->path(), QStringLiteral("--seconds"), QStringLiteral("5")}
                      + arguments));
    const ToolRun run = finish(tool, ExitMarginMs);
    const QString report = run.out + run.err;
    QVERIFY2(run.exitCode == exitCode, qPrintable(report));
    // One line, naming what failed and why; nothing listened to.
    const QStringList lines = toolLines(run.err);
    QVERIFY2(!lines.isEmpty(), qPrintable(report));
    const QString expected
        = QString(line)
              .replace(QStringLiteral("%port"), QString::number(port))
              .replace(QStringLiteral("%file"),
                       QDir(_toolDir->path()).filePath(QStringLiteral("settings.conf")));
    // Only the beginning is compared, since the tool may add detail after it. The number of lines
    // is checked afterwards, so that a wrong message is shown next to the expected one first.
    QVERIFY2(lines.first().startsWith(expected),
             qPrintable(QStringLiteral("no line \"%1\" in:\n%2").arg(expected, report)));
    QVERIFY2(lines.size() == 1, qPrintable(report));
    // A failure listens to nothing.
    QVERIFY2(run.out.isEmpty() == (exitCode != 0), qPrintable(report));
    QCOMPARE(toolSettings(), settingsBefore);
}

void TestStations::brokerFaultsAreNamed_data()
{
    QTest::addColumn<QString>("fault");
    // Beginnings of lines on standard output. An empty list means that the tool must print nothing
    // there, as it did not get as far as listening.
    QTest::addColumn<QStringList>("out"); // lines of the report, in order
    QTest::addColumn<QString>("line"); // after "stations: broker 127.0.0.1 port <port> "

    QTest::newRow("no CONNACK") << "no connack" << QStringList() << "did not answer within 10 s";
    QTest::newRow("no SUBACK") << "no suback" << QStringList()
                               << "did not acknowledge the subscription to " + Filter
            + " within 10 s";
    QTest::newRow("subscription refused")
        << "suback 0x80" << QStringList()
        << "refused the subscription to " + Filter + " (SUBACK 0x80)";
    // What was heard before is reported all the same.
    QTest::newRow("connection closed while listening")
        << "closed"
        << QStringList{QStringLiteral("stations: listening to "), QStringLiteral("STATION "),
                       QStringLiteral("print_x "),
                       QStringLiteral("stations: 1 station, 1 heartbeat in ")}
        << "closed the connection";
}

// Faults a broker shows rarely, from a scripted one.
void TestStations::brokerFaultsAreNamed()
{
    QFETCH(QString, fault);
    QFETCH(QStringList, out);
    QFETCH(QString, line);

    FakeBroker fake;
    QVERIFY(fake.listen());
    // The CONNACK that accepts the login. Without it, the "no connack" row leaves the tool waiting
    // until its own deadline of 10 s.
    if (fault != QLatin1String("no connack"))
        fake.answerHandshake(FakeBroker::fromHex("20 02 00 00"), false);
    connect(&fake, &FakeBroker::packetReceived, this, [&](const QByteArray &packet) {
        // 0x82 is the first byte of a SUBSCRIBE; the tool's other packets are ignored here. In the
        // "no suback" row the subscription goes unanswered too.
        if (quint8(packet.at(0)) != 0x82 || fault == QLatin1String("no suback"))
            return;
        // A topic this short has a one-byte length: the packet id follows.
        const QByteArray suback = FakeBroker::fromHex("90 03") + packet.mid(2, 2)
            + (fault == QLatin1String("suback 0x80") ? '\x80' : '\0');
        // The answer has a remaining length of 3: the two bytes of the packet id, copied from the
        // request so that the tool can match them, and the return code, 0x80 for a refusal.
        fake.send(suback);
        // The order gives the expected report: the SUBACK starts the listening, one heartbeat of
        // print_x arrives, and then the connection ends. That makes "1 station, 1 heartbeat"
        // although the run fails.
        if (fault == QLatin1String("closed")) {
            fake.send(
                FakeBroker::publishPacket(HeartbeatPrefix + QStringLiteral("print_x"),
                                          heartbeatText(QDateTime::currentDateTime()).toUtf8()));
            fake.closeConnection();
        }
    });
    writeToolSettings(fake.port(), QStringLiteral("127.0.0.1"), Password);

    // 100 s of listening is longer than the 40 s the test waits. A tool that missed the fault and
    // listened on would therefore fail the test instead of ending normally in time.
    ChildProcess tool;
    CHECKED(
        startTool(tool, {_toolDir->path(), QStringLiteral("--seconds"), QStringLiteral("100")}));
    // The scripted broker answers from this event loop.
    QTRY_VERIFY_WITH_TIMEOUT(tool.state() == QProcess::NotRunning, ExitMarginMs);
    const ToolRun run = finish(tool, 0);
    const QString report = run.out + run.err;
    QVERIFY2(run.exitCode == 3, qPrintable(report));
    const QStringList lines = toolLines(run.err);
    const QString expected = QStringLiteral("stations: broker 127.0.0.1 port %1 ").arg(fake.port());
    QVERIFY2(lines.size() == 1 && lines.first().startsWith(expected)
                 && lines.first().endsWith(line),
             qPrintable(report));
    const QStringList reported = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The sizes must agree before the loop below, which reads reported at the indexes of out.
    QVERIFY2(reported.size() == out.size(), qPrintable(report));
    for (int i = 0; i < out.size(); ++i)
        QVERIFY2(reported.at(i).startsWith(out.at(i)), qPrintable(report));
}

// Whatever the broker delivers: control characters, a long identifier, a
// payload that is no time, a retained message, a topic outside the prefix.
void TestStations::oddHeartbeatsAreShownSafely()
{
    FakeBroker fake;
    QVERIFY(fake.listen());
    fake.answerHandshake(FakeBroker::fromHex("20 02 00 00"), false);
    const QByteArray now = heartbeatText(QDateTime::currentDateTime()).toUtf8();
    connect(&fake, &FakeBroker::packetReceived, this, [&](const QByteArray &packet) {
        if (quint8(packet.at(0)) != 0x82)
            return;
        fake.send(FakeBroker::fromHex("90 03") + packet.mid(2, 2) + '\0');
        // The broker hands a retained message to a new subscriber whenever it was sent, so it says
        // nothing about a station being alive now. print_old must not be listed.
        fake.send(FakeBroker::publishPacket(HeartbeatPrefix + QStringLiteral("print_old"), now,
                                            0x31)); // retained
        // The first sequence clears a terminal's screen, the second character reverses the
        // direction of the text after it. Both must come out as visible escapes.
        fake.send(
            FakeBroker::publishPacket(HeartbeatPrefix + QStringLiteral("evil\x1b[2J\u202e"), now));
        fake.send(FakeBroker::publishPacket(HeartbeatPrefix + QString(200, QLatin1Char('x')), now));
        fake.send(FakeBroker::publishPacket(HeartbeatPrefix + QStringLiteral("print_words"),
                                            "not a time at all"));
        // The topic is the bare prefix, which leaves an empty identifier; the list shows it as
        // "(empty)". The topic in the next message lies outside the prefix and must be ignored.
        fake.send(FakeBroker::publishPacket(HeartbeatPrefix, now));
        fake.send(FakeBroker::publishPacket(QStringLiteral("elsewhere/print_a"), now));
    });
    writeToolSettings(fake.port(), QStringLiteral("127.0.0.1"), Password);

    ChildProcess tool;
    CHECKED(startTool(tool, {_toolDir->path(), QStringLiteral("--seconds"), QStringLiteral("2")}));
    QTRY_VERIFY_WITH_TIMEOUT(tool.state() == QProcess::NotRunning, ExitMarginMs);
    const ToolRun run = finish(tool, 0);
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));

    QStringList identifiers;
    // The first two lines are the listening line and the heading; the summary is left out by its
    // beginning. What remains are the stations, of which the first word is the identifier.
    for (const QString &line : run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(2)) {
        if (!line.startsWith(QLatin1String("stations: ")))
            identifiers << line.section(QLatin1Char(' '), 0, 0);
    }
    const QStringList expected
        = {QStringLiteral("(empty)"), QStringLiteral("evil\\x{1b}[2J\\x{202e}"),
           QStringLiteral("print_words"), QString(80, QLatin1Char('x')) + QStringLiteral("...")};
    // The list is sorted by identifier, not by arrival. The 200 letters are cut to 80 and three
    // dots.
    QVERIFY2(identifiers == expected, qPrintable(run.out));
    QVERIFY2(run.out.contains(QRegularExpression(
                 QStringLiteral("^print_words +\\d\\d:\\d\\d:\\d\\d +\\? +1 +the last payload is "
                                "not a heartbeat time \\(hh:mm:ss, dd.MM.yy\\)$"),
                 QRegularExpression::MultilineOption)),
             qPrintable(run.out));
    QVERIFY2(!run.out.contains(QLatin1Char('\x1b')), qPrintable(run.out));
    // Six messages were sent, four count: the retained one and the one outside the prefix are left
    // out, while the payload that is no time is still a heartbeat.
    QVERIFY2(run.out.endsWith(QStringLiteral("stations: 4 stations, 4 heartbeats in 2 s; no "
                                             "identifier used by more than one agent\n")),
             qPrintable(run.out));
}

void TestStations::countdownOnlyOnATerminal_data()
{
    QTest::addColumn<bool>("terminal");
    QTest::newRow("terminal") << true;
    QTest::newRow("pipe") << false;
}

void TestStations::countdownOnlyOnATerminal()
{
    QFETCH(bool, terminal);

    QVERIFY(_station.broker().start());
    writeToolSettings(_station.broker().port(), QStringLiteral("127.0.0.1"), Password);

    std::unique_ptr<ChildProcess> tool;
    // Points to the same object as tool, which owns it, and stays null in the pipe row. It gives
    // access to the terminal's text after the pointer has been moved.
    TerminalProcess *onTerminal = nullptr;
    if (terminal) {
        auto process = std::make_unique<TerminalProcess>();
        QVERIFY2(process->isValid(), strerror(errno));
        onTerminal = process.get();
        tool = std::move(process);
    } else {
        tool = std::make_unique<ChildProcess>();
    }
    CHECKED(startTool(*tool, {_toolDir->path(), QStringLiteral("--seconds"), QStringLiteral("3")}));
    // The countdown starts once the subscription stands, then counts down each
    // second and is wiped when the listening ends.
    const QString shown = QStringLiteral("\rstations: %1 s left, 0 stations, 0 heartbeats "
                                         "(Ctrl+C: the list now)");
    // Waits for the last second of the countdown while the event loop reads the terminal. finish()
    // blocks without running that loop, so nothing would be read from the terminal during it.
    if (terminal)
        QTRY_VERIFY2_WITH_TIMEOUT(onTerminal->terminalText().contains(shown.arg(1)),
                                  qPrintable(onTerminal->terminalText()), StartTimeoutMs);
    const ToolRun run = finish(*tool, ExitMarginMs);
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    QVERIFY2(run.out.contains(QStringLiteral("\nstations: no heartbeat on %1 in 3 s; no agent is "
                                             "connected, or the broker does not let user "
                                             "\"fleet-view\" read these topics\n")
                                  .arg(Filter)),
             qPrintable(run.out));
    if (terminal) {
        // The wipe is the last thing the countdown writes. Waiting for the terminal's end makes
        // sure that it has been read before the text is examined.
        QTRY_VERIFY_WITH_TIMEOUT(onTerminal->terminalClosed(), 10000);
        const QString text = onTerminal->terminalText();
        for (const int left : {3, 2})
            QVERIFY2(text.contains(shown.arg(left)), qPrintable(text));
        // The last countdown line is wiped: the terminal's line is empty again.
        // (A sanitizer's report may follow it.)
        const QRegularExpressionMatch wiped
            = QRegularExpression(QStringLiteral("\r(stations: \\d+ s left, [^\r]*)\r( +)\r"))
                  .match(text, text.lastIndexOf(QLatin1String("\rstations: ")),
                         QRegularExpression::NormalMatch, QRegularExpression::AnchoredMatchOption);
        // The countdown must be overwritten by as many spaces as it has characters. "stations: 1 s
        // left, 0 stations, 0 heartbeats (Ctrl+C: the list now)" has 67, so with fewer than 67
        // spaces its tail would stay on the screen.
        QVERIFY2(wiped.hasMatch() && wiped.captured(1).size() == wiped.captured(2).size(),
                 qPrintable(text));
    }
    // This matters for the pipe row: on a terminal, standard error does not reach run.err at all.
    QVERIFY2(!run.err.contains(QLatin1String("s left")), qPrintable(run.err));
}

void TestStations::interruptEndsListeningWithTheList_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
}

void TestStations::interruptEndsListeningWithTheList()
{
    QFETCH(int, signalNumber);
    const QString signalName
        = signalNumber == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM");

    QVERIFY(_station.broker().start());
    writeToolSettings(_station.broker().port(), QStringLiteral("127.0.0.1"), Password);
    // Far longer than the test waits for the tool to end, so an end in time can only come from the
    // signal.
    const int seconds = 300;
    TerminalProcess tool;
    QVERIFY2(tool.isValid(), strerror(errno));
    CHECKED(
        startTool(tool, {_toolDir->path(), QStringLiteral("--seconds"), QString::number(seconds)}));
    QTRY_VERIFY_WITH_TIMEOUT(tool.canReadLine() || tool.state() != QProcess::Running,
                             StartTimeoutMs);
    QVERIFY(tool.readLine().startsWith("stations: listening to "));

    AgentProcess agent(QStringLiteral(TICKET_AGENT_BINARY));
    // Declared after the agent and so destroyed before it: the agent it points to still exists at
    // that moment, also when a check returns early.
    LogsOnFailure logs(&agent, nullptr);
    QVERIFY(agent.isValid());
    agent.setCompleteSettings(_station.broker().port(), User, Password, QStringLiteral("print_a"));
    QVERIFY(agent.start());
    // The countdown tells when the tool has heard the agent.
    QTRY_VERIFY2_WITH_TIMEOUT(
        tool.terminalText().contains(QLatin1String(" s left, 1 station, 1 heartbeat (Ctrl+C")),
        qPrintable(tool.terminalText()), HeartbeatTimeoutMs);
    QCOMPARE(::kill(pid_t(tool.processId()), signalNumber), 0);

    // A signal the tool did not handle would kill it, and finish() would then leave the exit code
    // at -1. The expected 0 shows that the tool caught the signal and ended by itself.
    const ToolRun run = finish(tool, ExitMarginMs);
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    QVERIFY2(run.out.contains(QRegularExpression(
                 QStringLiteral("^print_a +\\d\\d:\\d\\d:\\d\\d +[+-]\\d+ s +1$"),
                 QRegularExpression::MultilineOption)),
             qPrintable(run.out));
    const QRegularExpressionMatch summary
        = QRegularExpression(
              QStringLiteral("\nstations: 1 station, 1 heartbeat in (\\d+) s \\(ended by %1\\); no "
                             "identifier used by more than one agent\n$")
                  .arg(signalName))
              .match(run.out);
    // The summary states the seconds really listened, not the 300 asked for, and names the signal
    // that ended them.
    QVERIFY2(summary.hasMatch() && summary.captured(1).toInt() < seconds, qPrintable(run.out));
    // It said goodbye to the broker as at the end of its time.
    QTRY_VERIFY_WITH_TIMEOUT(_station.broker().logText().contains(QStringLiteral(" disconnected.")),
                             10000);
}

// Runs with an event loop but without a display. The terminal's notifier and the scripted broker
// both depend on that loop.
QTEST_GUILESS_MAIN(TestStations)
#include "tst_stations.moc"
