#include "app/logsink.h"
#include "logging/logcategories.h"
#include "tests/harness/agentlog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

const char *const ChildFatalVariable = "TST_LOGSINK_FATAL_ROOT";

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Splits a line into the time stamp (with its space) and the rest, which is
// compared byte for byte.
bool splitLine(const QByteArray &line, QDateTime *time, QByteArray *rest)
{
    const QList<TestSupport::LogEntry> entries = TestSupport::AgentLog::parse(line);
    if (entries.size() != 1)
        return false;
    *time = entries.first().time;
    *rest = line.mid(int(qstrlen("yyyy-MM-dd hh:mm:ss.zzz ")));
    return time->isValid();
}

} // namespace

class TestLogSink : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void fileName_data();
    void fileName();
    void ensureDirectory();
    void line_data();
    void line();
    void categories();
    void appendsToExistingFile();
    void logDirectoryCannotBeCreated();
    void messageAfterReleaseLeavesFileAlone();
    void fatalLineIsCompleteAtExit();

private:
    QString logPath() const { return LogSink::fileName(dir->path(), QDate::currentDate()); }

    QScopedPointer<QTemporaryDir> dir;
};

void TestLogSink::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
}

void TestLogSink::cleanup()
{
    LogSink::release();
}

void TestLogSink::fileName_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QString>("expected");

    QTest::newRow("working directory, one-digit day and month")
        << "." << QDate(2024, 3, 5) << "./log/log-05.03.24.log";
    QTest::newRow("last day of the year") << "." << QDate(2026, 12, 31) << "./log/log-31.12.26.log";
    QTest::newRow("year 2000 gives 00") << "." << QDate(2000, 1, 1) << "./log/log-01.01.00.log";
    QTest::newRow("absolute root")
        << "/tmp/agent" << QDate(2026, 12, 18) << "/tmp/agent/log/log-18.12.26.log";
}

void TestLogSink::fileName()
{
    QFETCH(QString, root);
    QFETCH(QDate, date);
    QFETCH(QString, expected);
    QCOMPARE(LogSink::fileName(root, date), expected);
}

void TestLogSink::ensureDirectory()
{
    const QString nested = dir->filePath(QStringLiteral("a/b/c"));
    QVERIFY(LogSink::ensureDirectory(nested));
    QVERIFY(QFileInfo(nested).isDir());
    QVERIFY2(LogSink::ensureDirectory(nested), "an existing directory is fine");

    const QString plainFile = dir->filePath(QStringLiteral("file"));
    QFile file(plainFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(!LogSink::ensureDirectory(plainFile));
    QVERIFY(!LogSink::ensureDirectory(plainFile + QStringLiteral("/below")));
}

void TestLogSink::line_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("category");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("debug") << int(QtDebugMsg) << QByteArray("STD")
                           << "application started, ver. 1.11"
                           << QByteArray("DBG STD: application started, ver. 1.11\n");
    QTest::newRow("warning") << int(QtWarningMsg) << QByteArray("qt.qpa") << "no screens"
                             << QByteArray("WRN qt.qpa: no screens\n");
    QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray("default")
                              << "mqtt: Control packet write error!"
                              << QByteArray("CRT default: mqtt: Control packet write error!\n");
    QTest::newRow("fatal") << int(QtFatalMsg) << QByteArray("default") << "gone"
                           << QByteArray("FTL default: gone\n");
    QTest::newRow("info") << int(QtInfoMsg) << QByteArray("ERR") << "topic not correct"
                          << QByteArray("INF ERR: topic not correct\n");
    QTest::newRow("type outside the table has no label")
        << 7 << QByteArray("default") << "odd" << QByteArray("default: odd\n");
    QTest::newRow("no category gives an empty field")
        << int(QtDebugMsg) << QByteArray() << "bare" << QByteArray("DBG : bare\n");
    QTest::newRow("multi-line text keeps its breaks, no prefix on continuation lines")
        << int(QtDebugMsg) << QByteArray("default") << "first\nsecond\nthird"
        << QByteArray("DBG default: first\nsecond\nthird\n");
    QTest::newRow("text is not escaped")
        << int(QtDebugMsg) << QByteArray("default") << "\"C:\\agent\\settings.conf\" 100%"
        << QByteArray("DBG default: \"C:\\agent\\settings.conf\" 100%\n");
}

void TestLogSink::line()
{
    QFETCH(int, type);
    QFETCH(QByteArray, category);
    QFETCH(QString, message);
    QFETCH(QByteArray, expected);

    LogSink::open(dir->path());
    const QDateTime before = QDateTime::currentDateTime();
    QMessageLogContext context(nullptr, 0, nullptr,
                               category.isNull() ? nullptr : category.constData());
    LogSink::messageHandler(static_cast<QtMsgType>(type), context, message);
    const QDateTime after = QDateTime::currentDateTime();

    // Read while the sink still holds the file: the line must already be on disk.
    const QByteArray content = readAll(logPath());
    QDateTime stamp;
    QByteArray rest;
    QVERIFY2(splitLine(content, &stamp, &rest), content.constData());
    QCOMPARE(rest, expected);
    QVERIFY(stamp >= before && stamp <= after);
}

void TestLogSink::categories()
{
    QCOMPARE(QByteArray(STD().categoryName()), QByteArray("STD"));
    QCOMPARE(QByteArray(ERR().categoryName()), QByteArray("ERR"));
    QCOMPARE(&STD(), &STD());
    for (const QLoggingCategory *category : {&STD(), &ERR()}) {
        QVERIFY(category->isDebugEnabled());
        QVERIFY(category->isInfoEnabled());
        QVERIFY(category->isWarningEnabled());
        QVERIFY(category->isCriticalEnabled());
    }

    // Through the installed handler, as the program raises them.
    LogSink::open(dir->path());
    const QtMessageHandler previous = qInstallMessageHandler(LogSink::messageHandler);
    qCDebug(STD) << "application started, ver."
                 << "1.11";
    qCDebug(ERR) << "page not set";
    qDebug() << "set mqtt username";
    qInstallMessageHandler(previous);

    const QList<QByteArray> lines = readAll(logPath()).split('\n');
    QCOMPARE(lines.size(), 4);
    const QList<QByteArray> expected = {"DBG STD: application started, ver. 1.11",
                                        "DBG ERR: page not set", "DBG default: set mqtt username"};
    for (int i = 0; i < expected.size(); ++i) {
        QDateTime stamp;
        QByteArray rest;
        QVERIFY(splitLine(lines.at(i), &stamp, &rest));
        QCOMPARE(rest, expected.at(i));
    }
    QVERIFY(lines.last().isEmpty());
}

void TestLogSink::appendsToExistingFile()
{
    QVERIFY(LogSink::ensureDirectory(dir->filePath(QStringLiteral("log"))));
    const QByteArray earlier = "2026-12-18 08:00:00.000 DBG STD: application started, ver. 1.11\n";
    {
        QFile file(logPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(earlier);
    }
    const QMessageLogContext context(nullptr, 0, nullptr, "STD");
    for (int start = 0; start < 2; ++start) {
        LogSink::open(dir->path());
        LogSink::messageHandler(QtDebugMsg, context, QStringLiteral("start %1").arg(start));
        LogSink::release();
    }

    const QByteArray content = readAll(logPath());
    QVERIFY2(content.startsWith(earlier), content.constData());
    const QList<QByteArray> lines = content.split('\n');
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines.at(1).endsWith("DBG STD: start 0"));
    QVERIFY(lines.at(2).endsWith("DBG STD: start 1"));
}

void TestLogSink::logDirectoryCannotBeCreated()
{
    // A regular file where the directory belongs stops even root.
    QFile blocker(dir->filePath(QStringLiteral("log")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    LogSink::open(dir->path());
    const QMessageLogContext context(nullptr, 0, nullptr, "default");
    LogSink::messageHandler(QtDebugMsg, context, QStringLiteral("still running"));
    LogSink::messageHandler(QtCriticalMsg, context, QStringLiteral("and again"));

    QVERIFY(QFileInfo(blocker.fileName()).isFile());
    QCOMPARE(QFileInfo(blocker.fileName()).size(), 0);
    QVERIFY(!QFile::exists(logPath()));
}

void TestLogSink::messageAfterReleaseLeavesFileAlone()
{
    LogSink::open(dir->path());
    const QMessageLogContext context(nullptr, 0, nullptr, "default");
    LogSink::messageHandler(QtDebugMsg, context, QStringLiteral("before"));
    LogSink::release();
    LogSink::messageHandler(QtDebugMsg, context, QStringLiteral("after"));
    LogSink::release();

    const QByteArray content = readAll(logPath());
    QVERIFY(content.endsWith("DBG default: before\n"));
    QVERIFY(!content.contains("after"));
}

void TestLogSink::fatalLineIsCompleteAtExit()
{
    // A fatal message aborts the process, so it is raised in a child copy of this test.
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(ChildFatalVariable), dir->path());
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(30000));
    QVERIFY(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0);

    const QByteArray content = readAll(logPath());
    QVERIFY2(content.endsWith("FTL default: last words\n"), content.constData());
    QVERIFY(child.readAllStandardOutput().contains("last words\n"));
}

// Run as the child of fatalLineIsCompleteAtExit: log one fatal message and die.
static int raiseFatal(const QString &root)
{
    LogSink::open(root);
    qInstallMessageHandler(LogSink::messageHandler);
    qFatal("last words");
    return 0;
}

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet(ChildFatalVariable))
        return raiseFatal(qEnvironmentVariable(ChildFatalVariable));
    QCoreApplication app(argc, argv);
    TestLogSink test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logsink.moc"
