#include "app/logcategories.h"
#include "app/logsink.h"
#include "agent/ticketagent.h"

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

    // Declared after the application object, so it is destroyed first.
    TicketAgent agent;
    agent.setUp();

    qCDebug(STD) << "application started, ver." << TICKET_AGENT_VERSION;

    return app.exec();
}
