// Decoded subtitles: one packet decodes into one NXSubtitle by a direct
// call, with optional conversion of legacy character sets to UTF-8.
#pragma once

#include <cstdint>

#include "libnxcodec/nxcodec.h"

enum NXSubtitleType : int {
    NX_SUBTITLE_NONE,
    NX_SUBTITLE_BITMAP,
    NX_SUBTITLE_TEXT,
    NX_SUBTITLE_ASS,
};

#define NX_SUBTITLE_FLAG_FORCED 0x00000001

struct NXSubtitleRect {
    int x, y, w, h;
    int nb_colors;
    uint8_t *data[4];   // bitmap planes, plane 1 the palette; owned
    int linesize[4];
    int flags;          // NX_SUBTITLE_FLAG_*
    NXSubtitleType type;
    char *text;         // owned
    char *ass;          // owned: one ASS dialogue line
};

struct NXSubtitle {
    uint16_t format;            // 0 bitmap, 1 text
    uint32_t start_display_time; // ms after pts
    uint32_t end_display_time;   // ms after pts; 0 unknown
    unsigned num_rects;
    NXSubtitleRect **rects;      // owned
    int64_t pts;                 // in microseconds
};

const NXClass *nx_subtitle_rect_class(void);

// Decodes one packet; *got is set when a subtitle came out. Free the
// subtitle with nx_subtitle_free after use.
int nx_codec_decode_subtitle(NXCodecContext *ctx, NXSubtitle *sub, int *got,
                             const NXPacket *pkt);
// Frees everything the subtitle owns and zeroes every field.
void nx_subtitle_free(NXSubtitle *sub);

// Encodes one subtitle into buf: bytes written or a negative error.
int nx_codec_encode_subtitle(NXCodecContext *ctx, uint8_t *buf, int buf_size,
                             const NXSubtitle *sub);
