// Compile entry of the op path until the back ends exist: no back end
// accepts a list, so the graph keeps the classic passes.
#include "libpxscale/ops.h"

int pxs_compile_ops_pass(PXGraph *, PXOpList *, int, const PXFormat *, PXPass *, PXPass **)
{
    return -95;
}
