// Raw PCM tracks of a Matroska file that state no BitDepth, made byte by
// byte: their blocks are measured for the sample size in one walk of the
// first Cluster for all of them, from disk as through a pipe (where the
// walk reads ahead in wider windows, each going on where the one before
// stopped). Each element of the file is walked once, whatever the number
// of tracks; each track takes the size its own blocks give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/libnxformat/matroska_input.h"
#include "tests/support/log_capture.h"

namespace {

using namespace ebml;

constexpr int kRate = 48000;

// `tracks` tracks of stereo PCM without a BitDepth, then one Cluster: its
// Timestamp, `voids` Voids of 2 bytes and, when `blocks`, two blocks of
// each track, 10 ms of samples and then a frame 10 ms later, the odd tracks'
// samples of 24 bits and the others' of 16. The elements of the Cluster
// (itself with them) in *elements.
Bytes pcm_tracks(int tracks, int voids, bool blocks, uint64_t *elements)
{
    Bytes entries;
    for (int n = 1; n <= tracks; n++)
        entries = cat({entries, track(static_cast<uint64_t>(n), MATROSKA_TRACK_TYPE_AUDIO, "A_PCM/INT/LIT",
                                      audio(kRate, 2))});
    Bytes body = uint_el(MATROSKA_ID_CLUSTERTIMECODE, 0);
    body.reserve(body.size() + 2 * static_cast<size_t>(voids));
    for (int i = 0; i < voids; i++) {
        body.push_back(EBML_ID_VOID);
        body.push_back(0x80);
    }
    *elements = 2 + static_cast<uint64_t>(voids);
    if (blocks) {
        for (int n = 1; n <= tracks; n++) {
            const size_t frame = n % 2 ? 6 : 4;
            body = cat({body, simple_block(static_cast<uint64_t>(n), 0, 0x80, filled(frame * kRate / 100)),
                        simple_block(static_cast<uint64_t>(n), 10, 0x80, filled(frame))});
            *elements += 2;
        }
    }
    return file(cat({info(), el(MATROSKA_ID_TRACKS, entries), el(MATROSKA_ID_CLUSTER, body)}));
}

struct Case {
    const char *name;
    bool seekable;
    bool blocks;
};

TEST(MatroskaPcmDepth, TracksAreMeasuredInOneWalkOfTheFirstCluster)
{
    // The blocks lie past the first window a pipe reads ahead (256 KB).
    constexpr int kTracks = 40, kVoids = 150000;
    const Case cases[] = {
        {"no blocks, from disk", true, false},
        {"no blocks, through a pipe", false, false},
        {"blocks, from disk", true, true},
        {"blocks, through a pipe", false, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        uint64_t elements = 0;
        const Bytes bytes = pcm_tracks(kTracks, kVoids, k.blocks, &elements);
        LogCapture log;
        MkvInput in(bytes, k.seekable);
        ASSERT_EQ(in.ret, 0);
        ASSERT_EQ(in.s->nb_streams, static_cast<unsigned>(kTracks));
        for (int i = 0; i < kTracks; i++) {
            const int n = i + 1;
            SCOPED_TRACE(n);
            const NXCodecID want = k.blocks && n % 2 ? NX_CODEC_ID_PCM_S24LE : NX_CODEC_ID_PCM_S16LE;
            EXPECT_EQ(in.s->streams[i]->codecpar->codec_id, want);
            const std::string said = "Track " + std::to_string(n) + " (audio) states no BitDepth" +
                                     (k.blocks ? std::string("; its blocks hold ") + (n % 2 ? "24" : "16") +
                                                     "-bit samples.\n"
                                               : std::string(", and its blocks could not be measured: it is "
                                                             "read as 16-bit.\n"));
            EXPECT_TRUE(log.contains(said)) << said;
        }
        EXPECT_LE(in.ctx()->pcm_elements_walked, elements);
        if (k.blocks) {
            int end = 0;
            EXPECT_EQ(in.packets(&end).size(), 2u * kTracks);
        }
    }
}

} // namespace
