// H.274 film-grain synthesis: refusals, copies, determinism, seeds per
// component, block walk at the right edge, the shared pattern store under
// threads, and the tables.
#include "libnxcodec/av1/h274.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "libnxutil/error.h"
#include "libnxutil/film_grain_params.h"
#include "libnxutil/frame.h"
#include "libnxutil/pixfmt.h"
#include "tests/support/table_checksum.h"

namespace {

// nx_frame_free takes the address of a pointer, so it gets that of the by-value parameter; the
// unique_ptr's own pointer is not touched.
struct FrameDeleter {
    void operator()(NXFrame *f) const { nx_frame_free(&f); }
};
using FramePtr = std::unique_ptr<NXFrame, FrameDeleter>;

// A frame allocated to the size rounded up to 16, showing w x h, its
// samples from fill(plane, x, y).
template <typename Fill>
FramePtr make_frame(int w, int h, int format, Fill fill)
{
    FramePtr f(nx_frame_alloc());
    f->format = format;
    // The buffer is allocated at the rounded size and the visible size is put back after filling,
    // so a 50x30 picture lies in 64x32 samples of memory and a 17-wide one in 32. Tests can
    // therefore look at samples just past the visible edge.
    f->width = (w + 15) & ~15;
    f->height = (h + 15) & ~15;
    EXPECT_EQ(nx_frame_get_buffer(f.get(), 0), 0);
    for (int p = 0; p < 3 && f->data[p]; p++) {
        // Plane sizes are those of 4:2:0 and each sample is stored as one byte. For the 10-bit and
        // 4:2:2 formats this fills only part of the planes, which is enough for the refusal test:
        // it compares luma through plane(), which reads the same bytes.
        const int pw = p ? f->width / 2 : f->width, ph = p ? f->height / 2 : f->height;
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++)
                f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(fill(p, x, y));
    }
    f->width = w;
    f->height = h;
    return f;
}

FramePtr picture(int w, int h, int format = NX_PIX_FMT_YUV420P)
{
    // Luma runs from 60 to 149, the next plane from 80 to 169 and the last from 100 to 189. The
    // interval tests below rely on luma staying inside its range.
    return make_frame(w, h, format, [](int p, int x, int y) { return 60 + p * 20 + (x * 3 + y) % 90; });
}

FramePtr blank(int w, int h, int format = NX_PIX_FMT_YUV420P)
{
    // 0xEE is 238, above the highest sample picture() makes (189), so a sample that was not
    // written cannot pass for a copied one.
    return make_frame(w, h, format, [](int, int, int) { return 0xEE; });
}

std::vector<uint8_t> plane(const NXFrame *f, int p, int x0 = 0, int cols = -1)
{
    // Chroma sizes round up, so a 17-wide picture has 9 chroma columns. Rows are copied without
    // their padding, which lets frames with different line sizes be compared; x0 and cols count
    // samples of the chosen plane, and a negative cols means up to the visible right edge.
    const int w = p ? (f->width + 1) >> 1 : f->width;
    const int h = p ? (f->height + 1) >> 1 : f->height;
    if (cols < 0)
        cols = w - x0;
    std::vector<uint8_t> out;
    for (int y = 0; y < h; y++)
        out.insert(out.end(), f->data[p] + y * f->linesize[p] + x0,
                   f->data[p] + y * f->linesize[p] + x0 + cols);
    return out;
}

// One interval over all intensities for each present component.
NXFilmGrainParams grain(uint64_t seed, int scale, int h_cut, int v_cut, bool y = true,
                        bool cb = true, bool cr = true)
{
    // Zeroing the record leaves model_id at 0 and any further interval at bounds 0 to 0; tests
    // that need other values change them afterwards.
    NXFilmGrainParams p{};
    p.type = NX_FILM_GRAIN_PARAMS_H274;
    p.seed = seed;
    NXFilmGrainH274Params &h = p.codec.h274;
    h.log2_scale_factor = 2;
    const bool present[3] = {y, cb, cr};
    for (int c = 0; c < 3; c++) {
        h.component_model_present[c] = present[c];
        h.num_intensity_intervals[c] = 1;
        h.num_model_values[c] = 3;
        h.intensity_interval_lower_bound[c][0] = 0;
        h.intensity_interval_upper_bound[c][0] = 255;
        h.comp_model_value[c][0][0] = static_cast<int16_t>(scale);
        h.comp_model_value[c][0][1] = static_cast<int16_t>(h_cut);
        h.comp_model_value[c][0][2] = static_cast<int16_t>(v_cut);
    }
    return p;
}

TEST(H274Grain, RefusesOtherModelsAndFormatsUntouched)
{
    struct Case {
        int format;
        int model;
    };
    // Each case has a single reason to be refused: the first pairs the 4:2:0 8-bit format with
    // model 1, the others pair model 0 with another format.
    for (const Case c : {Case{NX_PIX_FMT_YUV420P, 1}, Case{NX_PIX_FMT_YUV420P10LE, 0},
                         Case{NX_PIX_FMT_YUV422P, 0}, Case{NX_PIX_FMT_YUVJ420P, 0}}) {
        SCOPED_TRACE(c.format);
        FramePtr in = picture(64, 32, c.format);
        FramePtr out = blank(64, 32, c.format);
        NXFilmGrainParams p = grain(3, 200, 8, 8);
        p.codec.h274.model_id = c.model;
        EXPECT_EQ(kr_h274_add_film_grain(out.get(), in.get(), &p), NXERROR(ENOSYS));
        EXPECT_EQ(plane(out.get(), 0), plane(blank(64, 32, c.format).get(), 0));
    }
    // A record of the AV1 kind is not read as an H.274 one.
    FramePtr in = picture(64, 32), out = blank(64, 32);
    NXFilmGrainParams p = grain(3, 200, 8, 8);
    // Only the type changes and the H.274 values stay filled in, so the different error code shows
    // that the type itself is checked.
    p.type = NX_FILM_GRAIN_PARAMS_AV1;
    EXPECT_EQ(kr_h274_add_film_grain(out.get(), in.get(), &p), NXERROR(EINVAL));
    EXPECT_EQ(plane(out.get(), 0), plane(blank(64, 32).get(), 0));
}

TEST(H274Grain, AbsentComponentsAndEmptyModelsAreCopies)
{
    FramePtr in = picture(50, 30);
    FramePtr out = blank(50, 30);
    // The two chroma planes reach the copy by different routes: one component is marked absent,
    // the other is present but has no intervals.
    NXFilmGrainParams p = grain(7, 300, 6, 6, true, false, true);
    p.codec.h274.num_intensity_intervals[2] = 0;
    ASSERT_EQ(kr_h274_add_film_grain(out.get(), in.get(), &p), 0);
    EXPECT_NE(plane(out.get(), 0), plane(in.get(), 0));
    EXPECT_EQ(plane(out.get(), 1), plane(in.get(), 1));
    EXPECT_EQ(plane(out.get(), 2), plane(in.get(), 2));
    // Only the visible part is written.
    EXPECT_EQ(out->data[1][25], 0xEE);
}

TEST(H274Grain, SameParametersSameBytes)
{
    FramePtr in = picture(96, 64);
    FramePtr a = blank(96, 64), b = blank(96, 64);
    const NXFilmGrainParams p = grain(0x1234, 250, 5, 9);
    ASSERT_EQ(kr_h274_add_film_grain(a.get(), in.get(), &p), 0);
    ASSERT_EQ(kr_h274_add_film_grain(b.get(), in.get(), &p), 0);
    for (int c = 0; c < 3; c++)
        EXPECT_EQ(plane(a.get(), c), plane(b.get(), c));
    // A seed one higher must change the luma; without this check, output that ignored the seed
    // would pass the comparisons above.
    const NXFilmGrainParams q = grain(0x1235, 250, 5, 9);
    ASSERT_EQ(kr_h274_add_film_grain(b.get(), in.get(), &q), 0);
    EXPECT_NE(plane(a.get(), 0), plane(b.get(), 0));
}

TEST(H274Grain, ComponentsStartAtSeedPlus85And170)
{
    // Chroma models are adapted (scale halved, cut-offs doubled): these
    // give chroma the luma model below.
    const uint64_t seed = 200;
    // With all samples at 128, intensity is the same everywhere and in both pictures, so the grain
    // can differ only through the model and the seed.
    FramePtr flat = make_frame(320, 240, NX_PIX_FMT_YUV420P, [](int, int, int) { return 128; });
    FramePtr out = blank(320, 240);
    NXFilmGrainParams p = grain(seed, 360, 5, 7);
    // Adapted, 720 becomes 360 and the cut-offs 2 and 3 become 4 and 6, the same three values that
    // luma uses here and in the runs below.
    for (int c = 1; c < 3; c++) {
        p.codec.h274.comp_model_value[c][0][0] = 720;
        p.codec.h274.comp_model_value[c][0][1] = 2;
        p.codec.h274.comp_model_value[c][0][2] = 3;
    }
    p.codec.h274.comp_model_value[0][0][1] = 4;
    p.codec.h274.comp_model_value[0][0][2] = 6;
    ASSERT_EQ(kr_h274_add_film_grain(out.get(), flat.get(), &p), 0);

    FramePtr small = make_frame(160, 120, NX_PIX_FMT_YUV420P, [](int, int, int) { return 128; });
    for (int c = 1; c < 3; c++) {
        SCOPED_TRACE(c);
        FramePtr luma = blank(160, 120);
        // The seed sum wraps at 256: 200 + 85 gives 29 and 200 + 170 gives 114. The luma picture
        // is 160x120, the chroma size of the 320x240 one, so whole planes can be compared.
        const NXFilmGrainParams q = grain((seed + 85 * c) & 255, 360, 4, 6, true, false, false);
        ASSERT_EQ(kr_h274_add_film_grain(luma.get(), small.get(), &q), 0);
        EXPECT_EQ(plane(out.get(), c), plane(luma.get(), 0));
    }
}

TEST(H274Grain, EquivalentModelsGiveTheSameGrain)
{
    FramePtr in = picture(64, 48);
    const auto run = [&](const NXFilmGrainParams &p) {
        FramePtr out = blank(64, 48);
        EXPECT_EQ(kr_h274_add_film_grain(out.get(), in.get(), &p), 0);
        return plane(out.get(), 0);
    };
    // Cut-offs are clipped to 2..14.
    EXPECT_EQ(run(grain(9, 300, 0, -5, true, false, false)),
              run(grain(9, 300, 2, 2, true, false, false)));
    EXPECT_EQ(run(grain(9, 300, 40, 15, true, false, false)),
              run(grain(9, 300, 14, 14, true, false, false)));
    // The first matching interval applies, wherever the match is.
    NXFilmGrainParams two = grain(9, 300, 5, 5, true, false, false);
    NXFilmGrainH274Params &h = two.codec.h274;
    // The second interval still has the zeroed bounds 0 to 0, which no block of this picture
    // reaches, so its scale of 10 must have no effect.
    h.num_intensity_intervals[0] = 2;
    h.comp_model_value[0][1][0] = 10;
    EXPECT_EQ(run(two), run(grain(9, 300, 5, 5, true, false, false)));
    h.intensity_interval_lower_bound[0][0] = 250; // no sample mean is this high
    // The second interval now spans 0 to 255 and gets the first one's model, so the result must
    // not change although the match has moved to index 1.
    h.intensity_interval_upper_bound[0][1] = 255;
    h.comp_model_value[0][1][0] = 300;
    h.comp_model_value[0][1][1] = 5;
    h.comp_model_value[0][1][2] = 5;
    EXPECT_EQ(run(two), run(grain(9, 300, 5, 5, true, false, false)));
    // No interval matches: no grain at all.
    h.intensity_interval_upper_bound[0][1] = 10;
    // The intervals are now 250 to 255 and 0 to 10, while luma lies between 60 and 149, so the
    // output must equal the input.
    EXPECT_EQ(run(two), plane(in.get(), 0));
}

TEST(H274Grain, NarrowLastBlockColumnStepsTheGeneratorOnce)
{
    // Both frames are allocated 32 wide and filled by position alone, so their memory holds equal
    // samples even past column 17. A difference in the output can then come only from the block
    // walk.
    FramePtr in17 = picture(17, 32), in32 = picture(32, 32);
    FramePtr out17 = blank(17, 32), out32 = blank(32, 32);
    const NXFilmGrainParams p = grain(42, 400, 3, 3, true, false, false);
    ASSERT_EQ(kr_h274_add_film_grain(out17.get(), in17.get(), &p), 0);
    ASSERT_EQ(kr_h274_add_film_grain(out32.get(), in32.get(), &p), 0);
    // The first 17 columns agree in both block rows: the second row's
    // windows come after exactly two steps in either picture.
    EXPECT_EQ(plane(out17.get(), 0), plane(out32.get(), 0, 0, 17));
    // Column 16 is the only visible one of the second block. This makes sure that it received
    // grain, since two plain copies would also agree above.
    EXPECT_NE(plane(out17.get(), 0, 16, 1), plane(in17.get(), 0, 16, 1));
}

TEST(H274Grain, PatternBuiltByManyThreadsIsTheSequentialOne)
{
    // A class pair no other test uses, so the threads meet an empty slot.
    int8_t expected[64 * 64];
    kr_h274_generate_pattern(3, 9, expected);
    std::vector<const int8_t *> got(8);
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so the results need no lock; they are read after all joins.
    for (size_t i = 0; i < got.size(); i++)
        threads.emplace_back([&got, i] { got[i] = kr_h274_pattern(3, 9); });
    for (std::thread &t : threads)
        t.join();
    for (const int8_t *p : got) {
        // Equal pointers show that all callers share one stored pattern, and the byte comparison
        // then checks its contents.
        EXPECT_EQ(p, got[0]);
        EXPECT_EQ(memcmp(p, expected, sizeof(expected)), 0);
    }
}

TEST(H274Grain, PatternRowsAttenuatedAtBlockEdges)
{
    int8_t p[64 * 64];
    kr_h274_generate_pattern(0, 0, p);
    int edge = 0, inner = 0;
    for (int b = 0; b < 64; b++)
        for (int a = 0; a < 64; a++) {
            EXPECT_GE(p[b * 64 + a], -127);
            (b % 8 == 0 || b % 8 == 7 ? edge : inner) += std::abs(p[b * 64 + a]);
        }
    // Factor 64/128 on a quarter of the rows.
    EXPECT_LT(edge * 3, inner);
}

TEST(H274Tables, ListedEntriesAndRanges)
{
    const uint32_t seeds[4] = {747538460, 1088979410, 1744950180, 1767011913};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(kr_h274_seed_table[i], seeds[i]);
    // A set drops duplicates, so a size of 256 means that no seed occurs twice, and its last
    // element is the largest.
    std::set<uint32_t> distinct(kr_h274_seed_table.begin(), kr_h274_seed_table.end());
    EXPECT_EQ(distinct.size(), 256u);
    EXPECT_LT(*distinct.rbegin(), 1u << 31);

    const int8_t gauss[8] = {-11, 12, 103, -11, 42, -35, 12, 59};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(kr_h274_gaussian_table[i], gauss[i]);
    for (int8_t v : kr_h274_gaussian_table)
        EXPECT_GE(v, -127);
    // The four entries after the first 2048 repeat the start of the table, so a run of reads that
    // begins near the end can go on without wrapping its index.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(kr_h274_gaussian_table[2048 + i], kr_h274_gaussian_table[i]);

    // 1 shifted left is 2, and a feedback bit of 1 makes it 3.
    EXPECT_EQ(kr_h274_prng_step(1), 3u);
    EXPECT_EQ(kr_h274_prng_step(4), 8u);          // bit 2 set: feedback 0
    EXPECT_EQ(kr_h274_prng_step(0x80000000u), 1u); // top bit leaves
}

// The published tables, as scripts/tablegen/gen_h274_tables.py read them
// from the standard's data: size, ends and checksum.
TEST(H274Tables, PublishedTablesAsGenerated)
{
    // The size is asserted, not just expected, because the checksum below reads 256 entries
    // through a raw pointer.
    ASSERT_EQ(kr_h274_seed_table.size(), 256u);
    EXPECT_EQ(kr_h274_seed_table.front(), 747538460u);
    EXPECT_EQ(kr_h274_seed_table.back(), 1358954497u);
    EXPECT_EQ(table_checksum(kr_h274_seed_table.data(), 256), 0xa204f118u);

    ASSERT_EQ(kr_h274_gaussian_table.size(), 2052u);
    EXPECT_EQ(kr_h274_gaussian_table[0], -11);
    EXPECT_EQ(kr_h274_gaussian_table[2047], 47);
    // The ends alone would miss a changed entry in the middle. The sum over 2048 covers the table
    // proper, the one over 2052 also its repeated tail.
    EXPECT_EQ(table_checksum(kr_h274_gaussian_table.data(), 2048), 0x48458896u);
    EXPECT_EQ(table_checksum(kr_h274_gaussian_table.data(), 2052), 0x99358677u);

    // Thirteen factors, as many as there are clipped cut-offs from 2 to 14. The first, 64, is the
    // 64/128 that the pattern test for class 0 counts on.
    const uint8_t deblock[13] = {64, 71, 77, 84, 90, 96, 103, 109, 116, 122, 128, 128, 128};
    ASSERT_EQ(kr_h274_deblock_factors.size(), 13u);
    for (int i = 0; i < 13; i++)
        EXPECT_EQ(kr_h274_deblock_factors[i], deblock[i]);
}

} // namespace
