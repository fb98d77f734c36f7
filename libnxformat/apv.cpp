/*
 * Allocates a zeroed record context and opens its coded-bitstream context, handing it over only
 * when both succeed, so a failure leaves *papvc untouched; the counterpart releases what the
 * context owns before the context itself.
 */
#include "libnxformat/apv.h"

#include "libnxutil/error.h"
#include "libnxutil/mem.h"

int kr_isom_init_apvc(KRAPVConfigContext **papvc, void *logctx)
{
    auto *apvc = static_cast<KRAPVConfigContext *>(nx_mallocz(sizeof(KRAPVConfigContext)));
    if (!apvc)
        return NXERROR(ENOMEM);

    const int ret = kr_cbs_init(&apvc->cbc, NX_CODEC_ID_APV, logctx);
    if (ret < 0) {
        nx_freep(&apvc);
        return ret;
    }
    apvc->configurationVersion = 1;
    *papvc = apvc;
    return 0;
}

void kr_isom_free_apvc(KRAPVConfigContext **papvc)
{
    KRAPVConfigContext *apvc = *papvc;
    if (!apvc)
        return;
    kr_cbs_fragment_free(&apvc->au);
    kr_cbs_close(&apvc->cbc);
    nx_freep(&apvc->configuration_entry);
    nx_freep(papvc);
}
