// Simplifying a LINEAR op: folding a following one in, dropping columns of
// zero inputs and rows nothing needs, and re-expressing what is left as a
// CLEAR, a SCALE or a SWIZZLE where it is one.
#include <cstring>

#include "libpxscale/ops_optimizer.h"

namespace {

// Simplifies a matrix op by trying rules in a fixed order, stopping at the first that changes the
// list. The entry point returns 1 after a change, 0 when no rule applies and a negative error when
// an insertion fails. The mask has bit 5 * i + j for row i and input j, with column 4 the offset;
// a clear bit marks an identity entry, so matrix and mask have to change together. Bits 0, 6, 12
// and 18 form the diagonal, 0x41041.
constexpr uint32_t kDiagonal = 0x41041;

uint32_t row_mask(int i) { return 0x1Fu << (5 * i); }
uint32_t column_mask(int j) { return 0x8421u << j; }

bool input_zero(const PXOp *prev, int j) { return prev->comps.flags[j] & PXS_COMP_ZERO; }

void identity_row(PXLinearOp *lin, int i)
{
    for (int j = 0; j < 5; j++)
        lin->m[i][j] = NXRational{i == j ? 1 : 0, 1};
    lin->mask &= ~row_mask(i);
}

void identity_column(PXLinearOp *lin, int j)
{
    for (int i = 0; i < 4; i++)
        lin->m[i][j] = NXRational{i == j ? 1 : 0, 1};
    lin->mask &= ~column_mask(j);
}

// next * op, both extended to 5 x 5 by the row [0 0 0 0 1].
void multiply(PXLinearOp *op, const PXLinearOp &next)
{
    // Built apart from op->m, which is still being read. Scale 2 offset 3 followed by scale 4
    // offset 5 gives scale 8 and offset 4 * 3 + 5 = 17.
    NXRational r[4][5];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 5; j++) {
            NXRational sum = {0, 1};
            for (int k = 0; k < 4; k++)
                sum = nx_add_q(sum, nx_mul_q(next.m[i][k], op->m[k][j]));
            if (j == 4)
                sum = nx_add_q(sum, next.m[i][4]);
            r[i][j] = sum;
        }
    std::memcpy(op->m, r, sizeof(r));
    op->mask = pxs_linear_mask(*op);
}

int constant_rows(PXOpList *ops, int n, const PXOp *prev)
{
    PXOp *op = &ops->ops[n];
    PXOp clear = kr_op_new(PXS_OP_CLEAR, op->type);
    bool any = false;
    for (int i = 0; i < 4; i++) {
        if (!(op->lin.mask & row_mask(i)) || op->lin.m[i][4].den != 1)
            continue;
        bool constant = true;
        // Terms on inputs known to be zero add nothing, so a row with no others always yields its
        // offset.
        for (int j = 0; j < 4; j++)
            if (op->lin.m[i][j].num && !input_zero(prev, j))
                constant = false;
        if (!constant)
            continue;
        clear.c.q4[i] = op->lin.m[i][4];
        // The row now passes its component through, and the CLEAR placed after the matrix
        // overwrites it.
        identity_row(&op->lin, i);
        any = true;
    }
    if (!any)
        return 0;
    clear.comps = op->comps;
    const int ret = pxs_ops_insert_at(ops, n + 1, &clear);
    return ret < 0 ? ret : 1;
}

bool to_scale(PXOp *op, const PXOp *prev, const PXOp *next)
{
    if (op->lin.mask & ~kDiagonal)
        return false;
    // A den of 0 means no factor has been found yet.
    NXRational factor = {0, 0};
    for (int i = 0; i < 4; i++) {
        // Such components do not constrain the factor: a diagonal of 2, 2, 2, 1 still becomes a
        // SCALE by 2 when the fourth output is unused.
        if (input_zero(prev, i) || next->comps.unused[i])
            continue;
        if (factor.den && !kr_opt_equal(op->lin.m[i][i], factor))
            return false;
        factor = op->lin.m[i][i];
    }
    if (!factor.den)
        return false;
    op->kind = PXS_OP_SCALE;
    std::memset(static_cast<void *>(&op->c), 0, sizeof(op->c));
    op->c.q = factor;
    return true;
}

int extract_swizzle(PXOpList *ops, int n, const PXOp *prev)
{
    PXOp *op = &ops->ops[n];
    bool effective[4][4];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            effective[i][j] = op->lin.m[i][j].num && !input_zero(prev, j);

    PXLinearOp copy = op->lin;
    uint8_t in[4] = {0, 1, 2, 3};
    bool moved = false;
    for (int i = 0; i < 4; i++) {
        bool column_used = false;
        int count = 0, at = -1;
        for (int k = 0; k < 4; k++) {
            column_used = column_used || effective[k][i];
            if (effective[i][k]) {
                count++;
                at = k;
            }
        }
        // Slot i can be refilled only if no row reads input i and row i reads a single input. When
        // rows 0 to 2 all read input 0 and row 3 is identity, the swizzle becomes 0, 0, 0, 3 and
        // the matrix becomes diagonal.
        if (column_used || count != 1)
            continue;
        copy.m[i][i] = op->lin.m[i][at];
        copy.m[i][at] = NXRational{0, 1};
        in[i] = uint8_t(at);
        moved = true;
    }
    if (!moved)
        return 0;
    copy.mask = pxs_linear_mask(copy);
    // Stored before the insertion, which shifts the ops; the swizzle goes in at n, ahead of the
    // matrix.
    op->lin = copy;
    PXOp swizzle = kr_op_new(PXS_OP_SWIZZLE, op->type);
    std::memcpy(swizzle.swizzle.in, in, 4);
    const int ret = pxs_ops_insert_at(ops, n, &swizzle);
    return ret < 0 ? ret : 1;
}

}  // namespace

int kr_ops_linear_rules(PXOpList *ops, int n, const PXOp *prev, const PXOp *next)
{
    PXOp *op = &ops->ops[n];
    if (!op->lin.mask) {
        pxs_ops_remove_at(ops, n, 1);
        return 1;
    }
    if (next->kind == PXS_OP_LINEAR) {
        multiply(&op->lin, next->lin);
        pxs_ops_remove_at(ops, n + 1, 1);
        return 1;
    }
    // Coefficients on a zero input have no effect, so identity can replace them without changing a
    // result.
    for (int j = 0; j < 4; j++)
        if (input_zero(prev, j) && (op->lin.mask & column_mask(j))) {
            identity_column(&op->lin, j);
            return 1;
        }
    for (int i = 0; i < 4; i++)
        if (next->comps.unused[i] && (op->lin.mask & row_mask(i))) {
            identity_row(&op->lin, i);
            return 1;
        }
    // Comes before the scale test, which refuses a matrix that still has an offset.
    int ret = constant_rows(ops, n, prev);
    if (ret)
        return ret;
    if (to_scale(op, prev, next))
        return 1;
    return extract_swizzle(ops, n, prev);
}
