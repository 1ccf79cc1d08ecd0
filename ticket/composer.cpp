#include "ticket/print.h"
#include "ticket/composer.h"

#include "app/logcategories.h"
#include "ticket/requestjson.h"
#include "ticket/ticketlayout.h"

#include <QDate>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QTextStream>

namespace {

QString ticketNumber(const QJsonValue &clientId)
{
    if (clientId.isDouble())
        return QString::number(clientId.toInt(0));
    return clientId.toString();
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

bool Print::setPage(const QByteArray &payload, const QString &templatePath)
{
    qDebug() << "setPage()";

    const QJsonObject request = parseRequest(payload);
    const QJsonObject data = request.value(QLatin1String("data")).toObject();
    const QString serviceName = data.value(QLatin1String("title")).toString();
    const QJsonObject property = data.value(QLatin1String("property")).toObject();
    const QString clientId = ticketNumber(property.value(QLatin1String("client_id")));

    qDebug() << "jsonObject" << data;
    qDebug() << "serviceName" << serviceName;
    qDebug() << "clientId" << clientId;

    const QString path = ticketTemplatePath(templatePath);
    if (path != templatePath)
        qDebug() << "set default template file :/index.html";

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qCDebug(ERR) << "file not open";
        return true;
    }

    QString text = QTextStream(&file).readAll();
    // The request comes from the network: its values print as text, never as
    // markup (an img source could make the renderer open any path or host).
    text.replace(QLatin1String("_SERVICE_"), serviceName.toHtmlEscaped());
    text.replace(QLatin1String("_NUMBER_"), clientId.toHtmlEscaped());
    text.replace(QLatin1String("_DATE_"), QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy")));
    text.replace(QLatin1String("_TIME_"), QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss")));

    page = text;
    file.close();
    return false;
}
