// Macroblock encoding of the video encoder core: source fetch with edge
// emulation, forward DCT and quantisation, refinement, clipping and the
// codec's block coder. Specialised per chroma format (6, 8 or 12 blocks).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"

namespace {

// Inter macroblocks belong to inter-coded clients; none is built here, so
// reaching this path is a programming error.
[[noreturn]] void inter_mb_stand_in()
{
    nx_assert0(!"inter macroblocks are not supported by this client");
    std::abort();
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

    if (s->adaptive_quant) {
        const int xy = mb_y * s->c.mb_stride + mb_x;
        s->lambda = s->lambda_table[xy];
        s->lambda2 = (int)(((unsigned)s->lambda * s->lambda + 64) >> 7);
        if (!(s->mpv_flags & KR_MPV_FLAG_QP_RD)) {
            s->dquant = s->c.cur_pic.qscale_table[xy] - s->c.qscale;
            kr_set_qscale(&s->c, s->c.qscale + s->dquant);
        }
    }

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
    if (!s->c.mb_intra)
        inter_mb_stand_in();

    if (s->c.avctx->flags & NX_CODEC_FLAG_INTERLACED_DCT && n_blocks < 12) {
        int progressive_score = s->ildct_cmp[1](s, ptr_y, nullptr, wrap_y, 8) +
                                s->ildct_cmp[1](s, ptr_y + wrap_y * 8, nullptr, wrap_y, 8) - 400;
        if (progressive_score > 0) {
            const int interlaced_score =
                s->ildct_cmp[1](s, ptr_y, nullptr, wrap_y * 2, 8) +
                s->ildct_cmp[1](s, ptr_y + wrap_y, nullptr, wrap_y * 2, 8);
            if (progressive_score > interlaced_score) {
                dct_offset = (int)wrap_y;
                uv_dct_offset = (int)wrap_c;
                wrap_y <<= 1;
                if (n_blocks == 8)
                    wrap_c <<= 1;
            }
        }
    }

    s->pdsp.fetch_block(block[0], ptr_y, wrap_y);
    s->pdsp.fetch_block(block[1], ptr_y + 8, wrap_y);
    s->pdsp.fetch_block(block[2], ptr_y + dct_offset, wrap_y);
    s->pdsp.fetch_block(block[3], ptr_y + dct_offset + 8, wrap_y);
    if (s->c.avctx->flags & NX_CODEC_FLAG_GRAY) {
        for (int i = 4; i < n_blocks; i++)
            skip_dct[i] = 1;
    } else {
        s->pdsp.fetch_block(block[4], ptr_cb, wrap_c);
        s->pdsp.fetch_block(block[5], ptr_cr, wrap_c);
        if (n_blocks == 8) {
            s->pdsp.fetch_block(block[6], ptr_cb + uv_dct_offset, wrap_c);
            s->pdsp.fetch_block(block[7], ptr_cr + uv_dct_offset, wrap_c);
        } else if (n_blocks == 12) {
            s->pdsp.fetch_block(block[6], ptr_cb + 8, wrap_c);
            s->pdsp.fetch_block(block[7], ptr_cr + 8, wrap_c);
            s->pdsp.fetch_block(block[8], ptr_cb + uv_dct_offset, wrap_c);
            s->pdsp.fetch_block(block[9], ptr_cr + uv_dct_offset, wrap_c);
            s->pdsp.fetch_block(block[10], ptr_cb + uv_dct_offset + 8, wrap_c);
            s->pdsp.fetch_block(block[11], ptr_cr + uv_dct_offset + 8, wrap_c);
        }
    }

    if (s->quantizer_noise_shaping) {
        auto src_of = [&](int i) -> const uint8_t * {
            if (i < 4)
                return ptr_y + (i & 1) * 8 + (i >> 1) * dct_offset;
            const uint8_t *base = (i & 1) ? ptr_cr : ptr_cb;
            if (n_blocks == 8)
                return base + (i >= 6 ? uv_dct_offset : 0);
            if (n_blocks == 12) {
                const int k = (i - 4) >> 1; // 0 tl, 1 tr, 2 bl, 3 br
                return base + (k & 1) * 8 + (k >> 1) * uv_dct_offset;
            }
            return base;
        };
        for (int i = 0; i < n_blocks; i++)
            if (!skip_dct[i])
                kr_mpv_get_visual_weight(weight[i], src_of(i), i < 4 ? wrap_y : wrap_c);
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
    if (s->mpv_flags & KR_MPV_FLAG_CBP_RD) {
        for (int i = 0; i < n_blocks; i++)
            if (s->c.block_last_index[i] == -1)
                s->block_last_coded_score[i] = 8388607;
    }
    if ((s->c.avctx->flags & NX_CODEC_FLAG_GRAY) && s->c.mb_intra) {
        s->block_nonzero_valid &= 15;
        for (int i = 4; i < n_blocks; i++) {
            s->c.block_last_index[i] = 0;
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
