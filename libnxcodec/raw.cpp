// Raw-video tag tables. Order matters: lookups take the first match, so
// the preferred format of a tag and the preferred tag of a format come
// first.
#include "libnxcodec/raw.h"

#include "libnxutil/macros.h"

namespace {

// Maps raw-video tags and bit depths to pixel formats, and pixel formats back to tags, by linear
// search through constant tables. One lookup searches a table chosen by index; the other reads the
// large tag table in the opposite direction. The tables share one row layout and end in an
// NX_PIX_FMT_NONE row, which stops a search that finds no match. The two directions are not
// inverses: some formats have several tags and some tags belong to several formats, so a round
// trip can end on a different format.
#define T(fmt, a, b, c, d) {NX_PIX_FMT_##fmt, NXMKTAG_LE(a, b, c, d)}
// High-depth families: little-endian as given, then big-endian as the same
// four bytes reversed.
#define LEBE(fmt, a, b, c, d) \
    {NX_PIX_FMT_##fmt##LE, NXMKTAG_LE(a, b, c, d)}, {NX_PIX_FMT_##fmt##BE, NXMKTAG_LE(d, c, b, a)}

// Both lookups depend on row order here. The tag I420 is listed for YUV420P and later for
// YUVJ420P, so it finds YUV420P, and YUVJ420P turned into its tag and back also becomes YUV420P.
// In the other direction YUV420P yields I420, never IYUV or R420. A tag can also spell the name of
// another format: AYUV finds VUYA, while the AYUV format yields y408. Add an alternative tag below
// the existing rows of its format, and check that no earlier row already claims the tag.
constexpr KRPixelFormatTag kRawTags[] = {
    // Planar and packed YUV, grey.
    T(YUV420P, 'I', '4', '2', '0'),
    T(YUV420P, 'I', 'Y', 'U', 'V'),
    T(YUV420P, 'y', 'v', '1', '2'),
    T(YUV420P, 'Y', 'V', '1', '2'),
    T(YUV410P, 'Y', 'U', 'V', '9'),
    T(YUV410P, 'Y', 'V', 'U', '9'),
    T(YUV411P, 'Y', '4', '1', 'B'),
    T(YUV422P, 'Y', '4', '2', 'B'),
    T(YUV422P, 'P', '4', '2', '2'),
    T(YUV422P, 'Y', 'V', '1', '6'),
    T(YUVJ420P, 'I', '4', '2', '0'),
    T(YUVJ420P, 'I', 'Y', 'U', 'V'),
    T(YUVJ420P, 'Y', 'V', '1', '2'),
    T(YUVJ422P, 'Y', '4', '2', 'B'),
    T(YUVJ422P, 'P', '4', '2', '2'),
    T(GRAY, 'Y', '8', '0', '0'),
    T(GRAY, 'Y', '8', ' ', ' '),
    T(YUYV422, 'Y', 'U', 'Y', '2'),
    T(YUYV422, 'Y', '4', '2', '2'),
    T(YUYV422, 'V', '4', '2', '2'),
    T(YUYV422, 'V', 'Y', 'U', 'Y'),
    T(YUYV422, 'Y', 'U', 'N', 'V'),
    T(YUYV422, 'Y', 'U', 'Y', 'V'),
    T(YVYU422, 'Y', 'V', 'Y', 'U'),
    T(UYVY422, 'U', 'Y', 'V', 'Y'),
    T(UYVY422, 'H', 'D', 'Y', 'C'),
    T(UYVY422, 'U', 'Y', 'N', 'V'),
    T(UYVY422, 'U', 'Y', 'N', 'Y'),
    T(UYVY422, 'u', 'y', 'v', '1'),
    T(UYVY422, '2', 'V', 'u', '1'),
    T(UYVY422, 'A', 'V', 'R', 'n'),
    T(UYVY422, 'A', 'V', '1', 'x'),
    T(UYVY422, 'A', 'V', 'u', 'p'),
    T(UYVY422, 'V', 'D', 'T', 'Z'),
    T(UYVY422, 'a', 'u', 'v', '2'),
    T(UYVY422, 'c', 'y', 'u', 'v'),
    T(UYYVYY411, 'Y', '4', '1', '1'),
    T(GRAY, 'G', 'R', 'E', 'Y'),
    T(NV12, 'N', 'V', '1', '2'),
    T(NV21, 'N', 'V', '2', '1'),
    T(VUYA, 'A', 'Y', 'U', 'V'),
    T(XV30LE, 'Y', '4', '1', '0'),
    T(XV48LE, 'Y', '4', '1', '6'),
    T(Y210LE, 'Y', '2', '1', '0'),
    T(Y216LE, 'Y', '2', '1', '6'),

    // RGB with a depth byte.
    T(RGB555LE, 'R', 'G', 'B', 15),
    T(BGR555LE, 'B', 'G', 'R', 15),
    T(RGB565LE, 'R', 'G', 'B', 16),
    T(BGR565LE, 'B', 'G', 'R', 16),
    T(RGB555BE, 15, 'B', 'G', 'R'),
    T(BGR555BE, 15, 'R', 'G', 'B'),
    T(RGB565BE, 16, 'B', 'G', 'R'),
    T(BGR565BE, 16, 'R', 'G', 'B'),
    T(RGB444LE, 'R', 'G', 'B', 12),
    T(BGR444LE, 'B', 'G', 'R', 12),
    T(RGB444BE, 12, 'B', 'G', 'R'),
    T(BGR444BE, 12, 'R', 'G', 'B'),
    T(RGBA64LE, 'R', 'B', 'A', 64),
    T(BGRA64LE, 'B', 'R', 'A', 64),
    T(RGBA64BE, 64, 'R', 'B', 'A'),
    T(BGRA64BE, 64, 'B', 'R', 'A'),
    T(RGBA, 'R', 'G', 'B', 'A'),
    T(RGB0, 'R', 'G', 'B', 0),
    T(BGRA, 'B', 'G', 'R', 'A'),
    T(BGR0, 'B', 'G', 'R', 0),
    T(ABGR, 'A', 'B', 'G', 'R'),
    T(0BGR, 0, 'B', 'G', 'R'),
    T(ARGB, 'A', 'R', 'G', 'B'),
    T(0RGB, 0, 'R', 'G', 'B'),
    T(RGB24, 'R', 'G', 'B', 24),
    T(BGR24, 'B', 'G', 'R', 24),

    T(YUV411P, '4', '1', '1', 'P'),
    T(YUV422P, '4', '2', '2', 'P'),
    T(YUVJ422P, '4', '2', '2', 'P'),
    T(YUV440P, '4', '4', '0', 'P'),
    T(YUVJ440P, '4', '4', '0', 'P'),
    T(YUV444P, '4', '4', '4', 'P'),
    T(YUVJ444P, '4', '4', '4', 'P'),
    T(MONOW, 'B', '1', 'W', '0'),
    T(MONOB, 'B', '0', 'W', '1'),
    T(BGR8, 'B', 'G', 'R', 8),
    T(RGB8, 'R', 'G', 'B', 8),
    T(BGR4, 'B', 'G', 'R', 4),
    T(RGB4, 'R', 'G', 'B', 4),
    T(RGB4_BYTE, 'B', '4', 'B', 'Y'),
    T(BGR4_BYTE, 'R', '4', 'B', 'Y'),
    T(RGB48LE, 'R', 'G', 'B', 48),
    T(RGB48BE, 48, 'R', 'G', 'B'),
    T(BGR48LE, 'B', 'G', 'R', 48),
    T(BGR48BE, 48, 'B', 'G', 'R'),

    // High-depth families.
    LEBE(GRAY9, 'Y', '1', 0, 9),
    LEBE(GRAY10, 'Y', '1', 0, 10),
    LEBE(GRAY12, 'Y', '1', 0, 12),
    LEBE(GRAY14, 'Y', '1', 0, 14),
    LEBE(GRAY16, 'Y', '1', 0, 16),
    LEBE(YUV420P9, 'Y', '3', 11, 9),
    LEBE(YUV422P9, 'Y', '3', 10, 9),
    LEBE(YUV444P9, 'Y', '3', 0, 9),
    LEBE(YUV420P10, 'Y', '3', 11, 10),
    LEBE(YUV422P10, 'Y', '3', 10, 10),
    LEBE(YUV444P10, 'Y', '3', 0, 10),
    LEBE(YUV420P12, 'Y', '3', 11, 12),
    LEBE(YUV422P12, 'Y', '3', 10, 12),
    LEBE(YUV444P12, 'Y', '3', 0, 12),
    LEBE(YUV420P14, 'Y', '3', 11, 14),
    LEBE(YUV422P14, 'Y', '3', 10, 14),
    LEBE(YUV444P14, 'Y', '3', 0, 14),
    LEBE(YUV420P16, 'Y', '3', 11, 16),
    LEBE(YUV422P16, 'Y', '3', 10, 16),
    LEBE(YUV444P16, 'Y', '3', 0, 16),
    T(YUVA420P, 'Y', '4', 11, 8),
    T(YUVA422P, 'Y', '4', 10, 8),
    T(YUVA444P, 'Y', '4', 0, 8),
    T(YA8, 'Y', '2', 0, 8),
    T(PAL8, 'P', 'A', 'L', 8),
    LEBE(YUVA420P9, 'Y', '4', 11, 9),
    LEBE(YUVA422P9, 'Y', '4', 10, 9),
    LEBE(YUVA444P9, 'Y', '4', 0, 9),
    LEBE(YUVA420P10, 'Y', '4', 11, 10),
    LEBE(YUVA422P10, 'Y', '4', 10, 10),
    LEBE(YUVA444P10, 'Y', '4', 0, 10),
    LEBE(YUVA422P12, 'Y', '4', 10, 12),
    LEBE(YUVA444P12, 'Y', '4', 0, 12),
    LEBE(YUVA420P16, 'Y', '4', 11, 16),
    LEBE(YUVA422P16, 'Y', '4', 10, 16),
    LEBE(YUVA444P16, 'Y', '4', 0, 16),
    T(GBRP, 'G', '3', 0, 8),
    LEBE(GBRP9, 'G', '3', 0, 9),
    LEBE(GBRP10, 'G', '3', 0, 10),
    LEBE(GBRP12, 'G', '3', 0, 12),
    LEBE(GBRP14, 'G', '3', 0, 14),
    LEBE(GBRP16, 'G', '3', 0, 16),
    LEBE(GBRPF16, 'G', '3', 0, 17),
    LEBE(GBRPF32, 'G', '3', 0, 33),
    T(GBRAP, 'G', '4', 0, 8),
    LEBE(GBRAP10, 'G', '4', 0, 10),
    LEBE(GBRAP12, 'G', '4', 0, 12),
    LEBE(GBRAP14, 'G', '4', 0, 14),
    LEBE(GBRAP16, 'G', '4', 0, 16),
    LEBE(GBRAPF16, 'G', '4', 0, 17),
    LEBE(GBRAPF32, 'G', '4', 0, 33),
    LEBE(XYZ12, 'X', 'Y', 'Z', 36),
    T(BAYER_BGGR8, 0xBA, 'B', 'G', 8),
    LEBE(BAYER_BGGR16, 0xBA, 'B', 'G', 16),
    T(BAYER_RGGB8, 0xBA, 'R', 'G', 8),
    LEBE(BAYER_RGGB16, 0xBA, 'R', 'G', 16),
    T(BAYER_GBRG8, 0xBA, 'G', 'B', 8),
    LEBE(BAYER_GBRG16, 0xBA, 'G', 'B', 16),
    T(BAYER_GRBG8, 0xBA, 'G', 'R', 8),
    LEBE(BAYER_GRBG16, 0xBA, 'G', 'R', 16),

    // QuickTime codes.
    T(YUV420P, 'R', '4', '2', '0'),
    T(YUV411P, 'R', '4', '1', '1'),
    T(UYVY422, '2', 'v', 'u', 'y'),
    T(UYVY422, '2', 'V', 'u', 'y'),
    T(UYVY422, 'A', 'V', 'U', 'I'),
    T(UYVY422, 'b', 'x', 'y', 'v'),
    T(YUYV422, 'y', 'u', 'v', '2'),
    T(YUYV422, 'y', 'u', 'v', 's'),
    T(YUYV422, 'D', 'V', 'O', 'O'),
    T(VYU444, 'v', '3', '0', '8'),
    T(UYVA, 'v', '4', '0', '8'),
    T(V30XLE, 'v', '4', '1', '0'),
    T(AYUV, 'y', '4', '0', '8'),
    T(RGB555LE, 'L', '5', '5', '5'),
    T(RGB565LE, 'L', '5', '6', '5'),
    T(RGB565BE, 'B', '5', '6', '5'),
    T(BGR24, '2', '4', 'B', 'G'),
    T(BGR24, 'b', 'x', 'b', 'g'),
    T(BGRA, 'B', 'G', 'R', 'A'),
    T(RGBA, 'R', 'G', 'B', 'A'),
    T(RGB24, 'b', 'x', 'r', 'g'),
    T(ABGR, 'A', 'B', 'G', 'R'),
    T(GRAY16BE, 'b', '1', '6', 'g'),
    T(RGB48BE, 'b', '4', '8', 'r'),
    T(RGBA64BE, 'b', '6', '4', 'a'),
    T(BAYER_RGGB16BE, 'B', 'G', 'G', 'R'),

    // Further codes.
    T(YUV410P, 'I', '4', '1', '0'),
    T(YUV411P, 'I', '4', '1', '1'),
    T(YUV422P, 'I', '4', '2', '2'),
    T(YUV440P, 'I', '4', '4', '0'),
    T(YUV444P, 'I', '4', '4', '4'),
    T(YUVJ420P, 'J', '4', '2', '0'),
    T(YUVJ422P, 'J', '4', '2', '2'),
    T(YUVJ440P, 'J', '4', '4', '0'),
    T(YUVJ444P, 'J', '4', '4', '4'),
    T(YUVA444P, 'Y', 'U', 'V', 'A'),
    T(YUVA420P, 'I', '4', '0', 'A'),
    T(YUVA422P, 'I', '4', '2', 'A'),
    T(RGB8, 'R', 'G', 'B', '2'),
    T(RGB555LE, 'R', 'V', '1', '5'),
    T(RGB565LE, 'R', 'V', '1', '6'),
    T(BGR24, 'R', 'V', '2', '4'),
    T(BGR0, 'R', 'V', '3', '2'),
    T(RGBA, 'A', 'V', '3', '2'),
    T(YUV420P9LE, 'I', '0', '9', 'L'),
    T(YUV420P9BE, 'I', '0', '9', 'B'),
    T(YUV422P9LE, 'I', '2', '9', 'L'),
    T(YUV422P9BE, 'I', '2', '9', 'B'),
    T(YUV444P9LE, 'I', '4', '9', 'L'),
    T(YUV444P9BE, 'I', '4', '9', 'B'),
    T(YUV420P10LE, 'I', '0', 'A', 'L'),
    T(YUV420P10BE, 'I', '0', 'A', 'B'),
    T(YUV422P10LE, 'I', '2', 'A', 'L'),
    T(YUV422P10BE, 'I', '2', 'A', 'B'),
    T(YUV444P10LE, 'I', '4', 'A', 'L'),
    T(YUV444P10BE, 'I', '4', 'A', 'B'),
    T(YUV420P12LE, 'I', '0', 'C', 'L'),
    T(YUV420P12BE, 'I', '0', 'C', 'B'),
    T(YUV422P12LE, 'I', '2', 'C', 'L'),
    T(YUV422P12BE, 'I', '2', 'C', 'B'),
    T(YUV444P12LE, 'I', '4', 'C', 'L'),
    T(YUV444P12BE, 'I', '4', 'C', 'B'),
    T(YUV420P16LE, 'I', '0', 'F', 'L'),
    T(YUV420P16BE, 'I', '0', 'F', 'B'),
    T(YUV444P16LE, 'I', '4', 'F', 'L'),
    T(YUV444P16BE, 'I', '4', 'F', 'B'),

    // A numeric tag, and one late addition.
    {NX_PIX_FMT_RGB565LE, 3},
    T(YUV444P, 'Y', 'V', '2', '4'),

    {NX_PIX_FMT_NONE, 0},
};
// The 1 is the closing NX_PIX_FMT_NONE row. Adding or losing a row breaks the build until the
// count is updated; a T line counts as one row and an LEBE line as two, one for each byte order.
static_assert(NX_ARRAY_ELEMS(kRawTags) == 267 + 1);

// Here the second field is a plain number of bits, not four characters. Several depths may share a
// format: 1, 2, 4 and 8 all give PAL8, and both 15 and 16 give RGB555LE. A depth without a row,
// such as 48, finds nothing.
constexpr KRPixelFormatTag kAviBppTags[] = {
    {NX_PIX_FMT_PAL8, 1},      {NX_PIX_FMT_PAL8, 2},     {NX_PIX_FMT_PAL8, 4},
    {NX_PIX_FMT_PAL8, 8},      {NX_PIX_FMT_RGB444LE, 12}, {NX_PIX_FMT_RGB555LE, 15},
    {NX_PIX_FMT_RGB555LE, 16}, {NX_PIX_FMT_BGR24, 24},   {NX_PIX_FMT_BGRA, 32},
    {NX_PIX_FMT_NONE, 0},
};

// Same layout as the table above, but the formats differ for equal depths, so the two cannot be
// merged: 16 gives RGB555BE here and RGB555LE there, 24 gives RGB24 instead of BGR24, and 32 gives
// ARGB instead of BGRA. Depths 12 and 15 have no row here.
constexpr KRPixelFormatTag kMovBppTags[] = {
    {NX_PIX_FMT_PAL8, 1},     {NX_PIX_FMT_PAL8, 2},  {NX_PIX_FMT_PAL8, 4},
    {NX_PIX_FMT_PAL8, 8},     {NX_PIX_FMT_RGB555BE, 16}, {NX_PIX_FMT_RGB24, 24},
    {NX_PIX_FMT_ARGB, 32},    {NX_PIX_FMT_PAL8, 33}, {NX_PIX_FMT_NONE, 0},
};

#undef T
#undef LEBE

} // namespace

// Returns the format of the first row whose tag equals fourcc, or NX_PIX_FMT_NONE for an unknown
// tag or a list outside the range. For lists 1 and 2, fourcc carries a bit depth. The comparison
// is exact, so letter case matters: 2Vuy and 2vuy match only because each has its own row.
int kr_raw_pix_fmt_find(int list, uint32_t fourcc)
{
    // The position in this array is the list number callers pass: 0 for tags, 1 and 2 for the two
    // depth tables. Append new tables at the end, since inserting one would renumber those after
    // it.
    static const KRPixelFormatTag *const lists[] = {kRawTags, kAviBppTags, kMovBppTags};
    if (list < 0 || list >= (int)NX_ARRAY_ELEMS(lists))
        return NX_PIX_FMT_NONE;
    // The loop ends on the format, not on the tag, so the closing row is never compared. A fourcc
    // of 0 therefore gives NX_PIX_FMT_NONE like any other value without a row.
    for (const KRPixelFormatTag *t = lists[list]; t->pix_fmt != NX_PIX_FMT_NONE; t++)
        if (t->fourcc == fourcc)
            return t->pix_fmt;
    return NX_PIX_FMT_NONE;
}

// Searches only the tag table, so the result is never a bit depth from the other two. The first
// row of a format decides: RGB565LE yields the tag R, G, B, 16, although later rows also give it
// L565, RV16 and the number 3.
uint32_t kr_raw_pix_fmt_tag(int pix_fmt)
{
    for (const KRPixelFormatTag *t = kRawTags; t->pix_fmt != NX_PIX_FMT_NONE; t++)
        if (t->pix_fmt == pix_fmt)
            return t->fourcc;
    // No row before the closing one has the tag 0, so 0 clearly means that the format has no tag.
    // NX_PIX_FMT_NONE itself also ends here, because the loop stops before comparing that row.
    return 0;
}
