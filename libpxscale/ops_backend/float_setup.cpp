// Setups of the portable float kernels: the linear map's 20 coefficients
// and the dither matrix as a padded float table, both owned by the step.
#include <cstring>

#include "libnxutil/mem.h"
#include "libpxscale/ops_backend/ops_backend.h"

// Turns the rational constants of LINEAR and DITHER ops into heap-allocated floats passed on in
// out->ptr, with -12 when memory is short. The linear map is stored as 16 coefficients row by row,
// then the 4 offsets.
int pxs_ops_setup_linear(const PXOp *op, PXOpPriv *out)
{
    float m[20];
    for (int r = 0; r < 4; r++) {
        for (int c = 0; c < 4; c++)
            m[4 * r + c] = pxs_ops_q_to_float(op->lin.m[r][c]);
        m[16 + r] = pxs_ops_q_to_float(op->lin.m[r][4]);
    }
    out->ptr = nx_memdup(m, sizeof(m));
    return out->ptr ? 0 : -12;
}

int pxs_ops_setup_dither(const PXOp *op, PXOpPriv *out)
{
    const int n = op->dither.size_log2;
    // A 1x1 matrix needs no table: the null pointer is a success here.
    if (n == 0) {
        out->ptr = nullptr;
        return 0;
    }
    if (n < 0 || n > 8 || !op->dither.matrix)
        return -22;
    const int size = 1 << n;
    // Rows shorter than PXS_OPS_C_BLOCK are padded by repetition: with size 4, cell 6 repeats cell
    // 2.
    const int stride = size > PXS_OPS_C_BLOCK ? size : PXS_OPS_C_BLOCK;
    float *table = static_cast<float *>(nx_malloc_array(size_t(size) * stride, sizeof(float)));
    out->ptr = table;
    if (!table)
        return -12;
    memcpy(&out->i8[8], op->dither.y_offset, 4);
    for (int i = 0; i < size; i++) {
        float *row = table + size_t(i) * stride;
        for (int j = 0; j < size; j++)
            row[j] = pxs_ops_q_to_float(op->dither.matrix[i * size + j]);
        for (int j = size; j < stride; j++)
            row[j] = row[j % size];
    }
    return 0;
}
