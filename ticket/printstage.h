#ifndef TICKET_PRINTSTAGE_H
#define TICKET_PRINTSTAGE_H

#include "ticket/ticketjob.h"
#include "ticket/ticketoutcome.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

class QThread;
class Utils;

// Tickets waiting to be printed, at most: minutes of printing. A burst of
// several thousand requests at once still fits.
constexpr int PrintStageMaxTickets = 10000;
// And at most this much of their HTML together (a few KiB per ticket as a
// rule; a template near its cap fills it with a few dozen).
constexpr qint64 PrintStageMaxBytes = 64 * 1024 * 1024;
// How long a stop waits for the ticket being printed, which a stop cuts short.
constexpr int PrintStageStopWaitMs = 5000;

// What printing one ticket came to, as the stage hands it back: the job as
// it was laid out (its images, a layout refusal) and the outcome.
// A copy of what a ticket is printed with (the template and the paper), for
// a thread other than the one that owns from.
std::unique_ptr<Utils> ticketSettings(const Utils &from);

struct PrintResult
{
    TicketJob job; // without its document, which stays with the worker
    TicketOutcome outcome;
};

// The print stage: composed tickets, in order, in a bounded queue that one
// worker thread lays out and prints (printTicket), so that the thread that
// hands them over never waits for the print server or for a layout. The
// results come back in order through resultsReady and takeResults.
class PrintStage : public QObject
{
    Q_OBJECT
public:
    explicit PrintStage(QObject *parent = nullptr);
    // Stops, as stop() does, if not stopped yet.
    ~PrintStage() override;

    enum class Taken {
        Queued,
        Full, // past PrintStageMaxTickets or PrintStageMaxBytes: not printed
        Stopped, // the stage was stopped: not printed
    };
    // Queues job for printing with a copy of the paper and template settings.
    Taken submit(const TicketJob &job, const Utils &settings);
    // Tickets queued and not yet started.
    int waiting() const;

    // The results so far, oldest first.
    QList<PrintResult> takeResults();

    // Ends the work: the queued tickets are dropped (their titles returned),
    // the one being printed is cut short at its next wait, and the worker is
    // waited for. Its result, if any, is left for takeResults.
    QStringList stop();
    // Whether the worker has not ended within PrintStageStopWaitMs of stop.
    bool stopWasLate() const { return _stopLate; }

signals:
    // Results wait in takeResults (emitted from the worker thread).
    void resultsReady();

private:
    struct Entry;
    void work();

    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Entry *> _queue;
    qint64 _queuedBytes = 0;
    QList<PrintResult> _results;
    std::atomic_bool _stop{false};
    bool _stopped = false;
    bool _stopLate = false;
    QThread *_worker = nullptr;

    Q_DISABLE_COPY(PrintStage)
};

#endif // TICKET_PRINTSTAGE_H
