#include "settings/settings.h"

#include "logging/logcategories.h"
#include "settings/settingsfile.h"
#include "settings/settingstable.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QUuid>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

const QString fileName = QStringLiteral("settings.conf");

// "print_" and the clock-sequence and node bytes of a random UUID in hex.
QString newStationIdentifier()
{
    const QByteArray uuid = QUuid::createUuid().toRfc4122();
    return QStringLiteral("print_") + QString::fromLatin1(uuid.right(8).toHex());
}

using SettingsTable::Action;
using SettingsTable::Entry;

QString defaultOf(const Entry &entry)
{
    return entry.isStationIdentifier() ? newStationIdentifier()
                                       : QString::fromUtf8(entry.defaultText);
}

// The default as a log line may show it: never the password.
QString shownDefault(const Entry &entry)
{
    if (QLatin1String(entry.key) == QLatin1String("mqtt/password"))
        return QStringLiteral("the build's default password");
    if (entry.isStationIdentifier())
        return QStringLiteral("a new station identifier");
    return QString::fromUtf8(entry.defaultText);
}

QString notUsable(const QString &key, const QString &text, const QString &reason)
{
    return QStringLiteral("setting not usable: %1 \"%2\": %3").arg(key, logExcerpt(text), reason);
}

// The file holds the broker password, so a new one is readable by its owner
// only; QSettings keeps the permissions of the file it rewrites. Never
// follows a link that appeared in the meantime.
bool createOwnerOnly(const QString &path)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
#else
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
#endif
}

struct Replacement
{
    const Entry *entry;
    QString key;
};

// Writes the defaults of replaced into the file read as before. Returns an
// empty text on success, else why nothing was written.
QString writeDefaults(const SettingsFileRead &before, const SettingsContent &content,
                      const Utils &settings, const QList<Replacement> &replaced)
{
    if (before.state == SettingsFileRead::State::Absent && !createOwnerOnly(fileName))
        return QStringLiteral("it cannot be created");
    // An editor may be writing it right now: what was read must still be there.
    const SettingsFileRead now = readSettingsFile(fileName);
    if (!now.writable || now.bytes != before.bytes)
        return QStringLiteral("it changed while it was read");
    QSettings writer(fileName, QSettings::IniFormat);
    if (content.utf8)
        writer.setIniCodec("UTF-8");
    // QSettings reads a value with an unquoted comma as a list of trimmed
    // parts, and a Windows path typed with single backslashes as escapes,
    // and would write those back: it gets the text as read instead.
    for (const QString &key : content.literalKeys)
        writer.setValue(key, SettingsTable::textAt(content, key));
    for (const Replacement &replacement : replaced) {
        const Entry &entry = *replacement.entry;
        if (entry.listKey)
            writer.setValue(QLatin1String(entry.listKey), QLatin1String(entry.listText));
        if (entry.text)
            writer.setValue(replacement.key, settings.*entry.text);
        else if (entry.unsignedNumber)
            writer.setValue(replacement.key, settings.*entry.unsignedNumber);
        else
            writer.setValue(replacement.key, settings.*entry.signedNumber);
    }
    writer.sync();
    if (writer.status() != QSettings::NoError)
        return QStringLiteral("it cannot be written");
    return QString();
}

} // namespace

Utils::Utils(QObject *parent)
    : QObject(parent)
{
}

void Utils::loadSettings()
{
    load(true);
}

void Utils::reloadSettings()
{
    load(false);
}

// At start-up every fault is logged; a reload logs only what changed since
// the load before.
void Utils::report(const QString &subject, const QString &line, bool always)
{
    _reportedNow.insert(subject, line);
    if (always || _reported.value(subject) != line)
        qCDebug(ERR).noquote() << line;
}

void Utils::load(bool startUp)
{
    const QString path = QDir::toNativeSeparators(QFileInfo(fileName).absoluteFilePath());
    qDebug() << QFileInfo(fileName).absoluteFilePath();
    _reportedNow.clear();
    defaultsUsed.clear();

    const SettingsFileRead file = readSettingsFile(fileName);
    SettingsContent content;
    QString problem = file.reason;
    bool read = file.state == SettingsFileRead::State::Read;
    if (read) {
        QString parseError;
        content = parseSettings(file.bytes, &parseError);
        if (!parseError.isEmpty()) {
            problem = QStringLiteral("cannot be read: %1").arg(parseError);
            read = false;
        }
    }
    // A reload keeps what it had when the file is gone, empty or unusable,
    // so an editor's save (truncate and write, or delete and rename) costs no
    // ticket its values.
    const bool keepsOld = !startUp && _loaded;
    if (keepsOld && read && content.values.isEmpty()) {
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
        report(QString(), QStringLiteral("settings file %1 %2: %3").arg(path, problem, consequence),
               startUp);
    }
    const bool mayWrite
        = startUp && file.writable && (read || file.state == SettingsFileRead::State::Absent);

    const QString keptText = QStringLiteral("; the value in use is kept, the file is not written");
    QList<Replacement> replaced;
    for (const Entry &entry : SettingsTable::entries()) {
        const QString key = SettingsTable::keyOf(entry, content);
        if (!read && keepsOld)
            continue; // nothing could be read: every value in use stays
        const QString text = SettingsTable::textAt(content, key);
        const SettingsTable::Verdict verdict = entry.rule(text, *this);
        switch (verdict.action) {
        case Action::Keep:
        case Action::KeepReport:
            // A value that cannot work (a host name) is named once by its
            // user, the agent, not at every reload.
            SettingsTable::assign(*this, entry, text);
            break;
        case Action::Replace:
            if (keepsOld) {
                report(key, notUsable(key, text, verdict.reason) + keptText, false);
                break;
            }
            SettingsTable::assign(*this, entry, defaultOf(entry));
            if (startUp) {
                replaced.append({&entry, key});
                if (entry.announcement)
                    qDebug() << entry.announcement;
            } else if (read) {
                report(key,
                       notUsable(key, text, verdict.reason)
                           + QStringLiteral("; %1 used, the file is not written")
                                 .arg(shownDefault(entry)),
                       false);
            }
            // A missing key is no fault; a value that is there but unusable is.
            if (!text.isNull())
                defaultsUsed << notUsable(key, text, verdict.reason)
                        + QStringLiteral("; %1 used").arg(shownDefault(entry));
            break;
        case Action::UseDefault:
            // Half-way through an editor's save a value may read as garbage:
            // the ticket keeps the value in use rather than take the default.
            if (keepsOld) {
                defaultsUsed << notUsable(key, text, verdict.reason) + keptText;
                report(key, defaultsUsed.constLast(), false);
                break;
            }
            SettingsTable::assign(*this, entry, QString::fromUtf8(entry.defaultText));
            defaultsUsed << SettingsTable::defaultUsedText(entry, key, text, verdict.reason);
            report(key, defaultsUsed.constLast(), startUp);
            break;
        }
    }
    _loaded = true;
    _reported = _reportedNow;

    if (!mayWrite || replaced.isEmpty())
        return;
    const QString unwritten = writeDefaults(file, content, *this, replaced);
    if (!unwritten.isEmpty())
        qCDebug(ERR).noquote() << QStringLiteral("settings file %1 not written: %2; the defaults "
                                                 "hold for this run")
                                      .arg(path, unwritten);
}
