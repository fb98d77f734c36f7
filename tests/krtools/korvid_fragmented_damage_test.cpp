// Fragmented MP4 files changed in one field, made at test time from
// tests/data/h264-aac-fragmented.mp4: a trailing box whose 64-bit size is
// near or past 2^63, empty samples in a trun, truns without per-sample
// fields that claim millions of samples. Per case the exit status, the last
// line, and the packets against the copy of the intact file; for the
// claims, through the library, the size of each stream's index. Built from
// nothing: PCM tracks whose truns without per-sample fields share one mdat.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "libnxformat/demux.h"
#include "tests/krtools/file_packets.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/libnxformat/mov_frag_builder.h"
#include "tests/support/bytes.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes source()
{
    return read_file_bytes(test_data_path("h264-aac-fragmented.mp4"));
}

// The offsets of the top-level boxes of a type.
std::vector<size_t> top_level(const Bytes &b, const char *type)
{
    std::vector<size_t> out;
    for (size_t at = 0; at + 8 <= b.size() && get_be32(b, at) >= 8; at += get_be32(b, at))
        if (!memcmp(&b[at + 4], type, 4))
            out.push_back(at);
    return out;
}

// The offset of the first box of a type inside the box at `parent`, 0 when
// there is none.
size_t child(const Bytes &b, size_t parent, const char *type)
{
    const size_t end = std::min(b.size(), parent + get_be32(b, parent));
    for (size_t at = parent + 8; at + 8 <= end && get_be32(b, at) >= 8; at += get_be32(b, at))
        if (!memcmp(&b[at + 4], type, 4))
            return at;
    return 0;
}

void put32(Bytes *b, uint32_t v)
{
    b->resize(b->size() + 4);
    set_be32(b, b->size() - 4, v);
}

class FragmentedDamage : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        std::string tmpl = ::testing::TempDir() + "korvid_fragdamage_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl + "/";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Copies the bytes given, as a file, with the program: its exit status
    // and log; the output is out.mp4 (in the format the options name).
    int copy(const Bytes &in, std::string *log, const std::string &options = "-c copy -f mp4")
    {
        write_file_bytes(dir + "in.mp4", in);
        int status = 0;
        *log = run_command("timeout 60 " + std::string(KORVID_EXE) +
                               " -nostdin -hide_banner -y -i '" + dir + "in.mp4' " + options +
                               " '" + dir + "out.mp4' </dev/null 2>&1",
                           &status);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::printf("[ fragment ] exit %3d  %s\n", code, last_line(*log).c_str());
        return code;
    }

    // The packets of the intact file's copy.
    std::vector<FilePacket> intact()
    {
        std::string log;
        EXPECT_EQ(copy(source(), &log), 0) << log;
        std::filesystem::rename(dir + "out.mp4", dir + "intact.mp4");
        return file_packets(dir + "intact.mp4");
    }
};

// ---------------------------------------------------------------- box sizes

class TrailingBoxSize : public FragmentedDamage, public ::testing::WithParamInterface<uint64_t> {};

// A box after the last fragment with a 64-bit size past the end of the
// file, near or past 2^63, where adding its header to the size once
// overflowed: the file is cut there, whatever the size, and the run says so
// with every sample copied.
TEST_P(TrailingBoxSize, IsNamedAsTheCut)
{
    const std::vector<FilePacket> want = intact();
    ASSERT_FALSE(want.empty());
    Bytes b = source();
    const size_t at = b.size();
    put32(&b, 1);
    b.insert(b.end(), {'f', 'r', 'e', 'e'});
    put32(&b, static_cast<uint32_t>(GetParam() >> 32));
    put32(&b, static_cast<uint32_t>(GetParam()));
    std::string log;
    const int code = copy(b, &log);
    EXPECT_EQ(code, 183) << log;
    char text[96];
    snprintf(text, sizeof(text), "the file is truncated: it ends inside the box at 0x%zx", at);
    EXPECT_NE(last_line(log).find(text), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    EXPECT_TRUE(file_packets(dir + "out.mp4") == want);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TrailingBoxSize,
                         ::testing::Values(UINT64_C(1) << 62, UINT64_C(0x8000000000000000),
                                           UINT64_C(0x8000000000000001),
                                           UINT64_C(0x8000000000000002),
                                           UINT64_C(0x8000000000000003),
                                           UINT64_C(0x8000000000000004),
                                           UINT64_C(0x8000000000000005),
                                           UINT64_C(0x8000000000000006),
                                           UINT64_C(0x8000000000000007),
                                           UINT64_C(0x8000000000000008), UINT64_MAX),
                         [](const ::testing::TestParamInfo<uint64_t> &info) {
                             char name[32];
                             snprintf(name, sizeof(name), "Size%016" PRIx64, info.param);
                             return std::string(name);
                         });

// ------------------------------------------------------------ empty samples

// The last fragment's trun with three empty samples more: one of no
// duration before the first, one after the middle sample taking half of
// its duration, one of no duration after the last. The data offset, trun,
// traf and moof follow; the mfra's offsets, all before, stay right.
Bytes empty_samples_in_last_trun(Bytes b)
{
    const size_t moof = top_level(b, "moof").back();
    const size_t traf = child(b, moof, "traf");
    const size_t trun = child(b, traf, "trun");
    if (!traf || !trun)
        return {};
    const uint32_t flags = get_be32(b, trun + 8) & 0xFFFFFF;
    const uint32_t n = get_be32(b, trun + 12);
    // Per sample: duration, size, flags, composition offset, as present.
    if (!(flags & 0x001) || (flags & 0x300) != 0x300 || n < 2)
        return {};
    const size_t fixed = 16 + 4 + (flags & 0x004 ? 4 : 0);
    const size_t each = 4 * static_cast<size_t>(__builtin_popcount(flags & 0xF00));
    auto entry = [&](uint32_t i) {
        return Bytes(b.begin() + static_cast<std::ptrdiff_t>(trun + fixed + i * each),
                     b.begin() + static_cast<std::ptrdiff_t>(trun + fixed + (i + 1) * each));
    };
    auto empty = [&](uint32_t like, uint32_t duration) {
        Bytes e = entry(like);
        set_be32(&e, 0, duration);
        set_be32(&e, 4, 0);
        return e;
    };
    Bytes entries = empty(0, 0);
    auto add = [&](const Bytes &e) { entries.insert(entries.end(), e.begin(), e.end()); };
    for (uint32_t i = 0; i < n; i++) {
        Bytes e = entry(i);
        const uint32_t d = get_be32(e, 0);
        if (i == n / 2)
            set_be32(&e, 0, d - d / 2);
        add(e);
        if (i == n / 2)
            add(empty(i, d / 2));
    }
    add(empty(n - 1, 0));

    const uint32_t more = static_cast<uint32_t>(3 * each);
    for (size_t box : {moof, traf, trun})
        set_be32(&b, box, get_be32(b, box) + more);
    set_be32(&b, trun + 12, n + 3);
    set_be32(&b, trun + 16, get_be32(b, trun + 16) + more);
    const auto from = b.begin() + static_cast<std::ptrdiff_t>(trun + fixed);
    b.erase(from, from + static_cast<std::ptrdiff_t>(n * each));
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(trun + fixed), entries.begin(), entries.end());
    return b;
}

// Empty samples are passed over: every other sample is copied whole, at
// its own time, and the run succeeds.
TEST_F(FragmentedDamage, EmptySamplesInATrunArePassedOver)
{
    const std::vector<FilePacket> want = intact();
    const Bytes b = empty_samples_in_last_trun(source());
    ASSERT_FALSE(b.empty());
    std::string log;
    EXPECT_EQ(copy(b, &log), 0) << log;
    const std::vector<FilePacket> got = file_packets(dir + "out.mp4");
    ASSERT_EQ(got.size(), want.size()) << log;
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_TRUE(got[i] == want[i]) << "packet " << i << " dts " << got[i].dts << "/"
                                       << want[i].dts;
}

// ---------------------------------------------------------------- claims

constexpr uint32_t kClaimed = 4194304;

// Every trun replaced by one without per-sample fields claiming 4,194,304
// samples at its data offset, a free box keeping the fragment's size; the
// track defaults give samples of one byte. Into *data, per track, the bytes
// of the media data after its fragments.
Bytes truns_claiming_millions(Bytes b, std::map<uint32_t, uint64_t> *data)
{
    const size_t mvex = child(b, top_level(b, "moov").at(0), "mvex");
    for (size_t at = mvex + 8; mvex && at + 32 <= mvex + get_be32(b, mvex); at += get_be32(b, at)) {
        if (memcmp(&b[at + 4], "trex", 4))
            continue;
        set_be32(&b, at + 20, get_be32(b, at + 12) == 1 ? 100 : 1024); // duration
        set_be32(&b, at + 24, 1);                                      // size
    }
    for (size_t moof : top_level(b, "moof")) {
        const size_t traf = child(b, moof, "traf");
        const size_t trun = child(b, traf, "trun");
        const size_t tfhd = child(b, traf, "tfhd");
        const size_t mdat = moof + get_be32(b, moof);
        if (!trun || !tfhd || mdat + 8 > b.size() || memcmp(&b[mdat + 4], "mdat", 4))
            return {};
        (*data)[get_be32(b, tfhd + 12)] += get_be32(b, mdat) - 8;
        const uint32_t size = get_be32(b, trun), offset = get_be32(b, trun + 16);
        Bytes with;
        for (uint32_t v : {20u, 0x7472756Eu, 0x000001u, kClaimed, offset})
            put32(&with, v);
        put32(&with, size - 20);
        with.insert(with.end(), {'f', 'r', 'e', 'e'});
        with.resize(size, 0);
        std::copy(with.begin(), with.end(), b.begin() + static_cast<std::ptrdiff_t>(trun));
    }
    return b;
}

// The claims cost what the bytes of each fragment's media data hold: no
// sample of a trun lies past its own mdat, the rest are named as lost.
TEST_F(FragmentedDamage, TrunClaimsAreHeldToTheirFragmentsMediaData)
{
    std::map<uint32_t, uint64_t> data;
    const Bytes b = truns_claiming_millions(source(), &data);
    ASSERT_FALSE(b.empty());
    ASSERT_EQ(data.size(), 2u);
    std::string log;
    EXPECT_EQ(copy(b, &log), 183) << log;
    EXPECT_NE(last_line(log).find("a trun places"), std::string::npos) << log;
    EXPECT_NE(last_line(log).find("where its fragment's media data"), std::string::npos) << log;

    NXFormatContext *ic = nullptr;
    ASSERT_EQ(nx_format_open_input(&ic, (dir + "in.mp4").c_str(), nullptr, nullptr), 0);
    ASSERT_EQ(ic->nb_streams, 2u);
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        const uint64_t bytes = data[static_cast<uint32_t>(ic->streams[i]->id)];
        EXPECT_GT(bytes, 0u) << "stream " << i;
        EXPECT_LE(static_cast<uint64_t>(kr_sti(ic->streams[i])->nb_index_entries), bytes)
            << "stream " << i;
    }
    nx_format_close_input(&ic);
}

// ----------------------------------------------------- claims over tracks

// PCM tracks whose truns, without per-sample fields, place their samples
// in one mdat. What the file costs follows its bytes over all its tracks:
// bytes claimed a second time, and empty samples, draw on one pool of as
// many samples as the file has bytes.
struct SharedClaim {
    const char *name;
    movbuild::Bytes (*build)();
    int exit;
    const char *last_line; // what the last line names, when the run fails
    // The bytes copied per stream (empty: not compared).
    std::vector<uint64_t> stream_bytes;
};

void PrintTo(const SharedClaim &k, std::ostream *os)
{
    *os << k.name;
}

constexpr uint32_t kMdatBytes = 4000;

// `tracks` tracks of samples of `size` bytes, each trun claiming `count`
// of them at the mdat's first byte.
movbuild::Bytes tracks_over_one_mdat(uint32_t tracks, uint32_t size, uint32_t count)
{
    using namespace movbuild;
    auto trafs = [&](int32_t data_at) {
        Bytes out;
        for (uint32_t id = 1; id <= tracks; id++)
            out = cat({out, traf_from_moof(id, trun_plain(count, true, data_at))});
        return out;
    };
    Bytes data(kMdatBytes);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7);
    return cat({pcm_movie(tracks, size), moof_then_mdat(trafs, data)});
}

// Track 1's samples take the mdat's first half, placed by its trun; track
// 2's trun claims 2^32 - 1 samples from the mdat's start, over track 1's
// bytes and past the mdat's end. Its traf comes first or last.
movbuild::Bytes intact_beside_damaged(bool damaged_first)
{
    using namespace movbuild;
    auto trafs = [&](int32_t data_at) {
        const Bytes intact = traf_from_moof(1, trun_plain(kMdatBytes / 4, true, data_at));
        const Bytes damaged = traf_from_moof(2, trun_plain(0xFFFFFFFFu, true, data_at));
        return damaged_first ? cat({damaged, intact}) : cat({intact, damaged});
    };
    return cat({pcm_movie(2, 2), moof_then_mdat(trafs, Bytes(kMdatBytes, 3))});
}

class SharedClaims : public FragmentedDamage, public ::testing::WithParamInterface<SharedClaim> {};

TEST_P(SharedClaims, CostFollowsTheFileAndIntactTracksStayWhole)
{
    const SharedClaim &k = GetParam();
    const Bytes in = k.build();
    std::string log;
    EXPECT_EQ(copy(in, &log, "-map 0 -c copy -f mov"), k.exit) << last_line(log);
    if (k.exit) {
        EXPECT_NE(last_line(log).find(k.last_line), std::string::npos) << last_line(log);
    }
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    if (!k.stream_bytes.empty()) {
        std::vector<uint64_t> got(k.stream_bytes.size());
        for (const FilePacket &p : file_packets(dir + "out.mp4"))
            if (static_cast<size_t>(p.stream) < got.size())
                got[static_cast<size_t>(p.stream)] += static_cast<uint64_t>(p.size);
        EXPECT_EQ(got, k.stream_bytes);
    }

    // The index costs what the file's bytes hold, whatever the tracks
    // claim: the samples indexed, and the entries allocated for them on
    // the way (empty samples among them), counted over all streams.
    NXFormatContext *ic = nullptr;
    ASSERT_EQ(nx_format_open_input(&ic, (dir + "in.mp4").c_str(), nullptr, nullptr), 0);
    uint64_t indexed = 0, allocated = 0;
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        indexed += static_cast<uint64_t>(kr_sti(ic->streams[i])->nb_index_entries);
        allocated += kr_sti(ic->streams[i])->index_entries_allocated_size / sizeof(KRIndexEntry);
    }
    nx_format_close_input(&ic);
    EXPECT_LE(indexed, in.size());
    EXPECT_LE(allocated, 2 * in.size());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SharedClaims,
    ::testing::Values(
        // 500 tracks of empty samples over 4000 bytes, each trun placing
        // as many as the mdat has bytes: the first tracks take the file's
        // worth, the others lose theirs.
        SharedClaim{"EmptySamplesOf500Tracks", [] { return tracks_over_one_mdat(500, 0, kMdatBytes); },
                    183, "empty samples beyond what the file of", {}},
        // 100 tracks of 2-byte samples over the same 4000 bytes.
        SharedClaim{"SamplesOf100TracksOverTheSameBytes",
                    [] { return tracks_over_one_mdat(100, 2, kMdatBytes / 2); }, 183,
                    "samples on bytes other samples claim too, beyond what the file of", {}},
        // Two tracks over the same bytes, which take most of the file:
        // both are whole.
        SharedClaim{"TwoTracksOverTheSameBytes", [] { return tracks_over_one_mdat(2, 2, kMdatBytes / 2); },
                    0, "", {kMdatBytes, kMdatBytes}},
        // The damaged track loses what lies past the mdat; the intact one
        // keeps every sample, in either order.
        SharedClaim{"IntactTrackBeforeADamagedOne", [] { return intact_beside_damaged(false); }, 183,
                    "where its fragment's media data", {kMdatBytes / 2, kMdatBytes}},
        SharedClaim{"IntactTrackAfterADamagedOne", [] { return intact_beside_damaged(true); }, 183,
                    "where its fragment's media data", {kMdatBytes / 2, kMdatBytes}}),
    [](const ::testing::TestParamInfo<SharedClaim> &info) { return std::string(info.param.name); });

// ------------------------------------------------- fragments and their trak

// Two PCM tracks of 2-byte samples, all in fragments, the track defaults
// first in the movie header; track 2 has no media header. With `nested`,
// its trak holds a fragment of its own track and the media data after it,
// read before the track's tables are whole. Track 1's fragment follows the
// movie header.
movbuild::Bytes trak_holding_its_fragment(bool nested)
{
    using namespace movbuild;
    Bytes inner;
    if (nested) {
        auto trafs = [](int32_t at) { return traf_from_moof(2, trun_plain(100, true, at)); };
        inner = moof_then_mdat(trafs, Bytes(200, 9));
    }
    const Bytes trak2 = box("trak", cat({tkhd(2, 0, 0),
                                         box("mdia", cat({hdlr("soun"),
                                                          box("minf", stbl(pcm_stsd(), Table{}))})),
                                         inner}));
    const Bytes moov = box("moov", cat({mvhd(48000, 0), mvex({{1, 1, 2, 0}, {2, 1, 2, 0}}),
                                        frag_trak(1, "soun", 48000, pcm_stsd()), trak2}));
    Bytes data(kMdatBytes);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 13);
    auto trafs = [](int32_t at) { return traf_from_moof(1, trun_plain(kMdatBytes / 2, true, at)); };
    return cat({ftyp("iso6"), moov, moof_then_mdat(trafs, data)});
}

TEST_F(FragmentedDamage, AFragmentInsideItsOwnTrakIsNamedAndTheOtherTrackIsWhole)
{
    std::string log;
    ASSERT_EQ(copy(trak_holding_its_fragment(false), &log, "-map 0 -c copy -f mov"), 0) << log;
    std::vector<FilePacket> want;
    for (const FilePacket &p : file_packets(dir + "out.mp4"))
        if (p.stream == 0)
            want.push_back(p);
    int64_t bytes = 0;
    for (const FilePacket &p : want)
        bytes += p.size;
    ASSERT_EQ(bytes, kMdatBytes);

    EXPECT_EQ(copy(trak_holding_its_fragment(true), &log, "-map 0 -c copy -f mov"), 183) << log;
    EXPECT_NE(last_line(log).find("stream 1: the fragment ('moof') at 0x"), std::string::npos)
        << log;
    EXPECT_NE(last_line(log).find("lies inside the 'trak' of its track 2: its samples are lost"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    std::vector<FilePacket> got;
    for (const FilePacket &p : file_packets(dir + "out.mp4"))
        if (p.stream == 0)
            got.push_back(p);
    EXPECT_TRUE(got == want);
}

// --------------------------------------------- many tracks, one a fragment

// `fragments` fragments of one 2-byte sample each, over `tracks` PCM
// tracks in turn.
movbuild::Bytes one_track_a_fragment(uint32_t tracks, uint32_t fragments)
{
    using namespace movbuild;
    Bytes out = pcm_movie(tracks, 2);
    for (uint32_t n = 0; n < fragments; n++) {
        const uint32_t track = n % tracks + 1;
        auto moof = [&](int32_t at) {
            return box("moof", cat({box("mfhd", full(0, {n + 1})),
                                    traf_from_moof(track, trun_plain(1, true, at))}));
        };
        const Bytes sample{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
        out = cat({out, moof(static_cast<int32_t>(moof(0).size() + 8)), box("mdat", sample)});
    }
    return out;
}

// The fragment index holds an entry for each track a fragment holds, not
// for each track of the file: 100 tracks over 1,000 fragments of one track
// each cost 1,000 entries, and every sample is copied.
TEST_F(FragmentedDamage, ManyTracksInFragmentsOfOneTrackEach)
{
    constexpr uint32_t kTracks = 100, kFragments = 1000;
    std::string log;
    ASSERT_EQ(copy(one_track_a_fragment(kTracks, kFragments), &log, "-map 0 -c copy -f mov"), 0)
        << log;
    std::vector<int> per_stream(kTracks);
    const auto packets = file_packets(dir + "out.mp4");
    ASSERT_EQ(packets.size(), kFragments);
    for (const FilePacket &p : packets) {
        ASSERT_LT(static_cast<uint32_t>(p.stream), kTracks);
        per_stream[static_cast<size_t>(p.stream)]++;
        EXPECT_EQ(p.size, 2);
    }
    EXPECT_EQ(per_stream, std::vector<int>(kTracks, kFragments / kTracks));

    NXFormatContext *ic = nullptr;
    ASSERT_EQ(nx_format_open_input(&ic, (dir + "in.mp4").c_str(), nullptr, nullptr), 0);
    NXPacket *pkt = nx_packet_create();
    uint32_t read = 0;
    for (; nx_read_frame(ic, pkt) >= 0; read++) {
        // In file order: fragment n holds sample n of track n % 100 + 1.
        EXPECT_EQ(static_cast<uint32_t>(pkt->stream_index), read % kTracks);
        ASSERT_EQ(pkt->size, 2);
        EXPECT_EQ(pkt->data[0] | pkt->data[1] << 8, static_cast<int>(read & 0xffff));
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    EXPECT_EQ(read, kFragments);
    const KRMovFragmentIndex &fi = static_cast<KRMovContext *>(ic->priv_data)->frag_index;
    EXPECT_EQ(fi.nb_items, static_cast<int>(kFragments));
    EXPECT_EQ(fi.nb_info, static_cast<int>(kFragments));
    nx_format_close_input(&ic);
}

} // namespace
