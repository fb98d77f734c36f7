// The HEVC decoder's pictures do not depend on the CPU: every stream
// decodes to the same pictures with the CPU flags forced to each level this
// machine has (no SIMD first) as with the detected ones, and, where
// libde265 reads the stream, to libde265's pictures. The weighted-pred
// streams (x265 --weightp --weightb over a fade, 8 and 10 bits) weight
// every inter picture; every stream also runs with 8 frame threads. The
// small inter streams (with their own recon MD5s elsewhere) cover further
// prediction shapes.
#ifdef KORVID_HAVE_DE265
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/libnxcodec/hevc/de265_helpers.h"
#include "tests/support/check_dsp.h"
#include "tests/support/log_capture.h"
#include "tests/support/param_name.h"

namespace {

struct LevelCase {
    const char *file;
    bool de265;  // libde265 reads it the same way
};

de265::Packets read_units(const char *file)
{
    std::ifstream in(test_data_path(file), std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    return de265::access_units(data);
}

class HevcCpuLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(HevcCpuLevels, SamePicturesAtEveryLevel)
{
    const LevelCase &c = GetParam();
    const de265::Packets units = read_units(c.file);
    ASSERT_FALSE(units.empty());
    std::vector<de265::Planes> detected;
    ASSERT_GT(de265::korvid_decode(units, 1, nullptr, &detected), 0);
    if (c.de265) {
        std::vector<de265::Planes> ref;
        de265::reference_decode(units, 0, &ref);
        EXPECT_TRUE(de265::same_pictures(detected, ref)) << "against libde265";
    }
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        std::vector<de265::Planes> ours;
        {
            check_dsp::ScopedCpuFlags force(level.flags);
            de265::korvid_decode(units, 1, nullptr, &ours);
        }
        EXPECT_TRUE(ours == detected) << "CPU level " << level.name;
    }
    std::vector<de265::Planes> threaded;
    de265::korvid_decode(units, 8, "frame", &threaded);
    EXPECT_TRUE(threaded == detected) << "8 frame threads";
}

const LevelCase kCases[] = {
    {"hevc-main-320x240.hevc", true},
    {"hevc-main10-320x240.hevc", false},
    {"hevc/weighted-pred.hevc", true},
    {"hevc/weighted-pred-main10.hevc", true},
    {"hevc/main12.hevc", false},
    {"hevc/inter-weighted-amp.hevc", false},
    {"hevc/inter-b8-pyramid.hevc", false},
    {"hevc/inter-merge5.hevc", false},
    {"hevc/inter-slices2-wpp.hevc", false},
};

INSTANTIATE_TEST_SUITE_P(Streams, HevcCpuLevels, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LevelCase> &i) {
                             return nxtest::case_name(i.param.file, i.index);
                         });

}  // namespace
#endif
