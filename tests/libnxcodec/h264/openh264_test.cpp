// A four-slice Constrained Baseline stream made by openh264's encoder
// decodes with one thread, frame threads and slice threads to exactly the
// pictures openh264's own decoder gives.
#include <gtest/gtest.h>

#if KORVID_HAVE_OPENH264

#include <ostream>
#include <string>
#include <vector>

#include "tests/libnxcodec/h264/openh264_helpers.h"

namespace {

// Encodes one short stream, decodes it with both decoders and compares the pictures.
// SetUpTestSuite fills the shared packets and reference pictures once, before the first
// parameterised run; each run then decodes the same packets under its own thread setting. Since
// the runs share this state they must leave it unchanged until TearDownTestSuite deletes it.
constexpr int kWidth = 320, kHeight = 240, kFrames = 30;

struct ThreadCase {
    int threads;
    const char *type;
};

// A null type goes with the single-thread case and is printed as "single", because streaming a
// null char pointer is undefined.
void PrintTo(const ThreadCase &c, std::ostream *os)
{
    *os << c.threads << " " << (c.type ? c.type : "single");
}

class H264Openh264 : public ::testing::TestWithParam<ThreadCase> {
protected:
    static void SetUpTestSuite()
    {
        packets_ = new oh264::Packets(oh264::encode_stream(kWidth, kHeight, kFrames, 4, 600000));
        reference_ = new std::vector<oh264::Planes>();
        oh264::reference_decode(*packets_, reference_);
    }
    static void TearDownTestSuite()
    {
        delete packets_;
        delete reference_;
        packets_ = nullptr;
        reference_ = nullptr;
    }
    static oh264::Packets *packets_;
    static std::vector<oh264::Planes> *reference_;
};

oh264::Packets *H264Openh264::packets_;
std::vector<oh264::Planes> *H264Openh264::reference_;

TEST_P(H264Openh264, FourSliceStreamMatchesItsDecoder)
{
    ASSERT_EQ(packets_->size(), (size_t)kFrames);
    ASSERT_EQ(reference_->size(), (size_t)kFrames);
    std::vector<oh264::Planes> ours;
    oh264::korvid_decode(*packets_, GetParam().threads, GetParam().type, &ours);
    // Fatal on purpose: the loop below indexes the reference with positions taken from ours, so
    // unequal sizes would read past its end.
    ASSERT_EQ(ours.size(), reference_->size());
    for (size_t i = 0; i < ours.size(); i++)
        EXPECT_TRUE(ours[i] == (*reference_)[i]) << "picture " << i;
}

INSTANTIATE_TEST_SUITE_P(Threads, H264Openh264,
                         ::testing::Values(ThreadCase{1, nullptr}, ThreadCase{4, "frame"},
                                           ThreadCase{4, "slice"}),
                         [](const ::testing::TestParamInfo<ThreadCase> &info) {
                             return info.param.threads == 1 ? std::string("single")
                                                            : std::string(info.param.type);
                         });

} // namespace

#endif
