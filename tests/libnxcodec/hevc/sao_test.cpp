// HEVC SAO through the in-loop filter driver against a direct model of the
// whole picture: band and edge offsets from pre-SAO neighbours, picture
// edges, slice edges ruled by the later slice's
// slice_loop_filter_across_slices_enabled_flag, tile edges, and PCM /
// transquant-bypass samples that keep their decoded values.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/libnxcodec/hevc/picture_fixture.h"

namespace {

using hevc_fixture::Picture;

// Runs SAO on a random picture and requires each sample of all three planes to equal a plain
// per-sample model. run() sets up slices, tiles, SAO parameters and kept blocks, and gives the
// same data to the driver and to model(). The driver changes the frame in place, so the expected
// planes are computed from copies taken before it starts. It is then called CTB by CTB in decoding
// order, and the planes are read back and compared.
struct Plane {
    int w, h;
    std::vector<int> v;
    int at(int x, int y) const { return v[y * w + x]; }
};

// Copies the samples row by row through linesize, so any padding stays out and the copy survives
// later changes to the frame. It reads one byte per sample.
Plane read_plane(const NXFrame *f, int c, int w, int h)
{
    Plane p{w, h, std::vector<int>(size_t(w) * h)};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            p.v[y * w + x] = f->data[c][y * f->linesize[c] + x];
    return p;
}

int sign(int v)
{
    return (v > 0) - (v < 0);
}

struct Layout {
    std::vector<int> slice_of; // slice address per CTB
    std::vector<uint8_t> lf;   // slice_loop_filter_across_slices per CTB
};

// One component of the picture after SAO, from the pre-SAO planes.
Plane model(const Picture &p, const std::vector<KRHEVCSAOParams> &params, const Plane &in,
            int c, const KRHEVCPPS &pps, const std::vector<uint8_t> &keep)
{
    const KRHEVCSPS *sps = p.sps;
    const int sx = c ? 1 : 0, sy = c ? 1 : 0, log2 = sps->log2_ctb_size;
    const int W = sps->pic_width_in_ctbs;
    const int mpw = sps->pic_width_in_min_pbs, lp = sps->log2_min_pb_size;
    // Takes component coordinates and returns a raster CTB address. Chroma is scaled up to luma
    // first: with 64x64 CTBs, chroma x 40 is luma x 80 and lies in column 1.
    auto ctb = [&](int x, int y) { return ((y << sy) >> log2) * W + ((x << sx) >> log2); };
    auto ts = [&](int rs) { return pps.ctb_addr_rs_to_ts[rs]; };
    // The tile test comes first because it holds whatever the slice flags say. Between slices, the
    // flag of the CTB later in decoding order decides, whichever side the sample is on. If slice 2
    // starts at CTB 7 with flag 0, a sample in CTB 2 may not use CTB 7 below it, although its own
    // slice has flag 1.
    auto blocked = [&](int a, int b) { // CTB a's sample uses CTB b's
        if (a == b)
            return false;
        if (pps.tiles_enabled_flag && !pps.loop_filter_across_tiles_enabled_flag &&
            pps.tile_id[ts(a)] != pps.tile_id[ts(b)])
            return true;
        if (p.l->ctb_slice_addr[a] == p.l->ctb_slice_addr[b])
            return false;
        return ts(b) < ts(a) ? !p.l->slice_lf_across[a] : !p.l->slice_lf_across[b];
    };
    static constexpr int kNb[4][2][2] = {
        {{-1, 0}, {1, 0}}, {{0, -1}, {0, 1}}, {{-1, -1}, {1, 1}}, {{1, -1}, {-1, 1}}};
    Plane out = in;
    for (int y = 0; y < in.h; y++)
        for (int x = 0; x < in.w; x++) {
            const int a = ctb(x, y);
            const KRHEVCSAOParams &sao = params[a];
            const int type = sao.sao_type_idx[c];
            // The keep map has one entry per minimum prediction block in luma units, so chroma
            // positions are scaled up before the lookup.
            if (keep[((y << sy) >> lp) * mpw + ((x << sx) >> lp)])
                continue;
            const int s = in.at(x, y);
            int add = 0;
            if (type == 1) {
                // Bands are 8 values wide and four in a row carry offsets, wrapping past band 31.
                // With position 30, sample 5 is in band 0, and (0 - 30) & 31 = 2 selects offset 3.
                const int k = ((s >> 3) - sao.sao_band_position[c]) & 31;
                if (k < 4)
                    add = sao.sao_offset_val[c][k + 1];
            } else if (type == 2) {
                const int cls = sao.sao_eo_class[c];
                int e = 0;
                bool skip = false;
                for (int i = 0; i < 2; i++) {
                    const int nx = x + kNb[cls][i][0], ny = y + kNb[cls][i][1];
                    // One unusable neighbour is enough to leave the sample unchanged; the other is
                    // not used alone.
                    if (nx < 0 || ny < 0 || nx >= in.w || ny >= in.h || blocked(a, ctb(nx, ny))) {
                        skip = true;
                        break;
                    }
                    e += sign(s - in.at(nx, ny));
                }
                if (skip)
                    continue;
                // The sum e runs from -2, below both neighbours, to 2, above both. For sample 100
                // between 104 and 100, e is -1 and kIdx[1] selects offset 2. A sum of 0 selects
                // entry 0, which run() leaves at 0.
                static constexpr int kIdx[5] = {1, 2, 0, 3, 4};
                add = sao.sao_offset_val[c][kIdx[e + 2]];
            }
            out.v[y * in.w + x] = std::clamp(s + add, 0, 255);
        }
    return out;
}

struct SaoCase {
    const char *name;
    bool tiles;         // 2 x 2 tiles, no filtering across them
    int second_slice;   // first CTB (raster) of slice 2, 0 for one slice
    uint8_t lf[2];      // slice_loop_filter_across_slices of the two slices
    bool bypass;        // transquant bypass blocks in the picture
};

void run(const SaoCase &sc, unsigned seed)
{
    hevc_syntax::SpsFields sf;
    hevc_syntax::PpsFields pf;
    if (sc.tiles) {
        pf.tiles = true;
        pf.tile_cols = pf.tile_rows = 2;
    }
    Picture p(sf, pf);
    KRHEVCPPS pps = *p.pps; // shallow: flags changed for this test only
    pps.transquant_bypass_enabled_flag = sc.bypass;
    pps.loop_filter_across_tiles_enabled_flag = 0;
    p.picture(0);
    const KRHEVCSPS *sps = p.sps;
    const int W = sps->pic_width_in_ctbs, H = sps->pic_height_in_ctbs, n = W * H;
    std::mt19937 rng(seed);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    // Smooth picture with noise, so that every edge category occurs.
    const NXFrame *f = p.s.current_pic->tf.f;
    for (int c = 0; c < 3; c++) {
        const int w = c ? 160 : 320, h = c ? 120 : 240;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                f->data[c][y * f->linesize[c] + x] =
                    uint8_t(std::clamp(128 + (x * 3 - y * 2) / 4 + rnd(-6, 6), 0, 255));
    }
    std::vector<KRHEVCSAOParams> params(n);
    for (int rs = 0; rs < n; rs++) {
        // The result also indexes lf, so it must be 0 or 1. A second_slice of 0 keeps every CTB in
        // the first slice.
        const int slice = sc.second_slice && rs >= sc.second_slice;
        p.l->ctb_slice_addr[rs] = slice ? sc.second_slice : 0;
        p.l->slice_lf_across[rs] = sc.lf[slice];
        KRHEVCSAOParams &sao = params[rs];
        sao = {};
        for (int c = 0; c < 3; c++) {
            // Both chroma planes share type and edge class, so plane 2 copies plane 1, which the
            // loop has already filled. Band positions and offsets stay separate.
            sao.sao_type_idx[c] = uint8_t(c == 2 ? sao.sao_type_idx[1] : rnd(0, 2));
            sao.sao_eo_class[c] = c == 2 ? sao.sao_eo_class[1] : rnd(0, 3);
            sao.sao_band_position[c] = uint8_t(rnd(0, 31));
            for (int i = 1; i < 5; i++) {
                const int mag = rnd(0, 7);
                // Edge offsets are positive or zero for the two valley categories and negative or
                // zero for the two peak ones. Band offsets may have either sign.
                sao.sao_offset_val[c][i] =
                    int16_t(sao.sao_type_idx[c] == 2 ? (i < 3 ? mag : -mag) : rnd(-7, 7));
            }
        }
    }
    const int mpw = sps->pic_width_in_min_pbs, mph = sps->pic_height_in_min_pbs;
    std::vector<uint8_t> keep(size_t(mpw) * mph);
    if (sc.bypass)
        for (auto &k : keep)
            k = rnd(0, 5) == 0;
    std::copy(keep.begin(), keep.end(), p.l->pcm_map);
    std::copy(params.begin(), params.end(), p.l->sao_params);

    std::vector<Plane> want;
    for (int c = 0; c < 3; c++)
        want.push_back(model(p, params, read_plane(f, c, c ? 160 : 320, c ? 120 : 240), c, pps,
                             keep));

    // The driver in decoding order; the strengths are all 0, so only SAO
    // changes samples.
    const int size = 1 << sps->log2_ctb_size;
    for (int ts = 0; ts < n; ts++) {
        const int rs = pps.ctb_addr_ts_to_rs[ts];
        // Positions are luma samples: with 5 CTBs per row, raster address 7 gives (128, 64).
        kr_hevc_filter_ctb_neighbours(p.lc, p.l, &pps, (rs % W) * size, (rs / W) * size, size);
    }
    // The bottom-right CTB is last in decoding order, with no later CTB to follow it, and gets a
    // direct call.
    kr_hevc_filter_ctb(p.lc, p.l, &pps, (W - 1) * size, (H - 1) * size, size);

    for (int c = 0; c < 3; c++) {
        const Plane got = read_plane(f, c, c ? 160 : 320, c ? 120 : 240);
        int bad = 0, first = -1;
        // Counting mismatches gives one failure per plane, with the first position in raster
        // order, instead of one per sample.
        for (size_t i = 0; i < got.v.size(); i++)
            if (got.v[i] != want[c].v[i]) {
                bad++;
                if (first < 0)
                    first = int(i);
            }
        EXPECT_EQ(bad, 0) << sc.name << " plane " << c << " first at (" << first % got.w
                          << ", " << first / got.w << ")";
    }
}

TEST(HevcSao, DriverMatchesModel)
{
    // 320x240, CTB 64: 5 x 4 CTBs. Slice 2 starts mid-row at CTB 7.
    const SaoCase cases[] = {
        {"one slice", false, 0, {1, 1}, false},
        {"later slice forbids", false, 7, {1, 0}, false},
        {"earlier slice forbids", false, 7, {0, 1}, false},
        {"tiles", true, 0, {1, 1}, false},
        {"bypass samples", false, 7, {1, 0}, true},
    };
    for (const SaoCase &c : cases)
        for (unsigned seed = 1; seed <= 3; seed++)
            run(c, seed);
}

} // namespace
