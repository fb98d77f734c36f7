// Test and benchmark helper: synthetic streams made by openh264's encoder
// (Constrained Baseline, CAVLC, a fixed number of slices), decoded by
// openh264's decoder and by korvid's "h264" decoder into packed planes.
#pragma once

#include <wels/codec_api.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/dict.h"
#include "libnxutil/frame.h"
#include "tests/libnxcodec/decode_units.h"
#include "tests/libnxcodec/h264/annexb_md5.h"

namespace oh264 {

using Planes = std::vector<uint8_t>; // Y, then Cb, then Cr, packed
using Packets = std::vector<std::vector<uint8_t>>;

// Moving gradients and a block that travels, so that both intra and inter
// macroblocks of every kind appear.
inline void make_source(int w, int h, int n, std::vector<uint8_t> &y, std::vector<uint8_t> &u,
                        std::vector<uint8_t> &v)
{
    y.resize((size_t)w * h);
    u.resize((size_t)w * h / 4);
    v.resize((size_t)w * h / 4);
    // The seed depends on n alone, so a picture can be rebuilt exactly while its noise differs
    // from frame to frame.
    uint32_t seed = 1234567u + 77u * n;
    // The block moves 6 samples right and 3 down per picture. In long sequences it leaves the
    // picture, at n = 47 for a width of 320, and only the gradients and noise remain.
    const int bx = w / 8 + 6 * n, by = h / 4 + 3 * n;
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) {
            seed = seed * 1103515245u + 12345u;
            int val = (c * 3 + r * 2 + 4 * n) & 255;
            if (c >= bx && c < bx + w / 5 && r >= by && r < by + h / 4)
                val = 230 - ((c + r) & 31);
            // Three middle bits of the generator give noise of -3 to 4. The low bits are avoided
            // because they repeat after short periods. The sum can pass 0 or 255, hence the clamp
            // below.
            val += (int)((seed >> 16) & 7) - 3;
            y[(size_t)r * w + c] = (uint8_t)std::min(255, std::max(0, val));
        }
    for (int r = 0; r < h / 2; r++)
        for (int c = 0; c < w / 2; c++) {
            // The mask keeps chroma within 96..159 and also wraps negative differences: c - n = -1
            // becomes 63. The row offset assumes an even width.
            u[(size_t)r * w / 2 + c] = (uint8_t)(128 + ((c - n) & 63) - 32);
            v[(size_t)r * w / 2 + c] = (uint8_t)(128 + ((r + 2 * n) & 63) - 32);
        }
}

// One packet (access unit, Annex B) per picture.
inline Packets encode_stream(int w, int h, int frames, int slices, int bitrate)
{
    Packets packets;
    ISVCEncoder *enc = nullptr;
    if (WelsCreateSVCEncoder(&enc) || !enc)
        return packets;
    SEncParamExt p;
    // The defaults must be loaded first, since they would overwrite the fields set below.
    enc->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = w;
    p.iPicHeight = h;
    p.fMaxFrameRate = 30;
    p.iTargetBitrate = bitrate;
    p.iRCMode = RC_QUALITY_MODE;
    // Frame skipping would drop pictures from the stream and break the match of one packet per
    // picture.
    p.bEnableFrameSkip = false;
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    p.iMultipleThreadIdc = 1;
    p.iEntropyCodingModeFlag = 0;
    // An intra picture comes every 15 frames, so longer sequences contain both intra and inter
    // pictures.
    p.uiIntraPeriod = 15;
    p.iNumRefFrame = 2;
    // l refers into p, so these settings reach the encoder only because they are made before
    // InitializeExt.
    SSpatialLayerConfig &l = p.sSpatialLayers[0];
    l.iVideoWidth = w;
    l.iVideoHeight = h;
    l.fFrameRate = 30;
    l.iSpatialBitrate = bitrate;
    l.uiProfileIdc = PRO_BASELINE;
    l.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    l.sSliceArgument.uiSliceNum = (unsigned)slices;
    if (enc->InitializeExt(&p) != 0) {
        WelsDestroySVCEncoder(enc);
        return packets;
    }
    int fmt = videoFormatI420;
    enc->SetOption(ENCODER_OPTION_DATAFORMAT, &fmt);

    std::vector<uint8_t> y, u, v;
    for (int n = 0; n < frames; n++) {
        make_source(w, h, n, y, u, v);
        SSourcePicture pic = {};
        pic.iColorFormat = videoFormatI420;
        pic.iPicWidth = w;
        pic.iPicHeight = h;
        pic.iStride[0] = w;
        pic.iStride[1] = pic.iStride[2] = w / 2;
        pic.pData[0] = y.data();
        pic.pData[1] = u.data();
        pic.pData[2] = v.data();
        pic.uiTimeStamp = n * 33;
        SFrameBSInfo info = {};
        // A failed picture ends the loop, and the packets made so far are still returned after the
        // normal cleanup.
        if (enc->EncodeFrame(&pic, &info) != 0)
            break;
        std::vector<uint8_t> pkt;
        for (int i = 0; i < info.iLayerNum; i++) {
            const SLayerBSInfo &layer = info.sLayerInfo[i];
            // The NAL units of a layer lie back to back in pBsBuf, so the sum of their lengths is
            // the size to copy: units of 12 and 8 bytes copy 20. Joining the layers gives one
            // access unit.
            size_t size = 0;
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

// An Annex B stream cut into access units at its access unit delimiters.
using annexb::access_units;

// A 4:2:0 picture's storage in one allocation: growing it row by row cost
// more than the decoding it checks.
inline Planes reserved_planes(int w, int h)
{
    Planes p;
    // For 320x240 this is 76800 + 2 * 19200 = 115200 bytes, enough for all three planes without
    // another allocation.
    p.reserve((size_t)w * h + 2 * (size_t)(w / 2) * (h / 2));
    return p;
}

inline void append_plane(Planes &out, const uint8_t *data, int stride, int w, int h)
{
    // Only w bytes of each row are kept, so the padding up to the stride drops out and planes from
    // different decoders can be compared directly. One byte per sample is assumed.
    for (int r = 0; r < h; r++)
        out.insert(out.end(), data + (size_t)r * stride, data + (size_t)r * stride + w);
}

// openh264's decoder; pictures are kept only when keep is set.
inline int reference_decode(const Packets &packets, std::vector<Planes> *out)
{
    ISVCDecoder *dec = nullptr;
    if (WelsCreateDecoder(&dec) || !dec)
        return 0;
    SDecodingParam param = {};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    // Concealment is off so that the decoder does not fill in lost data with invented samples.
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    dec->Initialize(&param);
    int count = 0;
    auto take = [&](unsigned char *dst[3], const SBufferInfo &info) {
        if (info.iBufferStatus != 1)
            return;
        // Counting comes before the check of out, so a caller that passes null still gets the
        // number of pictures.
        count++;
        if (!out)
            return;
        const SSysMEMBuffer &b = info.UsrData.sSystemBuffer;
        Planes p = reserved_planes(b.iWidth, b.iHeight);
        append_plane(p, dst[0], b.iStride[0], b.iWidth, b.iHeight);
        append_plane(p, dst[1], b.iStride[1], b.iWidth / 2, b.iHeight / 2);
        // Both chroma planes share iStride[1]; the second stride entry covers Cb and Cr together.
        append_plane(p, dst[2], b.iStride[1], b.iWidth / 2, b.iHeight / 2);
        out->push_back(std::move(p));
    };
    for (const auto &pkt : packets) {
        unsigned char *dst[3] = {};
        SBufferInfo info = {};
        dec->DecodeFrameNoDelay(pkt.data(), (int)pkt.size(), dst, &info);
        // The planes belong to the decoder and may be reused by the next call, so they are copied
        // out straight away.
        take(dst, info);
    }
    // Pictures held for reordering (High profile streams) come out last.
    int remaining = 0;
    dec->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
    // Each flush yields at most one picture, so it is called once per picture reported as held.
    while (remaining-- > 0) {
        unsigned char *dst[3] = {};
        SBufferInfo info = {};
        dec->FlushFrame(dst, &info);
        take(dst, info);
    }
    dec->Uninitialize();
    WelsDestroyDecoder(dec);
    return count;
}

// korvid's decoder with the given threads; the picture count.
inline int korvid_decode(const Packets &packets, int threads, const char *thread_type,
                         std::vector<Planes> *out)
{
    testdec::DecodeSetup setup;
    setup.threads = threads;
    setup.thread_type = thread_type;
    // The callback only packs the picture, in the same Y, Cb, Cr layout as reference_decode. The
    // count comes from decode_units and does not depend on out.
    return testdec::decode_units("h264", packets, setup, [&](const NXFrame *frame) {
        if (!out)
            return;
        Planes p = reserved_planes(frame->width, frame->height);
        append_plane(p, frame->data[0], frame->linesize[0], frame->width, frame->height);
        append_plane(p, frame->data[1], frame->linesize[1], frame->width / 2, frame->height / 2);
        append_plane(p, frame->data[2], frame->linesize[2], frame->width / 2, frame->height / 2);
        out->push_back(std::move(p));
    });
}

} // namespace oh264
