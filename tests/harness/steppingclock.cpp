// A wall clock for one test process, preloaded with LD_PRELOAD: the first
// reading after STEPPING_CLOCK_START (seconds since the epoch) was set or
// changed gives that second, and every later reading, through time(),
// gettimeofday() or clock_gettime(CLOCK_REALTIME), is one second later than
// the one before. Code that reads the clock twice for what should be one
// moment shows it at once; other clocks are left alone.

#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<long long> start{-1};
std::atomic<long long> readings{0};

long long nextSecond()
{
    const char *text = std::getenv("STEPPING_CLOCK_START");
    const long long wanted = text ? std::atoll(text) : 0LL;
    if (start.exchange(wanted) != wanted)
        readings = 0;
    return wanted + readings.fetch_add(1);
}

} // namespace

extern "C" {

time_t time(time_t *result)
{
    const time_t now = time_t(nextSecond());
    if (result)
        *result = now;
    return now;
}

int gettimeofday(struct timeval *tv, void *)
{
    tv->tv_sec = time_t(nextSecond());
    tv->tv_usec = 0;
    return 0;
}

int clock_gettime(clockid_t clock, struct timespec *tp)
{
    using Real = int (*)(clockid_t, struct timespec *);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
    if (clock != CLOCK_REALTIME)
        return real(clock, tp);
    tp->tv_sec = time_t(nextSecond());
    tp->tv_nsec = 0;
    return 0;
}

} // extern "C"
