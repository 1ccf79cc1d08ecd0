#include "agent/ticketagent.h"
#include "app/logsink.h"
#include "logging/logcategories.h"
#include "process/directorylock.h"
#include "process/runtimedirectory.h"
#include "process/stopsignals.h"
#include "resources/ticketfont.h"

#include <QApplication>
#include <QDir>
#include <QtGlobal>

#include <cstdio>

namespace {

// An unattended service has no display; without one the default platform
// plugin would abort the start. Windows always has its own platform.
void chooseHeadlessPlatform()
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
}

// One agent per working directory. Only a running agent on this machine
// keeps the next one out; a directory that cannot hold the lock is said, and
// the agent runs unguarded.
bool holdDirectoryLock(const DirectoryLock &lock)
{
    const QString directory = QDir::toNativeSeparators(QDir::currentPath());
    switch (lock.state()) {
    case DirectoryLock::State::Held:
        return true;
    case DirectoryLock::State::HeldByOther:
        qCDebug(ERR).noquote() << QStringLiteral(
                                      "another agent (pid %1) already runs in %2: this one stops")
                                      .arg(lock.holderPid())
                                      .arg(directory);
        return false;
    case DirectoryLock::State::Unusable:
        break;
    }
    qCDebug(ERR).noquote()
        << QStringLiteral("lock file %1 cannot be made (%2): a second agent in %3 would not be "
                          "stopped")
               .arg(QDir::toNativeSeparators(QDir::current().absoluteFilePath(agentLockFileName())),
                    lock.problem(), directory);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    chooseHeadlessPlatform();
    useOwnRuntimeDirectory();
    QApplication app(argc, argv);

    const QString logFileProblem = LogSink::open();
    qInstallMessageHandler(LogSink::messageHandler);
    if (!logFileProblem.isEmpty()) {
        // Said once where a technician can see it: the console or the service's
        // journal (standard error), and the echo (standard output).
        const QByteArray text = logFileProblem.toUtf8() + '\n';
        std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
        std::fflush(stderr);
        qCDebug(ERR).noquote() << logFileProblem;
    }

    QCoreApplication::setOrganizationName(QStringLiteral("velmira"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("velmira.local"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmira_Ostrel"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TICKET_AGENT_VERSION));

    const QString fontProblem = registerTicketFonts();
    if (!fontProblem.isEmpty())
        qCDebug(ERR).noquote() << fontProblem;

    const DirectoryLock lock(agentLockFileName());
    if (!holdDirectoryLock(lock))
        return 1;

    // A service manager's SIGTERM (or Ctrl+C) ends the event loop, so the
    // agent below is destroyed and says goodbye to the broker.
    StopSignals stopSignals;
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &app, &QCoreApplication::quit);

    int exitCode = 0;
    {
        // Declared after the application object, so it is destroyed first.
        TicketAgent agent;
        agent.setUp();

        qCDebug(STD) << "application started, ver." << TICKET_AGENT_VERSION;

        exitCode = app.exec();
    }
    const QString reason = stopSignals.received();
    qCDebug(STD).noquote() << (reason.isEmpty()
                                   ? QStringLiteral("application stopped")
                                   : QStringLiteral("application stopped on %1").arg(reason));
    return exitCode;
}
