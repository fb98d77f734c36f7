// A four-slice Constrained Baseline stream made by openh264's encoder
// decodes with one thread, frame threads and slice threads to exactly the
// pictures openh264's own decoder gives.
#include <gtest/gtest.h>

#if KORVID_HAVE_OPENH264

#include <wels/codec_api.h>

#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/dict.h"
#include "libnxutil/frame.h"

namespace {

// Compares the library's H.264 decoder with openh264's on a stream encoded during the test.
// Synthetic pictures are encoded into one packet per frame, and openh264 decodes them once into
// reference planes. The library then decodes the same packets under each thread setup, and every
// picture must match byte for byte. The packets and the reference are built once and shared by all
// the cases. A codec that fails to open yields an empty list, which the size checks in the test
// turn into a failure.
constexpr int kWidth = 320, kHeight = 240, kFrames = 30;

using Planes = std::vector<uint8_t>; // Y, then Cb, then Cr, packed

// Moving gradients and a block that travels, so that both intra and inter
// macroblocks of every kind appear.
void make_source(int n, std::vector<uint8_t> &y, std::vector<uint8_t> &u, std::vector<uint8_t> &v)
{
    y.resize(kWidth * kHeight);
    u.resize(kWidth * kHeight / 4);
    v.resize(kWidth * kHeight / 4);
    // The seed depends only on the picture number, so every run encodes the same source. The
    // unsigned arithmetic may wrap without harm.
    uint32_t seed = 1234567u + 77u * n;
    for (int r = 0; r < kHeight; r++)
        for (int c = 0; c < kWidth; c++) {
            seed = seed * 1103515245u + 12345u;
            int val = (c * 3 + r * 2 + 4 * n) & 255;
            // The 60 by 60 block moves 6 samples right and 3 down per picture. In the last one, n
            // = 29, it covers columns 214 to 273 and rows 147 to 206, still inside the picture.
            if (c >= 40 + 6 * n && c < 100 + 6 * n && r >= 60 + 3 * n && r < 120 + 3 * n)
                val = 230 - ((c + r) & 31);
            // Adds noise from -3 to 4, which can leave the 8-bit range, hence the clamp on the
            // next line.
            val += (int)((seed >> 16) & 7) - 3;
            y[r * kWidth + c] = (uint8_t)std::min(255, std::max(0, val));
        }
    for (int r = 0; r < kHeight / 2; r++)
        for (int c = 0; c < kWidth / 2; c++) {
            // The mask keeps the ramp between 0 and 63 even when c - n is negative, so chroma
            // stays between 96 and 159.
            u[r * kWidth / 2 + c] = (uint8_t)(128 + ((c - n) & 63) - 32);
            v[r * kWidth / 2 + c] = (uint8_t)(128 + ((r + 2 * n) & 63) - 32);
        }
}

std::vector<std::vector<uint8_t>> encode_stream()
{
    std::vector<std::vector<uint8_t>> packets;
    ISVCEncoder *enc = nullptr;
    if (WelsCreateSVCEncoder(&enc) || !enc)
        return packets;
    SEncParamExt p;
    // The defaults have to be loaded first, because this call would overwrite settings made before
    // it.
    enc->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = kWidth;
    p.iPicHeight = kHeight;
    p.fMaxFrameRate = 30;
    p.iTargetBitrate = 600000;
    p.iRCMode = RC_QUALITY_MODE;
    // A skipped frame would give no packet, and the test needs exactly one for each of the 30
    // pictures.
    p.bEnableFrameSkip = false;
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    p.iMultipleThreadIdc = 1;
    // Zero selects CAVLC, as the Baseline profile has no CABAC.
    p.iEntropyCodingModeFlag = 0;
    // Thirty pictures with a period of 15 put a second intra picture in the middle of the stream.
    p.uiIntraPeriod = 15;
    p.iNumRefFrame = 2;
    SSpatialLayerConfig &l = p.sSpatialLayers[0];
    l.iVideoWidth = kWidth;
    l.iVideoHeight = kHeight;
    l.fFrameRate = 30;
    l.iSpatialBitrate = 600000;
    l.uiProfileIdc = PRO_BASELINE;
    // Four slices per picture give the slice-threaded case something to decode in parallel.
    l.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    l.sSliceArgument.uiSliceNum = 4;
    if (enc->InitializeExt(&p) != 0) {
        WelsDestroySVCEncoder(enc);
        return packets;
    }
    int fmt = videoFormatI420;
    enc->SetOption(ENCODER_OPTION_DATAFORMAT, &fmt);

    std::vector<uint8_t> y, u, v;
    for (int n = 0; n < kFrames; n++) {
        make_source(n, y, u, v);
        SSourcePicture pic = {};
        pic.iColorFormat = videoFormatI420;
        pic.iPicWidth = kWidth;
        pic.iPicHeight = kHeight;
        pic.iStride[0] = kWidth;
        pic.iStride[1] = pic.iStride[2] = kWidth / 2;
        pic.pData[0] = y.data();
        pic.pData[1] = u.data();
        pic.pData[2] = v.data();
        pic.uiTimeStamp = n * 33;
        SFrameBSInfo info = {};
        if (enc->EncodeFrame(&pic, &info) != 0)
            break;
        std::vector<uint8_t> pkt;
        for (int i = 0; i < info.iLayerNum; i++) {
            const SLayerBSInfo &layer = info.sLayerInfo[i];
            size_t size = 0;
            // The NAL units of a layer lie one after another in its buffer, so the sum of their
            // lengths is the size to copy. All layers of a frame go into one packet.
            for (int k = 0; k < layer.iNalCount; k++)
                size += (size_t)layer.pNalLengthInByte[k];
            pkt.insert(pkt.end(), layer.pBsBuf, layer.pBsBuf + size);
        }
        if (!pkt.empty())
            packets.push_back(std::move(pkt));
    }
    enc->Uninitialize();
    WelsDestroySVCEncoder(enc);
    return packets;
}

void append_plane(Planes &out, const uint8_t *data, int stride, int w, int h)
{
    // Copies only the visible width of each row, so decoders with different strides give equal
    // planes.
    for (int r = 0; r < h; r++)
        out.insert(out.end(), data + (size_t)r * stride, data + (size_t)r * stride + w);
}

std::vector<Planes> reference_decode(const std::vector<std::vector<uint8_t>> &packets)
{
    std::vector<Planes> out;
    ISVCDecoder *dec = nullptr;
    if (WelsCreateDecoder(&dec) || !dec)
        return out;
    SDecodingParam param = {};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    // With concealment off, the reference decoder does not fill in damaged areas, which could hide
    // a bad stream.
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    dec->Initialize(&param);
    auto take = [&](unsigned char **dst, const SBufferInfo &info) {
        // Status 1 means that a picture is ready; otherwise there is nothing to copy.
        if (info.iBufferStatus != 1)
            return;
        const SSysMEMBuffer &b = info.UsrData.sSystemBuffer;
        Planes p;
        append_plane(p, dst[0], b.iStride[0], b.iWidth, b.iHeight);
        append_plane(p, dst[1], b.iStride[1], b.iWidth / 2, b.iHeight / 2);
        // Both chroma planes share the second stride; openh264 reports only two.
        append_plane(p, dst[2], b.iStride[1], b.iWidth / 2, b.iHeight / 2);
        out.push_back(std::move(p));
    };
    for (const auto &pkt : packets) {
        unsigned char *dst[3] = {};
        SBufferInfo info = {};
        // The output pointers refer to the decoder's own memory, so take copies the planes before
        // the next packet is decoded.
        dec->DecodeFrameNoDelay(pkt.data(), (int)pkt.size(), dst, &info);
        take(dst, info);
    }
    dec->Uninitialize();
    WelsDestroyDecoder(dec);
    return out;
}

std::vector<Planes> korvid_decode(const std::vector<std::vector<uint8_t>> &packets, int threads,
                                  const char *thread_type)
{
    std::vector<Planes> out;
    const NXCodec *codec = nx_codec_find_decoder_by_name("h264");
    if (!codec)
        return out;
    NXCodecContext *ctx = nx_codec_context_alloc(codec);
    NXDictionary *opts = nullptr;
    nx_dict_set_int(&opts, "threads", threads, 0);
    // Without a type the option stays unset, as in the single-thread case.
    if (thread_type)
        nx_dict_set(&opts, "thread_type", thread_type, 0);
    const int opened = nxcodec_open2(ctx, codec, &opts);
    nx_dict_free(&opts);
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();
    auto drain = [&] {
        // One packet need not give one picture, since frame threads deliver late. Reading until
        // the call fails takes whatever is ready.
        while (nx_codec_receive_frame(ctx, frame) >= 0) {
            Planes p;
            append_plane(p, frame->data[0], frame->linesize[0], frame->width, frame->height);
            append_plane(p, frame->data[1], frame->linesize[1], frame->width / 2, frame->height / 2);
            append_plane(p, frame->data[2], frame->linesize[2], frame->width / 2, frame->height / 2);
            out.push_back(std::move(p));
            nx_frame_unref(frame);
        }
    };
    if (opened == 0) {
        int64_t pts = 0;
        for (const auto &data : packets) {
            if (nx_packet_new_payload(pkt, (int)data.size()) < 0)
                break;
            std::memcpy(pkt->data, data.data(), data.size());
            pkt->pts = pkt->dts = pts++;
            nx_codec_send_packet(ctx, pkt);
            nx_packet_clear(pkt);
            drain();
        }
        // A null packet marks the end of the stream. The drain after it collects the pictures that
        // frame threads still hold back.
        nx_codec_send_packet(ctx, nullptr);
        drain();
    }
    // Runs also when opening failed, so every path releases the frame, the packet and the context.
    nx_frame_free(&frame);
    nx_packet_destroy(&pkt);
    nx_codec_context_free(&ctx);
    return out;
}

struct ThreadCase {
    int threads;
    const char *type;
};

void PrintTo(const ThreadCase &c, std::ostream *os)
{
    *os << c.threads << " " << (c.type ? c.type : "single");
}

class H264Openh264 : public ::testing::TestWithParam<ThreadCase> {
protected:
    static void SetUpTestSuite()
    {
        // The packets must exist first, as the reference is decoded from them. The results are
        // static because googletest makes a new fixture object for each case.
        packets_ = new std::vector<std::vector<uint8_t>>(encode_stream());
        reference_ = new std::vector<Planes>(reference_decode(*packets_));
    }
    static void TearDownTestSuite()
    {
        delete packets_;
        delete reference_;
        packets_ = nullptr;
        reference_ = nullptr;
    }
    static std::vector<std::vector<uint8_t>> *packets_;
    static std::vector<Planes> *reference_;
};

std::vector<std::vector<uint8_t>> *H264Openh264::packets_;
std::vector<Planes> *H264Openh264::reference_;

TEST_P(H264Openh264, FourSliceStreamMatchesItsDecoder)
{
    // These two checks come first so that a failed encoder or reference decoder cannot pass by
    // comparing empty lists.
    ASSERT_EQ(packets_->size(), (size_t)kFrames);
    ASSERT_EQ(reference_->size(), (size_t)kFrames);
    const std::vector<Planes> ours = korvid_decode(*packets_, GetParam().threads, GetParam().type);
    ASSERT_EQ(ours.size(), reference_->size());
    for (size_t i = 0; i < ours.size(); i++)
        EXPECT_TRUE(ours[i] == (*reference_)[i]) << "picture " << i;
}

INSTANTIATE_TEST_SUITE_P(Threads, H264Openh264,
                         ::testing::Values(ThreadCase{1, nullptr}, ThreadCase{4, "frame"},
                                           ThreadCase{4, "slice"}),
                         [](const ::testing::TestParamInfo<ThreadCase> &info) {
                             // The single-thread case has a null type, which cannot be made into a
                             // string, so its name is chosen separately.
                             return info.param.threads == 1 ? std::string("single")
                                                            : std::string(info.param.type);
                         });

} // namespace

#endif
