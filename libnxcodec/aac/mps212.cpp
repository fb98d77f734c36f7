// MPEG Surround 2-1-2 parameter data of USAC channel pairs: framing,
// the OTT parameters (CLD, ICC and IPD through the entropy coding of
// MPEG Surround: PCM, or one- and two-dimensional Huffman codes of
// frequency- or time-differential values), smoothing, temporal shaping
// and transient steering data. The parameters are kept but not applied.
#include "libnxcodec/aac/mps212.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libnxcodec/get_bits.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"

namespace {

constexpr int kParamBands[8] = {255, 28, 20, 14, 10, 7, 5, 4};
constexpr int kStrides[4] = {1, 2, 5, 28};
constexpr int kInvalid = NXERROR(EINVAL);

enum { kDiffFreq = 0, kDiffTime = 1 };
enum { kFreqPair = 0, kTimePair = 1 };

struct Quant {
    int levels, offset;
};

Quant quant(int type, bool coarse)
{
    switch (type) {
    case KR_MPS212_CLD:
        return coarse ? Quant{15, 7} : Quant{31, 15};
    case KR_MPS212_ICC:
        return coarse ? Quant{4, 0} : Quant{8, 0};
    default:
        return coarse ? Quant{8, 0} : Quant{16, 0};
    }
}

// Binomial coefficients up to (64, 32), which still fit 64 bits.
struct Binomials {
    uint64_t c[65][33];
    constexpr Binomials() : c()
    {
        for (int n = 0; n <= 64; n++) {
            c[n][0] = 1;
            for (int k = 1; k <= 32 && k <= n; k++)
                c[n][k] = c[n - 1][k - 1] + (k <= n - 1 ? c[n - 1][k] : 0);
        }
    }
};
constexpr Binomials kBinom;

// Bits of a code for values below max (max >= 1).
int code_bits(uint64_t max)
{
    int bits = 0;
    while (bits < 64 && (uint64_t(1) << bits) < max)
        bits++;
    return bits;
}

uint64_t read_wide(KRBitReader *gb, int bits)
{
    uint64_t v = 0;
    while (bits > 0) {
        const int n = std::min(bits, 32);
        v = v << n | kr_br_read_long(gb, n);
        bits -= n;
    }
    return v;
}

// Values of PCM groups share one code word.
int pcm_group(int levels)
{
    switch (levels) {
    case 3:
        return 5;
    case 7:
        return 6;
    case 11:
        return 2;
    case 13:
    case 19:
    case 51:
        return 4;
    case 25:
        return 3;
    default:
        return 1;
    }
}

// A magnitude of a one-dimensional code, with its sign bit where the data
// type has one.
int read_signed_1d(KRBitReader *gb, const KRMps212Huff *book, int type)
{
    int v = kr_mps212_huff_read(gb, book);
    if (v && type != KR_MPS212_IPD && kr_br_read1(gb))
        v = -v;
    return v;
}

// One-dimensional values: a frequency-differential run starts with an
// absolute first value.
void huff_1d(KRBitReader *gb, int type, int diff, int16_t *out, int n)
{
    int i = 0;
    if (diff == kDiffFreq && n > 0)
        out[i++] = int16_t(kr_mps212_huff_read(gb, &kr_mps212_huff_first_band[type]));
    for (; i < n; i++)
        out[i] = int16_t(read_signed_1d(gb, &kr_mps212_huff_1d[type][diff], type));
}

// Undoes the folding of a two-dimensional code: the leaf names a pair up
// to sign (CLD, ICC) and order, which the bits after it restore.
void symmetry(KRBitReader *gb, int type, int lav, int a, int b, int16_t *x, int16_t *y)
{
    const int sum = a + b, diff = a - b;
    int p = sum, q = diff;
    if (sum > lav) {
        p = 2 * lav + 1 - sum;
        q = -diff;
    }
    if (type != KR_MPS212_IPD && p + q != 0 && kr_br_read1(gb)) {
        p = -p;
        q = -q;
    }
    if (p != q && kr_br_read1(gb))
        std::swap(p, q);
    *x = int16_t(p);
    *y = int16_t(q);
}

// Pairs of values from the two-dimensional codebook of the LAV read first;
// escaped pairs follow as PCM of 2 LAV + 1 levels. dst[j] receives pair j.
void huff_2d_pairs(KRBitReader *gb, int type, const KRMps212Huff *book, int lav, int count,
                   int16_t *const *first, int16_t *const *second)
{
    int escaped[KR_MPS212_MAX_BANDS];
    int escapes = 0;
    for (int j = 0; j < count; j++) {
        const int v = kr_mps212_huff_read(gb, book);
        if (v < 0) {
            escaped[escapes++] = j;
            continue;
        }
        symmetry(gb, type, lav, v >> 4, v & 15, first[j], second[j]);
    }
    if (escapes) {
        int16_t pcm[2 * KR_MPS212_MAX_BANDS];
        kr_mps212_read_pcm(gb, pcm, 2 * escapes, 2 * lav + 1, lav);
        for (int e = 0; e < escapes; e++) {
            *first[escaped[e]] = pcm[2 * e];
            *second[escaped[e]] = pcm[2 * e + 1];
        }
    }
}

int read_lav_index(KRBitReader *gb)
{
    return kr_mps212_huff_read(gb, &kr_mps212_huff_lav_index) & 3;
}

// Frequency pairs of one set: neighbouring bands share a code word; an
// odd band left at the end takes the one-dimensional code.
void huff_2d_freq(KRBitReader *gb, int type, int diff, int16_t *out, int n)
{
    // The LAV index comes first, then the absolute first value.
    const int lav_idx = read_lav_index(gb);
    int i = 0;
    if (diff == kDiffFreq && n > 0)
        out[i++] = int16_t(kr_mps212_huff_read(gb, &kr_mps212_huff_first_band[type]));
    const int pairs = (n - i) / 2;
    int16_t *first[KR_MPS212_MAX_BANDS], *second[KR_MPS212_MAX_BANDS];
    for (int j = 0; j < pairs; j++) {
        first[j] = &out[i + 2 * j];
        second[j] = &out[i + 2 * j + 1];
    }
    huff_2d_pairs(gb, type, &kr_mps212_huff_2d[type][diff][kFreqPair][lav_idx],
                  kr_mps212_lav_table[type][lav_idx], pairs, first, second);
    i += 2 * pairs;
    if (i < n)
        out[i] = int16_t(read_signed_1d(gb, &kr_mps212_huff_1d[type][diff], type));
}

// Time pairs: band b of the two sets shares a code word. Band 0 stands
// apart when a set is frequency-differential (its absolute first value).
void huff_2d_time(KRBitReader *gb, int type, const int diff[2], int16_t *out0, int16_t *out1,
                  int n)
{
    int16_t *out[2] = {out0, out1};
    // As with frequency pairs, the LAV index precedes the band 0 values.
    const int lav_idx = read_lav_index(gb);
    int start = 0;
    if ((diff[0] == kDiffFreq || diff[1] == kDiffFreq) && n > 0) {
        for (int s = 0; s < 2; s++)
            out[s][0] = int16_t(diff[s] == kDiffFreq
                                    ? kr_mps212_huff_read(gb, &kr_mps212_huff_first_band[type])
                                    : read_signed_1d(gb, &kr_mps212_huff_1d[type][kDiffTime],
                                                     type));
        start = 1;
    }
    // Either set time-differential: the time-differential codebooks.
    const int book_diff = diff[0] == kDiffTime || diff[1] == kDiffTime ? kDiffTime : kDiffFreq;
    int16_t *first[KR_MPS212_MAX_BANDS], *second[KR_MPS212_MAX_BANDS];
    for (int b = start; b < n; b++) {
        first[b - start] = &out0[b];
        second[b - start] = &out1[b];
    }
    huff_2d_pairs(gb, type, &kr_mps212_huff_2d[type][book_diff][kTimePair][lav_idx],
                  kr_mps212_lav_table[type][lav_idx], std::max(n - start, 0), first, second);
}

// Group borders of a band range for a frequency stride: groups of stride
// bands from start, shortened from the front until the last ends at stop.
int group_borders(int start, int stop, int stride, int *border)
{
    if (stop <= start)
        return 0;
    const int groups = (stop - start - 1) / stride + 1;
    border[0] = start;
    for (int g = 1; g <= groups; g++)
        border[g] = border[g - 1] + stride;
    for (int i = 1; border[groups] > stop; i = i % groups + 1)
        for (int g = i; g <= groups; g++)
            border[g]--;
    return groups;
}

// Stored values of the other coarseness, as the next coded set needs them.
void requantise(KRMps212EcState *ec, int type, bool coarse)
{
    for (int16_t &v : ec->last) {
        if (coarse) {
            v = type == KR_MPS212_CLD ? int16_t(v / 2) : int16_t(v >> 1);
        } else {
            v = int16_t(v * 2);
            if (type == KR_MPS212_CLD && (v == 14 || v == -14))
                v = int16_t(v > 0 ? 15 : -15);
        }
    }
    ec->last_coarse = coarse;
}

int wrap(int v, int levels)
{
    v %= levels;
    return v < 0 ? v + levels : v;
}

// EcDataPair(): one coded set, or two sharing their coding.
void read_pair(KRBitReader *gb, KRMps212EcState *ec, int type, int set, int groups,
               const int *border, bool pair, bool coarse, bool allow_back)
{
    const Quant q = quant(type, coarse);
    const int sets = pair ? 2 : 1;
    int16_t *out[2] = {ec->coded[set], ec->coded[pair ? set + 1 : set]};
    // The time reference of each group: the stored values at its first band.
    int16_t ref[KR_MPS212_MAX_BANDS];
    for (int g = 0; g < groups; g++)
        ref[g] = ec->last[border[g]];

    if (kr_br_read1(gb)) { // bsPcmCoding
        int16_t pcm[2 * KR_MPS212_MAX_BANDS];
        kr_mps212_read_pcm(gb, pcm, sets * groups, q.levels, q.offset);
        for (int g = 0; g < groups; g++)
            for (int s = 0; s < sets; s++)
                out[s][g] = pcm[g * sets + s];
        return;
    }

    int diff[2] = {kDiffFreq, kDiffFreq};
    if (pair || allow_back)
        diff[0] = int(kr_br_read1(gb));
    if (pair)
        diff[1] = int(kr_br_read1(gb));

    if (!kr_br_read1(gb)) { // bsCodingScheme: one-dimensional
        for (int s = 0; s < sets; s++)
            huff_1d(gb, type, diff[s], out[s], groups);
    } else if (pair && kr_br_read1(gb)) { // bsPairing: time pairs
        huff_2d_time(gb, type, diff, out[0], out[1], groups);
    } else {
        for (int s = 0; s < sets; s++)
            huff_2d_freq(gb, type, diff[s], out[s], groups);
    }

    // Which way a time difference of the first set points: back to the
    // stored values, or forward to the second set.
    bool forward = false;
    if (pair && diff[0] == kDiffTime) {
        if (!allow_back)
            forward = true;
        else if (diff[1] != kDiffTime)
            forward = kr_br_read1(gb);
    }

    // Fine IPD: the codes carry the upper bits, one more bit follows.
    if (type == KR_MPS212_IPD && !coarse)
        for (int s = 0; s < sets; s++)
            for (int g = 0; g < groups; g++)
                out[s][g] = int16_t(2 * out[s][g] + int(kr_br_read1(gb)));

    // Differences to values.
    for (int s = 0; s < sets; s++) {
        if (diff[s] == kDiffFreq && groups > 0) {
            out[s][0] = int16_t(out[s][0] - q.offset);
            for (int g = 1; g < groups; g++)
                out[s][g] = int16_t(out[s][g] + out[s][g - 1]);
        }
    }
    const int order[2] = {forward ? 1 : 0, forward ? 0 : 1};
    for (int k = 0; k < sets; k++) {
        const int s = order[k];
        if (diff[s] != kDiffTime)
            continue;
        const int16_t *base = s == 0 ? (forward ? out[1] : ref) : out[0];
        for (int g = 0; g < groups; g++)
            out[s][g] = int16_t(out[s][g] + base[g]);
    }
    if (type == KR_MPS212_IPD)
        for (int s = 0; s < sets; s++)
            for (int g = 0; g < groups; g++)
                out[s][g] = int16_t(wrap(out[s][g], q.levels));
    else
        for (int s = 0; s < sets; s++)
            for (int g = 0; g < groups; g++)
                out[s][g] = int16_t(std::clamp<int>(out[s][g], -q.offset, q.levels - 1 - q.offset));
    // The last set read is the reference of the next time difference.
    for (int g = 0; g < groups; g++)
        for (int b = border[g]; b < border[g + 1]; b++)
            ec->last[b] = out[sets - 1][g];
}

// Band values of a coded set from its groups.
void expand(const KRMps212EcState *ec, int set, int start, int stop, int32_t *band)
{
    int border[KR_MPS212_MAX_BANDS + 1];
    const int groups = group_borders(start, stop, kStrides[ec->freq_res_stride[set] & 3], border);
    for (int g = 0; g < groups; g++)
        for (int b = border[g]; b < border[g + 1]; b++)
            band[b] = ec->coded[set][g];
}

} // namespace

int kr_mps212_huff_read(KRBitReader *gb, const KRMps212Huff *book)
{
    int node = 0;
    for (int steps = 0; steps <= book->pairs; steps++) {
        const int e = book->tree[node][kr_br_read1(gb)];
        if (e <= 0)
            return -1 - e;
        node = e;
    }
    return 0; // not reached: every tree is complete and acyclic
}

void kr_mps212_read_pcm(KRBitReader *gb, int16_t *out, int count, int levels, int offset)
{
    const int group = pcm_group(levels);
    for (int i = 0; i < count; i += group) {
        const int n = std::min(group, count - i);
        uint64_t max = 1;
        for (int j = 0; j < n; j++)
            max *= uint64_t(levels);
        uint64_t code = read_wide(gb, code_bits(max));
        for (int j = n - 1; j >= 0; j--) {
            out[i + j] = int16_t(int(code % uint64_t(levels)) - offset);
            code /= uint64_t(levels);
        }
    }
}

int kr_mps212_read_ec_data(KRBitReader *gb, KRMps212EcState *ec, int data_type, int start_band,
                           int stop_band, int indep, int num_sets)
{
    if (num_sets < 1 || num_sets > 8 || start_band < 0 || stop_band > KR_MPS212_MAX_BANDS ||
        start_band > stop_band)
        return kInvalid;
    memcpy(ec->frame_start, ec->last, sizeof(ec->last));
    for (int ps = 0; ps < num_sets; ps++)
        ec->data_mode[ps] = int16_t(kr_br_read(gb, 2));
    if (indep && (ec->data_mode[0] == 1 || ec->data_mode[0] == 2))
        return kInvalid;
    if (ec->data_mode[num_sets - 1] == 2)
        return kInvalid;

    int set = 0;
    bool partner_pending = false;
    for (int ps = 0; ps < num_sets; ps++) {
        if (ec->data_mode[ps] != 3)
            continue;
        if (partner_pending) { // read with the set before it
            partner_pending = false;
            set++;
            continue;
        }
        const bool pair = kr_br_read1(gb);
        const bool coarse = kr_br_read1(gb);
        const int stride = int(kr_br_read(gb, 2));
        if (set + 1 + pair > KR_MPS212_MAX_SETS)
            return kInvalid;
        for (int s = set; s <= set + pair; s++) {
            ec->quant_coarse[s] = coarse;
            ec->freq_res_stride[s] = int16_t(stride);
        }
        if (coarse != bool(ec->last_coarse))
            requantise(ec, data_type, coarse);
        int border[KR_MPS212_MAX_BANDS + 1];
        const int groups = group_borders(start_band, stop_band, kStrides[stride], border);
        read_pair(gb, ec, data_type, set, groups, border, pair, coarse, !indep || ps > 0);
        partner_pending = pair;
        set++;
    }
    return 0;
}

int kr_mps212_reconstruct(KRMps212EcState *ec, int32_t (*out)[KR_MPS212_MAX_BANDS],
                          int default_value, int start_band, int stop_band, int num_sets,
                          const int32_t *param_slot, int extend_last)
{
    if (num_sets < 1 || num_sets > 8 || start_band < 0 || stop_band > KR_MPS212_MAX_BANDS ||
        start_band > stop_band)
        return kInvalid;
    int32_t last[KR_MPS212_MAX_BANDS];
    for (int b = 0; b < KR_MPS212_MAX_BANDS; b++)
        last[b] = ec->frame_start[b];
    int coarse = -1;
    int set = 0;
    // Keep repeats the last set that is not interpolated (interpolated
    // ones are filled in below, from their neighbours).
    const int32_t *kept = last;
    for (int ps = 0; ps < num_sets; ps++) {
        switch (ec->data_mode[ps]) {
        case 0:
            for (int b = start_band; b < stop_band; b++)
                out[ps][b] = default_value;
            break;
        case 1:
            for (int b = start_band; b < stop_band; b++)
                out[ps][b] = kept[b];
            break;
        case 3:
            if (set >= KR_MPS212_MAX_SETS)
                return kInvalid;
            expand(ec, set, start_band, stop_band, out[ps]);
            coarse = ec->quant_coarse[set++];
            break;
        default:
            continue; // interpolated below
        }
        kept = out[ps];
    }
    for (int ps = 0; ps < num_sets; ps++) {
        if (ec->data_mode[ps] != 2)
            continue;
        int next = ps + 1;
        while (next < num_sets && ec->data_mode[next] == 2)
            next++;
        if (next >= num_sets)
            return kInvalid;
        const int32_t *from = ps ? out[ps - 1] : last;
        const int s0 = ps ? param_slot[ps - 1] : -1;
        const int s1 = param_slot[next];
        for (int b = start_band; b < stop_band; b++) {
            out[ps][b] = from[b];
            if (s1 != s0)
                out[ps][b] += (out[next][b] - from[b]) * (param_slot[ps] - s0) / (s1 - s0);
        }
    }
    for (int b = start_band; b < stop_band; b++)
        ec->last[b] = int16_t(out[num_sets - 1][b]);
    if (coarse >= 0)
        ec->last_coarse = uint8_t(coarse);
    if (extend_last)
        memcpy(out[num_sets], out[num_sets - 1], sizeof(out[0]));
    return 0;
}

int kr_mps212_read_frame(void *log_ctx, const KRMps212Config *cfg, KRMps212State *st,
                         KRBitReader *gb, int indep)
{
    const int slots = cfg->core_sbr_frame_length_index == 4 ? 64 : 32;
    if (cfg->freq_res < 1 || cfg->freq_res > 7) {
        // The reserved resolution has more bands than the data can hold.
        nx_log(log_ctx, NX_LOG_ERROR, "Error parsing OTT CLD data!\n");
        return kInvalid;
    }
    const int bands = kParamBands[cfg->freq_res];
    const bool high_rate = cfg->rate_phase_flags & 1;
    const bool phase_coding = cfg->rate_phase_flags & 2;

    // Low-rate data carries one parameter set, at the frame's end.
    st->framing_type = 0;
    st->num_param_sets = 1;
    if (high_rate) {
        st->framing_type = int(kr_br_read1(gb));
        st->num_param_sets = int(kr_br_read(gb, 3)) + 1;
        if (st->framing_type)
            for (int ps = 0; ps < st->num_param_sets; ps++)
                st->param_slot[ps] = int(kr_br_read(gb, slots == 32 ? 5 : 6));
    }
    const int sets = st->num_param_sets;
    // Parameter positions: as sent, else spread evenly to the frame's end.
    int32_t slot_of[KR_MPS212_MAX_SETS];
    for (int ps = 0; ps < sets; ps++)
        slot_of[ps] = st->framing_type ? st->param_slot[ps]
                                       : (slots * (ps + 1) + sets - 1) / sets - 1;
    const int extend_last = slot_of[sets - 1] != slots - 1;
    const int indep_flag = indep ? 1 : int(kr_br_read1(gb));

    const auto read_ott = [&](KRMps212EcState *ec, int type, int32_t(*out)[KR_MPS212_MAX_BANDS],
                              int n) {
        static const char *const kNames[3] = {"CLD", "ICC", "IPD"};
        const int ret = kr_mps212_read_ec_data(gb, ec, type, 0, n, indep_flag, sets);
        if (ret < 0) {
            nx_log(log_ctx, NX_LOG_ERROR, "Error parsing OTT %s data!\n", kNames[type]);
            return ret;
        }
        kr_mps212_reconstruct(ec, out, 0, 0, n, sets, slot_of, extend_last);
        return 0;
    };
    int ret;
    if ((ret = read_ott(&st->cld, KR_MPS212_CLD, st->cld_index, bands)) < 0 ||
        (ret = read_ott(&st->icc, KR_MPS212_ICC, st->icc_index, bands)) < 0)
        return ret;
    st->phase_mode = 0;
    if (phase_coding) {
        st->phase_mode = uint8_t(kr_br_read1(gb));
        if (st->phase_mode &&
            (ret = read_ott(&st->ipd, KR_MPS212_IPD, st->ipd_index,
                            std::min<int>(cfg->ott_bands_phase, bands))) < 0)
            return ret;
    }

    for (int ps = 0; ps < KR_MPS212_MAX_SETS; ps++)
        st->smooth_mode[ps] = 0;
    if (high_rate) {
        for (int ps = 0; ps < sets; ps++) {
            st->smooth_mode[ps] = int(kr_br_read(gb, 2));
            if (st->smooth_mode[ps] >= 2)
                st->smooth_time[ps] = int(kr_br_read(gb, 2));
            if (st->smooth_mode[ps] == 3) {
                st->smooth_stride[ps] = int(kr_br_read(gb, 2));
                const int flags = (bands - 1) / kStrides[st->smooth_stride[ps]] + 1;
                for (int i = 0; i < flags; i++)
                    st->smooth_flags[ps][i] = uint8_t(kr_br_read1(gb));
            }
        }
    }

    st->tsd_enable = 0;
    st->temp_shape_enable = 0;
    st->temp_shape_channel[0] = st->temp_shape_channel[1] = 0;
    if (cfg->temp_shape_config == 3) {
        st->tsd_enable = uint8_t(kr_br_read1(gb));
    } else if (cfg->temp_shape_config == 1 || cfg->temp_shape_config == 2) {
        st->temp_shape_enable = uint8_t(kr_br_read1(gb));
        if (st->temp_shape_enable) {
            st->temp_shape_channel[0] = uint8_t(kr_br_read1(gb));
            st->temp_shape_channel[1] = uint8_t(kr_br_read1(gb));
            if (cfg->temp_shape_config == 2) {
                // Runs of reshaping values fill 16 slots exactly.
                for (int i = 0; i < 16;) {
                    const int v = kr_mps212_huff_read(gb, &kr_mps212_huff_reshape);
                    const int run = (v & 15) + 1;
                    if (i + run > 16) {
                        nx_log(log_ctx, NX_LOG_ERROR, "Error parsing TSD reshape data!\n");
                        return kInvalid;
                    }
                    for (int k = 0; k < run; k++)
                        st->env_reshape[i++] = int16_t(v >> 4);
                }
            }
        }
    }

    if (st->tsd_enable) {
        st->tsd_num_tr_slots = int(kr_br_read(gb, slots == 32 ? 4 : 5));
        const int n = st->tsd_num_tr_slots + 1;
        // The transient slots as one of binom(S, n) combinations.
        uint64_t code = read_wide(gb, code_bits(kBinom.c[slots][n]));
        bool transient[64] = {};
        for (int slot = slots - 1, k = n; slot >= 0 && k > 0; slot--) {
            const uint64_t c = k <= slot ? kBinom.c[slot][k] : 0;
            if (code >= c) {
                transient[slot] = true;
                code -= c;
                k--;
            }
        }
        for (int slot = 0; slot < slots; slot++)
            st->tsd_phase[slot] = transient[slot] ? int(kr_br_read(gb, 3)) : 0;
    }
    return 0;
}
