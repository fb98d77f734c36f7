// The optimiser until it exists: the list is compiled as built.
#include "libpxscale/ops.h"

int pxs_ops_optimize(PXOpList *)
{
    return 0;
}
