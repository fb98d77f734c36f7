/*
 * Checks the writers that turn lines of 15-bit or, on deep formats, 19-bit intermediate samples
 * into stored 8-bit, 9- to 16-bit and float planes, and into interleaved chroma. A table pairs a
 * one-line writer with its filtering twin, and one parameterised test runs both on the same line,
 * decodes the output bytes with a common reader and compares them. Separate tests then pin exact
 * values: rounding, clipping at both ends, byte order, the 8-bit dither and its offset, and which
 * chroma component comes first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libnxutil/intreadwrite.h"
#include "libpxscale/output_planar.h"
#include "tests/support/check_dsp.h"

namespace {

// 64 is half of the 128 that separates a 15-bit sample from its 8-bit result, so with this row an
// 8-bit store rounds to nearest: 100 gives (100 + 64) >> 7 = 1, where a zero dither would give 0.
const uint8_t kRound[8] = {64, 64, 64, 64, 64, 64, 64, 64};

// One writer pair of one destination kind.
struct WriterCase {
    const char *name;
    PXPlaneWriter1 one;
    PXPlaneWriterX n;
    bool deep;        // 19-bit lines
    int bytes;        // per stored sample
    bool be;
    // Read as a plain integer in the format's own byte order. For the formats with the value in
    // the high bits that is 1023 << 6 = 0xFFC0 or 4095 << 4 = 0xFFF0; for the float formats it is
    // the bit pattern of 1.0f.
    unsigned max;     // largest stored value
};

const WriterCase kWriters[] = {
    {"p8", plane8_writer_1, plane8_writer_n, false, 1, false, 255},
    {"p9be", plane9be_writer_1, plane9be_writer_n, false, 2, true, 511},
    {"p9le", plane9le_writer_1, plane9le_writer_n, false, 2, false, 511},
    {"p10be", plane10be_writer_1, plane10be_writer_n, false, 2, true, 1023},
    {"p10le", plane10le_writer_1, plane10le_writer_n, false, 2, false, 1023},
    {"p12be", plane12be_writer_1, plane12be_writer_n, false, 2, true, 4095},
    {"p12le", plane12le_writer_1, plane12le_writer_n, false, 2, false, 4095},
    {"p14be", plane14be_writer_1, plane14be_writer_n, false, 2, true, 16383},
    {"p14le", plane14le_writer_1, plane14le_writer_n, false, 2, false, 16383},
    {"p16be", plane16be_writer_1, plane16be_writer_n, true, 2, true, 65535},
    {"p16le", plane16le_writer_1, plane16le_writer_n, true, 2, false, 65535},
    {"p10msbbe", plane10msbbe_writer_1, plane10msbbe_writer_n, false, 2, true, 0xFFC0},
    {"p10msble", plane10msble_writer_1, plane10msble_writer_n, false, 2, false, 0xFFC0},
    {"p12msbbe", plane12msbbe_writer_1, plane12msbbe_writer_n, false, 2, true, 0xFFF0},
    {"p12msble", plane12msble_writer_1, plane12msble_writer_n, false, 2, false, 0xFFF0},
    {"f32be", planef32be_writer_1, planef32be_writer_n, true, 4, true, 0x3F800000},
    {"f32le", planef32le_writer_1, planef32le_writer_n, true, 4, false, 0x3F800000},
};

unsigned stored(const WriterCase &t, const uint8_t *p, int i)
{
    switch (t.bytes) {
    case 1:
        return p[i];
    case 2:
        return t.be ? nx_rb16(p + 2 * i) : nx_rl16(p + 2 * i);
    default:
        return t.be ? nx_rb32(p + 4 * i) : nx_rl32(p + 4 * i);
    }
}

// A line of intermediate samples: int16 elements, or int32 on deep lines.
struct Line {
    // Both forms are filled whatever the depth, and ptr() picks one and points into it, so a Line
    // must outlive the writer calls. On a deep line the int16 copy is truncated and not used.
    std::vector<int32_t> deep_words;
    std::vector<int16_t> narrow_words;
    bool deep;
    Line(const std::vector<int32_t> &v, bool d) : deep_words(v), deep(d)
    {
        for (int32_t x : v)
            narrow_words.push_back(int16_t(x));
    }
    const int16_t *ptr() const
    {
        // The writers take one pointer type for both depths, so a deep line passes its int32 words
        // under an int16 pointer. A narrow writer given such a line would read half words.
        return deep ? reinterpret_cast<const int16_t *>(deep_words.data()) : narrow_words.data();
    }
};

class PXPlanarWriter : public ::testing::TestWithParam<WriterCase> {};

TEST_P(PXPlanarWriter, OneTapAndNTapAgree)
{
    const WriterCase &t = GetParam();
    check_dsp::Rng rng;
    const int w = 37;
    std::vector<int32_t> vals(static_cast<size_t>(w));
    const int full = t.deep ? 524287 : 32767;
    // Random samples overshoot both ends by about an eighth. Deep lines keep the overshoot and
    // need clipping; on narrow lines the cast to int16 wraps it, so 36862 becomes -28674 and needs
    // clipping at zero instead.
    for (int i = 0; i < w; i++)
        vals[size_t(i)] = rng.range(-full / 8, full + full / 8);
    vals[0] = full;
    vals[1] = -1;
    vals[2] = t.deep ? full + 1 : -32768;
    const Line line(vals, t.deep);

    std::vector<uint8_t> one(size_t(w * t.bytes) + 8, 0xEE), n(size_t(w * t.bytes) + 8, 0xEE),
        split(size_t(w * t.bytes) + 8, 0xEE);
    t.one(line.ptr(), one.data(), w, kRound, 0);
    const int16_t unit[1] = {4096};
    const int16_t *lines[3] = {line.ptr(), line.ptr(), line.ptr()};
    t.n(unit, 1, lines, n.data(), w, kRound, 0);
    // The weights add up to 4096, the same unit as the single tap, and the three lines are one
    // line, so the weighted sum equals that of the single tap and the stored samples must match
    // exactly.
    const int16_t thirds[3] = {1365, 1366, 1365};
    t.n(thirds, 3, lines, split.data(), w, kRound, 0);
    for (int i = 0; i < w; i++) {
        EXPECT_EQ(stored(t, one.data(), i), stored(t, n.data(), i)) << "sample " << i;
        EXPECT_EQ(stored(t, one.data(), i), stored(t, split.data(), i)) << "sample " << i;
    }
    EXPECT_EQ(t.max, stored(t, one.data(), 0));
    EXPECT_EQ(0u, stored(t, one.data(), 1));
    // Nothing past the width.
    for (size_t b = size_t(w * t.bytes); b < one.size(); b++)
        EXPECT_EQ(0xEE, one[b]);
    // Zero taps write zeros; no width writes nothing.
    std::vector<uint8_t> zero(size_t(w * t.bytes), 0xEE);
    t.n(unit, 0, lines, zero.data(), w, kRound, 0);
    for (int i = 0; i < w; i++)
        EXPECT_EQ(0u, stored(t, zero.data(), i));
    std::vector<uint8_t> none(4, 0xEE);
    t.one(line.ptr(), none.data(), 0, kRound, 0);
    t.n(unit, 1, lines, none.data(), -5, kRound, 0);
    EXPECT_EQ(std::vector<uint8_t>(4, 0xEE), none);
}

INSTANTIATE_TEST_SUITE_P(Writers, PXPlanarWriter, ::testing::ValuesIn(kWriters),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PXPlanarWriterValues, EdgeValues)
{
    auto one16 = [](PXPlaneWriter1 f, int16_t v) {
        uint8_t out[2];
        f(&v, out, 1, kRound, 0);
        return unsigned(nx_rl16(out));
    };
    EXPECT_EQ(511u, one16(plane9le_writer_1, 32767));
    // Going from 15 to 9 bits drops 6 bits after adding 32: -33 gives -1 >> 6 = -1, which has to
    // be clipped, while -32 gives exactly 0.
    EXPECT_EQ(0u, one16(plane9le_writer_1, -33));
    EXPECT_EQ(0u, one16(plane9le_writer_1, -32));
    EXPECT_EQ(16383u, one16(plane14le_writer_1, 32767));
    EXPECT_EQ(1000u, one16(plane14le_writer_1, 1999));
    EXPECT_EQ(0xFFC0u, one16(plane10msble_writer_1, 32767));

    // The largest sample that reaches 65535 without clipping: (524283 + 4) >> 3 = 65535. The
    // 524287 below would round to 65536 and depends on the clip.
    int32_t v = (1 << 19) - 5;
    uint8_t w16[2];
    plane16le_writer_1(reinterpret_cast<const int16_t *>(&v), w16, 1, kRound, 0);
    EXPECT_EQ(65535, nx_rl16(w16));
    v = 524287;
    plane16be_writer_1(reinterpret_cast<const int16_t *>(&v), w16, 1, kRound, 0);
    EXPECT_EQ(65535, nx_rb16(w16));

    uint8_t f[4];
    v = 524287;
    planef32le_writer_1(reinterpret_cast<const int16_t *>(&v), f, 1, kRound, 0);
    EXPECT_EQ(0x3F800000u, nx_rl32(f));
    EXPECT_EQ(0x00, f[0]);
    planef32be_writer_1(reinterpret_cast<const int16_t *>(&v), f, 1, kRound, 0);
    EXPECT_EQ(0x3F, f[0]);

    uint8_t m[2];
    const int16_t white12 = 32767;
    plane12msbbe_writer_1(&white12, m, 1, kRound, 0);
    EXPECT_EQ(0xFF, m[0]);
    EXPECT_EQ(0xF0, m[1]);
}

TEST(PXPlanarWriterValues, DitherTables)
{
    bool seen[64] = {};
    for (const auto &row : pxs_dither_8x8_0to126)
        for (uint8_t v : row) {
            // These two checks must stop the test, since v / 2 indexes seen. 64 distinct even
            // values below 128 mean that the matrix holds 0, 2, 4 and so on up to 126 once each.
            ASSERT_EQ(0, v % 2);
            ASSERT_LT(v, 128);
            EXPECT_FALSE(seen[v / 2]) << int(v);
            seen[v / 2] = true;
        }
    for (uint8_t v : pxs_dither_round_row)
        EXPECT_EQ(64, v);
}

TEST(PXPlanarWriterValues, EightBitDither)
{
    const int16_t line[8] = {100, 100, 100, 100, 100, 100, 100, 100};
    // A sample of 100 becomes 1 where the dither is at least 28. Offset 0 stores 0 1 1 1 1 0 1 1;
    // offset 3 starts at entry 3 and wraps after entry 7, giving 1 1 0 1 1 0 1 1.
    const uint8_t ordered[8] = {0, 126, 64, 32, 96, 16, 112, 48};
    uint8_t u[8], v[8];
    plane8_writer_1(line, u, 8, ordered, 0);
    plane8_writer_1(line, v, 8, ordered, 3);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ((100 + ordered[i & 7]) >> 7, u[i]);
        EXPECT_EQ((100 + ordered[(i + 3) & 7]) >> 7, v[i]);
    }
    const int16_t *lines[1] = {line};
    const int16_t unit[1] = {4096};
    uint8_t n[8];
    plane8_writer_n(unit, 1, lines, n, 8, ordered, 3);
    EXPECT_EQ(0, memcmp(v, n, 8));
}

TEST(PXPlanarWriterValues, ChromaPairPutsUFirst)
{
    const int32_t u[3] = {524287, 0, 262144}, v[3] = {0, 524287, -50};
    const int16_t *ul[1] = {reinterpret_cast<const int16_t *>(u)};
    const int16_t *vl[1] = {reinterpret_cast<const int16_t *>(v)};
    const int16_t unit[1] = {4096};
    uint8_t le[12], be[12];
    chroma_pair16le_writer(NX_PIX_FMT_P016LE, kRound, unit, 1, ul, vl, le, 3);
    chroma_pair16be_writer(NX_PIX_FMT_P016BE, kRound, unit, 1, ul, vl, be, 3);
    const unsigned want[6] = {65535, 0, 0, 65535, 32768, 0};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(want[i], nx_rl16(le + 2 * i)) << i;
        EXPECT_EQ(want[i], nx_rb16(be + 2 * i)) << i;
    }
}

}  // namespace

namespace {

TEST(PXSemiPlanarWriter, WordLayouts)
{
    auto one = [](PXPlaneWriter1 f, int16_t v, uint8_t out[2]) { f(&v, out, 1, kRound, 0); };
    uint8_t w[2];
    one(pxs_write_p010le_plane1, 32767, w);
    EXPECT_EQ(0xFFC0, nx_rl16(w));
    one(pxs_write_p010le_plane1, -1, w);
    EXPECT_EQ(0, nx_rl16(w));
    // Half of one 10-bit step rounds up: (16 + 16) >> 5 = 1, stored as 1 << 6 = 64 because the
    // value sits in the high bits.
    one(pxs_write_p010le_plane1, 16, w);
    EXPECT_EQ(64, nx_rl16(w));
    one(pxs_write_nv20be_plane1, 32767, w);
    EXPECT_EQ(0x03, w[0]);
    EXPECT_EQ(0xFF, w[1]);
    one(pxs_write_p012be_plane1, 32767, w);
    EXPECT_EQ(0xFF, w[0]);
    EXPECT_EQ(0xF0, w[1]);

    // An accumulator of exactly 2^27 (2^16 + 4096 x 32752) stores the
    // maximum.
    const int16_t at[1] = {32752};
    const int16_t *lines[1] = {at};
    const int16_t unit[1] = {4096};
    // The sum shifted down by 17 gives 1024, one above the 10-bit maximum; unclipped, 1024 << 6
    // would be 65536 and store as 0 in 16 bits.
    pxs_write_p010le_planex(unit, 1, lines, w, 1, kRound, 0);
    EXPECT_EQ(0xFFC0, nx_rl16(w));
    pxs_write_nv20le_planex(unit, 1, lines, w, 1, kRound, 0);
    EXPECT_EQ(0x3FF, nx_rl16(w));
}

TEST(PXSemiPlanarWriter, ChromaPairs)
{
    const int16_t zero[3] = {0, 0, 0}, full[3] = {32767, 32767, 32767};
    const int16_t *ul[1] = {zero}, *vl[1] = {full};
    const int16_t unit[1] = {4096};
    uint8_t nv[6];
    pxs_write_nv12_chromax(NX_PIX_FMT_NV21, kRound, unit, 1, ul, vl, nv, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(255, nv[2 * i]);  // V first
        EXPECT_EQ(0, nv[2 * i + 1]);
    }
    for (NXPixelFormat f : {NX_PIX_FMT_NV12, NX_PIX_FMT_NV16, NX_PIX_FMT_NV24}) {
        pxs_write_nv12_chromax(f, kRound, unit, 1, ul, vl, nv, 3);
        EXPECT_EQ(0, nv[0]) << f;
        EXPECT_EQ(255, nv[1]) << f;
    }
    pxs_write_nv12_chromax(NX_PIX_FMT_NV42, kRound, unit, 1, ul, vl, nv, 3);
    EXPECT_EQ(255, nv[0]);

    uint8_t p[12];
    // Uneven dither entries must leave no trace in 10-bit output: zero U still stores 0 and full V
    // still stores 0xFFC0.
    const uint8_t noise[8] = {1, 200, 3, 77, 5, 6, 7, 8};
    pxs_write_p010be_chromax(NX_PIX_FMT_P010BE, noise, unit, 1, ul, vl, p, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(0, nx_rb16(p + 4 * i));
        EXPECT_EQ(0xFFC0, nx_rb16(p + 4 * i + 2));
    }
    pxs_write_nv20le_chromax(NX_PIX_FMT_NV20LE, kRound, unit, 1, vl, ul, p, 3);
    EXPECT_EQ(0x3FF, nx_rl16(p));
    EXPECT_EQ(0, nx_rl16(p + 2));
}

}  // namespace
