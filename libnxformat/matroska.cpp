// The tables that the Matroska reader and the WebM writer share.
#include "libnxformat/matroska.h"

#include <cstring>

// Maps Matroska codec strings and attachment MIME types to codec ids, and gives names to stereo
// modes and planes. The four KRCodecMime tables share one layout, a list closed by a row whose id
// is NX_CODEC_ID_NONE, and kr_matroska_codec_from_id walks whichever one it is given. Some strings
// appear in several rows with different ids, so row order matters: the lookup answers with the
// first row that matches. The two name tables are plain arrays where the position is the value.
const KRCodecMime kr_mkv_codec_tags[] = {
    {"A_AAC", NX_CODEC_ID_AAC},
    {"A_AC3", NX_CODEC_ID_AC3},
    {"A_ALAC", NX_CODEC_ID_ALAC},
    {"A_ATRAC/AT1", NX_CODEC_ID_ATRAC1},
    {"A_DTS", NX_CODEC_ID_DTS},
    {"A_EAC3", NX_CODEC_ID_EAC3},
    {"A_FLAC", NX_CODEC_ID_FLAC},
    {"A_MLP", NX_CODEC_ID_MLP},
    {"A_MPEG/L2", NX_CODEC_ID_MP2},
    {"A_MPEG/L1", NX_CODEC_ID_MP1},
    {"A_MPEG/L3", NX_CODEC_ID_MP3},
    {"A_OPUS", NX_CODEC_ID_OPUS},
    {"A_OPUS/EXPERIMENTAL", NX_CODEC_ID_OPUS},
    {"A_PCM/FLOAT/IEEE", NX_CODEC_ID_PCM_F32LE},
    {"A_PCM/FLOAT/IEEE", NX_CODEC_ID_PCM_F64LE},
    {"A_PCM/INT/BIG", NX_CODEC_ID_PCM_S16BE},
    {"A_PCM/INT/BIG", NX_CODEC_ID_PCM_S24BE},
    {"A_PCM/INT/BIG", NX_CODEC_ID_PCM_S32BE},
    {"A_PCM/INT/LIT", NX_CODEC_ID_PCM_S16LE},
    {"A_PCM/INT/LIT", NX_CODEC_ID_PCM_S24LE},
    {"A_PCM/INT/LIT", NX_CODEC_ID_PCM_S32LE},
    {"A_PCM/INT/LIT", NX_CODEC_ID_PCM_U8},
    {"A_QUICKTIME/QDMC", NX_CODEC_ID_QDMC},
    {"A_QUICKTIME/QDM2", NX_CODEC_ID_QDM2},
    {"A_REAL/14_4", NX_CODEC_ID_RA_144},
    {"A_REAL/28_8", NX_CODEC_ID_RA_288},
    {"A_REAL/ATRC", NX_CODEC_ID_ATRAC3},
    {"A_REAL/COOK", NX_CODEC_ID_COOK},
    {"A_REAL/SIPR", NX_CODEC_ID_SIPR},
    {"A_TRUEHD", NX_CODEC_ID_TRUEHD},
    {"A_TTA1", NX_CODEC_ID_TTA},
    {"A_VORBIS", NX_CODEC_ID_VORBIS},
    {"A_WAVPACK4", NX_CODEC_ID_WAVPACK},

    {"D_WEBVTT/SUBTITLES", NX_CODEC_ID_WEBVTT},
    {"D_WEBVTT/CAPTIONS", NX_CODEC_ID_WEBVTT},
    {"D_WEBVTT/DESCRIPTIONS", NX_CODEC_ID_WEBVTT},
    {"D_WEBVTT/METADATA", NX_CODEC_ID_WEBVTT},

    {"S_TEXT/UTF8", NX_CODEC_ID_SUBRIP},
    {"S_TEXT/UTF8", NX_CODEC_ID_TEXT},
    {"S_TEXT/ASCII", NX_CODEC_ID_TEXT},
    {"S_TEXT/ASS", NX_CODEC_ID_ASS},
    {"S_TEXT/SSA", NX_CODEC_ID_ASS},
    {"S_ASS", NX_CODEC_ID_ASS},
    {"S_SSA", NX_CODEC_ID_ASS},
    {"S_VOBSUB", NX_CODEC_ID_DVD_SUBTITLE},
    {"S_DVBSUB", NX_CODEC_ID_DVB_SUBTITLE},
    {"S_HDMV/PGS", NX_CODEC_ID_HDMV_PGS_SUBTITLE},
    {"S_HDMV/TEXTST", NX_CODEC_ID_HDMV_TEXT_SUBTITLE},
    {"S_ARIBSUB", NX_CODEC_ID_ARIB_CAPTION},

    {"V_AV1", NX_CODEC_ID_AV1},
    {"V_AVS2", NX_CODEC_ID_AVS2},
    {"V_AVS3", NX_CODEC_ID_AVS3},
    {"V_DIRAC", NX_CODEC_ID_DIRAC},
    {"V_KRV1", NX_CODEC_ID_KRV1},
    {"V_JPEG2000", NX_CODEC_ID_JPEG2000},
    {"V_MJPEG", NX_CODEC_ID_MJPEG},
    {"V_MPEG1", NX_CODEC_ID_MPEG1VIDEO},
    {"V_MPEG2", NX_CODEC_ID_MPEG2VIDEO},
    {"V_MPEG4/ISO/ASP", NX_CODEC_ID_MPEG4},
    {"V_MPEG4/ISO/AP", NX_CODEC_ID_MPEG4},
    {"V_MPEG4/ISO/SP", NX_CODEC_ID_MPEG4},
    {"V_MPEG4/ISO/AVC", NX_CODEC_ID_H264},
    {"V_MPEGH/ISO/HEVC", NX_CODEC_ID_HEVC},
    {"V_MPEGI/ISO/VVC", NX_CODEC_ID_VVC},
    {"V_MPEG4/MS/V3", NX_CODEC_ID_MSMPEG4V3},
    {"V_PRORES", NX_CODEC_ID_PRORES},
    {"V_REAL/RV10", NX_CODEC_ID_RV10},
    {"V_REAL/RV20", NX_CODEC_ID_RV20},
    {"V_REAL/RV30", NX_CODEC_ID_RV30},
    {"V_REAL/RV40", NX_CODEC_ID_RV40},
    {"V_SNOW", NX_CODEC_ID_SNOW},
    {"V_THEORA", NX_CODEC_ID_THEORA},
    {"V_UNCOMPRESSED", NX_CODEC_ID_RAWVIDEO},
    {"V_VP8", NX_CODEC_ID_VP8},
    {"V_VP9", NX_CODEC_ID_VP9},

    {"", NX_CODEC_ID_NONE},
};

// Its strings and ids also appear in kr_mkv_codec_tags. The four D_WEBVTT strings share one id, so
// the kind of text track can be told from the string but not from the id.
const KRCodecMime kr_webm_codec_tags[] = {
    {"V_VP8", NX_CODEC_ID_VP8},
    {"V_VP9", NX_CODEC_ID_VP9},
    {"V_AV1", NX_CODEC_ID_AV1},

    {"A_VORBIS", NX_CODEC_ID_VORBIS},
    {"A_OPUS", NX_CODEC_ID_OPUS},

    {"D_WEBVTT/SUBTITLES", NX_CODEC_ID_WEBVTT},
    {"D_WEBVTT/CAPTIONS", NX_CODEC_ID_WEBVTT},
    {"D_WEBVTT/DESCRIPTIONS", NX_CODEC_ID_WEBVTT},
    {"D_WEBVTT/METADATA", NX_CODEC_ID_WEBVTT},

    {"", NX_CODEC_ID_NONE},
};

// The demuxer consults this only after the attachment's bytes fail to identify a picture. A type
// not listed, such as image/jpg, gives no id here.
const KRCodecMime kr_mkv_image_mime_tags[] = {
    {"image/gif", NX_CODEC_ID_GIF},
    {"image/jpeg", NX_CODEC_ID_MJPEG},
    {"image/png", NX_CODEC_ID_PNG},
    {"image/tiff", NX_CODEC_ID_TIFF},

    {"", NX_CODEC_ID_NONE},
};

// Used for attachments that are kept as files. Under prefix matching application/x-font also
// covers longer types such as application/x-font-ttf.
const KRCodecMime kr_mkv_mime_tags[] = {
    {"application/x-truetype-font", NX_CODEC_ID_TTF},
    {"application/x-font", NX_CODEC_ID_TTF},
    {"application/vnd.ms-opentype", NX_CODEC_ID_OTF},
    {"binary", NX_CODEC_ID_BIN_DATA},

    {"", NX_CODEC_ID_NONE},
};

// Indexed by the StereoMode number, so rows must not be reordered: 1 is left_right and 11 is
// right_left. A number read from a file has to be checked against the array size before it is used
// here.
const char *const kr_matroska_video_stereo_mode[MATROSKA_VIDEO_STEREOMODE_TYPE_NB] = {
    "mono",
    "left_right",
    "bottom_top",
    "top_bottom",
    "checkerboard_rl",
    "checkerboard_lr",
    "row_interleaved_rl",
    "row_interleaved_lr",
    "col_interleaved_rl",
    "col_interleaved_lr",
    "anaglyph_cyan_red",
    "right_left",
    "anaglyph_green_magenta",
    "block_lr",
    "block_rl",
};

// Indexed by plane type: 0 left, 1 right, 2 background.
const char *const kr_matroska_video_stereo_plane[3] = {
    "left",
    "right",
    "background",
};

// Scans from the top and returns the id of the first match. A_PCM/INT/LIT therefore gives
// NX_CODEC_ID_PCM_S16LE whatever the sample size, and S_TEXT/UTF8 gives NX_CODEC_ID_SUBRIP; the
// later rows with the same string are not reached from here.
NXCodecID kr_matroska_codec_from_id(const KRCodecMime *table, const char *codec_id, int exact)
{
    // A missing string is treated like an unknown one.
    if (!codec_id)
        return NX_CODEC_ID_NONE;
    // The id ends the scan, not the string, so a row with NX_CODEC_ID_NONE in mid-table would hide
    // all rows below it.
    for (int i = 0; table[i].id != NX_CODEC_ID_NONE; i++) {
        const size_t len = strlen(table[i].str);
        // Without exact, the table string need only be a prefix of codec_id: A_AAC/MPEG4/LC
        // matches A_AAC. A string that is a prefix of another therefore wins if it stands first,
        // as A_OPUS does over A_OPUS/EXPERIMENTAL, where both give the same id.
        if (exact ? !strcmp(table[i].str, codec_id) : !strncmp(table[i].str, codec_id, len))
            return table[i].id;
    }
    // No match is an ordinary result: add_attachments takes it to mean that the MIME type names no
    // known picture.
    return NX_CODEC_ID_NONE;
}
