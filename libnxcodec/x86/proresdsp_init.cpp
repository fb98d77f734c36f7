// Chooses the x86 ProRes transforms; built at the baseline level.
#include "libnxcodec/proresdsp.h"

void kr_proresdsp_setup_x86(KRProresDSPFuncs *, int)
{
}
