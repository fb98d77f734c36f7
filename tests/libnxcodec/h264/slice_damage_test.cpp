// Damaged multi-slice pictures: one picture of an eight-slice CABAC stream
// (slices starting inside macroblock rows) gets a slice that overlaps the
// one before it, a slice sent twice, or a slice left out. With one thread,
// frame threads and slice threads, every picture still comes out; the
// damaged picture keeps every macroblock row away from the damage as the
// intact stream gives it, the damage is concealed where concealment runs,
// the pictures before it and from the next IDR picture on are exact.
// (Run under the sanitize preset, the test also shows that no damage
// makes the decoder read or write outside its tables.)
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/libnxcodec/bits_helpers.h"
#include "tests/libnxcodec/h264/annexb_md5.h"
#include "tests/libnxcodec/h264/slice_edit.h"
#include "tests/libnxformat/nal_fixtures.h"
#include "tests/support/log_capture.h"

namespace {

using annexb::Bytes;
using h264edit::is_slice;
using h264edit::split_annexb;
using h264edit::with_first_mb;

constexpr const char *kStream = "h264-slices-960x544-cabac-mbs8";
constexpr int kMbWidth = 60, kMbHeight = 34;
constexpr int kSliceMbs = 255;   // slice-max-mbs of the stream: 8 slices
constexpr int kDamaged = 3;      // a P picture
constexpr int kNextIdr = 10;     // key-int-max of the stream

struct Damage {
    const char *name;
    std::vector<std::pair<int, int>> rows; // macroblock rows the damage may reach
    std::function<std::vector<Bytes>(const std::vector<Bytes> &)> edit; // slices -> slices
    bool concealed; // concealment has something to repair
};

// Slice 3 (macroblocks 765..1019) announced at 700: slice 2 stops there,
// in error, so concealment redraws its end; slice 3 leaves its own end
// undecoded.
std::vector<Bytes> overlap(const std::vector<Bytes> &s)
{
    std::vector<Bytes> out = s;
    out[3] = with_first_mb(s[3], 700);
    return out;
}
// Slice 5 twice in a row. Slice threads keep the first copy and refuse
// the second; one thread decodes it again, over the same macroblocks, and
// filters its edges a second time.
std::vector<Bytes> repeat(const std::vector<Bytes> &s)
{
    std::vector<Bytes> out = s;
    out.insert(out.begin() + 5, s[5]);
    return out;
}
// Slice 2 left out.
std::vector<Bytes> drop(const std::vector<Bytes> &s)
{
    std::vector<Bytes> out = s;
    out.erase(out.begin() + 2);
    return out;
}

constexpr int first_row(int slice) { return slice * kSliceMbs / kMbWidth; }
constexpr int last_row(int slice) { return ((slice + 1) * kSliceMbs - 1) / kMbWidth; }

const Damage kDamages[] = {
    {"overlap", {{first_row(2), last_row(3)}}, overlap, true},
    {"repeat", {{first_row(5), first_row(5)}, {last_row(5), last_row(5)}}, repeat, false},
    {"drop", {{first_row(2), last_row(2)}}, drop, true},
};

struct DamageCase {
    int damage; // index into kDamages
    int threads;
    const char *type; // null: one thread
};

void PrintTo(const DamageCase &c, std::ostream *os)
{
    *os << kDamages[c.damage].name << " " << (c.type ? c.type : "single");
}

class H264SliceDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(H264SliceDamage, IntactRowsKeptDamageConcealed)
{
    const DamageCase &c = GetParam();
    const Damage &d = kDamages[c.damage];
    std::vector<Bytes> units =
        annexb::access_units(annexb::read_file(test_data_path(std::string(kStream) + ".h264")));
    const std::vector<std::string> want = annexb::read_reference(std::string(kStream) + ".framemd5");
    ASSERT_EQ(units.size(), want.size());

    std::vector<Bytes> clean;
    ASSERT_EQ(annexb::decode_lines(units, 1, nullptr, nullptr, &clean), want);

    std::vector<Bytes> nals = split_annexb(units[kDamaged]);
    std::vector<Bytes> head, slices;
    for (const Bytes &n : nals)
        (is_slice(n) ? slices : head).push_back(n);
    ASSERT_EQ(slices.size(), 8u);
    const std::vector<Bytes> edited = d.edit(slices);
    head.insert(head.end(), edited.begin(), edited.end());
    units[kDamaged] = join_annexb(head);

    LogCapture log(NX_LOG_INFO);
    std::vector<Bytes> got;
    const std::vector<std::string> lines =
        annexb::decode_lines(units, c.threads, c.type, nullptr, &got);
    ASSERT_EQ(lines.size(), want.size()) << log.text();
    for (size_t i = 0; i < want.size(); i++)
        if ((int)i < kDamaged || (int)i >= kNextIdr) {
            EXPECT_EQ(lines[i], want[i]) << "picture " << i;
        }

    // Luma rows of whole macroblock rows, one row of margin around the
    // damage (the loop filter crosses slice edges).
    const size_t width = 16 * kMbWidth;
    const Bytes &a = got[kDamaged], &b = clean[kDamaged];
    ASSERT_EQ(a.size(), b.size());
    for (int row = 0; row < kMbHeight; row++) {
        if (std::any_of(d.rows.begin(), d.rows.end(), [&](const std::pair<int, int> &r) {
                return row >= r.first - 1 && row <= r.second + 1;
            }))
            continue;
        const auto from = (ptrdiff_t)(16 * row * width), to = from + (ptrdiff_t)(16 * width);
        EXPECT_TRUE(std::equal(a.begin() + from, a.begin() + to, b.begin() + from))
            << "macroblock row " << row;
    }
    // Concealment runs with one thread and frame threads (it is off by
    // default with slice threads).
    const bool conceals = !c.type || std::string(c.type) == "frame";
    if (d.concealed && conceals) {
        EXPECT_TRUE(log.contains("concealing ")) << log.text();
    }
    if (d.concealed) {
        EXPECT_NE(lines[kDamaged], want[kDamaged]); // the damage is real
    } else if (c.type && std::string(c.type) == "slice") {
        EXPECT_EQ(lines[kDamaged], want[kDamaged]);
    }
}

std::vector<DamageCase> all_cases()
{
    std::vector<DamageCase> out;
    for (int d = 0; d < (int)(sizeof(kDamages) / sizeof(kDamages[0])); d++)
        for (const auto &[threads, type] :
             {std::pair<int, const char *>{1, nullptr}, {4, "frame"}, {4, "slice"}})
            out.push_back({d, threads, type});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, H264SliceDamage, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<DamageCase> &info) {
                             return std::string(kDamages[info.param.damage].name) + "_" +
                                    (info.param.type ? info.param.type : "single");
                         });

} // namespace
