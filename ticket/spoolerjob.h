#ifndef TICKET_SPOOLERJOB_H
#define TICKET_SPOOLERJOB_H

#include <QString>

// The Windows spooler's id of the newest job on queue whose document name is
// document, from the spooler's job list; 0 when it lists none (the job may
// have gone to the printer already).
int findSpoolerJob(const QString &queue, const QString &document);

#endif // TICKET_SPOOLERJOB_H
