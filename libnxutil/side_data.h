// Typed side data carried by frames, codec contexts and filter links.
#pragma once

#include <cstddef>
#include <cstdint>

struct NXBufferRef;
struct NXDictionary;

// Values count up from 0 without gaps, so NX_FRAME_DATA_NB is 32, the number of types, and not a
// type itself. A new type goes just before it; placing one higher up would renumber the types
// below it.
enum NXFrameSideDataType : int {
    NX_FRAME_DATA_PANSCAN,
    NX_FRAME_DATA_A53_CC,
    NX_FRAME_DATA_STEREO3D,
    NX_FRAME_DATA_MATRIXENCODING,
    NX_FRAME_DATA_DOWNMIX_INFO,
    NX_FRAME_DATA_REPLAYGAIN,
    NX_FRAME_DATA_DISPLAYMATRIX,
    NX_FRAME_DATA_AFD,
    NX_FRAME_DATA_MOTION_VECTORS,
    NX_FRAME_DATA_SKIP_SAMPLES,
    NX_FRAME_DATA_AUDIO_SERVICE_TYPE,
    NX_FRAME_DATA_MASTERING_DISPLAY_METADATA,
    NX_FRAME_DATA_GOP_TIMECODE,
    NX_FRAME_DATA_SPHERICAL,
    NX_FRAME_DATA_CONTENT_LIGHT_LEVEL,
    NX_FRAME_DATA_ICC_PROFILE,
    NX_FRAME_DATA_S12M_TIMECODE,
    NX_FRAME_DATA_DYNAMIC_HDR_PLUS,
    NX_FRAME_DATA_REGIONS_OF_INTEREST,
    NX_FRAME_DATA_VIDEO_ENC_PARAMS,
    NX_FRAME_DATA_SEI_UNREGISTERED,
    NX_FRAME_DATA_FILM_GRAIN_PARAMS,
    NX_FRAME_DATA_DETECTION_BBOXES,
    NX_FRAME_DATA_DOVI_RPU_BUFFER,
    NX_FRAME_DATA_DOVI_METADATA,
    NX_FRAME_DATA_DYNAMIC_HDR_VIVID,
    NX_FRAME_DATA_AMBIENT_VIEWING_ENVIRONMENT,
    NX_FRAME_DATA_VIDEO_HINT,
    NX_FRAME_DATA_LCEVC,
    NX_FRAME_DATA_VIEW_ID,
    NX_FRAME_DATA_3D_REFERENCE_DISPLAYS,
    NX_FRAME_DATA_EXIF,
    NX_FRAME_DATA_NB,
};

struct NXFrameSideData {
    NXFrameSideDataType type;
    // Untyped bytes: nx_side_data_record_attach casts this pointer to its record struct, so a
    // reader must check type before choosing the struct to read them as.
    uint8_t *data;
    size_t size;
    NXDictionary *metadata;
    NXBufferRef *buf;
};

// Property bits of a side-data type.
#define NX_SIDE_DATA_PROP_GLOBAL         (1 << 0)
// Each property has its own bit, so one props value can combine several: multi plus size-dependent
// is 2 | 4 = 6.
#define NX_SIDE_DATA_PROP_MULTI          (1 << 1)
#define NX_SIDE_DATA_PROP_SIZE_DEPENDENT (1 << 2)
#define NX_SIDE_DATA_PROP_COLOR_DEPENDENT (1 << 3)
#define NX_SIDE_DATA_PROP_CHANNEL_DEPENDENT (1 << 4)

struct NXSideDataDescriptor {
    const char *name;
    unsigned props;
};

// Flags of new, add and clone.
#define NX_FRAME_SIDE_DATA_FLAG_UNIQUE  (1 << 0)
// These flags share values with the property bits (replace and multi are both 2), and the compiler
// accepts either, so take care not to pass one where the other is expected.
#define NX_FRAME_SIDE_DATA_FLAG_REPLACE (1 << 1)
#define NX_FRAME_SIDE_DATA_FLAG_NEW_REF (1 << 2)

const NXSideDataDescriptor *nx_frame_side_data_desc(NXFrameSideDataType type);
const char *nx_frame_side_data_name(NXFrameSideDataType type);

// The lookup gets the array and count by value and cannot change them. The modifying calls below
// take the addresses of both, which lets them replace the array and update its count together.
const NXFrameSideData *nx_frame_side_data_get(const NXFrameSideData *const *sd, int nb_sd,
                                              NXFrameSideDataType type);
NXFrameSideData *nx_frame_side_data_new(NXFrameSideData ***sd, int *nb_sd,
                                        NXFrameSideDataType type, size_t size,
                                        unsigned flags);
// buf is passed by address, so the call can change the caller's pointer; kr_side_data_append_entry
// takes the plain pointer and cannot.
NXFrameSideData *nx_frame_side_data_add(NXFrameSideData ***sd, int *nb_sd,
                                        NXFrameSideDataType type, NXBufferRef **buf,
                                        unsigned flags);
int nx_frame_side_data_clone(NXFrameSideData ***sd, int *nb_sd, const NXFrameSideData *src,
                             unsigned flags);
void nx_frame_side_data_remove(NXFrameSideData ***sd, int *nb_sd, NXFrameSideDataType type);
void nx_frame_side_data_remove_by_props(NXFrameSideData ***sd, int *nb_sd, int props);
void nx_frame_side_data_free(NXFrameSideData ***sd, int *nb_sd);

NXFrameSideData *kr_side_data_append_entry(NXFrameSideData ***sd, int *nb_sd,
                                           NXFrameSideDataType type, NXBufferRef *buf);
