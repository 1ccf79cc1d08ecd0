#ifndef SETTINGS_SETTINGSREVIEW_H
#define SETTINGS_SETTINGSREVIEW_H

#include <QList>
#include <QString>

// What a technician should know about a settings file beyond the values the
// agent takes from it: keys it never reads (typed wrong, or under a section
// in the wrong letter case) and values the INI format cuts short.
struct SettingNote
{
    QString subject; // the key or section, as in the file
    QString text;
    bool wrongCaseSection = false; // subject is "[MQTT]": a known section in another case
};

struct SettingsContent;

// The notes on a parsed file.
QList<SettingNote> reviewSettings(const SettingsContent &content);
// Reads path without writing anything. Nothing when it cannot be read.
QList<SettingNote> reviewSettingsFile(const QString &path);

// The known key nearest to key (letter case ignored, a few letters apart at
// most); empty when none is that close.
QString nearestKnownKey(const QString &key);

#endif // SETTINGS_SETTINGSREVIEW_H
