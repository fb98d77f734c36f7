// Readers of the alpha of packed RGB sources, of palette-coded sources
// (pal8 and the 8- and 4-bit RGB codes, looked up in palette_yuv), of the
// 1-bit formats, and of 16-bit gray with alpha.
#include "libpxscale/input_pick.h"
#include "libpxscale/input_readers.h"

namespace {

using namespace pxs_pick;

void put16(uint8_t *line, int i, uint32_t v)
{
    const uint16_t e = static_cast<uint16_t>(v);
    std::memcpy(line + 2 * i, &e, 2);
}

void palette_luma(uint8_t *dst, const uint8_t *src, const uint8_t *, const uint8_t *, int width,
                  uint32_t *pal, void *)
{
    for (int i = 0; i < width; i++)
        put16(dst, i, (pal[src[i]] & 0xff) << 6);
}

void palette_chroma(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *, const uint8_t *src,
                    const uint8_t *, int width, uint32_t *pal, void *)
{
    for (int i = 0; i < width; i++) {
        const uint32_t w = pal[src[i]];
        put16(dst_u, i, ((w >> 8) & 0xff) << 6);
        put16(dst_v, i, ((w >> 16) & 0xff) << 6);
    }
}

void palette_alpha(uint8_t *dst, const uint8_t *src, const uint8_t *, const uint8_t *, int width,
                   uint32_t *pal, void *)
{
    for (int i = 0; i < width; i++) {
        const uint32_t a = pal[src[i]] >> 24;
        put16(dst, i, (a << 6) | (a >> 2));
    }
}

// Most significant bit first; a set bit is white for monob, black for
// monow. Exactly `width` elements: the bits of the last byte past the
// width are not stored, so exact-size lines stay in bounds.
template <bool White0>
void mono_luma(uint8_t *dst, const uint8_t *src, const uint8_t *, const uint8_t *, int width,
               uint32_t *, void *)
{
    for (int i = 0; i < width; i++) {
        const uint32_t d = White0 ? uint8_t(~src[i >> 3]) : src[i >> 3];
        put16(dst, i, ((d >> (7 - (i & 7))) & 1) * 16383);
    }
}

template <Comp C>
constexpr PXPackedReaderFn pick = one_reader<C>;

constexpr Comp alpha8(int off) { return {0, 4, off, Kind::U8, 0, 0xffffffffu, true}; }

constexpr PXYuvReaderSet kArgb{nullptr, nullptr, pick<alpha8(0)>};
constexpr PXYuvReaderSet kRgba{nullptr, nullptr, pick<alpha8(3)>};
constexpr PXYuvReaderSet kRgba64le{nullptr, nullptr, pick<Comp{0, 8, 6, Kind::LE16}>};
constexpr PXYuvReaderSet kRgba64be{nullptr, nullptr, pick<Comp{0, 8, 6, Kind::BE16}>};
constexpr PXYuvReaderSet kPal8{palette_luma, palette_chroma, palette_alpha};
constexpr PXYuvReaderSet kRgbCodes{palette_luma, palette_chroma, nullptr};
constexpr PXYuvReaderSet kMonow{mono_luma<true>, nullptr, nullptr};
constexpr PXYuvReaderSet kMonob{mono_luma<false>, nullptr, nullptr};
constexpr PXYuvReaderSet kYa16le{pick<Comp{0, 4, 0, Kind::LE16}>, nullptr,
                                 pick<Comp{0, 4, 2, Kind::LE16}>};
constexpr PXYuvReaderSet kYa16be{pick<Comp{0, 4, 0, Kind::BE16}>, nullptr,
                                 pick<Comp{0, 4, 2, Kind::BE16}>};

}  // namespace

const PXYuvReaderSet *pxs_alpha_palette_readers(int src_format)
{
    switch (src_format) {
    case NX_PIX_FMT_ARGB:
    case NX_PIX_FMT_ABGR: return &kArgb;
    case NX_PIX_FMT_RGBA:
    case NX_PIX_FMT_BGRA: return &kRgba;
    case NX_PIX_FMT_RGBA64LE:
    case NX_PIX_FMT_BGRA64LE: return &kRgba64le;
    case NX_PIX_FMT_RGBA64BE:
    case NX_PIX_FMT_BGRA64BE: return &kRgba64be;
    case NX_PIX_FMT_PAL8: return &kPal8;
    case NX_PIX_FMT_BGR8:
    case NX_PIX_FMT_BGR4_BYTE:
    case NX_PIX_FMT_RGB8:
    case NX_PIX_FMT_RGB4_BYTE: return &kRgbCodes;
    case NX_PIX_FMT_MONOW: return &kMonow;
    case NX_PIX_FMT_MONOB: return &kMonob;
    case NX_PIX_FMT_YA16LE: return &kYa16le;
    case NX_PIX_FMT_YA16BE: return &kYa16be;
    default: return nullptr;
    }
}
