// The HEVC intra prediction driver (kr_hevc_intra_block): which reference
// samples it takes, how it substitutes the others, when it smooths, and
// that constrained intra prediction, done sample by sample as H.265
// 8.4.4.2.2 states it, gives the lines of the grouped passes (runs of four
// samples, leftward/downward/upward/rightward) on random intra/inter maps.
// The predictors are replaced by spies that record the lines they get.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "libnxcodec/hevc/ctu.h"
#include "libnxcodec/hevc/hevcdec.h"
#include "libnxcodec/hevc/hevcpred.h"
#include "libnxcodec/hevc/mvs.h"
#include "libnxutil/frame.h"

namespace {

// ------------------------------------------------------------------ spies

enum class Kernel { None, Planar, DC, Angular };

struct Seen {
    Kernel kernel = Kernel::None;
    int n = 0, mode = -1, c_idx = -1;
    std::vector<int> top, left; // indices -1 .. 2N - 1 at [0 .. 2N]
};
Seen g_seen;

template <typename Pixel>
void record(Kernel k, int n, const void *top, const void *left)
{
    const Pixel *t = static_cast<const Pixel *>(top), *l = static_cast<const Pixel *>(left);
    g_seen.kernel = k;
    g_seen.n = n;
    g_seen.top.assign(t - 1, t + 2 * n);
    g_seen.left.assign(l - 1, l + 2 * n);
}

template <typename Pixel, int N>
void spy_planar(void *, const void *top, const void *left, ptrdiff_t)
{
    record<Pixel>(Kernel::Planar, N, top, left);
    g_seen.mode = 0;
}

template <typename Pixel>
void spy_dc(void *, const void *top, const void *left, ptrdiff_t, int log2_size, int c_idx)
{
    record<Pixel>(Kernel::DC, 1 << log2_size, top, left);
    g_seen.mode = 1;
    g_seen.c_idx = c_idx;
}

template <typename Pixel, int N>
void spy_angular(void *, const void *top, const void *left, ptrdiff_t, int c_idx, int mode)
{
    record<Pixel>(Kernel::Angular, N, top, left);
    g_seen.mode = mode;
    g_seen.c_idx = c_idx;
}

template <typename Pixel>
void install_spies(KRHEVCPredFuncs *p)
{
    p->planar[0] = spy_planar<Pixel, 4>;
    p->planar[1] = spy_planar<Pixel, 8>;
    p->planar[2] = spy_planar<Pixel, 16>;
    p->planar[3] = spy_planar<Pixel, 32>;
    p->dc = spy_dc<Pixel>;
    p->angular[0] = spy_angular<Pixel, 4>;
    p->angular[1] = spy_angular<Pixel, 8>;
    p->angular[2] = spy_angular<Pixel, 16>;
    p->angular[3] = spy_angular<Pixel, 32>;
}

// ---------------------------------------------------------------- harness

// A picture with its parameter sets, motion field and a local context, as
// the decoder holds them while it decodes a block.
struct Scene {
    int depth = 8, chroma_format = 1;
    int width = 64, height = 64;
    int log2_ctb = 5, log2_min_tb = 2, log2_min_cb = 3;
    std::unique_ptr<KRHEVCContext> s{new KRHEVCContext()};
    std::unique_ptr<KRHEVCLocalContext> lc{new KRHEVCLocalContext()};
    KRHEVCSPS sps{};
    KRHEVCPPS pps{};
    KRHEVCFrame pic{};
    NXFrame frame{};
    std::vector<uint16_t> planes[3]; // samples, also at depth 8 (stored as bytes there)
    std::vector<uint8_t> bytes[3];
    std::vector<int32_t> zs;
    std::vector<KRHEVCBlockMotion> mf;

    void build()
    {
        sps.chroma_format_idc = chroma_format;
        sps.bit_depth_luma = sps.bit_depth_chroma = depth;
        sps.sample_shift = depth > 8;
        sps.pic_width_in_luma_samples = width;
        sps.pic_height_in_luma_samples = height;
        sps.log2_ctb_size = log2_ctb;
        sps.log2_min_tb_size = log2_min_tb;
        sps.log2_min_cb_size = log2_min_cb;
        sps.log2_min_pb_size = log2_min_cb - 1;
        sps.pic_width_in_min_pbs = width >> sps.log2_min_pb_size;
        sps.pic_height_in_min_pbs = height >> sps.log2_min_pb_size;
        sps.ctb_min_tb_mask = (1 << (log2_ctb - log2_min_tb)) - 1;
        const int sx[4] = {0, 1, 1, 0}, sy[4] = {0, 1, 0, 0};
        for (int c = 0; c < 3; c++) {
            sps.chroma_shift_x[c] = c ? sx[chroma_format] : 0;
            sps.chroma_shift_y[c] = c ? sy[chroma_format] : 0;
        }
        const int m = sps.ctb_min_tb_mask, stride = m + 2;
        zs.assign(size_t(stride * stride), -1);
        for (int y = 0; y <= m; y++)
            for (int x = 0; x <= m; x++) {
                int v = 0;
                for (int b = 0; b < 8; b++)
                    v |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
                zs[size_t((y + 1) * stride + x + 1)] = v;
            }
        pps.sps = &sps;
        pps.min_tb_addr_zs = zs.data() + stride + 1;
        mf.assign(size_t(sps.pic_width_in_min_pbs * sps.pic_height_in_min_pbs), KRHEVCBlockMotion{});
        pic.motion_field = mf.data();
        for (int c = 0; c < 3; c++) {
            const int w = width >> sps.chroma_shift_x[c], h = height >> sps.chroma_shift_y[c];
            bytes[c].assign(size_t(w * h) << sps.sample_shift, 0);
            frame.data[c] = bytes[c].data();
            frame.linesize[c] = w << sps.sample_shift;
        }
        pic.tf.f = &frame;
        s->current_pic = &pic;
        kr_hevc_pred_init(&s->hpc, depth);
        if (depth > 8)
            install_spies<uint16_t>(&s->hpc);
        else
            install_spies<uint8_t>(&s->hpc);
        lc->decoder = s.get();
    }

    int plane_width(int c) const { return width >> sps.chroma_shift_x[c]; }
    void set(int c, int x, int y, int v)
    {
        const size_t i = size_t(y * plane_width(c) + x);
        if (depth > 8) {
            const uint16_t w = uint16_t(v);
            std::memcpy(&bytes[c][2 * i], &w, 2);
        } else {
            bytes[c][i] = uint8_t(v);
        }
    }
    int get(int c, int x, int y) const
    {
        const size_t i = size_t(y * plane_width(c) + x);
        if (depth > 8) {
            uint16_t w;
            std::memcpy(&w, &bytes[c][2 * i], 2);
            return w;
        }
        return bytes[c][i];
    }
    void fill_random(std::mt19937 &rng)
    {
        std::uniform_int_distribution<int> d(0, (1 << depth) - 1);
        for (int c = 0; c < 3; c++)
            for (int y = 0; y < height >> sps.chroma_shift_y[c]; y++)
                for (int x = 0; x < plane_width(c); x++)
                    set(c, x, y, d(rng));
    }
    void flags(int bl, int l, int ul, int u, int ur)
    {
        lc->nbr_avail = KRHEVCNeighbourAvail{bl, l, u, ul, ur, ur};
    }
    // Runs the driver with mode for component c at luma (x0, y0).
    void predict(int n, int x0, int y0, int c, int mode)
    {
        lc->tu.intra_pred_mode = c ? 0 : mode;
        lc->tu.intra_pred_mode_c = c ? mode : 0;
        g_seen = Seen{};
        const int log2 = n == 4 ? 0 : n == 8 ? 1 : n == 16 ? 2 : 3;
        s->hpc.intra_block[log2](lc.get(), &pps, x0, y0, c);
    }
};

// ------------------------------------------- model: the grouped passes

// The reference lines as the grouped passes of the four-sample design
// build them: availability with the z-scan tests, refinement and preset
// under constrained intra, gathering, the constrained passes (seed,
// downward, upward, rightward) and the ordinary substitution of regions.
// Scans that would leave the lines or the map stop at their edge.
struct Lines {
    std::vector<int> top, left; // index -1 at [0]
    int &t(int i) { return top[size_t(i + 1)]; }
    int &l(int i) { return left[size_t(i + 1)]; }
};

Lines grouped_model(Scene &sc, int n, int x0, int y0, int c)
{
    const KRHEVCSPS &sps = sc.sps;
    const int D = sc.depth, N = n;
    const int hs = sps.chroma_shift_x[c], vs = sps.chroma_shift_y[c];
    const int W = N << hs, H = N << vs, x = x0 >> hs, y = y0 >> vs;
    const int t = sps.log2_min_tb_size, m = sps.ctb_min_tb_mask, zst = m + 2;
    auto ZS = [&](int i, int j) { return sc.zs[size_t((j + 1) * zst + i + 1)]; };
    const int xt = (x0 >> t) & m, yt = (y0 >> t) & m, cur = ZS(xt, yt);
    const int p = sps.log2_min_pb_size;
    const int pw = sps.pic_width_in_min_pbs, ph = sps.pic_height_in_min_pbs;
    auto PU = [&](int v) { return v >> p; };
    auto unit_intra = [&](int col, int row) {
        return col >= 0 && row >= 0 && col < pw && row < ph &&
               sc.mf[size_t(row * pw + col)].pred_flag == KR_HEVC_PF_INTRA;
    };
    auto intra = [&](int i, int j) { return unit_intra(PU(x0 + i * (1 << hs)), PU(y0 + j * (1 << vs))); };
    auto P = [&](int i, int j) { return sc.get(c, x + i, y + j); };
    const KRHEVCNeighbourAvail &nb = sc.lc->nbr_avail;

    int lower = 0, allow_ur = 1;
    if (c && !(H >> t)) {
        lower = ((2 * y0) >> t) & 1;
        allow_ur = 1 - lower;
    }
    int BL = nb.avail_below_left && cur > ZS(xt - 1, (yt + (H >> t) + lower) & m);
    int L = nb.avail_left, UL = nb.avail_above_left, U = nb.avail_above;
    int UR = nb.avail_above_right && allow_ur && cur > ZS((xt + (W >> t)) & m, yt - 1);
    const int bls = (std::min(y0 + 2 * H, sc.height) - (y0 + H)) >> vs;
    const int trs = (std::min(x0 + 2 * W, sc.width) - (x0 + W)) >> hs;

    Lines r{std::vector<int>(65, 0), std::vector<int>(65, 0)};
    const bool cip = sc.pps.constrained_intra_pred_flag == 1;
    if (cip) {
        const bool on_x = !(x0 & ((1 << p) - 1)), on_y = !(y0 & ((1 << p) - 1));
        const int nh = std::max(W >> p, 1), nv = std::max(H >> p, 1);
        auto any_col = [&](int col, int row0, int k) {
            for (int i = 0; i < k; i += 2)
                if (unit_intra(col, row0 + i))
                    return true;
            return false;
        };
        auto any_row = [&](int row, int col0, int k) {
            for (int i = 0; i < k; i += 2)
                if (unit_intra(col0 + i, row))
                    return true;
            return false;
        };
        if (BL && on_x) {
            const int yb = PU(y0 + H);
            BL = any_col(PU(x0 - 1), yb, std::min(nv, ph - yb));
        }
        if (L && on_x) {
            const int yl = PU(y0);
            L = any_col(PU(x0 - 1), yl, std::min(nv, ph - yl));
        }
        if (UL)
            UL = unit_intra(PU(x0 - 1), PU(y0 - 1));
        if (U && on_y) {
            const int xu = PU(x0);
            U = any_row(PU(y0 - 1), xu, std::min(nh, pw - xu));
        }
        if (UR && on_y) {
            const int xr = PU(x0 + W);
            UR = any_row(PU(y0 - 1), xr, std::min(nh, pw - xr));
        }
        r.t(-1) = 128;
        const int preset = D > 8 ? 0x8080 : 0x80;
        for (int i = 0; i < 64; i++)
            r.t(i) = r.l(i) = preset;
    }
    // Gathering.
    if (UL)
        r.l(-1) = r.t(-1) = P(-1, -1);
    if (U)
        for (int i = 0; i < N; i++)
            r.t(i) = P(i, -1);
    if (UR) {
        for (int i = 0; i < trs; i++)
            r.t(N + i) = P(N + i, -1);
        for (int i = N + trs; i < 2 * N; i++)
            r.t(i) = P(N + trs - 1, -1);
    }
    if (L)
        for (int i = 0; i < N; i++)
            r.l(i) = P(-1, i);
    if (BL) {
        for (int i = 0; i < bls; i++)
            r.l(N + i) = P(-1, N + i);
        for (int i = N + bls; i < 2 * N; i++)
            r.l(i) = P(-1, N + bls - 1);
    }
    if (cip && (BL || L || UL || U || UR)) {
        // Two repairs of the grouped design, which H.265 8.4.4.2.2 needs:
        // the corner counts as intra only when its region is available
        // (the design asks the map alone, and a corner of another slice
        // then leaves the 0x80 preset in the lines), and the parts of the
        // below-left and above-right runs outside the picture follow the
        // substituted last sample inside (the design leaves the raw copy
        // of an inter sample there).
        const bool corner_intra = UL && intra(-1, -1);
        int mx = x0 + (2 * N << hs) < sc.width ? 2 * N : (sc.width - x0) >> hs;
        int my = y0 + (2 * N << vs) < sc.height ? 2 * N : (sc.height - y0) >> vs;
        if (!UR)
            mx = x0 + (N << hs) < sc.width ? N : (sc.width - x0) >> hs;
        if (!BL)
            my = y0 + (N << vs) < sc.height ? N : (sc.height - y0) >> vs;
        auto seed_top = [&](int j) {
            for (int i = j; i > 0; i--)
                if (!intra(i - 1, -1))
                    r.t(i - 1) = r.t(i);
        };
        if (BL || L || UL) {
            int j = N - 1 + (BL ? bls : 0);
            while (j >= 0 && !intra(-1, j))
                j--;
            if (j < 0 && !corner_intra) {
                int k = 0;
                while (k < mx && !intra(k, -1))
                    k++;
                if (k < mx) {
                    seed_top(k);
                    r.t(-1) = r.t(0);
                }
            }
        } else {
            int j = 0;
            while (j < mx && !intra(j, -1))
                j++;
            if (j > 0 && j < mx) {
                seed_top(j);
                r.t(-1) = r.t(0);
            }
        }
        r.l(-1) = r.t(-1);
        if (BL || L) {
            int a = r.l(-1);
            for (int i = 0; i < my; i += 4) {
                if (!intra(-1, i))
                    for (int k = 0; k < 4; k++)
                        r.l(i + k) = a;
                else
                    a = r.l(i + 3);
            }
        }
        if (!L)
            for (int i = 0; i < N; i++)
                r.l(i) = r.l(-1);
        if (!BL)
            for (int i = N; i < 2 * N; i++)
                r.l(i) = r.l(N - 1);
        if (x0 != 0) {
            int a = r.l(my - 1);
            for (int i = my - 1; i > -1; i -= 4) {
                if (!intra(-1, i - 3))
                    for (int k = 0; k < 4; k++)
                        r.l(i - 3 + k) = a;
                else
                    a = r.l(i - 3);
            }
            if (y0 != 0 && !corner_intra)
                r.l(-1) = r.l(0);
        } else {
            for (int i = 0; i < 4 * ((my + 3) / 4); i++)
                r.l(i) = 0;
        }
        r.t(-1) = r.l(-1);
        if (y0 != 0) {
            int a = r.l(-1);
            for (int i = 0; i < mx; i += 4) {
                if (!intra(i, -1))
                    for (int k = 0; k < 4; k++)
                        r.t(i + k) = a;
                else
                    a = r.t(i + 3);
            }
        }
        if (BL)
            for (int i = N + bls; i < 2 * N; i++)
                r.l(i) = r.l(N + bls - 1);
        if (UR)
            for (int i = N + trs; i < 2 * N; i++)
                r.t(i) = r.t(N + trs - 1);
    }
    // Ordinary substitution.
    if (!BL) {
        if (L) {
            for (int i = N; i < 2 * N; i++)
                r.l(i) = r.l(N - 1);
        } else if (UL) {
            for (int i = 0; i < 2 * N; i++)
                r.l(i) = r.l(-1);
            L = 1;
        } else if (U) {
            r.l(-1) = r.t(0);
            for (int i = 0; i < 2 * N; i++)
                r.l(i) = r.t(0);
            UL = L = 1;
        } else if (UR) {
            const int v = r.t(N);
            for (int i = 0; i < N; i++)
                r.t(i) = v;
            r.l(-1) = v;
            for (int i = 0; i < 2 * N; i++)
                r.l(i) = v;
            U = UL = L = 1;
        } else {
            const int v = 1 << (D - 1);
            for (int i = -1; i < 2 * N; i++)
                r.l(i) = r.t(i) = v;
            U = UL = L = UR = 1;
        }
    }
    if (!L)
        for (int i = 0; i < N; i++)
            r.l(i) = r.l(N);
    if (!UL)
        r.l(-1) = r.l(0);
    if (!U)
        for (int i = 0; i < N; i++)
            r.t(i) = r.l(-1);
    if (!UR)
        for (int i = N; i < 2 * N; i++)
            r.t(i) = r.t(N - 1);
    r.t(-1) = r.l(-1);
    r.top.resize(size_t(2 * N + 1));
    r.left.resize(size_t(2 * N + 1));
    return r;
}

// A planar prediction at a size where no smoothing applies (4 x 4, or a
// 4:2:0 chroma block) hands over the lines exactly as substituted.
void expect_lines(const Lines &want, const char *what)
{
    EXPECT_EQ(g_seen.top, want.top) << what;
    EXPECT_EQ(g_seen.left, want.left) << what;
}

// ------------------------------------------------------------------ tests

TEST(HEVCIntraBlock, NothingAvailableFillsHalfRange)
{
    for (int depth : {8, 9, 10, 12}) {
        for (int n : {4, 8, 16, 32}) {
            Scene sc;
            sc.depth = depth;
            sc.build();
            std::mt19937 rng(1);
            sc.fill_random(rng);
            sc.flags(0, 0, 0, 0, 0);
            sc.predict(n, 0, 0, 0, 1); // DC: the unsmoothed lines
            ASSERT_EQ(g_seen.kernel, Kernel::DC);
            const std::vector<int> want(size_t(2 * n + 1), 1 << (depth - 1));
            EXPECT_EQ(g_seen.top, want) << depth << " bits, " << n;
            EXPECT_EQ(g_seen.left, want) << depth << " bits, " << n;
        }
    }
}

TEST(HEVCIntraBlock, OnlyUpRightSpreadsItsFirstSample)
{
    // An 8x8 block at (16, 16): CTB-aligned, so the z-scan tests leave the
    // record's flags alone.
    Scene sc;
    sc.log2_ctb = 4;
    sc.build();
    std::mt19937 rng(2);
    sc.fill_random(rng);
    sc.flags(0, 0, 0, 0, 1);
    sc.predict(8, 16, 16, 0, 1);
    const int first = sc.get(0, 24, 15);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(g_seen.top[size_t(1 + i)], first);
        EXPECT_EQ(g_seen.top[size_t(1 + 8 + i)], sc.get(0, 24 + i, 15));
    }
    EXPECT_EQ(g_seen.top[0], first);
    for (int v : g_seen.left)
        EXPECT_EQ(v, first);
}

TEST(HEVCIntraBlock, AboveRightCutByThePictureRepeatsItsLastSample)
{
    Scene sc;
    sc.width = 40; // 8 samples above-right of a 16x16 block at x 16
    sc.log2_ctb = 3;
    sc.build();
    std::mt19937 rng(3);
    sc.fill_random(rng);
    sc.flags(0, 1, 1, 1, 1);
    sc.predict(16, 16, 16, 0, 1);
    // 16x16 at x 16 of a 40-wide picture: 8 samples above-right inside.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(g_seen.top[size_t(1 + 16 + i)], sc.get(0, 32 + i, 15));
    for (int i = 8; i < 16; i++)
        EXPECT_EQ(g_seen.top[size_t(1 + 16 + i)], sc.get(0, 39, 15));
}

// A tile whose end lies past the picture's right edge can flag an
// above-right region that is wholly outside: it counts as unavailable.
TEST(HEVCIntraBlock, AboveRightOutsideThePictureIsUnavailable)
{
    Scene sc;
    sc.build();
    std::mt19937 rng(10);
    sc.fill_random(rng);
    sc.flags(0, 1, 1, 1, 1);
    sc.predict(16, 48, 16, 0, 1);
    for (int i = 16; i < 32; i++)
        EXPECT_EQ(g_seen.top[size_t(1 + i)], sc.get(0, 63, 15)) << i;
}

struct SmoothCase {
    int chroma_format, c_idx, n, mode;
    bool smoothed;
};

TEST(HEVCIntraBlock, SmoothingDecision)
{
    const SmoothCase cases[] = {
        {1, 0, 8, 18, true},   {1, 0, 8, 19, false},  {1, 0, 8, 0, true},   {1, 0, 8, 2, true},
        {1, 0, 16, 12, true},  {1, 0, 16, 11, false}, {1, 0, 16, 9, false}, {1, 0, 16, 27, false},
        {1, 0, 32, 11, true},  {1, 0, 32, 10, false}, {1, 0, 32, 26, false}, {1, 0, 32, 0, true},
        {1, 0, 4, 0, false},   {1, 0, 4, 2, false},   {1, 0, 8, 1, false},  {1, 0, 16, 1, false},
        {1, 0, 32, 1, false},  {1, 1, 8, 0, false},   {1, 2, 16, 2, false}, {2, 1, 8, 0, false},
        {2, 2, 16, 34, false}, {3, 1, 8, 0, true},    {3, 2, 16, 12, true}, {3, 1, 32, 11, true},
    };
    for (const SmoothCase &k : cases) {
        Scene sc;
        sc.chroma_format = k.chroma_format;
        sc.width = sc.height = 128;
        sc.log2_ctb = 6;
        sc.build();
        std::mt19937 rng(4);
        sc.fill_random(rng);
        sc.flags(1, 1, 1, 1, 1);
        const int hs = sc.sps.chroma_shift_x[k.c_idx], vs = sc.sps.chroma_shift_y[k.c_idx];
        // The block at CTB (64, 0) row 1: everything around it is decoded.
        const int x0 = 64, y0 = 64;
        sc.predict(k.n, x0, y0, k.c_idx, k.mode);
        const int x = x0 >> hs, y = y0 >> vs;
        bool raw = true;
        for (int i = 0; i < k.n; i++)
            raw = raw && g_seen.top[size_t(1 + i)] == sc.get(k.c_idx, x + i, y - 1) &&
                  g_seen.left[size_t(1 + i)] == sc.get(k.c_idx, x - 1, y + i);
        EXPECT_EQ(!raw, k.smoothed) << "format " << k.chroma_format << " c " << k.c_idx << " N "
                                    << k.n << " mode " << k.mode;
    }
}

TEST(HEVCIntraBlock, SmoothingDisabledFlag)
{
    Scene sc;
    sc.build();
    sc.sps.intra_smoothing_disabled_flag = 1;
    std::mt19937 rng(5);
    sc.fill_random(rng);
    sc.flags(1, 1, 1, 1, 1);
    sc.predict(16, 32, 32, 0, 0);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(g_seen.top[size_t(1 + i)], sc.get(0, 32 + i, 31));
}

// Strong smoothing at 12 bits: the flatness limit is 1 << (12 - 5) = 128;
// a side whose corner + far end - 2 x middle reaches it takes [1 2 1].
TEST(HEVCIntraBlock, StrongSmoothingLimitAt12Bits)
{
    for (int deviation : {127, 128}) {
        Scene sc;
        sc.depth = 12;
        sc.width = sc.height = 128;
        sc.build();
        sc.sps.strong_intra_smoothing_enabled_flag = 1;
        const int x = 32, y = 32, c = 1000;
        sc.set(0, x - 1, y - 1, c);
        for (int i = 0; i < 64; i++) {
            sc.set(0, x + i, y - 1, c + 2 * (i + 1)); // a ramp: deviation 0
            sc.set(0, x - 1, y + i, c + 3 * (i + 1));
        }
        // top[63] raised: corner + top[63] - 2 top[31] = deviation.
        sc.set(0, x + 63, y - 1, 2 * (c + 64) - c + deviation);
        sc.flags(1, 1, 1, 1, 1);
        sc.predict(32, x, y, 0, 18);
        ASSERT_EQ(g_seen.kernel, Kernel::Angular);
        const int t63 = 2 * (c + 64) - c + deviation;
        if (deviation < 128) {
            for (int i = 0; i < 63; i++)
                EXPECT_EQ(g_seen.top[size_t(1 + i)], ((63 - i) * c + (i + 1) * t63 + 32) >> 6)
                    << i;
        } else {
            for (int i = 1; i < 62; i++) {
                const int a = c + 2 * i, b = c + 2 * (i + 1), d = c + 2 * (i + 2);
                EXPECT_EQ(g_seen.top[size_t(1 + i)], (a + 2 * b + d + 2) >> 2) << i;
            }
        }
        EXPECT_EQ(g_seen.top[64], t63);
        EXPECT_EQ(g_seen.top[0], deviation < 128 ? c : (c + 3 + 2 * c + c + 2 + 2) >> 2);
    }
}

TEST(HEVCIntraBlock, ChromaOf444IsNeverStronglySmoothed)
{
    Scene sc;
    sc.chroma_format = 3;
    sc.width = sc.height = 128;
    sc.build();
    sc.sps.strong_intra_smoothing_enabled_flag = 1;
    for (int i = -1; i < 64; i++) {
        sc.set(1, 32 + i, 31, 100);
        sc.set(1, 31, 32 + i, 100);
    }
    sc.set(1, 32 + 40, 31, 140); // one bump: strong would flatten it away
    sc.flags(1, 1, 1, 1, 1);
    sc.predict(32, 32, 32, 1, 0);
    EXPECT_EQ(g_seen.top[size_t(1 + 40)], (100 + 2 * 140 + 100 + 2) >> 2);
}

// 4:2:2 with 8x8 minimum transform blocks: the chroma 4x4 pair of an 8x8
// luma block; the lower block's above-right samples (right of the upper
// block) are not decoded yet.
TEST(HEVCIntraBlock, LowerBlockOf422PairNeverUsesAboveRight)
{
    Scene sc;
    sc.chroma_format = 2;
    sc.log2_min_tb = 3;
    sc.build();
    std::mt19937 rng(6);
    sc.fill_random(rng);
    sc.flags(1, 1, 1, 1, 1);
    sc.predict(4, 16, 20, 1, 0); // lower block: y0 = 16 + 4
    const int x = 8, y = 20;
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(g_seen.top[size_t(1 + i)], sc.get(1, x + i, y - 1));
        EXPECT_EQ(g_seen.top[size_t(1 + 4 + i)], sc.get(1, x + 3, y - 1));
    }
    // The upper block of the same pair does take them.
    sc.predict(4, 16, 16, 1, 0);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(g_seen.top[size_t(1 + 4 + i)], sc.get(1, 12 + i, 15));
}

TEST(HEVCIntraBlock, BelowLeftLaterInZScanIsUnavailable)
{
    Scene sc;
    sc.build();
    std::mt19937 rng(7);
    sc.fill_random(rng);
    sc.flags(1, 1, 0, 0, 0);
    // The upper-right 8x8 of a 16x16 quad: its below-left neighbour is the
    // lower-left 8x8, decoded after it.
    sc.predict(8, 8, 0, 0, 1);
    for (int i = 8; i < 16; i++)
        EXPECT_EQ(g_seen.left[size_t(1 + i)], sc.get(0, 7, 7));
}

// Constrained intra prediction: random maps of intra and inter minimum
// coding blocks, blocks of every size and component, neighbour records
// drawn at random within the picture; the per-sample walk must give the
// lines of the grouped passes.
TEST(HEVCIntraBlock, ConstrainedIntraSampleWalkMatchesGroupedPasses)
{
    std::mt19937 rng(79);
    int compared = 0;
    for (int iter = 0; iter < 3000; iter++) {
        Scene sc;
        sc.chroma_format = 1 + int(rng() % 3);
        sc.depth = (rng() & 1) ? 8 : 10;
        sc.log2_min_cb = 3 + int(rng() % 2);
        sc.log2_min_tb = 2;
        sc.log2_ctb = 5;
        sc.width = 64;
        sc.height = 48 + 16 * int(rng() % 2); // a multiple of the coding block
        sc.build();
        sc.pps.constrained_intra_pred_flag = 1;
        sc.fill_random(rng);
        const int lp = sc.sps.log2_min_pb_size, cbu = 1 << (sc.log2_min_cb - lp);
        const int pw = sc.sps.pic_width_in_min_pbs, ph = sc.sps.pic_height_in_min_pbs;
        const int intra_share = int(rng() % 5);
        for (int y = 0; y < ph; y += cbu)
            for (int x = 0; x < pw; x += cbu) {
                const uint8_t f = int(rng() % 4) < intra_share ? KR_HEVC_PF_INTRA : KR_HEVC_PF_L0;
                for (int j = 0; j < cbu; j++)
                    for (int i = 0; i < cbu; i++)
                        sc.mf[size_t((y + j) * pw + x + i)].pred_flag = f;
            }
        const int c = int(rng() % 3);
        const int hs = sc.sps.chroma_shift_x[c], vs = sc.sps.chroma_shift_y[c];
        const int n = 4 << (rng() % 3);
        const int w = n << hs, h = n << vs;
        if (w > 32 || h > 32)
            continue;
        const int x0 = w * int(rng() % unsigned(sc.width / w));
        const int y0 = h * int(rng() % unsigned(sc.height / h));
        // The block's own coding unit is intra.
        for (int y = y0 >> lp; y < (y0 + h) >> lp || y == y0 >> lp; y++)
            for (int x = x0 >> lp; x < (x0 + w) >> lp || x == x0 >> lp; x++) {
                const int cy = y / cbu * cbu, cx = x / cbu * cbu;
                for (int j = 0; j < cbu; j++)
                    for (int i = 0; i < cbu; i++)
                        sc.mf[size_t((cy + j) * pw + cx + i)].pred_flag = KR_HEVC_PF_INTRA;
            }
        const bool l = x0 > 0 && (rng() % 4);
        const bool u = y0 > 0 && (rng() % 4);
        const bool ul = l && u && (rng() % 4);
        const bool ur = u && x0 + w < sc.width && (rng() % 2);
        const bool bl = l && y0 + h < sc.height && (rng() % 2);
        sc.flags(bl, l, ul, u, ur);
        sc.predict(n, x0, y0, c, 1); // DC: never smoothed
        const Lines want = grouped_model(sc, n, x0, y0, c);
        expect_lines(want, "constrained");
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "iteration " << iter << ": format " << sc.chroma_format << " c " << c
                          << " N " << n << " at " << x0 << "," << y0 << " flags bl " << bl
                          << " l " << l << " ul " << ul << " u " << u << " ur " << ur;
            return;
        }
        compared++;
    }
    EXPECT_GT(compared, 1000);
}

// Marks the minimum prediction blocks of a luma rectangle.
void mark(Scene &sc, int x0, int y0, int w, int h, uint8_t pred_flag)
{
    const int lp = sc.sps.log2_min_pb_size, pw = sc.sps.pic_width_in_min_pbs;
    for (int y = y0 >> lp; y < (y0 + h) >> lp; y++)
        for (int x = x0 >> lp; x < (x0 + w) >> lp; x++)
            sc.mf[size_t(y * pw + x)].pred_flag = pred_flag;
}

// Constrained intra, the corner in another slice (its region unavailable)
// though intra-coded, the row above inter-coded: the corner and the top
// row take left[0], as the walk from the bottom of the left column gives.
TEST(HEVCIntraBlock, ConstrainedCornerOfAnotherSliceIsNotUsed)
{
    Scene sc;
    sc.build();
    sc.pps.constrained_intra_pred_flag = 1;
    std::mt19937 rng(8);
    sc.fill_random(rng);
    mark(sc, 0, 0, 64, 64, KR_HEVC_PF_L0);
    mark(sc, 0, 24, 32, 16, KR_HEVC_PF_INTRA); // left neighbour and the block
    mark(sc, 8, 16, 8, 8, KR_HEVC_PF_INTRA);   // corner
    sc.flags(0, 1, 0, 1, 0);
    sc.predict(8, 16, 24, 0, 1);
    const int l0 = sc.get(0, 15, 24);
    for (int i = 0; i <= 16; i++)
        EXPECT_EQ(g_seen.top[size_t(i)], l0) << i - 1;
}

// Constrained intra, a below-left run cut by the picture's bottom whose
// last sample inside is inter-coded: that sample and the part outside the
// picture take the nearest intra sample above.
TEST(HEVCIntraBlock, ConstrainedBelowLeftTailAtThePictureBottom)
{
    Scene sc;
    sc.height = 40;
    sc.build();
    sc.pps.constrained_intra_pred_flag = 1;
    std::mt19937 rng(9);
    sc.fill_random(rng);
    mark(sc, 0, 0, 64, 40, KR_HEVC_PF_INTRA);
    mark(sc, 0, 32, 16, 8, KR_HEVC_PF_L0); // the lowest below-left rows
    sc.flags(1, 1, 1, 1, 0);
    sc.predict(16, 16, 16, 0, 1); // below-left: rows 32..39 inside, 40..47 outside
    const int nearest = sc.get(0, 15, 31);
    for (int i = 16; i < 32; i++)
        EXPECT_EQ(g_seen.left[size_t(1 + i)], nearest) << i;
}

// Without constrained intra the region rules give the same lines as the
// model (same flags, no map).
TEST(HEVCIntraBlock, RegionSubstitutionMatchesModel)
{
    std::mt19937 rng(80);
    for (int iter = 0; iter < 1000; iter++) {
        Scene sc;
        sc.chroma_format = 1 + int(rng() % 3);
        sc.height = 48 + 8 * int(rng() % 3);
        sc.build();
        sc.fill_random(rng);
        const int c = int(rng() % 3);
        const int n = 4 << (rng() % 3);
        const int w = n << sc.sps.chroma_shift_x[c], h = n << sc.sps.chroma_shift_y[c];
        if (w > 32 || h > 32)
            continue;
        const int x0 = w * int(rng() % unsigned(sc.width / w));
        const int y0 = h * int(rng() % unsigned(sc.height / h));
        const bool l = x0 > 0 && (rng() % 4);
        const bool u = y0 > 0 && (rng() % 4);
        sc.flags(l && y0 + h < sc.height && (rng() % 2), l, l && u && (rng() % 4), u,
                 u && x0 + w < sc.width && (rng() % 2));
        sc.predict(n, x0, y0, c, 1);
        expect_lines(grouped_model(sc, n, x0, y0, c), "regions");
        if (::testing::Test::HasFailure())
            return;
    }
}

} // namespace
