#ifndef APP_STDOUTECHO_H
#define APP_STDOUTECHO_H

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Lines on standard output that never make the process wait. A reader that
// lags (a pipe nobody drains, a stopped terminal, a journal that is behind)
// costs echo lines, never time: a line that finds no room is dropped and
// counted. A line cut short by a full pipe is finished before anything else
// is written, so every line that appears there is whole.
//
// What standard output is decides how it is written: a pipe or terminal
// through a non-blocking descriptor of its own, a socket with non-blocking
// sends, a regular file as it is (a disk does not lag behind a reader).
// Standard output that is absent (a GUI program on Windows, a closed
// descriptor) takes nothing.
class StdoutEcho
{
public:
    StdoutEcho();
    ~StdoutEcho();

    enum class Dropped { Counted, NotCounted };
    // One line; the newline is added. False when it found no room and was
    // dropped (and counted, unless asked not to).
    bool write(const QByteArray &text, Dropped dropped = Dropped::Counted);
    // Writes what is left of a line cut short; true when nothing is left.
    bool flush();
    // Lines dropped since the count was last cleared.
    int dropped() const { return _dropped; }
    void clearDropped() { _dropped = 0; }
    // A line is unfinished or lines were dropped: the reader is behind.
    bool isBehind() const { return !_pending.isEmpty() || _dropped > 0; }
    // The descriptor to watch for room once the reader is behind; -1 where
    // there is none to watch, or no longer.
    int watchDescriptor() const;
    // Why standard output was given up (its reader went away, a write
    // failed), once: empty before and after. From then on it takes nothing.
    QString takeLoss();

private:
    enum class Kind { Absent, NonBlocking, Socket, Polled, Blocking };

    // Bytes written, 0 when there is no room now; never waits.
    qint64 writeSome(const char *data, qint64 size);

    Kind _kind = Kind::Absent;
    qintptr _handle = -1; // a descriptor; a HANDLE on Windows
    bool _ownHandle = false;
    QByteArray _pending; // the rest of a line cut short
    int _dropped = 0;
    QString _loss;

    void lose(const QString &why);

    Q_DISABLE_COPY(StdoutEcho)
};

#endif // APP_STDOUTECHO_H
