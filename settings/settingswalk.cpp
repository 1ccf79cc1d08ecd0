#include "settings/settingswalk.h"

#include "logging/logcategories.h"
#include "settings/settings.h"

#include <QUuid>

namespace {

using SettingsTable::Action;
using SettingsTable::Entry;

// "print_" and the clock-sequence and node bytes of a random UUID in hex.
QString newStationIdentifier()
{
    const QByteArray uuid = QUuid::createUuid().toRfc4122();
    return QStringLiteral("print_") + QString::fromLatin1(uuid.right(8).toHex());
}

bool isSecret(const Entry &entry)
{
    return QLatin1String(entry.key) == QLatin1String("mqtt/password");
}

// The default as a log line may show it: never the password.
QString shownDefault(const Entry &entry, const QString &defaultText)
{
    if (isSecret(entry))
        return QStringLiteral("the build's default password");
    if (entry.isStationIdentifier())
        return QStringLiteral("a new station identifier");
    return defaultText;
}

QString notUsable(const QString &key, const QString &text, const QString &reason)
{
    return QStringLiteral("setting not usable: %1 \"%2\": %3").arg(key, logExcerpt(text), reason);
}

QVariant writtenValue(const Utils &values, const Entry &entry)
{
    if (entry.text)
        return values.*entry.text;
    if (entry.unsignedNumber)
        return values.*entry.unsignedNumber;
    return values.*entry.signedNumber;
}

// The groups the file has only in another letter case ([MQTT] for [mqtt]):
// a default written back would make a second section beside the typo.
QStringList groupsInAnotherCase(const QList<SettingNote> &notes)
{
    QStringList groups;
    for (const SettingNote &note : notes) {
        if (note.wrongCaseSection)
            groups << note.subject.mid(1, note.subject.size() - 2).toLower();
    }
    return groups;
}

} // namespace

SettingsWalk walkSettings(const SettingsFileRead &file, const QString &shownPath, SettingsLoad load,
                          bool loadedBefore, Utils &values)
{
    SettingsWalk walk;
    const bool startUp = load != SettingsLoad::Reload;
    QString problem = file.reason;
    bool read = file.state == SettingsFileRead::State::Read;
    if (read)
        walk.content = parseSettings(file.bytes);
    // A reload keeps what it had when the file is gone, empty or unusable,
    // so an editor's save (truncate and write, or delete and rename) costs no
    // ticket its values.
    const bool keepsOld = !startUp && loadedBefore;
    if (keepsOld && read && walk.content.values.isEmpty()) {
        problem = QStringLiteral("holds no settings");
        read = false;
    }
    if (!startUp && file.state == SettingsFileRead::State::Absent)
        problem = QStringLiteral("does not exist");
    if (!problem.isEmpty()) {
        QString consequence;
        if (read)
            consequence = QStringLiteral("it is read but never written");
        else if (keepsOld)
            consequence = QStringLiteral("the values in use are kept");
        else
            consequence = QStringLiteral("not read and not written; the defaults are used");
        walk.lines.append(
            {SettingsLogLine::Kind::Fault, QString(),
             QStringLiteral("settings file %1 %2: %3").arg(shownPath, problem, consequence),
             startUp});
    }
    const bool mayWrite = load == SettingsLoad::StartUp && file.writable
        && (read || file.state == SettingsFileRead::State::Absent);
    if (read)
        walk.notes = reviewSettings(walk.content);

    const QString keptText = QStringLiteral("; the value in use is kept, the file is not written");
    const auto fault = [&walk](const QString &key, const QString &text, bool always) {
        walk.lines.append({SettingsLogLine::Kind::Fault, key, text, always});
    };
    for (const Entry &entry : SettingsTable::entries()) {
        const QString key = SettingsTable::keyOf(entry, walk.content);
        const QString text = SettingsTable::textAt(walk.content, key);
        const SettingsTable::Verdict verdict = entry.rule(text, values);

        SettingFinding finding;
        finding.key = key;
        finding.text = text;
        finding.present = !text.isNull();
        finding.action = verdict.action;
        finding.usable = !finding.present || verdict.reason.isEmpty();
        if (!finding.usable)
            finding.reason = verdict.reason;
        finding.secret = isSecret(entry);
        finding.paper = entry.signedNumber != nullptr;
        finding.optional = entry.optional;
        // The default this key gets: the row's, or one in the chosen unit.
        const QString defaultText = verdict.replacement.isNull()
            ? QString::fromUtf8(entry.defaultText)
            : verdict.replacement;
        if (!entry.isStationIdentifier())
            finding.defaultText = defaultText;

        if (!read && keepsOld) {
            // Nothing could be read: every value in use stays.
        } else {
            switch (verdict.action) {
            case Action::Keep:
            case Action::KeepReport:
                // A value that cannot work (a host name) is named once by its
                // user, the agent, not at every reload.
                SettingsTable::assign(values, entry, text);
                break;
            case Action::Replace:
                if (keepsOld) {
                    fault(key, notUsable(key, text, verdict.reason) + keptText, false);
                    break;
                }
                if (entry.isStationIdentifier())
                    values.*entry.text
                        = load == SettingsLoad::Check ? QString() : newStationIdentifier();
                else
                    SettingsTable::assign(values, entry, defaultText);
                if (startUp) {
                    if (mayWrite) {
                        SettingsWrite write;
                        write.key = key;
                        write.value = writtenValue(values, entry);
                        write.listKey = QString::fromLatin1(entry.listKey);
                        write.listText = QString::fromLatin1(entry.listText);
                        walk.writes.append(write);
                    }
                    if (entry.announcement && load == SettingsLoad::StartUp)
                        walk.lines.append({SettingsLogLine::Kind::Announcement, key,
                                           QString::fromLatin1(entry.announcement), true});
                } else if (read) {
                    fault(key,
                          notUsable(key, text, verdict.reason)
                              + QStringLiteral("; %1 used, the file is not written")
                                    .arg(shownDefault(entry, defaultText)),
                          false);
                }
                // A missing key is no fault; a value that is there but unusable is.
                if (!text.isNull())
                    walk.defaultsUsed << notUsable(key, text, verdict.reason)
                            + QStringLiteral("; %1 used").arg(shownDefault(entry, defaultText));
                break;
            case Action::UseDefault:
                // Half-way through an editor's save a value may read as garbage:
                // the ticket keeps the value in use rather than take the default.
                if (keepsOld) {
                    walk.defaultsUsed << notUsable(key, text, verdict.reason) + keptText;
                    fault(key, walk.defaultsUsed.constLast(), false);
                    break;
                }
                SettingsTable::assign(values, entry, defaultText);
                walk.defaultsUsed << SettingsTable::defaultUsedText(entry, key, text,
                                                                    verdict.reason, defaultText);
                fault(key, walk.defaultsUsed.constLast(), startUp);
                break;
            }
        }
        finding.taken = SettingsTable::fieldText(values, entry);
        walk.findings.append(finding);
    }

    // The review's findings, the same the check prints, at start-up.
    if (startUp) {
        for (const SettingNote &note : walk.notes)
            walk.lines.append({SettingsLogLine::Kind::Review, note.subject,
                               QStringLiteral("settings.conf %1: %2").arg(note.subject, note.text),
                               true});
    }
    // A default for a group the file has in another case would land in a
    // second section beside it: the defaults hold in memory only.
    const QStringList otherCase = groupsInAnotherCase(walk.notes);
    for (int i = walk.writes.size() - 1; i >= 0; --i) {
        if (otherCase.contains(walk.writes.at(i).key.section(QLatin1Char('/'), 0, 0)))
            walk.writes.removeAt(i);
    }
    return walk;
}
