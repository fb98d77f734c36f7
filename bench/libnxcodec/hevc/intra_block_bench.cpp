// The HEVC intra prediction driver per transform block: reference lines,
// substitution, smoothing and the predictor, for an 8x8 luma block with
// every neighbour available, all 35 modes in turn, 8 and 10 bits, with
// and without constrained intra prediction (time per block).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "libnxcodec/hevc/ctu.h"
#include "libnxcodec/hevc/hevcdec.h"
#include "libnxcodec/hevc/hevcpred.h"
#include "libnxcodec/hevc/mvs.h"
#include "libnxutil/frame.h"

namespace {

// Sets up a 64x64 picture by hand, with parameter sets, z-scan table, motion field and random
// planes, then calls the intra prediction driver on one block over and over, changing the mode
// between calls. No stream is decoded. The structures point at one another and at members of this
// struct, so an object must stay where it was built: moving it would leave those pointers aimed at
// the old one.
struct Picture {
    explicit Picture(int depth)
    {
        constexpr int kSize = 64, kLog2Ctb = 5, kLog2MinTb = 2;
        sps.chroma_format_idc = 1;
        sps.bit_depth_luma = sps.bit_depth_chroma = depth;
        sps.sample_shift = depth > 8;
        sps.pic_width_in_luma_samples = sps.pic_height_in_luma_samples = kSize;
        sps.log2_ctb_size = kLog2Ctb;
        sps.log2_min_tb_size = kLog2MinTb;
        sps.log2_min_cb_size = 3;
        sps.log2_min_pb_size = 2;
        sps.pic_width_in_min_pbs = sps.pic_height_in_min_pbs = kSize >> 2;
        sps.ctb_min_tb_mask = (1 << (kLog2Ctb - kLog2MinTb)) - 1;
        sps.chroma_shift_x[1] = sps.chroma_shift_x[2] = 1;
        sps.chroma_shift_y[1] = sps.chroma_shift_y[2] = 1;
        // The table is 9x9: the 8x8 block addresses of one CTB behind a border row and column of
        // -1. min_tb_addr_zs points at entry (0, 0), so an index of -1 in x or y still lands
        // inside it.
        const int m = sps.ctb_min_tb_mask, stride = m + 2;
        zs.assign(size_t(stride * stride), -1);
        for (int y = 0; y <= m; y++)
            for (int x = 0; x <= m; x++) {
                // Interleaves the coordinates into a z-order address, x in the even bits and y in
                // the odd ones: x = 3 gives 5, y = 5 gives 34, together 39.
                int v = 0;
                for (int b = 0; b < 8; b++)
                    v |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
                zs[size_t((y + 1) * stride + x + 1)] = v;
            }
        pps.sps = &sps;
        pps.min_tb_addr_zs = zs.data() + stride + 1;
        mf.assign(size_t(16 * 16), KRHEVCBlockMotion{});
        pic.motion_field = mf.data();
        std::mt19937 rng(7);
        for (int c = 0; c < 3; c++) {
            const int w = c ? kSize / 2 : kSize;
            planes[c].resize(size_t(w * w) << sps.sample_shift);
            for (uint8_t &b : planes[c])
                b = uint8_t(rng() & (depth > 8 ? 0x7f : 0xff));
            frame.data[c] = planes[c].data();
            frame.linesize[c] = w << sps.sample_shift;
        }
        pic.tf.f = &frame;
        s->current_pic = &pic;
        kr_hevc_pred_init(&s->hpc, depth);
        lc->decoder = s.get();
        lc->nbr_avail = KRHEVCNeighbourAvail{1, 1, 1, 1, 1, 1};
    }

    std::unique_ptr<KRHEVCContext> s{new KRHEVCContext()};
    std::unique_ptr<KRHEVCLocalContext> lc{new KRHEVCLocalContext()};
    KRHEVCSPS sps{};
    KRHEVCPPS pps{};
    KRHEVCFrame pic{};
    NXFrame frame{};
    std::vector<uint8_t> planes[3];
    std::vector<int32_t> zs;
    std::vector<KRHEVCBlockMotion> mf;
};

void BM_HevcIntraBlock8x8(benchmark::State &state)
{
    Picture p(int(state.range(0)));
    // The motion field set below has 16 entries to a row, so its odd entries form vertical
    // stripes. Column 3, just left of the block at x = 16, is all inter, while the blocks above
    // alternate.
    p.pps.constrained_intra_pred_flag = uint8_t(state.range(1));
    // Every other minimum block inter-coded: the substitution has work.
    for (size_t i = 0; i < p.mf.size(); i++)
        p.mf[i].pred_flag = (i & 1) ? KR_HEVC_PF_L0 : KR_HEVC_PF_INTRA;
    int mode = 0;
    for (auto _ : state) {
        p.lc->tu.intra_pred_mode = mode;
        p.s->hpc.intra_block[1](p.lc.get(), &p.pps, 16, 16, 0);
        mode = mode == 34 ? 0 : mode + 1;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_HevcIntraBlock8x8)
    ->ArgNames({"depth", "cip"})
    ->Args({8, 0})
    ->Args({10, 0})
    ->Args({8, 1})
    ->Args({10, 1});

} // namespace
