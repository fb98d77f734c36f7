// MP4 / QuickTime muxer: audio and visual sample entries, their codec
// configuration boxes and the boxes that follow them.
#include "libnxformat/movenc.h"

#include <gtest/gtest.h>

#include "libnxcodec/packet.h"
#include "libnxutil/error.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/video_side_data.h"
#include "tests/libnxformat/movenc_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// Builds movie boxes in memory and checks the sample entries they hold, mostly byte by byte. A
// typical test opens a muxer, adds a stream, sets its parameters and side data, and calls init().
// Only then does it give track(0) a codec configuration and samples, because the track comes from
// init(). moov() then serialises the whole movie box and find_box() picks a box out of the result
// by its slash-separated path, which starts with the prefix below. Failure cases call the writers
// directly, so that the return code and the captured log can be checked. The bitrate test needs no
// file at all.
const std::string stsd = "moov/trak/mdia/minf/stbl/stsd/";

std::string str4(const uint8_t *p) { return std::string(reinterpret_cast<const char *>(p), 4); }

// Copies size raw bytes into a new side data element of the stream, so the caller must lay them
// out as the type demands. The ASSERT ends only this helper: after a failure the calling test
// carries on without the side data.
void add_side_data(NXStream *st, NXPacketSideDataType type, const void *data, size_t size)
{
    NXPacketSideData *sd = nx_side_data_array_new(&st->codecpar->coded_side_data,
                                                  &st->codecpar->nb_coded_side_data, type, size);
    ASSERT_TRUE(sd);
    memcpy(sd->data, data, size);
}

// Type names of the boxes that follow a sample entry's fixed fields.
std::vector<std::string> child_types(const Box &entry)
{
    // The fixed part of an entry differs in length between kinds of entry, so the offset is worked
    // out from the type and the bytes. Starting at a wrong offset would parse fixed fields as
    // boxes.
    const size_t skip = child_offset(entry.type, entry.data);
    std::vector<std::string> out;
    for (const Box &b : children(entry.data + skip, entry.size - skip))
        out.push_back(b.type);
    return out;
}

using Types = std::vector<std::string>;

// AudioSpecificConfig of AAC LC, 48 kHz, stereo.
const Bytes aac_asc = {0x11, 0x90};

TEST_F(MovBoxes, Mp4AacEntry)
{
    open(&kr_mp4_muxer);
    NXStream *st = audio(NX_CODEC_ID_AAC);
    // Bits 00010 0011 0010 000 of 0x11 0x90 are object type 2, frequency index 3 and channel
    // configuration 2. The same bytes go to the track after init() and come back in the decoder
    // specific info of the esds box.
    set_extradata(st, aac_asc);
    ASSERT_GE(init(), 0);
    set_config(track(0), aac_asc);
    // With 48000 ticks per second a duration of 1024 is one AAC frame of 1024 samples. The
    // expected bit rate rests on this: 300 * 8 * 48000 / 1024 = 112500.
    track(0)->timescale = 48000;
    add_samples(track(0), 10, 300, 1024);
    const Bytes out = moov();
    const Box entry = find_box(out, stsd + "mp4a");
    ASSERT_TRUE(entry);
    // Offsets count from the start of the box: 8 bytes of size and type, 6 reserved and 2 of data
    // reference index put the version at 16. Revision and vendor fill the 6 bytes up to the
    // channel count at 24.
    EXPECT_EQ(rb16(entry.data + 16), 0);     // version
    EXPECT_EQ(rb16(entry.data + 24), 2);     // channels
    EXPECT_EQ(rb16(entry.data + 26), 16);    // sample size
    // The rate is a 16.16 fixed-point number, so the whole hertz sit in the upper 16 bits and no
    // rate above 65535 fits.
    EXPECT_EQ(rb32(entry.data + 32), 48000u << 16);
    EXPECT_EQ(child_types(entry), (Types{"esds", "btrt"}));

    // 300 bytes per 1024 samples at 48 kHz: 112500 bit/s.
    const Bytes esds = {
        0, 0, 0, 0x33, 'e', 's', 'd', 's', 0, 0, 0, 0,
        0x03, 0x80, 0x80, 0x80, 0x22, 0, 1, 0,                  // ES, id 1
        0x04, 0x80, 0x80, 0x80, 0x14, 0x40, 0x15, 0, 0, 0,      // AAC, audio, buffer 0
        0, 1, 0xB7, 0x74, 0, 1, 0xB7, 0x74,                     // max and average rate
        0x05, 0x80, 0x80, 0x80, 0x02, 0x11, 0x90,               // decoder specific info
        0x06, 0x80, 0x80, 0x80, 0x01, 0x02,                     // SL config
    };
    // The lengths nest and must agree. The decoder config holds 13 bytes of its own and a 7-byte
    // specific info, 20 or 0x14. The ES descriptor holds 3 + 25 + 6 = 34 or 0x22. The box is 12 +
    // 5 + 34 = 51 or 0x33. Each length takes four bytes, the first three being 0x80 to say that
    // more follow.
    EXPECT_EQ(find_box(out, stsd + "mp4a/esds").bytes(), esds);
    EXPECT_EQ(find_box(out, "moov/trak/mdia/minf/stbl/stsd").data[8], 0); // stsd version
}

// In QuickTime files the esds box moves from the entry itself into a wave box, and a channel
// layout box follows. No btrt is expected here, unlike in the MP4 entry for the same stream.
TEST_F(MovBoxes, MovAacEntryWrapsItsDescriptorInWave)
{
    open(&kr_mov_muxer);
    NXStream *st = audio(NX_CODEC_ID_AAC);
    set_extradata(st, aac_asc);
    ASSERT_GE(init(), 0);
    set_config(track(0), aac_asc);
    add_samples(track(0), 2, 300, 1024);
    const Bytes out = moov();
    const Box entry = find_box(out, stsd + "mp4a");
    ASSERT_TRUE(entry);
    EXPECT_EQ(child_types(entry), (Types{"wave", "chan"}));
    const Box wave = find_box(out, stsd + "mp4a/wave");
    std::vector<std::string> inner;
    for (const Box &b : children(wave.payload(), wave.payload_size()))
        inner.push_back(b.type);
    // frma repeats the format of the entry, and the box whose type is four zero bytes ends the
    // list inside wave.
    EXPECT_EQ(inner, (Types{"frma", "mp4a", "esds", std::string(4, '\0')}));
    const Box chan = find_box(out, stsd + "mp4a/chan");
    // The tag's upper 16 bits, 0x65, name the layout and its lower 16 bits give the channel count,
    // 2.
    EXPECT_EQ(rb32(chan.data + 12), 0x00650002u); // stereo layout tag
}

// MP3 at 44100 Hz is MPEG-1 audio, object type 0x6B, while 22050 Hz exists only in the MPEG-2
// low-rate extension, 0x69. Both share one codec id, so the rate alone tells them apart.
TEST_F(MovBoxes, MpegAudioObjectTypeFollowsTheRate)
{
    for (const auto &[rate, type] : {std::pair{44100, 0x6B}, std::pair{22050, 0x69}}) {
        open(&kr_mp4_muxer);
        audio(NX_CODEC_ID_MP3, rate);
        ASSERT_GE(init(), 0);
        add_samples(track(0), 2, 100, 1152);
        const Bytes esds_file = moov();
        const Box esds = find_box(esds_file, stsd + "mp4a/esds");
        ASSERT_TRUE(esds);
        // 12 bytes of box header, 5 of ES tag and length, 3 of id and flags and 5 of decoder
        // config tag and length put the object type at 25.
        EXPECT_EQ(esds.data[25], type) << rate;
    }
}

TEST_F(MovBoxes, Mp4FlacEntry)
{
    open(&kr_mp4_muxer);
    NXStream *st = audio(NX_CODEC_ID_FLAC, 96000);
    st->codecpar->bits_per_raw_sample = 24;
    ASSERT_GE(init(), 0);
    // 34 bytes is the length of a STREAMINFO block. The counting pattern makes a shifted or cut
    // copy visible in the comparison below.
    Bytes info(34);
    for (size_t i = 0; i < info.size(); i++)
        info[i] = static_cast<uint8_t>(i);
    set_config(track(0), info);
    add_samples(track(0), 2, 100, 4096);
    const Bytes out = moov();
    const Box entry = find_box(out, stsd + "fLaC");
    ASSERT_TRUE(entry);
    EXPECT_EQ(rb16(entry.data + 26), 24);
    EXPECT_EQ(rb16(entry.data + 32), 48000); // halved to fit 16 bits
    const Box dfla = find_box(out, stsd + "fLaC/dfLa");
    ASSERT_EQ(dfla.size, 12u + 4 + 34);
    // The metadata block header: the top bit marks the last block, type 0 is STREAMINFO, and the
    // length 0x22 is 34.
    EXPECT_EQ(rb32(dfla.data + 12), 0x80000022u);
    EXPECT_EQ(Bytes(dfla.data + 16, dfla.data + 50), info);

    // One byte short of a STREAMINFO block. The same context is written again, and the error has
    // to travel from the innermost box out to the return value of the movie box.
    set_config(track(0), Bytes(33));
    write_to_bytes([&](NXIOContext *pb) {
        EXPECT_EQ(kr_mov_write_moov(pb, mov(), s.get()), NXERROR_INVALIDDATA);
    });
}

TEST_F(MovBoxes, Mp4OpusEntry)
{
    open(&kr_mp4_muxer);
    NXStream *st = audio(NX_CODEC_ID_OPUS, 48000, 2);
    // Ogg identification header: version, 2 channels, pre-skip 312, 44100 Hz,
    // gain -3, family 0.
    const Bytes head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01,
                        0x44, 0xAC, 0, 0, 0xFD, 0xFF, 0};
    set_extradata(st, head);
    ASSERT_GE(init(), 0);
    set_config(track(0), head);
    // Opus is described at 48 kHz whatever the input rate was. With 44100 in the stream parameters
    // the entry must still say 48000, and 44100 shows up only as the input rate inside dOps.
    st->codecpar->sample_rate = 44100;
    add_samples(track(0), 2, 100, 960);
    const Bytes out = moov();
    const Box entry = find_box(out, stsd + "Opus");
    ASSERT_TRUE(entry);
    EXPECT_EQ(rb16(entry.data + 32), 48000);
    // The Ogg header is little-endian and dOps big-endian, so the pre-skip bytes 38 01 become 01
    // 38, 312, and the gain FD FF becomes FF FD, -3. The "OpusHead" magic is dropped and the
    // version changes from 1 to 0.
    const Bytes dops = {0, 0, 0, 19, 'd', 'O', 'p', 's', 0, 2, 0x01, 0x38,
                        0, 0, 0xAC, 0x44, 0xFF, 0xFD, 0};
    EXPECT_EQ(find_box(out, stsd + "Opus/dOps").bytes(), dops);

    // Without the channel mapping family the header has 18 bytes, one less than the smallest
    // complete one.
    set_config(track(0), Bytes(head.begin(), head.end() - 1));
    LogCapture log;
    write_to_bytes([&](NXIOContext *pb) {
        EXPECT_EQ(kr_mov_write_moov(pb, mov(), s.get()), NXERROR_INVALIDDATA);
    });
    EXPECT_TRUE(log.contains("invalid extradata size\n"));
}

TEST_F(MovBoxes, Mp4IntegerPcmAtHighRate)
{
    open(&kr_mp4_muxer);
    NXStream *st = audio(NX_CODEC_ID_PCM_S24LE, 192000, 2);
    // With no raw sample size given, the 24 in pcmC has to come from the codec id itself.
    st->codecpar->bits_per_raw_sample = 0;
    ASSERT_GE(init(), 0);
    // 600 bytes are 100 frames of 2 channels at 3 bytes each.
    add_samples(track(0), 2, 6 * 100, 100, 1, 1000, 0, 100);
    const Bytes out = moov();
    const Box stsd_box = find_box(out, "moov/trak/mdia/minf/stbl/stsd");
    // A version 1 audio entry in MP4 is only valid in a version 1 stsd, so the two versions have
    // to change together.
    EXPECT_EQ(stsd_box.data[8], 1); // version follows the entry
    const Box entry = find_box(out, stsd + "ipcm");
    ASSERT_TRUE(entry);
    EXPECT_EQ(rb16(entry.data + 16), 1);
    // 192000 does not fit the 16-bit field. Halved once it is 96000, still too large, and halved
    // twice 48000. The srat box checked below carries the true rate.
    EXPECT_EQ(rb16(entry.data + 32), 48000);
    EXPECT_EQ(child_types(entry), (Types{"srat", "chnl", "pcmC", "btrt"}));
    EXPECT_EQ(rb32(find_box(out, stsd + "ipcm/srat").data + 12), 192000u);
    const Box chnl = find_box(out, stsd + "ipcm/chnl");
    EXPECT_EQ(chnl.data[12], 1); // stream structure: channels
    EXPECT_EQ(chnl.data[13], 2); // defined layout: stereo
    const Box pcmc = find_box(out, stsd + "ipcm/pcmC");
    // The first byte is the format flag for little-endian samples, the second the sample size in
    // bits.
    EXPECT_EQ(Bytes(pcmc.data + 12, pcmc.data + 14), (Bytes{1, 24}));
}

TEST_F(MovBoxes, MovWidePcmVersions)
{
    // 48 kHz: version 1 with a wave box telling the byte order.
    open(&kr_mov_muxer);
    audio(NX_CODEC_ID_PCM_S24LE, 48000, 2);
    ASSERT_GE(init(), 0);
    add_samples(track(0), 2, 600, 100, 1, 1000, 0, 100);
    Bytes out = moov();
    Box entry = find_box(out, stsd + "in24");
    ASSERT_TRUE(entry);
    EXPECT_EQ(rb16(entry.data + 16), 1);
    EXPECT_EQ(rb32(entry.data + 36), 1u); // samples per packet
    EXPECT_EQ(rb32(entry.data + 40), 3u); // bytes per packet: 6 / 2 channels
    // Bytes per frame, across both channels, while the field before it counts one channel only.
    EXPECT_EQ(rb32(entry.data + 44), 6u);
    const Box enda = find_box(out, stsd + "in24/wave/enda");
    ASSERT_TRUE(enda);
    // 1 says little-endian. The type in24 alone does not tell the byte order, so a reader needs
    // this box.
    EXPECT_EQ(rb16(enda.data + 8), 1);

    // 96 kHz: version 2, typed "lpcm" with its format flags.
    open(&kr_mov_muxer);
    audio(NX_CODEC_ID_PCM_S24LE, 96000, 2);
    ASSERT_GE(init(), 0);
    add_samples(track(0), 2, 600, 100, 1, 1000, 0, 100);
    out = moov();
    entry = find_box(out, stsd + "lpcm");
    ASSERT_TRUE(entry);
    EXPECT_EQ(rb16(entry.data + 16), 2);
    // The version 2 structure gives its own size: 36 bytes of common entry fields and 36 of its
    // own, boxes that follow not counted.
    EXPECT_EQ(rb32(entry.data + 36), 72u);
    EXPECT_EQ(rb32(entry.data + 48), 2u);          // channels
    EXPECT_EQ(rb32(entry.data + 56), 24u);         // bits per sample
    // 12 is 4 for signed integers plus 8 for packed samples. The bits for float, 1, and
    // big-endian, 2, stay clear.
    EXPECT_EQ(rb32(entry.data + 60), 12u);         // LPCM flags
    EXPECT_EQ(rb32(entry.data + 64), 6u);          // bytes per frame
    EXPECT_EQ(rb32(entry.data + 68), 1u);          // samples per packet
}

TEST_F(MovBoxes, MonoTrackAsFrontCentre)
{
    open(&kr_mov_muxer);
    audio(NX_CODEC_ID_PCM_S16LE, 48000, 1);
    ASSERT_GE(init(), 0);
    track(0)->mono_as_fc = 1;
    add_samples(track(0), 1, 200, 100, 1, 1000, 0, 100);
    const Bytes chan_file = moov();
    const Box chan = find_box(chan_file, stsd + "sowt/chan");
    ASSERT_TRUE(chan);
    const std::vector<uint32_t> fields = {rb32(chan.data + 12), rb32(chan.data + 16),
                                          rb32(chan.data + 20), rb32(chan.data + 24)};
    // Tag 0 means the layout is given by channel descriptions, the bitmap is unused, and one
    // description follows with label 3, centre. That description takes 20 bytes after the 24 of
    // header and counts, which gives the box size checked next.
    EXPECT_EQ(fields, (std::vector<uint32_t>{0, 0, 1, 3}));
    EXPECT_EQ(chan.size, 24u + 20);
}

// Calls the two record writers directly with a hand-filled info, so that each packed bit can be
// checked without parsing packets. The info is changed step by step, so every check relies on the
// fields set before it.
TEST_F(MovBoxes, Ac3SpecificBoxes)
{
    KRMovEac3Info info = {};
    info.ec3_done = 1;
    info.fscod = 1;
    info.bsid = 8;
    info.bsmod = 0;
    info.acmod = 7;
    info.lfeon = 1;
    info.ac3_bit_rate_code = 14;
    info.data_rate = 448;
    open(&kr_mp4_muxer);
    EXPECT_EQ(write_to_bytes([&](NXIOContext *pb) {
                  // The fields pack as fscod 01, bsid 01000, bsmod 000, acmod 111, lfeon 1, rate
                  // code 01110 and five zero bits, which is 50 3D C0. The writer returns the size
                  // of the whole box, 8 + 3.
                  EXPECT_EQ(kr_mov_write_dac3(s.get(), pb, &info), 11);
              }),
              (Bytes{0, 0, 0, 11, 'd', 'a', 'c', '3', 0x50, 0x3D, 0xC0}));
    // data_rate 448, one independent substream 48 kHz bsid 16 5.1.
    info.fscod = 0;
    info.bsid = 16;
    EXPECT_EQ(write_to_bytes([&](NXIOContext *pb) {
                  // This writer returns the payload size, 5, and not the box size, 13. The rate
                  // takes 13 bits and three zero bits mean one independent substream, hence 0E 00
                  // for 448.
                  EXPECT_EQ(kr_mov_write_dec3(s.get(), pb, &info), 5);
              }),
              (Bytes{0, 0, 0, 13, 'd', 'e', 'c', '3', 0x0E, 0x00, 0x20, 0x0F, 0x00}));
    // A dependent substream adds its channel locations; the object extension its index.
    info.num_dep_sub = 1;
    info.chan_loc = 0x100;
    info.complexity_index = 16;
    EXPECT_EQ(write_to_bytes([&](NXIOContext *pb) {
                  // The last byte of the substream becomes 000 0001 plus the top bit of the 9-bit
                  // location 0x100, so 03 00. The extension adds a flag byte 01 and the index 16,
                  // and the payload grows from 5 to 8.
                  EXPECT_EQ(kr_mov_write_dec3(s.get(), pb, &info), 8);
              }),
              (Bytes{0, 0, 0, 16, 'd', 'e', 'c', '3', 0x0E, 0x00, 0x20, 0x0F, 0x03, 0x00, 0x01,
                     0x10}));

    LogCapture log;
    info.bsid = 8;
    // With ec3_done clear the info counts as not yet filled from a packet. The writer must then
    // refuse before it emits a single byte, which the zero size confirms.
    info.ec3_done = 0;
    EXPECT_EQ(write_to_bytes([&](NXIOContext *pb) {
                  EXPECT_EQ(kr_mov_write_dac3(s.get(), pb, &info), NXERROR(EINVAL));
              }).size(),
              0u);
    EXPECT_TRUE(log.contains("Cannot write moov atom before AC3 packets."));
    info.ec3_done = 1;
    // -1 stands for a data rate with no matching code. The message quotes data_rate, still 448
    // from above.
    info.ac3_bit_rate_code = -1;
    write_to_bytes([&](NXIOContext *pb) {
        EXPECT_EQ(kr_mov_write_dac3(s.get(), pb, &info), NXERROR(EINVAL));
    });
    EXPECT_TRUE(log.contains("No valid AC3 bit rate code for data rate of 448!\n"));
    write_to_bytes([&](NXIOContext *pb) {
        EXPECT_EQ(kr_mov_write_dec3(s.get(), pb, nullptr), NXERROR(EINVAL));
    });
    EXPECT_TRUE(log.contains("Cannot write moov atom before EAC3 packets parsed.\n"));
}

// H.264 parameter sets in Annex B form: a baseline SPS and a PPS.
const Bytes h264_annexb = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e, 0xda, 0x02, 0x80, 0xbf, 0xe5,
                           0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};

TEST_F(MovBoxes, MovH264Entry)
{
    open(&kr_mov_muxer);
    NXStream *st = video(NX_CODEC_ID_H264);
    st->codecpar->color_primaries = 1;
    st->codecpar->color_trc = 1;
    st->codecpar->color_space = 1;
    st->codecpar->sample_aspect_ratio = {10, 11};
    // Value 1 is progressive, and adds no box of its own to the children expected below.
    st->codecpar->field_order = 1;
    ASSERT_GE(init(), 0);
    // The parameter sets carry start codes here. The entry must hold an avcC record instead, so
    // the writer has to convert them.
    set_config(track(0), h264_annexb);
    add_samples(track(0), 2, 100, 512);
    const Bytes out = moov();
    const Box entry = find_box(out, stsd + "avc1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(str4(entry.data + 20), "KRVD");
    EXPECT_EQ(rb32(entry.data + 24), 0x200u);
    EXPECT_EQ(rb32(entry.data + 28), 0x200u);
    EXPECT_EQ(rb16(entry.data + 32), 64);
    EXPECT_EQ(rb16(entry.data + 34), 48);
    EXPECT_EQ(rb16(entry.data + 82), 24);     // depth
    EXPECT_EQ(rb16(entry.data + 84), 0xFFFF); // no colour table
    EXPECT_EQ(child_types(entry), (Types{"avcC", "colr", "pasp"}));
    const Box colr = find_box(out, stsd + "avc1/colr");
    // QuickTime uses the nclc form: three 16-bit codes for primaries, transfer and matrix, and no
    // range byte, 8 + 4 + 6 = 18.
    EXPECT_EQ(colr.bytes(), (Bytes{0, 0, 0, 18, 'c', 'o', 'l', 'r', 'n', 'c', 'l', 'c', 0, 1, 0,
                                   1, 0, 1}));
    const Box avcc = find_box(out, stsd + "avc1/avcC");
    EXPECT_EQ(avcc.data[8], 1);    // record version
    EXPECT_EQ(avcc.data[9], 0x42); // profile from the SPS
}

// The stream gives a range but no primaries, transfer or matrix. By default that is too little for
// a colr box; with write_colr it is written anyway, the three codes at 2, unspecified, and full
// range as the top bit of the last byte.
TEST_F(MovBoxes, Mp4ColourBoxOnlyWhenKnownOrAsked)
{
    for (const char *flags : {static_cast<const char *>(nullptr), "write_colr"}) {
        open(&kr_mp4_muxer, flags);
        NXStream *st = video(NX_CODEC_ID_H264);
        st->codecpar->color_range = NXCOL_RANGE_JPEG;
        ASSERT_GE(init(), 0);
        set_config(track(0), h264_annexb);
        add_samples(track(0), 2, 100, 512);
        const Bytes out = moov();
        const Box colr = find_box(out, stsd + "avc1/colr");
        EXPECT_EQ(!!colr, flags != nullptr);
        if (colr) {
            EXPECT_EQ(colr.bytes(), (Bytes{0, 0, 0, 19, 'c', 'o', 'l', 'r', 'n', 'c', 'l', 'x',
                                           0, 2, 0, 2, 0, 2, 0x80}));
        }
    }
}

TEST_F(MovBoxes, FailingConfigurationRecordFailsTheMovieBox)
{
    open(&kr_mp4_muxer);
    video(NX_CODEC_ID_H264);
    ASSERT_GE(init(), 0);
    // Neither Annex B parameter sets nor a record.
    set_config(track(0), {0x17, 0x42});
    add_samples(track(0), 2, 100, 512);
    int ret = 0;
    // The result leaves the lambda through ret because write_to_bytes() returns the bytes. Only
    // the sign matters here, not which error it is.
    write_to_bytes([&](NXIOContext *pb) { ret = kr_mov_write_moov(pb, mov(), s.get()); });
    EXPECT_LT(ret, 0);
}

TEST_F(MovBoxes, FailingRecordInsideWaveFailsTheMovieBox)
{
    // QuickTime wraps the AC-3 records in wave; without the parsed packets
    // they cannot be written, and the movie box must say so.
    const struct {
        NXCodecID id;
        const char *message;
    } cases[] = {
        {NX_CODEC_ID_AC3, "Cannot write moov atom before AC3 packets."},
        {NX_CODEC_ID_EAC3, "Cannot write moov atom before EAC3 packets parsed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        open(&kr_mov_muxer);
        audio(c.id);
        ASSERT_GE(init(), 0);
        // The samples get sizes and durations but no AC-3 packet is parsed, so init() succeeds and
        // the gap surfaces only when the record is written, two levels below the entry's parent.
        add_samples(track(0), 2, 300, 1536);
        LogCapture log;
        int ret = 0;
        write_to_bytes([&](NXIOContext *pb) { ret = kr_mov_write_moov(pb, mov(), s.get()); });
        EXPECT_EQ(ret, NXERROR(EINVAL));
        EXPECT_TRUE(log.contains(c.message));
    }
}

// The name is a Pascal string in a 32-byte field: a length byte and up to 31 characters. A
// 40-character encoder name is therefore cut to 31, and standard-definition MPEG-2 without an
// encoder tag leaves the length at 0.
TEST_F(MovBoxes, CompressorName)
{
    struct Case {
        NXCodecID id;
        int width, height, format, field_order;
        NXRational rate;
        const char *encoder;
        std::string expected;
    } cases[] = {
        {NX_CODEC_ID_MPEG2VIDEO, 1920, 1080, NX_PIX_FMT_YUV422P, 2, {30000, 1001}, nullptr,
         "XDCAM HD422 1080i58"},
        {NX_CODEC_ID_MPEG2VIDEO, 1440, 1080, NX_PIX_FMT_YUV420P, 1, {25, 1}, nullptr,
         "XDCAM HD 1080p25"},
        {NX_CODEC_ID_MPEG2VIDEO, 1280, 720, NX_PIX_FMT_YUV420P, 1, {50, 1}, nullptr,
         "XDCAM EX 720p50"},
        {NX_CODEC_ID_MPEG2VIDEO, 720, 576, NX_PIX_FMT_YUV420P, 1, {25, 1}, nullptr, ""},
        {NX_CODEC_ID_MPEG4, 64, 48, NX_PIX_FMT_YUV420P, 0, {25, 1},
         "0123456789012345678901234567890123456789", "0123456789012345678901234567890"},
    };
    for (const Case &c : cases) {
        open(&kr_mov_muxer);
        NXStream *st = video(c.id, c.width, c.height);
        st->codecpar->format = c.format;
        st->codecpar->field_order = c.field_order;
        st->avg_frame_rate = c.rate;
        if (c.encoder)
            nx_dict_set(&st->metadata, "encoder", c.encoder, 0);
        ASSERT_GE(init(), 0);
        add_samples(track(0), 1, 100, 512);
        const Bytes out = moov();
        const Box stsd_box = find_box(out, "moov/trak/mdia/minf/stbl/stsd");
        // The entry is reached by position, since its type changes with the codec: 8 bytes of box
        // header, 4 of version and flags and 4 of entry count.
        const uint8_t *entry = stsd_box.data + 16;
        EXPECT_EQ(entry[50], c.expected.size()) << c.expected;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(entry) + 51, c.expected.size()),
                  c.expected);
    }
}

TEST_F(MovBoxes, AspectApertureAndHdrBoxes)
{
    open(&kr_mp4_muxer);
    NXStream *st = video(NX_CODEC_ID_MPEG4, 1920, 1080);
    st->codecpar->sample_aspect_ratio = {64, 48};
    const uint32_t crop[4] = {4, 4, 8, 0}; // top, bottom, left, right
    // The side data is four 32-bit little-endian values, spelled out byte by byte so the test does
    // not depend on the host's byte order.
    uint8_t crop_le[16];
    for (int i = 0; i < 4; i++)
        for (int b = 0; b < 4; b++)
            crop_le[4 * i + b] = static_cast<uint8_t>(crop[i] >> (8 * b));
    add_side_data(st, NX_PKT_DATA_FRAME_CROPPING, crop_le, sizeof(crop_le));
    NXContentLightMetadata cll = {1000, 400};
    add_side_data(st, NX_PKT_DATA_CONTENT_LIGHT_LEVEL, &cll, sizeof(cll));
    NXMasteringDisplayMetadata md = {};
    md.display_primaries[0][0] = {34000, 50000}; // red x
    md.display_primaries[1][1] = {1, 2};         // green y
    md.white_point[0] = {15635, 50000};
    md.max_luminance = {1000, 1};
    md.min_luminance = {1, 10000};
    // The two flags declare which halves of the structure are filled; the mdcv box needs both
    // primaries and luminance.
    md.has_primaries = md.has_luminance = 1;
    add_side_data(st, NX_PKT_DATA_MASTERING_DISPLAY_METADATA, &md, sizeof(md));
    ASSERT_GE(init(), 0);
    add_samples(track(0), 1, 100, 512);
    const Bytes out = moov();
    const Box entry = find_box(out, stsd + "mp4v");
    EXPECT_EQ(child_types(entry), (Types{"esds", "clli", "mdcv", "pasp", "clap", "btrt"}));
    // The 64:48 ratio is reduced by 16 to 4:3.
    EXPECT_EQ(find_box(out, stsd + "mp4v/pasp").bytes(),
              (Bytes{0, 0, 0, 16, 'p', 'a', 's', 'p', 0, 0, 0, 4, 0, 0, 0, 3}));
    const Box mdcv = find_box(out, stsd + "mp4v/mdcv");
    // Chromaticities count in units of 1/50000, so 1/2 becomes 25000. The box orders the primaries
    // green, blue, red, while the side data starts with red.
    EXPECT_EQ(rb16(mdcv.data + 10), 25000); // green y first
    EXPECT_EQ(rb16(mdcv.data + 16), 34000); // then blue, then red x
    EXPECT_EQ(rb16(mdcv.data + 20), 15635);
    // Luminance counts in units of 1/10000: 1000 becomes 10000000 and 1/10000 becomes 1.
    EXPECT_EQ(rb32(mdcv.data + 24), 10000000u);
    EXPECT_EQ(rb32(mdcv.data + 28), 1u);
    const Box clap = find_box(out, stsd + "mp4v/clap");
    std::vector<uint32_t> fields;
    for (int i = 0; i < 8; i++)
        fields.push_back(rb32(clap.data + 8 + 4 * i));
    // 1912 x 1072; the aperture centre lies (8 - 0) / 2 = 4 right of the
    // picture centre, and on it vertically.
    EXPECT_EQ(fields, (std::vector<uint32_t>{1912, 1, 1072, 1, 4, 1, 0, 1}));
}

TEST_F(MovBoxes, InvalidCroppingFailsTheEntry)
{
    open(&kr_mp4_muxer);
    NXStream *st = video(NX_CODEC_ID_MPEG4, 64, 48);
    uint8_t crop[16] = {};
    crop[8] = 32; // left
    crop[12] = 32; // right: left + right reach the width
    // 32 + 32 equals the width of 64, leaving no picture at all. It is the smallest crop that must
    // be refused, so it also pins the comparison at equality.
    add_side_data(st, NX_PKT_DATA_FRAME_CROPPING, crop, sizeof(crop));
    ASSERT_GE(init(), 0);
    add_samples(track(0), 1, 100, 512);
    LogCapture log;
    write_to_bytes([&](NXIOContext *pb) {
        EXPECT_EQ(kr_mov_write_moov(pb, mov(), s.get()), NXERROR(EINVAL));
    });
    EXPECT_TRUE(log.contains("Invalid cropping dimensions in stream side data\n"));
}

// A configuration too short to hold a DNxHD header is only logged: the movie box is still written,
// without a codec box. The entry is then the 86 fixed bytes and four zero bytes that end it.
TEST_F(MovBoxes, DnxhdWithShortConfiguration)
{
    open(&kr_mov_muxer);
    video(NX_CODEC_ID_DNXHD, 1920, 1080);
    ASSERT_GE(init(), 0);
    set_config(track(0), Bytes(40, 0));
    add_samples(track(0), 1, 100, 512);
    LogCapture log;
    const Bytes out = moov();
    EXPECT_TRUE(log.contains("Could not locate DNxHD bit stream, vos_data too small\n"));
    const Box stsd_box = find_box(out, "moov/trak/mdia/minf/stbl/stsd");
    const uint8_t *entry = stsd_box.data + 16;
    const uint32_t size = rb32(entry);
    EXPECT_EQ(size, 86u + 4);
    EXPECT_EQ(rb32(entry + size - 4), 0u);
}

TEST_F(MovBoxes, Vc1DecoderStructure)
{
    open(&kr_mp4_muxer);
    NXStream *st = video(NX_CODEC_ID_VC1);
    st->avg_frame_rate = {25, 1};
    ASSERT_GE(init(), 0);
    KRMovMuxTrack *t = track(0);
    // Advanced profile (3), level 2, progressive; then an entry point.
    const Bytes advanced = {0, 0, 1, 0x0F, 0xD0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x0E, 0x12};
    set_config(t, advanced);
    add_samples(t, 1, 100, 512);
    uint8_t out[7];
    // 0xD0 starts with the bits 11 010, profile 3 and level 2. The output 0xC4 is 1100 010 0:
    // profile 12 in four bits, level 2 in three and a zero bit. The last four bytes are the frame
    // rate, 25.
    ASSERT_EQ(kr_mov_write_dvc1(t, out), 0);
    // profile 12, level 2, cbr 0, no interlace, sequence and entry headers
    // in the stream (nothing in packets), slices none.
    EXPECT_EQ(Bytes(out, out + 7), (Bytes{0xC4, 0x40, 0x3C, 0, 0, 0, 25}));
    const Bytes with = moov();
    const Box dvc1 = find_box(with, stsd + "vc-1/dvc1");
    ASSERT_TRUE(dvc1);
    // 8 bytes of box header, the 7-byte structure and then the whole configuration.
    EXPECT_EQ(dvc1.size, advanced.size() + 15);

    // Simple profile: no decoder structure.
    set_config(t, {0, 0, 1, 0x0F, 0x10, 0, 0, 0, 0, 0});
    // 0x10 has its two top bits clear, which is profile 0. The writer reports ENOSYS and the entry
    // simply goes without the box, so the movie box does not fail.
    EXPECT_EQ(kr_mov_write_dvc1(t, out), NXERROR(ENOSYS));
    EXPECT_FALSE(find_box(moov(), stsd + "vc-1/dvc1"));
}

// First-order ambisonics takes (1 + 1) squared = 4 channels and the stereo pair 2 more, so the tag
// fits 6 channels only. On a mismatch the box is left out with a log message and the file is still
// written.
TEST_F(MovBoxes, AmbisonicLayoutBox)
{
    struct Case {
        int channels;
        bool written;
    } cases[] = {{6, true}, {4, false}};
    for (const Case &c : cases) {
        open(&kr_mp4_muxer);
        NXStream *st = audio(NX_CODEC_ID_AAC, 48000, c.channels);
        nx_dict_set(&st->metadata, "SA3D", "ambisonic 1+stereo", 0);
        ASSERT_GE(init(), 0);
        add_samples(track(0), 1, 100, 1024);
        LogCapture log;
        const Bytes out = moov();
        const Box sa3d = find_box(out, stsd + "mp4a/SA3D");
        EXPECT_EQ(!!sa3d, c.written);
        if (sa3d) {
            // The top bit marks the extra stereo pair. The order follows at 10, the channel count
            // at 16 and an identity channel map from 20 on.
            EXPECT_EQ(sa3d.data[9], 0x80);
            EXPECT_EQ(rb32(sa3d.data + 10), 1u);
            EXPECT_EQ(rb32(sa3d.data + 16), 6u);
            for (uint32_t i = 0; i < 6; i++)
                EXPECT_EQ(rb32(sa3d.data + 20 + 4 * i), i);
        } else {
            EXPECT_TRUE(log.contains("Invalid SA3D layout: \"ambisonic 1+stereo\"\n"));
        }
    }
}

// The btrt and esds rates are 32-bit fields: a stream rate past them is
// written as the largest, not as its low bits.
TEST(MovBitrates, RatesPastThirtyTwoBitsSaturate)
{
    // The second rate lies above INT32_MAX but within 32 unsigned bits and must pass unchanged; a
    // negative rate is written as 0.
    struct Row {
        int64_t rate;
        uint32_t written;
    } rows[] = {{128000, 128000},
                {3436044796, 3436044796u},
                {17180071000, UINT32_MAX}, // its low 32 bits would say 201816
                {-1, 0}};
    for (const Row &r : rows) {
        NXCodecParameters par{};
        par.bit_rate = r.rate;
        // The track holds no samples, so the declared rate is the only source for both fields.
        KRMovMuxTrack track{};
        track.par = &par;
        const KRMovBitrates br = kr_mov_track_bitrates(&track);
        EXPECT_EQ(br.max_bit_rate, r.written) << r.rate;
        EXPECT_EQ(br.avg_bit_rate, r.written) << r.rate;
    }
}

} // namespace

// A VP9 stream copied without being decoded has no pixel format: the
// record comes from its first packet, a key frame; a first packet that says
// nothing of the colours fails the entry as the writer's own limit, not as
// damaged input.
TEST_F(MovBoxes, Vp9EntryFromTheKeyFrameAlone)
{
    open(&kr_mp4_muxer);
    NXStream *st = video(NX_CODEC_ID_VP9, 96, 64);
    st->codecpar->format = NX_PIX_FMT_NONE;
    ASSERT_GE(init(), 0);
    // Profile 1 key frame: sync code, BT.709, limited range, 4:4:4.
    const Bytes key = {0xA2, 0x49, 0x83, 0x42, 0x40, 0x00, 0x00, 0x00};
    set_config(track(0), key);
    add_samples(track(0), 3, 100, 1);
    const Bytes out = moov();
    const Box vpcc = find_box(out, stsd + "vp09/vpcC");
    ASSERT_TRUE(vpcc);
    // After version and flags come profile 1, level 10 and 0x86: bit depth 8 in four bits,
    // subsampling 3 (4:4:4) in three and limited range. The 2 says unspecified primaries, as the
    // stream gives none.
    EXPECT_EQ(Bytes(vpcc.payload(), vpcc.payload() + 8), (Bytes{1, 0, 0, 0, 1, 10, 0x86, 2}));

    // 0x86 begins 10 0 0 0 1: frame marker, profile 0, no repeated frame, and frame type 1, not a
    // key frame. Such a header carries no colour description.
    const Bytes inter = {0x86, 0, 0, 0};
    set_config(track(0), inter);
    LogCapture log;
    NXIOContext *dyn = nullptr;
    ASSERT_EQ(nxio_open_dyn_buf(&dyn), 0);
    EXPECT_EQ(kr_mov_write_video_entry(s.get(), dyn, mov(), track(0)), NXERROR(EINVAL));
    uint8_t *buf = nullptr;
    // Closing hands the buffer over to the caller, so it has to be freed even though the entry
    // failed.
    nxio_close_dyn_buf(dyn, &buf);
    nx_free(buf);
    EXPECT_TRUE(log.contains("Cannot describe the VP9 track of stream #0 (vpcC)"));
}
