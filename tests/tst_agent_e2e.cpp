// The real ticket-agent executable, watched only from outside: the broker's
// traffic, the agent's log file and the PDFs its tickets turn into.

#include "tests/harness/agentprocess.h"
#include "tests/harness/cupsqueue.h"
#include "tests/harness/defaultsettings.h"
#include "tests/harness/fakebroker.h"
#include "tests/harness/station.h"
#include "tests/harness/support.h"

#include <QDataStream>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

using namespace TestSupport;

namespace {

// Part of both topics below. The client id carries it too, with an x in place of the underscore
// (printx0123).
const QString StationId = QStringLiteral("print_0123");
const QString RequestTopic = TestSupport::stationRequestTopic(StationId);
const QString AliveTopic = QStringLiteral("velmira/test/print/alive/%1").arg(StationId);

// These are upper bounds: the waiting macros return as soon as their condition holds, so generous
// values cost time only in a failing run.
constexpr int ConnectTimeoutMs = 15000;
constexpr int PdfTimeoutMs = 30000;
// The agent retries every 30 s after a lost connection.
constexpr int ReconnectTimeoutMs = 45000;

// The fields of an MQTT 3.1 CONNECT that the agent fills from its settings.
struct ConnectFields
{
    // Set last, once each field that the flags announce has been read. A packet that ends early
    // leaves it false, with the fields before the gap already filled.
    bool valid = false;
    QString protocol;
    quint8 level = 0;
    quint8 flags = 0;
    quint16 keepAlive = 0;
    QString clientId;
    QString username;
    QByteArray password;
};

// Walks the packet with one cursor, pos, which the two lambdas move past what they have read. Each
// length is checked against the packet before bytes are taken, so truncated input ends in an early
// return instead of a read past the end.
ConnectFields parseConnect(const QByteArray &packet)
{
    ConnectFields fields;
    int pos = 1;
    // Byte 0 is the packet type. The remaining length follows, with the top bit set on each byte
    // but its last: the loop skips the continued ones, the ++pos after it the last. For a length
    // of 200, sent as C8 01, pos goes from 1 to 2 and then to 3.
    while (pos < packet.size() && (quint8(packet.at(pos)) & 0x80))
        ++pos;
    ++pos;
    // Big-endian, as MQTT sends its integers: 00 3C gives 60. On failure pos stays where it was.
    auto readU16 = [&](quint16 *value) {
        if (pos + 2 > packet.size())
            return false;
        *value = quint16(quint8(packet.at(pos)) << 8 | quint8(packet.at(pos + 1)));
        pos += 2;
        return true;
    };
    // A two-byte length and then that many bytes: 00 04 4D 51 54 54 yields "MQTT" and moves pos by
    // 6. A length of 0 is valid and gives an empty value.
    auto readBytes = [&](QByteArray *value) {
        quint16 n = 0;
        if (!readU16(&n) || pos + n > packet.size())
            return false;
        *value = packet.mid(pos, n);
        pos += n;
        return true;
    };
    QByteArray protocol;
    QByteArray clientId;
    QByteArray username;
    // The two further bytes asked for here are the level and the flags, which are read below
    // without a check of their own.
    if (!readBytes(&protocol) || pos + 2 > packet.size())
        return fields;
    fields.protocol = QString::fromUtf8(protocol);
    fields.level = quint8(packet.at(pos++));
    fields.flags = quint8(packet.at(pos++));
    if (!readU16(&fields.keepAlive) || !readBytes(&clientId))
        return fields;
    fields.clientId = QString::fromUtf8(clientId);
    // Bit 7 of the flags announces a user name, bit 6 a password. An absent one takes no bytes in
    // the packet, so reading it regardless would misplace the cursor.
    if ((fields.flags & 0x80) && !readBytes(&username))
        return fields;
    fields.username = QString::fromUtf8(username);
    if ((fields.flags & 0x40) && !readBytes(&fields.password))
        return fields;
    fields.valid = true;
    return fields;
}

// One printed ticket: the PDF that came out of the queue, and the text of the
// document the agent handed to CUPS (the PDF's own glyphs carry no text).
struct Ticket
{
    QString pdf;
    QString text;
    // In points, 72 to the inch.
    QSizeF paper;
};

// Two points are about 0.7 mm: enough for rounding in the page size, yet far less than the
// distance between 80 mm (226.8 points) and 100 mm (283.5 points).
bool sameLength(qreal points, qreal expected)
{
    return qAbs(points - expected) < 2.0;
}

const qreal MmToPoints = 72.0 / 25.4;

} // namespace

// Qt Test calls init() and cleanup() around each test function and each data row, so _station is
// set up anew every time. The tests share one order: start a broker, write the settings with its
// port, start the agent, and wait for its subscription before sending a request, since a message
// published earlier would not reach it.
class TestAgentE2e : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void firstStartLogsDefaultsThenConnects();
    void heartbeatRightAfterConnecting();
    void connectAndSubscribeCarryTheSettings();
    void requestPrintsTicket();
    void otherTopicPrintsNothing_data();
    void otherTopicPrintsNothing();
    void editedSettingsApplyToNextTicket();
    void reconnectsAfterBrokerRestart();
    void tenRequestsPrintInOrder();

private:
    void prepareSettings(quint16 port, const QString &user = QString(),
                         const QString &password = QString());
    void startAgent();
    void waitUntilSubscribed(int times = 1, int timeoutMs = ConnectTimeoutMs);
    void publish(const QString &topic, const QByteArray &payload);
    QList<Ticket> printedTickets(int count);
    QString firstOutOfOrder(const QStringList &prefixes, int from) const;

    QString _mosquittoPub;
    QString _mosquittoSub;
    TestSupport::Station _station;
};

void TestAgentE2e::initTestCase()
{
    _mosquittoPub = findProgram(QStringLiteral("mosquitto_pub"));
    _mosquittoSub = findProgram(QStringLiteral("mosquitto_sub"));
    QVERIFY2(!_mosquittoPub.isEmpty() && !_mosquittoSub.isEmpty(), "mosquitto-clients missing");
    // The macro has to be a string literal, because it is pasted into QStringLiteral; it doubles
    // as the failure message, showing the path that was tried.
    QVERIFY2(QFile::exists(QStringLiteral(TICKET_AGENT_BINARY)), TICKET_AGENT_BINARY);
}

void TestAgentE2e::init()
{
    QVERIFY2(_station.setUp(
                 {StationId, {}, {}, TestSupport::Station::Queue::Pdf, QStringLiteral("ta-test")}),
             qPrintable(_station.errorString()));
}

void TestAgentE2e::cleanup()
{
    _station.tearDown();
}

// A complete settings file, so the agent announces no defaults.
void TestAgentE2e::prepareSettings(quint16 port, const QString &user, const QString &password)
{
    // An empty user or password is replaced by "agent" or "none", so callers that do not care
    // about credentials still get a file with both filled in.
    _station.agent().setCompleteSettings(port, user.isEmpty() ? QStringLiteral("agent") : user,
                                         password.isEmpty() ? QStringLiteral("none") : password,
                                         StationId);
}

void TestAgentE2e::startAgent()
{
    QVERIFY(_station.agent().start());
}

// times is the total in the agent's log, not the number of further subscriptions: after a
// reconnect the caller asks for 2.
void TestAgentE2e::waitUntilSubscribed(int times, int timeoutMs)
{
    // Both spaces before the topic belong to the agent's line.
    const QString line = QStringLiteral("mqtt subscribed  \"%1\"").arg(RequestTopic);
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(line), times, timeoutMs);
}

void TestAgentE2e::publish(const QString &topic, const QByteArray &payload)
{
    QString error;
    QVERIFY2(_station.broker().publish(topic, payload, &error), qPrintable(error));
}

// The queue's first count tickets, in job order; fewer when they do not come.
QList<Ticket> TestAgentE2e::printedTickets(int count)
{
    QList<Ticket> tickets;
    // count is the total for the queue, so a later call returns the earlier tickets again with the
    // new one last. PDFs and jobs are paired by position, which requires both lists to be in job
    // order; the loop stops at the shorter one.
    const QStringList pdfs = _station.pdfQueue().waitForPdfs(count, PdfTimeoutMs);
    const QList<int> jobs = _station.pdfQueue().jobIds();
    for (int i = 0; i < pdfs.size() && i < jobs.size(); ++i)
        tickets.append({pdfs.at(i), pdfText(_station.pdfQueue().jobDocument(jobs.at(i))),
                        pdfPageSizePoints(pdfs.at(i))});
    // A shortfall is only reported here. The caller's check of the size fails the test, and this
    // output then shows what did arrive.
    if (tickets.size() != count)
        qInfo() << "expected" << count << "tickets, got" << pdfs
                << _station.pdfQueue().errorString();
    return tickets;
}

// The first of prefixes that no log entry after the previous one's (from
// entry `from` on) starts with; empty when they all come, in this order.
QString TestAgentE2e::firstOutOfOrder(const QStringList &prefixes, int from) const
{
    // One before `from`, so that the first search begins at `from` itself. Each hit moves the next
    // search past it: after hits at 3 and 7 the searches begin at 4 and 8. Other entries may lie
    // in between, but one entry cannot serve two prefixes.
    int at = from - 1;
    for (const QString &prefix : prefixes) {
        at = _station.agent().indexOf(prefix, at + 1);
        if (at < 0)
            return prefix;
    }
    return QString();
}

void TestAgentE2e::firstStartLogsDefaultsThenConnects()
{
    QVERIFY(_station.broker().start());
    // Only the broker is given; everything else is the agent's to fill in.
    _station.agent().setSetting(QStringLiteral("mqtt/host"), QStringLiteral("127.0.0.1"));
    _station.agent().setSetting(QStringLiteral("mqtt/port"), _station.broker().port());
    startAgent();

    // The serial number in the topic is not known yet, so only the start of the line is awaited.
    QTRY_VERIFY_WITH_TIMEOUT(_station.agent().indexOf(QStringLiteral("mqtt subscribed  ")) >= 0,
                             ConnectTimeoutMs);

    // The agent chose this id itself on its first start; the topic it subscribes to, last in the
    // list below, must contain the same one.
    const QString serial
        = _station.agent().setting(QStringLiteral("general/serialNumber")).toString();
    QVERIFY2(QRegularExpression(QStringLiteral("^print_[0-9a-f]{16}$")).match(serial).hasMatch(),
             qPrintable(serial));
    // These are compared as prefixes, so the values after "set mqtt username" and the like are
    // left open here; some are checked in the settings further down.
    const QStringList expectedOrder{
        QStringLiteral("\"%1\"").arg(_station.agent().settingsPath()),
        QStringLiteral("set mqtt username"),
        QStringLiteral("set mqtt password"),
        QStringLiteral("set mqtt subDadaTopic"),
        QStringLiteral("set mqtt aliveTopic"),
        QStringLiteral("set serialNumber"),
        QStringLiteral("set templatePath"),
        QStringLiteral("application started, ver. 1.11"),
        QStringLiteral("mqtt Connected "),
        QStringLiteral("mqtt subscribed  \"velmira/test/print/sub/%1/model\"").arg(serial),
    };
    const QString missing = firstOutOfOrder(expectedOrder, 0);
    QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("missing or out of order: ") + missing));
    QCOMPARE(_station.agent().count(QStringLiteral("application started, ver. 1.11"),
                                    QStringLiteral("STD")),
             1);
    // Given in the prepared file, so not announced.
    QCOMPARE(_station.agent().count(QStringLiteral("set mqtt host")), 0);
    QCOMPARE(_station.agent().count(QStringLiteral("set mqtt port")), 0);

    // The defaults must have been stored in the settings as well as announced in the log.
    QCOMPARE(_station.agent().setting(QStringLiteral("mqtt/username")).toString(),
             QStringLiteral("broadcaster"));
    QCOMPARE(_station.agent().setting(QStringLiteral("mqtt/subDadaTopic")).toString(),
             QStringLiteral("velmira/test/print/sub/"));
    QCOMPARE(_station.agent().setting(QStringLiteral("paper/Width")).toInt(), 80);
}

void TestAgentE2e::heartbeatRightAfterConnecting()
{
    QVERIFY(_station.broker().start());
    prepareSettings(_station.broker().port());

    // Subscribed before the agent starts, so the very first heartbeat is seen.
    QProcess sub;
    // A broker delivers with the lower of the publisher's and the subscriber's QoS. Subscribing
    // with 2 therefore leaves the heartbeat's own QoS visible. The format prints the retain flag,
    // QoS, topic and payload, separated by blanks.
    sub.start(_mosquittoSub,
              {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
               QString::number(_station.broker().port()), QStringLiteral("-i"),
               QStringLiteral("e2e-heartbeat-watch"), QStringLiteral("-q"), QStringLiteral("2"),
               QStringLiteral("-t"), QStringLiteral("velmira/test/print/alive/#"),
               QStringLiteral("-F"), QStringLiteral("%r %q %t %p")});
    QVERIFY(sub.waitForStarted());
    // waitForStarted() only shows that the process runs; the broker's log shows that the
    // subscription has arrived. The heartbeat is not retained, so one sent before that would be
    // lost to this client.
    QTRY_VERIFY_WITH_TIMEOUT(_station.broker().logText().contains(
                                 QStringLiteral("Received SUBSCRIBE from e2e-heartbeat-watch")),
                             ConnectTimeoutMs);

    startAgent();
    QTRY_VERIFY_WITH_TIMEOUT(_station.agent().count(QStringLiteral("mqtt Connected ")) == 1,
                             ConnectTimeoutMs);
    const QDateTime connectedAt
        = _station.agent()
              .log()
              .at(_station.agent().indexOf(QStringLiteral("mqtt Connected ")))
              .time;

    // Well inside the 90 s period: this is the heartbeat sent on connecting.
    QByteArray line;
    // Waits for a whole line, so that readLine() cannot return half a message.
    QTRY_VERIFY_WITH_TIMEOUT(sub.canReadLine(), 10000);
    line = sub.readLine().trimmed();
    stopProcess(sub, 10000);

    // Retain 0, QoS 0, a topic without blanks, then a payload such as "09:05:07, 03.02.25", which
    // is 18 characters long.
    const QRegularExpression delivery(
        QStringLiteral("^0 0 (\\S+) (\\d\\d:\\d\\d:\\d\\d, \\d\\d\\.\\d\\d\\.\\d\\d)$"));
    const QRegularExpressionMatch m = delivery.match(QString::fromUtf8(line));
    QVERIFY2(m.hasMatch(), line.constData());
    QCOMPARE(m.captured(1), AliveTopic);
    // Qt reads a two-digit year as one of the 1900s: 25 becomes 1925, and the added 100 years make
    // it 2025.
    const QDateTime sentAt
        = QDateTime::fromString(m.captured(2), QStringLiteral("hh:mm:ss, dd.MM.yy")).addYears(100);
    // The payload has whole seconds only, and the heartbeat and the log entry are not written at
    // the same instant, hence the tolerance.
    QVERIFY2(qAbs(sentAt.secsTo(connectedAt)) <= 2, qPrintable(m.captured(2)));

    // What the agent itself sent: QoS 0, not retained, not a duplicate, 18 bytes.
    const QRegularExpression sent(
        QStringLiteral(
            "Received PUBLISH from \\S+ \\(d0, q0, r0, m0, '%1', \\.\\.\\. \\(18 bytes\\)\\)")
            .arg(QRegularExpression::escape(AliveTopic)));
    QVERIFY2(sent.match(_station.broker().logText()).hasMatch(),
             qPrintable(_station.broker().logText().right(2000)));
}

// Runs the agent twice against one fake broker and checks the raw bytes. The packets are cleared
// before each run, so index 0 is the CONNECT, 1 the SUBSCRIBE and 2 the heartbeat. The second run
// is there to show that the random part of the client id changes.
void TestAgentE2e::connectAndSubscribeCarryTheSettings()
{
    FakeBroker fake;
    QVERIFY(fake.listen());
    prepareSettings(fake.port(), QStringLiteral("station-user"), QStringLiteral("pässword"));

    QStringList clientIds;
    for (int run = 0; run < 2; ++run) {
        fake.clearReceived();
        // Compared after the start, so that the first packet is known to come from a connection
        // made in this run.
        const int connections = fake.connectionCount();
        startAgent();
        QTRY_COMPARE_WITH_TIMEOUT(fake.packets().size() >= 1, true, ConnectTimeoutMs);
        QVERIFY(fake.connectionCount() > connections);

        const ConnectFields connect = parseConnect(fake.packets().at(0));
        QVERIFY(connect.valid);
        QCOMPARE(connect.protocol, QStringLiteral("MQTT"));
        // Level 4 together with the name "MQTT" is protocol version 3.1.1.
        QCOMPARE(connect.level, quint8(4));
        QCOMPARE(connect.keepAlive, quint16(60));
        QCOMPARE(connect.username, QStringLiteral("station-user"));
        // The ä takes two bytes in UTF-8, nine in all for eight characters, so a password sent as
        // Latin-1 would not match.
        QCOMPARE(connect.password, QStringLiteral("pässword").toUtf8());
        // The station first, then a random part; 23 characters at most.
        QVERIFY2(QRegularExpression(QStringLiteral("^printx0123[0-9a-zA-Z]{6}$"))
                     .match(connect.clientId)
                     .hasMatch(),
                 qPrintable(connect.clientId));
        clientIds << connect.clientId;

        // CONNACK: two bytes follow, no session present and return code 0, accepted.
        fake.send(FakeBroker::fromHex("20 02 00 00"));
        // SUBSCRIBE, then the heartbeat at once, without waiting for SUBACK.
        QTRY_COMPARE_WITH_TIMEOUT(fake.packets().size() >= 3, true, ConnectTimeoutMs);
        const QByteArray subscribe = fake.packets().at(1);
        // Type 8 in the upper half, SUBSCRIBE, and in the lower half the bits 0010 that the
        // protocol prescribes for it.
        QCOMPARE(quint8(subscribe.at(0)), quint8(0x82));
        const QByteArray topic = RequestTopic.toUtf8();
        // The packet must end with the topic filter: its length in two bytes, high byte first, the
        // text, and 0 for the requested QoS. For a topic of 39 characters the length is 00 27.
        QVERIFY(subscribe.endsWith(QByteArray(1, char(topic.size() >> 8))
                                   + char(topic.size() & 0xFF) + topic + char(0)));
        const QByteArray heartbeat = fake.packets().at(2);
        QCOMPARE(quint8(heartbeat.at(0)), quint8(0x30)); // QoS 0, no retain, no dup
        QVERIFY(heartbeat.contains(AliveTopic.toUtf8()));

        // SUBACK has to repeat the packet identifier of the SUBSCRIBE. That sits in bytes 2 and 3
        // as long as the remaining length fits in one byte, that is, below 128. The last byte
        // grants QoS 0.
        fake.send(QByteArray::fromHex("9003") + subscribe.mid(2, 2) + char(0));
        // The agent's log continues across both runs, so the total is 1 and then 2.
        waitUntilSubscribed(run + 1);
        _station.agent().stop();
        // A stopped agent says goodbye: DISCONNECT is its last packet.
        QTRY_VERIFY_WITH_TIMEOUT(fake.packets().last() == FakeBroker::fromHex("e0 00"),
                                 ConnectTimeoutMs);
    }
    // A broker drops a client when another connects with the same id, so each start needs an id of
    // its own.
    QVERIFY2(clientIds.at(0) != clientIds.at(1), qPrintable(clientIds.join(QLatin1Char(' '))));
}

void TestAgentE2e::requestPrintsTicket()
{
    // Other credentials than the ones prepareSettings() fills in, so the agent has to take them
    // from its settings to get through.
    _station.broker().setCredentials(QStringLiteral("counter"), QStringLiteral("S3cret-pass"));
    QVERIFY(_station.broker().start());
    prepareSettings(_station.broker().port(), QStringLiteral("counter"),
                    QStringLiteral("S3cret-pass"));
    startAgent();
    waitUntilSubscribed();

    // The number of entries so far is the index of the next one, so searches from here see only
    // what the request caused.
    const int received = _station.agent().log().size();
    publish(RequestTopic, ticketRequest(QStringLiteral("Cashier"), 17));
    const QList<Ticket> tickets = printedTickets(1);
    QCOMPARE(tickets.size(), 1);
    const QString text = tickets.at(0).text;
    QVERIFY2(text.contains(QStringLiteral("Cashier")), qPrintable(text));
    // The number has to stand alone: 17 inside 117 or 170 does not match.
    QVERIFY2(QRegularExpression(QStringLiteral("(^|\\s)17(\\s|$)")).match(text).hasMatch(),
             qPrintable(text));
    QVERIFY(sameLength(tickets.at(0).paper.width(), 80 * MmToPoints));
    QVERIFY(sameLength(tickets.at(0).paper.height(), 130 * MmToPoints));

    // The PDF may be there before the agent has written its closing line, so that line is awaited
    // before the order is checked.
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().indexOf(QStringLiteral("pafe printed: "), received)
                                  >= 0,
                              true, PdfTimeoutMs);
    // These must match the agent's log letter for letter, "pafe" included.
    const QStringList expectedOrder{
        QStringLiteral("Received"),
        QStringLiteral("topic \"%1\"").arg(RequestTopic),
        QStringLiteral("\"%1\"").arg(_station.agent().settingsPath()),
        QStringLiteral("setPage()"),
        QStringLiteral("jsonObject "),
        QStringLiteral("serviceName \"Cashier\""),
        QStringLiteral("clientId \"17\""),
        QStringLiteral("set default template file :/index.html"),
        QStringLiteral("pafe printed: "),
    };
    const QString missing = firstOutOfOrder(expectedOrder, received);
    QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("missing or out of order: ") + missing));
}

// Each row differs from the request topic in one detail, so a comparison that ignored case or a
// trailing slash would print a ticket and fail the test.
void TestAgentE2e::otherTopicPrintsNothing_data()
{
    QTest::addColumn<QString>("topic");
    QTest::newRow("letter case of the station differs")
        << QStringLiteral("velmira/test/print/sub/PRINT_0123/model");
    QTest::newRow("letter case of model differs")
        << QStringLiteral("velmira/test/print/sub/print_0123/Model");
    QTest::newRow("trailing slash") << RequestTopic + QLatin1Char('/');
}

// A broker only delivers what was subscribed, so a scripted one hands the
// agent the message a real broker never would.
void TestAgentE2e::otherTopicPrintsNothing()
{
    QFETCH(QString, topic);
    FakeBroker fake;
    QVERIFY(fake.listen());
    fake.answerHandshake();
    prepareSettings(fake.port());
    startAgent();
    waitUntilSubscribed();

    fake.send(FakeBroker::publishPacket(topic, ticketRequest(QStringLiteral("Wrong"), 1)));
    QTRY_COMPARE_WITH_TIMEOUT(
        _station.agent().count(QStringLiteral("topic not correct"), QStringLiteral("ERR")), 1,
        ConnectTimeoutMs);
    // The settings were reloaded before the topic was looked at.
    const int topicLine = _station.agent().indexOf(QStringLiteral("topic \"%1\"").arg(topic));
    // Searched from the topic line on, because the agent writes the same path at its start as
    // well.
    const int settingsLine = _station.agent().indexOf(
        QStringLiteral("\"%1\"").arg(_station.agent().settingsPath()), topicLine);
    QVERIFY(topicLine >= 0);
    QVERIFY(settingsLine > topicLine);
    QVERIFY(settingsLine < _station.agent().indexOf(QStringLiteral("topic not correct")));
    QCOMPARE(_station.agent().indexOf(QStringLiteral("setPage()")), -1);

    // Requests are handled in order: once this one is printed, the other
    // would have been too.
    fake.send(FakeBroker::publishPacket(RequestTopic, ticketRequest(QStringLiteral("Right"), 2)));
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(QStringLiteral("serviceName \"Right\"")), 1,
                              ConnectTimeoutMs);
    const QList<Ticket> tickets = printedTickets(1);
    QCOMPARE(tickets.size(), 1);
    QVERIFY(tickets.at(0).text.contains(QStringLiteral("Right")));
    // The rejected request would have left a second job in the queue.
    QCOMPARE(_station.pdfQueue().jobIds().size(), 1);
    QCOMPARE(_station.agent().count(QStringLiteral("serviceName \"Wrong\"")), 0);
}

// The agent keeps running throughout: each edit is made between two requests and has to show in
// the next ticket, while the edits before it stay in force.
void TestAgentE2e::editedSettingsApplyToNextTicket()
{
    QVERIFY(_station.broker().start());
    prepareSettings(_station.broker().port());
    startAgent();
    waitUntilSubscribed();

    publish(RequestTopic, ticketRequest(QStringLiteral("Before"), 1));
    QList<Ticket> tickets = printedTickets(1);
    QCOMPARE(tickets.size(), 1);
    QVERIFY(tickets.at(0).text.contains(QStringLiteral("Before")));
    QVERIFY(sameLength(tickets.at(0).paper.width(), 80 * MmToPoints));

    QFile custom(_station.agent().filePath(QStringLiteral("custom.html")));
    QVERIFY(custom.open(QIODevice::WriteOnly));
    // The agent replaces both placeholders with values of the request, so service "Template" with
    // number 2 must read "Edited template: Template number 2".
    custom.write("<html><body><p>Edited template: _SERVICE_ number _NUMBER_</p></body></html>\n");
    // Closed before the settings name the file, so that the agent cannot find it with text still
    // in the write buffer.
    custom.close();
    _station.agent().setSetting(QStringLiteral("paper/templatePath"),
                                QStringLiteral("./custom.html"));
    publish(RequestTopic, ticketRequest(QStringLiteral("Template"), 2));
    tickets = printedTickets(2);
    QCOMPARE(tickets.size(), 2);
    // The sentence may wrap on the narrow paper; simplified() turns line breaks and runs of blanks
    // into single spaces.
    QString text = tickets.at(1).text.simplified();
    QVERIFY2(text.contains(QStringLiteral("Edited template: Template number 2")), qPrintable(text));
    QVERIFY(sameLength(tickets.at(1).paper.width(), 80 * MmToPoints));

    _station.agent().setSetting(QStringLiteral("paper/Width"), 100);
    publish(RequestTopic, ticketRequest(QStringLiteral("Width"), 3));
    tickets = printedTickets(3);
    QCOMPARE(tickets.size(), 3);
    text = tickets.at(2).text.simplified();
    QVERIFY2(text.contains(QStringLiteral("Edited template: Width number 3")), qPrintable(text));
    QVERIFY2(sameLength(tickets.at(2).paper.width(), 100 * MmToPoints),
             qPrintable(QString::number(tickets.at(2).paper.width())));
}

void TestAgentE2e::reconnectsAfterBrokerRestart()
{
    QVERIFY(_station.broker().start());
    prepareSettings(_station.broker().port());
    startAgent();
    waitUntilSubscribed();

    _station.broker().kill();
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(QStringLiteral("mqtt Disconnected ")), 1,
                              ConnectTimeoutMs);
    QVERIFY(_station.broker().restart());

    // The second subscription in the same log. The limit covers the longest delay of 30 s and
    // leaves 15 s for connecting.
    waitUntilSubscribed(2, ReconnectTimeoutMs);
    QCOMPARE(_station.agent().count(QStringLiteral("mqtt Connected ")), 2);
    // Copied once the agent is back, so the entries looked up below are already in it.
    const QList<LogEntry> log = _station.agent().log();
    const QDateTime lostAt
        = log.at(_station.agent().indexOf(QStringLiteral("mqtt Disconnected "))).time;
    const int firstConnected = _station.agent().indexOf(QStringLiteral("mqtt Connected "));
    const QDateTime backAt
        = log.at(_station.agent().indexOf(QStringLiteral("mqtt Connected "), firstConnected + 1))
              .time;
    // The first attempt after a lost connection comes 1 s to 30 s after the
    // loss, at the time the line about the loss announced.
    const qint64 gapMs = lostAt.msecsTo(backAt);
    // A little slack below the shortest delay of 1 s; an attempt made at once, without a delay,
    // would still fail.
    QVERIFY2(gapMs >= 900 && gapMs <= ReconnectTimeoutMs, qPrintable(QString::number(gapMs)));
    // port() is read after the restart, so the line matches only if the broker came back on the
    // port the agent had lost.
    const QString lostLine = QStringLiteral("mqtt connection to 127.0.0.1 port %1 lost: ")
                                 .arg(_station.broker().port());
    const int lost = _station.agent().indexOf(lostLine);
    QVERIFY2(lost >= 0, qPrintable(_station.agent().logText()));
    // Everything after the separator, which is just the time. Without the separator the result is
    // empty and the check of next fails.
    const QString announced = log.at(lost).text.section(QStringLiteral("next attempt at "), 1);
    const QTime next = QTime::fromString(announced, QStringLiteral("hh:mm:ss"));
    QVERIFY2(next.isValid(), qPrintable(log.at(lost).text));
    // Searching from the line about the loss skips the connection attempt made at the start.
    const int attempt = _station.agent().indexOf(QStringLiteral("mqtt connecting to "), lost);
    QVERIFY(attempt >= 0);
    const int off = next.secsTo(log.at(attempt).time.time());
    // Only times of day are compared, so midnight may lie between them: announced for 23:59:59 and
    // made at 00:00:00 gives -86399 s, and adding a day turns that into 1.
    QVERIFY2(qAbs(off < -12 * 3600 ? off + 24 * 3600 : off) <= 1,
             qPrintable(log.at(lost).text + QLatin1String(" / ") + log.at(attempt).text));

    // A printed ticket shows that the renewed subscription really delivers.
    publish(RequestTopic, ticketRequest(QStringLiteral("After restart"), 5));
    const QList<Ticket> tickets = printedTickets(1);
    QCOMPARE(tickets.size(), 1);
    QVERIFY(tickets.at(0).text.contains(QStringLiteral("After restart")));
}

void TestAgentE2e::tenRequestsPrintInOrder()
{
    QVERIFY(_station.broker().start());
    prepareSettings(_station.broker().port());
    startAgent();
    waitUntilSubscribed();

    // One connection, one message per line: back to back.
    QByteArray lines;
    for (int i = 1; i <= 10; ++i)
        lines += ticketRequest(QStringLiteral("Queue"), 100 + i) + '\n';
    QProcess pub;
    // With -l each line of the input becomes a message of its own, so a request must not contain a
    // line break.
    pub.start(_mosquittoPub,
              {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
               QString::number(_station.broker().port()), QStringLiteral("-t"), RequestTopic,
               QStringLiteral("-l")});
    QVERIFY(pub.waitForStarted());
    pub.write(lines);
    // mosquitto_pub reads until its input ends; left open, it would run on and the wait below
    // would time out.
    pub.closeWriteChannel();
    QVERIFY(pub.waitForFinished(10000));
    QCOMPARE(pub.exitCode(), 0);

    const QList<Ticket> tickets = printedTickets(10);
    QCOMPARE(tickets.size(), 10);
    for (int i = 0; i < 10; ++i) {
        // tickets.at(0) must show 101 and tickets.at(9) 110.
        const QRegularExpression number(QStringLiteral("(^|\\s)%1(\\s|$)").arg(101 + i));
        QVERIFY2(number.match(tickets.at(i).text).hasMatch(), qPrintable(tickets.at(i).text));
    }
    // Alternates between a request's clientId line and its closing line, each searched for after
    // the previous hit. A request begun before the one ahead of it was printed would not be found.
    int at = -1;
    for (int i = 1; i <= 10; ++i) {
        const int next
            = _station.agent().indexOf(QStringLiteral("clientId \"%1\"").arg(100 + i), at + 1);
        // A line that is missing gives -1 and fails here too, since at is never below -1.
        QVERIFY(next > at);
        at = _station.agent().indexOf(QStringLiteral("pafe printed: "), next);
        QVERIFY(at > next);
    }
}

QTEST_GUILESS_MAIN(TestAgentE2e)

#include "tst_agent_e2e.moc"
