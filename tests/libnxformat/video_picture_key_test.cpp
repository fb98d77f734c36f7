// A video picture's key flag by its own bytes: VP8 and VP9 by their frame
// type, H.264 and HEVC with length prefixes by their NAL units (an H.264
// intra picture that is not IDR left unknown), and what the bytes do not
// tell left unknown.
#include <gtest/gtest.h>

#include <vector>

#include "libnxformat/video_picture_key.h"

namespace {

struct Row {
    const char *name;
    NXCodecID codec;
    std::vector<uint8_t> config; // avcC / hvcC head, or none
    std::vector<uint8_t> picture;
    KRPictureKey want;
};

// avcC and hvcC with 4-byte length prefixes.
const std::vector<uint8_t> AVCC = {1, 0x64, 0, 0x1e, 0xff, 0xe0};
std::vector<uint8_t> hvcc()
{
    std::vector<uint8_t> c(23, 0);
    c[0] = 1;
    c[21] = 0x03;
    return c;
}

class VideoPictureKey : public ::testing::TestWithParam<Row> {};

TEST_P(VideoPictureKey, TellsWhatThePictureSays)
{
    Row row = GetParam();
    NXCodecParameters par{};
    par.codec_id = row.codec;
    par.extradata = row.config.empty() ? nullptr : row.config.data();
    par.extradata_size = (int)row.config.size();
    EXPECT_EQ(kr_video_picture_key(&par, row.picture.data(), (int)row.picture.size()), row.want);
}

const KRPictureKey K = KRPictureKey::key, N = KRPictureKey::not_key, U = KRPictureKey::unknown;

INSTANTIATE_TEST_SUITE_P(
    Pictures, VideoPictureKey,
    ::testing::Values(
        Row{"Vp8Key", NX_CODEC_ID_VP8, {}, {0x10, 0x18, 0x00, 0x9d}, K},
        Row{"Vp8Inter", NX_CODEC_ID_VP8, {}, {0xb1, 0x09, 0x00}, N},
        Row{"Vp8Short", NX_CODEC_ID_VP8, {}, {0x10}, U},
        // frame_marker 10, profile 0, show_existing 0, frame_type 0.
        Row{"Vp9Key", NX_CODEC_ID_VP9, {}, {0x82, 0x49, 0x83}, K},
        Row{"Vp9Inter", NX_CODEC_ID_VP9, {}, {0x86, 0x00}, N},
        Row{"Vp9ShowsAnEarlierFrame", NX_CODEC_ID_VP9, {}, {0x88}, N},
        // Profile 3: a reserved bit before show_existing_frame.
        Row{"Vp9Profile3Key", NX_CODEC_ID_VP9, {}, {0xb0}, K},
        Row{"Vp9Profile3Inter", NX_CODEC_ID_VP9, {}, {0xb2}, N},
        Row{"Vp9NoMarker", NX_CODEC_ID_VP9, {}, {0x02}, U},
        Row{"H264Idr", NX_CODEC_ID_H264, AVCC, {0, 0, 0, 2, 0x09, 0xf0, 0, 0, 0, 2, 0x65, 0x88}, K},
        Row{"H264PSlice", NX_CODEC_ID_H264, AVCC, {0, 0, 0, 2, 0x41, 0xc0}, N},
        Row{"H264BSlice", NX_CODEC_ID_H264, AVCC, {0, 0, 0, 2, 0x01, 0xa0}, N},
        Row{"H264IntraNotIdr", NX_CODEC_ID_H264, AVCC, {0, 0, 0, 2, 0x41, 0x88}, U},
        Row{"H264RecoveryPoint", NX_CODEC_ID_H264, AVCC, {0, 0, 0, 3, 0x06, 0x06, 0x01, 0, 0, 0, 2, 0x41, 0xc0}, K},
        // The first NAL unit runs past the bytes given: its header tells.
        Row{"H264CutPicture", NX_CODEC_ID_H264, AVCC, {0, 0, 0x40, 0, 0x41, 0xc0}, N},
        Row{"H264AnnexB", NX_CODEC_ID_H264, {}, {0, 0, 0, 1, 0x41, 0xc0}, U},
        Row{"H264ZeroLength", NX_CODEC_ID_H264, AVCC, {0, 0, 0, 0, 0x41}, U},
        Row{"HevcIdr", NX_CODEC_ID_HEVC, hvcc(), {0, 0, 0, 3, 0x26, 0x01, 0xaf}, K},
        Row{"HevcCra", NX_CODEC_ID_HEVC, hvcc(), {0, 0, 0, 3, 0x2a, 0x01, 0xaf}, K},
        Row{"HevcTrail", NX_CODEC_ID_HEVC, hvcc(), {0, 0, 0, 3, 0x02, 0x01, 0xd0}, N},
        Row{"OtherCodec", NX_CODEC_ID_MJPEG, {}, {0xff, 0xd8}, U}),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

} // namespace
