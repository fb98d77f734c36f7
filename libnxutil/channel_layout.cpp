/*
 * Converts audio channel layouts between text, masks, per-channel maps and plain counts, and
 * answers lookups on them. A layout's order decides how its other fields are read: native and
 * ambisonic ones use a bit mask, custom ones own a heap map, and unspecified ones have a count
 * alone. Parsing first builds a custom map from a channel list, then lets the canonical retype
 * pick a simpler order that loses nothing; describing goes the other way and prefers the shortest
 * known name. Functions that fill a layout mostly overwrite it without freeing, so pass one that
 * holds no map, and release results with nx_channel_layout_uninit().
 */
#include "libnxutil/channel_layout.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "libnxutil/bprint.h"
#include "libnxutil/error.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/nxsscanf.h"
#include "libnxutil/opt.h"
#include "libnxutil/nxstring.h"

namespace {

struct ChannelName {
    const char *name;
    const char *description;
};

// Covers ids 0 to 62, the same range that map_mask() accepts as mask bits.
constexpr int kNamedChannels = 63;

// The index is the channel id and also its bit in a mask, so rows must keep their place. Empty
// rows hold ids that have no name: their null name makes named_channel() fail, and the id prints
// as a user channel, such as USR18.
constexpr ChannelName channel_names[kNamedChannels] = {
    {"FL", "front left"},
    {"FR", "front right"},
    {"FC", "front center"},
    {"LFE", "low frequency"},
    {"BL", "back left"},
    {"BR", "back right"},
    {"FLC", "front left-of-center"},
    {"FRC", "front right-of-center"},
    {"BC", "back center"},
    {"SL", "side left"},
    {"SR", "side right"},
    {"TC", "top center"},
    {"TFL", "top front left"},
    {"TFC", "top front center"},
    {"TFR", "top front right"},
    {"TBL", "top back left"},
    {"TBC", "top back center"},
    {"TBR", "top back right"},
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, // 18..28
    {"DL", "downmix left"},
    {"DR", "downmix right"},
    {"WL", "wide left"},
    {"WR", "wide right"},
    {"SDL", "surround direct left"},
    {"SDR", "surround direct right"},
    {"LFE2", "low frequency 2"},
    {"TSL", "top side left"},
    {"TSR", "top side right"},
    {"BFC", "bottom front center"},
    {"BFL", "bottom front left"},
    {"BFR", "bottom front right"},
    {"SSL", "side surround left"},
    {"SSR", "side surround right"},
    {"TTL", "top surround left"},
    {"TTR", "top surround right"},
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, // 45..60
    {"BIL", "binaural left"},
    {"BIR", "binaural right"},
};

struct StandardLayout {
    const char *name;
    NXChannelLayout layout;
};

// Row order matters. nx_channel_layout_default() takes the first row with the wanted count, so 2
// channels give stereo and not binaural, and 6 give 5.1. Describing a mask also stops at the first
// match.
constexpr StandardLayout standard_layouts[] = {
    {"mono", NX_CHANNEL_LAYOUT_MASK(1, NX_CH_LAYOUT_MONO)},
    {"stereo", NX_CHANNEL_LAYOUT_MASK(2, NX_CH_LAYOUT_STEREO)},
    {"2.1", NX_CHANNEL_LAYOUT_MASK(3, NX_CH_LAYOUT_2POINT1)},
    {"3.0", NX_CHANNEL_LAYOUT_MASK(3, NX_CH_LAYOUT_3POINT0)},
    {"3.0(back)", NX_CHANNEL_LAYOUT_MASK(3, NX_CH_LAYOUT_3POINT0_BACK)},
    {"4.0", NX_CHANNEL_LAYOUT_MASK(4, NX_CH_LAYOUT_4POINT0)},
    {"quad", NX_CHANNEL_LAYOUT_MASK(4, NX_CH_LAYOUT_QUAD)},
    {"quad(side)", NX_CHANNEL_LAYOUT_MASK(4, NX_CH_LAYOUT_QUAD_SIDE)},
    {"3.1", NX_CHANNEL_LAYOUT_MASK(4, NX_CH_LAYOUT_3POINT1)},
    {"5.0", NX_CHANNEL_LAYOUT_MASK(5, NX_CH_LAYOUT_5POINT0)},
    {"5.0(side)", NX_CHANNEL_LAYOUT_MASK(5, NX_CH_LAYOUT_5POINT0_SIDE)},
    {"4.1", NX_CHANNEL_LAYOUT_MASK(5, NX_CH_LAYOUT_4POINT1)},
    {"5.1", NX_CHANNEL_LAYOUT_MASK(6, NX_CH_LAYOUT_5POINT1)},
    {"5.1(side)", NX_CHANNEL_LAYOUT_MASK(6, NX_CH_LAYOUT_5POINT1_SIDE)},
    {"6.0", NX_CHANNEL_LAYOUT_MASK(6, NX_CH_LAYOUT_6POINT0)},
    {"6.0(front)", NX_CHANNEL_LAYOUT_MASK(6, NX_CH_LAYOUT_6POINT0_FRONT)},
    {"3.1.2", NX_CHANNEL_LAYOUT_MASK(6, NX_CH_LAYOUT_3POINT1POINT2)},
    {"hexagonal", NX_CHANNEL_LAYOUT_MASK(6, NX_CH_LAYOUT_HEXAGONAL)},
    {"6.1", NX_CHANNEL_LAYOUT_MASK(7, NX_CH_LAYOUT_6POINT1)},
    {"6.1(back)", NX_CHANNEL_LAYOUT_MASK(7, NX_CH_LAYOUT_6POINT1_BACK)},
    {"6.1(front)", NX_CHANNEL_LAYOUT_MASK(7, NX_CH_LAYOUT_6POINT1_FRONT)},
    {"7.0", NX_CHANNEL_LAYOUT_MASK(7, NX_CH_LAYOUT_7POINT0)},
    {"7.0(front)", NX_CHANNEL_LAYOUT_MASK(7, NX_CH_LAYOUT_7POINT0_FRONT)},
    {"7.1", NX_CHANNEL_LAYOUT_MASK(8, NX_CH_LAYOUT_7POINT1)},
    {"7.1(wide)", NX_CHANNEL_LAYOUT_MASK(8, NX_CH_LAYOUT_7POINT1_WIDE)},
    {"7.1(wide-side)", NX_CHANNEL_LAYOUT_MASK(8, NX_CH_LAYOUT_7POINT1_WIDE_SIDE)},
    {"5.1.2", NX_CHANNEL_LAYOUT_MASK(8, NX_CH_LAYOUT_5POINT1POINT2)},
    {"5.1.2(back)", NX_CHANNEL_LAYOUT_MASK(8, NX_CH_LAYOUT_5POINT1POINT2_BACK)},
    {"octagonal", NX_CHANNEL_LAYOUT_MASK(8, NX_CH_LAYOUT_OCTAGONAL)},
    {"cube", NX_CHANNEL_LAYOUT_MASK(8, NX_CH_LAYOUT_CUBE)},
    {"5.1.4", NX_CHANNEL_LAYOUT_MASK(10, NX_CH_LAYOUT_5POINT1POINT4)},
    {"7.1.2", NX_CHANNEL_LAYOUT_MASK(10, NX_CH_LAYOUT_7POINT1POINT2)},
    {"7.1.4", NX_CHANNEL_LAYOUT_MASK(12, NX_CH_LAYOUT_7POINT1POINT4)},
    {"7.2.3", NX_CHANNEL_LAYOUT_MASK(12, NX_CH_LAYOUT_7POINT2POINT3)},
    {"9.1.4", NX_CHANNEL_LAYOUT_MASK(14, NX_CH_LAYOUT_9POINT1POINT4)},
    {"9.1.6", NX_CHANNEL_LAYOUT_MASK(16, NX_CH_LAYOUT_9POINT1POINT6)},
    {"hexadecagonal", NX_CHANNEL_LAYOUT_MASK(16, NX_CH_LAYOUT_HEXADECAGONAL)},
    {"binaural", NX_CHANNEL_LAYOUT_MASK(2, NX_CH_LAYOUT_BINAURAL)},
    {"downmix", NX_CHANNEL_LAYOUT_MASK(2, NX_CH_LAYOUT_DOWNMIX)},
    {"22.2", NX_CHANNEL_LAYOUT_MASK(24, NX_CH_LAYOUT_22POINT2)},
};

constexpr int kStandardLayouts = (int)NX_ARRAY_ELEMS(standard_layouts);
// A row added or removed must be matched here; the count is also where
// nx_channel_layout_standard() stops.
static_assert(kStandardLayouts == 40);

bool is_ambisonic_channel(int id)
{
    return id >= NX_CHAN_AMBISONIC_BASE && id <= NX_CHAN_AMBISONIC_END;
}

int popcount(uint64_t mask)
{
    return __builtin_popcountll(mask);
}

// Null for ids outside the table and for its empty rows, so a non-null result also tells callers
// that channel_names[id] can be used.
const char *named_channel(int id)
{
    if (id < 0 || id >= kNamedChannels)
        return nullptr;
    return channel_names[id].name;
}

// The text helpers fill a caller buffer through a fixed print buffer and
// return the size needed (length + 1).
template <typename Fn> int print_to_buffer(char *buf, size_t buf_size, Fn &&fn)
{
    // A null buffer is accepted only with size 0, which asks for the needed size without writing
    // text.
    if (!buf && buf_size)
        return NXERROR(EINVAL);
    NXBPrint bp;
    // The print buffer counts in unsigned, so a larger size_t is clamped to UINT_MAX instead of
    // being truncated to a small value.
    nx_bprint_init_for_buffer(&bp, buf, (unsigned)NXMIN(buf_size, (size_t)UINT_MAX));
    const int ret = fn(&bp);
    if (ret < 0)
        return ret;
    // Keeps len + 1 within an int. The result does not depend on the room given: "FL" returns 3
    // even for a 2-byte buffer, which is how a caller sees that the text was cut.
    if (bp.len >= INT_MAX)
        return NXERROR(ERANGE);
    return (int)bp.len + 1;
}

// Reads u.map directly, so the layout must be custom with a map present whenever nb_channels is
// above 0.
bool map_has_labels(const NXChannelLayout *layout)
{
    for (int i = 0; i < layout->nb_channels; i++)
        if (layout->u.map[i].name[0])
            return true;
    return false;
}

// The mask formed by the custom entries from position start on, when they
// are ordinary channels in strictly increasing order.
bool map_mask(const NXChannelLayout *layout, int start, uint64_t *mask)
{
    uint64_t m = 0;
    for (int i = start; i < layout->nb_channels; i++) {
        const int id = layout->u.map[i].id;
        // m stays below twice its highest bit, so m >= 1 << id holds exactly when id is not above
        // the last one taken. Ids 0, 1, 2 pass with m at 0, 1, 3 and give 7; ids 1, 0 fail because
        // 2 >= 1, and a repeated id fails the same way.
        if (id < 0 || id > 62 || m >= (1ULL << id))
            return false;
        m |= 1ULL << id;
    }
    *mask = m;
    // With start equal to nb_channels the loop does not run and the mask is 0, which is how a
    // purely ambisonic map comes through. On failure *mask is left unwritten.
    return true;
}

// Also true for an empty map; the retype code rules that out beforehand through
// nx_channel_layout_check().
bool map_all_unknown(const NXChannelLayout *layout)
{
    for (int i = 0; i < layout->nb_channels; i++)
        if (layout->u.map[i].id != NX_CHAN_UNKNOWN)
            return false;
    return true;
}

// For the ambisonic order only, where the mask holds just the extra ordinary channels: 6 channels
// with 2 mask bits leave 4 components.
int ambisonic_channel_count(const NXChannelLayout *layout)
{
    return layout->nb_channels - popcount(layout->u.mask);
}

// Ambisonic components at the start of a custom map, with the mask of the
// entries after them; false when the map has no such form.
bool custom_ambisonic_form(const NXChannelLayout *layout, int *nb_ambi, uint64_t *mask)
{
    const int order = kr_channel_layout_ambisonic_order(layout);
    if (order < 0)
        return false;
    *nb_ambi = (order + 1) * (order + 1);
    // Order 1 means 4 components, so the mask is taken from entry 4 on.
    return map_mask(layout, *nb_ambi, mask);
}

// Writes texts such as "2 channels (FR+FL@main)", the counted form that parse_list_form()
// understands. Without channels it writes the count alone, with no empty parentheses.
void describe_list(const NXChannelLayout *layout, NXBPrint *bp)
{
    if (layout->nb_channels <= 0) {
        nx_bprintf(bp, "%d channels", layout->nb_channels);
        return;
    }
    nx_bprintf(bp, "%d channels (", layout->nb_channels);
    for (int i = 0; i < layout->nb_channels; i++) {
        if (i)
            nx_bprintf(bp, "+");
        kr_channel_name_bprint(bp, nx_channel_layout_channel_from_index(layout, i));
        // Labels exist only in custom maps; for the other orders u holds a mask, so the order is
        // tested before the map is touched.
        if (layout->order == NX_CHANNEL_ORDER_CUSTOM && layout->u.map[i].name[0])
            nx_bprintf(bp, "@%s", layout->u.map[i].name);
    }
    nx_bprintf(bp, ")");
}

// Writes "ambisonic N" and, when channels remain after the (N + 1)^2 components, a "+" and the
// description of the rest. Order 1 with the stereo mask gives "ambisonic 1+stereo".
int describe_ambisonic(const NXChannelLayout *layout, NXBPrint *bp)
{
    const int order = kr_channel_layout_ambisonic_order(layout);
    if (order < 0)
        return order;
    nx_bprintf(bp, "ambisonic %d", order);

    const int nb_ambi = (order + 1) * (order + 1);
    if (layout->nb_channels <= nb_ambi)
        return 0;

    // The remaining channels are put into a temporary layout so that the general describe function
    // can name them.
    NXChannelLayout extra = {};
    if (layout->order == NX_CHANNEL_ORDER_AMBISONIC) {
        extra.order = NX_CHANNEL_ORDER_NATIVE;
        extra.nb_channels = popcount(layout->u.mask);
        extra.u.mask = layout->u.mask;
    } else {
        uint64_t mask;
        // A mask has no room for labels, so a labelled map keeps its custom form and the labels
        // reach the text.
        if (!map_has_labels(layout) && map_mask(layout, nb_ambi, &mask)) {
            extra.order = NX_CHANNEL_ORDER_NATIVE;
            extra.nb_channels = popcount(mask);
            extra.u.mask = mask;
        } else {
            // A view of the remaining entries; not owned.
            extra.order = NX_CHANNEL_ORDER_CUSTOM;
            extra.nb_channels = layout->nb_channels - nb_ambi;
            extra.u.map = layout->u.map + nb_ambi;
        }
    }
    nx_bprintf(bp, "+");
    // This nests one level only: the order check has already shown that no ambisonic component
    // follows the leading ones, so the rest cannot come back here.
    return nx_channel_layout_describe_bprint(&extra, bp);
}

// Reads an integer with strtol's base rules (0x and leading 0 prefixes).
long read_long(const char *s, char **end, int base)
{
    // strtol sets errno on a range error but does not clear it on success, and the callers test
    // errno afterwards.
    errno = 0;
    return strtol(s, end, base);
}

// Parses a "+"-separated channel list into a custom layout. -22 when an
// item names no channel or the list is empty.
int parse_channel_list(NXChannelLayout *layout, const char *list)
{
    // One more than the number of "+" signs is the most items the text can hold, so the map is
    // allocated once and never grows.
    int max_items = 1;
    for (const char *p = list; *p; p++)
        max_items += *p == '+';

    NXChannelCustom *map = (NXChannelCustom *)nx_calloc(max_items, sizeof(*map));
    if (!map)
        return NXERROR(ENOMEM);

    int n = 0, ret = 0;
    const char *cursor = list;
    while (*cursor && n < max_items) {
        // "channel@label", or a bare channel (implicit key).
        char *key, *value;
        ret = nx_opt_get_key_value(&cursor, "@", "+", NX_OPT_FLAG_IMPLICIT_KEY, &key, &value);
        if (ret < 0)
            break;
        // Without "@" the parser leaves key null and puts the channel in value; with it, key is
        // the channel and value the label.
        char *channel = key ? key : value;
        char *label = key ? value : nullptr;
        const NXChannel id = nx_channel_from_string(channel);
        if (id == NX_CHAN_NONE) {
            ret = NXERROR(EINVAL);
        } else {
            map[n].id = id;
            if (label)
                nx_strlcpy(map[n].name, label, sizeof(map[n].name));
            // Counted only after the entry is filled, so n is always the number of valid entries.
            n++;
        }
        // channel and label together cover both strings from the parser in either case. They are
        // freed before the error test below, so a bad name does not leak them.
        nx_free(channel);
        nx_free(label);
        if (ret < 0)
            break;
        if (*cursor)
            cursor++;
    }
    if (!ret && !n)
        ret = NXERROR(EINVAL);
    if (ret < 0) {
        nx_free(map);
        return ret;
    }
    // The layout is written only once the whole list has parsed; from here it owns the map.
    layout->order = NX_CHANNEL_ORDER_CUSTOM;
    layout->nb_channels = n;
    layout->u.map = map;
    return 0;
}

// Takes the text after "ambisonic ": an order, then optionally "+" and further channels. The
// caller has zeroed the layout, so without further channels the mask is already 0. On failure the
// layout may be partly filled but owns no map.
int parse_ambisonic(NXChannelLayout *layout, const char *p)
{
    char *end;
    const long order = read_long(p, &end, 0);
    // (order + 1)^2 must fit in an int.
    if (errno || end == p || order < 0 || order > 46339 || (*end && *end != '+'))
        return NXERROR(EINVAL);

    // The limit above comes from 46340 squared, 2147395600, which still fits in an int, while
    // 46341 squared does not. So the largest order is 46339.
    layout->order = NX_CHANNEL_ORDER_AMBISONIC;
    layout->nb_channels = (int)((order + 1) * (order + 1));
    if (!*end)
        return 0;

    // A rest that is itself ambisonic always fails below; refusing it here
    // also keeps long chains of such texts from recursing deeply.
    if (nx_strstart(end + 1, "ambisonic ", nullptr))
        return NXERROR(EINVAL);
    NXChannelLayout extra = {};
    int ret = nx_channel_layout_from_string(&extra, end + 1);
    if (ret < 0)
        return ret;
    // Checked by subtraction, since the sum itself could overflow an int.
    if (extra.nb_channels >= INT_MAX - layout->nb_channels) {
        nx_channel_layout_uninit(&extra);
        return NXERROR(EINVAL);
    }

    // Ordinary channels in mask order stay in the compact ambisonic form: "ambisonic 1+stereo"
    // becomes 6 channels with the stereo mask. Otherwise everything is spelled out in a map, as
    // for "ambisonic 1+FR+FL", whose order a mask cannot express.
    if (extra.order == NX_CHANNEL_ORDER_NATIVE) {
        layout->u.mask = extra.u.mask;
    } else {
        const int nb_ambi = layout->nb_channels;
        NXChannelCustom *map =
            (NXChannelCustom *)nx_calloc((size_t)nb_ambi + extra.nb_channels, sizeof(*map));
        if (!map) {
            nx_channel_layout_uninit(&extra);
            return NXERROR(ENOMEM);
        }
        for (int i = 0; i < nb_ambi; i++)
            map[i].id = (NXChannel)(NX_CHAN_AMBISONIC_BASE + i);
        for (int i = 0; i < extra.nb_channels; i++) {
            // An extra layout that is only a count, such as "3 channels", yields NX_CHAN_NONE for
            // each index and is refused just below.
            const NXChannel ch = nx_channel_layout_channel_from_index(&extra, i);
            // Further ambisonic components, or channels of unknown
            // position, cannot follow.
            if (is_ambisonic_channel(ch) || ch == NX_CHAN_NONE) {
                nx_free(map);
                nx_channel_layout_uninit(&extra);
                return NXERROR(EINVAL);
            }
            map[nb_ambi + i].id = ch;
            if (extra.order == NX_CHANNEL_ORDER_CUSTOM)
                memcpy(map[nb_ambi + i].name, extra.u.map[i].name, sizeof(map[i].name));
        }
        layout->order = NX_CHANNEL_ORDER_CUSTOM;
        layout->u.map = map;
    }
    // Added after both branches because the map branch still needs the bare component count. The
    // extra layout's entries have been copied by now, so its own map can go.
    layout->nb_channels += extra.nb_channels;
    nx_channel_layout_uninit(&extra);
    return 0;
}

// Text as a channel list, optionally inside "N channels (...)". 1 when the
// text is no channel list at all (the caller tries other forms).
int parse_list_form(NXChannelLayout *layout, const char *str)
{
    int declared = 0, pos = -1;
    // %n is not counted in the result, so 1 only says that the number was read. pos moving off -1
    // proves that the text up to the parenthesis matched too: "3 channels" returns 1 but leaves
    // pos at -1.
    const bool counted = nx_sscanf(str, "%d channels (%n", &declared, &pos) == 1 && pos >= 0 &&
                         str[pos] && str[pos] != ')';
    const char *list = counted ? str + pos : str;
    const size_t list_len = counted ? strcspn(list, ")") : strlen(list);

    char *text = nx_strndup(list, list_len);
    if (!text)
        return NXERROR(ENOMEM);
    const int ret = parse_channel_list(layout, text);
    nx_free(text);
    // An unknown name means only that this is not a list, so the caller goes on to masks and
    // counts. Running out of memory is passed on as a real failure.
    if (ret == NXERROR(EINVAL))
        return 1;
    if (ret < 0)
        return ret;

    // Once a counted list has parsed, a mismatch is final: "3 channels (FL+FR)" fails for its
    // count, and so does text after the closing parenthesis.
    if (counted && (declared != layout->nb_channels || list[list_len] != ')' ||
                    list[list_len + 1])) {
        nx_channel_layout_uninit(layout);
        return NXERROR(EINVAL);
    }
    // The canonical flag replaces the order passed here. It picks only forms that keep all of the
    // map's information, so the result must be 0: "FL+FR" becomes native, while "FR+FL" stays
    // custom.
    const int retyped =
        nx_channel_layout_retype(layout, NX_CHANNEL_ORDER_UNSPEC, NX_CHANNEL_LAYOUT_RETYPE_FLAG_CANONICAL);
    nx_assert0(retyped == 0);
    return 0;
}

// A decimal count n > 0 followed by exactly `suffix`.
bool read_count(const char *str, const char *suffix, int *n)
{
    char *end;
    const long v = read_long(str, &end, 10);
    if (errno || end == str || v <= 0 || v > INT_MAX || strcmp(end, suffix))
        return false;
    *n = (int)v;
    return true;
}

} // namespace

// Ids without a name print as USR and the number, which nx_channel_from_string() reads back to the
// same id when it is not negative.
void kr_channel_name_bprint(NXBPrint *bp, NXChannel channel)
{
    const int id = channel;
    if (is_ambisonic_channel(id))
        nx_bprintf(bp, "AMBI%d", id - NX_CHAN_AMBISONIC_BASE);
    else if (named_channel(id))
        nx_bprintf(bp, "%s", named_channel(id));
    else if (id == NX_CHAN_NONE)
        nx_bprintf(bp, "NONE");
    else if (id == NX_CHAN_UNKNOWN)
        nx_bprintf(bp, "UNK");
    else if (id == NX_CHAN_UNUSED)
        nx_bprintf(bp, "UNSD");
    else
        nx_bprintf(bp, "USR%d", id);
}

// The table can be indexed without another range check because named_channel() has just returned
// non-null for this id.
void kr_channel_description_bprint(NXBPrint *bp, NXChannel channel)
{
    const int id = channel;
    if (is_ambisonic_channel(id))
        nx_bprintf(bp, "ambisonic ACN %d", id - NX_CHAN_AMBISONIC_BASE);
    else if (named_channel(id))
        nx_bprintf(bp, "%s", channel_names[id].description);
    else if (id == NX_CHAN_NONE)
        nx_bprintf(bp, "none");
    else if (id == NX_CHAN_UNKNOWN)
        nx_bprintf(bp, "unknown");
    else if (id == NX_CHAN_UNUSED)
        nx_bprintf(bp, "unused");
    else
        nx_bprintf(bp, "user %d", id);
}

int nx_channel_name(char *buf, size_t buf_size, NXChannel channel)
{
    return print_to_buffer(buf, buf_size, [&](NXBPrint *bp) {
        kr_channel_name_bprint(bp, channel);
        return 0;
    });
}

int nx_channel_description(char *buf, size_t buf_size, NXChannel channel)
{
    return print_to_buffer(buf, buf_size, [&](NXBPrint *bp) {
        kr_channel_description_bprint(bp, channel);
        return 0;
    });
}

// NX_CHAN_NONE doubles as the failure result, so the text "NONE" cannot be told from an unknown
// name.
NXChannel nx_channel_from_string(const char *str)
{
    if (!str)
        return NX_CHAN_NONE;
    const char *rest;
    char *end;
    if (nx_strstart(str, "AMBI", &rest)) {
        const long i = read_long(rest, &end, 0);
        // The index is compared with the width of the ambisonic range, so base + i cannot run past
        // its last id.
        if (errno || i < 0 || i > NX_CHAN_AMBISONIC_END - NX_CHAN_AMBISONIC_BASE)
            return NX_CHAN_NONE;
        return (NXChannel)(NX_CHAN_AMBISONIC_BASE + i);
    }
    // Empty rows have a null name and must be skipped before strcmp.
    for (int i = 0; i < kNamedChannels; i++)
        if (channel_names[i].name && !strcmp(channel_names[i].name, str))
            return (NXChannel)i;
    if (!strcmp(str, "UNK"))
        return NX_CHAN_UNKNOWN;
    if (!strcmp(str, "UNSD"))
        return NX_CHAN_UNUSED;
    // A user number is taken as the id itself, so "USR0" is the same channel as "FL".
    if (nx_strstart(str, "USR", &rest)) {
        const long i = read_long(rest, &end, 0);
        if (!errno && !*end && i >= 0 && i <= INT_MAX)
            return (NXChannel)i;
    }
    return NX_CHAN_NONE;
}

// An empty mask is refused, so a native layout made here has at least one channel. The opaque
// field is left as it was, and a map already held is not freed.
int nx_channel_layout_from_mask(NXChannelLayout *layout, uint64_t mask)
{
    if (!mask)
        return NXERROR(EINVAL);
    layout->order = NX_CHANNEL_ORDER_NATIVE;
    layout->nb_channels = popcount(mask);
    layout->u.mask = mask;
    return 0;
}

int nx_channel_layout_custom_init(NXChannelLayout *layout, int nb_channels)
{
    if (nb_channels <= 0)
        return NXERROR(EINVAL);
    NXChannelCustom *map = (NXChannelCustom *)nx_calloc(nb_channels, sizeof(*map));
    if (!map)
        return NXERROR(ENOMEM);
    // The zeroed memory gives empty labels, but id 0 is front left, so each entry needs an
    // explicit unknown id.
    for (int i = 0; i < nb_channels; i++)
        map[i].id = NX_CHAN_UNKNOWN;
    layout->order = NX_CHANNEL_ORDER_CUSTOM;
    layout->nb_channels = nb_channels;
    layout->u.map = map;
    return 0;
}

void nx_channel_layout_default(NXChannelLayout *layout, int nb_channels)
{
    for (const StandardLayout &s : standard_layouts)
        if (s.layout.nb_channels == nb_channels) {
            *layout = s.layout;
            return;
        }
    // No row has, for example, 9 channels; such a count gives a layout without positions, and
    // nx_channel_layout_from_string() uses that order to tell that no default exists.
    layout->order = NX_CHANNEL_ORDER_UNSPEC;
    layout->nb_channels = nb_channels;
}

// Iterates over the table with the next index kept in the caller's pointer itself. Start with
// *opaque null; after the 40th layout the result is null and *opaque no longer moves.
const NXChannelLayout *nx_channel_layout_standard(void **opaque)
{
    const uintptr_t i = (uintptr_t)*opaque;
    if (i >= (uintptr_t)kStandardLayouts)
        return nullptr;
    *opaque = (void *)(i + 1);
    return &standard_layouts[i].layout;
}

// Tries the forms from specific to general: standard name, ambisonic, channel list, mask, then
// count. The layout is overwritten without being freed, so it must not own a map on entry.
int nx_channel_layout_from_string(NXChannelLayout *layout, const char *str)
{
    if (!layout || !str)
        return NXERROR(EINVAL);
    for (const StandardLayout &s : standard_layouts)
        if (!strcmp(str, s.name)) {
            *layout = s.layout;
            return 0;
        }
    // The helpers below rely on zeroed fields, and parse_ambisonic() on the zero mask in
    // particular.
    memset(layout, 0, sizeof(*layout));

    const char *rest;
    if (nx_strstart(str, "ambisonic ", &rest))
        return parse_ambisonic(layout, rest);

    int ret = parse_list_form(layout, str);
    // 0 is success and a negative value a final error; only 1 lets the remaining forms be tried.
    if (ret <= 0)
        return ret;

    // strtoull accepts a minus sign and wraps the value, so "-1" would otherwise become a mask
    // with all 64 bits set. A plain "0x3" gives a native layout of 2 channels.
    if (!strchr(str, '-')) {
        errno = 0;
        char *end;
        const unsigned long long mask = strtoull(str, &end, 0);
        if (!errno && end != str && !*end && mask)
            return nx_channel_layout_from_mask(layout, mask);
    }

    int n;
    // The case of the letter matters: "6c" asks for the default layout and gives 5.1, while "6C"
    // gives 6 channels without positions. "9c" fails because the table has no default for 9.
    if (read_count(str, "c", &n)) {
        nx_channel_layout_default(layout, n);
        return layout->order == NX_CHANNEL_ORDER_NATIVE ? 0 : NXERROR(EINVAL);
    }
    if (read_count(str, "C", &n) || read_count(str, " channels", &n)) {
        layout->order = NX_CHANNEL_ORDER_UNSPEC;
        layout->nb_channels = n;
        return 0;
    }
    return NXERROR(EINVAL);
}

void nx_channel_layout_uninit(NXChannelLayout *layout)
{
    // Only a custom layout owns memory; in the other orders u may hold mask bits, which must not
    // be freed as a pointer.
    if (layout->order == NX_CHANNEL_ORDER_CUSTOM)
        nx_freep(&layout->u.map);
    // This clears opaque as well, so callers that want to keep it must save it first.
    memset(layout, 0, sizeof(*layout));
}

// dst must already be a valid layout, since its old map is released first. Copying onto itself
// returns early, because that release would destroy the source.
int nx_channel_layout_copy(NXChannelLayout *dst, const NXChannelLayout *src)
{
    if (dst == src)
        return 0;
    nx_channel_layout_uninit(dst);
    *dst = *src;
    if (src->order == NX_CHANNEL_ORDER_CUSTOM) {
        // The struct copy has just duplicated the map pointer. Dropping it before the steps that
        // can fail keeps dst from ever owning the map of src.
        dst->u.map = nullptr;
        if (!src->u.map || src->nb_channels <= 0)
            return NXERROR(EINVAL);
        dst->u.map = (NXChannelCustom *)nx_malloc_array(src->nb_channels, sizeof(*dst->u.map));
        if (!dst->u.map)
            return NXERROR(ENOMEM);
        memcpy(dst->u.map, src->u.map, src->nb_channels * sizeof(*src->u.map));
    }
    return 0;
}

int nx_channel_layout_describe_bprint(const NXChannelLayout *layout, NXBPrint *bp)
{
    switch (layout->order) {
    case NX_CHANNEL_ORDER_NATIVE:
        // The name depends on the mask alone; a mask that matches no row is written out as a
        // channel list.
        for (const StandardLayout &s : standard_layouts)
            if (layout->u.mask == s.layout.u.mask) {
                nx_bprintf(bp, "%s", s.name);
                return 0;
            }
        describe_list(layout, bp);
        return 0;
    case NX_CHANNEL_ORDER_CUSTOM: {
        if (layout->nb_channels > 0 && !layout->u.map)
            return NXERROR(EINVAL);
        // The shortest exact form wins: ambisonic first, then a standard name or list through the
        // mask, and the raw map last. A custom map of front left and front right thus prints as
        // "stereo".
        if (kr_channel_layout_ambisonic_order(layout) >= 0)
            return describe_ambisonic(layout, bp);
        uint64_t mask;
        // The count test matters because an empty map would pass map_mask() with mask 0, which
        // nx_channel_layout_from_mask() refuses.
        if (layout->nb_channels > 0 && !map_has_labels(layout) && map_mask(layout, 0, &mask)) {
            NXChannelLayout native = {};
            nx_channel_layout_from_mask(&native, mask);
            return nx_channel_layout_describe_bprint(&native, bp);
        }
        describe_list(layout, bp);
        return 0;
    }
    case NX_CHANNEL_ORDER_AMBISONIC:
        return describe_ambisonic(layout, bp);
    case NX_CHANNEL_ORDER_UNSPEC:
        nx_bprintf(bp, "%d channels", layout->nb_channels);
        return 0;
    default:
        return NXERROR(EINVAL);
    }
}

int nx_channel_layout_describe(const NXChannelLayout *layout, char *buf, size_t buf_size)
{
    return print_to_buffer(buf, buf_size, [&](NXBPrint *bp) {
        return nx_channel_layout_describe_bprint(layout, bp);
    });
}

NXChannel nx_channel_layout_channel_from_index(const NXChannelLayout *layout, unsigned idx)
{
    // A negative index passed by a caller becomes a huge unsigned value and fails this test too.
    if (layout->nb_channels <= 0 || idx >= (unsigned)layout->nb_channels)
        return NX_CHAN_NONE;
    switch (layout->order) {
    case NX_CHANNEL_ORDER_CUSTOM:
        return layout->u.map ? layout->u.map[idx].id : NX_CHAN_NONE;
    case NX_CHANNEL_ORDER_AMBISONIC: {
        const int nb_ambi = ambisonic_channel_count(layout);
        if (idx < (unsigned)nb_ambi)
            return (NXChannel)(NX_CHAN_AMBISONIC_BASE + idx);
        // Ambisonic components come first; what is left of the index then counts through the mask
        // bits in the shared native code.
        idx -= nb_ambi;
    }
        [[fallthrough]];
    case NX_CHANNEL_ORDER_NATIVE:
        // Only set bits reach the decrement. With mask 0x5 and idx 1, bit 0 lowers idx to 0, bit 1
        // is skipped, and bit 2 is returned.
        for (int i = 0; i < 64; i++)
            if ((layout->u.mask & (1ULL << i)) && !idx--)
                return (NXChannel)i;
        return NX_CHAN_NONE;
    default:
        return NX_CHAN_NONE;
    }
}

int nx_channel_layout_index_from_channel(const NXChannelLayout *layout, NXChannel channel)
{
    if (channel == NX_CHAN_NONE)
        return NXERROR(EINVAL);
    switch (layout->order) {
    case NX_CHANNEL_ORDER_CUSTOM:
        // If a map holds the same channel twice, the first position is returned.
        for (int i = 0; i < layout->nb_channels && layout->u.map; i++)
            if (layout->u.map[i].id == channel)
                return i;
        return NXERROR(EINVAL);
    case NX_CHANNEL_ORDER_AMBISONIC:
    case NX_CHANNEL_ORDER_NATIVE: {
        int nb_ambi = 0;
        if (layout->order == NX_CHANNEL_ORDER_AMBISONIC) {
            nb_ambi = ambisonic_channel_count(layout);
            if (channel >= NX_CHAN_AMBISONIC_BASE) {
                const int acn = channel - NX_CHAN_AMBISONIC_BASE;
                return acn < nb_ambi ? acn : NXERROR(EINVAL);
            }
        }
        // The cast turns negative ids into large values, so one comparison keeps the shift within
        // 0 to 63.
        if ((unsigned)channel > 63 || !(layout->u.mask & (1ULL << channel)))
            return NXERROR(EINVAL);
        // The position is the number of set bits below the channel's own: in mask 0x2D, channel 3
        // has bits 0 and 2 below it and so index 2.
        return nb_ambi + popcount(layout->u.mask & ((1ULL << channel) - 1));
    }
    default:
        return NXERROR(EINVAL);
    }
}

// For custom layouts this also takes "FL@label", or "@label" for whichever channel carries that
// label. Text without a label, or whose label matches no entry, is looked up as a plain channel
// name.
int nx_channel_layout_index_from_string(const NXChannelLayout *layout, const char *str)
{
    if (!str)
        return NXERROR(EINVAL);
    switch (layout->order) {
    case NX_CHANNEL_ORDER_CUSTOM: {
        const char *at = strchr(str, '@');
        if (at && layout->u.map) {
            char name[16];
            // The size includes the terminator: for "FL@x" it is 3, which copies just "FL". An "@"
            // at the start gives an empty name, and then ch stays NX_CHAN_NONE and matches any
            // channel.
            nx_strlcpy(name, str, NXMIN(sizeof(name), (size_t)(at - str) + 1));
            NXChannel ch = NX_CHAN_NONE;
            if (name[0]) {
                ch = nx_channel_from_string(name);
                if (ch == NX_CHAN_NONE)
                    return NXERROR(EINVAL);
            }
            const char *label = at + 1;
            for (int i = 0; label[0] && i < layout->nb_channels; i++)
                if (!strcmp(label, layout->u.map[i].name) &&
                    (ch == NX_CHAN_NONE || layout->u.map[i].id == ch))
                    return i;
        }
    }
        [[fallthrough]];
    case NX_CHANNEL_ORDER_NATIVE:
    case NX_CHANNEL_ORDER_AMBISONIC: {
        const NXChannel ch = nx_channel_from_string(str);
        if (ch == NX_CHAN_NONE)
            return NXERROR(EINVAL);
        return nx_channel_layout_index_from_channel(layout, ch);
    }
    default:
        return NXERROR(EINVAL);
    }
}

NXChannel nx_channel_layout_channel_from_string(const NXChannelLayout *layout, const char *str)
{
    const int idx = nx_channel_layout_index_from_string(layout, str);
    if (idx < 0)
        return NX_CHAN_NONE;
    return nx_channel_layout_channel_from_index(layout, idx);
}

// Returns 1 for a consistent layout and 0 otherwise. nx_channel_layout_retype() depends on it to
// have at least one channel and, for a custom order, a map.
int nx_channel_layout_check(const NXChannelLayout *layout)
{
    if (layout->nb_channels <= 0)
        return 0;
    switch (layout->order) {
    case NX_CHANNEL_ORDER_NATIVE:
        return popcount(layout->u.mask) == layout->nb_channels;
    case NX_CHANNEL_ORDER_CUSTOM:
        if (!layout->u.map)
            return 0;
        for (int i = 0; i < layout->nb_channels; i++)
            if (layout->u.map[i].id == NX_CHAN_NONE)
                return 0;
        return 1;
    case NX_CHANNEL_ORDER_AMBISONIC:
        // Strictly less, so at least one channel is left over as an ambisonic component.
        return popcount(layout->u.mask) < layout->nb_channels;
    case NX_CHANNEL_ORDER_UNSPEC:
        return 1;
    default:
        return 0;
    }
}

// Returns 0 for equal and 1 for different. Labels and opaque are not compared.
int nx_channel_layout_compare(const NXChannelLayout *a, const NXChannelLayout *b)
{
    if (a->nb_channels != b->nb_channels)
        return 1;
    const bool a_unspec = a->order == NX_CHANNEL_ORDER_UNSPEC;
    const bool b_unspec = b->order == NX_CHANNEL_ORDER_UNSPEC;
    // Two layouts without positions are equal when their counts are; one without positions never
    // equals one that has them.
    if (a_unspec || b_unspec)
        return a_unspec != b_unspec;
    if (a->order == b->order &&
        (a->order == NX_CHANNEL_ORDER_NATIVE || a->order == NX_CHANNEL_ORDER_AMBISONIC))
        return a->u.mask != b->u.mask;
    // Different orders can still describe the same channels, so they are compared position by
    // position: a custom map of front left and front right equals the native layout with those two
    // bits.
    for (int i = 0; i < a->nb_channels; i++)
        if (nx_channel_layout_channel_from_index(a, i) != nx_channel_layout_channel_from_index(b, i))
            return 1;
    return 0;
}

// For an ambisonic layout the result covers only the extra channels, as its components have no
// mask bits. For a custom map the bits say which channels occur, not where.
uint64_t nx_channel_layout_subset(const NXChannelLayout *layout, uint64_t mask)
{
    switch (layout->order) {
    case NX_CHANNEL_ORDER_NATIVE:
    case NX_CHANNEL_ORDER_AMBISONIC:
        return layout->u.mask & mask;
    case NX_CHANNEL_ORDER_CUSTOM: {
        uint64_t ret = 0;
        for (int i = 0; i < 64; i++)
            if ((mask & (1ULL << i)) &&
                nx_channel_layout_index_from_channel(layout, (NXChannel)i) >= 0)
                ret |= 1ULL << i;
        return ret;
    }
    default:
        return 0;
    }
}

// Returns the order N when the layout starts with exactly (N + 1)^2 components in sequence, else a
// negative error. Ordinary channels may follow them.
int kr_channel_layout_ambisonic_order(const NXChannelLayout *layout)
{
    int highest;
    if (layout->order == NX_CHANNEL_ORDER_AMBISONIC) {
        highest = ambisonic_channel_count(layout) - 1;
    } else if (layout->order == NX_CHANNEL_ORDER_CUSTOM) {
        if (!layout->u.map)
            return NXERROR(EINVAL);
        // Stays at -1 when no component is found, which is rejected after the loop.
        highest = -1;
        for (int i = 0; i < layout->nb_channels; i++) {
            const int id = layout->u.map[i].id;
            if (!is_ambisonic_channel(id))
                continue;
            // Components must come first, each at the position of its ACN.
            if (i > 0 && !is_ambisonic_channel(layout->u.map[i - 1].id))
                return NXERROR(EINVAL);
            if (id - NX_CHAN_AMBISONIC_BASE != i)
                return NXERROR(EINVAL);
            highest = i;
        }
    } else {
        return NXERROR(EINVAL);
    }
    if (highest < 0)
        return NXERROR(EINVAL);

    int order = 0;
    // Finds the smallest order whose component count exceeds highest, then requires an exact fit.
    // With highest 3 the order is 1, as 4 components match; with highest 4 it is 2, but 9 is not
    // 5, so it fails. The 64-bit products avoid overflow for large counts.
    while ((int64_t)(order + 1) * (order + 1) <= highest)
        order++;
    if ((int64_t)(order + 1) * (order + 1) != (int64_t)highest + 1)
        return NXERROR(EINVAL);
    return order;
}

// Returns 0 when nothing is lost, 1 when labels or positions were dropped, and a negative error
// otherwise. Errors are all returned before the old layout is released, so a failed call leaves it
// unchanged.
int nx_channel_layout_retype(NXChannelLayout *layout, NXChannelOrder order, int flags)
{
    if (!nx_channel_layout_check(layout))
        return NXERROR(EINVAL);

    const bool allow_lossy = !(flags & NX_CHANNEL_LAYOUT_RETYPE_FLAG_LOSSLESS);
    const bool custom = layout->order == NX_CHANNEL_ORDER_CUSTOM;
    uint64_t mask;
    int nb_ambi;

    // With this flag the order argument is ignored. Labels pin a map to the custom order, since no
    // other order can hold them.
    if (flags & NX_CHANNEL_LAYOUT_RETYPE_FLAG_CANONICAL) {
        if (!custom || map_has_labels(layout))
            order = layout->order;
        else if (map_all_unknown(layout))
            order = NX_CHANNEL_ORDER_UNSPEC;
        else if (map_mask(layout, 0, &mask))
            order = NX_CHANNEL_ORDER_NATIVE;
        else if (custom_ambisonic_form(layout, &nb_ambi, &mask))
            order = NX_CHANNEL_ORDER_AMBISONIC;
        else
            order = NX_CHANNEL_ORDER_CUSTOM;
    }
    if (order == layout->order)
        return 0;

    // nx_channel_layout_uninit() zeroes the whole layout, so what must survive is saved first.
    void *opaque = layout->opaque;
    const int nb_channels = layout->nb_channels;
    switch (order) {
    case NX_CHANNEL_ORDER_UNSPEC: {
        // Dropping to a bare count loses nothing only when the map had neither known positions nor
        // labels.
        const bool lossy = !(custom && map_all_unknown(layout) && !map_has_labels(layout));
        if (lossy && !allow_lossy)
            return NXERROR(ENOSYS);
        nx_channel_layout_uninit(layout);
        layout->order = NX_CHANNEL_ORDER_UNSPEC;
        layout->nb_channels = nb_channels;
        layout->opaque = opaque;
        return lossy;
    }
    case NX_CHANNEL_ORDER_NATIVE: {
        if (!custom || !map_mask(layout, 0, &mask))
            return NXERROR(ENOSYS);
        // Must be worked out before the release below, which frees the map that holds the labels.
        const bool lossy = map_has_labels(layout);
        if (lossy && !allow_lossy)
            return NXERROR(ENOSYS);
        nx_channel_layout_uninit(layout);
        nx_channel_layout_from_mask(layout, mask);
        layout->opaque = opaque;
        return lossy;
    }
    case NX_CHANNEL_ORDER_CUSTOM: {
        NXChannelCustom *map = (NXChannelCustom *)nx_calloc(nb_channels, sizeof(*map));
        if (!map)
            return NXERROR(ENOMEM);
        // The old layout is still needed for the lookup, so it is released only after the new map
        // is full. For a bare count that lookup would give NX_CHAN_NONE, which
        // nx_channel_layout_check() rejects in a map, so unknown ids are stored instead.
        for (int i = 0; i < nb_channels; i++)
            map[i].id = layout->order == NX_CHANNEL_ORDER_UNSPEC
                            ? NX_CHAN_UNKNOWN
                            : nx_channel_layout_channel_from_index(layout, i);
        nx_channel_layout_uninit(layout);
        layout->order = NX_CHANNEL_ORDER_CUSTOM;
        layout->nb_channels = nb_channels;
        layout->u.map = map;
        layout->opaque = opaque;
        return 0;
    }
    case NX_CHANNEL_ORDER_AMBISONIC: {
        // Only a custom map can become ambisonic, and what follows its components must fit a mask.
        // That mask is 0 when nothing follows.
        if (!custom || !custom_ambisonic_form(layout, &nb_ambi, &mask))
            return NXERROR(ENOSYS);
        const bool lossy = map_has_labels(layout);
        if (lossy && !allow_lossy)
            return NXERROR(ENOSYS);
        nx_channel_layout_uninit(layout);
        layout->order = NX_CHANNEL_ORDER_AMBISONIC;
        layout->nb_channels = nb_channels;
        layout->u.mask = mask;
        layout->opaque = opaque;
        return lossy;
    }
    default:
        return NXERROR(EINVAL);
    }
}
