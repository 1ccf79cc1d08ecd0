/*
 * Collects Qt's messages in a process-wide list through an installed handler, which the
 * constructor sets and the destructor replaces with the previous one.
 */
#include "tests/harness/messagerecorder.h"

#include <QMutex>
#include <QMutexLocker>

namespace TestSupport {

namespace {

// The message handler is a plain function: its state is the process's.
QMutex mutex;
QList<MessageRecorder::Message> recorded;
QtMessageHandler previous = nullptr;
bool forwarding = false;

void record(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        QMutexLocker locker(&mutex);
        recorded.append({type, QString::fromLatin1(context.category), text});
    }
    // The lock is already released, so other threads can record while the previous handler runs.
    if (forwarding && previous)
        previous(type, context, text);
}

} // namespace

MessageRecorder::MessageRecorder(Mode mode)
{
    QMutexLocker locker(&mutex);
    // The list outlives its recorder, so each new one starts by emptying it. The lock is held
    // until previous is set; a message from another thread waits in record() meanwhile.
    recorded.clear();
    forwarding = mode == Forward;
    previous = qInstallMessageHandler(record);
}

MessageRecorder::~MessageRecorder()
{
    qInstallMessageHandler(previous);
}

QList<MessageRecorder::Message> MessageRecorder::messages() const
{
    // Returns a copy taken under the lock, so callers can loop over it while messages still
    // arrive.
    QMutexLocker locker(&mutex);
    return recorded;
}

QStringList MessageRecorder::texts(const QString &category) const
{
    QStringList list;
    for (const Message &message : messages()) {
        if (message.category == category)
            list.append(message.text);
    }
    return list;
}

QStringList MessageRecorder::lines() const
{
    QStringList list;
    for (const Message &message : messages())
        list.append(message.category + QStringLiteral(": ") + message.text);
    return list;
}

} // namespace TestSupport
