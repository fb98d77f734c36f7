/*
 * Builds the zeroed, defaulted payload records for video side data and translates their enum
 * values to and from text. A record is made either standalone, as heap memory the caller owns, or
 * attached to a frame, which then holds it. Both routes share one defaults function per type, so
 * they yield the same starting values. Records with a variable number of entries get header and
 * entries in one allocation, with the entries' offset and stride stored in the header.
 */
#include "libnxutil/video_side_data.h"

#include <cstring>

#include "libnxutil/buffer.h"
#include "libnxutil/frame.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/side_data_record.h"

namespace {

// Zeroed memory would read as 0/0; a denominator of 1 makes an unset value a valid zero.
constexpr NXRational kZero{0, 1};

// For records whose all-zero state is already the right default; it fills the Defaults template
// parameter.
template <typename T> void no_defaults(T *) {}

// A zeroed, defaulted record attached to the frame as the given type.
template <typename T, void (*Defaults)(T *) = no_defaults<T>>
T *attach(NXFrame *frame, NXFrameSideDataType type)
{
    T *rec = nx_side_data_record_attach<T>(frame, type);
    if (rec)
        Defaults(rec);
    return rec;
}

// Only the rationals need work; has_primaries and has_luminance stay 0 from the zeroed allocation.
void mastering_defaults(NXMasteringDisplayMetadata *m)
{
    for (auto &primary : m->display_primaries)
        primary[0] = primary[1] = kZero;
    m->white_point[0] = m->white_point[1] = kZero;
    m->min_luminance = m->max_luminance = kZero;
}

// The enums stay 0 too, which reads as 2D, packed view and no primary eye.
void stereo3d_defaults(NXStereo3D *s)
{
    s->horizontal_disparity_adjustment = kZero;
    s->horizontal_field_of_view = kZero;
}

void ambient_defaults(NXAmbientViewingEnvironment *a)
{
    a->ambient_illuminance = a->ambient_light_x = a->ambient_light_y = kZero;
}

// Standalone counterpart of attach. The size is written even when the allocation fails, so callers
// must test the pointer, not the size.
template <typename T, void (*Defaults)(T *)>
T *alloc_record(size_t *size)
{
    T *rec = static_cast<T *>(nx_mallocz(sizeof(T)));
    if (size)
        *size = sizeof(T);
    if (rec)
        Defaults(rec);
    return rec;
}

// The first name, in value order, that is a prefix of the text.
int from_name(const char *const *names, size_t count, const char *name)
{
    // Trailing text is ignored: "left eye" gives 1 in the view table. An empty text matches no
    // name and gives -1.
    for (size_t i = 0; i < count; i++)
        if (!strncmp(names[i], name, strlen(names[i])))
            return static_cast<int>(i);
    return -1;
}

// The value is unsigned, so a -1 from from_name wraps to a huge number and also yields "unknown"
// instead of indexing the table.
const char *name_of(const char *const *names, size_t count, unsigned value)
{
    return value < count ? names[value] : "unknown";
}

// These tables are indexed by enum value, so each must keep the order and length of its enum in
// the header.
constexpr const char *kProjectionNames[] = {
    "equirectangular", "cubemap", "tiled equirectangular", "half equirectangular",
    "rectilinear", "fisheye", "parametric immersive",
};
constexpr const char *kStereoTypeNames[] = {
    "2D", "side by side", "top and bottom", "frame alternate", "checkerboard",
    "side by side (quincunx subsampling)", "interleaved lines", "interleaved columns",
    "unspecified",
};
constexpr const char *kStereoViewNames[] = {"packed", "left", "right", "unspecified"};
constexpr const char *kPrimaryEyeNames[] = {"none", "left", "right"};

// Header followed by count entries in one zeroed allocation.
void *alloc_with_entries(size_t header, size_t entry, unsigned count, size_t *out_size)
{
    size_t size;
    // Both the product and the added header are checked for overflow before allocating; a wrapped
    // size would give a block shorter than its entries. A count of 0 is valid and yields the
    // header alone.
    if (nx_size_mult(entry, count, &size) < 0 || size > SIZE_MAX - header)
        return nullptr;
    size += header;
    void *p = nx_mallocz(size);
    // Unlike alloc_record, the size is left untouched on failure.
    if (p && out_size)
        *out_size = size;
    return p;
}

}  // namespace

NXMasteringDisplayMetadata *nx_mastering_display_metadata_alloc(void)
{
    return nx_mastering_display_metadata_alloc_size(nullptr);
}

NXMasteringDisplayMetadata *nx_mastering_display_metadata_alloc_size(size_t *size)
{
    return alloc_record<NXMasteringDisplayMetadata, mastering_defaults>(size);
}

NXMasteringDisplayMetadata *nx_mastering_display_metadata_create_side_data(NXFrame *frame)
{
    return attach<NXMasteringDisplayMetadata, mastering_defaults>(
        frame, NX_FRAME_DATA_MASTERING_DISPLAY_METADATA);
}

NXContentLightMetadata *nx_content_light_metadata_alloc(size_t *size)
{
    return alloc_record<NXContentLightMetadata, no_defaults<NXContentLightMetadata>>(size);
}

NXContentLightMetadata *nx_content_light_metadata_create_side_data(NXFrame *frame)
{
    return attach<NXContentLightMetadata>(frame, NX_FRAME_DATA_CONTENT_LIGHT_LEVEL);
}

namespace {
// Must be set explicitly, because a zeroed projection would mean equirectangular.
void spherical_defaults(NXSphericalMapping *s) { s->projection = NX_SPHERICAL_RECTILINEAR; }
}  // namespace

NXSphericalMapping *nx_spherical_alloc(size_t *size)
{
    return alloc_record<NXSphericalMapping, spherical_defaults>(size);
}

// Turns the bounds, stored as fractions of UINT32_MAX of the full picture, into pixel margins
// around a tile of width x height. Example: bound_left is 1/5 and bound_right 2/5 of UINT32_MAX,
// width is 400; the tile covers 2/5, so the full width is 1000, left is 200 and right is 1000 -
// 400 - 200 = 400.
void nx_spherical_tile_bounds(const NXSphericalMapping *map, size_t width, size_t height,
                              size_t *left, size_t *top, size_t *right, size_t *bottom)
{
    const uint64_t max = UINT32_MAX;
    // Despite the name, this is the share of the picture that remains after both margins are cut
    // away.
    const uint32_t h_cut = static_cast<uint32_t>(max - map->bound_right - map->bound_left);
    const uint32_t v_cut = static_cast<uint32_t>(max - map->bound_bottom - map->bound_top);
    // A cut of everything would divide by zero; report no bounds instead.
    if (!h_cut || !v_cut) {
        *left = *top = *right = *bottom = 0;
        return;
    }
    // Widened to 64 bits before multiplying, since the product with UINT32_MAX does not fit in 32
    // bits.
    const uint64_t orig_width = static_cast<uint64_t>(width) * max / h_cut;
    const uint64_t orig_height = static_cast<uint64_t>(height) * max / v_cut;
    *left = (orig_width * map->bound_left + max - 1) / max;
    *top = (orig_height * map->bound_top + max - 1) / max;
    *right = orig_width - width - *left;
    *bottom = orig_height - height - *top;
}

const char *nx_spherical_projection_name(NXSphericalProjection projection)
{
    return name_of(kProjectionNames, NX_ARRAY_ELEMS(kProjectionNames), projection);
}

int nx_spherical_from_name(const char *name)
{
    return from_name(kProjectionNames, NX_ARRAY_ELEMS(kProjectionNames), name);
}

NXStereo3D *nx_stereo3d_alloc(void) { return nx_stereo3d_alloc_size(nullptr); }

NXStereo3D *nx_stereo3d_alloc_size(size_t *size)
{
    return alloc_record<NXStereo3D, stereo3d_defaults>(size);
}

NXStereo3D *nx_stereo3d_create_side_data(NXFrame *frame)
{
    return attach<NXStereo3D, stereo3d_defaults>(frame, NX_FRAME_DATA_STEREO3D);
}

const char *nx_stereo3d_type_name(unsigned type)
{
    return name_of(kStereoTypeNames, NX_ARRAY_ELEMS(kStereoTypeNames), type);
}

int nx_stereo3d_from_name(const char *name)
{
    return from_name(kStereoTypeNames, NX_ARRAY_ELEMS(kStereoTypeNames), name);
}

const char *nx_stereo3d_view_name(unsigned view)
{
    return name_of(kStereoViewNames, NX_ARRAY_ELEMS(kStereoViewNames), view);
}

int nx_stereo3d_view_from_name(const char *name)
{
    return from_name(kStereoViewNames, NX_ARRAY_ELEMS(kStereoViewNames), name);
}

const char *nx_stereo3d_primary_eye_name(unsigned eye)
{
    return name_of(kPrimaryEyeNames, NX_ARRAY_ELEMS(kPrimaryEyeNames), eye);
}

int nx_stereo3d_primary_eye_from_name(const char *name)
{
    return from_name(kPrimaryEyeNames, NX_ARRAY_ELEMS(kPrimaryEyeNames), name);
}

NXAmbientViewingEnvironment *nx_ambient_viewing_environment_alloc(size_t *size)
{
    return alloc_record<NXAmbientViewingEnvironment, ambient_defaults>(size);
}

NXAmbientViewingEnvironment *nx_ambient_viewing_environment_create_side_data(NXFrame *frame)
{
    return attach<NXAmbientViewingEnvironment, ambient_defaults>(
        frame, NX_FRAME_DATA_AMBIENT_VIEWING_ENVIRONMENT);
}

// The entries start zeroed right behind the header, and the caller fills them through
// nx_tdrdi_get_display.
NX3DReferenceDisplaysInfo *nx_tdrdi_alloc(unsigned nb_displays, size_t *size)
{
    auto *t = static_cast<NX3DReferenceDisplaysInfo *>(alloc_with_entries(
        sizeof(NX3DReferenceDisplaysInfo), sizeof(NX3DReferenceDisplay), nb_displays, size));
    if (!t)
        return nullptr;
    t->num_ref_displays = static_cast<uint8_t>(nb_displays);
    // The accessor relies on this offset and stride, so they must be set before an entry is looked
    // up.
    t->entries_offset = sizeof(NX3DReferenceDisplaysInfo);
    t->entry_size = sizeof(NX3DReferenceDisplay);
    return t;
}

// Zeroed qp and delta values are left for the caller; blocks are reached through
// nx_video_enc_params_block.
NXVideoEncParams *nx_video_enc_params_alloc(NXVideoEncParamsType type, unsigned nb_blocks,
                                            size_t *out_size)
{
    auto *par = static_cast<NXVideoEncParams *>(alloc_with_entries(
        sizeof(NXVideoEncParams), sizeof(NXVideoBlockParams), nb_blocks, out_size));
    if (!par)
        return nullptr;
    par->type = type;
    par->nb_blocks = nb_blocks;
    par->blocks_offset = sizeof(NXVideoEncParams);
    par->block_size = sizeof(NXVideoBlockParams);
    return par;
}

// Allocates the record first, wraps it in a buffer, then hands the buffer to the frame. The
// returned pointer aims into that buffer, so it must not be freed separately.
NXVideoEncParams *nx_video_enc_params_create_side_data(NXFrame *frame, NXVideoEncParamsType type,
                                                       unsigned nb_blocks)
{
    size_t size;
    NXVideoEncParams *par = nx_video_enc_params_alloc(type, nb_blocks, &size);
    if (!par)
        return nullptr;
    NXBufferRef *buf = nx_buffer_create(reinterpret_cast<uint8_t *>(par), size,
                                        nx_buffer_default_free, nullptr, 0);
    // No buffer owns the record yet, so it is freed directly.
    if (!buf) {
        nx_free(par);
        return nullptr;
    }
    if (!nx_frame_new_side_data_from_buf(frame, NX_FRAME_DATA_VIDEO_ENC_PARAMS, buf)) {
        // From here the buffer owns the record; dropping the reference releases both, and an
        // nx_free as well would free it twice.
        nx_buffer_unref(&buf);
        return nullptr;
    }
    return par;
}
