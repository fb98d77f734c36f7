// The korvid program lists the AV1 encoder of the build.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/command.h"

namespace {

TEST(KorvidSvtAv1, EncodersListTheAv1Encoder)
{
    int status = -1;
    const std::string out =
        run_command(std::string("'") + KORVID_EXE + "' -hide_banner -encoders 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(" V..... libsvtav1            SVT-AV1(Scalable Video Technology for AV1) "
                       "encoder (codec av1)\n"),
              std::string::npos)
        << out;
}

} // namespace
