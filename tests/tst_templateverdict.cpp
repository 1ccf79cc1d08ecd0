// One verdict on a ticket template, whoever gives it: for every kind of path
// a template setting may name, the real agent prints the ticket exactly when
// `ticket-preview check` says OK for the template, and refuses it for the
// reason the check names.

#include "tests/harness/agentprocess.h"
#include "tests/harness/defaultsettings.h"
#include "tests/harness/station.h"
#include "tests/harness/support.h"
#include "tests/harness/ticketrequest.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTextCodec>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

const QString StationId = QStringLiteral("print_verdict");
// Must name the same station as StationId: initTestCase() waits for the agent's subscription to
// exactly this topic, and each request is published on it.
const QString RequestTopic = TestSupport::stationRequestTopic(QStringLiteral("print_verdict"));
const QString Printed = QStringLiteral("pafe printed: ");
const QString NotSet = QStringLiteral("page not set");
constexpr int ConnectTimeoutMs = 15000;
constexpr int PrintTimeoutMs = 30000;

// True only when the whole content was accepted. The QFile is closed on return, so the bytes are
// in the file before the agent or the check opens it.
bool writeBytes(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

} // namespace

// One broker, one agent and one settings file serve the whole run. Each row makes a template path,
// puts it into the settings, publishes one request and reads the agent's log, then runs the check
// on the same directory and compares the two verdicts.
class TestTemplateVerdict : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void agentAndCheckAgree_data();
    void agentAndCheckAgree();

private:
    int countPrefix(const QString &prefix) const;
    // The "template:" line of ticket-preview check on the agent's directory.
    QString checkTemplateLine();

    TestSupport::Station _station;
    // Raised before each request, so no two rows ask for the same ticket number; the first is 1.
    int _ticket = 0;
};

// The order matters: the settings are written before the agent starts on them, and the broker is
// up before the agent connects. The wait for the subscription keeps the first row from publishing
// a request that nobody receives yet.
void TestTemplateVerdict::initTestCase()
{
    QVERIFY2(QFile::exists(QStringLiteral(TICKET_PREVIEW_BINARY)), TICKET_PREVIEW_BINARY);
    QVERIFY2(_station.setUp({StationId, QString(), QString(), TestSupport::Station::Queue::Null,
                             QStringLiteral("ta-verdict")}),
             qPrintable(_station.errorString()));
    QVERIFY(_station.broker().start());
    _station.writeSettings();
    QVERIFY(_station.agent().start());
    // The agent reloads its settings for every request: one agent serves every row.
    QTRY_COMPARE_WITH_TIMEOUT(
        _station.agent().count(QStringLiteral("mqtt subscribed  \"%1\"").arg(RequestTopic)), 1,
        ConnectTimeoutMs);
}

void TestTemplateVerdict::cleanupTestCase()
{
    _station.tearDown();
}

// Goes through the agent's whole log, so the result includes the entries of earlier rows. Callers
// compare a count taken before the request with one taken after it.
int TestTemplateVerdict::countPrefix(const QString &prefix) const
{
    int count = 0;
    for (const LogEntry &entry : _station.agent().log()) {
        if (entry.text.startsWith(prefix))
            ++count;
    }
    return count;
}

// Returns the line with its status in front, or a message of its own when the check hangs, does
// not start or prints no such line. Such a message begins with none of the three statuses, so the
// caller fails and shows it.
QString TestTemplateVerdict::checkTemplateLine()
{
    QProcess check;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // CUPS takes LPDEST before PRINTER: one inherited from the shell would hide the station's
    // queue set on the next line.
    env.remove(QStringLiteral("LPDEST"));
    env.insert(QStringLiteral("PRINTER"), _station.queueName());
    check.setProcessEnvironment(env);
    check.start(QStringLiteral(TICKET_PREVIEW_BINARY),
                {QStringLiteral("check"), _station.agent().workingDirectory()});
    // After kill() the process is waited for again, so that the QProcess is not destroyed while
    // its child still runs.
    if (!check.waitForFinished(60000)) {
        check.kill();
        check.waitForFinished();
        return QStringLiteral("check did not finish");
    }
    const QStringList lines = QString::fromUtf8(check.readAllStandardOutput()).split('\n');
    for (const QString &line : lines) {
        // The status fills five columns with its padding: "OK   ", "WARN " and "FAIL " all leave
        // "template: " at position 5. A shorter line gives an empty string and does not match.
        if (line.mid(5).startsWith(QLatin1String("template: ")))
            return line;
    }
    return QStringLiteral("no template line in: ") + lines.join('\n');
}

void TestTemplateVerdict::agentAndCheckAgree_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason"); // why the template is refused; empty: it prints

    QTest::newRow("missing: the built-in one") << "missing"
                                               << "";
    QTest::newRow("plain UTF-8 file") << "utf-8"
                                      << "";
    QTest::newRow("UTF-16 with a byte-order mark") << "utf-16"
                                                   << "";
    QTest::newRow("directory") << "directory"
                               << "not a regular file";
    QTest::newRow("FIFO") << "fifo"
                          << "not a regular file";
    QTest::newRow("device") << "/dev/zero"
                            << "not a regular file";
    QTest::newRow("over 1 MiB") << "large"
                                << "larger than 1048576 bytes";
    QTest::newRow("unreadable") << "unreadable"
                                << "Permission denied";
    // A regular file whose read fails: no blank ticket from an empty read.
    QTest::newRow("read error") << "/proc/self/mem"
                                << "Input/output error";
}

void TestTemplateVerdict::agentAndCheckAgree()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    const QString body = QStringLiteral("<p>Template for _SERVICE_</p><p>_NUMBER_</p>");
    // A kind that no branch below handles is itself the path, as /dev/zero and /proc/self/mem are.
    QString path = kind;
    if (kind == QLatin1String("missing")) {
        path = _station.agent().filePath(QStringLiteral("no-such-template.html"));
    } else if (kind == QLatin1String("utf-8")) {
        path = _station.agent().filePath(QStringLiteral("utf8.html"));
        QVERIFY(writeBytes(path, body.toUtf8()));
    } else if (kind == QLatin1String("utf-16")) {
        path = _station.agent().filePath(QStringLiteral("utf16.html"));
        QTextCodec *codec = QTextCodec::codecForName("UTF-16LE");
        QVERIFY(codec);
        // FF FE is the byte-order mark of little-endian UTF-16, the order of the codec chosen
        // above.
        QVERIFY(writeBytes(path, QByteArray("\xff\xfe", 2) + codec->fromUnicode(body)));
    } else if (kind == QLatin1String("directory")) {
        path = _station.agent().filePath(QStringLiteral("templates"));
        QVERIFY(QDir().mkpath(path));
    } else if (kind == QLatin1String("fifo")) {
        // Opening a FIFO for reading blocks until a writer comes, and none does here: a reader
        // that opened it before looking at its type would hang, and the row would time out.
        path = _station.agent().filePath(QStringLiteral("ticket.fifo"));
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == QLatin1String("large")) {
        path = _station.agent().filePath(QStringLiteral("large.html"));
        QVERIFY(writeBytes(path, body.toUtf8() + QByteArray(2 * 1024 * 1024, ' ')));
    } else if (kind == QLatin1String("unreadable")) {
        if (geteuid() == 0)
            QSKIP("root reads a file of any mode");
        path = _station.agent().filePath(QStringLiteral("unreadable.html"));
        QVERIFY(writeBytes(path, body.toUtf8()));
        // The permission is taken away after the write: the content is a good template, and
        // reading it is what fails.
        QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
    }
    _station.agent().setSetting(QStringLiteral("paper/templatePath"), path);

    // The agent's verdict: a printed ticket, or "page not set" with the reason.
    const int printedBefore = countPrefix(Printed);
    // Both counts are taken before publishing, as the log still holds the outcomes of earlier
    // rows.
    const int refusedBefore = _station.agent().count(NotSet, QStringLiteral("ERR"));
    const int ticket = ++_ticket;
    QString error;
    QVERIFY2(_station.broker().publish(RequestTopic,
                                       ticketRequest(QStringLiteral("Verdict"), ticket), &error),
             qPrintable(error));
    // The sum grows by one whichever way the agent decides, so the wait needs no guess. After two
    // prints and one refusal, for example, it waits for 4.
    QTRY_COMPARE_WITH_TIMEOUT(countPrefix(Printed)
                                  + _station.agent().count(NotSet, QStringLiteral("ERR")),
                              printedBefore + refusedBefore + 1, PrintTimeoutMs);
    const bool agentPrints = countPrefix(Printed) > printedBefore;
    // A count of exactly 1 over the whole log works because each row uses a path of its own.
    if (!agentPrints)
        QCOMPARE(_station.agent().count(QStringLiteral("template not read: \"%1\": %2")
                                            .arg(QFileInfo(path).absoluteFilePath(), reason),
                                        QStringLiteral("ERR")),
                 1);

    // The check's verdict on the same station.
    const QString line = checkTemplateLine();
    // A path with no file behind it prints the built-in ticket: the check
    // warns, the agent says so in an ERR line.
    const bool checkWarns = line.startsWith(QLatin1String("WARN template: "));
    const bool checkPasses = line.startsWith(QLatin1String("OK   template: ")) || checkWarns;
    // A line with no known status means the check itself went wrong, which must not pass for a
    // refusal.
    QVERIFY2(checkPasses || line.startsWith(QLatin1String("FAIL template: ")), qPrintable(line));
    if (checkWarns)
        QCOMPARE(_station.agent().count(
                     QStringLiteral("template file \"%1\" not found (paper/templatePath): "
                                    "the built-in template :/index.html is used instead")
                         .arg(QFileInfo(path).absoluteFilePath()),
                     QStringLiteral("ERR")),
                 1);
    if (!checkPasses)
        QVERIFY2(line.contains(reason), qPrintable(line));

    // Agreement alone would not do, as both could be wrong in the same way: the agent is held to
    // the row's expectation first, then the check to the agent.
    QCOMPARE(agentPrints, reason.isEmpty());
    QCOMPARE(checkPasses, agentPrints);
}

QTEST_GUILESS_MAIN(TestTemplateVerdict)
#include "tst_templateverdict.moc"
