// Formats of the per-frame and per-packet statistics lines (-stats_enc_pre,
// -stats_enc_post, -stats_mux_pre and their _fmt options): parsing a format
// into components, checking which directives each place allows, and the
// table of open statistics files shared by every format naming one path.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "krtools/korvid.h"
#include "libnxcodec/packet.h"
#include "libnxformat/nxio.h"
#include "libnxformat/url.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"

namespace {

// Ties a directive's name to the component kind that stats_line_write later switches on. post_only
// and pre_only are not both set in any row, since such a name would be refused everywhere.
struct StatsDirective {
    const char *name;
    int type;
    // Frames are counted before encoding, packets after: directives that
    // describe a packet make no sense before encoding and the reverse.
    bool post_only;
    bool pre_only;
    // Describes the decoded input frame the output came from.
    bool need_input;
};

// The flags must agree with stats_line_write: a row with neither post_only nor pre_only is printed
// by its first switch, a pre_only row by the frame switch and a post_only row by the packet
// switch. A row flagged otherwise would run into an assertion there.
constexpr StatsDirective directives[] = {
    {"fidx", STATS_FILE_IDX, false, false, false},
    {"sidx", STATS_STREAM_IDX, false, false, false},
    {"n", STATS_FRAME_NUM, false, false, false},
    {"ni", STATS_FRAME_NUM_IN, false, false, true},
    {"tb", STATS_TIMEBASE, false, false, false},
    {"tbi", STATS_TIMEBASE_IN, false, false, true},
    {"pts", STATS_PTS, false, false, false},
    {"t", STATS_PTS_TIME, false, false, false},
    {"ptsi", STATS_PTS_IN, false, false, true},
    {"ti", STATS_PTS_TIME_IN, false, false, true},
    {"dts", STATS_DTS, true, false, false},
    {"dt", STATS_DTS_TIME, true, false, false},
    {"sn", STATS_SAMPLE_NUM, false, true, false},
    {"samp", STATS_NB_SAMPLES, false, true, false},
    {"size", STATS_PKT_SIZE, true, false, false},
    {"br", STATS_BITRATE, true, false, false},
    {"abr", STATS_AVG_BITRATE, true, false, false},
    {"key", STATS_KEYFRAME, true, false, false},
};

// Entries are allocated one by one so that the lock a record points to
// stays where it is when the table grows.
StatsFileEntry **stats_files;
// Neither stats_file_get nor stats_files_close takes a lock around the table, so parsing formats
// and closing the files must not overlap.
int nb_stats_files;

// The whole name has to match, case included, so "pts" does not find "ptsi".
const StatsDirective *directive_find(const char *name)
{
    for (const StatsDirective &d : directives)
        if (!strcmp(d.name, name))
            return &d;
    return nullptr;
}

// Appends a component; takes str over in every case.
int component_add(StatsFormat *sf, int type, char *str, size_t len)
{
    // The new array goes to a local first, so that on failure sf still has its old pointer and
    // count and stats_format_uninit can release what was added before.
    auto *c = static_cast<StatsComponent *>(
        nx_realloc_array(sf->components, static_cast<size_t>(sf->nb_components) + 1,
                         sizeof(*sf->components)));
    if (!c) {
        nx_free(str);
        return NXERROR(ENOMEM);
    }
    sf->components = c;
    // Only a literal has text; a directive is stored with a null str and length 0.
    c[sf->nb_components++] = StatsComponent{type, str, len};
    return 0;
}

// Checks one directive name against where the format is used; its
// component kind, or a negative error.
int directive_check(OutputStream *ost, int is_pre, const char *name)
{
    const StatsDirective *d = directive_find(name);
    if (!d) {
        nx_log(nullptr, NX_LOG_ERROR, "Invalid format directive: %s\n", name);
        return NXERROR(EINVAL);
    }
    // With is_pre set, "size" is refused as post-encoding only; without it, "samp" is refused as
    // pre-encoding only.
    if ((is_pre && d->post_only) || (!is_pre && d->pre_only)) {
        nx_log(nullptr, NX_LOG_ERROR, "Format directive '%s' may only be used %s-encoding\n",
               name, d->post_only ? "post" : "pre");
        return NXERROR(EINVAL);
    }
    // Only a warning: the directive stays in the format, and stats_line_write prints a fixed value
    // for it when the frame or packet has no side record.
    if (d->need_input && !ost->ist)
        nx_log(ost, NX_LOG_WARNING,
               "Format directive '%s' is unavailable, because this output stream has no "
               "associated input stream\n",
               name);
    // Callers take a negative result for an error, so the STATS_ values in the table must not be
    // negative.
    return d->type;
}

// The entry already opened under exactly this text, or a new one.
int stats_file_get(const char *path, StatsFileEntry **pentry)
{
    // Formats naming the same path share one io and one lock, so their lines go through a single
    // open file instead of two writers over each other.
    for (int i = 0; i < nb_stats_files; i++)
        if (!strcmp(stats_files[i]->path, path)) {
            *pentry = stats_files[i];
            return 0;
        }

    auto *e = static_cast<StatsFileEntry *>(nx_mallocz(sizeof(StatsFileEntry)));
    if (!e)
        return NXERROR(ENOMEM);
    e->path = nx_strdup(path);
    if (!e->path) {
        nx_free(e);
        return NXERROR(ENOMEM);
    }
    int ret = pthread_mutex_init(&e->lock, nullptr);
    if (ret) {
        nx_free(e->path);
        nx_free(e);
        // pthread functions return a positive errno value, hence the conversion; nxio_open2 below
        // already returns a negative error.
        return NXERROR(ret);
    }
    ret = nxio_open2(&e->io, path, NXIO_FLAG_WRITE, &transcoder_interrupt_cb, nullptr);
    if (ret < 0) {
        nx_log(nullptr, NX_LOG_ERROR, "Error opening stats file '%s': %s\n", path,
               nx_err2str(ret));
        pthread_mutex_destroy(&e->lock);
        nx_free(e->path);
        nx_free(e);
        return ret;
    }
    // The entry joins the table last, so the table holds only entries with a path, a lock and an
    // open io, which stats_files_close relies on.
    ret = nx_dynarray_add_nofree(&stats_files, &nb_stats_files, e);
    if (ret < 0) {
        nxio_closep(&e->io);
        pthread_mutex_destroy(&e->lock);
        nx_free(e->path);
        nx_free(e);
        return ret;
    }
    *pentry = e;
    return 0;
}

} // namespace

// Copies up to the first unescaped delim or the end of the string, leaving the cursor on the
// delimiter, not past it. The caller owns the buffer. With delim '{', the text a\{b{n} gives
// "a{b", length 3, and the cursor rests on the second brace.
int stats_format_unescape(char **dst, size_t *dst_len, const char **cursor, char delim)
{
    const char *p = *cursor;
    const size_t remaining = strlen(p);
    // Unescaping only drops characters, so the rest of the input plus a terminator is enough room.
    auto *buf = static_cast<char *>(nx_malloc(remaining + 1));
    if (!buf)
        return NXERROR(ENOMEM);

    size_t len = 0;
    while (*p && *p != delim) {
        // A backslash as the very last character is kept as it is.
        if (*p == '\\' && p[1])
            p++;
        buf[len++] = *p++;
    }

    // Empty text is a success with a null result. The cursor needs no update, because every pass
    // of the loop stores a byte: no bytes means p never moved.
    if (!len) {
        nx_free(buf);
        *dst = nullptr;
        *dst_len = 0;
        return 0;
    }
    buf[len] = 0;
    *dst = buf;
    *dst_len = len;
    *cursor = p;
    return 0;
}

// Alternates between literal text and a directive in braces: "frame {n}: {pts}" becomes the
// literal "frame ", the frame number, the literal ": " and the pts. On an error the components
// added so far stay in sf for stats_format_uninit to free.
int stats_format_parse(OutputStream *ost, StatsFormat *sf, int is_pre, const char *path,
                       const char *fmt)
{
    const char *next = fmt;
    while (*next) {
        char *val;
        size_t len;
        int ret = stats_format_unescape(&val, &len, &next, '{');
        if (ret < 0)
            return ret;
        // Null when no text precedes the brace, as at the start of "{n}" or between "{n}{pts}".
        if (val) {
            ret = component_add(sf, STATS_LITERAL, val, len);
            if (ret < 0)
                return ret;
        }
        if (!*next)
            break;
        next++;

        ret = stats_format_unescape(&val, &len, &next, '}');
        if (ret < 0)
            return ret;
        // Both "{}" and a lone "{" at the end of the format land here; nothing was allocated, so
        // there is nothing to free.
        if (!val) {
            nx_log(nullptr, NX_LOG_ERROR, "Empty formatting directive in: %s\n", fmt);
            return NXERROR(EINVAL);
        }
        // The name ran to the end of the string without a '}', as in "{pts".
        if (!*next) {
            nx_log(nullptr, NX_LOG_ERROR, "Missing closing brace in: %s\n", fmt);
            nx_free(val);
            return NXERROR(EINVAL);
        }
        next++;

        const int type = directive_check(ost, is_pre, val);
        // The component keeps only the type, so the name is released before the result is tested,
        // which covers both outcomes.
        nx_free(val);
        if (type < 0)
            return type;
        ret = component_add(sf, type, nullptr, 0);
        if (ret < 0)
            return ret;
    }

    // The file is opened only once the whole format has parsed, so a bad format does not create or
    // truncate it.
    StatsFileEntry *entry = nullptr;
    const int ret = stats_file_get(path, &entry);
    if (ret < 0)
        return ret;
    // Borrowed from the table: both pointers hold only until stats_files_close.
    sf->io = entry->io;
    sf->lock = &entry->lock;
    sf->lock_initialized = 1;
    return 0;
}

// Also fits a format whose parsing stopped halfway, and leaves sf empty, so a second call finds no
// components.
void stats_format_uninit(StatsFormat *sf)
{
    for (int i = 0; i < sf->nb_components; i++)
        nx_free(sf->components[i].str);
    nx_freep(&sf->components);
    sf->nb_components = 0;
    // The file and its lock belong to the shared table.
    sf->io = nullptr;
    sf->lock = nullptr;
    sf->lock_initialized = 0;
}

// Must come after the last stats_line_write, since every StatsFormat still points at the io and
// lock destroyed here.
void stats_files_close(void)
{
    for (int i = 0; i < nb_stats_files; i++) {
        StatsFileEntry *e = stats_files[i];
        nxio_closep(&e->io);
        pthread_mutex_destroy(&e->lock);
        nx_free(e->path);
        nx_free(e);
    }
    nx_freep(&stats_files);
    nb_stats_files = 0;
}

namespace {

double stats_q2d(NXRational q)
{
    // The cast keeps the division from being an integer one: 1/25 gives 0.04, not 0.
    return q.num / (double)q.den;
}

} // namespace

// Writes one line from either a frame or a packet; pkt is read only when frame is null. The choice
// must match the is_pre the format was parsed with, or a directive reaches the wrong switch and
// asserts. The lock is held for the whole line, so lines of formats sharing the file do not mix.
void stats_line_write(OutputStream *ost, StatsFormat *fmt, NXFrame *frame, NXPacket *pkt,
                      uint64_t frame_num)
{
    NXIOContext *io = fmt->io;
    const NXRational tb = frame ? frame->time_base : pkt->time_base;
    const int64_t pts = frame ? frame->pts : pkt->pts;
    const FrameSideRecord *fsr =
        frame ? frame_side_record_readonly(frame) : packet_side_record_readonly(pkt);
    const Encoder *e = ost->enc;

    // The lock belongs to the file, which other records may share.
    if (fmt->lock)
        pthread_mutex_lock(fmt->lock);
    for (int i = 0; i < fmt->nb_components; i++) {
        const StatsComponent *c = &fmt->components[i];
        // Kinds common to frames and packets end in continue; the others break out to the switches
        // below.
        switch (c->type) {
        case STATS_LITERAL:
            nxio_write(io, reinterpret_cast<const uint8_t *>(c->str), (int)c->str_len);
            continue;
        case STATS_FILE_IDX: nxio_printf(io, "%d", ost->file->index); continue;
        case STATS_STREAM_IDX: nxio_printf(io, "%d", ost->index); continue;
        case STATS_FRAME_NUM: nxio_printf(io, "%" PRIu64, frame_num); continue;
        case STATS_FRAME_NUM_IN:
            // Without a side record this prints the largest uint64_t, 18446744073709551615.
            nxio_printf(io, "%" PRIu64, fsr ? fsr->dec_frame_num : (uint64_t)-1);
            continue;
        case STATS_TIMEBASE: nxio_printf(io, "%d/%d", tb.num, tb.den); continue;
        case STATS_TIMEBASE_IN: {
            const NXRational tbi = fsr ? fsr->dec_time_base : NXRational{0, 1};
            nxio_printf(io, "%d/%d", tbi.num, tbi.den);
            continue;
        }
        case STATS_PTS: nxio_printf(io, "%" PRId64, pts); continue;
        case STATS_PTS_TIME: nxio_printf(io, "%g", (double)pts * stats_q2d(tb)); continue;
        case STATS_PTS_IN:
            nxio_printf(io, "%" PRId64, fsr ? fsr->dec_pts : INT64_MAX);
            continue;
        case STATS_PTS_TIME_IN: {
            // INT64_MAX marks an unknown input time. It also covers a null fsr, so the time base
            // below is read only when there is a record.
            const int64_t p = fsr ? fsr->dec_pts : INT64_MAX;
            nxio_printf(io, "%g",
                        p == INT64_MAX ? INFINITY : (double)p * stats_q2d(fsr->dec_time_base));
            continue;
        }
        default:
            break;
        }

        if (frame) {
            switch (c->type) {
            case STATS_SAMPLE_NUM:
                nxio_printf(io, "%" PRIu64, e ? e->samples_encoded : 0);
                break;
            case STATS_NB_SAMPLES: nxio_printf(io, "%d", frame->nb_samples); break;
            default: nx_assert0(0);
            }
        } else {
            switch (c->type) {
            case STATS_DTS: nxio_printf(io, "%" PRId64, pkt->dts); break;
            case STATS_DTS_TIME: nxio_printf(io, "%g", (double)pkt->dts * stats_q2d(tb)); break;
            case STATS_PKT_SIZE: nxio_printf(io, "%d", pkt->size); break;
            case STATS_BITRATE: {
                // A duration of 0 or less counts as one tick, which avoids dividing by zero. For
                // 5000 bytes, duration 1 and time base 1/25: 40000 bits / 0.04 s = 1000000 bits
                // per second.
                const double duration = (double)NXMAX(pkt->duration, 1) * stats_q2d(tb);
                nxio_printf(io, "%g", 8.0 * pkt->size / duration);
                break;
            }
            case STATS_AVG_BITRATE: {
                // A copied stream has no encoder: its average is unknown.
                const double t = (double)pkt->dts * stats_q2d(tb);
                // Bits so far over the packet's dts in seconds: 250000 bytes at 2 s give 1000000.
                // At a dts of 0 or below, an unset one included, there is no span to divide by and
                // -1 is printed.
                nxio_printf(io, "%g",
                            (e && t > 0) ? (double)e->data_size * 8.0 / t : -1.0);
                break;
            }
            case STATS_KEYFRAME:
                nxio_write(io, reinterpret_cast<const uint8_t *>(
                                   (pkt->flags & NX_PKT_FLAG_KEY) ? "K" : "N"),
                           1);
                break;
            default: nx_assert0(0);
            }
        }
    }
    nxio_w8(io, '\n');
    // Flushed while the lock is still held, so each line is handed on whole before another record
    // writes.
    nxio_flush(io);
    if (fmt->lock)
        pthread_mutex_unlock(fmt->lock);
}
