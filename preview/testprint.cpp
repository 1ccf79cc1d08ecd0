#include "preview/testprint.h"

#include "preview/sampleticket.h"
#include "settings/settings.h"
#include "ticket/composer.h"
#include "ticket/print.h"
#include "ticket/printqueue.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QTextStream>

namespace {

// The messages of the print path while a test ticket is printed, passed on.
QStringList *heard = nullptr;
QTextStream *echo = nullptr;

void listen(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    const QString category = QString::fromLatin1(context.category ? context.category : "default");
    *echo << category << ": " << message << Qt::endl;
    heard->append(message);
}

QString startingWith(const QStringList &messages, const QString &prefix)
{
    for (const QString &message : messages) {
        if (message.startsWith(prefix))
            return message.mid(prefix.size());
    }
    return QString();
}

} // namespace

int runTestPrint(const QString &directory, QTextStream &out, QTextStream &err)
{
    const QString previous = QDir::currentPath();
    if (!QDir::setCurrent(directory)) {
        err << "ticket-preview: cannot enter " << QFileInfo(directory).absoluteFilePath()
            << Qt::endl;
        return 1;
    }

    QStringList messages;
    heard = &messages;
    echo = &err;
    const QtMessageHandler before = qInstallMessageHandler(listen);

    Utils settings;
    settings.reloadSettings();
    const QString queue = ticketPrintQueue();
    const QString templateUsed = ticketTemplatePath(settings.templatePath);
    Print print;
    const bool composed
        = !print.setPage(sampleTicketRequest(QStringLiteral("Test print"), QStringLiteral("0")),
                         settings.templatePath);
    if (composed)
        print.print(&settings);

    qInstallMessageHandler(before);
    heard = nullptr;
    echo = nullptr;
    QDir::setCurrent(previous);

    out << "template: "
        << (templateUsed == settings.templatePath ? QFileInfo(templateUsed).absoluteFilePath()
                                                  : QStringLiteral("built-in :/index.html"))
        << Qt::endl;
    out << "paper: " << settings.paperWidth << " x " << settings.paperHeight << " (unit "
        << settings.paperUnits << "), orientation " << settings.paperOrientation << ", margin "
        << settings.paperMargin << Qt::endl;
    if (!composed) {
        out << "test-print: FAIL: the template cannot be read; nothing printed" << Qt::endl;
        return 1;
    }
    if (queue.isEmpty()) {
        out << "test-print: FAIL: no printer to print on (no default, or PRINTER names none)"
            << Qt::endl;
        return 1;
    }
    const QString refused = startingWith(messages, QStringLiteral("print job not accepted:"));
    if (!refused.isNull()) {
        out << "test-print: FAIL: " << queue << " did not accept the job:" << refused << Qt::endl;
        return 1;
    }
    const QString job = startingWith(messages, QStringLiteral("print job: "));
    out << "test-print: OK: job " << (job.isEmpty() ? QStringLiteral("(no id given)") : job)
        << " on " << queue << Qt::endl;
    return 0;
}
