// HDR10 metadata through korvid, checked from outside: an x265 HDR10 stream
// (PQ, BT.2020, mastering display and content light level) re-encoded to
// MP4 keeps its mdcv and clli boxes while the transfer stays PQ, and loses
// them once a filter chain has tone-mapped it to BT.709; mediainfo must
// agree in both cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

// x265 3.5, 64x64 Main 10, three pictures of a 10-bit gradient, muxed by
// mkvmerge (the metadata is only in-band, in SEI):
//   x265 --input in.yuv --input-res 64x64 --fps 25 --input-depth 10
//     --output-depth 10 --profile main10 --frames 3 --preset ultrafast --no-info
//     --hdr10 --hdr10-opt --master-display
//     "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)"
//     --max-cll 1000,400 --colorprim bt2020 --transfer smpte2084
//     --colormatrix bt2020nc --range limited -o hdr10.hevc
//   mkvmerge -o hevc-hdr10-64x64.mkv hdr10.hevc
const char kInput[] = "hevc-hdr10-64x64.mkv";

const char kToneMap[] = "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
                        "tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,"
                        "format=yuv420p";

struct HdrCase {
    const char *name;
    const char *filters; // -vf graph, or empty
    bool hdr;            // metadata expected in the output
    const char *transfer; // mediainfo's transfer characteristics
};

const HdrCase kCases[] = {
    {"Reencoded", "", true, "PQ"},
    {"ScaledOnly", "scale=128:96", true, "PQ"},
    // The 10-bit to 8-bit step keeps the transfer.
    {"FormatOnly", "format=yuv420p", true, "PQ"},
    {"ToneMapped", kToneMap, false, "BT.709"},
};

class KorvidHdrMetadata : public ::testing::TestWithParam<HdrCase> {};

// Whether the four bytes of a box type occur anywhere in the file (chance
// matches in three 64x64 AV1 frames are unlikely enough).
bool has_fourcc(const std::string &file, const char *tag)
{
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.find(tag) != std::string::npos;
}

TEST_P(KorvidHdrMetadata, MasteringAndLightLevelFollowTheTransfer)
{
    if (!have_tool("mediainfo"))
        GTEST_SKIP() << "mediainfo missing";
    const HdrCase &c = GetParam();
    const std::string out = ::testing::TempDir() + "korvid_hdr_" + c.name + ".mp4";
    std::string cmd = std::string(KORVID_EXE) + " -nostdin -hide_banner -loglevel error -y -i '" +
                      test_data_path(kInput) + "'";
    if (*c.filters)
        cmd += std::string(" -vf '") + c.filters + "'";
    cmd += " -c:v libsvtav1 -preset 12 '" + out + "' </dev/null 2>&1";
    int status = 0;
    const std::string log = run_command(cmd, &status);
    ASSERT_EQ(status, 0) << log;

    EXPECT_EQ(has_fourcc(out, "mdcv"), c.hdr);
    EXPECT_EQ(has_fourcc(out, "clli"), c.hdr);

    // "HDR format|MaxCLL|transfer" as mediainfo reads them.
    std::string info = run_command(
        "mediainfo --Inform='Video;%HDR_Format%|%MaxCLL%|%transfer_characteristics%' '" + out + "'",
        &status);
    ASSERT_EQ(status, 0);
    while (!info.empty() && (info.back() == '\n' || info.back() == '\r'))
        info.pop_back();
    if (c.hdr)
        EXPECT_EQ(info, std::string("SMPTE ST 2086|1000 cd/m2|") + c.transfer);
    else
        EXPECT_EQ(info, std::string("||") + c.transfer);
    std::filesystem::remove(out);
}

INSTANTIATE_TEST_SUITE_P(Transfers, KorvidHdrMetadata, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HdrCase> &p) {
                             return std::string(p.param.name);
                         });

} // namespace
