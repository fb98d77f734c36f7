// HEVC picture parameter set with its extensions, and the tile and scan
// tables that CTU decoding walks.
#include <cstring>

#include "libnxcodec/hevc/ps.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/refstruct.h"

namespace {

// Turns the bits of a picture parameter set into a KRHEVCPPS and derives the tables that map CTBs
// between raster order, tile order and tiles. kr_hevc_decode_pps drives the work: it allocates the
// object, sets defaults, takes a reference on the SPS, runs parse_pps and then
// kr_hevc_pps_build_tables, and only then puts the result in the parameter set store. The parse
// helpers share one bit reader, so each must consume exactly its own syntax elements before the
// next one runs. Errors travel up as negative codes, and the half-filled object is dropped in one
// place, at the end of kr_hevc_decode_pps.
int ilog2(uint32_t v) { return 31 - __builtin_clz(v | 1); }

// Reads past a 3D-extension depth lookup table; only its size matters.
void skip_3d_extension(KRBitReader *gb, KRHEVCPPS *pps)
{
    const int layers = (int)kr_br_read(gb, 6) + 1;
    pps->pps_bit_depth_for_depth_layers_minus8 = (uint8_t)kr_br_read(gb, 4);
    const int v = pps->pps_bit_depth_for_depth_layers_minus8 + 8;
    for (int i = 0; i < layers; i++) {
        if (!kr_br_read1(gb)) // dlt_flag
            continue;
        if (kr_br_read1(gb)) // dlt_pred_flag
            continue;
        if (kr_br_read1(gb)) { // dlt_val_flags_present_flag
            // One flag is coded for each possible depth value, so 8-bit depth skips 256 bits.
            kr_br_skip_long(gb, 1 << v);
            continue;
        }
        const uint32_t num_val = kr_br_read_long(gb, v);
        uint32_t max_diff = 0;
        int64_t min_diff_minus1 = -1;
        if (num_val >= 2)
            max_diff = kr_br_read_long(gb, v);
        // The field is just wide enough to hold max_diff: a max_diff of 5 gives ilog2 2 and so a
        // 3-bit read.
        if (num_val > 2 && max_diff)
            min_diff_minus1 = kr_br_read_long(gb, ilog2(max_diff) + 1);
        if ((int64_t)max_diff > min_diff_minus1 + 1) {
            const int bits = ilog2((uint32_t)(max_diff - min_diff_minus1 - 1)) + 1;
            // The product is formed in 64 bits and capped, because the skip length is passed as an
            // int and a large num_val times bits could exceed it.
            kr_br_skip_long(gb, (int)((num_val - 1) * (uint64_t)bits > INT32_MAX
                                          ? INT32_MAX
                                          : (num_val - 1) * (uint64_t)bits));
        }
    }
}

// Walks the octant tree of the colour mapping table recursively, only to move the reader past it.
// A split flag is present only above the maximum depth, so the recursion ends at cm_octant_depth,
// which is a 2-bit field and thus at most 3. res_ls_bits must be the width the caller derived from
// the table header, or every later read is misaligned.
void skip_colour_mapping_octants(KRBitReader *gb, const KRHEVCPPS *pps, int depth,
                                 int res_ls_bits)
{
    if (depth < pps->cm_octant_depth && kr_br_read1(gb)) {
        for (int k = 0; k < 8; k++)
            skip_colour_mapping_octants(gb, pps, depth + 1, res_ls_bits);
        return;
    }
    // A leaf holds 1, 2, 4 or 8 luma partitions, each with four vertices, and each vertex has one
    // flag that says whether its three coefficients are coded.
    const int parts = 1 << pps->cm_y_part_num_log2;
    for (int p = 0; p < parts; p++)
        for (int v = 0; v < 4; v++) {
            if (!kr_br_read1(gb))
                continue;
            for (int c = 0; c < 3; c++) {
                const uint32_t q = kr_br_read_ue_long(gb);
                const uint32_t r = kr_br_read_long(gb, res_ls_bits);
                // The sign bit is present only for a nonzero coefficient, so q and r have to be
                // decoded even though their values are dropped.
                if (q || r)
                    kr_br_skip(gb, 1);
            }
        }
}

// Reads the range extension. The SPS must already be attached, since its bit depths bound the SAO
// scales. Returns 0 or NXERROR_INVALIDDATA.
int parse_range_extension(KRBitReader *gb, void *logctx, KRHEVCPPS *pps, const KRHEVCSPS *sps)
{
    if (pps->transform_skip_enabled_flag)
        pps->log2_max_transform_skip_block_size = (uint8_t)(kr_br_read_ue31(gb) + 2);
    pps->cross_component_prediction_enabled_flag = (uint8_t)kr_br_read1(gb);
    pps->chroma_qp_offset_list_enabled_flag = (uint8_t)kr_br_read1(gb);
    if (pps->chroma_qp_offset_list_enabled_flag) {
        pps->diff_cu_chroma_qp_offset_depth = (uint8_t)kr_br_read_ue31(gb);
        const unsigned len_minus1 = kr_br_read_ue31(gb);
        // The length is checked before the loop so that at most six entries are written to each
        // offset list.
        if (len_minus1 > 5) {
            nx_log(logctx, NX_LOG_ERROR,
                   "chroma_qp_offset_list_len_minus1 shall be in the range [0, 5].\n");
            return NXERROR_INVALIDDATA;
        }
        pps->chroma_qp_offset_list_len_minus1 = (uint8_t)len_minus1;
        for (unsigned i = 0; i <= len_minus1; i++) {
            const int cb = kr_br_read_se(gb);
            const int cr = kr_br_read_se(gb);
            pps->cb_qp_offset_list[i] = (int8_t)cb;
            pps->cr_qp_offset_list[i] = (int8_t)cr;
            if (cb)
                nx_log(logctx, NX_LOG_WARNING, "cb_qp_offset_list not tested yet.\n");
            if (cr)
                nx_log(logctx, NX_LOG_WARNING, "cb_qp_offset_list not tested yet.\n");
        }
    }
    const unsigned luma = kr_br_read_ue31(gb);
    const unsigned chroma = kr_br_read_ue31(gb);
    // The largest SAO shift is the bit depth above 10: 12-bit video allows 0 to 2, while 8-bit and
    // 10-bit video allow only 0.
    const int luma_max = sps->bit_depth_luma > 10 ? sps->bit_depth_luma - 10 : 0;
    const int chroma_max = sps->bit_depth_chroma > 10 ? sps->bit_depth_chroma - 10 : 0;
    if (luma > (unsigned)luma_max || chroma > (unsigned)chroma_max)
        return NXERROR_INVALIDDATA;
    pps->log2_sao_offset_scale_luma = (uint8_t)luma;
    pps->log2_sao_offset_scale_chroma = (uint8_t)chroma;
    return 0;
}

// Reads the multilayer extension, with the colour mapping table as its last part. It needs the VPS
// behind the SPS for the layer count.
int parse_multilayer_extension(KRBitReader *gb, void *logctx, KRHEVCPPS *pps,
                               const KRHEVCSPS *sps)
{
    pps->poc_reset_info_present_flag = (uint8_t)kr_br_read1(gb);
    pps->pps_infer_scaling_list_flag = (uint8_t)kr_br_read1(gb);
    if (pps->pps_infer_scaling_list_flag)
        pps->pps_scaling_list_ref_layer_id = (uint8_t)kr_br_read(gb, 6);
    const int num = kr_br_read_ue(gb);
    // A negative value is a failed read. Otherwise the count must stay below the layer count, so a
    // two-layer stream may carry one entry at most.
    if (num < 0 || num >= sps->vps->vps_max_layers)
        return NXERROR_INVALIDDATA;
    pps->num_ref_loc_offsets = (uint8_t)num;
    for (int i = 0; i < num; i++) {
        const int id = (int)kr_br_read(gb, 6);
        // The present flags are indexed by position i in the list, but the offsets and phases by
        // layer id. A reader of these arrays has to go through ref_loc_offset_layer_id to pair
        // them, and a repeated id overwrites the values read earlier for that layer.
        pps->ref_loc_offset_layer_id[i] = (uint8_t)id;
        pps->scaled_ref_layer_offset_present_flag[i] = (uint8_t)kr_br_read1(gb);
        if (pps->scaled_ref_layer_offset_present_flag[i]) {
            pps->scaled_ref_layer_left_offset[id] = (int16_t)kr_br_read_se(gb);
            pps->scaled_ref_layer_top_offset[id] = (int16_t)kr_br_read_se(gb);
            pps->scaled_ref_layer_right_offset[id] = (int16_t)kr_br_read_se(gb);
            pps->scaled_ref_layer_bottom_offset[id] = (int16_t)kr_br_read_se(gb);
        }
        pps->ref_region_offset_present_flag[i] = (uint8_t)kr_br_read1(gb);
        if (pps->ref_region_offset_present_flag[i]) {
            pps->ref_region_left_offset[id] = (int16_t)kr_br_read_se(gb);
            pps->ref_region_top_offset[id] = (int16_t)kr_br_read_se(gb);
            pps->ref_region_right_offset[id] = (int16_t)kr_br_read_se(gb);
            pps->ref_region_bottom_offset[id] = (int16_t)kr_br_read_se(gb);
        }
        pps->resample_phase_set_present_flag[i] = (uint8_t)kr_br_read1(gb);
        if (pps->resample_phase_set_present_flag[i]) {
            pps->phase_hor_luma[id] = (uint8_t)kr_br_read_ue31(gb);
            pps->phase_ver_luma[id] = (uint8_t)kr_br_read_ue31(gb);
            // Chroma phases are coded with 8 added, so a coded 8 means phase 0 and a coded 0 means
            // -8.
            pps->phase_hor_chroma[id] = (int8_t)(kr_br_read_ue(gb) - 8);
            pps->phase_ver_chroma[id] = (int8_t)(kr_br_read_ue(gb) - 8);
        }
    }
    pps->colour_mapping_enabled_flag = (uint8_t)kr_br_read1(gb);
    if (pps->colour_mapping_enabled_flag)
        return kr_hevc_parse_colour_mapping_table(gb, logctx, pps);
    return 0;
}

// Reads the screen content extension: current picture referencing, the adaptive colour transform
// offsets and the initial palette predictor. The range and bit depth checks come before the values
// they guard are stored.
int parse_scc_extension(KRBitReader *gb, void *logctx, KRHEVCPPS *pps, const KRHEVCSPS *sps)
{
    pps->pps_curr_pic_ref_enabled_flag = (uint8_t)kr_br_read1(gb);
    pps->residual_adaptive_colour_transform_enabled_flag = (uint8_t)kr_br_read1(gb);
    if (pps->residual_adaptive_colour_transform_enabled_flag) {
        pps->pps_slice_act_qp_offsets_present_flag = (uint8_t)kr_br_read1(gb);
        // The offsets are coded with 5, 5 and 3 added, so the accepted coded values are -7 to 17
        // for Y and Cb and -9 to 15 for Cr. The subtraction is done in 64 bits so that a very
        // negative coded value cannot overflow before the range check.
        const int64_t y = (int64_t)kr_br_read_se(gb) - 5;
        const int64_t cb = (int64_t)kr_br_read_se(gb) - 5;
        const int64_t cr = (int64_t)kr_br_read_se(gb) - 3;
        if (y < -12 || y > 12 || cb < -12 || cb > 12 || cr < -12 || cr > 12) {
            nx_log(logctx, NX_LOG_ERROR,
                   "PpsActQpOffsetY/Cb/Cr shall be in the range of [-12, 12].\n");
            return NXERROR_INVALIDDATA;
        }
        pps->pps_act_y_qp_offset = (int8_t)y;
        pps->pps_act_cb_qp_offset = (int8_t)cb;
        pps->pps_act_cr_qp_offset = (int8_t)cr;
    }
    pps->pps_palette_predictor_initializers_present_flag = (uint8_t)kr_br_read1(gb);
    if (pps->pps_palette_predictor_initializers_present_flag) {
        const int n = kr_br_read_ue(gb);
        // Zero is valid and means an explicitly empty predictor list; no depth fields or entries
        // follow it.
        if (n) {
            if (n < 0 || n > KR_HEVC_MAX_PALETTE_PREDICTOR_SIZE) {
                nx_log(logctx, NX_LOG_ERROR,
                       "pps_num_palette_predictor_initializers out of range: %u\n",
                       (unsigned)n);
                return NXERROR_INVALIDDATA;
            }
            pps->pps_num_palette_predictor_initializers = (uint8_t)n;
            pps->monochrome_palette_flag = (uint8_t)kr_br_read1(gb);
            const unsigned luma = kr_br_read_ue31(gb) + 8;
            // The coded depths must repeat those of the SPS, because they also set how many bits
            // each initializer takes below.
            if (luma != (unsigned)sps->bit_depth_luma)
                return NXERROR_INVALIDDATA;
            pps->luma_bit_depth_entry = (uint8_t)luma;
            if (!pps->monochrome_palette_flag) {
                const unsigned chroma = kr_br_read_ue31(gb) + 8;
                if (chroma != (unsigned)sps->bit_depth_chroma)
                    return NXERROR_INVALIDDATA;
                pps->chroma_bit_depth_entry = (uint8_t)chroma;
            }
            // A monochrome palette carries luma entries only, and its chroma depth is neither read
            // nor used.
            const int comps = pps->monochrome_palette_flag ? 1 : 3;
            for (int c = 0; c < comps; c++) {
                const int depth = c ? pps->chroma_bit_depth_entry : pps->luma_bit_depth_entry;
                for (int i = 0; i < n; i++)
                    pps->pps_palette_predictor_initializer[c][i] = (uint16_t)kr_br_read(gb, depth);
            }
        }
    }
    return 0;
}

// Reads the tile grid. Explicit sizes are stored here, while for uniform spacing the two arrays
// are only allocated and kr_hevc_pps_build_tables fills them in. Nothing is freed on failure; the
// arrays hang on the pps, which kr_hevc_decode_pps releases.
int parse_tiles(KRBitReader *gb, void *logctx, KRHEVCPPS *pps, const KRHEVCSPS *sps)
{
    const int cols_minus1 = kr_br_read_ue(gb);
    // Every tile is at least one CTB wide, so there cannot be more columns than CTBs in a row. The
    // same holds for rows below.
    if (cols_minus1 < 0 || cols_minus1 >= sps->pic_width_in_ctbs) {
        nx_log(logctx, NX_LOG_ERROR, "num_tile_columns_minus1 out of range: %d\n", cols_minus1);
        return cols_minus1 < 0 ? cols_minus1 : NXERROR_INVALIDDATA;
    }
    const int rows_minus1 = kr_br_read_ue(gb);
    if (rows_minus1 < 0 || rows_minus1 >= sps->pic_height_in_ctbs) {
        nx_log(logctx, NX_LOG_ERROR, "num_tile_rows_minus1 out of range: %d\n", rows_minus1);
        return rows_minus1 < 0 ? rows_minus1 : NXERROR_INVALIDDATA;
    }
    pps->num_tile_columns = (uint16_t)(cols_minus1 + 1);
    pps->num_tile_rows = (uint16_t)(rows_minus1 + 1);
    pps->col_width = static_cast<int32_t *>(nx_malloc_array(pps->num_tile_columns, sizeof(int32_t)));
    pps->row_height = static_cast<int32_t *>(nx_malloc_array(pps->num_tile_rows, sizeof(int32_t)));
    if (!pps->col_width || !pps->row_height)
        return NXERROR(ENOMEM);

    pps->uniform_spacing_flag = (uint8_t)kr_br_read1(gb);
    if (!pps->uniform_spacing_flag) {
        // Pairs each size array with its limit and message so one loop handles both directions.
        // Columns must come first, as they do in the bitstream.
        struct Axis {
            int32_t *sizes;
            int count;
            int total;
            const char *message;
        } axes[2] = {
            {pps->col_width, pps->num_tile_columns, sps->pic_width_in_ctbs, "Invalid tile widths.\n"},
            {pps->row_height, pps->num_tile_rows, sps->pic_height_in_ctbs, "Invalid tile heights.\n"},
        };
        for (const Axis &a : axes) {
            uint64_t sum = 0;
            for (int i = 0; i < a.count - 1; i++) {
                // The size is coded minus one, and the addition is done in 64 bits so that the
                // largest 32-bit code does not wrap to 0.
                const uint64_t v = (uint64_t)kr_br_read_ue_long(gb) + 1;
                // A capped size never gets into use: the uncapped value goes into sum, which then
                // fails the check below.
                a.sizes[i] = v > INT32_MAX ? INT32_MAX : (int32_t)v;
                sum += v;
            }
            // Equality is refused too, because the last tile takes the rest and needs at least one
            // CTB. With 30 CTBs, sizes 10 and 12 leave 8 for the third tile, while 10 and 20 would
            // leave none.
            if (sum >= (uint64_t)a.total) {
                nx_log(logctx, NX_LOG_ERROR, "%s", a.message);
                return NXERROR_INVALIDDATA;
            }
            a.sizes[a.count - 1] = a.total - (int)sum;
        }
    }
    pps->loop_filter_across_tiles_enabled_flag = (uint8_t)kr_br_read1(gb);
    return 0;
}

int32_t *alloc_table(size_t n)
{
    return static_cast<int32_t *>(nx_malloc_array(n, sizeof(int32_t)));
}

// Reads everything after the two ids, strictly in bitstream order, since the place of each element
// depends on the flags before it. Fields may already be set when an error is returned, so the
// caller must discard the pps on a negative result.
int parse_pps(KRBitReader *gb, NXCodecContext *avctx, KRHEVCPPS *pps, const KRHEVCSPS *sps)
{
    void *logctx = avctx;
    int ret;
    pps->dependent_slice_segments_enabled_flag = (uint8_t)kr_br_read1(gb);
    pps->output_flag_present_flag = (uint8_t)kr_br_read1(gb);
    pps->num_extra_slice_header_bits = (int)kr_br_read(gb, 3);
    pps->sign_data_hiding_enabled_flag = (uint8_t)kr_br_read1(gb);
    pps->cabac_init_present_flag = (uint8_t)kr_br_read1(gb);

    pps->num_ref_idx_l0_default_active = (int)kr_br_read_ue31(gb) + 1;
    pps->num_ref_idx_l1_default_active = (int)kr_br_read_ue31(gb) + 1;
    if (pps->num_ref_idx_l0_default_active > 15 || pps->num_ref_idx_l1_default_active > 15) {
        nx_log(logctx, NX_LOG_ERROR, "Too many default refs in PPS: %d/%d.\n",
               pps->num_ref_idx_l0_default_active, pps->num_ref_idx_l1_default_active);
        return NXERROR_INVALIDDATA;
    }

    pps->init_qp_minus26 = kr_br_read_se(gb);
    pps->constrained_intra_pred_flag = (uint8_t)kr_br_read1(gb);
    pps->transform_skip_enabled_flag = (uint8_t)kr_br_read1(gb);
    pps->cu_qp_delta_enabled_flag = (uint8_t)kr_br_read1(gb);
    if (pps->cu_qp_delta_enabled_flag) {
        const uint32_t depth = kr_br_read_ue_long(gb);
        // The QP group may not be split finer than the smallest coding block. With 64x64 CTBs and
        // 8x8 minimum blocks the difference is 3, so depths 0 to 3 pass.
        if (depth > (uint32_t)sps->log2_diff_max_min_coding_block_size) {
            nx_log(logctx, NX_LOG_ERROR, "diff_cu_qp_delta_depth %d is invalid\n", (int)depth);
            return NXERROR_INVALIDDATA;
        }
        pps->diff_cu_qp_delta_depth = (int)depth;
    }

    pps->pps_cb_qp_offset = kr_br_read_se(gb);
    if (pps->pps_cb_qp_offset < -12 || pps->pps_cb_qp_offset > 12) {
        nx_log(logctx, NX_LOG_ERROR, "pps_cb_qp_offset out of range: %d\n", pps->pps_cb_qp_offset);
        return NXERROR_INVALIDDATA;
    }
    pps->pps_cr_qp_offset = kr_br_read_se(gb);
    if (pps->pps_cr_qp_offset < -12 || pps->pps_cr_qp_offset > 12) {
        nx_log(logctx, NX_LOG_ERROR, "pps_cr_qp_offset out of range: %d\n", pps->pps_cr_qp_offset);
        return NXERROR_INVALIDDATA;
    }

    pps->pps_slice_chroma_qp_offsets_present_flag = (uint8_t)kr_br_read1(gb);
    pps->weighted_pred_flag = (uint8_t)kr_br_read1(gb);
    pps->weighted_bipred_flag = (uint8_t)kr_br_read1(gb);
    pps->transquant_bypass_enabled_flag = (uint8_t)kr_br_read1(gb);
    pps->tiles_enabled_flag = (uint8_t)kr_br_read1(gb);
    pps->entropy_coding_sync_enabled_flag = (uint8_t)kr_br_read1(gb);
    // The tile syntax sits between these flags and the loop filter flags. When it is absent, the
    // single-tile defaults set by kr_hevc_decode_pps stay in force.
    if (pps->tiles_enabled_flag && (ret = parse_tiles(gb, logctx, pps, sps)) < 0)
        return ret;

    pps->pps_loop_filter_across_slices_enabled_flag = (uint8_t)kr_br_read1(gb);
    pps->deblocking_filter_control_present_flag = (uint8_t)kr_br_read1(gb);
    if (pps->deblocking_filter_control_present_flag) {
        pps->deblocking_filter_override_enabled_flag = (uint8_t)kr_br_read1(gb);
        pps->pps_deblocking_filter_disabled_flag = (uint8_t)kr_br_read1(gb);
        if (!pps->pps_deblocking_filter_disabled_flag) {
            const int beta = kr_br_read_se(gb);
            if (beta < -6 || beta > 6) {
                nx_log(logctx, NX_LOG_ERROR, "pps_beta_offset_div2 out of range: %d\n", beta);
                return NXERROR_INVALIDDATA;
            }
            const int tc = kr_br_read_se(gb);
            if (tc < -6 || tc > 6) {
                nx_log(logctx, NX_LOG_ERROR, "pps_tc_offset_div2 out of range: %d\n", tc);
                return NXERROR_INVALIDDATA;
            }
            // The bitstream carries half of each offset, so the checked range of -6 to 6 becomes
            // -12 to 12 in the stored fields.
            pps->beta_offset = 2 * beta;
            pps->tc_offset = 2 * tc;
        }
    }

    pps->pps_scaling_list_data_present_flag = (uint8_t)kr_br_read1(gb);
    if (pps->pps_scaling_list_data_present_flag) {
        // Defaults go in before the parse, so an entry the parse leaves alone holds a default
        // value.
        kr_hevc_set_default_scaling_lists(&pps->scaling_list);
        if ((ret = kr_hevc_parse_scaling_list_data(gb, logctx, &pps->scaling_list, sps)) < 0)
            return ret;
    }

    pps->lists_modification_present_flag = (uint8_t)kr_br_read1(gb);
    const uint32_t merge_minus2 = kr_br_read_ue_long(gb);
    // Bounded by log2_ctb_size rather than log2_ctb_size - 2, as streams
    // in the wild rely on.
    if (merge_minus2 > (uint32_t)sps->log2_ctb_size) {
        nx_log(logctx, NX_LOG_ERROR, "log2_parallel_merge_level_minus2 out of range: %d\n",
               (int)merge_minus2);
        return NXERROR_INVALIDDATA;
    }
    // The level is a log2 size coded minus 2, so a coded 0 gives 2, which is a 4x4 merge region.
    pps->log2_parallel_merge_level = (int)merge_minus2 + 2;

    pps->slice_segment_header_extension_present_flag = (uint8_t)kr_br_read1(gb);
    pps->pps_extension_present_flag = (uint8_t)kr_br_read1(gb);
    if (pps->pps_extension_present_flag) {
        pps->pps_range_extension_flag = (uint8_t)kr_br_read1(gb);
        pps->pps_multilayer_extension_flag = (uint8_t)kr_br_read1(gb);
        pps->pps_3d_extension_flag = (uint8_t)kr_br_read1(gb);
        pps->pps_scc_extension_flag = (uint8_t)kr_br_read1(gb);
        // These four bits announce further extensions. They are passed over, and no data is read
        // for them.
        kr_br_skip(gb, 4);
        // The range extension is only read for the range-extension
        // profiles and above.
        if (sps->ptl.general.profile_idc > 3 && pps->pps_range_extension_flag &&
            (ret = parse_range_extension(gb, logctx, pps, sps)) < 0)
            return ret;
        if (pps->pps_multilayer_extension_flag &&
            (ret = parse_multilayer_extension(gb, logctx, pps, sps)) < 0)
            return ret;
        if (pps->pps_3d_extension_flag)
            skip_3d_extension(gb, pps);
        if (pps->pps_scc_extension_flag && (ret = parse_scc_extension(gb, logctx, pps, sps)) < 0)
            return ret;
    }
    return 0;
}

} // namespace

// Reads the header of the colour mapping table into the pps, then steps over the octant data
// without keeping the coefficients. Returns 0, or NXERROR_INVALIDDATA when the layer count or a
// bit depth is out of range.
int kr_hevc_parse_colour_mapping_table(KRBitReader *gb, void *logctx, KRHEVCPPS *pps)
{
    // A failed read is negative, so adding one leaves it below 1 and the range check catches it as
    // well.
    const int num = kr_br_read_ue(gb) + 1;
    if (num < 1 || num > 62) {
        nx_log(logctx, NX_LOG_ERROR, "num_cm_ref_layers_minus1 shall be in the range [0, 61].\n");
        return NXERROR_INVALIDDATA;
    }
    pps->num_cm_ref_layers = (uint8_t)num;
    for (int i = 0; i < num; i++)
        pps->cm_ref_layer_id[i] = (uint8_t)kr_br_read(gb, 6);
    pps->cm_octant_depth = (uint8_t)kr_br_read(gb, 2);
    pps->cm_y_part_num_log2 = (uint8_t)kr_br_read(gb, 2);
    // In reading order these are luma input, chroma input, luma output and chroma output, each
    // coded minus 8.
    int depths[4];
    for (int &d : depths) {
        d = kr_br_read_ue(gb);
        if (d < 0)
            return NXERROR_INVALIDDATA;
        d += 8;
    }
    // Mapping may keep or raise the bit depth but not lower it. Together with the limit on the
    // outputs below, this also keeps the inputs within the 8-bit fields.
    if (depths[2] < depths[0] || depths[3] < depths[1])
        return NXERROR_INVALIDDATA;
    if (depths[2] > 255 || depths[3] > 255)
        return NXERROR_INVALIDDATA;
    pps->luma_bit_depth_cm_input = (uint8_t)depths[0];
    pps->chroma_bit_depth_cm_input = (uint8_t)depths[1];
    pps->luma_bit_depth_cm_output = (uint8_t)depths[2];
    pps->chroma_bit_depth_cm_output = (uint8_t)depths[3];
    pps->cm_res_quant_bits = (uint8_t)kr_br_read(gb, 2);
    pps->cm_delta_flc_bits = (uint8_t)(kr_br_read(gb, 2) + 1);
    // The threshold deltas are coded only when the tree has exactly one level of splitting.
    if (pps->cm_octant_depth == 1) {
        pps->cm_adapt_threshold_u_delta = (int8_t)kr_br_read_se(gb);
        pps->cm_adapt_threshold_v_delta = (int8_t)kr_br_read_se(gb);
    }
    // The width of the fixed-length part of each coefficient. For 8-bit input, 10-bit output,
    // cm_res_quant_bits 1 and cm_delta_flc_bits 2 it is 10 + 8 - 10 - 1 - 2 = 5; a negative result
    // counts as 0.
    int res_ls_bits = 10 + depths[0] - depths[2] - pps->cm_res_quant_bits - pps->cm_delta_flc_bits;
    if (res_ls_bits < 0)
        res_ls_bits = 0;
    skip_colour_mapping_octants(gb, pps, 0, res_ls_bits);
    return 0;
}

// Derives the lookup tables from the tile grid and the SPS. Tile counts must be at least 1 and,
// without uniform spacing, the tile sizes must already be filled in. It allocates without freeing
// earlier tables, so it is meant to run once per pps. After NXERROR(ENOMEM) some tables may be
// missing and the pps must be released.
int kr_hevc_pps_build_tables(KRHEVCPPS *pps, const KRHEVCSPS *sps)
{
    const int W = sps->pic_width_in_ctbs;
    const int H = sps->pic_height_in_ctbs;
    const int cols = pps->num_tile_columns;
    const int rows = pps->num_tile_rows;

    pps->col_boundary = alloc_table((size_t)cols + 1);
    pps->row_boundary = alloc_table((size_t)rows + 1);
    pps->ctb_col_to_tile_col = alloc_table((size_t)W);
    if (!pps->col_boundary || !pps->row_boundary || !pps->ctb_col_to_tile_col)
        return NXERROR(ENOMEM);

    if (pps->uniform_spacing_flag) {
        // parse_tiles has already allocated these arrays if tiles are enabled; a picture without
        // tiles gets them here.
        if (!pps->col_width)
            pps->col_width = alloc_table((size_t)cols);
        if (!pps->row_height)
            pps->row_height = alloc_table((size_t)rows);
        if (!pps->col_width || !pps->row_height)
            return NXERROR(ENOMEM);
        // Taking differences of rounded-down boundaries spreads the remainder over the tiles and
        // makes the sizes add up to W exactly. Ten CTBs in three columns have boundaries 0, 3, 6
        // and 10, so the widths are 3, 3 and 4.
        for (int i = 0; i < cols; i++)
            pps->col_width[i] = (int32_t)(((int64_t)(i + 1) * W) / cols - ((int64_t)i * W) / cols);
        for (int j = 0; j < rows; j++)
            pps->row_height[j] = (int32_t)(((int64_t)(j + 1) * H) / rows - ((int64_t)j * H) / rows);
    }

    // Running sums with one extra entry, so tile i covers boundary[i] up to but not including
    // boundary[i + 1], and the last entry equals the picture size in CTBs.
    pps->col_boundary[0] = 0;
    for (int i = 0; i < cols; i++)
        pps->col_boundary[i + 1] = pps->col_boundary[i] + pps->col_width[i];
    pps->row_boundary[0] = 0;
    for (int j = 0; j < rows; j++)
        pps->row_boundary[j + 1] = pps->row_boundary[j] + pps->row_height[j];
    for (int x = 0, i = 0; x < W; x++) {
        // One step is enough because no tile is empty. With boundaries 0, 3, 6 and 10, columns 0
        // to 2 map to 0, 3 to 5 map to 1 and 6 to 9 map to 2.
        if (x >= pps->col_boundary[i + 1])
            i++;
        pps->ctb_col_to_tile_col[x] = i;
    }

    const size_t size = (size_t)W * (size_t)H;
    // A CTB has ctb_min_tb_mask + 1 minimum transform blocks per side; the extra one makes room
    // for a border row and column.
    const size_t zs_stride = (size_t)sps->ctb_min_tb_mask + 2;
    pps->ctb_addr_rs_to_ts = alloc_table(size);
    pps->ctb_addr_ts_to_rs = alloc_table(size);
    pps->tile_id = alloc_table(size);
    pps->min_tb_addr_zs_tab = alloc_table(zs_stride * zs_stride);
    if (!pps->ctb_addr_rs_to_ts || !pps->ctb_addr_ts_to_rs || !pps->tile_id ||
        !pps->min_tb_addr_zs_tab)
        return NXERROR(ENOMEM);

    for (int rs = 0; rs < W * H; rs++) {
        const int x = rs % W, y = rs / W;
        int tx = 0, ty = 0;
        for (int i = 0; i < cols; i++)
            if (x < pps->col_boundary[i + 1]) {
                tx = i;
                break;
            }
        for (int j = 0; j < rows; j++)
            if (y < pps->row_boundary[j + 1]) {
                ty = j;
                break;
            }
        // Counts the CTBs decoded before this one: tiles to the left in the same tile row, then
        // full tile rows above, then the raster position inside the tile. With widths 3, 3, 4 and
        // two tile rows of height 2, the CTB at x 4, y 3 has raster address 34 and gets 6 + 20 + 3
        // + 1 = 30.
        int ts = 0;
        for (int i = 0; i < tx; i++)
            ts += pps->col_width[i] * pps->row_height[ty];
        for (int j = 0; j < ty; j++)
            ts += W * pps->row_height[j];
        ts += (y - pps->row_boundary[ty]) * pps->col_width[tx] + x - pps->col_boundary[tx];
        pps->ctb_addr_rs_to_ts[rs] = ts;
        // The mapping is one to one, so filling the inverse in the same pass leaves no entry
        // unset.
        pps->ctb_addr_ts_to_rs[ts] = rs;
    }

    // tile_id is indexed by tile-scan address, not raster address, so this has to follow the loop
    // that fills ctb_addr_rs_to_ts. Tiles are numbered row by row.
    for (int j = 0, tile = 0; j < rows; j++)
        for (int i = 0; i < cols; i++, tile++)
            for (int y = pps->row_boundary[j]; y < pps->row_boundary[j + 1]; y++)
                for (int x = pps->col_boundary[i]; x < pps->col_boundary[i + 1]; x++)
                    pps->tile_id[pps->ctb_addr_rs_to_ts[y * W + x]] = tile;

    pps->tile_first_ctb_rs = alloc_table((size_t)cols * (size_t)rows);
    if (!pps->tile_first_ctb_rs)
        return NXERROR(ENOMEM);
    // The raster address of each tile's top left CTB. In the same grid, tile 4 starts at 2 * 10 +
    // 3 = 23.
    for (int j = 0; j < rows; j++)
        for (int i = 0; i < cols; i++)
            pps->tile_first_ctb_rs[j * cols + i] = pps->row_boundary[j] * W + pps->col_boundary[i];

    const int d = sps->log2_ctb_size - sps->log2_min_tb_size;
    const int stride = (int)zs_stride;
    // Points inside min_tb_addr_zs_tab, past the border, so that -1 is a valid row or column
    // index. It shares that allocation and must not be freed on its own.
    pps->min_tb_addr_zs = pps->min_tb_addr_zs_tab + stride + 1;
    // The border row and column hold -1, so a lookup just above or left of the CTB yields an
    // address lower than that of any block inside. Starting at -1 covers the corner.
    for (int i = -1; i <= sps->ctb_min_tb_mask; i++) {
        pps->min_tb_addr_zs[-stride + i] = -1;
        pps->min_tb_addr_zs[i * stride - 1] = -1;
    }
    for (int y = 0; y <= sps->ctb_min_tb_mask; y++)
        for (int x = 0; x <= sps->ctb_min_tb_mask; x++) {
            int v = 0;
            // Interleaves the coordinates into a z-order address, with x in the even bits and y in
            // the odd bits. For x 3 and y 1, x gives 1 + 4 and y gives 2, so the address is 7.
            for (int m = 0; m < d; m++)
                v |= ((x >> m) & 1) << (2 * m) | ((y >> m) & 1) << (2 * m + 1);
            pps->min_tb_addr_zs[y * stride + x] = v;
        }
    return 0;
}

// Decodes one PPS and stores it under its id. The reader must stand at the PPS id, and the SPS it
// names must already be in the store. Returns 0 on success and also when the same data is already
// stored.
int kr_hevc_decode_pps(KRBitReader *gb, NXCodecContext *avctx, KRHEVCParamSetStore *ps)
{
    const uint32_t pps_id = kr_br_read_ue_long(gb);
    nx_log(avctx, NX_LOG_DEBUG, "Decoding PPS\n");
    if (pps_id >= KR_HEVC_MAX_PPS_COUNT) {
        nx_log(avctx, NX_LOG_ERROR, "PPS id out of range: %d\n", (int)pps_id);
        return NXERROR_INVALIDDATA;
    }
    // A repeated PPS with identical bytes keeps the existing object and its tables, so nothing is
    // parsed or allocated again.
    if (const KRHEVCPPS *old = ps->pps_list[pps_id];
        old && kr_hevc_ps_raw_equal(old->raw_data, old->raw_size, gb))
        return 0;

    auto *pps = static_cast<KRHEVCPPS *>(
        nx_refstruct_alloc_ext(sizeof(KRHEVCPPS), 0, nullptr, kr_hevc_pps_release_cb));
    if (!pps)
        return NXERROR(ENOMEM);
    // Bits are rounded up to whole bytes, so 35 bits take 5 bytes. The copy starts at gb->data and
    // is what the comparison above uses when this id arrives again.
    pps->raw_size = (gb->bit_size + 7) / 8;
    pps->raw_data = static_cast<uint8_t *>(nx_memdup(gb->data, (size_t)pps->raw_size));
    if (!pps->raw_data && pps->raw_size) {
        nx_refstruct_unref(&pps);
        return NXERROR(ENOMEM);
    }
    pps->pps_id = (int)pps_id;
    // These defaults describe a picture without tile syntax: one tile over the whole picture,
    // sized by the uniform path of kr_hevc_pps_build_tables. They must be set before parse_pps,
    // which overwrites them only when the elements are present.
    pps->uniform_spacing_flag = 1;
    pps->loop_filter_across_tiles_enabled_flag = 1;
    pps->num_tile_columns = 1;
    pps->num_tile_rows = 1;
    pps->log2_max_transform_skip_block_size = 2;

    int ret;
    const uint32_t sps_id = kr_br_read_ue_long(gb);
    if (sps_id >= KR_HEVC_MAX_SPS_COUNT) {
        nx_log(avctx, NX_LOG_ERROR, "SPS id out of range: %d\n", (int)sps_id);
        ret = NXERROR_INVALIDDATA;
    } else if (!ps->sps_list[sps_id]) {
        nx_log(avctx, NX_LOG_ERROR, "SPS %u does not exist.\n", sps_id);
        ret = NXERROR_INVALIDDATA;
    } else {
        pps->sps_id = (int)sps_id;
        // The pps holds its own reference, so the SPS its tables were built from stays alive even
        // if the store later puts another one in that slot.
        pps->sps = static_cast<const KRHEVCSPS *>(nx_refstruct_ref_c(ps->sps_list[sps_id]));
        ret = parse_pps(gb, avctx, pps, pps->sps);
        if (ret >= 0)
            ret = kr_hevc_pps_build_tables(pps, pps->sps);
    }
    // The one cleanup point for a bad SPS id, a parse error or a failed table allocation. The
    // store has not been touched yet, so the earlier PPS with this id remains usable.
    if (ret < 0) {
        nx_refstruct_unref(&pps);
        return ret;
    }
    // Reading past the end is only logged; the PPS is still stored.
    if (kr_br_left(gb) < 0)
        nx_log(avctx, NX_LOG_WARNING, "Overread PPS by %d bits\n", -kr_br_left(gb));

    // The old entry is released only now that its successor is complete. The new object's
    // reference then passes to the list, so it is not released here.
    nx_refstruct_unref(&ps->pps_list[pps_id]);
    ps->pps_list[pps_id] = pps;
    return 0;
}
