// Arithmetic expressions over doubles: parse once with the caller's constant
// and function names, then evaluate the tree many times with fresh constant
// values. Each parsed tree carries ten stored variables and ten random
// generators that persist across its evaluations.
#pragma once

#include <cstdint>

struct NXExpr;

typedef double (*NXExprFunc1)(void *opaque, double x);
typedef double (*NXExprFunc2)(void *opaque, double x, double y);

// Parses s into *expr. Any name list may be null. Returns 0, -22 for a
// syntax or structure error (logged on a context of class "Eval" whose
// parent is log_ctx), or -12; on failure *expr is left untouched.
int nx_expr_parse(NXExpr **expr, const char *s,
                  const char *const *const_names,
                  const char *const *func1_names, const NXExprFunc1 *funcs1,
                  const char *const *func2_names, const NXExprFunc2 *funcs2,
                  int log_offset, void *log_ctx);

// Evaluates a parsed tree; const_values are in the order of the constant
// names given to the parse. Never fails: bad arithmetic gives NaN or
// infinity. The work of one evaluation is bounded (see eval.cpp): an
// expression that would exceed it, such as a while loop that never ends,
// gives NaN.
double nx_expr_eval(NXExpr *e, const double *const_values, void *opaque);

// Parses, evaluates once and frees. A parse error stores NaN and returns the
// error; a NaN result is stored and gives -22.
int nx_expr_parse_and_eval(double *res, const char *s,
                           const char *const *const_names, const double *const_values,
                           const char *const *func1_names, const NXExprFunc1 *funcs1,
                           const char *const *func2_names, const NXExprFunc2 *funcs2,
                           void *opaque, int log_offset, void *log_ctx);

void nx_expr_free(NXExpr *e);

// Counts the uses of each constant index below size into counter.
int nx_expr_count_vars(NXExpr *e, unsigned *counter, int size);
// As nx_expr_count_vars for constants (arg 0), one-argument user functions
// (arg 1) or two-argument user functions (arg 2).
int nx_expr_count_func(NXExpr *e, unsigned *counter, int size, int arg);

// Reads one number with the optional SI prefix ("k", "Mi", ...), "dB" and
// byte ("B", times 8) suffixes. *tail (when given) gets the end of what was
// read, or numstr itself when nothing was read (the result is then 0).
double nx_strtod(const char *numstr, char **tail);
