// Whole HEVC streams whose slice data is written bin by bin with the model
// encoder, for what an encoder will not produce on request: PCM coding
// units (the raw samples inside the arithmetic code and the restart after
// them), PCM CTBs in 2x2 tiles found through entry points, and QP deltas
// at the ends of their range.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "libnxcodec/codec_internal.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/frame.h"
#include "tests/libnxcodec/hevc/cabac_harness.h"
#include "tests/libnxcodec/hevc/ps_syntax.h"
#include "tests/support/log_capture.h"

extern const KRCodec kr_hevc_decoder;

namespace {

using hevc_syntax::Bytes;

// Emulation prevention; map[i] is where raw byte i lands (map[n] the size).
Bytes escape(const Bytes &raw, std::vector<size_t> *map = nullptr)
{
    Bytes out;
    int zeros = 0;
    for (size_t i = 0; i < raw.size(); i++) {
        if (zeros >= 2 && raw[i] <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        if (map)
            map->push_back(out.size());
        out.push_back(raw[i]);
        zeros = raw[i] ? 0 : zeros + 1;
    }
    if (map)
        map->push_back(out.size());
    return out;
}

void append_nal(Bytes &stream, const Bytes &escaped)
{
    stream.insert(stream.end(), {0, 0, 0, 1});
    stream.insert(stream.end(), escaped.begin(), escaped.end());
}

void append_ps(Bytes &stream, const BitString &payload, int type)
{
    append_nal(stream, escape(hevc_syntax::Unit::bytes_of(payload, type)));
}

struct SliceSetup {
    int qp_delta = 0;
    bool deblocking_disabled = true;
    bool entry_points = false; // tiles or wavefronts in the PPS
};

// An IDR slice segment (first of the picture) whose data is given raw;
// substream_starts are raw offsets in data of substreams 1..n.
void append_slice(Bytes &stream, const SliceSetup &s, const Bytes &data,
                  const std::vector<size_t> &substream_starts)
{
    std::vector<size_t> map;
    const Bytes esc = escape(data, &map);
    BitString h;
    h.append("1");   // first_slice_segment_in_pic_flag
    h.append("0");   // no_output_of_prior_pics_flag
    h.append_ue(0);  // pps id
    h.append_ue(2);  // I slice
    h.append_se(s.qp_delta);
    if (!s.deblocking_disabled)
        h.append("1"); // slice_loop_filter_across_slices_enabled_flag
    if (s.entry_points) {
        h.append_ue(substream_starts.size());
        if (!substream_starts.empty()) {
            std::vector<size_t> sizes;
            size_t prev = 0;
            for (size_t st : substream_starts) {
                sizes.push_back(map[st] - prev);
                prev = map[st];
            }
            const size_t biggest = *std::max_element(sizes.begin(), sizes.end());
            int len = 1;
            while ((biggest - 1) >> len)
                len++;
            h.append_ue((uint64_t)len - 1);
            for (size_t v : sizes)
                h.append(v - 1, len);
        }
    }
    h.append("1"); // byte_alignment
    while (h.size() % 8)
        h.append("0");
    Bytes nal = {(uint8_t)(KR_HEVC_NAL_IDR_N_LP << 1), 1};
    const Bytes header = h.bytes();
    nal.insert(nal.end(), header.begin(), header.end());
    Bytes out = escape(nal);
    // The header ends in its alignment bit, so the data escape on their own.
    out.insert(out.end(), esc.begin(), esc.end());
    append_nal(stream, out);
}

// Slice data written bin by bin: the model contexts start from the states
// the decoder's initialisation gives an I slice at the slice QP.
struct DataWriter {
    explicit DataWriter(int slice_qp) : qp(slice_qp) { reset_contexts(); }
    void reset_contexts()
    {
        HevcBins h;
        h.s->sh.slice_type = KR_HEVC_SLICE_I;
        h.s->sh.slice_qp = (int8_t)qp;
        kr_hevc_init_contexts(h.lc.get(), h.s.get());
        for (int i = 0; i < KR_HEVC_CONTEXTS; i++)
            ctx[i] = cabac_model_context(h.lc->ctx_state[i]);
    }
    void decision(int index, int bin) { enc.decision(ctx[index], bin); }
    void bypass(int bin) { enc.bypass(bin); }
    void bypass_bits(uint32_t v, int n)
    {
        for (int i = n - 1; i >= 0; i--)
            enc.bypass((v >> i) & 1);
    }
    // A terminating 1 ends the arithmetic code; what follows is raw or a
    // new arithmetic code.
    void terminate(int bin)
    {
        enc.terminate(bin);
        if (bin) {
            data.insert(data.end(), enc.bytes().begin(), enc.bytes().end());
            enc = CabacModelEncoder();
        }
    }
    void raw(const Bytes &b) { data.insert(data.end(), b.begin(), b.end()); }

    int qp;
    CabacModelEncoder enc;
    CabacModelContext ctx[KR_HEVC_CONTEXTS];
    Bytes data;
};

struct Picture {
    int width = 0, height = 0;
    std::vector<Bytes> planes;
};

// Decodes an Annex B stream with the HEVC decoder.
std::vector<Picture> decode(const Bytes &stream, int threads = 1, int thread_type = 0)
{
    NXCodecContext *ctx = nx_codec_context_alloc(&kr_hevc_decoder.p);
    ctx->threads = threads;
    if (thread_type)
        ctx->thread_type = thread_type;
    EXPECT_EQ(nxcodec_open2(ctx, &kr_hevc_decoder.p, nullptr), 0);
    NXFrame *frame = nx_frame_alloc();
    std::vector<Picture> out;
    auto receive = [&] {
        while (nx_codec_receive_frame(ctx, frame) >= 0) {
            Picture p;
            p.width = frame->width;
            p.height = frame->height;
            for (int c = 0; c < 3; c++) {
                const int w = c ? frame->width / 2 : frame->width;
                const int h = c ? frame->height / 2 : frame->height;
                Bytes plane;
                for (int y = 0; y < h; y++)
                    plane.insert(plane.end(), frame->data[c] + y * frame->linesize[c],
                                 frame->data[c] + y * frame->linesize[c] + w);
                p.planes.push_back(plane);
            }
            out.push_back(p);
            nx_frame_unref(frame);
        }
    };
    NXPacket *pkt = nx_packet_create();
    nx_packet_new_payload(pkt, (int)stream.size());
    std::copy(stream.begin(), stream.end(), pkt->data);
    nx_codec_send_packet(ctx, pkt);
    nx_packet_destroy(&pkt);
    receive();
    nx_codec_send_packet(ctx, nullptr);
    receive();
    nx_frame_free(&frame);
    nx_codec_context_free(&ctx);
    return out;
}

// Parameter sets of an 8-bit 4:2:0 stream with 32x32 CTBs and PCM CUs of
// 32x32, no SAO, no deblocking.
Bytes pcm_parameter_sets(int width, int height, bool tiles, int tile_grid = 2)
{
    Bytes s;
    append_ps(s, hevc_syntax::vps_bits({}), 32);
    hevc_syntax::SpsFields sps;
    sps.width = width;
    sps.height = height;
    sps.diff_cb = 2;
    sps.sao = false;
    sps.pcm = true;
    sps.log2_min_pcm = sps.log2_max_pcm = 5;
    append_ps(s, hevc_syntax::sps_bits(sps), 33);
    hevc_syntax::PpsFields pps;
    pps.entropy_sync = false;
    pps.deblocking_disabled = true;
    pps.tiles = tiles;
    pps.tile_cols = pps.tile_rows = tiles ? tile_grid : 1;
    append_ps(s, hevc_syntax::pps_bits(pps), 34);
    return s;
}

// 32x32 luma then 16x16 Cb and Cr, one byte each: 1536 bytes.
Bytes pcm_samples(std::mt19937 &rng)
{
    Bytes b(1536);
    for (uint8_t &v : b)
        v = (uint8_t)rng();
    b[0] = b[1] = 0; // a start-code-like run for the escaping
    b[2] = 1;
    return b;
}

// One 32x32 PCM CTB: split_cu_flag 0, pcm_flag, the samples.
void write_pcm_ctb(DataWriter &w, const Bytes &samples)
{
    w.decision(KR_HEVC_CTX_SPLIT_CU_FLAG, 0); // neighbours at depth 0: increment 0
    w.terminate(1);                           // pcm_flag
    w.raw(samples);
}

void expect_ctb(const Picture &p, int x_ctb, int y_ctb, const Bytes &samples)
{
    for (int c = 0; c < 3; c++) {
        const int n = c ? 16 : 32, stride = c ? p.width / 2 : p.width;
        const uint8_t *src = samples.data() + (c ? 1024 + (c - 1) * 256 : 0);
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++)
                ASSERT_EQ(p.planes[c][(y_ctb * n + y) * stride + x_ctb * n + x], src[y * n + x])
                    << "CTB " << x_ctb << "," << y_ctb << " plane " << c << " (" << x << ","
                    << y << ")";
    }
}

TEST(HevcCraftedStream, PcmCodingUnitsRestartTheEngine)
{
    std::mt19937 rng(32);
    const Bytes a = pcm_samples(rng), b = pcm_samples(rng);
    DataWriter w(26);
    write_pcm_ctb(w, a);
    w.terminate(0); // end_of_slice_segment_flag, after the engine's restart
    write_pcm_ctb(w, b);
    w.terminate(1);
    // Each CTB: a few bytes of arithmetic code, the 1536 sample bytes.
    ASSERT_GE(w.data.size(), 2u * 1536);
    ASSERT_LE(w.data.size(), 2u * 1536 + 8);

    Bytes stream = pcm_parameter_sets(64, 32, false);
    append_slice(stream, SliceSetup{}, w.data, {});
    LogCapture log(NX_LOG_ERROR);
    const std::vector<Picture> pics = decode(stream);
    ASSERT_EQ(pics.size(), 1u);
    expect_ctb(pics[0], 0, 0, a);
    expect_ctb(pics[0], 1, 0, b);
    EXPECT_EQ(log.text(), "");
}

TEST(HevcCraftedStream, PcmCtbsInTilesLandInPlace)
{
    // 4x4 CTBs in 2x2 tiles of 2x2 CTBs: tile scan differs from raster.
    std::mt19937 rng(22);
    Bytes samples[16];
    for (Bytes &s : samples)
        s = pcm_samples(rng);
    DataWriter w(26);
    std::vector<size_t> starts;
    for (int tile = 0; tile < 4; tile++) {
        if (tile) {
            starts.push_back(w.data.size());
            w.reset_contexts();
        }
        const int tx = (tile & 1) * 2, ty = (tile >> 1) * 2;
        for (int i = 0; i < 4; i++) {
            const int rs = (ty + i / 2) * 4 + tx + i % 2;
            write_pcm_ctb(w, samples[rs]);
            const bool last = tile == 3 && i == 3;
            w.terminate(last); // end_of_slice_segment_flag
            if (i == 3 && !last)
                w.terminate(1); // end_of_subset_one_bit
        }
    }
    Bytes stream = pcm_parameter_sets(128, 128, true);
    SliceSetup setup;
    setup.entry_points = true;
    append_slice(stream, setup, w.data, starts);
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        LogCapture log(NX_LOG_ERROR);
        const std::vector<Picture> pics =
            decode(stream, threads, threads > 1 ? NX_THREAD_SLICE : 0);
        ASSERT_EQ(pics.size(), 1u);
        for (int rs = 0; rs < 16; rs++)
            expect_ctb(pics[0], rs % 4, rs / 4, samples[rs]);
        EXPECT_EQ(log.text(), "");
    }
}

// One 32x32 intra CU of a 10-bit picture with a luma DC coefficient and a
// QP delta: QpBdOffsetY 12 allows -32..31.
Bytes qp_delta_stream(int delta)
{
    Bytes s;
    append_ps(s, hevc_syntax::vps_bits({}), 32);
    hevc_syntax::SpsFields sps;
    sps.profile_idc = 2;
    sps.bit_depth = 10;
    sps.width = sps.height = 32;
    sps.diff_cb = 2;
    sps.sao = false;
    append_ps(s, hevc_syntax::sps_bits(sps), 33);
    hevc_syntax::PpsFields pps;
    pps.entropy_sync = false;
    pps.deblocking_disabled = true;
    pps.cu_qp_delta = true;
    append_ps(s, hevc_syntax::pps_bits(pps), 34);

    DataWriter w(26);
    w.decision(KR_HEVC_CTX_SPLIT_CU_FLAG, 0);
    w.decision(KR_HEVC_CTX_PREV_INTRA_LUMA_PRED_FLAG, 1);
    w.bypass(0);                                         // mpm_idx 0
    w.decision(KR_HEVC_CTX_INTRA_CHROMA_PRED_MODE, 0);   // 4: as luma
    w.decision(KR_HEVC_CTX_CBF_CHROMA, 0);               // cbf_cb
    w.decision(KR_HEVC_CTX_CBF_CHROMA, 0);               // cbf_cr
    w.decision(KR_HEVC_CTX_CBF_LUMA + 1, 1);
    const int a = delta < 0 ? -delta : delta;
    for (int i = 0; i < std::min(a, 5); i++)
        w.decision(KR_HEVC_CTX_CU_QP_DELTA + (i > 0), 1);
    if (a < 5)
        w.decision(KR_HEVC_CTX_CU_QP_DELTA + (a > 0), 0);
    else
        write_egk(w, (uint32_t)(a - 5), 0);
    if (a)
        w.bypass(delta < 0);
    // Luma residual: last position (0, 0), level 1.
    w.decision(KR_HEVC_CTX_LAST_X_PREFIX + 10, 0);
    w.decision(KR_HEVC_CTX_LAST_Y_PREFIX + 10, 0);
    w.decision(KR_HEVC_CTX_GREATER1_FLAG + 1, 0);
    w.bypass(0);
    w.terminate(1); // end_of_slice_segment_flag
    append_slice(s, SliceSetup{}, w.data, {});
    return s;
}

TEST(HevcCraftedStream, QpDeltaRange)
{
    struct Case {
        int delta;
        bool valid;
    };
    for (const Case &c : {Case{31, true}, Case{32, false}, Case{-32, true}, Case{-33, false}}) {
        SCOPED_TRACE(c.delta);
        LogCapture log(NX_LOG_ERROR);
        const std::vector<Picture> pics = decode(qp_delta_stream(c.delta));
        const std::string msg = "The cu_qp_delta " + std::to_string(c.delta) +
                                " is outside the valid range [-32, 31].\n";
        EXPECT_EQ(log.contains(msg), !c.valid);
        if (c.valid) {
            EXPECT_EQ(log.text(), "");
            EXPECT_EQ(pics.size(), 1u);
        }
    }
}

// Entry points in a slice with one tile and without wavefronts (a PPS
// with tiles enabled in a 1x1 grid): nothing for row jobs to do, so slice
// threads decode it in order like one thread, entry points unused.
TEST(HevcCraftedStream, EntryPointsWithoutWavefrontsDecodeInOrder)
{
    std::mt19937 rng(41);
    Bytes samples[4];
    for (Bytes &s : samples)
        s = pcm_samples(rng);
    DataWriter w(26);
    std::vector<size_t> starts;
    for (int rs = 0; rs < 4; rs++) {
        if (rs == 2)
            starts.push_back(w.data.size());
        write_pcm_ctb(w, samples[rs]);
        w.terminate(rs == 3); // end_of_slice_segment_flag
    }
    Bytes stream = pcm_parameter_sets(64, 64, true, 1);
    SliceSetup setup;
    setup.entry_points = true;
    append_slice(stream, setup, w.data, starts);
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        LogCapture log(NX_LOG_ERROR);
        const std::vector<Picture> pics =
            decode(stream, threads, threads > 1 ? NX_THREAD_SLICE : 0);
        ASSERT_EQ(pics.size(), 1u);
        for (int rs = 0; rs < 4; rs++)
            expect_ctb(pics[0], rs % 2, rs / 2, samples[rs]);
        EXPECT_EQ(log.text(), "");
    }
}

} // namespace
