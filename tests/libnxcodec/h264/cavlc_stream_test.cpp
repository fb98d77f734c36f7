// The CAVLC macroblock layer and the slice loop on small hand-written
// streams: skip-run bounds, macroblock-type bounds, the quantiser wrap, a
// slice one bit short, overlapping slices under slice threads, I_PCM in
// 4:0:0 and every inter coded-block-pattern code under each P partition
// type, decoded through the public decoder API.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "libnxcodec/h264/cavlc_tables.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "tests/libnxcodec/h264/syntax.h"
#include "tests/support/log_capture.h"

namespace {

struct Picture {
    int width = 0, height = 0;
    std::vector<uint16_t> luma, cb; // samples (16-bit above depth 8)
    int error_flags = 0;
};

struct DecodeResult {
    int send_error = 0; // first negative result of sending a packet
    std::vector<Picture> pictures;
};

Picture copy_picture(const NXFrame *f, bool wide)
{
    Picture p;
    p.width = f->width;
    p.height = f->height;
    p.error_flags = f->decode_error_flags;
    auto sample = [&](int plane, int x, int y) -> uint16_t {
        const uint8_t *row = f->data[plane] + (ptrdiff_t)y * f->linesize[plane];
        if (wide) {
            uint16_t v;
            std::memcpy(&v, row + 2 * x, 2);
            return v;
        }
        return row[x];
    };
    for (int y = 0; y < f->height; y++)
        for (int x = 0; x < f->width; x++)
            p.luma.push_back(sample(0, x, y));
    for (int y = 0; y < f->height / 2; y++)
        for (int x = 0; x < f->width / 2; x++)
            p.cb.push_back(sample(1, x, y));
    return p;
}

// Each packet is one access unit in Annex B form.
DecodeResult decode(const std::vector<std::vector<uint8_t>> &packets, int threads = 1,
                    const char *thread_type = nullptr, bool explode = false, bool wide = false)
{
    DecodeResult r;
    const NXCodec *codec = nx_codec_find_decoder_by_name("h264");
    EXPECT_NE(codec, nullptr);
    if (!codec)
        return r;
    NXCodecContext *ctx = nx_codec_context_alloc(codec);
    NXDictionary *opts = nullptr;
    nx_dict_set_int(&opts, "threads", threads, 0);
    if (thread_type)
        nx_dict_set(&opts, "thread_type", thread_type, 0);
    if (explode)
        nx_dict_set(&opts, "err_detect", "explode", 0);
    EXPECT_EQ(nxcodec_open2(ctx, codec, &opts), 0);
    nx_dict_free(&opts);
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();
    auto drain = [&] {
        while (nx_codec_receive_frame(ctx, frame) >= 0) {
            r.pictures.push_back(copy_picture(frame, wide));
            nx_frame_unref(frame);
        }
    };
    int64_t pts = 0;
    for (const auto &data : packets) {
        if (nx_packet_new_payload(pkt, (int)data.size()) < 0) {
            ADD_FAILURE() << "packet allocation";
            break;
        }
        std::memcpy(pkt->data, data.data(), data.size());
        pkt->pts = pkt->dts = pts++;
        const int ret = nx_codec_send_packet(ctx, pkt);
        if (ret < 0 && !r.send_error)
            r.send_error = ret;
        nx_packet_clear(pkt);
        drain();
    }
    nx_codec_send_packet(ctx, nullptr);
    drain();
    nx_frame_free(&frame);
    nx_packet_destroy(&pkt);
    nx_codec_context_free(&ctx);
    return r;
}

std::vector<uint8_t> nal(const BitString &b) { return escape_rbsp(rbsp(b)); }

struct Stream {
    SpsFields sps;
    PpsFields pps;
    Stream(int mb_width, int mb_height)
    {
        sps.profile_idc = 66;
        sps.level_idc = 30;
        sps.mb_width = mb_width;
        sps.map_height = mb_height;
    }
    std::vector<uint8_t> headers() const
    {
        return join_annexb({escape_rbsp(make_sps(sps)), escape_rbsp(make_pps(pps))});
    }
};

// Slice header of a frame picture, deblocking off; the slice data follows.
BitString slice_header(bool idr, int first_mb, int slice_type, int frame_num, int qp_delta)
{
    BitString b;
    b.append(idr ? 0x65 : 0x41, 8);
    b.append_ue(first_mb);
    b.append_ue(slice_type);
    b.append_ue(0); // pps id
    b.append(frame_num, 4);
    if (idr)
        b.append_ue(0); // idr_pic_id
    b.append(2 * frame_num, 4); // poc lsb
    if (slice_type % 5 == 0) {
        b.append(0, 1); // num_ref_idx_active_override_flag
        b.append(0, 1); // ref_pic_list_modification_flag_l0
    }
    if (idr) {
        b.append(0, 1); // no_output_of_prior_pics_flag
        b.append(0, 1); // long_term_reference_flag
    } else {
        b.append(0, 1); // adaptive_ref_pic_marking_mode_flag
    }
    b.append_se(qp_delta);
    b.append_ue(1); // disable_deblocking_filter_idc
    return b;
}

// I_16x16 macroblock, DC prediction, no AC and no chroma; a luma DC block
// holding one level +1 at the DC position when dc is set.
void intra16x16_dc(BitString &b, int qp_delta, bool dc)
{
    b.append_ue(3); // I_16x16_2_0_0
    b.append_ue(0); // intra_chroma_pred_mode DC
    b.append_se(qp_delta);
    if (dc)
        b.append("01" "0" "1"); // TotalCoeff 1, one trailing +1, total_zeros 0
    else
        b.append("1"); // TotalCoeff 0 at nC 0
}

std::vector<uint8_t> packet(const std::vector<uint8_t> &headers, const std::vector<uint8_t> &slices)
{
    std::vector<uint8_t> out = headers;
    out.insert(out.end(), slices.begin(), slices.end());
    return out;
}

std::vector<uint8_t> idr_picture(const Stream &s, int mbs, int slice_qp_delta = 0)
{
    BitString b = slice_header(true, 0, 7, 0, slice_qp_delta);
    for (int i = 0; i < mbs; i++)
        intra16x16_dc(b, 0, false);
    return packet(s.headers(), join_annexb({nal(b)}));
}

std::vector<uint8_t> skipped_p_picture(unsigned run)
{
    BitString b = slice_header(false, 0, 5, 1, 0);
    b.append_ue(run);
    return join_annexb({nal(b)});
}

TEST(H264CavlcStream, SkipRunOfTheMacroblockCountPassesOneMoreFails)
{
    const Stream s(2, 2);
    {
        LogCapture log;
        const DecodeResult r = decode({idr_picture(s, 4), skipped_p_picture(4)}, 1, nullptr, true);
        EXPECT_EQ(r.send_error, 0) << log.text();
        ASSERT_EQ(r.pictures.size(), 2u);
        EXPECT_FALSE(log.contains("is invalid"));
        // Every skipped macroblock copies the grey intra picture.
        EXPECT_EQ(r.pictures[1].luma, r.pictures[0].luma);
        EXPECT_EQ(r.pictures[1].error_flags, 0);
    }
    {
        LogCapture log;
        const DecodeResult r = decode({idr_picture(s, 4), skipped_p_picture(5)}, 1, nullptr, true);
        EXPECT_TRUE(log.contains("mb_skip_run 5 is invalid\n")) << log.text();
        EXPECT_LT(r.send_error, 0);
    }
}

TEST(H264CavlcStream, IntraTypeAboveTheTableIsRefused)
{
    const Stream s(1, 1);
    BitString b = slice_header(true, 0, 7, 0, 0);
    b.append_ue(26);
    LogCapture log;
    const DecodeResult r = decode({packet(s.headers(), join_annexb({nal(b)}))}, 1, nullptr, true);
    EXPECT_TRUE(log.contains("mb_type 26 in I slice too large at 0 0\n")) << log.text();
    EXPECT_LT(r.send_error, 0);
}

// Slice QP 50 plus a delta of 5 wraps to 3: the picture equals the one
// coded at QP 3 directly, and differs from QP 50.
TEST(H264CavlcStream, QuantiserDeltaWrapsAroundTheRange)
{
    const Stream s(1, 1);
    auto one_mb = [&](int slice_qp_delta, int mb_delta) {
        BitString b = slice_header(true, 0, 7, 0, slice_qp_delta);
        intra16x16_dc(b, mb_delta, true);
        const DecodeResult r = decode({packet(s.headers(), join_annexb({nal(b)}))}, 1, nullptr, true);
        EXPECT_EQ(r.send_error, 0);
        EXPECT_EQ(r.pictures.size(), 1u);
        return r.pictures.empty() ? Picture{} : r.pictures[0];
    };
    const Picture wrapped = one_mb(50 - 26, 5);
    const Picture direct = one_mb(3 - 26, 0);
    const Picture at50 = one_mb(50 - 26, 0);
    EXPECT_EQ(wrapped.luma, direct.luma);
    EXPECT_NE(wrapped.luma, at50.luma);
}

// A slice whose data ends exactly after its last macroblock decodes; with
// its last bit removed it fails.
TEST(H264CavlcStream, SliceOneBitShortFails)
{
    const Stream s(1, 1);
    BitString full = slice_header(true, 0, 7, 0, 0);
    intra16x16_dc(full, 0, true);
    BitString shorter;
    for (size_t i = 0; i + 1 < full.size(); i++)
        shorter.append(full.bit(i), 1);

    const DecodeResult ok = decode({packet(s.headers(), join_annexb({nal(full)}))}, 1, nullptr, true);
    EXPECT_EQ(ok.send_error, 0);
    EXPECT_EQ(ok.pictures.size(), 1u);

    const DecodeResult bad =
        decode({packet(s.headers(), join_annexb({nal(shorter)}))}, 1, nullptr, true);
    EXPECT_EQ(bad.send_error, NXERROR_INVALIDDATA);
}

// Two slices of one picture where the first runs into the second's start:
// under slice threads the first stops there and the picture is an error.
TEST(H264CavlcStream, OverlappingSlicesStopAtTheNextStart)
{
    const Stream s(2, 2);
    BitString a = slice_header(true, 0, 7, 0, 0);
    for (int i = 0; i < 4; i++)
        intra16x16_dc(a, 0, false);
    BitString b = slice_header(true, 2, 7, 0, 0);
    for (int i = 0; i < 2; i++)
        intra16x16_dc(b, 0, false);
    LogCapture log;
    const DecodeResult r =
        decode({packet(s.headers(), join_annexb({nal(a), nal(b)}))}, 2, "slice", false);
    EXPECT_TRUE(log.contains("Slice overlaps with next at 2\n")) << log.text();
    ASSERT_EQ(r.pictures.size(), 1u);
    EXPECT_NE(r.pictures[0].error_flags & 8, 0);
}

// A P picture of 48 macroblocks over the grey intra picture, the i-th
// coding pattern code i under partition type i % 4 (16x16, 16x8, 8x16, 8x8;
// every vector difference 0), so that the short codes and those past nine
// bits, and the one-bit type beside the longer ones, are all read. Each
// coded luma quarter carries +1 at the DC of its first 4x4 block (+3 on
// those 16 samples at QP 26), coded chroma +1 at both DC blocks (Cb +2)
// and, with AC, +1 at the first AC position of Cb's first block (no longer
// flat there). A pattern read wrong shows in the samples, or desyncs the
// reading of what follows.
TEST(H264CavlcStream, EveryInterPatternCodeReadsItsBlocks)
{
    constexpr int kMbW = 8, kMbH = 6;
    const Stream s(kMbW, kMbH);
    BitString b = slice_header(false, 0, 5, 1, 0);
    const char *one = "01" "0" "1"; // TotalCoeff 1, a trailing +1, no zeros before it
    for (int code = 0; code < kMbW * kMbH; code++) {
        const int cbp = kr_h264_golomb_to_inter_cbp[code];
        b.append_ue(0); // mb_skip_run
        const int type = code % 4;
        b.append_ue(type);
        if (type == 3)
            for (int i = 0; i < 4; i++)
                b.append_ue(0); // sub_mb_type 8x8
        const int vectors = type == 0 ? 1 : type == 3 ? 4 : 2;
        for (int i = 0; i < 2 * vectors; i++)
            b.append_se(0);
        b.append_ue(code);
        if (!cbp)
            continue;
        b.append_se(0); // mb_qp_delta
        // Every count stays at 0 or 1, so nC stays below 2: one table.
        for (int q = 0; q < 4; q++)
            if (cbp & (1 << q))
                for (int k = 0; k < 4; k++)
                    b.append(k ? "1" : one);
        if (cbp >> 4) {
            b.append("1" "0" "1"); // Cb DC: +1 first
            b.append("1" "0" "1"); // Cr DC
        }
        if (cbp >> 4 == 2)
            for (int k = 0; k < 8; k++)
                b.append(k ? "1" : one);
    }
    LogCapture log;
    const DecodeResult r =
        decode({idr_picture(s, kMbW * kMbH), join_annexb({nal(b)})}, 1, nullptr, true);
    EXPECT_EQ(r.send_error, 0) << log.text();
    ASSERT_EQ(r.pictures.size(), 2u);
    const Picture &p = r.pictures[1];
    EXPECT_EQ(p.error_flags, 0);
    ASSERT_EQ(p.luma.size(), size_t(256 * kMbW * kMbH));
    ASSERT_EQ(p.cb.size(), size_t(64 * kMbW * kMbH));
    for (int code = 0; code < kMbW * kMbH; code++) {
        const int cbp = kr_h264_golomb_to_inter_cbp[code];
        const int mx = code % kMbW, my = code / kMbW;
        for (int y = 0; y < 16; y++) {
            for (int x = 0; x < 16; x++) {
                const int q = (y / 8) * 2 + x / 8;
                const bool lit = (cbp >> q & 1) && x % 8 < 4 && y % 8 < 4;
                ASSERT_EQ(p.luma[(16 * my + y) * 16 * kMbW + 16 * mx + x], lit ? 131 : 128)
                    << "code " << code << " at " << x << "," << y;
            }
        }
        int flat_top_left = 1;
        for (int y = 0; y < 8; y++) {
            for (int x = 0; x < 8; x++) {
                const int c = p.cb[(8 * my + y) * 8 * kMbW + 8 * mx + x];
                if (x < 4 && y < 4) {
                    flat_top_left &= c == p.cb[(8 * my) * 8 * kMbW + 8 * mx];
                    if (cbp >> 4 != 2) {
                        ASSERT_EQ(c, cbp >> 4 ? 130 : 128) << "code " << code;
                    }
                } else {
                    ASSERT_EQ(c, cbp >> 4 ? 130 : 128)
                        << "code " << code << " at " << x << "," << y;
                }
            }
        }
        EXPECT_EQ(flat_top_left, cbp >> 4 != 2) << "code " << code;
    }
}

// I_PCM in a 4:0:0 stream: the luma samples as coded, chroma mid-grey at
// the stream's depth.
class H264CavlcPcmGray : public ::testing::TestWithParam<int> {};

TEST_P(H264CavlcPcmGray, ChromaIsMidGrey)
{
    const int depth = GetParam();
    Stream s(1, 1);
    s.sps.profile_idc = 100;
    s.sps.chroma_format_idc = 0;
    s.sps.bit_depth = depth;
    BitString b = slice_header(true, 0, 7, 0, 0);
    b.append_ue(25); // I_PCM
    while (b.size() % 8)
        b.append(0, 1);
    for (int i = 0; i < 256; i++)
        b.append((uint64_t)(i * 3 + 7) & ((1u << depth) - 1), depth);
    const DecodeResult r =
        decode({packet(s.headers(), join_annexb({nal(b)}))}, 1, nullptr, true, depth > 8);
    EXPECT_EQ(r.send_error, 0);
    ASSERT_EQ(r.pictures.size(), 1u);
    const Picture &p = r.pictures[0];
    ASSERT_EQ(p.luma.size(), 256u);
    for (int i = 0; i < 256; i++)
        EXPECT_EQ(p.luma[i], (i * 3 + 7) & ((1 << depth) - 1)) << i;
    for (uint16_t c : p.cb)
        EXPECT_EQ(c, 1 << (depth - 1));
}

INSTANTIATE_TEST_SUITE_P(Depths, H264CavlcPcmGray, ::testing::Values(8, 10),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "depth" + std::to_string(info.param);
                         });

// One I_16x16 macroblock, DC prediction, with only the chroma DC blocks
// coded: Cb's coefficients (the 2x2 block in raster order) show in its
// quadrants; Cr is coded too, so that a short code in one block followed
// by a long one in the next (and the reverse) has to leave the reader
// where the next block starts.
struct ChromaDcCase {
    const char *name;
    const char *cb, *cr; // the two blocks' bits
    int dc[4];           // Cb's coefficients
};

const ChromaDcCase kChromaDcCases[] = {
    // coeff_token "01": empty.
    {"empty", "01", "001" "00" "1", {0, 0, 0, 0}},
    // "1": one trailing one, then its sign and total_zeros ("1", "01",
    // "001", "000" for 0..3 zeros).
    {"plus_one_first", "1" "0" "1", "01", {1, 0, 0, 0}},
    {"minus_one_second", "1" "1" "01", "001" "01" "1", {0, -1, 0, 0}},
    {"plus_one_third", "1" "0" "001", "01", {0, 0, 1, 0}},
    {"minus_one_last", "1" "1" "000", "001" "10" "1", {0, 0, 0, -1}},
    // "001": two trailing ones; the first sign is the later coefficient's.
    {"two_ones", "001" "01" "1", "1" "0" "1", {-1, 1, 0, 0}},
};

class H264CavlcChromaDc : public ::testing::TestWithParam<std::tuple<int, ChromaDcCase>> {};

TEST_P(H264CavlcChromaDc, QuadrantsCarryTheCoefficients)
{
    const int depth = std::get<0>(GetParam());
    const ChromaDcCase &c = std::get<1>(GetParam());
    Stream s(1, 1);
    if (depth > 8) {
        s.sps.profile_idc = 110;
        s.sps.bit_depth = depth;
    }
    BitString b = slice_header(true, 0, 7, 0, 0);
    b.append_ue(7); // I_16x16_2_1_0: DC prediction, chroma DC only
    b.append_ue(0); // intra_chroma_pred_mode DC
    b.append_se(0);
    b.append("1"); // empty luma DC at nC 0
    b.append(c.cb);
    b.append(c.cr);
    const DecodeResult r =
        decode({packet(s.headers(), join_annexb({nal(b)}))}, 1, nullptr, true, depth > 8);
    EXPECT_EQ(r.send_error, 0);
    ASSERT_EQ(r.pictures.size(), 1u);
    const Picture &p = r.pictures[0];
    ASSERT_EQ(p.cb.size(), 64u);
    EXPECT_EQ(p.error_flags, 0);

    // 2x2 Hadamard, then DC dequantisation at chroma QP 26 (flat
    // matrices: 16 * 13 at QP % 6 == 2) and the 4x4 transform of a
    // DC-only block, over prediction at mid-level.
    const int *d = c.dc;
    const int f[2][2] = {{d[0] + d[1] + d[2] + d[3], d[0] - d[1] + d[2] - d[3]},
                         {d[0] + d[1] - d[2] - d[3], d[0] - d[1] - d[2] + d[3]}};
    const int qp = 26 + 6 * (depth - 8);
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 8; x++) {
            const int dc = ((f[y / 4][x / 4] * 208) << (qp / 6)) >> 5;
            const int want = (1 << (depth - 1)) + ((dc + 32) >> 6);
            EXPECT_EQ(p.cb[y * 8 + x], want) << x << "," << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, H264CavlcChromaDc,
    ::testing::Combine(::testing::Values(8, 10), ::testing::ValuesIn(kChromaDcCases)),
    [](const ::testing::TestParamInfo<std::tuple<int, ChromaDcCase>> &info) {
        return std::string(std::get<1>(info.param).name) + "_depth" +
               std::to_string(std::get<0>(info.param));
    });

} // namespace
