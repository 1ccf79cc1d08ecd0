#include "print.h"

#include "ticketlayout.h"
#include "utils.h"

#include <QDebug>
#include <QPrinter>
#include <QTextDocument>

Print::Print(QObject *parent)
    : QObject(parent)
{
}

void Print::print(Utils *settings)
{
    utils = settings;

    // Both live for this job only, so printing many tickets keeps no documents.
    QTextDocument document;
    document.setHtml(page);
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::NativeFormat);
    printer.setCopyCount(1);
    printer.setPrintRange(QPrinter::CurrentPage);
    applyTicketPaper(printer, *utils);

    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    const QSizeF paperPoints = printer.paperSize(QPrinter::Point);
    QT_WARNING_POP

    paginateTicket(document, paperPoints, *utils);
    document.print(&printer);
    qDebug() << "pafe printed: " << paperPoints << "px";
}
