// Setting up a copied stream: the muxer parameters taken from the input
// (through the copy's codec options), the codec tag, frame rate, time base,
// aspect ratio, the first timestamp to keep and the coded side data.
#include <cstring>

#include "krtools/cmdutils.h"
#include "krtools/korvid.h"
#include "krtools/korvid_opt.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/opt.h"
#include "libnxutil/rational.h"

namespace {

int filters_refuse(OutputStream *ost, const FileOptions *o)
{
    const char *filters = nullptr, *filters_script = nullptr;
    stream_option_get_string(ost, &o->filter, ost->file->ctx, ost->st, &filters);
    stream_option_get_string(ost, &o->filter_script, ost->file->ctx, ost->st, &filters_script);
    if (!filters && !filters_script)
        return 0;
    nx_log(ost, NX_LOG_ERROR,
           "%s '%s' was specified, but codec copy was selected. Filtering and streamcopy "
           "cannot be used together.\n",
           filters ? "Filtergraph" : "Filtergraph script", filters ? filters : filters_script);
    return NXERROR(EINVAL);
}

// The input parameters, passed through a scratch codec context so that the
// copy's codec options apply to them.
int params_from_input(OutputStream *ost, const NXDictionary *encoder_opts)
{
    NXCodecContext *ctx = nx_codec_context_alloc(nullptr);
    if (!ctx)
        return NXERROR(ENOMEM);
    struct CtxGuard {
        NXCodecContext *c;
        ~CtxGuard() { nx_codec_context_free(&c); }
    } guard{ctx};

    // The caller keeps its dictionary; applying consumes a copy.
    NXDictionary *opts = nullptr;
    int ret = nx_dict_copy(&opts, encoder_opts, 0);
    if (ret >= 0)
        ret = nx_codec_params_to_context(ctx, ost->ist->par);
    if (ret >= 0)
        ret = nx_opt_set_dict(ctx, &opts);
    nx_dict_free(&opts);
    if (ret < 0) {
        nx_log(ost, NX_LOG_FATAL, "Error setting up codec context options.\n");
        return ret;
    }
    ret = nx_codec_params_from_context(ost->par_in, ctx);
    if (ret < 0)
        nx_log(ost, NX_LOG_FATAL, "Error getting reference codec parameters.\n");
    return ret;
}

// Keeps the input's tag unless the container knows it as another codec
// and has a tag of its own for this one; then the muxer picks.
uint32_t copy_codec_tag(const NXOutputFormat *ofmt, const NXCodecParameters *par,
                        uint32_t user_tag)
{
    if (user_tag)
        return user_tag;
    unsigned tag_tmp;
    if (!ofmt->codec_tag ||
        nx_codec_get_id_from_lists(ofmt->codec_tag, par->codec_tag) == par->codec_id ||
        !nx_codec_get_tag_from_lists(ofmt->codec_tag, par->codec_id, &tag_tmp))
        return par->codec_tag;
    return 0;
}

int64_t add_saturated(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

} // namespace

int output_stream_copy_setup(OutputFile *of, const FileOptions *o, OutputStream *ost,
                             NXDictionary *encoder_opts)
{
    InputStream *ist = ost->ist;
    InputFile *ifile = ist->file;
    NXCodecParameters *par = ost->par_in;
    NXStream *st = ost->st;
    // The -tag value, if any, was stored before the copy replaced them.
    const uint32_t user_tag = par->codec_tag;

    int ret = filters_refuse(ost, o);
    if (ret < 0)
        return ret;
    ret = params_from_input(ost, encoder_opts);
    if (ret < 0)
        return ret;

    par->codec_tag = copy_codec_tag(of->ctx->oformat, par, user_tag);

    NXRational fr = ost->frame_rate;
    if (!fr.num)
        fr = ist->framerate;
    st->avg_frame_rate = fr.num ? fr : ist->st->avg_frame_rate;
    if (st->time_base.num <= 0 || st->time_base.den <= 0) {
        if (fr.num)
            st->time_base = NXRational{fr.den, fr.num};
        else
            st->time_base = nx_add_q(ist->st->time_base, NXRational{0, 1});
    }

    if (!ost->copy_prior_start) {
        ost->ts_copy_start = of->start_time == NX_NOPTS_VALUE ? 0 : of->start_time;
        if (copyts && ifile->start_time != NX_NOPTS_VALUE) {
            const int64_t in_start = add_saturated(ifile->start_time, ifile->ts_offset);
            if (in_start > ost->ts_copy_start)
                ost->ts_copy_start = in_start;
        }
    }

    for (int i = 0; i < ist->par->nb_coded_side_data; i++) {
        const NXPacketSideData *sd_src = &ist->par->coded_side_data[i];
        NXPacketSideData *sd_dst =
            nx_side_data_array_new(&st->codecpar->coded_side_data,
                                   &st->codecpar->nb_coded_side_data, sd_src->type, sd_src->size);
        if (!sd_dst)
            return NXERROR(ENOMEM);
        if (sd_src->size)
            memcpy(sd_dst->data, sd_src->data, sd_src->size);
    }

    switch (par->codec_type) {
    case NXMEDIA_TYPE_AUDIO:
        if ((par->codec_id == NX_CODEC_ID_MP3 &&
             (par->block_align == 1 || par->block_align == 1152 || par->block_align == 576)) ||
            par->codec_id == NX_CODEC_ID_AC3)
            par->block_align = 0;
        break;
    case NXMEDIA_TYPE_VIDEO: {
        NXRational sar;
        if (ost->frame_aspect_ratio.num) {
            sar = nx_mul_q(ost->frame_aspect_ratio, NXRational{par->height, par->width});
            nx_log(ost, NX_LOG_WARNING,
                   "Overriding aspect ratio with stream copy may produce invalid files\n");
        } else if (ist->st->sample_aspect_ratio.num) {
            sar = ist->st->sample_aspect_ratio;
        } else {
            sar = par->sample_aspect_ratio;
        }
        st->sample_aspect_ratio = par->sample_aspect_ratio = sar;
        st->r_frame_rate = ist->st->r_frame_rate;
        // An attached picture is known before its packet comes: a muxer
        // that writes its header first (a fragmented MP4) puts it there.
        if ((ist->st->disposition & NX_DISPOSITION_ATTACHED_PIC) && ist->st->attached_pic.size > 0 &&
            !st->attached_pic.data && (ret = nx_packet_ref(&st->attached_pic, &ist->st->attached_pic)) < 0)
            return ret;
        break;
    }
    default:
        break;
    }
    return 0;
}
