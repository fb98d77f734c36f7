// The H.264 decoder's pictures come from buffers that are not zeroed: it
// must write every sample before reading it. Each fixture is decoded once
// into buffers filled with zeros and once with other patterns; any sample
// read before written would change a picture's hash.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxutil/buffer.h"
#include "libnxutil/frame.h"
#include "tests/libnxcodec/h264/annexb_md5.h"
#include "tests/libnxformat/nal_fixtures.h"
#include "tests/support/bytes.h"

namespace {

using annexb::Bytes;

// The default provider's buffers, every byte of them set to the pattern
// the context's opaque points at.
int patterned_buffer(NXCodecContext *ctx, NXFrame *frame, int flags)
{
    const int ret = nxcodec_default_get_buffer(ctx, frame, flags);
    if (ret < 0)
        return ret;
    const int pattern = *static_cast<const int *>(ctx->opaque);
    for (NXBufferRef *buf : frame->buf)
        if (buf)
            std::memset(buf->data, pattern, buf->size);
    return 0;
}

// Packets of a fixture and the extradata they need: Annex B streams cut at
// their delimiters, MP4 samples with their avcC.
struct Stream {
    std::vector<Bytes> units;
    Bytes extradata;
};

Stream load(const std::string &name)
{
    Stream s;
    const Bytes file = annexb::read_file(test_data_path(name));
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".h264") == 0) {
        s.units = annexb::access_units(file);
    } else {
        Mp4AvcTrack track;
        if (read_mp4_avc_track(file, &track)) {
            s.units = track.samples;
            s.extradata = track.avcc;
        }
    }
    return s;
}

std::vector<std::string> decode_with(const Stream &s, int pattern)
{
    return annexb::decode_lines(
        s.units, 1, nullptr,
        [&](NXCodecContext *ctx) {
            ctx->opaque = &pattern;
            ctx->get_buffer2 = patterned_buffer;
        },
        nullptr, s.extradata);
}

class H264UnzeroedBuffers : public ::testing::TestWithParam<const char *> {};

TEST_P(H264UnzeroedBuffers, PatternsGiveTheZeroFilledPictures)
{
    const Stream s = load(GetParam());
    ASSERT_FALSE(s.units.empty());
    const std::vector<std::string> zero = decode_with(s, 0x00);
    ASSERT_FALSE(zero.empty());
    for (int pattern : {0xA5, 0xFF, 0x5A})
        EXPECT_EQ(decode_with(s, pattern), zero) << "pattern " << pattern;
}

// Every H.264 fixture under tests/data but the fragmented one, whose
// samples the MP4 reader here does not follow.
const char *const kFixtures[] = {
    "h264-bidc0-spatial.h264",
    "h264-bidc0-temporal.h264",
    "h264-bidc1-spatial.h264",
    "h264-bidc1-temporal.h264",
    "h264-bidc2-spatial.h264",
    "h264-bidc2-temporal.h264",
    "h264-cabac-idc0.h264",
    "h264-cabac-idc1.h264",
    "h264-cabac-idc2.h264",
    "h264-size-changes.h264",
    "h264-slices-1280x720-cabac-mbs5-b.h264",
    "h264-slices-1280x720-cabac-mbs6.h264",
    "h264-slices-1280x720-cabac-rows4-wp-b.h264",
    "h264-slices-1280x720-cavlc-rows3-b.h264",
    "h264-slices-640x360-cabac-mbs3.h264",
    "h264-slices-640x360-cabac-rows4.h264",
    "h264-slices-640x360-cavlc-mbs8-b.h264",
    "h264-slices-640x360-cavlc-rows2.h264",
    "h264-slices-960x544-cabac-mbs8.h264",
    "h264-slices-960x544-cabac-rows2-b.h264",
    "h264-slices-960x544-cabac-rows6-b.h264",
    "h264-slices-960x544-cavlc-mbs5.h264",
    "h264-cbp-cavlc.mp4",
    "h264-gop9-bframes.mp4",
    "h264-high-cabac-bframes.mp4",
    "h264-high-mbaff-tff.mp4",
    "h264-high10.mp4",
    "h264-high444-lossless.mp4",
    "h264-main-aac.mp4",
    "h264-mp3-editlist.mp4",
    "h264-pcm-s16le.mov",
};

INSTANTIATE_TEST_SUITE_P(Fixtures, H264UnzeroedBuffers, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string n = info.param;
                             for (char &c : n)
                                 if (!std::isalnum((unsigned char)c))
                                     c = '_';
                             return n;
                         });

} // namespace
