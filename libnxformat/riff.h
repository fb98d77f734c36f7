// RIFF structures embedded by other containers: WAVEFORMAT(EX/EXTENSIBLE)
// audio headers, BITMAPINFOHEADER video headers, chunk framing, INFO
// metadata lists, and the tag and GUID tables behind them.
#pragma once

#include <cstdint>

#include "libnxcodec/codec_par.h"
#include "libnxformat/metadata.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/nxio.h"

// Sixteen bytes in file order.
typedef uint8_t KRGUID[16];

struct KRCodecGUID {
    NXCodecID id;
    KRGUID guid;
};

// BITMAPINFOHEADER compression tags and WAVE format tags.
extern const NXCodecTag kr_riff_video_tags[];
extern const NXCodecTag kr_riff_audio_tags[];
// Sub-format GUIDs of extensible audio headers, ended by codec id none.
extern const KRCodecGUID kr_codec_wav_guids[];
// The INFO tags written, in order, ended by an empty string.
extern const char kr_riff_tags[][5];
// INFO tags to generic metadata keys.
extern const NXMetadataConv kr_riff_info_conv[];

// Flags of kr_put_wav_header.
#define KR_PUT_WAV_HEADER_FORCE_WAVEFORMATEX 0x00000001
#define KR_PUT_WAV_HEADER_SKIP_CHANNELMASK   0x00000002

int kr_get_guid(NXIOContext *s, KRGUID *g);
void kr_put_guid(NXIOContext *s, const KRGUID *g);
NXCodecID kr_codec_guid_get_id(const KRCodecGUID *guids, const KRGUID guid);
// The GUID of the table's first row for the codec, or null.
const KRGUID *kr_get_codec_guid(NXCodecID id, const KRCodecGUID *guids);

NXCodecID kr_wav_codec_get_id(unsigned int tag, int bps);

// Reads an audio header of size bytes; big_endian for RIFX input.
int kr_get_wav_header(void *logctx, NXIOContext *pb, NXCodecParameters *par, int size,
                      int big_endian);
// Writes an audio header; returns the bytes written (even) or a negative
// value. s may be null; its strictness decides whether wide channel masks
// are written.
int kr_put_wav_header(NXFormatContext *s, NXIOContext *pb, NXCodecParameters *par, int flags);

// Returns the compression tag; *size gets the header's size field.
int kr_get_bmp_header(NXIOContext *pb, NXStream *st, uint32_t *size);
void kr_put_bmp_header(NXIOContext *pb, NXCodecParameters *par, int for_asf,
                       int ignore_extradata, int rgb_frame_is_flipped);

void kr_parse_specific_params(NXStream *st, int *au_rate, int *au_ssize, int *au_scale);

// Starts a chunk with a placeholder size; returns the payload position.
int64_t kr_start_tag(NXIOContext *pb, const char *tag);
// Pads the chunk to an even size and fills in its size.
void kr_end_tag(NXIOContext *pb, int64_t start);

// Reads INFO sub-chunks from size bytes into s->metadata.
int kr_read_riff_info(NXFormatContext *s, int64_t size);
// Writes the context's metadata as a LIST/INFO chunk when it has INFO tags.
void kr_riff_write_info(NXFormatContext *s);
