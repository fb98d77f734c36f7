// The double-precision codelets: the transform templates instantiated for
// double and the double codelet list.
#define TX_F double
#define TX_NAME(base) base "_double_c"
#define TX_LIST kr_tx_codelet_list_double_c
#include "libnxutil/tx_codelet_list.h"

int kr_tx_mdct_gen_exp_double(NXTXContext *s, const int32_t *pre_tab)
{
    return mdct_gen_exp<double>(s, pre_tab);
}
