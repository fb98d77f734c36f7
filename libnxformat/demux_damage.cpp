// The first data loss a demuxer found in its input, for the caller to
// name at the end of the run, and the tracks it lists but cannot read.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "libnxcodec/codec_desc.h"
#include "libnxformat/demux.h"
#include "libnxutil/log.h"
#include "libnxutil/utils.h"

namespace {

// Whether a stream is left unread (the caller writes it nowhere).
bool unread(const NXFormatContext *s, int stream_index)
{
    return stream_index >= 0 && (unsigned)stream_index < s->nb_streams &&
           s->streams[stream_index]->discard >= NX_DISCARD_ALL;
}

} // namespace

void kr_format_damage_lost(NXFormatContext *s, int stream_index, const char *fmt, ...)
{
    KRFormatContextInternal *fci = kr_fci(s);
    // A loss in a stream left unread costs the caller nothing: a later one
    // that does takes its place.
    if (fci->damage[0] && !(unread(s, fci->damage_stream - 1) && !unread(s, stream_index)))
        return;
    fci->damage_stream = stream_index + 1;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(fci->damage, sizeof(fci->damage), fmt, ap);
    va_end(ap);
}

void kr_format_track_lost(NXFormatContext *s, int stream_index, uint64_t number, const char *type,
                          const char *why)
{
    nx_log(s, NX_LOG_WARNING, "Track %" PRIu64 " (%s) cannot be read: %s; it is left out.\n", number,
           type, why);
    kr_format_damage_lost(s, stream_index, "track %" PRIu64 " (%s) cannot be read: %s", number, type,
                          why);
}

void kr_format_track_unreadable(NXFormatContext *s, NXStream *st, uint64_t number, const char *why)
{
    const char *type = nx_get_media_type_string(st->codecpar->codec_type);
    KRStreamInternal *sti = kr_sti(st);
    // A track whose codec is not known is named by its type alone.
    const NXCodecID codec = st->codecpar->codec_id;
    snprintf(sti->unreadable, sizeof(sti->unreadable), "track %" PRIu64 " (%s%s%s) %s", number,
             type ? type : "of unknown type", codec ? ", " : "", codec ? nx_codec_name(codec) : "",
             why);
    nx_log(s, NX_LOG_WARNING, "Stream #%d: %s; it is listed, and not read.\n", st->index,
           sti->unreadable);
}

const char *nx_stream_unreadable(const NXStream *st)
{
    const KRStreamInternal *sti = kr_sti(st);
    return sti->unreadable[0] ? sti->unreadable : nullptr;
}

const char *nx_format_damage(const NXFormatContext *s, int *stream_index)
{
    const KRFormatContextInternal *fci = kr_fci(s);
    if (stream_index)
        *stream_index = fci->damage_stream - 1;
    return fci->damage[0] ? fci->damage : nullptr;
}
