// A CABAC slice whose data ends early: the engine reads zeros past the
// end, the slice loop accepts a reader up to 4 bytes past the end (with a
// debug note beyond 2) and refuses one further.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/libnxcodec/h264_decoder_harness.h"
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
