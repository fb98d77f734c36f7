// Payload records of the video side-data types that carry display and
// geometry information. Their bytes are the side-data payload, so field
// order and widths are part of the interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxutil/rational.h"

// A forward declaration is enough, as frames are only passed by pointer here.
struct NXFrame;

// The allocators leave both has_ flags at 0, so code that fills in values must also set the flags.
struct NXMasteringDisplayMetadata {
    // Three primaries, each a pair of coordinates; white_point is one such pair.
    NXRational display_primaries[3][2];
    NXRational white_point[2];
    NXRational min_luminance;
    NXRational max_luminance;
    int has_primaries;
    int has_luminance;
};

// The plain allocators return memory the caller owns and may return null. The create_side_data
// variants attach the record to the frame, so the caller only writes into it.
NXMasteringDisplayMetadata *nx_mastering_display_metadata_alloc(void);
NXMasteringDisplayMetadata *nx_mastering_display_metadata_alloc_size(size_t *size);
NXMasteringDisplayMetadata *nx_mastering_display_metadata_create_side_data(NXFrame *frame);

struct NXContentLightMetadata {
    unsigned MaxCLL;
    unsigned MaxFALL;
};

NXContentLightMetadata *nx_content_light_metadata_alloc(size_t *size);
NXContentLightMetadata *nx_content_light_metadata_create_side_data(NXFrame *frame);

// Values index the projection name table, so a new one goes at the end together with its name. The
// fixed unsigned type lets an out-of-range value reach the name lookup as a large index.
enum NXSphericalProjection : unsigned {
    NX_SPHERICAL_EQUIRECTANGULAR,
    NX_SPHERICAL_CUBEMAP,
    NX_SPHERICAL_EQUIRECTANGULAR_TILE,
    NX_SPHERICAL_HALF_EQUIRECTANGULAR,
    NX_SPHERICAL_RECTILINEAR,
    NX_SPHERICAL_FISHEYE,
    NX_SPHERICAL_PARAMETRIC_IMMERSIVE,
};

struct NXSphericalMapping {
    NXSphericalProjection projection;
    int32_t yaw;
    int32_t pitch;
    int32_t roll;
    // The bounds are fractions of the full picture with UINT32_MAX as the whole: 0x33333333 is one
    // fifth. All zero means nothing is cut.
    uint32_t bound_left;
    uint32_t bound_top;
    uint32_t bound_right;
    uint32_t bound_bottom;
    uint32_t padding;
};

NXSphericalMapping *nx_spherical_alloc(size_t *size);
// Width and height are those of the tile, not of the full picture. All four results are 0 when the
// opposing margins leave nothing visible.
void nx_spherical_tile_bounds(const NXSphericalMapping *map, size_t width, size_t height,
                              size_t *left, size_t *top, size_t *right, size_t *bottom);
const char *nx_spherical_projection_name(NXSphericalProjection projection);
// Returns the projection value, or -1 when no name matches; test for -1 before converting to the
// enum.
int nx_spherical_from_name(const char *name);

// Same order as the stereo type names in the source file.
enum NXStereo3DType : unsigned {
    NX_STEREO3D_2D,
    NX_STEREO3D_SIDEBYSIDE,
    NX_STEREO3D_TOPBOTTOM,
    NX_STEREO3D_FRAMESEQUENCE,
    NX_STEREO3D_CHECKERBOARD,
    NX_STEREO3D_SIDEBYSIDE_QUINCUNX,
    NX_STEREO3D_LINES,
    NX_STEREO3D_COLUMNS,
    NX_STEREO3D_UNSPEC,
};

enum NXStereo3DView : unsigned {
    NX_STEREO3D_VIEW_PACKED,
    NX_STEREO3D_VIEW_LEFT,
    NX_STEREO3D_VIEW_RIGHT,
    NX_STEREO3D_VIEW_UNSPEC,
};

enum NXStereo3DPrimaryEye : unsigned {
    NX_PRIMARY_EYE_NONE,
    NX_PRIMARY_EYE_LEFT,
    NX_PRIMARY_EYE_RIGHT,
};

#define NX_STEREO3D_FLAG_INVERT (1 << 0)

// Take records from the allocators rather than zeroing one by hand: the two rationals need a
// denominator of 1.
struct NXStereo3D {
    NXStereo3DType type;
    int flags;
    NXStereo3DView view;
    NXStereo3DPrimaryEye primary_eye;
    uint32_t baseline;
    NXRational horizontal_disparity_adjustment;
    NXRational horizontal_field_of_view;
};

NXStereo3D *nx_stereo3d_alloc(void);
NXStereo3D *nx_stereo3d_alloc_size(size_t *size);
NXStereo3D *nx_stereo3d_create_side_data(NXFrame *frame);
// The name functions take a plain unsigned and return "unknown" beyond the last value; the
// from_name functions return -1 for no match.
const char *nx_stereo3d_type_name(unsigned type);
int nx_stereo3d_from_name(const char *name);
const char *nx_stereo3d_view_name(unsigned view);
int nx_stereo3d_view_from_name(const char *name);
const char *nx_stereo3d_primary_eye_name(unsigned eye);
int nx_stereo3d_primary_eye_from_name(const char *name);

struct NXAmbientViewingEnvironment {
    NXRational ambient_illuminance;
    NXRational ambient_light_x;
    NXRational ambient_light_y;
};

NXAmbientViewingEnvironment *nx_ambient_viewing_environment_alloc(size_t *size);
NXAmbientViewingEnvironment *nx_ambient_viewing_environment_create_side_data(NXFrame *frame);

// The fields take 9 bytes before num_sample_shift, which alignment puts at offset 10, so an entry
// normally spans 12 bytes.
struct NX3DReferenceDisplay {
    uint16_t left_view_id;
    uint16_t right_view_id;
    uint8_t exponent_ref_display_width;
    uint8_t mantissa_ref_display_width;
    uint8_t exponent_ref_viewing_distance;
    uint8_t mantissa_ref_viewing_distance;
    uint8_t additional_shift_present_flag;
    int16_t num_sample_shift;
};

// Header of a variable-length record. Entries are located by the stored offset and stride, so a
// reader does not depend on its own sizeof values.
struct NX3DReferenceDisplaysInfo {
    uint8_t prec_ref_display_width;
    uint8_t ref_viewing_distance_flag;
    uint8_t prec_ref_viewing_dist;
    uint8_t num_ref_displays;
    size_t entries_offset;
    size_t entry_size;
};

NX3DReferenceDisplaysInfo *nx_tdrdi_alloc(unsigned nb_displays, size_t *size);

// Does no range check: idx must be below the number of entries allocated. With a 24-byte header
// and 12-byte entries, as is usual on 64-bit targets, idx 2 lies at byte 24 + 2 * 12 = 48.
inline NX3DReferenceDisplay *nx_tdrdi_get_display(NX3DReferenceDisplaysInfo *tdrdi, unsigned idx)
{
    return reinterpret_cast<NX3DReferenceDisplay *>(reinterpret_cast<uint8_t *>(tdrdi) +
                                                    tdrdi->entries_offset +
                                                    idx * tdrdi->entry_size);
}

// Needs a signed type because of the -1 for NONE; a zeroed record would read as VP9, so the
// allocator sets the type explicitly.
enum NXVideoEncParamsType : int {
    NX_VIDEO_ENC_PARAMS_NONE = -1,
    NX_VIDEO_ENC_PARAMS_VP9,
    NX_VIDEO_ENC_PARAMS_H264,
    NX_VIDEO_ENC_PARAMS_MPEG2,
};

// Header followed by nb_blocks block records in the same allocation; copying this struct by value
// leaves the blocks behind.
struct NXVideoEncParams {
    unsigned nb_blocks;
    size_t blocks_offset;
    size_t block_size;
    NXVideoEncParamsType type;
    int32_t qp;
    int32_t delta_qp[4][2];
};

struct NXVideoBlockParams {
    int src_x, src_y;
    int w, h;
    int32_t delta_qp;
};

// The caller keeps idx below nb_blocks. With a 64-byte header and 20-byte blocks, idx 3 lies at
// byte 64 + 60 = 124.
inline NXVideoBlockParams *nx_video_enc_params_block(NXVideoEncParams *par, unsigned idx)
{
    return reinterpret_cast<NXVideoBlockParams *>(reinterpret_cast<uint8_t *>(par) +
                                                  par->blocks_offset + idx * par->block_size);
}

// Returns null on overflow or failed allocation; otherwise the caller owns the memory, and
// out_size, which may be null, receives header plus blocks.
NXVideoEncParams *nx_video_enc_params_alloc(NXVideoEncParamsType type, unsigned nb_blocks,
                                            size_t *out_size);
NXVideoEncParams *nx_video_enc_params_create_side_data(NXFrame *frame,
                                                       NXVideoEncParamsType type,
                                                       unsigned nb_blocks);
