// Data references of QuickTime tracks: the "dref" box with its Macintosh
// alias records, and the opening of a track's samples from another file
// under rules that keep a crafted movie from reaching arbitrary files.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libnxformat/mov.h"
#include "libnxformat/url_utils.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

// Record types inside an alias. They are compared as signed 16-bit values, so 0xFFFF in the file
// is kTypeEnd.
constexpr int kTypeDirectory = 0;
constexpr int kTypeAbsolutePath = 2;
constexpr int kTypeEnd = -1;

// Reads the records of an alias up to end into ref.
int read_alias(KRMovContext *c, NXIOContext *pb, KRMovDref *ref, int64_t end)
{
    // The fixed part of an alias takes 150 bytes: 10 + 1 + 27 + 12 + 1 + 63 + 16 + 2 + 2 + 16.
    // Typed records of variable length follow it.
    nxio_skip(pb, 10);
    // The name sits in a field of 27 bytes whatever its length, so the whole field is read and
    // then cut. A stored length of 200 is reduced to 27; the 63-byte file name works the same way.
    const int volume_len = std::min(nxio_r8(pb), 27);
    int ret = krio_read_size(pb, reinterpret_cast<uint8_t *>(ref->volume), 27);
    if (ret < 0)
        return ret;
    ref->volume[volume_len] = 0;
    nx_log(c->fc, NX_LOG_DEBUG, "volume %s, len %d\n", ref->volume, volume_len);

    nxio_skip(pb, 12);
    const int name_len = std::min(nxio_r8(pb), 63);
    ret = krio_read_size(pb, reinterpret_cast<uint8_t *>(ref->filename), 63);
    if (ret < 0)
        return ret;
    ref->filename[name_len] = 0;
    nx_log(c->fc, NX_LOG_DEBUG, "filename %s, len %d\n", ref->filename, name_len);

    nxio_skip(pb, 16);
    ref->nlvl_from = static_cast<int16_t>(nxio_rb16(pb));
    ref->nlvl_to = static_cast<int16_t>(nxio_rb16(pb));
    nx_log(c->fc, NX_LOG_DEBUG, "nlvl from %d, nlvl to %d\n", ref->nlvl_from, ref->nlvl_to);
    nxio_skip(pb, 16);

    while (nxio_tell(pb) < end) {
        if (nxio_feof(pb))
            return NXERROR_EOF;
        const int type = static_cast<int16_t>(nxio_rb16(pb));
        int len = static_cast<int>(nxio_rb16(pb));
        nx_log(c->fc, NX_LOG_DEBUG, "type %d, len %d\n", type, len);
        // Records are padded to an even length: 7 bytes occupy 8, and skipping only 7 would
        // misplace the next record.
        if (len & 1)
            len += 1;
        if (type == kTypeAbsolutePath) {
            // A repeated record replaces the earlier one, so the last path wins.
            nx_free(ref->path);
            ref->path = static_cast<char *>(nx_mallocz(static_cast<size_t>(len) + 1));
            if (!ref->path)
                return NXERROR(ENOMEM);
            ret = krio_read_size(pb, reinterpret_cast<uint8_t *>(ref->path), len);
            if (ret < 0) {
                nx_freep(&ref->path);
                return ret;
            }
            // The path starts with the volume name, which the file system
            // does not show.
            if (volume_len < len && !strncmp(ref->path, ref->volume, static_cast<size_t>(volume_len))) {
                // With volume Disk, the 20 characters Disk:Movies:clip.mov become
                // :Movies:clip.mov, and the loop below turns them into /Movies/clip.mov. The
                // ranges overlap, hence memmove.
                len -= volume_len;
                memmove(ref->path, ref->path + volume_len, static_cast<size_t>(len));
                ref->path[len] = 0;
            }
            // Trailing zeros must be trimmed before the next loop, which would otherwise turn the
            // padding into slashes.
            while (len > 0 && !ref->path[len - 1])
                len--;
            for (int j = 0; j < len; j++)
                if (ref->path[j] == ':' || ref->path[j] == 0)
                    ref->path[j] = '/';
            nx_log(c->fc, NX_LOG_DEBUG, "path %s\n", ref->path);
        } else if (type == kTypeDirectory) {
            nx_free(ref->dir);
            ref->dir = static_cast<char *>(nx_malloc(static_cast<size_t>(len) + 1));
            if (!ref->dir)
                return NXERROR(ENOMEM);
            ret = krio_read_size(pb, reinterpret_cast<uint8_t *>(ref->dir), len);
            if (ret < 0) {
                nx_freep(&ref->dir);
                return ret;
            }
            ref->dir[len] = 0;
            for (int j = 0; j < len; j++)
                if (ref->dir[j] == ':')
                    ref->dir[j] = '/';
            nx_log(c->fc, NX_LOG_DEBUG, "dir %s\n", ref->dir);
        } else if (type == kTypeEnd) {
            nxio_skip(pb, len);
            break;
        } else {
            nxio_skip(pb, len);
        }
    }
    return 0;
}

// The parts of a URL that decide whether two names lead to the same place, filled by split_origin
// and compared by same_origin.
struct Origin {
    char proto[64];
    char auth[256];
    char host[256];
    int port;
};

Origin split_origin(const char *url)
{
    Origin o;
    nx_url_split(o.proto, sizeof(o.proto), o.auth, sizeof(o.auth), o.host, sizeof(o.host),
                 &o.port, nullptr, 0, url);
    return o;
}

bool same_origin(const Origin &a, const Origin &b)
{
    // A text of 255 characters may have been cut and proves nothing.
    if (strlen(a.auth) == 255 || strlen(b.auth) == 255 || strlen(a.host) == 255 ||
        strlen(b.host) == 255)
        return false;
    return !strcmp(a.proto, b.proto) && !strcmp(a.auth, b.auth) && !strcmp(a.host, b.host) &&
           a.port == b.port;
}

// Only a local regular file may be opened: a device or FIFO named by a
// crafted alias could block the demuxer or read what it must not. The
// check opens without blocking and looks at what was opened.
bool is_local_regular_file(const char *name)
{
    const Origin o = split_origin(name);
    if (o.proto[0] && strcmp(o.proto, "file"))
        return false;
    // A name without the file: prefix is used as it stands.
    const char *local = name;
    nx_strstart(name, "file:", &local);
    const int fd = open(local, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // Asking about the descriptor rather than the name describes the very object that was opened.
    const bool regular = !fstat(fd, &st) && S_ISREG(st.st_mode);
    close(fd);
    return regular;
}

} // namespace

// Reads the data references of the last track into sc->drefs, replacing those of an earlier box.
// Aliases are parsed by read_alias and later used by kr_mov_open_dref; entries of other kinds do
// not keep a slot.
int kr_mov_read_dref(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    if (!kr_mov_last_stream(c, &sc))
        return 0;
    nxio_rb32(pb); // version and flags
    uint32_t entries = nxio_rb32(pb);
    // An entry takes at least 12 bytes, so the box size limits the count, and with it the
    // allocation.
    if (!entries || entries >= 35791394 ||
        static_cast<int64_t>(entries) > (atom.size - 1) / 12 + 1)
        return NXERROR_INVALIDDATA;

    for (unsigned i = 0; i < sc->drefs_count; i++) {
        nx_freep(&sc->drefs[i].path);
        nx_freep(&sc->drefs[i].dir);
    }
    nx_freep(&sc->drefs);
    sc->drefs_count = 0;
    // Zeroed slots matter: read_alias frees the old path and dir pointers, and kr_mov_open_dref
    // tests path for null.
    sc->drefs = static_cast<KRMovDref *>(nx_calloc(entries, sizeof(*sc->drefs)));
    if (!sc->drefs)
        return NXERROR(ENOMEM);
    // The count is set before parsing, so after an error the partly filled slots can still be
    // found and freed.
    sc->drefs_count = entries;

    for (uint32_t i = 0; i < entries;) {
        KRMovDref *ref = &sc->drefs[i];
        const uint32_t size = nxio_rb32(pb);
        const int64_t next = nxio_tell(pb);
        if (size < 12 || next < 0 || next > INT64_MAX - size)
            return NXERROR_INVALIDDATA;
        ref->type = nxio_rl32(pb);
        nxio_rb32(pb); // version and flags
        // size includes its own 4 bytes, which next has already passed. An entry at 100 with size
        // 200 has next = 104 and end = 300.
        const int64_t end = next + size - 4;
        if (size > 150 && ref->type == kr_mov_tag("alis")) {
            const int ret = read_alias(c, pb, ref, end);
            if (ret < 0)
                return ret;
            i++;
        } else {
            nx_log(c->fc, NX_LOG_DEBUG, "Unknown dref type 0x%08" PRIx32 " size %" PRIu32 "\n",
                   ref->type, size);
            // The slot takes the next entry.
            ref->type = 0;
            // Either i rises or entries falls in each pass, so the loop ends. drefs_count is not
            // lowered, and unused slots at the tail keep type 0.
            entries--;
        }
        // Resuming at the stated end keeps the entries aligned however much of this one was read.
        nxio_seek(pb, end, SEEK_SET);
    }
    return 0;
}

// Builds a file name from the reference, either the stored absolute path or one relative to src,
// and opens it as the track's input. Most refusals return ENOENT, and sc changes only on success.
int kr_mov_open_dref(KRMovContext *c, KRMovTrack *sc, const char *src, const KRMovDref *ref)
{
    NXFormatContext *s = c->fc;
    const char *path = ref->path ? ref->path : "";
    char filename[1025];

    if (ref->nlvl_to <= 0 || ref->nlvl_from <= 0) {
        if (!c->use_absolute_path) {
            nx_log(s, NX_LOG_ERROR,
                   "Absolute path %s not tried for security reasons, set demuxer option "
                   "use_absolute_path to allow absolute paths\n",
                   path);
            return NXERROR(ENOENT);
        }
        nx_log(s, NX_LOG_WARNING,
               "Using absolute path on user request, this is a possible security issue\n");
        nx_strlcpy(filename, path, sizeof(filename));
    } else {
        const char *src_dir_end = strrchr(src, '/');
        src_dir_end = src_dir_end ? src_dir_end + 1 : src;

        // The last nlvl_to components of the path lead from the common
        // ancestor to the target.
        int l = static_cast<int>(strlen(path)) - 1;
        int slashes = 0;
        for (; l >= 0; l--) {
            if (path[l] == '/' && ++slashes == ref->nlvl_to)
                break;
        }
        // A path without a leading slash may be one slash short: c/clip.mov with nlvl_to = 2 is
        // used whole. Fewer components than that cannot satisfy the level.
        if (l < 0 && slashes != ref->nlvl_to - 1)
            return NXERROR(ENOENT);
        const char *tail = path + l + 1;

        const size_t src_dir_len = static_cast<size_t>(src_dir_end - src);
        // 1024 characters and the terminator just fill the buffer.
        if (src_dir_len > 1024)
            return NXERROR(ENOENT);
        memcpy(filename, src, src_dir_len);
        filename[src_dir_len] = 0;
        for (int i = 1; i < ref->nlvl_from; i++)
            nx_strlcat(filename, "../", sizeof(filename));
        nx_strlcat(filename, tail, sizeof(filename));

        if (!c->use_absolute_path) {
            if (src[0] && !same_origin(split_origin(src), split_origin(filename))) {
                nx_log(s, NX_LOG_ERROR,
                       "Reference with mismatching origin, %s not tried for security reasons, "
                       "set demuxer option use_absolute_path to allow it anyway\n",
                       path);
                return NXERROR(ENOENT);
            }
            // Climbing is expressed by nlvl_from alone, so a tail with its own .. or a colon is
            // refused. So is climbing from an empty src, or a leading slash when src has no
            // directory.
            if (strstr(tail, "..") || strchr(tail, ':') || (ref->nlvl_from > 1 && !src[0]) ||
                (filename[0] == '/' && src_dir_end == src))
                return NXERROR(ENOENT);
        }
    }
    // A full buffer may hold a name that was cut, which could point to a different file.
    if (strlen(filename) == 1024)
        return NXERROR(ENOENT);

    if (!is_local_regular_file(filename))
        return NXERROR(ENOENT);
    NXIOContext *io = nullptr;
    if (s->io_open(s, &io, filename, NXIO_FLAG_READ, nullptr) < 0 || !io)
        return NXERROR(ENOENT);
    sc->io = io;
    // The context was opened just now for this track alone, so it is not marked as shared.
    sc->io_shared = 0;
    return 0;
}
