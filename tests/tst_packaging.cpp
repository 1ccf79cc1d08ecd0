// The Linux installation: `cmake --install` into a prefix of its own, then
// the installed systemd unit and service user checked with systemd's tools.

#include "settings/settingsfile.h"
#include "settings/settingstable.h"
#include "tests/harness/support.h"
#include "ticket/composer.h"
#include "ticket/requestjson.h"
#include "ticket/ticketdocument.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::ProgramRun;
using TestSupport::runCommand;

namespace {

// Key=value lines of a unit file; a later line wins, as for these keys in systemd.
QHash<QString, QString> unitSettings(const QString &path)
{
    // An unreadable file gives an empty hash, not an error. Callers then get empty strings from
    // value(), and their own comparisons fail.
    QHash<QString, QString> settings;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return settings;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        // The split is at the first equals sign, so "A=B=C" gives key "A" and value "B=C". Section
        // headers without the sign and blank lines give -1, a line beginning with it gives 0, and
        // both are skipped.
        const int equals = line.indexOf(QLatin1Char('='));
        if (line.startsWith(QLatin1Char('#')) || equals < 1)
            continue;
        // Section names are not kept: the same key in two sections would end up as one entry, with
        // the value of the lower section.
        settings.insert(line.left(equals), line.mid(equals + 1));
    }
    return settings;
}

// An unreadable file and an empty one both come back as an empty array. A caller comparing two
// files must first check that one of them has content, or two missing files would count as equal.
QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString sourceFile(const QString &relativePath)
{
    return QDir(QStringLiteral(TICKET_AGENT_SOURCE_DIR)).filePath(relativePath);
}

// The text a new settings.conf gets under key; what the example shows for it.
// The password and the station identifier are left empty in the example, so
// that the agent writes the build's password and a new identifier.
QString exampleText(const SettingsTable::Entry &entry)
{
    // An entry with a null default yields an empty text too. The README test takes an empty result
    // to mean that there is no default to compare.
    if (!entry.defaultText || QLatin1String(entry.key) == QLatin1String("mqtt/password"))
        return QLatin1String("");
    return QString::fromUtf8(entry.defaultText);
}

} // namespace

// The tests share one installation, made once in initTestCase() and read through installed().
// Tests that let a systemd tool create or delete files do so in a scratch root of their own, so
// they leave the shared prefix unchanged and do not depend on each other's order. A test whose
// systemd tool is not found is skipped, not failed.
class TestPackaging : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void installPutsProgramsAndUnitUnderPrefix();
    void unitPassesSystemdAnalyzeVerify();
    void serviceUserIsAnUnprivilegedSystemUser();
    void unitIsHardened();
    void oldLogFilesAreAgedOut();
    void sampleLogoIsPutWhereNoneIs_data();
    void sampleLogoIsPutWhereNoneIs();
    void stationFilesAreInstalled_data();
    void stationFilesAreInstalled();
    void exampleSettingsHoldEveryKeyWithItsDefault();
    void exampleSettingsCommentEveryKey();
    void readmeSettingsTableMatchesTheLoad();
    void readmeLimitsAreTheAgents_data();
    void readmeLimitsAreTheAgents();

private:
    QString installed(const QString &relativePath) const;

    // A member, because the directory is deleted together with its QTemporaryDir: it has to last
    // until the final test has read from it.
    QTemporaryDir _prefix;
};

// Qt Test runs this before the first test function and runs none of them if it fails, so the
// others can take a complete installation for granted.
void TestPackaging::initTestCase()
{
    QVERIFY(_prefix.isValid());
    // cmake --install copies what has been built and builds nothing itself, so the build directory
    // must be up to date before this test starts.
    const ProgramRun install
        = runCommand(QStringLiteral(CMAKE_COMMAND_PATH),
                     {QStringLiteral("--install"), QStringLiteral(PROJECT_BUILD_DIR),
                      QStringLiteral("--prefix"), _prefix.path()});
    QVERIFY2(install.exitCode == 0, qPrintable(install.output));
}

// Joins the path without looking at the disk. A file that was not installed shows up in the
// caller's check.
QString TestPackaging::installed(const QString &relativePath) const
{
    return QDir(_prefix.path()).filePath(relativePath);
}

void TestPackaging::installPutsProgramsAndUnitUnderPrefix()
{
    for (const char *program : {"bin/ticket-agent", "bin/ticket-preview"}) {
        const QFileInfo info(installed(QLatin1String(program)));
        QVERIFY2(info.isFile() && info.isExecutable(), program);
    }

    const QString unit = installed(QStringLiteral("lib/systemd/system/ticket-agent.service"));
    QVERIFY(QFile::exists(unit));
    // ExecStart is compared as a whole, so an argument after the program path, or a prefix
    // character before it, would also fail the test.
    const QHash<QString, QString> service = unitSettings(unit);
    // The unit starts the program of this installation, not of the configured prefix.
    QCOMPARE(service.value(QStringLiteral("ExecStart")),
             installed(QStringLiteral("bin/ticket-agent")));
    // Without User= systemd would run a system service as root. The sysusers file checked next is
    // the one that declares this account.
    QVERIFY(!service.value(QStringLiteral("User")).isEmpty());
    QVERIFY(QFile::exists(installed(QStringLiteral("lib/sysusers.d/ticket-agent.conf"))));
}

void TestPackaging::unitPassesSystemdAnalyzeVerify()
{
    const QString analyze = TestSupport::findProgram(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        QSKIP("systemd-analyze not installed (package systemd): the unit is not verified");

    const QString unit = installed(QStringLiteral("lib/systemd/system/ticket-agent.service"));
    // The unit is passed by its full path, so the copy under the prefix is examined. The output
    // check below looks for the unit's own file name, so a warning that names just another unit of
    // the machine does not fail the test.
    const ProgramRun verify = runCommand(analyze, {QStringLiteral("verify"), unit});
    QVERIFY2(verify.exitCode == 0, qPrintable(verify.output));
    // Parse problems are warnings that leave the exit code at 0.
    QVERIFY2(!verify.output.contains(QLatin1String("ticket-agent.service")),
             qPrintable(verify.output));
}

// Ties two installed files together: systemd-sysusers creates the account from one, and the
// resulting passwd line is compared with the user and directory named in the other, the unit.
void TestPackaging::serviceUserIsAnUnprivilegedSystemUser()
{
    const QString sysusers = TestSupport::findProgram(QStringLiteral("systemd-sysusers"));
    if (sysusers.isEmpty())
        QSKIP("systemd-sysusers not installed (package systemd): the service user is not checked");

    // Created in a scratch root, so the machine's own users stay as they are.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(QDir(root.path()).mkpath(QStringLiteral("etc")));
    const ProgramRun create
        = runCommand(sysusers,
                     {QStringLiteral("--root=") + root.path(),
                      installed(QStringLiteral("lib/sysusers.d/ticket-agent.conf"))});
    QVERIFY2(create.exitCode == 0, qPrintable(create.output));

    const QHash<QString, QString> service
        = unitSettings(installed(QStringLiteral("lib/systemd/system/ticket-agent.service")));
    const QString user = service.value(QStringLiteral("User"));
    QFile passwd(QDir(root.path()).filePath(QStringLiteral("etc/passwd")));
    QVERIFY(passwd.open(QIODevice::ReadOnly | QIODevice::Text));
    QStringList entry;
    // The loop ends at the matching line or at the end of the file, where entry still holds the
    // last line read. Hence the name is compared once more below. With an empty user the loop
    // would not start, and the number check would fail on the missing field.
    while (!passwd.atEnd() && entry.value(0) != user)
        entry = QString::fromUtf8(passwd.readLine()).trimmed().split(QLatin1Char(':'));
    QVERIFY2(entry.value(0) == user, qPrintable(user));

    bool isNumber = false;
    // Passwd fields are name, password, uid, gid, comment, home and shell, so index 2 is the uid,
    // 5 the home and 6 the shell. toInt() returns 0 on failure, which is also root's uid, so
    // isNumber tells the two apart.
    const int uid = entry.value(2).toInt(&isNumber);
    QVERIFY(isNumber);
    // 0 is root, and ordinary accounts conventionally start at 1000, so 1 to 999 is accepted.
    QVERIFY2(uid > 0 && uid < 1000, qPrintable(entry.join(QLatin1Char(':'))));
    // Its home is the agent's working directory; it cannot log in.
    QCOMPARE(entry.value(5), service.value(QStringLiteral("WorkingDirectory")));
    // Just the end of the path is compared, since distributions keep nologin in different
    // directories.
    QVERIFY2(entry.value(6).endsWith(QLatin1String("nologin")), qPrintable(entry.value(6)));
}

void TestPackaging::unitIsHardened()
{
    const QString analyze = TestSupport::findProgram(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        QSKIP("systemd-analyze not installed (package systemd): the unit's exposure is not rated");

    const QString unit = installed(QStringLiteral("lib/systemd/system/ticket-agent.service"));
    // With --offline=yes the unit file itself is rated, without asking a running service manager
    // about a loaded unit.
    const ProgramRun security
        = runCommand(analyze, {QStringLiteral("security"), QStringLiteral("--offline=yes"), unit});
    QVERIFY2(security.exitCode == 0, qPrintable(security.output));
    // "→ Overall exposure level for ticket-agent.service: 1.1 OK"; 10 is UNSAFE.
    const QRegularExpression overall(
        QStringLiteral("Overall exposure level for ticket-agent\\.service: (\\d+\\.\\d)"));
    const QRegularExpressionMatch match = overall.match(security.output);
    QVERIFY2(match.hasMatch(), qPrintable(security.output));
    // Lower is better: 1.1 passes, 3.0 still passes, 3.1 fails. Loosening the unit's restrictions
    // raises the figure.
    QVERIFY2(match.captured(1).toDouble() <= 3.0, qPrintable(security.output));
}

void TestPackaging::oldLogFilesAreAgedOut()
{
    const QString tmpfiles = TestSupport::findProgram(QStringLiteral("systemd-tmpfiles"));
    if (tmpfiles.isEmpty())
        QSKIP("systemd-tmpfiles not installed (package systemd): log ageing is not checked");

    // A scratch root with the service's log directory: one file last written
    // 40 days ago, one today.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString logDir = QDir(root.path()).filePath(QStringLiteral("var/lib/ticket-agent/log"));
    QVERIFY(QDir().mkpath(logDir));
    // The names lie 40 days apart to match the story, but the age comes from the file times set
    // below.
    const QString oldLog = QDir(logDir).filePath(QStringLiteral("log-08.11.26.log"));
    const QString newLog = QDir(logDir).filePath(QStringLiteral("log-18.12.26.log"));
    for (const QString &path : {oldLog, newLog}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("2026-11-08 08:00:00.000 DBG STD: application started, ver. 1.11\n");
    }
    // The file is opened again after the loop has closed it, so its text is already on disk. A
    // write flushed after setFileTime() would make the modification time current again.
    QFile old(oldLog);
    QVERIFY(old.open(QIODevice::ReadWrite));
    // Only the modification time is moved back; access and status change times stay current. By
    // default systemd-tmpfiles keeps a file if one of these is recent, so the installed rule has
    // to age logs by modification time for this file to go.
    QVERIFY(old.setFileTime(QDateTime::currentDateTime().addDays(-40),
                            QFileDevice::FileModificationTime));
    old.close();

    const ProgramRun clean
        = runCommand(tmpfiles,
                     {QStringLiteral("--root=") + root.path(), QStringLiteral("--clean"),
                      installed(QStringLiteral("lib/tmpfiles.d/ticket-agent.conf"))});
    QVERIFY2(clean.exitCode == 0, qPrintable(clean.output));
    // Both halves matter: the first shows that the age limit is under 40 days, the second that the
    // rule does not simply empty the directory.
    QVERIFY(!QFile::exists(oldLog));
    QVERIFY(QFile::exists(newLog));
}

void TestPackaging::sampleLogoIsPutWhereNoneIs_data()
{
    QTest::addColumn<QByteArray>("stationLogo"); // empty: the station has none
    QTest::newRow("no logo yet") << QByteArray();
    QTest::newRow("the station's own logo") << QByteArrayLiteral("<svg>own</svg>");
}

void TestPackaging::sampleLogoIsPutWhereNoneIs()
{
    QFETCH(QByteArray, stationLogo);
    const QString tmpfiles = TestSupport::findProgram(QStringLiteral("systemd-tmpfiles"));
    if (tmpfiles.isEmpty())
        QSKIP("systemd-tmpfiles not installed (package systemd): the logo rule is not checked");

    const QString sample = installed(QStringLiteral("share/ticket-agent/sample-logo.svg"));
    QFile sampleFile(sample);
    QVERIFY(sampleFile.open(QIODevice::ReadOnly));
    const QByteArray sampleContent = sampleFile.readAll();
    // Also proves that the sample is not empty and differs from the station's logo in the data
    // rows, so the final comparison can tell which of the two was kept.
    QVERIFY(sampleContent.contains(">LOGO</text>"));

    // tmpfiles reads the rule's source inside the scratch root too: the
    // installed sample goes there under its installed path.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // Plain concatenation, because sample is an absolute path and QDir::filePath() would return it
    // unchanged. Root /tmp/r and sample /tmp/p/share/x give /tmp/r/tmp/p/share/x.
    const QString rootedSample = root.path() + sample;
    QVERIFY(QDir().mkpath(QFileInfo(rootedSample).path()));
    QVERIFY(QFile::copy(sample, rootedSample));
    const QString icon
        = QDir(root.path()).filePath(QStringLiteral("var/lib/ticket-agent/data/icon.svg"));
    // In the row without a logo not even the data directory is made here, so the installed rules
    // have to create it as well.
    if (!stationLogo.isEmpty()) {
        QVERIFY(QDir().mkpath(QFileInfo(icon).path()));
        // The file is closed at the end of this block, which puts the logo on disk before the tool
        // runs.
        QFile own(icon);
        QVERIFY(own.open(QIODevice::WriteOnly));
        own.write(stationLogo);
    }

    const ProgramRun create
        = runCommand(tmpfiles,
                     {QStringLiteral("--root=") + root.path(), QStringLiteral("--create"),
                      installed(QStringLiteral("lib/tmpfiles.d/ticket-agent.conf"))});
    QVERIFY2(create.exitCode == 0, qPrintable(create.output));
    QFile result(icon);
    QVERIFY(result.open(QIODevice::ReadOnly));
    QCOMPARE(result.readAll(), stationLogo.isEmpty() ? sampleContent : stationLogo);
}

void TestPackaging::stationFilesAreInstalled_data()
{
    QTest::addColumn<QString>("installedPath");
    QTest::addColumn<QString>("sourcePath");
    QTest::newRow("built-in template") << "share/ticket-agent/index.html"
                                       << "resources/index.html";
    QTest::newRow("example settings") << "share/ticket-agent/settings.conf.example"
                                      << "packaging/settings.conf.example";
    QTest::newRow("sample logo") << "share/ticket-agent/sample-logo.svg"
                                 << "packaging/sample-logo.svg";
}

void TestPackaging::stationFilesAreInstalled()
{
    QFETCH(QString, installedPath);
    QFETCH(QString, sourcePath);
    const QByteArray source = fileContent(sourceFile(sourcePath));
    // Checked first because fileContent() returns the same empty array for a missing source and a
    // missing installed file.
    QVERIFY2(!source.isEmpty(), qPrintable(sourcePath));
    QCOMPARE(fileContent(installed(installedPath)), source);
}

void TestPackaging::exampleSettingsHoldEveryKeyWithItsDefault()
{
    const QString example = installed(QStringLiteral("share/ticket-agent/settings.conf.example"));
    QVERIFY(QFile::exists(example));
    // Read as the agent reads it: every key of the load is there, with the
    // default the load would write.
    const QList<SettingFinding> findings = checkSettingsFile(example);
    const QVector<SettingsTable::Entry> &entries = SettingsTable::entries();
    // Findings and entries are paired by index below, so the sizes must agree first, and
    // checkSettingsFile() has to report in the order of the table.
    QCOMPARE(findings.size(), entries.size());
    QStringList known;
    for (int i = 0; i < entries.size(); ++i) {
        const SettingsTable::Entry &entry = entries.at(i);
        QVERIFY2(findings.at(i).present, entry.key);
        QCOMPARE(findings.at(i).text, exampleText(entry));
        // Keys are collected in lower case, and the last loop lowers the file's keys too, so a
        // difference in case does not make a key unknown.
        known << findings.at(i).key.toLower();
        if (entry.listKey)
            known << QString::fromLatin1(entry.listKey).toLower();
    }

    const SettingsContent settings = parseSettings(fileContent(example));
    // There is one finding per entry, so an entry's second key, listKey, is looked up in the
    // parsed content instead.
    for (const SettingsTable::Entry &entry : entries) {
        if (entry.listKey)
            QCOMPARE(SettingsTable::textAt(settings, QLatin1String(entry.listKey)),
                     QString::fromUtf8(entry.listText));
    }
    // And nothing the agent does not read.
    for (const QString &key : settings.values.keys())
        QVERIFY2(known.contains(key.toLower()), qPrintable(key));
}

void TestPackaging::exampleSettingsCommentEveryKey()
{
    QFile example(sourceFile(QStringLiteral("packaging/settings.conf.example")));
    QVERIFY(example.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromUtf8(example.readAll()).split(QLatin1Char('\n'));
    int keys = 0;
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines.at(i).trimmed();
        // Blank lines, comments and section headers are passed over; whatever remains must be a
        // key.
        if (line.isEmpty() || line.startsWith(QLatin1Char(';'))
            || line.startsWith(QLatin1Char('[')))
            continue;
        ++keys;
        QVERIFY2(line.contains(QLatin1Char('=')), qPrintable(line));
        // The line directly above must have its semicolon in the first column, as it is not
        // trimmed here. Two keys cannot share one comment, and a blank line between comment and
        // key fails. The test of i keeps at() from reading before the list.
        QVERIFY2(i > 0 && lines.at(i - 1).startsWith(QLatin1Char(';')),
                 qPrintable(QStringLiteral("no comment above ") + line));
    }
    int expected = 0;
    // An entry with a listKey stands for two lines: three entries, one of them with a listKey,
    // make 4. A key that is commented out in the example counts as a comment and leaves the total
    // short.
    for (const SettingsTable::Entry &entry : SettingsTable::entries())
        expected += entry.listKey ? 2 : 1;
    QCOMPARE(keys, expected);
}

// The README's settings table names the defaults the load writes.
void TestPackaging::readmeSettingsTableMatchesTheLoad()
{
    QFile readme(sourceFile(QStringLiteral("README.md")));
    QVERIFY(readme.open(QIODevice::ReadOnly | QIODevice::Text));
    QHash<QString, QString> documented;
    // Captures the name in backquotes from the first column and the whole second column. The
    // default keeps its own backquotes, which is why the comparisons below add them. The second
    // capture ends at the next bar, so a default containing one would be cut.
    const QRegularExpression row(QStringLiteral("^\\| `([^`]+)` \\| ([^|]*) \\|"));
    while (!readme.atEnd()) {
        const QRegularExpressionMatch match = row.match(QString::fromUtf8(readme.readLine()));
        if (match.hasMatch())
            documented.insert(match.captured(1), match.captured(2).trimmed());
    }
    for (const SettingsTable::Entry &entry : SettingsTable::entries()) {
        const QString key = QString::fromLatin1(entry.key);
        QVERIFY2(documented.contains(key), qPrintable(key));
        // Entries without a shown default, the password among them, just need a row in the table;
        // what its second column says is not compared.
        if (!exampleText(entry).isEmpty())
            QCOMPARE(documented.value(key),
                     QLatin1Char('`') + exampleText(entry) + QLatin1Char('`'));
        // No separate check for the row is needed: a missing key gives an empty string, which
        // cannot equal a text in backquotes.
        if (entry.listKey)
            QCOMPARE(documented.value(QLatin1String(entry.listKey)),
                     QLatin1Char('`') + QString::fromUtf8(entry.listText) + QLatin1Char('`'));
    }
}

// Each row builds a README phrase from the agent's own constants, so changing a limit without
// changing the README, or rewording the sentence, fails that row.
void TestPackaging::readmeLimitsAreTheAgents_data()
{
    // The divisions below are integer divisions and round down: a limit of 1536 KiB would be
    // printed as 1 MiB. Limits should stay whole multiples of the unit they are shown in.
    constexpr qint64 KiB = 1024;
    constexpr qint64 MiB = 1024 * 1024;
    QTest::addColumn<QString>("phrase");
    QTest::newRow("request size")
        << QStringLiteral("A request larger than %1 KiB is refused").arg(MaxRequestBytes / KiB);
    QTest::newRow("request size in the tool")
        << QStringLiteral("a file larger than the agent takes (%1 KiB)").arg(MaxRequestBytes / KiB);
    QTest::newRow("service name cut")
        << QStringLiteral("a service name longer than %1 characters").arg(MaxServiceNameLength);
    QTest::newRow("number cut")
        << QStringLiteral("number longer than %1 is cut").arg(MaxTicketNumberLength);
    QTest::newRow("template size")
        << QStringLiteral("regular file of at most %1 MiB").arg(MaxTemplateBytes / MiB);
    QTest::newRow("image size and sides")
        << QStringLiteral("%1 MiB whose declared size is at most %2 pixels a side and %3 Mi pixels")
               .arg(MaxImageBytes / MiB)
               .arg(MaxImageSide)
               .arg(MaxImagePixels / MiB);
    // The README gives the total in words, as twice the limit of a single image. If the ratio
    // changes, the phrase carries the plain pixel count and no longer matches a text that says
    // "twice".
    QTest::newRow("images per ticket")
        << QStringLiteral(
               "a ticket's images together hold at most %1 that, and a ticket shows at most %2")
               .arg(MaxTicketImagePixels == 2 * MaxImagePixels
                        ? QStringLiteral("twice")
                        : QString::number(MaxTicketImagePixels))
               .arg(MaxTicketImages);
}

// The limits the README tells technicians are the ones the agent applies.
void TestPackaging::readmeLimitsAreTheAgents()
{
    QFETCH(QString, phrase);
    QFile readme(sourceFile(QStringLiteral("README.md")));
    QVERIFY(readme.open(QIODevice::ReadOnly | QIODevice::Text));
    // simplified() turns each run of spaces and line breaks into one space, so a phrase is found
    // even where the README wraps it. Markup inside the phrase would still prevent a match.
    const QString text = QString::fromUtf8(readme.readAll()).simplified();
    QVERIFY2(text.contains(phrase), qPrintable(phrase));
}

// Runs with a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(TestPackaging)
#include "tst_packaging.moc"
