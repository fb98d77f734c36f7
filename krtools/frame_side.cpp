// Side records carried by frames and packets through the pipeline.
#include "krtools/korvid.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxutil/buffer.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/side_data.h"

namespace {

void record_init(FrameSideRecord *r)
{
    r->dec_frame_num = UINT64_MAX;
    r->dec_pts = NX_NOPTS_VALUE;
    for (int64_t &t : r->stage_times)
        t = NX_NOPTS_VALUE;
}

FrameSideRecord *record_of(NXBufferRef *ref)
{
    return reinterpret_cast<FrameSideRecord *>(ref->data);
}

// Deep copies of what the old record owns; false on failure.
bool record_copy(FrameSideRecord *dst, const FrameSideRecord *src)
{
    *dst = *src;
    dst->enc_params = nullptr;
    dst->carried_side_data = nullptr;
    dst->nb_carried_side_data = 0;
    if (src->enc_params) {
        dst->enc_params = nx_codec_params_create();
        if (!dst->enc_params || nx_codec_params_copy(dst->enc_params, src->enc_params) < 0)
            return false;
    }
    for (int i = 0; i < src->nb_carried_side_data; i++)
        if (nx_frame_side_data_clone(&dst->carried_side_data, &dst->nb_carried_side_data,
                                     src->carried_side_data[i], 0) < 0)
            return false;
    return true;
}

NXBufferRef *record_alloc(void *, size_t size)
{
    uint8_t *r = static_cast<uint8_t *>(nx_mallocz(size));
    if (!r)
        return nullptr;
    NXBufferRef *buf = nx_buffer_create(r, size, frame_side_record_free, nullptr, 0);
    if (!buf)
        nx_free(r);
    return buf;
}

// Every packet and frame carries a record, made on one thread and mostly
// dropped on another: they are recycled rather than allocated each time.
// The pool lives as long as the process.
NXBufferPool *record_pool()
{
    static NXBufferPool *pool =
        nx_buffer_pool_init2(sizeof(FrameSideRecord), nullptr, record_alloc, nullptr);
    return pool;
}

// A fresh record: what a previous user left in a recycled one is dropped.
NXBufferRef *record_get()
{
    NXBufferRef *buf = nx_buffer_pool_get(record_pool());
    if (!buf)
        return nullptr;
    FrameSideRecord *r = record_of(buf);
    // Most records (a copied packet's) carry neither.
    if (r->carried_side_data)
        nx_frame_side_data_free(&r->carried_side_data, &r->nb_carried_side_data);
    if (r->enc_params)
        nx_codec_params_destroy(&r->enc_params);
    *r = FrameSideRecord{};
    return buf;
}

// Makes *opaque_ref a record private to its owner; null when out of memory.
FrameSideRecord *record_writable(NXBufferRef **opaque_ref)
{
    if (*opaque_ref && nx_buffer_is_writable(*opaque_ref))
        return record_of(*opaque_ref);

    NXBufferRef *buf = record_get();
    if (!buf)
        return nullptr;
    FrameSideRecord *r = record_of(buf);
    if (*opaque_ref) {
        if (!record_copy(r, record_of(*opaque_ref))) {
            nx_buffer_unref(&buf);
            nx_buffer_unref(opaque_ref);
            return nullptr;
        }
        nx_buffer_unref(opaque_ref);
    } else {
        record_init(r);
    }
    *opaque_ref = buf;
    return r;
}

const FrameSideRecord *record_readonly(NXBufferRef **opaque_ref)
{
    if (*opaque_ref)
        return record_of(*opaque_ref);
    return record_writable(opaque_ref);
}

}  // namespace

void frame_side_record_free(void *, uint8_t *data)
{
    FrameSideRecord *r = reinterpret_cast<FrameSideRecord *>(data);
    nx_frame_side_data_free(&r->carried_side_data, &r->nb_carried_side_data);
    nx_codec_params_destroy(&r->enc_params);
    nx_free(r);
}

FrameSideRecord *frame_side_record_writable(NXFrame *frame)
{
    return record_writable(&frame->opaque_ref);
}

const FrameSideRecord *frame_side_record_readonly(NXFrame *frame)
{
    return record_readonly(&frame->opaque_ref);
}

FrameSideRecord *packet_side_record_writable(NXPacket *pkt)
{
    return record_writable(&pkt->opaque_ref);
}

const FrameSideRecord *packet_side_record_readonly(NXPacket *pkt)
{
    return record_readonly(&pkt->opaque_ref);
}
