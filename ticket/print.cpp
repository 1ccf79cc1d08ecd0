/*
 * Takes tickets from composition to the printer and writes their log lines. A ticket is either
 * kept by setPage or setJob and printed on the calling thread by print, or handed by printRequest
 * to a print stage created on first use. Results from the stage come back through reportResults,
 * which logs each job by way of setJob and then report, the same steps as the direct path.
 * Stopping collects the finished results before the stage is deleted, and a later request starts a
 * new one.
 */
#include "ticket/print.h"

#include "logging/logcategories.h"
#include "settings/settings.h"
#include "ticket/printstage.h"
#include "ticket/requestjson.h"
#include "ticket/ticketjob.h"
#include "ticket/ticketoutcome.h"

#include <QDebug>
#include <QFileInfo>

namespace {

// The lines shrunk to fit the paper's width that the log names one by one;
// a count stands for the rest (a template of a thousand long words).
constexpr int MaxShrinkLines = 5;

} // namespace

Print::Print(QObject *parent)
    : QObject(parent)
{
}

Print::~Print()
{
    // Done here, while the members are still alive: stop() logs through them, whereas QObject
    // deletes its children only after they are gone.
    if (stage)
        stop();
}

bool Print::setPage(const QByteArray &payload, const QString &templatePath)
{
    return setJob(composeTicket(payload, templatePath));
}

// On refusal it returns true and leaves page and jobTitle as they were, so the previously kept
// ticket is still the one print() would use.
bool Print::setJob(const TicketJob &job)
{
    qDebug() << "setPage()";
    if (job.tooLarge) {
        qCDebug(ERR).noquote() << tooLargeText(job);
        return true;
    }

    qDebug().noquote() << "jsonObject" << job.requestExcerpt;
    qDebug() << "serviceName" << logExcerpt(job.serviceName);
    qDebug() << "clientId" << logExcerpt(job.ticketNumber);

    if (!job.requestProblem.isEmpty())
        qCDebug(ERR).noquote()
            << QStringLiteral("not a ticket request: %1").arg(job.requestProblem);
    if (!job.numberProblem.isEmpty())
        qCDebug(ERR).noquote() << job.numberProblem;
    for (const QString &cut : job.cuts)
        qCDebug(ERR).noquote() << cut;

    // A template path with no file behind it: said at the first ticket, not at every one.
    if (job.missingTemplatePath != reportedMissingTemplate) {
        // Stored even when empty: once a ticket finds its template, the same path going missing
        // later is logged again.
        reportedMissingTemplate = job.missingTemplatePath;
        if (!reportedMissingTemplate.isEmpty())
            qCDebug(ERR).noquote() << missingTemplateText(job);
    }
    if (job.builtInTemplate) {
        qDebug() << "set default template file :/index.html";
        qDebug() << "ticket template: built-in :/index.html";
    } else {
        qDebug() << "ticket template:" << QFileInfo(job.templatePath).absoluteFilePath();
    }

    // A job that is not composed still passes when it was filled from a usable template; what went
    // wrong after that is left for report() to log.
    if (!job.composed && (!job.filled || !job.templateUnusable.isEmpty())) {
        qCDebug(ERR).noquote() << templateFailureText(job);
        qCDebug(ERR) << "file not open";
        return true;
    }
    page = job.html;
    jobTitle = job.title;
    return false;
}

void Print::print(Utils *settings)
{
    utils = settings;

    TicketJob job;
    // The kept page was filled by an earlier setJob, so the rebuilt job is marked as past that
    // step.
    job.filled = true;
    job.html = page;
    job.title = jobTitle;
    const TicketOutcome outcome = printTicket(&job, *utils, TicketPrinter::StationQueue, nullptr);
    report(job, outcome);
}

Print::Handed Print::printRequest(const QByteArray &payload, const Utils &settings)
{
    const TicketJob job = composeTicketText(payload, settings.templatePath);
    // Refused before anything else is said of it.
    if (job.tooLarge) {
        qCDebug(ERR).noquote() << tooLargeText(job);
        return Handed::NotComposed;
    }
    // A ticket that cannot be composed goes the same way, so that each
    // ticket's lines come together and in the order of the requests.
    if (!stage) {
        stage = new PrintStage(this);
        // With this object as context, the results are handled on its own thread even when the
        // signal comes from another. The handed count has no lock, so printRequest belongs on that
        // thread too.
        connect(stage, &PrintStage::resultsReady, this, [this] { reportResults(); });
    }
    switch (stage->submit(job, settings)) {
    case PrintStage::Taken::Queued:
        // Only a queued ticket is counted, since reportResults takes one off for each result.
        ++handed;
        return Handed::Queued;
    case PrintStage::Taken::Full:
        qCDebug(ERR).noquote()
            << QStringLiteral(
                   "print queue full (%1 tickets waiting, at most %2 tickets or %3 MiB): "
                   "%4 not printed")
                   .arg(stage->waiting())
                   .arg(PrintStageMaxTickets)
                   .arg(PrintStageMaxBytes / (1024 * 1024))
                   .arg(job.title);
        return Handed::QueueFull;
    case PrintStage::Taken::Stopped:
        break;
    }
    qCDebug(ERR).noquote()
        << QStringLiteral("the agent is stopping: %1 not printed").arg(job.title);
    return Handed::Stopping;
}

int Print::waiting() const
{
    // A ticket leaves this count when its result is reported here, so one that is printed but not
    // yet logged is still included.
    return handed;
}

int Print::stop()
{
    if (!stage)
        return 0;
    // The stage is stopped first, so that the results gathered next include the ticket it was
    // working on; both steps need the stage to exist still.
    const QStringList dropped = stage->stop();
    // The ticket that was under way, cut short or done.
    reportResults();
    if (stage->stopWasLate())
        qCDebug(ERR).noquote() << QStringLiteral("print stage took longer than %1 s to stop")
                                      .arg(PrintStageStopWaitMs / 1000);
    if (dropped.isEmpty()) {
        qDebug() << "print stage stopped: no ticket waiting";
    } else {
        // Names at most five tickets: with 8 dropped, the line lists 5 and ends with "3 more".
        QStringList named = dropped.mid(0, MaxShrinkLines);
        if (dropped.size() > named.size())
            named << QStringLiteral("%1 more").arg(dropped.size() - named.size());
        qCDebug(ERR).noquote() << QStringLiteral(
                                      "print stage stopped: %1 queued tickets not printed (%2)")
                                      .arg(dropped.size())
                                      .arg(named.join(QLatin1String(", ")));
    }
    delete stage;
    stage = nullptr;
    // Dropped tickets bring no result to count them down, so the count is cleared as a whole.
    handed = 0;
    return dropped.size();
}

void Print::reportResults()
{
    // A signal queued before stop() may be delivered after the stage is gone.
    if (!stage)
        return;
    for (const PrintResult &result : stage->takeResults()) {
        // Counted down before the refusal check, so that a refused ticket also leaves the count.
        --handed;
        const TicketJob &job = result.job;
        // Refused when it was composed, or at its layout, as the composer refuses it.
        if (setJob(job)) {
            qCDebug(ERR) << "page not set";
            continue;
        }
        for (const QString &problem : job.imageProblems())
            qCDebug(ERR).noquote() << problem;
        report(job, result.outcome);
    }
}

void Print::report(const TicketJob &job, const TicketOutcome &outcome)
{
    // A print system error ends the report only when nothing was submitted. After a submission it
    // is logged last, behind the lines about the job, because the ticket may still have reached
    // the queue.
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
        // Counts the lines named so far: of 7 shrunk lines, 5 are logged and the summary below
        // says "2 more".
        int shown = 0;
        for (const LineShrink &shrink : outcome.shrinks) {
            if (++shown > MaxShrinkLines)
                break;
            qDebug().noquote() << QStringLiteral("ticket line %1 \"%2\" scaled to %3% (%4 high) "
                                                 "to fit the paper's width")
                                      .arg(shrink.line)
                                      .arg(shrink.text)
                                      .arg(shrink.factor * 100, 0, 'f', 1)
                                      .arg(shrink.size);
        }
        if (outcome.shrinks.size() > MaxShrinkLines)
            qDebug().noquote() << QStringLiteral("%1 more ticket lines scaled to fit the paper's "
                                                 "width")
                                      .arg(outcome.shrinks.size() - MaxShrinkLines);
        if (outcome.scale < 1)
            qDebug().noquote() << QStringLiteral("ticket scaled to %1% to fit one page")
                                      .arg(outcome.scale * 100, 0, 'f', 1);
        if (!outcome.refusal.isEmpty())
            qCDebug(ERR).noquote() << "print job not accepted:" << outcome.refusal;
        // Once the print server gave the job its id, the ticket has its line.
        if (outcome.jobId)
            qDebug().noquote() << QStringLiteral("print job: %1").arg(outcome.jobName());
        if (outcome.attempts > 1)
            qDebug().noquote() << QStringLiteral("print job of %1 made at attempt %2")
                                      .arg(job.title)
                                      .arg(outcome.attempts);
        // Having ended unseen is the more specific case and is tested first; when both flags are
        // set, only this line is logged.
        if (outcome.endedUnseen)
            qDebug().noquote() << QStringLiteral("print job %1 had ended and was no longer on the "
                                                 "print server when its answer did not come in "
                                                 "time: not sent again")
                                      .arg(outcome.jobName());
        else if (outcome.confirmedByState)
            qDebug().noquote() << QStringLiteral("print job %1 confirmed by its state: the print "
                                                 "server's answer did not come in time")
                                      .arg(outcome.jobName());
        if (!outcome.unconfirmed.isEmpty())
            qCDebug(ERR).noquote() << outcome.unconfirmed;
        if (!outcome.printSystemError.isEmpty())
            qCDebug(ERR).noquote() << outcome.printSystemError;
    }
    // Closes the report whichever branch ran, failures included, so this line alone does not show
    // that a ticket was printed.
    qDebug() << "pafe printed: " << outcome.paper.points << "px";
}
