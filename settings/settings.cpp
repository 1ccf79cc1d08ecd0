#include "settings/settings.h"

#include "logging/logcategories.h"
#include "settings/settingstable.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QUuid>

namespace {

// "print_" and the clock-sequence and node bytes of a random UUID in hex.
QString newStationIdentifier()
{
    const QByteArray uuid = QUuid::createUuid().toRfc4122();
    return QStringLiteral("print_") + QString::fromLatin1(uuid.right(8).toHex());
}

using SettingsTable::Action;
using SettingsTable::Entry;

// Sets the field of entry from text (a number field from its digits).
// Gives the field its default and writes it back (text as text, numbers as
// integers), preceded by its list of valid codes when there is one.
void writeDefault(QSettings &settings, Utils &utils, const Entry &entry, const QString &key)
{
    const QString value
        = entry.defaultText ? QString::fromUtf8(entry.defaultText) : newStationIdentifier();
    SettingsTable::assign(utils, entry, value);
    if (entry.listKey)
        settings.setValue(QLatin1String(entry.listKey), QLatin1String(entry.listText));
    if (entry.text)
        settings.setValue(key, utils.*entry.text);
    else if (entry.unsignedNumber)
        settings.setValue(key, utils.*entry.unsignedNumber);
    else
        settings.setValue(key, utils.*entry.signedNumber);
    if (entry.announcement)
        qDebug() << entry.announcement;
}

// The file holds the broker password, so a new one is readable by its owner
// only; QSettings keeps the permissions of the file it rewrites.
void createOwnerOnly(const QString &fileName)
{
    QFile file(fileName);
    if (file.exists() || !file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace

Utils::Utils(QObject *parent)
    : QObject(parent)
{
}

void Utils::loadSettings()
{
    createOwnerOnly(QStringLiteral("settings.conf"));
    QSettings settings(QStringLiteral("settings.conf"), QSettings::IniFormat);
    SettingsTable::useFileEncoding(settings);
    qDebug() << QFileInfo(settings.fileName()).absoluteFilePath();

    defaultsUsed.clear();
    for (const Entry &entry : SettingsTable::entries()) {
        const QString key = entry.defaultText ? QString::fromLatin1(entry.key)
                                              : SettingsTable::serialNumberKey(settings);
        const QString text = SettingsTable::textAt(settings, key);
        const SettingsTable::Verdict verdict = entry.rule(text);
        switch (verdict.action) {
        case Action::Keep:
            SettingsTable::assign(*this, entry, text);
            break;
        case Action::KeepReport:
            // Only the start-up values are of this kind: the agent names the
            // fault once when it uses them, not at every ticket's reload.
            SettingsTable::assign(*this, entry, text);
            break;
        case Action::Replace:
            writeDefault(settings, *this, entry, key);
            break;
        case Action::UseDefault:
            SettingsTable::assign(*this, entry, QString::fromUtf8(entry.defaultText));
            defaultsUsed << SettingsTable::defaultUsedText(entry, key, text, verdict.reason);
            qCDebug(ERR).noquote() << defaultsUsed.constLast();
            break;
        }
    }
}
