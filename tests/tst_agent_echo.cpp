// The echo on standard output never holds the agent up: with a pipe that
// nobody reads, the agent keeps its connection and heartbeat and prints
// every request; the lines the pipe had no room for are counted and the
// count is said once the pipe is read again. The real executable, a real
// mosquitto and a real CUPS queue.

#include "tests/harness/agentprocess.h"
#include "tests/harness/defaultsettings.h"
#include "tests/harness/station.h"
#include "tests/harness/support.h"

#include <QRegularExpression>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

const QString StationId = QStringLiteral("print_echo");
const QString RequestTopic = TestSupport::stationRequestTopic(StationId);
const QString HeartbeatTopic = QStringLiteral("velmira/test/print/alive/%1").arg(StationId);
const QString Subscribed = TestSupport::subscribedLine(RequestTopic);
const QString Printed = QStringLiteral("pafe printed: ");
const QRegularExpression Notice(
    QStringLiteral("^standard output was full: (\\d+) log lines were not echoed there \\(the log "
                   "file has them all\\)$"));

constexpr int ConnectTimeoutMs = 15000;
constexpr int PrintTimeoutMs = 120000;
// The first heartbeat goes out on connection, the second 90 s later.
constexpr int SecondHeartbeatTimeoutMs = 130000;
constexpr int DrainTimeoutMs = 15000;
// Enough requests to fill the smallest pipe many times over.
constexpr int Requests = 30;
// The smallest buffer a pipe can have: one page.
constexpr int PipeBytes = 4096;

QString numberLine(int number)
{
    return QStringLiteral("clientId \"%1\"").arg(number);
}

// The read end of a FIFO, opened without waiting for a writer; closed at the end.
class FifoReader
{
public:
    explicit FifoReader(const QString &path)
    {
        if (::mkfifo(QFile::encodeName(path).constData(), 0600) != 0)
            return;
        _fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~FifoReader()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    bool isOpen() const { return _fd >= 0; }
    void close()
    {
        ::close(_fd);
        _fd = -1;
    }
    bool shrink(int bytes) { return ::fcntl(_fd, F_SETPIPE_SZ, bytes) >= bytes; }
    int bufferSize() const { return ::fcntl(_fd, F_GETPIPE_SZ); }
    // Everything the pipe holds now, without waiting.
    QByteArray drain()
    {
        QByteArray all;
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(_fd, buffer, sizeof buffer);
            if (got > 0)
                all.append(buffer, int(got));
            else if (got < 0 && errno == EINTR)
                continue;
            else
                return all;
        }
    }

private:
    int _fd = -1;
    Q_DISABLE_COPY(FifoReader)
};

} // namespace

class TestAgentEcho : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void unreadStandardOutputHoldsNothingUp();
    void standardOutputReaderGone();

private:
    // Standard output into the test's FIFO (standard error stays with the
    // harness); the agent started and subscribed.
    void startWithStdoutInFifo();
    void publish(int number);
    int heartbeatsAtBroker() const;

    TestSupport::Station _station;
};

void TestAgentEcho::init()
{
    QVERIFY2(_station.setUp({StationId, QStringLiteral("echo-agent"), QStringLiteral("s3cret-echo"),
                             TestSupport::Station::Queue::Null, QStringLiteral("ta-echo")}),
             qPrintable(_station.errorString()));
}

void TestAgentEcho::cleanup()
{
    _station.tearDown();
}

void TestAgentEcho::publish(int number)
{
    QString error;
    QVERIFY2(_station.broker().publish(RequestTopic, ticketRequest(QStringLiteral("Echo"), number),
                                       &error),
             qPrintable(error));
}

void TestAgentEcho::startWithStdoutInFifo()
{
    _station.agent().setLauncher({QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                  QStringLiteral("exec \"$1\" >\"$0\""),
                                  _station.agent().filePath(QStringLiteral("stdout.fifo"))});
    QVERIFY(_station.broker().start());
    _station.writeSettings();
    QVERIFY(_station.agent().start());
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, ConnectTimeoutMs);
}

// mosquitto logs each PUBLISH it receives with its topic.
int TestAgentEcho::heartbeatsAtBroker() const
{
    return _station.broker().logText().count(QStringLiteral("'%1'").arg(HeartbeatTopic));
}

void TestAgentEcho::unreadStandardOutputHoldsNothingUp()
{
    FifoReader pipe(_station.agent().filePath(QStringLiteral("stdout.fifo")));
    QVERIFY(pipe.isOpen());
    QVERIFY2(pipe.shrink(PipeBytes), qPrintable(QString::number(pipe.bufferSize())));
    CHECKED(startWithStdoutInFifo());

    // Far more than the pipe holds: the echo runs out of room early on.
    for (int number = 1; number <= Requests; ++number)
        CHECKED(publish(number));
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().agentLog().printedCount(), Requests, PrintTimeoutMs);
    for (int number = 1; number <= Requests; ++number)
        QCOMPARE(_station.agent().count(numberLine(number)), 1);
    // Every job the agent handed over has left the queue (counted as pending,
    // since the history of completed jobs is shared and cut short by CUPS).
    QTRY_COMPARE_WITH_TIMEOUT(_station.nullQueue().pendingJobCount(), 0, PrintTimeoutMs);

    // The heartbeat keeps its time and the broker keeps the agent.
    QTRY_VERIFY_WITH_TIMEOUT(heartbeatsAtBroker() >= 2, SecondHeartbeatTimeoutMs);
    QCOMPARE(_station.agent().count(QStringLiteral("mqtt Disconnected ")), 0);
    QVERIFY(_station.agent().isRunning());

    // Read again, the pipe has room: the agent says what it could not echo.
    QByteArray echoed = pipe.drain();
    QTRY_VERIFY_WITH_TIMEOUT((echoed += pipe.drain()).contains("standard output was full: "),
                             DrainTimeoutMs);
    const QList<QByteArray> lines = echoed.split('\n');
    int noticeAt = -1;
    for (int i = 0; i < lines.size() && noticeAt < 0; ++i) {
        if (Notice.match(QString::fromUtf8(lines.at(i))).hasMatch())
            noticeAt = i;
    }
    QVERIFY2(noticeAt >= 0, echoed.right(2000).constData());
    const int dropped = Notice.match(QString::fromUtf8(lines.at(noticeAt))).captured(1).toInt();
    QVERIFY(dropped > 0);

    // The file has every line and the notice; what the pipe missed is what
    // the notice counts.
    const QList<LogEntry> log = _station.agent().log();
    int noticeInFile = -1;
    for (int i = 0; i < log.size() && noticeInFile < 0; ++i) {
        if (log.at(i).category == QLatin1String("ERR") && Notice.match(log.at(i).text).hasMatch())
            noticeInFile = i;
    }
    QVERIFY2(noticeInFile >= 0, "the notice is not in the log file");
    QCOMPARE(log.at(noticeInFile).text, QString::fromUtf8(lines.at(noticeAt)));
    QCOMPARE(noticeAt + dropped, noticeInFile);
    // Whole lines only: each echoed line is the text of a line of the file.
    QStringList fileTexts;
    for (const LogEntry &entry : log)
        fileTexts << entry.text;
    for (int i = 0; i < noticeAt; ++i)
        QVERIFY2(fileTexts.contains(QString::fromUtf8(lines.at(i))), lines.at(i).constData());

    // And the echo is back in full.
    CHECKED(publish(Requests + 1));
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().agentLog().printedCount(), Requests + 1,
                              PrintTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT((echoed += pipe.drain()).contains(numberLine(Requests + 1).toUtf8()),
                             DrainTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(_station.nullQueue().pendingJobCount(), 0, PrintTimeoutMs);
}

// The reader of standard output goes away (a pipeline's other end ends): the
// agent says so in its log file and goes on printing.
void TestAgentEcho::standardOutputReaderGone()
{
    FifoReader pipe(_station.agent().filePath(QStringLiteral("stdout.fifo")));
    QVERIFY(pipe.isOpen());
    CHECKED(startWithStdoutInFifo());
    pipe.close();

    for (int number = 1; number <= 2; ++number) {
        CHECKED(publish(number));
        QTRY_COMPARE_WITH_TIMEOUT(_station.agent().agentLog().printedCount(), number,
                                  PrintTimeoutMs);
    }
    QTRY_COMPARE_WITH_TIMEOUT(_station.nullQueue().pendingJobCount(), 0, PrintTimeoutMs);
    QVERIFY(_station.agent().isRunning());
    QCOMPARE(_station.agent().count(
                 QStringLiteral("standard output cannot be written (%1): log lines go "
                                "to the log file only")
                     .arg(QString::fromLocal8Bit(std::strerror(EPIPE))),
                 QStringLiteral("ERR")),
             1);
}

QTEST_GUILESS_MAIN(TestAgentEcho)
#include "tst_agent_echo.moc"
