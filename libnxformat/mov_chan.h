// Loudspeaker arrangements of MOV/MP4 audio tracks: reading the QuickTime
// "chan" and ISO "chnl" boxes into channel layouts, and the reverse
// conversions the MP4 muxer uses when it writes them.
#pragma once

#include <cstdint>

#include "libnxformat/nxformat.h"
#include "libnxformat/nxio.h"
#include "libnxutil/channel_layout.h"

struct NXCodecParameters;

// Channel layout tags: layout number in the high 16 bits, channel count in
// the low 16 bits.
#define KR_MOV_CH_LAYOUT_USE_DESCRIPTIONS 0x00000
#define KR_MOV_CH_LAYOUT_USE_BITMAP       0x10000

#define KR_MOV_CH_LAYOUT_MAX_CHANNELS 24

// One layout of a tag map. A map is an array ended by an entry whose tag
// is 0. Positions without a loudspeaker hold NX_CHAN_UNKNOWN.
struct KRMovChLayoutMap {
    uint32_t tag;
    NXChannel channels[KR_MOV_CH_LAYOUT_MAX_CHANNELS];
};

// QuickTime layout tags.
extern const KRMovChLayoutMap kr_mov_ch_layout_map[];
// ISO channel configurations, tagged configuration << 16 | channel count.
extern const KRMovChLayoutMap kr_iso_ch_layout_map[];

// Parses the chan fields that follow version and flags; size counts them.
int kr_mov_read_chan_payload(NXFormatContext *s, NXIOContext *pb, NXStream *st, int64_t size);
// Parses the chnl fields that follow version and flags; size counts them,
// so that a channel count the box cannot hold is refused before anything
// is allocated for it.
int kr_mov_read_chnl_payload(NXFormatContext *s, NXIOContext *pb, NXStream *st, int64_t size);

// Rebuilds layout from the map entry of tag, leaving out the positions whose
// bit is set in omitted_channel_map. A tag the map does not know leaves the
// layout unchanged and returns 0.
int kr_mov_get_channel_layout(NXChannelLayout *layout, uint32_t tag,
                              uint64_t omitted_channel_map, const KRMovChLayoutMap *map);
// 1 (nothing done) for a configuration of 0 or below, else the result of
// kr_mov_get_channel_layout with the ISO map.
int kr_mov_get_channel_layout_from_config(int config, NXChannelLayout *layout,
                                          uint64_t omitted_channel_map);

// For the muxer: the layout tag for the codec's layout, else the bitmap
// (tag KR_MOV_CH_LAYOUT_USE_BITMAP), else one label per channel in
// *channel_labels (nx_free'd by the caller; tag 0).
int kr_mov_get_channel_layout_tag(const NXCodecParameters *par, uint32_t *layout_tag,
                                  uint32_t *bitmap, uint32_t **channel_labels);
// The ISO configuration number of layout, 0 when no configuration matches.
int kr_mov_get_channel_config_from_layout(const NXChannelLayout *layout, int *config);
// One ISO speaker position per channel of layout into positions[room].
int kr_mov_get_channel_positions_from_layout(const NXChannelLayout *layout, uint8_t *positions,
                                             int room);
