// H.264 pictures with an H.274 film grain characteristics SEI come out
// grained (unless the parameters are exported instead), the same with
// frame threads as with one thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "tests/libnxcodec/bits_helpers.h"
#include "tests/libnxcodec/h264/annexb_md5.h"
#include "tests/libnxformat/nal_fixtures.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// SEI NAL unit with one film grain characteristics message: additive,
// every component one interval over all intensities.
Bytes grain_sei()
{
    BitString b;
    b.append("0");   // cancel flag
    b.append(0, 2);  // model_id: frequency filtering
    b.append("0");   // no separate colour description
    b.append(0, 2);  // blending: additive
    b.append(2, 4);  // log2_scale_factor
    b.append("111"); // every component
    for (int c = 0; c < 3; c++) {
        b.append(0, 8); // one interval
        b.append(2, 3); // three model values
        b.append(0, 8);
        b.append(255, 8);
        b.append_se(c ? 200 : 300);
        b.append_se(6);
        b.append_se(9);
    }
    b.append_ue(1); // repetition period
    while (b.size() % 8)
        b.append("0");
    const Bytes payload = b.bytes();
    Bytes rbsp = {0x06, 19, static_cast<uint8_t>(payload.size())};
    rbsp.insert(rbsp.end(), payload.begin(), payload.end());
    rbsp.push_back(0x80);
    return escape_rbsp(rbsp);
}

// The access unit with the SEI unit placed before its first slice.
Bytes with_grain(const Bytes &au)
{
    const Bytes sei = grain_sei();
    for (size_t i = 0; i + 3 < au.size(); i++) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 &&
            ((au[i + 3] & 31) == 1 || (au[i + 3] & 31) == 5)) {
            Bytes out(au.begin(), au.begin() + static_cast<ptrdiff_t>(i));
            out.insert(out.end(), {0, 0, 1});
            out.insert(out.end(), sei.begin(), sei.end());
            out.insert(out.end(), au.begin() + static_cast<ptrdiff_t>(i), au.end());
            return out;
        }
    }
    return au;
}

TEST(H264FilmGrain, SeiGrainIsSynthesised)
{
    const std::string name = "h264-bidc0-spatial";
    const std::vector<std::string> plain = annexb::read_reference(name + ".framemd5");
    ASSERT_FALSE(plain.empty());
    std::vector<Bytes> units = annexb::access_units(annexb::read_file(test_data_path(name + ".h264")));
    for (Bytes &u : units)
        u = with_grain(u);

    LogCapture log(NX_LOG_WARNING);
    const std::vector<std::string> grained = annexb::decode_lines(units, 1, nullptr);
    ASSERT_EQ(grained.size(), plain.size());
    for (size_t i = 0; i < plain.size(); i++)
        EXPECT_NE(grained[i], plain[i]) << "picture " << i;
    EXPECT_EQ(annexb::decode_lines(units, 4, "frame"), grained);
    EXPECT_TRUE(log.entries().empty()) << log.text();

    // Exported instead of applied: the pictures as decoded.
    const std::vector<std::string> exported = annexb::decode_lines(
        units, 1, nullptr,
        [](NXCodecContext *c) { c->export_side_data |= NX_CODEC_EXPORT_DATA_FILM_GRAIN; });
    EXPECT_EQ(exported, plain);
}

} // namespace
