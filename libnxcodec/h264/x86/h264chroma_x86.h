// x86 members of the H.264 chroma motion compensation table; each gives the
// portable member's result. The _10 members serve depths 9 and 10.
#pragma once

#include <cstddef>
#include <cstdint>

// Declares the chroma prediction routines by block width and instruction set. One macro line
// yields a put and an avg of the same signature, with the suffix pasted after the width:
// (_10_sse2, 8) gives kr_h264chroma_put_mc8_10_sse2. The pair members are written out by hand
// because they take two destinations and two sources with one shared stride, and exist as put
// only.
#define KR_H264_CHROMA_MC_DECLS(suffix, width)                                                     \
    void kr_h264chroma_put_mc##width##suffix(uint8_t *, const uint8_t *, ptrdiff_t, int, int, int); \
    void kr_h264chroma_avg_mc##width##suffix(uint8_t *, const uint8_t *, ptrdiff_t, int, int, int);

KR_H264_CHROMA_MC_DECLS(_mmxext, 2)
KR_H264_CHROMA_MC_DECLS(_ssse3, 8)
KR_H264_CHROMA_MC_DECLS(_ssse3, 4)
KR_H264_CHROMA_MC_DECLS(_10_mmxext, 4)
KR_H264_CHROMA_MC_DECLS(_10_mmxext, 2)
KR_H264_CHROMA_MC_DECLS(_10_sse2, 8)
KR_H264_CHROMA_MC_DECLS(_10_avx, 8)
KR_H264_CHROMA_MC_DECLS(_avx, 8)
KR_H264_CHROMA_MC_DECLS(_avx, 4)
void kr_h264chroma_put_mc8_pair_ssse3(uint8_t *, uint8_t *, const uint8_t *, const uint8_t *, ptrdiff_t,
                                      int, int, int);
void kr_h264chroma_put_mc4_pair_ssse3(uint8_t *, uint8_t *, const uint8_t *, const uint8_t *, ptrdiff_t,
                                      int, int, int);
// Matches the SSSE3 pair parameter for parameter, so one pointer type holds either.
void kr_h264chroma_put_mc8_pair_avx(uint8_t *, uint8_t *, const uint8_t *, const uint8_t *, ptrdiff_t, int,
                                    int, int);
void kr_h264chroma_put_mc4_pair_avx(uint8_t *, uint8_t *, const uint8_t *, const uint8_t *, ptrdiff_t, int,
                                    int, int);
