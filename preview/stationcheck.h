#ifndef PREVIEW_STATIONCHECK_H
#define PREVIEW_STATIONCHECK_H

#include <QList>
#include <QString>

class QTextStream;
class Utils;
struct SettingFinding;

// `ticket-preview check`: looks at a station as the agent would see it, from
// its working directory, without writing anything there (no settings written
// back, no log/ created). One line per finding, OK / WARN / FAIL, then a
// summary. Returns 0 when nothing failed, 1 otherwise.
int runCheck(const QString &directory, QTextStream &out);

#endif // PREVIEW_STATIONCHECK_H
