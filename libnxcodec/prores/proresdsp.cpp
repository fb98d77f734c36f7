// Portable ProRes transform: the simple IDCT's butterfly with ProRes's
// shifts, a DC bias between the passes and clamps short of the range ends.
#include "libnxcodec/prores/proresdsp.h"

#include "libnxcodec/dsp/idctdsp.h"
#include "libnxcodec/dsp/simple_idct_template.h"

namespace {

struct Prores10 : Group10 {
    static constexpr int RS = 15, CS = 18, K = 8, kMin = 4, kMax = 1019;
    static int32_t dc(int32_t d0) { return low16((d0 + 1) >> 1); }
};

struct Prores12 : Group12 {
    static constexpr int kMin = 4, kMax = 4091;
};

// Added to the first row between the passes: the mid-grey of the output.
constexpr int32_t kDCBias = 8192;

template <typename G, bool Interleaved>
void dequant_idct_put(uint16_t *dst, ptrdiff_t linesize, int16_t *block, const int32_t *qmat)
{
    // Matrix times quantiser reaches 130,560: the product wraps and only
    // its low 16 bits are kept, as a 16-bit matrix would give.
    for (int i = 0; i < 64; i++)
        block[i] = low16(wmul(block[i], qmat[i]));
    for (int r = 0; r < 8; r++)
        row_pass<G>(block + 8 * r);
    for (int x = 0; x < 8; x++)
        block[x] = low16(block[x] + kDCBias);
    const ptrdiff_t step = Interleaved ? 4 * (linesize & ~1) : (linesize & ~1);
    auto *row0 = reinterpret_cast<uint8_t *>(dst);
    for (int x = 0; x < 8; x++) {
        int32_t y[8];
        col_pass<G>(block + x, y);
        for (int k = 0; k < 8; k++) {
            auto *p = reinterpret_cast<uint16_t *>(row0 + k * step);
            const int v = clip_int(y[k], G::kMin, G::kMax);
            if constexpr (Interleaved)
                p[2 * x] = static_cast<uint16_t>(v << 4);
            else
                p[x] = static_cast<uint16_t>(v);
        }
    }
}

} // namespace

void kr_prores_idct_put10(uint16_t *dst, ptrdiff_t linesize, int16_t *block, const int32_t *qmat)
{
    dequant_idct_put<Prores10, false>(dst, linesize, block, qmat);
}

void kr_prores_idct_put12(uint16_t *dst, ptrdiff_t linesize, int16_t *block, const int32_t *qmat)
{
    dequant_idct_put<Prores12, false>(dst, linesize, block, qmat);
}

void kr_prores_idct_put12_interleaved(uint16_t *dst, ptrdiff_t linesize, int16_t *block,
                                      const int32_t *qmat)
{
    dequant_idct_put<Prores12, true>(dst, linesize, block, qmat);
}

void kr_proresdsp_setup(KRProresDSPFuncs *dsp, int bits_per_raw_sample)
{
    dsp->idct_permutation_type = KR_IDCT_PERM_IDENTITY;
    dsp->idct_put_interleaved = nullptr;
    if (bits_per_raw_sample == 10) {
        dsp->idct_put = kr_prores_idct_put10;
    } else {
        dsp->idct_put = kr_prores_idct_put12;
        dsp->idct_put_interleaved = kr_prores_idct_put12_interleaved;
    }
    kr_proresdsp_setup_x86(dsp, bits_per_raw_sample);
    kr_init_scantable_permutation(dsp->idct_permutation, dsp->idct_permutation_type);
}
