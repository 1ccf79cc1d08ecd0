// The Debian package: made by CPack from this build's install rules, its
// contents, dependencies and maintainer scripts read back with dpkg-deb,
// lintian's verdict, and a real installation (and purge) with dpkg in a
// throwaway root.

#include "tests/harness/support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using TestSupport::findProgram;
using TestSupport::ProgramRun;
using TestSupport::runCommand;

namespace {

// An unreadable file and an empty one both give an empty array. A caller that must tell a missing
// file from a good one checks for emptiness first.
QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString sourceFile(const QString &relativePath)
{
    return QDir(QStringLiteral(TICKET_AGENT_SOURCE_DIR)).filePath(relativePath);
}

} // namespace

// The package is built once, in initTestCase, and the other slots only read the results it leaves
// in _deb and _contents. A skip or failure there keeps Qt Test from running the rest, so no slot
// checks again that the package exists.
class TestDebianPackage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void holdsWhatTheInstallRulesInstall_data();
    void holdsWhatTheInstallRulesInstall();
    void serviceFilesNameTheInstalledPaths();
    void dependenciesAreComputed();
    void scriptsEnableTheServiceAndStartNothing();
    void lintianReportsNoErrors();
    void installsAndPurgesInAThrowawayRoot();
    void readmeFirstScreenNamesThePackageAndTheSetupProgram();

private:
    // A file of the package's data, or of its control part.
    QByteArray packagedFile(const QString &path);
    QByteArray controlFile(const QString &name);
    QByteArray extractedFile(const QString &option, const QString &folder, const QString &path);

    // Holds the built package and the two folders it is unpacked into, and removes them when the
    // test object goes.
    QTemporaryDir _dir;
    QString _deb;
    QStringList _contents; // "./usr/bin/ticket-agent" and the like
};

void TestDebianPackage::initTestCase()
{
    // dpkg-shlibdeps is not called here: CPack runs it to work out the dependencies that
    // dependenciesAreComputed reads.
    for (const char *tool : {"dpkg-deb", "dpkg-shlibdeps"}) {
        if (findProgram(QLatin1String(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("SKIP: %1 not installed (package dpkg-dev): no Debian "
                                            "package")
                                 .arg(QLatin1String(tool))));
    }
    QVERIFY(_dir.isValid());
    // -B sends the result to the fresh temporary directory, so a package from an earlier run can't
    // be taken for this one.
    const ProgramRun cpack = runCommand(
        QStringLiteral(CPACK_COMMAND_PATH),
        {QStringLiteral("--config"), QStringLiteral(PROJECT_BUILD_DIR "/CPackConfig.cmake"),
         QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("-B"), _dir.path()},
        240000);
    QVERIFY2(cpack.exitCode == 0, qPrintable(cpack.output));
    const QStringList debs = QDir(_dir.path()).entryList({QStringLiteral("*.deb")}, QDir::Files);
    // Must come before first(), which needs a list that isn't empty. More than one package would
    // leave open which of them the tests are about.
    QCOMPARE(debs.size(), 1);
    _deb = QDir(_dir.path()).filePath(debs.first());

    const ProgramRun list
        = runCommand(findProgram(QStringLiteral("dpkg-deb")), {QStringLiteral("--contents"), _deb});
    QVERIFY2(list.exitCode == 0, qPrintable(list.output));
    // A line reads: mode, owner/group, size, day, time, path, so the path is field 5 counted from
    // 0. The size is padded with blanks, and SectionSkipEmpty keeps that padding from counting as
    // fields.
    for (const QString &line : list.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        _contents += line.section(QLatin1Char(' '), 5, 5, QString::SectionSkipEmpty);
}

// The path has no leading "./" here, unlike the entries of _contents: "usr/bin/ticket-agent" is
// looked up below the data folder.
QByteArray TestDebianPackage::packagedFile(const QString &path)
{
    return extractedFile(QStringLiteral("--extract"), QStringLiteral("data"), path);
}

QByteArray TestDebianPackage::controlFile(const QString &name)
{
    return extractedFile(QStringLiteral("--control"), QStringLiteral("control"), name);
}

// The package's part that dpkg-deb's option unpacks, unpacked once into folder.
QByteArray TestDebianPackage::extractedFile(const QString &option, const QString &folder,
                                            const QString &path)
{
    const QString extracted = QDir(_dir.path()).filePath(folder);
    // The folder itself is the mark that this part is unpacked, as dpkg-deb creates it. Each part
    // needs a folder name of its own, or the second one asked for would be looked up in the first.
    if (!QFileInfo::exists(extracted)) {
        const ProgramRun run
            = runCommand(findProgram(QStringLiteral("dpkg-deb")), {option, _deb, extracted});
        // Only a warning, because QVERIFY returns without a value and can't stand in a method that
        // returns one. The caller then gets an empty array and fails on its own check.
        if (run.exitCode != 0)
            qWarning("%s", qPrintable(run.output));
    }
    return fileContent(QDir(extracted).filePath(path));
}

void TestDebianPackage::holdsWhatTheInstallRulesInstall_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("source"); // empty: built, not copied
    QTest::newRow("agent") << "usr/bin/ticket-agent" << QString();
    QTest::newRow("tool") << "usr/bin/ticket-preview" << QString();
    QTest::newRow("unit") << "usr/lib/systemd/system/ticket-agent.service" << QString();
    // Installed under another name than in the source tree: systemd-sysusers reads only files
    // ending in .conf from this folder.
    QTest::newRow("service user") << "usr/lib/sysusers.d/ticket-agent.conf"
                                  << "packaging/ticket-agent.sysusers";
    // Like the unit, this has no source to compare with; serviceFilesNameTheInstalledPaths checks
    // the paths written in both.
    QTest::newRow("tmpfiles rules") << "usr/lib/tmpfiles.d/ticket-agent.conf" << QString();
    QTest::newRow("template") << "usr/share/ticket-agent/index.html"
                              << "resources/index.html";
    QTest::newRow("sample logo") << "usr/share/ticket-agent/sample-logo.svg"
                                 << "packaging/sample-logo.svg";
    QTest::newRow("example settings") << "usr/share/ticket-agent/settings.conf.example"
                                      << "packaging/settings.conf.example";
    QTest::newRow("copyright, the font's licence in it") << "usr/share/doc/ticket-agent/copyright"
                                                         << "packaging/debian/copyright";
    // Compressed, so its bytes can't equal those of a text file in the source tree; the row asks
    // only that it is there and not empty.
    QTest::newRow("changelog") << "usr/share/doc/ticket-agent/changelog.gz" << QString();
}

void TestDebianPackage::holdsWhatTheInstallRulesInstall()
{
    QFETCH(QString, path);
    QFETCH(QString, source);
    QVERIFY2(_contents.contains(QStringLiteral("./") + path), qPrintable(_contents.join(' ')));
    // Under /usr only: nothing of the configured prefix /usr/local.
    QCOMPARE(_contents.filter(QStringLiteral("/local/")), QStringList());
    const QByteArray content = packagedFile(path);
    // Catches a failed unpacking, which also reads as empty, before the comparison with the
    // source.
    QVERIFY(!content.isEmpty());
    if (!source.isEmpty())
        QCOMPARE(content, fileContent(sourceFile(source)));
    // The literal is in two pieces because a hex escape takes every hex digit that follows: in one
    // piece, the E of ELF would be read as part of the number.
    if (path.startsWith(QLatin1String("usr/bin/")))
        QVERIFY(content.startsWith("\x7f"
                                   "ELF"));
}

void TestDebianPackage::serviceFilesNameTheInstalledPaths()
{
    const QString unit = QString::fromUtf8(
        packagedFile(QStringLiteral("usr/lib/systemd/system/ticket-agent.service")));
    // The line breaks on both sides pin the whole line, so an added argument or another prefix
    // fails the test.
    QVERIFY(unit.contains(QLatin1String("\nExecStart=/usr/bin/ticket-agent\n")));
    const QString tmpfiles
        = QString::fromUtf8(packagedFile(QStringLiteral("usr/lib/tmpfiles.d/ticket-agent.conf")));
    QVERIFY2(tmpfiles.contains(QLatin1String(" /usr/share/ticket-agent/sample-logo.svg")),
             qPrintable(tmpfiles));
    QVERIFY(!tmpfiles.contains(QLatin1String("/usr/local/")));
}

// dpkg-shlibdeps' libraries, with versions, and the ones no program links.
void TestDebianPackage::dependenciesAreComputed()
{
    const QString control = QString::fromUtf8(controlFile(QStringLiteral("control")));
    // With MultilineOption ^ and $ match at each line, and the dot stops at the line's end. The
    // anchor also keeps a "Pre-Depends:" line from matching.
    const QRegularExpressionMatch depends
        = QRegularExpression(QStringLiteral("^Depends: (.*)$"), QRegularExpression::MultilineOption)
              .match(control);
    QVERIFY2(depends.hasMatch(), qPrintable(control));
    const QString list = depends.captured(1);
    // The opening "(>= " is part of what is looked for: a bare library name, without a computed
    // minimum version, fails.
    for (const char *library :
         {"libc6 (>= ", "libqt5core5a (>= ", "libqt5gui5 (>= ", "libqt5network5 (>= ",
          "libqt5printsupport5 (>= ", "libcups2 (>= ", "libstdc++6 (>= "})
        QVERIFY2(list.contains(QLatin1String(library)), qPrintable(list));
    // Qt loads SVG support as a plugin at run time, so dpkg-shlibdeps, which looks at linked
    // libraries, can't find it by itself.
    QVERIFY2(list.contains(QLatin1String("libqt5svg5")), qPrintable(list));
    QVERIFY2(list.contains(QLatin1String("systemd | systemd-standalone-sysusers")),
             qPrintable(list));
    QVERIFY(control.contains(QLatin1String("\nPackage: ticket-agent\n")));
    // The version is written out here, so it has to change together with the project's.
    QVERIFY(control.contains(QLatin1String("\nVersion: 1.11.0\n")));
}

void TestDebianPackage::scriptsEnableTheServiceAndStartNothing()
{
    const QString postinst = QString::fromUtf8(controlFile(QStringLiteral("postinst")));
    // The shell expands this to --root="..." only when DPKG_ROOT is set and not empty, and to
    // nothing otherwise. An ordinary installation thus adds the user to the running system, and
    // the throwaway root gets its own.
    QVERIFY(postinst.contains(QLatin1String("systemd-sysusers ${DPKG_ROOT:+--root=\"$DPKG_ROOT\"} "
                                            "ticket-agent.conf")));
    QVERIFY(postinst.contains(QLatin1String("deb-systemd-helper enable 'ticket-agent.service'")));
    // An agent that runs is restarted on an upgrade; none is ever started.
    QVERIFY(postinst.contains(QLatin1String("deb-systemd-invoke try-restart")));
    for (const QString &script : {postinst, QString::fromUtf8(controlFile(QStringLiteral("prerm"))),
                                  QString::fromUtf8(controlFile(QStringLiteral("postrm")))}) {
        // A script missing from the package reads as an empty string and fails here; without this
        // check the two negative ones below would pass on it.
        QVERIFY(script.startsWith(QLatin1String("#!/bin/sh\n")));
        // The word boundary lets "try-restart 'ticket-agent.service'" through, since "start" there
        // follows a letter, but finds "invoke start 'ticket-agent.service'", with or without the
        // quote.
        QVERIFY(!script.contains(QRegularExpression(QStringLiteral("\\bstart '?ticket-agent"))));
        QVERIFY(!script.contains(QLatin1String("enable --now")));
    }
    QVERIFY(QString::fromUtf8(controlFile(QStringLiteral("prerm")))
                .contains(QLatin1String("deb-systemd-invoke stop 'ticket-agent.service'")));
    QVERIFY(QString::fromUtf8(controlFile(QStringLiteral("postrm")))
                .contains(QLatin1String("deb-systemd-helper purge 'ticket-agent.service'")));
}

void TestDebianPackage::lintianReportsNoErrors()
{
    const QString lintian = findProgram(QStringLiteral("lintian"));
    if (lintian.isEmpty())
        QSKIP("SKIP: lintian not installed (scripts/setup installs it)");
    const ProgramRun run = runCommand(lintian, {_deb}, 240000);
    // Exit code 1 for errors only (warnings give 0 with lintian's defaults).
    const QStringList errors
        = run.output.split(QLatin1Char('\n')).filter(QRegularExpression(QStringLiteral("^E: ")));
    // The exit code is checked as well, so a lintian that fails without printing an "E: " line
    // doesn't pass as a clean verdict.
    QVERIFY2(errors.isEmpty() && run.exitCode == 0, qPrintable(run.output));
}

// dpkg --root with the scripts run here (DPKG_ROOT set): the user in the
// root's passwd, the working directory its own with the sample logo, the
// unit enabled and nothing started (there is no systemd there to start it);
// remove keeps the station's directory, purge takes it and the enablement.
void TestDebianPackage::installsAndPurgesInAThrowawayRoot()
{
    if (::geteuid() != 0)
        QSKIP("SKIP: dpkg --root installs files owned by root: run as root");
    for (const char *tool : {"dpkg", "systemd-sysusers", "systemd-tmpfiles", "deb-systemd-helper"})
        if (findProgram(QLatin1String(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("SKIP: %1 not installed").arg(QLatin1String(tool))));

    QTemporaryDir root(TestSupport::temporaryDirTemplate(QStringLiteral("debroot")));
    QVERIFY(root.isValid());
    const QDir r(root.path());
    // The least that dpkg needs for its database, plus etc for the passwd file that
    // systemd-sysusers writes.
    for (const char *dir : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "etc"})
        QVERIFY(r.mkpath(QLatin1String(dir)));
    // An empty status file stands for a system with no package installed; dpkg expects the file to
    // exist.
    for (const char *file : {"var/lib/dpkg/status", "var/lib/dpkg/available"}) {
        QFile empty(r.filePath(QLatin1String(file)));
        QVERIFY(empty.open(QIODevice::WriteOnly));
    }
    const QString dpkg = findProgram(QStringLiteral("dpkg"));
    // The root has no shell or libraries: the scripts run here, and the
    // libraries the package depends on are not there.
    const QStringList common{QStringLiteral("--root=") + root.path(),
                             QStringLiteral("--force-script-chrootless"),
                             QStringLiteral("--force-depends"), QStringLiteral("--log=/dev/null")};
    const ProgramRun install = runCommand(dpkg, common + QStringList{QStringLiteral("-i"), _deb});
    QVERIFY2(install.exitCode == 0, qPrintable(install.output));

    const QStringList passwd
        = QString::fromUtf8(fileContent(r.filePath(QStringLiteral("etc/passwd"))))
              .split(QLatin1Char('\n'))
              .filter(QRegularExpression(QStringLiteral("^ticket-agent:")));
    QCOMPARE(passwd.size(), 1);
    // The passwd fields are name, password, UID, GID, comment, home and shell, so 2 is the UID and
    // 5 the home. value() gives an empty string for a line that is too short, so the comparison
    // fails instead of reading past the end.
    const QStringList user = passwd.first().split(QLatin1Char(':'));
    QCOMPARE(user.value(5), QStringLiteral("/var/lib/ticket-agent"));
    const QString home = r.filePath(QStringLiteral("var/lib/ticket-agent"));
    struct stat status;
    QCOMPARE(::stat(QFile::encodeName(home).constData(), &status), 0);
    // Compared as numbers, because the user is in the throwaway root's passwd and the host can't
    // be relied on to know the name.
    QCOMPARE(QString::number(status.st_uid), user.value(2));
    // The mask drops the file type bits that st_mode also carries; what is left must give access
    // to the owner alone.
    QCOMPARE(int(status.st_mode & 0777), 0700);
    QCOMPARE(fileContent(QDir(home).filePath(QStringLiteral("data/icon.svg"))),
             fileContent(sourceFile(QStringLiteral("packaging/sample-logo.svg"))));
    QVERIFY(!QFile::exists(QDir(home).filePath(QStringLiteral("settings.conf"))));
    const QString wanted = r.filePath(
        QStringLiteral("etc/systemd/system/multi-user.target.wants/ticket-agent.service"));
    // The link holds the path as the installed system sees it, without the throwaway root in
    // front. Its text is read, so the target need not exist on this machine.
    QCOMPARE(QFileInfo(wanted).symLinkTarget(),
             QStringLiteral("/usr/lib/systemd/system/ticket-agent.service"));
    QVERIFY(QFileInfo(r.filePath(QStringLiteral("usr/bin/ticket-agent"))).isExecutable());

    // A station's settings stay through a remove, and go with a purge.
    QFile settings(QDir(home).filePath(QStringLiteral("settings.conf")));
    // Written by hand after the installation, so dpkg doesn't list it among the package's files
    // and a plain remove has no reason to delete it.
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write("[mqtt]\nhost=192.0.2.1\n");
    settings.close();
    const ProgramRun remove = runCommand(
        dpkg, common + QStringList{QStringLiteral("-r"), QStringLiteral("ticket-agent")});
    QVERIFY2(remove.exitCode == 0, qPrintable(remove.output));
    QVERIFY(!QFile::exists(r.filePath(QStringLiteral("usr/bin/ticket-agent"))));
    QVERIFY(settings.exists());
    const ProgramRun purge = runCommand(
        dpkg, common + QStringList{QStringLiteral("-P"), QStringLiteral("ticket-agent")});
    QVERIFY2(purge.exitCode == 0, qPrintable(purge.output));
    QVERIFY(!QFileInfo::exists(home));
    // isSymLink looks at the link itself. exists() would follow it to a path outside the throwaway
    // root and could report a link left behind as gone.
    QVERIFY(!QFileInfo(wanted).isSymLink());
}

// What a technician sees first: install the package, run the setup program.
void TestDebianPackage::readmeFirstScreenNamesThePackageAndTheSetupProgram()
{
    QFile readme(sourceFile(QStringLiteral("README.md")));
    QVERIFY(readme.open(QIODevice::ReadOnly | QIODevice::Text));
    QStringList lines;
    while (!readme.atEnd() && lines.size() < 80)
        lines += QString::fromUtf8(readme.readLine());
    // simplified() turns line breaks and runs of blanks into single spaces, so a phrase wrapped
    // over two lines is still found.
    const QString firstScreen = lines.join(QString()).simplified();
    // The package's name comes from the file just built, so the README's command has to name that
    // very file, and a new file name needs a new README line.
    for (const QString &phrase :
         {QStringLiteral("install the package"),
          QStringLiteral("sudo apt install ./") + QFileInfo(_deb).fileName(),
          QStringLiteral("run the setup program `%1`")
              .arg(QFileInfo(QStringLiteral(TICKET_AGENT_WINDOWS_SETUP)).fileName())})
        QVERIFY2(firstScreen.contains(phrase), qPrintable(phrase));
}

// Runs with a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestDebianPackage)
#include "tst_debian_package.moc"
