// Xiph extradata header split.
#include <gtest/gtest.h>

#include <vector>

#include "libnxcodec/xiph.h"
#include "libnxutil/error.h"

namespace {

// start points into the vector passed in, so that vector must outlive the pointers. ret is
// declared last because members are initialised in order: the arrays have to be cleared before the
// call fills them.
struct Split {
    const uint8_t *start[3] = {};
    int len[3] = {};
    int ret;
    Split(const std::vector<uint8_t> &d, int first)
        : ret(kr_xiph_split_headers(d.data(), static_cast<int>(d.size()), first, start, len))
    {
    }
};

// A different fill byte for each header lets a test tell from one byte which header a pointer
// landed in.
std::vector<uint8_t> laced(const std::vector<uint8_t> &prefix, int l0, int l1, int l2)
{
    std::vector<uint8_t> d = prefix;
    for (int i = 0; i < l0; i++)
        d.push_back(0xA0);
    for (int i = 0; i < l1; i++)
        d.push_back(0xB0);
    for (int i = 0; i < l2; i++)
        d.push_back(0xC0);
    return d;
}

TEST(XiphSplit, LacedLayout)
{
    // 0x1E is 30 and 0x40 is 64; the third header gets the 17 bytes left over. The starts follow
    // as 3, 3 + 30 = 33 and 33 + 64 = 97.
    const std::vector<uint8_t> d = laced({0x02, 0x1E, 0x40}, 30, 64, 17);
    Split s(d, 30);
    ASSERT_EQ(s.ret, 0);
    EXPECT_EQ(s.len[0], 30);
    EXPECT_EQ(s.len[1], 64);
    EXPECT_EQ(s.len[2], 17);
    EXPECT_EQ(s.start[0], d.data() + 3);
    EXPECT_EQ(s.start[1], d.data() + 33);
    EXPECT_EQ(s.start[2], d.data() + 97);
}

TEST(XiphSplit, LacingRunsOf255)
{
    // 255 is 0xFF 0x00; 300 is 0xFF 0x2D.
    const std::vector<uint8_t> d = laced({0x02, 0xFF, 0x00, 0xFF, 0x2D}, 255, 300, 0);
    Split s(d, 30);
    ASSERT_EQ(s.ret, 0);
    EXPECT_EQ(s.len[0], 255);
    EXPECT_EQ(s.len[1], 300);
    EXPECT_EQ(s.len[2], 0);
    EXPECT_EQ(s.start[0], d.data() + 5);
    EXPECT_EQ(*s.start[1], 0xB0);
}

TEST(XiphSplit, LengthPrefixedLayout)
{
    std::vector<uint8_t> d = {0, 30};
    d.insert(d.end(), 30, 0xA0);
    d.insert(d.end(), {0, 2, 0xB0, 0xB0, 0, 3, 0xC0, 0xC0, 0xC0});
    Split s(d, 30);
    ASSERT_EQ(s.ret, 0);
    EXPECT_EQ(s.len[0], 30);
    EXPECT_EQ(s.len[1], 2);
    EXPECT_EQ(s.len[2], 3);
    // Each start skips a two-byte length: 2, then 2 + 30 + 2 = 34, then 34 + 2 + 2 = 38.
    EXPECT_EQ(s.start[0], d.data() + 2);
    EXPECT_EQ(s.start[1], d.data() + 34);
    EXPECT_EQ(s.start[2], d.data() + 38);

    // The third record runs past the end.
    d.pop_back();
    EXPECT_EQ(Split(d, 30).ret, NXERROR_INVALIDDATA);
    // The second length cannot be read: the first record fills everything.
    std::vector<uint8_t> cut = {0, 30};
    // 31 bytes after a length of 30 leave a single byte where a two-byte length is due.
    cut.insert(cut.end(), 31, 0xA0);
    EXPECT_EQ(Split(cut, 30).ret, NXERROR_INVALIDDATA);
}

TEST(XiphSplit, BadLayouts)
{
    // The result -1 means that neither layout was recognised, while a recognised layout with
    // impossible lengths gives NXERROR_INVALIDDATA.
    struct Case {
        std::vector<uint8_t> d;
        int want;
    } cases[] = {
        {{0x03, 0x00, 0x1F, 1, 2, 3}, -1},          // neither layout
        {{0x02, 0x1E}, -1},                         // too short for lacing
        {{0x02, 0x1E, 0x40, 1, 2}, NXERROR_INVALIDDATA}, // lengths beyond the data
        {{0x02, 0xFF, 0xFF, 0xFF}, NXERROR_INVALIDDATA}, // lacing runs off the end
        {{0x02, 0x00, 0xFF}, NXERROR_INVALIDDATA},
        {{0x02, 0x00, 0x00}, 0},                    // three empty headers
    };
    for (const Case &c : cases)
        EXPECT_EQ(Split(c.d, 30).ret, c.want);
}

} // namespace
