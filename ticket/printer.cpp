#include "settings/settings.h"
#include "ticket/printqueue.h"
#include "ticket/ticketbitmap.h"
#include "ticket/ticketdocument.h"
#include "ticket/ticketjob.h"
#include "ticket/ticketlayout.h"
#include "ticket/ticketoutcome.h"

#include <QBuffer>
#include <QPainter>
#include <QPdfWriter>
#include <QPrinter>
#include <QTextDocument>
#include <QUuid>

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

// The ticket in the form the settings ask for: vectors, or the printer's dots.
QByteArray renderTicket(QTextDocument &document, const QPageLayout &layout,
                        const TicketPaper &paper, const QString &title, QString *error)
{
    if (paper.resolution > 0)
        return renderTicketBitmapPdf(document, paper.millimetres, paper.resolution, title, error);
    return renderTicketPdf(document, layout, title, error);
}

// The document fitted to one page of the paper within the layout's time;
// false, with the reason in the outcome, when no scale gets it onto one (a
// margin that leaves no room) or the time is up: one request, one slip,
// never a job of several pages, and never a layout that holds the printer.
bool fitToOnePage(QTextDocument &document, const QString &title, const Utils &settings,
                  const QElapsedTimer &clock, const std::atomic_bool *stop, TicketOutcome *outcome)
{
    const TicketFit fit = fitTicket(document, outcome->paper.points, settings, clock, stop);
    outcome->scale = fit.scale;
    outcome->shrinks = fit.shrinks;
    outcome->smallestLinePoints = smallestTextLine(document) * outcome->scale;
    if (fit.timedOut) {
        outcome->outputError = stop && stop->load()
            ? QStringLiteral("ticket not laid out: the agent is stopping; not printed")
            : QStringLiteral("%1 not laid out within %2 s (%3 fitting passes over the whole "
                             "ticket): not printed")
                  .arg(title)
                  .arg(TicketLayoutTimeoutMs / 1000)
                  .arg(fit.passes);
        return false;
    }
    if (fitsOnePageAsLaidOut(document))
        return true;
    outcome->outputError = QStringLiteral("ticket does not fit on one page of %1 at any scale "
                                          "(%2 pages): not printed")
                               .arg(paperDescription(outcome->paper))
                               .arg(document.pageCount());
    return false;
}

// Lays the ticket out when the composer has not, within the layout's time.
bool laidOut(TicketJob *job, TicketOutcome *outcome)
{
    if (layOutTicket(job))
        return true;
    outcome->outputError = job->templateUnusable.isEmpty() ? QStringLiteral("ticket not laid out")
                                                           : templateFailureText(*job);
    return false;
}

// A number for a media keyword: at most two decimals, no trailing zeros.
QString mediaNumber(qreal value)
{
    QString text = QString::number(value, 'f', 2);
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

#ifdef TICKET_AGENT_HAVE_CUPS
// The print job's name: the ticket's title and a mark of this request, so
// that a job whose confirmation was lost can be told from every other.
QString uniqueJobName(const QString &title)
{
    return QStringLiteral("%1 [%2]").arg(title,
                                         QUuid::createUuid().toString(QUuid::Id128).left(12));
}
#endif

} // namespace

QString TicketOutcome::jobName() const
{
    return QStringLiteral("%1-%2").arg(queue).arg(jobId);
}

QByteArray ticketMedia(const Utils &settings)
{
    const QPageSize size = ticketPageLayout(settings).pageSize();
    if (size.id() != QPageSize::Custom)
        return size.key().toUtf8();
    // The print server knows millimetres, points and inches only: a Pica,
    // Didot or Cicero size would reach it as a size it does not know.
    const bool millimetres = settings.paperUnits == QPrinter::Millimeter;
    const QSizeF measured = size.size(millimetres ? QPageSize::Millimeter : QPageSize::Point);
    return QStringLiteral("Custom.%1x%2%3")
        .arg(mediaNumber(measured.width()), mediaNumber(measured.height()),
             millimetres ? QStringLiteral("mm") : QStringLiteral("pt"))
        .toUtf8();
}

TicketOutcome printTicket(const TicketJob &job, const Utils &settings, TicketPrinter target)
{
    TicketJob own = job;
    return printTicket(&own, settings, target, nullptr);
}

#ifdef TICKET_AGENT_HAVE_CUPS

// The PDF goes to CUPS through libcups, as Qt's CUPS engine would send it,
// with the job id from the submission and a deadline on every call. No
// QPrinter: its constructor asks the print system for the default queue and
// its driver file, with no deadline, for every ticket.
TicketOutcome printTicket(TicketJob *job, const Utils &settings, TicketPrinter target,
                          const std::atomic_bool *stop)
{
    TicketOutcome outcome;
    const QPageLayout layout = ticketPageLayout(settings);
    outcome.paper = ticketPaper(settings);
    if (!job->composed && !job->filled)
        return outcome;

    if (target == TicketPrinter::StationQueue) {
        // Before the rendering: no queue, no work.
        outcome.choice = resolvePrintQueue(stop);
        if (outcome.choice.status == PrintQueueChoice::NotFound) {
            outcome.queueProblem = noQueueRemedy(outcome.choice);
            return outcome;
        }
        if (!outcome.choice.found()) {
            outcome.printSystemError = noQueueRemedy(outcome.choice);
            return outcome;
        }
        outcome.queue = outcome.choice.queue;
    }

    // The layout's time runs from here: the document, its images, the fit.
    QElapsedTimer clock;
    clock.start();
    if (!laidOut(job, &outcome))
        return outcome;
    TicketDocument &document = *job->document;
    // QTextDocument::print ignores the print range: one request, one page.
    if (!fitToOnePage(document, job->title, settings, clock, stop, &outcome))
        return outcome;
    const QByteArray pdf
        = renderTicket(document, layout, outcome.paper, job->title, &outcome.outputError);
    if (target == TicketPrinter::Pdf) {
        outcome.pdf = pdf;
        return outcome;
    }
    if (pdf.isEmpty())
        return outcome;

    CupsJob cupsJob;
    cupsJob.queue = outcome.queue;
    cupsJob.title = uniqueJobName(job->title);
    cupsJob.media = ticketMedia(settings);
    cupsJob.landscape = layout.orientation() == QPageLayout::Landscape;
    cupsJob.pdf = pdf;
    outcome.cupsJobName = cupsJob.title;
    const CupsReply reply = submitCupsJob(cupsJob, stop);
    outcome.submitted = true;
    outcome.jobId = reply.jobId;
    outcome.attempts = reply.attempts;
    outcome.confirmedByState = reply.confirmedByState;
    outcome.endedUnseen = reply.endedUnseen;
    if (reply.status == CupsReply::Refused) {
        outcome.refusal = reply.reason;
    } else if (reply.status != CupsReply::Done && reply.unconfirmed) {
        const QString what = reply.jobId
            ? QStringLiteral("the document of job %1-%2").arg(reply.queue).arg(reply.jobId)
            : QStringLiteral("the creation of the job");
        outcome.unconfirmed
            = QStringLiteral("print server %1 did not confirm %2 (\"%3\"): %4; whether the ticket "
                             "prints is not known yet: look for the job with lpstat -W all -o %5 "
                             "before printing it again")
                  .arg(reply.server, what, cupsJob.title, reply.reason, reply.queue);
    } else if (reply.status != CupsReply::Done) {
        outcome.printSystemError = cupsFailureText(reply);
    }
    return outcome;
}

#else

// Qt's native print path (the Windows spooler).
TicketOutcome printTicket(TicketJob *job, const Utils &settings, TicketPrinter target,
                          const std::atomic_bool *stop)
{
    TicketOutcome outcome;
    outcome.paper = ticketPaper(settings);
    if (!job->composed && !job->filled)
        return outcome;

    QElapsedTimer clock;
    if (target == TicketPrinter::Pdf) {
        clock.start();
        if (laidOut(job, &outcome)
            && fitToOnePage(*job->document, job->title, settings, clock, stop, &outcome))
            outcome.pdf = renderTicket(*job->document, ticketPageLayout(settings), outcome.paper,
                                       job->title, &outcome.outputError);
        return outcome;
    }

    // Without a queue of its own Qt would pick any queue the system lists.
    outcome.choice = resolvePrintQueue(stop);
    if (!outcome.choice.found()) {
        outcome.queueProblem = noQueueRemedy(outcome.choice);
        return outcome;
    }
    outcome.queue = outcome.choice.queue;
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::NativeFormat);
    printer.setCopyCount(1);
    printer.setPrintRange(QPrinter::CurrentPage);
    applyTicketPaper(printer, settings);
    // QPrinter has already looked the system's default up; a second look-up
    // of the same queue would load its driver description again.
    if (printer.printerName() != outcome.queue)
        printer.setPrinterName(outcome.queue);
    printer.setDocName(job->title);
    clock.start();
    if (!laidOut(job, &outcome)
        || !fitToOnePage(*job->document, job->title, settings, clock, stop, &outcome))
        return outcome;
    if (outcome.paper.resolution > 0) {
        // The printer's dots over the whole page, as the PDF form holds them.
        const QImage dots = renderTicketBitmap(*job->document, outcome.paper.millimetres,
                                               outcome.paper.resolution);
        if (dots.isNull()) {
            renderTicketBitmapPdf(*job->document, outcome.paper.millimetres,
                                  outcome.paper.resolution, job->title, &outcome.outputError);
            return outcome;
        }
        QPainter painter(&printer);
        painter.drawImage(QRectF(QPointF(0, 0), QSizeF(printer.width(), printer.height())), dots);
        painter.end();
    } else {
        job->document->print(&printer);
    }
    outcome.submitted = true;
#ifdef Q_OS_WIN
    // Qt gives no job id back: the spooler lists the job by its document name.
    outcome.jobId = findSpoolerJob(outcome.queue, job->title);
#endif
    return outcome;
}

#endif
