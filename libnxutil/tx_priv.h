// Internals of the transform engine shared by its files (and, later, by
// the x86 and other sample-type codelet families): codelet records, the
// context layout, selection, index maps and debug printing.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "libnxutil/tx.h"

struct NXBPrint;

// Internal flag bits: they describe codelets; the framework and the inits
// add them to requests.
constexpr uint64_t KR_TX_ASM_CALL = 1ULL << 58;
constexpr uint64_t KR_TX_FWD_ONLY = 1ULL << 59;
constexpr uint64_t KR_TX_INV_ONLY = 1ULL << 60;
constexpr uint64_t KR_TX_PRESHUF = 1ULL << 61;
constexpr uint64_t KR_TX_ALIGNED = 1ULL << 62;
constexpr uint64_t KR_TX_OUT_OF_PLACE = 1ULL << 63;

// "Any type", carried only by the null codelet.
constexpr int32_t KR_TX_TYPE_ANY = 2147483647;

enum KRTXMapDirection : int32_t {
    KR_TX_MAP_NONE = 0,
    KR_TX_MAP_GATHER = 1,   // y[i] = x[map[i]]
    KR_TX_MAP_SCATTER = 2,  // y[map[i]] = x[i]
};

struct KRTXCodeletOptions {
    KRTXMapDirection map_dir;
};

struct KRTXCodelet;

struct NXTXContext {
    // The first seven fields are read at fixed positions by x86 kernels.
    int32_t len;
    int32_t inv;
    int32_t *map;
    void *exp;
    void *tmp;
    NXTXContext *sub;  // array of exactly four
    NXTXFunction fn[4];

    int32_t nb_sub;
    const KRTXCodelet *cd[4];
    const KRTXCodelet *cd_self;
    int32_t type;
    uint64_t flags;
    KRTXMapDirection map_dir;
    float scale_f;
    double scale_d;
    void *opaque;
};

typedef int (*KRTXCodeletInit)(NXTXContext *s, const KRTXCodelet *cd, uint64_t flags,
                               const KRTXCodeletOptions *opts, int len, int inv,
                               const void *scale);

constexpr int KR_TX_MAX_FACTORS = 16;
constexpr int KR_TX_MAX_SUB = 4;
constexpr int KR_TX_MAX_DECOMPOSITIONS = 512;

struct KRTXCodelet {
    const char *name;
    NXTXFunction function;
    int32_t type;
    uint64_t flags;
    int32_t factors[KR_TX_MAX_FACTORS];  // -1 any remaining, 0 ends
    int32_t nb_factors;
    int32_t min_len;
    int32_t max_len;  // -1 unbounded
    KRTXCodeletInit init;
    void (*uninit)(NXTXContext *s);
    int32_t cpu_flags;  // CPU must have one of these (slow bits excluded); 0 any
    int32_t prio;
};

// A codelet row for the constant lists; nb_factors -1 counts the factors.
constexpr KRTXCodelet kr_tx_codelet_row(const char *name, NXTXFunction fn, int type,
                                        uint64_t flags, std::initializer_list<int> factors,
                                        int nb_factors, int min_len, int max_len,
                                        KRTXCodeletInit init, int cpu_flags, int prio)
{
    KRTXCodelet cd{};
    cd.name = name;
    cd.function = fn;
    cd.type = type;
    cd.flags = flags;
    int i = 0;
    for (int f : factors)
        cd.factors[i++] = f;
    cd.nb_factors = nb_factors < 0 ? i : nb_factors;
    cd.min_len = min_len;
    cd.max_len = max_len;
    cd.init = init;
    cd.uninit = nullptr;
    cd.cpu_flags = cpu_flags;
    cd.prio = prio;
    return cd;
}

// The five codelet lists, each null-terminated, in selection order from
// the last to the first: portable float, double, int32, null, x86 float.
constexpr int KR_TX_NB_LISTS = 5;
extern const KRTXCodelet *const kr_tx_codelet_list_float_c[];
extern const KRTXCodelet *const kr_tx_codelet_list_double_c[];
extern const KRTXCodelet *const kr_tx_codelet_list_int32_c[];
extern const KRTXCodelet *const kr_tx_codelet_list_null[];
extern const KRTXCodelet *const kr_tx_codelet_list_float_x86[];
extern const KRTXCodelet *const *const kr_tx_codelet_lists[KR_TX_NB_LISTS];

// Selection: adds one sub-context to s on success (>= 0), else < 0.
int kr_tx_init_subtx(NXTXContext *s, int type, uint64_t flags, const KRTXCodeletOptions *opts,
                     int len, int inv, const void *scale);
int kr_tx_codelet_prio(const KRTXCodelet *cd, int cpu_flags, int len);
// The match rules of the selection for one codelet; req_flags is the
// request word after the selection's alignment / placement adjustment.
bool kr_tx_codelet_matches(const KRTXCodelet *cd, int type, uint64_t req_flags, int len,
                           int inv, int cpu_flags);
// Candidate split lengths of len, best first; count or -22.
int kr_tx_decompose_length(int dst[KR_TX_MAX_DECOMPOSITIONS], int type, int len, int inv);

void kr_tx_reset_ctx(NXTXContext *s, int depth);
void kr_tx_uninit_tree(NXTXContext *s);
void kr_tx_clear_ctx(NXTXContext *s);

void kr_tx_print_type(NXBPrint *bp, int type);
void kr_tx_print_flags(NXBPrint *bp, uint64_t flags);
void kr_tx_print_codelet(const KRTXCodelet *cd, int prio, int len, int print_prio, int level);
void kr_tx_print_tree(const NXTXContext *s, int depth);

// Index maps; each returns 0, -12 or -22.
int kr_tx_gen_ptwo_revtab(NXTXContext *s, const KRTXCodeletOptions *opts);
int kr_tx_gen_split_radix_parity_revtab(NXTXContext *s, int len, int inv,
                                        const KRTXCodeletOptions *opts, int basis,
                                        int dual_stride);
int kr_tx_gen_pfa_input_map(NXTXContext *s, const KRTXCodeletOptions *opts, int d1, int d2);
int kr_tx_gen_compound_mapping(NXTXContext *s, const KRTXCodeletOptions *opts, int inv, int n,
                               int m);
int kr_tx_gen_inplace_map(NXTXContext *s, int len);
int kr_tx_gen_default_map(NXTXContext *s, const KRTXCodeletOptions *opts);
// Position of element i in the split-radix order of n (a power of two).
int kr_tx_split_radix_index(int i, int n, int inv);

// MDCT pre-/post-rotation twiddles into s->exp (shared with the x86 MDCT).
int kr_tx_mdct_gen_exp_float(NXTXContext *s, const int32_t *pre_tab);
int kr_tx_mdct_gen_exp_double(NXTXContext *s, const int32_t *pre_tab);
int kr_tx_mdct_gen_exp_int32(NXTXContext *s, const int32_t *pre_tab);
