// Codec descriptors: the static facts about every codec identifier (media
// type, names, properties, MIME types, profiles), independent of whether
// the build has a decoder or encoder for it.
#pragma once

#include "libnxcodec/codec_id.h"
#include "libnxutil/utils.h"

// Property bits of NXCodecDescriptor::props.
#define NX_CODEC_PROP_INTRA_ONLY  (1 << 0)
#define NX_CODEC_PROP_LOSSY       (1 << 1)
#define NX_CODEC_PROP_LOSSLESS    (1 << 2)
// Decoding order may differ from presentation order.
#define NX_CODEC_PROP_REORDER     (1 << 3)
// Interlaced fields may be coded as separate pictures.
#define NX_CODEC_PROP_FIELDS      (1 << 4)
#define NX_CODEC_PROP_ENHANCEMENT (1 << 5)
#define NX_CODEC_PROP_BITMAP_SUB  (1 << 16)
#define NX_CODEC_PROP_TEXT_SUB    (1 << 17)

// Unknown profile or level, and the terminator of profile lists.
#define NX_PROFILE_UNKNOWN -99
#define NX_LEVEL_UNKNOWN   -99

struct NXProfile {
    int profile;
    const char *name;
};

struct NXCodecDescriptor {
    NXCodecID id;
    NXMediaType type;
    const char *name;
    const char *long_name;
    int props;
    const char *const *mime_types; // null-terminated, or null
    const NXProfile *profiles;     // ended by NX_PROFILE_UNKNOWN, or null
};

// Binary search over the table; null for an identifier without a row.
const NXCodecDescriptor *nx_codec_descriptor_by_id(NXCodecID id);
// The first row for null, the following row otherwise, null after the last.
const NXCodecDescriptor *nx_codec_descriptor_next(const NXCodecDescriptor *prev);
const NXCodecDescriptor *nx_codec_descriptor_by_name(const char *name);

// Media type of the identifier's descriptor; NXMEDIA_TYPE_UNKNOWN without one.
NXMediaType nx_codec_type_of(NXCodecID id);
// "none" for NX_CODEC_ID_NONE, else the descriptor's name; an identifier
// without descriptor warns and falls back to a registered codec's name,
// then to "unknown_codec".
const char *nx_codec_name(NXCodecID id);
// Name of the profile in the identifier's descriptor list, or null.
const char *nx_profile_name(NXCodecID id, int profile);

// Profile lists shared between descriptors and codecs.
extern const NXProfile kr_aac_profiles[];
extern const NXProfile kr_dnxhd_profiles[];
extern const NXProfile kr_dts_profiles[];
extern const NXProfile kr_eac3_profiles[];
extern const NXProfile kr_truehd_profiles[];
extern const NXProfile kr_h264_profiles[];
extern const NXProfile kr_hevc_profiles[];
extern const NXProfile kr_vvc_profiles[];
extern const NXProfile kr_jpeg2000_profiles[];
extern const NXProfile kr_mpeg2_profiles[];
extern const NXProfile kr_mpeg4_profiles[];
extern const NXProfile kr_vc1_profiles[];
extern const NXProfile kr_vp9_profiles[];
extern const NXProfile kr_av1_profiles[];
extern const NXProfile kr_prores_profiles[];
extern const NXProfile kr_prores_raw_profiles[];
extern const NXProfile kr_mjpeg_profiles[];
extern const NXProfile kr_arib_caption_profiles[];
extern const NXProfile kr_evc_profiles[];
