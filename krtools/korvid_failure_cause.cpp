// The one-phrase cause of a failed run, kept for the last error line.
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "krtools/korvid.h"
#include "libnxformat/demux.h"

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

bool input_damage_describe(char *buf, size_t size)
{
    for (int i = 0; i < nb_input_files; i++) {
        const InputFile *f = input_files[i];
        const char *damage = f && f->ctx ? nx_format_damage(f->ctx) : nullptr;
        if (damage) {
            snprintf(buf, size, "input file #%d (%s) is damaged: %s", f->index, f->ctx->url,
                     damage);
            return true;
        }
    }
    return false;
}
