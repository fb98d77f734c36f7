// Which streams an output file gets: the unlabelled outputs of complex
// graphs, then the explicit -map entries or one automatic choice per media
// type, then the -attach files; subtitle heartbeats and pad filters last.
#include <climits>
#include <cstring>

#include "krtools/cmdutils.h"
#include "krtools/korvid.h"
#include "krtools/korvid_opt.h"
#include "krtools/korvid_sched.h"
#include "libnxcodec/codec.h"
#include "libnxcodec/codec_desc.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/demux.h"
#include "libnxformat/dump.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/url.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/utils.h"

namespace {

// Score bonus of a stream whose demuxer has already delivered packets, and
// of one marked as the default.
constexpr int64_t kScoreNewPackets = 100000000;
// Compared with picture areas, this lifts a default 1280x720 stream (921600) over a 1920x1080 one
// (2073600), but not over 3840x2160 (8294400). The bonus for new packets outweighs both the mark
// and areas of this size.
constexpr int64_t kScoreDefault = 5000000;

// Attachments carry zero padding after their data.
constexpr int kAttachmentPadding = 64;

bool discarded(const InputStream *ist)
{
    return ist->user_set_discard == NX_DISCARD_ALL;
}

bool has_new_packets(const NXStream *st)
{
    return st->event_flags & NXSTREAM_EVENT_FLAG_NEW_PACKETS;
}

// Attachments and unknown types have no switch here and so are not disabled by this test.
bool type_disabled(const FileOptions *o, int type)
{
    switch (type) {
    case NXMEDIA_TYPE_VIDEO:
        return o->vn;
    case NXMEDIA_TYPE_AUDIO:
        return o->an;
    case NXMEDIA_TYPE_SUBTITLE:
        return o->sn;
    case NXMEDIA_TYPE_DATA:
        return o->dn;
    default:
        return false;
    }
}

// The result goes straight into "%s" conversions, so a type without a name must not give null.
const char *type_name(int type)
{
    const char *name = nx_get_media_type_string(static_cast<NXMediaType>(type));
    return name ? name : "unknown";
}

// The best tile-grid group of one input file, as a video candidate.
int64_t tile_grid_score(const InputStreamGroup *istg)
{
    const NXStreamGroup *stg = istg->stg;
    int64_t score = 0;
    // One tile with packets is enough, and the bonus is added once. Added per tile, it would rank
    // grids by their number of tiles.
    for (unsigned i = 0; i < stg->nb_streams; i++) {
        if (has_new_packets(stg->streams[i])) {
            score += kScoreNewPackets;
            break;
        }
    }
    // The cast comes first so that the product is formed in 64 bits. The size is the grid's own,
    // not a tile's, which makes it comparable with the width times height that create_video_stream
    // computes for plain streams.
    score += (int64_t)stg->params.tile_grid->width * stg->params.tile_grid->height;
    if (stg->disposition & NX_DISPOSITION_DEFAULT)
        score += kScoreDefault;
    return score;
}

// A stream its input lists but cannot read is not written: the others
// are, and the run fails at its end, naming it.
bool refuse_unreadable(OutputFile *of, InputStream *ist)
{
    const char *why = nx_stream_unreadable(ist->st);
    if (!why)
        return false;
    nx_log(of, NX_LOG_ERROR, "Stream #%d:%d is not written: %s.\n", ist->file->index, ist->index,
           why);
    // The mark stays on the input stream after this call. Callers treat the refusal as a skip, not
    // as an error, so the remaining streams are still mapped.
    ist->refused = 1;
    return true;
}

// An attached file (a font, a document) is a stream only Matroska stores;
// WebM's writer leaves one out itself, saying so. Any other writer would
// fail at its header with a line that names neither the stream nor a way
// out: the run ends here, naming both.
// The writers of this build that would fail at their header on an
// attached file, or drop it unsaid; Matroska stores one, and WebM's writer
// leaves it out itself, saying so.
bool holds_attachments(const OutputFile *of)
{
    // Writers are matched by their exact name, and one that is not listed counts as able to hold
    // attachments. A new writer that cannot hold them has to be added here.
    static const char *const refusers[] = {"mp4", "mov", "image2"};
    for (const char *r : refusers)
        if (!strcmp(of->ctx->oformat->name, r))
            return false;
    return true;
}

// True tells the caller to stop with an error; the message and the failure cause are set by then.
// Streams of any other type pass at once. The way out names the input file: for a stream of input
// 1 it reads "-map -1:t".
bool refuse_attachment(OutputFile *of, const InputStream *ist)
{
    const char *format = of->ctx->oformat->name;
    if (ist->st->codecpar->codec_type != NXMEDIA_TYPE_ATTACHMENT || holds_attachments(of))
        return false;
    const NXDictionaryEntry *name = nx_dict_get(ist->st->metadata, "filename", nullptr, 0);
    nx_log(of, NX_LOG_ERROR,
           "Stream #%d:%d is an attached file%s%s%s, which %s cannot hold; leave the input's "
           "attachments out with -map -%d:t.\n",
           ist->file->index, ist->index, name ? " ('" : "", name ? name->value : "",
           name ? "')" : "", format, ist->file->index);
    failure_cause_set("stream #%d:%d is an attached file, which %s cannot hold (-map -%d:t leaves "
                      "it out)",
                      ist->file->index, ist->index, format, ist->file->index);
    return true;
}

// Whether ist is its file's only video stream that is not left out: -map
// -N:v after -map N then leaves just it out.
bool only_video_of_its_file(const InputStream *ist)
{
    const InputFile *f = ist->file;
    for (int i = 0; i < f->nb_streams; i++) {
        const InputStream *other = f->streams[i];
        if (other != ist && !discarded(other) &&
            other->st->codecpar->codec_type == NXMEDIA_TYPE_VIDEO)
            return false;
    }
    return true;
}

} // namespace

// Only an attached picture can be refused, and only where the format query answers exactly 0 for
// its codec; any other answer, negative ones included, lets the stream through. On true the
// message and the failure cause are already set, and the caller has to give up the stream.
bool refuse_attached_picture_copy(OutputFile *of, const FileOptions *o, const InputStream *ist)
{
    const NXStream *st = ist->st;
    const char *format = of->ctx->oformat->name;
    // MP4 and MOV keep a cover in the file's own item, by their own rules.
    if (!(st->disposition & NX_DISPOSITION_ATTACHED_PIC) || !strcmp(format, "mp4") ||
        !strcmp(format, "mov") ||
        nx_format_query_codec(of->ctx->oformat, st->codecpar->codec_id,
                              of->ctx->strict_std_compliance) != 0)
        return false;
    const NXDictionaryEntry *name = nx_dict_get(st->metadata, "filename", nullptr, 0);
    // The automatic selection takes a picture only where no other video is.
    char way_out[64] = "-vn";
    // For picture #0:2 under explicit maps, "-map -0:v or -vn" is offered when file 0 has no other
    // video stream in use. If it has one, that advice would drop it as well, so "-map -0:2" names
    // just the picture. Without maps the preset "-vn" stands.
    if (o->nb_stream_maps && only_video_of_its_file(ist))
        snprintf(way_out, sizeof(way_out), "-map -%d:v or -vn", ist->file->index);
    else if (o->nb_stream_maps)
        snprintf(way_out, sizeof(way_out), "-map -%d:%d", ist->file->index, ist->index);
    nx_log(of, NX_LOG_ERROR,
           "Stream #%d:%d is an attached picture (%s%s%s%s), which %s cannot hold; leave it out "
           "with %s.\n",
           ist->file->index, ist->index, name ? "'" : "", name ? name->value : "",
           name ? "', " : "", nx_codec_name(st->codecpar->codec_id), format, way_out);
    failure_cause_set("stream #%d:%d is an attached picture, which %s cannot hold (%s leaves it "
                      "out)",
                      ist->file->index, ist->index, format, way_out);
    return true;
}

namespace {

// At most one member is set, and both null means nothing was found. Candidates are assigned as a
// whole, {group, null} or {null, stream}, so a stream that beats a group also clears it.
struct VideoCandidate {
    InputStreamGroup *group = nullptr;
    InputStream *stream = nullptr;
};

// The media type comes from the graph's output, and no input stream is passed because the frames
// come from the filter.
int map_filter_output(OutputFile *of, const FileOptions *o, OutputFilter *ofp)
{
    return output_stream_setup(of, o, ofp->type, nullptr, ofp, nullptr, nullptr);
}

// A return of 0 means that the entry was dealt with, not that a stream exists: disabled entries,
// switched-off types, unreadable streams and ignored unknown types add nothing. This is why
// map_output_streams still checks the stream count at the end.
int map_manual(OutputFile *of, const FileOptions *o, const StreamMapEntry *map)
{
    if (map->disabled)
        return 0;

    // An entry with a label is settled in this block. The first output with that label wins, in
    // graph order, and the entry's file and stream indexes are not looked at.
    if (map->linklabel) {
        for (int i = 0; i < nb_filter_graphs; i++) {
            FilterGraph *fg = filter_graphs[i];
            for (int j = 0; j < fg->nb_outputs; j++) {
                OutputFilter *ofp = fg->outputs[j];
                if (!ofp->linklabel || strcmp(ofp->linklabel, map->linklabel))
                    continue;
                nx_log(of, NX_LOG_VERBOSE,
                       "Creating output stream from an explicitly mapped complex filtergraph "
                       "%d, output [%s]\n",
                       fg->index, map->linklabel);
                return map_filter_output(of, o, ofp);
            }
        }
        nx_log(of, NX_LOG_FATAL,
               "Output with label '%s' does not exist in any defined filter graph, or was "
               "already used elsewhere.\n",
               map->linklabel);
        return NXERROR(EINVAL);
    }

    InputStream *ist = input_files[map->file_index]->streams[map->stream_index];
    if (discarded(ist)) {
        nx_log(of, NX_LOG_FATAL, "Stream #%d:%d is disabled and cannot be mapped.\n",
               map->file_index, map->stream_index);
        return NXERROR(EINVAL);
    }

    const int type = ist->st->codecpar->codec_type;
    // The switches for leaving out a type apply to explicit maps as well. Testing them ahead of
    // the checks below means that a stream nobody wants cannot log a complaint or end the run.
    if (type_disabled(o, type))
        return 0;
    // An unreadable stream is skipped and the run goes on, while an attachment the format cannot
    // hold ends it. Their order matters: an attachment that is also unreadable is only skipped.
    if (refuse_unreadable(of, ist))
        return 0;
    if (refuse_attachment(of, ist))
        return NXERROR(EINVAL);

    // A type outside the known range is copied with copy_unknown, skipped with a warning with
    // ignore_unknown, and otherwise fatal. If both are set, copy_unknown wins because it is tested
    // first.
    const bool known = type >= 0 && type < NXMEDIA_TYPE_NB;
    if (!known && !copy_unknown) {
        nx_log(of, ignore_unknown ? NX_LOG_WARNING : NX_LOG_FATAL,
               "Cannot map stream #%d:%d - unsupported type.\n", map->file_index,
               map->stream_index);
        if (ignore_unknown)
            return 0;
        nx_log(of, NX_LOG_FATAL,
               "If you want unsupported types ignored instead of failing, please use the "
               "-ignore_unknown option\nIf you want them copied, please use -copy_unknown\n");
        return NXERROR(EINVAL);
    }

    if (map->vs.kind != VIEW_SPEC_NONE && type != NXMEDIA_TYPE_VIDEO) {
        nx_log(of, NX_LOG_ERROR, "View specifier given for mapping a %s input stream\n",
               type_name(type));
        return NXERROR(EINVAL);
    }

    // The view specifier is passed as a pointer into the map entry, and as null when none was
    // given, so the setup can tell "not asked for" from a chosen view.
    return output_stream_setup(of, o, type, ist, nullptr,
                               map->vs.kind != VIEW_SPEC_NONE ? &map->vs : nullptr, nullptr);
}

// On success the caller owns *pdata, which is followed by zero padding that *psize does not count.
// On failure neither output is written and nothing is left to free.
int attachment_read(OutputFile *of, const char *name, uint8_t **pdata, int64_t *psize)
{
    NXIOContext *pb = nullptr;
    int ret = nxio_open2(&pb, name, NXIO_FLAG_READ, &transcoder_interrupt_cb, nullptr);
    if (ret < 0) {
        nx_log(of, NX_LOG_FATAL, "Could not open attachment file %s.\n", name);
        return ret;
    }

    uint8_t *data = nullptr;
    const int64_t len = nxio_size(pb);
    // A negative size is itself an error code and is returned as it is. An empty file has no such
    // code and becomes NXERROR_INVALIDDATA.
    if (len <= 0) {
        nx_log(of, NX_LOG_FATAL, "Could not get size of the attachment %s.\n", name);
        ret = len ? (int)len : NXERROR_INVALIDDATA;
    } else if (len > INT_MAX - kAttachmentPadding) {
        // The length is later passed as an int, and the padding is added to it, so the largest
        // file accepted is INT_MAX - 64 = 2147483583 bytes.
        nx_log(of, NX_LOG_FATAL, "Attachment %s too large.\n", name);
        ret = NXERROR(ERANGE);
    } else if (!(data = static_cast<uint8_t *>(nx_malloc(len + kAttachmentPadding)))) {
        ret = NXERROR(ENOMEM);
    } else {
        ret = nxio_read(pb, data, (int)len);
        if (ret < 0) {
            nx_log(of, NX_LOG_FATAL, "Error reading attachment file %s: %s\n", name,
                   nx_err2str(ret));
        } else if (ret != len) {
            // A short read counts as a failure, so a partly read file is not attached.
            nx_log(of, NX_LOG_FATAL, "Could not read all %ld bytes for attachment file %s\n",
                   (long)len, name);
            ret = NXERROR(EIO);
        } else {
            memset(data + len, 0, kAttachmentPadding);
            ret = 0;
        }
    }
    // Every path after a successful open comes through here, so the file is closed exactly once.
    // If the failure came before the allocation, data is still null when it is freed below.
    nxio_closep(&pb);
    if (ret < 0) {
        nx_free(data);
        return ret;
    }
    *pdata = data;
    *psize = len;
    return 0;
}

int map_attachment(OutputFile *of, const FileOptions *o, const char *name)
{
    // As for an input's attachment: refused here, naming the file, rather
    // than by the writer's header with a line that names neither.
    if (!holds_attachments(of)) {
        const char *format = of->ctx->oformat->name;
        nx_log(of, NX_LOG_ERROR,
               "The file '%s' given to -attach cannot be written: %s cannot hold an attached "
               "file.\n",
               name, format);
        failure_cause_set("-attach '%s': %s cannot hold an attached file", name, format);
        return NXERROR(EINVAL);
    }
    uint8_t *data = nullptr;
    int64_t len = 0;
    int ret = attachment_read(of, name, &data, &len);
    if (ret < 0)
        return ret;

    nx_log(of, NX_LOG_VERBOSE, "Creating attachment stream from file %s\n", name);

    // Copied before the output stream is created, so running out of memory here does not leave
    // behind a stream without its contents.
    char *attachment_filename = nx_strdup(name);
    if (!attachment_filename) {
        nx_free(data);
        return NXERROR(ENOMEM);
    }

    OutputStream *ost;
    ret = output_stream_setup(of, o, NXMEDIA_TYPE_ATTACHMENT, nullptr, nullptr, nullptr, &ost);
    if (ret < 0) {
        nx_free(attachment_filename);
        nx_free(data);
        return ret;
    }

    // Both buffers are handed to the output stream here. Setting the metadata below can still
    // fail, but that path must not free them, since the stream already points at them.
    ost->attachment_filename = attachment_filename;
    ost->par_in->extradata = data;
    ost->par_in->extradata_size = (int)len;

    // Only the last part of the path is stored: "fonts/a.ttf" becomes "a.ttf", and a name without
    // a slash is kept whole. A filename already in the stream's metadata is not replaced.
    const char *p = strrchr(name, '/');
    return nx_dict_set(&ost->st->metadata, "filename", p && *p ? p + 1 : name,
                       NX_DICT_NO_OVERWRITE);
}

// Subtitle streams whose source decoder fixes durations get heartbeats
// from every other stream of the file that asks to send them.
int link_sub_heartbeats(OutputFile *of)
{
    // Looks at each ordered pair of streams once and skips a stream paired with itself. The target
    // must be a subtitle that is being encoded and comes from an input stream with
    // fix_sub_duration; a copied subtitle has no encoder and gets no heartbeat.
    for (int src = 0; src < of->nb_streams; src++) {
        OutputStream *src_ost = of->streams[src];
        if (!src_ost->fix_sub_duration_heartbeat)
            continue;
        for (int dst = 0; dst < of->nb_streams; dst++) {
            OutputStream *dst_ost = of->streams[dst];
            if (src_ost == dst_ost || dst_ost->type != NXMEDIA_TYPE_SUBTITLE ||
                !dst_ost->enc || !dst_ost->ist || !dst_ost->ist->fix_sub_duration)
                continue;
            const int ret = scheduler_mux_sub_heartbeat(of->sch, of->sch_idx, src_ost->sch_idx,
                                                        dst_ost->sch_idx_src);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

int hand_over_pad_filters(OutputFile *of, const FileOptions *o)
{
    // Video is searched for in the whole file first, because an audio stream may stand ahead of
    // the video. The stream list must be complete when this runs.
    bool has_video = false;
    for (int i = 0; i < of->nb_streams; i++)
        has_video |= of->streams[i]->type == NXMEDIA_TYPE_VIDEO;

    // Padding can extend audio with silence without end. It is handed over only where -shortest
    // and a video stream are there to end the output, and only for audio that passes through a
    // filter.
    if (o->shortest && has_video) {
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream *ost = of->streams[i];
            if (ost->type != NXMEDIA_TYPE_AUDIO || !ost->filter || !ost->apad)
                continue;
            // The filter gets a copy of its own, and any earlier one is freed first so that it
            // does not leak.
            nx_freep(&ost->filter->apad);
            ost->filter->apad = nx_strdup(ost->apad);
            if (!ost->filter->apad)
                return NXERROR(ENOMEM);
        }
    }
    // Cleared on every stream, including those that handed nothing over. Only the pointer is
    // dropped; the string itself is not freed here.
    for (int i = 0; i < of->nb_streams; i++)
        of->streams[i]->apad = nullptr;
    return 0;
}

} // namespace

// Chooses in two rounds. Inside a file the default mark counts; between files it is taken off
// again, so one input's mark cannot beat a larger picture in another. Say file 0 has a default
// 1280x720 stream (5921600) and a plain 1920x1080 one (2073600): the first wins there, then
// competes as 921600 and loses to a 1920x1080 stream of file 1.
int create_video_stream(OutputFile *of, const FileOptions *o)
{
    NXFormatContext *oc = of->ctx;
    if (nx_guess_codec(oc->oformat, nullptr, oc->url, nullptr, NXMEDIA_TYPE_VIDEO) ==
        NX_CODEC_ID_NONE)
        return 0;

    // A format that answers its own video codec with the APIC tag stores video only as attached
    // pictures. For such a format the loop below takes attached pictures and ignores ordinary
    // video.
    const bool want_attached_pic =
        nx_format_query_codec(oc->oformat, oc->oformat->video_codec, 0) ==
        (int)NXMKTAG('A', 'P', 'I', 'C');

    VideoCandidate best;
    // Comparisons with the best scores are strict and start from 0. The earlier of two equal
    // candidates is kept, and one that scores 0, with no size known and no bonus, is not chosen.
    int64_t best_score = 0;
    InputStream *unreadable = nullptr;
    for (int i = 0; i < nb_input_files; i++) {
        InputFile *ifile = input_files[i];
        VideoCandidate file_best;
        int64_t file_best_score = 0;

        // Groups are scored ahead of the file's plain streams, so a grid keeps its place against a
        // stream with an equal score. A group without a graph cannot deliver a picture and is
        // passed over.
        for (int j = 0; j < ifile->nb_stream_groups; j++) {
            InputStreamGroup *istg = ifile->stream_groups[j];
            if (!istg->fg || istg->stg->type != NX_STREAM_GROUP_PARAMS_TILE_GRID)
                continue;
            const int64_t score = tile_grid_score(istg);
            if (score > file_best_score) {
                file_best_score = score;
                file_best = {istg, nullptr};
            }
        }

        for (int j = 0; j < ifile->nb_streams; j++) {
            InputStream *ist = ifile->streams[j];
            const NXCodecParameters *par = ist->st->codecpar;
            if (discarded(ist) || par->codec_type != NXMEDIA_TYPE_VIDEO)
                continue;
            // Set aside before scoring, so an unreadable stream cannot push out a readable one.
            // Only the last one met is remembered, for the report at the end.
            if (nx_stream_unreadable(ist->st)) {
                unreadable = ist;
                continue;
            }
            // An enhancement layer is no use without the stream it refines, so it is not a choice
            // of its own. A codec without a descriptor cannot be judged and stays in.
            const NXCodecDescriptor *desc = nx_codec_descriptor_by_id(par->codec_id);
            if (desc && (desc->props & NX_CODEC_PROP_ENHANCEMENT))
                continue;

            int64_t score = (int64_t)par->width * par->height;
            if (has_new_packets(ist->st))
                score += kScoreNewPackets;
            if (ist->st->disposition & NX_DISPOSITION_DEFAULT)
                score += kScoreDefault;

            const bool attached_pic = ist->st->disposition & NX_DISPOSITION_ATTACHED_PIC;
            if (want_attached_pic) {
                if (attached_pic && score > file_best_score) {
                    file_best_score = score;
                    file_best = {nullptr, ist};
                }
            } else {
                // A cover picture is only taken when nothing else scored.
                if (attached_pic)
                    score = 1;
                if (score > file_best_score) {
                    file_best_score = score;
                    file_best = {nullptr, ist};
                }
            }
        }

        if (file_best.group) {
            if (file_best.group->stg->disposition & NX_DISPOSITION_DEFAULT)
                file_best_score -= kScoreDefault;
        } else if (file_best.stream) {
            // The bonus comes off only where it is still part of the score. A cover among ordinary
            // video was reset to 1, which dropped its bonus; subtracting here would give -4999999,
            // and it could not be chosen even as the only picture.
            const int disp = file_best.stream->st->disposition;
            if ((disp & NX_DISPOSITION_DEFAULT) &&
                (want_attached_pic || !(disp & NX_DISPOSITION_ATTACHED_PIC)))
                file_best_score -= kScoreDefault;
        }
        if ((file_best.group || file_best.stream) && file_best_score > best_score) {
            best_score = file_best_score;
            best = file_best;
        }
    }

    if (best.group) {
        FilterGraph *fg = best.group->fg;
        // Only outputs[0] is used below, so a second output of such a graph would be lost without
        // notice.
        nx_assert0(fg->nb_outputs == 1);
        nx_log(of, NX_LOG_VERBOSE,
               "Creating output stream from stream group derived complex filtergraph %d.\n",
               fg->index);
        return map_filter_output(of, o, fg->outputs[0]);
    }
    if (best.stream)
        return output_stream_setup(of, o, NXMEDIA_TYPE_VIDEO, best.stream, nullptr, nullptr,
                                   nullptr);
    // Only a stream that cannot be read would have been chosen.
    if (unreadable)
        refuse_unreadable(of, unreadable);
    return 0;
}

// Uses the same two rounds as create_video_stream, with the channel count in place of the area. A
// default stereo stream (5000002) beats a 6-channel one inside its file, but against another file
// it counts as 2 again. With both bonuses the sum stays near 105 million, so an int is enough.
int create_audio_stream(OutputFile *of, const FileOptions *o)
{
    NXFormatContext *oc = of->ctx;
    if (nx_guess_codec(oc->oformat, nullptr, oc->url, nullptr, NXMEDIA_TYPE_AUDIO) ==
        NX_CODEC_ID_NONE)
        return 0;

    InputStream *best = nullptr;
    InputStream *unreadable = nullptr;
    int best_score = 0;
    for (int i = 0; i < nb_input_files; i++) {
        InputFile *ifile = input_files[i];
        InputStream *file_best = nullptr;
        int file_best_score = 0;
        for (int j = 0; j < ifile->nb_streams; j++) {
            InputStream *ist = ifile->streams[j];
            const NXCodecParameters *par = ist->st->codecpar;
            if (discarded(ist) || par->codec_type != NXMEDIA_TYPE_AUDIO)
                continue;
            if (nx_stream_unreadable(ist->st)) {
                unreadable = ist;
                continue;
            }
            int score = par->ch_layout.nb_channels;
            if (has_new_packets(ist->st))
                score += (int)kScoreNewPackets;
            if (ist->st->disposition & NX_DISPOSITION_DEFAULT)
                score += (int)kScoreDefault;
            if (score > file_best_score) {
                file_best_score = score;
                file_best = ist;
            }
        }
        if (!file_best)
            continue;
        if (file_best->st->disposition & NX_DISPOSITION_DEFAULT)
            file_best_score -= (int)kScoreDefault;
        if (file_best_score > best_score) {
            best_score = file_best_score;
            best = file_best;
        }
    }
    // An unreadable stream is reported only when no other could be chosen. The result is still 0,
    // so the remaining media types get their turn.
    if (!best) {
        if (unreadable)
            refuse_unreadable(of, unreadable);
        return 0;
    }
    return output_stream_setup(of, o, NXMEDIA_TYPE_AUDIO, best, nullptr, nullptr, nullptr);
}

// Takes the first suitable subtitle in input order, without scores, and stops there. A codec named
// by the user makes any subtitle suitable; otherwise the format's default encoder must exist and
// match the kind of the input.
int create_subtitle_stream(OutputFile *of, const FileOptions *o)
{
    NXFormatContext *oc = of->ctx;
    const char *subtitle_codec_name = option_list_value_for_type_letter(&o->codec, 's');
    const NXCodecID default_id =
        nx_guess_codec(oc->oformat, nullptr, oc->url, nullptr, NXMEDIA_TYPE_SUBTITLE);
    const NXCodec *encoder = nx_codec_find_encoder(default_id);
    if (!encoder && !subtitle_codec_name)
        return 0;

    const NXCodecDescriptor *output_desc = encoder ? nx_codec_descriptor_by_id(encoder->id)
                                                   : nullptr;
    const int sub_props = NX_CODEC_PROP_TEXT_SUB | NX_CODEC_PROP_BITMAP_SUB;
    for (InputStream *ist = input_streams_next(nullptr); ist; ist = input_streams_next(ist)) {
        if (ist->st->codecpar->codec_type != NXMEDIA_TYPE_SUBTITLE || discarded(ist))
            continue;
        bool take = subtitle_codec_name != nullptr;
        const NXCodecDescriptor *input_desc =
            nx_codec_descriptor_by_id(ist->st->codecpar->codec_id);
        // Text and bitmap subtitles are kept apart: a text input for a bitmap encoder shares no
        // property and is skipped. If either side has neither property its kind is unknown, and
        // the stream is taken.
        if (!take && input_desc && output_desc) {
            const int input_props = input_desc->props & sub_props;
            const int output_props = output_desc->props & sub_props;
            take = (input_props & output_props) || !input_props || !output_props;
        }
        if (take)
            return output_stream_setup(of, o, NXMEDIA_TYPE_SUBTITLE, ist, nullptr, nullptr,
                                       nullptr);
    }
    return 0;
}

// Unlike the other automatic choices, this one adds every input stream with a matching codec. The
// codec must be exactly the one guessed for the format, and the first setup that fails ends the
// loop.
int create_data_stream(OutputFile *of, const FileOptions *o)
{
    NXFormatContext *oc = of->ctx;
    const NXCodecID codec_id =
        nx_guess_codec(oc->oformat, nullptr, oc->url, nullptr, NXMEDIA_TYPE_DATA);
    if (codec_id == NX_CODEC_ID_NONE)
        return 0;

    for (InputStream *ist = input_streams_next(nullptr); ist; ist = input_streams_next(ist)) {
        if (discarded(ist) || ist->st->codecpar->codec_type != NXMEDIA_TYPE_DATA ||
            ist->st->codecpar->codec_id != codec_id)
            continue;
        const int ret =
            output_stream_setup(of, o, NXMEDIA_TYPE_DATA, ist, nullptr, nullptr, nullptr);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Streams are added in the order of the steps below, so moving a step changes the order of the
// output's streams. Any negative result ends the mapping at once, and streams added before it stay
// in of.
int map_output_streams(OutputFile *of, const FileOptions *o)
{
    // Indexed by media type, in the order the automatic choices run.
    static int (*const auto_choice[])(OutputFile *, const FileOptions *) = {
        create_video_stream,
        create_audio_stream,
        create_data_stream,
        create_subtitle_stream,
    };
    // One bit for each media type, matching the table's index: -vn together with -sn sets bits 0
    // and 3. The flags must be 0 or 1, since a larger value would shift into another type's bit.
    unsigned auto_disable = (o->vn << NXMEDIA_TYPE_VIDEO) | (o->an << NXMEDIA_TYPE_AUDIO) |
                            (o->dn << NXMEDIA_TYPE_DATA) | (o->sn << NXMEDIA_TYPE_SUBTITLE);
    int ret;

    for (int i = 0; i < nb_filter_graphs; i++) {
        FilterGraph *fg = filter_graphs[i];
        for (int j = 0; j < fg->nb_outputs; j++) {
            OutputFilter *ofp = fg->outputs[j];
            // Labelled outputs are left for -map entries to pick by name, and bound ones are
            // passed over.
            if (ofp->linklabel || ofp->bound)
                continue;
            // A graph that delivers video therefore stops the automatic choice of video, while
            // audio is still chosen. Only the automatic branch reads these bits; an explicit map
            // can add another stream of the same type.
            auto_disable |= 1u << ofp->type;
            nx_log(of, NX_LOG_VERBOSE,
                   "Creating output stream from unlabeled output of complex filtergraph %d.",
                   fg->index);
            // Continues the line begun above, which has no newline yet; the separate "\n" below
            // ends it in either case.
            if (!o->nb_stream_maps)
                nx_log(of, NX_LOG_VERBOSE, " This overrides automatic %s mapping.",
                       type_name(ofp->type));
            nx_log(of, NX_LOG_VERBOSE, "\n");
            ret = map_filter_output(of, o, ofp);
            if (ret < 0)
                return ret;
        }
    }

    if (!o->nb_stream_maps) {
        nx_log(of, NX_LOG_VERBOSE, "No explicit maps, mapping streams automatically...\n");
        stream_auto_selection_note();
        // The table ends at subtitles, so attachments of the inputs are not picked automatically
        // and need an explicit map.
        for (int type = 0; type < (int)NX_ARRAY_ELEMS(auto_choice); type++) {
            if (auto_disable & (1u << type))
                continue;
            ret = auto_choice[type](of, o);
            if (ret < 0)
                return ret;
        }
    } else {
        nx_log(of, NX_LOG_VERBOSE, "Adding streams from explicit maps...\n");
        for (int i = 0; i < o->nb_stream_maps; i++) {
            ret = map_manual(of, o, &o->stream_maps[i]);
            if (ret < 0)
                return ret;
        }
    }

    for (int i = 0; i < o->nb_attachments; i++) {
        ret = map_attachment(of, o, o->attachments[i]);
        if (ret < 0)
            return ret;
    }

    // Both this step and the next look across all streams of the file, so they have to follow the
    // last step that adds one.
    ret = link_sub_heartbeats(of);
    if (ret < 0)
        return ret;
    ret = hand_over_pad_filters(of, o);
    if (ret < 0)
        return ret;

    // Reached without an earlier error when nothing matched or when every mapped stream was
    // skipped. Formats flagged NXFMT_NOSTREAMS may be empty and pass.
    if (!of->ctx->nb_streams && !(of->ctx->oformat->flags & NXFMT_NOSTREAMS)) {
        nx_dump_format(of->ctx, nb_output_files - 1, of->ctx->url, 1);
        nx_log(of, NX_LOG_ERROR, "Output file does not contain any stream\n");
        // What the inputs lost, or the stream they cannot read, is the
        // input's error.
        char damage[512];
        if (input_damage_describe(damage, sizeof(damage))) {
            failure_cause_set("no stream matches this output's selection: %s", damage);
            return NXERROR_INVALIDDATA;
        }
        failure_cause_set("no stream matches this output's selection: nothing to write");
        return NXERROR(EINVAL);
    }
    return 0;
}
