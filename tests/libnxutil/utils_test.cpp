/*
 * Checks small helpers of libnxutil: names for media and picture types, text for four-character
 * codes, the length of terminated integer lists, and the check on the FPU state. The tests share
 * no state and can run in any order. The death tests expect the call to abort, which googletest
 * runs in a child process, so the abort and the register state behind it don't reach the other
 * tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "libnxutil/error.h"
#include "libnxutil/utils.h"

namespace {

TEST(Utils, MediaTypeNames)
{
    EXPECT_STREQ(nx_get_media_type_string(NXMEDIA_TYPE_VIDEO), "video");
    EXPECT_STREQ(nx_get_media_type_string(NXMEDIA_TYPE_AUDIO), "audio");
    EXPECT_STREQ(nx_get_media_type_string(NXMEDIA_TYPE_DATA), "data");
    EXPECT_STREQ(nx_get_media_type_string(NXMEDIA_TYPE_SUBTITLE), "subtitle");
    EXPECT_STREQ(nx_get_media_type_string(NXMEDIA_TYPE_ATTACHMENT), "attachment");
    EXPECT_EQ(nx_get_media_type_string(NXMEDIA_TYPE_UNKNOWN), nullptr);
    EXPECT_EQ(nx_get_media_type_string(NXMEDIA_TYPE_NB), nullptr);
}

TEST(Utils, PictureTypeLetters)
{
    const std::string letters = "?IPBSipb?";
    // Indexes 0 and 8 both expect '?': 8 is one past the last type that has a letter, and 1 to 7
    // give the letters between.
    for (int t = 0; t <= 8; t++)
        EXPECT_EQ(nx_get_picture_type_char((NXPictureType)t), letters[t]) << t;
    EXPECT_EQ(nx_get_picture_type_char((NXPictureType)-1), '?');
}

TEST(Utils, FourccText)
{
    // The lowest byte is printed first, and a byte outside the accepted characters becomes its
    // decimal value in brackets, so 0x04030201 gives [1][2][3][4].
    const struct {
        uint32_t code;
        const char *text;
    } cases[] = {
        {NXMKTAG('a', 'v', 'c', '1'), "avc1"},
        {0x04030201, "[1][2][3][4]"},
        {NXMKTAG('m', 'p', '4', 0), "mp4[0]"},
        {NXMKTAG('.', ' ', '-', '_'), ". -_"},
        {NXMKTAG('Z', '/', 0xff, 'z'), "Z[47][255]z"},
        {0xffffffff, "[255][255][255][255]"},
    };
    for (const auto &c : cases) {
        char buf[NX_FOURCC_MAX_STRING_SIZE];
        EXPECT_EQ(nx_fourcc_make_string(buf, c.code), buf);
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(Utils, ListLengthAtEachWidth)
{
    const uint8_t l8[] = {1, 2, 3, 0xff};
    const uint16_t l16[] = {0xffff - 1, 0xffff};
    const uint32_t l32[] = {5, 7, 4294967295u};
    const uint64_t l64[] = {1, 2, 3, 4, 5, ~0ull};
    EXPECT_EQ(nx_int_list_length_for_size(1, l8, 0xff), 3u);
    // The first element is 0xfffe, so the terminator is found at index 1; it is not counted
    // itself.
    EXPECT_EQ(nx_int_list_length_for_size(2, l16, 0xffff), 1u);
    EXPECT_EQ(nx_int_list_length_for_size(4, l32, 4294967295u), 2u);
    EXPECT_EQ(nx_int_list_length_for_size(8, l64, ~0ull), 5u);
    // Compared at the element's width: only the low bits of the terminator.
    EXPECT_EQ(nx_int_list_length_for_size(1, l8, 0x1ff), 3u);
    EXPECT_EQ(nx_int_list_length_for_size(4, l32, 5), 0u);
    EXPECT_EQ(nx_int_list_length_for_size(4, nullptr, 0), 0u);
}

TEST(UtilsDeathTest, ListLengthRejectsOtherSizes)
{
    const uint32_t l[] = {0};
    EXPECT_DEATH(nx_int_list_length_for_size(3, l, 0), "Assertion !\"valid element size\" failed");
}

TEST(Utils, FpuCheckPassesWithEmptyRegisters)
{
    nx_assert0_fpu();
}

TEST(UtilsDeathTest, FpuCheckCatchesMmxStateLeftInUse)
{
    // Using mm0 marks the x87 registers as occupied, so the two low tag bits no longer hold 3, the
    // value for an empty register.
    EXPECT_DEATH(
        {
            __asm__ volatile("pxor %%mm0, %%mm0" ::: "memory");
            nx_assert0_fpu();
        },
        "Assertion \\(state\\[4\\] & 3\\) == 3 failed");
}

}  // namespace
