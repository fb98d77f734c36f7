// Chooses the x86 row kernels of the horizontal flip, when there are any.
#include "libnxfilter/hflip.h"

void kr_hflip_init_x86(KRFlipContext *, const int *, int)
{
}
