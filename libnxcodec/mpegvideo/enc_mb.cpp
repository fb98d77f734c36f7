// Macroblock encoding of the video encoder core: source fetch with edge
// emulation, the motion-compensated prediction of inter macroblocks and
// their differences, forward DCT and quantisation, refinement, clipping,
// single-coefficient elimination and the codec's block coder. Specialised
// per chroma format (6, 8 or 12 blocks).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/mpegvideo/mpegvideo_motion.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"

namespace {

// Weight of a lone +-1 coefficient by the run of zeros before it: the
// cost of keeping it against the bits it takes.
constexpr int8_t kElimWeight[64] = {3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                    1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};

// Zeroes block n when it holds only a few scattered +-1 levels (scoring
// below the threshold); a negative threshold considers the DC too.
void eliminate_single_coeffs(KRMPVEncContext *s, int n, int threshold)
{
    int16_t *block = s->block[n];
    const uint8_t *perm = s->c.intra_scantable.permutated;
    const int last_index = s->c.block_last_index[n];
    int skip_dc = 1;
    if (threshold < 0) {
        skip_dc = 0;
        threshold = -threshold;
    }
    if (last_index < skip_dc)
        return;
    int score = 0, run = 0;
    for (int i = 0; i <= last_index; i++) {
        const int level = std::abs(block[perm[i]]);
        if (level == 1) {
            if (skip_dc && i == 0)
                continue;
            score += kElimWeight[run];
            run = 0;
        } else if (level > 1) {
            return;
        } else {
            run++;
        }
    }
    if (score >= threshold)
        return;
    for (int i = skip_dc; i <= last_index; i++)
        block[perm[i]] = 0;
    s->c.block_last_index[n] = block[0] ? 0 : -1;
    s->block_nonzero_valid &= ~(1u << n);
}

void clip_coeffs(KRMPVEncContext *s, int16_t *block, int last_index)
{
    const uint8_t *perm = s->c.intra_scantable.permutated;
    int overflow = 0;
    for (int i = s->c.mb_intra ? 1 : 0; i <= last_index; i++) {
        const int j = perm[i];
        int level = block[j];
        if (level > s->max_qcoeff) {
            level = s->max_qcoeff;
            overflow++;
        } else if (level < s->min_qcoeff) {
            level = s->min_qcoeff;
            overflow++;
        }
        block[j] = (int16_t)level;
    }
    if (overflow && s->c.avctx->mbd == KR_MB_DECISION_SIMPLE)
        nx_log(s->c.avctx, NX_LOG_INFO, "warning, clipping %d dct coefficients to %d..%d\n",
               overflow, s->min_qcoeff, s->max_qcoeff);
}

unsigned isqrt(unsigned v)
{
    unsigned r = 0, bit = 1u << 30;
    while (bit > v)
        bit >>= 2;
    while (bit) {
        if (v >= r + bit) {
            v -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return r;
}

// The quantiser of the macroblock: its entry of the adaptive table (or
// the delta a quantiser trial set), within what the format can signal.
void set_mb_qscale(KRMPVEncContext *s, int mb_x, int mb_y)
{
    if (s->adaptive_quant) {
        const int last_qp = s->c.qscale;
        const int xy = mb_y * s->c.mb_stride + mb_x;
        s->lambda = s->lambda_table[xy];
        s->lambda2 = (int)(((unsigned)s->lambda * s->lambda + 64) >> 7);
        if (!(s->mpv_flags & KR_MPV_FLAG_QP_RD)) {
            s->dquant = s->c.cur_pic.qscale_table[xy] - last_qp;
            if (s->c.out_format == KR_FMT_H263) {
                s->dquant = std::clamp(s->dquant, -2, 2);
                if (s->c.codec_id == NX_CODEC_ID_MPEG4 && !s->c.mb_intra) {
                    if (s->c.pict_type == KR_PICTURE_TYPE_B &&
                        ((s->dquant & 1) || (s->mv_dir & KR_MV_DIR_DIRECT)))
                        s->dquant = 0;
                    if (s->c.mv_type == KR_MV_TYPE_8X8)
                        s->dquant = 0;
                }
            }
        }
        kr_set_qscale(&s->c, last_qp + s->dquant);
    } else if (s->mpv_flags & KR_MPV_FLAG_QP_RD) {
        kr_set_qscale(&s->c, s->c.qscale + s->dquant);
    }
}

// The prediction of an inter macroblock into the destination: forward from
// the last picture, then backward from the next one averaged over it.
void predict_inter(KRMPVEncContext *s)
{
    KRMPVContext &c = s->c;
    const KRHpelFunc(*op_pix)[4] = c.hdsp.put;
    const KRQpelFunc(*op_qpix)[16] = c.qdsp.put;
    if (c.no_rounding && c.pict_type != KR_PICTURE_TYPE_B) {
        op_pix = c.hdsp.put_no_round;
        op_qpix = c.qdsp.put_no_round;
    }
    if (s->mv_dir & KR_MV_DIR_FORWARD) {
        kr_mpv_motion_compensate(&c, c.dest[0], c.dest[1], c.dest[2], 0, c.last_pic.data, op_pix,
                                 op_qpix);
        op_pix = c.hdsp.avg;
        op_qpix = c.qdsp.avg;
    }
    if (s->mv_dir & KR_MV_DIR_BACKWARD)
        kr_mpv_motion_compensate(&c, c.dest[0], c.dest[1], c.dest[2], 1, c.next_pic.data, op_pix,
                                 op_qpix);
}

template <int MBBlockCount>
void encode_mb_internal(KRMPVEncContext *s, int motion_x, int motion_y, int mb_block_height,
                        int mb_block_width)
{
    constexpr int n_blocks = MBBlockCount;
    int16_t weight[12][64];
    int16_t orig[12][64];
    const int mb_x = s->c.mb_x, mb_y = s->c.mb_y;
    int skip_dct[12];
    int dct_offset = (int)s->c.linesize * 8;
    int uv_dct_offset = (int)s->c.uvlinesize * 8;
    ptrdiff_t wrap_y = s->c.linesize, wrap_c = s->c.uvlinesize;
    const uint8_t *ptr_y, *ptr_cb, *ptr_cr;

    for (int i = 0; i < n_blocks; i++)
        skip_dct[i] = s->skipdct;
    s->interlaced_dct = 0;

    set_mb_qscale(s, mb_x, mb_y);

    const uint8_t *const *data = s->new_pic->data;
    ptr_y = data[0] + mb_y * 16 * wrap_y + mb_x * 16;
    ptr_cb = data[1] + mb_y * mb_block_height * wrap_c + mb_x * mb_block_width;
    ptr_cr = data[2] + mb_y * mb_block_height * wrap_c + mb_x * mb_block_width;
    // The source rows one cache line ahead, once per line's worth of
    // macroblocks: a row of macroblocks reads more lines at once than the
    // hardware follows.
    if (!(mb_x & 3))
        s->c.vdsp.prefetch_rows(ptr_y + 64, wrap_y, 16);
    if (!(mb_x & (64 / mb_block_width - 1))) {
        s->c.vdsp.prefetch_rows(ptr_cb + 64, wrap_c, mb_block_height);
        s->c.vdsp.prefetch_rows(ptr_cr + 64, wrap_c, mb_block_height);
    }

    if ((mb_x * 16 + 16 > s->c.width || mb_y * 16 + 16 > s->c.height) &&
        s->c.codec_id != NX_CODEC_ID_AMV) {
        uint8_t *ebuf = s->c.sc.edge_emu_buffer + 38 * wrap_y;
        const int cw = (s->c.width + s->c.chroma_x_shift) >> s->c.chroma_x_shift;
        const int ch = (s->c.height + s->c.chroma_y_shift) >> s->c.chroma_y_shift;
        s->c.vdsp.emulate_edge_copy(ebuf, ptr_y, wrap_y, wrap_y, 16, 16, mb_x * 16, mb_y * 16,
                                    s->c.width, s->c.height);
        ptr_y = ebuf;
        s->c.vdsp.emulate_edge_copy(ebuf + 16 * wrap_y, ptr_cb, wrap_c, wrap_c, mb_block_width,
                                    mb_block_height, mb_x * mb_block_width,
                                    mb_y * mb_block_height, cw, ch);
        ptr_cb = ebuf + 16 * wrap_y;
        s->c.vdsp.emulate_edge_copy(ebuf + 16 * wrap_y + 16, ptr_cr, wrap_c, wrap_c,
                                    mb_block_width, mb_block_height, mb_x * mb_block_width,
                                    mb_y * mb_block_height, cw, ch);
        ptr_cr = ebuf + 16 * wrap_y + 16;
    }

    int16_t(*block)[64] = s->block;
    const bool intra = s->c.mb_intra;
    uint8_t *dest_y = s->c.dest[0], *dest_cb = s->c.dest[1], *dest_cr = s->c.dest[2];
    if (!intra)
        predict_inter(s);

    // Frame or field DCT: fields when the lines of a field are much more
    // alike than neighbouring lines (of the source, or of its difference
    // from the prediction).
    if (s->c.avctx->flags & NX_CODEC_FLAG_INTERLACED_DCT && n_blocks < 12) {
        // Intra compares the source's lines with one another; inter the
        // prediction (first) with the source.
        const KRCmpFunc cmp = s->ildct_cmp[intra ? 1 : 0];
        const uint8_t *a = intra ? ptr_y : dest_y;
        const uint8_t *b = intra ? nullptr : ptr_y;
        const auto below = [](const uint8_t *p, ptrdiff_t off) { return p ? p + off : nullptr; };
        const int bias = !intra && s->c.avctx->ildctcmp == KR_CMP_VSSE ? 800 : 400;
        const int progressive_score = cmp(s, a, b, wrap_y, 8) +
                                      cmp(s, a + wrap_y * 8, below(b, wrap_y * 8), wrap_y, 8) -
                                      bias;
        if (progressive_score > 0) {
            const int interlaced_score = cmp(s, a, b, wrap_y * 2, 8) +
                                         cmp(s, a + wrap_y, below(b, wrap_y), wrap_y * 2, 8);
            if (progressive_score > interlaced_score) {
                s->interlaced_dct = 1;
                dct_offset = (int)wrap_y;
                uv_dct_offset = (int)wrap_c;
                wrap_y <<= 1;
                if (n_blocks == 8)
                    wrap_c <<= 1;
            }
        }
    }

    // Places of the blocks in the source and, for inter blocks, in the
    // prediction (which has the source's line sizes).
    const ptrdiff_t ysrc[4] = {0, 8, dct_offset, dct_offset + 8};
    ptrdiff_t csrc[4] = {0, 0, 0, 0};
    if (n_blocks == 8)
        csrc[1] = uv_dct_offset;
    if (n_blocks == 12) {
        csrc[1] = 8;
        csrc[2] = uv_dct_offset;
        csrc[3] = uv_dct_offset + 8;
    }
    const auto place = [&](int i, const uint8_t *y, const uint8_t *cb, const uint8_t *cr) {
        return i < 4 ? y + ysrc[i] : ((i & 1) ? cr : cb) + csrc[(i - 4) >> 1];
    };
    const auto wrap_of = [&](int i) { return i < 4 ? wrap_y : wrap_c; };

    const bool gray = s->c.avctx->flags & NX_CODEC_FLAG_GRAY;
    for (int i = 0; i < n_blocks; i++) {
        if (i >= 4 && gray) {
            skip_dct[i] = 1;
            continue;
        }
        const uint8_t *src = place(i, ptr_y, ptr_cb, ptr_cr);
        if (intra)
            s->pdsp.fetch_block(block[i], src, wrap_of(i));
        else
            s->pdsp.diff_block(block[i], src, place(i, dest_y, dest_cb, dest_cr), wrap_of(i));
    }

    // Blocks the prediction already matches (in a macroblock of low
    // variance) are coded empty without a transform.
    if (!intra && s->mc_mb_var[mb_y * s->c.mb_stride + mb_x] < 2 * s->c.qscale * s->c.qscale) {
        for (int i = 0; i < n_blocks; i++)
            if (!skip_dct[i] && s->sad_cmp[1](s, place(i, dest_y, dest_cb, dest_cr),
                                              place(i, ptr_y, ptr_cb, ptr_cr), wrap_of(i),
                                              8) < 20 * s->c.qscale)
                skip_dct[i] = 1;
    }

    if (s->quantizer_noise_shaping) {
        for (int i = 0; i < n_blocks; i++)
            if (!skip_dct[i])
                kr_mpv_get_visual_weight(weight[i], place(i, ptr_y, ptr_cb, ptr_cr), wrap_of(i));
        std::memcpy(orig[0], s->block[0], sizeof(int16_t) * 64 * n_blocks);
    }

    s->block_nonzero_valid = 0;
    for (int i = 0; i < n_blocks; i++) {
        if (!skip_dct[i]) {
            int overflow;
            s->c.block_last_index[i] = s->dct_quantize(s, block[i], i, s->c.qscale, &overflow);
            if (overflow)
                clip_coeffs(s, block[i], s->c.block_last_index[i]);
        } else {
            s->c.block_last_index[i] = -1;
        }
    }
    if (s->quantizer_noise_shaping) {
        s->block_nonzero_valid = 0; // the refinement moves levels
        for (int i = 0; i < n_blocks; i++)
            if (!skip_dct[i])
                s->c.block_last_index[i] = kr_mpv_dct_quantize_refine(s, block[i], weight[i],
                                                                      orig[i], i, s->c.qscale);
    }
    if (!intra) {
        if (s->luma_elim_threshold)
            for (int i = 0; i < 4; i++)
                eliminate_single_coeffs(s, i, s->luma_elim_threshold);
        if (s->chroma_elim_threshold)
            for (int i = 4; i < n_blocks; i++)
                eliminate_single_coeffs(s, i, s->chroma_elim_threshold);
    }
    if (s->mpv_flags & KR_MPV_FLAG_CBP_RD) {
        for (int i = 0; i < n_blocks; i++)
            if (s->c.block_last_index[i] == -1)
                s->block_last_coded_score[i] = 8388607;
    }
    if ((s->c.avctx->flags & NX_CODEC_FLAG_GRAY) && s->c.mb_intra) {
        s->block_nonzero_valid &= 15;
        // The DC alone: the block's storage may hold what was never coded
        // (an earlier transform's values), which reconstruction must not see.
        for (int i = 4; i < n_blocks; i++) {
            s->c.block_last_index[i] = 0;
            std::memset(block[i] + 1, 0, 63 * sizeof(block[i][0]));
            block[i][0] = (int16_t)((1024 + s->c.c_dc_scale / 2) / s->c.c_dc_scale);
        }
    }
    if (s->c.alternate_scan && s->dct_quantize != kr_mpv_dct_quantize) {
        s->block_nonzero_valid = 0; // the quantisers' bits are in zigzag order
        for (int i = 0; i < n_blocks; i++) {
            if (s->c.block_last_index[i] > 0) {
                int j;
                for (j = 63; j > 0; j--)
                    if (block[i][s->c.intra_scantable.permutated[j]])
                        break;
                s->c.block_last_index[i] = j;
            }
        }
    }
    s->encode_mb(s, block, motion_x, motion_y);
}

} // namespace

void kr_mpv_get_visual_weight(int16_t *weight, const uint8_t *ptr, ptrdiff_t stride)
{
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 8; x++) {
            int sum = 0, sqr = 0, count = 0;
            for (int y2 = std::max(y - 1, 0); y2 < std::min(8, y + 2); y2++) {
                for (int x2 = std::max(x - 1, 0); x2 < std::min(8, x + 2); x2++) {
                    const int v = ptr[x2 + y2 * stride];
                    sum += v;
                    sqr += v * v;
                    count++;
                }
            }
            weight[x + 8 * y] = (int16_t)((36 * (int)isqrt((unsigned)(count * sqr - sum * sum))) / count);
        }
    }
}

void kr_mpv_encode_mb(KRMPVEncContext *s, int motion_x, int motion_y)
{
    switch (s->c.chroma_format) {
    case 1:
        encode_mb_internal<6>(s, motion_x, motion_y, 8, 8);
        break;
    case 2:
        encode_mb_internal<8>(s, motion_x, motion_y, 16, 8);
        break;
    default:
        encode_mb_internal<12>(s, motion_x, motion_y, 16, 16);
        break;
    }
}
