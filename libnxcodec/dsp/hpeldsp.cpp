// Portable half-pel kernels and the table set-up.
#include "libnxcodec/dsp/hpeldsp.h"

namespace {

// Position 0 full, 1 horizontal, 2 vertical, 3 centre. Rounding picks
// between the rounding and truncating interpolations; the average with the
// destination always rounds up.
template <int Width, int Pos, bool Avg, bool Round>
void hpel(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    // A zero or negative h writes nothing. The product y * line_size is signed, so a negative
    // line_size walks both blocks upwards through memory.
    for (int y = 0; y < h; y++) {
        // s1 is formed for every position but read only by the vertical and centre forms. Those
        // two need one more source row than they write, while the full and horizontal forms touch
        // exactly h rows.
        const uint8_t *s0 = src + y * line_size, *s1 = s0 + line_size;
        uint8_t *d = dst + y * line_size;
        for (int x = 0; x < Width; x++) {
            // The sum is taken in int, where four samples plus the bias reach at most 4 * 255 + 2
            // = 1022, so nothing wraps before the shift. In the centre form the bias is 2 when
            // Round is set and 1 otherwise: samples 1, 2, 2, 1 sum to 6 and give (6 + 2) >> 2 = 2
            // or (6 + 1) >> 2 = 1.
            unsigned v;
            if constexpr (Pos == 0)
                v = s0[x];
            else if constexpr (Pos == 1)
                v = (s0[x] + s0[x + 1] + Round) >> 1;
            else if constexpr (Pos == 2)
                v = (s0[x] + s1[x] + Round) >> 1;
            else
                v = (s0[x] + s0[x + 1] + s1[x] + s1[x + 1] + 1 + Round) >> 2;
            // Round does not reach this second average. With neighbours 10 and 11 over a
            // destination of 8, the rounding form computes 11 and then (8 + 11 + 1) >> 1 = 10,
            // while the truncating form computes 10 and then (8 + 10 + 1) >> 1 = 9.
            if constexpr (Avg)
                v = (d[x] + v + 1) >> 1;
            // Averages of bytes never exceed 255, so the cast loses nothing and no clamp is
            // needed.
            d[x] = static_cast<uint8_t>(v);
        }
    }
}

} // namespace

// Gives one instantiation of the template an external name and the plain signature that KRHpelFunc
// demands. Round has no effect at position 0, so this copy also serves column 0 of the truncating
// table.
void kr_hpel_put16_full(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<16, 0, false, true>(dst, src, line_size, h);
}
// Reads 17 samples from each row, because column 15 is averaged with column 16.
void kr_hpel_put16_h(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<16, 1, false, true>(dst, src, line_size, h);
}
// Reads row h of the source as well, since the last output row is averaged with the one beneath
// it.
void kr_hpel_put16_v(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<16, 2, false, true>(dst, src, line_size, h);
}
// Needs both the extra column and the extra row: for h = 16 the source area is 17 x 17.
void kr_hpel_put16_hv(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<16, 3, false, true>(dst, src, line_size, h);
}
// The 8-wide kernels differ from the 16-wide ones only in the Width argument, so a change to the
// arithmetic in hpel reaches all widths together.
void kr_hpel_put8_full(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<8, 0, false, true>(dst, src, line_size, h);
}
void kr_hpel_put8_h(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<8, 1, false, true>(dst, src, line_size, h);
}
void kr_hpel_put8_v(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<8, 2, false, true>(dst, src, line_size, h);
}
void kr_hpel_put8_hv(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<8, 3, false, true>(dst, src, line_size, h);
}
void kr_hpel_put4_full(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<4, 0, false, true>(dst, src, line_size, h);
}
void kr_hpel_put4_h(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<4, 1, false, true>(dst, src, line_size, h);
}
void kr_hpel_put4_v(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<4, 2, false, true>(dst, src, line_size, h);
}
void kr_hpel_put4_hv(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<4, 3, false, true>(dst, src, line_size, h);
}
void kr_hpel_put2_full(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<2, 0, false, true>(dst, src, line_size, h);
}
void kr_hpel_put2_h(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<2, 1, false, true>(dst, src, line_size, h);
}
void kr_hpel_put2_v(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<2, 2, false, true>(dst, src, line_size, h);
}
void kr_hpel_put2_hv(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<2, 3, false, true>(dst, src, line_size, h);
}
// The avg kernels read dst before writing it, so the destination must already hold the first
// prediction. With h = 0 it stays as it was.
void kr_hpel_avg16_full(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<16, 0, true, true>(dst, src, line_size, h);
}
void kr_hpel_avg16_h(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<16, 1, true, true>(dst, src, line_size, h);
}
void kr_hpel_avg16_v(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<16, 2, true, true>(dst, src, line_size, h);
}
// Two roundings happen in turn here, first over the four source samples and then against dst, so
// the result can differ from a single average over all five values.
void kr_hpel_avg16_hv(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<16, 3, true, true>(dst, src, line_size, h);
}
void kr_hpel_avg8_full(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<8, 0, true, true>(dst, src, line_size, h);
}
void kr_hpel_avg8_h(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<8, 1, true, true>(dst, src, line_size, h);
}
void kr_hpel_avg8_v(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<8, 2, true, true>(dst, src, line_size, h);
}
void kr_hpel_avg8_hv(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<8, 3, true, true>(dst, src, line_size, h);
}
void kr_hpel_avg4_full(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<4, 0, true, true>(dst, src, line_size, h);
}
void kr_hpel_avg4_h(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<4, 1, true, true>(dst, src, line_size, h);
}
void kr_hpel_avg4_v(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<4, 2, true, true>(dst, src, line_size, h);
}
void kr_hpel_avg4_hv(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<4, 3, true, true>(dst, src, line_size, h);
}
void kr_hpel_avg2_full(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<2, 0, true, true>(dst, src, line_size, h);
}
void kr_hpel_avg2_h(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<2, 1, true, true>(dst, src, line_size, h);
}
void kr_hpel_avg2_v(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<2, 2, true, true>(dst, src, line_size, h);
}
void kr_hpel_avg2_hv(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<2, 3, true, true>(dst, src, line_size, h);
}
// Truncating form: samples 10 and 11 give 10, where kr_hpel_put16_h gives 11. Equal neighbours
// give the same result in both.
void kr_hpel_put_no_round16_h(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<16, 1, false, false>(dst, src, line_size, h);
}
void kr_hpel_put_no_round16_v(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<16, 2, false, false>(dst, src, line_size, h);
}
// The bias of 1 instead of 2 changes the result only when the four-sample sum leaves remainder 2
// on division by 4. A sum of 7 gives 2 either way.
void kr_hpel_put_no_round16_hv(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<16, 3, false, false>(dst, src, line_size, h);
}
void kr_hpel_put_no_round8_h(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<8, 1, false, false>(dst, src, line_size, h);
}
void kr_hpel_put_no_round8_v(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<8, 2, false, false>(dst, src, line_size, h);
}
void kr_hpel_put_no_round8_hv(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<8, 3, false, false>(dst, src, line_size, h);
}
// Only the interpolation truncates; the blend with dst still rounds up, as in the other avg
// kernels.
void kr_hpel_avg_no_round16_h(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<16, 1, true, false>(dst, src, line_size, h);
}
void kr_hpel_avg_no_round16_v(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<16, 2, true, false>(dst, src, line_size, h);
}
void kr_hpel_avg_no_round16_hv(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
{
    hpel<16, 3, true, false>(dst, src, line_size, h);
}

// Fills the portable kernels first and lets the x86 set-up run over the finished table, so any
// slot it does not write keeps a working portable function. The flags are not looked at here, only
// passed on.
void kr_hpeldsp_setup(KRHpelDSPFuncs *c, int flags)
{
    // The row order 16, 8, 4, 2 and the column order full, h, v, hv must match the indexing
    // documented for KRHpelDSPFuncs. All entries share one signature, so the compiler would not
    // notice two that were swapped.
    static constexpr KRHpelFunc put[4][4] = {
        {kr_hpel_put16_full, kr_hpel_put16_h, kr_hpel_put16_v, kr_hpel_put16_hv},
        {kr_hpel_put8_full, kr_hpel_put8_h, kr_hpel_put8_v, kr_hpel_put8_hv},
        {kr_hpel_put4_full, kr_hpel_put4_h, kr_hpel_put4_v, kr_hpel_put4_hv},
        {kr_hpel_put2_full, kr_hpel_put2_h, kr_hpel_put2_v, kr_hpel_put2_hv},
    };
    static constexpr KRHpelFunc avg[4][4] = {
        {kr_hpel_avg16_full, kr_hpel_avg16_h, kr_hpel_avg16_v, kr_hpel_avg16_hv},
        {kr_hpel_avg8_full, kr_hpel_avg8_h, kr_hpel_avg8_v, kr_hpel_avg8_hv},
        {kr_hpel_avg4_full, kr_hpel_avg4_h, kr_hpel_avg4_v, kr_hpel_avg4_hv},
        {kr_hpel_avg2_full, kr_hpel_avg2_h, kr_hpel_avg2_v, kr_hpel_avg2_hv},
    };
    // Column 0 reuses the ordinary copies because there is nothing to round at a full-sample
    // position.
    static constexpr KRHpelFunc put_no_round[2][4] = {
        {kr_hpel_put16_full, kr_hpel_put_no_round16_h, kr_hpel_put_no_round16_v,
         kr_hpel_put_no_round16_hv},
        {kr_hpel_put8_full, kr_hpel_put_no_round8_h, kr_hpel_put_no_round8_v,
         kr_hpel_put_no_round8_hv},
    };
    // A single row, since the truncating average exists for 16-wide blocks alone.
    static constexpr KRHpelFunc avg_no_round[4] = {kr_hpel_avg16_full, kr_hpel_avg_no_round16_h,
                                                   kr_hpel_avg_no_round16_v,
                                                   kr_hpel_avg_no_round16_hv};
    // The w < 2 test guards put_no_round, whose local table has two rows and whose member has
    // three. Without it, w = 2 would read past the local table and w = 3 would also write past the
    // member.
    for (int w = 0; w < 4; w++)
        for (int p = 0; p < 4; p++) {
            c->put[w][p] = put[w][p];
            c->avg[w][p] = avg[w][p];
            if (w < 2)
                c->put_no_round[w][p] = put_no_round[w][p];
        }
    // Kept apart from the loop above because avg_no_round has no width index.
    for (int p = 0; p < 4; p++)
        c->avg_no_round[p] = avg_no_round[p];
    // Must stay last: run earlier, its choices would be overwritten by the portable pointers.
    kr_hpeldsp_setup_x86(c, flags);
}
