/*
 * Turns CPUID and XGETBV register bits into NX_CPU_FLAG_ bits. The public entry passes the real
 * instructions to the rule function, which can equally run on substitutes. Flags build on each
 * other, from AVX to AVX2 to AVX-512, so the leaves must be read in this order. Vendor and model
 * rules come after the feature bits they test, and either add hints about slow units or replace a
 * feature flag by its slow form.
 */
#include "libnxutil/x86/cpu.h"

#include <cpuid.h>

#include <cstring>

#include "libnxutil/cpu.h"

// Subleaf 0 is always requested; leaf 7 depends on it, since ECX is an input there.
void kr_cpu_cpuid(int index, int *eax, int *ebx, int *ecx, int *edx)
{
    unsigned a, b, c, d;
    __cpuid_count(static_cast<unsigned>(index), 0, a, b, c, d);
    *eax = static_cast<int>(a);
    *ebx = static_cast<int>(b);
    *ecx = static_cast<int>(c);
    *edx = static_cast<int>(d);
}

// XGETBV faults unless the OS has enabled it, so callers must first see the OSXSAVE bit in leaf 1.
void kr_cpu_xgetbv(int op, int *eax, int *edx)
{
    unsigned a, d;
    __asm__ volatile("xgetbv" : "=a"(a), "=d"(d) : "c"(op));
    *eax = static_cast<int>(a);
    *edx = static_cast<int>(d);
}

int kr_cpu_flags_x86(void) { return kr_cpu_flags_x86_from(kr_cpu_cpuid, kr_cpu_xgetbv); }

namespace {

// True only when every bit of the mask is present, unlike a plain AND test.
bool all_set(unsigned v, unsigned mask) { return (v & mask) == mask; }

}  // namespace

int kr_cpu_flags_x86_from(KRCpuidFn cpuid, KRXgetbvFn xgetbv)
{
    int rval = 0;
    int eax, ebx, ecx, edx;
    int max_std_level, max_ext_level;
    int family = 0, model = 0;
    // Stays 0 unless XGETBV ran, which makes the later AVX-512 test fail by itself.
    unsigned xcr0 = 0;
    // Twelve characters plus a terminator that strcmp relies on.
    char vendor[13] = {0};

    // The vendor string comes in ebx, edx, ecx order.
    int v[3];
    cpuid(0, &max_std_level, &v[0], &v[2], &v[1]);
    memcpy(vendor, v, 12);

    if (max_std_level >= 1) {
        int std_caps;
        cpuid(1, &eax, &ebx, &ecx, &std_caps);
        const unsigned a = static_cast<unsigned>(eax);
        const unsigned c = static_cast<unsigned>(ecx);
        const unsigned d = static_cast<unsigned>(std_caps);
        // Base and extended fields are summed. Example: eax 0x00A20F10 gives family 0xF + 0xA =
        // 0x19 and model 0x1 + 0x20 = 0x21.
        family = static_cast<int>(((a >> 8) & 0xf) + ((a >> 20) & 0xff));
        model = static_cast<int>(((a >> 4) & 0xf) + ((a >> 12) & 0xf0));
        if (d & (1u << 15))
            rval |= NX_CPU_FLAG_CMOV;
        if (d & (1u << 23))
            rval |= NX_CPU_FLAG_MMX;
        // SSE includes the MMX extensions, so one bit sets both flags.
        if (d & (1u << 25))
            rval |= NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE;
        if (d & (1u << 26))
            rval |= NX_CPU_FLAG_SSE2;
        if (c & 1)
            rval |= NX_CPU_FLAG_SSE3;
        if (c & (1u << 9))
            rval |= NX_CPU_FLAG_SSSE3;
        if (c & (1u << 19))
            rval |= NX_CPU_FLAG_SSE4;
        if (c & (1u << 20))
            rval |= NX_CPU_FLAG_SSE42;
        if (c & (1u << 25))
            rval |= NX_CPU_FLAG_AESNI;
        if (c & (1u << 1))
            rval |= NX_CPU_FLAG_CLMUL;
        // AVX needs the OS to save the YMM state (OSXSAVE and XCR0 bits 1, 2).
        if (all_set(c, (1u << 27) | (1u << 28))) {
            int lo, hi;
            xgetbv(0, &lo, &hi);
            xcr0 = static_cast<unsigned>(lo);
            if (all_set(xcr0, 0x6)) {
                rval |= NX_CPU_FLAG_AVX;
                // FMA3 works on YMM registers, so it is accepted only after the OS check.
                if (c & (1u << 12))
                    rval |= NX_CPU_FLAG_FMA3;
            }
        }
    }

    if (max_std_level >= 7) {
        cpuid(7, &eax, &ebx, &ecx, &edx);
        const unsigned b = static_cast<unsigned>(ebx);
        const unsigned c = static_cast<unsigned>(ecx);
        // Leaf 7 reports only the processor's ability; requiring the AVX flag carries over the OS
        // check.
        if ((rval & NX_CPU_FLAG_AVX) && (b & (1u << 5)))
            rval |= NX_CPU_FLAG_AVX2;
        if (rval & NX_CPU_FLAG_AVX2) {
            // F, CD, BW, DQ, VL, with the opmask and ZMM state enabled.
            if (all_set(xcr0, 0xe0) && all_set(b, 0xd0030000u)) {
                rval |= NX_CPU_FLAG_AVX512;
                // Asks for IFMA in ebx and for VBMI, VBMI2, GFNI, VAES, VPCLMULQDQ, VNNI, BITALG
                // and VPOPCNTDQ in ecx; one missing feature withholds the flag.
                if (all_set(b, 0xd0200000u) && all_set(c, 0x5f42))
                    rval |= NX_CPU_FLAG_AVX512ICL;
            }
        }
        // BMI uses general registers, so no OS state check is needed. BMI2 is reported only along
        // with BMI1.
        if (b & (1u << 3)) {
            rval |= NX_CPU_FLAG_BMI1;
            if (b & (1u << 8))
                rval |= NX_CPU_FLAG_BMI2;
        }
    }

    cpuid(static_cast<int>(0x80000000u), &max_ext_level, &ebx, &ecx, &edx);
    // The reply is the highest extended leaf, so anything above 0x80000000 means leaf 0x80000001
    // can be read.
    if (static_cast<unsigned>(max_ext_level) > 0x80000000u) {
        int ext_caps;
        cpuid(static_cast<int>(0x80000001u), &eax, &ebx, &ecx, &ext_caps);
        const unsigned c = static_cast<unsigned>(ecx);
        const unsigned d = static_cast<unsigned>(ext_caps);
        if (d & (1u << 31))
            rval |= NX_CPU_FLAG_3DNOW;
        if (d & (1u << 30))
            rval |= NX_CPU_FLAG_3DNOWEXT;
        if (d & (1u << 23))
            rval |= NX_CPU_FLAG_MMX;
        if (d & (1u << 22))
            rval |= NX_CPU_FLAG_MMXEXT;

        // These hints are added beside the feature flags and leave them set.
        if (!strcmp(vendor, "AuthenticAMD")) {
            // Without SSE4a the SSE2 units of these cores are slow.
            if ((rval & NX_CPU_FLAG_SSE2) && !(c & (1u << 6)))
                rval |= NX_CPU_FLAG_SSE2SLOW;
            if ((family == 0x15 || family == 0x16) && (rval & NX_CPU_FLAG_AVX))
                rval |= NX_CPU_FLAG_AVXSLOW;
            if (family <= 0x19 && (rval & NX_CPU_FLAG_AVX2))
                rval |= NX_CPU_FLAG_SLOW_GATHER;
            // Family 0x17 model 0x08 with AVX2 gets both this and the slow gather hint; model 0x31
            // gets only the latter.
            if (family == 0x17 && model < 0x30 && (rval & NX_CPU_FLAG_AVX2))
                rval |= NX_CPU_FLAG_SPLIT256;
        }
        // XOP and FMA4 are VEX-style YMM extensions, so they too depend on the AVX flag.
        if (rval & NX_CPU_FLAG_AVX) {
            if (c & (1u << 11))
                rval |= NX_CPU_FLAG_XOP;
            if (c & (1u << 16))
                rval |= NX_CPU_FLAG_FMA4;
        }
    }

    if (!strcmp(vendor, "GenuineIntel") && family == 6) {
        // On these models the normal flag is removed, so code testing for plain SSE2 or SSE3 skips
        // them and only code accepting the slow form runs.
        if (model == 9 || model == 13 || model == 14) {
            if (rval & NX_CPU_FLAG_SSE2)
                rval = (rval & ~NX_CPU_FLAG_SSE2) | NX_CPU_FLAG_SSE2SLOW;
            if (rval & NX_CPU_FLAG_SSE3)
                rval = (rval & ~NX_CPU_FLAG_SSE3) | NX_CPU_FLAG_SSE3SLOW;
        }
        if (model == 28)
            rval |= NX_CPU_FLAG_ATOM;
        // Reads the SSSE3 and SSE4 flags gathered above: model 15 with SSSE3 but no SSE4 is
        // marked, model 23 is not.
        if ((rval & NX_CPU_FLAG_SSSE3) && !(rval & NX_CPU_FLAG_SSE4) && model < 23)
            rval |= NX_CPU_FLAG_SSSE3SLOW;
        if ((rval & NX_CPU_FLAG_AVX2) && model < 143)
            rval |= NX_CPU_FLAG_SLOW_GATHER;
    }
    return rval;
}
