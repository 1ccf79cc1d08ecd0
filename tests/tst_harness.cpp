// A test that dies leaves nothing behind: the agent and the broker it started
// die with it, and a later run removes its CUPS queues and directories, but
// only those whose process has gone.

#include "tests/harness/agentprocess.h"
#include "tests/harness/cupsqueue.h"
#include "tests/harness/mosquittobroker.h"
#include "tests/harness/support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>

using namespace TestSupport;

namespace {

const char *const ChildVariable = "TST_HARNESS_DYING_CHILD";

// Running, and not a zombie that nobody has reaped yet.
bool processRuns(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const int end = text.lastIndexOf(')');
    return end > 0 && text.mid(end + 2, 1) != "Z" && text.mid(end + 2, 1) != "X";
}

bool queueExists(const QString &name)
{
    QProcess lpstat;
    lpstat.start(findProgram(QStringLiteral("lpstat")), {QStringLiteral("-e")});
    if (!lpstat.waitForFinished(30000))
        return false;
    return lpstat.readAllStandardOutput().split('\n').contains(name.toUtf8());
}

// What the dying child left: "key value" lines.
struct Leftovers
{
    qint64 agentPid = 0;
    qint64 brokerPid = 0;
    QString queue;
    QString directory;
    QString agentDirectory;
};

} // namespace

class TestHarness : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void childrenDieWithTheTest();
    void leftoversOfDeadOwnersSwept();
    void logLines_data();
    void logLines();
    void logFollowedAsItGrows();

private:
    Leftovers _left;
    QProcess _living; // owns a directory that must stay
    QString _livingDirectory;
};

// A test process that dies the way Qt Test's time limit ends it (abort)
// while its agent, broker, queue and directory exist.
void TestHarness::initTestCase()
{
    QVERIFY2(QFile::exists(QStringLiteral(TICKET_AGENT_BINARY)), TICKET_AGENT_BINARY);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(ChildVariable), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(60000));
    const QByteArray output = child.readAllStandardOutput();
    QVERIFY2(child.exitStatus() == QProcess::CrashExit,
             qPrintable(QString::fromLocal8Bit(output + child.readAllStandardError())));
    for (const QByteArray &line : output.split('\n')) {
        const QByteArray key = line.left(line.indexOf(' '));
        const QString value = QString::fromLocal8Bit(line.mid(key.size() + 1));
        if (key == "agent")
            _left.agentPid = value.toLongLong();
        else if (key == "broker")
            _left.brokerPid = value.toLongLong();
        else if (key == "queue")
            _left.queue = value;
        else if (key == "dir")
            _left.directory = value;
        else if (key == "agentdir")
            _left.agentDirectory = value;
    }
    QVERIFY2(_left.agentPid > 0 && _left.brokerPid > 0 && !_left.queue.isEmpty(),
             output.constData());

    // A directory of this suite's whose process still runs.
    _living.start(findProgram(QStringLiteral("sleep")), {QStringLiteral("300")});
    QVERIFY(_living.waitForStarted());
    _livingDirectory
        = QDir::tempPath() + QStringLiteral("/ta-harness-%1-living").arg(_living.processId());
    QVERIFY(QDir().mkpath(_livingDirectory));
}

void TestHarness::childrenDieWithTheTest()
{
    QTRY_VERIFY_WITH_TIMEOUT(!processRuns(_left.agentPid), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!processRuns(_left.brokerPid), 10000);
}

void TestHarness::leftoversOfDeadOwnersSwept()
{
    // The first harness use of a process sweeps: this process's queue below,
    // or another test's that runs beside it (ctest -j) and came first. Either
    // way the child's leftovers are gone, while the new queue and the
    // directory of a process that runs stay.
    CupsNullQueue own(QStringLiteral("ta-harness"));
    QVERIFY2(own.create(), qPrintable(own.errorString()));
    QVERIFY(!QFileInfo::exists(_left.directory));
    QVERIFY(!QFileInfo::exists(_left.agentDirectory));
    QVERIFY(!queueExists(_left.queue));
    QVERIFY(!QFile::exists(QStringLiteral("/etc/cups/cups-pdf-%1.conf").arg(_left.queue)));
    QVERIFY(queueExists(own.name()));
    QVERIFY(QFileInfo(_livingDirectory).isDir());

    QDir(_livingDirectory).removeRecursively();
    stopProcess(_living, 5000);
}

void TestHarness::logLines_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("entries"); // "label|category|text"

    QTest::newRow("one line") << QByteArray(
        "2026-12-18 08:15:42.118 DBG STD: application started, ver. 1.11\n")
                              << QStringList{"DBG|STD|application started, ver. 1.11"};
    QTest::newRow("Windows line ends")
        << QByteArray("2026-12-18 08:15:42.118 DBG STD: application started, ver. 1.11\r\n"
                      "2026-12-18 08:15:42.120 DBG default: Received\r\n")
        << QStringList{"DBG|STD|application started, ver. 1.11", "DBG|default|Received"};
    QTest::newRow("continuation lines join their entry")
        << QByteArray("2026-12-18 08:15:42.118 DBG default: first\nsecond\nthird\n")
        << QStringList{"DBG|default|first\nsecond\nthird"};
    QTest::newRow("no label, empty category")
        << QByteArray("2026-12-18 08:15:42.118 default: odd\n2026-12-18 08:15:42.118 DBG : bare\n")
        << QStringList{"|default|odd", "DBG||bare"};
    QTest::newRow("no time stamp, no entry") << QByteArray("DBG STD: started\n") << QStringList();
}

void TestHarness::logLines()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, entries);

    QStringList parsed;
    for (const LogEntry &entry : AgentLog::parse(text)) {
        QVERIFY(entry.time.isValid());
        parsed << entry.label + QLatin1Char('|') + entry.category + QLatin1Char('|') + entry.text;
    }
    QCOMPARE(parsed, entries);
}

// Read in pieces as the agent writes them: a line is taken once it is
// complete, and the tickets are told from their lines.
void TestHarness::logFollowedAsItGrows()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("log-18.12.26.log")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    AgentLog log(dir.path());

    file.write("2026-12-18 08:15:42.118 DBG default: mqtt subscribed  \"a/b/model\"\n"
               "2026-12-18 08:15:43.000 DBG default: Received\n"
               "2026-12-18 08:15:43.001 DBG default: clientId \"17\"\n"
               "2026-12-18 08:15:43.020 DBG default: pafe prin");
    log.poll();
    QCOMPARE(log.entries().size(), 3);
    QCOMPARE(log.subscribedTopic(), QStringLiteral("a/b/model"));
    QCOMPARE(log.printedCount(), 0);

    file.write("ted:  QSizeF(227, 369) px\n");
    log.poll();
    QCOMPARE(log.entries().size(), 4);
    QCOMPARE(log.printedCount(), 1);
    QCOMPARE(log.tickets().size(), 1);
    QCOMPARE(log.tickets().first().clientId, QStringLiteral("17"));
    QCOMPARE(log.tickets().first().printedMs - log.tickets().first().receivedMs, qint64(20));
    QCOMPARE(log.count(QStringLiteral("Received"), QStringLiteral("default")), 1);
    QCOMPARE(log.indexOf(QStringLiteral("pafe printed: ")), 3);
}

// The child: peers of every kind, their names on standard output, then death.
static int dieWithPeers()
{
    MosquittoBroker broker;
    if (!broker.start())
        return 2;
    CupsNullQueue queue(QStringLiteral("ta-harness"));
    if (!queue.create())
        return 3;
    AgentProcess agent(QStringLiteral(TICKET_AGENT_BINARY));
    agent.setCompleteSettings(broker.port(), QString(), QString(), QStringLiteral("print_harness"));
    agent.setPrinter(queue.name());
    if (!agent.start())
        return 4;
    QTemporaryDir dir(temporaryDirTemplate(QStringLiteral("harness")));
    if (!dir.isValid())
        return 5;
    std::printf("agent %lld\nbroker %lld\nqueue %s\ndir %s\nagentdir %s\n", agent.processId(),
                broker.processId(), qPrintable(queue.name()), qPrintable(dir.path()),
                qPrintable(agent.workingDirectory()));
    std::fflush(stdout);
    std::abort();
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(ChildVariable))
        return dieWithPeers();
    TestHarness test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_harness.moc"
