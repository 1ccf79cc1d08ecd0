#ifndef TICKET_PRINTQUEUE_H
#define TICKET_PRINTQUEUE_H

#include <QString>

#include <atomic>

// The queue tickets go to, worked out as lp does: LPDEST, then PRINTER (but
// "lp", which lp takes for no choice at all), then the default of the user's
// lpoptions (~/.cups/lpoptions), then of the system's (lpoptions in
// CUPS_SERVERROOT, /etc/cups), then the print server's default. A name
// chosen on the way must be a queue of the server: there is no falling back
// to another one (left to itself Qt would send the job to whichever queue it
// lists first). Within CupsLookupTimeoutMs, for every question together.
struct PrintQueueChoice
{
    enum Source { NoSource, Lpdest, Printer, UserOptions, SystemOptions, ServerDefault };
    enum Status {
        Found, // queue names a queue of the print server
        NotFound, // the name chosen is no queue, or there is no default at all
        NoAnswer, // the print server did not answer in time
        Down, // no print server
    };
    Status status = NotFound;
    Source source = NoSource;
    QString queue; // the queue found, or the name chosen that is none
    QString optionsFile; // the lpoptions file that chose it
    QString reason; // the print server's words when not Found
    QString server; // the print server asked

    bool found() const { return status == Found; }
    // Where the name came from, as a technician reads it: "LPDEST",
    // "PRINTER", "the default of /home/x/.cups/lpoptions", "the print
    // server's default".
    QString sourceText() const;
};

// stop, when set, ends the questions early.
PrintQueueChoice resolvePrintQueue(const std::atomic_bool *stop = nullptr);

// The ERR text when no queue was found.
QString noQueueText();
// Why no queue was found, and what makes a queue print the tickets; for a
// print server that did not answer or is down, its line.
QString noQueueRemedy(const PrintQueueChoice &choice);

#endif // TICKET_PRINTQUEUE_H
