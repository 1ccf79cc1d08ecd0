/*
 * Defines the two logging categories and the shortening of outside values for log lines.
 */
#include "logging/logcategories.h"

Q_LOGGING_CATEGORY(STD, "STD")
Q_LOGGING_CATEGORY(ERR, "ERR")

QString logExcerpt(const QString &value, int maxLength)
{
    if (value.size() <= maxLength)
        return value;
    return value.left(maxLength) + QStringLiteral("...[cut, %1 characters]").arg(value.size());
}
