// ID3v2 tag reader: text, comment and lyrics frames become metadata with
// generic key names; pictures, embedded objects, chapters and private
// frames are collected as extra records that callers export.
#pragma once

#include <cstdint>

#include "libnxcodec/codec_id.h"
#include "libnxformat/metadata.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/buffer.h"

#define KR_ID3V2_HEADER_SIZE 10
#define KR_ID3V2_PRIV_METADATA_PREFIX "id3v2_priv."
#define KR_ID3V2_DEFAULT_MAGIC "ID3"

enum KRID3v2Encoding {
    KR_ID3V2_ENCODING_ISO8859 = 0,
    KR_ID3V2_ENCODING_UTF16BOM = 1,
    KR_ID3V2_ENCODING_UTF16BE = 2,
    KR_ID3V2_ENCODING_UTF8 = 3,
};

struct KRID3v2ExtraMetaGEOB {
    uint32_t datasize;
    uint8_t *mime_type;
    uint8_t *file_name;
    uint8_t *description;
    uint8_t *data;
};

struct KRID3v2ExtraMetaAPIC {
    NXBufferRef *buf; // the picture followed by 64 zero bytes
    const char *type; // static text of the picture-type table
    uint8_t *description;
    NXCodecID id;
};

struct KRID3v2ExtraMetaPRIV {
    uint8_t *owner;
    uint8_t *data;
    uint32_t datasize;
};

struct KRID3v2ExtraMetaCHAP {
    uint8_t *element_id;
    uint32_t start, end;
    NXDictionary *meta;
};

struct KRID3v2ExtraMeta {
    const char *tag;
    KRID3v2ExtraMeta *next;
    union {
        KRID3v2ExtraMetaAPIC apic;
        KRID3v2ExtraMetaCHAP chap;
        KRID3v2ExtraMetaGEOB geob;
        KRID3v2ExtraMetaPRIV priv;
    } data;
};

struct KRID3v2MimeTag {
    char str[16];
    NXCodecID id;
};

int kr_id3v2_match(const uint8_t *buf, const char *magic);
int kr_id3v2_tag_len(const uint8_t *buf);

// Read the tags at the current position; the reader ends after the last
// tag (or where it started when none matched). Damaged parts are skipped.
void kr_id3v2_read_dict(NXIOContext *pb, NXDictionary **metadata, const char *magic,
                        KRID3v2ExtraMeta **extra_meta);
void kr_id3v2_read(NXFormatContext *s, const char *magic, KRID3v2ExtraMeta **extra_meta,
                   unsigned int max_search_size);
void kr_id3v2_free_extra_meta(KRID3v2ExtraMeta **extra_meta);

int kr_id3v2_parse_apic(NXFormatContext *s, KRID3v2ExtraMeta *extra_meta);
int kr_id3v2_parse_chapters(NXFormatContext *s, KRID3v2ExtraMeta *extra_meta);
int kr_id3v2_parse_priv_dict(NXDictionary **d, KRID3v2ExtraMeta *extra_meta);
int kr_id3v2_parse_priv(NXFormatContext *s, KRID3v2ExtraMeta *extra_meta);

// Reads one string at the reader; *maxread is the frame's remaining length,
// reduced by what was consumed. *dst is a new UTF-8 string.
int kr_id3v2_decode_str(void *logctx, NXIOContext *pb, int encoding, uint8_t **dst,
                        int *maxread);

extern const NXMetadataConv kr_id3v2_34_metadata_conv[];
extern const NXMetadataConv kr_id3v2_4_metadata_conv[];
extern const NXMetadataConv kr_id3v2_2_metadata_conv[];
extern const KRID3v2MimeTag kr_id3v2_mime_tags[];
extern const char *const kr_id3v2_picture_types[21];
