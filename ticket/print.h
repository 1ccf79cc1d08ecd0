#ifndef TICKET_PRINT_H
#define TICKET_PRINT_H

// The whole class, not a declaration: only then can the meta-object register
// "Utils*", the argument type of the slot.
#include "settings/settings.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class PrintStage;
struct TicketJob;
struct TicketOutcome;

// Composes a ticket from a request and a template (setPage) and prints it on
// the station's queue (print), on one page; or, for the agent, both for one
// request (printRequest) through the print stage, off the calling thread.
class Print : public QObject
{
    Q_OBJECT
public:
    explicit Print(QObject *parent = nullptr);
    // Stops the print stage (stop) when it still runs.
    ~Print() override;

    // Returns true when the ticket could not be composed (template not opened).
    bool setPage(const QByteArray &payload, const QString &templatePath);
    // The same for a ticket composed already (composeTicket): logs its
    // request, template and problems as setPage does and keeps it to print.
    bool setJob(const TicketJob &job);

    // What became of a request handed to printRequest.
    enum class Handed {
        Queued, // waits in the print stage; its lines follow when it is printed
        NotComposed, // refused unread: larger than a request may be
        QueueFull, // past the print stage's bound: not printed
        Stopping, // the agent stops: not printed
    };
    // The one call per request: composes the ticket from payload with the
    // template and paper of settings (which are copied) and hands it to the
    // print stage, which lays it out and prints it on its own thread. Each
    // ticket's lines (those of setPage, then the queue, scaling, job and
    // "pafe printed: ") are logged here together, in the order of the
    // requests, once it is printed; a refusal at once.
    Handed printRequest(const QByteArray &payload, const Utils &settings);
    // Tickets handed over and not yet printed.
    int waiting() const;
    // Ends the print stage: the ticket being printed is cut short, and the
    // log says how many queued ones were not printed. Returns that number.
    int stop();

    QString page;
    Utils *utils = nullptr;

public slots:
    // Prints the kept ticket on the station's queue (printTicket), on this
    // thread, and logs the queue, the fit and the print system's answer.
    void print(Utils *settings);

private:
    void report(const TicketJob &job, const TicketOutcome &outcome);
    void reportResults();

    // The print job's name, "ticket 17": tells the jobs apart in the queue.
    QString jobTitle = QStringLiteral("ticket");
    // The template path last named as having no file.
    QString reportedMissingTemplate;
    PrintStage *stage = nullptr;
    int handed = 0;

    Q_DISABLE_COPY(Print)
};

#endif // TICKET_PRINT_H
