#ifndef TICKET_CUPSJOB_H
#define TICKET_CUPSJOB_H

// Talking to the CUPS server through libcups, with a deadline on every call:
// a print server that accepts the connection but never answers must not hold
// the agent (its MQTT link, heartbeat and stop signal run on the same thread).

#include <QByteArray>
#include <QString>

// Deadlines, each for the whole call, however many requests it makes.
constexpr int CupsConnectTimeoutMs = 3000; // opening the connection
constexpr int CupsLookupTimeoutMs = 5000; // finding a queue or the default
constexpr int CupsSubmitTimeoutMs = 15000; // creating a job and sending its document

// How a call into the print system ended.
struct CupsReply
{
    CupsReply();
    enum Status {
        Done, // the queue found, the job accepted
        NotFound, // no such queue, or no default queue
        Refused, // the server answered no (queue not accepting, too many jobs...)
        NoAnswer, // the server took the connection but did not answer in time
        Down, // no connection to the server at all
    };
    Status status = Down;
    QString queue; // the queue found or printed to
    int jobId = 0; // of the accepted job
    QString reason; // the server's or the system's words, when not Done
    QString server; // the print server asked (cupsServerName() at the time)
};

// The print server as libcups reaches it (CUPS_SERVER, client.conf, or the
// local scheduler's socket), for log lines.
QString cupsServerName();

// The queue called name, or the default queue for an empty name (which
// honours PRINTER and LPDEST, as lp does: a PRINTER that names no queue
// gives NotFound, never some other queue).
CupsReply findCupsQueue(const QString &name);

// One print job as Qt's CUPS print engine sends it: the rendered PDF, the
// job title, the paper as its media keyword ("Custom.80x130mm", "A4"),
// one-sided, and "landscape" for a page turned on the paper. The job id is
// the one CUPS returns for the created job.
struct CupsJob
{
    QString queue;
    QString title;
    QByteArray media;
    bool landscape = false;
    QByteArray pdf;
};
CupsReply submitCupsJob(const CupsJob &job);

// One line for the log about a reply that is not Done: what failed, on
// which server or queue, and why.
QString cupsFailureText(const CupsReply &reply);

#endif // TICKET_CUPSJOB_H
