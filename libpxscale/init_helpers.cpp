// Small pieces of context initialisation: rewriting the deprecated
// full-range formats and the gamma tables of gamma-correct scaling.
#include <cmath>

#include "libnxutil/mem.h"
#include "libpxscale/pxscale_internal.h"

int pxs_fix_deprecated_format(int *format)
{
    switch (*format) {
    case NX_PIX_FMT_YUVJ420P:
        *format = NX_PIX_FMT_YUV420P;
        return 1;
    case NX_PIX_FMT_YUVJ422P:
        *format = NX_PIX_FMT_YUV422P;
        return 1;
    case NX_PIX_FMT_YUVJ444P:
        *format = NX_PIX_FMT_YUV444P;
        return 1;
    case NX_PIX_FMT_YUVJ440P:
        *format = NX_PIX_FMT_YUV440P;
        return 1;
    case NX_PIX_FMT_YUVJ411P:
        *format = NX_PIX_FMT_YUV411P;
        return 1;
    // Grey is full range whatever it is tagged; the format stays.
    case NX_PIX_FMT_GRAY:
    case NX_PIX_FMT_GRAY9BE: case NX_PIX_FMT_GRAY9LE:
    case NX_PIX_FMT_GRAY10BE: case NX_PIX_FMT_GRAY10LE:
    case NX_PIX_FMT_GRAY12BE: case NX_PIX_FMT_GRAY12LE:
    case NX_PIX_FMT_GRAY14BE: case NX_PIX_FMT_GRAY14LE:
    case NX_PIX_FMT_GRAY16BE: case NX_PIX_FMT_GRAY16LE:
    case NX_PIX_FMT_YA8: case NX_PIX_FMT_YA16BE: case NX_PIX_FMT_YA16LE:
        return 1;
    default:
        return 0;
    }
}

uint16_t *pxs_alloc_gamma_table(double power)
{
    auto *table = static_cast<uint16_t *>(nx_malloc_array(65536, sizeof(uint16_t)));
    if (!table)
        return nullptr;
    for (int i = 0; i < 65536; i++)
        table[i] = uint16_t(65535.0 * std::pow(i / 65535.0, power));
    return table;
}
