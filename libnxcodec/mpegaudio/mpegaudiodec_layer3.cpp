// Layer III: side information, main data through the bit reservoir, scale
// factors and Huffman-coded spectra.
#include <cstring>

#include "libnxcodec/mpegaudio/mpegaudiodata.h"
#include "libnxcodec/mpegaudio/mpegaudiodec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/vlc.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"

namespace {

// Turns a layer III frame into subband samples. The side information fills the granules, then the
// reader is placed on the main data, which may start in bytes kept from earlier frames. Per
// granule, both channels get scale factors, exponents and a Huffman-decoded spectrum before the
// stereo stage, which needs the two together; reordering, alias reduction and the IMDCT follow.
// While the reader is in the reservoir, frame_reader.data is set and appended counts the frame
// bytes copied behind the reservoir, so that codes can cross the border; positions are relative to
// the current reader and change when it switches.
int reader_pos(const KRMPAudioDecContext *s)
{
    return kr_br_count(&s->reader);
}

// Moves from the reservoir to the frame once the reservoir's own bytes
// are used up; the positions follow the reader.
void switch_reader(KRMPAudioDecContext *s, int *pos, int *end, int *end2)
{
    // The appended bytes are copies of the frame, so the reservoir's own data ends that much
    // before the reader's end.
    if (!s->frame_reader.data || *pos < s->reader.bit_size - 8 * s->appended)
        return;
    s->reader = s->frame_reader;
    s->frame_reader.data = nullptr;
    s->appended = 0;
    // Bits already read from the appended copy are skipped in the frame. With end = 800, end2 =
    // 1000 and pos = 812, a frame reader at bit 272 goes to 284, and end2 becomes 1000 + 284 - 812
    // = 472, still 188 bits ahead.
    kr_br_skip_long(&s->reader, *pos - *end);
    *end2 = *end = *end2 + reader_pos(s) - *pos;
    *pos = reader_pos(s);
}

int read_side_info(KRMPAudioDecContext *s, int *main_data_begin)
{
    KRBitReader *br = &s->reader;
    const int channels = s->h.channels;
    const int granules = s->h.low_rates ? 1 : 2;
    int ret;
    if (s->h.low_rates) {
        // The side information has a fixed size: 8 + 2 bits and 63 per channel make 136 bits for
        // stereo, 8 + 1 + 63 make 72 for mono.
        if ((ret = kr_mpa_check_crc(s, channels == 2 ? 136 : 72)) < 0)
            return ret;
        *main_data_begin = kr_br_read(br, 8);
        kr_br_skip(br, channels);
    } else {
        // Here a granule takes 59 bits per channel: 9 + 3 + 2 x 4 + 4 x 59 = 256 for stereo and 9
        // + 5 + 4 + 2 x 59 = 136 for mono.
        if ((ret = kr_mpa_check_crc(s, channels == 2 ? 256 : 136)) < 0)
            return ret;
        *main_data_begin = kr_br_read(br, 9);
        kr_br_skip(br, channels == 2 ? 3 : 5);
        for (int ch = 0; ch < channels; ch++) {
            // The first granule has nothing to share scale factors with; only the second one can
            // reuse them.
            s->granules[ch][0].scfsi = 0;
            s->granules[ch][1].scfsi = (uint8_t)kr_br_read(br, 4);
        }
    }

    const int ri = s->h.rate_index;
    for (int gr = 0; gr < granules; gr++) {
        for (int ch = 0; ch < channels; ch++) {
            KRMPAudioGranule *g = &s->granules[ch][gr];
            g->part2_3_length = kr_br_read(br, 12);
            g->big_values = kr_br_read(br, 9);
            // 288 pairs fill the 576 values of the spectrum; more would write past its end.
            if (g->big_values > 288) {
                nx_log(s->nxctx, NX_LOG_ERROR, "big_values too big\n");
                return NXERROR_INVALIDDATA;
            }
            g->global_gain = kr_br_read(br, 8);
            // The gain counts in quarter powers of two, so 2 less is a factor of 2^(-1/2), the
            // scaling of mid/side stereo.
            if ((s->h.mode_extension & 3) == 2)
                g->global_gain -= 2;
            g->scalefac_compress = kr_br_read(br, s->h.low_rates ? 9 : 4);
            int end0, end1;
            if (kr_br_read1(br)) {
                g->block_type = (uint8_t)kr_br_read(br, 2);
                if (!g->block_type) {
                    nx_log(s->nxctx, NX_LOG_ERROR, "invalid block type\n");
                    return NXERROR_INVALIDDATA;
                }
                g->mixed_block_flag = (uint8_t)kr_br_read1(br);
                g->table_select[0] = kr_br_read(br, 5);
                g->table_select[1] = kr_br_read(br, 5);
                g->table_select[2] = 0;
                for (int i = 0; i < 3; i++)
                    g->subblock_gain[i] = kr_br_read(br, 3);
                // With window switching the region borders are implied, not sent. They count
                // pairs, and an end1 of 288 leaves the third region empty, which is why only two
                // tables are read.
                if (g->block_type == 2)
                    end0 = ri == 8 ? 36 : 18;
                else
                    end0 = ri <= 2 ? 18 : ri == 8 ? 54 : 27;
                end1 = 288;
            } else {
                g->block_type = 0;
                g->mixed_block_flag = 0;
                for (int i = 0; i < 3; i++)
                    g->table_select[i] = kr_br_read(br, 5);
                // The two counts are in long bands: r0 = 7 and r1 = 5 end the regions at the
                // starts of bands 8 and 14. The largest counts, 15 and 7, would give 24, so the
                // index stops at 22, the last border.
                const int r0 = kr_br_read(br, 4), r1 = kr_br_read(br, 3);
                end0 = kr_mpa_long_band_start[ri][r0 + 1];
                end1 = kr_mpa_long_band_start[ri][NXMIN(r0 + r1 + 2, 22)];
            }
            const int ends[3] = {end0, end1, 288};
            int prev = 0;
            for (int i = 0; i < 3; i++) {
                // Borders are cut at big_values and never run backwards: ends of 18, 288, 288 with
                // 100 pairs give regions of 18, 82 and 0 pairs, and with 10 pairs 10, 0 and 0.
                const int e = NXMIN(ends[i], g->big_values);
                g->region_pairs[i] = NXMAX(e - prev, 0);
                prev = NXMAX(e, prev);
            }

            // The spectrum is long_band_count long bands followed by the short bands from
            // first_short_band to 12. A start of 13 means no short bands, a count of 0 no long
            // ones.
            if (g->block_type == 2) {
                if (g->mixed_block_flag) {
                    g->long_band_count = ri <= 2 ? 8 : 6;
                    g->first_short_band = 3;
                    if (ri == 8)
                        nxpriv_request_sample(s->nxctx, "switch point in 8khz");
                } else {
                    g->long_band_count = 0;
                    g->first_short_band = 0;
                }
            } else {
                g->first_short_band = 13;
                g->long_band_count = 22;
            }
            // The low rates do not send this flag; read_scalefacs_lsf sets it later for one range
            // of scalefac_compress.
            g->preflag = s->h.low_rates ? 0 : (int)kr_br_read1(br);
            g->scalefac_scale = (uint8_t)kr_br_read1(br);
            g->count1table_select = (uint8_t)kr_br_read1(br);
        }
    }
    return 0;
}

// Reads n factors of bits each (zeros for 0 bits) into sf.
void read_factors(KRBitReader *br, uint8_t *sf, int n, int bits)
{
    for (int i = 0; i < n; i++)
        sf[i] = bits ? (uint8_t)kr_br_read(br, bits) : 0;
}

void read_scalefacs_mpeg1(KRMPAudioDecContext *s, KRMPAudioGranule *g, int ch)
{
    KRBitReader *br = &s->reader;
    const int slen1 = kr_mpa_slen[0][g->scalefac_compress];
    const int slen2 = kr_mpa_slen[1][g->scalefac_compress];
    if (g->block_type == 2) {
        // Short bands have three factors each: 6 bands make 18, while a mixed block has 8 long
        // bands and 3 short ones, 8 + 9 = 17. The last short band has no factors in the stream and
        // gets the 3 zeros.
        const int n = g->mixed_block_flag ? 17 : 18;
        read_factors(br, g->scalefacs, n, slen1);
        read_factors(br, g->scalefacs + n, 18, slen2);
        std::memset(g->scalefacs + n + 18, 0, 3);
        return;
    }
    const KRMPAudioGranule *g0 = &s->granules[ch][0];
    int j = 0;
    // The 21 factors come in groups of 6, 5, 5 and 5. A set scfsi bit, the highest for the first
    // group, takes the group from the same channel's first granule and reads nothing.
    for (int k = 0; k < 4; k++) {
        const int n = k == 0 ? 6 : 5;
        if (g->scfsi & (8 >> k))
            std::memcpy(g->scalefacs + j, g0->scalefacs + j, n);
        else
            read_factors(br, g->scalefacs + j, n, k < 2 ? slen1 : slen2);
        j += n;
    }
    // The last long band has no factor of its own, but compute_exponents reads one for it.
    g->scalefacs[21] = 0;
}

void read_scalefacs_lsf(KRMPAudioDecContext *s, KRMPAudioGranule *g, int ch)
{
    const int kind = g->block_type == 2 ? (g->mixed_block_flag ? 2 : 1) : 0;
    // scalefac_compress ranges: each gives a class and the radices its
    // remainder is written in. The right channel of intensity stereo has
    // classes 3 to 5 over half the value.
    struct Range {
        int end, r1, r2, r3;
    };
    static constexpr Range plain[3] = {{400, 5, 4, 4}, {500, 5, 4, 0}, {512, 3, 0, 0}};
    static constexpr Range intensity[3] = {{180, 6, 6, 0}, {244, 4, 4, 0}, {256, 3, 0, 0}};
    const bool is_right = ch == 1 && (s->h.mode_extension & 1);
    const Range *ranges = is_right ? intensity : plain;
    // The halved value is at most 255 and the plain one at most 511, so the last range always
    // catches what the first two leave.
    int sf = is_right ? g->scalefac_compress >> 1 : g->scalefac_compress;
    int row = 0, start = 0;
    while (row < 2 && sf >= ranges[row].end)
        start = ranges[row++].end;
    sf -= start;
    const int r1 = ranges[row].r1, r2 = ranges[row].r2, r3 = ranges[row].r3;
    const int cls = (is_right ? 3 : 0) + row;
    if (!is_right && row == 2)
        g->preflag = 1;
    // The lengths are the digits of sf in the mixed radices r1, r2, r3.
    auto digit = [&sf](int radix) {
        if (!radix)
            return 0;
        const int d = sf % radix;
        sf /= radix;
        return d;
    };
    int slen[4];
    // The last digit is split off first. A plain value of 450 is in the second range and leaves
    // 50: no digit for r3, then 50 % 4 = 2, and the remaining 12 splits into 12 % 5 = 2 and 12 / 5
    // = 2, giving lengths 2, 2, 2, 0.
    slen[3] = digit(r3);
    slen[2] = digit(r2);
    slen[1] = sf % r1;
    slen[0] = sf / r1;

    int j = 0;
    for (int k = 0; k < 4; k++) {
        const int n = kr_mpa_lsf_nsf[cls][kind][k];
        read_factors(&s->reader, g->scalefacs + j, n, slen[k]);
        j += n;
    }
    // Clearing up to the end keeps factors of an earlier frame out of the bands that have none
    // here.
    std::memset(g->scalefacs + j, 0, 40 - j);
}

// A band's exponent goes in as 4-value words, the last of which may run up
// to 3 values into the next band (rewritten next) or into the array's
// slack.
constexpr int exponent_slack = 4;

void fill_band(int16_t *exponents, int k, int width, int v)
{
    // The product repeats the 16-bit value in all four lanes; the cast first cuts off the sign
    // extension of a negative v, which would spill into the other lanes.
    const uint64_t four = (uint64_t)(uint16_t)v * 0x0001000100010001ull;
    for (int j = 0; j < width; j += 4)
        std::memcpy(exponents + k + j, &four, sizeof(four));
}

void compute_exponents(const KRMPAudioDecContext *s, const KRMPAudioGranule *g,
                       int16_t *exponents)
{
    // Exponents are in quarter powers of two and get an offset of 400 so that they can index the
    // tables directly: the largest gain, 255, gives 45 + 400 = 445, inside their 512 entries.
    const int gain = g->global_gain - 210;
    // One scale-factor step is therefore worth 2 or 4 quarter steps, a factor of 2^(1/2) or 2.
    const int shift = g->scalefac_scale + 1;
    const uint8_t *pretab = kr_mpa_pretab[g->preflag ? 1 : 0];
    const uint8_t *widths = kr_mpa_long_band_width[s->h.rate_index];
    int k = 0;
    for (int i = 0; i < g->long_band_count; i++) {
        fill_band(exponents, k, widths[i], gain - ((g->scalefacs[i] + pretab[i]) << shift) + 400);
        k += widths[i];
    }
    if (g->first_short_band < 13) {
        const uint8_t *sw = kr_mpa_short_band_width[s->h.rate_index];
        int gains[3];
        // A step of subblock gain is 8 quarter steps, so it divides the window by 4.
        for (int w = 0; w < 3; w++)
            gains[w] = gain - (g->subblock_gain[w] << 3);
        // The short factors follow the long ones and are stored band by band with the three
        // windows in turn, the same order in which the exponents are laid out.
        int sfi = g->long_band_count;
        for (int i = g->first_short_band; i < 13; i++)
            for (int w = 0; w < 3; w++) {
                fill_band(exponents, k, sw[i], gains[w] - (g->scalefacs[sfi++] << shift) + 400);
                k += sw[i];
            }
    }
}

// v^(4/3) scaled by the exponent, for values beyond the small-value table.
inline int32_t large_value(int v, int exponent)
{
    // The table has four fractional steps per value. The largest value, 15 + 8191 = 8206 with 13
    // linbits, gives 4 x 8206 + 3 = 32827, the last entry.
    const int index = 4 * v + (exponent & 3);
    const int e = kr_mpa_pow43_exp[index] - (exponent >> 2);
    // The unsigned comparison also catches a negative shift count; either way the result is 0 and
    // the shifts below stay within 32 bits.
    if ((unsigned)e > 31)
        return 0;
    return (int32_t)(((uint32_t)kr_mpa_pow43_mant[index] + ((1u << e) >> 1)) >> e);
}

inline int32_t apply_sign(KRBitReader *br, int32_t v)
{
    return kr_br_read1(br) ? (int32_t)(0u - (uint32_t)v) : v;
}

// One value of a big-value pair: small values from the table, 15 with
// linbits through large_value; the sign follows.
inline int32_t pair_value(KRBitReader *br, int v, int linbits, int exponent)
{
    if (v < 15)
        return apply_sign(br, (int32_t)kr_mpa_expval_fixed[exponent][v]);
    if (linbits)
        v += (int)kr_br_read_long(br, linbits);
    return apply_sign(br, large_value(v, exponent));
}

// Reading from a 64-bit window of the stream (at least 57 bits valid):
// used where every bit a step reads lies before the reader's end, so that
// the reader's clamping at its end never comes into play and the window
// gives what the reader would.
constexpr int window_bits = 57;

inline int window_vlc(uint64_t &w, int &used, const KRVLCElem *table, int bits, int max_depth)
{
    // The top bits index the table directly. A negative length marks a link: symbol is then the
    // offset of the subtable and -length the number of bits that index it.
    const KRVLCElem *e = &table[w >> (64 - bits)];
    for (int depth = 1; depth < max_depth && e->length < 0; depth++) {
        w <<= bits;
        used += bits;
        bits = -e->length;
        e = &table[e->symbol + (w >> (64 - bits))];
    }
    if (e->length > 0) {
        w <<= e->length;
        used += e->length;
    }
    return e->symbol;
}

// v negated when present (0 or 1) and the window's next bit is set; the
// bit is consumed only when present.
inline int32_t window_sign(uint64_t &w, int &used, uint32_t v, int present)
{
    // neg is all ones for a negative value and 0 otherwise, so (v ^ neg) - neg negates without a
    // branch: 5 becomes ~5 + 1 = -5.
    const uint32_t neg = 0u - (uint32_t)((w >> 63) & (unsigned)present);
    w <<= present;
    used += present;
    return (int32_t)((v ^ neg) - neg);
}

// The window kept from one pair (or quadruple) to the next: valid bits at
// its top are the stream's from the reader's position on; 0 after anything
// else moved the reader.
struct BitCache {
    uint64_t w;
    int valid;

    void refill(const KRBitReader &br, int need)
    {
        // A reload can lose up to 7 bits to the position within a byte, which leaves at least 57
        // valid, so a window often serves several pairs.
        if (valid < need) {
            w = kr_br_window64(&br);
            valid = 64 - (int)(br.bit_pos & 7);
        }
    }
};

// The reader runs in a local copy (it stays in registers while the
// spectrum is written) and goes back to the context around every switch
// from the reservoir to the frame.
void huffman_decode(KRMPAudioDecContext *s, KRMPAudioGranule *g, const int16_t *exponents,
                    int end2)
{
    // end is where the current reader has to stop, end2 where the granule's data stops. They
    // differ while the granule runs on from the reservoir into the frame.
    int end = NXMIN(end2, s->reader.bit_size - 8 * s->appended);
    int32_t *spec = g->spectrum;
    int index = 0;
    KRBitReader br = s->reader;
    BitCache cache{0, 0};
    auto switch_to_frame = [&](int *pos) {
        cache.valid = 0;
        s->reader = br;
        switch_reader(s, pos, &end, &end2);
        br = s->reader;
    };

    for (int r = 0; r < 3; r++) {
        int pairs = g->region_pairs[r];
        if (!pairs)
            continue;
        const int sel = g->table_select[r];
        const int slot = kr_mpa_huff_slot[sel];
        const int linbits = kr_mpa_huff_linbits[sel];
        // A table without codes takes no bits from the stream, and its pairs are zero.
        if (!slot) {
            std::memset(spec + index, 0, sizeof(*spec) * 2 * pairs);
            index += 2 * pairs;
            continue;
        }
        const KRVLCElem *table = kr_mpa_pair_vlc[slot].entries;
        for (; pairs > 0; pairs--) {
            int pos = kr_br_count(&br);
            if (pos >= end) {
                switch_to_frame(&pos);
                // Still at the end after the switch means that the granule's bits are used up; the
                // values not reached are cleared after the count1 region.
                if (pos >= end)
                    break;
            }
            // A pair reads at most 19 + 2 x (13 + 1) bits; without values of
            // 15 (large values, linbits) it reads at most 19 + 2 and the
            // window serves it without a branch on the values.
            if (pos + window_bits <= br.bit_size) {
                cache.refill(br, 21);
                uint64_t &w = cache.w;
                int used = 0;
                // No code (-1) reads as the pair 0, 0 as below.
                int sym = window_vlc(w, used, table, 7, 3);
                sym = sym < 0 ? 0 : sym;
                // A symbol holds x from bit 5 up and y in the low 4 bits. Bit 4 tells the slower
                // path below that both are nonzero; here x and y themselves decide about the sign
                // bits.
                const int x = sym >> 5, y = sym & 15;
                br.bit_pos += used;
                if (x != 15 && y != 15) {
                    const uint32_t *row = kr_mpa_expval_fixed[exponents[index]];
                    int signs = 0;
                    spec[index] = window_sign(w, signs, row[x], x != 0);
                    spec[index + 1] = window_sign(w, signs, row[y], y != 0);
                    br.bit_pos += signs;
                    cache.valid -= used + signs;
                    index += 2;
                    continue;
                }
                // Linbits can exceed the 21 bits asked of the window. The reader already stands
                // behind the code, so it reads on itself and the window has to be dropped.
                cache.valid = 0;
                const int exponent = exponents[index];
                spec[index] = x ? pair_value(&br, x, linbits, exponent) : 0;
                spec[index + 1] = y ? pair_value(&br, y, linbits, exponent) : 0;
                index += 2;
                continue;
            }
            cache.valid = 0;
            int y = kr_br_read_vlc(&br, table, 7, 3);
            // This covers both a missing code, -1, and the pair 0, 0, neither of which has sign
            // bits.
            if (y <= 0) {
                spec[index] = spec[index + 1] = 0;
                index += 2;
                continue;
            }
            const int exponent = exponents[index];
            const int x = y >> 5;
            if (y & 16) {
                y &= 15;
                spec[index] = pair_value(&br, x, linbits, exponent);
                spec[index + 1] = pair_value(&br, y, linbits, exponent);
            } else {
                y &= 15;
                // Just one of the two is nonzero here, so the sum is its value and at its place: x
                // = 0 and y = 3 write 3 to the second position.
                const int v = x + y;
                const int at = y ? 1 : 0;
                spec[index + at] = pair_value(&br, v, linbits, exponent);
                spec[index + 1 - at] = 0;
            }
            index += 2;
        }
    }

    // Count1 region: quadruples of values 0 or +-1.
    const KRVLC &quad = kr_mpa_quad_vlc[g->count1table_select];
    int last_pos = 0;
    // A quadruple needs four free places, and 572 + 4 is the end of the spectrum.
    while (index <= 572) {
        int pos = kr_br_count(&br);
        if (pos >= end) {
            // The last quadruple read beyond the granule's bits, so its values are noise. It is
            // taken back and the reader returns to where it began; last_pos is 0 as long as no
            // quadruple has been read.
            if (pos > end2 && last_pos) {
                index -= 4;
                cache.valid = 0;
                kr_br_skip_long(&br, last_pos - pos);
                nx_log(s->nxctx, NX_LOG_INFO, "overread, skip %d enddists: %d %d\n",
                       last_pos - pos, end - pos, end2 - pos);
                // Strict error detection gives up the whole spectrum, which the memset below then
                // clears.
                if (s->err_detect & (NX_EF_BITSTREAM | NX_EF_COMPLIANT))
                    index = 0;
                break;
            }
            switch_to_frame(&pos);
            if (pos >= end)
                break;
        }
        last_pos = pos;
        // A quadruple reads at most 6 + 4 bits.
        if (pos + window_bits <= br.bit_size) {
            cache.refill(br, 10);
            uint64_t &w = cache.w;
            int used = 0;
            int code = window_vlc(w, used, quad.entries, quad.lookup_bits, 1);
            code = code < 0 ? 0 : code;
            for (int k = 0; k < 4; k++) {
                // The highest of the 4 bits belongs to the first value: code 10, binary 1010, sets
                // the first and the third. A clear bit masks the magnitude to 0 and consumes no
                // sign.
                const int bit = (code >> (3 - k)) & 1;
                const uint32_t v = kr_mpa_exp_fixed[exponents[index + k]] & (0u - (uint32_t)bit);
                spec[index + k] = window_sign(w, used, v, bit);
            }
            br.bit_pos += used;
            cache.valid -= used;
            index += 4;
            continue;
        }
        cache.valid = 0;
        int code = kr_br_read_vlc(&br, quad.entries, quad.lookup_bits, 1);
        spec[index] = spec[index + 1] = spec[index + 2] = spec[index + 3] = 0;
        while (code > 0) {
            // Finds the highest set bit, so signs are read in the order of the values: code 5
            // handles position 1, is left with 1 and then handles position 3.
            const int k = code >= 8 ? 0 : code >= 4 ? 1 : code >= 2 ? 2 : 3;
            code &= ~(8 >> k);
            spec[index + k] = apply_sign(&br, (int32_t)kr_mpa_exp_fixed[exponents[index + k]]);
        }
        index += 4;
    }

    // Positive means unused bits before the granule's end, negative an overrun. Both are tolerated
    // unless the error flags ask otherwise, in which case the spectrum is cleared.
    const int bits_left = end2 - kr_br_count(&br);
    if ((bits_left < 0 && (s->err_detect & (NX_EF_BUFFER | NX_EF_COMPLIANT))) ||
        (bits_left > 0 && (s->err_detect & (NX_EF_BUFFER | NX_EF_AGGRESSIVE)))) {
        nx_log(s->nxctx, NX_LOG_ERROR, "bits_left=%d\n", bits_left);
        index = 0;
    }
    std::memset(spec + index, 0, sizeof(*spec) * (576 - index));
    // Whatever was read, the reader moves to exactly end2, forwards or backwards, because the next
    // channel's scale factors start there.
    kr_br_skip_long(&br, bits_left);
    int pos = kr_br_count(&br);
    // The scale-factor readers do not switch by themselves, so a used-up reservoir is left here.
    switch_to_frame(&pos);
}

// Puts the reader on this frame's main data: the reservoir followed by the
// frame's own main data. Returns the first granule whose data is there.
int position_main_data(KRMPAudioDecContext *s, int main_data_begin, int granules)
{
    const int channels = s->h.channels;
    int n = kr_br_left(&s->reader) / 8 - s->appended;
    // The copy is limited to the free room, 24 bytes at least, since keep_reservoir leaves no more
    // than 1024.
    n = NXMAX(0, NXMIN(n, NXMAX(0, KR_MPA_RESERVOIR_SIZE - s->reservoir_fill)));
    s->appended = n;
    std::memcpy(s->reservoir + s->reservoir_fill,
                s->reader.data + kr_br_count(&s->reader) / 8, n);
    // Saved before anything is skipped, this marks the start of the frame's main data and tells
    // switch_reader that there is a frame to move to.
    s->frame_reader = s->reader;
    kr_br_init(&s->reader, s->reservoir, (s->reservoir_fill + s->appended) * 8);
    // The fill counts bits from here on, as granule lengths do; keep_reservoir returns it to
    // bytes.
    s->reservoir_fill *= 8;

    int gr = 0;
    // Granules whose data starts before the kept bytes cannot be decoded. They get a zero
    // spectrum, which still goes through the IMDCT so that the overlap of the previous granule
    // fades out properly, and their length moves the start of the next one.
    for (; gr < granules && s->reservoir_fill / 8 < main_data_begin; gr++) {
        for (int ch = 0; ch < channels; ch++) {
            KRMPAudioGranule *g = &s->granules[ch][gr];
            s->reservoir_fill += g->part2_3_length;
            std::memset(g->spectrum, 0, sizeof(g->spectrum));
            kr_mpa_granule_imdct(s, g, s->subband_samples[ch][18 * gr], s->mdct_overlap[ch]);
        }
    }

    // With 100 bytes kept, main_data_begin 200 and a lost granule of 900 bits, the fill becomes
    // 1700 bits, 212 bytes, and the next granule starts 1700 - 1600 = 100 bits into the reservoir.
    const int skip = s->reservoir_fill - 8 * main_data_begin;
    const int reservoir_bits = s->reader.bit_size - 8 * s->appended;
    // The data starts in the frame itself, as it does for main_data_begin 0, so the reservoir is
    // passed over entirely.
    if (skip >= reservoir_bits) {
        kr_br_skip_long(&s->frame_reader, skip - reservoir_bits);
        s->reader = s->frame_reader;
        s->frame_reader.data = nullptr;
        s->appended = 0;
    } else {
        kr_br_skip_long(&s->reader, skip);
    }
    return gr;
}

} // namespace

int kr_mpa_decode_layer3(KRMPAudioDecContext *s)
{
    const int channels = s->h.channels;
    const int granules = s->h.low_rates ? 1 : 2;
    int main_data_begin = 0;
    int ret = read_side_info(s, &main_data_begin);
    if (ret < 0)
        return ret;

    int gr = 0;
    // In ADU framing the main data stands directly behind the side information, so the reader is
    // already in place.
    if (s->adu_framing)
        s->appended = 0;
    else
        gr = position_main_data(s, main_data_begin, granules);

    int16_t exponents[576 + exponent_slack];
    for (; gr < granules; gr++) {
        for (int ch = 0; ch < channels; ch++) {
            KRMPAudioGranule *g = &s->granules[ch][gr];
            // The granule's length includes its scale factors, so the end is counted from before
            // they are read.
            const int start_pos = kr_br_count(&s->reader);
            if (s->h.low_rates)
                read_scalefacs_lsf(s, g, ch);
            else
                read_scalefacs_mpeg1(s, g, ch);
            compute_exponents(s, g, exponents);
            huffman_decode(s, g, exponents, start_pos + g->part2_3_length);
        }
        if (s->h.mode == 1)
            kr_mpa_stereo_process(s, &s->granules[0][gr], &s->granules[1][gr]);
        for (int ch = 0; ch < channels; ch++) {
            KRMPAudioGranule *g = &s->granules[ch][gr];
            kr_mpa_reorder_block(s, g);
            kr_mpa_alias_reduction(g);
            kr_mpa_granule_imdct(s, g, s->subband_samples[ch][18 * gr], s->mdct_overlap[ch]);
        }
    }
    // Granules passed over for missing data count too, since their slots have been written.
    return 18 * granules;
}
