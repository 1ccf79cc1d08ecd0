#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QByteArray StartText = "application started, ver. 1.11";

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The real executable, started the way a service would start it: in a
// directory of its own, with no display and no platform chosen for it.
class Agent
{
public:
    explicit Agent(const QString &directory)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(directory);
        QObject::connect(&process, &QProcess::readyReadStandardOutput,
                         [this] { output += process.readAllStandardOutput(); });
        process.start(QStringLiteral(TICKET_AGENT_BINARY), QStringList());
    }

    ~Agent()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }

    bool hasStarted() const { return output.contains(StartText + '\n'); }

    QProcess process;
    QByteArray output;
};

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

int countStartLines(const QByteArray &log)
{
    static const QRegularExpression line(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} DBG STD: application "
                       "started, ver\\. 1\\.11$"),
        QRegularExpression::MultilineOption);
    int n = 0;
    auto it = line.globalMatch(QString::fromLocal8Bit(log));
    for (; it.hasNext(); it.next())
        ++n;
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

private:
    // Runs the agent in dir until its start-up message, checks that it keeps
    // running, then ends it from outside.
    void runOnce(const QString &dir, QByteArray *output = nullptr);

    QScopedPointer<QTemporaryDir> dir;
};

void TestStartup::init()
{
    QVERIFY2(QFile::exists(QStringLiteral(TICKET_AGENT_BINARY)), TICKET_AGENT_BINARY);
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
}

void TestStartup::runOnce(const QString &directory, QByteArray *output)
{
    Agent agent(directory);
    QVERIFY2(agent.process.waitForStarted(10000), qPrintable(agent.process.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(agent.hasStarted() || agent.process.state() == QProcess::NotRunning,
                             20000);
    QVERIFY2(agent.hasStarted(), agent.output.constData());

    // Nothing in the agent ends its event loop: it must still run a while later.
    QSignalSpy finished(&agent.process,
                        QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    QVERIFY2(!finished.wait(1000), agent.output.constData());

    agent.process.terminate();
    QVERIFY(agent.process.waitForFinished(10000));
    if (output)
        *output = agent.output + agent.process.readAllStandardOutput();
}

void TestStartup::startsHeadlessAndKeepsRunning()
{
    const QDate before = QDate::currentDate();
    QByteArray output;
    runOnce(dir->path(), &output);
    if (QTest::currentTestFailed())
        return;

    QVERIFY(QFileInfo(dir->filePath(QStringLiteral("log"))).isDir());
    const QString log = existingLog(todaysLogCandidates(dir->path(), before));
    QVERIFY2(!log.isEmpty(), "no log/log-dd.MM.yy.log for today");
    const QByteArray content = readAll(log);
    QCOMPARE(countStartLines(content), 1);
    QVERIFY(content.endsWith('\n'));
    // The echo is the bare text, no time stamp or category.
    QVERIFY2(output.startsWith(StartText + '\n') || output.contains('\n' + StartText + '\n'),
             output.constData());
}

void TestStartup::secondStartAppends()
{
    const QDate before = QDate::currentDate();
    runOnce(dir->path());
    if (QTest::currentTestFailed())
        return;
    const QString log = existingLog(todaysLogCandidates(dir->path(), before));
    QVERIFY(!log.isEmpty());
    const QByteArray first = readAll(log);

    runOnce(dir->path());
    if (QTest::currentTestFailed())
        return;
    const QByteArray second = readAll(log);
    QVERIFY(second.startsWith(first));
    QCOMPARE(countStartLines(second), 2);
}

void TestStartup::otherDaysFileIsLeftAlone()
{
    QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("log")));
    const QString earlier = dir->filePath(QStringLiteral("log/log-01.01.20.log"));
    const QByteArray earlierContent
        = "2020-01-01 08:00:00.000 DBG STD: application started, ver. 1.11\n";
    {
        QFile file(earlier);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(earlierContent);
    }

    const QDate before = QDate::currentDate();
    runOnce(dir->path());
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(readAll(earlier), earlierContent);
    const QString log = existingLog(todaysLogCandidates(dir->path(), before));
    QVERIFY(!log.isEmpty());
    QCOMPARE(countStartLines(readAll(log)), 1);
}

void TestStartup::logDirectoryCannotBeCreated()
{
    // A regular file named "log" keeps the directory from being made, even for root.
    const QString blocker = dir->filePath(QStringLiteral("log"));
    {
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    QByteArray output;
    runOnce(dir->path(), &output);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(output.contains(StartText + '\n'));
    QVERIFY(QFileInfo(blocker).isFile());
    QCOMPARE(QFileInfo(blocker).size(), 0);
}

QTEST_GUILESS_MAIN(TestStartup)

#include "tst_startup.moc"
