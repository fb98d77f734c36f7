// YUV readers: packed YUV (4:2:2, 4:1:1 and 4:4:4 groups of bytes, 16-bit
// words and 32-bit words), semi-planar (interleaved U,V plane), and the
// big-endian and high-bit-aligned planar forms. Every reader picks one
// component per element from a fixed place of a group and moves it to the
// low bits; one template over a component description serves them all.
#include "libpxscale/input_pick.h"
#include "libpxscale/input_readers.h"

namespace {

using namespace pxs_pick;

// Luma of uyyvyy411: bytes 1, 2, 4, 5 of every 6-byte group.
void uyyvyy411_luma(uint8_t *dst, const uint8_t *src, const uint8_t *, const uint8_t *, int width,
                    uint32_t *, void *)
{
    // For i = 3 the index is 3 * 1 + 1 + 1 = 5, and for i = 4 it is 3 * 2 + 1 + 0 = 7, byte 1 of
    // the next group. Bytes 0 and 3 are skipped here; the table's chroma entry reads them as U and
    // V.
    for (int i = 0; i < width; i++)
        dst[i] = src[3 * (i / 2) + 1 + (i % 2)];
}

// Shorthands: a byte, or a 16-bit word, of a packed group on the packed
// line (argument 0 for luma and alpha, 1 for chroma).
constexpr Comp b8(int arg, int step, int off) { return {arg, step, off, Kind::U8}; }
// step and off count bytes, so adjacent words have a step of 2. shift is the number of low bits to
// drop where the sample sits at the top of its word: 6 for 10 bits in 16.
constexpr Comp w16(int arg, int step, int off, bool be, int shift = 0)
{
    return {arg, step, off, be ? Kind::BE16 : Kind::LE16, shift};
}
// The components share one little-endian 32-bit word, so the offset stays 0 and only the shift
// tells them apart. The mask is needed because bits above the component remain after the shift:
// with luma at bit 10, the component at bit 20 is still there.
constexpr Comp f10(int arg, int shift) { return {arg, 4, 0, Kind::LE32, shift, 0x3ff}; }

// The description is a template argument, so each layout gets its own function with fixed offsets,
// and its address is a constant that the table below can hold.
template <Comp L>
constexpr PXPackedReaderFn luma = one_reader<L>;
// U is the first argument. Formats that store V first, such as NV21, swap the two descriptions
// instead of needing another reader.
template <Comp U, Comp V>
constexpr PXPackedChromaReaderFn chroma = pair_reader<U, V>;

// Packed YUV, 8-bit.
constexpr PXPackedReaderFn yuyv_luma = luma<b8(0, 2, 0)>;  // yuyv422, yvyu422, ya8
constexpr PXPackedReaderFn uyvy_luma = luma<b8(0, 2, 1)>;  // uyvy422, alpha of ya8
constexpr PXPackedReaderFn vuya_alpha = luma<b8(0, 4, 3)>; // vuya, uyva
constexpr PXPackedReaderFn ayuv_luma = luma<b8(0, 4, 1)>;  // ayuv, uyva

// Semi-planar and planar words.
constexpr PXPackedReaderFn bswap16_luma = luma<w16(0, 2, 0, true)>;
constexpr PXPackedChromaReaderFn bswap16_chroma = chroma<w16(1, 2, 0, true), w16(2, 2, 0, true)>;
template <bool BE, int S>
constexpr PXPackedReaderFn word_luma = luma<w16(0, 2, 0, BE, S)>;
// Both components come from argument 1: a U,V pair takes 4 bytes, with V 2 bytes after U. With S =
// 6 a stored 0xFFC0 is read as 0x3FF.
template <bool BE, int S>
constexpr PXPackedChromaReaderFn interleaved = chroma<w16(1, 4, 0, BE, S), w16(1, 4, 2, BE, S)>;
// U and V have planes of their own here, arguments 1 and 2, so each steps by one word.
template <bool BE, int S>
constexpr PXPackedChromaReaderFn two_plane = chroma<w16(1, 2, 0, BE, S), w16(2, 2, 0, BE, S)>;

struct YuvEntry {
    int fmt;
    // Filled in the order luma, chroma, alpha. Null means that the format has no reader of that
    // kind, as for the luma of NV12.
    PXYuvReaderSet set;
};

// In packed 4:2:2 one U,V pair covers two pixels, so the chroma step is twice the luma step: 4
// against 2 bytes for yuyv422, 8 against 4 for Y210.
constexpr YuvEntry kYuvReaders[] = {
    // packed 8-bit
    {NX_PIX_FMT_YUYV422, {yuyv_luma, chroma<b8(1, 4, 1), b8(1, 4, 3)>, nullptr}},
    {NX_PIX_FMT_YVYU422, {yuyv_luma, chroma<b8(1, 4, 3), b8(1, 4, 1)>, nullptr}},
    {NX_PIX_FMT_UYVY422, {uyvy_luma, chroma<b8(1, 4, 0), b8(1, 4, 2)>, nullptr}},
    {NX_PIX_FMT_UYYVYY411, {uyyvyy411_luma, chroma<b8(1, 6, 0), b8(1, 6, 3)>, nullptr}},
    {NX_PIX_FMT_VUYA, {luma<b8(0, 4, 2)>, chroma<b8(1, 4, 1), b8(1, 4, 0)>, vuya_alpha}},
    {NX_PIX_FMT_VUYX, {luma<b8(0, 4, 2)>, chroma<b8(1, 4, 1), b8(1, 4, 0)>, nullptr}},
    {NX_PIX_FMT_AYUV, {ayuv_luma, chroma<b8(1, 4, 2), b8(1, 4, 3)>, luma<b8(0, 4, 0)>}},
    {NX_PIX_FMT_UYVA, {ayuv_luma, chroma<b8(1, 4, 0), b8(1, 4, 2)>, vuya_alpha}},
    {NX_PIX_FMT_VYU444, {luma<b8(0, 3, 1)>, chroma<b8(1, 3, 2), b8(1, 3, 0)>, nullptr}},
    {NX_PIX_FMT_YA8, {yuyv_luma, nullptr, uyvy_luma}},
    // packed words
    {NX_PIX_FMT_Y210LE,
     {luma<w16(0, 4, 0, false, 6)>, chroma<w16(1, 8, 2, false, 6), w16(1, 8, 6, false, 6)>,
      nullptr}},
    {NX_PIX_FMT_Y212LE,
     {luma<w16(0, 4, 0, false, 4)>, chroma<w16(1, 8, 2, false, 4), w16(1, 8, 6, false, 4)>,
      nullptr}},
    {NX_PIX_FMT_Y216LE,
     {luma<w16(0, 4, 0, false)>, chroma<w16(1, 8, 2, false), w16(1, 8, 6, false)>, nullptr}},
    {NX_PIX_FMT_AYUV64LE,
     {luma<w16(0, 8, 2, false)>, chroma<w16(1, 8, 4, false), w16(1, 8, 6, false)>,
      luma<w16(0, 8, 0, false)>}},
    {NX_PIX_FMT_AYUV64BE,
     {luma<w16(0, 8, 2, true)>, chroma<w16(1, 8, 4, true), w16(1, 8, 6, true)>,
      luma<w16(0, 8, 0, true)>}},
    {NX_PIX_FMT_XV48LE,
     {luma<w16(0, 8, 2, false)>, chroma<w16(1, 8, 0, false), w16(1, 8, 4, false)>, nullptr}},
    {NX_PIX_FMT_XV48BE,
     {luma<w16(0, 8, 2, true)>, chroma<w16(1, 8, 0, true), w16(1, 8, 4, true)>, nullptr}},
    {NX_PIX_FMT_XV36LE,
     {luma<w16(0, 8, 2, false, 4)>, chroma<w16(1, 8, 0, false, 4), w16(1, 8, 4, false, 4)>,
      nullptr}},
    {NX_PIX_FMT_XV36BE,
     {luma<w16(0, 8, 2, true, 4)>, chroma<w16(1, 8, 0, true, 4), w16(1, 8, 4, true, 4)>,
      nullptr}},
    {NX_PIX_FMT_XV30LE, {luma<f10(0, 10)>, chroma<f10(1, 0), f10(1, 20)>, nullptr}},
    {NX_PIX_FMT_V30XLE, {luma<f10(0, 12)>, chroma<f10(1, 2), f10(1, 22)>, nullptr}},
    // semi-planar
    {NX_PIX_FMT_NV12, {nullptr, chroma<b8(1, 2, 0), b8(1, 2, 1)>, nullptr}},
    {NX_PIX_FMT_NV16, {nullptr, chroma<b8(1, 2, 0), b8(1, 2, 1)>, nullptr}},
    {NX_PIX_FMT_NV24, {nullptr, chroma<b8(1, 2, 0), b8(1, 2, 1)>, nullptr}},
    {NX_PIX_FMT_NV21, {nullptr, chroma<b8(1, 2, 1), b8(1, 2, 0)>, nullptr}},
    {NX_PIX_FMT_NV42, {nullptr, chroma<b8(1, 2, 1), b8(1, 2, 0)>, nullptr}},
    {NX_PIX_FMT_NV20LE, {word_luma<false, 0>, interleaved<false, 0>, nullptr}},
    {NX_PIX_FMT_NV20BE, {word_luma<true, 0>, interleaved<true, 0>, nullptr}},
    {NX_PIX_FMT_P010LE, {word_luma<false, 6>, interleaved<false, 6>, nullptr}},
    {NX_PIX_FMT_P210LE, {word_luma<false, 6>, interleaved<false, 6>, nullptr}},
    {NX_PIX_FMT_P410LE, {word_luma<false, 6>, interleaved<false, 6>, nullptr}},
    {NX_PIX_FMT_P010BE, {word_luma<true, 6>, interleaved<true, 6>, nullptr}},
    {NX_PIX_FMT_P210BE, {word_luma<true, 6>, interleaved<true, 6>, nullptr}},
    {NX_PIX_FMT_P410BE, {word_luma<true, 6>, interleaved<true, 6>, nullptr}},
    {NX_PIX_FMT_P012LE, {word_luma<false, 4>, interleaved<false, 4>, nullptr}},
    {NX_PIX_FMT_P212LE, {word_luma<false, 4>, interleaved<false, 4>, nullptr}},
    {NX_PIX_FMT_P412LE, {word_luma<false, 4>, interleaved<false, 4>, nullptr}},
    {NX_PIX_FMT_P012BE, {word_luma<true, 4>, interleaved<true, 4>, nullptr}},
    {NX_PIX_FMT_P212BE, {word_luma<true, 4>, interleaved<true, 4>, nullptr}},
    {NX_PIX_FMT_P412BE, {word_luma<true, 4>, interleaved<true, 4>, nullptr}},
    {NX_PIX_FMT_P016LE, {nullptr, interleaved<false, 0>, nullptr}},
    {NX_PIX_FMT_P216LE, {nullptr, interleaved<false, 0>, nullptr}},
    {NX_PIX_FMT_P416LE, {nullptr, interleaved<false, 0>, nullptr}},
    {NX_PIX_FMT_P016BE, {bswap16_luma, interleaved<true, 0>, nullptr}},
    {NX_PIX_FMT_P216BE, {bswap16_luma, interleaved<true, 0>, nullptr}},
    {NX_PIX_FMT_P416BE, {bswap16_luma, interleaved<true, 0>, nullptr}},
    // planar, high-bit-aligned
    {NX_PIX_FMT_YUV444P10MSBLE, {word_luma<false, 6>, two_plane<false, 6>, nullptr}},
    {NX_PIX_FMT_YUV444P10MSBBE, {word_luma<true, 6>, two_plane<true, 6>, nullptr}},
    {NX_PIX_FMT_YUV444P12MSBLE, {word_luma<false, 4>, two_plane<false, 4>, nullptr}},
    {NX_PIX_FMT_YUV444P12MSBBE, {word_luma<true, 4>, two_plane<true, 4>, nullptr}},
};

// Big-endian planar YUV, YUVA and gray of 9 to 16 bits: byte-swapped
// planes (alpha too; gray has no chroma).
constexpr PXYuvReaderSet kBswapGray{bswap16_luma, nullptr, nullptr};
constexpr PXYuvReaderSet kBswapYuv{bswap16_luma, bswap16_chroma, nullptr};
// The alpha plane has the same word layout as luma, hence the same reader.
constexpr PXYuvReaderSet kBswapYuva{bswap16_luma, bswap16_chroma, bswap16_luma};

}  // namespace

// Searches the table, then derives a set from the pixel descriptor for plain big-endian planes.
// The result points to constant data that the caller must not free, or is null when neither
// applies. pxs_init_input_funcs dereferences the set of GRAY16BE directly, so the gray case must
// keep returning one.
const PXYuvReaderSet *pxs_yuv_readers(int src_format)
{
    // The table goes first because its big-endian rows include layouts that the rule below
    // refuses, such as those with padding bits under the sample.
    for (const YuvEntry &e : kYuvReaders)
        if (e.fmt == src_format)
            return &e.set;
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(src_format);
    if (!d || !(d->flags & NX_PIX_FMT_FLAG_BE) ||
        (d->flags & (NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_FLOAT | NX_PIX_FMT_FLAG_PAL |
                     NX_PIX_FMT_FLAG_BAYER | NX_PIX_FMT_FLAG_HWACCEL | NX_PIX_FMT_FLAG_XYZ)))
        return nullptr;
    // The swap readers take 2-byte words, so samples of 8 bits or fewer, or of more than 16,
    // cannot use them.
    if (d->comp[0].depth < 9 || d->comp[0].depth > 16)
        return nullptr;
    // The swap readers start at byte 0 of a plane and do not shift, so component i must sit
    // unshifted in plane i. Semi-planar formats drop out here, since U and V share a plane.
    for (int i = 0; i < d->nb_components; i++)
        if (d->comp[i].shift || d->comp[i].plane != i)
            return nullptr;
    // Decided before the planar test, so a gray format needs no PLANAR flag.
    if (d->nb_components == 1)
        return &kBswapGray;
    if (!(d->flags & NX_PIX_FMT_FLAG_PLANAR) || d->nb_components < 3)
        return nullptr;
    return d->nb_components == 4 ? &kBswapYuva : &kBswapYuv;
}
