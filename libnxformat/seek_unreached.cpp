// What a seek through input read in one pass could not come back to.
#include "libnxformat/seek_unreached.h"

#include <cstdarg>
#include <cstdio>

#include "libnxformat/internal.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"

// Keeps one line of text in the format context's internals that tells why a seek failed: writing
// it also logs it and yields the error, clearing empties it, and an empty buffer reads back as
// null.
int64_t kr_format_seek_hold(const NXFormatContext *s)
{
    // Zero or less selects the default, 256 << 20 = 268435456 bytes.
    return s->seek_hold > 0 ? s->seek_hold : int64_t{256} << 20;
}

int kr_format_seek_unreached(NXFormatContext *s, const char *fmt, ...)
{
    KRFormatContextInternal *fci = kr_fci(s);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(fci->seek_unreached, sizeof(fci->seek_unreached), fmt, ap);
    va_end(ap);
    nx_log(s, NX_LOG_ERROR, "%s\n", fci->seek_unreached);
    return NXERROR(ESPIPE);
}

void kr_format_seek_unreached_clear(NXFormatContext *s)
{
    kr_fci(s)->seek_unreached[0] = 0;
}

const char *nx_format_seek_unreached(const NXFormatContext *s)
{
    const KRFormatContextInternal *fci = kr_fci(s);
    return fci->seek_unreached[0] ? fci->seek_unreached : nullptr;
}
