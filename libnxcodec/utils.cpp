// Codec utilities shared by decoders, encoders, containers and the
// transcoder: dimension setters, buffer alignment, audio bit depths and
// frame durations, padded buffers and small parsing helpers.
#include <climits>
#include <cstring>
#include <initializer_list>

#include "libnxcodec/codec_internal.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/put_bits.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/samplefmt.h"
#include "libnxutil/side_data.h"
#include "libnxutil/timecode.h"

namespace {

// Pixel formats whose buffers are aligned to 16 x 32 (32 rows keep both
// fields of interlaced content aligned).
constexpr NXPixelFormat align16x32_formats[] = {
    NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUYV422, NX_PIX_FMT_YUV422P, NX_PIX_FMT_YUV444P,
    NX_PIX_FMT_GRAY, NX_PIX_FMT_YUVJ420P, NX_PIX_FMT_YUVJ422P, NX_PIX_FMT_YUVJ444P,
    NX_PIX_FMT_UYVY422, NX_PIX_FMT_ARGB, NX_PIX_FMT_RGBA, NX_PIX_FMT_ABGR, NX_PIX_FMT_BGRA,
    NX_PIX_FMT_GRAY16BE, NX_PIX_FMT_YUV420P16LE, NX_PIX_FMT_YUV420P16BE,
    NX_PIX_FMT_YUV422P16LE, NX_PIX_FMT_YUV422P16BE, NX_PIX_FMT_YUV444P16LE,
    NX_PIX_FMT_YUV444P16BE, NX_PIX_FMT_YUV420P9BE, NX_PIX_FMT_YUV420P9LE,
    NX_PIX_FMT_YUV420P10BE, NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV422P10BE,
    NX_PIX_FMT_YUV422P10LE, NX_PIX_FMT_YUV444P9BE, NX_PIX_FMT_YUV444P9LE,
    NX_PIX_FMT_YUV444P10BE, NX_PIX_FMT_YUV444P10LE, NX_PIX_FMT_YUV422P9BE,
    NX_PIX_FMT_YUV422P9LE, NX_PIX_FMT_GBRP, NX_PIX_FMT_GBRP9BE, NX_PIX_FMT_GBRP9LE,
    NX_PIX_FMT_GBRP10BE, NX_PIX_FMT_GBRP10LE, NX_PIX_FMT_GBRP16BE, NX_PIX_FMT_GBRP16LE,
    NX_PIX_FMT_YUVA422P, NX_PIX_FMT_YUVA444P, NX_PIX_FMT_YUVA420P9BE, NX_PIX_FMT_YUVA420P9LE,
    NX_PIX_FMT_YUVA422P9BE, NX_PIX_FMT_YUVA422P9LE, NX_PIX_FMT_YUVA444P9BE,
    NX_PIX_FMT_YUVA444P9LE, NX_PIX_FMT_YUVA420P10BE, NX_PIX_FMT_YUVA420P10LE,
    NX_PIX_FMT_YUVA422P10BE, NX_PIX_FMT_YUVA422P10LE, NX_PIX_FMT_YUVA444P10BE,
    NX_PIX_FMT_YUVA444P10LE, NX_PIX_FMT_YUVA420P16BE, NX_PIX_FMT_YUVA420P16LE,
    NX_PIX_FMT_YUVA422P16BE, NX_PIX_FMT_YUVA422P16LE, NX_PIX_FMT_YUVA444P16BE,
    NX_PIX_FMT_YUVA444P16LE, NX_PIX_FMT_YVYU422, NX_PIX_FMT_GBRAP, NX_PIX_FMT_GBRAP16BE,
    NX_PIX_FMT_GBRAP16LE, NX_PIX_FMT_YUV420P12BE, NX_PIX_FMT_YUV420P12LE,
    NX_PIX_FMT_YUV420P14BE, NX_PIX_FMT_YUV420P14LE, NX_PIX_FMT_YUV422P12BE,
    NX_PIX_FMT_YUV422P12LE, NX_PIX_FMT_YUV422P14BE, NX_PIX_FMT_YUV422P14LE,
    NX_PIX_FMT_YUV444P12BE, NX_PIX_FMT_YUV444P12LE, NX_PIX_FMT_YUV444P14BE,
    NX_PIX_FMT_YUV444P14LE, NX_PIX_FMT_GBRP12BE, NX_PIX_FMT_GBRP12LE, NX_PIX_FMT_GBRP14BE,
    NX_PIX_FMT_GBRP14LE, NX_PIX_FMT_YUV440P10LE, NX_PIX_FMT_YUV440P10BE,
    NX_PIX_FMT_YUV440P12LE, NX_PIX_FMT_YUV440P12BE, NX_PIX_FMT_GBRAP12BE, NX_PIX_FMT_GBRAP12LE,
    NX_PIX_FMT_YUVA422P12BE, NX_PIX_FMT_YUVA422P12LE, NX_PIX_FMT_YUVA444P12BE,
    NX_PIX_FMT_YUVA444P12LE,
};
// The count guards against an accidental edit of the list, so adding or removing a format means
// changing this number too.
static_assert(sizeof(align16x32_formats) / sizeof(align16x32_formats[0]) == 89);

bool is_align16x32_format(NXPixelFormat fmt)
{
    for (NXPixelFormat f : align16x32_formats)
        if (f == fmt)
            return true;
    return false;
}

bool is_one_of(NXCodecID id, std::initializer_list<NXCodecID> ids)
{
    for (NXCodecID i : ids)
        if (i == id)
            return true;
    return false;
}

constexpr int kStrideAlign = 64;

// Samples in a packet of fb bytes; the first rule that applies decides.
// Arithmetic runs in 64 bits so that large byte or channel counts cannot
// overflow; results that do not fit an int count as unknown (0).
int64_t audio_frame_duration(NXCodecID id, int sr, int ch, int ba, unsigned tag, int bps,
                             int64_t bitrate, const uint8_t *extradata, int frame_size,
                             int fb)
{
    const int64_t FB = fb, CH = ch, BA = ba;
    const int exact = nx_exact_bits_per_sample(id);

    // A codec with a fixed sample width needs no further rule: 4096 bytes of 16-bit stereo give
    // 4096 * 8 / (16 * 2) = 1024 samples. The upper limits keep the int inputs to a plausible
    // range, and the lower ones keep the divisor above zero.
    if (exact > 0 && exact < 32768 && ch > 0 && ch < 32768 && fb > 0)
        return FB * 8 / (exact * CH);

    // These codecs have a fixed frame length, so the answer does not depend on the packet size and
    // is given even when fb is 0.
    switch (id) {
    case NX_CODEC_ID_ADPCM_ADX: return 32;
    case NX_CODEC_ID_ADPCM_IMA_QT: return 64;
    case NX_CODEC_ID_ADPCM_EA_XAS: return 128;
    case NX_CODEC_ID_AMR_NB: case NX_CODEC_ID_EVRC: case NX_CODEC_ID_GSM:
    case NX_CODEC_ID_QCELP: case NX_CODEC_ID_RA_288: return 160;
    case NX_CODEC_ID_AMR_WB: case NX_CODEC_ID_GSM_MS: return 320;
    case NX_CODEC_ID_MP1: return 384;
    case NX_CODEC_ID_ATRAC1: return 512;
    case NX_CODEC_ID_ATRAC3: case NX_CODEC_ID_ATRAC9: {
        int64_t n = 1;
        // Each block holds 1024 samples: 768 bytes with a block size of 384 make 2048. An unknown
        // block size, or a packet shorter than one block, counts as a single block. 2097151 is the
        // largest block count whose product fits an int.
        if (ba > 0 && FB / BA > 0)
            n = FB / BA;
        return n > 2097151 ? 0 : 1024 * n;
    }
    case NX_CODEC_ID_ATRAC3P: return 2048;
    case NX_CODEC_ID_MP2: case NX_CODEC_ID_MUSEPACK7: return 1152;
    case NX_CODEC_ID_AC3: return 1536;
    case NX_CODEC_ID_FTR: return 1024;
    default: break;
    }

    if (sr > 0) {
        switch (id) {
        // A frame lasts 256/245 of a second, so 44100 Hz gives 46080 samples. The widening comes
        // before the multiplication, which could overflow an int at high rates.
        case NX_CODEC_ID_TTA: return int64_t(sr) * 256 / 245;
        case NX_CODEC_ID_DST: return sr / 75;
        case NX_CODEC_ID_BINKAUDIO_DCT:
            // The length doubles with each full 22050 Hz: 44100 Hz shifts by 2 and gives 1920. A
            // shift of 22 gives 2013265920, the last result that fits an int.
            return sr / 22050 > 22 ? 0 : int64_t(480) << (sr / 22050);
        case NX_CODEC_ID_MP3: return sr <= 24000 ? 576 : 1152;
        default: break;
        }
    }

    if (ba > 0) {
        // For these two speech codecs the block size in bytes identifies the coding mode, and the
        // mode fixes the sample count. An unlisted size falls through to the rules below.
        if (id == NX_CODEC_ID_SIPR) {
            switch (ba) {
            case 20: return 160;
            case 19: return 144;
            case 29: return 288;
            case 37: return 480;
            default: break;
            }
        } else if (id == NX_CODEC_ID_ILBC) {
            switch (ba) {
            case 38: return 160;
            case 50: return 240;
            default: break;
            }
        }
    }

    if (fb > 0) {
        switch (id) {
        // The division comes first so that only whole blocks count: 70 bytes of TRUESPEECH hold
        // two 32-byte blocks, thus 480 samples, and the last 6 bytes add nothing.
        case NX_CODEC_ID_TRUESPEECH: return 240 * (FB / 32);
        case NX_CODEC_ID_NELLYMOSER: return 256 * (FB / 64);
        case NX_CODEC_ID_RA_144: return 160 * (FB / 20);
        case NX_CODEC_ID_APTX: return 4 * (FB / 4);
        case NX_CODEC_ID_APTX_HD: return 4 * (FB / 6);
        default: break;
        }
        if (bps > 0 && (id == NX_CODEC_ID_ADPCM_G726 || id == NX_CODEC_ID_ADPCM_G726LE))
            return FB * 8 / bps;

        // Most rules in this block divide by the channel count, so it has to be positive. Rules
        // that subtract a header can go negative for a short packet; clamp_duration later turns
        // such results into 0.
        if (ch > 0 && ch < INT_MAX / 16) {
            switch (id) {
            case NX_CODEC_ID_FASTAUDIO: return FB / (40 * CH) * 256;
            // Each channel has 4 header bytes, followed by groups of 128 bytes per channel that
            // hold 256 samples. A stereo packet of 520 bytes gives (520 - 8) / 256 * 256 = 512.
            case NX_CODEC_ID_ADPCM_IMA_MOFLEX: return (FB - 4 * CH) / (128 * CH) * 256;
            case NX_CODEC_ID_ADPCM_AFC: return FB / (9 * CH) * 16;
            case NX_CODEC_ID_ADPCM_PSX: case NX_CODEC_ID_ADPCM_DTK: {
                // 16 bytes per channel carry 28 samples. 76695844 blocks make 2147483632 samples,
                // and one more block would exceed an int.
                const int64_t blocks = FB / (16 * CH);
                return blocks > 76695844 ? 0 : blocks * 28;
            }
            case NX_CODEC_ID_ADPCM_PSXC: {
                const int64_t n = (FB - 1) / CH;
                return n > 1073741823 ? 0 : n * 2;
            }
            case NX_CODEC_ID_ADPCM_4XM: case NX_CODEC_ID_ADPCM_IMA_ACORN:
            case NX_CODEC_ID_ADPCM_IMA_DAT4: case NX_CODEC_ID_ADPCM_IMA_ISS:
            case NX_CODEC_ID_ADPCM_IMA_PDA:
                // After 4 header bytes per channel, each byte holds two 4-bit samples: 1032 bytes
                // of stereo give (1032 - 8) * 2 / 2 = 1024 samples per channel.
                return (FB - 4 * CH) * 2 / CH;
            case NX_CODEC_ID_ADPCM_IMA_SMJPEG: return (FB - 4) * 2 / CH;
            case NX_CODEC_ID_ADPCM_IMA_AMV: return (FB - 8) * 2;
            case NX_CODEC_ID_ADPCM_THP: case NX_CODEC_ID_ADPCM_THP_LE:
                // The rule applies only when extradata is present. Otherwise the packet goes on to
                // the later rules, where a known frame size can still decide.
                if (extradata)
                    return FB * 14 / (8 * CH);
                break;
            // Each 128-byte group holds 224 samples shared among the channels: 2304 bytes of
            // stereo are 18 groups and give 2016 samples per channel.
            case NX_CODEC_ID_ADPCM_XA: return (FB / 128) * 224 / CH;
            case NX_CODEC_ID_INTERPLAY_DPCM: return (FB - 6 - CH) / CH;
            case NX_CODEC_ID_ROQ_DPCM: return (FB - 8) / CH;
            case NX_CODEC_ID_XAN_DPCM: return (FB - 2 * CH) / CH;
            case NX_CODEC_ID_MACE3: return 3 * FB / CH;
            case NX_CODEC_ID_MACE6: return 6 * FB / CH;
            case NX_CODEC_ID_PCM_LXF: return 2 * (FB / (5 * CH));
            case NX_CODEC_ID_IAC: case NX_CODEC_ID_IMC: return 4 * FB / CH;
            default: break;
            }

            // Tag 3 means one byte per sample, and other non-zero tags two samples per byte. With
            // a tag of 0 the later rules decide.
            if (tag && id == NX_CODEC_ID_SOL_DPCM)
                return tag == 3 ? FB / CH : 2 * FB / CH;

            if (ba > 0) {
                // Only whole blocks count in the rules below. tmp stays 0 when the codec has no
                // rule here or when the packet is shorter than one block, and the search then goes
                // on.
                const int64_t blocks = FB / BA;
                int64_t tmp = 0;
                switch (id) {
                case NX_CODEC_ID_ADPCM_IMA_XBOX:
                    if (bps != 4)
                        return 0;
                    tmp = blocks * ((BA - 4 * CH) / (4 * CH) * 8);
                    break;
                case NX_CODEC_ID_ADPCM_IMA_WAV:
                    if (bps < 2 || bps > 5)
                        return 0;
                    // The leading 1 is the sample carried in each channel's 4-byte header. A
                    // 1024-byte stereo block at 4 bits gives 1 + (1024 - 8) / 8 * 8 = 1017
                    // samples.
                    tmp = blocks * (1 + (BA - 4 * CH) / (bps * CH) * 8);
                    break;
                case NX_CODEC_ID_ADPCM_IMA_DK3:
                    tmp = blocks * (((BA - 16) * 2 / 3 * 4) / CH);
                    break;
                case NX_CODEC_ID_ADPCM_IMA_DK4:
                    tmp = blocks * (1 + (BA - 4 * CH) * 2 / CH);
                    break;
                case NX_CODEC_ID_ADPCM_IMA_RAD:
                    tmp = blocks * ((BA - 4 * CH) * 2 / CH);
                    break;
                case NX_CODEC_ID_ADPCM_MS:
                    // Each channel's 7-byte header carries two samples, followed by two samples
                    // per byte. A 1024-byte stereo block gives 2 + (1024 - 14) * 2 / 2 = 1012.
                    tmp = blocks * (2 + (BA - 7 * CH) * 2 / CH);
                    break;
                case NX_CODEC_ID_ADPCM_MTAF:
                    tmp = blocks * (BA - 16) * 2 / CH;
                    break;
                case NX_CODEC_ID_ADPCM_XMD:
                    tmp = blocks * 32;
                    break;
                default:
                    break;
                }
                if (tmp) {
                    // A value changed by the cast does not fit an int and counts as unknown.
                    if (tmp != static_cast<int>(tmp))
                        return 0;
                    return tmp;
                }
            }

            if (bps > 0) {
                switch (id) {
                case NX_CODEC_ID_PCM_DVD:
                    // With fewer than 4 bits, bps * 2 / 8 would be 0 and the division below would
                    // fail; fb has to cover the 3-byte header.
                    if (bps < 4 || fb < 3)
                        return 0;
                    // Samples are stored in pairs, which lets 20-bit audio use whole bytes, 5 per
                    // pair and channel. For 16-bit stereo, 2019 bytes give 2 * (2016 / 8) = 504
                    // samples.
                    return 2 * ((FB - 3) / ((bps * 2 / 8) * CH));
                case NX_CODEC_ID_PCM_BLURAY:
                    if (bps < 4 || fb < 4)
                        return 0;
                    // The layout pads an odd channel count to an even one. 16-bit mono with 964
                    // bytes thus takes 4 bytes per sample after the 4-byte header, giving 240.
                    return (FB - 4) / ((NXALIGN(CH, 2) * bps) / 8);
                case NX_CODEC_ID_S302M:
                    // A pair of samples takes 5 bytes at 16 bits, 6 at 20 and 7 at 24, as each
                    // sample carries 4 extra bits. 1920 bytes of 16-bit stereo are 384 pairs, or
                    // 384 samples per channel.
                    return 2 * (FB / ((bps + 4) / 4)) / CH;
                default:
                    break;
                }
            }
        }
    }

    // The general fallback comes after the codec rules, so a frame size from the container or
    // codec cannot override a count computed from the packet.
    if (frame_size > 1 && fb)
        return frame_size;

    // The last resort estimates the time covered by the bytes at the nominal bit rate: 1000 bytes
    // at 128000 bit/s and 44100 Hz give 2756 samples.
    if (bitrate > 0 && fb > 0 && sr > 0 && ba > 1 &&
        (id == NX_CODEC_ID_WMAV1 || id == NX_CODEC_ID_WMAV2))
        return FB * 8 * sr / bitrate;

    return 0;
}

// Maps negative, zero and oversized results to 0, the value callers see for an unknown duration.
int clamp_duration(int64_t d)
{
    return d > 0 && d <= INT_MAX ? static_cast<int>(d) : 0;
}

} // namespace

// Sets the coded size and the output size together. A rejected size zeroes all four fields, so no
// stale dimensions remain beside the error. The output size is the coded size divided by two per
// lowres step, rounded up: 1921 at lowres 1 becomes 961.
int kr_set_dimensions(NXCodecContext *s, int width, int height)
{
    const int ret = nx_image_check_size2(width, height, s->max_pixels, NX_PIX_FMT_NONE, 0, s);
    if (ret < 0)
        width = height = 0;
    s->coded_width = width;
    s->coded_height = height;
    s->width = NX_CEIL_RSHIFT(width, s->lowres);
    s->height = NX_CEIL_RSHIFT(height, s->lowres);
    return ret;
}

// The check uses the current width and height, so the dimensions have to be set first. An invalid
// ratio is replaced by 0/1 as well as reported, and a caller may ignore the error and carry on.
int kr_set_sar(NXCodecContext *s, NXRational sar)
{
    const int ret = nx_image_check_sar(s->width, s->height, sar);
    if (ret < 0) {
        nx_log(s, NX_LOG_WARNING, "ignoring invalid SAR: %d/%d\n", sar.num, sar.den);
        s->sample_aspect_ratio = NXRational{0, 1};
        return ret;
    }
    s->sample_aspect_ratio = sar;
    return 0;
}

// Enlarges the size to what the decoder may write, which can exceed the visible picture. It starts
// from the chroma subsampling, so that chroma planes get whole samples, and then applies the
// larger block sizes of particular formats and codecs. Unknown formats start from an alignment of
// 1.
void nx_codec_align_dimensions2(NXCodecContext *s, int *width, int *height,
                                int linesize_align[4])
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(s->pix_fmt);
    int w_align = 1, h_align = 1;
    if (desc) {
        w_align = 1 << desc->log2_chroma_w;
        h_align = 1 << desc->log2_chroma_h;
    }
    const NXCodecID id = s->codec_id;

    if (is_align16x32_format(s->pix_fmt)) {
        w_align = id == NX_CODEC_ID_BINKVIDEO ? 32 : 16;
        h_align = 32;
    } else {
        switch (s->pix_fmt) {
        case NX_PIX_FMT_YUV411P: case NX_PIX_FMT_YUVJ411P: case NX_PIX_FMT_UYYVYY411:
            w_align = 32;
            h_align = 32;
            break;
        case NX_PIX_FMT_YUV410P:
            if (id == NX_CODEC_ID_SVQ1) {
                w_align = 64;
                h_align = 64;
            } else if (id == NX_CODEC_ID_SNOW) {
                w_align = 16;
                h_align = 16;
            }
            break;
        case NX_PIX_FMT_RGB555LE:
            if (id == NX_CODEC_ID_RPZA) {
                w_align = 4;
                h_align = 4;
            } else if (id == NX_CODEC_ID_INTERPLAYVIDEO) {
                w_align = 8;
                h_align = 8;
            }
            break;
        case NX_PIX_FMT_PAL8: case NX_PIX_FMT_BGR8: case NX_PIX_FMT_RGB8:
            if (is_one_of(id, {NX_CODEC_ID_SMC, NX_CODEC_ID_CINEPAK})) {
                w_align = 4;
                h_align = 4;
            } else if (is_one_of(id, {NX_CODEC_ID_JV, NX_CODEC_ID_ARGO,
                                      NX_CODEC_ID_INTERPLAYVIDEO})) {
                w_align = 8;
                h_align = 8;
            } else if (is_one_of(id, {NX_CODEC_ID_MJPEG, NX_CODEC_ID_MJPEGB, NX_CODEC_ID_LJPEG,
                                      NX_CODEC_ID_SMVJPEG, NX_CODEC_ID_AMV, NX_CODEC_ID_SP5X,
                                      NX_CODEC_ID_JPEGLS})) {
                w_align = 8;
                h_align = 16;
            }
            break;
        case NX_PIX_FMT_BGR24:
            if (id == NX_CODEC_ID_MSZH || id == NX_CODEC_ID_ZLIB) {
                w_align = 4;
                h_align = 4;
            }
            break;
        case NX_PIX_FMT_RGB24:
            if (id == NX_CODEC_ID_CINEPAK) {
                w_align = 4;
                h_align = 4;
            }
            break;
        case NX_PIX_FMT_BGR0:
            if (id == NX_CODEC_ID_ARGO) {
                w_align = 8;
                h_align = 8;
            }
            break;
        default:
            // Raises the width alignment only, and keeps a larger one that came from the chroma
            // subsampling.
            if (id == NX_CODEC_ID_IFF_ILBM)
                w_align = NXMAX(w_align, 16);
            break;
        }
    }

    *width = NXALIGN(*width, w_align);
    *height = NXALIGN(*height, h_align);
    // The extra rows come after the alignment, so the height need not be a multiple of h_align:
    // 1920x1080 YUV420P for H.264 is first aligned to 1920x1088 and then becomes 1920x1090.
    if (s->lowres > 0 ||
        is_one_of(id, {NX_CODEC_ID_H264, NX_CODEC_ID_VC1, NX_CODEC_ID_WMV3, NX_CODEC_ID_VP5,
                       NX_CODEC_ID_VP6, NX_CODEC_ID_VP6F, NX_CODEC_ID_VP6A})) {
        // Room for the edge emulation of the motion compensation.
        *height += 2;
        *width = NXMAX(*width, 32);
    }
    if (id == NX_CODEC_ID_SVQ3)
        *width = NXMAX(*width, 32);

    for (int i = 0; i < 4; i++)
        linesize_align[i] = kStrideAlign;
}

// Widens the width further so that the chroma planes, narrower by the chroma shift, still meet
// their line alignment. With YUV420P the shift is 1, so the 64 needed for chroma asks for 128 in
// luma: a width of 1000 becomes 1008 in the first step and 1024 here. The fourth plane has full
// width and is not shifted.
void nx_codec_align_dimensions(NXCodecContext *s, int *width, int *height)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(s->pix_fmt);
    const int chroma_shift = desc ? desc->log2_chroma_w : 0;
    int linesize_align[4];
    nx_codec_align_dimensions2(s, width, height, linesize_align);
    int align = NXMAX(linesize_align[0], linesize_align[3]);
    linesize_align[1] <<= chroma_shift;
    linesize_align[2] <<= chroma_shift;
    align = NXMAX3(align, linesize_align[1], linesize_align[2]);
    *width = NXALIGN(*width, align);
}

// Only codecs whose packets convert to samples by plain division belong here, because
// audio_frame_duration trusts a non-zero result before it looks at any other rule. A codec with
// block headers listed here would have its header bytes counted as samples. 0 means there is no
// such fixed width.
int nx_exact_bits_per_sample(NXCodecID id)
{
    switch (id) {
    case NX_CODEC_ID_DFPWM:
        return 1;
    case NX_CODEC_ID_ADPCM_IMA_WS: case NX_CODEC_ID_ADPCM_CT: case NX_CODEC_ID_ADPCM_YAMAHA:
    case NX_CODEC_ID_ADPCM_IMA_AMV: case NX_CODEC_ID_ADPCM_IMA_EA_SEAD:
    case NX_CODEC_ID_ADPCM_G722: case NX_CODEC_ID_ADPCM_IMA_APC: case NX_CODEC_ID_ADPCM_IMA_OKI:
    case NX_CODEC_ID_ADPCM_AICA: case NX_CODEC_ID_ADPCM_ARGO: case NX_CODEC_ID_ADPCM_IMA_SSI:
    case NX_CODEC_ID_ADPCM_IMA_APM: case NX_CODEC_ID_ADPCM_IMA_ALP:
    case NX_CODEC_ID_ADPCM_IMA_MAGIX: case NX_CODEC_ID_8SVX_EXP: case NX_CODEC_ID_8SVX_FIB:
        return 4;
    case NX_CODEC_ID_PCM_S8: case NX_CODEC_ID_PCM_U8: case NX_CODEC_ID_PCM_MULAW:
    case NX_CODEC_ID_PCM_ALAW: case NX_CODEC_ID_PCM_S8_PLANAR: case NX_CODEC_ID_PCM_VIDC:
    case NX_CODEC_ID_PCM_SGA: case NX_CODEC_ID_ADPCM_CIRCUS: case NX_CODEC_ID_SDX2_DPCM:
    case NX_CODEC_ID_DERF_DPCM: case NX_CODEC_ID_WADY_DPCM: case NX_CODEC_ID_CBD2_DPCM:
    case NX_CODEC_ID_DSD_LSBF: case NX_CODEC_ID_DSD_MSBF: case NX_CODEC_ID_DSD_LSBF_PLANAR:
    case NX_CODEC_ID_DSD_MSBF_PLANAR:
        return 8;
    case NX_CODEC_ID_PCM_S16LE: case NX_CODEC_ID_PCM_S16BE: case NX_CODEC_ID_PCM_U16LE:
    case NX_CODEC_ID_PCM_U16BE: case NX_CODEC_ID_PCM_S16LE_PLANAR:
    case NX_CODEC_ID_PCM_S16BE_PLANAR:
        return 16;
    case NX_CODEC_ID_PCM_S24LE: case NX_CODEC_ID_PCM_S24BE: case NX_CODEC_ID_PCM_U24LE:
    case NX_CODEC_ID_PCM_U24BE: case NX_CODEC_ID_PCM_S24DAUD:
    case NX_CODEC_ID_PCM_S24LE_PLANAR:
        return 24;
    case NX_CODEC_ID_PCM_S32LE: case NX_CODEC_ID_PCM_S32BE: case NX_CODEC_ID_PCM_U32LE:
    case NX_CODEC_ID_PCM_U32BE: case NX_CODEC_ID_PCM_F32BE: case NX_CODEC_ID_PCM_F32LE:
    case NX_CODEC_ID_PCM_S32LE_PLANAR: case NX_CODEC_ID_PCM_F16LE: case NX_CODEC_ID_PCM_F24LE:
        return 32;
    case NX_CODEC_ID_PCM_F64BE: case NX_CODEC_ID_PCM_F64LE: case NX_CODEC_ID_PCM_S64LE:
    case NX_CODEC_ID_PCM_S64BE:
        return 64;
    default:
        return 0;
    }
}

// Adds the nominal width of codecs missing from the exact table, such as ADPCM_IMA_WAV, whose
// blocks also hold headers. Use it to describe a stream, not to compute sample counts. Other
// codecs get the exact value or 0.
int nx_bits_per_sample(NXCodecID id)
{
    switch (id) {
    case NX_CODEC_ID_ADPCM_IMA_QT: case NX_CODEC_ID_ADPCM_IMA_WAV: case NX_CODEC_ID_ADPCM_MS:
    case NX_CODEC_ID_ADPCM_SWF: case NX_CODEC_ID_ADPCM_SBPRO_4: case NX_CODEC_ID_ADPCM_IMA_XBOX:
        return 4;
    case NX_CODEC_ID_ADPCM_SBPRO_3:
        return 3;
    case NX_CODEC_ID_ADPCM_SBPRO_2: case NX_CODEC_ID_G728:
        return 2;
    case NX_CODEC_ID_DFPWM:
        return 1;
    default:
        return nx_exact_bits_per_sample(id);
    }
}

// Planar and interleaved formats share the same codec, as the table rows show. The rows have to
// follow the order of NXSampleFormat, which indexes them directly. Only a be of exactly 1 selects
// big-endian; other values give little-endian.
NXCodecID nx_get_pcm_codec(NXSampleFormat fmt, int be)
{
    static constexpr NXCodecID map[NX_SAMPLE_FMT_NB][2] = {
        {NX_CODEC_ID_PCM_U8, NX_CODEC_ID_PCM_U8},       // u8
        {NX_CODEC_ID_PCM_S16LE, NX_CODEC_ID_PCM_S16BE}, // s16
        {NX_CODEC_ID_PCM_S32LE, NX_CODEC_ID_PCM_S32BE}, // s32
        {NX_CODEC_ID_PCM_F32LE, NX_CODEC_ID_PCM_F32BE}, // flt
        {NX_CODEC_ID_PCM_F64LE, NX_CODEC_ID_PCM_F64BE}, // dbl
        {NX_CODEC_ID_PCM_U8, NX_CODEC_ID_PCM_U8},       // u8p
        {NX_CODEC_ID_PCM_S16LE, NX_CODEC_ID_PCM_S16BE}, // s16p
        {NX_CODEC_ID_PCM_S32LE, NX_CODEC_ID_PCM_S32BE}, // s32p
        {NX_CODEC_ID_PCM_F32LE, NX_CODEC_ID_PCM_F32BE}, // fltp
        {NX_CODEC_ID_PCM_F64LE, NX_CODEC_ID_PCM_F64BE}, // dblp
        {NX_CODEC_ID_NONE, NX_CODEC_ID_NONE},           // s64
        {NX_CODEC_ID_PCM_S64LE, NX_CODEC_ID_PCM_S64BE}, // s64p
    };
    if (fmt < 0 || fmt >= NX_SAMPLE_FMT_NB)
        return NX_CODEC_ID_NONE;
    return map[fmt][be == 1];
}

int nx_codec_audio_frame_duration(NXCodecContext *s, int frame_bytes)
{
    return clamp_duration(audio_frame_duration(
        s->codec_id, s->sample_rate, s->ch_layout.nb_channels, s->block_align, s->codec_tag,
        s->bits_per_coded_sample, s->bit_rate, s->extradata, s->frame_size, frame_bytes));
}

int nx_frame_duration(const NXCodecParameters *par, int frame_bytes)
{
    return clamp_duration(audio_frame_duration(
        par->codec_id, par->sample_rate, par->ch_layout.nb_channels, par->block_align,
        par->codec_tag, par->bits_per_coded_sample, par->bit_rate, par->extradata,
        par->frame_size, frame_bytes));
}

namespace {

// ptr is the address of the caller's buffer pointer, and size holds the allocated size for reuse
// by the next call. The padding after min_size is zeroed in both modes, so readers that run
// slightly past the data see zeros. On failure the pointer is null, which the caller has to check.
void fast_padded_malloc(void *ptr, unsigned int *size, size_t min_size, bool zero_all)
{
    auto **p = static_cast<uint8_t **>(ptr);
    // Adding the padding to such a size would wrap to a small allocation. The old buffer is
    // released and the size reset, so the caller sees an ordinary allocation failure.
    if (min_size > SIZE_MAX - NX_INPUT_BUFFER_PADDING_SIZE) {
        nx_freep(p);
        *size = 0;
        return;
    }
    nx_fast_malloc(p, size, min_size + NX_INPUT_BUFFER_PADDING_SIZE);
    if (!*p)
        return;
    if (zero_all)
        memset(*p, 0, min_size + NX_INPUT_BUFFER_PADDING_SIZE);
    else
        memset(*p + min_size, 0, NX_INPUT_BUFFER_PADDING_SIZE);
}

} // namespace

void nx_fast_padded_malloc(void *ptr, unsigned int *size, size_t min_size)
{
    fast_padded_malloc(ptr, size, min_size, false);
}

void nx_fast_padded_mallocz(void *ptr, unsigned int *size, size_t min_size)
{
    fast_padded_malloc(ptr, size, min_size, true);
}

// Handles each of the four packed bytes by itself and changes only the letters a to z, independent
// of the locale: 0x31637661, "avc1" in little-endian order, becomes 0x31435641, "AVC1".
unsigned int kr_toupper4(unsigned int x)
{
    unsigned int out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        unsigned int c = (x >> shift) & 0xFF;
        if (c >= 'a' && c <= 'z')
            c -= 'a' - 'A';
        out |= c << shift;
    }
    return out;
}

// Returns the index of the first matching pair, or size when there is none, so the result has to
// be compared with size before it is used as an index.
int kr_match_2uint16(const uint16_t (*tab)[2], int size, int a, int b)
{
    int i;
    for (i = 0; i < size && !(tab[i][0] == a && tab[i][1] == b); i++)
        ;
    return i;
}

// Searches for 00 00 01 and returns the position after the byte that follows it, with state
// holding 00 00 01 and that byte. state keeps the last four bytes between calls, so a code split
// across buffers is still found. Without a match the result is end. A match can also finish at
// end, so callers tell the two apart by state, not by the pointer.
const uint8_t *kr_find_start_code(const uint8_t *p, const uint8_t *end, uint32_t *state)
{
    nx_assert0(p <= end);
    if (p >= end)
        return end;

    // The first three bytes go through state one by one, since a code may have begun in the
    // previous buffer. This also makes p[-3] valid in the loop below.
    for (int i = 0; i < 3; i++) {
        const uint32_t tmp = *state << 8;
        *state = tmp + *(p++);
        // tmp is 0x100 when the three bytes before the current one were 00 00 01, so the byte just
        // added completes the code.
        if (tmp == 0x100 || p == end)
            return p;
    }

    // Skip ahead as far as the last three bytes allow: 00 00 01 can only
    // end where the byte before p is 1 and the two before it are 0.
    while (p < end) {
        // A byte above 1 cannot be part of a start code, which rules out the next three positions.
        // A non-zero p[-2] rules out two, and otherwise the search moves by one.
        if (p[-1] > 1)
            p += 3;
        else if (p[-2])
            p += 2;
        else if (p[-3] | (p[-1] - 1))
            p++;
        else {
            // Steps over the byte after the 01 so that it ends up in state. For 65 00 00 01 B3 the
            // result is five bytes in, and state becomes 0x000001B3.
            p++;
            break;
        }
    }

    // The jumps of 2 or 3 can carry p past end, so it is pulled back first. At least four bytes
    // have been passed by now, so the four reads stay inside the buffer.
    p = NXMIN(p, end) - 4;
    *state = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    return p + 4;
}

// Writes v as a run of 255 bytes and a final smaller byte, and returns the number of bytes. 600
// becomes 255, 255, 90, while 255 becomes 255, 0, since the last byte has to be below 255. s needs
// room for v / 255 + 1 bytes.
unsigned int kr_xiph_lacing_write(uint8_t *s, unsigned int v)
{
    unsigned int n = 0;
    for (; v >= 0xff; v -= 0xff, n++)
        *s++ = 0xff;
    *s = static_cast<uint8_t>(v);
    return n + 1;
}

// The caller owns the result, and size may be null. All fields start at zero except vbv_delay,
// whose largest value keeps an unset delay distinct from a delay of 0.
NXCPBProperties *nx_cpb_properties_alloc(size_t *size)
{
    auto *props = static_cast<NXCPBProperties *>(nx_mallocz(sizeof(NXCPBProperties)));
    if (!props)
        return nullptr;
    if (size)
        *size = sizeof(*props);
    props->vbv_delay = UINT64_MAX;
    return props;
}

// Reuses an existing side-data entry so that repeated calls update the value instead of adding
// another one. An entry too small for the value is reported as ENOMEM.
int kr_side_data_update_matrix_encoding(NXFrame *frame, int matrix_encoding)
{
    NXFrameSideData *sd = nx_frame_get_side_data(frame, NX_FRAME_DATA_MATRIXENCODING);
    if (!sd)
        sd = nx_frame_new_side_data(frame, NX_FRAME_DATA_MATRIXENCODING, sizeof(int32_t));
    if (!sd || sd->size < sizeof(int32_t))
        return NXERROR(ENOMEM);
    const int32_t v = matrix_encoding;
    memcpy(sd->data, &v, sizeof(v));
    return 0;
}

// Lays the frame's plane pointers over buf, and does not copy samples itself. nb_samples has to be
// set in the frame beforehand, as it determines the size needed. The result is that size: 1024
// samples of 16-bit stereo without padding take 4096 bytes.
int nx_codec_fill_audio_frame(NXFrame *frame, int nb_channels, NXSampleFormat sample_fmt,
                              const uint8_t *buf, int buf_size, int align)
{
    const int needed_size =
        nx_samples_get_buffer_size(nullptr, nb_channels, frame->nb_samples, sample_fmt, align);
    if (needed_size < 0)
        return needed_size;
    if (buf_size < needed_size)
        return NXERROR(EINVAL);

    // The fixed data array has too few slots for this many planes, so the pointers need a separate
    // array, which then belongs to the frame.
    const bool own_array = nx_sample_fmt_is_planar(sample_fmt) && nb_channels > NX_NUM_DATA_POINTERS;
    if (own_array) {
        frame->extended_data =
            static_cast<uint8_t **>(nx_calloc(nb_channels, sizeof(*frame->extended_data)));
        if (!frame->extended_data)
            return NXERROR(ENOMEM);
    } else {
        frame->extended_data = frame->data;
    }
    const int ret = nx_samples_fill_arrays(frame->extended_data, &frame->linesize[0], buf,
                                           nb_channels, frame->nb_samples, sample_fmt, align);
    if (ret < 0) {
        // Only the allocated array may be freed; in the other case extended_data points at the
        // array inside the frame.
        if (own_array)
            nx_freep(&frame->extended_data);
        return ret;
    }
    // Code that looks only at data still finds the first planes.
    if (own_array)
        for (int ch = 0; ch < NX_NUM_DATA_POINTERS; ch++)
            frame->data[ch] = frame->extended_data[ch];
    return needed_size;
}

// Packs up to three timecodes into a 16-byte payload, with prefix_len zeroed bytes in front for
// the caller's own header. A frame without timecodes is no error: the result is 0 with a null
// *data, and *sei_size is left unset, so test *data first. The caller owns the buffer.
int kr_alloc_timecode_sei(const NXFrame *frame, NXRational rate, size_t prefix_len,
                          void **data, size_t *sei_size)
{
    const NXFrameSideData *sd =
        frame ? nx_frame_get_side_data(frame, NX_FRAME_DATA_S12M_TIMECODE) : nullptr;
    if (!sd) {
        *data = nullptr;
        return 0;
    }

    // Word 0 holds the count, words 1..3 the timecodes; a count beyond what
    // the side data holds is cut to the words present.
    const size_t words = sd->size / sizeof(uint32_t);
    // Copies each word out because the side data is a byte buffer with no alignment promised here.
    auto word = [&](size_t i) {
        uint32_t w;
        memcpy(&w, sd->data + i * sizeof(w), sizeof(w));
        return w;
    };
    unsigned m = words ? word(0) & 3 : 0;
    // With 8 bytes of side data there are two words, so a stored count of 3 is cut to 1.
    if (words && m > words - 1)
        m = static_cast<unsigned>(words - 1);

    *sei_size = sizeof(uint32_t) * 4;
    if (prefix_len > SIZE_MAX - *sei_size)
        return NXERROR(ENOMEM);
    *data = nx_mallocz(*sei_size + prefix_len);
    if (!*data)
        return NXERROR(ENOMEM);
    uint8_t *sei = static_cast<uint8_t *>(*data) + prefix_len;

    KRBitWriter pb;
    kr_put_bits_init(&pb, sei, static_cast<int>(*sei_size));
    kr_put_bits(&pb, 2, m); // num_clock_ts
    // Each timecode takes 41 bits, so three of them and the 2-bit count make 125 bits, which fits
    // the 128 available. With fewer timecodes the rest of the payload stays zero from the
    // allocation.
    for (unsigned j = 1; j <= m; j++) {
        int drop;
        unsigned hh, mm, ss, ff;
        nx_timecode_unpack_smpte(&drop, &hh, &mm, &ss, &ff, rate, word(j), 0, 0);
        kr_put_bits(&pb, 1, 1);          // clock_timestamp_flag
        kr_put_bits(&pb, 1, 1);          // units_field_based_flag
        kr_put_bits(&pb, 5, 0);          // counting_type
        kr_put_bits(&pb, 1, 1);          // full_timestamp_flag
        kr_put_bits(&pb, 1, 0);          // discontinuity_flag
        kr_put_bits(&pb, 1, drop ? 1 : 0); // cnt_dropped_flag
        kr_put_bits(&pb, 9, ff & 0x1FF); // n_frames
        kr_put_bits(&pb, 6, ss & 0x3F);  // seconds_value
        kr_put_bits(&pb, 6, mm & 0x3F);  // minutes_value
        kr_put_bits(&pb, 5, hh & 0x1F);  // hours_value
        kr_put_bits(&pb, 5, 0);          // time_offset_length
    }
    // Writes out the bits still held by the writer; without it the last fields could be missing
    // from the payload.
    kr_put_bits_flush(&pb);
    return 0;
}

// Estimates the rate of uncompressed video as bits per pixel times picture size times frame rate:
// 24 bits at 1920x1080 and 25 frames per second give 1244160000. Without a frame rate, the inverse
// of the time base stands in. 0 means that a rate or a pixel depth could not be found.
int64_t kr_guess_coded_bitrate(NXCodecContext *s)
{
    NXRational rate = s->framerate;
    if (!(rate.num && rate.den))
        rate = NXRational{s->time_base.den, s->time_base.num};
    if (!(rate.num && rate.den))
        return 0;
    int bits = s->bits_per_coded_sample;
    if (!bits) {
        const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(s->pix_fmt);
        bits = desc ? nx_get_bits_per_pixel(desc) : 0;
    }
    // The cast comes first so that the whole product is computed in 64 bits, and the division
    // comes last so that rates such as 30000/1001 lose no precision early.
    return static_cast<int64_t>(bits) * s->width * s->height * rate.num / rate.den;
}
