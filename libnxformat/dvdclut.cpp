// DVD subtitle colour lookup tables.
#include "libnxformat/dvdclut.h"
#include "libnxformat/url_utils.h"
#include "libnxutil/bprint.h"
#include "libnxutil/error.h"

namespace {

int clip_uint8(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

} // namespace

// Works in place on entries packed as Y, Cr, Cb from bit 16 down, so a second call would treat RGB
// as YCrCb. clut_size counts bytes, not entries.
int kr_dvdclut_yuv_to_rgb(uint32_t *clut, size_t clut_size)
{
    if (clut_size != KR_DVDCLUT_CLUT_SIZE)
        return NXERROR(EINVAL);
    for (int i = 0; i < KR_DVDCLUT_CLUT_LEN; i++) {
        const int y = static_cast<int>((clut[i] >> 16) & 0xFF);
        const int cr = static_cast<int>((clut[i] >> 8) & 0xFF) - 128;
        const int cb = static_cast<int>(clut[i] & 0xFF) - 128;
        // Coefficients are scaled by 1024, so 1192 is about 1.164. Y = 235 with neutral chroma
        // gives (261048 - 512) >> 10 = 254; Y = 16 gives -1, which the clip raises to 0.
        const int yv = (y - 16) * 1192;
        const int r = clip_uint8((yv + 1634 * cr + 512 - 1024) >> 10);
        const int g = clip_uint8((yv - 401 * cb - 832 * cr + 512 - 1024) >> 10);
        const int b = clip_uint8((yv + 2066 * cb + 512 - 1024) >> 10);
        clut[i] = static_cast<uint32_t>(r << 16 | g << 8 | b);
    }
    return 0;
}

int kr_dvdclut_palette_to_text(const uint32_t *clut, size_t clut_size, NXCodecParameters *par)
{
    NXBPrint bp;
    if (clut_size != KR_DVDCLUT_CLUT_SIZE)
        return NXERROR(EINVAL);
    // With six-digit entries the text takes 9 + 16*6 + 15*2 + 1 = 136 characters, and the
    // terminator makes 137.
    nx_bprint_init(&bp, 0, 137);
    nx_bprintf(&bp, "palette: ");
    for (int i = 0; i < KR_DVDCLUT_CLUT_LEN; i++)
        nx_bprintf(&bp, "%06x%s", clut[i], i != KR_DVDCLUT_CLUT_LEN - 1 ? ", " : "");
    nx_bprintf(&bp, "\n");
    return kr_bprint_to_codecpar_extradata(par, &bp);
}
