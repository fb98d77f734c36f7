// Chooses the x86 bulk kernel of a sample-format converter.
#include "libnxutil/cpu.h"
#include "libpxresample/pxresample_internal.h"

void pxr_converter_init_x86(PXSampleConverter *, NXSampleFormat, NXSampleFormat, int) {}
