// Half-pel motion compensation: every portable slot against the per-sample
// formulas, the worked values, and every x86 kernel against its portable
// twin at each CPU level (the approximate no-rounding kernels against a
// model of their own rule).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/h264/h264qpel.h"
#include "libnxcodec/dsp/hpeldsp.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/dsp/x86/hpeldsp_x86.h"
#include "libnxutil/cpu.h"
#include "tests/support/check_dsp.h"

namespace {

// Maps a flat slot number to a table entry, so tests can loop over 0 to 47. Slots 0-15 are put,
// 16-31 avg, 32-43 the three put_no_round rows and 44-47 the single avg_no_round row. Each group
// starts at a multiple of four, so s % 4 is the sample position in all of them: slot 37 is
// put_no_round[(37 - 32) / 4][37 % 4], or put_no_round[1][1].
KRHpelFunc &slot_ref(KRHpelDSPFuncs &t, int s)
{
    if (s < 16)
        return t.put[s / 4][s % 4];
    if (s < 32)
        return t.avg[(s - 16) / 4][s % 4];
    if (s < 44)
        return t.put_no_round[(s - 32) / 4][s % 4];
    // Nothing checks the range, so s must stay below 48.
    return t.avg_no_round[s - 44];
}

// The cast only lets both forms share one mapping; the entry is read and returned by value.
KRHpelFunc slot_of(const KRHpelDSPFuncs &t, int s)
{
    return slot_ref(const_cast<KRHpelDSPFuncs &>(t), s);
}

int width_of(int s)
{
    static const int kWidths[] = {16, 8, 4, 2};
    // Slots 44-47 must be tested first: 44 % 16 / 4 is 3, which would give width 2 for the 16-wide
    // row.
    return s >= 44 ? 16 : kWidths[(s % 16) / 4];
}

bool rounds(int s)
{
    return s < 32;
}
bool averages(int s)
{
    return (s >= 16 && s < 32) || s >= 44;
}

KRHpelDSPFuncs table_at(int cpu_flags, int flags)
{
    // Value-initialised so that entries the set-up does not assign read as null, which the
    // portable test expects of slots 40-43.
    KRHpelDSPFuncs t{};
    // The flags must be in force while the set-up picks its kernels; the finished table keeps
    // those pointers after the scope ends.
    check_dsp::ScopedCpuFlags force(cpu_flags);
    kr_hpeldsp_setup(&t, flags);
    return t;
}

// The formulas, one sample at a time; approx lowers the left sample
// (horizontal) or the sample of the odd source row (vertical) first.
int model(int s, const uint8_t *src, ptrdiff_t ls, int x, int y, int old, bool approx = false)
{
    // All four neighbours are read whatever the position, so a source plane needs one column and
    // one row more than the block.
    const uint8_t *r0 = src + y * ls, *r1 = r0 + ls;
    const int a = r0[x], b = r0[x + 1], c = r1[x], d = r1[x + 1];
    const int rnd = rounds(s);
    int v;
    switch (s % 4) {
    case 0:
        v = a;
        break;
    case 1:
        // The lowered sample stops at 0, and there the two rules part. With a = 0, b = 1 the
        // approximate form gives (0 + 1 + 1) >> 1 = 1 and the exact one 0. For a above 0 the -1
        // and +1 cancel.
        v = approx ? ((a ? a - 1 : 0) + b + 1) >> 1 : (a + b + rnd) >> 1;
        break;
    case 2:
        if (approx) {
            // Output row y blends source rows y and y + 1, so the odd one is the upper sample when
            // y is odd and the lower sample when y is even.
            const int odd = y % 2 ? a : c, even = y % 2 ? c : a;
            v = ((odd ? odd - 1 : 0) + even + 1) >> 1;
        } else {
            v = (a + c + rnd) >> 1;
        }
        break;
    default:
        // The bias is 2 with rounding and 1 without: a sum of 2 gives 1 or 0.
        v = (a + b + c + d + 1 + rnd) >> 2;
        break;
    }
    // Blending with the old pixel rounds up even in the no-rounding slots.
    return averages(s) ? (old + v + 1) >> 1 : v;
}

TEST(HpelPortable, EverySlotMatchesTheFormulas)
{
    const KRHpelDSPFuncs t = table_at(0, 0);
    check_dsp::Rng rng;
    for (int s = 0; s < 48; s++) {
        // The 4-wide no-rounding row is not filled by the set-up, so it is still null from
        // table_at.
        if (s >= 40 && s < 44) {
            EXPECT_EQ(slot_of(t, s), nullptr) << "slot " << s;
            continue;
        }
        const int w = width_of(s);
        for (int trial = 0; trial < 40; trial++) {
            // Any h for full, horizontal and vertical; even for centre.
            int h = rng.range(1, 17);
            if (s % 4 == 3)
                h &= ~1;
            // One trial in four walks both planes upwards, which catches kernels that treat the
            // stride as unsigned.
            const bool bottom_up = trial % 4 == 3;
            check_dsp::Plane<uint8_t> src(w + 1, 18), dst(w, 17);
            src.fill_random(rng);
            if (trial % 8 == 1)
                src.fill(255);
            dst.fill_random(rng);
            // The old pixels are needed twice: as input to the averaging slots and as the expected
            // content of rows from h on.
            check_dsp::Plane<uint8_t> before(w, 17);
            before.copy_from(dst);
            // A bottom-up plane: start at the last row, negative stride.
            const uint8_t *sp = bottom_up ? src.row(17) : src.data();
            uint8_t *dp = bottom_up ? dst.row(16) : dst.data();
            // Both strides are negated together, so the model can use the same sp and ss as the
            // kernel.
            const ptrdiff_t ss = bottom_up ? -src.stride() : src.stride();
            const ptrdiff_t ds = bottom_up ? -dst.stride() : dst.stride();
            if (ss != ds)
                continue;  // kernels share one line size; planes have equal strides
            slot_of(t, s)(dp, sp, ds, h);
            for (int y = 0; y < 17; y++)
                for (int x = 0; x < w; x++) {
                    // y counts rows in the order the kernel visits them; for a bottom-up plane
                    // that is plane row 16 - y.
                    const int old = bottom_up ? before.at(x, 16 - y) : before.at(x, y);
                    const int got = bottom_up ? dst.at(x, 16 - y) : dst.at(x, y);
                    // Rows at or beyond h must keep their old pixels.
                    const int want = y < h ? model(s, sp, ss, x, y, old) : old;
                    ASSERT_EQ(got, want) << "slot " << s << " h " << h << " x " << x << " y " << y;
                }
            ASSERT_TRUE(dst.guards_intact());
        }
        // Nothing for h of 0 or less.
        check_dsp::Plane<uint8_t> src(w + 1, 2), dst(w, 1);
        dst.fill(9);
        slot_of(t, s)(dst.data(), src.data(), dst.stride(), 0);
        slot_of(t, s)(dst.data(), src.data(), dst.stride(), -2);
        EXPECT_EQ(dst.at(0, 0), 9);
    }
}

TEST(HpelPortable, WorkedValuesAndSharedFullSampleKernels)
{
    const KRHpelDSPFuncs t = table_at(0, 0);
    alignas(16) uint8_t src[2][32] = {{1, 2}, {}};
    alignas(16) uint8_t dst[2][32] = {};
    // Samples 1 and 2 sum to 3, an odd sum that separates the rules: (3 + 1) >> 1 = 2 here, 3 >> 1
    // = 1 without rounding.
    t.put[0][1](dst[0], src[0], 32, 2);
    EXPECT_EQ(dst[0][0], 2);
    t.put_no_round[0][1](dst[0], src[0], 32, 2);
    EXPECT_EQ(dst[0][0], 1);
    // Cleared because the averaging kernels read the destination: (0 + 1 + 1) >> 1 = 1 here, and
    // below (0 + 2 + 1) >> 1 = 1.
    dst[0][0] = 0;
    t.avg_no_round[1](dst[0], src[0], 32, 2);
    EXPECT_EQ(dst[0][0], 1);
    dst[0][0] = 0;
    t.avg[0][1](dst[0], src[0], 32, 2);
    EXPECT_EQ(dst[0][0], 1);

    // Two zeros over two ones sum to 2, so the centre position gives (2 + 2) >> 2 = 1 and without
    // rounding (2 + 1) >> 2 = 0.
    uint8_t c[3][32] = {{0, 0}, {1, 1}, {}};
    t.put[0][3](dst[0], c[0], 32, 2);
    EXPECT_EQ(dst[0][0], 1);
    t.put_no_round[0][3](dst[0], c[0], 32, 2);
    EXPECT_EQ(dst[0][0], 0);
    uint8_t full[3][32];
    std::memset(full, 255, sizeof full);
    t.put_no_round[0][3](dst[0], full[0], 32, 2);
    EXPECT_EQ(dst[0][0], 255);
    std::memset(full, 200, sizeof full);
    std::memset(dst, 0, sizeof dst);
    // The four-sample mean is 200, averaged with a cleared pixel: (0 + 200 + 1) >> 1 = 100.
    t.avg[3][3](dst[0], full[0], 32, 2);
    EXPECT_EQ(dst[0][0], 100);
    EXPECT_EQ(dst[0][2], 0) << "2 wide";

    // A full-sample position blends no neighbours, so there is nothing to round differently and
    // the tables share one kernel.
    EXPECT_EQ(t.put_no_round[0][0], t.put[0][0]);
    EXPECT_EQ(t.put_no_round[1][0], t.put[1][0]);
    EXPECT_EQ(t.avg_no_round[0], t.avg[0][0]);
}

TEST(HpelSetup, LeavesTheFourWideNoRoundRowAndFollowsCpuGroups)
{
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        SCOPED_TRACE(level.name);
        KRHpelDSPFuncs t{};
        // A non-null marker shows that the set-up does not write this row at all; a null start
        // could not tell that from storing null.
        KRHpelFunc marker = kr_hpel_put2_full;
        for (auto &f : t.put_no_round[2])
            f = marker;
        {
            check_dsp::ScopedCpuFlags force(level.flags);
            kr_hpeldsp_setup(&t, 0);
        }
        for (auto f : t.put_no_round[2])
            EXPECT_EQ(f, marker);
        const KRHpelDSPFuncs portable = table_at(0, 0);
        for (int s = 0; s < 48; s++) {
            // Slots narrower than 8 stay portable at every level. Slots 40-43 are left out because
            // they hold the marker here and null in the portable table.
            if (width_of(s) < 8 && (s < 40 || s >= 44)) {
                EXPECT_EQ(slot_of(t, s), slot_of(portable, s)) << "slot " << s;
            }
        }
        // With SSE2 but no SSSE3 the centre position is accelerated at 16 wide, while the 8-wide
        // centre entries stay portable.
        if ((level.flags & NX_CPU_FLAG_SSE2) && !(level.flags & NX_CPU_FLAG_SSSE3)) {
            EXPECT_EQ(t.put[0][3], kr_hpel_put16_hv_sse2);
            EXPECT_EQ(t.avg[0][3], kr_hpel_avg16_hv_sse2);
            EXPECT_EQ(t.put[1][3], portable.put[1][3]);
            EXPECT_EQ(t.avg[1][3], portable.avg[1][3]);
            EXPECT_EQ(t.put_no_round[1][3], portable.put_no_round[1][3]);
        }
        if (!level.flags) {
            for (int s = 0; s < 48; s++) {
                EXPECT_TRUE(slot_of(t, s) == slot_of(portable, s) || (s >= 40 && s < 44));
            }
        }
    }
}

// Every x86 kernel against its portable twin, with bitexact; without it,
// slots 37 and 38 against the approximate rule.
void check_hpel_slot(int s, int flags)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<KRHpelDSPFuncs>(
        "slot " + std::to_string(s) + (flags ? " bitexact" : ""),
        [flags](KRHpelDSPFuncs *t, int) { kr_hpeldsp_setup(t, flags); },
        [s](const KRHpelDSPFuncs &t) { return slot_of(t, s); }, {8},
        [&](auto ref, auto fn, const check_dsp::Case &c) {
            const int w = width_of(s);
            // Slots 37 and 38 are the 8-wide horizontal and vertical no-rounding puts, where the
            // quick kernels are allowed to differ from the portable ones.
            const bool approx = !flags && (s == 37 || s == 38);
            for (int trial = 0; trial < 200; trial++) {
                const int h = 4 * rng.range(1, 4);
                check_dsp::Plane<uint8_t> src(w + 1, h + 1);
                src.fill_random(rng);
                // Flat blocks of 255 and 0 alternate, covering both ends of the sample range.
                if (trial % 5 == 0)
                    src.fill(uint8_t(trial % 10 ? 255 : 0));
                // Samples of 0 to 2 make zeros next to odd values common, the case where the
                // approximate rule departs from the exact one.
                if (trial % 5 == 1)
                    for (int y = 0; y <= h; y++)
                        for (int x = 0; x <= w; x++)
                            src.at(x, y) = uint8_t(rng.range(0, 2));
                // The same stride for both planes, as the kernels share it.
                check_dsp::Plane<uint8_t> want(w, h, src.stride()), got(w, h, src.stride());
                want.fill_random(rng);
                got.copy_from(want);
                // The portable kernel rounds exactly and cannot serve as reference here, so the
                // model does. The old value is passed as 0 because puts ignore it.
                if (approx) {
                    for (int y = 0; y < h; y++)
                        for (int x = 0; x < w; x++)
                            want.at(x, y) = uint8_t(model(s, src.data(), src.stride(), x, y, 0, true));
                } else {
                    ref(want.data(), src.data(), src.stride(), h);
                }
                fn(got.data(), src.data(), src.stride(), h);
                ASSERT_TRUE(check_dsp::same(want, got)) << "h " << h << " trial " << trial;
            }
            check_dsp::Plane<uint8_t> src(w + 1, 17), a(w, 16, src.stride()), b(w, 16, src.stride());
            src.fill_random(rng);
            check_dsp::time_calls(
                c, [&] { ref(a.data(), src.data(), src.stride(), 16); },
                [&] { fn(b.data(), src.data(), src.stride(), 16); });
        });
}

TEST(HpelX86, EveryKernelMatchesItsPortableTwin)
{
    for (int s = 0; s < 48; s++) {
        if (s >= 40 && s < 44)
            continue;
        // Run with and without the flag, since slots 37 and 38 are compared against a different
        // reference in each case.
        check_hpel_slot(s, NX_CODEC_FLAG_BITEXACT);
        check_hpel_slot(s, 0);
    }
}

TEST(HpelX86, ApproximateNoRoundingKernels)
{
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_MMXEXT))
        GTEST_SKIP() << "no MMXEXT";
    const KRHpelDSPFuncs quick = table_at(nx_get_cpu_flags(), 0);
    const KRHpelDSPFuncs exact = table_at(nx_get_cpu_flags(), NX_CODEC_FLAG_BITEXACT);
    uint8_t src[6][16] = {{0, 1}, {}, {}, {}, {}, {}};
    uint8_t dst[4][16] = {};
    // Samples 0 and 1: the left one cannot go below 0, so the quick kernel gives (0 + 1 + 1) >> 1
    // = 1.
    quick.put_no_round[1][1](dst[0], src[0], 16, 4);
    EXPECT_EQ(dst[0][0], 1);
    exact.put_no_round[1][1](dst[0], src[0], 16, 4);
    EXPECT_EQ(dst[0][0], 0);
    // With 0 and 2 both rules give 1, so a zero sample alone does not make them differ.
    src[0][1] = 2;
    quick.put_no_round[1][1](dst[0], src[0], 16, 4);
    EXPECT_EQ(dst[0][0], 1);
    exact.put_no_round[1][1](dst[0], src[0], 16, 4);
    EXPECT_EQ(dst[0][0], 1);

    // A column whose source rows begin 1, 0, 1.
    uint8_t col[6][16] = {{1}, {0}, {1}, {}, {}, {}};
    // Source row 1 is the odd row for both outputs and is already 0, so each gives (0 + 1 + 1) >>
    // 1 = 1 where exact halving gives 0.
    quick.put_no_round[1][2](dst[0], col[0], 16, 4);
    EXPECT_EQ(dst[0][0], 1);
    EXPECT_EQ(dst[1][0], 1);
    exact.put_no_round[1][2](dst[0], col[0], 16, 4);
    EXPECT_EQ(dst[0][0], 0);
    EXPECT_EQ(dst[1][0], 0);
    uint8_t col2[6][16] = {{0}, {1}, {}, {}, {}, {}};
    // Here the odd row holds 1 and is lowered to 0, giving (0 + 0 + 1) >> 1 = 0. Lowering the
    // upper row instead would give 1, so this fixes which row is lowered.
    quick.put_no_round[1][2](dst[0], col2[0], 16, 4);
    EXPECT_EQ(dst[0][0], 0);
}

TEST(HpelX86, QuarterSampleFullPositions)
{
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        SCOPED_TRACE(level.name);
        // Zeroed so that the memcmp below compares whole tables, including members no set-up
        // assigns.
        KRH264QpelFuncs d8{}, d12{}, p12{};
        {
            check_dsp::ScopedCpuFlags force(level.flags);
            kr_h264qpel_setup(&d8, 8);
            kr_h264qpel_setup(&d12, 12);
        }
        {
            check_dsp::ScopedCpuFlags force(0);
            kr_h264qpel_setup(&p12, 12);
        }
        EXPECT_EQ(0, std::memcmp(&d12, &p12, sizeof d12)) << "no x86 member at 12 bits";
        if (level.flags & NX_CPU_FLAG_SSE2) {
            EXPECT_EQ(d8.put_qpel[0][0], kr_put16x16_full_sse2);
            EXPECT_EQ(d8.avg_qpel[0][0], kr_avg16x16_full_sse2);
        }
        if (level.flags & NX_CPU_FLAG_MMXEXT) {
            EXPECT_EQ(d8.avg_qpel[1][0], kr_avg8x8_full_mmxext);
        }
    }
    // The 8x8 copy no set-up installs.
    uint8_t src[8][24], dst[8][24] = {};
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 24; x++)
            src[y][x] = uint8_t(y * 24 + x);
    // Column 8 of the source is non-zero in each row, so a copy wider than 8 bytes would show up
    // in dst[y][8].
    kr_put8x8_full_x86(dst[0], src[0], 24);
    for (int y = 0; y < 8; y++) {
        EXPECT_EQ(0, std::memcmp(dst[y], src[y], 8));
        EXPECT_EQ(dst[y][8], 0);
    }
}

} // namespace
