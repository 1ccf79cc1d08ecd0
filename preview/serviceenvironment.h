#ifndef PREVIEW_SERVICEENVIRONMENT_H
#define PREVIEW_SERVICEENVIRONMENT_H

#include <QString>

// The environment the agent's systemd service gives it, as far as it
// decides what the tools see: the print queue in PRINTER. `sudo` drops
// PRINTER, so a tool run by hand would otherwise judge another queue.
struct ServiceEnvironment
{
    bool found = false; // the service ticket-agent runs in the directory asked about
    QString unit; // "ticket-agent.service"
    QString printer; // its PRINTER; null when it sets none
};

// Asks systemd (systemctl show, within a few seconds) about the service
// whose working directory is directory. Nothing found where there is no
// systemd, no such service, or it runs elsewhere.
ServiceEnvironment serviceEnvironment(const QString &directory);

// Makes this process's PRINTER the service's, and returns the line to
// report: empty when the service sets no PRINTER or none was found.
QString adoptServicePrinter(const ServiceEnvironment &service);

#endif // PREVIEW_SERVICEENVIRONMENT_H
