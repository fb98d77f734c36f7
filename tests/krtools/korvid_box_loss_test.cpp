// The program copying MP4/MOV files that lost one box (its type renamed
// 'free', as a flipped bit or a torn write leaves it), made at test time
// from the test files: per row the exit status, the last line, and every
// packet of the copy's tracks with its times against the copy of the
// intact file. A track that can be recovered keeps every sample at its own
// time; one that cannot is named and left out, the others copied whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/utils.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/krtools/korvid_read_via.h"
#include "tests/libnxformat/mov_builder.h"
#include "tests/support/bytes.h"
#include "tests/support/log_capture.h"
#include "tests/support/mp4_boxes.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Packet {
    std::string data;
    int64_t pts, dts, duration;
    int flags;
    bool operator==(const Packet &) const = default;
};

struct Track {
    NXRational time_base;
    std::vector<Packet> packets;
};

// The packets of a file by codec type ("video", "audio"), their times in
// the stream's time base; empty when it does not open. Raw samples are
// packed as the interleaving falls: packets that go on where the last
// ended, each lasting its samples, are read as one.
std::map<std::string, Track> tracks_of(const std::string &path)
{
    std::map<std::string, Track> out;
    NXFormatContext *ic = nullptr;
    if (nx_format_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return out;
    NXPacket *pkt = nx_packet_create();
    while (nx_read_frame(ic, pkt) >= 0) {
        const NXStream *st = ic->streams[pkt->stream_index];
        Track &t = out[nx_get_media_type_string(st->codecpar->codec_type)];
        t.time_base = st->time_base;
        const std::string data(reinterpret_cast<const char *>(pkt->data), pkt->size);
        const int frame = nx_exact_bits_per_sample(st->codecpar->codec_id) / 8 *
                          st->codecpar->ch_layout.nb_channels;
        Packet *last = t.packets.empty() ? nullptr : &t.packets.back();
        if (frame > 0 && last && pkt->size == pkt->duration * frame &&
            pkt->pts == last->pts + last->duration && pkt->dts == last->dts + last->duration) {
            last->data += data;
            last->duration += pkt->duration;
        } else {
            t.packets.push_back({data, pkt->pts, pkt->dts, pkt->duration, pkt->flags});
        }
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&ic);
    return out;
}

// The track's times counted from its first packet's: where another track
// is lost, the copy may start this one earlier.
Track from_its_start(Track t)
{
    const int64_t start = t.packets.empty() ? 0 : t.packets[0].dts;
    for (Packet &p : t.packets) {
        p.pts -= start;
        p.dts -= start;
    }
    return t;
}

// The first packet of two tracks that differs, or "" when they are alike.
std::string first_difference(const Track &got, const Track &want)
{
    std::ostringstream s;
    if (got.time_base.num != want.time_base.num || got.time_base.den != want.time_base.den)
        s << "time base " << got.time_base.num << "/" << got.time_base.den << " instead of "
          << want.time_base.num << "/" << want.time_base.den;
    else if (got.packets.size() != want.packets.size())
        s << got.packets.size() << " packets instead of " << want.packets.size();
    for (size_t i = 0; s.str().empty() && i < want.packets.size(); i++) {
        const Packet &a = got.packets[i], &b = want.packets[i];
        if (!(a == b))
            s << "packet " << i << ": " << a.data.size() << " bytes, pts " << a.pts << ", dts "
              << a.dts << ", duration " << a.duration << " instead of " << b.data.size()
              << " bytes, pts " << b.pts << ", dts " << b.dts << ", duration " << b.duration
              << (a.data != b.data ? " (other bytes)" : "");
    }
    return s.str();
}

// The box at `path` (of the `trak`-th trak or traf) lost: its type made
// 'free'. Nothing for an empty path.
Bytes lose(Bytes b, const std::string &path, int trak)
{
    if (path.empty())
        return b;
    const size_t at = mp4_box_at(b, path, trak);
    EXPECT_NE(at, 0u) << path;
    if (at)
        memcpy(&b[at + 4], "free", 4);
    return b;
}

const char *const kStbl = "moov/trak/mdia/minf/stbl/";

// The audio track's durations doubled, as a media header of twice the
// sample rate would give them: h264-main-aac.mp4's stts holds one entry
// (its duration at 20 bytes), the first trun of h264-aac-fragmented.mp4
// (audio) a duration, size and flags per sample after its data offset.
Bytes doubled_stts(Bytes b)
{
    const size_t at = mp4_box_at(b, std::string(kStbl) + "stts", 1);
    set_be32(&b, at + 20, 2 * get_be32(b, at + 20));
    return b;
}

Bytes doubled_trun(Bytes b)
{
    const size_t at = mp4_box_at(b, "moof/traf/trun");
    const uint32_t count = get_be32(b, at + 12);
    for (uint32_t i = 0; i < count; i++)
        set_be32(&b, at + 20 + 12 * i, 2 * get_be32(b, at + 20 + 12 * i));
    return b;
}

// The first box inside the first sample entry of a track lost: it
// follows a visual entry's 78 bytes of fields, a sound entry's 28.
Bytes lose_config(Bytes b, int trak, size_t fields)
{
    const size_t entry = mp4_box_at(b, std::string(kStbl) + "stsd", trak) + 16;
    memcpy(&b[entry + 8 + fields + 4], "free", 4);
    return b;
}

Bytes lose_avcc(Bytes b)
{
    return lose_config(std::move(b), 0, 78);
}

Bytes lose_esds(Bytes b)
{
    return lose_config(std::move(b), 1, 28);
}

// The audio track's one description entry typed 'free', as a lost entry
// leaves it.
Bytes audio_entry_free(Bytes b)
{
    const size_t entry = mp4_box_at(b, std::string(kStbl) + "stsd", 1) + 16;
    memcpy(&b[entry + 4], "free", 4);
    return b;
}

// A third track that lists no sample, its one description entry typed
// 'free' (a placeholder, whose loss costs nothing), appended to the movie
// box: the last box of these files, so that no chunk moves.
Bytes with_empty_track(Bytes b)
{
    Bytes trak = movbuild::trak(3, "soun", 1000, 0, {});
    memcpy(&trak[mp4_box_at(trak, "trak/mdia/minf/stbl/stsd") + 16 + 4], "free", 4);
    const size_t moov = mp4_box_at(b, "moov");
    EXPECT_EQ(moov + get_be32(b, moov), b.size());
    set_be32(&b, moov, get_be32(b, moov) + static_cast<uint32_t>(trak.size()));
    b.insert(b.end(), trak.begin(), trak.end());
    return b;
}

// A track's 'trak' with one bit of its type flipped ('urak'), and its
// header ('tkhd') typed 'free' as well when asked.
Bytes flip_trak(Bytes b, int trak, bool header)
{
    const size_t at = mp4_box_at(b, "moov/trak", trak);
    if (header)
        memcpy(&b[mp4_box_at(b, "moov/trak/tkhd", trak) + 4], "free", 4);
    b[at + 4] ^= 0x01;
    return b;
}

Bytes audio_trak_urak(Bytes b)
{
    return flip_trak(std::move(b), 1, false);
}

Bytes video_trak_urak(Bytes b)
{
    return flip_trak(std::move(b), 0, false);
}

Bytes audio_trak_urak_without_tkhd(Bytes b)
{
    return flip_trak(std::move(b), 1, true);
}

// A box of a type no reader knows, appended to the movie box, that holds
// boxes but no track: a writer's own, not a lost track.
Bytes with_unknown_movie_box(Bytes b)
{
    Bytes box = {0, 0, 0, 36, 'x', 'y', 'z', 'w', 0, 0, 0, 12, 'n', 'a', 'm', 'e', 1, 2, 3, 4,
                 0, 0, 0, 16, 'h', 'd', 'l', 'r', 0, 0, 0, 0, 's', 'o', 'u', 'n'};
    const size_t moov = mp4_box_at(b, "moov");
    EXPECT_EQ(moov + get_be32(b, moov), b.size());
    set_be32(&b, moov, get_be32(b, moov) + static_cast<uint32_t>(box.size()));
    b.insert(b.end(), box.begin(), box.end());
    return b;
}

struct Row {
    const char *name;
    const char *file;
    std::string path; // the box lost ("" none)
    int trak;
    Bytes (*more)(Bytes); // other damage, or null
    int exit;
    const char *last;  // what the last line holds (exit 183), the log (exit 0)
    std::vector<std::string> kept; // the tracks copied whole, by codec type
    // The named track keeps what could be read of it (else it is left out).
    bool partly = false;
};

Bytes (*const kNone)(Bytes) = nullptr;

const char kAudioEntryLost[] =
    "track 2 (audio) cannot be read: 'stsd' (sample descriptions) is missing or empty";
const char kEmptyTrackLeftOut[] =
    "Track 3 (audio) lists no sample, and its sample description is typed 'free'; it is left out.";

const Row kRows[] = {
    // The audio track's time scale comes from its sample rate: every
    // sample at its own time, with a warning.
    {"Mp4AacMdhd", "h264-main-aac.mp4", "moov/trak/mdia/mdhd", 1, kNone, 0,
     "Track 2 (audio) has no media header ('mdhd'): its time scale is taken from its sample "
     "rate, 44100 Hz, at which its samples last one aac frame (1024) each",
     {"video", "audio"}},
    {"MovPcmMdhd", "h264-pcm-s16le.mov", "moov/trak/mdia/mdhd", 1, kNone, 0,
     "its time scale is taken from its sample rate, 48000 Hz, at which its samples last one "
     "pcm_s16le frame (1) each",
     {"video", "audio"}},
    {"Mp4Mp3EditListMdhd", "h264-mp3-editlist.mp4", "moov/trak/mdia/mdhd", 1, kNone, 0,
     "its time scale is taken from its sample rate, 44100 Hz, at which its samples last one mp3 "
     "frame (1152) each",
     {"video", "audio"}},
    {"Fmp4AacMdhd", "h264-aac-fragmented.mp4", "moov/trak/mdia/mdhd", 1, kNone, 0,
     "its time scale is taken from its sample rate, 44100 Hz, at which its samples last one aac "
     "frame (1024) each",
     {"video", "audio"}},
    // Durations of another scale cannot be timed: the track is named.
    {"Mp4AacMdhdDurationsOfTwiceTheRate", "h264-main-aac.mp4", "moov/trak/mdia/mdhd", 1,
     doubled_stts, 183,
     "track 2 (audio) cannot be read: 'mdhd' (media header) is missing, and the durations in "
     "its 'stts' do not fit its sample rate (44100 Hz)",
     {"video"}},
    {"Fmp4AacMdhdDurationsOfTwiceTheRate", "h264-aac-fragmented.mp4", "moov/trak/mdia/mdhd", 1,
     doubled_trun, 183,
     "track 2 (audio) cannot be read: 'mdhd' (media header) is missing, and the durations in "
     "its fragments do not fit its sample rate (44100 Hz)",
     {"video"}},
    // No sample description, or none of the boxes that hold it.
    {"Mp4VideoStsd", "h264-main-aac.mp4", std::string(kStbl) + "stsd", 0, kNone, 183,
     "track 1 (video) cannot be read: 'stsd' (sample descriptions) is missing or empty",
     {"audio"}},
    {"MovPcmStsd", "h264-pcm-s16le.mov", std::string(kStbl) + "stsd", 1, kNone, 183,
     "track 2 (audio) cannot be read: 'stsd' (sample descriptions) is missing or empty",
     {"video"}},
    {"Mp4Mp3Stbl", "h264-mp3-editlist.mp4", "moov/trak/mdia/minf/stbl", 1, kNone, 183,
     "track 2 (audio) cannot be read: 'stsd' (sample descriptions) is missing or empty",
     {"video"}},
    {"MovVideoMinf", "h264-pcm-s16le.mov", "moov/trak/mdia/minf", 0, kNone, 183,
     "track 1 (video) cannot be read: 'stsd' (sample descriptions) is missing or empty",
     {"audio"}},
    {"Mp4AacMdia", "h264-main-aac.mp4", "moov/trak/mdia", 1, kNone, 183,
     "track 2 (of unknown type) cannot be read: 'stsd' (sample descriptions) is missing or empty",
     {"video"}},
    {"Fmp4AacStsd", "h264-aac-fragmented.mp4", std::string(kStbl) + "stsd", 1, kNone, 183,
     "track 2 (audio) cannot be read: 'stsd' (sample descriptions) is missing or empty",
     {"video"}},
    {"Fmp4VideoStsd", "h264-aac-fragmented.mp4", std::string(kStbl) + "stsd", 0, kNone, 183,
     "track 1 (video) cannot be read: 'stsd' (sample descriptions) is missing or empty",
     {"audio"}},
    // A description entry typed 'free' is one lost, where the track has
    // samples (in its tables, or in the fragments its movie declares)...
    {"Mp4AacEntryTypedFree", "h264-main-aac.mp4", "", 1, audio_entry_free, 183, kAudioEntryLost,
     {"video"}},
    {"Fmp4AacEntryTypedFree", "h264-aac-fragmented.mp4", "", 1, audio_entry_free, 183,
     kAudioEntryLost, {"video"}},
    // ... but on a track without samples it loses nothing: the others are
    // copied as from the file without it.
    {"Mp4EmptyTrackEntryTypedFree", "h264-main-aac.mp4", "", 0, with_empty_track, 0,
     kEmptyTrackLeftOut, {"video", "audio"}},
    {"MovEmptyTrackEntryTypedFree", "h264-pcm-s16le.mov", "", 0, with_empty_track, 0,
     kEmptyTrackLeftOut, {"video", "audio"}},
    // Fragments whose track the movie header no longer describes.
    {"Fmp4AacTkhd", "h264-aac-fragmented.mp4", "moov/trak/tkhd", 1, kNone, 183,
     "track 2 cannot be read: its fragments name it, but its 'trak' (or the 'tkhd' or 'stsd' in "
     "it) is missing",
     {"video"}},
    {"Fmp4AacTrak", "h264-aac-fragmented.mp4", "moov/trak", 1, kNone, 183,
     "track 2 cannot be read: its fragments name it, but its 'trak' (or the 'tkhd' or 'stsd' in "
     "it) is missing",
     {"video"}},
    {"Fmp4VideoTkhd", "h264-aac-fragmented.mp4", "moov/trak/tkhd", 0, kNone, 183,
     "track 1 cannot be read: its fragments name it, but its 'trak' (or the 'tkhd' or 'stsd' in "
     "it) is missing",
     {"audio"}},
    // A track whose 'trak' is typed 'free' is named, the others copied.
    {"Mp4AacTrak", "h264-main-aac.mp4", "moov/trak", 1, kNone, 183,
     "track 2 (audio) cannot be read: the box at 0x14c11 that holds its header ('tkhd') is typed "
     "'free', not 'trak'",
     {"video"}},
    {"MovVideoTrak", "h264-pcm-s16le.mov", "moov/trak", 0, kNone, 183,
     "track 1 (video) cannot be read: the box at 0x35c11 that holds its header ('tkhd') is typed "
     "'free', not 'trak'",
     {"audio"}},
    // Whatever its type: one flipped bit ('trak' to 'urak'), and without
    // its header the media box still says a track.
    {"Mp4AacTrakFlippedBit", "h264-main-aac.mp4", "", 1, audio_trak_urak, 183,
     "track 2 (audio) cannot be read: the box at 0x14c11 that holds its header ('tkhd') is typed "
     "'urak', not 'trak'",
     {"video"}},
    {"MovVideoTrakFlippedBit", "h264-pcm-s16le.mov", "", 0, video_trak_urak, 183,
     "track 1 (video) cannot be read: the box at 0x35c11 that holds its header ('tkhd') is typed "
     "'urak', not 'trak'",
     {"audio"}},
    {"Mp4AacTrakFlippedBitWithoutTkhd", "h264-main-aac.mp4", "", 1, audio_trak_urak_without_tkhd, 183,
     "a track (audio) cannot be read: the box at 0x14c11 that holds its media ('mdia') is typed "
     "'urak', not 'trak'",
     {"video"}},
    // A box of the movie that holds no track costs nothing.
    {"Mp4UnknownMovieBox", "h264-main-aac.mp4", "", 0, with_unknown_movie_box, 0, "", {"video", "audio"}},
    // A fragment that names no track (the first holds audio): its samples
    // are lost, the other fragments read.
    {"Fmp4FirstTfhd", "h264-aac-fragmented.mp4", "moof/traf/tfhd", 0, kNone, 183,
     "the fragment at 0x574 names no track (its 'tfhd' is missing, or its track has no 'trex'): "
     "its samples are lost",
     {"video"}, true},
    // A description without the configuration its format must hold.
    {"Mp4VideoAvcC", "h264-main-aac.mp4", "", 0, lose_avcc, 183,
     "track 1 (video): 'avcC' (the H.264 configuration) is missing from its 'avc1' description",
     {"audio"}, true},
    // An 'mp4a' entry without its 'esds' names neither its codec nor its
    // configuration: the track is left out, not the output.
    {"Mp4AacEsds", "h264-main-aac.mp4", "", 1, lose_esds, 183,
     "track 2 (audio) cannot be read: 'esds' (the codec configuration) is missing from its 'mp4a' "
     "description",
     {"video"}},
    {"Mp4Mp3Esds", "h264-mp3-editlist.mp4", "", 1, lose_esds, 183,
     "track 2 (audio) cannot be read: 'esds' (the codec configuration) is missing from its 'mp4a' "
     "description",
     {"video"}},
};

// Failures name the row rather than dump its bytes.
void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

using BoxLoss = DamagedFixture<Row>;

TEST_P(BoxLoss, ExitLastLineAndEveryKeptSample)
{
    const Row &r = GetParam();
    const Bytes intact = read_file_bytes(test_data_path(r.file));
    ASSERT_FALSE(intact.empty());
    Bytes damaged = lose(intact, r.path, r.trak);
    if (r.more)
        damaged = r.more(damaged);
    const std::string ext = std::filesystem::path(r.file).extension();
    const std::string in = dir + "in" + ext, good = dir + "intact" + ext;
    write_file_bytes(in, damaged);
    write_file_bytes(good, intact);

    int code = 0;
    const std::string log = korvid("-i '" + in + "' -map 0 -c copy '" + dir + "out.mp4'", &code);
    const std::string last = last_line(log);
    std::printf("[ box lost ] %-36s exit %3d  %s\n", r.name, code, last.c_str());
    int good_code = 0;
    korvid("-i '" + good + "' -map 0 -c copy '" + dir + "good.mp4'", &good_code);
    ASSERT_EQ(good_code, 0);

    EXPECT_EQ(code, r.exit) << log;
    if (r.exit)
        EXPECT_NE(last.find(r.last), std::string::npos) << log;
    else
        EXPECT_NE(log.find(r.last), std::string::npos) << log;

    const auto got = tracks_of(dir + "out.mp4");
    const auto want = tracks_of(dir + "good.mp4");
    ASSERT_EQ(want.size(), 2u);
    // Only the named track is missing, or changed.
    EXPECT_EQ(got.size(), r.partly ? want.size() : r.kept.size()) << log;
    for (const std::string &type : r.kept) {
        SCOPED_TRACE(type);
        ASSERT_TRUE(got.count(type)) << log;
        // A recovered copy is the intact one; beside a lost track only the
        // times relative to the track's start are compared.
        const std::string diff =
            r.exit ? first_difference(from_its_start(got.at(type)), from_its_start(want.at(type)))
                   : first_difference(got.at(type), want.at(type));
        EXPECT_EQ(diff, "") << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, BoxLoss, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

// The movie box typed 'free': a read from disk finds it on a second walk
// and copies every sample; through a pipe, which cannot go back, the lost
// index is named (where it follows the media data, with the refusal of an
// intact file of that shape). Beside each the intact file. mp4mux writes
// the index first (faststart) or last.
struct IndexRow {
    const char *name;
    bool first;  // the index before the media data
    bool lost;   // the movie box typed 'free'
    Via via;
    int exit;
    const char *log; // the log holds this ("" it says nothing)
};

void PrintTo(const IndexRow &r, std::ostream *os)
{
    *os << r.name;
}

const char kIndexFirstLost[] =
    "The index (moov) of this file is typed 'free' (the box at 0x20 holds its movie header): a read "
    "from a file finds it again, an input that cannot seek cannot go back to it.";
const char kIndexLastLost[] =
    "The index (moov) of this file is typed 'free' (the box at 0x14664 holds its movie header) and "
    "follows its media data, which an input that cannot seek has already passed: read it from a file.";

const IndexRow kIndexRows[] = {
    {"FirstIntactPipe", true, false, Via::Pipe, 0, ""},
    {"FirstLostDisk", true, true, Via::Disk, 0, "Detected moov in a free or hoov atom."},
    {"FirstLostPipe", true, true, Via::Pipe, 227, kIndexFirstLost},
    {"FirstLostFifo", true, true, Via::Fifo, 227, kIndexFirstLost},
    {"LastIntactPipe", false, false, Via::Pipe, 227, "The index (moov) of this file follows its media data"},
    {"LastLostDisk", false, true, Via::Disk, 0, "Detected moov in a free or hoov atom."},
    {"LastLostPipe", false, true, Via::Pipe, 227, kIndexLastLost},
};

using IndexLoss = DamagedFixture<IndexRow>;

TEST_P(IndexLoss, RecoveredFromDiskNamedThroughAPipe)
{
    SKIP_WITHOUT_TOOLS("gst-launch-1.0");
    const IndexRow &r = GetParam();
    const std::string err = run_recipe(
        dir, std::string("gst-launch-1.0 -q filesrc location=$DATA/h264-main-aac.mp4 ! qtdemux name=d mp4mux "
                         "faststart=") +
                 (r.first ? "true" : "false") +
                 " name=m ! filesink location=$D/intact.mp4 d. ! video/x-h264 ! queue ! m.video_0 d. ! "
                 "audio/mpeg ! queue ! m.audio_0");
    ASSERT_EQ(err, "");
    Bytes b = read_file_bytes(dir + "intact.mp4");
    const size_t moov = mp4_box_at(b, "moov");
    ASSERT_EQ(moov, r.first ? 0x20u : 0x14664u);
    if (r.lost)
        memcpy(&b[moov + 4], "free", 4);
    write_file_bytes(dir + "in.mp4", b);

    const ViaRun got = korvid_via(r.via, dir, dir + "in.mp4", "-map 0 -c copy -f mp4 '" + dir + "out.mp4'");
    std::printf("[ index    ] %-20s exit %3d  %s\n", r.name, got.code, last_line(got.log).c_str());
    EXPECT_EQ(got.code, r.exit) << got.log;
    if (!*r.log)
        expect_quiet(got);
    EXPECT_NE(got.log.find(r.log), std::string::npos) << got.log;
    if (r.exit == 227) {
        EXPECT_NE(last_line(got.log).find("must be read by seeking"), std::string::npos) << got.log;
        return;
    }
    int good_code = 0;
    korvid("-i '" + dir + "intact.mp4' -map 0 -c copy '" + dir + "good.mp4'", &good_code);
    ASSERT_EQ(good_code, 0);
    const auto kept = tracks_of(dir + "out.mp4");
    const auto want = tracks_of(dir + "good.mp4");
    ASSERT_EQ(want.size(), 2u);
    ASSERT_EQ(kept.size(), 2u);
    for (const auto &[type, track] : want)
        EXPECT_EQ(first_difference(kept.at(type), track), "") << type << "\n" << got.log;
}

INSTANTIATE_TEST_SUITE_P(Rows, IndexLoss, ::testing::ValuesIn(kIndexRows),
                         [](const ::testing::TestParamInfo<IndexRow> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
