#ifndef TICKET_TICKETIMAGES_H
#define TICKET_TICKETIMAGES_H

#include <QList>
#include <QString>

// One image a ticket's HTML shows (<img src="...">), looked up the way the
// ticket's renderer looks it up: a resource (":/..." or "qrc:"), a local
// file (a relative path against the working directory), or neither.
struct TicketImage
{
    QString source; // as written in the HTML
    QString path; // where it is looked for; empty when it is no file at all
    bool found = false; // a readable regular file there
    qint64 size = 0;
};

// Every image of html, in order. Only the first maxScan characters are
// searched, so a huge template costs a bounded time.
QList<TicketImage> ticketImages(const QString &html, int maxScan = 1024 * 1024);

#endif // TICKET_TICKETIMAGES_H
