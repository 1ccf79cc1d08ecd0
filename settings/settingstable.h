#ifndef SETTINGS_SETTINGSTABLE_H
#define SETTINGS_SETTINGSTABLE_H

#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

struct SettingsContent;
class Utils;

// Every key of settings.conf the agent reads, in the order the load writes
// missing values back. The load, the read-only check and the tests all walk
// this one table.
namespace SettingsTable {

// What the load does with the text found under a key.
enum class Action {
    Keep, // usable as found
    KeepReport, // kept as written; it cannot work, which the agent and the check report
    Replace, // missing: the start-up load writes the default back and announces it
    UseDefault, // unusable: the default holds for this load, the file stays as written
};

struct Verdict
{
    Action action = Action::Keep;
    QString reason; // why the text is not usable; empty when it is
    // The default to take instead of the row's own where it depends on the
    // values before it (a paper length in the chosen unit); null: the row's.
    QString replacement = QString();
};

// The text found under a key (null when the key is missing) judged for use;
// soFar holds the values taken from the keys before it in the table (the
// paper lengths depend on the unit, the margin on the width).
using Rule = Verdict (*)(const QString &text, const Utils &soFar);

struct Entry
{
    const char *key = nullptr; // key in settings.conf
    const char *defaultText = nullptr; // as written back; nullptr: a new station identifier
    const char *announcement = nullptr; // logged after the default was written back
    Rule rule = nullptr;
    // The field it fills: exactly one of the three is set.
    QString Utils::*text = nullptr;
    quint32 Utils::*unsignedNumber = nullptr;
    qint32 Utils::*signedNumber = nullptr;
    // Written just before the key itself when its default is written back.
    const char *listKey = nullptr;
    const char *listText = nullptr;
    // A file without the key is complete: the default holds and nothing is
    // written back.
    bool optional = false;

    // The station identifier has no fixed key (see serialNumberKey) and no
    // fixed default.
    bool isStationIdentifier() const { return defaultText == nullptr; }
};

const QVector<Entry> &entries();

// Why "mqtt/host" 0.0.0.0 (the default written back) cannot work.
extern const QString UnsetHostText;

// Puts text into the field of entry, a number field as its integer.
void assign(Utils &settings, const Entry &entry, const QString &text);
// The field of entry as text, as it would be written.
QString fieldText(const Utils &settings, const Entry &entry);

// The line that names a value not usable whose default holds instead:
// "setting not usable: KEY "TEXT": REASON; DEFAULT used".
QString defaultUsedText(const Entry &entry, const QString &key, const QString &text,
                        const QString &reason, const QString &replacement = QString());

// The three keys a station identifier may be read from, in order of
// preference: QSettings writes the group "general" as [%General] but reads
// that back as "General", INI keys are case-sensitive outside Windows, and a
// section [General] written by hand reads as the top level.
const QStringList &serialNumberKeys();
// The key a station identifier is read from and written to: the first of
// serialNumberKeys() that holds one; else the first present; else the first.
QString serialNumberKey(const SettingsContent &content);
// The key entry is read from in content.
QString keyOf(const Entry &entry, const SettingsContent &content);

// The value under key as text. Null when the key is missing.
QString textAt(const SettingsContent &content, const QString &key);

// Every key the agent reads or writes (the list keys and the three forms of
// the station identifier's key included).
const QStringList &knownKeys();

} // namespace SettingsTable

// One key of a settings file as the agent would take it.
struct SettingFinding
{
    QString key; // the key as found in the file (or the one the agent would write)
    bool present = false;
    QString text; // the text found; null when missing
    bool usable = true;
    QString reason; // why not usable; empty when usable
    SettingsTable::Action action = SettingsTable::Action::Keep;
    bool secret = false; // the password: its text is never shown
    bool paper = false; // a paper value: the ticket, not the connection, depends on it
    bool optional = false; // missing is complete: the default holds, nothing is written
    QString defaultText; // the default written back; null for a station identifier
    QString taken; // what the agent runs on, as text
};

// A read-only pass over a settings file: nothing is written, nothing logged,
// no file or directory created. One finding per key of SettingsTable, in its
// order (walkSettings with SettingsLoad::Check).
QList<SettingFinding> checkSettingsFile(const QString &path);
// The same, with the record filled as the agent's start-up load would fill it.
QList<SettingFinding> checkSettingsFile(const QString &path, Utils &settings);

#endif // SETTINGS_SETTINGSTABLE_H
