// The Vorbis module of the Ogg demuxer: identification header, header
// collection into extradata, comment updates and packet durations.
#include "libnxformat/oggdec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxcodec/vorbis_parser.h"
#include "libnxformat/internal.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v with its least significant byte first, the order Vorbis headers use for 32-bit fields
// and string lengths. For example, 128000 (0x1F400) becomes 00 F4 01 00.
void put32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((v >> (8 * i)) & 0xFF);
}

// The packet is always 30 bytes: 7 for type and name, 4 version, 1 channels, 4 rate, 12 bit rates,
// 1 block sizes and 1 framing. Tests patch byte 7 (version) and byte 29 (framing) and pass a
// literal 30 as the size, so the layout must not shift. The low half of blocksizes is the short
// window's exponent and the high half the long one's: 0xB8 gives 256 and 2048 samples.
Bytes id_header(uint8_t channels = 2, uint32_t rate = 44100, uint8_t blocksizes = 0xB8)
{
    Bytes h = {1, 'v', 'o', 'r', 'b', 'i', 's'};
    put32(h, 0);        // version
    h.push_back(channels);
    put32(h, rate);
    put32(h, 0);        // maximum bit rate
    put32(h, 128000);   // nominal bit rate
    put32(h, 0);        // minimum bit rate
    h.push_back(blocksizes);
    h.push_back(1);     // framing
    return h;
}

// The size is 16 bytes plus the vendor length, plus 4 and the text length for each comment.
// Strings carry a length and no terminator, so an empty list still gives a well-formed packet.
Bytes comment_header(const std::vector<std::string> &comments, const std::string &vendor = "v")
{
    Bytes h = {3, 'v', 'o', 'r', 'b', 'i', 's'};
    put32(h, (uint32_t)vendor.size());
    h.insert(h.end(), vendor.begin(), vendor.end());
    put32(h, (uint32_t)comments.size());
    for (const std::string &c : comments) {
        put32(h, (uint32_t)c.size());
        h.insert(h.end(), c.begin(), c.end());
    }
    h.push_back(1); // framing
    return h;
}

// Two modes: mode 0 short windows, mode 1 long; packed least significant
// bit first: 6 bits mode count - 1, per mode block flag, 16+16+8 zero bits,
// then the framing bit.
Bytes setup_header()
{
    // The four 0xFF bytes are filler between the name and the mode list. No codebooks are encoded,
    // so the packet serves for working out durations but not for decoding sound.
    Bytes h = {5, 'v', 'o', 'r', 'b', 'i', 's', 0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<int> bits;
    for (int i = 0; i < 6; i++)
        bits.push_back(i == 0); // 1: two modes
    for (int mode = 0; mode < 2; mode++) {
        bits.push_back(mode);
        for (int i = 0; i < 32; i++)
            bits.push_back(0);
        // The last 8 bits of a mode hold its number, so mode 1 sets the lowest of them and mode 0
        // leaves them clear.
        for (int i = 0; i < 8; i++)
            bits.push_back((mode >> i) & 1);
    }
    bits.push_back(1);
    // Two modes of 41 bits, the 6-bit count and the framing bit make 89 bits, rounded up to 12
    // bytes. The framing bit is bit 88, so it becomes the lowest bit of the last byte with seven
    // zero bits above it; the whole packet is 23 bytes.
    Bytes packed((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i])
            packed[i / 8] |= (uint8_t)(1 << (i % 8));
    h.insert(h.end(), packed.begin(), packed.end());
    return h;
}

// Drives the Vorbis callbacks without a real demuxer. Tests lay out a page with set_page, call
// header or packet on its current packet, and step on with next. The os member borrows the bytes
// of page, so page must stay unchanged between set_page and the calls that read it. The stream st
// belongs to s, which must be created first.
struct Ogg {
    NXFormatContext *s = nxformat_alloc_context();
    NXStream *st = nx_format_new_stream(s, nullptr);
    KROggStream os{};
    Bytes page;

    Ogg()
    {
        // Unset timestamps make the codec treat the next audio packet as the first of the stream,
        // so it works out a start time. Tests of later behaviour set lastpts to a number
        // beforehand.
        os.codec = &kr_vorbis_codec;
        os.lastpts = os.lastdts = NX_NOPTS_VALUE;
    }
    ~Ogg()
    {
        // Some tests never feed a header through the codec, so cleanup also runs on a stream state
        // that is still zeroed. It needs os.codec and must come before the contexts are freed.
        os.codec->cleanup(&os);
        nx_freep(&os.new_metadata);
        nx_freep(&os.new_extradata);
        nx_format_free_context(s);
    }
    // Makes the page hold the given packets, the first one current.
    void set_page(const std::vector<Bytes> &packets)
    {
        page.clear();
        os.nsegs = 0;
        for (const Bytes &p : packets) {
            page.insert(page.end(), p.begin(), p.end());
            // Writes Ogg lacing values: one 255 for each full 255 bytes, then the remainder, which
            // also marks the packet's end. A 333-byte packet gives 255, 78, and one of exactly 255
            // bytes gives 255, 0.
            size_t n = p.size();
            for (; n >= 255; n -= 255)
                os.segments[os.nsegs++] = 255;
            os.segments[os.nsegs++] = (uint8_t)n;
        }
        // The pointer is taken after all packets are appended, because growing the vector can move
        // its storage.
        os.buf = page.data();
        os.bufpos = (unsigned)page.size();
        os.pstart = 0;
        os.psize = packets.empty() ? 0 : (unsigned)packets[0].size();
        // The segment index points just past the first packet's lacing values, where the codec
        // starts looking for the packets that follow. For 333 bytes that is 333 / 255 + 1 = 2.
        os.segp = packets.empty() ? 0 : (int)(packets[0].size() / 255 + 1);
    }
    // Moves to the next packet of the page.
    void next(unsigned size)
    {
        // The start moves by the old packet's size, so this must happen before psize is
        // overwritten. The caller passes the size of the packet being entered, which has to match
        // what set_page laid out.
        os.pstart += os.psize;
        os.psize = size;
        os.segp += size / 255 + 1;
    }
    int header(const Bytes &p)
    {
        // The packet sits alone on its page. The result is 1 when it was taken as a header, 0 when
        // the headers are over and it is audio, and negative on error.
        set_page({p});
        return os.codec->header(s, st, &os);
    }
    int packet() { return os.codec->packet(s, st, &os); }
    void headers(const Bytes &comment = comment_header({}))
    {
        // A failed ASSERT leaves only this helper, not the test that called it. The order is
        // fixed: identification, comment, setup.
        ASSERT_EQ(header(id_header()), 1);
        ASSERT_EQ(header(comment), 1);
        ASSERT_EQ(header(setup_header()), 1);
    }
    std::string meta(const char *key) const
    {
        // A missing key gives a marker text instead of a null pointer, so a failed comparison
        // prints a readable value rather than crashing.
        const NXDictionaryEntry *e = nx_dict_get(st->metadata, key, nullptr, 0);
        return e ? e->value : "<none>";
    }
};

TEST(OggVorbis, CodecRecord)
{
    EXPECT_EQ(kr_vorbis_codec.magicsize, 7);
    // The hex escape ends at the v, which is no hex digit, so the magic is the type byte 1 and six
    // letters. Only an identification header can therefore match it.
    EXPECT_EQ(memcmp(kr_vorbis_codec.magic, "\x01vorbis", 7), 0);
    EXPECT_EQ(kr_vorbis_codec.nb_header, 3);
}

TEST(OggVorbis, IdentificationHeaderSetsTheStream)
{
    Ogg o;
    Bytes id = id_header(6, 48000);
    ASSERT_EQ(kr_vorbis_parse_header(o.s, o.st, id.data(), (int)id.size()), 0);
    EXPECT_EQ(o.st->codecpar->codec_type, NXMEDIA_TYPE_AUDIO);
    EXPECT_EQ(o.st->codecpar->codec_id, NX_CODEC_ID_VORBIS);
    EXPECT_EQ(o.st->codecpar->ch_layout.nb_channels, 6);
    EXPECT_EQ(o.st->codecpar->sample_rate, 48000);
    EXPECT_EQ(o.st->codecpar->bit_rate, 128000);
    EXPECT_EQ(o.st->time_base.num, 1);
    // Timestamps count samples, so the time base is one over the sample rate. The bit rate above
    // comes from the nominal field, as the maximum and minimum are 0.
    EXPECT_EQ(o.st->time_base.den, 48000);
    EXPECT_EQ(o.st->pts_wrap_bits, 64);
}

TEST(OggVorbis, BadIdentificationHeadersAreInvalid)
{
    // Each case breaks one rule: a version other than 0, a cleared framing byte, a packet of 29
    // bytes, or block size exponents out of order or outside 6 to 13.
    Bytes version = id_header();
    version[7] = 1;
    Bytes framing = id_header();
    framing[29] = 0;
    Bytes shorter = id_header();
    shorter.pop_back();
    const Bytes cases[] = {
        id_header(2, 44100, 0x9B), // bs0 11 above bs1 9
        id_header(2, 44100, 0xB5), // bs0 5
        id_header(2, 44100, 0xE8), // bs1 14
        version, framing, shorter,
    };
    for (const Bytes &b : cases) {
        // A new stream for each case keeps one header from being compared with the channels and
        // rate left by another.
        Ogg o;
        EXPECT_EQ(kr_vorbis_parse_header(o.s, o.st, b.data(), (int)b.size()),
                  NXERROR_INVALIDDATA);
    }
    Ogg o; // the extremes stay allowed
    // 0xD6 holds exponents 6 and 13, so windows of 64 and 8192 samples, the smallest and largest
    // accepted.
    Bytes edge = id_header(2, 44100, 0xD6);
    EXPECT_EQ(kr_vorbis_parse_header(o.s, o.st, edge.data(), (int)edge.size()), 0);
}

TEST(OggVorbis, ChannelAndRateChangesAreRefused)
{
    struct Case {
        Bytes second;
        const char *message;
    } cases[] = {
        {id_header(1, 44100), "Channel change is not supported\n"},
        {id_header(2, 22050), "Sample rate change is not supported\n"},
    };
    for (const Case &c : cases) {
        Ogg o;
        Bytes first = id_header();
        ASSERT_EQ(kr_vorbis_parse_header(o.s, o.st, first.data(), 30), 0);
        // The capture starts after the first header, so the exact text comparison sees only what
        // the second one logs.
        LogCapture log;
        EXPECT_EQ(kr_vorbis_parse_header(o.s, o.st, c.second.data(), 30), NXERROR_PATCHWELCOME);
        EXPECT_EQ(log.text(), c.message);
        // The refused header must leave the values of the first one in place.
        EXPECT_EQ(o.st->codecpar->ch_layout.nb_channels, 2);
        EXPECT_EQ(o.st->codecpar->sample_rate, 44100);
    }
    Ogg o; // a zero rate is no change
    Bytes first = id_header(), zero = id_header(2, 0);
    ASSERT_EQ(kr_vorbis_parse_header(o.s, o.st, first.data(), 30), 0);
    EXPECT_EQ(kr_vorbis_parse_header(o.s, o.st, zero.data(), 30), 0);
    EXPECT_EQ(o.st->codecpar->sample_rate, 44100);
}

TEST(OggVorbis, HeadersBuildLacedExtradataAndAParser)
{
    Ogg o;
    // A comment packet above 255 bytes needs two lacing values; its
    // comments are dropped from the kept copy.
    Bytes comment = comment_header({"ARTIST=" + std::string(300, 'a')}, "vendor");
    Bytes setup = setup_header();
    o.headers(comment);
    EXPECT_EQ(o.meta("artist"), std::string(300, 'a'));

    Bytes cut = comment_header({}, "vendor"); // vendor length + 16 bytes
    ASSERT_EQ(cut.size(), 6u + 16u);
    // The layout is Xiph lacing: the number of packets minus one, then the sizes of all but the
    // last packet, then the data. The setup size is not stored, since it is what remains: 3 + 30 +
    // 22 + 23 = 78 bytes in total.
    Bytes want = {2, 30, (uint8_t)cut.size()};
    Bytes id = id_header();
    want.insert(want.end(), id.begin(), id.end());
    want.insert(want.end(), cut.begin(), cut.end());
    want.insert(want.end(), setup.begin(), setup.end());
    const NXCodecParameters *par = o.st->codecpar;
    ASSERT_EQ(par->extradata_size, (int)want.size());
    EXPECT_EQ(Bytes(par->extradata, par->extradata + par->extradata_size), want);
    // Bit readers may run past the end of the extradata, so the padding behind it has to be
    // present and zero.
    for (int i = 0; i < NX_INPUT_BUFFER_PADDING_SIZE; i++)
        ASSERT_EQ(par->extradata[par->extradata_size + i], 0);

    // The parser now exists: packets are accepted.
    o.set_page({{0x00}});
    EXPECT_EQ(o.packet(), 0);
    // A zero byte is an audio packet in mode 0. Two short windows overlap, so it yields 256 / 4 +
    // 256 / 4 = 128 samples.
    EXPECT_EQ(o.os.pduration, 128);
}

TEST(OggVorbis, LongHeadersAreLacedInRunsOf255)
{
    Ogg o;
    Bytes comment = comment_header({}, std::string(600, 'v')); // 616 bytes: 255 255 106
    o.headers(comment);
    const uint8_t *e = o.st->codecpar->extradata;
    ASSERT_GT(o.st->codecpar->extradata_size, 5);
    EXPECT_EQ(Bytes(e, e + 5), (Bytes{2, 30, 255, 255, 106}));
    EXPECT_EQ(o.st->codecpar->extradata_size, 5 + 30 + 616 + (int)setup_header().size());
}

TEST(OggVorbis, HeaderErrors)
{
    {
        Ogg o;
        LogCapture log(NX_LOG_VERBOSE);
        // An unknown odd type is skipped, not refused: it counts as a header and leaves only a
        // verbose message, which is why the capture level is raised.
        EXPECT_EQ(o.header({7, 'v'}), 1);
        EXPECT_EQ(log.text(), "Ignoring packet with unknown type 7\n");
    }
    {
        Ogg o;
        // These calls share one stream on purpose. A refused packet must not count as received, so
        // the identification header is still accepted after four failures and the comment header
        // after two more.
        EXPECT_EQ(o.header({}), NXERROR_INVALIDDATA) << "empty packet";
        EXPECT_EQ(o.header({0x00, 1}), NXERROR_INVALIDDATA) << "audio before the setup";
        EXPECT_EQ(o.header(comment_header({})), NXERROR_INVALIDDATA) << "comment first";
        EXPECT_EQ(o.header(setup_header()), NXERROR_INVALIDDATA) << "setup first";
        EXPECT_EQ(o.header(id_header()), 1);
        EXPECT_EQ(o.header(id_header()), NXERROR_INVALIDDATA) << "repeated type";
        EXPECT_EQ(o.header(setup_header()), NXERROR_INVALIDDATA) << "setup before comment";
        EXPECT_EQ(o.header(comment_header({})), 1);
        EXPECT_EQ(o.header(comment_header({})), NXERROR_INVALIDDATA) << "repeated type";
    }
    {
        Ogg o;
        o.headers();
        EXPECT_EQ(o.header({0x00, 1}), 0) << "audio after the setup";
    }
    {
        Ogg o; // extradata already present
        // The buffer comes from the library's allocator because the stream parameters own it from
        // here on. Existing extradata makes the last header fail, and the size must then drop to
        // 0.
        o.st->codecpar->extradata = (uint8_t *)nx_mallocz(4 + NX_INPUT_BUFFER_PADDING_SIZE);
        o.st->codecpar->extradata_size = 4;
        ASSERT_EQ(o.header(id_header()), 1);
        ASSERT_EQ(o.header(comment_header({})), 1);
        EXPECT_EQ(o.header(setup_header()), NXERROR_INVALIDDATA);
        EXPECT_EQ(o.st->codecpar->extradata_size, 0);
    }
    {
        Ogg o; // a setup the parser refuses
        ASSERT_EQ(o.header(id_header()), 1);
        ASSERT_EQ(o.header(comment_header({})), 1);
        // The packet has the right type and name and arrives in the right order, but it holds no
        // set bit after the name and so no framing bit. The failure comes only once the extradata
        // is built, and that extradata must be gone again.
        Bytes bad(20, 0);
        memcpy(bad.data(), "\x05vorbis", 7);
        EXPECT_EQ(o.header(bad), NXERROR_UNKNOWN);
        EXPECT_EQ(o.st->codecpar->extradata, nullptr);
        EXPECT_EQ(o.st->codecpar->extradata_size, 0);
    }
}

TEST(OggVorbis, CommentPacketReplacesMetadata)
{
    Ogg o;
    nx_dict_set(&o.st->metadata, "old", "1", 0);
    o.set_page({comment_header({"TITLE=t", "TRACKNUMBER=3"})});
    // The result 2 is the number of comments read. The stream's dictionary is replaced, not
    // merged, and TRACKNUMBER is stored under the generic key track.
    EXPECT_EQ(kr_vorbis_update_metadata(o.s, o.st, &o.os), 2);
    EXPECT_EQ(o.meta("old"), "<none>");
    EXPECT_EQ(o.meta("TITLE"), "t");
    EXPECT_EQ(o.meta("track"), "3");
    ASSERT_NE(o.os.new_metadata, nullptr);
    NXDictionary *packed = nullptr;
    ASSERT_EQ(nx_packet_unpack_dictionary(o.os.new_metadata, o.os.new_metadata_size, &packed), 0);
    EXPECT_EQ(nx_dict_count(packed), 2);
    nx_dict_free(&packed);

    // No comments: an empty packed dictionary says the metadata is gone.
    o.set_page({comment_header({})});
    EXPECT_EQ(kr_vorbis_update_metadata(o.s, o.st, &o.os), 0);
    EXPECT_EQ(o.st->metadata, nullptr);
    // A non-null pointer with size 0 differs from a null pointer, which would mean that no update
    // took place.
    EXPECT_NE(o.os.new_metadata, nullptr);
    EXPECT_EQ(o.os.new_metadata_size, 0u);

    // Too short to hold comments: nothing changes.
    nx_dict_set(&o.st->metadata, "keep", "1", 0);
    o.set_page({{3, 'v', 'o', 'r', 'b', 'i', 's', 0}});
    // The result is 0 here as well as for an empty comment list, so only the metadata tells the
    // two apart.
    EXPECT_EQ(kr_vorbis_update_metadata(o.s, o.st, &o.os), 0);
    EXPECT_EQ(o.meta("keep"), "1");
}

TEST(OggVorbis, PacketsBeforeTheHeadersAreInvalid)
{
    Ogg o;
    o.set_page({{0x00}});
    EXPECT_EQ(o.packet(), NXERROR_INVALIDDATA);
    ASSERT_EQ(o.header(id_header()), 1);
    ASSERT_EQ(o.header(comment_header({})), 1);
    o.set_page({{0x00}});
    // Two of the three headers are not enough, since the window sizes of the modes come from the
    // setup header.
    EXPECT_EQ(o.packet(), NXERROR_INVALIDDATA);
}

TEST(OggVorbis, FirstPageGivesTheStartAndDurations)
{
    Ogg o;
    o.headers();
    o.st->start_time = NX_NOPTS_VALUE;
    o.st->duration = 10000;
    // short 128, long after short 576, long after long 1024
    o.set_page({{0x00}, {0x02, 0}, {0x06}});
    o.os.granule = 2000;
    EXPECT_EQ(o.packet(), 0);
    // The granule is the position at the end of the page, so the start is found by subtracting the
    // durations of all its packets: 128 + 576 + 1024 = 1728, leaving 272.
    EXPECT_EQ(o.os.lastpts, 2000 - 1728);
    EXPECT_EQ(o.os.lastdts, 2000 - 1728);
    EXPECT_EQ(o.st->start_time, 272);
    EXPECT_EQ(o.st->duration, 10000 - 272);
    EXPECT_EQ(o.os.pduration, 128);
    const int want[] = {576, 1024};
    for (int d : want) {
        o.next(d == 576 ? 2 : 1);
        // With a timestamp set, the codec no longer treats the packet as the stream's first and
        // reports just its duration.
        o.os.lastpts = 1; // the demuxer moved on
        EXPECT_EQ(o.packet(), 0);
        EXPECT_EQ(o.os.pduration, d);
    }
}

TEST(OggVorbis, FirstPageEdgeCases)
{
    {
        Ogg o; // more samples than the granule: start clamps to 0
        o.headers();
        o.st->start_time = NX_NOPTS_VALUE;
        o.set_page({{0x00}, {0x02}});
        o.os.granule = 100;
        EXPECT_EQ(o.packet(), 0);
        // The timestamp itself may go negative, here to -604; only the stream's start time is held
        // at 0.
        EXPECT_EQ(o.os.lastpts, 100 - 704);
        EXPECT_EQ(o.st->start_time, 0);
    }
    {
        Ogg o; // granule 0 with samples: no timestamp
        o.headers();
        o.set_page({{0x00}, {0x02}});
        o.os.granule = 0;
        EXPECT_EQ(o.packet(), 0);
        EXPECT_EQ(o.os.lastpts, NX_NOPTS_VALUE);
    }
    {
        Ogg o; // a lacing table reaching past the page data stops the sum
        o.headers();
        o.set_page({{0x00}, {0x02}});
        // Only the first byte counts as page data, so the second packet lies outside it. The
        // expected start is 0, not 900 minus a partial sum.
        o.os.bufpos = 1;
        o.os.granule = 900;
        EXPECT_EQ(o.packet(), 0);
        EXPECT_EQ(o.os.lastpts, 0);
    }
    {
        Ogg o; // a comment packet on the first page updates the metadata
        o.headers();
        o.set_page({{0x00}, comment_header({"ALBUM=x"})});
        o.os.granule = 500;
        EXPECT_EQ(o.packet(), 0);
        EXPECT_EQ(o.meta("ALBUM"), "x");
        // The comment packet adds no samples, so only the 128 of the audio packet are subtracted.
        EXPECT_EQ(o.os.lastpts, 500 - 128);
    }
}

TEST(OggVorbis, FinalPageTrimsTheLastPacket)
{
    Ogg o;
    o.headers();
    o.os.flags = KR_OGG_FLAG_EOS;
    o.set_page({{0x00}, {0x00}});
    o.os.lastpts = 5000;
    o.os.granule = 5200;
    EXPECT_EQ(o.packet(), 0);
    EXPECT_EQ(o.os.pduration, 128);
    EXPECT_EQ(o.os.end_trimming, 0);
    o.next(1);
    // The page's start is given only with its first packet. The codec has to remember 5000 and add
    // up the durations it has handed out.
    o.os.lastpts = NX_NOPTS_VALUE;
    EXPECT_EQ(o.packet(), 0);
    // The final granule leaves 200 samples for two packets. The first takes 128, so the last keeps
    // 72 and reports the other 56 as trimming.
    EXPECT_EQ(o.os.pduration, 5200 - 5000 - 128);
    EXPECT_EQ(o.os.end_trimming, 128 - 72);
}

TEST(OggVorbis, HeadersMidStreamBecomeNewExtradata)
{
    Ogg o;
    o.headers();
    // Any set timestamp puts the stream past its first page, so packet collects the headers
    // instead of computing a start.
    o.os.lastpts = 1;
    Bytes id = id_header(), comment = comment_header({"TITLE=new"}), setup = setup_header();
    for (const Bytes *h : {&id, &comment, &setup}) {
        // Nothing may be published until all three headers have arrived, hence the check before
        // each one. The result 1 tells the demuxer to skip the packet.
        EXPECT_EQ(o.os.new_extradata, nullptr);
        o.set_page({*h});
        EXPECT_EQ(o.packet(), 1);
        EXPECT_EQ(o.os.pduration, 0);
    }
    EXPECT_EQ(o.meta("TITLE"), "new");
    ASSERT_NE(o.os.new_extradata, nullptr);
    Bytes want;
    for (const Bytes *h : {&id, &comment, &setup}) {
        // Unlike the first extradata, this form puts a 16-bit size, high byte first, before every
        // header. The comment header is kept whole here, with its comments.
        want.push_back((uint8_t)(h->size() >> 8));
        want.push_back((uint8_t)h->size());
        want.insert(want.end(), h->begin(), h->end());
    }
    EXPECT_EQ(Bytes(o.os.new_extradata, o.os.new_extradata + o.os.new_extradata_size), want);
}

} // namespace
