/*
 * Prints one sample ticket with a station's own settings and says on out whether it worked. The
 * run enters the station's directory, adopts the service's printer, loads the settings, composes
 * the ticket, judges the paper and only then prints. The outcome is then checked from the earliest
 * possible failure to the latest, so the first FAIL line names the root cause and not a
 * consequence. The caller's working directory is restored on each way out after it was entered.
 */
#include "preview/testprint.h"

#include "preview/serviceenvironment.h"

#include "settings/settings.h"
#include "ticket/paperverdict.h"
#include "ticket/sampleticket.h"
#include "ticket/ticketjob.h"
#include "ticket/ticketoutcome.h"

#include <QDir>
#include <QFileInfo>
#include <QTextStream>

int runTestPrint(const QString &directory, QTextStream &out, QTextStream &err)
{
    // Remembered because the directory is process-wide; a failed change leaves it as it was, so
    // that return restores nothing.
    const QString previous = QDir::currentPath();
    if (!QDir::setCurrent(directory)) {
        err << "ticket-preview: cannot enter " << QFileInfo(directory).absoluteFilePath()
            << Qt::endl;
        return 1;
    }

    // The queue the service prints on, where sudo dropped its PRINTER.
    const QString service = adoptServicePrinter(serviceEnvironment(QDir::currentPath()));
    if (!service.isEmpty())
        out << "service: " << service << Qt::endl;

    // Loaded after the directory change, since settings.conf is taken from the current directory.
    Utils settings;
    settings.reloadSettings();
    const TicketJob job = composeTicket(
        sampleTicketRequest(QStringLiteral("Test print"), QStringLiteral("0")), settings);
    for (const QString &problem : job.problems())
        err << "ERR: " << problem << Qt::endl;
    if (!job.missingTemplatePath.isEmpty())
        err << "ERR: " << missingTemplateText(job) << Qt::endl;
    // The paper first: on paper that holds no ticket the queue is not to blame.
    const PaperVerdict paperVerdict = judgeTicketPaper(settings);
    // A ticket that could not be composed passes this test on purpose: its template failure is the
    // one to report, and that happens further down.
    if (job.composed && !paperVerdict.holdsTicket()) {
        QDir::setCurrent(previous);
        out << "test-print: FAIL: paper: " << paperVerdict.problem
            << "; nothing printed: correct the [paper] values in "
            << "settings.conf" << Qt::endl;
        return 1;
    }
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
    // A stated problem with the queue is preferred; the print system's own error is the fallback
    // when there is none.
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
    // Under CUPS a job without an id counts as failed even though no refusal came back, because
    // nobody could look it up on the queue.
    if (!outcome.jobId) {
        out << "test-print: FAIL: " << outcome.queue
            << " gave no job id back: the job cannot be found on the queue"
            << (outcome.printSystemError.isEmpty()
                    ? QString()
                    : QStringLiteral(" (%1)").arg(outcome.printSystemError))
            << Qt::endl;
        return 1;
    }
    const QString jobText = QStringLiteral("job %1 on %2").arg(outcome.jobName(), outcome.queue);
#else
    // Here the hand-over alone decides. A missing job id is no failure, it only changes the
    // wording of the success line.
    if (!outcome.submitted) {
        out << "test-print: FAIL: the job was not handed to " << outcome.queue << Qt::endl;
        return 1;
    }
    // The spooler lists the job by its document name until it has passed it
    // to the printer, and with it the only place its id is found.
    const QString jobText = outcome.jobId
        ? QStringLiteral("job %1 on %2").arg(outcome.jobName(), outcome.queue)
        : QStringLiteral("the ticket was handed to the spooler of %1, which lists no job for it "
                         "any more: look at the printer")
              .arg(outcome.queue);
#endif
    // Printed, but not as the station is configured.
    if (!paper.replaced.isEmpty()) {
        // The ticket is already on paper at this point, yet the run returns 1, so that a script
        // does not take a station running on replaced settings for a correct one.
        out << "test-print: FAIL: " << jobText << " printed with a default in place of a setting ("
            << paper.replaced.join(QLatin1String("; ")) << "): correct settings.conf" << Qt::endl;
        return 1;
    }
    out << "test-print: OK: " << jobText << Qt::endl;
    return 0;
}
