#include "ticket/composer.h"
#include "ticket/print.h"
#include "ticket/ticketjob.h"

#include "logging/logcategories.h"
#include "settings/settings.h"
#include "ticket/filestamp.h"
#include "ticket/requestjson.h"
#include "ticket/ticketdocument.h"
#include "ticket/ticketlayout.h"
#include "ticket/tickettext.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QMutex>
#include <QMutexLocker>
#include <QTextStream>

#include <limits>

namespace {

// The template path the first start writes.
const char *const DefaultTemplatePath = "./index.html";

// A lone JSON value as the request wrote it (Qt writes only arrays and
// objects, so it goes into an array and the brackets come off again).
QString jsonText(const QJsonValue &value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return logExcerpt(QString::fromUtf8(array.mid(1, array.size() - 2)), 100);
}

// A number gives its text when it is a whole number in the 32-bit range and
// 0 otherwise, a text itself, anything else nothing. A value that loses
// itself that way is noted in problem.
QString notWholeNumberText(const QString &number)
{
    return QStringLiteral("\"client_id\" %1 is not a whole number from %2 to %3: the ticket "
                          "shows 0")
        .arg(number)
        .arg(std::numeric_limits<int>::min())
        .arg(std::numeric_limits<int>::max());
}

QString ticketNumber(const QJsonValue &clientId, QString *problem)
{
    if (clientId.isDouble()) {
        const int number = clientId.toInt(0);
        if (number != clientId.toDouble())
            *problem = notWholeNumberText(jsonText(clientId));
        return QString::number(number);
    }
    if (!clientId.isString() && !clientId.isUndefined())
        *problem = QStringLiteral("\"client_id\" %1 is neither a number nor a text: the ticket "
                                  "shows no number")
                       .arg(jsonText(clientId));
    return clientId.toString();
}

// A value longer than a ticket can hold is cut, and the cut is noted.
QString cutForTicket(const QString &value, int maxCharacters, const char *what, QStringList *cuts)
{
    const int characters = characterCount(value);
    if (characters <= maxCharacters)
        return value;
    const QString cut = cutToCharacters(value, maxCharacters);
    *cuts << QStringLiteral("%1 cut to %2 of its %3 characters")
                 .arg(QLatin1String(what))
                 .arg(characterCount(cut))
                 .arg(characters);
    return cut;
}

// The images (and style sheets) the ticket's document asked for, as the job
// reports them.
QList<TicketImage> documentImages(const TicketDocument &document)
{
    QList<TicketImage> images;
    for (const TicketResource &resource : document.resources()) {
        TicketImage image;
        image.source = resource.source;
        image.path = resource.path;
        image.found = resource.found;
        image.problem = resource.found ? resource.problem : QString();
        image.styleSheet = resource.styleSheet;
        if (resource.found && !resource.path.isEmpty())
            image.size = QFileInfo(resource.path).size();
        images << image;
    }
    return images;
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

namespace {

// The template last read, kept for the next ticket while its file's stamp
// stays the same.
struct TemplateRead
{
    QString path; // absolute
    FileStamp stamp; // taken before it was read
    QString text;
    qint64 bytes = 0;
};

QMutex templateMutex;
TemplateRead lastTemplate;

} // namespace

bool readTicketTemplate(const QString &path, QString *text, QString *reason, qint64 *bytes)
{
    const QString absolute
        = path.startsWith(QLatin1Char(':')) ? path : QFileInfo(path).absoluteFilePath();
    const FileStamp stamp = fileStamp(path);
    {
        QMutexLocker lock(&templateMutex);
        if (lastTemplate.path == absolute && stamp.unchangedSince(lastTemplate.stamp)) {
            *text = lastTemplate.text;
            if (bytes)
                *bytes = lastTemplate.bytes;
            return true;
        }
    }
    QByteArray content;
    if (!readTicketFile(path, MaxTemplateBytes, &content, reason))
        return false;
    // As a text stream on the file in text mode reads it: CR LF as LF, a
    // byte-order mark selects UTF-8, UTF-16 or UTF-32, else the system
    // locale's encoding.
    *text = QTextStream(&content, QIODevice::ReadOnly | QIODevice::Text).readAll();
    if (bytes)
        *bytes = content.size();
    QMutexLocker lock(&templateMutex);
    lastTemplate = TemplateRead{absolute, stamp, *text, content.size()};
    return true;
}

QStringList TicketJob::problems() const
{
    QStringList texts;
    if (tooLarge)
        return {tooLargeText(*this)};
    if (!requestProblem.isEmpty())
        texts << QStringLiteral("not a ticket request: %1").arg(requestProblem);
    if (!numberProblem.isEmpty())
        texts << numberProblem;
    texts << cuts;
    if (!templateFailure.isEmpty() || !templateUnusable.isEmpty())
        texts << templateFailureText(*this);
    return texts + imageProblems();
}

QStringList TicketJob::imageProblems() const
{
    // The renderer leaves an empty box for an image it cannot load, silently.
    QStringList texts;
    for (const TicketImage &image : images) {
        const QString source = logExcerpt(image.source, 200);
        const QString where = image.path.isEmpty() ? QStringLiteral("not a file") : image.path;
        if (!image.found && !image.styleSheet)
            texts << QStringLiteral("ticket image \"%1\" not found (%2): the ticket shows an "
                                    "empty box in its place")
                         .arg(source, where);
        else if (!image.problem.isEmpty())
            texts << QStringLiteral("ticket %1 \"%2\" left out (%3): %4")
                         .arg(image.styleSheet ? QStringLiteral("style sheet")
                                               : QStringLiteral("image"),
                              source, image.path.isEmpty() ? QStringLiteral("data: URL") : where,
                              image.problem);
        else if (!image.found)
            texts << QStringLiteral("ticket style sheet \"%1\" not found (%2)").arg(source, where);
    }
    return texts;
}

QString templateFailureText(const TicketJob &job)
{
    const QString path = QFileInfo(job.templatePath).absoluteFilePath();
    if (!job.templateUnusable.isEmpty())
        return QStringLiteral("template not usable: \"%1\": %2").arg(path, job.templateUnusable);
    return QStringLiteral("template not read: \"%1\": %2").arg(path, job.templateFailure);
}

QString missingTemplateText(const TicketJob &job)
{
    if (job.missingTemplatePath.isEmpty())
        return QString();
    return QStringLiteral("template file \"%1\" not found (paper/templatePath): the built-in "
                          "template :/index.html is used instead")
        .arg(QDir::toNativeSeparators(job.missingTemplatePath));
}

QString tooLargeText(const TicketJob &job)
{
    return tooLargeText(job.requestBytes);
}

QString tooLargeText(qint64 requestBytes)
{
    return QStringLiteral("request too large: %1 bytes").arg(requestBytes);
}

TicketJob composeTicket(const QByteArray &payload, const Utils &settings)
{
    return composeTicket(payload, settings.templatePath);
}

TicketJob composeTicket(const QByteArray &payload, const QString &templatePath)
{
    TicketJob job = composeTicketText(payload, templatePath);
    layOutTicket(&job);
    return job;
}

TicketJob composeTicketText(const QByteArray &payload, const QString &templatePath)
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
    QList<UnreadableNumber> unreadable;
    const QJsonObject request = parseRequest(payload, &problem, &unreadable);
    const QJsonValue dataValue = request.value(QLatin1String("data"));
    const QJsonObject data = dataValue.toObject();
    job.serviceName = data.value(QLatin1String("title")).toString();
    const QJsonObject property = data.value(QLatin1String("property")).toObject();
    job.ticketNumber = ticketNumber(property.value(QLatin1String("client_id")), &job.numberProblem);
    // Read as 0, so it shows as 0, like any number beyond the range.
    const QStringList clientIdPath{QStringLiteral("data"), QStringLiteral("property"),
                                   QStringLiteral("client_id")};
    for (const UnreadableNumber &number : unreadable) {
        if (number.path == clientIdPath)
            job.numberProblem
                = notWholeNumberText(logExcerpt(QString::fromLatin1(number.text), 100));
    }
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
    // The default path without a file is how a station uses the built-in
    // template; any other path was meant to name a file.
    if (job.builtInTemplate && !templatePath.isEmpty()
        && templatePath != QLatin1String(DefaultTemplatePath))
        job.missingTemplatePath = QFileInfo(templatePath).absoluteFilePath();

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
    const TicketFields fields{ticketHtmlText(job.shownServiceName),
                              ticketHtmlText(job.shownTicketNumber),
                              c.toString(now.date(), QStringLiteral("dd.MM.yyyy")),
                              c.toString(now.time(), QStringLiteral("hh:mm:ss"))};
    QString html;
    if (!fillPlaceholders(text, fields, MaxTicketCharacters, &html)) {
        job.templateUnusable = tooManyCharactersText();
        return job;
    }
    job.filled = true;
    job.html = html;
    job.title = job.shownTicketNumber.isEmpty() ? QStringLiteral("ticket")
                                                : QStringLiteral("ticket ") + job.shownTicketNumber;
    return job;
}

bool layOutTicket(TicketJob *job)
{
    if (!job->filled && !job->composed)
        return false;
    if (job->document)
        return true;
    // Laid out once, within its caps, so that a ticket that cannot be
    // printed is known before anything goes to the printer; its images are
    // read once, into the document the printer prints.
    job->layoutClock.start();
    auto document = std::make_shared<TicketDocument>();
    if (!setTicketHtml(*document, job->html, &job->templateUnusable))
        return false;
    document->loadImages();
    job->images = documentImages(*document);
    job->document = document;
    job->composed = true;
    return true;
}
