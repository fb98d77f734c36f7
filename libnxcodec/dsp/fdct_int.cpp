// Integer forward DCTs: the fast AAN factorisation (8 fraction bits, no
// descaling) and the accurate 12-multiplication form (13 fraction bits) at
// two depths, each with its 2-4-8 variant.
#include "libnxcodec/dsp/dct_wrap.h"
#include "libnxcodec/dsp/fdctdsp.h"

namespace {

int32_t mul8(int32_t v, int32_t c)
{
    return wmul(v, c) >> 8;
}

int32_t descale(int32_t v, int n)
{
    return wadd(v, 1 << (n - 1)) >> n;
}

// Eight inputs of a row (step 1) or column (step 8) of the block.
struct Line {
    int16_t *p;
    int step;
    int32_t operator[](int i) const { return p[i * step]; }
    void set(int i, int32_t v) { p[i * step] = low16(v); }
};

struct Butterfly {
    int32_t tmp0, tmp1, tmp2, tmp3, tmp4, tmp5, tmp6, tmp7;
    explicit Butterfly(const Line &x)
        : tmp0(wadd(x[0], x[7])), tmp1(wadd(x[1], x[6])), tmp2(wadd(x[2], x[5])),
          tmp3(wadd(x[3], x[4])), tmp4(wsub(x[3], x[4])), tmp5(wsub(x[2], x[5])),
          tmp6(wsub(x[1], x[6])), tmp7(wsub(x[0], x[7]))
    {
    }
};

// Fast even part on four values, outputs to positions o0 (frequency 0),
// o4, o2, o6 of the line.
void fast_even(Line &y, int32_t tmp0, int32_t tmp1, int32_t tmp2, int32_t tmp3, int o0, int o4,
               int o2, int o6)
{
    const int32_t tmp10 = wadd(tmp0, tmp3), tmp13 = wsub(tmp0, tmp3);
    const int32_t tmp11 = wadd(tmp1, tmp2), tmp12 = wsub(tmp1, tmp2);
    y.set(o0, wadd(tmp10, tmp11));
    y.set(o4, wsub(tmp10, tmp11));
    const int32_t z1 = mul8(wadd(tmp12, tmp13), 181);
    y.set(o2, wadd(tmp13, z1));
    y.set(o6, wsub(tmp13, z1));
}

void fast_1d(Line y)
{
    const Butterfly b(y);
    fast_even(y, b.tmp0, b.tmp1, b.tmp2, b.tmp3, 0, 4, 2, 6);
    const int32_t t10 = wadd(b.tmp4, b.tmp5), t11 = wadd(b.tmp5, b.tmp6),
                  t12 = wadd(b.tmp6, b.tmp7);
    const int32_t z5 = mul8(wsub(t10, t12), 98);
    const int32_t z2 = wadd(mul8(t10, 139), z5);
    const int32_t z4 = wadd(mul8(t12, 334), z5);
    const int32_t z3 = mul8(t11, 181);
    const int32_t z11 = wadd(b.tmp7, z3), z13 = wsub(b.tmp7, z3);
    y.set(5, wadd(z13, z2));
    y.set(3, wsub(z13, z2));
    y.set(1, wadd(z11, z4));
    y.set(7, wsub(z11, z4));
}

// Accurate even part. Row pass (Column false): frequency 0 and 4 shifted
// left by P, the others descaled by 13 - P. Column pass: descaled by S and
// 13 + S.
template <int P, int S, bool Column>
void accurate_even(Line &y, int32_t tmp0, int32_t tmp1, int32_t tmp2, int32_t tmp3, int o0,
                   int o4, int o2, int o6)
{
    constexpr int N = Column ? 13 + S : 13 - P;
    const int32_t tmp10 = wadd(tmp0, tmp3), tmp13 = wsub(tmp0, tmp3);
    const int32_t tmp11 = wadd(tmp1, tmp2), tmp12 = wsub(tmp1, tmp2);
    if constexpr (Column) {
        y.set(o0, descale(wadd(tmp10, tmp11), S));
        y.set(o4, descale(wsub(tmp10, tmp11), S));
    } else {
        y.set(o0, wshl(wadd(tmp10, tmp11), P));
        y.set(o4, wshl(wsub(tmp10, tmp11), P));
    }
    const int32_t z1 = wmul(wadd(tmp12, tmp13), 4433);
    y.set(o2, descale(wadd(z1, wmul(tmp13, 6270)), N));
    y.set(o6, descale(wsub(z1, wmul(tmp12, 15137)), N));
}

template <int P, int S, bool Column>
void accurate_1d(Line y)
{
    constexpr int N = Column ? 13 + S : 13 - P;
    const Butterfly b(y);
    accurate_even<P, S, Column>(y, b.tmp0, b.tmp1, b.tmp2, b.tmp3, 0, 4, 2, 6);
    int32_t z1 = wadd(b.tmp4, b.tmp7), z2 = wadd(b.tmp5, b.tmp6);
    int32_t z3 = wadd(b.tmp4, b.tmp6), z4 = wadd(b.tmp5, b.tmp7);
    const int32_t z5 = wmul(wadd(z3, z4), 9633);
    const int32_t p4 = wmul(b.tmp4, 2446), p5 = wmul(b.tmp5, 16819), p6 = wmul(b.tmp6, 25172),
                  p7 = wmul(b.tmp7, 12299);
    z1 = wmul(z1, -7373);
    z2 = wmul(z2, -20995);
    z3 = wadd(wmul(z3, -16069), z5);
    z4 = wadd(wmul(z4, -3196), z5);
    y.set(7, descale(wadd(p4, wadd(z1, z3)), N));
    y.set(5, descale(wadd(p5, wadd(z2, z4)), N));
    y.set(3, descale(wadd(p6, wadd(z2, z3)), N));
    y.set(1, descale(wadd(p7, wadd(z1, z4)), N));
}

// The field split of a 2-4-8 column: sums to rows 0 4 2 6, differences to
// rows 1 5 3 7, each through Even.
template <typename Even>
void field_column(Line y, Even even)
{
    const int32_t x0 = y[0], x1 = y[1], x2 = y[2], x3 = y[3], x4 = y[4], x5 = y[5], x6 = y[6],
                  x7 = y[7];
    even(y, wadd(x0, x1), wadd(x2, x3), wadd(x4, x5), wadd(x6, x7), 0, 4, 2, 6);
    // Sums tmp10 = tmp0 + tmp3 ...; differences tmp10 = tmp4 + tmp7: the
    // same even part with the field differences in place of the sums.
    even(y, wsub(x0, x1), wsub(x2, x3), wsub(x4, x5), wsub(x6, x7), 1, 5, 3, 7);
}

template <int P, int S>
void accurate(int16_t *block)
{
    for (int r = 0; r < 8; r++)
        accurate_1d<P, S, false>(Line{block + 8 * r, 1});
    for (int c = 0; c < 8; c++)
        accurate_1d<P, S, true>(Line{block + c, 8});
}

template <int P, int S>
void accurate_248(int16_t *block)
{
    for (int r = 0; r < 8; r++)
        accurate_1d<P, S, false>(Line{block + 8 * r, 1});
    for (int c = 0; c < 8; c++)
        field_column(Line{block + c, 8}, accurate_even<P, S, true>);
}

} // namespace

void kr_fdct_fast_int(int16_t *block)
{
    for (int r = 0; r < 8; r++)
        fast_1d(Line{block + 8 * r, 1});
    for (int c = 0; c < 8; c++)
        fast_1d(Line{block + c, 8});
}

void kr_fdct_fast_int_248(int16_t *block)
{
    for (int r = 0; r < 8; r++)
        fast_1d(Line{block + 8 * r, 1});
    for (int c = 0; c < 8; c++)
        field_column(Line{block + c, 8}, fast_even);
}

void kr_fdct_accurate_8(int16_t *block)
{
    accurate<4, 4>(block);
}
void kr_fdct_accurate_248_8(int16_t *block)
{
    accurate_248<4, 4>(block);
}
void kr_fdct_accurate_10(int16_t *block)
{
    accurate<1, 2>(block);
}
void kr_fdct_accurate_248_10(int16_t *block)
{
    accurate_248<1, 2>(block);
}
