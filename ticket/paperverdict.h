#ifndef TICKET_PAPERVERDICT_H
#define TICKET_PAPERVERDICT_H

#include "ticket/ticketpaper.h"

#include <QString>

class Utils;
struct TicketJob;

// A line of text lower than this on the paper, in points (under 2 mm, a
// 4-point letter), is too small to read: a ticket fitted to its paper by
// shrinking it past that is no ticket a customer can use.
constexpr qreal MinReadableLinePoints = 5;

// Whether the paper of the settings holds a ticket: the sample ticket laid
// out on it as the agent prints every ticket (printTicket, as a PDF).
struct PaperVerdict
{
    TicketPaper paper;
    qreal scale = 1; // the fit onto one page
    qreal smallestLinePoints = 0; // the lowest line of text on the paper
    // Why no ticket prints readably on this paper; empty when one does.
    QString problem;

    bool holdsTicket() const { return problem.isEmpty(); }
};

// The paper judged with job (composed already), or with the sample ticket
// composed from the settings' template.
PaperVerdict judgeTicketPaper(const TicketJob &job, const Utils &settings);
PaperVerdict judgeTicketPaper(const Utils &settings);

#endif // TICKET_PAPERVERDICT_H
