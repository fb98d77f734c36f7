// The Matroska demuxer's track step: each parsed TrackEntry is checked,
// mapped to a codec and turned into a stream with its codec parameters,
// time base, dispositions, metadata and coded side data.
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libnxcodec/codec_desc.h"
#include "libnxcodec/get_bits.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/parser.h"
#include "libnxcodec/aac/mpeg4audio.h"
#include "libnxformat/codec_tags.h"
#include "libnxformat/demux.h"
#include "libnxformat/dovi_isom.h"
#include "libnxformat/internal.h"
#include "libnxformat/isom.h"
#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxformat/matroskadec_pcm_depth.h"
#include "libnxformat/nxio.h"
#include "libnxformat/rawutils.h"
#include "libnxformat/riff.h"
#include "libnxformat/vorbiscomment.h"
#include "libnxutil/base64.h"
#include "libnxutil/dict.h"
#include "libnxutil/display.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/rational.h"
#include "libnxutil/video_side_data.h"

namespace {

// Field orders of the codec parameters.
enum {
    // The answer for an undetermined FieldOrder and for values that mkv_field_order does not list.
    FIELD_UNKNOWN,
    FIELD_PROGRESSIVE,
    FIELD_TT,
    FIELD_BB,
    // This one and the next are the pair that mkv_field_order exchanges for files with the swapped
    // numbering.
    FIELD_TB,
    FIELD_BT,
};

// Block-addition mapping types with their required BlockAddIDValue.
int check_block_addition_mappings(NXFormatContext *s, NXStream *st, KRMatroskaTrack *track)
{
    // The list holds an untyped array that matroska_block_addition_mapping filled. The element
    // type here must match the sizeof given in that table's list entry.
    KRMatroskaBlockAdditionMapping *mappings =
        static_cast<KRMatroskaBlockAdditionMapping *>(track->block_addition_mappings.elem);
    // Strict compliance turns a wrong value into an error. Otherwise it is logged and the mapping
    // passes.
    const int strict = s->strict_std_compliance >= NX_COMPLIANCE_STRICT;
    for (int i = 0; i < track->block_addition_mappings.nb_elem; i++) {
        KRMatroskaBlockAdditionMapping *mapping = &mappings[i];
        // The name is optional and null when absent, and the log calls below need a string.
        const char *name = mapping->name ? mapping->name : "";
        switch (mapping->type) {
        case MATROSKA_BLOCK_ADD_ID_TYPE_DEFAULT:
            nx_log(s, NX_LOG_DEBUG,
                   "Explicit block Addition Mapping type \"Use BlockAddIDValue\", value %" PRIu64
                   ", name \"%s\" found.\n",
                   mapping->value, name);
            // The default type is only announced here. It obeys the same rule as the opaque type,
            // a value of 1, so it shares the check below.
            [[fallthrough]];
        case MATROSKA_BLOCK_ADD_ID_TYPE_OPAQUE:
        case MATROSKA_BLOCK_ADD_ID_TYPE_ITU_T_T35: {
            // The value depends on the type: an ITU-T T.35 mapping must carry
            // MATROSKA_BLOCK_ADD_ID_ITU_T_T35, while the default and opaque types must carry 1. An
            // opaque mapping with value 4, say, is reported.
            const uint64_t want = mapping->type == MATROSKA_BLOCK_ADD_ID_TYPE_ITU_T_T35
                                      ? MATROSKA_BLOCK_ADD_ID_ITU_T_T35
                                      : 1;
            if (mapping->value != want) {
                nx_log(s, strict ? NX_LOG_ERROR : NX_LOG_WARNING,
                       "Invalid Block Addition Value 0x%" PRIx64
                       " for Block Addition Mapping Type 0x%" PRIx64 ", name \"%s\"\n",
                       mapping->value, mapping->type, name);
                // This error leaves parse_track and then kr_matroska_parse_tracks, so in strict
                // mode one bad mapping fails the whole header and not just its track.
                if (strict)
                    return NXERROR_INVALIDDATA;
            }
            break;
        }
        case MATROSKA_BLOCK_ADD_ID_TYPE_DVCC:
        case MATROSKA_BLOCK_ADD_ID_TYPE_DVVC: {
            // The extradata holds a Dolby Vision configuration, which goes to the stream. Unlike a
            // wrong value, a failure here is an error in every compliance mode.
            const int ret = kr_isom_parse_dvcc_dvvc(s, st, mapping->extradata.data, mapping->extradata.size);
            if (ret < 0)
                return ret;
            break;
        }
        default:
            nx_log(s, NX_LOG_DEBUG,
                   "Unknown Block Addition Mapping type 0x%" PRIx64 ", value %" PRIu64 ", name \"%s\"\n",
                   mapping->type, mapping->value, name);
            // An unknown type needs a value of 2 or more, since 1 is what the default and opaque
            // types use. An absent value reads as 0 and is reported too.
            if (mapping->value < 2) {
                nx_log(s, strict ? NX_LOG_ERROR : NX_LOG_WARNING,
                       "Invalid Block Addition value 0x%" PRIu64
                       " for unknown Block Addition Mapping type %" PRIx64 ", name \"%s\"\n",
                       mapping->value, mapping->type, name);
                if (strict)
                    return NXERROR_INVALIDDATA;
            }
            break;
        }
    }
    return 0;
}

// Hands data to the stream's coded side data. Ownership moves with the call whatever the outcome:
// on success the array holds the buffer, on failure it is freed here. Callers must not touch data
// after a null result and just return an out-of-memory error.
NXPacketSideData *new_coded_side_data(NXCodecParameters *par, NXPacketSideDataType type, void *data,
                                      size_t size)
{
    NXPacketSideData *sd = nx_side_data_array_add(&par->coded_side_data, &par->nb_coded_side_data,
                                                  type, data, size);
    // The array did not take the buffer, so this is the last place that can free it.
    if (!sd)
        nx_free(data);
    return sd;
}

// Copies the container's colour description to the codec parameters and adds light-level and
// mastering side data where the values are complete. Whatever is absent or out of range leaves the
// parameter as it was, so something set earlier, such as the VP9 chroma location, survives.
int parse_colour(KRMatroskaTrack *track, NXStream *st)
{
    NXCodecParameters *par = st->codecpar;
    // An empty list means that the track has no Colour element. Without this test the table's
    // defaults could not be told from stated values, and elem might not point to a record.
    if (!track->video.color.nb_elem)
        return 0;
    const KRMatroskaTrackVideoColor *color =
        static_cast<const KRMatroskaTrackVideoColor *>(track->video.color.elem);
    // The mastering record is embedded in the colour record, so the pointer is valid even when the
    // file has no mastering element. Its fields are then 0 and both tests further down fail.
    const KRMatroskaMasteringMeta *mm = &color->mastering_meta;

    // Out-of-range values are left unset rather than stored as invalid enums.
    if (color->matrix_coefficients != 3 && color->matrix_coefficients < 256)
        par->color_space = (int)color->matrix_coefficients;
    // Code points 0 and 3 are reserved for primaries, while 2, the table's default, passes as
    // "unspecified". The matrix test above lets 0 through, because for a matrix that is the
    // identity used by RGB.
    if (color->primaries != 3 && color->primaries != 0 && color->primaries < 256)
        par->color_primaries = (int)color->primaries;
    // Same rule as for the primaries. The limit of 256 keeps the 64-bit value from the file within
    // what one byte can code before it is narrowed to an int.
    if (color->transfer_characteristics != 3 && color->transfer_characteristics != 0 &&
        color->transfer_characteristics < 256)
        par->color_trc = (int)color->transfer_characteristics;
    // Only limited and full range have a counterpart here. The table's default 0 and other values
    // leave the range unset.
    if (color->range == NXCOL_RANGE_MPEG || color->range == NXCOL_RANGE_JPEG)
        par->color_range = (int)color->range;
    // Matroska counts sitings from 1 and uses 0 for "unspecified", so the lower bound also keeps
    // the subtraction from wrapping. Siting 1 becomes position 0 and siting 2 becomes 128, so
    // horizontal 1 with vertical 2 is passed on as (0, 128).
    if (color->chroma_siting_horz >= 1 && color->chroma_siting_horz <= 2 &&
        color->chroma_siting_vert >= 1 && color->chroma_siting_vert <= 2)
        par->chroma_location = nx_chroma_location_pos_to_enum((int)(color->chroma_siting_horz - 1) << 7,
                                                              (int)(color->chroma_siting_vert - 1) << 7);

    // Both values default to 0, so the side data is added only when the file states the pair. One
    // of them alone is dropped.
    if (color->max_cll && color->max_fall) {
        size_t size = 0;
        NXContentLightMetadata *metadata = nx_content_light_metadata_alloc(&size);
        if (!metadata)
            return NXERROR(ENOMEM);
        metadata->MaxCLL = (unsigned)color->max_cll;
        metadata->MaxFALL = (unsigned)color->max_fall;
        if (!new_coded_side_data(par, NX_PKT_DATA_CONTENT_LIGHT_LEVEL, metadata, size))
            return NXERROR(ENOMEM);
    }

    // An absent coordinate reads as 0, so one gap drops the whole set. Partial primaries would
    // describe no usable colour volume.
    const bool has_primaries = mm->r_x > 0 && mm->r_y > 0 && mm->g_x > 0 && mm->g_y > 0 &&
                               mm->b_x > 0 && mm->b_y > 0 && mm->white_x > 0 && mm->white_y > 0;
    // A minimum of 0 is legal, hence the count. A maximum of 1000 with a stated minimum of 0
    // passes; the same maximum without a minimum has a count of 0 and fails.
    const bool has_luminance = mm->max_luminance > mm->min_luminance && mm->min_luminance >= 0 &&
                               mm->min_luminance_count;
    // Either half is enough for the side data. The has_primaries and has_luminance flags tell its
    // readers which half was filled.
    if (has_primaries || has_luminance) {
        size_t size = 0;
        NXMasteringDisplayMetadata *metadata = nx_mastering_display_metadata_alloc_size(&size);
        if (!metadata)
            return NXERROR(ENOMEM);
        if (has_primaries) {
            // The first index runs red, green, blue and the second x, y. nx_d2q finds a fraction
            // near the double with its terms limited to INT_MAX.
            metadata->display_primaries[0][0] = nx_d2q(mm->r_x, INT_MAX);
            metadata->display_primaries[0][1] = nx_d2q(mm->r_y, INT_MAX);
            metadata->display_primaries[1][0] = nx_d2q(mm->g_x, INT_MAX);
            metadata->display_primaries[1][1] = nx_d2q(mm->g_y, INT_MAX);
            metadata->display_primaries[2][0] = nx_d2q(mm->b_x, INT_MAX);
            metadata->display_primaries[2][1] = nx_d2q(mm->b_y, INT_MAX);
            metadata->white_point[0] = nx_d2q(mm->white_x, INT_MAX);
            metadata->white_point[1] = nx_d2q(mm->white_y, INT_MAX);
            metadata->has_primaries = 1;
        }
        // Set independently of the primaries, so a file with luminance limits alone still passes
        // them on.
        if (has_luminance) {
            metadata->max_luminance = nx_d2q(mm->max_luminance, INT_MAX);
            metadata->min_luminance = nx_d2q(mm->min_luminance, INT_MAX);
            metadata->has_luminance = 1;
        }
        if (!new_coded_side_data(par, NX_PKT_DATA_MASTERING_DISPLAY_METADATA, metadata, size))
            return NXERROR(ENOMEM);
    }
    return 0;
}

// An angle in 16.16 fixed point, truncated; angles out of range (and NaN)
// saturate instead of overflowing.
int32_t fixed_16_16(double degrees)
{
    // One degree is 65536 units, so 90 degrees becomes 5898240. The range of an int32_t ends just
    // below 32768 degrees.
    const double v = degrees * (1 << 16);
    // Written as a negated comparison because NaN compares false with everything: it enters this
    // branch with the values that are too small, and both come out as INT32_MIN.
    if (!(v > INT32_MIN))
        return v > 0 ? INT32_MAX : INT32_MIN;
    // Converting a double outside the int range is undefined, so the upper bound is tested before
    // the cast. 32768 degrees gives exactly 2 to the power of 31 and saturates.
    return v >= INT32_MAX ? INT32_MAX : (int32_t)v;
}

// Turns the Projection element into a display matrix or a spherical mapping. Metadata of an
// unknown kind is logged and ignored with 0, so the track still plays, while private data of the
// wrong length for a known type is an error. An absent element reads as a rectangular projection
// with zero angles and adds nothing.
int parse_projection(NXFormatContext *s, KRMatroskaTrack *track, NXStream *st)
{
    const KRMatroskaTrackVideoProjection *mkv_projection = &track->video.projection;
    const uint8_t *priv_data = mkv_projection->private_data.data;
    const int priv_size = mkv_projection->private_data.size;
    NXSphericalProjection projection;
    uint32_t l = 0, t = 0, r = 0, b = 0, padding = 0;

    // The private data opens with a version byte, and only version 0 has the layout read below.
    // The size test comes first because data may be null when there is none.
    if (priv_size && priv_data[0] != 0) {
        nx_log(s, NX_LOG_WARNING, "Unknown spherical metadata\n");
        return 0;
    }

    switch (mkv_projection->type) {
    case MATROSKA_VIDEO_PROJECTION_TYPE_RECTANGULAR: {
        const double yaw = mkv_projection->yaw, pitch = mkv_projection->pitch,
                     roll = mkv_projection->roll;
        // The usual case, and also that of a track with no Projection element.
        if (yaw == 0 && pitch == 0 && roll == 0)
            return 0;
        // A yaw of half a turn shows the flat picture from behind, which amounts to a horizontal
        // mirror.
        const bool hflip = yaw == 180 || yaw == -180;
        // A display matrix can express a turn in the picture plane and a mirror, nothing else.
        // Pitch, or a yaw other than 0 and 180 degrees, would tilt the picture out of its plane.
        // NaN in yaw or pitch fails the comparisons by itself, but roll needs the explicit test.
        if (pitch == 0 && (yaw == 0 || hflip) && !std::isnan(roll)) {
            int32_t *matrix = static_cast<int32_t *>(nx_mallocz(9 * sizeof(int32_t)));
            if (!matrix)
                return NXERROR(ENOMEM);
            // The rotation has the opposite sign of roll, and the mirror reverses it again. A roll
            // of 90 gives a rotation of -90 alone, but of 90 when it is followed by the flip.
            nx_display_rotation_set(matrix, roll * (hflip ? 1 : -1));
            if (hflip)
                nx_display_matrix_flip(matrix, 1, 0);
            // The matrix belongs to the helper from here on, so there is nothing to free on
            // failure.
            if (!new_coded_side_data(st->codecpar, NX_PKT_DATA_DISPLAYMATRIX, matrix, 9 * sizeof(int32_t)))
                return NXERROR(ENOMEM);
        } else {
            nx_log(s, NX_LOG_WARNING,
                   "Ignoring non-2D rectangular projection in stream %u (yaw %f, pitch %f, roll %f)\n",
                   st->index, yaw, pitch, roll);
        }
        return 0;
    }
    case MATROSKA_VIDEO_PROJECTION_TYPE_EQUIRECTANGULAR:
        projection = NX_SPHERICAL_EQUIRECTANGULAR;
        if (priv_size) {
            // Four bytes of version and flags and four 32-bit bounds make 20. Without private data
            // the picture covers the full sphere.
            if (priv_size != 20) {
                nx_log(s, NX_LOG_ERROR, "Unknown spherical metadata\n");
                return NXERROR_INVALIDDATA;
            }
            // Big-endian, in the order top, bottom, left, right.
            t = NX_RB32(priv_data + 4);
            b = NX_RB32(priv_data + 8);
            l = NX_RB32(priv_data + 12);
            r = NX_RB32(priv_data + 16);
            // Opposite bounds are fractions of the whole picture and must leave some of it, so
            // their sum has to stay below UINT32_MAX. The subtraction avoids a wrap: with t =
            // 0xFFFFFFF0 the limit for b is 0xF, and b = 0x10 is refused, whereas t + b would have
            // wrapped to 0.
            if (b >= UINT32_MAX - t || r >= UINT32_MAX - l) {
                nx_log(s, NX_LOG_ERROR, "Invalid bounding rectangle coordinates %u,%u,%u,%u\n", l, t, r, b);
                return NXERROR_INVALIDDATA;
            }
            // One nonzero bound is enough to make the picture a tile of the sphere. All zero is
            // the same as having no bounds.
            if (l || t || r || b)
                projection = NX_SPHERICAL_EQUIRECTANGULAR_TILE;
        }
        break;
    case MATROSKA_VIDEO_PROJECTION_TYPE_CUBEMAP:
        if (priv_size < 4) {
            nx_log(s, NX_LOG_ERROR, "Missing projection private properties\n");
            return NXERROR_INVALIDDATA;
        }
        // Version and flags, layout and padding, at four bytes each. The minimum checked above
        // gives its own message for data too short to hold even the first of them.
        if (priv_size != 12) {
            nx_log(s, NX_LOG_ERROR, "Unknown spherical metadata\n");
            return NXERROR_INVALIDDATA;
        } else {
            const uint32_t layout = NX_RB32(priv_data + 4);
            // Layout 0 is the only arrangement of the cube faces known here. Another one is
            // well-formed but unusable, so the track goes on without spherical data rather than
            // failing.
            if (layout) {
                nx_log(s, NX_LOG_WARNING, "Unknown spherical cubemap layout %u\n", layout);
                return 0;
            }
            projection = NX_SPHERICAL_CUBEMAP;
            // Only cube maps have padding. For the other projection it stays at its initial 0, as
            // the bounds do here.
            padding = NX_RB32(priv_data + 8);
        }
        break;
    default:
        nx_log(s, NX_LOG_WARNING, "Unknown spherical metadata type %" PRIu64 "\n", mkv_projection->type);
        return 0;
    }

    size_t size = 0;
    NXSphericalMapping *spherical = nx_spherical_alloc(&size);
    if (!spherical)
        return NXERROR(ENOMEM);
    // Reached only by the spherical types, as the rectangular case returns on its own. Angles go
    // over in 16.16 fixed point, bounds and padding as they were read.
    spherical->projection = projection;
    spherical->yaw = fixed_16_16(mkv_projection->yaw);
    spherical->pitch = fixed_16_16(mkv_projection->pitch);
    spherical->roll = fixed_16_16(mkv_projection->roll);
    spherical->padding = padding;
    spherical->bound_top = t;
    spherical->bound_bottom = b;
    spherical->bound_left = l;
    spherical->bound_right = r;
    if (!new_coded_side_data(st->codecpar, NX_PKT_DATA_SPHERICAL, spherical, size))
        return NXERROR(ENOMEM);
    return 0;
}

// Packing type and flags of StereoMode 0..14 (10 and 12, anaglyph, have
// none).
int stereo3d_side_data(NXCodecParameters *par, uint64_t mode)
{
    // Indexed directly by StereoMode, so the order of rows is part of the meaning. The invert flag
    // marks packings that put the right eye first: mode 1 is side by side with the left eye first,
    // mode 11 the same with the right eye first. A type of -1 marks a mode without a packing.
    static const struct {
        int type, flags;
    } modes[MATROSKA_VIDEO_STEREOMODE_TYPE_NB] = {
        {NX_STEREO3D_2D, 0},
        {NX_STEREO3D_SIDEBYSIDE, 0},
        {NX_STEREO3D_TOPBOTTOM, NX_STEREO3D_FLAG_INVERT},
        {NX_STEREO3D_TOPBOTTOM, 0},
        {NX_STEREO3D_CHECKERBOARD, NX_STEREO3D_FLAG_INVERT},
        {NX_STEREO3D_CHECKERBOARD, 0},
        {NX_STEREO3D_LINES, NX_STEREO3D_FLAG_INVERT},
        {NX_STEREO3D_LINES, 0},
        {NX_STEREO3D_COLUMNS, NX_STEREO3D_FLAG_INVERT},
        {NX_STEREO3D_COLUMNS, 0},
        {-1, 0},
        {NX_STEREO3D_SIDEBYSIDE, NX_STEREO3D_FLAG_INVERT},
        {-1, 0},
        {NX_STEREO3D_FRAMESEQUENCE, 0},
        {NX_STEREO3D_FRAMESEQUENCE, NX_STEREO3D_FLAG_INVERT},
    };
    // The bound is tested before the table is indexed. The default for an absent StereoMode equals
    // the bound, so such a track gets no side data, while a stated mode 0 is recorded as 2D.
    if (mode >= MATROSKA_VIDEO_STEREOMODE_TYPE_NB || modes[mode].type < 0)
        return 0;
    size_t size = 0;
    NXStereo3D *stereo = nx_stereo3d_alloc_size(&size);
    if (!stereo)
        return NXERROR(ENOMEM);
    stereo->type = static_cast<NXStereo3DType>(modes[mode].type);
    stereo->flags = modes[mode].flags;
    if (!new_coded_side_data(par, NX_PKT_DATA_STEREO3D, stereo, size))
        return NXERROR(ENOMEM);
    return 0;
}

// Maps the FieldOrder number to the codec parameter's value. The muxer string is parsed for three
// version numbers, and a string that does not give all three, as from another writer, leaves the
// exchange off. "Nxfm57.41.100" turns it on; "Nxfm57.52.100" does not.
int mkv_field_order(const KRMatroskaDemuxContext *matroska, uint64_t field_order)
{
    int major, minor, micro, bttb = 0;
    // Files of some old versions of this muxer wrote 9 and 14 swapped.
    if (matroska->muxingapp && sscanf(matroska->muxingapp, "Nxfm%d.%d.%d", &major, &minor, &micro) == 3)
        bttb = major == 57 && minor >= 36 && minor <= 51 && micro >= 100;

    switch (field_order) {
    case MATROSKA_VIDEO_FIELDORDER_PROGRESSIVE:
        return FIELD_PROGRESSIVE;
    case MATROSKA_VIDEO_FIELDORDER_UNDETERMINED:
        return FIELD_UNKNOWN;
    case MATROSKA_VIDEO_FIELDORDER_TT:
        return FIELD_TT;
    case MATROSKA_VIDEO_FIELDORDER_BB:
        return FIELD_BB;
    case MATROSKA_VIDEO_FIELDORDER_BT:
        // With the exchange on, the number stands for the other mixed order, so BT reads as TB
        // here and TB as BT below. The unmixed orders are not affected.
        return bttb ? FIELD_TB : FIELD_BT;
    case MATROSKA_VIDEO_FIELDORDER_TB:
        return bttb ? FIELD_BT : FIELD_TB;
    default:
        return FIELD_UNKNOWN;
    }
}

// The VP9 CodecPrivate: features of one byte each, as ID, length and
// value; profile (1), level (2) and, for 4:2:0, where chroma lies (4:
// 0 between luma rows, 1 on luma samples). A feature cut short ends the
// list; unknown ones are passed over.
void vp9_features(const uint8_t *p, int size, NXCodecParameters *par)
{
    // The loop needs two bytes for an id and a length. The null test covers a track without
    // CodecPrivate. As an example, 01 01 02 02 01 1F sets profile 2, moves on by 3 bytes, sets
    // level 31 and ends at 6.
    for (int at = 0; p && at + 2 <= size;) {
        const int id = p[at], len = p[at + 1];
        // The declared length must lie inside the data, or the value byte below would be read past
        // its end.
        if (at + 2 + len > size)
            break;
        // A feature that is not one byte long gets -1, which fails every range test below, so it
        // is passed over like an unknown id.
        const int value = len == 1 ? p[at + 2] : -1;
        if (id == 1 && value >= 0 && value <= 3)
            par->profile = value;
        else if (id == 2 && value > 0)
            par->level = value;
        else if (id == 4 && (value == 0 || value == 1) &&
                 par->chroma_location == NXCHROMA_LOC_UNSPECIFIED)
            par->chroma_location = value ? NXCHROMA_LOC_TOPLEFT : NXCHROMA_LOC_LEFT;
        at += 2 + len;
    }
}

// Finds the codec and its tag by one of three ways (a BITMAPINFOHEADER, a QuickTime sample
// description, or the CodecID that parse_track has mapped already), then fills in size, aspect
// ratio, rate, stereo and colour. extradata_offset tells parse_track how many leading bytes of the
// CodecPrivate to leave out of the extradata, and a codec_priv.size set to 0 here means that none
// is copied.
int track_video(NXFormatContext *s, KRMatroskaDemuxContext *matroska, KRMatroskaTrack *track,
                NXStream *st, int *extradata_offset)
{
    NXCodecParameters *par = st->codecpar;
    int ret;

    // Only a value of four bytes can be a FOURCC. The branches below may replace the tag with one
    // from the CodecPrivate.
    if (track->video.color_space.size == 4)
        par->codec_tag = NX_RL32(track->video.color_space.data);

    if (!strcmp(track->codec_id, "V_MS/VFW/FOURCC") && track->codec_priv.size >= 40) {
        // A writer may pad a header of odd length to an even one. With a size field of 47 and a
        // CodecPrivate of 48 bytes, the last byte is padding and is cut off so that it does not
        // reach the extradata. Other differences are left alone.
        uint32_t bi_size = NX_RL32(track->codec_priv.data);
        if ((bi_size & 1) && bi_size == (uint32_t)track->codec_priv.size - 1)
            track->codec_priv.size = (int)bi_size;
        track->ms_compat = 1;
        // Offsets in the BITMAPINFOHEADER: the bit count at 14, the FOURCC at 16. The codec's own
        // data follows the 40 bytes of the header, hence the extradata offset below.
        par->bits_per_coded_sample = NX_RL16(track->codec_priv.data + 14);
        par->codec_tag = NX_RL32(track->codec_priv.data + 16);
        // The RIFF table is the natural one for this header. The QuickTime table is a second try
        // for a FOURCC that it does not know.
        par->codec_id = kr_codec_get_id(kr_riff_video_tags, par->codec_tag);
        if (!par->codec_id)
            par->codec_id = kr_codec_get_id(kr_mov_video_tags(), par->codec_tag);
        *extradata_offset = 40;
    } else if (!strcmp(track->codec_id, "V_QUICKTIME") && track->codec_priv.size >= 21) {
        uint32_t fourcc;
        NXCodecID codec_id;
        // The call may insert a size field of four bytes at the front of the CodecPrivate, so the
        // offsets used after it (4, 82 and the length 86) all count from that corrected form.
        ret = kr_matroska_get_qt_codec(track, &fourcc, &codec_id);
        if (ret < 0)
            return ret;
        // Here an 'SMI ' atom stands where the FOURCC should be. It belongs to Sorenson Video 3,
        // so the tag is replaced before the lookup.
        if (codec_id == NX_CODEC_ID_NONE && NX_RL32(track->codec_priv.data + 4) == NXMKTAG_LE('S', 'M', 'I', ' ')) {
            fourcc = NXMKTAG_LE('S', 'V', 'Q', '3');
            codec_id = kr_codec_get_id(kr_mov_video_tags(), fourcc);
        }
        // Only logged. The track still becomes a stream, with no codec, and keeps its tag.
        if (codec_id == NX_CODEC_ID_NONE) {
            char buf[32];
            nx_log(s, NX_LOG_ERROR, "mov FourCC not found %s.\n", nx_fourcc_make_string(buf, fourcc));
        }
        par->codec_id = codec_id;
        // The fixed part of a video sample description is 86 bytes long, with the depth at 82. A
        // shorter one leaves the depth unset.
        if (track->codec_priv.size >= 86) {
            NXIOContext b{};
            int bit_depth = NX_RB16(track->codec_priv.data + 82);
            krio_init_read_context(&b, track->codec_priv.data, track->codec_priv.size);
            if (kr_get_qtpalette(codec_id, &b, track->palette)) {
                // In the depth field bit 5 flags greyscale and the low five bits hold the depth,
                // so 40 stands for 8 bits of grey. The flag is removed once the palette has been
                // built.
                bit_depth &= 0x1F;
                track->has_palette = 1;
            }
            par->bits_per_coded_sample = bit_depth;
        }
        par->codec_tag = fourcc;
    } else {
        // Four bytes of ProRes CodecPrivate are the FOURCC of the variant, which CodecID does not
        // tell.
        if (par->codec_id == NX_CODEC_ID_PRORES && track->codec_priv.size == 4) {
            par->codec_tag = NX_RL32(track->codec_priv.data);
        } else if (par->codec_id == NX_CODEC_ID_VP9) {
            // CodecPrivate of VP9 holds feature flags the decoder does not
            // use; what they say of the stream is kept in its parameters.
            vp9_features(track->codec_priv.data, track->codec_priv.size, par);
            // Leaves parse_track nothing to copy as extradata.
            track->codec_priv.size = 0;
        } else if (par->codec_id == NX_CODEC_ID_RV10 || par->codec_id == NX_CODEC_ID_RV20 ||
                   par->codec_id == NX_CODEC_ID_RV30 || par->codec_id == NX_CODEC_ID_RV40) {
            *extradata_offset = 26;
        } else if ((par->codec_id == NX_CODEC_ID_H264 || par->codec_id == NX_CODEC_ID_HEVC) &&
                   !track->codec_priv.size) {
            // These codecs normally keep their parameter sets in the CodecPrivate. The flag
            // records that they have to come from the stream itself.
            track->config_missing = 1;
        }
    }

    par->codec_type = NXMEDIA_TYPE_VIDEO;
    // Sizes past INT_MAX were refused with the crops.
    par->width = (int)track->video.pixel_width;
    // parse_track runs check_video_geometry before this, so the values fit. They may both be 0
    // when the size is to come from the stream.
    par->height = (int)track->video.pixel_height;

    // The stated order counts only when the interlaced flag says so. When the flag says neither,
    // the parameter keeps its value.
    if (track->video.interlaced == MATROSKA_VIDEO_INTERLACE_FLAG_INTERLACED)
        par->field_order = mkv_field_order(matroska, track->video.field_order);
    else if (track->video.interlaced == MATROSKA_VIDEO_INTERLACE_FLAG_PROGRESSIVE)
        par->field_order = FIELD_PROGRESSIVE;

    // UINT64_MAX is the mark for "not stated" and must not be taken for damage.
    if ((track->video.display_width != UINT64_MAX && track->video.display_width > INT_MAX) ||
        (track->video.display_height != UINT64_MAX && track->video.display_height > INT_MAX)) {
        // No picture is that wide: the display size is damaged, and the
        // aspect ratio it gave is lost.
        nx_log(s, NX_LOG_WARNING,
               "Track %" PRIu64 " (video): its display size %" PRIu64 "x%" PRIu64
               " is impossible and is left out.\n",
               track->num, track->video.display_width, track->video.display_height);
        kr_format_damage_lost(s, st->index,
                              "track %" PRIu64 " (video, %s): its DisplayWidth or DisplayHeight "
                              "(%" PRIu64 "x%" PRIu64 ") is impossible, the aspect ratio is lost",
                              track->num, nx_codec_name(par->codec_id), track->video.display_width,
                              track->video.display_height);
        // Zero makes the aspect ratio step below skip the track, so the pixels keep their initial
        // ratio. It also clears a good value paired with a bad one, as one dimension alone gives
        // no ratio.
        track->video.display_width = track->video.display_height = 0;
    }
    // In packed stereo the coded picture holds two views along one axis, while the display size
    // describes one. For a 1920x1080 side by side picture shown as 960x1080, the factor 2 on the
    // width gives 1080*960*2 : 1920*1080, square pixels.
    int display_width_mul = 1, display_height_mul = 1;
    if (track->video.stereo_mode < MATROSKA_VIDEO_STEREOMODE_TYPE_NB) {
        switch (track->video.stereo_mode) {
        case 1: case 8: case 9: case 11:
            display_width_mul = 2;
            break;
        case 2: case 3: case 6: case 7:
            display_height_mul = 2;
            break;
        default:
            break;
        }
    }
    // Unknown units, zeros and unstated sizes give no ratio. The zero tests must precede the
    // divisions, which check without overflowing that each product of three factors stays below
    // INT64_MAX.
    if (track->video.display_unit < MATROSKA_VIDEO_DISPLAYUNIT_UNKNOWN && track->video.display_width &&
        track->video.display_height && track->video.display_width != UINT64_MAX &&
        track->video.display_height != UINT64_MAX &&
        track->video.cropped_height < INT64_MAX / track->video.display_width / display_width_mul &&
        track->video.cropped_width < INT64_MAX / track->video.display_height / display_height_mul) {
        // Pixel aspect is the display ratio divided by the ratio of the cropped picture. For
        // 720x576 shown as 1024x576 this is 576*1024 : 720*576, which reduces to 64:45.
        nx_reduce(&st->sample_aspect_ratio.num, &st->sample_aspect_ratio.den,
                  (int64_t)(track->video.cropped_height * track->video.display_width * display_width_mul),
                  (int64_t)(track->video.cropped_width * track->video.display_height * display_height_mul),
                  INT_MAX);
    }
    if (track->video.cropped_width != track->video.pixel_width ||
        track->video.cropped_height != track->video.pixel_height) {
        // Four 32-bit values of little-endian order make the 16 bytes, in the order top, bottom,
        // left, right. The width and height stored above are still those before cropping.
        NXPacketSideData *sd = nx_side_data_array_new(&par->coded_side_data, &par->nb_coded_side_data,
                                                      NX_PKT_DATA_FRAME_CROPPING, 16);
        if (!sd)
            return NXERROR(ENOMEM);
        NX_WL32(sd->data, (uint32_t)track->video.pixel_cropt);
        NX_WL32(sd->data + 4, (uint32_t)track->video.pixel_cropb);
        NX_WL32(sd->data + 8, (uint32_t)track->video.pixel_cropl);
        NX_WL32(sd->data + 12, (uint32_t)track->video.pixel_cropr);
    }
    // HEVC keeps the parsing mode that the stream was created with. The others have their packet
    // headers parsed.
    if (par->codec_id != NX_CODEC_ID_HEVC)
        kr_stream_set_parsing_mode(st, KR_STREAM_PARSE_HEADERS);

    if (track->default_duration) {
        // nx_reduce takes signed values. A duration above INT64_MAX is halved together with the
        // numerator, which leaves the quotient nearly the same. 40000000 ns gives
        // 1000000000/40000000 = 25/1, with both terms limited to 30000.
        int div = track->default_duration <= INT64_MAX ? 1 : 2;
        nx_reduce(&st->avg_frame_rate.num, &st->avg_frame_rate.den, 1000000000 / div,
                  (int64_t)(track->default_duration / div), 30000);
        // Default durations may be nonsense, so the real frame rate is set only for values between
        // 5 and 1000 frames per second. The average rate is kept in either case.
        if (st->avg_frame_rate.num < st->avg_frame_rate.den * 1000LL &&
            st->avg_frame_rate.num > st->avg_frame_rate.den * 5LL)
            st->r_frame_rate = st->avg_frame_rate;
    }

    // Mode 0 gets no metadata entry. The upper bound protects the name table's index and also
    // excludes the default for an absent mode.
    if (track->video.stereo_mode && track->video.stereo_mode < MATROSKA_VIDEO_STEREOMODE_TYPE_NB)
        nx_dict_set(&st->metadata, "stereo_mode",
                    kr_matroska_video_stereo_mode[track->video.stereo_mode], 0);
    if (track->video.alpha_mode)
        nx_dict_set(&st->metadata, "alpha_mode", "1", 0);

    // Planes of a combined track name this stream in the other track.
    KRMatroskaTrackPlane *planes = static_cast<KRMatroskaTrackPlane *>(track->operation.combine_planes.elem);
    KRMatroskaTrack *tracks = static_cast<KRMatroskaTrack *>(matroska->tracks.elem);
    // Runs for a track that is combined from others, and labels those others. Each plane gives a
    // track uid and the view which that track holds.
    for (int j = 0; j < track->operation.combine_planes.nb_elem; j++) {
        char buf[32];
        // Only the values 0 to 2 have names in the table indexed below.
        if (planes[j].type >= 3)
            continue;
        snprintf(buf, sizeof(buf), "%s_%d", kr_matroska_video_stereo_plane[planes[j].type], st->index);
        for (int k = 0; k < matroska->tracks.nb_elem; k++) {
            // A plane track can be labelled once it has a stream. Tracks are parsed in list order,
            // so one that stands earlier has its stream by now. The track itself is excluded, even
            // if a plane repeats its uid.
            if (&tracks[k] != track && planes[j].uid == tracks[k].uid && tracks[k].stream) {
                nx_dict_set(&tracks[k].stream->metadata, "stereo_mode", buf, 0);
                break;
            }
        }
    }
    // Mode 0 does get side data, stating 2D, unlike the metadata entry above. An absent mode is
    // excluded.
    if (track->video.stereo_mode < MATROSKA_VIDEO_STEREOMODE_TYPE_NB) {
        ret = stereo3d_side_data(par, track->video.stereo_mode);
        if (ret < 0)
            return ret;
    }
    // Comes after the codec branches on purpose: a chroma siting stated by the container replaces
    // the one that vp9_features took from the CodecPrivate.
    ret = parse_colour(track, st);
    if (ret < 0)
        return ret;
    return parse_projection(s, track, st);
}

// An AudioSpecificConfig for an A_AAC/... track without CodecPrivate.
int aac_profile(const char *codec_id)
{
    // The position plus one is the MPEG-4 audio object type: MAIN 1, LC 2, SSR 3. The search is
    // for a substring, so the "MPEG2" or "MPEG4" part of the older ids and a trailing "/SBR" do
    // not matter.
    static const char *const aac_profiles[] = {"MAIN", "LC", "SSR"};
    for (int profile = 0; profile < 3; profile++)
        if (strstr(codec_id, aac_profiles[profile]))
            return profile + 1;
    return 4; // LTP
}

// Looks up the 4-bit frequency index of an AudioSpecificConfig. For 44100 Hz it is 4.
int sample_rate_index(int samplerate)
{
    for (int sri = 0; sri < 16; sri++)
        if (kr_mpeg4audio_sample_rates[sri] == samplerate)
            return sri;
    // One past the last index, for a rate that the table does not have.
    return 16;
}

// Reduces the CodecPrivate to the STREAMINFO body and looks in the metadata blocks after it for a
// channel mask. With the size cut to 42 and the offset at 8, parse_track copies 34 bytes, exactly
// that body.
int flac_private(NXFormatContext *s, KRMatroskaTrack *track, NXCodecParameters *par,
                 int *extradata_offset)
{
    if (!track->codec_priv.size)
        return 0;
    const uint8_t *p = track->codec_priv.data;
    int size = track->codec_priv.size;
    // The marker takes 4 bytes, the block header 4 and STREAMINFO 34. The low seven bits of byte 4
    // are the block type, which must be 0; the top bit only marks the last block.
    if (size < 42 || (p[4] & 0x7F) != 0) {
        nx_log(s, NX_LOG_WARNING, "Invalid FLAC private data\n");
        track->codec_priv.size = 0;
        return 0;
    }
    *extradata_offset = 8;
    // Only the stored size shrinks. The local size still has the full length, so the loop below
    // can read on behind STREAMINFO.
    track->codec_priv.size = 42;

    // Walk the metadata blocks after STREAMINFO for a channel mask.
    p += 42;
    size -= 42;
    while (size >= 4) {
        // Each block starts with a type in seven bits and a length in 24 bits, which does not
        // include these four bytes.
        const int type = p[0] & 0x7F;
        const int len = (int)NX_RB24(p + 1);
        p += 4;
        size -= 4;
        // A block that claims more than is left ends the walk without an error, as the channel
        // mask is optional.
        if (len > size)
            break;
        // Type 4 is the Vorbis comment block, where the mask is stored as a tag.
        if (type == 4) {
            NXDictionary *dict = nullptr;
            const int ret = kr_vorbis_comment(s, &dict, p, len, 0);
            if (ret >= 0) {
                const NXDictionaryEntry *chmask = nx_dict_get(dict, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK", nullptr, 0);
                if (chmask) {
                    // Base 0 accepts decimal and 0x forms alike.
                    const uint64_t mask = strtoul(chmask->value, nullptr, 0);
                    // The mask may use the 18 speaker bits of the WAVE format. Zero and higher
                    // bits are refused. A valid one such as 0x3F sets a layout of six channels,
                    // which track_audio then keeps instead of the bare channel count.
                    if (!mask || mask & ~0x3FFFFULL)
                        nx_log(s, NX_LOG_WARNING, "Invalid value of WAVEFORMATEXTENSIBLE_CHANNEL_MASK\n");
                    else
                        nx_channel_layout_from_mask(&par->ch_layout, mask);
                }
            }
            // Runs after a failed parse too, since entries may have been added before the failure.
            nx_dict_free(&dict);
        }
        p += len;
        size -= len;
    }
    return 0;
}

// Reads the RealAudio header for the sizes of the interleaving, which the block reader needs to
// put sub-packets back in order. A track without a CodecPrivate passes without interleaving. Sizes
// that contradict each other are an error, since later code divides by them and allocates from
// them.
int real_audio_private(KRMatroskaTrack *track, NXCodecParameters *par, int *extradata_offset)
{
    if (!track->codec_priv.size)
        return 0;
    // The last field read below lies at 44 and has two bytes.
    if (track->codec_priv.size < 46)
        return NXERROR_INVALIDDATA;
    const uint8_t *p = track->codec_priv.data;
    const int flavor = NX_RB16(p + 22);
    track->audio.coded_framesize = (int)NX_RB32(p + 24);
    track->audio.sub_packet_h = NX_RB16(p + 40);
    track->audio.frame_size = NX_RB16(p + 42);
    track->audio.sub_packet_size = NX_RB16(p + 44);
    // The frame size is cast from 32 unsigned bits, so a huge one turns negative and is refused
    // here with the zeros.
    if (track->audio.coded_framesize <= 0 || track->audio.sub_packet_h <= 0 ||
        track->audio.frame_size <= 0)
        return NXERROR_INVALIDDATA;

    if (par->codec_id == NX_CODEC_ID_RA_288) {
        // The height must be even, and the frame size must equal half the height times the coded
        // size. With a coded size of 38 and a height of 12 the frame size has to be 228. The
        // product is formed in 64 bits.
        if (track->audio.sub_packet_h & 1 ||
            2 * (int64_t)track->audio.frame_size != (int64_t)track->audio.sub_packet_h * track->audio.coded_framesize)
            return NXERROR_INVALIDDATA;
        par->block_align = track->audio.coded_framesize;
        // This decoder needs no extradata, so the header is not passed on.
        track->codec_priv.size = 0;
    } else {
        if (par->codec_id == NX_CODEC_ID_SIPR) {
            static const int sipr_bit_rate[4] = {6504, 8496, 5000, 16000};
            static const int sipr_subpk_size[4] = {29, 19, 37, 20};
            // The flavor comes from the file and indexes the two tables, so it is checked first.
            // The table's packet size replaces the one in the header.
            if (flavor > 3)
                return NXERROR_INVALIDDATA;
            track->audio.sub_packet_size = sipr_subpk_size[flavor];
            par->bit_rate = sipr_bit_rate[flavor];
        } else if (track->audio.sub_packet_size <= 0 ||
                   track->audio.frame_size % track->audio.sub_packet_size) {
            // The frame must split into whole sub-packets. The zero test comes first, as it guards
            // the remainder.
            return NXERROR_INVALIDDATA;
        }
        par->block_align = track->audio.sub_packet_size;
        *extradata_offset = 78;
    }
    // The product must fit 32 bits and hold at least one block. It is only
    // a claim: the group's buffers are allocated as its sub-packets come.
    const int64_t total = (int64_t)track->audio.sub_packet_h * track->audio.frame_size;
    // A group smaller than one block could never give a packet.
    if (total > INT_MAX || total < par->block_align)
        return NXERROR_INVALIDDATA;
    // Set last, once every size has been checked, so a track marked as interleaved has usable
    // numbers.
    track->audio.interleaved = 1;
    return 0;
}

// Returns 1 when the track is to be skipped.
int track_audio(NXFormatContext *s, KRMatroskaDemuxContext *matroska, KRMatroskaTrack *track,
                NXStream *st, int *extradata_offset)
{
    NXCodecParameters *par = st->codecpar;
    int ret;

    // Fourteen bytes are the shortest WAVE format header. The full one has 18 with its trailing
    // size field, and the extradata starts behind it, or at the end of a header shorter than that.
    if (!strcmp(track->codec_id, "A_MS/ACM") && track->codec_priv.size >= 14) {
        NXIOContext b{};
        krio_init_read_context(&b, track->codec_priv.data, track->codec_priv.size);
        // Fills codec, tag, rate, channels and block alignment from the header. The rate is
        // replaced with the container's further down.
        ret = kr_get_wav_header(s, &b, par, track->codec_priv.size, 0);
        if (ret < 0)
            return ret;
        *extradata_offset = track->codec_priv.size < 18 ? track->codec_priv.size : 18;
    } else if (!strcmp(track->codec_id, "A_QUICKTIME") && track->codec_priv.size >= 32) {
        uint32_t fourcc;
        NXCodecID codec_id;
        ret = kr_matroska_get_qt_codec(track, &fourcc, &codec_id);
        if (ret < 0)
            return ret;
        // Offset 26 is the sample size in a sound description that starts with its size field,
        // which the call above has made sure of.
        const int sample_size = NX_RB16(track->codec_priv.data + 26);
        // Without a FOURCC the sample size has to choose: 8 bits is read as 'raw ' and 16 bits as
        // big-endian 'twos'. Other sizes leave the codec unknown.
        if (fourcc == 0) {
            if (sample_size == 8) {
                fourcc = NXMKTAG_LE('r', 'a', 'w', ' ');
                codec_id = kr_codec_get_id(kr_mov_audio_tags(), fourcc);
            } else if (sample_size == 16) {
                fourcc = NXMKTAG_LE('t', 'w', 'o', 's');
                codec_id = kr_codec_get_id(kr_mov_audio_tags(), fourcc);
            }
        }
        // Both tags name 16-bit samples that differ in byte order. With 8 bits there is no order,
        // and what remains is that the samples are signed.
        if ((fourcc == NXMKTAG_LE('t', 'w', 'o', 's') || fourcc == NXMKTAG_LE('s', 'o', 'w', 't')) &&
            sample_size == 8)
            codec_id = NX_CODEC_ID_PCM_S8;
        par->codec_id = codec_id;
        par->codec_tag = fourcc;
    } else {
        switch (par->codec_id) {
        case NX_CODEC_ID_AAC:
            // Only the older ids name the profile that a configuration can
            // be made from; plain A_AAC carries it in CodecPrivate alone.
            if (!track->codec_priv.size && !strcmp(track->codec_id, "A_AAC")) {
                nx_log(s, NX_LOG_WARNING,
                       "Track %" PRIu64 " (audio) cannot be read: its CodecPrivate (the AAC "
                       "configuration) is empty.\n",
                       track->num);
                kr_format_damage_lost(s, st->index,
                                      "track %" PRIu64 " (audio, aac) cannot be read: its "
                                      "CodecPrivate (the AAC configuration) is empty",
                                      track->num);
            }
            if (!track->codec_priv.size) {
                // Two bytes are assembled: five bits of object type, four of frequency index, four
                // of channels. For LC at 44100 Hz in stereo that is 2, 4 and 2, which gives 0x12
                // 0x10.
                const int profile = aac_profile(track->codec_id);
                const int sri = sample_rate_index((int)track->audio.samplerate);
                uint8_t *extradata = nullptr;
                // Five bytes are allocated for the longer form, and extradata_size is then lowered
                // to 2 if there is no SBR part. As extradata is now set, parse_track copies
                // nothing over it.
                ret = kr_alloc_extradata(par, 5);
                if (ret < 0)
                    return ret;
                extradata = par->extradata;
                extradata[0] = (uint8_t)((profile << 3) | ((sri & 0x0E) >> 1));
                extradata[1] = (uint8_t)(((sri & 0x01) << 7) | ((track->audio.channels & 0x0F) << 3));
                if (strstr(track->codec_id, "SBR")) {
                    const int out_sri = sample_rate_index((int)track->audio.out_samplerate);
                    // The 11-bit sync value 0x2B7 followed by object type 5 (SBR) makes these two
                    // bytes. The next one has the flag that SBR is present and the index of the
                    // output rate, so 44100 Hz gives 0x80 | 4 << 3 = 0xA0.
                    extradata[2] = 0x56;
                    extradata[3] = 0xE5;
                    extradata[4] = (uint8_t)(0x80 | (out_sri << 3));
                    par->extradata_size = 5;
                } else {
                    par->extradata_size = 2;
                }
            }
            break;
        case NX_CODEC_ID_FLAC:
            ret = flac_private(s, track, par, extradata_offset);
            if (ret < 0)
                return ret;
            break;
        case NX_CODEC_ID_ALAC:
            // Rebuilds the QuickTime atom around the bare configuration: size, 'alac' and a zero
            // version field, 12 bytes in all. A configuration of 24 bytes gives 36. The bound
            // keeps size, header and padding together within an int.
            if (track->codec_priv.size && track->codec_priv.size < INT_MAX - 12 - NX_INPUT_BUFFER_PADDING_SIZE) {
                ret = kr_alloc_extradata(par, track->codec_priv.size + 12);
                if (ret < 0)
                    return ret;
                NX_WB32(par->extradata, (uint32_t)par->extradata_size);
                NX_WB32(par->extradata + 4, NXMKBETAG('a', 'l', 'a', 'c'));
                NX_WB32(par->extradata + 8, 0);
                memcpy(par->extradata + 12, track->codec_priv.data, track->codec_priv.size);
            }
            break;
        case NX_CODEC_ID_RA_144:
            // This codec has one fixed format, so the container's rate and channel count are
            // overridden.
            track->audio.out_samplerate = 8000;
            track->audio.channels = 1;
            break;
        case NX_CODEC_ID_RA_288:
        case NX_CODEC_ID_COOK:
        case NX_CODEC_ID_ATRAC3:
        case NX_CODEC_ID_SIPR:
            ret = real_audio_private(track, par, extradata_offset);
            if (ret < 0)
                return ret;
            break;
        case NX_CODEC_ID_TTA: {
            // The header made below has 16 bits for each of these. A larger value cannot be
            // written there.
            if (track->audio.channels > UINT16_MAX || track->audio.bitdepth > UINT16_MAX) {
                nx_log(s, NX_LOG_WARNING,
                       "Too large audio channel number %" PRIu64 " or bitdepth %" PRIu64
                       ". Skipping track.\n",
                       track->audio.channels, track->audio.bitdepth);
                if (s->error_recognition & NX_EF_EXPLODE)
                    return NXERROR_INVALIDDATA;
                // Tells parse_track to take the stream away again and go on with the next track.
                return 1;
            }
            if (track->audio.out_samplerate < 0 || track->audio.out_samplerate > INT_MAX)
                return NXERROR_INVALIDDATA;
            ret = kr_alloc_extradata(par, 22);
            if (ret < 0)
                return ret;
            uint8_t *p = par->extradata;
            // The stream's own file header is not stored in Matroska, so one is made from the
            // track's fields: signature, format 1, channels, bits, rate and, at offset 14, the
            // number of samples.
            NX_WB32(p, NXMKBETAG('T', 'T', 'A', '1'));
            NX_WL16(p + 4, 1);
            NX_WL16(p + 6, (unsigned)track->audio.channels);
            NX_WL16(p + 8, (unsigned)track->audio.bitdepth);
            NX_WL32(p + 10, (uint32_t)track->audio.out_samplerate);
            // The duration is in ticks and the scale in nanoseconds per tick. The product is a
            // double and can be NaN or too large, so it is tested before the cast. Values that
            // fail count as 0; 9.2e18 lies just under INT64_MAX.
            const double duration_ns = matroska->duration * (double)matroska->time_scale;
            const int64_t total_ns = duration_ns > 0 && duration_ns < 9.2e18 ? (int64_t)duration_ns : 0;
            // Nanoseconds to samples: ten seconds at 44100 Hz give 441000.
            NX_WL32(p + 14, (uint32_t)nx_rescale(total_ns, (int64_t)track->audio.out_samplerate,
                                                 1000 * 1000 * 1000));
            break;
        }
        case NX_CODEC_ID_WAVPACK:
            // The CodecPrivate of WavPack is a version of two bytes. In its absence 0x0410 is
            // written low byte first.
            if (track->codec_priv.size <= 1) {
                nx_log(s, NX_LOG_INFO, "Assuming WavPack version 4.10 in absence of valid CodecPrivate.\n");
                ret = kr_alloc_extradata(par, 2);
                if (ret < 0)
                    return ret;
                par->extradata[0] = 0x10;
                par->extradata[1] = 0x04;
            }
            break;
        case NX_CODEC_ID_ATRAC1:
            // Each channel takes 212 bytes in a block, so stereo has 424. The limit of 8 also
            // keeps the multiplication small.
            if (track->audio.channels > 8)
                return NXERROR_INVALIDDATA;
            par->block_align = 212 * (int)track->audio.channels;
            break;
        case NX_CODEC_ID_PCM_F32LE:
            // The CodecID covers all float sizes and maps to 32 bits. The bit depth picks the
            // 64-bit codec.
            if (track->audio.bitdepth == 64)
                par->codec_id = NX_CODEC_ID_PCM_F64LE;
            break;
        case NX_CODEC_ID_PCM_S16LE:
            // The same scheme for integers: the CodecID gives the byte order and the mapping
            // starts at 16 bits. A depth of 24 or 32 picks the wider codec, 8 the unsigned byte
            // format, and other depths stay at 16.
            if (track->audio.bitdepth == 24)
                par->codec_id = NX_CODEC_ID_PCM_S24LE;
            else if (track->audio.bitdepth == 32)
                par->codec_id = NX_CODEC_ID_PCM_S32LE;
            else if (track->audio.bitdepth == 8)
                par->codec_id = NX_CODEC_ID_PCM_U8;
            break;
        case NX_CODEC_ID_PCM_S16BE:
            if (track->audio.bitdepth == 24)
                par->codec_id = NX_CODEC_ID_PCM_S24BE;
            else if (track->audio.bitdepth == 32)
                par->codec_id = NX_CODEC_ID_PCM_S32BE;
            else if (track->audio.bitdepth == 8)
                par->codec_id = NX_CODEC_ID_PCM_U8;
            break;
        default:
            break;
        }
    }

    par->codec_type = NXMEDIA_TYPE_AUDIO;
    // The rate was checked against 0..INT_MAX with the sampling frequency.
    par->sample_rate = (int)track->audio.out_samplerate;
    // A layout set from a WAVE header or a FLAC channel mask is kept. Otherwise there is only a
    // count, and the order is marked as unspecified so that no speaker positions are claimed.
    if (!nx_channel_layout_check(&par->ch_layout)) {
        // The count has to fit an int. A shift that leaves something means that bit 31 or a higher
        // one is set.
        if (track->audio.channels >> 31)
            return NXERROR_PATCHWELCOME;
        nx_channel_layout_uninit(&par->ch_layout);
        par->ch_layout.order = NX_CHANNEL_ORDER_UNSPEC;
        par->ch_layout.nb_channels = (int)track->audio.channels;
    }
    // A value from a WAVE header takes precedence over the container's bit depth.
    if (!par->bits_per_coded_sample)
        par->bits_per_coded_sample = (int)track->audio.bitdepth;
    // These three get full parsing, as opposed to headers only. AAC is left out of both and keeps
    // the mode of a new stream.
    if (par->codec_id == NX_CODEC_ID_MP3 || par->codec_id == NX_CODEC_ID_MLP ||
        par->codec_id == NX_CODEC_ID_TRUEHD)
        kr_stream_set_parsing_mode(st, KR_STREAM_PARSE_FULL);
    else if (par->codec_id != NX_CODEC_ID_AAC)
        kr_stream_set_parsing_mode(st, KR_STREAM_PARSE_HEADERS);

    if (track->codec_delay > 0 && track->codec_delay <= INT64_MAX) {
        // Opus counts in 48 kHz samples whatever rate the track states. A delay of 6500000 ns is
        // 312 samples there. The same number is skipped at the start.
        const int rate = par->codec_id == NX_CODEC_ID_OPUS ? 48000 : par->sample_rate;
        if (rate > 0) {
            par->initial_padding = (int)nx_rescale_q((int64_t)track->codec_delay, NXRational{1, 1000000000},
                                                     NXRational{1, rate});
            kr_sti(st)->skip_samples = par->initial_padding;
        }
    }
    // Also in samples, but at the track's own rate: 80000000 ns at 48000 Hz is 3840. The limit is
    // needed because the rescaling takes signed values.
    if (track->seek_preroll > 0 && track->seek_preroll <= INT64_MAX && par->sample_rate > 0)
        par->seek_preroll = (int)nx_rescale_q((int64_t)track->seek_preroll, NXRational{1, 1000000000},
                                              NXRational{1, par->sample_rate});
    return 0;
}

// Declared ahead because track_encoding reports losses through it and stands before its
// definition.
void track_lost(NXFormatContext *s, const KRMatroskaTrack *track, const char *why);

// The content encoding of a track: 1 when this build cannot read the track
// (`unread` says why), 2 when damage lost it (named), an error for
// allocation failures.
int track_encoding(NXFormatContext *s, KRMatroskaTrack *track, char **key_id_base64, char *unread,
                   size_t unread_size)
{
    KRMatroskaTrackEncoding *encodings = static_cast<KRMatroskaTrackEncoding *>(track->encodings.elem);
    if (track->encodings.nb_elem > 1) {
        nx_log(s, NX_LOG_ERROR, "Multiple combined encodings not supported\n");
        return 0;
    }
    // No encoding is the common case, and needs_decoding then keeps its value.
    if (track->encodings.nb_elem != 1)
        return 0;
    KRMatroskaTrackEncoding *encoding = &encodings[0];
    // A nonzero type means encryption. Such a track is still given a stream; its key id is passed
    // on so that the packets can be decrypted elsewhere.
    if (encoding->type) {
        if (encoding->encryption.key_id.size > 0) {
            // The key id is kept for the caller in base64.
            const int b64_size = (encoding->encryption.key_id.size + 2) / 3 * 4 + 1;
            *key_id_base64 = static_cast<char *>(nx_malloc(b64_size));
            // Base64 turns three bytes into four characters plus a terminator, so a key id of 16
            // bytes needs 25. The buffer goes to parse_track, which frees it after adding it to
            // the metadata.
            if (!*key_id_base64)
                return NXERROR(ENOMEM);
            nx_base64_encode(*key_id_base64, b64_size, encoding->encryption.key_id.data,
                             encoding->encryption.key_id.size);
        } else {
            // Without a key id there is nothing to pass on. The scope is cleared to mark that
            // nothing is to be decoded.
            encoding->scope = 0;
            nx_log(s, NX_LOG_ERROR, "Unsupported encoding type\n");
        }
    } else if (encoding->compression.algo != MATROSKA_TRACK_ENCODING_COMP_LZO &&
               encoding->compression.algo != MATROSKA_TRACK_ENCODING_COMP_HEADERSTRIP) {
        // Compressed frames cannot be passed on as if they were plain: the
        // track is listed and not read.
        encoding->scope = 0;
        const uint64_t algo = encoding->compression.algo;
        if (algo == MATROSKA_TRACK_ENCODING_COMP_ZLIB || algo == MATROSKA_TRACK_ENCODING_COMP_BZLIB) {
            // A text in unread together with the result 1 makes parse_track keep the track for the
            // listing, through list_unreadable.
            snprintf(unread, unread_size, "is compressed with %s, which this build does not read",
                     algo == MATROSKA_TRACK_ENCODING_COMP_ZLIB ? "zlib" : "bzlib");
            return 1;
        }
        // Matroska defines no other algorithm: only damage gives one.
        char why[96];
        snprintf(why, sizeof(why), "its ContentCompAlgo (%" PRIu64 ") is not one Matroska defines", algo);
        track_lost(s, track, why);
        // The track has been reported already, so parse_track just returns without making a
        // stream.
        return 2;
    } else if (track->codec_priv.size && encoding->scope & 2) {
        // The old pointer is kept because decoding may replace data with a new allocation, and
        // comparing the two is how that is noticed.
        uint8_t *codec_priv = track->codec_priv.data;
        const int ret = kr_matroska_decode_content(&track->codec_priv.data, &track->codec_priv.size, track);
        if (ret < 0) {
            // A failed decode leaves the track without a CodecPrivate instead of with a still
            // encoded one. The null also makes the comparison below see a change, so the old
            // buffer is released.
            track->codec_priv.data = nullptr;
            track->codec_priv.size = 0;
            nx_log(s, NX_LOG_ERROR, "Failed to decode codec private data\n");
        }
        if (codec_priv != track->codec_priv.data) {
            // data points into buf, so the old buffer may go only after the new data exists, and
            // must go, as nothing refers to it any more.
            nx_buffer_unref(&track->codec_priv.buf);
            if (track->codec_priv.data) {
                // Wraps the new data in a buffer, so that later code such as
                // kr_matroska_get_qt_codec can treat it like data read from the file. The size
                // includes the padding behind the data.
                track->codec_priv.buf = nx_buffer_create(track->codec_priv.data,
                                                         track->codec_priv.size + NX_INPUT_BUFFER_PADDING_SIZE,
                                                         nullptr, nullptr, 0);
                if (!track->codec_priv.buf) {
                    // No buffer took the data, so it is freed here. Pointer and size are reset
                    // together, to leave no size without data.
                    nx_freep(&track->codec_priv.data);
                    track->codec_priv.size = 0;
                    return NXERROR(ENOMEM);
                }
            }
        }
    }
    // Frames need decoding when the encoding is a compression and its scope has the frame bit.
    // Header stripping with no bytes to put back changes nothing and is left out. The scope
    // cleared above makes this false.
    track->needs_decoding = !encoding->type && encoding->scope & 1 &&
                            (encoding->compression.algo != MATROSKA_TRACK_ENCODING_COMP_HEADERSTRIP ||
                             encoding->compression.settings.size);
    return 0;
}

// Names a track the file declares but that cannot be read.
void track_lost(NXFormatContext *s, const KRMatroskaTrack *track, const char *why)
{
    // An unlisted type, including the 0 of a missing TrackType, is described in words.
    const char *type = track->type == MATROSKA_TRACK_TYPE_VIDEO      ? "video"
                       : track->type == MATROSKA_TRACK_TYPE_AUDIO    ? "audio"
                       : track->type == MATROSKA_TRACK_TYPE_SUBTITLE ? "subtitle"
                                                                     : "of another type";
    char full[160];
    snprintf(full, sizeof(full), "%s%s", why, track->damaged ? " (its TrackEntry is damaged)" : "");
    // The -1 says that there is no stream: tracks are reported lost before parse_track makes one,
    // so they are known by number alone.
    kr_format_track_lost(s, -1, track->num, type, full);
}

// Damage that broke off a track's Video or Audio settings: every block is
// still read, but settings after the damage (display size, crops, colour,
// sampling) may be lost, so the run is told.
void settings_damage(NXFormatContext *s, const KRMatroskaTrack *track, const NXStream *st)
{
    const bool video = track->type == MATROSKA_TRACK_TYPE_VIDEO;
    // The position doubles as the flag. Zero means undamaged, as neither element can start at the
    // beginning of the file.
    const int64_t at = video ? track->video.damaged_at : track->audio.damaged_at;
    if (!at)
        return;
    // Called after the codec setup so that the message can name the codec which the CodecPrivate
    // may have changed. The note on the picture size is added when the width was lost too.
    kr_format_damage_lost(s, st->index,
                          "track %" PRIu64 " (%s, %s): its %s element is damaged at 0x%" PRIx64
                          ", the settings after it are lost%s",
                          track->num, video ? "video" : "audio", nx_codec_name(st->codecpar->codec_id),
                          video ? "Video" : "Audio", (uint64_t)at,
                          video && !track->video.pixel_width
                              ? " (the picture size is read from the stream)"
                              : "");
}

// Keeps the stream of a track this build cannot read with what its
// TrackEntry states, for the listing; no block of it is read.
int list_unreadable(NXFormatContext *s, KRMatroskaTrack *track, NXStream *st, const char *why)
{
    NXCodecParameters *par = st->codecpar;
    // The codec is taken from the CodecID alone, since the CodecPrivate may be lost or compressed.
    par->codec_id = kr_matroska_codec_from_id(kr_mkv_codec_tags, track->codec_id, 0);
    if (track->type == MATROSKA_TRACK_TYPE_VIDEO) {
        // The geometry was checked to fit an int.
        par->codec_type = NXMEDIA_TYPE_VIDEO;
        par->width = (int)track->video.pixel_width;
        par->height = (int)track->video.pixel_height;
    } else if (track->type == MATROSKA_TRACK_TYPE_AUDIO) {
        par->codec_type = NXMEDIA_TYPE_AUDIO;
        par->sample_rate = (int)track->audio.out_samplerate;
        // Only a plausible count gets a default layout, which keeps the cast in range. Otherwise
        // the layout stays as it was created.
        if (track->audio.channels && track->audio.channels <= 255) {
            nx_channel_layout_uninit(&par->ch_layout);
            nx_channel_layout_default(&par->ch_layout, (int)track->audio.channels);
        }
    } else {
        par->codec_type = track->type == MATROSKA_TRACK_TYPE_SUBTITLE ? NXMEDIA_TYPE_SUBTITLE
                                                                      : NXMEDIA_TYPE_DATA;
    }
    // The stream moves from stream to listed: it is still there for the listing, but code that
    // looks for a track's stream finds none and so reads no blocks for it.
    track->listed = st;
    track->stream = nullptr;
    kr_format_track_unreadable(s, st, track->num, why);
    return 0;
}

// Compares the first letter of the CodecID with the type. parse_track has checked that the string
// is not empty and has repaired an invalid type before this call.
bool track_type_matches(const KRMatroskaTrack *track)
{
    switch (track->type) {
    case MATROSKA_TRACK_TYPE_VIDEO:
        return track->codec_id[0] == 'V';
    case MATROSKA_TRACK_TYPE_AUDIO:
        return track->codec_id[0] == 'A';
    case MATROSKA_TRACK_TYPE_SUBTITLE:
    case MATROSKA_TRACK_TYPE_METADATA:
        // Subtitles and metadata accept each other's prefix, because WebVTT tracks use D_ ids and
        // may be of either type.
        return track->codec_id[0] == 'S' || track->codec_id[0] == 'D';
    default:
        return false;
    }
}

// The sampling frequency and channel count that an Opus or Vorbis
// configuration states; false when it states none.
bool audio_format_from_config(const KRMatroskaTrack *track, double *rate, uint64_t *channels)
{
    // Each format checks its length before reading, and writes the results only when it is about
    // to return true. A caller's values thus stay as they were after a failure.
    const uint8_t *p = track->codec_priv.data;
    const int size = track->codec_priv.size;
    if (!strcmp(track->codec_id, "A_OPUS")) {
        // Opus runs at 48 kHz whatever rate its source had.
        if (size < 19 || memcmp(p, "OpusHead", 8) || !p[9])
            return false;
        *rate = 48000;
        *channels = p[9];
        // Byte 9 of the OpusHead record is the channel count, tested above to be nonzero.
        return true;
    }
    if (!strcmp(track->codec_id, "A_FLAC")) {
        // "fLaC", then STREAMINFO's block header and its 34 bytes: the
        // rate in 20 bits from its byte 10, the channel count less one in
        // the next 3.
        if (size < 42 || memcmp(p, "fLaC", 4) || (p[4] & 0x7f))
            return false;
        const uint8_t *si = p + 8;
        // 44100 Hz in stereo with 16 bits is stored as 0A C4 42. The rate is 0xA000 + 0xC40 + 4 =
        // 0xAC44, and the channels are (0x42 >> 1 & 7) + 1 = 2.
        const uint32_t r = (uint32_t)si[10] << 12 | si[11] << 4 | si[12] >> 4;
        if (!r)
            return false;
        *rate = r;
        *channels = ((si[12] >> 1) & 7) + 1;
        return true;
    }
    if (!strcmp(track->codec_id, "A_VORBIS")) {
        // Three Xiph-laced headers; the identification header is first.
        // Its size is summed in 64 bits (a run of 0xFF bytes longer than
        // 8 MB would wrap an int) and must fit the CodecPrivate.
        if (size < 3 || p[0] != 2)
            return false;
        // After the count byte come the sizes of the first two headers, each a run of 255s closed
        // by a smaller byte. With 02 1E FF FF 5A, first becomes 30, the second size (600) is
        // skipped, and at ends at 5, where the identification header begins.
        int at = 1;
        int64_t first = 0;
        while (at < size && p[at] == 0xff)
            first += p[at++];
        // The run may fill the data to its end, so the closing byte has to be checked before it is
        // read.
        if (at >= size)
            return false;
        first += p[at++];
        while (at < size && p[at] == 0xff)
            at++;
        // Steps over the closing byte of the second size. The third header has no stored size, as
        // it takes what is left.
        at++;
        if (first < 16 || first > size || at > size - first || p[at] != 1 || memcmp(p + at + 1, "vorbis", 6))
            return false;
        // Behind the type byte and the name come four bytes of version, the channel count at 11
        // and the rate at 12. The minimum of 16 for the first header covers all of them.
        const uint32_t r = NX_RL32(p + at + 12);
        // Zero channels or a rate of 0 are not valid, and the rate has to fit an int further on.
        if (!p[at + 11] || !r || r > INT_MAX)
            return false;
        *rate = r;
        *channels = p[at + 11];
        return true;
    }
    return false;
}

// The SamplingFrequency that an Audio element without one reads as.
constexpr double kDefaultSamplingFrequency = 8000.0;

// A Vorbis or FLAC track whose SamplingFrequency reads as the default (lost,
// or never written) while its configuration, which its decoder follows,
// states another rate: the configuration's rate times its frames and goes
// to the output. Opus is left alone: its configuration states 48 kHz
// whatever the rate of its source was.
void config_rate_over_default(NXFormatContext *s, KRMatroskaTrack *track)
{
    double rate = 0;
    uint64_t channels = 0;
    // A configuration that also states 8000 Hz leaves nothing to correct and is passed over in
    // silence. The test on the CodecID comes first and spares Opus the parsing.
    if (!strcmp(track->codec_id, "A_OPUS") || !audio_format_from_config(track, &rate, &channels) ||
        rate == kDefaultSamplingFrequency)
        return;
    nx_log(s, NX_LOG_WARNING,
           "Track %" PRIu64 " (audio): its SamplingFrequency reads as the default %g Hz, its configuration "
           "states %g Hz: the configuration's rate is taken.\n",
           track->num, kDefaultSamplingFrequency, rate);
    // Only the rate is replaced. The channel count read with it is not used here.
    track->audio.samplerate = rate;
}

// Whether an audio track's sampling frequency can be used. A stated value
// that is not a finite positive number is damage: the track is named and
// left out. Without an Audio element (no rate and no channel count
// stated), Opus and Vorbis take both from their configuration, and coded
// frames that carry them are read as before; raw samples cannot say their
// rate, so such a track is named.
bool audio_rate_usable(NXFormatContext *s, KRMatroskaTrack *track)
{
    KRMatroskaTrackAudio *audio = &track->audio;
    // An exact comparison is enough, because the default is stored as this very number. A stated
    // 8000 Hz cannot be told from it, and the configuration decides for both.
    if (audio->samplerate == kDefaultSamplingFrequency)
        config_rate_over_default(s, track);
    // NaN fails both comparisons and goes on to the messages. The upper bound lets the rate be
    // stored as an int later.
    if (audio->samplerate > 0 && audio->samplerate <= INT_MAX)
        return true;
    char why[128];
    // An Audio element would have given at least the defaults, 8000 Hz and one channel. Both being
    // 0 means that there was none.
    if (audio->samplerate == 0 && !audio->channels) {
        // Writes straight into the track's record, so the rest of the setup sees the values as if
        // the container had stated them.
        if (audio_format_from_config(track, &audio->samplerate, &audio->channels)) {
            nx_log(s, NX_LOG_WARNING,
                   "Track %" PRIu64 " (audio) has no Audio element: its configuration gives "
                   "%g Hz and %" PRIu64 " channels.\n",
                   track->num, audio->samplerate, audio->channels);
            return true;
        }
        const NXCodecID id = kr_matroska_codec_from_id(kr_mkv_codec_tags, track->codec_id, 0);
        // A codec with a fixed number of bits per sample is raw audio. Others pass with a rate of
        // 0, to be found in their frames.
        if (id == NX_CODEC_ID_NONE || !nx_bits_per_sample(id))
            return true;
        snprintf(why, sizeof(why), "it has no Audio element, and raw samples do not say their rate");
    } else if (std::isnan(audio->samplerate)) {
        snprintf(why, sizeof(why), "its SamplingFrequency is not a number");
    } else {
        snprintf(why, sizeof(why), "its SamplingFrequency (%g) is not a positive number",
                 audio->samplerate);
    }
    track_lost(s, track, why);
    return false;
}

// A V_MS/VFW/FOURCC track names its codec only in the BITMAPINFOHEADER its
// CodecPrivate holds. Without one, or with one whose size field contradicts
// the CodecPrivate's and whose FOURCC no codec has, nothing says what its
// blocks hold: false when the header is there.
bool bitmap_header_lost(const KRMatroskaTrack *track, char *why, size_t size)
{
    // The answer also goes to the caller as text in why. parse_track looks at that text and not at
    // the result, so why must be left untouched when the header is usable.
    if (strcmp(track->codec_id, "V_MS/VFW/FOURCC"))
        return false;
    const int n = track->codec_priv.size;
    if (n < 40) {
        snprintf(why, size, "cannot be read: its CodecPrivate (the BITMAPINFOHEADER naming its "
                 "codec) is %s", n ? "cut short" : "lost");
        return true;
    }
    const uint32_t bi_size = NX_RL32(track->codec_priv.data);
    const uint32_t tag = NX_RL32(track->codec_priv.data + 16);
    // One good sign is enough: a size field between 40 and the real length, or a FOURCC that one
    // of the tables knows. A header with a size field of 0 and a known FOURCC is therefore still
    // used.
    if ((bi_size >= 40 && bi_size <= (uint32_t)n) || kr_codec_get_id(kr_riff_video_tags, tag) ||
        kr_codec_get_id(kr_mov_video_tags(), tag))
        return false;
    snprintf(why, size, "cannot be read: its CodecPrivate (the BITMAPINFOHEADER naming its codec) "
             "is damaged: its size field says %" PRIu32 " bytes of %d, its FOURCC no codec", bi_size, n);
    return true;
}

// What an AudioSpecificConfig (the AAC CodecPrivate) states that no AAC
// stream has, written to why (size bytes); false when its fields are ones
// streams have. Only the fields every configuration starts with are read:
// the object type (and under an explicit SBR or PS signal the core's), the
// sampling frequency and the channel configuration.
bool aac_config_damage(const uint8_t *p, int n, char *why, size_t size)
{
    KRBitReader gb;
    // Where no reader can be set up there is nothing to judge, and the configuration counts as
    // undamaged.
    if (kr_br_init8(&gb, p, n) < 0)
        return false;
    auto object_type = [&gb] {
        // Five bits hold the types up to 30, and 31 is an escape: six more bits are added to 32.
        // An escape followed by 10 gives type 42.
        const int type = (int)kr_br_read(&gb, 5);
        return type == 31 ? 32 + (int)kr_br_read(&gb, 6) : type;
    };
    // The reserved indices (13, 14), or an explicit frequency of 0.
    auto rate_unknown = [&gb] {
        // Index 15 announces an explicit frequency in the next 24 bits, which must be read here in
        // any case to keep the reader in step for the fields after it.
        const unsigned index = kr_br_read(&gb, 4);
        return index == 15 ? kr_br_read(&gb, 24) == 0 : index == 13 || index == 14;
    };
    // The types defined run to 46; 0 is none, 18 reserved.
    auto type_unknown = [](int type) { return type == 0 || type == 18 || type > 46; };
    char what[96] = "";
    // The conditions below read as they test, so their order is the order of the fields in the bit
    // stream and each may run only once. The bytes 12 10 give type 2, index 4 and channel
    // configuration 2, and pass.
    int type = object_type();
    if (type_unknown(type)) {
        snprintf(what, sizeof(what), "it names audio object type %d, which no stream has", type);
    } else if (rate_unknown()) {
        snprintf(what, sizeof(what), "its sampling frequency index is a reserved one");
    } else if (kr_br_read(&gb, 4) == 15) {
        snprintf(what, sizeof(what), "its channel configuration (15) is a reserved one");
    } else if (type == 5 || type == 29) {
        // Types 5 and 29 signal SBR and PS explicitly. A second frequency and the type of the core
        // codec follow the channel configuration.
        if (rate_unknown())
            snprintf(what, sizeof(what), "the sampling frequency index of its SBR layer is a reserved one");
        else if (type_unknown(type = object_type()))
            snprintf(what, sizeof(what), "it names audio object type %d under SBR, which no stream has", type);
    }
    // The reads are not checked one by one. A negative rest afterwards shows that they went past
    // the end. An earlier finding keeps its more exact message.
    if (!what[0] && kr_br_left(&gb) < 0)
        snprintf(what, sizeof(what), "it ends inside its first fields");
    if (!what[0])
        return false;
    // Up to eight bytes are shown in hexadecimal with spaces between them, 23 characters at most,
    // so the buffer holds them. More bytes are hinted at by the dots added below.
    char bytes[32] = "";
    for (int i = 0; i < n && i < 8; i++)
        snprintf(bytes + strlen(bytes), sizeof(bytes) - strlen(bytes), "%s%02x", i ? " " : "", p[i]);
    snprintf(why, size, "its CodecPrivate (the AAC configuration, %s%s) is damaged: %s", bytes,
             n > 8 ? " ..." : "", what);
    return true;
}

// A configuration that fails its own check, which no stream can be read
// with: false when it passes or is not checked.
bool config_damage(const KRMatroskaTrack *track, NXCodecID codec_id, char *why, size_t size)
{
    // True means that the track cannot be read and why has the reason. Each codec's branch checks
    // just enough to tell its configuration record from other data; a codec without a branch is
    // not checked.
    const uint8_t *p = track->codec_priv.data;
    const int n = track->codec_priv.size;
    // An empty CodecPrivate is no damage for H.264, HEVC, AV1 and AAC, as their parameters may
    // come another way. FLAC and Vorbis below do treat it as damage.
    if (codec_id == NX_CODEC_ID_H264 && n > 0) {
        // Parameter sets in start-code form are read as they are.
        if ((n >= 3 && !p[0] && !p[1] && p[2] == 1) || (n >= 4 && !p[0] && !p[1] && !p[2] && p[3] == 1))
            return false;
        // Seven bytes are the least an avcC record can have, with its fixed fields and no
        // parameter sets.
        if (n < 7)
            snprintf(why, size, "its CodecPrivate (the H.264 configuration) has %d bytes, too few", n);
        else if (p[0] != 1)
            snprintf(why, size, "its CodecPrivate (the H.264 configuration) has version %d, not 1", p[0]);
        else
            return false;
        return true;
    }
    if (codec_id == NX_CODEC_ID_HEVC && n > 0) {
        // Version 1 (0 in files written before the format was final).
        if ((n >= 3 && !p[0] && !p[1] && p[2] == 1) || (n >= 4 && !p[0] && !p[1] && !p[2] && p[3] == 1))
            return false;
        // The fixed part of an hvcC record is 23 bytes long.
        if (n < 23)
            snprintf(why, size, "its CodecPrivate (the HEVC configuration) has %d bytes, too few", n);
        else if (p[0] > 1)
            snprintf(why, size, "its CodecPrivate (the HEVC configuration) has version %d, not 1", p[0]);
        else
            return false;
        return true;
    }
    if (codec_id == NX_CODEC_ID_AV1 && n > 0) {
        // An av1C record starts with its marker bit and version 1; OBUs
        // (as some early files hold) have that bit clear.
        if ((p[0] & 0x80) && (p[0] != 0x81 || n < 4))
            snprintf(why, size, "its CodecPrivate (the AV1 configuration) is not an av1C record "
                     "(%d bytes, first 0x%02x)", n, p[0]);
        else
            return false;
        return true;
    }
    // The object type and frequency need a reader for single bits, so this check has a function of
    // its own.
    if (codec_id == NX_CODEC_ID_AAC && n > 0)
        return aac_config_damage(p, n, why, size);
    if (codec_id == NX_CODEC_ID_FLAC) {
        // No output can be set up without STREAMINFO.
        if (!n)
            snprintf(why, size, "its CodecPrivate (the FLAC headers) is empty");
        else if (n < 42 || (p[4] & 0x7f))
            snprintf(why, size, "its CodecPrivate (the FLAC headers) holds no STREAMINFO");
        else
            return false;
        return true;
    }
    if (codec_id == NX_CODEC_ID_VORBIS) {
        // The first byte is the number of headers less one, so 2 stands for the three that a
        // Vorbis decoder needs.
        if (!n)
            snprintf(why, size, "its CodecPrivate (the Vorbis headers) is empty");
        else if (p[0] != 2)
            snprintf(why, size, "its CodecPrivate (the Vorbis headers) does not hold three headers");
        else
            return false;
        return true;
    }
    return false;
}

// Whether this reader finds a stream's picture size in its frames: a
// parser or a decoder of the codec does (AV1 states it only in a sequence
// header that nothing here parses for the size).
bool stream_gives_size(NXCodecID codec_id)
{
    if (codec_id == NX_CODEC_ID_AV1)
        return false;
    // A decoder reads the size from the frames, so with one the parsers need not be searched.
    if (nx_codec_find_decoder(codec_id))
        return true;
    // The iterator keeps its position in this opaque pointer, which has to start as null. The loop
    // ends when it returns no further parser.
    void *it = nullptr;
    while (const NXCodecParser *p = nx_parser_iterate(&it))
        for (const int id : p->codec_ids)
            if (id == codec_id)
                return true;
    return false;
}

// A video track whose picture size is lost where the stream cannot give
// it to this reader: no output could be set up with it.
bool size_unreadable(const KRMatroskaTrack *track, NXCodecID codec_id, char *why, size_t size)
{
    // Either dimension being 0 counts as lost. An unknown codec is let through, as it is listed
    // without being decoded.
    if (track->type != MATROSKA_TRACK_TYPE_VIDEO || (track->video.pixel_width && track->video.pixel_height) ||
        codec_id == NX_CODEC_ID_NONE || stream_gives_size(codec_id))
        return false;
    // The codec's name in capitals, with the article its first letter's
    // sound takes ("an AV1", "a VP9").
    char name[16];
    // The name is copied, and cut to the buffer if need be, because it is changed to capitals in
    // place.
    snprintf(name, sizeof(name), "%s", nx_codec_name(codec_id));
    // toupper is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast.
    for (char *c = name; *c; c++)
        *c = (char)toupper((unsigned char)*c);
    snprintf(why, size, "its picture size is lost (%s), and %s %s stream does not give it here",
             track->video.damaged_at ? "its Video element is damaged" : "it states no PixelWidth or PixelHeight",
             strchr("AEFHILMNORSX", name[0]) ? "an" : "a", name);
    return true;
}

} // namespace

// The track types Matroska defines, whether read or not.
bool kr_matroska_track_type_known(uint64_t type)
{
    // Known does not mean supported. parse_track repairs the type of a track only when this is
    // false, and then turns away the types without streams.
    switch (type) {
    case MATROSKA_TRACK_TYPE_VIDEO:
    case MATROSKA_TRACK_TYPE_AUDIO:
    case MATROSKA_TRACK_TYPE_COMPLEX:
    case MATROSKA_TRACK_TYPE_LOGO:
    case MATROSKA_TRACK_TYPE_SUBTITLE:
    case MATROSKA_TRACK_TYPE_BUTTONS:
    case MATROSKA_TRACK_TYPE_CONTROL:
    case MATROSKA_TRACK_TYPE_METADATA:
        return true;
    default:
        return false;
    }
}

namespace {

// The type a CodecID's prefix names (0 for none).
uint64_t track_type_from_codec_id(const char *codec_id)
{
    // Testing the first character before the second keeps an empty string from being read past its
    // end. The underscore is required, so that a random word starting with V does not count as a
    // video id.
    if (codec_id[0] && codec_id[1] == '_') {
        switch (codec_id[0]) {
        case 'V':
            return MATROSKA_TRACK_TYPE_VIDEO;
        case 'A':
            return MATROSKA_TRACK_TYPE_AUDIO;
        case 'S':
            return MATROSKA_TRACK_TYPE_SUBTITLE;
        case 'D':
            return MATROSKA_TRACK_TYPE_METADATA;
        default:
            break;
        }
    }
    return 0;
}

// The picture size the BITMAPINFOHEADER of a V_MS/VFW/FOURCC track states
// (its height negative for a top-down picture); false without one.
bool bitmap_size(const KRMatroskaTrack *track, uint64_t *width, uint64_t *height)
{
    // The length test guards the reads at 4 and 8 below and is the same 40 bytes that track_video
    // asks for.
    if (strcmp(track->codec_id, "V_MS/VFW/FOURCC") || track->codec_priv.size < 40)
        return false;
    const uint8_t *p = track->codec_priv.data;
    // Both fields are signed in this header, and the sign of the height has a meaning, so they are
    // converted before the tests.
    const int32_t w = (int32_t)NX_RL32(p + 4), h = (int32_t)NX_RL32(p + 8);
    // INT32_MIN has no positive counterpart, so negating it would overflow. A height of -480, in
    // contrast, is a top-down picture and comes out as 480.
    if (w <= 0 || h == 0 || h == INT32_MIN)
        return false;
    *width = (uint64_t)w;
    *height = (uint64_t)(h < 0 ? -h : h);
    return true;
}

// Checks the video geometry; fails the header on impossible sizes.
int check_video_geometry(NXFormatContext *s, KRMatroskaTrack *track)
{
    // Completes and checks the Video record in place: the default duration, the picture size, the
    // crops and the display size. track_video and list_unreadable rely on the results fitting an
    // int.
    KRMatroskaTrackVideo *video = &track->video;
    // FrameRate is used only when no duration is stated. 25 frames per second become 40000000 ns.
    if (!track->default_duration && video->frame_rate > 0) {
        const double default_duration = 1000000000 / video->frame_rate;
        // The range is tested on the double, since converting one that does not fit the integer
        // type is undefined. A tiny frame rate would give such a value.
        if (default_duration >= (double)UINT64_MAX || default_duration < 0) {
            nx_log(s, NX_LOG_WARNING, "Invalid frame rate %e. Cannot calculate default duration.\n",
                   video->frame_rate);
        } else {
            track->default_duration = (uint64_t)default_duration;
        }
    }
    // The negations turn both sizes into truth values, so this is true when exactly one of them is
    // 0.
    const bool one_missing = !video->pixel_width != !video->pixel_height;
    uint64_t bih_width = 0, bih_height = 0;
    // Both outputs stay 0 when there is no usable header, and the assignment further down relies
    // on that.
    const bool bih = bitmap_size(track, &bih_width, &bih_height);
    if ((video->damaged_at && (!video->pixel_width || !video->pixel_height)) ||
        (one_missing && s->strict_std_compliance < NX_COMPLIANCE_STRICT) ||
        (bih && !video->pixel_width && !video->pixel_height)) {
        // The picture size was lost with the damaged fields, or one of its
        // two mandatory fields is missing: the stream's own parameter sets
        // (or a BITMAPINFOHEADER) give it, and crops read without it mean
        // nothing.
        // A stream that does not give the size here is named later.
        const NXCodecID id = kr_matroska_codec_from_id(kr_mkv_codec_tags, track->codec_id, 0);
        // The message promises that the size is found elsewhere, so it is held back for codecs
        // where that is not so. size_unreadable reports those.
        if (bih || id == NX_CODEC_ID_NONE || stream_gives_size(id))
            nx_log(s, NX_LOG_WARNING,
                   "Track %" PRIu64 " (video): its %s lost; the picture size is read from the "
                   "%s.\n",
                   track->num,
                   video->damaged_at ? "Video element is damaged and its picture size is"
                   : !video->pixel_width && !video->pixel_height ? "PixelWidth and PixelHeight are"
                   : !video->pixel_width                         ? "PixelWidth is"
                                                                 : "PixelHeight is",
                   bih ? "BITMAPINFOHEADER in its CodecPrivate" : "stream");
        // Crops are a loss of their own. They are reported before they are cleared below.
        if (video->pixel_cropl || video->pixel_cropr || video->pixel_cropt || video->pixel_cropb)
            kr_format_damage_lost(s, -1,
                                  "track %" PRIu64 " (video): its picture size is lost, and the "
                                  "crops that need it with it",
                                  track->num);
        // This gives the header's size, or 0x0 when there is none. The pair 0x0 means "take it
        // from the stream" from here on, which is why a single surviving dimension is overwritten
        // too.
        video->pixel_width = bih_width;
        video->pixel_height = bih_height;
        video->pixel_cropl = video->pixel_cropr = video->pixel_cropt = video->pixel_cropb = 0;
    }
    // Added to the limits below. With a size of 0 and no crops the test would be 0 >= 0 and refuse
    // the track; the added 1 makes it 0 >= 1.
    const bool both_zero = !video->pixel_width && !video->pixel_height;
    bool invalid;
    // Strict mode demands both dimensions. Otherwise 0x0 without crops is accepted as an unknown
    // size, while one zero dimension or crops on an unknown size are not.
    if (s->strict_std_compliance >= NX_COMPLIANCE_STRICT)
        invalid = !video->pixel_width || !video->pixel_height;
    else
        invalid = (!video->pixel_width || !video->pixel_height) &&
                  (!both_zero || video->pixel_cropl || video->pixel_cropr || video->pixel_cropt ||
                   video->pixel_cropb);
    // Sizes and crops are held in ints further on: anything past INT_MAX,
    // and crop sums that would wrap, are refused.
    invalid = invalid || video->pixel_width > INT_MAX || video->pixel_height > INT_MAX ||
              video->pixel_cropl >= INT_MAX - video->pixel_cropr ||
              video->pixel_cropt >= INT_MAX - video->pixel_cropb ||
              (video->pixel_cropl + video->pixel_cropr) >= video->pixel_width + both_zero ||
              (video->pixel_cropt + video->pixel_cropb) >= video->pixel_height + both_zero;
    if (invalid) {
        nx_log(s, NX_LOG_ERROR,
               "Invalid coded dimensions %" PRId64 "x%" PRId64 " [%" PRId64 ", %" PRId64 ", %" PRId64
               ", %" PRId64 "].\n",
               (int64_t)video->pixel_width, (int64_t)video->pixel_height, (int64_t)video->pixel_cropl,
               (int64_t)video->pixel_cropr, (int64_t)video->pixel_cropt, (int64_t)video->pixel_cropb);
        // Unlike a lost track, an impossible geometry is returned as an error and ends the reading
        // of the header.
        return NXERROR_INVALIDDATA;
    }
    // The test above ensures that the crops are smaller than the picture, so these unsigned
    // subtractions do not wrap. A height of 1088 with 8 rows cropped at the bottom gives 1080.
    video->cropped_width = video->pixel_width - video->pixel_cropl - video->pixel_cropr;
    video->cropped_height = video->pixel_height - video->pixel_cropt - video->pixel_cropb;
    // An unstated display size equals the cropped picture, but only where the unit is pixels. For
    // other units UINT64_MAX stays and track_video sets no aspect ratio.
    if (video->display_unit == MATROSKA_VIDEO_DISPLAYUNIT_PIXELS) {
        if (video->display_width == UINT64_MAX)
            video->display_width = video->cropped_width;
        if (video->display_height == UINT64_MAX)
            video->display_height = video->cropped_height;
    }
    return 0;
}

// Takes one TrackEntry from checks to a finished stream. Returning 0 covers three outcomes: a
// stream was made, the track was listed as unreadable, or it was reported and left out. A negative
// result stops the whole header. The checks come before the stream is created, so a track that
// fails them leaves none behind.
int parse_track(NXFormatContext *s, KRMatroskaDemuxContext *matroska, KRMatroskaTrack *track,
                KRMatroskaPcmMeasures *measures)
{
    int extradata_offset = 0;
    char *key_id_base64 = nullptr;
    int ret;

    // The CodecID is needed by nearly every later step, which reads it as a string without testing
    // for null.
    if (!track->codec_id || !track->codec_id[0]) {
        track_lost(s, track, track->codec_id ? "its CodecID is empty" : "it has no CodecID");
        return 0;
    }
    // Blocks name their track by its number, and 0 is also what an absent number reads as.
    if (!track->num) {
        track_lost(s, track, "its TrackNumber is missing or 0, so no block can be told to be of it");
        return 0;
    }
    if (!kr_matroska_track_type_known(track->type)) {
        // TrackType is mandatory and has no default: a value no track has
        // is damage, and the CodecID's prefix says what the track is.
        const uint64_t type = track_type_from_codec_id(track->codec_id);
        if (!type) {
            char why[128];
            // The CodecID comes from the file and can have any length, so it is cut to 32
            // characters.
            snprintf(why, sizeof(why),
                     "its TrackType is %s (%" PRIu64 ") and its CodecID '%.32s' does not tell the type",
                     track->type ? "invalid" : "missing", track->type, track->codec_id);
            track_lost(s, track, why);
            return 0;
        }
        nx_log(s, NX_LOG_WARNING,
               "Track %" PRIu64 ": its TrackType is %s (%" PRIu64 "); its CodecID '%.32s' says "
               "what it is.\n",
               track->num, track->type ? "invalid" : "missing", track->type, track->codec_id);
        // From here on the track is handled as if the file had stated this type.
        track->type = type;
    }
    if (track->type == MATROSKA_TRACK_TYPE_VIDEO || track->type == MATROSKA_TRACK_TYPE_AUDIO ||
        track->type == MATROSKA_TRACK_TYPE_SUBTITLE || track->type == MATROSKA_TRACK_TYPE_METADATA) {
        // A type repaired above always passes, as it was derived from the same prefix. This
        // catches a valid type that contradicts the CodecID.
        if (!track_type_matches(track)) {
            nx_log(s, NX_LOG_INFO, "Inconsistent track type\n");
            char why[96];
            snprintf(why, sizeof(why), "its CodecID '%.32s' is not of its type", track->codec_id);
            track_lost(s, track, why);
            return 0;
        }
    } else {
        nx_log(s, NX_LOG_INFO, "Unknown or unsupported track type %" PRIu64 "\n", track->type);
        // Known types without a stream of their own, such as buttons or logos, are no damage and
        // are only logged.
        return 0;
    }

    if (track->type == MATROSKA_TRACK_TYPE_AUDIO) {
        // The track has been reported inside the call when this is false.
        if (!audio_rate_usable(s, track))
            return 0;
    } else if (track->audio.samplerate < 0 || track->audio.samplerate > INT_MAX ||
               std::isnan(track->audio.samplerate)) {
        // For other kinds of track the rate has no use, so a bad one is replaced and does not cost
        // the track.
        nx_log(s, NX_LOG_WARNING, "Invalid sample rate %f, defaulting to 8000 instead.\n",
               track->audio.samplerate);
        track->audio.samplerate = 8000;
    }

    if (track->type == MATROSKA_TRACK_TYPE_VIDEO) {
        ret = check_video_geometry(s, track);
        // The only check before the stream exists whose failure ends the header and not just the
        // track, apart from running out of memory.
        if (ret < 0)
            return ret;
    } else if (track->type == MATROSKA_TRACK_TYPE_AUDIO) {
        // An absent output rate reads as 0 and equals the coded rate. It differs for SBR, where
        // the output has a higher rate than the core.
        if (!track->audio.out_samplerate)
            track->audio.out_samplerate = track->audio.samplerate;
        // The output rate is stored as an int.
        if (track->audio.out_samplerate < 0 || track->audio.out_samplerate > INT_MAX ||
            std::isnan(track->audio.out_samplerate))
            track->audio.out_samplerate = track->audio.samplerate;
    }

    char unread[160] = "";
    // Has to come before the configuration is examined, because it undoes an encoding of the
    // CodecPrivate. Until then the bytes could look like damage.
    ret = track_encoding(s, track, &key_id_base64, unread, sizeof(unread));
    if (ret < 0)
        return ret;
    if (ret > 1)
        return 0;
    // A reason given by track_encoding is kept, since a compressed track's CodecPrivate says
    // nothing reliable.
    if (!unread[0])
        bitmap_header_lost(track, unread, sizeof(unread));

    const NXCodecID codec_id = kr_matroska_codec_from_id(kr_mkv_codec_tags, track->codec_id, 0);
    // An unreadable track skips these checks. It is only listed, and its configuration will not be
    // used.
    if (!unread[0]) {
        char why[192];
        // The configuration is judged first. Only if it passes is the picture size looked at, and
        // both share why because at most one of them writes it.
        if (config_damage(track, codec_id, why, sizeof(why)) ||
            size_unreadable(track, codec_id, why, sizeof(why))) {
            nx_free(key_id_base64);
            track_lost(s, track, why);
            return 0;
        }
        // Raw samples are checked for a layout that fits their blocks. The measures are shared by
        // all tracks of the file.
        if (track->type == MATROSKA_TRACK_TYPE_AUDIO &&
            !kr_matroska_pcm_layout_usable(s, matroska, track, codec_id, measures, why, sizeof(why))) {
            track_lost(s, track, why);
            return 0;
        }
    }

    // Everything from here on works on a real stream. A failure after this point returns an error,
    // apart from the case where track_audio asks for the stream to be removed.
    NXStream *st = track->stream = nx_format_new_stream(s, nullptr);
    if (!st) {
        nx_free(key_id_base64);
        return NXERROR(ENOMEM);
    }
    NXCodecParameters *par = st->codecpar;
    par->codec_id = codec_id;

    if (track->flag_default)
        st->disposition |= NX_DISPOSITION_DEFAULT;
    if (track->flag_forced)
        st->disposition |= NX_DISPOSITION_FORCED;
    if (track->flag_comment)
        st->disposition |= NX_DISPOSITION_COMMENT;
    if (track->flag_hearingimpaired)
        st->disposition |= NX_DISPOSITION_HEARING_IMPAIRED;
    if (track->flag_visualimpaired)
        st->disposition |= NX_DISPOSITION_VISUAL_IMPAIRED;
    // Three cases: a flag of 1 marks the original language, a stated 0 a dub, and without the
    // element neither is claimed.
    if (track->flag_original_count)
        st->disposition |= track->flag_original ? NX_DISPOSITION_ORIGINAL : NX_DISPOSITION_DUB;

    if (key_id_base64) {
        nx_dict_set(&st->metadata, "enc_key_id", key_id_base64, 0);
        nx_free(key_id_base64);
    }
    // "und" stands for undetermined and says no more than a missing entry.
    if (track->language && strcmp(track->language, "und"))
        nx_dict_set(&st->metadata, "language", track->language, 0);
    if (track->name)
        nx_dict_set(&st->metadata, "title", track->name, 0);

    // Negated so that NaN fails as well.
    if (!(track->time_scale >= 0.01)) { // NaN too
        nx_log(s, NX_LOG_WARNING, "Track TimestampScale too small %f, assuming 1.0.\n", track->time_scale);
        track->time_scale = 1.0;
    }
    // Nanoseconds per tick of this track. The usual 1000000 times 1.0 gives a time base of
    // 1000000/1000000000, a millisecond.
    const double tb = (double)matroska->time_scale * track->time_scale;
    // The value is passed on as an unsigned int.
    if (tb > UINT32_MAX)
        return NXERROR_INVALIDDATA;
    // A zero time base (a tick below one nanosecond) is refused too.
    if ((int64_t)tb < 1)
        return NXERROR_INVALIDDATA;
    kr_set_pts_info(st, 64, (unsigned)(int64_t)tb, 1000 * 1000 * 1000);
    // Needs the time base set just before. The converted delay can then be applied to timestamps
    // that are in ticks of the track. A delay beyond the signed range is left out.
    if (track->codec_delay <= INT64_MAX)
        track->codec_delay_in_track_tb = nx_rescale_q((int64_t)track->codec_delay, NXRational{1, 1000000000},
                                                      st->time_base);
    // Placed after the dispositions, metadata and time base, so a listed track shows them, and
    // before the codec setup, which would need the CodecPrivate.
    if (unread[0])
        return list_unreadable(s, track, st, unread);

    // The ending of the CodecID tells what the text is for, which Matroska has no flag for in
    // these older ids.
    if (codec_id == NX_CODEC_ID_WEBVTT) {
        if (!strcmp(track->codec_id, "D_WEBVTT/CAPTIONS"))
            st->disposition |= NX_DISPOSITION_CAPTIONS;
        else if (!strcmp(track->codec_id, "D_WEBVTT/DESCRIPTIONS"))
            st->disposition |= NX_DISPOSITION_DESCRIPTIONS;
        else if (!strcmp(track->codec_id, "D_WEBVTT/METADATA"))
            st->disposition |= NX_DISPOSITION_METADATA;
    }
    // WebVTT may come with the metadata type, and it is a subtitle stream in that case too. The
    // codec test comes first for this reason.
    if (codec_id == NX_CODEC_ID_WEBVTT || track->type == MATROSKA_TRACK_TYPE_SUBTITLE) {
        if (codec_id == NX_CODEC_ID_ARIB_CAPTION && track->codec_priv.size == 3) {
            // Three bytes hold the component tag and a data component id of 16 bits. The two
            // together select the profile: id 0x0008 with a tag from 0x30 to 0x37 is profile 0,
            // and id 0x0012 with tag 0x87 is profile 1.
            const int component_tag = track->codec_priv.data[0];
            const int data_component_id = NX_RB16(track->codec_priv.data + 1);
            if (data_component_id == 0x0008 && component_tag >= 0x30 && component_tag <= 0x37)
                par->profile = 0;
            else if (data_component_id == 0x0012 && component_tag == 0x87)
                par->profile = 1;
            if (par->profile == NX_PROFILE_UNKNOWN)
                nx_log(s, NX_LOG_WARNING, "Unknown ARIB caption profile utilized: %02x / %04x\n",
                       component_tag, data_component_id);
            // Its content is now in the profile, so it is not copied as extradata.
            track->codec_priv.size = 0;
        }
        par->codec_type = NXMEDIA_TYPE_SUBTITLE;
        if (track->flag_textdescriptions)
            st->disposition |= NX_DISPOSITION_DESCRIPTIONS;
    } else if (track->type == MATROSKA_TRACK_TYPE_VIDEO) {
        ret = track_video(s, matroska, track, st, &extradata_offset);
        if (ret < 0)
            return ret;
    } else if (track->type == MATROSKA_TRACK_TYPE_AUDIO) {
        ret = track_audio(s, matroska, track, st, &extradata_offset);
        if (ret < 0)
            return ret;
        if (ret > 0) {
            // A skipped track keeps its data but gets no stream.
            kr_remove_stream(s, st);
            // The stream is gone, so the pointer has to be cleared. Other code takes a null stream
            // as the sign that the track is not read.
            track->stream = nullptr;
            return 0;
        }
    }
    if (par->codec_id == NX_CODEC_ID_NONE)
        nx_log(s, NX_LOG_INFO, "Unknown/unsupported NXCodecID %s.\n", track->codec_id);
    // Uses the codec id, which the calls above may have set or changed.
    settings_damage(s, track, st);

    // Extradata built by track_audio, as for AAC, ALAC or TTA, takes precedence. Otherwise the
    // CodecPrivate is copied from the offset on, and a size of 0 or an offset at its end copies
    // nothing.
    if (!par->extradata && extradata_offset < track->codec_priv.size) {
        const int size = track->codec_priv.size - extradata_offset;
        ret = kr_alloc_extradata(par, size);
        if (ret < 0)
            return ret;
        memcpy(par->extradata, track->codec_priv.data + extradata_offset, size);
    }

    // The mappings come last. The stream is complete by then, and Dolby Vision data can be added
    // to it.
    return check_block_addition_mappings(s, st, track);
}

} // namespace

// Finds the FOURCC of a QuickTime sample description and brings the CodecPrivate to its regular
// form on the way. The callers have checked a minimum length, which the reads at 0 and 4 depend
// on. On success the data starts with its size field, and codec_id may still be NX_CODEC_ID_NONE.
int kr_matroska_get_qt_codec(KRMatroskaTrack *track, uint32_t *fourcc, NXCodecID *codec_id)
{
    const NXCodecTag *codec_tags = track->type == MATROSKA_TRACK_TYPE_VIDEO ? kr_mov_video_tags()
                                                                         : kr_mov_audio_tags();
    // Some files lack the sample description's size prefix.
    if (kr_codec_get_id(codec_tags, NX_RL32(track->codec_priv.data))) {
        const int size = track->codec_priv.size;
        // Four bytes and the padding are added to the size, which must not pass INT_MAX.
        if (size > INT_MAX - 4 - NX_INPUT_BUFFER_PADDING_SIZE)
            return NXERROR_INVALIDDATA;
        const int ret = nx_buffer_realloc(&track->codec_priv.buf, size + 4 + NX_INPUT_BUFFER_PADDING_SIZE);
        if (ret < 0)
            return ret;
        // Reallocating may move the buffer, so the pointer has to be taken from it again before
        // the data is touched.
        track->codec_priv.data = track->codec_priv.buf->data;
        // The source and target overlap, shifted by four bytes, so memcpy would not do.
        memmove(track->codec_priv.data + 4, track->codec_priv.data, size);
        track->codec_priv.size = size + 4;
        // The size field counts itself. A description of 82 bytes becomes 86, with 86 in its first
        // four bytes.
        NX_WB32(track->codec_priv.data, (uint32_t)track->codec_priv.size);
        // The shift has moved data into the old padding, so the bytes after the new end are
        // cleared again for readers that look ahead.
        memset(track->codec_priv.data + track->codec_priv.size, 0, NX_INPUT_BUFFER_PADDING_SIZE);
    }
    *fourcc = NX_RL32(track->codec_priv.data + 4);
    *codec_id = kr_codec_get_id(codec_tags, *fourcc);
    return 0;
}

// Runs after the Tracks element has been read into the demux context. List order matters: a
// combined stereo track labels plane tracks that have their streams already.
int kr_matroska_parse_tracks(NXFormatContext *s)
{
    KRMatroskaDemuxContext *matroska = static_cast<KRMatroskaDemuxContext *>(s->priv_data);
    KRMatroskaTrack *tracks = static_cast<KRMatroskaTrack *>(matroska->tracks.elem);
    // One object for the whole loop, so what is measured for one raw audio track is at hand for
    // the next ones.
    KRMatroskaPcmMeasures measures;
    for (int i = 0; i < matroska->tracks.nb_elem; i++) {
        const int ret = parse_track(s, matroska, &tracks[i], &measures);
        // The first hard error ends the loop, and later tracks get no stream. Tracks that are
        // merely lost or unsupported return 0 and do not stop it.
        if (ret < 0)
            return ret;
    }
    return 0;
}
