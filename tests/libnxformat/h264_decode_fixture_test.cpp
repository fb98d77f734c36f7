// The H.264 decoder on the fixture files, through the demuxers: every
// picture comes out in output order with the reference's count, cropped
// size, pixel format and MD5, with single, frame and slice threads, and the
// output timestamps are the packets' timestamps in increasing order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "libnxcodec/h264/h264dec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/frame.h"
#include "libnxutil/pixdesc.h"
#include "tests/libnxformat/h264_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/tools/picture_md5.h"

namespace {

std::vector<PictureLine> read_reference(const std::string &name)
{
    return read_framemd5(test_data_path("" + name + ".framemd5"));
}

struct FixtureCase {
    const char *file;      // under tests/data
    const char *reference; // .framemd5 name without extension
    int threads;
    const char *thread_type;
};

std::string case_name(const ::testing::TestParamInfo<FixtureCase> &info)
{
    const std::string file = info.param.file;
    std::string n = file.substr(0, file.rfind('.')) + "_" +
                    (info.param.threads == 1 ? std::string("single") : info.param.thread_type);
    for (char &c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
}

class H264FixtureColumns : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(H264FixtureColumns, CountSizeFormatAndTimestamps)
{
    const FixtureCase &c = GetParam();
    const std::vector<PictureLine> ref = read_reference(c.reference);
    ASSERT_FALSE(ref.empty());

    std::vector<int64_t> packet_pts;
    PictureMd5Options opts;
    opts.threads = c.threads;
    if (c.thread_type)
        opts.thread_type = c.thread_type;
    opts.filter = [&](int, NXPacket *pkt) {
        packet_pts.push_back(pkt->pts);
        return true;
    };
    std::vector<PictureLine> lines;
    ASSERT_EQ(decode_picture_md5(test_data_path(c.file), opts, &lines), 0);

    ASSERT_EQ(lines.size(), ref.size());
    for (size_t i = 0; i < ref.size(); i++) {
        EXPECT_EQ(lines[i].index, ref[i].index);
        EXPECT_EQ(lines[i].width, ref[i].width) << "picture " << i;
        EXPECT_EQ(lines[i].height, ref[i].height) << "picture " << i;
        EXPECT_EQ(lines[i].pixfmt, ref[i].pixfmt) << "picture " << i;
        EXPECT_EQ(lines[i].md5, ref[i].md5) << "picture " << i;
    }

    std::sort(packet_pts.begin(), packet_pts.end());
    ASSERT_EQ(packet_pts.size(), lines.size());
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_EQ(lines[i].pts, packet_pts[i]) << "picture " << i;
}

// Every fixture with one thread, four frame threads and four slice threads.
std::vector<FixtureCase> fixture_cases()
{
    std::vector<FixtureCase> out;
    for (const H264Fixture &f : kH264Fixtures) {
        out.push_back({f.file, f.reference, 1, nullptr});
        out.push_back({f.file, f.reference, 4, "frame"});
        out.push_back({f.file, f.reference, 4, "slice"});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, H264FixtureColumns, ::testing::ValuesIn(fixture_cases()),
                         case_name);

// The fast deblocking path forced off: every macroblock through the general
// filter gives the same pictures.
struct FastOffCase {
    const char *file;
    const char *reference;
    const char *thread_type; // null: one thread
};

void PrintTo(const FastOffCase &c, std::ostream *os) { *os << c.reference; }

class H264GeneralDeblocking : public ::testing::TestWithParam<FastOffCase> {};

TEST_P(H264GeneralDeblocking, SamePicturesAsTheFastPath)
{
    const FastOffCase &c = GetParam();
    const std::vector<PictureLine> ref = read_reference(c.reference);
    PictureMd5Options opts;
    if (c.thread_type) {
        opts.threads = 4;
        opts.thread_type = c.thread_type;
    }
    opts.on_open = [](NXCodecContext *ctx) {
        static_cast<KRH264Context *>(ctx->priv_data)->loop_filter_fast_off = 1;
    };
    std::vector<PictureLine> lines;
    ASSERT_EQ(decode_picture_md5(test_data_path(c.file), opts, &lines), 0);
    ASSERT_EQ(lines.size(), ref.size());
    for (size_t i = 0; i < ref.size(); i++)
        EXPECT_EQ(lines[i].md5, ref[i].md5) << "picture " << i;
}

const FastOffCase kFastOffCases[] = {
    {"h264-cbp-cavlc.mp4", "h264-cbp-cavlc", nullptr},
    {"h264-cbp-cavlc.mp4", "h264-cbp-cavlc", "slice"},
    {"h264-high-cabac-bframes.mp4", "h264-high-cabac-bframes", nullptr},
    {"h264-main-aac.mp4", "h264-main-aac", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, H264GeneralDeblocking, ::testing::ValuesIn(kFastOffCases),
                         [](const ::testing::TestParamInfo<FastOffCase> &i) {
                             std::string n = std::string(i.param.reference) + "_" +
                                             (i.param.thread_type ? i.param.thread_type : "single");
                             for (char &ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

// Bytes flipped inside the slice data of picture 13: the picture is
// concealed and logged, every picture still comes out, and the pictures
// before it and from the next key picture on are untouched.
struct ConcealCase {
    const char *name;
    const char *thread_type; // null: one thread
    const char *ec;          // "ec" option, null for the default
    const char *enable_er;   // decoder option, null for the default
};

void PrintTo(const ConcealCase &c, std::ostream *os) { *os << c.name; }

class H264Concealment : public ::testing::TestWithParam<ConcealCase> {};

TEST_P(H264Concealment, DamagedPictureThirteen)
{
    const ConcealCase &c = GetParam();
    const std::vector<PictureLine> ref = read_reference("h264-cbp-cavlc");
    PictureMd5Options opts;
    if (c.thread_type) {
        opts.threads = 4;
        opts.thread_type = c.thread_type;
    }
    if (c.ec)
        opts.decoder_options.push_back({"ec", c.ec});
    if (c.enable_er)
        opts.decoder_options.push_back({"enable_er", c.enable_er});
    opts.filter = [](int index, NXPacket *pkt) {
        if (index == 13 && nx_packet_make_writable(pkt) >= 0)
            for (int k = 0; k < 16; k++)
                pkt->data[pkt->size / 2 + k] ^= 0x5A;
        return true;
    };
    LogCapture log(NX_LOG_INFO);
    std::vector<PictureLine> lines;
    ASSERT_EQ(decode_picture_md5(test_data_path("h264-cbp-cavlc.mp4"), opts, &lines), 0);
    ASSERT_EQ(lines.size(), 30u);
    ASSERT_EQ(ref.size(), 30u);
    for (size_t i = 0; i < 30; i++) {
        if (i < 13 || i >= 20) {
            EXPECT_EQ(lines[i].md5, ref[i].md5) << "picture " << i;
        }
    }
    bool concealed = false;
    for (const LogEntry &e : log.entries())
        if (e.text.rfind("concealing ", 0) == 0 && e.text.find(" errors in ") != std::string::npos)
            concealed = true;
    const bool off = c.ec && std::string(c.ec) == "0";
    EXPECT_EQ(concealed, !off) << log.text();
    if (!off) {
        EXPECT_NE(lines[13].md5, ref[13].md5);
    }
}

const ConcealCase kConcealCases[] = {
    {"single", nullptr, nullptr, nullptr},
    {"frame_threads", "frame", nullptr, nullptr},
    {"slice_threads_enable_er", "slice", nullptr, "1"},
    {"ec_off", nullptr, "0", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, H264Concealment, ::testing::ValuesIn(kConcealCases),
                         [](const ::testing::TestParamInfo<ConcealCase> &i) {
                             return std::string(i.param.name);
                         });

// A high-bit-depth 4:2:0 stream and a 4:4:4 lossless one with the slice of
// one picture cut short: the macroblocks that never arrive are concealed
// (painted from their neighbours in the key picture, redrawn from the
// previous picture in a P picture), not left holding whatever the buffer
// had: every sample is in range and each damaged picture stays near the
// intact decode, while the pictures before the damage are untouched. Left
// unconcealed, the cut key picture is near 8 dB.
struct LayoutConcealCase {
    const char *file;
    const char *thread_type; // null: one thread
    int packet;              // the one cut short
    double min_psnr;         // dB, of every damaged picture against the intact one
};

void PrintTo(const LayoutConcealCase &c, std::ostream *os) { *os << c.file << " " << c.packet; }

class H264ConcealmentLayouts : public ::testing::TestWithParam<LayoutConcealCase> {};

struct Picture {
    std::vector<uint8_t> bytes; // the planes packed, as the reference hashes them
    int depth = 8;
};

// Drops the second half of the packet's last NAL unit (4-byte lengths), as
// a transmission cut short would.
void cut_last_unit_in_half(NXPacket *pkt)
{
    int pos = 0, last = -1;
    while (pos + 4 <= pkt->size) {
        const int n = pkt->data[pos] << 24 | pkt->data[pos + 1] << 16 | pkt->data[pos + 2] << 8 |
                      pkt->data[pos + 3];
        last = pos;
        pos += 4 + n;
    }
    ASSERT_GE(last, 0);
    const int n = (pkt->size - last - 4) / 2;
    for (int i = 0; i < 4; i++)
        pkt->data[last + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    nx_packet_shrink(pkt, last + 4 + n);
}

std::vector<Picture> decode_pictures(const LayoutConcealCase &c, bool damage, LogCapture *log)
{
    PictureMd5Options opts;
    if (c.thread_type) {
        opts.threads = 4;
        opts.thread_type = c.thread_type;
    }
    if (damage)
        opts.filter = [&c](int index, NXPacket *pkt) {
            if (index == c.packet && nx_packet_make_writable(pkt) >= 0)
                cut_last_unit_in_half(pkt);
            return true;
        };
    std::vector<Picture> out;
    opts.on_frame = [&](NXFrame *f) {
        if (f) {
            Picture p;
            p.depth = nx_pix_fmt_desc_get(static_cast<NXPixelFormat>(f->format))->comp[0].depth;
            for_each_picture_row(f, [&](const uint8_t *row, size_t n) {
                p.bytes.insert(p.bytes.end(), row, row + n);
            });
            out.push_back(std::move(p));
        }
        return 0;
    };
    std::vector<PictureLine> lines;
    EXPECT_EQ(decode_picture_md5(test_data_path(c.file), opts, &lines), 0) << log->text();
    return out;
}

TEST_P(H264ConcealmentLayouts, DamagedPicturesAreFilledFromTheirSurroundings)
{
    const LayoutConcealCase &c = GetParam();
    LogCapture quiet(NX_LOG_INFO);
    const std::vector<Picture> intact = decode_pictures(c, false, &quiet);
    LogCapture log(NX_LOG_INFO);
    const std::vector<Picture> damaged = decode_pictures(c, true, &log);
    ASSERT_EQ(intact.size(), 30u);
    ASSERT_EQ(damaged.size(), intact.size());
    EXPECT_TRUE(log.contains(" errors in ")) << log.text();
    EXPECT_FALSE(log.contains("does not handle")) << log.text();
    EXPECT_TRUE(log.contains(c.packet ? " errors in P frame" : " errors in I frame")) << log.text();

    int differing = 0;
    for (size_t i = 0; i < intact.size(); i++) {
        const Picture &a = intact[i], &b = damaged[i];
        ASSERT_EQ(a.bytes.size(), b.bytes.size());
        if (i < static_cast<size_t>(c.packet)) {
            EXPECT_EQ(a.bytes, b.bytes) << "picture " << i;
            continue;
        }
        if (a.bytes == b.bytes)
            continue;
        differing++;
        const bool wide = a.depth > 8;
        const int max = (1 << a.depth) - 1;
        const size_t n = a.bytes.size() >> wide;
        double sse = 0;
        int out_of_range = 0;
        for (size_t k = 0; k < n; k++) {
            const int va = wide ? a.bytes[2 * k] | a.bytes[2 * k + 1] << 8 : a.bytes[k];
            const int vb = wide ? b.bytes[2 * k] | b.bytes[2 * k + 1] << 8 : b.bytes[k];
            out_of_range += vb > max;
            sse += double(va - vb) * (va - vb);
        }
        const double psnr = 10 * std::log10(double(max) * max * n / std::max(sse, 1.0));
        EXPECT_EQ(out_of_range, 0) << "picture " << i;
        EXPECT_GE(psnr, c.min_psnr) << "picture " << i;
    }
    EXPECT_GT(differing, 0);
}

// Concealed, the key pictures come out near 17-18 dB and the P pictures
// above 17 dB.
const LayoutConcealCase kLayoutConcealCases[] = {
    {"h264-high10.mp4", nullptr, 0, 14},
    {"h264-high10.mp4", "frame", 0, 14},
    {"h264-high10.mp4", nullptr, 13, 15},
    {"h264-high10.mp4", "frame", 13, 15},
    {"h264-high444-lossless.mp4", nullptr, 0, 14},
    {"h264-high444-lossless.mp4", "frame", 0, 14},
    {"h264-high444-lossless.mp4", nullptr, 13, 15},
    {"h264-high444-lossless.mp4", "frame", 13, 15},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, H264ConcealmentLayouts, ::testing::ValuesIn(kLayoutConcealCases),
                         [](const ::testing::TestParamInfo<LayoutConcealCase> &i) {
                             const std::string file = i.param.file;
                             std::string n = file.substr(0, file.rfind('.')) + "_packet" +
                                             std::to_string(i.param.packet) + "_" +
                                             (i.param.thread_type ? i.param.thread_type : "single");
                             for (char &ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

} // namespace
