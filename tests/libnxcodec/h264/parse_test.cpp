// H.264 extradata, reference counts, weight tables, picture order count,
// intra-mode checks and the profile value.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/h264/parse.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "tests/libnxcodec/h264/syntax.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds small hand-built inputs to the H.264 header parsing functions and checks return codes,
// results and log text. Store keeps the parameter sets and format values that a read of extradata
// fills, so a test can look at them after the call; avcc() and annexb() wrap units in the two
// extradata layouts. The other tests call the functions directly on zeroed structures, with only
// the fields that matter set. Bit-level inputs are written with BitString and copied to a padded
// buffer before reading.
struct Store {
    KRH264ParamSetStore ps{};
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    // Starts at -1, which is neither 0 (Annex B) nor 1 (avcC), so a read that never set it would
    // show.
    int is_avc = -1;
    int nal_length_size = -1;
    ~Store()
    {
        kr_h264_free_param_sets(&ps);
        nx_codec_context_free(&avctx);
    }
    int read(const Bytes &b, int err = 0)
    {
        // The padded copy lives only for this call; what the tests inspect later is what was
        // stored in ps.
        PaddedBuffer buf(b);
        return kr_h264_read_extradata(buf.data(), buf.size(), &ps, &is_avc, &nal_length_size,
                                      err, avctx);
    }
};

Bytes annexb(const std::vector<Bytes> &units) { return join_annexb(units); }

// Builds an avcC record: six header bytes, the SPS entries, a PPS count byte and the PPS entries.
// The low two bits of the fifth byte hold the length size minus one, and the low five bits of the
// sixth the SPS count, so length size 4 with one SPS gives 0xff, 0xe1. Units go in as given,
// without escaping, which the retry test relies on.
Bytes avcc(const std::vector<Bytes> &sps, const std::vector<Bytes> &pps, int length_size = 4)
{
    Bytes out = {1, 100, 0, 30, static_cast<uint8_t>(0xfc | (length_size - 1)),
                 static_cast<uint8_t>(0xe0 | sps.size())};
    auto add = [&](const Bytes &u) {
        // Entry lengths are 16-bit big-endian whatever length_size says; that value describes the
        // packets, not this record.
        out.push_back(static_cast<uint8_t>(u.size() >> 8));
        out.push_back(static_cast<uint8_t>(u.size()));
        out.insert(out.end(), u.begin(), u.end());
    };
    for (const Bytes &u : sps)
        add(u);
    out.push_back(static_cast<uint8_t>(pps.size()));
    for (const Bytes &u : pps)
        add(u);
    return out;
}

TEST(H264Extradata, ShortAvcc)
{
    Store s;
    LogCapture log;
    EXPECT_EQ(s.read({1, 100, 0, 30, 0xff, 0xe0}), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("avcC 6 too short\n"));
    // Seven bytes are the shortest record accepted: no SPS and no PPS. 0xfd ends in binary 01, so
    // the length size is 2.
    EXPECT_EQ(s.read({1, 100, 0, 30, 0xfd, 0xe0, 0}), 7);
    EXPECT_EQ(s.is_avc, 1);
    EXPECT_EQ(s.nal_length_size, 2);
    EXPECT_EQ(kr_h264_read_extradata(nullptr, 0, &s.ps, &s.is_avc, &s.nal_length_size, 0,
                                     s.avctx),
              NXERROR(EINVAL));
}

TEST(H264Extradata, AvccEntryPastTheEndStopsTheRead)
{
    Store s;
    Bytes b = avcc({make_sps(SpsFields{})}, {make_pps(PpsFields{})});
    // The header takes bytes 0 to 5 and the high length byte is 6, so byte 7 is the low byte of
    // the SPS length.
    b[7] += 40; // SPS length now runs past the record
    EXPECT_EQ(s.read(b), NXERROR_INVALIDDATA);
    EXPECT_EQ(s.ps.sps_slots[0], nullptr);
}

TEST(H264Extradata, RecordEndingAfterItsSpsHasNoPps)
{
    Store s;
    Bytes b = avcc({make_sps(SpsFields{})}, {});
    b.pop_back(); // no PPS count byte at all
    EXPECT_EQ(s.read(b), static_cast<int>(b.size()));
    EXPECT_NE(s.ps.sps_slots[0], nullptr);
}

TEST(H264Extradata, UnescapedSpsIsRetriedAfterEscaping)
{
    // profile_idc 0, no constraint flags, level 1: the unit holds 00 00 01
    // right after its header, which only decodes once escaped.
    SpsFields f;
    f.profile_idc = 0;
    f.level_idc = 1;
    // The checks below confirm that the header byte is followed by 00 00 01, so that the test
    // really exercises the retry.
    const Bytes raw = make_sps(f);
    ASSERT_EQ(raw[1], 0);
    ASSERT_EQ(raw[2], 0);
    ASSERT_EQ(raw[3], 1);

    Store s;
    LogCapture log;
    EXPECT_GT(s.read(avcc({raw}, {make_pps(PpsFields{})})), 0);
    EXPECT_TRUE(log.contains("SPS decoding failure, trying again after escaping the NAL\n"));
    ASSERT_NE(s.ps.sps_slots[0], nullptr);
    EXPECT_EQ(s.ps.sps_slots[0]->level_idc, 1);
    // The retried SPS must decode properly, not just be stored: 20 macroblocks are 320 samples.
    EXPECT_EQ(s.ps.sps_slots[0]->mb_width, 20);
    EXPECT_NE(s.ps.pps_slots[0], nullptr);

    // With explode the entry is skipped without a retry.
    Store e;
    // The return value is left alone here; what counts is that the SPS slot stays empty.
    e.read(avcc({raw}, {}), NX_EF_EXPLODE);
    EXPECT_EQ(e.ps.sps_slots[0], nullptr);
}

TEST(H264Extradata, FailedEscapedRetryIsAFailure)
{
    Store s;
    SpsFields f;
    // SPS ids run from 0 to 31, so escaping the unit cannot help.
    f.sps_id = 40; // fails however it is read
    EXPECT_EQ(s.read(avcc({make_sps(f)}, {})), NXERROR_INVALIDDATA);
}

TEST(H264Extradata, AnnexBWithSeiIgnoresIt)
{
    Store s;
    LogCapture log;
    // The middle unit is a tiny SEI (type 6) placed between the two sets, so the PPS is found only
    // if reading goes on after the ignored unit.
    const Bytes b = annexb({make_sps(SpsFields{}), {0x06, 0x05, 0x01, 0x00, 0x80},
                            make_pps(PpsFields{})});
    EXPECT_EQ(s.read(b), static_cast<int>(b.size()));
    EXPECT_EQ(s.is_avc, 0);
    EXPECT_TRUE(log.contains("Ignoring NAL type 6 in extradata\n"));
    EXPECT_NE(s.ps.sps_slots[0], nullptr);
    EXPECT_NE(s.ps.pps_slots[0], nullptr);

    Store bad;
    EXPECT_LT(bad.read({0x12, 0x34, 0x56, 0x78}), 0); // no start code: nothing decoded
}

// One call of the reference count reader. Counts are given minus 1 as the syntax codes them, while
// the wanted values are real counts: 15 written means 16 references.
struct RefCountCase {
    int slice_type, structure;
    bool override_;
    int count0, count1; // minus 1 as written
    int pps_default1;   // minus 1
    int ret;
    int want0, want1, list_count;
};

// A frame may use 16 references per list and a field 32, so a written 16 fails for a frame and a
// written 31 passes for a field. The fourth case has an oversized PPS default for list 1, but a P
// slice does not use that list: the overflow is logged, the count becomes 0 and the call succeeds.
TEST(H264RefCounts, Limits)
{
    const RefCountCase cases[] = {
        {KR_H264_SLICE_P, KR_H264_PICT_FRAME, true, 15, 0, 0, 0, 16, 1, 1},
        {KR_H264_SLICE_P, KR_H264_PICT_FRAME, true, 16, 0, 0, NXERROR_INVALIDDATA, 0, 0, 0},
        {KR_H264_SLICE_P, KR_H264_PICT_TOP_FIELD, true, 31, 0, 0, 0, 32, 1, 1},
        {KR_H264_SLICE_P, KR_H264_PICT_FRAME, false, 0, 0, 19, 0, 1, 0, 1},
        {KR_H264_SLICE_B, KR_H264_PICT_FRAME, true, 3, 16, 0, NXERROR_INVALIDDATA, 0, 0, 0},
        {KR_H264_SLICE_B, KR_H264_PICT_FRAME, true, 3, 2, 0, 0, 4, 3, 2},
        {KR_H264_SLICE_I, KR_H264_PICT_FRAME, false, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const RefCountCase &c : cases) {
        KRH264PPS pps{};
        pps.num_ref_idx_default_active[0] = 1;
        pps.num_ref_idx_default_active[1] = c.pps_default1 + 1;
        BitString b;
        b.append(c.override_, 1);
        if (c.override_) {
            b.append_ue(c.count0);
            // The second count is present in the syntax only for B slices, so writing it for P
            // would leave a stray code.
            if (c.slice_type == KR_H264_SLICE_B)
                b.append_ue(c.count1);
        }
        PaddedBuffer buf(b.bytes());
        KRBitReader gb;
        kr_br_init(&gb, buf.data(), (int)b.size());
        int list_count = -1, ref_count[2] = {-1, -1};
        LogCapture log;
        EXPECT_EQ(kr_h264_read_ref_counts(&list_count, ref_count, &gb, &pps, c.slice_type,
                                          c.structure, nullptr),
                  c.ret);
        // Checked on failure too, where both counts must be 0 so that no caller walks a list of
        // bad length.
        EXPECT_EQ(ref_count[0], c.want0);
        EXPECT_EQ(ref_count[1], c.want1);
        if (!c.ret) {
            EXPECT_EQ(list_count, c.list_count);
        }
        if (c.pps_default1 == 19) {
            EXPECT_TRUE(log.contains("reference overflow 19 > 15 \n"));
        }
    }
}

struct PocCase {
    int type;
    int prev_lsb, prev_msb, lsb, frame_num, prev_frame_num, nal_ref_idc, structure;
    int want_poc, want_msb;
};

// With 4 lsb bits the lsb wraps at 16. Going from 14 to 2 is a drop of 12, at least half of 16, so
// the msb rises to 16 and the POC is 18; from 2 to 14 the msb falls to -16 and the POC is -2. Type
// 2 takes twice the frame number, 2 * 3 = 6, less one for a non-reference picture.
TEST(H264Poc, Types)
{
    const PocCase cases[] = {
        {0, 14, 0, 2, 0, 0, 1, KR_H264_PICT_FRAME, 18, 16},
        {0, 2, 0, 14, 0, 0, 1, KR_H264_PICT_FRAME, -2, -16},
        {2, 0, 0, 0, 3, 0, 0, KR_H264_PICT_FRAME, 5, 0},
        {2, 0, 0, 0, 3, 0, 1, KR_H264_PICT_FRAME, 6, 0},
    };
    for (const PocCase &c : cases) {
        KRH264SPS sps{};
        sps.pic_order_cnt_type = c.type;
        sps.log2_max_pic_order_cnt_lsb = 4;
        sps.log2_max_frame_num = 4;
        KRH264POCState pc{};
        pc.prev_poc_lsb = c.prev_lsb;
        pc.prev_poc_msb = c.prev_msb;
        pc.poc_lsb = c.lsb;
        pc.frame_num = c.frame_num;
        pc.prev_frame_num = c.prev_frame_num;
        int field[2] = {INT_MAX, INT_MAX}, poc = 0;
        ASSERT_EQ(kr_h264_compute_poc(field, &poc, &sps, &pc, c.structure, c.nal_ref_idc), 0);
        EXPECT_EQ(poc, c.want_poc);
        // The msb belongs to type 0 alone; type 2 works from the frame number.
        if (c.type == 0) {
            EXPECT_EQ(pc.poc_msb, c.want_msb);
        }
    }
}

// For a bottom field only field[1] is written, here 2 * 2 = 4. The picture's POC is the smaller of
// both fields, so the 1 kept from the top field wins.
TEST(H264Poc, BottomFieldKeepsTheTopValue)
{
    KRH264SPS sps{};
    sps.pic_order_cnt_type = 2;
    sps.log2_max_frame_num = 4;
    KRH264POCState pc{};
    pc.frame_num = 2;
    int field[2] = {1, INT_MAX}, poc = 0;
    ASSERT_EQ(kr_h264_compute_poc(field, &poc, &sps, &pc, KR_H264_PICT_BOTTOM_FIELD, 1), 0);
    EXPECT_EQ(field[0], 1);
    EXPECT_EQ(field[1], 4);
    EXPECT_EQ(poc, 1);
}

TEST(H264Poc, SumsThatLeaveTheIntRangeFail)
{
    KRH264SPS sps{};
    sps.log2_max_pic_order_cnt_lsb = 16;
    sps.log2_max_frame_num = 16;
    int field[2], poc;

    KRH264POCState pc{}; // type 0: msb + lsb
    pc.prev_poc_msb = INT_MAX - 10;
    pc.prev_poc_lsb = 65000;
    // From 65000 down to 10 counts as a wrap, so 65536 is added to an msb only 10 below INT_MAX.
    pc.poc_lsb = 10;
    EXPECT_EQ(kr_h264_compute_poc(field, &poc, &sps, &pc, KR_H264_PICT_FRAME, 1),
              NXERROR_INVALIDDATA);

    KRH264POCState off{}; // frame_num_offset
    off.prev_frame_num_offset = INT_MAX - 5;
    off.prev_frame_num = 5;
    // A frame number below the previous one, 1 after 5, means a wrap, which adds 65536 to an
    // offset only 5 below INT_MAX.
    off.frame_num = 1;
    sps.pic_order_cnt_type = 2;
    EXPECT_EQ(kr_h264_compute_poc(field, &poc, &sps, &off, KR_H264_PICT_FRAME, 1),
              NXERROR_INVALIDDATA);

    KRH264SPS cyc = sps; // type 1: cycles of large offsets
    cyc.pic_order_cnt_type = 1;
    cyc.num_ref_frames_in_pic_order_cnt_cycle = 2;
    cyc.offset_for_ref_frame[0] = INT_MAX;
    cyc.offset_for_ref_frame[1] = INT_MAX;
    KRH264POCState t1{};
    t1.frame_num = 60000;
    // The offset makes for about 2^29 cycles, each adding twice INT_MAX, which is far outside int
    // but still fits in 64 bits.
    t1.prev_frame_num_offset = 1 << 30;
    EXPECT_EQ(kr_h264_compute_poc(field, &poc, &cyc, &t1, KR_H264_PICT_FRAME, 1),
              NXERROR_INVALIDDATA);
}

// The default weight is 1 shifted left by the denominator, so 32 with denominator 5 and offset 0
// changes nothing and weighting stays off, though the flag is set. Weight 40 turns it on. Weights
// must lie in -128 to 127, so 128 fails.
TEST(H264WeightTable, RangesAndDefaults)
{
    KRH264SPS sps{};
    sps.chroma_format_idc = 1;
    const int refs[2] = {1, 0};
    struct Case {
        int denom, weight, offset, ret;
        int mode;
    };
    const Case cases[] = {
        {5, 32, 0, 0, 0},                       // the default: no weighting
        {5, 40, 0, 0, 1},
        {5, 128, 0, NXERROR_INVALIDDATA, 0},    // out of range weight
        {8, 1, 0, NXERROR_INVALIDDATA, 0},      // denominator above 7
    };
    for (const Case &c : cases) {
        BitString b;
        b.append_ue(c.denom);
        b.append_ue(0); // chroma denominator
        // The luma flag is set, so weight and offset follow; the 0 after them is the chroma flag.
        b.append(1, 1);
        b.append_se(c.weight);
        b.append_se(c.offset);
        b.append(0, 1);
        PaddedBuffer buf(b.bytes());
        KRBitReader gb;
        kr_br_init(&gb, buf.data(), (int)b.size());
        KRH264PredWeightTable pwt{};
        LogCapture log;
        EXPECT_EQ(kr_h264_read_weight_table(&gb, &sps, refs, KR_H264_SLICE_P, &pwt,
                                            KR_H264_PICT_FRAME, nullptr),
                  c.ret);
        // A failed read leaves no table worth checking.
        if (c.ret)
            continue;
        EXPECT_EQ(pwt.weighting_mode, c.mode);
        EXPECT_EQ(pwt.luma_weights[0][0][0], c.weight);
        // Frame references are copied to both field entries.
        EXPECT_EQ(pwt.luma_weights[16][0][0], c.weight);
        EXPECT_EQ(pwt.luma_weights[17][0][0], c.weight);
        // Chroma has no weights of its own here, so it gets the default for denominator 0, 1 << 0
        // = 1.
        EXPECT_EQ(pwt.chroma_weights[0][0][1][0], 1);
    }
}

// The grid has rows of eight modes and the block's top left 4x4 mode sits at index 12. Modes are
// replaced in place, so the outcome of one call is the input of the next unless the grid is reset.
// The two masks say which top and left neighbours exist: 0x7fff lacks the top, 0x5f5f the left.
TEST(H264IntraModes, FourByFourSubstitutes)
{
    int8_t grid[40];
    memset(grid, 2, sizeof(grid));
    // DC with the top missing becomes left DC; with the left also missing, constant DC.
    EXPECT_EQ(kr_h264_check_intra4x4_modes(grid, nullptr, 0x7fff, 0xffff), 0);
    EXPECT_EQ(grid[12], 9);
    EXPECT_EQ(kr_h264_check_intra4x4_modes(grid, nullptr, 0x7fff, 0x5f5f), 0);
    // This call starts from the 9 written by the previous one: left DC loses its left edge too and
    // becomes 11.
    EXPECT_EQ(grid[12], 11);
    memset(grid, 2, sizeof(grid));
    EXPECT_EQ(kr_h264_check_intra4x4_modes(grid, nullptr, 0xffff, 0x5f5f), 0);
    EXPECT_EQ(grid[12], 10);
    EXPECT_EQ(grid[13], 2); // right of the edge: unchanged

    LogCapture log;
    grid[12] = 0; // vertical needs the top
    EXPECT_EQ(kr_h264_check_intra4x4_modes(grid, nullptr, 0x7fff, 0xffff), NXERROR_INVALIDDATA);
    // The logged -1 is the result of the availability lookup, not the mode, which was 0.
    EXPECT_TRUE(log.contains("top block unavailable for requested intra mode -1\n"));
}

// The last argument is 1 for chroma. Mode 0 is DC and adapts to missing edges: 4 without the top,
// 6 without both. Mode 2 is vertical and has no substitute when the top is missing, and mode 4 is
// past the last valid mode, 3.
TEST(H264IntraModes, SixteenAndChroma)
{
    LogCapture log;
    EXPECT_EQ(kr_h264_check_intra_mode(nullptr, 0x7fff, 0xffff, 0, 1), 4);
    EXPECT_EQ(kr_h264_check_intra_mode(nullptr, 0x7fff, 0xffff, 2, 1), NXERROR_INVALIDDATA);
    EXPECT_EQ(kr_h264_check_intra_mode(nullptr, 0xffff, 0xffff, 4, 0), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("out of range intra chroma pred mode\n"));
    EXPECT_EQ(kr_h264_check_intra_mode(nullptr, 0x7fff, 0x5f5f, 0, 0), 6);
    // Half the left edge: DC uses the usable half; vertical stays vertical.
    EXPECT_EQ(kr_h264_check_intra_mode(nullptr, 0xffff, 0xff5f, 0, 1), 7);
    // The DC variants start at 7, plus 1 when the upper left half is missing (0x5fff) and plus 2
    // when the top is missing, which gives 7 to 10.
    EXPECT_EQ(kr_h264_check_intra_mode(nullptr, 0xffff, 0x5fff, 0, 1), 8);
    EXPECT_EQ(kr_h264_check_intra_mode(nullptr, 0x7fff, 0xff5f, 0, 1), 9);
    EXPECT_EQ(kr_h264_check_intra_mode(nullptr, 0x7fff, 0x5fff, 0, 1), 10);
    EXPECT_EQ(kr_h264_check_intra_mode(nullptr, 0xffff, 0xff5f, 2, 1), 2);
}

// The returned value is profile_idc with marker bits added. Flag bit 1 adds 512 to profile 66,
// giving 578, and flag bit 3 adds 2048 to profiles 110, 122 and 244, as in 110 + 2048 = 2158.
// Profiles 77 and 100 ignore the flags given here.
TEST(H264Profile, ConstraintFlags)
{
    struct Case {
        int profile, flags, want;
    };
    const Case cases[] = {{66, 2, 578}, {66, 1, 66}, {77, 63, 77}, {110, 8, 2158},
                          {122, 8, 2170}, {244, 8, 2292}, {100, 8, 100}};
    for (const Case &c : cases) {
        KRH264SPS sps{};
        sps.profile_idc = c.profile;
        sps.constraint_flags = c.flags;
        EXPECT_EQ(kr_h264_profile_of_sps(&sps), c.want) << c.profile;
    }
}

} // namespace
