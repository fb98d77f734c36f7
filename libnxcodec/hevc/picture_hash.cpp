// MD5 check of decoded HEVC pictures.
#include "libnxcodec/hevc/picture_hash.h"

#include <cinttypes>
#include <cstring>

#include "libnxcodec/hevc/sei.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/md5.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/pixdesc.h"

// Hashes the planes of a decoded picture with MD5 and compares each digest with the one from the
// hash message, gathering the outcomes in one text that is logged at the end. A mismatch does not
// stop the loop, so the log line still covers the remaining planes, and it moves from debug to
// error level.
int kr_hevc_verify_md5(NXCodecContext *avctx, const KRHEVCSEIPictureHash *hash, NXMD5 *md5,
                       int poc, const NXFrame *frame)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(static_cast<NXPixelFormat>(frame->format));
    if (!desc)
        return NXERROR(EINVAL);
    // Samples deeper than 8 bits take two bytes, so a row of 1920 samples is hashed as 3840 bytes.
    const int pixel_shift = desc->comp[0].depth > 8;

    char report[456] = "";
    int ret = 0;
    // Only planes whose whole digest the message carried are compared.
    for (int i = 0; i < 3 && i < hash->md5_planes && frame->data[i]; i++) {
        // With 4:2:0 chroma, a coded size of 1920x1080 gives 960x540 here for planes 1 and 2.
        const int w = i ? avctx->coded_width >> desc->log2_chroma_w : avctx->coded_width;
        const int h = i ? avctx->coded_height >> desc->log2_chroma_h : avctx->coded_height;
        uint8_t digest[16];
        nx_md5_init(md5);
        // Rows are fed one at a time so that padding between w and linesize stays out of the
        // digest.
        for (int j = 0; j < h; j++)
            nx_md5_update(md5, frame->data[i] + j * frame->linesize[i],
                          static_cast<size_t>(w) << pixel_shift);
        nx_md5_final(md5, digest);
        if (!memcmp(digest, hash->md5[i], 16)) {
            nx_strlcatf(report, sizeof(report), "plane %d - correct %016" PRIx64 "%016" PRIx64 "; ",
                        i, NX_RB64(digest), NX_RB64(digest + 8));
        } else {
            nx_strlcatf(report, sizeof(report),
                        "mismatching checksum of plane %d - %016" PRIx64 "%016" PRIx64
                        " != %016" PRIx64 "%016" PRIx64 "; ",
                        i, NX_RB64(digest), NX_RB64(digest + 8), NX_RB64(hash->md5[i]),
                        NX_RB64(hash->md5[i] + 8));
            ret = NXERROR_INVALIDDATA;
        }
    }
    nx_log(avctx, ret < 0 ? NX_LOG_ERROR : NX_LOG_DEBUG,
           "Verifying checksum for frame with POC %d: %s\n", poc, report);
    return ret;
}
