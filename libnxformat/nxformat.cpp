// Format contexts: allocation and release, URLs and protocol lists, streams,
// stream groups and programs.
#include <climits>
#include <cstring>
#include <memory>

#include "libnxcodec/bsf.h"
#include "libnxcodec/parser.h"
#include "libnxformat/internal.h"
#include "libnxformat/url_utils.h"
#include "libnxutil/error.h"
#include "libnxutil/iamf.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/nxstring.h"

namespace {

// Builds and tears down format contexts and what hangs from them: streams, stream groups,
// programs, URLs and protocol lists. A context or stream is one allocation with a public and an
// internal part; callers hold the public struct, and kr_fci and kr_sti lead from it to the
// internal one. A new context gets default callbacks that open I/O under its protocol lists and
// close it again. Streams, groups and programs are added by growing an array in the context, which
// owns them until nx_format_free_context releases them.
int io_open_default(NXFormatContext *s, NXIOContext **pb, const char *url, int flags,
                    NXDictionary **options)
{
    int loglevel = NX_LOG_INFO;
    if (!strcmp(url, s->url ? s->url : "") ||
        (s->iformat && !strcmp(s->iformat->name, "image2")) ||
        (s->oformat && !strcmp(s->oformat->name, "image2")))
        loglevel = NX_LOG_DEBUG;
    nx_log(s, loglevel, "Opening '%s' for %s\n", url,
           (flags & NXIO_FLAG_WRITE) ? "writing" : "reading");
    return nxio_open_whitelist(pb, url, flags, &s->interrupt_callback, options,
                               s->protocol_whitelist, s->protocol_blacklist);
}

int io_close2_default(NXFormatContext *, NXIOContext *pb)
{
    return nxio_close(pb);
}

// Lets a unique_ptr release a half-built stream together with the members it already has.
struct StreamDeleter {
    void operator()(NXStream *st) const { kr_format_free_stream(&st); }
};

// Accepts a null program. The stream indexes are plain numbers, so no stream is touched.
void free_program(NXProgram **pprogram)
{
    NXProgram *program = *pprogram;
    if (!program)
        return;
    nx_dict_free(&program->metadata);
    nx_freep(&program->stream_index);
    nx_freep(pprogram);
}

} // namespace

NXFormatContext *nxformat_alloc_context(void)
{
    auto *full = static_cast<KRFormatContextFull *>(nx_mallocz(sizeof(KRFormatContextFull)));
    if (!full)
        return nullptr;
    NXFormatContext *s = &full->pub;
    KRFormatContextInternal *fci = &full->fci;
    s->class_record = nx_format_get_class();
    s->io_open = io_open_default;
    s->io_close2 = io_close2_default;
    nx_opt_set_defaults(s);

    fci->pkt = nx_packet_create();
    fci->parse_pkt = nx_packet_create();
    if (!fci->pkt || !fci->parse_pkt) {
        // The normal release path also serves this half-built context: the block was zeroed, so
        // the counts are zero and no array is walked.
        nx_format_free_context(s);
        return nullptr;
    }
    fci->shortest_end = NX_NOPTS_VALUE;
    return s;
}

void nx_format_free_context(NXFormatContext *s)
{
    if (!s)
        return;
    KRFormatContextInternal *fci = kr_fci(s);

    // Runs first, while streams, options and private data still exist, and only for a muxer that
    // was initialised.
    if (s->oformat && s->oformat->deinit && fci->initialized)
        s->oformat->deinit(s);

    nx_opt_free(s);
    // Options stored inside priv_data have to be released while that block still exists; the block
    // itself goes further down.
    if (s->iformat && s->iformat->priv_class && s->priv_data)
        nx_opt_free(s->priv_data);
    if (s->oformat && s->oformat->priv_class && s->priv_data)
        nx_opt_free(s->priv_data);

    for (unsigned i = 0; i < s->nb_streams; i++)
        kr_format_free_stream(&s->streams[i]);
    for (unsigned i = 0; i < s->nb_stream_groups; i++)
        kr_format_free_stream_group(&s->stream_groups[i]);
    // The count must be zero before kr_flush_packet_queues runs below: it loops over nb_streams,
    // and by then the streams and their array are gone.
    s->nb_streams = 0;
    s->nb_stream_groups = 0;

    for (unsigned i = 0; i < s->nb_programs; i++)
        free_program(&s->programs[i]);
    nx_freep(&s->programs);
    s->nb_programs = 0;
    nx_freep(&s->priv_data);
    // The test uses the count before the decrement, the body the count after it: two chapters are
    // freed as index 1, then 0, and none skips the loop.
    while (s->nb_chapters--) {
        nx_dict_free(&s->chapters[s->nb_chapters]->metadata);
        nx_freep(&s->chapters[s->nb_chapters]);
    }
    nx_freep(&s->chapters);
    nx_dict_free(&s->metadata);
    nx_dict_free(&fci->id3v2_meta);
    nx_packet_destroy(&fci->pkt);
    nx_packet_destroy(&fci->parse_pkt);
    kr_packet_list_free(&fci->packet_buffer);
    nx_freep(&s->streams);
    nx_freep(&s->stream_groups);
    if (s->iformat)
        kr_flush_packet_queues(s);
    nx_freep(&s->url);
    nx_freep(&s->name);
    // The cast gives back the pointer that was allocated only as long as pub is the first member
    // of KRFormatContextFull.
    nx_free(reinterpret_cast<KRFormatContextFull *>(s));
}

// Drops the packets queued on an input context; output contexts are left alone. The per-stream
// counters and first_queued are reset along with the lists, as they would otherwise describe
// packets that were just freed.
void kr_flush_packet_queues(NXFormatContext *s)
{
    KRFormatContextInternal *fci = kr_fci(s);
    if (kr_is_output(s))
        return;
    kr_packet_list_free(&fci->parse_queue);
    kr_packet_list_free(&fci->packet_buffer);
    for (unsigned i = 0; i < s->nb_streams; i++) {
        kr_sti(s->streams[i])->queued_packets = 0;
        kr_sti(s->streams[i])->first_queued = nullptr;
    }
    kr_packet_list_free(&fci->raw_packet_buffer);
    fci->raw_packet_buffer_size = 0;
}

// Takes ownership of url, which must be heap memory that nx_freep can release. It must not be
// s->url itself, because the old string is freed before the new pointer is stored.
void kr_format_set_url(NXFormatContext *s, char *url)
{
    nx_assert0(url);
    nx_freep(&s->url);
    s->url = url;
}

// Checks the URL's protocol against the whitelist, then the blacklist; a list that is not set
// restricts nothing. With the whitelist "file,crypto", an http URL gives EINVAL. The URL is
// replaced only after the checks and the copy succeed, so a failure keeps the old one, and passing
// s->url itself works.
int kr_format_check_set_url(NXFormatContext *s, const char *url)
{
    char proto[64];
    nx_assert0(url);
    nx_url_split(proto, sizeof(proto), nullptr, 0, nullptr, 0, nullptr, nullptr, 0, url);

    if (s->protocol_whitelist && !nx_match_list(proto, s->protocol_whitelist, ',')) {
        nx_log(s, NX_LOG_ERROR, "Protocol '%s' not on whitelist '%s'!\n", proto,
               s->protocol_whitelist);
        return NXERROR(EINVAL);
    }
    if (s->protocol_blacklist && nx_match_list(proto, s->protocol_blacklist, ',')) {
        nx_log(s, NX_LOG_ERROR, "Protocol '%s' on blacklist '%s'!\n", proto,
               s->protocol_blacklist);
        return NXERROR(EINVAL);
    }
    char *copy = nx_strdup(url);
    if (!copy)
        return NXERROR(ENOMEM);
    kr_format_set_url(s, copy);
    return 0;
}

// The four lists of dst must still be unset, since overwriting them would leak the old strings.
// Lists missing in src stay null in dst. After ENOMEM the copies already made remain in dst.
int kr_copy_whiteblacklists(NXFormatContext *dst, const NXFormatContext *src)
{
    nx_assert0(!dst->codec_whitelist && !dst->format_whitelist && !dst->protocol_whitelist &&
               !dst->protocol_blacklist);
    // Entry i of this table is copied to entry i of the next one, so both must name the fields in
    // the same order.
    char *const *from[] = {&src->codec_whitelist, &src->format_whitelist,
                           &src->protocol_whitelist, &src->protocol_blacklist};
    char **to[] = {&dst->codec_whitelist, &dst->format_whitelist, &dst->protocol_whitelist,
                   &dst->protocol_blacklist};
    for (int i = 0; i < 4; i++) {
        if (!*from[i])
            continue;
        *to[i] = nx_strdup(*from[i]);
        if (!*to[i]) {
            nx_log(dst, NX_LOG_ERROR, "Failed to duplicate black/whitelist\n");
            return NXERROR(ENOMEM);
        }
    }
    return 0;
}

// Closes through the context's io_close2 callback, so a caller that replaces io_open can supply
// the matching close. *pb is cleared even when closing fails; a second call then does nothing and
// returns 0.
int kr_format_io_close(NXFormatContext *s, NXIOContext **pb)
{
    int ret = 0;
    if (*pb) {
        ret = s->io_close2(s, *pb);
        *pb = nullptr;
    }
    return ret;
}

// Streams.

void kr_format_free_stream(NXStream **pst)
{
    // Null is accepted, and so is a stream that nx_format_new_stream gave up on halfway.
    NXStream *st = *pst;
    if (!st)
        return;
    KRStreamInternal *sti = kr_sti(st);

    if (st->attached_pic.data)
        nx_packet_clear(&st->attached_pic);
    nx_parser_close(sti->parser);
    sti->parser = nullptr;
    nx_codec_context_free(&sti->avctx);
    nx_bsf_free(&sti->bsfc);
    nx_freep(&sti->index_entries);
    nx_freep(&sti->probe_data.buf);
    nx_packet_destroy(&sti->pkt);
    nx_bsf_free(&sti->extract_extradata.bsf);
    // nx_format_new_stream allocates info just for input contexts, hence the test. duration_error
    // hangs from info and has to go first.
    if (sti->info) {
        nx_freep(&sti->info->duration_error);
        nx_freep(&sti->info);
    }
    nx_dict_free(&st->metadata);
    nx_codec_params_destroy(&st->codecpar);
    nx_freep(&st->priv_data);
    nx_free(reinterpret_cast<KRStreamFull *>(st));
    *pst = nullptr;
}

// Appends a stream that the context owns; the codec argument is ignored. Returns null at the
// max_streams limit or when memory runs out. nb_streams grows only in the last step, so a failure
// leaves the existing streams as they were.
NXStream *nx_format_new_stream(NXFormatContext *s, const NXCodec *)
{
    if (s->nb_streams >= static_cast<unsigned>(s->max_streams)) {
        nx_log(s, NX_LOG_ERROR,
               "Number of streams exceeds max_streams parameter (%d), see the documentation "
               "if you wish to increase it\n",
               s->max_streams);
        return nullptr;
    }
    NXStream **streams = static_cast<NXStream **>(
        nx_realloc_array(s->streams, s->nb_streams + 1, sizeof(NXStream *)));
    if (!streams)
        return nullptr;
    // Stored at once because the array may have moved. If a later step fails, the extra slot lies
    // beyond nb_streams and is simply not used.
    s->streams = streams;

    auto *full = static_cast<KRStreamFull *>(nx_mallocz(sizeof(KRStreamFull)));
    if (!full)
        return nullptr;
    NXStream *st = &full->pub;
    KRStreamInternal *sti = &full->sti;
    // From here on an early return frees the stream through the guard, until release() hands it to
    // the context.
    std::unique_ptr<NXStream, StreamDeleter> guard(st);
    st->class_record = nx_stream_get_class();
    st->codecpar = nx_codec_params_create();
    sti->pkt = nx_packet_create();
    if (!st->codecpar || !sti->pkt)
        return nullptr;
    nx_packet_init_defaults(&st->attached_pic);
    st->attached_pic.data = nullptr;
    st->attached_pic.size = 0;

    // Input streams get a codec context and probing data. Their default clock has 33 bits at 90
    // kHz, which wraps after 2^33 / 90000, about 95443 seconds or 26.5 hours.
    if (s->iformat) {
        sti->avctx = nx_codec_context_alloc(nullptr);
        if (!sti->avctx)
            return nullptr;
        sti->info = static_cast<KRStreamInfo *>(nx_mallocz(sizeof(*sti->info)));
        if (!sti->info)
            return nullptr;
        sti->info->last_dts = NX_NOPTS_VALUE;
        sti->info->fps_first_dts = NX_NOPTS_VALUE;
        sti->info->fps_last_dts = NX_NOPTS_VALUE;
        // Until a demuxer sets its own, streams count in 90 kHz units.
        kr_set_pts_info(st, 33, 1, 90000);
        sti->cur_dts = KR_RELATIVE_TS_BASE;
    } else {
        sti->cur_dts = NX_NOPTS_VALUE;
        sti->written_end = NX_NOPTS_VALUE;
    }

    // The index is the position in s->streams. It stays true because kr_remove_stream takes
    // streams off the end only.
    st->index = static_cast<int>(s->nb_streams);
    st->start_time = NX_NOPTS_VALUE;
    st->duration = NX_NOPTS_VALUE;
    sti->first_dts = NX_NOPTS_VALUE;
    sti->probe_packets = s->max_probe_packets;
    sti->pts_wrap_reference = NX_NOPTS_VALUE;
    sti->pts_wrap_behavior = 0;
    sti->last_IP_pts = NX_NOPTS_VALUE;
    sti->last_dts_for_order_check = NX_NOPTS_VALUE;
    for (int i = 0; i < KR_MAX_REORDER_DELAY + 1; i++)
        sti->pts_buffer[i] = NX_NOPTS_VALUE;
    st->sample_aspect_ratio = NXRational{0, 1};
    sti->transferred_mux_tb = NXRational{0, 1};
    sti->fmtctx = s;
    kr_mark_context_update(s, st);

    s->streams[s->nb_streams++] = guard.release();
    return st;
}

// Sets the time base in lowest terms: 1000/25000 is stored as 1/25, and the log names 1000 as the
// removed factor. When the reduced fraction cannot be exact within INT_MAX, a warning is logged
// and the approximation is used.
void kr_set_pts_info(NXStream *st, int pts_wrap_bits, unsigned int pts_num,
                     unsigned int pts_den)
{
    KRStreamInternal *sti = kr_sti(st);
    NXRational new_tb;
    if (nx_reduce(&new_tb.num, &new_tb.den, pts_num, pts_den, INT_MAX)) {
        if (static_cast<unsigned>(new_tb.num) != pts_num)
            nx_log(nullptr, NX_LOG_DEBUG, "st:%d removing common factor %d from timebase\n",
                   st->index, pts_num / new_tb.num);
    } else {
        nx_log(nullptr, NX_LOG_WARNING, "st:%d has too large timebase, reducing\n", st->index);
    }

    // Catches a zero numerator or denominator. The stream then keeps its previous time base and
    // wrap bits, and the caller learns of it only from the log.
    if (new_tb.num <= 0 || new_tb.den <= 0) {
        nx_log(nullptr, NX_LOG_ERROR, "Ignoring attempt to set invalid timebase %d/%d for st:%d\n",
               new_tb.num, new_tb.den, st->index);
        return;
    }
    st->time_base = new_tb;
    // The codec context holds its own copy of the time base, which has to follow the stream's.
    if (sti->avctx)
        sti->avctx->pkt_timebase = new_tb;
    st->pts_wrap_bits = pts_wrap_bits;
}

// Only the newest stream can be removed, which the assertions enforce; taking out another would
// break the match between index and position. The stream is freed, so st is invalid afterwards.
void kr_remove_stream(NXFormatContext *s, NXStream *st)
{
    nx_assert0(s->nb_streams > 0);
    nx_assert0(s->streams[s->nb_streams - 1] == st);
    kr_format_free_stream(&s->streams[--s->nb_streams]);
}

// Appends a copy of src to dst_ctx. The index is not copied: it comes from the position in
// dst_ctx, so it may differ from that of src.
NXStream *kr_stream_clone(NXFormatContext *dst_ctx, const NXStream *src)
{
    NXStream *st = nx_format_new_stream(dst_ctx, nullptr);
    if (!st)
        return nullptr;

    st->id = src->id;
    st->time_base = src->time_base;
    st->start_time = src->start_time;
    st->duration = src->duration;
    st->nb_frames = src->nb_frames;
    st->disposition = src->disposition;
    st->discard = src->discard;
    st->sample_aspect_ratio = src->sample_aspect_ratio;
    st->avg_frame_rate = src->avg_frame_rate;
    st->event_flags = src->event_flags;
    st->r_frame_rate = src->r_frame_rate;
    st->pts_wrap_bits = src->pts_wrap_bits;

    int ret = nx_dict_copy(&st->metadata, src->metadata, 0);
    // Each copy runs only if the one before succeeded, so ret holds the first error for the single
    // check below.
    if (ret >= 0)
        ret = nx_codec_params_copy(st->codecpar, src->codecpar);
    if (ret >= 0 && src->attached_pic.data)
        ret = nx_packet_ref(&st->attached_pic, &src->attached_pic);
    if (ret < 0) {
        // Allowed here because the stream was just appended and is therefore the last one.
        kr_remove_stream(dst_ctx, st);
        return nullptr;
    }
    return st;
}

// Stream groups.

const char *nx_stream_group_name(int type)
{
    switch (type) {
    case NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT:
        return "IAMF Audio Element";
    case NX_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION:
        return "IAMF Mix Presentation";
    case NX_STREAM_GROUP_PARAMS_TILE_GRID:
        return "Tile Grid";
    case NX_STREAM_GROUP_PARAMS_LCEVC:
        return "LCEVC (Split video and enhancement)";
    // An unknown type has no name, so callers must be ready for null.
    default:
        return nullptr;
    }
}

void kr_format_free_stream_group(NXStreamGroup **pstg)
{
    NXStreamGroup *stg = *pstg;
    if (!stg)
        return;
    // Frees just the array of pointers; the streams in it belong to the format context.
    nx_free(stg->streams);
    nx_dict_free(&stg->metadata);
    nx_freep(&stg->priv_data);
    // The type decides which member of params is released, so it must match the payload that was
    // allocated.
    switch (stg->type) {
    case NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT:
        nx_iamf_audio_element_free(&stg->params.iamf_audio_element);
        break;
    case NX_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION:
        nx_iamf_mix_presentation_free(&stg->params.iamf_mix_presentation);
        break;
    case NX_STREAM_GROUP_PARAMS_TILE_GRID:
        // The payload is missing when its allocation failed in nx_stream_group_create, which
        // cleans up through this function.
        if (stg->params.tile_grid) {
            nx_opt_free(stg->params.tile_grid);
            nx_freep(&stg->params.tile_grid->offsets);
            nx_side_data_array_free(&stg->params.tile_grid->coded_side_data,
                                    &stg->params.tile_grid->nb_coded_side_data);
            nx_freep(&stg->params.tile_grid);
        }
        break;
    case NX_STREAM_GROUP_PARAMS_LCEVC:
        if (stg->params.lcevc) {
            nx_opt_free(stg->params.lcevc);
            nx_freep(&stg->params.lcevc);
        }
        break;
    default:
        break;
    }
    nx_freep(pstg);
}

void kr_remove_stream_group(NXFormatContext *s, NXStreamGroup *stg)
{
    // As with streams, only the last group can go, so that index and position keep matching.
    nx_assert0(s->nb_stream_groups > 0);
    nx_assert0(s->stream_groups[s->nb_stream_groups - 1] == stg);
    kr_format_free_stream_group(&s->stream_groups[--s->nb_stream_groups]);
}

// Creates a group with the payload its type calls for and appends it to the context. Null means an
// unknown type, a failed allocation or a rejected option; the group count is then unchanged.
NXStreamGroup *nx_stream_group_create(NXFormatContext *s, NXStreamGroupParamsType type,
                                      NXDictionary **options)
{
    NXStreamGroup **groups = static_cast<NXStreamGroup **>(
        nx_realloc_array(s->stream_groups, s->nb_stream_groups + 1, sizeof(NXStreamGroup *)));
    if (!groups)
        return nullptr;
    s->stream_groups = groups;

    auto *stg = static_cast<NXStreamGroup *>(nx_mallocz(sizeof(NXStreamGroup)));
    if (!stg)
        return nullptr;
    stg->class_record = nx_stream_group_get_class();
    nx_opt_set_defaults(stg);
    stg->type = type;
    switch (type) {
    case NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT:
        stg->params.iamf_audio_element = nx_iamf_audio_element_alloc();
        break;
    case NX_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION:
        stg->params.iamf_mix_presentation = nx_iamf_mix_presentation_alloc();
        break;
    case NX_STREAM_GROUP_PARAMS_TILE_GRID:
        stg->params.tile_grid =
            static_cast<NXStreamGroupTileGrid *>(nx_mallocz(sizeof(NXStreamGroupTileGrid)));
        if (stg->params.tile_grid) {
            stg->params.tile_grid->class_record = kr_stream_group_tile_grid_class();
            nx_opt_set_defaults(stg->params.tile_grid);
        }
        break;
    case NX_STREAM_GROUP_PARAMS_LCEVC:
        stg->params.lcevc =
            static_cast<NXStreamGroupLCEVC *>(nx_mallocz(sizeof(NXStreamGroupLCEVC)));
        if (stg->params.lcevc) {
            stg->params.lcevc->class_record = kr_stream_group_lcevc_class();
            nx_opt_set_defaults(stg->params.lcevc);
        }
        break;
    default:
        break;
    }
    // The group was zeroed, so ptr is still null if the payload could not be allocated or the type
    // matched no case.
    if (!stg->params.ptr) {
        kr_format_free_stream_group(&stg);
        return nullptr;
    }
    // The child search lets options reach the payload as well as the group, so the payload must
    // exist by now.
    if (options && nx_opt_set_dict2(stg, options, NX_OPT_SEARCH_CHILDREN) < 0) {
        kr_format_free_stream_group(&stg);
        return nullptr;
    }
    stg->fc = s;
    stg->index = s->nb_stream_groups;
    s->stream_groups[s->nb_stream_groups++] = stg;
    return stg;
}

// Adds a reference to a stream without taking ownership. The stream must belong to the same format
// context as the group, else EINVAL; one that is already listed gives EEXIST.
int nx_stream_group_add_stream(NXStreamGroup *stg, NXStream *st)
{
    if (kr_sti(st)->fmtctx != stg->fc)
        return NXERROR(EINVAL);
    for (unsigned i = 0; i < stg->nb_streams; i++)
        if (stg->streams[i]->index == st->index)
            return NXERROR(EEXIST);
    NXStream **streams = static_cast<NXStream **>(
        nx_realloc_array(stg->streams, stg->nb_streams + 1, sizeof(NXStream *)));
    if (!streams)
        return NXERROR(ENOMEM);
    stg->streams = streams;
    stg->streams[stg->nb_streams++] = st;
    return 0;
}

// Programs.

NXProgram *nx_new_program(NXFormatContext *ac, int id)
{
    NXProgram *program = nullptr;
    nx_log(ac, NX_LOG_TRACE, "new_program: id=0x%04x\n", id);

    // Asking for an id that exists returns that program unchanged, so repeated calls create no
    // duplicates.
    for (unsigned i = 0; i < ac->nb_programs; i++)
        if (ac->programs[i]->id == id)
            program = ac->programs[i];
    if (program)
        return program;

    program = static_cast<NXProgram *>(nx_mallocz(sizeof(NXProgram)));
    if (!program)
        return nullptr;
    // The array helper counts in an int while nb_programs is unsigned, so the count goes through a
    // local and is stored back after success.
    int nb = static_cast<int>(ac->nb_programs);
    if (nx_dynarray_add_nofree(&ac->programs, &nb, program) < 0) {
        nx_free(program);
        return nullptr;
    }
    ac->nb_programs = static_cast<unsigned>(nb);
    program->discard = NX_DISCARD_NONE;
    program->pmt_version = -1;
    program->id = id;
    program->pts_wrap_reference = NX_NOPTS_VALUE;
    program->pts_wrap_behavior = 0;
    program->start_time = NX_NOPTS_VALUE;
    program->end_time = NX_NOPTS_VALUE;
    return program;
}

// Adds a stream index to the program with this id. A repeated index is ignored, and so is an
// unknown program id or a failed allocation, none of which is reported to the caller.
void nx_program_add_stream(NXFormatContext *ac, int progid, unsigned idx)
{
    if (idx >= ac->nb_streams) {
        nx_log(ac, NX_LOG_ERROR, "stream index %d is not valid\n", idx);
        return;
    }
    for (unsigned i = 0; i < ac->nb_programs; i++) {
        NXProgram *program = ac->programs[i];
        if (program->id != progid)
            continue;
        for (unsigned j = 0; j < program->nb_stream_indexes; j++)
            if (program->stream_index[j] == idx)
                return;
        auto *tmp = static_cast<unsigned *>(nx_realloc_array(
            program->stream_index, program->nb_stream_indexes + 1, sizeof(unsigned)));
        if (!tmp)
            return;
        program->stream_index = tmp;
        program->stream_index[program->nb_stream_indexes++] = idx;
        return;
    }
}

// Finds the next program after last that contains stream s, or the first one when last is null. If
// programs 0 and 2 hold the stream, passing null gives 0, passing 0 gives 2 and passing 2 gives
// null. A last that is not in the list also gives null.
NXProgram *kr_find_program_from_stream(NXFormatContext *ic, NXProgram *last, int s)
{
    for (unsigned i = 0; i < ic->nb_programs; i++) {
        if (ic->programs[i] == last) {
            // Clearing last turns the search on for the programs that follow; last itself is not
            // examined again.
            last = nullptr;
        } else if (!last) {
            for (unsigned j = 0; j < ic->programs[i]->nb_stream_indexes; j++)
                if (ic->programs[i]->stream_index[j] == static_cast<unsigned>(s))
                    return ic->programs[i];
        }
    }
    return nullptr;
}
