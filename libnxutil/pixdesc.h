// Pixel-format descriptors: how the samples of every pixel-format id lie in
// memory, lookups by id and name, derived sizes, a generic line reader and
// writer, the loss-aware choice between candidate formats, and the names of
// the colour enumerations.
#pragma once

#include <cstdint>

#include "libnxutil/pixfmt.h"

struct NXComponentDescriptor {
    int plane;  // plane (0..3) holding the component
    int step;   // bytes (bits for bitstream formats) between adjacent samples
    int offset; // bytes (bits) before the first sample in a line
    int shift;  // low bits to drop after reading the unit holding the sample
    int depth;  // significant bits
};

struct NXPixFmtDescriptor {
    const char *name;
    uint8_t nb_components;
    uint8_t log2_chroma_w; // luma width >> this = chroma width (rounded up)
    uint8_t log2_chroma_h;
    uint64_t flags;
    // Y, U, V, A for YUV; R, G, B, A for RGB, GBR and Bayer; Y, A for gray;
    // X, Y, Z; the index for palette formats.
    NXComponentDescriptor comp[4];
    const char *alias; // comma-separated further names, or null
};

#define NX_PIX_FMT_FLAG_BE        (1ULL << 0)
#define NX_PIX_FMT_FLAG_PAL       (1ULL << 1)
#define NX_PIX_FMT_FLAG_BITSTREAM (1ULL << 2)
#define NX_PIX_FMT_FLAG_HWACCEL   (1ULL << 3)
#define NX_PIX_FMT_FLAG_PLANAR    (1ULL << 4)
#define NX_PIX_FMT_FLAG_RGB       (1ULL << 5)
#define NX_PIX_FMT_FLAG_ALPHA     (1ULL << 7)
#define NX_PIX_FMT_FLAG_BAYER     (1ULL << 8)
#define NX_PIX_FMT_FLAG_FLOAT     (1ULL << 9)
#define NX_PIX_FMT_FLAG_XYZ       (1ULL << 10)

// Loss kinds of a pixel-format conversion.
#define NX_LOSS_FLAG_RESOLUTION        0x0001
#define NX_LOSS_FLAG_DEPTH             0x0002
#define NX_LOSS_FLAG_COLORSPACE        0x0004
#define NX_LOSS_FLAG_ALPHA             0x0008
#define NX_LOSS_FLAG_COLORQUANT        0x0010
#define NX_LOSS_FLAG_CHROMA            0x0020
#define NX_LOSS_FLAG_EXCESS_RESOLUTION 0x0040
#define NX_LOSS_FLAG_EXCESS_DEPTH      0x0080

const NXPixFmtDescriptor *nx_pix_fmt_desc_get(int pix_fmt);
const NXPixFmtDescriptor *nx_pix_fmt_desc_next(const NXPixFmtDescriptor *prev);
int nx_pix_fmt_desc_get_id(const NXPixFmtDescriptor *desc);

const char *nx_get_pix_fmt_name(int pix_fmt);
// Id for a name or alias; -1 when nothing matches.
int nx_get_pix_fmt(const char *name);
// One line of the format listing (a header for a negative id).
char *nx_get_pix_fmt_string(char *buf, int buf_size, int pix_fmt);

int nx_get_bits_per_pixel(const NXPixFmtDescriptor *desc);
int nx_get_padded_bits_per_pixel(const NXPixFmtDescriptor *desc);
int nx_pix_fmt_get_chroma_sub_sample(int pix_fmt, int *h_shift, int *v_shift);
int nx_pix_fmt_count_planes(int pix_fmt);
int nx_pix_fmt_swap_endianness(int pix_fmt);

int nx_get_pix_fmt_loss(int dst_pix_fmt, int src_pix_fmt, int has_alpha);
int nx_find_best_pix_fmt_of_2(int dst_pix_fmt1, int dst_pix_fmt2, int src_pix_fmt,
                              int has_alpha, int *loss_ptr);
int kr_get_pix_fmt_score(int dst_pix_fmt, int src_pix_fmt, int *lossp,
                         unsigned consider);

// Reads w samples of component c of line y from pixel x, as 32-bit values
// when dst_element_size is 4 and as 16-bit values otherwise.
void nx_read_image_line2(void *dst, const uint8_t *const data[4], const int linesize[4],
                         const NXPixFmtDescriptor *desc, int x, int y, int c, int w,
                         int read_pal_component, int dst_element_size);
void nx_read_image_line(uint16_t *dst, const uint8_t *const data[4], const int linesize[4],
                        const NXPixFmtDescriptor *desc, int x, int y, int c, int w,
                        int read_pal_component);
// The inverse; ORs into the destination, whose component bits must be clear
// (except for the 32-bit packed bitstream formats, which are rewritten).
void nx_write_image_line2(const void *src, uint8_t *const data[4], const int linesize[4],
                          const NXPixFmtDescriptor *desc, int x, int y, int c, int w,
                          int src_element_size);
void nx_write_image_line(const uint16_t *src, uint8_t *const data[4], const int linesize[4],
                         const NXPixFmtDescriptor *desc, int x, int y, int c, int w);

// Value to name (null when unnamed) and name to value (-22 when unknown).
const char *nx_color_range_name(int range);
const char *nx_color_primaries_name(int primaries);
const char *nx_color_transfer_name(int transfer);
const char *nx_color_space_name(int space);
const char *nx_chroma_location_name(int location);
const char *nx_alpha_mode_name(int mode);
int nx_color_range_from_name(const char *name);
int nx_color_primaries_from_name(const char *name);
int nx_color_transfer_from_name(const char *name);
int nx_color_space_from_name(const char *name);
int nx_chroma_location_from_name(const char *name);
int nx_alpha_mode_from_name(const char *name);

// Chroma position in 1/256 of a luma sample from the top-left luma sample.
int nx_chroma_location_enum_to_pos(int *xpos, int *ypos, int pos);
int nx_chroma_location_pos_to_enum(int xpos, int ypos);
