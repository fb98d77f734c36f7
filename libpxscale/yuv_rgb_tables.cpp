// The YUV-to-RGB lookup tables of an RGB destination: Q13 coefficients for
// the full-chroma and SIMD writers, and one buffer of per-component luma
// runs with four chroma-indexed arrays of pointers into it, so that a
// packed pixel is three lookups and two additions.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libpxscale/yuv_rgb_tables.h"

namespace {

constexpr int kRegion = 2048;

int64_t clamp64(int64_t v, int64_t lo, int64_t hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

uint64_t lanes(int64_t v)
{
    const uint64_t x = uint16_t(int16_t(clamp64(v, -32768, 32767)));
    return x * 0x0001000100010001ULL;
}

bool is_red_high(int f)
{
    switch (f) {
    case NX_PIX_FMT_BGR24: case NX_PIX_FMT_MONOB: case NX_PIX_FMT_RGB8: case NX_PIX_FMT_RGB4:
    case NX_PIX_FMT_RGB4_BYTE: case NX_PIX_FMT_ABGR: case NX_PIX_FMT_BGRA:
    case NX_PIX_FMT_RGB565BE: case NX_PIX_FMT_RGB565LE: case NX_PIX_FMT_RGB555BE:
    case NX_PIX_FMT_RGB555LE: case NX_PIX_FMT_RGB444LE: case NX_PIX_FMT_RGB444BE:
    case NX_PIX_FMT_X2RGB10LE: case NX_PIX_FMT_X2RGB10BE:
        return true;
    default:
        return false;
    }
}

bool is_byte_swapped(int f)
{
    switch (f) {
    case NX_PIX_FMT_RGB565BE: case NX_PIX_FMT_RGB555BE: case NX_PIX_FMT_BGR565BE:
    case NX_PIX_FMT_BGR555BE: case NX_PIX_FMT_RGB444BE: case NX_PIX_FMT_BGR444BE:
    case NX_PIX_FMT_X2RGB10BE: case NX_PIX_FMT_X2BGR10BE:
        return true;
    default:
        return false;
    }
}

bool source_has_alpha(int f)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(f);
    return f == NX_PIX_FMT_PAL8 || (d && (d->flags & NX_PIX_FMT_FLAG_ALPHA));
}

// Chroma terms are kept to this many luma-index steps either side (green
// has two terms), so that a writer's luma of -256..511 plus a dither of up
// to 217 never leaves a 2048-entry region. Ordinary matrices stay far
// below these (at most about 230 and 100).
constexpr int kMaxRedBlueTerm = 400;
constexpr int kMaxGreenTerm = 200;

// Index offset of chroma value c (already clamped) for a step s.
int chroma_term(int64_t s, int c, int limit)
{
    return int(clamp64(-(s >> 9) + ((s * c) >> 16), -limit, limit));
}

// One run of Y8 (or Y10) values starting at region entry `start`.
template <typename T, typename F>
void fill_run(T *region, int start, int n, int64_t acc0, int64_t cy, F value)
{
    for (int j = 0; j < n; j++)
        region[start + j] = T(value(acc0 + j * cy));
}

int y8(int64_t a)
{
    return int(clamp64(a >> 16, 0, 255));
}

// The ramp carries the 8-bit rounding term (half of 1 << 16); the 10-bit
// value rounds at its own step (half of 1 << 14) so black stays 0.
int y10(int64_t a)
{
    return int(clamp64((a - 32768 + 8192) >> 14, 0, 1023));
}

}  // namespace

int pxs_yuv2rgb_init_tables(PXScaler *c, const int row[4], int full_range, int brightness,
                            int contrast, int saturation)
{
    PXYuv2RgbTables &t = c->yuv2rgb;
    int64_t crv = row[0], cbu = row[1], cgu = -int64_t(row[2]), cgv = -int64_t(row[3]);
    int64_t cy = 76309, oy = 16 * 65536;
    if (full_range) {
        cy = 65536;
        oy = 0;
        crv = crv * 224 / 255;
        cbu = cbu * 224 / 255;
        cgu = cgu * 224 / 255;
        cgv = cgv * 224 / 255;
    }
    oy -= int64_t(brightness) * 256;
    cy = (cy * contrast) >> 16;
    const int64_t cs = int64_t(contrast) * saturation;
    // The product of three 16.16 values can exceed 64 bits only for
    // adjustments far outside any meaningful range; do it in 128 bits.
    auto adjust = [cs](int64_t x) { return int64_t((__int128(x) * cs) >> 32); };
    crv = adjust(crv);
    cbu = adjust(cbu);
    cgu = adjust(cgu);
    cgv = adjust(cgv);

    auto q13 = [](int64_t x) { return int32_t(clamp64((x * 8192 + 32768) >> 16, -32768, 32767)); };
    t.rgb_y_scale = q13(cy);
    t.rgb_v_to_r = q13(crv);
    t.rgb_v_to_g = q13(cgv);
    t.rgb_u_to_g = q13(cgu);
    t.rgb_u_to_b = q13(cbu);
    t.rgb_y_offset = int32_t(clamp64(oy >> 7, -32768, 32767));
    t.simd_y_scale = lanes(t.rgb_y_scale);
    t.simd_v_to_r = lanes(t.rgb_v_to_r);
    t.simd_u_to_b = lanes(t.rgb_u_to_b);
    t.simd_v_to_g = lanes(t.rgb_v_to_g);
    t.simd_u_to_g = lanes(t.rgb_u_to_g);
    t.simd_y_offset = lanes((oy * 8 + 32768) >> 16);
    t.simd_u_offset = lanes(1024);
    t.simd_v_offset = lanes(1024);

    const int64_t d = cy > 0 ? cy : 1;
    const int64_t crv_s = (crv * 65536 + 32768) / d;
    const int64_t cbu_s = (cbu * 65536 + 32768) / d;
    const int64_t cgu_s = (cgu * 65536 + 32768) / d;
    const int64_t cgv_s = (cgv * 65536 + 32768) / d;
    // Entry yoffs + Y of a run holds (Y - oy / 2^16) * cy (16.16, rounded) for the
    // 8-bit luma Y, so that limited black 16 and white 235 land on 0 and 255.
    // The luma level is scaled by the gain like Y itself; subtracting it
    // unscaled left limited-range output about 1.5 levels dark.
    const int yoffs = full_range ? 896 : 838;
    const int64_t acc0 = -int64_t(yoffs) * cy - ((oy * cy) >> 16) + 32768;

    const int bpp = c->dst_bpp;
    const int dst = c->dst_format;
    const bool red_high = is_red_high(dst);
    size_t size;
    int entry;
    switch (bpp) {
    case 1: size = kRegion; entry = 1; break;
    case 4: case 8: size = 3 * kRegion; entry = 1; break;
    case 12: case 15: case 16: size = 3 * kRegion * 2; entry = 2; break;
    case 24: case 48: size = kRegion; entry = 1; break;
    case 30: case 32: case 64: size = 3 * kRegion * 4; entry = 4; break;
    default: {
        const NXPixFmtDescriptor *dd = nx_pix_fmt_desc_get(dst);
        if (!(dd && dd->nb_components > 1 && (dd->flags & NX_PIX_FMT_FLAG_PLANAR) && bpp > 24))
            nx_log(c, NX_LOG_ERROR, "%ibpp not supported by yuv2rgb\n", bpp);
        // Nothing may read through the arrays once the buffer is gone.
        nx_freep(&t.rgb_table);
        std::fill(std::begin(t.table_r_by_v), std::end(t.table_r_by_v), nullptr);
        std::fill(std::begin(t.table_g_by_u), std::end(t.table_g_by_u), nullptr);
        std::fill(std::begin(t.table_b_by_u), std::end(t.table_b_by_u), nullptr);
        std::fill(std::begin(t.table_g_by_v), std::end(t.table_g_by_v), 0);
        return NXERROR(EINVAL);
    }
    }

    // The new buffer comes first: on failure the old tables stay usable.
    // Entries outside the runs are zero rather than undefined.
    uint8_t *buf = static_cast<uint8_t *>(nx_mallocz(size));
    if (!buf)
        return NXERROR(ENOMEM);

    uint8_t *r = buf, *g = buf, *b = buf;
    auto run8 = [&](uint8_t *region, int start, int n, auto value) {
        fill_run(region, start, n, acc0, cy, [&](int64_t a) { return value(y8(a)); });
    };
    switch (bpp) {
    case 1:
        run8(buf, 110, 1938, [](int y) { return y >> 7; });
        break;
    case 4: {
        g = buf + kRegion;
        b = buf + 2 * kRegion;
        const int rs = red_high ? 3 : 0, bs = red_high ? 0 : 3;
        run8(r, 110, 1938, [rs](int y) { return (y >> 7) << rs; });
        run8(g, 37, 1938, [](int y) { return ((y + 43) / 85) << 1; });
        run8(b, 110, 1938, [bs](int y) { return (y >> 7) << bs; });
        break;
    }
    case 8: {
        g = buf + kRegion;
        b = buf + 2 * kRegion;
        const int rs = red_high ? 5 : 0, gs = red_high ? 2 : 3, bs = red_high ? 0 : 6;
        run8(r, 16, 2010, [rs](int y) { return ((y + 18) / 36) << rs; });
        run8(g, 16, 2010, [gs](int y) { return ((y + 18) / 36) << gs; });
        run8(b, 37, 2010, [bs](int y) { return ((y + 43) / 85) << bs; });
        break;
    }
    case 12: case 15: case 16: {
        uint16_t *r16 = reinterpret_cast<uint16_t *>(buf);
        uint16_t *g16 = r16 + kRegion, *b16 = r16 + 2 * kRegion;
        g = reinterpret_cast<uint8_t *>(g16);
        b = reinterpret_cast<uint8_t *>(b16);
        int rs, bs, gshift, gpos;
        if (bpp == 12) {
            rs = red_high ? 8 : 0;
            bs = red_high ? 0 : 8;
            gshift = 4;
            gpos = 4;
        } else {
            rs = red_high ? bpp - 5 : 0;
            bs = red_high ? 0 : bpp - 5;
            gshift = 18 - bpp;
            gpos = 5;
        }
        const int cshift = bpp == 12 ? 4 : 3;
        fill_run(r16, 0, kRegion, acc0, cy, [&](int64_t a) { return (y8(a) >> cshift) << rs; });
        fill_run(g16, 0, kRegion, acc0, cy, [&](int64_t a) { return (y8(a) >> gshift) << gpos; });
        fill_run(b16, 0, kRegion, acc0, cy, [&](int64_t a) { return (y8(a) >> cshift) << bs; });
        if (is_byte_swapped(dst))
            for (int i = 0; i < 3 * kRegion; i++)
                r16[i] = __builtin_bswap16(r16[i]);
        break;
    }
    case 24: case 48:
        run8(buf, 0, kRegion, [](int y) { return y; });
        break;
    case 30: {
        uint32_t *r32 = reinterpret_cast<uint32_t *>(buf);
        uint32_t *g32 = r32 + kRegion, *b32 = r32 + 2 * kRegion;
        g = reinterpret_cast<uint8_t *>(g32);
        b = reinterpret_cast<uint8_t *>(b32);
        const int rs = red_high ? 20 : 0, bs = red_high ? 0 : 20;
        const uint32_t abits = source_has_alpha(c->src_format) ? 0u : 3u << 30;
        fill_run(r32, 0, kRegion, acc0, cy,
                 [&](int64_t a) { return (uint32_t(y10(a)) << rs) + abits; });
        fill_run(g32, 0, kRegion, acc0, cy, [&](int64_t a) { return uint32_t(y10(a)) << 10; });
        fill_run(b32, 0, kRegion, acc0, cy, [&](int64_t a) { return uint32_t(y10(a)) << bs; });
        if (is_byte_swapped(dst))
            for (int i = 0; i < 3 * kRegion; i++)
                r32[i] = __builtin_bswap32(r32[i]);
        break;
    }
    default: {  // 32, 64
        uint32_t *r32 = reinterpret_cast<uint32_t *>(buf);
        uint32_t *g32 = r32 + kRegion, *b32 = r32 + 2 * kRegion;
        g = reinterpret_cast<uint8_t *>(g32);
        b = reinterpret_cast<uint8_t *>(b32);
        const int a = dst == NX_PIX_FMT_ARGB || dst == NX_PIX_FMT_ABGR ? 8 : 0;
        const int rs = a + (red_high ? 16 : 0), gs = 8 + a, bs = a + (red_high ? 0 : 16);
        const uint32_t abyte =
            source_has_alpha(c->src_format) ? 0u : a ? 255u : 255u << 24;
        fill_run(r32, 0, kRegion, acc0, cy,
                 [&](int64_t v) { return (uint32_t(y8(v)) << rs) + abyte; });
        fill_run(g32, 0, kRegion, acc0, cy, [&](int64_t v) { return uint32_t(y8(v)) << gs; });
        fill_run(b32, 0, kRegion, acc0, cy, [&](int64_t v) { return uint32_t(y8(v)) << bs; });
        break;
    }
    }

    nx_freep(&t.rgb_table);
    t.rgb_table = buf;
    for (int i = 0; i < PXS_YUV2RGB_ENTRIES; i++) {
        const int cc = std::clamp(i - 512, 0, 255);
        t.table_g_by_v[i] = entry * chroma_term(cgv_s, cc, kMaxGreenTerm);
        if (bpp == 1) {
            t.table_g_by_u[i] = g + entry * (yoffs + chroma_term(cgu_s, cc, kMaxGreenTerm));
            continue;
        }
        t.table_r_by_v[i] = r + entry * (yoffs + chroma_term(crv_s, cc, kMaxRedBlueTerm));
        t.table_g_by_u[i] = g + entry * (yoffs + chroma_term(cgu_s, cc, kMaxGreenTerm));
        t.table_b_by_u[i] = b + entry * (yoffs + chroma_term(cbu_s, cc, kMaxRedBlueTerm));
    }
    return 0;
}
