/*
 * Turns the parsed content of a settings file into notes for a person, changing neither the
 * content nor the file. It gathers three kinds of finding: sections in the wrong letter case, keys
 * the settings table does not have, and values cut at a semicolon. The notes come out in that
 * order, and one shared count of what passes the limit feeds a closing line. The variant that
 * takes a path reads and parses first, then runs the same check.
 */
#include "settings/settingsreview.h"

#include "settings/settingsfile.h"
#include "settings/settingstable.h"

#include <QSet>
#include <QStringList>
#include <QVector>

#include <algorithm>

namespace {

// A file of thousands of stray lines gets this many notes, then one line
// that counts the rest: the log and the check stay readable.
const int MaxNotes = 50;
const int MaxComparedKeyLength = 100;

// The groups the agent reads; "General" is how [%General] reads back.
const QStringList &knownGroups()
{
    // Compared with letter case: "MQTT" is not found here but its lower-case form is, which is how
    // a wrong-case section is told from an unknown one.
    static const QStringList groups = {QStringLiteral("mqtt"), QStringLiteral("paper"),
                                       QStringLiteral("general"), QStringLiteral("General")};
    return groups;
}

// The fewest single-letter insertions, deletions and replacements that turn a into b, with one row
// of the table kept. Two swapped letters cost 2, as from "prot" to "port".
int editDistance(const QString &a, const QString &b)
{
    QVector<int> row(b.size() + 1);
    for (int j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (int i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = i;
        for (int j = 1; j <= b.size(); ++j) {
            // Saved before row[j] is overwritten: the next column needs the previous row's value
            // as its diagonal.
            const int above = row[j];
            row[j] = std::min(
                {row[j] + 1, row[j - 1] + 1, diagonal + (a.at(i - 1) == b.at(j - 1) ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

QString groupOf(const QString &key)
{
    return key.contains(QLatin1Char('/')) ? key.section(QLatin1Char('/'), 0, 0) : QString();
}

} // namespace

QString nearestKnownKey(const QString &key)
{
    // No key of the agent's is that long: nothing near, and no time spent.
    if (key.size() > MaxComparedKeyLength)
        return QString();
    // Two letters typed wrong, or a fifth of a longer key.
    const int allowed = std::max(2, key.size() / 5);
    QString nearest;
    // One above the allowance, so a distance equal to it still passes: 2 for a key of 9 letters, 4
    // for one of 20.
    int best = allowed + 1;
    for (const QString &known : SettingsTable::knownKeys()) {
        const int distance = editDistance(key.toLower(), known.toLower());
        // On a tie the earlier key in the table's order stays.
        if (distance < best) {
            best = distance;
            nearest = known;
        }
    }
    return nearest;
}

QList<SettingNote> reviewSettingsFile(const QString &path)
{
    const SettingsFileRead file = readSettingsFile(path);
    // An absent file and an unusable one both give an empty list, the same as a file with no
    // findings.
    if (file.state != SettingsFileRead::State::Read)
        return {};
    return reviewSettings(parseSettings(file.bytes));
}

QList<SettingNote> reviewSettings(const SettingsContent &content)
{
    QList<SettingNote> notes;
    const QStringList &known = SettingsTable::knownKeys();

    QStringList wrongCase;
    // A section with nothing in it counts too: the agent's defaults would
    // otherwise go into a second one beside it.
    for (const QString &section : content.sections) {
        if (!section.isEmpty() && !section.contains(QLatin1Char('/'))
            && !knownGroups().contains(section) && knownGroups().contains(section.toLower())
            && !wrongCase.contains(section))
            wrongCase.append(section);
    }
    QList<SettingNote> unknown;
    int skipped = 0; // findings beyond MaxNotes, only counted
    for (auto it = content.values.cbegin(); it != content.values.cend(); ++it) {
        const QString &key = it.key();
        if (known.contains(key))
            continue;
        // Done before the limit is tested, so a wrong-case section is still found after 50 unknown
        // keys.
        const QString group = groupOf(key);
        if (!group.isEmpty() && !knownGroups().contains(group) && !wrongCase.contains(group)
            && knownGroups().contains(group.toLower()))
            wrongCase.append(group);
        if (unknown.size() >= MaxNotes) {
            ++skipped;
            continue;
        }
        const QString nearest = nearestKnownKey(key);
        // Tested before the nearest key is offered: "mqtt/#host" is one letter from "mqtt/host"
        // and would otherwise be taken for a typing error.
        if (key.section(QLatin1Char('/'), -1).startsWith(QLatin1Char('#')))
            unknown.append({key,
                            QStringLiteral("not a key the agent reads: a line starting with "
                                           "\"#\" is no comment in this format; start it "
                                           "with \";\"")});
        else if (nearest.isEmpty())
            unknown.append({key, QStringLiteral("not a key the agent reads: it has no effect")});
        else
            unknown.append(
                {key, QStringLiteral("not a key the agent reads: did you mean %1?").arg(nearest)});
    }
    for (const QString &group : wrongCase)
        notes.append({QStringLiteral("[%1]").arg(group),
                      QStringLiteral("section names are case-sensitive: the agent reads [%1], so "
                                     "nothing under [%2] is read")
                          .arg(group.toLower(), group),
                      true});
    notes += unknown;
    for (const CutValue &cut : content.cuts) {
        if (notes.size() >= MaxNotes) {
            ++skipped;
            continue;
        }
        const QString name = cut.key.section(QLatin1Char('/'), -1);
        notes.append({cut.key,
                      QStringLiteral("the value ends at the unquoted \";\" on line %1: the rest "
                                     "of the line is read as a comment; to keep it, put the whole "
                                     "value in double quotes (%2=\"...\")")
                          .arg(cut.line)
                          .arg(name)});
    }
    // Section notes come on top of up to 50 key notes: with 3 and 50, the last 3 go and are
    // counted. Trimming from the end spares the section notes longest.
    while (notes.size() > MaxNotes) {
        notes.removeLast();
        ++skipped;
    }
    if (skipped > 0)
        notes.append({QStringLiteral("settings.conf"),
                      QStringLiteral("%1 more findings not listed; correct the ones above first")
                          .arg(skipped),
                      false});
    return notes;
}
