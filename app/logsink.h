#ifndef APP_LOGSINK_H
#define APP_LOGSINK_H

#include <QDate>
#include <QString>
#include <QtGlobal>

// The one destination of every message of the process: a line in the daily
// log file and the bare text on standard output.
namespace LogSink {

// True when the directory exists or was created with all its parents.
bool ensureDirectory(const QString &path);

// The day's log file under root: "<root>/log/log-dd.MM.yy.log".
QString fileName(const QString &root, const QDate &date);

// Creates "<root>/log" and opens today's file there for appending. Returns
// empty when the file is open, otherwise the line that says what is wrong
// (lines then reach standard output only) for the caller to report.
QString open(const QString &root = QStringLiteral("."));

// Closes and forgets the log file; runs by itself at process exit, after
// every other static clean-up. Later messages go to standard output only.
void release();

// The handler installed for the whole process with qInstallMessageHandler().
void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

} // namespace LogSink

#endif // APP_LOGSINK_H
