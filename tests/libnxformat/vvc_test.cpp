/*
 * Checks that parameter sets in Annex B form are turned into the VVC decoder configuration record,
 * and that samples are rewritten with length prefixes. The helpers build the input from the inside
 * out: put_ptl() writes profile, tier and level into the bits of vps() or sps(), nal() adds the
 * header and the escaping, and annexb() joins units with start codes. write_vvcc() and record_of()
 * run the writer, and array() lays out the arrays expected in its output. The builders have to
 * follow the bitstream syntax bit for bit, since one bit too many moves every later field. The
 * expected bytes are therefore mostly literal, not computed.
 */
#include "libnxformat/vvc.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "record_builder.h"
#include "tests/support/log_capture.h"

namespace {

// NAL unit types as they stand in the unit header and in the low bits of an array's first byte.
enum { kOpi = 12, kVps = 14, kSps = 15, kPps = 16, kAud = 20, kPrefixSei = 23, kSuffixSei = 24 };

// Inserts emulation-prevention bytes, as an encoder does.
Bytes escape(const Bytes &rbsp)
{
    Bytes out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // After two zeros a byte of 3 or less would look like a start code or an escape, so a 3
        // goes in between: 00 00 01 becomes 00 00 03 01. The inserted byte also ends the run of
        // zeros.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b ? 0 : zeros + 1;
    }
    return out;
}

// A NAL unit: two header bytes (layer 0, temporal id 0), then the escaped
// payload.
Bytes nal(int type, const Bytes &rbsp)
{
    // The second byte holds the type in its upper five bits and the temporal id plus one below: an
    // SPS gives 15 << 3 | 1 = 0x79.
    return concat({{0x00, (uint8_t)(type << 3 | 1)}, escape(rbsp)});
}

Bytes annexb(std::initializer_list<Bytes> units)
{
    Bytes out;
    for (const Bytes &u : units)
        out = concat({out, {0, 0, 0, 1}, u});
    return out;
}

struct PtlSpec {
    int profile = 1;
    int tier = 0;
    int level = 83;
    int frame_only = 1;
    int multilayer = 0;
    Bytes gci;             // nine bytes (the last holds 7 bits) when present
    int reserved_bits = 0; // after the constraint bytes
    Bytes sub_flags;       // by sublayer, max_sublayers_minus1 entries
    // Indexed like sub_flags and needs a value wherever a flag is set, as put_ptl() does not check
    // its length. Flags missing from sub_flags count as 0.
    Bytes sub_levels;
    std::vector<uint32_t> sub_profiles;
};

// Without present, the profile, tier, constraint info and sub-profiles are left out, while the
// level, the two flags and the sublayer levels are still written. A VPS uses that form for a later
// entry which inherits its profile.
void put_ptl(BitBuilder &b, const PtlSpec &p, bool present, int max_sublayers_minus1)
{
    if (present)
        b.put(p.profile, 7).put(p.tier, 1);
    b.put(p.level, 8).put(p.frame_only, 1).put(p.multilayer, 1);
    if (present) {
        b.flag(!p.gci.empty());
        if (!p.gci.empty()) {
            for (int i = 0; i < 8; i++)
                b.put(p.gci[i], 8);
            // Eight whole bytes and these 7 bits make 71 constraint bits. A count of reserved bits
            // and the bits themselves follow, and a reader has to skip those before it aligns.
            b.put(p.gci[8], 7).put(p.reserved_bits, 8).put(0, p.reserved_bits);
        }
        b.align();
    }
    // All flags come first, from the highest sublayer down, then after alignment the levels of the
    // flagged ones in the same order. Flags {1, 0} give the bits 0, 1 and then only the level of
    // sublayer 0.
    for (int i = max_sublayers_minus1 - 1; i >= 0; i--)
        b.put(i < (int)p.sub_flags.size() ? p.sub_flags[i] : 0, 1);
    b.align();
    for (int i = max_sublayers_minus1 - 1; i >= 0; i--)
        if (i < (int)p.sub_flags.size() && p.sub_flags[i])
            b.put(p.sub_levels[i], 8);
    if (present) {
        b.put(p.sub_profiles.size(), 8);
        for (uint32_t v : p.sub_profiles)
            b.put(v, 32);
    }
}

// A single-layer VPS.
Bytes vps(const PtlSpec &p, int max_sublayers_minus1 = 0)
{
    BitBuilder b;
    // With the 3 bits on the next line this makes 22 bits, so the alignment adds two before the
    // profile data starts on a byte.
    b.put(1, 4).put(0, 6).put(max_sublayers_minus1, 3).put(0, 6);
    b.put(max_sublayers_minus1, 3).align(); // vps_ptl_max_tid
    put_ptl(b, p, true, max_sublayers_minus1);
    b.put(0x2b, 7).trailing_bits(); // fields the record does not take
    return nal(kVps, b.bytes);
}

struct SpsSpec {
    int max_sublayers_minus1 = 0;
    int chroma = 1;
    // 2 stands for coding tree blocks of 1 << 7 = 128 samples.
    int log2_ctu_minus5 = 2;
    bool has_ptl = true;
    PtlSpec ptl;
    bool resampling = true;
    uint32_t width = 1920;
    uint32_t height = 1080;
    bool conformance_window = false;
    bool subpics = false;
    uint32_t num_subpics_minus1 = 0;
    bool independent = true;
    bool same_size = false;
    bool explicit_ids = false;
    // Ids of 7 + 1 = 8 bits.
    uint32_t id_len_minus1 = 7;
    // 10-bit video.
    uint32_t bit_depth_minus8 = 2;
};

// The number of bits needed to tell v values apart: 0 for 1, 4 for 9 and also 4 for 16.
int ceil_log2(uint64_t v)
{
    int n = 0;
    while ((1ull << n) < v)
        n++;
    return n;
}

Bytes sps(const SpsSpec &s)
{
    BitBuilder b;
    // SPS id 0, referring to VPS id 1, the id that vps() writes.
    b.put(0, 4).put(1, 4).put(s.max_sublayers_minus1, 3).put(s.chroma, 2);
    b.put(s.log2_ctu_minus5, 2).flag(s.has_ptl);
    if (s.has_ptl)
        put_ptl(b, s.ptl, true, s.max_sublayers_minus1);
    // Resampling brings one more flag with it, so both settings have to be parsed differently.
    b.flag(false).flag(s.resampling);
    if (s.resampling)
        b.flag(true);
    b.ue(s.width).ue(s.height).flag(s.conformance_window);
    if (s.conformance_window)
        b.ue(8).ue(0).ue(4).ue(1000);
    b.flag(s.subpics);
    if (s.subpics) {
        b.ue(s.num_subpics_minus1);
        if (s.num_subpics_minus1 > 0) {
            b.flag(s.independent).flag(s.same_size);
            // Subpicture positions and sizes count in these blocks. 1920x1080 with 128 is 15 by 9
            // blocks, so each value takes 4 bits.
            const uint32_t ctb = 1u << (s.log2_ctu_minus5 + 5);
            const int wbits = ceil_log2((s.width + ctb - 1) / ctb);
            const int hbits = ceil_log2((s.height + ctb - 1) / ctb);
            for (uint32_t i = 0; i <= s.num_subpics_minus1; i++) {
                // With equal sizes only the first subpicture is described. The first one has no
                // position and the last one no size, since both are implied, and a dimension that
                // fits in one block has no fields at all.
                if (!s.same_size || i == 0) {
                    if (i > 0 && s.width > ctb)
                        b.put((1u << wbits) - 1, wbits);
                    if (i > 0 && s.height > ctb)
                        b.put(0, hbits);
                    if (i < s.num_subpics_minus1 && s.width > ctb)
                        b.put(1, wbits);
                    if (i < s.num_subpics_minus1 && s.height > ctb)
                        b.put((1u << hbits) - 1, hbits);
                }
                // Two flags for each subpicture, written as 1 and 0, which exist only when the
                // subpictures are not independent.
                if (!s.independent)
                    b.put(2, 2);
            }
        }
        b.ue(s.id_len_minus1).flag(s.explicit_ids);
        if (s.explicit_ids) {
            b.flag(true);
            // The id is cut to its announced width, so put() gets no bits beyond it.
            for (uint32_t i = 0; i <= s.num_subpics_minus1; i++)
                b.put(0x55 & ((1u << (s.id_len_minus1 + 1)) - 1), s.id_len_minus1 + 1);
        }
    }
    // The bit depth lies behind all the optional parts, so any mistake in skipping them shows up
    // as a wrong depth in the record.
    b.ue(s.bit_depth_minus8);
    b.put(0x1234, 16).trailing_bits();
    return nal(kSps, b.bytes);
}

const Bytes kPpsUnit = nal(kPps, {0x81, 0x40});

WriteResult write_vvcc(const Bytes &in, int completeness = 1)
{
    return write_to_bytes([&](NXIOContext *pb) {
        return kr_isom_write_vvcc(pb, in.data(), (int)in.size(), completeness);
    });
}

Bytes be16(size_t v) { return {(uint8_t)(v >> 8), (uint8_t)v}; }

// The first byte carries the completeness flag in bit 7 and the unit type below. A 16-bit count
// follows, then each unit with a 16-bit length. The operating point array holds a single unit and
// has no count, hence with_count.
Bytes array(uint8_t head, std::initializer_list<Bytes> units, bool with_count = true)
{
    Bytes out{head};
    if (with_count)
        out = concat({out, be16(units.size())});
    for (const Bytes &u : units)
        out = concat({out, be16(u.size()), u});
    return out;
}

// The record of kr_isom_write_vvcc, or the failure.
Bytes record_of(const Bytes &in)
{
    WriteResult w = write_vvcc(in);
    // A failure is noted but the output is still returned, possibly empty, so callers check the
    // size before they index into it.
    EXPECT_EQ(w.ret, 0);
    return w.out;
}

} // namespace

TEST(VvcConfig, BuildsRecordFromParameterSets)
{
    const Bytes v = vps(PtlSpec{});
    const Bytes s = sps(SpsSpec{});
    // The access unit delimiter and the slice must not appear in the record.
    const Bytes in = annexb({nal(kAud, {0x50}), v, s, kPpsUnit, nal(1, {0x84, 0x12})});
    // 0xff is five reserved ones, length size minus one = 3 and the profile flag. 0x0015 packs
    // nine bits of layer set 0, one sublayer, constant frame rate 1 and chroma format 1. 0x5f is
    // depth 2 over five ones. After one constraint byte count come profile 1 << 1 | tier 0, the
    // level, the frame-only flag in 0x80 and no sub-profiles. The size is 0x0780 by 0x0438, the
    // frame rate 0, and three arrays follow.
    const Bytes head = {0xff, 0x00, 0x15, 0x5f, 0x01, 0x02, 83, 0x80, 0x00,
                        0x07, 0x80, 0x04, 0x38, 0x00, 0x00, 0x03};
    EXPECT_EQ(record_of(in), concat({head, array(0x80 | kVps, {v}), array(0x80 | kSps, {s}),
                                     array(0x80 | kPps, {kPpsUnit})}));

    // Without completeness the parameter-set arrays say so.
    WriteResult w = write_vvcc(in, 0);
    ASSERT_EQ(w.ret, 0);
    EXPECT_EQ(w.out, concat({head, array(kVps, {v}), array(kSps, {s}), array(kPps, {kPpsUnit})}));
}

TEST(VvcConfig, SeiAndOperatingPointArraysFollowInTheirOrder)
{
    const Bytes s = sps(SpsSpec{});
    const Bytes prefix = nal(kPrefixSei, {0x05, 0x01, 0xaa, 0x80});
    const Bytes suffix = nal(kSuffixSei, {0x06, 0x80});
    const Bytes opi = nal(kOpi, {0x40});
    // The units arrive in nearly the reverse of the order in which the record must list them.
    const Bytes out = record_of(annexb({suffix, prefix, kPpsUnit, s, opi}));
    ASSERT_GT(out.size(), 16u);
    EXPECT_EQ(out[15], 5); // num_of_arrays
    // The completeness bit is expected on the parameter sets only. The SEI and operating point
    // arrays stay without it although completeness was asked for.
    EXPECT_EQ(Bytes(out.begin() + 16, out.end()),
              concat({array(kOpi, {opi}, false), array(0x80 | kSps, {s}),
                      array(0x80 | kPps, {kPpsUnit}), array(kPrefixSei, {prefix}),
                      array(kSuffixSei, {suffix})}));
}

TEST(VvcConfig, WithoutProfileTierLevelOnlyArraysAreWritten)
{
    SpsSpec no_ptl;
    no_ptl.has_ptl = false;
    const Bytes s = sps(no_ptl);
    const Bytes out = record_of(annexb({s, kPpsUnit}));
    // The last bit of 0xfe says that no profile data follows, so the array count 2 comes right
    // after it.
    EXPECT_EQ(out, concat({{0xfe, 0x02}, array(0x80 | kSps, {s}), array(0x80 | kPps, {kPpsUnit})}));
}

TEST(VvcConfig, MergesLevelsByTier)
{
    struct Case {
        int tier1, level1, tier2, level2;
        uint8_t profile_tier, level;
    };
    // Within one tier the higher level wins, whichever SPS comes first. A second SPS that raises
    // the tier brings its own level even if that is lower, so 83 gives way to 51. One with a lower
    // tier keeps the tier at 1 but can still raise the level from 51 to 83.
    const Case cases[] = {
        {0, 51, 0, 83, 0x02, 83},
        {0, 83, 0, 51, 0x02, 83},
        {0, 83, 1, 51, 0x03, 51},
        {1, 51, 0, 83, 0x03, 83},
    };
    for (const Case &c : cases) {
        SpsSpec a, b;
        a.ptl.tier = c.tier1;
        a.ptl.level = c.level1;
        b.ptl.tier = c.tier2;
        b.ptl.level = c.level2;
        const Bytes out = record_of(annexb({sps(a), sps(b), kPpsUnit}));
        ASSERT_GT(out.size(), 6u);
        EXPECT_EQ(out[5], c.profile_tier) << c.level1 << "/" << c.level2;
        EXPECT_EQ(out[6], c.level) << c.level1 << "/" << c.level2;
    }
}

TEST(VvcConfig, WritesSublayerLevelsFromTheHighestDown)
{
    struct Case {
        Bytes flags, levels; // by sublayer 0, 1
        Bytes written;       // flags byte and the levels after it
    };
    // Sublayer 1 has bit 7 of the flags byte and sublayer 0 has bit 6. Levels 40 and 60 come out
    // as 0xc0, 60, 40, and a sublayer without a flag adds no byte.
    const Case cases[] = {
        {{1, 1}, {40, 60}, {0xc0, 60, 40}},
        {{1, 0}, {40, 0}, {0x40, 40}},
        {{0, 1}, {0, 60}, {0x80, 60}},
        {{0, 0}, {0, 0}, {0x00}},
    };
    for (const Case &c : cases) {
        SpsSpec s;
        // Three sublayers; the highest is covered by the general level, so only 0 and 1 have
        // flags.
        s.max_sublayers_minus1 = 2;
        s.ptl.sub_flags = c.flags;
        s.ptl.sub_levels = c.levels;
        const Bytes out = record_of(annexb({sps(s), kPpsUnit}));
        ASSERT_GT(out.size(), 8 + c.written.size());
        EXPECT_EQ(out[2] >> 4 & 7, 3); // num_sublayers
        EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 8 + c.written.size()), c.written);
        EXPECT_EQ(out[8 + c.written.size()], 0); // ptl_num_sub_profiles
    }
}

TEST(VvcConfig, WritesConstraintInfoAndSubProfiles)
{
    SpsSpec s;
    s.ptl.frame_only = 0;
    s.ptl.multilayer = 1;
    // Three flag bits stand before these in the unit and shift them, so 0x08 ends up as 0x01
    // behind two zero bytes.
    s.ptl.gci = {0x00, 0x00, 0x00, 0x08, 0xff, 0x80, 0x00, 0x00, 0x7f};
    s.ptl.reserved_bits = 5;
    s.ptl.sub_profiles = {0xdeadbeef, 0x00000001};
    s.width = 3840;
    s.height = 2160;
    const Bytes unit = sps(s);
    // The constraint bytes come out as 00 00 01 in the unit, so it carries an
    // emulation-prevention byte that must not shift the fields after them.
    const Bytes escaped = {0x00, 0x00, 0x03, 0x01};
    ASSERT_NE(std::search(unit.begin(), unit.end(), escaped.begin(), escaped.end()), unit.end());
    const Bytes out = record_of(annexb({unit, kPpsUnit}));
    // 0x09 announces nine constraint bytes. Further on, 0x02 counts the sub-profiles, each stored
    // with its highest byte first, and 0x0f00 by 0x0870 is 3840x2160.
    const Bytes want = {0xff, 0x00, 0x15, 0x5f, 0x09, 0x02, 83,
                        // flags 0 and 1, eight bytes shifted by two bits, six bits of the ninth
                        0x40, 0x00, 0x00, 0x02, 0x3f, 0xe0, 0x00, 0x00, 0x3f,
                        0x02, 0xde, 0xad, 0xbe, 0xef, 0x00, 0x00, 0x00, 0x01,
                        0x0f, 0x00, 0x08, 0x70, 0x00, 0x00, 0x02};
    ASSERT_GE(out.size(), want.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + want.size()), want);
}

TEST(VvcConfig, SkipsSubpictureLayoutToReachBitDepth)
{
    struct Case {
        const char *name;
        uint32_t num_subpics_minus1;
        bool independent, same_size, explicit_ids;
        uint32_t width, height;
    };
    // Each row changes which layout fields exist. A width of 100 is below the 128 of a block, so
    // the three subpictures there have vertical fields only.
    const Case cases[] = {
        {"one subpicture", 0, true, false, true, 1920, 1080},
        {"four, own sizes, dependent, ids", 3, false, false, true, 1920, 1080},
        {"four, same size, independent", 3, true, true, false, 1920, 1080},
        {"three, one CTB wide", 2, false, false, true, 100, 1080},
        {"sixteen bit ids", 5, true, false, true, 4096, 2304},
    };
    for (const Case &c : cases) {
        SpsSpec s;
        s.subpics = true;
        s.num_subpics_minus1 = c.num_subpics_minus1;
        s.independent = c.independent;
        s.same_size = c.same_size;
        s.explicit_ids = c.explicit_ids;
        s.width = c.width;
        s.height = c.height;
        s.id_len_minus1 = c.num_subpics_minus1 == 5 ? 15 : 7;
        // Differs from the default of 2, and is the value the top three bits of byte 3 must show
        // after everything before it is skipped.
        s.bit_depth_minus8 = 4;
        s.conformance_window = true;
        const Bytes out = record_of(annexb({sps(s), kPpsUnit}));
        ASSERT_GT(out.size(), 3u);
        EXPECT_EQ(out[3] >> 5, 4) << c.name;
    }
}

TEST(VvcConfig, CraftedCountsEndWithTheData)
{
    // A subpicture count near 2^32 whose layout and ids run past the data.
    for (bool independent : {true, false}) {
        // Put together by hand, because sps() would write an entry for every announced subpicture.
        BitBuilder b;
        b.put(0, 4).put(1, 4).put(0, 3).put(1, 2).put(2, 2).flag(false);
        b.flag(false).flag(false).ue(1920).ue(1080).flag(false).flag(true);
        b.ue(0xfffffffe).flag(independent).flag(false).put(0, 24).trailing_bits();
        WriteResult w = write_vvcc(annexb({nal(kSps, b.bytes), kPpsUnit}));
        // The loop has to end with the data and not after four billion rounds. The incomplete SPS
        // is still accepted into the record.
        EXPECT_EQ(w.ret, 0);
    }
    BitBuilder ids;
    ids.put(0, 4).put(1, 4).put(0, 3).put(1, 2).put(2, 2).flag(false);
    ids.flag(false).flag(false).ue(1920).ue(1080).flag(false).flag(true);
    // Ids of 1001 bits are announced while only 8 bits of id data follow.
    ids.ue(0xfffffffe).flag(true).flag(true).ue(1000).flag(true).flag(true).put(5, 8);
    ids.trailing_bits();
    EXPECT_EQ(write_vvcc(annexb({nal(kSps, ids.bytes), kPpsUnit})).ret, 0);
}

TEST(VvcConfig, ReadsMultiLayerVps)
{
    BitBuilder b;
    b.put(1, 4).put(2, 6).put(1, 3); // three layers, two sublayers
    b.flag(false).flag(false);       // default max tid flag, all independent
    b.put(0, 6);                     // layer 0
    b.put(1, 6).flag(false).flag(true).flag(true).put(5, 3); // layer 1 refers to 0
    b.put(2, 6).flag(true);                                  // layer 2 independent
    b.put(2, 2).put(1, 8).put(0x2a, 6); // ols mode 2, two output layer sets
    b.put(1, 8);                        // two PTLs
    b.put(1, 3);                        // PTL 0: max tid 1, profile implied
    b.flag(false).put(0, 3);            // PTL 1: no profile, max tid 0
    b.align();
    PtlSpec first;
    first.level = 51;
    first.sub_flags = {1};
    first.sub_levels = {35};
    first.sub_profiles = {0x11223344};
    put_ptl(b, first, true, 1);
    PtlSpec second;
    second.level = 86;
    // Set in this PTL only, and the merged record does not show it: its flag byte is 0x80, with
    // just the frame-only bit.
    second.multilayer = 1;
    put_ptl(b, second, false, 0);
    b.trailing_bits();
    const Bytes v = nal(kVps, b.bytes);

    SpsSpec no_ptl;
    // The SPS then adds the picture size but no profile data, so what the record says of profile
    // and level comes from the VPS alone.
    no_ptl.has_ptl = false;
    const Bytes out = record_of(annexb({v, sps(no_ptl), kPpsUnit}));
    // The second PTL's level wins; its missing sublayer level and sub-profile
    // value replace the first one's, the sub-profile count stays.
    const Bytes want = {0xff, 0x00, 0x25, 0x5f, 0x01, 0x02, 86,   0x80, 0x00,
                        0x01, 0x00, 0x00, 0x00, 0x00, 0x07, 0x80, 0x04, 0x38};
    ASSERT_GE(out.size(), want.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + want.size()), want);
}

TEST(VvcConfig, RefusesBadExtradataWritingNothing)
{
    const Bytes s = sps(SpsSpec{});
    // One more than the 16 SPS that the record accepts; the same limit holds for the VPS, and 64
    // for the PPS.
    Bytes seventeen_sps;
    for (int i = 0; i < 17; i++)
        seventeen_sps = concat({seventeen_sps, annexb({s})});
    Bytes seventeen_vps;
    for (int i = 0; i < 17; i++)
        seventeen_vps = concat({seventeen_vps, annexb({vps(PtlSpec{})})});
    Bytes sixty_five_pps;
    for (int i = 0; i < 65; i++)
        sixty_five_pps = concat({sixty_five_pps, annexb({kPpsUnit})});
    SpsSpec seven;
    // Seven is the highest number of sublayers accepted, and 7 in this field means eight.
    seven.max_sublayers_minus1 = 7;
    struct Case {
        const char *name;
        Bytes in;
    };
    // The last row makes a unit of 65534 + 2 header bytes = 65536, one more than a 16-bit length
    // can express. Its payload is all sevens, so escaping adds nothing to the size.
    const Case cases[] = {
        {"five bytes", {0, 0, 1, 0x00, 0x79}},
        {"no start code", concat({{0, 1, 0}, s, kPpsUnit})},
        {"no PPS", annexb({s})},
        {"no SPS", annexb({kPpsUnit, vps(PtlSpec{})})},
        {"17 SPS", concat({seventeen_sps, annexb({kPpsUnit})})},
        {"17 VPS", concat({seventeen_vps, annexb({s, kPpsUnit})})},
        {"65 PPS", concat({annexb({s}), sixty_five_pps})},
        {"eight sublayers", annexb({sps(seven), kPpsUnit})},
        {"eight VPS sublayers", annexb({vps(PtlSpec{}, 7), s, kPpsUnit})},
        {"unit too long for the record", annexb({s, kPpsUnit, nal(kPrefixSei, Bytes(65534, 7))})},
    };
    for (const Case &c : cases) {
        WriteResult w = write_vvcc(c.in);
        EXPECT_EQ(w.ret, NXERROR_INVALIDDATA) << c.name;
        // The limits must be checked before writing starts, or a refused input would leave half a
        // record behind.
        EXPECT_TRUE(w.out.empty()) << c.name;
    }
    // 64 PPS and a unit of 65535 bytes still fit.
    Bytes sixty_four_pps;
    for (int i = 0; i < 64; i++)
        sixty_four_pps = concat({sixty_four_pps, annexb({kPpsUnit})});
    EXPECT_EQ(write_vvcc(concat({annexb({s}), sixty_four_pps})).ret, 0);
    EXPECT_EQ(write_vvcc(annexb({s, kPpsUnit, nal(kPrefixSei, Bytes(65533, 7))})).ret, 0);
}

TEST(VvcConfig, CopiesFinishedRecord)
{
    // Begins with 0xff where Annex B data would have a start code. Picture size and array count
    // are zero, and the bytes are passed through regardless.
    const Bytes record = {0xff, 0x00, 0x15, 0x5f, 0x01, 0x02, 83, 0x80, 0, 0, 0, 0, 0, 0, 0, 0};
    WriteResult w = write_vvcc(record);
    EXPECT_EQ(w.ret, 0);
    EXPECT_EQ(w.out, record);
}

TEST(VvcConfig, TracesTheRecordBeforeTheCountCheck)
{
    SpsSpec s;
    s.max_sublayers_minus1 = 1;
    s.ptl.sub_flags = {1};
    s.ptl.sub_levels = {19};
    s.ptl.sub_profiles = {0xabc};
    const Bytes unit = sps(s);
    LogCapture log;
    // Refused for want of a PPS, but only after the record has been traced.
    EXPECT_EQ(write_vvcc(annexb({unit})).ret, NXERROR_INVALIDDATA);
    // The SPS array has index 2 although it is the only one: the index is its fixed place among
    // the kinds of arrays, and empty ones are not listed. The sub-profile is printed in
    // hexadecimal.
    const std::string want =
        "lengthSizeMinusOne:                  3\n"
        "ptl_present_flag:                    1\n"
        "ols_idx:                             0\n"
        "num_sublayers:                       2\n"
        "constant_frame_rate:                 1\n"
        "chroma_format_idc:                   1\n"
        "bit_depth_minus8:                    2\n"
        "num_bytes_constraint_info:           1\n"
        "general_profile_idc:                 1\n"
        "general_tier_flag:                   0\n"
        "general_level_idc:                   83\n"
        "ptl_frame_only_constraint_flag:      1\n"
        "ptl_multilayer_enabled_flag:         0\n"
        "general_constraint_info[0]:          0\n"
        "ptl_sublayer_level_present_flag[0]:  1\n"
        "sublayer_level_idc[0]: 19\n"
        "num_sub_profiles:                    1\n"
        "general_sub_profile_idc[0]:         abc\n"
        "max_picture_width:                   1920\n"
        "max_picture_height:                  1080\n"
        "avg_frame_rate:                      0\n"
        "num_of_arrays:                       1\n"
        "array_completeness[2]:               1\n"
        "NAL_unit_type[2]:                    15\n"
        "num_nalus[2]:                        1\n"
        "nal_unit_length[2][0]:               " +
        std::to_string(unit.size()) + "\n";
    EXPECT_EQ(log.text(), want);
}

TEST(VvcAnnexB, ConvertsSamplesKeepingOrDroppingParameterSets)
{
    const Bytes v = vps(PtlSpec{});
    const Bytes s = sps(SpsSpec{});
    // Holds bytes that had to be escaped, which must come through the conversion unchanged.
    const Bytes slice = nal(1, {0x84, 0x00, 0x00, 0x03, 0x01});
    const Bytes in = annexb({v, s, kPpsUnit, slice});
    auto prefixed = [](const Bytes &u) {
        // A 32-bit length; the upper half is zero, as the units here are far below 65536 bytes.
        return concat({{0, 0}, be16(u.size()), u});
    };

    int count = -1;
    WriteResult w = write_to_bytes([&](NXIOContext *pb) {
        return kr_vvc_annexb2mp4(pb, in.data(), (int)in.size(), 0, &count);
    });
    const Bytes all = concat({prefixed(v), prefixed(s), prefixed(kPpsUnit), prefixed(slice)});
    // The result is the number of bytes written, not 0.
    EXPECT_EQ(w.ret, (int)all.size());
    EXPECT_EQ(w.out, all);
    // Set to 0 from the initial -1, so the count is stored even when nothing is dropped.
    EXPECT_EQ(count, 0);

    w = write_to_bytes([&](NXIOContext *pb) {
        return kr_vvc_annexb2mp4(pb, in.data(), (int)in.size(), 1, &count);
    });
    EXPECT_EQ(w.ret, (int)prefixed(slice).size());
    EXPECT_EQ(w.out, prefixed(slice));
    // VPS, SPS and PPS were left out.
    EXPECT_EQ(count, 3);

    uint8_t *out = nullptr;
    // Holds the input size before the call and the output size after it, so it has to be set again
    // for the second call below.
    int size = (int)in.size();
    // The count may be null when it is not wanted.
    ASSERT_EQ(kr_vvc_annexb2mp4_buf(in.data(), &out, &size, 1, nullptr), 0);
    EXPECT_EQ(Bytes(out, out + size), prefixed(slice));
    // 64 zero bytes follow the output and are not part of the returned size.
    EXPECT_EQ(Bytes(out + size, out + size + 64), Bytes(64, 0));
    nx_free(out);

    size = (int)in.size();
    ASSERT_EQ(kr_vvc_annexb2mp4_buf(in.data(), &out, &size, 0, &count), 0);
    EXPECT_EQ(Bytes(out, out + size), all);
    EXPECT_EQ(count, 0);
    nx_free(out);
}
