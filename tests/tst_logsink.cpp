/*
 * Checks what the log sink writes to the day's file and to standard output. Most tests open the
 * sink on a fresh temporary root, pass messages straight to its handler, then read the file back
 * and compare everything after the time stamp byte for byte. The sink's state is shared by the
 * whole process, so each test has to release it before the next one opens it elsewhere. The echo
 * tests swap the process's own standard output, and the fatal test starts this same program again
 * as a child, which main() recognises by an environment variable. The counting of repeated lines
 * is checked on its own, with times passed in as numbers.
 */
#include "app/logsink.h"
#include "app/stdoutecho.h"
#include "logging/logcategories.h"
#include "logging/repeatedlines.h"
#include "tests/harness/agentlog.h"
#include "tests/harness/support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCodec>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Its presence makes main() act as the child that dies, and its value is the root directory to log
// under. It is set only in the child's environment, so the parent runs the tests as usual.
const char *const ChildFatalVariable = "TST_LOGSINK_FATAL_ROOT";

// A file that cannot be opened reads as empty, so a missing log shows up as a failed comparison in
// the caller.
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
    // Exactly one entry is accepted. A message with line breaks must therefore parse as a single
    // entry, while a second stamped line or an empty file makes the check fail.
    if (entries.size() != 1)
        return false;
    *time = entries.first().time;
    *rest = line.mid(int(qstrlen("yyyy-MM-dd hh:mm:ss.zzz ")));
    return time->isValid();
}

} // namespace

// Qt Test calls init() before and cleanup() after every test function, and for every data row too,
// so no two rows share a directory or an open log file.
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
    void fileIsUtf8WhateverTheSystemEncoding_data();
    void fileIsUtf8WhateverTheSystemEncoding();
    void categories();
    void appendsToExistingFile();
    void logDirectoryCannotBeCreated();
    void openSaysWhyTheFileIsUnusable_data();
    void openSaysWhyTheFileIsUnusable();
    void messageAfterReleaseLeavesFileAlone();
    void fatalLineIsCompleteAtExit();
    void echoNeverWaitsForItsReader_data();
    void echoNeverWaitsForItsReader();
    void echoGivesUpWhenItsReaderHasGone_data();
    void echoGivesUpWhenItsReaderHasGone();
    void repeatedLinesCountedNotKept();

private:
    // Asks LogSink for the name instead of spelling it out, so the tests that read the file depend
    // on fileName() being right; that function has its own table of fixed dates.
    QString logPath() const { return LogSink::fileName(dir->path(), QDate::currentDate()); }

    QScopedPointer<QTemporaryDir> dir;
};

void TestLogSink::init()
{
    // Replacing the pointer deletes the previous test's directory with its contents. By then
    // cleanup() has already made the sink let go of the file in it.
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
}

void TestLogSink::cleanup()
{
    // Runs after a failed check as well, so a test that returned early does not leave its file
    // open for the next one. Tests that have released the sink themselves release it again here,
    // which must do no harm.
    LogSink::release();
}

void TestLogSink::fileName_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QString>("expected");

    // Day, month and year each take two digits: 5 March 2024 becomes 05.03.24, and the root is put
    // in front unchanged, even when it is just a dot.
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
    // Three missing levels are made in one call, and a second call on the same path must succeed
    // too, since the directory is usually there from an earlier start.
    QVERIFY(LogSink::ensureDirectory(nested));
    QVERIFY(QFileInfo(nested).isDir());
    QVERIFY2(LogSink::ensureDirectory(nested), "an existing directory is fine");

    const QString plainFile = dir->filePath(QStringLiteral("file"));
    QFile file(plainFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // A regular file in the way is a failure both as the directory itself and as a parent of it;
    // success would let the caller go on to open a log that cannot exist.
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
    // Calling the handler directly with the fatal type does not end the process, because it is Qt
    // that aborts after the handler returns. The format can thus be checked here, and the real
    // abort in fatalLineIsCompleteAtExit().
    QTest::newRow("fatal") << int(QtFatalMsg) << QByteArray("default") << "gone"
                           << QByteArray("FTL default: gone\n");
    QTest::newRow("info") << int(QtInfoMsg) << QByteArray("ERR") << "topic not correct"
                          << QByteArray("INF ERR: topic not correct\n");
    // Qt's types run from 0 to 4, so 7 has no label. The line then starts with the category
    // itself, without a leading space.
    QTest::newRow("type outside the table has no label")
        << 7 << QByteArray("default") << "odd" << QByteArray("default: odd\n");
    // A null byte array is turned into a null category pointer below. The colon stays, leaving
    // "DBG : bare", so the separator is there even without a category.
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

    // An empty string from open() means the file is usable; otherwise it returns the text of the
    // problem.
    QCOMPARE(LogSink::open(dir->path()), QString());
    // Taken on both sides of the call so that the stamp can be checked against a range, its exact
    // value being unknown beforehand.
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

void TestLogSink::fileIsUtf8WhateverTheSystemEncoding_data()
{
    QTest::addColumn<QByteArray>("localeEncoding");
    // A Russian Windows station's code page, a Western one's, and UTF-8.
    QTest::newRow("windows-1251") << QByteArray("windows-1251");
    // Neither single-byte code page holds the whole message: windows-1251 has no "Ä", windows-1252
    // has no Cyrillic and no "№". A sink that wrote in the system encoding would lose characters
    // in both rows.
    QTest::newRow("windows-1252") << QByteArray("windows-1252");
    QTest::newRow("UTF-8") << QByteArray("UTF-8");
}

void TestLogSink::fileIsUtf8WhateverTheSystemEncoding()
{
    QFETCH(QByteArray, localeEncoding);
    QTextCodec *const systemCodec = QTextCodec::codecForLocale();
    QTextCodec *const codec = QTextCodec::codecForName(localeEncoding);
    QVERIFY(codec);
    // Set before the sink is opened, so an encoding picked up at opening time would show as well
    // as one picked up at each line. The codec is global to the process and is put back before the
    // file is compared.
    QTextCodec::setCodecForLocale(codec);
    QCOMPARE(LogSink::open(dir->path()), QString());
    const QString message = QStringLiteral("serviceName \"Касса №3 Ärzte\"");
    LogSink::messageHandler(QtDebugMsg, QMessageLogContext(nullptr, 0, nullptr, "default"),
                            message);
    QTextCodec::setCodecForLocale(systemCodec);

    const QByteArray content = readAll(logPath());
    QDateTime stamp;
    QByteArray rest;
    QVERIFY2(splitLine(content, &stamp, &rest), content.constData());
    QCOMPARE(rest, QByteArray("DBG default: ") + message.toUtf8() + '\n');
}

void TestLogSink::categories()
{
    QCOMPARE(QByteArray(STD().categoryName()), QByteArray("STD"));
    QCOMPARE(QByteArray(ERR().categoryName()), QByteArray("ERR"));
    // Every call must return the same object, or a filter rule set on one would not reach the
    // others.
    QCOMPARE(&STD(), &STD());
    for (const QLoggingCategory *category : {&STD(), &ERR()}) {
        QVERIFY(category->isDebugEnabled());
        QVERIFY(category->isInfoEnabled());
        QVERIFY(category->isWarningEnabled());
        QVERIFY(category->isCriticalEnabled());
    }

    // Through the installed handler, as the program raises them.
    LogSink::open(dir->path());
    // From here on Qt passes every message of the process to the sink, so the old handler goes
    // back before the checks: the file must hold these three lines and no more.
    const QtMessageHandler previous = qInstallMessageHandler(LogSink::messageHandler);
    qCDebug(STD) << "application started, ver."
                 << "1.11";
    qCDebug(ERR) << "page not set";
    qDebug() << "set mqtt username";
    qInstallMessageHandler(previous);

    const QList<QByteArray> lines = readAll(logPath()).split('\n');
    // Three lines, each ended by a line break, split into four pieces, the last one empty.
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
    // Two rounds of open, write and release stand for two starts of the program on one day. The
    // earlier line has to stay first and each start must add one line, which gives three lines and
    // the empty piece after the last break.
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

    // The problem text is not looked at here; openSaysWhyTheFileIsUnusable() covers it. What
    // counts is that the handler can still be called and that the blocking file stays a file of
    // size 0.
    LogSink::open(dir->path());
    const QMessageLogContext context(nullptr, 0, nullptr, "default");
    LogSink::messageHandler(QtDebugMsg, context, QStringLiteral("still running"));
    LogSink::messageHandler(QtCriticalMsg, context, QStringLiteral("and again"));

    QVERIFY(QFileInfo(blocker.fileName()).isFile());
    QCOMPARE(QFileInfo(blocker.fileName()).size(), 0);
    QVERIFY(!QFile::exists(logPath()));
}

void TestLogSink::openSaysWhyTheFileIsUnusable_data()
{
    QTest::addColumn<QString>("setUp");
    // %1 stands for the log directory's absolute path.
    QTest::addColumn<QString>("reason");

    QTest::newRow("log is a file") << "file"
                                   << "\"%1\" is not a directory";
    QTest::newRow("log is a link to nowhere") << "dangling link"
                                              << "\"%1\" is not a directory";
    QTest::newRow("log cannot be written") << "read-only"
                                           << "Permission denied";
    QTest::newRow("today's file is a directory") << "file is a directory"
                                                 << "";
}

void TestLogSink::openSaysWhyTheFileIsUnusable()
{
    QFETCH(QString, setUp);
    QFETCH(QString, reason);

    const QString logDir = QDir(dir->path()).absoluteFilePath(QStringLiteral("log"));
    // Needed when the tests run as root, whom a read-only directory would not stop. If it has no
    // effect, the read-only row fails with a message of its own, as opening would then succeed for
    // the wrong reason.
    TestSupport::FilePermissionsBindRoot bound;
    if (setUp == QLatin1String("file")) {
        QFile blocker(logDir);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    } else if (setUp == QLatin1String("dangling link")) {
        QVERIFY(QFile::link(dir->filePath(QStringLiteral("nowhere")), logDir));
    } else if (setUp == QLatin1String("read-only")) {
        QVERIFY(QDir().mkpath(logDir));
        // Read and execute let the directory be entered and listed, but no new file can be made in
        // it, so the system's own refusal is what open() has to pass on.
        QVERIFY(QFile::setPermissions(logDir, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        QVERIFY2(bound.active(), "root cannot be bound by file permissions here");
    } else {
        // Makes a directory under the very name of today's log file, with the log directory above
        // it in order, so the fault lies in the file and not in its parent.
        QVERIFY(QDir().mkpath(logPath()));
    }

    const QString problem = LogSink::open(dir->path());
    QFile::setPermissions(logDir,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString prefix = QStringLiteral("log file \"%1\" cannot be opened: ")
                               .arg(QFileInfo(logPath()).absoluteFilePath());
    const QString suffix = QStringLiteral("; log lines go to standard output only");
    QVERIFY2(problem.startsWith(prefix) && problem.endsWith(suffix), qPrintable(problem));
    // Cuts the fixed text off both ends, leaving only the reason. It is compared in full where the
    // row gives one; an empty reason in the row means the wording is left open, though some must
    // be present.
    const QString said = problem.mid(prefix.size(), problem.size() - prefix.size() - suffix.size());
    if (reason.isEmpty())
        QVERIFY2(!said.isEmpty(), "the file's own error is given");
    else
        QCOMPARE(said, reason.arg(logDir));

    // The sink goes on: lines reach standard output only.
    const QMessageLogContext context(nullptr, 0, nullptr, "default");
    LogSink::messageHandler(QtDebugMsg, context, QStringLiteral("still running"));
}

void TestLogSink::messageAfterReleaseLeavesFileAlone()
{
    LogSink::open(dir->path());
    const QMessageLogContext context(nullptr, 0, nullptr, "default");
    LogSink::messageHandler(QtDebugMsg, context, QStringLiteral("before"));
    LogSink::release();
    // A late message must neither reopen the file nor crash. The second release() then shows that
    // releasing twice is allowed.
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
    // Either a crash or a non-zero exit code will do, since how an abort is reported differs
    // between platforms. A normal exit with 0 would mean the fatal message did not end the child.
    QVERIFY(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0);

    const QByteArray content = readAll(logPath());
    QVERIFY2(content.endsWith("FTL default: last words\n"), content.constData());
    QVERIFY(child.readAllStandardOutput().contains("last words\n"));
}

void TestLogSink::echoNeverWaitsForItsReader_data()
{
    QTest::addColumn<bool>("socket");
    QTest::newRow("a pipe (a shell's |, a service wrapper)") << false;
    QTest::newRow("a socket (the journal)") << true;
}

// Standard output is swapped for a pipe or socket that nobody reads while
// the lines are written, and put back before anything is checked: Qt Test
// itself writes there.
void TestLogSink::echoNeverWaitsForItsReader()
{
    QFETCH(bool, socket);
    // Each line is 99 characters and a line break, so 2000 lines make 200,000 bytes. The channel
    // is asked to hold about 4096, which guarantees that it fills long before the loop ends.
    constexpr int Lines = 2000;
    int ends[2] = {-1, -1};
    if (socket) {
        QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
        const int small = 4096;
        ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        // The reading end is ends[0] for both.
    } else {
        QVERIFY(::pipe2(ends, O_CLOEXEC) == 0);
        ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    }
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    // Takes whatever is there and stops when the channel is empty. That needs the non-blocking
    // reading end set above: this thread is also the writer, so a waiting read would never return.
    // The writing end is left blocking, so not waiting there is up to StdoutEcho.
    const auto drain = [&ends] {
        QByteArray all;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
            all.append(buffer, int(qMax<ssize_t>(got, 0)));
        return all;
    };

    ::fflush(stdout);
    // The copy keeps the real standard output open, since dup2() closes what descriptor 1 referred
    // to. The flush before it sends out buffered text that would otherwise end up among the echoed
    // lines.
    const int savedStdout = ::dup(STDOUT_FILENO);
    QVERIFY(savedStdout >= 0);
    ::dup2(ends[1], STDOUT_FILENO);
    int accepted = 0;
    int dropped = 0;
    QByteArray echoed;
    bool flushed = false;
    bool backAfterDrain = false;
    {
        // The echo lives only inside this block, so it is gone before descriptor 1 is given back.
        StdoutEcho echo;
        for (int i = 0; i < Lines; ++i)
            accepted += echo.write(QByteArray::number(i).leftJustified(99, '.')) ? 1 : 0;
        // Read before draining, so it counts just the lines refused while nobody was reading.
        dropped = echo.dropped();
        // Read, so the line cut short can be finished; then the echo is back.
        while (!flushed) {
            // Draining makes room and flush() then pushes out what is left of an unfinished line;
            // the two alternate until flush() reports that nothing is pending.
            echoed += drain();
            flushed = echo.flush();
        }
        echoed += drain();
        backAfterDrain = echo.write("after");
        echoed += drain();
    }
    ::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);
    ::close(ends[0]);
    ::close(ends[1]);

    QVERIFY2(dropped > 0, "the reader held the lines up, so some were dropped");
    // Every line is either accepted or counted as dropped, never both and never neither.
    QCOMPARE(accepted + dropped, Lines);
    QVERIFY(backAfterDrain);
    QList<QByteArray> lines = echoed.split('\n');
    // The echo ends with a line break, so the last piece is empty and the one before it is
    // "after". What remains must match the accepted lines one for one.
    QCOMPARE(lines.takeLast(), QByteArray());
    QCOMPARE(lines.takeLast(), QByteArray("after"));
    QCOMPARE(lines.size(), accepted);
    int previous = -1;
    for (const QByteArray &line : qAsConst(lines)) {
        // Whole lines, in order.
        QCOMPARE(line.size(), 99);
        bool isNumber = false;
        const int number = line.left(line.indexOf('.')).toInt(&isNumber);
        QVERIFY2(isNumber && number > previous, line.constData());
        previous = number;
    }
}

void TestLogSink::echoGivesUpWhenItsReaderHasGone_data()
{
    echoNeverWaitsForItsReader_data();
}

// A write to a pipe without a reader would end the process with SIGPIPE.
void TestLogSink::echoGivesUpWhenItsReaderHasGone()
{
    QFETCH(bool, socket);
    int ends[2] = {-1, -1};
    if (socket)
        QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    else
        QVERIFY(::pipe2(ends, O_CLOEXEC) == 0);
    ::close(ends[0]);

    ::fflush(stdout);
    const int savedStdout = ::dup(STDOUT_FILENO);
    QVERIFY(savedStdout >= 0);
    ::dup2(ends[1], STDOUT_FILENO);
    bool firstWritten = true;
    bool laterWritten = true;
    QString loss;
    QString laterLoss;
    int watched = 0;
    {
        StdoutEcho echo;
        firstWritten = echo.write("nobody reads this");
        // Taken after each write: the first gives the system's text for EPIPE, the second is
        // empty, so the loss is reported once and not for every later line.
        loss = echo.takeLoss();
        laterWritten = echo.write("nor this");
        laterLoss = echo.takeLoss();
        watched = echo.watchDescriptor();
    }
    ::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);
    ::close(ends[1]);

    QVERIFY(!firstWritten);
    QCOMPARE(loss, QString::fromLocal8Bit(std::strerror(EPIPE)));
    QVERIFY(!laterWritten);
    QVERIFY2(laterLoss.isEmpty(), "said once");
    // With the reader gone there is nothing left to wait for, and -1 tells the caller that no
    // descriptor needs watching.
    QCOMPARE(watched, -1);
}

// Run as the child of fatalLineIsCompleteAtExit: log one fatal message and die.
static int raiseFatal(const QString &root)
{
    LogSink::open(root);
    qInstallMessageHandler(LogSink::messageHandler);
    // Qt aborts once the handler has returned, so the return below is not reached in the expected
    // course; if it were, the parent would see exit code 0 and fail.
    qFatal("last words");
    return 0;
}

// Identical lines past the first few of an interval are counted and said
// once; many different lines are no repetition, and following them takes
// bounded memory whatever comes.
void TestLogSink::repeatedLinesCountedNotKept()
{
    RepeatedLines lines;
    const QString text = QStringLiteral("topic not correct");
    int written = 0;
    // The loop index serves as the time in milliseconds, so all 100 lines fall into the interval
    // that starts at 0. Five are written and 95 left out.
    for (int i = 0; i < 100; ++i)
        written += lines.admit(text, i) ? 1 : 0;
    QCOMPARE(written, RepeatedLines::WrittenPerInterval);
    QCOMPARE(lines.nextEndMs(), RepeatedLines::IntervalMs);
    // The interval ends exactly at IntervalMs: one millisecond earlier nothing is handed over, at
    // that time the count is.
    QVERIFY(lines.takeEnded(RepeatedLines::IntervalMs - 1).isEmpty());
    const QList<RepeatedLines::LeftOut> ended = lines.takeEnded(RepeatedLines::IntervalMs);
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended.first().count, 100 - RepeatedLines::WrittenPerInterval);
    QCOMPARE(RepeatedLines::text(ended.first()),
             QStringLiteral("the line \"topic not correct\" came 95 more times in the last 10 s: "
                            "left out of the log"));
    // A new interval starts with the next line.
    QVERIFY(lines.admit(text, RepeatedLines::IntervalMs));
    // An interval is running again, but none of its lines has been left out, so there is nothing
    // to report and no end to wait for.
    QCOMPARE(lines.nextEndMs(), qint64(-1));

    // Every followed text repeating: one more text is written, not followed.
    RepeatedLines flooded;
    // Each text comes once more than is written, so each has one line left out and keeps its place
    // among the followed texts. With all places taken, "another" is let through 100 times and does
    // not appear among the ended ones.
    for (int t = 0; t < RepeatedLines::FollowedTexts; ++t) {
        for (int i = 0; i <= RepeatedLines::WrittenPerInterval; ++i)
            flooded.admit(QString::number(t), 0);
    }
    for (int i = 0; i < 100; ++i)
        QVERIFY(flooded.admit(QStringLiteral("another"), 1));
    QCOMPARE(flooded.takeEnded(RepeatedLines::IntervalMs).size(), RepeatedLines::FollowedTexts);
}

int main(int argc, char *argv[])
{
    // Decided before the application object and Qt Test exist, so the child only logs its fatal
    // line and does not run the tests, which would start further children.
    if (qEnvironmentVariableIsSet(ChildFatalVariable))
        return raiseFatal(qEnvironmentVariable(ChildFatalVariable));
    QCoreApplication app(argc, argv);
    TestLogSink test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logsink.moc"
