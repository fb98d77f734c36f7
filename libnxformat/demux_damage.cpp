// The first data loss a demuxer found in its input, for the caller to
// name at the end of the run.
#include <cstdarg>
#include <cstdio>

#include "libnxformat/demux.h"

void kr_format_damage_lost(NXFormatContext *s, int stream_index, const char *fmt, ...)
{
    KRFormatContextInternal *fci = kr_fci(s);
    if (fci->damage[0])
        return;
    fci->damage_stream = stream_index + 1;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(fci->damage, sizeof(fci->damage), fmt, ap);
    va_end(ap);
}

const char *nx_format_damage(const NXFormatContext *s, int *stream_index)
{
    const KRFormatContextInternal *fci = kr_fci(s);
    if (stream_index)
        *stream_index = fci->damage_stream - 1;
    return fci->damage[0] ? fci->damage : nullptr;
}
