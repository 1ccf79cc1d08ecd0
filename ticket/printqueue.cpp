#include "ticket/printqueue.h"

#include <QPrinterInfo>
#include <QtGlobal>

#ifdef TICKET_AGENT_HAVE_CUPS
#include <cups/cups.h>
#endif

namespace {

// One question to the print system: whether the queue exists, or (for an
// empty name) which queue is its default. Through libcups where there is
// one: Qt's QPrinterInfo would load every queue's driver description.
QString existingQueue(const QString &name)
{
#ifdef TICKET_AGENT_HAVE_CUPS
    const QByteArray wanted = name.toLocal8Bit();
    cups_dest_t *dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT,
                                         wanted.isEmpty() ? nullptr : wanted.constData(), nullptr);
    if (!dest)
        return QString();
    const QString found = QString::fromLocal8Bit(dest->name);
    cupsFreeDests(1, dest);
    return found;
#else
    const QString queue = name.isEmpty() ? QPrinterInfo::defaultPrinterName() : name;
    return queue.isEmpty() || QPrinterInfo::printerInfo(queue).isNull() ? QString() : queue;
#endif
}

} // namespace

QString ticketPrintQueue()
{
    // PRINTER chooses the default queue of this process, as it does for lp;
    // when it names no queue there is no default, rather than some other one.
    return existingQueue(qEnvironmentVariable("PRINTER"));
}

QString noQueueText()
{
    return QStringLiteral("no default printer");
}

QString noQueueRemedy()
{
    const QString chosen = qEnvironmentVariable("PRINTER");
    if (chosen.isEmpty())
        return QStringLiteral("no print queue for tickets: make the ticket printer the system "
                              "default (lpadmin -d QUEUE) or set PRINTER=QUEUE for the service");
    return QStringLiteral("no print queue for tickets: PRINTER names \"%1\", which is no queue of "
                          "the print system; set PRINTER=QUEUE for the service to the ticket "
                          "printer's queue, or unset it and make the ticket printer the system "
                          "default (lpadmin -d QUEUE)")
        .arg(chosen);
}
