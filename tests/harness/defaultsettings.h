#ifndef TESTS_HARNESS_DEFAULTSETTINGS_H
#define TESTS_HARNESS_DEFAULTSETTINGS_H

#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace TestSupport {

// Empty when content (as settingsFileContent() reads it) holds exactly the
// sixteen keys and values that a first start writes into an empty
// settings.conf; otherwise the first difference. The station identifier is
// random and the password a build setting: both come from the caller.
QString firstStartSettingsDifference(const QVariantMap &content, const QString &serialNumber,
                                     const QString &password);

// The request topic of station under the default prefix, as the agent
// subscribes to it: "velmira/test/print/sub/STATION/model".
QString stationRequestTopic(const QString &station);
// The line the agent logs once its subscription to topic is granted.
QString subscribedLine(const QString &topic);

// The lines a first start logs for the defaults it writes, in their order.
const QStringList &firstStartAnnouncements();

// A settings file as a new process reads it (a fresh copy, since QSettings
// keeps what it parsed per path), with the group written as [%General]
// given back its written name "general".
QVariantMap settingsFileContent(const QString &path);

} // namespace TestSupport

#endif // TESTS_HARNESS_DEFAULTSETTINGS_H
