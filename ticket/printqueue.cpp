/*
 * Settles which print queue a ticket goes to and words the failure when there is none. chooseName
 * takes a name from the environment or an lpoptions file, resolvePrintQueue checks it with the
 * print system, and noQueueRemedy turns the resulting choice into text for the operator. The
 * PrintQueueChoice carries everything between these steps; nothing is kept from one call to the
 * next, so a changed variable or file counts from the next resolution on. A name that fails the
 * check stays in the choice, because the failure text quotes it.
 */
#include "ticket/printqueue.h"

#include "ticket/ticketdocument.h"

#include <QDir>
#include <QFile>
#include <QPrinterInfo>
#include <QtGlobal>

#ifdef TICKET_AGENT_HAVE_CUPS
#include "ticket/cupsjob.h"
#endif

namespace {

#ifndef Q_OS_WIN
// An lpoptions file is a few lines per queue.
constexpr qint64 MaxOptionsFileBytes = 256 * 1024;

// The queue of the "Default NAME[/INSTANCE] ..." line of an lpoptions file;
// empty when it has none (or cannot be read, as lp then has none either).
QString optionsDefault(const QString &path)
{
    // A missing file and an unreadable one look the same to chooseName, which then goes on to its
    // next source; the reason for a failed read is dropped.
    QByteArray content;
    QString reason;
    if (!QFile::exists(path) || !readTicketFile(path, MaxOptionsFileBytes, &content, &reason))
        return QString();
    QString found;
    for (const QByteArray &raw : content.split('\n')) {
        const QByteArray line = raw.trimmed();
        const int space = line.indexOf(' ') < 0 ? line.indexOf('\t') : line.indexOf(' ');
        // Blank lines and lines of a single word have no separator and are passed over here. The
        // keyword compares without regard to case.
        if (space <= 0 || qstricmp(line.left(space).constData(), "default") != 0)
            continue;
        QByteArray name = line.mid(space + 1).trimmed();
        // The options are cut off before the instance: "Default front/draft media=A4" gives
        // "front/draft", then "front". The other way round, a slash inside an option value could
        // be taken for the start of an instance.
        const int end = name.indexOf(' ');
        if (end >= 0)
            name.truncate(end);
        const int instance = name.indexOf('/');
        if (instance >= 0)
            name.truncate(instance);
        // The last Default line holds, as for lp.
        if (!name.isEmpty())
            found = QString::fromLocal8Bit(name);
    }
    return found;
}

QString userOptionsPath()
{
    // Without HOME the path is empty and chooseName skips it; joining it anyway would point at
    // /.cups under the root directory.
    const QString home = qEnvironmentVariable("HOME");
    return home.isEmpty() ? QString() : home + QStringLiteral("/.cups/lpoptions");
}

QString systemOptionsPath()
{
    QString root = qEnvironmentVariable("CUPS_SERVERROOT");
    if (root.isEmpty())
        root = QStringLiteral("/etc/cups");
    return root + QStringLiteral("/lpoptions");
}
#endif

// The name chosen before the print server is asked, and where it came from.
void chooseName(PrintQueueChoice *choice)
{
    // A variable that is set but empty counts as unset. The exception for "lp" applies to PRINTER
    // alone: LPDEST=lp is taken as a queue name and has to exist.
    const QString lpdest = qEnvironmentVariable("LPDEST");
    const QString printer = qEnvironmentVariable("PRINTER");
    if (!lpdest.isEmpty()) {
        choice->source = PrintQueueChoice::Lpdest;
        choice->queue = lpdest;
        return;
    }
    if (!printer.isEmpty() && printer != QLatin1String("lp")) {
        choice->source = PrintQueueChoice::Printer;
        choice->queue = printer;
        return;
    }
#ifndef Q_OS_WIN
    // The two arrays run in parallel, the user's file before the system's. The first file with a
    // usable Default line ends the search, and its path is kept for sourceText to quote.
    const QString files[] = {userOptionsPath(), systemOptionsPath()};
    const PrintQueueChoice::Source sources[]
        = {PrintQueueChoice::UserOptions, PrintQueueChoice::SystemOptions};
    for (int i = 0; i < 2; ++i) {
        if (files[i].isEmpty())
            continue;
        const QString name = optionsDefault(files[i]);
        if (!name.isEmpty()) {
            choice->source = sources[i];
            choice->queue = name;
            choice->optionsFile = files[i];
            return;
        }
    }
#endif
    // The queue stays empty here. The CUPS resolver passes that empty name on to findCupsQueue,
    // the other one asks Qt for the default printer.
    choice->source = PrintQueueChoice::ServerDefault;
}

} // namespace

QString PrintQueueChoice::sourceText() const
{
    switch (source) {
    case Lpdest:
        return QStringLiteral("LPDEST");
    case Printer:
        return QStringLiteral("PRINTER");
    case UserOptions:
    case SystemOptions:
        return QStringLiteral("the default of %1").arg(QDir::toNativeSeparators(optionsFile));
    case ServerDefault:
        return QStringLiteral("the print server's default");
    case NoSource:
        break;
    }
    return QStringLiteral("no choice");
}

#ifdef TICKET_AGENT_HAVE_CUPS

// Whether or not a name was chosen, the print server is asked. The reply's server and reason are
// copied for every status, since the failure texts need them.
PrintQueueChoice resolvePrintQueue(const std::atomic_bool *stop)
{
    PrintQueueChoice choice;
    chooseName(&choice);
    const CupsReply reply = findCupsQueue(choice.queue, stop);
    choice.server = reply.server;
    choice.reason = reply.reason;
    switch (reply.status) {
    case CupsReply::Done:
        choice.status = PrintQueueChoice::Found;
        // The server's answer replaces the chosen name; with the server default there was none
        // until now. In the other cases the name stays as chosen.
        choice.queue = reply.queue;
        break;
    case CupsReply::NotFound:
    // A refused look-up counts as no such queue, so printTicket reports it as a queue problem with
    // a remedy and not as a print system error.
    case CupsReply::Refused:
        choice.status = PrintQueueChoice::NotFound;
        break;
    case CupsReply::NoAnswer:
        choice.status = PrintQueueChoice::NoAnswer;
        break;
    case CupsReply::Down:
        choice.status = PrintQueueChoice::Down;
        break;
    }
    return choice;
}

#else

// The Windows spooler: the queue must be one it lists.
PrintQueueChoice resolvePrintQueue(const std::atomic_bool *)
{
    PrintQueueChoice choice;
    chooseName(&choice);
    // The system default is asked for just when nothing was chosen. A chosen name that does not
    // exist ends as NotFound and is not replaced by the default.
    if (choice.source == PrintQueueChoice::ServerDefault)
        choice.queue = QPrinterInfo::defaultPrinterName();
    // An empty name means the system has no default printer, and a null printer info means it
    // lists no queue of that name. This branch knows no third status, and leaves server and reason
    // empty.
    const bool exists
        = !choice.queue.isEmpty() && !QPrinterInfo::printerInfo(choice.queue).isNull();
    choice.status = exists ? PrintQueueChoice::Found : PrintQueueChoice::NotFound;
    return choice;
}

#endif

QString noQueueText()
{
    return QStringLiteral("no default printer");
}

QString noQueueRemedy(const PrintQueueChoice &choice)
{
    // The status decides first: the source matters just for NotFound, where the remedy depends on
    // who named the queue. For a server that is down or silent, changing the name would not help.
    const QString name = choice.queue;
    switch (choice.status) {
    case PrintQueueChoice::Found:
        return QString();
    case PrintQueueChoice::NoAnswer:
        // The values go in with one arg call, so a "%1" inside a queue name or a server message is
        // not taken for a placeholder. With the server default the quoted name can be empty.
        return QStringLiteral("print server %1 did not answer in time (queue \"%2\"): %3")
            .arg(choice.server, name, choice.reason);
    case PrintQueueChoice::Down:
        return QStringLiteral("print server %1 is down: %2").arg(choice.server, choice.reason);
    case PrintQueueChoice::NotFound:
        break;
    }
    switch (choice.source) {
    case PrintQueueChoice::Printer:
        return QStringLiteral("no print queue for tickets: PRINTER names \"%1\", which is no queue "
                              "of the print system; set PRINTER=QUEUE for the service to the "
                              "ticket printer's queue, or unset it and make the ticket printer "
                              "the system default (lpadmin -d QUEUE)")
            .arg(name);
    case PrintQueueChoice::Lpdest:
        return QStringLiteral("no print queue for tickets: LPDEST names \"%1\", which is no queue "
                              "of the print system (LPDEST comes before PRINTER); set it to the "
                              "ticket printer's queue, or unset it")
            .arg(name);
    case PrintQueueChoice::UserOptions:
    case PrintQueueChoice::SystemOptions:
        return QStringLiteral("no print queue for tickets: %1 names \"%2\", which is no queue of "
                              "the print system; choose the ticket printer with lpoptions -d "
                              "QUEUE or set PRINTER=QUEUE for the service")
            .arg(choice.sourceText(), name);
    // No name was chosen on the way, so there is none to quote; the text below asks for a default
    // or for PRINTER.
    case PrintQueueChoice::ServerDefault:
    case PrintQueueChoice::NoSource:
        break;
    }
    return QStringLiteral("no print queue for tickets: make the ticket printer the system "
                          "default (lpadmin -d QUEUE) or set PRINTER=QUEUE for the service");
}
