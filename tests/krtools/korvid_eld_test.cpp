// The built program on AAC-ELD with low-delay SBR, which the decoder does
// not have: refused at opening with a line that names what is refused, a
// failing exit and no output file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

TEST(KorvidEld, LowDelaySbrIsRefusedWithoutOutput)
{
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / "kr_eldcli";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string out = (dir / "out.mp4").string();
    int status = -1;
    const std::string log = run_command(std::string("'") + KORVID_EXE +
                                            "' -hide_banner -nostdin -y -i '" +
                                            test_data_path("eld512-sbr-64k-stereo.m4a") + "' '" +
                                            out + "' 2>&1",
                                        &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(log.find("does not support AAC-ELD with Low Delay SBR"), std::string::npos) << log;
    // Refused by design: no advice to update or to upload the file, and
    // the last line says what is refused.
    EXPECT_EQ(log.find("Update your Korvid version"), std::string::npos) << log;
    EXPECT_EQ(log.find("patches welcome"), std::string::npos) << log;
    std::string last = log.substr(0, log.find_last_not_of('\n') + 1);
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_NE(last.find("the aac decoder refuses"), std::string::npos) << log;
    EXPECT_NE(last.find("coding tool that this build does not decode"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(out));
    std::filesystem::remove_all(dir);
}

} // namespace
