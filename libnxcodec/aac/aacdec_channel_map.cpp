// AAC output configuration: layout maps to elements and output planes,
// the channel-order sniffing, the default configurations, the program
// config element, the frame fetch and the element lookup with its
// fallbacks for mis-signalled streams.
#include <algorithm>
#include <cstring>

#include "libnxcodec/aac/aacdec.h"
#include "libnxcodec/decode.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

// Number of valid entries in each kDefaultLayouts row; 0 marks configurations without a default.
// kr_aac_find_element also uses it to recognise the last element of a frame.
constexpr uint8_t kTagCount[15] = {0, 1, 1, 2, 3, 3, 4, 5, 0, 0, 0, 5, 5, 16, 5};

#define E(t, tag, p) {KR_AAC_TYPE_##t, tag, KR_AAC_CHANNEL_##p}
// Rows follow the order in which elements are coded, with tags counted separately per type. Unused
// trailing entries are all zero, which would read as SCE 0 at position OFF, so a row must be read
// only up to its kTagCount.
constexpr KRAACLayoutEntry kDefaultLayouts[15][16] = {
    {},
    {E(SCE, 0, FRONT)},
    {E(CPE, 0, FRONT)},
    {E(SCE, 0, FRONT), E(CPE, 0, FRONT)},
    {E(SCE, 0, FRONT), E(CPE, 0, FRONT), E(SCE, 1, BACK)},
    {E(SCE, 0, FRONT), E(CPE, 0, FRONT), E(CPE, 1, BACK)},
    {E(SCE, 0, FRONT), E(CPE, 0, FRONT), E(CPE, 1, BACK), E(LFE, 0, LFE)},
    {E(SCE, 0, FRONT), E(CPE, 0, FRONT), E(CPE, 1, FRONT), E(CPE, 2, BACK), E(LFE, 0, LFE)},
    {},
    {},
    {},
    {E(SCE, 0, FRONT), E(CPE, 0, FRONT), E(CPE, 1, BACK), E(SCE, 1, BACK), E(LFE, 0, LFE)},
    {E(SCE, 0, FRONT), E(CPE, 0, FRONT), E(CPE, 1, BACK), E(CPE, 2, BACK), E(LFE, 0, LFE)},
    {E(SCE, 0, FRONT), E(CPE, 0, FRONT), E(CPE, 1, FRONT), E(CPE, 2, BACK), E(CPE, 3, BACK),
     E(SCE, 1, BACK), E(LFE, 0, LFE), E(LFE, 1, LFE), E(SCE, 2, FRONT), E(CPE, 4, FRONT),
     E(CPE, 5, SIDE), E(SCE, 3, SIDE), E(CPE, 6, BACK), E(SCE, 4, BACK), E(SCE, 5, FRONT),
     E(CPE, 7, FRONT)},
    {E(SCE, 0, FRONT), E(CPE, 0, FRONT), E(CPE, 1, BACK), E(LFE, 0, LFE), E(CPE, 2, FRONT)},
};
#undef E

// Channel map of the sniffing: [layer][group][slot]; slot 0 the centre,
// 1-2 the inner pair, 3-4 the outer pair, 5 the trailing single.
constexpr int U = NX_CHAN_UNUSED; // slot assigns nothing
constexpr int N = NX_CHAN_NONE;   // a channel there cannot be placed
// Layers are main, top and bottom; groups are front, side, back and LFE. The map is walked once in
// this order, so a second run of front entries after the LFEs lands in the top layer. In
// configuration 13, SCE 2 and CPE 4 become top front centre and the top front pair, and SCE 5 and
// CPE 7 the bottom front ones.
constexpr int kChannelMap[3][4][6] = {
    {
        {NX_CHAN_FRONT_CENTER, NX_CHAN_FRONT_LEFT_OF_CENTER, NX_CHAN_FRONT_RIGHT_OF_CENTER,
         NX_CHAN_FRONT_LEFT, NX_CHAN_FRONT_RIGHT, N},
        {U, N, N, N, N, N},
        {U, NX_CHAN_SIDE_LEFT, NX_CHAN_SIDE_RIGHT, NX_CHAN_BACK_LEFT, NX_CHAN_BACK_RIGHT,
         NX_CHAN_BACK_CENTER},
        {NX_CHAN_LOW_FREQUENCY, NX_CHAN_LOW_FREQUENCY_2, N, N, N, N},
    },
    {
        {NX_CHAN_TOP_FRONT_CENTER, N, N, NX_CHAN_TOP_FRONT_LEFT, NX_CHAN_TOP_FRONT_RIGHT, N},
        {U, NX_CHAN_TOP_SIDE_LEFT, NX_CHAN_TOP_SIDE_RIGHT, N, N, NX_CHAN_TOP_CENTER},
        {U, N, N, NX_CHAN_TOP_BACK_LEFT, NX_CHAN_TOP_BACK_RIGHT, NX_CHAN_TOP_BACK_CENTER},
        {N, N, N, N, N, N},
    },
    {
        {NX_CHAN_BOTTOM_FRONT_CENTER, N, N, NX_CHAN_BOTTOM_FRONT_LEFT, NX_CHAN_BOTTOM_FRONT_RIGHT,
         N},
        {N, N, N, N, N, N},
        {N, N, N, N, N, N},
        {N, N, N, N, N, N},
    },
};

// Keeps an entry together with its channel bits so that sorting can't separate them.
struct SniffEntry {
    uint64_t mask;
    KRAACLayoutEntry entry;
};

// Walks the layout with a single cursor: n is both the number of recorded entries and the index of
// the next unplaced one. Entries are consumed strictly in map order, none skipped.
struct Sniffer {
    const KRAACLayoutEntry *layout;
    int tags;
    SniffEntry out[4 * KR_AAC_MAX_ELEM_ID];
    int n = 0;
    uint64_t mask = 0;

    // Callers pass entries in cursor order, since storing one advances n and with it the entry the
    // next step looks at.
    void record(int index, uint64_t bits)
    {
        out[n].mask = bits;
        out[n].entry = layout[index];
        n++;
        mask |= bits;
    }
};

// kr_aac_sniff_pair: a CPE, or two entries taken as a pair of SCEs.
int sniff_pair(Sniffer &s, int index, uint64_t left, uint64_t right)
{
    // A CPE carries both channel bits on one entry and moves the cursor by one; two SCEs take one
    // bit each and move it by two.
    if (s.layout[index].type == KR_AAC_TYPE_CPE) {
        s.record(index, left | right);
        return 1;
    }
    s.record(index, left);
    s.record(index + 1, right);
    return 2;
}

// Channels of the run of entries at pos from the cursor, or -1 when the
// run's arrangement of SCEs and CPEs skips the group.
int count_run(const Sniffer &s, uint8_t pos)
{
    int count = 0;
    // parity is 1 while an SCE is still without a partner. Front "SCE CPE" counts 3, with the SCE
    // taken as the centre; back "CPE SCE" also counts 3, but back "SCE CPE" gives -1.
    int parity = 0;
    bool cpe_seen = false;
    for (int i = s.n; i < s.tags && s.layout[i].position == pos; i++) {
        if (s.layout[i].type == KR_AAC_TYPE_CPE) {
            if (parity) {
                // Only at the front, and only before the first CPE, can a lone SCE be the centre.
                // Anywhere else it would split a pair.
                if (pos == KR_AAC_CHANNEL_FRONT && !cpe_seen)
                    parity = 0;
                else
                    return -1;
            }
            count += 2;
            cpe_seen = true;
        } else {
            count++;
            // LFE channels stand alone, so they take no part in the pairing.
            if (pos != KR_AAC_CHANNEL_LFE)
                parity ^= 1;
        }
    }
    // A lone front SCE after a CPE has no slot: the centre comes first in the front group, and a
    // front group has no trailing single.
    if (parity && pos == KR_AAC_CHANNEL_FRONT && cpe_seen)
        return -1;
    if (count >= 6)
        return -1;
    return count;
}

inline uint64_t bit(int ch)
{
    return 1ULL << ch;
}

// Assigns one group of one layer; false when a needed slot is none.
bool sniff_group(Sniffer &s, const int *slots, uint8_t pos)
{
    int count = count_run(s, pos);
    // A skipped run leaves the cursor where it is and is refused again in each later layer. It
    // ends as a leftover entry, which makes sniff_channel_order return 0.
    if (count <= 0)
        return true; // nothing here, or skipped
    if (pos == KR_AAC_CHANNEL_LFE) {
        // LFEs fill the slots from the left. Only the main layer has any, and just two, so a third
        // LFE fails the whole sniffing.
        for (int k = 0; k < count; k++) {
            if (slots[k] == N)
                return false;
            s.record(s.n, bit(slots[k]));
        }
        return true;
    }
    // An odd count puts the first entry in the centre. Where the group has no centre (slot U, as
    // at the back), the count stays odd and the single is placed last, in slot 5.
    if (count & 1) {
        if (slots[0] == N)
            return false;
        if (slots[0] != U) {
            s.record(s.n, bit(slots[0]));
            count--;
        }
    }
    // One pair takes the outer slots, two pairs the inner and then the outer ones; side groups
    // start with the inner pair. Five front channels therefore give centre, left and right of
    // centre, then front left and right, while three give centre, front left and right.
    int pair = (pos == KR_AAC_CHANNEL_SIDE || count >= 4) ? 1 : 3;
    while (count >= 2) {
        // The bound is tested first because slots has six entries and pair + 1 must stay inside
        // it.
        if (pair > 3 || slots[pair] == N || slots[pair + 1] == N)
            return false;
        // The number of entries taken isn't needed, as record has already moved the cursor; count
        // is in channels and drops by 2 either way.
        const int used = sniff_pair(s, s.n, bit(slots[pair]), bit(slots[pair + 1]));
        (void)used;
        count -= 2;
        pair += 2;
    }
    // The single left over after the pairs, such as the back centre of configuration 4 or the top
    // centre of configuration 13.
    if (count) {
        if (slots[5] == N || slots[5] == U)
            return false;
        s.record(s.n, bit(slots[5]));
    }
    return true;
}

// Channel-order sniffing: the layout mask (0 on failure) and, on success,
// the map reordered to the native order of the mask, with the channel bits
// of each reordered entry (two for a CPE) in entry_masks.
uint64_t sniff_channel_order(KRAACLayoutEntry *layout, int tags, uint64_t *entry_masks)
{
    Sniffer s;
    s.layout = layout;
    s.tags = tags;
    static const uint8_t groups[4] = {KR_AAC_CHANNEL_FRONT, KR_AAC_CHANNEL_SIDE,
                                      KR_AAC_CHANNEL_BACK, KR_AAC_CHANNEL_LFE};
    // Stops as soon as all entries are placed. The layout isn't touched before the final loop, so
    // a failure returns with the coded order intact.
    for (int layer = 0; layer < 3 && s.n < tags; layer++)
        for (int g = 0; g < 4 && s.n < tags; g++)
            if (!sniff_group(s, kChannelMap[layer][g], groups[g]))
                return 0;
    // Entries the sniffing left out would have elements and output
    // channels but no place in the layout: keep the coded order then.
    for (int i = s.n; i < tags; i++)
        if (layout[i].position != KR_AAC_CHANNEL_OFF && layout[i].position != KR_AAC_CHANNEL_CC)
            return 0;
    // Elements in the order of their lowest channel bit; the install splits
    // pairs that straddle a single channel (22.2's top rows).
    std::stable_sort(s.out, s.out + s.n,
                     [](const SniffEntry &a, const SniffEntry &b) { return a.mask < b.mask; });
    // Only the first s.n entries are rewritten. Any coupling or switched-off entries behind them
    // keep their place, and their masks stay as the caller initialised them.
    for (int i = 0; i < s.n; i++) {
        layout[i] = s.out[i].entry;
        entry_masks[i] = s.out[i].mask;
    }
    return s.mask;
}

} // namespace

// Writes the standard element map of a channel configuration, up to 16 entries, into the caller's
// array. It changes no decoder configuration; kr_aac_install_layout does that.
int kr_aac_default_layout(KRAACDecContext *ac, NXCodecContext *avctx, KRAACLayoutEntry layout[],
                          int *tags, int chan_config)
{
    // Refuses the rows without entries (0 and 8 to 10) as well as anything beyond the 15-row
    // tables.
    if (chan_config < 1 || chan_config > 14 || (chan_config >= 8 && chan_config <= 10)) {
        nx_log(avctx, NX_LOG_ERROR, "invalid default channel configuration (%d)\n", chan_config);
        return NXERROR_INVALIDDATA;
    }
    *tags = kTagCount[chan_config];
    memcpy(layout, kDefaultLayouts[chan_config], *tags * sizeof(layout[0]));
    // Entry 2 is the second CPE. Moved to the back, it leaves three front and four back channels,
    // which sniffing maps to side and back pairs, that is plain 7.1. Left at the front, it gives
    // five front channels and the wide layout.
    if (chan_config == 7 && avctx->strict < 1) {
        layout[2].position = KR_AAC_CHANNEL_BACK;
        nx_log_once(avctx, NX_LOG_INFO, NX_LOG_DEBUG, &ac->warned_71_layout,
                    "Assuming an incorrectly encoded 7.1 channel layout instead of a "
                    "spec-compliant 7.1(wide) layout, use -strict %d to decode according to "
                    "the specification instead.\n",
                    1);
    }
    return 0;
}

// Reads a program config element into layout and returns the number of entries, or a negative
// value on error. At most 15 + 15 + 15 + 3 + 15 = 63 entries are written. Installing them is left
// to the caller.
int kr_aac_decode_pce(NXCodecContext *avctx, KRMPEG4AudioConfig *m4ac, KRAACLayoutEntry layout[],
                      KRBitReader *gb, int byte_align_ref)
{
    kr_br_skip(gb, 2); // object_type
    const int sampling_index = static_cast<int>(kr_br_read(gb, 4));
    // A mismatch is only reported; the configured index stays in force.
    if (m4ac->sampling_index != sampling_index)
        nx_log(avctx, NX_LOG_WARNING,
               "Sample rate index in program config element does not match the sample rate "
               "index configured by the container.\n");
    const int num_front = static_cast<int>(kr_br_read(gb, 4));
    const int num_side = static_cast<int>(kr_br_read(gb, 4));
    const int num_back = static_cast<int>(kr_br_read(gb, 4));
    const int num_lfe = static_cast<int>(kr_br_read(gb, 2));
    const int num_assoc = static_cast<int>(kr_br_read(gb, 3));
    const int num_cc = static_cast<int>(kr_br_read(gb, 4));
    if (kr_br_read1(gb))
        kr_br_skip(gb, 4); // mono_mixdown
    if (kr_br_read1(gb))
        kr_br_skip(gb, 4); // stereo_mixdown
    if (kr_br_read1(gb))
        kr_br_skip(gb, 3); // matrix_mixdown
    // Coupling entries take 5 bits each (flag and tag): counted once.
    if (kr_br_left(gb) < 5 * (num_front + num_side + num_back + num_cc) + 4 * (num_lfe + num_assoc)) {
        nx_log(avctx, NX_LOG_ERROR, "decode_pce: Input buffer exhausted before END element found\n");
        return -1;
    }
    int n = 0;
    const struct {
        int count;
        uint8_t pos;
    } lists[3] = {{num_front, KR_AAC_CHANNEL_FRONT}, {num_side, KR_AAC_CHANNEL_SIDE},
                  {num_back, KR_AAC_CHANNEL_BACK}};
    for (const auto &l : lists)
        for (int i = 0; i < l.count; i++) {
            // The CPE flag comes before the tag in the stream, so it is read in a statement of its
            // own.
            const uint8_t type = kr_br_read1(gb) ? KR_AAC_TYPE_CPE : KR_AAC_TYPE_SCE;
            layout[n++] = {type, static_cast<uint8_t>(kr_br_read(gb, 4)), l.pos};
        }
    for (int i = 0; i < num_lfe; i++)
        layout[n++] = {KR_AAC_TYPE_LFE, static_cast<uint8_t>(kr_br_read(gb, 4)),
                       KR_AAC_CHANNEL_LFE};
    // Associated data elements carry no channel, so their tags are passed over without an entry.
    kr_br_skip(gb, 4 * num_assoc);
    for (int i = 0; i < num_cc; i++) {
        kr_br_skip(gb, 1); // independently switched
        layout[n++] = {KR_AAC_TYPE_CCE, static_cast<uint8_t>(kr_br_read(gb, 4)),
                       KR_AAC_CHANNEL_CC};
    }
    // Aligns relative to byte_align_ref rather than to the buffer start. With a reference of 4 and
    // 45 bits consumed, (4 - 45) & 7 = 7 bits are skipped, ending at 52, which is 48 bits past the
    // reference.
    kr_br_skip(gb, (byte_align_ref - kr_br_count(gb)) & 7);
    const int comment = static_cast<int>(kr_br_read(gb, 8));
    // The length byte comes from the stream and can claim up to 255 bytes, so it is checked
    // against what is left before the skip.
    if (kr_br_left(gb) < 8 * comment) {
        nx_log(avctx, NX_LOG_ERROR, "decode_pce: Input buffer exhausted before END element found\n");
        return NXERROR_INVALIDDATA;
    }
    kr_br_skip_long(gb, 8 * comment);
    return n;
}

// Makes a layout current: allocates or releases elements, rebuilds the tag map and output channel
// order, sets both channel layouts and, if asked, fetches a frame to match. It returns 0 or a
// negative error, and an error can leave the work partly done; callers save the old configuration
// first with kr_aac_push_output_config.
int kr_aac_install_layout(KRAACDecContext *ac, const KRAACLayoutEntry *layout_in, int tags,
                          KRAACOutputStatus status, int get_new_frame)
{
    NXCodecContext *avctx = ac->codec_ctx;
    KRAACOutputConfig *cfg = &ac->configs[1];
    if (get_new_frame && !ac->frame)
        return NXERROR_INVALIDDATA;
    // When kr_aac_pop_output_config passes the record's own array, it is already in place.
    // Otherwise the layout is copied, because sniffing reorders the array.
    if (layout_in != cfg->element_layout) {
        memmove(cfg->element_layout, layout_in, tags * sizeof(layout_in[0]));
        cfg->element_layout_count = tags;
    }
    KRAACLayoutEntry *layout = cfg->element_layout;

    // Instance numbers per type in map order (a later duplicate wins).
    int instance[4][KR_AAC_MAX_ELEM_ID];
    // Numbering happens before sniffing reorders the map, so which element structure a tag gets
    // doesn't depend on the output order. SCE tags 0 and 5 become instances 0 and 1.
    int next[4] = {};
    for (int i = 0; i < tags; i++) {
        const int type = layout[i].type;
        if (next[type] >= KR_AAC_MAX_ELEM_ID) {
            nxpriv_request_sample(avctx, "Too large remapped id");
            return NXERROR_PATCHWELCOME;
        }
        instance[type][layout[i].tag] = next[type]++;
    }

    // A mask of 0 means the layout can't be named, either because sniffing failed or because coded
    // order was requested. Planes then stay in coded order.
    uint64_t mask = 0;
    uint64_t entry_masks[4 * KR_AAC_MAX_ELEM_ID] = {};
    if (ac->channel_order == 0 && tags <= 4 * KR_AAC_MAX_ELEM_ID)
        mask = sniff_channel_order(layout, tags, entry_masks);
    // Each output channel's bit in the mask: a CPE's left channel has the
    // lower of its two.
    uint64_t channel_bits[KR_AAC_MAX_CHANNELS] = {};

    const int ps = cfg->audio_config.ps;
    int channels = 0;
    for (int i = 0; i < tags; i++) {
        const int type = layout[i].type;
        const int tag = layout[i].tag;
        const int id = instance[type][tag];
        if (channels >= KR_AAC_MAX_CHANNELS)
            return NXERROR_INVALIDDATA;
        // A reference into the table, so that alloc_element and nx_freep below update the entry
        // itself.
        ChannelElement *&slot = ac->elements[type][id];
        if (layout[i].position == KR_AAC_CHANNEL_OFF) {
            if (slot) {
                // The fallback in kr_aac_find_element can point several tags, even of different
                // types, at one element. The whole map is therefore searched before the element is
                // freed.
                for (auto &t : ac->elements_by_tag)
                    for (auto &p : t)
                        if (p == slot)
                            p = nullptr;
                ac->procs.sbr_release(slot);
                nx_freep(&slot);
                // The output list may still point at channels inside the freed element.
                memset(ac->output_channels, 0, sizeof(ac->output_channels));
            }
            continue;
        }
        // An existing element is reused as it is, so its overlap and history carry over to the new
        // layout.
        if (!slot) {
            int ret = ac->procs.alloc_element(ac, &slot, type);
            if (ret < 0)
                return ret;
        }
        switch (type) {
        case KR_AAC_TYPE_CPE:
            if (channels >= KR_AAC_MAX_CHANNELS - 1) {
                nx_log(avctx, NX_LOG_ERROR, "Too many channels\n");
                return NXERROR_INVALIDDATA;
            }
            // x & (0 - x) isolates the lowest set bit. For a pair mask of binary 110000 the left
            // channel gets 010000 and the right one 100000. Without sniffing both are 0.
            channel_bits[channels] = entry_masks[i] & (0 - entry_masks[i]);
            channel_bits[channels + 1] = entry_masks[i] & ~channel_bits[channels];
            ac->output_channels[channels++] = &slot->channels[0];
            ac->output_channels[channels++] = &slot->channels[1];
            break;
        case KR_AAC_TYPE_SCE:
            // With parametric stereo a single channel element produces two outputs, so it needs
            // two free places just as a CPE does.
            if (ps == 1 && channels >= KR_AAC_MAX_CHANNELS - 1) {
                nx_log(avctx, NX_LOG_ERROR, "Too many channels\n");
                return NXERROR_INVALIDDATA;
            }
            channel_bits[channels] = entry_masks[i];
            ac->output_channels[channels++] = &slot->channels[0];
            if (ps == 1)
                ac->output_channels[channels++] = &slot->channels[1];
            break;
        case KR_AAC_TYPE_LFE:
            channel_bits[channels] = entry_masks[i];
            ac->output_channels[channels++] = &slot->channels[0];
            break;
        // A CCE gets an element and a tag but no output channel, as it only feeds other channels.
        default:
            break;
        }
        ac->elements_by_tag[type][tag] = slot;
    }

    // One SCE with parametric stereo: the mask names just the centre although two planes are
    // produced, so it is replaced by stereo.
    if (ps == 1 && channels == 2)
        mask = mask == NX_CH_FRONT_CENTER ? NX_CH_LAYOUT_STEREO : 0;
    else if (mask && __builtin_popcountll(mask) == channels) {
        // Planes in the native order of the mask channel by channel, so
        // that the layout names every plane (a pair around a centre, as
        // 22.2's top front and top back rows, no longer shifts the centre).
        KRAACChannel *by_bit[KR_AAC_MAX_CHANNELS];
        // Sorts indices rather than the pointers, since channel_bits is looked up by the old
        // position, and collects the result in by_bit so that no pointer is overwritten before it
        // is read.
        int order[KR_AAC_MAX_CHANNELS];
        for (int c = 0; c < channels; c++)
            order[c] = c;
        std::stable_sort(order, order + channels,
                         [&](int a, int b) { return channel_bits[a] < channel_bits[b]; });
        for (int c = 0; c < channels; c++)
            by_bit[c] = ac->output_channels[order[c]];
        memcpy(ac->output_channels, by_bit, channels * sizeof(by_bit[0]));
    }

    nx_channel_layout_uninit(&cfg->ch_layout);
    if (mask)
        nx_channel_layout_from_mask(&cfg->ch_layout, mask);
    else {
        // Unspecified order records nothing but the number of channels.
        cfg->ch_layout.order = NX_CHANNEL_ORDER_UNSPEC;
        cfg->ch_layout.nb_channels = channels;
        cfg->ch_layout.u.mask = 0;
        cfg->ch_layout.opaque = nullptr;
    }
    nx_channel_layout_uninit(&avctx->ch_layout);
    // Has to precede the fetch below, which takes the number of planes from avctx->ch_layout.
    nx_channel_layout_copy(&avctx->ch_layout, &cfg->ch_layout);
    cfg->status = status;

    // The fetch returns 1 when there are no channels to output; this counts as success, and only
    // negative results are errors.
    if (get_new_frame)
        return kr_aac_fetch_output_frame(avctx) < 0 ? NXERROR_INVALIDDATA : 0;
    return 0;
}

// Gets a fresh output frame and points each channel at its plane. It returns 0, 1 if the layout
// has no channels, or a negative error.
int kr_aac_fetch_output_frame(NXCodecContext *avctx)
{
    auto *ac = static_cast<KRAACDecContext *>(avctx->priv_data);
    // All elements are first pointed at their own spare buffers. Those without a plane, such as
    // coupling elements, then still have somewhere to write, and no pointer into the old frame
    // outlives the unref.
    for (auto &type : ac->elements)
        for (ChannelElement *che : type)
            if (che) {
                che->channels[0].output = che->channels[0].spare_output;
                che->channels[1].output = che->channels[1].spare_output;
            }
    nx_frame_unref(ac->frame);
    if (!avctx->ch_layout.nb_channels)
        return 1;
    // Asks for the largest frame, 1024 samples doubled by SBR, before the real length is known;
    // spare_output has the same size.
    ac->frame->nb_samples = 2048;
    int ret = kr_get_buffer(avctx, ac->frame, 0);
    if (ret < 0)
        return ret;
    for (int i = 0; i < avctx->ch_layout.nb_channels && i < KR_AAC_MAX_CHANNELS; i++)
        if (ac->output_channels[i])
            ac->output_channels[i]->output = reinterpret_cast<float *>(ac->frame->extended_data[i]);
    return 0;
}

// Finds the element for a type and tag read from the stream. With a numbered configuration it goes
// by the position in the frame, counted in fallback_mapped, so elements must be looked up in coded
// order. It returns null if nothing fits.
ChannelElement *kr_aac_find_element(KRAACDecContext *ac, int type, int tag)
{
    KRMPEG4AudioConfig *m4ac = kr_aac_cur_config(ac);
    // Configuration 0 has no standard order, so the explicitly installed tag map is all there is
    // to go by.
    if (m4ac->chan_config == 0)
        return ac->elements_by_tag[type][tag];

    // The first element of a mono stream is a CPE: switches to a trial stereo layout with a new
    // frame, then carries on below as configuration 2. The push beforehand lets a failed trial be
    // popped.
    if (!ac->fallback_mapped && type == KR_AAC_TYPE_CPE && m4ac->chan_config == 1) {
        KRAACLayoutEntry layout[4 * KR_AAC_MAX_ELEM_ID];
        int tags = 0;
        kr_aac_push_output_config(ac);
        nx_log(ac->codec_ctx, NX_LOG_DEBUG, "mono with CPE\n");
        if (kr_aac_default_layout(ac, ac->codec_ctx, layout, &tags, 2) < 0 ||
            kr_aac_install_layout(ac, layout, tags, KR_AAC_OUTPUT_TRIAL_HEADER, 1) < 0)
            return nullptr;
        m4ac->chan_config = 2;
        m4ac->ps = 0;
    }
    // The first element of a stereo stream is an SCE: installs two front SCEs, which sniffing
    // pairs as left and right. chan_config stays 2, so this SCE matches the last row below with m
    // = 0, and the next one takes SCE 1 with m = 1.
    if (!ac->fallback_mapped && type == KR_AAC_TYPE_SCE && m4ac->chan_config == 2) {
        const KRAACLayoutEntry layout[2] = {
            {KR_AAC_TYPE_SCE, 0, KR_AAC_CHANNEL_FRONT},
            {KR_AAC_TYPE_SCE, 1, KR_AAC_CHANNEL_FRONT},
        };
        kr_aac_push_output_config(ac);
        nx_log(ac->codec_ctx, NX_LOG_DEBUG, "stereo with SCE\n");
        if (kr_aac_install_layout(ac, layout, 2, KR_AAC_OUTPUT_TRIAL_HEADER, 1) < 0)
            return nullptr;
        // Parametric stereo goes back to undecided if SBR is present or still possible.
        if (m4ac->sbr)
            m4ac->ps = -1;
    }

    const int cc = m4ac->chan_config;
    // m elements have been mapped so far and t is the total for the configuration, so m == t - 1
    // identifies the last one.
    const int m = ac->fallback_mapped;
    const int t = cc >= 0 && cc < 15 ? kTagCount[cc] : 0;
    ChannelElement *res = nullptr;
    bool found = false;
    // found is kept apart from res because a matching rule may select an empty slot. That still
    // uses up the position, although null is returned.
    auto take = [&](ChannelElement *e) {
        res = e;
        found = true;
    };
    // The position rules, entered at the row of the configuration and
    // continued downwards until one matches.
    switch (cc) {
    case 14:
        // The first three elements of configuration 14 are placed by the rows further down: SCE 0
        // at m = 0, CPE 0 at m = 1 and CPE 1 at m = 2. From the fourth on, the stream's own tags
        // are used.
        if (m > 2 && ((type == KR_AAC_TYPE_CPE && tag < 3) || (type == KR_AAC_TYPE_LFE && tag < 1))) {
            take(ac->elements[type][tag]);
            break;
        }
        [[fallthrough]];
    case 13:
        // The limits are the numbers of each type in row 13 of the default layouts. The fourth
        // element, at m = 3, is left to the next row, which gives it CPE 2.
        if (m > 3 && ((type == KR_AAC_TYPE_CPE && tag < 8) || (type == KR_AAC_TYPE_SCE && tag < 6) ||
                      (type == KR_AAC_TYPE_LFE && tag < 2))) {
            take(ac->elements[type][tag]);
            break;
        }
        [[fallthrough]];
    case 12:
    case 7:
        if (m == 3 && type == KR_AAC_TYPE_CPE) {
            take(ac->elements[KR_AAC_TYPE_CPE][2]);
            break;
        }
        [[fallthrough]];
    case 11:
        // The fourth element of configuration 11 is the back centre; its tag is ignored.
        if (m == 3 && type == KR_AAC_TYPE_SCE) {
            take(ac->elements[KR_AAC_TYPE_SCE][1]);
            break;
        }
        [[fallthrough]];
    case 6:
        // The last element of a layout ending in an LFE is taken as that LFE even if coded as an
        // SCE or with another tag, with a warning. For 5.1 this is m = 3 of t = 4.
        if (m == t - 1 && (type == KR_AAC_TYPE_SCE || type == KR_AAC_TYPE_LFE)) {
            if (!(type == KR_AAC_TYPE_LFE && tag == 0))
                nx_log_once(ac->codec_ctx, NX_LOG_WARNING, NX_LOG_DEBUG, &ac->warned_fallback,
                            "This stream seems to incorrectly report its last channel as %s[%d], "
                            "mapping to LFE[0]\n",
                            type == KR_AAC_TYPE_SCE ? "SCE" : "LFE", tag);
            take(ac->elements[KR_AAC_TYPE_LFE][0]);
            break;
        }
        [[fallthrough]];
    case 5:
        // The third element is the second pair whatever its tag, as in 5.0 and 5.1.
        if (m == 2 && type == KR_AAC_TYPE_CPE) {
            take(ac->elements[KR_AAC_TYPE_CPE][1]);
            break;
        }
        [[fallthrough]];
    case 4:
        // For configuration 4 the last element, at m = 2, is the back centre, so an LFE found
        // there is mapped to SCE 1 with a warning.
        if (m == t - 1 && (type == KR_AAC_TYPE_SCE || type == KR_AAC_TYPE_LFE)) {
            if (!(type == KR_AAC_TYPE_SCE && tag == 1))
                nx_log_once(ac->codec_ctx, NX_LOG_WARNING, NX_LOG_DEBUG, &ac->warned_fallback,
                            "This stream seems to incorrectly report its last channel as %s[%d], "
                            "mapping to SCE[1]\n",
                            type == KR_AAC_TYPE_SCE ? "SCE" : "LFE", tag);
            take(ac->elements[KR_AAC_TYPE_SCE][1]);
            break;
        }
        [[fallthrough]];
    case 3:
    case 2:
        // The first pair follows the centre SCE in the larger layouts (m = 1) but opens the frame
        // in plain stereo (m = 0).
        if (m == (cc != 2 ? 1 : 0) && type == KR_AAC_TYPE_CPE) {
            take(ac->elements[KR_AAC_TYPE_CPE][0]);
            break;
        }
        if (m == 1 && cc == 2 && type == KR_AAC_TYPE_SCE) {
            take(ac->elements[KR_AAC_TYPE_SCE][1]);
            break;
        }
        [[fallthrough]];
    case 1:
        // Nearly all configurations start with the front centre, so this last row serves them
        // through the fall-through.
        if (m == 0 && type == KR_AAC_TYPE_SCE) {
            take(ac->elements[KR_AAC_TYPE_SCE][0]);
            break;
        }
        break;
    default:
        break;
    }
    // With no match the position count doesn't advance, so the next element is tried at the same
    // position.
    if (!found)
        return nullptr;
    // Recorded under the type and tag the stream used, even if the element chosen belongs to
    // another type, such as an SCE mapped to the LFE.
    ac->elements_by_tag[type][tag] = res;
    ac->fallback_mapped++;
    return res;
}
