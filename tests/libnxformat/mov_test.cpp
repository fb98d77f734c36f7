// The MOV/MP4 demuxer: probing, the box walk, sample tables, index building
// with edit lists, packets of real files against their sample tables, and
// seeking. Small files are built from boxes in memory; the real files are
// read from tests/data with a list of their samples made from their tables.
#include "libnxformat/mov.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <memory>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/seek.h"
#include "libnxutil/crc.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/libnxformat/mem_io.h"
#include "tests/libnxformat/mov_builder.h"
#include "tests/libnxformat/mov_input.h"
#include "tests/libnxformat/mov_sample_list.h"
#include "tests/support/log_capture.h"

namespace {

using namespace movbuild;

// ftyp, moov with one video track of n samples of `size` bytes (one chunk,
// every sample a key frame) and the mdat holding them. Payload byte i of
// sample k is k.
Bytes small_movie(int n, uint32_t size, bool moov_first, bool size_table = false)
{
    const Bytes head = ftyp("isom");
    Bytes data;
    for (int k = 0; k < n; k++)
        data.insert(data.end(), size, static_cast<uint8_t>(k));
    Table t;
    t.stts = {{static_cast<uint32_t>(n), 10}};
    t.stsc = {{1, static_cast<uint32_t>(n), 1}};
    if (size_table) {
        t.sizes.assign(static_cast<size_t>(n), size);
    } else {
        t.const_size = size;
        t.count = static_cast<uint32_t>(n);
    }
    auto make_moov = [&](uint32_t chunk) {
        t.chunks = {chunk};
        return box("moov", cat({mvhd(1000, n * 10), trak(1, "vide", 100, n * 10, t)}));
    };
    const Bytes mdat = box("mdat", data);
    if (moov_first) {
        const size_t moov_size = make_moov(0).size();
        return cat({head, make_moov(static_cast<uint32_t>(head.size() + moov_size + 8)), mdat});
    }
    return cat({head, mdat, make_moov(static_cast<uint32_t>(head.size() + 8))});
}

Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

uint32_t crc32(const uint8_t *p, size_t n, uint32_t crc = 0)
{
    return nx_crc(nx_crc_get_table(NX_CRC_32_IEEE_LE), crc ^ 0xFFFFFFFFu, p, n) ^ 0xFFFFFFFFu;
}

struct Pkt {
    int stream;
    int64_t dts, pts, duration;
    int size, flags;
    uint32_t crc;
};

// Reads packets straight from the demuxer until it stops; the stop code
// goes to *end.
std::vector<Pkt> read_all(NXFormatContext *s, int *end = nullptr)
{
    std::vector<Pkt> out;
    NXPacket *pkt = nx_packet_create();
    int ret;
    while ((ret = kr_mov_read_packet(s, pkt)) >= 0) {
        out.push_back({pkt->stream_index, pkt->dts, pkt->pts, pkt->duration, pkt->size,
                       pkt->flags, crc32(pkt->data, static_cast<size_t>(pkt->size))});
        nx_packet_clear(pkt);
        if (out.size() > 1000000)
            break;
    }
    nx_packet_destroy(&pkt);
    if (end)
        *end = ret;
    return out;
}


// ---------------------------------------------------------------- probing

TEST(MovProbe, ScoresByLeadingBoxes)
{
    auto score = [](Bytes b) {
        b.insert(b.end(), NXPROBE_PADDING_SIZE, 0);
        NXProbeData pd = {"x", b.data(), static_cast<int>(b.size() - NXPROBE_PADDING_SIZE),
                          nullptr};
        return kr_mov_probe(&pd);
    };
    Bytes garbage(32, 0xEE);
    Bytes mpeg_ps = box("moov", box("hdlr", cat({full(0, {}), Bytes{'m', 'h', 'l', 'r', 'M', 'P',
                                                                      'E', 'G'},
                                                  Bytes(12, 0)})));
    struct Case {
        const char *name;
        Bytes buf;
        int score;
    } cases[] = {
        {"isom", ftyp("isom"), 100},
        {"jp2", ftyp("jp2 "), 5},
        {"free then garbage", cat({box("free", Bytes(8, 0)), garbage}), 95},
        {"skip", box("skip", Bytes(4, 0)), 50},
        {"mdat", box("mdat", Bytes(4, 0)), 100},
        {"MPEG-PS in QuickTime", cat({ftyp("qt  "), mpeg_ps}), 5},
        {"short", Bytes{0, 0, 0, 8}, 0},
        {"unknown", garbage, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(score(c.buf), c.score) << c.name;
}

// ---------------------------------------------------------------- header

TEST(MovHeader, ReadsSmallMovieWithMoovFirstOrLast)
{
    for (bool moov_first : {true, false}) {
        MovInput in(small_movie(3, 5, moov_first));
        ASSERT_EQ(in.ret, 0) << moov_first;
        ASSERT_EQ(in.s->nb_streams, 1u);
        NXStream *st = in.s->streams[0];
        EXPECT_EQ(st->codecpar->codec_type, NXMEDIA_TYPE_VIDEO);
        EXPECT_EQ(st->time_base.num, 1);
        EXPECT_EQ(st->time_base.den, 100);
        EXPECT_EQ(st->id, 1);
        const NXDictionaryEntry *brand = nx_dict_get(in.s->metadata, "major_brand", nullptr, 0);
        ASSERT_TRUE(brand);
        EXPECT_STREQ(brand->value, "isom");
        auto pkts = read_all(in.s);
        ASSERT_EQ(pkts.size(), 3u);
        for (int k = 0; k < 3; k++) {
            const uint8_t expect[5] = {uint8_t(k), uint8_t(k), uint8_t(k), uint8_t(k),
                                       uint8_t(k)};
            EXPECT_EQ(pkts[k].dts, k * 10);
            EXPECT_EQ(pkts[k].duration, 10);
            EXPECT_EQ(pkts[k].size, 5);
            EXPECT_EQ(pkts[k].crc, crc32(expect, 5));
            EXPECT_TRUE(pkts[k].flags & NX_PKT_FLAG_KEY);
        }
    }
}

TEST(MovHeader, MissingMoovIsInvalidData)
{
    LogCapture log;
    MovInput in(cat({ftyp("isom"), box("mdat", Bytes(16, 0))}));
    EXPECT_EQ(in.ret, NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("moov atom not found"));
}

TEST(MovHeader, DeepNestingIsRejected)
{
    Bytes inner = box("udta", {});
    for (int i = 0; i < 11; i++)
        inner = box("udta", inner);
    LogCapture log;
    MovInput in(cat({ftyp("isom"), box("moov", cat({mvhd(1000, 0), inner}))}));
    EXPECT_EQ(in.ret, NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Atoms too deeply nested"));
    EXPECT_TRUE(log.contains("error reading header"));
}

TEST(MovHeader, MoovHiddenInFreeFoundOnSecondPass)
{
    Bytes movie = small_movie(2, 4, false);
    // Rename the moov (the last box) to free: the second pass looks inside.
    size_t pos = 0;
    size_t last = 0;
    while (pos + 8 <= movie.size()) {
        last = pos;
        pos += (size_t(movie[pos]) << 24) | (size_t(movie[pos + 1]) << 16) |
               (size_t(movie[pos + 2]) << 8) | movie[pos + 3];
    }
    memcpy(&movie[last + 4], "free", 4);
    LogCapture log;
    MovInput in(movie);
    ASSERT_EQ(in.ret, 0);
    EXPECT_TRUE(log.contains("Detected moov in a free or hoov atom."));
    EXPECT_EQ(in.s->nb_streams, 1u);
}

TEST(MovHeader, UnseekableInputReadsMoovFirstFile)
{
    MovInput in(small_movie(4, 3, true), false);
    ASSERT_EQ(in.ret, 0);
    auto pkts = read_all(in.s);
    ASSERT_EQ(pkts.size(), 4u);
    EXPECT_EQ(pkts[3].dts, 30);
}

TEST(MovHeader, UnseekableInputWithMoovAtEndFailsAtOpening)
{
    // The header is read in one pass to the end; the samples lie behind the
    // read position, out of reach: opening fails and says why, instead of
    // giving a stream that ends before its first packet.
    LogCapture log;
    MovInput in(small_movie(4, 5000, false), false);
    EXPECT_EQ(in.ret, NXERROR(ESPIPE));
    EXPECT_TRUE(log.contains("follows its media data")) << log.text();
    EXPECT_TRUE(log.contains("faststart")) << log.text();
}

TEST(MovHeader, TruncatedAndDamagedFilesNeverCrash)
{
    const Bytes file = read_file(test_data_path("h264-main-aac.mp4"));
    ASSERT_FALSE(file.empty());
    // Cut anywhere, or overwrite a stretch in the middle with noise: either
    // a clean error or some packets, never a crash or a hang.
    for (size_t cut : {size_t(16), size_t(100), file.size() / 3, file.size() / 2,
                       file.size() - 1000, file.size() - 1}) {
        MovInput in(Bytes(file.begin(), file.begin() + static_cast<long>(cut)));
        if (in.ret < 0)
            continue;
        int end = 0;
        read_all(in.s, &end);
        EXPECT_LT(end, 0);
    }
    for (size_t at = 0; at + 64 < file.size(); at += file.size() / 17) {
        Bytes damaged = file;
        for (size_t i = 0; i < 64; i++)
            damaged[at + i] = static_cast<uint8_t>(i * 37 + 11);
        MovInput in(damaged);
        if (in.ret < 0)
            continue;
        int end = 0;
        read_all(in.s, &end);
        EXPECT_LT(end, 0);
    }
}

TEST(MovHeader, FtypLargerThanTheFileIsRefusedBeforeAllocating)
{
    // A 256 MiB file-type box in a file of 40 bytes. Of unknown size (not
    // seekable, like a pipe), the brands are read as they arrive, so the
    // short read fails, not the allocation.
    Bytes file;
    put32(file, 0x10000020u);
    put_tag(file, "ftyp");
    put_tag(file, "isom");
    put32(file, 0);
    file.insert(file.end(), 24, 'a');
    for (bool seekable : {true, false}) {
        nx_max_alloc(1 << 20);
        MovInput in(file, seekable);
        nx_max_alloc(INT_MAX);
        EXPECT_NE(in.ret, NXERROR(ENOMEM)) << "seekable " << seekable;
        EXPECT_LT(in.ret, 0) << "seekable " << seekable;
    }
}

TEST(MovHeader, TruncatedMdatGivesPacketsBeforeTheDamage)
{
    // moov first, mdat cut after one and a half samples.
    Bytes movie = small_movie(4, 100, true);
    movie.resize(movie.size() - 250);
    MovInput in(movie);
    ASSERT_EQ(in.ret, 0);
    int end = 0;
    auto pkts = read_all(in.s, &end);
    ASSERT_GE(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].size, 100);
    EXPECT_LT(end, 0);
}

// A memory file counting the questions for its size.
struct SizeCountingFile : MemFile {
    int size_requests = 0;
    explicit SizeCountingFile(Bytes bytes) : MemFile(std::move(bytes)) { pb->seek = seek_counted; }
    static int64_t seek_counted(void *opaque, int64_t offset, int whence)
    {
        if (whence == NXSEEK_SIZE)
            static_cast<SizeCountingFile *>(static_cast<MemFile *>(opaque))->size_requests++;
        return MemFile::seek(opaque, offset, whence);
    }
};

NXFormatContext *open_mov(MemFile *f)
{
    NXFormatContext *s = nxformat_alloc_context();
    s->pb = f->pb;
    if (nx_format_open_input(&s, "mem", &kr_mov_demuxer, nullptr) < 0)
        return nullptr;
    return s;
}

TEST(MovPacket, FileSizeIsAskedAtMostOncePerThousandSamples)
{
    constexpr int n = 100000;
    SizeCountingFile f(small_movie(n, 4, false));
    NXFormatContext *s = open_mov(&f);
    ASSERT_TRUE(s);
    EXPECT_EQ(read_all(s).size(), static_cast<size_t>(n));
    EXPECT_EQ(nx_format_damage(s, nullptr), nullptr);
    EXPECT_LE(f.size_requests, n / 1000);
    nx_format_close_input(&s);
}

// The media data is written after the index while the file is read: the
// samples past the size first known are read once the file holds them.
TEST(MovPacket, AGrowingFileIsFollowed)
{
    constexpr int n = 1000;
    const Bytes whole = small_movie(n, 4, true);
    SizeCountingFile f(Bytes(whole.begin(), whole.end() - 2000));
    NXFormatContext *s = open_mov(&f);
    ASSERT_TRUE(s);
    NXPacket *pkt = nx_packet_create();
    std::vector<uint32_t> crcs;
    for (int k = 0; k < n; k++) {
        if (k == 400)
            f.data = whole;
        ASSERT_EQ(kr_mov_read_packet(s, pkt), 0) << k;
        crcs.push_back(crc32(pkt->data, static_cast<size_t>(pkt->size)));
        nx_packet_clear(pkt);
    }
    EXPECT_EQ(kr_mov_read_packet(s, pkt), NXERROR_EOF);
    nx_packet_destroy(&pkt);
    for (int k = 0; k < n; k++) {
        const uint8_t expect[4] = {uint8_t(k), uint8_t(k), uint8_t(k), uint8_t(k)};
        EXPECT_EQ(crcs[k], crc32(expect, 4)) << k;
    }
    EXPECT_EQ(nx_format_damage(s, nullptr), nullptr);
    nx_format_close_input(&s);
}

// The samples of a size table past the end of a cut file are named lost
// once, and the file is not asked its size again for each of them.
TEST(MovPacket, SamplesPastTheEndAreNotAskedForOneByOne)
{
    const Bytes whole = small_movie(10000, 4, true, true);
    LogCapture quiet;
    SizeCountingFile f(Bytes(whole.begin(), whole.end() - 39000));
    NXFormatContext *s = open_mov(&f);
    ASSERT_TRUE(s);
    int end = 0;
    EXPECT_EQ(read_all(s, &end).size(), 250u);
    EXPECT_EQ(end, NXERROR_EOF);
    EXPECT_LE(f.size_requests, 10);
    const char *damage = nx_format_damage(s, nullptr);
    ASSERT_TRUE(damage);
    EXPECT_NE(std::string(damage).find("the file is truncated: stream 0, sample 250"),
              std::string::npos)
        << damage;
    nx_format_close_input(&s);
}

// An edit list of many edits, each showing the whole of a long track with
// one key sample (every edit then copies the samples from there to the
// end): the index stays within what the file holds and the edits past it
// are named as lost, instead of an index of edits times samples.
TEST(MovEditList, EditsShowingTheSamplesOverAndOverAreHeldToTheFile)
{
    const uint32_t n = 100000, edits = 400;
    Table t;
    t.stts = {{n, 10}};
    t.ctts = {{n, 0}};
    t.sizes.assign(n, 4);
    t.stsc = {{1, n, 1}};
    t.stss = {1};
    for (uint32_t i = 0; i < edits; i++)
        t.elst.push_back({n * 100, 0});
    auto make_moov = [&](uint32_t chunk) {
        t.chunks = {chunk};
        return box("moov", cat({mvhd(1000, n * 100 * edits), trak(1, "vide", 100, n * 10, t)}));
    };
    const Bytes head = ftyp("isom");
    const Bytes file = cat({head, box("mdat", Bytes(size_t{4} * n, 1)),
                            make_moov(static_cast<uint32_t>(head.size() + 8))});
    nx_max_alloc(1 << 28);
    LogCapture quiet(NX_LOG_WARNING);
    MovInput in(file);
    nx_max_alloc(INT_MAX);
    ASSERT_EQ(in.ret, 0);
    // Its own budget, and the pool the file's tracks share.
    EXPECT_LE(kr_sti(in.s->streams[0])->nb_index_entries,
              16 * (n + edits) + (1 << 20) + (1 << 22) + n);
    const char *damage = nx_format_damage(in.s, nullptr);
    ASSERT_TRUE(damage);
    EXPECT_NE(std::string(damage).find("stream 0: its edit list shows its samples more often "
                                       "than the file holds: edits "),
              std::string::npos)
        << damage;
}

// Edit lists that legitimately show their samples many times over: a clip
// looped, or a long film cut into many short edits between key samples
// far apart (each edit then holds the samples from the key sample before
// it on). Every edit is applied, nothing is named lost.
struct ManyEdits {
    const char *name;
    uint32_t samples;   // of the track, 10 time units each
    uint32_t gop;       // samples from one key sample to the next
    uint32_t edits;     // each showing `shown` samples from `step` x its number on
    uint32_t shown;
    uint32_t step;
    bool bframes;       // composition offsets of a stream with B-frames
    uint32_t at_least;  // index entries the edits make at least
};

void PrintTo(const ManyEdits &c, std::ostream *os)
{
    *os << c.name;
}

class MovManyEdits : public ::testing::TestWithParam<ManyEdits> {};

TEST_P(MovManyEdits, EveryEditIsApplied)
{
    const ManyEdits &c = GetParam();
    Table t;
    t.stts = {{c.samples, 10}};
    if (c.bframes) {
        // I P B B P B B ...: each P shown after the two B samples it precedes.
        t.ctts.push_back({1, 10});
        for (uint32_t i = 1; i < c.samples; i++)
            t.ctts.push_back({1, i % 3 == 1 ? 30 : 0});
    }
    t.sizes.assign(c.samples, 4);
    t.stsc = {{1, c.samples, 1}};
    for (uint32_t k = 0; k < c.samples; k += c.gop)
        t.stss.push_back(k + 1);
    for (uint32_t i = 0; i < c.edits; i++)
        t.elst.push_back({c.shown * 10, static_cast<int32_t>(c.step * i * 10 + (c.bframes ? 10 : 0))});
    auto make_moov = [&](uint32_t chunk) {
        t.chunks = {chunk};
        return box("moov", cat({mvhd(100, c.shown * 10 * c.edits),
                                trak(1, "vide", 100, c.samples * 10, t)}));
    };
    const Bytes head = ftyp("isom");
    const Bytes file = cat({head, box("mdat", Bytes(size_t{4} * c.samples, 1)),
                            make_moov(static_cast<uint32_t>(head.size() + 8))});
    LogCapture quiet(NX_LOG_WARNING);
    MovInput in(file);
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(nx_format_damage(in.s, nullptr), nullptr) << nx_format_damage(in.s, nullptr);
    EXPECT_GE(kr_sti(in.s->streams[0])->nb_index_entries, static_cast<int>(c.at_least));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MovManyEdits,
    ::testing::Values(ManyEdits{"Clip100Looped13000", 100, 100, 13000, 100, 0, false, 1300000},
                      ManyEdits{"Clip1000Looped1200", 1000, 250, 1200, 1000, 0, false, 1200000},
                      ManyEdits{"LongGopBFrames1000Edits", 6000, 1500, 1000, 5, 5, true, 5000}),
    [](const ::testing::TestParamInfo<ManyEdits> &info) { return std::string(info.param.name); });

int interrupt_always(void *)
{
    return 1;
}

// An interrupt (a user's Ctrl-C) is honoured while the index is built: the
// open ends with the interrupt's error.
TEST(MovPacket, AnInterruptEndsTheIndexBuild)
{
    NXFormatContext *s = nxformat_alloc_context();
    MemFile f(small_movie(100000, 1, false));
    s->pb = f.pb;
    s->interrupt_callback = {interrupt_always, nullptr};
    EXPECT_EQ(nx_format_open_input(&s, "mem", &kr_mov_demuxer, nullptr), NXERROR_EXIT);
    nx_format_close_input(&s);
}

// Samples passed over unread (here 9,750 of a size table, past the end of
// a cut file) are passed over no longer than an interrupt: reading ends
// with its error.
TEST(MovPacket, AnInterruptEndsAPassOverSamples)
{
    const Bytes whole = small_movie(10000, 4, true, true);
    for (bool interrupt : {false, true}) {
        LogCapture quiet;
        MemFile f(Bytes(whole.begin(), whole.end() - 39000));
        NXFormatContext *s = open_mov(&f);
        ASSERT_TRUE(s);
        if (interrupt)
            s->interrupt_callback = {interrupt_always, nullptr};
        int end = 0;
        const auto pkts = read_all(s, &end);
        EXPECT_EQ(pkts.size(), 250u);
        EXPECT_EQ(end, interrupt ? NXERROR_EXIT : NXERROR_EOF) << interrupt;
        EXPECT_NE(nx_format_damage(s, nullptr), nullptr);
        nx_format_close_input(&s);
    }
}

// The index first, its size damaged so that it covers the media data: the
// samples there are still media data (the walk finds the mdat box inside
// and goes on with it), nothing is lost.
TEST(MovHeader, MoovSizeCoveringTheMediaDataLosesNoChunk)
{
    const Bytes good = small_movie(3, 5, true);
    const size_t moov = 20;
    ASSERT_EQ(memcmp(&good[moov + 4], "moov", 4), 0);
    for (uint32_t size : {0u, 0xffffffffu, static_cast<uint32_t>(good.size() - moov)}) {
        SCOPED_TRACE(size);
        Bytes bad = good;
        for (int i = 0; i < 4; i++)
            bad[moov + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
        LogCapture quiet;
        MovInput in(bad);
        ASSERT_EQ(in.ret, 0);
        EXPECT_EQ(read_all(in.s).size(), 3u);
        EXPECT_EQ(nx_format_damage(in.s, nullptr), nullptr);
    }
}

TEST(MovHeader, StructureBoxRules)
{
    Table t;
    t.stts = {{1, 10}};
    t.stsc = {{1, 1, 1}};
    t.const_size = 4;
    t.count = 1;
    t.chunks = {0};
    auto movie = [&](const char *brand, const Bytes &extra_in_trak, const Bytes &after_trak) {
        Bytes tr = trak(7, "soun", 100, 10, t);
        // Append to the trak's payload and fix its size.
        tr.insert(tr.end(), extra_in_trak.begin(), extra_in_trak.end());
        const uint32_t n = static_cast<uint32_t>(tr.size());
        tr[0] = uint8_t(n >> 24), tr[1] = uint8_t(n >> 16), tr[2] = uint8_t(n >> 8),
        tr[3] = uint8_t(n);
        return cat({ftyp(brand), box("moov", cat({mvhd(1000, 10), tr, after_trak}))});
    };
    Bytes named = full(0, {0});
    put_tag(named, "soun");
    put32(named, 0);
    put32(named, 0);
    put32(named, 0);
    named.push_back(4);
    put_tag(named, "Name");
    struct Case {
        const char *what;
        Bytes file;
        int ret;
        std::string handler_name; // empty: none expected
        const char *brand;
    } cases[] = {
        {"counted name in QuickTime", movie("qt  ", box("hdlr", named), {}), 0, "Name", "qt  "},
        {"counted name in ISO", movie("isom", box("hdlr", named), {}), 0, "\x04Name", "isom"},
        {"second tkhd", movie("isom", tkhd(8, 0, 0), {}), NXERROR_INVALIDDATA, "", nullptr},
        {"second mdhd", movie("isom", mdhd(100, 10), {}), NXERROR_INVALIDDATA, "", nullptr},
        {"ftyp after trak is ignored", movie("isom", {}, ftyp("qt  ")), 0, "", "isom"},
        {"compressed movie", movie("isom", {}, box("cmov", Bytes(8, 0))), NXERROR(ENOSYS), "",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MovInput in(c.file);
        EXPECT_EQ(in.ret, c.ret);
        if (in.ret < 0)
            continue;
        ASSERT_EQ(in.s->nb_streams, 1u);
        EXPECT_EQ(in.s->streams[0]->id, 7);
        EXPECT_EQ(in.s->streams[0]->codecpar->codec_type, NXMEDIA_TYPE_AUDIO);
        if (!c.handler_name.empty()) {
            const NXDictionaryEntry *e =
                nx_dict_get(in.s->streams[0]->metadata, "handler_name", nullptr, 0);
            ASSERT_TRUE(e);
            EXPECT_EQ(std::string(e->value), c.handler_name);
        }
        const NXDictionaryEntry *brand = nx_dict_get(in.s->metadata, "major_brand", nullptr, 0);
        ASSERT_TRUE(brand);
        EXPECT_STREQ(brand->value, c.brand);
    }
}

// ---------------------------------------------------------------- sample tables

// A demuxer context with one track, for calling the readers directly.
struct TableReader {
    NXFormatContext *s;
    KRMovContext mov{};
    NXStream *st;
    KRMovTrack *sc;
    std::unique_ptr<MemFile> mem;

    TableReader()
    {
        s = nxformat_alloc_context();
        mov.fc = s;
        mov.max_stts_delta = UINT_MAX - 480000;
        mov.advanced_editlist = 1;
        mov.time_scale = 1000;
        st = nx_format_new_stream(s, nullptr);
        sc = static_cast<KRMovTrack *>(nx_mallocz(sizeof(KRMovTrack)));
        st->priv_data = sc;
        sc->refcount = 1;
        sc->sample_entry_filter = -1;
        mov.trak_index = 0;
    }
    ~TableReader()
    {
        kr_mov_free_stream_context(s, st);
        mem.reset();
        nx_format_free_context(s);
    }
    // Feeds one box (header included) to its reader, with the payload size
    // the box claims (its own by default).
    int read(const Bytes &b, KRMovReadFn fn, int64_t claimed = -1)
    {
        const KRMovBox atom = {KR_MOV_TAG(b[4], b[5], b[6], b[7]),
                               claimed >= 0 ? claimed : static_cast<int64_t>(b.size()) - 8};
        mem = std::make_unique<MemFile>(b);
        nxio_skip(mem->pb, 8);
        return fn(&mov, mem->pb, atom);
    }
};

TEST(MovSampleTables, SttsNegativeDurationIsClippedAndCompensated)
{
    struct Case {
        uint32_t second_count;
        uint32_t expect_duration;
    } cases[] = {{2, 995}, {100, 1000}};
    for (const Case &c : cases) {
        TableReader r;
        Bytes p = full(0, {2, 1, 0xFFFFFFF6u, c.second_count, 1000});
        LogCapture log;
        ASSERT_EQ(r.read(box("stts", p), kr_mov_read_stts), 0);
        ASSERT_EQ(r.sc->stts_count, 2u);
        EXPECT_EQ(r.sc->stts_data[0].count, 1u);
        EXPECT_EQ(r.sc->stts_data[0].duration, 1u);
        EXPECT_EQ(r.sc->stts_data[1].duration, c.expect_duration) << c.second_count;
        EXPECT_TRUE(log.contains("Clipping to 1."));
    }
}

TEST(MovSampleTables, SttsSumsOfHugeCountsAndDurationsSaturate)
{
    // Each row's count times duration is near 2^64: the products and their
    // sums stop at the largest timestamp instead of wrapping round.
    TableReader r;
    const Bytes p = full(0, {3, 0xFFFFFFFFu, 0xF0000000u, 0xFFFFFFFFu, 0xF0000000u, 1, 1});
    ASSERT_EQ(r.read(box("stts", p), kr_mov_read_stts), 0);
    ASSERT_EQ(r.sc->stts_count, 3u);
    for (unsigned i = 0; i < 2; i++)
        EXPECT_EQ(r.sc->stts_data[i].duration, 0xF0000000u) << i;
    EXPECT_EQ(r.st->nb_frames, 2 * int64_t{0xFFFFFFFF} + 1);
    EXPECT_EQ(r.sc->duration_for_fps, 0) << "a saturated total is no frame rate";
    EXPECT_EQ(r.sc->nb_frames_for_fps, 0);
}

TEST(MovSampleTables, ConstantSizeSampleCountIsHeldToTheFile)
{
    // 2^28 samples of 4 bytes in a file of a few dozen bytes: the count is
    // cut to what the file can hold (with the margin for compressed audio
    // counted in decoded samples) before any index is built for it.
    TableReader r;
    LogCapture log;
    const Bytes b = box("stsz", full(0, {4, 0x10000000u}));
    ASSERT_EQ(r.read(b, kr_mov_read_stsz), 0);
    EXPECT_EQ(r.sc->sample_count, b.size() * 64 / 4);
    EXPECT_TRUE(log.contains("stsz of 268435456 samples of 4 bytes but only"));
    // A count the file can hold stays.
    TableReader small;
    ASSERT_EQ(small.read(box("stsz", full(0, {4, 3})), kr_mov_read_stsz), 0);
    EXPECT_EQ(small.sc->sample_count, 3u);
}

TEST(MovSampleTables, SttsCountBeyondAnyFileIsInvalidDataNotMemory)
{
    // Nothing is allocated for such a count: the file is at fault.
    TableReader r;
    LogCapture log;
    EXPECT_EQ(r.read(box("stts", full(0, {0x0FFFFFFFu})), kr_mov_read_stts), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("stts entry count 268435455 is invalid"));
}

TEST(MovSampleTables, ConstantSizeCountThroughAPipeIsHeldToTheBytesRead)
{
    // 2^24 samples of 4 bytes announced, 4 in the file. From a file the
    // count is cut to what the file can hold; through a pipe no size bounds
    // it, so the index may hold what the bytes read so far back plus a
    // budget, and the input is refused naming the box, before anything
    // near the count is allocated.
    auto movie = [](uint32_t count, uint32_t size) {
        Table t;
        t.stts = {{count, 10}};
        t.stsc = {{1, count, 1}};
        t.const_size = size;
        t.count = count;
        auto make_moov = [&](uint32_t chunk) {
            t.chunks = {chunk};
            return box("moov", cat({mvhd(1000, 0), trak(1, "vide", 100, 0, t)}));
        };
        const Bytes head = ftyp("isom");
        const uint32_t chunk = static_cast<uint32_t>(head.size() + make_moov(0).size() + 8);
        return cat({head, make_moov(chunk), box("mdat", Bytes(size_t{4} * size, 1))});
    };
    const Bytes bomb = movie(0x01000000u, 4);
    nx_max_alloc(1 << 20);
    {
        MovInput file(bomb);
        EXPECT_EQ(file.ret, 0);
        LogCapture log;
        MovInput pipe(bomb, false);
        EXPECT_EQ(pipe.ret, NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("stsz of 16777216 samples but only ")) << log.text();
        EXPECT_TRUE(log.contains(" can be indexed from the ")) << log.text();
    }
    nx_max_alloc(INT_MAX);
    // A long constant-size track of a real stream fits the budget: all its
    // samples are indexed through the pipe too.
    MovInput pipe(movie(200000, 1), false);
    ASSERT_EQ(pipe.ret, 0);
    EXPECT_EQ(kr_sti(pipe.s->streams[0])->nb_index_entries, 200000);
}

TEST(MovSampleTables, TablesClaimingMoreThanAPipeHoldsGrowWithTheRowsRead)
{
    // On a pipe a box may claim far more than the input holds (1 GiB here,
    // a few rows present): each table takes memory for the rows read, not
    // for the count, and ends as a truncated table instead of out of memory
    // (the row cut by the end of the input may count).
    constexpr auto tag = [](const char *t) {
        return static_cast<uint32_t>(t[0]) << 24 | static_cast<uint32_t>(t[1]) << 16 |
               static_cast<uint32_t>(t[2]) << 8 | static_cast<uint32_t>(t[3]);
    };
    struct Case {
        Bytes box;
        KRMovReadFn fn;
        int ret;
        unsigned KRMovTrack::*count;
        unsigned rows;
    } cases[] = {
        {box("stco", full(0, {0x0FFFFFF0u, 48, 96})), kr_mov_read_stco, NXERROR_EOF,
         &KRMovTrack::chunk_count, 2},
        {box("stsc", full(0, {0x01000000u, 1, 1, 1, 2, 1, 1})), kr_mov_read_stsc, NXERROR_EOF,
         &KRMovTrack::stsc_count, 2},
        {box("ctts", full(0, {0x01000000u, 1, 0, 1, 0})), kr_mov_read_ctts, NXERROR_EOF,
         &KRMovTrack::ctts_count, 2},
        {box("stss", full(0, {0x01000000u, 1, 5})), kr_mov_read_stss, NXERROR_EOF,
         &KRMovTrack::keyframe_count, 2},
        {box("stps", full(0, {0x01000000u, 1, 5})), kr_mov_read_stps, NXERROR_EOF,
         &KRMovTrack::stps_count, 2},
        {box("sbgp", full(0, {tag("rap "), 0x01000000u, 1, 1, 1, 0})),
         kr_mov_read_sbgp, NXERROR_EOF, &KRMovTrack::rap_group_count, 2},
        {box("sgpd", full(0, {tag("sync"), 0x01000000u, 0x05060708u})),
         kr_mov_read_sgpd, NXERROR_EOF, &KRMovTrack::sgpd_sync_count, 4},
        {box("sdtp", full(0, {0x10203040u})), kr_mov_read_sdtp, 0, &KRMovTrack::sdtp_count, 4},
    };
    nx_max_alloc(1 << 20);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.box.begin() + 4, c.box.begin() + 8));
        TableReader r;
        EXPECT_EQ(r.read(c.box, c.fn, 1 << 30), c.ret);
        EXPECT_GE(r.sc->*c.count, c.rows);
        EXPECT_LE(r.sc->*c.count, c.rows + 1);
    }
    // The size table's bytes are read before it is allocated.
    TableReader r;
    LogCapture log;
    EXPECT_EQ(r.read(box("stsz", full(0, {0, 0x01000000u, 4, 8})), kr_mov_read_stsz, 1 << 30), 0);
    EXPECT_TRUE(log.contains("STSZ atom truncated"));
    EXPECT_EQ(r.sc->sample_sizes, nullptr);
    nx_max_alloc(INT_MAX);
}

TEST(MovSampleTables, CountsAreHeldToWhatTheBoxCarries)
{
    // Counts far above what the boxes hold: only what the boxes hold is read,
    // and nothing near the announced size is allocated.
    nx_max_alloc(1 << 20);
    {
        TableReader r;
        EXPECT_EQ(r.read(box("stts", full(0, {0x0FFFFFF0u, 3, 10, 4, 20})), kr_mov_read_stts), 0);
        EXPECT_EQ(r.sc->stts_count, 2u);
        EXPECT_EQ(r.read(box("ctts", full(0, {0x1FFFFFF0u, 3, 1})), kr_mov_read_ctts), 0);
        EXPECT_EQ(r.sc->ctts_count, 1u);
        EXPECT_EQ(r.read(box("stss", full(0, {0x3FFFFFF0u, 1, 5})), kr_mov_read_stss), 0);
        EXPECT_EQ(r.sc->keyframe_count, 2u);
        EXPECT_EQ(r.read(box("stco", full(0, {0xFFFFFFF0u, 48})), kr_mov_read_stco), 0);
        EXPECT_EQ(r.sc->chunk_count, 1u);
        EXPECT_EQ(r.read(box("stsc", full(0, {0x10000000u, 1, 1, 1})), kr_mov_read_stsc),
                  NXERROR_INVALIDDATA);
        LogCapture log;
        EXPECT_EQ(r.read(box("stsz", full(0, {0, 0x100000u, 4})), kr_mov_read_stsz), 0);
        EXPECT_TRUE(log.contains("STSZ atom truncated"));
        EXPECT_EQ(r.sc->sample_sizes, nullptr);
    }
    nx_max_alloc(INT_MAX);
}

TEST(MovSampleTables, StscRepair)
{
    struct Case {
        std::vector<std::array<uint32_t, 3>> in;
        std::vector<std::array<int, 3>> out;
    } cases[] = {
        {{{1, 0, 1}}, {{1, 1, 1}}},
        {{{1, 5, 1}, {3, 0, 1}}, {{1, 5, 1}}},
        {{{1, 5, 1}, {1, 6, 1}}, {{1, 5, 1}, {2, 6, 1}}},
        {{{0, 5, 1}, {4, 6, 2}}, {{3, 6, 2}, {4, 6, 2}}},
    };
    for (const Case &c : cases) {
        TableReader r;
        Bytes p = full(0, {static_cast<uint32_t>(c.in.size())});
        for (auto &e : c.in)
            for (uint32_t v : e)
                put32(p, v);
        ASSERT_EQ(r.read(box("stsc", p), kr_mov_read_stsc), 0);
        ASSERT_EQ(r.sc->stsc_count, c.out.size());
        for (size_t i = 0; i < c.out.size(); i++) {
            EXPECT_EQ(r.sc->stsc_data[i].first, c.out[i][0]) << i;
            EXPECT_EQ(r.sc->stsc_data[i].count, c.out[i][1]) << i;
            EXPECT_EQ(r.sc->stsc_data[i].id, c.out[i][2]) << i;
        }
    }
}

TEST(MovSampleTables, Stz2NibbleSizesAndCo64NegativeOffset)
{
    TableReader r;
    Bytes p = full(0, {4, 3});
    p.push_back(0x12);
    p.push_back(0x30);
    ASSERT_EQ(r.read(box("stz2", p), kr_mov_read_stsz), 0);
    ASSERT_EQ(r.sc->sample_count, 3u);
    EXPECT_EQ(r.sc->sample_sizes[0], 1);
    EXPECT_EQ(r.sc->sample_sizes[1], 2);
    EXPECT_EQ(r.sc->sample_sizes[2], 3);

    Bytes c = full(0, {2, 0x80000000u, 0, 0, 77});
    LogCapture log;
    ASSERT_EQ(r.read(box("co64", c), kr_mov_read_stco), 0);
    ASSERT_EQ(r.sc->chunk_count, 2u);
    EXPECT_EQ(r.sc->chunk_offsets[0], 0);
    EXPECT_EQ(r.sc->chunk_offsets[1], 77);
    EXPECT_TRUE(log.contains("Impossible chunk_offset"));
}

TEST(MovSampleTables, CttsDtsShiftIgnoresTheLastTwoEntries)
{
    struct Case {
        std::vector<int32_t> offsets;
        int shift;
    } cases[] = {{{0, -5, 3}, 0}, {{-5, 0, 3}, 5}, {{0, 0, 0, 0}, 0}};
    for (const Case &c : cases) {
        TableReader r;
        Bytes p = full(0, {static_cast<uint32_t>(c.offsets.size())});
        for (int32_t o : c.offsets) {
            put32(p, 1);
            put32(p, static_cast<uint32_t>(o));
        }
        ASSERT_EQ(r.read(box("ctts", p), kr_mov_read_ctts), 0);
        EXPECT_EQ(r.sc->dts_shift, c.shift);
    }
}

TEST(MovSampleTables, ElstEmptyEditAndOutsideTrak)
{
    TableReader r;
    ASSERT_EQ(r.read(box("elst", full(0, {1, 500, 0xFFFFFFFFu, 0x10000})), kr_mov_read_elst), 0);
    ASSERT_EQ(r.sc->elst_count, 1u);
    EXPECT_EQ(r.sc->elst_data[0].time, -1);
    EXPECT_EQ(r.sc->elst_data[0].duration, 500);

    r.mov.trak_index = -1;
    LogCapture log;
    EXPECT_EQ(r.read(box("stts", full(0, {1, 1, 1})), kr_mov_read_stts), 0);
    EXPECT_TRUE(log.contains("STTS outside TRAK"));
}

// ---------------------------------------------------------------- index building

// Fills a track's tables directly and builds its index.
struct IndexCase : TableReader {
    void set_stts(std::vector<KRMovStts> v)
    {
        sc->stts_data = static_cast<KRMovStts *>(nx_malloc_array(v.size(), sizeof(KRMovStts)));
        memcpy(sc->stts_data, v.data(), v.size() * sizeof(KRMovStts));
        sc->stts_count = static_cast<unsigned>(v.size());
    }
    void set_ctts(std::vector<KRMovCtts> v)
    {
        sc->ctts_data = static_cast<KRMovCtts *>(nx_malloc_array(v.size(), sizeof(KRMovCtts)));
        memcpy(sc->ctts_data, v.data(), v.size() * sizeof(KRMovCtts));
        sc->ctts_count = static_cast<unsigned>(v.size());
    }
    void one_chunk(unsigned samples, unsigned size)
    {
        sc->stsc_data = static_cast<KRMovStsc *>(nx_malloc(sizeof(KRMovStsc)));
        sc->stsc_data[0] = {1, static_cast<int>(samples), 1};
        sc->stsc_count = 1;
        sc->chunk_offsets = static_cast<int64_t *>(nx_malloc(sizeof(int64_t)));
        sc->chunk_offsets[0] = 1000;
        sc->chunk_count = 1;
        sc->sample_size = sc->stsz_sample_size = size;
        sc->sample_count = samples;
    }
    void set_elst(std::vector<KRMovElst> v)
    {
        sc->elst_data = static_cast<KRMovElst *>(nx_malloc_array(v.size(), sizeof(KRMovElst)));
        memcpy(sc->elst_data, v.data(), v.size() * sizeof(KRMovElst));
        sc->elst_count = static_cast<unsigned>(v.size());
    }
    void build(NXMediaType type, NXCodecID id, int time_scale)
    {
        st->codecpar->codec_type = type;
        st->codecpar->codec_id = id;
        sc->time_scale = time_scale;
        kr_set_pts_info(st, 64, 1, static_cast<unsigned>(time_scale));
        kr_mov_build_index(&mov, st);
    }
    const KRIndexEntry &e(int i) { return kr_sti(st)->index_entries[i]; }
    int n() { return kr_sti(st)->nb_index_entries; }
};

// Composition offsets and an open-GOP sync group claiming 2^31 samples of
// a track of ten: the key points take memory for the ten, and the index is
// built.
TEST(MovIndex, OpenGopKeyPointsAreHeldToTheSampleCount)
{
    IndexCase c;
    c.set_stts({{10, 1}});
    c.set_ctts({{0x7FFFFFF0u, 0}});
    c.one_chunk(10, 4);
    c.sc->sync_group = static_cast<KRMovSbgp *>(nx_mallocz(sizeof(KRMovSbgp)));
    c.sc->sync_group[0] = {0x7FFFFFF0u, 1};
    c.sc->sync_group_count = 1;
    c.sc->sgpd_sync = static_cast<uint8_t *>(nx_mallocz(1));
    c.sc->sgpd_sync[0] = 21; // CRA
    c.sc->sgpd_sync_count = 1;
    nx_max_alloc(1 << 20);
    c.build(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_HEVC, 100);
    nx_max_alloc(INT_MAX);
    EXPECT_EQ(c.n(), 10);
    EXPECT_EQ(c.sc->sample_offsets_count, 10u);
    EXPECT_EQ(c.sc->open_key_samples_count, 10u);
}

TEST(MovIndex, PcmChunkSplitsIntoBlocksOf1024Samples)
{
    IndexCase c;
    c.set_stts({{44100, 1}});
    c.one_chunk(44100, 4);
    c.build(NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE, 44100);
    ASSERT_EQ(c.n(), 44);
    for (int i = 0; i < 43; i++) {
        EXPECT_EQ(c.e(i).size, 4096);
        EXPECT_EQ(c.e(i).timestamp, i * 1024);
        EXPECT_EQ(c.e(i).pos, 1000 + i * 4096);
        EXPECT_TRUE(c.e(i).flags & NX_INDEX_FLAG_KEYFRAME);
    }
    EXPECT_EQ(c.e(43).size, 272);
}

TEST(MovIndex, AacEditAtOneFrameMarksTheFirstFrameDiscarded)
{
    IndexCase c;
    c.set_stts({{10, 1024}});
    c.one_chunk(10, 300);
    c.set_elst({{9 * 1024, 1024, 1.0f}});
    c.mov.time_scale = 44100;
    c.build(NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_AAC, 44100);
    ASSERT_EQ(c.n(), 10);
    EXPECT_EQ(c.e(0).timestamp, -1024);
    EXPECT_TRUE(c.e(0).flags & NX_INDEX_FLAG_DISCARD_FRAME);
    EXPECT_EQ(c.e(1).timestamp, 0);
    EXPECT_FALSE(c.e(1).flags & NX_INDEX_FLAG_DISCARD_FRAME);
    EXPECT_EQ(kr_sti(c.st)->skip_samples, 1024);
    EXPECT_EQ(c.sc->start_pad, 1024);
}

TEST(MovIndex, AacFramesMoreThanASecondBeforeTheEditAreLeftOut)
{
    IndexCase c;
    c.set_stts({{100, 1024}});
    c.one_chunk(100, 10);
    c.set_elst({{10 * 1024, 60 * 1024, 1.0f}});
    c.mov.time_scale = 44100;
    c.build(NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_AAC, 44100);
    ASSERT_GT(c.n(), 0);
    // 44100 samples back is 43.07 frames: frame 16 (16384) is the first kept.
    EXPECT_EQ(c.e(0).pos, 1000 + 16 * 10);
}

TEST(MovIndex, EmptyEditDelaysTheTrackInBothModes)
{
    for (int advanced : {1, 0}) {
        IndexCase c;
        c.mov.advanced_editlist = advanced;
        c.set_stts({{5, 100}});
        c.one_chunk(5, 10);
        c.set_elst({{1000, -1, 1.0f}, {500, 0, 1.0f}});
        c.build(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_H264, 1000);
        ASSERT_EQ(c.n(), 5) << advanced;
        EXPECT_EQ(c.e(0).timestamp, 1000) << advanced;
        if (advanced)
            EXPECT_EQ(c.st->start_time, 1000);
        else
            EXPECT_EQ(c.sc->time_offset, -1000);
    }
}

TEST(MovIndex, EditAtNonKeyFrameKeepsItsReferencesDiscarded)
{
    IndexCase c;
    c.set_stts({{6, 10}});
    c.one_chunk(6, 10);
    c.sc->keyframes = static_cast<int *>(nx_malloc(sizeof(int)));
    c.sc->keyframes[0] = 1;
    c.sc->keyframe_count = 1;
    c.set_elst({{40, 20, 1.0f}});
    c.mov.time_scale = 100;
    c.build(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_H264, 100);
    ASSERT_GE(c.n(), 3);
    EXPECT_EQ(c.e(0).pos, 1000); // the key frame before the edit
    EXPECT_TRUE(c.e(0).flags & NX_INDEX_FLAG_DISCARD_FRAME);
    EXPECT_TRUE(c.e(1).flags & NX_INDEX_FLAG_DISCARD_FRAME);
    EXPECT_FALSE(c.e(2).flags & NX_INDEX_FLAG_DISCARD_FRAME);
    EXPECT_EQ(c.e(2).timestamp, 0);
    EXPECT_LT(c.e(0).timestamp, 0);
}

TEST(MovIndex, H264VideoDelayFromCompositionOrder)
{
    IndexCase c;
    c.set_stts({{3, 1}});
    c.set_ctts({{1, 1}, {1, 2}, {1, 0}});
    c.one_chunk(3, 10);
    c.build(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_H264, 30);
    EXPECT_EQ(c.st->codecpar->video_delay, 1);
}

// ---------------------------------------------------------------- seeking

TEST(MovSeek, AacSkipSamplesFollowStartPad)
{
    IndexCase c;
    c.mov.seek_individually = 1;
    c.set_stts({{10, 1024}});
    c.one_chunk(10, 300);
    c.st->codecpar->sample_rate = 44100;
    c.build(NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_AAC, 44100);
    c.sc->start_pad = 2112;
    c.s->priv_data = &c.mov;
    struct Case {
        int64_t ts;
        int skip;
    } cases[] = {{1024, 1088}, {0, 2112}, {3 * 1024, 0}};
    for (const Case &k : cases) {
        ASSERT_EQ(kr_mov_read_seek(c.s, 0, k.ts, NXSEEK_FLAG_BACKWARD), 0);
        EXPECT_EQ(kr_sti(c.st)->skip_samples, k.skip) << k.ts;
    }
    c.s->priv_data = nullptr;
}

TEST(MovSeek, LandsOnThePrecedingKeyFrame)
{
    IndexCase c;
    c.mov.seek_individually = 1;
    c.set_stts({{10, 10}});
    c.one_chunk(10, 10);
    c.sc->keyframes = static_cast<int *>(nx_malloc(2 * sizeof(int)));
    c.sc->keyframes[0] = 1;
    c.sc->keyframes[1] = 6;
    c.sc->keyframe_count = 2;
    c.build(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_H264, 100);
    c.s->priv_data = &c.mov;
    struct Case {
        int64_t ts;
        int sample;
    } cases[] = {{45, 0}, {50, 5}, {95, 5}, {-20, 0}};
    for (const Case &k : cases) {
        EXPECT_EQ(kr_mov_seek_stream(c.s, c.st, k.ts, NXSEEK_FLAG_BACKWARD), k.sample) << k.ts;
        EXPECT_EQ(c.sc->current_sample, k.sample);
    }
    c.s->priv_data = nullptr;
}

// ---------------------------------------------------------------- real files

struct FixtureCase {
    const char *file;
    int pcm_stream; // chunked PCM stream checked separately, -1 for none
};

TEST(MovFiles, PacketsMatchTheSampleTables)
{
    const FixtureCase cases[] = {
        {"h264-main-aac.mp4", -1},
        {"h264-mp3-editlist.mp4", -1},
        {"h264-high-cabac-bframes.mp4", -1},
        {"h264-pcm-s16le.mov", 1},
    };
    for (const FixtureCase &fc : cases) {
        SCOPED_TRACE(fc.file);
        const std::string base = std::string(fc.file).substr(0, strlen(fc.file) - 4);
        auto ref = read_reference(test_data_path(base + ".samples"));
        MovInput in(read_file(test_data_path(fc.file)), true, {{"ignore_editlist", "1"}});
        ASSERT_EQ(in.ret, 0);
        int end = 0;
        auto pkts = read_all(in.s, &end);
        EXPECT_EQ(end, NXERROR_EOF);
        std::map<int, std::vector<Pkt>> by_stream;
        for (const Pkt &p : pkts)
            by_stream[p.stream].push_back(p);
        for (auto &[stream, list] : ref) {
            if (stream == fc.pcm_stream)
                continue;
            const std::vector<Pkt> &got = by_stream[stream];
            ASSERT_EQ(got.size(), list.size()) << "stream " << stream;
            const int64_t shift = list[0].dts - got[0].dts;
            EXPECT_GE(shift, 0);
            for (size_t i = 0; i < list.size(); i++) {
                EXPECT_EQ(got[i].size, list[i].size) << stream << ":" << i;
                EXPECT_EQ(got[i].crc, list[i].crc) << stream << ":" << i;
                EXPECT_EQ(got[i].pts, list[i].pts) << stream << ":" << i;
                EXPECT_EQ(got[i].dts + shift, list[i].dts) << stream << ":" << i;
                EXPECT_EQ(got[i].duration, list[i].duration) << stream << ":" << i;
                EXPECT_EQ(!!(got[i].flags & NX_PKT_FLAG_KEY), list[i].key) << stream << ":" << i;
            }
        }
        if (fc.pcm_stream >= 0) {
            int64_t next_dts = 0;
            for (const Pkt &p : by_stream[fc.pcm_stream]) {
                EXPECT_EQ(p.dts, next_dts);
                EXPECT_EQ(p.size % 4, 0);
                next_dts += p.size / 4;
            }
            EXPECT_EQ(next_dts, 48000);
        }
    }
}

// A seek that walks every track to its place (not each on its own) must
// leave every track's timing where its samples are: the packets read after
// it carry the same times as the same bytes read from the start.
TEST(MovFiles, SeekThroughTheWalkKeepsEveryTracksTimes)
{
    // B-pictures (composition offsets) in stream 0, AAC in stream 1: the
    // seek is on the audio, so the video is moved by the walk.
    const Bytes file = read_file(test_data_path("h264-main-aac.mp4"));
    std::multimap<std::pair<int, uint32_t>, Pkt> whole;
    {
        MovInput in(file);
        ASSERT_EQ(in.ret, 0);
        for (const Pkt &p : read_all(in.s))
            whole.emplace(std::make_pair(p.stream, p.crc), p);
    }
    MovInput in(file, true, {{"seek_streams_individually", "0"}});
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, 2u);
    const int64_t duration = in.s->streams[1]->duration;
    for (const int64_t target : {duration / 2, duration / 3, duration / 5}) {
        SCOPED_TRACE(target);
        // Read a few packets first, so that the positions a seek must
        // reset have moved.
        NXPacket *pkt = nx_packet_create();
        for (int i = 0; i < 7 && kr_mov_read_packet(in.s, pkt) >= 0; i++)
            nx_packet_clear(pkt);
        nx_packet_destroy(&pkt);
        ASSERT_EQ(kr_mov_read_seek(in.s, 1, target, NXSEEK_FLAG_BACKWARD), 0);
        const auto after = read_all(in.s);
        int video = 0;
        for (const Pkt &p : after) {
            // Identical bytes (silent audio frames) may stand at several times.
            auto [lo, hi] = whole.equal_range(std::make_pair(p.stream, p.crc));
            ASSERT_NE(lo, hi);
            bool found = false;
            for (auto it = lo; it != hi; ++it)
                found |= it->second.pts == p.pts && it->second.dts == p.dts;
            EXPECT_TRUE(found) << "stream " << p.stream << " dts " << p.dts << " pts " << p.pts;
            video += p.stream == 0;
        }
        EXPECT_GT(video, 10);
    }
}

TEST(MovFiles, PcmPayloadIsTheWholeTrackInOrder)
{
    const Bytes file = read_file(test_data_path("h264-pcm-s16le.mov"));
    MovInput in(file);
    ASSERT_EQ(in.ret, 0);
    NXPacket *pkt = nx_packet_create();
    uint32_t crc = 0xFFFFFFFFu;
    int packets = 0;
    while (kr_mov_read_packet(in.s, pkt) >= 0) {
        if (pkt->stream_index == 1) {
            crc = nx_crc(nx_crc_get_table(NX_CRC_32_IEEE_LE), crc, pkt->data,
                         static_cast<size_t>(pkt->size));
            packets++;
        }
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    EXPECT_EQ(packets, 50); // three chunks of 13440 samples and one of 7680
    EXPECT_EQ(crc ^ 0xFFFFFFFFu, 0x2d5693bcu);
}

TEST(MovFiles, BFramesGetCompositionOffsets)
{
    MovInput in(read_file(test_data_path("h264-high-cabac-bframes.mp4")));
    ASSERT_EQ(in.ret, 0);
    auto pkts = read_all(in.s);
    ASSERT_EQ(pkts.size(), 30u);
    bool reordered = false;
    int64_t min_pts = INT64_MAX;
    for (size_t i = 0; i + 1 < pkts.size(); i++) {
        EXPECT_LT(pkts[i].dts, pkts[i + 1].dts);
        EXPECT_GE(pkts[i].pts, pkts[i].dts);
        reordered |= pkts[i].pts > pkts[i + 1].pts;
        min_pts = std::min(min_pts, pkts[i].pts);
    }
    EXPECT_TRUE(reordered);
    // The edit starts at the first presentation time: it becomes 0.
    EXPECT_EQ(min_pts, 0);
}

TEST(MovFiles, EmptyEditDelaysTheVideoOfTheEditListFile)
{
    MovInput in(read_file(test_data_path("h264-mp3-editlist.mp4")));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, 2u);
    NXStream *v = in.s->streams[0];
    // 1500 movie units of empty edit, in the track's time scale.
    const int movie_scale = static_cast<KRMovContext *>(in.s->priv_data)->time_scale;
    EXPECT_EQ(v->start_time, nx_rescale(1500, v->time_base.den, movie_scale));
    EXPECT_GT(v->start_time, 0);
    auto pkts = read_all(in.s);
    int64_t first_video_pts = INT64_MAX;
    for (const Pkt &p : pkts)
        if (p.stream == 0 && !(p.flags & NX_PKT_FLAG_DISCARD))
            first_video_pts = std::min(first_video_pts, p.pts);
    EXPECT_EQ(first_video_pts, v->start_time);
}

TEST(MovFiles, SeekToTimeLandsOnPrecedingKeyFrame)
{
    MovInput in(read_file(test_data_path("h264-main-aac.mp4")));
    ASSERT_EQ(in.ret, 0);
    NXStream *v = in.s->streams[0];
    const KRStreamInternal *sti = kr_sti(v);
    // Pick the middle of the file: the sample found must be a key frame at
    // or before the time.
    const int64_t ts = sti->index_entries[sti->nb_index_entries / 2].timestamp;
    ASSERT_EQ(kr_mov_read_seek(in.s, 0, ts, NXSEEK_FLAG_BACKWARD), 0);
    const int sample = in.track(0)->current_sample;
    EXPECT_TRUE(sti->index_entries[sample].flags & NX_INDEX_FLAG_KEYFRAME);
    EXPECT_LE(sti->index_entries[sample].timestamp, ts);
    NXPacket *pkt = nx_packet_create();
    ASSERT_EQ(kr_mov_read_packet(in.s, pkt), 0);
    nx_packet_destroy(&pkt);
    EXPECT_EQ(kr_mov_read_seek(in.s, 7, 0, 0), NXERROR_INVALIDDATA);
}

} // namespace
