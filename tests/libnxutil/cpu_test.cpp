/*
 * Tests CPU flag detection, forcing, name parsing, SIMD alignment and the CPU count. The Cpu
 * fixture works on process-wide state, so its tests force values and TearDown puts detection back.
 * The test outside the fixture passes its own CPUID and XGETBV functions and so does not depend on
 * the machine. Those two functions take no context argument and answer from the global fake, which
 * must point to a machine before detection runs. On the real machine, results are compared with
 * /proc/cpuinfo and the scheduler's affinity mask.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "libnxutil/x86/cpu.h"
#include "tests/support/log_capture.h"

namespace {

// Every test leaves detection and the CPU count as it found them.
class Cpu : public ::testing::Test {
protected:
    // -1 brings detection back and 0 drops the forced count; both overrides outlast a test, so a
    // later one would otherwise see them.
    void TearDown() override
    {
        nx_force_cpu_flags(-1);
        nx_force_cpu_count(0);
    }
};

TEST_F(Cpu, ForcingSimdImpliesMmx)
{
    LogCapture cap;
    nx_force_cpu_flags(NX_CPU_FLAG_SSE2);
    // 0x10 for SSE2 plus 0x1 for the MMX that was added.
    EXPECT_EQ(nx_get_cpu_flags(), 0x11);
    ASSERT_EQ(cap.entries().size(), 1u);
    EXPECT_EQ(cap.entries()[0].level, NX_LOG_WARNING);
    EXPECT_EQ(cap.entries()[0].text, "MMX implied by specified flags\n");

    cap.clear();
    nx_force_cpu_flags(0);
    EXPECT_EQ(nx_get_cpu_flags(), 0);
    // CMOV and BMI2 do not pull in MMX, and the set after them names MMX itself, so the log stays
    // empty through all calls since clear().
    nx_force_cpu_flags(NX_CPU_FLAG_CMOV | NX_CPU_FLAG_BMI2);
    EXPECT_EQ(nx_get_cpu_flags(), NX_CPU_FLAG_CMOV | NX_CPU_FLAG_BMI2);
    nx_force_cpu_flags(NX_CPU_FLAG_MMX | NX_CPU_FLAG_AVX2);
    EXPECT_EQ(nx_get_cpu_flags(), NX_CPU_FLAG_MMX | NX_CPU_FLAG_AVX2);
    EXPECT_EQ(cap.text(), "");
}

TEST_F(Cpu, ForcingMinusOneDetectsAgain)
{
    nx_force_cpu_flags(0);
    nx_force_cpu_flags(-1);
    EXPECT_EQ(nx_get_cpu_flags(), kr_cpu_flags_x86());
}

TEST_F(Cpu, MaxAlign)
{
    // The widest vector set decides: AVX-512 gives 64, AVX2 32 and SSE2 16, with 8 as the floor
    // even for no flags. AVXSLOW and AESNI appear without other vector flags of their width to
    // show that either one is enough.
    struct Case {
        int flags;
        size_t align;
    } cases[] = {
        {NX_CPU_FLAG_AVX512 | NX_CPU_FLAG_AVX2 | NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_MMX, 64},
        {NX_CPU_FLAG_AVX2 | NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_MMX, 32},
        {NX_CPU_FLAG_AVXSLOW | NX_CPU_FLAG_MMX, 32},
        {NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_MMX, 16},
        {NX_CPU_FLAG_AESNI, 16},
        {NX_CPU_FLAG_MMX | NX_CPU_FLAG_CMOV, 8},
        {0, 8},
    };
    LogCapture quiet;
    for (const Case &c : cases) {
        nx_force_cpu_flags(c.flags);
        EXPECT_EQ(nx_cpu_max_align(), c.align) << std::hex << c.flags;
    }
}

std::set<std::string> proc_cpu_flags()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // True only for a line that begins with this word; the first such line is used, so the set
        // describes one logical processor.
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            std::set<std::string> flags;
            std::string w;
            while (words >> w)
                flags.insert(w);
            return flags;
        }
    }
    return {};
}

// What the kernel reports must agree with our own detection.
TEST_F(Cpu, DetectionMatchesTheKernel)
{
    const std::set<std::string> proc = proc_cpu_flags();
    if (proc.empty())
        GTEST_SKIP() << "no /proc/cpuinfo flags";
    const int flags = nx_get_cpu_flags();
    auto has = [&](const char *f) { return proc.count(f) > 0; };
    // Pairs our flag with the kernel's word for it, which can differ: fma for FMA3, sse4_1 for
    // SSE4. AVX512 stands for five extensions together, so one missing word must clear it.
    const std::map<std::string, std::pair<int, bool>> expect = {
        {"mmx", {NX_CPU_FLAG_MMX, has("mmx")}},
        {"sse", {NX_CPU_FLAG_SSE, has("sse")}},
        {"ssse3", {NX_CPU_FLAG_SSSE3, has("ssse3")}},
        {"sse4.1", {NX_CPU_FLAG_SSE4, has("sse4_1")}},
        {"sse4.2", {NX_CPU_FLAG_SSE42, has("sse4_2")}},
        {"avx", {NX_CPU_FLAG_AVX, has("avx")}},
        {"avx2", {NX_CPU_FLAG_AVX2, has("avx2")}},
        {"fma3", {NX_CPU_FLAG_FMA3, has("fma")}},
        {"bmi1", {NX_CPU_FLAG_BMI1, has("bmi1")}},
        {"bmi2", {NX_CPU_FLAG_BMI2, has("bmi2")}},
        {"aesni", {NX_CPU_FLAG_AESNI, has("aes")}},
        {"clmul", {NX_CPU_FLAG_CLMUL, has("pclmulqdq")}},
        {"cmov", {NX_CPU_FLAG_CMOV, has("cmov")}},
        {"avx512",
         {NX_CPU_FLAG_AVX512, has("avx512f") && has("avx512cd") && has("avx512bw") &&
                                  has("avx512dq") && has("avx512vl")}},
    };
    for (const auto &[name, e] : expect)
        EXPECT_EQ((flags & e.first) != 0, e.second) << name;
    // SSE2 and SSE3 may be reported as their slow variants instead.
    EXPECT_EQ((flags & (NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_SSE2SLOW)) != 0, has("sse2"));
    EXPECT_EQ((flags & (NX_CPU_FLAG_SSE3 | NX_CPU_FLAG_SSE3SLOW)) != 0, has("pni"));
    EXPECT_EQ(nx_cpu_max_align(), (flags & NX_CPU_FLAG_AVX512) ? 64u
                                  : (flags & NX_CPU_FLAG_AVX2) ? 32u
                                                               : 16u);
}

TEST_F(Cpu, ParseFlagNames)
{
    // A leading sign edits the start value, and without one the text replaces it: 0x11 with
    // +mmxext-mmx becomes 0x13 and then 0x12, while 0x1 with sse becomes 0x8. Plain numbers are
    // accepted as terms. A failing text leaves the start value alone, even sse2+foo, whose first
    // term is valid.
    struct Case {
        unsigned start;
        const char *text;
        int ret;
        unsigned result;
    } cases[] = {
        {0, "sse2", 0, 0x10},
        {0, "sse2+avx+sse4.1", 0, 0x4110},
        {0x4110, "-avx", 0, 0x110},
        {0x11, "+mmxext-mmx", 0, 0x12},
        {0x1, "sse", 0, 0x8},  // no sign: replaces
        {0, "pentium4", 0, 0x101B},
        {0, "k8-3dnow", 0, 0x103B},
        {0, "0x30+cmov", 0, 0x1030},
        {0xFF, "none", 0, 0},
        {0x5, "foo", NXERROR(EINVAL), 0x5},
        {0x5, "sse2+foo", NXERROR(EINVAL), 0x5},
        {0x5, "", NXERROR(EINVAL), 0x5},
        {0x5, "sse2+", NXERROR(EINVAL), 0x5},
    };
    LogCapture quiet;
    for (const Case &c : cases) {
        unsigned v = c.start;
        EXPECT_EQ(nx_parse_cpu_flags(&v, c.text), c.ret) << c.text;
        EXPECT_EQ(v, c.result) << c.text;
    }
    EXPECT_EQ(nx_parse_cpu_flags(nullptr, "sse"), NXERROR(EINVAL));
}

TEST_F(Cpu, CountOverrideAndAffinity)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    const int affinity = CPU_COUNT(&set);

    LogCapture cap;
    nx_force_cpu_count(3);
    EXPECT_EQ(nx_cpu_count(), 3);
    EXPECT_EQ(nx_cpu_count(), 3);
    int overrides = 0;
    // Filters by text because the log may also hold the one-time detection message. Two calls must
    // give two override messages.
    for (const LogEntry &e : cap.entries()) {
        if (e.text == "overriding to 3 logical cores\n") {
            EXPECT_EQ(e.level, NX_LOG_DEBUG);
            overrides++;
        }
    }
    EXPECT_EQ(overrides, 2);

    nx_force_cpu_count(0);
    EXPECT_EQ(nx_cpu_count(), affinity);
    nx_force_cpu_count(-4);
    EXPECT_EQ(nx_cpu_count(), affinity);

    // The detection message appears at most once per process.
    cap.clear();
    nx_cpu_count();
    EXPECT_FALSE(cap.contains("detected"));
}

// Recorded CPUID answers for one machine.
struct FakeCpu {
    const char *vendor;
    unsigned leaf1_eax, leaf1_ecx, leaf1_edx;
    unsigned leaf7_ebx, leaf7_ecx;
    unsigned ext_ecx, ext_edx;
    // Answer for the register states the OS saves: 0x7 covers x87, SSE and YMM, and 0xe0 adds the
    // opmask and ZMM parts.
    unsigned xcr0;
};

// Set before each detection run; the callbacks have no other way to learn which machine to play.
const FakeCpu *fake;

void fake_cpuid(int leaf, int *eax, int *ebx, int *ecx, int *edx)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Extended leaves start at 0x80000000, which is negative as an int, so the switch works on the
    // unsigned value. A leaf not listed answers all zeros.
    switch (static_cast<unsigned>(leaf)) {
    case 0:
        a = 7;
        // The vendor string runs through EBX, EDX and ECX in that order: Genu, ineI, ntel.
        memcpy(&b, fake->vendor, 4);
        memcpy(&d, fake->vendor + 4, 4);
        memcpy(&c, fake->vendor + 8, 4);
        break;
    case 1:
        a = fake->leaf1_eax;
        c = fake->leaf1_ecx;
        d = fake->leaf1_edx;
        break;
    case 7:
        b = fake->leaf7_ebx;
        c = fake->leaf7_ecx;
        break;
    case 0x80000000u:
        // Highest extended leaf; it has to reach 0x80000001 for the extended feature bits to
        // count.
        a = 0x80000008u;
        break;
    case 0x80000001u:
        c = fake->ext_ecx;
        d = fake->ext_edx;
        break;
    }
    *eax = static_cast<int>(a);
    *ebx = static_cast<int>(b);
    *ecx = static_cast<int>(c);
    *edx = static_cast<int>(d);
}

void fake_xgetbv(int, int *eax, int *edx)
{
    *eax = static_cast<int>(fake->xcr0);
    *edx = 0;
}

constexpr unsigned kEdxBase = (1u << 15) | (1u << 23) | (1u << 25) | (1u << 26);
// Leaf 1 ECX bits for SSE3, SSSE3, SSE4.1, SSE4.2, FMA, OSXSAVE and AVX. OSXSAVE says that XGETBV
// may be used, so AVX depends on it as well.
constexpr unsigned kEcxAvxFma = (1u << 0) | (1u << 9) | (1u << 19) | (1u << 20) |
                                (1u << 12) | (1u << 27) | (1u << 28);
constexpr unsigned kAvx2Bmi = (1u << 5) | (1u << 3) | (1u << 8);
// Leaf 7 EBX bits for the F, DQ, CD, BW and VL parts, the same five that the kernel comparison
// requires.
constexpr unsigned kAvx512 = 0xd0030000u;

// Packs a leaf 1 EAX signature. The part of the family beyond 15 goes into the extended field, and
// the model is split into two 4-bit halves: family 0x17, model 0x31 gives 8 << 20, 0xf00, 3 << 16
// and 1 << 4, together 0x830f10.
unsigned family_model(unsigned family, unsigned model)
{
    const unsigned base = family > 15 ? 15 : family;
    return ((family - base) << 20) | (base << 8) | ((model >> 4) << 16) | ((model & 15) << 4);
}

TEST(CpuDetect, VendorAndModelRules)
{
    // MMXEXT has no bit of its own in kEdxBase; it is expected because SSE is present.
    constexpr int kCore = NX_CPU_FLAG_CMOV | NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT |
                          NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_SSE3 |
                          NX_CPU_FLAG_SSSE3 | NX_CPU_FLAG_SSE4 | NX_CPU_FLAG_SSE42;
    constexpr int kAvx2 = kCore | NX_CPU_FLAG_AVX | NX_CPU_FLAG_FMA3 | NX_CPU_FLAG_AVX2 |
                          NX_CPU_FLAG_BMI1 | NX_CPU_FLAG_BMI2;
    // Several rows differ from a neighbour in one input, so a wrong result points to one rule.
    // XCR0 0x3 drops AVX, FMA3 and AVX2 but keeps BMI1 and BMI2, 0x7 allows AVX2 but no AVX-512,
    // and 0xc7 still refuses AVX-512 because the opmask bit 0x20 is clear. Slow variants come in
    // two forms: Intel model 13 reports SSE2SLOW in place of SSE2, while AMD family 0x15 reports
    // both.
    struct Case {
        const char *what;
        FakeCpu cpu;
        int flags;
    } cases[] = {
        {"AMD family 0x17 model 1 with AVX2: slow gather, split 256-bit units",
         {"AuthenticAMD", family_model(0x17, 1), kEcxAvxFma, kEdxBase, kAvx2Bmi, 0, 1u << 6, 0,
          0x7},
         kAvx2 | NX_CPU_FLAG_SLOW_GATHER | NX_CPU_FLAG_SPLIT256},
        {"AMD family 0x17 model 0x31 with AVX2: slow gather, whole 256-bit units",
         {"AuthenticAMD", family_model(0x17, 0x31), kEcxAvxFma, kEdxBase, kAvx2Bmi, 0, 1u << 6,
          0, 0x7},
         kAvx2 | NX_CPU_FLAG_SLOW_GATHER},
        {"AMD family 0x19 with AVX2: slow gather, whole 256-bit units",
         {"AuthenticAMD", family_model(0x19, 1), kEcxAvxFma, kEdxBase, kAvx2Bmi, 0, 1u << 6, 0,
          0x7},
         kAvx2 | NX_CPU_FLAG_SLOW_GATHER},
        {"AMD family 0x1a: gathers fine",
         {"AuthenticAMD", family_model(0x1a, 1), kEcxAvxFma, kEdxBase, kAvx2Bmi, 0, 1u << 6, 0,
          0x7},
         kAvx2},
        {"AMD family 0x15: AVX slow, XOP and FMA4, SSE2 slow without SSE4a",
         {"AuthenticAMD", family_model(0x15, 2), kEcxAvxFma, kEdxBase, 0, 0,
          (1u << 11) | (1u << 16), 0, 0x7},
         kCore | NX_CPU_FLAG_AVX | NX_CPU_FLAG_FMA3 | NX_CPU_FLAG_AVXSLOW |
             NX_CPU_FLAG_SSE2SLOW | NX_CPU_FLAG_XOP | NX_CPU_FLAG_FMA4},
        {"Intel family 6 model 151 with AVX2: gathers fine",
         {"GenuineIntel", family_model(6, 151), kEcxAvxFma, kEdxBase, kAvx2Bmi, 0, 0, 0, 0x7},
         kAvx2},
        {"Intel family 6 model 60 with AVX2: slow gather",
         {"GenuineIntel", family_model(6, 60), kEcxAvxFma, kEdxBase, kAvx2Bmi, 0, 0, 0, 0x7},
         kAvx2 | NX_CPU_FLAG_SLOW_GATHER},
        {"AVX-512 needs the ZMM state enabled",
         {"GenuineIntel", family_model(6, 151), kEcxAvxFma, kEdxBase, kAvx2Bmi | kAvx512, 0, 0,
          0, 0x7},
         kAvx2},
        {"AVX-512 with the ZMM state",
         {"GenuineIntel", family_model(6, 151), kEcxAvxFma, kEdxBase, kAvx2Bmi | kAvx512, 0, 0,
          0, 0xe7},
         kAvx2 | NX_CPU_FLAG_AVX512},
        {"AVX-512 of the Ice Lake generation",
         {"GenuineIntel", family_model(6, 151), kEcxAvxFma, kEdxBase,
          kAvx2Bmi | kAvx512 | 0x00200000u, 0x5f42, 0, 0, 0xe7},
         kAvx2 | NX_CPU_FLAG_AVX512 | NX_CPU_FLAG_AVX512ICL},
        {"Ice Lake bits (VBMI, VNNI) without the ZMM state",
         {"GenuineIntel", family_model(6, 151), kEcxAvxFma, kEdxBase,
          kAvx2Bmi | kAvx512 | 0x00200000u, 0x5f42, 0, 0, 0x7},
         kAvx2},
        {"Ice Lake bits with YMM but not the opmask state",
         {"GenuineIntel", family_model(6, 151), kEcxAvxFma, kEdxBase,
          kAvx2Bmi | kAvx512 | 0x00200000u, 0x5f42, 0, 0, 0xc7},
         kAvx2},
        {"AVX without the OS saving YMM",
         {"GenuineIntel", family_model(6, 151), kEcxAvxFma, kEdxBase, kAvx2Bmi, 0, 0, 0, 0x3},
         kCore | NX_CPU_FLAG_BMI1 | NX_CPU_FLAG_BMI2},
        {"Intel model 13: slow SSE2 and SSE3",
         {"GenuineIntel", family_model(6, 13), 1u, kEdxBase, 0, 0, 0, 0, 0},
         NX_CPU_FLAG_CMOV | NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE |
             NX_CPU_FLAG_SSE2SLOW | NX_CPU_FLAG_SSE3SLOW},
        {"Intel Atom (model 28)",
         {"GenuineIntel", family_model(6, 28), 1u | (1u << 9), kEdxBase, 0, 0, 0, 0, 0},
         NX_CPU_FLAG_CMOV | NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE |
             NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_SSE3 | NX_CPU_FLAG_SSSE3 | NX_CPU_FLAG_ATOM},
        {"Intel model 15: SSSE3 without SSE4.1 is slow",
         {"GenuineIntel", family_model(6, 15), 1u | (1u << 9), kEdxBase, 0, 0, 0, 0, 0},
         NX_CPU_FLAG_CMOV | NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE |
             NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_SSE3 | NX_CPU_FLAG_SSSE3 | NX_CPU_FLAG_SSSE3SLOW},
        {"3DNow! from the extended leaf",
         {"AuthenticAMD", family_model(6, 4), 0, (1u << 23) | (1u << 15), 0, 0, 0,
          (1u << 31) | (1u << 30) | (1u << 22), 0},
         NX_CPU_FLAG_CMOV | NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_3DNOW |
             NX_CPU_FLAG_3DNOWEXT},
    };
    for (const Case &c : cases) {
        fake = &c.cpu;
        EXPECT_EQ(kr_cpu_flags_x86_from(fake_cpuid, fake_xgetbv), c.flags) << c.what;
    }
    // cases is about to go out of scope, and the global must not keep pointing into it.
    fake = nullptr;
}

}  // namespace
