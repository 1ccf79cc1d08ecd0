// settings.conf on a live station, through the real agent: edited while
// tickets arrive, replaced by links and special files, typed with odd bytes,
// and shared by two agents in one directory.

#include "tests/harness/agentprocess.h"
#include "tests/harness/cupsqueue.h"
#include "tests/harness/defaultsettings.h"
#include "tests/harness/mosquittobroker.h"
#include "tests/harness/station.h"
#include "tests/harness/support.h"
#include "tests/harness/ticketrequest.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QProcess>
#include <QSettings>
#include <QSysInfo>
#include <QTest>

#include <atomic>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using TestSupport::AgentProcess;
using TestSupport::ChildProcess;
using TestSupport::CupsNullQueue;
using TestSupport::MosquittoBroker;

namespace {

const QString StationId = QStringLiteral("print_settings");
const QString RequestTopic = TestSupport::stationRequestTopic(QStringLiteral("print_settings"));
const QString Subscribed = TestSupport::subscribedLine(RequestTopic);
const QString StartText = QStringLiteral("application started, ver. 1.11");
const int StartTimeoutMs = 30000;
const int ConnectTimeoutMs = 30000;
const int PrintTimeoutMs = 120000;

// A complete settings file for the broker on port, but for the password line
// as given and no templatePath, which the first start writes back (so the
// file is rewritten with the password in it).
QByteArray settingsText(quint16 port, const QByteArray &passwordLine)
{
    return "[%General]\nserialNumber=" + StationId.toUtf8()
        + "\n\n[mqtt]\naliveTopic=velmira/test/print/alive/\nhost=127.0.0.1\n" + passwordLine
        + "\nport=" + QByteArray::number(port)
        + "\nqos=0\nsubDadaTopic=velmira/test/print/sub/\nusername=agent\n\n"
          "[paper]\nHeight=130\nMargin=22\nOrientation=0\nUnits=0\nWidth=80\n";
}

QByteArray readBytes(const QString &path)
{
    return TestSupport::fileBytes(path);
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    return TestSupport::writeFileBytes(path, bytes);
}

ino_t inodeOf(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

mode_t typeOf(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? (status.st_mode & S_IFMT)
                                                                      : 0;
}

// The ERR lines of the log, texts only.
QStringList errLines(const AgentProcess &agent)
{
    QStringList lines;
    for (const TestSupport::LogEntry &entry : agent.log()) {
        if (entry.category == QLatin1String("ERR"))
            lines.append(entry.text);
    }
    return lines;
}

int countStarting(const QStringList &lines, const QString &prefix)
{
    int n = 0;
    for (const QString &line : lines)
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

} // namespace

class TestSettingsAgent : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void reloadDuringEditsNeverWrites();
    void readAgainOnlyWhenChanged();
    void bitmapFormReachesThePrinter();
    void settingsFileNotRegular_data();
    void settingsFileNotRegular();
    void secondAgentInDirectoryRefused();
    void staleLockTakenOver_data();
    void staleLockTakenOver();
    void twoAgentsStartedTogether();
    void unusableValueKeepsFile_data();
    void unusableValueKeepsFile();
    void passwordAsTyped_data();
    void passwordAsTyped();
    void temporaryDirectoryNotWritable();

private:
    void startAgent();
    // The queue made and named to the agent, the broker started, a complete
    // settings.conf for it.
    void setUpStation(CupsNullQueue &queue);
    // The report of `ticket-preview check` on the agent's directory.
    QString checkReport();
    // Another agent in the same working directory, not yet started.
    void prepareSecondAgent(ChildProcess &second) const;
    // Every line of requests as one message, through one mosquitto_pub.
    void publishLines(const QByteArray &lines, const QString &topic);

    TestSupport::Station _station;
};

void TestSettingsAgent::init()
{
    QVERIFY2(_station.setUp({StationId}), qPrintable(_station.errorString()));
}

void TestSettingsAgent::cleanup()
{
    _station.tearDown();
}

void TestSettingsAgent::prepareSecondAgent(ChildProcess &second) const
{
    second.setProgram(QStringLiteral(TICKET_AGENT_BINARY));
    second.setWorkingDirectory(_station.agent().workingDirectory());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    second.setProcessEnvironment(environment);
    second.setProcessChannelMode(QProcess::MergedChannels);
}

void TestSettingsAgent::startAgent()
{
    QVERIFY(_station.agent().start());
    QTRY_VERIFY_WITH_TIMEOUT(_station.agent().count(StartText, QStringLiteral("STD")) == 1
                                 || !_station.agent().isRunning(),
                             StartTimeoutMs);
    QVERIFY2(_station.agent().isRunning(), qPrintable(_station.agent().output()));
}

void TestSettingsAgent::setUpStation(CupsNullQueue &queue)
{
    QVERIFY2(queue.create(), "no CUPS queue");
    _station.agent().setPrinter(queue.name());
    QVERIFY(_station.broker().start());
    _station.writeSettings();
}

QString TestSettingsAgent::checkReport()
{
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(QStringLiteral(TICKET_PREVIEW_BINARY),
                {QStringLiteral("check"), _station.agent().workingDirectory()});
    if (!check.waitForFinished(60000))
        TestSupport::stopProcess(check, 1000);
    return QString::fromUtf8(check.readAll());
}

void TestSettingsAgent::publishLines(const QByteArray &lines, const QString &topic)
{
    QString error;
    QVERIFY2(_station.broker().publishInput(topic, lines, MosquittoBroker::InputMessages::EachLine,
                                            &error),
             qPrintable(error));
}

// An editor truncates settings.conf and writes it again, over and over,
// while requests arrive: every ticket prints, and the agent never writes the
// file (no default announced, the file never replaced by one of its own).
void TestSettingsAgent::reloadDuringEditsNeverWrites()
{
    CupsNullQueue queue;
    CHECKED(setUpStation(queue));
    const QByteArray content = readBytes(_station.agent().settingsPath());
    QVERIFY(content.contains("templatePath="));
    CHECKED(startAgent());
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, ConnectTimeoutMs);
    const ino_t inode = inodeOf(_station.agent().settingsPath());
    const int startLines = _station.agent().log().size();

    const QString path = _station.agent().settingsPath();
    std::atomic<bool> stop(false);
    std::atomic<int> rewrites(0);
    std::thread editor([&] {
        const QByteArray name = QFile::encodeName(path);
        const int half = content.size() / 2;
        while (!stop) {
            // Truncated, then half of it, then the rest: the states an
            // editor's save passes through.
            const int fd = ::open(name.constData(), O_WRONLY | O_TRUNC);
            if (fd < 0)
                continue;
            std::this_thread::yield();
            if (::write(fd, content.constData(), half) != half)
                qWarning("short write");
            std::this_thread::yield();
            if (::write(fd, content.constData() + half, content.size() - half)
                != content.size() - half)
                qWarning("short write");
            ::close(fd);
            ++rewrites;
        }
    });

    const int requests = 200;
    QByteArray lines;
    for (int i = 1; i <= requests; ++i)
        lines += "{\"service\":\"Race\",\"client_id\":" + QByteArray::number(i) + "}\n";
    publishLines(lines, RequestTopic);
    const bool failedToPublish = QTest::currentTestFailed();
    if (!failedToPublish)
        QTRY_VERIFY_WITH_TIMEOUT(_station.agent().agentLog().printedCount() >= requests,
                                 PrintTimeoutMs);
    stop = true;
    editor.join();
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(rewrites > 0, "the editor never wrote");

    QCOMPARE(_station.agent().agentLog().printedCount(), requests);
    const QList<TestSupport::LogEntry> entries = _station.agent().log();
    for (int i = startLines; i < entries.size(); ++i)
        QVERIFY2(!TestSupport::firstStartAnnouncements().contains(entries.at(i).text),
                 qPrintable(entries.at(i).text));
    // Still the editor's own file, holding what the editor wrote.
    QCOMPARE(inodeOf(path), inode);
    QCOMPARE(readBytes(path), content);
    QVERIFY(_station.agent().isRunning());
    // The race was run: reloads found the file half-written and said so.
    const QStringList errors = errLines(_station.agent());
    QVERIFY2(countStarting(errors, QStringLiteral("setting not usable: "))
                     + countStarting(errors, QStringLiteral("settings file "))
                 > 0,
             qPrintable(QStringLiteral("%1 rewrites").arg(int(rewrites))));
}

// An unchanged settings.conf is not read again for a ticket; an edit that
// keeps the file's size and even its modification time is read for the
// next one.
void TestSettingsAgent::readAgainOnlyWhenChanged()
{
    CupsNullQueue queue;
    CHECKED(setUpStation(queue));
    const QString path = _station.agent().settingsPath();
    const QDateTime old = QDateTime::currentDateTime().addDays(-1);
    const auto setOld = [&path, &old] {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(old, QFileDevice::FileModificationTime));
    };
    CHECKED(setOld());
    CHECKED(startAgent());
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, ConnectTimeoutMs);
    // The load at start-up logs the file's path; so does every read after it.
    const QString read = QStringLiteral("\"%1\"").arg(QFileInfo(path).absoluteFilePath());
    QCOMPARE(_station.agent().count(read), 1);

    const auto print = [this](int printed) {
        publishLines(TestSupport::cashier17() + '\n', RequestTopic);
        QTRY_COMPARE_WITH_TIMEOUT(_station.agent().agentLog().printedCount(), printed,
                                  PrintTimeoutMs);
    };
    CHECKED(print(1));
    QCOMPARE(_station.agent().count(read), 2); // read for the first ticket
    CHECKED(print(2));
    QCOMPARE(_station.agent().count(read), 2); // unchanged: not read again

    // Another width of the same length, the old time put back.
    QByteArray content = readBytes(path);
    QVERIFY(content.contains("Width=80"));
    content.replace("Width=80", "Width=72");
    QVERIFY(writeBytes(path, content));
    CHECKED(setOld());
    CHECKED(print(3));
    QCOMPARE(_station.agent().count(read), 3);
    QStringList papers;
    for (const TestSupport::LogEntry &entry : _station.agent().log()) {
        if (entry.text.startsWith(QLatin1String("pafe printed: ")))
            papers << entry.text;
    }
    QCOMPARE(papers.size(), 3);
    QCOMPARE(papers.at(1), papers.at(0));
    QVERIFY2(papers.at(2) != papers.at(1), qPrintable(papers.join('\n')));
}

// paper/Resolution goes with the ticket through the agent's print stage: the
// job is the bitmap PDF, one 1-bit image of the paper's dots at 203 dpi.
void TestSettingsAgent::bitmapFormReachesThePrinter()
{
    TestSupport::CupsPdfQueue queue(QStringLiteral("ta-bitmap"));
    QVERIFY2(queue.create(), qPrintable(queue.errorString()));
    _station.agent().setPrinter(queue.name());
    QVERIFY(_station.broker().start());
    _station.writeSettings();
    _station.agent().setSetting(QStringLiteral("paper/Resolution"), 203);
    CHECKED(startAgent());
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, ConnectTimeoutMs);
    publishLines(TestSupport::cashier17() + '\n', RequestTopic);
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().agentLog().printedCount(), 1, PrintTimeoutMs);
    QCOMPARE(errLines(_station.agent()), QStringList());
    const QList<int> jobs = queue.jobIds();
    QCOMPARE(jobs.size(), 1);
    const QList<TestSupport::PdfImage> images
        = TestSupport::pdfImages(queue.jobDocument(jobs.first()));
    QCOMPARE(images.size(), 1);
    QCOMPARE(images.first().pixels, QSize(639, 1039));
    QCOMPARE(images.first().bitsPerComponent, 1);
    QCOMPARE(images.first().xPpi, 203);
}

// Links and special files in place of settings.conf: one ERR line names it,
// the agent starts on what it could read (or its defaults) and writes nothing.
void TestSettingsAgent::settingsFileNotRegular_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason"); // how the ERR line describes the path

    QTest::newRow("link to a device node") << "device link"
                                           << "is a symbolic link to %1, which is a device";
    QTest::newRow("link to a FIFO") << "fifo link"
                                    << "is a symbolic link to %1, which is a FIFO";
    QTest::newRow("dangling link") << "dangling link"
                                   << "is a symbolic link to %1, which does not exist";
    QTest::newRow("link to an outside file")
        << "file link"
        << "is a symbolic link to %1: it is read but never written";
    QTest::newRow("FIFO") << "fifo"
                          << "is a FIFO";
    QTest::newRow("socket") << "socket"
                            << "is a socket";
    QTest::newRow("directory") << "directory"
                               << "is a directory";
    QTest::newRow("unreadable file") << "unreadable"
                                     << "cannot be read: Permission denied";
}

void TestSettingsAgent::settingsFileNotRegular()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    QTemporaryDir outside(TestSupport::temporaryDirTemplate(QStringLiteral("settings-target")));
    QVERIFY(outside.isValid());
    const QString settings = _station.agent().settingsPath();
    const QString target = outside.filePath(QStringLiteral("target"));
    const QByteArray outsideContent = "[mqtt]\nhost=127.0.0.1\n";
    QLocalServer server;
    const QByteArray targetName = QFile::encodeName(target);
    const QByteArray settingsName = QFile::encodeName(settings);

    if (kind == QLatin1String("device link")) {
        if (::geteuid() != 0)
            QSKIP("device nodes need root");
        // A null device of the test's own, never the machine's /dev/null.
        QVERIFY(::mknod(targetName.constData(), S_IFCHR | 0666, makedev(1, 3)) == 0);
    } else if (kind == QLatin1String("device")) {
        if (::geteuid() != 0)
            QSKIP("device nodes need root");
        QVERIFY(::mknod(settingsName.constData(), S_IFCHR | 0666, makedev(1, 3)) == 0);
    } else if (kind == QLatin1String("fifo link")) {
        QVERIFY(::mkfifo(targetName.constData(), 0600) == 0);
    } else if (kind == QLatin1String("file link")) {
        QVERIFY(writeBytes(target, outsideContent));
    } else if (kind == QLatin1String("fifo")) {
        QVERIFY(::mkfifo(settingsName.constData(), 0600) == 0);
    } else if (kind == QLatin1String("socket")) {
        QVERIFY(server.listen(settings));
    } else if (kind == QLatin1String("directory")) {
        QVERIFY(QDir().mkdir(settings));
    } else if (kind == QLatin1String("unreadable")) {
        QVERIFY(writeBytes(settings, outsideContent));
        QVERIFY(QFile::setPermissions(settings, QFileDevice::Permissions()));
        if (::geteuid() == 0) {
            // Root reads any file; without these two capabilities it cannot.
            const QString setpriv = TestSupport::findProgram(QStringLiteral("setpriv"));
            if (setpriv.isEmpty())
                QSKIP("setpriv is missing: root would read the file all the same");
            _station.agent().setLauncher(
                {setpriv, QStringLiteral("--bounding-set=-dac_override,-dac_read_search"),
                 QStringLiteral("--")});
        }
    }
    if (kind.endsWith(QLatin1String("link")))
        QVERIFY(QFile::link(target, settings));
    const mode_t settingsType = typeOf(settings);
    const mode_t targetType = typeOf(target);

    CHECKED(startAgent());
    const QString expected = QStringLiteral("settings file %1 %2")
                                 .arg(QDir::toNativeSeparators(settings), reason.arg(target));
    QTRY_COMPARE_WITH_TIMEOUT(countStarting(errLines(_station.agent()), expected), 1,
                              StartTimeoutMs);
    // Runs: still there a moment later, ends on SIGTERM like any start.
    QVERIFY(!_station.agent().waitForExit(1000));
    QVERIFY(_station.agent().stopWithSignal(SIGTERM, 10000));
    QCOMPARE(countStarting(errLines(_station.agent()), QStringLiteral("settings file ")), 1);

    QCOMPARE(typeOf(settings), settingsType);
    QCOMPARE(typeOf(target), targetType);
    if (kind == QLatin1String("file link"))
        QCOMPARE(readBytes(target), outsideContent);
    if (kind == QLatin1String("unreadable")) {
        QVERIFY(QFile::setPermissions(settings, QFileDevice::ReadOwner));
        QCOMPARE(readBytes(settings), outsideContent);
    }
    // Nothing made beside it (a temporary file of QSettings, say).
    QStringList entries = QDir(_station.agent().workingDirectory())
                              .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    entries.removeAll(QStringLiteral("log"));
    entries.removeAll(QStringLiteral("data"));
    entries.removeAll(QStringLiteral("ticket-agent.lock"));
    QCOMPARE(entries, QStringList{QStringLiteral("settings.conf")});
}

// The second agent in a working directory stops at once: exit code 1 and an
// ERR line naming the directory and the agent that holds it. A killed
// agent's lock does not keep the next one out.
void TestSettingsAgent::secondAgentInDirectoryRefused()
{
    QVERIFY(_station.broker().start());
    _station.writeSettings();
    CHECKED(startAgent());
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, ConnectTimeoutMs);

    ChildProcess second;
    prepareSecondAgent(second);
    second.start();
    QVERIFY(second.waitForStarted(10000));
    QVERIFY2(second.waitForFinished(StartTimeoutMs), "the second agent kept running");
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 1);
    const QString refusal
        = QStringLiteral("another agent (pid %1) already runs in %2: this one stops")
              .arg(_station.agent().processId())
              .arg(QDir::toNativeSeparators(_station.agent().workingDirectory()));
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(refusal, QStringLiteral("ERR")), 1,
                              StartTimeoutMs);
    QVERIFY2(QString::fromUtf8(second.readAll()).contains(refusal),
             qPrintable(_station.agent().logText().right(2000)));
    QCOMPARE(_station.agent().count(StartText, QStringLiteral("STD")), 1);
    const QString agentLine
        = QStringLiteral("OK   agent: one runs in %1 (pid %2)\n")
              .arg(QDir::toNativeSeparators(_station.agent().workingDirectory()))
              .arg(_station.agent().processId());
    const QString report = checkReport();
    QVERIFY2(report.contains(agentLine), qPrintable(report));

    // One request, one ticket line: only the first agent takes it.
    publishLines("{\"service\":\"Once\",\"client_id\":1}\n", RequestTopic);
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(QStringLiteral("Received")), 1,
                              PrintTimeoutMs);

    // Killed, it leaves its lock behind; the next agent takes it over.
    QVERIFY(::kill(pid_t(_station.agent().processId()), SIGKILL) == 0);
    QVERIFY(_station.agent().waitForExit(10000));
    CHECKED(startAgent());
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 2, ConnectTimeoutMs);
    QCOMPARE(_station.agent().count(StartText, QStringLiteral("STD")), 2);
}

// Whatever a power cut, a copied station directory or a hand left in place
// of the lock, the agent starts and subscribes: only a running agent keeps
// it out. A lock that cannot be made is said, in the log and by `check`.
void TestSettingsAgent::staleLockTakenOver_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("empty") << "file" << QByteArray();
    QTest::newRow("garbled") << "file" << QByteArray("\xff\xfe\x00\x01#!garbage\n\n\n\x7f", 17);
    QTest::newRow("another PC's") << "file" << QByteArray("4242\nticket-agent\nstation-pc-07\n");
    // A pid that runs on this machine (this test's) but holds no lock.
    QTest::newRow("running pid") << "file"
                                 << QByteArray::number(QCoreApplication::applicationPid()) + "\n";
    QTest::newRow("directory") << "directory" << QByteArray();
}

void TestSettingsAgent::staleLockTakenOver()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);

    QVERIFY(_station.broker().start());
    _station.writeSettings();
    const QString lockPath = _station.agent().filePath(QStringLiteral("ticket-agent.lock"));
    if (kind == QLatin1String("directory")) {
        QVERIFY(QDir().mkpath(lockPath + QStringLiteral("/inside")));
    } else {
        if (QTest::currentDataTag() == QLatin1String("running pid"))
            content += "ticket-agent\n" + QSysInfo::machineHostName().toUtf8() + "\n";
        QVERIFY(writeBytes(lockPath, content));
    }

    CHECKED(startAgent());
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, ConnectTimeoutMs);
    const QStringList errors = errLines(_station.agent());
    QCOMPARE(countStarting(errors, QStringLiteral("another agent (pid ")), 0);
    const QString directory = QDir::toNativeSeparators(_station.agent().workingDirectory());
    const QString report = checkReport();
    if (kind == QLatin1String("directory")) {
        const QString unguarded
            = QStringLiteral("lock file %1 cannot be made (it is a directory): a second agent in "
                             "%2 would not be stopped")
                  .arg(QDir::toNativeSeparators(lockPath), directory);
        QCOMPARE(errors.count(unguarded), 1);
        QVERIFY2(report.contains(QStringLiteral("WARN agent: lock file %1 cannot be used (it is a "
                                                "directory): a second agent in %2 would not be "
                                                "stopped\n")
                                     .arg(QDir::toNativeSeparators(lockPath), directory)),
                 qPrintable(report));
    } else {
        // The file now names the agent that holds it, for a person who looks.
        QCOMPARE(readBytes(lockPath), QByteArray::number(_station.agent().processId()) + '\n');
        QVERIFY2(report.contains(QStringLiteral("OK   agent: one runs in %1 (pid %2)\n")
                                     .arg(directory)
                                     .arg(_station.agent().processId())),
                 qPrintable(report));
    }
}

// Started at the same moment on a new station: one runs, one stops, and the
// file gets one station identifier.
void TestSettingsAgent::twoAgentsStartedTogether()
{
    ChildProcess second;
    prepareSecondAgent(second);
    QVERIFY(_station.agent().start());
    second.start();
    QVERIFY(second.waitForStarted(10000));

    QTRY_VERIFY_WITH_TIMEOUT(
        !_station.agent().isRunning() || second.state() == QProcess::NotRunning, StartTimeoutMs);
    const bool firstStopped = !_station.agent().isRunning();
    if (firstStopped) {
        QVERIFY(_station.agent().waitForExit(10000));
        QCOMPARE(_station.agent().exitCode(), 1);
        QVERIFY(second.state() != QProcess::NotRunning);
    } else {
        QCOMPARE(second.exitCode(), 1);
        QVERIFY(_station.agent().isRunning());
    }
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(StartText, QStringLiteral("STD")), 1,
                              StartTimeoutMs);
    QCOMPARE(countStarting(errLines(_station.agent()), QStringLiteral("another agent (pid ")), 1);
    const QByteArray written = readBytes(_station.agent().settingsPath());
    QCOMPARE(written.count("\nserialNumber="), 1);
    QCOMPARE(written.count("[%General]"), 1);
    TestSupport::stopProcess(second, 10000);
}

// A number out of range runs on the default for this run, with an ERR line;
// a topic that cannot work is named at start; the file keeps what was written.
void TestSettingsAgent::unusableValueKeepsFile_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("err");

    QTest::newRow("port 70000")
        << "mqtt/port"
        << "70000"
        << "setting not usable: mqtt/port \"70000\": not a port number from 1 to 65535; 1883 used";
    QTest::newRow("port a word")
        << "mqtt/port"
        << "broker"
        << "setting not usable: mqtt/port \"broker\": not a port number from 1 to 65535; 1883 "
           "used";
    QTest::newRow("qos 5") << "mqtt/qos"
                           << "5"
                           << "setting not usable: mqtt/qos \"5\": not a QoS level 0, 1 or 2; 1 "
                              "used";
    QTest::newRow("paper 2 m wide")
        << "paper/Width"
        << "2000"
        << "setting not usable: paper/Width \"2000\": not from 10 to 1000 millimetres (10 mm to "
           "1 m); 80 used";
    QTest::newRow("margin wider than the paper")
        << "paper/Margin"
        << "200"
        << "setting not usable: paper/Margin \"200\": not under half the paper width (113.4 "
           "points); 22 used";
    QTest::newRow("wildcard in the station identifier")
        << "general/serialNumber"
        << "st#1"
        << "topic not usable: general/serialNumber \"st#1\" holds \"#\", which no MQTT topic of a "
           "station may hold (a wildcard or a NUL); the broker refuses the station's topics, so "
           "no ticket is printed";
    QTest::newRow("wildcard in the heartbeat prefix")
        << "mqtt/aliveTopic"
        << "a/+/"
        << "topic not usable: mqtt/aliveTopic \"a/+/\" holds \"+\", which no MQTT topic of a "
           "station may hold (a wildcard or a NUL); the broker refuses the station's topics, so "
           "no ticket is printed";
}

void TestSettingsAgent::unusableValueKeepsFile()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, err);

    _station.agent().setCompleteSettings(TestSupport::freeLoopbackPort(), QStringLiteral("agent"),
                                         QStringLiteral("none"), StationId);
    _station.agent().setSetting(key, value);
    const QByteArray content = readBytes(_station.agent().settingsPath());
    CHECKED(startAgent());
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(err, QStringLiteral("ERR")), 1,
                              StartTimeoutMs);
    QCOMPARE(_station.agent().count(QStringLiteral("set ")
                                    + QString(key).replace(QLatin1Char('/'), QLatin1Char(' '))),
             0);
    QCOMPARE(readBytes(_station.agent().settingsPath()), content);
}

// The password as typed reaches the broker, before and after the first
// start writes a missing default back into the file.
void TestSettingsAgent::passwordAsTyped_data()
{
    QTest::addColumn<QByteArray>("line"); // as typed in settings.conf
    QTest::addColumn<QString>("password"); // what the broker must get

    QTest::newRow("spaces around commas") << QByteArray("password=a, b ,c") << "a, b ,c";
    QTest::newRow("comma at the end") << QByteArray("password=ab ,") << "ab ,";
    QTest::newRow("quoted semicolon") << QByteArray("password=\"x;y\"") << "x;y";
    QTest::newRow("Latin-1 from an old editor")
        << QByteArray("password=p\xe4ss") << QString::fromUtf8("p\xc3\xa4ss");
    QTest::newRow("UTF-8") << QByteArray("password=p\xc3\xa4ss, z")
                           << QString::fromUtf8("p\xc3\xa4ss, z");
}

void TestSettingsAgent::passwordAsTyped()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, password);

    _station.broker().setCredentials(QStringLiteral("agent"), password);
    QVERIFY(_station.broker().start());
    QVERIFY(
        writeBytes(_station.agent().settingsPath(), settingsText(_station.broker().port(), line)));

    CHECKED(startAgent());
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, ConnectTimeoutMs);
    QCOMPARE(_station.agent().count(QStringLiteral("set templatePath")), 1);
    // Written back without a replacement character.
    QVERIFY2(!readBytes(_station.agent().settingsPath()).contains("\xef\xbf\xbd"),
             readBytes(_station.agent().settingsPath()).constData());

    _station.agent().stop();
    CHECKED(startAgent());
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 2, ConnectTimeoutMs);
    QCOMPARE(_station.agent().count(QStringLiteral("set templatePath")), 1);
    QCOMPARE(countStarting(errLines(_station.agent()), QStringLiteral("mqtt broker")), 0);
}

// The settings are read in memory: a temporary directory where nothing can
// be written (here a regular file in its place, which stops root as well)
// costs the agent none of its settings.
void TestSettingsAgent::temporaryDirectoryNotWritable()
{
    QVERIFY(_station.broker().start());
    _station.writeSettings();
    const QString notADirectory = _station.agent().filePath(QStringLiteral("tmp-is-a-file"));
    QVERIFY(writeBytes(notADirectory, "not a directory\n"));
    _station.agent().setEnvironment(QStringLiteral("TMPDIR"), notADirectory);
    CHECKED(startAgent());
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, ConnectTimeoutMs);
    QCOMPARE(countStarting(errLines(_station.agent()), QStringLiteral("settings file")), 0);
    QCOMPARE(_station.agent().count(QStringLiteral("set mqtt host")), 0);
}

QTEST_GUILESS_MAIN(TestSettingsAgent)

#include "tst_settings_agent.moc"
