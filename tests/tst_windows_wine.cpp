// The deployed ticket-agent.exe under Wine, end to end: a Wine prefix and a
// working directory of its own, a real mosquitto, and printing through
// Windows' print path, which Wine hands to a CUPS queue of the test. Before
// that, the station's files in the deployed folder and its zip; after it,
// the setup program: installed silently, the installed tool and the agent
// started as its start-up entry starts it, uninstalled silently.

#include "resources/ticketfont.h"
#include "settings/settings.h"
#include "tests/harness/agentprocess.h"
#include "tests/harness/cupsqueue.h"
#include "tests/harness/defaultpaper.h"
#include "tests/harness/defaultsettings.h"
#include "tests/harness/mosquittobroker.h"
#include "tests/harness/support.h"
#include "tests/harness/wineprefix.h"
#include "ticket/ticketjob.h"
#include "ticket/ticketoutcome.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopedPointer>
#include <QSettings>
#include <QtEndian>
#include <QtTest>

using namespace TestSupport;

namespace {

// Wine starts a program in seconds, but a loaded machine makes it many.
constexpr int StartTimeoutMs = 60000;
constexpr int ConnectTimeoutMs = 60000;
constexpr int PdfTimeoutMs = 60000;

const qreal MmToPoints = 72.0 / 25.4;
const QSizeF TicketPaperPoints(80 * MmToPoints, 130 * MmToPoints);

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

// The programs and the station's working directory as the setup program
// makes them, and its entry among the installed programs (Apps and Features).
const QString UninstallKey
    = QStringLiteral("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ticket-agent");
const QString StationDirectory = QStringLiteral("C:\\ticket-station");

// What a shell link (.lnk) starts: the program, in which directory, with
// which arguments; empty when the file is no shell link. Read as the
// format lays it out: header, item list, link info (the program's local
// path), then the counted strings, in the order of their flags.
struct ShellLink
{
    QString target;
    QString workingDirectory;
    QString arguments;
};

ShellLink readShellLink(const QByteArray &bytes)
{
    ShellLink link;
    const auto u16 = [&](int at) {
        return at + 2 <= bytes.size() ? qFromLittleEndian<quint16>(bytes.constData() + at) : 0;
    };
    const auto u32 = [&](int at) {
        return at + 4 <= bytes.size() ? qFromLittleEndian<quint32>(bytes.constData() + at) : 0u;
    };
    constexpr int HeaderSize = 0x4c;
    if (u32(0) != HeaderSize)
        return link;
    const quint32 flags = u32(0x14);
    enum : quint32 {
        HasIdList = 0x1,
        HasLinkInfo = 0x2,
        HasName = 0x4,
        HasRelativePath = 0x8,
        HasWorkingDir = 0x10,
        HasArguments = 0x20,
        IsUnicode = 0x80
    };
    int at = HeaderSize;
    if (flags & HasIdList)
        at += 2 + u16(at);
    if (flags & HasLinkInfo) {
        const int info = at;
        const quint32 localPathOffset = u32(info + 16);
        if (localPathOffset > 0 && info + int(localPathOffset) < bytes.size())
            link.target = QString::fromLocal8Bit(bytes.constData() + info + localPathOffset);
        at += int(u32(info));
    }
    // Counted strings; Wine counts the terminating zero as well.
    const auto next = [&]() {
        const int count = u16(at);
        at += 2;
        const int width = (flags & IsUnicode) ? 2 : 1;
        const QByteArray raw = bytes.mid(at, count * width);
        at += count * width;
        const QString text = width == 2
            ? QString::fromUtf16(reinterpret_cast<const char16_t *>(raw.constData()),
                                 raw.size() / 2)
            : QString::fromLocal8Bit(raw);
        return text.left(text.indexOf(QChar(0)) >= 0 ? text.indexOf(QChar(0)) : text.size());
    };
    if (flags & HasName)
        next();
    if (flags & HasRelativePath)
        next();
    if (flags & HasWorkingDir)
        link.workingDirectory = next();
    if (flags & HasArguments)
        link.arguments = next();
    return link;
}

// The fonts a PDF embeds, as pdffonts names them; empty when it cannot run.
QStringList pdfFontNames(const QString &pdfPath)
{
    const QString pdffonts = findProgram(QStringLiteral("pdffonts"));
    if (pdffonts.isEmpty())
        return {};
    const ProgramRun run = runCommand(pdffonts, {pdfPath}, 60000);
    QStringList names;
    const QStringList lines = run.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (int i = 2; run.exitCode == 0 && i < lines.size(); ++i)
        names += lines.at(i).section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
    return names;
}

// The scale the ticket of request gets on this machine, the built-in
// template on the default paper, laid out as the agent lays it out here.
qreal linuxScale(const QByteArray &request)
{
    Utils settings;
    setDefaultPaper(settings);
    const TicketJob job = composeTicket(request, QString());
    return printTicket(job, settings, TicketPrinter::Pdf).scale;
}

// The scale an agent's log reports for its ticket from entry from on:
// "ticket scaled to 43.0% to fit one page", or 1 when it says none.
qreal loggedScale(const AgentProcess &agent, int from)
{
    const int scaled = agent.indexOf(QStringLiteral("ticket scaled to "), from);
    if (scaled < 0)
        return 1;
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral("ticket scaled to ([0-9.]+)%"))
              .match(agent.log().at(scaled).text);
    return match.hasMatch() ? match.captured(1).toDouble() / 100 : 0;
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

    void zipUnpacksAsTheFolderTheReadmeNames();
    // The setup program, in this order, in the same prefix.
    void setupInstallsSilently();
    void installedToolChecksAndTestPrints();
    void agentStartsFromItsStartupEntry();
    void uninstallRemovesProgramsAndStartKeepsSettings();

private:
    void startAgent();
    QString dumpOnFailure();
    // A Windows program in the prefix, printing to the test's queue.
    ProgramRun runInWine(const QStringList &command, const QString &workingDirectory,
                         int timeoutMs = 120000);
    QString startupFolder();

    QScopedPointer<MosquittoBroker> _broker;
    QScopedPointer<CupsPdfQueue> _queue;
    QScopedPointer<WinePrefix> _prefix;
    QScopedPointer<AgentProcess> _agent;
    QString _serial;
    ShellLink _startupEntry; // the installed agent's start at logon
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
    _queue->addPageSize(QStringLiteral("Ticket80x130mm"), TicketPaperPoints);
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
        sameLength(paper.width(), TicketPaperPoints.width())
            && sameLength(paper.height(), TicketPaperPoints.height()),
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

ProgramRun TestWindowsWine::runInWine(const QStringList &command, const QString &workingDirectory,
                                      int timeoutMs)
{
    QProcessEnvironment env = _prefix->environment();
    // Wine takes the default printer from CUPS' at every start.
    env.insert(QStringLiteral("PRINTER"), _queue->name());
    env.remove(QStringLiteral("LPDEST"));
    const QStringList launcher = _prefix->launcher() + command;
    return runCommand(launcher.first(), launcher.mid(1), timeoutMs, workingDirectory, env);
}

// The user's Startup folder, as Windows tells programs where it is.
QString TestWindowsWine::startupFolder()
{
    return _prefix->hostPath(_prefix->registryValue(
        QStringLiteral(
            "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders"),
        QStringLiteral("Startup")));
}

// The zip unpacks as the one folder that the README says it becomes.
void TestWindowsWine::zipUnpacksAsTheFolderTheReadmeNames()
{
    const QString zip = QStringLiteral(TICKET_AGENT_WINDOWS_ZIP);
    QVERIFY2(QFileInfo(zip).isFile(), qPrintable(zip));
    const ProgramRun list
        = runCommand(QStringLiteral(CMAKE_COMMAND_PATH),
                     {QStringLiteral("-E"), QStringLiteral("tar"), QStringLiteral("tf"), zip});
    QVERIFY2(list.exitCode == 0, qPrintable(list.output));
    QStringList tops;
    for (const QString &entry : list.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString top = entry.section(QLatin1Char('/'), 0, 0);
        if (!tops.contains(top))
            tops += top;
    }
    QCOMPARE(tops, QStringList{QStringLiteral("ticket-agent")});
    QVERIFY(list.output.contains(QStringLiteral("ticket-agent/ticket-agent.exe")));

    const QString unpacked = QStringLiteral("C:\\%1").arg(tops.first());
    QFile readme(QStringLiteral(TICKET_AGENT_SOURCE_DIR "/README.md"));
    QVERIFY(readme.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString text = QString::fromUtf8(readme.readAll()).simplified();
    const QString phrase = QStringLiteral("unpack it into `C:\\`: its one folder `%1` is then `%2`")
                               .arg(tops.first(), unpacked);
    QVERIFY2(text.contains(phrase, Qt::CaseInsensitive), qPrintable(phrase));
    // The station's README in the zip names the same folder.
    QVERIFY(fileContent(deployed(QStringLiteral("README.txt"))).contains(unpacked.toUtf8()));
}

// setup.exe /S: the programs under Program Files, the station's working
// directory with its files, the start at logon, the uninstaller's entry.
void TestWindowsWine::setupInstallsSilently()
{
    const QString setup = QStringLiteral(TICKET_AGENT_WINDOWS_SETUP);
    if (!QFile::exists(setup))
        QSKIP(qPrintable(QStringLiteral("SKIP: no setup program at %1 (scripts/windows makes it "
                                        "with makensis, package nsis)")
                             .arg(setup)));
    _agent->stop();

    const ProgramRun install = runInWine({setup, QStringLiteral("/S")}, QString(), 300000);
    QVERIFY2(install.exitCode == 0, qPrintable(install.output));

    QCOMPARE(_prefix->registryValue(UninstallKey, QStringLiteral("DisplayName")),
             QStringLiteral("Ticket agent"));
    const QString location
        = _prefix->registryValue(UninstallKey, QStringLiteral("InstallLocation"));
    QVERIFY2(location.startsWith(QLatin1String("C:\\Program Files\\")), qPrintable(location));
    const QString uninstall
        = _prefix->registryValue(UninstallKey, QStringLiteral("QuietUninstallString"));
    QCOMPARE(uninstall, QStringLiteral("\"%1\\uninstall.exe\" /S").arg(location));
    const QString programs = _prefix->hostPath(location);
    for (const char *file : {"ticket-agent.exe", "ticket-preview.exe", "Qt5Core.dll",
                             "platforms/qwindows.dll", "uninstall.exe", "DejaVu-fonts-LICENSE.txt"})
        QVERIFY2(QFileInfo(QDir(programs).filePath(QLatin1String(file))).isFile(), file);

    // The station's files, as the folder has them; settings.conf is the
    // technician's to make.
    const QString station = _prefix->hostPath(StationDirectory);
    for (const char *file : {"settings.conf.example", "index.html", "data/icon.svg"}) {
        const QString name = QLatin1String(file);
        QCOMPARE(fileContent(QDir(station).filePath(name)), fileContent(deployed(name)));
    }
    QVERIFY(!QFile::exists(QDir(station).filePath(QStringLiteral("settings.conf"))));

    // One shortcut in the user's Startup folder: the installed agent, in the
    // working directory.
    const QString startup = startupFolder();
    QVERIFY2(!startup.isEmpty(), "no Startup folder in the registry");
    const QStringList links = QDir(startup).entryList({QStringLiteral("*.lnk")}, QDir::Files);
    QCOMPARE(links.size(), 1);
    _startupEntry = readShellLink(fileContent(QDir(startup).filePath(links.first())));
    QCOMPARE(_startupEntry.target, location + QStringLiteral("\\ticket-agent.exe"));
    QCOMPARE(_startupEntry.workingDirectory, StationDirectory);
    QCOMPARE(_startupEntry.arguments, QString());
}

// The installed tool, in the working directory as the README says: check
// finds nothing wrong, test-print prints a ticket on the default printer.
void TestWindowsWine::installedToolChecksAndTestPrints()
{
    if (_startupEntry.target.isEmpty())
        QSKIP("SKIP: nothing installed");
    const QString station = _prefix->hostPath(StationDirectory);
    QSettings settings(QDir(station).filePath(QStringLiteral("settings.conf")),
                       QSettings::IniFormat);
    for (const auto &setting :
         completeAgentSettings(_broker->port(), QStringLiteral("broadcaster"),
                               QStringLiteral(TICKET_AGENT_DEFAULT_PASSWORD), _serial))
        settings.setValue(setting.first, setting.second);
    settings.sync();
    QCOMPARE(settings.status(), QSettings::NoError);

    const QString tool
        = QString(_startupEntry.target)
              .replace(QLatin1String("ticket-agent.exe"), QLatin1String("ticket-preview.exe"));
    const ProgramRun check = runInWine({tool, QStringLiteral("check")}, station);
    QVERIFY2(check.exitCode == 0 && check.output.contains(QLatin1String("check: 0 failures")),
             qPrintable(check.output));

    const int before = _queue->jobIds().size();
    const ProgramRun print = runInWine({tool, QStringLiteral("test-print")}, station);
    // The job the spooler lists for the ticket (by its document name), or
    // plainly that the spooler took it and passed it on.
    const QString spooled = QStringLiteral("test-print: OK: the ticket was handed to the spooler "
                                           "of %1, which lists no job for it any more: look at "
                                           "the printer")
                                .arg(_queue->name());
    const QString listed = QStringLiteral("test-print: OK: job %1-").arg(_queue->name());
    QVERIFY2(print.exitCode == 0
                 && (print.output.contains(spooled) || print.output.contains(listed)),
             qPrintable(print.output));
    const QStringList pdfs = _queue->waitForPdfs(before + 1, PdfTimeoutMs);
    QVERIFY2(pdfs.size() == before + 1, qPrintable(print.output));
    QVERIFY2(pdfText(pdfs.last()).contains(QLatin1String("Test print")), qPrintable(print.output));
}

// The agent as the start-up entry starts it: the program it names, in the
// directory it names. Its ticket has the product's font and the scale this
// machine gives it, and a Cyrillic service name comes through intact.
void TestWindowsWine::agentStartsFromItsStartupEntry()
{
    if (_startupEntry.target.isEmpty())
        QSKIP("SKIP: nothing installed");
    AgentProcess agent(_prefix->hostPath(_startupEntry.target),
                       _prefix->hostPath(_startupEntry.workingDirectory));
    QVERIFY(agent.isValid());
    agent.setLauncher(_prefix->launcher());
    QProcessEnvironment env = _prefix->environment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    agent.setEnvironment(env);
    agent.setPrinter(_queue->name());
    QVERIFY(agent.start());
    const QString requestTopic = QStringLiteral("velmira/test/print/sub/%1/model").arg(_serial);
    QTRY_VERIFY2_WITH_TIMEOUT(
        agent.count(QStringLiteral("mqtt subscribed  \"%1\"").arg(requestTopic)) == 1,
        qPrintable(agent.logText().right(4000)), ConnectTimeoutMs);
    QCOMPARE(agent.count(QStringLiteral("ticket font not loaded"), QStringLiteral("ERR")), 0);

    struct Ticket
    {
        QString service;
        int number;
    };
    for (const Ticket &ticket :
         {Ticket{QStringLiteral("Cashier"), 7}, Ticket{QStringLiteral("Касса №3"), 8}}) {
        const QByteArray request = ticketRequest(ticket.service, ticket.number);
        const int before = agent.log().size();
        const int pdfsBefore = _queue->jobIds().size();
        QString error;
        QVERIFY2(_broker->publish(requestTopic, request, &error), qPrintable(error));
        const QStringList pdfs = _queue->waitForPdfs(pdfsBefore + 1, PdfTimeoutMs);
        QVERIFY2(pdfs.size() == pdfsBefore + 1, qPrintable(agent.logText().right(4000)));
        QTRY_VERIFY2_WITH_TIMEOUT(agent.indexOf(QStringLiteral("pafe printed: "), before) >= 0,
                                  qPrintable(agent.logText().right(4000)), PdfTimeoutMs);

        // The log file holds the service name as sent, in UTF-8.
        QVERIFY2(agent.count(QStringLiteral("serviceName \"%1\"").arg(ticket.service)) == 1,
                 qPrintable(agent.logText().right(4000)));
        const QString text = pdfText(pdfs.last());
        QVERIFY2(text.contains(ticket.service), qPrintable(text));
        // The product's font, regular and bold (the number), whatever Wine has.
        const QStringList fonts = pdfFontNames(pdfs.last());
        QVERIFY2(fonts.size() >= 2, qPrintable(fonts.join(QLatin1Char(' '))));
        for (const QString &font : fonts)
            QVERIFY2(font.contains(QLatin1String("DejaVuSans")),
                     qPrintable(fonts.join(QLatin1Char(' '))));
        QVERIFY2(fonts.filter(QStringLiteral("Bold")).size() == 1,
                 qPrintable(fonts.join(QLatin1Char(' '))));
        // No smaller than the same ticket laid out here, on Linux.
        const qreal here = linuxScale(request);
        const qreal wine = loggedScale(agent, before);
        QVERIFY2(wine >= here - 0.005,
                 qPrintable(QStringLiteral("scale under Wine %1, here %2").arg(wine).arg(here)));
    }
    agent.stop();
}

// uninstall.exe /S: the programs, the start at logon and the entry go; the
// station's settings.conf stays.
void TestWindowsWine::uninstallRemovesProgramsAndStartKeepsSettings()
{
    if (_startupEntry.target.isEmpty())
        QSKIP("SKIP: nothing installed");
    const QString location
        = _prefix->registryValue(UninstallKey, QStringLiteral("InstallLocation"));
    const QString programs = _prefix->hostPath(location);
    const QString station = _prefix->hostPath(StationDirectory);
    const QString settings = QDir(station).filePath(QStringLiteral("settings.conf"));
    const QByteArray settingsBefore = fileContent(settings);
    QVERIFY(!settingsBefore.isEmpty());

    // Run as Apps and Features runs it without asking; the uninstaller
    // carries on from a copy of itself, so its end is the folder's.
    const ProgramRun uninstall = runInWine(
        {_prefix->hostPath(location + QStringLiteral("\\uninstall.exe")), QStringLiteral("/S")},
        QString(), 300000);
    QVERIFY2(uninstall.exitCode == 0, qPrintable(uninstall.output));
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(programs), 120000);

    QCOMPARE(QDir(startupFolder()).entryList({QStringLiteral("*.lnk")}, QDir::Files),
             QStringList());
    QCOMPARE(_prefix->registryValue(UninstallKey, QStringLiteral("DisplayName")), QString());
    QCOMPARE(fileContent(settings), settingsBefore);
    QVERIFY(!QFile::exists(QDir(station).filePath(QStringLiteral("settings.conf.example"))));
}

QTEST_MAIN(TestWindowsWine)
#include "tst_windows_wine.moc"
