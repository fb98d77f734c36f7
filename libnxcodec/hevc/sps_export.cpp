// Stream parameters of an active SPS, written into the codec context.
#include "libnxcodec/hevc/hevcdec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/rational.h"

// Fills the codec context's picture size, reorder depth, profile, colour and frame-rate fields
// from a parsed SPS and the VPS it refers to; the frame rate alone keeps its earlier value when
// neither carries usable timing.
void kr_hevc_export_sps_params(NXCodecContext *avctx, const KRHEVCSPS *sps)
{
    const KRHEVCVPS *vps = sps->vps;
    const KRHEVCWindowOffsets &win = sps->cropping_window;
    avctx->pix_fmt = (NXPixelFormat)sps->pixel_format;
    avctx->coded_width = sps->pic_width_in_luma_samples;
    avctx->coded_height = sps->pic_height_in_luma_samples;
    // The offsets are subtracted unscaled, so they must be in luma samples: a coded height of 1088
    // with a bottom offset of 8 gives 1080.
    avctx->width = sps->pic_width_in_luma_samples - (int)(win.left + win.right);
    avctx->height = sps->pic_height_in_luma_samples - (int)(win.top + win.bottom);
    // The entry of the highest sub-layer covers the whole stream.
    avctx->has_b_frames = sps->sub_layer_dpb[sps->sps_max_sub_layers - 1].max_num_reorder_pics;
    avctx->profile = sps->ptl.general.profile_idc;
    avctx->level = sps->ptl.general.level_idc;
    kr_set_sar(avctx, sps->vui.common.sar);

    const KRH2645VUI &vui = sps->vui.common;
    avctx->color_range = vui.video_signal_type_present_flag && vui.video_full_range_flag ? 2 : 1;
    if (vui.colour_description_present_flag) {
        avctx->color_primaries = vui.colour_primaries;
        avctx->color_trc = vui.transfer_characteristics;
        avctx->colorspace = vui.matrix_coeffs;
    } else {
        // In H.265 the code 2 means unspecified for all three fields.
        avctx->color_primaries = avctx->color_trc = avctx->colorspace = 2;
    }
    avctx->chroma_sample_location = 0;
    if (sps->chroma_format_idc == 1) {
        // A coded type is stored plus one, so type 0 gives the same 1 as an absent type; types
        // above 5 leave 0.
        if (!vui.chroma_loc_info_present_flag)
            avctx->chroma_sample_location = 1;
        else if (vui.chroma_sample_loc_type_top_field <= 5)
            avctx->chroma_sample_location = vui.chroma_sample_loc_type_top_field + 1;
    }

    uint32_t num = 0, den = 0;
    // VPS timing wins over the VUI timing of the SPS.
    if (vps && vps->vps_timing_info_present_flag) {
        num = vps->vps_num_units_in_tick;
        den = vps->vps_time_scale;
    } else if (sps->vui.vui_timing_info_present_flag) {
        num = sps->vui.vui_num_units_in_tick;
        den = sps->vui.vui_time_scale;
    }
    // num/den is the length of a tick, so the outputs are passed swapped to get a rate: 1001 and
    // 30000 give 30000/1001.
    if (num && den)
        nx_reduce(&avctx->framerate.den, &avctx->framerate.num, num, den, 1 << 30);
}
