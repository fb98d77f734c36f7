// The kernel check harness itself: it must find planted faults and say
// where they are.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "libnxutil/cpu.h"
#include "tests/support/check_dsp.h"

namespace {

// A toy table with one 2-D slot over 8- and 10-bit pixels: dst = src + 1.
struct ToyDSP {
    // Strides count bytes while w and h count pixels and rows, so one signature serves both pixel
    // sizes; the depth given to toy_setup decides which size the pointers really have.
    void (*add_one)(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride,
                    int w, int h);
};

// Row offsets are added to the byte pointers before the cast to Pixel; after the cast the same
// stride would move twice as far for uint16_t. The sum is cut back to Pixel, so a source at the
// type's maximum wraps to 0.
template <typename Pixel>
void add_one_c(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride, int w,
               int h)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            reinterpret_cast<Pixel *>(dst + y * dst_stride)[x] =
                Pixel(reinterpret_cast<const Pixel *>(src + y * src_stride)[x] + 1);
}

// A correct second version (bottom row first), and planted faults, each
// installed as if it were an SSE2 member.
template <typename Pixel>
void add_one_upwards(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride,
                     int w, int h)
{
    for (int y = h - 1; y >= 0; y--)
        add_one_c<Pixel>(dst + y * dst_stride, dst_stride, src + y * src_stride, src_stride, w, 1);
}

template <typename Pixel>
void add_one_wrong_at_5_2(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                          ptrdiff_t src_stride, int w, int h)
{
    // The right result comes first, so that exactly one pixel is off by one. The block must be at
    // least 6 pixels wide and 3 rows high; check_toy uses 16 by 8.
    add_one_c<Pixel>(dst, dst_stride, src, src_stride, w, h);
    reinterpret_cast<Pixel *>(dst + 2 * dst_stride)[5] += 1;
}

template <typename Pixel>
void add_one_writes_past_row_3(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                               ptrdiff_t src_stride, int w, int h)
{
    // For 16 pixels of uint16_t the damaged byte has index 32 in row 3, while the pixels inside
    // the rows stay right. XOR with 0xFF changes the byte whatever value it held, so the damage
    // cannot be hidden by chance.
    add_one_c<Pixel>(dst, dst_stride, src, src_stride, w, h);
    (dst + 3 * dst_stride)[w * sizeof(Pixel)] ^= 0xFF;  // one byte past the row
}

enum class Plant { None, WrongValue, PastRow };

void toy_setup(ToyDSP *t, int depth, Plant plant)
{
    const bool wide = depth > 8;
    t->add_one = wide ? add_one_c<uint16_t> : add_one_c<uint8_t>;
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_SSE2))
        return;
    // The x86 member serves 10-bit only, as a real one might.
    if (plant == Plant::None && wide)
        t->add_one = add_one_upwards<uint16_t>;
    // Plants are confined to the same 10-bit SSE2 place as the correct member, so a failure report
    // must name depth 10 and level sse2.
    if (plant == Plant::WrongValue && wide)
        t->add_one = add_one_wrong_at_5_2<uint16_t>;
    if (plant == Plant::PastRow && wide)
        t->add_one = add_one_writes_past_row_3<uint16_t>;
}

// Runs the toy check with the given plant; returns the number of members
// checked.
int check_toy(Plant plant)
{
    check_dsp::Rng rng;
    return check_dsp::check_slot<ToyDSP>(
        "add_one", [plant](ToyDSP *t, int depth) { toy_setup(t, depth, plant); }, &ToyDSP::add_one,
        {8, 10},
        [&](auto ref, auto fn, const check_dsp::Case &c) {
            check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                using Pixel = decltype(zero);
                check_dsp::Plane<Pixel> src(16, 8), want(16, 8), got(16, 8);
                // One bit less than the depth leaves room for the increment: at depth 10 the
                // source ends at 511 and the result at 512, still a valid 10-bit value.
                src.fill_random(rng, c.depth - 1);
                ref(want.bytes(), want.stride(), src.bytes(), src.stride(), 16, 8);
                fn(got.bytes(), got.stride(), src.bytes(), src.stride(), 16, 8);
                // The argument order matters: the second plane is the one that a failure message
                // calls the tested member.
                EXPECT_TRUE(check_dsp::same(want, got));
            });
        });
}

TEST(CheckDsp, LevelsAscendFromPortable)
{
    const std::vector<check_dsp::CpuLevel> &levels = check_dsp::cpu_levels();
    ASSERT_FALSE(levels.empty());
    EXPECT_STREQ(levels[0].name, "c");
    EXPECT_EQ(levels[0].flags, 0);
    const int cpu = kr_cpu_flags_x86();
    for (size_t i = 1; i < levels.size(); i++) {
        SCOPED_TRACE(levels[i].name);
        // Together these two expectations make each level a strict superset of the one before it.
        EXPECT_EQ(levels[i].flags & levels[i - 1].flags, levels[i - 1].flags);
        EXPECT_NE(levels[i].flags, levels[i - 1].flags);
        // A level may hold only flags this CPU has; otherwise a member could run instructions the
        // machine cannot execute.
        EXPECT_EQ(levels[i].flags & cpu, levels[i].flags);
        EXPECT_FALSE(levels[i].flags & (NX_CPU_FLAG_AVXSLOW | NX_CPU_FLAG_SSE2SLOW));
    }
    // x86-64 always has SSE2.
    ASSERT_GE(levels.size(), 2u);
    EXPECT_STREQ(levels[1].name, "sse2");
}

TEST(CheckDsp, ForcedFlagsAreRestored)
{
    const int before = nx_get_cpu_flags();
    {
        // MMX is given along with SSE because forcing a SIMD flag without it can add it, and the
        // value read back would then differ.
        check_dsp::ScopedCpuFlags force(NX_CPU_FLAG_MMX | NX_CPU_FLAG_SSE);
        EXPECT_EQ(nx_get_cpu_flags(), NX_CPU_FLAG_MMX | NX_CPU_FLAG_SSE);
    }
    EXPECT_EQ(nx_get_cpu_flags(), before);
}

TEST(CheckDsp, CorrectMembersPass)
{
    // The 8-bit slot holds the portable member at every level and is not
    // run; the 10-bit SSE2 member is run once, not again at higher levels.
    int checked = 0;
    const std::vector<std::string> failures =
        check_dsp::failures_of([&] { checked = check_toy(Plant::None); });
    // The streamed failures[0] is evaluated only when the expectation fails, that is when the
    // vector has an element.
    EXPECT_TRUE(failures.empty()) << failures[0];
    EXPECT_EQ(checked, 1);
}

TEST(CheckDsp, PlantedWrongMemberIsNamedWithItsPosition)
{
    int checked = 0;
    const std::vector<std::string> failures =
        check_dsp::failures_of([&] { checked = check_toy(Plant::WrongValue); });
    EXPECT_EQ(checked, 1);
    // One bad pixel gives one failure, not one for each CPU level; the assertion also guards the
    // access to failures[0].
    ASSERT_EQ(failures.size(), 1u);
    const std::string &m = failures[0];
    for (const char *part : {"slot add_one", "cpu level sse2", "depth 10",
                             "first difference at x=5 y=2", "KORVID_CHECK_SEED="})
        EXPECT_NE(m.find(part), std::string::npos) << "no \"" << part << "\" in:\n" << m;
}

TEST(CheckDsp, WriteOnePastTheRowHitsTheGuard)
{
    const std::vector<std::string> failures = check_dsp::failures_of([] { check_toy(Plant::PastRow); });
    ASSERT_EQ(failures.size(), 1u);
    const std::string &m = failures[0];
    for (const char *part : {"slot add_one", "cpu level sse2", "depth 10",
                             "tested member: guard byte damaged 1 byte(s) past the end of row y=3"})
        EXPECT_NE(m.find(part), std::string::npos) << "no \"" << part << "\" in:\n" << m;
}

TEST(CheckDsp, GuardsCatchWritesAroundTheBlock)
{
    struct Hit {
        const char *what;
        ptrdiff_t offset;  // from the first byte of the first row
        const char *message;
    };
    // Used only to learn the stride. The expected texts imply 32 bytes: the last byte of row 1 has
    // offset 63, its last pixel 41, and 63 - 41 = 22.
    check_dsp::Plane<uint8_t> probe(10, 3, 32);
    const ptrdiff_t s = probe.stride();
    // After the last row the distance still counts from its last pixel, at offset 73, so offset 96
    // is reported as 23 bytes past the end.
    const Hit hits[] = {
        {"before", -1, "guard byte damaged 1 byte(s) before the block"},
        {"far before", -64, "guard byte damaged 64 byte(s) before the block"},
        {"row 0 end", 10, "1 byte(s) past the end of row y=0"},
        {"row 1 stride end", 2 * s - 1, "22 byte(s) past the end of row y=1"},
        {"after", 3 * s, "23 byte(s) past the end of the last row"},
        {"last row end", 2 * s + 10, "1 byte(s) past the end of row y=2"},
    };
    for (const Hit &h : hits) {
        SCOPED_TRACE(h.what);
        // A fresh plane for each hit, so that earlier damage cannot be reported in place of this
        // one.
        check_dsp::Plane<uint8_t> p(10, 3, 32);
        EXPECT_TRUE(p.guards_intact());
        p.bytes()[h.offset] ^= 1;
        const ::testing::AssertionResult r = p.guards_intact();
        EXPECT_FALSE(r);
        EXPECT_NE(std::string(r.message()).find(h.message), std::string::npos) << r.message();
    }
    // Writes inside the rows are not guard damage.
    check_dsp::Plane<uint16_t> q(7, 4);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 7; x++)
            q.at(x, y) = 0xFFFF;
    EXPECT_TRUE(q.guards_intact());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q.data()) % 64, 0u);
}

TEST(CheckDsp, FloatToleranceAndExactness)
{
    // Index 0 matches, index 1 differs only in the sign of zero and index 2 by one float step, so
    // the exact comparison finds two differences, the first at index 1.
    const float a[3] = {1.0f, -0.0f, 3.0f};
    const float b[3] = {1.0f, 0.0f, std::nextafter(3.0f, 4.0f)};
    // Exact means identical bits: -0 and +0 differ.
    ::testing::AssertionResult r = check_dsp::same(a, b, 3);
    EXPECT_FALSE(r);
    EXPECT_NE(std::string(r.message()).find("first difference at index 1 of 3"), std::string::npos)
        << r.message();
    EXPECT_NE(std::string(r.message()).find("(2 differ)"), std::string::npos) << r.message();
    EXPECT_TRUE(check_dsp::same(a, b, 3, {.ulp = 1}));
    // The step at 3.0f is about 2.4e-7, so 1e-6 absolute accepts it. Relative to 3 it is about
    // 8e-8, which lies under 1e-6 but over 1e-8.
    EXPECT_TRUE(check_dsp::same(a, b, 3, {.abs = 1e-6}));
    EXPECT_TRUE(check_dsp::same(a, b, 3, {.rel = 1e-6}));
    EXPECT_FALSE(check_dsp::same(a, b, 3, {.rel = 1e-8}));
    EXPECT_TRUE(check_dsp::same_value(1.0, std::nextafter(1.0, 0.0), {.ulp = 1}));
    EXPECT_FALSE(check_dsp::same_value(1.0, std::nextafter(1.0, 0.0)));
    // Across zero: the ULP steps of both signs add up.
    EXPECT_TRUE(
        check_dsp::same_value(std::nextafter(0.0f, 1.0f), std::nextafter(0.0f, -1.0f), {.ulp = 2}));
    EXPECT_FALSE(
        check_dsp::same_value(std::nextafter(0.0f, 1.0f), std::nextafter(0.0f, -1.0f), {.ulp = 1}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(check_dsp::same_value(1.0, nan, {.abs = 1e9}));
    EXPECT_TRUE(check_dsp::same_value(nan, nan));  // the same bits
}

TEST(CheckDsp, RandomValuesStayInTheirBits)
{
    check_dsp::Rng rng(7);
    std::vector<uint16_t> u(1000);
    rng.fill(u.data(), u.size(), 10);
    std::vector<int16_t> s(1000);
    rng.fill(s.data(), s.size(), 9);
    // The range checks would also pass for a source that used too few bits; these two show that
    // the top bit of the 10-bit values and the sign of the 9-bit ones do occur.
    bool high = false, negative = false;
    for (size_t i = 0; i < u.size(); i++) {
        ASSERT_LT(u[i], 1024);
        ASSERT_GE(s[i], -256);
        ASSERT_LT(s[i], 256);
        high = high || u[i] >= 512;
        negative = negative || s[i] < 0;
    }
    EXPECT_TRUE(high);
    EXPECT_TRUE(negative);
    for (int i = 0; i < 100; i++) {
        const int v = rng.range(-3, 3);
        ASSERT_GE(v, -3);
        ASSERT_LE(v, 3);
    }
    // A fixed seed repeats.
    check_dsp::Rng again(7);
    // u was the first draw from rng, so this must be the first draw from again for the two to
    // match.
    std::vector<uint16_t> u2(1000);
    again.fill(u2.data(), u2.size(), 10);
    EXPECT_EQ(u, u2);
}

}  // namespace
