#include "settings/settingstable.h"

#include "logging/logcategories.h"
#include "settings/settings.h"

#include <QHostAddress>
#include <QSettings>
#include <QStringList>

#include <climits>

namespace SettingsTable {

namespace {

Verdict replaceWith(const QString &reason)
{
    return {Action::Replace, reason};
}

// Text settings: an empty text counts as missing.
Verdict requiredText(const QString &text)
{
    if (text.isNull())
        return replaceWith(QStringLiteral("missing"));
    if (text.isEmpty())
        return replaceWith(QStringLiteral("empty"));
    return {};
}

// The client connects to numeric addresses only; it looks up no names.
Verdict numericHost(const QString &text)
{
    const Verdict verdict = requiredText(text);
    if (verdict.action != Action::Keep || !QHostAddress(text).isNull())
        return verdict;
    return {Action::KeepReport, QStringLiteral("not a numeric IPv4 or IPv6 address")};
}

// A port the socket cannot use would be cut to 16 bits; it counts as missing.
Verdict port(const QString &text)
{
    bool isNumber = false;
    const uint value = text.toUInt(&isNumber);
    if (isNumber && value >= 1 && value <= 65535)
        return {};
    return replaceWith(text.isNull() ? QStringLiteral("missing")
                                     : QStringLiteral("not a port number from 1 to 65535"));
}

// Replaced only when it holds no valid level, so a complete file is never rewritten.
Verdict qos(const QString &text)
{
    bool isNumber = false;
    const uint value = text.toUInt(&isNumber);
    if (isNumber && value <= 2)
        return {};
    return replaceWith(text.isNull() ? QStringLiteral("missing")
                                     : QStringLiteral("not a QoS level 0, 1 or 2"));
}

// Paper values: missing or -1 is filled in; anything else that is no whole
// number in range prints with the default, the file left as written.
Verdict paper(const QString &text, qint32 lowest, qint32 highest, const QString &range)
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
    return {};
}

Verdict paperUnits(const QString &text)
{
    return paper(text, 0, 6, QStringLiteral("not a unit code from 0 to 6"));
}

Verdict paperLength(const QString &text)
{
    return paper(text, 1, INT_MAX, QStringLiteral("not greater than 0"));
}

Verdict paperOrientation(const QString &text)
{
    return paper(text, 0, 1, QStringLiteral("not an orientation code 0 or 1"));
}

Verdict paperMargin(const QString &text)
{
    return paper(text, 0, INT_MAX, QStringLiteral("negative"));
}

} // namespace

QString defaultUsedText(const Entry &entry, const QString &key, const QString &text,
                        const QString &reason)
{
    return QStringLiteral("setting not usable: %1 \"%2\": %3; %4 used")
        .arg(key, logExcerpt(text), reason, QString::fromUtf8(entry.defaultText));
}

void assign(Utils &settings, const Entry &entry, const QString &text)
{
    if (entry.text)
        settings.*entry.text = text;
    else if (entry.unsignedNumber)
        settings.*entry.unsignedNumber = text.toUInt();
    else
        settings.*entry.signedNumber = text.toInt();
}

const QVector<Entry> &entries()
{
    static const QVector<Entry> table = {
        {"mqtt/username", "broadcaster", "set mqtt username", requiredText, &Utils::username,
         nullptr, nullptr, nullptr, nullptr},
        {"mqtt/password", TICKET_AGENT_DEFAULT_PASSWORD, "set mqtt password", requiredText,
         &Utils::password, nullptr, nullptr, nullptr, nullptr},
        {"mqtt/host", "0.0.0.0", "set mqtt host", numericHost, &Utils::host, nullptr, nullptr,
         nullptr, nullptr},
        {"mqtt/qos", "1", "set mqtt qos", qos, nullptr, &Utils::qos, nullptr, nullptr, nullptr},
        {"mqtt/port", "1883", "set mqtt port", port, nullptr, &Utils::port, nullptr, nullptr,
         nullptr},
        {"mqtt/subDadaTopic", "velmira/test/print/sub/", "set mqtt subDadaTopic", requiredText,
         &Utils::subTopicPrefix, nullptr, nullptr, nullptr, nullptr},
        {"mqtt/aliveTopic", "velmira/test/print/alive/", "set mqtt aliveTopic", requiredText,
         &Utils::aliveTopicPrefix, nullptr, nullptr, nullptr, nullptr},
        // A new identifier is made only when one is needed.
        {"general/serialNumber", nullptr, "set serialNumber", requiredText, &Utils::serialNumber,
         nullptr, nullptr, nullptr, nullptr},
        {"paper/templatePath", "./index.html", "set templatePath", requiredText,
         &Utils::templatePath, nullptr, nullptr, nullptr, nullptr},
        {"paper/Units", "0", nullptr, paperUnits, nullptr, nullptr, &Utils::paperUnits,
         "paper/available_Units",
         "Millimeter 0, Point 1, Inch 2, Pica 3, Didot 4, Cicero 5, DevicePixel 6"},
        {"paper/Width", "80", nullptr, paperLength, nullptr, nullptr, &Utils::paperWidth, nullptr,
         nullptr},
        {"paper/Height", "130", nullptr, paperLength, nullptr, nullptr, &Utils::paperHeight,
         nullptr, nullptr},
        {"paper/Orientation", "0", nullptr, paperOrientation, nullptr, nullptr,
         &Utils::paperOrientation, "paper/available_Orientation", "Portrait 0, Landscape 1"},
        {"paper/Margin", "22", nullptr, paperMargin, nullptr, nullptr, &Utils::paperMargin, nullptr,
         nullptr},
    };
    return table;
}

// QSettings writes the group "general" as [%General] but reads that back as
// "General", and INI keys are case-sensitive outside Windows; a section
// [general] or [General] written by hand reads as the top level.
QString serialNumberKey(const QSettings &settings)
{
    const QStringList keys
        = {QStringLiteral("general/serialNumber"), QStringLiteral("General/serialNumber"),
           QStringLiteral("serialNumber")};
    for (const QString &key : keys) {
        if (!textAt(settings, key).isEmpty())
            return key;
    }
    for (const QString &key : keys) {
        if (settings.contains(key))
            return key;
    }
    return keys.first();
}

void useFileEncoding(QSettings &settings)
{
    settings.setIniCodec("UTF-8");
}

QString textAt(const QSettings &settings, const QString &key)
{
    if (!settings.contains(key))
        return QString();
    const QVariant value = settings.value(key);
    const QString text = value.type() == QVariant::StringList
        ? value.toStringList().join(QLatin1Char(','))
        : value.toString();
    return text.isNull() ? QLatin1String("") : text;
}

} // namespace SettingsTable

QList<SettingFinding> checkSettingsFile(const QString &path)
{
    QList<SettingFinding> findings;
    // Only read: a QSettings that was never given a value writes nothing.
    QSettings settings(path, QSettings::IniFormat);
    SettingsTable::useFileEncoding(settings);
    for (const SettingsTable::Entry &entry : SettingsTable::entries()) {
        SettingFinding finding;
        finding.key = entry.defaultText ? QString::fromLatin1(entry.key)
                                        : SettingsTable::serialNumberKey(settings);
        finding.text = SettingsTable::textAt(settings, finding.key);
        finding.present = !finding.text.isNull();
        const SettingsTable::Verdict verdict = entry.rule(finding.text);
        // A missing key is no fault: the agent writes its default.
        finding.usable = !finding.present || verdict.reason.isEmpty();
        if (!finding.usable)
            finding.reason = verdict.reason;
        findings.append(finding);
    }
    return findings;
}
