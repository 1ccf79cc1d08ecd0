#ifndef TICKET_TICKETIMAGES_H
#define TICKET_TICKETIMAGES_H

#include <QString>

// One image (or style sheet) a ticket's document shows, as the document
// read it (TicketDocument): a resource (":/..." or "qrc:"), a local file (a
// relative path against the working directory), a data: URL, or neither.
struct TicketImage
{
    QString source; // as written in the HTML
    QString path; // where it is looked for; empty when it is no file at all
    bool found = false; // something is there (a FIFO too: problem says why it is not read)
    qint64 size = 0;
    // Why it is left out though it is there (over the caps of a ticket's
    // images, not decoded); empty when it is shown or not there at all.
    QString problem;
    bool styleSheet = false; // a style sheet the HTML links, not an image
};

#endif // TICKET_TICKETIMAGES_H
