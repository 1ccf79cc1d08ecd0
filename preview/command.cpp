/*
 * Turns a command line into one command's run and its exit code. runCommand takes a known command
 * word out of the list and hands the remaining arguments to that command; with no such word, the
 * run is a preview. The check, test-print and connection commands first get their directory from
 * stationDirectory, which ends the process itself on --help or a bad command line, so those
 * commands start only with a usable argument. Command lines refused here are reported through
 * usageError and give ExitUsage.
 */
#include "preview/command.h"

#include "preview/connection.h"
#include "preview/previewoptions.h"
#include "preview/stationcheck.h"
#include "preview/stations.h"
#include "preview/testprint.h"
#include "preview/ticketpreview.h"

#include <QCommandLineParser>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>

namespace {

// A command line that cannot be run: the reason and the usage on stderr.
void usageError(const QString &error)
{
    // The last Qt::endl flushes the stream, so the message is written before stationDirectory
    // calls std::exit.
    QTextStream err(stderr);
    err.setCodec("UTF-8");
    err << "ticket-preview: " << error << Qt::endl
        << "Usage:" << Qt::endl
        << previewUsage() << "Try 'ticket-preview --help' for more information." << Qt::endl;
}

// `check [directory]` and `test-print [directory]`: the station's working
// directory, the current one by default.
QString stationDirectory(const QStringList &arguments, const QString &command,
                         const QString &description)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(description);
    parser.addHelpOption();
    parser.addPositionalArgument(
        QStringLiteral("directory"),
        QStringLiteral("The agent's working directory (default: the current directory)."),
        QStringLiteral("[directory]"));
    // The parser takes element 0 for the program's name and skips it. Joining the command to it
    // keeps the command out of the positional arguments, so the limit of one below counts
    // directories only. The list must not be empty.
    QStringList withCommand = arguments;
    withCommand[0] += QLatin1Char(' ') + command;
    if (!parser.parse(withCommand)) {
        usageError(parser.errorText());
        std::exit(ExitUsage);
    }
    // showHelp ends the process. It comes before the count of directories, so --help works even
    // with too many of them.
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(ExitOk);
    if (parser.positionalArguments().size() > 1) {
        usageError(QStringLiteral("%1 takes one directory").arg(command));
        std::exit(ExitUsage);
    }
    // Only the text is settled here; whether the directory exists is left to the command.
    return parser.positionalArguments().value(0, QStringLiteral("."));
}

int printVersion(QTextStream &out)
{
    // qVersion() is the Qt library loaded at run time, QT_VERSION_STR the one compiled against.
    // They can differ when Qt is a shared library, so both are printed.
    out << "ticket-agent " << TICKET_PREVIEW_VERSION << Qt::endl
        << "Qt " << qVersion() << " (built with " << QT_VERSION_STR << ")" << Qt::endl;
    return ExitOk;
}

} // namespace

int runCommand(const QStringList &commandLine, QTextStream &out, QTextStream &err)
{
    // The first argument may name a subcommand; without one it is a preview,
    // as ticket-preview has always been.
    QStringList arguments = commandLine;
    // value(1) gives an empty string when there is no argument, which leads to the preview at the
    // end.
    const QString command = arguments.value(1);
    if (command == QLatin1String("check") || command == QLatin1String("test-print")
        || command == QLatin1String("version") || command == QLatin1String("preview")
        || command == QLatin1String("stations") || command == QLatin1String("connection"))
        arguments.removeAt(1);
    // A mistyped command ("chek") is no service name: nothing is run or written.
    else if (!command.isEmpty() && !command.startsWith(QLatin1Char('-'))) {
        usageError(QStringLiteral("unknown command \"%1\"").arg(command));
        return ExitUsage;
    }

    if (command == QLatin1String("version"))
        return printVersion(out);
    // The directory is worked out before runCheck is entered, so --help or a second directory ends
    // the run before anything is checked.
    if (command == QLatin1String("check"))
        return runCheck(stationDirectory(arguments, command,
                                         QStringLiteral("Checks a station before it goes live, "
                                                        "writing nothing: settings, topics, "
                                                        "template, logo, printer and broker.\n"
                                                        "Exit code 0 when nothing failed, 1 "
                                                        "otherwise.")),
                        out);
    if (command == QLatin1String("test-print"))
        return runTestPrint(stationDirectory(arguments, command,
                                             QStringLiteral("Prints one sample ticket the way "
                                                            "the agent prints, and reports the "
                                                            "job.\nExit code 0 when the print "
                                                            "system took the job, 1 otherwise.")),
                            out, err);
    if (command == QLatin1String("stations"))
        return runStations(arguments, out, err);

    if (command == QLatin1String("connection"))
        return runConnection(stationDirectory(arguments, command,
                                              QStringLiteral("Prints the broker, port, user "
                                                             "name, password and topics the "
                                                             "agent takes from settings.conf, "
                                                             "as shell assignments, writing "
                                                             "nothing.")),
                             out, err);

    PreviewOptions options;
    QString error;
    // The command word is gone from the list by now, so the parser is told whether it was there.
    // `preview Cashier 17` arrives as the program's name, Cashier and 17, with afterCommand true.
    if (!parsePreviewOptions(arguments, command == QLatin1String("preview"), &options, &error)) {
        usageError(error);
        return ExitUsage;
    }
    return runPreview(options, out, err);
}
