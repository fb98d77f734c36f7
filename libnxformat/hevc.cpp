// hvcC and lhvC writers, the parameter-set reading behind their header
// fields, and Annex B to length-prefixed conversion of HEVC samples.
#include "libnxformat/hevc.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "libnxcodec/bytestream.h"
#include "libnxformat/nal.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/scoped.h"

namespace {

// Builds hvcC and lhvC configuration records from Annex B data or an existing record, and rewrites
// HEVC samples with length prefixes. kr_hvcc_write starts from neutral values and either copies
// the header fields of an input record or derives them from the parameter sets; in both cases
// kr_hvcc_add_nal files the units by slot. kr_hvcc_write_record then settles the remaining fields
// and serialises the shared KRHEVCConfigRecord. Stored entries point into the input or the
// converted buffer, so those bytes must outlive the write. A VPS has to precede units that depend
// on its sub-layer count or alpha layer id.
enum {
    NAL_VPS = 32,
    NAL_SPS = 33,
    NAL_PPS = 34,
    NAL_SEI_PREFIX = 39,
    NAL_SEI_SUFFIX = 40,
};

// Indexed by slot, so the order must match the KR_HVCC_SLOT_* values. The SEI types have to stay
// after the PPS, because kr_hvcc_add_nal tells SEI from parameter sets by comparing the slot with
// KR_HVCC_SLOT_PPS.
constexpr uint8_t kSlotType[KR_HVCC_NB_SLOTS] = {NAL_VPS, NAL_SPS, NAL_PPS, NAL_SEI_PREFIX,
                                                 NAL_SEI_SUFFIX};

// Largest RBSP the bit reader can address with room to spare.
constexpr uint32_t kMaxRbspBytes = 268435392;
// One more than this serves as the "no SPS gave a value" marker: init_record sets it and
// kr_hvcc_write_record turns it into 0.
constexpr unsigned kMaxSpatialSegmentation = 4096;
// Also the size of num_delta_pocs in kr_hvcc_scan_sps, so the check against it must come before
// that array is filled.
constexpr unsigned kMaxShortTermRefPicSets = 64;
// Reference pictures on either side of a short-term set: bounded by the
// decoded picture buffer.
constexpr uint32_t kMaxDeltaPocs = 16;


// Frees the entry arrays of a record when the build ends.
struct RecordArrays {
    KRHEVCConfigRecord *hvcc;
    ~RecordArrays()
    {
        // Entries only borrow the unit bytes, so releasing the entry arrays is enough; the units
        // belong to the caller's data or to the converted buffer.
        for (auto &a : hvcc->arrays)
            nx_freep(&a.nal);
    }
};

// Finds the slot by linear search. The -1 that unit_type gives for an empty unit matches no table
// entry, so such units end up as "no slot" too.
int slot_of_type(int type)
{
    for (int i = 0; i < KR_HVCC_NB_SLOTS; i++)
        if (kSlotType[i] == type)
            return i;
    return -1;
}

// Type of a length-prefixed unit, -1 for an empty one (it has no header).
int unit_type(const uint8_t *nal, uint32_t len) { return len ? (nal[0] >> 1) & 0x3f : -1; }

// Sets the start values that the merging in kr_hvcc_merge_ptl and kr_hvcc_scan_sps relies on; it
// must run before the first unit is added.
void init_record(KRHEVCConfigRecord *hvcc)
{
    memset(hvcc, 0, sizeof(*hvcc));
    hvcc->configuration_version = 1;
    // Both masks start with all bits set because each profile read is ANDed into them; from zero
    // they could never gain a bit. The constraint mask is 48 bits wide.
    hvcc->general_profile_compatibility_flags = 0xffffffff;
    hvcc->general_constraint_indicator_flags = 0xffffffffffffULL;
    // Out of range on purpose: the first real value is smaller and wins the minimum taken in
    // kr_hvcc_scan_sps.
    hvcc->min_spatial_segmentation_idc = kMaxSpatialSegmentation + 1;
    // Stands for 4-byte lengths, matching the 32-bit prefixes that kr_hevc_annexb2mp4 writes.
    hvcc->length_size_minus_one = 3;
}

// The codes have variable length, so each one must be decoded to find where the next starts; a
// fixed bit skip cannot do this.
void skip_ue(KRBitReader *br, int n)
{
    for (int i = 0; i < n; i++)
        kr_br_read_ue_long(br);
}

// sub_layer_ordering_info_present_flag and three values per sub-layer.
void skip_sub_layer_ordering_info(KRBitReader *br, unsigned max_sub_layers_minus1)
{
    // With the flag clear only the highest sub-layer is coded. For max_sub_layers_minus1 = 2, a
    // set flag means 3 * 3 = 9 values to pass over, a clear one 3.
    const unsigned first = kr_br_read1(br) ? 0 : max_sub_layers_minus1;
    for (unsigned i = first; i <= max_sub_layers_minus1; i++)
        skip_ue(br, 3);
}

// Passes over one sub-layer's buffer entries. The count is given minus one, so 0 still means one
// entry, and callers limit it to 31 beforehand to bound the loop.
void skip_sub_layer_hrd(KRBitReader *br, unsigned cpb_cnt_minus1, bool sub_pic_params)
{
    for (unsigned i = 0; i <= cpb_cnt_minus1; i++) {
        // Each entry holds a rate and a size; sub-picture parameters add a second such pair.
        skip_ue(br, sub_pic_params ? 4 : 2);
        kr_br_skip(br, 1); // cbr_flag
    }
}

// Walks the lists without keeping anything, only to bring the reader to the next SPS field.
void skip_scaling_list_data(KRBitReader *br)
{
    for (int size = 0; size < 4; size++) {
        // The largest block size codes two lists, the other sizes six each.
        for (int m = 0; m < (size == 3 ? 2 : 6); m++) {
            // A clear flag means the list is copied from another one, so just one reference value
            // follows and no coefficients.
            if (!kr_br_read1(br)) { // scaling_list_pred_mode_flag
                kr_br_read_ue_long(br);
                continue;
            }
            // Gives 16 coefficients for size 0 and 64 for size 1; larger sizes would give 256 and
            // 1024 but are capped at 64, as they are coded as a subsampled 8x8 grid.
            const int coefs = std::min(64, 1 << (4 + 2 * size));
            // The two larger sizes carry a separate DC coefficient ahead of the list.
            if (size > 1)
                kr_br_read_se(br);
            for (int k = 0; k < coefs; k++)
                kr_br_read_se(br);
        }
    }
}

// Takes the id, sub-layer count and profile from the VPS, then reads on into its extension to look
// for an alpha layer. It returns nothing: when a later field is out of range it stops early, and
// the VPS stays in the record with what was read so far.
void parse_vps(KRBitReader *br, KRHEVCNalEntry *entry, KRHEVCConfigRecord *hvcc)
{
    entry->parameter_set_id = (uint8_t)kr_br_read(br, 4);
    const unsigned base_layer_internal = kr_br_read1(br);
    kr_br_skip(br, 1); // vps_base_layer_available_flag
    const unsigned max_layers_minus1 = kr_br_read(br, 6);
    const unsigned max_sub_layers_minus1 = kr_br_read(br, 3);
    // Kept in the entry because a later SPS of a higher layer may name this VPS and take its
    // sub-layer count from here.
    entry->vps_max_sub_layers_minus1 = (uint8_t)max_sub_layers_minus1;
    // The record states the largest count over all parameter sets, hence a maximum rather than an
    // assignment.
    hvcc->num_temporal_layers =
        (uint8_t)std::max<unsigned>(hvcc->num_temporal_layers, max_sub_layers_minus1 + 1);
    kr_br_skip(br, 17); // vps_temporal_id_nesting_flag, vps_reserved_0xffff_16bits

    // The profile must be merged here even though the SPS repeats it, since the reader can reach
    // the following fields only by consuming this structure.
    kr_hvcc_merge_ptl(br, hvcc, 1, max_sub_layers_minus1);
    skip_sub_layer_ordering_info(br, max_sub_layers_minus1);

    // From here on, the record gains only alpha_layer_id; everything else is read to keep the bit
    // position right. An early return therefore costs no more than the alpha detection.
    const unsigned max_layer_id = kr_br_read(br, 6);
    const uint32_t num_layer_sets_minus1 = kr_br_read_ue_long(br);
    if (num_layer_sets_minus1 > 1023)
        return;
    // One flag per layer id for each layer set after the first. The limit above keeps the product
    // at 1023 * 64 = 65472 at most, so the int cast loses nothing.
    kr_br_skip_long(br, (int)(num_layer_sets_minus1 * (max_layer_id + 1)));

    if (kr_br_read1(br)) { // vps_timing_info_present_flag
        kr_br_skip(br, 32); // vps_num_units_in_tick
        kr_br_skip(br, 32); // vps_time_scale
        if (kr_br_read1(br))
            kr_br_read_ue_long(br); // vps_num_ticks_poc_diff_one_minus1
        const uint32_t num_hrd = kr_br_read_ue_long(br);
        if (num_hrd > num_layer_sets_minus1 + 1)
            return;
        // The test on remaining bits ends the loop at the end of the data, so a large count in a
        // short VPS does not keep it spinning.
        for (uint32_t i = 0; i < num_hrd && kr_br_left(br) > 0; i++) {
            kr_br_read_ue_long(br); // hrd_layer_set_idx
            // The first HRD structure always has the common part, so no flag is coded for it;
            // reading one would shift all later fields by a bit.
            const int cprms_present = i ? (int)kr_br_read1(br) : 1;
            kr_hvcc_skip_hrd(br, cprms_present, max_sub_layers_minus1);
        }
    }

    if (!kr_br_read1(br)) // vps_extension_flag
        return;
    // The extension starts on a byte boundary.
    kr_br_align(br);

    // The extension opens with a profile structure without general profile fields; this call only
    // moves the reader and merges nothing.
    if (max_layers_minus1 > 0 && base_layer_internal)
        kr_hvcc_merge_ptl(br, hvcc, 0, max_sub_layers_minus1);

    const unsigned splitting = kr_br_read1(br);
    unsigned types[16], nb_types = 0;
    // Collects the indices of the set bits: flags set at positions 1 and 3 give types = {1, 3} and
    // nb_types = 2.
    for (unsigned i = 0; i < 16; i++)
        if (kr_br_read1(br))
            types[nb_types++] = i;
    unsigned dim_len[16] = {};
    // With splitting, the length of the last dimension is not coded, because it takes whatever
    // bits of the layer id are left. Writing the bound as a sum avoids unsigned wrap when nb_types
    // is 0.
    for (unsigned j = 0; j + splitting < nb_types; j++)
        dim_len[j] = kr_br_read(br, 3) + 1;
    const unsigned nuh_layer_id_present = kr_br_read1(br);

    // One element more than there can be types, so that offset[j + 1] exists for the last of 16.
    unsigned offset[17] = {};
    if (splitting) {
        for (unsigned j = 1; j < nb_types; j++)
            offset[j] = offset[j - 1] + dim_len[j - 1];
        // The nb_types test has to come first, since offset[nb_types - 1] would wrap for 0. A last
        // offset above 5 would leave that dimension no bit of the 6-bit layer id.
        if (!nb_types || !max_layers_minus1 || offset[nb_types - 1] > 5)
            return;
        // Closes the last bit range at the width of the layer id.
        offset[nb_types] = 6;
    }

    const unsigned layers = std::min(max_layers_minus1, 62u);
    // Starts at 1 because the base layer has no entry.
    for (unsigned i = 1; i <= layers; i++) {
        const unsigned layer_id = nuh_layer_id_present ? kr_br_read(br, 6) : i;
        for (unsigned j = 0; j < nb_types; j++) {
            const unsigned dimension_id =
                splitting ? (layer_id & ((1u << offset[j + 1]) - 1)) >> offset[j]
                          : kr_br_read(br, (int)dim_len[j]);
            // Scalability type 3 is the auxiliary picture; id 1 marks alpha.
            if (types[j] == 3 && dimension_id == 1)
                hvcc->alpha_layer_id = (uint8_t)layer_id;
        }
    }
}

// Reads just far enough to reach the two flags that decide parallelism_type; the fields before
// them are consumed in bitstream order, and the rest of the PPS is left unread.
void parse_pps(KRBitReader *br, KRHEVCNalEntry *entry, KRHEVCConfigRecord *hvcc)
{
    entry->parameter_set_id = (uint8_t)kr_br_read_ue_long(br);
    kr_br_read_ue_long(br); // pps_seq_parameter_set_id
    // dependent_slice_segments_enabled_flag, output_flag_present_flag,
    // num_extra_slice_header_bits, sign_data_hiding_enabled_flag,
    // cabac_init_present_flag
    kr_br_skip(br, 7);
    skip_ue(br, 2);     // num_ref_idx_l0/l1_default_active_minus1
    kr_br_read_se(br);  // init_qp_minus26
    kr_br_skip(br, 2);  // constrained_intra_pred_flag, transform_skip_enabled_flag
    if (kr_br_read1(br)) // cu_qp_delta_enabled_flag
        kr_br_read_ue_long(br);
    kr_br_read_se(br);  // pps_cb_qp_offset
    kr_br_read_se(br);  // pps_cr_qp_offset
    kr_br_skip(br, 4);  // slice chroma qp offsets, weighted pred/bipred, transquant bypass
    const unsigned tiles = kr_br_read1(br);
    const unsigned sync = kr_br_read1(br);
    // Tiles and wavefront sync together give 0 (mixed), sync alone 3, tiles alone 2, neither 1.
    // kr_hvcc_write_record may still reset the value to 0.
    hvcc->parallelism_type = (uint8_t)(tiles && sync ? 0 : sync ? 3 : tiles ? 2 : 1);
}

// Traces the record as it will be written: the lhvc branches and the counts leave out the same
// fields and units as kr_hvcc_write_record, which must have filled counts first.
void dump_record(void *logctx, const KRHEVCConfigRecord *hvcc, const uint16_t *counts,
                 bool lhvc)
{
    auto trace = [logctx](const char *fmt, auto... args) {
        nx_log(logctx, NX_LOG_TRACE, fmt, args...);
    };
    trace("%s\n", lhvc ? "lhvC" : "hvcC");
    trace("configurationVersion:              %u\n", hvcc->configuration_version);
    if (!lhvc) {
        trace("general_profile_space:             %u\n", hvcc->general_profile_space);
        trace("general_tier_flag:                 %u\n", hvcc->general_tier_flag);
        trace("general_profile_idc:               %u\n", hvcc->general_profile_idc);
        trace("general_profile_compatibility_flags: 0x%08x\n",
              hvcc->general_profile_compatibility_flags);
        trace("general_constraint_indicator_flags:  0x%012lx\n",
              (unsigned long)hvcc->general_constraint_indicator_flags);
        trace("general_level_idc:                 %u\n", hvcc->general_level_idc);
    }
    trace("min_spatial_segmentation_idc:      %u\n", hvcc->min_spatial_segmentation_idc);
    trace("parallelismType:                   %u\n", hvcc->parallelism_type);
    if (!lhvc) {
        trace("chromaFormat:                      %u\n", hvcc->chroma_format);
        trace("bitDepthLumaMinus8:                %u\n", hvcc->bit_depth_luma_minus8);
        trace("bitDepthChromaMinus8:              %u\n", hvcc->bit_depth_chroma_minus8);
        trace("avgFrameRate:                      %u\n", hvcc->avg_frame_rate);
        trace("constantFrameRate:                 %u\n", hvcc->constant_frame_rate);
    }
    trace("numTemporalLayers:                 %u\n", hvcc->num_temporal_layers);
    trace("temporalIdNested:                  %u\n", hvcc->temporal_id_nested);
    trace("lengthSizeMinusOne:                %u\n", hvcc->length_size_minus_one);
    trace("numOfArrays:                       %u\n", hvcc->num_of_arrays);
    // Numbers the arrays that are printed, not the slots, so it advances only past a slot that has
    // units to write.
    unsigned j = 0;
    for (int slot = 0; slot < KR_HVCC_NB_SLOTS; slot++) {
        const KRHEVCNalArray &a = hvcc->arrays[slot];
        if (!counts[slot])
            continue;
        trace("array_completeness[%u]:             %u\n", j, a.array_completeness);
        trace("NAL_unit_type[%u]:                  %u\n", j, a.nal_unit_type);
        trace("numNalus[%u]:                       %u\n", j, counts[slot]);
        for (unsigned i = 0; i < a.num_nalus; i++) {
            if (lhvc && !a.nal[i].nuh_layer_id)
                continue;
            trace("nuh_layer_id[%u][%u]:                  %u\n", j, i, a.nal[i].nuh_layer_id);
            trace("nalUnitLength[%u][%u]:                 %u\n", j, i,
                  a.nal[i].nal_unit_length);
        }
        j++;
    }
}

// Copies the header fields of an existing record and files its units without parsing them. The
// cursor is checked before each header and payload, so a length that runs past the end fails with
// NXERROR_INVALIDDATA.
int read_record(const uint8_t *data, int size, KRHEVCConfigRecord *hvcc, int flags)
{
    // 23 bytes is the fixed part of the record including the array count, so the header reads
    // below need no checks of their own.
    if (size < 23 || (uint32_t)size >= kMaxRbspBytes)
        return NXERROR_INVALIDDATA;
    KRByteReader r;
    // Skips the version byte, which the caller has already compared with 1.
    kr_byte_reader_init(&r, data + 1, size - 1);
    unsigned b = kr_bytes_read_u8(&r);
    hvcc->general_profile_space = (uint8_t)(b >> 6);
    hvcc->general_tier_flag = (uint8_t)((b >> 5) & 1);
    hvcc->general_profile_idc = (uint8_t)(b & 0x1f);
    hvcc->general_profile_compatibility_flags = kr_bytes_read_be32(&r);
    // The 48-bit field is read as 32 high bits and 16 low bits, the same split the writer uses.
    hvcc->general_constraint_indicator_flags = (uint64_t)kr_bytes_read_be32(&r) << 16;
    hvcc->general_constraint_indicator_flags |= kr_bytes_read_be16(&r);
    hvcc->general_level_idc = (uint8_t)kr_bytes_read_u8(&r);
    hvcc->min_spatial_segmentation_idc = (uint16_t)(kr_bytes_read_be16(&r) & 0xfff);
    hvcc->parallelism_type = (uint8_t)(kr_bytes_read_u8(&r) & 3);
    hvcc->chroma_format = (uint8_t)(kr_bytes_read_u8(&r) & 3);
    hvcc->bit_depth_luma_minus8 = (uint8_t)(kr_bytes_read_u8(&r) & 7);
    hvcc->bit_depth_chroma_minus8 = (uint8_t)(kr_bytes_read_u8(&r) & 7);
    hvcc->avg_frame_rate = (uint16_t)kr_bytes_read_be16(&r);
    b = kr_bytes_read_u8(&r);
    hvcc->constant_frame_rate = (uint8_t)(b >> 6);
    hvcc->num_temporal_layers = (uint8_t)((b >> 3) & 7);
    hvcc->temporal_id_nested = (uint8_t)((b >> 2) & 1);
    hvcc->length_size_minus_one = (uint8_t)(b & 3);

    // Tells kr_hvcc_add_nal not to parse the parameter sets, because the header above already
    // supplies their values.
    flags |= KR_HVCC_FLAG_IS_RECORD;
    const unsigned num_arrays = kr_bytes_read_u8(&r);
    for (unsigned i = 0; i < num_arrays; i++) {
        // Every array and unit header must be present: a record cut short
        // must not turn into thousands of empty units.
        if (kr_bytes_left(&r) < 3)
            return NXERROR_INVALIDDATA;
        // The mask drops the array's completeness bit; the output gets that bit from the flags.
        // Two input arrays of the same type share a slot and come out as one.
        const int type = (int)(kr_bytes_read_u8(&r) & 0x3f);
        const unsigned count = kr_bytes_read_be16(&r);
        const int slot = slot_of_type(type);
        for (unsigned j = 0; j < count; j++) {
            if (kr_bytes_left(&r) < 2)
                return NXERROR_INVALIDDATA;
            const int len = (int)kr_bytes_read_be16(&r);
            if (len > kr_bytes_left(&r))
                return NXERROR_INVALIDDATA;
            // Units of a type without a slot are left out of the output, but the cursor still has
            // to move past them.
            if (slot >= 0) {
                const int ret = kr_hvcc_add_nal(r.cur, len, hvcc, flags, (unsigned)slot);
                if (ret < 0)
                    return ret;
            }
            r.cur += len;
        }
    }
    return 0;
}

} // namespace

// Folds one profile, tier and level structure into the record, so that the result covers every
// parameter set read: levels and profile numbers take the maximum, compatibility and constraint
// bits are ANDed. Compatibility 0x60000000 followed by 0x40000000 leaves 0x40000000.
void kr_hvcc_merge_ptl(KRBitReader *br, KRHEVCConfigRecord *hvcc, int profile_present,
                       unsigned max_sub_layers_minus1)
{
    // Keeps the index within the 8-element flag arrays, whatever count the caller passes.
    max_sub_layers_minus1 = std::min(max_sub_layers_minus1, 7u);
    if (profile_present) {
        const unsigned space = kr_br_read(br, 2);
        const unsigned tier = kr_br_read1(br);
        const unsigned idc = kr_br_read(br, 5);
        const uint32_t compat = kr_br_read_long(br, 32);
        uint64_t constraints = (uint64_t)kr_br_read_long(br, 32) << 16;
        constraints |= kr_br_read(br, 16);
        const unsigned level = kr_br_read(br, 8);

        hvcc->general_profile_space = (uint8_t)space;
        // A higher tier brings its own level; within a tier the larger wins.
        if (tier > hvcc->general_tier_flag)
            hvcc->general_level_idc = (uint8_t)level;
        else
            hvcc->general_level_idc = (uint8_t)std::max<unsigned>(hvcc->general_level_idc, level);
        hvcc->general_tier_flag = (uint8_t)std::max<unsigned>(hvcc->general_tier_flag, tier);
        hvcc->general_profile_idc = (uint8_t)std::max<unsigned>(hvcc->general_profile_idc, idc);
        hvcc->general_profile_compatibility_flags &= compat;
        hvcc->general_constraint_indicator_flags &= constraints;
    } else {
        kr_br_skip(br, 8); // general_level_idc
    }

    bool profile_flag[8] = {}, level_flag[8] = {};
    // The flags of all sub-layers come before the first sub-layer's data, so they have to be
    // collected in a loop of their own.
    for (unsigned i = 0; i < max_sub_layers_minus1; i++) {
        profile_flag[i] = kr_br_read1(br);
        level_flag[i] = kr_br_read1(br);
    }
    if (max_sub_layers_minus1 > 0)
        kr_br_skip(br, 2 * (int)(8 - max_sub_layers_minus1)); // reserved_zero_2bits
    for (unsigned i = 0; i < max_sub_layers_minus1; i++) {
        if (profile_flag[i])
            kr_br_skip(br, 88);
        if (level_flag[i])
            kr_br_skip(br, 8);
    }
}

// Moves the reader past one HRD structure and stores nothing. Both the VPS and the SPS path need
// it to reach the fields that follow.
void kr_hvcc_skip_hrd(KRBitReader *br, int common_inf_present, unsigned max_sub_layers_minus1)
{
    max_sub_layers_minus1 = std::min(max_sub_layers_minus1, 7u);
    unsigned nal_params = 0, vcl_params = 0, sub_pic_params = 0;
    if (common_inf_present) {
        nal_params = kr_br_read1(br);
        vcl_params = kr_br_read1(br);
        if (nal_params || vcl_params) {
            sub_pic_params = kr_br_read1(br);
            if (sub_pic_params)
                kr_br_skip(br, 19); // tick divisor, delay lengths, dpb flag
            kr_br_skip(br, 8);      // bit_rate_scale, cpb_size_scale
            if (sub_pic_params)
                kr_br_skip(br, 4);  // cpb_size_du_scale
            kr_br_skip(br, 15);     // delay and removal length fields
        }
    }

    for (unsigned i = 0; i <= max_sub_layers_minus1; i++) {
        const unsigned fixed_general = kr_br_read1(br);
        // A rate fixed in general is also fixed within the sequence, so the second flag is coded
        // only when the first is clear.
        const unsigned fixed_within_cvs = fixed_general ? 1 : kr_br_read1(br);
        unsigned low_delay = 0;
        if (fixed_within_cvs)
            kr_br_read_ue_long(br); // elemental_duration_in_tc_minus1
        else
            low_delay = kr_br_read1(br);
        uint32_t cpb_cnt_minus1 = 0;
        // In low-delay mode the count is not coded and stays 0, which still means one buffer
        // entry.
        if (!low_delay)
            cpb_cnt_minus1 = kr_br_read_ue_long(br);
        if (cpb_cnt_minus1 > 31)
            return;
        // The NAL and VCL parts have the same layout and follow each other, so both calls are
        // needed when both flags are set.
        if (nal_params)
            skip_sub_layer_hrd(br, cpb_cnt_minus1, sub_pic_params);
        if (vcl_params)
            skip_sub_layer_hrd(br, cpb_cnt_minus1, sub_pic_params);
    }
}

// Reads an SPS through to the spatial segmentation value near the end of the VUI, updating the
// record on the way. Fields without use in the record are consumed only to find the next one. A
// negative result makes the whole build fail, unlike the silent early returns in parse_vps.
int kr_hvcc_scan_sps(KRBitReader *br, KRHEVCNalEntry *entry, KRHEVCConfigRecord *hvcc)
{
    const unsigned vps_id = kr_br_read(br, 4);
    unsigned max_sub_layers_minus1 = kr_br_read(br, 3);
    // In a layer above the base, 7 marks an SPS that takes its sub-layer
    // count from the VPS and leaves out what the base layer gives.
    const bool multi_layer_ext = entry->nuh_layer_id && max_sub_layers_minus1 == 7;
    if (multi_layer_ext) {
        const KRHEVCNalArray &vps = hvcc->arrays[KR_HVCC_SLOT_VPS];
        const KRHEVCNalEntry *found = nullptr;
        // Works because units are added in stream order: a VPS that came earlier is already in its
        // array with id and sub-layer count parsed.
        for (unsigned i = 0; i < vps.num_nalus && !found; i++)
            if (vps.nal[i].parameter_set_id == vps_id)
                found = &vps.nal[i];
        if (!found)
            return NXERROR_INVALIDDATA;
        max_sub_layers_minus1 = found->vps_max_sub_layers_minus1;
    }
    hvcc->num_temporal_layers =
        (uint8_t)std::max<unsigned>(hvcc->num_temporal_layers, max_sub_layers_minus1 + 1);

    if (!multi_layer_ext) {
        // Must be read ahead of the profile, and is absent together with it in the multi-layer
        // form.
        hvcc->temporal_id_nested = (uint8_t)kr_br_read1(br);
        kr_hvcc_merge_ptl(br, hvcc, 1, max_sub_layers_minus1);
    }

    entry->parameter_set_id = (uint8_t)kr_br_read_ue_long(br);

    if (multi_layer_ext) {
        if (kr_br_read1(br)) // update_rep_format_flag
            kr_br_skip(br, 8);
    } else {
        // The multi-layer form takes picture format and bit depths from elsewhere, so the record
        // keeps what an earlier SPS stored.
        const uint32_t chroma = kr_br_read_ue_long(br);
        hvcc->chroma_format = (uint8_t)chroma;
        if (chroma == 3)
            kr_br_skip(br, 1); // separate_colour_plane_flag
        skip_ue(br, 2);        // pic_width/height_in_luma_samples
        if (kr_br_read1(br))   // conformance_window_flag
            skip_ue(br, 4);
        hvcc->bit_depth_luma_minus8 = (uint8_t)kr_br_read_ue_long(br);
        hvcc->bit_depth_chroma_minus8 = (uint8_t)kr_br_read_ue_long(br);
    }

    // Kept because it sets the width of the long-term picture entries further down.
    const uint32_t log2_max_poc_lsb_minus4 = kr_br_read_ue_long(br);
    if (!multi_layer_ext)
        skip_sub_layer_ordering_info(br, max_sub_layers_minus1);

    // Coding and transform block sizes and hierarchy depths.
    skip_ue(br, 6);

    if (kr_br_read1(br)) { // scaling_list_enabled_flag
        bool infer = false;
        if (multi_layer_ext) {
            // An inferred list brings the id of its source layer instead of data, which is why the
            // data flag below is read only when infer is false.
            infer = kr_br_read1(br); // sps_infer_scaling_list_flag
            if (infer)
                kr_br_skip(br, 6);   // sps_scaling_list_ref_layer_id
        }
        if (!infer && kr_br_read1(br)) // sps_scaling_list_data_present_flag
            skip_scaling_list_data(br);
    }

    kr_br_skip(br, 2);   // amp_enabled_flag, sample_adaptive_offset_enabled_flag
    if (kr_br_read1(br)) { // pcm_enabled_flag
        kr_br_skip(br, 8);
        skip_ue(br, 2);
        kr_br_skip(br, 1);
    }

    const uint32_t num_st_rps = kr_br_read_ue_long(br);
    if (num_st_rps > kMaxShortTermRefPicSets)
        return NXERROR_INVALIDDATA;
    // Holds the size of each set, since a predicted set codes one group of flags per picture of
    // the set before it, plus one.
    uint32_t num_delta_pocs[kMaxShortTermRefPicSets] = {};
    for (uint32_t i = 0; i < num_st_rps; i++) {
        // The first set has no predecessor, so no flag is coded for it; testing i first also keeps
        // i - 1 from wrapping.
        if (i && kr_br_read1(br)) { // inter_ref_pic_set_prediction_flag
            kr_br_skip(br, 1);      // delta_rps_sign
            kr_br_read_ue_long(br); // abs_delta_rps_minus1
            uint32_t count = 0;
            for (uint32_t j = 0; j <= num_delta_pocs[i - 1]; j++) {
                const unsigned used = kr_br_read1(br);
                // The second flag is coded only if the first is clear. A picture is dropped from
                // the new set when both are 0: with 2 pictures in the previous set there are 3
                // rounds, and flags 1, 00, 01 give count = 2.
                const unsigned use_delta = used ? 1 : kr_br_read1(br);
                count += used || use_delta;
            }
            num_delta_pocs[i] = count;
        } else {
            const uint32_t negative = kr_br_read_ue_long(br);
            const uint32_t positive = kr_br_read_ue_long(br);
            // Every picture takes at least 2 bits, one for the shortest code and one for the flag.
            // Comparing that with the bits left rejects a set that cannot fit before the loop
            // runs.
            if (negative > kMaxDeltaPocs || positive > kMaxDeltaPocs ||
                (int64_t)kr_br_left(br) < 2 * ((int64_t)negative + positive))
                return NXERROR_INVALIDDATA;
            num_delta_pocs[i] = negative + positive;
            for (uint32_t k = 0; k < num_delta_pocs[i]; k++) {
                kr_br_read_ue_long(br); // delta_poc_s0/s1_minus1
                kr_br_skip(br, 1);      // used_by_curr_pic_s0/s1_flag
            }
        }
    }

    if (kr_br_read1(br)) { // long_term_ref_pics_present_flag
        const uint32_t num_lt = kr_br_read_ue_long(br);
        if (num_lt > 31)
            return NXERROR_INVALIDDATA;
        // Adding in 64 bits keeps a huge coded value from wrapping to a small width. A coded 4
        // gives 8 bits, and each entry below then takes 9 with its flag.
        const int lsb_bits = (int)std::min<uint64_t>(16, (uint64_t)log2_max_poc_lsb_minus4 + 4);
        for (uint32_t i = 0; i < num_lt; i++)
            kr_br_skip(br, lsb_bits + 1);
    }

    kr_br_skip(br, 2); // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag
    // Without VUI there is no segmentation value to collect, so the scan has all it needs.
    if (!kr_br_read1(br)) // vui_parameters_present_flag
        return 0;

    if (kr_br_read1(br)) { // aspect_ratio_info_present_flag
        // Only the value 255 is followed by an explicit ratio of two 16-bit numbers.
        if (kr_br_read(br, 8) == 255)
            kr_br_skip(br, 32);
    }
    if (kr_br_read1(br)) // overscan_info_present_flag
        kr_br_skip(br, 1);
    if (kr_br_read1(br)) { // video_signal_type_present_flag
        kr_br_skip(br, 4);
        if (kr_br_read1(br)) // colour_description_present_flag
            kr_br_skip(br, 24);
    }
    if (kr_br_read1(br)) // chroma_loc_info_present_flag
        skip_ue(br, 2);
    kr_br_skip(br, 3); // neutral_chroma, field_seq, frame_field_info_present
    if (kr_br_read1(br)) // default_display_window_flag
        skip_ue(br, 4);
    if (kr_br_read1(br)) { // vui_timing_info_present_flag
        kr_br_skip(br, 32);
        kr_br_skip(br, 32);
        if (kr_br_read1(br)) // vui_poc_proportional_to_timing_flag
            kr_br_read_ue_long(br);
        if (kr_br_read1(br)) // vui_hrd_parameters_present_flag
            kr_hvcc_skip_hrd(br, 1, max_sub_layers_minus1);
    }
    if (kr_br_read1(br)) { // bitstream_restriction_flag
        kr_br_skip(br, 3);
        const uint32_t idc = kr_br_read_ue_long(br);
        // The record may promise no more than the weakest SPS does, so the smallest value wins.
        // The running value never exceeds 4097, so the result fits in 16 bits.
        hvcc->min_spatial_segmentation_idc =
            (uint16_t)std::min<uint32_t>(hvcc->min_spatial_segmentation_idc, idc);
        skip_ue(br, 4);
    }
    return 0;
}

// Files one unit in its slot and, unless it comes from a record or is SEI, parses it into the
// header fields. The entry keeps the nal pointer, not a copy. Returns 0 also for a unit it leaves
// out because of its layer.
int kr_hvcc_add_nal(const uint8_t *nal, int len, KRHEVCConfigRecord *hvcc, int flags,
                    unsigned slot)
{
    if (slot >= KR_HVCC_NB_SLOTS || len < 0 || (len && !nal))
        return NXERROR(EINVAL);
    // The record stores unit lengths in 16 bits: refuse, never truncate.
    if (len > 0xffff)
        return NXERROR_INVALIDDATA;

    uint32_t rbsp_size = 0;
    // The unescaped copy is for parsing only and is freed on return; the record stores the
    // original bytes with their emulation prevention.
    NxBytes rbsp(kr_nal_unescape_rbsp(nal, (uint32_t)len, &rbsp_size, 2));
    if (!rbsp)
        return NXERROR(ENOMEM);
    if (rbsp_size >= kMaxRbspBytes)
        return NXERROR_INVALIDDATA;

    const unsigned header = NX_RB16(rbsp.get());
    // The layer id straddles the two header bytes: 0x42 0x09 gives (0x4209 >> 3) & 0x3f = 1.
    const unsigned layer_id = (header >> 3) & 0x3f;
    // An hvcC holds the base layer and, if a VPS named one, the alpha layer. alpha_layer_id is 0
    // until then, so units of higher layers seen before that VPS are skipped.
    if (layer_id && !(flags & KR_HVCC_FLAG_LHVC) && layer_id != hvcc->alpha_layer_id)
        return 0;

    KRHEVCNalArray &array = hvcc->arrays[slot];
    // The record writes the unit count in 16 bits, so one more unit could not be expressed.
    if (array.num_nalus == 0xffff)
        return NXERROR_INVALIDDATA;
    const int ret = nx_reallocp_array(&array.nal, (size_t)array.num_nalus + 1, sizeof(*array.nal));
    if (ret < 0) {
        // Keeps the count from claiming entries after a failed allocation, as later loops trust
        // it.
        array.num_nalus = 0;
        return ret;
    }
    // Growing the array may move it, so this pointer holds only until the next unit is added to
    // the same slot.
    KRHEVCNalEntry *entry = &array.nal[array.num_nalus++];
    memset(entry, 0, sizeof(*entry));
    entry->nal_unit = nal;
    entry->nal_unit_length = (uint16_t)len;
    entry->nuh_layer_id = (uint8_t)layer_id;

    if (array.num_nalus == 1) {
        hvcc->num_of_arrays++;
        array.nal_unit_type = kSlotType[slot];
        // SEI arrays keep the 0 from init_record, since SEI units may also appear in the samples.
        if (slot <= KR_HVCC_SLOT_PPS)
            array.array_completeness = flags & KR_HVCC_FLAG_PS_ARRAY_COMPLETENESS;
    }
    if ((flags & KR_HVCC_FLAG_IS_RECORD) || slot > KR_HVCC_SLOT_PPS)
        return 0;

    KRBitReader br;
    kr_br_init8(&br, rbsp.get(), (int)rbsp_size);
    // Passes the two-byte unit header, so that the parsers start at the first payload field.
    kr_br_skip(&br, 16);
    switch (slot) {
    case KR_HVCC_SLOT_VPS:
        parse_vps(&br, entry, hvcc);
        return 0;
    case KR_HVCC_SLOT_SPS:
        return kr_hvcc_scan_sps(&br, entry, hvcc);
    default:
        parse_pps(&br, entry, hvcc);
        return 0;
    }
}

// Settles the derived fields, counts what will be written, then serialises. It changes hvcc while
// doing so. The counts are needed before any output, because each array's header precedes its
// units.
int kr_hvcc_write_record(void *logctx, NXIOContext *pb, KRHEVCConfigRecord *hvcc, int flags)
{
    const bool lhvc = flags & KR_HVCC_FLAG_LHVC;

    hvcc->configuration_version = 1;
    // Above the limit means no SPS supplied a value. Without a segmentation guarantee the
    // parallelism type says nothing, so 0 (unknown) is written in both branches.
    if (hvcc->min_spatial_segmentation_idc > kMaxSpatialSegmentation) {
        hvcc->min_spatial_segmentation_idc = 0;
        hvcc->parallelism_type = 0;
    } else if (!hvcc->min_spatial_segmentation_idc) {
        hvcc->parallelism_type = 0;
    }
    hvcc->avg_frame_rate = 0;
    // For lhvC these two bits are reserved and must be ones; for hvcC 0 means the frame rate is
    // unspecified.
    hvcc->constant_frame_rate = lhvc ? 3 : 0;

    uint16_t counts[KR_HVCC_NB_SLOTS] = {};
    hvcc->num_of_arrays = 0;
    for (int slot = 0; slot < KR_HVCC_NB_SLOTS; slot++) {
        const KRHEVCNalArray &a = hvcc->arrays[slot];
        // For lhvC, units of the base layer are not counted, and the writing loop below skips the
        // same ones. The two conditions must stay alike, or the written count would not match the
        // units after it.
        for (unsigned i = 0; i < a.num_nalus; i++)
            counts[slot] += !lhvc || a.nal[i].nuh_layer_id;
        hvcc->num_of_arrays += counts[slot] != 0;
    }

    dump_record(logctx, hvcc, counts, lhvc);

    if (flags & KR_HVCC_FLAG_PS_ARRAY_COMPLETENESS) {
        const unsigned vps = counts[KR_HVCC_SLOT_VPS], sps = counts[KR_HVCC_SLOT_SPS],
                       pps = counts[KR_HVCC_SLOT_PPS];
        // Claiming complete arrays makes sense only if the sets are there, in the numbers their id
        // ranges allow. lhvC may do without a VPS. The check comes before the first byte, so a
        // refusal leaves pb untouched.
        if ((!lhvc && (vps < 1 || vps > 16)) || sps < 1 || sps > 16 || pps < 1 || pps > 64)
            return NXERROR_INVALIDDATA;
    }

    // Fields are masked to their widths so that an out-of-range value read
    // from a parameter set cannot spill into the neighbouring bits.
    const unsigned layering = (hvcc->num_temporal_layers & 7) << 3 |
                              (hvcc->temporal_id_nested & 1) << 2 |
                              (hvcc->length_size_minus_one & 3);
    nxio_w8(pb, hvcc->configuration_version);
    if (!lhvc) {
        nxio_w8(pb, (hvcc->general_profile_space & 3) << 6 | (hvcc->general_tier_flag & 1) << 5 |
                        (hvcc->general_profile_idc & 0x1f));
        nxio_wb32(pb, hvcc->general_profile_compatibility_flags);
        nxio_wb32(pb, (uint32_t)(hvcc->general_constraint_indicator_flags >> 16));
        nxio_wb16(pb, (uint16_t)hvcc->general_constraint_indicator_flags);
        nxio_w8(pb, hvcc->general_level_idc);
    }
    // The bits set by the OR here and below are the reserved ones in front of each field.
    nxio_wb16(pb, 0xf000 | hvcc->min_spatial_segmentation_idc);
    nxio_w8(pb, 0xfc | (hvcc->parallelism_type & 3));
    if (!lhvc) {
        nxio_w8(pb, 0xfc | (hvcc->chroma_format & 3));
        nxio_w8(pb, 0xf8 | (hvcc->bit_depth_luma_minus8 & 7));
        nxio_w8(pb, 0xf8 | (hvcc->bit_depth_chroma_minus8 & 7));
        nxio_wb16(pb, hvcc->avg_frame_rate);
    }
    nxio_w8(pb, (hvcc->constant_frame_rate & 3) << 6 | layering);
    nxio_w8(pb, hvcc->num_of_arrays);
    for (int slot = 0; slot < KR_HVCC_NB_SLOTS; slot++) {
        const KRHEVCNalArray &a = hvcc->arrays[slot];
        if (!counts[slot])
            continue;
        nxio_w8(pb, (a.array_completeness & 1) << 7 | (a.nal_unit_type & 0x3f));
        nxio_wb16(pb, counts[slot]);
        for (unsigned i = 0; i < a.num_nalus; i++) {
            if (lhvc && !a.nal[i].nuh_layer_id)
                continue;
            nxio_wb16(pb, a.nal[i].nal_unit_length);
            nxio_write(pb, a.nal[i].nal_unit, a.nal[i].nal_unit_length);
        }
    }
    return 0;
}

// Chooses the input form by its first bytes: 1 is the version of an existing record, an Annex B
// start code means raw units, anything else is refused.
int kr_hvcc_write(void *logctx, NXIOContext *pb, const uint8_t *data, int size, int flags)
{
    if (!data || size < 6)
        return NXERROR_INVALIDDATA;

    KRHEVCConfigRecord hvcc;
    init_record(&hvcc);
    RecordArrays arrays{&hvcc};
    // Declared at function level because the entries point into this buffer until
    // kr_hvcc_write_record has copied the units out.
    NxBytes converted;
    // Whether the input is a record is decided from the data here, so a flag passed in by the
    // caller must not suppress parsing.
    flags &= ~KR_HVCC_FLAG_IS_RECORD;

    int ret;
    if (data[0] == 1) {
        ret = read_record(data, size, &hvcc, flags);
        if (ret < 0)
            return ret;
        flags |= KR_HVCC_FLAG_IS_RECORD;
    } else {
        if (NX_RB24(data) != 0x000001 && NX_RB32(data) != 0x00000001)
            return NXERROR_INVALIDDATA;
        uint8_t *buf = nullptr;
        // Goes in as the input size and comes back as the size of the converted buffer, so data
        // and buf need separate sizes.
        int buf_size = size;
        if ((ret = kr_nal_write_length_prefixed_buf(data, &buf, &buf_size)) < 0)
            return ret;
        converted.reset(buf);
        ret = kr_nal_for_each_length_prefixed(buf, buf_size, [&](const uint8_t *nal, uint32_t len) {
            const int slot = slot_of_type(unit_type(nal, len));
            // Slice data and other units are passed over without ending the walk.
            if (slot < 0)
                return 0;
            return kr_hvcc_add_nal(nal, (int)len, &hvcc, flags, (unsigned)slot);
        });
        if (ret < 0)
            return ret;
    }
    return kr_hvcc_write_record(logctx, pb, &hvcc, flags);
}

int kr_isom_write_hvcc(NXIOContext *pb, const uint8_t *data, int size,
                       int ps_array_completeness, void *logctx)
{
    return kr_hvcc_write(logctx, pb, data, size,
                         ps_array_completeness ? KR_HVCC_FLAG_PS_ARRAY_COMPLETENESS : 0);
}

int kr_isom_write_lhvc(NXIOContext *pb, const uint8_t *data, int size,
                       int ps_array_completeness, void *logctx)
{
    return kr_hvcc_write(logctx, pb, data, size,
                         KR_HVCC_FLAG_LHVC |
                             (ps_array_completeness ? KR_HVCC_FLAG_PS_ARRAY_COMPLETENESS : 0));
}

// Writes the units of a sample with 4-byte lengths and returns the bytes written or a negative
// error. With filter_ps, parameter sets are left out and counted; without it they are written and
// the reported count is 0.
int kr_hevc_annexb2mp4(NXIOContext *pb, const uint8_t *buf_in, int size, int filter_ps,
                       int *ps_count)
{
    int num_ps = 0, written = 0;
    if (!filter_ps) {
        written = kr_nal_write_length_prefixed(pb, buf_in, size);
    } else {
        uint8_t *buf = nullptr;
        int buf_size = size;
        const int ret = kr_nal_write_length_prefixed_buf(buf_in, &buf, &buf_size);
        if (ret < 0)
            return ret;
        NxBytes converted(buf);
        kr_nal_for_each_length_prefixed(buf, buf_size, [&](const uint8_t *nal, uint32_t len) {
            const int type = unit_type(nal, len);
            if (type == NAL_VPS || type == NAL_SPS || type == NAL_PPS) {
                num_ps++;
                return 0;
            }
            nxio_wb32(pb, len);
            nxio_write(pb, nal, (int)len);
            // Payload plus its prefix: units of 10 and 20 bytes add up to 14 + 24 = 38.
            written += (int)len + 4;
            return 0;
        });
    }
    // The count is optional; on the early error return above it is left unset.
    if (ps_count)
        *ps_count = num_ps;
    return written;
}

// Runs the conversion into a memory stream. *size is the input length on entry and the output
// length on success, so it must not be overwritten before the conversion has read it; on failure
// it keeps its old value.
int kr_hevc_annexb2mp4_buf(const uint8_t *buf_in, uint8_t **buf_out, int *size,
                           int filter_ps, int *ps_count)
{
    NXIOContext *pb = nullptr;
    int ret = nxio_open_dyn_buf(&pb);
    if (ret < 0)
        return ret;
    ret = kr_hevc_annexb2mp4(pb, buf_in, *size, filter_ps, ps_count);
    if (ret < 0) {
        // The stream is still open on this path and has to be released here, as closing it is what
        // hands the buffer to buf_out.
        krio_free_dyn_buf(&pb);
        return ret;
    }
    *size = nxio_close_dyn_buf(pb, buf_out);
    return 0;
}
