/*
 * Checks decoding, editing and writing of EXIF directories. Most inputs are built byte by byte
 * with Tiff and decoded into an Ifd, which frees the entries when it leaves scope; results are
 * then read by tag lookup or as a dictionary, or written out, decoded again and compared with
 * expect_same_ifd. Malformed input must fail as a whole, and several tests check that it leaves an
 * empty directory. kr_exif_write and kr_exif_frame_to_buffer need a null output reference, so
 * buffers are released before the pointer is reused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libnxcodec/exif.h"
#include "libnxcodec/tiff_common.h"
#include "libnxutil/buffer.h"
#include "libnxutil/dict.h"
#include "libnxutil/display.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "tests/support/log_capture.h"

namespace {

// Builds TIFF bytes in one byte order.
struct Tiff {
    // True gives little-endian output ("II"), false big-endian ("MM").
    bool le;
    std::vector<uint8_t> b;

    void u16(unsigned v)
    {
        le ? (b.push_back(v & 0xFF), b.push_back(v >> 8 & 0xFF))
           : (b.push_back(v >> 8 & 0xFF), b.push_back(v & 0xFF));
    }
    // The order of the halves follows the byte order too: 0x00010002 becomes 02 00 01 00 in
    // little-endian and 00 01 00 02 in big-endian.
    void u32(uint32_t v)
    {
        if (le) { u16(v & 0xFFFF); u16(v >> 16); } else { u16(v >> 16); u16(v & 0xFFFF); }
    }
    // The header takes 8 bytes, so the default offset of 8 puts the first directory right behind
    // it. Offsets count from the byte-order mark.
    void header(uint32_t first = 8)
    {
        b.push_back(le ? 'I' : 'M');
        b.push_back(le ? 'I' : 'M');
        u16(42);
        u32(first);
    }
    // An entry takes 12 bytes. The last field holds the value itself if it fits in 4 bytes and
    // otherwise its offset. It is written as one 32-bit number, so a SHORT passed here lands in
    // the first two bytes in little-endian only.
    void entry(unsigned tag, unsigned type, uint32_t count, uint32_t value)
    {
        u16(tag); u16(type); u32(count); u32(value);
    }
    // Only ever grows the data; a target at or below the current size changes nothing.
    void pad_to(size_t n)
    {
        if (n > b.size())
            b.insert(b.end(), n - b.size(), 0);
    }
    void put32_at(size_t pos, uint32_t v)
    {
        Tiff t{le, {}};
        t.u32(v);
        memcpy(&b[pos], t.b.data(), 4);
    }
};

// Frees the decoded entries on scope exit, including when a failed ASSERT leaves the test early.
// The zero initialiser matters: kr_exif_set_entry builds on an empty directory, and the destructor
// also runs if nothing was decoded.
struct Ifd {
    NXExifMetadata m{};
    ~Ifd() { kr_exif_free_ifd(&m); }
};

// Gives 26 bytes: 8 for the header, 2 for the entry count, 12 for the entry and 4 for the
// next-directory offset.
std::vector<uint8_t> orientation_tiff(bool le, unsigned value)
{
    Tiff t{le, {}};
    t.header();
    t.u16(1);
    t.u16(0x0112);
    t.u16(3);
    t.u32(1);
    // The SHORT goes into the first half of the 4-byte value field, followed by padding. Written
    // as one big-endian 32-bit number, 6 would read back as 0.
    t.u16(value);
    t.u16(0);
    t.u32(0);
    return t.b;
}

TEST(Exif, DecodesBigEndianOrientationAndWritesModeFour)
{
    std::vector<uint8_t> data = orientation_tiff(false, 6);
    Ifd ifd;
    ASSERT_GE(kr_exif_decode(nullptr, data.data(), data.size(), &ifd.m, NX_EXIF_HEADER_TIFF), 0);
    ASSERT_EQ(ifd.m.count, 1u);
    EXPECT_EQ(ifd.m.entries[0].id, 0x0112);
    EXPECT_EQ(ifd.m.entries[0].type, 3u);
    EXPECT_EQ(ifd.m.entries[0].count, 1u);
    EXPECT_EQ(ifd.m.entries[0].value.uint[0], 6u);

    NXBufferRef *buf = nullptr;
    ASSERT_EQ(kr_exif_write(nullptr, &ifd.m, &buf, NX_EXIF_HEADER_EXIF00), 0);
    // The input was big-endian, but this framing writes little-endian. The size is 6 + 8 + 18 =
    // 32, and the directory offset of 8 counts from "II", not from the "Exif" prefix.
    const uint8_t expect[32] = {
        'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0,
        1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0,
    };
    ASSERT_EQ(buf->size, 32u);
    EXPECT_EQ(0, memcmp(buf->data, expect, 32));

    // An out reference that is not empty is refused.
    EXPECT_EQ(kr_exif_write(nullptr, &ifd.m, &buf, NX_EXIF_HEADER_EXIF00), NXERROR(EINVAL));
    // Also resets the pointer to null, which the next write requires.
    nx_buffer_unref(&buf);

    // The other framings: bare big-endian directory, and a skipped offset block.
    ASSERT_EQ(kr_exif_write(nullptr, &ifd.m, &buf, NX_EXIF_HEADER_NONE_BE), 0);
    // There is no TIFF header here, just 2 + 12 + 4 bytes of directory. The entry count comes out
    // as 00 01, which shows the byte order.
    ASSERT_EQ(buf->size, 18u);
    EXPECT_EQ(buf->data[0], 0);
    EXPECT_EQ(buf->data[1], 1);
    Ifd again;
    ASSERT_GE(kr_exif_decode(nullptr, buf->data, buf->size, &again.m, NX_EXIF_HEADER_NONE_BE), 0);
    ASSERT_EQ(again.m.count, 1u);
    EXPECT_EQ(again.m.entries[0].value.uint[0], 6u);
    nx_buffer_unref(&buf);

    ASSERT_EQ(kr_exif_write(nullptr, &ifd.m, &buf, NX_EXIF_HEADER_OFFSET), 0);
    // A 4-byte offset field, the 8-byte TIFF header and the 18-byte directory.
    ASSERT_EQ(buf->size, 30u);
    Ifd third;
    ASSERT_GE(kr_exif_decode(nullptr, buf->data, buf->size, &third.m, NX_EXIF_HEADER_OFFSET), 0);
    EXPECT_EQ(third.m.count, 1u);
    nx_buffer_unref(&buf);
}

TEST(Exif, DecodeRejectsBadFramings)
{
    const uint8_t six[6] = {'E', 'x', 'i', 'f', 0, 0};
    const uint8_t offset[8] = {0, 0, 0, 4, 1, 2, 3, 4};
    Ifd ifd;
    EXPECT_EQ(kr_exif_decode(nullptr, six, 0, &ifd.m, NX_EXIF_HEADER_TIFF), NXERROR_INVALIDDATA);
    // The prefix is correct, but no TIFF header follows it.
    EXPECT_EQ(kr_exif_decode(nullptr, six, 6, &ifd.m, NX_EXIF_HEADER_EXIF00), NXERROR_INVALIDDATA);
    // The leading field says to skip 4 bytes after itself, which uses up all 8 bytes and leaves
    // nothing to decode.
    EXPECT_EQ(kr_exif_decode(nullptr, offset, 8, &ifd.m, NX_EXIF_HEADER_OFFSET), NXERROR_INVALIDDATA);
    // An unknown framing mode is a caller error, hence EINVAL and not the invalid-data code.
    EXPECT_EQ(kr_exif_decode(nullptr, six, 6, &ifd.m, 5), NXERROR(EINVAL));
    // The array has just 6 bytes, so the size must be refused before any data is read.
    EXPECT_EQ(kr_exif_decode(nullptr, six, 1ull << 31, &ifd.m, NX_EXIF_HEADER_TIFF), NXERROR(EINVAL));
    LogCapture log;
    EXPECT_EQ(kr_exif_decode(nullptr, six, 6, &ifd.m, NX_EXIF_HEADER_TIFF), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("invalid TIFF header in EXIF data: "));
}

TEST(Exif, DirectorySizeLimits)
{
    // In the first case all the bytes for 4097 entries are present, so it is the entry limit that
    // refuses it. In the second, 24 bytes hold two entries while the directory claims three.
    struct Case {
        unsigned count;
        size_t entry_bytes;
        const char *message;
    } cases[] = {
        {4097, 4097 * 12 + 4, "too many entries: 4097\n"},
        {3, 12 * 2, "not enough bytes remaining in EXIF buffer. entries: 3\n"},
    };
    for (const Case &c : cases) {
        Tiff t{true, {}};
        t.header();
        t.u16(c.count);
        t.pad_to(t.b.size() + c.entry_bytes);
        LogCapture log;
        Ifd ifd;
        EXPECT_EQ(kr_exif_decode(nullptr, t.b.data(), t.b.size(), &ifd.m, NX_EXIF_HEADER_TIFF),
                  NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains(c.message)) << log.text();
        EXPECT_TRUE(log.contains("error decoding EXIF data: "));
        // A failed decode leaves the directory empty, so the caller is not handed partial results.
        EXPECT_EQ(ifd.m.count, 0u);
        EXPECT_EQ(ifd.m.entries, nullptr);
    }
}

TEST(Exif, OrientationMatrixRoundTrip)
{
    for (int o = 1; o <= 8; o++) {
        int32_t m[9];
        ASSERT_EQ(kr_exif_orientation_to_matrix(m, o), 0);
        EXPECT_EQ(kr_exif_matrix_to_orientation(m), o);
    }
    int32_t m[9];
    kr_exif_orientation_to_matrix(m, 6);
    // The rotation is reported counterclockwise, so orientation 6, a quarter turn clockwise, reads
    // as -90 and orientation 8 as 90.
    EXPECT_NEAR(nx_display_rotation_get(m), -90, 1e-6);
    kr_exif_orientation_to_matrix(m, 8);
    EXPECT_NEAR(nx_display_rotation_get(m), 90, 1e-6);
    EXPECT_EQ(kr_exif_orientation_to_matrix(m, 9), NXERROR(EINVAL));
    EXPECT_EQ(kr_exif_orientation_to_matrix(m, 0), NXERROR(EINVAL));
    int32_t zero[9] = {};
    // A matrix that matches no orientation gives 0, which is not a valid EXIF orientation.
    EXPECT_EQ(kr_exif_matrix_to_orientation(zero), 0);
}

// The APP1 "Exif" payload of a JPEG, found by walking its markers.
std::vector<uint8_t> jpeg_exif(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> jpg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Skips the two-byte start-of-image marker, which has no length field.
    size_t p = 2;
    while (p + 4 <= jpg.size() && jpg[p] == 0xFF) {
        unsigned marker = jpg[p + 1];
        size_t len = (size_t)jpg[p + 2] << 8 | jpg[p + 3];
        // The length must cover its own two bytes and the six of the signature, and the segment
        // must end inside the file, before anything is compared or copied.
        if (marker == 0xE1 && len >= 8 && p + 2 + len <= jpg.size() &&
            !memcmp(&jpg[p + 4], "Exif\0\0", 6))
            return std::vector<uint8_t>(jpg.begin() + p + 4, jpg.begin() + p + 2 + len);
        // The length includes its own two bytes but not the marker's: a segment at 20 with length
        // 16 puts the next marker at 38.
        p += 2 + len;
    }
    // A file that cannot be read also ends up here, because the loop does not start on empty data.
    // The caller's size check catches both cases.
    return {};
}

// Walks both directories in step, so entry order matters too. A failed ASSERT returns from this
// call alone, and the caller carries on; the path of tag ids in the message shows where the
// difference was.
void expect_same_ifd(const NXExifMetadata &a, const NXExifMetadata &b, const std::string &where)
{
    ASSERT_EQ(a.count, b.count) << where;
    for (uint32_t i = 0; i < a.count; i++) {
        const NXExifEntry &x = a.entries[i], &y = b.entries[i];
        std::string at = where + "/" + std::to_string(x.id);
        ASSERT_EQ(x.id, y.id) << at;
        ASSERT_EQ(x.type, y.type) << at;
        ASSERT_EQ(x.count, y.count) << at;
        ASSERT_EQ(x.prefix_size, y.prefix_size) << at;
        // Type 13 stores a nested directory in the value, not a pointer to an array, so it has to
        // be compared by recursion before the memcmp below.
        if (x.type == 13) {
            expect_same_ifd(x.value.ifd, y.value.ifd, at);
            continue;
        }
        size_t n = 0;
        switch (x.type) {
        case 1: case 2: case 6: case 7: n = x.count; break;
        // Decoded integers and floats are widened to 8 bytes whatever their size in the file, so
        // two SHORTs compare as 16 bytes, not 4.
        case 3: case 4: case 8: case 9: case 11: case 12: n = 8 * x.count; break;
        case 5: case 10: n = sizeof(NXRational) * x.count; break;
        }
        if (n) {
            EXPECT_EQ(0, memcmp(x.value.ptr, y.value.ptr, n)) << at;
        }
    }
}

// A missing key gives a marker string, so the comparison fails with a readable message instead of
// using a null pointer.
std::string dict_value(NXDictionary *d, const char *key)
{
    const NXDictionaryEntry *e = nx_dict_get(d, key, nullptr, NX_DICT_MATCH_CASE);
    return e ? e->value : "<missing>";
}

// tests/data/exif-camera.jpg: a 16x8 JPEG whose big-endian EXIF block has
// Make, Model, Orientation 6, resolutions, an Exif IFD (ExposureTime 1/250,
// FNumber, ISO, DateTimeOriginal), a GPS IFD and a second top-level IFD.
TEST(Exif, CameraBlockRoundTrips)
{
    std::vector<uint8_t> app1 = jpeg_exif(test_data_path("exif-camera.jpg"));
    ASSERT_GT(app1.size(), 100u);
    Ifd first;
    ASSERT_GE(kr_exif_decode(nullptr, app1.data(), app1.size(), &first.m, NX_EXIF_HEADER_EXIF00), 0);

    NXExifEntry *e = nullptr;
    ASSERT_GT(kr_exif_get_entry(nullptr, &first.m, 0x0112, 0, &e), 0);
    EXPECT_EQ(e->value.uint[0], 6u);
    // Exposure time sits in the Exif sub-directory. The plain lookup returns 0 for "not found",
    // and the recursive one returns a positive value and sets e.
    ASSERT_EQ(kr_exif_get_entry(nullptr, &first.m, 0x829A, 0, &e), 0);
    ASSERT_GT(kr_exif_get_entry(nullptr, &first.m, 0x829A, NX_EXIF_FLAG_RECURSIVE, &e), 0);
    EXPECT_EQ(e->type, 5u);
    EXPECT_EQ(e->value.rat[0].num, 1);
    EXPECT_EQ(e->value.rat[0].den, 250);
    ASSERT_GT(kr_exif_get_entry(nullptr, &first.m, 0x8825, 0, &e), 0);
    EXPECT_EQ(e->type, 13u);
    // The second top-level directory is stored as an entry of the first one under the id 0xFFFC,
    // which the dictionary shows as IFD1.
    ASSERT_GT(kr_exif_get_entry(nullptr, &first.m, 0xFFFC, 0, &e), 0);
    EXPECT_EQ(e->type, 13u);

    NXDictionary *d = nullptr;
    ASSERT_EQ(kr_exif_to_dict(nullptr, &first.m, &d), 0);
    EXPECT_EQ(dict_value(d, "Make"), "Korvid");
    EXPECT_EQ(dict_value(d, "Model"), "Test Cam 1");
    // Integers are padded to seven characters; a rational pads the numerator on the left and the
    // denominator on the right.
    EXPECT_EQ(dict_value(d, "Orientation"), "      6");
    EXPECT_EQ(dict_value(d, "ExifIFD/DateTimeOriginal"), "2024:05:06 07:08:09");
    EXPECT_EQ(dict_value(d, "ExifIFD/ExposureTime"), "      1:250    ");
    EXPECT_EQ(dict_value(d, "GPSInfo/GPSLatitudeRef"), "N");
    EXPECT_EQ(dict_value(d, "IFD1/ResolutionUnit"), "      2");

    NXBufferRef *buf = nullptr;
    ASSERT_EQ(kr_exif_write(nullptr, &first.m, &buf, NX_EXIF_HEADER_EXIF00), 0);
    EXPECT_EQ(0, memcmp(buf->data, "Exif\0\0II*\0", 10));
    Ifd second;
    ASSERT_GE(kr_exif_decode(nullptr, buf->data, buf->size, &second.m, NX_EXIF_HEADER_EXIF00), 0);
    expect_same_ifd(first.m, second.m, "");

    NXDictionary *d2 = nullptr;
    ASSERT_EQ(kr_exif_to_dict(nullptr, &second.m, &d2), 0);
    char *s1 = nullptr, *s2 = nullptr;
    // Turning each dictionary into one string compares all keys, values and their order at once.
    nx_dict_get_string(d, &s1, '=', ';');
    nx_dict_get_string(d2, &s2, '=', ';');
    ASSERT_TRUE(s1 && s2);
    EXPECT_STREQ(s1, s2);
    nx_free(s1);
    nx_free(s2);
    nx_dict_free(&d);
    nx_dict_free(&d2);
    nx_buffer_unref(&buf);
}

// Top directory at 8 with one ExifIFD entry linking to offset `link`.
Tiff linking_tiff(uint32_t link)
{
    Tiff t{true, {}};
    t.header();
    t.u16(1);
    // On disk a link is an ordinary LONG holding an offset. The finished data is 8 + 18 = 26 bytes
    // long, so a directory appended by the caller starts at offset 26.
    t.entry(0x8769, 4, 1, link);
    t.u32(0);
    return t;
}

TEST(Exif, LinkedDirectoryLoopingBackIsRefused)
{
    Tiff t = linking_tiff(8); // the Exif IFD is the top directory itself
    LogCapture log;
    Ifd ifd;
    EXPECT_EQ(kr_exif_decode(nullptr, t.b.data(), t.b.size(), &ifd.m, NX_EXIF_HEADER_TIFF),
              NXERROR_INVALIDDATA);
    EXPECT_EQ(ifd.m.count, 0u);

    // A sub-directory that points back to its parent.
    Tiff u = linking_tiff(26);
    // This directory lands at offset 26, where the link above points, and its own entry leads back
    // to the top directory at 8.
    u.u16(1);
    u.entry(0x8825, 4, 1, 8);
    u.u32(0);
    Ifd ifd2;
    EXPECT_EQ(kr_exif_decode(nullptr, u.b.data(), u.b.size(), &ifd2.m, NX_EXIF_HEADER_TIFF),
              NXERROR_INVALIDDATA);
}

TEST(Exif, NestingDepthIsBounded)
{
    // A chain of n directories each linking to the next one.
    auto nested = [](int n) {
        Tiff t{true, {}};
        t.header();
        for (int i = 0; i < n; i++) {
            uint32_t here = (uint32_t)t.b.size();
            t.u16(1);
            // Each directory takes 18 bytes, so the chain lies at 8, 26, 44 and so on. The last
            // entry holds 0 instead of a further link.
            t.entry(0x8769, 4, 1, i + 1 < n ? here + 18 : 0);
            t.u32(0);
        }
        return t;
    };
    Tiff ok = nested(4); // depths 0 to 3
    Ifd a;
    ASSERT_GE(kr_exif_decode(nullptr, ok.b.data(), ok.b.size(), &a.m, NX_EXIF_HEADER_TIFF), 0);
    NXExifEntry *e = nullptr;
    EXPECT_GT(kr_exif_get_entry(nullptr, &a.m, 0x8769, 0, &e), 0);

    // The fifth directory would be at depth 4, one level beyond what was accepted above, and the
    // whole decode fails.
    Tiff deep = nested(5);
    Ifd b;
    EXPECT_EQ(kr_exif_decode(nullptr, deep.b.data(), deep.b.size(), &b.m, NX_EXIF_HEADER_TIFF),
              NXERROR_INVALIDDATA);
}

TEST(Exif, ChainedDirectoriesEndWhenTheyLoop)
{
    // Directory at 8 points next to 26, which points back to 8.
    Tiff t{true, {}};
    t.header();
    t.u16(1);
    t.entry(0x0112, 3, 1, 1);
    t.u32(26);
    t.u16(1);
    t.entry(0x0100, 4, 1, 16);
    t.u32(8);
    Ifd ifd;
    // Unlike a sub-directory link that loops, a looping next offset just ends the chain, and what
    // was read so far is kept.
    ASSERT_GE(kr_exif_decode(nullptr, t.b.data(), t.b.size(), &ifd.m, NX_EXIF_HEADER_TIFF), 0);
    // One entry is the orientation; the other is the second directory, stored under 0xFFFC.
    ASSERT_EQ(ifd.m.count, 2u);
    EXPECT_EQ(ifd.m.entries[1].id, 0xFFFC);
    EXPECT_EQ(ifd.m.entries[1].value.ifd.count, 1u);

    // Writing chains the second directory through the first one's next field.
    NXBufferRef *buf = nullptr;
    ASSERT_EQ(kr_exif_write(nullptr, &ifd.m, &buf, NX_EXIF_HEADER_TIFF), 0);
    // Both directories are 18 bytes, so the 0xFFFC entry is not written as an entry of its own.
    ASSERT_EQ(buf->size, 8u + 18 + 18);
    // The next field follows the 2-byte count and the 12-byte entry: 8 + 14 = 22 for the first
    // directory and 26 + 14 = 40 for the second.
    EXPECT_EQ(buf->data[8 + 14], 26); // next-IFD of the first directory
    EXPECT_EQ(buf->data[40], 0);      // the second one ends the chain
    Ifd back;
    ASSERT_GE(kr_exif_decode(nullptr, buf->data, buf->size, &back.m, NX_EXIF_HEADER_TIFF), 0);
    expect_same_ifd(ifd.m, back.m, "");
    nx_buffer_unref(&buf);
}

TEST(Exif, SharedSubDirectoriesCannotExpandWithoutLimit)
{
    // 4096 Exif IFD entries all linking to one directory of 4096 entries,
    // each linking to one more: tens of millions of entries from 100 KB.
    const unsigned n = 4096;
    Tiff t{true, {}};
    t.header();
    // A directory of n entries takes 2 + 12 * n + 4 bytes, so the second starts at 49166 and the
    // third at 98324.
    uint32_t second = 8 + 6 + 12 * n;
    uint32_t third = second + 6 + 12 * n;
    for (uint32_t at : {8u, second}) {
        (void)at;
        t.u16(n);
        // While the data is shorter than the second directory's offset, the first directory is
        // being filled and its entries link to the second; after that they link to the third.
        for (unsigned i = 0; i < n; i++)
            t.entry(0x8769, 4, 1, t.b.size() < second ? second : third);
        t.u32(0);
    }
    t.u16(1);
    t.entry(0x0100, 4, 1, 1);
    t.u32(0);
    LogCapture log;
    Ifd ifd;
    // No directory has more than 4096 entries and the nesting is just three levels deep, so it
    // takes a limit on the total to refuse this.
    EXPECT_EQ(kr_exif_decode(nullptr, t.b.data(), t.b.size(), &ifd.m, NX_EXIF_HEADER_TIFF),
              NXERROR_INVALIDDATA);
    EXPECT_EQ(ifd.m.count, 0u);
}

TEST(Exif, SharedValuesCannotExpandWithoutLimit)
{
    // 4096 entries all naming one 64 KB value.
    const unsigned n = 4096, value = 65536;
    Tiff t{true, {}};
    t.header();
    // The value sits right behind the directory and each entry stays within bounds. Copying it per
    // entry would turn about 115 KB of input into 4096 * 65536 bytes, or 256 MiB.
    uint32_t at = 8 + 6 + 12 * n;
    t.u16(n);
    for (unsigned i = 0; i < n; i++)
        t.entry(0x1000 + i, 7, value, at);
    t.u32(0);
    t.pad_to(at + value);
    Ifd ifd;
    EXPECT_EQ(kr_exif_decode(nullptr, t.b.data(), t.b.size(), &ifd.m, NX_EXIF_HEADER_TIFF),
              NXERROR_INVALIDDATA);
}

TEST(Exif, CountsAndOffsetsBeyondTheDataAreRefused)
{
    // The data built for each case is 26 bytes long. In the first, 100 bytes from offset 20 would
    // end at 120; in the last, two LONGs need 8 bytes, so the field is read as an offset.
    struct Case { unsigned type; uint32_t count, value; } cases[] = {
        {7, 100, 20},         // values run past the end
        {3, 0x10000000, 8},   // count too large for any element
        {14, 1, 0},           // unknown type
        {4, 2, 0xFFFFFFF0},   // offset far outside
    };
    for (const Case &c : cases) {
        Tiff t{true, {}};
        t.header();
        t.u16(1);
        t.entry(0x1234, c.type, c.count, c.value);
        t.u32(0);
        Ifd ifd;
        EXPECT_EQ(kr_exif_decode(nullptr, t.b.data(), t.b.size(), &ifd.m, NX_EXIF_HEADER_TIFF),
                  NXERROR_INVALIDDATA) << c.type << " " << c.count;
    }
    // A next-IFD offset of 2^31 or more.
    Tiff t{true, {}};
    t.header();
    // With no entries, the next-directory field is the one offset left to check.
    t.u16(0);
    t.u32(0x80000000u);
    Ifd ifd;
    EXPECT_EQ(kr_exif_decode(nullptr, t.b.data(), t.b.size(), &ifd.m, NX_EXIF_HEADER_TIFF),
              NXERROR_INVALIDDATA);
}

TEST(Exif, WriteSizeCannotOverflow)
{
    double dummy = 0;
    NXExifEntry e{};
    e.id = 0x1234;
    e.type = 12;            // DOUBLE
    // 0x20000000 values of 8 bytes are exactly 2^32 bytes, which would become 0 in 32-bit
    // arithmetic.
    e.count = 0x20000000;   // 4 GiB of values
    e.value.dbl = &dummy;   // never read: the size check comes first
    // A plain NXExifMetadata instead of Ifd, because the entry lives on the stack and must not be
    // freed.
    NXExifMetadata ifd{&e, 1, sizeof(e)};
    NXBufferRef *buf = nullptr;
    LogCapture log;
    EXPECT_EQ(kr_exif_write(nullptr, &ifd, &buf, NX_EXIF_HEADER_TIFF), NXERROR(EINVAL));
    EXPECT_EQ(buf, nullptr);

    // Sizes that wrap 32 bits through several large entries.
    NXExifEntry many[3] = {e, e, e};
    for (NXExifEntry &m : many)
        m.count = 0x0AAAAAAA;
    NXExifMetadata ifd3{many, 3, sizeof(many)};
    EXPECT_EQ(kr_exif_write(nullptr, &ifd3, &buf, NX_EXIF_HEADER_TIFF), NXERROR(EINVAL));
    EXPECT_EQ(buf, nullptr);
}

TEST(Exif, MakerNotes)
{
    // Wraps the note in a one-entry directory. The note follows at offset 26, so it must be longer
    // than 4 bytes or the field would be read as the value itself.
    auto with_makernote = [](const std::vector<uint8_t> &note) {
        Tiff t{true, {}};
        t.header();
        t.u16(1);
        t.entry(0x927C, 7, (uint32_t)note.size(), 26);
        t.u32(0);
        t.b.insert(t.b.end(), note.begin(), note.end());
        return t;
    };
    // Nikon with its own TIFF header at offset 10: kept as bytes.
    std::vector<uint8_t> nikon = {'N', 'i', 'k', 'o', 'n', 0, 2, 0x10, 0, 0,
                                  'I', 'I', 0x2A, 0, 8, 0, 0, 0};
    Tiff a = with_makernote(nikon);
    Ifd ia;
    ASSERT_GE(kr_exif_decode(nullptr, a.b.data(), a.b.size(), &ia.m, NX_EXIF_HEADER_TIFF), 0);
    ASSERT_EQ(ia.m.count, 1u);
    EXPECT_EQ(ia.m.entries[0].type, 7u);
    EXPECT_EQ(ia.m.entries[0].count, nikon.size());
    EXPECT_EQ(0, memcmp(ia.m.entries[0].value.ubytes, nikon.data(), nikon.size()));

    // Panasonic: a directory after a 12-byte signature.
    Tiff note{true, {'P', 'a', 'n', 'a', 's', 'o', 'n', 'i', 'c', 0, 0, 0}};
    note.u16(1);
    note.entry(0x0E01, 3, 1, 7);
    note.u32(0);
    Tiff b = with_makernote(note.b);
    Ifd ib;
    ASSERT_GE(kr_exif_decode(nullptr, b.b.data(), b.b.size(), &ib.m, NX_EXIF_HEADER_TIFF), 0);
    ASSERT_EQ(ib.m.count, 1u);
    const NXExifEntry &mn = ib.m.entries[0];
    // The entry turns from raw bytes into a directory, and the signature is kept as its prefix so
    // that writing can put it back.
    ASSERT_EQ(mn.type, 13u);
    EXPECT_EQ(mn.prefix_size, 12u);
    EXPECT_EQ(0, memcmp(mn.prefix, "Panasonic\0\0\0", 12));
    ASSERT_EQ(mn.value.ifd.count, 1u);
    EXPECT_EQ(mn.value.ifd.entries[0].value.uint[0], 7u);

    NXDictionary *d = nullptr;
    ASSERT_EQ(kr_exif_to_dict(nullptr, &ib.m, &d), 0);
    // A tag without a name appears as its hexadecimal id below the name of its parent.
    EXPECT_EQ(dict_value(d, "MakerNote/0x0E01"), "      7");
    nx_dict_free(&d);

    NXBufferRef *buf = nullptr;
    ASSERT_EQ(kr_exif_write(nullptr, &ib.m, &buf, NX_EXIF_HEADER_TIFF), 0);
    // The entry starts at offset 10, with its type at 12 and its count at 14. The count of 18 is 2
    // + 12 + 4 for a directory with one entry.
    EXPECT_EQ(buf->data[8 + 2 + 2], 7);   // written as UNDEFINED
    EXPECT_EQ(buf->data[8 + 2 + 4], 18);  // counting the directory's bytes
    Ifd back;
    ASSERT_GE(kr_exif_decode(nullptr, buf->data, buf->size, &back.m, NX_EXIF_HEADER_TIFF), 0);
    expect_same_ifd(ib.m, back.m, "");
    nx_buffer_unref(&buf);

    // A maker note that is not a directory falls back to its bytes.
    std::vector<uint8_t> junk(16, 0xEE);
    Tiff c = with_makernote(junk);
    Ifd ic;
    ASSERT_GE(kr_exif_decode(nullptr, c.b.data(), c.b.size(), &ic.m, NX_EXIF_HEADER_TIFF), 0);
    EXPECT_EQ(ic.m.entries[0].type, 7u);
    EXPECT_EQ(ic.m.entries[0].prefix, nullptr);
}

TEST(Exif, DictionaryRowsAndUnnamedTags)
{
    uint8_t ten[17];
    for (int i = 0; i < 17; i++)
        ten[i] = (uint8_t)i;
    Ifd ifd;
    ASSERT_EQ(kr_exif_set_entry(nullptr, &ifd.m, 0x1234, 1, 10, nullptr, 0, ten), 0);
    ASSERT_EQ(kr_exif_set_entry(nullptr, &ifd.m, 0x1235, 1, 17, nullptr, 0, ten), 0);
    // Signed values are passed as int64_t although the file type is 32-bit: kr_exif_set_entry
    // takes them in their widened, decoded form.
    int64_t s[2] = {-5, 70000};
    ASSERT_EQ(kr_exif_set_entry(nullptr, &ifd.m, 0x1236, 9, 2, nullptr, 0, s), 0);
    NXDictionary *d = nullptr;
    ASSERT_EQ(kr_exif_to_dict(nullptr, &ifd.m, &d), 0);
    EXPECT_EQ(dict_value(d, "0x1234"), "  0,   1,   2,   3,   4,   5,   6,   7,   8,   9");
    std::string two = dict_value(d, "0x1235");
    // A row holds 16 bytes, so the seventeenth starts a second row, padded to three characters.
    EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 1);
    EXPECT_EQ(two.substr(two.size() - 4), "\n 16");
    EXPECT_EQ(dict_value(d, "0x1236"), "     -5,   70000");
    nx_dict_free(&d);
}

TEST(Exif, SetGetRemove)
{
    Ifd ifd;
    uint64_t v = 3;
    EXPECT_EQ(kr_exif_set_entry(nullptr, &ifd.m, 0x0112, 3, 1, nullptr, 0, nullptr), NXERROR(EINVAL));
    const uint8_t pre[2] = {1, 2};
    // A prefix pointer and its size must agree, so a pointer with size 0 is refused.
    EXPECT_EQ(kr_exif_set_entry(nullptr, &ifd.m, 0x0112, 3, 1, pre, 0, &v), NXERROR(EINVAL));
    ASSERT_EQ(kr_exif_set_entry(nullptr, &ifd.m, 0x0112, 3, 1, nullptr, 0, &v), 0);
    v = 8;
    // Setting an existing id replaces its value, so the count stays at 1.
    ASSERT_EQ(kr_exif_set_entry(nullptr, &ifd.m, 0x0112, 3, 1, nullptr, 0, &v), 0);
    EXPECT_EQ(ifd.m.count, 1u);
    EXPECT_EQ(ifd.m.entries[0].value.uint[0], 8u);

    Ifd inner;
    ASSERT_EQ(kr_exif_set_entry(nullptr, &inner.m, 0xA002, 3, 1, nullptr, 0, &v), 0);
    ASSERT_EQ(kr_exif_set_entry(nullptr, &ifd.m, 0x8769, 13, 1, nullptr, 0, &inner.m), 0);
    kr_exif_free_ifd(&inner.m); // the directory holds its own copy

    // Cloned before the removals below; finding 0xA002 in the copy afterwards shows that nested
    // directories are duplicated, not shared.
    NXExifMetadata *copy = kr_exif_clone(&ifd.m);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(kr_exif_remove_entry(nullptr, &ifd.m, 0xA002, 0), 0);
    EXPECT_GT(kr_exif_remove_entry(nullptr, &ifd.m, 0xA002, NX_EXIF_FLAG_RECURSIVE), 0);
    // Removing the last nested entry releases its array but keeps the now empty sub-directory in
    // the parent.
    EXPECT_EQ(ifd.m.entries[1].value.ifd.count, 0u);
    EXPECT_EQ(ifd.m.entries[1].value.ifd.entries, nullptr);
    NXExifEntry *e = nullptr;
    EXPECT_GT(kr_exif_get_entry(nullptr, copy, 0xA002, NX_EXIF_FLAG_RECURSIVE, &e), 0);

    EXPECT_GT(kr_exif_remove_entry(nullptr, &ifd.m, 0x0112, 0), 0);
    EXPECT_GT(kr_exif_remove_entry(nullptr, &ifd.m, 0x8769, 0), 0);
    EXPECT_EQ(ifd.m.count, 0u);
    EXPECT_EQ(ifd.m.entries, nullptr);
    // The allocated size has to drop to 0 with the array, or the next insertion would count on
    // memory that is gone.
    EXPECT_EQ(ifd.m.allocated, 0u);
    ASSERT_EQ(kr_exif_set_entry(nullptr, &ifd.m, 0x0112, 3, 1, nullptr, 0, &v), 0);
    EXPECT_EQ(ifd.m.count, 1u);

    // The first call frees the entries and the second the structure itself, which the clone
    // allocated.
    kr_exif_free_ifd(copy);
    nx_free(copy);

    EXPECT_STREQ(kr_exif_tag_name(0x0112), "Orientation");
    EXPECT_EQ(kr_exif_tag_name(0x1234), nullptr);
    // Ids for further top-level directories count down from IFD1 at 0xFFFC, so IFD16 is 0xFFFC -
    // 15 = 0xFFED.
    EXPECT_EQ(kr_exif_tag_id_by_name("IFD16"), 0xFFED);
    EXPECT_EQ(kr_exif_tag_id_by_name("Nope"), -1);
    EXPECT_EQ(kr_exif_tag_id_by_name(nullptr), -1);
}

TEST(Exif, FrameUpdateAndRewrite)
{
    NXFrame *frame = nx_frame_alloc();
    ASSERT_NE(frame, nullptr);
    frame->width = 640;
    frame->height = 480;
    NXBufferRef *out = nullptr;
    // Without EXIF or matrix side data, the frame's dimensions alone do not produce a block: the
    // result is 0 and the output stays null.
    EXPECT_EQ(kr_exif_frame_to_buffer(nullptr, frame, &out, NX_EXIF_HEADER_TIFF), 0);
    EXPECT_EQ(out, nullptr);

    std::vector<uint8_t> data = orientation_tiff(true, 1);
    NXFrameSideData *sd = nx_frame_new_side_data(frame, NX_FRAME_DATA_EXIF, data.size());
    ASSERT_NE(sd, nullptr);
    memcpy(sd->data, data.data(), data.size());
    NXFrameSideData *dm = nx_frame_new_side_data(frame, NX_FRAME_DATA_DISPLAYMATRIX, 36);
    ASSERT_NE(dm, nullptr);
    // The matrix says 8 while the EXIF data says 1; the rewritten block must follow the matrix.
    kr_exif_orientation_to_matrix((int32_t *)dm->data, 8);

    // A result of 1 means the block was rewritten into a new buffer.
    ASSERT_EQ(kr_exif_frame_to_buffer(nullptr, frame, &out, NX_EXIF_HEADER_TIFF), 1);
    ASSERT_NE(out, nullptr);
    Ifd ifd;
    ASSERT_GE(kr_exif_decode(nullptr, out->data, out->size, &ifd.m, NX_EXIF_HEADER_TIFF), 0);
    NXExifEntry *e = nullptr;
    ASSERT_GT(kr_exif_get_entry(nullptr, &ifd.m, 0x0112, 0, &e), 0);
    EXPECT_EQ(e->value.uint[0], 8u);
    ASSERT_GT(kr_exif_get_entry(nullptr, &ifd.m, 0x0100, 0, &e), 0);
    EXPECT_EQ(e->value.uint[0], 640u);
    // The dimensions were not in the input. They are added both to the top directory and to an
    // Exif sub-directory created for them.
    ASSERT_GT(kr_exif_get_entry(nullptr, &ifd.m, 0xA003, NX_EXIF_FLAG_RECURSIVE, &e), 0);
    EXPECT_EQ(e->value.uint[0], 480u);
    nx_buffer_unref(&out);

    // Already up to date: nothing changes and the side data is shared.
    EXPECT_EQ(kr_exif_update_from_frame(nullptr, frame, &ifd.m), 0);
    nx_frame_remove_side_data(frame, NX_FRAME_DATA_EXIF);
    NXBufferRef *written = nullptr;
    ASSERT_EQ(kr_exif_write(nullptr, &ifd.m, &written, NX_EXIF_HEADER_TIFF), 0);
    // The frame takes over the written buffer, so the test does not release it.
    sd = nx_frame_new_side_data_from_buf(frame, NX_FRAME_DATA_EXIF, written);
    ASSERT_NE(sd, nullptr);
    // Here 0 comes with a filled output, while the first call returned 0 with a null one. Callers
    // have to look at the pointer as well.
    ASSERT_EQ(kr_exif_frame_to_buffer(nullptr, frame, &out, NX_EXIF_HEADER_TIFF), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->data, sd->data);
    // The output still holds the shared buffer from the call before, and a reference that is in
    // use is refused.
    EXPECT_EQ(kr_exif_frame_to_buffer(nullptr, frame, &out, NX_EXIF_HEADER_TIFF), NXERROR(EINVAL));
    nx_buffer_unref(&out);
    nx_frame_free(&frame);
}

} // namespace
