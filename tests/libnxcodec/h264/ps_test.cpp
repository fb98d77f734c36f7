// H.264 sequence and picture parameter sets.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "libnxcodec/h264/ps.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/macros.h"
#include "tests/libnxcodec/h264/syntax.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Owns one parameter set store and one codec context and feeds units into them. Each call wraps
// its bytes in an RbspUnit that is destroyed when the call returns, so results are read from the
// slots of ps. Sets pile up across calls: a PPS names its SPS by id, so that SPS has to be decoded
// into the same store first.
struct Store {
    KRH264ParamSetStore ps{};
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    ~Store()
    {
        kr_h264_free_param_sets(&ps);
        nx_codec_context_free(&avctx);
    }
    // Truncation is an error by default; passing 1 asks the parser to accept a unit that ends too
    // early.
    int sps(const Bytes &b, int ignore_truncation = 0)
    {
        RbspUnit u(b);
        return kr_h264_decode_sps(&u.gb, avctx, &ps, ignore_truncation);
    }
    int sps(const SpsFields &f) { return sps(make_sps(f)); }
    int pps(const Bytes &b)
    {
        RbspUnit u(b);
        // The PPS parser also takes the unit's length in bits, because the optional fields at the
        // end of a PPS are found by checking whether data remains.
        return kr_h264_decode_pps(&u.gb, avctx, &ps, u.bits);
    }
    int pps(const PpsFields &f) { return pps(make_pps(f)); }
};

// Identity is judged by address: the same bytes sent again must leave the slot's pointer alone,
// while a differing unit must put another object there.
TEST(H264Sps, IdenticalResendKeepsTheObjectAndAChangeReplacesIt)
{
    Store s;
    SpsFields f;
    ASSERT_EQ(s.sps(f), 0);
    const KRH264SPS *first = s.ps.sps_slots[0];
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(s.sps(f), 0);
    EXPECT_EQ(s.ps.sps_slots[0], first);

    // A trailing byte the syntax never reads still counts.
    Bytes longer = make_sps(f);
    longer.push_back(0x00);
    // This 0x80 supplies a new final stop bit; the old one becomes ordinary payload, so the two
    // units differ only in their tails.
    longer.push_back(0x80);
    ASSERT_EQ(s.sps(longer), 0);
    // The replaced object may be gone by now, so first is only compared here and must not be
    // dereferenced.
    EXPECT_NE(s.ps.sps_slots[0], first);
}

// Profile 66 has no syntax for chroma format, bit depth or scaling lists, so the parser has to
// fill them in itself: 4:2:0, 8 bits and flat weights of 16.
TEST(H264Sps, BaselineDefaults)
{
    Store s;
    SpsFields f;
    f.profile_idc = 66;
    ASSERT_EQ(s.sps(f), 0);
    const KRH264SPS *sps = s.ps.sps_slots[0];
    EXPECT_EQ(sps->chroma_format_idc, 1);
    EXPECT_EQ(sps->bit_depth_luma, 8);
    EXPECT_EQ(sps->scaling_lists_present, 0);
    EXPECT_EQ(sps->weight_scale4x4[5][15], 16);
    EXPECT_EQ(sps->weight_scale8x8[5][63], 16);
    EXPECT_EQ(sps->time_offset_length, 24);
    // With no VUI sent, the colour fields hold their "unspecified" values, -1 for the range and 2
    // for the matrix. An aspect ratio of 0/1 stands for unknown while keeping the denominator
    // nonzero.
    EXPECT_EQ(sps->vui.video_full_range_flag, -1);
    EXPECT_EQ(sps->vui.matrix_coeffs, 2);
    EXPECT_EQ(sps->vui.sar.num, 0);
    EXPECT_EQ(sps->vui.sar.den, 1);
    EXPECT_EQ(sps->mb_width, 20);
    EXPECT_EQ(sps->mb_height, 15);
}

struct ReorderCase {
    int level_idc;
    int max_refs;
    int expected;
};

// When the stream gives no reorder limit, it is derived from the level and the picture size, not
// from max_num_ref_frames: one reference frame still yields 5 or 15.
TEST(H264Sps, ReorderDepthWithoutBitstreamRestriction)
{
    // 45 x 36 is 1620 macroblocks and level 3 allows 8100 in the picture buffer, so 8100 / 1620 =
    // 5. Levels 9 and 60 end at the upper bound of 15, and a stream without reference frames needs
    // no reordering at all.
    const ReorderCase cases[] = {{30, 1, 5}, {9, 1, 15}, {60, 1, 15}, {30, 0, 0}};
    for (const ReorderCase &c : cases) {
        Store s;
        SpsFields f;
        f.level_idc = c.level_idc;
        f.max_num_ref_frames = c.max_refs;
        f.mb_width = 45;
        f.map_height = 36;
        ASSERT_EQ(s.sps(f), 0);
        EXPECT_EQ(s.ps.sps_slots[0]->num_reorder_frames, c.expected) << c.level_idc;
    }
}

// Crop offsets are coded in units, not in rows. Four units at the bottom are 4 x 2 = 8 luma rows
// for frame-only streams and 4 x 4 = 16 when field coding is allowed.
TEST(H264Sps, CropUnitsDependOnFieldCoding)
{
    for (int frame_mbs_only : {1, 0}) {
        Store s;
        SpsFields f;
        f.mb_width = 120;
        // With field coding allowed, a map unit covers a pair of macroblock rows, so 34 units give
        // the same 68 rows as the frame-only case.
        f.map_height = frame_mbs_only ? 68 : 34;
        f.frame_mbs_only = frame_mbs_only;
        f.crop = true;
        f.crop_lrtb[3] = 4;
        ASSERT_EQ(s.sps(f), 0);
        EXPECT_EQ(s.ps.sps_slots[0]->crop_bottom, frame_mbs_only ? 8u : 16u);
        EXPECT_EQ(s.ps.sps_slots[0]->mb_height, 68);
    }
}

// Horizontal units are two pixels wide, so 480 on each side removes 960 + 960 = 1920, the whole
// width. Leaving nothing is already an error, and the message shows the coded units beside the
// size in pixels.
TEST(H264Sps, CropOverTheFullWidthFails)
{
    Store s;
    LogCapture log;
    SpsFields f;
    f.mb_width = 120;
    f.map_height = 68;
    f.crop = true;
    f.crop_lrtb[0] = 480;
    f.crop_lrtb[1] = 480;
    EXPECT_EQ(s.sps(f), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("crop values invalid 480 480 0 0 / 1920 1088\n")) << log.text();
    EXPECT_EQ(s.ps.sps_slots[0], nullptr);

    // The same unit passes once cropping is ignored: the bad offsets are dropped and stored as
    // zero instead of failing the SPS.
    s.avctx->flags2 |= NX_CODEC_FLAG2_IGNORE_CROP;
    EXPECT_EQ(s.sps(f), 0);
    EXPECT_EQ(s.ps.sps_slots[0]->crop_left, 0u);
}

// Both timing fields use all 32 bits. Values such as 0x80000001 would turn negative if they passed
// through a signed int on the way, so the cases go beyond that limit.
TEST(H264Sps, TimingIsReadAsFullThirtyTwoBitValues)
{
    const uint32_t cases[][2] = {{1001, 60000}, {1, 0x80000001u}, {0xfffffffeu, 0xffffffffu}};
    for (const auto &c : cases) {
        Store s;
        SpsFields f;
        f.vui = true;
        f.num_units_in_tick = c[0];
        f.time_scale = c[1];
        ASSERT_EQ(s.sps(f), 0);
        const KRH264SPS *sps = s.ps.sps_slots[0];
        EXPECT_EQ(sps->timing_info_present_flag, 1);
        EXPECT_EQ(sps->num_units_in_tick, c[0]);
        EXPECT_EQ(sps->time_scale, c[1]);
    }
    Store s;
    LogCapture log;
    SpsFields f;
    f.vui = true;
    f.num_units_in_tick = 1001;
    f.time_scale = 0;
    // The reorder depth comes after the timing fields in the VUI, so reading back 2 shows that the
    // parser kept its place after rejecting the timing.
    f.reorder = 2;
    // A zero value drops the timing but not the SPS.
    BitString b = sps_bits(f);
    ASSERT_EQ(s.sps(rbsp(b)), 0);
    EXPECT_EQ(s.ps.sps_slots[0]->timing_info_present_flag, 0);
    EXPECT_EQ(s.ps.sps_slots[0]->num_reorder_frames, 2);
    EXPECT_TRUE(log.contains("time_scale/num_units_in_tick invalid or unsupported (0/1001)\n"));
}

TEST(H264Sps, RangeFailures)
{
    struct Case {
        // Lambdas without captures convert to this plain pointer. Each one edits an otherwise
        // default SPS, which ties the failure to that edit.
        void (*change)(SpsFields &);
        const char *message;
    };
    // Messages print the coded value where the syntax stores an offset: 17 is sent as 17 - 4 = 13.
    // For the 8000 x 8000 case the picture would have 128000 x 128000 pixels, about 1.6e10, more
    // than 32 bits can count.
    const Case cases[] = {
        // The short code reads 35 and above as 32.
        {[](SpsFields &f) { f.sps_id = 40; }, "sps_id 32 out of range\n"},
        {[](SpsFields &f) { f.bit_depth = 15; }, "illegal bit depth value (15, 15)\n"},
        {[](SpsFields &f) { f.log2_max_frame_num = 17; },
         "log2_max_frame_num_minus4 out of range (0-12): 13\n"},
        {[](SpsFields &f) { f.log2_max_poc_lsb = 17; }, "log2_max_poc_lsb (13) is out of range\n"},
        {[](SpsFields &f) { f.poc_type = 3; }, "illegal POC type 3\n"},
        {[](SpsFields &f) { f.max_num_ref_frames = 17; }, "too many reference frames 17\n"},
        {[](SpsFields &f) { f.mb_width = 100000; }, "mb_width/height overflow\n"},
        {[](SpsFields &f) { f.mb_width = f.map_height = 8000; }, "mb_width/height overflow\n"},
        {[](SpsFields &f) { f.map_height = 100000; }, "height overflow\n"},
    };
    for (const Case &c : cases) {
        // A new store and log for each case keep an earlier message from satisfying a later check.
        Store s;
        LogCapture log;
        SpsFields f;
        c.change(f);
        EXPECT_EQ(s.sps(f), NXERROR_INVALIDDATA) << c.message;
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
}

// Written bit by bit to reach a height near the top of the code range. The coded value is one less
// than the height, and field coding doubles it: 0x7ffffff1 x 2 = 4294967266, which a signed 32-bit
// int would hold as -30 and so slip under an upper limit.
TEST(H264Sps, HugeMapHeightFailsBeforeAnyOverflow)
{
    // pic_height_in_map_units_minus1 read as a long code must not wrap 16 x height.
    Store s;
    LogCapture log;
    BitString b;
    b.append(0x67, 8);
    b.append(66, 8);
    b.append(0, 8);
    b.append(30, 8);
    b.append_ue(0);
    b.append_ue(0); // log2_max_frame_num
    b.append_ue(2); // poc type
    b.append_ue(1);
    b.append(0, 1);
    // Width is also coded minus one, so 19 means 20 macroblocks and cannot be the cause of the
    // failure.
    b.append_ue(19);
    b.append_ue(0x7ffffff0u); // height in map units
    b.append(0, 1);           // field coding doubles it
    EXPECT_EQ(s.sps(rbsp(b)), NXERROR_INVALIDDATA);
    EXPECT_EQ(s.ps.sps_slots[0], nullptr);
}

// For this codec tag the parser overrides a coded count of 0 with 2.
TEST(H264Sps, SmvTagRaisesTheReferenceCount)
{
    Store s;
    s.avctx->codec_tag = NXMKTAG_LE('S', 'M', 'V', '2');
    SpsFields f;
    f.max_num_ref_frames = 0;
    ASSERT_EQ(s.sps(f), 0);
    EXPECT_EQ(s.ps.sps_slots[0]->max_num_ref_frames, 2);
}

TEST(H264Sps, OverreadFailsUnlessTruncationIsIgnored)
{
    Store s;
    LogCapture log;
    SpsFields f;
    Bytes b = make_sps(f);
    b.pop_back(); // the unit now ends inside its own syntax
    // Setting the lowest bit gives the shortened unit a stop bit in its last byte, so its end is
    // well defined and falls before the syntax is complete.
    b.back() |= 1;
    EXPECT_EQ(s.sps(b), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Overread SPS by ")) << log.text();
    EXPECT_EQ(s.sps(b, 1), 0);
    EXPECT_NE(s.ps.sps_slots[0], nullptr);
}

// The SPS keeps a copy of its raw bytes that is capped at 4096. A unit of 5000 bytes still
// decodes; only the kept copy is cut.
TEST(H264Sps, OversizedUnitKeepsFourKilobytes)
{
    Store s;
    Bytes b = make_sps(SpsFields{});
    b.back() = 0x00; // stop bit moves to the end
    b.resize(5000, 0x55);
    b.back() = 0x80;
    ASSERT_EQ(s.sps(b), 0);
    EXPECT_EQ(s.ps.sps_slots[0]->raw_data_size, 4096);
}

// An entry is weight x factor(qp % 6, position), shifted left by qp / 6 + 2 for 4x4 and by qp / 6
// for 8x8. Flat weights give 16 x 10 x 4 = 640 at QP 0 and twice that at QP 6. With bypass on, the
// QP 0 row holds 64 instead, while the QP 6 row stays as it was.
TEST(H264Pps, DequantisationOfFlatWeights)
{
    for (int bypass : {0, 1}) {
        Store s;
        SpsFields f;
        f.bypass = bypass;
        ASSERT_EQ(s.sps(f), 0);
        PpsFields p;
        // The 8x8 tables exist only when transform_8x8 is set, and that flag belongs to the
        // optional tail that more switches on.
        p.more = true;
        p.transform_8x8 = 1;
        ASSERT_EQ(s.pps(p), 0);
        const KRH264PPS *pps = s.ps.pps_slots[0];
        EXPECT_EQ(pps->dequant4_lists[0][0][0], bypass ? 64u : 640u);
        EXPECT_EQ(pps->dequant4_lists[0][6][0], 1280u);
        EXPECT_EQ(pps->dequant4_lists[3][0][5], bypass ? 64u : 16u * 16 * 4);
        EXPECT_EQ(pps->dequant8_lists[0][0][0], bypass ? 64u : 16u * 20);
        // Identical lists share one block.
        EXPECT_EQ(pps->dequant4_lists[5], pps->dequant4_lists[0]);
        EXPECT_EQ(pps->dequant8_lists[5], pps->dequant8_lists[0]);
    }
}

// The coded value is relative to 26, giving 24, and each bit of depth above 8 adds 6: 2 x 6 = 12.
TEST(H264Pps, PicInitQpIncludesTheDepthOffset)
{
    Store s;
    SpsFields f;
    f.bit_depth = 10;
    ASSERT_EQ(s.sps(f), 0);
    PpsFields p;
    p.qp_minus26 = -2;
    ASSERT_EQ(s.pps(p), 0);
    EXPECT_EQ(s.ps.pps_slots[0]->pic_init_qp, 24 + 12);
}

TEST(H264Pps, ChromaQpMap)
{
    struct Case {
        int offset, q, expected;
    };
    // The offset is added first and the sum is clamped to 0-51 before the lookup: 45 + 12 = 57
    // reads as 51 and maps to 39, and 5 - 12 = -7 reads as 0. Results equal the index up to 29 and
    // fall behind it from 30 on.
    const Case cases[] = {{0, 30, 29}, {0, 51, 39}, {12, 45, 39}, {-12, 5, 0}, {0, 29, 29}};
    for (const Case &c : cases) {
        Store s;
        ASSERT_EQ(s.sps(SpsFields{}), 0);
        PpsFields p;
        p.chroma_offset = c.offset;
        ASSERT_EQ(s.pps(p), 0);
        EXPECT_EQ(s.ps.pps_slots[0]->chroma_qp_map[0][c.q], c.expected) << c.offset << "/" << c.q;
        // No second chroma offset is set, so the second map has to follow the first offset.
        EXPECT_EQ(s.ps.pps_slots[0]->chroma_qp_map[1][c.q], c.expected);
    }
}

// The count is coded minus one: 31 gives the allowed maximum of 32, and 32 would give 33.
TEST(H264Pps, ReferenceCountLimit)
{
    Store s;
    ASSERT_EQ(s.sps(SpsFields{}), 0);
    PpsFields p;
    p.ref_minus1[1] = 31;
    EXPECT_EQ(s.pps(p), 0);
    EXPECT_EQ(s.ps.pps_slots[0]->num_ref_idx_default_active[1], 32);
    LogCapture log;
    p.ref_minus1[1] = 32;
    // A different id makes the last check meaningful, since slot 0 is already filled by the
    // successful decode.
    p.pps_id = 1;
    EXPECT_EQ(s.pps(p), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("reference overflow (pps)\n"));
    EXPECT_EQ(s.ps.pps_slots[1], nullptr);
}

// Three failures on one store: an SPS id with nothing behind it, more than one slice group, and a
// broken count. The error codes tell valid but unsupported streams from damaged ones, and slot 0
// stays empty throughout.
TEST(H264Pps, MissingSpsAndSliceGroups)
{
    Store s;
    LogCapture log;
    PpsFields p;
    p.sps_id = 3;
    EXPECT_EQ(s.pps(p), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("sps_id 3 out of range\n"));

    ASSERT_EQ(s.sps(SpsFields{}), 0);
    BitString b;
    b.append(0x68, 8);
    b.append_ue(0);
    b.append_ue(0);
    b.append(0, 2);
    b.append_ue(1); // two slice groups
    b.append_ue(0);
    EXPECT_EQ(s.pps(rbsp(b)), NXERROR_PATCHWELCOME);
    EXPECT_TRUE(log.contains("FMO"));

    BitString c;
    c.append(0x68, 8);
    c.append_ue(0);
    c.append_ue(0);
    c.append(0, 2);
    c.append(0, 40); // a slice-group count no reader takes
    c.append(1, 1);
    EXPECT_EQ(s.pps(rbsp(c)), NXERROR_INVALIDDATA);
    EXPECT_EQ(s.ps.pps_slots[0], nullptr);
}

// For this profile and constraint setting the extra PPS fields are not parsed. The second chroma
// offset therefore copies the first, 3, and the coded -5 has no effect.
TEST(H264Pps, BaselineTrailingDataIsSkippedAndEveryDecodeReplaces)
{
    Store s;
    SpsFields f;
    f.profile_idc = 66;
    f.constraint_flags = 1;
    ASSERT_EQ(s.sps(f), 0);
    LogCapture log;
    PpsFields p;
    p.chroma_offset = 3;
    p.more = true;
    p.second_chroma_offset = -5;
    ASSERT_EQ(s.pps(p), 0);
    EXPECT_TRUE(log.contains("Current profile doesn't provide more RBSP data in PPS, skipping\n"));
    const KRH264PPS *first = s.ps.pps_slots[0];
    EXPECT_EQ(first->chroma_qp_index_offset[1], 3);
    EXPECT_EQ(first->chroma_qp_offsets_differ, 0);
    // Unlike an SPS, a PPS with identical bytes is not kept but built anew, so pointers into the
    // old one must not be held across a decode.
    ASSERT_EQ(s.pps(p), 0);
    EXPECT_NE(s.ps.pps_slots[0], first);
}

TEST(H264Pps, ScalingListDefaultsAndDeltaRange)
{
    Store s;
    ASSERT_EQ(s.sps(SpsFields{}), 0);
    // transform_8x8_mode_flag, pic_scaling_matrix_present_flag, then list 0
    // signals the default through a first delta making next 0.
    BitString b;
    b.append(0x68, 8);
    b.append_ue(0);
    b.append_ue(0);
    b.append(0, 2);
    b.append_ue(0);
    b.append_ue(0);
    b.append_ue(0);
    b.append(0, 3);
    b.append_se(0);
    b.append_se(0);
    b.append_se(0);
    b.append(0b100, 3);
    b.append(0, 1); // transform_8x8_mode_flag
    b.append(1, 1); // pic_scaling_matrix_present_flag
    b.append(1, 1); // list 0 present
    // Scaling values start from 8, so a delta of -8 makes the next value 0, which as the first
    // value selects the default list.
    b.append_se(-8);
    // Six flags in total, one for each 4x4 list; flags for 8x8 lists would follow only with
    // transform_8x8_mode_flag set.
    for (int i = 1; i < 6; i++)
        b.append(0, 1);
    b.append_se(0);
    ASSERT_EQ(s.pps(rbsp(b)), 0);
    const KRH264PPS *pps = s.ps.pps_slots[0];
    EXPECT_EQ(pps->weight_scale4x4[0][0], 6);
    EXPECT_EQ(pps->weight_scale4x4[0][15], 42);
    EXPECT_EQ(pps->weight_scale4x4[1][5], 20); // falls back to list 0
    EXPECT_EQ(pps->weight_scale4x4[3][0], 10); // the inter default
    // The mask records the lists signalled in the stream, not those filled by fallback.
    EXPECT_EQ(pps->scaling_list_present_mask, 1);
    // Two distinct lists, two blocks; rows past QP 51 read zero.
    EXPECT_EQ(pps->dequant4_lists[2], pps->dequant4_lists[0]);
    EXPECT_EQ(pps->dequant4_lists[5], pps->dequant4_lists[3]);
    EXPECT_NE(pps->dequant4_lists[3], pps->dequant4_lists[0]);
    EXPECT_EQ(pps->dequant4_lists[0][0][0], 6u * 10 * 4);
    // QP 51 is 8 x 6 + 3: remainder 3 selects the factor 14, and the shift is 8 + 2 = 10.
    EXPECT_EQ(pps->dequant4_lists[3][51][0], 10u * 14 << 10);
    EXPECT_EQ(pps->dequant4_lists[3][52][0], 0u);
    EXPECT_EQ(pps->dequant4_lists[3][KR_H264_QP_ROWS - 1][15], 0u);
    EXPECT_EQ(pps->dequant8_lists[0], nullptr);

    // The list parser is called on its own here, with a present flag followed by a delta of 200,
    // outside the range of -128 to 127.
    LogCapture log;
    KRBitReader gb;
    BitString d;
    d.append(1, 1);
    d.append_se(200);
    PaddedBuffer buf(d.bytes());
    kr_br_init(&gb, buf.data(), (int)d.size());
    uint8_t list[16];
    uint16_t mask = 0;
    EXPECT_EQ(kr_h264_decode_scaling_list4(&gb, list, list, list, &mask, 0), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("delta scale 200 is invalid\n"));
}

} // namespace
