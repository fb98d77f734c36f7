// x86 members of the packed-pixel table beside their portable twins at
// every CPU level: packed RGB runs of every size at every alignment, YUV
// packing and unpacking, the upscaler and byte interleaving on planes of
// exact size; the two rounding rules of the SIMD unpackers and upscaler
// against a model; which member each CPU gets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "libnxutil/cpu.h"
#include "libpxscale/packed_pixel.h"
#include "libpxscale/x86/packed_x86.h"
#include "tests/support/check_dsp.h"

namespace {

// The portable members go in first and the x86 set-up then replaces the entries it has a member
// for; in the other order the portable fill would undo it. Which entries change depends on the CPU
// flags in force at the time of the call, so a table has to be filled again after they change. The
// int argument is ignored.
void fill_table(PXPackedPixelFuncs *t, int)
{
    *t = PXPackedPixelFuncs{};
    pxs_fill_packed_pixel_portable(t);
    pxs_fill_packed_rgb_portable(t);
    pxs_init_packed_pixel_x86(t);
}

std::vector<uint8_t> random_bytes(check_dsp::Rng &rng, size_t n)
{
    std::vector<uint8_t> v(n);
    rng.fill(v.data(), n);
    return v;
}

// ------------------------------------------------------- packed RGB runs

struct RunCase {
    const char *name;
    PXPackedRgbFunc PXPackedPixelFuncs::*slot;
    // The functions take their length in source bytes, so src_px turns a length into pixels and
    // dst_px turns pixels into output bytes: 300 bytes at 3 to 2 are 100 pixels and 200 bytes out.
    int src_px, dst_px;  // bytes per pixel
};

const RunCase kRuns[] = {
    {"reorder32_2103", &PXPackedPixelFuncs::reorder32_2103, 4, 4},
    {"reorder32_0321", &PXPackedPixelFuncs::reorder32_0321, 4, 4},
    {"reorder32_1230", &PXPackedPixelFuncs::reorder32_1230, 4, 4},
    {"reorder32_3012", &PXPackedPixelFuncs::reorder32_3012, 4, 4},
    {"reorder32_3210", &PXPackedPixelFuncs::reorder32_3210, 4, 4},
    {"reorder32_3102", &PXPackedPixelFuncs::reorder32_3102, 4, 4},
    {"reorder32_2013", &PXPackedPixelFuncs::reorder32_2013, 4, 4},
    {"reorder32_2130", &PXPackedPixelFuncs::reorder32_2130, 4, 4},
    {"reorder32_1203", &PXPackedPixelFuncs::reorder32_1203, 4, 4},
    {"reorder24_210", &PXPackedPixelFuncs::reorder24_210, 3, 3},
    {"rgb_24_to_32", &PXPackedPixelFuncs::rgb_24_to_32, 3, 4},
    {"rgb_32_to_24", &PXPackedPixelFuncs::rgb_32_to_24, 4, 3},
    {"rgb_15_to_16", &PXPackedPixelFuncs::rgb_15_to_16, 2, 2},
    {"rgb_16_to_15", &PXPackedPixelFuncs::rgb_16_to_15, 2, 2},
    {"rgb_32_to_16", &PXPackedPixelFuncs::rgb_32_to_16, 4, 2},
    {"rgb_32_to_16_swap", &PXPackedPixelFuncs::rgb_32_to_16_swap, 4, 2},
    {"rgb_32_to_15", &PXPackedPixelFuncs::rgb_32_to_15, 4, 2},
    {"rgb_32_to_15_swap", &PXPackedPixelFuncs::rgb_32_to_15_swap, 4, 2},
    {"rgb_24_to_16", &PXPackedPixelFuncs::rgb_24_to_16, 3, 2},
    {"rgb_24_to_16_swap", &PXPackedPixelFuncs::rgb_24_to_16_swap, 3, 2},
    {"rgb_24_to_15", &PXPackedPixelFuncs::rgb_24_to_15, 3, 2},
    {"rgb_24_to_15_swap", &PXPackedPixelFuncs::rgb_24_to_15_swap, 3, 2},
    {"rgb_15_to_24", &PXPackedPixelFuncs::rgb_15_to_24, 2, 3},
    {"rgb_16_to_24", &PXPackedPixelFuncs::rgb_16_to_24, 2, 3},
    {"rgb_15_to_32", &PXPackedPixelFuncs::rgb_15_to_32, 2, 4},
    {"rgb_16_to_32", &PXPackedPixelFuncs::rgb_16_to_32, 2, 4},
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of RunCase;
// without it a failing case is printed as raw bytes, pointers included.
void PrintTo(const RunCase &c, std::ostream *os)
{
    *os << c.name;
}

class PXPackedRgbX86 : public ::testing::TestWithParam<RunCase> {};

// Sizes 0 to 300 bytes in source-pixel steps at 16 source alignments (and
// a destination alignment that moves with them): the destination bytes
// equal the portable ones, and nothing past the converted pixels changes.
// The source ends where the run ends, so a read past it is an ASan error.
TEST_P(PXPackedRgbX86, EverySizeAndAlignmentAsThePortableTwin)
{
    const RunCase &k = GetParam();
    check_dsp::Rng rng;
    const int members = check_dsp::check_slot<PXPackedPixelFuncs>(
        k.name, fill_table, k.slot, {0},
        [&](PXPackedRgbFunc ref, PXPackedRgbFunc fn, const check_dsp::Case &) {
            for (int len = 0; len <= 300; len += k.src_px)
                for (int a = 0; a < 16; a++) {
                    // 7 has no factor in common with 16, so the destination also visits all 16
                    // alignments, and its distance from the source alignment changes on the way: 1
                    // goes with 7, 2 with 14, 3 with 5.
                    const int b = (a * 7) % 16;
                    std::vector<uint8_t> src = random_bytes(rng, size_t(a + len));
                    const size_t out = size_t(len / k.src_px * k.dst_px);
                    // Random filling before the run (b bytes) and after it (64 bytes) acts as
                    // guard. got starts as a copy, so the comparison of the whole buffer fails on
                    // a stray write on either side as well as on a wrong pixel.
                    std::vector<uint8_t> want = random_bytes(rng, size_t(b) + out + 64);
                    std::vector<uint8_t> got = want;
                    ref(src.data() + a, want.data() + b, len);
                    fn(src.data() + a, got.data() + b, len);
                    ASSERT_TRUE(check_dsp::same(want.data(), got.data(), want.size()))
                        << "size " << len << " alignment " << a;
                }
        });
    if (!members)
        GTEST_SKIP() << "no x86 member on this CPU";
}

INSTANTIATE_TEST_SUITE_P(Entries, PXPackedRgbX86, ::testing::ValuesIn(kRuns),
                         [](const auto &i) { return std::string(i.param.name); });

// Field expansion extremes and bit 15 of 15-bit pixels, on the members
// this CPU runs.
TEST(PXPackedRgbX86Values, FieldExtremesAndTheSpareBit)
{
    PXPackedPixelFuncs t{};
    fill_table(&t, 0);
    // 16 words (one vector and a tail): fields 31/63, 1 and 0.
    uint8_t in[32], out[16 * 4];
    const uint16_t w16[4] = {0xFFFF, 0x0821, 0x0000, 0xF800};  // 31 63 31; 1 1 1; 0; 31 0 0
    for (int i = 0; i < 16; i++) {
        in[2 * i] = uint8_t(w16[i % 4]);
        in[2 * i + 1] = uint8_t(w16[i % 4] >> 8);
    }
    t.rgb_16_to_24(in, out, 32);
    // A field is widened by repeating its top bits below: 5-bit 31 gives 248 + 7 = 255 and 1 gives
    // 8 + 0, 6-bit 63 gives 252 + 3 = 255 and 1 gives 4 + 0. The lowest field of the word goes to
    // the first byte, so 0xF800 comes out as 0, 0, 255.
    const uint8_t want16[4][3] = {{255, 255, 255}, {8, 4, 8}, {0, 0, 0}, {0, 0, 255}};
    for (int i = 0; i < 16; i++)
        for (int c = 0; c < 3; c++)
            ASSERT_EQ(want16[i % 4][c], out[3 * i + c]) << "pixel " << i;

    const uint16_t w15[4] = {0xFFFF, 0x8421, 0x8000, 0x7C00};  // bit 15 set in the first three
    for (int i = 0; i < 16; i++) {
        in[2 * i] = uint8_t(w15[i % 4]);
        in[2 * i + 1] = uint8_t(w15[i % 4] >> 8);
    }
    t.rgb_15_to_32(in, out, 32);
    // The fourth byte is 255 whether or not bit 15 is set: 0x7C00 has it clear and is just as
    // opaque as the others.
    const uint8_t want15[4][4] = {{255, 255, 255, 255}, {8, 8, 8, 255}, {0, 0, 0, 255},
                                  {0, 0, 255, 255}};
    for (int i = 0; i < 16; i++)
        for (int c = 0; c < 4; c++)
            ASSERT_EQ(want15[i % 4][c], out[4 * i + c]) << "pixel " << i;
    t.rgb_15_to_16(in, out, 32);
    for (int i = 0; i < 16; i++) {
        const unsigned v = w15[i % 4];
        // Adding the upper ten bits to themselves moves the two upper fields up one place and
        // leaves the new low bit of the middle field 0. 0x8421 loses bit 15 and gives 0x0421 +
        // 0x0420 = 0x0841; 0x7C00 gives 0xF800.
        ASSERT_EQ((v & 0x7FFF) + (v & 0x7FE0), unsigned(out[2 * i] | out[2 * i + 1] << 8));
    }
}

// ------------------------------------------------------ YUV operations

using Plane = check_dsp::Plane<uint8_t>;

// Planes of one call, portable and tested side by side: sources shared,
// destinations prefilled alike.
struct Io {
    // want[i] and got[i] belong together: dest() adds one to each, and the tests pass want to the
    // reference and got to the member under test. Planes are found by order of creation, so
    // source() and dest() must be called in the order in which the test indexes them.
    std::vector<Plane> in, want, got;
    void source(check_dsp::Rng &rng, int w, int h, int stride)
    {
        in.emplace_back(w, h, stride);
        in.back().fill_random(rng);
    }
    void dest(check_dsp::Rng &rng, int w, int h, int stride)
    {
        want.emplace_back(w, h, stride);
        want.back().fill_random(rng);
        // A copy, not a second random plane, so bytes that neither function writes compare equal
        // and a write by one alone shows.
        got.emplace_back(w, h, stride);
        got.back().copy_from(want.back());
    }
    ::testing::AssertionResult same()
    {
        for (size_t i = 0; i < want.size(); i++)
            if (::testing::AssertionResult r = check_dsp::same(want[i], got[i]); !r)
                return ::testing::AssertionFailure() << "plane " << i << ": " << r.message();
        return ::testing::AssertionSuccess();
    }
};

// Row strides: exact, or padded so that rows start at odd addresses.
int stride_of(int row, bool exact)
{
    return exact ? row : row + 7;
}

// Widths on and next to multiples of 16, 32, 64 and 128, plus a few below one vector, so that both
// the vector loops and their tails run. The odd ones end in a half-used macro-pixel.
const int kPackWidths[] = {1, 2, 3, 15, 16, 17, 18, 30, 31, 32, 33, 34, 47, 64, 126, 128, 130};

TEST(PXYuvPackingX86, PlanarToPackedAsThePortableTwin)
{
    struct Slot {
        const char *name;
        PXPlanarToPackedFn PXPackedPixelFuncs::*slot;
        int vshift;
    };
    const Slot slots[] = {
        {"yuv420p_to_yuyv422", &PXPackedPixelFuncs::yuv420p_to_yuyv422, 1},
        {"yuv420p_to_uyvy422", &PXPackedPixelFuncs::yuv420p_to_uyvy422, 1},
        {"yuv422p_to_yuyv422", &PXPackedPixelFuncs::yuv422p_to_yuyv422, 0},
        {"yuv422p_to_uyvy422", &PXPackedPixelFuncs::yuv422p_to_uyvy422, 0},
    };
    check_dsp::Rng rng;
    for (const Slot &s : slots)
        check_dsp::check_slot<PXPackedPixelFuncs>(
            s.name, fill_table, s.slot, {0},
            [&](PXPlanarToPackedFn ref, PXPlanarToPackedFn fn, const check_dsp::Case &) {
                for (int w : kPackWidths)
                    for (int h : {1, 4, 5})
                        for (bool exact : {true, false}) {
                            // Both round up: a width of 3 needs 2 chroma samples, and a height of
                            // 5 in 4:2:0 needs 3 chroma rows, the last of them for a single luma
                            // row.
                            const int cw = (w + 1) / 2, ch = s.vshift ? (h + 1) / 2 : h;
                            Io io;
                            io.source(rng, w, h, stride_of(w, exact));
                            io.source(rng, cw, ch, stride_of(cw, exact));
                            io.source(rng, cw, ch, stride_of(cw, exact));
                            const int row = 4 * cw;
                            io.dest(rng, row, h, stride_of(row, exact));
                            auto call = [&](PXPlanarToPackedFn f, Plane &d) {
                                f(io.in[0].data(), io.in[1].data(), io.in[2].data(), d.data(), w,
                                  h, int(io.in[0].stride()), int(io.in[1].stride()),
                                  int(io.in[2].stride()), int(d.stride()));
                            };
                            call(ref, io.want[0]);
                            call(fn, io.got[0]);
                            ASSERT_TRUE(io.same()) << "w " << w << " h " << h;
                        }
            });
}

// The portable 4:2:0 unpackers' chroma, rounded up in the whole steps of 8
// positions of the SIMD members (a row of h is the model's input).
void round_up_chroma(const Plane &src, bool uyvy, int w, int h, Plane *u, Plane *v)
{
    // With cw = 17, positions 0 to 15 are rewritten and 16 keeps the portable value. The row loop
    // looks at odd rows, each with the one above it, so the last row of an odd height has no
    // partner and its chroma also stays as the portable twin left it.
    const int cw = (w + 1) / 2, whole = cw / 8 * 8;
    for (int y = 1; y < h; y += 2)
        for (int k = 0; k < whole; k++) {
            const int uo = uyvy ? 0 : 1, vo = uyvy ? 2 : 3;
            const uint8_t *a = src.row(y - 1), *b = src.row(y);
            u->at(k, y / 2) = uint8_t((a[4 * k + uo] + b[4 * k + uo] + 1) >> 1);
            v->at(k, y / 2) = uint8_t((a[4 * k + vo] + b[4 * k + vo] + 1) >> 1);
        }
}

TEST(PXYuvPackingX86, PackedToPlanarAsThePortableTwinOrItsRounding)
{
    struct Slot {
        const char *name;
        PXPackedToPlanarFn PXPackedPixelFuncs::*slot;
        bool uyvy, s420;
    };
    const Slot slots[] = {
        {"yuyv422_to_yuv422p", &PXPackedPixelFuncs::yuyv422_to_yuv422p, false, false},
        {"uyvy422_to_yuv422p", &PXPackedPixelFuncs::uyvy422_to_yuv422p, true, false},
        {"yuyv422_to_yuv420p", &PXPackedPixelFuncs::yuyv422_to_yuv420p, false, true},
        {"uyvy422_to_yuv420p", &PXPackedPixelFuncs::uyvy422_to_yuv420p, true, true},
    };
    check_dsp::Rng rng;
    std::vector<int> widths(std::begin(kPackWidths), std::end(kPackWidths));
    for (int w = 30; w <= 130; w += 2)
        widths.push_back(w);
    for (const Slot &s : slots)
        check_dsp::check_slot<PXPackedPixelFuncs>(
            s.name, fill_table, s.slot, {0},
            [&](PXPackedToPlanarFn ref, PXPackedToPlanarFn fn, const check_dsp::Case &) {
                for (int w : widths)
                    for (int h : {1, 2, 4, 5})
                        for (bool exact : {true, false}) {
                            const int cw = (w + 1) / 2, ch = s.s420 ? (h + 1) / 2 : h;
                            Io io;
                            // The portable twin reads whole macro-pixels.
                            io.source(rng, 4 * cw, h, stride_of(4 * cw, exact));
                            io.dest(rng, w, h, stride_of(w, exact));
                            io.dest(rng, cw, ch, stride_of(cw, exact));
                            io.dest(rng, cw, ch, stride_of(cw, exact));
                            auto call = [&](PXPackedToPlanarFn f, std::vector<Plane> &d) {
                                f(d[0].data(), d[1].data(), d[2].data(), io.in[0].data(), w, h,
                                  int(d[0].stride()), int(d[1].stride()), int(d[2].stride()),
                                  int(io.in[0].stride()));
                            };
                            call(ref, io.want);
                            call(fn, io.got);
                            // The reference result is corrected after the call: the portable twin
                            // rounds the mean of two rows down, and the members round it up in
                            // their whole steps. Luma and 4:2:2 chroma involve no mean and must
                            // match the twin byte for byte.
                            if (s.s420)
                                round_up_chroma(io.in[0], s.uyvy, w, h, &io.want[1], &io.want[2]);
                            ASSERT_TRUE(io.same()) << "w " << w << " h " << h;
                        }
            });
}

// Chroma 10 and 11 in the two rows of a pair: 11 in the whole steps of 8
// positions, 10 after them; equal rows give their value everywhere.
TEST(PXYuvPackingX86, FourTwoZeroChromaMeanRounding)
{
    // The expected 11 comes from the SIMD members; the portable rounding would give 10 at every
    // position.
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_SSE2))
        GTEST_SKIP() << "no SSE2";
    PXPackedPixelFuncs t{};
    fill_table(&t, 0);
    // 18 chroma positions make two whole steps of 8 and a tail of 2, so both roundings show in one
    // row: (10 + 11 + 1) >> 1 = 11 for positions 0 to 15 and (10 + 11) >> 1 = 10 for 16 and 17.
    constexpr int w = 36, cw = 18;
    for (bool uyvy : {false, true})
        for (int second : {11, 10}) {
            std::vector<uint8_t> src(size_t(4 * cw) * 2, 50), y(size_t(w) * 2), u(cw), v(cw);
            for (int k = 0; k < cw; k++) {
                src[size_t(4 * k + (uyvy ? 0 : 1))] = 10;
                src[size_t(4 * cw + 4 * k + (uyvy ? 0 : 1))] = uint8_t(second);
            }
            (uyvy ? t.uyvy422_to_yuv420p : t.yuyv422_to_yuv420p)(y.data(), u.data(), v.data(),
                                                                  src.data(), w, 2, w, cw, cw,
                                                                  4 * cw);
            for (int k = 0; k < cw; k++)
                EXPECT_EQ(second == 10 ? 10 : k < 16 ? 11 : 10, u[size_t(k)])
                    << (uyvy ? "uyvy" : "yuyv") << " position " << k;
        }
}

// The upscaler's model: exact 3:1 blends, except the middle rows' columns
// 0 .. 2m - 2 (m = w rounded down to 16), blended by two rounding-up means.
void upscale_model(const Plane &s, int w, int h, Plane *d)
{
    // n is the nearer sample and e the farther one. f is the exact blend; g takes the mean of both
    // and then the mean with n again, rounding up twice, so it can come out one higher: n = 0, e =
    // 1 gives 1 from g and 0 from f.
    auto f = [](int n, int e) { return uint8_t((3 * n + e) >> 2); };
    auto r = [](int p, int q) { return (p + q + 1) >> 1; };
    auto g = [&](int n, int e) { return uint8_t(r(r(e, n), n)); };
    const int m = w & ~15;
    // The first and last output rows have no second source row to mix with, so they blend along
    // the row only, and both end columns copy their sample.
    auto edge = [&](const uint8_t *a, int dy) {
        d->at(0, dy) = a[0];
        for (int c = 0; c + 1 < w; c++) {
            d->at(2 * c + 1, dy) = f(a[c], a[c + 1]);
            d->at(2 * c + 2, dy) = f(a[c + 1], a[c]);
        }
        d->at(2 * w - 1, dy) = a[w - 1];
    };
    edge(s.row(0), 0);
    for (int y = 1; y < h; y++) {
        const uint8_t *a = s.row(y - 1), *b = s.row(y);
        for (int pass = 0; pass < 2; pass++) {
            const uint8_t *n = pass ? b : a, *e = pass ? a : b;
            // Source rows y - 1 and y produce output rows 2y - 1 and 2y, the first nearer to the
            // upper row, the second nearer to the lower one. With the two edge rows that makes 2h
            // rows.
            const int dy = 2 * y - 1 + pass;
            for (int x = 0; x < 2 * w; x++) {
                const int c = x / 2;
                // The farther sample is the diagonal neighbour: odd columns look right, even ones
                // left, so x = 4 takes column 2 with column 1, and x = 5 takes column 2 with
                // column 3. The outer columns have no such neighbour and stay in their own column,
                // mixing vertically.
                const int nb = x == 0 ? 0 : x == 2 * w - 1 ? w - 1 : x & 1 ? c + 1 : c - 1;
                const int nn = x == 0 ? 0 : x == 2 * w - 1 ? w - 1 : c;
                // w = 16 gives m = 16 and the rounded blend for columns 0 to 30, the exact one for
                // 31. Below 16, m is 0, the limit is -2 and the whole row is exact.
                d->at(x, dy) = x <= 2 * m - 2 ? g(n[nn], e[nb]) : f(n[nn], e[nb]);
            }
        }
    }
    edge(s.row(h - 1), 2 * h - 1);
}

TEST(PXYuvPackingX86, UpscalerAgainstItsModel)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<PXPackedPixelFuncs>(
        "upsample_plane_2x", fill_table, &PXPackedPixelFuncs::upsample_plane_2x, {0},
        [&](PXUpsample2xFn ref, PXUpsample2xFn fn, const check_dsp::Case &) {
            for (int w : {1, 2, 7, 15, 16, 17, 31, 32, 33, 48, 50})
                for (int h : {1, 2, 3, 6})
                    for (bool exact : {true, false}) {
                        Io io;
                        io.source(rng, w, h, stride_of(w, exact));
                        io.dest(rng, 2 * w, 2 * h, stride_of(2 * w, exact));
                        fn(io.in[0].data(), io.got[0].data(), w, h, int(io.in[0].stride()),
                           int(io.got[0].stride()), 2 * w);
                        upscale_model(io.in[0], w, h, &io.want[0]);
                        ASSERT_TRUE(io.same()) << "w " << w << " h " << h;
                        // One sample short of twice the width: the last
                        // column is not written, exactly as the twin does.
                        Io shortd;
                        shortd.in.emplace_back(w, h, io.in[0].stride());
                        shortd.in[0].copy_from(io.in[0]);
                        shortd.dest(rng, 2 * w - 1, 2 * h, 2 * w - 1);
                        ref(shortd.in[0].data(), shortd.want[0].data(), w, h,
                            int(shortd.in[0].stride()), 2 * w - 1, 2 * w - 1);
                        fn(shortd.in[0].data(), shortd.got[0].data(), w, h,
                           int(shortd.in[0].stride()), 2 * w - 1, 2 * w - 1);
                        // From 16 up the rounding differs from the twin's, so its output is no
                        // reference there; the guard check below still shows that nothing lands
                        // outside the short plane.
                        if (w < 16) {  // all exact below one step
                            ASSERT_TRUE(shortd.same()) << "w " << w << " h " << h;
                        }
                        ASSERT_TRUE(shortd.got[0].guards_intact());
                    }
            // D[2y - 1][1] with A[0] = 0 and B[1] = 1: 1 when blended, 0
            // when exact.
            for (int w : {15, 16, 17}) {
                // Two rows of w zeros with a single 1 at column 1 of the lower row. Output row 1,
                // column 1 takes A[0] as the nearer sample and B[1] as the farther one. The 9s in
                // d keep an unwritten sample from passing as 0.
                std::vector<uint8_t> s(size_t(2 * w), 0), d(size_t(4 * w) * 4, 9);
                s[size_t(w + 1)] = 1;
                fn(s.data(), d.data(), w, 2, w, 2 * w, 2 * w);
                EXPECT_EQ(w >= 16 ? 1 : 0, d[size_t(2 * w + 1)]) << "w " << w;
            }
        });
}

TEST(PXYuvPackingX86, InterleaveAndSplitAsThePortableTwins)
{
    check_dsp::Rng rng;
    const int widths[] = {1, 15, 16, 17, 31, 33, 64, 100};
    check_dsp::check_slot<PXPackedPixelFuncs>(
        "interleave_bytes", fill_table, &PXPackedPixelFuncs::interleave_bytes, {0},
        [&](PXInterleaveFn ref, PXInterleaveFn fn, const check_dsp::Case &) {
            for (int w : widths)
                for (bool exact : {true, false}) {
                    Io io;
                    io.source(rng, w, 3, stride_of(w, exact));
                    // The second plane has a stride of its own, 16 bytes longer, so a function
                    // that mixed up the two strides would fail.
                    io.source(rng, w, 3, stride_of(w, exact) + 16);
                    io.dest(rng, 2 * w, 3, stride_of(2 * w, exact));
                    auto call = [&](PXInterleaveFn f, Plane &d) {
                        f(io.in[0].data(), io.in[1].data(), d.data(), w, 3,
                          int(io.in[0].stride()), int(io.in[1].stride()), int(d.stride()));
                    };
                    call(ref, io.want[0]);
                    call(fn, io.got[0]);
                    ASSERT_TRUE(io.same()) << "w " << w;
                }
        });
    check_dsp::check_slot<PXPackedPixelFuncs>(
        "deinterleave_bytes", fill_table, &PXPackedPixelFuncs::deinterleave_bytes, {0},
        [&](PXDeinterleaveFn ref, PXDeinterleaveFn fn, const check_dsp::Case &) {
            for (int w : widths)
                for (bool exact : {true, false}) {
                    Io io;
                    io.source(rng, 2 * w, 3, stride_of(2 * w, exact));
                    io.dest(rng, w, 3, stride_of(w, exact));
                    io.dest(rng, w, 3, stride_of(w, exact) + 16);
                    auto call = [&](PXDeinterleaveFn f, std::vector<Plane> &d) {
                        f(io.in[0].data(), d[0].data(), d[1].data(), w, 3, int(io.in[0].stride()),
                          int(d[0].stride()), int(d[1].stride()));
                    };
                    call(ref, io.want);
                    call(fn, io.got);
                    ASSERT_TRUE(io.same()) << "w " << w;
                }
        });
}

// The members use SSE registers only: long-double arithmetic right after
// each call keeps its value (stale MMX state would make it NaN).
TEST(PXYuvPackingX86, LongDoubleArithmeticAfterEachMember)
{
    PXPackedPixelFuncs t{};
    fill_table(&t, 0);
    std::vector<uint8_t> a(4096, 77), b(4096), c(4096), d(4096);
    auto x87_ok = [](const char *what) {
        // volatile keeps the compiler from working out the result in advance, so the division and
        // the sum really run after the member under test.
        volatile long double third = 1.0L;
        third = third / 3.0L;
        const long double x = third * 3.0L + 0.5L;
        EXPECT_FALSE(std::isnan(x)) << what;
        EXPECT_EQ(1.5L, x) << what;
    };
    // 960 is a multiple of 2, 3 and 4, so each run is a whole number of pixels; the largest
    // output, 480 pixels of 4 bytes, fits the 4096-byte buffer.
    for (const RunCase &k : kRuns) {
        (t.*k.slot)(a.data(), b.data(), 960);
        x87_ok(k.name);
    }
    t.yuv420p_to_yuyv422(a.data(), a.data(), a.data(), b.data(), 64, 4, 64, 32, 32, 128);
    x87_ok("yuv420p_to_yuyv422");
    t.uyvy422_to_yuv420p(b.data(), c.data(), d.data(), a.data(), 64, 4, 64, 32, 32, 128);
    x87_ok("uyvy422_to_yuv420p");
    t.upsample_plane_2x(a.data(), b.data(), 32, 4, 32, 64, 64);
    x87_ok("upsample_plane_2x");
    t.interleave_bytes(a.data(), a.data(), b.data(), 64, 4, 64, 64, 128);
    x87_ok("interleave_bytes");
}

// ------------------------------------------------------------- dispatch

TEST(PXPackedPixelX86Dispatch, MembersByCpuFlags)
{
    const int sse2 = NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2;
    const int ssse3 = sse2 | NX_CPU_FLAG_SSE3 | NX_CPU_FLAG_SSSE3;
    const int avx = ssse3 | NX_CPU_FLAG_SSE4 | NX_CPU_FLAG_SSE42 | NX_CPU_FLAG_AVX;
    const int avx2 = avx | NX_CPU_FLAG_AVX2;
    struct Row {
        const char *what;
        int flags;
        PXPackedRgbFunc permute;
        PXPackedToPlanarFn uyvy;
        PXDeinterleaveFn split;
    };
    // The slow flag sends the first two entries back from their AVX2 members, to SSSE3 for the
    // permutation and AVX for the unpacker, but does not hold back the AVX-512 ones. The split has
    // no step above AVX in these rows, so it stays there.
    const Row rows[] = {
        {"none", 0, reorder32_2103, pxs_uyvy422_to_yuv422p_c, pxs_deinterleave_bytes_c},
        {"sse2", sse2, reorder32_2103, pxs_uyvy422_to_yuv422p_sse2, pxs_deinterleave_plane_sse2},
        {"ssse3", ssse3, pxs_permute32_2103_ssse3, pxs_uyvy422_to_yuv422p_sse2,
         pxs_deinterleave_plane_sse2},
        {"avx", avx, pxs_permute32_2103_ssse3, pxs_uyvy422_to_yuv422p_avx,
         pxs_deinterleave_plane_avx},
        {"avx2", avx2, pxs_permute32_2103_avx2, pxs_uyvy422_to_yuv422p_avx2,
         pxs_deinterleave_plane_avx},
        {"avx2 slow", avx2 | NX_CPU_FLAG_AVXSLOW, pxs_permute32_2103_ssse3,
         pxs_uyvy422_to_yuv422p_avx, pxs_deinterleave_plane_avx},
        {"avx2 slow + avx512icl",
         avx2 | NX_CPU_FLAG_AVXSLOW | NX_CPU_FLAG_AVX512 | NX_CPU_FLAG_AVX512ICL,
         pxs_permute32_2103_avx512icl, pxs_uyvy422_to_yuv422p_avx512icl,
         pxs_deinterleave_plane_avx},
    };
    for (const Row &r : rows) {
        PXPackedPixelFuncs t{};
        {
            // The override has to cover fill_table, whose choice depends on the flags, and ends
            // with the block. The pointers are then compared and not called, so the rows for newer
            // CPUs can be checked on an older one.
            check_dsp::ScopedCpuFlags f(r.flags);
            fill_table(&t, 0);
        }
        EXPECT_EQ(r.permute, t.reorder32_2103) << r.what;
        EXPECT_EQ(r.uyvy, t.uyvy422_to_yuv422p) << r.what;
        EXPECT_EQ(r.split, t.deinterleave_bytes) << r.what;
        const bool mmx = r.flags & NX_CPU_FLAG_MMXEXT;
        EXPECT_EQ(mmx ? pxs_packed_24_to_32_mmxext : rgb_24_to_32, t.rgb_24_to_32) << r.what;
        if (mmx) {
            EXPECT_EQ(pxs_plane_upscale_2x_mmxext, t.upsample_plane_2x) << r.what;
        }
        const bool s3 = r.flags & NX_CPU_FLAG_SSSE3;
        EXPECT_EQ(s3 ? pxs_packed_24_reverse_ssse3 : reorder24_210, t.reorder24_210) << r.what;
        // Never touched: the coefficient converter.
        PXPackedPixelFuncs portable{};
        pxs_fill_packed_pixel_portable(&portable);
        EXPECT_EQ(portable.rgb24_to_yuv420p, t.rgb24_to_yuv420p) << r.what;
    }
}

}  // namespace
