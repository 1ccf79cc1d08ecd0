/*
 * Compares a settings file with the defaults of a first start. settingsFileContent() reads the
 * file into a map, and firstStartSettingsDifference() checks that map against one table, first the
 * keys and then the values. The other functions supply topic and log texts and take no part in the
 * comparison.
 */
#include "tests/harness/defaultsettings.h"

#include <QFile>
#include <QList>
#include <QPair>
#include <QSettings>
#include <QTemporaryDir>

namespace TestSupport {

namespace {

// In the order QSettings lists them.
QList<QPair<QString, QString>> firstStartSettings(const QString &serialNumber,
                                                  const QString &password)
{
    return {
        {QStringLiteral("general/serialNumber"), serialNumber},
        {QStringLiteral("mqtt/aliveTopic"), QStringLiteral("velmira/test/print/alive/")},
        {QStringLiteral("mqtt/host"), QStringLiteral("0.0.0.0")},
        {QStringLiteral("mqtt/password"), password},
        {QStringLiteral("mqtt/port"), QStringLiteral("1883")},
        {QStringLiteral("mqtt/qos"), QStringLiteral("1")},
        {QStringLiteral("mqtt/subDadaTopic"), QStringLiteral("velmira/test/print/sub/")},
        {QStringLiteral("mqtt/username"), QStringLiteral("broadcaster")},
        {QStringLiteral("paper/Height"), QStringLiteral("130")},
        {QStringLiteral("paper/Margin"), QStringLiteral("22")},
        {QStringLiteral("paper/Orientation"), QStringLiteral("0")},
        {QStringLiteral("paper/Units"), QStringLiteral("0")},
        {QStringLiteral("paper/Width"), QStringLiteral("80")},
        {QStringLiteral("paper/available_Orientation"), QStringLiteral("Portrait 0, Landscape 1")},
        {QStringLiteral("paper/available_Units"),
         QStringLiteral("Millimeter 0, Point 1, Inch 2, Pica 3, Didot 4, Cicero 5, DevicePixel 6")},
        {QStringLiteral("paper/templatePath"), QStringLiteral("./index.html")},
    };
}

} // namespace

QString firstStartSettingsDifference(const QVariantMap &content, const QString &serialNumber,
                                     const QString &password)
{
    const QList<QPair<QString, QString>> written = firstStartSettings(serialNumber, password);
    QStringList expectedKeys;
    for (const auto &entry : written)
        expectedKeys.append(entry.first);
    // A QVariantMap returns its keys sorted, so the table must be sorted too, with capitals before
    // small letters: paper/Width comes before paper/available_Orientation. Comparing whole lists
    // catches missing and extra keys alike.
    if (content.keys() != expectedKeys)
        return QStringLiteral("keys %1, expected %2")
            .arg(content.keys().join(QLatin1Char(' ')), expectedKeys.join(QLatin1Char(' ')));
    for (const auto &entry : written) {
        // Values are compared as text, so the number 130 and the string "130" count as equal.
        const QString value = content.value(entry.first).toString();
        if (value != entry.second)
            return QStringLiteral("%1 is \"%2\", expected \"%3\"")
                .arg(entry.first, value, entry.second);
    }
    return QString();
}

const QStringList &firstStartAnnouncements()
{
    static const QStringList texts = {
        "set mqtt username",   "set mqtt password", "set mqtt host",
        "set mqtt qos",        "set mqtt port",     "set mqtt subDadaTopic",
        "set mqtt aliveTopic", "set serialNumber",  "set templatePath",
    };
    return texts;
}

QVariantMap settingsFileContent(const QString &path)
{
    // Each call gets its own directory and so a path QSettings has not parsed before. The
    // directory is removed on return. A failed copy gives an empty map, which the comparison then
    // reports as a difference in keys.
    QTemporaryDir copyDir;
    const QString copy = copyDir.filePath(QStringLiteral("copy.conf"));
    if (!QFile::copy(path, copy))
        return {};
    const QSettings settings(copy, QSettings::IniFormat);
    QVariantMap content;
    for (QString key : settings.allKeys()) {
        // The value is fetched under the key as QSettings lists it, before that key is changed:
        // General/serialNumber is stored as general/serialNumber.
        const QVariant value = settings.value(key);
        if (key.startsWith(QLatin1String("General/")))
            key[0] = QLatin1Char('g');
        content.insert(key, value);
    }
    return content;
}

QString stationRequestTopic(const QString &station)
{
    return QStringLiteral("velmira/test/print/sub/%1/model").arg(station);
}

QString subscribedLine(const QString &topic)
{
    return QStringLiteral("mqtt subscribed  \"%1\"").arg(topic);
}

} // namespace TestSupport
