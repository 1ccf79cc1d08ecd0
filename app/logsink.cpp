#include "app/logsink.h"

#include "app/stdoutecho.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMutex>
#include <QTextStream>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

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

void writeLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // A closed device would answer the write with a warning of its own.
    if (!logFile || !logFile->isOpen())
        return;
    QTextStream stream(logFile);
    // UTF-8 on every system: a Windows code page would lose the Cyrillic of
    // service names. No byte-order mark: every line is appended by a new stream.
    stream.setCodec("UTF-8");
    // ASCII digits whatever the system's language, as in the file name.
    stream << QLocale::c().toString(QDateTime::currentDateTime(),
                                    QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz "))
           << label(type) << QString::fromUtf8(context.category) << QLatin1String(": ") << message
           << Qt::endl;
    stream.flush();
    logFile->flush();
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
    auto *file = new QFile(fileName(root, QDate::currentDate()));
    // Opened before it is handed over, so that no lock is held while it opens.
    const bool opened = file->open(QIODevice::Append | QIODevice::Text);
    const QString openError = file->errorString();
    const QString path = QFileInfo(file->fileName()).absoluteFilePath();
    hold(file);
    if (opened)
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
        writeLine(type, context, message);
        echo(message);
    }
    insideHandler = false;
}
