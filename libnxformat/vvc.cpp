/*
 * Turns start-code-delimited VVC data into what an MP4 track stores: the decoder configuration
 * record and length-prefixed samples. For the record, the input is rewritten with four-byte
 * lengths, a walker hands out its units, and the wanted ones are collected by type while VPS and
 * SPS payloads are parsed to fill the summary fields. Profile, tier and level from these parameter
 * sets are merged into one structure, and the record is serialized only once the set counts have
 * been checked. The record holds pointers into the rewritten buffer, so that buffer has to outlive
 * it. The sample path uses the same walker and can drop parameter sets and count them.
 */
#include "libnxformat/vvc.h"

#include <algorithm>
#include <cstring>

#include "libnxcodec/defs.h"
#include "libnxcodec/put_bits.h"
#include "libnxformat/nal.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

// Values of the five-bit type field in the second byte of a unit header. DCI is only compared
// against when writing; it has no entry in kArrayTypes, so such units are not collected.
enum VvcNalType : int {
    kNalOpi = 12,
    kNalDci = 13,
    kNalVps = 14,
    kNalSps = 15,
    kNalPps = 16,
    kNalPrefixSei = 23,
    kNalSuffixSei = 24,
};

// The record's arrays, by NAL unit type.
constexpr int kArrayTypes[KR_VVCC_NUM_ARRAYS] = {kNalOpi, kNalVps,       kNalSps,
                                                 kNalPps, kNalPrefixSei, kNalSuffixSei};

// Unit copies whose bit count would not fit the bit reader.
constexpr uint32_t kMaxRbspSize = 268435392;

// The result is both the slot in rec.arrays and the position in the written record. -1 tells the
// caller to pass over the unit.
int array_index(int nal_unit_type)
{
    for (int i = 0; i < KR_VVCC_NUM_ARRAYS; i++)
        if (kArrayTypes[i] == nal_unit_type)
            return i;
    return -1;
}

// These three types are the ones whose completeness flag the caller chooses and that the sample
// conversion can filter out.
bool is_parameter_set(int nal_unit_type)
{
    return nal_unit_type == kNalVps || nal_unit_type == kNalSps || nal_unit_type == kNalPps;
}

// Walks length-prefixed NAL units. A length running past the data is cut
// to what is left; units too short for a header have type -1.
struct UnitWalker {
    // Points at the next length prefix, not at a unit. The unit pointers handed out point into the
    // same buffer and are not copies.
    uint8_t *p;
    int left;

    bool next(uint8_t **unit, int *size, int *type)
    {
        // A prefix with nothing behind it ends the walk, so a trailing empty unit is not reported.
        // An empty unit in the middle is reported with size 0 and type -1.
        if (left <= 4)
            return false;
        // With 10 bytes left and a stored length of 100, the unit becomes 10 - 4 = 6 bytes. The
        // type is the top five bits of the second header byte: 0x79 >> 3 = 15, an SPS.
        uint32_t len = NX_RB32(p);
        if (len > (uint32_t)(left - 4))
            len = (uint32_t)(left - 4);
        *unit = p + 4;
        *size = (int)len;
        *type = len >= 2 ? p[5] >> 3 : -1;
        p += 4 + len;
        // The cut above keeps len within left - 4, so left cannot fall below zero here.
        left -= 4 + (int)len;
        return true;
    }
};

// Owns the element lists of a record for one write.
struct RecordGuard {
    KRVVCDecoderConfigurationRecord rec;
    RecordGuard()
    {
        // The merge in kr_vvcc_parse_ptl works on these starting values. The two constraint flags
        // are combined with AND, so they must start at 1 or they could never become set; the
        // maxima start at 0. A lengthSizeMinusOne of 3 stands for the four-byte length prefixes.
        memset(&rec, 0, sizeof(rec));
        rec.lengthSizeMinusOne = 3;
        rec.ptl.ptl_frame_only_constraint_flag = 1;
        rec.ptl.ptl_multilayer_enabled_flag = 1;
    }
    // Frees the length and pointer lists but not the units, which belong to the buffer that was
    // walked.
    ~RecordGuard()
    {
        for (KRVVCNALUnitArray &a : rec.arrays) {
            nx_freep(&a.nal_unit_length);
            nx_freep(&a.nal_unit);
        }
    }
};

// The number of bits needed to code an index below v. For v = 60, v - 1 = 59 has 58 leading zeros
// in 64 bits, giving 6. Values 0 and 1 are handled apart because __builtin_clzll is undefined for
// 0.
int ceil_log2(uint64_t v) { return v <= 1 ? 0 : 64 - __builtin_clzll(v - 1); }

// video_parameter_set_rbsp() up to and including its profile_tier_level
// structures.
int parse_vps(KRBitReader *br, KRVVCDecoderConfigurationRecord *rec)
{
    // Every field has to be consumed even when its value is unused, since the position of the
    // profile structures depends on all the fields before them.
    kr_br_skip(br, 4); // vps_video_parameter_set_id
    const unsigned max_layers_minus1 = kr_br_read(br, 6);
    const unsigned max_sublayers_minus1 = kr_br_read(br, 3);
    if (max_sublayers_minus1 >= KR_VVC_MAX_SUBLAYERS)
        return NXERROR_INVALIDDATA;
    // Has to come before the kr_vvcc_parse_ptl calls below, which take the number of sublayer
    // entries to fill from num_sublayers. The maximum over all parameter sets is kept.
    rec->num_sublayers = (uint8_t)std::max<unsigned>(rec->num_sublayers, max_sublayers_minus1 + 1);

    const unsigned default_ptl_dpb_hrd_max_tid_flag =
        max_layers_minus1 > 0 && max_sublayers_minus1 > 0 ? kr_br_read1(br) : 0;
    const unsigned all_independent_layers_flag = max_layers_minus1 > 0 ? kr_br_read1(br) : 1;

    for (unsigned i = 0; i <= max_layers_minus1; i++) {
        kr_br_skip(br, 6); // vps_layer_id
        // The first layer has no dependency fields. For a later one the last test consumes its
        // independence flag, and only a dependent layer goes on to one reference flag per lower
        // layer.
        if (i > 0 && !all_independent_layers_flag && !kr_br_read1(br)) {
            const unsigned max_tid_ref_present_flag = kr_br_read1(br);
            for (unsigned j = 0; j < i; j++) {
                const unsigned direct_ref_layer_flag = kr_br_read1(br);
                if (max_tid_ref_present_flag && direct_ref_layer_flag)
                    kr_br_skip(br, 3); // vps_max_tid_il_ref_pics_plus1
            }
        }
    }

    unsigned num_ptls_minus1 = 0;
    if (max_layers_minus1 > 0) {
        const unsigned each_layer_is_an_ols_flag =
            all_independent_layers_flag ? kr_br_read1(br) : 0;
        if (!each_layer_is_an_ols_flag) {
            // The mode is coded only when layers may depend on each other; otherwise it is taken
            // as 2, the mode with explicit output flags.
            const unsigned ols_mode_idc = all_independent_layers_flag ? 2 : kr_br_read(br, 2);
            if (ols_mode_idc == 2) {
                const unsigned num_output_layer_sets_minus2 = kr_br_read(br, 8);
                // One output flag per layer for each set after the first. With
                // num_output_layer_sets_minus2 = 1 and three layers that is 2 * 3 = 6 bits; the
                // field widths allow up to 256 * 64 = 16384.
                kr_br_skip_long(br, (int)((num_output_layer_sets_minus2 + 1) *
                                          (max_layers_minus1 + 1)));
            }
        }
        num_ptls_minus1 = kr_br_read(br, 8);
    }

    // num_ptls_minus1 has eight bits, so at most 256 structures follow and both arrays can hold
    // them.
    uint8_t pt_present_flag[256];
    uint8_t ptl_max_tid[256];
    // All the flags and sublayer limits come first in the stream and the structures follow after
    // alignment, hence two loops. The first structure has no presence bit and always carries
    // profile and tier.
    for (unsigned i = 0; i <= num_ptls_minus1; i++) {
        pt_present_flag[i] = i > 0 ? (uint8_t)kr_br_read1(br) : 1;
        ptl_max_tid[i] = default_ptl_dpb_hrd_max_tid_flag ? (uint8_t)max_sublayers_minus1
                                                           : (uint8_t)kr_br_read(br, 3);
    }
    kr_br_align(br);
    for (unsigned i = 0; i <= num_ptls_minus1; i++) {
        // A limit read from three bits can be as high as 7; kr_vvcc_parse_ptl refuses one that is
        // out of range.
        const int ret = kr_vvcc_parse_ptl(br, rec, pt_present_flag[i], ptl_max_tid[i]);
        if (ret < 0)
            return ret;
    }
    // At least one structure has been merged by now, which write_ptl relies on when this flag is
    // set.
    rec->ptl_present_flag = 1;
    return 0;
}

// Skips n bits; skips past the end stop at the reader's limit.
void skip_bits(KRBitReader *br, uint64_t n)
{
    // The count is capped before the cast, as a 64-bit value above INT32_MAX could turn negative
    // as an int.
    kr_br_skip_long(br, (int)std::min<uint64_t>(n, INT32_MAX));
}

// The subpicture layout of seq_parameter_set_rbsp(). Reads past the end of
// the data give zero bits, so once it is used up the loops stop: what they
// would still read changes nothing, and a crafted count cannot keep them
// running.
void skip_subpic_info(KRBitReader *br, uint32_t pic_width, uint32_t pic_height,
                      unsigned log2_ctu_size_minus5)
{
    // Nothing read here is kept. The walk only brings the reader to the bit depth, which follows
    // in the SPS.
    const uint32_t num_subpics_minus1 = kr_br_read_ue_long(br);
    if (num_subpics_minus1 > 0) {
        const unsigned independent_subpics_flag = kr_br_read1(br);
        const unsigned subpic_same_size_flag = kr_br_read1(br);
        const uint32_t ctb_size = 1u << (log2_ctu_size_minus5 + 5);
        // Positions and sizes are coded in CTU units with just enough bits for the picture. A
        // width of 1920 with 32-sample CTUs gives (1920 + 31) / 32 = 60 columns and so 6 bits. The
        // sum is done in 64 bits so that a huge width cannot wrap.
        const int width_bits = ceil_log2(((uint64_t)pic_width + ctb_size - 1) / ctb_size);
        const int height_bits = ceil_log2(((uint64_t)pic_height + ctb_size - 1) / ctb_size);
        const bool wide = pic_width > ctb_size;
        const bool tall = pic_height > ctb_size;
        // Subpictures after the first that read nothing at all.
        const bool idle_after_first =
            independent_subpics_flag && (subpic_same_size_flag || !(wide || tall));
        // The 64-bit counter lets the loop end even if num_subpics_minus1 is the largest 32-bit
        // value.
        for (uint64_t i = 0; i <= num_subpics_minus1; i++) {
            // With equal sizes only the first subpicture is described. The position of the first
            // and the size of the last are never coded, and a direction no larger than one CTU has
            // no fields.
            if (!subpic_same_size_flag || i == 0) {
                if (i > 0 && wide)
                    kr_br_skip(br, width_bits); // sps_subpic_ctu_top_left_x
                if (i > 0 && tall)
                    kr_br_skip(br, height_bits); // sps_subpic_ctu_top_left_y
                if (i < num_subpics_minus1 && wide)
                    kr_br_skip(br, width_bits); // sps_subpic_width_minus1
                if (i < num_subpics_minus1 && tall)
                    kr_br_skip(br, height_bits); // sps_subpic_height_minus1
            }
            if (!independent_subpics_flag)
                kr_br_skip(br, 2); // treated as picture, loop filter across
            if (idle_after_first || kr_br_left(br) < 0)
                break;
        }
    }
    const uint32_t subpic_id_len_minus1 = kr_br_read_ue_long(br);
    // The second flag is in the stream only when the first is set, and the short-circuit reads it
    // only then.
    if (kr_br_read1(br) && kr_br_read1(br)) { // mapping signalled and present
        // The length is widened before adding 1, since 0xffffffff + 1 would wrap to 0 in 32 bits.
        for (uint64_t i = 0; i <= num_subpics_minus1 && kr_br_left(br) >= 0; i++)
            skip_bits(br, (uint64_t)subpic_id_len_minus1 + 1); // sps_subpic_id
    }
}

// seq_parameter_set_rbsp() up to sps_bitdepth_minus8.
int parse_sps(KRBitReader *br, KRVVCDecoderConfigurationRecord *rec)
{
    kr_br_skip(br, 8); // sps_seq_parameter_set_id, sps_video_parameter_set_id
    const unsigned max_sublayers_minus1 = kr_br_read(br, 3);
    if (max_sublayers_minus1 >= KR_VVC_MAX_SUBLAYERS)
        return NXERROR_INVALIDDATA;
    // Set before kr_vvcc_parse_ptl below, which sizes its sublayer loops by it. Chroma format and
    // bit depth are simply overwritten, so the last SPS decides them.
    rec->num_sublayers = (uint8_t)std::max<unsigned>(rec->num_sublayers, max_sublayers_minus1 + 1);
    rec->chroma_format_idc = (uint8_t)kr_br_read(br, 2);
    const unsigned log2_ctu_size_minus5 = kr_br_read(br, 2);
    // An SPS may leave its profile structure out. ptl_present_flag then keeps the value earlier
    // units gave it.
    if (kr_br_read1(br)) { // sps_ptl_dpb_hrd_params_present_flag
        rec->ptl_present_flag = 1;
        const int ret = kr_vvcc_parse_ptl(br, rec, 1, max_sublayers_minus1);
        if (ret < 0)
            return ret;
    }
    kr_br_skip(br, 1);    // sps_gdr_enabled_flag
    if (kr_br_read1(br))  // sps_ref_pic_resampling_enabled_flag
        kr_br_skip(br, 1); // sps_res_change_in_clvs_allowed_flag
    const uint32_t pic_width = kr_br_read_ue_long(br);
    const uint32_t pic_height = kr_br_read_ue_long(br);
    rec->max_picture_width = (uint16_t)std::max<uint32_t>(rec->max_picture_width, pic_width);
    rec->max_picture_height = (uint16_t)std::max<uint32_t>(rec->max_picture_height, pic_height);
    // Four window offsets, read only to move past them. The stored picture size is therefore the
    // coded one, before cropping.
    if (kr_br_read1(br)) { // sps_conformance_window_flag
        for (int i = 0; i < 4; i++)
            kr_br_read_ue_long(br);
    }
    if (kr_br_read1(br)) // sps_subpic_info_present_flag
        skip_subpic_info(br, pic_width, pic_height, log2_ctu_size_minus5);
    rec->bit_depth_minus8 = (uint8_t)kr_br_read_ue_long(br);
    return 0;
}

// Appends one unit to its array and, for a VPS or SPS, parses it into the record. The unit is
// referenced, not copied, so its buffer must stay alive until the record has been written.
int add_unit(KRVVCDecoderConfigurationRecord *rec, int index, uint8_t *unit, int size,
             int ps_array_completeness)
{
    // The record keeps 16-bit unit lengths: a longer unit cannot be stored
    // whole and is refused rather than cut.
    if (size > UINT16_MAX)
        return NXERROR_INVALIDDATA;

    uint32_t rbsp_size = 0;
    // Parsing needs the payload without emulation prevention bytes. The record stores the original
    // unit, so this copy serves the bit reader only and the guard frees it on every return.
    uint8_t *rbsp = kr_nal_unescape_rbsp(unit, (uint32_t)size, &rbsp_size, 2);
    if (!rbsp)
        return NXERROR(ENOMEM);
    struct RbspGuard {
        uint8_t *p;
        ~RbspGuard() { nx_free(p); }
    } rbsp_guard{rbsp};
    if (rbsp_size >= kMaxRbspSize)
        return NXERROR_INVALIDDATA;

    KRBitReader br;
    kr_br_init8(&br, rbsp, (int)rbsp_size);
    kr_br_skip(&br, 2); // forbidden_zero_bit, nuh_reserved_zero_bit
    kr_br_skip(&br, 6); // nuh_layer_id
    const int nal_unit_type = (int)kr_br_read(&br, 5);
    // Completes the 16-bit unit header (1 + 1 + 6 + 5 + 3 bits), leaving the reader at the payload
    // for parse_vps or parse_sps.
    kr_br_skip(&br, 3); // nuh_temporal_id_plus1

    KRVVCNALUnitArray *a = &rec->arrays[index];
    // The stored count goes up only after both lists have grown. If the second allocation fails,
    // num_nalus still describes entries that exist in both.
    const int count = a->num_nalus + 1;
    int ret = nx_reallocp_array(&a->nal_unit_length, count, sizeof(*a->nal_unit_length));
    if (ret < 0)
        return ret;
    ret = nx_reallocp_array(&a->nal_unit, count, sizeof(*a->nal_unit));
    if (ret < 0)
        return ret;
    a->nal_unit_length[a->num_nalus] = (uint16_t)size;
    a->nal_unit[a->num_nalus] = unit;
    a->NAL_unit_type = (uint8_t)nal_unit_type;
    a->num_nalus++;
    // Other arrays keep the 0 from RecordGuard, whatever the caller asked for.
    if (is_parameter_set(nal_unit_type))
        a->array_completeness = (uint8_t)ps_array_completeness;
    // Counts arrays that hold something, matching write_record, which leaves out empty ones. The
    // two must agree or a reader would look for the wrong number of arrays.
    if (a->num_nalus == 1)
        rec->num_of_arrays++;

    if (nal_unit_type == kNalVps)
        return parse_vps(&br, rec);
    if (nal_unit_type == kNalSps)
        return parse_sps(&br, rec);
    return 0;
}

// Runs before the parameter set counts are checked, so a record that is then refused still shows
// up in the trace.
void log_record(const KRVVCDecoderConfigurationRecord &rec)
{
    const KRVVCPTLRecord &ptl = rec.ptl;
    nx_log(nullptr, NX_LOG_TRACE, "lengthSizeMinusOne:                  %u\n",
           (unsigned)rec.lengthSizeMinusOne);
    nx_log(nullptr, NX_LOG_TRACE, "ptl_present_flag:                    %u\n",
           (unsigned)rec.ptl_present_flag);
    nx_log(nullptr, NX_LOG_TRACE, "ols_idx:                             %u\n",
           (unsigned)rec.ols_idx);
    nx_log(nullptr, NX_LOG_TRACE, "num_sublayers:                       %u\n",
           (unsigned)rec.num_sublayers);
    nx_log(nullptr, NX_LOG_TRACE, "constant_frame_rate:                 %u\n",
           (unsigned)rec.constant_frame_rate);
    nx_log(nullptr, NX_LOG_TRACE, "chroma_format_idc:                   %u\n",
           (unsigned)rec.chroma_format_idc);
    nx_log(nullptr, NX_LOG_TRACE, "bit_depth_minus8:                    %u\n",
           (unsigned)rec.bit_depth_minus8);
    nx_log(nullptr, NX_LOG_TRACE, "num_bytes_constraint_info:           %u\n",
           (unsigned)ptl.num_bytes_constraint_info);
    nx_log(nullptr, NX_LOG_TRACE, "general_profile_idc:                 %u\n",
           (unsigned)ptl.general_profile_idc);
    nx_log(nullptr, NX_LOG_TRACE, "general_tier_flag:                   %u\n",
           (unsigned)ptl.general_tier_flag);
    nx_log(nullptr, NX_LOG_TRACE, "general_level_idc:                   %u\n",
           (unsigned)ptl.general_level_idc);
    nx_log(nullptr, NX_LOG_TRACE, "ptl_frame_only_constraint_flag:      %u\n",
           (unsigned)ptl.ptl_frame_only_constraint_flag);
    nx_log(nullptr, NX_LOG_TRACE, "ptl_multilayer_enabled_flag:         %u\n",
           (unsigned)ptl.ptl_multilayer_enabled_flag);
    for (int i = 0; i < ptl.num_bytes_constraint_info; i++)
        nx_log(nullptr, NX_LOG_TRACE, "general_constraint_info[%d]:          %u\n",
               i, (unsigned)ptl.general_constraint_info[i]);
    // A record with one sublayer has no entries here; the highest sublayer is covered by
    // general_level_idc.
    for (int i = 0; i < rec.num_sublayers - 1; i++) {
        nx_log(nullptr, NX_LOG_TRACE, "ptl_sublayer_level_present_flag[%d]:  %u\n", i,
               (unsigned)ptl.ptl_sublayer_level_present_flag[i]);
        nx_log(nullptr, NX_LOG_TRACE, "sublayer_level_idc[%d]: %u\n",
               i, (unsigned)ptl.sublayer_level_idc[i]);
    }
    nx_log(nullptr, NX_LOG_TRACE, "num_sub_profiles:                    %u\n",
           (unsigned)ptl.ptl_num_sub_profiles);
    for (unsigned i = 0; i < ptl.ptl_num_sub_profiles; i++)
        nx_log(nullptr, NX_LOG_TRACE, "general_sub_profile_idc[%u]:         %x\n",
               i, ptl.general_sub_profile_idc[i]);
    nx_log(nullptr, NX_LOG_TRACE, "max_picture_width:                   %u\n",
           (unsigned)rec.max_picture_width);
    nx_log(nullptr, NX_LOG_TRACE, "max_picture_height:                  %u\n",
           (unsigned)rec.max_picture_height);
    nx_log(nullptr, NX_LOG_TRACE, "avg_frame_rate:                      %u\n",
           (unsigned)rec.avg_frame_rate);
    nx_log(nullptr, NX_LOG_TRACE, "num_of_arrays:                       %u\n",
           (unsigned)rec.num_of_arrays);
    for (unsigned i = 0; i < KR_VVCC_NUM_ARRAYS; i++) {
        const KRVVCNALUnitArray &a = rec.arrays[i];
        if (!a.num_nalus)
            continue;
        nx_log(nullptr, NX_LOG_TRACE, "array_completeness[%u]:               %u\n",
               i, (unsigned)a.array_completeness);
        nx_log(nullptr, NX_LOG_TRACE, "NAL_unit_type[%u]:                    %u\n",
               i, (unsigned)a.NAL_unit_type);
        nx_log(nullptr, NX_LOG_TRACE, "num_nalus[%u]:                        %u\n",
               i, (unsigned)a.num_nalus);
        for (unsigned j = 0; j < a.num_nalus; j++)
            nx_log(nullptr, NX_LOG_TRACE, "nal_unit_length[%u][%u]:               %u\n",
                   i, j, (unsigned)a.nal_unit_length[j]);
    }
}

// Called only with ptl_present_flag set. At least one structure has then gone through
// kr_vvcc_parse_ptl, so num_bytes_constraint_info is 1 or 9 and the index num_bytes - 1 below is
// valid.
void write_ptl(NXIOContext *pb, const KRVVCDecoderConfigurationRecord &rec)
{
    const KRVVCPTLRecord &ptl = rec.ptl;
    // Fields of 9, 3, 2 and 2 bits. With ols_idx 0, one sublayer, constant_frame_rate 1 and
    // chroma_format_idc 1 the value is 0x10 | 0x04 | 0x01 = 0x15.
    nxio_wb16(pb, rec.ols_idx << 7 | (rec.num_sublayers & 7) << 4 |
                      (rec.constant_frame_rate & 3) << 2 | (rec.chroma_format_idc & 3));
    // The low five bits are reserved and set to one: a 10-bit stream gives 2 << 5 | 0x1f = 0x5f.
    nxio_w8(pb, (rec.bit_depth_minus8 & 7) << 5 | 0x1f);
    nxio_w8(pb, ptl.num_bytes_constraint_info & 0x3f);
    nxio_w8(pb, ptl.general_profile_idc << 1 | ptl.general_tier_flag);
    nxio_w8(pb, ptl.general_level_idc);

    // The two constraint flags and the constraint bytes, packed into
    // num_bytes_constraint_info whole bytes.
    const int num_bytes = ptl.num_bytes_constraint_info;
    uint8_t gci[16] = {};
    KRBitWriter bw;
    kr_put_bits_init(&bw, gci, sizeof(gci));
    // Two flags, num_bytes - 1 full bytes and a last group of six bits make exactly num_bytes
    // bytes. For 9 that is 2 + 64 + 6 = 72 bits.
    kr_put_bits(&bw, 1, ptl.ptl_frame_only_constraint_flag);
    kr_put_bits(&bw, 1, ptl.ptl_multilayer_enabled_flag);
    for (int i = 0; i < num_bytes - 1; i++)
        kr_put_bits(&bw, 8, ptl.general_constraint_info[i]);
    kr_put_bits(&bw, 6, ptl.general_constraint_info[num_bytes - 1] & 0x3f);
    // Bits still held by the writer reach gci only here, so this has to precede the write.
    kr_put_bits_flush(&bw);
    nxio_write(pb, gci, num_bytes);

    if (rec.num_sublayers > 1) {
        uint8_t flags = 0;
        // The highest sublayer entry goes into the top bit and unused low bits stay 0. With three
        // sublayers, entry 1 lands in bit 7 and entry 0 in bit 6.
        for (int i = rec.num_sublayers - 2, bit = 7; i >= 0; i--, bit--)
            flags |= (uint8_t)(ptl.ptl_sublayer_level_present_flag[i] << bit);
        nxio_w8(pb, flags);
        // Same order as the flag bits, so a reader can match each level byte to its flag. Levels
        // that were filled in by inheritance have a clear flag and are not written.
        for (int i = rec.num_sublayers - 2; i >= 0; i--)
            if (ptl.ptl_sublayer_level_present_flag[i])
                nxio_w8(pb, ptl.sublayer_level_idc[i]);
    }

    nxio_w8(pb, ptl.ptl_num_sub_profiles);
    for (int i = 0; i < ptl.ptl_num_sub_profiles; i++)
        nxio_wb32(pb, ptl.general_sub_profile_idc[i]);

    nxio_wb16(pb, rec.max_picture_width);
    nxio_wb16(pb, rec.max_picture_height);
    nxio_wb16(pb, rec.avg_frame_rate);
}

void write_record(NXIOContext *pb, const KRVVCDecoderConfigurationRecord &rec)
{
    // The top five bits are reserved ones. With four-byte lengths the byte is 0xff when the
    // profile structure follows and 0xfe when it does not.
    nxio_w8(pb, 0xf8 | rec.lengthSizeMinusOne << 1 | rec.ptl_present_flag);
    if (rec.ptl_present_flag)
        write_ptl(pb, rec);
    nxio_w8(pb, rec.num_of_arrays);
    for (const KRVVCNALUnitArray &a : rec.arrays) {
        if (!a.num_nalus)
            continue;
        // For a complete SPS array this gives 0x80 | 15 = 0x8f.
        nxio_w8(pb, a.array_completeness << 7 | (a.NAL_unit_type & 0x1f));
        if (a.NAL_unit_type != kNalOpi && a.NAL_unit_type != kNalDci)
            nxio_wb16(pb, a.num_nalus);
        for (int j = 0; j < a.num_nalus; j++) {
            nxio_wb16(pb, a.nal_unit_length[j]);
            nxio_write(pb, a.nal_unit[j], a.nal_unit_length[j]);
        }
    }
}

bool starts_with_start_code(const uint8_t *p, int size)
{
    // Accepts 00 00 01 and 00 00 00 01. The size tests come first so that short input is not read
    // past its end.
    return (size >= 3 && NX_RB24(p) == 1) || (size >= 4 && NX_RB32(p) == 1);
}

} // namespace

// Reads one structure into a local copy, then merges it into the record. The only failure is the
// range check at the top, so a refused call leaves the record untouched. The caller must have
// raised num_sublayers first, because the sublayer entries are filled by that count.
int kr_vvcc_parse_ptl(KRBitReader *br, KRVVCDecoderConfigurationRecord *vvcc,
                      unsigned profile_tier_present_flag, unsigned max_sublayers_minus1)
{
    // Six sublayer entries: a seventh sublayer would write past them.
    if (max_sublayers_minus1 >= KR_VVC_MAX_SUBLAYERS)
        return NXERROR_INVALIDDATA;

    KRVVCPTLRecord gen;
    // Fields the structure does not carry stay zero, so in the merge below an absent profile, tier
    // or sub-profile count cannot win a maximum.
    memset(&gen, 0, sizeof(gen));
    if (profile_tier_present_flag) {
        gen.general_profile_idc = (uint8_t)kr_br_read(br, 7);
        gen.general_tier_flag = (uint8_t)kr_br_read1(br);
    }
    gen.general_level_idc = (uint8_t)kr_br_read(br, 8);
    gen.ptl_frame_only_constraint_flag = (uint8_t)kr_br_read1(br);
    gen.ptl_multilayer_enabled_flag = (uint8_t)kr_br_read1(br);
    if (profile_tier_present_flag) {
        if (kr_br_read1(br)) { // gci_present_flag
            // 8 * 8 + 7 = 71 constraint bits, kept in nine bytes with the last seven bits in the
            // low end of the ninth.
            for (int i = 0; i < 8; i++)
                gen.general_constraint_info[i] = (uint8_t)kr_br_read(br, 8);
            gen.general_constraint_info[8] = (uint8_t)kr_br_read(br, 7);
            gen.num_bytes_constraint_info = 9;
            // The inner read gives the number of reserved bits, which the outer call then skips.
            kr_br_skip(br, (int)kr_br_read(br, 8)); // gci_num_reserved_bits
        }
        kr_br_align(br);
    }
    // Sublayer flags are coded from the highest sublayer down. All flags come first, then
    // alignment, then a level byte for each flag that is set.
    for (int i = (int)max_sublayers_minus1 - 1; i >= 0; i--)
        gen.ptl_sublayer_level_present_flag[i] = (uint8_t)kr_br_read1(br);
    kr_br_align(br);
    for (int i = (int)max_sublayers_minus1 - 1; i >= 0; i--)
        if (gen.ptl_sublayer_level_present_flag[i])
            gen.sublayer_level_idc[i] = (uint8_t)kr_br_read(br, 8);
    if (profile_tier_present_flag) {
        gen.ptl_num_sub_profiles = (uint8_t)kr_br_read(br, 8);
        for (int i = 0; i < gen.ptl_num_sub_profiles; i++)
            gen.general_sub_profile_idc[i] = kr_br_read_long(br, 32);
    }

    KRVVCPTLRecord *ptl = &vvcc->ptl;
    // A level counts within its tier, so a higher tier brings its own level even if that is lower:
    // stored tier 0 with level 80 and new tier 1 with level 64 gives 64. The comparison needs the
    // old tier, so it comes before the tier update.
    if (ptl->general_tier_flag < gen.general_tier_flag)
        ptl->general_level_idc = gen.general_level_idc;
    else
        ptl->general_level_idc = std::max(ptl->general_level_idc, gen.general_level_idc);
    ptl->general_tier_flag = std::max(ptl->general_tier_flag, gen.general_tier_flag);
    ptl->general_profile_idc = std::max(ptl->general_profile_idc, gen.general_profile_idc);
    // A flag stays set only if each structure merged so far has it set.
    ptl->ptl_frame_only_constraint_flag &= gen.ptl_frame_only_constraint_flag;
    ptl->ptl_multilayer_enabled_flag &= gen.ptl_multilayer_enabled_flag;

    // Constraint bytes are not merged; the structure parsed last decides. One without them leaves
    // a single zero byte rather than none, because write_ptl indexes the last byte.
    if (gen.num_bytes_constraint_info) {
        ptl->num_bytes_constraint_info = gen.num_bytes_constraint_info;
        memcpy(ptl->general_constraint_info, gen.general_constraint_info,
               sizeof(gen.general_constraint_info));
    } else {
        ptl->num_bytes_constraint_info = 1;
        memset(ptl->general_constraint_info, 0, sizeof(ptl->general_constraint_info));
    }

    // Sublayers without their own level take the one above them; the top
    // one's "above" is the general level.
    const int top = vvcc->num_sublayers - 2;
    for (int i = 0; i <= top; i++) {
        ptl->ptl_sublayer_level_present_flag[i] = 0;
        ptl->sublayer_level_idc[i] = 0;
    }
    // Goes downwards because each entry may copy the one above. With three sublayers, no levels of
    // their own and a general level of 80, entry 1 takes 80 and entry 0 copies it. The present
    // flag stays 0 for such entries.
    for (int i = top; i >= 0; i--) {
        ptl->ptl_sublayer_level_present_flag[i] = gen.ptl_sublayer_level_present_flag[i];
        if (ptl->ptl_sublayer_level_present_flag[i])
            ptl->sublayer_level_idc[i] = gen.sublayer_level_idc[i];
        else
            ptl->sublayer_level_idc[i] =
                i == top ? ptl->general_level_idc : ptl->sublayer_level_idc[i + 1];
    }

    ptl->ptl_num_sub_profiles = std::max(ptl->ptl_num_sub_profiles, gen.ptl_num_sub_profiles);
    for (int i = 0; i < ptl->ptl_num_sub_profiles; i++)
        ptl->general_sub_profile_idc[i] = gen.general_sub_profile_idc[i];
    return 0;
}

// Accepts either a finished record, which is copied through, or data with start codes, from which
// a record is built. Each failure detected here returns before the first byte goes to pb.
int kr_isom_write_vvcc(NXIOContext *pb, const uint8_t *data, int size, int ps_array_completeness)
{
    if (!data || size <= 5)
        return NXERROR_INVALIDDATA;
    // A record starts with five one bits, so its first byte is at least 0xf8, while a start code
    // begins with a zero byte. The two inputs cannot be confused.
    if (data[0] >= 0xf8) { // a finished record
        nxio_write(pb, data, size);
        return 0;
    }
    if (!starts_with_start_code(data, size))
        return NXERROR_INVALIDDATA;

    uint8_t *buf = nullptr;
    // size is updated to the length of the rewritten buffer, which the walker below depends on.
    int ret = kr_nal_write_length_prefixed_buf(data, &buf, &size);
    if (ret < 0)
        return ret;
    struct BufGuard {
        uint8_t *p;
        ~BufGuard() { nx_free(p); }
    } buf_guard{buf};

    // Declared after buf_guard, so it is destroyed first and the record never outlives the buffer
    // its units point into.
    RecordGuard guard;
    KRVVCDecoderConfigurationRecord &rec = guard.rec;
    UnitWalker walk{buf, size};
    uint8_t *unit;
    int unit_size, type;
    while (walk.next(&unit, &unit_size, &type)) {
        const int index = array_index(type);
        if (index < 0)
            continue;
        ret = add_unit(&rec, index, unit, unit_size, ps_array_completeness);
        if (ret < 0)
            return ret;
    }

    rec.constant_frame_rate = 1;
    rec.avg_frame_rate = 0;
    log_record(rec);

    // The indices follow the order of kArrayTypes: 1 is VPS, 2 is SPS and 3 is PPS. Reordering
    // that table means changing these too.
    const int num_vps = rec.arrays[1].num_nalus;
    const int num_sps = rec.arrays[2].num_nalus;
    const int num_pps = rec.arrays[3].num_nalus;
    // A VPS is optional, but at least one SPS and one PPS are required.
    if (num_vps > 16 || num_sps < 1 || num_sps > 16 || num_pps < 1 || num_pps > 64)
        return NXERROR_INVALIDDATA;

    write_record(pb, rec);
    return 0;
}

// Returns the number of bytes written, or a negative error. Without filtering the parameter sets
// stay in the output and ps_count is 0 whether or not there were some.
int kr_vvc_annexb2mp4(NXIOContext *pb, const uint8_t *buf_in, int size, int filter_ps,
                      int *ps_count)
{
    if (ps_count)
        *ps_count = 0;
    if (!filter_ps)
        return kr_nal_write_length_prefixed(pb, buf_in, size);

    uint8_t *buf = nullptr;
    const int ret = kr_nal_write_length_prefixed_buf(buf_in, &buf, &size);
    if (ret < 0)
        return ret;

    int written = 0;
    int filtered = 0;
    UnitWalker walk{buf, size};
    uint8_t *unit;
    int unit_size, type;
    while (walk.next(&unit, &unit_size, &type)) {
        // Units too short for a header have type -1, so they are kept.
        if (is_parameter_set(type)) {
            filtered++;
            continue;
        }
        nxio_wb32(pb, (unsigned)unit_size);
        nxio_write(pb, unit, unit_size);
        // The four bytes are the length prefix written just above.
        written += 4 + unit_size;
    }
    nx_free(buf);
    if (ps_count)
        *ps_count = filtered;
    return written;
}

// On input size is the length of buf_in, on success that of the new buffer, which passes to the
// caller through buf_out. If the conversion fails, the dynamic buffer is released and size keeps
// its input value.
int kr_vvc_annexb2mp4_buf(const uint8_t *buf_in, uint8_t **buf_out, int *size, int filter_ps,
                          int *ps_count)
{
    NXIOContext *pb = nullptr;
    int ret = nxio_open_dyn_buf(&pb);
    if (ret < 0)
        return ret;
    ret = kr_vvc_annexb2mp4(pb, buf_in, *size, filter_ps, ps_count);
    if (ret < 0) {
        krio_free_dyn_buf(&pb);
        return ret;
    }
    *size = nxio_close_dyn_buf(pb, buf_out);
    return 0;
}
