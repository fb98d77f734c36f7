// FLAC picture blocks (also carried base64-coded in Vorbis comments).
#pragma once

#include <cstdint>

#include "libnxformat/nxformat.h"

// Pictures larger than this are not taken for truncated size fields.
#define KR_MAX_TRUNC_PICTURE_SIZE (500 * 1024 * 1024)

// Adds an attached-picture stream for the block *bufp[0..buf_size), which
// must be followed by NX_INPUT_BUFFER_PADDING_SIZE spare bytes and come
// from nx_malloc: the function may take the buffer over and then sets
// *bufp to null. truncate_workaround repairs data lengths cut to 24 bits by
// reading the missing bytes from s->pb. Damaged blocks give 0 unless the
// context's error recognition asks to explode.
int kr_flac_parse_picture(NXFormatContext *s, uint8_t **bufp, int buf_size,
                          int truncate_workaround);
