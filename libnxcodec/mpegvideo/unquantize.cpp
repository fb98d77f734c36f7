// Portable dequantisers and the table set-up.
#include "libnxcodec/mpegvideo/unquantize.h"

// Scales quantised coefficient blocks back up in place under the MPEG-1, MPEG-2 and H.263 rules.
// Three templates do the arithmetic, thin wrappers fix their intra and mismatch choices at compile
// time, and kr_mpv_dequant_setup puts the wrappers into a function table. The loops depend on
// block_last_index, so it must match the block before a call.
const uint8_t kr_mpeg2_non_linear_qscale[32] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18,  20,  22,
    24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112,
};

namespace {

int dc_scale(const KRMPVContext *s, int n)
{
    return n < 4 ? s->y_dc_scale : s->c_dc_scale;
}

// Both paths return a doubled scale, hence the extra shift bit in mpeg2. Code 10 gives 20 on the
// linear path and 12 from the table, which needs a code from 0 to 31.
int mpeg2_qscale(const KRMPVContext *s, int qscale)
{
    return s->q_scale_type ? kr_mpeg2_non_linear_qscale[qscale] : qscale << 1;
}

// The MPEG-1 rule forces every dequantised magnitude odd; intra and inter
// differ in the scaling of the level and the matrix.
template <bool Intra>
void mpeg1(const KRMPVContext *s, int16_t *block, int n, int qscale)
{
    const int last = s->block_last_index[n];
    const uint8_t *perm = s->intra_scantable.permutated;
    const uint16_t *matrix = Intra ? s->intra_matrix : s->inter_matrix;
    int i = 0;
    if (Intra) {
        block[0] = (int16_t)(block[0] * dc_scale(s, n));
        i = 1;
    }
    for (; i <= last; i++) {
        const int j = perm[i];
        const int level = block[j];
        if (!level)
            continue;
        // Shifting the magnitude rounds towards zero for both signs; shifting a negative product
        // would round down.
        const int mag = level < 0 ? -level : level;
        int m = Intra ? (mag * qscale * matrix[j]) >> 3
                      : ((2 * mag + 1) * qscale * matrix[j]) >> 4;
        // An even magnitude drops by one and an odd one stays. Intra level -3 with qscale 4 and
        // matrix 16 gives 192 >> 3 = 24, then 23, stored as -23.
        m = (m - 1) | 1;
        block[j] = (int16_t)(level < 0 ? -m : m);
    }
}

template <bool Intra, bool Mismatch>
void mpeg2(const KRMPVContext *s, int16_t *block, int n, int qscale)
{
    const int last = s->block_last_index[n];
    const uint8_t *perm = s->intra_scantable.permutated;
    const uint16_t *matrix = Intra ? s->intra_matrix : s->inter_matrix;
    const int q = mpeg2_qscale(s, qscale);
    // Starting at -1 inverts the parity, so the low bit ends up set when the coefficients add up
    // to an even number.
    int sum = -1;
    int i = 0;
    if (Intra) {
        block[0] = (int16_t)(block[0] * dc_scale(s, n));
        sum += block[0];
        i = 1;
    }
    for (; i <= last; i++) {
        const int j = perm[i];
        const int level = block[j];
        if (!level)
            continue;
        const int mag = level < 0 ? -level : level;
        const int m = Intra ? (mag * q * matrix[j]) >> 4 : ((2 * mag + 1) * q * matrix[j]) >> 5;
        block[j] = (int16_t)(level < 0 ? -m : m);
        sum += block[j];
    }
    // A total of 24 leaves sum at 23 and flips the low bit of block[63]; a total of 25 leaves it
    // alone. An inter block without coefficients is flipped too.
    if (Mismatch)
        block[63] ^= (int16_t)(sum & 1);
}

template <bool Intra>
void h263(const KRMPVContext *s, int16_t *block, int n, int qscale)
{
    const int last = s->block_last_index[n];
    const int qmul = qscale << 1;
    // Rounds an even qscale down to an odd offset: with qscale 6, level 3 becomes 3 * 12 + 5 = 41.
    int qadd = (qscale - 1) | 1;
    int i = 0, end;
    if (Intra) {
        if (!s->h263_aic)
            block[0] = (int16_t)(block[0] * dc_scale(s, n));
        else
            qadd = 0;
        i = 1;
        // Prediction can leave non-zero values beyond the last coded coefficient, so the whole
        // block is walked.
        if (s->ac_pred)
            end = 63;
        else if (last < 0)
            return;
        else
            end = s->intra_scantable.raster_end[last];
    } else {
        if (last < 0)
            return;
        end = s->inter_scantable.raster_end[last];
    }
    // Runs in raster order, unlike the scan-order loops above, so end must be a raster position.
    // Zeros stay zero instead of picking up qadd.
    for (; i <= end; i++) {
        const int level = block[i];
        if (level)
            block[i] = (int16_t)(level < 0 ? level * qmul - qadd : level * qmul + qadd);
    }
}

} // namespace

void kr_dequant_mpeg1_intra(const KRMPVContext *s, int16_t *block, int n, int qscale)
{
    mpeg1<true>(s, block, n, qscale);
}

void kr_dequant_mpeg1_inter(const KRMPVContext *s, int16_t *block, int n, int qscale)
{
    mpeg1<false>(s, block, n, qscale);
}

void kr_dequant_mpeg2_intra(const KRMPVContext *s, int16_t *block, int n, int qscale)
{
    mpeg2<true, false>(s, block, n, qscale);
}

void kr_dequant_mpeg2_intra_exact(const KRMPVContext *s, int16_t *block, int n, int qscale)
{
    mpeg2<true, true>(s, block, n, qscale);
}

void kr_dequant_mpeg2_inter(const KRMPVContext *s, int16_t *block, int n, int qscale)
{
    mpeg2<false, true>(s, block, n, qscale);
}

void kr_dequant_h263_intra(const KRMPVContext *s, int16_t *block, int n, int qscale)
{
    h263<true>(s, block, n, qscale);
}

void kr_dequant_h263_inter(const KRMPVContext *s, int16_t *block, int n, int qscale)
{
    h263<false>(s, block, n, qscale);
}

void kr_mpv_dequant_setup(KRMPVDequantFuncs *c, int bitexact)
{
    c->mpeg1_intra = kr_dequant_mpeg1_intra;
    c->mpeg1_inter = kr_dequant_mpeg1_inter;
    c->mpeg2_intra = bitexact ? kr_dequant_mpeg2_intra_exact : kr_dequant_mpeg2_intra;
    c->mpeg2_inter = kr_dequant_mpeg2_inter;
    c->h263_intra = kr_dequant_h263_intra;
    c->h263_inter = kr_dequant_h263_inter;
    // Runs last, so any entry it leaves alone keeps the portable function.
    kr_mpv_dequant_setup_x86(c, bitexact);
}
