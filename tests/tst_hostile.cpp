// Hostile and odd input, seen from outside the real ticket-agent: requests a
// queue server never sends, a template path that names no plain file, a
// system language with digits of its own, settings as a technician types
// them, tickets too large for their paper and a printer that is not there.
// Each case checks what the technician sees (log, queue, paper) and that the
// agent carries on.

#include "tests/harness/agentprocess.h"
#include "tests/harness/cupsqueue.h"
#include "tests/harness/mosquittobroker.h"
#include "tests/harness/station.h"
#include "tests/harness/support.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QtTest>

#include <sys/stat.h>

using namespace TestSupport;

namespace {

// Both the serialNumber setting and a level of the request topic: the agent hears requests only
// when the two agree.
const QString StationId = QStringLiteral("print_hostile");
// The part before %1 is the subDadaTopic setting; the agent adds the station and "model" to it.
const QString RequestTopic = QStringLiteral("velmira/test/print/sub/%1/model");
// Only the start of the line, as the paper size after it differs. Counted with countPrefix, not
// with the log's own count.
const QString Printed = QStringLiteral("pafe printed: ");

// Upper bounds for a slow machine: the QTRY macros go on as soon as their condition holds.
constexpr int ConnectTimeoutMs = 15000;
constexpr int PrintTimeoutMs = 30000;
// PDF pages are measured in points, 72 to the inch: 80 mm are about 226.8 points.
const qreal MmToPoints = 72.0 / 25.4;

// The two spaces before the quoted topic belong to the line as the agent logs it.
QString subscribedLine(const QString &station)
{
    return QStringLiteral("mqtt subscribed  \"%1\"").arg(RequestTopic.arg(station));
}

// True only when every byte was taken. An old file is replaced, and the file is closed on return,
// before the agent looks at it.
bool writeBytes(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

// A file that cannot be opened gives the same empty array as an empty file.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A complete settings file as a technician would type it, for the broker on port.
QByteArray settingsText(quint16 port, const QByteArray &password, const QByteArray &general,
                        const QByteArray &templatePath, const QByteArray &width)
{
    // Put together as plain text because QSettings would quote and escape what it writes, while
    // these values have to stand as a person types them. general is the whole section line,
    // brackets included.
    return "[mqtt]\nhost=127.0.0.1\nport=" + QByteArray::number(port)
        + "\nusername=agent\npassword=" + password
        + "\nqos=1\nsubDadaTopic=velmira/test/print/sub/\naliveTopic=velmira/test/print/alive/\n\n"
        + general + "\nserialNumber=" + StationId.toUtf8() + "\n\n[paper]\ntemplatePath="
        + templatePath + "\nUnits=0\nWidth=" + width + "\nHeight=130\nOrientation=0\nMargin=22\n"
        + "available_Units=\"Millimeter 0, Point 1, Inch 2, Pica 3, Didot 4, Cicero 5, DevicePixel "
          "6\"\n"
        + "available_Orientation=\"Portrait 0, Landscape 1\"\n";
}

} // namespace

// Each row gets a station set up anew by init(). Within a test the order matters: files on disk,
// then the broker, single settings, the agent, and only then the request. The helpers contain
// QVERIFY, which on failure leaves just the helper, so tests call them through CHECKED.
class TestHostile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void oddRequest_data();
    void oddRequest();
    void templateNotAFile_data();
    void templateNotAFile();
    void foreignDigits();
    void settingsAsTyped();
    void onePagePerRequest_data();
    void onePagePerRequest();
    void printerMissing();
    void imageOverCaps_data();
    void imageOverCaps();
    void templateOverCaps_data();
    void templateOverCaps();
    void requestTextPrintedAsSent_data();
    void requestTextPrintedAsSent();
    void ticketNumberNotUsable_data();
    void ticketNumberNotUsable();

private:
    // mosquitto up, and a complete settings file for it.
    void startBroker();
    void startConnected(const QString &station = StationId);
    void publish(const QByteArray &payload, const QString &station = StationId);
    int countPrefix(const QString &prefix) const;
    // A plain request and its ticket: the agent carries on.
    void printsNextRequest();
    // The ERR lines of the log, in order.
    QStringList errLines() const;
    // Publishes payload and returns the text of the one job it printed.
    void printOne(const QByteArray &payload, QString *text, int *pages = nullptr);

    // One object for the whole run, holding broker, agent and PDF queue. init() and cleanup()
    // renew what is in it, so no test may count on what another one left.
    TestSupport::Station _station;
};

// A failure here keeps Qt Test from running any of the tests, rather than have each of them fail
// for want of the agent.
void TestHostile::initTestCase()
{
    QVERIFY2(QFile::exists(QStringLiteral(TICKET_AGENT_BINARY)), TICKET_AGENT_BINARY);
}

void TestHostile::init()
{
    // When this fails, Qt Test skips the test function, so the tests need not check the station
    // themselves.
    QVERIFY2(
        _station.setUp(
            {StationId, {}, {}, TestSupport::Station::Queue::Pdf, QStringLiteral("ta-hostile")}),
        qPrintable(_station.errorString()));
}

// Runs after a failed test too, so that its agent and broker do not meet the next row.
void TestHostile::cleanup()
{
    _station.tearDown();
}

// Writes the complete settings file once the broker is up. Tests that change single settings call
// setSetting after this, so that the change goes into a complete file.
void TestHostile::startBroker()
{
    QVERIFY(_station.broker().start());
    _station.writeSettings();
}

// Waits for the subscription, not just for the process: a broker drops a request that is not
// retained when nobody has subscribed to its topic yet.
void TestHostile::startConnected(const QString &station)
{
    QVERIFY(_station.agent().start());
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(subscribedLine(station)), 1, ConnectTimeoutMs);
}

// The payload through standard input: it may be far larger than a command line.
void TestHostile::publish(const QByteArray &payload, const QString &station)
{
    // Filled in by the broker's publisher and shown when publishing fails, so that the test log
    // names the cause.
    QString error;
    QVERIFY2(_station.broker().publishInput(RequestTopic.arg(station), payload,
                                            MosquittoBroker::InputMessages::Whole, &error, 60000),
             qPrintable(error));
}

// Goes through the agent's log again on every call, so it can stand inside a QTRY macro and see
// lines that arrive while it waits.
int TestHostile::countPrefix(const QString &prefix) const
{
    int count = 0;
    for (const LogEntry &entry : _station.agent().log()) {
        if (entry.text.startsWith(prefix))
            ++count;
    }
    return count;
}

QStringList TestHostile::errLines() const
{
    QStringList lines;
    for (const LogEntry &entry : _station.agent().log()) {
        // ERR is a category here, in the same place as default or STD, and not the label in front
        // of it. Tests compare the whole list, which also shows that no other error was logged.
        if (entry.category == QLatin1String("ERR"))
            lines.append(entry.text);
    }
    return lines;
}

void TestHostile::printsNextRequest()
{
    // Taken before publishing, as the test may already have printed tickets of its own.
    const int printedBefore = countPrefix(Printed);
    CHECKED(publish(ticketRequest(QStringLiteral("Next"), 7)));
    // Exactly one line with the number 7 is expected, so a test may call this once per agent run,
    // and its own requests must use another number. Waiting for the arrival first tells a lost
    // request from one that did not print.
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(QStringLiteral("clientId \"7\"")), 1,
                              PrintTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(countPrefix(Printed), printedBefore + 1, PrintTimeoutMs);
    QVERIFY(_station.agent().isRunning());
}

void TestHostile::oddRequest_data()
{
    // Rows differ in who refuses the request: the agent, which had it whole, or the client
    // library, which then leaves its own line in skipLine. An empty skipLine means that no such
    // line is looked for.
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("printed");
    // The client library's debug line, for a request it read past unkept.
    QTest::addColumn<QString>("skipLine");

    // Just past 64 KiB the request still reaches the agent, whose line then gives the size without
    // a topic.
    QTest::newRow("64 KiB and one byte")
        << QByteArray(64 * 1024 + 1, ' ') << "request too large: 65537 bytes" << false << QString();
    // Far over the cap the client library reads the request past unkept; its
    // line names the packet's size and topic, and the agent's ERR line the
    // request's size and topic.
    const QString skipped = QStringLiteral(
        "mqtt: Incoming PUBLISH of %1 bytes over the limit of N bytes on topic \"%2\", skipped");
    const QString topic = RequestTopic.arg(StationId);
    const QString tooLarge = QStringLiteral("request too large: %1 bytes on topic \"%2\"");
    // The library counts the packet, the agent the payload. The difference is the topic and its
    // two length octets: 10485760 + 2 + 42 = 10485804.
    QTest::newRow("10 MB of [") << QByteArray(10 * 1024 * 1024, '[')
                                << tooLarge.arg(10 * 1024 * 1024).arg(topic) << false
                                << skipped.arg(10 * 1024 * 1024 + 2 + topic.size()).arg(topic);
    // The JSON around the title adds to the size, so the expected lines take it from the finished
    // request.
    const QByteArray hugeTitle = ticketRequest(QString(1024 * 1024, QLatin1Char('W')), 17);
    QTest::newRow("1 MiB title") << hugeTitle << tooLarge.arg(hugeTitle.size()).arg(topic) << false
                                 << skipped.arg(hugeTitle.size() + 2 + topic.size()).arg(topic);
    // From this row on a slip comes out although the request is reported. 1500 brackets are beyond
    // the 1024 levels that Qt's JSON parser accepts, yet far below the size limit.
    QTest::newRow("nested deeper than the parser goes")
        << QByteArray(1500, '[') + QByteArray(1500, ']')
        << "not a ticket request: nested deeper than 1024 levels" << true << QString();
    QTest::newRow("not JSON") << QByteArray("Cashier 17")
                              << "not a ticket request: not a JSON object" << true << QString();
    QTest::newRow("no data") << QByteArray(R"({"title":"Cashier","client_id":17})")
                             << "not a ticket request: no \"data\" object" << true << QString();
    QTest::newRow("neither title nor number")
        << QByteArray(R"({"data":{"property":{}}})")
        << "not a ticket request: neither \"title\" nor \"client_id\" in \"data\"" << true
        << QString();
    QTest::newRow("a title too long for a ticket")
        << ticketRequest(QString(1000, QLatin1Char('W')), 17)
        << "service name cut to 200 of its 1000 characters" << true << QString();
    QTest::newRow("a number too long for a ticket")
        << ticketRequest(QStringLiteral("Cashier"), QString(100, QLatin1Char('7')))
        << "ticket number cut to 32 of its 100 characters" << true << QString();
    // Characters, not UTF-16 units: a pair of surrogates is one, never split.
    const QString smile = QStringLiteral("\U0001F600");
    // 199 letters and two emoji are 201 characters but 203 UTF-16 units. Cut to 200 characters,
    // the first emoji stays whole; a cut at 200 units would leave half of it.
    QTest::newRow("a title cut between two emoji")
        << ticketRequest(QString(199, QLatin1Char('W')) + smile + smile, 17)
        << "service name cut to 200 of its 201 characters" << true << QString();
    // The same at the limit of 32: 31 digits and the first emoji are kept.
    QTest::newRow("a number cut between two emoji")
        << ticketRequest(QStringLiteral("Cashier"), QString(31, QLatin1Char('7')) + smile + smile)
        << "ticket number cut to 32 of its 33 characters" << true << QString();
}

// One ERR line names what is wrong; a request that can be printed still is.
void TestHostile::oddRequest()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, error);
    QFETCH(bool, printed);
    QFETCH(QString, skipLine);
    // The client library's line is a debug line of the default category; the
    // limit in it is the agent's choice.
    const auto libraryLines = [this] {
        // The limit is replaced by N in a copy of each line, so that the rows need not change when
        // the agent picks another limit.
        QStringList lines;
        for (const LogEntry &entry : _station.agent().log()) {
            if (entry.category == QLatin1String("default"))
                lines << QString(entry.text)
                             .replace(QRegularExpression(QStringLiteral("limit of \\d+ bytes")),
                                      QStringLiteral("limit of N bytes"));
        }
        return lines;
    };

    CHECKED(startBroker());
    CHECKED(startConnected());

    CHECKED(publish(payload));
    // Waits for the line to appear; the count after it then shows that it was logged once and not
    // repeated.
    QTRY_VERIFY_WITH_TIMEOUT(errLines().contains(error), PrintTimeoutMs);
    QCOMPARE(errLines().count(error), 1);
    // Checked without waiting: the library's line has to be in the log by the time the agent's ERR
    // line is.
    if (!skipLine.isEmpty())
        QCOMPARE(libraryLines().count(skipLine), 1);
    // A refused request must not even get as far as the page being set, which is more than not
    // being printed.
    if (printed)
        QTRY_COMPARE_WITH_TIMEOUT(countPrefix(Printed), 1, PrintTimeoutMs);
    else
        QCOMPARE(_station.agent().count(QStringLiteral("setPage()")), 0);
    // No line of the log holds the request whole.
    for (const LogEntry &entry : _station.agent().log())
        QVERIFY2(entry.text.size() < 1000, qPrintable(entry.text.left(200)));

    CHECKED(printsNextRequest());
    // Counted again, as the ordinary request must not bring the old error back.
    QCOMPARE(errLines().count(error), 1);
}

// kind is either a word for a file the test makes or, for /dev/zero, the path itself.
void TestHostile::templateNotAFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");

    QTest::newRow("FIFO") << "fifo"
                          << "not a regular file";
    QTest::newRow("/dev/zero") << "/dev/zero"
                               << "not a regular file";
    QTest::newRow("2 MiB file") << "large"
                                << "larger than 1048576 bytes";
}

void TestHostile::templateNotAFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    QString path = kind;
    if (kind == QLatin1String("fifo")) {
        path = _station.agent().filePath(QStringLiteral("ticket.fifo"));
        // Nobody ever writes to this FIFO, so an agent that simply opened it for reading would
        // hang there.
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == QLatin1String("large")) {
        path = _station.agent().filePath(QStringLiteral("large.html"));
        // The start is a usable template, so the size alone can be the reason for the refusal.
        QVERIFY(writeBytes(path, "<p>_NUMBER_</p>" + QByteArray(2 * 1024 * 1024, ' ')));
    }
    CHECKED(startBroker());
    _station.agent().setSetting(QStringLiteral("paper/templatePath"), path);
    CHECKED(startConnected());

    CHECKED(publish(ticketRequest(QStringLiteral("Cashier"), 17)));
    // The last of the three lines: once it is there, the whole list can be compared without a
    // further wait.
    QTRY_VERIFY_WITH_TIMEOUT(errLines().contains(QStringLiteral("page not set")), PrintTimeoutMs);
    // The cause comes first, then the two steps that fail because of it.
    QCOMPARE(errLines(),
             (QStringList{QStringLiteral("template not read: \"%1\": %2").arg(path, reason),
                          QStringLiteral("file not open"), QStringLiteral("page not set")}));
    QCOMPARE(countPrefix(Printed), 0);

    // Back to the built-in template: the next request prints.
    _station.agent().setSetting(QStringLiteral("paper/templatePath"),
                                QStringLiteral("./index.html"));
    // The agent was not started again, so this also shows that it takes up a changed template path
    // while it runs.
    CHECKED(printsNextRequest());
}

// Log file name, time stamps, heartbeat and ticket date in ASCII digits,
// whatever the system's language. Qt takes the language from LC_ALL itself,
// so the locale need not be installed.
void TestHostile::foreignDigits()
{
    CHECKED(startBroker());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The agent draws tickets and needs a Qt platform; offscreen does without a display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("ar_EG.UTF-8"));
    // Has to come before the agent starts, since a process gets its environment at its start.
    _station.agent().setEnvironment(environment);

    QProcess sub;
    // With -C 1 the subscriber ends after one message, so its exit is the sign that the heartbeat
    // came. The client name given with -i is what the broker's log is searched for.
    sub.start(findProgram(QStringLiteral("mosquitto_sub")),
              {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
               QString::number(_station.broker().port()), QStringLiteral("-i"),
               QStringLiteral("hostile-heartbeat"), QStringLiteral("-t"),
               QStringLiteral("velmira/test/print/alive/#"), QStringLiteral("-C"),
               QStringLiteral("1")});
    QVERIFY(sub.waitForStarted());
    // The agent may only start once the broker has this subscription; a heartbeat sent earlier
    // would be lost and the test would wait in vain.
    QTRY_VERIFY_WITH_TIMEOUT(_station.broker().logText().contains(
                                 QStringLiteral("Received SUBSCRIBE from hostile-heartbeat")),
                             ConnectTimeoutMs);
    CHECKED(startConnected());
    QTRY_COMPARE_WITH_TIMEOUT(sub.state(), QProcess::NotRunning, ConnectTimeoutMs);
    const QByteArray heartbeat = sub.readAllStandardOutput().trimmed();
    // The digits are spelled [0-9] throughout this test, so that Arabic-Indic digits cannot match.
    QVERIFY2(QRegularExpression(
                 QStringLiteral("^[0-9]{2}:[0-9]{2}:[0-9]{2}, [0-9]{2}\\.[0-9]{2}\\.[0-9]{2}$"))
                 .match(QString::fromUtf8(heartbeat))
                 .hasMatch(),
             heartbeat.constData());
    // Counted in bytes, as in "08:15:42, 18.12.26": 8 + 2 + 8. A digit outside ASCII would take
    // more than one.
    QCOMPARE(heartbeat.size(), 18);

    const QStringList logs
        = QDir(_station.agent().filePath(QStringLiteral("log"))).entryList(QDir::Files);
    QCOMPARE(logs.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^log-[0-9]{2}\\.[0-9]{2}\\.[0-9]{2}\\.log$"))
                 .match(logs.first())
                 .hasMatch(),
             qPrintable(logs.first()));
    const QList<QByteArray> lines
        = readBytes(_station.agent().filePath(QStringLiteral("log/") + logs.first())).split('\n');
    for (const QByteArray &line : lines) {
        // Indented lines continue the entry above and carry no time stamp; every other line must
        // begin with one.
        if (!line.isEmpty() && line.at(0) != ' ' && !line.startsWith('\t'))
            QVERIFY2(QRegularExpression(
                         QStringLiteral(
                             "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "))
                         .match(QString::fromUtf8(line))
                         .hasMatch(),
                     line.constData());
    }

    // The queue may already hold jobs, so the new one is known by the list growing by one and is
    // then taken from its end.
    const QList<int> before = _station.pdfQueue().jobIds();
    CHECKED(publish(ticketRequest(QStringLiteral("Cashier"), 17)));
    QTRY_COMPARE_WITH_TIMEOUT(_station.pdfQueue().jobIds().size(), before.size() + 1,
                              PrintTimeoutMs);
    const int job = _station.pdfQueue().jobIds().last();
    QVERIFY(!_station.pdfQueue().waitForPdf(job).isEmpty());
    const QString text = pdfText(_station.pdfQueue().jobDocument(job));
    // One or two spaces are accepted between date and time, as text taken out of a PDF does not
    // keep the spacing exactly.
    QVERIFY2(QRegularExpression(
                 QStringLiteral("[0-9]{2}\\.[0-9]{2}\\.[0-9]{4}  ?[0-9]{2}:[0-9]{2}:[0-9]{2}"))
                 .match(text)
                 .hasMatch(),
             qPrintable(text));
}

// A password with a comma, the station under [general], a template path in
// UTF-8 and a width with a fraction: each taken as written, the last one
// reported and printed with the default width. The file stays as it was.
void TestHostile::settingsAsTyped()
{
    const QString station = StationId;
    // QSettings reads an unquoted comma as the start of a list. The broker accepts only the whole
    // "a,b", so the subscription below shows that the password was taken as written.
    _station.broker().setCredentials(QStringLiteral("agent"), QStringLiteral("a,b"));
    // Not through startBroker(), which would write the station's own settings file. This test
    // brings its own.
    QVERIFY(_station.broker().start());
    // A folder name outside ASCII, given as its UTF-8 bytes so that the same bytes go into the
    // settings file.
    const QByteArray folder = QByteArray("\xd0\x91\xd0\xb8\xd0\xbb\xd0\xb5\xd1\x82\xd1\x8b");
    QVERIFY(QDir().mkpath(_station.agent().filePath(QString::fromUtf8(folder))));
    QVERIFY(writeBytes(_station.agent().filePath(QString::fromUtf8(folder + "/t.html")),
                       "<p>typed template _NUMBER_</p>"));
    const QByteArray settings = settingsText(_station.broker().port(), "a,b", "[general]",
                                             "./" + folder + "/t.html", "57.5");
    QVERIFY(writeBytes(_station.agent().settingsPath(), settings));

    CHECKED(startConnected(station));
    // None of the three values may be logged as set by the agent: the file holds them already.
    QCOMPARE(_station.agent().count(QStringLiteral("set serialNumber")), 0);
    QCOMPARE(_station.agent().count(QStringLiteral("set mqtt password")), 0);
    QCOMPARE(_station.agent().count(QStringLiteral("set templatePath")), 0);

    const QList<int> before = _station.pdfQueue().jobIds();
    CHECKED(publish(ticketRequest(QStringLiteral("Cashier"), 17), station));
    QTRY_COMPARE_WITH_TIMEOUT(_station.pdfQueue().jobIds().size(), before.size() + 1,
                              PrintTimeoutMs);
    const int job = _station.pdfQueue().jobIds().last();
    const QString pdf = _station.pdfQueue().waitForPdf(job);
    QVERIFY(!pdf.isEmpty());
    // These words stand only in the template in the new folder, so the path was read correctly.
    QVERIFY2(
        pdfText(_station.pdfQueue().jobDocument(job)).contains(QLatin1String("typed template 17")),
        qPrintable(pdfText(_station.pdfQueue().jobDocument(job))));
    const QSizeF paper = pdfPageSizePoints(pdf);
    // The default of 80 mm is about 226.8 points and 57.5 mm would be 163, so 2 points of
    // tolerance cannot mistake one for the other.
    QVERIFY2(qAbs(paper.width() - 80 * MmToPoints) < 2, qPrintable(QString::number(paper.width())));
    QVERIFY(errLines().contains(
        QStringLiteral("setting not usable: paper/Width \"57.5\": not a whole number; 80 used")));
    // Compared byte for byte: a file saved again with the same values could still differ in order
    // or quoting.
    QCOMPARE(readBytes(_station.agent().settingsPath()), settings);
}

// number is a JSON value because a request may bring it as a number or as a text, and both must
// print. orientation is the value of the setting, 0 for portrait and 1 for landscape.
void TestHostile::onePagePerRequest_data()
{
    QTest::addColumn<QJsonValue>("number");
    QTest::addColumn<int>("orientation");
    QTest::addColumn<bool>("scaled");

    QTest::newRow("17, portrait: fits as it is") << QJsonValue(17) << 0 << false;
    // Too wide for its line: the number alone is set smaller, the slip is not scaled.
    QTest::newRow("A-17, portrait") << QJsonValue(QStringLiteral("A-17")) << 0 << false;
    QTest::newRow("A-1234, portrait") << QJsonValue(QStringLiteral("A-1234")) << 0 << false;
    QTest::newRow("123456, portrait") << QJsonValue(123456) << 0 << false;
    // Turned on its side the paper is lower, so this is the row whose slip has to be scaled to
    // stay on one page.
    QTest::newRow("17, landscape") << QJsonValue(17) << 1 << true;
}

// One request, one slip: the number whole, on a line of its own size when
// it is too wide; the slip scaled down only when it is too tall.
// The job carries the ticket's name, and the log names queue, job and template.
void TestHostile::onePagePerRequest()
{
    QFETCH(QJsonValue, number);
    QFETCH(int, orientation);
    QFETCH(bool, scaled);

    CHECKED(startBroker());
    _station.agent().setSetting(QStringLiteral("paper/Orientation"), orientation);
    CHECKED(startConnected());

    const QList<int> before = _station.pdfQueue().jobIds();
    CHECKED(publish(ticketRequest(QStringLiteral("Cashier"), number)));
    QTRY_COMPARE_WITH_TIMEOUT(_station.pdfQueue().jobIds().size(), before.size() + 1,
                              PrintTimeoutMs);
    const int job = _station.pdfQueue().jobIds().last();
    const QString pdf = _station.pdfQueue().waitForPdf(job);
    QVERIFY(!pdf.isEmpty());
    int pages = 0;
    // Called for the page count alone; the size it returns is not needed here.
    pdfPageSizePoints(_station.pdfQueue().jobDocument(job), &pages);
    QCOMPARE(pages, 1);
    const QString numberText
        = number.isString() ? number.toString() : QString::number(number.toInt());
    const QString text = pdfText(_station.pdfQueue().jobDocument(job));
    // White space or an end is required on both sides: a number broken over two lines does not
    // match, nor does 17 inside a longer number.
    QVERIFY2(QRegularExpression(
                 QStringLiteral("(^|\\s)%1(\\s|$)").arg(QRegularExpression::escape(numberText)))
                 .match(text)
                 .hasMatch(),
             qPrintable(text));
    // Wording of the built-in template: it shows that the slip was printed to its text and not
    // just the number.
    QVERIFY2(text.contains(QStringLiteral("Дата и время регистрации")), qPrintable(text));
    QTRY_COMPARE_WITH_TIMEOUT(countPrefix(Printed), 1, PrintTimeoutMs);
    // Also checked for 0, so that a ticket that fits is not made smaller without need.
    QCOMPARE(countPrefix(QStringLiteral("ticket scaled to ")), scaled ? 1 : 0);

    QCOMPARE(_station.agent().count(QStringLiteral("ticket template: built-in :/index.html")), 1);
    QCOMPARE(_station.agent().count(
                 QStringLiteral("print queue: \"%1\"").arg(_station.pdfQueue().name())),
             1);
    // Waited for, as the job's line may come later than the job itself shows in the queue.
    QTRY_COMPARE_WITH_TIMEOUT(
        _station.agent().count(
            QStringLiteral("print job: %1-%2").arg(_station.pdfQueue().name()).arg(job)),
        1, PrintTimeoutMs);
}

// PRINTER names a queue that is not there: nothing goes to any other queue.
void TestHostile::printerMissing()
{
    // Sorts before every other queue: the one Qt would fall back to.
    CupsNullQueue decoy(QStringLiteral("0-ta-hostile-decoy"));
    QVERIFY2(decoy.create(), qPrintable(decoy.errorString()));
    // The process id keeps the name from matching a queue that really exists on the machine.
    _station.agent().setPrinter(
        QStringLiteral("ta-missing-%1").arg(QCoreApplication::applicationPid()));
    CHECKED(startBroker());
    CHECKED(startConnected());

    CHECKED(publish(ticketRequest(QStringLiteral("Cashier"), 17)));
    // This line comes even without a queue, so it tells that the agent is done with the request,
    // not that paper came out.
    QTRY_COMPARE_WITH_TIMEOUT(countPrefix(Printed), 1, PrintTimeoutMs);
    const QStringList expected{
        QStringLiteral("no default printer"),
        QStringLiteral("no print queue for tickets: PRINTER names \"ta-missing-%1\", which is no "
                       "queue of the print system; set PRINTER=QUEUE for the service to the "
                       "ticket printer's queue, or unset it and make the ticket printer the "
                       "system default (lpadmin -d QUEUE)")
            .arg(QCoreApplication::applicationPid())};
    QCOMPARE(errLines(), expected);
    // Pending jobs count as well: a ticket sent to the decoy would show there before it is
    // completed.
    QCOMPARE(decoy.completedJobCount() + decoy.pendingJobCount(), 0);
    QCOMPARE(_station.pdfQueue().jobIds(), QList<int>());
    QVERIFY(_station.agent().isRunning());
}

// Follows one request through the log, the queue and the PDF, in that order. text is set only
// after all three have succeeded and must not be null; pages may be left out.
void TestHostile::printOne(const QByteArray &payload, QString *text, int *pages)
{
    // Both counts are taken before publishing: the ticket could be through before a later count is
    // made.
    const QList<int> before = _station.pdfQueue().jobIds();
    const int printedBefore = countPrefix(Printed);
    CHECKED(publish(payload));
    QTRY_COMPARE_WITH_TIMEOUT(countPrefix(Printed), printedBefore + 1, PrintTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(_station.pdfQueue().jobIds().size(), before.size() + 1,
                              PrintTimeoutMs);
    const int job = _station.pdfQueue().jobIds().last();
    QVERIFY(!_station.pdfQueue().waitForPdf(job).isEmpty());
    *text = pdfText(_station.pdfQueue().jobDocument(job));
    if (pages)
        pdfPageSizePoints(_station.pdfQueue().jobDocument(job), pages);
}

// kind is put together from words the test takes apart: "link to" in front makes the logo a link,
// and the end names the file to make.
void TestHostile::imageOverCaps_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");

    QTest::newRow("FIFO") << "fifo"
                          << "not a regular file";
    QTest::newRow("link to a FIFO") << "link to fifo"
                                    << "not a regular file";
    // A sparse file claims 1 GiB without using the disk space, so the size is refused and not the
    // reading of it.
    QTest::newRow("1 GiB sparse file") << "sparse"
                                       << "larger than 4194304 bytes";
    QTest::newRow("link to a 1 GiB sparse file") << "link to sparse"
                                                 << "larger than 4194304 bytes";
    // %1 is filled in by the test, as the path is known only once the station is set up.
    QTest::newRow("SVG that shows a FIFO")
        << "svg of fifo"
        << "an SVG that shows another file (\"%1\"), which is not read";
    // Tiny on disk but over both limits: 20000 is more than 8192, and the 400,000,000 pixels are
    // more than 16,777,216.
    QTest::newRow("150-byte SVG of 20000 x 20000 px")
        << "svg"
        << "20000 x 20000 pixels, more than 8192 on a side or 16777216 in all";
}

// The built-in template's logo is no image a ticket can hold: left out, one
// line says why, and the ticket prints without it.
void TestHostile::imageOverCaps()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    const QString logo = _station.agent().filePath(QStringLiteral("data/icon.svg"));
    // The station comes with a usable logo. It has to go first, or mkfifo and the link would fail
    // on a name already taken.
    QVERIFY(QFile::remove(logo));
    const QString target = _station.agent().filePath(QStringLiteral("elsewhere"));
    // Where the odd file goes: in the logo's place, or beside it when the logo is to be a link to
    // it.
    const QString made = kind.startsWith(QLatin1String("link to ")) ? target : logo;
    // Tested before the plain FIFO, since this kind ends in "fifo" too and would otherwise fall
    // into that branch.
    if (kind == QLatin1String("svg of fifo")) {
        QCOMPARE(mkfifo(QFile::encodeName(target).constData(), 0600), 0);
        // The SVG itself is small and of ordinary size, so the file it points to is the only thing
        // to object to.
        QVERIFY(writeBytes(logo,
                           "<svg xmlns=\"http://www.w3.org/2000/svg\" "
                           "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"189\" "
                           "height=\"37\"><image width=\"189\" height=\"37\" xlink:href=\""
                               + QFile::encodeName(target) + "\"/></svg>"));
        reason = reason.arg(target);
    } else if (kind.endsWith(QLatin1String("fifo"))) {
        QCOMPARE(mkfifo(QFile::encodeName(made).constData(), 0600), 0);
    } else if (kind.endsWith(QLatin1String("sparse"))) {
        QFile file(made);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(qint64(1) << 30));
    } else {
        const QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20000\" "
                               "height=\"20000\"><desc>20000 by 20000</desc><rect "
                               "width=\"20000\" height=\"20000\" fill=\"#000\"/></svg>";
        // Keeps the row's name true when someone edits the text above.
        QCOMPARE(svg.size(), 150);
        QVERIFY(writeBytes(made, svg));
    }
    if (made != logo)
        QVERIFY(QFile::link(target, logo));

    CHECKED(startBroker());
    CHECKED(startConnected());
    QString text;
    // printOne waits for a finished PDF, so an agent hanging on the FIFO would fail here by
    // timeout.
    CHECKED(printOne(ticketRequest(QStringLiteral("Cashier"), 17), &text));
    QVERIFY2(text.contains(QStringLiteral("Дата и время регистрации")), qPrintable(text));
    QVERIFY2(QRegularExpression(QStringLiteral("(^|\\s)17(\\s|$)")).match(text).hasMatch(),
             qPrintable(text));
    // The path logged is the logo's own, also when it is a link; the link's target is not named.
    const QString leftOut
        = QStringLiteral("ticket image \"./data/icon.svg\" left out (%1): %2").arg(logo, reason);
    QCOMPARE(errLines(), QStringList{leftOut});
    QVERIFY(_station.agent().isRunning());

    // The same logo on the next ticket: the same line, and the ticket again.
    CHECKED(printsNextRequest());
    // The refusal is reported for each ticket, not once per run, and the second ticket prints like
    // the first.
    QCOMPARE(errLines(), (QStringList{leftOut, leftOut}));
}

void TestHostile::templateOverCaps_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("reason");

    QByteArray tables;
    for (int i = 0; i < 3000; ++i)
        tables += "<table><tr><td>";
    tables += "_NUMBER_";
    for (int i = 0; i < 3000; ++i)
        tables += "</td></tr></table>";
    // Also far deeper than the limit on nesting, but the number of tables is the reason that is
    // reported.
    QTest::newRow("3,000 nested tables") << tables << "Cashier"
                                         << "it holds 3000 tables, more than 256";
    QByteArray deep;
    for (int i = 0; i < 12; ++i)
        deep += "<table><tr><td>";
    deep += "_NUMBER_";
    for (int i = 0; i < 12; ++i)
        deep += "</td></tr></table>";
    // Twelve tables are well under 256, so only the depth can be the reason.
    QTest::newRow("tables nested 12 deep") << deep << "Cashier"
                                           << "its tables nest 12 deep, more than 8";
    QByteArray services;
    // Filled up to the file limit but not over it: 116508 placeholders of 9 bytes make 1048572.
    // With a title of 200 each, the ticket would hold 23,301,600 characters.
    while (services.size() + 9 <= 1024 * 1024)
        services += "_SERVICE_";
    QTest::newRow("1 MiB of _SERVICE_, a title of 200")
        << services << QString(200, QLatin1Char('W'))
        << "the ticket would hold more than 1048576 characters";
    QTest::newRow("one word of 100,000 letters")
        << "<p>_NUMBER_ " + QByteArray(100000, 'W') + "</p>"
        << "Cashier"
        << "a word of 100000 characters, more than 256";
    // The opposite of the nested rows: 60 rows of 40 cells with a table each, plus the outer one,
    // make 2401 tables, only two deep.
    QByteArray cells = "<table>";
    for (int row = 0; row < 60; ++row) {
        cells += "<tr>";
        for (int column = 0; column < 40; ++column)
            cells += "<td><table><tr><td>_NUMBER_</td></tr></table></td>";
        cells += "</tr>";
    }
    cells += "</table>";
    QTest::newRow("2,400 tables in table cells") << cells << "Cashier"
                                                 << "it holds 2401 tables, more than 256";
}

// A template within the file checks whose ticket is too large to lay out is
// refused as an unreadable one is; the agent carries on.
void TestHostile::templateOverCaps()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, title);
    QFETCH(QString, reason);

    const QString path = _station.agent().filePath(QStringLiteral("ticket.html"));
    QVERIFY(writeBytes(path, content));
    CHECKED(startBroker());
    _station.agent().setSetting(QStringLiteral("paper/templatePath"), path);
    CHECKED(startConnected());

    CHECKED(publish(ticketRequest(title, 17)));
    QTRY_VERIFY_WITH_TIMEOUT(errLines().contains(QStringLiteral("page not set")), PrintTimeoutMs);
    QStringList expected;
    if (title.size() > 200)
        expected
            << QStringLiteral("service name cut to 200 of its %1 characters").arg(title.size());
    // After the line with the reason come the same two as for a template that could not be read.
    expected << QStringLiteral("template not usable: \"%1\": %2").arg(path, reason)
             << QStringLiteral("file not open") << QStringLiteral("page not set");
    QCOMPARE(errLines(), expected);
    QCOMPARE(countPrefix(Printed), 0);

    _station.agent().setSetting(QStringLiteral("paper/templatePath"),
                                QStringLiteral("./index.html"));
    CHECKED(printsNextRequest());
}

void TestHostile::requestTextPrintedAsSent_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("printed");

    // The brackets show where the title begins and ends. If the placeholders were replaced one
    // after the other over the whole text, the title's _NUMBER_ would turn into 17.
    QTest::newRow("placeholders in the title")
        << QByteArray("<p>[_SERVICE_]</p><p>No _NUMBER_</p>") << "_NUMBER_ and _TIME_"
        << "[_NUMBER_ and _TIME_]";
    // The title holds the very placeholder it is put in for, so expanding it again would also
    // show.
    QTest::newRow("placeholders in the title, all four")
        << QByteArray("<p>[_SERVICE_]</p><p>No _NUMBER_</p>") << "_DATE_ _SERVICE_ _TIME_"
        << "[_DATE_ _SERVICE_ _TIME_]";
    // A quote of the title would end the attribute and make the logo huge.
    QTest::newRow("single quote in an attribute")
        << QByteArray("<p><img src='./data/icon.svg' alt='_SERVICE_'></p><p>[Logo]</p>"
                      "<p>No _NUMBER_</p>")
        << "x' width='3000' height='3000"
        << "[Logo]";
}

// What a request brings is printed as text: never expanded, never markup.
void TestHostile::requestTextPrintedAsSent()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, title);
    QFETCH(QString, printed);

    const QString path = _station.agent().filePath(QStringLiteral("ticket.html"));
    QVERIFY(writeBytes(path, content));
    CHECKED(startBroker());
    _station.agent().setSetting(QStringLiteral("paper/templatePath"), path);
    CHECKED(startConnected());

    QString text;
    int pages = 0;
    CHECKED(printOne(ticketRequest(title, 17), &text, &pages));
    // The ticket is narrow: a line may break anywhere between words.
    const QString words = text.simplified();
    // Compared with line breaks turned into single spaces, so that the width of the paper does not
    // decide the result.
    QVERIFY2(words.contains(printed), qPrintable(text));
    // The template's own placeholder must still be filled in; leaving all placeholders alone would
    // not do.
    QVERIFY2(words.contains(QStringLiteral("No 17")), qPrintable(text));
    // With the scaling check below, this catches the quote that gets out of its attribute: a logo
    // of 3000 by 3000 would not fit on the slip as it is.
    QCOMPARE(pages, 1);
    QCOMPARE(countPrefix(QStringLiteral("ticket scaled to ")), 0);
    QCOMPARE(errLines(), QStringList());
}

// clientId is raw JSON, put into the request as it stands, because several of these values cannot
// be held in a QJsonValue.
void TestHostile::ticketNumberNotUsable_data()
{
    QTest::addColumn<QByteArray>("clientId");
    QTest::addColumn<QString>("error");

    const QString notWhole = QStringLiteral("\"client_id\" %1 is not a whole number from "
                                            "-2147483648 to 2147483647: the ticket shows 0");
    const QString noNumber = QStringLiteral(
        "\"client_id\" %1 is neither a number nor a text: the ticket shows no number");
    QTest::newRow("2147483648") << QByteArray("2147483648") << notWhole.arg("2147483648");
    // A value that fits a double is reported as Qt writes that double, hence the plus sign. One
    // beyond that range, as 1e400 below, is reported as it was sent.
    QTest::newRow("1e20") << QByteArray("1e20") << notWhole.arg("1e+20");
    QTest::newRow("17.5") << QByteArray("17.5") << notWhole.arg("17.5");
    // Beyond the range of a double: Qt's parser would refuse the whole request.
    const QByteArray digits = QByteArray("1234567890").repeated(40);
    // Forty times ten digits: the log shows the first 100 and the full length, so a huge number
    // cannot fill a line.
    QTest::newRow("400 digits") << digits
                                << notWhole.arg(QString::fromLatin1(digits.left(100))
                                                + "...[cut, 400 characters]");
    QTest::newRow("1e400") << QByteArray("1e400") << notWhole.arg("1e400");
    QTest::newRow("-1e400") << QByteArray("-1e400") << notWhole.arg("-1e400");
    // For these types the ticket shows no number at all, where a number out of range shows 0.
    QTest::newRow("true") << QByteArray("true") << noNumber.arg("true");
    QTest::newRow("null") << QByteArray("null") << noNumber.arg("null");
    QTest::newRow("[17]") << QByteArray("[17]") << noNumber.arg("[17]");
}

// The rule for the number stays; the technician learns what value it had.
void TestHostile::ticketNumberNotUsable()
{
    QFETCH(QByteArray, clientId);
    QFETCH(QString, error);

    CHECKED(startBroker());
    CHECKED(startConnected());
    QString text;
    CHECKED(printOne(ticketRequestJson("\"Cashier\"", clientId), &text));
    QCOMPARE(errLines(), QStringList{error});
    QVERIFY2(text.contains(QStringLiteral("Cashier")), qPrintable(text));
    // Only the rows for numbers end this way. A line consisting of 0 alone is looked for, as the
    // date and time on the ticket may contain a 0 too.
    if (error.endsWith(QLatin1String("the ticket shows 0"))) {
        QStringList lines = text.split(QLatin1Char('\n'));
        for (QString &line : lines)
            line = line.trimmed();
        QVERIFY2(lines.contains(QStringLiteral("0")), qPrintable(text));
    }
    CHECKED(printsNextRequest());
    // The list is still one line long: the following request, with a usable number, adds no error.
    QCOMPARE(errLines(), QStringList{error});
}

// The test needs no GUI itself; the tickets are drawn in the agent's own process.
QTEST_GUILESS_MAIN(TestHostile)
#include "tst_hostile.moc"
