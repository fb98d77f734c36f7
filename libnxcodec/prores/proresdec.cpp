// ProRes decoder: frame header, picture headers and slice tables, and the
// slice job that decodes each slice's planes into the frame.
#include "libnxcodec/prores/proresdec.h"

#include <cstring>

#include "libnxcodec/decode.h"
#include "libnxcodec/dsp/idctdsp.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/thread.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/pixdesc.h"

namespace {

// Decodes one packet into one frame. kr_prores_decode_frame checks the packet tag, reads the frame
// header, gets the picture buffer, and then handles one picture, or up to two for interlaced
// content, where each picture is a field. For each picture decode_picture_header fills the slice
// table in the context, and decode_picture runs kr_prores_decode_slice as a job per entry. The
// jobs share the context's matrices, scan and frame, which stay fixed while they run, and each
// writes its result only to its own slice's ret.
constexpr uint8_t progressive_scan[64] = {
    0,  1,  8,  9,  2,  3,  10, 11, 16, 17, 24, 25, 18, 19, 26, 27, 4,  5,  12, 20, 13, 6,
    7,  14, 21, 28, 29, 22, 15, 23, 30, 31, 32, 33, 40, 48, 41, 34, 35, 42, 49, 56, 57, 50,
    43, 36, 37, 44, 51, 58, 59, 52, 45, 38, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// Used when frame_type is nonzero. It starts 0, 8, 1, 9, going down the first columns sooner than
// the progressive order. Both tables are in plain raster numbering and must pass through the IDCT
// permutation at init before use.
constexpr uint8_t interlaced_scan[64] = {
    0,  8,  1,  9,  16, 24, 17, 25, 2,  10, 3,  11, 18, 26, 19, 27, 32, 40, 33, 34, 41, 48,
    56, 49, 42, 35, 43, 50, 57, 58, 51, 59, 4,  12, 5,  6,  13, 20, 28, 21, 14, 7,  15, 22,
    29, 36, 44, 37, 30, 23, 31, 38, 45, 52, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63,
};

struct ProfileTag {
    uint32_t tag;
    int profile;
};

// kr_prores_decode_init looks the stream's codec tag up here; besides naming the profile, a value
// of 4 or more selects 12-bit output.
constexpr ProfileTag profile_tags[] = {
    {NXMKTAG('a', 'p', 'c', 'o'), 0}, {NXMKTAG('a', 'p', 'c', 's'), 1},
    {NXMKTAG('a', 'p', 'c', 'n'), 2}, {NXMKTAG('a', 'p', 'c', 'h'), 3},
    {NXMKTAG('a', 'p', '4', 'h'), 4}, {NXMKTAG('a', 'p', '4', 'x'), 5},
};

const NXProfile prores_profiles[] = {
    {0, "Proxy"}, {1, "LT"},   {2, "Standard"},         {3, "HQ"},
    {4, "4444"},  {5, "XQ"},   {NX_PROFILE_UNKNOWN, nullptr},
};

// Tells which chroma block layout the slice decoder uses; formats for which this is false are
// handled as 4:2:2.
bool is_444(NXPixelFormat f)
{
    return f == NX_PIX_FMT_YUV444P10LE || f == NX_PIX_FMT_YUVA444P10LE ||
           f == NX_PIX_FMT_YUV444P12LE || f == NX_PIX_FMT_YUVA444P12LE;
}

// Indexes the table by 12-bit, 4:4:4 and alpha in that order; a depth other than 12 counts as 10.
// For example, depth 12 with 4:2:2 and alpha gives fmts[1][0][1], YUVA422P12LE.
NXPixelFormat choose_format(int depth, bool chroma444, bool alpha)
{
    static constexpr NXPixelFormat fmts[2][2][2] = {
        {{NX_PIX_FMT_YUV422P10LE, NX_PIX_FMT_YUVA422P10LE},
         {NX_PIX_FMT_YUV444P10LE, NX_PIX_FMT_YUVA444P10LE}},
        {{NX_PIX_FMT_YUV422P12LE, NX_PIX_FMT_YUVA422P12LE},
         {NX_PIX_FMT_YUV444P12LE, NX_PIX_FMT_YUVA444P12LE}},
    };
    return fmts[depth == 12][chroma444][alpha];
}

// A matrix from the header, stored through the coefficient permutation.
void permute_matrix(uint8_t *dst, const uint8_t *src, const uint8_t *perm)
{
    for (int i = 0; i < 64; i++)
        dst[i] = src[perm[i]];
}

// Reads the header that follows the 8-byte packet prefix, and returns its size so that the caller
// can step to the first picture. The caller guarantees at least 20 bytes, which covers the fixed
// fields up to buf[19]. It must run before the buffer is requested, since it sets the dimensions
// and pixel format.
int decode_frame_header(KRProresContext *s, const uint8_t *buf, int data_size,
                        NXCodecContext *ctx)
{
    const int hdr_size = NX_RB16(buf);
    if (hdr_size > data_size) {
        nx_log(ctx, NX_LOG_ERROR, "error, wrong header size\n");
        return NXERROR_INVALIDDATA;
    }
    const int version = NX_RB16(buf + 2);
    if (version > 1) {
        nx_log(ctx, NX_LOG_ERROR, "unsupported version: %d\n", version);
        return NXERROR_PATCHWELCOME;
    }
    const int width = NX_RB16(buf + 8);
    const int height = NX_RB16(buf + 10);
    const bool dims_changed = width != ctx->width || height != ctx->height;
    if (width != ctx->width || height != ctx->height) {
        nx_log(ctx, NX_LOG_WARNING, "picture resolution change: %dx%d -> %dx%d\n", ctx->width,
               ctx->height, width, height);
        const int ret = kr_set_dimensions(ctx, width, height);
        if (ret < 0)
            return ret;
    }
    // Kept so that the comparison below can tell whether this frame changes the frame type.
    const int old_frame_type = s->frame_type;
    s->frame_type = (buf[12] >> 2) & 3;
    s->alpha_info = buf[17] & 0xf;
    if (s->alpha_info > 2) {
        nx_log(ctx, NX_LOG_ERROR, "Invalid alpha mode %d\n", s->alpha_info);
        return NXERROR_INVALIDDATA;
    }
    // Cleared after the range check, so a bad mode is still rejected. Zero here both picks a
    // format without alpha and makes the slice jobs pass over the alpha data.
    if (ctx->skip_alpha)
        s->alpha_info = 0;

    if (!s->frame_type) {
        s->scan = s->progressive_scan;
    } else {
        s->scan = s->interlaced_scan;
        s->frame->flags |= NX_FRAME_FLAG_INTERLACED;
        if (s->frame_type == 1)
            s->frame->flags |= NX_FRAME_FLAG_TOP_FIELD_FIRST;
    }

    const NXPixelFormat fmt =
        choose_format(ctx->bits_per_raw_sample, (buf[12] & 0xC0) == 0xC0, s->alpha_info != 0);
    // init sets pix_fmt to NX_PIX_FMT_NONE, so the first frame always enters this branch.
    if (old_frame_type != s->frame_type || fmt != s->pix_fmt || dims_changed) {
        s->pix_fmt = fmt;
        ctx->pix_fmt = fmt;
    }

    // A tag value with no meaning (a damaged byte) reads as unspecified.
    ctx->color_primaries = nx_color_primaries_name(buf[14]) ? buf[14] : (int)NXCOL_PRI_UNSPECIFIED;
    ctx->color_trc = nx_color_transfer_name(buf[15]) ? buf[15] : (int)NXCOL_TRC_UNSPECIFIED;
    ctx->colorspace = nx_color_space_name(buf[16]) ? buf[16] : (int)NXCOL_SPC_UNSPECIFIED;
    ctx->color_range = 1;

    // Optional matrices follow the 20 fixed bytes, luma first. The chroma matrix therefore starts
    // at byte 84 when a luma matrix is present and at byte 20 when it is not.
    const uint8_t *ptr = buf + 20;
    const int flags = buf[19];
    if (flags & 2) {
        if (buf + data_size - ptr < 64) {
            nx_log(ctx, NX_LOG_ERROR, "Header truncated\n");
            return NXERROR_INVALIDDATA;
        }
        permute_matrix(s->qmat_luma, ptr, s->prodsp.idct_permutation);
        ptr += 64;
    } else {
        // A flat matrix is the same under any permutation, so it needs no reordering.
        std::memset(s->qmat_luma, 4, 64);
    }
    if (flags & 1) {
        if (buf + data_size - ptr < 64) {
            nx_log(ctx, NX_LOG_ERROR, "Header truncated\n");
            return NXERROR_INVALIDDATA;
        }
        permute_matrix(s->qmat_chroma, ptr, s->prodsp.idct_permutation);
    } else {
        // With no chroma matrix the luma one serves both; it is already permuted at this point.
        std::memcpy(s->qmat_chroma, s->qmat_luma, 64);
    }
    return hdr_size;
}

// Checks the picture header, sizes the slice table and fills one entry per slice from the 16-bit
// sizes that follow the header. Returns the picture size stated in the header, by which the caller
// finds the second field, or a negative error.
int decode_picture_header(NXCodecContext *ctx, const uint8_t *buf, int buf_size)
{
    auto *s = static_cast<KRProresContext *>(ctx->priv_data);
    const int hdr_size = buf[0] >> 3;
    if (hdr_size < 8 || hdr_size > buf_size) {
        nx_log(ctx, NX_LOG_ERROR, "error, wrong picture header size\n");
        return NXERROR_INVALIDDATA;
    }
    const uint32_t pic_data_size = NX_RB32(buf + 1);
    if (pic_data_size > (uint32_t)buf_size) {
        nx_log(ctx, NX_LOG_ERROR, "error, wrong picture data size\n");
        return NXERROR_INVALIDDATA;
    }
    const int log2_slice_mb_width = buf[7] >> 4;
    const int log2_slice_mb_height = buf[7] & 0xf;
    if (log2_slice_mb_width > 3 || log2_slice_mb_height) {
        nx_log(ctx, NX_LOG_ERROR, "unsupported slice resolution: %dx%d\n",
               1 << log2_slice_mb_width, 1 << log2_slice_mb_height);
        return NXERROR_INVALIDDATA;
    }
    s->slice_mb_width = 1u << log2_slice_mb_width;
    s->slice_mb_height = 1;
    s->mb_width = (uint32_t)(ctx->width + 15) >> 4;
    // An interlaced picture holds one field, so its rows are counted at half the frame height:
    // 1080 lines give 68 rows when progressive and 34 per field.
    s->mb_height = s->frame_type ? (uint32_t)(ctx->height + 31) >> 5
                                 : (uint32_t)(ctx->height + 15) >> 4;

    // A row is cut into full slices, and the remainder into one slice for each set bit. At 720
    // pixels mb_width is 45; with slices of 8 that is 5 full ones plus popcount(5) = 2, so 7 per
    // row, with widths 8, 8, 8, 8, 8, 4, 1.
    const int slice_count =
        (int)(s->mb_height * ((s->mb_width >> log2_slice_mb_width) +
                              __builtin_popcount(s->mb_width & (s->slice_mb_width - 1))));
    // The table is kept from picture to picture while the count is unchanged; the loop below
    // rewrites the fields of each entry.
    if (s->slice_count != slice_count || !s->slices) {
        nx_freep(&s->slices);
        // Zeroed before the allocation, so that a failure doesn't leave a count without a table
        // behind it.
        s->slice_count = 0;
        if (!slice_count)
            return NXERROR(EINVAL);
        s->slices = static_cast<KRProresSlice *>(
            nx_calloc((size_t)slice_count, sizeof(*s->slices)));
        if (!s->slices)
            return NXERROR(ENOMEM);
        s->slice_count = slice_count;
    }
    // The index needs two bytes per slice; the sum is taken in 64 bits so that a large count can't
    // wrap past the test.
    if ((int64_t)hdr_size + (int64_t)slice_count * 2 > buf_size) {
        nx_log(ctx, NX_LOG_ERROR, "error, wrong slice count\n");
        return NXERROR_INVALIDDATA;
    }

    const uint8_t *index_ptr = buf + hdr_size;
    const uint8_t *data_ptr = index_ptr + slice_count * 2;
    const uint8_t *end = buf + buf_size;
    uint32_t mb_x = 0, mb_y = 0;
    uint32_t slice_width = s->slice_mb_width;
    for (int i = 0; i < slice_count; i++) {
        KRProresSlice *slice = &s->slices[i];
        const uint32_t slice_size = NX_RB16(index_ptr + i * 2);
        // Halves the width until the slice fits in what is left of the row. Widths thus remain
        // powers of two, which decode_ac depends on for its block mask.
        while (s->mb_width - mb_x < slice_width)
            slice_width >>= 1;
        slice->data = data_ptr;
        slice->mb_x = mb_x;
        slice->mb_y = mb_y;
        slice->mb_count = slice_width;
        slice->data_size = slice_size;
        // Stands for "not decoded" until the slice job sets it to 0.
        slice->ret = -1;
        // The slice job reads six bytes unconditionally: header size, quantiser, and the luma and
        // first chroma sizes.
        if (slice_size < 6) {
            nx_log(ctx, NX_LOG_ERROR, "error, wrong slice data size\n");
            return NXERROR_INVALIDDATA;
        }
        mb_x += slice_width;
        if (mb_x == s->mb_width) {
            slice_width = s->slice_mb_width;
            mb_x = 0;
            mb_y++;
        }
        // Compared as a remaining length, so data_ptr never moves beyond the end of the buffer.
        if (end - data_ptr < (ptrdiff_t)slice_size) {
            nx_log(ctx, NX_LOG_ERROR, "error, slice out of bounds\n");
            return NXERROR_INVALIDDATA;
        }
        data_ptr += slice_size;
    }
    if (mb_x || mb_y != s->mb_height) {
        nx_log(ctx, NX_LOG_ERROR, "error wrong mb count y %d h %d\n", (int)mb_y,
               (int)s->mb_height);
        return NXERROR_INVALIDDATA;
    }
    return (int)pic_data_size;
}

// Maps the slice's quantiser byte to a scale factor. Values up to 128 stand for themselves, except
// that 0 becomes 1; from there the steps are four times as wide, so 129 gives 132 and 224 gives
// 512, where the scale stays for larger bytes.
int quantiser(int qscale)
{
    if (!qscale)
        return 1;
    if (qscale <= 128)
        return qscale;
    if (qscale <= 224)
        return (qscale - 96) << 2;
    return 512;
}

int decode_picture(NXCodecContext *ctx)
{
    auto *s = static_cast<KRProresContext *>(ctx->priv_data);
    // No result array is passed, so the outcome of the jobs is read from each slice's ret
    // afterwards.
    ctx->execute2(ctx, kr_prores_decode_slice, nullptr, nullptr, s->slice_count);
    int error = 0;
    for (int i = 0; i < s->slice_count; i++)
        error += s->slices[i].ret < 0;
    // A picture with some damaged slices is still delivered, marked by this flag; only a picture
    // with no good slice at all makes the call fail.
    if (error)
        s->frame->decode_error_flags = 1;
    if (error == s->slice_count) {
        nx_log(ctx, NX_LOG_ERROR, "error decoding picture\n");
        return s->slices[0].ret;
    }
    return 0;
}

} // namespace

int kr_prores_decode_init(NXCodecContext *ctx)
{
    auto *s = static_cast<KRProresContext *>(ctx->priv_data);
    ctx->bits_per_raw_sample = 10;
    ctx->profile = NX_PROFILE_UNKNOWN;
    for (const ProfileTag &p : profile_tags)
        if (p.tag == ctx->codec_tag)
            ctx->profile = p.profile;
    if (ctx->profile == NX_PROFILE_UNKNOWN)
        nx_log(ctx, NX_LOG_WARNING, "Unknown prores profile %d\n", (int)ctx->codec_tag);
    else if (ctx->profile >= 4)
        ctx->bits_per_raw_sample = 12;

    // The depth must be settled by now: the alpha unpacker and the DSP set-up both depend on it.
    s->unpack_alpha =
        ctx->bits_per_raw_sample == 10 ? kr_prores_unpack_alpha10 : kr_prores_unpack_alpha12;
    nx_log(ctx, NX_LOG_DEBUG, "Auto bitdepth precision. Use %db decoding based on codec tag.\n",
           ctx->bits_per_raw_sample);

    kr_blockdsp_setup(&s->bdsp);
    kr_proresdsp_setup(&s->prodsp, ctx->bits_per_raw_sample);
    // Has to follow kr_proresdsp_setup, which provides idct_permutation.
    kr_permute_scantable(s->progressive_scan, progressive_scan, s->prodsp.idct_permutation);
    kr_permute_scantable(s->interlaced_scan, interlaced_scan, s->prodsp.idct_permutation);
    s->pix_fmt = NX_PIX_FMT_NONE;
    return 0;
}

// Decodes one slice: splits its data into plane sections, scales the matrices, finds the
// destination and calls the plane decoders. Jobs may run in parallel, so it writes only to its own
// slice entry and its own macroblocks. An early return leaves slice->ret at -1, which is what
// decode_picture counts.
int kr_prores_decode_slice(NXCodecContext *ctx, void *, int jobnr, int)
{
    auto *s = static_cast<KRProresContext *>(ctx->priv_data);
    KRProresSlice *slice = &s->slices[jobnr];
    const uint8_t *buf = slice->data;
    NXFrame *pic = s->frame;
    slice->ret = -1;

    const int hdr_size = buf[0] >> 3;
    const int qscale = quantiser(buf[1]);
    const int y_size = NX_RB16(buf + 2);
    const int u_size = NX_RB16(buf + 4);
    // A header of 8 bytes or more states the third plane's size. A shorter one doesn't, so that
    // plane takes the rest of the slice; planes then equals data_size and no alpha bytes remain.
    const int v_size = hdr_size > 7 ? NX_RB16(buf + 6)
                                    : (int)slice->data_size - hdr_size - y_size - u_size;
    const int64_t planes = (int64_t)hdr_size + y_size + u_size + v_size;
    // A sum larger than the slice would put a plane section outside its data; a negative v_size
    // means the first two planes already do.
    if ((hdr_size <= 7 && v_size < 0) || planes > (int64_t)slice->data_size) {
        nx_log(ctx, NX_LOG_ERROR, "invalid plane data size\n");
        return NXERROR_INVALIDDATA;
    }
    const int a_size = (int)(slice->data_size - planes);

    // 32-bit scaled matrices: matrix times quantiser exceeds 16 bits.
    alignas(16) int32_t qmat_luma[64];
    alignas(16) int32_t qmat_chroma[64];
    for (int i = 0; i < 64; i++) {
        qmat_luma[i] = s->qmat_luma[i] * qscale;
        qmat_chroma[i] = s->qmat_chroma[i] * qscale;
    }

    const bool interlaced = s->frame_type != 0;
    int luma_stride = pic->linesize[0];
    int chroma_stride = pic->linesize[1];
    // A field's rows lie on every other frame line, so doubling the strides lets the plane
    // decoders treat the field as an ordinary picture.
    if (interlaced) {
        luma_stride <<= 1;
        chroma_stride <<= 1;
    }
    const bool chroma444 = is_444(ctx->pix_fmt);
    // Bytes per macroblock across, as a shift: 16 samples of two bytes is 32 in 4:4:4, and 8
    // samples is 16 in 4:2:2. Luma uses the factor 32 directly.
    const int mb_x_shift = chroma444 ? 5 : 4;
    const int log2_chroma_blocks = chroma444 ? 2 : 1;

    const ptrdiff_t luma_off = (ptrdiff_t)slice->mb_y * 16 * luma_stride + (ptrdiff_t)slice->mb_x * 32;
    const ptrdiff_t chroma_off = (ptrdiff_t)slice->mb_y * 16 * chroma_stride +
                                 ((ptrdiff_t)slice->mb_x << mb_x_shift);
    uint8_t *dest_y = pic->data[0] + luma_off;
    uint8_t *dest_u = pic->data[1] + chroma_off;
    uint8_t *dest_v = pic->data[2] + chroma_off;
    uint8_t *dest_a = pic->data[3] ? pic->data[3] + luma_off : nullptr;
    const bool top_first = (pic->flags & NX_FRAME_FLAG_TOP_FIELD_FIRST) != 0;
    // Moves one frame line down for the bottom field. With top field first that is the second
    // picture, where first_field is 0; with bottom field first it is the first picture.
    if (interlaced && top_first != (s->first_field != 0)) {
        dest_y += pic->linesize[0];
        dest_u += pic->linesize[1];
        dest_v += pic->linesize[2];
        if (dest_a)
            dest_a += pic->linesize[3];
    }

    const uint8_t *data = buf + hdr_size;
    int ret = kr_prores_decode_luma_plane(ctx, slice, reinterpret_cast<uint16_t *>(dest_y),
                                          luma_stride, data, (unsigned)y_size, qmat_luma);
    if (ret < 0)
        return ret;
    // In grey mode the chroma sections are passed over, and the chroma planes of the buffer are
    // not written here.
    if (!(ctx->flags & NX_CODEC_FLAG_GRAY)) {
        ret = kr_prores_decode_chroma_plane(ctx, slice, reinterpret_cast<uint16_t *>(dest_u),
                                            chroma_stride, data + y_size, (unsigned)u_size,
                                            qmat_chroma, log2_chroma_blocks);
        if (ret < 0)
            return ret;
        ret = kr_prores_decode_chroma_plane(ctx, slice, reinterpret_cast<uint16_t *>(dest_v),
                                            chroma_stride, data + y_size + u_size,
                                            (unsigned)v_size, qmat_chroma, log2_chroma_blocks);
        if (ret < 0)
            return ret;
    }
    // Alpha needs a coded mode, bytes left over after the colour planes, and a fourth plane in the
    // buffer; lacking one of them, the slice still succeeds.
    if (s->alpha_info && a_size > 0 && dest_a)
        kr_prores_decode_alpha_plane(s, reinterpret_cast<uint16_t *>(dest_a), luma_stride,
                                     data + y_size + u_size + v_size, a_size,
                                     (int)slice->mb_count);
    slice->ret = 0;
    return 0;
}

int kr_prores_decode_frame(NXCodecContext *ctx, NXFrame *frame, int *got_frame, NXPacket *pkt)
{
    auto *s = static_cast<KRProresContext *>(ctx->priv_data);
    const uint8_t *buf = pkt->data;
    int buf_size = pkt->size;
    // The 28 bytes are the 8-byte prefix, with the tag in its second half, plus the 20 fixed
    // header bytes that decode_frame_header reads.
    if (buf_size < 28 || NX_RL32(buf + 4) != NXMKTAG('i', 'c', 'p', 'f')) {
        nx_log(ctx, NX_LOG_ERROR, "invalid frame header\n");
        return NXERROR_INVALIDDATA;
    }
    s->frame = frame;
    s->first_field = 1;
    buf += 8;
    buf_size -= 8;

    int frame_hdr_size = decode_frame_header(s, buf, buf_size, ctx);
    if (frame_hdr_size < 0)
        return frame_hdr_size;
    // The header has been parsed by now, so the dimensions and format are up to date even though
    // no picture is output.
    if (ctx->skip_frame == NX_DISCARD_ALL)
        return 0;

    int ret = thread_get_buffer(ctx, frame, 0);
    if (ret < 0)
        return ret;
    // The fields that kr_prores_update_thread_context copies were set by the frame header and must
    // not change after this call, since another frame thread may start from them.
    kr_thread_finish_setup(ctx);
    // Slices write whole macroblocks past the visible edge: the buffers of
    // ProRes's formats are aligned to 16 x 32 samples to give them room.
    nx_assert0(frame->linesize[0] >= ((ctx->width + 15) & ~15) * 2);
    buf += frame_hdr_size;
    buf_size -= frame_hdr_size;

    for (;;) {
        const int pic_size = decode_picture_header(ctx, buf, buf_size);
        if (pic_size < 0) {
            nx_log(ctx, NX_LOG_ERROR, "error decoding picture header\n");
            return pic_size;
        }
        ret = decode_picture(ctx);
        if (ret < 0)
            return ret;
        buf += pic_size;
        buf_size -= pic_size;
        // Progressive frames end after one picture. An interlaced frame goes round again only if
        // bytes remain, and never for a third picture; a packet with a single field is still
        // output.
        if (!s->frame_type || buf_size <= 0 || !s->first_field)
            break;
        s->first_field = 0;
    }
    *got_frame = 1;
    return pkt->size;
}

// Passes on the two values against which decode_frame_header compares the next frame. The
// matrices, scan choice and slice table are set up anew from each frame's own headers, so they are
// not copied.
int kr_prores_update_thread_context(NXCodecContext *dst, const NXCodecContext *src)
{
    auto *d = static_cast<KRProresContext *>(dst->priv_data);
    const auto *s = static_cast<const KRProresContext *>(src->priv_data);
    d->frame_type = s->frame_type;
    d->pix_fmt = s->pix_fmt;
    return 0;
}

int kr_prores_decode_close(NXCodecContext *ctx)
{
    auto *s = static_cast<KRProresContext *>(ctx->priv_data);
    nx_freep(&s->slices);
    // Reset along with the table, as the count is only meaningful while the table exists.
    s->slice_count = 0;
    return 0;
}

const KRCodec kr_prores_decoder = {
    .p = {.name = "prores",
          .long_name = "Apple ProRes (iCodec Pro)",
          .type = NXMEDIA_TYPE_VIDEO,
          .id = NX_CODEC_ID_PRORES,
          .capabilities =
              NX_CODEC_CAP_DR1 | NX_CODEC_CAP_FRAME_THREADS | NX_CODEC_CAP_SLICE_THREADS,
          .profiles = prores_profiles},
    .caps_internal = KR_CODEC_CAP_SKIP_FRAME_FILL_PARAM,
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE,
    .priv_data_size = sizeof(KRProresContext),
    .update_thread_context = kr_prores_update_thread_context,
    .init = kr_prores_decode_init,
    .cb = {.decode = kr_prores_decode_frame},
    .close = kr_prores_decode_close,
};
