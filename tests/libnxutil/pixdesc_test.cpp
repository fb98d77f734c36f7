/*
 * Pins down the pixel-format table, the functions computed from it and the names of the colour
 * properties. The name list fixes each numeric id, kRows fixes the fields of chosen descriptors,
 * and a sweep over all ids checks rules that hold across the table. Later tests go from
 * descriptors to derived sizes, conversion losses and real pixel memory, where samples are read
 * and written through the same fields. The final group covers the colour enums in both directions.
 * The tests share only constants, so they can run in any order.
 */
#include "libnxutil/pixdesc.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every pixel-format name in id order: the ids are stored in files and
// passed between libraries, so none may move.
const char *const kNamesInIdOrder =
    "yuv420p yuyv422 rgb24 bgr24 yuv422p yuv444p yuv410p yuv411p gray monow monob "
    "pal8 yuvj420p yuvj422p yuvj444p uyvy422 uyyvyy411 bgr8 bgr4 bgr4_byte rgb8 rgb4 "
    "rgb4_byte nv12 nv21 argb rgba abgr bgra gray16be gray16le yuv440p yuvj440p "
    "yuva420p rgb48be rgb48le rgb565be rgb565le rgb555be rgb555le bgr565be bgr565le "
    "bgr555be bgr555le vaapi yuv420p16le yuv420p16be yuv422p16le yuv422p16be "
    "yuv444p16le yuv444p16be dxva2_vld rgb444le rgb444be bgr444le bgr444be ya8 "
    "bgr48be bgr48le yuv420p9be yuv420p9le yuv420p10be yuv420p10le yuv422p10be "
    "yuv422p10le yuv444p9be yuv444p9le yuv444p10be yuv444p10le yuv422p9be yuv422p9le "
    "gbrp gbrp9be gbrp9le gbrp10be gbrp10le gbrp16be gbrp16le yuva422p yuva444p "
    "yuva420p9be yuva420p9le yuva422p9be yuva422p9le yuva444p9be yuva444p9le "
    "yuva420p10be yuva420p10le yuva422p10be yuva422p10le yuva444p10be yuva444p10le "
    "yuva420p16be yuva420p16le yuva422p16be yuva422p16le yuva444p16be yuva444p16le "
    "vdpau xyz12le xyz12be nv16 nv20le nv20be rgba64be rgba64le bgra64be bgra64le "
    "yvyu422 ya16be ya16le gbrap gbrap16be gbrap16le qsv mmal d3d11va_vld cuda 0rgb "
    "rgb0 0bgr bgr0 yuv420p12be yuv420p12le yuv420p14be yuv420p14le yuv422p12be "
    "yuv422p12le yuv422p14be yuv422p14le yuv444p12be yuv444p12le yuv444p14be "
    "yuv444p14le gbrp12be gbrp12le gbrp14be gbrp14le yuvj411p bayer_bggr8 "
    "bayer_rggb8 bayer_gbrg8 bayer_grbg8 bayer_bggr16le bayer_bggr16be "
    "bayer_rggb16le bayer_rggb16be bayer_gbrg16le bayer_gbrg16be bayer_grbg16le "
    "bayer_grbg16be yuv440p10le yuv440p10be yuv440p12le yuv440p12be ayuv64le "
    "ayuv64be videotoolbox_vld p010le p010be gbrap12be gbrap12le gbrap10be gbrap10le "
    "mediacodec gray12be gray12le gray10be gray10le p016le p016be d3d11 gray9be "
    "gray9le gbrpf32be gbrpf32le gbrapf32be gbrapf32le drm_prime opencl gray14be "
    "gray14le grayf32be grayf32le yuva422p12be yuva422p12le yuva444p12be "
    "yuva444p12le nv24 nv42 vulkan y210be y210le x2rgb10le x2rgb10be x2bgr10le "
    "x2bgr10be p210be p210le p410be p410le p216be p216le p416be p416le vuya "
    "rgbaf16be rgbaf16le vuyx p012le p012be y212be y212le xv30be xv30le xv36be "
    "xv36le rgbf32be rgbf32le rgbaf32be rgbaf32le p212be p212le p412be p412le "
    "gbrap14be gbrap14le d3d12 ayuv uyva vyu444 v30xbe v30xle rgbf16be rgbf16le "
    "rgba128be rgba128le rgb96be rgb96le y216be y216le xv48be xv48le gbrpf16be "
    "gbrpf16le gbrapf16be gbrapf16le grayf16be grayf16le amf gray32be gray32le "
    "yaf32be yaf32le yaf16be yaf16le gbrap32be gbrap32le yuv444p10msbbe "
    "yuv444p10msble yuv444p12msbbe yuv444p12msble gbrp10msbbe gbrp10msble "
    "gbrp12msbbe gbrp12msble ohcodec ";

// Splits the list on spaces, so a name's position becomes its id. Adjacent literals are joined
// without a separator, which is why each piece ends in a space: without it, two names would merge
// and every later id would shift.
std::vector<std::string> names_in_id_order()
{
    std::istringstream in(kNamesInIdOrder);
    std::vector<std::string> names;
    for (std::string n; in >> n;)
        names.push_back(n);
    return names;
}

bool ends_with(const std::string &s, const char *tail)
{
    size_t n = strlen(tail);
    // The length test has to come first, since s.size() - n would wrap around for a string shorter
    // than the tail.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

TEST(PixDesc, IdsFollowTheFixedOrder)
{
    std::vector<std::string> names = names_in_id_order();
    // These are assertions because the loop below indexes names up to 266.
    ASSERT_EQ(names.size(), 267u);
    ASSERT_EQ((int)NX_PIX_FMT_NB, 267);
    for (int id = 0; id < 267; id++)
        EXPECT_STREQ(nx_get_pix_fmt_name(id), names[id].c_str()) << "id " << id;
    // The loop uses plain numbers, so these lines tie the enumerators themselves to their ids.
    EXPECT_EQ(NX_PIX_FMT_BGRA, 28);
    EXPECT_EQ(NX_PIX_FMT_GRAY16LE, 30);
    EXPECT_EQ(NX_PIX_FMT_YUV444P12MSBLE, 261);
    EXPECT_EQ(NX_PIX_FMT_OHCODEC, 266);
}

// Expected contents of one descriptor. Values left out of an initialiser are zero, and the test
// demands zero there too, so unused components are checked as well.
struct Row {
    int id;
    int nb, log2_w, log2_h;
    // Written as plain numbers, so changing the value of a flag constant fails here as well.
    uint64_t flags;
    // In P010BE, { 1, 4, 2, 6, 10 } means plane 1, a new sample every 4 bytes, starting at byte 2,
    // shifted down by 6, with 10 bits. For bitstream formats step and offset count bits instead,
    // as in XV30BE with a step of 32.
    int comp[4][5]; // plane, step, offset, shift, depth
    // Null means the descriptor must have no alias, not that the alias goes unchecked.
    const char *alias;
};

// Representative rows of each family, transcribed by hand.
const Row kRows[] = {
    { NX_PIX_FMT_YUV420P, 3, 1, 1, 0x10, { { 0, 1, 0, 0, 8 }, { 1, 1, 0, 0, 8 }, { 2, 1, 0, 0, 8 } }, nullptr },
    { NX_PIX_FMT_YUV410P, 3, 2, 2, 0x10, { { 0, 1, 0, 0, 8 }, { 1, 1, 0, 0, 8 }, { 2, 1, 0, 0, 8 } }, nullptr },
    { NX_PIX_FMT_NV12, 3, 1, 1, 0x10, { { 0, 1, 0, 0, 8 }, { 1, 2, 0, 0, 8 }, { 1, 2, 1, 0, 8 } }, nullptr },
    { NX_PIX_FMT_NV21, 3, 1, 1, 0x10, { { 0, 1, 0, 0, 8 }, { 1, 2, 1, 0, 8 }, { 1, 2, 0, 0, 8 } }, nullptr },
    { NX_PIX_FMT_YUV420P10LE, 3, 1, 1, 0x10, { { 0, 2, 0, 0, 10 }, { 1, 2, 0, 0, 10 }, { 2, 2, 0, 0, 10 } }, nullptr },
    { NX_PIX_FMT_P010BE, 3, 1, 1, 0x11, { { 0, 2, 0, 6, 10 }, { 1, 4, 0, 6, 10 }, { 1, 4, 2, 6, 10 } }, nullptr },
    { NX_PIX_FMT_RGBA, 4, 0, 0, 0xa0, { { 0, 4, 0, 0, 8 }, { 0, 4, 1, 0, 8 }, { 0, 4, 2, 0, 8 }, { 0, 4, 3, 0, 8 } }, nullptr },
    { NX_PIX_FMT_ARGB, 4, 0, 0, 0xa0, { { 0, 4, 1, 0, 8 }, { 0, 4, 2, 0, 8 }, { 0, 4, 3, 0, 8 }, { 0, 4, 0, 0, 8 } }, nullptr },
    { NX_PIX_FMT_RGB565BE, 3, 0, 0, 0x21, { { 0, 2, -1, 3, 5 }, { 0, 2, 0, 5, 6 }, { 0, 2, 0, 0, 5 } }, nullptr },
    { NX_PIX_FMT_RGB565LE, 3, 0, 0, 0x20, { { 0, 2, 1, 3, 5 }, { 0, 2, 0, 5, 6 }, { 0, 2, 0, 0, 5 } }, nullptr },
    { NX_PIX_FMT_MONOB, 1, 0, 0, 0x4, { { 0, 1, 0, 7, 1 } }, nullptr },
    { NX_PIX_FMT_BGR4, 3, 0, 0, 0x24, { { 0, 4, 3, 0, 1 }, { 0, 4, 1, 0, 2 }, { 0, 4, 0, 0, 1 } }, nullptr },
    { NX_PIX_FMT_PAL8, 1, 0, 0, 0x82, { { 0, 1, 0, 0, 8 } }, nullptr },
    { NX_PIX_FMT_GBRAPF32LE, 4, 0, 0, 0x2b0, { { 2, 4, 0, 0, 32 }, { 0, 4, 0, 0, 32 }, { 1, 4, 0, 0, 32 }, { 3, 4, 0, 0, 32 } }, nullptr },
    { NX_PIX_FMT_GBRP10MSBBE, 3, 0, 0, 0x31, { { 2, 2, 0, 6, 10 }, { 0, 2, 0, 6, 10 }, { 1, 2, 0, 6, 10 } }, nullptr },
    { NX_PIX_FMT_YUVA422P12LE, 4, 1, 0, 0x90, { { 0, 2, 0, 0, 12 }, { 1, 2, 0, 0, 12 }, { 2, 2, 0, 0, 12 }, { 3, 2, 0, 0, 12 } }, nullptr },
    { NX_PIX_FMT_XV30BE, 3, 0, 0, 0x5, { { 0, 32, 10, 0, 10 }, { 0, 32, 0, 0, 10 }, { 0, 32, 20, 0, 10 } }, nullptr },
    { NX_PIX_FMT_XV30LE, 3, 0, 0, 0x0, { { 0, 4, 1, 2, 10 }, { 0, 4, 0, 0, 10 }, { 0, 4, 2, 4, 10 } }, nullptr },
    { NX_PIX_FMT_X2RGB10LE, 3, 0, 0, 0x20, { { 0, 4, 2, 4, 10 }, { 0, 4, 1, 2, 10 }, { 0, 4, 0, 0, 10 } }, nullptr },
    { NX_PIX_FMT_UYVY422, 3, 1, 0, 0x0, { { 0, 2, 1, 0, 8 }, { 0, 4, 0, 0, 8 }, { 0, 4, 2, 0, 8 } }, nullptr },
    { NX_PIX_FMT_UYYVYY411, 3, 2, 0, 0x0, { { 0, 4, 1, 0, 8 }, { 0, 6, 0, 0, 8 }, { 0, 6, 3, 0, 8 } }, nullptr },
    { NX_PIX_FMT_VYU444, 3, 0, 0, 0x0, { { 0, 3, 1, 0, 8 }, { 0, 3, 2, 0, 8 }, { 0, 3, 0, 0, 8 } }, nullptr },
    { NX_PIX_FMT_AYUV64LE, 4, 0, 0, 0x80, { { 0, 8, 2, 0, 16 }, { 0, 8, 4, 0, 16 }, { 0, 8, 6, 0, 16 }, { 0, 8, 0, 0, 16 } }, nullptr },
    { NX_PIX_FMT_BAYER_RGGB16BE, 3, 0, 0, 0x121, { { 0, 2, 0, 0, 4 }, { 0, 2, 0, 0, 8 }, { 0, 2, 0, 0, 4 } }, nullptr },
    { NX_PIX_FMT_XYZ12LE, 3, 0, 0, 0x400, { { 0, 6, 0, 4, 12 }, { 0, 6, 2, 4, 12 }, { 0, 6, 4, 4, 12 } }, nullptr },
    { NX_PIX_FMT_RGBAF16LE, 4, 0, 0, 0x2a0, { { 0, 8, 0, 0, 16 }, { 0, 8, 2, 0, 16 }, { 0, 8, 4, 0, 16 }, { 0, 8, 6, 0, 16 } }, nullptr },
    { NX_PIX_FMT_GRAY, 1, 0, 0, 0x0, { { 0, 1, 0, 0, 8 } }, "gray8,y8" },
    { NX_PIX_FMT_GRAY16LE, 1, 0, 0, 0x0, { { 0, 2, 0, 0, 16 } }, "y16le" },
    { NX_PIX_FMT_GRAY9LE, 1, 0, 0, 0x0, { { 0, 2, 0, 0, 9 } }, "y9le" },
    { NX_PIX_FMT_GRAY32BE, 1, 0, 0, 0x1, { { 0, 4, 0, 0, 32 } }, "y32be" },
    { NX_PIX_FMT_GRAYF32BE, 1, 0, 0, 0x201, { { 0, 4, 0, 0, 32 } }, "yf32be" },
    { NX_PIX_FMT_GRAYF16LE, 1, 0, 0, 0x200, { { 0, 2, 0, 0, 16 } }, nullptr },
    { NX_PIX_FMT_YA8, 2, 0, 0, 0x80, { { 0, 2, 0, 0, 8 }, { 0, 2, 1, 0, 8 } }, "gray8a" },
    { NX_PIX_FMT_VAAPI, 0, 1, 1, 0x8, {}, nullptr },
    { NX_PIX_FMT_CUDA, 0, 0, 0, 0x8, {}, nullptr },
};

TEST(PixDesc, RepresentativeRows)
{
    for (const Row &row : kRows) {
        const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(row.id);
        // An assertion, because the descriptor is dereferenced from the next line on.
        ASSERT_NE(d, nullptr) << row.id;
        SCOPED_TRACE(d->name);
        EXPECT_EQ(d->nb_components, row.nb);
        EXPECT_EQ(d->log2_chroma_w, row.log2_w);
        EXPECT_EQ(d->log2_chroma_h, row.log2_h);
        EXPECT_EQ(d->flags, row.flags);
        // All four slots are compared, even beyond nb_components.
        for (int c = 0; c < 4; c++) {
            const NXComponentDescriptor &comp = d->comp[c];
            // Gathered in the same order as Row::comp, so the field number in a failure message
            // can be looked up there.
            int got[5] = { comp.plane, comp.step, comp.offset, comp.shift, comp.depth };
            for (int f = 0; f < 5; f++)
                EXPECT_EQ(got[f], row.comp[c][f]) << "component " << c << " field " << f;
        }
        if (row.alias)
            EXPECT_STREQ(d->alias, row.alias);
        else
            EXPECT_EQ(d->alias, nullptr);
    }
}

// Sweeps the whole table for rules that hold for every format, then checks two totals, so a format
// that loses its twin or alias is noticed even when each row alone looks consistent.
TEST(PixDesc, WholeTableInvariants)
{
    std::set<std::string> names;
    int twins = 0, aliases = 0;
    for (int id = 0; id < NX_PIX_FMT_NB; id++) {
        const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(id);
        ASSERT_NE(d, nullptr);
        ASSERT_NE(d->name, nullptr);
        SCOPED_TRACE(d->name);
        std::string name = d->name;
        // insert reports false in second when the name was already present.
        EXPECT_TRUE(names.insert(name).second) << "duplicate name";
        EXPECT_EQ(nx_pix_fmt_desc_get_id(d), id);

        // Names and every alias element lead back to the row.
        EXPECT_EQ(nx_get_pix_fmt(d->name), id);
        if (d->alias) {
            // Counts rows that have an alias, not alias names: gray lists "gray8,y8" and counts
            // once.
            aliases++;
            std::istringstream in(d->alias);
            for (std::string a; std::getline(in, a, ',');)
                EXPECT_EQ(nx_get_pix_fmt(a.c_str()), id) << a;
        }

        const bool hw = d->flags & NX_PIX_FMT_FLAG_HWACCEL;
        // Hardware formats have no components, and no other format may be without them.
        EXPECT_EQ(hw, d->nb_components == 0);
        EXPECT_LE(d->nb_components, 4);
        EXPECT_LE(d->log2_chroma_w, 2);
        EXPECT_LE(d->log2_chroma_h, 2);
        EXPECT_EQ(d->flags & 0x40, 0u) << "unused flag bit set";
        // Works in both directions: a big-endian flag needs a name ending in "be", and such a name
        // needs the flag.
        EXPECT_EQ((d->flags & NX_PIX_FMT_FLAG_BE) != 0, ends_with(name, "be"));
        if (!hw) {
            // Planar means more than one plane, so nv12 with two counts and packed rgba does not.
            EXPECT_EQ((d->flags & NX_PIX_FMT_FLAG_PLANAR) != 0,
                      nx_pix_fmt_count_planes(id) > 1);
        }
        for (int c = 0; c < 4; c++) {
            const NXComponentDescriptor &comp = d->comp[c];
            if (c >= d->nb_components) {
                // The OR is zero only if all five fields are zero; a negative field would set bits
                // as well.
                EXPECT_EQ(comp.plane | comp.step | comp.offset | comp.shift | comp.depth, 0);
            } else {
                EXPECT_GT(comp.depth, 0);
                EXPECT_LE(comp.depth, 32);
                EXPECT_GT(comp.step, 0);
                EXPECT_LE(comp.plane, 3);
            }
        }

        int twin = nx_pix_fmt_swap_endianness(id);
        if (twin >= 0) {
            twins++;
            // Swapping twice has to lead back to the starting format.
            EXPECT_EQ(nx_pix_fmt_swap_endianness(twin), id);
            const NXPixFmtDescriptor *t = nx_pix_fmt_desc_get(twin);
            // XOR keeps the flags in which the twins differ. Besides byte order, only the
            // bitstream flag may differ, as with xv30be (0x5) and xv30le (0x0).
            EXPECT_EQ((d->flags ^ t->flags) & ~(NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_BITSTREAM),
                      0u);
            EXPECT_EQ(d->nb_components, t->nb_components);
            EXPECT_EQ(nx_get_bits_per_pixel(d), nx_get_bits_per_pixel(t));
        }
    }
    // Each pair is counted from both sides, so 196 stands for 98 pairs.
    EXPECT_EQ(twins, 196);
    // gray, ya8, grayN for six depths in both byte orders, grayf32 twice.
    EXPECT_EQ(aliases, 2 + 12 + 2);
}

TEST(PixDesc, DescriptorAccess)
{
    EXPECT_EQ(nx_pix_fmt_desc_get(267), nullptr);
    EXPECT_EQ(nx_pix_fmt_desc_get(-1), nullptr);
    EXPECT_EQ(nx_pix_fmt_desc_get(INT_MIN), nullptr);
    EXPECT_EQ(nx_get_pix_fmt_name(267), nullptr);
    EXPECT_EQ(nx_get_pix_fmt_name(-1), nullptr);

    const NXPixFmtDescriptor *last = nx_pix_fmt_desc_get(266);
    // One step past the last descriptor is outside the table and must not yield 267.
    EXPECT_EQ(nx_pix_fmt_desc_get_id(last + 1), -1);
    EXPECT_EQ(nx_pix_fmt_desc_get_id(nullptr), -1);
    // The id comes from the address, not the contents: an identical copy has no id. Code that
    // needs the id later must keep the table's own pointer.
    NXPixFmtDescriptor copy = *last;
    EXPECT_EQ(nx_pix_fmt_desc_get_id(&copy), -1);

    int n = 0;
    for (const NXPixFmtDescriptor *d = nx_pix_fmt_desc_next(nullptr); d;
         d = nx_pix_fmt_desc_next(d))
        EXPECT_EQ(nx_pix_fmt_desc_get_id(d), n++);
    EXPECT_EQ(n, 267);
}

TEST(PixDesc, NameLookup)
{
    // Names without a byte order resolve to the host's, and these ids hold on a little-endian
    // machine: yuv420p10 gives 62, which is yuv420p10le. Aliases ignore case while names do not,
    // so "GRAY8" is found but "Gray" is not. Prefixes and trailing characters do not match.
    struct {
        const char *name;
        int id;
    } cases[] = {
        { "rgb32", 28 },  { "bgr32", 26 },  { "gray16", 30 }, { "y16", 30 },
        { "y8", 8 },      { "GRAY8", 8 },   { "gray8", 8 },   { "Gray", -1 },
        { "yuv420p", 0 }, { "yuv420p10", 62 }, { "gray8a", 56 }, { "", -1 },
        { "rgb24junk", -1 }, { "yuv420", -1 },
        { "an-overlong-name-that-does-not-fit-the-retry-buffer-at-all", -1 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(nx_get_pix_fmt(c.name), c.id) << c.name;
    EXPECT_EQ(nx_get_pix_fmt(nullptr), -1);
}

TEST(PixDesc, SwapEndianness)
{
    EXPECT_EQ(nx_pix_fmt_swap_endianness(NX_PIX_FMT_YUV420P10LE), NX_PIX_FMT_YUV420P10BE);
    EXPECT_EQ(nx_pix_fmt_swap_endianness(NX_PIX_FMT_YUV444P12MSBBE), NX_PIX_FMT_YUV444P12MSBLE);
    // Formats without a byte order have no twin and give -1, the same answer as an id outside the
    // table.
    EXPECT_EQ(nx_pix_fmt_swap_endianness(NX_PIX_FMT_YUV420P), -1);
    EXPECT_EQ(nx_pix_fmt_swap_endianness(NX_PIX_FMT_VAAPI), -1);
    EXPECT_EQ(nx_pix_fmt_swap_endianness(NX_PIX_FMT_YA8), -1);
    EXPECT_EQ(nx_pix_fmt_swap_endianness(-1), -1);
    EXPECT_EQ(nx_pix_fmt_swap_endianness(267), -1);
}

TEST(PixDesc, DerivedQuantities)
{
    // Chroma counts by its share of pixels. For yuv420p that is 8 + 2 * 8 / 4 = 12 bits.
    // yuv420p10le uses 10 + 2 * 10 / 4 = 15, but stores each sample in 16 bits, so padded it takes
    // 16 + 2 * 16 / 4 = 24. rgb0 has 24 used bits in 32.
    struct {
        int id;
        int bpp, padded_bpp, planes;
    } cases[] = {
        { NX_PIX_FMT_YUV420P, 12, 12, 3 },    { NX_PIX_FMT_NV12, 12, 12, 2 },
        { NX_PIX_FMT_RGB565LE, 16, 16, 1 },   { NX_PIX_FMT_MONOB, 1, 1, 1 },
        { NX_PIX_FMT_MONOW, 1, 1, 1 },        { NX_PIX_FMT_PAL8, 8, 8, 1 },
        { NX_PIX_FMT_YUYV422, 16, 16, 1 },    { NX_PIX_FMT_RGB0, 24, 32, 1 },
        { NX_PIX_FMT_RGB24, 24, 24, 1 },      { NX_PIX_FMT_YUV420P10LE, 15, 24, 3 },
        { NX_PIX_FMT_RGBA, 32, 32, 1 },       { NX_PIX_FMT_GBRAP, 32, 32, 4 },
        { NX_PIX_FMT_YUV422P, 16, 16, 3 },    { NX_PIX_FMT_VAAPI, 0, 0, 0 },
    };
    for (const auto &c : cases) {
        const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(c.id);
        SCOPED_TRACE(d->name);
        EXPECT_EQ(nx_get_bits_per_pixel(d), c.bpp);
        EXPECT_EQ(nx_get_padded_bits_per_pixel(d), c.padded_bpp);
        EXPECT_EQ(nx_pix_fmt_count_planes(c.id), c.planes);
    }
    EXPECT_EQ(nx_pix_fmt_count_planes(-1), -22);
    EXPECT_EQ(nx_pix_fmt_count_planes(267), -22);

    int h = 7, v = 7;
    EXPECT_EQ(nx_pix_fmt_get_chroma_sub_sample(NX_PIX_FMT_YUV410P, &h, &v), 0);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(v, 2);
    h = v = 7;
    // A bad id gives a different error code here than from nx_pix_fmt_count_planes, and both
    // outputs keep their old values.
    EXPECT_EQ(nx_pix_fmt_get_chroma_sub_sample(267, &h, &v), -38);
    EXPECT_EQ(h, 7);
    EXPECT_EQ(v, 7);
}

TEST(PixDesc, ListingLine)
{
    char buf[64];
    // Id -1 asks for the column header, while another unknown id such as 267 gives an empty
    // string.
    EXPECT_STREQ(nx_get_pix_fmt_string(buf, sizeof(buf), -1), "name nb_components nb_bits");
    EXPECT_STREQ(nx_get_pix_fmt_string(buf, sizeof(buf), NX_PIX_FMT_YUV420P),
                 "yuv420p           3         12");
    // Eight bytes hold the seven letters of "yuv420p" and the terminator, so the columns after it
    // are cut off.
    char small[8];
    EXPECT_STREQ(nx_get_pix_fmt_string(small, sizeof(small), NX_PIX_FMT_YUV420P), "yuv420p");
    EXPECT_STREQ(nx_get_pix_fmt_string(buf, sizeof(buf), 267), "");
}

TEST(PixDesc, BestOfTwoPrefersLessChromaLoss)
{
    int loss;
    const int base = INT_MAX - 1;
    // A higher score is better, and the loss flags come back through the pointer. Halving the
    // vertical chroma resolution costs 512, while having more resolution than the source costs
    // only 2, which is why 4:4:4 wins over 4:2:0 below.
    EXPECT_EQ(kr_get_pix_fmt_score(NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV422P, &loss, 0xFF),
              base - 512);
    EXPECT_EQ(loss, NX_LOSS_FLAG_RESOLUTION);
    EXPECT_EQ(kr_get_pix_fmt_score(NX_PIX_FMT_YUV444P, NX_PIX_FMT_YUV422P, &loss, 0xFF),
              base - 2);
    EXPECT_EQ(loss, NX_LOSS_FLAG_EXCESS_RESOLUTION);

    EXPECT_EQ(nx_find_best_pix_fmt_of_2(NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV444P,
                                        NX_PIX_FMT_YUV422P, 0, nullptr),
              NX_PIX_FMT_YUV444P);
    // This argument works both ways: on entry it holds the losses to ignore, and on return those
    // of the chosen format. It must therefore be set before each call; a null pointer ignores
    // nothing.
    loss = 0;
    EXPECT_EQ(nx_find_best_pix_fmt_of_2(NX_PIX_FMT_YUV444P, NX_PIX_FMT_YUV420P,
                                        NX_PIX_FMT_YUV422P, 0, &loss),
              NX_PIX_FMT_YUV444P);
    EXPECT_EQ(loss, NX_LOSS_FLAG_EXCESS_RESOLUTION);

    // Ignoring resolution loss makes the 4:2:0 candidate lossless.
    loss = NX_LOSS_FLAG_RESOLUTION;
    EXPECT_EQ(nx_find_best_pix_fmt_of_2(NX_PIX_FMT_YUV444P, NX_PIX_FMT_YUV420P,
                                        NX_PIX_FMT_YUV422P, 0, &loss),
              NX_PIX_FMT_YUV420P);
    // The ignored loss is still reported for the winner.
    EXPECT_EQ(loss, NX_LOSS_FLAG_RESOLUTION);
}

TEST(PixDesc, BestOfTwoTieGoesToSmallerPaddedSize)
{
    int loss;
    int s420 = kr_get_pix_fmt_score(NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV444P, &loss, 0xFF);
    int s422 = kr_get_pix_fmt_score(NX_PIX_FMT_YUV422P, NX_PIX_FMT_YUV444P, &loss, 0xFF);
    // The tie rule below is only reached if both scores are equal, so that is checked first.
    EXPECT_EQ(s420, s422);
    // At equal scores the padded size decides: 12 bits for yuv420p against 16 for yuv422p. The
    // second call swaps the candidates to show that their order does not matter.
    EXPECT_EQ(nx_find_best_pix_fmt_of_2(NX_PIX_FMT_YUV422P, NX_PIX_FMT_YUV420P,
                                        NX_PIX_FMT_YUV444P, 0, nullptr),
              NX_PIX_FMT_YUV420P);
    EXPECT_EQ(nx_find_best_pix_fmt_of_2(NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV422P,
                                        NX_PIX_FMT_YUV444P, 0, nullptr),
              NX_PIX_FMT_YUV420P);
    // A missing candidate leaves the other.
    EXPECT_EQ(nx_find_best_pix_fmt_of_2(-1, NX_PIX_FMT_RGB24, NX_PIX_FMT_YUV420P, 0, nullptr),
              NX_PIX_FMT_RGB24);
    EXPECT_EQ(nx_find_best_pix_fmt_of_2(NX_PIX_FMT_RGB24, 999, NX_PIX_FMT_YUV420P, 0, nullptr),
              NX_PIX_FMT_RGB24);
}

TEST(PixDesc, LossKinds)
{
    // Loss depends on direction: yuv444p into yuvj444p loses nothing, while the reverse counts as
    // a colourspace loss. Dropping alpha counts only when has_alpha says the source's alpha
    // matters. The last rows return negative codes instead of flags, so a caller must test the
    // sign before the bits: -1 has every bit set.
    struct {
        int dst, src, has_alpha, loss;
    } cases[] = {
        // The palette counts as 7 bits shared among the components.
        { NX_PIX_FMT_PAL8, NX_PIX_FMT_RGB24, 0, NX_LOSS_FLAG_COLORQUANT | NX_LOSS_FLAG_DEPTH },
        { NX_PIX_FMT_PAL8, NX_PIX_FMT_GRAY, 0, 0 },
        { NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P10LE, 0, NX_LOSS_FLAG_DEPTH },
        { NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P, 0, NX_LOSS_FLAG_EXCESS_DEPTH },
        { NX_PIX_FMT_GRAY, NX_PIX_FMT_YUV444P, 0, NX_LOSS_FLAG_CHROMA | NX_LOSS_FLAG_COLORSPACE },
        { NX_PIX_FMT_RGB24, NX_PIX_FMT_RGBA, 1, NX_LOSS_FLAG_ALPHA },
        { NX_PIX_FMT_RGB24, NX_PIX_FMT_RGBA, 0, 0 },
        { NX_PIX_FMT_YUVJ444P, NX_PIX_FMT_YUV444P, 0, 0 },
        { NX_PIX_FMT_YUV444P, NX_PIX_FMT_YUVJ444P, 0, NX_LOSS_FLAG_COLORSPACE },
        { NX_PIX_FMT_YUV444P, NX_PIX_FMT_RGB24, 0, NX_LOSS_FLAG_COLORSPACE },
        { NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 1, 0 },
        { NX_PIX_FMT_VAAPI, NX_PIX_FMT_VAAPI, 1, -1 },
        { NX_PIX_FMT_VAAPI, NX_PIX_FMT_YUV420P, 1, -2 },
        { -1, NX_PIX_FMT_YUV420P, 1, -4 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(nx_get_pix_fmt_loss(c.dst, c.src, c.has_alpha), c.loss)
            << nx_get_pix_fmt_name(c.dst) << " from " << nx_get_pix_fmt_name(c.src);
    }
}

// Uses small hand-made buffers where the expected byte can be worked out, covering byte steps,
// palette lookup, both byte orders and single bits.
TEST(PixDesc, ReadLineAddressesTheRightBytes)
{
    // nv12 chroma: component 1 at x = 4 is byte 8 of the chroma line.
    uint8_t luma[16] = {}, chroma[16];
    // Each byte holds 100 plus its index, so a value read back tells where it came from.
    for (int i = 0; i < 16; i++)
        chroma[i] = (uint8_t)(100 + i);
    const uint8_t *data[4] = { luma, chroma, nullptr, nullptr };
    const int linesize[4] = { 16, 16, 0, 0 };
    uint16_t out[2];
    // x counts samples of the component, not luma pixels. With a step of 2 and offset 0, x = 4 is
    // byte 8 (108) and the next sample is byte 10 (110).
    nx_read_image_line(out, data, linesize, nx_pix_fmt_desc_get(NX_PIX_FMT_NV12), 4, 0, 1, 2, 0);
    EXPECT_EQ(out[0], 108);
    EXPECT_EQ(out[1], 110);

    // pal8 with the palette component: byte c of each entry.
    uint8_t idx[3] = { 0, 5, 255 };
    uint32_t pal[256];
    // Masking the index keeps each byte product at 4 * 63 = 252 or less, so no carry spills into
    // the neighbouring byte.
    for (uint32_t i = 0; i < 256; i++)
        pal[i] = 0x01020304u * (i & 0x3F);
    // The palette is passed as the second plane, and its line size stays 0.
    const uint8_t *pdata[4] = { idx, reinterpret_cast<const uint8_t *>(pal), nullptr, nullptr };
    const int plines[4] = { 3, 0, 0, 0 };
    uint32_t vals[3];
    // The 1 asks for the palette component instead of the index, and the 4 is the byte size of one
    // output element, matching uint32_t.
    nx_read_image_line2(vals, pdata, plines, nx_pix_fmt_desc_get(NX_PIX_FMT_PAL8), 0, 0, 2, 3, 1, 4);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(vals[i], reinterpret_cast<const uint8_t *>(&pal[idx[i]])[2]);

    // 16-bit packed RGB: the high-byte component reads the same from both twins.
    uint8_t be_px[2] = { 0xF8, 0x00 }, le_px[2] = { 0x00, 0xF8 };
    const uint8_t *be_data[4] = { be_px }, *le_data[4] = { le_px };
    const int ls[4] = { 2, 0, 0, 0 };
    // Red fills the top five bits of the word 0xF800. Both twins must find the byte 0xF8, first in
    // big-endian order and second in little-endian, and 0xF8 >> 3 is 31.
    nx_read_image_line(out, be_data, ls, nx_pix_fmt_desc_get(NX_PIX_FMT_RGB565BE), 0, 0, 0, 1, 0);
    EXPECT_EQ(out[0], 31);
    nx_read_image_line(out, le_data, ls, nx_pix_fmt_desc_get(NX_PIX_FMT_RGB565LE), 0, 0, 0, 1, 0);
    EXPECT_EQ(out[0], 31);

    // monob, one bit per pixel, most significant first.
    uint8_t bits[2] = { 0xA0, 0x01 };
    const uint8_t *bdata[4] = { bits };
    // 0xA0 is 10100000 in binary, so the pixel at x = 2 is set.
    nx_read_image_line(out, bdata, ls, nx_pix_fmt_desc_get(NX_PIX_FMT_MONOB), 2, 0, 0, 1, 0);
    EXPECT_EQ(out[0], 1);
    uint16_t all[16];
    // Sixteen pixels cross from the first byte into the second, whose lowest bit is the last
    // pixel.
    nx_read_image_line(all, bdata, ls, nx_pix_fmt_desc_get(NX_PIX_FMT_MONOB), 0, 0, 0, 16, 0);
    const uint16_t expect[16] = { 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(all[i], expect[i]) << i;
}

// Writing every component of every software format and reading it back
// shows that no two components of a row share bits.
TEST(PixDesc, WriteThenReadEveryFormat)
{
    // Starting at column 1 and row 1 exercises the x and y offsets and leaves row 0 as a guard
    // area.
    constexpr int kWidth = 64, kRows = 4, kX = 1, kY = 1, kN = 5;
    for (int id = 0; id < NX_PIX_FMT_NB; id++) {
        const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(id);
        // Bayer components share each sample by design, and uyyvyy411's
        // luma step only approximates its 6-bytes-per-4-pixels layout.
        if ((d->flags & (NX_PIX_FMT_FLAG_HWACCEL | NX_PIX_FMT_FLAG_BAYER)) ||
            id == NX_PIX_FMT_UYYVYY411)
            continue;
        SCOPED_TRACE(d->name);
        std::vector<uint8_t> planes[4];
        uint8_t *data[4] = {};
        int linesize[4] = {};
        for (int p = 0; p < 4; p++) {
            linesize[p] = 4 * kWidth * 8; // generous for every layout
            planes[p].assign((size_t)linesize[p] * kRows, 0);
            data[p] = planes[p].data();
        }
        uint32_t want[4][kN];
        for (int c = 0; c < d->nb_components; c++) {
            // The shift is done in 64 bits because some components have 32 bits, and shifting a
            // 32-bit value by 32 is undefined.
            uint64_t mask = (1ULL << d->comp[c].depth) - 1;
            // c * 7 + i + 1 is different for every sample, since i stays below 7, so mixed-up
            // components or positions give differing values. The mask keeps each value within what
            // the component can hold.
            for (int i = 0; i < kN; i++)
                want[c][i] = (uint32_t)((0x9E3779B9u * (uint32_t)(c * 7 + i + 1)) & mask);
            // All components are written before any is read, so a later one overwriting an earlier
            // one's bits is seen in the second loop.
            nx_write_image_line2(want[c], data, linesize, d, kX, kY, c, kN, 4);
        }
        const uint8_t *cdata[4] = { data[0], data[1], data[2], data[3] };
        for (int c = 0; c < d->nb_components; c++) {
            uint32_t got[kN];
            nx_read_image_line2(got, cdata, linesize, d, kX, kY, c, kN, 0, 4);
            for (int i = 0; i < kN; i++)
                EXPECT_EQ(got[i], want[c][i]) << "component " << c << " sample " << i;
        }
        // Row 0 stays untouched.
        for (int p = 0; p < 4; p++) {
            // Each row has 4 * 64 * 8 = 2048 bytes per plane; the assertion ends the test at the
            // first changed one instead of reporting them all.
            for (int i = 0; i < linesize[p]; i++)
                ASSERT_EQ(planes[p][i], 0) << "plane " << p;
        }
    }
}

TEST(PixDesc, PackedWordsKeepNeighbouringComponents)
{
    // xv30be rewrites its component bits inside the big-endian word.
    uint8_t px[4] = { 0xFF, 0xFF, 0xFF, 0xFF };
    uint8_t *data[4] = { px };
    const int ls[4] = { 4, 0, 0, 0 };
    const uint16_t zero = 0;
    nx_write_image_line(&zero, data, ls, nx_pix_fmt_desc_get(NX_PIX_FMT_XV30BE), 0, 0, 0, 1);
    // Y occupies bits 10..19 of the word.
    EXPECT_EQ(px[0], 0xFF);
    // Clearing bits 10 to 19 of 0xFFFFFFFF gives 0xFFF003FF, stored high byte first as FF F0 03
    // FF.
    EXPECT_EQ(px[1], 0xF0);
    EXPECT_EQ(px[2], 0x03);
    EXPECT_EQ(px[3], 0xFF);
}

TEST(ColorNames, EveryNameRoundTrips)
{
    // Pairs the two lookup directions of one property. limit is the first value after the
    // contiguous range; values further out, such as 256, are covered by the exact checks below.
    struct Enum {
        const char *(*name)(int);
        int (*from_name)(const char *);
        int limit;
    } enums[] = {
        { nx_color_range_name, nx_color_range_from_name, 3 },
        { nx_color_primaries_name, nx_color_primaries_from_name, 23 },
        { nx_color_transfer_name, nx_color_transfer_from_name, 19 },
        { nx_color_space_name, nx_color_space_from_name, 18 },
        { nx_chroma_location_name, nx_chroma_location_from_name, 7 },
        { nx_alpha_mode_name, nx_alpha_mode_from_name, 3 },
    };
    for (const Enum &e : enums) {
        for (int v = 0; v < e.limit; v++) {
            // Gaps inside the range have no name and are skipped.
            const char *name = e.name(v);
            if (!name)
                continue;
            // A name given to several values ("reserved") parses to the first.
            int first = 0;
            // The search stops at v at the latest, because name came from there. The null check
            // has to come before strcmp, since there may be gaps on the way.
            while (!e.name(first) || strcmp(e.name(first), name))
                first++;
            EXPECT_EQ(e.from_name(name), first) << name;
            // Matching must be exact: a known name followed by more text is refused.
            std::string longer = std::string(name) + "junk";
            EXPECT_EQ(e.from_name(longer.c_str()), -22) << longer;
            std::string shorter(name, strlen(name) - 1);
            // Only v itself is ruled out, since a shortened name could be the valid name of
            // another value.
            EXPECT_NE(e.from_name(shorter.c_str()), v) << shorter;
        }
        EXPECT_EQ(e.name(-1), nullptr);
        EXPECT_EQ(e.name(e.limit), nullptr);
        EXPECT_EQ(e.from_name(""), -22);
        EXPECT_EQ(e.from_name(nullptr), -22);
    }
}

// The round trip would still pass if two names traded values in both directions, so selected pairs
// are fixed here by number.
TEST(ColorNames, ExactValues)
{
    EXPECT_STREQ(nx_color_range_name(1), "tv");
    EXPECT_STREQ(nx_color_range_name(2), "pc");
    EXPECT_EQ(nx_color_transfer_from_name("smpte2084"), 16);
    EXPECT_EQ(nx_color_transfer_from_name("bt2020-10"), 14);
    EXPECT_EQ(nx_color_transfer_from_name("bt2020-12"), 15);
    EXPECT_EQ(nx_color_transfer_from_name("arib-std-b67"), 18);
    // Primaries 13 and 21 are unnamed although 22 has a name, so a null does not mark the end of
    // the range.
    EXPECT_EQ(nx_color_primaries_name(13), nullptr);
    EXPECT_EQ(nx_color_primaries_name(21), nullptr);
    EXPECT_STREQ(nx_color_primaries_name(22), "ebu3213");
    // 256 lies far outside the contiguous range, yet it has a name in both directions; 257 does
    // not.
    EXPECT_STREQ(nx_color_primaries_name(256), "vgamut");
    EXPECT_STREQ(nx_color_transfer_name(256), "vlog");
    EXPECT_EQ(nx_color_primaries_name(257), nullptr);
    EXPECT_EQ(nx_color_primaries_from_name("vgamut"), 256);
    EXPECT_EQ(nx_color_transfer_from_name("vlog"), 256);
    EXPECT_EQ(nx_color_transfer_from_name("vlogx"), -22);
    // Several values may carry this name, and parsing it gives the first, 0.
    EXPECT_EQ(nx_color_primaries_from_name("reserved"), 0);
    // A mere prefix of "bt2020nc" is not accepted.
    EXPECT_EQ(nx_color_space_from_name("bt2020"), -22);
    EXPECT_EQ(nx_color_space_from_name("bt2020nc"), 9);
    EXPECT_EQ(nx_color_space_from_name("gbr"), 0);
    EXPECT_EQ(nx_color_primaries_from_name("bt709junk"), -22);
    // Unlike pixel-format aliases, these names are case-sensitive.
    EXPECT_EQ(nx_color_primaries_from_name("BT709"), -22);
    EXPECT_STREQ(nx_color_space_name(17), "ycgco-ro");
    EXPECT_EQ(nx_color_space_name(18), nullptr);
    EXPECT_EQ(nx_color_transfer_name(19), nullptr);
    EXPECT_STREQ(nx_chroma_location_name(6), "bottom");
    EXPECT_STREQ(nx_alpha_mode_name(1), "premultiplied");
}

TEST(ColorNames, ChromaLocationPositions)
{
    // Indexed by location value. Entry 0 is a placeholder, since that value has no position and
    // the loop starts at 1.
    const int pos[7][2] = { {}, { 0, 128 }, { 128, 128 }, { 0, 0 }, { 128, 0 }, { 0, 256 },
                            { 128, 256 } };
    for (int loc = 1; loc <= 6; loc++) {
        int x = -1, y = -1;
        EXPECT_EQ(nx_chroma_location_enum_to_pos(&x, &y, loc), 0);
        EXPECT_EQ(x, pos[loc][0]);
        EXPECT_EQ(y, pos[loc][1]);
        // Each position must map back to its location, so no two locations may share one.
        EXPECT_EQ(nx_chroma_location_pos_to_enum(x, y), loc);
    }
    int x = -1, y = -1;
    EXPECT_EQ(nx_chroma_location_enum_to_pos(&x, &y, 0), -22);
    EXPECT_EQ(nx_chroma_location_enum_to_pos(&x, &y, 7), -22);
    EXPECT_EQ(nx_chroma_location_enum_to_pos(&x, &y, -1), -22);
    // After three refused calls x still has its starting value, so a failure writes nothing to it.
    EXPECT_EQ(x, -1);
    EXPECT_EQ(nx_chroma_location_pos_to_enum(128, 128), 2);
    // A position that matches no location gives 0, the value that nx_chroma_location_enum_to_pos
    // refuses.
    EXPECT_EQ(nx_chroma_location_pos_to_enum(64, 64), 0);
}

} // namespace
