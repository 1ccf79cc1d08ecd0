#ifndef PREVIEW_TESTPRINT_H
#define PREVIEW_TESTPRINT_H

#include <QString>

class QTextStream;

// `ticket-preview test-print`: one sample ticket through the agent's own
// path in the station's working directory: its settings load (which writes
// missing defaults back, as the agent's does), template, paper and printer.
// The ticket's problems go to err; the template, paper and job go to out.
// Returns 0 when the print system took the job and named its id, 1 otherwise.
int runTestPrint(const QString &directory, QTextStream &out, QTextStream &err);

#endif // PREVIEW_TESTPRINT_H
