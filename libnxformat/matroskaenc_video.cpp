// The Video element of a WebM track entry: sizes, interlacing, stereo
// mode, alpha, cropping, display size, colour and projection.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxformat/matroskaenc.h"
#include "libnxutil/dict.h"
#include "libnxutil/display.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/video_side_data.h"

namespace {

// Field orders of the codec parameters: 0 unknown, 1 progressive, 2..5
// the interlaced orders.
constexpr int kFieldProgressive = 1;
constexpr int kFieldLastInterlaced = 5;

// Gives null when the stream has no side data of that type. A block that is found may still be
// shorter than its struct, so callers compare the size first and then copy the bytes into a local,
// which also avoids relying on the alignment of the data.
const NXPacketSideData *coded_side_data(const NXCodecParameters *par, NXPacketSideDataType type)
{
    return nx_side_data_array_get(par->coded_side_data, par->nb_coded_side_data, type);
}

// The stream's own tag wins, and a tag on the file serves as the default for the streams that lack
// one.
const NXDictionaryEntry *stream_or_file_tag(NXFormatContext *s, const NXStream *st,
                                            const char *key)
{
    const NXDictionaryEntry *e = nx_dict_get(st->metadata, key, nullptr, 0);
    return e ? e : nx_dict_get(s->metadata, key, nullptr, 0);
}

// WebM takes only a part of the Matroska stereo modes: mono (0), side by side with the left eye
// first (1) or the right eye first (11), and top-bottom in either order (2 and 3). stereo_mode
// turns the others into an error.
bool webm_stereo_mode_ok(int mode)
{
    return mode == 0 || mode == 1 || mode == 2 || mode == 3 || mode == 11;
}

// The StereoMode to write (MATROSKA_VIDEO_STEREOMODE_TYPE_NB: none), from
// metadata or else from the stream's stereo side data.
int stereo_mode(NXFormatContext *s, const NXStream *st, const NXCodecParameters *par, int *mode)
{
    *mode = MATROSKA_VIDEO_STEREOMODE_TYPE_NB;
    const char *addendum = "";
    // A tag hides the stereo side data completely: if its value is not valid, muxing fails rather
    // than falling back to the side data. The value is tried as a mode name first and as a number
    // second.
    if (const NXDictionaryEntry *tag = stream_or_file_tag(s, st, "stereo_mode")) {
        int value = -1;
        for (int i = 0; i < MATROSKA_VIDEO_STEREOMODE_TYPE_NB; i++) {
            if (!strcmp(tag->value, kr_matroska_video_stereo_mode[i])) {
                value = i;
                break;
            }
        }
        if (value < 0) {
            char *end = nullptr;
            // Base 0 also accepts hexadecimal and octal. The whole text must be used up, so "3"
            // and "0x3" both give 3, while "3d" and an empty value are refused.
            const long num = strtol(tag->value, &end, 0);
            // Bad or out-of-range numbers are mapped to the end marker, so that the single check
            // below catches them all.
            value = end != tag->value && !*end && num >= 0 && num < MATROSKA_VIDEO_STEREOMODE_TYPE_NB
                        ? static_cast<int>(num)
                        : MATROSKA_VIDEO_STEREOMODE_TYPE_NB;
        }
        if (value >= MATROSKA_VIDEO_STEREOMODE_TYPE_NB) {
            nx_log(s, NX_LOG_ERROR, "The specified stereo mode is not valid%s.\n", addendum);
            return NXERROR(EINVAL);
        }
        *mode = value;
    } else if (const NXPacketSideData *sd = coded_side_data(par, NX_PKT_DATA_STEREO3D)) {
        // Side data that is too short is ignored, and the track simply gets no StereoMode.
        if (sd->size < sizeof(NXStereo3D))
            return 0;
        NXStereo3D stereo;
        memcpy(&stereo, sd->data, sizeof(stereo));
        // The invert flag means that the views are swapped, so each packed layout below has a pair
        // of modes to choose from.
        const bool inv = stereo.flags & NX_STEREO3D_FLAG_INVERT;
        switch (stereo.type) {
        // An inverted 2D picture has no matching mode and is left without one.
        case NX_STEREO3D_2D:
            if (!inv)
                *mode = MATROSKA_VIDEO_STEREOMODE_TYPE_MONO;
            break;
        case NX_STEREO3D_SIDEBYSIDE:
            *mode = inv ? MATROSKA_VIDEO_STEREOMODE_TYPE_RIGHT_LEFT
                        : MATROSKA_VIDEO_STEREOMODE_TYPE_LEFT_RIGHT;
            break;
        case NX_STEREO3D_TOPBOTTOM:
            *mode = inv ? MATROSKA_VIDEO_STEREOMODE_TYPE_BOTTOM_TOP
                        : MATROSKA_VIDEO_STEREOMODE_TYPE_TOP_BOTTOM;
            break;
        case NX_STEREO3D_FRAMESEQUENCE:
            *mode = inv ? MATROSKA_VIDEO_STEREOMODE_TYPE_BOTH_EYES_BLOCK_RL
                        : MATROSKA_VIDEO_STEREOMODE_TYPE_BOTH_EYES_BLOCK_LR;
            break;
        case NX_STEREO3D_CHECKERBOARD:
            *mode = inv ? MATROSKA_VIDEO_STEREOMODE_TYPE_CHECKERBOARD_RL
                        : MATROSKA_VIDEO_STEREOMODE_TYPE_CHECKERBOARD_LR;
            break;
        case NX_STEREO3D_LINES:
            *mode = inv ? MATROSKA_VIDEO_STEREOMODE_TYPE_ROW_INTERLEAVED_RL
                        : MATROSKA_VIDEO_STEREOMODE_TYPE_ROW_INTERLEAVED_LR;
            break;
        case NX_STEREO3D_COLUMNS:
            *mode = inv ? MATROSKA_VIDEO_STEREOMODE_TYPE_COL_INTERLEAVED_RL
                        : MATROSKA_VIDEO_STEREOMODE_TYPE_COL_INTERLEAVED_LR;
            break;
        default:
            break;
        }
    }
    // Modes from tags and from side data both pass through here. Frame-sequential, checkerboard,
    // line and column layouts have Matroska modes that WebM lacks, so such side data makes the
    // track fail instead of being dropped quietly.
    if (*mode != MATROSKA_VIDEO_STEREOMODE_TYPE_NB && !webm_stereo_mode_ok(*mode)) {
        nx_log(s, NX_LOG_ERROR, "The specified stereo mode is not valid%s.\n", " for WebM");
        return NXERROR(EINVAL);
    }
    return 0;
}

// Gathers the colour properties into one master element. Unspecified or out-of-range values are
// left out one by one, so a stream without any colour information ends up with no Colour element
// at all.
void add_colour(KREbmlWriter *w, const NXCodecParameters *par, double mastering[10])
{
    // The master is opened before it is known whether anything will go into it, which is why it
    // must be closed with the discarding variant at the end.
    kr_ebml_writer_open_master(w, MATROSKA_ID_VIDEOCOLOR);
    if (par->color_trc != NXCOL_TRC_UNSPECIFIED && par->color_trc < 19)
        kr_ebml_writer_add_uint(w, MATROSKA_ID_VIDEOCOLORTRANSFERCHARACTERISTICS,
                                static_cast<uint64_t>(par->color_trc));
    if (par->color_space != NXCOL_SPC_UNSPECIFIED && par->color_space < 18)
        kr_ebml_writer_add_uint(w, MATROSKA_ID_VIDEOCOLORMATRIXCOEFF,
                                static_cast<uint64_t>(par->color_space));
    if (par->color_primaries != NXCOL_PRI_UNSPECIFIED && par->color_primaries < 23)
        kr_ebml_writer_add_uint(w, MATROSKA_ID_VIDEOCOLORPRIMARIES,
                                static_cast<uint64_t>(par->color_primaries));
    if (par->color_range == NXCOL_RANGE_MPEG || par->color_range == NXCOL_RANGE_JPEG)
        kr_ebml_writer_add_uint(w, MATROSKA_ID_VIDEOCOLORRANGE,
                                static_cast<uint64_t>(par->color_range));
    // Matroska counts siting from 1, as 0 means unspecified there. Positions are in 1/256 of the
    // chroma sample distance, so the shift by 7 turns 0 into 0 and 128 into 1: a position of x=0,
    // y=128 is written as horizontal 1 and vertical 2.
    if (par->chroma_location >= 1 && par->chroma_location <= 4) {
        int x = 0, y = 0;
        nx_chroma_location_enum_to_pos(&x, &y, par->chroma_location);
        kr_ebml_writer_add_uint(w, MATROSKA_ID_VIDEOCOLORCHROMASITINGHORZ,
                                static_cast<uint64_t>((x >> 7) + 1));
        kr_ebml_writer_add_uint(w, MATROSKA_ID_VIDEOCOLORCHROMASITINGVERT,
                                static_cast<uint64_t>((y >> 7) + 1));
    }
    if (const NXPacketSideData *sd = coded_side_data(par, NX_PKT_DATA_CONTENT_LIGHT_LEVEL)) {
        // Short light-level data is skipped without an error, and so is short mastering data
        // below.
        if (sd->size >= sizeof(NXContentLightMetadata)) {
            NXContentLightMetadata cll;
            memcpy(&cll, sd->data, sizeof(cll));
            kr_ebml_writer_add_uint(w, MATROSKA_ID_VIDEOCOLORMAXCLL, cll.MaxCLL);
            kr_ebml_writer_add_uint(w, MATROSKA_ID_VIDEOCOLORMAXFALL, cll.MaxFALL);
        }
    }
    if (const NXPacketSideData *sd =
            coded_side_data(par, NX_PKT_DATA_MASTERING_DISPLAY_METADATA)) {
        NXMasteringDisplayMetadata md;
        if (sd->size >= sizeof(md)) {
            memcpy(&md, sd->data, sizeof(md));
            // The inner master is closed with the plain call, so it is opened only when at least
            // one of the two groups will fill it.
            if (md.has_primaries || md.has_luminance) {
                kr_ebml_writer_open_master(w, MATROSKA_ID_VIDEOCOLORMASTERINGMETA);
                if (md.has_primaries) {
                    // The order of the IDs must match the layout of mastering: red, green and blue
                    // as x,y pairs in 0 to 5, white in 6 and 7. For example,
                    // display_primaries[1][0] lands at index 2, which is paired with the green x
                    // ID.
                    static const uint32_t ids[8] = {
                        MATROSKA_ID_VIDEOCOLOR_RX,     MATROSKA_ID_VIDEOCOLOR_RY,
                        MATROSKA_ID_VIDEOCOLOR_GX,     MATROSKA_ID_VIDEOCOLOR_GY,
                        MATROSKA_ID_VIDEOCOLOR_BX,     MATROSKA_ID_VIDEOCOLOR_BY,
                        MATROSKA_ID_VIDEOCOLOR_WHITEX, MATROSKA_ID_VIDEOCOLOR_WHITEY};
                    for (int i = 0; i < 3; i++)
                        for (int j = 0; j < 2; j++)
                            mastering[i * 2 + j] = kr_mkv_q2d(md.display_primaries[i][j]);
                    mastering[6] = kr_mkv_q2d(md.white_point[0]);
                    mastering[7] = kr_mkv_q2d(md.white_point[1]);
                    for (int i = 0; i < 8; i++)
                        kr_ebml_writer_add_float(w, ids[i], mastering[i]);
                }
                // Luminance is independent of the primaries, so either group can be written alone.
                if (md.has_luminance) {
                    kr_ebml_writer_add_float(w, MATROSKA_ID_VIDEOCOLOR_LUMINANCEMAX,
                                             kr_mkv_q2d(md.max_luminance));
                    kr_ebml_writer_add_float(w, MATROSKA_ID_VIDEOCOLOR_LUMINANCEMIN,
                                             kr_mkv_q2d(md.min_luminance));
                }
                kr_ebml_writer_close_master(w);
            }
        }
    }
    kr_ebml_writer_close_or_discard_master(w);
}

// Describes the projection from spherical side data or, without a usable block of that, from the
// display matrix. The two are not combined: once spherical data is found, the matrix is not looked
// at, even when the projection type turns out to be unknown.
void add_projection(NXFormatContext *s, KREbmlWriter *w, const NXCodecParameters *par,
                    uint8_t private_data[20])
{
    const NXPacketSideData *sd = coded_side_data(par, NX_PKT_DATA_SPHERICAL);
    if (sd && sd->size >= sizeof(NXSphericalMapping)) {
        NXSphericalMapping sm;
        memcpy(&sm, sd->data, sizeof(sm));
        int type;
        int private_size;
        // The fields not set below must read as zero, among them the first four bytes in each
        // layout.
        memset(private_data, 0, 20);
        switch (sm.projection) {
        // An untiled picture uses the same 20-byte layout as the tiled one, with all four bounds
        // left at zero.
        case NX_SPHERICAL_EQUIRECTANGULAR:
            type = MATROSKA_VIDEO_PROJECTION_TYPE_EQUIRECTANGULAR;
            private_size = 20;
            break;
        case NX_SPHERICAL_EQUIRECTANGULAR_TILE:
            type = MATROSKA_VIDEO_PROJECTION_TYPE_EQUIRECTANGULAR;
            private_size = 20;
            // The bounds are big-endian and follow the leading four bytes in the order top,
            // bottom, left, right.
            NX_WB32(private_data + 4, sm.bound_top);
            NX_WB32(private_data + 8, sm.bound_bottom);
            NX_WB32(private_data + 12, sm.bound_left);
            NX_WB32(private_data + 16, sm.bound_right);
            break;
        case NX_SPHERICAL_CUBEMAP:
            type = MATROSKA_VIDEO_PROJECTION_TYPE_CUBEMAP;
            // The cubemap data is three 32-bit words, of which only the last, the padding, is set
            // here.
            private_size = 12;
            NX_WB32(private_data + 8, sm.padding);
            break;
        default:
            nx_log(s, NX_LOG_WARNING, "Unknown projection type\n");
            // Leaving before the master is opened keeps an unknown type from producing a
            // half-filled element.
            return;
        }
        kr_ebml_writer_open_master(w, MATROSKA_ID_VIDEOPROJECTION);
        kr_ebml_writer_add_uint(w, MATROSKA_ID_VIDEOPROJECTIONTYPE, static_cast<uint64_t>(type));
        kr_ebml_writer_add_bin(w, MATROSKA_ID_VIDEOPROJECTIONPRIVATE, private_data,
                               static_cast<size_t>(private_size));
        // The angles are 16.16 fixed-point degrees, so 5898240 becomes 90.0. Zero angles are
        // omitted.
        if (sm.yaw)
            kr_ebml_writer_add_float(w, MATROSKA_ID_VIDEOPROJECTIONPOSEYAW, sm.yaw / 65536.0);
        if (sm.pitch)
            kr_ebml_writer_add_float(w, MATROSKA_ID_VIDEOPROJECTIONPOSEPITCH, sm.pitch / 65536.0);
        if (sm.roll)
            kr_ebml_writer_add_float(w, MATROSKA_ID_VIDEOPROJECTIONPOSEROLL, sm.roll / 65536.0);
        kr_ebml_writer_close_master(w);
        return;
    }

    // Without spherical data, a rotation or mirroring in the display matrix can still be expressed
    // as a pose, with yaw standing for the mirroring and roll for the rotation.
    const NXPacketSideData *dm = coded_side_data(par, NX_PKT_DATA_DISPLAYMATRIX);
    if (!dm || dm->size < 9 * sizeof(int32_t))
        return;
    int32_t m[9];
    memcpy(m, dm->data, sizeof(m));
    // Only the first two rows are used; the third, which holds the translation, is not read.
    const int32_t a = m[0], b = m[1], u = m[2], c = m[3], d = m[4], v = m[5];
    double yaw = 0, roll = 0;
    // Nonzero u or v would be a perspective transform, which yaw and roll cannot express.
    if (u || v) {
        nx_log(s, NX_LOG_INFO, "Ignoring display matrix indicating non-orthogonal transformation.\n");
        return;
    }
    // Equal diagonal and opposite off-diagonal entries mean a rotation with uniform scale, and the
    // last condition rules out an all-zero matrix. Scale cancels in atan2: a=d=0, b=65536,
    // c=-65536 gives a roll of -90.
    if (a == d && c == -b && (a || (b && !d))) {
        roll = atan2(c, d) * 180 / M_PI;
    } else if (d == -a && c == b && (a || b)) {
        // The mirrored case: yaw 180 flips the picture left to right and roll does the rest. A
        // horizontal flip (a=-65536, d=65536) gives roll 0, a vertical one (a=65536, d=-65536)
        // gives roll 180.
        yaw = 180;
        roll = atan2(c, d) * 180 / M_PI;
    } else {
        // Shearing or uneven scaling ends up here. It is only reported, and the track is still
        // written without a projection.
        nx_log(s, NX_LOG_INFO, "Ignoring display matrix indicating non-orthogonal transformation.\n");
        return;
    }
    // The identity matrix needs no element.
    if (yaw == 0 && roll == 0)
        return;
    kr_ebml_writer_open_master(w, MATROSKA_ID_VIDEOPROJECTION);
    if (yaw)
        kr_ebml_writer_add_float(w, MATROSKA_ID_VIDEOPROJECTIONPOSEYAW, yaw);
    if (roll)
        kr_ebml_writer_add_float(w, MATROSKA_ID_VIDEOPROJECTIONPOSEROLL, roll);
    kr_ebml_writer_close_master(w);
}

} // namespace

// Collects the elements in a local array and writes them to pb with one call at the end, so an
// error return from the stereo, cropping or display size checks leaves pb untouched.
int kr_mkv_write_video(NXFormatContext *s, NXStream *st, const NXCodecParameters *par,
                       NXIOContext *pb)
{
    // The array bounds the number of elements. With every optional part present, the code here and
    // in the two helpers opens 4 masters and adds 34 values, 38 in all; recount when adding more.
    KREbmlElement elements[48];
    KREbmlWriter w;
    kr_ebml_writer_init(&w, elements, 48);
    kr_ebml_writer_open_master(&w, MATROSKA_ID_TRACKVIDEO);

    kr_ebml_writer_add_uint(&w, MATROSKA_ID_VIDEOPIXELWIDTH, static_cast<uint64_t>(par->width));
    kr_ebml_writer_add_uint(&w, MATROSKA_ID_VIDEOPIXELHEIGHT, static_cast<uint64_t>(par->height));
    // An unknown field order writes no flag, leaving the question open for the reader.
    if (par->field_order == kFieldProgressive)
        kr_ebml_writer_add_uint(&w, MATROSKA_ID_VIDEOFLAGINTERLACED,
                                MATROSKA_VIDEO_INTERLACE_FLAG_PROGRESSIVE);
    else if (par->field_order > kFieldProgressive && par->field_order <= kFieldLastInterlaced)
        kr_ebml_writer_add_uint(&w, MATROSKA_ID_VIDEOFLAGINTERLACED,
                                MATROSKA_VIDEO_INTERLACE_FLAG_INTERLACED);

    int mode = MATROSKA_VIDEO_STEREOMODE_TYPE_NB;
    int ret = stereo_mode(s, st, par, &mode);
    if (ret < 0)
        return ret;
    int display_width_div = 1, display_height_div = 1;
    if (mode != MATROSKA_VIDEO_STEREOMODE_TYPE_NB) {
        kr_ebml_writer_add_uint(&w, MATROSKA_ID_VIDEOSTEREOMODE, static_cast<uint64_t>(mode));
        // These modes pack both eyes into one frame, so the display size of one eye is half the
        // width for side-by-side and column layouts, or half the height for top-bottom and row
        // layouts. After the WebM check only 0, 1, 2, 3 and 11 can arrive here.
        if (mode == 1 || mode == 8 || mode == 9 || mode == 11)
            display_width_div = 2;
        else if (mode == 2 || mode == 3 || mode == 6 || mode == 7)
            display_height_div = 2;
    }

    if (par->codec_id == NX_CODEC_ID_VP8 || par->codec_id == NX_CODEC_ID_VP9) {
        // The descriptor can be null for an unknown pixel format; the tag alone then decides.
        const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(par->format);
        bool alpha = desc && (desc->flags & NX_PIX_FMT_FLAG_ALPHA);
        // The tag can switch alpha on but not off: a value of 0 does not override a pixel format
        // that has alpha.
        if (const NXDictionaryEntry *tag = stream_or_file_tag(s, st, "alpha_mode"))
            alpha = alpha || strtol(tag->value, nullptr, 0) != 0;
        if (alpha)
            kr_ebml_writer_add_uint(&w, MATROSKA_ID_VIDEOALPHAMODE, 1);
    }

    // Cropping: 64-bit sums so that huge values cannot wrap past the check.
    int64_t width = par->width, height = par->height;
    if (const NXPacketSideData *sd = coded_side_data(par, NX_PKT_DATA_FRAME_CROPPING)) {
        // The block holds four little-endian 32-bit values in the order top, bottom, left, right.
        if (sd->size >= 16) {
            const uint32_t top = NX_RL32(sd->data), bottom = NX_RL32(sd->data + 4);
            const uint32_t left = NX_RL32(sd->data + 8), right = NX_RL32(sd->data + 12);
            // At least one column and one row must remain: for a width of 1920, left 1000 with
            // right 920 is refused.
            if (static_cast<uint64_t>(left) + right >= static_cast<uint64_t>(par->width) ||
                static_cast<uint64_t>(top) + bottom >= static_cast<uint64_t>(par->height)) {
                nx_log(s, NX_LOG_ERROR, "Invalid cropping dimensions in stream side data\n");
                return NXERROR(EINVAL);
            }
            // Zero is the default for the crop elements, so only real crops are written.
            if (bottom)
                kr_ebml_writer_add_uint(&w, MATROSKA_ID_VIDEOPIXELCROPB, bottom);
            if (top)
                kr_ebml_writer_add_uint(&w, MATROSKA_ID_VIDEOPIXELCROPT, top);
            if (left)
                kr_ebml_writer_add_uint(&w, MATROSKA_ID_VIDEOPIXELCROPL, left);
            if (right)
                kr_ebml_writer_add_uint(&w, MATROSKA_ID_VIDEOPIXELCROPR, right);
            // The display size is derived from the cropped picture: 1920x1088 with 8 rows cut at
            // the bottom counts as 1920x1080.
            width -= static_cast<int64_t>(left) + right;
            height -= static_cast<int64_t>(top) + bottom;
        }
    }

    const NXRational sar = st->sample_aspect_ratio;
    if (sar.num > 0 && sar.den > 0) {
        // The aspect ratio is applied to the width alone: 720 pixels at 16:15 become 768, and the
        // height stays.
        const int64_t d_width = nx_rescale(width, sar.num, sar.den);
        if (d_width > INT32_MAX) {
            nx_log(s, NX_LOG_ERROR, "Overflow in display width\n");
            return NXERROR(EINVAL);
        }
        // Square pixels without stereo packing need no display size, because a reader then assumes
        // the cropped size. Packed stereo must state it, or a reader would take both eyes together
        // for one picture.
        if (d_width != width || display_width_div != 1 || display_height_div != 1) {
            kr_ebml_writer_add_uint(&w, MATROSKA_ID_VIDEODISPLAYWIDTH,
                                    static_cast<uint64_t>(d_width / display_width_div));
            kr_ebml_writer_add_uint(&w, MATROSKA_ID_VIDEODISPLAYHEIGHT,
                                    static_cast<uint64_t>(height / display_height_div));
        }
    } else if (display_width_div != 1 || display_height_div != 1) {
        // With no known aspect ratio only the stereo division applies: 3840x1080 side by side
        // gives 1920x1080.
        kr_ebml_writer_add_uint(&w, MATROSKA_ID_VIDEODISPLAYWIDTH,
                                static_cast<uint64_t>(width / display_width_div));
        kr_ebml_writer_add_uint(&w, MATROSKA_ID_VIDEODISPLAYHEIGHT,
                                static_cast<uint64_t>(height / display_height_div));
    }

    double mastering[10];
    add_colour(&w, par, mastering);
    // This buffer is declared here rather than in add_projection so that it still exists when the
    // collected elements are written below.
    uint8_t projection_private[20];
    add_projection(s, &w, par, projection_private);

    kr_ebml_writer_close_master(&w);
    return kr_ebml_writer_write(&w, pb);
}
