// The EBML reading engine of the Matroska demuxer: variable-length numbers,
// the table-driven element parser, the level stack, level-1 bookkeeping,
// freeing, seek-head targets and resynchronisation.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <climits>
#include <cstring>

#include "libnxformat/input_follow.h"
#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxformat/nxio.h"
#include "libnxutil/buffer.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"

namespace {

// Largest accepted size per value type.
constexpr uint64_t max_lengths[EBML_TYPE_COUNT] = {
    /* EBML_NONE   */ EBML_UNKNOWN_LENGTH - 1,
    /* EBML_UINT   */ 8,
    /* EBML_SINT   */ 8,
    /* EBML_FLOAT  */ 8,
    /* EBML_STR    */ 0x1000000,
    /* EBML_UTF8   */ 0x1000000,
    /* EBML_BIN    */ 0x10000000,
    /* EBML_NEST   */ EBML_UNKNOWN_LENGTH,
    /* EBML_LEVEL1 */ EBML_UNKNOWN_LENGTH,
    /* EBML_STOP   */ EBML_UNKNOWN_LENGTH,
};

// Unknown elements' budget on non-seekable input.
constexpr uint64_t SKIP_THRESHOLD = 1024 * 1024;
constexpr uint64_t UNKNOWN_EQUIV = 50 * 1024;

constexpr uint32_t level1_ids[] = {
    MATROSKA_ID_INFO, MATROSKA_ID_TRACKS, MATROSKA_ID_CUES, MATROSKA_ID_TAGS,
    MATROSKA_ID_SEEKHEAD, MATROSKA_ID_ATTACHMENTS, MATROSKA_ID_CLUSTER, MATROSKA_ID_CHAPTERS,
};

int read_error(KRMatroskaDemuxContext *matroska, NXIOContext *pb, int64_t pos, int eof_forbidden,
               int partial)
{
    // A read the user's stop cut short is no damage: the caller names the
    // stop.
    if (pb->error == NXERROR_EXIT)
        return NXERROR_EXIT;
    // A followed file that stopped growing has ended as one at its end.
    if (pb->error && !kr_matroska_input_ended(matroska, pb)) {
        nx_log(matroska->ctx, NX_LOG_ERROR, "Read error at pos. %" PRIu64 " (0x%" PRIx64 ")\n",
               (uint64_t)pos, (uint64_t)pos);
        return pb->error;
    }
    if (!eof_forbidden && !partial)
        return NXERROR_EOF;
    nx_log(matroska->ctx, NX_LOG_ERROR, "File ended prematurely at pos. %" PRIu64 " (0x%" PRIx64 ")\n",
           (uint64_t)pos, (uint64_t)pos);
    return NXERROR(EIO);
}

int read_length(KRMatroskaDemuxContext *matroska, NXIOContext *pb, uint64_t *number)
{
    const int res = kr_ebml_read_num(matroska, pb, 8, number, 1);
    if (res > 0 && *number + 1 == 1ULL << (7 * res))
        *number = EBML_UNKNOWN_LENGTH;
    return res;
}

int read_uint(NXIOContext *pb, int size, uint64_t defval, uint64_t *num)
{
    if (!size) {
        *num = defval;
        return 0;
    }
    uint64_t v = 0;
    while (size--)
        v = (v << 8) | (unsigned)nxio_r8(pb);
    *num = v;
    return 0;
}

int read_sint(NXIOContext *pb, int size, int64_t defval, int64_t *num)
{
    if (!size) {
        *num = defval;
        return 0;
    }
    // The first byte is sign-extended.
    uint64_t v = (uint64_t)(int64_t)(int8_t)nxio_r8(pb);
    while (--size)
        v = (v << 8) | (unsigned)nxio_r8(pb);
    *num = (int64_t)v;
    return 0;
}

int read_float(NXIOContext *pb, int size, double defval, double *num)
{
    if (size == 0) {
        *num = defval;
    } else if (size == 4) {
        const uint32_t bits = nxio_rb32(pb);
        float f;
        memcpy(&f, &bits, 4);
        *num = f;
    } else if (size == 8) {
        const uint64_t bits = nxio_rb64(pb);
        memcpy(num, &bits, 8);
    } else {
        return NXERROR_INVALIDDATA;
    }
    return 0;
}

// Whether the input's size bounds what is left of it: not for a pipe, nor
// for a file followed as it is written, which has yet to grow.
bool input_sized(KRMatroskaDemuxContext *matroska, NXIOContext *pb)
{
    // Asked for every element: the answer once known is read in place.
    return pb->maxsize >= 0 && (matroska->followed == 1 || !kr_matroska_followed(matroska));
}

// Elements whose payload is allocated must fit in what is left of the
// input: a hostile size is refused before the allocation.
int check_bytes_left(KRMatroskaDemuxContext *matroska, NXIOContext *pb, uint64_t size)
{
    if (size > INT_MAX ||
        (input_sized(matroska, pb) && krio_limit(pb, (int)size) != (int)size))
        return NXERROR(EIO);
    return 0;
}

// The first step of a payload read from an input of unknown size.
constexpr int FIRST_READ_STEP = 1 << 16;

// Reads a payload of `size` bytes, which check_bytes_left passed, through
// grow(n), which makes room for n bytes and returns where they go. Where
// the input is not sized (a pipe, a followed file) that check could not
// test the size claimed: the room then grows with the bytes that arrived,
// so a payload cut short costs no more memory than the bytes that are
// there.
template <typename Grow>
int read_payload(NXIOContext *pb, int size, bool sized, Grow grow)
{
    int have = 0;
    int step = sized ? size : std::min(size, FIRST_READ_STEP);
    for (;;) {
        uint8_t *dst = grow(have + step);
        if (!dst)
            return NXERROR(ENOMEM);
        if (nxio_read(pb, dst + have, step) != step)
            return NXERROR(EIO);
        have += step;
        if (have == size)
            return 0;
        step = std::min(size - have, have);
    }
}

int read_ascii(KRMatroskaDemuxContext *matroska, NXIOContext *pb, int size, const char *defval,
               char **str)
{
    char *res = nullptr;
    if (!size && defval) {
        res = nx_strdup(defval);
        if (!res)
            return NXERROR(ENOMEM);
    } else {
        int ret = check_bytes_left(matroska, pb, size);
        if (ret < 0)
            return ret;
        ret = read_payload(pb, size, input_sized(matroska, pb), [&res](int n) {
            char *grown = static_cast<char *>(nx_realloc(res, (size_t)n + 1));
            if (grown)
                res = grown;
            return reinterpret_cast<uint8_t *>(grown);
        });
        if (ret < 0) {
            nx_free(res);
            return ret;
        }
        res[size] = '\0';
    }
    nx_free(*str);
    *str = res;
    return 0;
}

// A new buffer of the small blocks' pool, counted. Called on the reading
// thread, the pool's only taker.
NXBufferRef *small_block_alloc(void *opaque, size_t size)
{
    NXBufferRef *buf = nx_buffer_alloc(size);
    if (buf)
        static_cast<KRMatroskaDemuxContext *>(opaque)->small_block_buffers++;
    return buf;
}

int read_binary(KRMatroskaDemuxContext *matroska, NXIOContext *pb, int length, int64_t pos,
                KREbmlBin *bin)
{
    int ret = check_bytes_left(matroska, pb, length);
    if (ret < 0)
        return ret;
    ret = read_payload(pb, length, input_sized(matroska, pb), [matroska, bin](int n) -> uint8_t * {
        const size_t want = (size_t)n + NX_INPUT_BUFFER_PADDING_SIZE;
        if (!bin->buf && want <= KR_MATROSKA_SMALL_BLOCK) {
            if (!matroska->small_blocks)
                matroska->small_blocks =
                    nx_buffer_pool_init2(KR_MATROSKA_SMALL_BLOCK, matroska, small_block_alloc, nullptr);
            if (matroska->small_blocks && (bin->buf = nx_buffer_pool_get(matroska->small_blocks))) {
                // The reference covers what was asked, as an allocated one would.
                bin->buf->size = want;
                return bin->buf->data;
            }
        }
        if (nx_buffer_realloc(&bin->buf, want) < 0)
            return nullptr;
        return bin->buf->data;
    });
    if (ret < 0) {
        nx_buffer_unref(&bin->buf);
        bin->data = nullptr;
        bin->size = 0;
        return ret;
    }
    memset(bin->buf->data + length, 0, NX_INPUT_BUFFER_PADDING_SIZE);
    bin->data = bin->buf->data;
    bin->size = length;
    bin->pos = pos;
    return 0;
}

void set_defaults(const KREbmlSyntax *syntax, void *data)
{
    for (int i = 0; syntax[i].id; i++) {
        uint8_t *dst = static_cast<uint8_t *>(data) + syntax[i].data_offset;
        if (syntax[i].list_elem_size)
            continue;
        switch (syntax[i].type) {
        case EBML_UINT:
            memcpy(dst, &syntax[i].def.u, sizeof(uint64_t));
            break;
        case EBML_SINT:
            memcpy(dst, &syntax[i].def.i, sizeof(int64_t));
            break;
        case EBML_FLOAT:
            memcpy(dst, &syntax[i].def.f, sizeof(double));
            break;
        default:
            break;
        }
    }
}

int set_string_defaults(const KREbmlSyntax *syntax, void *data)
{
    for (int i = 0; syntax[i].id; i++) {
        if (syntax[i].list_elem_size ||
            (syntax[i].type != EBML_STR && syntax[i].type != EBML_UTF8) || !syntax[i].def.s)
            continue;
        char **dst = reinterpret_cast<char **>(static_cast<uint8_t *>(data) + syntax[i].data_offset);
        char *copy = nx_strdup(syntax[i].def.s);
        if (!copy)
            return NXERROR(ENOMEM);
        nx_free(*dst);
        *dst = copy;
    }
    return 0;
}

const KREbmlSyntax *find_entry(const KREbmlSyntax *syntax, uint32_t id)
{
    int i;
    for (i = 0; syntax[i].id; i++)
        if (id == syntax[i].id)
            break;
    return &syntax[i];
}

const KREbmlSyntax *table_end(const KREbmlSyntax *syntax)
{
    while (syntax->id)
        syntax++;
    return syntax;
}

// Whether an ancestor table of an unknown-size level knows the id.
bool ancestor_knows(const KREbmlSyntax *syntax, uint32_t id)
{
    for (const KREbmlSyntax *parent = table_end(syntax)->def.n; parent;
         parent = table_end(parent)->def.n) {
        if (find_entry(parent, id)->id)
            return true;
    }
    return false;
}

void *grow_list(KREbmlList *list, size_t elem_size)
{
    if ((unsigned)list->nb_elem + 1 >= UINT_MAX / elem_size)
        return nullptr;
    const size_t needed = ((size_t)list->nb_elem + 1) * elem_size;
    if (needed > list->alloc_elem_size) {
        size_t want = needed + needed / 2;
        if (want >= UINT_MAX)
            want = needed;
        void *tmp = nx_realloc(list->elem, want);
        if (!tmp)
            return nullptr;
        list->elem = tmp;
        list->alloc_elem_size = (unsigned)want;
    }
    uint8_t *elem = static_cast<uint8_t *>(list->elem) + (size_t)list->nb_elem * elem_size;
    memset(elem, 0, elem_size);
    list->nb_elem++;
    return elem;
}

// Pops every level that ends at pos.
bool pop_finished_levels(KRMatroskaDemuxContext *matroska, int64_t pos)
{
    bool popped = false;
    while (matroska->num_levels > 0) {
        const KRMatroskaLevel *level = &matroska->levels[matroska->num_levels - 1];
        if (level->length == EBML_UNKNOWN_LENGTH || level->start + (int64_t)level->length != pos)
            break;
        matroska->num_levels--;
        popped = true;
    }
    return popped;
}

// The end of the innermost open level of known size that holds the
// innermost open level, or -1. A level-1 element read at a seek-head
// target (its level starts at 0) is not held by the Segment's level.
int64_t known_level_end(const KRMatroskaDemuxContext *matroska)
{
    if (!matroska->num_levels)
        return -1;
    const int64_t top_start = matroska->levels[matroska->num_levels - 1].start;
    for (int i = matroska->num_levels - 1; i >= 0; i--) {
        const KRMatroskaLevel *level = &matroska->levels[i];
        if (level->length != EBML_UNKNOWN_LENGTH)
            return top_start >= level->start ? level->start + (int64_t)level->length : -1;
    }
    return -1;
}

} // namespace

bool kr_matroska_read_id(NXIOContext *pb, uint32_t *id)
{
    const int first = nxio_r8(pb);
    if (first <= 0 || nxio_feof(pb))
        return false;
    const int len = 1 + __builtin_clz((unsigned)first << 24 | 0x800000u);
    if (len > 4)
        return false;
    uint32_t v = (uint32_t)first;
    for (int i = 1; i < len; i++)
        v = v << 8 | (uint32_t)nxio_r8(pb);
    *id = v;
    return !nxio_feof(pb);
}

bool kr_matroska_read_size(NXIOContext *pb, int64_t *size)
{
    const int first = nxio_r8(pb);
    if (first <= 0 || nxio_feof(pb))
        return false;
    const int len = 1 + __builtin_clz((unsigned)first << 24 | 0x800000u);
    uint64_t v = (uint64_t)first & (0xffu >> len);
    bool unknown = v == (0xffu >> len);
    for (int i = 1; i < len; i++) {
        const int b = nxio_r8(pb);
        v = v << 8 | (uint64_t)b;
        unknown = unknown && b == 0xff;
    }
    if (nxio_feof(pb) || (!unknown && v > (uint64_t)INT64_MAX / 2))
        return false;
    *size = unknown ? -1 : (int64_t)v;
    return true;
}

int kr_matroska_next_id(KRMatroskaDemuxContext *matroska, uint32_t *id)
{
    NXIOContext *pb = matroska->ctx->pb;
    *id = matroska->current_id;
    if (*id)
        return 0;
    // Only the id is looked at: the element is then read as ever.
    const int64_t at = nxio_tell(pb);
    if (krio_ensure_seekback(pb, 4) < 0 || !kr_matroska_read_id(pb, id))
        *id = 0;
    return nxio_seek(pb, at, SEEK_SET) < 0 ? NXERROR(EIO) : 0;
}

int kr_ebml_id_length(uint32_t id)
{
    if (id >= 0x10000000)
        return 4;
    if (id >= 0x200000)
        return 3;
    if (id >= 0x4000)
        return 2;
    return 1;
}

bool kr_matroska_followed(KRMatroskaDemuxContext *matroska)
{
    if (!matroska->followed)
        matroska->followed = kr_input_followed(matroska->ctx ? matroska->ctx->pb : nullptr) ? 2 : 1;
    return matroska->followed == 2;
}

bool kr_matroska_input_ended(KRMatroskaDemuxContext *matroska, NXIOContext *pb)
{
    if (!pb->eof_reached)
        return false;
    if (pb->error == NXERROR(EIO) && kr_matroska_followed(matroska)) {
        // The URL layer gives up waiting for more bytes with an I/O error:
        // from here on the file is read as a finished one.
        matroska->followed = 1;
        kr_input_stopped_growing(matroska->ctx, pb);
        return true;
    }
    return !pb->error;
}

int kr_ebml_read_num(KRMatroskaDemuxContext *matroska, NXIOContext *pb, int max_size,
                     uint64_t *number, int eof_forbidden)
{
    // A number whose bytes are all buffered (as an element's id and size
    // mostly are) is read in place; the rest, and every fault, byte by byte.
    if (pb->data_end - pb->cursor >= 8 && pb->cursor[0] && !pb->eof_reached) {
        const unsigned first = pb->cursor[0];
        const int len = 8 - nx_log2(first);
        if (len <= max_size) {
            uint64_t v = first ^ (1u << nx_log2(first));
            for (int n = 1; n < len; n++)
                v = (v << 8) | pb->cursor[n];
            pb->cursor += len;
            *number = v;
            return len;
        }
    }
    uint64_t total = (unsigned)nxio_r8(pb);
    const int64_t pos = nxio_tell(pb) - 1;
    if (pb->eof_reached)
        return read_error(matroska, pb, pos, eof_forbidden, 0);
    if (!total) {
        nx_log(matroska->ctx, NX_LOG_ERROR,
               "0x00 at pos %" PRId64 " (0x%" PRIx64 ") invalid as first byte of an EBML number\n",
               pos, (uint64_t)pos);
        return NXERROR_INVALIDDATA;
    }
    const int read = 8 - nx_log2((unsigned)total);
    if (read > max_size) {
        nx_log(matroska->ctx, NX_LOG_ERROR,
               "Length %d indicated by an EBML number's first byte 0x%02x at pos %" PRId64
               " (0x%" PRIx64 ") exceeds max length %d.\n",
               read, (unsigned)total, pos, (uint64_t)pos, max_size);
        return NXERROR_INVALIDDATA;
    }
    total ^= 1ULL << nx_log2((unsigned)total);
    for (int n = 1; n < read; n++)
        total = (total << 8) | (unsigned)nxio_r8(pb);
    if (pb->eof_reached)
        return read_error(matroska, pb, pos, eof_forbidden, 1);
    *number = total;
    return read;
}

KRMatroskaLevel1Element *kr_matroska_add_level1(KRMatroskaDemuxContext *matroska, uint32_t id,
                                                int64_t pos)
{
    if (!id)
        return nullptr;
    const int top = nx_log2(id);
    if ((top != 7 && top != 14 && top != 21 && top != 28) || id == MATROSKA_ID_CLUSTER)
        return nullptr;
    for (int i = 0; i < matroska->num_level1_elems; i++) {
        KRMatroskaLevel1Element *elem = &matroska->level1_elems[i];
        if (elem->id != id)
            continue;
        // SeekHead and Tags may occur more than once.
        if ((id == MATROSKA_ID_SEEKHEAD || id == MATROSKA_ID_TAGS) && elem->pos != pos)
            continue;
        return elem;
    }
    if (matroska->num_level1_elems >= MATROSKA_MAX_LEVEL1_ELEMENTS) {
        nx_log(matroska->ctx, NX_LOG_ERROR, "Too many level1 elements.\n");
        return nullptr;
    }
    KRMatroskaLevel1Element *elem = &matroska->level1_elems[matroska->num_level1_elems++];
    *elem = KRMatroskaLevel1Element{};
    elem->id = id;
    return elem;
}

namespace {

// Keeps where the input ended inside an element: the innermost one, met
// first as the parse unwinds.
void note_cut(KRMatroskaDemuxContext *matroska, uint32_t id, int64_t pos)
{
    if (matroska->cut_found)
        return;
    matroska->cut_found = 1;
    matroska->cut_id = id;
    matroska->cut_pos = pos;
}

// Whether a read of the element's data failed because the input ends
// inside it: its end was met, or a file's size falls short of the element.
bool ends_inside(KRMatroskaDemuxContext *matroska, NXIOContext *pb, int64_t data_start,
                 uint64_t length)
{
    if (kr_matroska_input_ended(matroska, pb))
        return true;
    if (pb->error || !input_sized(matroska, pb))
        return false;
    const int64_t size = nxio_size(pb);
    return size >= 0 && size >= data_start && (uint64_t)(size - data_start) < length;
}

// Whether the bytes after a Cluster header start with a Cluster's
// Timestamp element; the read position is kept.
bool cluster_holds_data(NXIOContext *pb)
{
    const int64_t pos = nxio_tell(pb);
    const int first = nxio_r8(pb);
    const bool timestamp = !nxio_feof(pb) && first == MATROSKA_ID_CLUSTERTIMECODE;
    nxio_seek(pb, pos, SEEK_SET);
    return timestamp;
}

} // namespace

int kr_ebml_parse_element(KRMatroskaDemuxContext *matroska, const KREbmlSyntax *syntax, void *data)
{
    NXIOContext *pb = matroska->ctx->pb;
    KRMatroskaLevel *level = matroska->num_levels ? &matroska->levels[matroska->num_levels - 1]
                                                  : nullptr;
    int64_t pos = nxio_tell(pb);
    int64_t elem_start;
    int res;

    if (!matroska->current_id && level && level->length == EBML_UNKNOWN_LENGTH) {
        // A level of unknown size inside one of known size (a Cluster whose
        // size was damaged) ends where its container ends at the latest.
        const int64_t end = known_level_end(matroska);
        if (end >= 0 && pos >= end) {
            while (matroska->num_levels > 0 &&
                   matroska->levels[matroska->num_levels - 1].length == EBML_UNKNOWN_LENGTH)
                matroska->num_levels--;
            pop_finished_levels(matroska, pos);
            return LEVEL_ENDED;
        }
    }

    if (!matroska->current_id) {
        uint64_t id;
        res = kr_ebml_read_num(matroska, pb, 4, &id, 0);
        if (res < 0) {
            if (pb->eof_reached && res == NXERROR_EOF) {
                if (matroska->num_levels > 0) {
                    if (level->length == EBML_UNKNOWN_LENGTH) {
                        matroska->num_levels--;
                        return LEVEL_ENDED;
                    }
                    nx_log(matroska->ctx, NX_LOG_ERROR,
                           "File ended prematurely at pos. %" PRIu64 " (0x%" PRIx64 ")\n",
                           (uint64_t)pos, (uint64_t)pos);
                    // Its size says that more of it follows.
                    note_cut(matroska, level->id, level->elem_start);
                }
            } else if (kr_matroska_input_ended(matroska, pb)) {
                note_cut(matroska, 0, pos);
            }
            return res;
        }
        matroska->current_id = (uint32_t)(id | 1ULL << (7 * res));
        elem_start = pos;
    } else {
        elem_start = pos - kr_ebml_id_length(matroska->current_id);
    }
    const uint32_t id = matroska->current_id;
    // A Void in a Cluster: what a cue places there may have been made one.
    if (id == EBML_ID_VOID && level && level->id == MATROSKA_ID_CLUSTER && !matroska->current_cluster.void_at)
        matroska->current_cluster.void_at = elem_start;

    const KREbmlSyntax *entry = find_entry(syntax, id);
    bool known = true;
    if (!entry->id && id != EBML_ID_VOID && id != EBML_ID_CRC32) {
        if (level && level->length == EBML_UNKNOWN_LENGTH && ancestor_knows(syntax, id)) {
            matroska->num_levels--;
            return LEVEL_ENDED;
        }
        if (level && level->id == MATROSKA_ID_CLUSTER && id == MATROSKA_ID_CLUSTER) {
            // A Cluster never holds a Cluster: the one met is the next, and
            // the Cluster read ends here whatever its size says. An edit of
            // a file of unknown-size Clusters may give the first of them a
            // size spanning all the rest.
            matroska->num_levels--;
            return LEVEL_ENDED;
        }
        nx_log(matroska->ctx, NX_LOG_DEBUG, "Unknown entry 0x%" PRIX32 " at pos. %" PRId64 "\n",
               id, pos);
        known = false;
    }

    void *target = nullptr;
    if (data) {
        target = static_cast<uint8_t *>(data) + entry->data_offset;
        if (entry->list_elem_size) {
            target = grow_list(static_cast<KREbmlList *>(target), entry->list_elem_size);
            if (!target)
                return NXERROR(ENOMEM);
        }
    }

    if (entry->type == EBML_STOP)
        return KR_EBML_STOP;

    matroska->current_id = 0;
    uint64_t length;
    res = read_length(matroska, pb, &length);
    if (res < 0) {
        if (kr_matroska_input_ended(matroska, pb))
            note_cut(matroska, id, elem_start);
        return res;
    }
    const int64_t data_start = nxio_tell(pb);
    if (id == EBML_ID_VOID && level && level->id == MATROSKA_ID_SEGMENT && length != EBML_UNKNOWN_LENGTH &&
        length <= (uint64_t)(INT64_MAX - data_start))
        kr_matroska_note_segment_void(matroska, elem_start, data_start + (int64_t)length);
    if (id == EBML_ID_VOID && level && level->id == MATROSKA_ID_CLUSTER && length <= (uint64_t)(INT64_MAX / 4) &&
        matroska->cluster_void_bytes <= INT64_MAX / 4) {
        matroska->cluster_void_bytes += data_start - elem_start + (int64_t)length;
        matroska->cluster_void_last = elem_start;
        kr_matroska_note_late_void(matroska, level, elem_start, data_start + (int64_t)length);
    }
    const int type = entry->type;
    const bool is_master = type == EBML_NEST || type == EBML_LEVEL1;
    bool is_last = false;
    bool incompliant_master = false;

    if (level) {
        if (length == EBML_UNKNOWN_LENGTH) {
            // A Cluster of unknown size in a Segment of known size (a live
            // stream's Segment sized afterwards) ends at the next top-level
            // element, or the Segment's end at the latest.
            if (level->length != EBML_UNKNOWN_LENGTH &&
                !(id == MATROSKA_ID_CLUSTER && cluster_holds_data(pb))) {
                nx_log(matroska->ctx, NX_LOG_ERROR,
                       "Unknown-sized element at 0x%" PRIx64 " inside parent with finite size\n",
                       (uint64_t)pos);
                return NXERROR_INVALIDDATA;
            }
            if (is_master && id != MATROSKA_ID_CLUSTER) {
                nx_log(matroska->ctx, NX_LOG_WARNING,
                       "Found unknown-length element 0x%" PRIX32 " other than a cluster at 0x%" PRIx64
                       ". Spec-incompliant, but parsing will nevertheless be attempted.\n",
                       id, (uint64_t)pos);
                incompliant_master = true;
            }
        } else if (known_level_end(matroska) >= 0) {
            // Inside a level of unknown size the element must still fit the
            // innermost known one.
            const uint64_t elem_end = (uint64_t)data_start + length;
            const uint64_t level_end = (uint64_t)known_level_end(matroska);
            if (elem_end > level_end) {
                nx_log(matroska->ctx, NX_LOG_ERROR,
                       "Element at 0x%" PRIx64 " ending at 0x%" PRIx64
                       " exceeds containing master element ending at 0x%" PRIx64 "\n",
                       (uint64_t)pos, elem_end, level_end);
                return NXERROR_INVALIDDATA;
            }
            is_last = level->length != EBML_UNKNOWN_LENGTH && elem_end == level_end;
        }
    }

    if (length > max_lengths[type]) {
        if (length == EBML_UNKNOWN_LENGTH) {
            if (type == EBML_NONE)
                nx_log(matroska->ctx, NX_LOG_ERROR,
                       "Found unknown-length element with ID 0x%" PRIX32 " at pos. 0x%" PRIx64
                       " for which no syntax for parsing is available.\n",
                       id, (uint64_t)pos);
            else
                nx_log(matroska->ctx, NX_LOG_ERROR,
                       "Element with ID 0x%" PRIX32 " at pos. 0x%" PRIx64
                       " has unknown length, yet the length of an element of its type must be known.\n",
                       id, (uint64_t)pos);
        } else {
            nx_log(matroska->ctx, NX_LOG_ERROR,
                   "Invalid length 0x%" PRIx64 " > 0x%" PRIx64 " for element with ID 0x%" PRIX32
                   " at 0x%" PRIx64 "\n",
                   length, max_lengths[type], id, (uint64_t)pos);
        }
        return NXERROR_INVALIDDATA;
    }

    if (!(pb->seekable & NXIO_SEEKABLE_NORMAL)) {
        if (known) {
            matroska->unknown_count = 0;
        } else {
            const int n = ++matroska->unknown_count;
            uint64_t cost = length;
            if (cost <= SKIP_THRESHOLD) {
                cost += UNKNOWN_EQUIV * (uint64_t)(n - 1);
                if (n > 3)
                    cost += (uint64_t)(data_start - matroska->resync_pos);
            }
            if (cost > SKIP_THRESHOLD) {
                nx_log(matroska->ctx, NX_LOG_ERROR,
                       "Unknown element %" PRIX32 " at pos. 0x%" PRIx64 " with length 0x%" PRIx64
                       " considered as invalid data. Last known good position 0x%" PRIx64
                       ", %d unknown elements in a row\n",
                       id, (uint64_t)pos, length, (uint64_t)matroska->resync_pos, n);
                return NXERROR_INVALIDDATA;
            }
        }
    }
    if (known && !incompliant_master)
        matroska->resync_pos = elem_start;

    // Met with the Clusters, where a level-1 element has no record.
    if (!data && type == EBML_LEVEL1)
        kr_matroska_moved_met_late(matroska, id);
    // Without a record every element of known, non-zero size is skipped.
    const int store_type = (data || (is_master && (length == EBML_UNKNOWN_LENGTH || !length)))
                               ? type
                               : EBML_NONE;
    res = 0;
    switch (store_type) {
    case EBML_UINT:
        res = read_uint(pb, (int)length, entry->def.u, static_cast<uint64_t *>(target));
        break;
    case EBML_SINT:
        res = read_sint(pb, (int)length, entry->def.i, static_cast<int64_t *>(target));
        break;
    case EBML_FLOAT:
        res = read_float(pb, (int)length, entry->def.f, static_cast<double *>(target));
        break;
    case EBML_STR:
    case EBML_UTF8:
        res = read_ascii(matroska, pb, (int)length, entry->def.s, static_cast<char **>(target));
        break;
    case EBML_BIN:
        res = read_binary(matroska, pb, (int)length, data_start, static_cast<KREbmlBin *>(target));
        break;
    case EBML_LEVEL1:
    case EBML_NEST: {
        if (matroska->num_levels >= EBML_MAX_DEPTH) {
            nx_log(matroska->ctx, NX_LOG_ERROR, "File moves beyond max. allowed depth (%d)\n",
                   EBML_MAX_DEPTH);
            return NXERROR(ENOSYS);
        }
        const int depth = matroska->num_levels;
        KRMatroskaLevel *new_level = &matroska->levels[matroska->num_levels++];
        new_level->start = data_start;
        new_level->length = length;
        new_level->id = id;
        new_level->elem_start = elem_start;
        if (id == MATROSKA_ID_SEGMENT)
            matroska->segment_start = data_start;
        if (id == MATROSKA_ID_CUES)
            matroska->cues_parsing_deferred = 0;
        if (type == EBML_LEVEL1) {
            KRMatroskaLevel1Element *elem = kr_matroska_add_level1(matroska, id, elem_start);
            if (elem) {
                if (!elem->pos)
                    elem->pos = elem_start;
                else if (elem->pos != elem_start)
                    nx_log(matroska->ctx, NX_LOG_ERROR, "Duplicate element\n");
                elem->parsed = 1;
            }
        }
        if (target) {
            set_defaults(entry->def.n, target);
            res = set_string_defaults(entry->def.n, target);
            if (res < 0)
                return res;
        }
        if (!length && id == MATROSKA_ID_CLUSTER && cluster_holds_data(pb)) {
            // A Cluster needs its Timestamp, so a size of 0 with one
            // following is a damaged size: the Cluster is read up to the
            // next top-level element, as one of unknown size.
            nx_log(matroska->ctx, NX_LOG_WARNING,
                   "Cluster at 0x%" PRIx64 " has size 0 but its contents follow: read up to the "
                   "next Cluster, nothing skipped.\n",
                   (uint64_t)elem_start);
            new_level->length = length = EBML_UNKNOWN_LENGTH;
        }
        if (!length) {
            matroska->num_levels--;
        } else {
            while (!(res = kr_ebml_parse_element(matroska, entry->def.n, target)))
                ;
            if (res != LEVEL_ENDED) {
                const int64_t file_size = nxio_size(pb);
                const bool confined = id == MATROSKA_ID_TRACKENTRY ||
                                      id == MATROSKA_ID_TRACKVIDEO || id == MATROSKA_ID_TRACKAUDIO;
                if (res != NXERROR_INVALIDDATA || !confined || !target || !level ||
                    level->length == EBML_UNKNOWN_LENGTH || file_size <= 0 ||
                    length > (uint64_t)(file_size - data_start) ||
                    nxio_seek(pb, data_start + (int64_t)length, SEEK_SET) < 0)
                    return res;
                // A damaged field of a TrackEntry, or of its Video or Audio
                // settings: the element's later fields are skipped (up to
                // its size, which fits its parent and the file) and reading
                // goes on after it, so that a damaged picture size costs
                // neither the CodecPrivate nor the other tracks; the track
                // says it is damaged.
                const int64_t good = matroska->resync_pos > elem_start ? matroska->resync_pos
                                                                       : elem_start;
                nx_log(matroska->ctx, NX_LOG_WARNING,
                       "%s at 0x%" PRIx64 " is damaged: its fields after 0x%" PRIx64
                       " are skipped (%" PRId64 " bytes).\n",
                       id == MATROSKA_ID_TRACKENTRY  ? "TrackEntry"
                       : id == MATROSKA_ID_TRACKVIDEO ? "Video element of a TrackEntry"
                                                      : "Audio element of a TrackEntry",
                       (uint64_t)elem_start, (uint64_t)good, data_start + (int64_t)length - good);
                if (id == MATROSKA_ID_TRACKENTRY)
                    static_cast<KRMatroskaTrack *>(target)->damaged = 1;
                else if (id == MATROSKA_ID_TRACKVIDEO)
                    static_cast<KRMatroskaTrackVideo *>(target)->damaged_at = good;
                else
                    static_cast<KRMatroskaTrackAudio *>(target)->damaged_at = good;
                matroska->num_levels = depth;
                matroska->current_id = 0;
                if (is_last && pop_finished_levels(matroska, nxio_tell(pb)))
                    return LEVEL_ENDED;
                return is_last ? LEVEL_ENDED : 0;
            }
            res = 0;
        }
        if (entry->is_counted && target) {
            unsigned *count = reinterpret_cast<unsigned *>(static_cast<uint8_t *>(target) + 8);
            if (*count != UINT_MAX)
                (*count)++;
        }
        if (is_last && pop_finished_levels(matroska, nxio_tell(pb)))
            return LEVEL_ENDED;
        return is_last ? LEVEL_ENDED : 0;
    }
    case EBML_STOP:
        return KR_EBML_STOP;
    default:
        // A zero-sized element has nothing to skip.
        if (length) {
            if (length >= (1ULL << 31))
                return NXERROR(EIO);
            if (input_sized(matroska, pb) && krio_limit(pb, (int)length) != (int)length) {
                if (ends_inside(matroska, pb, data_start, length))
                    note_cut(matroska, id, elem_start);
                return NXERROR(EIO);
            }
            res = (int)nxio_skip(pb, (int64_t)length - 1);
            if (res >= 0) {
                nxio_r8(pb);
                res = 0;
            }
        }
        break;
    }

    if ((res == NXERROR(EIO) || res == NXERROR_EOF) && ends_inside(matroska, pb, data_start, length))
        note_cut(matroska, id, elem_start);
    if (res && pb->error == NXERROR_EXIT)
        return NXERROR_EXIT;
    if (res) {
        if (res == NXERROR_INVALIDDATA)
            nx_log(matroska->ctx, NX_LOG_ERROR, "Invalid element\n");
        else if (res == NXERROR(EIO))
            nx_log(matroska->ctx, NX_LOG_ERROR, "Read error\n");
        else if (res == NXERROR_EOF) {
            nx_log(matroska->ctx, NX_LOG_ERROR, "File ended prematurely\n");
            res = NXERROR(EIO);
        }
        return res;
    }
    if (pb->eof_reached) {
        if (kr_matroska_input_ended(matroska, pb))
            note_cut(matroska, id, elem_start);
        if (pb->error)
            return pb->error;
        nx_log(matroska->ctx, NX_LOG_ERROR, "File ended prematurely\n");
        return NXERROR(EIO);
    }

    if (entry->is_counted && target) {
        unsigned *count = reinterpret_cast<unsigned *>(static_cast<uint8_t *>(target) + 8);
        if (*count != UINT_MAX)
            (*count)++;
    }
    if (is_last) {
        pop_finished_levels(matroska, nxio_tell(pb));
        return LEVEL_ENDED;
    }
    return 0;
}

void kr_ebml_free(const KREbmlSyntax *syntax, void *data)
{
    for (int i = 0; syntax[i].id; i++) {
        uint8_t *field = static_cast<uint8_t *>(data) + syntax[i].data_offset;
        switch (syntax[i].type) {
        case EBML_STR:
        case EBML_UTF8:
            nx_freep(field);
            break;
        case EBML_BIN: {
            KREbmlBin *bin = reinterpret_cast<KREbmlBin *>(field);
            nx_buffer_unref(&bin->buf);
            bin->data = nullptr;
            bin->size = 0;
            break;
        }
        case EBML_LEVEL1:
        case EBML_NEST:
            if (syntax[i].list_elem_size) {
                KREbmlList *list = reinterpret_cast<KREbmlList *>(field);
                uint8_t *ptr = static_cast<uint8_t *>(list->elem);
                for (int j = 0; j < list->nb_elem; j++, ptr += syntax[i].list_elem_size)
                    kr_ebml_free(syntax[i].def.n, ptr);
                nx_freep(&list->elem);
                list->nb_elem = 0;
                list->alloc_elem_size = 0;
            } else {
                kr_ebml_free(syntax[i].def.n, field);
            }
            break;
        default:
            break;
        }
    }
}

int kr_matroska_parse_level1_at(KRMatroskaDemuxContext *matroska, int64_t pos)
{
    NXIOContext *pb = matroska->ctx->pb;
    const uint32_t saved_id = matroska->current_id;
    int64_t before_pos = nxio_tell(pb);
    int ret = 0;

    if (nxio_seek(pb, pos, SEEK_SET) == pos) {
        if (matroska->num_levels == EBML_MAX_DEPTH) {
            nx_log(matroska->ctx, NX_LOG_INFO,
                   "Max EBML element depth (%d) reached, cannot parse further.\n", EBML_MAX_DEPTH);
            ret = NXERROR_INVALIDDATA;
        } else {
            matroska->levels[matroska->num_levels] = KRMatroskaLevel{0, EBML_UNKNOWN_LENGTH, 0, 0};
            matroska->num_levels++;
            matroska->current_id = 0;
            ret = kr_ebml_parse_element(matroska, kr_matroska_segment, matroska);
            if (ret == LEVEL_ENDED)
                ret = NXERROR_EOF;
        }
    }
    // A followed file that did not grow to the target in time has stopped
    // growing: it is read as a finished one from here on.
    kr_matroska_input_ended(matroska, pb);
    if (before_pos < 0)
        before_pos = nxio_tell(pb);
    const int64_t seek_ret = nxio_seek(pb, before_pos, SEEK_SET);
    matroska->current_id = saved_id;
    matroska->num_levels = 1;
    matroska->unknown_count = 0;
    matroska->resync_pos = before_pos - (saved_id ? kr_ebml_id_length(saved_id) : 0);
    if (ret < 0)
        return ret;
    return seek_ret < 0 ? (int)seek_ret : 0;
}

int kr_matroska_resync(KRMatroskaDemuxContext *matroska, int64_t last_pos)
{
    NXIOContext *pb = matroska->ctx->pb;
    // A read the user's stop cut short left nothing to look for.
    if (pb->error == NXERROR_EXIT)
        return NXERROR_EXIT;

    if (last_pos < nxio_tell(pb) && nxio_seek(pb, last_pos + 1, SEEK_SET) < 0) {
        nx_log(matroska->ctx, NX_LOG_WARNING,
               "Seek to desired resync point failed. Seeking to earliest point available instead.\n");
        const int64_t buffer_start = pb->pos - (pb->data_end - pb->buffer_start);
        nxio_seek(pb, last_pos + 1 > buffer_start ? last_pos + 1 : buffer_start, SEEK_SET);
    }

    uint32_t id = nxio_rb32(pb);
    while (!nxio_feof(pb)) {
        for (uint32_t l1 : level1_ids) {
            if (id == l1) {
                matroska->current_id = id;
                matroska->num_levels = 1;
                matroska->levels[0].length = EBML_UNKNOWN_LENGTH;
                matroska->unknown_count = 0;
                matroska->resync_pos = nxio_tell(pb) - 4;
                return 0;
            }
        }
        id = (id << 8) | (unsigned)nxio_r8(pb);
    }
    matroska->done = 1;
    return pb->error ? pb->error : NXERROR_EOF;
}
