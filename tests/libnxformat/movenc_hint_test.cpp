// MP4 / QuickTime muxer: RTP hint tracks, which cannot be set up in this
// build, and the absent session descriptions.
#include <gtest/gtest.h>

#include "libnxformat/movenc.h"
#include "libnxutil/error.h"
#include "tests/libnxformat/mov_mux_fixture.h"
#include "tests/support/log_capture.h"

namespace {

class MovHint : public MovMuxFixture {};

TEST_F(MovHint, HeaderFailsAtTheFirstHintedStream)
{
    open(&kr_mp4_muxer, "rtphint");
    stream(NXMEDIA_TYPE_SUBTITLE, NX_CODEC_ID_MOV_TEXT);
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    stream(NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_MP3);
    LogCapture log;
    EXPECT_EQ(nx_format_write_header(s.get(), nullptr), NXERROR(ENOSYS));
    // The subtitle stream gets no hint track; set-up stops at the video.
    int warnings = 0;
    for (const LogEntry &e : log.entries()) {
        if (e.text.find("Unable to initialize hinting") != std::string::npos) {
            EXPECT_EQ(e.text, "Unable to initialize hinting of stream 1\n");
            EXPECT_EQ(e.level, NX_LOG_WARNING);
            warnings++;
        }
    }
    EXPECT_EQ(warnings, 1) << log.text();
    // Deinit, run by the failed header, released the tried track.
}

TEST_F(MovHint, FailedSetUpLeavesTheHintTrackEmpty)
{
    open(&kr_mp4_muxer, "rtphint");
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    ASSERT_GE(nx_format_init_output(s.get(), nullptr), 0);
    ASSERT_EQ(mov()->nb_tracks, 2); // the stream track and its hint track
    LogCapture log;
    EXPECT_EQ(kr_mov_init_hinting(s.get(), 1, 0), NXERROR(ENOSYS));
    const KRMovMuxTrack *hint = &mov()->tracks[1];
    EXPECT_EQ(hint->tag, KR_MOV_TAG('r', 't', 'p', ' '));
    EXPECT_EQ(hint->src_track, 0);
    EXPECT_EQ(hint->timescale, 90000u);
    EXPECT_EQ(hint->par, nullptr);
    EXPECT_EQ(hint->rtp_ctx, nullptr);
    EXPECT_EQ(mov()->tracks[0].hint_track, -1);
}

TEST_F(MovHint, WithoutTheFlagNothingIsHinted)
{
    open(&kr_mp4_muxer);
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
    EXPECT_EQ(mov()->nb_tracks, 1);
}

TEST_F(MovHint, ReleaseAcceptsATrackNeverSetUp)
{
    KRMovMuxTrack track{};
    kr_mov_close_hinting(&track);
    EXPECT_EQ(track.sample_queue.samples, nullptr);
}

TEST(MovSdp, SessionDescriptionsAreNotAvailable)
{
    char buf[64] = "unchanged";
    EXPECT_EQ(nx_sdp_create(nullptr, 0, buf, sizeof(buf)), NXERROR(ENOSYS));
    EXPECT_EQ(kr_sdp_write_media(buf, sizeof(buf), nullptr, 0, "127.0.0.1", "IP4", 5004, 16,
                                 nullptr),
              NXERROR(ENOSYS));
    EXPECT_STREQ(buf, "unchanged");
}

} // namespace
