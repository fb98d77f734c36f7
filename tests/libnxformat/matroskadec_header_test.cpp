// The Matroska file header made byte by byte: probe, EBML header checks,
// tracks to streams, chapters, tags and segment information.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/video_side_data.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/libnxformat/matroska_input.h"
#include "tests/support/log_capture.h"
#include "tests/support/param_name.h"

namespace {

using namespace ebml;

// Exact-key lookup that gives null when the key is absent. EXPECT_STREQ reports a null as a plain
// failure, and a test can also compare with nullptr to prove that a key was not set. The string
// still belongs to the dictionary, so it must not outlive the input.
const char *meta(NXDictionary *d, const char *key)
{
    const NXDictionaryEntry *e = nx_dict_get(d, key, nullptr, 0);
    return e ? e->value : nullptr;
}

// Returns the demuxer's raw score, with no file opened and no context built.
int probe(const Bytes &b)
{
    Bytes padded = b;
    // The 64 extra zero bytes lie beyond the size given to the probe, which is still b.size(). A
    // probe that counted them as data would see a longer buffer than the test means to offer.
    padded.resize(b.size() + 64);
    NXProbeData p{"x", padded.data(), static_cast<int>(b.size()), nullptr};
    return kr_matroska_probe(&p);
}

TEST(MatroskaHeader, ProbeScoresTheDocType)
{
    EXPECT_EQ(probe(header("webm")), 100);
    EXPECT_EQ(probe(header("matroska")), 100);
    // A sound EBML header with a doctype the demuxer does not know still scores, but only half.
    EXPECT_EQ(probe(header("mkv")), 50);
    Bytes not_ebml = header("webm");
    // An EBML file starts with the bytes 1A 45 DF A3, so changing the first one is enough to make
    // this something else.
    not_ebml[0] = 0x1B;
    EXPECT_EQ(probe(not_ebml), 0);
    // A header longer than the probe buffer.
    Bytes cut = header("webm");
    // The size field in the header is left as it was, so it now claims three bytes more than the
    // buffer holds.
    cut.resize(cut.size() - 3);
    EXPECT_EQ(probe(cut), 0);
}

// Reading the header stops at the first Cluster; a file needs one.
Bytes first_cluster() { return cluster(0, simple_block(1, 0, 0x80, filled(4))); }

// Gives only the children of a Segment. The caller wraps them in the Segment element itself, which
// lets a test put its own EBML header in front.
Bytes minimal_segment()
{
    return cat({info(), el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS", audio(48000, 2))),
                cluster(0, simple_block(1, 0, 0x80, filled(4)))});
}

TEST(MatroskaHeader, DocTypeReadVersion3OpensWithAWarning4IsRefused)
{
    {
        // The capture has to exist before the input, because MkvInput opens the file in its
        // constructor and the messages appear then. Each half has its own scope, so a message from
        // version 3 cannot satisfy a check for version 4.
        LogCapture log;
        MkvInput in(cat({header("matroska", 3), el(MATROSKA_ID_SEGMENT, minimal_segment())}));
        EXPECT_EQ(in.ret, 0);
        EXPECT_TRUE(log.contains("EBML header using unsupported features\n(EBML version 1, doctype matroska, doc version 3)\n"));
    }
    {
        LogCapture log;
        MkvInput in(cat({header("matroska", 4), el(MATROSKA_ID_SEGMENT, minimal_segment())}));
        EXPECT_EQ(in.ret, NXERROR_PATCHWELCOME);
        EXPECT_TRUE(log.contains("EBML version 1, doctype matroska, doc version 4 is not implemented."));
        // A sample request, not only a missing-feature report.
        EXPECT_TRUE(log.contains("sample"));
    }
}

TEST(MatroskaHeader, UnknownDocTypeWarnsAndOpens)
{
    LogCapture log;
    MkvInput in(cat({header("mkv"), el(MATROSKA_ID_SEGMENT, minimal_segment())}));
    EXPECT_EQ(in.ret, 0);
    EXPECT_TRUE(log.contains("Unknown EBML doctype 'mkv'\n"));
}

TEST(MatroskaHeader, TwoByteVoidElementsAreSkippedEverywhere)
{
    // 0xEC is the Void ID and 0x80 is a one-byte size field with the value 0, so the whole element
    // is two bytes with no payload.
    const Bytes void2{0xEC, 0x80};
    Bytes hdr = header();
    // A Void inside the EBML header: grow its size by two.
    Bytes ebml_body(hdr.begin() + 5, hdr.end());
    // The first 5 bytes of the header, a 4-byte ID and a 1-byte size, were left out of this copy.
    // el() writes them again around the longer body, so the size stays right. A header body too
    // long for a one-byte size would need a different offset.
    ebml_body.insert(ebml_body.begin(), void2.begin(), void2.end());
    LogCapture log;
    MkvInput in(cat({el(EBML_ID_HEADER, ebml_body),
                     el(MATROSKA_ID_SEGMENT,
                        cat({void2, info(), void2,
                             el(MATROSKA_ID_TRACKS, cat({void2, track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS",
                                                                      audio(48000, 2))})),
                             cluster(0, cat({void2, simple_block(1, 0, 0x80, filled(4)), void2,
                                             simple_block(1, 5, 0x80, filled(6))}))}))}));
    ASSERT_EQ(in.ret, 0);
    const std::vector<MkvPacket> packets = in.packets();
    ASSERT_EQ(packets.size(), 2u);
    // The second block has 6 bytes at time 5 and the first has 4 bytes at time 0, so these values
    // show that the Void between them was stepped over without losing or merging a block.
    EXPECT_EQ(packets[1].size, 6);
    EXPECT_EQ(packets[1].pts, 5);
    EXPECT_FALSE(log.contains("Invalid"));
}

TEST(MatroskaHeader, DamagedElementBeforeTheFirstClusterIsResynchronised)
{
    // An element whose size runs past the Segment, then the Tracks.
    const Bytes damaged = cat({Bytes{0x42, 0x42}, size_bytes(1000000), filled(3)});
    MkvInput in(file(cat({info(), damaged,
                          el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS", audio(48000, 2))),
                          cluster(0, simple_block(1, 0, 0x80, filled(4)))})));
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(in.s->nb_streams, 1u);
    EXPECT_EQ(in.packets().size(), 1u);
}

TEST(MatroskaHeader, DateUtcZeroIsTheStartOf2001)
{
    // DateUTC is a signed 64-bit count of nanoseconds from the start of 2001, so eight zero bytes
    // are a real date. The check would fail if zero were taken to mean that no date was given.
    MkvInput in(file(cat({info(1000000, el(MATROSKA_ID_DATEUTC, Bytes(8, 0))),
                          el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS", audio(48000, 2))),
                          first_cluster()})));
    ASSERT_EQ(in.ret, 0);
    EXPECT_STREQ(meta(in.s->metadata, "creation_time"), "2001-01-01T00:00:00.000000Z");
    EXPECT_STREQ(meta(in.s->metadata, "encoder"), "test");
}

// The title sits one level down, inside ChapterDisplay, as Matroska requires. No end time is
// written.
Bytes chapter(uint64_t uid, uint64_t start, const std::string &title)
{
    return el(MATROSKA_ID_CHAPTERATOM, cat({uint_el(MATROSKA_ID_CHAPTERUID, uid),
                                            uint_el(MATROSKA_ID_CHAPTERTIMESTART, start),
                                            el(MATROSKA_ID_CHAPTERDISPLAY, str_el(MATROSKA_ID_CHAPSTRING, title))}));
}

TEST(MatroskaHeader, ChaptersNeedAUidAndIncreasingStarts)
{
    // Of five chapters, two are dropped: "earlier" because 4000 comes after 5000, and "no uid"
    // because its UID is 0. Chapter "c" is kept even though the rejected one before it has the
    // same start, 9000.
    const Bytes chapters = el(MATROSKA_ID_CHAPTERS,
                              el(MATROSKA_ID_EDITIONENTRY, cat({chapter(1, 0, "a"), chapter(2, 5000, "b"),
                                                                chapter(3, 4000, "earlier"), chapter(0, 9000, "no uid"),
                                                                chapter(4, 9000, "c")})));
    // There is no Tracks element here, and the file must open all the same.
    MkvInput in(file(cat({info(), chapters, first_cluster()})));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_chapters, 3u);
    const char *titles[] = {"a", "b", "c"};
    for (int i = 0; i < 3; i++)
        EXPECT_STREQ(meta(in.s->chapters[i]->metadata, "title"), titles[i]);
    EXPECT_EQ(in.s->chapters[2]->start, 9000);
}

// Language and default flag are written together or not at all, so def has no effect while lang is
// empty. sub takes complete SimpleTag elements and goes inside this one, which is how nested tags
// are made.
Bytes simple_tag(const std::string &name, const std::string &value, const std::string &lang = "",
                 uint64_t def = 1, const Bytes &sub = {})
{
    Bytes body = cat({str_el(MATROSKA_ID_TAGNAME, name), str_el(MATROSKA_ID_TAGSTRING, value)});
    if (!lang.empty())
        body = cat({body, str_el(MATROSKA_ID_TAGLANG, lang), uint_el(MATROSKA_ID_TAGDEFAULT, def)});
    return el(MATROSKA_ID_SIMPLETAG, cat({body, sub}));
}

TEST(MatroskaHeader, TagsBecomeMetadataKeys)
{
    // Four Tags, each with another kind of target: none, a type name, the UID of the existing
    // track, and UID 9, which no track has.
    const Bytes tags = el(MATROSKA_ID_TAGS,
                          cat({el(MATROSKA_ID_TAG, cat({el(MATROSKA_ID_TAGTARGETS, Bytes{}),
                                                        simple_tag("TITLE", "Titre", "fre", 1,
                                                                   simple_tag("SUBTITLE", "Sous")),
                                                        simple_tag("LEAD_PERFORMER", "Band")})),
                               el(MATROSKA_ID_TAG, cat({el(MATROSKA_ID_TAGTARGETS,
                                                           str_el(MATROSKA_ID_TAGTARGETS_TYPE, "ALBUM")),
                                                        simple_tag("TITLE", "Album")})),
                               el(MATROSKA_ID_TAG, cat({el(MATROSKA_ID_TAGTARGETS,
                                                           uint_el(MATROSKA_ID_TAGTARGETS_TRACKUID, 1)),
                                                        simple_tag("BPS", "1000")})),
                               el(MATROSKA_ID_TAG, cat({el(MATROSKA_ID_TAGTARGETS,
                                                           uint_el(MATROSKA_ID_TAGTARGETS_TRACKUID, 9)),
                                                        simple_tag("BPS", "1")}))}));
    LogCapture log;
    MkvInput in(file(cat({info(), el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS",
                                                               audio(48000, 2))),
                          tags, first_cluster()})));
    ASSERT_EQ(in.ret, 0);
    NXDictionary *m = in.s->metadata;
    EXPECT_STREQ(meta(m, "TITLE"), "Titre");
    // A tag with a language that is also marked default is stored twice, under the plain name and
    // under the name with "-fre". Its nested tag follows both, joined by a slash.
    EXPECT_STREQ(meta(m, "TITLE-fre"), "Titre");
    EXPECT_STREQ(meta(m, "TITLE/SUBTITLE"), "Sous");
    EXPECT_STREQ(meta(m, "TITLE-fre/SUBTITLE"), "Sous");
    // LEAD_PERFORMER is renamed to the generic key, while names such as TITLE keep their spelling.
    EXPECT_STREQ(meta(m, "performer"), "Band");
    // The target type becomes a prefix, which keeps the album's title from overwriting the plain
    // TITLE above.
    EXPECT_STREQ(meta(m, "ALBUM/TITLE"), "Album");
    EXPECT_STREQ(meta(in.s->streams[0]->metadata, "BPS"), "1000");
    // The index counts from zero, so the fourth Tag is 3. A target without a track gives a warning
    // and does not stop the file from opening.
    EXPECT_TRUE(log.contains("The tags at index 3 refer to a non-existent track 9.\n"));
}

// A Tag's target uid names one track: tracks that share it (damage) do
// not each take a copy, so the metadata stays in proportion to the file.
TEST(MatroskaHeader, TagsForASharedTrackUidGoToTheFirstTrackOnly)
{
    Bytes entries, simple_tags;
    for (int i = 0; i < 64; i++) {
        // The track numbers differ, 1 to 64, and only the UID is shared, so all 64 entries still
        // become streams of their own.
        entries = cat({entries, el(MATROSKA_ID_TRACKENTRY, cat({uint_el(MATROSKA_ID_TRACKNUMBER, i + 1),
                                                                uint_el(MATROSKA_ID_TRACKUID, 7),
                                                                uint_el(MATROSKA_ID_TRACKTYPE, MATROSKA_TRACK_TYPE_AUDIO),
                                                                str_el(MATROSKA_ID_CODECID, "A_OPUS")}))});
        simple_tags = cat({simple_tags, simple_tag("K" + std::to_string(i), "v")});
    }
    const Bytes tags = el(MATROSKA_ID_TAGS, el(MATROSKA_ID_TAG, cat({el(MATROSKA_ID_TAGTARGETS,
                                                                         uint_el(MATROSKA_ID_TAGTARGETS_TRACKUID, 7)),
                                                                     simple_tags})));
    MkvInput in(file(cat({info(), el(MATROSKA_ID_TRACKS, entries), tags, first_cluster()})));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, 64u);
    EXPECT_STREQ(meta(in.s->streams[0]->metadata, "K63"), "v");
    // Every stream has the same entries of its own, and the tags once.
    const int own = nx_dict_count(in.s->streams[1]->metadata);
    int entries_total = 0;
    for (unsigned i = 0; i < in.s->nb_streams; i++)
        entries_total += nx_dict_count(in.s->streams[i]->metadata);
    // 64 tags stored once add 64 entries. A copy for each stream would add 64 * 64 = 4096, growing
    // with the square of the file's contents.
    EXPECT_EQ(entries_total, 64 * own + 64);
    EXPECT_EQ(meta(in.s->streams[1]->metadata, "K0"), nullptr);
}

// One row of the table: the bytes of a complete TrackEntry and the checks on what it turns into.
// Blocks in first_cluster() belong to track 1, so the rows use that number.
struct TrackCase {
    const char *name;
    Bytes track;
    // A plain function pointer, so the lambdas in the table cannot capture anything; all they need
    // comes in through the two arguments.
    void (*check)(MkvInput &in, const LogCapture &log);
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of TrackCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const TrackCase &c, std::ostream *os) { *os << c.name; }

class MatroskaTrackCase : public ::testing::TestWithParam<TrackCase> {};

TEST_P(MatroskaTrackCase, MakesTheStream)
{
    LogCapture log;
    MkvInput in(file(cat({info(), el(MATROSKA_ID_TRACKS, GetParam().track), first_cluster()})));
    ASSERT_EQ(in.ret, 0);
    // An ASSERT that fails inside the check leaves only the lambda, so code added after this call
    // would still run.
    GetParam().check(in, log);
}

// size is written only when the entry is found, so callers set it beforehand. The returned pointer
// still belongs to the stream.
const uint8_t *coded_side_data(const NXStream *st, NXPacketSideDataType type, size_t *size)
{
    const NXPacketSideData *sd = nx_side_data_array_get(st->codecpar->coded_side_data,
                                                         st->codecpar->nb_coded_side_data, type);
    if (!sd)
        return nullptr;
    *size = sd->size;
    return sd->data;
}

// Copies the bytes so that they compare as a whole vector. A stream without extradata gives an
// empty one.
Bytes extradata(const NXStream *st)
{
    return Bytes(st->codecpar->extradata, st->codecpar->extradata + st->codecpar->extradata_size);
}

INSTANTIATE_TEST_SUITE_P(
    Tracks, MatroskaTrackCase,
    ::testing::Values(
        TrackCase{"InconsistentType", track(1, MATROSKA_TRACK_TYPE_AUDIO, "V_MPEG4/ISO/AVC"),
                  [](MkvInput &in, const LogCapture &log) {
                      // The type says audio while the "V_" codec ID says video. The track is
                      // dropped, but the file still opens, with no streams.
                      EXPECT_EQ(in.s->nb_streams, 0u);
                      EXPECT_TRUE(log.contains("Inconsistent track type\n"));
                  }},
        TrackCase{"PcmBitDepth24", track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_PCM/INT/LIT",
                                         audio(48000, 2, uint_el(MATROSKA_ID_AUDIOBITDEPTH, 24))),
                  [](MkvInput &in, const LogCapture &) {
                      // The codec ID is the same in this case and the next; the bit depth alone
                      // selects the sample format.
                      EXPECT_EQ(in.s->streams[0]->codecpar->codec_id, NX_CODEC_ID_PCM_S24LE);
                  }},
        TrackCase{"PcmBitDepth16", track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_PCM/INT/LIT",
                                         audio(48000, 2, uint_el(MATROSKA_ID_AUDIOBITDEPTH, 16))),
                  [](MkvInput &in, const LogCapture &) {
                      EXPECT_EQ(in.s->streams[0]->codecpar->codec_id, NX_CODEC_ID_PCM_S16LE);
                  }},
        TrackCase{"AacWithoutPrivate", track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_AAC/MPEG2/LC", audio(44100, 2)),
                  [](MkvInput &in, const LogCapture &) {
                      // With no CodecPrivate the AAC configuration is built from the codec ID and
                      // the audio settings. In bits it is 00010 (LC), 0100 (44100 Hz), 0010 (2
                      // channels), then three zeros, which makes 12 10.
                      EXPECT_EQ(extradata(in.s->streams[0]), (Bytes{0x12, 0x10}));
                  }},
        TrackCase{"AacSbr", track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_AAC/MPEG4/LC/SBR",
                                  audio(22050, 2, float_el(MATROSKA_ID_AUDIOOUTSAMPLINGFREQ, 44100))),
                  [](MkvInput &in, const LogCapture &) {
                      // The first two bytes describe the LC core at 22050 Hz, index 7. The other
                      // three are the SBR extension: the 11-bit sync 0x2B7, object type 5, a set
                      // flag and index 4 for 44100 Hz.
                      EXPECT_EQ(extradata(in.s->streams[0]), (Bytes{0x13, 0x90, 0x56, 0xE5, 0xA0}));
                      // The stream reports the output rate, not the 22050 Hz of the core.
                      EXPECT_EQ(in.s->streams[0]->codecpar->sample_rate, 44100);
                  }},
        TrackCase{"CropBottom", track(1, MATROSKA_TRACK_TYPE_VIDEO, "V_VP9",
                                      video(1920, 1080, uint_el(MATROSKA_ID_VIDEOPIXELCROPB, 8))),
                  [](MkvInput &in, const LogCapture &) {
                      const NXStream *st = in.s->streams[0];
                      // Cropping leaves the coded size alone and travels as side data: four
                      // little-endian 32-bit values, of which the second is the bottom edge.
                      EXPECT_EQ(st->codecpar->width, 1920);
                      EXPECT_EQ(st->codecpar->height, 1080);
                      size_t size = 0;
                      const uint8_t *crop = coded_side_data(st, NX_PKT_DATA_FRAME_CROPPING, &size);
                      ASSERT_NE(crop, nullptr);
                      ASSERT_EQ(size, 16u);
                      EXPECT_EQ(NX_RL32(crop), 0u);
                      EXPECT_EQ(NX_RL32(crop + 4), 8u);
                      EXPECT_EQ(NX_RL32(crop + 8), 0u);
                      EXPECT_EQ(NX_RL32(crop + 12), 0u);
                      auto *tracks = static_cast<KRMatroskaTrack *>(in.ctx()->tracks.elem);
                      EXPECT_EQ(tracks[0].video.display_width, 1920u);
                      // No display size was given, so it defaults to the picture after cropping:
                      // 1080 - 8 = 1072.
                      EXPECT_EQ(tracks[0].video.display_height, 1072u);
                  }},
        TrackCase{"DisplayAspect", track(1, MATROSKA_TRACK_TYPE_VIDEO, "V_VP9",
                                         video(1440, 1080, cat({uint_el(MATROSKA_ID_VIDEODISPLAYWIDTH, 16),
                                                                uint_el(MATROSKA_ID_VIDEODISPLAYHEIGHT, 9)}))),
                  [](MkvInput &in, const LogCapture &) {
                      // The display size is only a ratio here. The pixel shape is (1080 * 16) :
                      // (1440 * 9) = 17280 : 12960, which reduces to 4:3.
                      EXPECT_EQ(in.s->streams[0]->sample_aspect_ratio.num, 4);
                      EXPECT_EQ(in.s->streams[0]->sample_aspect_ratio.den, 3);
                  }},
        TrackCase{"StereoSideBySide",
                  track(1, MATROSKA_TRACK_TYPE_VIDEO, "V_VP9",
                        video(3840, 1080, cat({uint_el(MATROSKA_ID_VIDEODISPLAYWIDTH, 1920),
                                               uint_el(MATROSKA_ID_VIDEODISPLAYHEIGHT, 1080),
                                               uint_el(MATROSKA_ID_VIDEOSTEREOMODE, 1)}))),
                  [](MkvInput &in, const LogCapture &) {
                      const NXStream *st = in.s->streams[0];
                      // Each eye has half the coded width, 3840 / 2 = 1920, which matches the
                      // display width and gives square pixels. Using the full width would give
                      // 1:2.
                      EXPECT_EQ(st->sample_aspect_ratio.num, 1);
                      EXPECT_EQ(st->sample_aspect_ratio.den, 1);
                      EXPECT_STREQ(meta(st->metadata, "stereo_mode"), "left_right");
                      size_t size = 0;
                      const auto *stereo = reinterpret_cast<const NXStereo3D *>(
                          coded_side_data(st, NX_PKT_DATA_STEREO3D, &size));
                      ASSERT_NE(stereo, nullptr);
                      EXPECT_EQ(stereo->type, NX_STEREO3D_SIDEBYSIDE);
                  }},
        TrackCase{"FlagOriginalZeroIsDub",
                  track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS",
                        cat({audio(48000, 2), uint_el(MATROSKA_ID_TRACKFLAGORIGINAL, 0)})),
                  [](MkvInput &in, const LogCapture &) {
                      // A FlagOriginal that is present with the value 0 marks a dub. The next case
                      // leaves the element out and must get neither flag, so the demuxer has to
                      // tell absent from zero.
                      EXPECT_TRUE(in.s->streams[0]->disposition & NX_DISPOSITION_DUB);
                      EXPECT_FALSE(in.s->streams[0]->disposition & NX_DISPOSITION_ORIGINAL);
                  }},
        TrackCase{"NoFlagOriginal", track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS", audio(48000, 2)),
                  [](MkvInput &in, const LogCapture &) {
                      EXPECT_FALSE(in.s->streams[0]->disposition & (NX_DISPOSITION_DUB | NX_DISPOSITION_ORIGINAL));
                      EXPECT_TRUE(in.s->streams[0]->disposition & NX_DISPOSITION_DEFAULT);
                      EXPECT_STREQ(meta(in.s->streams[0]->metadata, "language"), "eng");
                  }},
        TrackCase{"OutOfRangeColourValuesAreIgnored",
                  track(1, MATROSKA_TRACK_TYPE_VIDEO, "V_VP9",
                        video(64, 64, el(MATROSKA_ID_VIDEOCOLOR,
                                         cat({uint_el(MATROSKA_ID_VIDEOCOLORMATRIXCOEFF, 1ULL << 40),
                                              uint_el(MATROSKA_ID_VIDEOCOLORPRIMARIES, 1000),
                                              uint_el(MATROSKA_ID_VIDEOCOLORTRANSFERCHARACTERISTICS, 16),
                                              uint_el(MATROSKA_ID_VIDEOCOLORRANGE, 7)})))),
                  [](MkvInput &in, const LogCapture &) {
                      const NXCodecParameters *par = in.s->streams[0]->codecpar;
                      // 1 << 40 cut down to 32 bits would be 0, itself a valid matrix value, so 2
                      // here also shows that the range is checked before any narrowing.
                      EXPECT_EQ(par->color_space, 2); // unspecified, as before
                      EXPECT_EQ(par->color_primaries, 2);
                      // 16 is in range and is kept, so a bad value next to it does not discard the
                      // rest of the colour element.
                      EXPECT_EQ(par->color_trc, 16);
                      EXPECT_EQ(par->color_range, 0);
                  }}),
    nxtest::NameFrom<&TrackCase::name>());

} // namespace
