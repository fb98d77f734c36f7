// Vorbis packet durations from the identification and setup headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/vorbis_parser.h"
#include "libnxutil/error.h"
#include "tests/support/bytes.h"
#include "tests/support/log_capture.h"

namespace {

// Vorbis packs bits least significant first.
struct LsbBits {
    // Zero-padded to a whole byte at the end, since a new byte is appended as 0 when its first bit
    // arrives.
    std::vector<uint8_t> bytes;
    int bits = 0;
    void put(int n, uint32_t v)
    {
        for (int i = 0; i < n; i++) {
            if (bits % 8 == 0)
                bytes.push_back(0);
            if ((v >> i) & 1)
                bytes.back() |= static_cast<uint8_t>(1 << (bits % 8));
            bits++;
        }
    }
};

// 0xB8 packs two exponents: the low nibble 8 gives a short block of 1 << 8 = 256, the high nibble
// 11 a long block of 1 << 11 = 2048.
std::vector<uint8_t> id_header(uint8_t blocksizes = 0xB8)
{
    std::vector<uint8_t> h(30, 0);
    h[0] = 1;
    memcpy(&h[1], "vorbis", 6);
    h[11] = 2;    // channels
    h[12] = 0x44; // 44100 Hz, little-endian
    h[13] = 0xAC;
    h[28] = blocksizes;
    h[29] = 1; // framing
    return h;
}

// A setup header whose tail holds the given mode block flags.
std::vector<uint8_t> setup_header(const std::vector<int> &flags)
{
    // The four 0xFF bytes stand between the signature and the mode bits, where a real header has
    // its codebooks and other tables.
    std::vector<uint8_t> h = {5, 'v', 'o', 'r', 'b', 'i', 's', 0xFF, 0xFF, 0xFF, 0xFF};
    LsbBits b;
    // The count is stored minus one in six bits, so flags needs at least one entry; an empty
    // vector would wrap around.
    b.put(6, static_cast<uint32_t>(flags.size() - 1));
    for (size_t i = 0; i < flags.size(); i++) {
        // A mode takes 1 + 16 + 16 + 8 = 41 bits. Two modes with the count and the framing bit
        // make 6 + 82 + 1 = 89 bits, hence 12 bytes.
        b.put(1, static_cast<uint32_t>(flags[i]));
        b.put(16, 0);
        b.put(16, 0);
        b.put(8, static_cast<uint32_t>(i));
    }
    b.put(1, 1); // framing
    h.insert(h.end(), b.bytes.begin(), b.bytes.end());
    return h;
}

// Joins the three headers in the laced layout. Each of the first two lengths is written as one
// byte, so those packets must stay below 255 bytes; the setup header has no length and takes
// whatever remains.
std::vector<uint8_t> extradata(const std::vector<uint8_t> &id, const std::vector<uint8_t> &setup)
{
    const std::vector<uint8_t> comment = {3, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 0, 0, 0,
                                          0, 1};
    std::vector<uint8_t> d = {2, static_cast<uint8_t>(id.size()),
                              static_cast<uint8_t>(comment.size())};
    d.insert(d.end(), id.begin(), id.end());
    d.insert(d.end(), comment.begin(), comment.end());
    d.insert(d.end(), setup.begin(), setup.end());
    return d;
}

// Owns the context from construction to destruction. After refused extradata s is null, so tests
// check it before they ask for a duration.
struct Parser {
    NXVorbisParseContext *s;
    explicit Parser(const std::vector<uint8_t> &d)
        : s(nx_vorbis_parser_init(d.data(), static_cast<int>(d.size())))
    {
    }
    ~Parser() { nx_vorbis_parser_free(&s); }
    // The type bit, mode number and previous-window flag fit in the first byte, so the other three
    // stay zero. Each call also updates the remembered block size, which makes the order of calls
    // matter.
    int duration(uint8_t first)
    {
        const uint8_t pkt[4] = {first, 0, 0, 0};
        return nx_vorbis_packet_duration_simple(s, pkt, 4);
    }
};

TEST(VorbisParser, DurationsFollowTheWindowSizes)
{
    // With two modes, bit 0 is the packet type, bit 1 the mode and bit 2 the previous-window flag,
    // hence the masks 2 and 4.
    Parser p(extradata(id_header(), setup_header({0, 1})));
    ASSERT_NE(p.s, nullptr);
    EXPECT_EQ(p.s->blocksize[0], 256);
    EXPECT_EQ(p.s->blocksize[1], 2048);
    EXPECT_EQ(p.s->mode_count, 2);
    EXPECT_EQ(p.s->mode_mask, 2);
    EXPECT_EQ(p.s->prev_mask, 4);
    EXPECT_EQ(p.s->mode_blocksize[0], 0);
    EXPECT_EQ(p.s->mode_blocksize[1], 1);
    EXPECT_EQ(p.s->previous_blocksize, 256);

    // A duration is a quarter of the previous plus the current block size: (256 + 2048) / 4 = 576,
    // (2048 + 2048) / 4 = 1024 and (256 + 256) / 4 = 128.
    EXPECT_EQ(p.duration(0x02), 576) << "long after short";
    EXPECT_EQ(p.duration(0x06), 1024) << "long after long";
    EXPECT_EQ(p.duration(0x00), 576) << "short after long";
    EXPECT_EQ(p.duration(0x00), 128) << "short after short";
    // The block before this one was short, yet the result is 1024: a long block takes its
    // predecessor's size from the packet's own flag, a short block from the remembered state.
    EXPECT_EQ(p.duration(0x06), 1024);
    nx_vorbis_parser_reset(p.s);
    EXPECT_EQ(p.duration(0x00), 128) << "after a reset the previous block is short";
}

TEST(VorbisParser, OneModeAlwaysUsesModeZero)
{
    Parser p(extradata(id_header(), setup_header({1})));
    ASSERT_NE(p.s, nullptr);
    EXPECT_EQ(p.s->mode_count, 1);
    EXPECT_EQ(p.s->mode_mask, 2);
    // 0xFE also sets the bit that mode_mask covers. With a single mode that bit is not used as a
    // mode number, otherwise mode 1 would be out of range.
    EXPECT_EQ(p.duration(0xFE), 1024) << "previous-window bit set: long";
    EXPECT_EQ(p.duration(0x00), 576) << "previous-window bit clear: short";
}

TEST(VorbisParser, ThreeModesAskForASampleAndCheckTheMode)
{
    LogCapture log;
    Parser p(extradata(id_header(), setup_header({0, 1, 0})));
    ASSERT_NE(p.s, nullptr);
    EXPECT_TRUE(log.contains(
        "3 modes (either a false positive or a sample from an unknown encoder)"));
    // Three modes need two bits, so the mode number is (byte & 6) >> 1 and the previous-window
    // flag moves up to bit 3.
    EXPECT_EQ(p.s->mode_mask, 6);
    EXPECT_EQ(p.s->prev_mask, 8);
    EXPECT_EQ(p.duration(0x04), 128) << "mode 2, short";
    log.clear();
    // 0x06 selects mode 3, one past the last valid mode. The log was cleared first so that the
    // comparison sees this message alone.
    EXPECT_EQ(p.duration(0x06), NXERROR_INVALIDDATA);
    EXPECT_EQ(log.text(), "Invalid mode in packet\n");
}

TEST(VorbisParser, HeaderPackets)
{
    Parser p(extradata(id_header(), setup_header({0, 1})));
    ASSERT_NE(p.s, nullptr);
    const uint8_t types[] = {1, 3, 5, 7};
    int flags = 0;
    LogCapture log;
    // The flags gather over the calls, since one variable is passed to all four. Type 7 adds no
    // flag and still returns 0, leaving just a log line.
    for (uint8_t t : types)
        EXPECT_EQ(nx_vorbis_packet_duration(p.s, &t, 1, &flags), 0);
    EXPECT_EQ(flags, NX_VORBIS_FLAG_HEADER | NX_VORBIS_FLAG_COMMENT | NX_VORBIS_FLAG_SETUP);
    EXPECT_EQ(log.text(), "Ignoring packet with unknown type 7\n");
    log.clear();
    // The simple variant has no flags argument to report a header through, so an odd first byte is
    // an error there.
    EXPECT_EQ(p.duration(0x01), NXERROR_INVALIDDATA);
    EXPECT_EQ(log.text(), "Invalid packet\n");
    EXPECT_EQ(nx_vorbis_packet_duration(p.s, types, 0, &flags), 0);
}

// Each input is broken in one place, so the exact message shows which check refused it.
TEST(VorbisParser, BadExtradataIsRefusedWithItsMessage)
{
    std::vector<uint8_t> wrong_type = id_header();
    wrong_type[0] = 2;
    std::vector<uint8_t> bad_sig = id_header();
    bad_sig[3] = 'X';
    std::vector<uint8_t> no_framing = id_header();
    no_framing[29] = 0;
    std::vector<uint8_t> short_id = id_header();
    // extradata() writes the lacing byte from the real size, so the split still succeeds and the
    // length check of the Id header is the one that fails.
    short_id.resize(29);
    std::vector<uint8_t> setup_type = setup_header({0, 1});
    setup_type[0] = 4;
    std::vector<uint8_t> setup_sig = setup_header({0, 1});
    setup_sig[6] = 'z';
    // Type and signature are right, but the zero bits after them hold no framing bit from which
    // modes could be found.
    std::vector<uint8_t> setup_zero(40, 0);
    memcpy(setup_zero.data(), "\x05vorbis", 7);

    struct Case {
        std::vector<uint8_t> d;
        std::string msg;
    } cases[] = {
        {{7, 7, 7, 7, 7, 7}, "Extradata corrupt.\n"},
        {{2, 0xFF, 0xFF}, "Extradata corrupt.\n"},
        {extradata(short_id, setup_header({0})), "Id header is too short\n"},
        {extradata(wrong_type, setup_header({0})), "Wrong packet type in Id header\n"},
        {extradata(bad_sig, setup_header({0})), "Invalid packet signature in Id header\n"},
        {extradata(no_framing, setup_header({0})), "Invalid framing bit in Id header\n"},
        {extradata(id_header(), {5, 'v', 'o', 'r'}), "Setup header is too short\n"},
        {extradata(id_header(), setup_type), "Wrong packet type in Setup header\n"},
        {extradata(id_header(), setup_sig), "Invalid packet signature in Setup header\n"},
        {extradata(id_header(), setup_zero), "Invalid Setup header\n"},
        {extradata(id_header(), {5, 'v', 'o', 'r', 'b', 'i', 's', 0xFF}),
         "Invalid Setup header\n"},
    };
    for (const Case &c : cases) {
        // The capture starts before the parser is built, because the messages come from its
        // initialisation.
        LogCapture log;
        Parser p(c.d);
        EXPECT_EQ(p.s, nullptr) << c.msg;
        EXPECT_EQ(log.text(), c.msg);
    }
}

TEST(VorbisParser, LengthPrefixedExtradata)
{
    const std::vector<uint8_t> id = id_header();
    const std::vector<uint8_t> setup = setup_header({1, 0});
    // Each header follows a 16-bit big-endian length. The comment header here is the single byte
    // 3, which is enough because its content is not checked.
    std::vector<uint8_t> d = {0, 30};
    d.insert(d.end(), id.begin(), id.end());
    d.insert(d.end(), {0, 1, 3, 0, static_cast<uint8_t>(setup.size())});
    d.insert(d.end(), setup.begin(), setup.end());
    Parser p(d);
    ASSERT_NE(p.s, nullptr);
    // The initial previous size comes from mode 0, which is the long one here, not from the
    // smaller block size.
    EXPECT_EQ(p.s->previous_blocksize, 2048);
    EXPECT_EQ(p.duration(0x00), 576) << "mode 0 is long; previous-window bit clear";
    EXPECT_EQ(p.duration(0x02), 576) << "mode 1 is short, after a long block";
    EXPECT_EQ(p.duration(0x02), 128);
}

} // namespace

namespace {

// There are no expectations on results; the test passes if parsing and the duration calls finish
// without a crash. Seeds divisible by 3 exercise the lacing, seeds with remainder 1 reach the
// setup header, and the rest stay fully random.
TEST(VorbisParser, SurvivesRandomExtradata)
{
    LogCapture quiet;
    for (uint32_t seed = 1; seed <= 60; seed++) {
        std::vector<uint8_t> d = pseudo_random_bytes(10 + seed * 5, seed);
        if (seed % 3 == 0) {
            d[0] = 2; // lacing layout with random lengths
        } else if (seed % 3 == 1) {
            d = extradata(id_header(static_cast<uint8_t>(seed)), pseudo_random_bytes(seed * 3, seed));
            // The setup header is the last seed * 3 bytes. Seed 1 gives just 3 of them, so the
            // copied signature is cut to fit.
            memcpy(d.data() + d.size() - seed * 3, "\x05vorbis", std::min<size_t>(7, seed * 3));
        }
        Parser p(d);
        // The step of 2 keeps bit 0 clear, so each value is an audio packet rather than a header.
        if (p.s)
            for (int b = 0; b < 256; b += 2)
                p.duration(static_cast<uint8_t>(b));
    }
}

} // namespace
