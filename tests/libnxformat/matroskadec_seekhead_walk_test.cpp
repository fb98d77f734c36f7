// What the reads in one pass walk of the SeekHead: each entry is looked at
// once, however many Clusters follow (the look for Tags listed after them)
// and however many SeekHeads a chain behind the first Cluster adds (the
// read of the elements an edit moved there). Each hostile shape stands
// beside its ordinary twin, whose read gives the same packets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxutil/dict.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/libnxformat/matroska_input.h"
#include "tests/support/log_capture.h"

namespace {

using namespace ebml;

Bytes opus_tracks()
{
    return el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS", audio(48000, 2)));
}

Bytes artist_tags()
{
    return el(MATROSKA_ID_TAGS,
              el(MATROSKA_ID_TAG, el(MATROSKA_ID_SIMPLETAG, cat({str_el(MATROSKA_ID_TAGNAME, "ARTIST"),
                                                                  str_el(MATROSKA_ID_TAGSTRING, "Someone")}))));
}

std::string artist(MkvInput &in)
{
    const NXDictionaryEntry *e = nx_dict_get(in.s->metadata, "ARTIST", nullptr, 0);
    return e ? e->value : "";
}

// A SeekHead that lists Tags at the end of the Segment and, beside them,
// `others` more Tags where none lie (past the end), then Info, Tracks and
// `clusters` Clusters of a block each, then the Tags.
Bytes listed_tags_file(int others, int clusters)
{
    const Bytes head = cat({info(1000000), opus_tracks()});
    Bytes body;
    for (int i = 0; i < clusters; i++)
        body = cat({body, cluster((uint64_t)i * 20, simple_block(1, 0, 0x80, filled(4, (uint8_t)i)))});
    // Every entry takes the same bytes whatever its position.
    const size_t seekhead_size = el(MATROSKA_ID_SEEKHEAD, [&] {
                                     Bytes e;
                                     for (int i = 0; i <= others; i++)
                                         e = cat({e, seek_entry(MATROSKA_ID_TAGS, 0)});
                                     return e;
                                 }()).size();
    const uint64_t tags_at = seekhead_size + head.size() + body.size();
    Bytes entries = seek_entry(MATROSKA_ID_TAGS, tags_at);
    for (int i = 0; i < others; i++)
        entries = cat({entries, seek_entry(MATROSKA_ID_TAGS, tags_at + 1000 + (uint64_t)i)});
    return file(cat({el(MATROSKA_ID_SEEKHEAD, entries), head, body, artist_tags()}));
}

TEST(MatroskaSeekHeadWalk, ListedTagsLookedUpOncePerEntry)
{
    constexpr int kClusters = 2000, kOthers = 2000;
    LogCapture log;
    MkvInput twin(listed_tags_file(0, kClusters), false);
    MkvInput hostile(listed_tags_file(kOthers, kClusters), false);
    ASSERT_EQ(twin.ret, 0);
    ASSERT_EQ(hostile.ret, 0);
    const std::vector<MkvPacket> want = twin.packets();
    const std::vector<MkvPacket> got = hostile.packets();
    ASSERT_EQ(want.size(), (size_t)kClusters);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].data, want[i].data);
    // The Tags after the Clusters are read in both.
    EXPECT_EQ(artist(twin), "Someone");
    EXPECT_EQ(artist(hostile), "Someone");
    // Each entry once: before, every Cluster walked them all (C x J).
    EXPECT_EQ(twin.ctx()->tags_entries_walked, 1u);
    EXPECT_EQ(hostile.ctx()->tags_entries_walked, (uint64_t)kOthers + 1);
}

// A chain of SeekHeads behind the first Cluster, each listing the next and
// `fillers` entries that place nothing to read (Cues before the Clusters),
// the last one the Info; the head's SeekHead lists the first of them. The
// twin lists the same entries in the one SeekHead behind the Cluster.
Bytes chained_file(int links, int fillers)
{
    const Bytes body = cat({cluster(0, simple_block(1, 0, 0x80, filled(4, 1))),
                            cluster(20, simple_block(1, 0, 0x80, filled(4, 2)))});
    const Bytes head_tracks = opus_tracks();
    const size_t head_size = el(MATROSKA_ID_SEEKHEAD, seek_entry(MATROSKA_ID_SEEKHEAD, 0)).size();
    // Each SeekHead of the chain is as long as any other: one next entry
    // (or the Info's), then the fillers.
    Bytes filler;
    for (int i = 0; i < fillers; i++)
        filler = cat({filler, seek_entry(MATROSKA_ID_CUES, 0)});
    const size_t link_size = el(MATROSKA_ID_SEEKHEAD, cat({seek_entry(MATROSKA_ID_SEEKHEAD, 0), filler})).size();
    const uint64_t first_link = head_size + head_tracks.size() + body.size();
    const uint64_t info_at = first_link + (uint64_t)links * link_size;
    Bytes chain;
    for (int i = 0; i < links; i++) {
        const Bytes next = i + 1 < links ? seek_entry(MATROSKA_ID_SEEKHEAD, first_link + (uint64_t)(i + 1) * link_size)
                                         : seek_entry(MATROSKA_ID_INFO, info_at);
        chain = cat({chain, el(MATROSKA_ID_SEEKHEAD, cat({next, filler}))});
    }
    const Bytes titled = info(1000000, str_el(MATROSKA_ID_TITLE, "late"));
    return file(cat({el(MATROSKA_ID_SEEKHEAD, seek_entry(MATROSKA_ID_SEEKHEAD, first_link)), head_tracks, body, chain,
                     titled}));
}

TEST(MatroskaSeekHeadWalk, MovedElementChainLookedAtOncePerEntry)
{
    constexpr int kLinks = 40, kFillers = 200;
    LogCapture log;
    MkvInput disk(chained_file(kLinks, kFillers), true);
    MkvInput twin(chained_file(1, kLinks * kFillers), false);
    MkvInput hostile(chained_file(kLinks, kFillers), false);
    ASSERT_EQ(disk.ret, 0);
    ASSERT_EQ(twin.ret, 0) << log.text();
    ASSERT_EQ(hostile.ret, 0) << log.text();
    for (MkvInput *in : {&disk, &twin, &hostile}) {
        const NXDictionaryEntry *e = nx_dict_get(in->s->metadata, "title", nullptr, 0);
        EXPECT_STREQ(e ? e->value : "", "late");
        EXPECT_EQ(in->packets().size(), 2u);
    }
    // The head's entry, then every entry of the chain once (before, each
    // round walked the whole list again: some links x entries / 2).
    const uint64_t entries = 1 + (uint64_t)kLinks * (kFillers + 1);
    EXPECT_EQ(hostile.ctx()->moved_entries_walked, entries);
    EXPECT_EQ(twin.ctx()->moved_entries_walked, 1 + (uint64_t)kLinks * kFillers + 1);
}

} // namespace
