#include "preview/testprint.h"

#include "preview/sampleticket.h"
#include "settings/settings.h"
#include "ticket/ticketjob.h"
#include "ticket/ticketoutcome.h"

#include <QDir>
#include <QFileInfo>
#include <QTextStream>

int runTestPrint(const QString &directory, QTextStream &out, QTextStream &err)
{
    const QString previous = QDir::currentPath();
    if (!QDir::setCurrent(directory)) {
        err << "ticket-preview: cannot enter " << QFileInfo(directory).absoluteFilePath()
            << Qt::endl;
        return 1;
    }

    Utils settings;
    settings.reloadSettings();
    const TicketJob job = composeTicket(
        sampleTicketRequest(QStringLiteral("Test print"), QStringLiteral("0")), settings);
    for (const QString &problem : job.problems())
        err << "ERR: " << problem << Qt::endl;
    const TicketOutcome outcome = printTicket(job, settings);
    QDir::setCurrent(previous);

    out << "template: "
        << (job.builtInTemplate ? QStringLiteral("built-in :/index.html")
                                : QFileInfo(job.templatePath).absoluteFilePath())
        << Qt::endl;
    const TicketPaper &paper = outcome.paper;
    out << "paper: " << paper.width << " x " << paper.height << " (unit " << paper.units
        << "), orientation " << paper.orientation << ", margin " << paper.margin
        << (paper.resolution > 0 ? QStringLiteral(", 1-bit bitmap at %1 dpi").arg(paper.resolution)
                                 : QString())
        << Qt::endl;
    if (!job.composed) {
        out << "test-print: FAIL: the template cannot be read (" << job.templateFailure
            << "); nothing printed" << Qt::endl;
        return 1;
    }
    if (outcome.queue.isEmpty()) {
        out << "test-print: FAIL: no printer to print on: "
            << (outcome.queueProblem.isEmpty() ? outcome.printSystemError : outcome.queueProblem)
            << Qt::endl;
        return 1;
    }
    // The queue as the agent chooses it.
    out << "printer: " << outcome.queue << " (" << outcome.choice.sourceText() << ")" << Qt::endl;
    if (!outcome.refusal.isEmpty()) {
        out << "test-print: FAIL: " << outcome.queue
            << " did not accept the job: " << outcome.refusal << Qt::endl;
        return 1;
    }
    if (!outcome.unconfirmed.isEmpty()) {
        out << "test-print: FAIL: " << outcome.unconfirmed << Qt::endl;
        return 1;
    }
    if (!outcome.outputError.isEmpty()) {
        out << "test-print: FAIL: " << outcome.outputError << Qt::endl;
        return 1;
    }
#ifdef TICKET_AGENT_HAVE_CUPS
    if (!outcome.jobId) {
        out << "test-print: FAIL: " << outcome.queue
            << " gave no job id back: the job cannot be found on the queue"
            << (outcome.printSystemError.isEmpty()
                    ? QString()
                    : QStringLiteral(" (%1)").arg(outcome.printSystemError))
            << Qt::endl;
        return 1;
    }
#else
    // The Windows spooler names no job to Qt: handed over is all there is to know.
    if (!outcome.submitted) {
        out << "test-print: FAIL: the job was not handed to " << outcome.queue << Qt::endl;
        return 1;
    }
    if (paper.replaced.isEmpty()) {
        out << "test-print: OK: sent to " << outcome.queue << Qt::endl;
        return 0;
    }
#endif
    // Printed, but not as the station is configured.
    if (!paper.replaced.isEmpty()) {
        out << "test-print: FAIL: job " << outcome.jobName() << " on " << outcome.queue
            << " printed with a default in place of a setting ("
            << paper.replaced.join(QLatin1String("; ")) << "): correct settings.conf" << Qt::endl;
        return 1;
    }
    out << "test-print: OK: job " << outcome.jobName() << " on " << outcome.queue << Qt::endl;
    return 0;
}
