// Preloaded into the agent by bench-driver: records when each print job is
// handed to CUPS (Qt's CUPS print engine calls cupsPrintFile once per job),
// so that the latency figure can tell the agent's own work from the hand-off.
// Appends "start_us end_us job_id" (wall clock, microseconds since the epoch)
// to the file named by BENCH_CUPS_TRACE.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

long long nowUs()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void record(long long startUs, long long endUs, int job)
{
    const char *path = std::getenv("BENCH_CUPS_TRACE");
    if (!path)
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    char line[96];
    const int n = std::snprintf(line, sizeof line, "%lld %lld %d\n", startUs, endUs, job);
    if (n > 0 && write(fd, line, size_t(n)) < 0) {
        // Nothing to do: a lost trace line shows as a missing hand-off time.
    }
    close(fd);
}

using PrintFile = int (*)(const char *, const char *, const char *, int, void *);

// libcups comes in with Qt's print support plugin, which is loaded with local
// symbol scope, so RTLD_NEXT alone does not see it.
PrintFile realPrintFile()
{
    if (void *next = dlsym(RTLD_NEXT, "cupsPrintFile"))
        return reinterpret_cast<PrintFile>(next);
    void *cups = dlopen("libcups.so.2", RTLD_NOW | RTLD_NOLOAD);
    if (!cups)
        cups = dlopen("libcups.so.2", RTLD_NOW);
    return cups ? reinterpret_cast<PrintFile>(dlsym(cups, "cupsPrintFile")) : nullptr;
}

} // namespace

// The options are passed through untouched, so libcups' option type need not be known here.
extern "C" int cupsPrintFile(const char *name, const char *filename, const char *title,
                             int numOptions, void *options)
{
    static const PrintFile real = realPrintFile();
    if (!real)
        std::fputs("bench-cupstrace: cupsPrintFile not found, job not printed\n", stderr);
    const long long start = nowUs();
    const int job = real ? real(name, filename, title, numOptions, options) : 0;
    record(start, nowUs(), job);
    return job;
}
