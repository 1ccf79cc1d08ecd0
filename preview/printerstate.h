#ifndef PREVIEW_PRINTERSTATE_H
#define PREVIEW_PRINTERSTATE_H

#include <QString>

// A print queue as the print system describes it.
struct PrinterState
{
    bool exists = false;
    bool accepting = false; // takes new jobs
    bool isSystemDefault = false; // the default of the machine, whatever PRINTER says
    QString state; // "idle", "printing", "stopped"
    QString reasons; // the print system's words when it is not plainly ready
};

PrinterState printerState(const QString &queue);

#endif // PREVIEW_PRINTERSTATE_H
