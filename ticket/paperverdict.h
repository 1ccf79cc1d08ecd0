#ifndef TICKET_PAPERVERDICT_H
#define TICKET_PAPERVERDICT_H

#include "ticket/ticketpaper.h"

#include <QString>

class Utils;
struct TicketJob;

// Below this scale a ticket fitted to its paper is too small to read: the
// sample ticket's text would come out under about half its size.
constexpr qreal MinReadableTicketScale = 0.5;

// Whether the paper of the settings holds a ticket: the sample ticket laid
// out on it as the agent prints every ticket (printTicket, as a PDF).
struct PaperVerdict
{
    TicketPaper paper;
    qreal scale = 1; // the fit onto one page
    // Why no ticket prints readably on this paper; empty when one does.
    QString problem;

    bool holdsTicket() const { return problem.isEmpty(); }
};

// The paper judged with job (composed already), or with the sample ticket
// composed from the settings' template.
PaperVerdict judgeTicketPaper(const TicketJob &job, const Utils &settings);
PaperVerdict judgeTicketPaper(const Utils &settings);

#endif // TICKET_PAPERVERDICT_H
