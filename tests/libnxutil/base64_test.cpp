/*
 * Tests Base64 encoding and decoding, with the stress on buffer limits. Encoding needs room for
 * the full text and its terminator or it returns null. Decoding stores at most the given number of
 * bytes but goes on checking the text, and returns the stored count or NXERROR_INVALIDDATA.
 */
#include "libnxutil/base64.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libnxutil/error.h"

namespace {

std::string encode(const std::string &in, int out_size)
{
    // The buffer has at least one element even when out_size is zero, while the call below still
    // gets the real size.
    std::vector<char> out(out_size > 0 ? out_size : 1, '#');
    const char *r = nx_base64_encode(out.data(), out_size,
                                     reinterpret_cast<const uint8_t *>(in.data()),
                                     (int)in.size());
    // '<' is not a Base64 character, so this marker cannot be mistaken for encoded text.
    return r ? std::string(r) : std::string("<null>");
}

TEST(Base64, EncodeKnownVectors)
{
    const char *const vectors[][2] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
    };
    for (const auto &v : vectors) {
        int n = (int)strlen(v[0]);
        // The macro counts the terminator: "foob" becomes 8 characters, so the size is 9.
        EXPECT_EQ(NX_BASE64_SIZE(n), (int)strlen(v[1]) + 1);
        EXPECT_EQ(encode(v[0], NX_BASE64_SIZE(n)), v[1]);
    }
}

TEST(Base64, EncodeNeedsExactSize)
{
    EXPECT_EQ(NX_BASE64_SIZE(3), 5);
    EXPECT_EQ(encode("abc", 4), "<null>");
    EXPECT_EQ(encode("abc", 5), "YWJj");
    EXPECT_EQ(NX_BASE64_SIZE(0), 1);
    EXPECT_EQ(encode("", 1), "");
    EXPECT_EQ(encode("", 0), "<null>");
    EXPECT_EQ(NX_BASE64_SIZE(64), 89);

    // A refused request leaves the buffer alone.
    char out[8];
    memset(out, '#', sizeof(out));
    const uint8_t in[4] = {1, 2, 3, 4};
    // Four bytes encode to 8 characters, which fill the buffer and leave no room for the
    // terminator.
    EXPECT_EQ(nx_base64_encode(out, 8, in, 4), nullptr);
    EXPECT_EQ(nx_base64_encode(out, 8, in, -1), nullptr);
    // This length would need 1431655765 characters, fewer than the size claimed, so the refusal
    // has to come from the input length itself.
    EXPECT_EQ(nx_base64_encode(out, 2147483647, in, 1073741823), nullptr);
    EXPECT_EQ(out[0], '#');
}

TEST(Base64, RoundTripEveryLength)
{
    std::vector<uint8_t> data(70);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 37 + 11);
    for (int n = 0; n <= (int)data.size(); n++) {
        std::vector<char> text(NX_BASE64_SIZE(n));
        ASSERT_NE(nx_base64_encode(text.data(), (int)text.size(), data.data(), n), nullptr);
        EXPECT_EQ(strlen(text.data()), text.size() - 1);
        // One spare byte past the output size acts as a guard.
        std::vector<uint8_t> back(n + 1, 0xAA);
        EXPECT_EQ(nx_base64_decode(back.data(), text.data(), n), n);
        EXPECT_EQ(memcmp(back.data(), data.data(), n), 0);
        EXPECT_EQ(back[n], 0xAA) << "wrote past the output size";
        // With size 0 the text is only validated, so a null output is accepted.
        EXPECT_EQ(nx_base64_decode(nullptr, text.data(), 0), 0);
    }
}

TEST(Base64, DecodeNeverWritesPastOutputSize)
{
    const std::string text = "Zm9vYmFyYmF6cXV4"; // "foobarbazqux"
    // The text decodes to 12 bytes; size 13 shows that spare room stays untouched.
    for (int size = 0; size <= 13; size++) {
        uint8_t out[16];
        memset(out, 0xAA, sizeof(out));
        int ret = nx_base64_decode(out, text.c_str(), size);
        int want = size < 12 ? size : 12;
        EXPECT_EQ(ret, want) << size;
        EXPECT_EQ(memcmp(out, "foobarbazqux", want), 0) << size;
        for (int i = want; i < 16; i++)
            EXPECT_EQ(out[i], 0xAA) << "size " << size << " byte " << i;
    }
    // A full output still validates the rest of the text.
    uint8_t out[4];
    // Two bytes fill the output within the first group, yet the '!' after eight valid characters
    // is still reported.
    EXPECT_EQ(nx_base64_decode(out, "Zm9vYmFy!", 2), NXERROR_INVALIDDATA);
    EXPECT_EQ(nx_base64_decode(out, "Zm9v", -5), 0);
}

TEST(Base64, DecodeCases)
{
    // For a failing text, bytes lists what was stored before the bad character. In "Zm9vZm_" the
    // pair "Zm" already completes an 'f', so "foof" is expected.
    struct Case {
        const char *text;
        int ret;
        const char *bytes;
    };
    const Case cases[] = {
        {"", 0, ""},
        {"Zg==", 1, "f"},
        {"Zm8=", 2, "fo"},
        {"Zm8", 2, "fo"},        // unpadded three characters
        {"Zg", 1, "f"},          // two characters
        {"Z", 0, ""},            // one character stores nothing
        {"Zg=x!", 1, "f"},       // nothing after '=' is read
        {"Zm9v Zm9v", NXERROR_INVALIDDATA, "foo"},
        {"Zm9v\nZm9v", NXERROR_INVALIDDATA, "foo"},
        {"Zm9v-A", NXERROR_INVALIDDATA, "foo"},
        {"Zm9v_A", NXERROR_INVALIDDATA, "foo"},
        {"Zm9vZ_", NXERROR_INVALIDDATA, "foo"},
        {"Zm9vZm_", NXERROR_INVALIDDATA, "foof"},
    };
    for (const Case &c : cases) {
        uint8_t out[16] = {};
        int ret = nx_base64_decode(out, c.text, sizeof(out));
        EXPECT_EQ(ret, c.ret) << c.text;
        EXPECT_EQ(memcmp(out, c.bytes, strlen(c.bytes)), 0) << c.text;
        // A validating pass must report the same error, or 0 for good text because nothing is
        // stored.
        int valid = nx_base64_decode(nullptr, c.text, 0);
        EXPECT_EQ(valid, c.ret < 0 ? c.ret : 0) << c.text;
    }

    // Four characters into room for two: two stored, the rest still checked.
    uint8_t two[2];
    EXPECT_EQ(nx_base64_decode(two, "Zm9v", 2), 2);
    EXPECT_EQ(memcmp(two, "fo", 2), 0);
}

} // namespace
