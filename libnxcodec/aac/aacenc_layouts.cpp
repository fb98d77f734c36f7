// Channel layouts of the AAC encoder: those channelConfiguration codes,
// and those it signals with a program config element.
#include <bit>

#include "libnxcodec/aac/aacenc_internal.h"

namespace {

// One PCE row from a compact description: each element list is a string
// of type letter ('c' channel pair, 's' single channel) and instance tag
// digit. Coded channel k is input channel k; LFE elements come last.
constexpr KRAACPCEInfo compact_row(uint64_t mask, int channels, const char *front,
                                   const char *side, const char *back, int lfe)
{
    KRAACPCEInfo info{};
    info.layout = NX_CHANNEL_LAYOUT_MASK(channels, mask);
    const char *lists[3] = {front, side, back};
    int n = 0;
    for (int k = 0; k < 3; k++) {
        for (const char *p = lists[k]; p[0]; p += 2) {
            const int i = info.element_count[k]++;
            info.is_cpe[k][i] = p[0] == 'c';
            info.tag_select[k][i] = p[1] - '0';
            info.element_map[1 + n++] = p[0] == 'c' ? KR_AAC_ENC_CPE : KR_AAC_ENC_SCE;
        }
    }
    for (int i = 0; i < lfe; i++) {
        info.tag_select[3][i] = i;
        info.element_map[1 + n++] = KR_AAC_ENC_LFE;
    }
    info.element_count[3] = lfe;
    info.element_map[0] = uint8_t(n);
    for (int c = 0; c < channels; c++)
        info.channel_order[c] = uint8_t(c);
    return info;
}

// The row of a layout whose channels all have a place in a program config
// element (centre, pairs from the centre outwards, side pair, back pair
// then back centre, LFE), with each element taking its own channels:
// decoders then read the layout back. Other layouts keep the compact row.
constexpr KRAACPCEInfo pce_row_by_position(const KRAACPCEInfo &fallback)
{
    const uint64_t mask = fallback.layout.u.mask;
    struct Group {
        int kind;       // 0 front, 1 side, 2 back, 3 LFE
        uint64_t left;  // the channel (single) or the pair's left one
        uint64_t right; // 0 for a single channel
    };
    constexpr Group groups[] = {
        {0, NX_CH_FRONT_CENTER, 0},
        {0, NX_CH_FRONT_LEFT_OF_CENTER, NX_CH_FRONT_RIGHT_OF_CENTER},
        {0, NX_CH_FRONT_LEFT, NX_CH_FRONT_RIGHT},
        {1, NX_CH_SIDE_LEFT, NX_CH_SIDE_RIGHT},
        {2, NX_CH_BACK_LEFT, NX_CH_BACK_RIGHT},
        {2, NX_CH_BACK_CENTER, 0},
        {3, NX_CH_LOW_FREQUENCY, 0},
    };
    KRAACPCEInfo info{};
    info.layout = fallback.layout;
    uint64_t covered = 0;
    int n = 0, coded = 0, tags[4] = {};
    for (const Group &g : groups) {
        if (!(mask & g.left) || (g.right && !(mask & g.right)))
            continue;
        const int type = g.kind == 3 ? KR_AAC_ENC_LFE : g.right ? KR_AAC_ENC_CPE : KR_AAC_ENC_SCE;
        const int i = info.element_count[g.kind]++;
        info.tag_select[g.kind][i] = tags[type]++;
        if (g.kind < 3)
            info.is_cpe[g.kind][i] = type == KR_AAC_ENC_CPE;
        info.element_map[1 + n++] = uint8_t(type);
        info.channel_order[coded++] = uint8_t(std::popcount(mask & (g.left - 1)));
        if (g.right)
            info.channel_order[coded++] = uint8_t(std::popcount(mask & (g.right - 1)));
        covered |= g.left | g.right;
    }
    if (covered != mask)
        return fallback;
    info.element_map[0] = uint8_t(n);
    return info;
}

constexpr KRAACPCEInfo pce_row(uint64_t mask, int channels, const char *front,
                               const char *side, const char *back, int lfe)
{
    return pce_row_by_position(compact_row(mask, channels, front, side, back, lfe));
}

} // namespace

const NXChannelLayout kr_aac_enc_normal_layouts[7] = {
    NX_CHANNEL_LAYOUT_MASK(1, NX_CH_LAYOUT_MONO),    NX_CHANNEL_LAYOUT_MASK(2, NX_CH_LAYOUT_STEREO),
    NX_CHANNEL_LAYOUT_MASK(3, NX_CH_LAYOUT_3POINT0), NX_CHANNEL_LAYOUT_MASK(4, NX_CH_LAYOUT_4POINT0),
    NX_CHANNEL_LAYOUT_MASK(5, NX_CH_LAYOUT_5POINT0), NX_CHANNEL_LAYOUT_MASK(6, NX_CH_LAYOUT_5POINT1),
    NX_CHANNEL_LAYOUT_MASK(8, NX_CH_LAYOUT_7POINT1),
};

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

const uint8_t kr_aac_enc_channel_orders[9][8] = {
    {}, {0}, {0, 1}, {2, 0, 1}, {2, 0, 1, 3}, {2, 0, 1, 3, 4}, {2, 0, 1, 4, 5, 3}, {},
    {2, 0, 1, 6, 7, 4, 5, 3},
};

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
