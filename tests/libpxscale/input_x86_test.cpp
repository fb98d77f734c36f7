// The x86 input readers beside their portable twins (exact-size source
// lines, reader lines with the scaler's padding and nothing written past
// it), the values they must give, and which member each level installs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "libnxutil/cpu.h"
#include "libpxscale/input_readers.h"
#include "libpxscale/x86/scale_x86.h"
#include "tests/libpxscale/scaler_slots.h"
#include "tests/support/check_dsp.h"

namespace {

// Bytes a reader may write past its last element. They belong to the allocation of each output
// line, and the guards come after them.
constexpr int kLinePad = kPxsReaderPadBytes;
// Each level mask includes the flags of the levels below it, as a real CPU would report them.
constexpr int kAvx2 = NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2 |
                      NX_CPU_FLAG_SSE3 | NX_CPU_FLAG_SSSE3 | NX_CPU_FLAG_SSE4 | NX_CPU_FLAG_AVX |
                      NX_CPU_FLAG_AVX2;

// An RGB-to-YUV table as the readers receive it: nine coefficients at the
// head of 16 words, the 280 slots from byte 64, 16-byte aligned.
struct Table {
    // The slots are 16 bits wide, two to a 32-bit word, so 280 of them add 140 words to the head.
    alignas(16) int32_t w[PXS_RGB2YUV_WORDS + PXS_RGB2YUV_SLOTS / 2] = {};
    // The slots are filled from the nine words at the head, so the copy has to come first.
    // Changing w later would leave the slots out of step with the coefficients.
    explicit Table(const int32_t (&k)[9])
    {
        std::memcpy(w, k, sizeof k);
        pxs_fill_rgb_to_yuv_slots(w);
    }
    // Packed readers take the table as unsigned words; planar readers are given w itself.
    uint32_t *u32() { return reinterpret_cast<uint32_t *>(w); }
};

// Rows are Y, U and V, each in R, G, B order. The luma row sums to 28141 and each chroma row to
// -1, which is why grey pixels come out at neutral chroma.
constexpr int32_t kBt601[9] = {8414, 16519, 3208, -4865, -9528, 14392, 14392, -12061, -2332};

// Coefficients in the range where the packed members equal the portable
// readers: luma row non-negative with a sum of at most 32768, each below
// it (the members read them from 16-bit slots); in each chroma row one
// positive coefficient of at most 16384 and two negative ones summing to
// no less than -16384.
Table packed_table(check_dsp::Rng &rng)
{
    // Each luma bound depends on the coefficients already drawn, so the sum cannot pass 32768.
    // With k[0] at 0 the remainder would be 32768, one more than a signed 16-bit slot holds, hence
    // the cap at 32767.
    int32_t k[9];
    k[0] = rng.range(0, 16384);
    k[1] = rng.range(0, std::min(32767, 32768 - k[0]));
    k[2] = rng.range(0, std::min(32767, 32768 - k[0] - k[1]));
    for (int row : {3, 6}) {
        // The positive coefficient may fall on any component, and the negative ones take the other
        // two cyclically. For row 6 and pos 2, k[8] is positive, k[6] is -a and k[7] is -b.
        const int pos = rng.range(0, 2);
        const int a = rng.range(0, 16384);
        const int b = rng.range(0, 16384 - a);
        k[row + pos] = rng.range(0, 16384);
        k[row + (pos + 1) % 3] = -a;
        k[row + (pos + 2) % 3] = -b;
    }
    return Table(k);
}

// Planar readers wrap like the portable ones for any 32-bit coefficients.
Table planar_table(check_dsp::Rng &rng)
{
    int32_t k[9];
    // About three draws in four stay within 40000 of zero, a span that crosses the signed 16-bit
    // limits; the rest are arbitrary 32-bit words that make the sums wrap.
    for (int32_t &v : k)
        v = rng.range(0, 3) ? rng.range(-40000, 40000) : int32_t(rng.u32());
    return Table(k);
}

void setup_readers(PXScaler *c, int fmt)
{
    *c = PXScaler{};
    // The context was just cleared, so the chroma shift is 0 and the full-width chroma readers are
    // chosen. init_slots must come last because the choice depends on these fields and on the CPU
    // flags in force.
    c->src_format = fmt;
    c->dst_format = NX_PIX_FMT_YUV420P;
    c->src_component_bits = 8;
    c->dst_component_bits = 8;
    c->needs_alpha = 1;
    pxs_test::init_slots(c);
}

// Line widths: the step edges first, then random ones.
int line_width(check_dsp::Rng &rng, int n)
{
    // The round number picks the width, so the first 14 rounds cover the fixed widths. A caller
    // needs at least 14 rounds to meet them all; the smallest count used here, 300 / 20 = 15,
    // still does.
    static const int kEdges[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 203};
    return n < int(std::size(kEdges)) ? kEdges[n] : rng.range(1, 80);
}

// Random lines per member: 10^4, fewer under emulation.
int rounds()
{
    // Only the presence of the variable is tested, so setting it to any value, even an empty one,
    // selects the short run.
    return std::getenv("KORVID_CHECK_QUICK") ? 300 : 10000;
}

// A reader's output line: `bytes` bytes per element plus the padding;
// after a call nothing past the padding is touched.
struct OutLine {
    check_dsp::Plane<uint8_t> p;
    // Length in bytes of the real elements. Whatever follows, up to the guards, is padding whose
    // content is left out of the comparison.
    int used;
    OutLine(int w, int bytes) : p(bytes * w + kLinePad), used(bytes * w) {}
};

::testing::AssertionResult same_lines(const OutLine &want, const OutLine &got)
{
    // Only the used bytes are compared, since a vector member may leave other values in the
    // padding than the portable reader does. The guards of the tested line are looked at once the
    // elements agree.
    auto r = check_dsp::same(want.p.data(), got.p.data(), size_t(want.used));
    if (!r)
        return r;
    return got.p.guards_intact();
}

// Runs the long-double arithmetic the x87 unit does: wrong after a member
// that left the multimedia state in use.
bool x87_intact()
{
    // volatile keeps the division and product from being folded at compile time. If a member used
    // MMX registers without clearing the state, x87 loads yield NaN, the comparison is false and
    // the check fails.
    volatile long double a = 1.0L / 3.0L;
    const long double b = a * 3.0L;
    return std::fabs(double(b - 1.0L)) < 1e-15;
}

// ------------------------------------------------------------- packed

struct PackedFormat {
    // A source size of 0 means that reader is not checked for the format. In the 4:2:2 formats one
    // chroma sample covers two pixels, so it takes 4 source bytes against 2 per luma pixel.
    NXPixelFormat fmt;
    int luma_src_bytes;    // source bytes per pixel read by the luma reader
    int chroma_src_bytes;  // source bytes per chroma sample
    int out_bytes;         // bytes per element of the reader lines
};

constexpr PackedFormat kPacked[] = {
    {NX_PIX_FMT_RGB24, 3, 3, 2},   {NX_PIX_FMT_BGR24, 3, 3, 2},   {NX_PIX_FMT_RGBA, 4, 4, 2},
    {NX_PIX_FMT_BGRA, 4, 4, 2},    {NX_PIX_FMT_ARGB, 4, 4, 2},    {NX_PIX_FMT_ABGR, 4, 4, 2},
    {NX_PIX_FMT_YUYV422, 2, 4, 1}, {NX_PIX_FMT_UYVY422, 2, 4, 1}, {NX_PIX_FMT_NV12, 0, 2, 1},
    {NX_PIX_FMT_NV21, 0, 2, 1},    {NX_PIX_FMT_YA8, 2, 0, 1},
};

// Twins of the packed readers: the luma, chroma and (ya8) alpha slots.
void check_packed(int extra_flags, int n_rounds)
{
    check_dsp::Rng rng;
    int checked = 0;
    // check_slot calls this to fill a context, for the reference as well as for the member under
    // test.
    const auto setup = [&](PXScaler *t, int fmt) {
        // Extra flags are added only when some flags are already in force. With flags 0 the result
        // stays 0; otherwise the portable reference would be set up with a nonzero mask and no
        // longer be the portable one.
        check_dsp::ScopedCpuFlags force(nx_get_cpu_flags() ? nx_get_cpu_flags() | extra_flags : 0);
        setup_readers(t, fmt);
    };
    for (const PackedFormat &f : kPacked) {
        // Two-byte elements occur only in the RGB rows of the table, so the output size also tells
        // RGB from YUV and gray sources.
        const bool rgb = f.out_bytes == 2;
        // Runs the reference and the member on the same random line and table. It serves luma and
        // alpha alike, as both write one line through the same signature.
        const auto one = [&](auto ref, auto fn, const check_dsp::Case &) {
            for (int n = 0; n < n_rounds; n++) {
                const int w = line_width(rng, n);
                std::vector<uint8_t> src(size_t(w) * f.luma_src_bytes);
                rng.fill(src.data(), src.size());
                // Only the RGB readers get random coefficients, and those must stay in the range
                // where the members equal the portable readers. The others get the fixed table.
                Table t = rgb ? packed_table(rng) : Table(kBt601);
                OutLine want(w, f.out_bytes), got(w, f.out_bytes);
                ref(want.p.data(), src.data(), src.data(), src.data(), w, t.u32(), nullptr);
                fn(got.p.data(), src.data(), src.data(), src.data(), w, t.u32(), nullptr);
                ASSERT_TRUE(same_lines(want, got)) << "width " << w;
            }
            EXPECT_TRUE(x87_intact());
            // Width 0 reads and writes nothing.
            check_dsp::Plane<uint8_t> none(0);
            Table t(kBt601);
            // The null sources make a read fault, and with no room in the plane any write near its
            // start lands in the guards.
            fn(none.data(), nullptr, nullptr, nullptr, 0, t.u32(), nullptr);
            EXPECT_TRUE(none.guards_intact());
        };
        // Chroma twin of the check above with two output lines. Here w counts chroma samples, not
        // pixels: width 3 of yuyv422 reads 12 bytes.
        const auto two = [&](auto ref, auto fn, const check_dsp::Case &) {
            for (int n = 0; n < n_rounds; n++) {
                const int w = line_width(rng, n);
                std::vector<uint8_t> src(size_t(w) * f.chroma_src_bytes);
                rng.fill(src.data(), src.size());
                Table t = rgb ? packed_table(rng) : Table(kBt601);
                OutLine wu(w, f.out_bytes), wv(w, f.out_bytes), gu(w, f.out_bytes),
                    gv(w, f.out_bytes);
                ref(wu.p.data(), wv.p.data(), src.data(), src.data(), src.data(), w, t.u32(),
                    nullptr);
                fn(gu.p.data(), gv.p.data(), src.data(), src.data(), src.data(), w, t.u32(),
                   nullptr);
                ASSERT_TRUE(same_lines(wu, gu)) << "U, width " << w;
                ASSERT_TRUE(same_lines(wv, gv)) << "V, width " << w;
            }
            EXPECT_TRUE(x87_intact());
        };
        if (f.luma_src_bytes)
            checked += check_dsp::check_slot<PXScaler>("luma_reader", setup,
                                                       &PXScaler::luma_reader, {f.fmt}, one);
        if (f.chroma_src_bytes)
            checked += check_dsp::check_slot<PXScaler>("chroma_reader", setup,
                                                       &PXScaler::chroma_reader, {f.fmt}, two);
        // Gray with alpha has two bytes per pixel for either component, so the luma source size is
        // right for this slot too.
        if (f.fmt == NX_PIX_FMT_YA8)
            checked += check_dsp::check_slot<PXScaler>("alpha_reader", setup,
                                                       &PXScaler::alpha_reader, {f.fmt}, one);
    }
    // With SSE2 present at least one member must have been compared, otherwise a setup that
    // installs nothing would pass unnoticed. Without SSE2 a count of zero is accepted.
    if (nx_get_cpu_flags() & NX_CPU_FLAG_SSE2) {
        EXPECT_GT(checked, 0);
    }
}

TEST(PXScaleX86Readers, PackedMatchPortable)
{
    check_packed(0, rounds());
}

TEST(PXScaleX86Readers, PackedMatchPortableWithSlowAvx)
{
    // The flag changes which members are chosen, so a twentieth of the rounds is run: 500
    // normally, 15 in the short run.
    check_packed(NX_CPU_FLAG_AVXSLOW, rounds() / 20);
}

// ------------------------------------------------------------- planar

struct PlanarFormat {
    NXPixelFormat fmt;
    int bytes;  // per sample
    // The byte order matters to the generator only for floats, because integer samples are random
    // bytes either way. The last flag decides whether the alpha slot is checked.
    bool is_float, be, alpha;
};

constexpr PlanarFormat kPlanar[] = {
    {NX_PIX_FMT_GBRP, 1, false, false, false},      {NX_PIX_FMT_GBRAP, 1, false, false, true},
    {NX_PIX_FMT_GBRP9BE, 2, false, true, false},    {NX_PIX_FMT_GBRP9LE, 2, false, false, false},
    {NX_PIX_FMT_GBRP10BE, 2, false, true, false},   {NX_PIX_FMT_GBRP10LE, 2, false, false, false},
    {NX_PIX_FMT_GBRAP10BE, 2, false, true, true},   {NX_PIX_FMT_GBRAP10LE, 2, false, false, true},
    {NX_PIX_FMT_GBRP12BE, 2, false, true, false},   {NX_PIX_FMT_GBRP12LE, 2, false, false, false},
    {NX_PIX_FMT_GBRAP12BE, 2, false, true, true},   {NX_PIX_FMT_GBRAP12LE, 2, false, false, true},
    {NX_PIX_FMT_GBRP14BE, 2, false, true, false},   {NX_PIX_FMT_GBRP14LE, 2, false, false, false},
    {NX_PIX_FMT_GBRP16BE, 2, false, true, false},   {NX_PIX_FMT_GBRP16LE, 2, false, false, false},
    {NX_PIX_FMT_GBRAP16BE, 2, false, true, true},   {NX_PIX_FMT_GBRAP16LE, 2, false, false, true},
    {NX_PIX_FMT_GBRPF32BE, 4, true, true, false},   {NX_PIX_FMT_GBRPF32LE, 4, true, false, false},
    {NX_PIX_FMT_GBRAPF32BE, 4, true, true, true},   {NX_PIX_FMT_GBRAPF32LE, 4, true, false, true},
};

// Float samples with the awkward ones mixed in: NaN, infinities, -0,
// negatives, values above 1.0 and beyond 2^31, halfway codes.
float float_sample(check_dsp::Rng &rng)
{
    // The two halfway codes, multiplied by 65535, land at about 0.5 and 1.5, where rounding rules
    // part: half-to-even gives 0 and 2, half-up gives 1 and 2, truncation gives 0 and 1.
    static const float kOdd[] = {std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 -0.0f, -0.5f, 2.0f, 3.0e9f, -3.0e9f, 1.0f, 0.5f / 65535.0f,
                                 1.5f / 65535.0f, 1e-30f};
    // About one sample in eight is an odd one, so they turn up at varying positions among ordinary
    // values within a vector step.
    if (rng.range(0, 7) == 0)
        return kOdd[rng.range(0, int(std::size(kOdd)) - 1)];
    // The range reaches a little past 0 and 1 at both ends, so clamping is exercised by ordinary
    // samples as well.
    return float(rng.uniform(-0.1, 1.1));
}

// Exact-size plane lines of random samples (whole 16-bit words, so bits
// above the depth are set too).
struct PlaneLines {
    std::vector<std::vector<uint8_t>> p;
    // Points into the buffers owned by p. Growing p may move the inner vectors but not their heap
    // buffers, so pointers taken earlier in the loop stay valid. A copy of this struct would still
    // point into the original.
    const uint8_t *ptr[4];
    PlaneLines(check_dsp::Rng &rng, const PlanarFormat &f, int w)
    {
        // All four planes are made even for formats without alpha, so every pointer handed to a
        // reader is valid.
        for (int k = 0; k < 4; k++) {
            p.emplace_back(size_t(w) * f.bytes);
            if (f.is_float) {
                for (int i = 0; i < w; i++) {
                    float v = float_sample(rng);
                    // The sample is swapped as an integer bit pattern, since passing swapped bytes
                    // through a float could alter a NaN. The swap assumes a little-endian host,
                    // which x86 is.
                    uint32_t b;
                    std::memcpy(&b, &v, 4);
                    if (f.be)
                        b = __builtin_bswap32(b);
                    std::memcpy(p[k].data() + 4 * i, &b, 4);
                }
            } else {
                rng.fill(p[k].data(), p[k].size());
            }
            ptr[k] = p[k].data();
        }
    }
};

TEST(PXScaleX86Readers, PlanarMatchPortable)
{
    check_dsp::Rng rng;
    const int n_rounds = rounds();
    int checked = 0;
    for (const PlanarFormat &f : kPlanar) {
        // Checks planar luma and alpha, which share a signature. The source is an array of plane
        // pointers, each plane holding exactly w samples.
        const auto one = [&](auto ref, auto fn, const check_dsp::Case &) {
            for (int n = 0; n < n_rounds; n++) {
                const int w = line_width(rng, n);
                PlaneLines src(rng, f, w);
                Table t = planar_table(rng);
                OutLine want(w, 2), got(w, 2);
                ref(want.p.data(), src.ptr, w, t.w, nullptr);
                fn(got.p.data(), src.ptr, w, t.w, nullptr);
                ASSERT_TRUE(same_lines(want, got)) << "width " << w;
            }
            EXPECT_TRUE(x87_intact());
            check_dsp::Plane<uint8_t> none(0);
            // Four null plane pointers: a member that loads a sample before testing the width
            // would fault.
            const uint8_t *no_planes[4] = {};
            Table t(kBt601);
            fn(none.data(), no_planes, 0, t.w, nullptr);
            EXPECT_TRUE(none.guards_intact());
        };
        const auto two = [&](auto ref, auto fn, const check_dsp::Case &) {
            for (int n = 0; n < n_rounds; n++) {
                const int w = line_width(rng, n);
                PlaneLines src(rng, f, w);
                Table t = planar_table(rng);
                OutLine wu(w, 2), wv(w, 2), gu(w, 2), gv(w, 2);
                ref(wu.p.data(), wv.p.data(), src.ptr, w, t.w, nullptr);
                fn(gu.p.data(), gv.p.data(), src.ptr, w, t.w, nullptr);
                ASSERT_TRUE(same_lines(wu, gu)) << "U, width " << w;
                ASSERT_TRUE(same_lines(wv, gv)) << "V, width " << w;
            }
        };
        // setup_readers is passed directly, as no extra CPU flags are needed here. It always asks
        // for alpha, so the alpha slot below is filled for the formats that have it.
        checked += check_dsp::check_slot<PXScaler>("planar_luma_reader", setup_readers,
                                                   &PXScaler::planar_luma_reader, {f.fmt}, one);
        checked += check_dsp::check_slot<PXScaler>("planar_chroma_reader", setup_readers,
                                                   &PXScaler::planar_chroma_reader, {f.fmt}, two);
        if (f.alpha)
            checked += check_dsp::check_slot<PXScaler>(
                "planar_alpha_reader", setup_readers, &PXScaler::planar_alpha_reader, {f.fmt}, one);
    }
    if (nx_get_cpu_flags() & NX_CPU_FLAG_SSE2) {
        EXPECT_GT(checked, 0);
    }
}

// ------------------------------------------------------------- values

// The members each level installs for a source format (the portable
// readers first).
template <typename F>
void at_every_level(NXPixelFormat fmt, F &&f)
{
    // Supplies this file's setup_readers, so f receives a context whose slots were chosen for fmt
    // at the level being tried.
    pxs_test::at_every_level(fmt, setup_readers, f);
}

// Reads one element by copying, so no alignment is needed. The index is not limited to the line's
// width: the packed value test uses it to look at the first element of the padding.
int16_t el(const OutLine &l, int i)
{
    int16_t v;
    std::memcpy(&v, l.p.data() + 2 * i, 2);
    return v;
}

TEST(PXScaleX86Readers, PackedRgbValues)
{
    struct Px {
        uint8_t r, g, b;
        int16_t y, u, v;
    };
    // White luma is 1024 + 28141 x 255 / 512 = 15039.5, rounded to 15040. The chroma rows sum to
    // -1, which the rounding absorbs, so both pixels give exactly 8192.
    const Px px[] = {{255, 255, 255, 15040, 8192, 8192}, {0, 0, 0, 1024, 8192, 8192}};
    struct Layout {
        NXPixelFormat fmt;
        // Byte position of each component within a pixel, used to lay the same colour out in every
        // order.
        int bytes, r, g, b, a;  // a < 0: no alpha byte
    };
    const Layout layouts[] = {{NX_PIX_FMT_RGB24, 3, 0, 1, 2, -1},
                              {NX_PIX_FMT_BGR24, 3, 2, 1, 0, -1},
                              {NX_PIX_FMT_RGBA, 4, 0, 1, 2, 3},   {NX_PIX_FMT_BGRA, 4, 2, 1, 0, 3},
                              {NX_PIX_FMT_ARGB, 4, 1, 2, 3, 0},   {NX_PIX_FMT_ABGR, 4, 3, 2, 1, 0}};
    Table t(kBt601);
    for (const Layout &l : layouts) {
        for (const Px &p : px) {
            at_every_level(l.fmt, [&](PXScaler &c) {
                // 9 pixels: a whole step and one more; the alpha bytes vary.
                const int w = 9;
                // Exact-size source: with a ninth pixel the members must handle a partial step
                // without reading past the end.
                std::vector<uint8_t> src(size_t(w) * l.bytes);
                for (int i = 0; i < w; i++) {
                    src[size_t(i) * l.bytes + l.r] = p.r;
                    src[size_t(i) * l.bytes + l.g] = p.g;
                    src[size_t(i) * l.bytes + l.b] = p.b;
                    // Alpha runs 0, 37, 74 and so on, wrapping to 40 at the ninth pixel. If it
                    // leaked into a sum, pixels of the same colour would differ.
                    if (l.a >= 0)
                        src[size_t(i) * l.bytes + l.a] = uint8_t(37 * i);
                }
                OutLine y(w, 2), u(w, 2), v(w, 2);
                c.luma_reader(y.p.data(), src.data(), src.data(), src.data(), w, t.u32(), nullptr);
                c.chroma_reader(u.p.data(), v.p.data(), src.data(), src.data(), src.data(), w,
                                t.u32(), nullptr);
                for (int i = 0; i < w; i++) {
                    ASSERT_EQ(p.y, el(y, i)) << "pixel " << i;
                    ASSERT_EQ(p.u, el(u, i)) << "pixel " << i;
                    ASSERT_EQ(p.v, el(v, i)) << "pixel " << i;
                }
                // Past a partial step the members leave the converted zero
                // pixel: black luma, neutral chroma.
                if (c.luma_reader != pxs_rgb_readers(l.fmt)->luma && l.a >= 0) {
                    // Element 9 is the first one past the width, so it lies in the padding. This
                    // holds for the vector members on 32-bit pixels only; the portable reader and
                    // the 24-bit formats are left out by the condition.
                    EXPECT_EQ(1024, el(y, 9));
                    EXPECT_EQ(8192, el(u, 9));
                }
                EXPECT_TRUE(y.p.guards_intact());
            });
        }
    }
}

// One pixel per plane line, samples in the format's byte order.
struct PlanarPixel {
    NXPixelFormat fmt;
    int bytes;
    bool be;
    // Listed in plane order, green, blue, red, and held as plain numbers; sample_line turns them
    // into bytes.
    uint32_t g, b, r;  // sample words (float bit patterns)
};

// Writes the low bytes of v in the wanted order. The 10-bit white 1023 becomes ff 03 in
// little-endian and 03 ff in big-endian form.
std::vector<uint8_t> sample_line(const PlanarPixel &p, uint32_t v)
{
    std::vector<uint8_t> line(size_t(p.bytes));
    if (p.bytes == 1)
        line[0] = uint8_t(v);
    else if (p.bytes == 2)
        for (int k = 0; k < 2; k++)
            line[size_t(k)] = uint8_t(v >> (p.be ? 8 - 8 * k : 8 * k));
    else
        for (int k = 0; k < 4; k++)
            line[size_t(k)] = uint8_t(v >> (p.be ? 24 - 8 * k : 8 * k));
    return line;
}

// Converts one pixel through whichever luma reader c holds. One sample per plane is the smallest
// partial step, and the exact-size lines expose a read beyond it.
int16_t planar_luma_of(PXScaler &c, const PlanarPixel &p, Table &t)
{
    const std::vector<uint8_t> g = sample_line(p, p.g), b = sample_line(p, p.b),
                               r = sample_line(p, p.r);
    // The fourth entry only needs to be a valid line, so green is used again in place of alpha.
    const uint8_t *src[4] = {g.data(), b.data(), r.data(), g.data()};
    OutLine y(1, 2);
    c.planar_luma_reader(y.p.data(), src, 1, t.w, nullptr);
    EXPECT_TRUE(y.p.guards_intact());
    return el(y, 0);
}

// Gives the bit pattern as a number, independent of the byte order that sample_line applies
// afterwards.
uint32_t fbits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

TEST(PXScaleX86Readers, PlanarValues)
{
    Table t(kBt601);
    const uint32_t nan = fbits(std::numeric_limits<float>::quiet_NaN());
    struct Case {
        const char *what;
        PlanarPixel px;
        // Must have the same format as px, because both pixels go through the one reader installed
        // in the context.
        PlanarPixel same_as;  // a pixel that must give the same luma
        // As 0 marks a comparison case, an expected luma of 0 cannot be written here.
        int16_t want;         // 0: compare with same_as only
    };
    // For 10-bit white, 1024 + 28141 x 1023 / 2048 = 15080.8, rounded to 15081. In the last case
    // 0x8101 is 33025 and the kept 16 bits are 9490; using the low nine bits alone, 257, would
    // give 5170.
    const Case cases[] = {
        {"gbrp10le white", {NX_PIX_FMT_GBRP10LE, 2, false, 1023, 1023, 1023}, {}, 15081},
        {"float NaN red as 0",
         {NX_PIX_FMT_GBRPF32LE, 4, false, fbits(0.25f), fbits(0.75f), nan},
         {NX_PIX_FMT_GBRPF32LE, 4, false, fbits(0.25f), fbits(0.75f), fbits(0.0f)}, 0},
        {"float -0.5 red as 0",
         {NX_PIX_FMT_GBRPF32LE, 4, false, fbits(0.25f), fbits(0.75f), fbits(-0.5f)},
         {NX_PIX_FMT_GBRPF32LE, 4, false, fbits(0.25f), fbits(0.75f), fbits(0.0f)}, 0},
        {"float 2.0 red as 1.0",
         {NX_PIX_FMT_GBRPF32LE, 4, false, fbits(0.25f), fbits(0.75f), fbits(2.0f)},
         {NX_PIX_FMT_GBRPF32LE, 4, false, fbits(0.25f), fbits(0.75f), fbits(1.0f)}, 0},
        {"float 3e9 red as 1.0",
         {NX_PIX_FMT_GBRPF32BE, 4, true, fbits(0.25f), fbits(0.75f), fbits(3e9f)},
         {NX_PIX_FMT_GBRPF32BE, 4, true, fbits(0.25f), fbits(0.75f), fbits(1.0f)}, 0},
        // Bits above the depth are used: the whole word 0x8101.
        {"gbrp9be full words",
         {NX_PIX_FMT_GBRP9BE, 2, true, 0x8101, 0, 0},
         {},
         int16_t(uint32_t(16519 * 0x8101 + 0x100200) >> 10)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        at_every_level(k.px.fmt, [&](PXScaler &c) {
            // The comparison pixel is read at the same level, so a member is held to its own
            // result for the in-range value, not to the portable one.
            const int16_t got = planar_luma_of(c, k.px, t);
            if (k.want)
                EXPECT_EQ(k.want, got);
            else
                EXPECT_EQ(planar_luma_of(c, k.same_as, t), got);
        });
    }
}

// ----------------------------------------------------------- dispatch

struct ReaderRow {
    const char *what;
    int cpu;
    NXPixelFormat src;
    int chroma_shift;
    int needs_alpha;
    // Expected members; null: the portable reader stays.
    PXPackedReaderFn luma;
    // Rows may stop early: members left out of an initialiser are null and so count as expecting
    // the portable reader.
    PXPackedChromaReaderFn chroma;
    PXPackedReaderFn alpha;
    PXPlanarReaderFn planar_luma;
    PXPlanarChromaReaderFn planar_chroma;
    PXPlanarReaderFn planar_alpha;
};

// Built step by step, so a row for one level never offers a flag without those below it.
constexpr int kSse2 = NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2;
constexpr int kSsse3 = kSse2 | NX_CPU_FLAG_SSE3 | NX_CPU_FLAG_SSSE3;
constexpr int kSse4 = kSsse3 | NX_CPU_FLAG_SSE4;
constexpr int kAvx = kSse4 | NX_CPU_FLAG_AVX;

TEST(PXScaleX86Readers, SetupChoosesPerLevel)
{
    // ya8 borrows 4:2:2 luma readers: its gray is the first byte of each pair, as in yuyv422, and
    // its alpha the second, as in uyvy422. With slow AVX flagged, the rows expect a level below
    // AVX2 even though the AVX2 flag is set.
    const ReaderRow rows[] = {
        {"yuyv422: chroma AVX, luma SSE2", kAvx2, NX_PIX_FMT_YUYV422, 0, 0,
         pxs_read_yuyv422_luma_sse2, pxs_read_yuyv422_chroma_avx},
        {"uyvy422 SSE2", kSse2, NX_PIX_FMT_UYVY422, 0, 0, pxs_read_uyvy422_luma_sse2,
         pxs_read_uyvy422_chroma_sse2},
        {"nv12 chroma whatever the shift", kAvx2, NX_PIX_FMT_NV12, 1, 0, nullptr,
         pxs_read_nv12_chroma_avx},
        {"nv21 SSE2", kSse4, NX_PIX_FMT_NV21, 0, 0, nullptr, pxs_read_nv21_chroma_sse2},
        {"ya8 without alpha", kAvx2, NX_PIX_FMT_YA8, 0, 0, pxs_read_yuyv422_luma_sse2},
        {"ya8 with alpha", kAvx2, NX_PIX_FMT_YA8, 0, 1, pxs_read_yuyv422_luma_sse2, nullptr,
         pxs_read_uyvy422_luma_sse2},
        {"bgra half-width chroma stays portable", kAvx2, NX_PIX_FMT_BGRA, 1, 0,
         pxs_read_bgra_luma_avx2},
        {"rgb24 half-width chroma stays portable", kSsse3, NX_PIX_FMT_RGB24, 1, 0,
         pxs_read_rgb24_luma_ssse3},
        {"rgb24 SSSE3", kSsse3, NX_PIX_FMT_RGB24, 0, 0, pxs_read_rgb24_luma_ssse3,
         pxs_read_rgb24_chroma_ssse3},
        {"argb has no SSSE3 member", kSse4, NX_PIX_FMT_ARGB, 0, 0, pxs_read_argb_luma_sse2,
         pxs_read_argb_chroma_sse2},
        {"abgr AVX", kAvx, NX_PIX_FMT_ABGR, 0, 0, pxs_read_abgr_luma_avx,
         pxs_read_abgr_chroma_avx},
        {"bgr24 avxslow keeps AVX", kAvx2 | NX_CPU_FLAG_AVXSLOW, NX_PIX_FMT_BGR24, 0, 0,
         pxs_read_bgr24_luma_avx, pxs_read_bgr24_chroma_avx},
        {"rgba AVX2", kAvx2, NX_PIX_FMT_RGBA, 0, 0, pxs_read_rgba_luma_avx2,
         pxs_read_rgba_chroma_avx2},
        {"gbrp SSE2: chroma only", kSse2, NX_PIX_FMT_GBRP, 0, 0, nullptr, nullptr, nullptr, nullptr,
         pxs_read_gbrp_chroma_sse2},
        {"gbrap on SSE4.1 keeps the SSE2 alpha", kAvx2 | NX_CPU_FLAG_AVXSLOW, NX_PIX_FMT_GBRAP,
         0, 1,
         nullptr, nullptr, nullptr, pxs_read_gbrp_luma_sse4, pxs_read_gbrp_chroma_sse4,
         pxs_read_gbrap_alpha_sse2},
        {"gbrap16be AVX2", kAvx2, NX_PIX_FMT_GBRAP16BE, 0, 1, nullptr, nullptr, nullptr,
         pxs_read_gbrp16be_luma_avx2, pxs_read_gbrp16be_chroma_avx2,
         pxs_read_gbrap16be_alpha_avx2},
        {"gbrp9le SSE4.1", kSse4, NX_PIX_FMT_GBRP9LE, 0, 0, nullptr, nullptr, nullptr,
         pxs_read_gbrp9le_luma_sse4, pxs_read_gbrp9le_chroma_sse4},
        {"gbrpf32le SSE2 luma", kSse2, NX_PIX_FMT_GBRPF32LE, 0, 0, nullptr, nullptr, nullptr,
         pxs_read_gbrpf32le_luma_sse2, pxs_read_gbrpf32le_chroma_sse2},
        {"gbrapf32be SSE4.1 alpha", kSse4, NX_PIX_FMT_GBRAPF32BE, 0, 1, nullptr, nullptr, nullptr,
         pxs_read_gbrpf32be_luma_sse4, pxs_read_gbrpf32be_chroma_sse4,
         pxs_read_gbrapf32be_alpha_sse4},
        {"gbrap14le stays portable", kAvx2, NX_PIX_FMT_GBRAP14LE, 0, 1},
        {"gbrp10msble stays portable", kAvx2, NX_PIX_FMT_GBRP10MSBLE, 0, 0},
        {"AVX-512 takes the AVX2 members", kAvx2 | NX_CPU_FLAG_AVX512 | NX_CPU_FLAG_AVX512ICL,
         NX_PIX_FMT_GBRP12LE, 0, 0, nullptr, nullptr, nullptr, pxs_read_gbrp12le_luma_avx2,
         pxs_read_gbrp12le_chroma_avx2},
    };
    for (const ReaderRow &r : rows) {
        SCOPED_TRACE(r.what);
        PXScaler portable{}, c{};
        // Both contexts get identical fields, so any difference between their slots comes from the
        // CPU flags alone.
        const auto prepare = [&](PXScaler *t) {
            *t = PXScaler{};
            t->src_format = r.src;
            t->dst_format = NX_PIX_FMT_YUV420P;
            t->dst_component_bits = 8;
            t->src_component_bits = 8;
            t->src_chroma_shift_x = r.chroma_shift;
            t->needs_alpha = r.needs_alpha;
        };
        prepare(&portable);
        prepare(&c);
        {
            // No flags leaves the portable readers in every slot, which is the baseline for the
            // null entries of a row.
            check_dsp::ScopedCpuFlags force(0);
            pxs_test::init_slots(&portable);
        }
        {
            // The row's flags replace those of the host. The readers are only compared by address
            // and not called, so a row does not need a CPU of its level.
            check_dsp::ScopedCpuFlags force(r.cpu);
            pxs_test::init_slots(&c);
        }
        // A null entry is still checked, against the portable slot, so a member installed where
        // none is expected fails the row. If the portable slot is null too, the tested one must be
        // null.
        EXPECT_EQ(r.luma ? r.luma : portable.luma_reader, c.luma_reader);
        EXPECT_EQ(r.chroma ? r.chroma : portable.chroma_reader, c.chroma_reader);
        EXPECT_EQ(r.alpha ? r.alpha : portable.alpha_reader, c.alpha_reader);
        EXPECT_EQ(r.planar_luma ? r.planar_luma : portable.planar_luma_reader,
                  c.planar_luma_reader);
        EXPECT_EQ(r.planar_chroma ? r.planar_chroma : portable.planar_chroma_reader,
                  c.planar_chroma_reader);
        EXPECT_EQ(r.planar_alpha ? r.planar_alpha : portable.planar_alpha_reader,
                  c.planar_alpha_reader);
    }
}

}  // namespace
