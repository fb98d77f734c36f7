// Chooses the x86 filter and linear kernels of the resampling engine.
#include "libnxutil/cpu.h"
#include "libpxresample/pxresample_internal.h"

void pxr_engine_select_kernels_x86(PXResampleEngine *) {}
