/*
 * Exercises the TIFF parsing helpers on small byte arrays: the file header, a directory entry,
 * single values, and arrays or strings turned into dictionary text. KRByteReader carries the
 * position from one call to the next, so several checks look at where a helper leaves it as well
 * as at its result. The metadata tests start from a null dictionary pointer, which the helpers
 * fill in and nx_dict_free releases.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/tiff_common.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"

namespace {

// le is 1 for the II order and 0 for MM. The -1 values in refused rows are placeholders that are
// not compared, because the outputs are checked just when ret is 0.
struct HeaderCase {
    std::vector<uint8_t> bytes;
    int ret, le, offset;
};

TEST(TiffHeader, DecodesBothOrdersAndRejectsBadHeaders)
{
    const HeaderCase cases[] = {
        {{'I', 'I', 0x2A, 0, 8, 0, 0, 0}, 0, 1, 8},
        {{'M', 'M', 0, 0x2A, 0, 0, 0, 8}, 0, 0, 8},
        {{'I', 'M', 0x2A, 0, 8, 0, 0, 0}, NXERROR_INVALIDDATA, -1, -1},
        {{'I', 'I', 0x2B, 0, 8, 0, 0, 0}, NXERROR_INVALIDDATA, -1, -1},
        {{'I', 'I', 0x2A, 0, 8, 0, 0}, NXERROR_INVALIDDATA, -1, -1},
    };
    for (const HeaderCase &c : cases) {
        KRByteReader r;
        kr_byte_reader_init(&r, c.bytes.data(), (int)c.bytes.size());
        int le = -1, offset = -1;
        EXPECT_EQ(kr_tiff_decode_header(&r, &le, &offset), c.ret);
        if (c.ret == 0) {
            EXPECT_EQ(le, c.le);
            EXPECT_EQ(offset, c.offset);
            // Two order bytes, two magic bytes and a four-byte offset have been read.
            EXPECT_EQ(kr_bytes_tell(&r), 8);
        }
    }
}

struct TagCase {
    uint16_t tag, type;
    uint32_t count;
    int ret;
    int pos; // reader position afterwards
};

TEST(TiffReadTag, StaysInlineOrSeeksToTheValues)
{
    // An entry takes 12 bytes: tag 2, type 2, count 4, then 4 that hold either the values or their
    // offset. Two SHORTs fill those 4 bytes, so the reader stays at 8; three need 6, so it moves
    // to offset 40.
    const TagCase cases[] = {
        {0x0100, 3, 2, 0, 8},       // two SHORTs fit in the entry
        {0x0100, 3, 3, 0, 40},      // three do not
        {0x010F, 2, 4, 0, 8},       // ASCII of 4 inline
        {0x010F, 2, 5, 0, 40},      // ASCII of 5 seeks
        {0x8769, 4, 1, 0, 40},      // Exif IFD always seeks
        {0x0100, 0, 1, NXERROR_INVALIDDATA, 8},
        {0x0100, 14, 1, NXERROR_INVALIDDATA, 8},
    };
    for (const TagCase &c : cases) {
        uint8_t buf[64] = {};
        // Little-endian entry at offset 0: tag, type, count, value/offset 40.
        buf[0] = c.tag & 0xFF; buf[1] = c.tag >> 8;
        buf[2] = c.type & 0xFF; buf[3] = c.type >> 8;
        memcpy(buf + 4, &c.count, 4);
        buf[8] = 40;
        KRByteReader r;
        kr_byte_reader_init(&r, buf, sizeof(buf));
        unsigned tag, type, count;
        int next;
        EXPECT_EQ(kr_tiff_read_tag(&r, 1, &tag, &type, &count, &next), c.ret) << c.type;
        // The fields are filled in for refused types too, and next is 12, the start of the
        // following entry, so a caller can skip a bad entry and carry on.
        EXPECT_EQ(tag, c.tag);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(next, 12);
        EXPECT_EQ(kr_bytes_tell(&r), c.pos) << c.tag << " " << c.type << " " << c.count;
    }
}

TEST(TiffValues, ShortReadsParkTheReaderAtTheEnd)
{
    const uint8_t buf[] = {0x12, 0x34, 0x56};
    KRByteReader r;
    kr_byte_reader_init(&r, buf, sizeof(buf));
    EXPECT_EQ(kr_tiff_get_short(&r, 0), 0x1234u);
    // One byte is left after the short, too few for a long. The read gives 0 and moves to the end
    // instead of staying at 2, so the byte read below finds nothing either.
    EXPECT_EQ(kr_tiff_get_long(&r, 1), 0u);
    EXPECT_EQ(kr_bytes_left(&r), 0);
    EXPECT_EQ(kr_tiff_get(&r, 1, 1), 0u);
    // UINT32_MAX marks a type this function does not read, as distinct from the 0 of a short read.
    EXPECT_EQ(kr_tiff_get(&r, 5, 1), UINT32_MAX);
    kr_bytes_seek(&r, 0);
    EXPECT_EQ(kr_tiff_get(&r, 3, 1), 0x3412u);
    // A nonzero result tells which of the sub-directory tags it is, counting from 1; 0 means an
    // ordinary tag.
    EXPECT_EQ(kr_tiff_is_ifd_tag(0x8769), 1);
    EXPECT_EQ(kr_tiff_is_ifd_tag(0x8825), 2);
    EXPECT_EQ(kr_tiff_is_ifd_tag(0xA005), 3);
    EXPECT_EQ(kr_tiff_is_ifd_tag(0x0112), 0);
}

std::vector<uint8_t> doubles_be(const std::vector<double> &v)
{
    std::vector<uint8_t> out;
    for (double d : v) {
        uint64_t bits;
        // Copying the bits avoids an aliasing violation, and shifting from the top byte down gives
        // big-endian output on any host: 1.0 is 3FF0000000000000, so it starts with 3F F0.
        memcpy(&bits, &d, 8);
        for (int i = 7; i >= 0; i--)
            out.push_back((uint8_t)(bits >> (8 * i)));
    }
    return out;
}

std::string dict_value(NXDictionary *d, const char *key)
{
    const NXDictionaryEntry *e = nx_dict_get(d, key, nullptr, 0);
    // The marker makes a missing key show up as a failed comparison; building a string from a null
    // pointer would be undefined.
    return e ? e->value : "<missing>";
}

TEST(TiffMetadata, DoublesAreLaidOutInRowsOfFour)
{
    NXDictionary *d = nullptr;
    std::vector<uint8_t> five = doubles_be({1, 2.5, 3, 4, 5});
    KRByteReader r;
    kr_byte_reader_init(&r, five.data(), (int)five.size());
    // Five values do not fit one row, so the text opens with a newline and breaks again after the
    // fourth value. Four values stay on one line with no newline.
    ASSERT_EQ(kr_tiff_add_doubles_metadata(5, "five", nullptr, &r, 0, &d), 0);
    EXPECT_EQ(dict_value(d, "five"), "\n1, 2.5, 3, 4\n5");

    kr_byte_reader_init(&r, five.data(), 32);
    ASSERT_EQ(kr_tiff_add_doubles_metadata(4, "four", nullptr, &r, 0, &d), 0);
    EXPECT_EQ(dict_value(d, "four"), "1, 2.5, 3, 4");

    kr_byte_reader_init(&r, five.data(), 16);
    ASSERT_EQ(kr_tiff_add_doubles_metadata(2, "sep", "/", &r, 0, &d), 0);
    EXPECT_EQ(dict_value(d, "sep"), "1/2.5");

    kr_byte_reader_init(&r, five.data(), 16);
    // Three doubles need 24 bytes but the reader has 16, and a count of zero is refused as well.
    // Neither call adds a key, so the dictionary keeps its three entries.
    EXPECT_EQ(kr_tiff_add_doubles_metadata(3, "short", nullptr, &r, 0, &d), NXERROR_INVALIDDATA);
    EXPECT_EQ(kr_tiff_add_doubles_metadata(0, "none", nullptr, &r, 0, &d), NXERROR_INVALIDDATA);
    EXPECT_EQ(nx_dict_count(d), 3);
    nx_dict_free(&d);
}

TEST(TiffMetadata, ShortsSignedAndUnsigned)
{
    const uint8_t buf[] = {0xFF, 0xFF, 0x00, 0x07};
    NXDictionary *d = nullptr;
    KRByteReader r;
    kr_byte_reader_init(&r, buf, sizeof(buf));
    // FF FF reads as -1 when signed and 65535 when unsigned. Numbers are right-aligned in five
    // columns, so 7 follows the ", " separator with four more spaces.
    ASSERT_EQ(kr_tiff_add_shorts_metadata(2, "s", nullptr, &r, 0, 1, &d), 0);
    EXPECT_EQ(dict_value(d, "s"), "   -1,     7");
    kr_byte_reader_init(&r, buf, sizeof(buf));
    ASSERT_EQ(kr_tiff_add_shorts_metadata(1, "u", nullptr, &r, 0, 0, &d), 0);
    EXPECT_EQ(dict_value(d, "u"), "65535");
    kr_byte_reader_init(&r, buf, 3);
    EXPECT_EQ(kr_tiff_add_shorts_metadata(2, "x", nullptr, &r, 0, 0, &d), NXERROR_INVALIDDATA);
    nx_dict_free(&d);
}

TEST(TiffMetadata, StringCopiesCountBytes)
{
    const uint8_t buf[] = {'a', 'b', 'c', 'd'};
    NXDictionary *d = nullptr;
    KRByteReader r;
    kr_byte_reader_init(&r, buf, sizeof(buf));
    // The source has no terminator, so the length comes from the count. Three bytes consumed leave
    // one, which is why the next request, for two, is refused.
    ASSERT_EQ(kr_tiff_add_string_metadata(3, "str", &r, 0, &d), 0);
    EXPECT_EQ(dict_value(d, "str"), "abc");
    EXPECT_EQ(kr_bytes_tell(&r), 3);
    EXPECT_EQ(kr_tiff_add_string_metadata(2, "str", &r, 0, &d), NXERROR_INVALIDDATA);
    EXPECT_EQ(kr_tiff_add_string_metadata(-1, "str", &r, 0, &d), NXERROR_INVALIDDATA);
    nx_dict_free(&d);
}

} // namespace
