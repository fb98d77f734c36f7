// Exact rational numbers with 32-bit terms: time bases, frame rates, aspect
// ratios. A denominator of 0 stands for an infinite or undefined value.
#pragma once

#include <cstdint>

struct NXRational {
    int num;
    int den;
};

// Best approximation of num/den with both terms at most max (at most
// 2147483647, since the results are 32-bit). Returns 1 when exact.
int nx_reduce(int *dst_num, int *dst_den, int64_t num, int64_t den, int64_t max);

NXRational nx_mul_q(NXRational b, NXRational c);
NXRational nx_div_q(NXRational b, NXRational c);
NXRational nx_add_q(NXRational b, NXRational c);
NXRational nx_sub_q(NXRational b, NXRational c);

// {0, 0} for NaN, {+-1, 0} beyond the 32-bit range.
NXRational nx_d2q(double d, int max);

// 1 when q1 is nearer to q than q2, -1 when q2 is nearer, 0 when equal.
int kr_nearer_q(NXRational q, NXRational q1, NXRational q2);
// list ends with an entry whose denominator is 0.
int nx_find_nearest_q_idx(NXRational q, const NXRational *list);

// Bit pattern of the nearest single-precision float.
uint32_t nx_q2intfloat(NXRational q);

// {gcd of numerators, lcm of denominators} when that lcm is below max_den.
NXRational nx_gcd_q(NXRational a, NXRational b, int max_den, NXRational def);
