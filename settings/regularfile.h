#ifndef SETTINGS_REGULARFILE_H
#define SETTINGS_REGULARFILE_H

#include "process/filetype.h"

#include <QByteArray>
#include <QString>

// A hand-edited file read whole, within a cap: opened without waiting (a
// FIFO or a device never holds the caller), checked to be a regular file on
// what was opened, and never read past maxBytes. The settings and the
// ticket's files (template, images, style sheets) are read through it; each
// caller words the failure its own way.
struct RegularFileRead
{
    enum class Failure {
        None,
        NotOpened, // systemError says why
        NotRegular, // typeName says what it is
        TooLarge, // more than the cap
        NotRead, // the read itself failed: systemError says why
    };
    Failure failure = Failure::None;
    QByteArray bytes; // the content; empty on a failure
    QString systemError;
    QString typeName; // "a FIFO", "a directory", "a device", "a socket", "not a regular file"

    bool ok() const { return failure == Failure::None; }
};

RegularFileRead readRegularFile(const QString &path, qint64 maxBytes);

// The failure of read in the caller's words: notRegular for a file of
// another type (with %1 for what it is), tooLarge, and system for the
// system's reason (with %1 for it). Empty when the file was read.
QString regularFileFailure(const RegularFileRead &read, const QString &notRegular,
                           const QString &tooLarge, const QString &system);

#endif // SETTINGS_REGULARFILE_H
