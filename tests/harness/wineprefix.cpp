/*
 * Builds a private Wine installation in a temporary directory, so that tests can run Windows
 * programs without touching the user's own, and edits its registry with Wine's reg tool. create()
 * has to succeed before the registry and printer methods are of use. They and create() send their
 * commands through run(), which applies environment() and so keeps them all in one prefix. Two
 * things end the Wine processes: the destructor in the normal case, and a detached watcher when
 * the test process dies without running it.
 */
#include "tests/harness/wineprefix.h"

#include "tests/harness/support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

namespace TestSupport {

namespace {

constexpr int BootTimeoutMs = 180000;
constexpr int RegTimeoutMs = 60000;

// Shared by setDefaultPrinter() and defaultPrinter(), so that both use the same place.
const QString DeviceKey
    = QStringLiteral("HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows");

QString findWineProgram(const QString &name, const QString &debianPath)
{
    const QString onPath = findProgram(name);
    if (!onPath.isEmpty())
        return onPath;
    // Debian keeps these programs outside PATH. An empty result is not reported here but by
    // create().
    return QFileInfo(debianPath).isExecutable() ? debianPath : QString();
}

} // namespace

WinePrefix::WinePrefix()
    : _dir(temporaryDirTemplate(QStringLiteral("wine")))
    , _wine(findWine())
    , _wineserver(findWineProgram(QStringLiteral("wineserver"),
                                  QStringLiteral("/usr/lib/wine/wineserver64")))
{
}

WinePrefix::~WinePrefix()
{
    if (_created)
        endWineProcesses();
}

QString WinePrefix::findWine()
{
    return findWineProgram(QStringLiteral("wine64"), QStringLiteral("/usr/lib/wine/wine64"));
}

bool WinePrefix::create()
{
    if (_wine.isEmpty() || _wineserver.isEmpty()) {
        _error = QStringLiteral(
            "wine64 or wineserver not found (scripts/setup --windows installs wine64)");
        return false;
    }
    if (!_dir.isValid()) {
        _error = QStringLiteral("no directory for the prefix: ") + _dir.errorString();
        return false;
    }
    // The watcher runs before the first Wine process exists, so a test that dies during the boot
    // is covered too. _created is set this early for the same reason: after a create() that fails
    // further down, the destructor still ends what was started.
    startWatcher();
    _created = true;

    QFile fonts(_dir.filePath(QStringLiteral("fonts.conf")));
    // Has to be written before wineboot runs, since environment() points FONTCONFIG_FILE at it.
    // Fonts come from one system directory and the cache stays in the prefix, apart from the
    // user's font settings.
    const QByteArray config
        = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
          "<fontconfig>\n  <dir>/usr/share/fonts/truetype</dir>\n  <cachedir>"
        + _dir.filePath(QStringLiteral("fontconfig")).toUtf8() + "</cachedir>\n</fontconfig>\n";
    if (!fonts.open(QIODevice::WriteOnly) || fonts.write(config) != config.size()) {
        _error = QStringLiteral("cannot write ") + fonts.fileName();
        return false;
    }
    fonts.close();

    QString output;
    if (!run({_wine, QStringLiteral("wineboot"), QStringLiteral("--init")}, &output,
             BootTimeoutMs)) {
        _error = QStringLiteral("wineboot --init failed: ") + output.right(2000);
        return false;
    }
    // wineboot returns before the services it started have settled.
    if (!run({_wineserver, QStringLiteral("-w")}, &output, BootTimeoutMs)) {
        _error = QStringLiteral("Wine did not settle: ") + output.right(2000);
        return false;
    }
    // A crash is reported in the output, not in a dialog that waits for a click.
    return addRegistryValue(QStringLiteral("HKCU\\Software\\Wine\\WineDbg"),
                            QStringLiteral("ShowCrashDialog"), QStringLiteral("REG_DWORD"),
                            QStringLiteral("0"));
}

QString WinePrefix::path() const
{
    return _dir.path();
}

QStringList WinePrefix::launcher() const
{
    // Goes in front of a Windows program's path; the caller must also pass environment(), or Wine
    // would use the user's default prefix.
    return {_wine};
}

QProcessEnvironment WinePrefix::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("WINEPREFIX"), _dir.path());
    // wineserver's socket directory (wine-XXXXXX) goes inside the prefix too.
    env.insert(QStringLiteral("TMPDIR"), _dir.path());
    // Silences Wine's own debug messages, which would otherwise mix with the output that run()
    // collects.
    env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    // "d" disables a library: without mscoree and mshtml Wine does not offer to install Mono and
    // Gecko, and without winemenubuilder it adds no menu entries to the host's desktop.
    env.insert(QStringLiteral("WINEDLLOVERRIDES"),
               QStringLiteral("mscoree,mshtml=d;winemenubuilder.exe=d"));
    env.insert(QStringLiteral("FONTCONFIG_FILE"), _dir.filePath(QStringLiteral("fonts.conf")));
    // With no display to connect to, Wine cannot open windows on the desktop of whoever runs the
    // tests.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

// With the prefix /tmp/p, "c:\out\a.pdf" gives /tmp/p/drive_c/out/a.pdf and "Z:\etc" gives /etc.
// The drive letter may be in either case, but the rest keeps its case. Other drives and relative
// paths give an empty string.
QString WinePrefix::hostPath(const QString &windowsPath) const
{
    QString path = windowsPath;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString drive = path.left(2).toUpper();
    const QString rest = path.mid(2);
    // Wine's own drives: C: is drive_c in the prefix, Z: the root.
    if (drive == QLatin1String("C:"))
        return QDir::cleanPath(_dir.path() + QStringLiteral("/drive_c") + rest);
    if (drive == QLatin1String("Z:"))
        return QDir::cleanPath(rest.isEmpty() ? QStringLiteral("/") : rest);
    return QString();
}

bool WinePrefix::setRegistryValue(const QString &key, const QString &name, const QString &value)
{
    return addRegistryValue(key, name, QStringLiteral("REG_SZ"), value);
}

bool WinePrefix::addRegistryValue(const QString &key, const QString &name, const QString &type,
                                  const QString &value)
{
    // The arguments go as a list without a shell, so a key with a space, as in "Windows NT", needs
    // no quotes. /f overwrites an existing value; without it reg would ask first.
    const QStringList args{_wine,
                           QStringLiteral("reg"),
                           QStringLiteral("add"),
                           key,
                           QStringLiteral("/v"),
                           name,
                           QStringLiteral("/t"),
                           type,
                           QStringLiteral("/d"),
                           value,
                           QStringLiteral("/f")};
    QString output;
    if (!run(args, &output, RegTimeoutMs)) {
        // arg() with three strings replaces in one pass, so a "%1" inside the key or the output
        // stays as it is.
        _error = QStringLiteral("reg add %1 %2 failed: %3").arg(key, name, output.right(2000));
        return false;
    }
    return true;
}

// Empty when the query fails and also when the value is not a REG_SZ, so a caller cannot tell
// these from an empty value.
QString WinePrefix::registryValue(const QString &key, const QString &name)
{
    QString output;
    if (!run({_wine, QStringLiteral("reg"), QStringLiteral("query"), key, QStringLiteral("/v"),
              name},
             &output, RegTimeoutMs))
        return QString();
    // "    device    REG_SZ    value"; value names are case-blind.
    const QRegularExpression line(
        QStringLiteral("^\\s+%1\\s+REG_SZ\\s+(.*)$").arg(QRegularExpression::escape(name)),
        QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);
    // Without a match captured(1) is empty. trimmed() also takes off the carriage return that ends
    // a Windows line.
    return line.match(output).captured(1).trimmed();
}

bool WinePrefix::setDefaultPrinter(const QString &queue)
{
    // Both %1 are filled: queue "office" is stored as "office,winspool,CUPS:office".
    return setRegistryValue(DeviceKey, QStringLiteral("Device"),
                            QStringLiteral("%1,winspool,CUPS:%1").arg(queue));
}

QString WinePrefix::defaultPrinter()
{
    // The part before the first comma is the queue name again; with no value stored the result is
    // empty.
    return registryValue(DeviceKey, QStringLiteral("Device")).section(QLatin1Char(','), 0, 0);
}

QString WinePrefix::errorString() const
{
    return _error;
}

// The first argument is the program, so the list must not be empty. output is set on success as
// well as on failure.
bool WinePrefix::run(const QStringList &arguments, QString *output, int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(environment());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(arguments.first(), arguments.mid(1));
    if (!process.waitForFinished(timeoutMs)) {
        // The process is stopped before its output is read, so what it wrote while ending is
        // included.
        stopProcess(process, 10000);
        *output = QString::fromLocal8Bit(process.readAll()) + QStringLiteral(" (timed out)");
        return false;
    }
    *output = QString::fromLocal8Bit(process.readAll());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A detached shell that outlives this process: once it has gone, however it
// went, it ends the prefix's Wine processes and removes the prefix. When the
// destructor has done that already, it finds nothing left to do.
void WinePrefix::startWatcher()
{
    // Its output goes nowhere, so that it holds no pipe of the test runner open.
    const QString script = QStringLiteral(
        "exec </dev/null >/dev/null 2>&1; tail --pid=\"$1\" -f /dev/null; "
        "if [ -d \"$2\" ]; then WINEPREFIX=\"$2\" TMPDIR=\"$2\" \"$3\" -k; rm -rf \"$2\"; fi");
    // The shell sees the name as $0, this pid as $1, the prefix as $2 and wineserver as $3. tail
    // follows an empty file and returns once the pid is gone. Starting in "/" keeps the watcher
    // from holding the test's working directory in use.
    QProcess::startDetached(QStringLiteral("/bin/sh"),
                            {QStringLiteral("-c"), script, QStringLiteral("wine-prefix-watcher"),
                             QString::number(QCoreApplication::applicationPid()), _dir.path(),
                             _wineserver},
                            QStringLiteral("/"));
}

void WinePrefix::endWineProcesses()
{
    QString output;
    run({_wineserver, QStringLiteral("-k")}, &output, RegTimeoutMs);
    // -k ends the server with its programs, and -w waits until it has gone, so that nothing still
    // writes to the prefix while the directory is being removed.
    run({_wineserver, QStringLiteral("-w")}, &output, RegTimeoutMs);
}

} // namespace TestSupport
