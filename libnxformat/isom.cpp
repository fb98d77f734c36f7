// ISO base media and QuickTime tag tables, language codes, MPEG-4
// descriptors and channel-layout payloads.
#include <cstring>
#include <iterator>

#include "libnxcodec/aac/mpeg4audio.h"
#include "libnxformat/codec_tags.h"
#include "libnxformat/internal.h"
#include "libnxformat/isom.h"
#include "libnxformat/lang_code.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"

// Translates between ISO base media or QuickTime file fields and the library's own values: codec
// tags, language codes, MPEG-4 descriptors and channel layouts. The tables pair a codec id with a
// tag or number and end at a row of NX_CODEC_ID_NONE, since no row count goes with them. An
// elementary stream descriptor is read front to back, with kr_mp4_read_dec_config_descr using the
// object type table first and, for AAC, the audio type table after the extradata. Row order
// matters where a key repeats: v308 stands under both raw video and its own codec. The functions
// keep no state between calls beyond the reader's or writer's position.
const NXCodecTag kr_codec_movvideo_tags[] = {
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('r', 'a', 'w', ' ')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('y', 'u', 'v', '2')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('2', 'v', 'u', 'y')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('y', 'u', 'v', 's')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('v', '3', '0', '8')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('v', '4', '0', '8')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('v', '4', '1', '0')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('L', '5', '5', '5')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('L', '5', '6', '5')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('B', '5', '6', '5')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('2', '4', 'B', 'G')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('B', 'G', 'R', 'A')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('R', 'G', 'B', 'A')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('A', 'B', 'G', 'R')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('b', '1', '6', 'g')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('b', '4', '8', 'r')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('b', '6', '4', 'a')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('b', 'x', 'b', 'g')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('b', 'x', 'r', 'g')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('b', 'x', 'y', 'v')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('N', 'O', '1', '6')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('D', 'V', 'O', 'O')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('R', '4', '2', '0')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('R', '4', '1', '1')},
    {NX_CODEC_ID_R10K, NXMKTAG('R', '1', '0', 'k')},
    {NX_CODEC_ID_R10K, NXMKTAG('R', '1', '0', 'g')},
    {NX_CODEC_ID_R210, NXMKTAG('r', '2', '1', '0')},
    {NX_CODEC_ID_AVUI, NXMKTAG('A', 'V', 'U', 'I')},
    {NX_CODEC_ID_AVRP, NXMKTAG('A', 'V', 'r', 'p')},
    {NX_CODEC_ID_AVRP, NXMKTAG('S', 'U', 'D', 'S')},
    {NX_CODEC_ID_V210, NXMKTAG('v', '2', '1', '0')},
    {NX_CODEC_ID_V210, NXMKTAG('b', 'x', 'y', '2')},
    {NX_CODEC_ID_V308, NXMKTAG('v', '3', '0', '8')},
    {NX_CODEC_ID_V408, NXMKTAG('v', '4', '0', '8')},
    {NX_CODEC_ID_V410, NXMKTAG('v', '4', '1', '0')},
    {NX_CODEC_ID_Y41P, NXMKTAG('Y', '4', '1', 'P')},
    {NX_CODEC_ID_YUV4, NXMKTAG('y', 'u', 'v', '4')},
    {NX_CODEC_ID_TARGA_Y216, NXMKTAG('Y', '2', '1', '6')},
    {NX_CODEC_ID_MJPEG, NXMKTAG('j', 'p', 'e', 'g')},
    {NX_CODEC_ID_MJPEG, NXMKTAG('m', 'j', 'p', 'a')},
    {NX_CODEC_ID_MJPEG, NXMKTAG('A', 'V', 'D', 'J')},
    {NX_CODEC_ID_MJPEG, NXMKTAG('A', 'V', 'R', 'n')},
    {NX_CODEC_ID_MJPEG, NXMKTAG('d', 'm', 'b', '1')},
    {NX_CODEC_ID_MJPEGB, NXMKTAG('m', 'j', 'p', 'b')},
    {NX_CODEC_ID_SVQ1, NXMKTAG('S', 'V', 'Q', '1')},
    {NX_CODEC_ID_SVQ1, NXMKTAG('s', 'v', 'q', '1')},
    {NX_CODEC_ID_SVQ1, NXMKTAG('s', 'v', 'q', 'i')},
    {NX_CODEC_ID_SVQ3, NXMKTAG('S', 'V', 'Q', '3')},
    {NX_CODEC_ID_MPEG4, NXMKTAG('m', 'p', '4', 'v')},
    {NX_CODEC_ID_MPEG4, NXMKTAG('D', 'I', 'V', 'X')},
    {NX_CODEC_ID_MPEG4, NXMKTAG('X', 'V', 'I', 'D')},
    {NX_CODEC_ID_MPEG4, NXMKTAG('3', 'I', 'V', '2')},
    {NX_CODEC_ID_H263, NXMKTAG('h', '2', '6', '3')},
    {NX_CODEC_ID_H263, NXMKTAG('s', '2', '6', '3')},
    {NX_CODEC_ID_DVVIDEO, NXMKTAG('d', 'v', 'c', 'p')},
    {NX_CODEC_ID_DVVIDEO, NXMKTAG('d', 'v', 'c', ' ')},
    {NX_CODEC_ID_DVVIDEO, NXMKTAG('d', 'v', 'l', 'p')},
    {NX_CODEC_ID_DVVIDEO, NXMKTAG('d', 'v', 'l', ' ')},
    {NX_CODEC_ID_DVVIDEO, NXMKTAG('d', 'v', 'p', 'p')},
    {NX_CODEC_ID_DVVIDEO, NXMKTAG('d', 'v', '5', 'p')},
    {NX_CODEC_ID_DVVIDEO, NXMKTAG('d', 'v', '5', 'n')},
    {NX_CODEC_ID_DVVIDEO, NXMKTAG('A', 'V', 'd', 'v')},
    {NX_CODEC_ID_DVVIDEO, NXMKTAG('A', 'V', 'd', '1')},
    {NX_CODEC_ID_DVVIDEO, NXMKTAG('d', 'v', 'h', 'q')},
    {NX_CODEC_ID_DVVIDEO, NXMKTAG('d', 'v', 'h', 'p')},
    {NX_CODEC_ID_DVVIDEO, NXMKTAG('d', 'v', 'h', '1')},
    {NX_CODEC_ID_DVVIDEO, NXMKTAG('d', 'v', 'h', '2')},
    {NX_CODEC_ID_DVVIDEO, NXMKTAG('d', 'v', 'h', '4')},
    {NX_CODEC_ID_DVVIDEO, NXMKTAG('d', 'v', 'h', '5')},
    {NX_CODEC_ID_DVVIDEO, NXMKTAG('d', 'v', 'h', '6')},
    {NX_CODEC_ID_DVVIDEO, NXMKTAG('d', 'v', 'h', '3')},
    {NX_CODEC_ID_VP3, NXMKTAG('V', 'P', '3', '1')},
    {NX_CODEC_ID_RPZA, NXMKTAG('r', 'p', 'z', 'a')},
    {NX_CODEC_ID_CINEPAK, NXMKTAG('c', 'v', 'i', 'd')},
    {NX_CODEC_ID_8BPS, NXMKTAG('8', 'B', 'P', 'S')},
    {NX_CODEC_ID_SMC, NXMKTAG('s', 'm', 'c', ' ')},
    {NX_CODEC_ID_QTRLE, NXMKTAG('r', 'l', 'e', ' ')},
    {NX_CODEC_ID_SGIRLE, NXMKTAG('r', 'l', 'e', '1')},
    {NX_CODEC_ID_MSRLE, NXMKTAG('W', 'R', 'L', 'E')},
    {NX_CODEC_ID_QDRAW, NXMKTAG('q', 'd', 'r', 'w')},
    {NX_CODEC_ID_CDTOONS, NXMKTAG('Q', 'k', 'B', 'k')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('W', 'R', 'A', 'W')},
    {NX_CODEC_ID_VVC, NXMKTAG('v', 'v', 'c', '1')},
    {NX_CODEC_ID_VVC, NXMKTAG('v', 'v', 'i', '1')},
    {NX_CODEC_ID_HEVC, NXMKTAG('h', 'e', 'v', '1')},
    {NX_CODEC_ID_HEVC, NXMKTAG('h', 'v', 'c', '1')},
    {NX_CODEC_ID_HEVC, NXMKTAG('d', 'v', 'h', 'e')},
    {NX_CODEC_ID_H264, NXMKTAG('a', 'v', 'c', '1')},
    {NX_CODEC_ID_H264, NXMKTAG('a', 'v', 'c', '2')},
    {NX_CODEC_ID_H264, NXMKTAG('a', 'v', 'c', '3')},
    {NX_CODEC_ID_H264, NXMKTAG('a', 'v', 'c', '4')},
    {NX_CODEC_ID_H264, NXMKTAG('a', 'i', '5', 'p')},
    {NX_CODEC_ID_H264, NXMKTAG('a', 'i', '5', 'q')},
    {NX_CODEC_ID_H264, NXMKTAG('a', 'i', '5', '2')},
    {NX_CODEC_ID_H264, NXMKTAG('a', 'i', '5', '3')},
    {NX_CODEC_ID_H264, NXMKTAG('a', 'i', '5', '5')},
    {NX_CODEC_ID_H264, NXMKTAG('a', 'i', '5', '6')},
    {NX_CODEC_ID_H264, NXMKTAG('a', 'i', '1', 'p')},
    {NX_CODEC_ID_H264, NXMKTAG('a', 'i', '1', 'q')},
    {NX_CODEC_ID_H264, NXMKTAG('a', 'i', '1', '2')},
    {NX_CODEC_ID_H264, NXMKTAG('a', 'i', '1', '3')},
    {NX_CODEC_ID_H264, NXMKTAG('a', 'i', '1', '5')},
    {NX_CODEC_ID_H264, NXMKTAG('a', 'i', '1', '6')},
    {NX_CODEC_ID_H264, NXMKTAG('A', 'V', 'i', 'n')},
    {NX_CODEC_ID_H264, NXMKTAG('a', 'i', 'v', 'x')},
    {NX_CODEC_ID_H264, NXMKTAG('r', 'v', '6', '4')},
    {NX_CODEC_ID_H264, NXMKTAG('x', 'a', 'l', 'g')},
    {NX_CODEC_ID_H264, NXMKTAG('a', 'v', 'l', 'g')},
    {NX_CODEC_ID_H264, NXMKTAG('d', 'v', 'a', '1')},
    {NX_CODEC_ID_H264, NXMKTAG('d', 'v', 'a', 'v')},
    {NX_CODEC_ID_EVC, NXMKTAG('e', 'v', 'c', '1')},
    {NX_CODEC_ID_VP8, NXMKTAG('v', 'p', '0', '8')},
    {NX_CODEC_ID_VP9, NXMKTAG('v', 'p', '0', '9')},
    {NX_CODEC_ID_AV1, NXMKTAG('a', 'v', '0', '1')},
    {NX_CODEC_ID_MPEG1VIDEO, NXMKTAG('m', '1', 'v', ' ')},
    {NX_CODEC_ID_MPEG1VIDEO, NXMKTAG('m', '1', 'v', '1')},
    {NX_CODEC_ID_MPEG1VIDEO, NXMKTAG('m', 'p', 'e', 'g')},
    {NX_CODEC_ID_MPEG1VIDEO, NXMKTAG('m', 'p', '1', 'v')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('m', '2', 'v', '1')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('h', 'd', 'v', '1')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('h', 'd', 'v', '2')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('h', 'd', 'v', '3')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('h', 'd', 'v', '4')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('h', 'd', 'v', '5')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('h', 'd', 'v', '6')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('h', 'd', 'v', '7')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('h', 'd', 'v', '8')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('h', 'd', 'v', '9')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('h', 'd', 'v', 'a')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('m', 'x', '5', 'n')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('m', 'x', '5', 'p')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('m', 'x', '4', 'n')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('m', 'x', '4', 'p')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('m', 'x', '3', 'n')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('m', 'x', '3', 'p')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', '5', '1')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', '5', '4')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', '5', '5')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', '5', '9')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', '5', 'a')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', '5', 'b')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', '5', 'c')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', '5', 'd')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', '5', 'e')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', '5', 'f')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', 'v', '1')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', 'v', '2')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', 'v', '3')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', 'v', '4')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', 'v', '5')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', 'v', '6')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', 'v', '7')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', 'v', '8')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', 'v', '9')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', 'v', 'a')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', 'v', 'b')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', 'v', 'c')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', 'v', 'd')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', 'v', 'e')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', 'v', 'f')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', 'h', 'd')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('x', 'd', 'h', '2')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('A', 'V', 'm', 'p')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('m', 'p', '2', 'v')},
    {NX_CODEC_ID_JPEG2000, NXMKTAG('m', 'j', 'p', '2')},
    {NX_CODEC_ID_TARGA, NXMKTAG('t', 'g', 'a', ' ')},
    {NX_CODEC_ID_TIFF, NXMKTAG('t', 'i', 'f', 'f')},
    {NX_CODEC_ID_GIF, NXMKTAG('g', 'i', 'f', ' ')},
    {NX_CODEC_ID_PNG, NXMKTAG('p', 'n', 'g', ' ')},
    {NX_CODEC_ID_PNG, NXMKTAG('M', 'N', 'G', ' ')},
    {NX_CODEC_ID_VC1, NXMKTAG('v', 'c', '-', '1')},
    {NX_CODEC_ID_CAVS, NXMKTAG('a', 'v', 's', '2')},
    {NX_CODEC_ID_DIRAC, NXMKTAG('d', 'r', 'a', 'c')},
    {NX_CODEC_ID_DNXHD, NXMKTAG('A', 'V', 'd', 'n')},
    {NX_CODEC_ID_DNXHD, NXMKTAG('A', 'V', 'd', 'h')},
    {NX_CODEC_ID_H263, NXMKTAG('H', '2', '6', '3')},
    {NX_CODEC_ID_MSMPEG4V3, NXMKTAG('3', 'I', 'V', 'D')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('A', 'V', '1', 'x')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('A', 'V', 'u', 'p')},
    {NX_CODEC_ID_SGI, NXMKTAG('s', 'g', 'i', ' ')},
    {NX_CODEC_ID_DPX, NXMKTAG('d', 'p', 'x', ' ')},
    {NX_CODEC_ID_EXR, NXMKTAG('e', 'x', 'r', ' ')},
    {NX_CODEC_ID_PRORES, NXMKTAG('a', 'p', 'c', 'h')},
    {NX_CODEC_ID_PRORES, NXMKTAG('a', 'p', 'c', 'n')},
    {NX_CODEC_ID_PRORES, NXMKTAG('a', 'p', 'c', 's')},
    {NX_CODEC_ID_PRORES, NXMKTAG('a', 'p', 'c', 'o')},
    {NX_CODEC_ID_PRORES, NXMKTAG('a', 'p', '4', 'h')},
    {NX_CODEC_ID_PRORES, NXMKTAG('a', 'p', '4', 'x')},
    {NX_CODEC_ID_PRORES_RAW, NXMKTAG('a', 'p', 'r', 'n')},
    {NX_CODEC_ID_PRORES_RAW, NXMKTAG('a', 'p', 'r', 'h')},
    {NX_CODEC_ID_FLIC, NXMKTAG('f', 'l', 'i', 'c')},
    {NX_CODEC_ID_AIC, NXMKTAG('i', 'c', 'o', 'd')},
    {NX_CODEC_ID_HAP, NXMKTAG('H', 'a', 'p', '1')},
    {NX_CODEC_ID_HAP, NXMKTAG('H', 'a', 'p', '5')},
    {NX_CODEC_ID_HAP, NXMKTAG('H', 'a', 'p', 'Y')},
    {NX_CODEC_ID_HAP, NXMKTAG('H', 'a', 'p', 'A')},
    {NX_CODEC_ID_HAP, NXMKTAG('H', 'a', 'p', 'M')},
    {NX_CODEC_ID_DXV, NXMKTAG('D', 'X', 'D', '3')},
    {NX_CODEC_ID_DXV, NXMKTAG('D', 'X', 'D', 'I')},
    {NX_CODEC_ID_MAGICYUV, NXMKTAG('M', '0', 'R', '0')},
    {NX_CODEC_ID_MAGICYUV, NXMKTAG('M', '0', 'R', 'A')},
    {NX_CODEC_ID_MAGICYUV, NXMKTAG('M', '0', 'R', 'G')},
    {NX_CODEC_ID_MAGICYUV, NXMKTAG('M', '0', 'Y', '0')},
    {NX_CODEC_ID_MAGICYUV, NXMKTAG('M', '0', 'Y', '2')},
    {NX_CODEC_ID_MAGICYUV, NXMKTAG('M', '0', 'Y', '4')},
    {NX_CODEC_ID_MAGICYUV, NXMKTAG('M', '8', 'R', 'G')},
    {NX_CODEC_ID_MAGICYUV, NXMKTAG('M', '8', 'R', 'A')},
    {NX_CODEC_ID_MAGICYUV, NXMKTAG('M', '8', 'G', '0')},
    {NX_CODEC_ID_MAGICYUV, NXMKTAG('M', '8', 'Y', '0')},
    {NX_CODEC_ID_MAGICYUV, NXMKTAG('M', '8', 'Y', '2')},
    {NX_CODEC_ID_MAGICYUV, NXMKTAG('M', '8', 'Y', '4')},
    {NX_CODEC_ID_MAGICYUV, NXMKTAG('M', '8', 'Y', 'A')},
    {NX_CODEC_ID_MAGICYUV, NXMKTAG('M', '2', 'R', 'A')},
    {NX_CODEC_ID_MAGICYUV, NXMKTAG('M', '2', 'R', 'G')},
    {NX_CODEC_ID_MAGICYUV, NXMKTAG('M', '4', 'R', 'A')},
    {NX_CODEC_ID_MAGICYUV, NXMKTAG('M', '4', 'R', 'G')},
    {NX_CODEC_ID_SHEERVIDEO, NXMKTAG('S', 'h', 'r', '0')},
    {NX_CODEC_ID_SHEERVIDEO, NXMKTAG('S', 'h', 'r', '1')},
    {NX_CODEC_ID_SHEERVIDEO, NXMKTAG('S', 'h', 'r', '2')},
    {NX_CODEC_ID_SHEERVIDEO, NXMKTAG('S', 'h', 'r', '3')},
    {NX_CODEC_ID_SHEERVIDEO, NXMKTAG('S', 'h', 'r', '4')},
    {NX_CODEC_ID_SHEERVIDEO, NXMKTAG('S', 'h', 'r', '5')},
    {NX_CODEC_ID_SHEERVIDEO, NXMKTAG('S', 'h', 'r', '6')},
    {NX_CODEC_ID_SHEERVIDEO, NXMKTAG('S', 'h', 'r', '7')},
    {NX_CODEC_ID_PIXLET, NXMKTAG('p', 'x', 'l', 't')},
    {NX_CODEC_ID_NOTCHLC, NXMKTAG('n', 'c', 'l', 'c')},
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG('B', 'G', 'G', 'R')},
    {NX_CODEC_ID_MEDIA100, NXMKTAG('6', '0', '1', 'N')},
    {NX_CODEC_ID_MEDIA100, NXMKTAG('6', '0', '1', 'P')},
    {NX_CODEC_ID_MEDIA100, NXMKTAG('d', 't', 'n', 't')},
    {NX_CODEC_ID_MEDIA100, NXMKTAG('d', 't', 'N', 'T')},
    {NX_CODEC_ID_MEDIA100, NXMKTAG('d', 't', 'p', 'a')},
    {NX_CODEC_ID_MEDIA100, NXMKTAG('d', 't', 'P', 'A')},
    {NX_CODEC_ID_CFHD, NXMKTAG('C', 'F', 'H', 'D')},
    {NX_CODEC_ID_LCEVC, NXMKTAG('l', 'v', 'c', '1')},
    {NX_CODEC_ID_AVS3, NXMKTAG('a', 'v', 's', '3')},
    {NX_CODEC_ID_APV, NXMKTAG('a', 'p', 'v', '1')},
    {NX_CODEC_ID_NONE, 0},
};

// Tags here must be looked up apart from the video ones, since the two tables overlap: 'raw ' is
// 8-bit unsigned PCM here and raw video there. Several tags do not settle the sample format alone.
// 'fl32', 'in24' and 'lpcm' each stand for both byte orders, and 'sowt' for 16-bit little endian
// as well as signed 8-bit, so a reader needs the sample size or byte order from elsewhere in the
// file.
const NXCodecTag kr_codec_movaudio_tags[] = {
    {NX_CODEC_ID_AAC, NXMKTAG('m', 'p', '4', 'a')},
    {NX_CODEC_ID_AC3, NXMKTAG('a', 'c', '-', '3')},
    {NX_CODEC_ID_AC3, NXMKTAG('s', 'a', 'c', '3')},
    {NX_CODEC_ID_AC4, NXMKTAG('a', 'c', '-', '4')},
    {NX_CODEC_ID_ADPCM_IMA_QT, NXMKTAG('i', 'm', 'a', '4')},
    {NX_CODEC_ID_ALAC, NXMKTAG('a', 'l', 'a', 'c')},
    {NX_CODEC_ID_AMR_NB, NXMKTAG('s', 'a', 'm', 'r')},
    {NX_CODEC_ID_AMR_WB, NXMKTAG('s', 'a', 'w', 'b')},
    {NX_CODEC_ID_DTS, NXMKTAG('d', 't', 's', 'c')},
    {NX_CODEC_ID_DTS, NXMKTAG('d', 't', 's', 'h')},
    {NX_CODEC_ID_DTS, NXMKTAG('d', 't', 's', 'l')},
    {NX_CODEC_ID_DTS, NXMKTAG('d', 't', 's', 'e')},
    {NX_CODEC_ID_DTS, NXMKTAG('D', 'T', 'S', ' ')},
    {NX_CODEC_ID_EAC3, NXMKTAG('e', 'c', '-', '3')},
    {NX_CODEC_ID_DVAUDIO, NXMKTAG('v', 'd', 'v', 'a')},
    {NX_CODEC_ID_DVAUDIO, NXMKTAG('d', 'v', 'c', 'a')},
    {NX_CODEC_ID_GSM, NXMKTAG('a', 'g', 's', 'm')},
    {NX_CODEC_ID_ILBC, NXMKTAG('i', 'l', 'b', 'c')},
    {NX_CODEC_ID_MACE3, NXMKTAG('M', 'A', 'C', '3')},
    {NX_CODEC_ID_MACE6, NXMKTAG('M', 'A', 'C', '6')},
    {NX_CODEC_ID_MP1, NXMKTAG('.', 'm', 'p', '1')},
    {NX_CODEC_ID_MP2, NXMKTAG('.', 'm', 'p', '2')},
    {NX_CODEC_ID_MP3, NXMKTAG('.', 'm', 'p', '3')},
    {NX_CODEC_ID_MP3, NXMKTAG('m', 'p', '3', ' ')},
    {NX_CODEC_ID_MP3, 0x6D730055},
    {NX_CODEC_ID_NELLYMOSER, NXMKTAG('n', 'm', 'o', 's')},
    {NX_CODEC_ID_NELLYMOSER, NXMKTAG('N', 'E', 'L', 'L')},
    {NX_CODEC_ID_PCM_ALAW, NXMKTAG('a', 'l', 'a', 'w')},
    {NX_CODEC_ID_PCM_F32BE, NXMKTAG('f', 'l', '3', '2')},
    {NX_CODEC_ID_PCM_F32LE, NXMKTAG('f', 'l', '3', '2')},
    {NX_CODEC_ID_PCM_F64BE, NXMKTAG('f', 'l', '6', '4')},
    {NX_CODEC_ID_PCM_F64LE, NXMKTAG('f', 'l', '6', '4')},
    {NX_CODEC_ID_PCM_MULAW, NXMKTAG('u', 'l', 'a', 'w')},
    {NX_CODEC_ID_PCM_S16BE, NXMKTAG('t', 'w', 'o', 's')},
    {NX_CODEC_ID_PCM_S16LE, NXMKTAG('s', 'o', 'w', 't')},
    {NX_CODEC_ID_PCM_S16BE, NXMKTAG('l', 'p', 'c', 'm')},
    {NX_CODEC_ID_PCM_S16LE, NXMKTAG('l', 'p', 'c', 'm')},
    {NX_CODEC_ID_PCM_S24BE, NXMKTAG('i', 'n', '2', '4')},
    {NX_CODEC_ID_PCM_S24LE, NXMKTAG('i', 'n', '2', '4')},
    {NX_CODEC_ID_PCM_S24LE, NXMKTAG('4', '2', 'n', 'i')},
    {NX_CODEC_ID_PCM_S32BE, NXMKTAG('i', 'n', '3', '2')},
    {NX_CODEC_ID_PCM_S32LE, NXMKTAG('i', 'n', '3', '2')},
    {NX_CODEC_ID_PCM_S32LE, NXMKTAG('2', '3', 'n', 'i')},
    {NX_CODEC_ID_PCM_S8, NXMKTAG('s', 'o', 'w', 't')},
    {NX_CODEC_ID_PCM_U8, NXMKTAG('r', 'a', 'w', ' ')},
    {NX_CODEC_ID_PCM_U8, NXMKTAG('N', 'O', 'N', 'E')},
    {NX_CODEC_ID_QCELP, NXMKTAG('Q', 'c', 'l', 'p')},
    {NX_CODEC_ID_QCELP, NXMKTAG('Q', 'c', 'l', 'q')},
    {NX_CODEC_ID_QCELP, NXMKTAG('s', 'q', 'c', 'p')},
    {NX_CODEC_ID_QDM2, NXMKTAG('Q', 'D', 'M', '2')},
    {NX_CODEC_ID_QDMC, NXMKTAG('Q', 'D', 'M', 'C')},
    {NX_CODEC_ID_SPEEX, NXMKTAG('s', 'p', 'e', 'x')},
    {NX_CODEC_ID_SPEEX, NXMKTAG('S', 'P', 'X', 'N')},
    {NX_CODEC_ID_EVRC, NXMKTAG('s', 'e', 'v', 'c')},
    {NX_CODEC_ID_SMV, NXMKTAG('s', 's', 'm', 'v')},
    {NX_CODEC_ID_FLAC, NXMKTAG('f', 'L', 'a', 'C')},
    {NX_CODEC_ID_TRUEHD, NXMKTAG('m', 'l', 'p', 'a')},
    {NX_CODEC_ID_OPUS, NXMKTAG('O', 'p', 'u', 's')},
    {NX_CODEC_ID_MPEGH_3D_AUDIO, NXMKTAG('m', 'h', 'm', '1')},
    {NX_CODEC_ID_NONE, 0},
};

// Both 'text' and 'tx3g' lead to the same codec id, so the id alone does not tell which of the two
// a track carried.
const NXCodecTag kr_codec_movsubtitle_tags[] = {
    {NX_CODEC_ID_MOV_TEXT, NXMKTAG('t', 'e', 'x', 't')},
    {NX_CODEC_ID_MOV_TEXT, NXMKTAG('t', 'x', '3', 'g')},
    {NX_CODEC_ID_EIA_608, NXMKTAG('c', '6', '0', '8')},
    {NX_CODEC_ID_NONE, 0},
};

// A tag listed here gives a track the generic binary data id, so its packets are carried without a
// codec of their own.
const NXCodecTag kr_codec_movdata_tags[] = {
    {NX_CODEC_ID_BIN_DATA, NXMKTAG('g', 'p', 'm', 'd')},
    {NX_CODEC_ID_NONE, 0},
};

// One tag often covers many codecs here: 'mp4v' stands for MPEG-4, MPEG-2, PNG and others, and
// 'mp4a' for AAC, MP3, Vorbis and more. The tag therefore does not name the codec by itself; the
// object type in the descriptor does, through kr_mp4_obj_type. The meaning of a tag also differs
// from the QuickTime table: 'dvh1' is HEVC here and DV video there. The 'ipcm' and 'fpcm' rows
// leave sample width and byte order open.
const NXCodecTag kr_codec_mp4_tags[] = {
    {NX_CODEC_ID_MPEG4, NXMKTAG('m', 'p', '4', 'v')},
    {NX_CODEC_ID_H264, NXMKTAG('a', 'v', 'c', '1')},
    {NX_CODEC_ID_H264, NXMKTAG('a', 'v', 'c', '3')},
    {NX_CODEC_ID_HEVC, NXMKTAG('h', 'e', 'v', '1')},
    {NX_CODEC_ID_HEVC, NXMKTAG('h', 'v', 'c', '1')},
    {NX_CODEC_ID_HEVC, NXMKTAG('d', 'v', 'h', '1')},
    {NX_CODEC_ID_VVC, NXMKTAG('v', 'v', 'c', '1')},
    {NX_CODEC_ID_VVC, NXMKTAG('v', 'v', 'i', '1')},
    {NX_CODEC_ID_EVC, NXMKTAG('e', 'v', 'c', '1')},
    {NX_CODEC_ID_APV, NXMKTAG('a', 'p', 'v', '1')},
    {NX_CODEC_ID_MPEG2VIDEO, NXMKTAG('m', 'p', '4', 'v')},
    {NX_CODEC_ID_MPEG1VIDEO, NXMKTAG('m', 'p', '4', 'v')},
    {NX_CODEC_ID_MJPEG, NXMKTAG('m', 'p', '4', 'v')},
    {NX_CODEC_ID_PNG, NXMKTAG('m', 'p', '4', 'v')},
    {NX_CODEC_ID_JPEG2000, NXMKTAG('m', 'p', '4', 'v')},
    {NX_CODEC_ID_VC1, NXMKTAG('v', 'c', '-', '1')},
    {NX_CODEC_ID_DIRAC, NXMKTAG('d', 'r', 'a', 'c')},
    {NX_CODEC_ID_TSCC2, NXMKTAG('m', 'p', '4', 'v')},
    {NX_CODEC_ID_VP9, NXMKTAG('v', 'p', '0', '9')},
    {NX_CODEC_ID_AV1, NXMKTAG('a', 'v', '0', '1')},
    {NX_CODEC_ID_AAC, NXMKTAG('m', 'p', '4', 'a')},
    {NX_CODEC_ID_ALAC, NXMKTAG('a', 'l', 'a', 'c')},
    {NX_CODEC_ID_MP4ALS, NXMKTAG('m', 'p', '4', 'a')},
    {NX_CODEC_ID_MP3, NXMKTAG('m', 'p', '4', 'a')},
    {NX_CODEC_ID_MP2, NXMKTAG('m', 'p', '4', 'a')},
    {NX_CODEC_ID_AC3, NXMKTAG('a', 'c', '-', '3')},
    {NX_CODEC_ID_EAC3, NXMKTAG('e', 'c', '-', '3')},
    {NX_CODEC_ID_DTS, NXMKTAG('m', 'p', '4', 'a')},
    {NX_CODEC_ID_TRUEHD, NXMKTAG('m', 'l', 'p', 'a')},
    {NX_CODEC_ID_FLAC, NXMKTAG('f', 'L', 'a', 'C')},
    {NX_CODEC_ID_OPUS, NXMKTAG('O', 'p', 'u', 's')},
    {NX_CODEC_ID_VORBIS, NXMKTAG('m', 'p', '4', 'a')},
    {NX_CODEC_ID_QCELP, NXMKTAG('m', 'p', '4', 'a')},
    {NX_CODEC_ID_EVRC, NXMKTAG('m', 'p', '4', 'a')},
    {NX_CODEC_ID_DVD_SUBTITLE, NXMKTAG('m', 'p', '4', 's')},
    {NX_CODEC_ID_MOV_TEXT, NXMKTAG('t', 'x', '3', 'g')},
    {NX_CODEC_ID_BIN_DATA, NXMKTAG('g', 'p', 'm', 'd')},
    {NX_CODEC_ID_MPEGH_3D_AUDIO, NXMKTAG('m', 'h', 'm', '1')},
    {NX_CODEC_ID_TTML, NXMKTAG('s', 't', 'p', 'p')},
    {NX_CODEC_ID_TTML, NXMKTAG('d', 'f', 'x', 'p')},
    {NX_CODEC_ID_KRV1, NXMKTAG('K', 'R', 'V', '1')},
    {NX_CODEC_ID_PCM_S16BE, NXMKTAG('i', 'p', 'c', 'm')},
    {NX_CODEC_ID_PCM_S16LE, NXMKTAG('i', 'p', 'c', 'm')},
    {NX_CODEC_ID_PCM_S24BE, NXMKTAG('i', 'p', 'c', 'm')},
    {NX_CODEC_ID_PCM_S24LE, NXMKTAG('i', 'p', 'c', 'm')},
    {NX_CODEC_ID_PCM_S32BE, NXMKTAG('i', 'p', 'c', 'm')},
    {NX_CODEC_ID_PCM_S32LE, NXMKTAG('i', 'p', 'c', 'm')},
    {NX_CODEC_ID_PCM_F32BE, NXMKTAG('f', 'p', 'c', 'm')},
    {NX_CODEC_ID_PCM_F32LE, NXMKTAG('f', 'p', 'c', 'm')},
    {NX_CODEC_ID_PCM_F64BE, NXMKTAG('f', 'p', 'c', 'm')},
    {NX_CODEC_ID_PCM_F64LE, NXMKTAG('f', 'p', 'c', 'm')},
    {NX_CODEC_ID_AVS3, NXMKTAG('a', 'v', 's', '3')},
    {NX_CODEC_ID_NONE, 0},
};

// Object type ids of the decoder configuration descriptor, written in decimal, while the code
// below tests them in hexadecimal: 105 is 0x69 and 107 is 0x6b. The relation runs many to many.
// AAC has 64, 102, 103 and 104, while 64 also stands for MP4ALS and 105 for both MP3 and MP2. A
// search that stops at its first match depends on the row order, so new rows for a shared number
// or codec must be placed with care.
const NXCodecTag kr_mp4_obj_type[] = {
    {NX_CODEC_ID_MOV_TEXT, 8},
    {NX_CODEC_ID_MPEG4, 32},
    {NX_CODEC_ID_H264, 33},
    {NX_CODEC_ID_HEVC, 35},
    {NX_CODEC_ID_VVC, 51},
    {NX_CODEC_ID_AAC, 64},
    {NX_CODEC_ID_MP4ALS, 64},
    {NX_CODEC_ID_MPEG2VIDEO, 97},
    {NX_CODEC_ID_MPEG2VIDEO, 96},
    {NX_CODEC_ID_MPEG2VIDEO, 98},
    {NX_CODEC_ID_MPEG2VIDEO, 99},
    {NX_CODEC_ID_MPEG2VIDEO, 100},
    {NX_CODEC_ID_MPEG2VIDEO, 101},
    {NX_CODEC_ID_AAC, 102},
    {NX_CODEC_ID_AAC, 103},
    {NX_CODEC_ID_AAC, 104},
    {NX_CODEC_ID_MP3, 105},
    {NX_CODEC_ID_MP2, 105},
    {NX_CODEC_ID_MPEG1VIDEO, 106},
    {NX_CODEC_ID_MP3, 107},
    {NX_CODEC_ID_MJPEG, 108},
    {NX_CODEC_ID_PNG, 109},
    {NX_CODEC_ID_JPEG2000, 110},
    {NX_CODEC_ID_VC1, 163},
    {NX_CODEC_ID_DIRAC, 164},
    {NX_CODEC_ID_AC3, 165},
    {NX_CODEC_ID_EAC3, 166},
    {NX_CODEC_ID_DTS, 169},
    {NX_CODEC_ID_OPUS, 173},
    {NX_CODEC_ID_VP9, 177},
    {NX_CODEC_ID_TSCC2, 208},
    {NX_CODEC_ID_EVRC, 209},
    {NX_CODEC_ID_VORBIS, 221},
    {NX_CODEC_ID_DVD_SUBTITLE, 224},
    {NX_CODEC_ID_QCELP, 225},
    {KR_CODEC_ID_MPEG4SYSTEMS, 1},
    {KR_CODEC_ID_MPEG4SYSTEMS, 2},
    {NX_CODEC_ID_NONE, 0},
};

// Audio object types found inside an AAC configuration that call for another codec id. These
// numbers are a different space from kr_mp4_obj_type: 33 is H.264 there and MP3ON4 here. An object
// type without a row stays AAC, so a plain AAC type needs no entry.
const NXCodecTag kr_mp4_audio_types[] = {
    {NX_CODEC_ID_MP3ON4, 29},
    {NX_CODEC_ID_MP3ON4, 32},
    {NX_CODEC_ID_MP3ON4, 33},
    {NX_CODEC_ID_MP3ON4, 34},
    {NX_CODEC_ID_MP4ALS, 36},
    {NX_CODEC_ID_NONE, 0},
};

namespace {

// Macintosh language codes 0 to 138; empty entries have no ISO code.
constexpr const char mov_mdhd_language_map[][4] = {
    "eng", "fra", "ger", "ita", "dut", "sve", "spa", "dan", "por", "nor",
    "heb", "jpn", "ara", "fin", "gre", "ice", "mlt", "tur", "hr ", "chi",
    "urd", "hin", "tha", "kor", "lit", "pol", "hun", "est", "lav", "smi",
    "fo ", "per", "rus", "chi", "", "iri", "alb", "ron", "ces", "slk",
    "slv", "yid", "sr ", "mac", "bul", "ukr", "bel", "uzb", "kaz", "aze",
    "aze", "arm", "geo", "mol", "kir", "tgk", "tuk", "mon", "", "pus",
    "kur", "kas", "snd", "tib", "nep", "san", "mar", "ben", "asm", "guj",
    "pa ", "ori", "mal", "kan", "tam", "tel", "sin", "bur", "khm", "lao",
    "vie", "ind", "tgl", "may", "may", "amh", "tir", "orm", "som", "swa",
    "kin", "run", "nya", "mlg", "epo", "", "", "", "", "",
    "", "", "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "", "wel", "baq",
    "cat", "lat", "que", "grn", "aym", "tat", "uig", "dzo", "jav",
};

// Pairs a speaker bit mask with the tag the file stores for it. The mask is 64 bits wide to match
// the caller's layout, the tag 32 bits as written.
struct MovChannelLayoutMap {
    uint64_t channel_layout;
    uint32_t layout_tag;
};

// Packs a layout number into the upper 16 bits and a channel count into the lower 16.
// chan_tag(121, 6) gives 0x00790006. The count must stay below 65536, or it would spill into the
// layout number.
constexpr uint32_t chan_tag(uint32_t n, uint32_t channels)
{
    return (n << 16) | channels;
}

// Searched from the top, so the first row for a mask decides what is written. Mask 0x3 is listed
// with layouts 101 and 102 and is written as 101; mask 0x33 is written as 132, not 108. Different
// masks may share a tag, as 0x3f and 0x60f do with layout 121, so the tag does not always lead
// back to one mask.
constexpr MovChannelLayoutMap mov_ch_layout_map[] = {
    {0x4, chan_tag(100, 1)},
    {0x3, chan_tag(101, 2)},
    {0x3, chan_tag(102, 2)},
    {0x103, chan_tag(131, 3)},
    {0x33, chan_tag(132, 4)},
    {0x603, chan_tag(132, 4)},
    {0x33, chan_tag(108, 4)},
    {0x7, chan_tag(113, 3)},
    {0x107, chan_tag(115, 4)},
    {0x37, chan_tag(117, 5)},
    {0x607, chan_tag(117, 5)},
    {0x3f, chan_tag(121, 6)},
    {0x60f, chan_tag(121, 6)},
    {0x63f, chan_tag(128, 8)},
    {0x6cf, chan_tag(126, 8)},
    {0x6000003f, chan_tag(130, 8)},
    {0xb, chan_tag(133, 3)},
    {0x10b, chan_tag(134, 4)},
    {0x3b, chan_tag(135, 4)},
    {0x60b, chan_tag(135, 4)},
    {0xf, chan_tag(136, 4)},
    {0x10f, chan_tag(137, 5)},
};

// Stands in the tag field when no listed tag fits and tells the reader to take the layout from the
// bitmap word after it. It has the form of layout number 1 with a channel count of 0, so it
// differs from the tags in the table.
constexpr uint32_t MOV_CH_LAYOUT_USE_BITMAP = 1 << 16;

} // namespace

// Hands out the static table itself, so the caller neither frees it nor learns its length; it
// walks to the NX_CODEC_ID_NONE row.
const NXCodecTag *kr_mov_video_tags(void)
{
    return kr_codec_movvideo_tags;
}

// The same contract as kr_mov_video_tags, for the audio table.
const NXCodecTag *kr_mov_audio_tags(void)
{
    return kr_codec_movaudio_tags;
}

// Turns a three-letter language name into the number stored in a media header. With mp4 set it
// packs the letters into 15 bits; otherwise it returns the index in the Macintosh list. A name
// that cannot be expressed gives -1. Index 0 is English, a valid result, so callers must test for
// a negative value and not for zero.
int kr_mov_iso639_to_lang(const char lang[4], int mp4)
{
    int code = 0;

    if (!mp4) {
        // The list has empty entries for codes without a language, and strcmp would match an empty
        // name to the first of them, so it is refused before the search.
        if (lang[0] == '\0')
            return -1;
        // The Macintosh list spells some languages in the bibliographic
        // form ("ger") and some in the terminology form ("fra"): a file may
        // say either, so both forms are looked up.
        const char *forms[] = {lang, kr_lang_code_convert(lang, KR_LANG_ISO639_2_BIBL),
                               kr_lang_code_convert(lang, KR_LANG_ISO639_2_TERM)};
        // The caller's own spelling is tried first and the converted forms after it. "deu" is not
        // in the list, but its bibliographic form "ger" is, at index 2; "fre" is found through its
        // terminology form "fra" at index 1.
        for (const char *form : forms) {
            // A conversion may yield no form, and strcmp must not be given a null pointer.
            if (!form)
                continue;
            // The lowest index wins where a language is listed twice: "chi" stands at 19 and 33
            // and gives 19. A file that used 33 therefore comes back as 19 after a read and a
            // write.
            for (int i = 0; i < static_cast<int>(std::size(mov_mdhd_language_map)); i++)
                if (!strcmp(form, mov_mdhd_language_map[i]))
                    return i;
        }
        // Reached when none of the forms is in the list. The caller may still be able to store the
        // name in packed form by asking with mp4 set.
        return -1;
    }
    // The packed form has a name for an undetermined language, so an empty name is not an error
    // here as it is for the Macintosh list. "und" packs to 0x55C4.
    if (lang[0] == '\0')
        lang = "und";
    // Takes three letters, the first ending up in the highest bits. A shorter name stops safely at
    // its terminator, which fails the range test below before a byte past it is read.
    for (int i = 0; i < 3; i++) {
        // The cast keeps a byte above 0x7F from turning negative where char is signed.
        const uint8_t c = static_cast<uint8_t>(lang[i]);
        // The range leaves a difference of 0 to 31 for the five bits each letter gets. Lower case
        // letters pass; an upper case 'E', 0x45, is refused and not folded to lower case.
        if (c < 0x60 || c > 0x7F)
            return -1;
        // Moves the earlier letters up by five bits and adds the new one. For "eng" the values 5,
        // 14 and 7 give 5, then 174, then 5575, which is 0x15C7.
        code = (code << 5) | (c - 0x60);
    }
    return code;
}

// The way back from kr_mov_iso639_to_lang, without being told which form the code has: its size
// tells. Returns 1 with a terminated name in the buffer, or 0 with the buffer left as an empty
// string. The buffer must have room for four bytes.
int kr_mov_lang_to_iso639(unsigned code, char to[4])
{
    // Clearing all four bytes first gives the failing returns their empty string and the unpacked
    // name its terminator, as the loop below writes three bytes.
    memset(to, 0, 4);
    // A packed name whose first letter is 'a' or later has at least the value 1 in bits 10 to 14,
    // so it starts at 0x400, well above the last Macintosh code, 138. The value 0x7fff would
    // unpack to three 0x7f bytes; it is kept out and ends at the range test below with a return of
    // 0.
    if (code >= 0x400 && code != 0x7fff) {
        // Runs from the last letter to the first because the lowest five bits hold the last one.
        // 0x15C7 gives 'g' from 7, then 'n' from 14, then 'e' from 5.
        for (int i = 2; i >= 0; i--) {
            to[i] = static_cast<char>(0x60 + (code & 0x1f));
            code >>= 5;
        }
        return 1;
    }
    // Catches the codes from 139 to 0x3ff, which belong to neither form, and 0x7fff, before the
    // list is indexed.
    if (code >= std::size(mov_mdhd_language_map))
        return 0;
    // A code inside the list may still have no language; it is reported the same way as one
    // outside it.
    if (!mov_mdhd_language_map[code][0])
        return 0;
    // Each entry is a four-byte array, so the terminator is copied along with the letters.
    memcpy(to, mov_mdhd_language_map[code], 4);
    return 1;
}

// Reads a length stored seven bits to a byte, highest part first, where a set top bit says that
// another byte follows. The bytes 0x81 0x05 give 1 * 128 + 5 = 133. Padded forms work as well:
// 0x80 0x80 0x80 0x22 is 34.
int kr_mp4_read_descr_len(NXIOContext *pb)
{
    int len = 0;
    // At most four bytes are taken, even if the fourth still has its top bit set. That bounds the
    // result to 28 bits, 0x0FFFFFFF, so it cannot overflow an int or turn negative.
    int count = 4;
    while (count--) {
        const int c = nxio_r8(pb);
        len = (len << 7) | (c & 0x7f);
        // The byte with a clear top bit is the last and has already been added, so the reader now
        // stands on the first byte of the payload.
        if (!(c & 0x80))
            break;
    }
    return len;
}

// Reads a descriptor's header, the tag byte and then the length, and leaves the reader at its
// payload. Nothing is skipped: the caller has to read or step over the returned number of bytes
// itself.
int kr_mp4_read_descr(void *logctx, NXIOContext *pb, int *tag)
{
    *tag = nxio_r8(pb);
    const int len = kr_mp4_read_descr_len(pb);
    nx_log(logctx, NX_LOG_TRACE, "MPEG-4 description: tag=0x%02x len=%d\n", *tag, len);
    return len;
}

// Steps through the fields of an elementary stream descriptor that come before its nested
// descriptors, so that the reader ends where the decoder configuration can follow. The number of
// bytes depends on the flags: 3 with none of the three set, 14 with just a URL of 10 characters. A
// caller that does not need the id may pass null.
void kr_mp4_read_es_descr(NXIOContext *pb, int *es_id)
{
    // The two bytes are consumed in both branches; leaving them unread for a null pointer would
    // shift each field after them.
    if (es_id)
        *es_id = static_cast<int>(nxio_rb16(pb));
    else
        nxio_rb16(pb);
    // The top three bits announce optional fields, which are stored in the order tested here, so
    // the tests must not be rearranged. The lower five bits are not used.
    const int flags = nxio_r8(pb);
    if (flags & 0x80) // dependent stream
        nxio_rb16(pb);
    if (flags & 0x40) { // URL
        // The URL has a one-byte length before it. The text is passed over, but the length must be
        // read to know how far to go.
        const int len = nxio_r8(pb);
        nxio_skip(pb, len);
    }
    if (flags & 0x20) // OCR stream
        nxio_rb16(pb);
}

// Fills the stream's parameters from a decoder configuration descriptor whose header has already
// been read. It takes 13 bytes of fixed fields, then a nested descriptor that may hold the
// decoder's setup data. Returns 0 also when there is no such data, and a negative error when it is
// empty, cannot be read or, for AAC, cannot be parsed. The bit rate and codec id set before an
// error stay set.
int kr_mp4_read_dec_config_descr(void *logctx, NXStream *st, NXIOContext *pb)
{
    const int object_type_id = nxio_r8(pb);
    // This and the next two reads throw their values away; they are there to bring the reader to
    // the average bit rate.
    nxio_r8(pb);   // stream type
    nxio_rb24(pb); // buffer size
    nxio_rb32(pb); // maximum bit rate
    const unsigned v = nxio_rb32(pb);
    st->codecpar->bit_rate = v;

    // The object type is more exact than a shared tag such as 'mp4a': 107 turns such a stream into
    // MP3, 221 into Vorbis.
    const NXCodecID codec_id = kr_codec_get_id(kr_mp4_obj_type, static_cast<unsigned>(object_type_id));
    // An object type without a row keeps the codec id the stream already had.
    if (codec_id != NX_CODEC_ID_NONE)
        st->codecpar->codec_id = codec_id;
    nx_log(logctx, NX_LOG_TRACE, "esds object type id 0x%02x\n", object_type_id);

    int tag;
    // With another tag the function returns having read that descriptor's header but not its
    // payload, so the caller cannot take the reader to be at a descriptor boundary.
    const int len = kr_mp4_read_descr(logctx, pb, &tag);
    if (tag != KR_MP4_DEC_SPECIFIC_DESCR_TAG)
        return 0;

    // The length is logged before the two MP3 types leave early. Their payload, if there is one,
    // stays unread and the stream's extradata is left as it was.
    nx_log(logctx, NX_LOG_TRACE, "Specific MPEG-4 header len=%d\n", len);
    // These MP3 object types carry no decoder-specific information.
    if (object_type_id == 0x69 || object_type_id == 0x6b)
        return 0;
    // A descriptor that announces setup data but has a length of zero is treated as broken input,
    // unlike one that is absent, which is accepted above.
    if (!len || static_cast<uint64_t>(len) > (1 << 30))
        return NXERROR_INVALIDDATA;
    // Must come before the AAC step, which parses the configuration out of the extradata stored
    // here.
    int ret = kr_read_extradata(logctx, st->codecpar, pb, len);
    if (ret < 0)
        return ret;
    // Tests the codec id of the stream and not the object type, so it also covers a stream that
    // was already AAC and whose object type had no row. The configuration then overrides what was
    // known about channels, sample rate and codec.
    if (st->codecpar->codec_id == NX_CODEC_ID_AAC) {
        KRMPEG4AudioConfig cfg = {};
        ret = kr_mpeg4audio_get_config(&cfg, st->codecpar->extradata,
                                       st->codecpar->extradata_size, 1, logctx);
        if (ret < 0)
            return ret;
        // A layout with the right number of channels is kept, since it may also say which speakers
        // they are. On a mismatch the old layout is cleared and just the count is recorded, with
        // the order left unspecified.
        if (cfg.channels != st->codecpar->ch_layout.nb_channels) {
            nx_channel_layout_uninit(&st->codecpar->ch_layout);
            st->codecpar->ch_layout.order = NX_CHANNEL_ORDER_UNSPEC;
            st->codecpar->ch_layout.nb_channels = cfg.channels;
        }
        // The sample rate comes from one of three places, in this order: the fixed rates for
        // object type 29, the extension rate if there is one, the base rate. A base rate of 22050
        // with an extension rate of 44100 gives 44100, the rate of the decoded output. The test
        // for an index below 3 also keeps the access to ps_rates inside its three entries.
        if (cfg.object_type == 29 && cfg.sampling_index < 3) {
            // Parametric stereo signalled with these indices runs at fixed rates.
            static constexpr int ps_rates[3] = {44100, 48000, 32000};
            st->codecpar->sample_rate = ps_rates[cfg.sampling_index];
        }
        else if (cfg.ext_sample_rate)
            st->codecpar->sample_rate = cfg.ext_sample_rate;
        else
            st->codecpar->sample_rate = cfg.sample_rate;
        nx_log(logctx, NX_LOG_TRACE,
               "mp4a config channels %d obj %d ext obj %d sample rate %d ext sample rate %d\n",
               cfg.channels, cfg.object_type, cfg.ext_object_type, cfg.sample_rate,
               cfg.ext_sample_rate);
        // The object type from the configuration has the last word on the codec. Type 36 changes
        // the stream to MP4ALS and type 29 to MP3ON4, while type 2 has no row and leaves it AAC.
        const NXCodecID audio_id =
            kr_codec_get_id(kr_mp4_audio_types, static_cast<unsigned>(cfg.object_type));
        st->codecpar->codec_id = audio_id != NX_CODEC_ID_NONE ? audio_id : NX_CODEC_ID_AAC;
    }
    return 0;
}

// Writes the payload of a channel layout as three 32-bit big-endian words, 12 bytes in both forms:
// tag, bitmap, and a zero count of channel descriptions. The box header is left to the caller.
// Mask 0x3f is listed and gives 0x00790006, 0, 0; mask 0x5 is not and gives 0x00010000, 0x5, 0.
void kr_mov_write_chan(NXIOContext *pb, int64_t channel_layout)
{
    uint32_t layout_tag = 0;
    // Stops at the first match, which makes the order of the table the choice between several tags
    // for the same mask.
    for (const MovChannelLayoutMap &m : mov_ch_layout_map) {
        if (m.channel_layout == static_cast<uint64_t>(channel_layout)) {
            layout_tag = m.layout_tag;
            break;
        }
    }
    // Zero can stand for "not found" because no row of the table has a zero tag.
    if (layout_tag) {
        nxio_wb32(pb, layout_tag);
        // The tag already names the layout, so the bitmap stays zero.
        nxio_wb32(pb, 0);
    } else {
        // A mask the table does not know, zero included, is passed on as it is instead of being
        // refused.
        nxio_wb32(pb, MOV_CH_LAYOUT_USE_BITMAP);
        // The bitmap field is 32 bits wide, so it takes the lower half of the 64-bit mask.
        nxio_wb32(pb, static_cast<uint32_t>(channel_layout));
    }
    // Zero descriptions follow, as the tag or the bitmap has already given the layout. The word is
    // written in both cases, because a reader expects it even when the list is empty.
    nxio_wb32(pb, 0);
}
