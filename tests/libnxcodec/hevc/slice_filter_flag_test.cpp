// Loop filtering at slice edges under slice_loop_filter_across_slices_enabled_flag.
// The x265 720p stream of four slices (three CTB rows each) codes no flag
// in its slice headers: its PPS says 0 for all. The stream is rewritten
// here with the PPS flag 1 and a flag in every slice header, so that one
// slice can forbid filtering across its upper edge while the others allow
// it. An edge between two slices is filtered as the later slice says, for
// deblocking and for SAO alike: a sample of slice 1 next to slice 2 keeps
// its SAO input when slice 2 says 0, although slice 1 says 1. A 4:4:4
// stream of four slices is rewritten the same way for libde265's chroma.
#ifdef KORVID_HAVE_DE265
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "libnxcodec/h2645_parse.h"
#include "libnxcodec/hevc/hevcdec.h"
#include "tests/libnxcodec/hevc/de265_helpers.h"
#include "tests/libnxcodec/hevc/ps_syntax.h"
#include "tests/libnxcodec/hevc/stream_check.h"
#include "tests/libnxformat/nal_fixtures.h"
#include "tests/support/param_name.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Flags = std::array<int, 4>; // slice_loop_filter_across_slices_enabled_flag per slice

constexpr int kVps = 32, kSps = 33, kPps = 34; // NAL unit types
// The 720p stream: its size and the luma rows where slices 2 and 3 begin
// (CTB rows 3 and 6).
constexpr int kWidth = 1280, kHeight = 720;
constexpr int kEdge12 = 192, kEdge23 = 384;

hevc_syntax::PpsFields pps_fields(const KRHEVCPPS &p)
{
    hevc_syntax::PpsFields f;
    f.pps_id = p.pps_id;
    f.sps_id = p.sps_id;
    f.entropy_sync = p.entropy_coding_sync_enabled_flag;
    f.sign_data_hiding = p.sign_data_hiding_enabled_flag;
    f.cabac_init_present = p.cabac_init_present_flag;
    f.num_ref_idx_default[0] = p.num_ref_idx_l0_default_active;
    f.num_ref_idx_default[1] = p.num_ref_idx_l1_default_active;
    f.init_qp_minus26 = p.init_qp_minus26;
    f.constrained_intra = p.constrained_intra_pred_flag;
    f.transform_skip = p.transform_skip_enabled_flag;
    f.cu_qp_delta = p.cu_qp_delta_enabled_flag;
    f.diff_cu_qp_delta_depth = p.diff_cu_qp_delta_depth;
    f.cb_qp_offset = p.pps_cb_qp_offset;
    f.cr_qp_offset = p.pps_cr_qp_offset;
    f.weighted_pred = p.weighted_pred_flag;
    f.weighted_bipred = p.weighted_bipred_flag;
    f.transquant_bypass = p.transquant_bypass_enabled_flag;
    f.loop_filter_across_slices = p.pps_loop_filter_across_slices_enabled_flag;
    f.deblocking_disabled = p.pps_deblocking_filter_disabled_flag;
    f.lists_modification = p.lists_modification_present_flag;
    f.merge_level_minus2 = p.log2_parallel_merge_level - 2;
    return f;
}

BitString bits_of(const uint8_t *data, size_t bytes)
{
    BitString b;
    for (size_t i = 0; i < bytes; i++)
        b.append(data[i], 8);
    return b;
}

int ue_length(uint64_t v) { return 2 * (63 - __builtin_clzll(v + 1)) + 1; }

uint64_t read_ue(const BitString &b, size_t *pos)
{
    int zeros = 0;
    while (!b.bit(*pos + zeros) && zeros < 32)
        zeros++;
    const uint64_t v = b.value(*pos + zeros, zeros + 1) - 1;
    *pos += 2 * zeros + 1;
    return v;
}

// Where slice_loop_filter_across_slices_enabled_flag goes: just before
// num_entry_point_offsets, found back from the alignment bit with the
// entry points the header was read with (offset_len is tried until the
// bits read forward give them again). 0 when not found.
size_t flag_position(const BitString &hdr, size_t align, const KRHEVCSliceHeader &sh,
                     const KRHEVCPPS &pps)
{
    if (pps.slice_segment_header_extension_present_flag)
        return 0;
    if (!pps.tiles_enabled_flag && !pps.entropy_coding_sync_enabled_flag)
        return align;
    const int n = sh.num_entry_point_offsets;
    for (int len = 1; len <= 32; len++) {
        const size_t tail =
            ue_length((uint64_t)n) + (n ? ue_length((uint64_t)len - 1) + (size_t)n * len : 0);
        if (tail > align)
            break;
        size_t pos = align - tail;
        const size_t start = pos;
        bool same = read_ue(hdr, &pos) == (uint64_t)n;
        if (same && n)
            same = read_ue(hdr, &pos) == (uint64_t)len - 1;
        for (int i = 0; same && i < n; i++, pos += len)
            same = hdr.value(pos, len) + 1 == (uint64_t)sh.entry_point_offset[i];
        if (same && pos == align)
            return start;
        if (!n)
            break;
    }
    return 0;
}

// One slice unit with the flag in its header (when the header has room
// for it); empty when the header cannot be taken apart.
Bytes rewrite_slice(const KRH2645NAL &nal, const KRHEVCSliceHeader &sh, const KRHEVCPPS &pps,
                    int flag, bool flag_coded)
{
    if (sh.dependent_slice_segment_flag)
        return {};
    const BitString hdr = bits_of(nal.data, (size_t)sh.data_offset);
    size_t align = hdr.size() - 1;
    while (align && !hdr.bit(align))
        align--;
    const size_t pos = flag_position(hdr, align, sh, pps);
    if (!pos)
        return {};
    BitString head;
    for (size_t b = 0; b < pos; b++)
        head.append(hdr.bit(b), 1);
    if (flag_coded)
        head.append((uint64_t)flag, 1);
    for (size_t b = pos; b < align; b++)
        head.append(hdr.bit(b), 1);
    head.append("1");
    while (head.size() % 8)
        head.append("0");

    // The header ends in a non-zero byte, so the escaped header is a
    // prefix of the unit and nothing escapes across the seam.
    const Bytes old_head = escape_rbsp(Bytes(nal.data, nal.data + sh.data_offset));
    if (old_head.size() > (size_t)nal.raw_size ||
        !std::equal(old_head.begin(), old_head.end(), nal.raw_data))
        return {};
    Bytes out = escape_rbsp(head.bytes());
    out.insert(out.end(), nal.raw_data + old_head.size(), nal.raw_data + nal.raw_size);
    return out;
}

struct Rewritten {
    Bytes stream;
    std::vector<int> first_picture_slices; // slice_segment_address of each
};

// The stream with the PPS flag 1 (and deblocking disabled in the PPS when
// asked) and flags[i] in the header of the i-th slice of every picture.
// The slice data after the header is byte aligned and copied as it is;
// entry points count from the end of the header, so they stay.
Rewritten rewrite(const Bytes &stream, const Flags &flags, bool deblocking)
{
    Rewritten out;
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    KRHEVCContext s{};
    s.avctx = avctx;
    KRH2645Packet pkt{};
    NalUnits units;
    int slice = 0, pictures = 0;
    EXPECT_EQ(kr_h2645_packet_split(&pkt, stream.data(), (int)stream.size(), avctx, 0,
                                    NX_CODEC_ID_HEVC, 0),
              0);
    for (int i = 0; i < pkt.nal_count; i++) {
        SCOPED_TRACE(i);
        const KRH2645NAL *nal = &pkt.nals[i];
        KRBitReader gb = nal->gb;
        Bytes unit(nal->raw_data, nal->raw_data + nal->raw_size);
        if (nal->type == kVps) {
            EXPECT_EQ(kr_hevc_decode_vps(&gb, avctx, &s.ps), 0);
        } else if (nal->type == kSps) {
            EXPECT_EQ(kr_hevc_decode_sps(&gb, avctx, &s.ps, 0, 0), 0);
        } else if (nal->type == kPps) {
            EXPECT_EQ(kr_hevc_decode_pps(&gb, avctx, &s.ps), 0);
            hevc_syntax::PpsFields f = pps_fields(*s.ps.pps_list[0]);
            // The writer must give back the stream's own PPS first.
            const Bytes own = hevc_syntax::Unit::bytes_of(hevc_syntax::pps_bits(f), kPps);
            EXPECT_EQ(own, Bytes(nal->data, nal->data + own.size()));
            f.loop_filter_across_slices = true;
            f.deblocking_disabled = !deblocking;
            unit = escape_rbsp(hevc_syntax::Unit::bytes_of(hevc_syntax::pps_bits(f), kPps));
        } else if (nal->type < kVps) {
            s.nal_unit_type = nal->type;
            s.temporal_id = nal->temporal_id;
            KRHEVCSliceHeader &sh = s.sh;
            EXPECT_EQ(kr_hevc_slice_header(&sh, &s, &gb), 0);
            if (sh.first_slice_in_pic_flag) {
                s.pps = s.ps.pps_list[sh.pps_id];
                slice = 0;
                pictures++;
            }
            if (pictures == 1)
                out.first_picture_slices.push_back((int)sh.slice_segment_addr);
            const bool coded = sh.slice_sample_adaptive_offset_flag[0] ||
                               sh.slice_sample_adaptive_offset_flag[1] || deblocking;
            unit = rewrite_slice(*nal, sh, *s.pps, flags[(size_t)std::min(slice++, 3)], coded);
            EXPECT_FALSE(unit.empty());
            const bool sub_layer_non_ref = nal->type <= 14 && !(nal->type & 1);
            if (!nal->temporal_id && !sub_layer_non_ref)
                s.poc_tid0 = sh.poc;
        }
        units.push_back(std::move(unit));
    }
    kr_h2645_packet_uninit(&pkt);
    kr_hevc_slice_header_free(&s.sh);
    kr_hevc_ps_uninit(&s.ps);
    nx_codec_context_free(&avctx);
    out.stream = join_annexb(units);
    return out;
}

std::vector<de265::Planes> ours(const Bytes &stream)
{
    std::vector<de265::Planes> pics;
    de265::korvid_decode(de265::access_units(stream), 1, nullptr, &pics);
    return pics;
}

constexpr const char *k720p = "slices-wpp-720p";
// 320x240 4:4:4 in four slices of one CTB row: libde265 filters its chroma
// at slice edges as x265 does.
constexpr const char *k444 = "yuv444p-slices4";

Bytes stream_of(const std::string &name) { return read_test_file("hevc/" + name + ".hevc"); }

const Bytes &base_stream()
{
    static const Bytes data = stream_of(k720p);
    return data;
}

struct OwnFlagsCase {
    const char *stream;
    std::vector<int> slices; // slice_segment_address of each slice
};

void PrintTo(const OwnFlagsCase &c, std::ostream *os) { *os << c.stream; }

class HevcSliceFilterFlagOwn : public ::testing::TestWithParam<OwnFlagsCase> {};

// The rewrite with the flag 0 in every slice says what the PPS said for
// all: x265's reconstruction of the stream.
TEST_P(HevcSliceFilterFlagOwn, FlagsInEveryHeaderDecodeAsX265Did)
{
    const OwnFlagsCase &c = GetParam();
    const Bytes base = stream_of(c.stream);
    ASSERT_FALSE(base.empty());
    const Rewritten r = rewrite(base, {0, 0, 0, 0}, true);
    EXPECT_EQ(r.first_picture_slices, c.slices);
    const std::vector<de265::Planes> pics = ours(r.stream);
    std::ifstream md5s(test_data_path(std::string("hevc/") + c.stream + ".md5"));
    std::vector<std::string> recon;
    for (std::string line; std::getline(md5s, line);)
        if (!line.empty())
            recon.push_back(line);
    ASSERT_EQ(pics.size(), recon.size());
    for (size_t i = 0; i < pics.size(); i++)
        EXPECT_EQ(hevc_streams::md5_hex(pics[i]), recon[i]) << "picture " << i;
}

INSTANTIATE_TEST_SUITE_P(Streams, HevcSliceFilterFlagOwn,
                         ::testing::Values(OwnFlagsCase{k720p, {0, 60, 120, 180}},
                                           OwnFlagsCase{k444, {0, 5, 10, 15}}),
                         nxtest::NameFrom<&OwnFlagsCase::stream>{});

struct PeerCase {
    const char *name;
    const char *stream;
    Flags flags;
    bool deblocking;
    int threads;
    const char *thread_type;
    // In a 4:2:0 slice below the first with the flag 0, libde265 1.0.11
    // leaves the chroma samples on CTB edges inside the slice without their
    // SAO offset (as if it took the slice of their neighbours from chroma
    // coordinates read as luma ones). Chroma is compared only where no
    // such slice exists; the 4:4:4 stream and the border test below cover
    // it otherwise.
    bool chroma;
};

void PrintTo(const PeerCase &c, std::ostream *os) { *os << c.name; }

class HevcSliceFilterFlagPeer : public ::testing::TestWithParam<PeerCase> {};

TEST_P(HevcSliceFilterFlagPeer, SameAsLibde265)
{
    const PeerCase &c = GetParam();
    const Rewritten r = rewrite(stream_of(c.stream), c.flags, c.deblocking);
    const de265::Packets units = de265::access_units(r.stream);
    std::vector<de265::Planes> mine, ref;
    de265::korvid_decode(units, c.threads, c.thread_type, &mine);
    de265::reference_decode(units, 0, &ref);
    ASSERT_EQ(mine.size(), 4u);
    ASSERT_GE(ref.size(), 3u); // the last B picture stays in libde265
    for (size_t i = 0; i < ref.size(); i++) {
        ASSERT_EQ(mine[i].size(), ref[i].size());
        const size_t n = c.chroma ? ref[i].size() : (size_t)kWidth * kHeight;
        const auto end = mine[i].begin() + (ptrdiff_t)n;
        const auto diff = std::mismatch(mine[i].begin(), end, ref[i].begin());
        EXPECT_TRUE(diff.first == end)
            << "picture " << i << " differs from byte " << (diff.first - mine[i].begin());
    }
}

const PeerCase kPeerCases[] = {
    {"all 0", k720p, {0, 0, 0, 0}, true, 1, nullptr, false},
    {"all 1", k720p, {1, 1, 1, 1}, true, 1, nullptr, true},
    {"all 1 SAO only", k720p, {1, 1, 1, 1}, false, 1, nullptr, true},
    {"second 0", k720p, {1, 0, 1, 1}, true, 1, nullptr, false},
    {"second 0 frame threads", k720p, {1, 0, 1, 1}, true, 4, "frame", false},
    {"second 0 slice threads", k720p, {1, 0, 1, 1}, true, 4, "slice", false},
    {"second 0 SAO only", k720p, {1, 0, 1, 1}, false, 1, nullptr, false},
    {"444 second 0", k444, {1, 0, 1, 1}, true, 1, nullptr, true},
    {"444 second 0 slice threads", k444, {1, 0, 1, 1}, true, 4, "slice", true},
    {"444 second 0 SAO only", k444, {1, 0, 1, 1}, false, 1, nullptr, true},
};

INSTANTIATE_TEST_SUITE_P(Rewrites, HevcSliceFilterFlagPeer, ::testing::ValuesIn(kPeerCases),
                         nxtest::NameFrom<&PeerCase::name>{});

// Rows [y0, y1) of one plane of a 4:2:0 picture (plane rows).
bool same_rows(const de265::Planes &a, const de265::Planes &b, int plane, int y0, int y1)
{
    const size_t luma = (size_t)kWidth * kHeight;
    const size_t w = plane ? kWidth / 2 : kWidth;
    const size_t base = plane ? luma + (plane - 1) * luma / 4 : 0;
    const auto from = (ptrdiff_t)(base + y0 * w), to = (ptrdiff_t)(base + y1 * w);
    return std::equal(a.begin() + from, a.begin() + to, b.begin() + from);
}

// The intra picture, whose samples before filtering do not depend on the
// flags: with the flag 0 in slice 2 alone, everything above the edge of
// slices 2 and 3 is filtered as with 0 everywhere, and everything below
// the edge of slices 1 and 2 as with 1 everywhere. Without deblocking the
// rows next to the edges show SAO alone: the last row of slice 1 does
// not see slice 2 (whose 0 governs that edge though slice 1 says 1), and
// the last row of slice 2 sees slice 3 (whose 1 governs, though slice 2
// says 0). With the all-0 rewrite equal to x265's reconstruction and the
// all-1 rewrite to libde265, this pins the chroma that libde265 cannot.
class HevcSliceFilterFlagBorders : public ::testing::TestWithParam<bool> {};

TEST_P(HevcSliceFilterFlagBorders, EdgesFollowTheLaterSlice)
{
    const bool deblocking = GetParam();
    auto decode = [&](const Flags &flags) {
        return ours(rewrite(base_stream(), flags, deblocking).stream);
    };
    const std::vector<de265::Planes> mixed = decode({1, 0, 1, 1}), none = decode({0, 0, 0, 0}),
                                     all = decode({1, 1, 1, 1});
    ASSERT_FALSE(mixed.empty() || none.empty() || all.empty());
    const de265::Planes &m = mixed[0], &n = none[0], &a = all[0];
    // One deblocking grid step (8 luma rows) of margin around an edge.
    for (int plane = 0; plane < 3; plane++) {
        SCOPED_TRACE(plane);
        const int s = plane ? 1 : 0, h = kHeight >> s;
        EXPECT_TRUE(same_rows(m, n, plane, 0, (kEdge23 - 8) >> s));
        EXPECT_TRUE(same_rows(m, a, plane, (kEdge12 + 8) >> s, h));
        // Both edges are filtered in one case and not in the other.
        EXPECT_FALSE(same_rows(m, a, plane, (kEdge12 - 8) >> s, (kEdge12 + 8) >> s));
        EXPECT_FALSE(same_rows(m, n, plane, (kEdge23 - 8) >> s, (kEdge23 + 8) >> s));
    }
    if (!deblocking) {
        EXPECT_FALSE(same_rows(n, a, 0, kEdge12 - 1, kEdge12));
        EXPECT_TRUE(same_rows(m, n, 0, kEdge12 - 1, kEdge12));
        EXPECT_FALSE(same_rows(n, a, 0, kEdge23 - 1, kEdge23));
        EXPECT_TRUE(same_rows(m, a, 0, kEdge23 - 1, kEdge23));
    }
}

INSTANTIATE_TEST_SUITE_P(Filters, HevcSliceFilterFlagBorders, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "DeblockingAndSao" : "SaoOnly");
                         });

} // namespace
#endif
