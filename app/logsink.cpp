#include "app/logsink.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMutex>
#include <QTextStream>

#include <iostream>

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
    // ASCII digits whatever the system's language, as in the file name.
    stream << QLocale::c().toString(QDateTime::currentDateTime(),
                                    QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz "))
           << label(type) << QString::fromUtf8(context.category) << QLatin1String(": ") << message
           << Qt::endl;
    stream.flush();
    logFile->flush();
}

void echo(const QString &message)
{
    const QByteArray text = message.toUtf8();
    std::cout.write(text.constData(), text.size());
    std::cout << std::endl;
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
        echo(message);
        return;
    }
    insideHandler = true;
    {
        QMutexLocker locker(&sinkMutex);
        writeLine(type, context, message);
        echo(message);
    }
    insideHandler = false;
}
