// Bitstream-filter instances, the send/receive protocol, chains of filters
// and the chain-string parser.
#include "libnxcodec/bsf.h"

#include <cstring>
#include <memory>

#include "libnxcodec/codec_desc.h"
#include "libnxutil/bprint.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/version.h"
#include "libnxcodec/scoped.h"

namespace {

// Passes packets through bitstream filter instances, singly or joined into a chain that behaves as
// one filter. An instance is allocated, given its input parameters and time base, initialised,
// then fed through a one-packet buffer and drained until it asks for more. Sending fills that
// buffer or sets the eof flag; the packet getters empty it on behalf of the filters. A chain is an
// instance too: its private data owns the stages, and its callbacks drive them through the same
// public calls. Chains are made from a list, built by hand or parsed from a string.
bool packet_is_empty(const NXPacket *pkt)
{
    // A packet with only side data is not empty, so it is filtered and does not signal the end.
    return !pkt->data && !pkt->side_data_elems;
}

const char *bsf_to_name(void *obj)
{
    return static_cast<NXBSFContext *>(obj)->filter->name;
}

// The private data is the single child, and only if the filter has a class; through it, option
// searches on the instance reach the filter's own options.
void *bsf_child_next(void *obj, void *prev)
{
    auto *ctx = static_cast<NXBSFContext *>(obj);
    if (!prev && ctx->filter->priv_class)
        return ctx->priv_data;
    return nullptr;
}

const NXClass *bsf_child_class_iterate(void **opaque)
{
    const NXBitStreamFilter *f;
    while ((f = nx_bsf_iterate(opaque)))
        if (f->priv_class)
            return f->priv_class;
    return nullptr;
}

const NXClass bsf_class = {
    .class_name = "NXBSFContext",
    .item_name = bsf_to_name,
    .version = LIBNXUTIL_VERSION_INT,
    .category = NX_CLASS_CATEGORY_BITSTREAM_FILTER,
    .child_next = bsf_child_next,
    .child_class_iterate = bsf_child_class_iterate,
};


// ---- the chain filter ----------------------------------------------------

struct KRBSFListContext {
    const NXClass *class_record;
    NXBSFContext **bsfs;
    int nb_bsfs;
    unsigned idx; // the stage that currently produces output
    char *item_name;
};
// nx_bsf_alloc writes the class pointer to the start of the private data, so this field has to
// come first.
NX_ASSERT_CLASS_FIRST(KRBSFListContext, class_record);

// Stages are initialised front to back because each one takes its parameters and time base from
// the outputs of the stage before. The last outputs become the chain's own; with no stages they
// equal the input.
int bsf_list_init(NXBSFContext *bsf)
{
    auto *lst = static_cast<KRBSFListContext *>(bsf->priv_data);
    const NXCodecParameters *cod_par = bsf->par_in;
    NXRational tb = bsf->time_base_in;

    for (int i = 0; i < lst->nb_bsfs; i++) {
        NXBSFContext *stage = lst->bsfs[i];
        int ret = nx_codec_params_copy(stage->par_in, cod_par);
        if (ret < 0)
            return ret;
        stage->time_base_in = tb;
        ret = nx_bsf_init(stage);
        if (ret < 0)
            return ret;
        cod_par = stage->par_out;
        tb = stage->time_base_out;
    }
    bsf->time_base_out = tb;
    return nx_codec_params_copy(bsf->par_out, cod_par);
}

// idx is the stage to feed next and idx - 1 the one to drain. With two stages and one packet, idx
// 0 feeds the chain's input to stage 0, idx 1 moves stage 0's output to stage 1, and idx 2 returns
// stage 1's output. The next call starts at idx 2, so a stage that makes several packets from one
// is drained before more input is taken.
int bsf_list_filter(NXBSFContext *bsf, NXPacket *out)
{
    auto *lst = static_cast<KRBSFListContext *>(bsf->priv_data);
    bool eof = false;

    if (!lst->nb_bsfs)
        return kr_bsf_get_packet_ref(bsf, out);

    for (;;) {
        // Pull from the stage before the current one (stage 0 reads the
        // chain's own input).
        int ret = lst->idx ? nx_bsf_receive_packet(lst->bsfs[lst->idx - 1], out)
                           : kr_bsf_get_packet_ref(bsf, out);
        if (ret == NXERROR(EAGAIN)) {
            if (!lst->idx)
                return ret;
            lst->idx--;
            continue;
        }
        if (ret == NXERROR_EOF)
            eof = true;
        else if (ret < 0)
            return ret;

        if (lst->idx < static_cast<unsigned>(lst->nb_bsfs)) {
            ret = nx_bsf_send_packet(lst->bsfs[lst->idx], eof ? nullptr : out);
            // A stage is fed again only after its own receive call returned EAGAIN, which stepped
            // idx back to it. By then it has used up its buffered packet, so there is room.
            nx_assert1(ret != NXERROR(EAGAIN));
            // The stage did not take the packet, so it is dropped here and the caller gets an
            // empty one with the error.
            if (ret < 0) {
                nx_packet_clear(out);
                return ret;
            }
            lst->idx++;
        } else {
            return eof ? NXERROR_EOF : 0;
        }
    }
}

void bsf_list_flush(NXBSFContext *bsf)
{
    auto *lst = static_cast<KRBSFListContext *>(bsf->priv_data);
    for (int i = 0; i < lst->nb_bsfs; i++)
        nx_bsf_flush(lst->bsfs[i]);
    lst->idx = 0;
}

void bsf_list_close(NXBSFContext *bsf)
{
    auto *lst = static_cast<KRBSFListContext *>(bsf->priv_data);
    for (int i = 0; i < lst->nb_bsfs; i++)
        nx_bsf_free(&lst->bsfs[i]);
    nx_freep(&lst->bsfs);
    lst->nb_bsfs = 0;
    nx_freep(&lst->item_name);
}

// Called with the private data, as every class's item name is.
const char *bsf_list_item_name(void *ctx)
{
    auto *lst = static_cast<KRBSFListContext *>(ctx);
    if (!lst->nb_bsfs)
        return "null";
    if (!lst->item_name) {
        NXBPrint bp;
        nx_bprint_init(&bp, 16, 128);
        nx_bprintf(&bp, "bsf_list(");
        for (int i = 0; i < lst->nb_bsfs; i++)
            nx_bprintf(&bp, i ? ",%s" : "%s", lst->bsfs[i]->filter->name);
        nx_bprintf(&bp, ")");
        nx_bprint_finalize(&bp, &lst->item_name);
    }
    return lst->item_name ? lst->item_name : "bsf_list";
}

const NXClass bsf_list_class = {
    .class_name = "bsf_list",
    .item_name = bsf_list_item_name,
    .version = LIBNXUTIL_VERSION_INT,
};

// Not in the filter list: reachable only through chains.
const NXBitStreamFilter list_bsf = {
    .name = "bsf_list",
    .codec_ids = nullptr,
    .priv_class = &bsf_list_class,
    .priv_data_size = sizeof(KRBSFListContext),
    .init = bsf_list_init,
    .filter = bsf_list_filter,
    .close = bsf_list_close,
    .flush = bsf_list_flush,
};

// One chain item: "name" or "name=options".
int bsf_parse_single(char *str, NXBSFList *lst)
{
    char *bsf_options_str = nullptr;
    // Splits in place at the first "=": "f=x=1:y=2" gives the name "f" and the options "x=1:y=2".
    // An item without a name is an error.
    const char *bsf_name = nx_strtok(str, "=", &bsf_options_str);
    if (!bsf_name)
        return NXERROR(EINVAL);

    const NXBitStreamFilter *filter = nx_bsf_find_by_name(bsf_name);
    if (!filter)
        return NXERROR_BSF_NOT_FOUND;

    NXBSFContext *raw = nullptr;
    int ret = nx_bsf_alloc(filter, &raw);
    if (ret < 0)
        return ret;
    NxBSFPtr bsf(raw);

    // The first option serves as shorthand, so a leading value without a key is assigned to it.
    // Options given to a filter with no class are ignored.
    if (bsf_options_str && filter->priv_class) {
        const NXOption *opt = nx_opt_next(bsf->priv_data, nullptr);
        const char *shorthand[2] = {opt ? opt->name : nullptr, nullptr};
        ret = nx_opt_set_from_string(bsf->priv_data, bsf_options_str, shorthand, "=", ":");
        if (ret < 0)
            return ret;
    }

    ret = nx_bsf_list_append(lst, bsf.get());
    if (ret < 0)
        return ret;
    bsf.release();
    return 0;
}

} // namespace

const NXClass *nx_bsf_get_class(void)
{
    return &bsf_class;
}

void nx_bsf_free(NXBSFContext **pctx)
{
    if (!pctx || !*pctx)
        return;
    NXBSFContext *ctx = *pctx;
    // close reads the private data, so it runs before that is freed, and also when init failed or
    // was never called. An instance whose allocation stopped early has no private data and skips
    // it.
    if (ctx->priv_data) {
        if (ctx->filter->close)
            ctx->filter->close(ctx);
        if (ctx->filter->priv_class)
            nx_opt_free(ctx->priv_data);
        nx_freep(&ctx->priv_data);
    }
    nx_packet_destroy(&ctx->buffer_pkt);
    nx_codec_params_destroy(&ctx->par_in);
    nx_codec_params_destroy(&ctx->par_out);
    nx_freep(pctx);
}

int nx_bsf_alloc(const NXBitStreamFilter *filter, NXBSFContext **pctx)
{
    *pctx = nullptr;
    auto *raw = static_cast<NXBSFContext *>(nx_mallocz(sizeof(NXBSFContext)));
    if (!raw)
        return NXERROR(ENOMEM);
    NxBSFPtr ctx(raw);
    ctx->class_record = &bsf_class;
    ctx->filter = filter;

    ctx->par_in = nx_codec_params_create();
    ctx->par_out = nx_codec_params_create();
    ctx->buffer_pkt = nx_packet_create();
    if (!ctx->par_in || !ctx->par_out || !ctx->buffer_pkt)
        return NXERROR(ENOMEM);

    if (filter->priv_data_size) {
        ctx->priv_data = nx_mallocz(filter->priv_data_size);
        if (!ctx->priv_data)
            return NXERROR(ENOMEM);
        if (filter->priv_class) {
            *static_cast<const NXClass **>(ctx->priv_data) = filter->priv_class;
            nx_opt_set_defaults(ctx->priv_data);
        }
    }

    *pctx = ctx.release();
    return 0;
}

int nx_bsf_init(NXBSFContext *ctx)
{
    const NXBitStreamFilter *f = ctx->filter;
    // The id list ends with NX_CODEC_ID_NONE, so stopping there means no match; input with that
    // very id is refused too. A filter without a list takes any codec.
    if (f->codec_ids) {
        const NXCodecID *id = f->codec_ids;
        while (*id != NX_CODEC_ID_NONE && *id != ctx->par_in->codec_id)
            id++;
        if (*id == NX_CODEC_ID_NONE) {
            const NXCodecDescriptor *desc = nx_codec_descriptor_by_id(ctx->par_in->codec_id);
            nx_log(ctx, NX_LOG_ERROR,
                   "Codec '%s' (%d) is not supported by the bitstream filter '%s'. "
                   "Supported codecs are: ",
                   desc ? desc->name : "unknown", static_cast<int>(ctx->par_in->codec_id),
                   f->name);
            for (id = f->codec_ids; *id != NX_CODEC_ID_NONE; id++) {
                desc = nx_codec_descriptor_by_id(*id);
                nx_log(ctx, NX_LOG_ERROR, "%s (%d) ", desc ? desc->name : "unknown",
                       static_cast<int>(*id));
            }
            nx_log(ctx, NX_LOG_ERROR, "\n");
            return NXERROR(EINVAL);
        }
    }

    // The outputs start as copies of the inputs, so init only has to change what differs.
    int ret = nx_codec_params_copy(ctx->par_out, ctx->par_in);
    if (ret < 0)
        return ret;
    ctx->time_base_out = ctx->time_base_in;

    if (f->init) {
        ret = f->init(ctx);
        if (ret < 0)
            return ret;
    }
    return 0;
}

void nx_bsf_flush(NXBSFContext *ctx)
{
    ctx->eof = 0;
    nx_packet_clear(ctx->buffer_pkt);
    if (ctx->filter->flush)
        ctx->filter->flush(ctx);
}

int nx_bsf_send_packet(NXBSFContext *ctx, NXPacket *pkt)
{
    // An empty packet ends the stream just as null does, and doing so twice still succeeds. This
    // comes before the buffer check, so the end can be signalled while a packet is waiting.
    if (!pkt || packet_is_empty(pkt)) {
        if (pkt)
            nx_packet_clear(pkt);
        ctx->eof = 1;
        return 0;
    }
    if (ctx->eof) {
        nx_log(ctx, NX_LOG_ERROR, "A non-NULL packet sent after an EOF.\n");
        return NXERROR(EINVAL);
    }
    // There is room for one packet. On this error pkt is untouched, so the caller can receive
    // output and then send it again.
    if (!packet_is_empty(ctx->buffer_pkt))
        return NXERROR(EAGAIN);

    // The packet stays in the buffer after this call returns, so its data must be
    // reference-counted before the move. On failure it remains with the caller.
    int ret = nx_packet_make_refcounted(pkt);
    if (ret < 0)
        return ret;
    nx_packet_move(ctx->buffer_pkt, pkt);
    return 0;
}

int nx_bsf_receive_packet(NXBSFContext *ctx, NXPacket *pkt)
{
    if (!ctx->filter->filter)
        return kr_bsf_get_packet_ref(ctx, pkt);
    return ctx->filter->filter(ctx, pkt);
}

// A packet still pending when end of stream arrives is handed out before
// the end is reported, so that no input is lost.
int kr_bsf_get_packet_ref(NXBSFContext *ctx, NXPacket *pkt)
{
    if (packet_is_empty(ctx->buffer_pkt))
        return ctx->eof ? NXERROR_EOF : NXERROR(EAGAIN);
    nx_packet_move(pkt, ctx->buffer_pkt);
    return 0;
}

// Hands over the buffered packet object itself, which the caller then owns. The replacement is
// allocated first, so running out of memory leaves the pending packet in place.
int kr_bsf_get_packet(NXBSFContext *ctx, NXPacket **pkt)
{
    if (packet_is_empty(ctx->buffer_pkt))
        return ctx->eof ? NXERROR_EOF : NXERROR(EAGAIN);
    NXPacket *fresh = nx_packet_create();
    if (!fresh)
        return NXERROR(ENOMEM);
    *pkt = ctx->buffer_pkt;
    ctx->buffer_pkt = fresh;
    return 0;
}

int nx_bsf_get_null_filter(NXBSFContext **bsf)
{
    return nx_bsf_alloc(&list_bsf, bsf);
}

NXBSFList *nx_bsf_list_alloc(void)
{
    return static_cast<NXBSFList *>(nx_mallocz(sizeof(NXBSFList)));
}

void nx_bsf_list_free(NXBSFList **lst)
{
    if (!lst || !*lst)
        return;
    for (int i = 0; i < (*lst)->nb_bsfs; i++)
        nx_bsf_free(&(*lst)->bsfs[i]);
    nx_freep(&(*lst)->bsfs);
    nx_freep(lst);
}

// The list takes ownership only on success; after an error the caller still has to free bsf.
int nx_bsf_list_append(NXBSFList *lst, NXBSFContext *bsf)
{
    return nx_dynarray_add_nofree(&lst->bsfs, &lst->nb_bsfs, bsf);
}

int nx_bsf_list_append2(NXBSFList *lst, const char *bsf_name, NXDictionary **options)
{
    const NXBitStreamFilter *filter = nx_bsf_find_by_name(bsf_name);
    if (!filter)
        return NXERROR_BSF_NOT_FOUND;

    NXBSFContext *raw = nullptr;
    int ret = nx_bsf_alloc(filter, &raw);
    if (ret < 0)
        return ret;
    NxBSFPtr bsf(raw);

    if (options) {
        ret = nx_opt_set_dict2(bsf.get(), options, NX_OPT_SEARCH_CHILDREN);
        if (ret < 0)
            return ret;
    }

    ret = nx_bsf_list_append(lst, bsf.get());
    if (ret < 0)
        return ret;
    bsf.release();
    return 0;
}

// On failure the list stays as it was, for the caller to free.
int nx_bsf_list_finalize(NXBSFList **lst, NXBSFContext **bsf)
{
    // A lone filter is returned as it is, with only the list around it freed. An empty list
    // becomes a chain with no stages, which passes packets through.
    if ((*lst)->nb_bsfs == 1) {
        *bsf = (*lst)->bsfs[0];
        nx_freep(&(*lst)->bsfs);
        (*lst)->nb_bsfs = 0;
        nx_freep(lst);
        return 0;
    }

    int ret = nx_bsf_alloc(&list_bsf, bsf);
    if (ret < 0)
        return ret;
    auto *ctx = static_cast<KRBSFListContext *>((*bsf)->priv_data);
    ctx->bsfs = (*lst)->bsfs;
    ctx->nb_bsfs = (*lst)->nb_bsfs;
    (*lst)->bsfs = nullptr;
    (*lst)->nb_bsfs = 0;
    nx_freep(lst);
    return 0;
}

int nx_bsf_parse_chain(const char *str, NXBSFContext **bsf_lst)
{
    if (!str)
        return nx_bsf_get_null_filter(bsf_lst);

    NXBSFList *lst = nx_bsf_list_alloc();
    if (!lst)
        return NXERROR(ENOMEM);

    int ret = 0;
    // The loop condition steps over the comma, so in "a,b," the trailing one is ignored, while
    // "a,,b" yields an empty item that bsf_parse_single refuses.
    do {
        char *bsf_str = nx_get_token(&str, ",");
        if (!bsf_str) {
            ret = NXERROR(ENOMEM);
            break;
        }
        ret = bsf_parse_single(bsf_str, lst);
        nx_free(bsf_str);
        if (ret < 0)
            break;
    } while (*str && *++str);

    if (ret >= 0)
        ret = nx_bsf_list_finalize(&lst, bsf_lst);
    // Finalising has already freed the list on success. After a failure it still holds the filters
    // parsed so far, and they are freed with it.
    if (ret < 0)
        nx_bsf_list_free(&lst);
    return ret;
}
