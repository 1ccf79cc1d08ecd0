#include "settings/settings.h"

#include <QDebug>
#include <QFileInfo>
#include <QSettings>
#include <QUuid>

namespace {

const char *const DefaultUsername = "broadcaster";
const char *const DefaultHost = "0.0.0.0";
const quint32 DefaultQos = 1;
const quint32 DefaultPort = 1883;
const char *const DefaultSubTopic = "velmira/test/print/sub/";
const char *const DefaultAliveTopic = "velmira/test/print/alive/";
const char *const DefaultTemplatePath = "./index.html";
const qint32 DefaultPaperUnits = 0; // QPrinter::Millimeter
const qint32 DefaultPaperWidth = 80;
const qint32 DefaultPaperHeight = 130;
const qint32 DefaultPaperOrientation = 0; // portrait
const qint32 DefaultPaperMargin = 22;
const qint32 PaperMissing = -1;

// "print_" and the clock-sequence and node bytes of a random UUID in hex.
QString newStationIdentifier()
{
    const QByteArray uuid = QUuid::createUuid().toRfc4122();
    return QStringLiteral("print_") + QString::fromLatin1(uuid.right(8).toHex());
}

// QSettings writes the group "general" as [%General] but reads that back as
// "General", and INI keys are case-sensitive outside Windows: without the
// second name the station identifier would be made anew at every start.
QString serialNumberKey(const QSettings &settings)
{
    const QString written = QStringLiteral("general/serialNumber");
    const QString readBack = QStringLiteral("General/serialNumber");
    return !settings.contains(written) && settings.contains(readBack) ? readBack : written;
}

// Sets an empty text setting to its default, writes it back and says so.
void fillText(QSettings &settings, const QString &key, QString &field, const QString &value,
              const char *announcement)
{
    if (!field.isEmpty())
        return;
    field = value;
    settings.setValue(key, field);
    qDebug() << announcement;
}

// Sets a paper value read as -1 (missing) to its default and writes it back,
// preceded by its list of valid codes when there is one.
void fillPaper(QSettings &settings, const char *key, qint32 &field, qint32 value,
               const char *listKey = nullptr, const char *list = nullptr)
{
    if (field != PaperMissing)
        return;
    field = value;
    if (listKey)
        settings.setValue(QLatin1String(listKey), QLatin1String(list));
    settings.setValue(QLatin1String(key), field);
}

} // namespace

Utils::Utils(QObject *parent)
    : QObject(parent)
{
}

void Utils::loadSettings()
{
    QSettings settings(QStringLiteral("settings.conf"), QSettings::IniFormat);
    qDebug() << QFileInfo(settings.fileName()).absoluteFilePath();

    username = settings.value(QStringLiteral("mqtt/username"), QString()).toString();
    password = settings.value(QStringLiteral("mqtt/password"), QString()).toString();
    host = settings.value(QStringLiteral("mqtt/host"), QString()).toString();
    port = settings.value(QStringLiteral("mqtt/port")).toUInt();
    bool qosIsNumber = false;
    qos = settings.value(QStringLiteral("mqtt/qos")).toUInt(&qosIsNumber);
    subTopicPrefix = settings.value(QStringLiteral("mqtt/subDadaTopic"), QString()).toString();
    aliveTopicPrefix = settings.value(QStringLiteral("mqtt/aliveTopic"), QString()).toString();
    const QString serialKey = serialNumberKey(settings);
    serialNumber = settings.value(serialKey, QString()).toString();
    templatePath = settings.value(QStringLiteral("paper/templatePath"), QString()).toString();
    paperUnits = settings.value(QStringLiteral("paper/Units"), PaperMissing).toInt();
    paperWidth = settings.value(QStringLiteral("paper/Width"), PaperMissing).toInt();
    paperHeight = settings.value(QStringLiteral("paper/Height"), PaperMissing).toInt();
    paperOrientation = settings.value(QStringLiteral("paper/Orientation"), PaperMissing).toInt();
    paperMargin = settings.value(QStringLiteral("paper/Margin"), PaperMissing).toInt();

    fillText(settings, QStringLiteral("mqtt/username"), username, QLatin1String(DefaultUsername),
             "set mqtt username");
    fillText(settings, QStringLiteral("mqtt/password"), password,
             QStringLiteral(TICKET_AGENT_DEFAULT_PASSWORD), "set mqtt password");
    fillText(settings, QStringLiteral("mqtt/host"), host, QLatin1String(DefaultHost),
             "set mqtt host");

    // Replaced only when it holds no valid level, so a complete file is never rewritten.
    if (!qosIsNumber || qos > 2) {
        qos = DefaultQos;
        settings.setValue(QStringLiteral("mqtt/qos"), qos);
        qDebug() << "set mqtt qos";
    }

    // A port the socket cannot use would be cut to 16 bits; take it as missing.
    if (port == 0 || port > 65535) {
        port = DefaultPort;
        settings.setValue(QStringLiteral("mqtt/port"), port);
        qDebug() << "set mqtt port";
    }

    fillText(settings, QStringLiteral("mqtt/subDadaTopic"), subTopicPrefix,
             QLatin1String(DefaultSubTopic), "set mqtt subDadaTopic");
    fillText(settings, QStringLiteral("mqtt/aliveTopic"), aliveTopicPrefix,
             QLatin1String(DefaultAliveTopic), "set mqtt aliveTopic");
    // A new identifier is made only when one is needed.
    fillText(settings, serialKey, serialNumber,
             serialNumber.isEmpty() ? newStationIdentifier() : QString(), "set serialNumber");
    fillText(settings, QStringLiteral("paper/templatePath"), templatePath,
             QLatin1String(DefaultTemplatePath), "set templatePath");

    fillPaper(settings, "paper/Units", paperUnits, DefaultPaperUnits, "paper/available_Units",
              "Millimeter 0, Point 1, Inch 2, Pica 3, Didot 4, Cicero 5, DevicePixel 6");
    fillPaper(settings, "paper/Width", paperWidth, DefaultPaperWidth);
    fillPaper(settings, "paper/Height", paperHeight, DefaultPaperHeight);
    fillPaper(settings, "paper/Orientation", paperOrientation, DefaultPaperOrientation,
              "paper/available_Orientation", "Portrait 0, Landscape 1");
    fillPaper(settings, "paper/Margin", paperMargin, DefaultPaperMargin);
}
