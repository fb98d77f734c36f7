// Choice of the input readers, the output writers and the other per-format
// function slots of a context.
#include "libnxutil/cpu.h"
#include "libpxscale/output_planar.h"
#include "libpxscale/output_rgb.h"
#include "libpxscale/output_yuv.h"
#include "libpxscale/pxscale_internal.h"
#include "libpxscale/x86/scale_x86.h"

namespace {

// Fills the function slots of a context according to its formats and bit depths.
// pxs_init_scale_funcs drives this in a fixed order: output writers, input readers, portable
// horizontal scalers, the x86 set-up, plain copies for unchanged widths, and finally the range
// converters. The writers follow from the descriptor of the destination format, with the planar
// ones chosen first and then either one planar RGB writer or a set of packed ones. A separate
// query tells whether a source format can be read at all, directly or through a reader.
const NXPixFmtDescriptor *desc(int fmt)
{
    return nx_pix_fmt_desc_get(fmt);
}

bool semi_planar(const NXPixFmtDescriptor *d)
{
    return pxs_is_semi_planar_yuv(d);
}

bool high_bit_aligned(const NXPixFmtDescriptor *d)
{
    return pxs_is_high_bit_aligned(d);
}

// The one-line and the many-line writer of a depth, kept together so that both slots agree on
// depth and byte order.
struct PlanePair {
    PXPlaneWriter1 one;
    PXPlaneWriterX n;
};

PlanePair depth_pair(int depth, bool be)
{
    switch (depth) {
    case 9: return be ? PlanePair{plane9be_writer_1, plane9be_writer_n}
                      : PlanePair{plane9le_writer_1, plane9le_writer_n};
    case 10: return be ? PlanePair{plane10be_writer_1, plane10be_writer_n}
                       : PlanePair{plane10le_writer_1, plane10le_writer_n};
    case 12: return be ? PlanePair{plane12be_writer_1, plane12be_writer_n}
                       : PlanePair{plane12le_writer_1, plane12le_writer_n};
    case 14: return be ? PlanePair{plane14be_writer_1, plane14be_writer_n}
                       : PlanePair{plane14le_writer_1, plane14le_writer_n};
    // Depths 11 and 13 end up here and get null writers.
    default: return {nullptr, nullptr};
    }
}

// Sources whose planes the horizontal scaler reads as they are: 8-bit
// planar YUV, YUVA and gray, and their 9- to 16-bit little-endian forms.
bool read_directly(int fmt)
{
    const NXPixFmtDescriptor *d = desc(fmt);
    if (!d || (d->flags & (NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_PAL | NX_PIX_FMT_FLAG_FLOAT |
                           NX_PIX_FMT_FLAG_BITSTREAM | NX_PIX_FMT_FLAG_HWACCEL |
                           NX_PIX_FMT_FLAG_BAYER | NX_PIX_FMT_FLAG_XYZ)))
        return false;
    // Samples deeper than 8 bits must be in little-endian order to be used as they are; single
    // bytes have no order.
    if (d->comp[0].depth > 8 && (d->flags & NX_PIX_FMT_FLAG_BE))
        return false;
    // Each component must sit unshifted in a plane of its own. NV12 fails because U and V share
    // plane 1, P010 because its samples are shifted up by 6 bits.
    for (int i = 0; i < d->nb_components; i++)
        if (d->comp[i].shift || d->comp[i].plane != i)
            return false;
    if (d->nb_components == 1)
        return true;
    // Two components, gray with alpha, do not qualify.
    return (d->flags & NX_PIX_FMT_FLAG_PLANAR) && d->nb_components >= 3;
}

}  // namespace

int pxs_input_is_readable(int pix_fmt)
{
    return read_directly(pix_fmt) || pxs_source_has_readers(pix_fmt);
}

// Writes only the slots that apply to the destination and leaves the others as they were, so the
// caller should hand in cleared ones. A format without a descriptor changes nothing.
void pxs_init_output_funcs(PXScaler *c, PXPlaneWriter1 *plane_1, PXPlaneWriterX *plane_x,
                           PXChromaWriterX *chroma_x, PXPackedWriter1 *packed_1,
                           PXPackedWriter2 *packed_2, PXPackedWriterX *packed_x,
                           PXAnyWriterX *any_x)
{
    const int fmt = c->dst_format;
    const NXPixFmtDescriptor *d = desc(fmt);
    if (!d)
        return;
    const int depth = d->comp[0].depth;
    const bool be = d->flags & NX_PIX_FMT_FLAG_BE;
    const bool sp = semi_planar(d);

    // Step 1: the planar writers, for every destination.
    if (sp && high_bit_aligned(d)) {
        // Any depth other than 10 is treated as 12 bits here.
        if (depth == 10) {
            *plane_1 = be ? pxs_write_p010be_plane1 : pxs_write_p010le_plane1;
            *plane_x = be ? pxs_write_p010be_planex : pxs_write_p010le_planex;
            *chroma_x = be ? pxs_write_p010be_chromax : pxs_write_p010le_chromax;
        } else {
            *plane_1 = be ? pxs_write_p012be_plane1 : pxs_write_p012le_plane1;
            *plane_x = be ? pxs_write_p012be_planex : pxs_write_p012le_planex;
            *chroma_x = be ? pxs_write_p012be_chromax : pxs_write_p012le_chromax;
        }
    } else if (sp && depth >= 9 && depth <= 14) {
        *plane_1 = be ? pxs_write_nv20be_plane1 : pxs_write_nv20le_plane1;
        *plane_x = be ? pxs_write_nv20be_planex : pxs_write_nv20le_planex;
        *chroma_x = be ? pxs_write_nv20be_chromax : pxs_write_nv20le_chromax;
    } else if (depth == 16) {
        *plane_1 = be ? plane16be_writer_1 : plane16le_writer_1;
        *plane_x = be ? plane16be_writer_n : plane16le_writer_n;
        // Only semi-planar formats need a chroma writer, because U and V are interleaved in one
        // plane. Fully planar ones use the plane writers for chroma too.
        if (sp)
            *chroma_x = be ? chroma_pair16be_writer : chroma_pair16le_writer;
    } else if (high_bit_aligned(d) && depth >= 9 && depth <= 14) {
        if (depth == 10) {
            *plane_1 = be ? plane10msbbe_writer_1 : plane10msble_writer_1;
            *plane_x = be ? plane10msbbe_writer_n : plane10msble_writer_n;
        } else {
            *plane_1 = be ? plane12msbbe_writer_1 : plane12msble_writer_1;
            *plane_x = be ? plane12msbbe_writer_n : plane12msble_writer_n;
        }
    } else if (depth >= 9 && depth <= 14) {
        const PlanePair p = depth_pair(depth, be);
        *plane_1 = p.one;
        *plane_x = p.n;
    } else if (fmt == NX_PIX_FMT_GRAYF32BE || fmt == NX_PIX_FMT_GRAYF32LE) {
        *plane_1 = fmt == NX_PIX_FMT_GRAYF32BE ? planef32be_writer_1 : planef32le_writer_1;
        *plane_x = fmt == NX_PIX_FMT_GRAYF32BE ? planef32be_writer_n : planef32le_writer_n;
    } else {
        *plane_1 = plane8_writer_1;
        *plane_x = plane8_writer_n;
        if (sp)
            *chroma_x = pxs_write_nv12_chromax;
    }

    // Planar RGB: one any-format writer, always at full chroma.
    if ((d->flags & NX_PIX_FMT_FLAG_PLANAR) && (d->flags & NX_PIX_FMT_FLAG_RGB)) {
        if (d->flags & NX_PIX_FMT_FLAG_FLOAT)
            *any_x = pxs_write_gbrpf32_any;
        else if (depth == 16)
            *any_x = pxs_write_gbrp16_any;
        else if (high_bit_aligned(d))
            *any_x = pxs_write_gbrpmsb_any;
        else
            *any_x = pxs_write_gbrp_any;
        // Leaves before the packed lookup, so the packed slots stay untouched for planar RGB.
        return;
    }

    // Packed RGB: 16 bits a component, else the full-chroma writers when
    // chroma is per pixel and the format has them, else the table-driven
    // writers with chroma at half width; then packed YUV (some formats have
    // only the X-tap writer), gray with alpha and the 1-bit formats.
    const bool full = c->flags & PXS_FULL_CHR_H_INT;
    // The first lookup that returns a set wins, so the order of these calls is the order of
    // preference.
    const PXPackedWriterSet *set = pxs_deep_rgb_writers(fmt, c->needs_alpha, full);
    if (!set && full)
        set = pxs_full_rgb_writers(fmt, c->needs_alpha);
    if (!set)
        set = pxs_table_rgb_writers(fmt, c->needs_alpha);
    if (!set)
        set = pxs_packed_yuv_writers(fmt);
    if (!set)
        set = pxs_gray_alpha_writers(fmt);
    if (!set)
        set = pxs_mono_writers(fmt);
    if (set) {
        *packed_1 = set->w1;
        *packed_2 = set->w2;
        *packed_x = set->wx;
    }
}

void pxs_init_scale_funcs(PXScaler *c)
{
    pxs_init_xyz_converters(c);
    pxs_init_output_funcs(c, &c->write_plane_1, &c->write_plane_x, &c->write_chroma_x,
                          &c->write_packed_1, &c->write_packed_2, &c->write_packed_x,
                          &c->write_any_x);
    pxs_init_input_funcs(c, &c->luma_reader, &c->alpha_reader, &c->chroma_reader,
                         &c->planar_luma_reader, &c->planar_alpha_reader,
                         &c->planar_chroma_reader);

    // Destinations up to 14 bits use 15-bit intermediate samples, deeper ones 19-bit.
    // pxs_init_range_convert splits at the same 14 bits, and the two must stay in step. The fast
    // bilinear scalers are offered only for 8-bit sources on the 15-bit path.
    if (c->src_component_bits == 8) {
        if (c->dst_component_bits <= 14) {
            c->hscale_luma = c->hscale_chroma = pxs_hscale_8_to_15;
            if (c->flags & PXS_FAST_BILINEAR) {
                c->hscale_fast_luma = pxs_hscale_fast_bilinear_luma;
                c->hscale_fast_chroma = pxs_hscale_fast_bilinear_chroma;
            }
        } else {
            c->hscale_luma = c->hscale_chroma = pxs_hscale_8_to_19;
        }
    } else {
        c->hscale_luma = c->hscale_chroma =
            c->dst_component_bits <= 14 ? pxs_hscale_16_to_15 : pxs_hscale_16_to_19;
    }

    // Runs after the portable choices, so it can replace them, and before the copies below, which
    // therefore win over whatever it selected. An active fast bilinear scaler keeps its place,
    // since the copy step is skipped then.
    pxs_init_x86(c);
    // A width that does not change is copied, on every CPU level alike.
    if (c->src_component_bits == 8 && !c->hscale_fast_luma) {
        PXHScaleFn copy = c->dst_component_bits <= 14 ? pxs_hscale_8_to_15_copy : pxs_hscale_8_to_19_copy;
        if (c->hscale_luma_identity)
            c->hscale_luma = copy;
        if (c->hscale_chroma_identity)
            c->hscale_chroma = copy;
    }
    pxs_init_range_convert(c);

    const int sf = c->src_format, df = c->dst_format;
    // Chroma scaling is dropped when the source has no chroma, being gray or 1-bit, or when a gray
    // destination would discard it. A 1-bit destination alone does not switch it off.
    c->needs_hscale_chroma = !(pxs_is_gray(sf) || pxs_is_gray(df) || pxs_is_mono(sf));
}
