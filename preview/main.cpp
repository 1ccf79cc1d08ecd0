// ticket-preview: the application around the tool's commands (preview/command.h).

#include "preview/command.h"
#include "process/runtimedirectory.h"
#include "resources/ticketfont.h"

#include <QGuiApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
#ifndef Q_OS_WIN
    // The tool never opens a window, so unless told otherwise it renders
    // offscreen: it then runs over ssh and under sudo without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    useOwnRuntimeDirectory();
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ticket-preview"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TICKET_PREVIEW_VERSION));

    // Qt's own messages (the composer's and the settings' progress lines
    // included) keep Qt's default output on stderr; the agent's log file is
    // left to the agent, so that it records only tickets the agent handled.
    QTextStream out(stdout);
    QTextStream err(stderr);
    out.setCodec("UTF-8");
    err.setCodec("UTF-8");

    // The agent's font, so that a preview shows the ticket the agent prints.
    const QString fontProblem = registerTicketFonts();
    if (!fontProblem.isEmpty())
        err << "ticket-preview: " << fontProblem << Qt::endl;

    return runCommand(app.arguments(), out, err);
}
