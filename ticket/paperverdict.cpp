#include "ticket/paperverdict.h"

#include "settings/settings.h"
#include "ticket/sampleticket.h"
#include "ticket/ticketjob.h"
#include "ticket/ticketoutcome.h"

PaperVerdict judgeTicketPaper(const TicketJob &job, const Utils &settings)
{
    PaperVerdict verdict;
    const TicketOutcome outcome = printTicket(job, settings, TicketPrinter::Pdf);
    verdict.paper = outcome.paper;
    verdict.scale = outcome.scale;
    if (!job.composed)
        return verdict; // the template's own fault, not the paper's
    if (!outcome.outputError.isEmpty())
        verdict.problem = outcome.outputError;
    else if (outcome.scale < MinReadableTicketScale)
        verdict.problem = QStringLiteral("the ticket is shrunk to %1% to fit one page of %2, "
                                         "below the %3% at which it can still be read")
                              .arg(outcome.scale * 100, 0, 'f', 1)
                              .arg(paperDescription(outcome.paper))
                              .arg(MinReadableTicketScale * 100, 0, 'f', 0);
    return verdict;
}

PaperVerdict judgeTicketPaper(const Utils &settings)
{
    return judgeTicketPaper(
        composeTicket(sampleTicketRequest(QStringLiteral("Sample"), QStringLiteral("100")),
                      settings),
        settings);
}
