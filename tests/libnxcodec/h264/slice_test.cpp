// H.264 slice header syntax, written field by field and read back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "libnxcodec/h264/h264dec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/refstruct.h"
#include "tests/libnxcodec/h264/syntax.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Slice header values as they are coded, not as the decoder stores them. The defaults make a valid
// P slice of a reference frame. Nothing is range checked, so a test can put in a value that the
// parser has to refuse.
struct SliceFields {
    int nal_type = 1;
    int ref_idc = 1;
    int first_mb = 0;
    int slice_type = 0; // coded: 0 P, 1 B, 2 I
    int pps_id = 0;
    int frame_num = 1;
    int override_refs[2] = {0, 0}; // num_ref_idx_active, 0: no override
    int qp_delta = 0;
    int deblock_idc = 0;
    int alpha = 0;
    int beta = 0;
};

// Writes the header in bitstream order; the SPS gives the widths of frame_num and the POC bits.
// Field flags, cabac_init_idc and prediction weights are not written, so the parameter sets must
// describe frame-only CAVLC streams without explicit weights, or the parser would read the later
// fields at the wrong place.
Bytes make_slice(const SliceFields &f, const SpsFields &sps)
{
    BitString b;
    b.append((f.ref_idc << 5) | f.nal_type, 8);
    b.append_ue(f.first_mb);
    b.append_ue(f.slice_type);
    b.append_ue(f.pps_id);
    b.append(f.frame_num, sps.log2_max_frame_num);
    if (f.nal_type == 5)
        b.append_ue(0); // idr_pic_id
    b.append(0, sps.log2_max_poc_lsb);
    // Types 5 to 9 mean the same as 0 to 4 and add that all slices of the picture share the type,
    // so 7 is written like 2.
    const int type = f.slice_type % 5;
    if (type == 1)
        b.append(1, 1); // direct_spatial_mv_pred_flag
    if (type != 2) {
        b.append(f.override_refs[0] != 0, 1);
        if (f.override_refs[0]) {
            // Counts are coded minus one: 16 references are written as 15. In a B slice the second
            // count must be set too whenever the first is, or -1 would be coded here.
            b.append_ue(f.override_refs[0] - 1);
            if (type == 1)
                b.append_ue(f.override_refs[1] - 1);
        }
        b.append(0, 1); // no list modification
        if (type == 1)
            b.append(0, 1);
    }
    // Reference marking exists only in reference pictures. An IDR slice has two flags there, other
    // slices a single one.
    if (f.ref_idc) {
        if (f.nal_type == 5)
            b.append(0, 2);
        else
            b.append(0, 1); // sliding window
    }
    b.append_se(f.qp_delta);
    b.append_ue(f.deblock_idc); // the test PPS always has deblocking control
    // Any idc except 1 is followed by the two offsets, also the invalid 3.
    if (f.deblock_idc != 1) {
        b.append_se(f.alpha);
        b.append_se(f.beta);
    }
    return rbsp(b);
}

// Owns a decoder context and a slice context, with one SPS and one PPS already decoded into the
// store. parse() runs a single header through the parser and leaves the result in sl for the test
// to look at.
struct Decoder {
    std::unique_ptr<KRH264Context> h = std::make_unique<KRH264Context>();
    std::unique_ptr<KRH264SliceContext> sl = std::make_unique<KRH264SliceContext>();
    Decoder(const SpsFields &sps, const PpsFields &pps)
    {
        h->codec_ctx = nx_codec_context_alloc(nullptr);
        RbspUnit s(make_sps(sps));
        // EXPECT because googletest's ASSERT macros cannot be used in a constructor. The SPS goes
        // in first, as the PPS decoded next refers to it.
        EXPECT_EQ(kr_h264_decode_sps(&s.gb, h->codec_ctx, &h->ps, 0), 0);
        RbspUnit p(make_pps(pps));
        EXPECT_EQ(kr_h264_decode_pps(&p.gb, h->codec_ctx, &h->ps, p.bits), 0);
    }
    ~Decoder()
    {
        kr_h264_free_param_sets(&h->ps);
        nx_codec_context_free(&h->codec_ctx);
    }
    // Takes the SPS fields again because the header has to be written with the same field widths
    // as the SPS in the store. Type and ref_idc are copied into the NAL struct to agree with the
    // header byte from make_slice.
    int parse(const SliceFields &f, const SpsFields &sps)
    {
        RbspUnit u(make_slice(f, sps));
        KRH2645NAL nal{};
        nal.gb = u.gb;
        nal.type = f.nal_type;
        nal.ref_idc = f.ref_idc;
        return kr_h264_parse_slice_header(h.get(), sl.get(), &nal);
    }
};

struct HeaderCase {
    const char *name;
    int bit_depth;
    SliceFields slice;
    const char *error; // nullptr: accepted
};

// Starts from the default slice and lets edit change it, so a case differs from a valid header
// only in what its lambda sets. The plain function pointer means that the lambdas cannot capture
// anything.
HeaderCase header_case(const char *name, int depth, const char *error,
                       void (*edit)(SliceFields &))
{
    HeaderCase c{name, depth, SliceFields{}, error};
    edit(c.slice);
    return c;
}

// Found by googletest, which then prints the case name instead of the raw bytes of the struct.
void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

class H264SliceHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(H264SliceHeader, AcceptsOrRefuses)
{
    const HeaderCase &c = GetParam();
    SpsFields sps;
    sps.bit_depth = c.bit_depth;
    sps.max_num_ref_frames = 16;
    PpsFields pps;
    Decoder d(sps, pps);
    LogCapture log;
    const int ret = d.parse(c.slice, sps);
    if (c.error) {
        // A refused header must return a negative value and also log the expected text, so a case
        // cannot pass by failing for another reason.
        EXPECT_LT(ret, 0);
        EXPECT_TRUE(log.contains(c.error)) << log.text();
    } else {
        EXPECT_EQ(ret, 0) << log.text();
        // The test PPS starts at QP 26. At 10 bits a delta of 25 gives 26 + 12 + 25 = 63.
        EXPECT_EQ(d.sl->qp, 26 + 6 * (c.bit_depth - 8) + c.slice.qp_delta);
    }
}

// Mostly pairs on both sides of a limit: QP 51 and 52 at 8 bits, 63 and 64 at 10 bits, 16 and 17
// references, alpha 6 and 7. The QP is logged as an unsigned number, so 26 - 27 = -1 shows up as
// 4294967295.
const HeaderCase kHeaderCases[] = {
    header_case("Qp51At8Bits", 8, nullptr, [](SliceFields &f) { f.qp_delta = 25; }),
    header_case("Qp52At8Bits", 8, "QP 52 out of range\n", [](SliceFields &f) { f.qp_delta = 26; }),
    // The stored QP carries the 6 * (depth - 8) offset of the higher depths.
    header_case("Qp63At10Bits", 10, nullptr, [](SliceFields &f) { f.qp_delta = 25; }),
    header_case("Qp64At10Bits", 10, "QP 64 out of range\n",
                [](SliceFields &f) { f.qp_delta = 26; }),
    header_case("NegativeQp", 8, "QP 4294967295 out of range\n",
                [](SliceFields &f) { f.qp_delta = -27; }),
    // The largest delta a 32-bit code holds: the sum wraps, it does not overflow.
    header_case("HugeQpDelta", 8, "QP 2147483673 out of range\n",
                [](SliceFields &f) { f.qp_delta = 2147483647; }),
    header_case("PSliceInIdr", 8, "A non-intra slice in an IDR NAL unit.\n",
                [](SliceFields &f) { f.nal_type = 5; }),
    header_case("ISliceInIdr", 8, nullptr,
                [](SliceFields &f) {
                    f.nal_type = 5;
                    f.slice_type = 7;
                }),
    header_case("SixteenRefsInAFrame", 8, nullptr, [](SliceFields &f) { f.override_refs[0] = 16; }),
    header_case("SeventeenRefsInAFrame", 8, "reference overflow",
                [](SliceFields &f) { f.override_refs[0] = 17; }),
    header_case("MissingPps", 8, "non-existing PPS 3 referenced\n",
                [](SliceFields &f) { f.pps_id = 3; }),
    header_case("PpsIdTooLarge", 8, "pps_id 256 out of range\n",
                [](SliceFields &f) { f.pps_id = 256; }),
    header_case("SliceTypeTooLarge", 8, "slice type 10 too large at 0\n",
                [](SliceFields &f) { f.slice_type = 10; }),
    header_case("DeblockIdcThree", 8, "deblocking_filter_idc 3 out of range\n",
                [](SliceFields &f) { f.deblock_idc = 3; }),
    header_case("DeblockAlphaSeven", 8, "deblocking filter parameters 7 0 out of range\n",
                [](SliceFields &f) { f.alpha = 7; }),
    header_case("DeblockAlphaSix", 8, nullptr, [](SliceFields &f) { f.alpha = 6; }),
};

INSTANTIATE_TEST_SUITE_P(Cases, H264SliceHeader, ::testing::ValuesIn(kHeaderCases),
                         [](const ::testing::TestParamInfo<HeaderCase> &i) {
                             // Becomes part of the test name, so case names must be unique and use
                             // only letters, digits and underscores.
                             return std::string(i.param.name);
                         });

TEST(H264SliceHeaderFields, TypesDeblockingAndPicNums)
{
    SpsFields sps;
    sps.max_num_ref_frames = 4;
    PpsFields pps;
    // Default reference counts, coded minus one. The slice below sends no override, so it must end
    // up with 3 and 2 references.
    pps.ref_minus1[0] = 2;
    pps.ref_minus1[1] = 1;
    Decoder d(sps, pps);

    SliceFields f;
    f.slice_type = 6; // B, all slices the same
    f.frame_num = 5;
    f.deblock_idc = 2;
    f.alpha = -3;
    f.beta = 2;
    ASSERT_EQ(d.parse(f, sps), 0);
    const KRH264SliceContext &sl = *d.sl;
    EXPECT_EQ(sl.slice_type, KR_H264_SLICE_B);
    EXPECT_EQ(sl.slice_type_all_same, 1);
    EXPECT_EQ(sl.list_count, 2);
    EXPECT_EQ(sl.ref_count[0], 3);
    EXPECT_EQ(sl.ref_count[1], 2);
    EXPECT_EQ(sl.curr_pic_num, 5);
    // For a frame this is 1 << log2_max_frame_num, so 16 stands for a four-bit frame_num.
    EXPECT_EQ(sl.max_pic_num, 16);
    EXPECT_EQ(sl.picture_structure, KR_H264_PICT_FRAME);
    EXPECT_EQ(sl.deblocking_mode, 2);
    // Offsets are coded in halves and stored doubled: -3 becomes -6 and 2 becomes 4.
    EXPECT_EQ(sl.alpha_offset, -6);
    EXPECT_EQ(sl.beta_offset, 4);

    // idc 1 turns the filter off and reads no offsets: a following field
    // would be misread if it did.
    f.slice_type = 2;
    f.deblock_idc = 1;
    ASSERT_EQ(d.parse(f, sps), 0);
    EXPECT_EQ(d.sl->deblocking_mode, 0);
    EXPECT_EQ(d.sl->list_count, 0);
    // No bits are left: the parser stopped exactly at the end of the header.
    EXPECT_EQ(kr_br_left(&d.sl->bit_reader), 0);
}

TEST(H264SliceHeaderFields, FrameNumChangeWithinAPictureIsRefused)
{
    SpsFields sps;
    PpsFields pps;
    Decoder d(sps, pps);
    // Makes the parsed slice a later one of a picture whose first slice had frame_num 2. All
    // slices of a picture must agree on that number.
    d.h->picture_slice_count = 1;
    d.h->poc.frame_num = 2;
    SliceFields f;
    f.frame_num = 3;
    LogCapture log;
    EXPECT_EQ(d.parse(f, sps), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Frame num change from 2 to 3\n"));
}

} // namespace

namespace {

// Runs the numbering step alone, without parsing a header first. It sets up what that step expects
// to find: active parameter sets, a slice context count, and a slice type and deblocking mode.
struct Numbering : Decoder {
    Numbering() : Decoder(SpsFields{}, pps_with_offset())
    {
        // A counted reference, as activation takes it.
        h->ps.active_pps = static_cast<const KRH264PPS *>(nx_refstruct_ref_c(h->ps.pps_slots[0]));
        // Taken from the PPS without a count of its own, so it is valid only as long as the PPS is
        // held.
        h->ps.active_sps = h->ps.pps_slots[0]->sps_ref;
        h->slice_ctx_count = 1;
    }
    // Static because it is called for an argument of the base constructor, before the object
    // exists.
    static PpsFields pps_with_offset()
    {
        PpsFields p;
        p.chroma_offset = 3;
        return p;
    }
    int number(int nal_type, int ref_idc, int slice_type_base)
    {
        KRH2645NAL nal{};
        nal.type = nal_type;
        nal.ref_idc = ref_idc;
        sl->slice_type = sl->slice_type_base = slice_type_base;
        // Numbering may change the mode, so each call starts again from 1, filtering on. What
        // carries over between calls is the slice count of the picture.
        sl->deblocking_mode = 1;
        return kr_h264_number_slice(h.get(), sl.get(), &nal);
    }
};

TEST(H264SliceNumbering, LoopFilterSkipPolicy)
{
    struct Case {
        int skip;
        int nal_type;
        int ref_idc;
        int type;
        int mode;
    };
    const Case cases[] = {
        {NX_DISCARD_DEFAULT, 1, 0, KR_H264_SLICE_B, 1},
        {NX_DISCARD_NONREF, 1, 0, KR_H264_SLICE_P, 0},
        {NX_DISCARD_NONREF, 1, 1, KR_H264_SLICE_B, 1},
        {NX_DISCARD_BIDIR, 1, 1, KR_H264_SLICE_B, 0},
        {NX_DISCARD_BIDIR, 1, 1, KR_H264_SLICE_P, 1},
        {NX_DISCARD_NONINTRA, 1, 1, KR_H264_SLICE_P, 0},
        {NX_DISCARD_NONINTRA, 1, 1, KR_H264_SLICE_I, 1},
        {NX_DISCARD_NONKEY, 1, 1, KR_H264_SLICE_I, 0},
        {NX_DISCARD_NONKEY, 5, 1, KR_H264_SLICE_I, 1},
        {NX_DISCARD_ALL, 5, 1, KR_H264_SLICE_I, 0},
    };
    for (const Case &c : cases) {
        Numbering n;
        n.h->codec_ctx->skip_loop_filter = c.skip;
        ASSERT_EQ(n.number(c.nal_type, c.ref_idc, c.type), 0);
        EXPECT_EQ(n.sl->deblocking_mode, c.mode) << c.skip << " " << c.nal_type << " " << c.type;
    }

    // Slice threads: deblocking across slice edges waits for the picture,
    // unless the fast flag keeps it inside the slices.
    Numbering n;
    n.h->slice_ctx_count = 4;
    ASSERT_EQ(n.number(1, 1, KR_H264_SLICE_P), 0);
    EXPECT_EQ(n.h->deferred_deblocking, 1);
    n.h->codec_ctx->flags2 |= NX_CODEC_FLAG2_FAST;
    ASSERT_EQ(n.number(1, 1, KR_H264_SLICE_P), 0);
    // number() had put the mode back to 1, so the 2 was set by this call: filtering stays on, but
    // not across slice edges.
    EXPECT_EQ(n.sl->deblocking_mode, 2);
}

TEST(H264SliceNumbering, QpThresholdAndManySlices)
{
    Numbering n;
    n.sl->alpha_offset = -4;
    n.sl->beta_offset = 2;
    LogCapture log;
    for (int i = 0; i < 33; i++)
        ASSERT_EQ(n.number(1, 1, KR_H264_SLICE_P), 0);
    // 15 minus the smaller of the two offsets, -4, minus the chroma offset of 3 from the PPS: 16.
    EXPECT_EQ(n.sl->qp_deblock_threshold, 15 + 4 - 3);
    EXPECT_EQ(n.sl->slice_num, 33);
    // Passing 32 slices only logs a warning; the call for slice 33 still returned 0.
    EXPECT_TRUE(log.contains("Possibly too many slices (33 >= 32)")) << log.text();

    // The next slice would get number 65535, which is refused, so 65534 is the last usable count.
    n.h->picture_slice_count = 0xFFFE;
    EXPECT_EQ(n.number(1, 1, KR_H264_SLICE_P), NXERROR_PATCHWELCOME);
    EXPECT_TRUE(log.contains("Too many slices (65535)\n"));
}

} // namespace
