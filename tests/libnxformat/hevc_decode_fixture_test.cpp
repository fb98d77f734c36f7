// The HEVC decoder on the fixture streams, from Matroska (hvcC) and from raw
// Annex B cut by the HEVC parser: picture count, size, format and order with
// one and four frame threads; output timestamps; starting at the CRA;
// skip_frame levels; flush keeping queued frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <ostream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "libnxcodec/hevc/hevcdec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/container_fifo.h"
#include "libnxutil/frame.h"
#include "tests/libnxformat/nal_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/param_name.h"
#include "tests/tools/picture_md5.h"

namespace {

// Runs the HEVC decoder over two streams, each in Matroska and in raw Annex B form, through
// decode_picture_md5 and its hooks. The filter hook sees each packet first and can record, change
// or withhold it; on_open hands out the codec context, and on_frame gets the frames and then a
// null. The parameterized fixture tests compare pictures with the references under several
// threading modes. The other tests use the hooks or decoder options to provoke one situation each,
// such as a late start, a flush or duplicated slices.
std::vector<PictureLine> read_reference(const std::string &name)
{
    return read_framemd5(test_data_path("hevc/" + name + ".framemd5"));
}

struct FixtureCase {
    const char *file;
    const char *reference;
    int threads;
    const char *thread_type; // null with one thread
};

// gtest finds this by argument lookup and prints its text in messages instead of the raw bytes of
// the struct.
void PrintTo(const FixtureCase &c, std::ostream *os) { *os << c.file << " x" << c.threads; }

// Every file with one thread, 2, 4 and 8 frame threads and 4 slice
// (wavefront) threads.
std::vector<FixtureCase> fixture_cases()
{
    const char *const files[][2] = {{"hevc-main-320x240.mkv", "hevc-main-320x240"},
                                    {"hevc-main-320x240.hevc", "hevc-main-320x240"},
                                    {"hevc-main10-320x240.mkv", "hevc-main10-320x240"},
                                    {"hevc-main10-320x240.hevc", "hevc-main10-320x240"}};
    std::vector<FixtureCase> out;
    // Five cases for each of the four files, 20 in all.
    for (const auto &f : files) {
        out.push_back({f[0], f[1], 1, nullptr});
        for (int n : {2, 4, 8})
            out.push_back({f[0], f[1], n, "frame"});
        out.push_back({f[0], f[1], 4, "slice"});
    }
    return out;
}

std::string case_name(const ::testing::TestParamInfo<FixtureCase> &info)
{
    const FixtureCase &c = info.param;
    const std::string n = std::string(c.file) + "_" +
                          (c.thread_type ? c.thread_type + std::to_string(c.threads) : "single");
    return nxtest::case_name(n.c_str(), info.index);
}

std::vector<PictureLine> decode(const std::string &file, PictureMd5Options opts = {})
{
    std::vector<PictureLine> lines;
    // A fatal assertion cannot be used in a function that returns a value. After a failure the
    // caller goes on with whatever lines came out.
    EXPECT_EQ(decode_picture_md5(test_data_path(file), opts, &lines), 0);
    return lines;
}

PictureMd5Options threads(const FixtureCase &c)
{
    PictureMd5Options opts;
    opts.threads = c.threads;
    if (c.thread_type)
        opts.thread_type = c.thread_type;
    return opts;
}

class HevcFixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(HevcFixture, EveryColumnButTheDigest)
{
    const FixtureCase &c = GetParam();
    const std::vector<PictureLine> ref = read_reference(c.reference);
    ASSERT_EQ(ref.size(), 20u);
    std::vector<int64_t> packet_pts;
    PictureMd5Options opts = threads(c);
    // Only records the pts; returning true passes the packet on to the decoder.
    opts.filter = [&](int, NXPacket *pkt) {
        packet_pts.push_back(pkt->pts);
        return true;
    };
    const std::vector<PictureLine> lines = decode(c.file, opts);
    ASSERT_EQ(lines.size(), ref.size());
    for (size_t i = 0; i < ref.size(); i++) {
        EXPECT_EQ(lines[i].index, ref[i].index);
        EXPECT_EQ(lines[i].width, ref[i].width) << "picture " << i;
        EXPECT_EQ(lines[i].height, ref[i].height) << "picture " << i;
        EXPECT_EQ(lines[i].pixfmt, ref[i].pixfmt) << "picture " << i;
    }
    // Matroska carries timestamps: pictures come out with the packets'
    // pts, increasing.
    if (std::string(c.file).ends_with(".mkv")) {
        // Packets come in decoding order and pictures in display order. Packet pts of 0, 80, 40
        // must therefore show up on the pictures as 0, 40, 80.
        std::sort(packet_pts.begin(), packet_pts.end());
        ASSERT_EQ(packet_pts.size(), lines.size());
        for (size_t i = 0; i < lines.size(); i++)
            EXPECT_EQ(lines[i].pts, packet_pts[i]) << "picture " << i;
    }
}

TEST_P(HevcFixture, DigestsMatchTheReference)
{
    const FixtureCase &c = GetParam();
    const std::vector<PictureLine> ref = read_reference(c.reference);
    const std::vector<PictureLine> lines = decode(c.file, threads(c));
    ASSERT_EQ(lines.size(), ref.size());
    for (size_t i = 0; i < ref.size(); i++)
        EXPECT_EQ(lines[i].md5, ref[i].md5) << "picture " << i;
}

INSTANTIATE_TEST_SUITE_P(Streams, HevcFixture, ::testing::ValuesIn(fixture_cases()), case_name);

TEST(HevcOrder, StartAtTheCraDropsItsRaslPicture)
{
    LogCapture log;
    PictureMd5Options opts;
    // Withholds packets 0 to 10, so decoding begins at the CRA in packet 11. Of the 9 packets
    // left, the RASL picture refers to a picture before the CRA and cannot be decoded, which
    // leaves 8.
    opts.filter = [](int index, NXPacket *) { return index >= 11; };
    const std::vector<PictureLine> lines = decode("hevc-main-320x240.mkv", opts);
    EXPECT_EQ(lines.size(), 8u);
    // The RASL picture is left out silently: no missing reference, no
    // undecodable unit.
    EXPECT_FALSE(log.contains("Could not find ref"));
    EXPECT_FALSE(log.contains("Skipping invalid undecodable NALU: 8\n"));
}

// pictures is how many of a stream's 20 pictures still come out when the decoder skips frames at
// this level.
struct SkipCase {
    const char *file;
    const char *level;
    size_t pictures;
};

void PrintTo(const SkipCase &c, std::ostream *os) { *os << c.file << " " << c.level; }

class HevcSkipFrame : public ::testing::TestWithParam<SkipCase> {};

TEST_P(HevcSkipFrame, PictureCount)
{
    const SkipCase &c = GetParam();
    PictureMd5Options opts;
    opts.decoder_options.push_back({"skip_frame", c.level});
    EXPECT_EQ(decode(c.file, opts).size(), c.pictures);
}

INSTANTIATE_TEST_SUITE_P(Levels, HevcSkipFrame,
                         ::testing::Values(SkipCase{"hevc-main-320x240.mkv", "noref", 10},
                                           SkipCase{"hevc-main10-320x240.mkv", "noref", 12},
                                           SkipCase{"hevc-main-320x240.mkv", "nokey", 2},
                                           SkipCase{"hevc-main10-320x240.mkv", "nokey", 2}),
                         [](const ::testing::TestParamInfo<SkipCase> &i) {
                             const std::string file = i.param.file;
                             // Cuts the name before the picture size, so hevc-main10-320x240.mkv
                             // with nokey gives hevc-main10_nokey.
                             const std::string n = file.substr(0, file.find("-320")) + "_" +
                                                   i.param.level;
                             return nxtest::case_name(n.c_str(), i.index);
                         });

// After the last packet, draining returns the pictures still held in POC
// order (their pts increase), then end of file.
TEST(HevcOrder, DrainingInPocOrderThenEndOfFile)
{
    int packets = 0;
    std::vector<int64_t> drained;
    bool ended = false;
    PictureMd5Options opts;
    opts.filter = [&](int, NXPacket *) {
        packets++;
        return true;
    };
    // The file has 20 packets, so frames that arrive once the filter has counted 20 are taken as
    // drained and earlier ones are ignored. The null frame marks the end and has no pts to read.
    opts.on_frame = [&](NXFrame *f) {
        if (!f)
            ended = true;
        else if (packets == 20)
            drained.push_back(f->pts);
        return 0;
    };
    ASSERT_EQ(decode_picture_md5(test_data_path("hevc-main-320x240.mkv"), opts, nullptr), 0);
    EXPECT_TRUE(ended);
    // A single timestamp would count as sorted whatever the order.
    ASSERT_GE(drained.size(), 2u);
    EXPECT_TRUE(std::is_sorted(drained.begin(), drained.end()));
}

TEST(HevcFlush, DropsTheDpbKeepsQueuedFrames)
{
    PictureMd5Options opts;
    NXCodecContext *dec = nullptr;
    bool checked = false;
    // Runs before the first packet, so the filter below can reach the decoder's private state.
    opts.on_open = [&](NXCodecContext *c) { dec = c; };
    opts.filter = [&](int index, NXPacket *) {
        // Packets 0 to 5 are decoded normally and fill the DPB. The check runs once, in place of
        // packet 6.
        if (index != 6)
            return true;
        auto *s = static_cast<KRHEVCContext *>(dec->priv_data);
        // A picture waiting in the queue, as bumping leaves it.
        const KRHEVCFrame *held = nullptr;
        // Any occupied entry will do; the loop ends up with the last one.
        for (const KRHEVCFrame &e : s->layers[0].dpb)
            if (e.tf.f)
                held = &e;
        EXPECT_NE(held, nullptr);
        if (!held)
            return false;
        // Identifies the picture later: the queue takes a reference to the buffers rather than a
        // copy of the pixels, so the same pointer must come back after the flush has emptied the
        // DPB.
        const uint8_t *queued_data = held->tf.f->data[0];
        EXPECT_GE(nx_container_fifo_write(s->output_queue, held->tf.f, NX_CONTAINER_FIFO_FLAG_REF), 0);
        kr_hevc_flush_decoder(dec);
        int left = 0;
        for (const KRHEVCLayerContext &l : s->layers)
            for (const KRHEVCFrame &e : l.dpb)
                left += e.tf.f != nullptr;
        EXPECT_EQ(left, 0);
        NXFrame *f = nx_frame_alloc();
        // A FIFO gives out its oldest entry, so this also relies on the queue having been empty
        // before the write above.
        EXPECT_EQ(nx_container_fifo_read(s->output_queue, f, 0), 0);
        EXPECT_EQ(f->data[0], queued_data);
        nx_frame_free(&f);
        checked = true;
        // Packet 6 itself is not decoded; the packets after it go to the flushed decoder.
        return false;
    };
    decode("hevc-main10-320x240.mkv", opts);
    EXPECT_TRUE(checked);
}

// The units of an Annex B packet: [start code position, end).
std::vector<std::pair<size_t, size_t>> units_of(const NXPacket *pkt)
{
    std::vector<std::pair<size_t, size_t>> out;
    const uint8_t *d = pkt->data;
    const size_t n = (size_t)pkt->size;
    for (size_t i = 0; i + 3 <= n; i++)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            // A zero just before 00 00 01 belongs to a four-byte start code, not to the unit
            // before it. In 0 0 0 1 A B 0 0 0 1 C the units are [4, 6) and [10, 11).
            if (!out.empty())
                out.back().second = i && d[i - 1] == 0 ? i - 1 : i;
            // The first value is the position just after the three-byte start code, where the unit
            // header is. The end is set to the packet's end until a further start code corrects
            // it.
            out.push_back({i + 3, n});
            i += 2;
        }
    return out;
}

// The first header byte holds a zero bit, the six type bits and the top bit of the layer id. 0x26
// gives type 19.
int unit_type(const NXPacket *pkt, size_t start) { return pkt->data[start] >> 1 & 0x3f; }

// Appends copies of the packet's units chosen by pick, passed through edit.
void append_copies(NXPacket *pkt, const std::function<bool(int)> &pick,
                   const std::function<void(std::vector<uint8_t> &)> &edit)
{
    // The originals stay in front and the copies follow them. They are gathered in a separate
    // vector because the unit positions refer to pkt->data, which must stay as it is until the
    // loop is done.
    std::vector<uint8_t> all(pkt->data, pkt->data + pkt->size);
    for (const auto &[b, e] : units_of(pkt)) {
        if (!pick(unit_type(pkt, b)))
            continue;
        std::vector<uint8_t> unit(pkt->data + b, pkt->data + e);
        edit(unit);
        all.insert(all.end(), {0, 0, 1});
        all.insert(all.end(), unit.begin(), unit.end());
    }
    ASSERT_TRUE(replace_payload(pkt, all));
}

// In HEVC the types below 32 are coded slice segments or reserved for them; parameter sets, SEI
// and the like start at 32.
bool is_slice(int type) { return type < 32; }

// A second copy of a picture's first slice segment: skipped with a
// warning, or fatal for the packet under "explode".
TEST(HevcSliceRules, DuplicatedFirstSegment)
{
    for (bool explode : {false, true}) {
        SCOPED_TRACE(explode);
        PictureMd5Options opts;
        if (explode)
            opts.decoder_options.push_back({"err_detect", "explode"});
        opts.filter = [](int index, NXPacket *pkt) {
            // The copies are not edited, so the packet has a second segment marked as the first of
            // the picture, after the picture's own segments.
            if (index == 3)
                append_copies(pkt, is_slice, [](std::vector<uint8_t> &) {});
            return true;
        };
        // Made anew for each run, so a message from the first run cannot satisfy a check in the
        // second.
        LogCapture log;
        const std::vector<PictureLine> lines = decode("hevc-main-320x240.hevc", opts);
        EXPECT_TRUE(log.contains("Two slices reporting being the first in the same frame.\n"));
        // Only the tolerant run must still give all 20 pictures. Under "explode" the packet fails,
        // so the count is not checked.
        if (explode) {
            EXPECT_TRUE(log.contains("Error parsing NAL unit #")) << log.text();
        } else {
            EXPECT_TRUE(log.contains("Skipping invalid undecodable NALU: ")) << log.text();
            EXPECT_EQ(lines.size(), 20u);
        }
    }
}

// Layer-1 copies of every slice segment: the VPS
// describes one layer, so they are ignored, whatever view_ids asks.
struct ViewCase {
    const char *view_ids; // null: option unset
    const char *message;  // expected error, or null
    // Checked only when no error is expected.
    size_t pictures;
};

void PrintTo(const ViewCase &c, std::ostream *os) { *os << (c.view_ids ? c.view_ids : "unset"); }

class HevcViewIds : public ::testing::TestWithParam<ViewCase> {};

TEST_P(HevcViewIds, OnASingleLayerStream)
{
    const ViewCase &c = GetParam();
    PictureMd5Options opts;
    if (c.view_ids)
        opts.decoder_options.push_back({"view_ids", c.view_ids});
    opts.filter = [](int, NXPacket *pkt) {
        // The layer id's low five bits are the top five of the second header byte, so bit 3 has
        // the value 1 and layer 0 becomes layer 1. The temporal id in the low three bits is
        // untouched.
        append_copies(pkt, is_slice,
                      [](std::vector<uint8_t> &unit) { unit[1] |= 1 << 3; });
        return true;
    };
    LogCapture log;
    std::vector<PictureLine> lines;
    // Called directly, because decode() expects a return of 0 and the refused options must give a
    // negative one.
    const int ret = decode_picture_md5(test_data_path("hevc-main-320x240.hevc"), opts, &lines);
    if (c.message) {
        EXPECT_TRUE(log.contains(c.message)) << log.text();
        EXPECT_LT(ret, 0);
    } else {
        EXPECT_EQ(ret, 0) << log.text();
        EXPECT_EQ(lines.size(), c.pictures);
    }
}

// Unset, -1 and 0 all give the 20 base layer pictures. 7 is a view the VPS does not have, and -1
// is refused when it follows another ID.
INSTANTIATE_TEST_SUITE_P(
    Options, HevcViewIds,
    ::testing::Values(ViewCase{nullptr, nullptr, 20}, ViewCase{"-1", nullptr, 20},
                      ViewCase{"0", nullptr, 20},
                      ViewCase{"7", "View ID 7 not present in VPS\n", 0},
                      ViewCase{"0,-1", "Invalid view ID requested: -1\n", 0}),
    [](const ::testing::TestParamInfo<ViewCase> &i) {
        return nxtest::case_name(i.param.view_ids ? i.param.view_ids : "unset", i.index);
    });

} // namespace
