#include "ticket/print.h"

#include "logging/logcategories.h"
#include "settings/settings.h"
#include "ticket/printqueue.h"
#include "ticket/ticketdocument.h"
#include "ticket/ticketjob.h"
#include "ticket/ticketlayout.h"
#include "ticket/ticketoutcome.h"

#include <QBuffer>
#include <QDebug>
#include <QPdfWriter>
#include <QPrinter>
#include <QTextDocument>

#ifdef TICKET_AGENT_HAVE_CUPS
#include "ticket/cupsjob.h"
#endif
#ifdef Q_OS_WIN
#include "ticket/spoolerjob.h"
#endif

namespace {

// The ticket's document, fitted to one page, as the PDF a queue gets: the
// page of layout at TicketResolution, as a high-resolution QPrinter makes it.
QByteArray renderTicketPdf(QTextDocument &document, const QPageLayout &layout, const QString &title,
                           QString *error)
{
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setResolution(TicketResolution);
    writer.setPageLayout(layout);
    writer.setTitle(title);
    document.print(&writer);
    if (pdf.isEmpty())
        *error = QStringLiteral("the PDF engine wrote nothing");
    return pdf;
}

// The document fitted to one page of the paper; false, with the reason in
// the outcome, when no scale gets it onto one (a margin that leaves no room):
// one request, one slip, never a job of several pages.
bool fitToOnePage(QTextDocument &document, const Utils &settings, TicketOutcome *outcome)
{
    outcome->scale = fitTicketToPage(document, outcome->paper.points, settings);
    outcome->smallestLinePoints = smallestTextLine(document) * outcome->scale;
    if (fitsOnePageAsLaidOut(document))
        return true;
    outcome->outputError = QStringLiteral("ticket does not fit on one page of %1 at any scale "
                                          "(%2 pages): not printed")
                               .arg(paperDescription(outcome->paper))
                               .arg(document.pageCount());
    return false;
}

} // namespace

QString TicketOutcome::jobName() const
{
    return QStringLiteral("%1-%2").arg(queue).arg(jobId);
}

#ifdef TICKET_AGENT_HAVE_CUPS

// The PDF goes to CUPS through libcups, as Qt's CUPS engine would send it,
// with the job id from the submission and a deadline on every call. No
// QPrinter: its constructor asks the print system for the default queue and
// its driver file, with no deadline, for every ticket.
TicketOutcome printTicket(const TicketJob &job, const Utils &settings, TicketPrinter target)
{
    TicketOutcome outcome;
    const QPageLayout layout = ticketPageLayout(settings);
    outcome.paper = ticketPaper(settings);
    if (!job.composed)
        return outcome;

    if (target == TicketPrinter::StationQueue) {
        // Before the rendering: no queue, no work.
        const CupsReply found = findCupsQueue(QString());
        if (found.status == CupsReply::NotFound) {
            outcome.queueProblem = noQueueRemedy();
            return outcome;
        }
        if (found.status != CupsReply::Done) {
            outcome.printSystemError = cupsFailureText(found);
            return outcome;
        }
        outcome.queue = found.queue;
    }

    // Both live for this job only, so printing many tickets keeps no documents.
    // The ticket's own document reads its images within their caps.
    TicketDocument document;
    document.setHtml(job.html);
    // QTextDocument::print ignores the print range: one request, one page.
    if (!fitToOnePage(document, settings, &outcome))
        return outcome;
    const QByteArray pdf = renderTicketPdf(document, layout, job.title, &outcome.outputError);
    if (target == TicketPrinter::Pdf) {
        outcome.pdf = pdf;
        return outcome;
    }
    if (pdf.isEmpty())
        return outcome;

    CupsJob cupsJob;
    cupsJob.queue = outcome.queue;
    cupsJob.title = job.title;
    cupsJob.media = layout.pageSize().key().toUtf8();
    cupsJob.landscape = layout.orientation() == QPageLayout::Landscape;
    cupsJob.pdf = pdf;
    const CupsReply reply = submitCupsJob(cupsJob);
    outcome.submitted = true;
    if (reply.status == CupsReply::Refused)
        outcome.refusal = reply.reason;
    else if (reply.status != CupsReply::Done)
        outcome.printSystemError = cupsFailureText(reply);
    outcome.jobId = reply.jobId;
    return outcome;
}

#else

// Qt's native print path (the Windows spooler).
TicketOutcome printTicket(const TicketJob &job, const Utils &settings, TicketPrinter target)
{
    TicketOutcome outcome;
    outcome.paper = ticketPaper(settings);
    if (!job.composed)
        return outcome;

    // The ticket's own document reads its images within their caps.
    TicketDocument document;
    document.setHtml(job.html);
    if (target == TicketPrinter::Pdf) {
        if (fitToOnePage(document, settings, &outcome))
            outcome.pdf = renderTicketPdf(document, ticketPageLayout(settings), job.title,
                                          &outcome.outputError);
        return outcome;
    }

    // Without a queue of its own Qt would pick any queue the system lists.
    outcome.queue = ticketPrintQueue();
    if (outcome.queue.isEmpty()) {
        outcome.queueProblem = noQueueRemedy();
        return outcome;
    }
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::NativeFormat);
    printer.setCopyCount(1);
    printer.setPrintRange(QPrinter::CurrentPage);
    applyTicketPaper(printer, settings);
    // QPrinter has already looked the system's default up; a second look-up
    // of the same queue would load its driver description again.
    if (printer.printerName() != outcome.queue)
        printer.setPrinterName(outcome.queue);
    printer.setDocName(job.title);
    if (!fitToOnePage(document, settings, &outcome))
        return outcome;
    document.print(&printer);
    outcome.submitted = true;
#ifdef Q_OS_WIN
    // Qt gives no job id back: the spooler lists the job by its document name.
    outcome.jobId = findSpoolerJob(outcome.queue, job.title);
#endif
    return outcome;
}

#endif

Print::Print(QObject *parent)
    : QObject(parent)
{
}

void Print::print(Utils *settings)
{
    utils = settings;

    TicketJob job;
    job.composed = true;
    job.html = page;
    job.title = jobTitle;
    const TicketOutcome outcome = printTicket(job, *utils);

    if (!outcome.printSystemError.isEmpty() && !outcome.submitted) {
        qCDebug(ERR).noquote() << outcome.printSystemError;
    } else if (!outcome.outputError.isEmpty()) {
        qDebug() << "print queue:" << outcome.queue;
        qCDebug(ERR).noquote() << outcome.outputError;
    } else if (outcome.queue.isEmpty()) {
        qCDebug(ERR).noquote() << noQueueText();
        qCDebug(ERR).noquote() << outcome.queueProblem;
    } else {
        qDebug() << "print queue:" << outcome.queue;
        if (outcome.scale < 1)
            qDebug().noquote() << QStringLiteral("ticket scaled to %1% to fit one page")
                                      .arg(outcome.scale * 100, 0, 'f', 1);
        if (!outcome.refusal.isEmpty())
            qCDebug(ERR).noquote() << "print job not accepted:" << outcome.refusal;
        if (!outcome.printSystemError.isEmpty())
            qCDebug(ERR).noquote() << outcome.printSystemError;
        if (outcome.jobId)
            qDebug().noquote() << QStringLiteral("print job: %1").arg(outcome.jobName());
    }
    qDebug() << "pafe printed: " << outcome.paper.points << "px";
}
