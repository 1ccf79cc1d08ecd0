/*
 * Turns a queue name into a PrinterState snapshot. Qt supplies existence, the coarse state and the
 * machine's default; where the build has CUPS, a second lookup refines acceptance and adds
 * reasons. Finding the default lifts two variables out of the process environment for a moment, so
 * a call touches state shared by the whole process and puts it back before it returns.
 */
#include "preview/printerstate.h"

#include <QPrinterInfo>
#include <QtGlobal>

#ifdef TICKET_AGENT_HAVE_CUPS
#include <cups/cups.h>
#endif

namespace {

QString stateName(QPrinter::PrinterState state)
{
    switch (state) {
    case QPrinter::Idle:
        return QStringLiteral("idle");
    case QPrinter::Active:
        return QStringLiteral("printing");
    case QPrinter::Aborted:
    case QPrinter::Error:
        return QStringLiteral("stopped");
    }
    return QStringLiteral("unknown");
}

// The machine's default: PRINTER and LPDEST choose only this process's.
QString systemDefaultQueue()
{
    // A null array means the variable was unset, an empty one that it was set to nothing. The
    // isNull tests below keep the two apart, so an unset variable is not created on the way back.
    const QByteArray printer = qgetenv("PRINTER");
    const QByteArray lpdest = qgetenv("LPDEST");
    qunsetenv("PRINTER");
    qunsetenv("LPDEST");
    const QString name = QPrinterInfo::defaultPrinterName();
    if (!printer.isNull())
        qputenv("PRINTER", printer);
    if (!lpdest.isNull())
        qputenv("LPDEST", lpdest);
    return name;
}

} // namespace

PrinterState printerState(const QString &queue)
{
    PrinterState result;
    const QPrinterInfo info = QPrinterInfo::printerInfo(queue);
    // Callers must test exists first: the result returned here has accepting false and an empty
    // state.
    if (queue.isEmpty() || info.isNull())
        return result;
    result.exists = true;
    result.state = stateName(info.state());
    result.accepting = true; // unless the print system says otherwise below
    result.isSystemDefault = systemDefaultQueue() == queue;
#ifdef TICKET_AGENT_HAVE_CUPS
    cups_dest_t *dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.toUtf8().constData(), nullptr);
    if (dest) {
        const char *accepting
            = cupsGetOption("printer-is-accepting-jobs", dest->num_options, dest->options);
        // A queue without this option counts as accepting; only the exact text "false" turns it
        // off.
        result.accepting = !accepting || qstrcmp(accepting, "false") != 0;
        const char *reasons
            = cupsGetOption("printer-state-reasons", dest->num_options, dest->options);
        if (reasons && qstrcmp(reasons, "none") != 0)
            result.reasons = QString::fromUtf8(reasons);
        const char *message
            = cupsGetOption("printer-state-message", dest->num_options, dest->options);
        if (message && *message)
            result.reasons += (result.reasons.isEmpty() ? QString() : QStringLiteral("; "))
                + QString::fromUtf8(message);
        // The option strings point into dest, so they must be copied into result before this call.
        cupsFreeDests(1, dest);
    }
#endif
    return result;
}
