#include "ticket/printstage.h"

#include "settings/settings.h"

#include <QThread>

#include <memory>

#ifdef Q_OS_UNIX
#include <csignal>
#include <pthread.h>
#endif

// A ticket waiting, with the settings of its request: the agent reloads its
// own for the next one meanwhile.
struct PrintStage::Entry
{
    TicketJob job;
    std::unique_ptr<Utils> settings; // the worker's from the moment it is queued
    qint64 bytes = 0;
};

std::unique_ptr<Utils> ticketSettings(const Utils &from)
{
    auto settings = std::make_unique<Utils>();
    settings->templatePath = from.templatePath;
    settings->paperUnits = from.paperUnits;
    settings->paperWidth = from.paperWidth;
    settings->paperHeight = from.paperHeight;
    settings->paperOrientation = from.paperOrientation;
    settings->paperMargin = from.paperMargin;
    settings->paperResolution = from.paperResolution;
    settings->defaultsUsed = from.defaultsUsed;
    return settings;
}

namespace {

qint64 entryBytes(const TicketJob &job)
{
    return qint64(job.html.size()) * qint64(sizeof(QChar)) + 1024;
}

} // namespace

PrintStage::PrintStage(QObject *parent)
    : QObject(parent)
{
    _worker = QThread::create([this] { work(); });
    _worker->setObjectName(QStringLiteral("print stage"));
    _worker->start();
}

PrintStage::~PrintStage()
{
    stop();
    delete _worker;
}

PrintStage::Taken PrintStage::submit(const TicketJob &job, const Utils &settings)
{
    auto *entry = new Entry;
    entry->job = job;
    entry->settings = ticketSettings(settings);
    entry->settings->moveToThread(_worker);
    entry->bytes = entryBytes(job);
    {
        std::lock_guard<std::mutex> lock(_mutex);
        Taken refused = Taken::Queued;
        if (_stopped)
            refused = Taken::Stopped;
        else if (_queue.size() >= size_t(PrintStageMaxTickets)
                 || _queuedBytes + entry->bytes > PrintStageMaxBytes)
            refused = Taken::Full;
        if (refused != Taken::Queued) {
            delete entry;
            return refused;
        }
        _queue.push_back(entry);
        _queuedBytes += entry->bytes;
    }
    _wake.notify_one();
    return Taken::Queued;
}

int PrintStage::waiting() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return int(_queue.size());
}

QList<PrintResult> PrintStage::takeResults()
{
    std::lock_guard<std::mutex> lock(_mutex);
    QList<PrintResult> results;
    results.swap(_results);
    return results;
}

QStringList PrintStage::stop()
{
    QStringList dropped;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_stopped)
            return dropped;
        _stopped = true;
        _stop = true;
        for (Entry *entry : _queue) {
            dropped << entry->job.title;
            delete entry;
        }
        _queue.clear();
        _queuedBytes = 0;
    }
    _wake.notify_all();
    if (!_worker->wait(PrintStageStopWaitMs)) {
        _stopLate = true;
        // A layout pass or a render under way ends by itself, soon.
        _worker->wait();
    }
    return dropped;
}

void PrintStage::work()
{
#ifdef Q_OS_UNIX
    // A print server that closes the connection while a document goes out
    // must not end the agent: the write fails with EPIPE instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
#endif
    for (;;) {
        Entry *entry = nullptr;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _wake.wait(lock, [this] { return _stopped || !_queue.empty(); });
            if (_stopped)
                return;
            entry = _queue.front();
            _queue.pop_front();
            _queuedBytes -= entry->bytes;
        }
        PrintResult result;
        result.job = entry->job;
        result.outcome
            = printTicket(&result.job, *entry->settings, TicketPrinter::StationQueue, &_stop);
        delete entry;
        // The document was made on this thread and goes with it.
        result.job.document.reset();
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _results.append(result);
        }
        emit resultsReady();
    }
}
