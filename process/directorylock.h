#ifndef PROCESS_DIRECTORYLOCK_H
#define PROCESS_DIRECTORYLOCK_H

#include <QString>
#include <QtGlobal>

// The agent's lock, in its working directory.
inline QString agentLockFileName()
{
    return QStringLiteral("ticket-agent.lock");
}

// One agent per working directory: two would print every ticket twice and
// write settings.conf at the same time. The lock is one the kernel holds for
// an open file (an advisory record lock; on Windows the file opened for
// writing by no one else), so it ends with its holder however the holder
// ends. What the file contains never counts: an empty one left by a power
// cut, a garbled one or one copied from another PC keeps no one out.
class DirectoryLock
{
public:
    enum class State {
        Held, // this process holds it until it ends
        HeldByOther, // a running agent on this machine holds it
        Unusable, // the file cannot be made or locked: nothing guards the directory
    };

    // Tries once, without waiting.
    explicit DirectoryLock(const QString &path);
    ~DirectoryLock();

    State state() const { return _state; }
    // The process that holds it (HeldByOther); 0 when the system does not say.
    qint64 holderPid() const { return _holderPid; }
    // Why it is Unusable.
    QString problem() const { return _problem; }

private:
    State _state = State::Unusable;
    qint64 _holderPid = 0;
    QString _problem;
    qintptr _handle = -1; // a descriptor; a HANDLE on Windows

    Q_DISABLE_COPY(DirectoryLock)
};

// Who holds the lock at path, asked without taking it and without making
// the file. held is false when no running agent holds it.
struct DirectoryLockHolder
{
    bool held = false;
    qint64 pid = 0; // 0 when the system does not say
    QString problem; // the file cannot be asked (a directory in its place, say)
};
DirectoryLockHolder directoryLockHolder(const QString &path);

#endif // PROCESS_DIRECTORYLOCK_H
