// Bitstream filters: rewrite the compressed packets of one stream without
// decoding them. Every filter gets the same instance record, option
// handling and send/receive interface, and several filters can be chained
// behind one instance.
#pragma once

#include <cstddef>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxutil/dict.h"
#include "libnxutil/log.h"
#include "libnxutil/opt.h"
#include "libnxutil/rational.h"

struct NXBSFContext;

// A filter's static table. Every callback may be absent.
struct NXBitStreamFilter {
    const char *name;
    const NXCodecID *codec_ids; // ended by NX_CODEC_ID_NONE; null means any codec
    const NXClass *priv_class;  // options of the private data, or null
    int priv_data_size;
    int (*init)(NXBSFContext *ctx);
    // Fills pkt (empty on entry) with one output packet: 0, NXERROR(EAGAIN)
    // when more input is needed, NXERROR_EOF when drained, or an error.
    int (*filter)(NXBSFContext *ctx, NXPacket *pkt);
    void (*close)(NXBSFContext *ctx);
    void (*flush)(NXBSFContext *ctx);
};

struct NXBSFContext {
    const NXClass *class_record;
    const NXBitStreamFilter *filter;
    void *priv_data; // starts with the filter's class pointer when it has one
    NXCodecParameters *par_in;  // filled by the caller before nx_bsf_init()
    NXCodecParameters *par_out; // set by nx_bsf_init()
    NXRational time_base_in;
    NXRational time_base_out;
    NXPacket *buffer_pkt; // the one input packet the filter has not taken yet
    int eof;              // end of stream was signalled
};
NX_ASSERT_CLASS_FIRST(NXBSFContext, class_record);

// A chain being built.
struct NXBSFList {
    NXBSFContext **bsfs;
    int nb_bsfs;
};

const NXBitStreamFilter *nx_bsf_iterate(void **opaque);
const NXBitStreamFilter *nx_bsf_find_by_name(const char *name);
const NXClass *nx_bsf_get_class(void);

int nx_bsf_alloc(const NXBitStreamFilter *filter, NXBSFContext **ctx);
int nx_bsf_init(NXBSFContext *ctx);
int nx_bsf_send_packet(NXBSFContext *ctx, NXPacket *pkt);
int nx_bsf_receive_packet(NXBSFContext *ctx, NXPacket *pkt);
void nx_bsf_flush(NXBSFContext *ctx);
void nx_bsf_free(NXBSFContext **ctx);

// For filters: take the pending input packet.
int kr_bsf_get_packet_ref(NXBSFContext *ctx, NXPacket *pkt);
int kr_bsf_get_packet(NXBSFContext *ctx, NXPacket **pkt);

// A chain without stages: packets pass through unchanged.
int nx_bsf_get_null_filter(NXBSFContext **bsf);

NXBSFList *nx_bsf_list_alloc(void);
void nx_bsf_list_free(NXBSFList **lst);
int nx_bsf_list_append(NXBSFList *lst, NXBSFContext *bsf);
int nx_bsf_list_append2(NXBSFList *lst, const char *bsf_name, NXDictionary **options);
int nx_bsf_list_finalize(NXBSFList **lst, NXBSFContext **bsf);
// "name[=options][,name[=options]]...", options as "key=value:key=value",
// or a bare value for the filter's first option. Null gives the null filter.
int nx_bsf_parse_chain(const char *str, NXBSFContext **bsf);
