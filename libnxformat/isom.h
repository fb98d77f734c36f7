// ISO base media and QuickTime helpers: sample-entry and object-type tag
// tables, language codes, MPEG-4 descriptors and channel-layout payloads.
#pragma once

#include <cstdint>

#include "libnxformat/nxformat.h"

// A codec id without descriptor that MPEG-4 object types 1 and 2 stand for.
#define KR_CODEC_ID_MPEG4SYSTEMS static_cast<NXCodecID>(0x20001)

// MPEG-4 descriptor tags.
#define KR_MP4_ES_DESCR_TAG          0x03
#define KR_MP4_DEC_CONFIG_DESCR_TAG  0x04
#define KR_MP4_DEC_SPECIFIC_DESCR_TAG 0x05

extern const NXCodecTag kr_codec_movvideo_tags[];
extern const NXCodecTag kr_codec_movaudio_tags[];
extern const NXCodecTag kr_codec_movsubtitle_tags[];
extern const NXCodecTag kr_codec_movdata_tags[];
extern const NXCodecTag kr_codec_mp4_tags[];
extern const NXCodecTag kr_mp4_obj_type[];
extern const NXCodecTag kr_mp4_audio_types[];

const NXCodecTag *kr_mov_video_tags(void);
const NXCodecTag *kr_mov_audio_tags(void);

// A QuickTime (mp4 0) or packed ISO 639-2 (mp4 non-zero) language code, or
// -1.
int kr_mov_iso639_to_lang(const char lang[4], int mp4);
// Fills to[4] (zero-terminated) and returns 1, or returns 0.
int kr_mov_lang_to_iso639(unsigned code, char to[4]);

int kr_mp4_read_descr_len(NXIOContext *pb);
int kr_mp4_read_descr(void *logctx, NXIOContext *pb, int *tag);
void kr_mp4_read_es_descr(NXIOContext *pb, int *es_id);
int kr_mp4_read_dec_config_descr(void *logctx, NXStream *st, NXIOContext *pb);

// Writes the 12-byte QuickTime channel-layout payload of a channel mask.
void kr_mov_write_chan(NXIOContext *pb, int64_t channel_layout);
