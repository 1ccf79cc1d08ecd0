#ifndef TICKET_TICKETOUTCOME_H
#define TICKET_TICKETOUTCOME_H

#include "ticket/ticketpaper.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

class Utils;
struct TicketJob;

// What printing one ticket came to: the paper it was laid out on, how it was
// fitted, the queue it went to and the print system's answer. Printing logs
// nothing; the caller reports what it needs.
struct TicketOutcome
{
    // The paper it was laid out on, and the values replaced by defaults.
    TicketPaper paper;

    // The fit onto one page: 1 when the ticket fits as it is.
    qreal scale = 1;
    // The lowest line of text as it comes out on the paper, in points.
    qreal smallestLinePoints = 0;

    // The PDF made instead of a queue's job, and why none was made.
    QByteArray pdf;
    QString outputError;

    // The queue: the one PRINTER names, else the system's default; empty when
    // there is none, and nothing was submitted.
    QString queue;
    QString queueProblem; // when there is no queue: why, and the remedy
    bool submitted = false;
    // The print system's refusal of the job; empty when it took it.
    QString refusal;
    // The print server down or not answering in time, at the look-up of the
    // queue (nothing submitted) or at the submission: the ERR line.
    QString printSystemError;
    // The job's id on the queue; 0 when none came back.
    int jobId = 0;

    // The job went to a queue that took it and named its id.
    bool printed() const { return submitted && refusal.isEmpty() && jobId > 0; }
    // "QUEUE-ID", as the print system names a job.
    QString jobName() const;
};

// Where a ticket goes: the station's print queue, or a PDF laid out exactly
// as the queue would get it (TicketOutcome::pdf).
enum class TicketPrinter { StationQueue, Pdf };

// Prints job on printer with the paper of settings, fitted to one page. A
// job that was not composed is not printed.
TicketOutcome printTicket(const TicketJob &job, const Utils &settings,
                          TicketPrinter printer = TicketPrinter::StationQueue);

#endif // TICKET_TICKETOUTCOME_H
