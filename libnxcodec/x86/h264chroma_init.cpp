// x86 step of the chroma motion compensation set-up. No SIMD members exist
// yet, so every slot keeps its portable member.
#include "libnxcodec/h264chroma.h"

void kr_h264chroma_setup_x86(KRH264ChromaFuncs *, int)
{
}
