/*
 * Tries a ticket on the configured paper by laying it out as a PDF, then judges from the outcome
 * whether its smallest text stays readable. One overload judges a job it is given; the other
 * composes a sample ticket and passes it to the first.
 */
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
    verdict.smallestLinePoints = outcome.smallestLinePoints;
    if (!job.composed)
        return verdict; // the template's own fault, not the paper's
    // An output error outranks the readability check. A smallest line of 0 is not judged, and
    // exactly 5 pt passes; 4.2 pt is a problem.
    if (!outcome.outputError.isEmpty())
        verdict.problem = outcome.outputError;
    else if (outcome.smallestLinePoints > 0 && outcome.smallestLinePoints < MinReadableLinePoints)
        verdict.problem
            = QStringLiteral("the ticket fits one page of %1 only at %2%, with lines of text "
                             "%3 pt high, below the %4 pt a customer can read")
                  .arg(paperDescription(outcome.paper))
                  .arg(outcome.scale * 100, 0, 'f', 1)
                  .arg(outcome.smallestLinePoints, 0, 'f', 1)
                  .arg(MinReadableLinePoints, 0, 'f', 0);
    return verdict;
}

PaperVerdict judgeTicketPaper(const Utils &settings)
{
    return judgeTicketPaper(
        composeTicket(sampleTicketRequest(QStringLiteral("Sample"), QStringLiteral("100")),
                      settings),
        settings);
}
