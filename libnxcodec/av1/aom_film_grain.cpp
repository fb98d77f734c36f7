// AFGS1 film-grain parameter sets: parsing ITU-T T.35 messages into up to
// eight stored sets, attaching them to frames, and clearing them.
#include <cstring>

#include "libnxcodec/av1/aom_film_grain.h"
#include "libnxcodec/defs.h"
#include "libnxcodec/get_bits.h"
#include "libnxutil/buffer.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "libnxutil/side_data.h"

namespace {

// Owns the padded copy of the payload, so every return from the parser frees it, including the
// failure path.
struct PaddedCopy {
    uint8_t *data = nullptr;
    ~PaddedCopy() { nx_free(data); }
};

int clip_u8(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Predicted scaling points of one plane from the reference set's points.
void predict_points(KRBitReader *gb, const uint8_t (*ref_points)[2], int ref_n,
                    uint8_t (*points)[2], int *n)
{
    // scale is a factor in sixteenths, so 16 means 1.0. With scale 24, a reference value of 40,
    // residual 2, granularity 3 and offset -5, the point becomes 60 + 6 - 5 = 61.
    const int scale = static_cast<int>(kr_br_read(gb, 9)) - 256;
    const int offset = static_cast<int>(kr_br_read(gb, 9)) - 256;
    const int bits = static_cast<int>(kr_br_read(gb, 3));
    *n = 0;
    // A width of zero ends the plane with no points, and no granularity is read.
    if (!bits)
        return;
    // Residuals are buffered because the granularity that multiplies them follows them all in the
    // stream. Fourteen slots cover the largest point count the parser accepts for any plane.
    int residual[14] = {};
    for (int k = 0; k < ref_n; k++)
        residual[k] = static_cast<int>(kr_br_read(gb, bits)) - (1 << (bits - 1));
    const int granularity = static_cast<int>(kr_br_read(gb, 3));
    for (int k = 0; k < ref_n; k++) {
        // Positions are taken over unchanged; prediction alters the scaling values alone.
        points[k][0] = ref_points[k][0];
        points[k][1] = static_cast<uint8_t>(
            clip_u8(((scale * ref_points[k][1] + 8) >> 4) + residual[k] * granularity + offset));
    }
    *n = ref_n;
}

// Stated points; returns false when the running x passes 255.
bool read_points(KRBitReader *gb, int n, int inc_bits, int scale_bits, int scale_offset,
                 uint8_t (*points)[2])
{
    int x = 0;
    for (int k = 0; k < n; k++) {
        // Positions are coded as increments, so 10, 20 and 5 give x = 10, 30 and 35.
        x += static_cast<int>(kr_br_read(gb, inc_bits));
        if (x > 255)
            return false;
        points[k][0] = static_cast<uint8_t>(x);
        points[k][1] = static_cast<uint8_t>((static_cast<int>(kr_br_read(gb, scale_bits)) +
                                             scale_offset) & 0xFF);
    }
    return true;
}

// Codes 0 and 3 are refused here and in valid_trc, while valid_matrix refuses 3 but accepts 0.
bool valid_primaries(int v)
{
    return v == 1 || v == 2 || (v >= 4 && v <= 22);
}
bool valid_trc(int v)
{
    return v == 1 || v == 2 || (v >= 4 && v <= 18);
}
bool valid_matrix(int v)
{
    return (v >= 0 && v <= 2) || (v >= 4 && v <= 17);
}

// The parameters of one set, after its update flag; false when invalid.
bool parse_params(KRBitReader *gb, NXFilmGrainParams *fgp, const NXFilmGrainParams *ref,
                  int *predict_uv)
{
    NXFilmGrainAOMParams *aom = &fgp->codec.aom;
    const int size_unit = static_cast<int>(kr_br_read(gb, 4));
    // The size is a 12-bit mantissa and a shared shift: 120 with a shift of 4 gives 1920. The
    // largest result, 4095 << 15, still fits an int.
    fgp->width = static_cast<int>(kr_br_read(gb, 12)) << size_unit;
    fgp->height = static_cast<int>(kr_br_read(gb, 12)) << size_unit;
    const int luma_only = static_cast<int>(kr_br_read1(gb));
    if (!luma_only) {
        fgp->subsampling_x = static_cast<int>(kr_br_read1(gb));
        fgp->subsampling_y = static_cast<int>(kr_br_read1(gb));
    }
    fgp->color_range = NXCOL_RANGE_UNSPECIFIED;
    fgp->color_primaries = NXCOL_PRI_UNSPECIFIED;
    fgp->color_trc = NXCOL_TRC_UNSPECIFIED;
    fgp->color_space = NXCOL_SPC_UNSPECIFIED;
    // Zero depth and the unspecified colour values stand unless the optional block below states
    // them.
    fgp->bit_depth_luma = fgp->bit_depth_chroma = 0;
    if (kr_br_read1(gb)) {
        const int depth = static_cast<int>(kr_br_read(gb, 3)) + 8;
        fgp->bit_depth_luma = depth;
        if (!luma_only)
            fgp->bit_depth_chroma = depth;
        if (kr_br_read1(gb)) {
            const int pri = static_cast<int>(kr_br_read(gb, 8));
            const int trc = static_cast<int>(kr_br_read(gb, 8));
            const int mc = static_cast<int>(kr_br_read(gb, 8));
            const int full = static_cast<int>(kr_br_read1(gb));
            if (!valid_primaries(pri) || !valid_trc(trc) || !valid_matrix(mc))
                return false;
            fgp->color_primaries = static_cast<NXColorPrimaries>(pri);
            fgp->color_trc = static_cast<NXColorTransferCharacteristic>(trc);
            fgp->color_space = static_cast<NXColorSpace>(mc);
            // Maps the flag's 0 and 1 to the range values 1 and 2, since 0 is the unspecified one.
            fgp->color_range = static_cast<NXColorRange>(full + 1);
        }
    }

    const int predict_scaling = static_cast<int>(kr_br_read1(gb));
    // The reference is the first set of the same message, so that set itself can't predict, nor
    // can later ones if it carried no parameters.
    if (predict_scaling && !ref)
        return false;
    // May be null, but it is dereferenced only under predict_scaling, which the check above ties
    // to a present reference.
    const NXFilmGrainAOMParams *raom = ref ? &ref->codec.aom : nullptr;

    // The per-plane flag is in the stream only when prediction is on; the short circuit keeps it
    // from being read otherwise, which would shift every later field.
    if (predict_scaling && kr_br_read1(gb)) {
        predict_points(gb, raom->y_points, raom->num_y_points, aom->y_points,
                       &aom->num_y_points);
    } else {
        const int n = static_cast<int>(kr_br_read(gb, 4));
        // Four bits can state 15, one more than the luma point array is meant to take.
        if (n > 14)
            return false;
        aom->num_y_points = n;
        // With no luma points the two width fields are absent and must not be read.
        if (n) {
            const int inc_bits = static_cast<int>(kr_br_read(gb, 3)) + 1;
            const int scale_bits = static_cast<int>(kr_br_read(gb, 2)) + 5;
            if (!read_points(gb, n, inc_bits, scale_bits, 0, aom->y_points))
                return false;
        }
    }

    if (luma_only) {
        aom->chroma_scaling_from_luma = 0;
        aom->num_uv_points[0] = aom->num_uv_points[1] = 0;
    } else {
        aom->chroma_scaling_from_luma = static_cast<int>(kr_br_read1(gb));
        if (!aom->chroma_scaling_from_luma) {
            for (int p = 0; p < 2; p++) {
                // Remembered until the end of parsing, where it decides whether the plane's
                // multipliers are read.
                predict_uv[p] = predict_scaling ? static_cast<int>(kr_br_read1(gb)) : 0;
                if (predict_uv[p]) {
                    // A predicted plane inherits its multipliers and offset, because the stream
                    // doesn't repeat them for it.
                    aom->uv_mult[p] = raom->uv_mult[p];
                    aom->uv_mult_luma[p] = raom->uv_mult_luma[p];
                    aom->uv_offset[p] = raom->uv_offset[p];
                    predict_points(gb, raom->uv_points[p], raom->num_uv_points[p],
                                   aom->uv_points[p], &aom->num_uv_points[p]);
                } else {
                    const int n = static_cast<int>(kr_br_read(gb, 4));
                    if (n > 10)
                        return false;
                    // Unlike luma, these three fields are read even when n is 0.
                    const int inc_bits = static_cast<int>(kr_br_read(gb, 3)) + 1;
                    const int scale_bits = static_cast<int>(kr_br_read(gb, 2)) + 5;
                    const int scale_offset = static_cast<int>(kr_br_read(gb, 8));
                    aom->num_uv_points[p] = n;
                    if (!read_points(gb, n, inc_bits, scale_bits, scale_offset,
                                     aom->uv_points[p]))
                        return false;
                }
            }
        }
    }

    aom->scaling_shift = static_cast<int>(kr_br_read(gb, 2)) + 8;
    aom->ar_coeff_lag = static_cast<int>(kr_br_read(gb, 2));
    // Number of neighbour coefficients for the lag: 0 gives 0, 1 gives 4, 2 gives 12 and 3 gives
    // 24.
    const int num_pos = 2 * aom->ar_coeff_lag * (aom->ar_coeff_lag + 1);
    if (aom->num_y_points) {
        // Coefficients are 5 to 8 bits wide, stored with half the range added. At 8 bits, 0..255
        // becomes -128..127, which just fits int8_t.
        const int bits = static_cast<int>(kr_br_read(gb, 2)) + 5;
        for (int k = 0; k < num_pos; k++)
            aom->ar_coeffs_y[k] =
                static_cast<int8_t>(static_cast<int>(kr_br_read(gb, bits)) - (1 << (bits - 1)));
    }
    for (int p = 0; p < 2; p++) {
        // A chroma plane with neither points of its own nor scaling from luma has no coefficients
        // in the stream.
        if (!aom->chroma_scaling_from_luma && !aom->num_uv_points[p])
            continue;
        const int bits = static_cast<int>(kr_br_read(gb, 2)) + 5;
        // One more coefficient is present when luma has points, so a lag of 3 gives up to 25.
        const int n = num_pos + (aom->num_y_points > 0);
        for (int k = 0; k < n; k++)
            aom->ar_coeffs_uv[p][k] =
                static_cast<int8_t>(static_cast<int>(kr_br_read(gb, bits)) - (1 << (bits - 1)));
    }
    aom->ar_coeff_shift = static_cast<int>(kr_br_read(gb, 2)) + 6;
    aom->grain_scale_shift = static_cast<int>(kr_br_read(gb, 2));
    for (int p = 0; p < 2; p++) {
        // Only planes with points stated in this set have these fields; predicted planes already
        // copied theirs.
        if (aom->num_uv_points[p] && !predict_uv[p]) {
            aom->uv_mult[p] = static_cast<int>(kr_br_read(gb, 8)) - 128;
            aom->uv_mult_luma[p] = static_cast<int>(kr_br_read(gb, 8)) - 128;
            aom->uv_offset[p] = static_cast<int>(kr_br_read(gb, 9)) - 256;
        }
    }
    aom->overlap_flag = static_cast<int>(kr_br_read1(gb));
    aom->limit_output_range = static_cast<int>(kr_br_read1(gb));
    return true;
}

} // namespace

// Leaves the sets released and disabled, so a following attach does nothing.
void kr_aom_film_grain_sets_clear(KRAOMFilmGrainSets *s)
{
    for (NXBufferRef *&b : s->sets)
        nx_buffer_unref(&b);
    s->enable = 0;
}

int kr_aom_parse_film_grain_sets(KRAOMFilmGrainSets *s, const uint8_t *payload, uint32_t size)
{
    // Bit positions are held in int, so the size in bits must stay below that range.
    if (!payload || size > 0xFFFFFFF || 8ull * size >= 0x7FFFFE00ull)
        return NXERROR_INVALIDDATA;
    // The bit reader needs zeros behind the data, which a T.35 payload
    // inside an SEI message does not have.
    PaddedCopy copy;
    copy.data = static_cast<uint8_t *>(nx_malloc(static_cast<size_t>(size) + NX_INPUT_BUFFER_PADDING_SIZE));
    if (!copy.data)
        return NXERROR(ENOMEM);
    memcpy(copy.data, payload, size);
    memset(copy.data + size, 0, NX_INPUT_BUFFER_PADDING_SIZE);

    KRBitReader gb;
    int ret = kr_br_init8(&gb, copy.data, static_cast<int>(size));
    if (ret < 0)
        return ret;
    s->enable = static_cast<int>(kr_br_read1(&gb));
    // A disabling message returns before touching the stored sets; they stay allocated, but attach
    // ignores them while enable is 0.
    if (!s->enable)
        return 0;
    kr_br_skip(&gb, 4);
    const int num_sets = static_cast<int>(kr_br_read(&gb, 3)) + 1;
    // An enabling message replaces all earlier sets, so slots it does not mention end up empty.
    for (NXBufferRef *&b : s->sets)
        nx_buffer_unref(&b);

    const NXFilmGrainParams *ref = nullptr;
    unsigned seen = 0;
    for (int i = 0; i < num_sets; i++) {
        // Taken before the set's own header, since the declared size counts those bits too.
        const int start = kr_br_count(&gb);
        const int short_size = static_cast<int>(kr_br_read1(&gb));
        const int set_size = static_cast<int>(kr_br_read(&gb, short_size ? 2 : 8));
        const int index = static_cast<int>(kr_br_read(&gb, 3));
        // Each index may occur once per message. This also guarantees that a slot filled in this
        // loop is not overwritten, which would leak its buffer.
        if (seen & (1u << index))
            goto fail;
        seen |= 1u << index;

        {
            size_t rec_size = 0;
            NXFilmGrainParams *fgp = nx_film_grain_params_alloc(&rec_size);
            if (!fgp)
                goto fail;
            // Becomes true only for a set with a model and its update flag. Other sets are skipped
            // over and their record is freed, leaving the slot empty.
            bool keep = false;
            const int model = static_cast<int>(kr_br_read1(&gb));
            fgp->type = model ? NX_FILM_GRAIN_PARAMS_AV1 : NX_FILM_GRAIN_PARAMS_NONE;
            if (model) {
                fgp->seed = kr_br_read(&gb, 16);
                if (kr_br_read1(&gb)) { // update flag
                    int predict_uv[2] = {0, 0};
                    if (!parse_params(&gb, fgp, ref, predict_uv)) {
                        nx_free(fgp);
                        goto fail;
                    }
                    keep = true;
                }
            }
            // ref borrows the record without a reference of its own. It stays valid through the
            // loop because the record's buffer is stored in s->sets and its index can't be reused.
            if (i == 0 && keep)
                ref = fgp;
            // Every set, even one without parameters, spans its declared
            // size; the next begins right behind it.
            const int used = kr_br_count(&gb) - start;
            // Reading more bits than the declared size makes the whole message invalid. A size of
            // 3 allows 24 bits, header included.
            if (used > 8 * set_size) {
                nx_free(fgp);
                goto fail;
            }
            // The first set starts at bit 8, after the 1 + 4 + 3 header bits; with a size of 20
            // the next one begins at bit 168. The clamp keeps the position inside the payload.
            int next = start + 8 * set_size;
            if (next > gb.bit_size)
                next = gb.bit_size;
            gb.bit_pos = static_cast<uint32_t>(next);
            if (!keep) {
                nx_free(fgp);
                continue;
            }
            // On success the buffer owns the record, which must not be freed directly any more. On
            // failure it is still ours to free.
            NXBufferRef *buf = nx_buffer_create(reinterpret_cast<uint8_t *>(fgp), rec_size,
                                                nullptr, nullptr, 0);
            if (!buf) {
                if (ref == fgp)
                    ref = nullptr;
                nx_free(fgp);
                goto fail;
            }
            s->sets[index] = buf;
        }
    }
    return 0;

fail:
    // Sets stored before the error are dropped too, so a message that fails here leaves no partial
    // state.
    kr_aom_film_grain_sets_clear(s);
    return NXERROR_INVALIDDATA;
}

// Adds one side-data entry for each stored set, so a frame may carry several.
int kr_aom_film_grain_attach(const KRAOMFilmGrainSets *s, NXFrame *frame)
{
    if (!s->enable)
        return 0;
    for (NXBufferRef *const &b : s->sets) {
        if (!b)
            continue;
        // The call takes the address of a reference pointer, so it gets a local copy. The
        // new-reference flag leaves the stored set in place for later frames.
        NXBufferRef *ref = b;
        if (!nx_frame_side_data_add(&frame->side_data, &frame->nb_side_data,
                                    NX_FRAME_DATA_FILM_GRAIN_PARAMS, &ref,
                                    NX_FRAME_SIDE_DATA_FLAG_NEW_REF))
            return NXERROR(ENOMEM);
    }
    return 0;
}
