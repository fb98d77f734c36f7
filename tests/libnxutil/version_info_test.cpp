/*
 * Pins the version string, the packed version number and parts of the configure line that the
 * library reports.
 */
#include <gtest/gtest.h>

#include <string>

#include "libnxutil/version.h"
#include "libnxutil/version_info.h"

namespace {

TEST(VersionInfo, ReportsTheBuild)
{
    EXPECT_STREQ(nx_version_info(), "8.1.1");
    // The major number 60 sits from bit 16 up, the minor 26 in bits 8 to 15 and the micro 101 in
    // the low byte.
    EXPECT_EQ(nxutil_version(), 60u * 65536 + 26 * 256 + 101);
    EXPECT_EQ(nxutil_version(), (unsigned)LIBNXUTIL_VERSION_INT);
    const std::string conf = nxutil_configuration();
    EXPECT_EQ(conf.rfind("--prefix=", 0), 0u);
    EXPECT_NE(conf.find(" --enable-pthreads --disable-everything"), std::string::npos);
    EXPECT_NE(conf.find("--pkg-config=pkg-config --pkg-config-flags=--static"), std::string::npos);
    EXPECT_STRNE(nxutil_license(), "");
}

}  // namespace
