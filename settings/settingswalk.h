#ifndef SETTINGS_SETTINGSWALK_H
#define SETTINGS_SETTINGSWALK_H

#include "settings/settingsfile.h"
#include "settings/settingsreview.h"
#include "settings/settingstable.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

class Utils;

// One line the walk asks its caller to log.
struct SettingsLogLine
{
    enum class Kind {
        Announcement, // a default written back: "set mqtt host" (debug)
        Fault, // a value or the file not usable (ERR); see always
        Review, // a finding of the settings review (warning)
    };
    Kind kind = Kind::Fault;
    // What the line is about (a key, or empty for the file): a reload logs a
    // fault only when the line for its subject changed.
    QString subject;
    QString text;
    bool always = false; // a fault logged at every load, not only when it changed
};

// One value the start-up load writes back into the file.
struct SettingsWrite
{
    QString key;
    QVariant value;
    // Written just before the key (the informational lists of codes).
    QString listKey;
    QString listText;
};

// What one load of settings.conf comes to, worked out without logging or
// writing anything: the values (put into the record handed in), a finding
// per key of the table, the review's notes, the lines to log and the
// defaults to write back.
struct SettingsWalk
{
    SettingsContent content; // the file as parsed
    QList<SettingFinding> findings; // one per key of SettingsTable, in its order
    QList<SettingNote> notes; // the review: unknown keys, sections in another case, cut values
    QList<SettingsLogLine> lines; // in the order they are to be logged
    QList<SettingsWrite> writes; // empty unless the file may be written
    // Each value that was there but not usable and whose default holds
    // instead, "setting not usable: ...".
    QStringList defaultsUsed;
};

enum class SettingsLoad {
    StartUp, // every fault logged, missing values written back
    Reload, // nothing written; a value in use is kept where the file gives none
    Check, // as at start-up, but nothing to write and no station identifier made
};

// The walk over the file as read; shownPath names it in the lines. At a
// reload of a record loaded before (loadedBefore), values the file cannot
// give stay as values holds them.
SettingsWalk walkSettings(const SettingsFileRead &file, const QString &shownPath, SettingsLoad load,
                          bool loadedBefore, Utils &values);

#endif // SETTINGS_SETTINGSWALK_H
