// Pixel-format descriptor table and the functions derived from it.
#include "libnxutil/pixdesc.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "libnxutil/error.h"
#include "libnxutil/macros.h"
#include "libnxutil/nxstring.h"

namespace {

// One row per id, in id order; components are plane, step, offset, shift,
// depth.
constexpr NXPixFmtDescriptor pix_fmt_descriptors[] = {
    { // 0
        .name = "yuv420p",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 1, 0, 0, 8 }, { 1, 1, 0, 0, 8 }, { 2, 1, 0, 0, 8 } },
    },
    { // 1
        .name = "yuyv422",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = 0,
        .comp = { { 0, 2, 0, 0, 8 }, { 0, 4, 1, 0, 8 }, { 0, 4, 3, 0, 8 } },
    },
    { // 2
        .name = "rgb24",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 3, 0, 0, 8 }, { 0, 3, 1, 0, 8 }, { 0, 3, 2, 0, 8 } },
    },
    { // 3
        .name = "bgr24",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 3, 2, 0, 8 }, { 0, 3, 1, 0, 8 }, { 0, 3, 0, 0, 8 } },
    },
    { // 4
        .name = "yuv422p",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 1, 0, 0, 8 }, { 1, 1, 0, 0, 8 }, { 2, 1, 0, 0, 8 } },
    },
    { // 5
        .name = "yuv444p",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 1, 0, 0, 8 }, { 1, 1, 0, 0, 8 }, { 2, 1, 0, 0, 8 } },
    },
    { // 6
        .name = "yuv410p",
        .nb_components = 3, .log2_chroma_w = 2, .log2_chroma_h = 2,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 1, 0, 0, 8 }, { 1, 1, 0, 0, 8 }, { 2, 1, 0, 0, 8 } },
    },
    { // 7
        .name = "yuv411p",
        .nb_components = 3, .log2_chroma_w = 2, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 1, 0, 0, 8 }, { 1, 1, 0, 0, 8 }, { 2, 1, 0, 0, 8 } },
    },
    { // 8
        .name = "gray",
        .nb_components = 1, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = 0,
        .comp = { { 0, 1, 0, 0, 8 } },
        .alias = "gray8,y8",
    },
    { // 9
        .name = "monow",
        .nb_components = 1, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BITSTREAM,
        .comp = { { 0, 1, 0, 0, 1 } },
    },
    { // 10
        .name = "monob",
        .nb_components = 1, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BITSTREAM,
        .comp = { { 0, 1, 0, 7, 1 } },
    },
    { // 11
        .name = "pal8",
        .nb_components = 1, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PAL | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 1, 0, 0, 8 } },
    },
    { // 12
        .name = "yuvj420p",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 1, 0, 0, 8 }, { 1, 1, 0, 0, 8 }, { 2, 1, 0, 0, 8 } },
    },
    { // 13
        .name = "yuvj422p",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 1, 0, 0, 8 }, { 1, 1, 0, 0, 8 }, { 2, 1, 0, 0, 8 } },
    },
    { // 14
        .name = "yuvj444p",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 1, 0, 0, 8 }, { 1, 1, 0, 0, 8 }, { 2, 1, 0, 0, 8 } },
    },
    { // 15
        .name = "uyvy422",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = 0,
        .comp = { { 0, 2, 1, 0, 8 }, { 0, 4, 0, 0, 8 }, { 0, 4, 2, 0, 8 } },
    },
    { // 16
        .name = "uyyvyy411",
        .nb_components = 3, .log2_chroma_w = 2, .log2_chroma_h = 0,
        .flags = 0,
        .comp = { { 0, 4, 1, 0, 8 }, { 0, 6, 0, 0, 8 }, { 0, 6, 3, 0, 8 } },
    },
    { // 17
        .name = "bgr8",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 1, 0, 0, 3 }, { 0, 1, 0, 3, 3 }, { 0, 1, 0, 6, 2 } },
    },
    { // 18
        .name = "bgr4",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BITSTREAM | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 4, 3, 0, 1 }, { 0, 4, 1, 0, 2 }, { 0, 4, 0, 0, 1 } },
    },
    { // 19
        .name = "bgr4_byte",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 1, 0, 0, 1 }, { 0, 1, 0, 1, 2 }, { 0, 1, 0, 3, 1 } },
    },
    { // 20
        .name = "rgb8",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 1, 0, 5, 3 }, { 0, 1, 0, 2, 3 }, { 0, 1, 0, 0, 2 } },
    },
    { // 21
        .name = "rgb4",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BITSTREAM | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 4, 0, 0, 1 }, { 0, 4, 1, 0, 2 }, { 0, 4, 3, 0, 1 } },
    },
    { // 22
        .name = "rgb4_byte",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 1, 0, 3, 1 }, { 0, 1, 0, 1, 2 }, { 0, 1, 0, 0, 1 } },
    },
    { // 23
        .name = "nv12",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 1, 0, 0, 8 }, { 1, 2, 0, 0, 8 }, { 1, 2, 1, 0, 8 } },
    },
    { // 24
        .name = "nv21",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 1, 0, 0, 8 }, { 1, 2, 1, 0, 8 }, { 1, 2, 0, 0, 8 } },
    },
    { // 25
        .name = "argb",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 4, 1, 0, 8 }, { 0, 4, 2, 0, 8 }, { 0, 4, 3, 0, 8 }, { 0, 4, 0, 0, 8 } },
    },
    { // 26
        .name = "rgba",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 4, 0, 0, 8 }, { 0, 4, 1, 0, 8 }, { 0, 4, 2, 0, 8 }, { 0, 4, 3, 0, 8 } },
    },
    { // 27
        .name = "abgr",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 4, 3, 0, 8 }, { 0, 4, 2, 0, 8 }, { 0, 4, 1, 0, 8 }, { 0, 4, 0, 0, 8 } },
    },
    { // 28
        .name = "bgra",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 4, 2, 0, 8 }, { 0, 4, 1, 0, 8 }, { 0, 4, 0, 0, 8 }, { 0, 4, 3, 0, 8 } },
    },
    { // 29
        .name = "gray16be",
        .nb_components = 1, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE,
        .comp = { { 0, 2, 0, 0, 16 } },
        .alias = "y16be",
    },
    { // 30
        .name = "gray16le",
        .nb_components = 1, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = 0,
        .comp = { { 0, 2, 0, 0, 16 } },
        .alias = "y16le",
    },
    { // 31
        .name = "yuv440p",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 1, 0, 0, 8 }, { 1, 1, 0, 0, 8 }, { 2, 1, 0, 0, 8 } },
    },
    { // 32
        .name = "yuvj440p",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 1, 0, 0, 8 }, { 1, 1, 0, 0, 8 }, { 2, 1, 0, 0, 8 } },
    },
    { // 33
        .name = "yuva420p",
        .nb_components = 4, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 1, 0, 0, 8 }, { 1, 1, 0, 0, 8 }, { 2, 1, 0, 0, 8 }, { 3, 1, 0, 0, 8 } },
    },
    { // 34
        .name = "rgb48be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 6, 0, 0, 16 }, { 0, 6, 2, 0, 16 }, { 0, 6, 4, 0, 16 } },
    },
    { // 35
        .name = "rgb48le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 6, 0, 0, 16 }, { 0, 6, 2, 0, 16 }, { 0, 6, 4, 0, 16 } },
    },
    { // 36
        .name = "rgb565be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 2, -1, 3, 5 }, { 0, 2, 0, 5, 6 }, { 0, 2, 0, 0, 5 } },
    },
    { // 37
        .name = "rgb565le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 2, 1, 3, 5 }, { 0, 2, 0, 5, 6 }, { 0, 2, 0, 0, 5 } },
    },
    { // 38
        .name = "rgb555be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 2, -1, 2, 5 }, { 0, 2, 0, 5, 5 }, { 0, 2, 0, 0, 5 } },
    },
    { // 39
        .name = "rgb555le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 2, 1, 2, 5 }, { 0, 2, 0, 5, 5 }, { 0, 2, 0, 0, 5 } },
    },
    { // 40
        .name = "bgr565be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 2, 0, 0, 5 }, { 0, 2, 0, 5, 6 }, { 0, 2, -1, 3, 5 } },
    },
    { // 41
        .name = "bgr565le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 2, 0, 0, 5 }, { 0, 2, 0, 5, 6 }, { 0, 2, 1, 3, 5 } },
    },
    { // 42
        .name = "bgr555be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 2, 0, 0, 5 }, { 0, 2, 0, 5, 5 }, { 0, 2, -1, 2, 5 } },
    },
    { // 43
        .name = "bgr555le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 2, 0, 0, 5 }, { 0, 2, 0, 5, 5 }, { 0, 2, 1, 2, 5 } },
    },
    { // 44
        .name = "vaapi",
        .nb_components = 0, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_HWACCEL,
    },
    { // 45
        .name = "yuv420p16le",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 16 }, { 1, 2, 0, 0, 16 }, { 2, 2, 0, 0, 16 } },
    },
    { // 46
        .name = "yuv420p16be",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 16 }, { 1, 2, 0, 0, 16 }, { 2, 2, 0, 0, 16 } },
    },
    { // 47
        .name = "yuv422p16le",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 16 }, { 1, 2, 0, 0, 16 }, { 2, 2, 0, 0, 16 } },
    },
    { // 48
        .name = "yuv422p16be",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 16 }, { 1, 2, 0, 0, 16 }, { 2, 2, 0, 0, 16 } },
    },
    { // 49
        .name = "yuv444p16le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 16 }, { 1, 2, 0, 0, 16 }, { 2, 2, 0, 0, 16 } },
    },
    { // 50
        .name = "yuv444p16be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 16 }, { 1, 2, 0, 0, 16 }, { 2, 2, 0, 0, 16 } },
    },
    { // 51
        .name = "dxva2_vld",
        .nb_components = 0, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_HWACCEL,
    },
    { // 52
        .name = "rgb444le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 2, 1, 0, 4 }, { 0, 2, 0, 4, 4 }, { 0, 2, 0, 0, 4 } },
    },
    { // 53
        .name = "rgb444be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 2, -1, 0, 4 }, { 0, 2, 0, 4, 4 }, { 0, 2, 0, 0, 4 } },
    },
    { // 54
        .name = "bgr444le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 2, 0, 0, 4 }, { 0, 2, 0, 4, 4 }, { 0, 2, 1, 0, 4 } },
    },
    { // 55
        .name = "bgr444be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 2, 0, 0, 4 }, { 0, 2, 0, 4, 4 }, { 0, 2, -1, 0, 4 } },
    },
    { // 56
        .name = "ya8",
        .nb_components = 2, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 8 }, { 0, 2, 1, 0, 8 } },
        .alias = "gray8a",
    },
    { // 57
        .name = "bgr48be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 6, 4, 0, 16 }, { 0, 6, 2, 0, 16 }, { 0, 6, 0, 0, 16 } },
    },
    { // 58
        .name = "bgr48le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 6, 4, 0, 16 }, { 0, 6, 2, 0, 16 }, { 0, 6, 0, 0, 16 } },
    },
    { // 59
        .name = "yuv420p9be",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 9 }, { 1, 2, 0, 0, 9 }, { 2, 2, 0, 0, 9 } },
    },
    { // 60
        .name = "yuv420p9le",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 9 }, { 1, 2, 0, 0, 9 }, { 2, 2, 0, 0, 9 } },
    },
    { // 61
        .name = "yuv420p10be",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 10 }, { 1, 2, 0, 0, 10 }, { 2, 2, 0, 0, 10 } },
    },
    { // 62
        .name = "yuv420p10le",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 10 }, { 1, 2, 0, 0, 10 }, { 2, 2, 0, 0, 10 } },
    },
    { // 63
        .name = "yuv422p10be",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 10 }, { 1, 2, 0, 0, 10 }, { 2, 2, 0, 0, 10 } },
    },
    { // 64
        .name = "yuv422p10le",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 10 }, { 1, 2, 0, 0, 10 }, { 2, 2, 0, 0, 10 } },
    },
    { // 65
        .name = "yuv444p9be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 9 }, { 1, 2, 0, 0, 9 }, { 2, 2, 0, 0, 9 } },
    },
    { // 66
        .name = "yuv444p9le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 9 }, { 1, 2, 0, 0, 9 }, { 2, 2, 0, 0, 9 } },
    },
    { // 67
        .name = "yuv444p10be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 10 }, { 1, 2, 0, 0, 10 }, { 2, 2, 0, 0, 10 } },
    },
    { // 68
        .name = "yuv444p10le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 10 }, { 1, 2, 0, 0, 10 }, { 2, 2, 0, 0, 10 } },
    },
    { // 69
        .name = "yuv422p9be",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 9 }, { 1, 2, 0, 0, 9 }, { 2, 2, 0, 0, 9 } },
    },
    { // 70
        .name = "yuv422p9le",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 9 }, { 1, 2, 0, 0, 9 }, { 2, 2, 0, 0, 9 } },
    },
    { // 71
        .name = "gbrp",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 2, 1, 0, 0, 8 }, { 0, 1, 0, 0, 8 }, { 1, 1, 0, 0, 8 } },
    },
    { // 72
        .name = "gbrp9be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 2, 2, 0, 0, 9 }, { 0, 2, 0, 0, 9 }, { 1, 2, 0, 0, 9 } },
    },
    { // 73
        .name = "gbrp9le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 2, 2, 0, 0, 9 }, { 0, 2, 0, 0, 9 }, { 1, 2, 0, 0, 9 } },
    },
    { // 74
        .name = "gbrp10be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 2, 2, 0, 0, 10 }, { 0, 2, 0, 0, 10 }, { 1, 2, 0, 0, 10 } },
    },
    { // 75
        .name = "gbrp10le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 2, 2, 0, 0, 10 }, { 0, 2, 0, 0, 10 }, { 1, 2, 0, 0, 10 } },
    },
    { // 76
        .name = "gbrp16be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 2, 2, 0, 0, 16 }, { 0, 2, 0, 0, 16 }, { 1, 2, 0, 0, 16 } },
    },
    { // 77
        .name = "gbrp16le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 2, 2, 0, 0, 16 }, { 0, 2, 0, 0, 16 }, { 1, 2, 0, 0, 16 } },
    },
    { // 78
        .name = "yuva422p",
        .nb_components = 4, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 1, 0, 0, 8 }, { 1, 1, 0, 0, 8 }, { 2, 1, 0, 0, 8 }, { 3, 1, 0, 0, 8 } },
    },
    { // 79
        .name = "yuva444p",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 1, 0, 0, 8 }, { 1, 1, 0, 0, 8 }, { 2, 1, 0, 0, 8 }, { 3, 1, 0, 0, 8 } },
    },
    { // 80
        .name = "yuva420p9be",
        .nb_components = 4, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 9 }, { 1, 2, 0, 0, 9 }, { 2, 2, 0, 0, 9 }, { 3, 2, 0, 0, 9 } },
    },
    { // 81
        .name = "yuva420p9le",
        .nb_components = 4, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 9 }, { 1, 2, 0, 0, 9 }, { 2, 2, 0, 0, 9 }, { 3, 2, 0, 0, 9 } },
    },
    { // 82
        .name = "yuva422p9be",
        .nb_components = 4, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 9 }, { 1, 2, 0, 0, 9 }, { 2, 2, 0, 0, 9 }, { 3, 2, 0, 0, 9 } },
    },
    { // 83
        .name = "yuva422p9le",
        .nb_components = 4, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 9 }, { 1, 2, 0, 0, 9 }, { 2, 2, 0, 0, 9 }, { 3, 2, 0, 0, 9 } },
    },
    { // 84
        .name = "yuva444p9be",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 9 }, { 1, 2, 0, 0, 9 }, { 2, 2, 0, 0, 9 }, { 3, 2, 0, 0, 9 } },
    },
    { // 85
        .name = "yuva444p9le",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 9 }, { 1, 2, 0, 0, 9 }, { 2, 2, 0, 0, 9 }, { 3, 2, 0, 0, 9 } },
    },
    { // 86
        .name = "yuva420p10be",
        .nb_components = 4, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 10 }, { 1, 2, 0, 0, 10 }, { 2, 2, 0, 0, 10 }, { 3, 2, 0, 0, 10 } },
    },
    { // 87
        .name = "yuva420p10le",
        .nb_components = 4, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 10 }, { 1, 2, 0, 0, 10 }, { 2, 2, 0, 0, 10 }, { 3, 2, 0, 0, 10 } },
    },
    { // 88
        .name = "yuva422p10be",
        .nb_components = 4, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 10 }, { 1, 2, 0, 0, 10 }, { 2, 2, 0, 0, 10 }, { 3, 2, 0, 0, 10 } },
    },
    { // 89
        .name = "yuva422p10le",
        .nb_components = 4, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 10 }, { 1, 2, 0, 0, 10 }, { 2, 2, 0, 0, 10 }, { 3, 2, 0, 0, 10 } },
    },
    { // 90
        .name = "yuva444p10be",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 10 }, { 1, 2, 0, 0, 10 }, { 2, 2, 0, 0, 10 }, { 3, 2, 0, 0, 10 } },
    },
    { // 91
        .name = "yuva444p10le",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 10 }, { 1, 2, 0, 0, 10 }, { 2, 2, 0, 0, 10 }, { 3, 2, 0, 0, 10 } },
    },
    { // 92
        .name = "yuva420p16be",
        .nb_components = 4, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 16 }, { 1, 2, 0, 0, 16 }, { 2, 2, 0, 0, 16 }, { 3, 2, 0, 0, 16 } },
    },
    { // 93
        .name = "yuva420p16le",
        .nb_components = 4, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 16 }, { 1, 2, 0, 0, 16 }, { 2, 2, 0, 0, 16 }, { 3, 2, 0, 0, 16 } },
    },
    { // 94
        .name = "yuva422p16be",
        .nb_components = 4, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 16 }, { 1, 2, 0, 0, 16 }, { 2, 2, 0, 0, 16 }, { 3, 2, 0, 0, 16 } },
    },
    { // 95
        .name = "yuva422p16le",
        .nb_components = 4, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 16 }, { 1, 2, 0, 0, 16 }, { 2, 2, 0, 0, 16 }, { 3, 2, 0, 0, 16 } },
    },
    { // 96
        .name = "yuva444p16be",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 16 }, { 1, 2, 0, 0, 16 }, { 2, 2, 0, 0, 16 }, { 3, 2, 0, 0, 16 } },
    },
    { // 97
        .name = "yuva444p16le",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 16 }, { 1, 2, 0, 0, 16 }, { 2, 2, 0, 0, 16 }, { 3, 2, 0, 0, 16 } },
    },
    { // 98
        .name = "vdpau",
        .nb_components = 0, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_HWACCEL,
    },
    { // 99
        .name = "xyz12le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_XYZ,
        .comp = { { 0, 6, 0, 4, 12 }, { 0, 6, 2, 4, 12 }, { 0, 6, 4, 4, 12 } },
    },
    { // 100
        .name = "xyz12be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_XYZ,
        .comp = { { 0, 6, 0, 4, 12 }, { 0, 6, 2, 4, 12 }, { 0, 6, 4, 4, 12 } },
    },
    { // 101
        .name = "nv16",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 1, 0, 0, 8 }, { 1, 2, 0, 0, 8 }, { 1, 2, 1, 0, 8 } },
    },
    { // 102
        .name = "nv20le",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 10 }, { 1, 4, 0, 0, 10 }, { 1, 4, 2, 0, 10 } },
    },
    { // 103
        .name = "nv20be",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 10 }, { 1, 4, 0, 0, 10 }, { 1, 4, 2, 0, 10 } },
    },
    { // 104
        .name = "rgba64be",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 8, 0, 0, 16 }, { 0, 8, 2, 0, 16 }, { 0, 8, 4, 0, 16 }, { 0, 8, 6, 0, 16 } },
    },
    { // 105
        .name = "rgba64le",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 8, 0, 0, 16 }, { 0, 8, 2, 0, 16 }, { 0, 8, 4, 0, 16 }, { 0, 8, 6, 0, 16 } },
    },
    { // 106
        .name = "bgra64be",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 8, 4, 0, 16 }, { 0, 8, 2, 0, 16 }, { 0, 8, 0, 0, 16 }, { 0, 8, 6, 0, 16 } },
    },
    { // 107
        .name = "bgra64le",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 8, 4, 0, 16 }, { 0, 8, 2, 0, 16 }, { 0, 8, 0, 0, 16 }, { 0, 8, 6, 0, 16 } },
    },
    { // 108
        .name = "yvyu422",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = 0,
        .comp = { { 0, 2, 0, 0, 8 }, { 0, 4, 3, 0, 8 }, { 0, 4, 1, 0, 8 } },
    },
    { // 109
        .name = "ya16be",
        .nb_components = 2, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 4, 0, 0, 16 }, { 0, 4, 2, 0, 16 } },
    },
    { // 110
        .name = "ya16le",
        .nb_components = 2, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 4, 0, 0, 16 }, { 0, 4, 2, 0, 16 } },
    },
    { // 111
        .name = "gbrap",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 2, 1, 0, 0, 8 }, { 0, 1, 0, 0, 8 }, { 1, 1, 0, 0, 8 }, { 3, 1, 0, 0, 8 } },
    },
    { // 112
        .name = "gbrap16be",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 2, 2, 0, 0, 16 }, { 0, 2, 0, 0, 16 }, { 1, 2, 0, 0, 16 }, { 3, 2, 0, 0, 16 } },
    },
    { // 113
        .name = "gbrap16le",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 2, 2, 0, 0, 16 }, { 0, 2, 0, 0, 16 }, { 1, 2, 0, 0, 16 }, { 3, 2, 0, 0, 16 } },
    },
    { // 114
        .name = "qsv",
        .nb_components = 0, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_HWACCEL,
    },
    { // 115
        .name = "mmal",
        .nb_components = 0, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_HWACCEL,
    },
    { // 116
        .name = "d3d11va_vld",
        .nb_components = 0, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_HWACCEL,
    },
    { // 117
        .name = "cuda",
        .nb_components = 0, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_HWACCEL,
    },
    { // 118
        .name = "0rgb",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 4, 1, 0, 8 }, { 0, 4, 2, 0, 8 }, { 0, 4, 3, 0, 8 } },
    },
    { // 119
        .name = "rgb0",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 4, 0, 0, 8 }, { 0, 4, 1, 0, 8 }, { 0, 4, 2, 0, 8 } },
    },
    { // 120
        .name = "0bgr",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 4, 3, 0, 8 }, { 0, 4, 2, 0, 8 }, { 0, 4, 1, 0, 8 } },
    },
    { // 121
        .name = "bgr0",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 4, 2, 0, 8 }, { 0, 4, 1, 0, 8 }, { 0, 4, 0, 0, 8 } },
    },
    { // 122
        .name = "yuv420p12be",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 12 }, { 1, 2, 0, 0, 12 }, { 2, 2, 0, 0, 12 } },
    },
    { // 123
        .name = "yuv420p12le",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 12 }, { 1, 2, 0, 0, 12 }, { 2, 2, 0, 0, 12 } },
    },
    { // 124
        .name = "yuv420p14be",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 14 }, { 1, 2, 0, 0, 14 }, { 2, 2, 0, 0, 14 } },
    },
    { // 125
        .name = "yuv420p14le",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 14 }, { 1, 2, 0, 0, 14 }, { 2, 2, 0, 0, 14 } },
    },
    { // 126
        .name = "yuv422p12be",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 12 }, { 1, 2, 0, 0, 12 }, { 2, 2, 0, 0, 12 } },
    },
    { // 127
        .name = "yuv422p12le",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 12 }, { 1, 2, 0, 0, 12 }, { 2, 2, 0, 0, 12 } },
    },
    { // 128
        .name = "yuv422p14be",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 14 }, { 1, 2, 0, 0, 14 }, { 2, 2, 0, 0, 14 } },
    },
    { // 129
        .name = "yuv422p14le",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 14 }, { 1, 2, 0, 0, 14 }, { 2, 2, 0, 0, 14 } },
    },
    { // 130
        .name = "yuv444p12be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 12 }, { 1, 2, 0, 0, 12 }, { 2, 2, 0, 0, 12 } },
    },
    { // 131
        .name = "yuv444p12le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 12 }, { 1, 2, 0, 0, 12 }, { 2, 2, 0, 0, 12 } },
    },
    { // 132
        .name = "yuv444p14be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 14 }, { 1, 2, 0, 0, 14 }, { 2, 2, 0, 0, 14 } },
    },
    { // 133
        .name = "yuv444p14le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 14 }, { 1, 2, 0, 0, 14 }, { 2, 2, 0, 0, 14 } },
    },
    { // 134
        .name = "gbrp12be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 2, 2, 0, 0, 12 }, { 0, 2, 0, 0, 12 }, { 1, 2, 0, 0, 12 } },
    },
    { // 135
        .name = "gbrp12le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 2, 2, 0, 0, 12 }, { 0, 2, 0, 0, 12 }, { 1, 2, 0, 0, 12 } },
    },
    { // 136
        .name = "gbrp14be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 2, 2, 0, 0, 14 }, { 0, 2, 0, 0, 14 }, { 1, 2, 0, 0, 14 } },
    },
    { // 137
        .name = "gbrp14le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 2, 2, 0, 0, 14 }, { 0, 2, 0, 0, 14 }, { 1, 2, 0, 0, 14 } },
    },
    { // 138
        .name = "yuvj411p",
        .nb_components = 3, .log2_chroma_w = 2, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 1, 0, 0, 8 }, { 1, 1, 0, 0, 8 }, { 2, 1, 0, 0, 8 } },
    },
    { // 139
        .name = "bayer_bggr8",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_BAYER,
        .comp = { { 0, 1, 0, 0, 2 }, { 0, 1, 0, 0, 4 }, { 0, 1, 0, 0, 2 } },
    },
    { // 140
        .name = "bayer_rggb8",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_BAYER,
        .comp = { { 0, 1, 0, 0, 2 }, { 0, 1, 0, 0, 4 }, { 0, 1, 0, 0, 2 } },
    },
    { // 141
        .name = "bayer_gbrg8",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_BAYER,
        .comp = { { 0, 1, 0, 0, 2 }, { 0, 1, 0, 0, 4 }, { 0, 1, 0, 0, 2 } },
    },
    { // 142
        .name = "bayer_grbg8",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_BAYER,
        .comp = { { 0, 1, 0, 0, 2 }, { 0, 1, 0, 0, 4 }, { 0, 1, 0, 0, 2 } },
    },
    { // 143
        .name = "bayer_bggr16le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_BAYER,
        .comp = { { 0, 2, 0, 0, 4 }, { 0, 2, 0, 0, 8 }, { 0, 2, 0, 0, 4 } },
    },
    { // 144
        .name = "bayer_bggr16be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_BAYER,
        .comp = { { 0, 2, 0, 0, 4 }, { 0, 2, 0, 0, 8 }, { 0, 2, 0, 0, 4 } },
    },
    { // 145
        .name = "bayer_rggb16le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_BAYER,
        .comp = { { 0, 2, 0, 0, 4 }, { 0, 2, 0, 0, 8 }, { 0, 2, 0, 0, 4 } },
    },
    { // 146
        .name = "bayer_rggb16be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_BAYER,
        .comp = { { 0, 2, 0, 0, 4 }, { 0, 2, 0, 0, 8 }, { 0, 2, 0, 0, 4 } },
    },
    { // 147
        .name = "bayer_gbrg16le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_BAYER,
        .comp = { { 0, 2, 0, 0, 4 }, { 0, 2, 0, 0, 8 }, { 0, 2, 0, 0, 4 } },
    },
    { // 148
        .name = "bayer_gbrg16be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_BAYER,
        .comp = { { 0, 2, 0, 0, 4 }, { 0, 2, 0, 0, 8 }, { 0, 2, 0, 0, 4 } },
    },
    { // 149
        .name = "bayer_grbg16le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_BAYER,
        .comp = { { 0, 2, 0, 0, 4 }, { 0, 2, 0, 0, 8 }, { 0, 2, 0, 0, 4 } },
    },
    { // 150
        .name = "bayer_grbg16be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_BAYER,
        .comp = { { 0, 2, 0, 0, 4 }, { 0, 2, 0, 0, 8 }, { 0, 2, 0, 0, 4 } },
    },
    { // 151
        .name = "yuv440p10le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 10 }, { 1, 2, 0, 0, 10 }, { 2, 2, 0, 0, 10 } },
    },
    { // 152
        .name = "yuv440p10be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 10 }, { 1, 2, 0, 0, 10 }, { 2, 2, 0, 0, 10 } },
    },
    { // 153
        .name = "yuv440p12le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 12 }, { 1, 2, 0, 0, 12 }, { 2, 2, 0, 0, 12 } },
    },
    { // 154
        .name = "yuv440p12be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 12 }, { 1, 2, 0, 0, 12 }, { 2, 2, 0, 0, 12 } },
    },
    { // 155
        .name = "ayuv64le",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 8, 2, 0, 16 }, { 0, 8, 4, 0, 16 }, { 0, 8, 6, 0, 16 }, { 0, 8, 0, 0, 16 } },
    },
    { // 156
        .name = "ayuv64be",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 8, 2, 0, 16 }, { 0, 8, 4, 0, 16 }, { 0, 8, 6, 0, 16 }, { 0, 8, 0, 0, 16 } },
    },
    { // 157
        .name = "videotoolbox_vld",
        .nb_components = 0, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_HWACCEL,
    },
    { // 158
        .name = "p010le",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 6, 10 }, { 1, 4, 0, 6, 10 }, { 1, 4, 2, 6, 10 } },
    },
    { // 159
        .name = "p010be",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 6, 10 }, { 1, 4, 0, 6, 10 }, { 1, 4, 2, 6, 10 } },
    },
    { // 160
        .name = "gbrap12be",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 2, 2, 0, 0, 12 }, { 0, 2, 0, 0, 12 }, { 1, 2, 0, 0, 12 }, { 3, 2, 0, 0, 12 } },
    },
    { // 161
        .name = "gbrap12le",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 2, 2, 0, 0, 12 }, { 0, 2, 0, 0, 12 }, { 1, 2, 0, 0, 12 }, { 3, 2, 0, 0, 12 } },
    },
    { // 162
        .name = "gbrap10be",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 2, 2, 0, 0, 10 }, { 0, 2, 0, 0, 10 }, { 1, 2, 0, 0, 10 }, { 3, 2, 0, 0, 10 } },
    },
    { // 163
        .name = "gbrap10le",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 2, 2, 0, 0, 10 }, { 0, 2, 0, 0, 10 }, { 1, 2, 0, 0, 10 }, { 3, 2, 0, 0, 10 } },
    },
    { // 164
        .name = "mediacodec",
        .nb_components = 0, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_HWACCEL,
    },
    { // 165
        .name = "gray12be",
        .nb_components = 1, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE,
        .comp = { { 0, 2, 0, 0, 12 } },
        .alias = "y12be",
    },
    { // 166
        .name = "gray12le",
        .nb_components = 1, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = 0,
        .comp = { { 0, 2, 0, 0, 12 } },
        .alias = "y12le",
    },
    { // 167
        .name = "gray10be",
        .nb_components = 1, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE,
        .comp = { { 0, 2, 0, 0, 10 } },
        .alias = "y10be",
    },
    { // 168
        .name = "gray10le",
        .nb_components = 1, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = 0,
        .comp = { { 0, 2, 0, 0, 10 } },
        .alias = "y10le",
    },
    { // 169
        .name = "p016le",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 16 }, { 1, 4, 0, 0, 16 }, { 1, 4, 2, 0, 16 } },
    },
    { // 170
        .name = "p016be",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 16 }, { 1, 4, 0, 0, 16 }, { 1, 4, 2, 0, 16 } },
    },
    { // 171
        .name = "d3d11",
        .nb_components = 0, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_HWACCEL,
    },
    { // 172
        .name = "gray9be",
        .nb_components = 1, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE,
        .comp = { { 0, 2, 0, 0, 9 } },
        .alias = "y9be",
    },
    { // 173
        .name = "gray9le",
        .nb_components = 1, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = 0,
        .comp = { { 0, 2, 0, 0, 9 } },
        .alias = "y9le",
    },
    { // 174
        .name = "gbrpf32be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 2, 4, 0, 0, 32 }, { 0, 4, 0, 0, 32 }, { 1, 4, 0, 0, 32 } },
    },
    { // 175
        .name = "gbrpf32le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 2, 4, 0, 0, 32 }, { 0, 4, 0, 0, 32 }, { 1, 4, 0, 0, 32 } },
    },
    { // 176
        .name = "gbrapf32be",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA | NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 2, 4, 0, 0, 32 }, { 0, 4, 0, 0, 32 }, { 1, 4, 0, 0, 32 }, { 3, 4, 0, 0, 32 } },
    },
    { // 177
        .name = "gbrapf32le",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA | NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 2, 4, 0, 0, 32 }, { 0, 4, 0, 0, 32 }, { 1, 4, 0, 0, 32 }, { 3, 4, 0, 0, 32 } },
    },
    { // 178
        .name = "drm_prime",
        .nb_components = 0, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_HWACCEL,
    },
    { // 179
        .name = "opencl",
        .nb_components = 0, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_HWACCEL,
    },
    { // 180
        .name = "gray14be",
        .nb_components = 1, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE,
        .comp = { { 0, 2, 0, 0, 14 } },
        .alias = "y14be",
    },
    { // 181
        .name = "gray14le",
        .nb_components = 1, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = 0,
        .comp = { { 0, 2, 0, 0, 14 } },
        .alias = "y14le",
    },
    { // 182
        .name = "grayf32be",
        .nb_components = 1, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 0, 4, 0, 0, 32 } },
        .alias = "yf32be",
    },
    { // 183
        .name = "grayf32le",
        .nb_components = 1, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 0, 4, 0, 0, 32 } },
        .alias = "yf32le",
    },
    { // 184
        .name = "yuva422p12be",
        .nb_components = 4, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 12 }, { 1, 2, 0, 0, 12 }, { 2, 2, 0, 0, 12 }, { 3, 2, 0, 0, 12 } },
    },
    { // 185
        .name = "yuva422p12le",
        .nb_components = 4, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 12 }, { 1, 2, 0, 0, 12 }, { 2, 2, 0, 0, 12 }, { 3, 2, 0, 0, 12 } },
    },
    { // 186
        .name = "yuva444p12be",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 12 }, { 1, 2, 0, 0, 12 }, { 2, 2, 0, 0, 12 }, { 3, 2, 0, 0, 12 } },
    },
    { // 187
        .name = "yuva444p12le",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 2, 0, 0, 12 }, { 1, 2, 0, 0, 12 }, { 2, 2, 0, 0, 12 }, { 3, 2, 0, 0, 12 } },
    },
    { // 188
        .name = "nv24",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 1, 0, 0, 8 }, { 1, 2, 0, 0, 8 }, { 1, 2, 1, 0, 8 } },
    },
    { // 189
        .name = "nv42",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 1, 0, 0, 8 }, { 1, 2, 1, 0, 8 }, { 1, 2, 0, 0, 8 } },
    },
    { // 190
        .name = "vulkan",
        .nb_components = 0, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_HWACCEL,
    },
    { // 191
        .name = "y210be",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE,
        .comp = { { 0, 4, 0, 6, 10 }, { 0, 8, 2, 6, 10 }, { 0, 8, 6, 6, 10 } },
    },
    { // 192
        .name = "y210le",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = 0,
        .comp = { { 0, 4, 0, 6, 10 }, { 0, 8, 2, 6, 10 }, { 0, 8, 6, 6, 10 } },
    },
    { // 193
        .name = "x2rgb10le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 4, 2, 4, 10 }, { 0, 4, 1, 2, 10 }, { 0, 4, 0, 0, 10 } },
    },
    { // 194
        .name = "x2rgb10be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 4, 0, 4, 10 }, { 0, 4, 1, 2, 10 }, { 0, 4, 2, 0, 10 } },
    },
    { // 195
        .name = "x2bgr10le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 4, 0, 0, 10 }, { 0, 4, 1, 2, 10 }, { 0, 4, 2, 4, 10 } },
    },
    { // 196
        .name = "x2bgr10be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 4, 2, 0, 10 }, { 0, 4, 1, 2, 10 }, { 0, 4, 0, 4, 10 } },
    },
    { // 197
        .name = "p210be",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 6, 10 }, { 1, 4, 0, 6, 10 }, { 1, 4, 2, 6, 10 } },
    },
    { // 198
        .name = "p210le",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 6, 10 }, { 1, 4, 0, 6, 10 }, { 1, 4, 2, 6, 10 } },
    },
    { // 199
        .name = "p410be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 6, 10 }, { 1, 4, 0, 6, 10 }, { 1, 4, 2, 6, 10 } },
    },
    { // 200
        .name = "p410le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 6, 10 }, { 1, 4, 0, 6, 10 }, { 1, 4, 2, 6, 10 } },
    },
    { // 201
        .name = "p216be",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 16 }, { 1, 4, 0, 0, 16 }, { 1, 4, 2, 0, 16 } },
    },
    { // 202
        .name = "p216le",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 16 }, { 1, 4, 0, 0, 16 }, { 1, 4, 2, 0, 16 } },
    },
    { // 203
        .name = "p416be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 16 }, { 1, 4, 0, 0, 16 }, { 1, 4, 2, 0, 16 } },
    },
    { // 204
        .name = "p416le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 0, 16 }, { 1, 4, 0, 0, 16 }, { 1, 4, 2, 0, 16 } },
    },
    { // 205
        .name = "vuya",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 4, 2, 0, 8 }, { 0, 4, 1, 0, 8 }, { 0, 4, 0, 0, 8 }, { 0, 4, 3, 0, 8 } },
    },
    { // 206
        .name = "rgbaf16be",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA | NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 0, 8, 0, 0, 16 }, { 0, 8, 2, 0, 16 }, { 0, 8, 4, 0, 16 }, { 0, 8, 6, 0, 16 } },
    },
    { // 207
        .name = "rgbaf16le",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA | NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 0, 8, 0, 0, 16 }, { 0, 8, 2, 0, 16 }, { 0, 8, 4, 0, 16 }, { 0, 8, 6, 0, 16 } },
    },
    { // 208
        .name = "vuyx",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = 0,
        .comp = { { 0, 4, 2, 0, 8 }, { 0, 4, 1, 0, 8 }, { 0, 4, 0, 0, 8 } },
    },
    { // 209
        .name = "p012le",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 4, 12 }, { 1, 4, 0, 4, 12 }, { 1, 4, 2, 4, 12 } },
    },
    { // 210
        .name = "p012be",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 1,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 4, 12 }, { 1, 4, 0, 4, 12 }, { 1, 4, 2, 4, 12 } },
    },
    { // 211
        .name = "y212be",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE,
        .comp = { { 0, 4, 0, 4, 12 }, { 0, 8, 2, 4, 12 }, { 0, 8, 6, 4, 12 } },
    },
    { // 212
        .name = "y212le",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = 0,
        .comp = { { 0, 4, 0, 4, 12 }, { 0, 8, 2, 4, 12 }, { 0, 8, 6, 4, 12 } },
    },
    { // 213
        .name = "xv30be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_BITSTREAM,
        .comp = { { 0, 32, 10, 0, 10 }, { 0, 32, 0, 0, 10 }, { 0, 32, 20, 0, 10 } },
    },
    { // 214
        .name = "xv30le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = 0,
        .comp = { { 0, 4, 1, 2, 10 }, { 0, 4, 0, 0, 10 }, { 0, 4, 2, 4, 10 } },
    },
    { // 215
        .name = "xv36be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE,
        .comp = { { 0, 8, 2, 4, 12 }, { 0, 8, 0, 4, 12 }, { 0, 8, 4, 4, 12 } },
    },
    { // 216
        .name = "xv36le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = 0,
        .comp = { { 0, 8, 2, 4, 12 }, { 0, 8, 0, 4, 12 }, { 0, 8, 4, 4, 12 } },
    },
    { // 217
        .name = "rgbf32be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 0, 12, 0, 0, 32 }, { 0, 12, 4, 0, 32 }, { 0, 12, 8, 0, 32 } },
    },
    { // 218
        .name = "rgbf32le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 0, 12, 0, 0, 32 }, { 0, 12, 4, 0, 32 }, { 0, 12, 8, 0, 32 } },
    },
    { // 219
        .name = "rgbaf32be",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA | NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 0, 16, 0, 0, 32 }, { 0, 16, 4, 0, 32 }, { 0, 16, 8, 0, 32 }, { 0, 16, 12, 0, 32 } },
    },
    { // 220
        .name = "rgbaf32le",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA | NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 0, 16, 0, 0, 32 }, { 0, 16, 4, 0, 32 }, { 0, 16, 8, 0, 32 }, { 0, 16, 12, 0, 32 } },
    },
    { // 221
        .name = "p212be",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 4, 12 }, { 1, 4, 0, 4, 12 }, { 1, 4, 2, 4, 12 } },
    },
    { // 222
        .name = "p212le",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 4, 12 }, { 1, 4, 0, 4, 12 }, { 1, 4, 2, 4, 12 } },
    },
    { // 223
        .name = "p412be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 4, 12 }, { 1, 4, 0, 4, 12 }, { 1, 4, 2, 4, 12 } },
    },
    { // 224
        .name = "p412le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 4, 12 }, { 1, 4, 0, 4, 12 }, { 1, 4, 2, 4, 12 } },
    },
    { // 225
        .name = "gbrap14be",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 2, 2, 0, 0, 14 }, { 0, 2, 0, 0, 14 }, { 1, 2, 0, 0, 14 }, { 3, 2, 0, 0, 14 } },
    },
    { // 226
        .name = "gbrap14le",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 2, 2, 0, 0, 14 }, { 0, 2, 0, 0, 14 }, { 1, 2, 0, 0, 14 }, { 3, 2, 0, 0, 14 } },
    },
    { // 227
        .name = "d3d12",
        .nb_components = 0, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_HWACCEL,
    },
    { // 228
        .name = "ayuv",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 4, 1, 0, 8 }, { 0, 4, 2, 0, 8 }, { 0, 4, 3, 0, 8 }, { 0, 4, 0, 0, 8 } },
    },
    { // 229
        .name = "uyva",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 4, 1, 0, 8 }, { 0, 4, 0, 0, 8 }, { 0, 4, 2, 0, 8 }, { 0, 4, 3, 0, 8 } },
    },
    { // 230
        .name = "vyu444",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = 0,
        .comp = { { 0, 3, 1, 0, 8 }, { 0, 3, 2, 0, 8 }, { 0, 3, 0, 0, 8 } },
    },
    { // 231
        .name = "v30xbe",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_BITSTREAM,
        .comp = { { 0, 32, 12, 0, 10 }, { 0, 32, 2, 0, 10 }, { 0, 32, 22, 0, 10 } },
    },
    { // 232
        .name = "v30xle",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = 0,
        .comp = { { 0, 4, 1, 4, 10 }, { 0, 4, 0, 2, 10 }, { 0, 4, 2, 6, 10 } },
    },
    { // 233
        .name = "rgbf16be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 0, 6, 0, 0, 16 }, { 0, 6, 2, 0, 16 }, { 0, 6, 4, 0, 16 } },
    },
    { // 234
        .name = "rgbf16le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 0, 6, 0, 0, 16 }, { 0, 6, 2, 0, 16 }, { 0, 6, 4, 0, 16 } },
    },
    { // 235
        .name = "rgba128be",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 16, 0, 0, 32 }, { 0, 16, 4, 0, 32 }, { 0, 16, 8, 0, 32 }, { 0, 16, 12, 0, 32 } },
    },
    { // 236
        .name = "rgba128le",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 0, 16, 0, 0, 32 }, { 0, 16, 4, 0, 32 }, { 0, 16, 8, 0, 32 }, { 0, 16, 12, 0, 32 } },
    },
    { // 237
        .name = "rgb96be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 12, 0, 0, 32 }, { 0, 12, 4, 0, 32 }, { 0, 12, 8, 0, 32 } },
    },
    { // 238
        .name = "rgb96le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_RGB,
        .comp = { { 0, 12, 0, 0, 32 }, { 0, 12, 4, 0, 32 }, { 0, 12, 8, 0, 32 } },
    },
    { // 239
        .name = "y216be",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE,
        .comp = { { 0, 4, 0, 0, 16 }, { 0, 8, 2, 0, 16 }, { 0, 8, 6, 0, 16 } },
    },
    { // 240
        .name = "y216le",
        .nb_components = 3, .log2_chroma_w = 1, .log2_chroma_h = 0,
        .flags = 0,
        .comp = { { 0, 4, 0, 0, 16 }, { 0, 8, 2, 0, 16 }, { 0, 8, 6, 0, 16 } },
    },
    { // 241
        .name = "xv48be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE,
        .comp = { { 0, 8, 2, 0, 16 }, { 0, 8, 0, 0, 16 }, { 0, 8, 4, 0, 16 } },
    },
    { // 242
        .name = "xv48le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = 0,
        .comp = { { 0, 8, 2, 0, 16 }, { 0, 8, 0, 0, 16 }, { 0, 8, 4, 0, 16 } },
    },
    { // 243
        .name = "gbrpf16be",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 2, 2, 0, 0, 16 }, { 0, 2, 0, 0, 16 }, { 1, 2, 0, 0, 16 } },
    },
    { // 244
        .name = "gbrpf16le",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 2, 2, 0, 0, 16 }, { 0, 2, 0, 0, 16 }, { 1, 2, 0, 0, 16 } },
    },
    { // 245
        .name = "gbrapf16be",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA | NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 2, 2, 0, 0, 16 }, { 0, 2, 0, 0, 16 }, { 1, 2, 0, 0, 16 }, { 3, 2, 0, 0, 16 } },
    },
    { // 246
        .name = "gbrapf16le",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA | NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 2, 2, 0, 0, 16 }, { 0, 2, 0, 0, 16 }, { 1, 2, 0, 0, 16 }, { 3, 2, 0, 0, 16 } },
    },
    { // 247
        .name = "grayf16be",
        .nb_components = 1, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 0, 2, 0, 0, 16 } },
    },
    { // 248
        .name = "grayf16le",
        .nb_components = 1, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 0, 2, 0, 0, 16 } },
    },
    { // 249
        .name = "amf",
        .nb_components = 0, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_HWACCEL,
    },
    { // 250
        .name = "gray32be",
        .nb_components = 1, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE,
        .comp = { { 0, 4, 0, 0, 32 } },
        .alias = "y32be",
    },
    { // 251
        .name = "gray32le",
        .nb_components = 1, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = 0,
        .comp = { { 0, 4, 0, 0, 32 } },
        .alias = "y32le",
    },
    { // 252
        .name = "yaf32be",
        .nb_components = 2, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_ALPHA | NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 0, 8, 0, 0, 32 }, { 0, 8, 4, 0, 32 } },
    },
    { // 253
        .name = "yaf32le",
        .nb_components = 2, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_ALPHA | NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 0, 8, 0, 0, 32 }, { 0, 8, 4, 0, 32 } },
    },
    { // 254
        .name = "yaf16be",
        .nb_components = 2, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_ALPHA | NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 0, 4, 0, 0, 16 }, { 0, 4, 2, 0, 16 } },
    },
    { // 255
        .name = "yaf16le",
        .nb_components = 2, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_ALPHA | NX_PIX_FMT_FLAG_FLOAT,
        .comp = { { 0, 4, 0, 0, 16 }, { 0, 4, 2, 0, 16 } },
    },
    { // 256
        .name = "gbrap32be",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 2, 4, 0, 0, 32 }, { 0, 4, 0, 0, 32 }, { 1, 4, 0, 0, 32 }, { 3, 4, 0, 0, 32 } },
    },
    { // 257
        .name = "gbrap32le",
        .nb_components = 4, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA,
        .comp = { { 2, 4, 0, 0, 32 }, { 0, 4, 0, 0, 32 }, { 1, 4, 0, 0, 32 }, { 3, 4, 0, 0, 32 } },
    },
    { // 258
        .name = "yuv444p10msbbe",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 6, 10 }, { 1, 2, 0, 6, 10 }, { 2, 2, 0, 6, 10 } },
    },
    { // 259
        .name = "yuv444p10msble",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 6, 10 }, { 1, 2, 0, 6, 10 }, { 2, 2, 0, 6, 10 } },
    },
    { // 260
        .name = "yuv444p12msbbe",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 4, 12 }, { 1, 2, 0, 4, 12 }, { 2, 2, 0, 4, 12 } },
    },
    { // 261
        .name = "yuv444p12msble",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR,
        .comp = { { 0, 2, 0, 4, 12 }, { 1, 2, 0, 4, 12 }, { 2, 2, 0, 4, 12 } },
    },
    { // 262
        .name = "gbrp10msbbe",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 2, 2, 0, 6, 10 }, { 0, 2, 0, 6, 10 }, { 1, 2, 0, 6, 10 } },
    },
    { // 263
        .name = "gbrp10msble",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 2, 2, 0, 6, 10 }, { 0, 2, 0, 6, 10 }, { 1, 2, 0, 6, 10 } },
    },
    { // 264
        .name = "gbrp12msbbe",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 2, 2, 0, 4, 12 }, { 0, 2, 0, 4, 12 }, { 1, 2, 0, 4, 12 } },
    },
    { // 265
        .name = "gbrp12msble",
        .nb_components = 3, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB,
        .comp = { { 2, 2, 0, 4, 12 }, { 0, 2, 0, 4, 12 }, { 1, 2, 0, 4, 12 } },
    },
    { // 266
        .name = "ohcodec",
        .nb_components = 0, .log2_chroma_w = 0, .log2_chroma_h = 0,
        .flags = NX_PIX_FMT_FLAG_HWACCEL,
    },
};

// The table is indexed directly by format id, so its length has to equal the id count. The rows
// run from 0 to 266, which means a count of 267; adding an id without a row, or a row without an
// id, stops the build. The check covers the length alone: two swapped rows would still compile and
// give both ids the wrong layout, so insert new rows at the position of their id.
static_assert(std::size(pix_fmt_descriptors) == NX_PIX_FMT_NB,
              "one descriptor per pixel-format id");

// Position is the value here, as in the other name tables below: "tv" is 1 because it is the
// second entry. enum_name and enum_from_name both depend on that, so entries may be appended but
// not reordered.
constexpr const char *color_range_names[] = {
    "unknown", "tv", "pc",
};

// Values 13 to 21 have no name and hold null, which keeps "ebu3213" at index 22. Both lookup
// helpers cope with these holes: one returns the null, the other skips it. "reserved" stands at 0
// and at 3, so turning 3 into a name and back gives 0.
constexpr const char *color_primaries_names[] = {
    "reserved", "bt709", "unknown", "reserved", "bt470m", "bt470bg", "smpte170m",
    "smpte240m", "film", "bt2020", "smpte428", "smpte431", "smpte432",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "ebu3213",
};

// This table has no holes, but "reserved" again appears twice, at 0 and 3, and the search by name
// settles on 0. The extra name "vlog" is not listed; the two transfer functions near the end
// handle it themselves.
constexpr const char *color_transfer_names[] = {
    "reserved", "bt709", "unknown", "reserved", "bt470m", "bt470bg", "smpte170m",
    "smpte240m", "linear", "log100", "log316", "iec61966-2-4", "bt1361e",
    "iec61966-2-1", "bt2020-10", "bt2020-12", "smpte2084", "smpte428",
    "arib-std-b67",
};

// The names are all distinct here, so a value turned into a name and back comes out the same.
// Value 0 is a real entry, "gbr", and must not be taken for "unset"; that role belongs to
// "unknown" at 2.
constexpr const char *color_space_names[] = {
    "gbr", "bt709", "unknown", "reserved", "fcc", "bt470bg", "smpte170m",
    "smpte240m", "ycgco", "bt2020nc", "bt2020c", "smpte2085",
    "chroma-derived-nc", "chroma-derived-c", "ictcp", "ipt-c2", "ycgco-re",
    "ycgco-ro",
};

// Entries 1 to 6 stand in the same order as chroma_positions, which starts one lower because
// "unspecified" has no position. A change to the order of one table has to be made in the other as
// well.
constexpr const char *chroma_location_names[] = {
    "unspecified", "left", "center", "topleft", "top", "bottomleft", "bottom",
};

// Value 0 is "unspecified", so a zero-initialised mode reads as not stated and not as one of the
// two real modes.
constexpr const char *alpha_mode_names[] = {
    "unspecified", "premultiplied", "straight",
};

// The array lengths are deduced from the initialisers, so a forgotten name would silently shorten
// a table. These checks tie each length to its enum count and turn that slip into a build error
// instead of a null name at run time.
static_assert(std::size(color_range_names) == NXCOL_RANGE_NB);
// The null holes count towards the length: 13 names, 9 nulls and "ebu3213" make 23. Removing a
// null to tidy the table would fail here, and would also move the last name to a wrong value.
static_assert(std::size(color_primaries_names) == NXCOL_PRI_NB);
// Nineteen entries, values 0 to 18. The special "vlog" value is not part of this count.
static_assert(std::size(color_transfer_names) == NXCOL_TRC_NB);
static_assert(std::size(color_space_names) == NXCOL_SPC_NB);
// Seven entries, one more than chroma_positions has, since the unspecified value has a name but no
// coordinates.
static_assert(std::size(chroma_location_names) == NXCHROMA_LOC_NB);
static_assert(std::size(alpha_mode_names) == NX_ALPHA_MODE_NB);

// Place of a chroma sample on a scale where the table below puts the centre at 128 and the bottom
// at 256. For example "left" is { 0, 128 } and "bottom" is { 128, 256 }.
struct ChromaPos {
    int x, y;
};
// Indexed by location - 1.
constexpr ChromaPos chroma_positions[] = {
    { 0, 128 }, { 128, 128 }, { 0, 0 }, { 128, 0 }, { 0, 256 }, { 128, 256 },
};

// Taking the array by reference lets the compiler supply N, so the bound follows the table when
// entries are added and callers have no length to pass or get wrong.
template <size_t N>
const char *enum_name(const char *const (&names)[N], int value)
{
    // Values often come from stream headers or callers as plain ints, so both ends are checked.
    // The negative test comes first, so the cast to size_t is applied to values that fit it.
    if (value < 0 || (size_t)value >= N)
        return nullptr;
    // The result may still be null for a value inside the range, such as 13 in the primaries
    // table. Callers therefore see one outcome, null, for "out of range" and for "no name
    // assigned".
    return names[value];
}

// Names must match whole: a longer text that merely starts with a name is
// not that value.
template <size_t N>
int enum_from_name(const char *const (&names)[N], const char *name)
{
    // Null has to be turned away before the loop, because strcmp has undefined behaviour on a null
    // pointer.
    if (!name)
        return NXERROR(EINVAL);
    // The scan goes upwards and stops at the first hit, so a name listed twice yields its lowest
    // value: "reserved" gives 0 and not 3.
    for (size_t i = 0; i < N; i++) {
        // The null test guards strcmp against the holes of the primaries table. The comparison is
        // case-sensitive, so "bt709" is found while "BT709" is not.
        if (names[i] && !strcmp(names[i], name))
            return (int)i;
    }
    // The error code is negative and so cannot be mistaken for an index; the primaries and
    // transfer wrappers test ret < 0 to decide whether to try their extra name.
    return NXERROR(EINVAL);
}

// Colour models of the loss score.
enum ColorType {
    // Given to descriptors without components, which have no samples whose colour could be judged.
    COLOR_NONE = -1,
    // Covers packed and planar RGB, the Bayer mosaics and also the palette format, because their
    // rows carry the RGB or the palette flag.
    COLOR_RGB = 0,
    // Covers one and two components, so gray with alpha is gray too; the lost or kept alpha is
    // scored separately.
    COLOR_GRAY = 1,
    // The fallback for formats with three or four components that carry none of the palette, RGB
    // or XYZ flags and whose name does not start with "yuvj".
    COLOR_YUV = 2,
    // Kept apart from COLOR_YUV so that the score can be one-sided: going from YUV to YUVJ counts
    // as no colourspace loss, while going from YUVJ to YUV does count.
    COLOR_YUVJ = 3,
    // Compatible with nothing but itself in the score, through the default branch of the
    // colourspace switch.
    COLOR_XYZ = 4,
};

// Classifies a format for the loss score. The order of the tests decides the result, because one
// descriptor can satisfy several: pal8 has a single component and would pass as gray if the
// palette flag were not looked at first.
ColorType get_color_type(const NXPixFmtDescriptor *desc)
{
    // A palette index is one component, but the entries it selects are colours, so the format is
    // treated as RGB.
    if (desc->flags & NX_PIX_FMT_FLAG_PAL)
        return COLOR_RGB;
    // Catches "gray" and "monow" with one component and "ya8" with two. The second component of a
    // two-component format is alpha, so it does not make the format coloured.
    if (desc->nb_components == 1 || desc->nb_components == 2)
        return COLOR_GRAY;
    // The name is the one thing that tells these formats apart: the rows of yuv420p and yuvj420p
    // have the same flags, subsampling and components. Renaming a yuvj row would therefore change
    // its scores.
    if (desc->name && !strncmp(desc->name, "yuvj", 4))
        return COLOR_YUVJ;
    // Three or more components are left at this point, so this takes rgb24, gbrp, rgba and the
    // Bayer rows alike.
    if (desc->flags & NX_PIX_FMT_FLAG_RGB)
        return COLOR_RGB;
    if (desc->flags & NX_PIX_FMT_FLAG_XYZ)
        return COLOR_XYZ;
    // Hardware formats have no components and no colour flag, so without this test they would fall
    // through to the YUV default.
    if (desc->nb_components == 0)
        return COLOR_NONE;
    // Whatever is left is YUV by elimination, for example yuv420p, nv12 or vuya. A new colour
    // model needs its own flag and a test above this line, or it will be scored as YUV.
    return COLOR_YUV;
}

// Exact name or alias, without the native-endian fallbacks.
int get_pix_fmt_internal(const char *name)
{
    // A linear scan in id order, so if a name and an alias ever collided, the lower id would win.
    // The cost grows with the table, which matters if a caller looks names up in a tight loop.
    for (int i = 0; i < NX_PIX_FMT_NB; i++) {
        // Binds a reference instead of copying the row, since the loop may pass through the whole
        // table for an unknown name.
        const NXPixFmtDescriptor &d = pix_fmt_descriptors[i];
        // An alias field can hold several names separated by commas: "gray8,y8" makes both "gray8"
        // and "y8" resolve to id 8. The main name is compared first, so the alias list is
        // consulted just when that fails.
        if (d.name && (!strcmp(d.name, name) || nx_match_name(name, d.alias)))
            return i;
    }
    // Callers build on this plain failure: nx_get_pix_fmt retries with a suffix, and
    // nx_pix_fmt_swap_endianness passes it on as "no counterpart".
    return NX_PIX_FMT_NONE;
}

// The helpers from here to wl32 put words together byte by byte, so they need no alignment and
// give the same result on hosts of either byte order. Bytes 12 34 (hex) read as 0x1234 here. The
// shift binds tighter than the bitwise or, so no further brackets are needed.
uint32_t rb16(const uint8_t *p) { return (uint32_t)p[0] << 8 | p[1]; }
// Low byte first: bytes 12 34 (hex) read as 0x3412.
uint32_t rl16(const uint8_t *p) { return (uint32_t)p[1] << 8 | p[0]; }
// First byte most significant, whatever the host order. The packed 10-bit bitstream formats are
// always read through this one, and other wide big-endian samples too.
uint32_t rb32(const uint8_t *p)
{
    // The cast to uint32_t has to come before the shift: a uint8_t is promoted to signed int, and
    // a first byte of 0x80 or more shifted by 24 would not fit in it.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
// Mirror image of rb32, used for little-endian samples that need more than 16 bits, such as the
// 32-bit components of gbrpf32le.
uint32_t rl32(const uint8_t *p)
{
    // As in rb32 the top byte is widened to unsigned first, so that a byte with its high bit set
    // does not overflow a signed int.
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}
// Takes a 32-bit value for the convenience of the writers, but stores the low 16 bits; anything
// above them is dropped by the narrowing casts.
void wb16(uint8_t *p, uint32_t v) { p[0] = (uint8_t)(v >> 8); p[1] = (uint8_t)v; }
// Same contract as wb16 with the bytes in the other order: 0x1234 is stored as 34 12 (hex).
void wl16(uint8_t *p, uint32_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
// Exact inverse of rb32, which lets the writers read a word, change some of its bits and store it
// back with the other bytes unchanged.
void wb32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24); p[1] = (uint8_t)(v >> 16); p[2] = (uint8_t)(v >> 8); p[3] = (uint8_t)v;
}
// Exact inverse of rl32, used for the same read, change and store sequence on little-endian words.
void wl32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); p[2] = (uint8_t)(v >> 16); p[3] = (uint8_t)(v >> 24);
}

} // namespace

// Checked entry to the table, and the way most functions below turn an id into a row. The pointer
// refers to static constant storage: it stays valid for the life of the program and must not be
// freed.
const NXPixFmtDescriptor *nx_pix_fmt_desc_get(int pix_fmt)
{
    // Rejects the "no format" id as well as ids past the end, so callers can pass a lookup result
    // on without testing it first and handle one null instead.
    if (pix_fmt < 0 || pix_fmt >= NX_PIX_FMT_NB)
        return nullptr;
    // Returning the address of the table row, not of a copy, is what allows nx_pix_fmt_desc_get_id
    // to get the id back from the pointer.
    return &pix_fmt_descriptors[pix_fmt];
}

// Walks the table: start with null, pass each result back in, and stop at null. The position is
// recovered from the pointer itself, so there is no iterator state and several walks can run side
// by side.
const NXPixFmtDescriptor *nx_pix_fmt_desc_next(const NXPixFmtDescriptor *prev)
{
    // Null means "before the first row", so the walk opens with id 0, yuv420p.
    if (!prev)
        return &pix_fmt_descriptors[0];
    // A copied descriptor has the right contents but the wrong address, so it yields no id here.
    // Pass back the very pointer that was returned.
    int id = nx_pix_fmt_desc_get_id(prev);
    // A foreign pointer ends the walk. Without this test a negative id would be incremented below,
    // and a none value of -1 would start the walk again at row 0, possibly for ever.
    if (id < 0)
        return nullptr;
    // The increment comes before the bound test, so the search begins at the row after prev and
    // the last row, 266, falls straight out of the loop.
    while (++id < NX_PIX_FMT_NB) {
        // Skips rows without a name, so an id that is reserved but not described would not be
        // handed to callers, who may print or compare the name.
        if (pix_fmt_descriptors[id].name)
            return &pix_fmt_descriptors[id];
    }
    // The same null serves for "end of table" and "unknown pointer"; a caller who must tell them
    // apart can ask nx_pix_fmt_desc_get_id first.
    return nullptr;
}

// Turns a row pointer back into its id by its distance from the start of the table. It compares
// addresses, not contents, and does not dereference the pointer, so null or an unrelated pointer
// gives the none id.
int nx_pix_fmt_desc_get_id(const NXPixFmtDescriptor *desc)
{
    // Compared as addresses: the pointer may belong to another object.
    uintptr_t p = (uintptr_t)desc;
    // Both bounds are converted to integers as well, because relational comparison of pointers
    // into different objects has no defined order in C++.
    uintptr_t begin = (uintptr_t)pix_fmt_descriptors;
    // One past the last row. The bound is exclusive, hence the >= in the test below.
    uintptr_t end = (uintptr_t)(pix_fmt_descriptors + NX_PIX_FMT_NB);
    // The remainder test rejects addresses that lie within the table but not at the start of a
    // row, such as a pointer to a member of a descriptor. The subtraction is evaluated after the
    // lower bound has been checked, so it does not wrap round.
    if (p < begin || p >= end || (p - begin) % sizeof(NXPixFmtDescriptor))
        return NX_PIX_FMT_NONE;
    // The offset is in bytes because the addresses are integers, so it is divided by the row size.
    // An address two row sizes past the start gives id 2.
    return (int)((p - begin) / sizeof(NXPixFmtDescriptor));
}

// Name of a format, or null for an id outside the table. The string belongs to the table, so it
// outlives the call and needs no copy.
const char *nx_get_pix_fmt_name(int pix_fmt)
{
    // Leaves the range check to nx_pix_fmt_desc_get, so the none id and overlarge ids need no test
    // of their own.
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(pix_fmt);
    return desc ? desc->name : nullptr;
}

// Looks a user-supplied name up in up to three steps: two packed 32-bit names are translated, then
// the name is tried as given, then with "le" added. "gray16" matches no row itself and becomes
// "gray16le", id 30; "gray" is found at once as id 8.
int nx_get_pix_fmt(const char *name)
{
    // The string comparisons below need a real string, so null is answered with "not found" here.
    if (!name)
        return NX_PIX_FMT_NONE;
    // The native-endian packed 32-bit names of a little-endian build.
    if (!strcmp(name, "rgb32"))
        name = "bgra";
    else if (!strcmp(name, "bgr32"))
        name = "rgba";

    // The name as typed takes precedence, so a full name such as "gray16be" is honoured and the
    // native order is not forced on it.
    int ret = get_pix_fmt_internal(name);
    // The suffix is tried after a plain miss. A text too long for the 32-byte buffer is cut by
    // snprintf and still terminated; the 31 characters left are longer than any name or alias in
    // the table, so it simply fails to match.
    if (ret == NX_PIX_FMT_NONE) {
        char name2[32];
        snprintf(name2, sizeof(name2), "%s%s", name, "le");
        ret = get_pix_fmt_internal(name2);
    }
    // Holds the none id if both attempts failed; no error code is used here.
    return ret;
}

// Formats one line of a listing: a negative id gives the column headings and a valid id gives the
// matching row. The buffer is returned so that the call can stand directly in a print statement.
// Output that does not fit is truncated by snprintf and stays terminated.
char *nx_get_pix_fmt_string(char *buf, int buf_size, int pix_fmt)
{
    // With no buffer or no room there is not even space for the terminator, so nothing is written.
    // A negative size has to be stopped too, since snprintf would take it as a huge unsigned one.
    if (!buf || buf_size <= 0)
        return buf;
    // The none id is used on purpose as the request for the heading line, so this test has to come
    // before the table lookup, which would treat it as unknown.
    if (pix_fmt < 0) {
        snprintf(buf, buf_size, "name nb_components nb_bits");
    } else if (const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(pix_fmt)) {
        // The widths are minimums: a name is padded to 11 characters, and a longer one such as
        // "yuv444p10msble" pushes the later columns to the right instead of being cut. The bit
        // count is the unpadded one, so rgb0 shows 24.
        snprintf(buf, buf_size, "%-11s %7d %10d", desc->name, desc->nb_components,
                 nx_get_bits_per_pixel(desc));
    } else {
        // An id past the table leaves an empty string, so the caller can print the buffer in every
        // case.
        buf[0] = 0;
    }
    // Returned even for rejected arguments, so the result can be null when the caller passed null.
    return buf;
}

// Average number of meaningful bits per pixel, without padding. It adds up one chroma block, the
// smallest group of pixels holding one sample of each chroma component, and divides by the pixels
// in it. For yuv420p that is 4 * 8 + 8 + 8 = 48 bits over 4 pixels, or 12. The descriptor must not
// be null.
int nx_get_bits_per_pixel(const NXPixFmtDescriptor *desc)
{
    // Base-2 logarithm of the pixels in a chroma block: 1 + 1 = 2 for 4:2:0, meaning 4 pixels, and
    // 0 without subsampling.
    int log2_pixels = desc->log2_chroma_w + desc->log2_chroma_h;
    int bits = 0;
    // Formats without components skip the loop and give 0, so hardware formats report 0 bits.
    for (int c = 0; c < desc->nb_components; c++) {
        // Components 1 and 2 are taken as chroma, with one sample per block; components 0 and 3
        // occur once per pixel. In RGB and gray formats, where component 1 is no chroma, the shift
        // is 0 anyway and the distinction changes nothing.
        int s = (c == 1 || c == 2) ? 0 : log2_pixels;
        // Multiplies by the samples per block. In yuva420p luma and alpha give 32 bits each and
        // the chroma pair 16, so 80 bits over 4 pixels make 20. Bayer rows give each colour its
        // share of the mosaic, 2 + 4 + 2, which adds up to the real 8 bits.
        bits += desc->comp[c].depth << s;
    }
    // Division by the block size is left to the end, so that no fraction is lost component by
    // component.
    return bits >> log2_pixels;
}

// Like nx_get_bits_per_pixel, but counts the storage actually used, padding included. It adds the
// sample steps of the planes and not the depths: yuv420p10le has 15 meaningful bits per pixel but
// takes 24, and rgb0 has 24 but takes 32.
int nx_get_padded_bits_per_pixel(const NXPixFmtDescriptor *desc)
{
    int log2_pixels = desc->log2_chroma_w + desc->log2_chroma_h;
    // One slot per plane, zeroed so that planes a format does not use add nothing to the sum.
    int steps[4] = { 0 };
    for (int c = 0; c < desc->nb_components; c++) {
        const NXComponentDescriptor &comp = desc->comp[c];
        // Same rule as in nx_get_bits_per_pixel: the step of luma and alpha is scaled up to a
        // whole chroma block, that of chroma is not.
        int s = (c == 1 || c == 2) ? 0 : log2_pixels;
        // Assigned, not added, because components in one plane share the same bytes. The last one
        // in a plane decides: uyyvyy411 first stores 4 << 2 = 16 for luma, then 6 for each chroma
        // component, and the 6 is right, as 6 bytes hold 4 pixels. Turning this into += would
        // count packed formats several times.
        steps[comp.plane] = comp.step << s;
    }
    // Bytes, or bits for bitstream formats, of one chroma block over its planes. nv12 gives 4 for
    // luma and 2 for the shared chroma plane, so 6.
    int bits = steps[0] + steps[1] + steps[2] + steps[3];
    // Steps are in bytes except in bitstream formats, where the table gives them in bits: bgr4 has
    // step 4 and stays at 4 bits, while the step of 1 in bgr4_byte becomes 8.
    if (!(desc->flags & NX_PIX_FMT_FLAG_BITSTREAM))
        bits *= 8;
    // Back to a single pixel: for nv12, 6 * 8 = 48 bits over 4 pixels make 12.
    return bits >> log2_pixels;
}

// Reports chroma subsampling as shifts, not factors: yuv420p gives 1 and 1, meaning half the width
// and half the height. Both output pointers are written without a test and must be valid.
int nx_pix_fmt_get_chroma_sub_sample(int pix_fmt, int *h_shift, int *v_shift)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(pix_fmt);
    // The outputs keep their old values for an unknown id, so the return value has to be checked
    // before they are used.
    if (!desc)
        return NXERROR(ENOSYS);
    *h_shift = desc->log2_chroma_w;
    *v_shift = desc->log2_chroma_h;
    // Success is also reported for hardware formats; their shifts come from the table like any
    // others, for example 1 and 1 for vaapi.
    return 0;
}

// Counts the distinct data planes the components refer to. nv12 has three components but two
// planes, as its chroma samples share one. For pal8 the answer is 1: the palette that the line
// reader takes from data[1] is not a component and is not counted.
int nx_pix_fmt_count_planes(int pix_fmt)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(pix_fmt);
    if (!desc)
        return NXERROR(EINVAL);
    // Used as a set of flags: components in the same plane set the same flag again, so duplicates
    // do not raise the count.
    int planes[4] = { 0 };
    for (int c = 0; c < desc->nb_components; c++)
        planes[desc->comp[c].plane] = 1;
    // Works as a count because the flags are 0 or 1. A format without components gives 0, which is
    // not an error.
    return planes[0] + planes[1] + planes[2] + planes[3];
}

// Finds the format with the same layout and the opposite byte order purely by its name:
// "yuv420p10le" becomes "yuv420p10be". Formats without such a suffix have no counterpart and give
// the none id, for instance yuv420p. Renaming a table row can therefore break the pairing.
int nx_pix_fmt_swap_endianness(int pix_fmt)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(pix_fmt);
    // The length test protects the subtraction of 2 below, which would wrap round in size_t for a
    // shorter name.
    if (!desc || strlen(desc->name) < 2)
        return NX_PIX_FMT_NONE;
    char name[16];
    // The copy is needed because the table strings are constant. Names with a byte-order suffix
    // reach 14 characters, as in "yuv444p10msbbe", and fit with the terminator. A longer name with
    // such a suffix would be cut and its suffix missed, so enlarge the buffer before adding one.
    nx_strlcpy(name, desc->name, sizeof(name));
    // Index of the last two characters, where the byte-order suffix stands if there is one.
    size_t i = strlen(name) - 2;
    // strcmp returns 0 on a match, so the condition reads "neither be nor le".
    if (strcmp(name + i, "be") && strcmp(name + i, "le"))
        return NX_PIX_FMT_NONE;
    // The suffixes differ in their first letter alone, so one character changes and the length
    // stays the same.
    name[i] = name[i] == 'b' ? 'l' : 'b';
    // Goes to the exact lookup and not to nx_get_pix_fmt, whose "le" fallback could answer with a
    // format that is not the counterpart. A name without a partner in the table gives the none id.
    return get_pix_fmt_internal(name);
}

// Rates how well dst can hold an image in src; higher is better. INT_MAX means the same format,
// other software pairs start just below it and lose points per kind of loss, and negative results
// mean no comparison was made: -4 for an unknown id, -1 or -2 for hardware formats, -3 for a
// format without components. The bits in consider choose which losses count, and *lossp receives
// those that occurred.
int kr_get_pix_fmt_score(int dst_pix_fmt, int src_pix_fmt, int *lossp, unsigned consider)
{
    const NXPixFmtDescriptor *src = nx_pix_fmt_desc_get(src_pix_fmt);
    const NXPixFmtDescriptor *dst = nx_pix_fmt_desc_get(dst_pix_fmt);
    // Returns without writing *lossp, so callers may look at the loss once they know the score is
    // not negative.
    if (!src || !dst)
        return -4;
    // Hardware surfaces have no described samples to compare, so the sole question is whether the
    // formats are identical. The same format scores -1 and beats any other at -2, and both rank
    // below every software pair. *lossp stays unwritten here too.
    if ((src->flags & NX_PIX_FMT_FLAG_HWACCEL) || (dst->flags & NX_PIX_FMT_FLAG_HWACCEL))
        return dst_pix_fmt == src_pix_fmt ? -1 : -2;

    // Losses are gathered locally and stored at the end. *lossp is cleared at once as well, so the
    // early return for identical formats reports no loss.
    int loss = 0;
    *lossp = 0;
    // Comes after the hardware test, so an identical hardware pair gives -1 and not this value.
    if (dst_pix_fmt == src_pix_fmt)
        return INT_MAX;
    // The depth loop and the colourspace penalty read component 0, which has to exist in both
    // formats.
    if (!src->nb_components || !dst->nb_components)
        return -3;

    // The colour classes are worked out once and serve the colourspace, chroma and palette tests
    // further down.
    ColorType src_color = get_color_type(src);
    ColorType dst_color = get_color_type(dst);
    // A palette target needs its own rules: it has one 8-bit component, yet that index stands for
    // a whole colour.
    bool dst_pal8 = dst_pix_fmt == NX_PIX_FMT_PAL8;
    // One below the score of identical formats, so no conversion can tie with keeping the format
    // even if nothing is lost. The penalties below are far too small to bring the value down to
    // zero, so a negative result remains a sign of refusal.
    int score = INT_MAX - 1;
    // Compares the components both sides have; an extra alpha or missing chroma is judged by the
    // separate rules below. For pal8 the source count is used, since its single descriptor
    // component would hide two of the three colours.
    int nb = dst_pal8 ? NXMIN(src->nb_components, 4)
                      : NXMIN(src->nb_components, dst->nb_components);

    // Goes through the components by position, so components with the same index are compared even
    // when the colour models differ; that mismatch is charged in the colourspace step.
    for (int i = 0; i < nb; i++) {
        // For pal8 the 8 index bits are spread over the source components: with three of them 7 /
        // 3 = 2, as if each had 3 bits. nb cannot be 0 here, because formats without components
        // have already been turned away.
        int dst_depth_minus1 = dst_pal8 ? 7 / nb : dst->comp[i].depth - 1;
        // Positive when the source has more bits than the target can hold, negative when the
        // target has bits to spare. From rgb24 to rgb565le red gives 7 - 4 = 3.
        int delta = src->comp[i].depth - 1 - dst_depth_minus1;
        // A flag that is not in consider is neither charged nor reported, which is how callers
        // declare a loss acceptable. The other loss rules below follow the same pattern.
        if (delta > 0 && (consider & NX_LOSS_FLAG_DEPTH)) {
            // The flag is set once however many components lose bits, while the penalty is charged
            // for each of them.
            loss |= NX_LOSS_FLAG_DEPTH;
            // The fewer bits remain, the higher the charge, since coarse steps show most. From
            // rgb24 to rgb565le red and blue cost 65536 >> 4 = 4096 each and green 65536 >> 5 =
            // 2048, in total 10240.
            score -= 65536 >> dst_depth_minus1;
        } else if (delta < 0 && (consider & NX_LOSS_FLAG_EXCESS_DEPTH)) {
            // Spare depth harms no pixel but is still reported, so a caller can see that the
            // target is larger than needed.
            loss |= NX_LOSS_FLAG_EXCESS_DEPTH;
            // delta is negative, so this lowers the score by one point per unused bit. It acts as
            // a tie-breaker: from yuv420p, yuv420p10le loses 3 * 2 = 6 points, and yuv420p12le
            // would lose 12.
            score += delta;
        }
    }

    // Loss of chroma resolution, when the target has fewer chroma samples than the source. Width
    // and height are charged separately.
    if (consider & NX_LOSS_FLAG_RESOLUTION) {
        // A larger shift means fewer samples, so a target shift above the source shift is the
        // lossy direction.
        if (src->log2_chroma_w < dst->log2_chroma_w) {
            loss |= NX_LOSS_FLAG_RESOLUTION;
            // Grows with the target's subsampling: 256 << 1 = 512 for half width and 256 << 2 =
            // 1024 for a quarter. It is set by the target shift and not by the difference to the
            // source.
            score -= 256 << dst->log2_chroma_w;
        }
        // The vertical direction follows the same rule. For 4:4:4 to 4:2:0 both apply, 1024 in
        // all, and the bonus below takes 512 back, which leaves 4:2:0 level with 4:2:2.
        if (src->log2_chroma_h < dst->log2_chroma_h) {
            loss |= NX_LOSS_FLAG_RESOLUTION;
            score -= 256 << dst->log2_chroma_h;
        }
        // 4:4:4 to 4:2:0 is a common, well-supported step
        if (dst->log2_chroma_w == 1 && dst->log2_chroma_h == 1 &&
            src->log2_chroma_w == 0 && src->log2_chroma_h == 0)
            score += 512;
    }

    // The opposite case: the target keeps more chroma samples than the source ever had. Nothing is
    // lost, so the charges are a few points and act as a tie-breaker against wasted space.
    if (consider & NX_LOSS_FLAG_EXCESS_RESOLUTION) {
        if (src->log2_chroma_w > dst->log2_chroma_w) {
            loss |= NX_LOSS_FLAG_EXCESS_RESOLUTION;
            // Depends on the difference of the shifts, not on the target shift: from quarter width
            // to half width costs 1 << 1 = 2, to full width 1 << 2 = 4.
            score -= 1 << (src->log2_chroma_w - dst->log2_chroma_w);
        }
        // Vertical counterpart; from yuv420p to yuv422p just this part applies and costs 2 points.
        if (src->log2_chroma_h > dst->log2_chroma_h) {
            loss |= NX_LOSS_FLAG_EXCESS_RESOLUTION;
            score -= 1 << (src->log2_chroma_h - dst->log2_chroma_h);
        }
        // Cancels the charge for going from yuv410p to 4:2:0, where both directions cost 2. The
        // score then stands 4 points above that of yuv411p, which pays 1 << 2 = 4 for its full
        // vertical resolution.
        if (dst->log2_chroma_w == 1 && dst->log2_chroma_h == 1 &&
            src->log2_chroma_w == 2 && src->log2_chroma_h == 2)
            score += 4;
    }

    // Charges a change of colour model. Which pairs count as harmless is not symmetric, so source
    // and target must not be exchanged in the cases below.
    if (consider & NX_LOSS_FLAG_COLORSPACE) {
        bool ok;
        // Decided by the target: the question is whether its model can express what the source
        // holds.
        switch (dst_color) {
        // Gray fits into RGB by using the same value three times, so it is accepted; YUV would
        // have to be converted and is not.
        case COLOR_RGB: ok = src_color == COLOR_RGB || src_color == COLOR_GRAY; break;
        // A coloured source loses its colour here and is charged now for the model and again in
        // the chroma step below.
        case COLOR_GRAY: ok = src_color == COLOR_GRAY; break;
        // Gray and YUVJ sources are both charged for a plain YUV target, in contrast to the YUVJ
        // case that follows.
        case COLOR_YUV: ok = src_color == COLOR_YUV; break;
        case COLOR_YUVJ:
            ok = src_color == COLOR_YUVJ || src_color == COLOR_YUV || src_color == COLOR_GRAY;
            break;
        // Reached for an XYZ target, which accepts an XYZ source and nothing else.
        default: ok = src_color == dst_color; break;
        }
        // Gathers the verdict of all cases in one place, so the flag and the penalty always go
        // together.
        if (!ok) {
            loss |= NX_LOSS_FLAG_COLORSPACE;
            // Scaled by the shallower first component, as conversion errors weigh more with few
            // bits. From rgb24 to yuv420p the charge is 3 * 65536 >> 7 = 1536; to a target whose
            // first component has a single bit, such as bgr4, a YUV source would pay the full 3 *
            // 65536.
            score -= (nb * 65536) >> (NXMIN(dst->comp[0].depth, src->comp[0].depth) - 1);
        }
    }

    // Dropping colour altogether is the dearest loss at 131072 points, twice the charge for losing
    // alpha. A palette source counts as coloured here, because get_color_type puts it with RGB.
    if (dst_color == COLOR_GRAY && src_color != COLOR_GRAY &&
        (consider & NX_LOSS_FLAG_CHROMA)) {
        loss |= NX_LOSS_FLAG_CHROMA;
        score -= 2 * 65536;
    }
    // Charged when the source has alpha and the target does not; gaining an unused alpha channel
    // costs nothing. The consider bit lets callers say that the source alpha carries nothing, as
    // nx_get_pix_fmt_loss does for has_alpha 0.
    if (!(dst->flags & NX_PIX_FMT_FLAG_ALPHA) && (src->flags & NX_PIX_FMT_FLAG_ALPHA) &&
        (consider & NX_LOSS_FLAG_ALPHA)) {
        loss |= NX_LOSS_FLAG_ALPHA;
        score -= 65536;
    }
    // Squeezing an image into 256 palette entries costs extra on top of the depth charge. Gray
    // without relevant alpha is exempt, since 256 entries are enough for every 8-bit gray level;
    // gray with alpha needs more combinations than that and is charged.
    if (dst_pal8 && (consider & NX_LOSS_FLAG_COLORQUANT) && src_pix_fmt != NX_PIX_FMT_PAL8 &&
        (src_color != COLOR_GRAY ||
         ((src->flags & NX_PIX_FMT_FLAG_ALPHA) && (consider & NX_LOSS_FLAG_ALPHA)))) {
        loss |= NX_LOSS_FLAG_COLORQUANT;
        score -= 65536;
    }

    *lossp = loss;
    // Scores are meant to be compared for the same source and the same consider bits; a single
    // value has no meaning by itself beyond its sign.
    return score;
}

// Lists what a conversion would lose as a set of flags, with 0 for the same software format. It
// discards the score and keeps its negative codes, so test for a negative result before reading
// bits: two different hardware formats give -2, which is no set of flags.
int nx_get_pix_fmt_loss(int dst_pix_fmt, int src_pix_fmt, int has_alpha)
{
    // Left unset on purpose: the scorer fills it on each path that returns a non-negative score,
    // and other paths leave this function before it is read.
    int loss;
    // Looks at all eight loss bits, except the alpha one when the caller says that the source
    // alpha does not matter.
    int ret = kr_get_pix_fmt_score(dst_pix_fmt, src_pix_fmt, &loss,
                                   has_alpha ? 0xFF : 0xFF & ~NX_LOSS_FLAG_ALPHA);
    // Passes the scorer's code through unchanged, including -1 for a hardware format converted to
    // itself.
    if (ret < 0)
        return ret;
    return loss;
}

// Picks the better of two targets for a source. *loss_ptr works in both directions: on entry its
// set bits name losses to ignore, on return it holds the losses of the chosen format or a negative
// code. It must be initialised, with 0 to weigh everything, and set again before it is used for
// another comparison. Null means weigh everything and report nothing.
int nx_find_best_pix_fmt_of_2(int dst_pix_fmt1, int dst_pix_fmt2, int src_pix_fmt,
                              int has_alpha, int *loss_ptr)
{
    // The descriptors show which ids are valid, and the tie-break below needs their sizes.
    const NXPixFmtDescriptor *desc1 = nx_pix_fmt_desc_get(dst_pix_fmt1);
    const NXPixFmtDescriptor *desc2 = nx_pix_fmt_desc_get(dst_pix_fmt2);
    int dst;

    // An unknown candidate loses without scoring, so a caller can start a search with the none id
    // as the best so far. If both are unknown the second id is returned, which is then not a
    // usable format.
    if (!desc1) {
        dst = dst_pix_fmt2;
    } else if (!desc2) {
        dst = dst_pix_fmt1;
    } else {
        // The caller's set lists accepted losses and the scorer wants those to count, hence the
        // complement. The cast keeps it an unsigned operation.
        unsigned consider = loss_ptr ? ~(unsigned)*loss_ptr : ~0u;
        // Keeps the eight bits used as loss flags, matching the mask in nx_get_pix_fmt_loss.
        consider &= 0xFF;
        if (!has_alpha)
            consider &= ~NX_LOSS_FLAG_ALPHA;
        // Required by the scorer but not used for the decision; the reported loss is computed
        // afresh below.
        int loss1, loss2;
        // Both candidates are judged with the same source and the same mask, which is what makes
        // the two scores comparable. Negative codes take part as well: an identical hardware
        // format at -1 beats another at -2.
        int score1 = kr_get_pix_fmt_score(dst_pix_fmt1, src_pix_fmt, &loss1, consider);
        int score2 = kr_get_pix_fmt_score(dst_pix_fmt2, src_pix_fmt, &loss2, consider);
        // Ties are common because many layouts differ in component order alone. From yuv444p,
        // yuv422p loses 512 and yuv420p loses 1024 - 512 = 512, so the storage size has to decide.
        if (score1 == score2) {
            // Padded size, because memory use is the question here: rgb24 with 24 bits is
            // preferred to rgb0 with 32, though both hold 24 meaningful bits.
            int bpp1 = nx_get_padded_bits_per_pixel(desc1);
            int bpp2 = nx_get_padded_bits_per_pixel(desc2);
            // In the yuv444p example this compares 16 with 12 bits and selects yuv420p. If the
            // sizes agree as well, the format with fewer components wins, and on a full tie the
            // first argument does, so the order of the arguments can matter.
            if (bpp1 != bpp2)
                dst = bpp1 < bpp2 ? dst_pix_fmt1 : dst_pix_fmt2;
            else
                dst = desc1->nb_components <= desc2->nb_components ? dst_pix_fmt1
                                                                   : dst_pix_fmt2;
        } else {
            // The higher score is the smaller loss. The scores differ at this point, so either
            // side of the comparison could be tested.
            dst = score1 < score2 ? dst_pix_fmt2 : dst_pix_fmt1;
        }
    }

    // Recomputed over the full set of flags, so losses the caller chose to ignore are reported
    // too. This also covers the branches above in which no score was taken.
    if (loss_ptr)
        *loss_ptr = nx_get_pix_fmt_loss(dst, src_pix_fmt, has_alpha);
    // One of the two ids passed in, not a third format; it is unknown to the table if both
    // arguments were.
    return dst;
}

// Extracts w samples of component c from row y, starting at sample x, as plain integers without
// shift or packing. x, y and w count samples of that component, not luma pixels, so a chroma row
// of yuv420p has half the width. Elements of dst are 32 bits wide if dst_element_size is 4,
// otherwise 16 bits, which cuts deeper samples. The caller keeps the ranges inside the image.
void nx_read_image_line2(void *dst, const uint8_t *const data[4], const int linesize[4],
                         const NXPixFmtDescriptor *desc, int x, int y, int c, int w,
                         int read_pal_component, int dst_element_size)
{
    // For palette formats c picks the byte of the palette entry; the index
    // itself is always component 0.
    const bool pal = read_pal_component && (desc->flags & NX_PIX_FMT_FLAG_PAL);
    // Copied by value, so the loops work on a local descriptor. Without the palette request c
    // names a component directly and must be below 4, the size of the component array.
    const NXComponentDescriptor comp = desc->comp[pal ? 0 : c];
    // Components a format does not have are zero in the table, as are those of hardware formats.
    // dst is left as it was, so a caller must not expect zeros in it.
    if (!comp.depth)
        return;
    // Computed in 64 bits because a depth of 32 would make a 32-bit shift undefined; there it
    // gives 0xFFFFFFFF, and for depth 10 it gives 0x3FF.
    const uint32_t mask = (uint32_t)((1ULL << comp.depth) - 1);
    // The flag applies to samples wider than a byte and to the byte offset of narrow ones.
    // Bitstream formats do not look at it.
    const bool be = desc->flags & NX_PIX_FMT_FLAG_BE;
    // The cast makes the product pointer-sized, so large images do not overflow an int, and a
    // negative line size, as used for images stored bottom up, steps backwards correctly.
    const uint8_t *line = data[comp.plane] + (ptrdiff_t)y * linesize[comp.plane];
    // Both views of dst are prepared and one is used, according to the element size. dst must be
    // aligned for the chosen type.
    uint16_t *dst16 = static_cast<uint16_t *>(dst);
    uint32_t *dst32 = static_cast<uint32_t *>(dst);

    // The one place where a decoded value reaches the output, so the palette lookup and the choice
    // of width apply alike to the three loops below.
    auto store = [&](int i, uint32_t val) {
        // The value read is an index here, and data[1] holds the palette with four bytes per
        // entry: index 5 with c = 2 reads byte 22. No bound is checked, so the palette has to
        // cover the indices that occur.
        if (pal)
            val = data[1][4 * val + c];
        // Any size other than 4 is treated as 16 bits; the cast then drops the upper half of a
        // 32-bit sample.
        if (dst_element_size == 4)
            dst32[i] = val;
        else
            dst16[i] = (uint16_t)val;
    };

    // In bitstream formats step and offset are counted in bits, in others in bytes, so the two
    // cases need separate address arithmetic.
    if (desc->flags & NX_PIX_FMT_FLAG_BITSTREAM) {
        // Steps above 8 mark formats that pack a pixel into one 32-bit word, such as xv30be with
        // step 32; smaller steps mean several pixels in a byte.
        if (comp.step > 8) {
            // Components packed in big-endian 32-bit words.
            const uint8_t *p = line + 4 * (ptrdiff_t)x;
            // The offset counts from the least significant bit of the word: with offset 10 and
            // depth 10 a sample of xv30be fills bits 10 to 19.
            for (int i = 0; i < w; i++, p += 4)
                store(i, (rb32(p) >> comp.offset) & mask);
        } else {
            // Distance in bits from the start of the row, computed in pointer width. Pixels fill a
            // byte from its high end, unlike the offsets in the word case above.
            ptrdiff_t skip = (ptrdiff_t)x * comp.step + comp.offset;
            // Byte holding the first sample; the remaining skip & 7 bits go into the shift below.
            const uint8_t *p = line + (skip >> 3);
            // Right shift that brings the sample down to bit 0. In monow pixel 3 gives skip 3 and
            // 8 - 1 - 3 = 4. The sample must lie within one byte, which holds for the 1- and 2-bit
            // components using this path. The descriptor's own shift, 7 for monob, plays no part
            // here.
            int shift = 8 - comp.depth - (int)(skip & 7);
            // Moves through the row by adjusting the shift and steps to the next byte when the
            // shift goes below zero.
            for (int i = 0; i < w; i++) {
                // The mask removes the pixels to the left in the same byte, which the shift leaves
                // in place above the sample.
                store(i, (uint32_t)(*p >> shift) & mask);
                // The next pixel lies further to the right in the byte, so it needs a smaller
                // shift.
                shift -= comp.step;
                // Advances the pointer when the byte is used up: a shift of 0 minus step 1 gives
                // -1, and -1 >> 3 is -1, so p moves forward by one. For a shift that is still 0 to
                // 7 the term is 0.
                p -= shift >> 3;
                // Brings a negative shift back into the new byte: -1 becomes 7, the leftmost
                // pixel, and for bgr4 -4 becomes 4.
                shift &= 7;
            }
        }
    } else {
        // Decides by the highest bit a sample touches, not by its depth alone. The 5-bit red of
        // rgb565le has shift 3, ends at bit 8 and can be read as one byte; its 6-bit green has
        // shift 5, ends at bit 11 and needs 16 bits.
        const bool is_8bit = comp.shift + comp.depth <= 8;
        // Also true for samples of up to 8 bits, so the byte case has to be tested first. Anything
        // wider is read as 32 bits.
        const bool is_16bit = comp.shift + comp.depth <= 16;
        // A one-byte sample of a big-endian 16-bit word lies in its second byte.
        const uint8_t *p = line + ((ptrdiff_t)x * comp.step + comp.offset + (is_8bit && be));
        // Steps are bytes between samples of the same component, which passes over the interleaved
        // neighbours: U of yuyv422 has offset 1 and step 4, so its samples are at bytes 1, 5, 9
        // and so on.
        for (int i = 0; i < w; i++, p += comp.step) {
            // Reads the smallest unit that contains the sample, in the byte order of the format.
            // In rgb565be red has offset -1, which the correction above turns into byte 0, the
            // high byte of the word; blue with offset 0 lands on byte 1.
            uint32_t unit = is_8bit    ? *p
                            : is_16bit ? (be ? rb16(p) : rl16(p))
                                       : (be ? rb32(p) : rl32(p));
            // Shifting first and masking after removes padding below and neighbours above. In
            // p010le the 10 bits stand at the top, so a unit of 0xFFC0 becomes 0x3FF.
            store(i, (unit >> comp.shift) & mask);
        }
    }
}

// Convenience form for 16-bit output. Components deeper than 16 bits lose their upper bits this
// way; for those use the general function with 4-byte elements.
void nx_read_image_line(uint16_t *dst, const uint8_t *const data[4], const int linesize[4],
                        const NXPixFmtDescriptor *desc, int x, int y, int c, int w,
                        int read_pal_component)
{
    // The element size of 2 has to agree with the uint16_t buffer, as the callee sees an untyped
    // pointer.
    nx_read_image_line2(dst, data, linesize, desc, x, y, c, w, read_pal_component, 2);
}

// Inverse of nx_read_image_line2: packs w values into component c of row y. Outside the 32-bit
// word formats the bits are or-ed in, so that components sharing a byte or word can be written one
// after another. The destination must therefore be zeroed first, and values must fit the component
// depth, or old and excess bits mix with the new ones. Palette formats take indices here.
void nx_write_image_line2(const void *src, uint8_t *const data[4], const int linesize[4],
                          const NXPixFmtDescriptor *desc, int x, int y, int c, int w,
                          int src_element_size)
{
    // c picks a descriptor component directly; unlike the reader there is no palette mode, so pal8
    // can be written through component 0 alone.
    const NXComponentDescriptor comp = desc->comp[c];
    // Absent components are skipped without an error, so a caller may loop over four components
    // for any format and the image stays untouched for those that do not exist.
    if (!comp.depth)
        return;
    // Needed here just for the 32-bit word formats, where it both clears the old field and limits
    // the new value.
    const uint32_t mask = (uint32_t)((1ULL << comp.depth) - 1);
    // Has the same meaning as in the reader, so that the two address the same bytes and a written
    // row reads back unchanged.
    const bool be = desc->flags & NX_PIX_FMT_FLAG_BE;
    // Same row address as in the reader, with the product in pointer width and negative line sizes
    // allowed.
    uint8_t *line = data[comp.plane] + (ptrdiff_t)y * linesize[comp.plane];
    const uint16_t *src16 = static_cast<const uint16_t *>(src);
    const uint32_t *src32 = static_cast<const uint32_t *>(src);
    // Widens either source type to 32 bits, so the packing code below exists once. The size must
    // match the real type of src, since the pointer carries no type.
    auto load = [&](int i) -> uint32_t {
        return src_element_size == 4 ? src32[i] : src16[i];
    };

    // Mirrors the branches of the reader; a change to the layout rules has to be made in both
    // functions.
    if (desc->flags & NX_PIX_FMT_FLAG_BITSTREAM) {
        // Separates the formats with a pixel per 32-bit word from those with several pixels per
        // byte.
        if (comp.step > 8) {
            // Rewrites only this component's bits, so neighbours survive.
            uint8_t *p = line + 4 * (ptrdiff_t)x;
            // x counts pixels and a pixel takes four bytes, so the pointer goes forward one word
            // at a time.
            for (int i = 0; i < w; i++, p += 4) {
                // Clears the field first. With offset 10 and depth 10 the bits 10 to 19 become
                // zero and the other 22 keep their value, so this format can be written over old
                // contents.
                uint32_t word = rb32(p) & ~(mask << comp.offset);
                // The value is masked before it is shifted, so excess bits cannot run into the
                // neighbouring component.
                wb32(p, word | ((load(i) & mask) << comp.offset));
            }
        } else {
            // Position in bits, as in the reader: pixel 5 of the green component of bgr4 gives 5 *
            // 4 + 1 = 21, that is byte 2 and bit 5 from the left.
            ptrdiff_t skip = (ptrdiff_t)x * comp.step + comp.offset;
            // The remainder of the division by 8 is not lost; it enters the shift on the next
            // line.
            uint8_t *p = line + (skip >> 3);
            // Left shift for the sample inside its byte; in the bgr4 example 8 - 2 - 5 = 1, so the
            // two bits go to positions 1 and 2.
            int shift = 8 - comp.depth - (int)(skip & 7);
            // Several rounds may hit the same byte, which is why the bits are or-ed and the byte
            // is not assigned: eight pixels of monow share one.
            for (int i = 0; i < w; i++) {
                *p |= (uint8_t)(load(i) << shift);
                // Same walk to the right as in the reader.
                shift -= comp.step;
                // Moves on to the next byte once the shift has gone negative and stays put
                // otherwise; the right shift of a negative value gives -1 here.
                p -= shift >> 3;
                // Has to follow the pointer step, which needs the negative value; with the two
                // lines exchanged the pointer would not move.
                shift &= 7;
            }
        }
    } else {
        // Same classification as in the reader, based on shift plus depth. Both sides must agree,
        // since for big-endian formats it also decides which byte of the word is used.
        const bool is_8bit = comp.shift + comp.depth <= 8;
        const bool is_16bit = comp.shift + comp.depth <= 16;
        // The added 1 sends a narrow sample of a big-endian word to its low byte. The high byte is
        // reached by a table offset of -1, as for red in rgb565be.
        uint8_t *p = line + ((ptrdiff_t)x * comp.step + comp.offset + (is_8bit && be));
        // The step passes over the samples of other components in the same plane, so one call
        // fills one component and a packed image takes a call per component.
        for (int i = 0; i < w; i++, p += comp.step) {
            // Moves the sample to its place in the unit, for example 0x3FF << 6 = 0xFFC0 for
            // p010le, whose low six bits stay empty. The value is not masked here, so its range is
            // up to the caller.
            uint32_t v = load(i) << comp.shift;
            if (is_8bit) {
                *p |= (uint8_t)v;
            } else if (is_16bit) {
                // Reads the unit and writes it back because it may already hold other components:
                // green in rgb565le, 63 << 5 = 0x07E0, shares its word with red and blue. The
                // order of the write calls does not matter for that reason.
                if (be)
                    wb16(p, rb16(p) | v);
                else
                    wl16(p, rl16(p) | v);
            } else {
                // Units above 16 bits, such as the 32-bit samples of gbrpf32le or rgba128be. The
                // integers are stored bit for bit, so for float formats the caller supplies the
                // bit pattern and not a number to convert.
                if (be)
                    wb32(p, rb32(p) | v);
                else
                    wl32(p, rl32(p) | v);
            }
        }
    }
}

// Convenience form for 16-bit input. The rule that the destination must be zeroed beforehand
// applies to it as well.
void nx_write_image_line(const uint16_t *src, uint8_t *const data[4], const int linesize[4],
                         const NXPixFmtDescriptor *desc, int x, int y, int c, int w)
{
    // Passes element size 2 to match the uint16_t source; a 4 here would make the callee read past
    // the end of the caller's array.
    nx_write_image_line2(src, data, linesize, desc, x, y, c, w, 2);
}

// Gives a static string such as "tv" for 1, or null outside the table. This and the other name
// functions below hand out table storage, which the caller must not free.
const char *nx_color_range_name(int range)
{
    return enum_name(color_range_names, range);
}

// Handles one value that has no entry in the table before falling back to the normal lookup.
const char *nx_color_primaries_name(int primaries)
{
    // Tested by value before the table is consulted, since the table knows no name for it and
    // could not give this answer.
    if (primaries == NXCOL_PRI_V_GAMUT)
        return "vgamut";
    // May be null for a value inside the range, as 13 to 21 have no names, so check the result
    // before printing it.
    return enum_name(color_primaries_names, primaries);
}

// Built like the primaries function, with "vlog" as the one name kept outside the table.
const char *nx_color_transfer_name(int transfer)
{
    if (transfer == NXCOL_TRC_V_LOG)
        return "vlog";
    // Values 0 and 3 both give "reserved", so different values can share a name.
    return enum_name(color_transfer_names, transfer);
}

// A value of 0 gives "gbr", a real matrix, while unset values are named "unknown" at 2.
const char *nx_color_space_name(int space)
{
    return enum_name(color_space_names, space);
}

// Names the place; for its coordinates use nx_chroma_location_enum_to_pos, which rejects the
// unspecified value that has a name here.
const char *nx_chroma_location_name(int location)
{
    return enum_name(chroma_location_names, location);
}

// Value 2 gives "straight"; a value of 3 or more, or a negative one, gives null.
const char *nx_alpha_mode_name(int mode)
{
    return enum_name(alpha_mode_names, mode);
}

// Inverse of nx_color_range_name. Null and unknown names give the same negative error, and the
// names have to match in case as well.
int nx_color_range_from_name(const char *name)
{
    return enum_from_name(color_range_names, name);
}

// Inverse of nx_color_primaries_name: the table is searched first and the extra name is tried
// after a miss.
int nx_color_primaries_from_name(const char *name)
{
    int ret = enum_from_name(color_primaries_names, name);
    // The null test is needed although the table search already failed: a null name also ends up
    // here with a negative result, and strcmp must not see it.
    if (ret < 0 && name && !strcmp(name, "vgamut"))
        return NXCOL_PRI_V_GAMUT;
    // Either a table index or the error of the search; "ebu3213" gives 22 in spite of the unnamed
    // values before it.
    return ret;
}

// Inverse of nx_color_transfer_name, except that "reserved" gives 0 for both values that carry the
// name.
int nx_color_transfer_from_name(const char *name)
{
    int ret = enum_from_name(color_transfer_names, name);
    // Same guard as for the primaries, as null has also failed in the search above.
    if (ret < 0 && name && !strcmp(name, "vlog"))
        return NXCOL_TRC_V_LOG;
    return ret;
}

// Inverse of nx_color_space_name for all values in the table, as their names are distinct. "gbr"
// gives 0, so test for a negative result and not for zero to detect failure.
int nx_color_space_from_name(const char *name)
{
    return enum_from_name(color_space_names, name);
}

// "unspecified" is an accepted name and gives its own value, which is different from the negative
// error for unknown text.
int nx_chroma_location_from_name(const char *name)
{
    return enum_from_name(chroma_location_names, name);
}

// For example "premultiplied" gives 1; abbreviations are not accepted, as the comparison covers
// the whole name.
int nx_alpha_mode_from_name(const char *name)
{
    return enum_from_name(alpha_mode_names, name);
}

// Translates a location into coordinates, for instance "topleft", value 3, into 0 and 0. xpos and
// ypos must be valid pointers and are written on success alone.
int nx_chroma_location_enum_to_pos(int *xpos, int *ypos, int pos)
{
    // The unspecified value is refused along with those out of range. It has no position, and the
    // index pos - 1 below would be negative for it.
    if (pos <= NXCHROMA_LOC_UNSPECIFIED || pos >= NXCHROMA_LOC_NB)
        return NXERROR(EINVAL);
    *xpos = chroma_positions[pos - 1].x;
    *ypos = chroma_positions[pos - 1].y;
    return 0;
}

// Searches the same table the other way round and takes exact coordinates alone: 0 and 128 give
// "left", but 0 and 127 match nothing and are not rounded.
int nx_chroma_location_pos_to_enum(int xpos, int ypos)
{
    // Starts after the unspecified value for the same reason as above, the table being shifted by
    // one. The positions are all different, so at most one can match.
    for (int pos = NXCHROMA_LOC_UNSPECIFIED + 1; pos < NXCHROMA_LOC_NB; pos++) {
        // Both coordinates have to agree, since x = 0 alone is shared by three locations: left,
        // topleft and bottomleft.
        if (chroma_positions[pos - 1].x == xpos && chroma_positions[pos - 1].y == ypos)
            return pos;
    }
    // A position without a match is no error but counts as unspecified, so the result is always a
    // value that nx_chroma_location_name can name.
    return NXCHROMA_LOC_UNSPECIFIED;
}
