// MOV files whose tracks claim the same bytes. Crafted ones whose cost
// would multiply with their track count (a thousand tracks over one mdat,
// a sample a byte; tracks over a file without media data; edit lists
// showing shared samples again and again), each beside its one-track twin,
// and legitimate shapes that are copied whole: a reference movie whose
// other track's chunk offsets are offsets in another file, and two PCM
// tracks, one starting inside the other's chunk. Per row the exit status,
// the last line naming the loss, the packets of the tracks that must be
// whole against each copied on its own, and, through the library, the index
// entries summed over every stream: they follow the file's bytes, not its
// track count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/mov.h"
#include "libnxformat/nxformat.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/krtools/stream_packets.h"
#include "tests/libnxformat/box_builder.h"
#include "tests/support/bytes.h"
#include "tests/support/log_capture.h"
#include "tests/support/mov_pcm8_track.h"
#include "tests/support/mp4_box_edit.h"
#include "tests/support/mp4_boxes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The media data the one-byte tracks share, and a sample's duration (the
// H.264 track's time scale is 3000: 30 samples a second).
constexpr uint32_t kSharedBytes = 100 << 10;
constexpr uint32_t kDelta = 100;

// The H.264 + PCM test file: 4 chunks a track, the PCM's of 13,440, 13,440,
// 13,440 and 7,680 samples of 4 bytes; the index at the end.
Bytes source()
{
    return read_file_bytes(test_data_path("h264-pcm-s16le.mov"));
}

Bytes append(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A sample description of raw video of one pixel of 8-bit gray: a sample
// is a byte, and probing the stream decodes none.
Bytes gray_pixel()
{
    BoxBytes e;
    e.zeros(6).u16(1).zeros(16).u16(1).u16(1).u32(0x480000).u32(0x480000).u32(0).u16(1);
    e.zeros(32).u16(40).u16(0xFFFF);
    BoxBytes p;
    p.u32(0).u32(1).append(box("raw ", e));
    return box("stsd", p).b;
}

// The video track of the source as one pixel of gray, one chunk of `count`
// one-byte samples at `offset` (one stsc entry, a constant-size stsz), each
// a key sample, shown `edits` times over by its edit list (0: none).
Bytes one_byte_trak(const Bytes &src, uint32_t id, uint32_t offset, uint32_t count, uint32_t edits)
{
    const std::string stbl = "trak/mdia/minf/stbl/";
    Bytes t = mp4_box_bytes(src, "moov/trak", 0);
    t = replace_box(t, "trak/udta", 0, {});
    t = replace_box(t, "trak/edts", 0, {});
    t = replace_box(t, stbl + "stss", 0, {});
    t = replace_box(t, stbl + "stsd", 0, gray_pixel());
    t = replace_box(t, stbl + "stts", 0, full_box("stts", {1, count, kDelta}));
    t = replace_box(t, stbl + "stsc", 0, full_box("stsc", {1, 1, count, 1}));
    t = replace_box(t, stbl + "stsz", 0, full_box("stsz", {1, count}));
    t = replace_box(t, stbl + "stco", 0, stco_box({offset}));
    set_be32(&t, mp4_box_at(t, "trak/tkhd") + 20, id);
    const size_t mdhd = mp4_box_at(t, "trak/mdia/mdhd");
    set_be32(&t, mdhd + 24, count * kDelta);
    if (edits) {
        // Each edit shows every sample, in the movie's time scale (1000).
        const uint32_t span =
            static_cast<uint32_t>(uint64_t{count} * kDelta * 1000 / get_be32(t, mdhd + 20));
        std::vector<uint32_t> f{edits};
        for (uint32_t i = 0; i < edits; i++)
            f.insert(f.end(), {span, 0, 0x10000});
        const Bytes edts = plain_box("edts", full_box("elst", f));
        t = replace_box(t, "trak/tkhd", 0, append(mp4_box_bytes(t, "trak/tkhd"), edts));
    }
    return t;
}

// ftyp, an mdat of that payload (null: none), then the movie box of those
// tracks (the source's mvhd, of time scale 1000).
Bytes movie(const Bytes &src, const std::vector<Bytes> &traks, const Bytes *mdat)
{
    Bytes mvhd = mp4_box_bytes(src, "moov/mvhd");
    set_be32(&mvhd, 20, 1000);
    set_be32(&mvhd, mvhd.size() - 4, static_cast<uint32_t>(traks.size() + 1));
    Bytes moov = mvhd;
    for (const Bytes &t : traks)
        moov = append(moov, t);
    Bytes out = mp4_box_bytes(src, "ftyp");
    if (mdat)
        out = append(out, plain_box("mdat", *mdat));
    return append(out, plain_box("moov", moov));
}

// n one-byte tracks, each one chunk claiming every byte of one mdat of
// `count` bytes (the source's first) as its samples.
Bytes shared_tracks(uint32_t n, uint32_t count, uint32_t edits = 0)
{
    const Bytes src = source();
    const size_t mdat = mp4_box_path(src, "mdat")[0] + 8;
    const Bytes payload(src.begin() + static_cast<std::ptrdiff_t>(mdat),
                        src.begin() + static_cast<std::ptrdiff_t>(mdat + count));
    const uint32_t data = get_be32(src, 0) + 8; // after ftyp and the mdat's header
    std::vector<Bytes> traks;
    for (uint32_t i = 0; i < n; i++)
        traks.push_back(one_byte_trak(src, i + 1, data, count, edits));
    return movie(src, traks, &payload);
}

// n one-byte tracks claiming the file from offset 0, a sample a byte, in a
// file of no media data.
Bytes no_mdat_tracks(uint32_t n)
{
    const Bytes src = source();
    const auto build = [&](uint32_t count) {
        std::vector<Bytes> traks;
        for (uint32_t i = 0; i < n; i++)
            traks.push_back(one_byte_trak(src, i + 1, 0, count, 0));
        return movie(src, traks, nullptr);
    };
    return build(static_cast<uint32_t>(build(0).size()));
}

// A dref of one alias (not self-contained) to a file beside the movie.
Bytes alias_dref(const std::string &name)
{
    const std::string volume = "Macintosh HD", path = volume + ":Movies:" + name;
    BoxBytes a;
    a.u32(0).zeros(10);
    a.u8(static_cast<unsigned>(volume.size())).str(volume).zeros(27 - volume.size());
    a.zeros(12).u8(static_cast<unsigned>(name.size())).str(name).zeros(63 - name.size());
    a.zeros(16).u16(1).u16(1).zeros(16);
    a.u16(2).u16(static_cast<unsigned>(path.size())).str(path).zeros(path.size() & 1);
    a.u16(0xFFFF).u16(0);
    BoxBytes p;
    p.u32(0).u32(1).append(box("alis", a));
    return box("dref", p).b;
}

// A reference movie: the video's samples in another file through an alias,
// their offsets there inside this file's PCM chunks (or past this file's
// end), the PCM self-contained.
Bytes aliased_video(bool inside)
{
    const Bytes src = source();
    Bytes b = replace_box(src, "moov/trak/mdia/minf/dinf/dref", 0, alias_dref("clip.mov"));
    std::vector<uint32_t> there = stco_offsets(src, 1);
    for (uint32_t i = 0; i < there.size(); i++)
        there[i] = inside ? there[i] + 1000 : static_cast<uint32_t>(src.size()) + (i << 16);
    return replace_box(b, std::string(kStbl) + "stco", 0, stco_box(there));
}

// The PCM track twice, the copy's chunks starting half a chunk into the
// first's, its last holding what the mdat has room for.
Bytes pcm_half_chunk()
{
    constexpr uint32_t per_chunk = 13440, last_first = 7680, bytes = 4;
    const Bytes src = source();
    std::vector<uint32_t> starts = stco_offsets(src, 1);
    for (uint32_t &o : starts)
        o += per_chunk * bytes / 2;
    const size_t mdat = mp4_box_path(src, "mdat")[0];
    const size_t room = mdat + get_be32(src, mdat) - starts[3];
    const uint32_t last = std::min(last_first, static_cast<uint32_t>(room / bytes));
    const uint32_t n = 3 * per_chunk + last;
    const std::string stbl = "trak/mdia/minf/stbl/";
    Bytes copy = mp4_box_bytes(src, "moov/trak", 1);
    set_be32(&copy, mp4_box_at(copy, "trak/tkhd") + 20, 3);
    copy = replace_box(copy, stbl + "stts", 0, full_box("stts", {1, n, 1}));
    copy = replace_box(copy, stbl + "stsc", 0, full_box("stsc", {2, 1, per_chunk, 1, 4, last, 1}));
    copy = replace_box(copy, stbl + "stsz", 0, full_box("stsz", {bytes, n}));
    copy = replace_box(copy, stbl + "stco", 0, stco_box(starts));
    set_be32(&copy, mp4_box_at(copy, "trak/mdia/mdhd") + 24, n);
    return replace_box(src, "moov/trak", 1, append(mp4_box_bytes(src, "moov/trak", 1), copy));
}

// The 8-bit PCM track indexed a sample at a time, and a copy of its last
// half: a second track of 10,000 samples starting in the middle of the
// first's chunk.
Bytes pcm8_half()
{
    constexpr uint32_t n = kPcm8Samples / 2;
    const Bytes b = one_pcm8_track();
    const std::string stbl = "trak/mdia/minf/stbl/";
    Bytes copy = mp4_box_bytes(b, "moov/trak", 0);
    set_be32(&copy, mp4_box_at(copy, "trak/tkhd") + 20, 2);
    copy = replace_box(copy, stbl + "stts", 0, full_box("stts", {2, 1, 1, n - 1, 1}));
    copy = replace_box(copy, stbl + "stsc", 0, full_box("stsc", {1, 1, n, 1}));
    copy = replace_box(copy, stbl + "stsz", 0, full_box("stsz", {1, n}));
    copy = replace_box(copy, stbl + "stco", 0, stco_box({stco_offsets(b, 0)[0] + n}));
    return replace_box(b, "moov/trak", 0, append(mp4_box_bytes(b, "moov/trak", 0), copy));
}

// The file with only its track `keep`.
Bytes only_track(Bytes b, int keep)
{
    int traks = 0;
    while (!mp4_box_path(b, "moov/trak", traks).empty())
        traks++;
    for (int t = traks - 1; t >= 0; t--)
        if (t != keep)
            b = replace_box(b, "moov/trak", t, {});
    return b;
}

// The audio streams of a file before stream `index`.
int audio_before(const std::string &path, int index)
{
    NXFormatContext *ic = nullptr;
    if (nx_format_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return -1;
    int n = 0;
    for (int i = 0; i < index && i < static_cast<int>(ic->nb_streams); i++)
        n += ic->streams[i]->codecpar->codec_type == NXMEDIA_TYPE_AUDIO;
    nx_format_close_input(&ic);
    return n;
}

// The index of a file's audio stream that has n before it, -1 none. An
// output leaves out the streams that had no packets (a track whose samples
// are in a file not opened).
int nth_audio(const std::string &path, int n)
{
    NXFormatContext *ic = nullptr;
    if (n < 0 || nx_format_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return -1;
    int found = -1;
    for (unsigned i = 0; i < ic->nb_streams && found < 0; i++)
        if (ic->streams[i]->codecpar->codec_type == NXMEDIA_TYPE_AUDIO && !n--)
            found = static_cast<int>(i);
    nx_format_close_input(&ic);
    return found;
}

struct Row {
    const char *name;
    Bytes (*build)();
    const char *args; // beside -map 0 -c copy
    // Damaged: the copy fails, its last line naming the loss. Else it
    // succeeds and names none.
    bool damaged;
    // The file with one such track, whose first track's index this file's
    // first track keeps whole, whatever the others claim (null: none).
    Bytes (*twin)() = nullptr;
    // The index entries of every stream together, when the file is whole
    // (0: not checked).
    int64_t entries = 0;
    // The PCM tracks whose bytes are those of the track copied alone.
    std::vector<int> whole_pcm = {};
};

void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

Bytes one_track()
{
    return shared_tracks(1, kSharedBytes);
}

Bytes one_track_20_edits()
{
    return shared_tracks(1, kSharedBytes, 20);
}

Bytes one_track_500_edits()
{
    return shared_tracks(1, 2000, 500);
}

// Whether a line names a stream's loss: "stream N: ..." ending in what is
// lost or left out.
bool names_a_stream_loss(const std::string &line)
{
    for (size_t at = line.find("stream "); at != std::string::npos; at = line.find("stream ", at + 1)) {
        size_t i = at + 7;
        const size_t digits = i;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9')
            i++;
        if (i > digits && line.compare(i, 2, ": ") == 0 &&
            (line.find("lost", i) != std::string::npos || line.find("left out", i) != std::string::npos))
            return true;
    }
    return false;
}

const Row kRows[] = {
    // Each of 1,000 tracks one chunk claiming every byte of one 100 KB mdat
    // as a sample: a copy of one frame costs what their indexes cost.
    {"ThousandTracksOverOneMdat", [] { return shared_tracks(1000, kSharedBytes); }, "-frames:v 1",
     true, one_track},
    {"HundredTracksOverOneMdatCopiedWhole", [] { return shared_tracks(100, kSharedBytes); }, "",
     true, one_track},
    {"OneTrackOverOneMdat", one_track, "", false, nullptr, kSharedBytes},
    // 30 such tracks, each with 20 edits showing every sample again.
    {"ThirtyTracksOfTwentyEdits", [] { return shared_tracks(30, kSharedBytes, 20); }, "-frames:v 1",
     true, one_track_20_edits},
    {"OneTrackOfTwentyEdits", one_track_20_edits, "-frames:v 1", false, nullptr, 20 * kSharedBytes},
    // 300 tracks claiming the file from offset 0, which has no mdat: their
    // bytes are the file's header.
    {"ThreeHundredTracksWithoutMdat", [] { return no_mdat_tracks(300); }, "", true},
    {"OneTrackWithoutMdat", [] { return no_mdat_tracks(1); }, "", true},
    // 60 tracks of 500 edits over the same 2,000 one-byte samples.
    {"SixtyTracksOf500EditsOverSharedSamples", [] { return shared_tracks(60, 2000, 500); },
     "-frames:v 1", true, one_track_500_edits},
    {"OneTrackOf500Edits", one_track_500_edits, "-frames:v 1", false, nullptr, 500 * 2000},
    // A reference movie: the video's chunk offsets are offsets in the file
    // its alias names and bound nothing here; the PCM is whole.
    {"AliasTrackOffsetsInsideThePcm", [] { return aliased_video(true); }, "", false, nullptr, 0, {1}},
    {"AliasTrackOffsetsPastTheEnd", [] { return aliased_video(false); }, "", false, nullptr, 0, {1}},
    // Two PCM tracks over the same bytes, one starting inside the other's
    // chunk: both whole.
    {"PcmTrackStartingHalfAChunkIntoAnother", pcm_half_chunk, "", false, nullptr, 0, {1, 2}},
    {"Pcm8TrackStartingHalfwayIntoAnother", pcm8_half, "", false, nullptr,
     kPcm8Samples + kPcm8Samples / 2, {0, 1}},
};

struct Index {
    int64_t entries = 0;    // over every stream
    uint64_t timing = 0;    // timing entries allocated, over every stream
    int64_t chunks = 0;     // the chunks the tables list
    int64_t edits = 0;      // the edits the lists hold
    int64_t most_edits = 0; // of one track
    int64_t first = -1;     // the first stream's entries
};

// The indexes of a file's streams, through the library.
Index index_of(const std::string &path)
{
    Index x;
    NXFormatContext *ic = nullptr;
    EXPECT_EQ(nx_format_open_input(&ic, path.c_str(), nullptr, nullptr), 0);
    if (!ic)
        return x;
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        const KRMovTrack *sc = kr_mov_track(ic->streams[i]);
        EXPECT_TRUE(sc);
        if (!sc)
            continue;
        const int64_t n = kr_sti(ic->streams[i])->nb_index_entries;
        x.entries += n;
        x.timing += sc->tts_allocated_size / sizeof(KRMovTimeToSample);
        x.chunks += sc->chunk_count;
        x.edits += sc->elst_count;
        x.most_edits = std::max<int64_t>(x.most_edits, sc->elst_count);
        if (!i)
            x.first = n;
    }
    nx_format_close_input(&ic);
    return x;
}

// The index entries a file of `file` bytes may give, over all its tracks:
// each byte once as its own track's, once more as bytes tracks share, and
// each chunk's first sample. An edit list shows those again, each edit at
// most once; beyond 16 entries a sample and edit, its work draws on a pool
// the file's tracks share, of a few million entries.
int64_t entry_bound(int64_t file, const Index &x)
{
    const int64_t tables = 2 * file + x.chunks;
    if (!x.most_edits)
        return tables;
    return std::min(tables * x.most_edits, 16 * (tables + x.edits) + (int64_t{1} << 23));
}

class TrackCountClaims : public DamagedFixture<Row> {};

TEST_P(TrackCountClaims, CostFollowsTheFileAndSharedBytesStayWhole)
{
    const Row &r = GetParam();
    const Bytes file = r.build();
    ASSERT_FALSE(file.empty());
    const std::string in = dir + "in.mov";
    write_file_bytes(in, file);

    int code = 0;
    const std::string log =
        korvid("-i '" + in + "' -map 0 " + r.args + " -c copy -f mov '" + dir + "out.mov'", &code);
    const std::string last = last_line(log);
    std::printf("[ claims   ] %-40s exit %3d  %.160s\n", r.name, code, last.c_str());
    // A run that does not end stops the test here: the index of a file
    // whose cost multiplies would not be built in this process either.
    ASSERT_NE(code, 124) << "timed out";
    if (r.damaged) {
        EXPECT_NE(code, 0);
        EXPECT_TRUE(names_a_stream_loss(last)) << log;
    } else {
        EXPECT_EQ(code, 0) << log;
        EXPECT_EQ(log.find(" lost"), std::string::npos) << log;
        EXPECT_EQ(log.find("is damaged"), std::string::npos) << log;
    }

    // Each PCM track that must be whole against its track copied alone.
    for (int stream : r.whole_pcm) {
        SCOPED_TRACE("stream " + std::to_string(stream));
        const std::string alone = dir + "alone.mov", alone_out = dir + "alone-out.mov";
        write_file_bytes(alone, only_track(file, stream));
        int alone_code = 0;
        korvid("-i '" + alone + "' -map 0 -c copy -f mov '" + alone_out + "'", &alone_code);
        ASSERT_EQ(alone_code, 0);
        const int out_stream = nth_audio(dir + "out.mov", audio_before(in, stream));
        ASSERT_GE(out_stream, 0);
        const std::vector<Packet> want = packets(alone_out, NXMEDIA_TYPE_AUDIO, 0);
        const std::vector<Packet> got = packets(dir + "out.mov", NXMEDIA_TYPE_AUDIO, out_stream);
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(joined(got) == joined(want))
            << joined(got).size << " bytes of " << joined(want).size;
    }

    // The indexes, through the library: together no more than the file's
    // bytes can back, whatever its track count.
    const Index x = index_of(in);
    const int64_t bound = entry_bound(static_cast<int64_t>(file.size()), x);
    std::printf("[ claims   ] %-40s %lld index entries of at most %lld\n", r.name,
                static_cast<long long>(x.entries), static_cast<long long>(bound));
    EXPECT_LE(x.entries, bound);
    // The timing tables grow twofold.
    EXPECT_LE(x.timing, 2 * static_cast<uint64_t>(bound));
    if (r.entries) {
        EXPECT_EQ(x.entries, r.entries);
    }
    if (r.twin) {
        const std::string twin = dir + "twin.mov";
        write_file_bytes(twin, r.twin());
        EXPECT_EQ(x.first, index_of(twin).first) << "the first track is not whole";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, TrackCountClaims, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
