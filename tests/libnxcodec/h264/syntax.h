// Test helper: H.264 parameter sets and slice headers written bit by bit
// from a few fields, as RBSP units (header byte first, stop bit last).
#pragma once

#include <cstdint>
#include <vector>

#include "libnxcodec/get_bits.h"
#include "tests/libnxcodec/bits_helpers.h"
#include "tests/libnxformat/nal_fixtures.h"

// Turns plain field values into the bytes of an SPS or PPS unit and sets up bit readers over such
// units. sps_bits writes the SPS fields in syntax order and hands over to write_vui near its end;
// make_sps and make_pps both close their bits through rbsp. RbspUnit goes the other way, finding
// the stop bit and leaving a reader just past the header byte, while avcc_parameter_sets cuts
// ready-made units out of an avcC record. Field values go out as given, with no range check, so a
// test has to choose values that fit their code.
struct SpsFields {
    int profile_idc = 100;
    int constraint_flags = 0; // bit 0 = constraint_set0_flag
    int level_idc = 30;
    int sps_id = 0;
    int chroma_format_idc = 1;
    int bit_depth = 8;
    int bypass = 0;
    int log2_max_frame_num = 4;
    int poc_type = 0;
    int log2_max_poc_lsb = 4;
    int max_num_ref_frames = 1;
    int mb_width = 20;
    // Counted in map units: 15 gives 240 luma rows when frame_mbs_only is 1, but 480 when it is 0,
    // as a unit then spans two macroblock rows.
    int map_height = 15;
    int frame_mbs_only = 1;
    bool crop = false;
    int crop_lrtb[4] = {0, 0, 0, 0};
    bool vui = false;
    // VUI fields written when vui is set.
    int aspect_ratio_idc = -1; // -1: no aspect ratio info
    int sar[2] = {0, 0};       // written for aspect_ratio_idc 255
    int video_full_range = -1; // -1: no video signal type
    int matrix = 2;
    uint32_t num_units_in_tick = 0; // 0: no timing info
    uint32_t time_scale = 0;
    bool pic_struct_present = false;
    bool nal_hrd = false;
    int cpb_removal_delay_length = 24;
    int dpb_output_delay_length = 24;
    // When set, keep it at 4 or below, since write_vui announces a decoded picture buffer of 4
    // frames.
    int reorder = -1; // -1: no bitstream restriction
};

inline void write_vui(BitString &b, const SpsFields &f)
{
    b.append(f.aspect_ratio_idc >= 0, 1);
    if (f.aspect_ratio_idc >= 0)
        b.append(f.aspect_ratio_idc, 8);
    if (f.aspect_ratio_idc == 255) {
        b.append(f.sar[0], 16);
        b.append(f.sar[1], 16);
    }
    b.append(0, 1); // overscan
    b.append(f.video_full_range >= 0, 1);
    if (f.video_full_range >= 0) {
        b.append(5, 3);
        b.append(f.video_full_range, 1);
        b.append(1, 1); // colour description
        b.append(1, 8);
        b.append(1, 8);
        b.append(f.matrix, 8);
    }
    b.append(0, 1); // chroma location
    // Either value being nonzero writes both, so a test can send a zero tick or a zero time scale.
    b.append(f.num_units_in_tick != 0 || f.time_scale != 0, 1);
    if (f.num_units_in_tick || f.time_scale) {
        b.append(f.num_units_in_tick, 32);
        b.append(f.time_scale, 32);
        b.append(1, 1);
    }
    b.append(f.nal_hrd, 1);
    if (f.nal_hrd) {
        b.append_ue(0); // cpb_cnt_minus1
        b.append(0, 4);
        b.append(0, 4);
        b.append_ue(999);
        b.append_ue(999);
        b.append(0, 1);
        b.append(23, 5);
        // Both lengths are stored minus one in 5 bits, so they range from 1 to 32; the default 24
        // is written as 23.
        b.append(f.cpb_removal_delay_length - 1, 5);
        b.append(f.dpb_output_delay_length - 1, 5);
        b.append(24, 5);
    }
    b.append(0, 1); // vcl hrd
    if (f.nal_hrd)
        b.append(0, 1); // low_delay_hrd_flag
    b.append(f.pic_struct_present, 1);
    b.append(f.reorder >= 0, 1);
    if (f.reorder >= 0) {
        b.append(1, 1);
        for (int i = 0; i < 4; i++)
            b.append_ue(i);
        b.append_ue(f.reorder);
        b.append_ue(4);
    }
}

// Returns the bits without stop bit or padding, so more can be appended before rbsp closes them.
inline BitString sps_bits(const SpsFields &f)
{
    BitString b;
    b.append(0x67, 8);
    b.append(f.profile_idc, 8);
    for (int i = 0; i < 6; i++)
        b.append((f.constraint_flags >> i) & 1, 1);
    b.append(0, 2);
    b.append(f.level_idc, 8);
    b.append_ue(f.sps_id);
    // Other profiles have no such fields in their SPS, so chroma_format_idc, bit_depth and bypass
    // have no effect there.
    if (f.profile_idc == 100 || f.profile_idc == 110 || f.profile_idc == 122 ||
        f.profile_idc == 244 || f.profile_idc == 144) {
        b.append_ue(f.chroma_format_idc);
        if (f.chroma_format_idc == 3)
            b.append(0, 1);
        b.append_ue(f.bit_depth - 8);
        b.append_ue(f.bit_depth - 8);
        b.append(f.bypass, 1);
        b.append(0, 1); // no scaling matrices
    }
    b.append_ue(f.log2_max_frame_num - 4);
    b.append_ue(f.poc_type);
    // Types 0 and 2 are complete with what is written here; type 1 would need further fields.
    if (f.poc_type == 0)
        b.append_ue(f.log2_max_poc_lsb - 4);
    b.append_ue(f.max_num_ref_frames);
    b.append(0, 1);
    b.append_ue(f.mb_width - 1);
    b.append_ue(f.map_height - 1);
    b.append(f.frame_mbs_only, 1);
    if (!f.frame_mbs_only)
        b.append(0, 1);
    b.append(1, 1); // direct_8x8_inference_flag
    b.append(f.crop, 1);
    if (f.crop)
        for (int v : f.crop_lrtb)
            b.append_ue(v);
    b.append(f.vui, 1);
    if (f.vui)
        write_vui(b, f);
    return b;
}

// Adds the stop bit and pads to a byte.
inline std::vector<uint8_t> rbsp(BitString b)
{
    // The stop bit goes in even when the bits already fill whole bytes: 16 bits become 24, the
    // last byte being 0x80.
    b.append(1, 1);
    while (b.size() % 8)
        b.append(0, 1);
    return b.bytes();
}

inline std::vector<uint8_t> make_sps(const SpsFields &f) { return rbsp(sps_bits(f)); }

// transform_8x8 and second_chroma_offset reach the unit only when more is set; otherwise it ends
// after redundant.
struct PpsFields {
    int pps_id = 0;
    int sps_id = 0;
    int cabac = 0;
    int bottom_field_pic_order = 0;
    int ref_minus1[2] = {0, 0};
    int weighted_pred = 0;
    int weighted_bipred = 0;
    int qp_minus26 = 0;
    int chroma_offset = 0;
    int redundant = 0;
    bool more = false; // the High-profile fields
    int transform_8x8 = 0;
    int second_chroma_offset = 0;
};

inline std::vector<uint8_t> make_pps(const PpsFields &f)
{
    BitString b;
    b.append(0x68, 8);
    b.append_ue(f.pps_id);
    b.append_ue(f.sps_id);
    b.append(f.cabac, 1);
    b.append(f.bottom_field_pic_order, 1);
    b.append_ue(0); // one slice group
    b.append_ue(f.ref_minus1[0]);
    b.append_ue(f.ref_minus1[1]);
    b.append(f.weighted_pred, 1);
    b.append(f.weighted_bipred, 2);
    b.append_se(f.qp_minus26);
    b.append_se(0);
    b.append_se(f.chroma_offset);
    // Deblocking control is announced as present, so slice headers that refer to this PPS must
    // carry the loop filter fields.
    b.append(1, 1);
    b.append(0, 1);
    b.append(f.redundant, 1);
    if (f.more) {
        b.append(f.transform_8x8, 1);
        b.append(0, 1);
        b.append_se(f.second_chroma_offset);
    }
    return rbsp(b);
}

// A padded copy of one RBSP unit and a reader over it up to its stop bit,
// placed after the header byte.
struct RbspUnit {
    explicit RbspUnit(const std::vector<uint8_t> &b) : buf(b)
    {
        const int last = b.empty() ? 0 : b.back();
        // Drops the stop bit and the zeros below it: a last byte of 0x90 has 4 trailing zeros, so
        // 5 bits go and 3 remain. A last byte of zero has no stop bit and is counted whole, which
        // also keeps zero away from __builtin_ctz, where the result is undefined.
        bits = 8 * (int)b.size() - (last ? __builtin_ctz(last) + 1 : 0);
        kr_br_init(&gb, buf.data(), bits);
        kr_br_skip(&gb, 8);
    }
    // gb is set up over this buffer, so the unit must outlive any reading through gb.
    PaddedBuffer buf;
    int bits;
    KRBitReader gb;
};

// The SPS and PPS units of an avcC record, in order.
inline NalUnits avcc_parameter_sets(const std::vector<uint8_t> &avcc)
{
    NalUnits units;
    size_t p = 6;
    // The first pass takes the SPS count from the low 5 bits of byte 5, the second takes the PPS
    // count from the byte after the last SPS. A record that ends before that byte yields no PPS.
    for (int pass = 0; pass < 2 && p < avcc.size(); pass++) {
        const int count = pass ? avcc[p++] : (avcc[5] & 31);
        for (int i = 0; i < count; i++) {
            // Big-endian 16-bit length, not counting itself: bytes 0x00 0x19 mean a 25-byte unit,
            // and p moves on by 27. The record must hold every byte its lengths announce.
            const size_t n = (size_t)avcc[p] << 8 | avcc[p + 1];
            units.emplace_back(avcc.begin() + p + 2, avcc.begin() + p + 2 + n);
            p += 2 + n;
        }
    }
    return units;
}
