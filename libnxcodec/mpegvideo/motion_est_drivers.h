// What the per-macroblock estimators of P and B pictures share: the
// internal checks, the vector-cost row of a range code and the plane sets
// of a macroblock.
#pragma once

struct KRMPVEncContext;

// Rows of the vector-cost table: one per range code 0 .. 7.
#define KR_ME_MAX_FCODE 7

// A failed internal check logs the condition as the message names it and
// ends the process.
[[noreturn]] void kr_me_check_failed(const char *condition, int line);

#define KR_ME_CHECK(cond, text)                 \
    do {                                        \
        if (!(cond))                            \
            kr_me_check_failed(text, __LINE__); \
    } while (0)

// Points the vector cost at the row of range code f_code.
void kr_me_set_mv_penalty(KRMPVEncContext *s, int f_code);
// Plane set 0 of src (the new picture) and ref (the last picture) at the
// macroblock, and with b_picture ref set 2 (the next picture).
void kr_me_setup_refs(KRMPVEncContext *s, int mb_x, int mb_y, bool b_picture);
