// The full help lists the resampler's option class.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/command.h"

namespace {

TEST(KorvidHelp, FullHelpListsResamplerOptions)
{
    int status = -1;
    const std::string out = run_command(std::string(KORVID_EXE) + " -hide_banner -h full", &status);
    EXPECT_EQ(0, status);
    // The class heading has to be there before the option checks mean anything, so a missing one
    // stops the test here.
    const size_t at = out.find("PXResampler NXOptions:\n");
    ASSERT_NE(std::string::npos, at);
    const std::string rest = out.substr(at);
    // The space after each name ends the match there, so a longer option that merely begins alike
    // does not count.
    for (const char *opt : {"-isr ", "-ochl ", "-dither_method ", "-filter_type ", "-output_sample_bits "})
        EXPECT_NE(std::string::npos, rest.find(opt)) << opt;
    EXPECT_NE(std::string::npos, rest.find("set pxr Kaiser window beta (from 2 to 16) (default 9)"));
}

}  // namespace
