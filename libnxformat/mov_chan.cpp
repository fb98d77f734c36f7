// Loudspeaker arrangements of MOV/MP4 audio tracks: the QuickTime layout
// tags and channel labels, the ISO channel configurations and speaker
// positions, the chan and chnl box readers and the muxer's reverse lookups.
#include "libnxformat/mov_chan.h"

#include <bit>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "libnxcodec/codec_par.h"
#include "libnxformat/mov_sample_entry.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

// The short names keep the tables below readable, and their order is not free. The first 18, FL to
// TBR, are used as one unbroken range by label_from_channel, which takes a channel's value plus
// one as its QuickTime label, so this depends on the enumerators being consecutive from 0.
constexpr NXChannel FL = NX_CHAN_FRONT_LEFT;
constexpr NXChannel FR = NX_CHAN_FRONT_RIGHT;
constexpr NXChannel FC = NX_CHAN_FRONT_CENTER;
constexpr NXChannel LFE = NX_CHAN_LOW_FREQUENCY;
constexpr NXChannel BL = NX_CHAN_BACK_LEFT;
constexpr NXChannel BR = NX_CHAN_BACK_RIGHT;
constexpr NXChannel FLC = NX_CHAN_FRONT_LEFT_OF_CENTER;
constexpr NXChannel FRC = NX_CHAN_FRONT_RIGHT_OF_CENTER;
constexpr NXChannel BC = NX_CHAN_BACK_CENTER;
constexpr NXChannel SL = NX_CHAN_SIDE_LEFT;
constexpr NXChannel SR = NX_CHAN_SIDE_RIGHT;
constexpr NXChannel TC = NX_CHAN_TOP_CENTER;
constexpr NXChannel TFL = NX_CHAN_TOP_FRONT_LEFT;
constexpr NXChannel TFC = NX_CHAN_TOP_FRONT_CENTER;
constexpr NXChannel TFR = NX_CHAN_TOP_FRONT_RIGHT;
constexpr NXChannel TBL = NX_CHAN_TOP_BACK_LEFT;
constexpr NXChannel TBC = NX_CHAN_TOP_BACK_CENTER;
constexpr NXChannel TBR = NX_CHAN_TOP_BACK_RIGHT;
constexpr NXChannel DL = NX_CHAN_DOWNMIX_LEFT;
constexpr NXChannel DR = NX_CHAN_DOWNMIX_RIGHT;
constexpr NXChannel WL = NX_CHAN_WIDE_LEFT;
constexpr NXChannel WR = NX_CHAN_WIDE_RIGHT;
constexpr NXChannel SDL = NX_CHAN_SURROUND_DIRECT_LEFT;
constexpr NXChannel SDR = NX_CHAN_SURROUND_DIRECT_RIGHT;
constexpr NXChannel LFE2 = NX_CHAN_LOW_FREQUENCY_2;
constexpr NXChannel TSL = NX_CHAN_TOP_SIDE_LEFT;
constexpr NXChannel TSR = NX_CHAN_TOP_SIDE_RIGHT;
constexpr NXChannel BFC = NX_CHAN_BOTTOM_FRONT_CENTER;
constexpr NXChannel BFL = NX_CHAN_BOTTOM_FRONT_LEFT;
constexpr NXChannel BFR = NX_CHAN_BOTTOM_FRONT_RIGHT;
constexpr NXChannel SSL = NX_CHAN_SIDE_SURROUND_LEFT;
constexpr NXChannel SSR = NX_CHAN_SIDE_SURROUND_RIGHT;
constexpr NXChannel TTL = NX_CHAN_TOP_SURROUND_LEFT;
constexpr NXChannel TTR = NX_CHAN_TOP_SURROUND_RIGHT;
constexpr NXChannel UNK = NX_CHAN_UNKNOWN;
// Ambisonic components are numbered upward from a base value, so the further ones are formed by
// adding and casting. The row for tag number 107 lists them as 0, 3, 1, 2, because a row follows
// the order of the channels in the stream, not their numbering.
constexpr NXChannel A0 = NX_CHAN_AMBISONIC_BASE;
constexpr NXChannel A1 = static_cast<NXChannel>(NX_CHAN_AMBISONIC_BASE + 1);
constexpr NXChannel A2 = static_cast<NXChannel>(NX_CHAN_AMBISONIC_BASE + 2);
constexpr NXChannel A3 = static_cast<NXChannel>(NX_CHAN_AMBISONIC_BASE + 3);

// An entry whose channel count is the number of channels listed.
constexpr KRMovChLayoutMap entry(uint32_t number, std::initializer_list<NXChannel> channels)
{
    // The number goes in the upper 16 bits and the channel count in the lower 16, so the count
    // cannot drift from the list. Number 121 with six channels gives 0x790006. Slots after the
    // listed ones stay zero from the initialisation and must not be read; tag_count gives the
    // limit.
    KRMovChLayoutMap m{};
    m.tag = number << 16 | static_cast<uint32_t>(channels.size());
    unsigned i = 0;
    for (NXChannel c : channels)
        m.channels[i++] = c;
    return m;
}

// A zero tag ends a table. No real row can have one, since each has a nonzero number and at least
// one channel. A new table needs this row last, or find_tag and the config lookup run off its end.
constexpr KRMovChLayoutMap map_end{};

constexpr uint32_t tag_count(uint32_t tag) { return tag & 0xFFFF; }

// The whole tag is compared, number and count together, so a known number with the wrong channel
// count is not found. A tag of 0 gives a null result too, because the loop stops at the end row
// before comparing it.
const KRMovChLayoutMap *find_tag(const KRMovChLayoutMap *map, uint32_t tag)
{
    for (; map->tag; map++)
        if (map->tag == tag)
            return map;
    return nullptr;
}

// QuickTime channel labels 1..18 name the channels 0..17.
NXChannel channel_from_label(uint32_t label)
{
    // Label 0 marks a channel as unused, which is kept apart from UNK, the result for a label with
    // no counterpart here. It must be tested first, as the subtraction below would wrap for 0.
    if (label == 0)
        return NX_CHAN_UNUSED;
    if (label <= 18)
        return static_cast<NXChannel>(label - 1);
    switch (label) {
    case 35: return WL;
    case 36: return WR;
    case 37: return LFE2;
    case 38: return DL;
    case 39: return DR;
    default: return UNK;
    }
}

// 0 for a channel without a label.
uint32_t label_from_channel(NXChannel ch)
{
    // This reverses channel_from_label: label 3 becomes channel 2 there, and channel 2 becomes
    // label 3 here. The two switches must be changed together, or a label written by the muxer
    // reads back as a different channel.
    if (ch >= FL && ch <= TBR)
        return static_cast<uint32_t>(ch) + 1;
    switch (ch) {
    case DL: return 38;
    case DR: return 39;
    case WL: return 35;
    case WR: return 36;
    case LFE2: return 37;
    default: return 0;
    }
}

// ISO speaker positions 0..42; 32 and above have no loudspeaker here.
constexpr int iso_position_count = 43;
// The index is the position byte stored in the chnl box. The readers index the table directly,
// while the muxer searches it for a channel and takes the index found. Apart from UNK each channel
// occurs once, so the two directions agree: position 4 is SL, and SL is written as 4.
constexpr NXChannel iso_channel_position[iso_position_count] = {
    FL,  FR,  FC,  LFE, SL,  SR,  FLC, FRC, BL,  BR,  BC,  SDL, SDR, SSL, SSR,
    WL,  WR,  TFL, TFR, TFC, TBL, TBR, TBC, TSL, TSR, TC,  LFE2, BFL, BFR, BFC,
    TTL, TTR, UNK, UNK, UNK, UNK, UNK, UNK, UNK, UNK, UNK, UNK, UNK,
};
// This value lies outside the table above, so a channel placed by explicit angles is read past and
// then recorded as UNK.
constexpr int iso_position_explicit_angles = 126;

// Packs number and count in the same way as entry, for lists that only refer to a row. The count
// must equal that of the row in kr_mov_ch_layout_map, or find_tag misses it and the tag is never
// chosen.
constexpr uint32_t qt_tag(uint32_t number, uint32_t count) { return number << 16 | count; }

// Lists like this one hold the tags that may be written for a codec. The same speakers need a
// different tag where the channel order differs: 5.1 with side speakers is 124 here (FC first),
// 123 for AC-3 (FL, FC, FR) and 121 for PCM (FL, FR, FC, LFE).
constexpr uint32_t aac_ch_layouts[] = {
    qt_tag(100, 1), qt_tag(101, 2), qt_tag(149, 2), qt_tag(114, 3), qt_tag(131, 3),
    qt_tag(133, 3), qt_tag(108, 4), qt_tag(116, 4), qt_tag(132, 4), qt_tag(153, 4),
    qt_tag(168, 4), qt_tag(120, 5), qt_tag(138, 5), qt_tag(169, 5), qt_tag(124, 6),
    qt_tag(141, 6), qt_tag(170, 6), qt_tag(142, 7), qt_tag(143, 7), qt_tag(173, 7),
    qt_tag(144, 8), qt_tag(127, 8), qt_tag(178, 8),
};
constexpr uint32_t ac3_ch_layouts[] = {
    qt_tag(100, 1), qt_tag(101, 2), qt_tag(149, 2), qt_tag(150, 3), qt_tag(131, 3),
    qt_tag(133, 3), qt_tag(151, 4), qt_tag(132, 4), qt_tag(153, 4), qt_tag(152, 4),
    qt_tag(119, 5), qt_tag(138, 5), qt_tag(154, 5), qt_tag(123, 6),
};
constexpr uint32_t alac_ch_layouts[] = {
    qt_tag(100, 1), qt_tag(101, 2), qt_tag(114, 3), qt_tag(116, 4),
    qt_tag(120, 5), qt_tag(124, 6), qt_tag(142, 7), qt_tag(127, 8),
};
constexpr uint32_t pcm_ch_layouts[] = {
    qt_tag(100, 1), qt_tag(101, 2), qt_tag(103, 2), qt_tag(113, 3), qt_tag(108, 4), qt_tag(117, 5),
    qt_tag(121, 6), qt_tag(125, 7), qt_tag(126, 8), qt_tag(128, 8), qt_tag(130, 8),
};

// The span only points at one of the arrays above. They have static storage, so a span returned by
// codec_tags stays valid for the whole run.
struct CodecChLayouts {
    NXCodecID codec_id;
    std::span<const uint32_t> tags;
};

constexpr CodecChLayouts codec_ch_layouts[] = {
    {NX_CODEC_ID_AAC, aac_ch_layouts},
    {NX_CODEC_ID_AC3, ac3_ch_layouts},
    {NX_CODEC_ID_ALAC, alac_ch_layouts},
    {NX_CODEC_ID_PCM_U8, pcm_ch_layouts},
    {NX_CODEC_ID_PCM_S8, pcm_ch_layouts},
    {NX_CODEC_ID_PCM_S16LE, pcm_ch_layouts},
    {NX_CODEC_ID_PCM_S16BE, pcm_ch_layouts},
    {NX_CODEC_ID_PCM_S24LE, pcm_ch_layouts},
    {NX_CODEC_ID_PCM_S24BE, pcm_ch_layouts},
    {NX_CODEC_ID_PCM_S32LE, pcm_ch_layouts},
    {NX_CODEC_ID_PCM_S32BE, pcm_ch_layouts},
    {NX_CODEC_ID_PCM_F32LE, pcm_ch_layouts},
    {NX_CODEC_ID_PCM_F32BE, pcm_ch_layouts},
    {NX_CODEC_ID_PCM_F64LE, pcm_ch_layouts},
    {NX_CODEC_ID_PCM_F64BE, pcm_ch_layouts},
};

// A codec without a row gets an empty span. The tag search in kr_mov_get_channel_layout_tag then
// has nothing to try and goes on to the bitmap or the labels.
std::span<const uint32_t> codec_tags(NXCodecID id)
{
    for (const CodecChLayouts &c : codec_ch_layouts)
        if (c.codec_id == id)
            return c.tags;
    return {};
}

// The order counts as well as the set of speakers: FL, FR, FC does not match a row of FC, FL, FR.
// The counts are compared first, so no channel index beyond the layout is asked for.
bool layout_matches(const NXChannelLayout *layout, const KRMovChLayoutMap &m)
{
    const unsigned n = tag_count(m.tag);
    if (static_cast<int>(n) != layout->nb_channels)
        return false;
    for (unsigned i = 0; i < n; i++)
        if (nx_channel_layout_channel_from_index(layout, i) != m.channels[i])
            return false;
    return true;
}

// The old layout is released before the new map is set up, so callers must have copied the channel
// count out of it beforehand and pass that copy. The ids in the new map are then theirs to fill
// in.
int replace_by_custom(NXChannelLayout *layout, int nb_channels)
{
    nx_channel_layout_uninit(layout);
    return nx_channel_layout_custom_init(layout, nb_channels);
}

// Called once all ids of a custom map are filled in, since the simpler form is derived from them.
// Callers test the result only for negative values.
int canonical(NXChannelLayout *layout)
{
    return nx_channel_layout_retype(layout, NX_CHANNEL_ORDER_UNSPEC,
                                    NX_CHANNEL_LAYOUT_RETYPE_FLAG_CANONICAL);
}

} // namespace

// Rows are found by tag, so several may share one channel list: 101, 102, 104, 105 and 106 all
// read as plain FL, FR. The codec lists offer only 101 of these for writing. UNK holds the place
// of a channel with no equivalent, which keeps the ones after it at their right index.
const KRMovChLayoutMap kr_mov_ch_layout_map[] = {
    entry(100, {FC}),
    entry(101, {FL, FR}),
    entry(102, {FL, FR}),
    entry(106, {FL, FR}),
    entry(104, {FL, FR}),
    entry(105, {FL, FR}),
    entry(103, {DL, DR}),
    entry(149, {FC, LFE}),
    entry(113, {FL, FR, FC}),
    entry(114, {FC, FL, FR}),
    entry(150, {FL, FC, FR}),
    entry(131, {FL, FR, BC}),
    entry(133, {FL, FR, LFE}),
    entry(107, {A0, A3, A1, A2}),
    entry(108, {FL, FR, BL, BR}),
    entry(115, {FL, FR, FC, BC}),
    entry(116, {FC, FL, FR, BC}),
    entry(151, {FL, FC, FR, BC}),
    entry(132, {FL, FR, SL, SR}),
    entry(134, {FL, FR, LFE, BC}),
    entry(153, {FL, FR, BC, LFE}),
    entry(136, {FL, FR, FC, LFE}),
    entry(152, {FL, FC, FR, LFE}),
    entry(168, {FC, FL, FR, LFE}),
    entry(109, {FL, FR, BL, BR, FC}),
    entry(117, {FL, FR, FC, SL, SR}),
    entry(118, {FL, FR, SL, SR, FC}),
    entry(119, {FL, FC, FR, SL, SR}),
    entry(120, {FC, FL, FR, SL, SR}),
    entry(135, {FL, FR, LFE, SL, SR}),
    entry(138, {FL, FR, SL, SR, LFE}),
    entry(137, {FL, FR, FC, LFE, BC}),
    entry(154, {FL, FC, FR, BC, LFE}),
    entry(169, {FC, FL, FR, BC, LFE}),
    entry(110, {FL, FR, BL, BR, FC, BC}),
    entry(172, {FC, BC, FL, FR, BL, BR}),
    entry(121, {FL, FR, FC, LFE, SL, SR}),
    entry(122, {FL, FR, SL, SR, FC, LFE}),
    entry(123, {FL, FC, FR, SL, SR, LFE}),
    entry(124, {FC, FL, FR, SL, SR, LFE}),
    entry(139, {FL, FR, SL, SR, FC, BC}),
    entry(141, {FC, FL, FR, SL, SR, BC}),
    entry(155, {FL, FC, FR, SL, SR, BC}),
    entry(170, {FLC, FRC, FL, FR, SL, SR}),
    entry(171, {FC, FL, FR, BL, BR, TC}),
    entry(125, {FL, FR, FC, LFE, SL, SR, BC}),
    entry(142, {FC, FL, FR, SL, SR, BC, LFE}),
    entry(157, {FL, FC, FR, SL, SR, LFE, BC}),
    entry(182, {FC, FL, FR, SL, SR, LFE, BC}),
    entry(140, {FL, FR, SL, SR, FC, BL, BR}),
    entry(143, {FC, FL, FR, SL, SR, BL, BR}),
    entry(156, {FL, FC, FR, SL, SR, BL, BR}),
    entry(148, {FL, FR, SL, SR, FC, FLC, FRC}),
    entry(176, {FLC, FC, FRC, FL, FR, SL, SR}),
    entry(158, {FL, FC, FR, SL, SR, LFE, TC}),
    entry(159, {FL, FC, FR, SL, SR, LFE, TFC}),
    entry(173, {FLC, FRC, FL, FR, SL, SR, LFE}),
    entry(174, {FC, FL, FR, BL, BR, TC, LFE}),
    entry(175, {FC, BC, FL, FR, BL, BR, LFE}),
    entry(111, {FL, FR, BL, BR, FC, BC, SL, SR}),
    entry(144, {FC, FL, FR, SL, SR, BL, BR, BC}),
    entry(112, {FL, FR, BL, BR, TFL, TFR, TBL, TBR}),
    entry(126, {FL, FR, FC, LFE, SL, SR, FLC, FRC}),
    entry(127, {FC, FLC, FRC, FL, FR, SL, SR, LFE}),
    entry(129, {FL, FR, SL, SR, FC, LFE, FLC, FRC}),
    entry(161, {FL, FC, FR, SL, SR, LFE, FLC, FRC}),
    entry(177, {FLC, FC, FRC, FL, FR, SL, SR, LFE}),
    entry(128, {FL, FR, FC, LFE, SL, SR, BL, BR}),
    entry(160, {FL, FC, FR, SL, SR, LFE, BL, BR}),
    entry(130, {FL, FR, FC, LFE, SL, SR, DL, DR}),
    entry(162, {FL, FC, FR, SL, SR, LFE, SDL, SDR}),
    entry(163, {FL, FC, FR, SL, SR, LFE, WL, WR}),
    entry(164, {FL, FC, FR, SL, SR, LFE, TFL, TFR}),
    entry(165, {FL, FC, FR, SL, SR, LFE, BC, TC}),
    entry(166, {FL, FC, FR, SL, SR, LFE, BC, TFC}),
    entry(167, {FL, FC, FR, SL, SR, LFE, TC, TFC}),
    entry(178, {FLC, FRC, FL, FR, SL, SR, BL, BR}),
    entry(179, {FLC, FC, FRC, FL, FR, SL, BC, SR}),
    entry(180, {FLC, FRC, FL, FR, SL, SR, BL, BR, LFE}),
    entry(181, {FLC, FC, FRC, FL, FR, SL, BC, SR, LFE}),
    entry(145, {FL, FR, FC, TFC, SDL, SDR, SL, SR, TFL, TFR, WL, WR, UNK, BC, LFE, LFE2}),
    entry(146, {FL, FR, FC, TFC, SDL, SDR, SL, SR, TFL, TFR, WL, WR, UNK, BC, LFE, LFE2, FLC,
                FRC, UNK, UNK, UNK}),
    map_end,
};

// The number is the ISO channel configuration and is not the channel count: configuration 7 has
// eight channels, so its tag is 7 << 16 | 8. Configurations without a row, such as 8, are simply
// not found, and the layout then stays as it was.
const KRMovChLayoutMap kr_iso_ch_layout_map[] = {
    entry(1, {FC}),
    entry(2, {FL, FR}),
    entry(3, {FC, FL, FR}),
    entry(4, {FC, FL, FR, BC}),
    entry(5, {FC, FL, FR, SL, SR}),
    entry(6, {FC, FL, FR, SL, SR, LFE}),
    entry(7, {FC, FLC, FRC, FL, FR, SL, SR, LFE}),
    entry(9, {FL, FR, BC}),
    entry(10, {FL, FR, SL, SR}),
    entry(11, {FC, FL, FR, SL, SR, BC, LFE}),
    entry(12, {FC, FL, FR, SL, SR, BL, BR, LFE}),
    entry(13, {FC, FLC, FRC, FL, FR, SSL, SSR, BL, BR, BC, LFE, LFE2, TFC, TFL, TFR, TSL, TSR,
               TC, TBL, TBR, TBC, BFC, BFL, BFR}),
    entry(14, {FC, FL, FR, SL, SR, LFE, TFL, TFR}),
    map_end,
};

// Fills the layout from the row for the tag, leaving out the channels whose bit is set in the
// omitted map. An unknown tag is no error: it returns 0 and leaves the layout untouched. The
// layout must already hold the number of channels really present, which is the row's count minus
// the omitted ones.
int kr_mov_get_channel_layout(NXChannelLayout *layout, uint32_t tag,
                              uint64_t omitted_channel_map, const KRMovChLayoutMap *map)
{
    const KRMovChLayoutMap *m = find_tag(map, tag);
    if (!m)
        return 0;

    // Bits at or above the row's count name channels the row does not have, so the map is refused.
    // The test for 64 comes first because shifting a 64-bit value by 64 or more is undefined.
    const unsigned n = tag_count(tag);
    if (n < 64 && (omitted_channel_map >> n))
        return NXERROR_INVALIDDATA;

    // The count is copied here because the next call releases the layout it comes from.
    const int nb_channels = layout->nb_channels;
    int ret = replace_by_custom(layout, nb_channels);
    if (ret < 0)
        return ret;

    int set = 0;
    // Two counters run: i walks the row and set walks the output, which closes the gaps. With
    // configuration 6, five channels and omitted map 0x20, slot 5 (LFE) is passed over and FC, FL,
    // FR, SL, SR remain. The bound on set keeps writes inside the map, which has only nb_channels
    // slots.
    for (unsigned i = 0; i < n && set < nb_channels; i++) {
        if (i < 64 && (omitted_channel_map >> i & 1))
            continue;
        layout->u.map[set++].id = m->channels[i];
    }
    return canonical(layout);
}

// The rows are keyed by the full channel count, but the layout counts only the channels present,
// so the omitted ones are added back to build the tag. Five channels with one omitted under
// configuration 6 give 6 << 16 | 6.
int kr_mov_get_channel_layout_from_config(int config, NXChannelLayout *layout,
                                          uint64_t omitted_channel_map)
{
    // A positive result means that no configuration was given and the layout is unchanged; it is
    // not an error, so callers must test for negative values.
    if (config <= 0)
        return 1;
    const int omitted = std::popcount(omitted_channel_map);
    const int nb_channels = layout->nb_channels;
    // The sum must fit the lower 16 bits of the tag. A larger one would spill into the number and
    // select another configuration. Subtracting on the right avoids overflow in the test itself.
    if (nb_channels <= 0 || nb_channels > 65535 - omitted)
        return NXERROR_INVALIDDATA;
    const uint32_t tag = static_cast<uint32_t>(config) << 16 |
                         static_cast<uint32_t>(nb_channels + omitted);
    return kr_mov_get_channel_layout(layout, tag, omitted_channel_map, kr_iso_ch_layout_map);
}

// The size counts from the layout tag, without the version and flags that kr_mov_read_chan has
// already consumed. A channel count of 0 means it is not yet known; the bitmap and the tag may
// then supply it.
int kr_mov_read_chan_payload(NXFormatContext *s, NXIOContext *pb, NXStream *st, int64_t size)
{
    NXChannelLayout *layout = &st->codecpar->ch_layout;
    int nb_channels = layout->nb_channels;

    if (size < 12)
        return NXERROR_INVALIDDATA;

    const uint32_t layout_tag = nxio_rb32(pb);
    const uint32_t bitmap = nxio_rb32(pb);
    uint32_t num_descr = nxio_rb32(pb);

    nx_log(s, NX_LOG_DEBUG, "chan: layout=%u bitmap=%u num_descr=%u\n", layout_tag, bitmap,
           num_descr);

    // Each description takes 20 bytes: label, flags and 12 bytes of coordinates. Two of them need
    // a size of at least 52. The count comes from the file and can be any 32-bit value, so the
    // product is formed in 64 bits, where it cannot wrap. A box that is too short leaves the
    // layout as it was and is not reported as an error.
    if (size < 12 + 20 * static_cast<int64_t>(num_descr))
        return 0;

    // Counts the payload bytes not yet read, so that the skip at the end lands on the end of the
    // box whichever branch runs.
    int64_t left = size - 12;
    if (layout_tag == KR_MOV_CH_LAYOUT_USE_DESCRIPTIONS) {
        if (num_descr == 0 || num_descr < static_cast<uint32_t>(nb_channels)) {
            nx_log(s, NX_LOG_ERROR,
                   "got %u channel descriptions when at least %d were needed\n", num_descr,
                   nb_channels);
            return NXERROR_INVALIDDATA;
        }
        if (num_descr > static_cast<uint32_t>(nb_channels)) {
            // The context may be null, which counts as not strict.
            const bool strict = s && s->strict_std_compliance > 0;
            nx_log(s, strict ? NX_LOG_ERROR : NX_LOG_WARNING,
                   "got %u channel descriptions when number of channels is %d\n", num_descr,
                   nb_channels);
            if (strict)
                return NXERROR_INVALIDDATA;
            nx_log(s, NX_LOG_WARNING,
                   "capping channel descriptions to the number of channels\n");
            // Without this cap the loop would write past the map, which is allocated for
            // nb_channels entries. The surplus descriptions stay counted in left: with three
            // descriptions for two channels, 20 bytes remain and are skipped at the end.
            num_descr = static_cast<uint32_t>(nb_channels);
        }

        int ret = replace_by_custom(layout, nb_channels);
        if (ret < 0)
            return ret;
        for (uint32_t i = 0; i < num_descr; i++) {
            // Checked before each description, so that a truncated file gives an error instead of
            // labels made up from failed reads.
            if (nxio_feof(pb)) {
                nx_log(s, NX_LOG_ERROR, "reached EOF while reading channel layout\n");
                return NXERROR_INVALIDDATA;
            }
            const uint32_t label = nxio_rb32(pb);
            nxio_rb32(pb); // flags
            nxio_skip(pb, 12); // coordinates
            layout->u.map[i].id = channel_from_label(label);
            left -= 20;
        }
        ret = canonical(layout);
        if (ret < 0)
            return ret;
    } else if (layout_tag == KR_MOV_CH_LAYOUT_USE_BITMAP) {
        // When the channel count is known, the number of set bits must agree with it, otherwise
        // the bitmap is ignored with a warning. With a count of 0 the bitmap decides alone.
        if (nb_channels && std::popcount(bitmap) != nb_channels) {
            nx_log(s, NX_LOG_WARNING,
                   "ignoring channel layout bitmap with %d channels because number of "
                   "channels is %d\n",
                   std::popcount(bitmap), nb_channels);
        } else if (bitmap && bitmap < 0x40000) {
            // The limit 0x40000 admits bits 0 to 17 only, the same 18 channels that labels 1 to 18
            // name, so the bitmap can be used directly as a native mask.
            nx_channel_layout_uninit(layout);
            nx_channel_layout_from_mask(layout, bitmap);
        }
    } else if (tag_count(layout_tag)) {
        const int count = static_cast<int>(tag_count(layout_tag));
        // The count from the tag is stored with unspecified order before the lookup. If the tag
        // has no row, the lookup changes nothing and the stream still has a usable channel count.
        if (!nb_channels) {
            nx_channel_layout_uninit(layout);
            layout->order = NX_CHANNEL_ORDER_UNSPEC;
            layout->nb_channels = nb_channels = count;
        }
        if (count != nb_channels) {
            nx_log(s, NX_LOG_WARNING,
                   "ignoring layout tag with %d channels because number of channels is %d\n",
                   count, nb_channels);
        } else {
            int ret = kr_mov_get_channel_layout(layout, layout_tag, 0, kr_mov_ch_layout_map);
            if (ret < 0)
                return ret;
        }
    }
    if (left > 0)
        nxio_skip(pb, left);
    return 0;
}

// The size counts from the stream structure byte. Bit 0 of that byte announces channel data and
// bit 1 objects, and both may be set. Bytes left over here are dealt with by kr_mov_read_chnl,
// which compares the position with the end of the box.
int kr_mov_read_chnl_payload(NXFormatContext *s, NXIOContext *pb, NXStream *st, int64_t size)
{
    NXChannelLayout *layout = &st->codecpar->ch_layout;
    const int nb_channels = layout->nb_channels;
    int layout_kind = 0;

    const int stream_structure = nxio_r8(pb);
    if (stream_structure & 1) {
        // Zero means that explicit speaker positions follow; any other value is a configuration
        // number followed by the omitted map. By this point two bytes are used, hence the size
        // minus 2 below: six channels need a size of at least 8.
        layout_kind = nxio_r8(pb);
        nx_log(s, NX_LOG_TRACE, "'chnl' layout %d\n", layout_kind);
        if (!layout_kind) {
            // One position byte per channel follows; a channel count the
            // box cannot describe is refused before the map is allocated.
            if (nb_channels > size - 2) {
                nx_log(s, NX_LOG_ERROR, "'chnl' too short for %d channels\n", nb_channels);
                return NXERROR_INVALIDDATA;
            }
            int ret = replace_by_custom(layout, nb_channels);
            if (ret < 0)
                return ret;
            for (int i = 0; i < nb_channels; i++) {
                const int position = nxio_r8(pb);
                // These bytes have to be consumed even though the angles are not kept, otherwise
                // the next position would be read from the middle of them.
                if (position == iso_position_explicit_angles)
                    nxio_skip(pb, 3); // azimuth and elevation
                // The range test must come first, since the byte can be as large as 255 and the
                // table has 43 entries. An unsupported position costs only that one channel its
                // place; the others are kept.
                if (position >= iso_position_count ||
                    iso_channel_position[position] == UNK) {
                    nx_log(s, NX_LOG_WARNING, "speaker position %d is not implemented\n",
                           position);
                    layout->u.map[i].id = UNK;
                } else {
                    layout->u.map[i].id = iso_channel_position[position];
                }
            }
            ret = canonical(layout);
            if (ret < 0)
                return ret;
        } else {
            // The map is present for every nonzero layout value and must be read even if the
            // configuration turns out to have no row.
            const uint64_t omitted_channel_map = nxio_rb64(pb);
            int ret = kr_mov_get_channel_layout_from_config(layout_kind, layout,
                                                            omitted_channel_map);
            if (ret < 0)
                return ret;
        }
    }

    if (stream_structure & 2) {
        // The count is read only to move past it and for the trace; it does not change the layout.
        const int object_count = nxio_r8(pb);
        nx_log(s, NX_LOG_TRACE, "'chnl' with object_count %d\n", object_count);
    }
    return 0;
}

// The layout is described by the first form that fits: a tag allowed for the codec, then a bitmap,
// then one label per channel. In the label case the tag stays 0 and the caller receives an array
// of nb_channels entries, which it then owns. On an error the tag and bitmap are 0 and the label
// pointer is null.
int kr_mov_get_channel_layout_tag(const NXCodecParameters *par, uint32_t *layout_tag,
                                  uint32_t *bitmap, uint32_t **channel_labels)
{
    const NXChannelLayout *layout = &par->ch_layout;
    uint32_t tag = 0;

    for (uint32_t t : codec_tags(par->codec_id)) {
        if (static_cast<int>(tag_count(t)) != layout->nb_channels)
            continue;
        const KRMovChLayoutMap *m = find_tag(kr_mov_ch_layout_map, t);
        if (m && layout_matches(layout, *m)) {
            tag = t;
            break;
        }
    }

    *layout_tag = tag;
    *bitmap = 0;
    *channel_labels = nullptr;
    if (tag)
        return 0;

    // The same 18-bit limit as in the reader. A native layout with a channel above it, such as WL,
    // goes on to the labels, where WL becomes 35.
    if (layout->order == NX_CHANNEL_ORDER_NATIVE && layout->u.mask < 0x40000) {
        *layout_tag = KR_MOV_CH_LAYOUT_USE_BITMAP;
        *bitmap = static_cast<uint32_t>(layout->u.mask);
        return 0;
    }
    // An unspecified order has a count but no speakers to name, so no labels can be made.
    if (layout->order == NX_CHANNEL_ORDER_UNSPEC)
        return NXERROR(ENOSYS);

    uint32_t *labels =
        static_cast<uint32_t *>(nx_malloc_array(layout->nb_channels, sizeof(*labels)));
    if (!labels)
        return NXERROR(ENOMEM);
    for (int i = 0; i < layout->nb_channels; i++) {
        labels[i] = label_from_channel(nx_channel_layout_channel_from_index(layout, i));
        // One channel without a label makes the whole layout impossible to express. The array is
        // freed here because it is handed to the caller only once complete.
        if (!labels[i]) {
            nx_free(labels);
            return NXERROR(ENOSYS);
        }
    }
    *channel_labels = labels;
    return 0;
}

// The return value is always 0; a configuration of 0 tells the caller that no row matched. FC, FL,
// FR, SL, SR, LFE gives 6, while the same speakers starting with FL, FR give 0, as the order must
// agree.
int kr_mov_get_channel_config_from_layout(const NXChannelLayout *layout, int *config)
{
    *config = 0;
    for (const KRMovChLayoutMap *m = kr_iso_ch_layout_map; m->tag; m++) {
        if (layout_matches(layout, *m)) {
            *config = static_cast<int>(m->tag >> 16);
            break;
        }
    }
    return 0;
}

// Writes one position byte per channel, in layout order. The buffer size is checked before
// anything is written, but a channel without a position is found only on the way, so after an
// error the first bytes may already be filled.
int kr_mov_get_channel_positions_from_layout(const NXChannelLayout *layout, uint8_t *positions,
                                             int room)
{
    if (room < layout->nb_channels)
        return NXERROR(EINVAL);
    for (int i = 0; i < layout->nb_channels; i++) {
        const NXChannel ch = nx_channel_layout_channel_from_index(layout, i);
        if (ch == NX_CHAN_NONE)
            return NXERROR(EINVAL);
        int position = -1;
        for (int p = 0; p < iso_position_count; p++) {
            // UNK is excluded because it fills the table from 32 on; without that test an unknown
            // channel would be written as position 32.
            if (iso_channel_position[p] == ch && ch != UNK) {
                position = p;
                break;
            }
        }
        if (position < 0)
            return NXERROR(EINVAL);
        positions[i] = static_cast<uint8_t>(position);
    }
    return 0;
}

int kr_mov_read_chan(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = kr_mov_last_stream(c, nullptr);
    // The minimum of 16 is made up of 4 bytes of version and flags and the 12 fixed bytes that the
    // payload reader requires. A shorter box, or one before any stream exists, is passed over
    // without an error.
    if (!st || atom.size < 16)
        return 0;
    nxio_rb32(pb); // version and flags
    return kr_mov_read_chan_payload(c->fc, pb, st, atom.size - 4);
}

int kr_mov_read_chnl(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    const int64_t pos = nxio_tell(pb);
    // The end is worked out before anything is read. The size comes from the file, so a sum that
    // would overflow is held at the largest value instead.
    const int64_t end = atom.size > INT64_MAX - pos ? INT64_MAX : pos + atom.size;
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st)
        return 0;

    const int version = nxio_r8(pb);
    const unsigned flags = nxio_rb24(pb);
    // The payload reader handles only this one form, so anything else is refused before its bytes
    // can be misread as a layout.
    if (version != 0 || flags != 0) {
        nx_log(c->fc, NX_LOG_ERROR, "Unsupported 'chnl' box with version %d, flags: %#x",
               version, flags);
        return NXERROR_INVALIDDATA;
    }
    const int ret = kr_mov_read_chnl_payload(c->fc, pb, st, atom.size - 4);
    // Applies only after a successful read. The seek uses the absolute end, so it brings the
    // position to the box boundary whatever amount the payload reader consumed.
    if (ret == 0 && nxio_tell(pb) != end) {
        nx_log(c->fc, NX_LOG_WARNING, "skip %ld bytes of unknown data inside chnl\n",
               static_cast<long>(end - nxio_tell(pb)));
        nxio_seek(pb, end, SEEK_SET);
    }
    return ret;
}
