#ifndef SETTINGS_SETTINGSTABLE_H
#define SETTINGS_SETTINGSTABLE_H

#include <QList>
#include <QString>
#include <QVector>

class QSettings;
class Utils;

// Every key of settings.conf the agent reads, in the order the load writes
// missing values back. The load, the read-only check and the tests all walk
// this one table.
namespace SettingsTable {

// What the load does with the text found under a key.
enum class Action {
    Keep, // usable as found
    KeepReport, // kept as written; it cannot work, which the agent and the check report
    Replace, // missing or unusable: the default is written back and announced
    UseDefault, // unusable: the default holds for this load, the file stays as written
};

struct Verdict
{
    Action action = Action::Keep;
    QString reason; // why the text is not usable; empty when it is
};

// The text found under a key (null when the key is missing) judged for use.
using Rule = Verdict (*)(const QString &text);

struct Entry
{
    const char *key; // key in settings.conf
    const char *defaultText; // the default, as written back; nullptr: a new station identifier
    const char *announcement; // logged after the default was written back; nullptr: nothing
    Rule rule;
    // The field it fills: exactly one of the three is set.
    QString Utils::*text;
    quint32 Utils::*unsignedNumber;
    qint32 Utils::*signedNumber;
    // Written just before the key itself when its default is written back.
    const char *listKey;
    const char *listText;
};

const QVector<Entry> &entries();

// Puts text into the field of entry, a number field as its integer.
void assign(Utils &settings, const Entry &entry, const QString &text);

// The line that names a value not usable whose default holds instead:
// "setting not usable: KEY "TEXT": REASON; DEFAULT used".
QString defaultUsedText(const Entry &entry, const QString &key, const QString &text,
                        const QString &reason);

// The key a station identifier is read from and written to: the first of
// "general/serialNumber", "General/serialNumber" and the top-level
// "serialNumber" that holds one; else the first present; else the first.
QString serialNumberKey(const QSettings &settings);

// Reads and writes settings.conf as UTF-8; Qt's \x escapes still read the same.
void useFileEncoding(QSettings &settings);

// The value under key as text; a value Qt reads as a list (an unquoted comma)
// is its parts joined by commas. Null when the key is missing.
QString textAt(const QSettings &settings, const QString &key);

} // namespace SettingsTable

// One key of a settings file as the agent would take it.
struct SettingFinding
{
    QString key; // the key as found in the file (or the one the agent would write)
    bool present = false;
    QString text; // the text found; null when missing
    bool usable = true;
    QString reason; // why not usable; empty when usable
};

// A read-only pass over a settings file: nothing is written, nothing logged,
// no file or directory created. One finding per key of SettingsTable, in its
// order.
QList<SettingFinding> checkSettingsFile(const QString &path);

#endif // SETTINGS_SETTINGSTABLE_H
