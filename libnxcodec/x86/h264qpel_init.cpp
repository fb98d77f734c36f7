// x86 replacements for the quarter-sample table. None are built yet, so
// every slot keeps its portable function.
#include "libnxcodec/h264qpel.h"

void kr_h264qpel_setup_x86(KRH264QpelFuncs *, int)
{
}
