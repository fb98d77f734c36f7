// MP4 / QuickTime muxer: TTML tracks whose packets are to be combined into
// one document sample, which this build cannot do.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libnxformat/movenc.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/libnxformat/mov_mux_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// Runs the MP4 muxer on a subtitle track whose extradata decides how its packets are stored. Each
// test opens the muxer, adds the stream and writes the header before it sends a packet. With the
// signature, packets are accepted but held back, so the missing TTML writer shows up as an error
// later, when the trailer or a fragment flush has to combine them. Without it, a packet becomes a
// sample as soon as it is written.
class MovTtml : public MovMuxFixture {
protected:
    // A TTML stream whose extradata is `config`.
    void ttml_stream(const char *config)
    {
        NXStream *st = stream(NXMEDIA_TYPE_SUBTITLE, NX_CODEC_ID_TTML, {1, 1000});
        const size_t n = strlen(config);
        // The 64 bytes past the text stay zero as padding and are not counted in extradata_size;
        // the string's terminator is not counted either.
        st->codecpar->extradata = static_cast<uint8_t *>(nx_mallocz(n + 64));
        memcpy(st->codecpar->extradata, config, n);
        st->codecpar->extradata_size = static_cast<int>(n);
    }
    int write(int64_t pts)
    {
        NXPacket *pkt = nx_packet_create();
        EXPECT_EQ(nx_packet_new_payload(pkt, 8), 0);
        // The literal is exactly 8 characters, so its terminator is left out.
        memcpy(pkt->data, "<tt></tt", 8);
        pkt->stream_index = 0;
        pkt->dts = pkt->pts = pts;
        pkt->duration = 1000;
        pkt->flags = NX_PKT_FLAG_KEY;
        const int ret = nx_write_frame(s.get(), pkt);
        nx_packet_destroy(&pkt);
        return ret;
    }
};

TEST_F(MovTtml, SquashedTrackFailsTheTrailerWithItsMessages)
{
    open(&kr_mp4_muxer);
    ttml_stream("nxcd-ttmlenc");
    ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
    ASSERT_EQ(write(0), 0);
    ASSERT_EQ(write(1000), 0);
    // Both writes succeeded, yet no sample exists: the packets are waiting to be combined.
    EXPECT_EQ(mov()->tracks[0].entry_count, 0);
    // Capturing starts after the writes, so the three errors counted below all come from the
    // trailer.
    LogCapture log;
    EXPECT_EQ(nx_write_trailer(s.get()), NXERROR(EINVAL));
    std::vector<std::string> errors;
    for (const LogEntry &e : log.entries()) {
        if (e.level == NX_LOG_ERROR)
            errors.push_back(e.text);
    }
    ASSERT_EQ(errors.size(), 3u) << log.text();
    EXPECT_EQ(errors[0], "Requested output format 'ttml' is not known.\n");
    EXPECT_EQ(errors[1], "Failed to initialize the TTML writer: Invalid argument\n");
    // Track ids are given when the movie box is written, after this.
    EXPECT_EQ(errors[2], "Failed to write squashed packet for ttml stream with index 0 and "
                         "track id 0. Error: Invalid argument\n");
}

TEST_F(MovTtml, SquashedTrackFailsTheFirstFragmentFlush)
{
    open(&kr_mp4_muxer, "frag_keyframe+empty_moov");
    ttml_stream("nxcd-ttmlenc");
    ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
    ASSERT_EQ(write(0), 0);
    LogCapture log;
    EXPECT_EQ(kr_mov_flush_fragment(s.get(), 1), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Failed to initialize the TTML writer: Invalid argument\n"));
}

TEST_F(MovTtml, WithoutTheSignaturePacketsAreOrdinarySamples)
{
    // The first string is the signature less its last letter, 11 characters instead of 12; the
    // second is longer than the signature but differs from it.
    for (const char *config : {"nxcd-ttmlen", "other-config-data"}) {
        SCOPED_TRACE(config);
        open(&kr_mp4_muxer);
        ttml_stream(config);
        ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
        EXPECT_EQ(mov()->tracks[0].squash_fragment_samples, 0);
        ASSERT_EQ(write(0), 0);
        EXPECT_EQ(mov()->tracks[0].entry_count, 1);
        EXPECT_GE(nx_write_trailer(s.get()), 0);
    }
}

TEST_F(MovTtml, SquashedPacketWithoutPtsIsRefused)
{
    open(&kr_mp4_muxer);
    ttml_stream("nxcd-ttmlenc");
    ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
    NXPacket *pkt = nx_packet_create();
    ASSERT_EQ(nx_packet_new_payload(pkt, 4), 0);
    pkt->dts = 0;
    pkt->pts = NX_NOPTS_VALUE;
    LogCapture log;
    // The muxer's own packet function is called directly, so the mux core cannot complete or
    // reject the timestamps first.
    EXPECT_EQ(kr_mov_write_packet(s.get(), pkt), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Packets without a valid presentation timestamp are not supported "
                             "with packet squashing!\n"));
    nx_packet_destroy(&pkt);
}

} // namespace
