// A SeekHead whose following stops at an element that fails to parse says
// nothing of the Cues it listed before: they are read at the first seek,
// which lands through them, as in a file whose Tags are whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxformat/seek.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/libnxformat/matroska_input.h"
#include "tests/support/log_capture.h"

namespace {

using namespace ebml;

// Three Clusters a second apart, a key frame each, their Cues after them,
// then Tags: whole, or cut inside (the file ends 6 bytes into them). The
// SeekHead lists the Cues, then the Tags.
Bytes cued_file(bool tags_cut)
{
    const Bytes head =
        cat({info(), el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS", audio(48000, 2)))});
    std::vector<Bytes> clusters;
    for (uint64_t i = 0; i < 3; i++)
        clusters.push_back(cluster(i * 1000, simple_block(1, 0, 0x80, filled(8, (uint8_t)i))));
    const size_t seekhead_size =
        el(MATROSKA_ID_SEEKHEAD, cat({seek_entry(MATROSKA_ID_CUES, 0), seek_entry(MATROSKA_ID_TAGS, 0)})).size();
    uint64_t at = seekhead_size + head.size();
    Bytes body, points;
    for (uint64_t i = 0; i < 3; i++) {
        points = cat({points, cue_point(i * 1000, 1, at)});
        at += clusters[i].size();
        body = cat({body, clusters[i]});
    }
    const Bytes cues = el(MATROSKA_ID_CUES, points);
    const uint64_t tags_at = at + cues.size();
    Bytes tags = el(MATROSKA_ID_TAGS, el(MATROSKA_ID_TAG, el(MATROSKA_ID_SIMPLETAG, cat({str_el(MATROSKA_ID_TAGNAME,
                                                                                                  "ARTIST"),
                                                                                          str_el(MATROSKA_ID_TAGSTRING,
                                                                                                  "Someone")}))));
    if (tags_cut)
        tags.resize(6);
    const Bytes seekhead =
        el(MATROSKA_ID_SEEKHEAD, cat({seek_entry(MATROSKA_ID_CUES, at), seek_entry(MATROSKA_ID_TAGS, tags_at)}));
    return file(cat({seekhead, head, body, cues, tags}));
}

TEST(MatroskaSeekHeadFailed, CuesListedBeforeAreStillRead)
{
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "Tags cut" : "Tags whole");
        LogCapture log;
        MkvInput in(cued_file(cut));
        ASSERT_EQ(in.ret, 0) << log.text();
        EXPECT_EQ(in.ctx()->seekhead_failed, cut ? 1 : 0);
        // Not read yet, not failed.
        EXPECT_EQ(in.ctx()->cues_parsing_deferred, 1);
        ASSERT_EQ(kr_matroska_read_seek(in.s, 0, 1000, NXSEEK_FLAG_BACKWARD), 0);
        EXPECT_EQ(in.ctx()->cues_parsing_deferred, 0);
        // Every cue in the index.
        EXPECT_EQ(nx_index_get_entries_count(in.s->streams[0]), 3);
        const std::vector<MkvPacket> after = in.packets();
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after[0].pts, 1000);
        EXPECT_EQ(after[0].data, filled(8, 1));
    }
}

} // namespace
