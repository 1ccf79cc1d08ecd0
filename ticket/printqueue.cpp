#include "ticket/printqueue.h"

#include <QPrinterInfo>
#include <QtGlobal>

QString ticketPrintQueue()
{
    // PRINTER chooses the default queue of this process, as it does for lp.
    const QString chosen = qEnvironmentVariable("PRINTER");
    const QString queue = chosen.isEmpty() ? QPrinterInfo::defaultPrinterName() : chosen;
    if (queue.isEmpty() || QPrinterInfo::printerInfo(queue).isNull())
        return QString();
    return queue;
}
