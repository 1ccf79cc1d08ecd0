#ifndef TICKET_TICKETJOB_H
#define TICKET_TICKETJOB_H

#include "ticket/ticketimages.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class TicketDocument;
class Utils;

// A ticket composed from one request: what the request said, which template
// was read, the HTML to print, its images and every problem met on the way,
// each with the text the log gives it. Composing logs nothing; the caller
// reports what it needs.
struct TicketJob
{
    // The request.
    bool tooLarge = false; // refused unparsed: more than MaxRequestBytes
    int requestBytes = 0;
    QString requestExcerpt; // the debug form of its "data" object, cut for the log
    QString serviceName; // as the request gives them
    QString ticketNumber;
    QString shownServiceName; // as the ticket prints them, cut to their limits
    QString shownTicketNumber;
    // Why the request is no ticket request (still printed); empty when it is one.
    QString requestProblem;
    // The ERR text of a "client_id" that shows as 0 or nothing; empty when it shows as sent.
    QString numberProblem;
    // The values cut to what a ticket holds, one text each.
    QStringList cuts;

    // The template.
    QString templatePath; // the path chosen: the settings' file or ":/index.html"
    bool builtInTemplate = false; // no file at the settings' path
    // The settings' path when it names a file that is not there (a path
    // other than the default, which is a typo as a rule); else empty.
    QString missingTemplatePath;
    QString templateFailure; // why it was not read; empty when it was
    qint64 templateBytes = 0; // the size read
    // Why the ticket composed from it is too large to lay out; empty when it is not.
    QString templateUnusable;

    // The ticket.
    bool filled = false; // html holds the template filled in
    bool composed = false; // laid out as well: document holds the ticket to print
    QString html;
    QString title; // the print job's name, "ticket 17"
    QList<TicketImage> images;
    // The ticket laid out, its images read: what the printer prints. Made,
    // used and released by one thread.
    std::shared_ptr<TicketDocument> document;
    // Runs from the start of the layout: it bounds the fitting search too.
    QElapsedTimer layoutClock;

    // The ERR texts of every problem above, in the order they were met.
    QStringList problems() const;
    // The ERR text of each image the ticket shows as an empty box.
    QStringList imageProblems() const;
};

// The ticket for payload, composed with the template of settings (its file,
// or the built-in one when no file exists there). Refuses a payload larger
// than MaxRequestBytes before parsing it. Needs a QGuiApplication: the
// ticket is laid out once to check it, and its images are read.
TicketJob composeTicket(const QByteArray &payload, const Utils &settings);
// The same with the template path given directly.
TicketJob composeTicket(const QByteArray &payload, const QString &templatePath);
// Its first half: the request read, the template read and filled in (job.filled),
// nothing laid out. Quick, and within fixed caps; needs no QGuiApplication.
TicketJob composeTicketText(const QByteArray &payload, const QString &templatePath);
// Its second half: lays a filled ticket out (once: a job laid out already is
// left as it is) and reads its images. False, with templateUnusable, when
// the ticket is too large to lay out.
bool layOutTicket(TicketJob *job);

// The ERR line of a template path with no file behind it: the built-in
// template is used. Empty when the job has none.
QString missingTemplateText(const TicketJob &job);

// The ERR line of a template that was not read, and of a refused request.
QString templateFailureText(const TicketJob &job);
QString tooLargeText(const TicketJob &job);
// The same for a request of that many bytes that never reached the composer.
QString tooLargeText(qint64 requestBytes);

#endif // TICKET_TICKETJOB_H
