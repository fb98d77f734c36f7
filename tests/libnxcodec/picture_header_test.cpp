// Still-picture headers read without a decoder: a JPEG's frame header
// wherever it stands among the other segments, a PNG's IHDR; each damaged
// picture beside the intact one it was made from.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "libnxcodec/picture_header.h"
#include "libnxutil/error.h"
#include "tests/support/param_name.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes *b, unsigned v)
{
    b->push_back(static_cast<uint8_t>(v >> 8));
    b->push_back(static_cast<uint8_t>(v));
}

void put32(Bytes *b, uint32_t v)
{
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}

void segment(Bytes *b, uint8_t marker, const Bytes &payload)
{
    b->push_back(0xFF);
    b->push_back(marker);
    put16(b, static_cast<unsigned>(payload.size() + 2));
    b->insert(b->end(), payload.begin(), payload.end());
}

// A frame header of `sof` for a picture of w x h with components of the
// given sampling factors (h << 4 | v).
Bytes frame_header(unsigned w, unsigned h, const Bytes &sampling, uint8_t precision = 8)
{
    Bytes f{precision};
    put16(&f, h);
    put16(&f, w);
    f.push_back(static_cast<uint8_t>(sampling.size()));
    for (size_t i = 0; i < sampling.size(); i++)
        f.insert(f.end(), {static_cast<uint8_t>(i + 1), sampling[i], static_cast<uint8_t>(i ? 1 : 0)});
    return f;
}

// SOI, a JFIF APP0, a quantisation table, the frame header, a scan header
// and a few bytes of coded data: the order an encoder writes.
Bytes jpeg(unsigned w, unsigned h, const Bytes &sampling, uint8_t sof = 0xC0, uint8_t precision = 8)
{
    Bytes b{0xFF, 0xD8};
    segment(&b, 0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    segment(&b, 0xDB, Bytes(65, 1));
    segment(&b, sof, frame_header(w, h, sampling, precision));
    segment(&b, 0xDA, {1, 1, 0, 0, 63, 0});
    b.insert(b.end(), {0x12, 0x34, 0xFF, 0xD9});
    return b;
}

Bytes png(uint32_t w, uint32_t h, uint8_t depth, uint8_t color_type)
{
    Bytes b{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    put32(&b, 13);
    b.insert(b.end(), {'I', 'H', 'D', 'R'});
    put32(&b, w);
    put32(&b, h);
    b.insert(b.end(), {depth, color_type, 0, 0, 0});
    put32(&b, 0x12345678); // CRC, not checked
    return b;
}

// The first segment of `marker` in `b`, by its offset.
size_t find_marker(const Bytes &b, uint8_t marker)
{
    for (size_t i = 2; i + 1 < b.size(); i++)
        if (b[i] == 0xFF && b[i + 1] == marker)
            return i;
    return b.size();
}

struct Case {
    const char *name;
    NXCodecID id;
    Bytes data;
    int ret;
    int width, height;
    NXPixelFormat pix_fmt;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<Case> cases()
{
    const Bytes yuv420{0x22, 0x11, 0x11};
    const Bytes good = jpeg(120, 90, yuv420);
    std::vector<Case> v = {
        {"Jpeg420", NX_CODEC_ID_MJPEG, good, 0, 120, 90, NX_PIX_FMT_YUVJ420P},
        {"Jpeg422", NX_CODEC_ID_MJPEG, jpeg(64, 48, {0x21, 0x11, 0x11}), 0, 64, 48, NX_PIX_FMT_YUVJ422P},
        {"Jpeg444", NX_CODEC_ID_MJPEG, jpeg(7, 5, {0x11, 0x11, 0x11}), 0, 7, 5, NX_PIX_FMT_YUVJ444P},
        {"Jpeg444Sampled22", NX_CODEC_ID_MJPEG, jpeg(7, 5, {0x22, 0x22, 0x22}), 0, 7, 5, NX_PIX_FMT_YUVJ444P},
        {"JpegGrey", NX_CODEC_ID_MJPEG, jpeg(300, 1, {0x11}), 0, 300, 1, NX_PIX_FMT_GRAY},
        {"JpegProgressive", NX_CODEC_ID_MJPEG, jpeg(65535, 65535, yuv420, 0xC2), 0, 65535, 65535,
         NX_PIX_FMT_YUVJ420P},
        // Sizes stand; the layout is not one of ours.
        {"JpegCmyk", NX_CODEC_ID_MJPEG, jpeg(10, 20, {0x11, 0x11, 0x11, 0x11}), 0, 10, 20, NX_PIX_FMT_NONE},
        {"Jpeg12Bit", NX_CODEC_ID_MJPEG, jpeg(10, 20, yuv420, 0xC1, 12), 0, 10, 20, NX_PIX_FMT_NONE},
        // A Huffman table (C4) and an arithmetic-conditioning segment (CC)
        // sit in the SOF range and are no frame headers.
        {"JpegTablesInSofRange", NX_CODEC_ID_MJPEG, Bytes(), 0, 33, 44, NX_PIX_FMT_YUVJ420P},
        {"JpegFillAndRestartMarkers", NX_CODEC_ID_MJPEG, Bytes(), 0, 120, 90, NX_PIX_FMT_YUVJ420P},
        // Damage: each from `good`.
        {"JpegNoSoi", NX_CODEC_ID_MJPEG, Bytes(good.begin() + 2, good.end()), NXERROR_INVALIDDATA, 0, 0, {}},
        {"JpegCutInFrameHeader", NX_CODEC_ID_MJPEG, Bytes(good.begin(), good.begin() + find_marker(good, 0xC0) + 8),
         NXERROR_INVALIDDATA, 0, 0, {}},
        {"JpegCutBeforeFrameHeader", NX_CODEC_ID_MJPEG, Bytes(good.begin(), good.begin() + find_marker(good, 0xC0)),
         NXERROR_INVALIDDATA, 0, 0, {}},
        {"JpegScanBeforeFrameHeader", NX_CODEC_ID_MJPEG, Bytes(), NXERROR_INVALIDDATA, 0, 0, {}},
        {"JpegHeightLater", NX_CODEC_ID_MJPEG, jpeg(120, 0, yuv420), NXERROR_INVALIDDATA, 0, 0, {}},
        {"JpegSegmentPastEnd", NX_CODEC_ID_MJPEG, Bytes(), NXERROR_INVALIDDATA, 0, 0, {}},
        {"JpegComponentsPastSegment", NX_CODEC_ID_MJPEG, Bytes(), NXERROR_INVALIDDATA, 0, 0, {}},
        {"JpegNoComponent", NX_CODEC_ID_MJPEG, jpeg(120, 90, {}), NXERROR_INVALIDDATA, 0, 0, {}},
        {"PngRgba", NX_CODEC_ID_PNG, png(77, 33, 8, 6), 0, 77, 33, NX_PIX_FMT_RGBA},
        {"PngRgb48", NX_CODEC_ID_PNG, png(1, 2, 16, 2), 0, 1, 2, NX_PIX_FMT_RGB48BE},
        {"PngPalette4", NX_CODEC_ID_PNG, png(640, 480, 4, 3), 0, 640, 480, NX_PIX_FMT_PAL8},
        {"PngGrey16", NX_CODEC_ID_PNG, png(5, 5, 16, 0), 0, 5, 5, NX_PIX_FMT_GRAY16BE},
        {"PngGreyAlpha", NX_CODEC_ID_PNG, png(5, 5, 8, 4), 0, 5, 5, NX_PIX_FMT_YA8},
        {"PngMono", NX_CODEC_ID_PNG, png(5, 5, 1, 0), 0, 5, 5, NX_PIX_FMT_MONOB},
        {"PngLargest", NX_CODEC_ID_PNG, png(0x7FFFFFFF, 1, 8, 2), 0, 0x7FFFFFFF, 1, NX_PIX_FMT_RGB24},
        {"PngWidthOverInt", NX_CODEC_ID_PNG, png(0x80000000u, 1, 8, 2), NXERROR_INVALIDDATA, 0, 0, {}},
        {"PngZeroHeight", NX_CODEC_ID_PNG, png(5, 0, 8, 2), NXERROR_INVALIDDATA, 0, 0, {}},
        {"PngDepthNotOfType", NX_CODEC_ID_PNG, png(5, 5, 4, 6), NXERROR_INVALIDDATA, 0, 0, {}},
        {"PngUnknownType", NX_CODEC_ID_PNG, png(5, 5, 8, 5), NXERROR_INVALIDDATA, 0, 0, {}},
        {"PngCutInHeader", NX_CODEC_ID_PNG, Bytes(), NXERROR_INVALIDDATA, 0, 0, {}},
        {"PngFirstChunkNotHeader", NX_CODEC_ID_PNG, Bytes(), NXERROR_INVALIDDATA, 0, 0, {}},
        {"PngBadSignature", NX_CODEC_ID_PNG, Bytes(), NXERROR_INVALIDDATA, 0, 0, {}},
        // A JPEG read as a PNG, and a codec with no header reader.
        {"JpegAsPng", NX_CODEC_ID_PNG, good, NXERROR_INVALIDDATA, 0, 0, {}},
        {"OtherCodec", NX_CODEC_ID_BMP, png(5, 5, 8, 2), NXERROR(ENOSYS), 0, 0, {}},
    };
    for (Case &c : v) {
        const std::string n = c.name;
        if (n == "JpegTablesInSofRange") {
            c.data = {0xFF, 0xD8};
            segment(&c.data, 0xC4, Bytes(20, 0));
            segment(&c.data, 0xCC, {0x00, 0x10});
            segment(&c.data, 0xC0, frame_header(33, 44, yuv420));
        } else if (n == "JpegFillAndRestartMarkers") {
            c.data = {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xD0, 0xFF, 0x01};
            c.data.insert(c.data.end(), good.begin() + 2, good.end());
        } else if (n == "JpegScanBeforeFrameHeader") {
            const size_t sof = find_marker(good, 0xC0), sos = find_marker(good, 0xDA);
            c.data.assign(good.begin(), good.begin() + sof);
            c.data.insert(c.data.end(), good.begin() + sos, good.end());
            c.data.insert(c.data.end(), good.begin() + sof, good.begin() + sos);
        } else if (n == "JpegSegmentPastEnd") {
            c.data = good;
            c.data[find_marker(good, 0xDB) + 2] = 0xFF; // a table longer than the picture
        } else if (n == "JpegComponentsPastSegment") {
            c.data = good;
            c.data[find_marker(good, 0xC0) + 9] = 4; // 4 components in room for 3
        } else if (n == "PngCutInHeader") {
            const Bytes p = png(5, 5, 8, 2);
            c.data.assign(p.begin(), p.begin() + 28);
        } else if (n == "PngFirstChunkNotHeader") {
            c.data = png(5, 5, 8, 2);
            c.data[12] = 'i';
        } else if (n == "PngBadSignature") {
            c.data = png(5, 5, 8, 2);
            c.data[1] = 'p';
        }
    }
    return v;
}

class PictureHeader : public ::testing::TestWithParam<Case> {};

TEST_P(PictureHeader, SizeAndFormatFromTheHeader)
{
    const Case &c = GetParam();
    KRPictureHeader h = {-1, -1, NX_PIX_FMT_NB};
    ASSERT_EQ(kr_picture_header_parse(c.id, c.data.data(), c.data.size(), &h), c.ret);
    if (c.ret < 0) {
        // A refusal leaves the caller's values alone.
        EXPECT_EQ(h.width, -1);
        EXPECT_EQ(h.height, -1);
        return;
    }
    EXPECT_EQ(h.width, c.width);
    EXPECT_EQ(h.height, c.height);
    EXPECT_EQ(h.pix_fmt, c.pix_fmt);
}

INSTANTIATE_TEST_SUITE_P(Cases, PictureHeader, ::testing::ValuesIn(cases()), nxtest::NameFrom<&Case::name>());

TEST(PictureHeaderEdges, NoDataAndEveryShorterPrefix)
{
    KRPictureHeader h;
    EXPECT_EQ(kr_picture_header_parse(NX_CODEC_ID_MJPEG, nullptr, 100, &h), NXERROR_INVALIDDATA);
    // No prefix of a picture reads past its end or finds a size before the
    // whole header is there.
    const Bytes j = jpeg(120, 90, {0x22, 0x11, 0x11});
    const size_t j_end = find_marker(j, 0xC0) + 2 + 2 + 6 + 9;
    for (size_t n = 0; n < j.size(); n++) {
        const Bytes prefix(j.begin(), j.begin() + n); // its own allocation: ASan sees overreads
        EXPECT_EQ(kr_picture_header_parse(NX_CODEC_ID_MJPEG, prefix.data(), n, &h) == 0, n >= j_end) << n;
    }
    const Bytes p = png(5, 5, 8, 2);
    for (size_t n = 0; n < p.size(); n++) {
        const Bytes prefix(p.begin(), p.begin() + n);
        EXPECT_EQ(kr_picture_header_parse(NX_CODEC_ID_PNG, prefix.data(), n, &h) == 0, n >= 29) << n;
    }
}

} // namespace

namespace {

// A picture is known by its first bytes, damaged header or not; the
// neighbours of those bytes (another picture kind, a text, a bare start of
// image with no marker after it) are not taken for one.
struct SniffCase {
    const char *name;
    Bytes data;
    NXCodecID id;
};

void PrintTo(const SniffCase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<SniffCase> sniff_cases()
{
    Bytes damaged_jpeg = jpeg(120, 90, {0x22, 0x11, 0x11});
    damaged_jpeg[4] = 0xFF; // APP0's length runs past the end
    Bytes damaged_png = png(5, 5, 8, 2);
    damaged_png[15] = 'X'; // no IHDR
    return {
        {"Jpeg", jpeg(120, 90, {0x22, 0x11, 0x11}), NX_CODEC_ID_MJPEG},
        {"JpegDamagedHeader", damaged_jpeg, NX_CODEC_ID_MJPEG},
        {"Png", png(5, 5, 8, 2), NX_CODEC_ID_PNG},
        {"PngDamagedHeader", damaged_png, NX_CODEC_ID_PNG},
        {"StartOfImageAlone", {0xFF, 0xD8}, NX_CODEC_ID_NONE},
        {"StartOfImageNoMarker", {0xFF, 0xD8, 0x00, 0x10}, NX_CODEC_ID_NONE},
        {"PngSignatureCut", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}, NX_CODEC_ID_NONE},
        {"Gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, NX_CODEC_ID_NONE},
        {"Text", {'n', 'o', 't', 'e', 's', '\n'}, NX_CODEC_ID_NONE},
        {"Empty", {}, NX_CODEC_ID_NONE},
    };
}

class PictureSniff : public ::testing::TestWithParam<SniffCase> {};

TEST_P(PictureSniff, CodecFromTheFirstBytes)
{
    const SniffCase &c = GetParam();
    const Bytes copy(c.data); // its own allocation: ASan sees overreads
    EXPECT_EQ(kr_picture_codec_sniff(copy.empty() ? nullptr : copy.data(), copy.size()), c.id);
}

INSTANTIATE_TEST_SUITE_P(Cases, PictureSniff, ::testing::ValuesIn(sniff_cases()),
                         nxtest::NameFrom<&SniffCase::name>());

// The kinds a cover may be stored as, by the same bytes: JPEG and PNG as
// above, and the other pictures people attach; their neighbours (a RIFF
// of another kind, a BMP file header over an info header of no version)
// are none.
std::vector<SniffCase> kind_cases()
{
    Bytes bmp = {'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0};
    Bytes bmp_core = bmp;
    bmp_core[14] = 12;
    Bytes bmp_odd = bmp;
    bmp_odd[14] = 41;
    return {
        {"Jpeg", jpeg(120, 90, {0x22, 0x11, 0x11}), NX_CODEC_ID_MJPEG},
        {"Png", png(5, 5, 8, 2), NX_CODEC_ID_PNG},
        {"Gif89a", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, NX_CODEC_ID_GIF},
        {"Gif87a", {'G', 'I', 'F', '8', '7', 'a', 1, 0, 1, 0}, NX_CODEC_ID_GIF},
        {"GifCut", {'G', 'I', 'F', '8', '9'}, NX_CODEC_ID_NONE},
        {"Bmp", bmp, NX_CODEC_ID_BMP},
        {"BmpCoreHeader", bmp_core, NX_CODEC_ID_BMP},
        {"BmpNoInfoHeader", bmp_odd, NX_CODEC_ID_NONE},
        {"WebpLossless", {'R', 'I', 'F', 'F', 26, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'}, NX_CODEC_ID_WEBP},
        {"RiffWave", {'R', 'I', 'F', 'F', 26, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '}, NX_CODEC_ID_NONE},
        {"Text", {'n', 'o', 't', 'e', 's', '\n'}, NX_CODEC_ID_NONE},
        {"Empty", {}, NX_CODEC_ID_NONE},
    };
}

class PictureKindSniff : public ::testing::TestWithParam<SniffCase> {};

TEST_P(PictureKindSniff, KindFromTheFirstBytes)
{
    const SniffCase &c = GetParam();
    const Bytes copy(c.data);
    EXPECT_EQ(kr_picture_kind_sniff(copy.empty() ? nullptr : copy.data(), copy.size()), c.id);
}

INSTANTIATE_TEST_SUITE_P(Cases, PictureKindSniff, ::testing::ValuesIn(kind_cases()),
                         nxtest::NameFrom<&SniffCase::name>());

} // namespace
