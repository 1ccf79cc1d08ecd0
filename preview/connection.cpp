/*
 * Prints a station's connection settings as shell assignments. runConnection reads settings.conf
 * into a Utils, derives the topics from it and passes each value through shellWord.
 */
#include "preview/connection.h"

#include "agent/topics.h"
#include "preview/stationcheck.h"
#include "settings/settings.h"
#include "settings/settingstable.h"

#include <QDir>
#include <QTextStream>

QString shellWord(const QString &text)
{
    QString quoted = text;
    // Nothing can be escaped inside single quotes, so each ' closes the word, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'. Empty text gives ''.
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

int runConnection(const QString &directory, QTextStream &out, QTextStream &err)
{
    const QDir station(directory);
    if (!station.exists()) {
        err << "connection: " << QDir::toNativeSeparators(station.absolutePath())
            << " is not a directory" << Qt::endl;
        return 1;
    }
    Utils settings;
    checkSettingsFile(station.filePath(QStringLiteral("settings.conf")), settings);
    // The topics are built only with a serial number; without one their lines are still printed,
    // with empty values.
    const bool identified = !settings.serialNumber.isEmpty();
    const QList<QPair<const char *, QString>> values = {
        {"host", settings.host},
        {"port", QString::number(settings.port)},
        {"username", settings.username},
        {"password", settings.password},
        {"request_topic", identified ? requestTopic(settings) : QString()},
        {"heartbeat_topic", identified ? heartbeatTopic(settings) : QString()},
    };
    // The names go out unquoted, so they must be valid shell variable names.
    for (const auto &value : values)
        out << value.first << '=' << shellWord(value.second) << '\n';
    out.flush();
    return 0;
}
