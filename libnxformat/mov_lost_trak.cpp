// A box of the movie typed 'free' or 'skip', or of a type no reader takes,
// that holds a track header or media box: a 'trak' whose type was lost (a
// flipped bit, a torn write). Its track cannot be read, and the file says so by name, whatever
// else is left of it (a cover, other tracks): copying what is left without
// a word would lose the track in silence.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "libnxformat/demux.h"
#include "libnxformat/mov.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/utils.h"

namespace {

// The bytes looked at: a track header, the edit list and the media and
// handler headers come first in every writer's tracks.
constexpr int kLooked = 1024;

// The box of `type` among the boxes of buf[from, to), or -1.
int64_t child(const uint8_t *buf, int64_t from, int64_t to, uint32_t type)
{
    while (from + 8 <= to) {
        const uint32_t size = nx_rb32(buf + from);
        if (nx_rl32(buf + from + 4) == type)
            return from;
        if (size < 8 || size > to - from)
            return -1;
        from += size;
    }
    return -1;
}

const char *handler_type_name(uint32_t handler)
{
    if (handler == kr_mov_tag("soun"))
        return "audio";
    if (handler == kr_mov_tag("vide"))
        return "video";
    if (handler == kr_mov_tag("subt") || handler == kr_mov_tag("text") ||
        handler == kr_mov_tag("sbtl"))
        return "subtitle";
    return "of unknown type";
}

} // namespace

void kr_mov_note_lost_trak(KRMovContext *c, NXIOContext *pb, int64_t header_pos, uint32_t type,
                           int64_t size)
{
    if (c->lost_trak_at || size < 24)
        return;
    uint8_t buf[kLooked];
    const int n = static_cast<int>(std::min<int64_t>(size, kLooked));
    const int64_t back = nxio_tell(pb);
    if (!(pb->seekable & NXIO_SEEKABLE_NORMAL) && krio_ensure_seekback(pb, n) < 0)
        return;
    const int got = nxio_read(pb, buf, n);
    nxio_seek(pb, back, SEEK_SET);
    if (got < 24)
        return;
    // The track header, or failing it the media box: either says a track.
    const int64_t tkhd = child(buf, 0, got, kr_mov_tag("tkhd"));
    const int64_t mdia = child(buf, 0, got, kr_mov_tag("mdia"));
    uint32_t id = 0;
    if (tkhd >= 0) {
        const int64_t id_at = tkhd + (tkhd + 8 < got && buf[tkhd + 8] == 1 ? 28 : 20);
        const uint32_t tkhd_size = nx_rb32(buf + tkhd);
        if (tkhd_size < id_at - tkhd + 4 || tkhd + tkhd_size > got)
            return;
        id = nx_rb32(buf + id_at);
    } else if (mdia < 0 || nx_rb32(buf + mdia) < 8) {
        return;
    }
    c->lost_trak_at = header_pos;
    c->lost_trak_type = type;
    c->lost_trak_id = id;
    c->lost_trak_handler = 0;
    if (mdia < 0)
        return;
    const int64_t mdia_end = std::min<int64_t>(got, mdia + nx_rb32(buf + mdia));
    const int64_t hdlr = child(buf, mdia + 8, mdia_end, kr_mov_tag("hdlr"));
    if (hdlr >= 0 && hdlr + 20 <= mdia_end)
        c->lost_trak_handler = nx_rl32(buf + hdlr + 16);
}

void kr_mov_name_lost_trak(KRMovContext *c)
{
    if (!c->lost_trak_at)
        return;
    // The fragments of a track their movie declares name its loss when
    // they are read.
    for (unsigned i = 0; i < c->trex_count; i++)
        if (c->trex_data[i].track_id == c->lost_trak_id)
            return;
    char why[128], tb[NX_FOURCC_MAX_STRING_SIZE];
    nx_fourcc_make_string(tb, c->lost_trak_type);
    const char *type = handler_type_name(c->lost_trak_handler);
    if (!c->lost_trak_id) {
        // No track header: the track has no number to name it by.
        snprintf(why, sizeof(why), "the box at 0x%" PRIx64 " that holds its media ('mdia') is typed '%s', not 'trak'",
                 c->lost_trak_at, tb);
        nx_log(c->fc, NX_LOG_WARNING, "A track (%s) cannot be read: %s; it is left out.\n", type, why);
        kr_format_damage_lost(c->fc, -1, "a track (%s) cannot be read: %s", type, why);
        return;
    }
    snprintf(why, sizeof(why), "the box at 0x%" PRIx64 " that holds its header ('tkhd') is typed '%s', not 'trak'",
             c->lost_trak_at, tb);
    kr_format_track_lost(c->fc, -1, c->lost_trak_id, type, why);
}
