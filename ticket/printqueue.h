#ifndef TICKET_PRINTQUEUE_H
#define TICKET_PRINTQUEUE_H

#include <QString>

// The queue a ticket goes to: the one PRINTER names when it is set and
// exists, else the print system's default. Empty when there is none: PRINTER
// names a queue that does not exist, or no default is configured. (Left to
// itself Qt would then send the job to whichever queue it lists first.)
QString ticketPrintQueue();

// The ERR text when ticketPrintQueue() is empty.
QString noQueueText();
// When ticketPrintQueue() is empty: why, and what makes a queue print the
// tickets (PRINTER naming no queue, or no system default).
QString noQueueRemedy();

#endif // TICKET_PRINTQUEUE_H
