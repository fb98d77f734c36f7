// Vorbis comment blocks: the key=value metadata of Vorbis, Opus and FLAC
// streams, with chapter keys and embedded cover art.
#pragma once

#include <cstdint>

#include "libnxformat/metadata.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/nxio.h"

// Native comment keys to generic metadata keys.
extern const NXMetadataConv kr_vorbiscomment_metadata_conv[];

// Reads the comment block buf[0..size) into *m; chapter keys create
// chapters on s (when s is not null), picture comments become attached
// pictures when parse_picture is set. Returns the number of metadata
// entries added, or NXERROR_INVALIDDATA for a block without room for its
// vendor string and comment count.
int kr_vorbis_comment(NXFormatContext *s, NXDictionary **m, const uint8_t *buf, int size,
                      int parse_picture);
// kr_vorbis_comment into the stream's metadata, pictures parsed; flags the
// stream's metadata as updated when entries were added.
int kr_vorbis_stream_comment(NXFormatContext *s, NXStream *st, const uint8_t *buf, int size);

// Writes a comment block: vendor string, the entries of m, then the start
// and metadata of at most the first 1000 chapters. Without m only an empty
// comment list follows the vendor string.
int kr_vorbiscomment_write(NXIOContext *pb, const NXDictionary *m, const char *vendor_string,
                           NXChapter **chapters, unsigned int nb_chapters);
// The size kr_vorbiscomment_write would produce, or a negative error.
int64_t kr_vorbiscomment_length(const NXDictionary *m, const char *vendor_string,
                                NXChapter **chapters, unsigned int nb_chapters);
