// The technicians' tool and settings.conf: `check` names every key the
// agent would not read and every value it could not use, and neither
// `check` nor `test-print` ever writes the file.

#include "tests/harness/cupsqueue.h"
#include "tests/harness/support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/stat.h>

namespace {

// A complete station file; the broker on port 1 refuses at once.
QByteArray completeSettings(const QByteArray &extraMqtt = QByteArray(),
                            const QByteArray &identifier = "print_0123456789abcdef")
{
    return "[%General]\nserialNumber=" + identifier
        + "\n\n[mqtt]\naliveTopic=velmira/test/print/alive/\nhost=127.0.0.1\npassword=secret\n"
          "port=1\nqos=0\nsubDadaTopic=velmira/test/print/sub/\nusername=agent\n"
        + extraMqtt
        + "\n[paper]\nHeight=130\nMargin=22\nOrientation=0\nUnits=0\nWidth=80\n"
          "templatePath=./index.html\n";
}

struct Run
{
    // Stays at -1 when the tool does not start, crashes or runs out of time, so a value of 0 or
    // more proves a normal exit.
    int exitCode = -1;
    QString out;
    QString err;
};

} // namespace

class TestSettingsCheck : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void checkNamesWhatTheAgentIgnores_data();
    void checkNamesWhatTheAgentIgnores();
    void checkPassesKnownKeysSilently();
    void toolsNeverWriteSettings_data();
    void toolsNeverWriteSettings();
    void settingsNotARegularFile_data();
    void settingsNotARegularFile();

private:
    Run run(const QStringList &arguments, const QString &printer = QString());
    QString path(const QString &name) const { return QDir(_station->path()).filePath(name); }
    bool write(const QByteArray &content);
    QByteArray read() const;

    // Replaced before each test row; the assignment deletes the previous directory with all it
    // holds, so no row sees another's settings.conf.
    std::unique_ptr<QTemporaryDir> _station;
};

void TestSettingsCheck::init()
{
    // Qt Test calls init() ahead of every data row, not once per test function.
    _station = std::make_unique<QTemporaryDir>(
        TestSupport::temporaryDirTemplate(QStringLiteral("settings-check")));
    QVERIFY(_station->isValid());
}

// Blocks until the tool ends. An empty printer means that the tool sees no PRINTER at all, not an
// empty one.
Run TestSettingsCheck::run(const QStringList &arguments, const QString &printer)
{
    QProcess process;
    process.setWorkingDirectory(_station->path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // CUPS looks at LPDEST before PRINTER, so one inherited from the developer's shell would win
    // over the queue a test asks for.
    env.remove(QStringLiteral("LPDEST"));
    // Lets the tool start on a machine without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (printer.isEmpty())
        env.remove(QStringLiteral("PRINTER"));
    else
        env.insert(QStringLiteral("PRINTER"), printer);
    process.setProcessEnvironment(env);
    // The macro must expand to a string literal, as QStringLiteral accepts nothing else.
    process.start(QStringLiteral(TICKET_PREVIEW_BINARY), arguments);
    Run result;
    // A binary that cannot be started also ends up here, because waitForFinished() then returns
    // false. The exit status is asked only after a finish, when it means something.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        // Waits for the killed child to be gone before the QProcess is destroyed; the output read
        // so far is dropped in favour of the fixed message.
        process.waitForFinished();
        result.err = QStringLiteral("ticket-preview did not finish");
        return result;
    }
    result.exitCode = process.exitCode();
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

bool TestSettingsCheck::write(const QByteArray &content)
{
    // The file closes when the function returns, so the content is out of Qt's buffer before run()
    // starts the tool.
    QFile file(path(QStringLiteral("settings.conf")));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

QByteArray TestSettingsCheck::read() const
{
    QFile file(path(QStringLiteral("settings.conf")));
    // A file that is gone or unreadable gives an empty array, which differs from every content the
    // tests write and so fails their comparison.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestSettingsCheck::checkNamesWhatTheAgentIgnores_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("lines"); // each the start of a line of the report

    // subDadaTopic is the spelling the agent reads. The correct key is present too, so the warning
    // concerns only the added line.
    QTest::newRow("a key typed wrong")
        << completeSettings("subDataTopic=velmira/other/\n")
        << QStringList{"WARN mqtt/subDataTopic: not a key the agent reads: did you mean "
                       "mqtt/subDadaTopic?"};
    QTest::newRow("a key nothing is near")
        << completeSettings("colour=red\n")
        << QStringList{"WARN mqtt/colour: not a key the agent reads: it has no effect"};
    QTest::newRow("a hash taken for a comment")
        << completeSettings("#port=1884\n")
        << QStringList{"WARN mqtt/#port: not a key the agent reads: a line starting with \"#\" "
                       "is no comment in this format; start it with \";\""};
    // The new section follows [paper], at the end of the file. Both the section and the key under
    // it must be reported.
    QTest::newRow("a section in capitals")
        << completeSettings() + "\n[MQTT]\nhost=10.0.0.9\n"
        << QStringList{"WARN [MQTT]: section names are case-sensitive: the agent reads [mqtt], "
                       "so nothing under [MQTT] is read",
                       "WARN MQTT/host: not a key the agent reads: did you mean mqtt/host?"};
    // Put ahead of the first section header, the key belongs to no section and is reported without
    // a prefix.
    QTest::newRow("a top-level key")
        << "station=7\n" + completeSettings()
        << QStringList{"WARN station: not a key the agent reads: it has no effect"};
    // The value read is "ab", hence 2 characters; the report gives the length and not the
    // password. The "#" further on plays no part in the cut.
    QTest::newRow("a value cut by a semicolon")
        << completeSettings().replace("password=secret", "password=ab;cd#ef")
        << QStringList{"OK   mqtt/password: set (2 characters)",
                       "WARN mqtt/password: the value ends at the unquoted \";\" on line 7: the "
                       "rest of the line is read as a comment; to keep it, put the whole value "
                       "in double quotes (password=\"...\")"};
    QTest::newRow("a port out of range")
        << completeSettings().replace("port=1\n", "port=70000\n")
        << QStringList{"FAIL mqtt/port: \"70000\": not a port number from 1 to 65535; the agent "
                       "runs on 1883 instead"};
    QTest::newRow("no keep-alive: it is optional")
        << completeSettings() << QStringList{"OK   mqtt/keepAlive: not set; the agent uses 60"};
    QTest::newRow("a keep-alive too short")
        << completeSettings("keepAlive=5\n")
        << QStringList{"FAIL mqtt/keepAlive: \"5\": not a keep-alive from 10 to 3600 seconds; the "
                       "agent runs on 60 instead"};
    QTest::newRow("a keep-alive for a load balancer")
        << completeSettings("keepAlive=30\n") << QStringList{"OK   mqtt/keepAlive: \"30\""};
    QTest::newRow("paper wider than a ticket printer")
        << completeSettings().replace("Width=80", "Width=2000")
        << QStringList{"FAIL paper/Width: \"2000\": not from 10 to 1000 millimetres (10 mm to 1 "
                       "m); tickets print with 80 instead"};
    QTest::newRow("a wildcard in the identifier")
        << completeSettings(QByteArray(), "st#1")
        << QStringList{"FAIL general/serialNumber: \"st#1\" holds \"#\", which no MQTT topic of "
                       "a station may hold (a wildcard or a NUL): the broker refuses the "
                       "station's topics"};
    // The expected text stops after the offending character, which is enough since lines are
    // compared by their start.
    QTest::newRow("a wildcard in a prefix")
        << completeSettings().replace("subDadaTopic=velmira/test/print/sub/",
                                      "subDadaTopic=velmira/+/sub/")
        << QStringList{"FAIL mqtt/subDadaTopic: \"velmira/+/sub/\" holds \"+\""};
}

void TestSettingsCheck::checkNamesWhatTheAgentIgnores()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, lines);

    QVERIFY(write(content));
    const Run result = run({QStringLiteral("check"), _station->path()});
    QCOMPARE(result.exitCode, 1); // nothing listens on port 1 anyway
    const QStringList report = result.out.split(QLatin1Char('\n'));
    // Every row exits with 1, even those that expect an OK line, so only the report text tells the
    // rows apart. Order and additional lines do not matter.
    for (const QString &line : lines) {
        const bool found = std::any_of(report.cbegin(), report.cend(),
                                       [&](const QString &l) { return l.startsWith(line); });
        QVERIFY2(found, qPrintable(line + QStringLiteral("\n---\n") + result.out));
    }
    QCOMPARE(read(), content);
}

// A complete file as the agent writes it: no WARN about keys or sections.
void TestSettingsCheck::checkPassesKnownKeysSilently()
{
    // The base file ends inside [paper], so the two appended keys belong to that section.
    QVERIFY(write(completeSettings()
                  + "available_Orientation=\"Portrait 0, Landscape 1\"\n"
                    "available_Units=\"Millimeter 0, Point 1, Inch 2, Pica 3, Didot 4, Cicero "
                    "5, DevicePixel 6\"\n"));
    const Run result = run({QStringLiteral("check"), _station->path()});
    QVERIFY2(!result.out.contains(QLatin1String("not a key the agent reads")),
             qPrintable(result.out));
    QVERIFY2(!result.out.contains(QLatin1String("section names")), qPrintable(result.out));
    // The two checks above would also pass on empty output; this one proves that a report was
    // made. The topic is the subDadaTopic prefix, the identifier and "/model".
    QVERIFY2(result.out.contains(QLatin1String("OK   request topic: "
                                               "velmira/test/print/sub/print_0123456789abcdef/"
                                               "model")),
             qPrintable(result.out));
}

// A file that lacks keys (the agent's start would write them) stays as it is.
void TestSettingsCheck::toolsNeverWriteSettings_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("check") << "check";
    QTest::newRow("test-print") << "test-print";
}

void TestSettingsCheck::toolsNeverWriteSettings()
{
    QFETCH(QString, command);

    // Lives until the end of the function, so the queue is still there while test-print runs.
    TestSupport::CupsNullQueue queue;
    QVERIFY2(queue.create(), "no CUPS queue");
    const QByteArray content = "[mqtt]\nhost=127.0.0.1\nport=1\n";
    QVERIFY(write(content));
    // The owner may write the file, so an unchanged file is not just the result of a denied write.
    QVERIFY(QFile::setPermissions(path(QStringLiteral("settings.conf")),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const Run result = run({command, _station->path()}, queue.name());
    // Either verdict of the tool is accepted; only a run that did not end normally fails.
    QVERIFY2(result.exitCode >= 0, qPrintable(result.err));
    QCOMPARE(read(), content);
    // Catches a visible file newly left beside the settings, which comparing the content alone
    // would miss.
    QStringList entries = QDir(_station->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    QCOMPARE(entries, QStringList{QStringLiteral("settings.conf")});
}

// A FIFO in place of settings.conf is named, not waited on; a link is read
// but the agent would never write through it.
void TestSettingsCheck::settingsNotARegularFile_data()
{
    QTest::addColumn<bool>("fifo");
    QTest::addColumn<QString>("line"); // after the path
    QTest::newRow("FIFO") << true
                          << " is a FIFO: the agent runs on its defaults and never writes it";
    QTest::newRow("link") << false
                          << " is a symbolic link to %1: the agent never writes it, so missing "
                             "values are not filled in";
}

void TestSettingsCheck::settingsNotARegularFile()
{
    QFETCH(bool, fifo);
    QFETCH(QString, line);

    const QString settings = path(QStringLiteral("settings.conf"));
    // The link's target lives in a second directory, so the station directory holds nothing but
    // the link.
    QTemporaryDir outside(TestSupport::temporaryDirTemplate(QStringLiteral("settings-check")));
    QVERIFY(outside.isValid());
    const QString target = QDir(outside.path()).filePath(QStringLiteral("station.conf"));
    if (fifo) {
        // Nobody opens the writing end, so a tool that opened the FIFO for a plain read would hang
        // until run() gives up after 60 seconds, and the exit code would be -1 instead of 1.
        QVERIFY(::mkfifo(QFile::encodeName(settings).constData(), 0600) == 0);
    } else {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(completeSettings());
        file.close();
        // The existing file comes first, the name of the new link second.
        QVERIFY(QFile::link(target, settings));
    }
    const Run result = run({QStringLiteral("check"), _station->path()});
    QVERIFY2(result.exitCode == 1, qPrintable(result.err));
    // arg() applies to line alone, so a percent sign in the settings path is left as it is. The
    // FIFO text has no %1 and comes back unchanged, with a warning from Qt in the log.
    const QString expected = (fifo ? QStringLiteral("FAIL") : QStringLiteral("WARN"))
        + QStringLiteral(" settings: ") + settings + line.arg(target);
    QVERIFY2(result.out.contains(expected),
             qPrintable(expected + QStringLiteral("\n---\n") + result.out));
}

// The test itself needs no GUI application; the tool it starts gets its own platform setting in
// run().
QTEST_GUILESS_MAIN(TestSettingsCheck)

#include "tst_settings_check.moc"
