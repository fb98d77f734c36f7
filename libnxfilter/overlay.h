// The overlay filter's context, shared by the filter, its blend slice
// functions and their x86 row functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxfilter/filters.h"
#include "libnxfilter/framesync.h"
#include "libnxutil/pixdesc.h"

// Declares the state and entry points for blending an overlay frame onto a main frame, split into
// slice jobs. A format class and the alpha layout of both inputs go through
// kr_overlay_choose_slice, which yields one function pointer of the kind blend_slice holds. That
// function runs once per job, with the two frames arriving through its void pointer. Row functions
// sit a level below: they may do only the front part of a row, leaving the rest to their caller.
// The class has to be settled before a slice function can be picked, so "auto" is resolved first
// through kr_overlay_format_class.
struct NXExpr;

enum KROverlayFormat {
    KR_OVERLAY_FORMAT_YUV420 = 0,
    KR_OVERLAY_FORMAT_YUV420P10,
    KR_OVERLAY_FORMAT_YUV422,
    KR_OVERLAY_FORMAT_YUV422P10,
    KR_OVERLAY_FORMAT_YUV444,
    KR_OVERLAY_FORMAT_YUV444P10,
    KR_OVERLAY_FORMAT_RGB,
    KR_OVERLAY_FORMAT_GBRP,
    // A request rather than a layout: no slice function belongs to it, so kr_overlay_format_class
    // must turn it into one of the eight classes above before a slice function is chosen. The -1
    // which that call can return is not a value of this enum and needs its own check.
    KR_OVERLAY_FORMAT_AUTO,
};

// Indexes into var_values. A long name and its short form are separate slots, for example MAIN_W
// is 0 and MW is 1, so both must be written to keep them equal.
enum {
    KR_OVERLAY_VAR_MAIN_W, KR_OVERLAY_VAR_MW,
    KR_OVERLAY_VAR_MAIN_H, KR_OVERLAY_VAR_MH,
    KR_OVERLAY_VAR_OVERLAY_W, KR_OVERLAY_VAR_OW,
    KR_OVERLAY_VAR_OVERLAY_H, KR_OVERLAY_VAR_OH,
    KR_OVERLAY_VAR_HSUB, KR_OVERLAY_VAR_VSUB,
    KR_OVERLAY_VAR_X, KR_OVERLAY_VAR_Y,
    KR_OVERLAY_VAR_N, KR_OVERLAY_VAR_T,
    // Stays last so that it equals the number of slots, 14 here, and var_values grows with the
    // list.
    KR_OVERLAY_VAR_NB
};

// Blends the first count samples of one row (straight alpha) and returns
// how many it did, a multiple of 8; the caller finishes the row.
typedef int (*KROverlayRowFn)(uint8_t *d, uint8_t *da, const uint8_t *s, const uint8_t *a,
                              int count, ptrdiff_t alinesize);

// Slice functions receive this as void *arg, so the compiler cannot check the type passed. The
// overlay is const, while main is writable and shared by the jobs, so each job must keep to its
// own rows.
struct KROverlayBlendArgs {
    NXFrame *main;
    const NXFrame *overlay;
};

struct KROverlayContext {
    const NXClass *nx_class;
    // Integers, unlike the double slots for X and Y in var_values, so a position carried over from
    // there loses its fraction.
    int x, y;
    uint8_t main_rgba_map[4];
    uint8_t main_has_alpha;
    uint8_t overlay_rgba_map[4];
    int format;
    int alpha;
    int eval;
    KRFrameSync fs;
    int main_pix_step[4];
    int overlay_pix_step[4];
    int hsub, vsub;
    const NXPixFmtDescriptor *main_desc;
    double var_values[KR_OVERLAY_VAR_NB];
    char *x_expr, *y_expr;
    // NXExpr is only forward declared here, so these can be held as pointers but not dereferenced
    // without its full definition.
    NXExpr *x_pexpr, *y_pexpr;
    // An entry may stop short of the row's end: with count 21 it returns at most 16, and the
    // caller must blend from that index on. With count below 8 it can only return 0.
    KROverlayRowFn blend_row[3];
    NXFilterJobFn blend_slice;
};

// The blend slice functions: (filter, KROverlayBlendArgs *, job, jobs) -> 0.
int kr_overlay_blend_slice_yuv420(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
// Planar classes have four variants each, one for every pairing of the straight main alpha and
// premultiplied overlay choices.
int kr_overlay_blend_slice_yuv420_pm(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_yuv420_unpremul(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_yuv420_unpremul_pm(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_yuv420p10(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_yuv420p10_pm(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_yuv420p10_unpremul(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_yuv420p10_unpremul_pm(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_yuv422(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_yuv422_pm(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_yuv422_unpremul(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_yuv422_unpremul_pm(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_yuv422p10(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_yuv422p10_pm(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_yuv422p10_unpremul(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_yuv422p10_unpremul_pm(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_yuv444(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_yuv444_pm(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_yuv444_unpremul(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_yuv444_unpremul_pm(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_yuv444p10(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_yuv444p10_pm(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_yuv444p10_unpremul(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_yuv444p10_unpremul_pm(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_gbrp(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_gbrp_pm(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_gbrp_unpremul(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_gbrp_unpremul_pm(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
// Packed RGB has six variants instead of four, because a main frame without alpha needs its own
// pair; straight main alpha presupposes an alpha channel, so that case adds no further pair.
int kr_overlay_blend_slice_rgb(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_rgb_pm(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_rgb_mainalpha(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_rgb_mainalpha_pm(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_rgb_unpremul(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
int kr_overlay_blend_slice_rgb_unpremul_pm(NXFilterContext *ctx, void *arg, int job, int nb_jobs);

// Picks the slice function for format class, S (straight main alpha) and P
// (premultiplied overlay); main_has_alpha only matters for packed RGB.
NXFilterJobFn kr_overlay_choose_slice(int format_class, bool main_has_alpha, bool straight_main,
                                      bool premultiplied);

// The format class of a main pixel format for format "auto"; -1 for none.
int kr_overlay_format_class(int main_pix_fmt);

void kr_overlay_init_x86(NXFilterContext *ctx);
// This and the two row functions below match KROverlayRowFn, so they can be stored in blend_row
// and must keep its multiple-of-8 return rule.
int kr_overlay_blend_row_full_sse4(uint8_t *d, uint8_t *da, const uint8_t *s, const uint8_t *a,
                                   int count, ptrdiff_t alinesize);
int kr_overlay_blend_row_h2_sse4(uint8_t *d, uint8_t *da, const uint8_t *s, const uint8_t *a,
                                 int count, ptrdiff_t alinesize);
int kr_overlay_blend_row_hv2_sse4(uint8_t *d, uint8_t *da, const uint8_t *s, const uint8_t *a,
                                  int count, ptrdiff_t alinesize);
