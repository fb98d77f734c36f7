// Packets, packet side data, standalone side-data arrays, packet lists and
// the packet FIFO.
#include "libnxcodec/packet.h"

#include <climits>
#include <cstring>
#include <initializer_list>

#include "libnxutil/container_fifo.h"
#include "libnxutil/error.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"

namespace {

// Manages who owns packet payloads and the data attached to them. A packet refers to a
// reference-counted buffer through buf and to its bytes through data, while its side data is an
// array of separately allocated blocks that belong to that packet alone. Moving or referencing
// overwrites the destination without releasing its old payload or side data, so it must be blank
// beforehand. Payload buffers allocated here carry kPad zeroed bytes after the payload, and
// resizing writes them again. The packet list and the FIFO pass packets along with the same move
// and reference functions.
constexpr int kPad = NX_INPUT_BUFFER_PADDING_SIZE;

// A buffer of size + padding bytes whose padding is zeroed.
int alloc_payload(NXBufferRef **buf, int size)
{
    if (size < 0 || size > NX_PACKET_MAX_PAYLOAD)
        return NXERROR(EINVAL);
    // Callers pass a null *buf, so this allocates afresh; the cast keeps the sum out of int
    // arithmetic.
    const int ret = nx_buffer_realloc(buf, static_cast<size_t>(size) + kPad);
    if (ret < 0)
        return ret;
    memset((*buf)->data + size, 0, kPad);
    return 0;
}

// Indexed directly by NXPacketSideDataType, so the order must follow the enum. An enum value added
// without a string would leave a null entry at the end.
constexpr const char *side_data_names[NX_PKT_DATA_NB] = {
    "Palette",
    "New Extradata",
    "Param Change",
    "H263 MB Info",
    "Replay Gain",
    "Display Matrix",
    "Stereo 3D",
    "Audio Service Type",
    "Quality stats",
    "Fallback track",
    "CPB properties",
    "Skip Samples",
    "JP Dual Mono",
    "Strings Metadata",
    "Subtitle Position",
    "Matroska BlockAdditional",
    "WebVTT ID",
    "WebVTT Settings",
    "Metadata Update",
    "MPEGTS Stream ID",
    "Mastering display metadata",
    "Spherical Mapping",
    "Content light level metadata",
    "A53 Closed Captions",
    "Encryption initialization data",
    "Encryption info",
    "Active Format Description data",
    "Producer Reference Time",
    "ICC Profile",
    "DOVI configuration record",
    "SMPTE ST 12-1:2014 timecode",
    "HDR10+ Dynamic Metadata (SMPTE 2094-40)",
    "IAMF Mix Gain Parameter Data",
    "IAMF Demixing Info Parameter Data",
    "IAMF Recon Gain Info Parameter Data",
    "Ambient viewing environment",
    "Frame Cropping",
    "LCEVC NAL data",
    "3D Reference Displays Info",
    "RTCP Sender Report",
    "EXIF metadata",
};

} // namespace

// Drops pointers without freeing them and leaves data and size untouched, so callers release old
// contents first and set those two fields themselves.
void nx_packet_init_defaults(NXPacket *pkt)
{
    pkt->buf = nullptr;
    pkt->pts = NX_NOPTS_VALUE;
    pkt->dts = NX_NOPTS_VALUE;
    pkt->stream_index = 0;
    pkt->flags = 0;
    pkt->side_data = nullptr;
    pkt->side_data_elems = 0;
    pkt->duration = 0;
    pkt->pos = -1;
    pkt->opaque = nullptr;
    pkt->opaque_ref = nullptr;
    pkt->time_base = NXRational{0, 1};
}

// The zeroed allocation supplies the null data and zero size that nx_packet_init_defaults does not
// write.
NXPacket *nx_packet_create(void)
{
    auto *pkt = static_cast<NXPacket *>(nx_mallocz(sizeof(NXPacket)));
    if (pkt)
        nx_packet_init_defaults(pkt);
    return pkt;
}

void nx_packet_destroy(NXPacket **pkt)
{
    if (!pkt || !*pkt)
        return;
    nx_packet_clear(*pkt);
    nx_freep(pkt);
}

// Releases must precede the reset, which nulls the pointers they need. Bytes in data without a buf
// are not owned by the packet and are only forgotten, not freed.
int nx_packet_clear(NXPacket *pkt)
{
    // A packet is cleared several times on its way (most often empty, or
    // with neither side data nor a record): no calls for what it lacks.
    if (pkt->side_data || pkt->side_data_elems)
        nx_packet_free_side_data(pkt);
    if (pkt->opaque_ref)
        nx_buffer_unref(&pkt->opaque_ref);
    if (pkt->buf)
        nx_buffer_unref(&pkt->buf);
    nx_packet_init_defaults(pkt);
    pkt->data = nullptr;
    pkt->size = 0;
    return 0;
}

// On failure pkt is unchanged. On success its former contents are overwritten without being
// released, and the new payload bytes are not initialised.
int nx_packet_new_payload(NXPacket *pkt, int size)
{
    NXBufferRef *buf = nullptr;
    const int ret = alloc_payload(&buf, size);
    if (ret < 0)
        return ret;
    nx_packet_init_defaults(pkt);
    pkt->buf = buf;
    pkt->data = buf->data;
    pkt->size = size;
    return 0;
}

// Sizes that are negative or not smaller than the current one are ignored. The allocation stays as
// it is: going from 100 to 40 only moves the end and zeroes kPad bytes from offset 40, which still
// lie within the old payload and its padding.
void nx_packet_shrink(NXPacket *pkt, int size)
{
    if (size < 0 || size >= pkt->size)
        return;
    pkt->size = size;
    memset(pkt->data + size, 0, kPad);
}

// Extends the payload by grow_by bytes, keeping the existing ones. The added bytes are left for
// the caller to fill; only the padding after them is zeroed. On failure size and data keep their
// old values.
int nx_packet_grow(NXPacket *pkt, int grow_by)
{
    nx_assert0(static_cast<unsigned>(pkt->size) <= INT_MAX - kPad);
    // Guarantees that new_size, padding included, fits in an int.
    if (grow_by < 0 || grow_by > INT_MAX - (pkt->size + kPad))
        return NXERROR(ENOMEM);
    const int new_size = pkt->size + grow_by + kPad;

    if (pkt->buf) {
        size_t data_offset;
        uint8_t *old_data = pkt->data;
        if (!pkt->data) {
            data_offset = 0;
            pkt->data = pkt->buf->data;
        } else {
            // The payload may start partway into its buffer. The offset is remembered because
            // reallocation can move the buffer, and it counts towards the space needed.
            data_offset = pkt->data - pkt->buf->data;
            if (data_offset > static_cast<size_t>(INT_MAX - new_size))
                return NXERROR(ENOMEM);
        }
        // A shared buffer is reallocated even when it has room, since writing in place would alter
        // the bytes seen by its other holders.
        if (new_size + data_offset > pkt->buf->size || !nx_buffer_is_writable(pkt->buf)) {
            // A sixteenth of headroom keeps repeated small growth cheap.
            size_t target = new_size + data_offset;
            // With new_size 1600 and offset 0 the target becomes 1700. Near INT_MAX the headroom
            // is skipped and the exact size is requested.
            if (static_cast<size_t>(new_size) < INT_MAX - data_offset - new_size / 16)
                target += new_size / 16;
            const int ret = nx_buffer_realloc(&pkt->buf, target);
            if (ret < 0) {
                // Undoes the assignment made above when data was null.
                pkt->data = old_data;
                return ret;
            }
            pkt->data = pkt->buf->data + data_offset;
        }
    } else {
        // Without a buf the bytes belong to someone else, so they are copied into a new buffer and
        // the old memory is left alone.
        NXBufferRef *buf = nx_buffer_alloc(new_size);
        if (!buf)
            return NXERROR(ENOMEM);
        if (pkt->size > 0)
            memcpy(buf->data, pkt->data, pkt->size);
        pkt->buf = buf;
        pkt->data = buf->data;
    }
    pkt->size += grow_by;
    memset(pkt->data + pkt->size, 0, kPad);
    return 0;
}

// Wraps existing memory instead of copying it. The block must hold size + kPad bytes and suit
// nx_buffer_default_free, because the last reference frees it that way. Timestamps, side data and
// other properties of pkt are not reset.
int nx_packet_from_data(NXPacket *pkt, uint8_t *data, int size)
{
    if (size < 0 || size > NX_PACKET_MAX_PAYLOAD)
        return NXERROR(EINVAL);
    pkt->buf = nx_buffer_create(data, static_cast<size_t>(size) + kPad, nx_buffer_default_free,
                                nullptr, 0);
    if (!pkt->buf)
        return NXERROR(ENOMEM);
    pkt->data = data;
    pkt->size = size;
    return 0;
}

// Copies all but the payload: buf, data and size of dst are untouched. Side data already in dst is
// forgotten rather than freed, whereas opaque_ref is replaced and so must be null or a valid
// reference on entry.
int nx_packet_copy_props(NXPacket *dst, const NXPacket *src)
{
    dst->pts = src->pts;
    dst->dts = src->dts;
    dst->pos = src->pos;
    dst->duration = src->duration;
    dst->flags = src->flags;
    dst->stream_index = src->stream_index;
    dst->opaque = src->opaque;
    dst->time_base = src->time_base;
    dst->side_data = nullptr;
    dst->side_data_elems = 0;

    int ret = nx_buffer_replace(&dst->opaque_ref, src->opaque_ref);
    if (ret < 0)
        return ret;
    // Each block is duplicated, so the two packets can change or free their side data
    // independently.
    for (int i = 0; i < src->side_data_elems; i++) {
        const NXPacketSideData &sd = src->side_data[i];
        uint8_t *data = nx_packet_side_data_new(dst, sd.type, sd.size);
        if (!data) {
            nx_buffer_unref(&dst->opaque_ref);
            nx_packet_free_side_data(dst);
            return NXERROR(ENOMEM);
        }
        if (sd.size)
            memcpy(data, sd.data, sd.size);
    }
    return 0;
}

// Shares the payload when src is reference-counted and copies it otherwise, so dst always ends up
// with its own reference. On failure dst is left cleared.
int nx_packet_ref(NXPacket *dst, const NXPacket *src)
{
    // Nulled before anything can fail, so that the clear on the error path does not release a
    // stale reference.
    dst->buf = nullptr;
    int ret = nx_packet_copy_props(dst, src);
    if (ret < 0)
        goto fail;
    if (!src->buf) {
        ret = alloc_payload(&dst->buf, src->size);
        if (ret < 0)
            goto fail;
        if (src->size)
            memcpy(dst->buf->data, src->data, src->size);
        dst->data = dst->buf->data;
    } else {
        dst->buf = nx_buffer_ref(src->buf);
        if (!dst->buf) {
            ret = NXERROR(ENOMEM);
            goto fail;
        }
        // Taken from src rather than from the buffer's start, which preserves any offset into the
        // buffer.
        dst->data = src->data;
    }
    dst->size = src->size;
    return 0;
fail:
    nx_packet_clear(dst);
    return ret;
}

NXPacket *nx_packet_clone(const NXPacket *src)
{
    NXPacket *pkt = nx_packet_create();
    if (!pkt)
        return nullptr;
    // Destroying through &pkt also nulls it, so a failed reference makes the function return null.
    if (nx_packet_ref(pkt, src) < 0)
        nx_packet_destroy(&pkt);
    return pkt;
}

// Transfers every reference without touching counts. What dst held is overwritten, not released,
// and src ends up blank and reusable.
void nx_packet_move(NXPacket *dst, NXPacket *src)
{
    *dst = *src;
    nx_packet_init_defaults(src);
    src->data = nullptr;
    src->size = 0;
}

// Afterwards the packet no longer depends on memory it did not own. The former bytes are not freed
// and remain their owner's concern; on failure pkt is unchanged.
int nx_packet_make_refcounted(NXPacket *pkt)
{
    if (pkt->buf)
        return 0;
    NXBufferRef *buf = nullptr;
    const int ret = alloc_payload(&buf, pkt->size);
    if (ret < 0)
        return ret;
    if (pkt->size)
        memcpy(buf->data, pkt->data, pkt->size);
    pkt->buf = buf;
    pkt->data = buf->data;
    return 0;
}

// A packet without a buf is copied too, as nothing shows that it may write to those bytes.
int nx_packet_make_writable(NXPacket *pkt)
{
    if (pkt->buf && nx_buffer_is_writable(pkt->buf))
        return 0;
    NXBufferRef *buf = nullptr;
    const int ret = alloc_payload(&buf, pkt->size);
    if (ret < 0)
        return ret;
    if (pkt->size)
        memcpy(buf->data, pkt->data, pkt->size);
    // Dropped only after the copy, because data may point into this very buffer.
    nx_buffer_unref(&pkt->buf);
    pkt->buf = buf;
    pkt->data = buf->data;
    return 0;
}

// NX_NOPTS_VALUE is a marker, not a time, and scaling would turn it into a plausible timestamp.
// Durations of zero or less stay as they are. For example, pts 90000 in 1/90000 becomes 1000 in
// 1/1000.
void nx_packet_rescale_ts(NXPacket *pkt, NXRational src_tb, NXRational dst_tb)
{
    if (pkt->pts != NX_NOPTS_VALUE)
        pkt->pts = nx_rescale_q(pkt->pts, src_tb, dst_tb);
    if (pkt->dts != NX_NOPTS_VALUE)
        pkt->dts = nx_rescale_q(pkt->dts, src_tb, dst_tb);
    if (pkt->duration > 0)
        pkt->duration = nx_rescale_q(pkt->duration, src_tb, dst_tb);
}

// Packet side data.

int nx_packet_side_data_attach(NXPacket *pkt, NXPacketSideDataType type, uint8_t *data,
                               size_t size)
{
    // Takes ownership of data on success only; after an error the caller must still free it. A
    // type already present has its block freed and replaced, so pointers obtained earlier for it
    // become invalid. The block needs kPad bytes beyond size, since shrinking writes padding
    // there.
    const int elems = pkt->side_data_elems;
    for (int i = 0; i < elems; i++) {
        NXPacketSideData &sd = pkt->side_data[i];
        if (sd.type == type) {
            nx_free(sd.data);
            sd.data = data;
            sd.size = size;
            return 0;
        }
    }
    // With one entry per type the array can never need more than NX_PKT_DATA_NB slots.
    if (static_cast<unsigned>(elems) + 1 > NX_PKT_DATA_NB)
        return NXERROR(ERANGE);
    auto *tmp = static_cast<NXPacketSideData *>(
        nx_realloc_array(pkt->side_data, elems + 1, sizeof(NXPacketSideData)));
    if (!tmp)
        return NXERROR(ENOMEM);
    // Stored at once because reallocation may have moved the array and invalidated the old
    // pointer.
    pkt->side_data = tmp;
    pkt->side_data[elems] = NXPacketSideData{data, size, type};
    pkt->side_data_elems++;
    return 0;
}

// Returns a zeroed block that already belongs to the packet, for the caller to fill but not free.
// It replaces any block of the same type.
uint8_t *nx_packet_side_data_new(NXPacket *pkt, NXPacketSideDataType type, size_t size)
{
    if (size > SIZE_MAX - kPad)
        return nullptr;
    auto *data = static_cast<uint8_t *>(nx_mallocz(size + kPad));
    if (!data)
        return nullptr;
    if (nx_packet_side_data_attach(pkt, type, data, size) < 0) {
        nx_free(data);
        return nullptr;
    }
    return data;
}

// The returned pointer stays owned by the packet. When the type is absent, a non-null size
// receives 0.
uint8_t *nx_packet_side_data_get(const NXPacket *pkt, NXPacketSideDataType type, size_t *size)
{
    for (int i = 0; i < pkt->side_data_elems; i++) {
        if (pkt->side_data[i].type == type) {
            if (size)
                *size = pkt->side_data[i].size;
            return pkt->side_data[i].data;
        }
    }
    if (size)
        *size = 0;
    return nullptr;
}

// Lowers the recorded size without reallocating. Asking for more than the present size is an
// error, as is a type the packet does not have.
int nx_packet_side_data_shrink(NXPacket *pkt, NXPacketSideDataType type, size_t size)
{
    for (int i = 0; i < pkt->side_data_elems; i++) {
        NXPacketSideData &sd = pkt->side_data[i];
        if (sd.type != type)
            continue;
        if (size > sd.size)
            return NXERROR(ENOMEM);
        sd.size = size;
        // Keep the zero padding right after the payload.
        memset(sd.data + size, 0, kPad);
        return 0;
    }
    return NXERROR(ENOENT);
}

void nx_packet_free_side_data(NXPacket *pkt)
{
    for (int i = 0; i < pkt->side_data_elems; i++)
        nx_free(pkt->side_data[i].data);
    nx_freep(&pkt->side_data);
    pkt->side_data_elems = 0;
}

const char *nx_packet_side_data_name(NXPacketSideDataType type)
{
    // The unsigned cast turns a negative type into a large value, so one comparison rejects both
    // ends of the range.
    if (static_cast<unsigned>(type) < NX_PKT_DATA_NB)
        return side_data_names[type];
    return nullptr;
}

// Serialises entries as key, zero, value, zero. The first pass measures and the second copies, so
// dict must not change in between. A pair "a" and "1" takes 4 bytes: 'a', 0, '1', 0. On failure
// the result is null and size stays 0.
uint8_t *nx_packet_pack_dictionary(const NXDictionary *dict, size_t *size)
{
    *size = 0;
    if (!dict)
        return nullptr;
    size_t total = 0;
    const NXDictionaryEntry *t = nullptr;
    while ((t = nx_dict_iterate(dict, t))) {
        for (const char *s : {t->key, t->value}) {
            const size_t len = strlen(s) + 1;
            if (total > SIZE_MAX - len)
                return nullptr;
            total += len;
        }
    }
    auto *data = static_cast<uint8_t *>(nx_malloc(total));
    if (!data)
        return nullptr;
    uint8_t *p = data;
    t = nullptr;
    while ((t = nx_dict_iterate(dict, t))) {
        for (const char *s : {t->key, t->value}) {
            const size_t len = strlen(s) + 1;
            memcpy(p, s, len);
            p += len;
        }
    }
    *size = total;
    return data;
}

// Reads the layout written by nx_packet_pack_dictionary. Missing or empty input succeeds without
// adding anything. Pairs stored before an error remain in dict, so the caller still has to free
// it.
int nx_packet_unpack_dictionary(const uint8_t *data, size_t size, NXDictionary **dict)
{
    if (!dict || !data || !size)
        return 0;
    const uint8_t *end = data + size;
    // A final zero byte keeps each strlen below inside the data.
    if (end[-1])
        return NXERROR_INVALIDDATA;
    while (data < end) {
        const uint8_t *key = data;
        const uint8_t *val = key + strlen(reinterpret_cast<const char *>(key)) + 1;
        // Rejects an empty key and a key with no value: for the two bytes 'a', 0, val equals end.
        if (val >= end || !*key)
            return NXERROR_INVALIDDATA;
        const int ret = nx_dict_set(dict, reinterpret_cast<const char *>(key),
                                    reinterpret_cast<const char *>(val), 0);
        if (ret < 0)
            return ret;
        data = val + strlen(reinterpret_cast<const char *>(val)) + 1;
    }
    return 0;
}

int kr_side_data_set_prft(NXPacket *pkt, int64_t timestamp)
{
    size_t size = 0;
    // An existing entry is overwritten in place; a new one is added only if there is none. An
    // entry too small for the structure gives the same error as a failed allocation.
    uint8_t *data = nx_packet_side_data_get(pkt, NX_PKT_DATA_PRFT, &size);
    if (!data) {
        size = sizeof(NXProducerReferenceTime);
        data = nx_packet_side_data_new(pkt, NX_PKT_DATA_PRFT, size);
    }
    if (!data || size < sizeof(NXProducerReferenceTime))
        return NXERROR(ENOMEM);
    NXProducerReferenceTime prft{timestamp, 0};
    memcpy(data, &prft, sizeof(prft));
    return 0;
}

// Standalone side-data arrays.

const NXPacketSideData *nx_side_data_array_get(const NXPacketSideData *sd, int nb_sd,
                                               NXPacketSideDataType type)
{
    // The result points into the array itself, so adding or removing entries can invalidate it.
    for (int i = 0; i < nb_sd; i++)
        if (sd[i].type == type)
            return &sd[i];
    return nullptr;
}

NXPacketSideData *nx_side_data_array_add(NXPacketSideData **psd, int *pnb_sd,
                                         NXPacketSideDataType type, void *data, size_t size)
{
    // Ownership of data passes to the array on success; on a null return the caller keeps it.
    // Growth may move the array, so psd is updated and older entry pointers must not be used.
    NXPacketSideData *sd = *psd;
    const int nb_sd = *pnb_sd;
    for (int i = 0; i < nb_sd; i++) {
        if (sd[i].type == type) {
            nx_free(sd[i].data);
            sd[i].data = static_cast<uint8_t *>(data);
            sd[i].size = size;
            return &sd[i];
        }
    }
    if (nb_sd == INT_MAX)
        return nullptr;
    sd = static_cast<NXPacketSideData *>(
        nx_realloc_array(sd, nb_sd + 1, sizeof(NXPacketSideData)));
    if (!sd)
        return nullptr;
    *psd = sd;
    sd[nb_sd] = NXPacketSideData{static_cast<uint8_t *>(data), size, type};
    *pnb_sd = nb_sd + 1;
    return &sd[nb_sd];
}

NXPacketSideData *nx_side_data_array_new(NXPacketSideData **psd, int *pnb_sd,
                                         NXPacketSideDataType type, size_t size)
{
    if (size > SIZE_MAX - kPad)
        return nullptr;
    auto *data = static_cast<uint8_t *>(nx_malloc(size + kPad));
    if (!data)
        return nullptr;
    // Only the padding is zeroed here, unlike in nx_packet_side_data_new; the payload bytes are
    // the caller's to fill.
    memset(data + size, 0, kPad);
    NXPacketSideData *sd = nx_side_data_array_add(psd, pnb_sd, type, data, size);
    if (!sd)
        nx_free(data);
    return sd;
}

void nx_side_data_array_remove(NXPacketSideData *sd, int *pnb_sd, NXPacketSideDataType type)
{
    const int nb_sd = *pnb_sd;
    // The last entry fills the gap, so order is not kept: removing A from A, B, C leaves C, B. The
    // array keeps its allocation even when the count reaches 0.
    for (int i = nb_sd - 1; i >= 0; i--) {
        if (sd[i].type != type)
            continue;
        nx_free(sd[i].data);
        sd[i] = sd[nb_sd - 1];
        *pnb_sd = nb_sd - 1;
        return;
    }
}

void nx_side_data_array_free(NXPacketSideData **psd, int *pnb_sd)
{
    NXPacketSideData *sd = *psd;
    for (int i = 0; i < *pnb_sd; i++)
        nx_free(sd[i].data);
    nx_freep(psd);
    *pnb_sd = 0;
}

int kr_side_data_array_copy(NXPacketSideData **dst, int *nb_dst, const NXPacketSideData *src,
                            int nb_src)
{
    // Frees the old destination first, so src must not be the same array. This also sets the count
    // to 0, ready for the loop.
    nx_side_data_array_free(dst, nb_dst);
    if (!src || nb_src <= 0)
        return 0;
    *dst = static_cast<NXPacketSideData *>(nx_malloc_array(nb_src, sizeof(NXPacketSideData)));
    if (!*dst)
        return NXERROR(ENOMEM);
    // The count rises only after an entry is complete. If a later duplicate fails, the destination
    // holds a valid shorter array that nx_side_data_array_free can release.
    for (int i = 0; i < nb_src; i++) {
        NXPacketSideData &d = (*dst)[i];
        d.data = static_cast<uint8_t *>(nx_memdup(src[i].data, src[i].size));
        // A null result is acceptable for an empty block and means failure only when there were
        // bytes to copy.
        if (!d.data && src[i].size)
            return NXERROR(ENOMEM);
        d.size = src[i].size;
        d.type = src[i].type;
        (*nb_dst)++;
    }
    return 0;
}

// Packet lists.

KRPacketListEntry *kr_packet_list_new_entry(KRPacketList *list)
{
    // Prefers the one cached node over an allocation. Only next is set here, so the caller must
    // fill pkt before anything reads it.
    KRPacketListEntry *node = list->spare;
    if (node)
        list->spare = nullptr;
    else
        node = static_cast<KRPacketListEntry *>(nx_malloc_record(sizeof(KRPacketListEntry)));
    if (node)
        node->next = nullptr;
    return node;
}

int kr_packet_list_put(KRPacketList *list, NXPacket *pkt,
                       int (*copy)(NXPacket *dst, const NXPacket *src), int flags)
{
    // With a copy callback pkt keeps its contents; without one it is made reference-counted and
    // moved into the node, leaving it blank. On failure the list's queued packets are unchanged.
    KRPacketListEntry *node = kr_packet_list_new_entry(list);
    if (!node)
        return NXERROR(ENOMEM);
    if (copy) {
        // A callback such as nx_packet_ref reads opaque_ref in its destination, so the node's
        // packet needs defined fields first.
        nx_packet_init_defaults(&node->pkt);
        node->pkt.data = nullptr;
        node->pkt.size = 0;
        const int ret = copy(&node->pkt, pkt);
        if (ret < 0) {
            nx_free(node);
            return ret;
        }
    } else {
        const int ret = nx_packet_make_refcounted(pkt);
        if (ret < 0) {
            nx_free(node);
            return ret;
        }
        nx_packet_move(&node->pkt, pkt);
    }
    node->next = nullptr;
    // Prepending to an empty list takes the other branch, which also sets tail. A tail is read
    // only while head is non-null.
    if (list->head && (flags & KR_PACKET_LIST_FLAG_PREPEND)) {
        node->next = list->head;
        list->head = node;
    } else {
        if (list->head)
            list->tail->next = node;
        else
            list->head = node;
        list->tail = node;
    }
    return 0;
}

// Hands the oldest reference to the caller by moving it. Whatever pkt held is overwritten, so it
// should be blank; an empty list gives EAGAIN and leaves pkt alone.
int kr_packet_list_get(KRPacketList *list, NXPacket *pkt)
{
    KRPacketListEntry *node = list->head;
    if (!node)
        return NXERROR(EAGAIN);
    nx_packet_move(pkt, &node->pkt);
    list->head = node->next;
    if (!list->head)
        list->tail = nullptr;
    // At most one node is cached, which lets alternating put and get calls run without allocating.
    // Its packet was emptied by the move, so it holds no references.
    if (list->spare)
        nx_free(node);
    else
        list->spare = node;
    return 0;
}

// Clears packets still queued before freeing their nodes; the spare needs no clearing. The list
// itself is not freed and can be used again.
void kr_packet_list_free(KRPacketList *list)
{
    KRPacketListEntry *node = list->head;
    while (node) {
        KRPacketListEntry *next = node->next;
        nx_packet_clear(&node->pkt);
        nx_free(node);
        node = next;
    }
    list->head = list->tail = nullptr;
    nx_freep(&list->spare);
}

// Packet FIFO.

namespace {

void *fifo_alloc_packet(void *)
{
    return nx_packet_create();
}

void fifo_reset_packet(void *, void *obj)
{
    nx_packet_clear(static_cast<NXPacket *>(obj));
}

void fifo_free_packet(void *, void *obj)
{
    auto *pkt = static_cast<NXPacket *>(obj);
    // Destroying nulls only this local pointer; the FIFO's own copy of the address does not
    // change.
    nx_packet_destroy(&pkt);
}

// With the REF flag src stays intact and the operation can fail; otherwise src is emptied into
// dst, which must be blank, and 0 is returned.
int fifo_transfer_packet(void *, void *dst, void *src, unsigned flags)
{
    if (flags & NX_CONTAINER_FIFO_FLAG_REF)
        return nx_packet_ref(static_cast<NXPacket *>(dst), static_cast<NXPacket *>(src));
    nx_packet_move(static_cast<NXPacket *>(dst), static_cast<NXPacket *>(src));
    return 0;
}

} // namespace

// The flags argument is unnamed and ignored. The callbacks need no shared state, hence the null
// first argument.
NXContainerFifo *nx_packet_fifo_alloc(unsigned)
{
    return nx_container_fifo_alloc(nullptr, fifo_alloc_packet, fifo_reset_packet,
                                   fifo_free_packet, fifo_transfer_packet, 0);
}
