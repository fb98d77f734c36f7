// Which audio frames are key frames whatever their writer flagged: per
// codec, per AAC object type from the stream's AudioSpecificConfig, and
// per USAC frame by its independency flag (and, where the configuration
// makes room for an AudioPreRoll, by its presence), with and without the
// frame's bytes. Then USAC files whose writer listed their sync samples:
// the frames called key are exactly those.
#include "libnxformat/audio_frame_stands_alone.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/mem.h"
#include "tests/support/bytes.h"
#include "tests/support/log_capture.h"
#include "tests/support/mp4_boxes.h"
#include "tests/support/param_name.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fields written most significant bit first.
class Bits {
public:
    Bits &put(int n, uint32_t v)
    {
        for (int i = n - 1; i >= 0; i--) {
            if (count_ % 8 == 0)
                out_.push_back(0);
            if ((v >> i) & 1)
                out_.back() |= static_cast<uint8_t>(0x80 >> (count_ % 8));
            count_++;
        }
        return *this;
    }
    Bits &object_type(int type) { return type < 31 ? put(5, type) : put(5, 31).put(6, type - 32); }
    Bytes bytes() const { return out_; }

private:
    Bytes out_;
    int count_ = 0;
};

// An AudioSpecificConfig of an object type at 44.1 kHz (index 4), stereo;
// ext, when not 0, is the SBR (5) or PS (29) signal over it at 88.2 kHz.
Bytes asc(int type, int ext = 0)
{
    Bits b;
    if (ext)
        b.object_type(ext).put(4, 4).put(4, 2).put(4, 1).object_type(type);
    else
        b.object_type(type).put(4, 4).put(4, 2);
    return b.put(3, 0).bytes(); // GASpecificConfig's flags
}

enum class Usac { PreRollFirst, ChannelFirst, FillFirst };

// A USAC AudioSpecificConfig whose UsacConfig lists two elements, the
// first as given; a custom layout of two channels, or an explicit
// sampling rate, where asked.
Bytes usac(Usac first, bool custom_layout = false, bool explicit_rate = false)
{
    Bits b;
    b.object_type(42).put(4, 3).put(4, 2);
    if (explicit_rate)
        b.put(5, 31).put(24, 48000);
    else
        b.put(5, 3);
    b.put(3, 1); // coreSbrFrameLengthIndex
    if (custom_layout)
        b.put(5, 0).put(5, 2).put(5, 0).put(5, 1); // numOutChannels 2, two positions
    else
        b.put(5, 2);
    b.put(4, 1); // numElements - 1
    switch (first) {
    case Usac::PreRollFirst:
        b.put(2, 3).put(4, 3); // ID_USAC_EXT, ID_EXT_ELE_AUDIOPREROLL
        break;
    case Usac::ChannelFirst:
        b.put(2, 1); // ID_USAC_CPE
        break;
    case Usac::FillFirst:
        b.put(2, 3).put(4, 0); // ID_USAC_EXT, ID_EXT_ELE_FILL
        break;
    }
    return b.put(16, 0).bytes();
}

// An ADTS header (7 bytes) of a profile (object type - 1) and a payload.
Bytes adts(int profile)
{
    return {0xFF, 0xF1, static_cast<uint8_t>(profile << 6 | 4 << 2), 0x80, 0x2E, 0x7F, 0xFC, 0x21, 0x00};
}

// A TrueHD access unit's first bytes, with the sync word given at byte 4.
Bytes truehd(uint32_t sync)
{
    return {0x50, 0x50, 0x00, 0x00, static_cast<uint8_t>(sync >> 24), static_cast<uint8_t>(sync >> 16),
            static_cast<uint8_t>(sync >> 8), static_cast<uint8_t>(sync), 0x00, 0x00};
}

struct Case {
    const char *name;
    NXCodecID id;
    Bytes config;
    Bytes frame;
    bool key;        // with the frame's bytes
    bool key_unseen; // without them
    NXMediaType type = NXMEDIA_TYPE_AUDIO;
};

const Bytes kAnyFrame = {0x21, 0x10, 0x05, 0x00};

const Case kCases[] = {
    // Codecs whose every frame stands alone by their descriptor.
    {"Mp3", NX_CODEC_ID_MP3, {}, kAnyFrame, true, true},
    {"Mp2", NX_CODEC_ID_MP2, {}, kAnyFrame, true, true},
    {"Ac3", NX_CODEC_ID_AC3, {}, kAnyFrame, true, true},
    {"Eac3", NX_CODEC_ID_EAC3, {}, kAnyFrame, true, true},
    {"Dts", NX_CODEC_ID_DTS, {}, kAnyFrame, true, true},
    {"PcmS16le", NX_CODEC_ID_PCM_S16LE, {}, kAnyFrame, true, true},
    {"PcmF32le", NX_CODEC_ID_PCM_F32LE, {}, kAnyFrame, true, true},
    {"Flac", NX_CODEC_ID_FLAC, {}, kAnyFrame, true, true},
    {"Alac", NX_CODEC_ID_ALAC, {}, kAnyFrame, true, true},
    {"Opus", NX_CODEC_ID_OPUS, {}, kAnyFrame, true, true},
    // Codecs judged here that stand alone all the same.
    {"Vorbis", NX_CODEC_ID_VORBIS, {}, kAnyFrame, true, true},
    {"WavPack", NX_CODEC_ID_WAVPACK, {}, kAnyFrame, true, true},
    {"Xma1", NX_CODEC_ID_XMA1, {}, kAnyFrame, true, true},
    {"Xma2", NX_CODEC_ID_XMA2, {}, kAnyFrame, true, true},
    // Codecs whose frames draw on earlier ones.
    {"Speex", NX_CODEC_ID_SPEEX, {}, kAnyFrame, false, false},
    {"Sipr", NX_CODEC_ID_SIPR, {}, kAnyFrame, false, false},
    {"WmaVoice", NX_CODEC_ID_WMAVOICE, {}, kAnyFrame, false, false},
    {"Sonic", NX_CODEC_ID_SONIC, {}, kAnyFrame, false, false},
    {"AacLatm", NX_CODEC_ID_AAC_LATM, {}, kAnyFrame, false, false},
    {"Ac4", NX_CODEC_ID_AC4, {}, kAnyFrame, false, false},
    {"MpegH", NX_CODEC_ID_MPEGH_3D_AUDIO, {}, kAnyFrame, false, false},
    // TrueHD: an access unit with a major sync only.
    {"TrueHdMajorSync", NX_CODEC_ID_TRUEHD, {}, truehd(0xF8726FBA), true, false},
    {"TrueHdNoSync", NX_CODEC_ID_TRUEHD, {}, truehd(0x12345678), false, false},
    {"TrueHdMlpSync", NX_CODEC_ID_TRUEHD, {}, truehd(0xF8726FBB), false, false},
    {"TrueHdCut", NX_CODEC_ID_TRUEHD, {}, {0x50, 0x50, 0x00, 0x00, 0xF8, 0x72, 0x6F}, false, false},
    // AAC by the object type of its configuration.
    {"AacLc", NX_CODEC_ID_AAC, asc(2), kAnyFrame, true, true},
    {"AacSsr", NX_CODEC_ID_AAC, asc(3), kAnyFrame, true, true},
    {"ErAacLc", NX_CODEC_ID_AAC, asc(17), kAnyFrame, true, true},
    {"ErAacEld", NX_CODEC_ID_AAC, asc(39), kAnyFrame, true, true},
    {"HeAac", NX_CODEC_ID_AAC, asc(2, 5), kAnyFrame, true, true},
    {"HeAacV2", NX_CODEC_ID_AAC, asc(2, 29), kAnyFrame, true, true},
    {"SbrOverMain", NX_CODEC_ID_AAC, asc(1, 5), kAnyFrame, false, false},
    {"SbrOverLtp", NX_CODEC_ID_AAC, asc(4, 5), kAnyFrame, false, false},
    {"AacMain", NX_CODEC_ID_AAC, asc(1), kAnyFrame, false, false},
    {"AacLtp", NX_CODEC_ID_AAC, asc(4), kAnyFrame, false, false},
    {"AacScalable", NX_CODEC_ID_AAC, asc(6), kAnyFrame, false, false},
    {"ErAacLtp", NX_CODEC_ID_AAC, asc(19), kAnyFrame, false, false},
    {"ErAacScalable", NX_CODEC_ID_AAC, asc(20), kAnyFrame, false, false},
    {"ErAacLd", NX_CODEC_ID_AAC, asc(23), kAnyFrame, false, false},
    {"ErBsac", NX_CODEC_ID_AAC, asc(22), kAnyFrame, false, false},
    {"TwinVq", NX_CODEC_ID_AAC, asc(7), kAnyFrame, false, false},
    {"Celp", NX_CODEC_ID_AAC, asc(8), kAnyFrame, false, false},
    {"Hvxc", NX_CODEC_ID_AAC, asc(9), kAnyFrame, false, false},
    {"Ssc", NX_CODEC_ID_AAC, asc(28), kAnyFrame, false, false},
    // The 24-bit explicit sampling frequency is passed over.
    {"AacLcExplicitRate", NX_CODEC_ID_AAC,
     Bits().put(5, 2).put(4, 15).put(24, 44100).put(4, 2).put(3, 0).bytes(), kAnyFrame, true, true},
    {"AacConfigCut", NX_CODEC_ID_AAC, {0x12}, kAnyFrame, false, false},
    // No configuration: an ADTS header's profile, else nothing.
    {"AdtsLc", NX_CODEC_ID_AAC, {}, adts(1), true, false},
    {"AdtsMain", NX_CODEC_ID_AAC, {}, adts(0), false, false},
    {"AdtsLtp", NX_CODEC_ID_AAC, {}, adts(3), false, false},
    {"AacNoConfigRaw", NX_CODEC_ID_AAC, {}, kAnyFrame, false, false},
    // USAC: usacIndependencyFlag is the frame's first bit; the next is
    // the AudioPreRoll's presence where the configuration lists it first.
    {"UsacPreRollIpf", NX_CODEC_ID_AAC, usac(Usac::PreRollFirst), {0xC0, 0x12}, true, false},
    {"UsacPreRollIndependentOnly", NX_CODEC_ID_AAC, usac(Usac::PreRollFirst), {0x80, 0x12}, false, false},
    {"UsacPreRollDependent", NX_CODEC_ID_AAC, usac(Usac::PreRollFirst), {0x40, 0x12}, false, false},
    {"UsacPreRollCustomLayoutIpf", NX_CODEC_ID_AAC, usac(Usac::PreRollFirst, true), {0xC0}, true, false},
    {"UsacPreRollCustomLayoutIndependentOnly", NX_CODEC_ID_AAC, usac(Usac::PreRollFirst, true), {0x80},
     false, false},
    {"UsacPreRollExplicitRateIndependentOnly", NX_CODEC_ID_AAC, usac(Usac::PreRollFirst, false, true),
     {0x80}, false, false},
    {"UsacChannelFirstIndependent", NX_CODEC_ID_AAC, usac(Usac::ChannelFirst), {0x80, 0x12}, true, false},
    {"UsacChannelFirstDependent", NX_CODEC_ID_AAC, usac(Usac::ChannelFirst), {0x7F, 0xFF}, false, false},
    {"UsacChannelFirstCustomLayoutIndependent", NX_CODEC_ID_AAC, usac(Usac::ChannelFirst, true), {0x80},
     true, false},
    {"UsacFillFirstIndependent", NX_CODEC_ID_AAC, usac(Usac::FillFirst), {0x80}, true, false},
    {"UsacEmptyFrame", NX_CODEC_ID_AAC, usac(Usac::ChannelFirst), {}, false, false},
    // Only audio is judged.
    {"PngVideo", NX_CODEC_ID_PNG, {}, kAnyFrame, false, false, NXMEDIA_TYPE_VIDEO},
    {"AacAsData", NX_CODEC_ID_AAC, asc(2), kAnyFrame, false, false, NXMEDIA_TYPE_DATA},
    {"NoCodec", NX_CODEC_ID_NONE, {}, kAnyFrame, false, false},
};

struct ParamsDeleter {
    void operator()(NXCodecParameters *p) const { nx_codec_params_destroy(&p); }
};

std::unique_ptr<NXCodecParameters, ParamsDeleter> params_of(const Case &c)
{
    std::unique_ptr<NXCodecParameters, ParamsDeleter> par(nx_codec_params_create());
    par->codec_type = c.type;
    par->codec_id = c.id;
    if (!c.config.empty()) {
        par->extradata = static_cast<uint8_t *>(nx_mallocz(c.config.size() + NX_INPUT_BUFFER_PADDING_SIZE));
        memcpy(par->extradata, c.config.data(), c.config.size());
        par->extradata_size = static_cast<int>(c.config.size());
    }
    return par;
}

class AudioFrameStandsAlone : public ::testing::TestWithParam<Case> {};

TEST_P(AudioFrameStandsAlone, KeyOrNot)
{
    const Case &c = GetParam();
    const auto par = params_of(c);
    // The frame alone in its allocation, so that a read past its end is
    // seen by the sanitizers.
    std::vector<uint8_t> frame(c.frame);
    EXPECT_EQ(kr_audio_frame_stands_alone(par.get(), frame.empty() ? nullptr : frame.data(),
                                          static_cast<int>(frame.size())),
              c.key);
    EXPECT_EQ(kr_audio_frame_stands_alone(par.get(), nullptr, 0), c.key_unseen);
}

INSTANTIATE_TEST_SUITE_P(Codecs, AudioFrameStandsAlone, ::testing::ValuesIn(kCases),
                         nxtest::NameFrom<&Case::name>{});

// The sample numbers (from 1) that an MP4's first track lists as sync
// samples; empty without a list.
std::set<uint32_t> sync_samples(const Bytes &file)
{
    std::set<uint32_t> out;
    const size_t stss = mp4_box_at(file, "moov/trak/mdia/minf/stbl/stss");
    if (!stss)
        return out;
    const uint32_t n = get_be32(file, stss + 12);
    for (uint32_t i = 0; i < n; i++)
        out.insert(get_be32(file, stss + 16 + 4 * i));
    return out;
}

// USAC streams with AudioPreRoll whose writer listed only their immediate
// playout frames as sync samples, among frames whose independency flag is
// set without one: the frames called key are those listed.
TEST(AudioFrameStandsAloneFiles, UsacKeyFramesAreTheListedSyncSamples)
{
    int independent_only = 0;
    for (const char *name : {"usac-96k-stereo.m4a", "usac-esbr-48k-stereo.m4a", "usac-mono-44k.m4a"}) {
        SCOPED_TRACE(name);
        const std::string path = test_data_path(name);
        const std::set<uint32_t> sync = sync_samples(read_file_bytes(path));
        ASSERT_FALSE(sync.empty());
        NXFormatContext *ic = nullptr;
        ASSERT_GE(nx_format_open_input(&ic, path.c_str(), nullptr, nullptr), 0);
        NXPacket *pkt = nx_packet_create();
        uint32_t sample = 0;
        while (nx_read_frame(ic, pkt) >= 0) {
            sample++;
            const bool key =
                kr_audio_frame_stands_alone(ic->streams[pkt->stream_index]->codecpar, pkt->data, pkt->size);
            EXPECT_EQ(key, sync.count(sample) == 1) << "sample " << sample;
            independent_only += (pkt->data[0] & 0xC0) == 0x80;
            nx_packet_clear(pkt);
        }
        EXPECT_GT(sample, 20u);
        nx_packet_destroy(&pkt);
        nx_format_close_input(&ic);
    }
    // The files hold frames that the flag alone would have made key.
    EXPECT_GT(independent_only, 0);
}

} // namespace
