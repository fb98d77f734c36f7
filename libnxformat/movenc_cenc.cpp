// MP4 muxer: common encryption of samples with AES-128 in counter mode,
// the per-sample auxiliary information (IV and clear/protected subsample
// ranges) and the boxes that carry it: "senc", "saio", "saiz" and the
// protection scheme box "sinf" of encrypted sample entries.
#include <climits>
#include <cstring>

#include "libnxformat/movenc.h"
#include "libnxformat/movenc_boxes.h"
#include "libnxformat/nal.h"
#include "libnxutil/aes_ctr.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

// Encrypts samples while writing them out and gathers, in one growing buffer, what a reader needs
// to decrypt them. Each of the sample writers runs start_sample, then add_subsample and
// encrypt_write for its ranges, then end_sample; the order matters because start_sample stores the
// IV and reserves the range count that end_sample fills in. The records pile up in
// KRMovCencContext until kr_cenc_write_aux_info_boxes writes them and kr_cenc_flush empties them,
// while the counter state runs on from sample to sample.
constexpr int kIvSize = 8;
constexpr int kKeyIdSize = 16;
// Largest auxiliary-information size that "saiz" can hold per sample.
constexpr size_t kMaxAuxInfoSize = 255;

// Makes room for `extra` more bytes of auxiliary information.
int grow_aux_info(KRMovCencContext *ctx, size_t extra)
{
    const size_t need = ctx->auxiliary_info_size + extra;
    if (need <= ctx->auxiliary_info_alloc_size)
        return 0;
    // Doubling keeps the number of reallocations low, and the exact need wins when it is larger.
    // From nothing, a need of 10 allocates 10; a need of 16 after that allocates 20.
    size_t alloc = ctx->auxiliary_info_alloc_size * 2;
    if (alloc < need)
        alloc = need;
    // The result goes through a second pointer so that a failed reallocation leaves the old buffer
    // owned by ctx, where kr_cenc_free can release it.
    auto *grown = static_cast<uint8_t *>(nx_realloc(ctx->auxiliary_info, alloc));
    if (!grown)
        return NXERROR(ENOMEM);
    ctx->auxiliary_info = grown;
    ctx->auxiliary_info_alloc_size = alloc;
    return 0;
}

// Encrypts through a stack buffer because the caller's bytes are const. A range of 10000 bytes
// goes out as 4096, 4096 and 1808; a size of zero or less writes nothing.
void encrypt_write(KRMovCencContext *ctx, NXIOContext *pb, const uint8_t *buf, int size)
{
    uint8_t work[4096];
    while (size > 0) {
        const int n = size < static_cast<int>(sizeof(work)) ? size : static_cast<int>(sizeof(work));
        nx_aes_ctr_crypt(ctx->aes_ctr, work, buf, n);
        nxio_write(pb, work, n);
        buf += n;
        size -= n;
    }
}

int start_sample(KRMovCencContext *ctx)
{
    int ret = grow_aux_info(ctx, kIvSize + (ctx->use_subsamples ? 2 : 0));
    if (ret < 0)
        return ret;
    // The IV has to be copied before any byte of the sample is encrypted, since end_sample moves
    // it on for the next one.
    memcpy(ctx->auxiliary_info + ctx->auxiliary_info_size, nx_aes_ctr_get_iv(ctx->aes_ctr),
           kIvSize);
    ctx->auxiliary_info_size += kIvSize;
    if (ctx->use_subsamples) {
        // This marks the two-byte range count, not the start of the record; the IV lies in front
        // of it, which is why later size calculations add kIvSize.
        ctx->auxiliary_info_subsample_start = ctx->auxiliary_info_size;
        ctx->subsample_count = 0;
        NX_WB16(ctx->auxiliary_info + ctx->auxiliary_info_size, 0);
        ctx->auxiliary_info_size += 2;
    }
    return 0;
}

int add_subsample(KRMovCencContext *ctx, uint16_t clear_bytes, uint32_t protected_bytes)
{
    if (!ctx->use_subsamples)
        return 0;
    // The sample's auxiliary information must stay small enough for the
    // one-byte size "saiz" keeps of it; a wrapped size would misplace every
    // later sample's IV for readers.
    const size_t sample_size = ctx->auxiliary_info_size + kIvSize -
                               ctx->auxiliary_info_subsample_start + 6;
    // A record takes 8 bytes of IV, 2 of count and 6 per range. With 40 ranges it holds 250 bytes
    // and fits; a 41st would make it 256 and is refused.
    if (sample_size > kMaxAuxInfoSize) {
        nx_log(nullptr, NX_LOG_ERROR,
               "Too many subsamples in one sample: %d would need more than %d bytes of "
               "auxiliary information\n",
               ctx->subsample_count + 1, static_cast<int>(kMaxAuxInfoSize));
        return NXERROR(EINVAL);
    }
    int ret = grow_aux_info(ctx, 6);
    if (ret < 0)
        return ret;
    // The pointer is taken after grow_aux_info because growing may move the buffer.
    uint8_t *p = ctx->auxiliary_info + ctx->auxiliary_info_size;
    NX_WB16(p, clear_bytes);
    NX_WB32(p + 2, protected_bytes);
    ctx->auxiliary_info_size += 6;
    ctx->subsample_count++;
    return 0;
}

int end_sample(KRMovCencContext *ctx)
{
    nx_aes_ctr_increment_iv(ctx->aes_ctr);
    if (!ctx->use_subsamples) {
        ctx->auxiliary_info_entries++;
        return 0;
    }
    if (ctx->auxiliary_info_entries >= ctx->auxiliary_info_sizes_alloc_size) {
        // The table grows from empty to 1, 3, 7 and so on; the added one lets it start from zero
        // entries.
        const size_t alloc = 2 * static_cast<size_t>(ctx->auxiliary_info_entries) + 1;
        auto *grown = static_cast<uint8_t *>(nx_realloc(ctx->auxiliary_info_sizes, alloc));
        if (!grown)
            return NXERROR(ENOMEM);
        ctx->auxiliary_info_sizes = grown;
        ctx->auxiliary_info_sizes_alloc_size = alloc;
    }
    const size_t size =
        ctx->auxiliary_info_size + kIvSize - ctx->auxiliary_info_subsample_start;
    // The narrowing loses nothing, as add_subsample has kept the record within 255 bytes. One
    // range gives 8 + 2 + 6 = 16.
    ctx->auxiliary_info_sizes[ctx->auxiliary_info_entries++] = static_cast<uint8_t>(size);
    NX_WB16(ctx->auxiliary_info + ctx->auxiliary_info_subsample_start, ctx->subsample_count);
    return 0;
}

} // namespace

// A failure after the allocation leaves aes_ctr set, to be released by kr_cenc_free. The bitstream
// context is set up for AV1 alone.
int kr_cenc_init(KRMovCencContext *ctx, const uint8_t *key, int use_subsamples,
                 NXCodecID codec_id, int bitexact)
{
    ctx->aes_ctr = nx_aes_ctr_alloc();
    if (!ctx->aes_ctr)
        return NXERROR(ENOMEM);
    int ret = nx_aes_ctr_init(ctx->aes_ctr, key);
    if (ret)
        return ret;
    // Random IVs keep two files encrypted under one key from sharing a
    // keystream; bit-exact output counts from 0.
    if (!bitexact)
        nx_aes_ctr_set_random_iv(ctx->aes_ctr);
    ctx->use_subsamples = use_subsamples;
    if (codec_id == NX_CODEC_ID_AV1)
        return kr_cbs_init(&ctx->cbc, NX_CODEC_ID_AV1, nullptr);
    return 0;
}

void kr_cenc_free(KRMovCencContext *ctx)
{
    nx_aes_ctr_free(ctx->aes_ctr);
    ctx->aes_ctr = nullptr;
    nx_freep(&ctx->auxiliary_info);
    nx_freep(&ctx->auxiliary_info_sizes);
    nx_freep(&ctx->tile_sizes);
    kr_cbs_fragment_free(&ctx->temporal_unit);
    kr_cbs_close(&ctx->cbc);
    // The sizes must be cleared together with the pointers; otherwise grow_aux_info would take the
    // freed buffer for available room.
    ctx->auxiliary_info_size = ctx->auxiliary_info_alloc_size = 0;
    ctx->auxiliary_info_sizes_alloc_size = ctx->tile_sizes_alloc_size = 0;
    ctx->auxiliary_info_entries = 0;
}

// Protects the whole sample as a single range without clear bytes. A negative size is recorded as
// 0, matching encrypt_write, which then writes nothing. Returns 0 on success, not a byte count.
int kr_cenc_write_sample(KRMovCencContext *ctx, NXIOContext *pb, const uint8_t *buf, int size)
{
    int ret = start_sample(ctx);
    if (ret < 0)
        return ret;
    if ((ret = add_subsample(ctx, 0, static_cast<uint32_t>(size > 0 ? size : 0))) < 0)
        return ret;
    encrypt_write(ctx, pb, buf, size);
    return end_sample(ctx);
}

// Replaces each start code by a four-byte length and returns the number of bytes written. The
// length and the unit's first byte stay clear, so a unit of 100 bytes is recorded as 5 clear and
// 99 protected bytes and adds 104 to the result.
int kr_cenc_avc_write_annexb(KRMovCencContext *ctx, NXIOContext *pb, const uint8_t *buf,
                             int size)
{
    int ret = start_sample(ctx);
    if (ret < 0)
        return ret;
    int written = 0;
    ret = kr_nal_for_each_annexb_unit(buf, size, [&](const uint8_t *p, const uint8_t *e) {
        const int n = static_cast<int>(e - p);
        // A start code right behind another one delimits no unit; writing a
        // header byte for it would take a byte of the next start code.
        if (n <= 0)
            return 0;
        const int r = add_subsample(ctx, 5, static_cast<uint32_t>(n - 1));
        if (r < 0)
            return r;
        nxio_wb32(pb, static_cast<unsigned>(n));
        nxio_w8(pb, *p);
        encrypt_write(ctx, pb, p + 1, n - 1);
        written += n + 4;
        return 0;
    });
    if (ret < 0)
        return ret;
    ret = end_sample(ctx);
    return ret < 0 ? ret : written;
}

int kr_cenc_avc_write_nal_units(void *log_ctx, KRMovCencContext *ctx, int nal_length_size,
                                NXIOContext *pb, const uint8_t *buf, int size)
{
    if (nal_length_size < 0 || nal_length_size > 4)
        return NXERROR(EINVAL);
    int ret = start_sample(ctx);
    if (ret < 0)
        return ret;
    int remaining = size;
    while (remaining > 0) {
        // The length field and at least one byte of the unit must be left, because both are
        // written in one go below.
        if (remaining <= nal_length_size) {
            nx_log(log_ctx, NX_LOG_ERROR,
                   "CENC-AVC: remaining size %d smaller than nal length+type %d\n", remaining,
                   nal_length_size + 1);
            return -1;
        }
        nxio_write(pb, buf, nal_length_size + 1);
        uint32_t nal_size = 0;
        // The length is big-endian: the bytes 00 00 01 2C give 300.
        for (int i = 0; i < nal_length_size; i++)
            nal_size = nal_size << 8 | buf[i];
        buf += nal_length_size;
        remaining -= nal_length_size;
        // By now remaining no longer counts the length field, so the two compare directly. A zero
        // size has to fail too, as it would make the protected length -1.
        if (nal_size == 0 || nal_size > static_cast<uint32_t>(remaining)) {
            nx_log(log_ctx, NX_LOG_ERROR, "CENC-AVC: nal size %d remaining %d\n",
                   static_cast<int>(nal_size), remaining);
            return -1;
        }
        const int n = static_cast<int>(nal_size);
        encrypt_write(ctx, pb, buf + 1, n - 1);
        ret = add_subsample(ctx, static_cast<uint16_t>(nal_length_size + 1),
                            static_cast<uint32_t>(n - 1));
        if (ret < 0)
            return ret;
        buf += n;
        remaining -= n;
    }
    return end_sample(ctx);
}

int64_t kr_cenc_write_aux_info_boxes(KRMovCencContext *ctx, NXIOContext *pb,
                                     int64_t base_offset)
{
    int64_t pos = kr_mov_open_box(pb, "senc");
    nxio_wb32(pb, ctx->use_subsamples ? 2 : 0);
    nxio_wb32(pb, ctx->auxiliary_info_entries);
    // Remembers where the first record starts, behind the box header and the entry count; "saio"
    // has to point here and not at the box.
    const int64_t aux_pos = nxio_tell(pb);
    for (size_t off = 0; off < ctx->auxiliary_info_size;) {
        const size_t left = ctx->auxiliary_info_size - off;
        // nxio_write takes an int length, so a larger buffer goes out in pieces.
        const int n = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        nxio_write(pb, ctx->auxiliary_info + off, n);
        off += static_cast<size_t>(n);
    }
    kr_mov_update_size(pb, pos);

    const int64_t offset = aux_pos - base_offset;
    const bool wide = offset > 0xFFFFFFFFLL;
    pos = kr_mov_open_box(pb, "saio");
    nxio_w8(pb, wide ? 1 : 0);
    nxio_wb24(pb, 0);
    // One offset is enough, since the records of all samples lie back to back in "senc".
    nxio_wb32(pb, 1);
    if (wide)
        nxio_wb64(pb, static_cast<uint64_t>(offset));
    else
        nxio_wb32(pb, static_cast<uint32_t>(offset));
    kr_mov_update_size(pb, pos);

    pos = kr_mov_open_box(pb, "saiz");
    nxio_wb32(pb, 0);
    // With subsamples the record sizes differ, so a default of 0 is followed by one byte per
    // sample. Without them every record is just the IV and the default size covers all.
    if (ctx->use_subsamples) {
        nxio_w8(pb, 0);
        nxio_wb32(pb, ctx->auxiliary_info_entries);
        nxio_write(pb, ctx->auxiliary_info_sizes, static_cast<int>(ctx->auxiliary_info_entries));
    } else {
        nxio_w8(pb, kIvSize);
        nxio_wb32(pb, ctx->auxiliary_info_entries);
    }
    kr_mov_update_size(pb, pos);
    return nxio_tell(pb);
}

int kr_cenc_write_sinf(const KRMovMuxTrack *track, NXIOContext *pb, const uint8_t *kid)
{
    const int64_t pos = kr_mov_open_box(pb, "sinf");

    nxio_wb32(pb, 12);
    kr_mov_put_tag(pb, "frma");
    // Keeps the track's own type readable, as the encrypted entry goes by another one.
    nxio_wl32(pb, track->tag);

    nxio_wb32(pb, 20);
    kr_mov_put_tag(pb, "schm");
    nxio_wb32(pb, 0);
    kr_mov_put_tag(pb, "cenc");
    nxio_wb32(pb, 0x10000);

    const int64_t schi = kr_mov_open_box(pb, "schi");
    // The 32 bytes are 8 of header, 4 of version and flags, 2 reserved, 1 protection flag, 1 IV
    // size and 16 of key ID; kid must therefore point to 16 readable bytes.
    nxio_wb32(pb, 32);
    kr_mov_put_tag(pb, "tenc");
    nxio_wb32(pb, 0);
    nxio_wb16(pb, 0);
    nxio_w8(pb, 1);
    nxio_w8(pb, kIvSize);
    nxio_write(pb, kid, kKeyIdSize);
    kr_mov_update_size(pb, schi);

    return static_cast<int>(kr_mov_update_size(pb, pos));
}

// Drops the records but keeps the buffers and the running IV, so the next fragment reuses the
// memory and continues the counter sequence.
void kr_cenc_flush(KRMovCencContext *ctx)
{
    ctx->auxiliary_info_entries = 0;
    ctx->auxiliary_info_size = 0;
}
