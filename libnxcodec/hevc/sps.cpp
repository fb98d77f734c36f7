// HEVC sequence parameter set: syntax with the range, multilayer, 3D and
// screen-content extensions, the VUI, and the derived picture geometry.
#include <cstring>

#include "libnxcodec/hevc/ps.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/refstruct.h"

namespace {

// Luma samples per chroma sample across and down, indexed by chroma_format_idc: 0 monochrome, 1
// for 4:2:0, 2 for 4:2:2, 3 for 4:4:4. Window offsets are coded in chroma units, so a 4:2:0 bottom
// code of 4 means 8 luma rows. The index has to be 0 to 3, which the SPS parser checks before it
// reads a conformance window.
constexpr int sub_width_c[4] = {1, 2, 2, 1};
constexpr int sub_height_c[4] = {1, 2, 1, 1};

// Tells whether strict error handling is on, which turns some tolerated faults into
// NXERROR_INVALIDDATA. A null avctx counts as lenient.
bool explode(const NXCodecContext *avctx)
{
    return avctx && (avctx->err_detect & NX_EF_EXPLODE);
}

// A null avctx means that windows read from the stream are kept.
bool ignore_crop(const NXCodecContext *avctx)
{
    return avctx && (avctx->flags2 & NX_CODEC_FLAG2_IGNORE_CROP);
}

// A window offset in luma samples; oversized codes saturate so that the
// cropping check refuses them instead of wrapping.
uint32_t scaled_offset(KRBitReader *gb, int scale)
{
    // The product is formed in 64 bits because a 32-bit code times 2 may not fit: 3000000000 times
    // 2 is 6000000000, which becomes UINT32_MAX.
    const uint64_t v = (uint64_t)kr_br_read_ue_long(gb) * (uint64_t)scale;
    return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

// Offsets are coded in the order left, right, top, bottom, so the four reads cannot be reordered.
// The result is in luma samples, ready to compare with the picture size.
void read_window(KRBitReader *gb, KRHEVCWindowOffsets *w, int chroma_format_idc)
{
    const int sw = sub_width_c[chroma_format_idc];
    const int sh = sub_height_c[chroma_format_idc];
    w->left = scaled_offset(gb, sw);
    w->right = scaled_offset(gb, sw);
    w->top = scaled_offset(gb, sh);
    w->bottom = scaled_offset(gb, sh);
}

// The "ignorecrop" flag drops a window read from the stream.
void discard_window(NXCodecContext *avctx, const char *what, KRHEVCWindowOffsets *w)
{
    nx_log(avctx, NX_LOG_DEBUG,
           "discarding %s, original values are l:%u r:%u t:%u b:%u\n", what, w->left,
           w->right, w->top, w->bottom);
    *w = {};
}

// Maps chroma format and bit depth to one pixel format, with a table row per depth and a column
// per chroma_format_idc. Depths other than 8, 9, 10 and 12 give NX_PIX_FMT_NONE, which the caller
// turns into an error, so an 11-bit stream is refused here although it passes the earlier limit of
// 16.
int pick_pixel_format(int chroma_format_idc, int bit_depth)
{
    static constexpr int formats[4][4] = {
        {NX_PIX_FMT_GRAY, NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV422P, NX_PIX_FMT_YUV444P},
        {NX_PIX_FMT_GRAY9LE, NX_PIX_FMT_YUV420P9LE, NX_PIX_FMT_YUV422P9LE,
         NX_PIX_FMT_YUV444P9LE},
        {NX_PIX_FMT_GRAY10LE, NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV422P10LE,
         NX_PIX_FMT_YUV444P10LE},
        {NX_PIX_FMT_GRAY12LE, NX_PIX_FMT_YUV420P12LE, NX_PIX_FMT_YUV422P12LE,
         NX_PIX_FMT_YUV444P12LE},
    };
    switch (bit_depth) {
    case 8: return formats[0][chroma_format_idc];
    case 9: return formats[1][chroma_format_idc];
    case 10: return formats[2][chroma_format_idc];
    case 12: return formats[3][chroma_format_idc];
    default: return NX_PIX_FMT_NONE;
    }
}

// Fills sub_layer_dpb for each temporal sub-layer from three codes per entry: buffer size minus
// one, reorder depth, and latency increase plus one. Returns 0, or NXERROR_INVALIDDATA when a
// value cannot be used.
int parse_sub_layer_ordering(KRBitReader *gb, NXCodecContext *avctx, KRHEVCSPS *sps)
{
    sps->sps_sub_layer_ordering_info_present_flag = (uint8_t)kr_br_read1(gb);
    // With the flag clear only the highest sub-layer is coded. For three sub-layers, first is 2,
    // entry 2 is read, and the loop at the end copies it to entries 0 and 1.
    const int first = sps->sps_sub_layer_ordering_info_present_flag ? 0 : sps->sps_max_sub_layers - 1;
    for (int i = first; i < sps->sps_max_sub_layers; i++) {
        const uint32_t dpb_minus1 = kr_br_read_ue_long(gb);
        const uint32_t reorder = kr_br_read_ue_long(gb);
        KRHEVCSubLayerDpb &d = sps->sub_layer_dpb[i];
        // The code holds the value plus one, so a coded 0 wraps in unsigned arithmetic and is
        // stored as -1.
        d.max_latency_increase = (int)(kr_br_read_ue_long(gb) - 1);
        if (dpb_minus1 > 15) {
            nx_log(avctx, NX_LOG_ERROR, "sps_max_dec_pic_buffering_minus1 out of range: %d\n",
                   (int)dpb_minus1);
            return NXERROR_INVALIDDATA;
        }
        d.max_dec_pic_buffering = (int)dpb_minus1 + 1;
        // A picture cannot be held back for reordering by more pictures than the buffer has room
        // for. In lenient mode the buffer is enlarged to fit: dpb_minus1 of 4 with a reorder depth
        // of 6 gives a buffer of 7. A depth above 15 is refused in either mode, so the buffer
        // never exceeds 16 pictures.
        if (reorder > dpb_minus1) {
            nx_log(avctx, NX_LOG_WARNING, "sps_max_num_reorder_pics out of range: %d\n",
                   (int)reorder);
            if (explode(avctx) || reorder > 15)
                return NXERROR_INVALIDDATA;
            d.max_dec_pic_buffering = (int)reorder + 1;
        }
        d.max_num_reorder_pics = (int)reorder;
    }
    // Does nothing when each sub-layer was coded, because first is then 0.
    for (int i = 0; i < first; i++)
        sps->sub_layer_dpb[i] = sps->sub_layer_dpb[first];
    return 0;
}

// Reads the screen-content flags, the palette limits and the optional palette predictor. It needs
// chroma_format_idc and both bit depths already set in sps, since they fix how many components
// follow and how wide each entry is.
int parse_scc_extension(KRBitReader *gb, NXCodecContext *avctx, KRHEVCSPS *sps)
{
    sps->sps_curr_pic_ref_enabled_flag = (uint8_t)kr_br_read1(gb);
    sps->palette_mode_enabled_flag = (uint8_t)kr_br_read1(gb);
    if (sps->palette_mode_enabled_flag) {
        sps->palette_max_size = kr_br_read_ue(gb);
        sps->delta_palette_max_predictor_size = kr_br_read_ue(gb);
        sps->sps_palette_predictor_initializers_present_flag = (uint8_t)kr_br_read1(gb);
        if (sps->sps_palette_predictor_initializers_present_flag) {
            // The count is coded minus one. It is checked before the loops below because it bounds
            // the writes into sps_palette_predictor_initializer.
            const int n = kr_br_read_ue(gb) + 1;
            if (n < 1 || n > KR_HEVC_MAX_PALETTE_PREDICTOR_SIZE) {
                nx_log(avctx, NX_LOG_ERROR,
                       "sps_num_palette_predictor_initializers out of range: %u\n",
                       (unsigned)n);
                return NXERROR_INVALIDDATA;
            }
            sps->sps_num_palette_predictor_initializers = n;
            const int comps = sps->chroma_format_idc ? 3 : 1;
            for (int c = 0; c < comps; c++) {
                // Entries are raw samples with no length prefix, so a wrong depth here would shift
                // every later field. Luma comes first, then both chroma components, and monochrome
                // has luma alone.
                const int depth = c ? sps->bit_depth_chroma : sps->bit_depth_luma;
                for (int i = 0; i < n; i++)
                    sps->sps_palette_predictor_initializer[c][i] = (int)kr_br_read(gb, depth);
            }
        }
    }
    sps->motion_vector_resolution_control_idc = (int)kr_br_read(gb, 2);
    sps->intra_boundary_filtering_disabled_flag = (uint8_t)kr_br_read1(gb);
    return 0;
}

// Reads nine one-bit flags in stream order. A flag that draws a warning is still stored and
// parsing goes on, so the reader stays in step for the extensions that follow.
void parse_range_extension(KRBitReader *gb, NXCodecContext *avctx, KRHEVCSPS *sps)
{
    sps->transform_skip_rotation_enabled_flag = (uint8_t)kr_br_read1(gb);
    sps->transform_skip_context_enabled_flag = (uint8_t)kr_br_read1(gb);
    sps->implicit_rdpcm_enabled_flag = (uint8_t)kr_br_read1(gb);
    sps->explicit_rdpcm_enabled_flag = (uint8_t)kr_br_read1(gb);
    sps->extended_precision_processing_flag = (uint8_t)kr_br_read1(gb);
    if (sps->extended_precision_processing_flag)
        nx_log(avctx, NX_LOG_WARNING, "extended_precision_processing_flag not yet implemented\n");
    sps->intra_smoothing_disabled_flag = (uint8_t)kr_br_read1(gb);
    sps->high_precision_offsets_enabled_flag = (uint8_t)kr_br_read1(gb);
    if (sps->high_precision_offsets_enabled_flag)
        nx_log(avctx, NX_LOG_WARNING,
               "high_precision_offsets_enabled_flag not yet implemented\n");
    sps->persistent_rice_adaptation_enabled_flag = (uint8_t)kr_br_read1(gb);
    sps->cabac_bypass_alignment_enabled_flag = (uint8_t)kr_br_read1(gb);
    if (sps->cabac_bypass_alignment_enabled_flag)
        nx_log(avctx, NX_LOG_WARNING,
               "cabac_bypass_alignment_enabled_flag not yet implemented\n");
}

} // namespace

// Parses the VUI into sps->vui, and the HRD into sps->hrd when it is present. sps must already
// have its pixel_format, chroma_format_idc and sps_max_sub_layers, and the colour description may
// replace pixel_format. There is no return value: if the layout looks wrong, the part from the
// default display window on is read a second time, and that second result stands.
void kr_hevc_parse_vui(KRBitReader *gb, NXCodecContext *avctx, int apply_defdispwin,
                       KRHEVCSPS *sps)
{
    KRHEVCVuiParameters *vui = &sps->vui;
    kr_h2645_decode_common_vui(gb, &vui->common, avctx);

    if (vui->common.video_signal_type_present_flag) {
        // Full range changes the format only for 8-bit 4:2:0, which has its own YUVJ variant. For
        // other formats the range is told by video_full_range_flag alone.
        if (vui->common.video_full_range_flag && sps->pixel_format == NX_PIX_FMT_YUV420P)
            sps->pixel_format = NX_PIX_FMT_YUVJ420P;
        // Matrix coefficients of 0 mean the identity matrix, so the planes hold G, B and R. Only
        // 4:4:4 formats are swapped, and the subsampling stays the same, which keeps the chroma
        // shifts computed before the VUI valid.
        if (vui->common.colour_description_present_flag && vui->common.matrix_coeffs == 0) {
            switch (sps->pixel_format) {
            case NX_PIX_FMT_YUV444P: sps->pixel_format = NX_PIX_FMT_GBRP; break;
            case NX_PIX_FMT_YUV444P10LE: sps->pixel_format = NX_PIX_FMT_GBRP10LE; break;
            case NX_PIX_FMT_YUV444P12LE: sps->pixel_format = NX_PIX_FMT_GBRP12LE; break;
            default: break;
            }
        }
    }

    vui->neutral_chroma_indication_flag = (int)kr_br_read1(gb);
    vui->field_seq_flag = (int)kr_br_read1(gb);
    vui->frame_field_info_present_flag = (int)kr_br_read1(gb);

    // Some encoders wrote the timing information where the default display
    // window belongs; the restore point lets the reading start over there.
    const KRBitReader restore_gb = *gb;
    const KRHEVCVuiParameters restore_vui = *vui;
    // Each retry condition below tests this flag, which limits the loop to two passes.
    bool retried = false;

    // The pattern is a 1 followed by twenty zero bits. Read as a window, that is a set flag and
    // then a left offset with at least twenty leading zeros, so over a million units. The bits are
    // only peeked at, which leaves them in place to be read as the timing flag and the start of
    // the tick count.
    if (kr_br_left(gb) >= 68 && kr_br_peek(gb, 21) == 0x100000) {
        vui->default_display_window_flag = 0;
        nx_log(avctx, NX_LOG_WARNING, "Invalid default display window\n");
    } else {
        vui->default_display_window_flag = (int)kr_br_read1(gb);
    }
    if (vui->default_display_window_flag) {
        read_window(gb, &vui->default_display_window, sps->chroma_format_idc);
        // The window is read even when it will be dropped, because the reader has to move past its
        // four codes.
        if (apply_defdispwin && ignore_crop(avctx))
            discard_window(avctx, "vui default display window", &vui->default_display_window);
    }

    // Reads timing information and then bitstream restrictions. When either seems to run off the
    // end, the reader and the VUI go back to the state saved before the default display window,
    // and the next pass takes the same bits as timing information. The window from the first pass
    // is lost with it.
    for (;;) {
        bool retry = false;
        vui->vui_timing_info_present_flag = (int)kr_br_read1(gb);
        if (vui->vui_timing_info_present_flag) {
            // The two 32-bit fields and the two flags after them need 66 bits. With fewer left,
            // the position is probably wrong, so the first pass gives up before storing anything.
            if (kr_br_left(gb) < 66 && !retried) {
                nx_log(avctx, NX_LOG_WARNING, "Strange VUI timing information, retrying...\n");
                retry = true;
            } else {
                vui->vui_num_units_in_tick = kr_br_read_long(gb, 32);
                vui->vui_time_scale = kr_br_read_long(gb, 32);
                if (retried)
                    nx_log(avctx, NX_LOG_INFO, "Retry got %u/%u fps\n", vui->vui_time_scale,
                           vui->vui_num_units_in_tick);
                vui->vui_poc_proportional_to_timing_flag = (int)kr_br_read1(gb);
                if (vui->vui_poc_proportional_to_timing_flag)
                    vui->vui_num_ticks_poc_diff_one_minus1 = (int)kr_br_read_ue_long(gb);
                vui->vui_hrd_parameters_present_flag = (int)kr_br_read1(gb);
                if (vui->vui_hrd_parameters_present_flag)
                    kr_hevc_parse_hrd(gb, 1, &sps->hrd, sps->sps_max_sub_layers);
            }
        }

        if (!retry) {
            vui->bitstream_restriction_flag = (int)kr_br_read1(gb);
            if (vui->bitstream_restriction_flag) {
                // Three flags and five Exp-Golomb codes of at least one bit each follow, so a
                // valid block needs 8 bits or more.
                if (kr_br_left(gb) < 8 && !retried) {
                    nx_log(avctx, NX_LOG_WARNING,
                           "Strange VUI bitstream restriction information, retrying from "
                           "timing information...\n");
                    retry = true;
                } else {
                    vui->tiles_fixed_structure_flag = (int)kr_br_read1(gb);
                    vui->motion_vectors_over_pic_boundaries_flag = (int)kr_br_read1(gb);
                    vui->restricted_ref_pic_lists_flag = (int)kr_br_read1(gb);
                    vui->min_spatial_segmentation_idc = (int)kr_br_read_ue_long(gb);
                    vui->max_bytes_per_pic_denom = (int)kr_br_read_ue_long(gb);
                    vui->max_bits_per_min_cu_denom = (int)kr_br_read_ue_long(gb);
                    vui->log2_max_mv_length_horizontal = (int)kr_br_read_ue_long(gb);
                    vui->log2_max_mv_length_vertical = (int)kr_br_read_ue_long(gb);
                }
            }
        }

        // The SPS parser reads the extension flag right after the VUI, so a VUI that leaves no bit
        // over is treated as misread.
        if (!retry && kr_br_left(gb) < 1 && !retried) {
            nx_log(avctx, NX_LOG_WARNING,
                   "Overread in VUI, retrying from timing information...\n");
            retry = true;
        }
        if (!retry)
            return;
        *gb = restore_gb;
        *vui = restore_vui;
        retried = true;
    }
}

// Reads the SPS fields in stream order, then derives the picture geometry and checks it. sps must
// come in zeroed, since fields such as separate_colour_plane_flag and the default display window
// are written only in some cases but used in all. Returns 0 or a negative error. On error sps may
// be half filled and may already hold a VPS reference, so the caller has to release it. *sps_id is
// set once the id has passed its range check.
int kr_hevc_parse_sps_fields(KRHEVCSPS *sps, KRBitReader *gb, unsigned *sps_id,
                             unsigned nuh_layer_id, int apply_defdispwin,
                             const KRHEVCVPS *const *vps_list, NXCodecContext *avctx)
{
    int ret;
    sps->vps_id = (int)kr_br_read(gb, 4);
    if (!vps_list[sps->vps_id]) {
        nx_log(avctx, NX_LOG_ERROR, "VPS %d does not exist\n", sps->vps_id);
        return NXERROR_INVALIDDATA;
    }
    sps->vps = static_cast<const KRHEVCVPS *>(nx_refstruct_ref_c(vps_list[sps->vps_id]));
    const KRHEVCVPS *vps = sps->vps;

    sps->sps_max_sub_layers = (int)kr_br_read(gb, 3) + 1;
    // In layers above 0 the 3-bit code 7, which gives 8 here, marks the short multilayer form.
    // Layer 1 with code 2 is an ordinary SPS with three sub-layers, and layer 0 takes the ordinary
    // path whatever the code.
    const bool multi_layer_ext = nuh_layer_id > 0 && sps->sps_max_sub_layers == 8;

    // The short form carries no profile, size, chroma format or bit depth. These come from the
    // representation format in the VPS, and the sub-layer count comes from there too.
    if (multi_layer_ext) {
        sps->sps_max_sub_layers = vps->vps_max_sub_layers;
        sps->sps_temporal_id_nesting_flag = 1;
        const uint32_t id = kr_br_read_ue_long(gb);
        if (id >= KR_HEVC_MAX_SPS_COUNT) {
            nx_log(avctx, NX_LOG_ERROR, "SPS id out of range: %d\n", (int)id);
            return NXERROR_INVALIDDATA;
        }
        *sps_id = id;
        // A VPS that describes a single layer has no extension data to inherit from. The separate
        // ENOSYS code lets a caller tell this case from a damaged stream.
        if (vps->num_layers == 1) {
            nx_log(avctx, NX_LOG_WARNING,
                   "SPS %d references an unsupported VPS extension. Ignoring\n", (int)id);
            return NXERROR(ENOSYS);
        }
        // The 8-bit index is read only if the update flag is set. An explicit index of 0 is
        // accepted because it names the one representation format used below.
        if (kr_br_read1(gb) && kr_br_read(gb, 8)) {
            nx_log(avctx, NX_LOG_ERROR, "sps_rep_format_idx!=0\n");
            return NXERROR_PATCHWELCOME;
        }
        sps->separate_colour_plane_flag = vps->rep_separate_colour_plane_flag;
        // With separate colour planes each plane is coded like a monochrome picture, so the rest
        // of the parser has to see format 0.
        sps->chroma_format_idc =
            sps->separate_colour_plane_flag ? 0 : vps->rep_chroma_format_idc;
        sps->pic_width_in_luma_samples = vps->rep_pic_width;
        sps->pic_height_in_luma_samples = vps->rep_pic_height;
        sps->bit_depth_luma = vps->rep_bit_depth_luma;
        sps->bit_depth_chroma = vps->rep_bit_depth_chroma;
        sps->conformance_window = {vps->rep_conformance_window.left,
                                   vps->rep_conformance_window.right,
                                   vps->rep_conformance_window.top,
                                   vps->rep_conformance_window.bottom};
        // Kept apart from the conformance window because the default display window may be added
        // to the cropping window further down.
        sps->cropping_window = sps->conformance_window;
        ret = nx_image_check_size((unsigned)sps->pic_width_in_luma_samples,
                                  (unsigned)sps->pic_height_in_luma_samples, 0, avctx);
        if (ret < 0)
            return ret;
    } else {
        if (sps->sps_max_sub_layers > vps->vps_max_sub_layers) {
            nx_log(avctx, NX_LOG_ERROR, "sps_max_sub_layers out of range: %d\n",
                   sps->sps_max_sub_layers);
            return NXERROR_INVALIDDATA;
        }
        sps->sps_temporal_id_nesting_flag = (uint8_t)kr_br_read1(gb);
        ret = kr_hevc_parse_profile_tier_level(gb, avctx, 1, &sps->ptl, sps->sps_max_sub_layers);
        if (ret < 0)
            return ret;
        // The id later indexes sps_list, so it must be in range before it is handed back.
        const uint32_t id = kr_br_read_ue_long(gb);
        if (id >= KR_HEVC_MAX_SPS_COUNT) {
            nx_log(avctx, NX_LOG_ERROR, "SPS id out of range: %d\n", (int)id);
            return NXERROR_INVALIDDATA;
        }
        *sps_id = id;

        const uint32_t chroma = kr_br_read_ue_long(gb);
        if (chroma > 3) {
            nx_log(avctx, NX_LOG_ERROR, "chroma_format_idc %d is invalid\n", (int)chroma);
            return NXERROR_INVALIDDATA;
        }
        sps->chroma_format_idc = (int)chroma;
        if (chroma == 3)
            sps->separate_colour_plane_flag = (uint8_t)kr_br_read1(gb);
        if (sps->separate_colour_plane_flag)
            sps->chroma_format_idc = 0;

        const uint32_t w = kr_br_read_ue_long(gb);
        const uint32_t h = kr_br_read_ue_long(gb);
        // Checked on the unsigned values, before they are narrowed to int.
        ret = nx_image_check_size(w, h, 0, avctx);
        if (ret < 0)
            return ret;
        sps->pic_width_in_luma_samples = (int)w;
        sps->pic_height_in_luma_samples = (int)h;

        sps->conformance_window_flag = (uint8_t)kr_br_read1(gb);
        // Must follow the separate-plane adjustment above, because the units of the window depend
        // on the final chroma_format_idc.
        if (sps->conformance_window_flag) {
            read_window(gb, &sps->conformance_window, sps->chroma_format_idc);
            if (ignore_crop(avctx))
                discard_window(avctx, "sps conformance window", &sps->conformance_window);
        }

        const int luma = (int)kr_br_read_ue31(gb) + 8;
        // This limit only rejects values outside the syntax. Depths such as 11 or 14 get through
        // and are refused when the pixel format is chosen.
        if (luma > 16) {
            nx_log(avctx, NX_LOG_ERROR, "Luma bit depth (%d) is out of range\n", luma);
            return NXERROR_INVALIDDATA;
        }
        const int chroma_depth = (int)kr_br_read_ue31(gb) + 8;
        if (chroma_depth > 16) {
            nx_log(avctx, NX_LOG_ERROR, "Chroma bit depth (%d) is out of range\n", chroma_depth);
            return NXERROR_INVALIDDATA;
        }
        sps->bit_depth_luma = luma;
        sps->bit_depth_chroma = chroma_depth;
        // One pixel format covers all planes, so the two depths have to match. Monochrome is
        // exempt because it has no chroma planes.
        if (sps->chroma_format_idc && luma != chroma_depth) {
            nx_log(avctx, NX_LOG_ERROR,
                   "Luma bit depth (%d) is different from chroma bit depth (%d), this is "
                   "unsupported.\n",
                   luma, chroma_depth);
            return NXERROR_INVALIDDATA;
        }
        sps->cropping_window = sps->conformance_window;
    }

    // Has to come before the VUI, which may refine this choice into a full-range or GBR format.
    sps->pixel_format = pick_pixel_format(sps->chroma_format_idc, sps->bit_depth_luma);
    if (sps->pixel_format == NX_PIX_FMT_NONE) {
        nx_log(avctx, NX_LOG_ERROR,
               "The following bit-depths are currently specified: 8, 9, 10 and 12 bits, "
               "chroma_format_idc is %d, depth is %d\n",
               sps->chroma_format_idc, sps->bit_depth_luma);
        return NXERROR_INVALIDDATA;
    }
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(sps->pixel_format);
    // Index 0 is luma and is never shifted. For 4:2:0 both chroma planes get 1 and 1, so a
    // 1920x1080 picture has 960x540 chroma planes.
    sps->chroma_shift_x[0] = sps->chroma_shift_y[0] = 0;
    for (int p = 1; p < 3; p++) {
        sps->chroma_shift_x[p] = desc->log2_chroma_w;
        sps->chroma_shift_y[p] = desc->log2_chroma_h;
    }
    // 1 when a sample takes two bytes, 0 when it takes one. The plane filling in the slice code
    // picks its write size by this.
    sps->sample_shift = sps->bit_depth_luma > 8;

    const uint32_t poc_minus4 = kr_br_read_ue_long(gb);
    // Limits the low part of the picture order count to 4 to 16 bits, so the long-term entries
    // read with this width fit their uint16_t storage.
    if (poc_minus4 > 12) {
        nx_log(avctx, NX_LOG_ERROR, "log2_max_pic_order_cnt_lsb_minus4 out range: %d\n",
               (int)poc_minus4);
        return NXERROR_INVALIDDATA;
    }
    sps->log2_max_poc_lsb = (int)poc_minus4 + 4;

    // The short form has no per-sub-layer values, so each sub-layer gets the same limits from the
    // VPS.
    if (multi_layer_ext) {
        for (int i = 0; i < sps->sps_max_sub_layers; i++) {
            sps->sub_layer_dpb[i].max_dec_pic_buffering = vps->ml_max_dec_pic_buffering;
            sps->sub_layer_dpb[i].max_num_reorder_pics = vps->ml_max_num_reorder_pics;
            sps->sub_layer_dpb[i].max_latency_increase = vps->ml_max_latency_increase;
        }
    } else if ((ret = parse_sub_layer_ordering(gb, avctx, sps)) < 0) {
        return ret;
    }

    // All four codes are read before the first check, in stream order. The transform size is
    // widened to 64 bits because adding 2 to a code near the 32-bit limit would wrap to a small
    // number and pass the comparison below.
    const uint32_t min_cb_minus3 = kr_br_read_ue_long(gb);
    const uint32_t diff_cb = kr_br_read_ue_long(gb);
    const uint64_t min_tb = (uint64_t)kr_br_read_ue_long(gb) + 2;
    const uint32_t diff_tb = kr_br_read_ue_long(gb);
    // These loose bounds keep the later sums small, at most 30 + 30 for the CTB size. The real
    // limits are applied to the sums once the geometry is derived.
    if (min_cb_minus3 > 27) {
        nx_log(avctx, NX_LOG_ERROR, "Invalid value %d for log2_min_cb_size",
               (int)(min_cb_minus3 + 3));
        return NXERROR_INVALIDDATA;
    }
    sps->log2_min_cb_size = (int)min_cb_minus3 + 3;
    if (diff_cb > 30) {
        nx_log(avctx, NX_LOG_ERROR, "Invalid value %d for log2_diff_max_min_coding_block_size",
               (int)diff_cb);
        return NXERROR_INVALIDDATA;
    }
    sps->log2_diff_max_min_coding_block_size = (int)diff_cb;
    // The smallest transform block must be smaller than the smallest coding block. With 8x8 coding
    // blocks (log2 of 3) only 4x4 transforms (log2 of 2) pass.
    if (min_tb >= (uint64_t)sps->log2_min_cb_size) {
        nx_log(avctx, NX_LOG_ERROR, "Invalid value for log2_min_tb_size");
        return NXERROR_INVALIDDATA;
    }
    sps->log2_min_tb_size = (int)min_tb;
    if (diff_tb > 30) {
        nx_log(avctx, NX_LOG_ERROR,
               "Invalid value %d for log2_diff_max_min_transform_block_size", (int)diff_tb);
        return NXERROR_INVALIDDATA;
    }
    sps->log2_diff_max_min_transform_block_size = (int)diff_tb;
    sps->log2_max_tb_size = sps->log2_min_tb_size + (int)diff_tb;

    // Held in locals because their upper bound depends on log2_ctb_size, which is not yet known or
    // checked.
    const uint32_t depth_inter = kr_br_read_ue_long(gb);
    const uint32_t depth_intra = kr_br_read_ue_long(gb);

    sps->scaling_list_enabled_flag = (uint8_t)kr_br_read1(gb);
    if (sps->scaling_list_enabled_flag) {
        // The defaults go in first, so they remain in force when the stream enables scaling lists
        // but sends none.
        kr_hevc_set_default_scaling_lists(&sps->scaling_list);
        if (multi_layer_ext && kr_br_read1(gb)) {
            nx_log(avctx, NX_LOG_ERROR, "sps_infer_scaling_list_flag=1 not supported\n");
            return NXERROR_PATCHWELCOME;
        }
        // This is the flag for explicit lists. In the short form it comes after the inference flag
        // tested above, so the two reads consume two different bits.
        if (kr_br_read1(gb) &&
            (ret = kr_hevc_parse_scaling_list_data(gb, avctx, &sps->scaling_list, sps)) < 0)
            return ret;
    }

    sps->amp_enabled_flag = (uint8_t)kr_br_read1(gb);
    sps->sample_adaptive_offset_enabled_flag = (uint8_t)kr_br_read1(gb);
    sps->pcm_enabled_flag = (uint8_t)kr_br_read1(gb);
    if (sps->pcm_enabled_flag) {
        // Four bits plus one give depths of 1 to 16. PCM samples may be coarser than the picture
        // but not finer: for an 8-bit picture 8 passes and 9 is refused.
        sps->pcm_bit_depth = (uint8_t)(kr_br_read(gb, 4) + 1);
        sps->pcm_bit_depth_chroma = (uint8_t)(kr_br_read(gb, 4) + 1);
        sps->log2_min_pcm_cb_size = (int)(kr_br_read_ue_long(gb) + 3);
        sps->log2_max_pcm_cb_size =
            (int)((unsigned)sps->log2_min_pcm_cb_size + kr_br_read_ue_long(gb));
        const int pcm_max = sps->pcm_bit_depth > sps->pcm_bit_depth_chroma
                                ? sps->pcm_bit_depth
                                : sps->pcm_bit_depth_chroma;
        if (pcm_max > sps->bit_depth_luma) {
            nx_log(avctx, NX_LOG_ERROR,
                   "PCM bit depth (%d, %d) is greater than normal bit depth (%d)\n",
                   sps->pcm_bit_depth, sps->pcm_bit_depth_chroma, sps->bit_depth_luma);
            return NXERROR_INVALIDDATA;
        }
        sps->pcm_loop_filter_disabled_flag = (uint8_t)kr_br_read1(gb);
    }

    const uint32_t num_st = kr_br_read_ue_long(gb);
    // Bounds the writes into st_rps. The sets are then parsed in ascending order, because a set
    // can be predicted from one before it.
    if (num_st > KR_HEVC_MAX_SHORT_TERM_REF_PIC_SETS) {
        nx_log(avctx, NX_LOG_ERROR, "Too many short term RPS: %d.\n", (int)num_st);
        return NXERROR_INVALIDDATA;
    }
    sps->num_short_term_ref_pic_sets = num_st;
    for (unsigned i = 0; i < num_st; i++)
        if ((ret = kr_hevc_parse_st_ref_pic_set(gb, avctx, &sps->st_rps[i], sps, 0)) < 0)
            return ret;

    sps->long_term_ref_pics_present_flag = (uint8_t)kr_br_read1(gb);
    if (sps->long_term_ref_pics_present_flag) {
        const uint32_t n = kr_br_read_ue_long(gb);
        if (n > KR_HEVC_MAX_LONG_TERM_REF_PICS) {
            nx_log(avctx, NX_LOG_ERROR, "Too many long term ref pics: %d.\n", (int)n);
            return NXERROR_INVALIDDATA;
        }
        sps->num_long_term_ref_pics_sps = (uint8_t)n;
        sps->used_by_curr_pic_lt_sps = 0;
        for (uint32_t i = 0; i < n; i++) {
            sps->lt_ref_pic_poc_lsb_sps[i] = (uint16_t)kr_br_read(gb, sps->log2_max_poc_lsb);
            // Bit i belongs to long-term entry i, so flags 1, 0, 1 give a mask of 5.
            sps->used_by_curr_pic_lt_sps |= kr_br_read1(gb) << i;
        }
    }

    sps->sps_temporal_mvp_enabled_flag = (uint8_t)kr_br_read1(gb);
    sps->strong_intra_smoothing_enabled_flag = (uint8_t)kr_br_read1(gb);

    // The aspect ratio starts as 0/1, meaning unknown, and keeps that value when there is no VUI.
    sps->vui.common.sar = NXRational{0, 1};
    sps->vui_parameters_present_flag = (int)kr_br_read1(gb);
    if (sps->vui_parameters_present_flag)
        kr_hevc_parse_vui(gb, avctx, apply_defdispwin, sps);

    sps->sps_extension_present_flag = (uint8_t)kr_br_read1(gb);
    if (sps->sps_extension_present_flag) {
        sps->sps_range_extension_flag = (uint8_t)kr_br_read1(gb);
        sps->sps_multilayer_extension_flag = (uint8_t)kr_br_read1(gb);
        sps->sps_3d_extension_flag = (uint8_t)kr_br_read1(gb);
        sps->sps_scc_extension_flag = (uint8_t)kr_br_read1(gb);
        // The four remaining extension bits are skipped. The bodies of the extensions follow in
        // the order of their flags, so the blocks below must stay in this order.
        kr_br_skip(gb, 4);
        if (sps->sps_range_extension_flag)
            parse_range_extension(gb, avctx, sps);
        if (sps->sps_multilayer_extension_flag)
            kr_br_skip(gb, 1);
        // The content is stepped over without being stored, so that a screen-content extension
        // after it starts at the right bit.
        if (sps->sps_3d_extension_flag) {
            kr_br_skip(gb, 2);
            kr_br_read_ue_long(gb);
            kr_br_skip(gb, 7);
            kr_br_read_ue_long(gb);
            kr_br_skip(gb, 5);
            nx_log(avctx, NX_LOG_WARNING, "sps_3d_extension_flag not yet implemented\n");
        }
        if (sps->sps_scc_extension_flag && (ret = parse_scc_extension(gb, avctx, sps)) < 0)
            return ret;
    }

    KRHEVCWindowOffsets &crop = sps->cropping_window;
    // The display window is relative to the conformance window, so the offsets add up: 8 rows off
    // the bottom plus 4 more crop 12.
    if (apply_defdispwin) {
        const KRHEVCWindowOffsets &d = sps->vui.default_display_window;
        crop.left += d.left;
        crop.right += d.right;
        crop.top += d.top;
        crop.bottom += d.bottom;
    }
    // The sums are taken in 64 bits so that two large offsets cannot wrap into a small total. They
    // must stay below the picture size, which leaves at least one column and one row: a width of
    // 1920 with 960 cropped on each side is refused.
    if ((uint64_t)crop.left + crop.right >= INT32_MAX ||
        (uint64_t)crop.top + crop.bottom >= INT32_MAX ||
        (uint64_t)crop.left + crop.right >= (uint64_t)sps->pic_width_in_luma_samples ||
        (uint64_t)crop.top + crop.bottom >= (uint64_t)sps->pic_height_in_luma_samples) {
        nx_log(avctx, NX_LOG_WARNING, "Invalid cropping offsets: %u/%u/%u/%u\n", crop.left,
               crop.right, crop.top, crop.bottom);
        // Bad cropping does not affect decoding, so lenient mode shows the full picture and clears
        // both windows.
        if (explode(avctx))
            return NXERROR_INVALIDDATA;
        nx_log(avctx, NX_LOG_WARNING, "Displaying the whole video surface.\n");
        crop = {};
        sps->conformance_window = {};
    }

    sps->log2_ctb_size = sps->log2_min_cb_size + sps->log2_diff_max_min_coding_block_size;
    // The smallest prediction block unit is half a smallest coding block on each side.
    sps->log2_min_pb_size = sps->log2_min_cb_size - 1;
    // Together with the next check this allows CTBs of 16, 32 and 64 samples. Both must run before
    // the shift that computes ctb.
    if (sps->log2_ctb_size > 6) {
        nx_log(avctx, NX_LOG_ERROR, "CTB size out of range: 2^%d\n", sps->log2_ctb_size);
        return NXERROR_INVALIDDATA;
    }
    if (sps->log2_ctb_size < 4) {
        nx_log(avctx, NX_LOG_ERROR,
               "log2_ctb_size %d differs from the bounds of any known profile\n",
               sps->log2_ctb_size);
        nxpriv_report_missing_feature(avctx, "log2_ctb_size %d", sps->log2_ctb_size);
        return NXERROR_INVALIDDATA;
    }
    const int ctb = 1 << sps->log2_ctb_size;
    // Rounds up, since the last column and row of CTBs may be partly outside the picture. With
    // 64-sample CTBs, 1920x1080 gives 30 by 17, so 510 CTBs.
    sps->pic_width_in_ctbs = (sps->pic_width_in_luma_samples + ctb - 1) >> sps->log2_ctb_size;
    sps->pic_height_in_ctbs = (sps->pic_height_in_luma_samples + ctb - 1) >> sps->log2_ctb_size;
    sps->pic_size_in_ctbs = sps->pic_width_in_ctbs * sps->pic_height_in_ctbs;
    // These divisions do not round up. They are exact because the size is required below to be a
    // multiple of the smallest coding block, and the transform and prediction units are smaller
    // powers of two.
    sps->pic_width_in_min_cbs = sps->pic_width_in_luma_samples >> sps->log2_min_cb_size;
    sps->pic_height_in_min_cbs = sps->pic_height_in_luma_samples >> sps->log2_min_cb_size;
    sps->pic_width_in_min_tbs = sps->pic_width_in_luma_samples >> sps->log2_min_tb_size;
    sps->pic_height_in_min_tbs = sps->pic_height_in_luma_samples >> sps->log2_min_tb_size;
    sps->pic_width_in_min_pbs = sps->pic_width_in_luma_samples >> sps->log2_min_pb_size;
    sps->pic_height_in_min_pbs = sps->pic_height_in_luma_samples >> sps->log2_min_pb_size;
    // Extracts the position inside a CTB from a coordinate in smallest transform blocks. A
    // 64-sample CTB with 4x4 transforms has 16 per side, giving a mask of 15.
    sps->ctb_min_tb_mask = (1 << (sps->log2_ctb_size - sps->log2_min_tb_size)) - 1;
    // Six QP steps per bit above 8, so 10-bit video has an offset of 12.
    sps->qp_bd_offset = 6 * (sps->bit_depth_luma - 8);

    const int min_cb_mask = (1 << sps->log2_min_cb_size) - 1;
    // A height of 1080 passes with 8x8 smallest coding blocks but fails with 16x16, where 8 rows
    // are left over.
    if ((sps->pic_width_in_luma_samples & min_cb_mask) ||
        (sps->pic_height_in_luma_samples & min_cb_mask)) {
        nx_log(avctx, NX_LOG_ERROR, "Invalid coded frame dimensions.\n");
        return NXERROR_INVALIDDATA;
    }
    // The number of times a CTB can be halved before reaching the smallest transform: 4 for 64
    // down to 4. It cannot be negative, because the smallest transform was checked to be below the
    // smallest coding block.
    const uint32_t depth_bound = (uint32_t)(sps->log2_ctb_size - sps->log2_min_tb_size);
    if (depth_inter > depth_bound) {
        nx_log(avctx, NX_LOG_ERROR, "max_transform_hierarchy_depth_inter out of range: %d\n",
               (int)depth_inter);
        return NXERROR_INVALIDDATA;
    }
    sps->max_transform_hierarchy_depth_inter = (int)depth_inter;
    if (depth_intra > depth_bound) {
        nx_log(avctx, NX_LOG_ERROR, "max_transform_hierarchy_depth_intra out of range: %d\n",
               (int)depth_intra);
        return NXERROR_INVALIDDATA;
    }
    sps->max_transform_hierarchy_depth_intra = (int)depth_intra;
    // A transform can be no larger than 32x32 and no larger than the CTB, so 16-sample CTBs lower
    // the bound from 5 to 4.
    const int tb_bound = sps->log2_ctb_size < 5 ? sps->log2_ctb_size : 5;
    if (sps->log2_max_tb_size > tb_bound) {
        nx_log(avctx, NX_LOG_ERROR, "max transform block size out of range: %d\n",
               sps->log2_max_tb_size);
        return NXERROR_INVALIDDATA;
    }
    // The reads above are not checked one by one, so this test is what refuses an SPS that ended
    // early. It must stay after the last read.
    if (kr_br_left(gb) < 0) {
        nx_log(avctx, NX_LOG_ERROR, "Overread SPS by %d bits\n", -kr_br_left(gb));
        return NXERROR_INVALIDDATA;
    }
    return 0;
}

// Parses one SPS into a new reference-counted object and puts it into the parameter set store. The
// VPS it names must be in ps->vps_list beforehand. Returns 0 on success or for an exact repeat. On
// failure the new object is released and the stored SPS is left as it was.
int kr_hevc_decode_sps(KRBitReader *gb, NXCodecContext *avctx, KRHEVCParamSetStore *ps,
                       unsigned nuh_layer_id, int apply_defdispwin)
{
    auto *sps = static_cast<KRHEVCSPS *>(
        nx_refstruct_alloc_ext(sizeof(KRHEVCSPS), 0, nullptr, kr_hevc_sps_release_cb));
    if (!sps)
        return NXERROR(ENOMEM);
    nx_log(avctx, NX_LOG_DEBUG, "Decoding SPS\n");

    // The whole payload is kept, rounded up to full bytes (13 bits take 2), so that a later SPS
    // with the same id can be compared byte for byte.
    sps->raw_size = (gb->bit_size + 7) / 8;
    sps->raw_data = static_cast<uint8_t *>(nx_memdup(gb->data, (size_t)sps->raw_size));
    // A null copy counts as an allocation failure only when there was something to copy.
    if (!sps->raw_data && sps->raw_size) {
        nx_refstruct_unref(&sps);
        return NXERROR(ENOMEM);
    }

    unsigned sps_id = 0;
    const int ret = kr_hevc_parse_sps_fields(sps, gb, &sps_id, nuh_layer_id, apply_defdispwin,
                                             ps->vps_list, avctx);
    if (ret < 0) {
        nx_refstruct_unref(&sps);
        return ret;
    }

    if (avctx && (avctx->debug & NX_DEBUG_BITSTREAM)) {
        const KRHEVCWindowOffsets &c = sps->cropping_window;
        nx_log(avctx, NX_LOG_DEBUG,
               "Parsed SPS: id %d; coded wxh: %dx%d; cropped wxh: %dx%d; pix_fmt: %s.\n",
               (int)sps_id, sps->pic_width_in_luma_samples, sps->pic_height_in_luma_samples,
               sps->pic_width_in_luma_samples - (int)(c.left + c.right),
               sps->pic_height_in_luma_samples - (int)(c.top + c.bottom),
               nx_get_pix_fmt_name(sps->pixel_format));
    }

    // An identical repeat keeps the stored object and the PPSs built on it.
    if (const KRHEVCSPS *old = ps->sps_list[sps_id];
        old && old->raw_size == sps->raw_size &&
        !memcmp(old->raw_data, sps->raw_data, (size_t)sps->raw_size)) {
        // Only the new copy is dropped. It has to be parsed before the comparison because the id
        // that selects the old entry is known only then.
        nx_refstruct_unref(&sps);
        return 0;
    }
    // The object is handed to the store here, so it is neither used nor released afterwards in
    // this function.
    kr_hevc_ps_store_sps(ps, (int)sps_id, sps);
    return 0;
}
