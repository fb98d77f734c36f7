/*
 * Runs nx_codec_decode_subtitle on a fake subtitle decoder and checks the work done around it:
 * timestamp scaling, charset conversion before decoding, the UTF-8 check after it, and refusal of
 * wrong arguments. open_sub prepares the context and text_packet the input, while the fake's
 * shared stats record which bytes reached the decoder. A decoded subtitle belongs to the test,
 * which releases it with nx_subtitle_free.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/libnxcodec/fake_codecs.h"
#include "libnxutil/opt.h"
#include "tests/support/log_capture.h"

namespace {

using namespace fake;

// Gives a null Ctx when opening fails, so a test can assert on it. The encoding name is handed
// over as an nx_strdup copy, not as the caller's pointer. The 1/1000 time base makes packet times
// count in milliseconds.
Ctx open_sub(const char *charenc = nullptr, int mode = NX_SUB_CHARENC_MODE_AUTOMATIC)
{
    Ctx c = alloc(subtitle_decoder);
    if (charenc)
        c->sub_charenc = nx_strdup(charenc);
    c->sub_charenc_mode = mode;
    c->pkt_timebase = NXRational{1, 1000};
    if (nxcodec_open2(c.get(), nullptr, nullptr) < 0)
        return nullptr;
    return c;
}

// The packet size excludes the string's terminator. When the result is used as a temporary, the
// packet lives until the end of the full expression, which covers the decode call it is passed to.
Pkt text_packet(const std::string &text, int64_t pts = 1500, int64_t duration = 2000)
{
    Pkt p(nx_packet_create());
    if (nx_packet_new_payload(p.get(), static_cast<int>(text.size())) < 0)
        return nullptr;
    memcpy(p->data, text.data(), text.size());
    p->pts = pts;
    p->duration = duration;
    return p;
}

TEST(SubtitleDecode, EmptyPacketGivesEmptySubtitle)
{
    Ctx c = open_sub();
    ASSERT_TRUE(c);
    NXSubtitle sub;
    // The junk bytes and got = 1 prove that the call itself resets the outputs; zeroed variables
    // would hide a missing reset.
    memset(&sub, 0x55, sizeof(sub));
    int got = 1;
    Pkt p(nx_packet_create());
    EXPECT_EQ(nx_codec_decode_subtitle(c.get(), &sub, &got, p.get()), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(sub.num_rects, 0u);
    EXPECT_EQ(sub.rects, nullptr);
    EXPECT_EQ(sub.pts, NX_NOPTS_VALUE);
}

TEST(SubtitleDecode, TimestampsFormatAndCount)
{
    Ctx c = open_sub();
    ASSERT_TRUE(c);
    NXSubtitle sub{};
    int got = 0;
    // The return value is the number of bytes consumed, five for "hello". A pts of 1500 ticks of
    // 1/1000 s comes out as 1500000 microseconds, while the duration of 2000 stays in milliseconds
    // as the display end.
    ASSERT_EQ(nx_codec_decode_subtitle(c.get(), &sub, &got, text_packet("hello").get()), 5);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(sub.pts, 1500000);
    EXPECT_EQ(sub.end_display_time, 2000u);
    EXPECT_EQ(sub.format, 1);
    ASSERT_EQ(sub.num_rects, 1u);
    EXPECT_STREQ(sub.rects[0]->ass, "hello");
    EXPECT_EQ(c->frame_number, 1);
    nx_subtitle_free(&sub);
    EXPECT_EQ(sub.pts, 0);
    nx_subtitle_free(&sub); // an empty subtitle is only zeroed
}

TEST(SubtitleDecode, CharsetConversionBeforeDecoding)
{
    Ctx c = open_sub("WINDOWS-1252");
    ASSERT_TRUE(c);
    // Naming an encoding makes opening turn the automatic mode into conversion ahead of the
    // decoder.
    EXPECT_EQ(c->sub_charenc_mode, NX_SUB_CHARENC_MODE_PRE_DECODER);
    NXSubtitle sub{};
    int got = 0;
    // Byte E9 is U+00E9 in Windows-1252, which UTF-8 writes as C3 A9. The recoded packet must
    // still carry padding, hence the check on unpadded_packets.
    ASSERT_GE(nx_codec_decode_subtitle(c.get(), &sub, &got, text_packet("\xE9").get()), 0);
    ASSERT_EQ(stats.packets.size(), 1u);
    EXPECT_EQ(stats.packets[0], "\xC3\xA9");
    EXPECT_EQ(stats.unpadded_packets, 0);
    EXPECT_STREQ(sub.rects[0]->ass, "\xC3\xA9");
    nx_subtitle_free(&sub);
}

TEST(SubtitleDecode, RecodingFailure)
{
    Ctx c = open_sub("UTF-8");
    ASSERT_TRUE(c);
    NXSubtitle sub{};
    int got = 0;
    LogCapture log;
    // Converting UTF-8 to UTF-8 still validates: FF cannot occur in UTF-8, so the conversion fails
    // and the decoder is not reached, as the empty packet list shows.
    EXPECT_LT(nx_codec_decode_subtitle(c.get(), &sub, &got, text_packet("ab\xFF").get()), 0);
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(log.contains("Unable to recode subtitle event \"ab\xFF\" from UTF-8 to UTF-8\n"));
    EXPECT_TRUE(stats.packets.empty());
}

struct Utf8Case {
    const char *text;
    bool valid;
};

TEST(SubtitleDecode, Utf8Check)
{
    const Utf8Case cases[] = {
        {"plain", true},
        {"\xC0\x80", false},         // overlong NUL
        {"\xEF\xBF\xBE", false},     // U+FFFE
        {"\xEF\xBB\xBF", true},      // U+FEFF
        {"\xED\xA0\x80", false},     // surrogate
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\xE2\x82", false},         // cut short
        {"\x80", false},             // continuation byte first
        {"\xF0\x9F\x98\x80", true},  // U+1F600
    };
    for (const Utf8Case &tc : cases) {
        SCOPED_TRACE(tc.text);
        // No encoding is named, so the text reaches the decoder unconverted and the check falls on
        // the decoder's output.
        Ctx c = open_sub();
        NXSubtitle sub{};
        int got = 0;
        LogCapture log;
        const int ret = nx_codec_decode_subtitle(c.get(), &sub, &got, text_packet(tc.text).get());
        if (tc.valid) {
            EXPECT_GE(ret, 0);
            EXPECT_EQ(got, 1);
        } else {
            EXPECT_EQ(ret, NXERROR_INVALIDDATA);
            EXPECT_EQ(got, 0);
            // A rejected event must leave no rectangles behind; the free below then meets an empty
            // subtitle.
            EXPECT_EQ(sub.rects, nullptr);
            EXPECT_TRUE(log.contains("Invalid UTF-8 in decoded subtitles text; maybe missing "
                                     "-sub_charenc option\n"));
        }
        nx_subtitle_free(&sub);
    }
    // Ignored entirely in "ignore" mode.
    Ctx c = open_sub(nullptr, NX_SUB_CHARENC_MODE_IGNORE);
    NXSubtitle sub{};
    int got = 0;
    EXPECT_GE(nx_codec_decode_subtitle(c.get(), &sub, &got, text_packet("\xC0\x80").get()), 0);
    EXPECT_EQ(got, 1);
    nx_subtitle_free(&sub);
}

TEST(SubtitleDecode, WrongCallers)
{
    Ctx v = open_video(video_decoder);
    NXSubtitle sub{};
    int got = 0;
    LogCapture log;
    EXPECT_EQ(nx_codec_decode_subtitle(v.get(), &sub, &got, text_packet("x").get()),
              NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Codec not subtitle decoder\n"));
    Ctx c = open_sub();
    // A nonzero size with a null data pointer contradicts itself and is refused even though the
    // context is a proper subtitle decoder.
    NXPacket bad{};
    nx_packet_init_defaults(&bad);
    bad.size = 3;
    EXPECT_EQ(nx_codec_decode_subtitle(c.get(), &sub, &got, &bad), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("invalid packet: NULL data, size != 0\n"));
}

TEST(SubtitleRect, ClassOptions)
{
    const NXClass *cls = nx_subtitle_rect_class();
    EXPECT_STREQ(cls->class_name, "NXSubtitleRect");
    int n = 0;
    // The option table ends with an entry whose name is null.
    for (const NXOption *o = cls->option; o->name; o++)
        n++;
    EXPECT_EQ(n, 7);
}

} // namespace
