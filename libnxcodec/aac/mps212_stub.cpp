// Stand-in until the MPEG Surround 2-1-2 reader is merged: elements that
// carry its data are refused.
#include "libnxcodec/aac/mps212.h"

#include "libnxutil/error.h"
#include "libnxutil/log.h"

int kr_mps212_read_frame(void *logctx, const KRUSACConfig *, KRMps212State *,
                         const KRUSACElementConfig *, KRBitReader *, int)
{
    nx_log(logctx, NX_LOG_WARNING, "MPEG Surround 2-1-2 data is not supported\n");
    return NXERROR_PATCHWELCOME;
}
