// The H.264 decoder's pictures equal the fixtures' .framemd5 references,
// picture by picture, with one thread, frame threads and slice threads.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/tools/picture_md5.h"

namespace {

// Decodes a fixture to one text line per picture and compares the lines with those of its
// reference. Each case names a fixture, a reference and a threading mode, and the macro expands
// one fixture into three such cases. The reference is loaded first, so one that is absent or empty
// fails the test before any decoding.
std::vector<std::string> reference_lines(const std::string &name)
{
    std::vector<std::string> out;
    std::ifstream f(test_data_path(name + ".framemd5"));
    std::string line;
    while (std::getline(f, line))
        if (!line.empty() && line[0] != '#')
            out.push_back(line);
    return out;
}

struct Md5Case {
    const char *file;
    const char *reference;
    int threads;
    const char *thread_type;
};

std::string md5_case_name(const ::testing::TestParamInfo<Md5Case> &info)
{
    std::string n = std::string(info.param.reference) + "_" +
                    (info.param.threads == 1 ? std::string("single") : info.param.thread_type);
    // gtest allows only letters, digits and underscores in these names, so h264-cbp-cavlc with one
    // thread becomes h264_cbp_cavlc_single.
    for (char &c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
}

class H264DecodeMd5 : public ::testing::TestWithParam<Md5Case> {};

TEST_P(H264DecodeMd5, EveryPictureEqualsTheReference)
{
    const Md5Case &c = GetParam();
    const std::vector<std::string> ref = reference_lines(c.reference);
    ASSERT_FALSE(ref.empty());
    PictureMd5Options opts;
    opts.threads = c.threads;
    // Null in the one-thread cases, which leaves the option at its default.
    if (c.thread_type)
        opts.thread_type = c.thread_type;
    std::vector<PictureLine> lines;
    ASSERT_EQ(decode_picture_md5(test_data_path(c.file), opts, &lines), 0);
    // Must hold before the loop, which indexes lines by positions in the reference.
    ASSERT_EQ(lines.size(), ref.size());
    for (size_t i = 0; i < ref.size(); i++)
        EXPECT_EQ(picture_line_text(lines[i]), ref[i]) << "picture " << i;
}

#define MD5_CASES(file, ref)                                                                    \
    Md5Case{file, ref, 1, nullptr}, Md5Case{file, ref, 4, "frame"}, Md5Case{file, ref, 4, "slice"}

const Md5Case kMd5Cases[] = {
    MD5_CASES("h264-cbp-cavlc.mp4", "h264-cbp-cavlc"),
};

INSTANTIATE_TEST_SUITE_P(Fixtures, H264DecodeMd5, ::testing::ValuesIn(kMd5Cases), md5_case_name);

} // namespace
