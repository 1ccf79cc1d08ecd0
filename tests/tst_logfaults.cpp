// The log when it cannot be written or would be flooded, through the real
// agent: a full disk (a tmpfs of the test's own), a log file that is a link
// to /dev/full or a FIFO, log/ deleted while the agent runs, and a broker
// that floods the agent with messages it refuses. Each time the agent goes
// on, and standard output and standard error say what the file misses.

#include "tests/harness/agentprocess.h"
#include "tests/harness/defaultsettings.h"
#include "tests/harness/fakebroker.h"
#include "tests/harness/station.h"
#include "tests/harness/support.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopedPointer>
#include <QTest>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

const QString StationId = QStringLiteral("print_logfaults");
const QString RequestTopic = TestSupport::stationRequestTopic(QStringLiteral("print_logfaults"));
const QString Subscribed = TestSupport::subscribedLine(RequestTopic);
// Refused by the agent: no ticket, three log lines ("Received", "topic",
// "topic not correct").
const QString OtherTopic = QStringLiteral("velmira/test/print/sub/print_other/model");
const int ConnectTimeoutMs = 30000;
const int LineTimeoutMs = 30000;

QString todaysLogName()
{
    return QStringLiteral("log-%1.log")
        .arg(QDate::currentDate().toString(QStringLiteral("dd.MM.yy")));
}

// Runs a program; true when it ended with exit code 0.
bool run(const QString &program, const QStringList &arguments, QString *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool done = process.waitForFinished(30000);
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    if (!done)
        stopProcess(process, 1000);
    return done && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A tmpfs of the test's own at a directory, unmounted when it goes.
class SmallTmpfs
{
public:
    bool mount(const QString &directory, int kib)
    {
        QString output;
        if (!run(QStringLiteral("mount"),
                 {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                  QStringLiteral("size=%1k,mode=0755").arg(kib), QStringLiteral("ta-logfaults"),
                  directory},
                 &output)) {
            _error = output;
            return false;
        }
        _directory = directory;
        return true;
    }
    ~SmallTmpfs() { unmount(); }
    void unmount()
    {
        if (!_directory.isEmpty())
            run(QStringLiteral("umount"), {QStringLiteral("-l"), _directory});
        _directory.clear();
    }
    QString error() const { return _error; }

private:
    QString _directory;
    QString _error;
};

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Fills the file system that holds path; true once a write found no room.
bool fillUp(const QString &path)
{
    QFile filler(path);
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    const QByteArray block(4096, 'x');
    for (int i = 0; i < 1 << 16; ++i) {
        if (filler.write(block) != block.size())
            return true;
    }
    return false;
}

} // namespace

class TestLogFaults : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void logFileNotWritable_data();
    void logFileNotWritable();
    void repeatedErrLinesLeftOut();

private:
    void startConnected();
    // n messages on a topic the agent did not subscribe, in one send.
    void sendRefused(int n);
    int outputCount(const QString &line);

    QScopedPointer<FakeBroker> _peer;
    TestSupport::Station _station;
    SmallTmpfs _tmpfs;
};

void TestLogFaults::init()
{
    // The agent's broker is the scripted peer.
    QVERIFY2(_station.setUp({StationId}), qPrintable(_station.errorString()));
    _peer.reset(new FakeBroker);
    QVERIFY(_peer->listen());
    _peer->answerHandshake();
    _station.writeSettings(_peer->port());
}

void TestLogFaults::cleanup()
{
    _station.stopAgent();
    // Before the agent's directory goes, which holds the mount point.
    _tmpfs.unmount();
    _station.tearDown();
    _peer.reset();
}

void TestLogFaults::startConnected()
{
    QVERIFY(_station.agent().start());
    QTRY_VERIFY_WITH_TIMEOUT(_station.agent().output().contains(Subscribed)
                                 || !_station.agent().isRunning(),
                             ConnectTimeoutMs);
    QVERIFY2(_station.agent().isRunning(), qPrintable(_station.agent().output()));
}

void TestLogFaults::sendRefused(int n)
{
    const QByteArray one = FakeBroker::publishPacket(OtherTopic, QByteArrayLiteral("{}"));
    _peer->send(one.repeated(n));
}

int TestLogFaults::outputCount(const QString &line)
{
    return _station.agent().output().split(QLatin1Char('\n')).count(line);
}

// What the file misses is said once on standard output and once on standard
// error (the test sees both as one), with the reason; once the file takes
// lines again it says how many it missed.
void TestLogFaults::logFileNotWritable_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("said"); // %1: the log file's absolute path

    QTest::newRow("full disk")
        << "full disk"
        << "log file \"%1\" cannot be written: No space left on device; log lines go to standard "
           "output only until it can";
    QTest::newRow("linked to /dev/full")
        << "/dev/full"
        << "log file \"%1\" cannot be opened: it is a device, not a regular file; log lines go to "
           "standard output only";
    QTest::newRow("FIFO") << "FIFO"
                          << "log file \"%1\" cannot be opened: it is a FIFO, not a regular file; "
                             "log lines go to standard output only";
    QTest::newRow("log deleted while running")
        << "deleted"
        << "log file \"%1\" was deleted while the agent ran: made again, with its directory";
}

void TestLogFaults::logFileNotWritable()
{
    QFETCH(QString, fault);
    QFETCH(QString, said);

    const QString logDir = _station.agent().filePath(QStringLiteral("log"));
    const QString logPath = QDir(logDir).absoluteFilePath(todaysLogName());
    const QString filler = _station.agent().filePath(QStringLiteral("log/filler"));
    QVERIFY(QDir().mkpath(logDir));
    if (fault == QLatin1String("full disk")) {
        if (::geteuid() != 0)
            QSKIP("mounting a tmpfs needs root");
        QVERIFY2(_tmpfs.mount(logDir, 64), qPrintable(_tmpfs.error()));
        QVERIFY(fillUp(filler));
    } else if (fault == QLatin1String("/dev/full")) {
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), logPath));
    } else if (fault == QLatin1String("FIFO")) {
        QVERIFY(::mkfifo(QFile::encodeName(logPath).constData(), 0644) == 0);
    }

    CHECKED(startConnected());
    const QString line = said.arg(logPath);
    if (fault == QLatin1String("deleted")) {
        QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, LineTimeoutMs);
        QVERIFY(QDir(logDir).removeRecursively());
        sendRefused(1);
        // Made again at the next line, which says so and is followed by the
        // rest. Read as a new file: the follower keeps the deleted one.
        const auto madeAgain = [&] { return AgentLog::parse(readBytes(logPath)); };
        const auto refused = [&] {
            const QList<LogEntry> entries = madeAgain();
            return std::count_if(entries.begin(), entries.end(), [](const LogEntry &entry) {
                return entry.text == QLatin1String("topic not correct");
            });
        };
        QTRY_COMPARE_WITH_TIMEOUT(refused(), 1, LineTimeoutMs);
        const QList<LogEntry> entries = madeAgain();
        QCOMPARE(entries.at(0).text, line);
        QCOMPARE(entries.at(0).category, QStringLiteral("ERR"));
        QCOMPARE(entries.at(1).text, QStringLiteral("Received"));
        QTRY_COMPARE_WITH_TIMEOUT(outputCount(line), 2, LineTimeoutMs);
        // The refusal's echo follows the notice on standard output: wait for
        // it too, or it would be counted among the three below.
        QTRY_COMPARE_WITH_TIMEOUT(outputCount(QStringLiteral("topic not correct")), 1,
                                  LineTimeoutMs);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(outputCount(line), 2, LineTimeoutMs);
    }
    // Said once, whatever comes after.
    const int refusedBefore = outputCount(QStringLiteral("topic not correct"));
    sendRefused(3);
    QTRY_COMPARE_WITH_TIMEOUT(outputCount(QStringLiteral("topic not correct")), refusedBefore + 3,
                              LineTimeoutMs);
    QCOMPARE(outputCount(line), 2);
    QVERIFY(_station.agent().isRunning());
    if (fault != QLatin1String("full disk"))
        return;

    // Room again: the first line the file takes says how many it missed.
    QVERIFY(_station.agent().log().isEmpty());
    QVERIFY(QFile::remove(filler));
    sendRefused(1);
    const QRegularExpression again(
        QStringLiteral("^log file \"%1\" written again: (\\d+) log lines could not be written to "
                       "it \\(No space left on device\\)$")
            .arg(QRegularExpression::escape(logPath)));
    QTRY_VERIFY_WITH_TIMEOUT(_station.agent().count(QStringLiteral("topic not correct")) == 1,
                             LineTimeoutMs);
    const QList<LogEntry> entries = _station.agent().log();
    QVERIFY2(!entries.isEmpty(), qPrintable(_station.agent().output()));
    const QRegularExpressionMatch match = again.match(entries.first().text);
    QVERIFY2(match.hasMatch(), qPrintable(entries.first().text));
    QCOMPARE(entries.first().category, QStringLiteral("ERR"));
    // The start's lines and the four refused messages' at least.
    QVERIFY2(match.captured(1).toInt() >= 12, qPrintable(match.captured(0)));
    QCOMPARE(outputCount(entries.first().text), 2);
    // Every line whole: nothing half-written from the full disk before it.
    for (const LogEntry &entry : entries)
        QVERIFY2(entry.time.isValid() && !entry.label.isEmpty(), qPrintable(entry.text));
    QCOMPARE(_station.agent().count(QStringLiteral("Received")), 1);
}

// A broker floods the agent with messages it did not subscribe: of the
// identical ERR lines a few are written, and one line says how many more
// were left out; nothing is lost from the count.
void TestLogFaults::repeatedErrLinesLeftOut()
{
    CHECKED(startConnected());
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, LineTimeoutMs);
    const int flood = 20000;
    sendRefused(flood);

    const QRegularExpression leftOut(
        QStringLiteral("^the line \"topic not correct\" came (\\d+) more times in the last 10 s: "
                       "left out of the log$"));
    auto accounted = [&] {
        int total = 0;
        for (const LogEntry &entry : _station.agent().log()) {
            if (entry.category != QLatin1String("ERR"))
                continue;
            if (entry.text == QLatin1String("topic not correct"))
                ++total;
            const QRegularExpressionMatch match = leftOut.match(entry.text);
            if (match.hasMatch())
                total += match.captured(1).toInt();
        }
        return total;
    };
    // The count comes at the interval's end, also with no further line.
    QTRY_COMPARE_WITH_TIMEOUT(accounted(), flood, 120000);
    const int written
        = _station.agent().count(QStringLiteral("topic not correct"), QStringLiteral("ERR"));
    QVERIFY2(written >= 5 && written <= 5 * 12, qPrintable(QString::number(written)));
    // A few lines for each 10 s of the flood, not four for every message.
    const qint64 logBytes
        = QFileInfo(_station.agent().filePath(QStringLiteral("log/") + todaysLogName())).size();
    QVERIFY2(logBytes < 64 * 1024, qPrintable(QString::number(logBytes)));
    QVERIFY(_station.agent().isRunning());
}

QTEST_GUILESS_MAIN(TestLogFaults)
#include "tst_logfaults.moc"
