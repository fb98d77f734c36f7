// The HEVC slice segment header: hand-built headers on the test-side
// parameter sets, and every slice of the x265 fixtures read back with the
// values the parser reports for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "libnxcodec/h2645_parse.h"
#include "libnxcodec/hevc/hevcdec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "tests/libnxcodec/hevc/ps_syntax.h"
#include "tests/libnxformat/nal_fixtures.h"
#include "tests/support/log_capture.h"

namespace {

using hevc_syntax::Unit;

// The default test parameter sets: 320x240 in 64x64 CTBs (20, so 5
// address bits), 8-bit POC LSBs, no SPS RPS, SAO and temporal MVP on; the
// PPS has weighted prediction for P, wavefront entry points and one
// default reference per list.
struct SliceFields {
    // Together the defaults make a P slice that is the first of its picture, with POC LSB 1 and
    // one reference at delta -2, so a test sets only the fields it is about.
    int nal_type = KR_HEVC_NAL_TRAIL_R;
    bool first = true;
    int no_output = 0;
    int pps_id = 0;
    // Written only when first is false, in 5 bits. Values 20 to 31 therefore fit the field
    // although the picture has CTBs 0 to 19.
    int address = 0;
    int slice_type = KR_HEVC_SLICE_P;
    int poc_lsb = 1;
    // Each entry is the distance from the previous picture minus 1, so {0, 1} means deltas -1 and
    // -1 - 2 = -3.
    std::vector<int> negatives = {1}; // delta_poc_s0_minus1, all used
    BitString long_term;              // the long-term part, when the SPS has one
    // The coded value is one less than the count: 14 asks for 15 references. The count also sets
    // how many weight flags slice_bits() writes.
    int override_l0 = -1;             // num_ref_idx_l0_active_minus1; -1: default
    int chroma_offset = 0;            // delta_chroma_offset of entry 0, Cb and Cr
    int qp_delta = 0;
    std::vector<uint64_t> entry_points; // values minus 1
    // Written as offset_len - 1 ahead of the offsets, and also the width of each offset; both are
    // left out when entry_points is empty.
    int offset_len = 8;
    const char *align = "1";
    bool pad = true; // zeros to the byte boundary after the alignment one
};

BitString slice_bits(const SliceFields &f)
{
    BitString b;
    b.append(f.first ? "1" : "0");
    if (kr_hevc_is_irap(f.nal_type))
        b.append((uint64_t)f.no_output, 1);
    b.append_ue((uint64_t)f.pps_id);
    // Twenty CTBs need ceil(log2(20)) = 5 bits. The first segment codes no address because it
    // starts at CTB 0.
    if (!f.first)
        b.append((uint64_t)f.address, 5);
    b.append_ue((uint64_t)f.slice_type);
    // An IDR picture has POC LSB 0 and no references, so its header has no POC, reference picture
    // sets or temporal MVP flag.
    if (!kr_hevc_is_idr(f.nal_type)) {
        b.append((uint64_t)f.poc_lsb, 8);
        b.append("0"); // RPS coded here
        b.append_ue(f.negatives.size());
        // No positive pictures. Both counts come before the list of negative pictures.
        b.append_ue(0);
        for (int d : f.negatives) {
            b.append_ue((uint64_t)d);
            b.append("1");
        }
        // The long-term part goes in bit by bit, as the test built it. It must be empty unless the
        // SPS enables long-term pictures, or the fields after it would be read from the wrong
        // place.
        for (size_t i = 0; i < f.long_term.size(); i++)
            b.append(f.long_term.bit(i), 1);
        b.append("1"); // temporal MVP
    }
    b.append("11"); // SAO luma, chroma
    if (f.slice_type != KR_HEVC_SLICE_I) {
        b.append(f.override_l0 >= 0 ? "1" : "0");
        if (f.override_l0 >= 0)
            b.append_ue((uint64_t)f.override_l0);
        // The active reference count: override_l0 + 1, or the PPS default of one.
        const int n = f.override_l0 >= 0 ? f.override_l0 + 1 : 1;
        // With a single reference the collocated picture can only be index 0, so the index is not
        // coded.
        if (n > 1)
            b.append_ue(0); // collocated_ref_idx
        b.append_ue(0);     // luma_log2_weight_denom
        b.append_se(0);     // delta_chroma_log2_weight_denom
        // All luma flags come first, then all chroma flags, then the weights of the flagged
        // entries. With n = 2 the flags read 00 10, and only entry 0 carries chroma values.
        b.append(0, n);     // luma weight flags
        b.append("1");      // chroma weights of entry 0
        b.append(0, n - 1);
        // For Cb and then Cr: a weight delta of 0, which leaves the default weight of 1 at
        // denominator 0, followed by the offset delta.
        for (int c = 0; c < 2; c++) {
            b.append_se(0);
            b.append_se(f.chroma_offset);
        }
        // Zero stands for the full five merge candidates.
        b.append_ue(0); // five_minus_max_num_merge_cand
    }
    b.append_se(f.qp_delta);
    b.append("1"); // loop filter across slices
    b.append_ue(f.entry_points.size());
    if (!f.entry_points.empty()) {
        b.append_ue((uint64_t)f.offset_len - 1);
        for (uint64_t v : f.entry_points)
            b.append(v, f.offset_len);
    }
    b.append(f.align);
    // Without padding the bit string may end in the middle of a byte, which lets the stop bit of
    // the unit take the place of the alignment bit.
    while (f.pad && b.size() % 8)
        b.append("0");
    return b;
}

// A parser context loaded with one VPS, SPS and PPS. State set by one read() stays for the next,
// so tests of later slices read a first slice before them, and independent cases each build a new
// Decoder.
struct Decoder {
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    KRHEVCContext s{};
    // The sets go in by dependency: the SPS refers to the VPS and the PPS to the SPS. Only the SPS
    // can be varied by the caller.
    explicit Decoder(const hevc_syntax::SpsFields &sf = {})
    {
        s.avctx = avctx;
        Unit v(hevc_syntax::vps_bits({}), 32);
        Unit sp(hevc_syntax::sps_bits(sf), 33);
        Unit p(hevc_syntax::pps_bits({}), 34);
        EXPECT_EQ(kr_hevc_decode_vps(&v.gb, avctx, &s.ps), 0);
        EXPECT_EQ(kr_hevc_decode_sps(&sp.gb, avctx, &s.ps, 0, 0), 0);
        EXPECT_EQ(kr_hevc_decode_pps(&p.gb, avctx, &s.ps), 0);
    }
    ~Decoder()
    {
        kr_hevc_slice_header_free(&s.sh);
        kr_hevc_ps_uninit(&s.ps);
        nx_codec_context_free(&avctx);
    }
    // Reads one header; the payload ends with the header (no slice data).
    int read(const SliceFields &f)
    {
        const BitString bits = slice_bits(f);
        // The unit adds a stop bit: the slice data would begin there.
        Unit u(bits, f.nal_type);
        // Must be set before parsing, since the header layout depends on the unit type and the
        // parser gets it through the context.
        s.nal_unit_type = f.nal_type;
        const int ret = kr_hevc_slice_header(&s.sh, &s, &u.gb);
        // The PPS of the first slice becomes the active one, against which later slices of the
        // picture are checked. A header that fails leaves the active PPS as it was.
        if (ret >= 0 && s.sh.first_slice_in_pic_flag)
            s.pps = s.ps.pps_list[s.sh.pps_id];
        return ret;
    }
};

TEST(HevcSliceHeader, PlainPSliceReadsEveryField)
{
    Decoder d;
    SliceFields f;
    f.poc_lsb = 3;
    f.negatives = {0, 1};
    f.override_l0 = 1;
    f.qp_delta = -4;
    f.entry_points = {40, 50, 60};
    ASSERT_EQ(d.read(f), 0);
    const KRHEVCSliceHeader &sh = d.s.sh;
    EXPECT_EQ(sh.slice_type, KR_HEVC_SLICE_P);
    EXPECT_EQ(sh.poc, 3);
    EXPECT_EQ(sh.pic_order_cnt_lsb, 3);
    ASSERT_EQ(sh.short_term_rps, &sh.slice_rps);
    // Coded as {0, 1}: the first delta is -(0 + 1) = -1 and the second is -1 - (1 + 1) = -3.
    EXPECT_EQ(sh.slice_rps.num_negative_pics, 2);
    EXPECT_EQ(sh.slice_rps.delta_poc[0], -1);
    EXPECT_EQ(sh.slice_rps.delta_poc[1], -3);
    EXPECT_EQ(sh.nb_refs[0], 2u);
    EXPECT_EQ(sh.nb_refs[1], 0u);
    EXPECT_EQ(sh.slice_temporal_mvp_enabled_flag, 1);
    EXPECT_EQ(sh.slice_sample_adaptive_offset_flag[2], 1);
    EXPECT_EQ(sh.chroma_weight_l0[0][0], 1);
    EXPECT_EQ(sh.chroma_offset_l0[0][1], 0);
    EXPECT_EQ(sh.max_num_merge_cand, 5);
    // The base QP is 26 with the default PPS, so a delta of -4 gives 22.
    EXPECT_EQ(sh.slice_qp, 22);
    EXPECT_EQ(sh.slice_loop_filter_across_slices_enabled_flag, 1);
    ASSERT_EQ(sh.num_entry_point_offsets, 3);
    // Offsets are coded minus 1, so the coded 40 and 60 come back as 41 and 61.
    EXPECT_EQ(sh.entry_point_offset[0], 41);
    EXPECT_EQ(sh.entry_point_offset[2], 61);
    // The padded header in whole bytes, plus the two bytes of the NAL unit header.
    EXPECT_EQ(sh.data_offset, (int)(slice_bits(f).size() / 8) + 2);
}

TEST(HevcSliceHeader, PpsIdOutOfRange)
{
    // Id 64 is above the largest legal id, 63. Id 1 is legal, but no such PPS was sent. Both must
    // give the same error.
    for (int id : {64, 1}) {
        Decoder d;
        LogCapture log;
        SliceFields f;
        f.pps_id = id;
        EXPECT_EQ(d.read(f), NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("PPS id out of range: " + std::to_string(id) + "\n"));
    }
}

TEST(HevcSliceHeader, SecondSegmentMustKeepThePpsObject)
{
    Decoder d;
    ASSERT_EQ(d.read({}), 0);
    SliceFields next;
    next.first = false;
    next.address = 10;
    EXPECT_EQ(d.read(next), 0);
    EXPECT_EQ(d.s.sh.slice_addr, 10u);
    EXPECT_EQ(d.s.sh.slice_ctb_addr_rs, 10);

    // The same PPS sent again with other bytes is a new object.
    hevc_syntax::PpsFields changed;
    // The id stays 0, so the new set takes the place of the old one in the list. No first slice
    // follows, so the active PPS is still the old object and the next segment must be refused.
    changed.merge_level_minus2 = 1;
    Unit p(hevc_syntax::pps_bits(changed), 34);
    ASSERT_EQ(kr_hevc_decode_pps(&p.gb, d.avctx, &d.s.ps), 0);
    LogCapture log;
    EXPECT_EQ(d.read(next), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("PPS changed between slices.\n"));
}

TEST(HevcSliceHeader, AddressBeyondThePicture)
{
    Decoder d;
    // This first slice makes the PPS active, so that the read below fails on its address and not
    // on the PPS check.
    ASSERT_EQ(d.read({}), 0);
    SliceFields f;
    f.first = false;
    // The picture is 5 by 4 CTBs, so 19 is the last valid address and 20 is the first one past the
    // end.
    f.address = 20;
    LogCapture log;
    EXPECT_EQ(d.read(f), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Invalid slice segment address: 20.\n"));
}

TEST(HevcSliceHeader, ReferenceCountLimit)
{
    {
        Decoder d;
        SliceFields f;
        // Coded minus 1: 14 means 15 references, the most accepted, and 15 below means 16, the
        // first count refused.
        f.override_l0 = 14;
        EXPECT_EQ(d.read(f), 0);
        EXPECT_EQ(d.s.sh.nb_refs[0], 15u);
    }
    Decoder d;
    SliceFields f;
    f.override_l0 = 15;
    LogCapture log;
    EXPECT_EQ(d.read(f), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Too many refs: 16/0.\n"));
}

TEST(HevcSliceHeader, SliceQpRange)
{
    struct Case {
        int delta;
        int ret;
    };
    // Around the base of 26 the limits are 26 + 25 = 51 and 26 - 26 = 0; one step further gives 52
    // or -1.
    for (const Case c : {Case{25, 0}, Case{26, NXERROR_INVALIDDATA}, Case{-26, 0},
                         Case{-27, NXERROR_INVALIDDATA}}) {
        SCOPED_TRACE(c.delta);
        Decoder d;
        SliceFields f;
        f.qp_delta = c.delta;
        LogCapture log;
        EXPECT_EQ(d.read(f), c.ret);
        if (c.ret)
            EXPECT_TRUE(log.contains("The slice_qp " + std::to_string(26 + c.delta) +
                                     " is outside the valid range [0, 51].\n"));
        else
            EXPECT_EQ(d.s.sh.slice_qp, 26 + c.delta);
    }
}

TEST(HevcSliceHeader, ChromaOffsetRange)
{
    struct Case {
        int offset;
        int ret;
        int stored;
    };
    // With weight 1 and denominator 0 the prediction term cancels, 128 + delta - 128, so the
    // stored offset is the delta clipped to -128..127: 5 stays 5 and 131072 becomes 127. The delta
    // itself is accepted up to 131072 in magnitude and refused beyond that.
    for (const Case c : {Case{131072, 0, 127}, Case{-131072, 0, -128},
                         Case{131073, NXERROR_INVALIDDATA, 0}, Case{-131073, NXERROR_INVALIDDATA, 0},
                         Case{5, 0, 5}}) {
        SCOPED_TRACE(c.offset);
        Decoder d;
        SliceFields f;
        f.chroma_offset = c.offset;
        EXPECT_EQ(d.read(f), c.ret);
        if (!c.ret) {
            EXPECT_EQ(d.s.sh.chroma_offset_l0[0][0], c.stored);
        }
    }
}

TEST(HevcSliceHeader, AlignmentBitAndPayloadEnd)
{
    Decoder d;
    SliceFields f;
    f.align = "0";
    LogCapture log;
    EXPECT_EQ(d.read(f), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("alignment_bit_equal_to_one=0\n"));

    // A header whose alignment one is the unit's stop bit ends exactly at
    // the payload end: accepted, the slice data starts after the unit.
    SliceFields end;
    end.align = "";
    end.pad = false;
    Unit u(slice_bits(end), KR_HEVC_NAL_TRAIL_R);
    d.s.nal_unit_type = KR_HEVC_NAL_TRAIL_R;
    EXPECT_EQ(kr_hevc_slice_header(&d.s.sh, &d.s, &u.gb), 0);
    // No slice data is left, so the data offset equals the size of the whole unit.
    EXPECT_EQ(d.s.sh.data_offset, u.buf.size());

    // Cut inside the header: the reader runs past the unit.
    BitString cut;
    const BitString whole = slice_bits({});
    // The fields before the first POC delta take 1 + 1 + 3 + 8 + 1 + 3 + 1 = 18 bits, so a cut at
    // 20 falls inside the three-bit code of that delta.
    for (size_t i = 0; i < 20; i++)
        cut.append(whole.bit(i), 1);
    Unit short_unit(cut, KR_HEVC_NAL_TRAIL_R);
    log.clear();
    // Any error will do here: what matters is that the header is refused, not which check notices
    // it.
    EXPECT_LT(kr_hevc_slice_header(&d.s.sh, &d.s, &short_unit.gb), 0);
}

TEST(HevcSliceHeader, EntryPointOffsets)
{
    {
        Decoder d;
        SliceFields f;
        f.offset_len = 32;
        // The largest offset that fits a signed 32-bit int: 0x7ffffffe + 1 = 0x7fffffff. The
        // second entry is the smallest possible one, 1.
        f.entry_points = {0x7ffffffe, 0};
        ASSERT_EQ(d.read(f), 0);
        EXPECT_EQ(d.s.sh.entry_point_offset[0], 0x7fffffff);
        EXPECT_EQ(d.s.sh.entry_point_offset[1], 1);
    }
    // Adding 1 takes the first value to 0x80000000, past a signed int, and wraps the second to 0
    // in 32 bits. Both must be refused, and the entry point count must be left at 0.
    for (uint64_t v : {0x7fffffffull, 0xffffffffull}) {
        Decoder d;
        SliceFields f;
        f.offset_len = 32;
        f.entry_points = {v};
        EXPECT_EQ(d.read(f), NXERROR_INVALIDDATA);
        EXPECT_EQ(d.s.sh.num_entry_point_offsets, 0);
    }
    Decoder d;
    SliceFields f;
    // The length is coded as an Exp-Golomb number, so the syntax can carry 33 although an offset
    // has at most 32 bits.
    f.offset_len = 33;
    f.entry_points = {1};
    LogCapture log;
    EXPECT_EQ(d.read(f), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("offset_len 33 is invalid\n"));
}

TEST(HevcSliceHeader, CraAfterEndOfSequenceDropsPriorPictures)
{
    // The header codes the flag as 0 both times, so the 1 read back in the second round can come
    // only from after_eos.
    for (int after_eos : {0, 1}) {
        Decoder d;
        d.s.after_eos = after_eos;
        SliceFields f;
        f.nal_type = KR_HEVC_NAL_CRA_NUT;
        f.slice_type = KR_HEVC_SLICE_I;
        // A CRA picture, unlike an IDR, still codes a reference picture set; here it is an empty
        // one.
        f.negatives = {};
        ASSERT_EQ(d.read(f), 0);
        EXPECT_EQ(d.s.sh.no_output_of_prior_pics_flag, after_eos);
    }
}

TEST(HevcSliceHeader, InterSliceInIrapAndIdrPoc)
{
    Decoder d;
    SliceFields f;
    f.nal_type = KR_HEVC_NAL_IDR_N_LP;
    LogCapture log;
    EXPECT_EQ(d.read(f), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Inter slices in an IRAP frame.\n"));

    // A nonzero previous POC shows that an IDR picture starts again at 0 and does not continue
    // from 40.
    d.s.poc_tid0 = 40;
    f.slice_type = KR_HEVC_SLICE_I;
    ASSERT_EQ(d.read(f), 0);
    EXPECT_EQ(d.s.sh.poc, 0);
    EXPECT_EQ(d.s.sh.short_term_rps, nullptr);
    EXPECT_EQ(d.s.sh.slice_temporal_mvp_enabled_flag, 0);
}

TEST(HevcSliceHeader, PocWrapsFromTheLastTid0Picture)
{
    Decoder d;
    d.s.poc_tid0 = 250;
    SliceFields f;
    f.poc_lsb = 3;
    ASSERT_EQ(d.read(f), 0);
    // LSB 3 lies 247 below the previous LSB 250. That is at least half of the 256 range, so it
    // counts as a wrap: 256 + 3 = 259.
    EXPECT_EQ(d.s.sh.poc, 259);
}

TEST(HevcSliceHeader, LongTermPocs)
{
    hevc_syntax::SpsFields sf;
    sf.num_lt = 2; // SPS entries with LSBs 0 and 1, both used
    Decoder d(sf);
    SliceFields f;
    f.poc_lsb = 10;
    f.long_term.append_ue(1); // num_long_term_sps
    f.long_term.append_ue(2); // num_long_term_pics
    // One bit is enough for the index, as the SPS has two entries. Index 1 picks the entry with
    // LSB 1.
    f.long_term.append("1");  // lt_idx_sps 1
    f.long_term.append("1");  // delta_poc_msb_present_flag
    f.long_term.append_ue(1);
    f.long_term.append(5, 8); // slice-coded LSB 5, unused, no MSB
    f.long_term.append("00");
    f.long_term.append(7, 8); // LSB 7, used, MSB cycle 1 after a restart
    f.long_term.append("11");
    f.long_term.append_ue(1);
    ASSERT_EQ(d.read(f), 0);
    const KRHEVCLongTermRefSet &lt = d.s.sh.long_term_rps;
    ASSERT_EQ(lt.nb_refs, 3);
    // One MSB cycle back from POC 10: 10 - 10 - 256 + 1 = -255.
    EXPECT_EQ(lt.poc[0], 1 - 256);
    EXPECT_EQ(lt.used[0], 1);
    EXPECT_EQ(lt.poc[1], 5);
    EXPECT_EQ(lt.used[1], 0);
    // MSB cycles add up from entry to entry but start over at the first slice-coded one. That
    // entry adds 0 and this one adds 1, giving 7 - 256; carrying over the cycle of the SPS entry
    // would give 7 - 512.
    EXPECT_EQ(lt.poc[2], 7 - 256);
    EXPECT_EQ(d.s.sh.slice_temporal_mvp_enabled_flag, 1);
    // One used short-term and two used long-term pictures.
    EXPECT_EQ(kr_hevc_num_pic_total_curr(&d.s.sh, d.s.pps, 0), 3);

    // More SPS entries than the SPS has: warned, set emptied.
    Decoder bad(sf);
    SliceFields g;
    g.long_term.append_ue(3);
    g.long_term.append_ue(0);
    LogCapture log;
    // The return value is left unchecked; the test asks only for the warning and the emptied set.
    bad.read(g);
    EXPECT_TRUE(log.contains("Invalid long term RPS.\n"));
    EXPECT_EQ(bad.s.sh.long_term_rps.nb_refs, 0);
}

// Every slice of the x265 fixtures, in decode order.
struct FixtureSlices {
    const char *file;
    // In decode order, not display order, and starting again where the stream restarts its POC.
    std::vector<int> pocs; // per picture, as the parser reports them
};

class HevcSliceHeaderFixture : public testing::TestWithParam<FixtureSlices> {};

// Walks the units as a decoder would: parameter sets update the lists, and each slice header is
// parsed with the state left by the earlier ones. The active PPS, poc_tid0 and the set of decoded
// POCs must therefore be kept up to date here, in step with the slices.
TEST_P(HevcSliceHeaderFixture, EveryHeaderParses)
{
    const std::vector<uint8_t> stream = read_test_file(GetParam().file);
    ASSERT_FALSE(stream.empty());
    Decoder d; // its own parameter sets are replaced by the stream's
    KRH2645Packet pkt{};
    ASSERT_EQ(kr_h2645_packet_split(&pkt, stream.data(), (int)stream.size(), d.avctx, 0,
                                    NX_CODEC_ID_HEVC, 0),
              0);
    std::vector<int> pocs;
    std::set<int> decoded; // POCs since the last IRAP
    int slices = 0;
    for (int i = 0; i < pkt.nal_count; i++) {
        KRH2645NAL *nal = &pkt.nals[i];
        SCOPED_TRACE(i);
        if (nal->type == 32) {
            ASSERT_EQ(kr_hevc_decode_vps(&nal->gb, d.avctx, &d.s.ps), 0);
        } else if (nal->type == 33) {
            ASSERT_EQ(kr_hevc_decode_sps(&nal->gb, d.avctx, &d.s.ps, 0, 0), 0);
        } else if (nal->type == 34) {
            ASSERT_EQ(kr_hevc_decode_pps(&nal->gb, d.avctx, &d.s.ps), 0);
        }
        if (nal->type >= 32)
            continue;
        d.s.nal_unit_type = nal->type;
        d.s.temporal_id = nal->temporal_id;
        KRHEVCSliceHeader &sh = d.s.sh;
        ASSERT_EQ(kr_hevc_slice_header(&sh, &d.s, &nal->gb), 0);
        slices++;
        const KRHEVCPPS *pps = d.s.ps.pps_list[sh.pps_id];
        if (sh.first_slice_in_pic_flag) {
            d.s.pps = pps;
            // Pictures before an IRAP are no longer valid references, so the set restarts before
            // the check below. RASL pictures may still refer to them and are exempt from that
            // check.
            if (kr_hevc_is_irap(nal->type))
                decoded.clear();
            pocs.push_back(sh.poc);
            // The POC has just been added, so a size of 1 means the first picture. Intra slices
            // are expected there and in IRAP pictures, and nowhere else.
            EXPECT_EQ(pocs.size() == 1 || kr_hevc_is_irap(nal->type),
                      sh.slice_type == KR_HEVC_SLICE_I);
        }
        // Every picture the set names for the current picture was decoded
        // before it, except the leading pictures skipped after a CRA start.
        if (const KRHEVCStRefPicSet *rps = sh.short_term_rps) {
            EXPECT_GT(rps->num_delta_pocs, 0);
            const bool rasl = nal->type == KR_HEVC_NAL_RASL_N || nal->type == KR_HEVC_NAL_RASL_R;
            for (int k = 0; k < rps->num_delta_pocs && !rasl; k++)
                if (rps->used >> k & 1) {
                    EXPECT_TRUE(decoded.count(sh.poc + rps->delta_poc[k]))
                        << "POC " << sh.poc << " delta " << rps->delta_poc[k];
                }
        }
        EXPECT_GE(sh.slice_qp, 0);
        EXPECT_LE(sh.slice_qp, 51);
        if (sh.slice_type != KR_HEVC_SLICE_I) {
            EXPECT_GE(sh.nb_refs[0], 1u);
            EXPECT_GT(kr_hevc_num_pic_total_curr(&sh, pps, 0), 0);
            EXPECT_LE(sh.max_num_merge_cand, 5);
        }
        if (pps->entropy_coding_sync_enabled_flag) {
            // One picture-wide slice: one entry point per further CTB row,
            // all inside the unit.
            EXPECT_EQ(sh.num_entry_point_offsets, pps->sps->pic_height_in_ctbs - 1);
            // 64 bits wide, so that adding up int offsets cannot overflow.
            int64_t sum = 0;
            for (int k = 0; k < sh.num_entry_point_offsets; k++)
                sum += sh.entry_point_offset[k];
            // Entry points count the emulation prevention bytes in the slice data, so the sum is
            // held against the raw size; the header offset below is held against the unescaped
            // size.
            EXPECT_LT(sh.data_offset + sum, nal->raw_size);
        }
        EXPECT_LT(sh.data_offset, nal->size);
        // Among types 0 to 14 the even ones are pictures that others of the same temporal layer do
        // not refer to.
        const bool sub_layer_non_ref = nal->type <= 14 && !(nal->type & 1);
        // Only a reference picture of temporal layer 0 that is not RASL or RADL (types 6 to 9)
        // serves as the base for the next POC. Another choice could put later POCs off by a
        // multiple of 256.
        if (!nal->temporal_id && !sub_layer_non_ref && !(nal->type >= 6 && nal->type <= 9))
            d.s.poc_tid0 = sh.poc;
        // Added after the checks, so a picture counts as available only to those that follow it.
        if (sh.first_slice_in_pic_flag)
            decoded.insert(sh.poc);
    }
    kr_h2645_packet_uninit(&pkt);
    // Each fixture has 20 pictures, and a picture has at least one slice.
    EXPECT_GE(slices, 20);
    EXPECT_EQ(pocs, GetParam().pocs);
}

// The second list returns to 0 after twelve pictures, which covers a POC restart within a stream.
INSTANTIATE_TEST_SUITE_P(
    X265, HevcSliceHeaderFixture,
    testing::Values(FixtureSlices{"hevc-main-320x240.hevc",
                                  {0, 5, 3, 1, 2, 4, 10, 8, 6, 7, 9, 12, 11, 16, 14, 13, 15, 19,
                                   18, 17}},
                    FixtureSlices{"hevc-main10-320x240.hevc",
                                  {0, 4, 2, 1, 3, 6, 5, 10, 8, 7, 9, 11, 0, 4, 2, 1, 3, 7, 6,
                                   5}}));

} // namespace
