// Image layout, allocation, copying and filling.
#include "libnxutil/imgutils.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/version.h"
#include "libnxutil/x86/imgutils.h"

namespace {

// Logging context of the size checks: attributes messages to the caller's
// context, shifted by the caller's level offset.
struct ImgUtils {
    // The class pointer comes first, and nx_image_check_size2 fills the struct positionally, so
    // reordering the fields would break both that initialiser and the logging.
    const NXClass *cls;
    // imgutils_class publishes the positions of this field and log_ctx through offsetof, which is
    // how the logger reaches them from a bare struct pointer.
    int log_offset;
    void *log_ctx;
};

const NXClass imgutils_class = {
    .class_name = "IMGUTILS",
    .item_name = nx_default_item_name,
    .version = LIBNXUTIL_VERSION_INT,
    .log_level_offset_offset = offsetof(ImgUtils, log_offset),
    .parent_log_context_offset = offsetof(ImgUtils, log_ctx),
};

// A palette takes 256 entries of 4 bytes, 1024 bytes in total, whatever the picture size.
constexpr int PALETTE_SIZE = 256 * 4;
// Upper limit in bytes for one plane's repeating block in nx_image_fill_color; it also sizes the
// sample array there.
constexpr int MAX_CLEAR_BLOCK = 32;

// A power of two has a single bit set, so clearing its lowest set bit leaves zero: 8 & 7 is 0,
// while 12 & 11 is 8. Zero would pass the bit test, hence the separate positive check.
bool valid_align(int align)
{
    return align > 0 && !(align & (align - 1));
}

// Rounds every line size up to align; -22 on an invalid alignment or when a
// rounded size would leave the int range.
int align_linesizes(int linesizes[4], int align)
{
    if (!valid_align(align))
        return NXERROR(EINVAL);
    for (int i = 0; i < 4; i++) {
        // Tested before rounding because NXALIGN adds up to align - 1 and would overflow a signed
        // int. With align 16, a line of 101 bytes becomes 112. Entries are changed in place, so a
        // failure can leave earlier ones already rounded.
        if (linesizes[i] > INT_MAX - (align - 1))
            return NXERROR(EINVAL);
        linesizes[i] = NXALIGN(linesizes[i], align);
    }
    return 0;
}

// Multiplies the largest component step of a plane by its width in pixels or chroma samples. The
// result is unpadded; callers apply alignment afterwards.
int image_get_linesize(int width, int max_step, int max_step_comp,
                       const NXPixFmtDescriptor *desc)
{
    if (!desc || width < 0)
        return NXERROR(EINVAL);
    // The component with the largest step decides whether the width is subsampled. In a packed
    // plane with luma step 2, chroma step 4 and log2_chroma_w 1, chroma wins: width 5 becomes 3
    // groups of 4 bytes, 12 in total.
    int s = (max_step_comp == 1 || max_step_comp == 2) ? desc->log2_chroma_w : 0;
    int shifted_w = NX_CEIL_RSHIFT(width, s);
    // The zero test guards the division, and the division keeps the product below from
    // overflowing.
    if (shifted_w && max_step > INT_MAX / shifted_w)
        return NXERROR(EINVAL);
    int linesize = max_step * shifted_w;
    // Bitstream formats give steps in bits, so the product is a bit count. Ten pixels of 1 bit are
    // 10 bits, which need 2 bytes.
    if (desc->flags & NX_PIX_FMT_FLAG_BITSTREAM)
        linesize = (linesize >> 3) + ((linesize & 7) != 0); // bits to whole bytes
    return linesize;
}

// Number of planes addressed by the components (largest plane index + 1).
int planes_used(const NXPixFmtDescriptor *desc)
{
    // Starts at 0, so a descriptor without components uses no planes. A palette is not counted,
    // since no component refers to it; the callers handle it separately.
    int nb = 0;
    for (int c = 0; c < desc->nb_components; c++)
        nb = NXMAX(nb, desc->comp[c].plane + 1);
    return nb;
}

// Returns null for unknown formats and also for hardware ones, so callers treat both as
// unsupported with a single null test.
const NXPixFmtDescriptor *software_desc(int pix_fmt)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(pix_fmt);
    if (!desc || (desc->flags & NX_PIX_FMT_FLAG_HWACCEL))
        return nullptr;
    return desc;
}

using CopyPlaneFn = void (*)(uint8_t *, ptrdiff_t, const uint8_t *, ptrdiff_t, ptrdiff_t,
                             int);

// Shared body of the ordinary and uncached image copies, which differ in line size type and in the
// plane copier passed in. It returns nothing, so an unsupported format leaves the destination
// unchanged without an error code.
template <typename LineSize>
void image_copy(uint8_t *const dst_data[4], const LineSize dst_linesizes[4],
                const uint8_t *const src_data[4], const LineSize src_linesizes[4],
                int pix_fmt, int width, int height, CopyPlaneFn copy_plane)
{
    const NXPixFmtDescriptor *desc = software_desc(pix_fmt);
    if (!desc)
        return;

    // Plane 1 of a palette format is a fixed table, not picture lines, so it is copied whole and
    // only when both sides supply one. The indexes in plane 0 take one byte per pixel, so width
    // serves as the byte count.
    if (desc->flags & NX_PIX_FMT_FLAG_PAL) {
        copy_plane(dst_data[0], dst_linesizes[0], src_data[0], src_linesizes[0], width,
                   height);
        if (dst_data[1] && src_data[1])
            memcpy(dst_data[1], src_data[1], PALETTE_SIZE);
        return;
    }

    int planes_nb = planes_used(desc);
    for (int i = 0; i < planes_nb; i++) {
        // Only the bytes that hold pixels are copied; padding up to the line size is left alone,
        // and the two images may have different line sizes.
        int bwidth = nx_image_get_linesize(pix_fmt, width, i);
        if (bwidth < 0) {
            nx_log(nullptr, NX_LOG_ERROR, "nx_image_get_linesize failed\n");
            return;
        }
        // Planes 1 and 2 have subsampled heights, rounded up so that an odd last line keeps its
        // chroma: height 5 with a shift of 1 gives 3 lines. Plane 3 has full height.
        int h = (i == 1 || i == 2) ? NX_CEIL_RSHIFT(height, desc->log2_chroma_h) : height;
        copy_plane(dst_data[i], dst_linesizes[i], src_data[i], src_linesizes[i], bwidth, h);
    }
}

// Fills dst_size bytes with a repeating block of clear_size bytes.
void fill_with_block(uint8_t *dst, int dst_size, const uint8_t *clear, int clear_size)
{
    // A block of equal bytes, such as zero or 8-bit grey, can be written by one memset.
    bool same = true;
    for (int i = 1; i < clear_size; i++) {
        if (clear[i] != clear[0]) {
            same = false;
            break;
        }
    }
    if (same) {
        memset(dst, clear[0], dst_size);
        return;
    }
    // A line shorter than the block takes only the start of it, which keeps the first copy within
    // dst_size.
    clear_size = NXMIN(clear_size, dst_size);
    memcpy(dst, clear, clear_size);
    // The remainder is produced from the block just written, reading clear_size bytes back, so the
    // memcpy above has to come first.
    nx_memcpy_backptr(dst + clear_size, clear_size, dst_size - clear_size);
}

} // namespace

void nx_image_fill_max_pixsteps(int max_pixsteps[4], int max_pixstep_comps[4],
                                const NXPixFmtDescriptor *pixdesc)
{
    memset(max_pixsteps, 0, 4 * sizeof(max_pixsteps[0]));
    if (max_pixstep_comps)
        memset(max_pixstep_comps, 0, 4 * sizeof(max_pixstep_comps[0]));

    // Walks all four descriptor entries, not nb_components, so unused entries need a step of 0 to
    // have no effect. The strict comparison keeps the first component on a tie: with components 1
    // and 2 both of step 2 on plane 1, component 1 is recorded.
    for (int i = 0; i < 4; i++) {
        const NXComponentDescriptor &comp = pixdesc->comp[i];
        if (comp.step > max_pixsteps[comp.plane]) {
            max_pixsteps[comp.plane] = comp.step;
            if (max_pixstep_comps)
                max_pixstep_comps[comp.plane] = i;
        }
    }
}

int nx_image_get_linesize(int pix_fmt, int width, int plane)
{
    const NXPixFmtDescriptor *desc = software_desc(pix_fmt);
    if (!desc || plane < 0 || plane > 3)
        return NXERROR(EINVAL);
    // Steps are worked out for all four planes though one is asked for. A plane without components
    // keeps step 0 and yields a line size of 0, not an error.
    int max_step[4], max_step_comp[4];
    nx_image_fill_max_pixsteps(max_step, max_step_comp, desc);
    return image_get_linesize(width, max_step[plane], max_step_comp[plane], desc);
}

// Gives unaligned sizes for the four planes, with 0 for unused ones. The array is cleared first,
// but a failure on a later plane leaves the earlier results in place.
int nx_image_fill_linesizes(int linesizes[4], int pix_fmt, int width)
{
    memset(linesizes, 0, 4 * sizeof(linesizes[0]));
    const NXPixFmtDescriptor *desc = software_desc(pix_fmt);
    if (!desc)
        return NXERROR(EINVAL);

    int max_step[4], max_step_comp[4];
    nx_image_fill_max_pixsteps(max_step, max_step_comp, desc);
    for (int i = 0; i < 4; i++) {
        int ret = image_get_linesize(width, max_step[i], max_step_comp[i], desc);
        if (ret < 0)
            return ret;
        linesizes[i] = ret;
    }
    return 0;
}

// Multiplies each line size by the plane's height. Line sizes must not be negative here, unlike in
// the copy functions, because the results are byte counts.
int nx_image_fill_plane_sizes(size_t sizes[4], int pix_fmt, int height,
                              const ptrdiff_t linesizes[4])
{
    memset(sizes, 0, 4 * sizeof(sizes[0]));
    const NXPixFmtDescriptor *desc = software_desc(pix_fmt);
    if (!desc || height < 0)
        return NXERROR(EINVAL);

    for (int i = 0; i < 4; i++) {
        if (linesizes[i] < 0)
            return NXERROR(EINVAL);
    }

    uint64_t size;
    // The product is formed in 64 bits and then compared with SIZE_MAX, which matters where size_t
    // is narrower than 64 bits.
    if (__builtin_mul_overflow((uint64_t)linesizes[0], (uint64_t)height, &size) ||
        size > SIZE_MAX)
        return NXERROR(EINVAL);
    sizes[0] = (size_t)size;

    if (desc->flags & NX_PIX_FMT_FLAG_PAL) {
        // The palette occupies the second slot, so nx_image_fill_pointers places it straight after
        // the index plane.
        sizes[1] = PALETTE_SIZE;
        return 0;
    }

    bool has_plane[4] = { false, false, false, false };
    for (int c = 0; c < desc->nb_components; c++)
        has_plane[desc->comp[c].plane] = true;

    // Stops at the first plane that no component uses, so planes must be numbered without gaps.
    for (int i = 1; i < 4 && has_plane[i]; i++) {
        int h = (i == 1 || i == 2) ? NX_CEIL_RSHIFT(height, desc->log2_chroma_h) : height;
        if (__builtin_mul_overflow((uint64_t)linesizes[i], (uint64_t)h, &size) ||
            size > SIZE_MAX)
            return NXERROR(EINVAL);
        sizes[i] = (size_t)size;
    }
    return 0;
}

// Lays the planes end to end. Line sizes 64, 32, 32 at height 48 with a vertical chroma shift of 1
// give sizes 3072, 768 and 768, so offsets 0, 3072 and 3840 and a total of 4608.
int nx_image_fill_pointers(uint8_t *data[4], int pix_fmt, int height, uint8_t *buf,
                           const int linesizes[4])
{
    memset(data, 0, 4 * sizeof(data[0]));

    ptrdiff_t linesizes1[4];
    size_t sizes[4];
    for (int i = 0; i < 4; i++)
        linesizes1[i] = linesizes[i];
    int ret = nx_image_fill_plane_sizes(sizes, pix_fmt, height, linesizes1);
    if (ret < 0)
        return ret;

    size_t total = 0;
    for (int i = 0; i < 4; i++) {
        // Subtracting from the limit avoids overflowing the sum; total never exceeds INT_MAX, so
        // the subtraction cannot wrap. The return type needs this bound.
        if (sizes[i] > (size_t)INT_MAX - total)
            return NXERROR(EINVAL);
        total += sizes[i];
    }
    // A null buffer makes this a size query: the pointers stay null from the memset above.
    if (!buf)
        return (int)total;

    data[0] = buf;
    // A size of 0 marks the end of the planes, and the pointers after it remain null.
    for (int i = 1; i < 4 && sizes[i]; i++)
        data[i] = data[i - 1] + sizes[i - 1];
    return (int)total;
}

// Checks dimensions, then computes line sizes, aligns them and derives pointers from the aligned
// values; aligning later would put the planes at wrong offsets. Nothing is allocated or copied, so
// dst_data points into src, which must outlive it.
int nx_image_fill_arrays(uint8_t *dst_data[4], int dst_linesize[4], const uint8_t *src,
                         int pix_fmt, int width, int height, int align)
{
    int ret = nx_image_check_size(width, height, 0, nullptr);
    if (ret < 0)
        return ret;
    ret = nx_image_fill_linesizes(dst_linesize, pix_fmt, width);
    if (ret < 0)
        return ret;
    ret = align_linesizes(dst_linesize, align);
    if (ret < 0)
        return ret;
    return nx_image_fill_pointers(dst_data, pix_fmt, height, const_cast<uint8_t *>(src),
                                  dst_linesize);
}

int nx_image_get_buffer_size(int pix_fmt, int width, int height, int align)
{
    if (!nx_pix_fmt_desc_get(pix_fmt))
        return NXERROR(EINVAL);
    uint8_t *data[4];
    int linesizes[4];
    // Runs the full layout with a null buffer and discards the arrays, so the size agrees with
    // what nx_image_fill_arrays lays out for the same arguments.
    return nx_image_fill_arrays(data, linesizes, nullptr, pix_fmt, width, height, align);
}

// Bounds a picture so that later size arithmetic stays within int, with margin for padding.
// Dimensions arrive unsigned, so a negative int passed by a caller shows up as a huge value and is
// caught by the signed casts.
int nx_image_check_size2(unsigned w, unsigned h, int64_t max_pixels, int pix_fmt,
                         int log_offset, void *log_ctx)
{
    ImgUtils imgutils = { &imgutils_class, log_offset, log_ctx };

    int64_t stride = nx_image_get_linesize(pix_fmt, (int)w, 0);
    // Without a usable line size for the format, 8 bytes per pixel are assumed.
    if (stride <= 0)
        stride = 8LL * w;
    // The margin is 1024 bytes on every line, joined by 128 extra lines in the test below. For
    // 1920x1080 at 8 bytes per pixel that is 16384 * 1208 = 19791872, well under INT_MAX.
    stride += 128 * 8; // slack for 128 lines of 8 bytes

    // The stride test precedes the multiplication, so the product of two values near 31 bits still
    // fits in 64 bits.
    if ((int)w <= 0 || (int)h <= 0 || stride >= INT_MAX ||
        stride * (int64_t)(h + 128ULL) >= INT_MAX) {
        nx_log(&imgutils, NX_LOG_ERROR, "Picture size %ux%u is invalid\n", w, h);
        return NXERROR(EINVAL);
    }

    // Both sides are known to be positive ints here, so the 64-bit product cannot overflow.
    if ((int64_t)w * h > max_pixels) {
        nx_log(&imgutils, NX_LOG_ERROR,
               "Picture size %ux%u exceeds specified max pixel count %ld, see the "
               "documentation if you wish to increase it\n",
               w, h, (long)max_pixels);
        return NXERROR(EINVAL);
    }
    return 0;
}

int nx_image_check_size(unsigned w, unsigned h, int log_offset, void *log_ctx)
{
    // INT64_MAX puts the pixel limit out of reach, leaving only the dimension and stride tests.
    return nx_image_check_size2(w, h, INT64_MAX, NX_PIX_FMT_NONE, log_offset, log_ctx);
}

int nx_image_check_sar(unsigned w, unsigned h, NXRational sar)
{
    if (sar.den <= 0 || sar.num < 0)
        return NXERROR(EINVAL);
    // A numerator of 0 is accepted like a square ratio, and neither needs scaling.
    if (!sar.num || sar.num == sar.den)
        return 0;

    // The narrower side, scaled by the ratio, must keep at least one sample.
    int64_t scaled_dim;
    // Scaling by the fraction below one always shrinks a side, and rounding toward zero exposes a
    // collapse. Ratio 1:200 at width 100 gives 0 and is refused; 4:3 at height 1080 gives 810 and
    // passes.
    if (sar.num < sar.den)
        scaled_dim = nx_rescale_rnd(w, sar.num, sar.den, NX_ROUND_ZERO);
    else
        scaled_dim = nx_rescale_rnd(h, sar.den, sar.num, NX_ROUND_ZERO);
    return scaled_dim > 0 ? 0 : NXERROR(EINVAL);
}

// Does all validation and sizing before allocating, so most failures have nothing to release. On
// success it returns the bytes used by the planes, without the extra align bytes in the
// allocation.
int nx_image_alloc(uint8_t *pointers[4], int linesizes[4], int w, int h, int pix_fmt,
                   int align)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(pix_fmt);
    if (!desc)
        return NXERROR(EINVAL);
    int ret = nx_image_check_size(w, h, 0, nullptr);
    if (ret < 0)
        return ret;
    if (!valid_align(align))
        return NXERROR(EINVAL);
    // The palette is read as 32-bit words.
    if ((desc->flags & NX_PIX_FMT_FLAG_PAL) && align < 4) {
        nx_log(nullptr, NX_LOG_ERROR,
               "Formats with a palette require a minimum alignment of 4\n");
        return NXERROR(EINVAL);
    }

    // From align 8 up, the width is first rounded to 8 pixels, so line sizes can exceed those of
    // nx_image_fill_arrays. At 3 bytes per pixel, width 21 and align 64, this gives 72 rounded to
    // 128, against 63 rounded to 64.
    ret = nx_image_fill_linesizes(linesizes, pix_fmt, align > 7 ? NXALIGN(w, 8) : w);
    if (ret < 0)
        return ret;
    ret = align_linesizes(linesizes, align);
    if (ret < 0)
        return ret;

    ptrdiff_t linesizes1[4];
    size_t sizes[4];
    for (int i = 0; i < 4; i++)
        linesizes1[i] = linesizes[i];
    ret = nx_image_fill_plane_sizes(sizes, pix_fmt, h, linesizes1);
    if (ret < 0)
        return ret;

    // The used size is returned as an int: refuse anything larger before
    // allocating.
    size_t total_size = 0;
    for (int i = 0; i < 4; i++) {
        if (sizes[i] > (size_t)INT_MAX - total_size)
            return NXERROR(EINVAL);
        total_size += sizes[i];
    }
    // Spare bytes beyond the last plane; they are not part of the returned size.
    total_size += align;

    uint8_t *buf = static_cast<uint8_t *>(nx_malloc(total_size));
    if (!buf)
        return NXERROR(ENOMEM);

    ret = nx_image_fill_pointers(pointers, pix_fmt, h, buf, linesizes);
    if (ret < 0) {
        // Ownership has not passed to the caller yet, so the buffer is released here.
        nx_free(buf);
        return ret;
    }

    if (desc->flags & NX_PIX_FMT_FLAG_PAL) {
        // pal8 has no fixed palette; start from a defined one, not stale memory.
        if (nx_image_systematic_palette(reinterpret_cast<uint32_t *>(pointers[1]),
                                        pix_fmt) < 0)
            memset(pointers[1], 0, PALETTE_SIZE);
        size_t plane0 = (size_t)linesizes[0] * h;
        memset(pointers[0] + plane0, 0, pointers[1] - pointers[0] - plane0);
    }
    return ret;
}

// Line sizes may be negative for images stored bottom-up, with the pointer at the first line to
// copy; hence the absolute values in the checks. A null pointer on either side makes the call do
// nothing.
void nx_image_copy_plane(uint8_t *dst, ptrdiff_t dst_linesize, const uint8_t *src,
                         ptrdiff_t src_linesize, ptrdiff_t bytewidth, int height)
{
    if (!dst || !src)
        return;
    nx_assert0(llabs(src_linesize) >= bytewidth);
    nx_assert0(llabs(dst_linesize) >= bytewidth);
    if (bytewidth <= 0)
        return;
    for (int y = 0; y < height; y++)
        memcpy(dst + y * dst_linesize, src + y * src_linesize, bytewidth);
}

// Tries the x86 routine first; a negative result means it did not do the copy, and the plain
// version takes over with the same arguments.
void kr_image_copy_plane_uc_from(uint8_t *dst, ptrdiff_t dst_linesize, const uint8_t *src,
                                 ptrdiff_t src_linesize, ptrdiff_t bytewidth, int height)
{
    if (kr_image_copy_plane_uc_from_x86(dst, dst_linesize, src, src_linesize, bytewidth,
                                        height) >= 0)
        return;
    nx_image_copy_plane(dst, dst_linesize, src, src_linesize, bytewidth, height);
}

void nx_image_copy(uint8_t *const dst_data[4], const int dst_linesizes[4],
                   const uint8_t *const src_data[4], const int src_linesizes[4],
                   int pix_fmt, int width, int height)
{
    image_copy(dst_data, dst_linesizes, src_data, src_linesizes, pix_fmt, width, height,
               nx_image_copy_plane);
}

void nx_image_copy_uc_from(uint8_t *const dst_data[4], const ptrdiff_t dst_linesizes[4],
                           const uint8_t *const src_data[4], const ptrdiff_t src_linesizes[4],
                           int pix_fmt, int width, int height)
{
    image_copy(dst_data, dst_linesizes, src_data, src_linesizes, pix_fmt, width, height,
               kr_image_copy_plane_uc_from);
}

// Packs the planes with each line padded to align, the same layout nx_image_fill_arrays describes.
// It returns the bytes the layout needs, or an error before writing when dst_size is too small.
int nx_image_copy_to_buffer(uint8_t *dst, int dst_size, const uint8_t *const src_data[4],
                            const int src_linesize[4], int pix_fmt, int width, int height,
                            int align)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(pix_fmt);
    int size = nx_image_get_buffer_size(pix_fmt, width, height, align);
    if (size > dst_size || size < 0 || !desc)
        return NXERROR(EINVAL);

    int max_step[4], max_step_comp[4];
    nx_image_fill_max_pixsteps(max_step, max_step_comp, desc);
    int nb_planes = planes_used(desc);

    for (int i = 0; i < nb_planes; i++) {
        int linesize = image_get_linesize(width, max_step[i], max_step_comp[i], desc);
        nx_assert0(linesize >= 0);
        int h = (i == 1 || i == 2) ? NX_CEIL_RSHIFT(height, desc->log2_chroma_h) : height;
        const uint8_t *src = src_data[i];
        for (int j = 0; j < h; j++) {
            memcpy(dst, src, linesize);
            // The destination advances by the padded length while only linesize bytes were
            // written, so padding bytes keep their old content.
            dst += NXALIGN(linesize, align);
            src += src_linesize[i];
        }
    }

    if (desc->flags & NX_PIX_FMT_FLAG_PAL) {
        // dst now stands just past plane 0, where the layout puts the palette. Entries are stored
        // byte by byte, lowest first, independent of host order and dst alignment: 0xFF102030
        // becomes 30 20 10 FF.
        const uint32_t *pal = reinterpret_cast<const uint32_t *>(src_data[1]);
        for (int i = 0; i < 256; i++) {
            uint32_t v = pal[i];
            dst[4 * i + 0] = (uint8_t)v;
            dst[4 * i + 1] = (uint8_t)(v >> 8);
            dst[4 * i + 2] = (uint8_t)(v >> 16);
            dst[4 * i + 3] = (uint8_t)(v >> 24);
        }
    }
    return size;
}

// Builds one repeating block per plane, then tiles it over every line. Blocks and line sizes are
// all checked before the first write, so an error leaves the image untouched.
int nx_image_fill_color(uint8_t *const dst_data[4], const ptrdiff_t dst_linesize[4],
                        int pix_fmt, const uint32_t color[4], int width, int height,
                        int flags)
{
    (void)flags;
    const NXPixFmtDescriptor *desc = software_desc(pix_fmt);
    if (!desc)
        return NXERROR(EINVAL);
    int nb_planes = planes_used(desc);
    if (nb_planes < 1 || nb_planes > 4)
        return NXERROR(EINVAL);

    // One block per plane holding a whole group of pixels of the colour.
    uint8_t clear_block[4][MAX_CLEAR_BLOCK] = {};
    int clear_block_size[4] = { 0, 0, 0, 0 };
    int plane_line_bytes[4] = { 0, 0, 0, 0 };
    const bool bitstream = desc->flags & NX_PIX_FMT_FLAG_BITSTREAM;

    for (int c = 0; c < desc->nb_components; c++) {
        const NXComponentDescriptor &comp = desc->comp[c];
        // The largest step on a plane covers one full repeat of its components, so it becomes the
        // block size.
        clear_block_size[comp.plane] = NXMAX(clear_block_size[comp.plane], comp.step);
        if (clear_block_size[comp.plane] > MAX_CLEAR_BLOCK)
            return NXERROR(EINVAL);
    }

    for (int c = 0; c < desc->nb_components; c++) {
        const NXComponentDescriptor &comp = desc->comp[c];
        // Counts this component's samples in the block. With a 4-byte block, luma of step 2 gets 2
        // samples and chroma of step 4 gets 1. Bitstream steps are in bits, so a 1-byte block with
        // step 1 holds 8 samples.
        int w = clear_block_size[comp.plane] * (bitstream ? 8 : 1) / comp.step;
        if (w < 1 || comp.depth > 32)
            return NXERROR(EINVAL);
        // The largest case is a 32-byte block with a step of 1 bit, 256 samples, which exactly
        // fills this array.
        uint32_t src[MAX_CLEAR_BLOCK * 8];
        for (int x = 0; x < w; x++)
            src[x] = color[c];
        uint8_t *const data[4] = { clear_block[0], clear_block[1], clear_block[2],
                                   clear_block[3] };
        const int linesize[4] = { 0, 0, 0, 0 };
        nx_write_image_line2(src, data, linesize, desc, 0, 0, c, w, 4);
    }

    for (int plane = 0; plane < nb_planes; plane++) {
        plane_line_bytes[plane] = nx_image_get_linesize(pix_fmt, width, plane);
        if (plane_line_bytes[plane] < 0)
            return NXERROR(EINVAL);
    }

    // A null dst_data turns the call into a test of whether the format can be filled.
    if (!dst_data)
        return 0;

    for (int plane = 0; plane < nb_planes; plane++) {
        if (!clear_block_size[plane])
            continue;
        int h = (plane == 1 || plane == 2) ? NX_CEIL_RSHIFT(height, desc->log2_chroma_h)
                                           : height;
        uint8_t *data = dst_data[plane];
        for (int y = 0; y < h; y++) {
            fill_with_block(data + y * dst_linesize[plane], plane_line_bytes[plane],
                            clear_block[plane], clear_block_size[plane]);
        }
    }
    return 0;
}

// Chooses one black value per component and hands them to nx_image_fill_color, so a null dst_data
// again only tests support.
int nx_image_fill_black(uint8_t *const dst_data[4], const ptrdiff_t dst_linesize[4],
                        int pix_fmt, int range, int width, int height)
{
    const NXPixFmtDescriptor *desc = software_desc(pix_fmt);
    if (!desc)
        return NXERROR(EINVAL);
    int nb_planes = planes_used(desc);
    if (nb_planes < 1 || nb_planes > 4)
        return NXERROR(EINVAL);

    const bool rgb = desc->flags & NX_PIX_FMT_FLAG_RGB;
    const bool xyz = desc->flags & NX_PIX_FMT_FLAG_XYZ;
    const bool pal = desc->flags & NX_PIX_FMT_FLAG_PAL;
    // Any range other than NXCOL_RANGE_JPEG, an unspecified one included, gets limited-range
    // black.
    const bool limited = !rgb && !xyz && !pal && range != NXCOL_RANGE_JPEG;
    const bool alpha = (desc->flags & NX_PIX_FMT_FLAG_ALPHA) && !pal;
    const bool fl = desc->flags & NX_PIX_FMT_FLAG_FLOAT;

    // Float formats take half (depth 16) or single (depth 32) bit patterns.
    auto float_bits = [](int depth, uint32_t half, uint32_t single) -> int64_t {
        if (depth == 16)
            return half;
        if (depth == 32)
            return single;
        return NXERROR(EINVAL);
    };

    uint32_t colors[4] = { 0, 0, 0, 0 };
    for (int c = 0; c < desc->nb_components; c++) {
        int depth = desc->comp[c].depth;
        if (depth > 32)
            return NXERROR(EINVAL);
        // Signed 64 bits hold every 32-bit pattern as a positive number, so a negative value can
        // stand for an unsupported depth.
        int64_t v = 0;
        if (pix_fmt == NX_PIX_FMT_MONOW) {
            v = 1;
        } else if (c + 1 == desc->nb_components && alpha) {
            if (fl)
                v = float_bits(depth, 0x3C00, 0x3F800000); // 1.0
            else
                v = (int64_t)((1ULL << depth) - 1);
        } else if (c == 0 && limited && depth > 1) {
            if (fl)
                v = float_bits(depth, 0x2C00, 0x3D800000); // 0.0625
            else
                v = depth < 8 ? NXERROR(EINVAL) : (int64_t)(16ULL << (depth - 8));
        } else if ((c == 1 || c == 2) && !rgb && !xyz) {
            if (fl)
                v = float_bits(depth, 0x3800, 0x3F000000); // 0.5
            else
                v = depth < 8 ? NXERROR(EINVAL) : (int64_t)(128ULL << (depth - 8));
        }
        if (v < 0)
            return (int)v;
        colors[c] = (uint32_t)v;
    }

    return nx_image_fill_color(dst_data, dst_linesize, pix_fmt, colors, width, height, 0);
}

// Splits each index into colour fields and scales them to 8 bits. An unsupported format fails on
// the first pass, before any entry is written, which lets nx_image_alloc fall back to a zeroed
// palette.
int nx_image_systematic_palette(uint32_t pal[256], int pix_fmt)
{
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r, g, b;
        switch (pix_fmt) {
        case NX_PIX_FMT_RGB8:
            // The index holds 3 red, 3 green and 2 blue bits from the top. Index 0x4B is 010 010
            // 11, giving 72, 72 and 255; a full 3-bit field reaches 252.
            r = (i >> 5) * 36;
            g = ((i >> 2) & 7) * 36;
            b = (i & 3) * 85;
            break;
        case NX_PIX_FMT_BGR8:
            // Here the 2-bit blue field is on top and red at the bottom: 0x4B is 01 001 011,
            // giving blue 85, green 36 and red 108.
            b = (i >> 6) * 85;
            g = ((i >> 3) & 7) * 36;
            r = (i & 7) * 36;
            break;
        case NX_PIX_FMT_RGB4_BYTE:
            // Indexes 0 to 15 hold 1 red, 2 green and 1 blue bits. Index 13 is 1 10 1, giving 255,
            // 170 and 255.
            r = (i >> 3) * 255;
            g = ((i >> 1) & 3) * 85;
            b = (i & 1) * 255;
            break;
        case NX_PIX_FMT_BGR4_BYTE:
            b = (i >> 3) * 255;
            g = ((i >> 1) & 3) * 85;
            r = (i & 1) * 255;
            break;
        case NX_PIX_FMT_GRAY:
            r = g = b = i;
            break;
        default:
            return NXERROR(EINVAL);
        }
        pal[i] = b + (g << 8) + (r << 16) + 0xFF000000u;
    }
    return 0;
}
