/*
 * Asks systemctl about one fixed unit and, when that unit works in the given directory, brings its
 * PRINTER into this process. serviceEnvironment parses two properties and accepts the unit only if
 * both directories resolve to the same path. adoptServicePrinter then acts on that result, so it
 * has to run before anything that is meant to see the service's PRINTER. Outside Linux the lookup
 * returns found as false and adoption changes nothing.
 */
#include "preview/serviceenvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#ifdef Q_OS_LINUX
namespace {

const QString Unit = QStringLiteral("ticket-agent.service");
// systemctl answers at once; a hung D-Bus must not hold the check.
const int SystemctlTimeoutMs = 5000;

// "A=1 \"B=two words\" C=3" as systemd writes an Environment= list.
QStringList assignments(const QString &text)
{
    QStringList result;
    QString current;
    bool quoted = false;
    for (const QChar c : text) {
        // Quote marks are dropped and only decide whether a space splits: in "B=two words" the
        // inner space is kept because quoted is true there.
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
        } else if (c == QLatin1Char(' ') && !quoted) {
            if (!current.isEmpty())
                result << current;
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.isEmpty())
        result << current;
    return result;
}

QString canonical(const QString &path)
{
    // canonicalFilePath is empty for a path that does not exist. Without the fallback, two
    // different missing directories would both become empty and compare as equal.
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : resolved;
}

} // namespace
#endif

ServiceEnvironment serviceEnvironment(const QString &directory)
{
    ServiceEnvironment service;
#ifdef Q_OS_LINUX
    QProcess systemctl;
    systemctl.setProcessChannelMode(QProcess::SeparateChannels);
    systemctl.start(QStringLiteral("systemctl"),
                    {QStringLiteral("show"), Unit, QStringLiteral("--property=WorkingDirectory"),
                     QStringLiteral("--property=Environment")});
    // This also returns false when systemctl could not be started, so a machine without it leaves
    // here too, with found still false.
    if (!systemctl.waitForFinished(SystemctlTimeoutMs)) {
        systemctl.kill();
        systemctl.waitForFinished(1000);
        return service;
    }
    if (systemctl.exitStatus() != QProcess::NormalExit || systemctl.exitCode() != 0)
        return service;
    QString workingDirectory;
    QString printer;
    const QString output = QString::fromUtf8(systemctl.readAllStandardOutput().left(65536));
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("WorkingDirectory=")))
            workingDirectory = line.mid(int(qstrlen("WorkingDirectory=")));
        else if (line.startsWith(QLatin1String("Environment="))) {
            for (const QString &assignment : assignments(line.mid(int(qstrlen("Environment="))))) {
                if (assignment.startsWith(QLatin1String("PRINTER=")))
                    printer = assignment.mid(int(qstrlen("PRINTER=")));
            }
        }
    }
    // Both sides are resolved, so a directory reached through a symbolic link still matches the
    // unit's own spelling of it.
    if (workingDirectory.isEmpty() || canonical(workingDirectory) != canonical(directory))
        return service;
    service.found = true;
    service.unit = Unit;
    service.printer = printer;
#else
    Q_UNUSED(directory)
#endif
    return service;
}

QString adoptServicePrinter(const ServiceEnvironment &service)
{
    if (!service.found || service.printer.isNull())
        return QString();
    // Read before the variable is overwritten, because the returned line names the old value.
    const QString own = qEnvironmentVariable("PRINTER");
    qputenv("PRINTER", service.printer.toLocal8Bit());
    if (own == service.printer)
        return QString();
    return QStringLiteral("%1 sets PRINTER=%2 for the agent%3: judged with the service's")
        .arg(service.unit, service.printer,
             own.isEmpty() ? QString() : QStringLiteral(" (here PRINTER=%1)").arg(own));
}
