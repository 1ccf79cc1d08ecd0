#include "ticket/print.h"

#include "app/logcategories.h"
#include "ticket/ticketlayout.h"
#include "settings/settings.h"

#include <QDebug>
#include <QPrinter>
#include <QTextDocument>

#ifdef TICKET_AGENT_HAVE_CUPS
#include <cups/cups.h>
#endif

namespace {

// Qt's CUPS engine drops the answer to the job submission, so a job that the
// print system refused (queue not accepting, job limit reached, no server)
// would pass for a printed ticket. libcups keeps the status of the last
// request of this thread: the submission, or the lookup that failed before it.
void reportRefusedJob()
{
#ifdef TICKET_AGENT_HAVE_CUPS
    if (cupsLastError() >= IPP_STATUS_ERROR_BAD_REQUEST)
        qCDebug(ERR) << "print job not accepted:" << cupsLastErrorString();
#endif
}

} // namespace

Print::Print(QObject *parent)
    : QObject(parent)
{
}

void Print::print(Utils *settings)
{
    utils = settings;

    // Both live for this job only, so printing many tickets keeps no documents.
    QTextDocument document;
    document.setHtml(page);
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::NativeFormat);
    printer.setCopyCount(1);
    printer.setPrintRange(QPrinter::CurrentPage);
    applyTicketPaper(printer, *utils);

    const QSizeF paperPoints = ticketPaperSize(printer, QPrinter::Point);

    paginateTicket(document, paperPoints, *utils);
    document.print(&printer);
    reportRefusedJob();
    qDebug() << "pafe printed: " << paperPoints << "px";
}
