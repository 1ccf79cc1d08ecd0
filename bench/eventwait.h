#ifndef BENCH_EVENTWAIT_H
#define BENCH_EVENTWAIT_H

#include <functional>

// Runs the event loop until done() holds, checking it every millisecond;
// false when timeoutMs passed first.
bool waitUntil(const std::function<bool()> &done, int timeoutMs);

// Runs the event loop for ms milliseconds.
void idle(int ms);

#endif // BENCH_EVENTWAIT_H
