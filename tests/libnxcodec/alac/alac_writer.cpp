/*
 * Builds ALAC packets and the matching decoder configuration, so that tests can feed a decoder
 * streams whose exact output is known. A packet is a row of elements, each holding one or two
 * channels, closed by an end tag. Compressed elements split off low bytes, optionally mix the
 * pair, predict each channel and write the residuals as adaptive Rice codes. Prediction and Rice
 * history follow the decoder's state step by step, so arithmetic here must match it bit for bit.
 * The caller picks the coding parameters; nothing searches for small output.
 */
#include "tests/libnxcodec/alac/alac_writer.h"

#include <cassert>

namespace {

// Keeps the low bits of v and copies the top kept bit upwards, so 0xFFFF at 16 bits becomes -1.
// The width must lie in 1..32, as the shift is 32 - bits.
int32_t sext(uint32_t v, int bits)
{
    return (int32_t)(v << (32 - bits)) >> (32 - bits);
}

// Floor of the base-2 logarithm. Zero is mapped to 0 because __builtin_clz is undefined for it,
// and rice does pass a history of 0.
int ilog2(uint32_t v)
{
    return v ? 31 - __builtin_clz(v) : 0;
}

int sgn(int32_t v)
{
    return (v > 0) - (v < 0);
}

void put32(std::vector<uint8_t> *out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out->push_back((uint8_t)(v >> s));
}

// The value x under the decoder's scalar code for parameter k and escape
// width w.
void scalar(BitString *bits, uint32_t x, int k, int w)
{
    // With k = 1 the divisor below would be 1 and leave no remainder, so the value is a bare unary
    // count. k must be at least 1.
    if (k == 1) {
        if (x < 9) {
            bits->append(~0ull, (int)x);
            bits->append(0, 1);
            return;
        }
    } else {
        const uint32_t m = (1u << k) - 1;
        const uint32_t q = x / m, r = x % m;
        if (q < 9) {
            bits->append(~0ull, (int)q);
            bits->append(0, 1);
            // Remainders are stored plus one, so a k-bit field never starts with k - 1 zeros;
            // those zeros alone mean remainder 0 and save a bit. For k = 4, x = 2 gives 0 then
            // 0011, and x = 15 gives 10 then 000.
            if (r)
                bits->append(r + 1, k);
            else
                bits->append(0, k - 1);
            return;
        }
    }
    // Nine ones cannot start a normal code, whose count stops at eight, so they announce the raw
    // value in w bits.
    bits->append(0x1ff, 9);
    assert(w == 32 || x < (1ull << w));
    bits->append(x, w);
}

// Residuals that make the decoder's adaptive predictor reproduce s.
std::vector<int32_t> predict(const std::vector<int32_t> &s, int bps, const AlacChannelCoding &c)
{
    const int n = (int)s.size();
    std::vector<int32_t> e(n);
    if (!n)
        return e;
    e[0] = s[0];
    const int order = c.order;
    if (order == 0) {
        e = s;
        return e;
    }
    int16_t coefs[32] = {};
    // Default weights put 1.0, scaled by quant, on the newest sample, so prediction starts as
    // "same as the previous sample". element writes the same default into the header; the two must
    // agree.
    if (c.coefs.empty())
        coefs[order - 1] = (int16_t)(1 << c.quant);
    else
        for (int j = 0; j < order; j++)
            coefs[j] = c.coefs[j];
    int i = 1;
    // The first order samples lack enough history and are coded as differences from their
    // predecessor. Order 31 keeps that mode for the whole channel.
    for (; i < n && (order == 31 || i <= order); i++)
        e[i] = sext((uint32_t)s[i] - (uint32_t)s[i - 1], bps);
    for (; i < n; i++) {
        // The sample just before the window is the base; weights apply to distances from it. With
        // order 1, quant 9, weight 512 and samples 10, 12, 15, the last has d = 10, sum = 1024, p
        // = 2 and residual 3.
        const int32_t d = s[i - order - 1];
        int32_t sum = 0;
        for (int j = 0; j < order; j++)
            sum = (int32_t)((uint32_t)sum +
                            ((uint32_t)s[i - order + j] - (uint32_t)d) * (uint32_t)coefs[j]);
        // Adds half a unit before the shift to round, which needs quant to be at least 1.
        const int64_t p = ((int64_t)sum + (1ll << (c.quant - 1))) >> c.quant;
        e[i] = sext((uint32_t)s[i] - (uint32_t)p - (uint32_t)d, bps);
        int32_t err = e[i];
        const int es = sgn(err);
        // Moves each weight by at most one step towards a smaller error, oldest sample first, and
        // stops once the remaining error reaches zero or changes sign. In the example above the
        // weight becomes 513.
        for (int j = 0; es && j < order && (int64_t)es * err > 0; j++) {
            const int32_t v = (int32_t)((uint32_t)d - (uint32_t)s[i - order + j]);
            const int g = sgn(v) * es;
            coefs[j] = (int16_t)(coefs[j] - g);
            const int32_t vg = (int32_t)((uint32_t)v * (uint32_t)g);
            err = (int32_t)((uint32_t)err - (uint32_t)(vg >> c.quant) * (uint32_t)(j + 1));
        }
    }
    return e;
}

} // namespace

// The fields add up to the 36 bytes announced in the first one, all big-endian.
std::vector<uint8_t> alac_config_atom(const AlacStreamConfig &cfg)
{
    std::vector<uint8_t> a;
    put32(&a, 36);
    for (char ch : {'a', 'l', 'a', 'c'})
        a.push_back((uint8_t)ch);
    put32(&a, 0);                // version and flags
    put32(&a, cfg.frame_length); // 12
    a.push_back(0);              // compatible version
    a.push_back((uint8_t)cfg.bit_depth);
    a.push_back((uint8_t)cfg.rice_history_mult);
    a.push_back((uint8_t)cfg.rice_initial_history);
    a.push_back((uint8_t)cfg.rice_limit);
    a.push_back((uint8_t)cfg.channels);
    a.push_back(0); // maximum run (16 bits)
    a.push_back(255);
    put32(&a, 0); // maximum frame bytes
    put32(&a, 0); // average bit rate
    put32(&a, cfg.sample_rate);
    return a;
}

void AlacWriter::rice(BitString *bits, const std::vector<int32_t> &residual, int bps,
                      unsigned history_mult) const
{
    const int n = (int)residual.size();
    uint32_t history = (uint32_t)cfg_.rice_initial_history;
    uint32_t sign_modifier = 0;
    for (int i = 0; i < n; i++) {
        const int32_t e = residual[i];
        // Zig-zag folds the sign into the low bit: 4 becomes 8 and -1 becomes 1.
        uint32_t zz = ((uint32_t)e << 1) ^ (uint32_t)(e >> 31);
        if (bps < 32)
            zz &= (1u << bps) - 1;
        int k = ilog2((history >> 9) + 3);
        if (k > cfg_.rice_limit)
            k = cfg_.rice_limit;
        // After a zero run that ended below the 0xffff cap the next residual is nonzero, so its
        // code is written one smaller.
        assert(zz >= sign_modifier);
        scalar(bits, zz - sign_modifier, k, bps);
        sign_modifier = 0;
        // History follows the full zig-zag value, not the reduced one. From 10 with multiplier 40,
        // a value of 8 gives 10 + 320 - 0 = 330.
        if (zz > 0xffff)
            history = 0xffff;
        else
            history += zz * history_mult - ((history * history_mult) >> 9);
        // Low history obliges a run length here, even a run of 0, unless no sample is left.
        if (history < 128 && i + 1 < n) {
            k = 7 - ilog2(history) + (int)((history + 16) >> 6);
            if (k > cfg_.rice_limit)
                k = cfg_.rice_limit;
            uint32_t block = 0;
            while (i + 1 + (int)block < n && block < 0xffff && residual[i + 1 + block] == 0)
                block++;
            scalar(bits, block, k, 16);
            // Skips the residuals covered by the run; the loop's own increment then reaches the
            // one after it.
            i += (int)block;
            sign_modifier = 1;
            history = 0;
        }
    }
}

void AlacWriter::coded_pair(const int32_t *ch0, const int32_t *ch1, int n,
                            const AlacElementCoding &c, std::vector<int32_t> *x,
                            std::vector<int32_t> *y, std::vector<int32_t> *lo0,
                            std::vector<int32_t> *lo1) const
{
    const int eb = c.extra_bytes * 8;
    // The difference of two values needs one bit more than either, hence the + 1. The result must
    // not exceed 32.
    const int bps = cfg_.bit_depth - eb + 1;
    x->resize(n);
    y->resize(n);
    lo0->assign(n, 0);
    lo1->assign(n, 0);
    for (int i = 0; i < n; i++) {
        const int32_t hi0 = ch0[i] >> eb, hi1 = ch1[i] >> eb;
        if (eb) {
            (*lo0)[i] = (int32_t)((uint32_t)ch0[i] & ((1u << eb) - 1));
            (*lo1)[i] = (int32_t)((uint32_t)ch1[i] & ((1u << eb) - 1));
        }
        // Stores the difference and a weighted mix, from which both channels can be recovered
        // exactly. For 10 and 4 with weight 1 and shift 2, y = 6 and x = 4 + (6 >> 2) = 5; undoing
        // it gives 5 - 1 = 4, then 4 + 6 = 10.
        if (c.weight) {
            const int32_t u = (int32_t)((uint32_t)hi0 - (uint32_t)hi1);
            const int32_t wu = (int32_t)((uint32_t)c.weight * (uint32_t)sext((uint32_t)u, bps));
            (*y)[i] = sext((uint32_t)u, bps);
            (*x)[i] = sext((uint32_t)hi1 + (uint32_t)(wu >> c.shift), bps);
        } else {
            (*x)[i] = sext((uint32_t)hi0, bps);
            (*y)[i] = sext((uint32_t)hi1, bps);
        }
    }
}

void AlacWriter::element(BitString *bits, int type, const int32_t *ch0, const int32_t *ch1,
                         int n, const AlacElementCoding &c) const
{
    const int channels = type == ALAC_CPE ? 2 : 1;
    const int eb = c.extra_bytes * 8;
    bits->append(type, 3);
    bits->append(0, 4);  // instance tag
    bits->append(0, 12); // unused
    bits->append(c.has_size, 1);
    bits->append(c.extra_bytes, 2);
    bits->append(c.verbatim, 1);
    if (c.has_size)
        bits->append((uint32_t)n, 32);
    const int ss = cfg_.bit_depth;
    // Verbatim samples keep the full depth and interleave the pair, whatever extra_bytes says in
    // the header. One 16-bit mono sample with a count takes 23 + 32 + 16 = 71 bits.
    if (c.verbatim) {
        for (int i = 0; i < n; i++) {
            bits->append((uint32_t)ch0[i], ss);
            if (channels == 2)
                bits->append((uint32_t)ch1[i], ss);
        }
        return;
    }
    const int bps = ss - eb + channels - 1;
    std::vector<int32_t> coded[2], lo[2];
    if (channels == 2) {
        coded_pair(ch0, ch1, n, c, &coded[0], &coded[1], &lo[0], &lo[1]);
    } else {
        coded[0].resize(n);
        lo[0].assign(n, 0);
        for (int i = 0; i < n; i++) {
            coded[0][i] = sext((uint32_t)(ch0[i] >> eb), bps);
            if (eb)
                lo[0][i] = (int32_t)((uint32_t)ch0[i] & ((1u << eb) - 1));
        }
    }
    bits->append(channels == 2 ? c.shift : 0, 8);
    bits->append(channels == 2 ? c.weight : 0, 8);
    for (int ch = 0; ch < channels; ch++) {
        const AlacChannelCoding &cc = c.ch[ch];
        bits->append(cc.prediction_type, 4);
        bits->append(cc.quant, 4);
        bits->append(cc.rice_mult, 3);
        bits->append(cc.order, 5);
        // Oldest-sample weight last, as the decoder reads them backwards.
        for (int j = cc.order - 1; j >= 0; j--) {
            int16_t v = 0;
            if (cc.coefs.empty())
                v = j == cc.order - 1 ? (int16_t)(1 << cc.quant) : 0;
            else
                v = cc.coefs[j];
            bits->append((uint16_t)v, 16);
        }
    }
    // Low bits of both channels alternate per sample and come before any residual, whereas the
    // residuals follow one whole channel at a time.
    if (eb)
        for (int i = 0; i < n; i++)
            for (int ch = 0; ch < channels; ch++)
                bits->append((uint32_t)lo[ch][i], eb);
    for (int ch = 0; ch < channels; ch++) {
        const std::vector<int32_t> e = predict(coded[ch], bps, c.ch[ch]);
        // rice_mult counts quarters of the configured multiplier: with 40 configured, 4 gives 40
        // and 2 gives 20.
        rice(bits, e, bps, (unsigned)(c.ch[ch].rice_mult * cfg_.rice_history_mult / 4));
    }
}

void AlacWriter::end(BitString *bits)
{
    bits->append(ALAC_END, 3);
    while (bits->size() % 8)
        bits->append(0, 1);
}

// Valid for 1 to 8 channels; in each row the pairs count twice and add up to the channel count.
std::vector<int> AlacWriter::element_types(int channels)
{
    static const std::vector<int> seqs[8] = {
        {ALAC_SCE},
        {ALAC_CPE},
        {ALAC_SCE, ALAC_CPE},
        {ALAC_SCE, ALAC_CPE, ALAC_SCE},
        {ALAC_SCE, ALAC_CPE, ALAC_CPE},
        {ALAC_SCE, ALAC_CPE, ALAC_CPE, ALAC_LFE},
        {ALAC_SCE, ALAC_CPE, ALAC_CPE, ALAC_SCE, ALAC_LFE},
        {ALAC_SCE, ALAC_CPE, ALAC_CPE, ALAC_CPE, ALAC_LFE},
    };
    return seqs[channels - 1];
}

// Position counts coded channels, not elements. A pair's two planes must be neighbours, since
// packet looks up the first and takes the next plane as the second.
int AlacWriter::plane_of(int channels, int position)
{
    // Channel order of the coded elements: centre first, then the pairs.
    static const int planes[8][8] = {
        {0},
        {0, 1},
        {2, 0, 1},
        {2, 0, 1, 3},
        {2, 0, 1, 3, 4},
        {2, 0, 1, 4, 5, 3},
        {2, 0, 1, 4, 5, 6, 3},
        {2, 6, 7, 0, 1, 4, 5, 3},
    };
    return planes[channels - 1][position];
}

std::vector<uint8_t> AlacWriter::packet(const std::vector<std::vector<int32_t>> &planes,
                                        int start, int n, const AlacElementCoding &coding) const
{
    BitString bits;
    int pos = 0;
    const int channels = (int)planes.size();
    for (int type : element_types(channels)) {
        const int p = plane_of(channels, pos);
        // A copy per element keeps the extra byte forced on a 32-bit pair from reaching the single
        // channels. Without that byte the pair would need 33-bit values.
        AlacElementCoding c = coding;
        // A 32-bit pair needs at least one byte outside the coded samples.
        if (type == ALAC_CPE && cfg_.bit_depth == 32 && !c.extra_bytes)
            c.extra_bytes = 1;
        element(&bits, type, planes[p].data() + start,
                type == ALAC_CPE ? planes[p + 1].data() + start : nullptr, n, c);
        pos += type == ALAC_CPE ? 2 : 1;
    }
    end(&bits);
    return bits.bytes();
}
