// The EBML writer of the WebM muxer: numbers and single elements written
// straight into an I/O context, element arrays measured before they are
// written with minimal size fields, buffered level-1 elements, Void padding
// and the CodecPrivate forms.
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>

#include "libnxcodec/packet.h"
#include "libnxcodec/xiph.h"
#include "libnxformat/matroskaenc.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/nxassert.h"

// The ID constant carries its own length marker, so its highest set bit tells the byte count: bit
// 7 for one byte, 14 for two, 21 for three, 28 for four. For 0x4286 the log is 14 and (14 + 7) / 8
// gives 2.
int kr_ebml_id_size(uint32_t id)
{
    return (nx_log2(id) + 7) / 8;
}

// Written high byte first and unchanged, since the length marker is already part of the constant.
void kr_ebml_put_id(NXIOContext *pb, uint32_t id)
{
    for (int i = kr_ebml_id_size(id) - 1; i >= 0; i--)
        nxio_w8(pb, static_cast<int>(id >> (i * 8)));
}

int kr_ebml_length_size(uint64_t length)
{
    // The all-ones pattern of n bytes means "unknown", so s + 1 must fit.
    int bytes = 0;
    // 126 becomes 127 and still fits 7 bits, one byte; 127 becomes 128 and takes two, because a
    // one-byte 127 would read as unknown.
    length++;
    do {
        bytes++;
    } while (length >>= 7);
    return bytes;
}

namespace {

// Writes an EBML variable-length number: the value with a marker bit above its 7 * bytes value
// bits. The value 5 comes out as 0x85 in one byte and as 0x40 0x05 in two, so a field may be wider
// than needed but not narrower.
void put_num(NXIOContext *pb, uint64_t num, int bytes)
{
    const int needed_bytes = kr_ebml_length_size(num);
    // Eight bytes hold 56 value bits, and the all-ones pattern is reserved for an unknown size.
    nx_assert0(num < (1ULL << 56) - 1);
    if (bytes == 0)
        bytes = needed_bytes;
    nx_assert0(bytes >= needed_bytes);
    nx_assert0(bytes <= 8);
    num |= 1ULL << bytes * 7;
    for (int i = bytes - 1; i >= 0; i--)
        nxio_w8(pb, static_cast<int>(num >> i * 8));
}

// Marker and value bits all set: one byte gives 0xFF, eight bytes give 0x01 followed by seven
// 0xFF. The width has to match what kr_ebml_close_master() later overwrites.
void put_unknown_size(NXIOContext *pb, int bytes)
{
    nxio_w8(pb, 0x1FF >> bytes);
    for (int i = 0; i < bytes - 1; i++)
        nxio_w8(pb, 0xFF);
}

// Zero still takes one byte because the loop body runs first; 255 takes one and 256 two.
int uint_size(uint64_t val)
{
    int bytes = 0;
    do {
        bytes++;
    } while (val >>= 8);
    return bytes;
}

int sint_size(int64_t val)
{
    // Doubling keeps a bit free for the sign, and ~val folds negatives onto the same scale. 127
    // and -128 both become 254, one byte; 128 becomes 256, two bytes. The lowest int64_t folds to
    // the highest one, whose double still fits unsigned.
    const uint64_t tmp = 2 * (val < 0 ? static_cast<uint64_t>(~val) : static_cast<uint64_t>(val));
    return uint_size(tmp);
}

} // namespace

void kr_ebml_put_length(NXIOContext *pb, uint64_t length, int bytes)
{
    put_num(pb, length, bytes);
}

void kr_ebml_write_uint(NXIOContext *pb, uint32_t elementid, uint64_t val)
{
    const int bytes = uint_size(val);
    kr_ebml_put_id(pb, elementid);
    put_num(pb, bytes, 0);
    for (int i = bytes - 1; i >= 0; i--)
        nxio_w8(pb, static_cast<int>(val >> i * 8));
}

void kr_ebml_write_sint(NXIOContext *pb, uint32_t elementid, int64_t val)
{
    const int bytes = sint_size(val);
    kr_ebml_put_id(pb, elementid);
    put_num(pb, bytes, 0);
    // The high bytes left out are only copies of the sign bit, so a reader that sign-extends the
    // first byte gets the value back.
    for (int i = bytes - 1; i >= 0; i--)
        nxio_w8(pb, static_cast<int>(static_cast<uint64_t>(val) >> i * 8));
}

void kr_ebml_write_float(NXIOContext *pb, uint32_t elementid, double val)
{
    kr_ebml_put_id(pb, elementid);
    // A one-byte size field with the value 8, the same as put_num(pb, 8, 1).
    nxio_w8(pb, 0x80 | 8);
    uint64_t bits;
    memcpy(&bits, &val, 8);
    nxio_wb64(pb, bits);
}

// Always eight payload bytes, even for small values, so the size of the element does not depend on
// the uid.
void kr_ebml_write_uid(NXIOContext *pb, uint32_t elementid, uint64_t uid)
{
    kr_ebml_put_id(pb, elementid);
    nxio_w8(pb, 0x80 | 8);
    nxio_wb64(pb, uid);
}

// The size must not be negative: converted to unsigned it would fail the range assertion in
// put_num().
void kr_ebml_write_bytes(NXIOContext *pb, uint32_t elementid, const void *buf, int size)
{
    kr_ebml_put_id(pb, elementid);
    put_num(pb, static_cast<uint64_t>(size), 0);
    nxio_write(pb, static_cast<const uint8_t *>(buf), size);
}

// The terminating zero is not written, as the element size already bounds the text. The string
// must not be null.
void kr_ebml_write_string(NXIOContext *pb, uint32_t elementid, const char *str)
{
    kr_ebml_write_bytes(pb, elementid, str, static_cast<int>(strlen(str)));
}

// The size is that of the whole element, with ID and size field, so a caller can cover a gap of
// exactly that many bytes. A total of 9 is ID, one size byte and 7 fill bytes; a total of 161 is
// ID, eight size bytes and 152 fill bytes.
void kr_ebml_put_void(NXIOContext *pb, int size)
{
    nx_assert0(size >= 2);
    kr_ebml_put_id(pb, EBML_ID_VOID);
    // A total below 10 fits a 1-byte size; above, the 8-byte form keeps the
    // total exact for every size.
    if (size < 10) {
        size -= 2;
        put_num(pb, static_cast<uint64_t>(size), 1);
    } else {
        size -= 9;
        put_num(pb, static_cast<uint64_t>(size), 8);
    }
    krio_fill(pb, 0, size);
}

// Writes the ID and an unknown size as a placeholder, and returns where the children begin. The
// expected size only picks the width of the field: 0 means eight bytes, while 1 gives a one-byte
// field, good for up to 126 bytes of children.
KREbmlMaster kr_ebml_open_master(NXIOContext *pb, uint32_t elementid, uint64_t expected_size)
{
    const int bytes = expected_size ? kr_ebml_length_size(expected_size) : 8;
    kr_ebml_put_id(pb, elementid);
    put_unknown_size(pb, bytes);
    return {nxio_tell(pb), bytes};
}

void kr_ebml_close_master(NXIOContext *pb, KREbmlMaster master)
{
    const int64_t pos = nxio_tell(pb);
    // If the output cannot go back, the placeholder stays and the master keeps an unknown size.
    if (nxio_seek(pb, master.pos - master.sizebytes, SEEK_SET) < 0)
        return;
    // Uses the width reserved on opening; children too large for it fail the assertion in
    // put_num().
    put_num(pb, static_cast<uint64_t>(pos - master.pos), master.sizebytes);
    nxio_seek(pb, pos, SEEK_SET);
}

// Element arrays.

void kr_ebml_writer_init(KREbmlWriter *w, KREbmlElement *elements, unsigned max_elements)
{
    w->elements = elements;
    w->nb_elements = 0;
    w->max_elements = max_elements;
    // -1 means that no master is open.
    w->current_master = -1;
}

namespace {

// The caller owns the array and it does not grow, so its capacity must cover the largest element
// tree that can be built. Clearing the entry resets its sizes and the value union before the
// caller fills in its part.
KREbmlElement *add_element(KREbmlWriter *w, uint32_t id, int type)
{
    nx_assert0(w->nb_elements < w->max_elements);
    KREbmlElement *elem = &w->elements[w->nb_elements++];
    memset(elem, 0, sizeof(*elem));
    elem->id = id;
    elem->type = type;
    return elem;
}

} // namespace

void kr_ebml_writer_open_master(KREbmlWriter *w, uint32_t id)
{
    KREbmlElement *elem = add_element(w, id, KR_EBML_MASTER);
    elem->priv.master.remaining_elems = -1;
    // Open masters form a stack linked by index: each remembers the one that was open before it,
    // and closing restores that one.
    elem->priv.master.prev_master = w->current_master;
    w->current_master = static_cast<int>(w->nb_elements - 1);
}

void kr_ebml_writer_close_master(KREbmlWriter *w)
{
    nx_assert0(w->current_master >= 0);
    KREbmlElement *elem = &w->elements[w->current_master];
    // Counts all entries below the master, those of nested masters included. A master at index 0
    // in an array of five entries gets 5 - 0 - 1 = 4.
    elem->priv.master.remaining_elems = w->nb_elements - w->current_master - 1;
    w->current_master = elem->priv.master.prev_master;
}

void kr_ebml_writer_close_or_discard_master(KREbmlWriter *w)
{
    nx_assert0(w->current_master >= 0);
    // A master that is still the last entry got no children, so it can be taken back by shortening
    // the array.
    if (static_cast<unsigned>(w->current_master) == w->nb_elements - 1) {
        w->current_master = w->elements[w->current_master].priv.master.prev_master;
        w->nb_elements--;
        return;
    }
    kr_ebml_writer_close_master(w);
}

void kr_ebml_writer_add_uint(KREbmlWriter *w, uint32_t id, uint64_t val)
{
    add_element(w, id, KR_EBML_UINT)->priv.uint = val;
}

void kr_ebml_writer_add_sint(KREbmlWriter *w, uint32_t id, int64_t val)
{
    add_element(w, id, KR_EBML_SINT)->priv.sint = val;
}

void kr_ebml_writer_add_float(KREbmlWriter *w, uint32_t id, double val)
{
    add_element(w, id, KR_EBML_FLOAT)->priv.f = val;
}

void kr_ebml_writer_add_uid(KREbmlWriter *w, uint32_t id, uint64_t val)
{
    // Shares the uint member with plain integers; the type makes it eight bytes wide when measured
    // and emitted.
    add_element(w, id, KR_EBML_UID)->priv.uint = val;
}

void kr_ebml_writer_add_string(KREbmlWriter *w, uint32_t id, const char *str)
{
    KREbmlElement *elem = add_element(w, id, KR_EBML_STR);
    // Only the pointer is kept, so the string must stay alive and unchanged until the array is
    // written. The same holds for binary data.
    elem->priv.str = str;
    elem->size = strlen(str);
}

void kr_ebml_writer_add_bin(KREbmlWriter *w, uint32_t id, const uint8_t *data, size_t size)
{
    KREbmlElement *elem = add_element(w, id, KR_EBML_BIN);
    elem->priv.bin = data;
    elem->size = size;
}

void kr_ebml_writer_add_block(KREbmlWriter *w, KRMatroskaMuxContext *mkv)
{
    // Points at the context's current block, which has to be filled in before the array is
    // measured and left alone until it is emitted.
    add_element(w, MATROSKA_ID_BLOCK, KR_EBML_BLOCK)->priv.block = &mkv->cur_block;
}

namespace {

int measure_block(KREbmlElement *elem)
{
    const KRMkvBlock *block = elem->priv.block;
    int size = block->pkt->size;
    if (block->track->reformat) {
        // With a null I/O the callback only computes the size, which must equal what write_block()
        // later makes it write.
        const int ret = block->track->reformat(nullptr, block->pkt, &size);
        if (ret < 0) {
            nx_log(nullptr, NX_LOG_ERROR,
                   "Error when reformatting data of a packet from stream %d.\n",
                   block->pkt->stream_index);
            return ret;
        }
    }
    // The 3 bytes are the 16-bit relative timestamp and the flags. A 100-byte payload with a
    // one-byte track number gives 104.
    elem->size = static_cast<uint64_t>(size) + block->track->track_num_size + 3;
    return 0;
}

// Measures the entry and what belongs to it; returns the number of entries
// consumed or an error.
int64_t measure(KREbmlElement *elements, int64_t avail)
{
    KREbmlElement *elem = &elements[0];
    int64_t consumed = 1;
    switch (elem->type) {
    case KR_EBML_UINT:
        elem->size = uint_size(elem->priv.uint);
        break;
    case KR_EBML_SINT:
        elem->size = sint_size(elem->priv.sint);
        break;
    case KR_EBML_FLOAT:
    case KR_EBML_UID:
        elem->size = 8;
        break;
    // Their size was set when the entry was added.
    case KR_EBML_STR:
    case KR_EBML_BIN:
        break;
    case KR_EBML_BLOCK: {
        const int ret = measure_block(elem);
        if (ret < 0)
            return ret;
        break;
    }
    case KR_EBML_MASTER: {
        int64_t children = elem->priv.master.remaining_elems;
        // A master left open, or one that claims more than there is, takes all entries that
        // remain. The resolved count is stored because emit() walks by it.
        if (children < 0 || children > avail - 1)
            children = avail - 1;
        elem->priv.master.remaining_elems = children;
        uint64_t size = 0;
        for (int64_t i = 1; i <= children;) {
            // A nested master consumes its descendants too, so the index jumps to the next direct
            // child and nothing is counted twice.
            const int64_t n = measure(elements + i, children - i + 1);
            if (n < 0)
                return n;
            const KREbmlElement *child = &elements[i];
            size += child->size + kr_ebml_id_size(child->id) + child->length_size;
            i += n;
        }
        elem->size = size;
        consumed += children;
        break;
    }
    }
    // The I/O calls take int sizes, so a larger element is refused here, before anything is
    // written.
    if (elem->size > INT_MAX)
        return NXERROR(ERANGE);
    elem->length_size = kr_ebml_length_size(elem->size);
    return consumed;
}

void write_block(NXIOContext *pb, const KRMkvBlock *block)
{
    // The track number has the same variable-length form as a size, in the width that
    // measure_block() counted.
    put_num(pb, block->track->track_num, block->track->track_num_size);
    nxio_wb16(pb, static_cast<uint16_t>(block->rel_ts));
    nxio_w8(pb, block->flags);
    if (block->track->reformat) {
        int size = 0;
        block->track->reformat(pb, block->pkt, &size);
    } else {
        nxio_write(pb, block->pkt->data, block->pkt->size);
    }
}

// Writes an entry and its descendants and returns how many entries that was, so a parent can step
// to its next child. The sizes must have been set by measure() first, as they go out ahead of the
// payload.
int64_t emit(const KREbmlElement *elements, NXIOContext *pb)
{
    const KREbmlElement *elem = &elements[0];
    kr_ebml_put_id(pb, elem->id);
    put_num(pb, elem->size, elem->length_size);
    switch (elem->type) {
    case KR_EBML_UINT:
        for (int i = static_cast<int>(elem->size) - 1; i >= 0; i--)
            nxio_w8(pb, static_cast<int>(elem->priv.uint >> i * 8));
        return 1;
    case KR_EBML_SINT:
        for (int i = static_cast<int>(elem->size) - 1; i >= 0; i--)
            nxio_w8(pb, static_cast<int>(static_cast<uint64_t>(elem->priv.sint) >> i * 8));
        return 1;
    case KR_EBML_FLOAT: {
        uint64_t bits;
        memcpy(&bits, &elem->priv.f, 8);
        nxio_wb64(pb, bits);
        return 1;
    }
    case KR_EBML_UID:
        nxio_wb64(pb, elem->priv.uint);
        return 1;
    case KR_EBML_STR:
        nxio_write(pb, reinterpret_cast<const uint8_t *>(elem->priv.str),
                   static_cast<int>(elem->size));
        return 1;
    case KR_EBML_BIN:
        nxio_write(pb, elem->priv.bin, static_cast<int>(elem->size));
        return 1;
    case KR_EBML_BLOCK:
        write_block(pb, elem->priv.block);
        return 1;
    case KR_EBML_MASTER: {
        const int64_t children = elem->priv.master.remaining_elems;
        for (int64_t i = 1; i <= children;)
            i += emit(elements + i, pb);
        return children + 1;
    }
    }
    return 1;
}

} // namespace

int kr_ebml_elem_measure(KREbmlElement *elements, unsigned nb_elements)
{
    // Measures the tree rooted at the first entry, so that entry has to enclose the others.
    const int64_t ret = measure(elements, nb_elements);
    return ret < 0 ? static_cast<int>(ret) : 0;
}

void kr_ebml_elem_emit(const KREbmlElement *elements, NXIOContext *pb)
{
    emit(elements, pb);
}

int kr_ebml_writer_write(KREbmlWriter *w, NXIOContext *pb)
{
    nx_assert0(w->current_master < 0);
    // Measuring comes first, so on an error not a single byte has reached the output.
    const int ret = kr_ebml_elem_measure(w->elements, w->nb_elements);
    if (ret < 0)
        return ret;
    kr_ebml_elem_emit(w->elements, pb);
    return 0;
}

// Level-1 elements.

void kr_mkv_add_seekhead_entry(KRMatroskaMuxContext *mkv, uint32_t elementid, uint64_t filepos)
{
    KRMkvSeekHead *seekhead = &mkv->seekhead;
    nx_assert0(seekhead->num_entries < KR_MKV_SEEKHEAD_MAX_ENTRIES);
    KRMkvSeekHeadEntry *entry = &seekhead->entries[seekhead->num_entries++];
    entry->elementid = elementid;
    // Seek positions count from the start of the Segment's payload, so segment_offset must be set
    // before the first entry. With an offset of 52, an element at 300 is stored as 248.
    entry->segmentpos = filepos - static_cast<uint64_t>(mkv->segment_offset);
}

int kr_mkv_flush_level1(NXIOContext *pb, NXIOContext **dyn_cp, KRMatroskaMuxContext *mkv,
                        uint32_t id, int length_size, int keep_buffer, int add_seekentry)
{
    uint8_t *buf = nullptr;
    int ret = (*dyn_cp)->error;
    if (ret >= 0) {
        const int size = nxio_get_dyn_buf(*dyn_cp, &buf);
        // Taken before the ID is written, since the entry has to point at the ID itself.
        if (add_seekentry)
            kr_mkv_add_seekhead_entry(mkv, id, static_cast<uint64_t>(nxio_tell(pb)));
        kr_ebml_put_id(pb, id);
        put_num(pb, static_cast<uint64_t>(size), length_size);
        nxio_write(pb, buf, size);
        ret = 0;
    }
    // The buffer is emptied for reuse only when asked for and on success; after an error it is
    // freed even if the caller wanted to keep it.
    if (keep_buffer && ret >= 0)
        krio_reset_dyn_buf(*dyn_cp);
    else
        krio_free_dyn_buf(dyn_cp);
    return ret;
}

int kr_mkv_flush_level1_tentative(NXIOContext *pb, KRMkvLevel1Buf *elem,
                                  KRMatroskaMuxContext *mkv, uint32_t id)
{
    // Nothing can be patched later in these cases, so the buffer is written and freed at once.
    if (!(pb->seekable & NXIO_SEEKABLE_NORMAL) || mkv->is_live)
        return kr_mkv_flush_level1(pb, &elem->bc, mkv, id, 0, 0, 1);

    uint8_t *buf = nullptr;
    const int size = nxio_get_dyn_buf(elem->bc, &buf);
    if (elem->bc->error < 0)
        return elem->bc->error;
    // The position and the still open buffer are kept: offsets recorded within the buffer can then
    // be patched and the element written again in the same place. That works only while its size
    // stays the same.
    elem->pos = nxio_tell(pb);
    kr_mkv_add_seekhead_entry(mkv, id, static_cast<uint64_t>(elem->pos));
    kr_ebml_put_id(pb, id);
    put_num(pb, static_cast<uint64_t>(size), 0);
    nxio_write(pb, buf, size);
    return 0;
}

// Fills the space exactly with the CodecPrivate and, if anything is left, a Void, so what follows
// does not move. The length must not exceed the reserved one. 493 reserved bytes take 2 + 2 + 493
// = 497; 13 bytes of data use 16 of them and 481 become a Void. Without data it is all Void.
void kr_mkv_write_codecpriv_in_space(NXIOContext *pb, int reserved, const uint8_t *data, int len)
{
    // The space a CodecPrivate of "reserved" payload bytes takes.
    int remaining = 2 + kr_ebml_length_size(static_cast<uint64_t>(reserved)) + reserved;
    if (len > 0) {
        int length_size = kr_ebml_length_size(static_cast<uint64_t>(len));
        int written = 2 + length_size + len;
        // A Void needs two bytes: absorb a single leftover byte in the size.
        if (remaining - written == 1) {
            length_size++;
            written++;
        }
        kr_ebml_put_id(pb, MATROSKA_ID_CODECPRIVATE);
        put_num(pb, static_cast<uint64_t>(len), length_size);
        nxio_write(pb, data, len);
        remaining -= written;
    }
    if (remaining > 0)
        kr_ebml_put_void(pb, remaining);
}

int kr_mkv_put_xiph_codecpriv(void *logctx, NXIOContext *pb, NXCodecID codec_id,
                              const uint8_t *extradata, int extradata_size)
{
    const uint8_t *header_start[3];
    int header_len[3];
    const int first_header_size = codec_id == NX_CODEC_ID_VORBIS ? 30 : 42;
    const int ret = kr_xiph_split_headers(extradata, extradata_size, first_header_size,
                                          header_start, header_len);
    if (ret < 0) {
        nx_log(logctx, NX_LOG_ERROR, "Extradata corrupt.\n");
        return ret;
    }
    nxio_w8(pb, 2); // number of packets - 1
    // Each length is a run of 255 bytes closed by one smaller byte: 300 is written as 255, 45 and
    // 510 as 255, 255, 0. The third length is left out, as it follows from the total size.
    for (int j = 0; j < 2; j++) {
        krio_fill(pb, 255, header_len[j] / 255);
        nxio_w8(pb, header_len[j] % 255);
    }
    for (int j = 0; j < 3; j++)
        nxio_write(pb, header_start[j], header_len[j]);
    return 0;
}
