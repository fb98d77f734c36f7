// The colour steps of an operation list: source code values to normalised
// RGB, and normalised RGB to the destination's code values with dithering,
// clamping and the conversion to its element type.
#include <cstring>

#include "libnxutil/csp.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/refstruct.h"
#include "libpxscale/format_ops.h"
#include "libpxscale/pxscale.h"
#include "libpxscale/pxscale_internal.h"

namespace {

constexpr NXRational kOne = {1, 1};
constexpr NXRational kZero = {0, 1};

NXRational neg(NXRational q) { return NXRational{-q.num, q.den}; }

void set_identity(NXRational m[4][5])
{
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 5; j++)
            m[i][j] = i == j ? kOne : kZero;
}

int append_linear(PXOpList *ops, PXPixelType type, const NXRational m[4][5])
{
    PXOp op = kr_op_new(PXS_OP_LINEAR, type);
    std::memcpy(op.lin.m, m, sizeof(op.lin.m));
    op.lin.mask = pxs_linear_mask(op.lin);
    return pxs_ops_append(ops, &op);
}

// A record with its descriptor looked up (so the range matrix never sees a
// missing one) and the type of its components: -22 without descriptor,
// -95 for depths the colour steps do not handle.
int colour_record(const PXFormat *fmt, PXFormat *out, PXPixelType *element)
{
    *out = *fmt;
    out->descriptor = nx_pix_fmt_desc_get(fmt->format);
    if (!out->descriptor)
        return -22;
    // Grey formats carry luma: an RGB matrix on one would take component 0
    // (red) as the grey value and give the missing chroma planes zero
    // ranges. Frame records never tag them so; read such a record as
    // unspecified, as they are.
    const NXPixFmtDescriptor *d = out->descriptor;
    if (out->matrix == NXCOL_SPC_RGB && d->nb_components <= 2 &&
        !(d->flags & (NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_XYZ | NX_PIX_FMT_FLAG_PAL)))
        out->matrix = NXCOL_SPC_UNSPECIFIED;
    *element = kr_format_component_type(out->descriptor);
    return *element == PXS_PIXEL_NONE ? -95 : 0;
}

// The luma coefficients of a matrix id the colour steps accept; 2
// (unspecified) is taken as BT.470BG and reported as incomplete.
int luma_coefficients(int matrix, uint8_t *incomplete, NXLumaCoefficients *out)
{
    switch (matrix) {
    case NXCOL_SPC_UNSPECIFIED:
        *incomplete = 1;
        matrix = NXCOL_SPC_BT470BG;
        break;
    case 1: case 4: case 5: case 6: case 7: case 9:
        break;
    case 3:
        return -22;
    default:
        return -95;
    }
    const NXLumaCoefficients *c = nx_csp_luma_coeffs_from_csp(matrix);
    if (!c)
        return -95;
    // The table keeps a common denominator; lowest terms print and
    // multiply better.
    out->cr = nx_mul_q(c->cr, kOne);
    out->cg = nx_mul_q(c->cg, kOne);
    out->cb = nx_mul_q(c->cb, kOne);
    return 0;
}

// Transfers whose steps are coarse enough at 12 bits to need dithering up
// to 13 bits: the two logarithmic ones, PQ, HLG and the extended id 256.
bool wide_transfer(int trc)
{
    return trc == NXCOL_TRC_LOG || trc == NXCOL_TRC_LOG_SQRT || trc == NXCOL_TRC_SMPTE2084 ||
           trc == NXCOL_TRC_ARIB_STD_B67 || trc == NXCOL_TRC_V_LOG;
}

// 16 x 16 ordered-dither matrix: entry (2k + 1) / 512 where k is the
// recursive Bayer index of the position.
NXRational *new_bayer_matrix()
{
    auto *m = static_cast<NXRational *>(
        nx_refstruct_alloc_ext(sizeof(NXRational) * 256, 0, nullptr, nullptr));
    if (!m)
        return nullptr;
    int k[16][16] = {{0}};
    for (int s = 1; s < 16; s *= 2)
        for (int y = 0; y < s; y++)
            for (int x = 0; x < s; x++) {
                const int v = 4 * k[y][x];
                k[y][x] = v;
                k[y][x + s] = v + 2;
                k[y + s][x] = v + 3;
                k[y + s][x + s] = v + 1;
            }
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            m[16 * y + x] = NXRational{2 * k[y][x] + 1, 512};
    return m;
}

int append_dither(PXOpList *ops, PXPixelType type, NXRational *matrix, int size_log2,
                  const int8_t offsets[4])
{
    PXOp op = kr_op_new(PXS_OP_DITHER, type);
    op.dither.matrix = matrix;
    op.dither.size_log2 = size_log2;
    std::memcpy(op.dither.y_offset, offsets, 4);
    return pxs_ops_append(ops, &op);
}

int max_code(int depth)
{
    return int((int64_t(1) << depth) - 1);
}

}  // namespace

int pxs_ops_decode_colors(const PXScaler *, PXPixelType type, PXOpList *ops, const PXFormat *src,
                          uint8_t *incomplete)
{
    PXFormat fmt;
    PXPixelType element;
    int ret = colour_record(src, &fmt, &element);
    if (ret < 0)
        return ret;
    const NXPixFmtDescriptor *desc = fmt.descriptor;

    NXLumaCoefficients k{};
    if (fmt.matrix != NXCOL_SPC_RGB && (ret = luma_coefficients(fmt.matrix, incomplete, &k)) < 0)
        return ret;

    PXOp convert = kr_op_new(PXS_OP_CONVERT, element);
    convert.convert.to = type;
    if ((ret = pxs_ops_append(ops, &convert)) < 0)
        return ret;

    // Code values back to normalised values: the inverse of the range matrix.
    const PXRangeMatrix range = pxs_format_range_matrix(&fmt, incomplete);
    NXRational m[4][5];
    set_identity(m);
    for (int i = 0; i < 4; i++) {
        const NXRational s = range.m[i][i];
        m[i][i] = nx_div_q(kOne, s);
        m[i][4] = neg(nx_div_q(range.m[i][4], s));
    }
    // The read step cleared a missing alpha to 0; make it opaque.
    if (!(desc->flags & NX_PIX_FMT_FLAG_ALPHA))
        m[3][4] = kOne;
    if ((ret = append_linear(ops, type, m)) < 0)
        return ret;

    if (fmt.matrix == NXCOL_SPC_RGB)
        return 0;
    const NXRational two = {2, 1};
    const NXRational vr = nx_mul_q(two, nx_sub_q(kOne, k.cr));  // 2(1 - Kr)
    const NXRational ub = nx_mul_q(two, nx_sub_q(kOne, k.cb));  // 2(1 - Kb)
    set_identity(m);
    m[0][1] = kZero;
    m[0][2] = vr;
    m[1][0] = kOne;
    m[1][1] = neg(nx_mul_q(nx_div_q(k.cb, k.cg), ub));
    m[1][2] = neg(nx_mul_q(nx_div_q(k.cr, k.cg), vr));
    m[2][0] = kOne;
    m[2][1] = ub;
    m[2][2] = kZero;
    return append_linear(ops, type, m);
}

int pxs_ops_encode_colors(const PXScaler *opts, PXPixelType type, PXOpList *ops,
                          const PXFormat *src, const PXFormat *dst, uint8_t *incomplete)
{
    PXFormat fmt;
    PXPixelType element;
    int ret = colour_record(dst, &fmt, &element);
    if (ret < 0)
        return ret;
    const NXPixFmtDescriptor *desc = fmt.descriptor;

    if (fmt.matrix != NXCOL_SPC_RGB) {
        NXLumaCoefficients k;
        if ((ret = luma_coefficients(fmt.matrix, incomplete, &k)) < 0)
            return ret;
        const NXRational half = {1, 2};
        const NXRational ub = nx_mul_q(NXRational{2, 1}, nx_sub_q(k.cb, kOne));  // 2(Kb - 1)
        const NXRational vr = nx_mul_q(NXRational{2, 1}, nx_sub_q(k.cr, kOne));  // 2(Kr - 1)
        NXRational m[4][5];
        set_identity(m);
        m[0][0] = k.cr;
        m[0][1] = k.cg;
        m[0][2] = k.cb;
        m[1][0] = nx_div_q(k.cr, ub);
        m[1][1] = nx_div_q(k.cg, ub);
        m[1][2] = half;
        m[2][0] = half;
        m[2][1] = nx_div_q(k.cg, vr);
        m[2][2] = nx_div_q(k.cb, vr);
        if ((ret = append_linear(ops, type, m)) < 0)
            return ret;
    }

    const PXRangeMatrix range = pxs_format_range_matrix(&fmt, incomplete);
    if ((ret = append_linear(ops, type, range.m)) < 0)
        return ret;

    if (element == PXS_PIXEL_F32) {
        PXOp convert = kr_op_new(PXS_OP_CONVERT, type);
        convert.convert.to = PXS_PIXEL_F32;
        return pxs_ops_append(ops, &convert);
    }

    if (!opts)
        return -22;
    const int depth0 = desc->comp[0].depth;
    bool ordered;
    switch (opts->dither) {
    case PXS_DITHER_NONE:
        ordered = false;
        break;
    case PXS_DITHER_AUTO:
        ordered = depth0 < (wide_transfer(fmt.colour.trc) ? 14 : 12);
        break;
    case PXS_DITHER_BAYER:
        ordered = true;
        break;
    case PXS_DITHER_ED:
    case PXS_DITHER_A_DITHER:
    case PXS_DITHER_X_DITHER:
        return -95;
    default:
        return -22;
    }

    if (ordered) {
        NXRational *matrix = new_bayer_matrix();
        if (!matrix)
            return -12;
        const NXPixFmtDescriptor *src_desc = nx_pix_fmt_desc_get(src->format);
        // Grey sources give the three colour components the same dither.
        const bool grey = src_desc && src_desc->nb_components <= 2 && depth0 >= 8;
        const int8_t colour[4] = {0, 3, 2, 5}, grey_rows[4] = {0, 0, 0, 3};
        if ((ret = append_dither(ops, type, matrix, 4, grey ? grey_rows : colour)) < 0)
            return ret;
    } else if (opts->flags & PXS_ACCURATE_RND) {
        auto *half = static_cast<NXRational *>(
            nx_refstruct_alloc_ext(sizeof(NXRational), 0, nullptr, nullptr));
        if (!half)
            return -12;
        half[0] = NXRational{1, 2};
        const int8_t none[4] = {0, 0, 0, 0};
        if ((ret = append_dither(ops, type, half, 0, none)) < 0)
            return ret;
    }

    PXOp lo = kr_op_new(PXS_OP_MAX, type);
    for (int i = 0; i < 4; i++)
        lo.c.q4[i] = kZero;
    if ((ret = pxs_ops_append(ops, &lo)) < 0)
        return ret;

    PXOp hi = kr_op_new(PXS_OP_MIN, type);
    const int n = desc->nb_components;
    if (n == 2) {
        hi.c.q4[0] = NXRational{max_code(desc->comp[0].depth), 1};
        hi.c.q4[3] = NXRational{max_code(desc->comp[1].depth), 1};
    } else {
        for (int i = 0; i < n && i < 4; i++)
            hi.c.q4[i] = NXRational{max_code(desc->comp[i].depth), 1};
    }
    if ((ret = pxs_ops_append(ops, &hi)) < 0)
        return ret;

    PXOp convert = kr_op_new(PXS_OP_CONVERT, type);
    convert.convert.to = element;
    return pxs_ops_append(ops, &convert);
}
