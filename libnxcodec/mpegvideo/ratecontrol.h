// Rate control of the video encoder core: picture quantisers from the rate
// equation, the bit-rate target and the VBV model; two-pass statistics.
#pragma once

#include <cstdint>

// Declares the state that rate control carries from picture to picture and the calls that work on
// it. An entry holds the figures of one picture, while the context holds the entry pointer, the
// predictors, the running sums and the rate equation. Clean-up through kr_rate_control_uninit
// needs just the rate-control context, not the encoder's.
struct NXExpr;
struct KRMPVMainEncContext;

struct KRRateControlEntry {
    int pict_type;
    float qscale;
    int i_count;
    int f_code;
    int b_code;
    int mv_bits;
    int i_tex_bits;
    int p_tex_bits;
    int misc_bits;
    int header_bits;
    uint64_t expected_bits;
    // Stored apart from pict_type and qscale, so a changed choice can be recorded without losing
    // the earlier one.
    int new_pict_type;
    float new_qscale;
    int64_t mc_mb_var_sum;
    int64_t mb_var_sum;
};

// One entry of the codec context's rc_override list.
struct KRRcOverride {
    int start_frame;
    int end_frame;
    int qscale; // non-zero: this quantiser
    float quality_factor;
};

struct KRRatePredictor {
    double coeff;
    double count;
    double decay;
};

struct KRRateControlContext {
    int num_entries;
    KRRateControlEntry *entry;
    double buffer_index;
    KRRatePredictor pred[5];
    double short_term_qsum;
    double short_term_qcount;
    double pass1_rc_eq_output_sum;
    double pass1_wanted_bits;
    double last_qscale;
    double last_qscale_for[5];
    int64_t last_mc_mb_var_sum;
    int64_t last_mb_var_sum;
    // These totals are 64 bits wide because a 32-bit sum would wrap at 4294967296.
    uint64_t i_cplx_sum[5];
    uint64_t p_cplx_sum[5];
    uint64_t mv_bits_sum[5];
    uint64_t qscale_sum[5];
    int frame_count[5];
    int last_non_b_pict_type;
    float qsquish;
    float qmod_amp;
    int qmod_freq;
    float initial_cplx;
    float buffer_aggressivity;
    char *rc_eq;
    NXExpr *rc_eq_eval;
    float *cplx_tab, *bits_tab;
};

int kr_rate_control_init(KRMPVMainEncContext *m);
void kr_rate_control_uninit(KRRateControlContext *rcc);
float kr_rate_estimate_qscale(KRMPVMainEncContext *m, int dry_run);
int kr_vbv_update(KRMPVMainEncContext *m, int frame_size);
void kr_write_pass1_stats(KRMPVMainEncContext *m);
void kr_rc_load_pass2_ranges(KRMPVMainEncContext *m);

// The entry arrives untyped, so the compiler cannot catch a caller that passes the wrong record.
double kr_rc_bits2qp(void *entry, double bits);
double kr_rc_qp2bits(void *entry, double qp);
