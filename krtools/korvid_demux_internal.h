// Shared between the input set-up, the input stream set-up and the
// demuxer thread; nothing outside the input side uses these.
#pragma once

#include <cstdint>

#include "libnxutil/rational.h"

struct FileOptions;
struct InputFile;
struct InputStream;
struct NXCodec;
struct NXDictionary;
struct NXFormatContext;
struct NXStream;

// Times of the input side are microseconds.
inline constexpr int64_t KR_US_PER_SEC = 1000000;
inline constexpr NXRational KR_US_TB = {1, 1000000};

// The demuxer thread of one input; arg is its InputFile.
int demux_stage_thread(void *arg);

// Picks the decoder of a stream from -c/-codec, the hardware method or the
// codec id, applying a forced codec id (and, with -recast_media, media
// type) to the stream. *pcodec may be null when the caller only wants the
// stream updated; 0 or a negative error.
int input_stream_choose_decoder(void *logctx, const FileOptions *o, NXFormatContext *s,
                                NXStream *st, int hwaccel_id, int hwaccel_device_type,
                                const NXCodec **pcodec);

// Adds the InputStream of container stream st to f with its per-stream
// options; codec options it consumes are recorded in *opts_used.
int input_stream_add(InputFile *f, const FileOptions *o, NXStream *st,
                     NXDictionary **opts_used);
void input_stream_free(InputStream **pist);
