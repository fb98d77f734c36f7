// HEVC profile_tier_level and hrd_parameters, shared by VPS and SPS.
#include <cstring>

#include "libnxcodec/hevc/ps.h"
#include "libnxutil/log.h"

namespace {

// Values without an entry, 5 for example, give null. The caller then logs a warning with "Unknown"
// and goes on parsing, so an unnamed profile is not an error.
const char *profile_name(int idc)
{
    switch (idc) {
    case 1: return "Main";
    case 2: return "Main 10";
    case 3: return "Main Still Picture";
    case 4: return "Rext";
    case 6: return "Multiview Main";
    case 9: return "Scc";
    default: return nullptr;
    }
}

} // namespace

// One entry takes a fixed 88 bits: 8 for space, tier and idc, 32 compatibility flags, 4 source
// flags, 43 bits whose layout depends on the profile, and 1 closing bit. The length is tested
// once, before anything is read, which is why the reads below have no checks of their own. The
// level is not part of the entry; the caller reads it.
int kr_hevc_parse_profile_entry(KRBitReader *gb, void *logctx, KRHEVCProfileEntry *p)
{
    if (kr_br_left(gb) < 2 + 1 + 5 + 32 + 4 + 43 + 1)
        return -1;

    p->profile_space = (uint8_t)kr_br_read(gb, 2);
    p->tier_flag = (uint8_t)kr_br_read1(gb);
    p->profile_idc = (uint8_t)kr_br_read(gb, 5);

    // The log shows the idc as coded. The loop below may replace a zero, so idc 0 is logged as
    // unknown even if a compatibility flag then supplies a profile.
    const int coded_idc = p->profile_idc;
    if (const char *name = profile_name(coded_idc))
        nx_log(logctx, NX_LOG_DEBUG, "%s profile bitstream\n", name);
    else
        nx_log(logctx, NX_LOG_WARNING, "%s profile bitstream\n", "Unknown");

    for (int j = 0; j < 32; j++) {
        p->profile_compatibility_flag[j] = (uint8_t)kr_br_read1(gb);
        // The lowest set flag above 0 wins. With idc 0 and flags 1 and 2 set, j = 1 stores 1, and
        // at j = 2 the idc is no longer zero, so it stays 1.
        if (p->profile_idc == 0 && j > 0 && p->profile_compatibility_flag[j])
            p->profile_idc = (uint8_t)j;
    }

    p->progressive_source_flag = (uint8_t)kr_br_read1(gb);
    p->interlaced_source_flag = (uint8_t)kr_br_read1(gb);
    p->non_packed_constraint_flag = (uint8_t)kr_br_read1(gb);
    p->frame_only_constraint_flag = (uint8_t)kr_br_read1(gb);

    // A compatibility flag counts as much as the idc itself: idc 1 with flag 2 set takes the
    // has(2) branch below.
    auto has = [&](int k) { return p->profile_idc == k || p->profile_compatibility_flag[k]; };
    // Each path must consume exactly 43 bits, or the fields after it are read from the wrong
    // place: 9 + 1 + 33, 9 + 34, 7 + 1 + 35, or a plain skip of 43.
    if (has(4) || has(5) || has(6) || has(7) || has(8) || has(9) || has(10)) {
        p->max_12bit_constraint_flag = (uint8_t)kr_br_read1(gb);
        p->max_10bit_constraint_flag = (uint8_t)kr_br_read1(gb);
        p->max_8bit_constraint_flag = (uint8_t)kr_br_read1(gb);
        p->max_422chroma_constraint_flag = (uint8_t)kr_br_read1(gb);
        p->max_420chroma_constraint_flag = (uint8_t)kr_br_read1(gb);
        p->max_monochrome_constraint_flag = (uint8_t)kr_br_read1(gb);
        p->intra_constraint_flag = (uint8_t)kr_br_read1(gb);
        p->one_picture_only_constraint_flag = (uint8_t)kr_br_read1(gb);
        p->lower_bit_rate_constraint_flag = (uint8_t)kr_br_read1(gb);
        if (has(5) || has(9) || has(10)) {
            p->max_14bit_constraint_flag = (uint8_t)kr_br_read1(gb);
            kr_br_skip_long(gb, 33);
        } else {
            kr_br_skip_long(gb, 34);
        }
    } else if (has(2)) {
        kr_br_skip(gb, 7);
        p->one_picture_only_constraint_flag = (uint8_t)kr_br_read1(gb);
        kr_br_skip_long(gb, 35);
    } else {
        kr_br_skip_long(gb, 43);
    }

    // One bit is consumed either way; the profile only decides whether it is stored.
    if (has(1) || has(2) || has(3) || has(4) || has(5) || has(9))
        p->inbld_flag = (uint8_t)kr_br_read1(gb);
    else
        kr_br_skip(gb, 1);
    return 0;
}

int kr_hevc_parse_profile_tier_level(KRBitReader *gb, void *logctx, int profile_present,
                                     KRHEVCProfileTierLevel *ptl, int max_sub_layers)
{
    // The level is coded even when the profile is not, so general is cleared here and its
    // level_idc still gets read below.
    if (profile_present) {
        if (kr_hevc_parse_profile_entry(gb, logctx, &ptl->general) < 0) {
            nx_log(logctx, NX_LOG_ERROR, "PTL information too short\n");
            return -1;
        }
    } else {
        memset(&ptl->general, 0, sizeof(ptl->general));
    }

    // 8 bits of level, plus 16 bits of presence flags when there are at least two sub-layers.
    if (kr_br_left(gb) < (max_sub_layers >= 2 ? 24 : 8)) {
        nx_log(logctx, NX_LOG_ERROR, "PTL information too short\n");
        return -1;
    }
    ptl->general.level_idc = (uint8_t)kr_br_read(gb, 8);
    if (max_sub_layers < 2)
        return 0;

    for (int i = 0; i < max_sub_layers - 1; i++) {
        ptl->sub_layer_profile_present_flag[i] = (uint8_t)kr_br_read1(gb);
        ptl->sub_layer_level_present_flag[i] = (uint8_t)kr_br_read1(gb);
    }
    // The flags fill eight 2-bit slots whatever the layer count. With max_sub_layers 3, two pairs
    // are read and six skipped, 16 bits in all.
    for (int i = max_sub_layers - 1; i < 8; i++)
        kr_br_skip(gb, 2);

    // All presence flags come before the first sub-layer's data, hence a second loop. What follows
    // varies with the flags, so the length is tested again for each part. The highest sub-layer
    // has no entry of its own here.
    for (int i = 0; i < max_sub_layers - 1; i++) {
        if (ptl->sub_layer_profile_present_flag[i] &&
            kr_hevc_parse_profile_entry(gb, logctx, &ptl->sub_layer[i]) < 0) {
            nx_log(logctx, NX_LOG_ERROR, "PTL information for sublayer %i too short\n", i);
            return -1;
        }
        if (ptl->sub_layer_level_present_flag[i]) {
            if (kr_br_left(gb) < 8) {
                nx_log(logctx, NX_LOG_ERROR, "Not enough data for sublayer %i level_idc\n", i);
                return -1;
            }
            ptl->sub_layer[i].level_idc = (uint8_t)kr_br_read(gb, 8);
        }
    }
    return 0;
}

void kr_hevc_parse_sub_layer_hrd(KRBitReader *gb, int nb_cpb, KRHEVCSubLayerHrd *par,
                                 int subpic_params_present)
{
    // Bit k of cbr_flag belongs to CPB k. The bits are ORed in, so the mask has to be cleared
    // first.
    par->cbr_flag = 0;
    for (int k = 0; k < nb_cpb; k++) {
        par->bit_rate_value_minus1[k] = kr_br_read_ue_long(gb);
        par->cpb_size_value_minus1[k] = kr_br_read_ue_long(gb);
        if (subpic_params_present) {
            par->cpb_size_du_value_minus1[k] = kr_br_read_ue_long(gb);
            par->bit_rate_du_value_minus1[k] = kr_br_read_ue_long(gb);
        }
        par->cbr_flag |= kr_br_read1(gb) << k;
    }
}

void kr_hevc_parse_hrd(KRBitReader *gb, int common_inf_present, KRHEVCHrdParameters *hrd,
                       int max_sub_layers)
{
    // Without common info the present flags keep the values hrd came in with, and those still
    // decide what the loop below reads. The per-layer masks are ORed into, so they must be zero on
    // entry.
    if (common_inf_present) {
        hrd->nal_hrd_parameters_present_flag = (uint8_t)kr_br_read1(gb);
        hrd->vcl_hrd_parameters_present_flag = (uint8_t)kr_br_read1(gb);
        if (hrd->nal_hrd_parameters_present_flag || hrd->vcl_hrd_parameters_present_flag) {
            hrd->sub_pic_hrd_params_present_flag = (uint8_t)kr_br_read1(gb);
            if (hrd->sub_pic_hrd_params_present_flag) {
                hrd->tick_divisor_minus2 = (uint8_t)kr_br_read(gb, 8);
                hrd->du_cpb_removal_delay_increment_length_minus1 = (uint8_t)kr_br_read(gb, 5);
                hrd->sub_pic_cpb_params_in_pic_timing_sei_flag = (uint8_t)kr_br_read1(gb);
                hrd->dpb_output_delay_du_length_minus1 = (uint8_t)kr_br_read(gb, 5);
            }
            hrd->bit_rate_scale = (uint8_t)kr_br_read(gb, 4);
            hrd->cpb_size_scale = (uint8_t)kr_br_read(gb, 4);
            if (hrd->sub_pic_hrd_params_present_flag)
                hrd->cpb_size_du_scale = (uint8_t)kr_br_read(gb, 4);
            hrd->initial_cpb_removal_delay_length_minus1 = (uint8_t)kr_br_read(gb, 5);
            hrd->au_cpb_removal_delay_length_minus1 = (uint8_t)kr_br_read(gb, 5);
            hrd->dpb_output_delay_length_minus1 = (uint8_t)kr_br_read(gb, 5);
        }
    }

    for (int i = 0; i < max_sub_layers; i++) {
        unsigned general = kr_br_read1(gb);
        unsigned within_cvs = 0;
        hrd->fixed_pic_rate_general |= (uint8_t)(general << i);
        // The within-CVS bit is coded only when the general one is clear. Its mask bit therefore
        // stays clear for layers with a general fixed rate, and the test below has to look at
        // both.
        if (!general) {
            within_cvs = kr_br_read1(gb);
            hrd->fixed_pic_rate_within_cvs |= (uint8_t)(within_cvs << i);
        }
        unsigned low_delay = 0;
        if (general || within_cvs) {
            hrd->elemental_duration_in_tc_minus1[i] = (uint16_t)kr_br_read_ue_long(gb);
        } else {
            low_delay = kr_br_read1(gb);
            hrd->low_delay_hrd |= (uint8_t)(low_delay << i);
        }
        if (!low_delay) {
            const uint32_t cnt = kr_br_read_ue_long(gb);
            // The stored value is the count minus one, so 31 means 32 CPBs and is the largest
            // accepted. A larger value ends the parse with the remaining sub-layers unread.
            if (cnt > 31) {
                nx_log(nullptr, NX_LOG_ERROR, "nb_cpb %d invalid\n", (int)cnt);
                return;
            }
            hrd->cpb_cnt_minus1[i] = (uint8_t)cnt;
        }
        // NAL and VCL parameters share one CPB count. For a low-delay layer no count was read, so
        // the value already in cpb_cnt_minus1 applies; 0 there means one CPB.
        if (hrd->nal_hrd_parameters_present_flag)
            kr_hevc_parse_sub_layer_hrd(gb, hrd->cpb_cnt_minus1[i] + 1, &hrd->nal[i],
                                        hrd->sub_pic_hrd_params_present_flag);
        if (hrd->vcl_hrd_parameters_present_flag)
            kr_hevc_parse_sub_layer_hrd(gb, hrd->cpb_cnt_minus1[i] + 1, &hrd->vcl[i],
                                        hrd->sub_pic_hrd_params_present_flag);
    }
}
