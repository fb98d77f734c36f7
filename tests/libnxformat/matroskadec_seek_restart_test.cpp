// A seek leaves the reader's walk of the Segment afresh on every return,
// whatever its read-ahead met: FLAC and SubRip (in BlockGroups) read in
// one pass, packets read, then a seek back (which, through a pipe, fails
// where the bytes of its key frame are gone). A BlockGroup broken by damage
// in the read-ahead left the walk inside it, and the next read stopped the
// program; its intact twin reads the same way.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/matroska.h"
#include "libnxformat/seek.h"
#include "libnxformat/seek_unreached.h"
#include "libnxutil/error.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/libnxformat/matroska_input.h"
#include "tests/support/log_capture.h"

namespace {

using namespace ebml;

// fLaC and a STREAMINFO (the last header) of 44.1 kHz mono.
Bytes flac_headers()
{
    Bytes si(34, 0);
    si[10] = 0x0A;
    si[11] = 0xC4;
    si[12] = 0x40;
    return cat({Bytes{'f', 'L', 'a', 'C', 0x80, 0, 0, 34}, si});
}

Bytes subtitle_group(int16_t rel, bool broken)
{
    const Bytes block = el(MATROSKA_ID_BLOCK, block_payload(2, rel, 0, Bytes{'h', 'i'}));
    // A BlockDuration that claims 8 bytes where the group has 1 left.
    const Bytes duration = broken ? Bytes{0x9B, 0x88, 0x01} : uint_el(MATROSKA_ID_BLOCKDURATION, 5);
    return el(MATROSKA_ID_BLOCKGROUP, cat({block, duration}));
}

// Clusters of 100 ms, each with a subtitle and then a FLAC block of 5 KB
// (a key frame, larger than what the input keeps behind it when read in
// one pass); the subtitle of Cluster `broken` (-1: none) is damaged.
Bytes flac_srt(int broken)
{
    const Bytes tracks = el(MATROSKA_ID_TRACKS,
                            cat({track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_FLAC",
                                       cat({el(MATROSKA_ID_CODECPRIVATE, flac_headers()), audio(44100, 1)})),
                                 track(2, MATROSKA_TRACK_TYPE_SUBTITLE, "S_TEXT/UTF8")}));
    Bytes clusters;
    for (int c = 0; c < 8; c++)
        clusters = cat({clusters, cluster(static_cast<uint64_t>(100 * c),
                                          cat({subtitle_group(10, c == broken),
                                               simple_block(1, 0, 0x80, filled(5000, static_cast<uint8_t>(c)))}))});
    return file(cat({info(), tracks, clusters}));
}

struct Case {
    const char *name;
    int broken;      // the Cluster whose subtitle is damaged (-1: none)
    int read_first;  // packets read before the seek
    int64_t target;  // ms
    // Through a pipe, the seek fails naming its key frame, whose bytes are
    // gone (where damage stops the read-ahead before it knows its key
    // frame, it reads on from there instead, the damage named).
    bool pipe_fails;
};

TEST(MatroskaSeekRestart, ReadingGoesOnAfterEverySeek)
{
    // Eight packets: the first four Clusters.
    const Case cases[] = {
        {"intact, back to the last key frame read", -1, 8, 300, true},
        {"damaged after it, back to the last key frame read", 4, 8, 300, false},
        {"intact, back to the start", -1, 8, 0, true},
        {"damaged after it, back to the start", 4, 8, 0, true},
        {"damaged after it, far ahead", 4, 8, 650, false},
    };
    for (const Case &k : cases) {
        for (const bool seekable : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (seekable ? ", from disk" : ", through a pipe"));
            LogCapture log;
            MkvInput in(flac_srt(k.broken), seekable);
            ASSERT_EQ(in.ret, 0);
            NXPacket *pkt = nx_packet_create();
            for (int i = 0; i < k.read_first; i++) {
                ASSERT_GE(kr_matroska_read_packet(in.s, pkt), 0);
                nx_packet_clear(pkt);
            }
            const int seek = kr_matroska_read_seek(in.s, 0, k.target, NXSEEK_FLAG_BACKWARD);
            if (!seekable && k.pipe_fails) {
                EXPECT_EQ(seek, NXERROR(ESPIPE));
                EXPECT_NE(nx_format_seek_unreached(in.s), nullptr);
            } else {
                EXPECT_TRUE(seek == 0 || seek == -1) << seek;
            }
            EXPECT_EQ(in.ctx()->num_levels, 1);
            // The rest reads to the end: the FLAC blocks after where the
            // read lands, a damaged subtitle at most lost.
            int flac = 0, ret;
            int64_t last = -1;
            for (int guard = 0; guard < 200 && ((ret = kr_matroska_read_packet(in.s, pkt)) >= 0 ||
                                                 ret == NXERROR_INVALIDDATA);
                 guard++) {
                if (ret >= 0 && pkt->stream_index == 0) {
                    EXPECT_GT(pkt->pts, last);
                    last = pkt->pts;
                    flac++;
                }
                nx_packet_clear(pkt);
            }
            nx_packet_destroy(&pkt);
            EXPECT_GT(flac, 0);
            EXPECT_EQ(last, 700);
        }
    }
}

} // namespace
