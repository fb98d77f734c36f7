// Shared between the optimiser's rule pass and its linear-op rules.
#pragma once

#include "libpxscale/ops.h"

// The optimiser's reading of the rational order: an unordered pair (a 0/0
// is involved) counts as less and as not equal.
inline bool kr_opt_less(NXRational a, NXRational b)
{
    const PXQOrder o = pxs_q_compare(a, b);
    return o == PXS_Q_LESS || o == PXS_Q_UNORDERED;
}

inline bool kr_opt_equal(NXRational a, NXRational b)
{
    return pxs_q_compare(a, b) == PXS_Q_EQUAL;
}

// The rules for the LINEAR op n; prev and next are its neighbours (blank
// ops at the ends). 1 when a rule changed the list, 0 when none applies,
// -12 when an insertion failed.
int kr_ops_linear_rules(PXOpList *ops, int n, const PXOp *prev, const PXOp *next);
