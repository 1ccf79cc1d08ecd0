#include "ticket/print.h"

#include "app/logcategories.h"
#include "settings/settings.h"
#include "ticket/printqueue.h"
#include "ticket/ticketlayout.h"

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

// QPrinter tells no job id: the newest job of this process's user on the
// queue with the job's title is the one just submitted. 0 when none is found.
int submittedJobId(const QString &queue, const QString &title)
{
    int id = 0;
#ifdef TICKET_AGENT_HAVE_CUPS
    cups_job_t *jobs = nullptr;
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.toLocal8Bit().constData(), 1,
                                   CUPS_WHICHJOBS_ALL);
    for (int i = 0; i < count; ++i) {
        if (jobs[i].id > id && QString::fromUtf8(jobs[i].title) == title)
            id = jobs[i].id;
    }
    cupsFreeJobs(count, jobs);
#else
    Q_UNUSED(queue)
    Q_UNUSED(title)
#endif
    return id;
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

    // Without a queue of its own Qt would pick any queue the system lists.
    const QString queue = ticketPrintQueue();
    if (queue.isEmpty()) {
        qCDebug(ERR) << "no default printer";
    } else {
        qDebug() << "print queue:" << queue;
        printer.setPrinterName(queue);
        printer.setDocName(jobTitle);
        // QTextDocument::print ignores the print range: one request, one page.
        const qreal scale = fitTicketToPage(document, paperPoints, *utils);
        if (scale < 1)
            qDebug().noquote() << QStringLiteral("ticket scaled to %1% to fit one page")
                                      .arg(scale * 100, 0, 'f', 1);
        document.print(&printer);
        reportRefusedJob();
        if (const int id = submittedJobId(queue, jobTitle))
            qDebug().noquote() << QStringLiteral("print job: %1-%2").arg(queue).arg(id);
    }
    qDebug() << "pafe printed: " << paperPoints << "px";
}
