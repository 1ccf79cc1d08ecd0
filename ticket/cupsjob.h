#ifndef TICKET_CUPSJOB_H
#define TICKET_CUPSJOB_H

// Talking to the CUPS server through libcups, every call bounded as a whole:
// a deadline fixed when the call starts holds for all its connections,
// requests, reads and writes, so that a server that never answers, or one
// that answers a byte at a time, ends the call on time all the same.

#include <QByteArray>
#include <QString>

#include <atomic>

// Opening one connection.
constexpr int CupsConnectTimeoutMs = 3000;
// Finding a queue or the default, every request of it.
constexpr int CupsLookupTimeoutMs = 5000;
// One request of a submission and its answer; the rest of the submission's
// time is left for looking the job up when the answer does not come.
constexpr int CupsAnswerTimeoutMs = 8000;
// A whole submission: the job's creation, its document, the retries and the
// look-ups of a job whose confirmation was lost.
constexpr int CupsSubmitTimeoutMs = 20000;
// The pause before another attempt where no connection opened (a scheduler
// that is too busy to take one, or restarting).
constexpr int CupsRetryPauseMs = 250;
// Attempts to create a ticket's job at most: the first, after a connection
// that never opened, and after a job that was provably never made.
constexpr int CupsMaxCreateAttempts = 20;

// How a call into the print system ended.
struct CupsReply
{
    CupsReply();
    enum Status {
        Done, // the queue found, the job accepted
        NotFound, // no such queue, or no default queue
        Refused, // the server answered no (queue not accepting, too many jobs...)
        NoAnswer, // the server took the connection but did not answer in time
        Down, // no connection to the server at all, or one that broke off
    };
    Status status = Down;
    QString queue; // the queue found or printed to
    int jobId = 0; // of the job made, even when its document was not confirmed
    QString reason; // the server's or the system's words, when not Done
    QString server; // the print server asked (cupsServerName() at the time)
    // The job may exist but was not confirmed: its creation unanswered and no
    // look-up possible (jobId 0), or its document unanswered and its state
    // not readable (jobId set). Whether it prints is not known yet.
    bool unconfirmed = false;
    // The document's answer was lost, but the job's state showed it taken.
    bool confirmedByState = false;
    // ... or the job had ended already and was no longer on the server.
    bool endedUnseen = false;
    // Connections tried to create the job (more than 1 after retries).
    int attempts = 0;
};

// The print server as libcups reaches it (CUPS_SERVER, client.conf, or the
// local scheduler's socket), for log lines.
QString cupsServerName();

// The queue called name, or the server's default queue for an empty name.
// stop, when set, ends the call early.
CupsReply findCupsQueue(const QString &name, const std::atomic_bool *stop = nullptr);

// One print job: the rendered PDF, the job's name (unique to the request, so
// that a job whose confirmation was lost can be found again), the paper as
// its media keyword ("Custom.80x130mm", "A4"), one copy, one-sided, and
// "landscape" for a page turned on the paper.
struct CupsJob
{
    QString queue;
    QString title;
    QByteArray media;
    bool landscape = false;
    QByteArray pdf;
    int copies = 1;
};
// Creates the job and sends its document. A connection that never opens is
// tried again within CupsSubmitTimeoutMs; a creation or a document whose
// answer is lost is looked up (by the job's name, by its id) before anything
// is sent again, so a ticket is never submitted twice. stop ends it early.
CupsReply submitCupsJob(const CupsJob &job, const std::atomic_bool *stop = nullptr);

// One line for the log about a reply that is not Done: what failed, on
// which server or queue, and why.
QString cupsFailureText(const CupsReply &reply);

#endif // TICKET_CUPSJOB_H
