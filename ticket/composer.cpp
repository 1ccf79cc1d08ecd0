#include "ticket/composer.h"
#include "ticket/print.h"
#include "ticket/ticketjob.h"

#include "logging/logcategories.h"
#include "settings/settings.h"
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

// A value longer than a ticket can hold is cut, and the cut is noted.
QString cutForTicket(const QString &value, int maxLength, const char *what, QStringList *cuts)
{
    if (value.size() <= maxLength)
        return value;
    *cuts << QStringLiteral("%1 cut to %2 of its %3 characters")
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

bool readTicketTemplate(const QString &path, QString *text, QString *reason, qint64 *bytes)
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
    // A read that fails is no empty template: the ticket would come out blank.
    if (file.error() != QFileDevice::NoError) {
        *reason = file.errorString();
        return false;
    }
    if (content.size() > MaxTemplateBytes) {
        *reason = QStringLiteral("larger than %1 bytes").arg(MaxTemplateBytes);
        return false;
    }
    // As a text stream on the file reads it: a byte-order mark selects UTF-8,
    // UTF-16 or UTF-32, else the system locale's encoding.
    *text = QTextStream(&content, QIODevice::ReadOnly).readAll();
    if (bytes)
        *bytes = content.size();
    return true;
}

QStringList TicketJob::problems() const
{
    QStringList texts;
    if (tooLarge)
        return {tooLargeText(*this)};
    if (!requestProblem.isEmpty())
        texts << QStringLiteral("not a ticket request: %1").arg(requestProblem);
    texts << cuts;
    if (!templateFailure.isEmpty())
        texts << templateFailureText(*this);
    return texts + imageProblems();
}

QStringList TicketJob::imageProblems() const
{
    // The renderer leaves an empty box for an image it cannot load, silently.
    QStringList texts;
    for (const TicketImage &image : images) {
        if (!image.found)
            texts << QStringLiteral("ticket image \"%1\" not found (%2): the ticket shows an "
                                    "empty box in its place")
                         .arg(image.source,
                              image.path.isEmpty() ? QStringLiteral("not a file") : image.path);
    }
    return texts;
}

QString templateFailureText(const TicketJob &job)
{
    return QStringLiteral("template not read: \"%1\": %2")
        .arg(QFileInfo(job.templatePath).absoluteFilePath(), job.templateFailure);
}

QString tooLargeText(const TicketJob &job)
{
    return QStringLiteral("request too large: %1 bytes").arg(job.requestBytes);
}

TicketJob composeTicket(const QByteArray &payload, const Utils &settings)
{
    return composeTicket(payload, settings.templatePath);
}

TicketJob composeTicket(const QByteArray &payload, const QString &templatePath)
{
    TicketJob job;
    job.requestBytes = payload.size();
    // Refused before it is parsed: a request is a few hundred bytes, and a
    // huge one would hold the agent for minutes.
    if (payload.size() > MaxRequestBytes) {
        job.tooLarge = true;
        return job;
    }

    QString problem;
    const QJsonObject request = parseRequest(payload, &problem);
    const QJsonValue dataValue = request.value(QLatin1String("data"));
    const QJsonObject data = dataValue.toObject();
    job.serviceName = data.value(QLatin1String("title")).toString();
    const QJsonObject property = data.value(QLatin1String("property")).toObject();
    job.ticketNumber = ticketNumber(property.value(QLatin1String("client_id")));
    job.requestExcerpt = jsonExcerpt(data);

    // Still printed, as a server may rely on it, but a technician sees why
    // blank tickets come out.
    if (problem.isEmpty() && !dataValue.isObject())
        problem = QStringLiteral("no \"data\" object");
    else if (problem.isEmpty() && job.serviceName.isEmpty() && job.ticketNumber.isEmpty())
        problem = QStringLiteral("neither \"title\" nor \"client_id\" in \"data\"");
    job.requestProblem = problem;

    job.shownServiceName
        = cutForTicket(job.serviceName, MaxServiceNameLength, "service name", &job.cuts);
    job.shownTicketNumber
        = cutForTicket(job.ticketNumber, MaxTicketNumberLength, "ticket number", &job.cuts);

    job.templatePath = ticketTemplatePath(templatePath);
    job.builtInTemplate = job.templatePath != templatePath;

    QString text;
    if (!readTicketTemplate(job.templatePath, &text, &job.templateFailure, &job.templateBytes))
        return job;

    // One reading of the clock for both, so a ticket at midnight cannot show
    // the old date with the new time. Fixed formats in ASCII digits whatever
    // the system's language.
    const QDateTime now = QDateTime::currentDateTime();
    const QLocale c = QLocale::c();
    // The request comes from the network: its values print as text, never as
    // markup (an img source could make the renderer open any path or host).
    text.replace(QLatin1String("_SERVICE_"), job.shownServiceName.toHtmlEscaped());
    text.replace(QLatin1String("_NUMBER_"), job.shownTicketNumber.toHtmlEscaped());
    text.replace(QLatin1String("_DATE_"), c.toString(now.date(), QStringLiteral("dd.MM.yyyy")));
    text.replace(QLatin1String("_TIME_"), c.toString(now.time(), QStringLiteral("hh:mm:ss")));

    job.composed = true;
    job.html = text;
    job.title = job.shownTicketNumber.isEmpty() ? QStringLiteral("ticket")
                                                : QStringLiteral("ticket ") + job.shownTicketNumber;
    job.images = ticketImages(job.html);
    return job;
}

bool Print::setPage(const QByteArray &payload, const QString &templatePath)
{
    return setJob(composeTicket(payload, templatePath));
}

bool Print::setJob(const TicketJob &job)
{
    qDebug() << "setPage()";
    if (job.tooLarge) {
        qCDebug(ERR).noquote() << tooLargeText(job);
        return true;
    }

    qDebug().noquote() << "jsonObject" << job.requestExcerpt;
    qDebug() << "serviceName" << logExcerpt(job.serviceName);
    qDebug() << "clientId" << logExcerpt(job.ticketNumber);

    if (!job.requestProblem.isEmpty())
        qCDebug(ERR).noquote()
            << QStringLiteral("not a ticket request: %1").arg(job.requestProblem);
    for (const QString &cut : job.cuts)
        qCDebug(ERR).noquote() << cut;

    if (job.builtInTemplate) {
        qDebug() << "set default template file :/index.html";
        qDebug() << "ticket template: built-in :/index.html";
    } else {
        qDebug() << "ticket template:" << QFileInfo(job.templatePath).absoluteFilePath();
    }

    if (!job.composed) {
        qCDebug(ERR).noquote() << templateFailureText(job);
        qCDebug(ERR) << "file not open";
        return true;
    }
    page = job.html;
    jobTitle = job.title;
    return false;
}
