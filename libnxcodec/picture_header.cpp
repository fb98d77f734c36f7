// Still-picture headers read without decoding: a JPEG's frame header and a
// PNG's IHDR state the size and sample layout before any coded data.
#include "libnxcodec/picture_header.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "libnxutil/error.h"

namespace {

// Recognises picture files by their leading bytes and reads size and pixel format from JPEG and
// PNG headers. kr_picture_header_parse dispatches on a codec id, which kr_picture_codec_sniff can
// supply, to a parser that walks JPEG segments or reads PNG's first chunk. Multi-byte fields in
// both formats are big-endian and go through the two readers here. Each parser checks lengths
// before it reads, and a pixel format of none can accompany a successful result.
uint32_t rb16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t rb32(const uint8_t *p) { return rb16(p) << 16 | rb16(p + 2); }

// Start-of-frame markers: every coding process but the ones that mark a
// Huffman table (C4), an extension (C8) or arithmetic conditioning (CC).
bool is_sof(uint8_t marker)
{
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The planar layout of 8-bit YCbCr (or grey) from the components' sampling
// factors; other layouts (CMYK, 12-bit, unusual factors) name none.
NXPixelFormat jpeg_pix_fmt(int precision, int nb_components, const uint8_t *comp)
{
    if (precision != 8)
        return NX_PIX_FMT_NONE;
    if (nb_components == 1)
        return NX_PIX_FMT_GRAY;
    if (nb_components != 3)
        return NX_PIX_FMT_NONE;
    // Each component takes 3 bytes: id, sampling factors (horizontal in the high four bits,
    // vertical in the low), table number. The factors thus sit at 1, 4 and 7.
    const int h0 = comp[1] >> 4, v0 = comp[1] & 15;
    const uint8_t c1 = comp[4], c2 = comp[7];
    if (c1 != c2)
        return NX_PIX_FMT_NONE;
    // Only the ratio between luma and chroma matters, so equal factors mean full chroma resolution
    // even if they are all 0x22.
    if (c1 == comp[1])
        return NX_PIX_FMT_YUVJ444P;
    if (c1 != 0x11)
        return NX_PIX_FMT_NONE;
    struct Layout { int h, v; NXPixelFormat fmt; };
    static constexpr Layout layouts[] = {
        {2, 2, NX_PIX_FMT_YUVJ420P}, {2, 1, NX_PIX_FMT_YUVJ422P},
        {1, 2, NX_PIX_FMT_YUVJ440P}, {4, 1, NX_PIX_FMT_YUVJ411P},
    };
    // Chroma is 1x1 here, so luma's factors give the subsampling: 0x22 splits into 2 and 2 and
    // selects 4:2:0.
    for (const Layout &l : layouts)
        if (l.h == h0 && l.v == v0)
            return l.fmt;
    return NX_PIX_FMT_NONE;
}

// Steps from marker to marker until a frame header turns up, and fails if coded data, the image's
// end or the end of the buffer comes first.
int parse_jpeg(const uint8_t *d, size_t size, KRPictureHeader *out)
{
    if (size < 4 || d[0] != 0xFF || d[1] != 0xD8)
        return NXERROR_INVALIDDATA;
    size_t pos = 2;
    while (pos + 2 <= size) {
        if (d[pos] != 0xFF)
            return NXERROR_INVALIDDATA;
        const uint8_t marker = d[pos + 1];
        if (marker == 0xFF) { // fill byte before a marker
            pos++;
            continue;
        }
        pos += 2;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue; // stands alone, no length
        // The image ends or its coded data begin before any frame header.
        if (marker == 0xD9 || marker == 0xDA || marker == 0xD8 || pos + 2 > size)
            return NXERROR_INVALIDDATA;
        const size_t len = rb16(d + pos);
        // The length includes its own two bytes, hence the minimum of 2. pos + 2 <= size holds
        // here, so the subtraction cannot wrap.
        if (len < 2 || len > size - pos)
            return NXERROR_INVALIDDATA;
        if (is_sof(marker)) {
            const uint8_t *f = d + pos + 2;
            // 2 length bytes plus 6 fixed ones: precision, height, width and component count. With
            // 3 components the next check asks for 8 + 9 = 17.
            if (len < 8)
                return NXERROR_INVALIDDATA;
            const int nb_components = f[5];
            if (nb_components < 1 || len < 8 + 3 * static_cast<size_t>(nb_components))
                return NXERROR_INVALIDDATA;
            // A height of 0 is given later (DNL): not known from the header.
            out->height = static_cast<int>(rb16(f + 1));
            out->width = static_cast<int>(rb16(f + 3));
            if (!out->width || !out->height)
                return NXERROR_INVALIDDATA;
            out->pix_fmt = jpeg_pix_fmt(f[0], nb_components, f + 6);
            return 0;
        }
        // pos stands on the length field, which the length counts: a segment with length 16 at
        // offset 4 puts the next marker at 20.
        pos += len;
    }
    return NXERROR_INVALIDDATA;
}

// Relies on png_depth_allowed having passed: the default case is then colour type 6, and a depth
// other than 8 in the two-way choices is 16. Grey of 2 or 4 bits has no format here, though its
// size is still reported.
NXPixelFormat png_pix_fmt(int color_type, int depth)
{
    switch (color_type) {
    case 0:
        return depth == 1 ? NX_PIX_FMT_MONOB : depth == 8 ? NX_PIX_FMT_GRAY
               : depth == 16                              ? NX_PIX_FMT_GRAY16BE
                                                          : NX_PIX_FMT_NONE;
    case 2: return depth == 8 ? NX_PIX_FMT_RGB24 : NX_PIX_FMT_RGB48BE;
    case 3: return NX_PIX_FMT_PAL8;
    case 4: return depth == 8 ? NX_PIX_FMT_YA8 : NX_PIX_FMT_YA16BE;
    default: return depth == 8 ? NX_PIX_FMT_RGBA : NX_PIX_FMT_RGBA64BE;
    }
}

bool png_depth_allowed(int color_type, int depth)
{
    switch (color_type) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
    }
}

constexpr uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

int parse_png(const uint8_t *d, size_t size, KRPictureHeader *out)
{
    // Signature, then the first chunk's length and type, then IHDR's 13 bytes.
    if (size < 8 + 8 + 13 || memcmp(d, png_signature, 8) || rb32(d + 8) < 13 ||
        memcmp(d + 12, "IHDR", 4))
        return NXERROR_INVALIDDATA;
    // IHDR's data follow the 8-byte signature, 4-byte length and 4-byte type. Width is at 0,
    // height at 4, depth at 8 and colour type at 9.
    const uint8_t *h = d + 16;
    const uint32_t width = rb32(h), height = rb32(h + 4);
    const int depth = h[8], color_type = h[9];
    // The INT_MAX limits keep the casts to int below from changing the value.
    if (!width || !height || width > INT_MAX || height > INT_MAX ||
        !png_depth_allowed(color_type, depth))
        return NXERROR_INVALIDDATA;
    out->width = static_cast<int>(width);
    out->height = static_cast<int>(height);
    out->pix_fmt = png_pix_fmt(color_type, depth);
    return 0;
}

} // namespace

// Parses into a local header, so *out is written only on success even though parse_jpeg may store
// a size before rejecting it. Ids other than MJPEG and PNG give ENOSYS.
int kr_picture_header_parse(NXCodecID id, const uint8_t *data, size_t size, KRPictureHeader *out)
{
    KRPictureHeader h = {0, 0, NX_PIX_FMT_NONE};
    int ret;
    if (!data)
        return NXERROR_INVALIDDATA;
    if (id == NX_CODEC_ID_MJPEG)
        ret = parse_jpeg(data, size, &h);
    else if (id == NX_CODEC_ID_PNG)
        ret = parse_png(data, size, &h);
    else
        return NXERROR(ENOSYS);
    if (ret >= 0)
        *out = h;
    return ret;
}

NXCodecID kr_picture_codec_sniff(const uint8_t *data, size_t size)
{
    if (!data)
        return NX_CODEC_ID_NONE;
    // The third byte is the 0xFF that opens the next marker; asking for it makes a chance match
    // less likely.
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)
        return NX_CODEC_ID_MJPEG;
    if (size >= sizeof(png_signature) && !memcmp(data, png_signature, sizeof(png_signature)))
        return NX_CODEC_ID_PNG;
    return NX_CODEC_ID_NONE;
}

// Also names GIF, WebP and BMP, which kr_picture_header_parse does not accept, so a result from
// here does not imply a readable header.
NXCodecID kr_picture_kind_sniff(const uint8_t *data, size_t size)
{
    const NXCodecID id = kr_picture_codec_sniff(data, size);
    if (id != NX_CODEC_ID_NONE || !data)
        return id;
    if (size >= 6 && (!memcmp(data, "GIF87a", 6) || !memcmp(data, "GIF89a", 6)))
        return NX_CODEC_ID_GIF;
    // Leaves out the fourth character of the chunk name, so "VP8 ", "VP8L" and "VP8X" all match.
    if (size >= 16 && !memcmp(data, "RIFF", 4) && !memcmp(data + 8, "WEBPVP8", 7))
        return NX_CODEC_ID_WEBP;
    if (size >= 18 && data[0] == 'B' && data[1] == 'M') {
        // The info header's size, little-endian, names its version.
        const uint32_t info = data[14] | data[15] << 8 | data[16] << 16 | static_cast<uint32_t>(data[17]) << 24;
        // "BM" alone is too weak a sign, so the size must also be a known one: bytes 28 00 00 00
        // (hex) read as 40 and pass.
        if (info == 12 || info == 40 || info == 52 || info == 56 || info == 64 || info == 108 || info == 124)
            return NX_CODEC_ID_BMP;
    }
    return NX_CODEC_ID_NONE;
}
