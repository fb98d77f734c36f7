// Portable kernels of the float DSP table. The float and double forms of an
// operation are one template; the set-up in float_dsp.cpp takes each slot's
// instance. Included by that file only.
#pragma once

#include <cstddef>

namespace {

template <typename T>
void vector_mul_c(T *dst, const T *src0, const T *src1, int len)
{
    for (int i = 0; i < len; i++)
        dst[i] = src0[i] * src1[i];
}

template <typename T>
void vector_mac_scalar_c(T *dst, const T *src, T mul, int len)
{
    for (int i = 0; i < len; i++)
        dst[i] += src[i] * mul;
}

template <typename T>
void vector_mul_scalar_c(T *dst, const T *src, T mul, int len)
{
    for (int i = 0; i < len; i++)
        dst[i] = src[i] * mul;
}

template <typename T>
void vector_mul_window_c(T *dst, const T *src0, const T *src1, const T *win, int len)
{
    for (int k = 0; k < len; k++) {
        const T s0 = src0[k];
        const T s1 = src1[len - 1 - k];
        const T wa = win[k];
        const T wb = win[2 * len - 1 - k];
        dst[k] = s0 * wb - s1 * wa;
        dst[2 * len - 1 - k] = s0 * wa + s1 * wb;
    }
}

template <typename T>
void vector_mul_add_c(T *dst, const T *src0, const T *src1, const T *src2, int len)
{
    for (int i = 0; i < len; i++)
        dst[i] = src0[i] * src1[i] + src2[i];
}

template <typename T>
void vector_mul_reverse_c(T *dst, const T *src0, const T *src1, int len)
{
    for (int i = 0; i < len; i++)
        dst[i] = src0[i] * src1[len - 1 - i];
}

template <typename T>
void butterflies_c(T *v1, T *v2, int len)
{
    for (int i = 0; i < len; i++) {
        const T t = v1[i] - v2[i];
        v1[i] += v2[i];
        v2[i] = t;
    }
}

// In index order, one running sum.
template <typename T, typename Len>
T scalarproduct_c(const T *v1, const T *v2, Len len)
{
    T p = 0;
    for (Len i = 0; i < len; i++)
        p += v1[i] * v2[i];
    return p;
}

}  // namespace
