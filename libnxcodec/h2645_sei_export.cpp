// Export of the shared H.264/HEVC SEI state as frame and stream side data.
#include <cstring>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/decode.h"
#include "libnxcodec/h2645_sei.h"
#include "libnxcodec/h2645_vui.h"
#include "libnxutil/buffer.h"
#include "libnxutil/display.h"
#include "libnxutil/error.h"
#include "libnxutil/film_grain_params.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/refstruct.h"
#include "libnxutil/side_data.h"
#include "libnxutil/video_side_data.h"

namespace {

// Turns the parsed SEI state into side data, for one frame through kr_h2645_sei_to_frame or for
// the stream through kr_h2645_sei_to_context. Both run export_shared on the side-data array they
// pass in. Exporting also changes the state: unregistered messages, non-empty captions and the AFD
// flag are used up, and film grain stays active only if its message asked to persist. Mastering
// display, content light and ambient values stay and are exported again on the next call. Since
// unregistered buffers are moved, whichever entry point runs first takes them.
double q2d(NXRational q) { return (double)q.num / q.den; }

// The numerator is narrowed to int, so callers with 32-bit unsigned values clamp them to
// 0x7FFFFFFF first; 16-bit values always fit.
NXRational ratio(int64_t num, int den) { return NXRational{(int)num, den}; }

bool in_range(unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; }

// All values are written whether valid or not; has_primaries and has_luminance tell the consumer
// which half to use. The two are judged separately, so bad luminances do not discard good
// primaries.
void fill_mastering_display(NXMasteringDisplayMetadata *m, const KRH2645SEIMasteringDisplay *s,
                            NXCodecContext *avctx)
{
    // The message gives green, blue, red; the record holds red, green, blue.
    static const int order[3] = {2, 0, 1};
    // Limits are in steps of 0.00002: x from 0.0001 to 0.74, y from 0.0001 to 0.84. One coordinate
    // outside them invalidates the primaries and the white point together.
    bool primaries_ok = in_range(s->white_point[0], 5, 37000) &&
                        in_range(s->white_point[1], 5, 42000);
    for (int i = 0; i < 3; i++) {
        // Output 0 (red) reads message entry 2, output 1 (green) entry 0 and output 2 (blue) entry
        // 1.
        const int j = order[i];
        m->display_primaries[i][0] = ratio(s->display_primaries[j][0], 50000);
        m->display_primaries[i][1] = ratio(s->display_primaries[j][1], 50000);
        primaries_ok = primaries_ok && in_range(s->display_primaries[j][0], 5, 37000) &&
                       in_range(s->display_primaries[j][1], 5, 42000);
    }
    // A raw 15635 becomes 15635/50000 = 0.3127.
    m->white_point[0] = ratio(s->white_point[0], 50000);
    m->white_point[1] = ratio(s->white_point[1], 50000);
    // Luminances above 2^31 - 1 do not fit a rational; they are out of
    // range anyway and the record marks them invalid.
    m->max_luminance = ratio(s->max_luminance > 0x7FFFFFFFu ? 0x7FFFFFFF : s->max_luminance, 10000);
    m->min_luminance = ratio(s->min_luminance > 0x7FFFFFFFu ? 0x7FFFFFFF : s->min_luminance, 10000);

    // In steps of 0.0001 cd/m2, the maximum must lie between 5 and 10000 and the minimum must be
    // at most 5 and below the maximum. A raw maximum of 10000000 is 1000 cd/m2 and passes. A
    // minimum of 0 is refused only when strict is above 0.
    const bool luminance_ok = s->min_luminance < s->max_luminance &&
                              s->min_luminance <= 50000 &&
                              in_range(s->max_luminance, 50000, 100000000) &&
                              !(avctx->strict > 0 && s->min_luminance == 0);
    m->has_primaries = primaries_ok;
    m->has_luminance = luminance_ok;

    if (primaries_ok || luminance_ok)
        nx_log(avctx, NX_LOG_DEBUG, "Mastering Display Metadata:\n");
    if (primaries_ok)
        nx_log(avctx, NX_LOG_DEBUG,
               "r(%5.4f,%5.4f) g(%5.4f,%5.4f) b(%5.4f %5.4f) wp(%5.4f, %5.4f)\n",
               q2d(m->display_primaries[0][0]), q2d(m->display_primaries[0][1]),
               q2d(m->display_primaries[1][0]), q2d(m->display_primaries[1][1]),
               q2d(m->display_primaries[2][0]), q2d(m->display_primaries[2][1]),
               q2d(m->white_point[0]), q2d(m->white_point[1]));
    if (luminance_ok)
        nx_log(avctx, NX_LOG_DEBUG, "min_luminance=%f, max_luminance=%f\n",
               q2d(m->min_luminance), q2d(m->max_luminance));
}

// The part both exports share, onto a frame's or the context's array.
int export_shared(NXCodecContext *avctx, KRH2645SEI *sei, NXFrameSideData ***sd, int *nb_sd)
{
    // Each buffer leaves the state before it is offered to the array, so it has one owner at a
    // time. A failed add drops that one message and the loop carries on, unlike the failures
    // further down, which end the export.
    for (int i = 0; i < sei->unregistered_count; i++) {
        NXBufferRef *buf = sei->unregistered[i];
        sei->unregistered[i] = nullptr;
        if (!buf)
            continue;
        if (!nx_frame_side_data_add(sd, nb_sd, NX_FRAME_DATA_SEI_UNREGISTERED, &buf, 0))
            nx_buffer_unref(&buf);
    }
    sei->unregistered_count = 0;

    if (sei->ambient_viewing_environment.present) {
        const KRH2645SEIAmbientViewingEnvironment *s = &sei->ambient_viewing_environment;
        size_t size = 0;
        NXAmbientViewingEnvironment *env = nx_ambient_viewing_environment_alloc(&size);
        if (!env)
            return NXERROR(ENOMEM);
        env->ambient_illuminance =
            ratio(s->ambient_illuminance > 0x7FFFFFFFu ? 0x7FFFFFFF : s->ambient_illuminance,
                  10000);
        env->ambient_light_x = ratio(s->ambient_light_x, 50000);
        env->ambient_light_y = ratio(s->ambient_light_y, 50000);
        NXBufferRef *buf = nx_buffer_create(reinterpret_cast<uint8_t *>(env), size,
                                            nx_buffer_default_free, nullptr, 0);
        // Until the buffer wraps it, env has to be freed directly; after that, releasing buf frees
        // it too.
        if (!buf) {
            nx_free(env);
            return NXERROR(ENOMEM);
        }
        if (!nx_frame_side_data_add(sd, nb_sd, NX_FRAME_DATA_AMBIENT_VIEWING_ENVIRONMENT, &buf,
                                    0)) {
            nx_buffer_unref(&buf);
            return NXERROR(ENOMEM);
        }
    }

    if (sei->mastering_display.present) {
        NXMasteringDisplayMetadata *m = nullptr;
        const int ret = kr_decode_mastering_display_new(avctx, sd, nb_sd, &m);
        if (ret < 0)
            return ret;
        // The call can succeed and still give no record, in which case there is nothing to fill
        // and the export goes on. Content light below follows the same pattern.
        if (m)
            fill_mastering_display(m, &sei->mastering_display, avctx);
    }

    if (sei->content_light.present) {
        NXContentLightMetadata *c = nullptr;
        const int ret = kr_decode_content_light_new(avctx, sd, nb_sd, &c);
        if (ret < 0)
            return ret;
        if (c) {
            c->MaxCLL = sei->content_light.max_content_light_level;
            c->MaxFALL = sei->content_light.max_pic_average_light_level;
            nx_log(avctx, NX_LOG_DEBUG, "Content Light Level Metadata:\n");
            nx_log(avctx, NX_LOG_DEBUG, "MaxCLL=%d, MaxFALL=%d\n", (int)c->MaxCLL,
                   (int)c->MaxFALL);
        }
    }
    return 0;
}

// Decides whether the layout can be expressed as stereo side data; a layout that fails is left out
// without an error. HEVC accepts types 3 to 5, H.264 types 0 to 6. The interpretation must be 1 or
// 2, as other values do not say which view is which.
bool frame_packing_exported(const KRH2645SEIFramePacking *fp, int codec_id)
{
    if (!fp->present)
        return false;
    const bool type_ok = codec_id == NX_CODEC_ID_HEVC
                             ? fp->arrangement_type >= 3 && fp->arrangement_type <= 5
                             : fp->arrangement_type >= 0 && fp->arrangement_type <= 6;
    return type_ok &&
           (fp->content_interpretation_type == 1 || fp->content_interpretation_type == 2);
}

int export_stereo(NXFrame *frame, const KRH2645SEIFramePacking *fp)
{
    NXStereo3D *stereo = nx_stereo3d_create_side_data(frame);
    if (!stereo)
        return NXERROR(ENOMEM);
    switch (fp->arrangement_type) {
    case 0: stereo->type = NX_STEREO3D_CHECKERBOARD; break;
    case 1: stereo->type = NX_STEREO3D_COLUMNS; break;
    case 2: stereo->type = NX_STEREO3D_LINES; break;
    case 3:
        stereo->type = fp->quincunx_sampling_flag ? NX_STEREO3D_SIDEBYSIDE_QUINCUNX
                                                   : NX_STEREO3D_SIDEBYSIDE;
        break;
    case 4: stereo->type = NX_STEREO3D_TOPBOTTOM; break;
    case 5:
        // In a frame sequence each picture holds a single view, so the view must be named per
        // frame; frame 0 counts as the left one.
        stereo->type = NX_STEREO3D_FRAMESEQUENCE;
        stereo->view = fp->current_frame_is_frame0_flag ? NX_STEREO3D_VIEW_LEFT
                                                         : NX_STEREO3D_VIEW_RIGHT;
        break;
    // Reached by H.264 type 6, which frame_packing_exported lets through.
    default: stereo->type = NX_STEREO3D_2D; break;
    }
    // Interpretation 2 means that frame 0 is the right view, the reverse of the default order.
    if (fp->content_interpretation_type == 2)
        stereo->flags = NX_STEREO3D_FLAG_INVERT;
    return 0;
}

int export_display_matrix(NXFrame *frame, const KRH2645SEIDisplayOrientation *o)
{
    // An orientation without rotation or flips would give an identity matrix, so no side data is
    // attached.
    if (!o->present || !(o->anticlockwise_rotation || o->hflip || o->vflip))
        return 0;
    NXFrameSideData *sd =
        nx_frame_new_side_data(frame, NX_FRAME_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9);
    if (!sd)
        return NXERROR(ENOMEM);
    // A full turn is 65536 units: 16384 gives 90 degrees. The next step makes that -90 with no
    // flip, +90 with one flip, and -90 again with both.
    double angle = o->anticlockwise_rotation * 360 / (double)(1 << 16);
    // The matrix takes clockwise angles; each flip mirrors the direction.
    angle = -angle * (1 - 2 * !!o->hflip) * (1 - 2 * !!o->vflip);
    int32_t matrix[9];
    // The rotation call initialises the matrix and the flip then modifies it, so the order
    // matters. The result is built in a local array and copied, as the side data is raw bytes.
    nx_display_rotation_set(matrix, angle);
    nx_display_matrix_flip(matrix, o->hflip, o->vflip);
    memcpy(sd->data, matrix, sizeof(matrix));
    return 0;
}

// Copies the parsed grain record into the frame's parameters, then updates the record's present
// flag for the frames that follow. The caller must have checked that sei->film_grain is non-null
// and present.
int export_h274_film_grain(NXFrame *frame, KRH2645SEI *sei, int codec_id, NXCodecContext *avctx,
                           const KRH2645VUI *vui, unsigned bit_depth_luma,
                           unsigned bit_depth_chroma, uint64_t seed)
{
    const KRH2645SEIFilmGrainCharacteristics *fgc = sei->film_grain;
    NXFilmGrainParams *fgp = nx_film_grain_params_create_side_data(frame);
    if (!fgp)
        return NXERROR(ENOMEM);
    fgp->type = NX_FILM_GRAIN_PARAMS_H274;
    fgp->seed = seed;
    fgp->width = frame->width;
    fgp->height = frame->height;
    fgp->subsampling_x = fgp->subsampling_y = 0;

    NXFilmGrainH274Params *h274 = &fgp->codec.h274;
    h274->model_id = fgc->model_id;
    // The message's own colour description wins. Otherwise the stream's bit depths are used, along
    // with whatever the VUI states; fields the VUI does not cover stay as the allocation left
    // them.
    if (fgc->separate_colour_description_present_flag) {
        fgp->bit_depth_luma = fgc->bit_depth_luma;
        fgp->bit_depth_chroma = fgc->bit_depth_chroma;
        // The flag is shifted by one to match the enum: 0 becomes 1 and 1 becomes 2.
        fgp->color_range = (NXColorRange)(fgc->full_range + 1);
        fgp->color_primaries = (NXColorPrimaries)fgc->color_primaries;
        fgp->color_trc = (NXColorTransferCharacteristic)fgc->transfer_characteristics;
        fgp->color_space = (NXColorSpace)fgc->matrix_coeffs;
    } else {
        fgp->bit_depth_luma = (int)bit_depth_luma;
        fgp->bit_depth_chroma = (int)bit_depth_chroma;
        if (vui && vui->video_signal_type_present_flag)
            fgp->color_range = (NXColorRange)(vui->video_full_range_flag + 1);
        if (vui && vui->colour_description_present_flag) {
            fgp->color_primaries = (NXColorPrimaries)vui->colour_primaries;
            fgp->color_trc = (NXColorTransferCharacteristic)vui->transfer_characteristics;
            fgp->color_space = (NXColorSpace)vui->matrix_coeffs;
        }
    }
    h274->blending_mode_id = fgc->blending_mode_id;
    h274->log2_scale_factor = fgc->log2_scale_factor;
    for (int c = 0; c < 3; c++) {
        h274->component_model_present[c] = fgc->comp_model_present_flag[c];
        h274->num_intensity_intervals[c] = fgc->num_intensity_intervals[c];
        h274->num_model_values[c] = fgc->num_model_values[c];
    }
    memcpy(h274->intensity_interval_lower_bound, fgc->intensity_interval_lower_bound,
           sizeof(h274->intensity_interval_lower_bound));
    memcpy(h274->intensity_interval_upper_bound, fgc->intensity_interval_upper_bound,
           sizeof(h274->intensity_interval_upper_bound));
    memcpy(h274->comp_model_value, fgc->comp_model_value, sizeof(h274->comp_model_value));

    // Without persistence (HEVC), or with a repetition period of 0 (H.264), the grain applies to
    // this frame only, and clearing present stops the next export from repeating it.
    if (codec_id == NX_CODEC_ID_HEVC)
        sei->film_grain->present = fgc->persistence_flag;
    else
        sei->film_grain->present = fgc->repetition_period != 0;
    avctx->properties |= NX_CODEC_PROPERTY_FILM_GRAIN;
    return 0;
}

} // namespace

// Steps run in sequence and most failures return at once, so on error the frame may already carry
// some of the side data.
int kr_h2645_sei_to_frame(NXFrame *frame, KRH2645SEI *sei, int codec_id, NXCodecContext *avctx,
                          const KRH2645VUI *vui, unsigned bit_depth_luma,
                          unsigned bit_depth_chroma, uint64_t seed)
{
    int ret;
    if (frame_packing_exported(&sei->frame_packing, codec_id)) {
        ret = export_stereo(frame, &sei->frame_packing);
        if (ret < 0)
            return ret;
    }

    ret = export_display_matrix(frame, &sei->display_orientation);
    if (ret < 0)
        return ret;

    if (sei->a53_captions && sei->a53_captions->size) {
        NXBufferRef *buf = sei->a53_captions;
        // The state gives up its pointer first; the buffer then ends up with the frame or is
        // released here. Captions of size 0 are not exported and stay in the state.
        sei->a53_captions = nullptr;
        if (!nx_frame_new_side_data_from_buf(frame, NX_FRAME_DATA_A53_CC, buf))
            nx_buffer_unref(&buf);
        avctx->properties |= NX_CODEC_PROPERTY_CLOSED_CAPTIONS;
    }

    ret = export_shared(avctx, sei, &frame->side_data, &frame->nb_side_data);
    if (ret < 0)
        return ret;

    if (sei->afd_present) {
        NXFrameSideData *sd = nx_frame_new_side_data(frame, NX_FRAME_DATA_AFD, 1);
        if (!sd)
            return NXERROR(ENOMEM);
        sd->data[0] = sei->afd;
        // Cleared so that one message marks one frame; the next needs a new AFD message.
        sei->afd_present = 0;
    }

    if (sei->lcevc_data) {
        // The state's pointer is passed by address, and a negative result ends the export before
        // film grain is handled.
        ret = kr_frame_new_side_data_from_buf(avctx, frame, NX_FRAME_DATA_LCEVC, &sei->lcevc_data);
        if (ret < 0)
            return ret;
    }

    if (sei->film_grain && sei->film_grain->present) {
        ret = export_h274_film_grain(frame, sei, codec_id, avctx, vui, bit_depth_luma,
                                     bit_depth_chroma, seed);
        if (ret < 0)
            return ret;
    }

    ret = kr_aom_film_grain_attach(&sei->aom_film_grain, frame);
    // Positive results count as success, so callers see just 0 or a negative error.
    return ret > 0 ? 0 : ret;
}

int kr_h2645_sei_to_context(NXCodecContext *avctx, KRH2645SEI *sei)
{
    // Runs only the shared part, since the other exports need a frame to attach to. Unregistered
    // messages taken here are no longer available to a later frame export.
    return export_shared(avctx, sei, &avctx->decoded_side_data, &avctx->nb_decoded_side_data);
}
