// The WebM muxer: descriptor and options, init (track numbers, UIDs, time
// bases, payload rewriting), the codec query, the bitstream check and
// deinit.
#include "libnxformat/matroskaenc.h"

#include <cerrno>
#include <cstddef>

#include "libnxcodec/codec_desc.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxformat/internal.h"
#include "libnxformat/mux.h"
#include "libnxutil/error.h"
#include "libnxutil/lfg.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/random_seed.h"
#include "libnxutil/version.h"

// Sets up, describes and tears down a WebM muxer. The descriptor at the end hands the framework a
// private context type, an option table and a set of callbacks, so option values land in the same
// KRMatroskaMuxContext that init later reads. Init turns the stream list into a parallel array of
// tracks, where index i in one matches index i in the other, and deinit releases that array along
// with the context's buffers. The assertion concerns class_record's place as the first member of
// the context.
NX_ASSERT_CLASS_FIRST(KRMatroskaMuxContext, class_record);

namespace {

// Byte position of a field inside the private context, which is how an option row names its
// destination. Renaming a field breaks the build here rather than silently misdirecting an option.
#define OFFSET(x) static_cast<int>(offsetof(KRMatroskaMuxContext, x))
constexpr int E = NX_OPT_FLAG_ENCODING_PARAM;

// Rows of type CONST are named values, not settings, so their offset is 0 and unused. They are
// tied to default_mode by the shared unit string, and their values 0 to 2 must stay inside that
// option's range; the default of 2 selects passthrough. The two cluster limits start at -1,
// outside the range of real amounts. The null-named row ends the table.
const NXOption webm_options[] = {
    {"reserve_index_space",
     "reserve a given amount of space (in bytes) at the beginning of the file for the index "
     "(cues)",
     OFFSET(reserve_cues_space), NX_OPT_TYPE_INT, {.i64 = 0}, 0, INT32_MAX, E, nullptr},
    {"cues_to_front", "move Cues (the index) to the front by shifting data if necessary",
     OFFSET(move_cues_to_front), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, E, nullptr},
    {"cluster_size_limit", "store at most the provided amount of bytes in a cluster",
     OFFSET(cluster_size_limit), NX_OPT_TYPE_INT, {.i64 = -1}, -1, INT32_MAX, E, nullptr},
    {"cluster_time_limit", "store at most the provided number of milliseconds in a cluster",
     OFFSET(cluster_time_limit), NX_OPT_TYPE_INT64, {.i64 = -1}, -1, static_cast<double>(INT64_MAX),
     E, nullptr},
    {"dash", "create a WebM file conforming to WebM DASH specification", OFFSET(is_dash),
     NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, E, nullptr},
    {"dash_track_number", "track number for the DASH stream", OFFSET(dash_track_num),
     NX_OPT_TYPE_INT, {.i64 = 1}, 1, INT32_MAX, E, nullptr},
    {"live", "write files assuming it is a live stream", OFFSET(is_live), NX_OPT_TYPE_BOOL,
     {.i64 = 0}, 0, 1, E, nullptr},
    {"allow_raw_vfw", "allow raw VFW mode", OFFSET(allow_raw_vfw), NX_OPT_TYPE_BOOL, {.i64 = 0},
     0, 1, E, nullptr},
    {"flipped_raw_rgb", "store raw RGB bitmaps in VFW mode in bottom-up mode",
     OFFSET(flipped_raw_rgb), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, E, nullptr},
    {"write_crc32", "write a CRC32 element inside every Level 1 element", OFFSET(write_crc),
     NX_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, E, nullptr},
    {"default_mode", "control how a track's FlagDefault is inferred", OFFSET(default_mode),
     NX_OPT_TYPE_INT, {.i64 = 2}, 0, 2, E, "default_mode"},
    {"infer",
     "for each track type, mark each track of disposition default as default; if none "
     "exists, mark the first track as default",
     0, NX_OPT_TYPE_CONST, {.i64 = 0}, 0, 0, E, "default_mode"},
    {"infer_no_subs",
     "for each track type, mark each track of disposition default as default; for audio and "
     "video: if none exists, mark the first track as default",
     0, NX_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, E, "default_mode"},
    {"passthrough", "use the disposition flag as-is", 0, NX_OPT_TYPE_CONST, {.i64 = 2}, 0, 0, E,
     "default_mode"},
    {nullptr},
};

#undef OFFSET

const NXClass webm_class = {
    .class_name = "matroska/webm muxer",
    .item_name = nx_default_item_name,
    .option = webm_options,
    .version = LIBNXUTIL_VERSION_INT,
};

// Counts the 7-bit groups needed to hold the number, since an EBML variable-length integer carries
// 7 payload bits per byte. For 300, the first shift leaves 2 and the second leaves 0, giving 2
// bytes. The body runs before the test, so 0 still yields 1.
int track_num_size(unsigned num)
{
    int bytes = 0;
    do {
        bytes++;
    } while (num >>= 7);
    return bytes;
}

} // namespace

// Returns 0 or a negative error code. Unsupported codecs are refused before anything is allocated;
// later failures leave the track array in the context for kr_mkv_deinit to free.
int kr_mkv_init(NXFormatContext *s)
{
    auto *mkv = static_cast<KRMatroskaMuxContext *>(s->priv_data);

    for (unsigned i = 0; i < s->nb_streams; i++) {
        const NXCodecID id = s->streams[i]->codecpar->codec_id;
        if (id == NX_CODEC_ID_RV10 || id == NX_CODEC_ID_RV20 || id == NX_CODEC_ID_RV30 ||
            id == NX_CODEC_ID_RA_288 || id == NX_CODEC_ID_COOK || id == NX_CODEC_ID_ATRAC3 ||
            id == NX_CODEC_ID_SIPR) {
            nx_log(s, NX_LOG_ERROR, "The Matroska muxer does not yet support muxing %s\n",
                   nx_codec_name(id));
            return NXERROR(ENOSYS);
        }
    }

    // A negative value means the caller left the choice open, so an explicit setting is kept and
    // the PTS-based variant is switched on only with this default.
    if (s->avoid_negative_ts < 0) {
        s->avoid_negative_ts = NXFMT_AVOID_NEG_TS_MAKE_NON_NEGATIVE;
        kr_fci(s)->avoid_negative_ts_use_pts = 1;
    }

    mkv->ctx = s;
    mkv->mode = KR_MODE_WEBM;
    // WebM files never carry CRC-32 elements.
    mkv->write_crc = 0;
    mkv->cluster_pos = -1;
    // Borrowed from the format context, not allocated here, which is why kr_mkv_deinit clears its
    // contents but does not free it.
    mkv->cur_audio_pkt = kr_fci(s)->pkt;
    // Asks for at least one element because a zero-sized allocation may return null, which would
    // be taken for running out of memory. Zeroed entries matter too: tracks without a payload
    // rewriter keep a null reformat, and attachments keep track number 0.
    mkv->tracks = static_cast<KRMkvTrack *>(nx_calloc(s->nb_streams ? s->nb_streams : 1,
                                                       sizeof(*mkv->tracks)));
    if (!mkv->tracks)
        return NXERROR(ENOMEM);

    // Seeded only outside bitexact mode; the UID code below draws from it under the same
    // condition.
    NXLFG lfg;
    if (!(s->flags & NXFMT_FLAG_BITEXACT)) {
        nx_lfg_init(&lfg, nx_get_random_seed());
        // The segment identifier takes the first draws; WebM does not store it.
        for (int i = 0; i < 4; i++)
            nx_lfg_get(&lfg);
    }

    unsigned nb_tracks = 0;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        NXStream *st = s->streams[i];
        KRMkvTrack *track = &mkv->tracks[i];

        if (s->flags & NXFMT_FLAG_BITEXACT) {
            // Index plus one is nonzero, unique and identical from run to run, as bitexact output
            // requires.
            track->uid = i + 1;
        } else {
            // Draws until the UID is nonzero and differs from those of the earlier tracks. The
            // first draw is widened before the shift so that its 32 bits become the upper half of
            // the 64-bit value.
            for (;;) {
                const uint64_t uid = static_cast<uint64_t>(nx_lfg_get(&lfg)) << 32 |
                                     nx_lfg_get(&lfg);
                bool clash = uid == 0;
                for (unsigned j = 0; j < i && !clash; j++)
                    clash = mkv->tracks[j].uid == uid;
                if (!clash) {
                    track->uid = uid;
                    break;
                }
            }
        }

        if (st->codecpar->codec_id == NX_CODEC_ID_AV1)
            track->reformat = kr_mkv_reformat_av1;
        else if (st->codecpar->codec_id == NX_CODEC_ID_WEBVTT)
            track->reformat = kr_mkv_reformat_webvtt;

        // Timestamps in milliseconds.
        kr_set_pts_info(st, 64, 1, 1000);

        // Attachments keep their slot, so stream and track indexes still agree, but use up no
        // track number. With video, attachment and audio streams, the numbers are 1, 0 and 2.
        if (st->codecpar->codec_type == NXMEDIA_TYPE_ATTACHMENT) {
            nx_log(s, NX_LOG_WARNING,
                   "Stream %u will be ignored as WebM doesn't support attachments.\n", i);
            mkv->nb_attachments++;
            continue;
        }
        nb_tracks++;
        // In DASH mode the number comes from the option and would be the same for every track,
        // hence the check for exactly one track after the loop.
        track->track_num = mkv->is_dash ? static_cast<unsigned>(mkv->dash_track_num) : nb_tracks;
        track->track_num_size = track_num_size(track->track_num);
    }

    if (mkv->is_dash && nb_tracks != 1)
        return NXERROR(EINVAL);
    return 0;
}

// Looks the codec up in the WebM tag table, which ends at the NX_CODEC_ID_NONE entry; asking for
// that ID therefore gives 0. The compliance level has no influence on the answer.
int kr_mkv_query_codec(NXCodecID codec_id, int std_compliance)
{
    (void)std_compliance;
    for (int i = 0; kr_webm_codec_tags[i].id != NX_CODEC_ID_NONE; i++)
        if (kr_webm_codec_tags[i].id == codec_id)
            return 1;
    return 0;
}

// Only VP9 gets a filter, and the result of attaching it is passed straight back, errors included.
// Other codecs return 1 at once, without the packet being examined.
int kr_mkv_check_bitstream(NXFormatContext *s, NXStream *st, const NXPacket *pkt)
{
    (void)s;
    (void)pkt;
    if (st->codecpar->codec_id == NX_CODEC_ID_VP9)
        return kr_stream_add_bitstream_filter(st, "vp9_superframe", nullptr);
    return 1;
}

// Does nothing when there is no private context. The track array goes last, and the cue count is
// reset together with its array so that it never describes freed entries.
void kr_mkv_deinit(NXFormatContext *s)
{
    auto *mkv = static_cast<KRMatroskaMuxContext *>(s->priv_data);
    if (!mkv)
        return;
    if (mkv->cur_audio_pkt)
        nx_packet_clear(mkv->cur_audio_pkt);
    krio_free_dyn_buf(&mkv->cluster_bc);
    krio_free_dyn_buf(&mkv->info.bc);
    krio_free_dyn_buf(&mkv->track.bc);
    krio_free_dyn_buf(&mkv->tags.bc);
    krio_free_dyn_buf(&mkv->tmp_bc);
    nx_freep(&mkv->cues.entries);
    mkv->cues.num_entries = 0;
    nx_freep(&mkv->tracks);
}

// The private data size must match the struct that the callbacks cast priv_data to and that the
// option offsets refer to. The codec fields name the defaults for each media type; what is
// accepted is decided by kr_mkv_query_codec.
const NXOutputFormat kr_webm_muxer = {
    .name = "webm",
    .long_name = "WebM",
    .mime_type = "video/webm",
    .extensions = "webm",
    .audio_codec = NX_CODEC_ID_VORBIS,
    .video_codec = NX_CODEC_ID_VP8,
    .subtitle_codec = NX_CODEC_ID_WEBVTT,
    .flags = NXFMT_GLOBALHEADER | NXFMT_VARIABLE_FPS | NXFMT_TS_NONSTRICT,
    .codec_tag = nullptr,
    .priv_class = &webm_class,
    .priv_data_size = sizeof(KRMatroskaMuxContext),
    .flags_internal = KR_FMT_FLAG_ALLOW_FLUSH,
    .write_header = kr_mkv_write_header,
    .write_packet = kr_mkv_write_packet,
    .write_trailer = kr_mkv_write_trailer,
    .interleave_packet = nullptr,
    .query_codec = kr_mkv_query_codec,
    .get_output_timestamp = nullptr,
    .control_message = nullptr,
    .write_uncoded_frame = nullptr,
    .get_device_list = nullptr,
    .init = kr_mkv_init,
    .deinit = kr_mkv_deinit,
    .check_bitstream = kr_mkv_check_bitstream,
    .metadata_written = kr_mkv_metadata_written,
};
