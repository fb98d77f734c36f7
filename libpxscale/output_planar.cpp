// Planar vertical writers: one or several intermediate lines to one line
// of a planar plane at every depth from 8 to 16 bits, high-bit-aligned 10
// and 12 bits, single-precision gray, and the 16-bit interleaved chroma
// plane of semi-planar formats. One template per kind over depth and byte
// order.
#include <bit>

#include "libnxutil/intreadwrite.h"
#include "libnxutil/nxassert.h"
#include "libpxscale/output_planar.h"

namespace {

// Products and sums in 32-bit two's complement: unsigned arithmetic keeps
// those low bits without overflow.
inline int32_t mac(int32_t acc, int16_t c, int32_t v)
{
    // The coefficient is sign-extended before it becomes unsigned, so a negative tap still
    // subtracts modulo 2^32. One tap of 4096 on a 19-bit sample, 4096 * 524287, already ends just
    // 4096 short of 2^31, where one more signed addition could overflow.
    return int32_t(uint32_t(acc) + uint32_t(int32_t(c)) * uint32_t(v));
}

template <bool BE>
inline void store16(uint8_t *dst, int i, unsigned v)
{
    // i counts 16-bit words, not bytes, and BE gives the byte order of the output, whatever the
    // host uses.
    if (BE)
        nx_wb16(dst + 2 * i, uint16_t(v));
    else
        nx_wl16(dst + 2 * i, uint16_t(v));
}

template <bool BE>
inline void store32(uint8_t *dst, int i, uint32_t v)
{
    if (BE)
        nx_wb32(dst + 4 * i, v);
    else
        nx_wl32(dst + 4 * i, v);
}

// ---------------------------------------------------------------- 8 bits

void plane8_1(const int16_t *src, uint8_t *dst, int w, const uint8_t *dither, int offset)
{
    // Samples have 15 bits, so the dither counts in 128ths of an output level and takes the place
    // of a rounding term; 64 throughout would round to nearest. 12800 + 64 gives 100, and 32767 +
    // 64 passes the top and gives 255. offset rotates the 8-entry row.
    for (int i = 0; i < w; i++) {
        const int v = src[i] + dither[(offset + i) & 7];
        dst[i] = v < 0 ? 0 : v > 32767 ? 255 : uint8_t(v >> 7);
    }
}

void plane8_n(const int16_t *filter, int taps, const int16_t **src, uint8_t *dst, int w,
              const uint8_t *dither, int offset)
{
    for (int i = 0; i < w; i++) {
        // Shifted by 12 to match coefficients that sum to 4096: a dither of 64 becomes 2^18, half
        // of the 2^19 that make one output level.
        int32_t acc = int32_t(dither[(offset + i) & 7]) << 12;
        for (int j = 0; j < taps; j++)
            acc = mac(acc, filter[j], src[j][i]);
        // 2^27 >> 19 would be 256, one more than a byte holds, so the upper limit starts there.
        dst[i] = acc < 0 ? 0 : acc >= (1 << 27) ? 255 : uint8_t(acc >> 19);
    }
}

// --------------------------------------------------------- 9 to 14 bits

template <int D>
inline unsigned clip_d_1(int v)
{
    // Adds half an output step. For D = 10, 16384 + 16 shifts by 5 to 512, while 32767 + 16 leaves
    // the 15-bit range and gives 1023. D can be at most 14, since beyond it this shift count is
    // negative.
    v += 1 << (14 - D);
    return v < 0 ? 0u : v > 32767 ? (1u << D) - 1 : unsigned(v >> (15 - D));
}

template <int D>
inline unsigned clip_d_n(int32_t acc)
{
    // Expects the rounding term to be in acc already. Full scale is 27 bits, so D = 10 shifts by
    // 17.
    return acc < 0 ? 0u : acc >= (1 << 27) ? (1u << D) - 1 : unsigned(acc >> (27 - D));
}

// Shift moves the value to the high bits (high-bit-aligned formats).
template <int D, bool BE, int Shift = 0>
void plane_d_1(const int16_t *src, uint8_t *dst, int w, const uint8_t *, int)
{
    // The dither and offset parameters are there for the shared signature; these depths use plain
    // rounding.
    for (int i = 0; i < w; i++)
        store16<BE>(dst, i, clip_d_1<D>(src[i]) << Shift);
}

template <int D, bool BE, int Shift = 0>
void plane_d_n(const int16_t *filter, int taps, const int16_t **src, uint8_t *dst, int w,
               const uint8_t *, int)
{
    for (int i = 0; i < w; i++) {
        // Half of the step that clip_d_n drops. With D = 10, one tap of 4096 on 16384 gives 2^26 +
        // 2^16, and the shift by 17 yields 512.
        int32_t acc = 1 << (26 - D);
        for (int j = 0; j < taps; j++)
            acc = mac(acc, filter[j], src[j][i]);
        // Shift comes after the clamp, so with Shift = 6 the maximum 1023 becomes 65472 and the
        // low six bits stay 0.
        store16<BE>(dst, i, (taps > 0 ? clip_d_n<D>(acc) : 0u) << Shift);
    }
}

// ----------------------------------------------------- 16 bits and float

inline unsigned word16_1(int32_t v)
{
    // A 19-bit sample loses 3 bits, and 4 is half of that step: 400000 gives 50000, while 524287 +
    // 4 passes the top and gives 65535.
    v = int32_t(uint32_t(v) + 4);
    return v < 0 ? 0u : v > 524287 ? 65535u : unsigned(v >> 3);
}

// The bias -2^30 keeps a full-scale 19-bit sum inside 32 bits; the + 32768
// takes it out again.
inline unsigned word16_n(const int16_t *filter, int taps, const int32_t *const *src, int i)
{
    if (taps <= 0)
        return 0;
    // 16384 is half of 2^15, for rounding. One tap of 4096 on sample 262144 adds 2^30, which
    // cancels the bias: t is 0 and the result 32768.
    int32_t acc = int32_t(16384u - (1u << 30));
    for (int j = 0; j < taps; j++)
        acc = mac(acc, filter[j], src[j][i]);
    const int32_t t = acc >> 15;
    return t < -32768 ? 0u : t > 32767 ? 65535u : unsigned(t + 32768);
}

const int32_t *const *lines32(const int16_t **src)
{
    // Deep lines travel through the int16_t pointers of the shared signatures. The cast converts
    // no data, so each line must really hold int32_t elements; an int16_t line would have two
    // samples read as one and be overrun.
    return reinterpret_cast<const int32_t *const *>(src);
}

template <bool BE>
void plane16_1(const int16_t *src16, uint8_t *dst, int w, const uint8_t *, int)
{
    const auto *src = reinterpret_cast<const int32_t *>(src16);
    for (int i = 0; i < w; i++)
        store16<BE>(dst, i, word16_1(src[i]));
}

template <bool BE>
void plane16_n(const int16_t *filter, int taps, const int16_t **src, uint8_t *dst, int w,
               const uint8_t *, int)
{
    for (int i = 0; i < w; i++)
        store16<BE>(dst, i, word16_n(filter, taps, lines32(src), i));
}

// The single nearest to 1/65535; 65535 times it rounds to exactly 1.0.
constexpr float kWordToUnit = std::bit_cast<float>(0x37800080u);

inline uint32_t word_to_f32_bits(unsigned w)
{
    // Returned as bits so that store32 can order the bytes. The input is a clamped 16-bit word, so
    // the float planes run from 0.0 to 1.0 in at most 65536 levels, however precise the lines are.
    return std::bit_cast<uint32_t>(float(w) * kWordToUnit);
}

template <bool BE>
void planef32_1(const int16_t *src16, uint8_t *dst, int w, const uint8_t *, int)
{
    const auto *src = reinterpret_cast<const int32_t *>(src16);
    for (int i = 0; i < w; i++)
        store32<BE>(dst, i, word_to_f32_bits(word16_1(src[i])));
}

template <bool BE>
void planef32_n(const int16_t *filter, int taps, const int16_t **src, uint8_t *dst, int w,
                const uint8_t *, int)
{
    for (int i = 0; i < w; i++)
        store32<BE>(dst, i, word_to_f32_bits(word16_n(filter, taps, lines32(src), i)));
}

template <bool BE>
void chroma_pair16(NXPixelFormat, const uint8_t *, const int16_t *filter, int taps,
                   const int16_t **u, const int16_t **v, uint8_t *dst, int w)
{
    // w counts chroma pairs, so the line takes 4 * w bytes. The format and the dither are ignored
    // and U is stored first.
    for (int i = 0; i < w; i++) {
        store16<BE>(dst, 2 * i, word16_n(filter, taps, lines32(u), i));
        store16<BE>(dst, 2 * i + 1, word16_n(filter, taps, lines32(v), i));
    }
}

// Interleaved chroma of the 10- and 12-bit semi-planar formats: U then V,
// each as the N-tap value of depth D moved up by Shift.
template <int D, bool BE, int Shift>
void chroma_pair_d(NXPixelFormat, const uint8_t *, const int16_t *filter, int taps,
                   const int16_t **u, const int16_t **v, uint8_t *dst, int w)
{
    for (int i = 0; i < w; i++) {
        // One rounding term per channel; both channels then run through the same filter in a
        // single pass.
        int32_t acc_u = 1 << (26 - D), acc_v = 1 << (26 - D);
        for (int j = 0; j < taps; j++) {
            acc_u = mac(acc_u, filter[j], u[j][i]);
            acc_v = mac(acc_v, filter[j], v[j][i]);
        }
        store16<BE>(dst, 2 * i, clip_d_n<D>(acc_u) << Shift);
        store16<BE>(dst, 2 * i + 1, clip_d_n<D>(acc_v) << Shift);
    }
}

// Whether a format stores V before U in its interleaved chroma.
bool chroma_pair_swapped(const NXPixFmtDescriptor *d)
{
    // Formats without two chroma components, and RGB, have no order to report.
    if ((d->flags & NX_PIX_FMT_FLAG_RGB) || d->nb_components <= 1 ||
        ((d->flags & NX_PIX_FMT_FLAG_ALPHA) && d->nb_components < 4) || d->nb_components < 3)
        return false;
    const bool planar = d->flags & NX_PIX_FMT_FLAG_PLANAR;
    // U and V within one plane are ordered by their offsets, as in packed formats; in separate
    // planes the plane numbers decide. U at offset 1 and V at offset 0 give true.
    const bool semi_planar = planar && d->comp[1].plane == d->comp[2].plane;
    if (!planar || semi_planar)
        return d->comp[1].offset > d->comp[2].offset;
    return d->comp[1].plane > d->comp[2].plane;
}

void nv12_chroma(NXPixelFormat dst_format, const uint8_t *dither, const int16_t *filter, int taps,
                 const int16_t **u, const int16_t **v, uint8_t *dst, int w)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(dst_format);
    nx_assert0(desc);
    // U goes to byte first of each pair and V to the other one: 0 stores U, V and 1 stores V, U.
    // The descriptor is read here, so the null check has to come before.
    const int first = chroma_pair_swapped(desc) ? 1 : 0;
    for (int i = 0; i < w; i++) {
        // V reads the dither three entries ahead of U, so the two channels do not round in step:
        // at i = 6, U takes entry 6 and V entry 1.
        int32_t acc_u = int32_t(dither[i & 7]) << 12, acc_v = int32_t(dither[(i + 3) & 7]) << 12;
        for (int j = 0; j < taps; j++) {
            acc_u = mac(acc_u, filter[j], u[j][i]);
            acc_v = mac(acc_v, filter[j], v[j][i]);
        }
        dst[2 * i + first] = acc_u < 0 ? 0 : acc_u >= (1 << 27) ? 255 : uint8_t(acc_u >> 19);
        dst[2 * i + 1 - first] = acc_v < 0 ? 0 : acc_v >= (1 << 27) ? 255 : uint8_t(acc_v >> 19);
    }
}

}  // namespace

// The named writers: the selection installs these.
const PXPlaneWriter1 plane8_writer_1 = plane8_1;
const PXPlaneWriterX plane8_writer_n = plane8_n;
// The template arguments are the depth and then true for big-endian. The one-tap and N-tap writers
// of a plane must agree in both, or the format would change with the number of taps.
const PXPlaneWriter1 plane9be_writer_1 = plane_d_1<9, true>;
const PXPlaneWriter1 plane9le_writer_1 = plane_d_1<9, false>;
const PXPlaneWriterX plane9be_writer_n = plane_d_n<9, true>;
const PXPlaneWriterX plane9le_writer_n = plane_d_n<9, false>;
const PXPlaneWriter1 plane10be_writer_1 = plane_d_1<10, true>;
const PXPlaneWriter1 plane10le_writer_1 = plane_d_1<10, false>;
const PXPlaneWriterX plane10be_writer_n = plane_d_n<10, true>;
const PXPlaneWriterX plane10le_writer_n = plane_d_n<10, false>;
const PXPlaneWriter1 plane12be_writer_1 = plane_d_1<12, true>;
const PXPlaneWriter1 plane12le_writer_1 = plane_d_1<12, false>;
const PXPlaneWriterX plane12be_writer_n = plane_d_n<12, true>;
const PXPlaneWriterX plane12le_writer_n = plane_d_n<12, false>;
const PXPlaneWriter1 plane14be_writer_1 = plane_d_1<14, true>;
const PXPlaneWriter1 plane14le_writer_1 = plane_d_1<14, false>;
const PXPlaneWriterX plane14be_writer_n = plane_d_n<14, true>;
const PXPlaneWriterX plane14le_writer_n = plane_d_n<14, false>;
const PXPlaneWriter1 plane16be_writer_1 = plane16_1<true>;
const PXPlaneWriter1 plane16le_writer_1 = plane16_1<false>;
const PXPlaneWriterX plane16be_writer_n = plane16_n<true>;
const PXPlaneWriterX plane16le_writer_n = plane16_n<false>;
// The third argument fills the 16-bit word from the top: 10 + 6 and 12 + 4 bits.
const PXPlaneWriter1 plane10msbbe_writer_1 = plane_d_1<10, true, 6>;
const PXPlaneWriter1 plane10msble_writer_1 = plane_d_1<10, false, 6>;
const PXPlaneWriterX plane10msbbe_writer_n = plane_d_n<10, true, 6>;
const PXPlaneWriterX plane10msble_writer_n = plane_d_n<10, false, 6>;
const PXPlaneWriter1 plane12msbbe_writer_1 = plane_d_1<12, true, 4>;
const PXPlaneWriter1 plane12msble_writer_1 = plane_d_1<12, false, 4>;
const PXPlaneWriterX plane12msbbe_writer_n = plane_d_n<12, true, 4>;
const PXPlaneWriterX plane12msble_writer_n = plane_d_n<12, false, 4>;
// These need int32_t lines like the 16-bit writers, as they share word16_1 and word16_n.
const PXPlaneWriter1 planef32be_writer_1 = planef32_1<true>;
const PXPlaneWriter1 planef32le_writer_1 = planef32_1<false>;
const PXPlaneWriterX planef32be_writer_n = planef32_n<true>;
const PXPlaneWriterX planef32le_writer_n = planef32_n<false>;
const PXChromaWriterX chroma_pair16be_writer = chroma_pair16<true>;
const PXChromaWriterX chroma_pair16le_writer = chroma_pair16<false>;

// Semi-planar formats: the 16-bit-word luma planes share the planar
// arithmetic (10 or 12 bits, moved up by 6, 4 or 0).
const PXChromaWriterX pxs_write_nv12_chromax = nv12_chroma;
// The same instantiation as plane10msble_writer_1, so the two pointers compare equal and cannot
// tell the formats apart. The nv20 luma writers match the plain plane10 ones in the same way.
const PXPlaneWriter1 pxs_write_p010le_plane1 = plane_d_1<10, false, 6>;
const PXPlaneWriter1 pxs_write_p010be_plane1 = plane_d_1<10, true, 6>;
const PXPlaneWriter1 pxs_write_p012le_plane1 = plane_d_1<12, false, 4>;
const PXPlaneWriter1 pxs_write_p012be_plane1 = plane_d_1<12, true, 4>;
const PXPlaneWriter1 pxs_write_nv20le_plane1 = plane_d_1<10, false, 0>;
const PXPlaneWriter1 pxs_write_nv20be_plane1 = plane_d_1<10, true, 0>;
const PXPlaneWriterX pxs_write_p010le_planex = plane_d_n<10, false, 6>;
const PXPlaneWriterX pxs_write_p010be_planex = plane_d_n<10, true, 6>;
const PXPlaneWriterX pxs_write_p012le_planex = plane_d_n<12, false, 4>;
const PXPlaneWriterX pxs_write_p012be_planex = plane_d_n<12, true, 4>;
const PXPlaneWriterX pxs_write_nv20le_planex = plane_d_n<10, false, 0>;
const PXPlaneWriterX pxs_write_nv20be_planex = plane_d_n<10, true, 0>;
// Unlike nv12_chroma, these do not look at the format: a V-first layout would need its own writer
// or swapped line arguments.
const PXChromaWriterX pxs_write_p010le_chromax = chroma_pair_d<10, false, 6>;
const PXChromaWriterX pxs_write_p010be_chromax = chroma_pair_d<10, true, 6>;
const PXChromaWriterX pxs_write_p012le_chromax = chroma_pair_d<12, false, 4>;
const PXChromaWriterX pxs_write_p012be_chromax = chroma_pair_d<12, true, 4>;
const PXChromaWriterX pxs_write_nv20le_chromax = chroma_pair_d<10, false, 0>;
const PXChromaWriterX pxs_write_nv20be_chromax = chroma_pair_d<10, true, 0>;
