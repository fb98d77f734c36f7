/*
 * Tests the table of float and double vector routines in two stages. First the portable routines,
 * obtained by forcing the CPU flags to 0, are compared with plain loops written here; then the
 * versions chosen for other CPU levels are compared with the portable ones through the shared
 * check harness. The second stage is only as good as the first, because the portable results serve
 * as its reference. The remaining tests cover in-place use, table selection, and small
 * whole-number inputs whose results can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "libnxutil/cpu.h"
#include "libnxutil/float_dsp.h"
#include "libnxutil/mem.h"
#include "tests/support/check_dsp.h"

namespace {

// The longest length tested. The fixture's arrays hold twice as many values, because the window
// routine writes 2 * len results and reads 2 * len window values.
constexpr int kMaxLen = 512;

// Aligned scratch arrays filled with random values in [-1, 1).
class FloatDSPTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < 6; i++) {
            f_[i] = (float *)nx_malloc(2 * kMaxLen * sizeof(float));
            d_[i] = (double *)nx_malloc(2 * kMaxLen * sizeof(double));
            ASSERT_TRUE(f_[i] && d_[i]);
        }
        // The fixed seed gives each test in the fixture the same starting data.
        randomize(12345);
    }
    void TearDown() override
    {
        for (int i = 0; i < 6; i++) {
            nx_free(f_[i]);
            nx_free(d_[i]);
        }
    }
    void randomize(unsigned seed)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> dist(-1.0, 1.0);
        for (int i = 0; i < 6; i++)
            for (int k = 0; k < 2 * kMaxLen; k++) {
                f_[i][k] = (float)dist(rng);
                d_[i][k] = dist(rng);
            }
    }
    // Null until SetUp fills them, so TearDown has no stray pointers to free if SetUp stops early.
    float *f_[6] = {};
    double *d_[6] = {};
};

// The table as the CPU flags forced for its lifetime make it.
NXFloatDSPContext table_at(int flags)
{
    // The forced flags must be in effect while the setup call picks its functions. The table keeps
    // those picks after the flags are put back on return.
    check_dsp::ScopedCpuFlags force(flags);
    NXFloatDSPContext t;
    kr_float_dsp_setup(&t);
    return t;
}

// Comparing bytes is stricter than ==, since it tells 0.0 from -0.0, and it also accepts two NaNs
// with the same bits.
bool bits_equal(const float *a, const float *b, int n)
{
    return memcmp(a, b, n * sizeof(float)) == 0;
}
bool bits_equal(const double *a, const double *b, int n)
{
    return memcmp(a, b, n * sizeof(double)) == 0;
}

// The portable table against plain loops written independently here.
TEST_F(FloatDSPTest, PortableVersionsMatchPlainLoops)
{
    const NXFloatDSPContext c = table_at(0);
    // The portable versions take any length, including odd ones.
    for (int len : {1, 3, 17, 64}) {
        // Arrays 0 to 2 are inputs and must stay unchanged, as later checks and lengths read them
        // again; arrays 3 and 4 take the result and the reference.
        float *a = f_[0], *b = f_[1], *s = f_[2], *out = f_[3], *ref = f_[4];
        double *da = d_[0], *db = d_[1], *dout = d_[3], *dref = d_[4];
        // Both factors are exact in binary, so float and double carry no rounding of the constant
        // itself.
        const float mul = 0.75f;
        const double dmul = -1.25;

        c.vector_fmul(out, a, b, len);
        for (int i = 0; i < len; i++)
            ref[i] = a[i] * b[i];
        EXPECT_TRUE(bits_equal(out, ref, len)) << "vector_fmul " << len;

        // The routine adds into its output, so the output is loaded with s first, and the
        // reference loop reads s because out has been overwritten by then.
        memcpy(out, s, len * sizeof(float));
        c.vector_fmac_scalar(out, a, mul, len);
        for (int i = 0; i < len; i++)
            ref[i] = s[i] + a[i] * mul;
        EXPECT_TRUE(bits_equal(out, ref, len)) << "vector_fmac_scalar " << len;

        memcpy(dout, d_[2], len * sizeof(double));
        c.vector_dmac_scalar(dout, da, dmul, len);
        for (int i = 0; i < len; i++)
            dref[i] = d_[2][i] + da[i] * dmul;
        EXPECT_TRUE(bits_equal(dout, dref, len)) << "vector_dmac_scalar " << len;

        c.vector_fmul_scalar(out, a, mul, len);
        for (int i = 0; i < len; i++)
            ref[i] = a[i] * mul;
        EXPECT_TRUE(bits_equal(out, ref, len)) << "vector_fmul_scalar " << len;

        c.vector_dmul_scalar(dout, da, dmul, len);
        for (int i = 0; i < len; i++)
            dref[i] = da[i] * dmul;
        EXPECT_TRUE(bits_equal(dout, dref, len)) << "vector_dmul_scalar " << len;

        c.vector_fmul_window(out, a, b, s, len);
        // The output is filled from both ends while b is read backwards. For len 3 and k 0, ref[0]
        // = a[0] * s[5] - b[2] * s[0] and ref[5] = a[0] * s[0] + b[2] * s[5].
        for (int k = 0; k < len; k++) {
            ref[k] = a[k] * s[2 * len - 1 - k] - b[len - 1 - k] * s[k];
            ref[2 * len - 1 - k] = a[k] * s[k] + b[len - 1 - k] * s[2 * len - 1 - k];
        }
        EXPECT_TRUE(bits_equal(out, ref, 2 * len)) << "vector_fmul_window " << len;

        c.vector_fmul_add(out, a, b, s, len);
        for (int i = 0; i < len; i++)
            ref[i] = a[i] * b[i] + s[i];
        EXPECT_TRUE(bits_equal(out, ref, len)) << "vector_fmul_add " << len;

        c.vector_fmul_reverse(out, a, b, len);
        // The second source is read from its end: for len 3, ref[0] = a[0] * b[2].
        for (int i = 0; i < len; i++)
            ref[i] = a[i] * b[len - 1 - i];
        EXPECT_TRUE(bits_equal(out, ref, len)) << "vector_fmul_reverse " << len;

        // This routine overwrites both of its arrays, so it works on copies and the originals
        // remain for the expected sum and difference.
        std::vector<float> x(a, a + len), y(b, b + len);
        c.butterflies_float(x.data(), y.data(), len);
        for (int i = 0; i < len; i++) {
            EXPECT_EQ(x[i], a[i] + b[i]);
            EXPECT_EQ(y[i], a[i] - b[i]);
        }

        // Float addition depends on order, so exact equality holds only if the portable routine
        // also sums from index 0 upwards.
        float fsum = 0.0f;
        for (int i = 0; i < len; i++)
            fsum += a[i] * b[i];
        EXPECT_EQ(c.scalarproduct_float(a, b, len), fsum) << "scalarproduct_float " << len;

        c.vector_dmul(dout, da, db, len);
        for (int i = 0; i < len; i++)
            dref[i] = da[i] * db[i];
        EXPECT_TRUE(bits_equal(dout, dref, len)) << "vector_dmul " << len;

        double dsum = 0.0;
        for (int i = 0; i < len; i++)
            dsum += da[i] * db[i];
        EXPECT_EQ(c.scalarproduct_double(da, db, len), dsum) << "scalarproduct_double " << len;
    }
    // Length 0 touches nothing.
    f_[3][0] = 42.0f;
    c.vector_fmul(f_[3], f_[0], f_[1], 0);
    EXPECT_EQ(f_[3][0], 42.0f);
    EXPECT_EQ(c.scalarproduct_float(f_[0], f_[1], 0), 0.0f);
}

TEST(FloatDSP, FlagsWithoutSseKeepPortableVersions)
{
    // MMX and CMOV without SSE must not change a single slot; comparing the tables as bytes covers
    // all their function pointers at once.
    const NXFloatDSPContext c = table_at(0), x = table_at(NX_CPU_FLAG_MMX | NX_CPU_FLAG_CMOV);
    EXPECT_EQ(memcmp(&c, &x, sizeof(c)), 0);
    NXFloatDSPContext *a = nx_float_dsp_alloc(0);
    ASSERT_NE(a, nullptr);
    // The allocated table must equal one built with the flags nx_get_cpu_flags reports, so
    // allocation selects for the running CPU.
    const NXFloatDSPContext d = table_at(nx_get_cpu_flags());
    EXPECT_EQ(memcmp(a, &d, sizeof(d)), 0);
    nx_free(a);
}

// Every x86 member beside its portable twin, through the kernel check
// harness, at each length a member's block structure treats differently
// and that the caller contract allows.
template <typename SlotOf, typename Body>
void check_float_slot(const char *name, SlotOf slot_of, Body body)
{
    // The harness calls body with the reference function, the function under test and the current
    // case. slot_of, a pointer to member in the calls below, names the slot to test.
    check_dsp::check_slot<NXFloatDSPContext>(
        name, [](NXFloatDSPContext *t, int) { kr_float_dsp_setup(t); }, slot_of, {0}, body);
}

using Lengths = std::vector<int>;
// Each list holds multiples of the block size in its name. 48 is three blocks of 16 and 24 three
// blocks of 8, so odd block counts are covered too.
const Lengths kLen16 = {16, 48, 256, kMaxLen};
const Lengths kLen8 = {8, 24, 256, kMaxLen};
// 60 = 32 + 16 + 8 + 4 takes every step of the longest member.
const Lengths kLen4 = {4, 8, 12, 20, 60, 256, kMaxLen};

// Inputs in [-1, 1) and outputs with guards, for one length.
template <typename T>
struct Arrays {
    // The outputs are not filled here. A routine that reads its output must have both loaded with
    // the same values first, as check_arrays does when reads_dst is set.
    Arrays(check_dsp::Rng &rng, int n) : a(n), b(n), s(n), want(n), got(n)
    {
        a.fill_random(rng);
        b.fill_random(rng);
        s.fill_random(rng);
    }
    check_dsp::Plane<T> a, b, s, want, got;
};

// Runs call(member, output, arrays, len) for both members on the same input,
// for every length, and compares the outputs. Arrays hold size_factor * len
// values; a member that reads its output finds the same values there.
template <typename T, typename SlotOf, typename Call>
void check_arrays(check_dsp::Rng &rng, const char *name, SlotOf slot_of, const Lengths &lens,
                  Call call, bool may_fuse = false, bool reads_dst = false, int size_factor = 1)
{
    check_float_slot(name, slot_of, [&](auto ref, auto fn, const check_dsp::Case &c) {
        // A fused multiply-add rounds once where separate steps round twice, so members that may
        // use it get a tolerance and the others the default one.
        const check_dsp::Tolerance tol = may_fuse ? check_dsp::fused_tolerance<T>(c) : check_dsp::Tolerance{};
        for (int len : lens) {
            // The generator carries on between lengths, so each length sees fresh data.
            Arrays<T> v(rng, size_factor * len);
            if (reads_dst) {
                v.want.copy_from(v.s);
                v.got.copy_from(v.s);
            }
            call(ref, v.want, v, len);
            call(fn, v.got, v, len);
            EXPECT_TRUE(check_dsp::same(v.want, v.got, tol)) << "len " << len;
            // Timing comes after the comparison because the timed calls write to the same outputs
            // again, and an accumulating member would keep changing them.
            check_dsp::time_calls(
                c, [&] { call(ref, v.want, v, len); }, [&] { call(fn, v.got, v, len); },
                "len " + std::to_string(len));
        }
    });
}

// dst = a op b, element by element.
template <typename T, typename SlotOf>
void check_binary(check_dsp::Rng &rng, const char *name, SlotOf slot_of, const Lengths &lens)
{
    // f stands for the reference and then for the tested member. The same call shape also serves
    // the reversed multiply, since the order of reading is the member's own business.
    check_arrays<T>(rng, name, slot_of, lens, [](auto f, auto &dst, Arrays<T> &v, int len) {
        f(dst.data(), v.a.data(), v.b.data(), len);
    });
}

// dst = a * mul, or dst += a * mul.
template <typename T, typename SlotOf>
void check_by_scalar(check_dsp::Rng &rng, const char *name, SlotOf slot_of, const Lengths &lens,
                     bool accumulate)
{
    // Drawn once and captured by value, so both members get the same factor at each length.
    const T mul = T(rng.uniform(-1, 1));
    // accumulate is passed twice: an adding member both reads its output and may fuse the multiply
    // with the add.
    check_arrays<T>(
        rng, name, slot_of, lens,
        [mul](auto f, auto &dst, Arrays<T> &v, int len) { f(dst.data(), v.a.data(), mul, len); },
        accumulate, accumulate);
}

// These members return a value and write no array, so check_arrays does not fit. A vector version
// may add up several partial sums, which rounds differently from a single running sum; the
// tolerance is therefore computed from the actual inputs and length.
template <typename T, typename SlotOf>
void check_scalarproduct(check_dsp::Rng &rng, const char *name, SlotOf slot_of, const Lengths &lens)
{
    check_float_slot(name, slot_of, [&](auto ref, auto fn, const check_dsp::Case &c) {
        for (int len : lens) {
            Arrays<T> v(rng, len);
            const T *a = v.a.data(), *b = v.b.data();
            EXPECT_TRUE(check_dsp::same_value(ref(a, b, len), fn(a, b, len),
                                              check_dsp::reordered_sum_tolerance(a, b, len)))
                << "len " << len;
            // Storing to a volatile keeps the compiler from dropping timed calls whose results
            // nobody uses.
            volatile T sink = 0;
            check_dsp::time_calls(
                c, [&] { sink = ref(a, b, len); }, [&] { sink = fn(a, b, len); },
                "len " + std::to_string(len));
        }
    });
}

// The length list passed with each slot records the shortest block its callers may use: 4 for
// vector_fmul_scalar, 8 for vector_dmul_scalar and 16 for the other three.
TEST(FloatDSP, ElementWiseMembersMatchPortable)
{
    check_dsp::Rng rng;
    check_binary<float>(rng, "vector_fmul", &NXFloatDSPContext::vector_fmul, kLen16);
    check_binary<double>(rng, "vector_dmul", &NXFloatDSPContext::vector_dmul, kLen16);
    check_binary<float>(rng, "vector_fmul_reverse", &NXFloatDSPContext::vector_fmul_reverse,
                        kLen16);
    check_by_scalar<float>(rng, "vector_fmul_scalar", &NXFloatDSPContext::vector_fmul_scalar, kLen4,
                           false);
    check_by_scalar<double>(rng, "vector_dmul_scalar", &NXFloatDSPContext::vector_dmul_scalar,
                            kLen8, false);
}

TEST(FloatDSP, MultiplyAddMembersMatchPortable)
{
    check_dsp::Rng rng;
    check_by_scalar<float>(rng, "vector_fmac_scalar", &NXFloatDSPContext::vector_fmac_scalar,
                           kLen16, true);
    check_by_scalar<double>(rng, "vector_dmac_scalar", &NXFloatDSPContext::vector_dmac_scalar,
                            kLen16, true);
    check_arrays<float>(
        rng, "vector_fmul_add", &NXFloatDSPContext::vector_fmul_add, kLen16,
        [](auto f, auto &dst, Arrays<float> &v, int len) {
            // The addend comes from s and not from the output, so fusing is allowed here but the
            // output needs no starting values.
            f(dst.data(), v.a.data(), v.b.data(), v.s.data(), len);
        },
        true);
}

TEST(FloatDSP, WindowAndButterflyMembersMatchPortable)
{
    check_dsp::Rng rng;
    // dst and win hold 2 * len values.
    check_arrays<float>(
        rng, "vector_fmul_window", &NXFloatDSPContext::vector_fmul_window, kLen4,
        [](auto f, auto &dst, Arrays<float> &v, int len) {
            // At len 4 each array holds 8 values: the output and window use all of them, the two
            // sources their first 4.
            f(dst.data(), v.a.data(), v.b.data(), v.s.data(), len);
        },
        false, false, 2);
    // Both arrays are input and output at once, so each member needs its own copy of the pair, and
    // both halves of the result are compared.
    check_float_slot("butterflies_float", &NXFloatDSPContext::butterflies_float,
                     [&](auto ref, auto fn, const check_dsp::Case &c) {
                         for (int len : kLen4) {
                             Arrays<float> v(rng, len);
                             check_dsp::Plane<float> want2(len), got2(len);
                             v.want.copy_from(v.a);
                             v.got.copy_from(v.a);
                             want2.copy_from(v.b);
                             got2.copy_from(v.b);
                             ref(v.want.data(), want2.data(), len);
                             fn(v.got.data(), got2.data(), len);
                             EXPECT_TRUE(check_dsp::same(v.want, v.got)) << "v1, len " << len;
                             EXPECT_TRUE(check_dsp::same(want2, got2)) << "v2, len " << len;
                             check_dsp::time_calls(
                                 c, [&] { ref(v.want.data(), want2.data(), len); },
                                 [&] { fn(v.got.data(), got2.data(), len); },
                                 "len " + std::to_string(len));
                         }
                     });
}

TEST(FloatDSP, ScalarProductMembersMatchPortable)
{
    check_dsp::Rng rng;
    check_scalarproduct<float>(rng, "scalarproduct_float", &NXFloatDSPContext::scalarproduct_float,
                               kLen4);
    check_scalarproduct<double>(rng, "scalarproduct_double",
                                &NXFloatDSPContext::scalarproduct_double, kLen16);
}

// In-place use (dst equal to a source) is allowed for element-wise slots.
TEST_F(FloatDSPTest, InPlaceElementWise)
{
    NXFloatDSPContext *x = nx_float_dsp_alloc(0);
    ASSERT_NE(x, nullptr);
    // The call overwrites its first source, so the expected products need this copy.
    std::vector<float> a(f_[0], f_[0] + 64);
    x->vector_fmul(f_[0], f_[0], f_[1], 64);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(f_[0][i], a[i] * f_[1][i]);
    nx_free(x);
}

TEST_F(FloatDSPTest, EdgeValuesInEveryVersion)
{
    // The inputs are small whole numbers, so sums and products are exact, and strict equality
    // holds at each CPU level whatever the order or fusing of operations.
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        SCOPED_TRACE(level.name);
        const NXFloatDSPContext t = table_at(level.flags);
        float *a = f_[0], *b = f_[1], *out = f_[2];
        // With a[i] = b[i] = i + 1, out[i] = (i + 1) * (16 - i): 1 * 16 at index 0, 16 * 1 at
        // index 15 and 8 * 9 = 72 at index 7.
        for (int i = 0; i < 16; i++)
            a[i] = b[i] = (float)(i + 1);
        t.vector_fmul_reverse(out, a, b, 16);
        EXPECT_EQ(out[0], 16.0f);
        EXPECT_EQ(out[15], 16.0f);
        EXPECT_EQ(out[7], 72.0f);

        for (int i = 0; i < 4; i++) {
            a[i] = 3.0f;
            b[i] = 1.0f;
        }
        // In place, a becomes 3 + 1 = 4 and b becomes 3 - 1 = 2.
        t.butterflies_float(a, b, 4);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(a[i], 4.0f);
            EXPECT_EQ(b[i], 2.0f);
        }

        float *win = f_[3];
        // The butterfly changed a and b, so they are filled again. With a at 1 and b at 0 the
        // output is just the window: out[k] = win[7 - k] = 7 - k, and out[7 - k] = win[k] = k.
        for (int i = 0; i < 4; i++) {
            a[i] = 1.0f;
            b[i] = 0.0f;
        }
        for (int i = 0; i < 8; i++)
            win[i] = (float)i;
        t.vector_fmul_window(out, a, b, win, 4);
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(out[k], 7.0f - k);
            EXPECT_EQ(out[7 - k], (float)k);
        }

        for (int i = 0; i < 4; i++)
            a[i] = b[i] = 1.0f;
        EXPECT_EQ(t.scalarproduct_float(a, b, 4), 4.0f);
    }
}

}  // namespace
