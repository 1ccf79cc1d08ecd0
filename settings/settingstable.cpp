#include "settings/settingstable.h"

#include "logging/logcategories.h"
#include "settings/settings.h"
#include "settings/settingsfile.h"
#include "settings/settingswalk.h"

#include <QHostAddress>
#include <QStringList>

#include <climits>
#include <cmath>

namespace SettingsTable {

const QString UnsetHostText
    = QStringLiteral("the placeholder address, no broker's: set the broker's address");

namespace {

Verdict replaceWith(const QString &reason)
{
    return {Action::Replace, reason};
}

// Missing or empty: the start-up load fills it in.
Verdict missingOrEmpty(const QString &text)
{
    if (text.isNull())
        return replaceWith(QStringLiteral("missing"));
    if (text.isEmpty())
        return replaceWith(QStringLiteral("empty"));
    return {};
}

Verdict requiredText(const QString &text, const Utils &)
{
    return missingOrEmpty(text);
}

// The client connects to numeric addresses only; it looks up no names.
Verdict numericHost(const QString &text, const Utils &)
{
    const Verdict verdict = missingOrEmpty(text);
    if (verdict.action != Action::Keep)
        return verdict;
    const QHostAddress address(text);
    if (address.isNull())
        return {Action::KeepReport, QStringLiteral("not a numeric IPv4 or IPv6 address")};
    // The placeholder the first start writes: no broker listens there.
    if (address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6)
        return {Action::KeepReport, UnsetHostText};
    return verdict;
}

// A whole number from lowest to highest; missing or empty is filled in, any
// other text runs on the default with the file left as written.
Verdict unsignedInRange(const QString &text, uint lowest, uint highest, const QString &range)
{
    const Verdict missing = missingOrEmpty(text);
    if (missing.action != Action::Keep)
        return missing;
    bool isNumber = false;
    const uint value = text.toUInt(&isNumber);
    if (isNumber && value >= lowest && value <= highest)
        return {};
    return {Action::UseDefault, range};
}

// A port the socket cannot use would be cut to 16 bits.
Verdict port(const QString &text, const Utils &)
{
    return unsignedInRange(text, 1, 65535, QStringLiteral("not a port number from 1 to 65535"));
}

// Optional; a load balancer in front of the broker may close idle links
// sooner than the default keep-alive would keep them busy.
Verdict keepAlive(const QString &text, const Utils &)
{
    if (text.isNull())
        return {};
    if (text.isEmpty())
        return {Action::UseDefault, QStringLiteral("empty")};
    return unsignedInRange(text, 10, 3600,
                           QStringLiteral("not a keep-alive from 10 to 3600 seconds"));
}

Verdict qos(const QString &text, const Utils &)
{
    return unsignedInRange(text, 0, 2, QStringLiteral("not a QoS level 0, 1 or 2"));
}

// Paper values: missing or -1 is filled in; anything else that is no whole
// number in range prints with the default, the file left as written.
Verdict paper(const QString &text, qint32 lowest, qint32 highest, const QString &range,
              int *number = nullptr)
{
    if (text.isNull())
        return replaceWith(QStringLiteral("missing"));
    bool isNumber = false;
    const int value = text.toInt(&isNumber);
    if (isNumber && value == -1)
        return replaceWith(QStringLiteral("-1 stands for missing"));
    if (!isNumber)
        return {Action::UseDefault, QStringLiteral("not a whole number")};
    if (value < lowest || value > highest)
        return {Action::UseDefault, range};
    if (number)
        *number = value;
    return {};
}

// Millimetres per unit of the printing framework's unit codes. A device
// pixel depends on the printer: it spans 72 to 1200 dots per inch here.
struct UnitSize
{
    const char *name;
    double smallestMm; // of one unit
    double largestMm;
};

const UnitSize unitSizes[] = {
    {"millimetres", 1.0, 1.0},
    {"points", 25.4 / 72, 25.4 / 72},
    {"inches", 25.4, 25.4},
    {"picas", 25.4 / 6, 25.4 / 6},
    {"didot points", 0.375, 0.375},
    {"ciceros", 4.5, 4.5},
    // As a ticket is rendered: at 1200 dots per inch.
    {"device pixels", 25.4 / 1200, 25.4 / 1200},
};

// What a ticket printer can take on a side: 10 mm to 1 m.
const double shortestSideMm = 10;
const double longestSideMm = 1000;

// QPrinter::Millimeter, the unit code the defaults are given in.
const int QPrinterMillimetre = 0;

const UnitSize &unitSize(const Utils &soFar)
{
    const int unit = soFar.paperUnits >= 0 && soFar.paperUnits <= 6 ? soFar.paperUnits : 0;
    return unitSizes[unit];
}

Verdict paperUnits(const QString &text, const Utils &)
{
    return paper(text, 0, 6, QStringLiteral("not a unit code from 0 to 6"));
}

Verdict paperLength(const QString &text, const Utils &soFar)
{
    int value = 0;
    const Verdict verdict = paper(text, 1, INT_MAX, QStringLiteral("not greater than 0"), &value);
    if (verdict.action != Action::Keep)
        return verdict;
    const UnitSize &unit = unitSize(soFar);
    const int lowest = int(std::ceil(shortestSideMm / unit.largestMm - 1e-9));
    const int highest = int(std::floor(longestSideMm / unit.smallestMm + 1e-9));
    if (value >= lowest && value <= highest)
        return {};
    return {Action::UseDefault,
            QStringLiteral("not from %1 to %2 %3 (10 mm to 1 m)")
                .arg(lowest)
                .arg(highest)
                .arg(QLatin1String(unit.name))};
}

// A length not usable in the chosen unit gets its default in that unit:
// the default millimetres, never as many inches.
Verdict paperLengthOr(const QString &text, const Utils &soFar, double defaultMm)
{
    Verdict verdict = paperLength(text, soFar);
    if (verdict.action != Action::Keep && soFar.paperUnits != QPrinterMillimetre) {
        const UnitSize &unit = unitSize(soFar);
        verdict.replacement = QString::number(qRound(defaultMm / unit.largestMm));
    }
    return verdict;
}

Verdict paperWidth(const QString &text, const Utils &soFar)
{
    return paperLengthOr(text, soFar, 80);
}

Verdict paperHeight(const QString &text, const Utils &soFar)
{
    return paperLengthOr(text, soFar, 130);
}

Verdict paperOrientation(const QString &text, const Utils &)
{
    return paper(text, 0, 1, QStringLiteral("not an orientation code 0 or 1"));
}

// The margin is counted in points of the paper, on every side.
Verdict paperMargin(const QString &text, const Utils &soFar)
{
    int value = 0;
    const Verdict verdict = paper(text, 0, INT_MAX, QStringLiteral("negative"), &value);
    if (verdict.action != Action::Keep)
        return verdict;
    const double widthPoints = soFar.paperWidth * unitSize(soFar).largestMm * 72 / 25.4;
    if (value < widthPoints / 2)
        return {};
    return {Action::UseDefault,
            QStringLiteral("not under half the paper width (%1 points)")
                .arg(QString::number(widthPoints / 2, 'f', 1))};
}

// Optional: absent or 0 is a vector PDF; otherwise dots per inch of a
// bitmap that the paper (the keys before it) leaves within MaxBitmapDots.
Verdict paperResolution(const QString &text, const Utils &soFar)
{
    if (text.isNull())
        return {};
    bool isNumber = false;
    const int value = text.toInt(&isNumber);
    if (isNumber && value == 0)
        return {};
    if (!isNumber || value < MinPaperResolution || value > MaxPaperResolution)
        return {Action::UseDefault,
                QStringLiteral("not 0 (a vector PDF) or a whole number of dots per inch from %1 "
                               "to %2")
                    .arg(MinPaperResolution)
                    .arg(MaxPaperResolution)};
    const double inch = 25.4;
    const double mm = unitSize(soFar).largestMm;
    const double dots
        = soFar.paperWidth * mm / inch * value * (soFar.paperHeight * mm / inch) * value;
    if (dots <= double(MaxBitmapDots))
        return {};
    return {Action::UseDefault,
            QStringLiteral("the paper would have %1 million dots at %2 dpi, more than %3 million")
                .arg(qRound64(dots / 1e6))
                .arg(value)
                .arg(MaxBitmapDots / 1000000)};
}

// What every row has: its key, the default it writes, what it announces then.
Entry row(const char *key, const char *defaultText, const char *announcement, Rule rule)
{
    Entry entry;
    entry.key = key;
    entry.defaultText = defaultText;
    entry.announcement = announcement;
    entry.rule = rule;
    return entry;
}

Entry textRow(const char *key, const char *defaultText, const char *announcement, Rule rule,
              QString Utils::*field)
{
    Entry entry = row(key, defaultText, announcement, rule);
    entry.text = field;
    return entry;
}

Entry unsignedRow(const char *key, const char *defaultText, const char *announcement, Rule rule,
                  quint32 Utils::*field)
{
    Entry entry = row(key, defaultText, announcement, rule);
    entry.unsignedNumber = field;
    return entry;
}

// Never written back, so never announced.
Entry optionalRow(const char *key, const char *defaultText, Rule rule, quint32 Utils::*field)
{
    Entry entry = unsignedRow(key, defaultText, nullptr, rule, field);
    entry.optional = true;
    return entry;
}

// Paper rows announce nothing when their default is written back.
Entry paperRow(const char *key, const char *defaultText, Rule rule, qint32 Utils::*field,
               const char *listKey = nullptr, const char *listText = nullptr)
{
    Entry entry = row(key, defaultText, nullptr, rule);
    entry.signedNumber = field;
    entry.listKey = listKey;
    entry.listText = listText;
    return entry;
}

// Never written back: a file without it is complete.
Entry optionalPaperRow(const char *key, const char *defaultText, Rule rule, qint32 Utils::*field)
{
    Entry entry = paperRow(key, defaultText, rule, field);
    entry.optional = true;
    return entry;
}

} // namespace

QString defaultUsedText(const Entry &entry, const QString &key, const QString &text,
                        const QString &reason, const QString &replacement)
{
    return QStringLiteral("setting not usable: %1 \"%2\": %3; %4 used")
        .arg(key, logExcerpt(text), reason,
             replacement.isNull() ? QString::fromUtf8(entry.defaultText) : replacement);
}

void assign(Utils &settings, const Entry &entry, const QString &given)
{
    // Only an optional key is taken as it is when missing: its default holds.
    const QString text
        = given.isNull() && entry.optional ? QString::fromUtf8(entry.defaultText) : given;
    if (entry.text)
        settings.*entry.text = text;
    else if (entry.unsignedNumber)
        settings.*entry.unsignedNumber = text.toUInt();
    else
        settings.*entry.signedNumber = text.toInt();
}

QString fieldText(const Utils &settings, const Entry &entry)
{
    if (entry.text)
        return settings.*entry.text;
    if (entry.unsignedNumber)
        return QString::number(settings.*entry.unsignedNumber);
    return QString::number(settings.*entry.signedNumber);
}

const QVector<Entry> &entries()
{
    static const QVector<Entry> table = {
        textRow("mqtt/username", "broadcaster", "set mqtt username", requiredText,
                &Utils::username),
        textRow("mqtt/password", TICKET_AGENT_DEFAULT_PASSWORD, "set mqtt password", requiredText,
                &Utils::password),
        textRow("mqtt/host", "0.0.0.0", "set mqtt host", numericHost, &Utils::host),
        unsignedRow("mqtt/qos", "1", "set mqtt qos", qos, &Utils::qos),
        unsignedRow("mqtt/port", "1883", "set mqtt port", port, &Utils::port),
        optionalRow("mqtt/keepAlive", "60", keepAlive, &Utils::keepAlive),
        textRow("mqtt/subDadaTopic", "velmira/test/print/sub/", "set mqtt subDadaTopic",
                requiredText, &Utils::subTopicPrefix),
        textRow("mqtt/aliveTopic", "velmira/test/print/alive/", "set mqtt aliveTopic", requiredText,
                &Utils::aliveTopicPrefix),
        // No fixed default: a new identifier is made only when one is needed.
        textRow("general/serialNumber", nullptr, "set serialNumber", requiredText,
                &Utils::serialNumber),
        textRow("paper/templatePath", "./index.html", "set templatePath", requiredText,
                &Utils::templatePath),
        paperRow("paper/Units", "0", paperUnits, &Utils::paperUnits, "paper/available_Units",
                 "Millimeter 0, Point 1, Inch 2, Pica 3, Didot 4, Cicero 5, DevicePixel 6"),
        paperRow("paper/Width", "80", paperWidth, &Utils::paperWidth),
        paperRow("paper/Height", "130", paperHeight, &Utils::paperHeight),
        paperRow("paper/Orientation", "0", paperOrientation, &Utils::paperOrientation,
                 "paper/available_Orientation", "Portrait 0, Landscape 1"),
        paperRow("paper/Margin", "22", paperMargin, &Utils::paperMargin),
        optionalPaperRow("paper/Resolution", "0", paperResolution, &Utils::paperResolution),
    };
    return table;
}

const QStringList &serialNumberKeys()
{
    static const QStringList keys
        = {QStringLiteral("general/serialNumber"), QStringLiteral("General/serialNumber"),
           QStringLiteral("serialNumber")};
    return keys;
}

QString serialNumberKey(const SettingsContent &content)
{
    const QStringList &keys = serialNumberKeys();
    for (const QString &key : keys) {
        if (!textAt(content, key).isEmpty())
            return key;
    }
    for (const QString &key : keys) {
        if (content.values.contains(key))
            return key;
    }
    return keys.first();
}

QString keyOf(const Entry &entry, const SettingsContent &content)
{
    return entry.isStationIdentifier() ? serialNumberKey(content) : QString::fromLatin1(entry.key);
}

QString textAt(const SettingsContent &content, const QString &key)
{
    const auto found = content.values.constFind(key);
    if (found == content.values.constEnd())
        return QString();
    const QVariant &value = *found;
    const QString text = value.type() == QVariant::StringList
        ? value.toStringList().join(QLatin1Char(','))
        : value.toString();
    return text.isNull() ? QLatin1String("") : text;
}

const QStringList &knownKeys()
{
    static const QStringList keys = [] {
        QStringList all;
        for (const Entry &entry : entries()) {
            if (entry.isStationIdentifier())
                all += serialNumberKeys();
            else
                all.append(QString::fromLatin1(entry.key));
            if (entry.listKey)
                all.append(QString::fromLatin1(entry.listKey));
        }
        return all;
    }();
    return keys;
}

} // namespace SettingsTable

QList<SettingFinding> checkSettingsFile(const QString &path)
{
    Utils settings;
    return checkSettingsFile(path, settings);
}

QList<SettingFinding> checkSettingsFile(const QString &path, Utils &settings)
{
    // Only read: nothing is opened for writing.
    const SettingsWalk walk
        = walkSettings(readSettingsFile(path), path, SettingsLoad::Check, false, settings);
    settings.defaultsUsed = walk.defaultsUsed;
    return walk.findings;
}
