// The one-phrase cause of a failed run, kept for the last error line.
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "krtools/korvid.h"

namespace {

std::mutex cause_lock;
char cause[256];

} // namespace

void failure_cause_set(const char *fmt, ...)
{
    std::lock_guard<std::mutex> guard(cause_lock);
    if (cause[0])
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(cause, sizeof(cause), fmt, ap);
    va_end(ap);
}

void failure_cause_clear(void)
{
    std::lock_guard<std::mutex> guard(cause_lock);
    cause[0] = 0;
}

const char *failure_cause(void)
{
    std::lock_guard<std::mutex> guard(cause_lock);
    return cause;
}
