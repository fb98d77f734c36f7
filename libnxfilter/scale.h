// The "scale" filter's private context and its size expressions: the
// variables the width and height expressions see, their parsing and checks,
// and the rules that turn the evaluated numbers into the output size.
#pragma once

#include "libnxfilter/filters.h"
#include "libnxfilter/framesync.h"

struct NXExpr;
struct PXScaler;

// Indices of the expression variables, in the order of kr_scale_var_names.
enum KRScaleVar {
    KR_SCALE_VAR_IN_W, KR_SCALE_VAR_IW, KR_SCALE_VAR_IN_H, KR_SCALE_VAR_IH,
    KR_SCALE_VAR_OUT_W, KR_SCALE_VAR_OW, KR_SCALE_VAR_OUT_H, KR_SCALE_VAR_OH,
    KR_SCALE_VAR_A, KR_SCALE_VAR_SAR, KR_SCALE_VAR_DAR,
    KR_SCALE_VAR_HSUB, KR_SCALE_VAR_VSUB, KR_SCALE_VAR_OHSUB, KR_SCALE_VAR_OVSUB,
    KR_SCALE_VAR_N, KR_SCALE_VAR_T,
    KR_SCALE_VAR_REF_W, KR_SCALE_VAR_RW, KR_SCALE_VAR_REF_H, KR_SCALE_VAR_RH,
    KR_SCALE_VAR_REF_A, KR_SCALE_VAR_REF_SAR, KR_SCALE_VAR_REF_DAR, KR_SCALE_VAR_RDAR,
    KR_SCALE_VAR_REF_HSUB, KR_SCALE_VAR_REF_VSUB, KR_SCALE_VAR_REF_N, KR_SCALE_VAR_REF_T,
    KR_SCALE_VAR_REF_POS,
    KR_SCALE_VAR_MAIN_W, KR_SCALE_VAR_MAIN_H, KR_SCALE_VAR_MAIN_A, KR_SCALE_VAR_MAIN_SAR,
    KR_SCALE_VAR_MAIN_DAR, KR_SCALE_VAR_MDAR, KR_SCALE_VAR_MAIN_HSUB, KR_SCALE_VAR_MAIN_VSUB,
    KR_SCALE_VAR_MAIN_N, KR_SCALE_VAR_MAIN_T, KR_SCALE_VAR_MAIN_POS,
    KR_SCALE_VARS_NB
};

extern const char *const kr_scale_var_names[KR_SCALE_VARS_NB + 1];

enum KRScaleEvalMode { KR_SCALE_EVAL_INIT = 0, KR_SCALE_EVAL_FRAME = 1 };

struct KRScaleContext {
    const NXClass *nx_class;
    PXScaler *pxs;
    KRFrameSync fs;
    int w, h;
    char *size_str;
    double param[2];
    int interlaced;
    int uses_ref;
    char *w_expr, *h_expr;
    NXExpr *w_pexpr, *h_pexpr;
    double var_values[KR_SCALE_VARS_NB];
    char *flags_str;
    int in_color_matrix, out_color_matrix;
    int in_primaries, out_primaries;
    int in_transfer, out_transfer;
    int in_range, out_range;
    int in_chroma_loc, out_chroma_loc;
    int out_h_chr_pos, out_v_chr_pos, in_h_chr_pos, in_v_chr_pos;
    int force_original_aspect_ratio;
    int force_divisible_by;
    int reset_sar;
    int eval_mode;
};

// Replaces the expression of `option` ("width" or "height"). With `restore`
// (the current text) the option text is set to `text` first and put back
// on failure; with a previous expression the output is reconfigured. On
// failure the previous text and expression stay in force.
int kr_scale_parse_expr(NXFilterContext *ctx, const char *restore, NXExpr **slot,
                        const char *option, const char *text);
// Checks the parsed width and height expressions; may set uses_ref.
int kr_scale_check_exprs(NXFilterContext *ctx);
// Evaluates both expressions over the links' properties (0 means the
// input's size); -22 for NaN or values outside int32.
int kr_scale_eval_size(NXFilterContext *ctx, NXFilterLink *inlink, NXFilterLink *outlink,
                       NXFilterLink *reflink, int *ret_w, int *ret_h);
// Negative sizes keep the input aspect ratio, then the forced aspect ratio
// and divisibility; -22 when the result does not fit a positive int.
int kr_scale_adjust_dimensions(const NXFilterLink *inlink, int *ret_w, int *ret_h,
                               int force_original_aspect_ratio, int force_divisible_by,
                               double w_adj);

// The scale filter's output configuration (also run by commands).
int kr_scale_config_output(NXFilterLink *outlink);
