#ifndef LOGGING_LOGCATEGORIES_H
#define LOGGING_LOGCATEGORIES_H

#include <QLoggingCategory>
#include <QString>

// The two categories of the system's own messages, created on first use:
// "STD" for the start-up line, "ERR" for what a technician must act on.
Q_DECLARE_LOGGING_CATEGORY(STD)
Q_DECLARE_LOGGING_CATEGORY(ERR)

// A value from outside (a request, a hand-edited file) as a log line shows
// it: at most maxLength characters, the cut marked with the length it had,
// so that no value can flood the log.
QString logExcerpt(const QString &value, int maxLength = 300);

#endif // LOGGING_LOGCATEGORIES_H
