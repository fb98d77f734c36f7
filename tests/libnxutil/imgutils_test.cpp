/*
 * Checks the image helpers that turn a pixel format and dimensions into line sizes, plane sizes
 * and buffer layouts, and those that allocate, copy, export and fill pictures; the half-float
 * tables are tested at the end. The layout values build on each other: the width gives line sizes,
 * these and the height give plane sizes, and their running sum places the planes in one buffer.
 * Odd dimensions bring out the rounding of chroma planes, and filler bytes such as 0xEE show
 * writes outside the picture. Refused arguments give -22, while the x86 copy routine declines a
 * job with -38.
 */
#include "libnxutil/imgutils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "libnxutil/cpu.h"
#include "libnxutil/half2float.h"
#include "libnxutil/mem.h"
#include "libnxutil/x86/imgutils.h"
#include "tests/support/log_capture.h"

namespace {

// A test image in one zeroed vector, planes at fixed line sizes; bytes
// outside the lines' used width let tests see overruns.
struct TestImage {
    // Each plane has its own buffer and data points into it, so a copy of the struct would still
    // point at the buffers of the original.
    std::vector<uint8_t> buf[4];
    uint8_t *data[4] = {};
    int linesize[4] = {};
    // Holds the same values as linesize, in the type that the fill functions take.
    ptrdiff_t linesize_p[4] = {};

    // Every plane gets the same number of rows. For 4:2:0 pictures the lower chroma rows thus lie
    // outside the picture and reveal overruns. A line size of 0 leaves the plane out, with a null
    // pointer.
    TestImage(int ls0, int ls1, int ls2, int ls3, int rows, uint8_t fill = 0)
    {
        const int ls[4] = { ls0, ls1, ls2, ls3 };
        for (int p = 0; p < 4; p++) {
            linesize[p] = linesize_p[p] = ls[p];
            if (ls[p]) {
                buf[p].assign((size_t)ls[p] * rows, fill);
                data[p] = buf[p].data();
            }
        }
    }
    // Steps by line size and not by picture width, so padding bytes can be read too.
    uint8_t at(int plane, int y, int x) const { return buf[plane][(size_t)y * linesize[plane] + x]; }
};

// Partial units round up. Half of 101 luma samples gives 51 chroma samples, and NV12 interleaves
// two of them per position for 102 bytes. Ten 1-bit pixels take 2 bytes. UYYVYY411 packs 4 pixels
// into 6 bytes, so 9 pixels need 3 groups, or 18 bytes.
TEST(ImgUtils, LineSizes)
{
    // A plane the format lacks gives 0 as long as its index is at most 3, whereas index 4 is an
    // error. INT_MAX / 2 pixels of RGBA fail because 4 bytes each leave the int range.
    struct {
        int fmt, width, plane, linesize;
    } cases[] = {
        { NX_PIX_FMT_YUV420P, 101, 0, 101 },
        { NX_PIX_FMT_YUV420P, 101, 1, 51 },
        { NX_PIX_FMT_NV12, 101, 1, 102 },
        { NX_PIX_FMT_MONOW, 10, 0, 2 },
        { NX_PIX_FMT_RGB24, 10, 0, 30 },
        { NX_PIX_FMT_YUV420P, 101, 3, 0 },
        { NX_PIX_FMT_UYYVYY411, 9, 0, 18 },
        { NX_PIX_FMT_XV30BE, 3, 0, 12 },
        { NX_PIX_FMT_VAAPI, 10, 0, -22 },
        { -1, 10, 0, -22 },
        { NX_PIX_FMT_RGB24, -1, 0, -22 },
        { NX_PIX_FMT_RGBA, INT_MAX / 2, 0, -22 },
        { NX_PIX_FMT_RGB24, 10, 4, -22 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(nx_image_get_linesize(c.fmt, c.width, c.plane), c.linesize)
            << c.fmt << " width " << c.width << " plane " << c.plane;
    }

    // Starting from 9 shows that all four entries are written. The failing call further down must
    // clear them and not leave the sizes of the previous format.
    int ls[4] = { 9, 9, 9, 9 };
    EXPECT_EQ(nx_image_fill_linesizes(ls, NX_PIX_FMT_YUVA420P, 33), 0);
    EXPECT_EQ(ls[0], 33);
    EXPECT_EQ(ls[1], 17);
    EXPECT_EQ(ls[2], 17);
    EXPECT_EQ(ls[3], 33);
    EXPECT_EQ(nx_image_fill_linesizes(ls, NX_PIX_FMT_VAAPI, 33), -22);
    EXPECT_EQ(ls[0] | ls[1] | ls[2] | ls[3], 0);

    int steps[4], comps[4];
    // Plane 1 of NV12 alternates the two chroma samples, so the step from one to the next of its
    // kind is 2 bytes. Absent planes report 0.
    nx_image_fill_max_pixsteps(steps, comps, nx_pix_fmt_desc_get(NX_PIX_FMT_NV12));
    EXPECT_EQ(steps[0], 1);
    EXPECT_EQ(steps[1], 2);
    EXPECT_EQ(steps[2], 0);
    EXPECT_EQ(comps[1], 1);
}

// A plane takes its line size times its height. Eleven luma lines mean 6 chroma lines, so each
// chroma plane has 50 * 6 = 300 bytes.
TEST(ImgUtils, PlaneSizes)
{
    size_t sizes[4];
    const ptrdiff_t ls420[4] = { 100, 50, 50, 0 };
    EXPECT_EQ(nx_image_fill_plane_sizes(sizes, NX_PIX_FMT_YUV420P, 11, ls420), 0);
    EXPECT_EQ(sizes[0], 1100u);
    EXPECT_EQ(sizes[1], 300u); // chroma height rounds up
    EXPECT_EQ(sizes[2], 300u);
    EXPECT_EQ(sizes[3], 0u);

    // The palette has a fixed size of 256 entries of 4 bytes, so it is 1024 bytes even though its
    // line size is given as 0.
    const ptrdiff_t lspal[4] = { 10, 0, 0, 0 };
    EXPECT_EQ(nx_image_fill_plane_sizes(sizes, NX_PIX_FMT_PAL8, 10, lspal), 0);
    EXPECT_EQ(sizes[1], 1024u);

    const ptrdiff_t lsa[4] = { 8, 4, 4, 8 };
    EXPECT_EQ(nx_image_fill_plane_sizes(sizes, NX_PIX_FMT_YUVA420P, 4, lsa), 0);
    EXPECT_EQ(sizes[3], 32u);

    // PTRDIFF_MAX times 3 lines does not fit a size_t, and a line size of -100 would turn into a
    // huge unsigned number, so both have to be refused.
    const ptrdiff_t huge[4] = { PTRDIFF_MAX, 0, 0, 0 };
    EXPECT_EQ(nx_image_fill_plane_sizes(sizes, NX_PIX_FMT_GRAY, 3, huge), -22);
    const ptrdiff_t negative[4] = { -100, 0, 0, 0 };
    EXPECT_EQ(nx_image_fill_plane_sizes(sizes, NX_PIX_FMT_GRAY, 3, negative), -22);
    EXPECT_EQ(nx_image_fill_plane_sizes(sizes, NX_PIX_FMT_GRAY, -1, ls420), -22);
    EXPECT_EQ(nx_image_fill_plane_sizes(sizes, NX_PIX_FMT_CUDA, 3, ls420), -22);

    // Totals beyond the int range are refused.
    uint8_t *data[4];
    // Luma alone needs 2^20 * 4096 = 2^32 bytes, more than the int return value can report.
    const int big[4] = { 1 << 20, 1 << 19, 1 << 19, 0 };
    EXPECT_EQ(nx_image_fill_pointers(data, NX_PIX_FMT_YUV420P, 4096, nullptr, big), -22);
}

// The alignment applies to the lines of each plane. For 100x100 at 32, luma lines grow to 128 and
// chroma lines from 50 to 64, which gives 128 * 100 + 2 * 64 * 50 = 19200. Without padding it is
// 10000 + 2 * 2500 = 15000.
TEST(ImgUtils, BufferSize)
{
    EXPECT_EQ(nx_image_get_buffer_size(NX_PIX_FMT_YUV420P, 100, 100, 1), 15000);
    EXPECT_EQ(nx_image_get_buffer_size(NX_PIX_FMT_YUV420P, 100, 100, 32), 19200);
    // The 100 index bytes are followed by the 1024 bytes of the palette.
    EXPECT_EQ(nx_image_get_buffer_size(NX_PIX_FMT_PAL8, 10, 10, 1), 1124);
    EXPECT_EQ(nx_image_get_buffer_size(-1, 10, 10, 1), -22);
    EXPECT_EQ(nx_image_get_buffer_size(NX_PIX_FMT_VAAPI, 10, 10, 1), -22);
    // Alignments must be positive powers of two.
    EXPECT_EQ(nx_image_get_buffer_size(NX_PIX_FMT_YUV420P, 100, 100, 0), -22);
    EXPECT_EQ(nx_image_get_buffer_size(NX_PIX_FMT_YUV420P, 100, 100, 3), -22);
    EXPECT_EQ(nx_image_get_buffer_size(NX_PIX_FMT_YUV420P, 100, 100, -32), -22);
    // This is a valid power of two, but it stretches each line to 2^30 bytes, and 100 of those
    // overflow an int.
    EXPECT_EQ(nx_image_get_buffer_size(NX_PIX_FMT_GRAY, 100, 100, 1 << 30), -22);

    uint8_t *data[4];
    int ls[4];
    std::vector<uint8_t> buf(19200);
    // Nothing is allocated; the pointers are offsets into buf. Luma ends at 128 * 100 = 12800 and
    // the first chroma plane at 12800 + 64 * 50 = 16000.
    EXPECT_EQ(nx_image_fill_arrays(data, ls, buf.data(), NX_PIX_FMT_YUV420P, 100, 100, 32), 19200);
    EXPECT_EQ(ls[0], 128);
    EXPECT_EQ(ls[1], 64);
    EXPECT_EQ(data[1] - data[0], 12800);
    EXPECT_EQ(data[2] - data[0], 16000);
    EXPECT_EQ(data[3], nullptr);
}

// A refused size is reported twice, by the return value and by one log message, while an accepted
// one logs nothing.
TEST(ImgUtils, SizeCheck)
{
    LogCapture log;
    EXPECT_EQ(nx_image_check_size(16000, 16000, 0, nullptr), 0);
    EXPECT_TRUE(log.entries().empty());

    EXPECT_EQ(nx_image_check_size(16384, 16384, 0, nullptr), -22);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].text, "Picture size 16384x16384 is invalid\n");
    EXPECT_EQ(log.entries()[0].level, NX_LOG_ERROR);

    log.clear();
    EXPECT_EQ(nx_image_check_size(0, 100, 0, nullptr), -22);
    EXPECT_EQ(nx_image_check_size(100, 0, 0, nullptr), -22);
    // Dimensions are unsigned, so the message for this call, entry 2 below, must print 2147483648
    // and not a negative number.
    EXPECT_EQ(nx_image_check_size(1u << 31, 1, 0, nullptr), -22);
    EXPECT_EQ(nx_image_check_size(1, 0xFFFFFFFFu, 0, nullptr), -22);
    EXPECT_EQ(log.entries().size(), 4u);
    EXPECT_EQ(log.entries()[2].text, "Picture size 2147483648x1 is invalid\n");

    log.clear();
    // 1920 * 1080 is 2073600 pixels, which is over the first limit and equal to the one in the
    // later call. The limit itself is still allowed.
    EXPECT_EQ(nx_image_check_size2(1920, 1080, 2000000, NX_PIX_FMT_YUV420P, 0, nullptr), -22);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].text,
              "Picture size 1920x1080 exceeds specified max pixel count 2000000, see the "
              "documentation if you wish to increase it\n");
    EXPECT_EQ(nx_image_check_size2(1920, 1080, 2073600, NX_PIX_FMT_YUV420P, 0, nullptr), 0);

    // The caller's level offset shifts the message.
    log.clear();
    EXPECT_EQ(nx_image_check_size(0, 1, NX_LOG_WARNING - NX_LOG_ERROR, nullptr), -22);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].level, NX_LOG_WARNING);
}

// A ratio is refused when it would shrink a side below one pixel. At 1/2 a width of 1 becomes half
// a pixel and fails, while a width of 2 passes. Ratios above 1 act on the height, so 3/1 fails
// with one line and passes with three. 0/1 is accepted, but a zero denominator or a negative term
// is not. The last row multiplies values near the 32-bit limits, which needs wider arithmetic.
TEST(ImgUtils, AspectRatioCheck)
{
    struct {
        unsigned w, h;
        NXRational sar;
        int ret;
    } cases[] = {
        { 100, 100, { 0, 1 }, 0 },   { 100, 100, { 1, 0 }, -22 }, { 100, 100, { -1, 1 }, -22 },
        { 100, 100, { 1, -1 }, -22 }, { 1, 1, { 1, 2 }, -22 },    { 2, 1, { 1, 2 }, 0 },
        { 1, 1, { 3, 1 }, -22 },     { 1, 3, { 3, 1 }, 0 },       { 7, 7, { 5, 5 }, 0 },
        { 0xFFFFFFFFu, 1, { INT_MAX - 1, INT_MAX }, 0 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(nx_image_check_sar(c.w, c.h, c.sar), c.ret)
            << c.w << "x" << c.h << " " << c.sar.num << "/" << c.sar.den;
    }
}

// All planes live in one allocation owned by p[0]. The other pointers are offsets into it, so p[0]
// is the only one to free.
TEST(ImgUtils, AllocLayout)
{
    uint8_t *p[4];
    int ls[4];
    ASSERT_EQ(nx_image_alloc(p, ls, 100, 100, NX_PIX_FMT_YUV420P, 32), 19200);
    EXPECT_EQ(ls[0], 128);
    EXPECT_EQ(ls[1], 64);
    EXPECT_EQ(ls[2], 64);
    EXPECT_EQ(ls[3], 0);
    EXPECT_EQ(p[1] - p[0], 12800);
    EXPECT_EQ(p[2] - p[0], 16000);
    EXPECT_EQ(p[3], nullptr);
    memset(p[0], 1, 19200); // the whole used size is writable
    nx_free(p[0]);

    // Width rounds up to 8 before alignment above 7.
    ASSERT_GT(nx_image_alloc(p, ls, 2, 2, NX_PIX_FMT_RGBA, 8), 0);
    // The width of 2 counts as 8 pixels of 4 bytes, hence 32. Aligning the 2 pixels directly would
    // give 8.
    EXPECT_EQ(ls[0], 32);
    nx_free(p[0]);
}

// No call here may hand out memory, as the test frees none.
TEST(ImgUtils, AllocRefusesBadArguments)
{
    uint8_t *p[4];
    int ls[4];
    LogCapture log;
    EXPECT_EQ(nx_image_alloc(p, ls, 10, 10, NX_PIX_FMT_PAL8, 1), -22);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].text, "Formats with a palette require a minimum alignment of 4\n");

    EXPECT_EQ(nx_image_alloc(p, ls, 10, 10, -1, 32), -22);
    EXPECT_EQ(nx_image_alloc(p, ls, 10, 10, NX_PIX_FMT_VAAPI, 32), -22);
    EXPECT_EQ(nx_image_alloc(p, ls, -10, 10, NX_PIX_FMT_GRAY, 32), -22);
    // Allocation applies the picture size limit too: these are the dimensions that
    // nx_image_check_size refuses.
    EXPECT_EQ(nx_image_alloc(p, ls, 16384, 16384, NX_PIX_FMT_GRAY, 32), -22);
    EXPECT_EQ(nx_image_alloc(p, ls, 10, 10, NX_PIX_FMT_GRAY, 0), -22);
    EXPECT_EQ(nx_image_alloc(p, ls, 10, 10, NX_PIX_FMT_GRAY, 24), -22);
    // Rounded line sizes whose total leaves the int range, before allocating.
    EXPECT_EQ(nx_image_alloc(p, ls, 10, 10, NX_PIX_FMT_GRAY, 1 << 30), -22);
    EXPECT_EQ(nx_image_alloc(p, ls, 10, 10, NX_PIX_FMT_GRAY, INT_MIN), -22);
}

TEST(ImgUtils, AllocInitialisesThePalette)
{
    // Leave dirty blocks of the same size behind for the allocator to hand
    // out again (the sanitizer build fills fresh blocks with garbage anyway).
    const size_t size = 4 + 16 * 16 + 1024;
    void *dirty[8];
    for (void *&d : dirty) {
        // All eight blocks are held until the next loop, so eight separate ones get dirty. Freeing
        // each at once could recycle the same block.
        d = nx_malloc(size);
        memset(d, 0xAA, size);
    }
    for (void *&d : dirty)
        nx_free(d);

    uint8_t *p[4];
    int ls[4];
    ASSERT_EQ(nx_image_alloc(p, ls, 16, 16, NX_PIX_FMT_PAL8, 4), 16 * 16 + 1024);
    // The palette follows the 16 * 16 index bytes directly. It has to start as zeros so that a
    // caller who never sets it does not read stale heap contents.
    EXPECT_EQ(p[1] - p[0], 16 * 16);
    for (int i = 0; i < 1024; i++)
        ASSERT_EQ(p[1][i], 0) << i;
    nx_free(p[0]);
}

// Entries are 32-bit words with opaque alpha on top, then red, green and blue, spread from the
// bits of the index. RGB8 has 3 bits of red, 3 of green and 2 of blue: index 0x20 is red 1, scaled
// by 36 to 0x24, and 0xFF gives 7 * 36 = 0xFC twice and 3 * 85 = 0xFF for blue. BGR8 reverses the
// order, so index 0x01 is red and 0x40 is blue, 0x55.
TEST(ImgUtils, SystematicPalettes)
{
    struct {
        int fmt, index;
        uint32_t entry;
    } cases[] = {
        { NX_PIX_FMT_GRAY, 0, 0xFF000000u },       { NX_PIX_FMT_GRAY, 0x7F, 0xFF7F7F7Fu },
        { NX_PIX_FMT_RGB8, 0xFF, 0xFFFCFCFFu },    { NX_PIX_FMT_RGB8, 0x20, 0xFF240000u },
        { NX_PIX_FMT_BGR8, 0x40, 0xFF000055u },    { NX_PIX_FMT_BGR8, 0x01, 0xFF240000u },
        { NX_PIX_FMT_RGB4_BYTE, 0x0F, 0xFFFFFFFFu }, { NX_PIX_FMT_RGB4_BYTE, 0x08, 0xFFFF0000u },
        { NX_PIX_FMT_BGR4_BYTE, 0x08, 0xFF0000FFu },
    };
    uint32_t pal[256];
    for (const auto &c : cases) {
        ASSERT_EQ(nx_image_systematic_palette(pal, c.fmt), 0);
        EXPECT_EQ(pal[c.index], c.entry) << nx_get_pix_fmt_name(c.fmt) << " " << c.index;
    }

    // The marker in entry 0 shows that a refused format leaves the palette as it was.
    pal[0] = 0x12345678;
    EXPECT_EQ(nx_image_systematic_palette(pal, NX_PIX_FMT_PAL8), -22);
    EXPECT_EQ(nx_image_systematic_palette(pal, NX_PIX_FMT_RGB24), -22);
    EXPECT_EQ(pal[0], 0x12345678u);
}

TEST(ImgUtils, CopyHonoursLineSizes)
{
    // 5x3 yuv420p source with padded lines, copied into tighter lines.
    TestImage src(16, 8, 8, 0, 3);
    // Value ranges of the planes do not overlap (0 to 47, 64 to 87, 128 to 151), so a byte taken
    // from the wrong plane or line is noticed.
    for (int p = 0; p < 3; p++) {
        for (size_t i = 0; i < src.buf[p].size(); i++)
            src.buf[p][i] = (uint8_t)(p * 64 + i);
    }
    TestImage dst(6, 4, 4, 0, 3, 0xEE);
    const uint8_t *s[4] = { src.data[0], src.data[1], src.data[2], src.data[3] };
    nx_image_copy(dst.data, dst.linesize, s, src.linesize, NX_PIX_FMT_YUV420P, 5, 3);
    for (int y = 0; y < 3; y++) {
        for (int x = 0; x < 6; x++)
            EXPECT_EQ(dst.at(0, y, x), x < 5 ? src.at(0, y, x) : 0xEE) << y << "," << x;
    }
    for (int p = 1; p < 3; p++) {
        for (int y = 0; y < 3; y++) {
            for (int x = 0; x < 4; x++) {
                // Chroma of a 5x3 picture is 3x2, both halves rounded up. The fourth column and
                // the third row must keep their filler.
                bool inside = y < 2 && x < 3;
                EXPECT_EQ(dst.at(p, y, x), inside ? src.at(p, y, x) : 0xEE);
            }
        }
    }
}

TEST(ImgUtils, CopyBottomUpAndPalette)
{
    // A negative source line size walks the source from its last line.
    TestImage src(4, 0, 0, 0, 3);
    for (int i = 0; i < 12; i++)
        src.buf[0][i] = (uint8_t)i;
    TestImage dst(4, 0, 0, 0, 3);
    const uint8_t *s[4] = { src.data[0] + 8, nullptr, nullptr, nullptr };
    const int sls[4] = { -4, 0, 0, 0 };
    nx_image_copy(dst.data, dst.linesize, s, sls, NX_PIX_FMT_GRAY, 4, 3);
    for (int y = 0; y < 3; y++) {
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(dst.at(0, y, x), src.at(0, 2 - y, x));
    }

    TestImage psrc(8, 1024, 0, 0, 1), pdst(8, 1024, 0, 0, 1);
    for (int i = 0; i < 8; i++)
        psrc.buf[0][i] = (uint8_t)(i + 1);
    for (int i = 0; i < 1024; i++)
        psrc.buf[1][i] = (uint8_t)(i * 7);
    const uint8_t *ps[4] = { psrc.data[0], psrc.data[1], nullptr, nullptr };
    // Plane 0 stops after 5 pixels, but the palette in plane 1 is copied whole, whatever the width
    // and height.
    nx_image_copy(pdst.data, pdst.linesize, ps, psrc.linesize, NX_PIX_FMT_PAL8, 5, 1);
    EXPECT_EQ(pdst.at(0, 0, 4), 5);
    EXPECT_EQ(pdst.at(0, 0, 5), 0);
    EXPECT_EQ(pdst.buf[1], psrc.buf[1]);

    // Unknown and hardware formats copy nothing.
    nx_image_copy(pdst.data, pdst.linesize, ps, psrc.linesize, NX_PIX_FMT_VAAPI, 5, 1);
    nx_image_copy(pdst.data, pdst.linesize, ps, psrc.linesize, -1, 5, 1);
}

TEST(ImgUtils, UncachedCopyMatchesPlainCopy)
{
    // Aligned lines that the x86 routine accepts, and odd ones it declines.
    struct {
        // offset moves the source off its 64-byte boundary. Rows with a width or height of 0 are
        // valid calls that have nothing to copy.
        int offset, src_ls, dst_ls, bytewidth, height;
    } cases[] = {
        { 0, 128, 192, 100, 5 }, { 0, 64, 64, 64, 3 }, { 1, 128, 128, 100, 2 },
        { 0, 100, 128, 100, 2 }, { 0, 128, 128, 0, 2 }, { 0, 128, 128, 64, 0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytewidth);
        std::vector<uint8_t> storage(64 + (size_t)c.src_ls * 8);
        // Rounds the address up to a multiple of 64 before adding the offset. The 64 spare bytes
        // in storage make room for this shift.
        uint8_t *src = (uint8_t *)(((uintptr_t)storage.data() + 63) & ~(uintptr_t)63) + c.offset;
        for (int i = 0; i < c.src_ls * 6; i++)
            src[i] = (uint8_t)(i * 13 + 1);
        std::vector<uint8_t> d1(64 + (size_t)c.dst_ls * 8, 0x55), d2 = d1;
        uint8_t *a = (uint8_t *)(((uintptr_t)d1.data() + 63) & ~(uintptr_t)63);
        uint8_t *b = d2.data() + (a - d1.data());
        nx_image_copy_plane(a, c.dst_ls, src, c.src_ls, c.bytewidth, c.height);
        kr_image_copy_plane_uc_from(b, c.dst_ls, src, c.src_ls, c.bytewidth, c.height);
        // The streaming copy may also fill the line padding; compare widths.
        for (int y = 0; y < c.height; y++)
            ASSERT_EQ(memcmp(a + y * c.dst_ls, b + y * c.dst_ls, c.bytewidth), 0) << y;
        // With a height of 0 this is the first byte of the destination, so it also covers the
        // empty copy.
        EXPECT_EQ(b[c.height * c.dst_ls], 0x55) << "wrote past the last line";
    }

    uint8_t line[64] = {};
    // The x86 routine is called directly, because the wrapper does not show whether it declined.
    // This check sits outside the CPU test, so -38 is expected with or without SSE4.
    EXPECT_EQ(kr_image_copy_plane_uc_from_x86(line, 32, line, 32, 32, 1), -38);
    if (nx_get_cpu_flags() & NX_CPU_FLAG_SSE4) {
        alignas(64) uint8_t s[128], d[128];
        for (int i = 0; i < 128; i++)
            s[i] = (uint8_t)i;
        EXPECT_EQ(kr_image_copy_plane_uc_from_x86(d, 64, s, 64, 40, 2), 0);
        // The width of 40 is widened to the whole 64-byte line, so the padding matches as well.
        // Callers must therefore own the padding of their destination lines.
        EXPECT_EQ(memcmp(d, s, 128), 0);
    }
}

TEST(ImgUtils, CopyToBuffer)
{
    TestImage src(8, 4, 4, 0, 3);
    for (int p = 0; p < 3; p++) {
        for (size_t i = 0; i < src.buf[p].size(); i++)
            src.buf[p][i] = (uint8_t)(p * 64 + i);
    }
    const uint8_t *s[4] = { src.data[0], src.data[1], src.data[2], nullptr };
    std::vector<uint8_t> out(64, 0xEE);
    // 3x3: luma lines of 3 bytes padded to 4, chroma 2x2 of 2 bytes padded to 4.
    ASSERT_EQ(nx_image_copy_to_buffer(out.data(), 64, s, src.linesize, NX_PIX_FMT_YUV420P, 3, 3, 4),
              12 + 8 + 8);
    EXPECT_EQ(out[0], src.at(0, 0, 0));
    EXPECT_EQ(out[2], src.at(0, 0, 2));
    EXPECT_EQ(out[4], src.at(0, 1, 0));
    EXPECT_EQ(out[12], src.at(1, 0, 0));
    EXPECT_EQ(out[17], src.at(1, 1, 1));
    EXPECT_EQ(out[20], src.at(2, 0, 0));
    EXPECT_EQ(out[28], 0xEE);

    std::vector<uint8_t> tight(10, 0xEE);
    // The picture needs 28 bytes and the buffer has 10, so the call must fail before its first
    // write.
    EXPECT_EQ(nx_image_copy_to_buffer(tight.data(), 10, s, src.linesize, NX_PIX_FMT_YUV420P, 3, 3, 4), -22);
    EXPECT_EQ(tight[0], 0xEE);
    EXPECT_EQ(nx_image_copy_to_buffer(out.data(), 64, s, src.linesize, -1, 3, 3, 4), -22);

    // Palette entries follow as little-endian words.
    TestImage psrc(4, 1024, 0, 0, 1);
    // Entry 1 is stored in the byte order of the host, yet the output must begin with the low byte
    // 0x44 on any host. Two index bytes come before the palette, so the entry starts at 2 + 4.
    uint32_t entry = 0x11223344;
    memcpy(psrc.data[1] + 4, &entry, 4);
    const uint8_t *ps[4] = { psrc.data[0], psrc.data[1], nullptr, nullptr };
    std::vector<uint8_t> pout(2 + 1024);
    ASSERT_EQ(nx_image_copy_to_buffer(pout.data(), (int)pout.size(), ps, psrc.linesize, NX_PIX_FMT_PAL8, 2, 1, 1),
              1026);
    EXPECT_EQ(pout[2 + 4], 0x44);
    EXPECT_EQ(pout[2 + 7], 0x11);
}

// Returns the first n bytes of line y. n may go beyond the picture width to show padding, but must
// stay within the plane's buffer.
std::vector<uint8_t> line_bytes(const TestImage &img, int plane, int y, int n)
{
    const uint8_t *p = img.buf[plane].data() + (size_t)y * img.linesize[plane];
    return std::vector<uint8_t>(p, p + n);
}

// The argument after the format is the colour range. For YUV, 1 gives limited-range black with
// luma 16, 2 gives full-range black with luma 0, and 0 acts like limited range; neutral chroma is
// 128 in each case.
TEST(ImgUtils, FillBlack)
{
    using Bytes = std::vector<uint8_t>;
    {
        TestImage img(8, 4, 4, 0, 4, 0xEE);
        ASSERT_EQ(nx_image_fill_black(img.data, img.linesize_p, NX_PIX_FMT_YUV420P, 1, 7, 4), 0);
        // The width is 7, so the eighth luma byte keeps its filler, while 7 halved and rounded up
        // fills all 4 chroma bytes.
        EXPECT_EQ(line_bytes(img, 0, 3, 8), Bytes({ 16, 16, 16, 16, 16, 16, 16, 0xEE }));
        EXPECT_EQ(line_bytes(img, 1, 1, 4), Bytes({ 128, 128, 128, 128 }));
        EXPECT_EQ(img.at(1, 2, 0), 0xEE); // chroma has two lines
        ASSERT_EQ(nx_image_fill_black(img.data, img.linesize_p, NX_PIX_FMT_YUV420P, 2, 7, 4), 0);
        EXPECT_EQ(img.at(0, 0, 0), 0);
        EXPECT_EQ(img.at(2, 0, 0), 128);
    }
    {
        TestImage img(8, 4, 4, 0, 2);
        ASSERT_EQ(nx_image_fill_black(img.data, img.linesize_p, NX_PIX_FMT_YUV420P10LE, 0, 4, 2), 0);
        // Ten-bit samples are stored as 16-bit little-endian words. Black is 16 * 4 = 64, written
        // as 64, 0, and neutral chroma is 512, written as 0, 2.
        EXPECT_EQ(line_bytes(img, 0, 0, 4), Bytes({ 64, 0, 64, 0 }));
        EXPECT_EQ(line_bytes(img, 1, 0, 4), Bytes({ 0, 2, 0, 2 }));
    }
    {
        TestImage img(12, 0, 0, 0, 1);
        ASSERT_EQ(nx_image_fill_black(img.data, img.linesize_p, NX_PIX_FMT_UYVY422, 0, 6, 1), 0);
        // UYVY puts a chroma byte before each luma byte, so the pattern starts with 128.
        EXPECT_EQ(line_bytes(img, 0, 0, 12), Bytes({ 128, 16, 128, 16, 128, 16, 128, 16, 128, 16, 128, 16 }));
    }
    {
        TestImage img(8, 0, 0, 0, 1);
        ASSERT_EQ(nx_image_fill_black(img.data, img.linesize_p, NX_PIX_FMT_RGBA, 0, 2, 1), 0);
        // Black must stay visible, so alpha is filled with 255 and not with 0 like the colours.
        EXPECT_EQ(line_bytes(img, 0, 0, 8), Bytes({ 0, 0, 0, 255, 0, 0, 0, 255 }));
    }
    {
        TestImage img(4, 4, 0, 0, 2, 0xEE);
        ASSERT_EQ(nx_image_fill_black(img.data, img.linesize_p, NX_PIX_FMT_NV12, 0, 4, 2), 0);
        EXPECT_EQ(line_bytes(img, 1, 0, 4), Bytes({ 128, 128, 128, 128 }));
    }
    {
        TestImage img(8, 0, 0, 0, 1);
        ASSERT_EQ(nx_image_fill_black(img.data, img.linesize_p, NX_PIX_FMT_GRAYF32LE, 0, 2, 1), 0);
        float f;
        // Reads the second pixel, to show that the fill goes past the first one. The expected
        // 0.0625 is 16 / 256, limited-range black as a float.
        memcpy(&f, img.data[0] + 4, 4);
        EXPECT_EQ(f, 0.0625f);
    }
    {
        TestImage img(2, 0, 0, 0, 1);
        ASSERT_EQ(nx_image_fill_black(img.data, img.linesize_p, NX_PIX_FMT_MONOW, 0, 16, 1), 0);
        // A set bit means black in MONOW and white in MONOB, so the same colour is 0xFF in one and
        // 0 in the other.
        EXPECT_EQ(line_bytes(img, 0, 0, 2), Bytes({ 0xFF, 0xFF }));
        ASSERT_EQ(nx_image_fill_black(img.data, img.linesize_p, NX_PIX_FMT_MONOB, 0, 16, 1), 0);
        EXPECT_EQ(line_bytes(img, 0, 0, 2), Bytes({ 0, 0 }));
    }
    {
        TestImage img(4, 1024, 0, 0, 1, 0xEE);
        ASSERT_EQ(nx_image_fill_black(img.data, img.linesize_p, NX_PIX_FMT_PAL8, 0, 4, 1), 0);
        // Filling writes index 0, so the colour that shows depends on what the caller's palette
        // holds there.
        EXPECT_EQ(line_bytes(img, 0, 0, 4), Bytes({ 0, 0, 0, 0 }));
        EXPECT_EQ(img.at(1, 0, 0), 0xEE); // the palette is not touched
    }
    {
        TestImage img(4, 0, 0, 0, 1);
        ASSERT_EQ(nx_image_fill_black(img.data, img.linesize_p, NX_PIX_FMT_YA8, 0, 2, 1), 0);
        EXPECT_EQ(line_bytes(img, 0, 0, 4), Bytes({ 16, 255, 16, 255 }));
    }
    {
        TestImage img(16, 0, 0, 0, 1);
        ASSERT_EQ(nx_image_fill_black(img.data, img.linesize_p, NX_PIX_FMT_RGBAF16LE, 0, 2, 1), 0);
        // Alpha is 0x3C00, which is 1.0 as a half float, stored with the low byte first.
        EXPECT_EQ(line_bytes(img, 0, 0, 8), Bytes({ 0, 0, 0, 0, 0, 0, 0x00, 0x3C }));
    }
    // Null pointers turn the call into a query: 0 means the format can be filled and -22 that it
    // cannot, with no memory touched.
    EXPECT_EQ(nx_image_fill_black(nullptr, nullptr, NX_PIX_FMT_VAAPI, 0, 4, 4), -22);
    EXPECT_EQ(nx_image_fill_black(nullptr, nullptr, -1, 0, 4, 4), -22);
    EXPECT_EQ(nx_image_fill_black(nullptr, nullptr, NX_PIX_FMT_YUV420P, 0, 4, 4), 0);
    // RGB formats below 8 bits take plain zeros.
    EXPECT_EQ(nx_image_fill_black(nullptr, nullptr, NX_PIX_FMT_BGR8, 0, 4, 4), 0);
}

TEST(ImgUtils, FillColor)
{
    // A non-uniform block repeated over the line.
    TestImage img(12, 0, 0, 0, 2, 0xEE);
    const uint32_t rgb[4] = { 1, 2, 3, 0 };
    ASSERT_EQ(nx_image_fill_color(img.data, img.linesize_p, NX_PIX_FMT_RGB24, rgb, 3, 2, 0), 0);
    // Three pixels use 9 of the 12 bytes, so the rest keeps its filler. Checking the second line
    // shows that the fill covers more than the first.
    EXPECT_EQ(line_bytes(img, 0, 1, 12),
              std::vector<uint8_t>({ 1, 2, 3, 1, 2, 3, 1, 2, 3, 0xEE, 0xEE, 0xEE }));

    // The 32-byte block of xv30be is cut to a two-pixel line.
    TestImage xv(8, 0, 0, 0, 1);
    // Three different 10-bit values, up to the maximum 0x3FF, expose components that are swapped
    // or cut short.
    const uint32_t yuv[4] = { 0x155, 0x2AA, 0x3FF, 0 };
    ASSERT_EQ(nx_image_fill_color(xv.data, xv.linesize_p, NX_PIX_FMT_XV30BE, yuv, 2, 1, 0), 0);
    const uint8_t *cdata[4] = { xv.data[0] };
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(NX_PIX_FMT_XV30BE);
    for (int c = 0; c < 3; c++) {
        uint16_t got[2];
        // Reading back through the format descriptor undoes the packing and byte order, so each
        // component can be compared with its input value directly.
        nx_read_image_line(got, cdata, xv.linesize, d, 0, 0, c, 2, 0);
        EXPECT_EQ(got[0], yuv[c]);
        EXPECT_EQ(got[1], yuv[c]);
    }

    // As with the black fill, null pointers leave only the arguments to be checked, so the
    // negative width is still refused.
    EXPECT_EQ(nx_image_fill_color(nullptr, nullptr, NX_PIX_FMT_RGB24, rgb, 3, 2, 0), 0);
    EXPECT_EQ(nx_image_fill_color(nullptr, nullptr, NX_PIX_FMT_RGB24, rgb, -3, 2, 0), -22);
    EXPECT_EQ(nx_image_fill_color(nullptr, nullptr, NX_PIX_FMT_CUDA, rgb, 3, 2, 0), -22);
    EXPECT_EQ(nx_image_fill_color(nullptr, nullptr, 267, rgb, 3, 2, 0), -22);
}

TEST(HalfFloat, Tables)
{
    auto t = std::make_unique<KRHalf2FloatTables>();
    kr_init_half2float_tables(t.get());
    auto conv = [&](uint16_t h) {
        uint32_t bits = kr_half2float(t.get(), h);
        float f;
        // Copies the bits into a float, because a pointer cast would break the aliasing rules.
        memcpy(&f, &bits, 4);
        return f;
    };
    EXPECT_EQ(conv(0x3C00), 1.0f);
    EXPECT_EQ(conv(0xC000), -2.0f);
    // Halves with a zero exponent have no implied leading one: 0x0001 is 2^-24 and 0x03FF is 1023
    // * 2^-24. Both are normal numbers as floats, so the tables have to renormalise them.
    EXPECT_EQ(conv(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(conv(0x03FF), std::ldexp(1023.0f, -24));
    // The largest finite half is (2 - 2^-10) * 2^15 = 65504; the next bit pattern, 0x7C00, is
    // already infinity.
    EXPECT_EQ(conv(0x7BFF), 65504.0f);
    EXPECT_EQ(conv(0x7C00), INFINITY);
    EXPECT_EQ(conv(0xFC00), -INFINITY);
    // Zeros are compared as bits, since -0.0f == 0.0f holds and would hide a lost sign.
    EXPECT_EQ(kr_half2float(t.get(), 0x0000), 0u);
    EXPECT_EQ(kr_half2float(t.get(), 0x8000), 0x80000000u);
    // 0x7C01 is a signalling NaN. The conversion must set bit 22, the quiet bit of a 32-bit float,
    // and keep it a NaN.
    uint32_t nan = kr_half2float(t.get(), 0x7C01);
    EXPECT_TRUE(std::isnan(conv(0x7C01)));
    EXPECT_NE(nan & 0x400000u, 0u) << "quiet NaN";
}

} // namespace
