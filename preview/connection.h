#ifndef PREVIEW_CONNECTION_H
#define PREVIEW_CONNECTION_H

#include <QString>

class QTextStream;

// `ticket-preview connection [directory]`: the broker, port, user name,
// password and the station's two topics that the agent takes from
// settings.conf in directory, by the settings' own rules, writing nothing.
// One line per value, name='value', each value quoted as one POSIX shell
// word, so that a script can eval the output instead of reading the INI
// file itself. A topic is empty while the station has no identifier yet.
// Returns 0, or 1 when the directory cannot be entered.
int runConnection(const QString &directory, QTextStream &out, QTextStream &err);

// text as one POSIX shell word: in single quotes, each ' as '\''.
QString shellWord(const QString &text);

#endif // PREVIEW_CONNECTION_H
