// HEVC video parameter set, with the two-layer (multiview, alpha) part of
// its extension.
#include <cstring>

#include "libnxcodec/hevc/ps.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/refstruct.h"

namespace {

// Tells whether the caller asked for recoverable stream errors to be fatal. A null context counts
// as no.
bool explode(const NXCodecContext *avctx)
{
    return avctx && (avctx->err_detect & NX_EF_EXPLODE);
}

// Both tables are indexed by chroma_format_idc and turn offsets in chroma units into luma samples.
constexpr int sub_width_c[4] = {1, 2, 2, 1};
constexpr int sub_height_c[4] = {1, 2, 1, 1};

// The smallest HRD record a VPS can carry: hrd_layer_set_idx, the
// fixed-rate flag and one Exp-Golomb code. Counts that cannot fit in the
// bits left are refused before anything is parsed.
constexpr int kMinHrdBits = 3;

int ceil_log2(unsigned v)
{
    // 0 and 1 are handled apart because __builtin_clz is undefined for 0. For v = 5 it counts 29
    // leading zeros in 4, giving 3.
    return v <= 1 ? 0 : 32 - __builtin_clz(v - 1);
}

// Refuses the extension: the VPS is kept as a single-layer one.
int refuse(void *logctx, int level, const char *fmt, int value)
{
    nx_log(logctx, level, fmt, value);
    return NXERROR_PATCHWELCOME;
}

// Reads the VPS after its id, in strict bitstream order, into vps. Returns 0 or a negative error.
// On failure vps may be partly filled, and the caller drops it.
int parse_vps(KRBitReader *gb, NXCodecContext *avctx, KRHEVCVPS *vps)
{
    void *logctx = avctx;
    const unsigned base_internal = kr_br_read1(gb);
    const unsigned base_available = kr_br_read1(gb);
    if (!base_internal || !base_available) {
        nx_log(logctx, NX_LOG_ERROR,
               "vps_base_layer_internal_flag or vps_base_layer_available_flag not set\n");
        return NXERROR_PATCHWELCOME;
    }
    vps->vps_max_layers = (int)kr_br_read(gb, 6) + 1;
    vps->vps_max_sub_layers = (int)kr_br_read(gb, 3) + 1;
    vps->vps_temporal_id_nesting_flag = (uint8_t)kr_br_read1(gb);

    if (kr_br_read(gb, 16) != 0xffff) {
        nx_log(logctx, NX_LOG_ERROR, "vps_reserved_ffff_16bits is not 0xffff\n");
        return NXERROR_INVALIDDATA;
    }
    // Three bits plus one can give 8, so the count is checked before it is used as a loop bound
    // for the per-sub-layer arrays.
    if (vps->vps_max_sub_layers > KR_HEVC_MAX_SUB_LAYERS) {
        nx_log(logctx, NX_LOG_ERROR, "vps_max_sub_layers out of range: %d\n",
               vps->vps_max_sub_layers);
        return NXERROR_INVALIDDATA;
    }
    if (kr_hevc_parse_profile_tier_level(gb, logctx, 1, &vps->ptl, vps->vps_max_sub_layers) <
        0)
        return NXERROR_INVALIDDATA;

    vps->vps_sub_layer_ordering_info_present_flag = (int)kr_br_read1(gb);
    // Without the flag only the highest sub-layer's values are in the stream, so the loop runs
    // once and the lower entries are not written.
    for (int i = vps->vps_sub_layer_ordering_info_present_flag ? 0 : vps->vps_max_sub_layers - 1;
         i < vps->vps_max_sub_layers; i++) {
        const uint32_t dpb_minus1 = kr_br_read_ue_long(gb);
        const uint32_t reorder = kr_br_read_ue_long(gb);
        // The stream holds the value plus one, so a coded 0 becomes -1, which stands for no
        // latency limit.
        vps->vps_max_latency_increase[i] = (int)(kr_br_read_ue_long(gb) - 1);
        if (dpb_minus1 > 15) {
            nx_log(logctx, NX_LOG_ERROR, "vps_max_dec_pic_buffering_minus1 out of range: %d\n",
                   (int)dpb_minus1);
            return NXERROR_INVALIDDATA;
        }
        vps->vps_max_dec_pic_buffering[i] = (int)dpb_minus1 + 1;
        vps->vps_max_num_reorder_pics[i] = reorder > 255 ? 255 : (int)reorder;
        // Unlike a bad buffer size, too large a reorder count is tolerated with a warning unless
        // explode is set. The stored value is capped at 255.
        if (reorder > dpb_minus1) {
            nx_log(logctx, NX_LOG_WARNING, "vps_max_num_reorder_pics out of range: %d\n",
                   (int)reorder);
            if (explode(avctx))
                return NXERROR_INVALIDDATA;
        }
    }

    vps->vps_max_layer_id = (int)kr_br_read(gb, 6);
    const uint32_t num_layer_sets_minus1 = kr_br_read_ue_long(gb);
    // Set 0 has no flags in the stream, so the flags take num_layer_sets_minus1 times
    // (vps_max_layer_id + 1) bits. That product is compared with the bits left before the flags
    // are read or skipped.
    if (num_layer_sets_minus1 > 1023 ||
        (int64_t)(num_layer_sets_minus1) * (vps->vps_max_layer_id + 1) > kr_br_left(gb)) {
        nx_log(logctx, NX_LOG_ERROR, "too many layer_id_included_flags\n");
        return NXERROR_INVALIDDATA;
    }
    vps->vps_num_layer_sets = (int)num_layer_sets_minus1 + 1;

    // Stays 0 when there is only one layer set, which the extension parser takes as a sign that
    // the second set must be an added one.
    uint64_t layer1_id_included = 0;
    if (vps->vps_num_layer_sets >= 2) {
        const int n = vps->vps_max_layer_id + 1;
        // One read takes at most 32 bits, so a longer row is read in two parts: for n = 40 the
        // first 8 bits are shifted up by 32 and the other 32 are put below them.
        const int hi = n > 32 ? n - 32 : 0;
        layer1_id_included = (uint64_t)kr_br_read_long(gb, hi) << (n - hi);
        layer1_id_included |= kr_br_read_long(gb, n - hi);
        // Only the flags of set 1 are kept; those of later sets are skipped to keep the reader in
        // position.
        kr_br_skip_long(gb, n * (vps->vps_num_layer_sets - 2));
    }

    vps->vps_timing_info_present_flag = (int)kr_br_read1(gb);
    if (vps->vps_timing_info_present_flag) {
        vps->vps_num_units_in_tick = kr_br_read_long(gb, 32);
        vps->vps_time_scale = kr_br_read_long(gb, 32);
        vps->vps_poc_proportional_to_timing_flag = (int)kr_br_read1(gb);
        if (vps->vps_poc_proportional_to_timing_flag)
            vps->vps_num_ticks_poc_diff_one = (int)(kr_br_read_ue_long(gb) + 1);
        const uint32_t num_hrd = kr_br_read_ue_long(gb);
        // There can be no more HRD records than layer sets, and at least kMinHrdBits must remain
        // for each. This bounds the loop below.
        if (num_hrd > (uint32_t)vps->vps_num_layer_sets ||
            (int64_t)num_hrd * kMinHrdBits > kr_br_left(gb)) {
            nx_log(logctx, NX_LOG_ERROR, "vps_num_hrd_parameters %d is invalid\n",
                   (int)num_hrd);
            return NXERROR_INVALIDDATA;
        }
        vps->vps_num_hrd_parameters = (int)num_hrd;
        // Decoding never uses the VPS HRD records: they are read past into
        // one scratch record rather than kept.
        if (num_hrd) {
            auto *scratch = static_cast<KRHEVCHrdParameters *>(nx_malloc(sizeof(KRHEVCHrdParameters)));
            if (!scratch)
                return NXERROR(ENOMEM);
            for (uint32_t i = 0; i < num_hrd; i++) {
                // Cleared for each record so that no values carry over from the one before.
                memset(scratch, 0, sizeof(*scratch));
                kr_br_read_ue_long(gb); // hrd_layer_set_idx
                // The first record always includes the common HRD information, so its flag is not
                // in the stream.
                const int common = i ? (int)kr_br_read1(gb) : 1;
                kr_hevc_parse_hrd(gb, common, scratch, vps->vps_max_sub_layers);
            }
            nx_freep_t(&scratch);
        }
    }

    // Single-layer defaults: only layer id 0 maps to an index, and -1 marks ids without a layer.
    // The extension overrides them.
    vps->num_layers = 1;
    vps->layer_idx[0] = 0;
    for (int i = 1; i < 63; i++)
        vps->layer_idx[i] = -1;

    // The extension flag is read only when several layers are announced; otherwise parsing ends
    // here.
    if (vps->vps_max_layers > 1 && kr_br_read1(gb)) {
        const int ret = kr_hevc_parse_vps_extension(gb, logctx, vps, layer1_id_included);
        // An unsupported extension does not fail the VPS, since the base layer can be decoded
        // without it. Setting num_layers back to 1 undoes the 2 the extension parser wrote. Other
        // errors do fail the VPS.
        if (ret == NXERROR_PATCHWELCOME) {
            vps->num_layers = 1;
            nx_log(logctx, NX_LOG_WARNING, "Ignoring unsupported VPS extension\n");
        } else if (ret < 0) {
            return NXERROR_INVALIDDATA;
        }
    }
    return 0;
}

} // namespace

// Parses the extension for exactly one layer on top of the base. NXERROR_PATCHWELCOME means valid
// but unsupported syntax, which parse_vps turns into a single-layer VPS; other negative values
// reject the VPS. Many elements are read only to reach the ones that follow, so no read can be
// dropped or moved.
int kr_hevc_parse_vps_extension(KRBitReader *gb, void *logctx, KRHEVCVPS *vps,
                                uint64_t layer1_id_included)
{
    if (vps->vps_max_layers > 2)
        return refuse(logctx, NX_LOG_ERROR, "VPS has %d layers, only 2 layers are supported\n",
                      vps->vps_max_layers);
    if (vps->vps_num_layer_sets > 2)
        return refuse(logctx, NX_LOG_ERROR,
                      "VPS has %d layer sets, only 2 layer sets are supported\n",
                      vps->vps_num_layer_sets);

    kr_br_align(gb);
    vps->num_layers = 2;

    // Receives every profile record of the extension in turn; the contents are not used.
    KRHEVCProfileTierLevel scratch_ptl;
    if (kr_hevc_parse_profile_tier_level(gb, logctx, 0, &scratch_ptl, vps->vps_max_sub_layers) <
        0)
        return NXERROR_INVALIDDATA;

    const unsigned splitting_flag = kr_br_read1(gb);
    vps->scalability_mask = (uint16_t)kr_br_read(gb, 16);
    // The mask has one bit per scalability type, so its population count is the number of
    // dimensions that follow.
    const int n = __builtin_popcount(vps->scalability_mask);
    if (!n) {
        nx_log(logctx, NX_LOG_ERROR, "Missing scalability mask\n");
        return NXERROR_INVALIDDATA;
    }
    const bool multiview = vps->scalability_mask & KR_HEVC_SCALABILITY_MULTIVIEW;
    const bool auxiliary = vps->scalability_mask & KR_HEVC_SCALABILITY_AUXILIARY;
    // The first flag read ends up in bit 15, so 15 minus the bit index gives the type number: a
    // mask of 0x2000 reports type 2.
    if (!multiview && !auxiliary)
        return refuse(logctx, NX_LOG_ERROR, "Scalability type %d not supported\n",
                      15 - __builtin_ctz(vps->scalability_mask));
    if (n > 1)
        nx_log(logctx, NX_LOG_WARNING, "Multiple scalability types presented\n");

    int dimension_id_len[16] = {};
    int len_sum = 0;
    // With the splitting flag set, the last length is not in the stream, so one fewer is read.
    for (int j = 0; j < n - (int)splitting_flag; j++) {
        dimension_id_len[j] = (int)kr_br_read(gb, 3) + 1;
        len_sum += dimension_id_len[j];
    }
    if (splitting_flag)
        dimension_id_len[n - 1] = 5 - len_sum;

    if (kr_br_read1(gb)) {
        const int id = (int)kr_br_read(gb, 6);
        // 62 is the last layer_idx entry that parse_vps resets, so id 63 is refused before it is
        // used as an index.
        if (id >= 63) {
            nx_log(logctx, NX_LOG_ERROR, "Invalid layer_id_in_nuh[1]: %d\n", id);
            return NXERROR_INVALIDDATA;
        }
        vps->layer_id_in_nuh[1] = (uint8_t)id;
    } else {
        // Without an explicit id the second layer takes its own index, 1, as its id.
        vps->layer_id_in_nuh[1] = 1;
    }
    vps->layer_idx[vps->layer_id_in_nuh[1]] = 1;

    // With the splitting flag set no dimension ids are coded, so the auxiliary type is checked
    // only in this branch.
    if (!splitting_flag) {
        int dimension_id[16] = {};
        for (int j = 0; j < n; j++) {
            const int len = dimension_id_len[j];
            dimension_id[j] = len > 0 ? (int)kr_br_read(gb, len) : 0;
        }
        if (auxiliary) {
            // The auxiliary id is taken from the second dimension when multiview is present too,
            // and from the first otherwise. Only the value 1 is accepted.
            const int aux = dimension_id[multiview ? 1 : 0];
            if (aux != 1)
                return refuse(logctx, NX_LOG_WARNING,
                              "Unsupported dimension_id %d for HEVC_SCALABILITY_AUXILIARY\n", aux);
        }
    }

    const int view_id_len = (int)kr_br_read(gb, 4);
    if (view_id_len) {
        vps->view_id_val[0] = (uint16_t)kr_br_read(gb, view_id_len);
        // The second view id is read only for multiview; without it both layers share one view.
        if (multiview)
            vps->view_id_val[1] = (uint16_t)kr_br_read(gb, view_id_len);
    }

    vps->direct_dependency_flag = (uint8_t)kr_br_read1(gb);
    // Only an independent second layer can come with additional layer sets, so num_add_layer_sets
    // is coded in this case alone.
    if (!vps->direct_dependency_flag) {
        const int num_add = kr_br_read_ue(gb);
        if (num_add < 0)
            return NXERROR_INVALIDDATA;
        if (num_add > 1)
            return refuse(logctx, NX_LOG_WARNING, "Unsupported num_add_layer_sets: %d\n",
                          num_add);
        vps->num_add_layer_sets = (uint8_t)num_add;
        if (num_add == 1 && !kr_br_read1(gb))
            return NXERROR_PATCHWELCOME;
    }
    // There must be two sets in total: either both in the base VPS, or one there and one added
    // here.
    if (vps->vps_num_layer_sets + vps->num_add_layer_sets != 2)
        return NXERROR_INVALIDDATA;

    int sub_layers[2] = {1, 1};
    // parse_vps calls this only for more than one layer, and more than two are refused above, so
    // the loop fills exactly the two entries.
    if (kr_br_read1(gb))
        for (int i = 0; i < vps->vps_max_layers; i++)
            sub_layers[i] = (int)kr_br_read(gb, 3) + 1;

    // The flag must be read whether or not there is a dependency, so it stands first; with the
    // operands swapped, an independent layer would leave it unread.
    if (kr_br_read1(gb) && vps->direct_dependency_flag)
        kr_br_skip(gb, 3);

    vps->default_ref_layers_active_flag = (uint8_t)kr_br_read1(gb);

    const int num_ptl = kr_br_read_ue(gb);
    if (num_ptl < 0)
        return NXERROR_INVALIDDATA;
    const int vps_num_profile_tier_level = num_ptl + 1;
    // Starts at 2 because record 0 came with the base VPS and record 1 at the start of the
    // extension.
    for (int i = 2; i < vps_num_profile_tier_level; i++) {
        const int present = (int)kr_br_read1(gb);
        if (kr_hevc_parse_profile_tier_level(gb, logctx, present, &scratch_ptl,
                                             vps->vps_max_sub_layers) < 0)
            return NXERROR_INVALIDDATA;
    }

    const int num_add_olss = kr_br_read_ue(gb);
    // A negative result from a failed read is refused here as well.
    if (num_add_olss)
        return refuse(logctx, NX_LOG_ERROR, "Unexpected num_add_olss: %d\n", num_add_olss);
    const int default_output_layer_idc = (int)kr_br_read(gb, 2);
    if (default_output_layer_idc)
        return refuse(logctx, NX_LOG_WARNING, "Unsupported default_output_layer_idc: %d\n",
                      default_output_layer_idc);

    // Layers in the second output layer set. If the base VPS described that set it must hold both
    // layers, giving mask 3; if it is an added set it holds layer 1 alone, giving mask 2.
    int ols1_layers;
    if (layer1_id_included) {
        const uint64_t expect =
            (1ull << vps->layer_id_in_nuh[0]) | (1ull << vps->layer_id_in_nuh[1]);
        if (layer1_id_included != expect) {
            nx_log(logctx, NX_LOG_ERROR, "Dependent layer not included in layer ID?\n");
            return NXERROR_PATCHWELCOME;
        }
        vps->ols1_output_layer_mask = 3;
        ols1_layers = 2;
    } else {
        vps->ols1_output_layer_mask = 2;
        ols1_layers = 1;
    }
    if (vps->vps_num_layer_sets == 1)
        kr_br_skip(gb, 1);
    if (vps_num_profile_tier_level > 1) {
        // The index width is rounded up, so it can exceed the valid range: 3 records use 2 bits,
        // which can encode 3, hence the check. The index itself is not kept.
        const int bits = ceil_log2((unsigned)vps_num_profile_tier_level);
        for (int j = 0; j < ols1_layers; j++) {
            const int idx = bits ? (int)kr_br_read(gb, bits) : 0;
            if (idx >= vps_num_profile_tier_level) {
                nx_log(logctx, NX_LOG_ERROR, "Invalid PTL index: %d\n", idx);
                return NXERROR_INVALIDDATA;
            }
        }
    }

    if (kr_br_read_ue31(gb)) {
        nx_log(logctx, NX_LOG_ERROR, "Unexpected extra rep formats\n");
        return NXERROR_INVALIDDATA;
    }
    vps->rep_pic_width = (uint16_t)kr_br_read(gb, 16);
    vps->rep_pic_height = (uint16_t)kr_br_read(gb, 16);
    // The first format has no earlier one to take its chroma format and bit depth from, so they
    // must be present.
    if (!kr_br_read1(gb)) {
        nx_log(logctx, NX_LOG_ERROR,
               "chroma_and_bit_depth_vps_present_flag=0 in first rep_format\n");
        return NXERROR_INVALIDDATA;
    }
    vps->rep_chroma_format_idc = (uint8_t)kr_br_read(gb, 2);
    if (vps->rep_chroma_format_idc == 3)
        vps->rep_separate_colour_plane_flag = (uint8_t)kr_br_read1(gb);
    vps->rep_bit_depth_luma = (uint8_t)(kr_br_read(gb, 4) + 8);
    vps->rep_bit_depth_chroma = (uint8_t)(kr_br_read(gb, 4) + 8);
    // Four bits plus 8 reach up to 23, so depths above 16 are refused here, as are luma and chroma
    // depths that differ.
    if (vps->rep_bit_depth_luma > 16 || vps->rep_bit_depth_chroma > 16 ||
        vps->rep_bit_depth_luma != vps->rep_bit_depth_chroma) {
        nx_log(logctx, NX_LOG_ERROR, "Unsupported bit depth: %u %u\n",
               vps->rep_bit_depth_luma, vps->rep_bit_depth_chroma);
        return NXERROR_PATCHWELCOME;
    }
    if (kr_br_read1(gb)) {
        // Offsets are coded in chroma units: in 4:2:0 a coded left offset of 4 becomes 8 luma
        // samples.
        const int sw = sub_width_c[vps->rep_chroma_format_idc];
        const int sh = sub_height_c[vps->rep_chroma_format_idc];
        int v[4];
        for (int &x : v) {
            x = kr_br_read_ue(gb);
            if (x < 0)
                return NXERROR_INVALIDDATA;
        }
        vps->rep_conformance_window.left = (uint16_t)(v[0] * sw);
        vps->rep_conformance_window.right = (uint16_t)(v[1] * sw);
        vps->rep_conformance_window.top = (uint16_t)(v[2] * sh);
        vps->rep_conformance_window.bottom = (uint16_t)(v[3] * sh);
    }

    vps->max_one_active_ref_layer_flag = (uint8_t)kr_br_read1(gb);
    vps->vps_poc_lsb_aligned_flag = (uint8_t)kr_br_read1(gb);
    // Bit 1 belongs to layer 1. The flag is coded only for a layer without a direct reference
    // layer.
    if (!vps->direct_dependency_flag)
        vps->poc_lsb_not_present |= (uint8_t)(kr_br_read1(gb) << 1);

    const unsigned sub_layer_flag_info_present = kr_br_read1(gb);
    // Values are overwritten on every pass, so those of the highest sub-layer read remain, and
    // within it the buffer size of the last layer in the mask.
    const int max_sub = sub_layers[0] > sub_layers[1] ? sub_layers[0] : sub_layers[1];
    for (int j = 0; j < max_sub; j++) {
        if (j > 0 && sub_layer_flag_info_present && !kr_br_read1(gb))
            continue;
        for (int k = 0; k < 2; k++) {
            if (vps->ols1_output_layer_mask & (1u << k))
                vps->ml_max_dec_pic_buffering = (int)(kr_br_read_ue_long(gb) + 1);
        }
        vps->ml_max_num_reorder_pics = (int)kr_br_read_ue_long(gb);
        vps->ml_max_latency_increase = (int)(kr_br_read_ue_long(gb) - 1);
    }

    // Checked before use, so that the type reads below ask for at most 32 bits.
    const int direct_dep_type_len = (int)kr_br_read_ue31(gb) + 2;
    if (direct_dep_type_len > 32) {
        nx_log(logctx, NX_LOG_ERROR, "Invalid direct_dep_type_len: %d\n", direct_dep_type_len);
        return NXERROR_INVALIDDATA;
    }
    // The flag gives one dependency type for all layers, and types above 2 are refused. Without
    // it, a dependent layer has a type of its own, which is read and dropped.
    if (kr_br_read1(gb)) {
        const uint32_t type = kr_br_read_long(gb, direct_dep_type_len);
        if (type > 2)
            return refuse(logctx, NX_LOG_WARNING, "Unsupported direct_dep_type: %d\n",
                          (int)type);
    } else if (vps->direct_dependency_flag) {
        kr_br_read_long(gb, direct_dep_type_len);
    }

    const int non_vui_len = kr_br_read_ue(gb);
    // The length is in bytes. The limit of 4096 keeps the skip to at most 32768 bits.
    if (non_vui_len < 0 || non_vui_len > 4096) {
        nx_log(logctx, NX_LOG_ERROR, "vps_non_vui_extension_length too large: %u\n",
               (unsigned)non_vui_len);
        return NXERROR_INVALIDDATA;
    }
    kr_br_skip_long(gb, non_vui_len * 8);

    // The VUI comes last, so it can be left unread; nothing after it has to be parsed.
    if (kr_br_read1(gb))
        nx_log(logctx, NX_LOG_WARNING, "VPS VUI not supported\n");
    return 0;
}

// Decodes a VPS NAL payload and stores it in ps under its 4-bit id. Returns 0 or a negative error;
// on error the entry already stored under that id is left alone.
int kr_hevc_decode_vps(KRBitReader *gb, NXCodecContext *avctx, KRHEVCParamSetStore *ps)
{
    const int vps_id = (int)kr_br_read(gb, 4);
    // A repeat with the same bytes returns early, which saves the parsing and keeps the stored
    // object, so references to it stay current.
    if (const KRHEVCVPS *old = ps->vps_list[vps_id];
        old && kr_hevc_ps_raw_equal(old->raw_data, old->raw_size, gb))
        return 0;

    auto *vps = static_cast<KRHEVCVPS *>(
        nx_refstruct_alloc_ext(sizeof(KRHEVCVPS), 0, nullptr, kr_hevc_vps_release_cb));
    if (!vps)
        return NXERROR(ENOMEM);
    nx_log(avctx, NX_LOG_DEBUG, "Decoding VPS\n");

    // Rounded up to whole bytes: 13 bits need 2. The copy is what later repeats are compared with.
    vps->raw_size = (gb->bit_size + 7) / 8;
    vps->raw_data = static_cast<uint8_t *>(nx_memdup(gb->data, (size_t)vps->raw_size));
    // A null copy counts as an allocation failure only if there was something to copy.
    if (!vps->raw_data && vps->raw_size) {
        nx_refstruct_unref(&vps);
        return NXERROR(ENOMEM);
    }
    vps->vps_id = vps_id;

    const int ret = parse_vps(gb, avctx, vps);
    if (ret < 0) {
        nx_refstruct_unref(&vps);
        return ret;
    }
    // Reading past the end shows only now, as a negative number of bits left. Such a VPS is still
    // used if the id has none yet, but it may not replace an earlier one.
    if (kr_br_left(gb) < 0) {
        nx_log(avctx, NX_LOG_ERROR, "Overread VPS by %d bits\n", -kr_br_left(gb));
        if (ps->vps_list[vps_id]) {
            nx_refstruct_unref(&vps);
            return NXERROR_INVALIDDATA;
        }
    }
    kr_hevc_ps_store_vps(ps, vps_id, vps);
    return 0;
}
