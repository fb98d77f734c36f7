// Gray-with-alpha writers: ya8 from 15-bit lines, ya16 (either byte order)
// from 19-bit lines. Alpha comes from the alpha lines when the pointers
// say so, else it is opaque.
#include "libnxutil/intreadwrite.h"
#include "libpxscale/output_sums.h"
#include "libpxscale/output_yuv.h"

namespace {

using namespace pxs_sums;

void ya8_x(PXScaler *, const int16_t *lf, const int16_t **ll, int ln, const int16_t *,
           const int16_t **, const int16_t **, int, const int16_t **al, uint8_t *dst, int w, int)
{
    for (int i = 0; i < w; i++) {
        // A 15-bit sample times 4096 has 27 bits; >> 19 leaves 8, and the start value 1 << 18
        // rounds.
        dst[2 * i] = uint8_t(bit8(sra(xsum<false>(1u << 18, lf, ln, ll, i), 19)));
        dst[2 * i + 1] = al ? uint8_t(bit8(sra(xsum<false>(1u << 18, lf, ln, al, i), 19))) : 255;
    }
}

void ya8_2(PXScaler *, const int16_t *ll[2], const int16_t *[2], const int16_t *[2],
           const int16_t *al[2], uint8_t *dst, int w, int yw, int, int)
{
    // Both alpha lines are needed because the blend reads both. If the array or either entry is
    // null, the whole line is opaque.
    const bool alpha = al && al[0] && al[1];
    for (int i = 0; i < w; i++) {
        dst[2 * i] = uint8_t(clip8(blend(ll, i, yw)));
        dst[2 * i + 1] = alpha ? uint8_t(clip8(blend(al, i, yw))) : 255;
    }
}

void ya8_1(PXScaler *, const int16_t *ll, const int16_t *[2], const int16_t *[2],
           const int16_t *al, uint8_t *dst, int w, int, int)
{
    for (int i = 0; i < w; i++) {
        // 64 rounds the shift by 7. A sample of 32767 gives 256, so the clip is needed even for
        // valid input.
        dst[2 * i] = uint8_t(clip8((ll[i] + 64) >> 7));
        dst[2 * i + 1] = al ? uint8_t(clip8((al[i] + 64) >> 7)) : 255;
    }
}

inline uint16_t clip16(int32_t v)
{
    return uint16_t(v < 0 ? 0 : v > 65535 ? 65535 : v);
}

template <bool BE>
inline void put(uint8_t *p, uint16_t v)
{
    if (BE)
        nx_wb16(p, v);
    else
        nx_wl16(p, v);
}

// The 16-bit formats are fed 32-bit samples through the shared int16_t signature; ya8 lines must
// not come through here.
inline const int32_t *deep(const int16_t *l)
{
    return reinterpret_cast<const int32_t *>(l);
}

// Gray gains 8 after an unrounded shift while alpha is rounded: kept as the
// format's reference output has it.
template <bool BE>
void ya16_x(PXScaler *, const int16_t *lf, const int16_t **ll, int ln, const int16_t *,
            const int16_t **, const int16_t **, int, const int16_t **al, uint8_t *dst, int w, int)
{
    for (int i = 0; i < w; i++) {
        // The sum starts at -2^30, which is -0x8000 after >> 15, so 0x8000 of the constant
        // restores it.
        put<BE>(dst + 4 * i, clip16(sra(xsum<true>(0xC0000000u, lf, ln, ll, i), 15) + 0x8008));
        // The extra 0x4000 in the start value is half of the step removed by >> 15.
        put<BE>(dst + 4 * i + 2,
                al ? clip16(sra(xsum<true>(0xC0004000u, lf, ln, al, i), 15) + 0x8000) : 65535);
    }
}

inline int32_t blend19(const int16_t *const l[2], int i, int w)
{
    // The weights total 4096, so two equal lines give sample >> 3, the same as ya16_1. The largest
    // 19-bit sample times 4096 is still below 2^31.
    return sra(mul(deep(l[0])[i], 4096 - w) + mul(deep(l[1])[i], w), 15);
}

template <bool BE>
void ya16_2(PXScaler *, const int16_t *ll[2], const int16_t *[2], const int16_t *[2],
            const int16_t *al[2], uint8_t *dst, int w, int yw, int, int)
{
    // As in ya8_2, one missing alpha line makes the line opaque.
    const bool alpha = al && al[0] && al[1];
    for (int i = 0; i < w; i++) {
        put<BE>(dst + 4 * i, clip16(blend19(ll, i, yw)));
        put<BE>(dst + 4 * i + 2, alpha ? clip16(blend19(al, i, yw)) : 65535);
    }
}

template <bool BE>
void ya16_1(PXScaler *, const int16_t *ll, const int16_t *[2], const int16_t *[2],
            const int16_t *al, uint8_t *dst, int w, int, int)
{
    for (int i = 0; i < w; i++) {
        // Dropping three bits takes 19 to 16 without rounding: 524287 becomes 65535.
        put<BE>(dst + 4 * i, clip16(deep(ll)[i] >> 3));
        put<BE>(dst + 4 * i + 2, al ? clip16(deep(al)[i] >> 3) : 65535);
    }
}

// Each set holds the one-line, two-line and filtered writer in that order; the three signatures
// differ, so a mix-up does not compile.
constexpr PXPackedWriterSet kYa8{ya8_1, ya8_2, ya8_x};
constexpr PXPackedWriterSet kYa16le{ya16_1<false>, ya16_2<false>, ya16_x<false>};
constexpr PXPackedWriterSet kYa16be{ya16_1<true>, ya16_2<true>, ya16_x<true>};

}  // namespace

// The sets are constants with static lifetime, so callers may keep the pointer. Any other format
// gives null, which callers must check for.
const PXPackedWriterSet *pxs_gray_alpha_writers(int dst_format)
{
    switch (dst_format) {
    case NX_PIX_FMT_YA8: return &kYa8;
    case NX_PIX_FMT_YA16LE: return &kYa16le;
    case NX_PIX_FMT_YA16BE: return &kYa16be;
    default: return nullptr;
    }
}
