// The memory layout of a pixel format as operations see it, and the read
// and write operations of a format.
#include <algorithm>
#include <cstring>

#include "libnxutil/pixdesc.h"
#include "libpxscale/format_ops.h"

namespace {

// One hand-written layout, with the same meaning per field as PXFormatLayout. The two pixel types
// are not stored: the component type comes from the descriptor and the element type from the sum
// of the pattern.
struct LayoutRow {
    NXPixelFormat format;
    uint8_t elems, frac, packed;
    uint8_t swizzle[4];
    uint8_t pattern[4];
    int32_t shift;
};

// Formats whose layout the descriptor rules do not cover.
constexpr LayoutRow kLayoutRows[] = {
    {NX_PIX_FMT_MONOW, 1, 3, 0, {0, 1, 2, 3}, {0, 0, 0, 0}, 0},
    {NX_PIX_FMT_MONOB, 1, 3, 0, {0, 1, 2, 3}, {0, 0, 0, 0}, 0},
    {NX_PIX_FMT_BGR8, 1, 0, 1, {2, 1, 0, 3}, {2, 3, 3, 0}, 0},
    {NX_PIX_FMT_RGB8, 1, 0, 1, {0, 1, 2, 3}, {3, 3, 2, 0}, 0},
    {NX_PIX_FMT_BGR4, 1, 1, 1, {2, 1, 0, 3}, {1, 2, 1, 0}, 0},
    {NX_PIX_FMT_RGB4, 1, 1, 1, {0, 1, 2, 3}, {1, 2, 1, 0}, 0},
    {NX_PIX_FMT_BGR4_BYTE, 1, 0, 1, {2, 1, 0, 3}, {1, 2, 1, 0}, 0},
    {NX_PIX_FMT_RGB4_BYTE, 1, 0, 1, {0, 1, 2, 3}, {1, 2, 1, 0}, 0},
    {NX_PIX_FMT_RGB565LE, 1, 0, 1, {0, 1, 2, 3}, {5, 6, 5, 0}, 0},
    {NX_PIX_FMT_RGB565BE, 1, 0, 1, {0, 1, 2, 3}, {5, 6, 5, 0}, 0},
    {NX_PIX_FMT_BGR565LE, 1, 0, 1, {2, 1, 0, 3}, {5, 6, 5, 0}, 0},
    {NX_PIX_FMT_BGR565BE, 1, 0, 1, {2, 1, 0, 3}, {5, 6, 5, 0}, 0},
    {NX_PIX_FMT_RGB555LE, 1, 0, 1, {0, 1, 2, 3}, {5, 5, 5, 0}, 0},
    {NX_PIX_FMT_RGB555BE, 1, 0, 1, {0, 1, 2, 3}, {5, 5, 5, 0}, 0},
    {NX_PIX_FMT_BGR555LE, 1, 0, 1, {2, 1, 0, 3}, {5, 5, 5, 0}, 0},
    {NX_PIX_FMT_BGR555BE, 1, 0, 1, {2, 1, 0, 3}, {5, 5, 5, 0}, 0},
    {NX_PIX_FMT_RGB444LE, 1, 0, 1, {0, 1, 2, 3}, {4, 4, 4, 0}, 0},
    {NX_PIX_FMT_RGB444BE, 1, 0, 1, {0, 1, 2, 3}, {4, 4, 4, 0}, 0},
    {NX_PIX_FMT_BGR444LE, 1, 0, 1, {2, 1, 0, 3}, {4, 4, 4, 0}, 0},
    {NX_PIX_FMT_BGR444BE, 1, 0, 1, {2, 1, 0, 3}, {4, 4, 4, 0}, 0},
    {NX_PIX_FMT_0RGB, 4, 0, 1, {3, 0, 1, 2}, {0, 0, 0, 0}, 0},
    {NX_PIX_FMT_RGB0, 4, 0, 1, {0, 1, 2, 3}, {0, 0, 0, 0}, 0},
    {NX_PIX_FMT_0BGR, 4, 0, 1, {3, 2, 1, 0}, {0, 0, 0, 0}, 0},
    {NX_PIX_FMT_BGR0, 4, 0, 1, {2, 1, 0, 3}, {0, 0, 0, 0}, 0},
    {NX_PIX_FMT_VUYX, 4, 0, 1, {2, 1, 0, 3}, {0, 0, 0, 0}, 0},
    {NX_PIX_FMT_X2RGB10LE, 1, 0, 1, {3, 0, 1, 2}, {2, 10, 10, 10}, 0},
    {NX_PIX_FMT_X2RGB10BE, 1, 0, 1, {3, 0, 1, 2}, {2, 10, 10, 10}, 0},
    {NX_PIX_FMT_X2BGR10LE, 1, 0, 1, {3, 2, 1, 0}, {2, 10, 10, 10}, 0},
    {NX_PIX_FMT_X2BGR10BE, 1, 0, 1, {3, 2, 1, 0}, {2, 10, 10, 10}, 0},
    {NX_PIX_FMT_XV30LE, 1, 0, 1, {3, 2, 0, 1}, {2, 10, 10, 10}, 0},
    {NX_PIX_FMT_XV30BE, 1, 0, 1, {3, 2, 0, 1}, {2, 10, 10, 10}, 0},
    {NX_PIX_FMT_V30XLE, 1, 0, 1, {2, 0, 1, 3}, {10, 10, 10, 2}, 0},
    {NX_PIX_FMT_V30XBE, 1, 0, 1, {2, 0, 1, 3}, {10, 10, 10, 2}, 0},
    {NX_PIX_FMT_XV36LE, 4, 0, 1, {1, 0, 2, 3}, {0, 0, 0, 0}, 4},
    {NX_PIX_FMT_XV36BE, 4, 0, 1, {1, 0, 2, 3}, {0, 0, 0, 0}, 4},
    {NX_PIX_FMT_XV48LE, 4, 0, 1, {1, 0, 2, 3}, {0, 0, 0, 0}, 0},
    {NX_PIX_FMT_XV48BE, 4, 0, 1, {1, 0, 2, 3}, {0, 0, 0, 0}, 0},
};

// Decides whether pxs_format_op_layout can derive the layout from the descriptor alone. Formats
// turned away here need a row in kLayoutRows, or they are reported as unsupported.
bool is_regular(const NXPixFmtDescriptor *desc)
{
    if (desc->flags & (NX_PIX_FMT_FLAG_PAL | NX_PIX_FMT_FLAG_BITSTREAM | NX_PIX_FMT_FLAG_BAYER))
        return false;
    if ((desc->flags & NX_PIX_FMT_FLAG_PLANAR) || desc->nb_components == 1)
        return true;
    // A packed format is regular when its components fill the whole pixel with unshifted fields of
    // one common step. Three 8-bit components with step 3 give 24 == 24; the same three with step
    // 4 give 24 against 32, so a padded format goes to the table.
    int bits = 0;
    for (int c = 0; c < desc->nb_components; c++) {
        const NXComponentDescriptor &d = desc->comp[c];
        if (d.shift || d.step != desc->comp[0].step)
            return false;
        bits += d.depth;
    }
    return bits == 8 * desc->comp[0].step;
}

// Highest plane index plus one. A planar format with fewer planes than components interleaves some
// of them, which the layout code refuses.
int plane_count(const NXPixFmtDescriptor *desc)
{
    int planes = 0;
    for (int c = 0; c < desc->nb_components; c++)
        planes = std::max(planes, desc->comp[c].plane + 1);
    return planes;
}

bool big_endian(const PXFormat *fmt)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(fmt->format);
    return desc && (desc->flags & NX_PIX_FMT_FLAG_BE);
}

bool has_pattern(const PXFormatLayout &l)
{
    return l.pattern[0] || l.pattern[1] || l.pattern[2] || l.pattern[3];
}

// Reads and writes are typed by the element in memory, which for packed words is wider than the
// component type used by the steps between them.
int append_rw(PXOpList *ops, PXOpKind kind, const PXFormatLayout &l)
{
    PXOp op = kr_op_new(kind, l.element_type);
    op.rw.elems = l.elems;
    op.rw.frac = l.frac;
    op.rw.packed = l.packed != 0;
    return pxs_ops_append(ops, &op);
}

// Position i of the result is taken from position in[i]. Reading passes the element that holds
// each component, writing passes the component that each element holds, so the two arrays are
// inverses of each other.
int append_swizzle(PXOpList *ops, PXPixelType type, const uint8_t in[4])
{
    PXOp op = kr_op_new(PXS_OP_SWIZZLE, type);
    std::memcpy(op.swizzle.in, in, 4);
    return pxs_ops_append(ops, &op);
}

int append_pack(PXOpList *ops, PXOpKind kind, const PXFormatLayout &l)
{
    PXOp op = kr_op_new(kind, l.element_type);
    std::memcpy(op.pack.pattern, l.pattern, 4);
    return pxs_ops_append(ops, &op);
}

int append_convert(PXOpList *ops, PXPixelType from, PXPixelType to)
{
    PXOp op = kr_op_new(PXS_OP_CONVERT, from);
    op.convert.to = to;
    return pxs_ops_append(ops, &op);
}

int append_shift(PXOpList *ops, PXOpKind kind, PXPixelType type, int shift)
{
    PXOp op = kr_op_new(kind, type);
    op.c.u = uint32_t(shift);
    return pxs_ops_append(ops, &op);
}

}  // namespace

PXPixelType kr_format_component_type(const NXPixFmtDescriptor *desc)
{
    // Rounds the depth up to whole bytes: 1 and 8 bits give 8, 10 and 12 give 16, and 17 gives 24,
    // which has no type. Only component 0 is looked at.
    const int bits = (desc->comp[0].depth + 7) & ~7;
    if (desc->flags & NX_PIX_FMT_FLAG_FLOAT)
        return bits == 32 ? PXS_PIXEL_F32 : PXS_PIXEL_NONE;
    return bits == 8 ? PXS_PIXEL_U8 : bits == 16 ? PXS_PIXEL_U16 : PXS_PIXEL_NONE;
}

int pxs_format_op_layout(const PXFormat *fmt, PXFormatLayout *layout)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(fmt->format);
    if (!desc)
        return -22;
    // Operations work on whole pixels with all components at hand, so subsampled chroma is refused
    // before any layout is worked out. The caller's layout is written only when 0 is returned.
    if (desc->log2_chroma_w || desc->log2_chroma_h)
        return -95;
    if ((desc->flags & NX_PIX_FMT_FLAG_PLANAR) && plane_count(desc) < desc->nb_components)
        return -95;
    const PXPixelType type = kr_format_component_type(desc);
    if (type == PXS_PIXEL_NONE)
        return -95;

    PXFormatLayout l{};
    l.component_type = l.element_type = type;
    if (is_regular(desc)) {
        l.shift = desc->comp[0].shift;
        l.elems = desc->nb_components;
        l.packed = (desc->flags & NX_PIX_FMT_FLAG_PLANAR) ? 0 : 1;
        for (int i = 0; i < 4; i++)
            l.swizzle[i] = uint8_t(i);
        // With two components, element 1 is alpha, and alpha is logical component 3 throughout the
        // list. Entries 2 and 3 still name components 1 and 2, so the swizzle stays a full
        // permutation that can be inverted.
        if (desc->nb_components == 2) {
            const uint8_t grey_alpha[4] = {0, 3, 1, 2};
            std::memcpy(l.swizzle, grey_alpha, 4);
        } else {
            uint8_t order[4] = {0, 1, 2, 3};
            const int n = desc->nb_components;
            // Sorts the components by where they lie in memory. With red in plane 2, green in
            // plane 0 and blue in plane 1 the order becomes 1, 2, 0: element 0 holds component 1,
            // and so on. For packed formats the byte offset decides instead.
            std::stable_sort(order, order + n, [desc](uint8_t a, uint8_t b) {
                const NXComponentDescriptor &ca = desc->comp[a], &cb = desc->comp[b];
                return ca.plane != cb.plane ? ca.plane < cb.plane : ca.offset < cb.offset;
            });
            std::memcpy(l.swizzle, order, n);
        }
        *layout = l;
        return 0;
    }

    const LayoutRow *row = nullptr;
    for (const LayoutRow &r : kLayoutRows)
        if (r.format == fmt->format)
            row = &r;
    if (!row)
        return -95;
    l.elems = row->elems;
    l.frac = row->frac;
    l.packed = row->packed;
    l.shift = row->shift;
    std::memcpy(l.swizzle, row->swizzle, 4);
    std::memcpy(l.pattern, row->pattern, 4);
    if (has_pattern(l)) {
        // The packed word is the smallest type that holds all the fields: 5 + 6 + 5 = 16 gives
        // u16, 2 + 10 + 10 + 10 = 32 gives u32 and 1 + 2 + 1 = 4 gives u8. The component type
        // keeps its own, often narrower, size.
        const int bits = l.pattern[0] + l.pattern[1] + l.pattern[2] + l.pattern[3];
        l.element_type = bits > 16 ? PXS_PIXEL_U32 : bits > 8 ? PXS_PIXEL_U16 : PXS_PIXEL_U8;
    }
    *layout = l;
    return 0;
}

// Appends the steps that take pixels from memory to four logical components in the component type.
// The order is fixed by the data: bytes must be swapped before fields are unpacked, and fields
// unpacked before they can be reordered.
int pxs_ops_read_format(PXOpList *ops, const PXFormat *fmt)
{
    PXFormatLayout l;
    int ret = pxs_format_op_layout(fmt, &l);
    if (ret < 0)
        return ret;
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(fmt->format);
    ops->src = *fmt;

    // r[c]: the element that holds logical component c.
    uint8_t r[4];
    // Inverts the layout's swizzle. For a layout of 3, 0, 1, 2 (padding first) r becomes 1, 2, 3,
    // 0: component 0 sits in element 1 and component 3 in element 0.
    for (int i = 0; i < 4; i++)
        r[l.swizzle[i] & 3] = uint8_t(i);

    const bool is_int = pxs_pixel_type_is_int(l.element_type);
    const bool swapped = pxs_pixel_type_size(l.element_type) > 1 && big_endian(fmt);
    for (int i = 0; i < l.elems && i < 4; i++) {
        ops->comps_src.flags[i] = (is_int ? PXS_COMP_EXACT : 0u) | (swapped ? PXS_COMP_SWAPPED : 0u);
        ops->comps_src.min[i] = ops->comps_src.max[i] = NXRational{0, 0};
    }
    // Value bounds are given per memory element, as they stand before the swizzle. Packed words
    // get none, since their elements are whole words, and padding elements keep the 0/0 set above.
    if (is_int && !has_pattern(l)) {
        for (int c = 0; c < desc->nb_components; c++) {
            const int e = r[desc->nb_components == 2 && c == 1 ? 3 : c];
            // The shift counts because the samples have not been moved down yet: 12 bits at shift
            // 4 can reach 65535.
            const int bits = desc->comp[c].depth + l.shift;
            ops->comps_src.min[e] = NXRational{0, 1};
            // A rational's numerator is an int, so 31 bits is the largest maximum that fits.
            if (bits <= 31)
                ops->comps_src.max[e] = NXRational{int((int64_t(1) << bits) - 1), 1};
        }
    }

    if ((ret = append_rw(ops, PXS_OP_READ, l)) < 0)
        return ret;
    if (swapped) {
        PXOp swap = kr_op_new(PXS_OP_SWAP_BYTES, l.element_type);
        if ((ret = pxs_ops_append(ops, &swap)) < 0)
            return ret;
    }
    // Unpacking leaves each field in a container of the word's type; the conversion brings it to
    // the component type that the remaining steps expect.
    if (has_pattern(l)) {
        if ((ret = append_pack(ops, PXS_OP_UNPACK, l)) < 0 ||
            (ret = append_convert(ops, l.element_type, l.component_type)) < 0)
            return ret;
    }
    if ((ret = append_swizzle(ops, l.component_type, r)) < 0)
        return ret;
    if (l.shift && (ret = append_shift(ops, PXS_OP_RSHIFT, l.component_type, l.shift)) < 0)
        return ret;

    PXOp clear = kr_op_new(PXS_OP_CLEAR, l.component_type);
    bool any = false;
    // Greyscale sources have no components 1 and 2, and what the swizzle put there is not picture
    // data.
    if (desc->nb_components <= 2) {
        clear.c.q4[1] = clear.c.q4[2] = NXRational{0, 1};
        any = true;
    }
    // Alpha is set to 0 here, and pxs_ops_decode_colors relies on that: it adds 1 as an offset to
    // make the pixel opaque.
    if (!(desc->flags & NX_PIX_FMT_FLAG_ALPHA)) {
        clear.c.q4[3] = NXRational{0, 1};
        any = true;
    }
    // A clear of nothing would only be an op to remove again.
    return any ? pxs_ops_append(ops, &clear) : 0;
}

// Mirrors pxs_ops_read_format in reverse order: shift up, reorder, pack, swap bytes, write. It
// expects component values already clamped and converted by pxs_ops_encode_colors.
int pxs_ops_write_format(PXOpList *ops, const PXFormat *fmt)
{
    PXFormatLayout l;
    int ret = pxs_format_op_layout(fmt, &l);
    if (ret < 0)
        return ret;
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(fmt->format);
    ops->dst = *fmt;

    if (l.shift && (ret = append_shift(ops, PXS_OP_LSHIFT, l.component_type, l.shift)) < 0)
        return ret;
    // Padding such as the X byte of rgb0 is written as 0; so are the X
    // bits of a packed word (x2rgb10le), which would otherwise carry
    // whatever component 3 holds (a source's alpha, or 1 for opaque).
    bool padded_field = false;
    // A packed word counts one element, so the element count below cannot reveal its padding. A
    // field of nonzero width that maps to component 3 does: x2rgb10 has 2 such bits, while rgb565
    // has width 0 there and needs no clear.
    if (has_pattern(l) && !(desc->flags & NX_PIX_FMT_FLAG_ALPHA))
        for (int i = 0; i < 4; i++)
            padded_field |= l.pattern[i] && l.swizzle[i] == 3;
    // The clear must come before the swizzle, while padding is still addressed as component 3 and
    // not by its place in memory.
    if (l.elems > desc->nb_components || padded_field) {
        PXOp clear = kr_op_new(PXS_OP_CLEAR, l.component_type);
        clear.c.q4[3] = NXRational{0, 1};
        if ((ret = pxs_ops_append(ops, &clear)) < 0)
            return ret;
    }
    if ((ret = append_swizzle(ops, l.component_type, l.swizzle)) < 0)
        return ret;
    if (has_pattern(l)) {
        if ((ret = append_convert(ops, l.component_type, l.element_type)) < 0 ||
            (ret = append_pack(ops, PXS_OP_PACK, l)) < 0)
            return ret;
    }
    if (pxs_pixel_type_size(l.element_type) > 1 && big_endian(fmt)) {
        PXOp swap = kr_op_new(PXS_OP_SWAP_BYTES, l.element_type);
        if ((ret = pxs_ops_append(ops, &swap)) < 0)
            return ret;
    }
    return append_rw(ops, PXS_OP_WRITE, l);
}
