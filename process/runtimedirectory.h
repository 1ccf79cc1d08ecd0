#ifndef PROCESS_RUNTIMEDIRECTORY_H
#define PROCESS_RUNTIMEDIRECTORY_H

// The agent and the tool need no runtime directory, but Qt looks for one at
// start and, without XDG_RUNTIME_DIR (a service, sudo, cron), says so on
// every run. Where it is not set, a directory of their own is made (mode
// 0700, in the temporary directory) and named there. Call before the
// application object. Nothing happens on Windows or where it is set.
void useOwnRuntimeDirectory();

#endif // PROCESS_RUNTIMEDIRECTORY_H
