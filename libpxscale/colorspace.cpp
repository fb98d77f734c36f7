// Colour-space details of a classic context: the stored matrix rows,
// ranges and picture adjustments, the range converters and the RGB-to-YUV
// coefficients they imply.
#include <cstddef>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/log.h"
#include "libpxscale/pxscale_internal.h"
#include "libpxscale/x86/scale_x86.h"
#include "libpxscale/yuv_rgb_tables.h"

namespace {

// Keeps a context's matrix rows, ranges and picture adjustments and derives from them what the
// conversion runs on. pxs_set_colorspace_details is the hub: it compares the new settings with the
// stored ones, saves them and, on a change, refreshes the range converters. Two YUV or gray ends
// with different matrices then get a cascade of two contexts through RGB, while a conversion with
// another kind of format at either end gets new RGB-to-YUV coefficients and, where needed,
// YUV-to-RGB tables. Contexts with slices or cascades pass the call on to their sub-contexts.
constexpr int kDefaultRow[4] = {104597, 132201, 25675, 53279};

// Divides by a positive b, rounding to nearest. C++ division truncates toward zero, so the half
// must follow the sign of a: rdiv(-7, 4) is (-7 - 2) / 4 = -2, where adding the half would give
// -1.
int64_t rdiv(int64_t a, int64_t b)
{
    return a >= 0 ? (a + b / 2) / b : (a - b / 2) / b;
}

bool yuv_or_gray(int pix_fmt)
{
    return pxs_is_yuv(pix_fmt) || pxs_is_gray(pix_fmt);
}

// The 280 slots of the SIMD readers, 35 rows of 8; -1 leaves a slot 0.
constexpr int8_t kSlotMap[35][8] = {
    {PXS_BY, PXS_GY, -1, PXS_BY, PXS_BY, PXS_GY, -1, PXS_BY},
    {PXS_RY, -1, PXS_GY, PXS_RY, PXS_RY, -1, PXS_GY, PXS_RY},
    {PXS_RY, PXS_GY, -1, PXS_RY, PXS_RY, PXS_GY, -1, PXS_RY},
    {PXS_BY, -1, PXS_GY, PXS_BY, PXS_BY, -1, PXS_GY, PXS_BY},
    {PXS_BU, PXS_GU, -1, PXS_BU, PXS_BU, PXS_GU, -1, PXS_BU},
    {PXS_RU, -1, PXS_GU, PXS_RU, PXS_RU, -1, PXS_GU, PXS_RU},
    {PXS_RU, PXS_GU, -1, PXS_RU, PXS_RU, PXS_GU, -1, PXS_RU},
    {PXS_BU, -1, PXS_GU, PXS_BU, PXS_BU, -1, PXS_GU, PXS_BU},
    {PXS_BV, PXS_GV, -1, PXS_BV, PXS_BV, PXS_GV, -1, PXS_BV},
    {PXS_RV, -1, PXS_GV, PXS_RV, PXS_RV, -1, PXS_GV, PXS_RV},
    {PXS_RV, PXS_GV, -1, PXS_RV, PXS_RV, PXS_GV, -1, PXS_RV},
    {PXS_BV, -1, PXS_GV, PXS_BV, PXS_BV, -1, PXS_GV, PXS_BV},
    {PXS_RY, PXS_BY, PXS_RY, PXS_BY, PXS_RY, PXS_BY, PXS_RY, PXS_BY},
    {PXS_BY, PXS_RY, PXS_BY, PXS_RY, PXS_BY, PXS_RY, PXS_BY, PXS_RY},
    {PXS_GY, -1, PXS_GY, -1, PXS_GY, -1, PXS_GY, -1},
    {-1, PXS_GY, -1, PXS_GY, -1, PXS_GY, -1, PXS_GY},
    {PXS_RU, PXS_BU, PXS_RU, PXS_BU, PXS_RU, PXS_BU, PXS_RU, PXS_BU},
    {PXS_BU, PXS_RU, PXS_BU, PXS_RU, PXS_BU, PXS_RU, PXS_BU, PXS_RU},
    {PXS_GU, -1, PXS_GU, -1, PXS_GU, -1, PXS_GU, -1},
    {-1, PXS_GU, -1, PXS_GU, -1, PXS_GU, -1, PXS_GU},
    {PXS_RV, PXS_BV, PXS_RV, PXS_BV, PXS_RV, PXS_BV, PXS_RV, PXS_BV},
    {PXS_BV, PXS_RV, PXS_BV, PXS_RV, PXS_BV, PXS_RV, PXS_BV, PXS_RV},
    {PXS_GV, -1, PXS_GV, -1, PXS_GV, -1, PXS_GV, -1},
    {-1, PXS_GV, -1, PXS_GV, -1, PXS_GV, -1, PXS_GV},
    {-1, -1, -1, -1, -1, -1, -1, -1},
    {-1, -1, -1, -1, -1, -1, -1, -1},
    {-1, -1, -1, -1, -1, -1, -1, -1},
    {-1, -1, -1, -1, -1, -1, -1, -1},
    {-1, -1, -1, -1, -1, -1, -1, -1},
    {-1, -1, -1, -1, -1, -1, -1, -1},
    {-1, -1, -1, -1, -1, -1, -1, -1},
    {-1, -1, -1, -1, -1, -1, -1, -1},
    {PXS_BY, PXS_GY, PXS_RY, -1, -1, -1, -1, -1},
    {PXS_BU, PXS_GU, PXS_RU, -1, -1, -1, -1, -1},
    {PXS_BV, PXS_GV, PXS_RV, -1, -1, -1, -1, -1},
};
static_assert(sizeof(kSlotMap) == PXS_RGB2YUV_SLOTS);
// The SIMD readers find the slots 64 bytes into the table they are given.
static_assert(offsetof(PXScaler, rgb_to_yuv_slots) ==
              offsetof(PXScaler, rgb_to_yuv_coeffs) + 4 * PXS_RGB2YUV_WORDS);
// This puts the coefficients on a 16-byte boundary whenever the context itself starts on one, so
// fields added ahead of them must keep it.
static_assert(offsetof(PXScaler, rgb_to_yuv_coeffs) % 16 == 0);

int bits_per_pixel(int pix_fmt)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(pix_fmt);
    return d ? nx_get_bits_per_pixel(d) : 0;
}

}  // namespace

// Inverts a YUV-to-RGB row into nine coefficients with 15 fraction bits, then spreads them over
// the SIMD slots. The result is limited-range YUV: the default luma terms add up to 8414 + 16519 +
// 3208 = 28141, about 219/255 of 32768. table[0] and table[1] are divisors and must not be zero.
void pxs_fill_rgb_to_yuv(PXScaler *c, const int table[4])
{
    const int64_t vr = table[0], ub = table[1], ug = -int64_t(table[2]), vg = -int64_t(table[3]);
    constexpr int64_t ONE = 65536, cy = 76309;
    // W, V and Z carry 32 fraction bits, which is why the arithmetic is 64-bit. For the default
    // row W is about -0.1942, V -0.5094 and Z = 1 - W - V = 1.7036.
    const int64_t W = rdiv(ONE * ONE * ug, ub);
    const int64_t V = rdiv(ONE * ONE * vg, vr);
    const int64_t Z = ONE * ONE - W - V;
    const int64_t Cy = rdiv(cy * Z, ONE);
    const int64_t Cu = rdiv(ub * Z, ONE);
    const int64_t Cv = rdiv(vr * Z, ONE);
    constexpr int64_t S = int64_t(1) << 15;
    int32_t *r = c->rgb_to_yuv_coeffs;
    r[PXS_RY] = int32_t(-rdiv(S * V, Cy));
    r[PXS_GY] = int32_t(rdiv(S * ONE * ONE, Cy));
    r[PXS_BY] = int32_t(-rdiv(S * W, Cy));
    // The three U terms are V, -1 and Z + W over the same divisor. They add up to zero, so a gray
    // pixel gets no chroma beyond rounding; the V terms do the same.
    r[PXS_RU] = int32_t(rdiv(S * V, Cu));
    r[PXS_GU] = int32_t(-rdiv(S * ONE * ONE, Cu));
    r[PXS_BU] = int32_t(rdiv(S * (Z + W), Cu));
    r[PXS_RV] = int32_t(rdiv(S * (V + Z), Cv));
    r[PXS_GV] = int32_t(-rdiv(S * ONE * ONE, Cv));
    r[PXS_BV] = int32_t(rdiv(S * W, Cv));

    // The default row takes fixed values a few units away from the computed ones: red in U is
    // -4865, where the formula gives -4857. This must precede the slot filling, which copies from
    // r, and it relies on the nine indexes running from RY to BV in this order.
    if (!memcmp(table, kDefaultRow, sizeof(kDefaultRow))) {
        static constexpr int32_t kDefault[9] = {8414,  16519, 3208,   -4865, -9528,
                                                14392, 14392, -12061, -2332};
        memcpy(r, kDefault, sizeof(kDefault));
    }
    pxs_fill_rgb_to_yuv_slots(r);
}

// Derives the 16-bit slots from the coefficients at the front of the same table, so it has to run
// again after a change to them.
void pxs_fill_rgb_to_yuv_slots(int32_t table[PXS_RGB2YUV_WORDS + PXS_RGB2YUV_SLOTS / 2])
{
    int16_t slots[PXS_RGB2YUV_SLOTS];
    for (int i = 0; i < PXS_RGB2YUV_SLOTS; i++) {
        const int src = kSlotMap[i / 8][i % 8];
        // The low 16 bits keep a negative value in two's complement: -4865 becomes 0xECFF. A
        // coefficient outside the int16_t range would wrap.
        slots[i] = src < 0 ? 0 : int16_t(uint16_t(uint32_t(table[src]) & 0xFFFF));
    }
    memcpy(table + PXS_RGB2YUV_WORDS, slots, sizeof slots);
}

// Picks the range converters and computes their multipliers and offsets. The pointers are cleared
// first, so an early return leaves them null, as for equal ranges or an RGB destination.
void pxs_init_range_convert(PXScaler *c)
{
    c->luma_convert = nullptr;
    c->chroma_convert = nullptr;
    if (c->src_range == c->dst_range)
        return;
    const NXPixFmtDescriptor *dd = nx_pix_fmt_desc_get(c->dst_format);
    if (!dd || (dd->flags & NX_PIX_FMT_FLAG_RGB) || pxs_is_mono(c->dst_format) ||
        c->dst_component_bits > 31)
        return;

    int b = c->dst_component_bits ? c->dst_component_bits : 8;
    if (b > 16)
        b = 16;
    // The conversion works on intermediate samples, 15 bits wide for destinations up to 14 bits
    // and 19 bits wide above that. shift_src lifts a b-bit value to that width: by 7 for 8 bits,
    // by 3 for 16.
    const int shift_src = b <= 14 ? 15 - b : 19 - b;
    const int shift_mul = b <= 14 ? 14 : 18;
    const uint16_t lim_min = uint16_t(16 << (b - 8));
    const uint16_t lim_max[2] = {uint16_t(235 << (b - 8)), uint16_t(240 << (b - 8))};
    const uint16_t full_max = uint16_t((1 << b) - 1);
    const bool to_full = !c->src_range;

    uint32_t *muls[2] = {&c->lum_conv_mul, &c->chr_conv_mul};
    int64_t *offs[2] = {&c->lum_conv_offset, &c->chr_conv_offset};
    for (int k = 0; k < 2; k++) {
        const int64_t src_min = to_full ? lim_min : 0, src_max = to_full ? lim_max[k] : full_max;
        const int64_t dst_min = to_full ? 0 : lim_min, dst_max = to_full ? full_max : lim_max[k];
        const uint64_t q = (uint64_t(dst_max - dst_min) << (shift_mul + shift_src)) /
                           uint64_t(src_max - src_min);
        // Rounds the gain up. For 8-bit luma to full range, q is (255 << 21) / 219 = 2441889 and
        // mult is (2441889 + 127) >> 7 = 19078. The offset pins the top of the range and adds half
        // a unit, here -39084288, so that (30080 * 19078 - 39084288) >> 14 gives 32640: 235 << 7
        // becomes 255 << 7.
        const uint64_t mult = (q + (uint64_t(1) << shift_src) - 1) >> shift_src;
        *muls[k] = uint32_t(mult);
        *offs[k] = (dst_max << (shift_mul + shift_src)) - int64_t(mult) * (src_max << shift_src) +
                   (int64_t(1) << (shift_mul - 1));
    }

    if (b <= 14) {
        c->luma_convert = to_full ? pxs_luma_range_to_full : pxs_luma_range_from_full;
        c->chroma_convert = to_full ? pxs_chroma_range_to_full : pxs_chroma_range_from_full;
    } else {
        c->luma_convert = to_full ? pxs_luma_range_to_full_19 : pxs_luma_range_from_full_19;
        c->chroma_convert = to_full ? pxs_chroma_range_to_full_19 : pxs_chroma_range_from_full_19;
    }
    pxs_init_range_convert_x86(c);
}

namespace {

// A YUV-to-YUV conversion whose two matrices differ: source -> RGB with the
// source matrix, then RGB -> destination with the destination matrix,
// through the first temporary image.
int build_rgb_cascade(PXScaler *c, const int inv_table[4], int src_range, const int table[4],
                      int dst_range, int brightness, int contrast, int saturation)
{
    const NXPixFmtDescriptor *dd = nx_pix_fmt_desc_get(NXPixelFormat(c->dst_format));
    const int depth = dd ? dd->comp[0].depth : 8;
    // Depths 9 to 14 and 16 pass through 16 bits a component to keep their precision; the rest use
    // 8.
    const bool deep = (depth >= 9 && depth <= 14) || depth == 16;
    const bool alpha = pxs_has_alpha(c->src_format) && pxs_has_alpha(c->dst_format);
    const int tmp_format = deep ? (alpha ? NX_PIX_FMT_BGRA64LE : NX_PIX_FMT_BGR48LE)
                                : (alpha ? NX_PIX_FMT_BGRA : NX_PIX_FMT_BGR24);
    // The temporary takes the smaller picture area, so shrinking happens in the first stage and
    // enlarging in the second. 1920x1080 to 1280x720 gets a 1280x720 temporary.
    const bool shrinks = int64_t(c->src_w) * c->src_h > int64_t(c->dst_w) * c->dst_h;
    const int tmp_w = shrinks ? c->dst_w : c->src_w;
    const int tmp_h = shrinks ? c->dst_h : c->src_h;
    int ret = nx_image_alloc(c->cascaded_tmp[0], c->cascaded_tmp_stride[0], tmp_w, tmp_h,
                             NXPixelFormat(tmp_format), 64);
    if (ret < 0)
        return ret;

    PXScaler *c1 = pxs_alloc_context();
    if (!c1)
        return -1;
    // Stored before it is set up, so after a failure below the parent still owns it and
    // pxs_free_context releases it.
    c->cascaded_context[0] = c1;
    c1->src_w = c->src_w;
    c1->src_h = c->src_h;
    c1->src_format = c->src_format;
    c1->dst_w = tmp_w;
    c1->dst_h = tmp_h;
    c1->dst_format = tmp_format;
    c1->flags = c->flags;
    c1->scaler_params[0] = c->scaler_params[0];
    c1->scaler_params[1] = c->scaler_params[1];
    c1->alpha_blend = c->alpha_blend;
    if ((ret = pxs_init_context(c1, nullptr, nullptr)) < 0)
        return ret;
    // The first stage ends in RGB, so this call stores its dst_range as 0 and cannot start another
    // cascade.
    if ((ret = pxs_set_colorspace_details(c1, inv_table, src_range, table, dst_range, brightness,
                                          contrast, saturation)) < 0)
        return ret;

    PXScaler *c2 = pxs_alloc_context();
    if (!c2)
        return -1;
    c->cascaded_context[1] = c2;
    c2->src_w = tmp_w;
    c2->src_h = tmp_h;
    c2->src_format = tmp_format;
    c2->dst_w = c->dst_w;
    c2->dst_h = c->dst_h;
    c2->dst_format = c->dst_format;
    c2->flags = c->flags;
    c2->scaler_params[0] = c->scaler_params[0];
    c2->scaler_params[1] = c->scaler_params[1];
    c2->src_range = src_range;
    c2->dst_range = dst_range;
    if ((ret = pxs_init_context(c2, nullptr, nullptr)) < 0)
        return ret;
    // Zero brightness and 1.0 in 16.16 are neutral: the first stage already applied the
    // adjustments.
    ret = pxs_set_colorspace_details(c2, inv_table, src_range, table, dst_range, 0, 1 << 16,
                                     1 << 16);
    return ret < 0 ? ret : 0;
}

} // namespace

int pxs_set_colorspace_details(PXScaler *c, const int inv_table[4], int src_range,
                               const int table[4], int dst_range, int brightness, int contrast,
                               int saturation)
{
    // Only the slice contexts take the settings; the parent's own fields stay as they were. A
    // failing slice does not stop the others, and the last error is returned.
    if (c->nb_slice_ctx) {
        int err = 0;
        for (int i = 0; i < c->nb_slice_ctx; i++) {
            const int ret = pxs_set_colorspace_details(c->slice_ctx[i], inv_table, src_range,
                                                       table, dst_range, brightness, contrast,
                                                       saturation);
            if (ret < 0)
                err = ret;
        }
        return err;
    }

    const int ret = pxs_handle_formats(c);
    if (ret < 0)
        return ret;
    // An RGB end counts as limited range. With RGB to full-range YUV the two flags then differ,
    // which makes pxs_init_range_convert set up the expansion of the limited-range coefficients'
    // output.
    if (!yuv_or_gray(c->dst_format))
        dst_range = 0;
    if (!yuv_or_gray(c->src_format))
        src_range = 0;

    // Has to be evaluated before the fields are overwritten below, or no change would be seen.
    const bool reinit = c->src_range != src_range || c->dst_range != dst_range ||
                        c->brightness != brightness || c->contrast != contrast ||
                        c->saturation != saturation ||
                        memcmp(c->src_colorspace_table, inv_table, 4 * sizeof(int)) ||
                        memcmp(c->dst_colorspace_table, table, 4 * sizeof(int));
    // A caller may pass back the pointers it got from pxs_get_colorspace_details, so source and
    // target can be the same memory.
    memmove(c->src_colorspace_table, inv_table, 4 * sizeof(int));
    memmove(c->dst_colorspace_table, table, 4 * sizeof(int));
    c->brightness = brightness;
    c->contrast = contrast;
    c->saturation = saturation;
    c->src_range = src_range;
    c->dst_range = dst_range;
    if (reinit)
        pxs_init_range_convert(c);
    // A same-size converter moves samples as they are; once the two ranges
    // differ such a context is set up again and takes the scaling path.
    if (reinit && c->convert_unscaled && c->convert_unscaled != pxs_alpha_blend_away &&
        src_range != dst_range && !pxs_is_rgb_like_format(c->dst_format) &&
        !pxs_is_float(c->src_format) && !pxs_is_float(c->dst_format)) {
        c->convert_unscaled = nullptr;
        return pxs_init_single_context(c, nullptr, nullptr);
    }

    c->dst_bpp = bits_per_pixel(c->dst_format);
    c->src_bpp = bits_per_pixel(c->src_format);

    if (PXScaler *sub = c->cascaded_context[c->cascaded_mainindex])
        return pxs_set_colorspace_details(sub, inv_table, src_range, table, dst_range, brightness,
                                          contrast, saturation);
    if (!reinit)
        return 0;

    if (yuv_or_gray(c->src_format) && yuv_or_gray(c->dst_format)) {
        if (c->cascaded_context[0])
            return memcmp(c->dst_colorspace_table, c->src_colorspace_table, 4 * sizeof(int)) ? -1
                                                                                               : 0;
        // Equal matrices need no trip through RGB, and without all four sizes the temporary image
        // cannot be allocated.
        if (!memcmp(c->dst_colorspace_table, c->src_colorspace_table, 4 * sizeof(int)) ||
            !c->src_w || !c->src_h || !c->dst_w || !c->dst_h)
            return 0;
        nx_log(c, NX_LOG_VERBOSE,
               "YUV color matrix differs for YUV->YUV, using intermediate RGB to convert\n");
        return build_rgb_cascade(c, inv_table, src_range, table, dst_range, brightness, contrast,
                                 saturation);
    }

    pxs_fill_rgb_to_yuv(c, table);
    // An RGB, palette or 1-bit destination reads the YUV-to-RGB tables. A
    // failed rebuild keeps the previous tables (out of memory) or leaves
    // none (a depth without tables, for which no table writer exists).
    if (!yuv_or_gray(c->dst_format))
        pxs_yuv2rgb_init_tables(c, inv_table, src_range, brightness, contrast, saturation);
    return 0;
}

// The two table pointers lead into the context itself, so they are valid only while it lives. An
// end that is neither YUV nor gray reports range 1, although 0 is what the setter stores for it.
int pxs_get_colorspace_details(PXScaler *c, int **inv_table, int *src_range, int **table,
                               int *dst_range, int *brightness, int *contrast, int *saturation)
{
    if (!c)
        return -1;
    // The setter gives the same values to each slice context and skips the parent, so the first
    // slice answers for all.
    while (c->nb_slice_ctx)
        c = c->slice_ctx[0];
    *inv_table = c->src_colorspace_table;
    *table = c->dst_colorspace_table;
    *src_range = yuv_or_gray(c->src_format) ? c->src_range : 1;
    *dst_range = yuv_or_gray(c->dst_format) ? c->dst_range : 1;
    *brightness = c->brightness;
    *contrast = c->contrast;
    *saturation = c->saturation;
    return 0;
}
