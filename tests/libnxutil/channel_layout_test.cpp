/*
 * Tests channel layouts through their text form, their lookups, and their conversion from one
 * order to another. A layout holds an order, a channel count and a union: a bit mask for native
 * and ambisonic order, or an allocated map of ids and names for custom order, so the order must be
 * known before the union is read. Whoever holds a custom layout has to call
 * nx_channel_layout_uninit, which the Layout helper does in its destructor and other tests do by
 * hand. Failures are negative numbers, and text functions return the length needed including the
 * terminator.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "libnxutil/channel_layout.h"
#include "libnxutil/mem.h"

namespace {

// Turns a failure into the text "error N", so that good and bad layouts can both be checked with
// one string comparison.
std::string describe(const NXChannelLayout &l)
{
    char buf[256];
    const int ret = nx_channel_layout_describe(&l, buf, sizeof(buf));
    if (ret < 0)
        return "error " + std::to_string(ret);
    return buf;
}

// Owns a layout for the length of a test.
struct Layout {
    // Zeroed from the start, so the destructor may run uninit even if parse failed or was never
    // called. A Layout must not be copied: both destructors would then release the same map.
    NXChannelLayout l = {};
    ~Layout() { nx_channel_layout_uninit(&l); }
    int parse(const char *s) { return nx_channel_layout_from_string(&l, s); }
    std::string text() const { return describe(l); }
};

// Builds a custom-order layout whose map follows the order of the list. A null name leaves that
// entry's name as custom_init set it. Names are copied without a length check, so they must fit
// the map's name field. The caller owns the result and has to uninit it.
NXChannelLayout custom(std::initializer_list<std::pair<NXChannel, const char *>> chans)
{
    NXChannelLayout l = {};
    // EXPECT is used because ASSERT contains a plain return, which does not compile in a function
    // that returns a value.
    EXPECT_EQ(nx_channel_layout_custom_init(&l, (int)chans.size()), 0);
    int i = 0;
    for (const auto &c : chans) {
        l.u.map[i].id = c.first;
        if (c.second)
            strcpy(l.u.map[i].name, c.second);
        i++;
    }
    return l;
}

TEST(ChannelLayout, ParseAndDescribe)
{
    const struct {
        // A list becomes native when its channels are unnamed and in mask bit order; "FR+FL"
        // breaks the order and "FL@left" carries a name, so both stay custom. A bare "3" is a
        // mask, "3c" asks for the default layout of three channels, and "9C" gives a count without
        // positions.
        const char *text;
        NXChannelOrder order;
        // Ambisonic order n has (n + 1) * (n + 1) components, so "ambisonic 1+stereo" has 4 + 2 =
        // 6 channels.
        int nb;
        // In ambisonic order the mask covers just the extra channels, hence 0x3 for the added
        // stereo pair. "FL+USR20" sets bits 0 and 20, which is 0x100001.
        uint64_t mask; // for native and ambisonic results
        // The description is normalised and need not repeat the input: "USR3" comes back as "LFE",
        // since both name channel 3.
        const char *described;
    } cases[] = {
        {"5.1", NX_CHANNEL_ORDER_NATIVE, 6, 0x3F, "5.1"},
        {"FL+FR", NX_CHANNEL_ORDER_NATIVE, 2, 0x3, "stereo"},
        {"FR+FL", NX_CHANNEL_ORDER_CUSTOM, 2, 0, "2 channels (FR+FL)"},
        {"FL@left+FR", NX_CHANNEL_ORDER_CUSTOM, 2, 0, "2 channels (FL@left+FR)"},
        {"2 channels (FL+FR)", NX_CHANNEL_ORDER_NATIVE, 2, 0x3, "stereo"},
        {"0x3", NX_CHANNEL_ORDER_NATIVE, 2, 0x3, "stereo"},
        {"3", NX_CHANNEL_ORDER_NATIVE, 2, 0x3, "stereo"},
        {"3c", NX_CHANNEL_ORDER_NATIVE, 3, 0xB, "2.1"},
        {"9C", NX_CHANNEL_ORDER_UNSPEC, 9, 0, "9 channels"},
        {"9 channels", NX_CHANNEL_ORDER_UNSPEC, 9, 0, "9 channels"},
        {"ambisonic 1", NX_CHANNEL_ORDER_AMBISONIC, 4, 0, "ambisonic 1"},
        {"ambisonic 1+stereo", NX_CHANNEL_ORDER_AMBISONIC, 6, 0x3, "ambisonic 1+stereo"},
        {"ambisonic 0+FR+FL", NX_CHANNEL_ORDER_CUSTOM, 3, 0, "ambisonic 0+2 channels (FR+FL)"},
        {"ambisonic 1+FL@x", NX_CHANNEL_ORDER_CUSTOM, 5, 0, "ambisonic 1+1 channels (FL@x)"},
        {"FL+FR+FC+LFE+BL+BR", NX_CHANNEL_ORDER_NATIVE, 6, 0x3F, "5.1"},
        {"USR3+FL", NX_CHANNEL_ORDER_CUSTOM, 2, 0, "2 channels (LFE+FL)"},
        {"AMBI0+AMBI1+AMBI2+AMBI3", NX_CHANNEL_ORDER_AMBISONIC, 4, 0, "ambisonic 1"},
        {"AMBI0+FL", NX_CHANNEL_ORDER_AMBISONIC, 2, 0x1, "ambisonic 0+1 channels (FL)"},
        {"UNK+UNK", NX_CHANNEL_ORDER_UNSPEC, 2, 0, "2 channels"},
        {"FL+USR20", NX_CHANNEL_ORDER_NATIVE, 2, 0x100001, "2 channels (FL+USR20)"},
        {"FL + FR", NX_CHANNEL_ORDER_NATIVE, 2, 0x3, "stereo"},
    };
    for (const auto &c : cases) {
        Layout l;
        ASSERT_EQ(l.parse(c.text), 0) << c.text;
        EXPECT_EQ(l.l.order, c.order) << c.text;
        EXPECT_EQ(l.l.nb_channels, c.nb) << c.text;
        // In custom order the union holds the map pointer, so reading the mask there would compare
        // pointer bits.
        if (c.order == NX_CHANNEL_ORDER_NATIVE || c.order == NX_CHANNEL_ORDER_AMBISONIC) {
            EXPECT_EQ(l.l.u.mask, c.mask) << c.text;
        }
        EXPECT_EQ(l.text(), c.described) << c.text;
        EXPECT_EQ(nx_channel_layout_check(&l.l), 1) << c.text;
    }
}

TEST(ChannelLayout, ParseFailures)
{
    // Some rows fail on a limit rather than on spelling. "9c" demands a default layout and nine
    // channels have none. "ambisonic 46340" would need 46341 * 46341 = 2147488281 channels, more
    // than a 32-bit int holds. "3 channels (FL+FR)" contradicts its own list, and the last row
    // goes wrong only at its third item.
    const char *bad[] = {
        "9c", "3 channels (FL+FR)", "2 channels (FL+FR)x", "2 channels (FL+FR",
        "ambisonic 1+AMBI2", "ambisonic -1", "ambisonic 46340", "ambisonic 1x",
        "ambisonic 1+9C", "ambisonic 0+ambisonic 0", "", "XYZ", "FL+XYZ", "-3", "0", "0c", "-2C", "C", "3 chan",
        "99999999999999999999", "+", "FL@a+FL@b+QQ",
    };
    for (const char *text : bad) {
        Layout l;
        EXPECT_EQ(l.parse(text), -22) << "'" << text << "'";
    }
    // A long chain of nested ambisonic texts fails without deep recursion.
    std::string chain;
    // The prefix is 12 characters long, so the text reaches 1.2 million characters; one stack
    // frame for each prefix could exhaust the stack.
    for (int i = 0; i < 100000; i++)
        chain += "ambisonic 0+";
    chain += "FL";
    {
        Layout l;
        EXPECT_EQ(l.parse(chain.c_str()), -22);
    }
    // 9c leaves an unspecified layout of 9 channels behind.
    Layout l;
    // A failed parse may still have written to the layout, so callers cannot take it as untouched
    // after an error.
    EXPECT_EQ(l.parse("9c"), -22);
    EXPECT_EQ(l.l.order, NX_CHANNEL_ORDER_UNSPEC);
    EXPECT_EQ(l.l.nb_channels, 9);
}

TEST(ChannelLayout, EveryStandardLayoutRoundTrips)
{
    // The iterator starts as null and is advanced through its address by each call.
    void *it = nullptr;
    int count = 0;
    const NXChannelLayout *std_layout;
    while ((std_layout = nx_channel_layout_standard(&it))) {
        count++;
        const std::string name = describe(*std_layout);
        Layout back;
        ASSERT_EQ(back.parse(name.c_str()), 0) << name;
        EXPECT_EQ(nx_channel_layout_compare(&back.l, std_layout), 0) << name;
        // Compare looks at the channels; the mask is checked as well to show that the same bits
        // came back.
        EXPECT_EQ(back.l.u.mask, std_layout->u.mask) << name;
        EXPECT_EQ(nx_channel_layout_check(std_layout), 1) << name;

        // Its list form (as a custom map) parses back to the same layout.
        NXChannelLayout copy = {};
        ASSERT_EQ(nx_channel_layout_copy(&copy, std_layout), 0);
        // The result 0 means that nothing was lost. The conversion works on a copy because the
        // standard layout is const.
        ASSERT_EQ(nx_channel_layout_retype(&copy, NX_CHANNEL_ORDER_CUSTOM, 0), 0);
        std::string list;
        for (int i = 0; i < copy.nb_channels; i++) {
            char ch[16];
            nx_channel_name(ch, sizeof(ch), copy.u.map[i].id);
            if (i)
                list += '+';
            list += ch;
        }
        // Released before the ASSERT below, which would return from the test and skip this call.
        nx_channel_layout_uninit(&copy);
        Layout from_list;
        ASSERT_EQ(from_list.parse(list.c_str()), 0) << list;
        // The list was read from a custom map, yet parsing recognises the bit order and restores
        // the layout's short name.
        EXPECT_EQ(from_list.text(), name) << list;
    }
    // This has to change whenever a standard layout is added or removed.
    EXPECT_EQ(count, 40);
    // An iterator that has reached the end stays there, so a further call gives null again.
    EXPECT_EQ(nx_channel_layout_standard(&it), nullptr);
}

TEST(ChannelLayout, DescribeOnlyComparesTheMask)
{
    // The count says 5 while the mask has six bits; describe finds the name by mask alone and does
    // not report the mismatch.
    NXChannelLayout l = {NX_CHANNEL_ORDER_NATIVE, 5, {.mask = 0x3F}, nullptr};
    EXPECT_EQ(describe(l), "5.1");
    NXChannelLayout none = {NX_CHANNEL_ORDER_NATIVE, 0, {.mask = 0}, nullptr};
    EXPECT_EQ(describe(none), "0 channels");
    // An order outside the known values makes describe fail instead of falling back to a channel
    // count.
    NXChannelLayout bad_order = {(NXChannelOrder)7, 2, {.mask = 3}, nullptr};
    EXPECT_EQ(describe(bad_order), "error -22");
}

TEST(ChannelLayout, DescribeBufferRules)
{
    const NXChannelLayout stereo = NX_CHANNEL_LAYOUT_MASK(2, NX_CH_LAYOUT_STEREO);
    char buf[4];
    // The return value is the full need, six letters and the terminator, even though only three
    // letters fit. A caller can therefore measure first with a null buffer of size 0, as two lines
    // below.
    EXPECT_EQ(nx_channel_layout_describe(&stereo, buf, sizeof(buf)), 7);
    EXPECT_STREQ(buf, "ste");
    EXPECT_EQ(nx_channel_layout_describe(&stereo, nullptr, 0), 7);
    // Null is accepted only together with size 0; a null buffer that claims room is an error.
    EXPECT_EQ(nx_channel_layout_describe(&stereo, nullptr, 5), -22);
    EXPECT_EQ(nx_channel_name(nullptr, 0, NX_CHAN_LOW_FREQUENCY_2), 5);
    EXPECT_EQ(nx_channel_name(nullptr, 3, NX_CHAN_FRONT_LEFT), -22);
}

TEST(ChannelLayout, ChannelNames)
{
    // Ids 1024 to 2047 are ambisonic components numbered from 0, so 1030 is AMBI6 and 2048 is
    // already an ordinary user id. Ids without a name of their own, even negative ones such as -5,
    // are printed as USR and the number.
    const struct { int id; const char *name, *desc; } cases[] = {
        {0, "FL", "front left"}, {3, "LFE", "low frequency"}, {18, "USR18", "user 18"},
        {62, "BIR", "binaural right"}, {63, "USR63", "user 63"}, {512, "UNSD", "unused"},
        {768, "UNK", "unknown"}, {-1, "NONE", "none"}, {1030, "AMBI6", "ambisonic ACN 6"},
        {2047, "AMBI1023", "ambisonic ACN 1023"}, {2048, "USR2048", "user 2048"},
        {-5, "USR-5", "user -5"},
    };
    for (const auto &c : cases) {
        char buf[32];
        EXPECT_EQ(nx_channel_name(buf, sizeof(buf), (NXChannel)c.id), (int)strlen(c.name) + 1);
        EXPECT_STREQ(buf, c.name);
        EXPECT_EQ(nx_channel_description(buf, sizeof(buf), (NXChannel)c.id),
                  (int)strlen(c.desc) + 1);
        EXPECT_STREQ(buf, c.desc);
    }

    // The number after AMBI may be hexadecimal: 0x10 is 16, giving 1024 + 16 = 1040. AMBI1024 is
    // one past the last component. Names are case-sensitive, and a negative or overflowing number
    // or trailing text gives -1, the id printed as NONE. USR-5 is thus a name that can be written
    // but not read back.
    const struct { const char *text; int id; } parse[] = {
        {"AMBI5", 1029}, {"AMBI0x10", 1040}, {"AMBI1023", 2047}, {"AMBI1024", -1},
        {"AMBI-1", -1}, {"USR70", 70}, {"USR3", 3}, {"USR3x", -1}, {"USR-2", -1},
        {"XYZ", -1}, {"UNK", 768}, {"UNSD", 512}, {"TTR", 44}, {"fl", -1}, {"", -1},
        {"USR99999999999999999999", -1},
    };
    for (const auto &p : parse)
        EXPECT_EQ(nx_channel_from_string(p.text), p.id) << p.text;
}

TEST(ChannelLayout, Defaults)
{
    // A count without a standard default, such as 9 or 0, still gives a layout, described by its
    // count alone.
    const struct { int n; const char *name; } cases[] = {
        {1, "mono"}, {2, "stereo"}, {3, "2.1"}, {4, "4.0"}, {7, "6.1"}, {8, "7.1"},
        {24, "22.2"}, {9, "9 channels"}, {0, "0 channels"},
    };
    for (const auto &c : cases) {
        NXChannelLayout l = {};
        nx_channel_layout_default(&l, c.n);
        EXPECT_EQ(describe(l), c.name) << c.n;
    }
}

TEST(ChannelLayout, IndexQueries)
{
    // The ambisonic components take indexes 0 to 3 and the stereo pair follows at 4 and 5.
    Layout amb;
    ASSERT_EQ(amb.parse("ambisonic 1+stereo"), 0);
    for (unsigned i = 0; i < 4; i++)
        EXPECT_EQ(nx_channel_layout_channel_from_index(&amb.l, i), (NXChannel)(1024 + i));
    EXPECT_EQ(nx_channel_layout_channel_from_index(&amb.l, 4), NX_CHAN_FRONT_LEFT);
    EXPECT_EQ(nx_channel_layout_channel_from_index(&amb.l, 5), NX_CHAN_FRONT_RIGHT);
    EXPECT_EQ(nx_channel_layout_channel_from_index(&amb.l, 6), NX_CHAN_NONE);
    // The largest unsigned index must be refused too, which a conversion to signed int would turn
    // into -1.
    EXPECT_EQ(nx_channel_layout_channel_from_index(&amb.l, UINT_MAX), NX_CHAN_NONE);
    EXPECT_EQ(nx_channel_layout_index_from_channel(&amb.l, (NXChannel)1026), 2);
    // Id 1028 is component 4, but order 1 ends at component 3.
    EXPECT_EQ(nx_channel_layout_index_from_channel(&amb.l, (NXChannel)1028), -22);
    EXPECT_EQ(nx_channel_layout_index_from_channel(&amb.l, NX_CHAN_FRONT_RIGHT), 5);
    EXPECT_EQ(nx_channel_layout_index_from_string(&amb.l, "FR"), 5);
    EXPECT_EQ(nx_channel_layout_index_from_channel(&amb.l, NX_CHAN_NONE), -22);
    EXPECT_EQ(kr_channel_layout_ambisonic_order(&amb.l), 1);

    const NXChannelLayout s51 = NX_CHANNEL_LAYOUT_MASK(6, NX_CH_LAYOUT_5POINT1);
    // In native order the index is the number of mask bits set below the channel: back right is
    // bit 5 with five bits under it.
    EXPECT_EQ(nx_channel_layout_index_from_channel(&s51, NX_CHAN_BACK_RIGHT), 5);
    EXPECT_EQ(nx_channel_layout_index_from_channel(&s51, NX_CHAN_SIDE_LEFT), -22);
    // The mask has bits 0 to 63, so the id must be checked before any shift; shifting a 64-bit
    // value by 64 is undefined.
    EXPECT_EQ(nx_channel_layout_index_from_channel(&s51, (NXChannel)64), -22);
    EXPECT_EQ(nx_channel_layout_index_from_channel(&s51, NX_CHAN_UNKNOWN), -22);
    EXPECT_EQ(nx_channel_layout_channel_from_string(&s51, "LFE"), NX_CHAN_LOW_FREQUENCY);
    EXPECT_EQ(nx_channel_layout_channel_from_string(&s51, "SL"), NX_CHAN_NONE);
    EXPECT_EQ(kr_channel_layout_ambisonic_order(&s51), -22);

    NXChannelLayout unspec = {NX_CHANNEL_ORDER_UNSPEC, 2, {.mask = 0}, nullptr};
    // The index is within the count, but an unspecified layout does not know which channel sits
    // there.
    EXPECT_EQ(nx_channel_layout_channel_from_index(&unspec, 0), NX_CHAN_NONE);
    EXPECT_EQ(nx_channel_layout_index_from_string(&unspec, "FL"), -22);

    // Two entries share the channel and two share the name, which shows how lookups decide. "@b"
    // takes the first entry with that name, "FL" the first with that channel whatever its name,
    // and "FR@b" needs both to match, so it skips entry 1 and finds 2.
    NXChannelLayout labelled = custom({{NX_CHAN_FRONT_LEFT, "a"}, {NX_CHAN_FRONT_LEFT, "b"},
                                       {NX_CHAN_FRONT_RIGHT, "b"}});
    EXPECT_EQ(nx_channel_layout_index_from_string(&labelled, "@b"), 1);
    EXPECT_EQ(nx_channel_layout_index_from_string(&labelled, "FR@b"), 2);
    EXPECT_EQ(nx_channel_layout_index_from_string(&labelled, "FL@b"), 1);
    EXPECT_EQ(nx_channel_layout_index_from_string(&labelled, "FL"), 0);
    EXPECT_EQ(nx_channel_layout_index_from_string(&labelled, "XX@b"), -22);
    EXPECT_EQ(nx_channel_layout_index_from_string(&labelled, "FC@b"), -22);
    EXPECT_EQ(nx_channel_layout_index_from_string(&labelled, "@zzz"), -22);
    // "@b" resolves to index 1 first, and the answer is the channel stored there.
    EXPECT_EQ(nx_channel_layout_channel_from_string(&labelled, "@b"), NX_CHAN_FRONT_LEFT);
    // An overlong channel part is cut to 15 characters, never overrun.
    EXPECT_EQ(nx_channel_layout_index_from_string(&labelled, "FLXXXXXXXXXXXXXXXXXXXXXXXX@b"), -22);
    nx_channel_layout_uninit(&labelled);
}

TEST(ChannelLayout, CheckCompareSubset)
{
    // Three channels are claimed but the mask has two bits.
    NXChannelLayout bad_count = {NX_CHANNEL_ORDER_NATIVE, 3, {.mask = 0x3}, nullptr};
    EXPECT_EQ(nx_channel_layout_check(&bad_count), 0);
    NXChannelLayout zero = {NX_CHANNEL_ORDER_UNSPEC, 0, {.mask = 0}, nullptr};
    EXPECT_EQ(nx_channel_layout_check(&zero), 0);
    // The two mask bits use up both channels and leave no ambisonic component, whereas even order
    // 0 needs one.
    NXChannelLayout amb_bad = {NX_CHANNEL_ORDER_AMBISONIC, 2, {.mask = 0x3}, nullptr};
    EXPECT_EQ(nx_channel_layout_check(&amb_bad), 0);
    NXChannelLayout null_map = {NX_CHANNEL_ORDER_CUSTOM, 2, {.map = nullptr}, nullptr};
    EXPECT_EQ(nx_channel_layout_check(&null_map), 0);
    NXChannelLayout unknown_order = {(NXChannelOrder)9, 2, {.mask = 0}, nullptr};
    EXPECT_EQ(nx_channel_layout_check(&unknown_order), 0);

    // NONE marks the absence of a channel, so a map that contains it is not valid.
    NXChannelLayout with_none = custom({{NX_CHAN_FRONT_LEFT, nullptr}, {NX_CHAN_NONE, nullptr}});
    EXPECT_EQ(nx_channel_layout_check(&with_none), 0);
    nx_channel_layout_uninit(&with_none);

    const NXChannelLayout stereo = NX_CHANNEL_LAYOUT_MASK(2, NX_CH_LAYOUT_STEREO);
    NXChannelLayout unspec2 = {NX_CHANNEL_ORDER_UNSPEC, 2, {.mask = 0}, nullptr};
    // Known and unknown positions count as different even when the number of channels agrees; 1
    // means different and is not an error.
    EXPECT_EQ(nx_channel_layout_compare(&unspec2, &stereo), 1);
    EXPECT_EQ(nx_channel_layout_compare(&unspec2, &unspec2), 0);
    // Names do not take part in the comparison, so the label "x" leaves this equal to plain
    // stereo.
    NXChannelLayout fl_fr = custom({{NX_CHAN_FRONT_LEFT, "x"}, {NX_CHAN_FRONT_RIGHT, nullptr}});
    EXPECT_EQ(nx_channel_layout_compare(&fl_fr, &stereo), 0);
    NXChannelLayout fr_fl = custom({{NX_CHAN_FRONT_RIGHT, nullptr}, {NX_CHAN_FRONT_LEFT, nullptr}});
    // The same two channels in another sequence are a different layout.
    EXPECT_EQ(nx_channel_layout_compare(&fr_fl, &stereo), 1);
    const NXChannelLayout s51 = NX_CHANNEL_LAYOUT_MASK(6, NX_CH_LAYOUT_5POINT1);
    EXPECT_EQ(nx_channel_layout_compare(&s51, &stereo), 1);

    // 0x600 is bits 9 and 10, neither of which is in 5.1, so only the low-frequency bit is left.
    EXPECT_EQ(nx_channel_layout_subset(&s51, 0x600 | NX_CH_LOW_FREQUENCY), NX_CH_LOW_FREQUENCY);
    // The answer is a mask, so the swapped order of this map no longer shows.
    EXPECT_EQ(nx_channel_layout_subset(&fr_fl, ~0ULL), 0x3u);
    EXPECT_EQ(nx_channel_layout_subset(&unspec2, ~0ULL), 0u);
    nx_channel_layout_uninit(&fl_fr);
    nx_channel_layout_uninit(&fr_fl);
}

TEST(ChannelLayout, Retype)
{
    NXChannelLayout l = custom({{NX_CHAN_FRONT_LEFT, "a"}, {NX_CHAN_FRONT_RIGHT, nullptr}});
    // A recognisable pointer, used to see that opaque outlives each change of order.
    l.opaque = &l;
    // Native order has no place for the name "a", so a lossless conversion is refused and the
    // layout stays custom.
    EXPECT_EQ(nx_channel_layout_retype(&l, NX_CHANNEL_ORDER_NATIVE,
                                       NX_CHANNEL_LAYOUT_RETYPE_FLAG_LOSSLESS), -38);
    EXPECT_EQ(l.order, NX_CHANNEL_ORDER_CUSTOM);
    // Without the flag the same conversion goes ahead and returns 1 to report the loss.
    EXPECT_EQ(nx_channel_layout_retype(&l, NX_CHANNEL_ORDER_NATIVE, 0), 1);
    EXPECT_EQ(l.order, NX_CHANNEL_ORDER_NATIVE);
    EXPECT_EQ(l.u.mask, 0x3u);
    EXPECT_EQ(l.opaque, &l);

    EXPECT_EQ(nx_channel_layout_retype(&l, NX_CHANNEL_ORDER_CUSTOM, 0), 0);
    EXPECT_EQ(l.order, NX_CHANNEL_ORDER_CUSTOM);
    EXPECT_EQ(l.u.map[1].id, NX_CHAN_FRONT_RIGHT);
    // The name is gone since the step through native order, so the lossless flag is now satisfied.
    EXPECT_EQ(nx_channel_layout_retype(&l, NX_CHANNEL_ORDER_NATIVE,
                                       NX_CHANNEL_LAYOUT_RETYPE_FLAG_LOSSLESS), 0);
    EXPECT_EQ(describe(l), "stereo");
    EXPECT_EQ(nx_channel_layout_retype(&l, NX_CHANNEL_ORDER_NATIVE, 0), 0);

    // Native to unspecified loses the positions.
    EXPECT_EQ(nx_channel_layout_retype(&l, NX_CHANNEL_ORDER_UNSPEC,
                                       NX_CHANNEL_LAYOUT_RETYPE_FLAG_LOSSLESS), -38);
    EXPECT_EQ(nx_channel_layout_retype(&l, NX_CHANNEL_ORDER_UNSPEC, 0), 1);
    EXPECT_EQ(l.nb_channels, 2);
    EXPECT_EQ(l.opaque, &l);
    // Having no positions to copy, the conversion fills the map with unknown channels. A map of
    // nothing but those carries no more than a count, which is why the way back is lossless.
    EXPECT_EQ(nx_channel_layout_retype(&l, NX_CHANNEL_ORDER_CUSTOM, 0), 0);
    EXPECT_EQ(l.u.map[0].id, NX_CHAN_UNKNOWN);
    EXPECT_EQ(nx_channel_layout_retype(&l, NX_CHANNEL_ORDER_UNSPEC,
                                       NX_CHANNEL_LAYOUT_RETYPE_FLAG_LOSSLESS), 0);
    // No mask can be made up from a bare count, so this fails even when loss is allowed.
    EXPECT_EQ(nx_channel_layout_retype(&l, NX_CHANNEL_ORDER_NATIVE, 0), -38);
    EXPECT_EQ(nx_channel_layout_retype(&l, (NXChannelOrder)9, 0), -22);
    nx_channel_layout_uninit(&l);

    // Ambisonic components plus a mask go to ambisonic order and back.
    NXChannelLayout a = custom({{(NXChannel)1024, nullptr}, {NX_CHAN_FRONT_RIGHT, nullptr}});
    // The canonical flag overrides the requested order: the layout goes to the simplest order that
    // can express it, here ambisonic, although unspecified was passed.
    EXPECT_EQ(nx_channel_layout_retype(&a, NX_CHANNEL_ORDER_UNSPEC,
                                       NX_CHANNEL_LAYOUT_RETYPE_FLAG_CANONICAL), 0);
    EXPECT_EQ(a.order, NX_CHANNEL_ORDER_AMBISONIC);
    // Only front right, bit 1, is in the mask; component 0 is implied by the count, 2 channels
    // less 1 mask bit.
    EXPECT_EQ(a.u.mask, 0x2u);
    EXPECT_EQ(nx_channel_layout_retype(&a, NX_CHANNEL_ORDER_CUSTOM, 0), 0);
    EXPECT_EQ(a.u.map[0].id, (NXChannel)1024);
    EXPECT_EQ(nx_channel_layout_retype(&a, NX_CHANNEL_ORDER_AMBISONIC, 0), 0);
    nx_channel_layout_uninit(&a);

    NXChannelLayout inconsistent = {NX_CHANNEL_ORDER_NATIVE, 3, {.mask = 0x3}, nullptr};
    // The layout is checked before converting: its mask supplies two channels for a map of three.
    EXPECT_EQ(nx_channel_layout_retype(&inconsistent, NX_CHANNEL_ORDER_CUSTOM, 0), -22);
}

TEST(ChannelLayout, AmbisonicOrderOfCustomMaps)
{
    // Ambisonic components must come before all other channels.
    NXChannelLayout after_plain = custom({{NX_CHAN_FRONT_LEFT, nullptr}, {(NXChannel)1025, nullptr}});
    EXPECT_EQ(kr_channel_layout_ambisonic_order(&after_plain), -22);
    // A component has to sit at the index equal to its number, and this one is component 1 at
    // index 0.
    NXChannelLayout wrong_acn = custom({{(NXChannel)1025, nullptr}});
    EXPECT_EQ(kr_channel_layout_ambisonic_order(&wrong_acn), -22);
    // Two components fall between order 0, which has one, and order 1, which has four. The layout
    // can still be described, as a plain list of channels.
    NXChannelLayout incomplete = custom({{(NXChannel)1024, nullptr}, {(NXChannel)1025, nullptr}});
    EXPECT_EQ(kr_channel_layout_ambisonic_order(&incomplete), -22);
    EXPECT_EQ(describe(incomplete), "2 channels (AMBI0+AMBI1)");
    for (NXChannelLayout *l : {&after_plain, &wrong_acn, &incomplete})
        nx_channel_layout_uninit(l);
}

TEST(ChannelLayout, CopyAndUninit)
{
    NXChannelLayout src = custom({{NX_CHAN_FRONT_CENTER, "c"}});
    int tag;
    src.opaque = &tag;
    // The destination already holds a layout, so the copy has to replace it and not merely fill an
    // empty one.
    NXChannelLayout dst = NX_CHANNEL_LAYOUT_MASK(2, NX_CH_LAYOUT_STEREO);
    ASSERT_EQ(nx_channel_layout_copy(&dst, &src), 0);
    // The map is duplicated, whereas opaque is copied as a bare pointer and still refers to the
    // same object.
    EXPECT_NE(dst.u.map, src.u.map);
    EXPECT_STREQ(dst.u.map[0].name, "c");
    EXPECT_EQ(dst.opaque, &tag);
    EXPECT_EQ(nx_channel_layout_copy(&dst, &dst), 0); // self-copy keeps the map
    EXPECT_STREQ(dst.u.map[0].name, "c");
    // The source goes first, so the next read would touch released memory if the two shared a map.
    nx_channel_layout_uninit(&src);
    EXPECT_EQ(dst.u.map[0].id, NX_CHAN_FRONT_CENTER);
    nx_channel_layout_uninit(&dst);
    EXPECT_EQ(dst.order, NX_CHANNEL_ORDER_UNSPEC);
    EXPECT_EQ(dst.opaque, nullptr);
    nx_channel_layout_uninit(&dst); // safe again on a zeroed layout

    NXChannelLayout l = {};
    EXPECT_EQ(nx_channel_layout_custom_init(&l, 0), -22);
    // An empty mask is refused, while the full one below sets all 64 bits and so gives 64
    // channels.
    EXPECT_EQ(nx_channel_layout_from_mask(&l, 0), -22);
    EXPECT_EQ(nx_channel_layout_from_mask(&l, ~0ULL), 0);
    EXPECT_EQ(l.nb_channels, 64);
}

} // namespace
