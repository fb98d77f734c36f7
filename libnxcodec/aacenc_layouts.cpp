// Channel layouts of the AAC encoder: those channelConfiguration codes,
// and those it signals with a program config element.
#include "libnxcodec/aacenc_internal.h"

namespace {

// One PCE row from a compact description: each element list is a string
// of type letter ('c' channel pair, 's' single channel) and instance tag
// digit. Coded channel k is input channel k; LFE elements come last.
constexpr KRAACPCEInfo pce_row(uint64_t mask, int channels, const char *front,
                               const char *side, const char *back, int lfe)
{
    // Value-initialised, so the slots a row does not fill stay zero.
    KRAACPCEInfo info{};
    info.layout = NX_CHANNEL_LAYOUT_MASK(channels, mask);
    const char *lists[3] = {front, side, back};
    int n = 0;
    for (int k = 0; k < 3; k++) {
        // Letter and digit are consumed together, so a list needs an even length. "c0s0" yields a
        // pair with tag 0, then a single with tag 0.
        for (const char *p = lists[k]; p[0]; p += 2) {
            const int i = info.element_count[k]++;
            info.is_cpe[k][i] = p[0] == 'c';
            info.tag_select[k][i] = p[1] - '0';
            // Slot 0 is kept for the count. n runs on across the three lists, so the map holds
            // front, then side, then back elements.
            info.element_map[1 + n++] = p[0] == 'c' ? KR_AAC_ENC_CPE : KR_AAC_ENC_SCE;
        }
    }
    // LFE tags count from 0 on their own, independent of the tags in the strings.
    for (int i = 0; i < lfe; i++) {
        info.tag_select[3][i] = i;
        info.element_map[1 + n++] = KR_AAC_ENC_LFE;
    }
    info.element_count[3] = lfe;
    // Stored last because n must include the LFE elements: "c0" with one LFE gives {2, CPE, LFE}.
    info.element_map[0] = uint8_t(n);
    for (int c = 0; c < channels; c++)
        info.channel_order[c] = uint8_t(c);
    return info;
}

} // namespace

// Ordered by channel count but without a 7-channel entry, so index 6 holds the 8-channel layout.
const NXChannelLayout kr_aac_enc_normal_layouts[7] = {
    NX_CHANNEL_LAYOUT_MASK(1, NX_CH_LAYOUT_MONO),    NX_CHANNEL_LAYOUT_MASK(2, NX_CH_LAYOUT_STEREO),
    NX_CHANNEL_LAYOUT_MASK(3, NX_CH_LAYOUT_3POINT0), NX_CHANNEL_LAYOUT_MASK(4, NX_CH_LAYOUT_4POINT0),
    NX_CHANNEL_LAYOUT_MASK(5, NX_CH_LAYOUT_5POINT0), NX_CHANNEL_LAYOUT_MASK(6, NX_CH_LAYOUT_5POINT1),
    NX_CHANNEL_LAYOUT_MASK(8, NX_CH_LAYOUT_7POINT1),
};

// The row number is the channel count and the first value is the number of elements that follow.
// Row 6 has four elements carrying 1 + 2 + 2 + 1 channels; rows 0 and 7 have none.
const uint8_t kr_aac_enc_element_maps[9][6] = {
    {},
    {1, KR_AAC_ENC_SCE},
    {1, KR_AAC_ENC_CPE},
    {2, KR_AAC_ENC_SCE, KR_AAC_ENC_CPE},
    {3, KR_AAC_ENC_SCE, KR_AAC_ENC_CPE, KR_AAC_ENC_SCE},
    {3, KR_AAC_ENC_SCE, KR_AAC_ENC_CPE, KR_AAC_ENC_CPE},
    {4, KR_AAC_ENC_SCE, KR_AAC_ENC_CPE, KR_AAC_ENC_CPE, KR_AAC_ENC_LFE},
    {},
    {5, KR_AAC_ENC_SCE, KR_AAC_ENC_CPE, KR_AAC_ENC_CPE, KR_AAC_ENC_CPE, KR_AAC_ENC_LFE},
};

// Also indexed by channel count: entry k names the input channel coded k-th, matching the element
// map of the same row. In row 6 the single element takes input 2, the pairs take 0, 1 and 4, 5,
// and the LFE takes input 3.
const uint8_t kr_aac_enc_channel_orders[9][8] = {
    {}, {0}, {0, 1}, {2, 0, 1}, {2, 0, 1, 3}, {2, 0, 1, 3, 4}, {2, 0, 1, 4, 5, 3}, {},
    {2, 0, 1, 6, 7, 4, 5, 3},
};

// In each row a pair counts two channels, a single or LFE one, and the sum must equal the channel
// argument: 5POINT1 gives 2 + 1 + 1 + 2 = 6. Tags of the same type must not repeat within a row,
// even across lists. Since inputs are coded in order, moving an element also changes which input
// channels it carries.
const KRAACPCEInfo kr_aac_pce_configs[KR_AAC_PCE_CONFIG_COUNT] = {
    pce_row(NX_CH_LAYOUT_MONO, 1, "s0", "", "", 0),
    pce_row(NX_CH_LAYOUT_STEREO, 2, "c0", "", "", 0),
    pce_row(NX_CH_LAYOUT_2POINT1, 3, "c0", "", "", 1),
    pce_row(NX_CH_LAYOUT_3POINT0_BACK, 3, "c0", "", "s0", 0),
    pce_row(NX_CH_LAYOUT_3POINT0, 3, "c0s0", "", "", 0),
    pce_row(NX_CH_LAYOUT_3POINT1, 4, "c0s0", "", "", 1),
    pce_row(NX_CH_LAYOUT_4POINT0, 4, "c0s0", "", "s1", 0),
    pce_row(NX_CH_LAYOUT_4POINT1, 5, "c0s0", "s1", "s2", 0),
    pce_row(NX_CH_LAYOUT_QUAD_SIDE, 4, "c0", "c1", "", 0),
    pce_row(NX_CH_LAYOUT_QUAD, 4, "c0", "", "c1", 0),
    pce_row(NX_CH_LAYOUT_5POINT0_SIDE, 5, "c0s0", "c1", "", 0),
    pce_row(NX_CH_LAYOUT_5POINT1_SIDE, 6, "c0s0", "s1", "c1", 0),
    pce_row(NX_CH_LAYOUT_5POINT0, 5, "c0s0", "", "c1", 0),
    pce_row(NX_CH_LAYOUT_5POINT1, 6, "c0s0", "s1", "c1", 0),
    pce_row(NX_CH_LAYOUT_6POINT0, 6, "c0s0", "c1", "s1", 0),
    pce_row(NX_CH_LAYOUT_6POINT0_FRONT, 6, "c1c0", "c2", "", 0),
    pce_row(NX_CH_LAYOUT_HEXAGONAL, 6, "c0s0", "", "c1s1", 0),
    pce_row(NX_CH_LAYOUT_6POINT1, 7, "c0s0", "s1", "c1s2", 0),
    pce_row(NX_CH_LAYOUT_6POINT1_BACK, 7, "c0s0", "s1", "c1s2", 0),
    pce_row(NX_CH_LAYOUT_6POINT1_FRONT, 7, "c0s0", "s1", "c1s2", 0),
    pce_row(NX_CH_LAYOUT_7POINT0, 7, "c0s0", "c1", "c2", 0),
    pce_row(NX_CH_LAYOUT_7POINT0_FRONT, 7, "c0s0", "c1", "c2", 0),
    pce_row(NX_CH_LAYOUT_7POINT1, 8, "c0s0", "s1", "c1c2", 0),
    pce_row(NX_CH_LAYOUT_7POINT1_WIDE_SIDE, 8, "c0s0", "s1", "c1c2", 0),
    pce_row(NX_CH_LAYOUT_7POINT1_WIDE, 8, "c0s0", "s1", "c1c2", 0),
    pce_row(NX_CH_LAYOUT_OCTAGONAL, 8, "c0s0", "c1", "c2s1", 0),
    pce_row(0xf37, 9, "c0s0", "c1s1", "c2s2", 0),
    pce_row(0xff3, 10, "c0c1", "c2s0", "c3s1", 0),
    pce_row(NX_CH_LAYOUT_HEXADECAGONAL, 16, "c0s0c1s1", "c2c3", "c4s2c5s3", 0),
};
