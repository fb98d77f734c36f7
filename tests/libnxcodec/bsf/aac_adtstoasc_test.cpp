// "aac_adtstoasc": ADTS framing to raw AAC with a generated
// AudioSpecificConfig.
#include <gtest/gtest.h>

#include <vector>

#include "libnxcodec/bsf.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/libnxcodec/bsf/bsf_helpers.h"
#include "tests/support/bytes.h"
#include "tests/support/log_capture.h"

namespace {

// An ADTS header for a frame of total_len bytes.
std::vector<uint8_t> adts_header(int object_type, int sr_index, int chan_config, int total_len,
                                 bool crc, int raw_blocks = 1)
{
    // The fields add up to 56 bits, the 7-byte header; the optional checksum makes it 9 bytes.
    BitBuilder b;
    b.put(12, 0xfff);
    b.put(1, 0);
    b.put(2, 0);
    // The bit says that protection is absent, hence the inversion.
    b.put(1, crc ? 0 : 1);
    // The header stores the object type minus one: AAC LC, type 2, is written as 1. Two bits leave
    // room for types 1 to 4.
    b.put(2, object_type - 1);
    b.put(4, sr_index);
    b.put(1, 0);
    b.put(3, chan_config);
    b.put(4, 0);
    // The length counts the header as well as the payload. It is written as given, so a caller can
    // make a header that disagrees with its data.
    b.put(13, total_len);
    b.put(11, 0x7ff);
    // Stored as the number of raw blocks minus one, so a single block is 0.
    b.put(2, raw_blocks - 1);
    // This value isn't computed from the payload. Tests that succeed with crc set therefore also
    // rely on the filter not verifying it.
    if (crc)
        b.put(16, 0x1234);
    return b.bytes;
}

std::vector<uint8_t> adts_frame(int object_type, int sr_index, int chan_config,
                                const std::vector<uint8_t> &payload, bool crc = false,
                                int raw_blocks = 1)
{
    // Must match the size adts_header produces: 7 bytes, or 9 with the two checksum bytes.
    const int hdr = crc ? 9 : 7;
    std::vector<uint8_t> f = adts_header(object_type, sr_index, chan_config,
                                         hdr + static_cast<int>(payload.size()), crc, raw_blocks);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Owns one filter instance and its output packet. The constructor only allocates and sets the
// input parameters; a test calls nx_bsf_init itself before run(), which lets it check an init that
// fails.
struct Filter {
    NXBSFContext *bsf = nullptr;
    NXPacket *out = nx_packet_create();
    explicit Filter(const std::vector<uint8_t> &extradata = {})
    {
        EXPECT_EQ(nx_bsf_alloc(nx_bsf_find_by_name("aac_adtstoasc"), &bsf), 0);
        bsf->par_in->codec_id = NX_CODEC_ID_AAC;
        // Extradata has to be in par_in before nx_bsf_init reads it. The allocation is zeroed and
        // longer than extradata_size, which gives the padding that bit readers may run into.
        if (!extradata.empty()) {
            bsf->par_in->extradata =
                static_cast<uint8_t *>(nx_mallocz(extradata.size() + NX_INPUT_BUFFER_PADDING_SIZE));
            memcpy(bsf->par_in->extradata, extradata.data(), extradata.size());
            bsf->par_in->extradata_size = static_cast<int>(extradata.size());
        }
    }
    ~Filter()
    {
        nx_packet_destroy(&out);
        nx_bsf_free(&bsf);
    }
    // Pushes one packet through and returns the first error, or the result of the receive. The
    // output is cleared first, so after a failure nothing from an earlier run can be mistaken for
    // output.
    int run(const std::vector<uint8_t> &bytes)
    {
        nx_packet_clear(out);
        NXPacket *in = make_packet(bytes);
        int ret = nx_bsf_send_packet(bsf, in);
        if (ret >= 0)
            ret = nx_bsf_receive_packet(bsf, out);
        nx_packet_destroy(&in);
        return ret;
    }
    // Returns a copy of the new config attached to the last output packet, or an empty vector if
    // that packet carries none.
    std::vector<uint8_t> extradata() const
    {
        size_t size = 0;
        const uint8_t *d = nx_packet_side_data_get(out, NX_PKT_DATA_NEW_EXTRADATA, &size);
        return d ? std::vector<uint8_t>(d, d + size) : std::vector<uint8_t>{};
    }
};

TEST(AacAdtsToAsc, FixtureFramesBecomeRawAacWithConfig)
{
    const std::vector<uint8_t> file = read_file(test_data_path("aac-lc-stereo-44k.aac"));
    ASSERT_FALSE(file.empty());

    Filter f;
    ASSERT_EQ(nx_bsf_init(f.bsf), 0);
    size_t pos = 0;
    int frames = 0;
    // Seven bytes are needed to read a header, so the loop stops at a shorter tail, which the
    // position check after it would then report.
    while (pos + 7 <= file.size()) {
        // The 13-bit frame length is spread over three bytes: 2 bits, 8 bits and 3 bits. For a
        // length of 371, byte 4 is 46 and the top bits of byte 5 are 3: 46 * 8 + 3 = 371.
        const size_t len = ((file[pos + 3] & 3) << 11) | (file[pos + 4] << 3) | (file[pos + 5] >> 5);
        // A length of 0 would keep the loop at the same position for ever.
        ASSERT_GE(len, 7u);
        ASSERT_LE(pos + len, file.size());
        const std::vector<uint8_t> frame(file.begin() + pos, file.begin() + pos + len);
        ASSERT_EQ(f.run(frame), 0) << "frame " << frames;
        EXPECT_EQ(packet_bytes(f.out), std::vector<uint8_t>(frame.begin() + 7, frame.end()));
        // 0x12 0x10 reads as 00010 0100 0010 000: object type 2, sampling index 4 (44100 Hz), 2
        // channels. The config comes with the first frame only.
        if (frames == 0)
            EXPECT_EQ(f.extradata(), (std::vector<uint8_t>{0x12, 0x10}));
        else
            EXPECT_TRUE(f.extradata().empty()) << "frame " << frames;
        pos += len;
        frames++;
    }
    EXPECT_EQ(pos, file.size());
    EXPECT_EQ(frames, 89);
}

TEST(AacAdtsToAsc, Lc48kStereoConfigAndCrcHeaderRemoval)
{
    Filter f;
    ASSERT_EQ(nx_bsf_init(f.bsf), 0);
    ASSERT_EQ(f.run(adts_frame(2, 3, 2, {1, 2, 3}, true)), 0);
    EXPECT_EQ(packet_bytes(f.out), (std::vector<uint8_t>{1, 2, 3})) << "9 header bytes go";
    // 0x11 0x90 reads as 00010 0011 0010 000: object type 2, sampling index 3 (48000 Hz), 2
    // channels.
    EXPECT_EQ(f.extradata(), (std::vector<uint8_t>{0x11, 0x90}));
    ASSERT_EQ(f.run(adts_frame(2, 3, 2, {4, 5})), 0);
    EXPECT_EQ(packet_bytes(f.out), (std::vector<uint8_t>{4, 5}));
    EXPECT_TRUE(f.extradata().empty());
}

TEST(AacAdtsToAsc, ProgramConfigElementIsCopiedIntoTheConfig)
{
    // A PCE: element id 5, tag 0, object type 1, sampling index 3, one
    // front element, one LFE, no mixdowns, then alignment and a 2-byte
    // comment "hi", followed by payload bytes.
    BitBuilder pce;
    // The fields come to 46 bits, so align() adds 2 bits to reach 6 bytes. The comment length and
    // "hi" make it the 9 bytes checked at the end.
    pce.put(3, 5);
    pce.put(4, 0);
    pce.put(2, 1);
    pce.put(4, 3);
    pce.put(4, 1); // front
    pce.put(4, 0); // side
    pce.put(4, 0); // back
    pce.put(2, 1); // lfe
    pce.put(3, 0); // assoc data
    pce.put(4, 0); // cc
    pce.put(3, 0); // three mixdown flags
    pce.put(5, 0x11); // front element: is_cpe 1, tag 1
    pce.put(4, 0x2);  // lfe element tag
    pce.align();
    pce.put(8, 2);
    pce.put(8, 'h');
    pce.put(8, 'i');
    const size_t pce_bytes = pce.bytes.size();
    std::vector<uint8_t> payload = pce.bytes;
    payload.push_back(0xEE);
    payload.push_back(0xFF);

    // The expected copy: the same element without its 3-bit id.
    BitBuilder want;
    // The first 16 bits are object type 2, sampling index 3, channel configuration 0 and three
    // zero flags. The element follows with 43 bits, giving 59, so alignment here adds 5 bits where
    // the source had 2. Padding has to be worked out anew for the copy; moving the source bits
    // over unchanged would misplace the comment.
    want.put(5, 2);
    want.put(4, 3);
    want.put(4, 0);
    want.put(3, 0);
    want.put(4, 0);
    want.put(2, 1);
    want.put(4, 3);
    want.put(4, 1);
    want.put(4, 0);
    want.put(4, 0);
    want.put(2, 1);
    want.put(3, 0);
    want.put(4, 0);
    want.put(3, 0);
    want.put(5, 0x11);
    want.put(4, 0x2);
    want.align();
    want.put(8, 2);
    want.put(8, 'h');
    want.put(8, 'i');

    Filter f;
    ASSERT_EQ(nx_bsf_init(f.bsf), 0);
    // Channel configuration 0 in the ADTS header tells the filter to look for the layout in the
    // payload.
    ASSERT_EQ(f.run(adts_frame(2, 3, 0, payload)), 0);
    EXPECT_EQ(f.extradata(), want.bytes);
    // The element moves into the config and is cut from the frame data.
    EXPECT_EQ(packet_bytes(f.out), (std::vector<uint8_t>{0xEE, 0xFF}));
    EXPECT_EQ(pce_bytes, 9u);
}

TEST(AacAdtsToAsc, ExistingConfigPassesRawFramesUnchanged)
{
    Filter f({0x12, 0x10});
    ASSERT_EQ(nx_bsf_init(f.bsf), 0);
    // These bytes don't begin with the 0xfff sync word, and a config already exists, so they count
    // as raw AAC.
    ASSERT_EQ(f.run({0x21, 0x00, 0x49}), 0);
    EXPECT_EQ(packet_bytes(f.out), (std::vector<uint8_t>{0x21, 0x00, 0x49}));
    EXPECT_TRUE(f.extradata().empty());
    // ADTS frames are still converted.
    ASSERT_EQ(f.run(adts_frame(2, 4, 2, {7})), 0);
    EXPECT_EQ(packet_bytes(f.out), std::vector<uint8_t>{7});
}

TEST(AacAdtsToAsc, UnreadableConfigFailsInit)
{
    // 0x12 0x78 reads as 00010 0100 1111 000, which puts 15 in the channel field.
    Filter f({0x12, 0x78}); // channel configuration 15 is invalid
    LogCapture log;
    EXPECT_EQ(nx_bsf_init(f.bsf), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Error parsing AudioSpecificConfig extradata!\n"));
}

TEST(AacAdtsToAsc, BadPacketsFailWithTheirMessages)
{
    struct Case {
        std::vector<uint8_t> bytes;
        int err;
        const char *msg;
    };
    std::vector<uint8_t> bad_sync = adts_frame(2, 4, 2, {1});
    // Changes the second byte from 0xF1 to 0xE1, so the 12-bit sync word becomes 0xffe.
    bad_sync[1] = 0xE1;
    // A complete 9-byte header whose frame holds no payload; the next one is cut to 8 bytes, in
    // the middle of the checksum.
    std::vector<uint8_t> header_only_crc = adts_header(2, 4, 2, 9, true);
    std::vector<uint8_t> short_crc = adts_header(2, 4, 2, 9, true);
    short_crc.resize(8);
    // In the two payload cases with channel configuration 0, the top three bits of the first byte
    // decide: 0x20 gives element id 1, which isn't a PCE, and 0xA0 gives 5, which is. The 37 PCE
    // bits fill five bytes after alignment, so 0xFF is read as the comment length.
    const Case cases[] = {
        {{0xff, 0xf1, 0x50}, NXERROR_INVALIDDATA, "Input packet too small\n"},
        {bad_sync, NXERROR_INVALIDDATA, "Error parsing ADTS frame header!\n"},
        {adts_header(2, 4, 2, 7, false), NXERROR_INVALIDDATA, "Input packet too small\n"},
        {header_only_crc, NXERROR_INVALIDDATA, "Input packet too small\n"},
        {short_crc, NXERROR_INVALIDDATA, "Input packet too small\n"},
        {adts_frame(2, 4, 2, {1, 2}, true, 2), NXERROR_PATCHWELCOME,
         "Multiple RDBs per frame with CRC"},
        {adts_frame(2, 4, 0, {0x20, 0}), NXERROR_PATCHWELCOME,
         "PCE-based channel configuration without PCE as first syntax element"},
        // A PCE announcing a 255-byte comment that is not there.
        {adts_frame(2, 4, 0, {0xA0, 0, 0, 0, 0, 0xFF}), NXERROR_INVALIDDATA,
         "Input packet too small\n"},
    };
    for (const Case &c : cases) {
        // A new filter for each case, so that no state from one packet affects the next.
        Filter f;
        ASSERT_EQ(nx_bsf_init(f.bsf), 0);
        LogCapture log;
        EXPECT_EQ(f.run(c.bytes), c.err) << c.msg;
        EXPECT_TRUE(log.contains(c.msg)) << log.text();
        // A refused packet must leave neither data nor a half-made config in the output.
        EXPECT_EQ(f.out->data, nullptr);
        EXPECT_EQ(f.out->side_data_elems, 0);
    }

    // With a config present, short packets aren't simply passed through as raw AAC: one byte is
    // still refused, with this message and no other.
    Filter f({0x12, 0x10});
    ASSERT_EQ(nx_bsf_init(f.bsf), 0);
    LogCapture log;
    EXPECT_EQ(f.run({0xff}), NXERROR_INVALIDDATA);
    EXPECT_EQ(log.text(), "Input packet too small\n");
}

} // namespace

namespace {

TEST(AacAdtsToAsc, SurvivesRandomPayloads)
{
    LogCapture quiet;
    for (uint32_t seed = 1; seed <= 200; seed++) {
        // Lengths run from 0 to 39 bytes and the seed makes each payload repeatable.
        std::vector<uint8_t> payload = pseudo_random_bytes(seed % 40, seed);
        if (!payload.empty() && seed % 2)
            payload[0] = static_cast<uint8_t>(0xA0 | (payload[0] & 0x1F)); // a PCE
        const bool crc = seed % 5 == 0;
        Filter f;
        ASSERT_EQ(nx_bsf_init(f.bsf), 0);
        // Channel configuration 0 is used unless the seed is a multiple of 3, so most runs go
        // through PCE handling, about half of them with a valid element id.
        const int ret = f.run(adts_frame(2, 4, seed % 3 ? 0 : 2, payload, crc));
        // Failure is an acceptable answer to random data. On success the output can't exceed the
        // payload, and the config has at least its 16 fixed bits.
        if (ret == 0) {
            EXPECT_LE(f.out->size, static_cast<int>(payload.size()));
            EXPECT_GE(f.extradata().size(), 2u);
        }
    }
}

} // namespace
