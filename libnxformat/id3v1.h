// ID3v1 tags: the 128 bytes at the end of a seekable input.
#pragma once

#include "libnxformat/nxformat.h"

#define KR_ID3V1_TAG_SIZE 128
#define KR_ID3V1_GENRE_MAX 191

extern const char *const kr_id3v1_genre_str[KR_ID3V1_GENRE_MAX + 1];

// Reads a trailing ID3v1 tag into the context's metadata.
void kr_id3v1_read(NXFormatContext *s);
