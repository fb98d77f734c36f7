// Channel layouts: channel ids and names, the standard layouts, text forms
// in both directions, and the queries and conversions run on layouts.
#pragma once

#include <cstddef>
#include <cstdint>

// Only pointers to this type are used here, so the header needs no definition of it.
struct NXBPrint;

// Ids below 64 double as bit positions in a 64-bit layout mask, which is why their values matter
// and not just their order. The underlying type is fixed to int, so ids between the named ones are
// valid values too: 0x405 has no enumerator but stands for the ambisonic component with ACN index
// 5.
enum NXChannel : int {
    // Starting at -1 makes the next id 0, which maps to mask bit 0. The ids then count up to 17
    // for NX_CHAN_TOP_BACK_RIGHT. Inserting an id in the run would shift the later ones, while the
    // layout masks below are plain hex numbers and would not follow.
    NX_CHAN_NONE = -1,
    NX_CHAN_FRONT_LEFT,
    NX_CHAN_FRONT_RIGHT,
    NX_CHAN_FRONT_CENTER,
    NX_CHAN_LOW_FREQUENCY,
    NX_CHAN_BACK_LEFT,
    NX_CHAN_BACK_RIGHT,
    NX_CHAN_FRONT_LEFT_OF_CENTER,
    NX_CHAN_FRONT_RIGHT_OF_CENTER,
    NX_CHAN_BACK_CENTER,
    NX_CHAN_SIDE_LEFT,
    NX_CHAN_SIDE_RIGHT,
    NX_CHAN_TOP_CENTER,
    NX_CHAN_TOP_FRONT_LEFT,
    NX_CHAN_TOP_FRONT_CENTER,
    NX_CHAN_TOP_FRONT_RIGHT,
    NX_CHAN_TOP_BACK_LEFT,
    NX_CHAN_TOP_BACK_CENTER,
    NX_CHAN_TOP_BACK_RIGHT,
    // The explicit value leaves ids 18 to 28 unnamed. Counting goes on from here to 44 for
    // NX_CHAN_TOP_SURROUND_RIGHT.
    NX_CHAN_DOWNMIX_LEFT = 29,
    NX_CHAN_DOWNMIX_RIGHT,
    NX_CHAN_WIDE_LEFT,
    NX_CHAN_WIDE_RIGHT,
    NX_CHAN_SURROUND_DIRECT_LEFT,
    NX_CHAN_SURROUND_DIRECT_RIGHT,
    NX_CHAN_LOW_FREQUENCY_2,
    NX_CHAN_TOP_SIDE_LEFT,
    NX_CHAN_TOP_SIDE_RIGHT,
    NX_CHAN_BOTTOM_FRONT_CENTER,
    NX_CHAN_BOTTOM_FRONT_LEFT,
    NX_CHAN_BOTTOM_FRONT_RIGHT,
    NX_CHAN_SIDE_SURROUND_LEFT,
    NX_CHAN_SIDE_SURROUND_RIGHT,
    NX_CHAN_TOP_SURROUND_LEFT,
    NX_CHAN_TOP_SURROUND_RIGHT,
    // Ids 61 and 62 still fit in a 64-bit mask, and bit 63 has no named channel.
    NX_CHAN_BINAURAL_LEFT = 61,
    NX_CHAN_BINAURAL_RIGHT,
    // From here on the ids are too large to be bit positions (0x200 is 512), so they can appear in
    // a custom map entry but not in a mask.
    NX_CHAN_UNUSED = 0x200,
    NX_CHAN_UNKNOWN = 0x300,
    // Ambisonic component with ACN index id - NX_CHAN_AMBISONIC_BASE.
    NX_CHAN_AMBISONIC_BASE = 0x400,
    // The last ambisonic id, inclusive. The range holds 0x400 = 1024 components, which is a full
    // set up to ambisonic order 31, since (31 + 1) squared is 1024.
    NX_CHAN_AMBISONIC_END = 0x7ff,
};

// Tells which member of the union in NXChannelLayout is in use. The unspecified order has to stay
// 0, because a zero-filled layout relies on it.
enum NXChannelOrder : uint32_t {
    NX_CHANNEL_ORDER_UNSPEC,
    NX_CHANNEL_ORDER_NATIVE,
    NX_CHANNEL_ORDER_CUSTOM,
    NX_CHANNEL_ORDER_AMBISONIC,
    // Number of orders, 4, and not an order itself. A new order goes above it.
    NX_CHANNEL_ORDER_NB,
};

// One mask bit per channel id. The constant must be 1ULL because ids reach 62, and shifting a
// 32-bit value that far is undefined. Ids of 64 and above have no macro for the same reason.
#define NX_CH_FRONT_LEFT             (1ULL << NX_CHAN_FRONT_LEFT)
#define NX_CH_FRONT_RIGHT            (1ULL << NX_CHAN_FRONT_RIGHT)
#define NX_CH_FRONT_CENTER           (1ULL << NX_CHAN_FRONT_CENTER)
#define NX_CH_LOW_FREQUENCY          (1ULL << NX_CHAN_LOW_FREQUENCY)
#define NX_CH_BACK_LEFT              (1ULL << NX_CHAN_BACK_LEFT)
#define NX_CH_BACK_RIGHT             (1ULL << NX_CHAN_BACK_RIGHT)
#define NX_CH_FRONT_LEFT_OF_CENTER   (1ULL << NX_CHAN_FRONT_LEFT_OF_CENTER)
#define NX_CH_FRONT_RIGHT_OF_CENTER  (1ULL << NX_CHAN_FRONT_RIGHT_OF_CENTER)
#define NX_CH_BACK_CENTER            (1ULL << NX_CHAN_BACK_CENTER)
#define NX_CH_SIDE_LEFT              (1ULL << NX_CHAN_SIDE_LEFT)
#define NX_CH_SIDE_RIGHT             (1ULL << NX_CHAN_SIDE_RIGHT)
#define NX_CH_TOP_CENTER             (1ULL << NX_CHAN_TOP_CENTER)
#define NX_CH_TOP_FRONT_LEFT         (1ULL << NX_CHAN_TOP_FRONT_LEFT)
#define NX_CH_TOP_FRONT_CENTER       (1ULL << NX_CHAN_TOP_FRONT_CENTER)
#define NX_CH_TOP_FRONT_RIGHT        (1ULL << NX_CHAN_TOP_FRONT_RIGHT)
#define NX_CH_TOP_BACK_LEFT          (1ULL << NX_CHAN_TOP_BACK_LEFT)
#define NX_CH_TOP_BACK_CENTER        (1ULL << NX_CHAN_TOP_BACK_CENTER)
#define NX_CH_TOP_BACK_RIGHT         (1ULL << NX_CHAN_TOP_BACK_RIGHT)
#define NX_CH_DOWNMIX_LEFT           (1ULL << NX_CHAN_DOWNMIX_LEFT)
#define NX_CH_DOWNMIX_RIGHT          (1ULL << NX_CHAN_DOWNMIX_RIGHT)
#define NX_CH_WIDE_LEFT              (1ULL << NX_CHAN_WIDE_LEFT)
#define NX_CH_WIDE_RIGHT             (1ULL << NX_CHAN_WIDE_RIGHT)
#define NX_CH_SURROUND_DIRECT_LEFT   (1ULL << NX_CHAN_SURROUND_DIRECT_LEFT)
#define NX_CH_SURROUND_DIRECT_RIGHT  (1ULL << NX_CHAN_SURROUND_DIRECT_RIGHT)
#define NX_CH_LOW_FREQUENCY_2        (1ULL << NX_CHAN_LOW_FREQUENCY_2)
#define NX_CH_TOP_SIDE_LEFT          (1ULL << NX_CHAN_TOP_SIDE_LEFT)
#define NX_CH_TOP_SIDE_RIGHT         (1ULL << NX_CHAN_TOP_SIDE_RIGHT)
#define NX_CH_BOTTOM_FRONT_CENTER    (1ULL << NX_CHAN_BOTTOM_FRONT_CENTER)
#define NX_CH_BOTTOM_FRONT_LEFT      (1ULL << NX_CHAN_BOTTOM_FRONT_LEFT)
#define NX_CH_BOTTOM_FRONT_RIGHT     (1ULL << NX_CHAN_BOTTOM_FRONT_RIGHT)
#define NX_CH_SIDE_SURROUND_LEFT     (1ULL << NX_CHAN_SIDE_SURROUND_LEFT)
#define NX_CH_SIDE_SURROUND_RIGHT    (1ULL << NX_CHAN_SIDE_SURROUND_RIGHT)
#define NX_CH_TOP_SURROUND_LEFT      (1ULL << NX_CHAN_TOP_SURROUND_LEFT)
#define NX_CH_TOP_SURROUND_RIGHT     (1ULL << NX_CHAN_TOP_SURROUND_RIGHT)
#define NX_CH_BINAURAL_LEFT          (1ULL << NX_CHAN_BINAURAL_LEFT)
#define NX_CH_BINAURAL_RIGHT         (1ULL << NX_CHAN_BINAURAL_RIGHT)

// Masks of the standard layouts, in the order of the standard table.
#define NX_CH_LAYOUT_MONO              0x4ULL
// Bits 0 and 1, front left and front right. Each mask is the OR of its channels' NX_CH_ bits, so
// the number of set bits is the channel count.
#define NX_CH_LAYOUT_STEREO            0x3ULL
#define NX_CH_LAYOUT_2POINT1           0xBULL
#define NX_CH_LAYOUT_3POINT0           0x7ULL
#define NX_CH_LAYOUT_3POINT0_BACK      0x103ULL
#define NX_CH_LAYOUT_4POINT0           0x107ULL
#define NX_CH_LAYOUT_QUAD              0x33ULL
// 0x603 sets bits 0, 1, 9 and 10: the front pair and the side pair. NX_CH_LAYOUT_QUAD has bits 4
// and 5, the back pair, instead, so the two masks differ although both have four channels.
#define NX_CH_LAYOUT_QUAD_SIDE         0x603ULL
#define NX_CH_LAYOUT_3POINT1           0xFULL
#define NX_CH_LAYOUT_5POINT0           0x37ULL
#define NX_CH_LAYOUT_5POINT0_SIDE      0x607ULL
#define NX_CH_LAYOUT_4POINT1           0x10FULL
#define NX_CH_LAYOUT_5POINT1           0x3FULL
#define NX_CH_LAYOUT_5POINT1_SIDE      0x60FULL
#define NX_CH_LAYOUT_6POINT0           0x707ULL
#define NX_CH_LAYOUT_6POINT0_FRONT     0x6C3ULL
#define NX_CH_LAYOUT_3POINT1POINT2     0x500FULL
#define NX_CH_LAYOUT_HEXAGONAL         0x137ULL
#define NX_CH_LAYOUT_6POINT1           0x70FULL
#define NX_CH_LAYOUT_6POINT1_BACK      0x13FULL
#define NX_CH_LAYOUT_6POINT1_FRONT     0x6CBULL
#define NX_CH_LAYOUT_7POINT0           0x637ULL
#define NX_CH_LAYOUT_7POINT0_FRONT     0x6C7ULL
#define NX_CH_LAYOUT_7POINT1           0x63FULL
#define NX_CH_LAYOUT_7POINT1_WIDE      0xFFULL
#define NX_CH_LAYOUT_7POINT1_WIDE_SIDE 0x6CFULL
// 0x560F sets bits 0 to 3, 9, 10, 12 and 14: the front three, low frequency, the side pair and the
// top front pair, 8 channels in all.
#define NX_CH_LAYOUT_5POINT1POINT2     0x560FULL
#define NX_CH_LAYOUT_5POINT1POINT2_BACK 0x503FULL
#define NX_CH_LAYOUT_OCTAGONAL         0x737ULL
#define NX_CH_LAYOUT_CUBE              0x2D033ULL
#define NX_CH_LAYOUT_5POINT1POINT4     0x2D60FULL
#define NX_CH_LAYOUT_7POINT1POINT2     0x563FULL
#define NX_CH_LAYOUT_7POINT1POINT4     0x2D63FULL
// 0x80001563F reaches past 32 bits: bit 35 is the second low frequency channel. With bits 0 to 5,
// 9, 10, 12, 14 and 16 that makes 12 channels.
#define NX_CH_LAYOUT_7POINT2POINT3     0x80001563FULL
#define NX_CH_LAYOUT_9POINT1POINT4     0x2D6FFULL
#define NX_CH_LAYOUT_9POINT1POINT6     0x300002D6FFULL
#define NX_CH_LAYOUT_HEXADECAGONAL     0x18003F737ULL
#define NX_CH_LAYOUT_BINAURAL          0x6000000000000000ULL
#define NX_CH_LAYOUT_DOWNMIX           0x60000000ULL
// Bits 0 to 17 and 35 to 40, which is 18 + 6 = 24 channels.
#define NX_CH_LAYOUT_22POINT2          0x1F80003FFFFULL

struct NXChannelCustom {
    NXChannel id;
    // Holds at most 15 characters plus the terminator.
    char name[16]; // label, empty when the channel has none
    void *opaque;
};

// Zero-filled: unspecified order with 0 channels. Copy only with
// nx_channel_layout_copy(): a custom layout owns its map.
struct NXChannelLayout {
    // Read this before touching u, since it decides which union member is valid.
    NXChannelOrder order;
    int nb_channels;
    // Both members share storage. Changing order without also replacing u would make mask bits be
    // read as a pointer, or a pointer as a mask.
    union {
        uint64_t mask;        // native and ambisonic orders
        NXChannelCustom *map; // custom order, nb_channels entries
    } u;
    void *opaque;
};

// A native-order layout value for static tables.
#define NX_CHANNEL_LAYOUT_MASK(nb, m) \
    NXChannelLayout { NX_CHANNEL_ORDER_NATIVE, (nb), {.mask = (m)}, nullptr }

// The two flags are separate bits, 1 and 2, so they can be combined in one flags argument.
#define NX_CHANNEL_LAYOUT_RETYPE_FLAG_LOSSLESS  (1 << 0)
#define NX_CHANNEL_LAYOUT_RETYPE_FLAG_CANONICAL (1 << 1)

int nx_channel_name(char *buf, size_t buf_size, NXChannel channel);
void kr_channel_name_bprint(NXBPrint *bp, NXChannel channel);
int nx_channel_description(char *buf, size_t buf_size, NXChannel channel);
void kr_channel_description_bprint(NXBPrint *bp, NXChannel channel);
NXChannel nx_channel_from_string(const char *name);

int nx_channel_layout_from_mask(NXChannelLayout *layout, uint64_t mask);
int nx_channel_layout_custom_init(NXChannelLayout *layout, int nb_channels);
void nx_channel_layout_default(NXChannelLayout *layout, int nb_channels);
const NXChannelLayout *nx_channel_layout_standard(void **opaque);
int nx_channel_layout_from_string(NXChannelLayout *layout, const char *str);
int nx_channel_layout_copy(NXChannelLayout *dst, const NXChannelLayout *src);
void nx_channel_layout_uninit(NXChannelLayout *layout);

int nx_channel_layout_describe(const NXChannelLayout *layout, char *buf, size_t buf_size);
int nx_channel_layout_describe_bprint(const NXChannelLayout *layout, NXBPrint *bp);
// The index is unsigned, so a negative int passed here arrives as a very large index.
NXChannel nx_channel_layout_channel_from_index(const NXChannelLayout *layout, unsigned idx);
int nx_channel_layout_index_from_channel(const NXChannelLayout *layout, NXChannel channel);
int nx_channel_layout_index_from_string(const NXChannelLayout *layout, const char *name);
NXChannel nx_channel_layout_channel_from_string(const NXChannelLayout *layout, const char *name);
int nx_channel_layout_check(const NXChannelLayout *layout);
int nx_channel_layout_compare(const NXChannelLayout *a, const NXChannelLayout *b);
// The result is a mask, so it can only name channels with ids below 64.
uint64_t nx_channel_layout_subset(const NXChannelLayout *layout, uint64_t mask);
int kr_channel_layout_ambisonic_order(const NXChannelLayout *layout);
// Takes a non-const layout and no separate destination, so the result of a conversion lands in the
// layout passed in.
int nx_channel_layout_retype(NXChannelLayout *layout, NXChannelOrder order, int flags);
