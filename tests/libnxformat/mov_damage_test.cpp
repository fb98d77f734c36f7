// Damaged MP4 files: cut short at several points, or with bytes overwritten,
// the demuxer gives an error or the packets that lie before the damage, and
// always stops. Tracks that lost their description cost only their samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxformat/demux.h"
#include "libnxformat/mov.h"
#include "libnxutil/crc.h"
#include "libnxutil/error.h"
#include "tests/libnxformat/mem_io.h"
#include "tests/libnxformat/mov_builder.h"
#include "tests/libnxformat/mov_input.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Far more than any fixture holds: reaching it means the reader looped.
constexpr size_t kMaxPackets = 100000;

struct Pkt {
    int stream;
    int64_t dts, pts, duration, pos;
    int size;
    uint32_t crc;
};

Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Opens bytes as MP4; returns the open error, or 0 with every packet read;
// `damage` takes the loss the demuxer named (empty when none), `bit_rates`
// each stream's bit rate, and `discard` is set on every stream.
int demux(const Bytes &bytes, std::vector<Pkt> *out, std::string *damage = nullptr,
          std::vector<int64_t> *bit_rates = nullptr, NXDiscard discard = NX_DISCARD_DEFAULT)
{
    LogCapture quiet; // damage is reported through the log; keep it out of the test output
    MemFile mem(bytes);
    NXFormatContext *s = nxformat_alloc_context();
    s->pb = mem.pb;
    int ret = nx_format_open_input(&s, "mem", &kr_mov_demuxer, nullptr);
    if (ret < 0)
        return ret;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        s->streams[i]->discard = discard;
        if (bit_rates)
            bit_rates->push_back(s->streams[i]->codecpar->bit_rate);
    }
    NXPacket *pkt = nx_packet_create();
    while (out->size() < kMaxPackets && kr_mov_read_packet(s, pkt) >= 0) {
        out->push_back({pkt->stream_index, pkt->dts, pkt->pts, pkt->duration, pkt->pos, pkt->size,
                        nx_crc(nx_crc_get_table(NX_CRC_32_IEEE_LE), 0, pkt->data,
                               static_cast<size_t>(pkt->size))});
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    if (damage) {
        const char *d = nx_format_damage(s, nullptr);
        *damage = d ? d : "";
    }
    nx_format_close_input(&s);
    return 0;
}


bool same(const Pkt &a, const Pkt &b)
{
    return a.stream == b.stream && a.dts == b.dts && a.pts == b.pts &&
           a.duration == b.duration && a.pos == b.pos && a.size == b.size && a.crc == b.crc;
}

uint32_t rb32(const Bytes &b, size_t at)
{
    return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}

void wb32(Bytes *b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        (*b)[at + i] = (uint8_t)(v >> (24 - 8 * i));
}

// Offset of the n-th top-level box of a type (0 the first).
size_t top_box(const Bytes &b, const char *type, int n)
{
    for (size_t at = 0; at + 8 <= b.size() && rb32(b, at) >= 8; at += rb32(b, at))
        if (!memcmp(&b[at + 4], type, 4) && !n--)
            return at;
    ADD_FAILURE() << "no box " << type;
    return 0;
}

void expect_same_packets(const std::vector<Pkt> &got, const std::vector<Pkt> &want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_TRUE(same(got[i], want[i]))
            << i << ": stream " << got[i].stream << " dts " << got[i].dts << "/" << want[i].dts
            << " pts " << got[i].pts << "/" << want[i].pts << " duration " << got[i].duration
            << "/" << want[i].duration << " pos " << got[i].pos << "/" << want[i].pos;
}

// Damage the reader resynchronises past without a loss: the packets of
// the intact file, and no loss named.
void expect_nothing_lost(const Bytes &bad, const std::vector<Pkt> &whole)
{
    std::vector<Pkt> got;
    std::string damage;
    ASSERT_EQ(demux(bad, &got, &damage), 0);
    expect_same_packets(got, whole);
    EXPECT_EQ(damage, "");
}

class MovDamage : public ::testing::Test {
protected:
    void SetUp() override
    {
        file_ = read_file(test_data_path("h264-main-aac.mp4"));
        ASSERT_EQ(demux(file_, &whole_), 0);
        ASSERT_GT(whole_.size(), 10u);
    }
    Bytes file_;
    std::vector<Pkt> whole_;
};

TEST_F(MovDamage, TruncatedGivesErrorOrLeadingPackets)
{
    // In the header, in the media data, at the start of the movie box, inside
    // it, and one byte short of the end.
    const size_t cuts[] = {0, 7, 30, 100, 40000, 83556, 83600, 84500, file_.size() - 1};
    for (size_t cut : cuts) {
        SCOPED_TRACE(cut);
        std::vector<Pkt> got;
        const int ret = demux(Bytes(file_.begin(), file_.begin() + static_cast<long>(cut)), &got);
        if (ret < 0)
            continue;
        ASSERT_LT(got.size(), kMaxPackets);
        ASSERT_LE(got.size(), whole_.size());
        for (size_t i = 0; i < got.size(); i++) {
            // Only packets whose bytes all lie before the cut must be whole.
            if (got[i].pos + got[i].size <= static_cast<int64_t>(cut)) {
                EXPECT_TRUE(same(got[i], whole_[i])) << i;
            }
        }
    }
}

TEST_F(MovDamage, OverwrittenBytesSpoilOnlyWhatTheyCover)
{
    struct Case {
        size_t at, len;
        bool in_media; // the sample tables are intact
    } cases[] = {{40000, 4096, true}, {83556 + 8, 64, false}, {84500, 512, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.at);
        Bytes bad = file_;
        std::fill(bad.begin() + static_cast<long>(k.at), bad.begin() + static_cast<long>(k.at + k.len),
                  0xFF);
        std::vector<Pkt> got;
        const int ret = demux(bad, &got);
        ASSERT_LT(got.size(), kMaxPackets);
        if (!k.in_media)
            continue; // an error or any packets, as long as it stops
        ASSERT_EQ(ret, 0);
        ASSERT_EQ(got.size(), whole_.size());
        for (size_t i = 0; i < got.size(); i++) {
            const bool hit = got[i].pos < static_cast<int64_t>(k.at + k.len) &&
                             got[i].pos + got[i].size > static_cast<int64_t>(k.at);
            EXPECT_EQ(got[i].size, whole_[i].size) << i;
            EXPECT_EQ(got[i].dts, whole_[i].dts) << i;
            if (!hit) {
                EXPECT_EQ(got[i].crc, whole_[i].crc) << i;
            }
        }
    }
}

// A fragmented file whose third mdat has size 0 or 0xFFFFFFFF: reading
// goes on at the next moof and every packet comes back as it was, with no
// loss named.
TEST(MovFragmentDamage, MdatSizeResynchronisesAtTheNextMoof)
{
    const Bytes file = read_file(test_data_path("h264-aac-fragmented.mp4"));
    std::vector<Pkt> whole;
    ASSERT_EQ(demux(file, &whole), 0);
    ASSERT_EQ(whole.size(), 149u);
    for (uint32_t size : {0u, 0xffffffffu, 4u}) {
        SCOPED_TRACE(size);
        Bytes bad = file;
        wb32(&bad, top_box(bad, "mdat", 2), size);
        expect_nothing_lost(bad, whole);
    }
}

// The moof of a fragment zeroed: the packets of every other fragment come
// back unchanged, and the loss is named.
TEST(MovFragmentDamage, ZeroedMoofLosesOnlyItsFragment)
{
    const Bytes file = read_file(test_data_path("h264-aac-fragmented.mp4"));
    std::vector<Pkt> whole;
    ASSERT_EQ(demux(file, &whole), 0);
    const size_t moof = top_box(file, "moof", 2), mdat = top_box(file, "mdat", 2);
    const size_t end = mdat + rb32(file, mdat);
    Bytes bad = file;
    std::fill(bad.begin() + (long)moof, bad.begin() + (long)mdat + 8, 0);
    std::vector<Pkt> got;
    std::string damage;
    ASSERT_EQ(demux(bad, &got, &damage), 0);
    std::vector<Pkt> want;
    for (const Pkt &p : whole)
        if (p.pos < (int64_t)mdat || p.pos >= (int64_t)end)
            want.push_back(p);
    ASSERT_LT(want.size(), whole.size());
    expect_same_packets(got, want);
    EXPECT_NE(damage.find("the fragment it held is lost"), std::string::npos) << damage;
}

// A first trak of size 0 or 0xFFFFFFFF covers the second one, which is read
// as its sibling: every packet of both tracks comes back.
TEST_F(MovDamage, FirstTrakSizeCoversTheSecond)
{
    const size_t trak = 83672;
    ASSERT_EQ(memcmp(&file_[trak + 4], "trak", 4), 0);
    for (uint32_t size : {0u, 0xffffffffu, rb32(file_, trak) + 100}) {
        SCOPED_TRACE(size);
        Bytes bad = file_;
        wb32(&bad, trak, size);
        expect_nothing_lost(bad, whole_);
    }
}

// An audio stsz entry of 0xFFFFFFFF: the sample and the rest of its chunk
// (displaced past the end of the file) are lost and named; every other
// packet comes back unchanged.
TEST_F(MovDamage, HugeSampleSizeLosesTheRestOfItsChunkOnly)
{
    const size_t stsz = 85453, entry = stsz + 20 + 4 * 44;
    ASSERT_EQ(memcmp(&file_[stsz + 4], "stsz", 4), 0);
    Bytes bad = file_;
    wb32(&bad, entry, 0xffffffff);
    std::vector<Pkt> got;
    std::string damage;
    ASSERT_EQ(demux(bad, &got, &damage), 0);
    // Sample 44 starts the audio track's fifth chunk of eleven samples.
    std::vector<Pkt> want;
    int audio = 0;
    for (const Pkt &p : whole_) {
        if (p.stream == 1 && audio++ >= 44 && audio <= 55)
            continue;
        want.push_back(p);
    }
    expect_same_packets(got, want);
    EXPECT_NE(damage.find("stream 1, sample 44 claims 4294967295 bytes"), std::string::npos)
        << damage;
}

// A video stsz entry of h264-main-aac.mp4 (B-pictures, so every sample has
// its own composition offset; eight samples a chunk) set to a size no
// sample has. The damaged sample, and the samples it displaces past the
// end of the file, are lost; every other packet keeps the times of the
// intact file's sample with the same bytes, and the stream's bit rate
// leaves the damaged size out.
struct StszRow {
    const char *name;
    int sample;        // the damaged entry
    uint32_t size;
    int first_lost, last_lost; // video samples that cannot be read
    const char *damage;        // the loss named ("" none: one sample skipped)
};

void PrintTo(const StszRow &r, std::ostream *os)
{
    *os << r.name;
}

const StszRow kStszRows[] = {
    // Sample 19 sits in the middle of the third chunk (16..23).
    {"MiddleOfChunk1MB", 19, 0x00100000, 19, 23,
     "stream 0, sample 19 claims 1048576 bytes, past the end of the file: it and the 4"},
    {"MiddleOfChunkFfffffff", 19, 0xffffffff, 19, 23,
     "stream 0, sample 19 claims 4294967295 bytes, past the end of the file: it and the 4"},
    // Sample 23 ends that chunk: it alone is skipped.
    {"LastOfChunk1MB", 23, 0x00100000, 23, 23, ""},
    {"LastOfChunkFfffffff", 23, 0xffffffff, 23, 23, ""},
};

class MovStszDamage : public MovDamage, public ::testing::WithParamInterface<StszRow> {};

TEST_P(MovStszDamage, LaterSamplesKeepTheirTimesAndTheBitRateItsMean)
{
    const StszRow &r = GetParam();
    const size_t stsz = 84260;
    ASSERT_EQ(memcmp(&file_[stsz + 4], "stsz", 4), 0);
    std::vector<int64_t> whole_rates;
    std::vector<Pkt> intact;
    ASSERT_EQ(demux(file_, &intact, nullptr, &whole_rates), 0);
    ASSERT_EQ(whole_rates.size(), 2u);
    ASSERT_GT(whole_rates[0], 0);

    Bytes bad = file_;
    wb32(&bad, stsz + 20 + 4 * static_cast<size_t>(r.sample), r.size);
    std::vector<Pkt> got;
    std::vector<int64_t> rates;
    std::string damage;
    ASSERT_EQ(demux(bad, &got, &damage, &rates), 0);
    std::vector<Pkt> want;
    int video = 0;
    for (const Pkt &p : whole_) {
        if (p.stream == 0 && video >= r.first_lost && video <= r.last_lost) {
            video++;
            continue;
        }
        video += p.stream == 0;
        want.push_back(p);
    }
    expect_same_packets(got, want);
    if (r.damage[0]) {
        EXPECT_NE(damage.find(r.damage), std::string::npos) << damage;
    } else {
        EXPECT_EQ(damage, "");
    }
    ASSERT_EQ(rates.size(), 2u);
    EXPECT_LE(rates[0], 2 * whole_rates[0]);
    EXPECT_GE(rates[0], whole_rates[0] / 2);
    EXPECT_EQ(rates[1], whole_rates[1]);
}

INSTANTIATE_TEST_SUITE_P(Rows, MovStszDamage, ::testing::ValuesIn(kStszRows),
                         [](const ::testing::TestParamInfo<StszRow> &info) {
                             return std::string(info.param.name);
                         });

// Non-key samples left out by the stream's discard level: the key samples
// read keep the times of the intact file's.
TEST_F(MovDamage, DiscardedNonKeySamplesLeaveTheTimesOfTheRest)
{
    std::vector<Pkt> got;
    ASSERT_EQ(demux(file_, &got, nullptr, nullptr, NX_DISCARD_NONKEY), 0);
    ASSERT_EQ(got.size(), 2u + 89u); // the video track's two key samples, all the audio
    for (const Pkt &p : got) {
        const auto same_bytes = std::find_if(whole_.begin(), whole_.end(), [&](const Pkt &w) {
            return w.stream == p.stream && w.pos == p.pos;
        });
        ASSERT_NE(same_bytes, whole_.end());
        EXPECT_TRUE(same(p, *same_bytes)) << p.stream << " at " << p.pos;
    }
}

// Chunk offsets pointing into the ftyp or moov box: the samples of those
// chunks are lost and named, and every other packet comes back unchanged,
// with its own times and duration.
TEST_F(MovDamage, ChunksInsideHeaderBoxesLoseOnlyTheirSamples)
{
    const size_t stco[] = {84872, 85829}; // video, audio
    for (size_t at : stco)
        ASSERT_EQ(memcmp(&file_[at + 4], "stco", 4), 0);
    struct Row {
        int stream;
        uint32_t chunks; // the first ones set, 0 all
        uint32_t offset;
        int lost; // the stream's first samples
        const char *damage;
    };
    // Video chunk 1 holds 8 samples of 60, audio chunk 1 11 of 89; the
    // moov box starts at 83556.
    const Row rows[] = {
        {0, 1, 0, 8, "stream 0: the offset of chunk 1 (0x0) lies inside the 'ftyp' box: its 8 "
                     "samples are not media data and are lost"},
        {0, 0, 0, 60, "stream 0: the offsets of 8 chunks lie inside the file's header boxes, the "
                      "first (chunk 1, 0x0) inside the 'ftyp' box: their 60 samples"},
        {1, 1, 0, 11, "stream 1: the offset of chunk 1 (0x0) lies inside the 'ftyp' box: its 11"},
        {1, 0, 0, 89, "stream 1: the offsets of 9 chunks lie inside the file's header boxes"},
        {1, 1, 83556 + 300, 11, "stream 1: the offset of chunk 1 (0x14790) lies inside the 'moov' "
                                "box: its 11 samples"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.damage);
        Bytes bad = file_;
        const size_t at = stco[r.stream];
        const uint32_t count = rb32(bad, at + 12);
        for (uint32_t i = 0; i < (r.chunks ? r.chunks : count); i++)
            wb32(&bad, at + 16 + 4 * i, r.offset);
        std::vector<Pkt> got;
        std::string damage;
        ASSERT_EQ(demux(bad, &got, &damage), 0);
        std::vector<Pkt> want;
        int n = 0;
        for (const Pkt &p : whole_)
            if (p.stream != r.stream || n++ >= r.lost)
                want.push_back(p);
        // Read order may differ; each stream's packets may not.
        for (int st = 0; st < 2; st++) {
            std::vector<Pkt> g, w;
            for (const Pkt &p : got)
                if (p.stream == st)
                    g.push_back(p);
            for (const Pkt &p : want)
                if (p.stream == st)
                    w.push_back(p);
            expect_same_packets(g, w);
        }
        EXPECT_NE(damage.find(r.damage), std::string::npos) << damage;
    }
}

// The next moof is found past decoys: the type inside media data with a
// size past the file, or without its mfhd; the read position is kept.
TEST(MovFragmentDamage, NextMoofSkipsDecoys)
{
    Bytes b(9000, 0xAB);
    auto put = [&](size_t at, uint32_t size, const char *type, const char *child) {
        wb32(&b, at, size);
        memcpy(&b[at + 4], type, 4);
        wb32(&b, at + 8, 16);
        memcpy(&b[at + 12], child, 4);
    };
    put(100, 100000, "moof", "mfhd"); // past the end of the file
    put(4090, 64, "moof", "free");    // no mfhd; across a 4 KB step
    put(8190, 300, "moof", "mfhd");   // across the next step
    MemFile mem(b);
    KRMovContext c{};
    ASSERT_EQ(nxio_seek(mem.pb, 42, SEEK_SET), 42);
    EXPECT_EQ(kr_mov_find_next_moof(&c, mem.pb, 0, (int64_t)b.size()), 8190);
    EXPECT_EQ(nxio_tell(mem.pb), 42);
    EXPECT_EQ(kr_mov_find_next_moof(&c, mem.pb, 8191, (int64_t)b.size()), -1);
    EXPECT_EQ(kr_mov_find_next_moof(&c, mem.pb, 0, 8400), -1); // the last one no longer fits
    EXPECT_EQ(nxio_tell(mem.pb), 42);
}

namespace mb = movbuild;

// A movie of the tracks `traks` gives for media data at the offset passed
// (16 bytes, in the mdat after the moov).
Bytes movie(Bytes (*traks)(uint32_t data))
{
    const Bytes ftyp = mb::ftyp("isom");
    const auto moov = [&](uint32_t data) {
        return mb::box("moov", mb::cat({mb::mvhd(1000, 4), traks(data)}));
    };
    const auto data = static_cast<uint32_t>(ftyp.size() + moov(0).size() + 8);
    return mb::cat({ftyp, moov(data), mb::box("mdat", Bytes(16, 0x5A))});
}

// Four samples of two bytes in one chunk at `at`.
mb::Table four_samples(uint32_t at)
{
    mb::Table t;
    t.stts = {{4, 1}};
    t.stsc = {{1, 4, 1}};
    t.const_size = 2;
    t.count = 4;
    t.chunks = {at};
    return t;
}

// A track whose one description entry is typed 'free'.
Bytes entry_free_trak(uint32_t id, const mb::Table &t, const char *handler = "soun")
{
    Bytes trak = mb::trak(id, handler, 1000, 0, t);
    const char test[] = "test";
    const auto entry = std::search(trak.begin(), trak.end(), test, test + 4);
    if (entry == trak.end())
        ADD_FAILURE() << "no entry";
    else
        std::copy_n("free", 4, entry);
    return trak;
}

Bytes sound_then_empty(uint32_t data)
{
    return mb::cat({mb::trak(1, "soun", 1000, 4, four_samples(data)), entry_free_trak(2, {})});
}

Bytes sound_then_one_sample(uint32_t data)
{
    mb::Table t = four_samples(data + 8);
    t.stts = {{1, 1}};
    t.stsc = {{1, 1, 1}};
    t.count = 1;
    return mb::cat({mb::trak(1, "soun", 1000, 4, four_samples(data)), entry_free_trak(2, t)});
}

// The movie declares fragments, in an mvex after its tracks (trex of
// track 2): fragments may hold that track's samples.
Bytes sound_then_empty_fragmented(uint32_t data)
{
    return mb::cat({sound_then_empty(data),
                    mb::box("mvex", mb::box("trex", mb::full(0, {2, 1, 1, 2, 0})))});
}

// A track whose description entry is typed 'free' lost it; where the
// track lists no sample and the movie declares no fragments, that loses
// nothing: it is left out with a warning. The other track reads whole.
TEST(MovDescriptionLoss, EntryTypedFreeCostsOnlyATrackWithSamples)
{
    const struct {
        const char *name;
        Bytes (*traks)(uint32_t);
        const char *damage;
    } rows[] = {
        {"no sample", sound_then_empty, ""},
        {"one sample", sound_then_one_sample,
         "track 2 (audio) cannot be read: 'stsd' (sample descriptions) is missing or empty"},
        {"no sample, fragments declared", sound_then_empty_fragmented,
         "track 2 (audio) cannot be read: 'stsd' (sample descriptions) is missing or empty"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const Bytes file = movie(r.traks);
        LogCapture quiet;
        MovInput in(file);
        ASSERT_EQ(in.ret, 0);
        EXPECT_EQ(in.s->nb_streams, 1u);
        std::vector<Pkt> got;
        std::string damage;
        ASSERT_EQ(demux(file, &got, &damage), 0);
        EXPECT_EQ(damage, r.damage);
        int bytes = 0;
        for (const Pkt &p : got) {
            EXPECT_EQ(p.stream, 0);
            bytes += p.size;
        }
        EXPECT_EQ(bytes, 8); // the four samples of track 1
    }
}

// An enhancement track (lvc1, id 2) whose base is track 1.
Bytes enhancement_trak(uint32_t data)
{
    Bytes sbas;
    mb::put32(sbas, 1);
    const Bytes stbl =
        mb::stbl(mb::stsd({mb::visual_entry("lvc1", 64, 64)}), four_samples(data + 8));
    return mb::box("trak", mb::cat({mb::tkhd(2, 64, 64), mb::box("tref", mb::box("sbas", sbas)),
                                    mb::box("mdia", mb::cat({mb::mdhd(1000, 4), mb::hdlr("vide"),
                                                             mb::box("minf", stbl)}))}));
}

Bytes base_then_enhancement(uint32_t data)
{
    return mb::cat({mb::trak(1, "vide", 1000, 4, four_samples(data)), enhancement_trak(data)});
}

// A sound track beside them: the file has more than the pair.
Bytes lost_base_then_enhancement(uint32_t data)
{
    return mb::cat({entry_free_trak(1, four_samples(data), "vide"), enhancement_trak(data),
                    mb::trak(3, "soun", 1000, 4, four_samples(data))});
}

// The base and enhancement tracks make a group; with the base lost to
// damage, the loss is named and the enhancement track reads on, in no
// group, instead of failing the file.
TEST(MovDescriptionLoss, EnhancementTrackOutlivesItsLostBase)
{
    {
        MovInput in(movie(base_then_enhancement));
        ASSERT_EQ(in.ret, 0);
        ASSERT_EQ(in.s->nb_stream_groups, 1u);
        const NXStreamGroup *stg = in.s->stream_groups[0];
        EXPECT_EQ(stg->type, NX_STREAM_GROUP_PARAMS_LCEVC);
        ASSERT_EQ(stg->nb_streams, 2u);
        EXPECT_EQ(stg->streams[0], in.s->streams[0]);
        EXPECT_EQ(stg->streams[1], in.s->streams[1]);
    }
    const Bytes lost = movie(lost_base_then_enhancement);
    LogCapture quiet;
    MovInput in(lost);
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, 2u);
    EXPECT_EQ(in.s->streams[0]->codecpar->codec_id, NX_CODEC_ID_LCEVC);
    EXPECT_EQ(in.s->nb_stream_groups, 0u);
    std::vector<Pkt> got;
    std::string damage;
    ASSERT_EQ(demux(lost, &got, &damage), 0);
    EXPECT_EQ(damage,
              "track 1 (video) cannot be read: 'stsd' (sample descriptions) is missing or empty");
    int bytes[2] = {0, 0};
    for (const Pkt &p : got) {
        ASSERT_TRUE(p.stream == 0 || p.stream == 1) << p.stream;
        bytes[p.stream] += p.size;
    }
    EXPECT_EQ(bytes[0], 8); // the four samples of each track
    EXPECT_EQ(bytes[1], 8);
}

} // namespace
