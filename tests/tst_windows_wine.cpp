// The deployed ticket-agent.exe under Wine, end to end: a Wine prefix and a
// working directory of its own, a real mosquitto, and printing through
// Windows' print path, which Wine hands to a CUPS queue of the test. Before
// that, the station's files in the deployed folder.

#include "tests/harness/agentprocess.h"
#include "tests/harness/cupsqueue.h"
#include "tests/harness/defaultsettings.h"
#include "tests/harness/mosquittobroker.h"
#include "tests/harness/support.h"
#include "tests/harness/wineprefix.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopedPointer>
#include <QtTest>

using namespace TestSupport;

namespace {

// Wine starts a program in seconds, but a loaded machine makes it many.
constexpr int StartTimeoutMs = 60000;
constexpr int ConnectTimeoutMs = 60000;
constexpr int PdfTimeoutMs = 60000;

const qreal MmToPoints = 72.0 / 25.4;
const QSizeF TicketPaper(80 * MmToPoints, 130 * MmToPoints);

bool sameLength(qreal points, qreal expected)
{
    return qAbs(points - expected) < 2.0;
}

QString deployed(const QString &relativePath)
{
    return QDir(QStringLiteral(TICKET_AGENT_WINDOWS_DEPLOY_DIR)).filePath(relativePath);
}

QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The pixel sizes of the images of a PDF, as `pdfimages -list` lists them
// (after two lines of header, width and height in the fourth and fifth
// column). False when pdfimages cannot be run.
bool pdfImageSizes(const QString &pdfPath, QList<QSize> *sizes, QString *listing)
{
    const QString pdfimages = findProgram(QStringLiteral("pdfimages"));
    if (pdfimages.isEmpty())
        return false;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(pdfimages, {QStringLiteral("-list"), pdfPath});
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return false;
    *listing = QString::fromLocal8Bit(process.readAll());
    const QStringList lines = listing->split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (int i = 2; i < lines.size(); ++i) {
        const QStringList columns = lines.at(i).simplified().split(QLatin1Char(' '));
        sizes->append(QSize(columns.value(3).toInt(), columns.value(4).toInt()));
    }
    return true;
}

} // namespace

class TestWindowsWine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void folderHoldsTheStationFiles_data();
    void folderHoldsTheStationFiles();
    // In this order: each goes on from where the one before left the agent.
    void firstStartWritesSettingsAndLog();
    void connectsSubscribesAndSendsHeartbeat();
    void requestIsPrintedOnTheDefaultPrinter();
    void testPrintNamesTheSpoolerJob();

private:
    void startAgent();
    QString dumpOnFailure();

    QScopedPointer<MosquittoBroker> _broker;
    QScopedPointer<CupsPdfQueue> _queue;
    QScopedPointer<WinePrefix> _prefix;
    QScopedPointer<AgentProcess> _agent;
    QString _serial;
};

void TestWindowsWine::initTestCase()
{
    const QString exe = QStringLiteral(TICKET_AGENT_WINDOWS_DEPLOY_DIR "/ticket-agent.exe");
    if (!QFile::exists(exe))
        QSKIP(qPrintable(
            QStringLiteral("SKIP: no deployed Windows build at %1 (scripts/windows makes it)")
                .arg(exe)));
    if (WinePrefix::findWine().isEmpty())
        QSKIP("SKIP: wine64 not installed (scripts/setup --windows installs it)");

    _broker.reset(new MosquittoBroker);
    QVERIFY2(_broker->start(), qPrintable(_broker->outputText()));

    // Wine copies a printer's description into the prefix when it first
    // sees the printer, so the queue comes first. It offers the ticket's
    // paper: Wine's PostScript driver gives a job whose paper the printer
    // does not list the first unnamed size of the printer instead.
    _queue.reset(new CupsPdfQueue(QStringLiteral("ta-wine")));
    _queue->addPageSize(QStringLiteral("Ticket80x130mm"), TicketPaper);
    QVERIFY2(_queue->create(), qPrintable(_queue->errorString()));

    _prefix.reset(new WinePrefix);
    QVERIFY2(_prefix->create(), qPrintable(_prefix->errorString()));
    // Wine takes its default printer from CUPS' default for the process,
    // which PRINTER sets, and writes it here at every start; set beforehand,
    // the queue is the default from the first moment on.
    QVERIFY2(_prefix->setDefaultPrinter(_queue->name()), qPrintable(_prefix->errorString()));

    _agent.reset(new AgentProcess(exe));
    QVERIFY(_agent->isValid());
    _agent->setLauncher(_prefix->launcher());
    // Started as on a station: Windows' own platform, no display of Linux.
    QProcessEnvironment env = _prefix->environment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    _agent->setEnvironment(env);
    _agent->setPrinter(_queue->name());
}

void TestWindowsWine::cleanupTestCase()
{
    if (_agent)
        _agent->stop();
    _agent.reset();
    const QString prefixPath = _prefix ? _prefix->path() : QString();
    _prefix.reset();
    _queue.reset();
    _broker.reset();
    QVERIFY2(prefixPath.isEmpty() || !QFileInfo::exists(prefixPath), qPrintable(prefixPath));
}

void TestWindowsWine::startAgent()
{
    QVERIFY(_agent->start());
}

// What the agent said and logged, for a failure's message.
QString TestWindowsWine::dumpOnFailure()
{
    return QStringLiteral("output:\n%1\nlog:\n%2")
        .arg(_agent->output().right(4000), _agent->logText().right(4000));
}

void TestWindowsWine::folderHoldsTheStationFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("source"); // empty: a program file, only present
    QTest::addColumn<bool>("windowsLineEnds");
    QTest::newRow("sample logo") << "data/icon.svg"
                                 << "packaging/sample-logo.svg" << false;
    QTest::newRow("template") << "index.html"
                              << "resources/index.html" << false;
    QTest::newRow("example settings") << "settings.conf.example"
                                      << "packaging/settings.conf.example" << true;
    QTest::newRow("station README") << "README.txt"
                                    << "packaging/windows/README.txt" << true;
    // The logo is drawn by Qt's SVG image plugin, which needs Qt SVG.
    QTest::newRow("SVG image plugin") << "imageformats/qsvg.dll" << QString() << false;
    QTest::newRow("Qt SVG") << "Qt5Svg.dll" << QString() << false;
}

void TestWindowsWine::folderHoldsTheStationFiles()
{
    QFETCH(QString, file);
    QFETCH(QString, source);
    QFETCH(bool, windowsLineEnds);
    const QString path = deployed(file);
    QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
    if (source.isEmpty())
        return;
    QByteArray expected
        = fileContent(QDir(QStringLiteral(TICKET_AGENT_SOURCE_DIR)).filePath(source));
    QVERIFY2(!expected.isEmpty(), qPrintable(source));
    if (windowsLineEnds)
        expected.replace("\r\n", "\n").replace("\n", "\r\n");
    QCOMPARE(fileContent(path), expected);
}

// Nothing in the working directory: every default is written and announced,
// and the log file of the day gets the start-up line, as on Linux.
void TestWindowsWine::firstStartWritesSettingsAndLog()
{
    const QDate before = QDate::currentDate();
    startAgent();
    QTRY_VERIFY2_WITH_TIMEOUT(
        _agent->count(QStringLiteral("application started, ver. 1.11"), QStringLiteral("STD")) == 1,
        qPrintable(dumpOnFailure()), StartTimeoutMs);
    _agent->stop();

    // The agent reports its path as Windows sees it: / is drive Z: in Wine.
    const QString settingsPath = QStringLiteral("Z:") + _agent->settingsPath();
    QStringList expected{QLatin1Char('"') + settingsPath + QLatin1Char('"')};
    expected += firstStartAnnouncements();
    // The first attempt is announced before the start-up line. What it meets
    // at the default address (a refusal, or a broker of this machine), and
    // when that is logged (under Wine a refusal comes at once), is the
    // machine's affair.
    const QString attempt = QStringLiteral("mqtt connecting to 0.0.0.0 port 1883");
    expected += attempt;
    expected += QStringLiteral("application started, ver. 1.11");
    QStringList logged;
    for (const LogEntry &entry : _agent->log()) {
        if (entry.text.startsWith(QLatin1String("mqtt ")) && entry.text != attempt)
            continue;
        logged += entry.text;
    }
    QVERIFY2(
        logged == expected,
        qPrintable(QStringLiteral("logged:\n%1\nexpected:\n%2")
                       .arg(logged.join(QLatin1Char('\n')), expected.join(QLatin1Char('\n')))));

    QStringList logFiles;
    for (const QDate &date : {before, QDate::currentDate()})
        logFiles += QStringLiteral("log-%1.log").arg(date.toString(QStringLiteral("dd.MM.yy")));
    const QStringList present
        = QDir(_agent->filePath(QStringLiteral("log"))).entryList(QDir::Files);
    QCOMPARE(present.size(), 1);
    QVERIFY2(logFiles.contains(present.first()), qPrintable(present.first()));

    const QVariantMap content = settingsFileContent(_agent->settingsPath());
    _serial = content.value(QStringLiteral("general/serialNumber")).toString();
    QVERIFY2(QRegularExpression(QStringLiteral("^print_[0-9a-f]{16}$")).match(_serial).hasMatch(),
             qPrintable(_serial));
    const QString difference = firstStartSettingsDifference(
        content, _serial, QStringLiteral(TICKET_AGENT_DEFAULT_PASSWORD));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

// Pointed at the test's broker, the second start connects, subscribes to
// its station's topic and publishes its first heartbeat at once.
void TestWindowsWine::connectsSubscribesAndSendsHeartbeat()
{
    QVERIFY(!_serial.isEmpty());
    _agent->setSetting(QStringLiteral("mqtt/host"), QStringLiteral("127.0.0.1"));
    _agent->setSetting(QStringLiteral("mqtt/port"), _broker->port());
    startAgent();

    const QString requestTopic = QStringLiteral("velmira/test/print/sub/%1/model").arg(_serial);
    QTRY_VERIFY2_WITH_TIMEOUT(
        _agent->count(QStringLiteral("mqtt subscribed  \"%1\"").arg(requestTopic)) == 1,
        qPrintable(dumpOnFailure()), ConnectTimeoutMs);

    // What the broker saw: the subscription and an 18-byte QoS 0 heartbeat.
    const QString aliveTopic = QStringLiteral("velmira/test/print/alive/%1").arg(_serial);
    const QRegularExpression subscribed(
        QStringLiteral("\\s%1 \\(QoS 0\\)").arg(QRegularExpression::escape(requestTopic)));
    const QRegularExpression heartbeat(
        QStringLiteral(
            "Received PUBLISH from \\S+ \\(d0, q0, r0, m0, '%1', \\.\\.\\. \\(18 bytes\\)\\)")
            .arg(QRegularExpression::escape(aliveTopic)));
    QTRY_VERIFY2_WITH_TIMEOUT(subscribed.match(_broker->logText()).hasMatch()
                                  && heartbeat.match(_broker->logText()).hasMatch(),
                              qPrintable(_broker->logText().right(3000)), ConnectTimeoutMs);
}

// A request comes out of the test's queue, which Wine presents as the
// Windows default printer, on the ticket's paper.
void TestWindowsWine::requestIsPrintedOnTheDefaultPrinter()
{
    QVERIFY(_agent->isRunning());
    // Never print while another queue is the default: it is someone else's.
    QCOMPARE(_prefix->defaultPrinter(), _queue->name());

    // The station's logo, from the folder as its README says (in place of
    // the one the harness puts in every agent's directory).
    const QString logo = _agent->filePath(QStringLiteral("data/icon.svg"));
    QVERIFY(QDir().mkpath(QFileInfo(logo).path()));
    QFile::remove(logo);
    QVERIFY(QFile::copy(deployed(QStringLiteral("data/icon.svg")), logo));

    const QString requestTopic = QStringLiteral("velmira/test/print/sub/%1/model").arg(_serial);
    const int before = _agent->log().size();
    QString error;
    QVERIFY2(_broker->publish(requestTopic, ticketRequest(QStringLiteral("Cashier"), 17), &error),
             qPrintable(error));

    const QStringList pdfs = _queue->waitForPdfs(1, PdfTimeoutMs);
    QVERIFY2(pdfs.size() == 1, qPrintable(dumpOnFailure()));
    const QSizeF paper = pdfPageSizePoints(pdfs.first());
    QVERIFY2(
        sameLength(paper.width(), TicketPaper.width())
            && sameLength(paper.height(), TicketPaper.height()),
        qPrintable(QStringLiteral("page of %1 x %2 pt").arg(paper.width()).arg(paper.height())));
    // Wine's driver embeds the fonts as TrueType, so the PDF's text reads back.
    const QString text = pdfText(pdfs.first());
    QVERIFY2(text.contains(QStringLiteral("Cashier")), qPrintable(text));
    QVERIFY2(QRegularExpression(QStringLiteral("(^|\\s)17(\\s|$)")).match(text).hasMatch(),
             qPrintable(text));

    QTRY_VERIFY2_WITH_TIMEOUT(
        _agent->indexOf(QStringLiteral("pafe printed:  QSizeF(227, 369) px"), before) >= 0,
        qPrintable(dumpOnFailure()), PdfTimeoutMs);

    // The logo is on the ticket: the SVG drawn as an image of the size the
    // template gives it, not the small placeholder Qt draws for an image it
    // cannot read; and no word of an image that could not be shown.
    QString listing;
    QList<QSize> images;
    QVERIFY2(pdfImageSizes(pdfs.first(), &images, &listing),
             "pdfimages -list failed (package poppler-utils)");
    QVERIFY2(images.contains(QSize(189, 37)), qPrintable(listing));
    QCOMPARE(_agent->indexOf(QStringLiteral("ticket image "), before), -1);
}

// test-print through Windows' print path: the job the spooler lists for the
// ticket (by its document name), or plainly that the spooler took it.
void TestWindowsWine::testPrintNamesTheSpoolerJob()
{
    QProcess tool;
    QProcessEnvironment env = _prefix->environment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("PRINTER"), _queue->name());
    tool.setProcessEnvironment(env);
    tool.setWorkingDirectory(_agent->workingDirectory());
    QStringList command = _prefix->launcher();
    command << deployed(QStringLiteral("ticket-preview.exe")) << QStringLiteral("test-print");
    tool.start(command.takeFirst(), command);
    QVERIFY(tool.waitForFinished(PdfTimeoutMs));
    const QString out = QString::fromUtf8(tool.readAllStandardOutput());
    const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QString verdict = lines.isEmpty() ? QString() : lines.constLast().trimmed();
    const QString spooled = QStringLiteral("test-print: OK: the ticket was handed to the spooler "
                                           "of %1, which lists no job for it any more: look at "
                                           "the printer")
                                .arg(_queue->name());
    const QString listed = QStringLiteral("test-print: OK: job %1-").arg(_queue->name());
    QVERIFY2(tool.exitCode() == 0 && (verdict == spooled || verdict.startsWith(listed)),
             qPrintable(out + QString::fromUtf8(tool.readAllStandardError())));
    QCOMPARE(_queue->waitForPdfs(2, PdfTimeoutMs).size(), 2);
    qInfo("%s", qPrintable(verdict));
}

QTEST_GUILESS_MAIN(TestWindowsWine)
#include "tst_windows_wine.moc"
