// Formats of the per-frame and per-packet statistics lines (-stats_enc_pre,
// -stats_enc_post, -stats_mux_pre and their _fmt options): parsing a format
// into components, checking which directives each place allows, and the
// table of open statistics files shared by every format naming one path.
#include <cerrno>
#include <cstring>

#include "krtools/korvid.h"
#include "libnxformat/nxio.h"
#include "libnxformat/url.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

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
int nb_stats_files;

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
    auto *c = static_cast<StatsComponent *>(
        nx_realloc_array(sf->components, static_cast<size_t>(sf->nb_components) + 1,
                         sizeof(*sf->components)));
    if (!c) {
        nx_free(str);
        return NXERROR(ENOMEM);
    }
    sf->components = c;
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
    if ((is_pre && d->post_only) || (!is_pre && d->pre_only)) {
        nx_log(nullptr, NX_LOG_ERROR, "Format directive '%s' may only be used %s-encoding\n",
               name, d->post_only ? "post" : "pre");
        return NXERROR(EINVAL);
    }
    if (d->need_input && !ost->ist)
        nx_log(ost, NX_LOG_WARNING,
               "Format directive '%s' is unavailable, because this output stream has no "
               "associated input stream\n",
               name);
    return d->type;
}

// The entry already opened under exactly this text, or a new one.
int stats_file_get(const char *path, StatsFileEntry **pentry)
{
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

int stats_format_unescape(char **dst, size_t *dst_len, const char **cursor, char delim)
{
    const char *p = *cursor;
    const size_t remaining = strlen(p);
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
        if (!val) {
            nx_log(nullptr, NX_LOG_ERROR, "Empty formatting directive in: %s\n", fmt);
            return NXERROR(EINVAL);
        }
        if (!*next) {
            nx_log(nullptr, NX_LOG_ERROR, "Missing closing brace in: %s\n", fmt);
            nx_free(val);
            return NXERROR(EINVAL);
        }
        next++;

        const int type = directive_check(ost, is_pre, val);
        nx_free(val);
        if (type < 0)
            return type;
        ret = component_add(sf, type, nullptr, 0);
        if (ret < 0)
            return ret;
    }

    StatsFileEntry *entry = nullptr;
    const int ret = stats_file_get(path, &entry);
    if (ret < 0)
        return ret;
    sf->io = entry->io;
    sf->lock = &entry->lock;
    sf->lock_initialized = 1;
    return 0;
}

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
