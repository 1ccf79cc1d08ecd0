#ifndef PROCESS_FILETYPE_H
#define PROCESS_FILETYPE_H

#include <QString>

// What a file of mode st_mode is, as a failure line names it: "a directory",
// "a FIFO", "a socket", "a device", else "not a regular file".
QString fileTypeName(unsigned int mode);

#endif // PROCESS_FILETYPE_H
