// The image-sequence muxer: every packet goes to a file of its own, named
// from a number pattern, the packet timestamp or the local time, or one
// file that is overwritten. Planar raw video can go one plane per file.
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <ctime>

#include <sys/stat.h>

#include "libnxcodec/codec_desc.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxformat/img2.h"
#include "libnxformat/internal.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/url.h"
#include "libnxformat/url_utils.h"
#include "libnxutil/bprint.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/opt.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/version.h"

namespace {

// Writes each packet as a picture file or a set of plane files. The header call picks the mode
// from the codec and the URL: plain bytes, one file per plane, or wrapping by another muxer. Each
// packet call then builds a name, opens the files, writes them, renames temporary files and last
// advances the image number. Options, mode and number live in this context between calls, so the
// header call must come before the first packet. A guard object per packet closes and cleans up on
// every return.
struct KRImg2Context {
    const NXClass *class_record;
    int start_img_number;
    // The number of the next file. It moves on only after a packet has fully succeeded.
    int img_number;
    // Set by the header call, not by an option; when set, the pixel format has at least three
    // components.
    int split_planes;
    int update;
    int use_strftime;
    int frame_pts;
    // Null unless the header call chose a wrapping muxer; it points to a string literal and is not
    // freed.
    const char *muxer;
    int use_rename;
    NXDictionary *protocol_opts;
};
NX_ASSERT_CLASS_FIRST(KRImg2Context, class_record);

constexpr int kMaxPlanes = 4;

// Whether the file open for writing is a regular file, which may be
// deleted again (not a device, a FIFO or a pipe that only bears the name).
bool opened_regular_file(NXIOContext *pb)
{
    struct stat st;
    const int fd = kr_url_get_file_handle(krio_geturlcontext(pb));
    // An output without a file descriptor counts as not regular, so its target is not deleted
    // after a failure.
    return fd >= 0 && !fstat(fd, &st) && S_ISREG(st.st_mode);
}

// The files of one packet: the name written and, when writing atomically,
// the temporary name opened first. Everything is released on every path; a
// packet that failed leaves no temporary file behind, and no picture file
// of its own cut short or left empty.
struct PacketFiles {
    NXFormatContext *s = nullptr;
    NXIOContext *pb[kMaxPlanes] = {};
    char *target[kMaxPlanes] = {};
    char *tmp[kMaxPlanes] = {};
    // Set only after a successful open. If the open itself fails it stays false, and a file
    // already there under that name is kept.
    bool regular[kMaxPlanes] = {};
    // Stays false until every rename is done, which makes the destructor remove the regular files
    // of a failed packet.
    bool complete = false;
    NXDictionary *options = nullptr;

    explicit PacketFiles(NXFormatContext *ctx) : s(ctx) {}
    // A copy would close and free the same files and names a second time.
    PacketFiles(const PacketFiles &) = delete;
    PacketFiles &operator=(const PacketFiles &) = delete;
    ~PacketFiles()
    {
        for (int i = 0; i < kMaxPlanes; i++) {
            // Files still open here belong to a packet that failed early. They are closed before
            // they are deleted.
            if (pb[i])
                kr_format_io_close(s, &pb[i]);
            // A temporary name still set means its rename has not happened, so the target was not
            // touched and only the temporary file goes. After a rename the name is null, and the
            // target is deleted if a later plane failed.
            if (tmp[i])
                kr_url_delete(tmp[i]);
            else if (!complete && regular[i])
                kr_url_delete(target[i]);
            nx_freep(&target[i]);
            nx_freep(&tmp[i]);
        }
        nx_dict_free(&options);
    }

    // Writes out and closes the file of plane i: the first error of the
    // writes, the flush or the close (a full disk shows at any of them).
    int finish(int i)
    {
        nxio_flush(pb[i]);
        // The error is read before the close, because the context cannot be used afterwards.
        const int err = pb[i]->error;
        const int ret = kr_format_io_close(s, &pb[i]);
        return err < 0 ? err : ret;
    }
};

// Tries the naming modes in a fixed order: update, local time, timestamp, then image number.
// Returns 0 with a complete name, or a negative error.
int build_filename(NXFormatContext *s, KRImg2Context *img, const NXPacket *pkt, NXBPrint *name)
{
    if (img->update) {
        nx_bprintf(name, "%s", s->url);
    } else if (img->use_strftime) {
        const time_t now = time(nullptr);
        // The caller's own buffer keeps the result apart from the static one that localtime
        // shares.
        struct tm tm_buf;
        const struct tm *tm = localtime_r(&now, &tm_buf);
        if (!tm)
            return NXERROR(EINVAL);
        nx_bprint_strftime(name, s->url, tm);
    } else if (img->frame_pts) {
        if (kr_frame_filename_bprint(name, s->url, pkt->pts,
                                     NX_FRAME_FILENAME_FLAGS_MULTIPLE) < 0) {
            nx_log(s, NX_LOG_ERROR, "Cannot write filename by pts of the frames.");
            return NXERROR(EINVAL);
        }
    } else if (kr_frame_filename_bprint(name, s->url, img->img_number,
                                        NX_FRAME_FILENAME_FLAGS_MULTIPLE) < 0) {
        // A URL without a number pattern is good for one file. With a start number of 1, packet 1
        // falls through to the plain URL, while packet 2 arrives with number 2 and is refused here
        // instead of overwriting the first.
        if (img->img_number != img->start_img_number) {
            nx_log(s, NX_LOG_ERROR,
                   "Cannot write more than one file with the same name. Are you missing the "
                   "-update option or a sequence pattern?\n");
            return NXERROR(EINVAL);
        }
        nx_log(s, NX_LOG_WARNING,
               "The specified filename '%s' does not contain an image sequence pattern or a "
               "pattern is invalid.\n",
               s->url);
        nx_log(s, NX_LOG_WARNING,
               "Use a pattern such as %%03d for an image sequence or use the -update option "
               "(with -frames:v 1 if needed) to write a single image.\n");
        // Drops whatever the failed expansion put into the buffer before the plain URL is written.
        nx_bprint_clear(name);
        nx_bprintf(name, "%s", s->url);
    }
    // The caller sets no size limit, so an incomplete name means that memory ran out.
    if (!nx_bprint_is_complete(name))
        return NXERROR(ENOMEM);
    return 0;
}

// Opens the file of every plane (one unless the planes are split); the
// planes after the first replace the name's last character by U, V and A.
int open_files(NXFormatContext *s, KRImg2Context *img, const NXPixFmtDescriptor *desc,
               const char *filename, PacketFiles &files)
{
    // The descriptor is read only when planes are split; the caller has then checked that it is
    // not null.
    const int nb_planes = img->split_planes ? desc->nb_components : 1;
    const size_t len = strlen(filename);
    for (int i = 0; i < nb_planes && i < kMaxPlanes; i++) {
        files.target[i] = nx_strdup(filename);
        if (!files.target[i])
            return NXERROR(ENOMEM);
        // The first plane keeps the name: "f1.y" is followed by "f1.U", "f1.V" and, with alpha,
        // "f1.A".
        if (i > 0 && len > 0)
            files.target[i][len - 1] = "UVA"[i - 1];
        const char *open_name = files.target[i];
        if (img->use_rename) {
            files.tmp[i] = nx_asprintf("%s.tmp", files.target[i]);
            if (!files.tmp[i])
                return NXERROR(ENOMEM);
            open_name = files.tmp[i];
        }

        // Each open gets a fresh copy, since the entries it recognises are taken out of the
        // dictionary. Without this the second plane would be opened with no options.
        nx_dict_free(&files.options);
        int ret = nx_dict_copy(&files.options, img->protocol_opts, 0);
        if (ret < 0)
            return ret;
        ret = s->io_open(s, &files.pb[i], open_name, NXIO_FLAG_WRITE, &files.options);
        if (ret < 0) {
            nx_log(s, NX_LOG_ERROR, "Could not open file : %s\n", open_name);
            return ret;
        }
        // Recorded before the options check, so that a refusal just below still removes the file
        // that was created.
        files.regular[i] = opened_regular_file(files.pb[i]);
        // Entries left over were recognised by nobody; a misspelt option fails the packet rather
        // than being ignored.
        if (nx_dict_count(files.options)) {
            nx_log(s, NX_LOG_ERROR, "Could not recognize some protocol options\n");
            return NXERROR(EINVAL);
        }
    }
    return 0;
}

// Expects the planes back to back in the packet, in the order Y, U, V, A. Each file is finished
// before the next is written, and the first error stops the loop.
int write_planes(const NXCodecParameters *par, const NXPixFmtDescriptor *desc,
                 const NXPacket *pkt, PacketFiles &files)
{
    // 64-bit sizes: a packet of a huge coded size cannot wrap the check.
    int64_t ysize = static_cast<int64_t>(par->width) * par->height;
    // Chroma sizes round up: a width of 5 with a shift of 1 gives (5 + 1) >> 1 = 3 samples.
    int64_t usize =
        ((static_cast<int64_t>(par->width) + (1 << desc->log2_chroma_w) - 1) >> desc->log2_chroma_w) *
        ((static_cast<int64_t>(par->height) + (1 << desc->log2_chroma_h) - 1) >> desc->log2_chroma_h);
    // Samples deeper than 8 bits take two bytes each.
    if (desc->comp[0].depth > 8) {
        ysize *= 2;
        usize *= 2;
    }
    const bool alpha = desc->nb_components >= 4;
    // Checked before anything is written. An 8-bit 640x480 picture with chroma halved both ways
    // needs 307200 + 2 * 76800 = 460800 bytes; surplus bytes are ignored.
    if (pkt->size < ysize + 2 * usize + (alpha ? ysize : 0))
        return NXERROR(EINVAL);
    const int64_t sizes[kMaxPlanes] = {ysize, usize, usize, ysize};
    const uint8_t *p = pkt->data;
    for (int i = 0; i < (alpha ? 4 : 3); i++) {
        nxio_write(files.pb[i], p, static_cast<int>(sizes[i]));
        p += sizes[i];
        const int ret = files.finish(i);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Wraps the packet in a one-picture file of another muxer.
int write_wrapped(NXFormatContext *s, KRImg2Context *img, const NXPacket *pkt,
                  PacketFiles &files)
{
    NXFormatContext *fmt = nullptr;
    int ret = nx_format_alloc_output_context(&fmt, nullptr, img->muxer, s->url);
    if (ret < 0)
        return ret;
    NXStream *st = nx_format_new_stream(fmt, nullptr);
    if (!st) {
        nx_format_free_context(fmt);
        return NXERROR(ENOMEM);
    }
    ret = nx_codec_params_copy(st->codecpar, s->streams[0]->codecpar);
    st->id = pkt->stream_index;
    // The inner muxer writes into the file already opened for this packet, which is the temporary
    // one in atomic mode.
    fmt->pb = files.pb[0];
    // A borrowed packet takes a reference, so the stream index can be changed without touching the
    // caller's packet.
    NXPacket *spare = kr_fci(s)->pkt;
    if (ret >= 0)
        ret = nx_packet_ref(spare, pkt);
    if (ret >= 0) {
        // The inner context has just one stream, whatever the index was outside.
        spare->stream_index = 0;
        ret = nx_format_write_header(fmt, nullptr);
        if (ret >= 0)
            ret = nx_interleaved_write_frame(fmt, spare);
        if (ret >= 0)
            ret = nx_write_trailer(fmt);
    }
    // Runs after failures too, so the borrowed packet is handed back empty.
    nx_packet_clear(spare);
    // The file stays ours to close.
    fmt->pb = nullptr;
    nx_format_free_context(fmt);
    if (ret >= 0)
        ret = files.finish(0);
    return ret;
}

#define OFFSET(x) static_cast<int>(offsetof(KRImg2Context, x))
constexpr int E = NX_OPT_FLAG_ENCODING_PARAM;

// Each row fills the context field at its offset, and the row with a null name ends the list.
const NXOption img2_mux_options[] = {
    {"update", "continuously overwrite one file", OFFSET(update), NX_OPT_TYPE_BOOL,
     {.i64 = 0}, 0, 1, E, nullptr},
    {"start_number", "set first number in the sequence", OFFSET(start_img_number),
     NX_OPT_TYPE_INT, {.i64 = 1}, 0, INT32_MAX, E, nullptr},
    {"strftime", "use strftime for filename", OFFSET(use_strftime), NX_OPT_TYPE_BOOL,
     {.i64 = 0}, 0, 1, E, nullptr},
    {"frame_pts", "use current frame pts for filename", OFFSET(frame_pts), NX_OPT_TYPE_BOOL,
     {.i64 = 0}, 0, 1, E, nullptr},
    {"atomic_writing", "write files atomically (using temporary files and renames)",
     OFFSET(use_rename), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, E, nullptr},
    {"protocol_opts", "specify protocol options for the opened files", OFFSET(protocol_opts),
     NX_OPT_TYPE_DICT, {.str = nullptr}, 0, 0, E, nullptr},
    {nullptr},
};

#undef OFFSET

const NXClass img2_mux_class = {
    .class_name = "image2 muxer",
    .item_name = nx_default_item_name,
    .option = img2_mux_options,
    .version = LIBNXUTIL_VERSION_INT,
};

} // namespace

int kr_img2_write_header(NXFormatContext *s)
{
    auto *img = static_cast<KRImg2Context *>(s->priv_data);
    const NXCodecParameters *par = s->streams[0]->codecpar;
    img->img_number = img->start_img_number;

    if (par->codec_id == NX_CODEC_ID_GIF) {
        img->muxer = "gif";
    } else if (par->codec_id == NX_CODEC_ID_FITS) {
        img->muxer = "fits";
    } else if (par->codec_id == NX_CODEC_ID_AV1) {
        img->muxer = "avif";
    } else if (par->codec_id == NX_CODEC_ID_RAWVIDEO) {
        const char *ext = strrchr(s->url, '.');
        const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(par->format);
        // Only a ".y" name splits the planes, and only for a single stream of planar video; raw
        // video under another extension goes into one file as it comes.
        img->split_planes = ext && !nx_strcasecmp(ext + 1, "y") && s->nb_streams == 1 && desc &&
                            (desc->flags & NX_PIX_FMT_FLAG_PLANAR) && desc->nb_components >= 3;
    }
    // Refused here rather than at the first packet, which would leave an
    // empty picture file behind and no word on why.
    if (img->muxer && !nx_guess_format(img->muxer, nullptr, nullptr)) {
        nx_log(s, NX_LOG_ERROR,
               "%s pictures are written as %s files, and this build has no %s muxer\n",
               nx_codec_name(par->codec_id), img->muxer, img->muxer);
        return NXERROR(ENOSYS);
    }
    return 0;
}

int kr_img2_write_packet(NXFormatContext *s, NXPacket *pkt)
{
    auto *img = static_cast<KRImg2Context *>(s->priv_data);
    const NXCodecParameters *par = s->streams[pkt->stream_index]->codecpar;
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(par->format);
    if (img->split_planes && !desc)
        return NXERROR(EINVAL);

    NXBPrint name;
    nx_bprint_init(&name, 0, NX_BPRINT_SIZE_UNLIMITED);
    int ret = build_filename(s, img, pkt, &name);
    PacketFiles files(s);
    if (ret >= 0)
        ret = open_files(s, img, desc, name.str, files);
    // The name can be released on success and failure alike, because open_files made its own
    // copies.
    nx_bprint_finalize(&name, nullptr);
    if (ret < 0)
        return ret;

    if (img->split_planes) {
        ret = write_planes(par, desc, pkt, files);
    } else if (img->muxer) {
        ret = write_wrapped(s, img, pkt, files);
    } else {
        // A write error is not returned here; it stays in the I/O context until finish() reads it.
        nxio_write(files.pb[0], pkt->data, pkt->size);
        ret = files.finish(0);
    }
    if (ret < 0) {
        nx_log(s, NX_LOG_ERROR, "Error writing picture file %s: %s\n", files.target[0],
               nx_err2str(ret));
        return ret;
    }

    // Without atomic writing the first entry is null and the loop does nothing. Otherwise all
    // planes are written and closed before any target name is replaced.
    for (int i = 0; i < kMaxPlanes && files.tmp[i]; i++) {
        ret = kr_rename(files.tmp[i], files.target[i], s);
        if (ret < 0)
            return ret;
        // Clearing the name tells the destructor that the temporary file no longer exists.
        nx_freep(&files.tmp[i]);
    }
    // Must follow the last rename, or the destructor would delete the finished pictures.
    files.complete = true;
    img->img_number++;
    return 0;
}

// The NOFILE flag leaves opening to the packet call. No trailer is needed, since each packet
// closes its own files.
const NXOutputFormat kr_image2_muxer = {
    .name = "image2",
    .long_name = "image2 sequence",
    .mime_type = nullptr,
    .extensions = "bmp,dpx,exr,jls,jpeg,jpg,jxs,jxl,ljpg,pam,pbm,pcx,pfm,pgm,pgmyuv,phm,png,ppm,"
                  "sgi,tga,tif,tiff,jp2,j2c,j2k,xwd,sun,ras,rs,im1,im8,im24,sunras,vbn,xbm,"
                  "xface,pix,y,avif,qoi,hdr,wbmp",
    .audio_codec = NX_CODEC_ID_NONE,
    .video_codec = NX_CODEC_ID_MJPEG,
    .subtitle_codec = NX_CODEC_ID_NONE,
    .flags = NXFMT_NOTIMESTAMPS | NXFMT_NODIMENSIONS | NXFMT_NOFILE,
    .codec_tag = nullptr,
    .priv_class = &img2_mux_class,
    .priv_data_size = sizeof(KRImg2Context),
    .flags_internal = 0,
    .write_header = kr_img2_write_header,
    .write_packet = kr_img2_write_packet,
    .write_trailer = nullptr,
    .query_codec = kr_img2_query_codec,
};
