// Damaged HEVC streams under frame threads, wavefront slice threads and
// both: a slice dropped, a slice cut short, a slice repeated after the one
// that follows it (an address that goes back), and bits flipped in every
// slice of a picture, in two reference pictures of streams with several
// slices a picture, wavefront entry points and B pyramids. Whatever the
// damage, the pictures depend neither on how the threads ran nor on what
// the picture buffers held before: every decode of one thread setup gives
// the same pictures, and frame threads give the pictures of one thread.
// (Under the tsan preset the test also shows that no thread reads rows or
// reference lists another thread is still writing.)
//
// KORVID_HEVC_THREAD_RUNS sets the decodes per thread setup (default 3);
// when set, one MD5 line per setup is printed.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/libnxcodec/decode_units.h"
#include "tests/libnxcodec/h264/annexb_md5.h"
#include "tests/libnxcodec/hevc/stream_damage.h"
#include "tests/support/log_capture.h"

namespace {

using hevcdamage::Bytes;
using hevcdamage::Damage;
using hevcdamage::damage_name;

struct Stream {
    const char *name; // below tests/data/hevc, without ".hevc"
    bool several_slices;
};

const Stream kStreams[] = {
    {"inter-slices4-wpp", true},      // 4 slices with wavefront entry points, B pictures
    {"slices-wpp-720p", true},        // 1280x720, 4 slices with wavefront entry points
    {"inter-open-gop-slices2", true}, // 2 slices, open GOP (CRA and RASL pictures)
    {"inter-b8-pyramid", false},      // one slice, B pyramid of 8
};

// The stream with two reference pictures (decode order 3 and 6) damaged.
std::vector<Bytes> damaged_packets(const Stream &st, Damage d)
{
    if (d == Damage::None)
        return hevcdamage::damaged_packets(st.name, {});
    return hevcdamage::damaged_packets(st.name, {{3, d}, {6, d}});
}

struct ThreadSetup {
    const char *name;
    int threads;
    const char *type; // null: the default kinds
};

const ThreadSetup kSetups[] = {{"frame4", 4, "frame"}, {"slice4", 4, "slice"}, {"threads8", 8, nullptr}};

int runs()
{
    const char *env = std::getenv("KORVID_HEVC_THREAD_RUNS");
    const int n = env ? std::atoi(env) : 0;
    return n > 0 ? n : 3;
}

std::vector<std::string> decode(const std::vector<Bytes> &packets, int threads, const char *type)
{
    std::vector<std::string> lines;
    testdec::DecodeSetup setup;
    setup.threads = threads;
    setup.thread_type = type;
    testdec::decode_units("hevc", packets, setup,
                          [&](const NXFrame *f) { lines.push_back(annexb::picture_line(f)); });
    return lines;
}

// x265's reconstruction MD5s, one a picture in output order.
std::vector<std::string> reference_md5s(const Stream &st)
{
    std::vector<std::string> out;
    const Bytes text = annexb::read_file(test_data_path(std::string("hevc/") + st.name + ".md5"));
    std::string line;
    for (uint8_t c : text) {
        if (c == '\n') {
            if (!line.empty())
                out.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    if (!line.empty())
        out.push_back(line);
    return out;
}

struct Case {
    int stream;
    Damage damage;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << kStreams[c.stream].name << " " << damage_name(c.damage);
}

class HevcThreadDamage : public ::testing::TestWithParam<Case> {};

TEST_P(HevcThreadDamage, SamePicturesEveryRun)
{
    const Case &c = GetParam();
    const Stream &st = kStreams[c.stream];
    const std::vector<Bytes> packets = damaged_packets(st, c.damage);
    LogCapture quiet(NX_LOG_QUIET);
    const std::vector<std::string> single = decode(packets, 1, nullptr);
    ASSERT_FALSE(single.empty());
    for (int r = 1; r < runs(); r++)
        ASSERT_EQ(decode(packets, 1, nullptr), single) << "one thread, run " << r;
    if (c.damage == Damage::None) {
        const std::vector<std::string> ref = reference_md5s(st);
        ASSERT_EQ(single.size(), ref.size());
        for (size_t i = 0; i < ref.size(); i++)
            EXPECT_EQ(single[i].substr(single[i].rfind(' ') + 1), ref[i]) << "picture " << i;
    }
    const bool print = std::getenv("KORVID_HEVC_THREAD_RUNS") != nullptr;
    if (print)
        std::printf("%-24s %-7s %-9s %2zu pictures %s\n", st.name, damage_name(c.damage),
                    "single", single.size(), annexb::lines_digest(single).c_str());
    for (const ThreadSetup &s : kSetups) {
        const std::vector<std::string> first = decode(packets, s.threads, s.type);
        for (int r = 1; r < runs(); r++)
            ASSERT_EQ(decode(packets, s.threads, s.type), first) << s.name << ", run " << r;
        if (print)
            std::printf("%-24s %-7s %-9s %2zu pictures %s%s\n", st.name, damage_name(c.damage),
                        s.name, first.size(), annexb::lines_digest(first).c_str(),
                        first == single ? " (as one thread)" : "");
        // Frame threads decode each picture as one thread does; wavefront
        // rows below a failed row go on as far as their data allows,
        // where one thread stops the slice, so slice threads may differ
        // on damaged wavefront slices.
        if (std::string(s.name) == "frame4" || c.damage == Damage::None) {
            EXPECT_EQ(first, single) << s.name;
        }
    }
}

std::vector<Case> all_cases()
{
    std::vector<Case> out;
    for (int s = 0; s < (int)(sizeof(kStreams) / sizeof(kStreams[0])); s++) {
        out.push_back({s, Damage::None});
        out.push_back({s, Damage::Cut});
        out.push_back({s, Damage::Flip});
        if (kStreams[s].several_slices) {
            out.push_back({s, Damage::Drop});
            out.push_back({s, Damage::Repeat});
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, HevcThreadDamage, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             std::string n = std::string(kStreams[info.param.stream].name) +
                                             "_" + damage_name(info.param.damage);
                             for (char &ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

} // namespace

namespace {

// The share of luma samples that are exactly mid-grey in each picture.
std::vector<double> grey_shares(const std::vector<Bytes> &packets)
{
    std::vector<double> out;
    testdec::decode_units("hevc", packets, {}, [&](const NXFrame *f) {
        size_t grey = 0;
        for (int y = 0; y < f->height; y++)
            for (int x = 0; x < f->width; x++)
                grey += f->data[0][(ptrdiff_t)y * f->linesize[0] + x] == 128;
        out.push_back(double(grey) / (double(f->width) * f->height));
    });
    return out;
}

// The CTBs of a dropped slice (a quarter of an intra picture) are
// mid-grey but for the rows the loop filter changes at their edges.
TEST(HevcConcealment, DroppedSliceIsMidGrey)
{
    LogCapture quiet(NX_LOG_QUIET);
    const std::vector<double> intact = grey_shares(hevcdamage::damaged_packets("intra-slices4", {}));
    const std::vector<double> damaged =
        grey_shares(hevcdamage::damaged_packets("intra-slices4", {{1, Damage::Drop}}));
    ASSERT_EQ(intact.size(), 2u);
    ASSERT_EQ(damaged.size(), 2u);
    EXPECT_EQ(damaged[0], intact[0]);
    EXPECT_LT(intact[1], 0.05);
    EXPECT_GT(damaged[1], 0.18);
    EXPECT_LT(damaged[1], 0.30);
}

} // namespace
