// hvcC and lhvC records from the HEVC fixtures and from crafted parameter
// sets, the record rewrite, parameter-set field merging, the bounds on
// crafted parameter sets, and sample conversion with parameter-set filtering.
#include "libnxformat/hevc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/h2645_parse.h"
#include "libnxcodec/hevc/ps.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/libnxcodec/bits_helpers.h"
#include "tests/libnxformat/hevc_fixtures.h"
#include "tests/libnxformat/nal_fixtures.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hevc_fixtures::fixture_headers;
using hevc_fixtures::mkv_hvcc;
using hevc_fixtures::write_record;
using hevc_fixtures::WriteResult;

// Turns a plain 0 or 1 into the completeness flag. The lhvC tests call write_record directly,
// since they need another flag.
WriteResult write_hvcc(const Bytes &in, int completeness)
{
    return write_record(in, completeness ? KR_HVCC_FLAG_PS_ARRAY_COMPLETENESS : 0);
}

// A NAL unit: 2-byte header (temporal id 0), then the escaped payload.
Bytes nal(int type, int layer, const BitString &payload)
{
    // Works on a copy, so the caller's payload keeps its length. The stop bit goes in before the
    // bits are made into bytes.
    BitString b = payload;
    b.append(1, 1); // rbsp_stop_one_bit
    // The six-bit layer id is split over the two bytes: its top bit ends the first and the other
    // five start the second. Type 33 on layer 5 gives 0x42 0x29.
    Bytes u = {(uint8_t)(type << 1 | layer >> 5), (uint8_t)((layer & 31) << 3 | 1)};
    const Bytes body = escape_rbsp(b.bytes());
    u.insert(u.end(), body.begin(), body.end());
    return u;
}

// Profile, tier and level fields as they stand in a VPS or SPS. By default this is Main profile,
// with compatibility flags 1 and 2 set, at level 2, which is coded as 30 times the level.
struct Ptl {
    int tier = 0;
    int profile = 1;
    int level = 60;
    uint32_t compat = 0x60000000;
    uint64_t constraints = 0x900000000000ULL;
};

// Writes 88 bits of profile data if asked, 8 bits of level, then the sub-layer part. Without
// sub-layers that is 96 bits, or 12 bytes.
void append_ptl(BitString &b, const Ptl &p, bool profile_present, int max_sub)
{
    if (profile_present) {
        b.append(0, 2);
        b.append(p.tier, 1);
        b.append(p.profile, 5);
        b.append(p.compat, 32);
        b.append(p.constraints, 48);
    }
    b.append(p.level, 8);
    for (int i = 0; i < max_sub; i++)
        b.append(i == 0 ? 3 : 0, 2); // sub-layer 0 has profile and level
    // The flag pairs are filled up to eight entries as soon as there is one sub-layer. For max_sub
    // 2 that is 4 bits plus 12, so the block is 16 bits long.
    if (max_sub > 0)
        b.append(0, 2 * (8 - max_sub));
    if (max_sub > 0) {
        // Two runs of 44 bits stand for the 88 profile bits of sub-layer 0, and the last 8 bits
        // are its level. A reader must step over them without merging them.
        b.append(0x123456789abULL, 44);
        b.append(0x123456789abULL, 44);
        b.append(0x5a, 8);
    }
}

// The defaults describe one layer with one temporal sub-layer and no extension. The aux fields
// matter only with the extension on and max_layers_minus1 above zero.
struct VpsSpec {
    int id = 0;
    int max_sub = 0;
    Ptl ptl;
    int max_layers_minus1 = 0;
    bool extension = false;
    int aux_dimension_id = 1; // dimension_id of the auxiliary type for layer 1
    int aux_layer_id = 1;     // layer_id_in_nuh of layer 1
};

Bytes build_vps(const VpsSpec &v)
{
    BitString b;
    b.append(v.id, 4);
    b.append(1, 1); // base layer internal
    b.append(1, 1);
    b.append(v.max_layers_minus1, 6);
    b.append(v.max_sub, 3);
    b.append(1, 1);
    b.append(0xffff, 16);
    append_ptl(b, v.ptl, true, v.max_sub);
    b.append(1, 1);
    // The one bit before this loop announces ordering info for each sub-layer, so max_sub 2 needs
    // three triples.
    for (int i = 0; i <= v.max_sub; i++) {
        b.append_ue(4);
        b.append_ue(2);
        b.append_ue(0);
    }
    b.append(0, 6);  // vps_max_layer_id
    b.append_ue(0);  // vps_num_layer_sets_minus1
    b.append(0, 1);  // no timing info
    b.append(v.extension, 1);
    if (v.extension) {
        // The extension starts on a byte boundary, filled with one bits. Counting in b is enough
        // because the NAL header adds two whole bytes.
        while (b.size() % 8)
            b.append(1, 1);
        // This profile block leaves out the profile fields and holds just the level and sub-layer
        // part.
        if (v.max_layers_minus1 > 0)
            append_ptl(b, v.ptl, false, v.max_sub);
        b.append(0, 1);          // splitting_flag
        // The 16 scalability flags run from the highest bit down, so type 3 is bit 15 - 3 = 12.
        b.append(1 << 12, 16);   // scalability type 3 only (auxiliary)
        b.append(1, 3);          // dimension_id_len_minus1: 2 bits
        b.append(1, 1);          // vps_nuh_layer_id_present_flag
        for (int i = 1; i <= v.max_layers_minus1; i++) {
            // Layer 1 takes the id and dimension from the spec; the rest get 40 + i and dimension
            // 0, so layer 2 becomes id 42. The dimension is 2 bits wide, as declared above.
            b.append(i == 1 ? v.aux_layer_id : 40 + i, 6);
            b.append(i == 1 ? v.aux_dimension_id : 0, 2);
        }
    }
    return nal(32, 0, b);
}

// One short-term reference picture set. With inter set, only inter_flags is written; otherwise
// only the two counts are.
struct StRps {
    bool inter = false;
    int negative = 0, positive = 0;
    // An inter set needs one flag more than the preceding set has pictures, or every field after
    // it is read from the wrong place.
    std::vector<int> inter_flags; // per j: 0 unused, 1 used, 2 used by later only
};

// Defaults give a base-layer 4:2:0 8-bit SPS without optional parts. ext_or_max_sub has an effect
// only when layer is not zero.
struct SpsSpec {
    int layer = 0;
    int vps_id = 0;
    int max_sub = 0;
    int ext_or_max_sub = -1; // for layer != 0: 7 marks a multi-layer extension SPS
    Ptl ptl;
    int id = 0;
    int chroma = 1;
    int bd_luma = 0, bd_chroma = 0;
    bool scaling_lists = false;
    std::vector<StRps> rps;
    int long_term = -1; // -1: none
    bool vui = false;
    bool hrd = false;
    int min_spatial = -1; // -1: no bitstream restriction
};

Bytes build_sps(const SpsSpec &s)
{
    BitString b;
    b.append(s.vps_id, 4);
    // A multi-layer extension SPS takes much from its VPS, so the profile block, picture format
    // and ordering info are left out in the branches below.
    const bool multi = s.layer && s.ext_or_max_sub == 7;
    b.append(s.layer && s.ext_or_max_sub >= 0 ? s.ext_or_max_sub : s.max_sub, 3);
    if (!multi) {
        b.append(1, 1);
        append_ptl(b, s.ptl, true, s.max_sub);
    }
    b.append_ue(s.id);
    if (multi) {
        // The extension form has an update flag and an 8-bit format index in place of chroma
        // format, size and bit depths.
        b.append(1, 1);
        b.append(0xa5, 8);
    } else {
        b.append_ue(s.chroma);
        // The separate colour plane flag exists only for 4:4:4.
        if (s.chroma == 3)
            b.append(0, 1);
        b.append_ue(320);
        b.append_ue(240);
        b.append(1, 1); // conformance window
        // Four different offsets, 0 to 3.
        for (int i = 0; i < 4; i++)
            b.append_ue(i);
        b.append_ue(s.bd_luma);
        b.append_ue(s.bd_chroma);
    }
    // 4 + 4 gives 8-bit picture order count values. The long-term entries further down must be
    // written with the same width.
    b.append_ue(4); // log2_max_pic_order_cnt_lsb_minus4
    if (!multi) {
        b.append(0, 1); // only the highest sub-layer's ordering info
        b.append_ue(5);
        b.append_ue(3);
        b.append_ue(0);
    }
    // Coding blocks start at 8x8 and go three doublings up to 64; transform blocks start at 4x4
    // and go up to 32. The last two values are the transform depths.
    for (int v : {0, 3, 0, 3, 1, 1})
        b.append_ue(v);
    b.append(s.scaling_lists, 1);
    if (s.scaling_lists) {
        // The extension form has one more flag here, saying whether the lists are inferred from
        // another layer.
        if (multi)
            b.append(0, 1);
        b.append(1, 1);
        for (int size = 0; size < 4; size++) {
            // The largest size has two matrices where the others have six.
            for (int m = 0; m < (size == 3 ? 2 : 6); m++) {
                // Matrices alternate between a reference, followed by one zero, and coefficients
                // written out, so a reader meets both forms.
                b.append(m % 2, 1);
                if (!(m % 2)) {
                    b.append_ue(0);
                    continue;
                }
                // The two larger sizes carry a separate DC value ahead of their coefficients.
                if (size > 1)
                    b.append_se(8);
                // Size 0 has 16 coefficients and size 1 has 64; the larger ones are also coded
                // with 64.
                for (int k = 0; k < std::min(64, 1 << (4 + 2 * size)); k++)
                    b.append_se(k % 2 ? 1 : -1);
            }
        }
    }
    b.append(0, 2);
    b.append(1, 1); // pcm
    b.append(0x77, 8);
    b.append_ue(0);
    b.append_ue(1);
    b.append(0, 1);
    b.append_ue(s.rps.size());
    for (size_t i = 0; i < s.rps.size(); i++) {
        const StRps &r = s.rps[i];
        // The first set has no inter flag on the wire since no set precedes it, so rps[0] must
        // have inter false.
        if (i)
            b.append(r.inter, 1);
        if (r.inter) {
            b.append(1, 1);
            b.append_ue(0);
            for (int f : r.inter_flags) {
                // A used picture takes the single bit 1. Otherwise a second bit follows: 01 keeps
                // the picture for later ones and 00 drops it.
                b.append(f == 1, 1);
                if (f != 1)
                    b.append(f == 2, 1);
            }
        } else {
            b.append_ue(r.negative);
            b.append_ue(r.positive);
            for (int k = 0; k < r.negative + r.positive; k++) {
                // Distances are coded minus one, so k = 0, 1, 2 means steps of 1, 2 and 3
                // pictures.
                b.append_ue(k);
                b.append(1, 1);
            }
        }
    }
    // Zero still writes the flag and an empty list; only a negative value leaves the list out.
    b.append(s.long_term >= 0, 1);
    if (s.long_term >= 0) {
        b.append_ue(s.long_term);
        for (int i = 0; i < s.long_term; i++) {
            b.append(0xabc, 8);
            b.append(1, 1);
        }
    }
    b.append(3, 2);
    b.append(s.vui, 1);
    if (s.vui) {
        b.append(1, 1); // aspect ratio: extended
        // 255 says that explicit 16-bit width and height follow, here 1:1.
        b.append(255, 8);
        b.append(0x00010001, 32);
        b.append(1, 1); // overscan
        b.append(1, 1);
        b.append(1, 1); // video signal with colour description
        b.append(5, 4);
        b.append(1, 1);
        b.append(0x010101, 24);
        b.append(1, 1); // chroma location
        b.append_ue(1);
        b.append_ue(1);
        b.append(0, 3);
        b.append(1, 1); // default display window
        for (int i = 0; i < 4; i++)
            b.append_ue(2);
        // The HRD can only appear inside the timing info, so one switch controls both.
        b.append(s.hrd, 1); // timing info
        if (s.hrd) {
            b.append(1001, 32);
            b.append(60000, 32);
            b.append(1, 1);
            b.append_ue(7);
            b.append(1, 1); // HRD present
            b.append(1, 1); // nal params
            b.append(0, 1); // vcl params
            b.append(0, 1); // no sub-picture params
            b.append(0x33, 8);
            // 15 bits hold three length fields of 5 bits each.
            b.append(0x1234, 15);
            for (int i = 0; i <= s.max_sub; i++) {
                b.append(1, 1);   // fixed_pic_rate_general_flag
                b.append_ue(9);   // elemental_duration_in_tc_minus1
                b.append_ue(1);   // cpb_cnt_minus1 (low delay inferred 0)
                // cpb_cnt_minus1 of 1 means two entries, each with a rate, a size and a flag. With
                // VCL parameters off they are written once per sub-layer.
                for (int k = 0; k < 2; k++) {
                    b.append_ue(1000);
                    b.append_ue(2000);
                    b.append(1, 1);
                }
            }
        }
        b.append(s.min_spatial >= 0, 1);
        if (s.min_spatial >= 0) {
            // Three flags come before the segmentation value and four more numbers after it. Being
            // this late in the SPS, the value is read right only if everything before it was
            // parsed right.
            b.append(0, 3);
            b.append_ue(s.min_spatial);
            for (int i = 0; i < 4; i++)
                b.append_ue(1);
        }
    }
    b.append(0, 1); // no extensions
    return nal(33, s.layer, b);
}

// Writes a PPS that refers to SPS 0 whatever its own id or layer. The two booleans are what the
// record's parallelism field depends on.
Bytes build_pps(int id, bool tiles, bool sync, int layer = 0)
{
    BitString b;
    b.append_ue(id);
    b.append_ue(0);
    b.append(0x55, 7);
    b.append_ue(0);
    b.append_ue(0);
    b.append_se(-2);
    b.append(1, 2);
    b.append(1, 1); // cu_qp_delta_enabled_flag
    // This depth is on the wire only because the flag before it is one.
    b.append_ue(1);
    b.append_se(1);
    b.append_se(-1);
    b.append(0, 4);
    b.append(tiles, 1);
    b.append(sync, 1);
    if (tiles) {
        // Both counts are coded minus one, giving two columns and two rows with even spacing.
        b.append_ue(1);
        b.append_ue(1);
        b.append(1, 1);
    }
    b.append(0, 8);
    return nal(34, layer, b);
}

// The first bytes shifted right by one give types 19, 39 and 40: an IDR slice, a prefix SEI and a
// suffix SEI.
const Bytes kSlice = {0x26, 0x01, 0xaf, 0x05, 0x80};
const Bytes kSei = {0x4e, 0x01, 0x05, 0x02, 0x11, 0x22, 0x80};
const Bytes kSuffixSei = {0x50, 0x01, 0x84, 0x01, 0x33, 0x80};

// Offsets into an hvcC payload.
enum {
    // The constraint flags fill six bytes, and the segmentation and frame rate fields two bytes
    // each. The fixed header thus ends at byte 22, and the arrays begin at 23.
    kProfileByte = 1,
    kCompat = 2,
    kConstraints = 6,
    kLevel = 12,
    kMinSpatial = 13,
    kParallelism = 15,
    kChroma = 16,
    kDepthLuma = 17,
    kDepthChroma = 18,
    kAvgRate = 19,
    kLayering = 21,
    kNumArrays = 22,
    kFirstArray = 23,
};

uint32_t rb32(const Bytes &b, size_t at) { return mp4_walk::rb32(&b[at]); }

// One parsed array with its units copied out, so it does not depend on the record's lifetime.
struct ArrayView {
    int completeness;
    int type;
    NalUnits units;
};

// The arrays of an hvcC (from offset 23) or lhvC (from offset 6).
std::vector<ArrayView> arrays_of(const Bytes &rec, size_t at)
{
    std::vector<ArrayView> out;
    // In both layouts the array count is the byte just before the first array, at 22 for hvcC and
    // 5 for lhvC.
    const int n = rec[at - 1];
    for (int i = 0; i < n; i++) {
        ArrayView a;
        a.completeness = rec[at] >> 7;
        a.type = rec[at] & 0x3f;
        // An array has a 3-byte head, and each unit a 2-byte length. The walk trusts these
        // numbers, so it is meant for well-formed records.
        const int count = rec[at + 1] << 8 | rec[at + 2];
        at += 3;
        for (int k = 0; k < count; k++) {
            const size_t len = rec[at] << 8 | rec[at + 1];
            a.units.emplace_back(rec.begin() + at + 2, rec.begin() + at + 2 + len);
            at += 2 + len;
        }
        out.push_back(a);
    }
    // The walk must end exactly at the record's end, so leftover bytes fail as well.
    EXPECT_EQ(at, rec.size());
    return out;
}

// The hvcC that the Matroska fixture stores in its CodecPrivate element.
TEST(HvccFixture, MatchesStoredRecordOfMain)
{
    const Bytes stream = read_test_file("hevc-main-320x240.hevc");
    const Bytes stored = mkv_hvcc(read_test_file("hevc-main-320x240.mkv"));
    ASSERT_GT(stored.size(), 100u);

    // That muxer marks the SEI array complete too; ours leaves SEI arrays
    // unmarked. Everything else is the same byte for byte.
    Bytes expected = stored;
    const auto arrays = arrays_of(stored, kFirstArray);
    // The loop below reads entries 0 to 2, and the fourth array must be there for the SEI.
    ASSERT_EQ(arrays.size(), 4u);
    size_t sei_at = kFirstArray;
    for (int i = 0; i < 3; i++) {
        // Steps over the 3-byte head and each length with its unit, which leaves sei_at on the
        // head of the fourth array.
        sei_at += 3;
        for (const auto &u : arrays[i].units)
            sei_at += 2 + u.size();
    }
    // 0xa7 is type 39 with the completeness bit 0x80 set; 0x27 is the same type without it.
    ASSERT_EQ(expected[sei_at], 0xa7);
    expected[sei_at] = 0x27;

    const WriteResult from_headers = write_hvcc(fixture_headers(stream), 1);
    ASSERT_EQ(from_headers.ret, 0);
    EXPECT_EQ(from_headers.out, expected);

    // Slices in the input are left out; the whole stream gives the same.
    const WriteResult from_stream = write_hvcc(stream, 1);
    ASSERT_EQ(from_stream.ret, 0);
    EXPECT_EQ(from_stream.out, expected);

    // The stored record is rewritten, not copied.
    const WriteResult rewritten = write_hvcc(stored, 1);
    ASSERT_EQ(rewritten.ret, 0);
    EXPECT_EQ(rewritten.out, expected);
}

TEST(HvccFixture, FieldsFromParameterSets)
{
    struct Case {
        const char *file;
        int profile;
        uint32_t compat;
        int depth;
    };
    // Main sets compatibility flags 1 and 2 and Main 10 only flag 2, counted from the top bit. The
    // depth is stored minus 8, so 10 bits gives 2.
    const Case cases[] = {
        {"hevc-main-320x240.hevc", 1, 0x60000000, 0},
        {"hevc-main10-320x240.hevc", 2, 0x20000000, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const WriteResult r = write_hvcc(fixture_headers(read_test_file(c.file)), 1);
        ASSERT_EQ(r.ret, 0);
        const Bytes &h = r.out;
        EXPECT_EQ(h[0], 1);
        EXPECT_EQ(h[kProfileByte], c.profile); // space 0, Main tier
        EXPECT_EQ(rb32(h, kCompat), c.compat);
        EXPECT_EQ(h[kLevel], 60);
        // x265 writes no bitstream restriction: no segmentation, and the
        // WPP of its PPS is then not declared.
        EXPECT_EQ(h[kMinSpatial], 0xf0);
        // The 12-bit segmentation value is zero over both bytes; the 0xf0 before it is four
        // reserved one bits.
        EXPECT_EQ(h[kMinSpatial + 1], 0x00);
        // Reserved bits are ones here too: 0xfc is parallelism 0, 0xfd is chroma format 1, and
        // 0xf8 plus 2 gives 0xfa for the 10-bit file.
        EXPECT_EQ(h[kParallelism], 0xfc);
        EXPECT_EQ(h[kChroma], 0xfd);
        EXPECT_EQ(h[kDepthLuma], 0xf8 | c.depth);
        EXPECT_EQ(h[kDepthChroma], 0xf8 | c.depth);
        EXPECT_EQ(h[kAvgRate], 0);
        // One layer adds 8, nesting adds 4 and a length size of 4, stored as 3, adds 3, which
        // makes 15.
        EXPECT_EQ(h[kLayering], 0x0f); // one temporal layer, nested, 4-byte lengths
        const auto arrays = arrays_of(h, kFirstArray);
        ASSERT_EQ(arrays.size(), 4u);
        const int types[] = {32, 33, 34, 39};
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(arrays[i].type, types[i]);
            // The comparison is true for the three parameter-set arrays and false for the SEI
            // array at index 3.
            EXPECT_EQ(arrays[i].completeness, i < 3);
            EXPECT_EQ(arrays[i].units.size(), 1u);
        }
    }
}

// Slices alone give a bare 23-byte header. Nothing was merged in, so the compatibility and
// constraint bits keep their all-ones start, and the level and layer count are zero.
TEST(Hvcc, SliceOnlyExtradata)
{
    const Bytes in = join_annexb({kSlice, kSlice});
    const WriteResult r = write_hvcc(in, 0);
    ASSERT_EQ(r.ret, 0);
    const Bytes expected = {1,    0,    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                            0xff, 0xff, 0,    0xf0, 0,    0xfc, 0xfc, 0xf8, 0xf8, 0,
                            0,    0x03, 0};
    EXPECT_EQ(r.out, expected);

    // Asking for completeness makes the missing parameter sets an error, and no bytes are written.
    const WriteResult complete = write_hvcc(in, 1);
    EXPECT_EQ(complete.ret, NXERROR_INVALIDDATA);
    EXPECT_TRUE(complete.out.empty());
}

TEST(Hvcc, InvalidInputWritesNothing)
{
    const Bytes good = write_hvcc(join_annexb({build_vps({}), build_sps({}), build_pps(0, 0, 0)}),
                                  1).out;
    ASSERT_GT(good.size(), 30u);
    Bytes unit_past_end = good;
    // The last unit's length field now promises one byte more than the record holds.
    unit_past_end.pop_back();
    // Two of the three bytes of the first array head remain.
    Bytes arrays_cut = Bytes(good.begin(), good.begin() + kFirstArray + 2);
    Bytes long_unit = build_pps(0, 0, 0);
    // 65536 is one more than a 16-bit length field can hold.
    long_unit.resize(65536, 0x55);
    struct Case {
        const char *name;
        Bytes data;
    };
    const Case cases[] = {
        {"five bytes", {0, 0, 1, 0x40, 0x01}},
        {"neither record nor Annex B", {2, 0, 0, 1, 0x40, 0x01, 0x0c}},
        {"record shorter than 23 bytes", Bytes(good.begin(), good.begin() + 22)},
        {"record unit past its end", unit_past_end},
        {"record cut inside an array header", arrays_cut},
        {"unit longer than 65535 bytes", join_annexb({build_vps({}), build_sps({}), long_unit})},
    };
    for (const auto &c : cases) {
        // Without the completeness flag the failure must come from the input itself, not from
        // missing sets.
        const WriteResult r = write_hvcc(c.data, 0);
        EXPECT_EQ(r.ret, NXERROR_INVALIDDATA) << c.name;
        EXPECT_TRUE(r.out.empty()) << c.name;
    }
}

// With a record as input the header fields are kept as given and not worked out again from the
// sets: level 90 stays although the SPS says 60. Frame rate fields, array marks and unknown arrays
// are what changes.
TEST(Hvcc, RecordInputIsNormalised)
{
    const Bytes vps = build_vps({}), sps = build_sps({}), pps = build_pps(0, 0, 1);
    Bytes rec = {1, 0x41, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 90,
                 0xf1, 0x23, 0xfe, 0xfd, 0xf9, 0xfa, 0x12, 0x34, 0xdb, 4};
    // Arrays: VPS marked complete, an unknown type, SPS, PPS.
    auto add = [&](uint8_t head, const Bytes &u) {
        // Each array holds one unit: head byte, count 1, 16-bit length, then the bytes.
        rec.insert(rec.end(), {head, 0, 1, (uint8_t)(u.size() >> 8), (uint8_t)u.size()});
        rec.insert(rec.end(), u.begin(), u.end());
    };
    add(0xa0, vps);
    // 0x30 is type 48, which the output leaves out, so the count drops from 4 to 3.
    add(0x30, {0x60, 0x01, 0x99});
    add(0x21, sps);
    add(0x22, pps);

    const WriteResult r = write_hvcc(rec, 0);
    ASSERT_EQ(r.ret, 0);
    Bytes expected(rec.begin(), rec.begin() + kFirstArray);
    expected[kAvgRate] = 0;
    expected[kAvgRate + 1] = 0;
    // 0xdb is binary 11 011 0 11. Clearing the top two bits gives 0x1b and leaves three layers, no
    // nesting and 4-byte lengths.
    expected[kLayering] = 0x1b; // constantFrameRate cleared
    expected[kNumArrays] = 3;
    // The VPS came in as 0xa0 and leaves as 0x20: the mark follows the flag of this call, not the
    // input.
    for (const auto &[type, u] : {std::pair{0x20, vps}, {0x21, sps}, {0x22, pps}}) {
        expected.insert(expected.end(), {(uint8_t)type, 0, 1, (uint8_t)(u.size() >> 8),
                                         (uint8_t)u.size()});
        expected.insert(expected.end(), u.begin(), u.end());
    }
    EXPECT_EQ(r.out, expected);

    const WriteResult complete = write_hvcc(rec, 1);
    ASSERT_EQ(complete.ret, 0);
    for (const auto &a : arrays_of(complete.out, kFirstArray))
        EXPECT_EQ(a.completeness, 1);
}

// Builds a record from Annex B units and returns the payload.
Bytes hvcc_of(const NalUnits &units, int flags = 0)
{
    const WriteResult r = write_record(join_annexb(units), flags);
    // This does not stop the test; the bytes are returned even if the write failed.
    EXPECT_EQ(r.ret, 0);
    return r.out;
}

// Tier, level and profile can only rise, except that a higher tier takes over its own level even
// if that is lower. Compatibility and constraint bits are ANDed.
TEST(HvccParameterSets, ProfileTierLevelMerge)
{
    // Start at tier 0, level 120; parse PTLs in order and compare.
    struct Step {
        Ptl ptl;
        int tier, level, profile;
        uint32_t compat;
        uint64_t constraints;
    };
    auto ptl = [](int tier, int level, int profile, uint32_t compat, uint64_t constraints) {
        Ptl p;
        p.tier = tier, p.level = level, p.profile = profile, p.compat = compat;
        p.constraints = constraints;
        return p;
    };
    // Step 1 raises the tier, so level 120 falls to 90. Step 2 has a lower tier, which is ignored,
    // while level 150 and profile 2 win. Step 3 has the same tier and a lower level, so it only
    // clears constraint bits.
    const Step steps[] = {
        {ptl(1, 90, 1, 0x60000000, 0xb00000000001ULL), 1, 90, 1, 0x60000000, 0xb00000000001ULL},
        {ptl(0, 150, 2, 0x20000000, 0x900000000000ULL), 1, 150, 2, 0x20000000,
         0x900000000000ULL},
        {ptl(1, 93, 1, 0x70000000, 0x8fffffffffffULL), 1, 150, 2, 0x20000000,
         0x800000000000ULL},
    };
    KRHEVCConfigRecord hvcc = {};
    hvcc.general_level_idc = 120;
    // All ones leave the first AND with exactly the bits of the first profile block.
    hvcc.general_profile_compatibility_flags = 0xffffffff;
    hvcc.general_constraint_indicator_flags = 0xffffffffffffULL;
    for (size_t i = 0; i < std::size(steps); i++) {
        // Both runs start from the same state and must agree, which shows that sub-layer data has
        // no influence on the result.
        for (int max_sub : {0, 3}) {
            KRHEVCConfigRecord copy = hvcc;
            BitString b;
            append_ptl(b, steps[i].ptl, true, max_sub);
            b.append(0x2d, 8); // marker behind the PTL
            const PaddedBuffer bytes(b.bytes());
            KRBitReader br;
            kr_br_init8(&br, bytes.data(), bytes.size());
            kr_hvcc_merge_ptl(&br, &copy, 1, (unsigned)max_sub);
            // Reading the marker back proves that the merge used up exactly the profile block,
            // neither more nor less.
            EXPECT_EQ(kr_br_read(&br, 8), 0x2du) << "step " << i << " max_sub " << max_sub;
            EXPECT_EQ(copy.general_tier_flag, steps[i].tier) << "step " << i;
            EXPECT_EQ(copy.general_level_idc, steps[i].level) << "step " << i;
            EXPECT_EQ(copy.general_profile_idc, steps[i].profile) << "step " << i;
            EXPECT_EQ(copy.general_profile_compatibility_flags, steps[i].compat) << "step " << i;
            EXPECT_EQ(copy.general_constraint_indicator_flags, steps[i].constraints)
                << "step " << i;
            // Only one of the two runs is carried on; otherwise the second would start from an
            // already merged record.
            if (max_sub == 3)
                hvcc = copy;
        }
    }
}

// Each field keeps the largest value seen. The VPS gives 3 temporal layers against 1 in the SPS,
// chroma is the larger of 2 and 3, and the depths are 4 for luma and 1 for chroma.
TEST(HvccParameterSets, TemporalLayersChromaAndDepths)
{
    VpsSpec vps;
    vps.max_sub = 2;
    SpsSpec first;
    first.chroma = 2;
    first.bd_luma = 2;
    SpsSpec second;
    second.id = 1;
    second.chroma = 3;
    second.bd_luma = 4;
    second.bd_chroma = 1;
    // The lists lie behind the depth fields and have to be stepped over for the SPS to be
    // accepted.
    second.scaling_lists = true;
    const Bytes h = hvcc_of({build_vps(vps), build_sps(first), build_sps(second)});
    EXPECT_EQ(h[kLayering] >> 3 & 7, 3);
    EXPECT_EQ(h[kLayering] >> 2 & 1, 1);
    EXPECT_EQ(h[kChroma], 0xff);
    EXPECT_EQ(h[kDepthLuma], 0xfc);
    EXPECT_EQ(h[kDepthChroma], 0xf9);
}

TEST(HvccParameterSets, MinSpatialSegmentationAndParallelism)
{
    struct Case {
        const char *name;
        std::vector<int> min_spatial; // per SPS, -1 without restriction
        bool tiles, sync;
        int written_idc, written_type;
    };
    // The smallest segmentation value of the SPS units wins. Zero forces parallelism 0; otherwise
    // 3 is wavefront, 2 is tiles, 1 is neither, and both together give 0.
    const Case cases[] = {
        {"no restriction", {-1}, false, true, 0, 0},
        {"restriction with WPP", {200}, false, true, 200, 3},
        {"restriction with tiles", {200}, true, false, 200, 2},
        {"restriction with tiles and WPP", {200}, true, true, 200, 0},
        {"restriction, neither", {300}, false, false, 300, 1},
        {"smallest of two, zero", {0, 200}, false, true, 0, 0},
        {"smallest of two", {700, 200}, false, true, 200, 3},
    };
    for (const auto &c : cases) {
        NalUnits units = {build_vps({})};
        for (size_t i = 0; i < c.min_spatial.size(); i++) {
            SpsSpec s;
            s.id = (int)i;
            // Each SPS is filled with optional parts ahead of the segmentation value, so a field
            // skipped wrongly would show up as a wrong number.
            s.vui = true;
            s.hrd = true;
            s.min_spatial = c.min_spatial[i];
            // The first set has 2 + 1 = 3 pictures, so the next needs 4 flags. Three of those are
            // not zero, so the set after it needs 4 again.
            s.rps = {{false, 2, 1, {}},
                     {true, 0, 0, {1, 0, 2, 1}},
                     {true, 0, 0, {2, 1, 1, 0}},
                     {false, 1, 0, {}}};
            s.long_term = 2;
            units.push_back(build_sps(s));
        }
        units.push_back(build_pps(0, c.tiles, c.sync));
        const Bytes h = hvcc_of(units);
        // The upper four bits are reserved ones: 200 is 0xc8, so the two bytes read 0xf0c8.
        EXPECT_EQ((h[kMinSpatial] << 8 | h[kMinSpatial + 1]), 0xf000 | c.written_idc) << c.name;
        EXPECT_EQ(h[kParallelism], 0xfc | c.written_type) << c.name;
    }
}

// The first PPS alone would give 2 for tiles and the second gives 3 for wavefront; the last one
// read wins. A segmentation value above zero is needed, or the field would be forced to 0.
TEST(HvccParameterSets, EveryPpsOverwritesParallelism)
{
    SpsSpec s;
    s.vui = true;
    s.min_spatial = 10;
    const Bytes h = hvcc_of({build_vps({}), build_sps(s), build_pps(0, 1, 0), build_pps(1, 0, 1)});
    EXPECT_EQ(h[kParallelism], 0xff);
    EXPECT_EQ(arrays_of(h, kFirstArray)[2].units.size(), 2u);
}

TEST(HvccParameterSets, InvalidSps)
{
    // Starts from a valid SPS and applies one change, so that change is the only reason for a
    // refusal.
    auto sps = [](auto change) {
        SpsSpec s;
        change(s);
        return build_sps(s);
    };
    // Each count is one past its limit: 64 sets, 16 negative pictures, 31 long-term entries. The
    // last SPS names VPS 3, and only VPS 0 is given.
    const struct {
        const char *name;
        Bytes unit;
    } cases[] = {
        {"65 short-term sets", sps([](SpsSpec &s) { s.rps.assign(65, StRps{false, 1, 0, {}}); })},
        {"17 negative pictures", sps([](SpsSpec &s) { s.rps = {{false, 17, 0, {}}}; })},
        {"32 long-term pictures", sps([](SpsSpec &s) { s.long_term = 32; })},
        {"multi-layer SPS without its VPS",
         sps([](SpsSpec &s) { s.layer = 1, s.ext_or_max_sub = 7, s.vps_id = 3; })},
    };
    for (const auto &c : cases) {
        // The lhvC kind is used because it takes in units of upper layers. A faulty base-layer SPS
        // is refused in this mode too.
        const WriteResult r =
            write_record(join_annexb({build_vps({}), c.unit, build_pps(0, 0, 0)}),
                         KR_HVCC_FLAG_LHVC);
        EXPECT_EQ(r.ret, NXERROR_INVALIDDATA) << c.name;
        EXPECT_TRUE(r.out.empty()) << c.name;
    }
    // The limits themselves are accepted.
    const Bytes ok = join_annexb(
        {build_vps({}), sps([](SpsSpec &s) {
             s.rps.assign(64, StRps{false, 16, 16, {}});
             s.long_term = 31;
         }),
         build_pps(0, 0, 0)});
    EXPECT_EQ(write_record(ok, 1).ret, 0);
}

TEST(HvccParameterSets, TruncatedSetsReadZeros)
{
    // A cut VPS or PPS reads zeros and is kept; a cut SPS reads an all-zero
    // Exp-Golomb code as 2^32 - 1 short-term sets and is refused.
    Bytes vps = build_vps({});
    // Keeps the two header bytes and six bytes of payload.
    vps.resize(8);
    // A PPS with nothing behind its header: tiles and wavefront both read as zero.
    const Bytes pps = {0x44, 0x01};
    const Bytes sps = build_sps({});
    const Bytes h = hvcc_of({vps, sps, pps});
    const auto arrays = arrays_of(h, kFirstArray);
    ASSERT_EQ(arrays.size(), 3u);
    // The cut unit is stored as it came, without being completed.
    EXPECT_EQ(arrays[0].units[0], vps);
    EXPECT_EQ(arrays[2].units[0], pps);
    EXPECT_EQ(h[kParallelism], 0xfc);

    const Bytes cut_sps(sps.begin(), sps.begin() + 6);
    EXPECT_EQ(write_hvcc(join_annexb({vps, cut_sps, pps}), 0).ret, NXERROR_INVALIDDATA);
}

// Three layers: the base, layer 5 with the given auxiliary type, and layer 42 with dimension 0.
// Dimension 1 is alpha and 2 is depth.
VpsSpec alpha_vps(int dimension_id)
{
    VpsSpec v;
    v.max_layers_minus1 = 2;
    v.extension = true;
    v.aux_layer_id = 5;
    v.aux_dimension_id = dimension_id;
    return v;
}

// An hvcC normally holds base-layer units only. The SPS and PPS of layer 5 are let in when the VPS
// calls that layer alpha; the SPS of layer 6 is dropped in both cases.
TEST(HvccLayers, AlphaLayerKeptInHvcc)
{
    SpsSpec alpha_sps;
    alpha_sps.layer = 5;
    alpha_sps.ext_or_max_sub = 7;
    alpha_sps.id = 1;
    SpsSpec other_sps = alpha_sps;
    other_sps.layer = 6;
    const Bytes base_sps = build_sps({}), sps5 = build_sps(alpha_sps),
                sps6 = build_sps(other_sps);
    const Bytes pps5 = build_pps(1, 0, 0, 5);
    struct Case {
        const char *name;
        int dimension_id;
        size_t sps_units, pps_units;
    };
    // With alpha, the base and layer 5 units make two each. With depth, only the base units
    // remain.
    const Case cases[] = {
        {"alpha layer declared", 1, 2, 2},
        {"depth is not alpha", 2, 1, 1},
    };
    for (const auto &c : cases) {
        const Bytes h = hvcc_of({build_vps(alpha_vps(c.dimension_id)), base_sps, sps5, sps6,
                                 build_pps(0, 0, 0), pps5});
        const auto arrays = arrays_of(h, kFirstArray);
        ASSERT_EQ(arrays.size(), 3u) << c.name;
        EXPECT_EQ(arrays[1].units.size(), c.sps_units) << c.name;
        EXPECT_EQ(arrays[2].units.size(), c.pps_units) << c.name;
        // Units keep their input order inside an array, so the base SPS comes first.
        EXPECT_EQ(arrays[1].units[0], base_sps) << c.name;
        if (c.sps_units == 2) {
            EXPECT_EQ(arrays[1].units[1], sps5) << c.name;
            EXPECT_EQ(arrays[2].units[1], pps5) << c.name;
        }
    }
}

// The lhvC has a 6-byte header without profile, chroma or depth fields. It takes the SPS and PPS
// of layer 1 and leaves out the VPS, the SEI and the other base-layer units.
TEST(HvccLayers, LhvcHoldsOnlyUpperLayers)
{
    SpsSpec upper;
    upper.layer = 1;
    upper.ext_or_max_sub = 7;
    upper.id = 1;
    upper.vui = true;
    upper.min_spatial = 40;
    VpsSpec vps;
    vps.max_sub = 1;
    vps.max_layers_minus1 = 1;
    const Bytes sps1 = build_sps(upper), pps1 = build_pps(1, 0, 1, 1);
    const NalUnits units = {build_vps(vps), build_sps({}), sps1, build_pps(0, 0, 0), pps1, kSei};
    const WriteResult r =
        write_record(join_annexb(units), KR_HVCC_FLAG_LHVC | KR_HVCC_FLAG_PS_ARRAY_COMPLETENESS);
    ASSERT_EQ(r.ret, 0);
    // Segmentation 40 with a wavefront PPS gives parallelism 3, hence 0xff. The VPS has two
    // temporal layers, so the next byte is 0xc0 + 16 + 4 + 3 = 0xd7, and two arrays follow.
    Bytes expected = {1, 0xf0, 40, 0xff, 0xc0 | 2 << 3 | 1 << 2 | 3, 2};
    for (const auto &[type, u] : {std::pair{0xa1, sps1}, {0xa2, pps1}}) {
        expected.insert(expected.end(), {(uint8_t)type, 0, 1, (uint8_t)(u.size() >> 8),
                                         (uint8_t)u.size()});
        expected.insert(expected.end(), u.begin(), u.end());
    }
    EXPECT_EQ(r.out, expected);

    // Without upper-layer units the lhvC is empty, and incomplete.
    const NalUnits base = {build_vps({}), build_sps({}), build_pps(0, 0, 0)};
    const WriteResult empty = write_record(join_annexb(base), KR_HVCC_FLAG_LHVC);
    ASSERT_EQ(empty.ret, 0);
    // Just the header is left, and its last byte is the array count.
    EXPECT_EQ(empty.out.size(), 6u);
    EXPECT_EQ(empty.out.back(), 0);
    EXPECT_EQ(write_record(join_annexb(base), KR_HVCC_FLAG_LHVC |
                                                  KR_HVCC_FLAG_PS_ARRAY_COMPLETENESS)
                  .ret,
              NXERROR_INVALIDDATA);
}

TEST(Hvcc, CompletenessCounts)
{
    struct Case {
        int vps, sps, pps;
        int ret;
    };
    // Completeness needs at least one of each kind and at most 16 VPS, 16 SPS and 64 PPS. Both
    // ends of each range are tried.
    const Case cases[] = {
        {1, 1, 1, 0},  {16, 16, 64, 0}, {0, 1, 1, NXERROR_INVALIDDATA},
        {1, 0, 1, NXERROR_INVALIDDATA}, {1, 1, 0, NXERROR_INVALIDDATA},
        {17, 1, 1, NXERROR_INVALIDDATA}, {1, 17, 1, NXERROR_INVALIDDATA},
        {1, 1, 65, NXERROR_INVALIDDATA},
    };
    for (const auto &c : cases) {
        NalUnits units;
        // Inserts the same unit several times; repeats are counted one by one and not merged.
        units.insert(units.end(), c.vps, build_vps({}));
        units.insert(units.end(), c.sps, build_sps({}));
        units.insert(units.end(), c.pps, build_pps(0, 0, 0));
        const WriteResult r = write_hvcc(join_annexb(units), 1);
        EXPECT_EQ(r.ret, c.ret) << c.vps << " " << c.sps << " " << c.pps;
        // Without the flag the same units are accepted, whatever their number.
        EXPECT_EQ(write_hvcc(join_annexb(units), 0).ret, 0);
    }
}

TEST(Hvcc, SeiArraysAndTraceDump)
{
    // The capture has to exist before the record is written, since the field dump is logged during
    // the write.
    LogCapture log;
    const WriteResult r =
        write_record(join_annexb({kSuffixSei, build_vps({}), kSei, build_sps({}),
                                  build_pps(0, 0, 0)}),
                     KR_HVCC_FLAG_PS_ARRAY_COMPLETENESS);
    ASSERT_EQ(r.ret, 0);
    const auto arrays = arrays_of(r.out, kFirstArray);
    ASSERT_EQ(arrays.size(), 5u);
    // Arrays come out in the fixed order VPS, SPS, PPS, prefix SEI, suffix SEI, although the
    // suffix SEI came first in the input.
    EXPECT_EQ(arrays[3].type, 39);
    EXPECT_EQ(arrays[3].completeness, 0);
    EXPECT_EQ(arrays[3].units[0], kSei);
    EXPECT_EQ(arrays[4].type, 40);
    EXPECT_EQ(arrays[4].units[0], kSuffixSei);

    const std::string text = log.text();
    // A sample of the dump, not the whole of it. Array 4 is the suffix SEI, whose unit is 6 bytes
    // long.
    for (const char *line : {
             "hvcC\n",
             "general_profile_compatibility_flags: 0x60000000\n",
             "general_constraint_indicator_flags:  0x900000000000\n",
             "general_level_idc:                 60\n",
             "min_spatial_segmentation_idc:      0\n",
             "numOfArrays:                       5\n",
             "array_completeness[2]:             1\n",
             "NAL_unit_type[4]:                  40\n",
             "numNalus[3]:                       1\n",
             "nalUnitLength[4][0]:                 6\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST(HevcAnnexB2Mp4, FiltersParameterSets)
{
    const Bytes vps = build_vps({}), sps = build_sps({}), pps = build_pps(0, 0, 0);
    const Bytes au = join_annexb({vps, sps, pps, kSei, kSlice});
    struct Case {
        const char *name;
        Bytes input;
        int filter;
        NalUnits kept;
        int ps_count;
    };
    // The count is of parameter sets removed, so it is 0 without filtering even though the input
    // has three. The last case leaves no output at all.
    const Case cases[] = {
        {"no filtering", au, 0, {vps, sps, pps, kSei, kSlice}, 0},
        {"filtering", au, 1, {kSei, kSlice}, 3},
        {"only parameter sets", join_annexb({vps, sps, pps}), 1, {}, 3},
    };
    for (const auto &c : cases) {
        Bytes expected;
        for (const auto &u : c.kept) {
            // Each unit gets a 4-byte length. These units are short, so the upper two bytes are
            // zero.
            expected.insert(expected.end(), {0, 0, (uint8_t)(u.size() >> 8), (uint8_t)u.size()});
            expected.insert(expected.end(), u.begin(), u.end());
        }
        NXIOContext *pb = nullptr;
        ASSERT_EQ(nxio_open_dyn_buf(&pb), 0);
        // Starts at a value that no case expects, so a count that was never written is noticed.
        int count = -1;
        EXPECT_EQ(kr_hevc_annexb2mp4(pb, c.input.data(), (int)c.input.size(), c.filter, &count),
                  (int)expected.size())
            << c.name;
        EXPECT_EQ(count, c.ps_count) << c.name;
        uint8_t *out = nullptr;
        const int n = nxio_close_dyn_buf(pb, &out);
        EXPECT_EQ(Bytes(out, out + n), expected) << c.name;
        nx_free(out);

        // size goes in as the input length and comes back as the output length, so it is set anew
        // for each case.
        int size = (int)c.input.size();
        // The second form returns an allocated buffer that the caller frees. Here the count
        // pointer is left null.
        ASSERT_EQ(kr_hevc_annexb2mp4_buf(c.input.data(), &out, &size, c.filter, nullptr), 0);
        EXPECT_EQ(Bytes(out, out + size), expected) << c.name;
        nx_free(out);
    }
}

} // namespace

namespace {

// The decoder's parameter-set readers on the arrays of a stored hvcC.
struct DecoderSets {
    // Collects the decoded sets; later sets may refer to earlier ones, so the arrays must be read
    // in the record's order.
    KRHEVCParamSetStore ps{};
    ~DecoderSets() { kr_hevc_ps_uninit(&ps); }
    void read(const std::vector<ArrayView> &arrays)
    {
        for (const ArrayView &a : arrays)
            for (const Bytes &u : a.units) {
                // The splitter expects a length before each unit, so a 2-byte one is put in front,
                // matching the 2 passed to it.
                Bytes lp = {(uint8_t)(u.size() >> 8), (uint8_t)u.size()};
                lp.insert(lp.end(), u.begin(), u.end());
                PaddedBuffer buf(lp);
                KRH2645Packet pkt{};
                ASSERT_EQ(kr_h2645_packet_split(&pkt, buf.data(), buf.size(), nullptr, 2,
                                                NX_CODEC_ID_HEVC, KR_H2645_FLAG_IS_NALFF),
                          0);
                ASSERT_EQ(pkt.nal_count, 1);
                KRBitReader gb;
                kr_br_init(&gb, pkt.nals[0].data, pkt.nals[0].size_bits);
                // Steps over the two-byte NAL header, as the set readers start at the payload.
                kr_br_skip(&gb, 16);
                // Stays 0 for types without a reader here, such as the SEI array.
                int ret = 0;
                if (a.type == 32)
                    ret = kr_hevc_decode_vps(&gb, nullptr, &ps);
                else if (a.type == 33)
                    ret = kr_hevc_decode_sps(&gb, nullptr, &ps, 0, 0);
                else if (a.type == 34)
                    ret = kr_hevc_decode_pps(&gb, nullptr, &ps);
                EXPECT_EQ(ret, 0) << a.type;
                // The bit reader points into this packet, so it is released only after the set has
                // been read.
                kr_h2645_packet_uninit(&pkt);
            }
    }
};

// Checks the Matroska record against a second source: its header fields must equal what the
// decoder reads from the sets stored in that record.
TEST(HevcHvcc, RecordFieldsAgreeWithTheDecoderSets)
{
    for (const char *name : {"hevc-main-320x240.mkv", "hevc-main10-320x240.mkv"}) {
        const Bytes rec = mkv_hvcc(read_test_file(name));
        ASSERT_GT(rec.size(), (size_t)kFirstArray) << name;
        DecoderSets d;
        d.read(arrays_of(rec, kFirstArray));
        const KRHEVCSPS *sps = d.ps.sps_list[0];
        const KRHEVCPPS *pps = d.ps.pps_list[0];
        // A failed ASSERT inside read does not end this test, so missing sets are caught here
        // before they are used.
        ASSERT_TRUE(sps && pps && d.ps.vps_list[0]) << name;
        const KRHEVCProfileEntry &g = sps->ptl.general;
        EXPECT_EQ(rec[kProfileByte] >> 6, g.profile_space) << name;
        EXPECT_EQ((rec[kProfileByte] >> 5) & 1, g.tier_flag) << name;
        EXPECT_EQ(rec[kProfileByte] & 31, g.profile_idc) << name;
        // Flag 0 is the highest bit: 0x60000000 means that flags 1 and 2 are set.
        for (int j = 0; j < 32; j++)
            EXPECT_EQ((rb32(rec, kCompat) >> (31 - j)) & 1, g.profile_compatibility_flag[j]);
        EXPECT_EQ(rec[kConstraints] >> 7, g.progressive_source_flag) << name;
        EXPECT_EQ((rec[kConstraints] >> 4) & 1, g.frame_only_constraint_flag) << name;
        EXPECT_EQ(rec[kLevel], g.level_idc) << name;
        // The low four bits of the first byte are the upper part of a 12-bit number.
        EXPECT_EQ((rec[kMinSpatial] & 0x0f) << 8 | rec[kMinSpatial + 1],
                  sps->vui.min_spatial_segmentation_idc)
            << name;
        // Wavefront rows without tiles, but no segmentation bound: the
        // record then names no parallelism.
        EXPECT_TRUE(pps->entropy_coding_sync_enabled_flag && !pps->tiles_enabled_flag);
        EXPECT_EQ(sps->vui.min_spatial_segmentation_idc, 0);
        EXPECT_EQ(rec[kParallelism] & 3, 0) << name;
        EXPECT_EQ(rec[kChroma] & 3, sps->chroma_format_idc) << name;
        // The record stores the depth minus 8 in three bits, so 2 stands for 10 bits.
        EXPECT_EQ((rec[kDepthLuma] & 7) + 8, sps->bit_depth_luma) << name;
        EXPECT_EQ((rec[kDepthChroma] & 7) + 8, sps->bit_depth_chroma) << name;
        // The record holds the number of layers itself, not the number minus one.
        EXPECT_EQ((rec[kLayering] >> 3) & 7, sps->sps_max_sub_layers) << name;
        EXPECT_EQ((rec[kLayering] >> 2) & 1, sps->sps_temporal_id_nesting_flag) << name;
    }
}

} // namespace
