// The fixed-point (Q31) codelets: the transform templates instantiated
// for the Q31 sample type and the int32 codelet list.
#define TX_F TXQ31
#define TX_NAME(base) base "_int32_c"
#define TX_LIST kr_tx_codelet_list_int32_c
#include "libnxutil/tx_codelet_list.h"

int kr_tx_mdct_gen_exp_int32(NXTXContext *s, const int32_t *pre_tab)
{
    return mdct_gen_exp<TXQ31>(s, pre_tab);
}
