// Scaler format records: deriving a PXFormat from a frame, comparing
// frames, the support tests, filling in unspecified colour properties and
// the range matrix of a format.
#include "libpxscale/format.h"

#include <array>

#include "libnxutil/buffer.h"
#include "libnxutil/csp.h"
#include "libnxutil/frame.h"
#include "libnxutil/hdr_dynamic_metadata.h"
#include "libnxutil/hwcontext.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/video_side_data.h"
#include "libpxscale/pxscale.h"

namespace {

// Separate bits for input, output and endianness conversion, each tested by one of the public
// support functions.
constexpr uint8_t kI = 1, kO = 2, kE = 4;
constexpr uint8_t kIO = kI | kO, kIOE = kI | kO | kE;

// The position in the table is what selects a row. The format member serves only the compile-time
// order check below.
struct SupportRow {
    NXPixelFormat format;
    uint8_t flags;
};

// Every id below NX_PIX_FMT_OHCODEC, in id order.
constexpr SupportRow kSupportRows[] = {
    {NX_PIX_FMT_YUV420P, kIO},
    {NX_PIX_FMT_YUYV422, kIO},
    {NX_PIX_FMT_RGB24, kIO},
    {NX_PIX_FMT_BGR24, kIO},
    {NX_PIX_FMT_YUV422P, kIO},
    {NX_PIX_FMT_YUV444P, kIO},
    {NX_PIX_FMT_YUV410P, kIO},
    {NX_PIX_FMT_YUV411P, kIO},
    {NX_PIX_FMT_GRAY, kIO},
    {NX_PIX_FMT_MONOW, kIO},
    {NX_PIX_FMT_MONOB, kIO},
    {NX_PIX_FMT_PAL8, kI},
    {NX_PIX_FMT_YUVJ420P, kIO},
    {NX_PIX_FMT_YUVJ422P, kIO},
    {NX_PIX_FMT_YUVJ444P, kIO},
    {NX_PIX_FMT_UYVY422, kIO},
    {NX_PIX_FMT_UYYVYY411, kI},
    {NX_PIX_FMT_BGR8, kIO},
    {NX_PIX_FMT_BGR4, kO},
    {NX_PIX_FMT_BGR4_BYTE, kIO},
    {NX_PIX_FMT_RGB8, kIO},
    {NX_PIX_FMT_RGB4, kO},
    {NX_PIX_FMT_RGB4_BYTE, kIO},
    {NX_PIX_FMT_NV12, kIO},
    {NX_PIX_FMT_NV21, kIO},
    {NX_PIX_FMT_ARGB, kIO},
    {NX_PIX_FMT_RGBA, kIO},
    {NX_PIX_FMT_ABGR, kIO},
    {NX_PIX_FMT_BGRA, kIO},
    {NX_PIX_FMT_GRAY16BE, kIO},
    {NX_PIX_FMT_GRAY16LE, kIO},
    {NX_PIX_FMT_YUV440P, kIO},
    {NX_PIX_FMT_YUVJ440P, kIO},
    {NX_PIX_FMT_YUVA420P, kIO},
    {NX_PIX_FMT_RGB48BE, kIO},
    {NX_PIX_FMT_RGB48LE, kIO},
    {NX_PIX_FMT_RGB565BE, kIO},
    {NX_PIX_FMT_RGB565LE, kIO},
    {NX_PIX_FMT_RGB555BE, kIO},
    {NX_PIX_FMT_RGB555LE, kIO},
    {NX_PIX_FMT_BGR565BE, kIO},
    {NX_PIX_FMT_BGR565LE, kIO},
    {NX_PIX_FMT_BGR555BE, kIO},
    {NX_PIX_FMT_BGR555LE, kIO},
    {NX_PIX_FMT_VAAPI, 0},
    {NX_PIX_FMT_YUV420P16LE, kIO},
    {NX_PIX_FMT_YUV420P16BE, kIO},
    {NX_PIX_FMT_YUV422P16LE, kIO},
    {NX_PIX_FMT_YUV422P16BE, kIO},
    {NX_PIX_FMT_YUV444P16LE, kIO},
    {NX_PIX_FMT_YUV444P16BE, kIO},
    {NX_PIX_FMT_DXVA2_VLD, 0},
    {NX_PIX_FMT_RGB444LE, kIO},
    {NX_PIX_FMT_RGB444BE, kIO},
    {NX_PIX_FMT_BGR444LE, kIO},
    {NX_PIX_FMT_BGR444BE, kIO},
    {NX_PIX_FMT_YA8, kIO},
    {NX_PIX_FMT_BGR48BE, kIO},
    {NX_PIX_FMT_BGR48LE, kIO},
    {NX_PIX_FMT_YUV420P9BE, kIO},
    {NX_PIX_FMT_YUV420P9LE, kIO},
    {NX_PIX_FMT_YUV420P10BE, kIO},
    {NX_PIX_FMT_YUV420P10LE, kIO},
    {NX_PIX_FMT_YUV422P10BE, kIO},
    {NX_PIX_FMT_YUV422P10LE, kIO},
    {NX_PIX_FMT_YUV444P9BE, kIO},
    {NX_PIX_FMT_YUV444P9LE, kIO},
    {NX_PIX_FMT_YUV444P10BE, kIO},
    {NX_PIX_FMT_YUV444P10LE, kIO},
    {NX_PIX_FMT_YUV422P9BE, kIO},
    {NX_PIX_FMT_YUV422P9LE, kIO},
    {NX_PIX_FMT_GBRP, kIO},
    {NX_PIX_FMT_GBRP9BE, kIO},
    {NX_PIX_FMT_GBRP9LE, kIO},
    {NX_PIX_FMT_GBRP10BE, kIO},
    {NX_PIX_FMT_GBRP10LE, kIO},
    {NX_PIX_FMT_GBRP16BE, kIO},
    {NX_PIX_FMT_GBRP16LE, kIO},
    {NX_PIX_FMT_YUVA422P, kIO},
    {NX_PIX_FMT_YUVA444P, kIO},
    {NX_PIX_FMT_YUVA420P9BE, kIO},
    {NX_PIX_FMT_YUVA420P9LE, kIO},
    {NX_PIX_FMT_YUVA422P9BE, kIO},
    {NX_PIX_FMT_YUVA422P9LE, kIO},
    {NX_PIX_FMT_YUVA444P9BE, kIO},
    {NX_PIX_FMT_YUVA444P9LE, kIO},
    {NX_PIX_FMT_YUVA420P10BE, kIO},
    {NX_PIX_FMT_YUVA420P10LE, kIO},
    {NX_PIX_FMT_YUVA422P10BE, kIO},
    {NX_PIX_FMT_YUVA422P10LE, kIO},
    {NX_PIX_FMT_YUVA444P10BE, kIO},
    {NX_PIX_FMT_YUVA444P10LE, kIO},
    {NX_PIX_FMT_YUVA420P16BE, kIO},
    {NX_PIX_FMT_YUVA420P16LE, kIO},
    {NX_PIX_FMT_YUVA422P16BE, kIO},
    {NX_PIX_FMT_YUVA422P16LE, kIO},
    {NX_PIX_FMT_YUVA444P16BE, kIO},
    {NX_PIX_FMT_YUVA444P16LE, kIO},
    {NX_PIX_FMT_VDPAU, 0},
    {NX_PIX_FMT_XYZ12LE, kIOE},
    {NX_PIX_FMT_XYZ12BE, kIOE},
    {NX_PIX_FMT_NV16, kIO},
    {NX_PIX_FMT_NV20LE, kIO},
    {NX_PIX_FMT_NV20BE, kIO},
    {NX_PIX_FMT_RGBA64BE, kIOE},
    {NX_PIX_FMT_RGBA64LE, kIOE},
    {NX_PIX_FMT_BGRA64BE, kIOE},
    {NX_PIX_FMT_BGRA64LE, kIOE},
    {NX_PIX_FMT_YVYU422, kIO},
    {NX_PIX_FMT_YA16BE, kIO},
    {NX_PIX_FMT_YA16LE, kIO},
    {NX_PIX_FMT_GBRAP, kIO},
    {NX_PIX_FMT_GBRAP16BE, kIO},
    {NX_PIX_FMT_GBRAP16LE, kIO},
    {NX_PIX_FMT_QSV, 0},
    {NX_PIX_FMT_MMAL, 0},
    {NX_PIX_FMT_D3D11VA_VLD, 0},
    {NX_PIX_FMT_CUDA, 0},
    {NX_PIX_FMT_0RGB, kIO},
    {NX_PIX_FMT_RGB0, kIO},
    {NX_PIX_FMT_0BGR, kIO},
    {NX_PIX_FMT_BGR0, kIO},
    {NX_PIX_FMT_YUV420P12BE, kIO},
    {NX_PIX_FMT_YUV420P12LE, kIO},
    {NX_PIX_FMT_YUV420P14BE, kIO},
    {NX_PIX_FMT_YUV420P14LE, kIO},
    {NX_PIX_FMT_YUV422P12BE, kIO},
    {NX_PIX_FMT_YUV422P12LE, kIO},
    {NX_PIX_FMT_YUV422P14BE, kIO},
    {NX_PIX_FMT_YUV422P14LE, kIO},
    {NX_PIX_FMT_YUV444P12BE, kIO},
    {NX_PIX_FMT_YUV444P12LE, kIO},
    {NX_PIX_FMT_YUV444P14BE, kIO},
    {NX_PIX_FMT_YUV444P14LE, kIO},
    {NX_PIX_FMT_GBRP12BE, kIO},
    {NX_PIX_FMT_GBRP12LE, kIO},
    {NX_PIX_FMT_GBRP14BE, kIO},
    {NX_PIX_FMT_GBRP14LE, kIO},
    {NX_PIX_FMT_YUVJ411P, kIO},
    {NX_PIX_FMT_BAYER_BGGR8, kI},
    {NX_PIX_FMT_BAYER_RGGB8, kI},
    {NX_PIX_FMT_BAYER_GBRG8, kI},
    {NX_PIX_FMT_BAYER_GRBG8, kI},
    {NX_PIX_FMT_BAYER_BGGR16LE, kI},
    {NX_PIX_FMT_BAYER_BGGR16BE, kI},
    {NX_PIX_FMT_BAYER_RGGB16LE, kI},
    {NX_PIX_FMT_BAYER_RGGB16BE, kI},
    {NX_PIX_FMT_BAYER_GBRG16LE, kI},
    {NX_PIX_FMT_BAYER_GBRG16BE, kI},
    {NX_PIX_FMT_BAYER_GRBG16LE, kI},
    {NX_PIX_FMT_BAYER_GRBG16BE, kI},
    {NX_PIX_FMT_YUV440P10LE, kIO},
    {NX_PIX_FMT_YUV440P10BE, kIO},
    {NX_PIX_FMT_YUV440P12LE, kIO},
    {NX_PIX_FMT_YUV440P12BE, kIO},
    {NX_PIX_FMT_AYUV64LE, kIO},
    {NX_PIX_FMT_AYUV64BE, kIO},
    {NX_PIX_FMT_VIDEOTOOLBOX_VLD, 0},
    {NX_PIX_FMT_P010LE, kIO},
    {NX_PIX_FMT_P010BE, kIO},
    {NX_PIX_FMT_GBRAP12BE, kIO},
    {NX_PIX_FMT_GBRAP12LE, kIO},
    {NX_PIX_FMT_GBRAP10BE, kIO},
    {NX_PIX_FMT_GBRAP10LE, kIO},
    {NX_PIX_FMT_MEDIACODEC, 0},
    {NX_PIX_FMT_GRAY12BE, kIO},
    {NX_PIX_FMT_GRAY12LE, kIO},
    {NX_PIX_FMT_GRAY10BE, kIO},
    {NX_PIX_FMT_GRAY10LE, kIO},
    {NX_PIX_FMT_P016LE, kIO},
    {NX_PIX_FMT_P016BE, kIO},
    {NX_PIX_FMT_D3D11, 0},
    {NX_PIX_FMT_GRAY9BE, kIO},
    {NX_PIX_FMT_GRAY9LE, kIO},
    {NX_PIX_FMT_GBRPF32BE, kIO},
    {NX_PIX_FMT_GBRPF32LE, kIO},
    {NX_PIX_FMT_GBRAPF32BE, kIO},
    {NX_PIX_FMT_GBRAPF32LE, kIO},
    {NX_PIX_FMT_DRM_PRIME, 0},
    {NX_PIX_FMT_OPENCL, 0},
    {NX_PIX_FMT_GRAY14BE, kIO},
    {NX_PIX_FMT_GRAY14LE, kIO},
    {NX_PIX_FMT_GRAYF32BE, kIO},
    {NX_PIX_FMT_GRAYF32LE, kIO},
    {NX_PIX_FMT_YUVA422P12BE, kIO},
    {NX_PIX_FMT_YUVA422P12LE, kIO},
    {NX_PIX_FMT_YUVA444P12BE, kIO},
    {NX_PIX_FMT_YUVA444P12LE, kIO},
    {NX_PIX_FMT_NV24, kIO},
    {NX_PIX_FMT_NV42, kIO},
    {NX_PIX_FMT_VULKAN, 0},
    {NX_PIX_FMT_Y210BE, 0},
    {NX_PIX_FMT_Y210LE, kIO},
    {NX_PIX_FMT_X2RGB10LE, kIO},
    {NX_PIX_FMT_X2RGB10BE, 0},
    {NX_PIX_FMT_X2BGR10LE, kIO},
    {NX_PIX_FMT_X2BGR10BE, 0},
    {NX_PIX_FMT_P210BE, kIO},
    {NX_PIX_FMT_P210LE, kIO},
    {NX_PIX_FMT_P410BE, kIO},
    {NX_PIX_FMT_P410LE, kIO},
    {NX_PIX_FMT_P216BE, kIO},
    {NX_PIX_FMT_P216LE, kIO},
    {NX_PIX_FMT_P416BE, kIO},
    {NX_PIX_FMT_P416LE, kIO},
    {NX_PIX_FMT_VUYA, kIO},
    {NX_PIX_FMT_RGBAF16BE, kI},
    {NX_PIX_FMT_RGBAF16LE, kI},
    {NX_PIX_FMT_VUYX, kIO},
    {NX_PIX_FMT_P012LE, kIO},
    {NX_PIX_FMT_P012BE, kIO},
    {NX_PIX_FMT_Y212BE, 0},
    {NX_PIX_FMT_Y212LE, kIO},
    {NX_PIX_FMT_XV30BE, 0},
    {NX_PIX_FMT_XV30LE, kIO},
    {NX_PIX_FMT_XV36BE, kIO},
    {NX_PIX_FMT_XV36LE, kIO},
    {NX_PIX_FMT_RGBF32BE, kI},
    {NX_PIX_FMT_RGBF32LE, kI},
    {NX_PIX_FMT_RGBAF32BE, 0},
    {NX_PIX_FMT_RGBAF32LE, 0},
    {NX_PIX_FMT_P212BE, kIO},
    {NX_PIX_FMT_P212LE, kIO},
    {NX_PIX_FMT_P412BE, kIO},
    {NX_PIX_FMT_P412LE, kIO},
    {NX_PIX_FMT_GBRAP14BE, kIO},
    {NX_PIX_FMT_GBRAP14LE, kIO},
    {NX_PIX_FMT_D3D12, 0},
    {NX_PIX_FMT_AYUV, kIO},
    {NX_PIX_FMT_UYVA, kIO},
    {NX_PIX_FMT_VYU444, kIO},
    {NX_PIX_FMT_V30XBE, 0},
    {NX_PIX_FMT_V30XLE, kIO},
    {NX_PIX_FMT_RGBF16BE, kI},
    {NX_PIX_FMT_RGBF16LE, kI},
    {NX_PIX_FMT_RGBA128BE, 0},
    {NX_PIX_FMT_RGBA128LE, 0},
    {NX_PIX_FMT_RGB96BE, 0},
    {NX_PIX_FMT_RGB96LE, 0},
    {NX_PIX_FMT_Y216BE, 0},
    {NX_PIX_FMT_Y216LE, kIO},
    {NX_PIX_FMT_XV48BE, kIO},
    {NX_PIX_FMT_XV48LE, kIO},
    {NX_PIX_FMT_GBRPF16BE, kI},
    {NX_PIX_FMT_GBRPF16LE, kI},
    {NX_PIX_FMT_GBRAPF16BE, kI},
    {NX_PIX_FMT_GBRAPF16LE, kI},
    {NX_PIX_FMT_GRAYF16BE, kI},
    {NX_PIX_FMT_GRAYF16LE, kI},
    {NX_PIX_FMT_AMF, 0},
    {NX_PIX_FMT_GRAY32BE, 0},
    {NX_PIX_FMT_GRAY32LE, 0},
    {NX_PIX_FMT_YAF32BE, kI},
    {NX_PIX_FMT_YAF32LE, kI},
    {NX_PIX_FMT_YAF16BE, kI},
    {NX_PIX_FMT_YAF16LE, kI},
    {NX_PIX_FMT_GBRAP32BE, 0},
    {NX_PIX_FMT_GBRAP32LE, 0},
    {NX_PIX_FMT_YUV444P10MSBBE, kIO},
    {NX_PIX_FMT_YUV444P10MSBLE, kIO},
    {NX_PIX_FMT_YUV444P12MSBBE, kIO},
    {NX_PIX_FMT_YUV444P12MSBLE, kIO},
    {NX_PIX_FMT_GBRP10MSBBE, kIO},
    {NX_PIX_FMT_GBRP10MSBLE, kIO},
    {NX_PIX_FMT_GBRP12MSBBE, kIO},
    {NX_PIX_FMT_GBRP12MSBLE, kIO},
};

constexpr int kSupportCount = int(sizeof(kSupportRows) / sizeof(kSupportRows[0]));
// Adding a format id without a row here stops the build, so the bounds test in support_bits always
// matches the enum.
static_assert(kSupportCount == NX_PIX_FMT_OHCODEC, "one support row per format id");

// support_bits indexes by id and never looks at the format member. A row out of place would
// silently give one format the flags of another, so the order is proved at compile time.
constexpr bool rows_in_id_order()
{
    for (int i = 0; i < kSupportCount; i++)
        if (kSupportRows[i].format != i)
            return false;
    return true;
}
static_assert(rows_in_id_order(), "support rows must follow the format ids");

// Negative ids and ids from NX_PIX_FMT_OHCODEC upwards get no flags, so each support test answers
// 0 for them instead of reading outside the table.
int support_bits(int format)
{
    if (format < 0 || format >= kSupportCount)
        return 0;
    return kSupportRows[format].flags;
}

// Formats whose id itself implies full range. pxs_format_from_frame uses this to override the
// range the frame carries.
bool is_yuvj(int f)
{
    return f == NX_PIX_FMT_YUVJ420P || f == NX_PIX_FMT_YUVJ422P || f == NX_PIX_FMT_YUVJ444P ||
           f == NX_PIX_FMT_YUVJ440P || f == NX_PIX_FMT_YUVJ411P;
}

// Primaries that the colour fill-in copies from the other side.
bool is_classic_primaries(int prim)
{
    return prim == NXCOL_PRI_BT709 || prim == NXCOL_PRI_BT470M || prim == NXCOL_PRI_BT470BG ||
           prim == NXCOL_PRI_SMPTE170M || prim == NXCOL_PRI_SMPTE240M;
}

// A null description writes 0/0 into each coordinate. q_equal treats two 0/0 values as equal, so
// two records with unknown primaries can still match.
void set_primaries_xy(PXColorProps *c, const NXColorPrimariesDesc *d)
{
    const NXCIExy xy[3] = {d ? d->prim.r : NXCIExy{{0, 0}, {0, 0}},
                           d ? d->prim.g : NXCIExy{{0, 0}, {0, 0}},
                           d ? d->prim.b : NXCIExy{{0, 0}, {0, 0}}};
    for (int i = 0; i < 3; i++) {
        c->primaries_xy[i][0] = xy[i].x;
        c->primaries_xy[i][1] = xy[i].y;
    }
}

// a > b for rationals with positive denominators (64-bit products).
bool q_greater(NXRational a, NXRational b)
{
    return int64_t(a.num) * b.den > int64_t(b.num) * a.den;
}

// Derives scene peak and average from the first window only. On each early return both values stay
// as they were. fmt->matrix must already be final, since it picks the luma weights.
void apply_hdr_plus(PXFormat *fmt, const NXDynamicHDRPlus *h)
{
    if (h->num_windows < 1 || h->application_version > 1)
        return;
    const NXHDRPlusColorTransformParams &w = h->params[0];
    // m ends up as the largest of the three per-channel maxima. It decides which branch runs and
    // is the divisor for the average.
    NXRational m = w.maxscl[0];
    for (int i = 1; i < 3; i++)
        if (q_greater(w.maxscl[i], m))
            m = w.maxscl[i];

    NXRational peak, average;
    // A positive m also guards the division by m below.
    if (m.num > 0) {
        const NXLumaCoefficients *lc = nx_csp_luma_coeffs_from_csp(fmt->matrix);
        if (!lc)
            return;
        // The peak is the luma of the three channel maxima, weighted by the coefficients of the
        // format's matrix.
        NXRational y = nx_mul_q(lc->cr, w.maxscl[0]);
        y = nx_add_q(y, nx_mul_q(lc->cg, w.maxscl[1]));
        y = nx_add_q(y, nx_mul_q(lc->cb, w.maxscl[2]));
        peak = y;
        // The average is given for max(R, G, B), so it is scaled by the same ratio as the peak.
        // With y = 0.5, m = 0.8 and an average of 0.16, the result is 0.16 * 0.625 = 0.1.
        average = nx_mul_q(w.average_maxrgb, nx_div_q(y, m));
    } else {
        // Without usable channel maxima the peak comes from the brightness distribution; if that
        // is empty too, nothing is stored.
        if (!w.num_distribution_maxrgb_percentiles)
            return;
        peak = m;
        // At most 15 entries are read, whatever count the metadata claims.
        const int n = w.num_distribution_maxrgb_percentiles < 15 ? w.num_distribution_maxrgb_percentiles : 15;
        for (int i = 0; i < n; i++)
            if (q_greater(w.distribution_maxrgb[i].percentile, peak))
                peak = w.distribution_maxrgb[i].percentile;
        average = w.average_maxrgb;
    }
    // Brings the fractions to the scale of max_luminance, where SMPTE2084 peaks at 10000: a peak
    // of 0.1 becomes 1000.
    const NXRational scale = {10000, 1};
    fmt->colour.scene_peak = nx_mul_q(scale, peak);
    fmt->colour.scene_average = nx_mul_q(scale, average);
}

// Compares by value, so 1/2 equals 2/4 because 1 * 4 == 2 * 2. Zero denominators need the extra
// steps: 0/0 equals only 0/0, and two infinities are equal when their signs agree.
bool q_equal(NXRational a, NXRational b)
{
    if (!a.num && !a.den && !b.num && !b.den)
        return true;
    if (int64_t(a.num) * b.den != int64_t(b.num) * a.den)
        return false;
    // With a zero denominator the products can match by accident. 0/0 against 1/2 gives 0 == 0
    // above, and the last line then rejects it because one numerator is 0.
    if (a.den && b.den)
        return true;
    return a.num && b.num && ((a.num > 0) == (b.num > 0)) && !a.den && !b.den;
}

// hw_format and the scene peak and average take no part, so frames that differ only in those count
// as the same format. The descriptor follows from the format id and needs no test of its own.
bool records_equal(const PXFormat &a, const PXFormat &b)
{
    if (a.width != b.width || a.height != b.height || a.interlaced != b.interlaced ||
        a.format != b.format || a.range != b.range || a.matrix != b.matrix ||
        a.chroma_location != b.chroma_location || a.colour.prim != b.colour.prim ||
        a.colour.trc != b.colour.trc)
        return false;
    // Rationals go through q_equal because the same luminance or coordinate may be stored with
    // different denominators.
    if (!q_equal(a.colour.min_luminance, b.colour.min_luminance) ||
        !q_equal(a.colour.max_luminance, b.colour.max_luminance))
        return false;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 2; j++)
            if (!q_equal(a.colour.primaries_xy[i][j], b.colour.primaries_xy[i][j]))
                return false;
    return true;
}

// The curve and its luminance range are always set together, as the range belongs to the curve. An
// untagged side is not assumed to be HDR just because the other side is: opposite SMPTE2084 or
// ARIB_STD_B67 it becomes BT709 with 0 to 203.
void infer_trc(PXColorProps *unspec, const PXColorProps *other)
{
    if (other->trc == NXCOL_TRC_SMPTE2084 || other->trc == NXCOL_TRC_ARIB_STD_B67) {
        unspec->trc = NXCOL_TRC_BT709;
        unspec->min_luminance = {0, 1};
        unspec->max_luminance = {203, 1};
    } else {
        unspec->trc = other->trc;
        unspec->min_luminance = other->min_luminance;
        unspec->max_luminance = other->max_luminance;
    }
}

// Only the primaries in is_classic_primaries are copied, along with their coordinates. Anything
// else, including an other side that is itself unspecified, leads to BT709, so the result is
// always a specified value.
void infer_prim(PXColorProps *unspec, const PXColorProps *other)
{
    if (is_classic_primaries(other->prim)) {
        unspec->prim = other->prim;
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 2; j++)
                unspec->primaries_xy[i][j] = other->primaries_xy[i][j];
    } else {
        unspec->prim = NXCOL_PRI_BT709;
        // The coordinates are reloaded from the table so that they agree with the new id.
        set_primaries_xy(unspec, nx_csp_primaries_desc_from_id(NXCOL_PRI_BT709));
    }
}

}  // namespace

int pxs_is_supported_input(NXPixelFormat pix_fmt)
{
    return (support_bits(pix_fmt) & kI) ? 1 : 0;
}

int pxs_is_supported_output(NXPixelFormat pix_fmt)
{
    return (support_bits(pix_fmt) & kO) ? 1 : 0;
}

int pxs_is_supported_endianness_conversion(NXPixelFormat pix_fmt)
{
    return (support_bits(pix_fmt) & kE) ? 1 : 0;
}

int pxs_test_format(NXPixelFormat format, int output)
{
    return output ? pxs_is_supported_output(format) : pxs_is_supported_input(format);
}

// pxs_format_from_frame sets hw_format from the frame's own format when there is a hardware
// context, so such frames are refused.
int pxs_test_hw_format(NXPixelFormat hw_format)
{
    return hw_format == NX_PIX_FMT_NONE;
}

// The unnamed second parameter is there for a uniform signature; the answer is the same for input
// and output.
int pxs_test_colour_matrix(int matrix, int)
{
    switch (matrix) {
    case 0: case 1: case 2: case 4: case 5: case 6: case 7: case 9:
        return 1;
    default:
        return 0;
    }
}

int pxs_test_primaries(int prim, int)
{
    // 13 to 21 are reserved: no chromaticities to map colours with.
    if (prim == 256)
        return 1;
    // 256 was accepted above, so of the remaining ids 1 to 12 without 3, and 22, pass; 0 and
    // negative ids do not.
    return (prim >= 1 && prim <= 12 && prim != 3) || prim == 22;
}

int pxs_test_transfer(int trc, int output)
{
    // An unspecified curve is allowed because pxs_color_props_infer can fill it in from the other
    // side.
    if (trc == NXCOL_TRC_UNSPECIFIED)
        return 1;
    // Input needs the curve to linear light and output needs its inverse, so support depends on
    // the direction.
    return output ? nx_csp_eotf_inv_from_id(trc) != nullptr : nx_csp_eotf_from_id(trc) != nullptr;
}

// Each part must pass. Sizes are those of the record, which for interlaced content means one field
// and not the whole frame.
int pxs_test_format_record(const PXFormat *fmt, int output)
{
    return fmt->width > 0 && fmt->height > 0 && pxs_test_format(fmt->format, output) &&
           pxs_test_colour_matrix(fmt->matrix, output) &&
           pxs_test_primaries(fmt->colour.prim, output) &&
           pxs_test_transfer(fmt->colour.trc, output) && pxs_test_hw_format(fmt->hw_format) &&
           fmt->range >= 0 && fmt->range <= 2 && fmt->chroma_location >= 0 &&
           fmt->chroma_location <= 6;
}

int pxs_test_frame(const NXFrame *frame, int output)
{
    const PXFormat f0 = pxs_format_from_frame(frame, 0);
    if (!pxs_test_format_record(&f0, output))
        return 0;
    if (f0.interlaced) {
        // The second field can fail where the first passes: an interlaced frame of height 1 gives
        // field heights 1 and 0.
        const PXFormat f1 = pxs_format_from_frame(frame, 1);
        if (!pxs_test_format_record(&f1, output))
            return 0;
    }
    return 1;
}

// Works in layers whose order matters: first the frame's own tags, then corrections forced by the
// pixel format, then luminance and primaries defaults for the corrected tags, and last the side
// data that refines them. field is 0 for the first field and nonzero for the second, and matters
// only for interlaced frames.
PXFormat pxs_format_from_frame(const NXFrame *frame, int field)
{
    PXFormat fmt{};
    if (frame->hw_frames_ctx) {
        // For hardware frames the pixel layout is the context's sw_format, while frame->format
        // names the surface type.
        const auto *hw = reinterpret_cast<const NXHWFramesContext *>(frame->hw_frames_ctx->data);
        fmt.format = NXPixelFormat(hw->sw_format);
        fmt.hw_format = NXPixelFormat(frame->format);
    } else {
        fmt.format = NXPixelFormat(frame->format);
        fmt.hw_format = NX_PIX_FMT_NONE;
    }
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(fmt.format);
    // The descriptor is dereferenced throughout the steps below, so a format without one cannot go
    // on.
    nx_assert0(desc);
    fmt.descriptor = desc;

    fmt.width = frame->width;
    fmt.height = frame->height;
    fmt.range = frame->color_range;
    fmt.matrix = frame->colorspace;
    fmt.chroma_location = frame->chroma_location;
    fmt.colour.prim = frame->color_primaries;
    fmt.colour.trc = frame->color_trc;

    // The pixel format outranks the frame's tags here. RGB, palette and Bayer data have no YUV
    // matrix, so whatever the frame says is replaced by RGB at full range.
    if (desc->flags & (NX_PIX_FMT_FLAG_PAL | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_BAYER)) {
        fmt.matrix = NXCOL_SPC_RGB;
        fmt.range = NXCOL_RANGE_JPEG;
    } else if (desc->flags & NX_PIX_FMT_FLAG_XYZ) {
        fmt.colour.prim = NXCOL_PRI_BT709;
        fmt.colour.trc = NXCOL_TRC_SMPTE428;
        fmt.matrix = NXCOL_SPC_UNSPECIFIED;
    } else if (desc->nb_components <= 2) {
        // One or two components mean grey, with or without alpha. There is no chroma for a matrix
        // or primaries to act on, so both are dropped. Integer grey counts as full range; float
        // grey has no code range to name.
        fmt.colour.prim = NXCOL_PRI_UNSPECIFIED;
        fmt.matrix = NXCOL_SPC_UNSPECIFIED;
        fmt.range = (desc->flags & NX_PIX_FMT_FLAG_FLOAT) ? NXCOL_RANGE_UNSPECIFIED
                                                          : NXCOL_RANGE_JPEG;
    }
    // Comes after the family corrections and wins over the range tagged on the frame.
    if (is_yuvj(fmt.format))
        fmt.range = NXCOL_RANGE_JPEG;
    // Without subsampling the chroma samples sit on the luma samples. Clearing the location keeps
    // a meaningless tag from making two equal formats compare as different.
    if (!desc->log2_chroma_w && !desc->log2_chroma_h)
        fmt.chroma_location = NXCHROMA_LOC_UNSPECIFIED;

    fmt.interlaced = (frame->flags & NX_FRAME_FLAG_INTERLACED) ? 1 : 0;
    // The first field gets the extra line of an odd height: 5 lines split into 3 and 2.
    if (fmt.interlaced)
        fmt.height = field ? frame->height / 2 : (frame->height + 1) / 2;

    // Default range by curve. It stays in force when the frame has no mastering metadata or its
    // luminance is refused below.
    fmt.colour.min_luminance = {0, 1};
    if (fmt.colour.trc == NXCOL_TRC_SMPTE2084)
        fmt.colour.max_luminance = {10000, 1};
    else if (fmt.colour.trc == NXCOL_TRC_ARIB_STD_B67)
        fmt.colour.max_luminance = {1000, 1};
    else
        fmt.colour.max_luminance = {203, 1};
    // Must follow the corrections above, because they may have changed prim.
    set_primaries_xy(&fmt.colour, nx_csp_primaries_desc_from_id(fmt.colour.prim));

    if (const NXFrameSideData *sd =
            nx_frame_get_side_data(frame, NX_FRAME_DATA_MASTERING_DISPLAY_METADATA)) {
        const auto *mdm = reinterpret_cast<const NXMasteringDisplayMetadata *>(sd->data);
        // Only a range a display can have: the tone curves divide by its
        // width and clamp within it.
        const NXRational lo = mdm->min_luminance, hi = mdm->max_luminance;
        // Cross-multiplied in 64 bits, which needs the positive denominators tested first. A range
        // of 1/10000 to 1000/1 passes as 1 * 1 < 1000 * 10000; equal ends or an unset 0/0 do not.
        if (mdm->has_luminance && lo.den > 0 && hi.den > 0 && lo.num >= 0 &&
            int64_t(lo.num) * hi.den < int64_t(hi.num) * lo.den) {
            fmt.colour.min_luminance = mdm->min_luminance;
            fmt.colour.max_luminance = mdm->max_luminance;
        }
        // Replaces only the coordinates. The prim id keeps its value, so the two may describe
        // different primaries from here on.
        if (mdm->has_primaries)
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 2; j++)
                    fmt.colour.primaries_xy[i][j] = mdm->display_primaries[i][j];
    }
    // Has to come after the mastering block: for SMPTE2084 the black level is always 0, whatever
    // the metadata gave, while the metadata's maximum is kept.
    if (fmt.colour.trc == NXCOL_TRC_SMPTE2084)
        fmt.colour.min_luminance = {0, 1};

    // Runs last because apply_hdr_plus reads the matrix that the steps above may have replaced.
    if (const NXFrameSideData *sd = nx_frame_get_side_data(frame, NX_FRAME_DATA_DYNAMIC_HDR_PLUS))
        apply_hdr_plus(&fmt, reinterpret_cast<const NXDynamicHDRPlus *>(sd->data));
    return fmt;
}

int pxs_frames_same_format(const NXFrame *a, const NXFrame *b)
{
    const PXFormat a0 = pxs_format_from_frame(a, 0), b0 = pxs_format_from_frame(b, 0);
    if (!records_equal(a0, b0))
        return 0;
    // Testing a0 is enough, since records_equal has already required the same interlaced flag on
    // both frames.
    if (a0.interlaced) {
        const PXFormat a1 = pxs_format_from_frame(a, 1), b1 = pxs_format_from_frame(b, 1);
        if (!records_equal(a1, b1))
            return 0;
    }
    return 1;
}

// Fills unspecified primaries and curves in place, each side from the other, and returns 1 if
// anything was unspecified on entry. Afterwards neither side has an unspecified primaries id or
// curve.
int pxs_color_props_infer(PXColorProps *src, PXColorProps *dst)
{
    // Has to be recorded before the filling in, which erases the evidence.
    const bool incomplete = src->prim == NXCOL_PRI_UNSPECIFIED ||
                            dst->prim == NXCOL_PRI_UNSPECIFIED ||
                            src->trc == NXCOL_TRC_UNSPECIFIED || dst->trc == NXCOL_TRC_UNSPECIFIED;
    // The order settles the case where both are unspecified: dst falls back to BT709 first, and
    // src then copies it from dst.
    if (dst->prim == NXCOL_PRI_UNSPECIFIED)
        infer_prim(dst, src);
    if (src->prim == NXCOL_PRI_UNSPECIFIED)
        infer_prim(src, dst);
    nx_assert0(src->prim != NXCOL_PRI_UNSPECIFIED);
    nx_assert0(dst->prim != NXCOL_PRI_UNSPECIFIED);

    const bool src_unspec = src->trc == NXCOL_TRC_UNSPECIFIED;
    const bool dst_unspec = dst->trc == NXCOL_TRC_UNSPECIFIED;
    // With neither curve known there is nothing to copy, so dst gets a fixed default and src takes
    // it over. Calling infer_trc straight away would only copy the unspecified value.
    if (src_unspec && dst_unspec) {
        dst->trc = NXCOL_TRC_BT709;
        dst->min_luminance = {0, 1};
        dst->max_luminance = {203, 1};
        infer_trc(src, dst);
    } else if (dst_unspec) {
        infer_trc(dst, src);
    } else if (src_unspec) {
        infer_trc(src, dst);
    }
    nx_assert0(dst->trc != NXCOL_TRC_UNSPECIFIED);
    return incomplete ? 1 : 0;
}

// Sets one bit for each entry that differs from the identity, at 5 * row + column. A scale of 219
// at [0][0] and an offset of 16 at [0][4] set bits 0 and 4, so that row contributes 0x11. A mask
// of 0 means the matrix does nothing.
uint32_t pxs_linear_mask(const NXRational m[4][5])
{
    uint32_t mask = 0;
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 5; j++) {
            // Column 4 holds the offsets and never meets i == j, so an identity offset is 0.
            const int want = (i == j) ? 1 : 0;
            // num/den == want, with a zero denominator never equal.
            if (!m[i][j].den || int64_t(m[i][j].num) != int64_t(want) * m[i][j].den)
                mask |= 1u << (5 * i + j);
        }
    return mask;
}

// Builds the matrix that takes normalised components to the code values of the format: the
// diagonal scales and column 4 offsets. Float formats keep the identity. incomplete may be null
// and is only ever set, never cleared, so the caller has to initialise it.
PXRangeMatrix pxs_format_range_matrix(const PXFormat *fmt, uint8_t *incomplete)
{
    const NXPixFmtDescriptor *desc = fmt->descriptor;
    nx_assert0(desc);
    const int depth0 = desc->comp[0].depth, depth1 = desc->comp[1].depth;
    const int depth2 = desc->comp[2].depth, depth3 = desc->comp[3].depth;
    // Float formats (32-bit components) take the identity below.
    if (!(desc->flags & NX_PIX_FMT_FLAG_FLOAT))
        nx_assert0(depth0 < 32 && depth1 < 32 && depth2 < 32 && depth3 < 32);
    const int depth[4] = {depth0, depth1, depth2, depth3};

    PXRangeMatrix r{};
    // Denominators must be 1 even for the zero entries, because pxs_linear_mask counts a zero
    // denominator as different from the identity.
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 5; j++)
            r.m[i][j] = {i == j ? 1 : 0, 1};
    // Largest code of a depth: 8 gives 255 and 10 gives 1023. The shift is done in 64 bits so that
    // depth 31 still fits an int after the subtraction.
    auto full = [](int d) { return NXRational{int((int64_t(1) << d) - 1), 1}; };

    if (!(desc->flags & NX_PIX_FMT_FLAG_FLOAT)) {
        const bool many = desc->nb_components > 2;
        // These components are all scaled to full range with no offset, whatever fmt->range says.
        if (fmt->matrix == NXCOL_SPC_RGB || (desc->flags & NX_PIX_FMT_FLAG_XYZ)) {
            for (int i = 0; i < 3; i++)
                r.m[i][i] = full(depth[i]);
        } else if (fmt->range == NXCOL_RANGE_JPEG) {
            r.m[0][0] = full(depth0);
            if (many)
                for (int i = 1; i < 3; i++) {
                    r.m[i][i] = full(depth[i]);
                    // Chroma is signed around zero, so it is moved to the middle of the code
                    // range: 128 at 8 bits, 512 at 10.
                    r.m[i][4] = {1 << (depth[i] - 1), 1};
                }
        } else {
            // An unspecified range is treated as limited, and the caller is told about the
            // assumption.
            if (fmt->range == NXCOL_RANGE_UNSPECIFIED && incomplete)
                *incomplete = 1;
            // The 8-bit limits are shifted up to the depth, which must be at least 8. At 10 bits
            // the scale is 876 and the offset 64, so a luma of 1.0 becomes 940.
            r.m[0][0] = {219 << (depth0 - 8), 1};
            r.m[0][4] = {16 << (depth0 - 8), 1};
            if (many)
                for (int i = 1; i < 3; i++) {
                    // At 10 bits this gives a scale of 896 around 512, so chroma from -0.5 to 0.5
                    // covers 64 to 960.
                    r.m[i][i] = {224 << (depth[i] - 8), 1};
                    r.m[i][4] = {128 << (depth[i] - 8), 1};
                }
        }
        // Alpha uses the full range even beside limited-range colour. With two components it is
        // the second one, otherwise the fourth; its matrix row is 3 in both cases.
        if (desc->flags & NX_PIX_FMT_FLAG_ALPHA)
            r.m[3][3] = full(desc->nb_components == 2 ? depth1 : depth3);
        // White is stored as 0 in this format, so luma is inverted. A scale of 1 with offset 0
        // becomes scale -1 with offset 1, taking 1.0 to 0 and 0 to 1.
        if (fmt->format == NX_PIX_FMT_MONOW) {
            // The offset must be computed before the scale changes sign.
            r.m[0][4] = nx_add_q(r.m[0][4], r.m[0][0]);
            r.m[0][0].num = -r.m[0][0].num;
        }
    }
    // Taken last so that the mask describes the finished matrix, including alpha and the
    // inversion.
    r.mask = pxs_linear_mask(r.m);
    return r;
}

// Copies plane pointers and line sizes, not pixels, and takes no reference here, so the frame has
// to stay alive as long as the image is used. Size and format are those of the whole frame, not of
// one field.
void pxs_image_from_frame(PXImage *image, const NXFrame *frame)
{
    for (int i = 0; i < 4; i++) {
        image->data[i] = frame->data[i];
        image->linesize[i] = frame->linesize[i];
    }
    image->width = frame->width;
    image->height = frame->height;
    image->format = NXPixelFormat(frame->format);
    image->frame = frame;
}
