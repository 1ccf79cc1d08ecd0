#include "agent/ticketagent.h"
#include "app/logsink.h"
#include "app/stopsignals.h"
#include "logging/logcategories.h"

#include <QApplication>
#include <QtGlobal>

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

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    chooseHeadlessPlatform();
    QApplication app(argc, argv);

    LogSink::open();
    qInstallMessageHandler(LogSink::messageHandler);

    QCoreApplication::setOrganizationName(QStringLiteral("velmira"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("velmira.local"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmira_Ostrel"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TICKET_AGENT_VERSION));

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
