// "vp9_superframe": merges each run of invisible VP9 frames with the
// visible frame that follows into one superframe (VP9 Annex B).
#include <cstring>

#include "libnxcodec/bsf.h"
#include "libnxcodec/get_bits.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/nxassert.h"

namespace {

constexpr int kMaxCache = 8;

// The first n_cache slots hold the invisible frames collected so far. The packets themselves are
// created once in init and reused for each superframe.
struct VP9BSFContext {
    int n_cache;
    NXPacket *cache[kMaxCache];
};

// Whether the packet already ends in a superframe index.
bool uses_superframe_syntax(const NXPacket *pkt)
{
    if (pkt->size < 1)
        return false;
    const uint8_t marker = pkt->data[pkt->size - 1];
    // An index marker has 110 in its top three bits, then two bits for the size width and three
    // for the frame count, both stored less one.
    if ((marker & 0xe0) != 0xc0)
        return false;
    const int nbytes = 1 + ((marker >> 3) & 0x3);
    const int n_frames = 1 + (marker & 0x7);
    // Marker 0xc9 means 2-byte sizes and 2 frames, so the index takes 2 + 2 * 2 = 6 bytes. The
    // same marker must also open the index, which rules out most frames that merely end in such a
    // byte.
    const int idx_sz = 2 + n_frames * nbytes;
    return pkt->size >= idx_sz && pkt->data[pkt->size - idx_sz] == marker;
}

// Writes the frames back to back, then the index: marker, one little-endian size per frame, marker
// again. The inputs are left untouched.
int merge_superframe(NXPacket *const *in, int n_in, NXPacket *out)
{
    int max = 0;
    // Summed in 64 bits so that the limit check below sees the true total, not an overflowed int.
    int64_t sum = 0;
    for (int n = 0; n < n_in; n++) {
        if (in[n]->size > max)
            max = in[n]->size;
        sum += in[n]->size;
    }
    // Bytes needed for the largest size: 255 gives 7 / 8 + 1 = 1, 300 gives 8 / 8 + 1 = 2. A
    // maximum of 0 is replaced by 1 because __builtin_clz(0) is undefined.
    const int mag = (31 - __builtin_clz(static_cast<unsigned>(max ? max : 1))) / 8 + 1;
    const int marker = 0xc0 + ((mag - 1) << 3) + (n_in - 1);
    // Frames of 300 and 50 bytes need 2-byte sizes: 350 + 2 * 2 + 2 = 356 bytes, with marker 0xc9.
    const int64_t total = sum + static_cast<int64_t>(n_in) * mag + 2;
    if (total > NX_PACKET_MAX_PAYLOAD)
        return NXERROR_INVALIDDATA;

    int ret = nx_packet_new_payload(out, static_cast<int>(total));
    if (ret < 0)
        return ret;
    uint8_t *ptr = out->data;
    for (int n = 0; n < n_in; n++) {
        memcpy(ptr, in[n]->data, static_cast<size_t>(in[n]->size));
        ptr += in[n]->size;
    }
    *ptr++ = static_cast<uint8_t>(marker);
    for (int n = 0; n < n_in; n++) {
        unsigned sz = static_cast<unsigned>(in[n]->size);
        for (int b = 0; b < mag; b++) {
            *ptr++ = static_cast<uint8_t>(sz);
            sz >>= 8;
        }
    }
    *ptr++ = static_cast<uint8_t>(marker);
    nx_assert0(ptr == &out->data[out->size]);
    return 0;
}

// Returns 0 with a packet to output, NXERROR(EAGAIN) when the frame was put in the cache, or an
// error.
int filter_packet(NXBSFContext *ctx, NXPacket *pkt)
{
    auto *s = static_cast<VP9BSFContext *>(ctx->priv_data);

    if (pkt->size == 0) {
        // Side data only: nothing to merge it with.
        return s->n_cache ? NXERROR_INVALIDDATA : 0;
    }

    const bool superframe = uses_superframe_syntax(pkt);

    KRBitReader gb;
    // The limit is 2^28 - 1 bytes, the largest size whose length in bits still fits an int.
    if (pkt->size > 268435455)
        return NXERROR_INVALIDDATA;
    int ret = kr_br_init8(&gb, pkt->data, pkt->size);
    if (ret < 0)
        return ret;
    kr_br_skip(&gb, 2); // frame marker
    // Only the value 3 matters, with both bits set; that profile has one more bit before the next
    // flag.
    const unsigned profile = kr_br_read1(&gb) | (kr_br_read1(&gb) << 1);
    if (profile == 3)
        kr_br_skip(&gb, 1);
    bool invisible = false;
    // A frame that shows an existing one has no visibility flag to read and counts as visible.
    if (!kr_br_read1(&gb)) { // not show_existing_frame
        kr_br_skip(&gb, 1);  // frame type
        invisible = !kr_br_read1(&gb);
    }

    if (superframe && s->n_cache > 0) {
        nx_log(ctx, NX_LOG_ERROR,
               "Mixing of superframe syntax and naked VP9 frames not supported\n");
        return NXERROR(ENOSYS);
    }
    if ((!invisible || superframe) && !s->n_cache)
        return 0; // passthrough
    // Keeps n_cache at 7 or below before the store, so the index stays inside the array.
    if (s->n_cache + 1 >= kMaxCache) {
        nx_log(ctx, NX_LOG_ERROR, "Too many invisible frames\n");
        return NXERROR_INVALIDDATA;
    }

    // The visible frame goes into the cache too, which makes it the last input of the merge and
    // frees pkt to receive the output.
    nx_packet_move(s->cache[s->n_cache++], pkt);
    if (invisible)
        return NXERROR(EAGAIN);

    ret = merge_superframe(s->cache, s->n_cache, pkt);
    if (ret < 0)
        return ret;
    // The superframe takes its properties from the visible frame, so this must come before the
    // cache is cleared.
    ret = nx_packet_copy_props(pkt, s->cache[s->n_cache - 1]);
    if (ret < 0)
        return ret;
    for (int n = 0; n < s->n_cache; n++)
        nx_packet_clear(s->cache[n]);
    s->n_cache = 0;
    return 0;
}

int vp9_superframe_filter(NXBSFContext *ctx, NXPacket *pkt)
{
    int ret = kr_bsf_get_packet_ref(ctx, pkt);
    if (ret < 0)
        return ret;
    ret = filter_packet(ctx, pkt);
    // On EAGAIN the frame has already moved into the cache, so pkt needs no clearing.
    if (ret < 0 && ret != NXERROR(EAGAIN))
        nx_packet_clear(pkt);
    return ret;
}

int vp9_superframe_init(NXBSFContext *ctx)
{
    auto *s = static_cast<VP9BSFContext *>(ctx->priv_data);
    for (int n = 0; n < kMaxCache; n++) {
        s->cache[n] = nx_packet_create();
        if (!s->cache[n])
            return NXERROR(ENOMEM);
    }
    return 0;
}

// Drops frames still waiting for a visible one, but keeps the slots allocated for further use.
void vp9_superframe_flush(NXBSFContext *ctx)
{
    auto *s = static_cast<VP9BSFContext *>(ctx->priv_data);
    for (int n = 0; n < s->n_cache; n++)
        nx_packet_clear(s->cache[n]);
    s->n_cache = 0;
}

void vp9_superframe_close(NXBSFContext *ctx)
{
    auto *s = static_cast<VP9BSFContext *>(ctx->priv_data);
    // Goes over all slots, not just the filled ones, since init created a packet for each.
    for (int n = 0; n < kMaxCache; n++)
        nx_packet_destroy(&s->cache[n]);
    s->n_cache = 0;
}

constexpr NXCodecID codec_ids[] = {NX_CODEC_ID_VP9, NX_CODEC_ID_NONE};

} // namespace

extern const NXBitStreamFilter kr_vp9_superframe_bsf = {
    .name = "vp9_superframe",
    .codec_ids = codec_ids,
    .priv_class = nullptr,
    .priv_data_size = sizeof(VP9BSFContext),
    .init = vp9_superframe_init,
    .filter = vp9_superframe_filter,
    .close = vp9_superframe_close,
    .flush = vp9_superframe_flush,
};
