// QuickTime palettes, packet palettes and raw RGB row re-laying.
#include <cstdio>
#include <cstring>

#include "libnxcodec/defs.h"
#include "libnxformat/rawutils.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"

namespace {

// 256 entries of four bytes each.
constexpr int PALETTE_BYTES = 1024;

// Alpha is fixed at opaque. The channels are not masked, so each must be 0 to 255 or it would run
// into its neighbour: argb(252, 243, 5) is 0xFFFCF305.
constexpr uint32_t argb(uint32_t r, uint32_t g, uint32_t b)
{
    return 0xFF000000u | r << 16 | g << 8 | b;
}

constexpr uint32_t palette_2[] = {argb(255, 255, 255), argb(0, 0, 0)};
constexpr uint32_t palette_4[] = {argb(255, 255, 255), argb(172, 172, 172), argb(85, 85, 85),
                                  argb(0, 0, 0)};
constexpr uint32_t palette_16[] = {
    argb(255, 255, 255), argb(252, 243, 5),   argb(255, 100, 2),   argb(221, 8, 6),
    argb(242, 8, 132),   argb(70, 0, 165),    argb(0, 0, 212),     argb(2, 171, 234),
    argb(31, 183, 20),   argb(0, 100, 17),    argb(86, 44, 5),     argb(144, 113, 58),
    argb(192, 192, 192), argb(128, 128, 128), argb(64, 64, 64),    argb(0, 0, 0),
};

// The 256-entry default: a 6x6x6 cube without black, ramps of red, green,
// blue and grey, then black.
void default_palette_256(uint32_t *palette)
{
    static constexpr uint32_t cube[6] = {255, 204, 153, 102, 51, 0};
    static constexpr uint32_t ramp[10] = {238, 221, 187, 170, 136, 119, 85, 68, 34, 17};
    int n = 0;
    // The loops make 216 colours and the last one is black, so stopping at 215 leaves it out. Four
    // ramps of ten then fill up to entry 254, and black takes entry 255.
    for (uint32_t r : cube)
        for (uint32_t g : cube)
            for (uint32_t b : cube)
                if (n < 215)
                    palette[n++] = argb(r, g, b);
    for (uint32_t v : ramp)
        palette[n++] = argb(v, 0, 0);
    for (uint32_t v : ramp)
        palette[n++] = argb(0, v, 0);
    for (uint32_t v : ramp)
        palette[n++] = argb(0, 0, v);
    for (uint32_t v : ramp)
        palette[n++] = argb(v, v, v);
    palette[n] = argb(0, 0, 0);
}

} // namespace

// Returns 1 when the description calls for a palette and 0 when it does not. Entries outside the
// chosen table keep the caller's values. The stream is left where reading stopped, so a caller
// that needs a fixed position must seek.
int kr_get_qtpalette(NXCodecID codec_id, NXIOContext *pb, uint32_t *palette)
{
    // The skip is relative, so the caller's position on entry decides which fields are read.
    nxio_seek(pb, 82, SEEK_CUR);
    const unsigned word = nxio_rb16(pb);
    const int bit_depth = word & 0x1F;
    const int greyscale = word & 0x20;
    const unsigned color_table_id = nxio_rb16(pb);

    if (codec_id == NX_CODEC_ID_CINEPAK && greyscale)
        return 0;
    if (bit_depth != 1 && bit_depth != 2 && bit_depth != 4 && bit_depth != 8)
        return 0;

    const int color_count = 1 << bit_depth;
    if (greyscale && bit_depth > 1 && color_table_id) {
        // Evenly spaced greys from white down: two bits give a step of 256 / 3 = 85 and the values
        // 255, 170, 85, 0; four bits give a step of 17.
        const int color_dec = 256 / (color_count - 1);
        int color_index = 255;
        for (int i = 0; i < color_count; i++) {
            const uint32_t v = static_cast<uint32_t>(color_index);
            palette[i] = argb(v, v, v);
            color_index -= color_dec;
            if (color_index < 0)
                color_index = 0;
        }
    } else if (color_table_id) {
        switch (bit_depth) {
        case 1:
            memcpy(palette, palette_2, sizeof(palette_2));
            break;
        case 2:
            memcpy(palette, palette_4, sizeof(palette_4));
            break;
        case 4:
            memcpy(palette, palette_16, sizeof(palette_16));
            break;
        default:
            default_palette_256(palette);
            break;
        }
    } else {
        // The table is stored in the description.
        const uint32_t start = nxio_rb32(pb);
        nxio_rb16(pb); // flags
        const unsigned end = nxio_rb16(pb);
        // Both ends are inclusive and index the 256 entries, so 255 is the highest allowed. A
        // start beyond the end stores nothing.
        if (start <= 255 && end <= 255) {
            for (uint32_t i = start; i <= end; i++) {
                // An entry takes eight bytes: two skipped, then three 16-bit channels of which
                // only the high byte is kept.
                nxio_skip(pb, 2);
                const uint32_t r = nxio_r8(pb);
                nxio_r8(pb);
                const uint32_t g = nxio_r8(pb);
                nxio_r8(pb);
                const uint32_t b = nxio_r8(pb);
                nxio_r8(pb);
                palette[i] = argb(r, g, b);
            }
        }
    }
    return 1;
}

// Returns 1 with the palette filled, 0 when the packet has none, or an error. Side data takes
// precedence over a palette at the end of the payload.
int kr_get_packet_palette(void *logctx, const NXPacket *pkt, int reshuffle_ret, uint32_t *palette)
{
    size_t size = 0;
    const uint8_t *side_data = nx_packet_side_data_get(pkt, NX_PKT_DATA_PALETTE, &size);
    if (side_data) {
        if (size != PALETTE_BYTES) {
            nx_log(logctx, NX_LOG_ERROR, "Invalid palette side data\n");
            return NXERROR_INVALIDDATA;
        }
        memcpy(palette, side_data, PALETTE_BYTES);
        return 1;
    }
    // The value 2 is what kr_reshuffle_raw_rgb returns for a payload ending in a palette. pkt must
    // then be the packet from before that call, since the new one leaves the palette out.
    if (reshuffle_ret == 2 && pkt->size >= PALETTE_BYTES) {
        const uint8_t *pal = pkt->data + pkt->size - PALETTE_BYTES;
        // These entries are little-endian in the payload, whereas side data is copied in host
        // order.
        for (int i = 0; i < 256; i++)
            palette[i] = NX_RL32(pal + 4 * i);
        return 1;
    }
    return 0;
}

// Returns 0 when the packet can stay as it is. On 1 or 2, *ppkt is a new packet and the old one is
// not freed, so the caller must keep its own pointer to it. On error *ppkt is unchanged.
int kr_reshuffle_raw_rgb(void *, NXPacket **ppkt, const NXCodecParameters *par,
                         int expected_stride)
{
    NXPacket *pkt = *ppkt;
    const int64_t height = par->height;
    const int64_t width = par->width;
    const int64_t stride_out = expected_stride;
    if (height <= 0 || width <= 0 || stride_out <= 0)
        return NXERROR(EINVAL);

    // All size products in 64 bits: neither may wrap before it is compared.
    const int64_t with_pal_size = width * height + PALETTE_BYTES;
    const int64_t out_size = stride_out * height;
    // At one byte per pixel, a 10 by 4 image with its palette is 40 + 1024 = 1064 bytes.
    const int contains_pal = par->bits_per_coded_sample == 8 && pkt->size == with_pal_size;
    int64_t stride;
    if (contains_pal) {
        stride = width;
        if (with_pal_size == out_size)
            return 0;
    } else {
        // A size that does not divide by the height has no uniform row length, so it is left
        // alone.
        if (pkt->size % height || pkt->size == out_size)
            return 0;
        stride = pkt->size / height;
    }
    // Must come before the cast to int below.
    if (out_size > NX_PACKET_MAX_PAYLOAD)
        return NXERROR(EINVAL);

    NXPacket *new_pkt = nx_packet_create();
    if (!new_pkt)
        return NXERROR(ENOMEM);
    int ret = nx_packet_new_payload(new_pkt, static_cast<int>(out_size));
    if (ret >= 0)
        ret = nx_packet_copy_props(new_pkt, pkt);
    if (ret < 0) {
        nx_packet_destroy(&new_pkt);
        return ret;
    }

    // Longer rows are cut and shorter ones padded with zeros: from 6 to 8 bytes, 6 are copied and
    // 2 cleared.
    const int64_t copy = stride < stride_out ? stride : stride_out;
    for (int64_t y = 0; y < height; y++) {
        memcpy(new_pkt->data + y * stride_out, pkt->data + y * stride, static_cast<size_t>(copy));
        memset(new_pkt->data + y * stride_out + copy, 0, static_cast<size_t>(stride_out - copy));
    }
    *ppkt = new_pkt;
    return 1 + contains_pal;
}
