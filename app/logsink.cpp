#include "app/logsink.h"

#include "app/stdoutecho.h"
#include "logging/repeatedlines.h"
#include "process/filetype.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMutex>
#include <QTextStream>

#include <memory>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cstdio>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#if defined(_MSC_VER)
// Objects of this file are built before and destroyed after the program's own.
#pragma init_seg(lib)
#endif

namespace {

// Plain data with constant initialisation: valid before the first and after
// the last static destructor, so a late message never meets a dead object.
QFile *logFile = nullptr;
QBasicMutex sinkMutex;
thread_local bool insideHandler = false;

// A log file that stopped taking lines (a full disk, an I/O error, its
// directory deleted): said once, counted, and said again once it takes
// lines again. Guarded by the sink's lock.
struct WriteTrouble
{
    QString reason; // empty while lines are written
    int linesLost = 0;
    bool endsMidLine = false; // a line was cut short by the failure
    bool reopen = false; // the file was deleted: made again at the next line
};
WriteTrouble trouble;
// The log file's absolute path: a file opened from a descriptor forgets it.
QString *logFilePath = nullptr;

QString heldPath()
{
    return logFilePath ? *logFilePath : QString();
}

// Releases the log file at exit. Constructed ahead of every other static
// object, hence destroyed after all of them: the file is closed last.
struct LogFileRelease
{
    ~LogFileRelease() { LogSink::release(); }
};

#if defined(__GNUC__)
LogFileRelease logFileRelease __attribute__((init_priority(101)));
#else
LogFileRelease logFileRelease;
#endif

// Makes file the log file; the one held before is deleted outside the lock,
// since closing a file may itself raise a message.
void hold(QFile *file)
{
    QFile *previous = nullptr;
    {
        QMutexLocker locker(&sinkMutex);
        previous = logFile;
        logFile = file;
    }
    if (previous != file)
        delete previous;
}

QLatin1String label(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QLatin1String("DBG ");
    case QtWarningMsg:
        return QLatin1String("WRN ");
    case QtCriticalMsg:
        return QLatin1String("CRT ");
    case QtFatalMsg:
        return QLatin1String("FTL ");
    case QtInfoMsg:
        return QLatin1String("INF ");
    }
    return QLatin1String("");
}

QByteArray lineBytes(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QByteArray bytes;
    QTextStream stream(&bytes, QIODevice::WriteOnly);
    // UTF-8 on every system: a Windows code page would lose the Cyrillic of
    // service names. No byte-order mark: each line is a stream of its own.
    stream.setCodec("UTF-8");
    // ASCII digits whatever the system's language, as in the file name.
    stream << QLocale::c().toString(QDateTime::currentDateTime(),
                                    QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz "))
           << label(type) << QString::fromUtf8(context.category) << QLatin1String(": ") << message
           << '\n';
    stream.flush();
    return bytes;
}

// Said where a technician looks when the file does not take it: standard
// error (a console, the service's journal) and the echo on standard output.
void sayOutsideFile(const QString &text);

// Opens path for appending, without waiting: a FIFO would hold the process
// until a reader comes. Only a regular file is taken. Null with the reason
// when there is none to write to.
QFile *openLogFile(const QString &path, QString *problem)
{
    auto file = std::make_unique<QFile>(path);
    const QIODevice::OpenMode mode = QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered;
#ifdef Q_OS_WIN
    if (!file->open(mode)) {
        *problem = file->errorString();
        return nullptr;
    }
#else
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    const int openError = errno;
    struct stat status = {};
    const bool known = fd >= 0 ? ::fstat(fd, &status) == 0 : ::stat(name.constData(), &status) == 0;
    if (known && !S_ISREG(status.st_mode)) {
        const QString type = fileTypeName(status.st_mode);
        *problem = S_ISDIR(status.st_mode) || type == QLatin1String("not a regular file")
            ? QStringLiteral("it is ") + type
            : QStringLiteral("it is %1, not a regular file").arg(type);
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    if (fd < 0) {
        *problem = QString::fromLocal8Bit(std::strerror(openError));
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!file->open(fd, mode, QFileDevice::AutoCloseHandle)) {
        *problem = file->errorString();
        ::close(fd);
        return nullptr;
    }
#endif
    return file.release();
}

// True when the open log file has been deleted (by hand, or with its
// directory): lines written to it would reach no one.
bool logFileDeleted()
{
#ifdef Q_OS_WIN
    return false; // Windows does not delete a file that is open for writing
#else
    struct stat status = {};
    return ::fstat(logFile->handle(), &status) == 0 && status.st_nlink == 0;
#endif
}

// Makes a deleted log file (and its directory) again; false with the
// reason in trouble when it cannot.
bool reopenLogFile()
{
    const QString path = heldPath();
    const QString directory = QFileInfo(path).absolutePath();
    const bool directoryGone = !QFileInfo::exists(directory);
    QString problem;
    QFile *file = nullptr;
    if (!LogSink::ensureDirectory(directory))
        problem = QStringLiteral("the directory \"%1\" cannot be made again").arg(directory);
    else
        file = openLogFile(path, &problem);
    if (!file) {
        if (trouble.reason.isEmpty()) {
            trouble.reason = QStringLiteral("it was deleted and %1").arg(problem);
            sayOutsideFile(QStringLiteral("log file \"%1\" cannot be written: %2; log lines go to "
                                          "standard output only until it can")
                               .arg(path, trouble.reason));
        }
        return false;
    }
    delete logFile;
    logFile = file;
    trouble.reopen = false;
    trouble.endsMidLine = false;
    const QString made = directoryGone ? QStringLiteral("made again, with its directory")
                                       : QStringLiteral("made again");
    const QString notice
        = QStringLiteral("log file \"%1\" was deleted while the agent ran: %2").arg(path, made);
    sayOutsideFile(notice);
    const QByteArray bytes
        = lineBytes(QtDebugMsg, QMessageLogContext(nullptr, 0, nullptr, "ERR"), notice);
    logFile->write(bytes);
    return true;
}

// Writes bytes whole or says why not; a short write is followed by one for
// the rest, which reports the error the first one kept to itself.
bool writeAll(const QByteArray &bytes, QString *reason)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const qint64 written = logFile->write(bytes.constData() + done, bytes.size() - done);
        if (written <= 0) {
            *reason = logFile->errorString();
            trouble.endsMidLine = trouble.endsMidLine || done > 0;
            return false;
        }
        done += written;
    }
    return true;
}

void writeLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // A closed device would answer the write with a warning of its own.
    if (!logFile || !logFile->isOpen())
        return;
    trouble.reopen = trouble.reopen || logFileDeleted();
    if (trouble.reopen && !reopenLogFile()) {
        ++trouble.linesLost;
        return;
    }
    QByteArray bytes = lineBytes(type, context, message);
    QString reason;
    if (!trouble.reason.isEmpty()) {
        // The line cut short is ended, and the lines lost are counted,
        // ahead of the first line the file takes again.
        const QString notice
            = QStringLiteral("log file \"%1\" written again: %2 log lines could not be written "
                             "to it (%3)")
                  .arg(heldPath())
                  .arg(trouble.linesLost)
                  .arg(trouble.reason);
        const QByteArray noticeBytes = (trouble.endsMidLine ? QByteArray("\n") : QByteArray())
            + lineBytes(QtDebugMsg, QMessageLogContext(nullptr, 0, nullptr, "ERR"), notice);
        const bool endedMidLine = trouble.endsMidLine;
        trouble.endsMidLine = false;
        if (!writeAll(noticeBytes, &reason)) {
            trouble.endsMidLine = trouble.endsMidLine || endedMidLine;
            ++trouble.linesLost;
            return;
        }
        trouble = WriteTrouble();
        sayOutsideFile(notice);
    } else if (trouble.endsMidLine) {
        bytes.prepend('\n');
        trouble.endsMidLine = false;
    }
    if (writeAll(bytes, &reason))
        return;
    ++trouble.linesLost;
    if (!trouble.reason.isEmpty())
        return;
    trouble.reason = reason;
    sayOutsideFile(QStringLiteral("log file \"%1\" cannot be written: %2; log lines go to "
                                  "standard output only until it can")
                       .arg(heldPath(), reason));
}

// Made on first use and never deleted: a message may come after every
// static destructor has run.
StdoutEcho *stdoutEcho = nullptr;
// Watches standard output for room while its reader is behind; a child of
// the application object, gone with it.
QSocketNotifier *roomNotifier = nullptr;

StdoutEcho &echoOut()
{
    if (!stdoutEcho)
        stdoutEcho = new StdoutEcho;
    return *stdoutEcho;
}

void sayOutsideFile(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    echoOut().write(bytes);
    const QByteArray line = bytes + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

QString droppedNotice(int dropped)
{
    return QStringLiteral("standard output was full: %1 log lines were not echoed there (the log "
                          "file has them all)")
        .arg(dropped);
}

// Finishes a line cut short and, once there is room again, says how many
// lines standard output missed, in the file too. True when standard output
// has caught up. Called with the sink's lock held.
// Standard output given up is said once, in the file.
void noteLoss()
{
    const QString loss = echoOut().takeLoss();
    if (!loss.isEmpty())
        writeLine(QtDebugMsg, QMessageLogContext(nullptr, 0, nullptr, "ERR"),
                  QStringLiteral("standard output cannot be written (%1): log lines go to the log "
                                 "file only")
                      .arg(loss));
}

bool catchUp()
{
    StdoutEcho &out = echoOut();
    if (!out.flush())
        return false;
    if (out.dropped() == 0)
        return true;
    // Said only where there is room to say it; until then the count goes on.
    const QString notice = droppedNotice(out.dropped());
    if (!out.write(notice.toUtf8(), StdoutEcho::Dropped::NotCounted))
        return false;
    out.clearDropped();
    writeLine(QtDebugMsg, QMessageLogContext(nullptr, 0, nullptr, "ERR"), notice);
    return !out.isBehind();
}

void onRoom()
{
    bool caughtUp = false;
    {
        QMutexLocker locker(&sinkMutex);
        insideHandler = true;
        caughtUp = catchUp();
        noteLoss();
        insideHandler = false;
    }
    // Also once standard output is given up: there is nothing left to wait for.
    if (roomNotifier && (caughtUp || echoOut().watchDescriptor() < 0))
        roomNotifier->setEnabled(false);
}

// The notice should not wait for the next message: the event loop reports
// room on standard output. Only on the application's thread, which runs it.
void watchForRoom()
{
    QCoreApplication *app = QCoreApplication::instance();
    const int fd = echoOut().watchDescriptor();
    if (!app || fd < 0 || QThread::currentThread() != app->thread())
        return;
    if (!roomNotifier) {
        roomNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, app);
        QObject::connect(roomNotifier, &QObject::destroyed, [] { roomNotifier = nullptr; });
        QObject::connect(roomNotifier, &QSocketNotifier::activated, &onRoom);
    }
    roomNotifier->setEnabled(true);
}

void echo(const QString &message)
{
    StdoutEcho &out = echoOut();
    out.write(message.toUtf8());
    noteLoss();
    if (out.isBehind())
        watchForRoom();
}

// Identical ERR lines beyond a few per interval are left out and counted.
// Made on first use and never deleted, like the echo.
RepeatedLines *repeatedLines = nullptr;
QElapsedTimer *sinkClock = nullptr;
// Says the count when an interval ends, also when no other line comes; a
// child of the application object, gone with it.
QTimer *repeatTimer = nullptr;

qint64 nowMs()
{
    if (!sinkClock) {
        sinkClock = new QElapsedTimer;
        sinkClock->start();
    }
    return sinkClock->elapsed();
}

RepeatedLines &repeats()
{
    if (!repeatedLines)
        repeatedLines = new RepeatedLines;
    return *repeatedLines;
}

// Writes the count of each ended interval. Called with the sink's lock held.
void sayLeftOut(qint64 now)
{
    if (!repeatedLines)
        return;
    for (const RepeatedLines::LeftOut &leftOut : repeatedLines->takeEnded(now)) {
        const QString text = RepeatedLines::text(leftOut);
        writeLine(QtDebugMsg, QMessageLogContext(nullptr, 0, nullptr, "ERR"), text);
        echo(text);
    }
}

void onRepeatTimer();

// Only on the application's thread, whose event loop runs the timer; lines
// of other threads have their count said with the next line.
void watchRepeats()
{
    QCoreApplication *app = QCoreApplication::instance();
    const qint64 end = repeats().nextEndMs();
    if (!app || end < 0 || QThread::currentThread() != app->thread())
        return;
    if (!repeatTimer) {
        repeatTimer = new QTimer(app);
        repeatTimer->setSingleShot(true);
        QObject::connect(repeatTimer, &QObject::destroyed, [] { repeatTimer = nullptr; });
        QObject::connect(repeatTimer, &QTimer::timeout, &onRepeatTimer);
    }
    repeatTimer->start(int(qBound<qint64>(0, end - nowMs(), RepeatedLines::IntervalMs)));
}

void onRepeatTimer()
{
    QMutexLocker locker(&sinkMutex);
    insideHandler = true;
    sayLeftOut(nowMs());
    watchRepeats();
    insideHandler = false;
}

} // namespace

bool LogSink::ensureDirectory(const QString &path)
{
    return QDir(path).exists() || QDir().mkpath(path);
}

QString LogSink::fileName(const QString &root, const QDate &date)
{
    return QStringLiteral("%1/log/log-%2.log")
        .arg(root, QLocale::c().toString(date, QStringLiteral("dd.MM.yy")));
}

QString LogSink::open(const QString &root)
{
    const QString directory = root + QStringLiteral("/log");
    const bool directoryThere = ensureDirectory(directory);
    const QString name = fileName(root, QDate::currentDate());
    const QString path = QFileInfo(name).absoluteFilePath();
    // Opened before it is handed over, so that no lock is held while it opens.
    QString openError;
    QFile *file = openLogFile(name, &openError);
    hold(file ? file : new QFile(name));
    {
        QMutexLocker locker(&sinkMutex);
        trouble = WriteTrouble();
        // Never deleted: a message may come after every static destructor.
        if (!logFilePath)
            logFilePath = new QString;
        *logFilePath = path;
    }
    if (file)
        return QString();

    QString reason;
    const QFileInfo directoryInfo(directory);
    if (directoryThere)
        reason = openError;
    else if (directoryInfo.exists() || directoryInfo.isSymLink())
        reason = QStringLiteral("\"%1\" is not a directory").arg(directoryInfo.absoluteFilePath());
    else
        reason = QStringLiteral("the directory \"%1\" cannot be created")
                     .arg(directoryInfo.absoluteFilePath());
    return QStringLiteral("log file \"%1\" cannot be opened: %2; log lines go to standard "
                          "output only")
        .arg(path, reason);
}

void LogSink::release()
{
    hold(nullptr);
}

void LogSink::messageHandler(QtMsgType type, const QMessageLogContext &context,
                             const QString &message)
{
    // A message raised while this thread writes a line must not wait for itself.
    if (insideHandler) {
        echoOut().write(message.toUtf8());
        return;
    }
    insideHandler = true;
    {
        QMutexLocker locker(&sinkMutex);
        // A notice of lines standard output missed goes ahead of this line,
        // in the file as there.
        catchUp();
        const qint64 now = nowMs();
        sayLeftOut(now);
        if (qstrcmp(context.category, "ERR") == 0 && !repeats().admit(message, now)) {
            watchRepeats();
        } else {
            writeLine(type, context, message);
            echo(message);
        }
    }
    insideHandler = false;
}
