// One verdict per station: what `ticket-preview check` says about a station
// is what the agent's own log says when it runs there, from its start (or
// its first ticket) on, and `test-print` blames the paper, not the queue,
// where the paper is at fault.

#include "tests/harness/agentprocess.h"
#include "tests/harness/defaultsettings.h"
#include "tests/harness/station.h"
#include "tests/harness/support.h"
#include "tests/harness/ticketrequest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTest>

using TestSupport::AgentProcess;
using TestSupport::CupsNullQueue;
using TestSupport::MosquittoBroker;
using TestSupport::ticketRequest;

namespace {

// The id handed to the station's setup. RequestTopic repeats it as a literal, so both must change
// together: a ticket published under another id would go to a topic this agent does not subscribe
// to.
const QString StationId = QStringLiteral("print_verdict");
const QString RequestTopic = TestSupport::stationRequestTopic(QStringLiteral("print_verdict"));
const QString Subscribed = TestSupport::subscribedLine(RequestTopic);
// Compared with the agent's log as a whole text, version included. When the agent's version
// changes, this must follow, or startAgent() waits out its timeout on a healthy agent.
const QString StartText = QStringLiteral("application started, ver. 1.11");
const int StartTimeoutMs = 30000;
const int ConnectTimeoutMs = 30000;
const int PrintTimeoutMs = 120000;

struct ToolRun
{
    // Stays -1 when the tool does not finish, so the comparisons with 0 or 1 in the tests fail on
    // such a run.
    int exitCode = -1;
    // Standard output only, split at each newline; output that ends in a newline leaves an empty
    // last entry.
    QStringList lines;
};

// A directory's path as the tools write it: "%dir" in the expected texts.
QString expand(QString text, const QString &directory)
{
    // The text is taken by value, so the caller's copy stays as it is. A text without "%dir" comes
    // back unchanged.
    return text.replace(QLatin1String("%dir"), directory);
}

} // namespace

// Sets up stations with known faults and compares what the tool prints with what the agent logs.
// Each test writes its settings with writeStation(), runs the tool on the agent's directory with
// runTool() and, where the agent's own view counts, starts it with startAgent() and waits on its
// log. Broker and queue are shared through _station, while init() and cleanup() renew and stop the
// agent around each test function and each data row.
class TestStationVerdict : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void checkAndAgentAgree_data();
    void checkAndAgentAgree();
    void sectionInAnotherCaseGetsNoSecondSection();
    void testPrintBlamesThePaper();
    void toolsTakeTheServicePrinter_data();
    void toolsTakeTheServicePrinter();
    void silentPrintServerIsNamed_data();
    void silentPrintServerIsNamed();

private:
    // The tool run with PRINTER set to the test's queue, or (toolPath) with
    // no PRINTER and toolPath first in PATH.
    ToolRun runTool(const QString &command, const QString &toolPath = QString(),
                    const QString &cupsServer = QString());
    // The settings file the harness writes, with the replacements made in it.
    bool writeStation(const QList<QPair<QByteArray, QByteArray>> &replacements,
                      const QByteArray &appended);
    void startAgent();

    TestSupport::Station _station;
};

void TestStationVerdict::initTestCase()
{
    // Checked before anything is set up: with no binary, each runTool() would report only that the
    // command did not finish.
    QVERIFY2(QFile::exists(QStringLiteral(TICKET_PREVIEW_BINARY)), TICKET_PREVIEW_BINARY);
    // One broker and one queue for every function; each takes an agent of its own.
    QVERIFY2(_station.setUp({StationId, QString(), QString(), TestSupport::Station::Queue::Null,
                             QStringLiteral("ta-stationverdict")}),
             qPrintable(_station.errorString()));
    QVERIFY(_station.broker().start());
}

void TestStationVerdict::init()
{
    // The tests compare counts of log lines with exactly 1, so lines from an earlier row must not
    // be in this agent's log.
    QVERIFY2(_station.renewAgent(), qPrintable(_station.errorString()));
}

void TestStationVerdict::cleanup()
{
    // Stopping belongs here and not at the end of the tests, because a failed QVERIFY returns from
    // the test function at once.
    _station.stopAgent();
}

ToolRun TestStationVerdict::runTool(const QString &command, const QString &toolPath,
                                    const QString &cupsServer)
{
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // CUPS looks at LPDEST before PRINTER, so one inherited from the shell that runs the tests
    // would win over the test's queue.
    env.remove(QStringLiteral("LPDEST"));
    if (toolPath.isEmpty()) {
        env.insert(QStringLiteral("PRINTER"), _station.nullQueue().name());
    } else {
        // An inherited PRINTER must go too, or the tool would have a printer without asking the
        // service for one.
        env.remove(QStringLiteral("PRINTER"));
        // Put in front, so the test's own systemctl is found before the system's, while other
        // programs are still found behind it.
        env.insert(QStringLiteral("PATH"),
                   toolPath + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    }
    // Lets a Qt program start on a machine with no display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (!cupsServer.isEmpty())
        env.insert(QStringLiteral("CUPS_SERVER"), cupsServer);
    tool.setProcessEnvironment(env);
    // The station is passed as an argument; the tool's own working directory remains that of the
    // test. Relative paths such as ./tickets/hal.html are therefore expected to be resolved
    // against the argument.
    tool.start(QStringLiteral(TICKET_PREVIEW_BINARY),
               {command, _station.agent().workingDirectory()});
    ToolRun run;
    if (!tool.waitForFinished(120000)) {
        // After the kill the process is waited for, so that the QProcess is not destroyed while
        // its child still runs. The line added below then appears in the failure text of the test.
        tool.kill();
        tool.waitForFinished();
        run.lines << QStringLiteral("%1 did not finish").arg(command);
        return run;
    }
    run.exitCode = tool.exitCode();
    run.lines = QString::fromUtf8(tool.readAllStandardOutput()).split(QLatin1Char('\n'));
    return run;
}

bool TestStationVerdict::writeStation(const QList<QPair<QByteArray, QByteArray>> &replacements,
                                      const QByteArray &appended)
{
    // Starts from the complete settings each time, so replacements do not pile up over several
    // calls.
    _station.writeSettings();
    QByteArray content = TestSupport::fileBytes(_station.agent().settingsPath());
    for (const auto &replacement : replacements) {
        // A text that is not there means the harness now writes other settings. Going on would
        // test an unchanged station, so the caller's QVERIFY stops the test instead.
        if (!content.contains(replacement.first))
            return false;
        // Replaces every occurrence, and a later pair sees the result of the earlier ones.
        content.replace(replacement.first, replacement.second);
    }
    return TestSupport::writeFileBytes(_station.agent().settingsPath(), content + appended);
}

// A failing QVERIFY leaves only the function it stands in, so callers wrap this call in CHECKED to
// keep the test from running on without an agent.
void TestStationVerdict::startAgent()
{
    QVERIFY(_station.agent().start());
    // The wait also ends when the agent has exited. The check after it then fails at once and
    // shows the agent's output, instead of the full 30 seconds passing first.
    QTRY_VERIFY_WITH_TIMEOUT(_station.agent().count(StartText, QStringLiteral("STD")) == 1
                                 || !_station.agent().isRunning(),
                             StartTimeoutMs);
    QVERIFY2(_station.agent().isRunning(), qPrintable(_station.agent().output()));
}

void TestStationVerdict::checkAndAgentAgree_data()
{
    // QTest stores a plain literal as QString, so values for the three QByteArray columns must be
    // written as QByteArray(...), or the row does not match its column types.
    QTest::addColumn<QByteArray>("from"); // replaced in the complete settings file
    QTest::addColumn<QByteArray>("to");
    QTest::addColumn<QByteArray>("appended");
    // Its first word also sets the exit code expected of check: 1 for FAIL, 0 for OK and WARN.
    QTest::addColumn<QString>("checkLine"); // the start of check's line
    QTest::addColumn<QString>("label"); // of the agent's line: "ERR" category or "WRN"
    QTest::addColumn<QString>("agentLine"); // the start of the agent's line
    QTest::addColumn<bool>("afterTicket"); // the agent says it at its first ticket
    QTest::addColumn<QString>("file"); // made in the station's directory first

    QTest::newRow("host left at the placeholder")
        << QByteArray("host=127.0.0.1") << QByteArray("host=0.0.0.0") << QByteArray()
        << "FAIL mqtt/host: \"0.0.0.0\": the placeholder address, no broker's: set the broker's "
           "address"
        << "ERR"
        << "mqtt host \"0.0.0.0\" is the placeholder address, no broker's: set the broker's "
           "address under mqtt/host in settings.conf"
        << false << QString();
    // 13 mm are about 37 pt, less than the 44 pt that a 22 pt margin at top and bottom takes, so
    // no scale can help.
    QTest::newRow("paper too short for its margins")
        << QByteArray("Height=130") << QByteArray("Height=13") << QByteArray()
        << "FAIL paper: ticket does not fit on one page of 80.0 x 13.0 mm (227.00 x 37.00 pt), "
           "portrait, margin 22 pt at any scale"
        << "ERR"
        << "paper not usable for tickets: ticket does not fit on one page of 80.0 x 13.0 mm"
        << false << QString();
    // 30 mm are about 85 pt, which leaves some room between the margins, but only for a very small
    // ticket. Both expected texts stop before the scale, so its value is not compared.
    QTest::newRow("paper too small to read")
        << QByteArray("Height=130") << QByteArray("Height=30") << QByteArray()
        << "FAIL paper: the ticket fits one page of 80.0 x 30.0 mm (227.00 x 85.00 pt), "
           "portrait, margin 22 pt only at "
        << "ERR"
        << "paper not usable for tickets: the ticket fits one page of 80.0 x 30.0 mm (227.00 x "
           "85.00 pt), portrait, margin 22 pt only at "
        << false << QString();
    // The figures fit 1200 pixels to the inch: 80 mm / 25.4 * 1200 is 3779.5, rounded to 3780. The
    // limits are rounded inwards: 10 mm give 472.4, so 473, and 1 m gives 47244.09, so 47244.
    QTest::newRow("device pixels with millimetre values")
        << QByteArray("Units=0") << QByteArray("Units=6") << QByteArray()
        << "FAIL paper/Width: \"80\": not from 473 to 47244 device pixels (10 mm to 1 m); "
           "tickets print with 3780 instead"
        << "ERR"
        << "setting not usable: paper/Width \"80\": not from 473 to 47244 device pixels (10 mm "
           "to 1 m); 3780 used"
        << false << QString();
    // 130 mm / 25.4 is 5.12, so 5 inches are used. The limits again round inwards: 10 mm are 0.39
    // inch, so 1, and 1 m is 39.37, so 39.
    QTest::newRow("inches with millimetre values")
        << QByteArray("Units=0") << QByteArray("Units=2") << QByteArray()
        << "FAIL paper/Height: \"130\": not from 1 to 39 inches (10 mm to 1 m); tickets print "
           "with 5 instead"
        << "ERR"
        << "setting not usable: paper/Height \"130\": not from 1 to 39 inches (10 mm to 1 m); 5 "
           "used"
        << false << QString();
    // Inserted right after the section's heading, so that the key belongs to [mqtt] whatever
    // follows it.
    QTest::newRow("a key typed wrong")
        << QByteArray("[mqtt]\n") << QByteArray("[mqtt]\npasword=secret\n") << QByteArray()
        << "WARN mqtt/pasword: not a key the agent reads: did you mean mqtt/password?"
        << "WRN"
        << "settings.conf mqtt/pasword: not a key the agent reads: did you mean mqtt/password?"
        << false << QString();
    // Nothing is replaced: the good [mqtt] section stays, and the one in capitals is added behind
    // it.
    QTest::newRow("a section in capitals")
        << QByteArray() << QByteArray() << QByteArray("\n[MQTT]\nhost=10.0.0.9\n")
        << "WARN [MQTT]: section names are case-sensitive: the agent reads [mqtt], so nothing "
           "under [MQTT] is read"
        << "WRN"
        << "settings.conf [MQTT]: section names are case-sensitive: the agent reads [mqtt], so "
           "nothing under [MQTT] is read"
        << false << QString();
    QTest::newRow("a value cut at a semicolon")
        << QByteArray("username=agent") << QByteArray("username=agent;old") << QByteArray()
        << "WARN mqtt/username: the value ends at the unquoted \";\""
        << "WRN"
        << "settings.conf mqtt/username: the value ends at the unquoted \";\"" << false
        << QString();
    // The two sides grade this differently, WARN from check and ERR from the agent, which is why
    // the label has a column of its own.
    QTest::newRow("a template path with no file")
        << QByteArray("templatePath=./index.html") << QByteArray("templatePath=./tickets/hal.html")
        << QByteArray()
        << "WARN template: no file at %dir/tickets/hal.html (paper/templatePath "
           "\"./tickets/hal.html\"): tickets print with the built-in :/index.html instead"
        << "ERR"
        << "template file \"%dir/tickets/hal.html\" not found (paper/templatePath): the built-in "
           "template :/index.html is used instead"
        << true << QString();
    // Backslashes are no separators here, so the file's name holds them all.
    QTest::newRow("a windows path typed as it is")
        << QByteArray("templatePath=./index.html")
        << QByteArray("templatePath=C:\\ws2\\tickets\\hall.html") << QByteArray()
        << "OK   template: %dir/C:\\ws2\\tickets\\hall.html, regular file"
        << "DBG"
        << "ticket template: \"%dir/C:\\\\ws2\\\\tickets\\\\hall.html\"" << true
        << "C:\\ws2\\tickets\\hall.html";
}

// Each station as check judges it and as the agent's log shows it.
void TestStationVerdict::checkAndAgentAgree()
{
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    QFETCH(QByteArray, appended);
    QFETCH(QString, checkLine);
    QFETCH(QString, label);
    QFETCH(QString, agentLine);
    QFETCH(bool, afterTicket);
    QFETCH(QString, file);

    // Must exist before check runs, since check reports on the file it finds.
    if (!file.isEmpty())
        QVERIFY(TestSupport::writeFileBytes(_station.agent().filePath(file),
                                            "<p>_SERVICE_ _NUMBER_</p>\n"));
    QList<QPair<QByteArray, QByteArray>> replacements;
    // Empty bytes are contained in any content, so writeStation() would not turn such a pair away.
    if (!from.isEmpty())
        replacements.append({from, to});
    QVERIFY(writeStation(replacements, appended));
    // Made absolute because the expected texts put the full path where "%dir" stands.
    const QString directory = QFileInfo(_station.agent().workingDirectory()).absoluteFilePath();
    checkLine = expand(checkLine, directory);
    agentLine = expand(agentLine, directory);

    const ToolRun check = runTool(QStringLiteral("check"));
    // Also catches a tool that did not finish, whose exit code is -1.
    QCOMPARE(check.exitCode, checkLine.startsWith(QLatin1String("FAIL")) ? 1 : 0);
    const auto found
        = std::find_if(check.lines.cbegin(), check.lines.cend(),
                       [&](const QString &line) { return line.startsWith(checkLine); });
    QVERIFY2(found != check.lines.cend(),
             qPrintable(checkLine + QStringLiteral("\n---\n") + check.lines.join('\n')));

    CHECKED(startAgent());
    if (afterTicket) {
        // A ticket published before the subscription stands might never reach the agent.
        QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, ConnectTimeoutMs);
        QString error;
        QVERIFY2(_station.broker().publish(RequestTopic,
                                           ticketRequest(QStringLiteral("Verdict"), 1), &error),
                 qPrintable(error));
        // By the time the ticket is printed, the agent has had its occasion to speak about the
        // template.
        QTRY_VERIFY_WITH_TIMEOUT(_station.agent().indexOf(QStringLiteral("pafe printed: ")) >= 0,
                                 PrintTimeoutMs);
    }
    // The paper's verdict at start comes from a thread of its own: waited for.
    const auto matching = [&] {
        int count = 0;
        for (const TestSupport::LogEntry &entry : _station.agent().log()) {
            // Errors are told by their category, other lines by their label. The log is read
            // afresh at each poll of the wait below.
            const bool labelled = label == QLatin1String("ERR")
                ? entry.category == QLatin1String("ERR")
                : entry.label == label;
            count += labelled && entry.text.startsWith(agentLine) ? 1 : 0;
        }
        return count;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(
        matching() == 1,
        qPrintable(agentLine + QStringLiteral("\n---\n") + _station.agent().logText()),
        ConnectTimeoutMs);
}

// A [MQTT] section where [mqtt] was meant: the agent's start writes no
// [mqtt] of defaults beside it.
void TestStationVerdict::sectionInAnotherCaseGetsNoSecondSection()
{
    QVERIFY(writeStation({{"[mqtt]", "[MQTT]"}}, QByteArray()));
    CHECKED(startAgent());
    // startAgent() has returned, so the start is over and the file read next is as the agent left
    // it.
    QCOMPARE(_station.agent().count(QStringLiteral("set mqtt host")), 1);
    const QByteArray after = TestSupport::fileBytes(_station.agent().settingsPath());
    // The search is case-sensitive, so the [MQTT] heading does not count as a match.
    QVERIFY2(!after.contains("[mqtt]"), after.constData());
    QVERIFY(after.contains("[MQTT]"));
}

// Paper that holds no ticket: test-print names the paper and prints nothing.
void TestStationVerdict::testPrintBlamesThePaper()
{
    QVERIFY(writeStation({{"Height=130", "Height=13"}}, QByteArray()));
    const ToolRun run = runTool(QStringLiteral("test-print"));
    QCOMPARE(run.exitCode, 1);
    // value(0) gives an empty string when no line matches, so the check below fails with the
    // tool's output instead of reading past the list's end.
    const QString verdict = run.lines.filter(QStringLiteral("test-print: ")).value(0);
    QVERIFY2(verdict.startsWith(QLatin1String("test-print: FAIL: paper: ticket does not fit on one "
                                              "page of 80.0 x 13.0 mm")),
             qPrintable(run.lines.join('\n')));
    QVERIFY2(verdict.contains(QLatin1String("does not fit on one page")), qPrintable(verdict));
    // The queue's name in the verdict would point the reader at the queue.
    QVERIFY2(!verdict.contains(_station.nullQueue().name()), qPrintable(verdict));
}

void TestStationVerdict::toolsTakeTheServicePrinter_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("serviceLine");
    QTest::addColumn<QString>("verdictLine");
    QTest::newRow("check") << "check"
                           << "OK   service: "
                           << "OK   printer: %queue (chosen by PRINTER)";
    // The text ends at the dash because the job's number differs from run to run.
    QTest::newRow("test-print") << "test-print"
                                << "service: "
                                << "test-print: OK: job %queue-";
}

// sudo drops the service's PRINTER: the tools read it from the unit, here
// from a systemctl of the test's own that answers for this station.
void TestStationVerdict::toolsTakeTheServicePrinter()
{
    QFETCH(QString, command);
    QFETCH(QString, serviceLine);
    QFETCH(QString, verdictLine);

    QVERIFY(writeStation({}, QByteArray()));
    const QString bin = _station.agent().filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(bin));
    const QString systemctl = QDir(bin).filePath(QStringLiteral("systemctl"));
    // The script gives the same two lines whatever it is asked. Directory and queue are arguments
    // to printf, not part of its format, so a percent sign in them is printed as it is. The
    // doubled backslashes leave \n for printf to expand.
    QVERIFY(TestSupport::writeFileBytes(
        systemctl,
        "#!/bin/sh\nprintf 'WorkingDirectory=%s\\nEnvironment=QT_QPA_PLATFORM="
        "offscreen PRINTER=%s\\n' '"
            + QFile::encodeName(_station.agent().workingDirectory()) + "' '"
            + _station.nullQueue().name().toUtf8() + "'\n"));
    // The shell must read the script and the system must be allowed to execute it. Write
    // permission is dropped, so this comes after the writing.
    QVERIFY(QFile::setPermissions(systemctl, QFileDevice::ReadOwner | QFileDevice::ExeOwner));

    const ToolRun run = runTool(command, bin);
    // Both values go into one arg() call, which fills them in a single pass, so a "%" in the first
    // is not taken for a place marker. The result must equal a whole line of output, while the
    // verdict need only begin one.
    const QString service = QStringLiteral("%1ticket-agent.service sets PRINTER=%2 for the agent: "
                                           "judged with the service's")
                                .arg(serviceLine, _station.nullQueue().name());
    QVERIFY2(run.lines.contains(service), qPrintable(run.lines.join('\n')));
    verdictLine.replace(QLatin1String("%queue"), _station.nullQueue().name());
    QVERIFY2(std::any_of(run.lines.cbegin(), run.lines.cend(),
                         [&](const QString &line) { return line.startsWith(verdictLine); }),
             qPrintable(run.lines.join('\n')));
}

void TestStationVerdict::silentPrintServerIsNamed_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("verdict");
    QTest::newRow("check") << "check"
                           << "FAIL printer: PRINTER names \"%queue\", which cannot be looked up";
    QTest::newRow("test-print") << "test-print"
                                << "test-print: FAIL: no printer to print on: print server "
                                   "127.0.0.1 did not answer in time";
}

// A print server that takes connections and never answers (a listening
// socket nobody accepts from): the tools say so, within the print stage's
// deadlines, instead of calling the queue missing.
void TestStationVerdict::silentPrintServerIsNamed()
{
    QFETCH(QString, command);
    QFETCH(QString, verdict);

    // The kernel completes connections for a listening socket by itself. runTool() blocks without
    // running an event loop, so QTcpServer does not accept them meanwhile. The socket must live
    // until the tool has ended, or connections would be refused.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    QVERIFY(writeStation({}, QByteArray()));
    // The empty tool path keeps PRINTER set to the test's queue; only the server's address
    // changes. The port is whichever free one listen() was given.
    const ToolRun run
        = runTool(command, QString(), QStringLiteral("127.0.0.1:%1").arg(silent.serverPort()));
    // A 1 and not -1 shows that the tool gave up by itself, before runTool() would have killed it.
    QCOMPARE(run.exitCode, 1);
    verdict.replace(QLatin1String("%queue"), _station.nullQueue().name());
    QVERIFY2(std::any_of(run.lines.cbegin(), run.lines.cend(),
                         [&](const QString &line) { return line.startsWith(verdict); }),
             qPrintable(run.lines.join('\n')));
}

// An application object without a GUI is enough: the test process needs it for processes, sockets
// and timed waits, and draws nothing itself.
QTEST_GUILESS_MAIN(TestStationVerdict)

#include "tst_stationverdict.moc"
