/*
 * Reads a preview's command line into PreviewOptions and holds the tool's usage and help texts.
 * parsePreviewOptions lets the parser split the arguments, answers --help and --version, then
 * refuses combinations that contradict each other and values out of range. The caller's options
 * are filled in only after every check has passed, so on false they are unchanged and *error holds
 * the reason. previewUsage serves both the help text here and the usage message for a refused
 * command line.
 */
#include "preview/previewoptions.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>

namespace {

const QString defaultServiceName = QStringLiteral("Cashier");
const QString defaultTicketNumber = QStringLiteral("17");
const QString defaultPdfFile = QStringLiteral("ticket-preview.pdf");
const int defaultResolution = 203; // the usual resolution of thermal ticket printers
const int maximumResolution = 1200;

QString description()
{
    // Each arg() fills the lowest-numbered marker left, so the calls follow the numbers and not
    // the places in the text: ExitUsage, third in the chain, fills %3 although %4 stands before
    // it. The usage goes in last as %7, so no later arg() can touch its text.
    return QStringLiteral(
               "The technicians' tool of the ticket agent.\n"
               "%7"
               "\n"
               "preview shows a ticket without printing it. Run it in the agent's working "
               "directory:\n"
               "it loads settings.conf there as the agent does (writing missing defaults back),\n"
               "composes a ticket from the template that the settings name (or the built-in\n"
               "one) and writes it as a PDF on exactly the configured paper and, on request,\n"
               "as a PNG image. Without --pdf and --png it writes %1.\n"
               "\n"
               "Exit codes: %2 done, %4 template cannot be read, %3 bad command line,\n"
               "%5 request file missing, too large or not a JSON object, %6 output cannot be "
               "written completely.")
        .arg(defaultPdfFile)
        .arg(ExitOk)
        .arg(ExitUsage)
        .arg(ExitTemplate)
        .arg(ExitRequest)
        .arg(ExitOutput)
        .arg(previewUsage());
}

} // namespace

QString previewUsage()
{
    // The closing line break is needed: usageError writes its next sentence straight after this
    // text.
    return QStringLiteral(
        "  ticket-preview [options]               preview a sample ticket\n"
        "  ticket-preview preview [options] [service] [number]\n"
        "  ticket-preview check [directory]       check a station, writing nothing\n"
        "  ticket-preview test-print [directory]  print one sample ticket\n"
        "  ticket-preview version                 the agent's version and Qt's\n");
}

bool parsePreviewOptions(const QStringList &arguments, bool afterCommand, PreviewOptions *options,
                         QString *error)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(description());
    parser.addHelpOption();
    parser.addVersionOption();

    const QCommandLineOption requestOption(
        QStringLiteral("request"),
        QStringLiteral("Compose the ticket from the ticket request (JSON, as the agent receives "
                       "it) in <file>."),
        QStringLiteral("file"));
    const QCommandLineOption pdfOption(QStringLiteral("pdf"),
                                       QStringLiteral("Write the ticket as a PDF to <file>."),
                                       QStringLiteral("file"));
    const QCommandLineOption pngOption(
        QStringLiteral("png"),
        QStringLiteral("Write the first page of the ticket as a PNG image to <file>."),
        QStringLiteral("file"));
    // The default is given to the parser as text, so value() returns "203" when the option is
    // absent and the range check below needs no special case.
    const QCommandLineOption resolutionOption(
        QStringLiteral("resolution"),
        QStringLiteral("Resolution of the PNG image in dots per inch, 1 to %1 (default %2).")
            .arg(maximumResolution)
            .arg(defaultResolution),
        QStringLiteral("dpi"), QString::number(defaultResolution));
    const QCommandLineOption serviceOption(
        QStringLiteral("service"),
        QStringLiteral("Service name of the sample request (default \"%1\").")
            .arg(defaultServiceName),
        QStringLiteral("name"));
    const QCommandLineOption numberOption(
        QStringLiteral("number"),
        QStringLiteral("Ticket number of the sample request (default \"%1\").")
            .arg(defaultTicketNumber),
        QStringLiteral("number"));
    parser.addOptions(
        {requestOption, pdfOption, pngOption, resolutionOption, serviceOption, numberOption});
    // These declarations only feed the help text. The parser accepts any number of words, so the
    // limit is checked further down.
    parser.addPositionalArgument(
        QStringLiteral("service"),
        QStringLiteral("After preview: service name of the sample request, as --service."),
        QStringLiteral("[service]"));
    parser.addPositionalArgument(
        QStringLiteral("number"),
        QStringLiteral("After preview: ticket number of the sample request, as --number."),
        QStringLiteral("[number]"));

    // parse, not process: a bad command line exits with the tool's own code.
    if (!parser.parse(arguments)) {
        *error = parser.errorText();
        return false;
    }
    // Reached only when parsing succeeded, so --help beside an unknown option reports the error
    // instead. showHelp and showVersion both end the process.
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(ExitOk);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();

    const QStringList positional = parser.positionalArguments();
    // runCommand has already refused a wrong word in first place; this catches one that follows an
    // option, as in `--pdf a.pdf Cashier`.
    if (!afterCommand && !positional.isEmpty()) {
        *error = QStringLiteral("unknown command \"%1\"").arg(positional.constFirst());
        return false;
    }
    // A service name of several words must be quoted: `preview Cash desk 17` has three words and
    // is refused.
    if (positional.size() > 2) {
        *error
            = QStringLiteral("too many arguments: give at most a service name and a ticket number");
        return false;
    }
    // Even a mix without overlap is refused, such as `preview Cashier --number 5`.
    if (!positional.isEmpty() && (parser.isSet(serviceOption) || parser.isSet(numberOption))) {
        *error = QStringLiteral("give the service name and number either as words or as --service "
                                "and --number, not both");
        return false;
    }
    // Only what was given counts, not the defaults, so --request alone passes the next check.
    const bool sample
        = !positional.isEmpty() || parser.isSet(serviceOption) || parser.isSet(numberOption);
    if (parser.isSet(requestOption) && sample) {
        *error = QStringLiteral("give either --request or a service name and number, not both");
        return false;
    }

    for (const QCommandLineOption &output : {pdfOption, pngOption}) {
        // An empty name means "no such output" in PreviewOptions, so `--pdf=` would otherwise be
        // taken as a wish for no PDF.
        if (parser.isSet(output) && parser.value(output).isEmpty()) {
            *error = QStringLiteral("--%1 needs a file name").arg(output.names().constFirst());
            return false;
        }
    }

    bool resolutionIsNumber = false;
    // toInt returns 0 and clears the flag for text such as "300dpi" or "203.5". The flag and the
    // range lead to the same message, which quotes the text as typed.
    const int resolution = parser.value(resolutionOption).toInt(&resolutionIsNumber);
    if (!resolutionIsNumber || resolution < 1 || resolution > maximumResolution) {
        *error = QStringLiteral("--resolution must be a whole number from 1 to %1, not \"%2\"")
                     .arg(maximumResolution)
                     .arg(parser.value(resolutionOption));
        return false;
    }

    // A word comes first, then the option, then the default. `preview Enquiries` gives Enquiries
    // and 17; `--number 5` gives Cashier and 5.
    options->serviceName = positional.value(
        0, parser.isSet(serviceOption) ? parser.value(serviceOption) : defaultServiceName);
    options->ticketNumber = positional.value(
        1, parser.isSet(numberOption) ? parser.value(numberOption) : defaultTicketNumber);
    // value() is empty for an option that was not given, which is how PreviewOptions marks a file
    // as not wanted.
    options->requestFile = parser.value(requestOption);
    options->pdfFile = parser.value(pdfOption);
    options->pngFile = parser.value(pngOption);
    options->resolution = resolution;
    // The default PDF stands in only when no output was named: with `--png a.png` alone, no PDF is
    // asked for.
    if (!parser.isSet(pdfOption) && !parser.isSet(pngOption))
        options->pdfFile = defaultPdfFile;
    return true;
}
