// Damaged multi-slice streams under frame threads and slice threads: a
// slice dropped, repeated or overlapping the one before, one byte flipped
// in every slice of a picture, a slice cut short, a reference picture
// missing, early in a stream and, for P-only streams, late in it (once
// the decoder reuses buffers of earlier pictures). Whatever the damage, the
// pictures do not depend on how the threads ran nor on what the picture
// buffers held before: several decodes with 2, 4 and 8 frame threads give
// the same pictures, and so do several with 4 slice threads (with
// concealment off, its default there, and on, and with the loop filter kept
// inside each slice), frame threads with concealment off too, and two with
// one thread. Frame threads, whatever their count, conceal as one thread
// does and give its pictures. (Under the tsan preset the test also shows
// that no thread reads rows or table entries that another is still
// writing.)
//
// KORVID_H264_THREAD_RUNS sets the decodes per thread setup (default 2).
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/libnxcodec/decode_units.h"
#include "tests/libnxcodec/h264/annexb_md5.h"
#include "tests/libnxcodec/h264/slice_edit.h"
#include "tests/libnxformat/nal_fixtures.h"
#include "tests/support/log_capture.h"

namespace {

using annexb::Bytes;
using h264edit::is_slice;
using h264edit::split_annexb;
using h264edit::with_first_mb;

struct Stream {
    const char *name;
    int mb_width;
    // The damaged picture is the first reference P picture from this
    // access unit on. Late in a stream the pictures' side tables (vectors,
    // reference indices) come from buffers that earlier pictures used, and
    // which ones differs between one thread and frame threads: what
    // concealment reads must not depend on what they held.
    size_t damage_from;
};

const Stream kStreams[] = {
    {"h264-slices-960x544-cabac-mbs8", 60, 2},     // 8 slices starting inside rows
    {"h264-slices-640x360-cavlc-rows2", 40, 2},    // 2 slices of whole rows
    {"h264-slices-960x544-cabac-rows2-b", 60, 2},  // B pictures
    {"h264-slices-640x360-cavlc-mbs8-b", 40, 2},   // CAVLC, reference B pictures
    {"h264-slices-640x360-cavlc-rows2", 40, 27},   // P only, damaged late
    {"h264-slices-960x544-cavlc-mbs5", 60, 21},    // P only, 5 slices, damaged late
    {"h264-slices-640x360-cabac-mbs3", 40, 27},    // P only, 3 slices, damaged late
    {"h264-slices-640x360-cavlc-mbs8-b", 40, 14},  // a reference B picture, damaged late
    {"h264-slices-960x544-cabac-rows6-b", 60, 14}, // the same, CABAC
};

enum class Damage { None, Drop, Repeat, Overlap, Flip, Cut, MissingRef };

const char *damage_name(Damage d)
{
    switch (d) {
    case Damage::None: return "none";
    case Damage::Drop: return "drop";
    case Damage::Repeat: return "repeat";
    case Damage::Overlap: return "overlap";
    case Damage::Flip: return "flip";
    case Damage::Cut: return "cut";
    case Damage::MissingRef: return "missing_ref";
    }
    return "?";
}

uint32_t first_mb(const Bytes &slice)
{
    BitString in;
    for (size_t i = 1; i < slice.size() && i < 9; i++)
        in.append(slice[i], 8);
    int zeros = 0;
    while (!in.bit(zeros))
        zeros++;
    return (uint32_t)((1u << zeros) - 1 + in.value(zeros + 1, zeros));
}

// The slices of one picture edited; the picture has at least two.
std::vector<Bytes> edit_slices(std::vector<Bytes> s, Damage d, int mb_width)
{
    switch (d) {
    case Damage::Drop: s.erase(s.begin() + 1); break;
    case Damage::Repeat: s.insert(s.begin() + 1, s[1]); break;
    case Damage::Overlap: {
        // A slice announced up to a row earlier, into the slice before it,
        // with a first_mb_in_slice of the same code length. With slices of
        // a fixed macroblock count it ends as much before the next slice
        // as it began early, so the decoded ranges add up to the picture.
        const size_t k = s.size() >= 4 ? 2 : s.size() - 1;
        const uint32_t start = first_mb(s[k - 1]), was = first_mb(s[k]);
        uint32_t shortest = 1;
        while (2 * shortest - 1 <= was)
            shortest *= 2;
        shortest = shortest / 2 - 1;
        uint32_t now = was > (uint32_t)mb_width ? was - (uint32_t)mb_width : 0;
        now = std::max({now, shortest, start + 1});
        s[k] = with_first_mb(s[k], now);
        break;
    }
    case Damage::Flip:
        for (Bytes &b : s)
            b[b.size() / 2] ^= 0x5A;
        break;
    case Damage::Cut: s.back().resize(s.back().size() / 2); break;
    default: break;
    }
    return s;
}

// The stream with its first reference P picture after the second picture
// damaged (or left out).
std::vector<Bytes> damaged_units(const Stream &st, Damage d)
{
    std::vector<Bytes> units =
        annexb::access_units(annexb::read_file(test_data_path(std::string(st.name) + ".h264")));
    if (d == Damage::None)
        return units;
    for (size_t i = st.damage_from; i < units.size(); i++) {
        std::vector<Bytes> head, slices;
        for (Bytes &n : split_annexb(units[i]))
            (is_slice(n) ? slices : head).push_back(std::move(n));
        if (slices.size() < 2 || (slices[0][0] & 31) != 1 || !(slices[0][0] >> 5))
            continue;
        if (d == Damage::MissingRef) {
            units.erase(units.begin() + (ptrdiff_t)i);
            return units;
        }
        for (Bytes &b : edit_slices(std::move(slices), d, st.mb_width))
            head.push_back(std::move(b));
        units[i] = join_annexb(head);
        return units;
    }
    ADD_FAILURE() << "no picture to damage in " << st.name;
    return units;
}

struct ThreadSetup {
    const char *name;
    const char *type;
    bool conceal; // enable_er (on by default with frame threads, off with slice threads)
    bool fast;    // the "fast" flag: slice threads filter only inside their slice
    int threads;
};

const ThreadSetup kSetups[] = {{"frame", "frame", true, false, 4},
                               {"frame2", "frame", true, false, 2},
                               {"frame8", "frame", true, false, 8},
                               {"frame_noer", "frame", false, false, 4},
                               {"slice", "slice", false, false, 4},
                               {"slice_er", "slice", true, false, 4},
                               {"slice_fast", "slice", false, true, 4}};

int runs()
{
    const char *env = std::getenv("KORVID_H264_THREAD_RUNS");
    const int n = env ? std::atoi(env) : 0;
    return n > 0 ? n : 2;
}

struct Case {
    int stream;
    Damage damage;
};

std::string case_name(const Case &c)
{
    std::string n = std::string(kStreams[c.stream].name) + " " + damage_name(c.damage);
    if (kStreams[c.stream].damage_from != 2)
        n += " from " + std::to_string(kStreams[c.stream].damage_from);
    return n;
}

void PrintTo(const Case &c, std::ostream *os) { *os << case_name(c); }

class H264ThreadDamage : public ::testing::TestWithParam<Case> {};

TEST_P(H264ThreadDamage, SamePicturesEveryRun)
{
    const Case &c = GetParam();
    const std::vector<Bytes> units = damaged_units(kStreams[c.stream], c.damage);
    LogCapture quiet(NX_LOG_QUIET);
    const std::vector<std::string> single = annexb::decode_lines(units, 1, nullptr);
    ASSERT_FALSE(single.empty());
    // No sample of a picture is left as the buffer held it before.
    EXPECT_EQ(annexb::decode_lines(units, 1, nullptr), single);
    if (c.damage == Damage::None) {
        EXPECT_EQ(single, annexb::read_reference(std::string(kStreams[c.stream].name) +
                                                 ".framemd5"));
    }
    for (const ThreadSetup &s : kSetups) {
        testdec::DecodeSetup setup;
        setup.threads = s.threads;
        setup.thread_type = s.type;
        if (s.conceal != (std::string(s.type) == "frame"))
            setup.options.push_back({"enable_er", s.conceal ? "1" : "0"});
        if (s.fast)
            setup.options.push_back({"flags2", "fast"});
        auto decode = [&] {
            std::vector<std::string> lines;
            testdec::decode_units("h264", units, setup, [&](const NXFrame *frame) {
                lines.push_back(annexb::picture_line(frame));
            });
            return lines;
        };
        const std::vector<std::string> first = decode();
        for (int r = 1; r < runs(); r++)
            EXPECT_EQ(decode(), first) << s.name << " run " << r;
        if (std::getenv("KORVID_H264_THREAD_RUNS"))
            std::printf("%-54s %-10s %d runs, %2zu pictures, all %s; single %s %s\n",
                        case_name(c).c_str(), s.name, runs(),
                        first.size(), annexb::lines_digest(first).c_str(),
                        annexb::lines_digest(single).c_str(),
                        first == single ? "(equal)" : "(differs)");
        // Frame threads decode and conceal each picture as one thread does,
        // whatever their count.
        if (std::string(s.type) == "frame" && s.conceal) {
            EXPECT_EQ(first, single) << s.name;
        }
    }
}

std::vector<Case> all_cases()
{
    std::vector<Case> out;
    for (int s = 0; s < (int)(sizeof(kStreams) / sizeof(kStreams[0])); s++)
        for (Damage d : {Damage::None, Damage::Drop, Damage::Repeat, Damage::Overlap,
                         Damage::Flip, Damage::Cut, Damage::MissingRef})
            out.push_back({s, d});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, H264ThreadDamage, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             std::string n = case_name(info.param);
                             for (char &ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

} // namespace

namespace {

// Without concealment (slice threads' default) the macroblocks of a
// dropped slice are mid-grey, not what the buffer held.
TEST(H264ThreadDamage, DroppedSliceIsGreyWithoutConcealment)
{
    const Stream &st = kStreams[0];
    const std::vector<Bytes> units = damaged_units(st, Damage::Drop);
    const std::vector<Bytes> intact = damaged_units(st, Damage::None);
    size_t k = 0;
    while (k < units.size() && units[k] == intact[k])
        k++;
    ASSERT_LT(k, units.size());
    LogCapture quiet(NX_LOG_QUIET);
    std::vector<Bytes> pictures;
    annexb::decode_lines(units, 4, "slice", nullptr, &pictures);
    ASSERT_GT(pictures.size(), k);
    // Output order is decoding order in this stream (no B pictures).
    const Bytes &p = pictures[k];
    const int width = 16 * st.mb_width, height = 544;
    const uint32_t first = 255, last = 2 * 255 - 1; // slice 1
    for (uint32_t mb = first; mb <= last; mb++) {
        const int mx = (int)(mb % (uint32_t)st.mb_width), my = (int)(mb / (uint32_t)st.mb_width);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                ASSERT_EQ(p[(size_t)(16 * my + y) * width + 16 * mx + x], 128)
                    << "macroblock " << mb;
        const size_t cb = (size_t)width * height + (size_t)(8 * my) * (width / 2) + 8 * mx;
        EXPECT_EQ(p[cb], 128);
        EXPECT_EQ(p[cb + (size_t)width * height / 4], 128);
    }
}

} // namespace
