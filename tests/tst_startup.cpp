#include "tests/harness/agentprocess.h"
#include "tests/harness/support.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <csignal>

using TestSupport::AgentLog;
using TestSupport::AgentProcess;
using TestSupport::LogEntry;

namespace {

const QString StartText = QStringLiteral("application started, ver. 1.11");

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Today's file name; the date is read around the run so that midnight cannot fool it.
QStringList todaysLogCandidates(const QString &directory, const QDate &before)
{
    QStringList names;
    for (const QDate &date : {before, QDate::currentDate()})
        names.append(QDir(directory).filePath(
            QStringLiteral("log/log-%1.log").arg(date.toString(QStringLiteral("dd.MM.yy")))));
    return names;
}

QString existingLog(const QStringList &candidates)
{
    for (const QString &name : candidates) {
        if (QFile::exists(name))
            return name;
    }
    return QString();
}

// Lines "yyyy-MM-dd hh:mm:ss.zzz DBG STD: application started, ver. 1.11".
int countStartLines(const QByteArray &log)
{
    int n = 0;
    for (const LogEntry &entry : AgentLog::parse(log)) {
        if (entry.time.isValid() && entry.label == QLatin1String("DBG")
            && entry.category == QLatin1String("STD") && entry.text == StartText)
            ++n;
    }
    return n;
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void startsHeadlessAndKeepsRunning();
    void secondStartAppends();
    void otherDaysFileIsLeftAlone();
    void logDirectoryCannotBeCreated();
    void noRuntimeDirectoryNoise();

private:
    // Runs the agent until its start-up message, checks that it keeps
    // running, then ends it from outside.
    void runOnce(QString *output = nullptr);
    QString filePath(const QString &name) const { return agent->filePath(name); }

    // The real executable, started the way a service would start it: in a
    // directory of its own, with no display and no platform chosen for it.
    QScopedPointer<AgentProcess> agent;
};

void TestStartup::init()
{
    QVERIFY2(QFile::exists(QStringLiteral(TICKET_AGENT_BINARY)), TICKET_AGENT_BINARY);
    agent.reset(new AgentProcess(QStringLiteral(TICKET_AGENT_BINARY)));
    QVERIFY(agent->isValid());
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        agent->removeEnvironment(QString::fromLatin1(name));
}

void TestStartup::runOnce(QString *output)
{
    const int before = agent->output().size();
    const auto hasStarted
        = [&] { return agent->output().mid(before).contains(StartText + QLatin1Char('\n')); };
    QVERIFY(agent->start());
    QTRY_VERIFY_WITH_TIMEOUT(hasStarted() || !agent->isRunning(), 20000);
    QVERIFY2(hasStarted(), qPrintable(agent->output()));

    // Nothing in the agent ends its event loop: it must still run a while later.
    QVERIFY2(!agent->waitForExit(1000), qPrintable(agent->output()));

    QVERIFY(agent->stopWithSignal(SIGTERM, 10000));
    if (output)
        *output = agent->output().mid(before);
}

void TestStartup::startsHeadlessAndKeepsRunning()
{
    const QDate before = QDate::currentDate();
    QString output;
    runOnce(&output);
    if (QTest::currentTestFailed())
        return;

    QVERIFY(QFileInfo(filePath(QStringLiteral("log"))).isDir());
    const QString log = existingLog(todaysLogCandidates(agent->workingDirectory(), before));
    QVERIFY2(!log.isEmpty(), "no log/log-dd.MM.yy.log for today");
    const QByteArray content = readAll(log);
    QCOMPARE(countStartLines(content), 1);
    QVERIFY(content.endsWith('\n'));
    // The echo is the bare text, no time stamp or category.
    QVERIFY2(output.startsWith(StartText + QLatin1Char('\n'))
                 || output.contains(QLatin1Char('\n') + StartText + QLatin1Char('\n')),
             qPrintable(output));
}

void TestStartup::secondStartAppends()
{
    const QDate before = QDate::currentDate();
    runOnce();
    if (QTest::currentTestFailed())
        return;
    const QString log = existingLog(todaysLogCandidates(agent->workingDirectory(), before));
    QVERIFY(!log.isEmpty());
    const QByteArray first = readAll(log);

    runOnce();
    if (QTest::currentTestFailed())
        return;
    const QByteArray second = readAll(log);
    QVERIFY(second.startsWith(first));
    QCOMPARE(countStartLines(second), 2);
}

void TestStartup::otherDaysFileIsLeftAlone()
{
    QVERIFY(QDir(agent->workingDirectory()).mkdir(QStringLiteral("log")));
    const QString earlier = filePath(QStringLiteral("log/log-01.01.20.log"));
    const QByteArray earlierContent
        = "2020-01-01 08:00:00.000 DBG STD: application started, ver. 1.11\n";
    {
        QFile file(earlier);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(earlierContent);
    }

    const QDate before = QDate::currentDate();
    runOnce();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(readAll(earlier), earlierContent);
    const QString log = existingLog(todaysLogCandidates(agent->workingDirectory(), before));
    QVERIFY(!log.isEmpty());
    QCOMPARE(countStartLines(readAll(log)), 1);
}

void TestStartup::logDirectoryCannotBeCreated()
{
    // A regular file named "log" keeps the directory from being made, even for root.
    const QString blocker = filePath(QStringLiteral("log"));
    {
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    QString output;
    runOnce(&output);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(output.contains(StartText + QLatin1Char('\n')));
    QVERIFY(QFileInfo(blocker).isFile());
    QCOMPARE(QFileInfo(blocker).size(), 0);
}

// A service, sudo or cron sets no XDG_RUNTIME_DIR: neither the agent nor the
// tool says a word about it, since neither needs one.
void TestStartup::noRuntimeDirectoryNoise()
{
    agent->removeEnvironment(QStringLiteral("XDG_RUNTIME_DIR"));
    QString output;
    CHECKED(runOnce(&output));
    QVERIFY2(!output.contains(QLatin1String("XDG_RUNTIME_DIR")), qPrintable(output));
    QVERIFY2(!output.contains(QLatin1String("QStandardPaths")), qPrintable(output));

    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    tool.setProcessEnvironment(environment);
    tool.setWorkingDirectory(agent->workingDirectory());
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral(TICKET_PREVIEW_BINARY),
               {QStringLiteral("--pdf"), QStringLiteral("ticket.pdf")});
    QVERIFY(tool.waitForFinished(60000));
    const QString said = QString::fromUtf8(tool.readAll());
    QCOMPARE(tool.exitCode(), 0);
    QVERIFY2(said.contains(QLatin1String("pdf: ")), qPrintable(said));
    QVERIFY2(!said.contains(QLatin1String("XDG_RUNTIME_DIR")), qPrintable(said));
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
