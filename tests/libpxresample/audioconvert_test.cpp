/*
 * Checks the sample format converter: allocate it for a format pair, describe caller memory as
 * input and output buffers, run it, then compare samples exactly. A table of boundary values goes
 * through each CPU level, while other tests cover channel maps, null planes, clipping and how a
 * run is divided between the bulk kernel and the portable one. Samples are written and read as
 * doubles through put and get, so one test body serves each format. The division of work is
 * observed by swapping the converter's kernels for spies that count in globals, which
 * run_with_spies resets before each run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "libnxutil/cpu.h"
#include "libpxresample/pxresample_internal.h"
#include "tests/support/check_dsp.h"
#include "tests/support/param_name.h"

namespace {

// A converter with the CPU flags forced for its allocation.
PXSampleConverter *alloc_at(int flags, NXSampleFormat out, NXSampleFormat in, int ch,
                            const int *map = nullptr)
{
    // The forced flags last only until this function returns. That is enough because the kernels
    // are chosen during allocation and stored in the converter, so later runs keep that choice.
    check_dsp::ScopedCpuFlags force(flags);
    return pxr_converter_alloc(out, in, ch, map, 0);
}

// A descriptor of caller memory: `ch` planes (planar) or one block.
PXAudioBuffer describe(NXSampleFormat fmt, int ch, uint8_t *base, int samples)
{
    PXAudioBuffer b{};
    b.ch_count = ch;
    // This fills in planar and bps, which the loop below reads, so it has to come first.
    pxr_buffer_set_format(&b, fmt);
    // For 40 samples of 16 bits, channel 1 starts at byte 80 when planar, after the whole of
    // channel 0, and at byte 2 when packed, right after the first sample of channel 0.
    for (int c = 0; c < ch; c++)
        b.planes[c] = b.planar ? base + size_t(c) * size_t(samples) * size_t(b.bps)
                               : base + size_t(c) * size_t(b.bps);
    return b;
}

// One conversion with its exact result, for use as a test parameter.
struct ConvCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    NXSampleFormat in, out;
    double in_value;  // as the input type holds it
    double want;      // exact
};

// Integers widen and narrow by shifting, with U8 centred on 128: 255 becomes (255 - 128) * 256 =
// 32512 in S16, and S32 -1 shifts down to -1, not 0. Floats are scaled by full scale, rounded with
// ties to even, so 1.5 and 2.5 both give 2, and clipped, so 1.0 gives 32767 rather than 32768. The
// S64 values are powers of two because a double holds those exactly.
const ConvCase kConvCases[] = {
    {"u8_0_to_s16", NX_SAMPLE_FMT_U8, NX_SAMPLE_FMT_S16, 0, -32768},
    {"u8_255_to_s16", NX_SAMPLE_FMT_U8, NX_SAMPLE_FMT_S16, 255, 32512},
    {"u8_255_to_s32", NX_SAMPLE_FMT_U8, NX_SAMPLE_FMT_S32, 255, 2130706432.0},
    {"u8_0_to_s64", NX_SAMPLE_FMT_U8, NX_SAMPLE_FMT_S64, 0, -9223372036854775808.0},
    {"u8_0_to_flt", NX_SAMPLE_FMT_U8, NX_SAMPLE_FMT_FLT, 0, -1.0},
    {"u8_192_to_dbl", NX_SAMPLE_FMT_U8, NX_SAMPLE_FMT_DBL, 192, 0.5},
    {"u8_17_to_u8", NX_SAMPLE_FMT_U8, NX_SAMPLE_FMT_U8, 17, 17},
    {"s16_m32768_to_u8", NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_U8, -32768, 0},
    {"s16_32767_to_u8", NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_U8, 32767, 255},
    {"s16_0_to_u8", NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_U8, 0, 128},
    {"s16_m1_to_s32", NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_S32, -1, -65536},
    {"s16_32767_to_s32", NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_S32, 32767, 2147418112},
    {"s16_m1_to_s64", NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_S64, -1, -281474976710656.0},
    {"s16_m32768_to_flt", NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_FLT, -32768, -1.0},
    {"s16_16384_to_dbl", NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_DBL, 16384, 0.5},
    {"s32_2147483647_to_u8", NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_U8, 2147483647, 255},
    {"s32_65535_to_s16", NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_S16, 65535, 0},
    {"s32_m65536_to_s16", NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_S16, -65536, -1},
    {"s32_m1_to_s16", NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_S16, -1, -1},
    {"s32_2147483647_to_s16", NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_S16, 2147483647, 32767},
    {"s32_m1_to_s64", NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_S64, -1, -4294967296.0},
    {"s32_2147483647_to_flt", NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_FLT, 2147483647, 1.0},
    {"s32_1_to_flt", NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_FLT, 1, 4.656612873077393e-10},
    {"s32_2147483647_to_dbl", NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_DBL, 2147483647,
     2147483647.0 / 2147483648.0},
    {"s64_min_to_u8", NX_SAMPLE_FMT_S64, NX_SAMPLE_FMT_U8, -9223372036854775808.0, 0},
    {"s64_min_to_s16", NX_SAMPLE_FMT_S64, NX_SAMPLE_FMT_S16, -9223372036854775808.0, -32768},
    {"s64_2p40_to_s32", NX_SAMPLE_FMT_S64, NX_SAMPLE_FMT_S32, 1099511627776.0, 256},
    {"s64_2p62_to_flt", NX_SAMPLE_FMT_S64, NX_SAMPLE_FMT_FLT, 4611686018427387904.0, 0.5},
    {"s64_m2p61_to_dbl", NX_SAMPLE_FMT_S64, NX_SAMPLE_FMT_DBL, -2305843009213693952.0, -0.25},
    {"flt_m1_to_u8", NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_U8, -1.0, 0},
    {"flt_0_to_u8", NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_U8, 0.0, 128},
    {"flt_1_to_u8", NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_U8, 1.0, 255},
    {"flt_1_to_s16", NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S16, 1.0, 32767},
    {"flt_m1_to_s16", NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S16, -1.0, -32768},
    {"flt_1p5_to_s16", NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S16, 1.5 / 32768, 2},
    {"flt_2p5_to_s16", NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S16, 2.5 / 32768, 2},
    {"flt_3_to_s16", NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S16, 3.0, 32767},
    {"flt_1_to_s32", NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S32, 1.0, 2147483647},
    {"flt_m1_to_s32", NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S32, -1.0, -2147483648.0},
    {"flt_0p5_to_s32", NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S32, 0.5, 1073741824},
    {"flt_0p5_to_s64", NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S64, 0.5, 4611686018427387904.0},
    {"flt_0p25_to_dbl", NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_DBL, 0.25, 0.25},
    {"dbl_m1_to_u8", NX_SAMPLE_FMT_DBL, NX_SAMPLE_FMT_U8, -1.0, 0},
    {"dbl_1_to_s16", NX_SAMPLE_FMT_DBL, NX_SAMPLE_FMT_S16, 1.0, 32767},
    {"dbl_2p5_to_s16", NX_SAMPLE_FMT_DBL, NX_SAMPLE_FMT_S16, 2.5 / 32768, 2},
    {"dbl_1_to_s32", NX_SAMPLE_FMT_DBL, NX_SAMPLE_FMT_S32, 1.0, 2147483647},
    {"dbl_near_top_to_s32", NX_SAMPLE_FMT_DBL, NX_SAMPLE_FMT_S32, 2147483647.7 / 2147483648.0,
     2147483647},
    {"dbl_m0p5_to_s64", NX_SAMPLE_FMT_DBL, NX_SAMPLE_FMT_S64, -0.5, -4611686018427387904.0},
    {"dbl_third_to_flt", NX_SAMPLE_FMT_DBL, NX_SAMPLE_FMT_FLT, 1.0 / 3, double(float(1.0 / 3))},
};

// Stores v at p in format f. The value must fit the target type, since converting an out-of-range
// double to an integer is undefined in C++.
void put(NXSampleFormat f, uint8_t *p, double v)
{
    // Reducing the format to its packed form lets one set of cases serve both layouts; the caller
    // deals with the layout through the stride.
    switch (nx_get_packed_sample_fmt(f)) {
    case NX_SAMPLE_FMT_U8: *p = uint8_t(v); break;
    case NX_SAMPLE_FMT_S16: { int16_t x = int16_t(v); std::memcpy(p, &x, 2); break; }
    case NX_SAMPLE_FMT_S32: { int32_t x = int32_t(v); std::memcpy(p, &x, 4); break; }
    case NX_SAMPLE_FMT_S64: { int64_t x = int64_t(v); std::memcpy(p, &x, 8); break; }
    case NX_SAMPLE_FMT_FLT: { float x = float(v); std::memcpy(p, &x, 4); break; }
    case NX_SAMPLE_FMT_DBL: std::memcpy(p, &v, 8); break;
    default: break;
    }
}

// Reads one sample back as a double, the inverse of put. It copies the bytes out because p comes
// from a byte buffer and need not be typed or aligned for the sample.
double get(NXSampleFormat f, const uint8_t *p)
{
    switch (nx_get_packed_sample_fmt(f)) {
    case NX_SAMPLE_FMT_U8: return *p;
    case NX_SAMPLE_FMT_S16: { int16_t x; std::memcpy(&x, p, 2); return x; }
    case NX_SAMPLE_FMT_S32: { int32_t x; std::memcpy(&x, p, 4); return x; }
    // Values beyond 2^53 may round here: INT64_MAX reads back as 2^63. Expected values written as
    // double literals round the same way, so they still compare equal.
    case NX_SAMPLE_FMT_S64: { int64_t x; std::memcpy(&x, p, 8); return double(x); }
    case NX_SAMPLE_FMT_FLT: { float x; std::memcpy(&x, p, 4); return x; }
    case NX_SAMPLE_FMT_DBL: { double x; std::memcpy(&x, p, 8); return x; }
    default: return 0;
    }
}

// A fraction of full scale as the format stores it.
double level_of(NXSampleFormat f, double v)
{
    // For U8, 0.25 gives 160 and -0.5 gives 64, either side of the midpoint 128; for S16 they give
    // 8192 and -16384. Float formats store the fraction unchanged.
    switch (nx_get_packed_sample_fmt(f)) {
    case NX_SAMPLE_FMT_U8: return 128 + v * 128;
    case NX_SAMPLE_FMT_S16: return v * 32768;
    case NX_SAMPLE_FMT_S32: return v * 2147483648.0;
    case NX_SAMPLE_FMT_S64: return v * 9223372036854775808.0;
    default: return v;
    }
}

// Runs once for each row of kConvCases.
class ConvTable : public ::testing::TestWithParam<ConvCase> {};

// Each value converted at every position of a 40-sample run, so bulk and
// portable kernels (where the CPU has them) both produce it.
TEST_P(ConvTable, BoundaryValue)
{
    const ConvCase &c = GetParam();
    for (int ch : {1, 2}) {
        for (const auto &level : check_dsp::cpu_levels()) {
            SCOPED_TRACE(std::string(level.name) + " channels " + std::to_string(ch));
            PXSampleConverter *cv = alloc_at(level.flags, c.out, c.in, ch);
            ASSERT_NE(nullptr, cv);
            // Two blocks of 16 for a bulk kernel plus 8 samples that are left to the portable one.
            constexpr int kLen = 40;
            // Eight bytes is the widest sample, so the buffers fit each format. The 0xEE fill
            // makes a sample that was never written fail the comparison instead of passing as
            // zero.
            std::vector<uint8_t> ib(kLen * 8 * ch), ob(kLen * 8 * ch, 0xEE);
            PXAudioBuffer in = describe(c.in, ch, ib.data(), kLen);
            PXAudioBuffer out = describe(c.out, ch, ob.data(), kLen);
            // The stride is the distance between two samples of one channel: a single sample when
            // planar, a whole frame of ch samples when packed.
            const int is = in.planar ? in.bps : in.bps * ch;
            const int os = out.planar ? out.bps : out.bps * ch;
            for (int k = 0; k < ch; k++)
                for (int i = 0; i < kLen; i++)
                    put(c.in, in.planes[k] + i * is, c.in_value);
            ASSERT_EQ(0, pxr_converter_run(cv, &out, &in, kLen));
            for (int k = 0; k < ch; k++)
                for (int i = 0; i < kLen; i++)
                    ASSERT_EQ(c.want, get(c.out, out.planes[k] + i * os)) << "sample " << i;
            // Takes the address of the pointer so that it can clear it, which the next line
            // checks.
            pxr_converter_free(&cv);
            EXPECT_EQ(nullptr, cv);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PXSampleConverter, ConvTable, ::testing::ValuesIn(kConvCases),
                         nxtest::NameFrom<&ConvCase::name>{});

TEST(PXSampleConverter, ChannelMapSilenceAndNullPlane)
{
    // Pairs of formats with the value that means silence in the output: 128 for U8, which is
    // unsigned, and 0 for the others.
    struct {
        NXSampleFormat in, out;
        double silence;
    } cases[] = {
        {NX_SAMPLE_FMT_U8, NX_SAMPLE_FMT_U8, 128},  {NX_SAMPLE_FMT_U8P, NX_SAMPLE_FMT_S16, 0},
        {NX_SAMPLE_FMT_U8, NX_SAMPLE_FMT_FLTP, 0},  {NX_SAMPLE_FMT_S16P, NX_SAMPLE_FMT_U8, 128},
        {NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_U8P, 128}, {NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_FLT, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(nx_get_sample_fmt_name(c.in)) + " to " +
                     nx_get_sample_fmt_name(c.out));
        // Indexed by output channel: output 0 reads input 2, output 1 has no source and must be
        // silent, and output 2 reads input 0.
        const int map[3] = {2, -1, 0};
        PXSampleConverter *cv = pxr_converter_alloc(c.out, c.in, 3, map, 0);
        ASSERT_NE(nullptr, cv);
        // One more than two blocks of 16, so a leftover sample is covered too.
        constexpr int kLen = 33;
        std::vector<uint8_t> ib(kLen * 8 * 3), ob(kLen * 8 * 3, 0xEE);
        PXAudioBuffer in = describe(c.in, 3, ib.data(), kLen);
        PXAudioBuffer out = describe(c.out, 3, ob.data(), kLen);
        const int is = in.planar ? in.bps : in.bps * 3;
        const int os = out.planar ? out.bps : out.bps * 3;
        // Input channel 1 is not mapped and stays at zero bytes. For U8 that is the lowest level,
        // not silence, so reading it by mistake would show in output 1.
        for (int i = 0; i < kLen; i++) {
            put(c.in, in.planes[0] + i * is, level_of(c.in, 0.25));
            put(c.in, in.planes[2] + i * is, level_of(c.in, -0.5));
        }
        ASSERT_EQ(0, pxr_converter_run(cv, &out, &in, kLen));
        for (int i = 0; i < kLen; i++) {
            EXPECT_EQ(c.silence, get(c.out, out.planes[1] + i * os));
            // The two sources hold 0.25 and -0.5, so equal outputs would mean that the map was
            // ignored.
            EXPECT_NE(get(c.out, out.planes[0] + i * os), get(c.out, out.planes[2] + i * os));
        }
        // A null output plane is skipped and its memory left alone.
        out.planes[1] = nullptr;
        // Only planar output has a separate plane to leave out; in packed output, channel 1 lies
        // between the samples of the others.
        if (out.planar) {
            std::vector<uint8_t> ob2(ob.size(), 0x5A);
            PXAudioBuffer out2 = describe(c.out, 3, ob2.data(), kLen);
            out2.planes[1] = nullptr;
            ASSERT_EQ(0, pxr_converter_run(cv, &out2, &in, kLen));
            // Plane 1 fills the second run of kLen * bps bytes, 132 to 263 for float samples, and
            // must still hold the 0x5A fill.
            for (int i = 0; i < kLen * out2.bps; i++)
                EXPECT_EQ(0x5A, ob2[size_t(kLen) * out2.bps + i]);
        }
        pxr_converter_free(&cv);
    }
}

// Spies standing in for the kernels count what each part of a run did.
int g_bulk_calls, g_bulk_count, g_convert_samples;
// Adds up calls and samples without writing any output, so a run with spies is judged by its
// counters alone.
void spy_bulk(uint8_t *const *, uint8_t *const *, int len)
{
    g_bulk_calls++;
    g_bulk_count += len;
}
void spy_convert(uint8_t *po, const uint8_t *, int, int os, uint8_t *end)
{
    // The kernel is given an end pointer, not a count, so the count is the distance divided by the
    // output stride: 60 bytes at stride 4 are 15 samples.
    g_convert_samples += int((end - po) / os);
}

// Runs a two-channel fltp copy of `len` samples with the spies in place.
void run_with_spies(int len, const int *map)
{
    // A failed ASSERT in here leaves only this helper; the calling test goes on to its own checks.
    PXSampleConverter *cv = pxr_converter_alloc(NX_SAMPLE_FMT_FLTP, NX_SAMPLE_FMT_FLTP, 2, map, 0);
    ASSERT_NE(nullptr, cv);
    if (!map) {
        ASSERT_NE(nullptr, cv->bulk_kernel);  // identical formats: block copy
    }
    // The swap has to follow allocation, which is what sets both kernel pointers.
    cv->bulk_kernel = spy_bulk;
    cv->convert_kernel = spy_convert;
    g_bulk_calls = g_bulk_count = g_convert_samples = 0;
    // Two channels of 4-byte samples, 40 long, so len must not exceed 40.
    std::vector<uint8_t> ib(40 * 8), ob(40 * 8);
    PXAudioBuffer in = describe(NX_SAMPLE_FMT_FLTP, 2, ib.data(), 40);
    PXAudioBuffer out = describe(NX_SAMPLE_FMT_FLTP, 2, ob.data(), 40);
    EXPECT_EQ(0, pxr_converter_run(cv, &out, &in, len));
    pxr_converter_free(&cv);
}

TEST(PXSampleConverter, BulkTakesWholeBlocksOf16)
{
    // The bulk kernel is called once per plane with the length rounded down to a multiple of 16.
    // For 40 samples that is two calls of 32, 64 in total, and the portable kernel gets the 8 left
    // in each plane.
    struct {
        int len, bulk_calls, bulk_count, portable;
    } cases[] = {{15, 0, 0, 2 * 15}, {32, 2, 64, 0}, {40, 2, 64, 2 * 8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        run_with_spies(c.len, nullptr);
        EXPECT_EQ(c.bulk_calls, g_bulk_calls);
        EXPECT_EQ(c.bulk_count, g_bulk_count);
        EXPECT_EQ(c.portable, g_convert_samples);
    }
    // With a channel map the bulk kernel is never called.
    const int map[2] = {1, 0};
    // All 32 samples of both channels go through the portable kernel, 64 in total, although the
    // length is a whole number of blocks.
    run_with_spies(32, map);
    EXPECT_EQ(0, g_bulk_calls);
    EXPECT_EQ(64, g_convert_samples);
}

TEST(PXSampleConverter, MonoPackedIsPlanarAndCopiesInBlocks)
{
    PXSampleConverter *cv =
        alloc_at(0, NX_SAMPLE_FMT_S16P, NX_SAMPLE_FMT_S16, 1);
    ASSERT_NE(nullptr, cv);
    // With one channel, packed and planar have the same layout, so S16 to S16P counts as the same
    // format and gets the block copy even with no CPU flags.
    EXPECT_NE(nullptr, cv->bulk_kernel);
    pxr_converter_free(&cv);
    pxr_converter_free(&cv);  // a null converter is allowed
    // Distinct formats without an x86 kernel have no bulk part.
    cv = alloc_at(0, NX_SAMPLE_FMT_DBL, NX_SAMPLE_FMT_U8, 2);
    ASSERT_NE(nullptr, cv);
    EXPECT_EQ(nullptr, cv->bulk_kernel);
    pxr_converter_free(&cv);
    // NX_SAMPLE_FMT_NB is not a usable format, so allocation reports failure with null.
    EXPECT_EQ(nullptr, pxr_converter_alloc(NX_SAMPLE_FMT_NB, NX_SAMPLE_FMT_S16, 2, nullptr, 0));
}

TEST(PXSampleConverter, NaNAndInfinitiesAreClippedNotCast)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // NaN ends at a different limit in each format, the top for S32 and the bottom for S16, and
    // both are pinned. The S64 maximum is written as a double and so rounds to 2^63, as get does
    // with the stored value.
    struct {
        NXSampleFormat out;
        float in;
        double want;
    } cases[] = {
        {NX_SAMPLE_FMT_S32, nan, 2147483647},   {NX_SAMPLE_FMT_S16, nan, -32768},
        {NX_SAMPLE_FMT_S32, inf, 2147483647},   {NX_SAMPLE_FMT_S32, -inf, -2147483648.0},
        {NX_SAMPLE_FMT_S16, inf, 32767},        {NX_SAMPLE_FMT_S16, -inf, -32768},
        {NX_SAMPLE_FMT_S16, 70000.f, 32767},    {NX_SAMPLE_FMT_U8, 1e30f, 255},
        {NX_SAMPLE_FMT_S64, 2.0f, 9223372036854775807.0}, {NX_SAMPLE_FMT_S64, -inf, -9223372036854775808.0},
        {NX_SAMPLE_FMT_S32, 2.0f, 2147483647},  {NX_SAMPLE_FMT_S32, -3.0f, -2147483648.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(nx_get_sample_fmt_name(c.out)) + " from " + std::to_string(c.in));
        // Flags of 0 keep the x86 kernels out, so these results describe the portable code.
        PXSampleConverter *cv = alloc_at(0, c.out, NX_SAMPLE_FMT_FLT, 1);
        std::vector<uint8_t> ob(8);
        float x = c.in;
        // One float serves as the whole input plane. The buffer says planar while the converter
        // was made for packed, which is the same thing for a single channel.
        PXAudioBuffer in = describe(NX_SAMPLE_FMT_FLTP, 1, reinterpret_cast<uint8_t *>(&x), 1);
        PXAudioBuffer out = describe(nx_get_planar_sample_fmt(c.out), 1, ob.data(), 1);
        ASSERT_EQ(0, pxr_converter_run(cv, &out, &in, 1));
        EXPECT_EQ(c.want, get(c.out, ob.data()));
        pxr_converter_free(&cv);
    }
}

}  // namespace
