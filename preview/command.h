#ifndef PREVIEW_COMMAND_H
#define PREVIEW_COMMAND_H

#include <QStringList>

class QTextStream;

// One run of ticket-preview: the command named by the first argument
// (check, test-print, stations, connection, version, preview; none is a
// preview) with the rest of the command line, its report on out, its
// problems on err. Returns the exit code.
int runCommand(const QStringList &commandLine, QTextStream &out, QTextStream &err);

#endif // PREVIEW_COMMAND_H
