// H.264 macroblock reconstruction written once over the sample size:
// PixelShift 0 for byte samples, 1 for 16-bit ones. Simple drops the field,
// MBAFF, PCM and transform-bypass steps for the common frame macroblock;
// Is444 treats the three planes alike. Included by h264_mb_recon.cpp only.
#pragma once

#include <cstdint>
#include <cstring>

#include "libnxcodec/get_bits.h"
#include "libnxcodec/h264/mc.h"
#include "libnxcodec/h264/mc_direction.h"
#include "libnxcodec/h264/mvpred.h"
#include "libnxcodec/h264/h264dec.h"
#include "libnxutil/frame.h"

namespace {

// PCM payload size in samples per chroma_format_idc.
constexpr int kPcmSamples[4] = {256, 384, 512, 768};

// The buffer is typed int16_t, but with ps 1 it holds 32-bit coefficients. The index counts
// coefficients in both layouts: index 16 reads int16_t element 16 with ps 0, and elements 32 and
// 33 with ps 1.
inline int coef_at(const int16_t *coeffs, int ps, int index)
{
    if (ps)
        return reinterpret_cast<const int32_t *>(coeffs)[index];
    return coeffs[index];
}

// Counterpart of coef_at with the same indexing. With ps 0 the value is narrowed to 16 bits, so it
// has to fit.
inline void coef_set(int16_t *coeffs, int ps, int index, int value)
{
    if (ps)
        reinterpret_cast<int32_t *>(coeffs)[index] = value;
    else
        coeffs[index] = static_cast<int16_t>(value);
}

// Takes a coefficient index and returns an int16_t pointer, so the offset doubles for 32-bit
// coefficients: index 256 gives element 512 with ps 1.
inline int16_t *coef_block(int16_t *coeffs, int ps, int index)
{
    return coeffs + (index << ps);
}

// Residual of one transform block by its count: the DC-only add when the
// only coefficient is the first, else the full add.
template <int PS>
inline void add_counted(KRH264TransformFunc dc_add, KRH264TransformFunc add, uint8_t *ptr,
                        int16_t *mb, int index, int count, int stride)
{
    if (!count)
        return;
    // A count of 1 does not say where the coefficient sits. Only a nonzero first coefficient
    // allows the DC-only add; a lone coefficient elsewhere leaves that position zero and needs the
    // full transform. Lossless callers pass one function for both, so the choice makes no
    // difference there.
    if (count == 1 && coef_at(mb, PS, index))
        dc_add(ptr, coef_block(mb, PS, index), stride);
    else
        add(ptr, coef_block(mb, PS, index), stride);
}

// Swaps (or, with swap false, copies from the saved record) one run of 8
// samples between the picture and the saved top-row record.
template <int PS>
inline void exchange_run(uint8_t *saved, uint8_t *pic, bool swap)
{
    constexpr int bytes = 8 << PS;
    if (swap) {
        uint8_t tmp[bytes];
        std::memcpy(tmp, saved, bytes);
        std::memcpy(saved, pic, bytes);
        std::memcpy(pic, tmp, bytes);
    } else {
        // One-way copy: the picture gets the saved samples back and the record keeps them too, so
        // the samples that stood in the picture are lost.
        std::memcpy(pic, saved, bytes);
    }
}

// Intra prediction reads the row above as it was before the loop filter:
// the unfiltered samples saved by the row driver go in before prediction
// and the filtered ones come back after it (xchg false on the way back).
template <int PS, bool Is444, bool Simple>
void exchange_top_border(KRH264Context *h, KRH264SliceContext *sl, uint8_t *src_y,
                         uint8_t *src_cb, uint8_t *src_cr, ptrdiff_t ls, ptrdiff_t uvls,
                         bool xchg)
{
    int slot = 1;
    if (!Simple && h->mbaff_frame) {
        if (sl->mb_y & 1) {
            // The row above a lower frame macroblock belongs to the upper macroblock of the same
            // pair, so there is no saved row to bring in.
            if (!sl->mb_field_decoding_flag)
                return;
        } else {
            slot = sl->mb_field_decoding_flag ? 0 : 1;
        }
    }
    int top, topleft;
    // In mode 2 a neighbour counts only if it belongs to this slice; in other modes only the
    // picture edge matters. The step to the row above is doubled for field macroblocks, whose
    // upper neighbour lies two macroblock rows up.
    if (sl->deblocking_mode == 2) {
        const int topleft_xy = sl->mb_index - 1 - (h->mb_stride << sl->mb_field_decoding_flag);
        topleft = kr_h264_mb_slice(h, topleft_xy) == sl->slice_num;
        top = sl->top_mb_type != 0;
    } else {
        topleft = sl->mb_x > 0;
        // Rows 0 and 1 are both the first row of their field, so a field macroblock has something
        // above it only from row 2 on.
        top = sl->mb_y > (sl->mb_field_decoding_flag ? 1 : 0);
    }
    // The calls before and after prediction must reach the same decision here, or the picture
    // would be left with the wrong samples. Both derive it from slice state that prediction leaves
    // alone.
    if (!top)
        return;
    const int mb_x = sl->mb_x;
    // A record holds 16 luma samples and then chroma: Cb at 16 and Cr at 24 for 8-sample-wide
    // chroma, or Cb at 16 and Cr at 32 in 4:4:4. The offsets are in samples, hence the shift by
    // PS.
    uint8_t *s = sl->unfiltered_top_rows[slot][mb_x];
    uint8_t *above_y = src_y - ls;
    uint8_t *above_cb = src_cb - uvls;
    uint8_t *above_cr = src_cr - uvls;
    const bool has_right = mb_x + 1 < h->mb_width;
    // Only the last eight samples of the left record are needed, since they hold the top-left
    // neighbour. They are swapped both ways so that the record ends up as it began.
    if (topleft) {
        uint8_t *sl_left = sl->unfiltered_top_rows[slot][mb_x - 1];
        exchange_run<PS>(sl_left + (8 << PS), above_y - (8 << PS), true);
        if (Is444) {
            exchange_run<PS>(sl_left + (24 << PS), above_cb - (8 << PS), true);
            exchange_run<PS>(sl_left + (40 << PS), above_cr - (8 << PS), true);
        } else {
            exchange_run<PS>(sl_left + (16 << PS), above_cb - (8 << PS), true);
            exchange_run<PS>(sl_left + (24 << PS), above_cr - (8 << PS), true);
        }
    }
    // The first eight samples of this macroblock are not read by the next one, so on the way back
    // a plain copy into the picture is enough.
    exchange_run<PS>(s, above_y, xchg);
    // The next macroblock uses this run as its top-left neighbour, so the way back must be a swap
    // too, which returns the unfiltered samples to the record.
    exchange_run<PS>(s + (8 << PS), above_y + (8 << PS), true);
    uint8_t *s_right = has_right ? sl->unfiltered_top_rows[slot][mb_x + 1] : nullptr;
    // Top-right prediction reads into the next macroblock's columns. The last column has no record
    // to its right, and the run is skipped there.
    if (has_right)
        exchange_run<PS>(s_right, above_y + (16 << PS), true);
    if (Is444) {
        exchange_run<PS>(s + (16 << PS), above_cb, xchg);
        exchange_run<PS>(s + (24 << PS), above_cb + (8 << PS), true);
        exchange_run<PS>(s + (32 << PS), above_cr, xchg);
        exchange_run<PS>(s + (40 << PS), above_cr + (8 << PS), true);
        if (has_right) {
            exchange_run<PS>(s_right + (16 << PS), above_cb + (16 << PS), true);
            exchange_run<PS>(s_right + (32 << PS), above_cr + (16 << PS), true);
        }
    } else {
        // An eight-sample run covers the whole chroma width, including the sample the next
        // macroblock needs as its top-left, so it is swapped in both directions.
        exchange_run<PS>(s + (16 << PS), above_cb, true);
        exchange_run<PS>(s + (24 << PS), above_cr, true);
    }
}

// Luma-like intra prediction of plane p, with the 4x4/8x8 residual and the
// Intra16x16 DC transform.
template <int PS, bool Simple>
void predict_luma_plane(KRH264Context *h, KRH264SliceContext *sl, uint32_t mb_type,
                        bool bypass, const int *block_offset, ptrdiff_t ls, uint8_t *dest, int p)
{
    const KRH264SPS *sps = h->ps.active_sps;
    const KRH264PPS *pps = h->ps.active_pps;
    int16_t *mb = sl->mb_coeffs;
    const uint8_t *nnz = sl->nnz_grid;
    // In 4:4:4 the Cb and Cr planes are coded like luma but scale with their own chroma QP.
    const int qscale = p == 0 ? sl->qp : sl->chroma_qp[p - 1];
    const bool profile244 = !Simple && sps->profile_idc == 244;
    const int stride = static_cast<int>(ls);

    // Prediction and residual alternate block by block, because a later block predicts from the
    // finished samples of earlier ones. Adding all residuals at the end would give wrong
    // predictions.
    if (mb_type & KR_MB_INTRA4x4) {
        if (mb_type & KR_MB_8x8DCT) {
            KRH264TransformFunc dc_add = h->dsp.transform8x8_dc_add;
            KRH264TransformFunc add = h->dsp.transform8x8_add;
            if (!Simple && bypass)
                dc_add = add = h->dsp.residual8x8_add;
            // Four 8x8 blocks, each named by its first 4x4 block. Each holds 64 coefficients, so
            // block i = 4 starts at coefficient 64, plus 256 for each preceding plane.
            for (int i = 0; i < 16; i += 4) {
                uint8_t *ptr = dest + block_offset[i];
                const int dir = sl->intra_mode_grid[kr_h264_scan8[i]];
                int16_t *blk = coef_block(mb, PS, i * 16 + p * 256);
                if (!Simple && bypass && profile244 && dir <= 1) {
                    // The cast sends a negative build number to the second branch, since it
                    // becomes a very large unsigned value.
                    if (static_cast<unsigned>(h->x264_build) < 151U)
                        h->pred_dsp.intra8x8_add[dir](ptr, blk, ls);
                    else
                        h->pred_dsp.intra8x8_filtered_add[dir](
                            ptr, blk, (sl->topleft_avail_mask << i) & 0x8000,
                            (sl->topright_avail_mask << i) & 0x4000, stride);
                } else {
                    // Block i has its availability at bit 15 - i. For the top right, the mask
                    // 0x4000 picks the bit of block i + 1, the upper right 4x4 block of this 8x8
                    // block: for i = 4 that is bit 10, belonging to block 5.
                    h->pred_dsp.intra8x8[dir](ptr, (sl->topleft_avail_mask << i) & 0x8000,
                                              (sl->topright_avail_mask << i) & 0x4000, stride);
                    add_counted<PS>(dc_add, add, ptr, mb, i * 16 + p * 256,
                                    nnz[kr_h264_scan8[i + p * 16]], stride);
                }
            }
        } else {
            KRH264TransformFunc dc_add = h->dsp.transform4x4_dc_add;
            KRH264TransformFunc add = h->dsp.transform4x4_add;
            if (!Simple && bypass)
                dc_add = add = h->dsp.residual4x4_add;
            for (int i = 0; i < 16; i++) {
                uint8_t *ptr = dest + block_offset[i];
                const int dir = sl->intra_mode_grid[kr_h264_scan8[i]];
                int16_t *blk = coef_block(mb, PS, i * 16 + p * 256);
                if (!Simple && bypass && profile244 && dir <= 1) {
                    // This call does prediction and residual together, so the separate steps below
                    // are skipped.
                    h->pred_dsp.intra4x4_add[dir](ptr, blk, ls);
                    continue;
                }
                // Modes 3 and 7 read four samples right of the row above;
                // without them the last sample above stands in.
                alignas(8) uint8_t tr_copy[4 << PS];
                const uint8_t *topright = nullptr;
                if (dir == 3 || dir == 7) {
                    if ((sl->topright_avail_mask << i) & 0x8000) {
                        topright = ptr + (4 << PS) - ls;
                    } else {
                        const uint8_t *last = ptr + (3 << PS) - ls;
                        // Works on whole samples of 1 << PS bytes: a row above of 10, 20, 30, 40
                        // gives 40, 40, 40, 40.
                        for (int k = 0; k < 4; k++)
                            std::memcpy(tr_copy + (k << PS), last, 1 << PS);
                        topright = tr_copy;
                    }
                }
                h->pred_dsp.intra4x4[dir](ptr, topright, stride);
                add_counted<PS>(dc_add, add, ptr, mb, i * 16 + p * 256,
                                nnz[kr_h264_scan8[i + p * 16]], stride);
            }
        }
    } else {
        // The whole macroblock is predicted at once, and only the DC values are prepared here.
        // residual_luma_plane adds the blocks later and relies on the DC values being in place by
        // then.
        h->pred_dsp.intra16x16[sl->intra16x16_pred_mode](dest, stride);
        if (nnz[kr_h264_scan8[48 + p]]) {
            int16_t *base = coef_block(mb, PS, p * 256);
            const int16_t *dc = sl->dc_coeffs[p];
            if (Simple || !bypass) {
                h->dsp.luma_dc_dequant_transform(
                    base, dc, static_cast<int>(pps->dequant4_lists[p][qscale][0]));
            } else {
                // Maps a row-by-row position among the sixteen blocks to the H.264 block order.
                // Position 2 is block 4, so its DC goes to coefficient 64; position 4 is block 2
                // and goes to coefficient 32.
                static constexpr uint8_t kDcToBlock[16] = {0, 1, 4, 5, 2, 3, 6, 7,
                                                           8, 9, 12, 13, 10, 11, 14, 15};
                for (int k = 0; k < 16; k++)
                    coef_set(base, PS, kDcToBlock[k] * 16, coef_at(dc, PS, k));
            }
        }
    }
}

// Luma-like residual of plane p for macroblocks other than intra 4x4/8x8;
// inline, as it runs for nearly every macroblock and is mostly its calls.
template <int PS, bool Simple>
[[gnu::always_inline]] inline void
residual_luma_plane(KRH264Context *h, KRH264SliceContext *sl, uint32_t mb_type, bool bypass,
                    const int *block_offset, ptrdiff_t ls, uint8_t *dest, int p)
{
    // predict_luma_plane has already added these residuals, and a second pass would add them
    // twice.
    if (mb_type & KR_MB_INTRA4x4)
        return;
    int16_t *mb = sl->mb_coeffs;
    const uint8_t *nnz = sl->nnz_grid;
    const int stride = static_cast<int>(ls);
    // The coded pattern is not tested here, because an Intra16x16 macroblock can carry DC values
    // even when its luma pattern bits are zero.
    if (mb_type & KR_MB_INTRA16x16) {
        if (!Simple && bypass) {
            const int mode = sl->intra16x16_pred_mode;
            if (h->ps.active_sps->profile_idc == 244 && (mode == 1 || mode == 2)) {
                h->pred_dsp.intra16x16_add[mode](dest, block_offset, coef_block(mb, PS, p * 256),
                                                 ls);
            } else {
                for (int i = 0; i < 16; i++)
                    if (nnz[kr_h264_scan8[i + p * 16]] || coef_at(mb, PS, i * 16 + p * 256))
                        h->dsp.residual4x4_add(dest + block_offset[i],
                                               coef_block(mb, PS, i * 16 + p * 256), stride);
            }
        } else {
            // Offsetting the counts by 40 cells per plane puts those of plane p where the function
            // looks for the first plane's.
            h->dsp.luma_transform4x4_add_intra(dest, block_offset, coef_block(mb, PS, p * 256),
                                               stride, nnz + p * 40);
        }
    } else if (sl->coded_pattern & 15) {
        // The low four bits each stand for one 8x8 luma block. In 4:4:4 the same bits also gate
        // the Cb and Cr planes.
        if (!Simple && bypass) {
            const bool dct8 = mb_type & KR_MB_8x8DCT;
            const int di = dct8 ? 4 : 1;
            KRH264TransformFunc add = dct8 ? h->dsp.residual8x8_add : h->dsp.residual4x4_add;
            for (int i = 0; i < 16; i += di)
                if (nnz[kr_h264_scan8[i + p * 16]])
                    add(dest + block_offset[i], coef_block(mb, PS, i * 16 + p * 256), stride);
        } else if (mb_type & KR_MB_8x8DCT) {
            h->dsp.luma_transform8x8_add(dest, block_offset, coef_block(mb, PS, p * 256), stride,
                                         nnz + p * 40);
        } else {
            h->dsp.luma_transform4x4_add(dest, block_offset, coef_block(mb, PS, p * 256), stride,
                                         nnz + p * 40);
        }
    }
}

// Raw I_PCM samples into the picture.
template <int PS, bool Is444>
void copy_pcm(KRH264Context *h, KRH264SliceContext *sl, uint8_t *dest_y, uint8_t *dest_cb,
              uint8_t *dest_cr, ptrdiff_t ls, ptrdiff_t uvls)
{
    const KRH264SPS *sps = h->ps.active_sps;
    const int depth = sps->bit_depth_luma;
    const int cfi = sps->chroma_format_idc;
    // 8 chroma rows for 4:2:0 and 16 for 4:2:2.
    const int bh = 16 >> h->chroma_v_shift;
    const uint8_t *src = sl->pcm_samples;
    if constexpr (PS) {
        KRBitReader br;
        // The samples are packed without gaps, so the size is in bits: 4:2:0 at depth 10 gives 384
        // * 10 = 3840.
        kr_br_init(&br, src, kPcmSamples[cfi] * depth);
        // The reader is captured by reference and each call continues where the last one stopped,
        // so the planes must be read in the order luma, Cb, Cr.
        auto plane16 = [&](uint8_t *dst, ptrdiff_t stride, int w, int rows) {
            for (int i = 0; i < rows; i++) {
                uint16_t *row = reinterpret_cast<uint16_t *>(dst + i * stride);
                for (int j = 0; j < w; j++)
                    row[j] = static_cast<uint16_t>(kr_br_read(&br, depth));
            }
        };
        plane16(dest_y, ls, 16, 16);
        if (Is444) {
            plane16(dest_cb, ls, 16, 16);
            plane16(dest_cr, ls, 16, 16);
        } else if (cfi == 0) {
            // Monochrome streams carry no chroma samples, so both planes are filled with mid-grey,
            // which is 512 at depth 10.
            for (int i = 0; i < bh; i++) {
                uint16_t *cb = reinterpret_cast<uint16_t *>(dest_cb + i * uvls);
                uint16_t *cr = reinterpret_cast<uint16_t *>(dest_cr + i * uvls);
                for (int j = 0; j < 8; j++)
                    cb[j] = cr[j] = static_cast<uint16_t>(1 << (depth - 1));
            }
        } else {
            plane16(dest_cb, uvls, 8, bh);
            plane16(dest_cr, uvls, 8, bh);
        }
    } else {
        for (int i = 0; i < 16; i++)
            std::memcpy(dest_y + i * ls, src + 16 * i, 16);
        if (Is444) {
            for (int i = 0; i < 16; i++) {
                std::memcpy(dest_cb + i * ls, src + 256 + 16 * i, 16);
                std::memcpy(dest_cr + i * ls, src + 512 + 16 * i, 16);
            }
        } else if (cfi == 0) {
            for (int i = 0; i < bh; i++) {
                std::memset(dest_cb + i * uvls, 1 << (depth - 1), 8);
                std::memset(dest_cr + i * uvls, 1 << (depth - 1), 8);
            }
        } else {
            for (int i = 0; i < bh; i++) {
                std::memcpy(dest_cb + i * uvls, src + 256 + 8 * i, 8);
                // Cr follows the 8 * bh bytes of Cb, so it starts at byte 320 for 4:2:0 and 384
                // for 4:2:2.
                std::memcpy(dest_cr + i * uvls, src + 256 + 8 * bh + 8 * i, 8);
            }
        }
    }
}

// In an MBAFF frame the reference grid of a field macroblock points at the
// field entries 16.. of the lists, same parity for even indices.
inline void remap_field_refs(KRH264SliceContext *sl, uint32_t mb_type)
{
    for (int list = 0; list < sl->list_count; list++) {
        // The mask is 0x3000 for list 0 and 0xC000 for list 1. If the type has neither bit for a
        // list, that list's grid stays as it is.
        if (!(mb_type & (0x3000u << (2 * list))))
            continue;
        int8_t *grid = sl->ref_grid[list];
        if (mb_type & KR_MB_16x16) {
            // Reference 2 becomes 18 in an even macroblock row and 19 in an odd one; reference 3
            // becomes 19 and 18. The grid is rewritten in place, so this may run only once per
            // macroblock.
            const int8_t r = static_cast<int8_t>((16 + grid[kr_h264_scan8[0]]) ^ (sl->mb_y & 1));
            for (int y = 0; y < 4; y++)
                std::memset(grid + kr_h264_scan8[0] + 8 * y, r, 4);
        } else {
            for (int i = 0; i < 16; i += 4) {
                const int r = grid[kr_h264_scan8[i]];
                // A negative entry means no reference. Remapping it would turn -1 into 15, which
                // looks like a real list index.
                if (r < 0)
                    continue;
                const int8_t v = static_cast<int8_t>((16 + r) ^ (sl->mb_y & 1));
                grid[kr_h264_scan8[i]] = grid[kr_h264_scan8[i] + 1] = v;
                grid[kr_h264_scan8[i] + 8] = grid[kr_h264_scan8[i] + 9] = v;
            }
        }
    }
}

// Prediction goes into the picture first and the residual is added on top. With Simple set, the
// field, PCM and bypass tests are constantly false, so the caller must pick that variant only for
// macroblocks that need none of them, as kr_h264_hl_decode_mb does.
template <int PS, bool Is444, bool Simple>
void reconstruct_mb(KRH264Context *h, KRH264SliceContext *sl)
{
    const int mb_x = sl->mb_x;
    const int mb_y = sl->mb_y;
    const uint32_t mb_type = h->cur_pic.mb_type[sl->mb_index];
    const KRH264SPS *sps = h->ps.active_sps;
    const int cfi = sps->chroma_format_idc;
    const int bh = Is444 ? 16 : 16 >> h->chroma_v_shift;
    NXFrame *f = h->cur_pic.f;
    // QP 0 alone is not lossless; the SPS flag must be set too. Otherwise such a macroblock takes
    // the complex path but uses the normal transforms.
    const bool bypass =
        !Simple && sl->qp == 0 && sps->qpprime_y_zero_transform_bypass_flag;

    uint8_t *dest[3];
    dest[0] = f->data[0] + ((static_cast<ptrdiff_t>(mb_x) << PS) + mb_y * sl->linesize) * 16;
    if (Is444) {
        dest[1] = f->data[1] + ((static_cast<ptrdiff_t>(mb_x) << PS) + mb_y * sl->linesize) * 16;
        dest[2] = f->data[2] + ((static_cast<ptrdiff_t>(mb_x) << PS) + mb_y * sl->linesize) * 16;
    } else {
        dest[1] = f->data[1] + (static_cast<ptrdiff_t>(mb_x) << PS) * 8 + mb_y * sl->uvlinesize * bh;
        dest[2] = f->data[2] + (static_cast<ptrdiff_t>(mb_x) << PS) * 8 + mb_y * sl->uvlinesize * bh;
    }
    // The hint only forms addresses; nothing is read through them.
    {
        // Aims 64 samples ahead, four macroblocks on. The starting row cycles through 0, 4, 8 and
        // 12 with mb_x, which spreads the hints over the macroblock's height. Integer arithmetic
        // avoids forming pointers outside the picture.
        const uintptr_t y = reinterpret_cast<uintptr_t>(dest[0]) +
                            4 * (mb_x & 3) * sl->linesize + (64 << PS);
        kr_h264_prefetch_rows<4>(y, sl->linesize);
        if (!Is444) {
            const uintptr_t c = reinterpret_cast<uintptr_t>(dest[1]) +
                                (mb_x & 7) * sl->uvlinesize + (64 << PS);
            // The distance from Cb to Cr is passed in place of a line step, so one call serves
            // both planes.
            kr_h264_prefetch_rows<2>(c, dest[2] - dest[1]);
        }
    }

    const int *block_offset = h->block_offset;
    ptrdiff_t ls, uvls;
    if (!Simple && sl->mb_field_decoding_flag) {
        ls = sl->mb_line_step = sl->linesize * 2;
        uvls = sl->mb_uv_line_step = (Is444 ? sl->linesize : sl->uvlinesize) * 2;
        // Entries from 48 on are the block offsets for the doubled line step.
        block_offset = &h->block_offset[48];
        if (mb_y & 1) {
            dest[0] -= sl->linesize * 15;
            if (Is444) {
                dest[1] -= sl->linesize * 15;
                dest[2] -= sl->linesize * 15;
            } else {
                dest[1] -= sl->uvlinesize * (bh - 1);
                dest[2] -= sl->uvlinesize * (bh - 1);
            }
        }
        if (h->mbaff_frame)
            remap_field_refs(sl, mb_type);
    } else {
        ls = sl->mb_line_step = sl->linesize;
        uvls = sl->mb_uv_line_step = Is444 ? sl->linesize : sl->uvlinesize;
    }

    // PCM samples are final, so neither prediction nor residual may follow.
    if (!Simple && (mb_type & KR_MB_INTRA_PCM)) {
        copy_pcm<PS, Is444>(h, sl, dest[0], dest[1], dest[2], ls, uvls);
        return;
    }

    if (mb_type & KR_MB_INTRA_MASK) {
        // With the loop filter off, the row above is still unfiltered and needs no exchange.
        if (sl->deblocking_mode)
            exchange_top_border<PS, Is444, Simple>(h, sl, dest[0], dest[1], dest[2], ls, uvls,
                                                   true);
        if (Is444) {
            for (int p = 0; p < 3; p++)
                predict_luma_plane<PS, Simple>(h, sl, mb_type, bypass, block_offset + 16 * p, ls,
                                               dest[p], p);
        } else {
            h->pred_dsp.intra_chroma[sl->chroma_pred_mode](dest[1], static_cast<int>(uvls));
            h->pred_dsp.intra_chroma[sl->chroma_pred_mode](dest[2], static_cast<int>(uvls));
            predict_luma_plane<PS, Simple>(h, sl, mb_type, bypass, block_offset, ls, dest[0], 0);
        }
        if (sl->deblocking_mode)
            exchange_top_border<PS, Is444, Simple>(h, sl, dest[0], dest[1], dest[2], ls, uvls,
                                                   false);
    } else if (Simple && !Is444 &&
               (mb_type & (KR_MB_16x16 | KR_MB_P0L0 | KR_MB_P0L1)) ==
                   (KR_MB_16x16 | KR_MB_P0L0) &&
               sl->weights.weighting_mode != 1) {
        // Most inter macroblocks: one list-0 16x16 partition, unweighted.
        if (cfi == 2)
            mc_inter16_l0_frame<PS, 2>(h, sl, mb_x, mb_y, ls, uvls, dest[0], dest[1], dest[2]);
        else
            mc_inter16_l0_frame<PS, 1>(h, sl, mb_x, mb_y, ls, uvls, dest[0], dest[1], dest[2]);
    } else if (Is444) {
        kr_h264_mc_inter_mb<PS, 3>(h, sl, dest[0], dest[1], dest[2]);
    } else if (cfi == 2) {
        kr_h264_mc_inter_mb<PS, 2>(h, sl, dest[0], dest[1], dest[2]);
    } else {
        // 4:0:0 has no variant of its own and runs through the 4:2:0 one.
        kr_h264_mc_inter_mb<PS, 1>(h, sl, dest[0], dest[1], dest[2]);
    }
    // A skipped macroblock codes no blocks; the coded pattern and count grid
    // still hold an earlier macroblock's.
    if (mb_type & KR_MB_SKIP)
        return;

    if (Is444) {
        for (int p = 0; p < 3; p++)
            residual_luma_plane<PS, Simple>(h, sl, mb_type, bypass, block_offset + 16 * p, ls,
                                            dest[p], p);
        // The Cb and Cr residuals are already added as luma-like planes, and the code below is for
        // subsampled chroma only.
        return;
    }
    residual_luma_plane<PS, Simple>(h, sl, mb_type, bypass, block_offset, ls, dest[0], 0);

    // Bits 4 and 5 of the coded pattern announce chroma coefficients; with both clear the
    // prediction stands as it is.
    if (!(sl->coded_pattern & 0x30))
        return;
    int16_t *mb = sl->mb_coeffs;
    const uint8_t *nnz = sl->nnz_grid;
    const int stride = static_cast<int>(uvls);
    if (!Simple && bypass) {
        const int mode = sl->chroma_pred_mode;
        if ((mb_type & KR_MB_INTRA_MASK) && sps->profile_idc == 244 && (mode == 1 || mode == 2)) {
            h->pred_dsp.intra_chroma_add[mode](dest[1], block_offset + 16,
                                               coef_block(mb, PS, 16 * 16), uvls);
            h->pred_dsp.intra_chroma_add[mode](dest[2], block_offset + 32,
                                               coef_block(mb, PS, 32 * 16), uvls);
        } else {
            // Cb uses blocks from 16 and Cr from 32, so their coefficients start at 256 and 512.
            // The first coefficient is tested besides the count, since a block may hold only a DC
            // value.
            for (int j = 1; j < 3; j++) {
                for (int i = 16 * j; i < 16 * j + 4; i++)
                    if (nnz[kr_h264_scan8[i]] || coef_at(mb, PS, i * 16))
                        h->dsp.residual4x4_add(dest[j] + block_offset[i],
                                               coef_block(mb, PS, i * 16), stride);
                // 4:2:2 has four more blocks per plane. Their coefficients follow directly, but
                // their counts and offsets sit four entries further on: block 20 has coefficients
                // from 320, yet uses entry 24 of the other two tables.
                if (cfi == 2)
                    for (int i = 16 * j + 4; i < 16 * j + 8; i++)
                        if (nnz[kr_h264_scan8[i + 4]] || coef_at(mb, PS, i * 16))
                            h->dsp.residual4x4_add(dest[j] + block_offset[i + 4],
                                                   coef_block(mb, PS, i * 16), stride);
            }
        }
        return;
    }
    const KRH264PPS *pps = h->ps.active_pps;
    // In 4:2:2 the chroma DC is scaled with a QP three higher, so a chroma QP of 28 selects entry
    // 31.
    const int q = cfi == 2 ? 3 : 0;
    const bool intra = mb_type & KR_MB_INTRA_MASK;
    // Cb takes scaling list 1 for intra and 4 for inter macroblocks; Cr takes 2 and 5. A zero DC
    // count skips the transform.
    if (nnz[kr_h264_scan8[49]])
        h->dsp.chroma_dc_dequant_transform(
            coef_block(mb, PS, 16 * 16),
            static_cast<int>(pps->dequant4_lists[intra ? 1 : 4][sl->chroma_qp[0] + q][0]));
    if (nnz[kr_h264_scan8[50]])
        h->dsp.chroma_dc_dequant_transform(
            coef_block(mb, PS, 32 * 16),
            static_cast<int>(pps->dequant4_lists[intra ? 2 : 5][sl->chroma_qp[1] + q][0]));
    uint8_t *planes[2] = {dest[1], dest[2]};
    // Must come after both DC transforms, which write into the coefficient blocks added here. The
    // tables are passed from their start, not from the first chroma block.
    h->dsp.chroma_transform4x4_add(planes, block_offset, mb, stride, nnz);
}

} // namespace
