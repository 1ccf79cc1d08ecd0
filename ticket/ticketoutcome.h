#ifndef TICKET_TICKETOUTCOME_H
#define TICKET_TICKETOUTCOME_H

#include "ticket/printqueue.h"
#include "ticket/ticketlayout.h"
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

    // Each line made smaller to fit the paper's width.
    QList<LineShrink> shrinks;

    // The PDF made instead of a queue's job, and why none was made.
    QByteArray pdf;
    QString outputError;

    // The queue: the one PRINTER names, else the system's default; empty when
    // there is none, and nothing was submitted.
    QString queue;
    QString queueProblem; // when there is no queue: why, and the remedy
    // How the queue was chosen (resolvePrintQueue).
    PrintQueueChoice choice;
    bool submitted = false;
    // The job's name on the queue: the title with a mark unique to the request.
    QString cupsJobName;
    // The print system's refusal of the job; empty when it took it.
    QString refusal;
    // The print server down or not answering in time, at the look-up of the
    // queue (nothing submitted) or at the submission: the ERR line.
    QString printSystemError;
    // The job's id on the queue; 0 when none came back.
    int jobId = 0;
    // Whether the job is printed is not known yet: the print server did not
    // confirm its creation or its document and could not be asked again. The
    // ERR line; jobId is set when the job exists.
    QString unconfirmed;
    // The document's answer was lost, but the job's state showed it taken,
    // or showed it ended already (no longer on the print server).
    bool confirmedByState = false;
    bool endedUnseen = false;
    // Connections tried before the job was created.
    int attempts = 0;

    // The job went to a queue that took it and named its id.
    bool printed() const
    {
        return submitted && refusal.isEmpty() && unconfirmed.isEmpty() && jobId > 0;
    }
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
// The same, laying job out in place when it is not yet (its images and a
// refusal to lay it out stay in it), within TicketLayoutTimeoutMs, and
// ending every wait early once stop is set.
TicketOutcome printTicket(TicketJob *job, const Utils &settings, TicketPrinter printer,
                          const std::atomic_bool *stop);

// The paper as the print server's media keyword: a size of its own name
// ("A4"), else the custom size in millimetres when the settings count in
// millimetres and in points for every other unit ("Custom.80x130mm",
// "Custom.228x372pt").
QByteArray ticketMedia(const Utils &settings);

#endif // TICKET_TICKETOUTCOME_H
