// The EBML writer's bytes: integer and string elements with minimal sizes,
// Void padding, masters patched after the fact, element arrays, the
// CodecPrivate written into a reserved space and Xiph lacing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libnxformat/matroskaenc.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/libnxformat/ebml_tree.h"
#include "tests/libnxformat/record_builder.h"

namespace {

// The bytes a writer that returns nothing leaves in a dynamic buffer.
template <typename F>
Bytes written(F write)
{
    // The writers tested here return nothing, while the callback given to write_to_bytes has to
    // return a result, so 0 is supplied.
    return write_to_bytes([&](NXIOContext *pb) {
               write(pb);
               return 0;
           })
        .out;
}

TEST(EbmlWriter, UnsignedAndSignedSizes)
{
    // Zero still takes one payload byte; the element is not written empty.
    EXPECT_EQ(written([](NXIOContext *pb) { kr_ebml_write_uint(pb, 0xD7, 0); }),
              (Bytes{0xD7, 0x81, 0x00}));
    EXPECT_EQ(written([](NXIOContext *pb) { kr_ebml_write_uint(pb, 0x2AD7B1, 256); }),
              (Bytes{0x2A, 0xD7, 0xB1, 0x82, 0x01, 0x00}));
    EXPECT_EQ(written([](NXIOContext *pb) { kr_ebml_write_sint(pb, 0xFB, -1); }),
              (Bytes{0xFB, 0x81, 0xFF}));
    // 128 needs a leading 00, because 80 alone would read back as -128. In the same way -129 does
    // not fit one byte and becomes FF 7F.
    EXPECT_EQ(written([](NXIOContext *pb) { kr_ebml_write_sint(pb, 0xFB, 128); }),
              (Bytes{0xFB, 0x82, 0x00, 0x80}));
    EXPECT_EQ(written([](NXIOContext *pb) { kr_ebml_write_sint(pb, 0xFB, -129); }),
              (Bytes{0xFB, 0x82, 0xFF, 0x7F}));
}

TEST(EbmlWriter, FloatAndUidTakeEightBytes)
{
    // 0x88 is the size 8 with its marker bit, and 3F F0 followed by zeros is 1.0 as a big-endian
    // double.
    EXPECT_EQ(written([](NXIOContext *pb) { kr_ebml_write_float(pb, 0x4489, 1.0); }),
              (Bytes{0x44, 0x89, 0x88, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
    // The value 2 would fit in one byte, but a uid keeps its fixed eight.
    EXPECT_EQ(written([](NXIOContext *pb) { kr_ebml_write_uid(pb, 0x73C5, 2); }),
              (Bytes{0x73, 0xC5, 0x88, 0, 0, 0, 0, 0, 0, 0, 2}));
}

TEST(EbmlWriter, VoidOccupiesExactlyItsSize)
{
    EXPECT_EQ(written([](NXIOContext *pb) { kr_ebml_put_void(pb, 2); }), (Bytes{0xEC, 0x80}));
    // One id byte, an eight-byte size field and one payload byte make 10. The size field is longer
    // than the value 1 needs.
    EXPECT_EQ(written([](NXIOContext *pb) { kr_ebml_put_void(pb, 10); }),
              (Bytes{0xEC, 0x01, 0, 0, 0, 0, 0, 0, 0x01, 0}));
    // Two is the smallest possible Void, one byte of id and one of size. Reading each result back
    // as a single child shows that the size field agrees with the space taken.
    for (int size = 2; size < 300; size++) {
        const Bytes b = written([size](NXIOContext *pb) { kr_ebml_put_void(pb, size); });
        ASSERT_EQ(static_cast<int>(b.size()), size);
        EbmlTree tree(b);
        ASSERT_TRUE(tree.ok()) << size;
        ASSERT_EQ(tree.root().children.size(), 1u);
    }
}

TEST(EbmlWriter, StringSizeFieldGrowsAt127)
{
    // A one-byte size of 127 would be FF, which means unknown size, so 126 is the largest that
    // fits. The totals are 1 + 1 + 126 = 128 and 1 + 2 + 127 = 130.
    const std::string s126(126, 'a'), s127(127, 'a');
    const Bytes a = written([&](NXIOContext *pb) { kr_ebml_write_string(pb, 0x86, s126.c_str()); });
    const Bytes b = written([&](NXIOContext *pb) { kr_ebml_write_string(pb, 0x86, s127.c_str()); });
    EXPECT_EQ(a[1], 0xFE);
    EXPECT_EQ(a.size(), 128u);
    EXPECT_EQ(b[1], 0x40);
    EXPECT_EQ(b[2], 0x7F);
    EXPECT_EQ(b.size(), 130u);
}

TEST(EbmlWriter, MasterSizeIsPatched)
{
    const Bytes b = written([](NXIOContext *pb) {
        // The last argument is the expected payload size: 1 reserves a one-byte size field, 0 an
        // eight-byte one. The width is fixed at opening, because closing overwrites the field in
        // place. Both payloads here are three bytes long, giving 83 and 01 00 00 00 00 00 00 03.
        const KREbmlMaster m = kr_ebml_open_master(pb, 0xE1, 1);
        kr_ebml_write_uint(pb, 0x9F, 2);
        kr_ebml_close_master(pb, m);
        const KREbmlMaster big = kr_ebml_open_master(pb, 0xAE, 0);
        kr_ebml_write_uint(pb, 0xD7, 1);
        kr_ebml_close_master(pb, big);
    });
    EXPECT_EQ(b, (Bytes{0xE1, 0x83, 0x9F, 0x81, 0x02, 0xAE, 0x01, 0, 0, 0, 0, 0, 0, 0x03, 0xD7,
                        0x81, 0x01}));
}

TEST(EbmlWriter, ElementArrayMatchesDirectWriters)
{
    const char *title = "x";
    const uint8_t bin[3] = {1, 2, 3};
    const Bytes array = written([&](NXIOContext *pb) {
        // The caller provides the element storage and tells the writer its capacity, so a test
        // that adds elements must enlarge both numbers.
        KREbmlElement elements[10];
        KREbmlWriter w;
        kr_ebml_writer_init(&w, elements, 10);
        kr_ebml_writer_open_master(&w, 0xE0);
        kr_ebml_writer_add_uint(&w, 0xB0, 1920);
        kr_ebml_writer_add_sint(&w, 0xFB, -40);
        kr_ebml_writer_open_master(&w, 0x55B0);
        kr_ebml_writer_close_or_discard_master(&w); // empty: dropped
        kr_ebml_writer_open_master(&w, 0x7670);
        kr_ebml_writer_add_bin(&w, 0x7672, bin, 3);
        kr_ebml_writer_add_float(&w, 0x7675, 90.0);
        kr_ebml_writer_close_master(&w);
        kr_ebml_writer_add_string(&w, 0x536E, title);
        kr_ebml_writer_add_uid(&w, 0x73C5, 7);
        kr_ebml_writer_close_master(&w);
        // ASSERT macros leave by a plain return, so they need a lambda that returns void. A
        // failure ends the lambda, not the test around it.
        ASSERT_EQ(kr_ebml_writer_write(&w, pb), 0);
    });
    // Builds the same structure from the inside out: each master's payload goes into a buffer of
    // its own first, so its size is known when the header is written. There is no 0x55B0 here, so
    // the arrays match only if the empty master left no bytes.
    const Bytes direct = written([&](NXIOContext *pb) {
        NXIOContext *inner = nullptr;
        ASSERT_EQ(nxio_open_dyn_buf(&inner), 0);
        kr_ebml_write_uint(inner, 0xB0, 1920);
        kr_ebml_write_sint(inner, 0xFB, -40);
        NXIOContext *proj = nullptr;
        ASSERT_EQ(nxio_open_dyn_buf(&proj), 0);
        kr_ebml_write_bytes(proj, 0x7672, bin, 3);
        kr_ebml_write_float(proj, 0x7675, 90.0);
        uint8_t *p = nullptr;
        int n = nxio_get_dyn_buf(proj, &p);
        // p points into proj's memory, so the bytes must be copied into inner before proj is
        // freed.
        kr_ebml_write_bytes(inner, 0x7670, p, n);
        krio_free_dyn_buf(&proj);
        kr_ebml_write_string(inner, 0x536E, title);
        kr_ebml_write_uid(inner, 0x73C5, 7);
        n = nxio_get_dyn_buf(inner, &p);
        kr_ebml_write_bytes(pb, 0xE0, p, n);
        krio_free_dyn_buf(&inner);
    });
    EXPECT_EQ(array, direct);
}

TEST(EbmlWriter, CodecPrivateInReservedSpace)
{
    const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Reserved for 12 bytes: 15 in all; 13 used, a 2-byte Void after.
    const Bytes a = written([&](NXIOContext *pb) { kr_mkv_write_codecpriv_in_space(pb, 12, data, 10); });
    // The space is 2 id bytes, 1 size byte and 12 of payload. Ten bytes of data use 2 + 1 + 10 =
    // 13, and 0x8A is 10 with the marker bit.
    ASSERT_EQ(a.size(), 15u);
    EXPECT_EQ((Bytes{a[0], a[1], a[2]}), (Bytes{0x63, 0xA2, 0x8A}));
    EXPECT_EQ((Bytes{a[13], a[14]}), (Bytes{0xEC, 0x80}));
    // Reserved for 11: one byte would be left, so the size field grows.
    const Bytes b = written([&](NXIOContext *pb) { kr_mkv_write_codecpriv_in_space(pb, 11, data, 10); });
    // The space is 2 + 1 + 11 = 14, and the shortest form would take 13. A Void needs at least two
    // bytes, so the size is written as 40 0A and the element fills the space exactly.
    ASSERT_EQ(b.size(), 14u);
    EXPECT_EQ((Bytes{b[0], b[1], b[2], b[3]}), (Bytes{0x63, 0xA2, 0x40, 0x0A}));
    EXPECT_EQ(b[4], 1);
    // Nothing to write: one Void over the whole space.
    const Bytes c = written([&](NXIOContext *pb) { kr_mkv_write_codecpriv_in_space(pb, 493, nullptr, 0); });
    // A payload of 493 is above 126, so the reserved size field counts two bytes: 497 in total.
    ASSERT_EQ(c.size(), 2u + 2 + 493);
    EXPECT_EQ(c[0], 0xEC);
}

TEST(EbmlWriter, XiphLacedVorbisHeaders)
{
    // Three headers of 30, 300 and 4000 bytes, each after its 16-bit size.
    Bytes extradata;
    // The sizes are big-endian, 300 being 01 2C. The first byte of each header is the low byte of
    // its length, so the headers differ in content.
    for (int len : {30, 300, 4000}) {
        extradata.push_back(static_cast<uint8_t>(len >> 8));
        extradata.push_back(static_cast<uint8_t>(len));
        for (int i = 0; i < len; i++)
            extradata.push_back(static_cast<uint8_t>(len + i));
    }
    const Bytes b = written([&](NXIOContext *pb) {
        ASSERT_EQ(kr_mkv_put_xiph_codecpriv(nullptr, pb, NX_CODEC_ID_VORBIS, extradata.data(),
                                            static_cast<int>(extradata.size())),
                  0);
    });
    ASSERT_GE(b.size(), 4u);
    // 02 is the packet count minus one. 30 is 1E, and 300 is 255 + 45, so FF 2D. The third length
    // is not stored, as it follows from the total.
    EXPECT_EQ((Bytes{b[0], b[1], b[2], b[3]}), (Bytes{0x02, 0x1E, 0xFF, 0x2D}));
    EXPECT_EQ(b.size(), 4u + 30 + 300 + 4000);
    // The first header's data follows directly, so the 16-bit sizes of the input are not copied.
    EXPECT_EQ(b[4], 30);
}

TEST(EbmlWriter, CorruptXiphExtradataIsRefused)
{
    // The first two bytes announce a header of 200 bytes, but one byte follows.
    const uint8_t junk[3] = {0, 200, 1};
    NXIOContext *dyn = nullptr;
    ASSERT_EQ(nxio_open_dyn_buf(&dyn), 0);
    EXPECT_LT(kr_mkv_put_xiph_codecpriv(nullptr, dyn, NX_CODEC_ID_VORBIS, junk, 3), 0);
    krio_free_dyn_buf(&dyn);
}

} // namespace
