/*
 * Attaches film-grain records to frames and picks the one that suits a given frame. Selection
 * walks the frame's side data, drops records that fail a fit test on size, bit depth, colour and
 * chroma subsampling, and keeps the largest of the rest. The result points into the frame's side
 * data, so it must not be freed or used after that entry is gone.
 */
#include "libnxutil/film_grain_params.h"

#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/side_data_record.h"

namespace {

// Both values are specified (not equal to the unspecified one) and differ.
bool conflicts(int have, int want, int unspecified)
{
    return have != unspecified && want != unspecified && have != want;
}

// A 1280x720 record passes for a 1920x1080 frame, a 3840x2160 one does not. Luma and chroma depth
// are both checked against the first component's depth.
bool fits(const NXFilmGrainParams &p, const NXFrame &frame, const NXPixFmtDescriptor &desc)
{
    const int depth = desc.comp[0].depth;
    if ((p.width && p.width > frame.width) || (p.height && p.height > frame.height))
        return false;
    if (conflicts(p.bit_depth_luma, depth, 0) || conflicts(p.bit_depth_chroma, depth, 0) ||
        conflicts(p.color_range, frame.color_range, NXCOL_RANGE_UNSPECIFIED) ||
        conflicts(p.color_primaries, frame.color_primaries, NXCOL_PRI_UNSPECIFIED) ||
        conflicts(p.color_trc, frame.color_trc, NXCOL_TRC_UNSPECIFIED) ||
        conflicts(p.color_space, frame.colorspace, NXCOL_SPC_UNSPECIFIED))
        return false;
    switch (p.type) {
    case NX_FILM_GRAIN_PARAMS_NONE:
        return false;
    // AV1 grain needs the same chroma layout: a 4:2:0 record (1, 1) is refused for a 4:2:2 frame
    // (1, 0).
    case NX_FILM_GRAIN_PARAMS_AV1:
        return p.subsampling_x == desc.log2_chroma_w && p.subsampling_y == desc.log2_chroma_h;
    case NX_FILM_GRAIN_PARAMS_H274:
        // Grain made for more subsampling may be laid over less of it.
        return p.subsampling_x <= desc.log2_chroma_w && p.subsampling_y <= desc.log2_chroma_h;
    default:
        return true;
    }
}

}  // namespace

NXFilmGrainParams *nx_film_grain_params_alloc(size_t *size)
{
    if (size)
        *size = sizeof(NXFilmGrainParams);
    return static_cast<NXFilmGrainParams *>(nx_mallocz(sizeof(NXFilmGrainParams)));
}

NXFilmGrainParams *nx_film_grain_params_create_side_data(NXFrame *frame)
{
    NXFilmGrainParams *p =
        nx_side_data_record_attach<NXFilmGrainParams>(frame, NX_FRAME_DATA_FILM_GRAIN_PARAMS);
    if (!p)
        return nullptr;
    // For these fields "any" is 2, not 0, so a merely zeroed record would conflict with frames
    // whose colours are specified.
    p->color_primaries = NXCOL_PRI_UNSPECIFIED;
    p->color_trc = NXCOL_TRC_UNSPECIFIED;
    p->color_space = NXCOL_SPC_UNSPECIFIED;
    return p;
}

const NXFilmGrainParams *nx_film_grain_params_select(const NXFrame *frame)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(frame->format);
    if (!desc)
        return nullptr;
    const NXFilmGrainParams *best = nullptr;
    for (int i = 0; i < frame->nb_side_data; i++) {
        const NXFrameSideData *sd = frame->side_data[i];
        if (sd->type != NX_FRAME_DATA_FILM_GRAIN_PARAMS || sd->size < sizeof(NXFilmGrainParams))
            continue;
        const auto *p = reinterpret_cast<const NXFilmGrainParams *>(sd->data);
        if (!fits(*p, *frame, *desc))
            continue;
        // On equal sizes the earlier record stays.
        if (!best || best->width < p->width || best->height < p->height)
            best = p;
    }
    return best;
}
