// Plane copy from uncacheable memory with SSE4.1 streaming loads.
#include <immintrin.h>

#include "libnxutil/x86/imgutils.h"

// Copies a plane row by row in 64-byte chunks, loading four vectors and then storing four; a
// height of zero or less copies nothing.
void kr_image_copy_plane_sse4(uint8_t *dst, ptrdiff_t dst_linesize, const uint8_t *src,
                              ptrdiff_t src_linesize, ptrdiff_t bytewidth, int height)
{
    for (int y = 0; y < height; y++) {
        // Line sizes are in bytes, so the row offset is applied before the cast to vector
        // pointers.
        __m128i *s = (__m128i *)(src + y * src_linesize);
        __m128i *d = (__m128i *)(dst + y * dst_linesize);
        for (ptrdiff_t x = 0; x < bytewidth; x += 64, s += 4, d += 4) {
            // Reading all 64 bytes back to back lets one fetch of write-combining memory serve the
            // four loads.
            __m128i a = _mm_stream_load_si128(s);
            __m128i b = _mm_stream_load_si128(s + 1);
            __m128i c = _mm_stream_load_si128(s + 2);
            __m128i e = _mm_stream_load_si128(s + 3);
            _mm_store_si128(d, a);
            _mm_store_si128(d + 1, b);
            _mm_store_si128(d + 2, c);
            _mm_store_si128(d + 3, e);
        }
    }
}
