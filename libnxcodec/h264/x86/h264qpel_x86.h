// x86 entries of the H.264 quarter-sample table. Every entry has the table's
// signature (dst, src, stride) and is named
// kr_h264qpel_<op>_q<x><y>_<w>[_10]_<level>: op put or avg, (x, y) the
// quarter-sample offset, w the block width, _10 for 10-bit samples. The
// 8- and 16-wide entries want dst and stride 16-byte aligned (asserted).
// The lists below name each set once, for the declarations here, the
// definitions in h264qpel_sse2.cpp, h264qpel_ssse3.cpp, h264qpel_avx.cpp and
// h264qpel_avx2.cpp and the assignments in h264qpel_init.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#define KR_H264QPEL_NAME(op, x, y, w, level) kr_h264qpel_##op##_q##x##y##_##w##_##level

// M(x, y, args...) for each position of a group.
#define KR_H264QPEL_Y0(M, ...) M(1, 0, __VA_ARGS__) M(2, 0, __VA_ARGS__) M(3, 0, __VA_ARGS__)
#define KR_H264QPEL_X0(M, ...) M(0, 1, __VA_ARGS__) M(0, 2, __VA_ARGS__) M(0, 3, __VA_ARGS__)
#define KR_H264QPEL_X2(M, ...) M(2, 1, __VA_ARGS__) M(2, 2, __VA_ARGS__) M(2, 3, __VA_ARGS__)
#define KR_H264QPEL_Y2(M, ...) M(1, 2, __VA_ARGS__) M(3, 2, __VA_ARGS__)
#define KR_H264QPEL_DIAG(M, ...) M(1, 1, __VA_ARGS__) M(3, 1, __VA_ARGS__) M(1, 3, __VA_ARGS__) M(3, 3, __VA_ARGS__)
#define KR_H264QPEL_XY(M, ...)                                                               \
    M(1, 1, __VA_ARGS__) M(2, 1, __VA_ARGS__) M(3, 1, __VA_ARGS__) M(1, 2, __VA_ARGS__)      \
    M(2, 2, __VA_ARGS__) M(3, 2, __VA_ARGS__) M(1, 3, __VA_ARGS__) M(2, 3, __VA_ARGS__)      \
    M(3, 3, __VA_ARGS__)
// y = 1 .. 3 (the 8-bit SSE2 set), x = 1 .. 3 (the 8-bit SSSE3 set), all
// but (0, 0), and all sixteen.
#define KR_H264QPEL_Y123(M, ...) KR_H264QPEL_X0(M, __VA_ARGS__) KR_H264QPEL_XY(M, __VA_ARGS__)
#define KR_H264QPEL_X123(M, ...) KR_H264QPEL_Y0(M, __VA_ARGS__) KR_H264QPEL_XY(M, __VA_ARGS__)
#define KR_H264QPEL_MOVED(M, ...) KR_H264QPEL_Y0(M, __VA_ARGS__) KR_H264QPEL_Y123(M, __VA_ARGS__)
#define KR_H264QPEL_ALL(M, ...) M(0, 0, __VA_ARGS__) KR_H264QPEL_MOVED(M, __VA_ARGS__)

// Every set, as S(group, op, w, level); the group is one of the lists above.
#define KR_H264QPEL_SETS_MMXEXT_8(S)                                                         \
    S(KR_H264QPEL_MOVED, put, 4, mmxext) S(KR_H264QPEL_ALL, avg, 4, mmxext)
#define KR_H264QPEL_SETS_SSE2_8(S)                                                           \
    S(KR_H264QPEL_Y123, put, 16, sse2) S(KR_H264QPEL_Y123, put, 8, sse2)                     \
    S(KR_H264QPEL_Y123, avg, 16, sse2) S(KR_H264QPEL_Y123, avg, 8, sse2)
#define KR_H264QPEL_SETS_SSSE3_8(S)                                                          \
    S(KR_H264QPEL_X123, put, 16, ssse3) S(KR_H264QPEL_X123, put, 8, ssse3)                   \
    S(KR_H264QPEL_X123, avg, 16, ssse3) S(KR_H264QPEL_X123, avg, 8, ssse3)
// The 8-bit SSE2 vertical entries and SSSE3 entries in the three-operand
// encoding (the same source built for AVX), which drops the register
// copies of the two-operand forms.
#define KR_H264QPEL_SETS_AVX_8_SSE2(S)                                                       \
    S(KR_H264QPEL_X0, put, 16, avx) S(KR_H264QPEL_X0, put, 8, avx)                           \
    S(KR_H264QPEL_X0, avg, 16, avx) S(KR_H264QPEL_X0, avg, 8, avx)
#define KR_H264QPEL_SETS_AVX_8_SSSE3(S)                                                      \
    S(KR_H264QPEL_X123, put, 16, avx) S(KR_H264QPEL_X123, put, 8, avx)                       \
    S(KR_H264QPEL_X123, avg, 16, avx) S(KR_H264QPEL_X123, avg, 8, avx)
// The 8-bit 16- and 8-wide entries but the full sample, in 256-bit
// registers.
#define KR_H264QPEL_SETS_AVX2_8(S)                                                           \
    S(KR_H264QPEL_Y0, put, 16, avx2) S(KR_H264QPEL_Y0, avg, 16, avx2)                        \
    S(KR_H264QPEL_X0, put, 16, avx2) S(KR_H264QPEL_X0, avg, 16, avx2)                        \
    S(KR_H264QPEL_X2, put, 16, avx2) S(KR_H264QPEL_X2, avg, 16, avx2)                        \
    S(KR_H264QPEL_DIAG, put, 16, avx2) S(KR_H264QPEL_DIAG, avg, 16, avx2)                    \
    S(KR_H264QPEL_Y2, put, 16, avx2) S(KR_H264QPEL_Y2, avg, 16, avx2)                        \
    S(KR_H264QPEL_Y0, put, 8, avx2) S(KR_H264QPEL_Y0, avg, 8, avx2)                          \
    S(KR_H264QPEL_X0, put, 8, avx2) S(KR_H264QPEL_X0, avg, 8, avx2)                          \
    S(KR_H264QPEL_X2, put, 8, avx2) S(KR_H264QPEL_X2, avg, 8, avx2)                          \
    S(KR_H264QPEL_DIAG, put, 8, avx2) S(KR_H264QPEL_DIAG, avg, 8, avx2)                      \
    S(KR_H264QPEL_Y2, put, 8, avx2) S(KR_H264QPEL_Y2, avg, 8, avx2)
#define KR_H264QPEL_SETS_MMXEXT_10(S)                                                        \
    S(KR_H264QPEL_ALL, put, 4, 10_mmxext) S(KR_H264QPEL_ALL, avg, 4, 10_mmxext)
#define KR_H264QPEL_SETS_SSE2_10(S)                                                          \
    S(KR_H264QPEL_ALL, put, 16, 10_sse2) S(KR_H264QPEL_ALL, put, 8, 10_sse2)                 \
    S(KR_H264QPEL_ALL, avg, 16, 10_sse2) S(KR_H264QPEL_ALL, avg, 8, 10_sse2)
#define KR_H264QPEL_SETS_SSSE3_10(S)                                                         \
    S(KR_H264QPEL_Y0, put, 16, 10_ssse3) S(KR_H264QPEL_Y0, put, 8, 10_ssse3)                 \
    S(KR_H264QPEL_Y0, avg, 16, 10_ssse3) S(KR_H264QPEL_Y0, avg, 8, 10_ssse3)

#define KR_H264QPEL_DECLARE_ONE(x, y, op, w, level)                                          \
    void KR_H264QPEL_NAME(op, x, y, w, level)(uint8_t *dst, const uint8_t *src, ptrdiff_t stride);
#define KR_H264QPEL_DECLARE_SET(group, op, w, level) group(KR_H264QPEL_DECLARE_ONE, op, w, level)

KR_H264QPEL_SETS_MMXEXT_8(KR_H264QPEL_DECLARE_SET)
KR_H264QPEL_SETS_SSE2_8(KR_H264QPEL_DECLARE_SET)
KR_H264QPEL_SETS_SSSE3_8(KR_H264QPEL_DECLARE_SET)
KR_H264QPEL_SETS_AVX_8_SSE2(KR_H264QPEL_DECLARE_SET)
KR_H264QPEL_SETS_AVX_8_SSSE3(KR_H264QPEL_DECLARE_SET)
KR_H264QPEL_SETS_AVX2_8(KR_H264QPEL_DECLARE_SET)
KR_H264QPEL_SETS_MMXEXT_10(KR_H264QPEL_DECLARE_SET)
KR_H264QPEL_SETS_SSE2_10(KR_H264QPEL_DECLARE_SET)
KR_H264QPEL_SETS_SSSE3_10(KR_H264QPEL_DECLARE_SET)
