// The portable single-precision codelets: the transform templates
// instantiated for float and list 0 of the codelet lists.
#define TX_F float
#define TX_NAME(base) base "_float_c"
#define TX_LIST kr_tx_codelet_list_float_c
#include "libnxutil/tx_codelet_list.h"

int kr_tx_mdct_gen_exp_float(NXTXContext *s, const int32_t *pre_tab)
{
    return mdct_gen_exp<float>(s, pre_tab);
}
