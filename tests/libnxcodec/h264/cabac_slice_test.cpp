// A CABAC slice whose data ends early: the engine reads zeros past the
// end, the slice loop accepts a reader up to 4 bytes past the end (with a
// debug note beyond 2) and refuses one further.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "libnxcodec/h264/mb.h"
#include "tests/libnxcodec/cabac_model.h"
#include "tests/libnxcodec/h264/decoder_harness.h"
#include "tests/support/log_capture.h"

namespace {

using namespace h264test;

struct CutOutcome {
    int last_overread = 0; // largest "bytestream overread" value, 0 when none
    int error_bytes = 0;   // the error's bytestream value, 0 when none
    bool error = false;
    size_t pictures = 0;
};

// The first (IDR) sample with its slice data cut by `cut` bytes, decoded
// alone.
CutOutcome decode_cut(const Fixture &fx, size_t cut, std::string *error_message)
{
    const Bytes &sample = fx.track.samples[0];
    Bytes out;
    for (const Bytes &nal : split_length_prefixed(sample)) {
        Bytes unit = nal;
        const int type = nal.empty() ? 0 : nal[0] & 0x1f;
        if (type == 5) {
            SliceHeader h;
            BitString data;
            // I slices carry no weight table, so the weighted-prediction
            // refusal of the helper does not apply.
            parse_slice(nal, fx.ps, &h, &data);
            BitString shorter;
            const size_t keep = data.size() > 8 * cut ? data.size() - 8 * cut : 0;
            for (size_t i = 0; i < keep; i++)
                shorter.append(data.bit(i), 1);
            unit = write_slice(h, shorter, fx.ps);
        }
        const uint32_t n = (uint32_t)unit.size();
        out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    CutOutcome r;
    LogCapture log(NX_LOG_DEBUG);
    Decoder dec(fx.track.avcc);
    dec.send(out);
    dec.drain();
    r.pictures = dec.frames.size();
    for (const LogEntry &e : log.entries()) {
        int v;
        if (std::sscanf(e.text.c_str(), "bytestream overread %d", &v) == 1)
            r.last_overread = std::max(r.last_overread, -v);
        int x, y;
        if (std::sscanf(e.text.c_str(), "error while decoding MB %d %d, bytestream %d", &x, &y,
                        &v) == 3) {
            r.error = true;
            r.error_bytes = -v;
            if (error_message)
                *error_message = e.text;
        }
    }
    return r;
}

// Slice data of a header: the alignment bits, then CABAC bytes.
BitString slice_data_after(const SliceHeader &h, const KRH264ParamSetStore &ps,
                           const Bytes &cabac)
{
    // The header followed by a single marker bit shows the header's length.
    const Bytes marked = write_slice(h, BitString("1"), ps);
    size_t header_bits = 0;
    for (size_t i = 0; i < 8 * marked.size(); i++)
        if (marked[i / 8] & (0x80 >> (i % 8)))
            header_bits = i;
    BitString data;
    for (size_t i = header_bits; i % 8; i++)
        data.append(1, 1);
    for (uint8_t b : cabac)
        data.append(b, 8);
    return data;
}

// A P macroblock whose ref_idx is 32 one-bins: the macroblock fails with
// "Reference %d >= %d" and the slice with the macroblock error.
TEST(H264CabacSlice, ThirtyTwoRefIdxOneBinsAreRefused)
{
    // The one fixture without weighted prediction, whose table the slice
    // rewriting does not carry.
    Fixture fx("h264-high-mbaff-tff.mp4");
    ASSERT_TRUE(fx.ok);
    ASSERT_GE(fx.track.samples.size(), 2u);
    SliceHeader h = first_slice(fx.track.samples[1], fx.ps);
    ASSERT_EQ(h.base_type(), 0); // P
    h.override_flag = 1;
    h.num_ref_idx_minus1[0] = 1;
    h.modification_flag[0] = 0;
    h.modifications[0].clear();

    // The decoder's initial states for this slice.
    const KRH264PPS *pps = fx.ps.pps_slots[h.pps_id];
    // Zeroed records at their types' alignment (the slice context asks
    // for 32 bytes, more than a byte vector's buffer is sure to have).
    struct Records {
        KRH264Context h;
        KRH264SliceContext sl;
    };
    const auto storage = std::make_unique<Records>();
    KRH264Context *hctx = &storage->h;
    KRH264SliceContext *sl = &storage->sl;
    hctx->ps.active_sps = pps->sps_ref;
    sl->slice_type_base = KR_H264_SLICE_P;
    sl->cabac_init_idc = (int)h.cabac_init_idc;
    sl->qp = pps->pic_init_qp + h.qp_delta;
    kr_h264_init_cabac_states(hctx, sl);
    CabacModelContext ctx[1024];
    for (int i = 0; i < 1024; i++)
        ctx[i] = cabac_model_context(sl->cabac_state[i]);

    CabacModelEncoder enc;
    enc.decision(ctx[11], 0); // not skipped
    if (pps->sps_ref->mb_adaptive_frame_field_flag && !h.field_pic)
        enc.decision(ctx[70], 0); // a frame macroblock pair
    enc.decision(ctx[14], 0); // P_L0_16x16
    enc.decision(ctx[15], 0);
    enc.decision(ctx[16], 0);
    enc.decision(ctx[54], 1); // ref_idx
    enc.decision(ctx[58], 1);
    for (int i = 2; i < 32; i++)
        enc.decision(ctx[59], 1);
    enc.decision(ctx[59], 0);
    enc.terminate(1);

    const Bytes nal = write_slice(h, slice_data_after(h, fx.ps, enc.bytes()), fx.ps);
    Bytes sample;
    const uint32_t n = (uint32_t)nal.size();
    sample.insert(sample.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    sample.insert(sample.end(), nal.begin(), nal.end());

    LogCapture log;
    Decoder dec(fx.track.avcc);
    dec.send(fx.track.samples[0]);
    dec.send(sample);
    dec.drain();
    EXPECT_TRUE(log.contains("Reference -1 >= 2\n")) << log.text();
    EXPECT_TRUE(log.contains("error while decoding MB 0 0, bytestream ")) << log.text();
    EXPECT_EQ(dec.frames.size(), 2u);
}

// Cutting the IDR slice of this file by one byte leaves the reader 3 bytes
// past the end after its last macroblock, by six bytes 5 bytes past.
constexpr const char *kCutFile = "h264-pcm-s16le.mov";

TEST(H264CabacSlice, ThreeBytesPastTheEndStillDecodes)
{
    Fixture fx(kCutFile);
    ASSERT_TRUE(fx.ok);
    const CutOutcome r = decode_cut(fx, 1, nullptr);
    EXPECT_EQ(r.last_overread, 3);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.pictures, 1u);
}

TEST(H264CabacSlice, FiveBytesPastTheEndIsAnError)
{
    Fixture fx(kCutFile);
    ASSERT_TRUE(fx.ok);
    std::string message;
    const CutOutcome r = decode_cut(fx, 6, &message);
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.error_bytes, 5);
    EXPECT_NE(message.find(", bytestream -5\n"), std::string::npos) << message;
    // The picture still comes out, concealed.
    EXPECT_EQ(r.pictures, 1u);
}

// Whatever the cut, a slice whose reader ended more than 4 bytes past its
// data is never accepted.
TEST(H264CabacSlice, NoAcceptedSliceEndsMoreThanFourBytesPast)
{
    for (const char *file : {"h264-main-aac.mp4", "h264-high10.mp4", kCutFile}) {
        Fixture fx(file);
        ASSERT_TRUE(fx.ok) << file;
        for (size_t cut = 0; cut < 12; cut++) {
            const CutOutcome r = decode_cut(fx, cut, nullptr);
            if (!r.error) {
                EXPECT_LE(r.last_overread, 4) << file << " cut " << cut;
            }
            EXPECT_EQ(r.pictures, 1u) << file << " cut " << cut;
        }
    }
}

} // namespace
