/*
 * Checks how EXIF data, from a packet or handed over by a decoder, ends up on a frame. A small
 * TIFF block is built in memory, attached by way of packet side data, a buffer or a parsed
 * directory, and then read back from the frame. A usable orientation turns into a display matrix
 * and is removed from the EXIF side data, so that it cannot be applied twice. The remaining
 * entries, such as Make, also appear in the frame's metadata.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/libnxcodec/fake_codecs.h"
#include "libnxcodec/decode_exif.h"
#include "libnxcodec/exif.h"
#include "libnxutil/dict.h"
#include "libnxutil/opt.h"

namespace {

using namespace fake;

constexpr uint16_t kOrientation = 0x0112;

// Little-endian TIFF with Make "abc" and, when orientation_type is not
// zero, an Orientation entry of that type and value.
std::vector<uint8_t> exif_block(unsigned orientation_type, unsigned value)
{
    // The header: byte order mark, the number 42, and the offset of the first directory. That
    // offset is 8, directly behind the header itself.
    std::vector<uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto u16 = [&](unsigned v) { b.push_back(v & 0xFF); b.push_back(v >> 8 & 0xFF); };
    auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
    u16(orientation_type ? 2 : 1);
    // Each entry is a tag, a type, a count and a 4-byte value field. "abc" with its terminator is
    // exactly 4 bytes, so it fits in the field and no offset is needed.
    u16(0x010F); u16(2); u32(4); b.insert(b.end(), {'a', 'b', 'c', 0});
    if (orientation_type) {
        // The value is written as 32 bits whatever its type. A 16-bit type still reads correctly,
        // since in little-endian order 6 becomes 06 00 00 00 and the first two bytes hold it.
        u16(kOrientation); u16(orientation_type); u32(1); u32(value);
    }
    // An offset of 0 for the next directory ends the chain.
    u32(0);
    return b;
}

std::vector<int32_t> matrix_for(int orientation)
{
    std::vector<int32_t> m(9);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that has one.
    EXPECT_EQ(kr_exif_orientation_to_matrix(m.data(), orientation), 0);
    return m;
}

std::vector<int32_t> frame_matrix(const NXFrame *f)
{
    const NXFrameSideData *sd = nx_frame_get_side_data(f, NX_FRAME_DATA_DISPLAYMATRIX);
    // A matrix is nine 32-bit values, 36 bytes. The empty result for a missing one can never equal
    // the nine elements from matrix_for, so comparisons fail cleanly.
    if (!sd || sd->size < 36)
        return {};
    std::vector<int32_t> m(9);
    memcpy(m.data(), sd->data, 36);
    return m;
}

// The frame's EXIF side data read back: whether it still has Orientation.
bool exif_has_orientation(const NXFrame *f)
{
    const NXFrameSideData *sd = nx_frame_get_side_data(f, NX_FRAME_DATA_EXIF);
    EXPECT_TRUE(sd);
    if (!sd)
        return false;
    NXExifMetadata ifd{};
    // Parsing with the TIFF header option also proves that the side data is still a well-formed
    // block after entries were removed.
    EXPECT_GE(kr_exif_decode(nullptr, sd->data, sd->size, &ifd, NX_EXIF_HEADER_TIFF), 0);
    NXExifEntry *e = nullptr;
    const bool has = kr_exif_get_entry(nullptr, &ifd, kOrientation, 0, &e) > 0;
    kr_exif_free_ifd(&ifd);
    return has;
}

std::string make_of(const NXFrame *f)
{
    const NXDictionaryEntry *e = nx_dict_get(f->metadata, "Make", nullptr, NX_DICT_MATCH_CASE);
    return e ? e->value : "<missing>";
}

Pkt exif_packet(const std::vector<uint8_t> &block)
{
    Pkt p = packet(1);
    memcpy(nx_packet_side_data_new(p.get(), NX_PKT_DATA_EXIF, block.size()), block.data(),
           block.size());
    return p;
}

TEST(DecodeExif, PacketOrientationBecomesDisplayMatrix)
{
    Ctx c = open_video(video_decoder);
    ASSERT_TRUE(c);
    // Type 3 is a 16-bit integer, the type an orientation has to have.
    Pkt p = exif_packet(exif_block(3, 6));
    Frame f(nx_frame_alloc());
    // Called directly, without decoding anything, so only the transfer of properties is tested.
    ASSERT_EQ(kr_decode_frame_props_from_pkt(c.get(), f.get(), p.get()), 0);
    EXPECT_EQ(frame_matrix(f.get()), matrix_for(6));
    EXPECT_FALSE(exif_has_orientation(f.get()));
    EXPECT_EQ(make_of(f.get()), "abc");
}

TEST(DecodeExif, PacketOrientationKeepsAnExistingMatrix)
{
    Ctx c = open_video(video_decoder);
    ASSERT_TRUE(c);
    Pkt p = exif_packet(exif_block(3, 6));
    Frame f(nx_frame_alloc());
    memset(nx_frame_new_side_data(f.get(), NX_FRAME_DATA_DISPLAYMATRIX, 36)->data, 0x11, 36);
    ASSERT_EQ(kr_decode_frame_props_from_pkt(c.get(), f.get(), p.get()), 0);
    EXPECT_EQ(nx_frame_get_side_data(f.get(), NX_FRAME_DATA_DISPLAYMATRIX)->data[0], 0x11);
    // The orientation goes even though its matrix was not used, because the existing matrix takes
    // precedence.
    EXPECT_FALSE(exif_has_orientation(f.get()));
}

TEST(DecodeExif, PacketWithoutOrientationIsCopied)
{
    Ctx c = open_video(video_decoder);
    ASSERT_TRUE(c);
    const std::vector<uint8_t> block = exif_block(0, 0);
    Pkt p = exif_packet(block);
    Frame f(nx_frame_alloc());
    ASSERT_EQ(kr_decode_frame_props_from_pkt(c.get(), f.get(), p.get()), 0);
    const NXFrameSideData *sd = nx_frame_get_side_data(f.get(), NX_FRAME_DATA_EXIF);
    ASSERT_TRUE(sd);
    // With nothing to strip, the block must pass through byte for byte.
    EXPECT_EQ(std::vector<uint8_t>(sd->data, sd->data + sd->size), block);
    EXPECT_FALSE(nx_frame_get_side_data(f.get(), NX_FRAME_DATA_DISPLAYMATRIX));
    EXPECT_EQ(make_of(f.get()), "abc");
}

TEST(DecodeExif, PacketBadOrientationOrDataIsInvalid)
{
    Ctx c = open_video(video_decoder);
    ASSERT_TRUE(c);
    Frame f(nx_frame_alloc());
    // Orientation stored as LONG.
    Pkt p = exif_packet(exif_block(4, 6));
    EXPECT_EQ(kr_decode_frame_props_from_pkt(c.get(), f.get(), p.get()), NXERROR_INVALIDDATA);
    // Starts with no valid byte order mark. Only a negative result is required, not a particular
    // code.
    Pkt junk = exif_packet({'X', 'X', 1, 2});
    EXPECT_LT(kr_decode_frame_props_from_pkt(c.get(), f.get(), junk.get()), 0);
}

// Returns a new reference that the caller owns. kr_exif_attach_buffer takes it over and nulls the
// caller's pointer.
NXBufferRef *buffer_of(const std::vector<uint8_t> &b)
{
    NXBufferRef *buf = nx_buffer_alloc(b.size());
    memcpy(buf->data, b.data(), b.size());
    return buf;
}

TEST(DecodeExif, AttachBufferSetsMatrixAndStripsOrientation)
{
    Ctx c = open_video(video_decoder);
    ASSERT_TRUE(c);
    Frame f(nx_frame_alloc());
    NXBufferRef *buf = buffer_of(exif_block(3, 8));
    ASSERT_EQ(kr_exif_attach_buffer(c.get(), f.get(), &buf, NX_EXIF_HEADER_TIFF), 0);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(frame_matrix(f.get()), matrix_for(8));
    EXPECT_FALSE(exif_has_orientation(f.get()));
    EXPECT_EQ(make_of(f.get()), "abc");
}

TEST(DecodeExif, AttachKeepsAPreferredContainerMatrix)
{
    Ctx c = alloc(video_decoder);
    c->width = c->height = 16;
    c->pix_fmt = NX_PIX_FMT_YUV420P;
    // The preference is set between allocation and opening, which is why open_video cannot be used
    // here.
    ASSERT_EQ(nx_opt_set(c.get(), "side_data_prefer_packet", "displaymatrix", 0), 0);
    ASSERT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), 0);
    Frame f(nx_frame_alloc());
    memset(nx_frame_new_side_data(f.get(), NX_FRAME_DATA_DISPLAYMATRIX, 36)->data, 0x22, 36);
    NXBufferRef *buf = buffer_of(exif_block(3, 6));
    ASSERT_EQ(kr_exif_attach_buffer(c.get(), f.get(), &buf, NX_EXIF_HEADER_TIFF), 0);
    EXPECT_EQ(nx_frame_get_side_data(f.get(), NX_FRAME_DATA_DISPLAYMATRIX)->data[0], 0x22);
    EXPECT_FALSE(exif_has_orientation(f.get()));
}

TEST(DecodeExif, AttachWithUnusableOrientationKeepsTheDirectory)
{
    Ctx c = open_video(video_decoder);
    ASSERT_TRUE(c);
    Frame f(nx_frame_alloc());
    NXExifMetadata ifd{};
    // Orientations run from 1 to 8, so 9 has no matrix. The attach still succeeds and leaves the
    // entry in place.
    const std::vector<uint8_t> block = exif_block(3, 9);
    ASSERT_GE(kr_exif_decode(nullptr, block.data(), block.size(), &ifd, NX_EXIF_HEADER_TIFF), 0);
    EXPECT_EQ(kr_exif_attach(c.get(), f.get(), &ifd), 0);
    // Attaching leaves the directory with the caller, who frees it. The checks below then show
    // that the frame does not depend on it.
    kr_exif_free_ifd(&ifd);
    EXPECT_FALSE(nx_frame_get_side_data(f.get(), NX_FRAME_DATA_DISPLAYMATRIX));
    EXPECT_TRUE(exif_has_orientation(f.get()));
    EXPECT_EQ(make_of(f.get()), "abc");

    NXBufferRef *bad = buffer_of({'X', 'X', 1, 2});
    EXPECT_LT(kr_exif_attach_buffer(c.get(), f.get(), &bad, NX_EXIF_HEADER_TIFF), 0);
    // The buffer is consumed on failure too, so a caller must not release it again.
    EXPECT_EQ(bad, nullptr);
}

} // namespace
