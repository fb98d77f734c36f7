// The inverse DCT table: the set-up's choice of transform and permutation
// at each CPU level, the permutations, the clamped pixel writers, and the
// x86 IDCT kernels against a scalar model of their own arithmetic (they
// saturate where the portable transform wraps) and against the portable
// transform where both agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/dsp/faandct.h"
#include "libnxcodec/dsp/idctdsp.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/dsp/ref_idct.h"
#include "libnxcodec/dsp/simple_idct.h"
#include "libnxcodec/dsp/x86/idctdsp_x86.h"
#include "libnxutil/cpu.h"
#include "tests/libnxcodec/dsp/dct_blocks.h"
#include "tests/support/check_dsp.h"
#include "tests/support/log_capture.h"

namespace {

using dct_test::lo16;
using dct_test::sat16;
using dct_test::w32;

// Value-initialising the context leaves every field not named in the parameters at zero, so a case
// differs from another only in these four options.
NXCodecContext context(int bits, int idct, int lowres = 0, NXCodecID id = NX_CODEC_ID_NONE)
{
    NXCodecContext ctx{};
    ctx.bits_per_raw_sample = bits;
    ctx.idct = idct;
    ctx.lowres = lowres;
    ctx.codec_id = id;
    return ctx;
}

// The table is input as well as output: wide_coefficients has to be set before the set-up runs,
// and the forced CPU flags have to be in place during the call. The force lasts only for this
// function, so the returned table keeps the pointers chosen under it.
KRIDCTDSPFuncs table_at(int cpu_flags, const NXCodecContext &ctx, int wide = 0)
{
    KRIDCTDSPFuncs t{};
    t.wide_coefficients = wide;
    check_dsp::ScopedCpuFlags force(cpu_flags);
    kr_idctdsp_setup(&t, &ctx);
    return t;
}

// ------------------------------------------------ set-up

struct Choice {
    // One expected outcome of the set-up. A null pointer is an expectation too: the slot must be
    // empty, not merely unchecked.
    KRIDCTInplaceFunc inplace;
    KRIDCTPixelsFunc put, add;
    int kind;
};

// One set of options with the outcome wanted without SIMD, at levels with SSE2 but no AVX, and at
// levels with AVX.
struct SetupCase {
    const char *name;
    int lowres, bits, idct, wide;
    bool mpeg4;
    Choice portable, sse2, avx;
};

constexpr Choice kSimple8 = {kr_simple_idct_8, kr_simple_idct_put_8, kr_simple_idct_add_8, 0};
constexpr Choice kSimple10 = {kr_simple_idct_10, kr_simple_idct_put_10, kr_simple_idct_add_10, 0};
constexpr Choice kSimple12 = {kr_simple_idct_12, kr_simple_idct_put_12, kr_simple_idct_add_12, 0};
// With wide coefficients the portable set-up offers only a put transform, so the other two slots
// must be null.
constexpr Choice kWide10 = {nullptr, kr_simple_idct_put_10_int32, nullptr, 0};
constexpr Choice kRef4x4 = {kr_ref_idct_4x4, kr_ref_idct_4x4_put, kr_ref_idct_4x4_add, 0};
constexpr Choice kRef2x2 = {kr_ref_idct_2x2, kr_ref_idct_2x2_put, kr_ref_idct_2x2_add, 0};
constexpr Choice kRef1x1 = {kr_ref_idct_1x1, kr_ref_idct_1x1_put, kr_ref_idct_1x1_add, 0};
constexpr Choice kRef8 = {kr_ref_idct_8x8, kr_ref_idct_put, kr_ref_idct_add, 1};
constexpr Choice kFaan = {kr_idct_float_aan, kr_idct_float_aan_put, kr_idct_float_aan_add, 0};
// Kind 3 is the column-major order that DcOnlyBlocks also asserts for the x86 kernels. The
// portable choices above keep kind 0, apart from the 8x8 reference transform with kind 1.
constexpr Choice kSse2_8 = {kr_simple_idct_8_sse2, kr_simple_idct_put_8_sse2, kr_simple_idct_add_8_sse2, 3};
constexpr Choice kAvx8 = {kr_simple_idct_8_avx, kr_simple_idct_put_8_avx, kr_simple_idct_add_8_avx, 3};
// The add slot is null here although the portable set-up fills it at the same depth, so a caller
// at depth 10 or 12 cannot count on transform_add once SSE2 is in use.
constexpr Choice kSse2_10 = {kr_simple_idct_10_sse2, kr_simple_idct_put_10_sse2, nullptr, 3};
constexpr Choice kAvx10 = {kr_simple_idct_10_avx, kr_simple_idct_put_10_avx, nullptr, 3};
constexpr Choice kSse2_12 = {kr_simple_idct_12_sse2, kr_simple_idct_put_12_sse2, nullptr, 3};
constexpr Choice kAvx12 = {kr_simple_idct_12_avx, kr_simple_idct_put_12_avx, nullptr, 3};

// The rows pin down which option wins. A non-zero lowres overrides both depth and idct. Wide
// coefficients matter at depth 10 only without SIMD, since the x86 kernels replace the int32 put.
// The idct values are not treated alike across depths: 3 stays portable at depth 10 but takes the
// x86 kernel at 12, while 2 stays portable at 12 but takes it when the depth is unset. Depth 11
// falls back to the portable 8-bit transform.
const SetupCase kSetupCases[] = {
    {"lowres1_depth10", 1, 10, 0, 0, false, kRef4x4, kRef4x4, kRef4x4},
    {"lowres2", 2, 0, 0, 0, false, kRef2x2, kRef2x2, kRef2x2},
    {"lowres3_int", 3, 0, 1, 0, false, kRef1x1, kRef1x1, kRef1x1},
    {"depth9_wide", 0, 9, 0, 1, false, kWide10, kWide10, kWide10},
    {"depth9", 0, 9, 0, 0, false, kSimple10, kSimple10, kSimple10},
    {"depth10_wide", 0, 10, 0, 1, false, kWide10, kSse2_10, kAvx10},
    {"depth10_auto", 0, 10, 0, 0, false, kSimple10, kSse2_10, kAvx10},
    {"depth10_simpleauto", 0, 10, 128, 0, false, kSimple10, kSse2_10, kAvx10},
    {"depth10_simplemmx", 0, 10, 3, 0, false, kSimple10, kSimple10, kSimple10},
    {"depth10_mpeg4", 0, 10, 0, 0, true, kSimple10, kSimple10, kSimple10},
    {"depth12_simple", 0, 12, 2, 0, false, kSimple12, kSimple12, kSimple12},
    {"depth12_auto", 0, 12, 0, 0, false, kSimple12, kSse2_12, kAvx12},
    {"depth12_simplemmx", 0, 12, 3, 0, false, kSimple12, kSse2_12, kAvx12},
    {"depth8_auto", 0, 8, 0, 0, false, kSimple8, kSse2_8, kAvx8},
    {"depth8_simpleauto", 0, 8, 128, 0, false, kSimple8, kSse2_8, kAvx8},
    {"unset_simple", 0, 0, 2, 0, false, kSimple8, kSse2_8, kAvx8},
    {"depth8_xvid", 0, 8, 14, 0, false, kSimple8, kSimple8, kSimple8},
    {"depth8_int", 0, 8, 1, 0, false, kRef8, kRef8, kRef8},
    {"depth8_faani", 0, 8, 20, 0, false, kFaan, kFaan, kFaan},
    {"depth11_auto", 0, 11, 0, 0, false, kSimple8, kSimple8, kSimple8},
};

class IdctSetup : public ::testing::TestWithParam<SetupCase> {};

// Besides the pointers, this rebuilds the permutation from the expected kind and compares all 64
// entries. A table whose kind and array disagree would make callers store coefficients where the
// transform does not look for them.
void expect_choice(const KRIDCTDSPFuncs &t, const Choice &want, const char *level)
{
    SCOPED_TRACE(level);
    EXPECT_EQ(t.transform_inplace, want.inplace);
    EXPECT_EQ(t.transform_put, want.put);
    EXPECT_EQ(t.transform_add, want.add);
    EXPECT_EQ(t.permutation_kind, want.kind);
    uint8_t perm[64];
    kr_init_scantable_permutation(perm, want.kind);
    EXPECT_EQ(0, std::memcmp(perm, t.scan_permutation, 64));
}

TEST_P(IdctSetup, ChoosesByOptionsAndCpu)
{
    const SetupCase &c = GetParam();
    const NXCodecContext ctx =
        context(c.bits, c.idct, c.lowres, c.mpeg4 ? NX_CODEC_ID_MPEG4 : NX_CODEC_ID_NONE);
    // Flags of zero give the portable baseline, which has to hold on any host. The loop below then
    // repeats the set-up for each level that has SSE2.
    const KRIDCTDSPFuncs none = table_at(0, ctx, c.wide);
    expect_choice(none, c.portable, "no SIMD");
    EXPECT_EQ(none.clamp_put, kr_clamp_put_8x8);
    EXPECT_EQ(none.clamp_put_signed, kr_clamp_put_signed_8x8);
    EXPECT_EQ(none.clamp_add, kr_clamp_add_8x8);
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        if (!(level.flags & NX_CPU_FLAG_SSE2))
            continue;
        const KRIDCTDSPFuncs t = table_at(level.flags, ctx, c.wide);
        // A level with AVX must get the AVX column even though it also has SSE2, so the AVX test
        // comes first.
        expect_choice(t, (level.flags & NX_CPU_FLAG_AVX) ? c.avx : c.sse2, level.name);
        // The clamps are replaced whatever the other settings.
        EXPECT_EQ(t.clamp_put, kr_clamp_put_8x8_sse2);
        EXPECT_EQ(t.clamp_put_signed, kr_clamp_put_signed_8x8_sse2);
        EXPECT_EQ(t.clamp_add, kr_clamp_add_8x8_sse2);
    }
}

INSTANTIATE_TEST_SUITE_P(Options, IdctSetup, ::testing::ValuesIn(kSetupCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------ permutations

TEST(IdctPermutation, X86HookBuildsOnlyTheEvenOddTable)
{
    // The hook returns 1 when it has built the table and 0 when it leaves the kind to its caller.
    // Entry 9 is row 1, column 1; the even-odd order moves column 1 to column 4, giving 8 + 4 =
    // 12.
    uint8_t p[64];
    ASSERT_EQ(kr_init_scantable_permutation_x86(p, KR_IDCT_PERM_EVEN_ODD_TABLE), 1);
    EXPECT_EQ(p[9], 12);
    EXPECT_EQ(p[63], 63);
    // The fill pattern shows up any write, so a refused kind is proved to leave the buffer alone.
    std::memset(p, 0xAA, sizeof p);
    EXPECT_EQ(kr_init_scantable_permutation_x86(p, KR_IDCT_PERM_COLUMN_MAJOR), 0);
    for (uint8_t v : p)
        EXPECT_EQ(v, 0xAA);  // nothing written
}

TEST(IdctPermutation, KindsMapAsListed)
{
    uint8_t p[64];
    kr_init_scantable_permutation(p, KR_IDCT_PERM_EVEN_ODD);
    // Within a row the even columns 0, 2, 4, 6 go to 0 to 3 and the odd columns 1, 3, 5, 7 go to 4
    // to 7. The last pair, 9 to 12, shows that the row is kept.
    const int from[] = {1, 2, 3, 4, 5, 6, 7, 9}, to[] = {4, 1, 5, 2, 6, 3, 7, 12};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(p[from[i]], to[i]) << from[i];

    kr_init_scantable_permutation(p, KR_IDCT_PERM_COLUMN_MAJOR);
    EXPECT_EQ(p[1], 8);
    EXPECT_EQ(p[8], 1);
    EXPECT_EQ(p[63], 63);

    // Each 4x4 quadrant is transposed on its own. Entry 5 is row 0, column 5, which becomes row 1,
    // column 4, or 12; entry 33 is row 4, column 1, which becomes row 5, column 0, or 40. The
    // quadrant corners 4 and 32 stay put.
    kr_init_scantable_permutation(p, KR_IDCT_PERM_QUAD_TRANSPOSE);
    EXPECT_EQ(p[1], 8);
    EXPECT_EQ(p[5], 12);
    EXPECT_EQ(p[33], 40);
    EXPECT_EQ(p[4], 4);
    EXPECT_EQ(p[32], 32);

    uint8_t table[64], even_odd[64];
    kr_init_scantable_permutation(table, KR_IDCT_PERM_EVEN_ODD_TABLE);
    kr_init_scantable_permutation(even_odd, KR_IDCT_PERM_EVEN_ODD);
    EXPECT_EQ(0, std::memcmp(table, even_odd, 64));

    // Every kind must be a bijection: if two positions shared a target, one coefficient would
    // overwrite another and some position would never be filled. Kind 2 is left out because it is
    // the unknown kind tested below.
    for (int kind : {0, 1, 3, 4, 5}) {
        kr_init_scantable_permutation(p, kind);
        bool seen[64] = {};
        for (int i = 0; i < 64; i++)
            seen[p[i]] = true;
        for (int i = 0; i < 64; i++)
            EXPECT_TRUE(seen[i]) << "kind " << kind << " misses position " << i;
    }
}

// An unknown kind reports exactly one error and writes nothing, so a caller that ignores the log
// goes on with whatever the array held before.
TEST(IdctPermutation, UnknownKindLogsAndLeavesTheArray)
{
    uint8_t p[64];
    std::memset(p, 0xEE, sizeof p);
    LogCapture log;
    kr_init_scantable_permutation(p, 2);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].level, NX_LOG_ERROR);
    EXPECT_EQ(log.entries()[0].text, "Internal error, IDCT permutation not set\n");
    for (uint8_t v : p)
        EXPECT_EQ(v, 0xEE);
}

TEST(IdctPermutation, PermuteScantable)
{
    uint8_t scan[64], identity[64], out[64], perm[64];
    // Since 29 is odd it shares no factor with 64, so the multiples visit each position once and
    // the scan is a full permutation.
    for (int i = 0; i < 64; i++)
        scan[i] = uint8_t((i * 29) % 64);
    kr_init_scantable_permutation(identity, KR_IDCT_PERM_IDENTITY);
    kr_permute_scantable(out, scan, identity);
    EXPECT_EQ(0, std::memcmp(out, scan, 64));
    kr_init_scantable_permutation(perm, KR_IDCT_PERM_COLUMN_MAJOR);
    kr_permute_scantable(out, scan, perm);
    // The scan is looked up first and its result is then permuted. For i = 1 the scan gives 29,
    // which is row 3, column 5, and the column-major order turns that into row 5, column 3, or 43.
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(out[i], perm[scan[i]]);
}

// ------------------------------------------------ clamps

TEST(IdctClamp, WorkedValues)
{
    // The signed writer adds 128 before clamping to 0..255, so -129 becomes -1 and then 0, while
    // 128 becomes 256 and then 255. The inputs sit on both sides of each limit.
    const int16_t in[] = {-129, -128, 0, 127, 128};
    const uint8_t signed_want[] = {0, 0, 128, 255, 255};
    alignas(16) int16_t block[64] = {};
    for (int i = 0; i < 5; i++)
        block[i] = in[i];
    uint8_t pix[64];
    kr_clamp_put_signed_8x8(block, pix, 8);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(pix[i], signed_want[i]) << in[i];

    // Adding reads the destination: 0 + 300 clamps to 255 and 255 - 300 clamps to 0. The sum must
    // therefore be formed wider than a byte.
    block[0] = 300;
    block[1] = -300;
    pix[0] = 0;
    pix[1] = 255;
    kr_clamp_add_8x8(block, pix, 8);
    EXPECT_EQ(pix[0], 255);
    EXPECT_EQ(pix[1], 0);
}

// Fills the table in place under whatever CPU flags are in force at the call and also returns a
// copy. It does not clear the table first, so the caller must pass one that is already
// initialised.
KRIDCTDSPFuncs table_for_depth(KRIDCTDSPFuncs *t, int depth)
{
    const NXCodecContext ctx = context(depth, KR_IDCT_AUTO);
    kr_idctdsp_setup(t, &ctx);
    return *t;
}

// Compares the clamp held in one slot, picked by member pointer, with the portable one on
// identical blocks and destinations.
void check_clamp(const char *name, KRIDCTClampFunc KRIDCTDSPFuncs::*slot)
{
    check_dsp::Rng rng;
    const int n = check_dsp::check_slot<KRIDCTDSPFuncs>(
        name, [](KRIDCTDSPFuncs *t, int depth) { table_for_depth(t, depth); },
        [slot](const KRIDCTDSPFuncs &t) { return t.*slot; }, {8},
        [&](auto ref, auto fn, const check_dsp::Case &) {
            for (int i = 0; i < 200; i++) {
                alignas(16) int16_t block[64];
                // Odd rounds use rng.fill for the block; even rounds stay within -400..400, where
                // many values fall near the limits of an 8-bit pixel instead of far beyond them.
                if (i % 2)
                    rng.fill(block, 64);
                else
                    for (int16_t &v : block)
                        v = int16_t(rng.range(-400, 400));
                check_dsp::Plane<uint8_t> want(8, 8), got(8, 8);
                want.fill_random(rng);
                // Both planes must start out equal because clamp_add reads the old pixels.
                got.copy_from(want);
                ref(block, want.data(), want.stride());
                fn(block, got.data(), got.stride());
                ASSERT_TRUE(check_dsp::same(want, got));
            }
        });
    if (nx_get_cpu_flags() & NX_CPU_FLAG_SSE2) {
        // The set-up installs the same SSE2 clamp at every level from SSE2 up, hence a count of
        // one. Without this check a run that compared nothing would pass.
        EXPECT_EQ(n, 1);
    }
}

TEST(IdctClamp, X86MatchesPortable)
{
    check_clamp("clamp_put", &KRIDCTDSPFuncs::clamp_put);
    check_clamp("clamp_put_signed", &KRIDCTDSPFuncs::clamp_put_signed);
    check_clamp("clamp_add", &KRIDCTDSPFuncs::clamp_add);
}

// ------------------------------------------------ x86 simple IDCT

struct X86Model {
    // Constants of the two-pass arithmetic: w holds the cosine weights, row_round and rs round and
    // shift the row pass, and cs shifts the column pass. The column rounding is either col_bias16,
    // added to the 16-bit DC term before multiplication, or col_bias32, added to the 32-bit sum.
    int64_t w[8];
    int64_t row_round;
    int rs;
    int col_bias16;
    int64_t col_bias32;
    int cs, max;
    // When set, a row with nothing but its first coefficient skips the multiplication and becomes
    // that coefficient times 8.
    bool dc_rows;
};

// Each rounding term is half of its divisor, exactly or nearly. At depth 8 the row pass adds 1024
// for a shift of 11, and the column bias of 32 times 16383 is 524256, just under half of 2^20. At
// depth 12 the bias of 2 times 16384 is 32768, half of 2^16. Depth 10 adds 262144, half of 2^19,
// directly.
constexpr X86Model kX86_8 = {{0, 22725, 21407, 19266, 16383, 12873, 8867, 4520}, 1024, 11, 32, 0, 20, 255, true};
constexpr X86Model kX86_10 = {{0, 22725, 21407, 19265, 16384, 12873, 8867, 4520}, 2048, 12, 0, 262144, 19, 1023, false};
constexpr X86Model kX86_12 = {{0, 22725, 21407, 19265, 16384, 12873, 8867, 4520}, 16384, 15, 2, 0, 16, 4095, false};

const X86Model &x86_model_of(int depth)
{
    return depth == 8 ? kX86_8 : depth == 10 ? kX86_10 : kX86_12;
}

// Outputs of the butterfly, exact sums wrapped to 32 bits, then shifted
// and saturated to 16 bits.
void butterfly_sat(const int64_t *W, const int64_t d[8], int64_t even_add, int shift, int16_t out[8])
{
    // The terms are summed in 64 bits so that the model itself cannot overflow. The order
    // afterwards matters: wrap to 32 bits, shift, then saturate; saturating before the shift would
    // give other results for large sums.
    int64_t a[4], b[4];
    dct_test::simple_butterfly_terms(W, d, even_add, a, b);
    for (int j = 0; j < 4; j++) {
        out[j] = sat16(w32(a[j] + b[j]) >> shift);
        out[7 - j] = sat16(w32(a[j] - b[j]) >> shift);
    }
}

// The x86 result in raster order for a block given in natural order.
void x86_model(const X86Model &m, const int16_t *natural, int16_t *y)
{
    // The row pass runs first and its 16-bit results feed the column pass, so any saturation or
    // wrap in a row carries into eight columns.
    int16_t rows[64];
    for (int r = 0; r < 8; r++) {
        const int16_t *d = natural + 8 * r;
        int64_t dd[8];
        bool dc_only = true;
        for (int k = 0; k < 8; k++) {
            dd[k] = d[k];
            dc_only = dc_only && (k == 0 || d[k] == 0);
        }
        butterfly_sat(m.w, dd, m.row_round, m.rs, rows + 8 * r);
        // The shortcut is not equivalent to the butterfly and has to replace its result. A DC of
        // 2047 gives 16376 here but 16375 through the multiplication, and a DC of 5000 wraps to
        // -25536 where the butterfly would saturate at 32767.
        if (m.dc_rows && dc_only)
            for (int k = 0; k < 8; k++)
                rows[8 * r + k] = lo16(int64_t(d[0]) * 8);
    }
    for (int x = 0; x < 8; x++) {
        int64_t c[8];
        for (int k = 0; k < 8; k++)
            c[k] = rows[8 * k + x];
        // The bias is added in 16 bits and wraps. With a DC of 4092 at depth 8 the row pass yields
        // 32736; adding 32 gives 32768, which becomes -32768 and flips the sign of the output.
        if (m.col_bias16)
            c[0] = lo16(c[0] + m.col_bias16);
        int16_t out[8];
        butterfly_sat(m.w, c, m.col_bias32, m.cs, out);
        for (int k = 0; k < 8; k++)
            y[8 * k + x] = out[k];
    }
}

// Turns a natural-order block into the column-major order the x86 kernels expect. The two arrays
// must not overlap, as an output would overwrite an input not yet read.
void transpose(const int16_t *in, int16_t *out)
{
    for (int v = 0; v < 8; v++)
        for (int u = 0; u < 8; u++)
            out[8 * u + v] = in[8 * v + u];
}

// Coefficients are zero or within -128..127, small enough to keep the row results within 16 bits.
// At depth 8 the eight weights applied to one output add up to 122424, so a row result stays near
// 128 * 122424 / 2048, about 7650.
void fill_small(check_dsp::Rng &rng, int16_t *b)
{
    for (int k = 0; k < 64; k++)
        b[k] = rng.range(0, 2) ? int16_t(rng.range(-128, 127)) : 0;
}

void idct_setup(KRIDCTDSPFuncs *t, int depth)
{
    table_for_depth(t, depth);
}

TEST(IdctX86, InplaceMatchesModelAndPortable)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<KRIDCTDSPFuncs>(
        "transform_inplace", idct_setup, [](const KRIDCTDSPFuncs &t) { return t.transform_inplace; },
        {8, 10, 12}, [&](auto ref, auto fn, const check_dsp::Case &c) {
            const X86Model &m = x86_model_of(c.depth);
            for (int i = 0; i < 20000; i++) {
                alignas(16) int16_t natural[64], block[64], want[64];
                if (i % 3 == 2)
                    fill_small(rng, natural);
                else
                    dct_test::random_block(rng, natural, i);
                // The kernel gets the transposed block while the model and the portable transform
                // take the natural one. The results need no transposing back, since the kernel
                // writes raster order.
                transpose(natural, block);
                x86_model(m, natural, want);
                fn(block);
                ASSERT_EQ(0, std::memcmp(block, want, sizeof want))
                    << "block " << i << ": " << check_dsp::same(want, block, 64).message();
                // Where no intermediate leaves 16 bits, the portable
                // transform gives the same (not at depth 12).
                if (i % 3 == 2 && c.depth != 12) {
                    // The portable transform overwrites natural with its output, so this must come
                    // after the transpose and the model have read it.
                    ref(natural);
                    ASSERT_TRUE(check_dsp::same(natural, block, 64)) << "block " << i;
                }
            }
        });
}

TEST(IdctX86, PutAndAddMatchModel)
{
    check_dsp::Rng rng;
    // The add transform is tested only at depth 8 because the slot is null at 10 and 12 on x86.
    // The portable reference is ignored: these blocks may saturate, where it gives a different
    // answer.
    for (const bool add : {false, true}) {
        const auto slot = add ? &KRIDCTDSPFuncs::transform_add : &KRIDCTDSPFuncs::transform_put;
        check_dsp::check_slot<KRIDCTDSPFuncs>(
            add ? "transform_add" : "transform_put", idct_setup,
            [slot](const KRIDCTDSPFuncs &t) { return t.*slot; }, add ? std::initializer_list<int>{8}
                                                                    : std::initializer_list<int>{8, 10, 12},
            [&](auto, auto fn, const check_dsp::Case &c) {
                const X86Model &m = x86_model_of(c.depth);
                check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                    using Pixel = decltype(zero);
                    for (int i = 0; i < 5000; i++) {
                        alignas(16) int16_t natural[64], block[64], y[64];
                        dct_test::random_block(rng, natural, i);
                        transpose(natural, block);
                        x86_model(m, natural, y);
                        check_dsp::Plane<Pixel> got(8, 8);
                        got.fill_random(rng, c.depth);
                        check_dsp::Plane<Pixel> want(8, 8);
                        want.copy_from(got);
                        for (int r = 0; r < 8; r++)
                            for (int x = 0; x < 8; x++) {
                                // For add, want still holds the old destination pixel at this
                                // point. The limit is that of the depth, not of the pixel type: a
                                // 10-bit sample stops at 1023 although it is stored in 16 bits.
                                const int v = add ? want.at(x, r) + y[8 * r + x] : y[8 * r + x];
                                want.at(x, r) = Pixel(v < 0 ? 0 : v > m.max ? m.max : v);
                            }
                        fn(got.bytes(), got.stride(), block);
                        ASSERT_TRUE(check_dsp::same(want, got)) << "block " << i;
                    }
                });
            });
    }
}

struct X86DcCase {
    const char *name;
    int depth;
    int16_t dc;
    int16_t inplace;  // every position
    int put;
};

// Traced for 2047 at depth 8: the row gives 16376, the bias makes 16408, and 16408 * 16383 >> 20
// is 256, which put clamps to 255. For 8192 at depth 10 the row result 32768 saturates to 32767,
// and the column pass gives 1024. For 100 at depth 12 the row gives 50, the bias 52, and 52 *
// 16384 >> 16 is 13.
const X86DcCase kX86DcCases[] = {
    {"d8_zero", 8, 0, 0, 0},          {"d8_2047", 8, 2047, 256, 255},
    {"d8_4092_wraps", 8, 4092, -512, 0}, {"d8_minus948", 8, -948, -118, 0},
    {"d10_zero", 10, 0, 0, 0},        {"d10_8192_saturates", 10, 8192, 1024, 1023},
    {"d12_100", 12, 100, 13, 13},     {"d12_1000", 12, 1000, 125, 125},
};

class IdctX86Dc : public ::testing::TestWithParam<X86DcCase> {};

TEST_P(IdctX86Dc, DcOnlyBlocks)
{
    const X86DcCase &c = GetParam();
    // On a host without SSE2 the loop below would check nothing and still pass, so the test
    // reports a skip instead.
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_SSE2))
        GTEST_SKIP() << "no SSE2";
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        if (!(level.flags & NX_CPU_FLAG_SSE2))
            continue;
        SCOPED_TRACE(level.name);
        KRIDCTDSPFuncs t{};
        {
            check_dsp::ScopedCpuFlags force(level.flags);
            table_for_depth(&t, c.depth);
        }
        ASSERT_EQ(t.permutation_kind, KR_IDCT_PERM_COLUMN_MAJOR);
        // Position 0 maps to itself under column-major order, so a DC-only block needs no
        // transpose.
        alignas(16) int16_t block[64] = {c.dc};
        t.transform_inplace(block);
        for (int k = 0; k < 64; k++)
            ASSERT_EQ(block[k], c.inplace) << k;
        // The in-place transform has overwritten the first block, so put needs a fresh one.
        alignas(16) int16_t again[64] = {c.dc};
        // Each row spans 16 bytes, enough for eight 2-byte samples; at depth 8 only the first
        // eight bytes of a row are compared.
        alignas(16) uint8_t pix[8 * 16];
        t.transform_put(pix, 16, again);
        for (int r = 0; r < 8; r++)
            for (int x = 0; x < 8; x++) {
                int v;
                if (c.depth == 8) {
                    v = pix[16 * r + x];
                } else {
                    uint16_t s;
                    std::memcpy(&s, pix + 16 * r + 2 * x, 2);
                    v = s;
                }
                ASSERT_EQ(v, c.put);
            }
        // At depths 10 and 12 the x86 set-up leaves no add transform.
        EXPECT_EQ(t.transform_add == nullptr, c.depth != 8);
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, IdctX86Dc, ::testing::ValuesIn(kX86DcCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
