// `ticket-preview connection`: the broker, port, credentials and topics the
// agent takes from settings.conf, as shell assignments that a POSIX shell
// reads back exactly, whatever the values hold; nothing written.

#include "tests/harness/support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Runs the preview tool's connection command on a temporary station directory and checks what its
// output means to a shell. Each data row gives the bytes of settings.conf and the six values
// expected; the test writes the file, runs the tool, feeds its standard output to /bin/sh through
// evaluated() and compares what comes back. Run carries the tool's result from runTool() to the
// tests, with -1 for anything but a normal exit.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// A tool that cannot start or outlasts 60 s comes back with both outputs empty and exitCode -1, so
// the caller's check fails instead of hanging.
Run runTool(const QStringList &arguments, const QString &workingDirectory = QString())
{
    QProcess process;
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.start(QStringLiteral(TICKET_PREVIEW_BINARY), arguments);
    Run run;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // exitCode() has no meaning after a crash, so a crash becomes -1 and cannot pass for the 0 or
    // 1 the tests expect.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// The values after `eval` of the tool's output in /bin/sh, in the order of
// names, in a directory where a command that got through would leave a file.
QStringList evaluated(const QByteArray &assignments, const QStringList &names,
                      const QString &directory)
{
    // The quotes around $(cat) keep spaces and line breaks intact for eval. printf repeats its
    // format for each argument, so each value ends in a NUL, which no shell variable can hold; a
    // failed eval skips printf and shows in the exit code.
    QString script = QStringLiteral("eval \"$(cat)\" && printf '%s\\0'");
    for (const QString &name : names)
        script += QStringLiteral(" \"$%1\"").arg(name);
    QProcess shell;
    shell.setWorkingDirectory(directory);
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
    shell.write(assignments);
    // cat reads to end of file, so the shell would wait until the timeout if the channel stayed
    // open.
    shell.closeWriteChannel();
    if (!shell.waitForFinished(60000) || shell.exitCode() != 0)
        return {};
    // Empty values keep their place: "a", NUL, NUL splits into "a", an empty string and an empty
    // tail, and the tail alone is dropped.
    QList<QByteArray> parts = shell.readAllStandardOutput().split('\0');
    parts.removeLast(); // after the last terminator
    QStringList values;
    for (const QByteArray &part : parts)
        values << QString::fromUtf8(part);
    return values;
}

} // namespace

class TestPreviewConnection : public QObject
{
    Q_OBJECT

private slots:
    void valuesAsTheAgentTakesThem_data();
    void valuesAsTheAgentTakesThem();
    void missingDirectoryFails();
};

void TestPreviewConnection::valuesAsTheAgentTakesThem_data()
{
    QTest::addColumn<QByteArray>("settings"); // empty: no settings.conf
    QTest::addColumn<QStringList>("expected"); // host, port, user, password, two topics

    const QString password = QStringLiteral(TICKET_AGENT_DEFAULT_PASSWORD);
    QTest::newRow("no settings.conf yet")
        << QByteArray()
        << QStringList{"0.0.0.0", "1883", "broadcaster", password, QString(), QString()};
    // 99999 is above 65535, the highest port: the default 1883 comes back, while the host beside
    // it is still taken.
    QTest::newRow("port out of range")
        << QByteArray("[mqtt]\nport=99999\nhost=10.0.0.5\n")
        << QStringList{"10.0.0.5", "1883", "broadcaster", password, QString(), QString()};
    QTest::newRow("port kept, host name kept")
        << QByteArray("[mqtt]\nport=1884\nhost=broker.local\nusername=kiosk 2\n")
        << QStringList{"broker.local", "1884", "kiosk 2", password, QString(), QString()};
    // The four backslashes here are two in the file, which the INI quoting reads as one. The
    // file's quotes also keep ; and , inside the value.
    QTest::newRow("password of shell characters, quoted in the file")
        << QByteArray("[mqtt]\npassword=\"it's $(touch got-through) `touch got-through` \\\\ "
                      "; a,b\"\n")
        << QStringList{"0.0.0.0",
                       "1883",
                       "broadcaster",
                       "it's $(touch got-through) `touch got-through` \\ ; a,b",
                       QString(),
                       QString()};
    QTest::newRow("password with an unquoted comma")
        << QByteArray("[mqtt]\npassword=a,b\n")
        << QStringList{"0.0.0.0", "1883", "broadcaster", "a,b", QString(), QString()};
    QTest::newRow("password with a line break")
        << QByteArray("[mqtt]\npassword=\"one\\ntwo'\"\n")
        << QStringList{"0.0.0.0", "1883", "broadcaster", "one\ntwo'", QString(), QString()};
    // QSettings writes a group really named General as [%General]. Each topic is a prefix with the
    // serial number appended, and the request topic gets /model after it.
    QTest::newRow("station identifier as the agent writes it")
        << QByteArray("[mqtt]\nsubDadaTopic=site/sub/\naliveTopic=site/alive/\n"
                      "[%General]\nserialNumber=print_0123456789abcdef\n")
        << QStringList{"0.0.0.0",
                       "1883",
                       "broadcaster",
                       password,
                       "site/sub/print_0123456789abcdef/model",
                       "site/alive/print_0123456789abcdef"};
}

void TestPreviewConnection::valuesAsTheAgentTakesThem()
{
    QFETCH(QByteArray, settings);
    QFETCH(QStringList, expected);

    QTemporaryDir station(TestSupport::temporaryDirTemplate(QStringLiteral("connection")));
    QVERIFY(station.isValid());
    const QString path = QDir(station.path()).filePath(QStringLiteral("settings.conf"));
    if (!settings.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(settings);
    }

    const Run run = runTool({QStringLiteral("connection"), station.path()});
    QVERIFY2(run.exitCode == 0, run.err.constData());

    // A directory of its own, so that what turns up in it can come from the shell alone.
    QTemporaryDir shellDir(TestSupport::temporaryDirTemplate(QStringLiteral("connection-sh")));
    QVERIFY(shellDir.isValid());
    // Same order as the expected column, since the values are compared by position.
    const QStringList names{"host",     "port",          "username",
                            "password", "request_topic", "heartbeat_topic"};
    QCOMPARE(evaluated(run.out, names, shellDir.path()), expected);
    QVERIFY2(QDir(shellDir.path()).isEmpty(), "a value ran as a command");

    // Read only: the file as it was (or still none), no log/.
    QFile after(path);
    if (settings.isEmpty()) {
        QVERIFY(!after.exists());
    } else {
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(after.readAll(), settings);
    }
    QVERIFY(!QDir(station.path()).exists(QStringLiteral("log")));
}

void TestPreviewConnection::missingDirectoryFails()
{
    QTemporaryDir parent(TestSupport::temporaryDirTemplate(QStringLiteral("connection")));
    QVERIFY(parent.isValid());
    const QString missing = QDir(parent.path()).filePath(QStringLiteral("no-such-station"));
    const Run run = runTool({QStringLiteral("connection"), missing});
    // 1 is the tool's own refusal; a crash or a timeout would give -1.
    QCOMPARE(run.exitCode, 1);
    QVERIFY(run.out.isEmpty());
    QVERIFY2(run.err.contains("no-such-station"), run.err.constData());
}

QTEST_GUILESS_MAIN(TestPreviewConnection)
#include "tst_preview_connection.moc"
