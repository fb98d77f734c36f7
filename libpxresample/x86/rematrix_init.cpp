// Chooses the x86 mixing kernels and prepares their coefficients; a later
// block replaces an earlier one.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libpxresample/rematrix.h"
#include "libpxresample/x86/rematrix_x86.h"

// Picks the mixing kernels for the sample format and CPU, and builds the coefficient table those
// kernels read. For s16 the 32-bit coefficients become (multiplier, shift) pairs, while for float
// they are copied unchanged. Other formats get neither, and still return 0. The return value is
// NXERROR(ENOMEM) when a table cannot be allocated.
int pxr_rematrix_init_x86(PXResampler *s)
{
    const int flags = nx_get_cpu_flags();
    const int nb_in = s->used_ch_layout.nb_channels;
    const int nb_out = s->out.ch_count;
    const int n = nb_in * nb_out;
    // Cleared first so that a format or CPU without a match keeps no kernel from an earlier call.
    s->mix_one_simd = nullptr;
    s->mix_two_simd = nullptr;

    if (s->internal_fmt == NX_SAMPLE_FMT_S16P) {
        if (flags & NX_CPU_FLAG_SSE2) {
            s->mix_one_simd = pxr_mix_1_1_s16_sse2;
            s->mix_two_simd = pxr_mix_2_1_s16_sse2;
        }
        auto *pairs = static_cast<int16_t *>(nx_calloc(size_t(n) * 2, sizeof(int16_t)));
        if (!pairs)
            return NXERROR(ENOMEM);
        // The old table is released only once the new one exists, so a failed allocation leaves it
        // in place.
        nx_free(s->simd_coeffs);
        s->simd_coeffs = reinterpret_cast<uint8_t *>(pairs);
        const auto *c = reinterpret_cast<const int32_t *>(s->coeffs);
        // Per row, one shift that brings the largest multiplier below 2^15.
        for (int o = 0; o < nb_out; o++) {
            int m = 0;
            for (int i = 0; i < nb_in; i++)
                m = std::max(m, std::abs(c[o * nb_in + i]));
            // With m = 40000 the log is 15 and sh is 1: 40000 is stored as 20000 with shift 14,
            // the same ratio as 40000 over 2^15. The shift is shared by the row because the
            // two-input kernel applies a single shift to the sum.
            const int sh = std::max(nx_log2(unsigned(m) | 1) - 14, 0);
            for (int i = 0; i < nb_in; i++) {
                const int k = o * nb_in + i;
                pairs[2 * k] = int16_t((c[k] + ((1 << sh) >> 1)) >> sh);
                pairs[2 * k + 1] = int16_t(15 - sh);
            }
        }
        // Unity gain as a pair: 16384 / 2^14 is 1, whereas 32768 with shift 15 would not fit an
        // int16.
        const int16_t one[2] = {16384, 14};
        std::memset(s->simd_coeff_one, 0, sizeof(s->simd_coeff_one));
        std::memcpy(s->simd_coeff_one, one, sizeof(one));
    } else if (s->internal_fmt == NX_SAMPLE_FMT_FLTP) {
        if (flags & NX_CPU_FLAG_SSE) {
            s->mix_one_simd = pxr_mix_1_1_flt_sse;
            s->mix_two_simd = pxr_mix_2_1_flt_sse;
        }
        if ((flags & NX_CPU_FLAG_AVX) && !(flags & NX_CPU_FLAG_AVXSLOW)) {
            s->mix_one_simd = pxr_mix_1_1_flt_avx;
            s->mix_two_simd = pxr_mix_2_1_flt_avx;
        }
        auto *copy = static_cast<float *>(nx_memdup(s->coeffs, size_t(n) * sizeof(float)));
        // A null copy counts as a failure only when there was something to copy.
        if (n && !copy)
            return NXERROR(ENOMEM);
        nx_free(s->simd_coeffs);
        s->simd_coeffs = reinterpret_cast<uint8_t *>(copy);
        std::memcpy(s->simd_coeff_one, s->coeff_one, sizeof(s->simd_coeff_one));
    }
    return 0;
}
