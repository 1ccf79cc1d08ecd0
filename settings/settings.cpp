#include "settings/settings.h"

#include "logging/logcategories.h"
#include "settings/settingsfile.h"
#include "settings/settingstable.h"
#include "settings/settingswalk.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

const QString fileName = QStringLiteral("settings.conf");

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

// Writes the defaults of the walk into the file read as before. Returns an
// empty text on success, else why nothing was written.
QString writeDefaults(const SettingsFileRead &before, const SettingsWalk &walk)
{
    const SettingsContent &content = walk.content;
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
    for (const SettingsWrite &write : walk.writes) {
        if (!write.listKey.isEmpty())
            writer.setValue(write.listKey, write.listText);
        writer.setValue(write.key, write.value);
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

    const SettingsFileRead file = readSettingsFile(fileName);
    const SettingsWalk walk = walkSettings(
        file, path, startUp ? SettingsLoad::StartUp : SettingsLoad::Reload, _loaded, *this);
    for (const SettingsLogLine &line : walk.lines) {
        switch (line.kind) {
        case SettingsLogLine::Kind::Announcement:
            qDebug().noquote() << line.text;
            break;
        case SettingsLogLine::Kind::Fault:
            report(line.subject, line.text, line.always);
            break;
        case SettingsLogLine::Kind::Review:
            qWarning().noquote() << line.text;
            break;
        }
    }
    defaultsUsed = walk.defaultsUsed;
    _loaded = true;
    _reported = _reportedNow;

    if (walk.writes.isEmpty())
        return;
    const QString unwritten = writeDefaults(file, walk);
    if (!unwritten.isEmpty())
        qCDebug(ERR).noquote() << QStringLiteral("settings file %1 not written: %2; the defaults "
                                                 "hold for this run")
                                      .arg(path, unwritten);
}
