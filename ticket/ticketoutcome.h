#ifndef TICKET_TICKETOUTCOME_H
#define TICKET_TICKETOUTCOME_H

#include <QSizeF>
#include <QString>
#include <QStringList>

class Utils;
struct TicketJob;

// What printing one ticket came to: the paper it was laid out on, how it was
// fitted, the queue it went to and the print system's answer. Printing logs
// nothing; the caller reports what it needs.
struct TicketOutcome
{
    // The paper as the settings give it (unit code, size, orientation, margin)
    // and as the printer took it, in points.
    int paperUnits = 0;
    int paperWidth = 0;
    int paperHeight = 0;
    int paperOrientation = 0;
    int paperMargin = 0;
    QSizeF paperPoints;
    // Each paper value the printer did not take as given, with what it used
    // instead and why; empty when the paper is as set.
    QStringList paperReplaced;

    // The fit onto one page: 1 when the ticket fits as it is.
    qreal scale = 1;

    // The PDF file written instead of a queue's job; its failure, if any.
    QString pdfFile;
    QString outputError;

    // The queue: the one PRINTER names, else the system's default; empty when
    // there is none, and nothing was submitted.
    QString queue;
    bool submitted = false;
    // The print system's refusal of the job; empty when it took it.
    QString refusal;
    // The job's id on the queue; 0 when none came back.
    int jobId = 0;

    // The job went to a queue that took it and named its id.
    bool printed() const { return submitted && refusal.isEmpty() && jobId > 0; }
    // "QUEUE-ID", as the print system names a job.
    QString jobName() const;
};

// Where a ticket goes: the station's print queue, or a PDF file laid out
// exactly as the queue would get it.
struct TicketPrinter
{
    QString pdfFile; // empty: the station's print queue

    static TicketPrinter stationQueue() { return TicketPrinter(); }
    static TicketPrinter pdf(const QString &file) { return TicketPrinter{file}; }
};

// Prints job on printer with the paper of settings, fitted to one page. A
// job that was not composed is not printed.
TicketOutcome printTicket(const TicketJob &job, const Utils &settings,
                          const TicketPrinter &printer = TicketPrinter::stationQueue());

// The ERR text when there is no queue to print on.
QString noQueueText();

#endif // TICKET_TICKETOUTCOME_H
