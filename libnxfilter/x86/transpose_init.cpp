// Chooses the x86 transposition tile kernels, when there are any.
#include "libnxfilter/transpose.h"

void kr_transpose_init_x86(KRTransKernels *, int)
{
}
