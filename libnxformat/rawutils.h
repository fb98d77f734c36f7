// Raw RGB packets and palettes: QuickTime sample-description palettes,
// palettes carried by packets, and re-laying rows to a muxer's stride.
#pragma once

#include <cstdint>

#include "libnxformat/nxformat.h"

// 1 when the sample description at the reader is paletted and palette
// (256 entries) was filled, else 0.
int kr_get_qtpalette(NXCodecID codec_id, NXIOContext *pb, uint32_t *palette);
// 1 when a palette was copied, 0 when there is none, or an error.
int kr_get_packet_palette(void *logctx, const NXPacket *pkt, int reshuffle_ret,
                          uint32_t *palette);
// 0 when the packet needs no change; 1 when *ppkt was replaced by a
// re-laid copy that the caller frees, 2 when the former packet also
// carried a trailing palette; or an error.
int kr_reshuffle_raw_rgb(void *logctx, NXPacket **ppkt, const NXCodecParameters *par,
                         int expected_stride);
