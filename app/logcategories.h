#ifndef APP_LOGCATEGORIES_H
#define APP_LOGCATEGORIES_H

#include <QLoggingCategory>

// The two categories of the system's own messages, created on first use:
// "STD" for the start-up line, "ERR" for what a technician must act on.
Q_DECLARE_LOGGING_CATEGORY(STD)
Q_DECLARE_LOGGING_CATEGORY(ERR)

#endif // APP_LOGCATEGORIES_H
