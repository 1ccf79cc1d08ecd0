#include "ticket/composer.h"
#include "ticket/print.h"

#include "logging/logcategories.h"
#include "ticket/requestjson.h"
#include "ticket/ticketlayout.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QTextStream>

namespace {

QString ticketNumber(const QJsonValue &clientId)
{
    if (clientId.isDouble())
        return QString::number(clientId.toInt(0));
    return clientId.toString();
}

// A value longer than a ticket can hold is cut, and the cut is reported.
QString cutForTicket(const QString &value, int maxLength, const char *what)
{
    if (value.size() <= maxLength)
        return value;
    qCDebug(ERR).noquote() << QStringLiteral("%1 cut to %2 of its %3 characters")
                                  .arg(QLatin1String(what))
                                  .arg(maxLength)
                                  .arg(value.size());
    return value.left(maxLength);
}

// The debug form of a JSON object, cut to a readable length.
QString jsonExcerpt(const QJsonObject &object)
{
    QString text;
    QDebug(&text).nospace() << object;
    return logExcerpt(text);
}

} // namespace

// The built-in files come with this library; naming them here also keeps a
// static link from leaving their registration out. Outside any namespace, as
// the name of the resource initialiser requires.
static bool registerBuiltInResources()
{
    Q_INIT_RESOURCE(resources);
    return true;
}

QString ticketTemplatePath(const QString &templatePath)
{
    static const bool builtIn = registerBuiltInResources();
    Q_UNUSED(builtIn)
    return QFile::exists(templatePath) ? templatePath : QStringLiteral(":/index.html");
}

bool readTicketTemplate(const QString &path, QString *text, QString *reason)
{
    const QFileInfo info(path);
    // The built-in template is a resource, not a file of the file system.
    if (!path.startsWith(QLatin1Char(':'))) {
        if (!info.isFile()) {
            *reason = QStringLiteral("not a regular file");
            return false;
        }
        if (info.size() > MaxTemplateBytes) {
            *reason = QStringLiteral("larger than %1 bytes").arg(MaxTemplateBytes);
            return false;
        }
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *reason = file.errorString();
        return false;
    }
    // The file may have grown since it was looked at.
    QByteArray content = file.read(MaxTemplateBytes + 1);
    if (content.size() > MaxTemplateBytes) {
        *reason = QStringLiteral("larger than %1 bytes").arg(MaxTemplateBytes);
        return false;
    }
    // As a text stream on the file reads it: a byte-order mark selects UTF-8,
    // UTF-16 or UTF-32, else the system locale's encoding.
    *text = QTextStream(&content, QIODevice::ReadOnly).readAll();
    return true;
}

bool Print::setPage(const QByteArray &payload, const QString &templatePath)
{
    qDebug() << "setPage()";

    QString problem;
    const QJsonObject request = parseRequest(payload, &problem);
    const QJsonValue dataValue = request.value(QLatin1String("data"));
    const QJsonObject data = dataValue.toObject();
    const QString serviceName = data.value(QLatin1String("title")).toString();
    const QJsonObject property = data.value(QLatin1String("property")).toObject();
    const QString clientId = ticketNumber(property.value(QLatin1String("client_id")));

    qDebug().noquote() << "jsonObject" << jsonExcerpt(data);
    qDebug() << "serviceName" << logExcerpt(serviceName);
    qDebug() << "clientId" << logExcerpt(clientId);

    // Still printed, as a server may rely on it, but a technician sees why
    // blank tickets come out.
    if (problem.isEmpty() && !dataValue.isObject())
        problem = QStringLiteral("no \"data\" object");
    else if (problem.isEmpty() && serviceName.isEmpty() && clientId.isEmpty())
        problem = QStringLiteral("neither \"title\" nor \"client_id\" in \"data\"");
    if (!problem.isEmpty())
        qCDebug(ERR).noquote() << QStringLiteral("not a ticket request: %1").arg(problem);

    const QString shownName = cutForTicket(serviceName, MaxServiceNameLength, "service name");
    const QString shownNumber = cutForTicket(clientId, MaxTicketNumberLength, "ticket number");

    const QString path = ticketTemplatePath(templatePath);
    if (path != templatePath) {
        qDebug() << "set default template file :/index.html";
        qDebug() << "ticket template: built-in :/index.html";
    } else {
        qDebug() << "ticket template:" << QFileInfo(path).absoluteFilePath();
    }

    QString text;
    QString reason;
    if (!readTicketTemplate(path, &text, &reason)) {
        qCDebug(ERR).noquote() << QStringLiteral("template not read: \"%1\": %2")
                                      .arg(QFileInfo(path).absoluteFilePath(), reason);
        qCDebug(ERR) << "file not open";
        return true;
    }

    // One reading of the clock for both, so a ticket at midnight cannot show
    // the old date with the new time. Fixed formats in ASCII digits whatever
    // the system's language.
    const QDateTime now = QDateTime::currentDateTime();
    const QLocale c = QLocale::c();
    // The request comes from the network: its values print as text, never as
    // markup (an img source could make the renderer open any path or host).
    text.replace(QLatin1String("_SERVICE_"), shownName.toHtmlEscaped());
    text.replace(QLatin1String("_NUMBER_"), shownNumber.toHtmlEscaped());
    text.replace(QLatin1String("_DATE_"), c.toString(now.date(), QStringLiteral("dd.MM.yyyy")));
    text.replace(QLatin1String("_TIME_"), c.toString(now.time(), QStringLiteral("hh:mm:ss")));

    page = text;
    jobTitle = shownNumber.isEmpty() ? QStringLiteral("ticket")
                                     : QStringLiteral("ticket ") + shownNumber;
    return false;
}
