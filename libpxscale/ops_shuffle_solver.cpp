// Byte-shuffle solver: follows every input byte through the list with one
// 32-bit mask per component (byte b of mask i names the input byte that
// supplies byte b of component i), then lays the write out as a table.
#include "libpxscale/ops_shuffle_solver.h"

#include <algorithm>
#include <cstring>

namespace {

uint32_t splat(uint8_t byte)
{
    // The multiplication puts the byte in all four positions, so 0x80 gives 0x80808080.
    return uint32_t(byte) * 0x01010101u;
}

}  // namespace

int pxs_ops_solve_shuffle(const PXOpList *ops, uint8_t *shuffle, int size, uint8_t clear,
                          int *read_bytes, int *write_bytes)
{
    if (!ops || ops->num_ops <= 0)
        return -22;
    const PXOp *read = pxs_ops_first_read(ops);
    // One table describes one run of input bytes, so a fractional read or one spread over several
    // planes is refused.
    if (!read || read->rw.frac != 0 || (!read->rw.packed && read->rw.elems > 1))
        return -95;

    const int s = pxs_pixel_type_size(read->type);
    if (s <= 0)
        return -95;
    uint32_t mask[4] = {0, 0, 0, 0};
    // Element i starts at input byte i * s. With s = 2, element 1 gets 0x05040302, of which the
    // low two bytes count.
    for (int i = 0; i < read->rw.elems && i < 4; i++)
        mask[i] = 0x03020100u + uint32_t(i * s) * 0x01010101u;

    if (ops->num_ops == 1)
        return -22;

    for (int n = 1; n < ops->num_ops; n++) {
        const PXOp &op = ops->ops[n];
        switch (op.kind) {
        case PXS_OP_SWIZZLE: {
            // The copy is needed because masks are overwritten in turn: swapping components 0 and
            // 2 in place would read the new mask 0 for component 2.
            const uint32_t old[4] = {mask[0], mask[1], mask[2], mask[3]};
            for (int i = 0; i < 4; i++)
                mask[i] = old[op.swizzle.in[i] & 3];
            break;
        }
        case PXS_OP_SWAP_BYTES:
            switch (pxs_pixel_type_size(op.type)) {
            case 2:
                // A two-byte component uses only the low half of its mask, so 0x0100 becomes
                // 0x0001 and the upper half is dropped.
                for (uint32_t &m : mask)
                    m = ((m & 0xFF) << 8) | ((m >> 8) & 0xFF);
                break;
            case 4:
                for (uint32_t &m : mask)
                    m = __builtin_bswap32(m);
                break;
            default:
                break;
            }
            break;
        case PXS_OP_CLEAR:
            for (int i = 0; i < 4; i++) {
                // A zero denominator marks a component that this clear leaves alone.
                if (!op.c.q4[i].den)
                    continue;
                // Only zero can be written through the table, and with clear equal to 0 a cleared
                // byte would look the same as input byte 0.
                if (op.c.q4[i].num != 0 || clear == 0)
                    return -95;
                mask[i] = splat(clear);
            }
            break;
        case PXS_OP_CONVERT:
            // Expansion repeats the sample's bytes, which a shuffle can do; other conversions
            // compute new values.
            if (!op.convert.expand)
                return -95;
            switch (pxs_pixel_type_size(op.type)) {
            case 1:
                for (uint32_t &m : mask)
                    m = splat(uint8_t(m));
                break;
            case 2:
                // Both source bytes are repeated, so the low half 0x0302 becomes 0x03020302.
                for (uint32_t &m : mask)
                    m = (m & 0xFFFF) * 0x00010001u;
                break;
            default:
                break;
            }
            break;
        case PXS_OP_WRITE: {
            if (op.rw.frac != 0 || (!op.rw.packed && op.rw.elems > 1))
                return -95;
            const int w = pxs_pixel_type_size(op.type);
            const int chunk_in = read->rw.elems * s;
            const int chunk_out = op.rw.elems * w;
            // The larger side decides how many groups fit. Three bytes in and four out with size
            // 16 give 4 groups, reading 12 bytes and writing 16.
            const int chunk = std::max(chunk_in, chunk_out);
            // Nothing read and nothing written is no shuffle at all.
            if (w <= 0 || chunk <= 0 || op.rw.elems > 4)
                return -95;
            memset(shuffle, clear, size_t(size));
            const int groups = size / chunk;
            for (int g = 0; g < groups; g++) {
                const int base_in = g * chunk_in;
                const int base_out = g * chunk_out;
                for (int i = 0; i < op.rw.elems; i++) {
                    for (int b = 0; b < w && b < 4; b++) {
                        const uint8_t x = uint8_t(mask[i] >> (8 * b));
                        // A cleared byte must stay exactly clear, so base_in is added only to real
                        // input indices.
                        if (x != clear)
                            shuffle[base_out + i * w + b] = uint8_t(base_in + x);
                    }
                }
            }
            *read_bytes = groups * chunk_in;
            *write_bytes = groups * chunk_out;
            return groups;
        }
        default:
            return -95;
        }
    }
    return -22;
}
