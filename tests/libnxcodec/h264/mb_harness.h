// A small decoder and slice context for macroblock-level H.264 tests: one
// picture of mb_w x mb_h macroblocks with its per-macroblock tables, the
// DSP tables for a bit depth and chroma format, and the slice scratch.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "libnxcodec/h264/mb.h"
#include "libnxcodec/h264/h264dec.h"
#include "libnxutil/frame.h"
#include "libnxutil/pixfmt.h"

namespace h264_mb_test {

// One picture's planes, exactly the size of the picture so that the address
// checker sees any read outside it.
struct TestPicture {
    // The frame only borrows the memory that plane owns, through pointers that init() stores, so a
    // copied TestPicture would still point at the source's samples.
    NXFrame frame{};
    std::vector<uint8_t> plane[3];
    int width = 0, height = 0, cw = 0, ch = 0, ps = 0;

    void init(int w, int h, int pixel_shift, int chroma_idc)
    {
        width = w;
        height = h;
        ps = pixel_shift;
        // A 16x16 luma picture gives 8x8 chroma for chroma_idc 1, 8x16 for 2 and 16x16 for 3.
        // Value 0 still gets 8x8 planes.
        cw = chroma_idc == 3 ? w : w / 2;
        ch = chroma_idc == 1 || chroma_idc == 0 ? h / 2 : h;
        frame.width = w;
        frame.height = h;
        frame.format = NX_PIX_FMT_YUV420P;
        for (int p = 0; p < 3; p++) {
            const int pw = p ? cw : w;
            const int ph = p ? ch : h;
            plane[p].assign(static_cast<size_t>(pw << ps) * ph, 0);
            frame.data[p] = plane[p].data();
            // Strides count bytes while widths count samples: 32 samples at pixel_shift 1 give 64.
            // sample() and set() rely on this.
            frame.linesize[p] = pw << ps;
        }
    }
    int sample(int p, int x, int y) const
    {
        const uint8_t *row = frame.data[p] + static_cast<ptrdiff_t>(y) * frame.linesize[p];
        if (ps) {
            uint16_t v;
            // Goes through memcpy because the plane is a byte array, which avoids an aliased or
            // misaligned 16-bit read.
            std::memcpy(&v, row + 2 * x, 2);
            return v;
        }
        return row[x];
    }
    void set(int p, int x, int y, int v)
    {
        uint8_t *row = frame.data[p] + static_cast<ptrdiff_t>(y) * frame.linesize[p];
        if (ps) {
            // Keeps the low 16 bits and does not clip to the bit depth, so v must already be in
            // range.
            const uint16_t s = static_cast<uint16_t>(v);
            std::memcpy(row + 2 * x, &s, 2);
        } else {
            row[x] = static_cast<uint8_t>(v);
        }
    }
    void fill_random(std::mt19937 &rng, int depth)
    {
        // Both bounds are inclusive, so depth 10 draws 0 to 1023. A depth above 8 needs ps set to
        // 1, or set() would cut the values to 8 bits.
        std::uniform_int_distribution<int> d(0, (1 << depth) - 1);
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < (p ? ch : height); y++)
                for (int x = 0; x < (p ? cw : width); x++)
                    set(p, x, y, d(rng));
    }
};

// Owns all the memory that the contexts point into. It must stay where it was built, since
// cur_pic.f holds the address of pic.frame, and its vectors must not be resized afterwards.
struct MbHarness {
    std::unique_ptr<KRH264Context> h = std::make_unique<KRH264Context>();
    std::unique_ptr<KRH264SliceContext> sl = std::make_unique<KRH264SliceContext>();
    std::unique_ptr<KRH264SPS> sps = std::make_unique<KRH264SPS>();
    std::unique_ptr<KRH264PPS> pps = std::make_unique<KRH264PPS>();
    // Six lists of KR_H264_QP_ROWS rows with 16 factors each, all equal, so scaling depends on
    // neither list, qp nor coefficient position.
    std::vector<uint32_t> dequant4 = std::vector<uint32_t>(6 * KR_H264_QP_ROWS * 16, 16);
    TestPicture pic;
    int guard = 0;
    std::vector<uint32_t> mb_type;
    std::vector<int8_t> mb_qp;
    std::vector<uint16_t> mb_slice;
    std::vector<uint16_t> mb_cbp;
    std::vector<uint8_t> mb_nnz;
    std::vector<uint32_t> mb_to_block;
    std::vector<int16_t> mv[2];
    std::vector<int8_t> ref_idx[2];
    std::vector<uint8_t> edge, bipred, top_rows[2];

    MbHarness(int mb_w, int mb_h, int depth, int chroma_idc)
    {
        KRH264Context *c = h.get();
        const int ps = depth > 8 ? 1 : 0;
        c->mb_width = mb_w;
        c->mb_height = mb_h;
        // The spare column keeps row ends apart. With mb_w 2 the stride is 3, so the left
        // neighbour of (0, 1) is entry 2, which belongs to no macroblock, and not (1, 0) at entry
        // 1.
        c->mb_stride = mb_w + 1;
        c->mb_num = mb_w * mb_h;
        c->mv_stride = 4 * mb_w;
        c->pixel_shift = ps;
        c->chroma_h_shift = chroma_idc == 3 ? 0 : 1;
        c->chroma_v_shift = chroma_idc <= 1 ? 1 : 0;
        c->picture_structure = KR_H264_PICT_FRAME;
        c->x264_build = -1;
        sps->chroma_format_idc = chroma_idc;
        sps->bit_depth_luma = sps->bit_depth_chroma = depth;
        sps->profile_idc = 100;
        for (int list = 0; list < 6; list++)
            pps->dequant4_lists[list] =
                reinterpret_cast<uint32_t (*)[16]>(&dequant4[list * KR_H264_QP_ROWS * 16]);
        // An identity map, so chroma uses the same qp as luma.
        for (int q = 0; q < KR_H264_QP_ROWS; q++)
            pps->chroma_qp_map[0][q] = pps->chroma_qp_map[1][q] = static_cast<uint8_t>(q);
        c->ps.active_sps = sps.get();
        c->ps.active_pps = pps.get();

        kr_h264dsp_setup(&c->dsp, depth, chroma_idc);
        kr_h264chroma_setup(&c->chroma_dsp, depth);
        kr_h264qpel_setup(&c->qpel_dsp, depth);
        kr_h264_pred_setup(&c->pred_dsp, NX_CODEC_ID_H264, depth, chroma_idc);
        kr_videodsp_setup(&c->video_dsp, depth);

        pic.init(16 * mb_w, 16 * mb_h, ps, chroma_idc);
        c->cur_pic.f = &pic.frame;

        // Lets index 0 reach two rows up and one entry left without leaving the tables. For 2x2
        // macroblocks the stride is 3, guard is 7 and entries is 16, so indexes -7 to 8 are valid.
        guard = 2 * c->mb_stride + 1;
        const size_t entries = static_cast<size_t>(guard) + c->mb_stride * (mb_h + 1);
        mb_type.assign(entries, 0);
        mb_qp.assign(entries, 0);
        // Every entry, guards included, starts with a number that a test's slice should not use,
        // so neighbours belong to no slice until a test fills them in.
        mb_slice.assign(entries, 0xFFFF);
        mb_cbp.assign(entries, 0);
        mb_nnz.assign(entries * 48, 0);
        mb_to_block.assign(entries, 0);
        c->cur_pic.mb_type = mb_type.data() + guard;
        c->cur_pic.mb_qp = mb_qp.data() + guard;
        c->mb_slice = mb_slice.data() + guard;
        c->mb_cbp = mb_cbp.data() + guard;
        c->mb_nnz = reinterpret_cast<uint8_t(*)[48]>(mb_nnz.data()) + guard;
        c->mb_to_block_index = mb_to_block.data() + guard;
        // Gives the index of the macroblock's top left 4x4 block in the motion table. With mb_w 2,
        // (1, 1) gives 4 * (1 + 8) = 36, which is column 4 of block row 4 at mv_stride 8.
        for (int y = 0; y < mb_h; y++)
            for (int x = 0; x < mb_w; x++)
                c->mb_to_block_index[x + y * c->mb_stride] = 4u * (x + y * 4u * mb_w);
        for (int list = 0; list < 2; list++) {
            // The 8 extra values are four vectors, all placed in front by the + 4 below, so
            // indexes -4 to -1 can be read.
            mv[list].assign(static_cast<size_t>(16) * mb_w * mb_h * 2 + 8, 0);
            c->cur_pic.motion_vectors[list] = reinterpret_cast<int16_t(*)[2]>(mv[list].data()) + 4;
            ref_idx[list].assign(entries * 4, -1);
            c->cur_pic.ref_idx[list] = ref_idx[list].data() + 4 * guard;
        }

        // Block offsets for frame macroblocks, then field macroblocks.
        const int64_t ls = pic.frame.linesize[0];
        const int64_t uvls = pic.frame.linesize[1];
        // The scan table is 8 entries wide, so the low three bits of the difference are the column
        // and the rest the row. With 8-bit samples and a stride of 32, column 1, row 2 gives 4 +
        // 256 = 260, or 4 + 512 = 516 for field macroblocks, whose lines lie two apart.
        for (int i = 0; i < 16; i++) {
            const int col = (kr_h264_scan8[i] - kr_h264_scan8[0]) & 7;
            const int row = (kr_h264_scan8[i] - kr_h264_scan8[0]) >> 3;
            c->block_offset[i] = static_cast<int>((4 * col << ps) + 4 * ls * row);
            c->block_offset[48 + i] = static_cast<int>((4 * col << ps) + 8 * ls * row);
        }
        for (int i = 0; i < 16; i++) {
            const int col = (kr_h264_scan8[i] - kr_h264_scan8[0]) & 7;
            const int row = (kr_h264_scan8[i] - kr_h264_scan8[0]) >> 3;
            for (int plane = 16; plane <= 32; plane += 16) {
                const int64_t s = chroma_idc == 3 ? ls : uvls;
                c->block_offset[plane + i] = static_cast<int>((4 * col << ps) + 4 * s * row);
                c->block_offset[48 + plane + i] = static_cast<int>((4 * col << ps) + 8 * s * row);
            }
        }
        // In 4:2:2 the lower 8x8 half of each chroma plane repeats the first four offsets, moved
        // down 8 lines, or 16 for field. This overwrites entries 8 to 11 from the loop above, so
        // it has to run after it.
        if (chroma_idc == 2)
            for (int plane = 16; plane <= 32; plane += 16)
                for (int i = 0; i < 4; i++) {
                    c->block_offset[plane + 8 + i] = c->block_offset[plane + i] + static_cast<int>(8 * uvls);
                    c->block_offset[48 + plane + 8 + i] =
                        c->block_offset[48 + plane + i] + static_cast<int>(16 * uvls);
                }

        KRH264SliceContext *s = sl.get();
        s->h = c;
        s->linesize = s->mb_line_step = pic.frame.linesize[0];
        s->uvlinesize = s->mb_uv_line_step = pic.frame.linesize[1];
        // Rounds to a multiple of 32 with at least 32 bytes to spare: a stride of 32 gives 64, and
        // 48 gives 96.
        const size_t a = static_cast<size_t>(std::abs(s->linesize) + 63) & ~size_t{31};
        edge.assign(42 * a, 0);
        bipred.assign(96 * a, 0);
        s->edge_scratch = edge.data();
        s->bipred_scratch = bipred.data();
        for (int k = 0; k < 2; k++) {
            top_rows[k].assign(static_cast<size_t>(96) * mb_w, 0);
            s->unfiltered_top_rows[k] = reinterpret_cast<uint8_t(*)[96]>(top_rows[k].data());
        }
        s->list_count = 1;
        s->qp = 26;
    }

    // Places the slice at macroblock (x, y) with the given type word.
    void at(int x, int y, uint32_t type)
    {
        // Coordinates are in macroblocks and are not checked. Only the type entry is written, so
        // the other tables keep what earlier calls or the test left there.
        sl->mb_x = x;
        sl->mb_y = y;
        sl->mb_index = x + y * h->mb_stride;
        h->cur_pic.mb_type[sl->mb_index] = type;
    }
};

} // namespace h264_mb_test
