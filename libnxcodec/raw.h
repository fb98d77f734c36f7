// Raw-video identifiers: FourCC tags and container bit depths mapped to
// pixel formats and back.
#pragma once

#include <cstdint>

#include "libnxutil/pixfmt.h"

struct KRPixelFormatTag {
    int pix_fmt;      // NX_PIX_FMT_NONE ends a list
    uint32_t fourcc;  // characters a, b, c, d as a | b << 8 | c << 16 | d << 24
};

enum KRPixelFormatTagLists {
    KR_PIX_FMT_LIST_RAW = 0, // raw FourCCs
    KR_PIX_FMT_LIST_AVI = 1, // AVI bits per pixel
    KR_PIX_FMT_LIST_MOV = 2, // QuickTime bits per pixel
};

// The pixel format of the first entry of the list with that tag, or -1.
int kr_raw_pix_fmt_find(int list, uint32_t fourcc);

// The tag of the first raw-FourCC entry with that format, or 0.
uint32_t kr_raw_pix_fmt_tag(int pix_fmt);
