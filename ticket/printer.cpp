#include "ticket/print.h"

#include "logging/logcategories.h"
#include "settings/settings.h"
#include "ticket/printqueue.h"
#include "ticket/ticketjob.h"
#include "ticket/ticketlayout.h"
#include "ticket/ticketoutcome.h"

#include <QDebug>
#include <QFile>
#include <QPrinter>
#include <QTemporaryDir>
#include <QTextDocument>

#include <memory>

#ifdef TICKET_AGENT_HAVE_CUPS
#include <cups/cups.h>

#include <cstring>
#endif

namespace {

// Qt's CUPS engine drops the answer to the job submission, so a job that the
// print system refused (queue not accepting, job limit reached, no server)
// would pass for a printed ticket. libcups keeps the status of the last
// request of this thread: the submission, or the lookup that failed before it.
// The refusal's text; empty when the print system took the job.
QString refusedJob()
{
#ifdef TICKET_AGENT_HAVE_CUPS
    if (cupsLastError() >= IPP_STATUS_ERROR_BAD_REQUEST)
        return QString::fromUtf8(cupsLastErrorString());
#endif
    return QString();
}

#ifdef TICKET_AGENT_HAVE_CUPS
// The newest of this user's jobs on queue named title, among those in state
// which ("not-completed", or "completed", which CUPS lists newest first).
// 0 when there is none.
int newestJob(const QByteArray &queue, const QByteArray &title, const char *which, int limit)
{
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                     "/printers/%s", queue.constData());
    ipp_t *request = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 1);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, which);
    if (limit > 0)
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", limit);
    static const char *const wanted[] = {"job-id", "job-name"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                  wanted);

    int newest = 0;
    int id = 0;
    bool named = false;
    ipp_t *response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    // One group of attributes per job; an attribute without a name ends a group.
    for (ipp_attribute_t *attribute = ippFirstAttribute(response);;
         attribute = ippNextAttribute(response)) {
        const char *name = attribute ? ippGetName(attribute) : nullptr;
        if (!name) {
            if (named && id > newest)
                newest = id;
            id = 0;
            named = false;
            if (!attribute)
                break;
        } else if (!strcmp(name, "job-id")) {
            id = ippGetInteger(attribute, 0);
        } else if (!strcmp(name, "job-name")) {
            named = title == ippGetString(attribute, 0, nullptr);
        }
    }
    ippDelete(response);
    return newest;
}
#endif

// QPrinter tells no job id: the newest job of this process's user on the
// queue with the job's title is the one just submitted; it is still waiting
// or printing, or among the last completed. 0 when none is found. Bounded:
// a queue's history of thousands of completed jobs is not fetched.
int submittedJobId(const QString &queue, const QString &title)
{
#ifdef TICKET_AGENT_HAVE_CUPS
    const QByteArray name = queue.toUtf8();
    const QByteArray jobName = title.toUtf8();
    const int active = newestJob(name, jobName, "not-completed", 0);
    return active ? active : newestJob(name, jobName, "completed", 20);
#else
    Q_UNUSED(queue)
    Q_UNUSED(title)
    return 0;
#endif
}

} // namespace

QString TicketOutcome::jobName() const
{
    return QStringLiteral("%1-%2").arg(queue).arg(jobId);
}

TicketOutcome printTicket(const TicketJob &job, const Utils &settings, TicketPrinter target)
{
    TicketOutcome outcome;
    // Both live for this job only, so printing many tickets keeps no documents.
    QTextDocument document;
    document.setHtml(job.html);
    QPrinter printer(QPrinter::HighResolution);
    // The PDF engine needs a file; it lives as long as this job.
    std::unique_ptr<QTemporaryDir> pdfDirectory;
    QString pdfFile;
    if (target == TicketPrinter::Pdf) {
        pdfDirectory = std::make_unique<QTemporaryDir>();
        pdfFile = pdfDirectory->filePath(QStringLiteral("ticket.pdf"));
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdfFile);
    } else {
        printer.setOutputFormat(QPrinter::NativeFormat);
    }
    printer.setCopyCount(1);
    printer.setPrintRange(QPrinter::CurrentPage);
    applyTicketPaper(printer, settings);
    outcome.paper = ticketPaper(printer, settings);

    if (!job.composed)
        return outcome;

    if (target == TicketPrinter::Pdf) {
        outcome.scale = fitTicketToPage(document, outcome.paper.points, settings);
        if (!pdfDirectory->isValid()) {
            outcome.outputError = QStringLiteral("no temporary directory for the PDF: %1")
                                      .arg(pdfDirectory->errorString());
            return outcome;
        }
        document.print(&printer);
        QFile file(pdfFile);
        if (printer.printerState() == QPrinter::Error || !file.open(QIODevice::ReadOnly))
            outcome.outputError = QStringLiteral("the PDF engine wrote no file");
        else
            outcome.pdf = file.readAll();
        return outcome;
    }

    // Without a queue of its own Qt would pick any queue the system lists.
    outcome.queue = ticketPrintQueue();
    if (outcome.queue.isEmpty()) {
        outcome.queueProblem = noQueueRemedy();
        return outcome;
    }
    // QPrinter has already looked the system's default up; a second look-up
    // of the same queue would load its driver description again.
    if (printer.printerName() != outcome.queue)
        printer.setPrinterName(outcome.queue);
    printer.setDocName(job.title);
    // QTextDocument::print ignores the print range: one request, one page.
    outcome.scale = fitTicketToPage(document, outcome.paper.points, settings);
    document.print(&printer);
    outcome.submitted = true;
    outcome.refusal = refusedJob();
    outcome.jobId = submittedJobId(outcome.queue, job.title);
    return outcome;
}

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

    if (outcome.queue.isEmpty()) {
        qCDebug(ERR).noquote() << noQueueText();
        qCDebug(ERR).noquote() << outcome.queueProblem;
    } else {
        qDebug() << "print queue:" << outcome.queue;
        if (outcome.scale < 1)
            qDebug().noquote() << QStringLiteral("ticket scaled to %1% to fit one page")
                                      .arg(outcome.scale * 100, 0, 'f', 1);
        if (!outcome.refusal.isEmpty())
            qCDebug(ERR).noquote() << "print job not accepted:" << outcome.refusal;
        if (outcome.jobId)
            qDebug().noquote() << QStringLiteral("print job: %1").arg(outcome.jobName());
    }
    qDebug() << "pafe printed: " << outcome.paper.points << "px";
}
