// The one-phrase cause of a failed run, kept for the last error line.
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "krtools/korvid.h"
#include "libnxformat/demux.h"

namespace {

std::mutex cause_lock;
char cause[256];
// Some output picked its streams itself (no -map).
bool auto_selection;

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
    auto_selection = false;
}

void stream_auto_selection_note(void)
{
    auto_selection = true;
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
        int index = -1;
        const char *damage = f && f->ctx ? nx_format_damage(f->ctx, &index) : nullptr;
        // A lost stream that every output's -map left out costs the run
        // nothing; one the automatic selection might have picked does.
        if (damage && index >= 0 && index < f->nb_streams && f->streams[index]->discard &&
            !auto_selection)
            continue;
        if (damage) {
            snprintf(buf, size, "input file #%d (%s) is damaged: %s", f->index, f->ctx->url,
                     damage);
            return true;
        }
    }
    // A stream a map asked for that its input lists but cannot read.
    for (int i = 0; i < nb_input_files; i++) {
        const InputFile *f = input_files[i];
        for (int j = 0; f && j < f->nb_streams; j++) {
            if (!f->streams[j]->refused)
                continue;
            snprintf(buf, size, "input file #%d (%s): %s", f->index, f->ctx->url,
                     nx_stream_unreadable(f->streams[j]->st));
            return true;
        }
    }
    return false;
}

bool input_ends_before_start_describe(char *buf, size_t size)
{
    for (int i = 0; i < nb_input_files; i++) {
        const InputFile *f = input_files[i];
        if (!f || !f->ends_before_start)
            continue;
        char end[48] = "";
        if (f->end_before_start != NX_NOPTS_VALUE)
            snprintf(end, sizeof(end), " at %.3f s,", (double)f->end_before_start / 1e6);
        snprintf(buf, size, "input file #%d (%s) ends%s before the start at %.3f s", f->index,
                 f->ctx->url, end, (double)f->start_point / 1e6);
        return true;
    }
    return false;
}
